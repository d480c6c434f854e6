// The host-contract check: the raw VST3 calls a DAW or a plug-in bridge makes, below JUCE's hosting, with
// the arguments that hosts really pass on a bad day: forged connection messages, out-of-range indices,
// streams that deliver a few bytes at a time or fail, missing bus arrays, absurd rates and block sizes,
// and number texts that are not numbers.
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
#include <cstring>
#include <functional>
#include <limits>
#include <map>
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

/** How a state stream misbehaves. */
enum class Fault
{
    none,
    failsAfter,    ///< from the fault point on every read returns kResultFalse with nothing read
    failsWithData, ///< the read reaching the fault point delivers its bytes and returns kResultFalse
    negativeCount, ///< one read at the fault point reports -1 bytes read
    excessCount    ///< one read at the fault point reports 4096 bytes more than it was asked for
};

struct StreamShape
{
    int chunk = 0;              ///< most bytes one read delivers; 0 for everything asked
    bool sizeable = false;      ///< answers ISizeableStream
    double held = 1.0;          ///< share of the state the stream holds; the rest never arrives
    double reportedShare = 1.0; ///< the size ISizeableStream reports, as a share of the whole state...
    int reportedExtra = 0;      ///< ...plus this many bytes
    Fault fault = Fault::none;
    double faultAt = 0.0; ///< share of the held bytes delivered before the fault
};

/** A read-only stream over a state that delivers it the way `shape` says. */
class StateStream : public HostObject<Steinberg::IBStream, Steinberg::ISizeableStream>
{
public:
    StateStream(const std::vector<std::uint8_t>& state, const StreamShape& shapeToUse)
        : bytes(state.begin(),
                state.begin() + (std::ptrdiff_t)std::llround(shapeToUse.held * (double)state.size())),
          shape(shapeToUse), reportedSize(std::llround(shapeToUse.reportedShare * (double)state.size()) +
                                          shapeToUse.reportedExtra),
          faultPosition(std::llround(shapeToUse.faultAt * (double)bytes.size()))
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
                case Fault::negativeCount:
                    faultSpent = true;
                    count = -1;
                    return kResultOk;
                case Fault::excessCount:
                    faultSpent = true;
                    count = numBytes + 4096;
                    position += deliver(buffer, numBytes, (Steinberg::int64)bytes.size());
                    return kResultOk;
                case Fault::none:
                    break;
            }
        }

        const auto limit = faultPending ? faultPosition : (Steinberg::int64)bytes.size();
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
        return seekWithin(position, (Steinberg::int64)bytes.size(), false, offset, mode, result);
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
    Steinberg::int32 deliver(void* buffer, Steinberg::int32 asked, Steinberg::int64 limit)
    {
        auto n = std::min<Steinberg::int64>(asked, std::max<Steinberg::int64>(0, limit - position));
        if (shape.chunk > 0)
            n = std::min<Steinberg::int64>(n, shape.chunk);
        if (n > 0)
            std::memcpy(buffer, bytes.data() + position, (std::size_t)n);
        return (Steinberg::int32)n;
    }

    const std::vector<std::uint8_t> bytes;
    const StreamShape shape;
    const Steinberg::int64 reportedSize, faultPosition;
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

    void disconnect()
    {
        if (link == Link::direct)
        {
            run.step("disconnecting the controller and the component");
            controllerPoint->disconnect(componentPoint);
            componentPoint->disconnect(controllerPoint);
        }
        else if (link == Link::proxied)
        {
            run.step("disconnecting the controller and the component from their proxies");
            controllerPoint->disconnect(controllerProxy);
            componentPoint->disconnect(componentProxy);
            componentProxy->peer = controllerProxy->peer = nullptr;
        }
        link = Link::none;
    }

    /** Ends processing, disconnects, terminates and releases, in the order a host does. */
    void tearDown()
    {
        if (component == nullptr)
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
            controller->terminate();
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

/** The forged message, then (unless `then` is null) a genuine handshake, then a block of processing, where a
    component that kept a bad address would use it. */
void runControllerMessage(CaseRun& run, const ControllerMessage& row, const Handshake* then)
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

    if (then == nullptr)
    {
        run.info("returned " + resultName(result));
    }
    else
    {
        run.expect(isRefusal(result), "returned " + resultName(result) + ", not a refusal");
        shakeHands(instance, *then);
        expectHandshakeWorks(run, instance, changed);
    }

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
};

void runStreamCase(CaseRun& run, const std::string& call, const StreamShape& shape, Restore restore)
{
    Instance instance(run);
    if (! instance.ready)
        return;
    instance.connectDirectly();

    // The state to deliver, in the plug-in's own canonical form: what a second instance saves after
    // loading the changed settings.
    std::vector<std::uint8_t> wanted;
    {
        Instance source(run);
        if (! source.ready)
            return;
        const auto changed = changedStateOf(run, source);
        run.step("setState of the changed state into a second instance");
        source.component->setState(streamOf(changed.bytes));
        wanted = source.state();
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

/** A setup the plug-in is asked to accept: sample rate and largest block. */
struct Setup
{
    const char* what;
    double sampleRate;
    Steinberg::int32 maximumBlock;
};

const Setup blockSetups[] = {
    { "block 512", 48000.0, 512 },         { "block 1", 48000.0, 1 },
    { "block -512", 48000.0, -512 },       { "block 0", 48000.0, 0 },
    { "block INT_MIN", 48000.0, INT_MIN }, { "block INT_MAX", 48000.0, INT_MAX },
    { "block 1 << 24", 48000.0, 1 << 24 },
};

const Setup rateSetups[] = {
    { "48 kHz", 48000.0, 512 },
    { "8 kHz", 8000.0, 512 },
    { "768 kHz", 768000.0, 512 },
    { "1e8 Hz", 1.0e8, 512 },
    { "4.8e7 Hz (48 kHz given in mHz)", 4.8e7, 512 },
    { "1e10 Hz", 1.0e10, 512 },
    { "1e300 Hz", 1.0e300, 512 },
    { "0 Hz", 0.0, 512 },
    { "-48 kHz", -48000.0, 512 },
    { "NaN Hz", std::numeric_limits<double>::quiet_NaN(), 512 },
    { "+inf Hz", std::numeric_limits<double>::infinity(), 512 },
    { "-inf Hz", -std::numeric_limits<double>::infinity(), 512 },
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

struct ContractCase
{
    std::string name;
    std::function<void(CaseRun&)> run;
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
            const auto call = std::string("notify(the controller message with ") + row.what + ")";
            // A live controller's address is one this module really announces: the component may take it,
            // and then has its controller, so no handshake has to reach it afterwards.
            if (row.carried == Carried::otherLiveController)
                all.push_back({ call, [&row](CaseRun& run) { runControllerMessage(run, row, nullptr); } });
            else
                for (const auto* then : { &directHandshake, &proxiedHandshake })
                    all.push_back({ call + ", then " + then->what,
                                    [&row, then](CaseRun& run) { runControllerMessage(run, row, then); } });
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
    std::vector<std::string> said; ///< the last lines outside the protocol (an abort's reason, say)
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

    std::string whatItSaid() const
    {
        std::string text;
        for (const auto& line : said)
            text += (text.empty() ? "; it printed \"" : " / ") + line;
        return text.empty() ? text : text + "\"";
    }

    /** Records how the process of the case `name` ended. */
    void finish(int status, bool timedOut, const std::string& name)
    {
        auto where = (name.rfind(step, 0) == 0 ? std::string() : " in " + step) + whatItSaid();
        if (where.find("bad_alloc") != std::string::npos)
            where += " (a case may take " + megabytes((double)caseAddressSpace) + " of address space)";
        if (timedOut)
            outcome.failures.push_back("no answer after " + seconds(secondsSince(started)) + where);
        else if (WIFSIGNALED(status))
            outcome.failures.push_back(std::string("crashed with signal ") +
                                       std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                                       ")" + where);
        else if (! done || WEXITSTATUS(status) != 0)
            outcome.failures.push_back("ended early with exit code " + std::to_string(WEXITSTATUS(status)) +
                                       where);
    }
};

bool startCase(RunningCase& running, const std::string& binary, const std::string& name)
{
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);

    const char* arguments[] = { "quenlow-host", contractCaseCommand, binary.c_str(), name.c_str(), nullptr };
    const auto spawned = posix_spawn(&running.pid, "/proc/self/exe", &actions, nullptr,
                                     const_cast<char* const*>(arguments), environ);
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

/** Runs every case in a process of its own, a few at once, and collects what became of each. */
std::vector<CaseOutcome> runCases(const std::string& binary)
{
    const auto& cases = contractCases();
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
            if (startCase(started, binary, cases[next].name))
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
} // namespace

void checkHostContract(CheckContext& context)
{
    const auto& cases = contractCases();
    setActivity("running the host-contract cases, each in a process of its own");
    const auto outcomes = runCases(context.binary.getFullPathName().toStdString());

    Findings findings(context.report, checkName);
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        for (const auto& note : outcomes[i].notes)
            context.report.info(checkName, cases[i].name + ": " + note);
        if (! outcomes[i].failures.empty())
        {
            std::string text = cases[i].name + ": ";
            for (std::size_t f = 0; f < outcomes[i].failures.size(); ++f)
                text += (f > 0 ? "; " : "") + outcomes[i].failures[f];
            findings.problem(text);
        }
    }
    findings.finish(
        std::to_string(cases.size()) +
            " raw VST3 cases, each in a process of its own: forged controller messages refused and "
            "the handshake intact, parameter indices checked, state streams of any read size "
            "restored and broken ones refused, missing bus arrays refused, absurd setups refused or "
            "bounded, non-numbers not turned into values",
        std::numeric_limits<std::size_t>::max());
}

int runContractCase(const std::string& binary, const std::string& caseName)
{
    const rlimit limit{ caseAddressSpace, caseAddressSpace };
    setrlimit(RLIMIT_AS, &limit);

    const auto& cases = contractCases();
    const auto found =
        std::find_if(cases.begin(), cases.end(), [&](const ContractCase& c) { return c.name == caseName; });
    if (found == cases.end())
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
