// The host-contract check: the raw VST3 calls a DAW or a plug-in bridge makes, below JUCE's hosting, with
// the arguments that hosts really pass on a bad day: forged connection messages, out-of-range indices,
// streams that deliver or take a few bytes at a time, fail or never end, missing bus arrays, rates the
// kinds are not made for, absurd block sizes, and texts that hold no number.
//
// Every case runs in a process of its own (this tool re-executed under a hidden sub-command), so that a
// crash, an abort from an escaping exception or a hang fails that case alone, by name, and the other
// cases still run. A fork of the checking process would not do: the bundle is already loaded there, and
// JUCE's plug-in client on Linux runs its message thread inside the module. A forked child has only the
// forking thread, and the wrapper waits for its message thread: such a child hangs while creating its
// first component. A fresh process loads the module, and starts that thread, itself.

#include "Checks.h"
#include "Vst3Factory.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

extern char** environ;

namespace quenlow::host
{
namespace
{
namespace vst = Steinberg::Vst;
using Steinberg::IPtr;
using Steinberg::kInvalidArgument;
using Steinberg::kResultFalse;
using Steinberg::kResultOk;
using Steinberg::tresult;

constexpr const char* checkName = "host-contract";

/** JUCE's VST3 controller introduces itself to its component with a message carrying its own address
    under this key, whenever the two cannot query each other directly (a bridge between them). */
constexpr const char* controllerMessageKey = "JuceVST3EditController";

/** How long one case may run before it counts as hung: a case takes well under a second on an idle
    machine, and only a stall, not a busy machine, runs it out. */
constexpr double caseTimeLimitSeconds = stallMilliseconds / 1000.0;
/** Address space one case may take (about 240 MB of it is the process and the module themselves): a plug-in
    that asks for more fails the case instead of crowding the machine, where several checks run at once. */
constexpr rlim_t caseAddressSpace = (rlim_t)1 << 30;
/** The exit code valgrind gives a case in which it found an invalid memory access. */
constexpr int memcheckExitCode = 99;

std::string resultName(tresult result)
{
    switch (result)
    {
        case kResultOk:
            return "kResultOk";
        case kResultFalse:
            return "kResultFalse";
        case kInvalidArgument:
            return "kInvalidArgument";
        case Steinberg::kNotImplemented:
            return "kNotImplemented";
        case Steinberg::kInternalError:
            return "kInternalError";
        case Steinberg::kNotInitialized:
            return "kNotInitialized";
        case Steinberg::kOutOfMemory:
            return "kOutOfMemory";
        case Steinberg::kNoInterface:
            return "kNoInterface";
        default:
            return "result " + std::to_string(result);
    }
}

/** The answers that tell a host "not done, nothing changed". */
bool isRefusal(tresult result)
{
    return result == kResultFalse || result == kInvalidArgument;
}

std::string seconds(double value)
{
    char text[32];
    if (value < 1.0)
        std::snprintf(text, sizeof text, "%.1f ms", value * 1000.0);
    else
        std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

std::string samplesText(int count)
{
    return std::to_string(count) + (count == 1 ? " sample" : " samples");
}

std::string utf8Of(const vst::TChar* text)
{
    return juce::String(
               juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)))
        .toStdString();
}

//==============================================================================
// The case's side of the protocol: one line per event on stdout, written at once so that nothing is lost
// when the case dies right after.

constexpr const char* stepTag = "@step ";
constexpr const char* failTag = "@fail ";
constexpr const char* infoTag = "@info ";
constexpr const char* doneTag = "@done";

void emit(const char* tag, const std::string& text)
{
    std::string line = tag + text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    for (std::size_t written = 0; written < line.size();)
    {
        const auto n = write(1, line.data() + written, line.size() - written);
        if (n <= 0)
            return;
        written += (std::size_t)n;
    }
}

//==============================================================================
// Host-side COM objects

template <typename Interface>
bool offerInterface(Interface* self, const Steinberg::TUID iid, void** object)
{
    if (! Steinberg::FUnknownPrivate::iidEqual(iid, Interface::iid))
        return false;
    *object = self;
    return true;
}

/** Reference counting and queryInterface for a host object implementing `Interfaces`. */
template <typename First, typename... Others>
class HostObject : public First, public Others...
{
public:
    virtual ~HostObject() = default;

    tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override
    {
        if (object == nullptr)
            return kInvalidArgument;
        *object = nullptr;

        const bool found = Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid)
                               ? (*object = static_cast<First*>(this), true)
                               : (offerInterface<First>(this, iid, object) ||
                                  (offers(iid) && (offerInterface<Others>(this, iid, object) || ...)));
        if (! found)
            return Steinberg::kNoInterface;
        addRef();
        return kResultOk;
    }

    Steinberg::uint32 PLUGIN_API addRef() override { return ++references; }

    Steinberg::uint32 PLUGIN_API release() override
    {
        const auto left = --references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    /** Whether the further interface `iid` is answered; all of them unless a subclass hides some. */
    virtual bool offers(const Steinberg::TUID) const { return true; }

private:
    std::atomic<Steinberg::uint32> references{ 1 };
};

class AttributeList : public HostObject<vst::IAttributeList>
{
public:
    tresult PLUGIN_API setInt(AttrID id, Steinberg::int64 value) override
    {
        if (id == nullptr)
            return kInvalidArgument;
        ints[id] = value;
        return kResultOk;
    }

    tresult PLUGIN_API getInt(AttrID id, Steinberg::int64& value) override
    {
        const auto found = id != nullptr ? ints.find(id) : ints.end();
        if (found == ints.end())
            return kResultFalse;
        value = found->second;
        return kResultOk;
    }

    tresult PLUGIN_API setFloat(AttrID id, double value) override
    {
        if (id == nullptr)
            return kInvalidArgument;
        floats[id] = value;
        return kResultOk;
    }

    tresult PLUGIN_API getFloat(AttrID id, double& value) override
    {
        const auto found = id != nullptr ? floats.find(id) : floats.end();
        if (found == floats.end())
            return kResultFalse;
        value = found->second;
        return kResultOk;
    }

    tresult PLUGIN_API setString(AttrID id, const vst::TChar* text) override
    {
        if (id == nullptr || text == nullptr)
            return kInvalidArgument;
        strings[id] = std::u16string(reinterpret_cast<const char16_t*>(text));
        return kResultOk;
    }

    tresult PLUGIN_API getString(AttrID id, vst::TChar* text, Steinberg::uint32 sizeInBytes) override
    {
        const auto found = id != nullptr ? strings.find(id) : strings.end();
        const auto room = sizeInBytes / sizeof(vst::TChar);
        if (found == strings.end() || text == nullptr || room == 0)
            return kResultFalse;
        const auto n = std::min<std::size_t>(found->second.size(), room - 1);
        std::memcpy(text, found->second.data(), n * sizeof(vst::TChar));
        text[n] = 0;
        return kResultOk;
    }

    tresult PLUGIN_API setBinary(AttrID id, const void* data, Steinberg::uint32 sizeInBytes) override
    {
        if (id == nullptr || (data == nullptr && sizeInBytes > 0))
            return kInvalidArgument;
        const auto* bytes = static_cast<const char*>(data);
        binaries[id] = std::vector<char>(bytes, bytes + sizeInBytes);
        return kResultOk;
    }

    tresult PLUGIN_API getBinary(AttrID id, const void*& data, Steinberg::uint32& sizeInBytes) override
    {
        const auto found = id != nullptr ? binaries.find(id) : binaries.end();
        if (found == binaries.end())
            return kResultFalse;
        data = found->second.data();
        sizeInBytes = (Steinberg::uint32)found->second.size();
        return kResultOk;
    }

private:
    std::map<std::string, Steinberg::int64> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::u16string> strings;
    std::map<std::string, std::vector<char>> binaries;
};

class Message : public HostObject<vst::IMessage>
{
public:
    /** `withAttributes` false gives a message whose getAttributes answers nullptr. */
    explicit Message(bool withAttributes = true)
    {
        if (withAttributes)
            attributes = Steinberg::owned(static_cast<vst::IAttributeList*>(new AttributeList));
    }

    Steinberg::FIDString PLUGIN_API getMessageID() override { return id.c_str(); }
    void PLUGIN_API setMessageID(Steinberg::FIDString newId) override { id = newId != nullptr ? newId : ""; }
    vst::IAttributeList* PLUGIN_API getAttributes() override { return attributes.get(); }

private:
    std::string id;
    IPtr<vst::IAttributeList> attributes;
};

/** The host context: a name, and the messages and attribute lists the plug-in asks it to create. */
class HostApplication : public HostObject<vst::IHostApplication>
{
public:
    tresult PLUGIN_API getName(vst::String128 name) override
    {
        const std::u16string text = u"quenlow-host";
        std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        return kResultOk;
    }

    tresult PLUGIN_API createInstance(Steinberg::TUID classId, Steinberg::TUID interfaceId,
                                      void** object) override
    {
        if (object == nullptr)
            return kInvalidArgument;
        *object = nullptr;

        using Steinberg::FUnknownPrivate::iidEqual;
        if (iidEqual(classId, vst::IMessage::iid) && iidEqual(interfaceId, vst::IMessage::iid))
            *object = static_cast<vst::IMessage*>(new Message);
        else if (iidEqual(classId, vst::IAttributeList::iid) &&
                 iidEqual(interfaceId, vst::IAttributeList::iid))
            *object = static_cast<vst::IAttributeList*>(new AttributeList);
        return *object != nullptr ? kResultOk : kResultFalse;
    }
};

/** A bridge's stand-in for the other side: connect and disconnect stay with the host, notify is handed to
    the peer. The controller's introduction can be watched as it passes. */
class ConnectionProxy : public HostObject<vst::IConnectionPoint>
{
public:
    vst::IConnectionPoint* peer = nullptr; ///< not owned: the case keeps it alive while connected
    std::function<void(vst::IMessage&)> watch;

    tresult PLUGIN_API connect(vst::IConnectionPoint* other) override
    {
        return other != nullptr ? kResultOk : kInvalidArgument;
    }
    tresult PLUGIN_API disconnect(vst::IConnectionPoint*) override { return kResultOk; }

    tresult PLUGIN_API notify(vst::IMessage* message) override
    {
        if (message == nullptr)
            return kInvalidArgument;
        if (watch)
            watch(*message);
        return peer != nullptr ? peer->notify(message) : kResultFalse;
    }
};

/** IBStream::seek over a stream of `size` bytes; a writer (`pastEnd`) may go beyond its end. */
tresult seekWithin(Steinberg::int64& position, Steinberg::int64 size, bool pastEnd, Steinberg::int64 offset,
                   Steinberg::int32 mode, Steinberg::int64* result)
{
    using Steinberg::IBStream;
    const Steinberg::int64 base = mode == IBStream::kIBSeekSet   ? 0
                                  : mode == IBStream::kIBSeekCur ? position
                                                                 : size;
    if (base + offset < 0 || (! pastEnd && base + offset > size))
        return kInvalidArgument;
    position = base + offset;
    if (result != nullptr)
        *result = position;
    return kResultOk;
}

tresult tellAt(Steinberg::int64 position, Steinberg::int64* result)
{
    if (result == nullptr)
        return kInvalidArgument;
    *result = position;
    return kResultOk;
}

/** The growable stream getState writes into. */
class MemoryWriter : public HostObject<Steinberg::IBStream, Steinberg::ISizeableStream>
{
public:
    std::vector<std::uint8_t> bytes;

    tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        const auto n = (std::size_t)std::clamp<Steinberg::int64>(
            std::min<Steinberg::int64>(numBytes, (Steinberg::int64)bytes.size() - position), 0, INT_MAX);
        if (n > 0)
            std::memcpy(buffer, bytes.data() + position, n);
        position += (Steinberg::int64)n;
        if (numBytesRead != nullptr)
            *numBytesRead = (Steinberg::int32)n;
        return kResultOk;
    }

    tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                             Steinberg::int32* numBytesWritten) override
    {
        if (numBytes < 0 || (buffer == nullptr && numBytes > 0))
            return kInvalidArgument;
        const auto end = (std::size_t)position + (std::size_t)numBytes;
        if (end > bytes.size())
            bytes.resize(end);
        if (numBytes > 0)
            std::memcpy(bytes.data() + position, buffer, (std::size_t)numBytes);
        position = (Steinberg::int64)end;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }

    tresult PLUGIN_API seek(Steinberg::int64 offset, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        return seekWithin(position, (Steinberg::int64)bytes.size(), true, offset, mode, result);
    }

    tresult PLUGIN_API tell(Steinberg::int64* result) override { return tellAt(position, result); }

    tresult PLUGIN_API getStreamSize(Steinberg::int64& size) override
    {
        size = (Steinberg::int64)bytes.size();
        return kResultOk;
    }

    tresult PLUGIN_API setStreamSize(Steinberg::int64 size) override
    {
        if (size < 0)
            return kInvalidArgument;
        bytes.resize((std::size_t)size);
        return kResultOk;
    }

private:
    Steinberg::int64 position = 0;
};

/** How a stream that getState writes into takes what it is offered. */
struct WriterShape
{
    int chunk = 0;                  ///< most bytes one write takes; 0 for all offered
    int takesUpTo = -1;             ///< once it holds this many bytes, writes take nothing with kResultOk
    int failsAt = -1;               ///< once it holds this many bytes, writes return `failure`
    tresult failure = kResultFalse; ///< ...with nothing taken
    int reportedExtra = 0;    ///< added to the count a write reports (it takes what it says it does not)
    bool reportsCount = true; ///< false: takes what it is offered and leaves the count as it was
};

/** A growable stream that takes what getState offers the way `shape` says. */
class ShapedWriter : public MemoryWriter
{
public:
    explicit ShapedWriter(const WriterShape& shapeToUse) : shape(shapeToUse) {}

    tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                             Steinberg::int32* numBytesWritten) override
    {
        Steinberg::int32 ignored = 0;
        if (! shape.reportsCount)
            return MemoryWriter::write(buffer, numBytes, &ignored);
        auto& count = numBytesWritten != nullptr ? *numBytesWritten : ignored;
        count = 0;
        const auto held = (int)bytes.size();
        if (shape.failsAt >= 0 && held >= shape.failsAt)
            return shape.failure;

        auto taken = numBytes;
        if (shape.chunk > 0)
            taken = std::min(taken, shape.chunk);
        if (shape.takesUpTo >= 0)
            taken = std::min(taken, std::max(0, shape.takesUpTo - held));
        const auto result = MemoryWriter::write(buffer, taken, &count);
        count += shape.reportedExtra;
        return result;
    }

private:
    const WriterShape shape;
};

/** How a state stream misbehaves. */
enum class Fault
{
    none,
    failsAfter,    ///< from the fault point on every read returns kResultFalse with nothing read
    failsWithData, ///< the read reaching the fault point delivers its bytes and returns kResultFalse
    errorAfter,    ///< from the fault point on every read returns kInternalError with nothing read
    negativeCount, ///< one read at the fault point reports -1 bytes read
    excessCount    ///< one read at the fault point reports 4096 bytes more than it was asked for
};

struct StreamShape
{
    int chunk = 0;              ///< most bytes one read delivers; 0 for everything asked
    bool sizeable = false;      ///< answers ISizeableStream
    double held = 1.0;          ///< share of the state the stream holds; the rest never arrives
    int heldLess = 0;           ///< ...less this many bytes
    double reportedShare = 1.0; ///< the size ISizeableStream reports, as a share of the whole state...
    int reportedExtra = 0;      ///< ...plus this many bytes
    Fault fault = Fault::none;
    double faultAt = 0.0; ///< share of the held bytes delivered before the fault
    int hostBytes = 0;    ///< bytes of the host's own after the state; `endless` for a stream without end
};

/** `StreamShape::hostBytes` of a stream that never ends. */
constexpr int endless = -1;

/** A read-only stream over a state that delivers it the way `shape` says. */
class StateStream : public HostObject<Steinberg::IBStream, Steinberg::ISizeableStream>
{
public:
    StateStream(const std::vector<std::uint8_t>& state, const StreamShape& shapeToUse)
        : bytes(withHostBytes(state, shapeToUse)), shape(shapeToUse),
          reportedSize(std::llround(shapeToUse.reportedShare * (double)state.size()) +
                       shapeToUse.reportedExtra),
          faultPosition(std::llround(shapeToUse.faultAt * (double)heldSize(state, shapeToUse))),
          size(shapeToUse.hostBytes == endless ? std::numeric_limits<Steinberg::int64>::max()
                                               : (Steinberg::int64)bytes.size())
    {
    }

    tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        Steinberg::int32 ignored = 0;
        auto& count = numBytesRead != nullptr ? *numBytesRead : ignored;
        count = 0;
        if (numBytes < 0 || (buffer == nullptr && numBytes > 0))
            return kInvalidArgument;

        const bool faultPending = shape.fault != Fault::none && ! faultSpent;
        if (faultPending && position >= faultPosition)
        {
            switch (shape.fault)
            {
                case Fault::failsAfter:
                case Fault::failsWithData:
                    return kResultFalse;
                case Fault::errorAfter:
                    return Steinberg::kInternalError;
                case Fault::negativeCount:
                    faultSpent = true;
                    count = -1;
                    return kResultOk;
                case Fault::excessCount:
                    faultSpent = true;
                    count = numBytes + 4096;
                    position += deliver(buffer, numBytes, size);
                    return kResultOk;
                case Fault::none:
                    break;
            }
        }

        const auto limit = faultPending ? faultPosition : size;
        count = deliver(buffer, numBytes, limit);
        position += count;
        if (faultPending && shape.fault == Fault::failsWithData && position >= faultPosition)
            return kResultFalse;
        return kResultOk;
    }

    tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32* numBytesWritten) override
    {
        if (numBytesWritten != nullptr)
            *numBytesWritten = 0;
        return kResultFalse;
    }

    tresult PLUGIN_API seek(Steinberg::int64 offset, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        return seekWithin(position, size, false, offset, mode, result);
    }

    tresult PLUGIN_API tell(Steinberg::int64* result) override { return tellAt(position, result); }

    tresult PLUGIN_API getStreamSize(Steinberg::int64& size) override
    {
        size = reportedSize;
        return kResultOk;
    }

    tresult PLUGIN_API setStreamSize(Steinberg::int64) override { return kResultFalse; }

protected:
    bool offers(const Steinberg::TUID iid) const override
    {
        return shape.sizeable || ! Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::ISizeableStream::iid);
    }

private:
    /** A byte of the host's own, as it might keep after a plug-in's state. */
    static constexpr std::uint8_t hostByte = 0x5a;

    static std::size_t heldSize(const std::vector<std::uint8_t>& state, const StreamShape& shape)
    {
        return (std::size_t)std::max<long long>(0, std::llround(shape.held * (double)state.size()) -
                                                       shape.heldLess);
    }

    /** The held part of the state, then the host's own bytes when there are so many. */
    static std::vector<std::uint8_t> withHostBytes(const std::vector<std::uint8_t>& state,
                                                   const StreamShape& shape)
    {
        std::vector<std::uint8_t> all(state.begin(), state.begin() + (std::ptrdiff_t)heldSize(state, shape));
        all.resize(all.size() + (std::size_t)std::max(0, shape.hostBytes), hostByte);
        return all;
    }

    Steinberg::int32 deliver(void* buffer, Steinberg::int32 asked, Steinberg::int64 limit)
    {
        auto n = std::min<Steinberg::int64>(asked, std::max<Steinberg::int64>(0, limit - position));
        if (shape.chunk > 0)
            n = std::min<Steinberg::int64>(n, shape.chunk);
        const auto stored = std::min<Steinberg::int64>(
            n, std::max<Steinberg::int64>(0, (Steinberg::int64)bytes.size() - position));
        if (stored > 0)
            std::memcpy(buffer, bytes.data() + position, (std::size_t)stored);
        // Past what it stores, a stream without end goes on with bytes of the host's own.
        if (n > stored)
            std::memset(static_cast<std::uint8_t*>(buffer) + stored, hostByte, (std::size_t)(n - stored));
        return (Steinberg::int32)n;
    }

    const std::vector<std::uint8_t> bytes;
    const StreamShape shape;
    const Steinberg::int64 reportedSize, faultPosition;
    const Steinberg::int64 size; ///< how many bytes the stream delivers in all
    Steinberg::int64 position = 0;
    bool faultSpent = false;
};

IPtr<Steinberg::IBStream> streamOf(const std::vector<std::uint8_t>& state, const StreamShape& shape = {})
{
    return Steinberg::owned(static_cast<Steinberg::IBStream*>(new StateStream(state, shape)));
}

//==============================================================================
// One case, inside its own process

/** The module as a host loads it: dlopen, ModuleEntry, the factory and its two classes. */
class Module
{
public:
    ~Module()
    {
        factory = nullptr;
        if (entered.exit != nullptr)
            entered.exit();
    }

    bool load(const std::string& binary, std::string& error)
    {
        if (! enterModule(binary, entered, error))
            return false;

        factory = Steinberg::owned(entered.getFactory());
        if (factory == nullptr)
        {
            error = "GetPluginFactory returned no factory";
            return false;
        }

        bool haveComponent = false, haveController = false;
        for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
        {
            Steinberg::PClassInfo info;
            if (factory->getClassInfo(i, &info) != kResultOk)
                continue;
            if (std::strcmp(info.category, kVstAudioEffectClass) == 0)
            {
                std::memcpy(componentClass, info.cid, sizeof(Steinberg::TUID));
                expected = findExpectedPlugin(juce::String(info.name));
                haveComponent = true;
            }
            else if (std::strcmp(info.category, kVstComponentControllerClass) == 0)
            {
                std::memcpy(controllerClass, info.cid, sizeof(Steinberg::TUID));
                haveController = true;
            }
        }

        if (! haveComponent || ! haveController || expected == nullptr)
        {
            error = "the factory lacks a component or controller class, or names an unknown plug-in";
            return false;
        }
        return true;
    }

    template <typename Interface>
    IPtr<Interface> create(const Steinberg::TUID classId)
    {
        void* object = nullptr;
        if (factory->createInstance(reinterpret_cast<const char*>(classId), Interface::iid.toTUID(),
                                    &object) != kResultOk)
            return nullptr;
        return Steinberg::owned(static_cast<Interface*>(object));
    }

    IPtr<vst::IComponent> createComponent() { return create<vst::IComponent>(componentClass); }
    IPtr<vst::IEditController> createController() { return create<vst::IEditController>(controllerClass); }

    vst::IHostApplication* host() const { return application.get(); }

    const ExpectedPlugin* expected = nullptr;

private:
    EnteredModule entered;
    IPtr<Steinberg::IPluginFactory> factory;
    Steinberg::TUID componentClass{}, controllerClass{};
    IPtr<vst::IHostApplication> application =
        Steinberg::owned(static_cast<vst::IHostApplication*>(new HostApplication));
};

/** The normalised values a state holds, per VST3 parameter ID, worked out from the declared table. */
using Values = std::map<vst::ParamID, double>;

/** A state that differs from the defaults in every parameter, with the values it holds. */
struct ChangedState
{
    std::vector<std::uint8_t> bytes;
    Values values;
};

class CaseRun
{
public:
    explicit CaseRun(Module& moduleToUse) : module(moduleToUse) {}

    void step(const std::string& text) { emit(stepTag, text); }
    void info(const std::string& text) { emit(infoTag, text); }
    bool expect(bool ok, const std::string& problem)
    {
        if (! ok)
            emit(failTag, problem);
        return ok;
    }

    Module& module;
    const ParameterTable& table() const { return module.expected->parameters; }
};

/** One component and its controller, created and initialised as a host does. */
class Instance
{
public:
    enum class Link
    {
        none,
        direct,
        proxied
    };

    explicit Instance(CaseRun& runToUse) : run(runToUse)
    {
        run.step("creating and initialising the component and the controller");
        component = run.module.createComponent();
        controller = run.module.createController();
        if (! run.expect(component != nullptr && controller != nullptr,
                         "the factory did not create the component or the controller"))
            return;

        processor = Steinberg::FUnknownPtr<vst::IAudioProcessor>(component.get());
        componentPoint = Steinberg::FUnknownPtr<vst::IConnectionPoint>(component.get());
        controllerPoint = Steinberg::FUnknownPtr<vst::IConnectionPoint>(controller.get());
        ready = run.expect(processor != nullptr && componentPoint != nullptr && controllerPoint != nullptr,
                           "the component or controller lacks IAudioProcessor or IConnectionPoint") &&
                run.expect(component->initialize(run.module.host()) == kResultOk &&
                               controller->initialize(run.module.host()) == kResultOk,
                           "initialize failed");
    }

    ~Instance() { tearDown(); }

    bool ready = false;
    IPtr<vst::IComponent> component;
    IPtr<vst::IAudioProcessor> processor;
    IPtr<vst::IConnectionPoint> componentPoint;
    IPtr<vst::IEditController> controller;
    IPtr<vst::IConnectionPoint> controllerPoint;
    bool active = false;
    bool controllerTerminated = false;

    /** The two introduce themselves to each other directly, as in a DAW. */
    void connectDirectly(bool controllerFirst = false)
    {
        link = Link::direct;
        connectInOrder(controllerFirst, controllerPoint, "the controller", componentPoint, "the component");
    }

    /** Each side gets a proxy that hands its messages to the other, as through a bridge. */
    void connectThroughProxies(bool controllerFirst = false, std::function<void(vst::IMessage&)> watch = {})
    {
        link = Link::proxied;
        componentProxy = Steinberg::owned(new ConnectionProxy);
        componentProxy->peer = controllerPoint;
        controllerProxy = Steinberg::owned(new ConnectionProxy);
        controllerProxy->peer = componentPoint;
        controllerProxy->watch = std::move(watch);

        connectInOrder(controllerFirst, componentProxy, "its proxy", controllerProxy, "its proxy");
    }

    /** Disconnects both sides, or the one left when the other is released. */
    void disconnect()
    {
        if (link == Link::direct)
        {
            run.step("disconnecting the controller and the component");
            if (controllerPoint != nullptr)
                controllerPoint->disconnect(componentPoint);
            if (componentPoint != nullptr)
                componentPoint->disconnect(controllerPoint);
        }
        else if (link == Link::proxied)
        {
            run.step("disconnecting the controller and the component from their proxies");
            if (controllerPoint != nullptr)
                controllerPoint->disconnect(controllerProxy);
            if (componentPoint != nullptr)
                componentPoint->disconnect(componentProxy);
            componentProxy->peer = controllerProxy->peer = nullptr;
        }
        link = Link::none;
    }

    /** The controller's side alone, as a host that keeps the component running longer does. */
    void terminateController()
    {
        run.step("terminating the controller");
        controller->terminate();
        controllerTerminated = true;
    }

    void releaseController()
    {
        run.step("releasing the controller");
        controllerPoint = nullptr;
        controller = nullptr;
    }

    /** The component's side alone, before the controller's: processing stopped, terminated and released
        without being disconnected. */
    void releaseComponent()
    {
        if (active)
        {
            run.step("setProcessing(false), setActive(false)");
            processor->setProcessing(false);
            component->setActive(false);
            active = false;
        }
        run.step("terminating and releasing the component");
        component->terminate();
        if (controllerProxy != nullptr)
            controllerProxy->peer = nullptr;
        componentPoint = nullptr;
        processor = nullptr;
        component = nullptr;
    }

    /** A new controller for the component, created and initialised as a host does; the previous one must
        have been released. */
    bool createController()
    {
        run.step("creating and initialising a new controller");
        controller = run.module.createController();
        controllerPoint = Steinberg::FUnknownPtr<vst::IConnectionPoint>(controller.get());
        controllerTerminated = false;
        return run.expect(controller != nullptr && controllerPoint != nullptr &&
                              controller->initialize(run.module.host()) == kResultOk,
                          "a new controller could not be created and initialised");
    }

    /** Ends processing, disconnects, terminates and releases, in the order a host does. */
    void tearDown()
    {
        if (component == nullptr && controller == nullptr)
            return;
        if (active)
        {
            run.step("tearing down: setProcessing(false), setActive(false)");
            processor->setProcessing(false);
            component->setActive(false);
            active = false;
        }
        disconnect();
        run.step("tearing down: terminate");
        if (ready)
        {
            if (controller != nullptr && ! controllerTerminated)
                controller->terminate();
            if (component != nullptr)
                component->terminate();
        }
        run.step("tearing down: releasing the controller and the component");
        controllerPoint = componentPoint = nullptr;
        processor = nullptr;
        controller = nullptr;
        component = nullptr;
    }

    /** The component's saved state; empty when getState failed. */
    std::vector<std::uint8_t> state()
    {
        auto writer = Steinberg::owned(new MemoryWriter);
        run.step("getState");
        if (component->getState(writer) != kResultOk)
            return {};
        return writer->bytes;
    }

private:
    /** Connects the component to `forComponent` and the controller to `forController`, in either order. */
    void connectInOrder(bool controllerFirst, vst::IConnectionPoint* forComponent, const char* componentPeer,
                        vst::IConnectionPoint* forController, const char* controllerPeer)
    {
        const auto connectComponent = [&]
        {
            run.step(std::string("connecting the component to ") + componentPeer);
            componentPoint->connect(forComponent);
        };
        const auto connectController = [&]
        {
            run.step(std::string("connecting the controller to ") + controllerPeer);
            controllerPoint->connect(forController);
        };
        if (controllerFirst)
            connectController();
        connectComponent();
        if (! controllerFirst)
            connectController();
    }

    CaseRun& run;
    Link link = Link::none;
    IPtr<ConnectionProxy> componentProxy, controllerProxy;
};

const ParameterDefinition* entryWithId(const ParameterTable& table, const juce::String& id)
{
    for (const auto& entry : table)
        if (id == entry.id)
            return &entry;
    return nullptr;
}

/** The parameter values a component state holds, normalised as the declared ranges do. */
Values valuesIn(const std::vector<std::uint8_t>& state, const ParameterTable& table)
{
    Values values;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(state.data(), (int)state.size()))
        for (auto* param : xml->getChildWithTagNameIterator("PARAM"))
            if (const auto* entry = entryWithId(table, param->getStringAttribute("id")))
                values[vst3ParameterIdOf(entry->id)] =
                    declaredRange(*entry).convertTo0to1((float)param->getDoubleAttribute("value"));
    return values;
}

/** The default state with every parameter moved off its default and the other A/B slot active, written as
    the plug-in writes states. */
ChangedState changedStateFrom(const std::vector<std::uint8_t>& defaults, const ParameterTable& table)
{
    ChangedState changed;
    auto xml = juce::AudioProcessor::getXmlFromBinary(defaults.data(), (int)defaults.size());
    if (xml == nullptr)
        return changed;

    for (auto* param : xml->getChildWithTagNameIterator("PARAM"))
    {
        const auto* entry = entryWithId(table, param->getStringAttribute("id"));
        if (entry == nullptr)
            continue;
        const auto range = declaredRange(*entry);
        const auto current = (float)param->getDoubleAttribute("value");
        for (const float target : { 0.3f, 0.7f, 0.1f, 0.9f })
        {
            const auto plain = range.snapToLegalValue(range.convertFrom0to1(target));
            if (plain != current)
            {
                param->setAttribute("value", (double)plain);
                changed.values[vst3ParameterIdOf(entry->id)] = range.convertTo0to1(plain);
                break;
            }
        }
    }

    // The other A/B slot is a setting too, and the only one a kind without parameters (the meter) keeps.
    if (auto* record = xml->getChildByName("QUENLOW_COMPARE"))
        record->setAttribute("active", record->getIntAttribute("active") == 1 ? 0 : 1);

    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary(*xml, blob);
    const auto* bytes = static_cast<const std::uint8_t*>(blob.getData());
    changed.bytes.assign(bytes, bytes + blob.getSize());
    return changed;
}

/** Where the controller's values leave `expected`; empty when they all match. */
std::string controllerMismatch(vst::IEditController& controller, const Values& expected,
                               const ParameterTable& table)
{
    for (const auto& entry : table)
    {
        const auto id = vst3ParameterIdOf(entry.id);
        const auto wanted = expected.find(id);
        if (wanted == expected.end())
            continue;
        const auto shown = controller.getParamNormalized(id);
        if (! (std::abs(shown - wanted->second) < 1.0e-4))
            return std::string("\"") + entry.id + "\" is " + std::to_string(shown) + " on the controller, " +
                   std::to_string(wanted->second) + " in the component";
    }
    return {};
}

/** Every parameter the controller lists, with its title for messages. */
std::vector<vst::ParameterInfo> parametersOf(vst::IEditController& controller)
{
    std::vector<vst::ParameterInfo> all;
    for (Steinberg::int32 i = 0; i < controller.getParameterCount(); ++i)
    {
        vst::ParameterInfo info{};
        if (controller.getParameterInfo(i, info) == kResultOk)
            all.push_back(info);
    }
    return all;
}

/** After a handshake: a changed state loaded into the component shows on the controller. */
void expectHandshakeWorks(CaseRun& run, Instance& instance, const ChangedState& changed)
{
    run.step("getParameterCount after the handshake");
    if (! run.expect(instance.controller->getParameterCount() > 0,
                     "after the handshake the controller has no parameters: it never reached the processor"))
        return;

    run.step("setState and setComponentState of a changed state after the handshake");
    instance.component->setState(streamOf(changed.bytes));
    instance.controller->setComponentState(streamOf(changed.bytes));
    const auto mismatch = controllerMismatch(*instance.controller, changed.values, run.table());
    run.expect(mismatch.empty(), "after the handshake a state loaded into the component does not show on the "
                                 "controller: " +
                                     mismatch);
}

ChangedState changedStateOf(CaseRun& run, Instance& instance)
{
    const auto defaults = instance.state();
    auto changed = changedStateFrom(defaults, run.table());
    run.expect(! changed.bytes.empty() && changed.bytes != defaults &&
                   changed.values.size() == run.table().size(),
               "no changed state could be built from the component's getState");
    return changed;
}

//==============================================================================
// Audio buffers for raw process calls

class Buffers
{
public:
    Buffers(vst::IComponent& component, int samples)
    {
        for (const auto direction : { vst::kInput, vst::kOutput })
        {
            auto& buses = direction == vst::kInput ? inputBuses : outputBuses;
            for (Steinberg::int32 b = 0; b < component.getBusCount(vst::kAudio, direction); ++b)
            {
                vst::BusInfo info{};
                component.getBusInfo(vst::kAudio, direction, b, info);
                buses.emplace_back((std::size_t)std::max(0, info.channelCount),
                                   std::vector<float>((std::size_t)samples, 0.0f));
            }
        }

        for (auto& bus : inputBuses)
            for (std::size_t c = 0; c < bus.size(); ++c)
                for (int i = 0; i < samples; ++i)
                    bus[c][(std::size_t)i] = 0.25f * (float)std::sin(0.0613 * i + 0.9 * (double)c);

        const auto point = [](auto& buses, auto& pointers, auto& headers)
        {
            for (auto& bus : buses)
            {
                pointers.emplace_back();
                for (auto& channel : bus)
                    pointers.back().push_back(channel.data());
            }
            for (auto& bus : pointers)
            {
                vst::AudioBusBuffers header;
                header.numChannels = (Steinberg::int32)bus.size();
                header.silenceFlags = 0;
                header.channelBuffers32 = bus.data();
                headers.push_back(header);
            }
        };
        point(inputBuses, inputPointers, inputs);
        point(outputBuses, outputPointers, outputs);
    }

    /** A process call over these buffers. */
    vst::ProcessData data(int samples)
    {
        vst::ProcessData d;
        d.processMode = vst::kRealtime;
        d.symbolicSampleSize = vst::kSample32;
        d.numSamples = samples;
        d.numInputs = (Steinberg::int32)inputs.size();
        d.numOutputs = (Steinberg::int32)outputs.size();
        d.inputs = inputs.data();
        d.outputs = outputs.data();
        return d;
    }

    /** Every output sample, bus by bus and channel by channel. */
    std::vector<float> outputSamples() const
    {
        std::vector<float> samples;
        for (const auto& bus : outputBuses)
            for (const auto& channel : bus)
                samples.insert(samples.end(), channel.begin(), channel.end());
        return samples;
    }

    /** Where the output is not finite; empty when it all is. */
    std::string nonFinite() const
    {
        for (std::size_t b = 0; b < outputBuses.size(); ++b)
            for (std::size_t c = 0; c < outputBuses[b].size(); ++c)
                for (std::size_t i = 0; i < outputBuses[b][c].size(); ++i)
                    if (! std::isfinite(outputBuses[b][c][i]))
                        return "output sample " + std::to_string(i) + " of channel " + std::to_string(c) +
                               " is " + std::to_string(outputBuses[b][c][i]);
        return {};
    }

private:
    std::vector<std::vector<std::vector<float>>> inputBuses, outputBuses;
    std::vector<std::vector<float*>> inputPointers, outputPointers;
    std::vector<vst::AudioBusBuffers> inputs, outputs;
};

vst::ProcessSetup processSetup(double sampleRate, Steinberg::int32 maximumBlock)
{
    vst::ProcessSetup setup;
    setup.processMode = vst::kRealtime;
    setup.symbolicSampleSize = vst::kSample32;
    setup.maxSamplesPerBlock = maximumBlock;
    setup.sampleRate = sampleRate;
    return setup;
}

/** The main buses switched on, as a host does before activating. */
void activateMainBuses(Instance& instance)
{
    for (const auto direction : { vst::kInput, vst::kOutput })
        instance.component->activateBus(vst::kAudio, direction, 0, true);
}

/** setActive(true) and setProcessing(true). */
void startProcessing(CaseRun& run, Instance& instance)
{
    run.step("setActive(true)");
    instance.component->setActive(true);
    instance.active = true;
    run.step("setProcessing(true)");
    instance.processor->setProcessing(true);
}

/** One ordinary process call of `samples` samples: its result and whether the output is finite. */
void expectProcessingWorks(CaseRun& run, Instance& instance, int samples, const std::string& when,
                           bool requireOk = true)
{
    Buffers buffers(*instance.component, samples);
    auto data = buffers.data(samples);
    run.step("process(" + samplesText(samples) + ") " + when);
    const auto result = instance.processor->process(data);
    const auto call = "then process(" + samplesText(samples) + ")";
    if (requireOk)
        run.expect(result == kResultOk, call + " returned " + resultName(result));
    const auto problem = buffers.nonFinite();
    run.expect(problem.empty(), call + ": " + problem);
}

//==============================================================================
// The calls and their cases

/** The component and controller introduce themselves; the controller then mirrors the component. */
struct Handshake
{
    const char* what;
    bool proxied;
    bool controllerFirst;
};

constexpr Handshake handshakes[] = {
    { "the direct handshake", false, false },
    { "the direct handshake, controller connected first", false, true },
    { "the handshake through proxies", true, false },
    { "the handshake through proxies, controller connected first", true, true },
};

/** The handshakes that follow a forged message: the two ways the component may learn of its controller. */
const Handshake& directHandshake = handshakes[0];
const Handshake& proxiedHandshake = handshakes[2];

void shakeHands(Instance& instance, const Handshake& handshake)
{
    if (handshake.proxied)
        instance.connectThroughProxies(handshake.controllerFirst);
    else
        instance.connectDirectly(handshake.controllerFirst);
}

void runHandshake(CaseRun& run, const Handshake& handshake)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    const auto changed = changedStateOf(run, instance);
    shakeHands(instance, handshake);
    expectHandshakeWorks(run, instance, changed);
}

/** What the forged controller message carries. */
enum class Carried
{
    noAttributeList,
    noAddress,
    address,             ///< the row's fixed number
    hostObject,          ///< the address of a live host object
    componentItself,     ///< the component's own address
    releasedController,  ///< the address a controller had before it was released
    otherLiveController, ///< the genuine address of another instance's controller, still alive
};

struct ControllerMessage
{
    const char* what;
    Carried carried;
    Steinberg::int64 address;
};

constexpr ControllerMessage controllerMessages[] = {
    { "no attribute list", Carried::noAttributeList, 0 },
    { "no address", Carried::noAddress, 0 },
    { "the address 0", Carried::address, 0 },
    { "the address 0x1234", Carried::address, 0x1234 },
    { "the address -1", Carried::address, -1 },
    { "the address of a host object", Carried::hostObject, 0 },
    { "the component's own address", Carried::componentItself, 0 },
    { "the address of a released controller", Carried::releasedController, 0 },
    { "the address of another instance's live controller", Carried::otherLiveController, 0 },
};

/** The address a controller announces when connected through a proxy: the genuine value of its message. */
Steinberg::int64 announcedAddress(CaseRun& run, Instance& instance)
{
    Steinberg::int64 address = 0;
    instance.connectThroughProxies(false,
                                   [&address](vst::IMessage& message)
                                   {
                                       if (auto* attributes = message.getAttributes())
                                           attributes->getInt(controllerMessageKey, address);
                                   });
    run.expect(address != 0, "the controller, connected through a proxy, sent no message with its address");
    return address;
}

/** The forged message, then a genuine handshake, then a block of processing, where a component that kept a
   bad address would use it. */
void runControllerMessage(CaseRun& run, const ControllerMessage& row, const Handshake& then)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    const auto changed = changedStateOf(run, instance);

    auto message = Steinberg::owned(new Message(row.carried != Carried::noAttributeList));
    message->setMessageID(controllerMessageKey);
    IPtr<vst::IAttributeList> hostObject =
        Steinberg::owned(static_cast<vst::IAttributeList*>(new AttributeList));
    std::unique_ptr<Instance> other;

    Steinberg::int64 address = row.address;
    switch (row.carried)
    {
        case Carried::noAttributeList:
        case Carried::noAddress:
        case Carried::address:
            break;
        case Carried::hostObject:
            address = (Steinberg::int64)(std::intptr_t)hostObject.get();
            break;
        case Carried::componentItself:
            address = (Steinberg::int64)(std::intptr_t)instance.component.get();
            break;
        case Carried::releasedController:
        case Carried::otherLiveController:
            run.step("setting up another instance");
            other = std::make_unique<Instance>(run);
            if (! other->ready)
                return;
            address = announcedAddress(run, *other);
            if (row.carried == Carried::releasedController)
            {
                run.step("releasing the other instance");
                other.reset();
            }
            break;
    }
    if (row.carried != Carried::noAttributeList && row.carried != Carried::noAddress)
        message->getAttributes()->setInt(controllerMessageKey, address);

    run.step(std::string("notify(the controller message with ") + row.what + ")");
    const auto result = instance.componentPoint->notify(message);

    run.expect(isRefusal(result), "returned " + resultName(result) + ", not a refusal");
    shakeHands(instance, then);
    expectHandshakeWorks(run, instance, changed);

    run.step("setupProcessing(48 kHz, block 512) after the forged message");
    auto setup = processSetup(48000.0, 512);
    instance.processor->setupProcessing(setup);
    activateMainBuses(instance);
    startProcessing(run, instance);
    expectProcessingWorks(run, instance, 512, "after the forged message");
}

/** getParameterInfo at an index worked out from the parameter count. */
struct InfoIndex
{
    const char* what;
    Steinberg::int32 (*index)(Steinberg::int32 count);
    bool valid;
    bool connected; ///< false: asked before the controller has met its component (it has no parameters)
};

const InfoIndex infoIndices[] = {
    { "-1", [](Steinberg::int32) { return (Steinberg::int32)-1; }, false, true },
    { "INT_MIN", [](Steinberg::int32) { return (Steinberg::int32)INT_MIN; }, false, true },
    { "the parameter count", [](Steinberg::int32 count) { return count; }, false, true },
    { "the parameter count + 1", [](Steinberg::int32 count) { return count + 1; }, false, true },
    { "INT_MAX", [](Steinberg::int32) { return (Steinberg::int32)INT_MAX; }, false, true },
    { "0, before the controller is connected", [](Steinberg::int32) { return (Steinberg::int32)0; }, false,
      false },
    { "0", [](Steinberg::int32) { return (Steinberg::int32)0; }, true, true },
    { "the parameter count - 1", [](Steinberg::int32 count) { return count - 1; }, true, true },
};

void runParameterInfo(CaseRun& run, const InfoIndex& row)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    if (row.connected)
        instance.connectDirectly();

    const auto count = instance.controller->getParameterCount();
    const auto index = row.index(count);
    const auto call =
        "getParameterInfo(" + std::to_string(index) + ") of " + std::to_string(count) + " parameters";
    run.step(call);
    vst::ParameterInfo info{};
    const auto result = instance.controller->getParameterInfo(index, info);

    if (row.valid)
        run.expect(result == kResultOk && info.title[0] != 0,
                   call + ": returned " + resultName(result) + (result == kResultOk ? " with no title" : ""));
    else
        run.expect(isRefusal(result), call + ": returned " + resultName(result) + ", not a refusal");
}

/** What a stream's restore must give. */
enum class Restore
{
    exactly,          ///< the settings the whole state gives, and kResultOk
    exactlyOrRefused, ///< that, or a refusal with the settings untouched
    refused           ///< a refusal with the settings untouched
};

enum class Sizing
{
    plain,    ///< IBStream only
    sizeable, ///< with ISizeableStream
    both      ///< one case each
};

struct StreamCase
{
    const char* what;
    StreamShape shape; ///< `sizeable` is set from `sizing`
    Sizing sizing;
    Restore restore;
};

StreamShape shape(int chunk, Fault fault = Fault::none, double faultAt = 0.0)
{
    StreamShape s;
    s.chunk = chunk;
    s.fault = fault;
    s.faultAt = faultAt;
    return s;
}

StreamShape sized(double held, double reportedShare, int reportedExtra)
{
    StreamShape s;
    s.held = held;
    s.reportedShare = reportedShare;
    s.reportedExtra = reportedExtra;
    return s;
}

/** The first `share` of the state less `lessBytes` bytes, announced (when the stream has a size) as exactly
    what it holds: a file cut off, or a host that copied only part of a state. */
StreamShape cut(double share, int lessBytes)
{
    StreamShape s = sized(share, share, -lessBytes);
    s.heldLess = lessBytes;
    return s;
}

/** The whole state, announced as exactly its size, then `hostBytes` bytes of the host's own. */
StreamShape followedBy(int hostBytes)
{
    StreamShape s;
    s.hostBytes = hostBytes;
    return s;
}

const StreamCase streamCases[] = {
    { "delivers it whole", shape(0), Sizing::both, Restore::exactly },
    { "delivers at most 1 byte per read", shape(1), Sizing::both, Restore::exactly },
    { "delivers at most 7 bytes per read", shape(7), Sizing::both, Restore::exactly },
    { "delivers at most 64 bytes per read", shape(64), Sizing::both, Restore::exactly },
    { "delivers at most 4096 bytes per read", shape(4096), Sizing::both, Restore::exactly },
    { "reports a size 1 byte smaller than its data", sized(1.0, 1.0, -1), Sizing::sizeable,
      Restore::exactlyOrRefused },
    { "reports half the size of its data", sized(1.0, 0.5, 0), Sizing::sizeable, Restore::exactlyOrRefused },
    // Some hosts announce more than their streams hold; all of the state is there, and it is taken.
    { "reports 100 bytes more than it holds", sized(1.0, 1.0, 100), Sizing::sizeable, Restore::exactly },
    { "reports the whole size but holds half", sized(0.5, 1.0, 0), Sizing::sizeable, Restore::refused },
    // A stream that ends before the state it carries is whole holds no state, whatever size it announces:
    // the host must hear that the settings stayed as they were.
    { "holds only the first half of the state", cut(0.5, 0), Sizing::plain, Restore::refused },
    { "announces and holds only the first half of the state", cut(0.5, 0), Sizing::sizeable,
      Restore::refused },
    { "holds only the first 90 % of the state", cut(0.9, 0), Sizing::plain, Restore::refused },
    { "announces and holds only the first 90 % of the state", cut(0.9, 0), Sizing::sizeable,
      Restore::refused },
    { "holds all of the state but its last byte", cut(1.0, 1), Sizing::plain, Restore::refused },
    { "announces and holds all of the state but its last byte", cut(1.0, 1), Sizing::sizeable,
      Restore::refused },
    { "fails half-way (the next read returns kResultFalse)", shape(0, Fault::failsAfter, 0.5), Sizing::both,
      Restore::refused },
    { "fails half-way in 64-byte reads", shape(64, Fault::failsAfter, 0.5), Sizing::both, Restore::refused },
    { "returns kResultFalse with the bytes up to half-way", shape(0, Fault::failsWithData, 0.5), Sizing::both,
      Restore::refused },
    { "reports -1 bytes read in its first read", shape(0, Fault::negativeCount, 0.0), Sizing::both,
      Restore::refused },
    { "reports -1 bytes read half-way", shape(64, Fault::negativeCount, 0.5), Sizing::both,
      Restore::refused },
    { "reports more bytes read than asked in its first read", shape(0, Fault::excessCount, 0.0), Sizing::both,
      Restore::refused },
    { "reports more bytes read than asked half-way", shape(64, Fault::excessCount, 0.5), Sizing::both,
      Restore::refused },
    // A stream may end on an error once the state is through: the state is whole, so it is taken.
    { "returns kResultFalse on the read after the whole state", shape(0, Fault::failsAfter, 1.0),
      Sizing::both, Restore::exactly },
    { "returns kInternalError on the read after the whole state", shape(0, Fault::errorAfter, 1.0),
      Sizing::both, Restore::exactly },
    { "delivers at most 7 bytes per read, then returns kInternalError", shape(7, Fault::errorAfter, 1.0),
      Sizing::both, Restore::exactly },
    { "returns kInternalError half-way", shape(64, Fault::errorAfter, 0.5), Sizing::both, Restore::refused },
    // The size a stream announces ends the state; what the host keeps after it is none of the plug-in's.
    { "announces the state's size and holds 100 bytes of the host's after it", followedBy(100),
      Sizing::sizeable, Restore::exactly },
    { "announces the state's size and never ends", followedBy(endless), Sizing::sizeable, Restore::exactly },
    // Without a size, the stream is read to its end; the state still ends where the wrapper's trailer does.
    { "holds 100 bytes of the host's after the state", followedBy(100), Sizing::plain, Restore::exactly },
    { "never ends", followedBy(endless), Sizing::plain, Restore::refused },
};

/** The host's bypass switched on through the controller, as a host does when not playing. */
void switchBypassOn(CaseRun& run, Instance& instance)
{
    for (const auto& info : parametersOf(*instance.controller))
        if ((info.flags & vst::ParameterInfo::kIsBypass) != 0)
        {
            run.step("setParamNormalized(bypass, 1)");
            instance.controller->setParamNormalized(info.id, 1.0);
            return;
        }
    run.expect(false, "the controller has no bypass parameter");
}

void runStreamCase(CaseRun& run, const std::string& call, const StreamShape& shape, Restore restore)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    // The state to deliver, in the plug-in's own canonical form: what a second instance saves after
    // loading the changed settings and switching its bypass on. The bypass is kept in the wrapper's
    // private data at the state's very end, so a state cut short there, or followed by bytes taken
    // for its own, shows.
    std::vector<std::uint8_t> wanted;
    {
        Instance source(run);
        if (! source.ready)
            return;
        source.connectDirectly();
        const auto changed = changedStateOf(run, source);
        run.step("setState of the changed state into a second instance");
        source.component->setState(streamOf(changed.bytes));
        const auto bypassOff = source.state();
        switchBypassOn(run, source);
        wanted = source.state();
        if (! run.expect(wanted != bypassOff, "switching the bypass on did not change the saved state"))
            return;
    }
    const auto before = instance.state();
    if (! run.expect(! wanted.empty() && ! before.empty() && wanted != before,
                     "no saved state that differs from the defaults could be made"))
        return;

    run.step(call);
    const auto result = instance.component->setState(streamOf(wanted, shape));
    const auto after = instance.state();

    const bool restored = result == kResultOk && after == wanted;
    const bool untouched = isRefusal(result) && after == before;
    const auto outcome = "returned " + resultName(result) + " and the settings " +
                         (after == wanted   ? "are the state's"
                          : after == before ? "are untouched"
                                            : "are neither the state's nor the previous ones");
    switch (restore)
    {
        case Restore::exactly:
            run.expect(restored, outcome + "; delivered whole, the state restores them with kResultOk");
            break;
        case Restore::exactlyOrRefused:
            run.expect(restored || untouched,
                       outcome + "; expected them restored, or a refusal leaving them untouched");
            break;
        case Restore::refused:
            run.expect(untouched, outcome + "; expected a refusal leaving them untouched");
            break;
    }

    run.step("setComponentState from the same kind of stream");
    instance.controller->setComponentState(streamOf(wanted, shape));
    const auto mismatch = controllerMismatch(*instance.controller, valuesIn(after, run.table()), run.table());
    run.expect(mismatch.empty(),
               "then setComponentState from the same kind of stream: the controller does not mirror the "
               "component: " +
                   mismatch);
}

/** A stream getState writes into, and whether the state is saved there. */
struct WriterCase
{
    const char* what;
    WriterShape shape;
    bool saves; ///< true: kResultOk and the whole state in the stream; false: an error code
};

const WriterCase writerCases[] = {
    { "takes everything offered", {}, true },
    { "takes everything offered and leaves the count untouched",
      { 0, -1, -1, kResultFalse, 0, false },
      true },
    { "takes at most 1 byte per write", { 1 }, true },
    { "takes at most 7 bytes per write", { 7 }, true },
    { "takes at most 4096 bytes per write", { 4096 }, true },
    { "takes 1 byte, then fails with kResultFalse", { 1, -1, 1, kResultFalse }, false },
    { "takes 1 byte, then takes nothing with kResultOk", { 0, 1 }, false },
    { "takes nothing with kResultOk", { 0, 0 }, false },
    { "fails at once with kResultFalse", { 0, -1, 0, kResultFalse }, false },
    { "takes 64 bytes per write, then fails with kInternalError after 100",
      { 64, -1, 100, Steinberg::kInternalError },
      false },
    { "reports 1 byte more written than offered", { 0, -1, -1, kResultFalse, 1 }, false },
    { "reports -1 bytes written", { 0, 0, -1, kResultFalse, -1 }, false },
};

void runWriterCase(CaseRun& run, const std::string& call, const WriterCase& row)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    const auto whole = instance.state();
    if (! run.expect(! whole.empty(), "getState into an ordinary growable stream failed"))
        return;

    auto writer = Steinberg::owned(new ShapedWriter(row.shape));
    run.step(call);
    const auto result = instance.component->getState(writer);
    const auto held = writer->bytes == whole ? std::string("the whole state")
                                             : std::to_string(writer->bytes.size()) + " of the state's " +
                                                   std::to_string(whole.size()) + " bytes";
    if (row.saves)
        run.expect(result == kResultOk && writer->bytes == whole,
                   "returned " + resultName(result) + " with " + held +
                       " in the stream; expected kResultOk and the whole state");
    else
        run.expect(result != kResultOk, "returned kResultOk with " + held +
                                            " in the stream: the host believes saved what the stream "
                                            "does not hold");
}

/** process() with bus counts but no bus array. */
struct MissingBuses
{
    const char* what;
    bool inputs, outputs; ///< which array is null
};

constexpr MissingBuses missingBuses[] = {
    { "null inputs", true, false },
    { "null outputs", false, true },
    { "null inputs and outputs", true, true },
};

constexpr int missingBusSampleCounts[] = { 0, 1, 512, 4096 };

void runMissingBuses(CaseRun& run, const MissingBuses& row, int samples)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();
    run.step("setupProcessing(48 kHz, block 512)");
    auto setup = processSetup(48000.0, 512);
    if (! run.expect(instance.processor->setupProcessing(setup) == kResultOk,
                     "setupProcessing(48 kHz, 512) failed"))
        return;
    activateMainBuses(instance);
    startProcessing(run, instance);

    Buffers buffers(*instance.component, std::max(samples, 1));
    auto data = buffers.data(samples);
    if (row.inputs)
        data.inputs = nullptr;
    if (row.outputs)
        data.outputs = nullptr;

    run.step(std::string("process(") + row.what + ", " + samplesText(samples) + ")");
    const auto result = instance.processor->process(data);
    run.expect(isRefusal(result),
               "returned " + resultName(result) + " for " + std::to_string(data.numInputs) + " input and " +
                   std::to_string(data.numOutputs) + " output buses without their array, not a refusal");
    expectProcessingWorks(run, instance, 512, "after the call without buses");
}

/** What a setup must get. */
enum class Verdict
{
    eitherWay, ///< accepted within the memory a set-up may take, or refused
    accepted,
    refused ///< the plug-in is not made for it, and would otherwise process at a rate other than the host's
};

/** A setup the plug-in is asked to accept: sample rate and largest block. */
struct Setup
{
    const char* what;
    double sampleRate;
    Steinberg::int32 maximumBlock;
    Verdict verdict = Verdict::eitherWay;
};

const Setup blockSetups[] = {
    { "block 512", 48000.0, 512 },         { "block 1", 48000.0, 1 },
    { "block -512", 48000.0, -512 },       { "block 0", 48000.0, 0 },
    { "block INT_MIN", 48000.0, INT_MIN }, { "block INT_MAX", 48000.0, INT_MAX },
    { "block 1 << 24", 48000.0, 1 << 24 },
};

// The kinds are made for 8 kHz to 768 kHz; outside, a set-up is refused so that the host knows.
const Setup rateSetups[] = {
    { "48 kHz", 48000.0, 512, Verdict::accepted },
    { "8 kHz", 8000.0, 512, Verdict::accepted },
    { "768 kHz", 768000.0, 512, Verdict::accepted },
    { "7999 Hz", 7999.0, 512, Verdict::refused },
    { "768001 Hz", 768001.0, 512, Verdict::refused },
    { "1 MHz", 1.0e6, 512, Verdict::refused },
    { "1e8 Hz", 1.0e8, 512, Verdict::refused },
    { "4.8e7 Hz (48 kHz given in mHz)", 4.8e7, 512, Verdict::refused },
    { "1e10 Hz", 1.0e10, 512, Verdict::refused },
    { "1e300 Hz", 1.0e300, 512, Verdict::refused },
    { "1 kHz", 1000.0, 512, Verdict::refused },
    { "0 Hz", 0.0, 512, Verdict::refused },
    { "-48 kHz", -48000.0, 512, Verdict::refused },
    { "NaN Hz", std::numeric_limits<double>::quiet_NaN(), 512, Verdict::refused },
    { "+inf Hz", std::numeric_limits<double>::infinity(), 512, Verdict::refused },
    { "-inf Hz", -std::numeric_limits<double>::infinity(), 512, Verdict::refused },
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runSetup(CaseRun& run, const Setup& row)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();
    activateMainBuses(instance);

    auto setup = processSetup(row.sampleRate, row.maximumBlock);
    run.step(std::string("setupProcessing(") + row.what + ")");
    tresult result = kResultFalse;
    realtime::Counts asked;
    {
        realtime::ScopedWindow window(false);
        result = instance.processor->setupProcessing(setup);
        asked = window.counts();
    }
    if (row.verdict == Verdict::accepted)
        run.expect(result == kResultOk,
                   "returned " + resultName(result) + " for a setup the plug-in is made for");
    if (row.verdict == Verdict::refused)
        run.expect(result != kResultOk,
                   "accepted a rate the plug-in is not made for: it would process at a rate "
                   "other than the host's");

    if (result != kResultOk)
    {
        run.expect(isRefusal(result), "returned " + resultName(result) + ", neither kResultOk nor a refusal");
        run.info("refused with " + resultName(result));

        // A refused setup must leave the plug-in ready for a sound one.
        run.step("setupProcessing(48 kHz, block 512) after the refusal");
        auto sound = processSetup(48000.0, 512);
        run.expect(instance.processor->setupProcessing(sound) == kResultOk,
                   "after the refusal, setupProcessing(48 kHz, block 512) failed");
        startProcessing(run, instance);
        expectProcessingWorks(run, instance, 512, "after the refusal and a sound setup");
        return;
    }

    run.step("setActive(true) after the setup");
    const auto start = std::chrono::steady_clock::now();
    {
        realtime::ScopedWindow window(false);
        instance.component->setActive(true);
        asked += window.counts();
    }
    const auto activationTime = secondsSince(start);
    instance.active = true;

    run.expect(asked.bytes < callHeapLimit, "accepted; the setup and setActive(true) asked the heap for " +
                                                megabytes((double)asked.bytes) + " (limit " +
                                                megabytes((double)callHeapLimit) + ")");
    // For reading only: the time depends on the machine's other work and is not judged.
    run.info("accepted; setActive(true) took " + seconds(activationTime) +
             " and the setup asked the heap for " + megabytes((double)asked.bytes));

    run.step("setProcessing(true) after the setup");
    instance.processor->setProcessing(true);
    // The outputs start silent, so a call the plug-in refuses leaves them finite: only what it writes counts.
    expectProcessingWorks(run, instance, 512, "after the setup", false);
    expectProcessingWorks(run, instance, 100000, "after the setup", false);
}

/** Texts a host may pass for a number typed into a parameter's field. */
constexpr const char* numberTexts[] = { "nan", "-nan", "NaN", "inf", "-inf", "1e999" };

/** Texts with no number where the number belongs: no parameter may read a value from them. */
constexpr const char* textsWithoutNumber[] = { "abc", "", "x-3" };

void runTextWithoutNumber(CaseRun& run, const char* text)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    const auto call = std::string("getParamValueByString(\"") + text + "\")";
    std::u16string typed(text, text + std::strlen(text));
    const auto parameters = parametersOf(*instance.controller);
    std::vector<std::string> taken;
    for (const auto& info : parameters)
    {
        vst::ParamValue value = -1.0;
        run.step(call + " for \"" + utf8Of(info.title) + "\"");
        const auto result = instance.controller->getParamValueByString(
            info.id, reinterpret_cast<vst::TChar*>(typed.data()), value);
        if (result == kResultOk)
            taken.push_back("\"" + utf8Of(info.title) + "\" (" + std::to_string(value) + ")");
    }
    run.expect(! parameters.empty() && taken.empty(),
               std::to_string(taken.size()) + " of " + std::to_string(parameters.size()) +
                   " parameters read a value from it (kResultOk), first " +
                   (taken.empty() ? std::string("none") : taken.front()));
}

/** What every parameter shows at these normalised values must read back as the same value. */
constexpr double shownValues[] = { 0.0, 0.25, 0.5, 0.75, 1.0 };

/** Normalised values 0, 1 / (count - 1) ... 1, and every step of a parameter that has steps. */
std::vector<double> valuesToShow(const vst::ParameterInfo& info, int count)
{
    std::vector<double> values;
    for (int i = 0; i < count; ++i)
        values.push_back((double)i / (double)(count - 1));
    for (Steinberg::int32 step = 0; step <= info.stepCount && info.stepCount > 0; ++step)
        values.push_back((double)step / (double)info.stepCount);
    return values;
}

/** Fails the case when nothing was tried or anything of it went wrong, saying how many of how many and the
    first. */
void expectNoneWrong(CaseRun& run, const std::vector<std::string>& bad, std::size_t tried,
                     const std::string& what)
{
    run.expect(tried > 0 && bad.empty(), std::to_string(bad.size()) + " of " + std::to_string(tried) + " " +
                                             what + ", first " +
                                             (bad.empty() ? std::string("none") : bad.front()));
}

/** `points` 0 checks the values of `shownValues`; more, that many values spread over the range and every
    step. */
void runShownTextsReadBack(CaseRun& run, int points = 0)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    std::vector<std::string> bad;
    std::size_t tried = 0;
    const auto parameters = parametersOf(*instance.controller);
    for (const auto& info : parameters)
        for (const double shown : points > 0
                                      ? valuesToShow(info, points)
                                      : std::vector<double>(std::begin(shownValues), std::end(shownValues)))
        {
            ++tried;
            const auto where = "\"" + utf8Of(info.title) + "\" at " + std::to_string(shown);
            run.step("getParamStringByValue and getParamValueByString for " + where);
            vst::String128 text{};
            if (instance.controller->getParamStringByValue(info.id, shown, text) != kResultOk)
            {
                bad.push_back(where + ": getParamStringByValue failed");
                continue;
            }
            vst::ParamValue value = -1.0;
            const auto result = instance.controller->getParamValueByString(info.id, text, value);
            vst::String128 again{};
            if (result != kResultOk ||
                instance.controller->getParamStringByValue(info.id, value, again) != kResultOk ||
                utf8Of(again) != utf8Of(text))
                bad.push_back(where + ": \"" + utf8Of(text) + "\" gave " + resultName(result) +
                              (result == kResultOk
                                   ? " and " + std::to_string(value) + ", shown as \"" + utf8Of(again) + "\""
                                   : std::string()));
        }
    expectNoneWrong(run, bad, tried, "texts shown by the parameters do not read back as what they show");
}

void runValueByString(CaseRun& run, const char* text)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    const auto call = std::string("getParamValueByString(\"") + text + "\")";
    std::u16string typed(text, text + std::strlen(text));
    std::vector<std::string> bad;
    for (Steinberg::int32 i = 0; i < instance.controller->getParameterCount(); ++i)
    {
        vst::ParameterInfo info{};
        if (instance.controller->getParameterInfo(i, info) != kResultOk)
            continue;
        vst::ParamValue value = 0.5;
        run.step(call + " for \"" + utf8Of(info.title) + "\"");
        const auto result = instance.controller->getParamValueByString(
            info.id, reinterpret_cast<vst::TChar*>(typed.data()), value);
        const bool ok = isRefusal(result) ||
                        (result == kResultOk && std::isfinite(value) && value >= 0.0 && value <= 1.0);
        if (! ok)
            bad.push_back("\"" + utf8Of(info.title) + "\" (" + resultName(result) + ", " +
                          std::to_string(value) + ")");
    }
    run.expect(bad.empty(), "neither a refusal nor a value in [0, 1] for " + std::to_string(bad.size()) +
                                " of " + std::to_string(instance.controller->getParameterCount()) +
                                " parameters, first " + (bad.empty() ? std::string() : bad.front()));
}

/** The text as a case's name shows it: blanks other than spaces written as escapes. */
std::string shownText(const std::string& text)
{
    std::string shown;
    for (const char c : text)
        shown += c == '\t' ? std::string("\\t") : std::string(1, c);
    return "\"" + shown + "\"";
}

tresult valueByString(vst::IEditController& controller, vst::ParamID id, const std::string& text,
                      vst::ParamValue& value)
{
    // Into a String128 as a host's field hands it over, with the rest of the field left as it was.
    vst::String128 typed;
    std::fill(std::begin(typed), std::end(typed), (vst::TChar)'#');
    const auto owner = juce::String::fromUTF8(text.c_str());
    const auto utf16 = owner.toUTF16();
    const auto length = std::min<std::size_t>(utf16.length(), std::size(typed) - 1);
    std::memcpy(typed, utf16.getAddress(), length * sizeof(vst::TChar));
    typed[length] = 0;
    return controller.getParamValueByString(id, typed, value);
}

/** What the plug-in makes of a typed text, for messages. */
std::string answerText(tresult result, vst::ParamValue value)
{
    return result == kResultOk ? "kResultOk and " + std::to_string(value) : resultName(result);
}

/** The kinds of parameter a typed text means different things to. */
enum class ParameterKind
{
    number, ///< a range of values, typed as numbers
    choice, ///< named steps, typed as their names
    bypass  ///< the host's bypass switch ("Off", "On")
};

ParameterKind kindOf(const vst::ParameterInfo& info)
{
    if ((info.flags & vst::ParameterInfo::kIsBypass) != 0)
        return ParameterKind::bypass;
    return info.stepCount > 0 ? ParameterKind::choice : ParameterKind::number;
}

/** Texts typed with blanks around them, as hosts pass the contents of a field: each reads as it does without
    them. The wrapper once read the first character of such a text from a trimmed copy already freed, which
    only a memory checker sees (`text-memcheck`). */
constexpr const char* blankedTexts[] = { "  7", " \t 0.5 ", "\t-3\t", "   2e1" };

std::string blankedTextCase(const char* text)
{
    return "getParamValueByString(" + shownText(text) + "), blanks around";
}

void runBlankedText(CaseRun& run, const char* text)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    const auto trimmed = juce::String(text).trim().toStdString();
    std::vector<std::string> bad;
    const auto parameters = parametersOf(*instance.controller);
    for (const auto& info : parameters)
    {
        const auto where = "\"" + utf8Of(info.title) + "\"";
        run.step("getParamValueByString(" + shownText(text) + ") and (" + shownText(trimmed) + ") for " +
                 where);
        vst::ParamValue withBlanks = -1.0, without = -1.0;
        const auto resultWithBlanks = valueByString(*instance.controller, info.id, text, withBlanks);
        const auto resultWithout = valueByString(*instance.controller, info.id, trimmed, without);
        const bool same =
            resultWithBlanks == resultWithout && (resultWithout != kResultOk || withBlanks == without);
        if (! same || (kindOf(info) == ParameterKind::number && resultWithout != kResultOk))
            bad.push_back(where + ": " + answerText(resultWithBlanks, withBlanks) + ", without the blanks " +
                          answerText(resultWithout, without));
    }
    expectNoneWrong(run, bad, parameters.size(),
                    "parameters do not read it as the number without blanks (which every number parameter "
                    "reads)");
}

/** Texts a host may pass where a number or a choice's name belongs, and the number each shows. */
struct TypedNumber
{
    const char* text;
    double means;
    bool plain; ///< written as numbers are: a number parameter must read it; the others it may refuse
};

constexpr TypedNumber typedNumbers[] = {
    { "1", 1.0, true },    { "2", 2.0, true },      { "3e2", 300.0, true },
    { "0x1", 1.0, false }, { "0x10", 16.0, false }, { "1,5", 1.5, false },
};

/** A number parameter takes the number the text shows, never a part of it; a choice takes only its names, so
    a number is no choice; the bypass takes a number other than 0 as "On". */
void runTypedNumber(CaseRun& run, const TypedNumber& row)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    std::vector<std::string> bad;
    const auto parameters = parametersOf(*instance.controller);
    for (const auto& info : parameters)
    {
        const auto where = "\"" + utf8Of(info.title) + "\"";
        run.step("getParamValueByString(" + shownText(row.text) + ") for " + where);
        vst::ParamValue value = -1.0;
        const auto result = valueByString(*instance.controller, info.id, row.text, value);
        const auto got = answerText(result, value);

        switch (kindOf(info))
        {
            case ParameterKind::choice:
                if (! isRefusal(result))
                    bad.push_back(where + " (a choice): " + got + ", where the text names no choice");
                break;
            case ParameterKind::bypass:
                if (! isRefusal(result) && ! (result == kResultOk && value == (row.means != 0.0 ? 1.0 : 0.0)))
                    bad.push_back(where + ": " + got + ", neither a refusal nor " +
                                  (row.means != 0.0 ? "On" : "Off"));
                break;
            case ParameterKind::number:
            {
                const ParameterDefinition* entry = nullptr;
                for (const auto& e : run.table())
                    if (vst3ParameterIdOf(e.id) == info.id)
                        entry = &e;
                if (entry == nullptr)
                {
                    bad.push_back(where + ": not in the kind's table");
                    break;
                }
                const auto range = declaredRange(*entry);
                const auto meant = (double)range.convertTo0to1(range.snapToLegalValue((float)row.means));
                const bool read = result == kResultOk && std::abs(value - meant) < 1.0e-6;
                if (! (read || (! row.plain && isRefusal(result))))
                    bad.push_back(where + ": " + got + " where the text means " + std::to_string(row.means) +
                                  " (" + std::to_string(meant) + ")" + (row.plain ? "" : " or nothing"));
                break;
            }
        }
    }
    expectNoneWrong(run, bad, parameters.size(), "parameters took a value the text does not mean");
}

/** A number typed with a unit after it, on the parameters shown in `unit`: it must read exactly as `bare`,
   the number alone, does, or be refused where `bare` is null. Levels are written in "dB" and "dBFS" alike and
   a share as "%" whatever follows it in the unit; a unit with another scale ("s" for "ms", "kHz" for "Hz")
    would turn the number into another value, so it is refused, as is a unit of another quantity. */
struct TypedUnit
{
    const char* unit;
    const char* text;
    const char* bare;
};

constexpr TypedUnit typedUnits[] = {
    { "dB", "-3 dB", "-3" },
    { "dB", "-1 dBFS", "-1" },
    { "dB", "-20dBFS", "-20" },
    { "dB", "  -6 dbfs ", "-6" },
    { "dB", "3 ms", nullptr },
    { "dB", "-1 %", nullptr },
    { "dB", "-1 dB dB", nullptr },
    { "dBFS", "-40 dBFS", "-40" },
    { "dBFS", "-12.5 dB", "-12.5" },
    { "dBFS", "  -3 dB", "-3" },
    { "dBFS", "-30DB", "-30" },
    { "dBFS", "-12 ms", nullptr },
    { "dBFS", "-12 Hz", nullptr },
    { "dBFS", "-12 FS", nullptr },
    { "% of left", "150 % of left", "150" },
    { "% of left", "50%", "50" },
    { "% of left", "50 %", "50" },
    { "% of left", "75\t%", "75" },
    { "% of left", "50 ms", nullptr },
    { "% of left", "50 % of right", nullptr },
    { "% of left", "50 %%", nullptr },
    { "%", "50%", "50" },
    { "%", "50 %", "50" },
    { "%", "50 dB", nullptr },
    { "ms", "3 ms", "3" },
    { "ms", "0.5 s", nullptr },
    { "ms", "3 dB", nullptr },
    { "s", "2 s", "2" },
    { "s", "500 ms", nullptr },
    { "Hz", "1000 Hz", "1000" },
    { "Hz", "1 kHz", nullptr },
    { "Hz", "1000 dB", nullptr },
};

/** The units `typedUnits` has rows for, in the table's order. */
std::vector<std::string> typedUnitFamilies()
{
    std::vector<std::string> units;
    for (const auto& row : typedUnits)
        if (std::find(units.begin(), units.end(), row.unit) == units.end())
            units.push_back(row.unit);
    return units;
}

void runTypedUnits(CaseRun& run, const std::string& unit)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    std::vector<std::string> bad;
    std::size_t tried = 0;
    for (const auto& info : parametersOf(*instance.controller))
    {
        if (kindOf(info) != ParameterKind::number || utf8Of(info.units) != unit)
            continue;
        for (const auto& row : typedUnits)
        {
            if (row.unit != unit)
                continue;
            ++tried;
            const auto where = "\"" + utf8Of(info.title) + "\", " + shownText(row.text);
            run.step("getParamValueByString(" + shownText(row.text) + ") for \"" + utf8Of(info.title) + "\"");
            vst::ParamValue value = -1.0;
            const auto result = valueByString(*instance.controller, info.id, row.text, value);
            if (row.bare == nullptr)
            {
                if (! isRefusal(result))
                    bad.push_back(where + ": " + answerText(result, value) + ", where the unit is not " +
                                  shownText(unit));
                continue;
            }
            vst::ParamValue bareValue = -1.0;
            const auto bareResult = valueByString(*instance.controller, info.id, row.bare, bareValue);
            if (! (bareResult == kResultOk && result == kResultOk && value == bareValue))
                bad.push_back(where + ": " + answerText(result, value) + ", where " + shownText(row.bare) +
                              " gives " + answerText(bareResult, bareValue));
        }
    }
    if (tried == 0)
    {
        run.info("no parameter is shown in " + shownText(unit));
        return;
    }
    expectNoneWrong(run, bad, tried,
                    "numbers typed with a unit were not read as the number alone, or not refused where the "
                    "unit is another");
}

/** Every name a choice or the bypass shows, typed with blanks around it or in other letters, is that step. */
void runChoiceNamesTyped(CaseRun& run)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    std::vector<std::string> bad;
    std::size_t tried = 0;
    for (const auto& info : parametersOf(*instance.controller))
    {
        if (kindOf(info) == ParameterKind::number)
            continue;
        for (Steinberg::int32 step = 0; step <= info.stepCount; ++step)
        {
            const auto normalised = (double)step / (double)info.stepCount;
            vst::String128 shown{};
            if (instance.controller->getParamStringByValue(info.id, normalised, shown) != kResultOk)
            {
                bad.push_back("\"" + utf8Of(info.title) + "\": getParamStringByValue failed");
                continue;
            }
            const auto name = juce::String(utf8Of(shown));
            for (const auto& typed :
                 { "  " + name + " ", "\t" + name, name.toUpperCase(), name.toLowerCase() })
            {
                const auto where = "\"" + utf8Of(info.title) + "\", " + shownText(typed.toStdString());
                run.step("getParamValueByString(" + shownText(typed.toStdString()) + ") for \"" +
                         utf8Of(info.title) + "\"");
                vst::ParamValue value = -1.0;
                const auto result = valueByString(*instance.controller, info.id, typed.toStdString(), value);
                ++tried;
                if (! (result == kResultOk && std::abs(value - normalised) < 1.0e-6))
                    bad.push_back(where + ": " + answerText(result, value) + " instead of " +
                                  std::to_string(normalised));
            }
        }
    }
    expectNoneWrong(run, bad, tried,
                    "names typed with blanks or in other letters were not read as their step");
}

struct ContractCase
{
    std::string name;
    std::function<void(CaseRun&)> run;
    bool needsLatency = false; ///< about the restart a latency change brings: run for kinds with a latency
};

const std::vector<ContractCase>& contractCases()
{
    static const auto cases = []
    {
        std::vector<ContractCase> all;
        for (const auto& row : handshakes)
            all.push_back({ row.what, [&row](CaseRun& run) { runHandshake(run, row); } });

        for (const auto& row : controllerMessages)
        {
            // Another instance's live controller is bound to that instance: a component refuses it too.
            const auto call = std::string("notify(the controller message with ") + row.what + ")";
            for (const auto* then : { &directHandshake, &proxiedHandshake })
                all.push_back({ call + ", then " + then->what,
                                [&row, then](CaseRun& run) { runControllerMessage(run, row, *then); } });
        }

        for (const auto& row : infoIndices)
            all.push_back({ std::string("getParameterInfo(") + row.what + ")",
                            [&row](CaseRun& run) { runParameterInfo(run, row); } });

        for (const auto& row : streamCases)
            for (const bool sizeable : { false, true })
            {
                if ((row.sizing == Sizing::plain && sizeable) ||
                    (row.sizing == Sizing::sizeable && ! sizeable))
                    continue;
                const auto name = std::string("setState from a stream that ") + row.what +
                                  (sizeable ? " (with ISizeableStream)" : " (IBStream only)");
                auto shape = row.shape;
                shape.sizeable = sizeable;
                all.push_back({ name, [name, shape, &row](CaseRun& run)
                                { runStreamCase(run, name, shape, row.restore); } });
            }

        for (const auto& row : writerCases)
        {
            const auto name = std::string("getState into a stream that ") + row.what;
            all.push_back({ name, [name, &row](CaseRun& run) { runWriterCase(run, name, row); } });
        }

        for (const auto& row : missingBuses)
            for (const int samples : missingBusSampleCounts)
                all.push_back({ std::string("process(") + row.what + ", " + samplesText(samples) + ")",
                                [&row, samples](CaseRun& run) { runMissingBuses(run, row, samples); } });

        const auto addSetups = [&all](const auto& table)
        {
            for (const auto& row : table)
                all.push_back({ std::string("setupProcessing(") + row.what + ")",
                                [&row](CaseRun& run) { runSetup(run, row); } });
        };
        addSetups(blockSetups);
        addSetups(rateSetups);

        for (const auto* text : numberTexts)
            all.push_back({ std::string("getParamValueByString(\"") + text + "\")",
                            [text](CaseRun& run) { runValueByString(run, text); } });
        for (const auto* text : textsWithoutNumber)
            all.push_back({ std::string("getParamValueByString(\"") + text + "\"), no number",
                            [text](CaseRun& run) { runTextWithoutNumber(run, text); } });
        all.push_back({ "getParamValueByString of every text getParamStringByValue shows",
                        [](CaseRun& run) { runShownTextsReadBack(run); } });
        all.push_back({ "getParamValueByString of every text getParamStringByValue shows at 1001 values and "
                        "every step",
                        [](CaseRun& run) { runShownTextsReadBack(run, 1001); } });
        for (const auto* text : blankedTexts)
            all.push_back({ blankedTextCase(text), [text](CaseRun& run) { runBlankedText(run, text); } });
        for (const auto& row : typedNumbers)
            all.push_back({ std::string("getParamValueByString(") + shownText(row.text) + "), a number",
                            [&row](CaseRun& run) { runTypedNumber(run, row); } });
        for (const auto& unit : typedUnitFamilies())
            all.push_back({ "getParamValueByString of numbers typed with units, on the parameters in " +
                                shownText(unit),
                            [unit](CaseRun& run) { runTypedUnits(run, unit); } });
        all.push_back({ "getParamValueByString of every choice's names with blanks around them and in other "
                        "letters",
                        [](CaseRun& run) { runChoiceNamesTyped(run); } });
        return all;
    }();
    return cases;
}

//==============================================================================
// Controller lifetimes: VST3 gives the component and its controller lifetimes of their own, and hosts keep
// the processing side running longer than the editing side, or replay, reorder or share the controller's
// introduction. These cases' processes fill freed memory (glibc's MALLOC_PERTURB_), so that a use after
// free shows at once.

constexpr const char* lifetimeCheckName = "controller-lifetimes";
constexpr const char* textMemoryCheckName = "text-memcheck";

/** One parameter's new value at the start of a block. */
class ParameterPoint : public HostObject<vst::IParamValueQueue>
{
public:
    ParameterPoint(vst::ParamID idToUse, vst::ParamValue valueToUse) : id(idToUse), value(valueToUse) {}

    vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override { return 1; }

    tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                vst::ParamValue& pointValue) override
    {
        if (index != 0)
            return kResultFalse;
        sampleOffset = 0;
        pointValue = value;
        return kResultOk;
    }

    tresult PLUGIN_API addPoint(Steinberg::int32, vst::ParamValue, Steinberg::int32& index) override
    {
        index = -1;
        return kResultFalse;
    }

private:
    const vst::ParamID id;
    const vst::ParamValue value;
};

/** The automation of one block: every parameter in `values` moves at its start. */
class Automation : public HostObject<vst::IParameterChanges>
{
public:
    explicit Automation(const Values& values)
    {
        for (const auto& [id, value] : values)
            points.push_back(Steinberg::owned(new ParameterPoint(id, value)));
    }

    Steinberg::int32 PLUGIN_API getParameterCount() override { return (Steinberg::int32)points.size(); }

    vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override
    {
        return index >= 0 && (std::size_t)index < points.size() ? points[(std::size_t)index].get() : nullptr;
    }

    vst::IParamValueQueue* PLUGIN_API addParameterData(const vst::ParamID&, Steinberg::int32& index) override
    {
        index = -1;
        return nullptr;
    }

private:
    std::vector<IPtr<ParameterPoint>> points;
};

constexpr int lifetimeBlockSize = 256;

const Values bypassOn{ { bypassParameterId, 1.0 } };
const Values bypassOff{ { bypassParameterId, 0.0 } };

/** What a component gave over a run: every output sample and every saved state, for a bit-for-bit comparison
    with a twin that kept its controller. */
struct Performance
{
    std::vector<float> output;
    std::vector<std::vector<std::uint8_t>> states;
};

/** The settings a run goes through, made by an instance of its own. */
struct Script
{
    ChangedState changed;               ///< every parameter moved off its default
    Values defaults;                    ///< every parameter at its default
    std::vector<std::uint8_t> bypassed; ///< a state saved while bypassed
};

/** setupProcessing at `sampleRate`, the main buses on and setActive(true): a first activation changes the
    latency of a kind that has one. */
bool activateAt(CaseRun& run, Instance& instance, double sampleRate)
{
    const auto rate = std::to_string((int)sampleRate) + " Hz";
    run.step("setupProcessing(" + rate + ", block 256), setActive(true)");
    auto setup = processSetup(sampleRate, lifetimeBlockSize);
    if (! run.expect(instance.processor->setupProcessing(setup) == kResultOk,
                     "setupProcessing(" + rate + ") failed"))
        return false;
    activateMainBuses(instance);
    instance.component->setActive(true);
    instance.active = true;
    return true;
}

bool prepareToPlay(CaseRun& run, Instance& instance)
{
    if (! activateAt(run, instance, 48000.0))
        return false;
    run.step("setProcessing(true)");
    instance.processor->setProcessing(true);
    return true;
}

void play(CaseRun& run, Instance& instance, Performance& performance, const Values& automation,
          const std::string& what)
{
    Buffers buffers(*instance.component, lifetimeBlockSize);
    auto data = buffers.data(lifetimeBlockSize);
    auto changes = Steinberg::owned(new Automation(automation));
    data.inputParameterChanges = changes;

    const auto call = "process(" + what + ")";
    run.step(call);
    const auto result = instance.processor->process(data);
    run.expect(result == kResultOk, call + " returned " + resultName(result));
    const auto problem = buffers.nonFinite();
    run.expect(problem.empty(), call + ": " + problem);

    const auto samples = buffers.outputSamples();
    performance.output.insert(performance.output.end(), samples.begin(), samples.end());
}

void loadState(CaseRun& run, Instance& instance, const std::vector<std::uint8_t>& state,
               const std::string& what)
{
    run.step("setState(" + what + ")");
    const auto result = instance.component->setState(streamOf(state));
    run.expect(result == kResultOk, "setState(" + what + ") returned " + resultName(result));
}

Script scriptFor(CaseRun& run)
{
    Script script;
    run.step("setting up an instance that makes the run's states");
    Instance source(run);
    if (! source.ready)
        return script;
    const auto defaults = source.state();
    script.changed = changedStateOf(run, source);
    script.defaults = valuesIn(defaults, run.table());
    if (! prepareToPlay(run, source))
        return script;

    Performance ignored;
    play(run, source, ignored, bypassOn, "bypass switched on by automation");
    script.bypassed = source.state();
    run.expect(! script.bypassed.empty() && script.bypassed != defaults,
               "no state saved while bypassed that differs from the default state");
    return script;
}

/** The first block, played while the controller, if any, listens: every parameter automated. */
void playBefore(CaseRun& run, Instance& instance, Performance& performance, const Script& script)
{
    play(run, instance, performance, script.changed.values, "every parameter automated");
}

/** How bypass is first switched after the controller's side ended. */
enum class BypassFirst
{
    inProcess,
    throughState
};

/** The rest of the run: bypass switched by automation and by loaded states, parameters automated back to
    their defaults, and the state saved between. */
void playAfter(CaseRun& run, Instance& instance, Performance& performance, const Script& script,
               BypassFirst first)
{
    const auto throughProcess = [&]
    {
        play(run, instance, performance, bypassOn, "bypass switched on by automation");
        performance.states.push_back(instance.state());
        play(run, instance, performance, bypassOff, "bypass switched off by automation");
    };
    const auto throughState = [&]
    {
        loadState(run, instance, script.bypassed, "a state saved while bypassed");
        play(run, instance, performance, {}, "after a state switched bypass on");
        loadState(run, instance, script.changed.bytes, "the changed state, not bypassed");
        play(run, instance, performance, {}, "after a state switched bypass off");
    };

    if (first == BypassFirst::inProcess)
    {
        throughProcess();
        throughState();
    }
    else
    {
        throughState();
        throughProcess();
    }
    play(run, instance, performance, script.defaults, "every parameter automated back to its default");
    performance.states.push_back(instance.state());
}

/** A twin of the case's instance, connected the same way, that keeps its controller through the whole run. */
Performance twinPerformance(CaseRun& run, const Script& script, const Handshake& handshake, BypassFirst first)
{
    Performance performance;
    run.step("setting up a twin that keeps its controller");
    Instance twin(run);
    if (! twin.ready)
        return performance;
    shakeHands(twin, handshake);
    if (prepareToPlay(run, twin))
    {
        playBefore(run, twin, performance, script);
        playAfter(run, twin, performance, script, first);
    }
    return performance;
}

void expectSamePerformance(CaseRun& run, const Performance& subject, const Performance& twin)
{
    if (! run.expect(subject.output.size() == twin.output.size() && ! twin.output.empty(),
                     "the run gave " + std::to_string(subject.output.size()) + " output samples, its twin " +
                         std::to_string(twin.output.size())))
        return;
    for (std::size_t i = 0; i < twin.output.size(); ++i)
        if (std::memcmp(&subject.output[i], &twin.output[i], sizeof(float)) != 0)
        {
            run.expect(false, "output sample " + std::to_string(i) + " is " +
                                  std::to_string(subject.output[i]) +
                                  ", where the twin that kept its controller gave " +
                                  std::to_string(twin.output[i]));
            break;
        }
    run.expect(subject.states == twin.states,
               "a saved state differs from the one the twin that kept its controller saved");
}

/** The controller's introduction, captured on its way through the proxy as the instance shakes hands. */
IPtr<vst::IMessage> introductionOf(CaseRun& run, Instance& instance)
{
    auto captured = std::make_shared<IPtr<vst::IMessage>>();
    instance.connectThroughProxies(false, [captured](vst::IMessage& message) { *captured = &message; });
    run.expect(*captured != nullptr, "the controller, connected through a proxy, sent no message");
    return *captured;
}

Steinberg::int64 addressIn(vst::IMessage& message)
{
    Steinberg::int64 address = 0;
    if (auto* attributes = message.getAttributes())
        attributes->getInt(controllerMessageKey, address);
    return address;
}

void expectRefused(CaseRun& run, Instance& receiver, vst::IMessage* message, const std::string& what)
{
    run.step("notify(" + what + ")");
    const auto result = receiver.componentPoint->notify(message);
    run.expect(isRefusal(result), "notify(" + what + ") returned " + resultName(result) + ", not a refusal");
}

/** What the host does to the controller's side while the component keeps running. */
enum class Ending
{
    disconnect, ///< both sides disconnected, as hosts do
    terminate,
    release
};

void endControllerSide(Instance& instance, const std::vector<Ending>& endings)
{
    for (const auto ending : endings)
        switch (ending)
        {
            case Ending::disconnect:
                instance.disconnect();
                break;
            case Ending::terminate:
                instance.terminateController();
                break;
            case Ending::release:
                instance.releaseController();
                break;
        }
}

enum class Sequence
{
    controllerGone,      ///< the handshake; the controller's side ends in `endings`; the component plays on
    terminatedReplayed,  ///< a terminated, unreleased controller's message replayed to its own component
    terminatedElsewhere, ///< ... sent to another instance's component before that one's own handshake
    sharedByTwo,         ///< one controller's message to two components; it ends; the first plays on
    releasedReplayed,    ///< released; a new controller (at its address) for the same component; replayed
    staleBound,          ///< another instance's message, its controller bound there, before the handshake
    staleDisconnected,   ///< ... its controller disconnected but alive
    staleReleased,       ///< ... its controller released, this instance's controller at its address
    componentGone        ///< the component stopped, terminated and released first; the controller edits on
};

struct LifetimeSequence
{
    const char* what;
    Sequence sequence;
    const Handshake* handshake = &proxiedHandshake;
    std::vector<Ending> endings = {};
    BypassFirst bypassFirst = BypassFirst::inProcess;
};

const std::vector<Ending> disconnectTerminateRelease{ Ending::disconnect, Ending::terminate,
                                                      Ending::release };

const LifetimeSequence lifetimeSequences[] = {
    { "the usual order: the controller stays to the end", Sequence::controllerGone, &directHandshake },
    { "the direct handshake; the controller disconnected, terminated and released; the component plays on",
      Sequence::controllerGone, &handshakes[0], disconnectTerminateRelease },
    { "the direct handshake, controller connected first; the controller disconnected, terminated and "
      "released; the component plays on",
      Sequence::controllerGone, &handshakes[1], disconnectTerminateRelease },
    { "the handshake through proxies; the controller disconnected, terminated and released; the component "
      "plays on",
      Sequence::controllerGone, &handshakes[2], disconnectTerminateRelease },
    { "the handshake through proxies, controller connected first; the controller disconnected, terminated "
      "and released; the component plays on",
      Sequence::controllerGone, &handshakes[3], disconnectTerminateRelease },
    { "the direct handshake; the controller disconnected, terminated and released; bypass switched first by "
      "setState",
      Sequence::controllerGone, &handshakes[0], disconnectTerminateRelease, BypassFirst::throughState },
    { "the handshake through proxies; the controller disconnected, terminated and released; bypass switched "
      "first by setState",
      Sequence::controllerGone, &handshakes[2], disconnectTerminateRelease, BypassFirst::throughState },
    { "the direct handshake; the controller terminated, disconnected and released; the component plays on",
      Sequence::controllerGone,
      &handshakes[0],
      { Ending::terminate, Ending::disconnect, Ending::release } },
    { "the handshake through proxies; the controller terminated, disconnected and released; the component "
      "plays on",
      Sequence::controllerGone,
      &handshakes[2],
      { Ending::terminate, Ending::disconnect, Ending::release } },
    { "the direct handshake; the controller terminated and released, never disconnected; the component "
      "plays on",
      Sequence::controllerGone,
      &handshakes[0],
      { Ending::terminate, Ending::release } },
    { "the handshake through proxies; the controller terminated and released, never disconnected; the "
      "component plays on",
      Sequence::controllerGone,
      &handshakes[2],
      { Ending::terminate, Ending::release } },
    { "the direct handshake; the controller disconnected and released, never terminated; the component "
      "plays on",
      Sequence::controllerGone,
      &handshakes[0],
      { Ending::disconnect, Ending::release } },
    { "the handshake through proxies; the controller disconnected and released, never terminated; the "
      "component plays on",
      Sequence::controllerGone,
      &handshakes[2],
      { Ending::disconnect, Ending::release } },
    { "the message of a terminated, unreleased controller replayed to its own component; then it is "
      "released and the component plays on",
      Sequence::terminatedReplayed },
    { "the message of another instance's terminated, unreleased controller before this instance's own "
      "handshake",
      Sequence::terminatedElsewhere },
    { "one controller's message sent to two components; the controller terminated and released; the first "
      "component plays on",
      Sequence::sharedByTwo },
    { "a released controller's message replayed after a new controller took its place (and its address)",
      Sequence::releasedReplayed },
    { "another instance's message, its controller bound there, before this instance's own handshake",
      Sequence::staleBound },
    { "another instance's message, its controller disconnected but alive, before this instance's own "
      "handshake",
      Sequence::staleDisconnected },
    { "another instance's message, its controller released, before the handshake of the controller that "
      "took its address",
      Sequence::staleReleased },
    { "the component stopped, terminated and released before its controller, which is then edited, "
      "terminated and released",
      Sequence::componentGone },
};

void runControllerGone(CaseRun& run, const LifetimeSequence& row)
{
    const auto script = scriptFor(run);
    if (script.bypassed.empty())
        return;
    const auto twin = twinPerformance(run, script, *row.handshake, row.bypassFirst);

    Performance performance;
    Instance instance(run);
    if (! instance.ready)
        return;
    shakeHands(instance, *row.handshake);
    if (! prepareToPlay(run, instance))
        return;
    playBefore(run, instance, performance, script);
    endControllerSide(instance, row.endings);
    playAfter(run, instance, performance, script, row.bypassFirst);
    expectSamePerformance(run, performance, twin);
}

/** The instance's own controller replaced by a new one, which must bind through proxies and mirror it. */
void expectNewControllerBinds(CaseRun& run, Instance& instance, const Script& script)
{
    instance.disconnect();
    if (instance.controller != nullptr)
    {
        if (! instance.controllerTerminated)
            instance.terminateController();
        instance.releaseController();
    }
    if (! instance.createController())
        return;
    instance.connectThroughProxies();
    expectHandshakeWorks(run, instance, script.changed);
}

/** The instance's controller introduced through proxies and then ended, so that only its message remains. */
void runReplayedToOwnComponent(CaseRun& run, Sequence sequence)
{
    const auto script = scriptFor(run);
    if (script.bypassed.empty())
        return;
    const auto twin = twinPerformance(run, script, proxiedHandshake, BypassFirst::inProcess);

    Performance performance;
    Instance instance(run);
    if (! instance.ready)
        return;
    const auto message = introductionOf(run, instance);
    if (message == nullptr || ! prepareToPlay(run, instance))
        return;
    playBefore(run, instance, performance, script);

    instance.disconnect();
    instance.terminateController();
    if (sequence == Sequence::terminatedReplayed)
    {
        expectRefused(run, instance, message, "its terminated controller's message, replayed");
        instance.releaseController();
    }
    else
    {
        instance.releaseController();
        if (! instance.createController())
            return;
        expectRefused(run, instance, message, "its released controller's message, replayed");

        // The new controller's own introduction binds it, wherever it lives.
        const auto own = introductionOf(run, instance);
        if (own != nullptr)
            run.info(std::string("the new controller ") +
                     (addressIn(*own) == addressIn(*message) ? "took" : "did not take") +
                     " the released one's address");
    }

    playAfter(run, instance, performance, script, BypassFirst::inProcess);
    expectSamePerformance(run, performance, twin);
    expectNewControllerBinds(run, instance, script);
}

void runSharedByTwo(CaseRun& run)
{
    const auto script = scriptFor(run);
    if (script.bypassed.empty())
        return;
    const auto twin = twinPerformance(run, script, proxiedHandshake, BypassFirst::inProcess);

    Performance performance;
    Instance first(run);
    if (! first.ready)
        return;
    const auto message = introductionOf(run, first);
    if (message == nullptr || ! prepareToPlay(run, first))
        return;
    playBefore(run, first, performance, script);

    run.step("setting up a second instance");
    Instance second(run);
    if (! second.ready)
        return;
    expectRefused(run, second, message,
                  "the first component's controller message, sent to a second component");

    endControllerSide(first, disconnectTerminateRelease);
    playAfter(run, first, performance, script, BypassFirst::inProcess);
    expectSamePerformance(run, performance, twin);

    second.connectThroughProxies();
    expectHandshakeWorks(run, second, script.changed);
}

/** Another instance's message reaches this instance's component before its own handshake. The other
    instance holds settings of its own, which its controller must keep showing. */
void runStale(CaseRun& run, Sequence sequence)
{
    const auto script = scriptFor(run);
    if (script.bypassed.empty())
        return;

    run.step("setting up the other instance");
    Instance other(run);
    if (! other.ready)
        return;
    const auto message = introductionOf(run, other);
    if (message == nullptr)
        return;
    const auto otherSettings = changedStateFrom(script.changed.bytes, run.table());
    loadState(run, other, otherSettings.bytes, "the other instance's settings");
    other.controller->setComponentState(streamOf(otherSettings.bytes));

    switch (sequence)
    {
        case Sequence::staleBound:
            break;
        case Sequence::staleDisconnected:
            other.disconnect();
            break;
        case Sequence::staleReleased:
            endControllerSide(other, disconnectTerminateRelease);
            break;
        case Sequence::terminatedElsewhere:
            other.disconnect();
            other.terminateController();
            break;
        default:
            return;
    }

    run.step("setting up this instance");
    Instance instance(run);
    if (! instance.ready)
        return;
    expectRefused(run, instance, message, "the other instance's controller message");
    if (sequence == Sequence::terminatedElsewhere)
        other.releaseController();

    instance.connectThroughProxies();
    expectHandshakeWorks(run, instance, script.changed);

    if (other.controller != nullptr && ! other.controllerTerminated)
    {
        run.step("setComponentState of the other instance's settings into its controller");
        other.controller->setComponentState(streamOf(otherSettings.bytes));
        const auto mismatch = controllerMismatch(*other.controller, otherSettings.values, run.table());
        run.expect(mismatch.empty(),
                   "the other instance's controller does not show that instance's settings: " + mismatch);
    }

    // This instance plays on with automation, whatever the message left behind.
    if (prepareToPlay(run, instance))
    {
        Performance ignored;
        playBefore(run, instance, ignored, script);
        playAfter(run, instance, ignored, script, BypassFirst::inProcess);
    }
}

void runComponentGone(CaseRun& run)
{
    const auto script = scriptFor(run);
    if (script.bypassed.empty())
        return;

    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectThroughProxies();
    if (! prepareToPlay(run, instance))
        return;
    Performance ignored;
    playBefore(run, instance, ignored, script);
    instance.releaseComponent();

    auto edits = script.defaults;
    edits[bypassParameterId] = 1.0;
    std::string wrong;
    for (const auto& [id, value] : edits)
    {
        run.step("setParamNormalized(" + std::to_string(id) + ") on the controller left behind");
        instance.controller->setParamNormalized(id, value);
        const auto shown = instance.controller->getParamNormalized(id);
        if (wrong.empty() && ! (std::abs(shown - value) < 1.0e-4))
            wrong = "parameter " + std::to_string(id) + " shows " + std::to_string(shown) +
                    " after being set to " + std::to_string(value);
    }
    run.expect(wrong.empty(), "the controller left behind does not take edits: " + wrong);
}

void runLifetimeSequence(CaseRun& run, const LifetimeSequence& row)
{
    switch (row.sequence)
    {
        case Sequence::controllerGone:
            return runControllerGone(run, row);
        case Sequence::terminatedReplayed:
        case Sequence::releasedReplayed:
            return runReplayedToOwnComponent(run, row.sequence);
        case Sequence::sharedByTwo:
            return runSharedByTwo(run);
        case Sequence::terminatedElsewhere:
        case Sequence::staleBound:
        case Sequence::staleDisconnected:
        case Sequence::staleReleased:
            return runStale(run, row.sequence);
        case Sequence::componentGone:
            return runComponentGone(run);
    }
}

/** Controllers are created, connected through proxies, ended and released on three threads while three
    others send the messages they introduced themselves with to three components (and now and then
    disconnect one). Afterwards every component must still take its own controller and play. */
void runControllerStorm(CaseRun& run)
{
    constexpr int components = 3, churners = 3, senders = 3, controllersPerChurner = 100, leastSends = 300;

    // The messages, as a ring the churners fill and the senders pick from.
    std::mutex poolLock;
    std::vector<IPtr<vst::IMessage>> pool(24);
    std::size_t introduced = 0;

    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < components; ++i)
    {
        instances.push_back(std::make_unique<Instance>(run));
        if (! instances.back()->ready)
            return;
    }
    const auto changed = changedStateOf(run, *instances.front());

    std::mutex creationLock;
    std::atomic<int> churning{ churners }, accepted{ 0 }, refused{ 0 }, lost{ 0 };
    const auto churn = [&](int thread)
    {
        // A few controllers stay alive at a time, so that the senders find some whose messages they may bind.
        struct Live
        {
            IPtr<vst::IEditController> controller;
            IPtr<vst::IConnectionPoint> point;
            IPtr<ConnectionProxy> proxy;
        };
        std::vector<Live> live;
        const auto end = [](Live& oldest, int pattern)
        {
            switch (pattern % 4)
            {
                case 0:
                    oldest.point->disconnect(oldest.proxy);
                    oldest.controller->terminate();
                    break;
                case 1:
                    oldest.controller->terminate();
                    break;
                case 2:
                    break; // released while connected, never terminated
                default:
                    oldest.point->disconnect(oldest.proxy);
                    break;
            }
        };

        for (int i = 0; i < controllersPerChurner; ++i)
        {
            Live next;
            {
                // The factory's createInstance sets JUCE up and down through a count that is not thread-safe
                // (ScopedJuceInitialiser_GUI); concurrent calls can shut JUCE's message thread down under the
                // live components. That is a fault of its own: here only the bindings are raced.
                const std::lock_guard<std::mutex> guard(creationLock);
                next.controller = run.module.createController();
            }
            next.point = Steinberg::FUnknownPtr<vst::IConnectionPoint>(next.controller.get());
            if (next.controller == nullptr || next.point == nullptr ||
                next.controller->initialize(run.module.host()) != kResultOk)
            {
                ++lost;
                continue;
            }

            next.proxy = Steinberg::owned(new ConnectionProxy);
            next.proxy->watch = [&](vst::IMessage& message)
            {
                const std::lock_guard<std::mutex> guard(poolLock);
                pool[introduced++ % pool.size()] = &message;
            };
            // Every other controller is also introduced to a component on its own thread.
            if (i % 2 == 1)
                next.proxy->peer = instances[(std::size_t)((thread + i) % components)]->componentPoint;
            next.point->connect(next.proxy);
            live.push_back(std::move(next));

            if (live.size() > 3)
            {
                end(live.front(), i);
                live.erase(live.begin());
            }
        }
        for (auto& left : live)
            end(left, 0);
        live.clear();
        --churning;
    };

    const auto send = [&](int thread)
    {
        std::minstd_rand random((unsigned)thread + 1);
        for (int sent = 0; churning > 0 || sent < leastSends; ++sent)
        {
            IPtr<vst::IMessage> message;
            {
                const std::lock_guard<std::mutex> guard(poolLock);
                if (introduced > 0)
                    message = pool[random() % std::min(introduced, pool.size())];
            }
            auto& instance = *instances[random() % (unsigned)components];
            std::this_thread::yield();
            if (message == nullptr)
                continue;
            if (sent % 4 == 3)
                instance.componentPoint->disconnect(nullptr);
            else if (instance.componentPoint->notify(message) == kResultOk)
                ++accepted;
            else
                ++refused;
        }
    };

    run.step("controllers created, connected, ended and released on 3 threads while 3 threads send their "
             "messages to 3 components");
    std::vector<std::thread> threads;
    for (int i = 0; i < churners; ++i)
        threads.emplace_back(churn, i);
    for (int i = 0; i < senders; ++i)
        threads.emplace_back(send, i);
    for (auto& thread : threads)
        thread.join();

    run.expect(lost == 0, std::to_string(lost.load()) + " controllers could not be created and initialised");
    run.info(std::to_string(accepted.load()) + " messages taken, " + std::to_string(refused.load()) +
             " refused");
    {
        const std::lock_guard<std::mutex> guard(poolLock);
        pool.clear();
    }

    for (auto& instance : instances)
    {
        run.step("disconnecting the component after the storm");
        instance->componentPoint->disconnect(nullptr);
        instance->connectThroughProxies();
        expectHandshakeWorks(run, *instance, changed);
        if (prepareToPlay(run, *instance))
        {
            Performance ignored;
            play(run, *instance, ignored, changed.values, "every parameter automated after the storm");
            play(run, *instance, ignored, bypassOn, "bypass switched on by automation after the storm");
        }
    }
}

//==============================================================================
// Controllers bound and unbound while audio plays: VST3 gives the two sides lifetimes of their own, and a
// host keeps the processing side running while it opens and closes the editing side on another thread.

/** How the host binds and unbinds each controller, and what else happens meanwhile. */
struct BindingRow
{
    const char* what;
    bool proxied;
    bool terminateFirst;         ///< terminate before the disconnections, as some hosts do
    int blockPeriodMicroseconds; ///< 0: blocks back to back; otherwise paced like a real stream
    bool stateOnAThirdThread;    ///< setState of changed and default states, again and again
};

const BindingRow bindingRows[] = {
    { "direct connection, usual order", false, false, 0, false },
    { "direct connection, terminated first", false, true, 0, false },
    { "through proxies, usual order", true, false, 0, false },
    { "through proxies, terminated first", true, true, 0, false },
    { "through proxies, usual order, audio paced like a stream (256 samples every 5 ms)", true, false, 5000,
      false },
    { "direct connection, usual order, setState on a third thread", false, false, 0, true },
};

/** Two automation blocks that between them move every parameter in every block, the host's bypass switched
    off in one and on in the other (its listeners are the wrapper's, and a controller binds to them). */
struct AlternatingAutomation
{
    explicit AlternatingAutomation(const ParameterTable& table)
    {
        Values low{ { bypassParameterId, 0.0 } }, high{ { bypassParameterId, 1.0 } };
        for (const auto& entry : table)
        {
            low[vst3ParameterIdOf(entry.id)] = 0.2;
            high[vst3ParameterIdOf(entry.id)] = 0.8;
        }
        blocks[0] = Steinberg::owned(new Automation(low));
        blocks[1] = Steinberg::owned(new Automation(high));
    }

    vst::IParameterChanges* forBlock(std::uint64_t block) { return blocks[block % 2].get(); }

    IPtr<Automation> blocks[2];
};

/** Plays on its own thread from construction to stop(): every parameter automated in every block. Each
    process() call is a real-time window, so heap calls and waits on locks are counted. */
class AudioThread
{
public:
    AudioThread(Instance& instance, const ParameterTable& table, int blockPeriodMicroseconds)
        : automation(table), buffers(*instance.component, lifetimeBlockSize)
    {
        thread = std::thread(
            [this, &instance, blockPeriodMicroseconds]
            {
                auto data = buffers.data(lifetimeBlockSize);
                auto next = std::chrono::steady_clock::now();
                for (std::uint64_t block = 0; ! stopping; ++block)
                {
                    data.inputParameterChanges = automation.forBlock(block);
                    tresult result;
                    {
                        realtime::ScopedWindow window(false);
                        result = instance.processor->process(data);
                        counts += window.counts();
                    }
                    if (result != kResultOk && problem.empty())
                        problem =
                            "process() returned " + resultName(result) + " in block " + std::to_string(block);
                    if (problem.empty())
                        if (const auto nonFinite = buffers.nonFinite(); ! nonFinite.empty())
                            problem = "block " + std::to_string(block) + ": " + nonFinite;
                    blocks = block + 1;
                    if (blockPeriodMicroseconds > 0)
                    {
                        next += std::chrono::microseconds(blockPeriodMicroseconds);
                        std::this_thread::sleep_until(next);
                    }
                }
            });
    }

    ~AudioThread() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    std::atomic<std::uint64_t> blocks{ 0 };
    realtime::Counts counts; ///< read after stop()
    std::string problem;     ///< read after stop()

private:
    AlternatingAutomation automation;
    Buffers buffers;
    std::atomic<bool> stopping{ false };
    std::thread thread;
};

/** A controller made, bound to the component, edited a little and unbound, as a host opening and closing
    its editing side does. */
void bindEditAndUnbind(CaseRun& run, Instance& instance, const BindingRow& row, const Values& edits,
                       std::atomic<int>& failures)
{
    auto controller = run.module.createController();
    IPtr<vst::IConnectionPoint> point = Steinberg::FUnknownPtr<vst::IConnectionPoint>(controller.get());
    if (controller == nullptr || point == nullptr || controller->initialize(run.module.host()) != kResultOk)
    {
        ++failures;
        return;
    }

    IPtr<ConnectionProxy> componentProxy, controllerProxy;
    vst::IConnectionPoint* componentPeer = point;
    vst::IConnectionPoint* controllerPeer = instance.componentPoint;
    if (row.proxied)
    {
        componentProxy = Steinberg::owned(new ConnectionProxy);
        componentProxy->peer = point;
        controllerProxy = Steinberg::owned(new ConnectionProxy);
        controllerProxy->peer = instance.componentPoint;
        componentPeer = componentProxy;
        controllerPeer = controllerProxy;
    }
    instance.componentPoint->connect(componentPeer);
    point->connect(controllerPeer);

    for (const auto& [id, value] : edits)
        controller->setParamNormalized(id, value);

    if (row.terminateFirst)
        controller->terminate();
    instance.componentPoint->disconnect(componentPeer);
    point->disconnect(controllerPeer);
    if (! row.terminateFirst)
        controller->terminate();
    if (componentProxy != nullptr)
        componentProxy->peer = controllerProxy->peer = nullptr;
}

/** Controllers bound and unbound again and again on this thread while another plays with automation on
    every parameter in every block (and, in one row, a third loads states). Judged by what a host would
    see: no crash and no use of freed memory (this process fills freed memory), every block processed, and
    process() neither calling the heap nor waiting on a lock. Afterwards a new controller still binds. */
void runBindingWhilePlaying(CaseRun& run, const BindingRow& row)
{
    // Blocks back to back play 2000 in well under a second here; on a busy machine the audio thread gets less
    // time, and the cycles stop at a count, so that the case asks no more of the machine there. Paced blocks
    // take 5 ms each whatever the load (the faults this looks for showed within a second): the cycles go on
    // for all of them.
    const bool paced = row.blockPeriodMicroseconds > 0;
    const int leastCycles = 400, mostCycles = paced ? std::numeric_limits<int>::max() : 4000;
    const std::uint64_t leastBlocks = paced ? 200 : 2000;

    Instance instance(run);
    if (! instance.ready)
        return;
    const auto changed = changedStateOf(run, instance);
    const auto defaults = instance.state();
    // The instance's own controller stays out of it: each cycle makes its own.
    instance.terminateController();
    instance.releaseController();
    if (! prepareToPlay(run, instance))
        return;

    Values edits;
    for (const auto& entry : run.table())
        edits[vst3ParameterIdOf(entry.id)] = 0.5;

    run.step("controllers bound and unbound while another thread plays every parameter automated");
    std::atomic<bool> loading{ row.stateOnAThirdThread };
    std::atomic<int> failures{ 0 };
    std::thread states;
    {
        AudioThread audio(instance, run.table(), row.blockPeriodMicroseconds);
        if (row.stateOnAThirdThread)
            states = std::thread(
                [&]
                {
                    for (int i = 0; loading; ++i)
                        instance.component->setState(streamOf(i % 2 == 0 ? changed.bytes : defaults));
                });

        int cycles = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMilliseconds);
        while ((cycles < leastCycles || (audio.blocks < leastBlocks && cycles < mostCycles)) &&
               std::chrono::steady_clock::now() < deadline)
        {
            bindEditAndUnbind(run, instance, row, edits, failures);
            ++cycles;
        }
        loading = false;
        if (states.joinable())
            states.join();
        audio.stop();

        run.info(std::to_string(cycles) + " controllers bound and unbound over " +
                 std::to_string(audio.blocks.load()) + " blocks");
        run.expect(failures == 0, std::to_string(failures.load()) + " controllers could not be made");
        run.expect(audio.problem.empty(), audio.problem);
        run.expect(audio.counts.total() == 0,
                   "process() called the heap " + std::to_string(audio.counts.total()) + " times");
        run.expect(audio.counts.contendedLocks == 0,
                   "process() waited " + std::to_string(audio.counts.contendedLocks) +
                       " times on a lock held by another thread (the longest wait " +
                       std::to_string(audio.counts.longestLockWaitNs / 1000) + " us)");
    }

    run.step("a new controller bound after the cycles");
    if (instance.createController())
    {
        instance.connectThroughProxies();
        expectHandshakeWorks(run, instance, changed);
    }
}

/** With no editor open, the host's interface thread is not JUCE's message thread: a user moving a
    host-drawn control, or automation written while the transport stands, reaches the processor there
    through setParamNormalized while audio plays. process() must never wait for it. */
void runInterfaceThreadEdits(CaseRun& run)
{
    // As many blocks as an idle machine plays here in a fraction of a second, or at most this many rounds of
    // edits where a busy machine gives the audio thread less time.
    constexpr std::uint64_t leastBlocks = 4000;
    constexpr int mostRounds = 3000;

    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();
    if (! prepareToPlay(run, instance))
        return;

    run.step("setParamNormalized of every parameter, again and again, while another thread plays every "
             "parameter automated");
    const auto parameters = parametersOf(*instance.controller);
    AudioThread audio(instance, run.table(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMilliseconds);
    // The rounds are counted from the audio thread's first block: before it, they race nothing.
    while (audio.blocks == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    for (int round = 0;
         audio.blocks < leastBlocks && round < mostRounds && std::chrono::steady_clock::now() < deadline;
         ++round)
        for (const auto& info : parameters)
            if (info.id != bypassParameterId)
                instance.controller->setParamNormalized(info.id, round % 2 == 0 ? 0.35 : 0.65);
    audio.stop();

    run.info(std::to_string(audio.blocks.load()) + " blocks, " + std::to_string(audio.counts.locks) +
             " lock calls in process()");
    run.expect(audio.blocks > 0, "the audio thread played no block");
    run.expect(audio.problem.empty(), audio.problem);
    run.expect(audio.counts.total() == 0,
               "process() called the heap " + std::to_string(audio.counts.total()) + " times");
    run.expect(audio.counts.contendedLocks == 0,
               "process() waited " + std::to_string(audio.counts.contendedLocks) +
                   " times on a lock the interface thread held (the longest wait " +
                   std::to_string(audio.counts.longestLockWaitNs / 1000) + " us)");
}

//==============================================================================
// The wrapper's calls into the host: a latency change after activation makes JUCE's VST3 wrapper call the
// host's restartComponent on JUCE's message thread, which is a thread of its own inside the module while no
// editor is open, and the host's own thread inside the host's call once it is that thread.

/** The host's side of a controller's edits and restarts, answering on whatever thread they arrive; each
    restart is handed to `onRestart`. */
class ComponentHandler : public HostObject<vst::IComponentHandler>
{
public:
    std::function<void(Steinberg::int32 flags)> onRestart;
    std::atomic<int> restarts{ 0 };

    tresult PLUGIN_API beginEdit(vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(vst::ParamID, vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(vst::ParamID) override { return kResultOk; }

    tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override
    {
        ++restarts;
        if (onRestart)
            onRestart(flags);
        return kResultOk;
    }
};

/** Whether the instance reports a latency, so that its first activation changed it and the wrapper has a
    restart to tell the host of: the cases about that restart run only for such kinds. */
bool expectLatency(CaseRun& run, Instance& instance)
{
    return run.expect(instance.processor->getLatencySamples() > 0,
                      "the kind reports no latency after activation: it has no restart to tell the host of");
}

/** Instances activated at a new rate and released at once, as a host does that removes a plug-in right after
    a rate change, or scans or re-creates plug-ins: the restart the activation posts to JUCE's message thread
    may still be on its way, or running, while the host's thread releases the controller. Every other round
    pauses first, so that the restart has mostly been delivered by then; a pause orders nothing between the
    threads, so ThreadSanitizer still sees whether the wrapper does. Judged by what a host sees (no crash;
    freed memory is filled here) and, in a build with ThreadSanitizer, by its reports. */
void runActivatedAndReleased(CaseRun& run, bool withHandler)
{
    constexpr int rounds = 20;
    constexpr double rates[] = { 96000.0, 44100.0, 48000.0, 192000.0, 88200.0 };

    int restarts = 0;
    for (int round = 0; round < rounds; ++round)
    {
        Instance instance(run);
        if (! instance.ready)
            return;
        instance.connectDirectly();
        IPtr<ComponentHandler> handler;
        if (withHandler)
        {
            handler = Steinberg::owned(new ComponentHandler);
            instance.controller->setComponentHandler(handler);
        }
        if (! activateAt(run, instance, rates[round % std::size(rates)]))
            return;
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        instance.tearDown();
        if (handler != nullptr)
            restarts += handler->restarts;
    }
    if (withHandler)
        run.info(std::to_string(restarts) + " restarts reached the host in " + std::to_string(rounds) +
                 " rounds");
}

/** A host whose restartComponent hands itself to its interface thread and waits for it, while that thread
    removes the plug-in: it disconnects, terminates and releases the controller and the component. The
    restart arrives on JUCE's message thread (no editor is open); releasing must not wait for that thread,
    which is inside the host's call and waits for the releasing one. Another instance stays, as in a session,
    so that JUCE's own message thread is not stopped with the last one. After the interface thread is done,
    the restart returns and the instance goes; nothing may crash (freed memory is filled here). */
void runReleasedDuringRestart(CaseRun& run)
{
    Instance keeper(run);
    Instance instance(run);
    if (! keeper.ready || ! instance.ready)
        return;
    instance.connectDirectly();

    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, released = false, returned = false, gaveUp = false;
    auto handler = Steinberg::owned(new ComponentHandler);
    handler->onRestart = [&](Steinberg::int32)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (inside)
            return;
        inside = true;
        changed.notify_all();
        gaveUp =
            ! changed.wait_for(guard, std::chrono::milliseconds(stallMilliseconds), [&] { return released; });
        returned = true;
        changed.notify_all();
    };
    instance.controller->setComponentHandler(handler);
    handler = nullptr; // the controller holds it now, until it is terminated

    if (! activateAt(run, instance, 48000.0) || ! expectLatency(run, instance))
        return;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (! changed.wait_for(guard, std::chrono::milliseconds(stallMilliseconds), [&] { return inside; }))
        {
            run.expect(false, "the latency changed on activation, but restartComponent never came");
            return;
        }
    }

    run.step("with JUCE's message thread inside restartComponent: the instance removed on the host's thread");
    instance.tearDown();
    {
        std::unique_lock<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
        changed.wait(guard, [&] { return returned; });
    }
    run.expect(! gaveUp,
               "releasing the instance waited for JUCE's message thread while that thread was inside "
               "the host's restartComponent, waiting for the releasing thread");
}

/** What the host does to an instance from inside the restart it is told of. */
enum class Unbinding
{
    disconnect,           ///< both sides disconnected
    controllerDisconnect, ///< the controller's side alone
    terminate,            ///< the controller terminated
    removal,              ///< both disconnected, the controller terminated and released: the plug-in removed
    deactivate            ///< setActive(false)
};

struct RestartUnbindingRow
{
    const char* what;
    Unbinding unbinding;
    bool onWorker; ///< handed to another thread, which the host waits for
};

const RestartUnbindingRow restartUnbindingRows[] = {
    { "both sides disconnected on the same thread", Unbinding::disconnect, false },
    { "the controller terminated on the same thread", Unbinding::terminate, false },
    { "disconnected, the controller terminated and released on the same thread", Unbinding::removal, false },
    { "deactivated on the same thread", Unbinding::deactivate, false },
    { "both sides disconnected by a worker thread the host waits for", Unbinding::disconnect, true },
    { "the controller disconnected by a worker thread the host waits for", Unbinding::controllerDisconnect,
      true },
    { "the controller terminated by a worker thread the host waits for", Unbinding::terminate, true },
    { "deactivated by a worker thread the host waits for", Unbinding::deactivate, true },
};

void unbind(CaseRun& run, Instance& instance, Unbinding unbinding)
{
    switch (unbinding)
    {
        case Unbinding::disconnect:
            instance.disconnect();
            break;
        case Unbinding::controllerDisconnect:
            run.step("disconnecting the controller from the component");
            instance.controllerPoint->disconnect(instance.componentPoint);
            break;
        case Unbinding::terminate:
            instance.terminateController();
            break;
        case Unbinding::removal:
            instance.disconnect();
            instance.terminateController();
            instance.releaseController();
            break;
        case Unbinding::deactivate:
            run.step("setActive(false)");
            instance.component->setActive(false);
            instance.active = false;
            break;
    }
}

/** A host that, told of a restart, disconnects, terminates, removes or deactivates the instance on the same
    thread, or has a worker do it and waits. The restart is the one a first activation on JUCE's message
    thread makes the wrapper call there and then, inside setActive(true): a second instance's restart (posted
    to that thread by its own first activation) gets the case onto it. Nothing may hang: a hang shows as the
    case's time limit reached in the step it hung in. Afterwards the instance plays on and takes a new
    controller. */
void runUnbindingInRestart(CaseRun& run, const RestartUnbindingRow& row)
{
    Instance outer(run);
    if (! outer.ready)
        return;
    outer.connectDirectly();
    auto outerHandler = Steinberg::owned(new ComponentHandler);
    outer.controller->setComponentHandler(outerHandler);

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, finished = false;
    std::unique_ptr<Instance> inner;
    int innerRestartsInsideSetActive = 0;

    outerHandler->onRestart = [&](Steinberg::int32)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (entered)
                return;
            entered = true;
        }

        run.step("inside the restart on JUCE's message thread: a second instance, activated there");
        inner = std::make_unique<Instance>(run);
        if (inner->ready)
        {
            inner->connectDirectly();
            auto innerHandler = Steinberg::owned(new ComponentHandler);
            innerHandler->onRestart = [&](Steinberg::int32 flags)
            {
                if ((flags & vst::kLatencyChanged) == 0)
                    return;
                run.step(std::string("inside its restart, inside setActive(true): ") + row.what);
                if (row.onWorker)
                    std::thread([&] { unbind(run, *inner, row.unbinding); }).join();
                else
                    unbind(run, *inner, row.unbinding);
                run.step("back from the unbinding inside the restart");
            };
            inner->controller->setComponentHandler(innerHandler);
            if (activateAt(run, *inner, 48000.0))
                innerRestartsInsideSetActive = innerHandler->restarts;
        }

        const std::lock_guard<std::mutex> guard(lock);
        finished = true;
        changed.notify_all();
    };

    // The outer instance's first activation changes its latency: its restart comes on JUCE's message thread.
    if (! activateAt(run, outer, 48000.0) || ! expectLatency(run, outer))
        return;
    run.step(
        "waiting for the restart on JUCE's message thread, then for the host's unbinding inside the second "
        "instance's restart to return");
    {
        std::unique_lock<std::mutex> guard(lock);
        if (! changed.wait_for(guard, std::chrono::milliseconds(stallMilliseconds), [&] { return entered; }))
        {
            run.expect(false, "the latency changed on activation, but restartComponent never came");
            return;
        }
        // A hang inside the restart ends at the case's time limit, in the step above.
        changed.wait(guard, [&] { return finished; });
    }

    if (inner == nullptr || ! inner->ready)
        return;
    run.expect(
        innerRestartsInsideSetActive > 0,
        "setActive(true) on JUCE's message thread did not tell the host of its latency inside the call");

    if (! inner->active)
    {
        run.step("setActive(true) again after the deactivation");
        inner->component->setActive(true);
        inner->active = true;
    }
    inner->processor->setProcessing(true);
    expectProcessingWorks(run, *inner, lifetimeBlockSize, "after the host unbound inside the restart");

    if (row.unbinding != Unbinding::deactivate)
    {
        inner->disconnect();
        if (inner->controller != nullptr)
        {
            if (! inner->controllerTerminated)
                inner->terminateController();
            inner->releaseController();
        }
        if (inner->createController())
        {
            inner->connectThroughProxies();
            expectHandshakeWorks(run, *inner, changedStateOf(run, *inner));
        }
    }
    inner.reset();
}

constexpr const char* renderMemoryCheckName = "render-memcheck";

/** Blocks of audio, each with every parameter but the bypass moved at its start to a value it did not have in
    the block before: every setting the processing takes from its parameters is taken again in every block,
    sliders and switches crossing their whole ranges. */
void runEveryParameterMoving(CaseRun& run)
{
    constexpr int blocks = 12;

    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();
    if (! prepareToPlay(run, instance))
        return;

    Performance performance;
    for (int block = 0; block < blocks; ++block)
    {
        Values values;
        double offset = 0.137 * (block + 1);
        for (const auto& entry : run.table())
        {
            values[vst3ParameterIdOf(entry.id)] = std::fmod(offset, 1.0);
            offset += 0.29;
        }
        play(run, instance, performance, values,
             "block " + std::to_string(block + 1) + " of " + std::to_string(blocks) +
                 ", every parameter moved");
    }
}

/** Cases run only under valgrind, on the kinds whose processing has decisions worth watching there. */
const std::vector<ContractCase>& renderMemoryCases()
{
    static const std::vector<ContractCase> cases = {
        { "process() with every parameter moved in every block", runEveryParameterMoving },
    };
    return cases;
}

const std::vector<ContractCase>& lifetimeCases()
{
    static const auto cases = []
    {
        std::vector<ContractCase> all;
        for (const auto& row : lifetimeSequences)
            all.push_back({ row.what, [&row](CaseRun& run) { runLifetimeSequence(run, row); } });
        all.push_back({ "controllers created, connected, ended and released on three threads while three "
                        "threads send their messages to components",
                        runControllerStorm });
        for (const auto& row : bindingRows)
            all.push_back({ std::string("controllers bound and unbound while audio plays: ") + row.what,
                            [&row](CaseRun& run) { runBindingWhilePlaying(run, row); } });
        all.push_back({ "setParamNormalized on the host's interface thread while audio plays, no editor open",
                        runInterfaceThreadEdits });
        for (const bool withHandler : { false, true })
            all.push_back({ std::string("activated at a new rate and released at once, 20 times, ") +
                                (withHandler ? "with a component handler" : "with no component handler"),
                            [withHandler](CaseRun& run) { runActivatedAndReleased(run, withHandler); },
                            true });
        all.push_back(
            { "the host's restartComponent on JUCE's message thread waits for the host's thread, which "
              "meanwhile removes the instance",
              runReleasedDuringRestart, true });
        for (const auto& row : restartUnbindingRows)
            all.push_back(
                { std::string("the host's restartComponent, called inside setActive(true) on JUCE's "
                              "message thread: ") +
                      row.what,
                  [&row](CaseRun& run) { runUnbindingInRestart(run, row); }, true });
        return all;
    }();
    return cases;
}

//==============================================================================
// The checking side: one process per case, a few at a time

/** What became of one case's process. */
struct CaseOutcome
{
    std::vector<std::string> failures, notes;
};

/** A case's process while it runs. */
struct RunningCase
{
    std::size_t index = 0;
    pid_t pid = -1;
    int output = -1; ///< read end of the pipe carrying its stdout and stderr; -1 once closed
    std::chrono::steady_clock::time_point started;
    std::string pending; ///< an unfinished line
    std::string step = "loading the module";
    std::vector<std::string> said;      ///< the last lines outside the protocol (an abort's reason, say)
    std::vector<std::string> firstSaid; ///< the first such lines (where a memory checker's report begins)
    bool done = false;
    CaseOutcome outcome;

    void take(const std::string& line)
    {
        const auto starts = [&line](const char* tag) { return line.rfind(tag, 0) == 0; };
        if (starts(stepTag))
            step = line.substr(std::strlen(stepTag));
        else if (starts(failTag))
            outcome.failures.push_back(line.substr(std::strlen(failTag)));
        else if (starts(infoTag))
            outcome.notes.push_back(line.substr(std::strlen(infoTag)));
        else if (line == doneTag)
            done = true;
        else if (! juce::String(line).trim().isEmpty())
        {
            said.push_back(juce::String(line).trim().substring(0, 200).toStdString());
            if (firstSaid.size() < 3)
                firstSaid.push_back(said.back());
            if (said.size() > 2)
                said.erase(said.begin());
        }
    }

    void closeOutput()
    {
        if (! pending.empty())
            take(pending);
        pending.clear();
        if (output >= 0)
            close(output);
        output = -1;
    }

    /** Takes whatever the pipe holds now; closes it at its end. */
    void read()
    {
        if (output < 0)
            return;
        char buffer[4096];
        for (;;)
        {
            const auto n = ::read(output, buffer, sizeof buffer);
            if (n > 0)
            {
                pending.append(buffer, (std::size_t)n);
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
                {
                    take(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN)
                closeOutput();
            return;
        }
    }

    std::string whatItSaid(const std::vector<std::string>& lines) const
    {
        std::string text;
        for (const auto& line : lines)
            text += (text.empty() ? "; it printed \"" : " / ") + line;
        return text.empty() ? text : text + "\"";
    }

    /** Records how the process of the case `name` ended. */
    void finish(int status, bool timedOut, const std::string& name)
    {
        const bool memoryError = ! timedOut && WIFEXITED(status) && WEXITSTATUS(status) == memcheckExitCode;
        auto where = (name.rfind(step, 0) == 0 ? std::string() : " in " + step) +
                     whatItSaid(memoryError ? firstSaid : said);
        if (where.find("bad_alloc") != std::string::npos)
            where += " (a case may take " + megabytes((double)caseAddressSpace) + " of address space)";
        if (timedOut)
            outcome.failures.push_back("no answer after " + seconds(secondsSince(started)) + where);
        else if (WIFSIGNALED(status))
            outcome.failures.push_back(std::string("crashed with signal ") +
                                       std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                                       ")" + where);
        else if (memoryError)
            outcome.failures.push_back("valgrind found invalid memory accesses or decisions on unset bytes" +
                                       where);
        else if (! done || WEXITSTATUS(status) != 0)
            outcome.failures.push_back("ended early with exit code " + std::to_string(WEXITSTATUS(status)) +
                                       where);
    }
};

bool isOnPath(const char* program)
{
    const char* path = std::getenv("PATH");
    const std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= directories.size();)
    {
        auto end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const auto directory = directories.substr(start, end - start);
        if (! directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

/** This executable's own path: a launcher in front of it (valgrind) must be told it, as /proc/self/exe would
    name the launcher. */
std::string ownExecutable()
{
    char path[PATH_MAX];
    const auto length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, (std::size_t)length) : std::string("/proc/self/exe");
}

/** Starts the case `name` in a process of its own: this executable under its hidden sub-command, or, with a
    `launcher` (a program found on the PATH and its arguments), that program running it. */
bool startCase(RunningCase& running, const std::string& binary, const std::string& name,
               char* const* environment, const std::vector<std::string>& launcher)
{
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);

    int spawned = 0;
    if (launcher.empty())
    {
        const char* arguments[] = { "quenlow-host", contractCaseCommand, binary.c_str(), name.c_str(),
                                    nullptr };
        spawned = posix_spawn(&running.pid, "/proc/self/exe", &actions, nullptr,
                              const_cast<char* const*>(arguments), environment);
    }
    else
    {
        const auto self = ownExecutable();
        std::vector<const char*> arguments;
        for (const auto& argument : launcher)
            arguments.push_back(argument.c_str());
        for (const auto* argument : { self.c_str(), contractCaseCommand, binary.c_str(), name.c_str() })
            arguments.push_back(argument);
        arguments.push_back(nullptr);
        spawned = posix_spawnp(&running.pid, launcher.front().c_str(), &actions, nullptr,
                               const_cast<char* const*>(arguments.data()), environment);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    if (spawned != 0)
    {
        close(pipe[0]);
        return false;
    }

    fcntl(pipe[0], F_SETFL, fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
    running.output = pipe[0];
    running.started = std::chrono::steady_clock::now();
    return true;
}

/** This process's environment with glibc's MALLOC_PERTURB_ set, which fills freed memory: a use after free
    then reads bytes that no live object holds. */
std::vector<char*> environmentFillingFreedMemory()
{
    static char perturb[] = "MALLOC_PERTURB_=165";
    std::vector<char*> environment;
    for (auto** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "MALLOC_PERTURB_=", 16) != 0)
            environment.push_back(*variable);
    environment.push_back(perturb);
    environment.push_back(nullptr);
    return environment;
}

/** Runs every case in a process of its own, a few at once, and collects what became of each. */
std::vector<CaseOutcome> runCases(const std::string& binary, const std::vector<ContractCase>& cases,
                                  char* const* environment, const std::vector<std::string>& launcher)
{
    std::vector<CaseOutcome> outcomes(cases.size());
    const auto parallel = (std::size_t)std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);

    std::vector<RunningCase> running;
    std::size_t next = 0;
    while (next < cases.size() || ! running.empty())
    {
        while (next < cases.size() && running.size() < parallel)
        {
            RunningCase started;
            started.index = next;
            if (startCase(started, binary, cases[next].name, environment, launcher))
                running.push_back(std::move(started));
            else
                outcomes[next].failures.push_back("its process could not be started");
            ++next;
        }

        std::vector<pollfd> fds;
        for (const auto& r : running)
            if (r.output >= 0)
                fds.push_back({ r.output, POLLIN, 0 });
        if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else
            poll(fds.data(), fds.size(), 50);

        for (auto r = running.begin(); r != running.end();)
        {
            r->read();

            // The process, not its pipe, decides: something it started may still hold the pipe open.
            int status = 0;
            bool ended = waitpid(r->pid, &status, WNOHANG) == r->pid, timedOut = false;
            if (! ended && secondsSince(r->started) > caseTimeLimitSeconds)
            {
                kill(r->pid, SIGKILL);
                waitpid(r->pid, &status, 0);
                ended = timedOut = true;
            }

            if (! ended)
            {
                ++r;
                continue;
            }
            r->read(); // what it wrote just before it ended
            r->closeOutput();
            r->finish(status, timedOut, cases[r->index].name);
            outcomes[r->index] = std::move(r->outcome);
            r = running.erase(r);
        }
    }
    return outcomes;
}

/** Runs the cases and reports every one that failed, or `passText`. */
void reportCases(CheckContext& context, const char* check, const std::vector<ContractCase>& cases,
                 char* const* environment, const std::string& passText,
                 const std::vector<std::string>& launcher = {})
{
    const auto outcomes =
        runCases(context.binary.getFullPathName().toStdString(), cases, environment, launcher);

    Findings findings(context.report, check);
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        for (const auto& note : outcomes[i].notes)
            context.report.info(check, cases[i].name + ": " + note);
        if (! outcomes[i].failures.empty())
        {
            std::string text = cases[i].name + ": ";
            for (std::size_t f = 0; f < outcomes[i].failures.size(); ++f)
                text += (f > 0 ? "; " : "") + outcomes[i].failures[f];
            findings.problem(text);
        }
    }
    findings.finish(std::to_string(cases.size()) + passText, std::numeric_limits<std::size_t>::max());
}
} // namespace

void checkHostContract(CheckContext& context)
{
    setActivity("running the host-contract cases, each in a process of its own");
    reportCases(context, checkName, contractCases(), environ,
                " raw VST3 cases, each in a process of its own: forged controller messages refused and "
                "the handshake intact, parameter indices checked, state streams of any read size "
                "restored and broken ones refused, states saved whole or the failure reported, missing bus "
                "arrays refused, rates outside 8 kHz ... 768 kHz refused and absurd block sizes refused or "
                "bounded, texts without a number not turned into values and shown texts read back");
}

void checkControllerLifetimes(CheckContext& context)
{
    setActivity("running the controller-lifetime cases, each in a process of its own");
    auto environment = environmentFillingFreedMemory();
    std::vector<ContractCase> cases;
    for (const auto& c : lifetimeCases())
        if (! c.needsLatency || ! context.options.latency.empty())
            cases.push_back(c);
    reportCases(context, lifetimeCheckName, cases, environment.data(),
                " raw VST3 cases, each in a process of its own with freed memory filled: the component plays "
                "on, bit for bit, after its controller is disconnected, terminated and released in any "
                "order; stale, replayed and shared controller messages refused and the handshake intact; "
                "controllers coming and going on other threads while messages arrive; instances released "
                "right after a latency change, and a host unbinding inside the restart it is told of");
}

/** Runs `cases` each under valgrind's memcheck: any read of unowned memory, or decision taken on unset bytes,
    fails its case even when the result happens to be right. */
void reportCasesUnderValgrind(CheckContext& context, const char* check,
                              const std::vector<ContractCase>& cases, const std::string& passText)
{
    if (! isOnPath("valgrind"))
    {
        context.report.fail(check, "valgrind is not installed (scripts/setup.sh installs it)");
        return;
    }
    reportCases(context, check, cases, environ, passText,
                { "valgrind", "-q", "--error-exitcode=" + std::to_string(memcheckExitCode) });
}

void checkTypedTextMemory(CheckContext& context)
{
    // The texts a host's field passes with blanks around them, and the choices' names typed so, each case
    // under valgrind's memcheck: a read of memory the wrapper no longer owns shows there even when the bytes
    // it finds are still the right ones.
    setActivity("running the typed-text cases under valgrind, each in a process of its own");
    std::vector<ContractCase> cases;
    for (const auto& c : contractCases())
        if (c.name.find("blanks") != std::string::npos)
            cases.push_back(c);

    reportCasesUnderValgrind(
        context, textMemoryCheckName, cases,
        " typed-text cases (texts with blanks around them, choices' names typed so) under valgrind's "
        "memcheck, each in a process of its own: no invalid read or write, and every text read as it is "
        "without the blanks");
}

void checkRenderMemory(CheckContext& context)
{
    setActivity("rendering with every parameter moving under valgrind");
    reportCasesUnderValgrind(context, renderMemoryCheckName, renderMemoryCases(),
                             " rendering case under valgrind's memcheck: no invalid read or write and no "
                             "decision on unset bytes while every parameter moves in every block");
}

int runContractCase(const std::string& binary, const std::string& caseName)
{
#if ! defined(__SANITIZE_THREAD__) && ! defined(__SANITIZE_ADDRESS__)
    // A sanitizer reserves far more address space than it uses: there the limit is left off.
    const rlimit limit{ caseAddressSpace, caseAddressSpace };
    setrlimit(RLIMIT_AS, &limit);
#endif

    const ContractCase* found = nullptr;
    for (const auto* cases : { &contractCases(), &lifetimeCases(), &renderMemoryCases() })
        for (const auto& c : *cases)
            if (c.name == caseName)
                found = &c;
    if (found == nullptr)
    {
        emit(failTag, "no such case");
        emit(doneTag, "");
        return 2;
    }

    {
        Module module;
        std::string error;
        if (module.load(binary, error))
        {
            CaseRun run(module);
            found->run(run);
        }
        else
        {
            emit(failTag, error);
        }
        emit(stepTag, "ModuleExit");
    }
    emit(doneTag, "");
    // The plug-in's threads and static objects have had their say in ModuleExit; a host is free to leave now.
    _exit(0);
}
} // namespace quenlow::host
