// The saved-state check: round trips through the host, the blob's layout, and damaged blobs.

#include "AudioRuns.h"
#include "Checks.h"
#include "StallGuard.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

namespace quenlow::host
{
namespace
{
constexpr const char* privateDataIdentifier = "JUCEPrivateData";
// The identifier's 15 characters, without a terminating zero.
constexpr std::size_t identifierSize = 15;

// Example: the bytes 10 00 00 00 read as 16.
std::uint32_t readLittleEndian32(const std::uint8_t* p)
{
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 |
           (std::uint32_t)p[3] << 24;
}

std::uint64_t readLittleEndian64(const std::uint8_t* p)
{
    // Low half first: the 8 bytes are two little-endian 32-bit words.
    return (std::uint64_t)readLittleEndian32(p) | (std::uint64_t)readLittleEndian32(p + 4) << 32;
}

void writeLittleEndian32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (std::uint8_t)(v >> (8 * i));
}

void writeLittleEndian64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (std::uint8_t)(v >> (8 * i));
}

/** The parts of a component blob as the framework and the wrapper write them. */
struct ParsedBlob
{
    std::string problem; ///< empty when the layout is right
    std::unique_ptr<juce::XmlElement> xml;
    juce::ValueTree privateData;
    // Bytes of XML text between the 8-byte header and its zero byte. Set only once that part of
    // the layout checks out, otherwise 0.
    std::size_t xmlLength = 0;
};

// Walks the layout in order: "VC2!", a 32-bit little-endian XML length, that many bytes of text
// and a zero byte, then the trailer. Each failed step returns early with problem set. A multi-line
// text is recorded, but parsing goes on.
ParsedBlob parseComponentBlob(const juce::MemoryBlock& blob)
{
    ParsedBlob parsed;
    const auto* b = static_cast<const std::uint8_t*>(blob.getData());
    const auto size = blob.getSize();

    // 9 bytes is the least a blob can hold: 4 of magic, 4 of length and the zero byte after an
    // empty text.
    if (size < 9 || std::memcmp(b, "VC2!", 4) != 0)
    {
        parsed.problem = "the blob does not start with \"VC2!\"";
        return parsed;
    }

    const auto length = (std::size_t)readLittleEndian32(b + 4);
    // Example: a length of 100 puts the zero byte at index 108, so the blob needs at least 109
    // bytes.
    if (8 + length + 1 > size || b[8 + length] != 0)
    {
        parsed.problem = "the XML length " + std::to_string(length) +
                         " does not end on a zero byte inside the " + std::to_string(size) + "-byte blob";
        return parsed;
    }
    parsed.xmlLength = length;

    const juce::String text(juce::CharPointer_UTF8(reinterpret_cast<const char*>(b + 8)), length);
    if (text.containsChar('\n'))
        parsed.problem = "the XML text spans more than one line";
    parsed.xml = juce::XmlDocument::parse(text);
    if (parsed.xml == nullptr)
    {
        parsed.problem = "the XML text does not parse";
        return parsed;
    }

    // The wrapper's trailer: a zero word, its private tree, that tree's length, the identifier.
    const std::size_t trailerStart = 8 + length + 1;
    // Cannot wrap: the length check above guarantees trailerStart is at most size.
    const std::size_t trailerSize = size - trailerStart;
    // The smallest trailer is two 8-byte words and the 15-byte identifier, 31 bytes, around an
    // empty private tree.
    if (trailerSize < 8 + 8 + identifierSize)
    {
        parsed.problem = "the blob has no private-data trailer after the XML";
        return parsed;
    }

    const auto* trailer = b + trailerStart;
    // Example: a 100-byte trailer holds a 69-byte private tree at offset 8, with its length word
    // at 77 and the identifier at 85.
    const auto privateSize = trailerSize - (8 + 8 + identifierSize);
    if (readLittleEndian64(trailer) != 0)
        parsed.problem = "the trailer does not start with a zero word";
    else if (readLittleEndian64(trailer + 8 + privateSize) != privateSize)
        parsed.problem = "the trailer's length field does not match its private tree";
    else if (std::memcmp(trailer + 16 + privateSize, privateDataIdentifier, identifierSize) != 0)
        parsed.problem = "the blob does not end with \"JUCEPrivateData\"";
    else
        parsed.privateData = juce::ValueTree::readFromData(trailer + 8, privateSize);

    // privateData stays an invalid tree whenever problem names a trailer fault.
    return parsed;
}

// Returns the first mismatch with the table as text, or an empty string when the tree matches.
std::string checkXmlContent(const juce::XmlElement& root, const ParameterTable& table)
{
    if (! root.hasTagName("PARAMETERS"))
        return "the XML root is " + quoted(root.getTagName()) + ", not \"PARAMETERS\"";

    const auto* last = root.getChildElement(root.getNumChildElements() - 1);
    // An empty "PARAMETERS" has no last child and fails here.
    if (last == nullptr || ! last->hasTagName("QUENLOW_COMPARE"))
        return "\"QUENLOW_COMPARE\" is not the last child of \"PARAMETERS\"";

    // The "PARAM" children come in the parameter tree's own order: one per declared parameter.
    std::set<juce::String> declared, seen;
    for (const auto& entry : table)
        declared.insert(entry.id);
    for (auto* child : root.getChildIterator())
    {
        if (child == last)
            break;
        if (! child->hasTagName("PARAM"))
            return "\"PARAMETERS\" holds " + quoted(child->getTagName());
        const auto id = child->getStringAttribute("id");
        // seen.insert reports false for a second "PARAM" with the same id, so a duplicate fails
        // here rather than in the count below.
        if (declared.count(id) == 0 || ! seen.insert(id).second)
            return "\"PARAMETERS\" holds an unknown or repeated \"PARAM\" " + quoted(id);
        if (! child->hasAttribute("value"))
            return "\"PARAM\" " + quoted(id) + " has no value";
    }
    // With no unknown or repeated ids, equal counts mean each declared id appears exactly once.
    if (seen.size() != table.size())
        return "\"PARAMETERS\" holds " + std::to_string(seen.size()) + " \"PARAM\" children, expected " +
               std::to_string(table.size());

    // A missing version reads as -1 and fails.
    if (last->getIntAttribute("version", -1) != 1)
        return "\"QUENLOW_COMPARE\" has version " + quoted(last->getStringAttribute("version"));
    const int active = last->getIntAttribute("active", -1);
    if (active != 0 && active != 1)
        return "\"QUENLOW_COMPARE\" has active " + quoted(last->getStringAttribute("active"));

    // A and B must be the record's first two children. Each holds one entry per table parameter,
    // and the entries' ids must follow the table's order.
    const char* slots[] = { "A", "B" };
    for (int s = 0; s < 2; ++s)
    {
        const auto* slot = last->getChildElement(s);
        if (slot == nullptr || ! slot->hasTagName(slots[s]))
            return std::string("\"QUENLOW_COMPARE\" child ") + std::to_string(s) + " is not \"" + slots[s] +
                   "\"";
        if ((std::size_t)slot->getNumChildElements() != table.size())
            return std::string("slot ") + slots[s] + " holds " + std::to_string(slot->getNumChildElements()) +
                   " values";
        for (int i = 0; i < slot->getNumChildElements(); ++i)
            if (slot->getChildElement(i)->getStringAttribute("id") != table[(std::size_t)i].id)
                return std::string("slot ") + slots[s] + " value " + std::to_string(i) + " has the wrong ID";
    }
    return {};
}

/** One 512-sample stereo block at 48 kHz of the test signal; false when the output is not clean. */
bool processBlockCleanly(HostedPlugin& plugin, bool transparent, std::string& problem)
{
    // runStream is given 2048 samples in 512-sample blocks at 48 kHz, stereo.
    StreamSetup setup;
    setup.sampleRate = 48000.0;
    setup.blockSize = 512;
    setup.numChannels = 2;
    setup.numSamples = 2048;
    const auto result = runStream(plugin, setup);

    int c = 0, i = 0;
    // problem is only ever written here. Any text it held on entry stays, and the result is then
    // false.
    if (findAbnormalSample(result.output, c, i))
        problem = "a sample of channel " + std::to_string(c) + " is not finite or is subnormal";
    else if (transparent && findDifference(result.output, result.input, 0, c, i))
        problem = "the output is no longer transparent";
    return problem.empty();
}

// Compares with == and no tolerance. Returns the first differing parameter by name, or an empty
// string.
std::string compareValues(HostedPlugin& plugin, const std::vector<float>& wanted, const std::string& where)
{
    const auto values = plugin.parameterValues();
    const auto parameters = plugin.parameters();
    if (values.size() != wanted.size())
        return where + ": the number of parameters changed";
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] != wanted[i])
            return where + ": " + quoted(parameters[(int)i]->getName(64)) + " is " +
                   std::to_string(values[i]) + ", saved " + std::to_string(wanted[i]);
    return {};
}

/** A damaged blob and what was done to it. */
struct Damaged
{
    std::string what;
    juce::MemoryBlock blob;
};

// Builds, in order: every truncation from 0 to size - 1 bytes, 400 single-byte XOR flips, 150
// random blobs, forged trailer lengths, and forged header lengths. A fixed seed gives the same
// blobs on each run, so a failure names a case that can be repeated.
std::vector<Damaged> damagedBlobs(const juce::MemoryBlock& good, std::size_t xmlLength)
{
    std::vector<Damaged> blobs;
    const auto size = good.getSize();
    const auto* bytes = static_cast<const std::uint8_t*>(good.getData());

    for (std::size_t length = 0; length < size; ++length)
        blobs.push_back(
            { "truncated to " + std::to_string(length) + " bytes", juce::MemoryBlock(bytes, length) });

    juce::Random random(20240601);
    for (int k = 0; k < 400; ++k)
    {
        juce::MemoryBlock copy(good);
        // flip runs from 1 to 255, never 0, so each copy differs from the good blob at byte at.
        const auto at = (std::size_t)random.nextInt((int)size);
        const auto flip = (std::uint8_t)(1 + random.nextInt(255));
        static_cast<std::uint8_t*>(copy.getData())[at] ^= flip;
        blobs.push_back({ "byte " + std::to_string(at) + " xor " + std::to_string(flip), copy });
    }

    for (int k = 0; k < 150; ++k)
    {
        juce::MemoryBlock noise((std::size_t)random.nextInt(4096));
        random.fillBitsRandomly(noise.getData(), noise.getSize());
        // Every third blob of at least 8 bytes gets the "VC2!" magic, and every sixth also ends in
        // the identifier. Some noise therefore gets past the first layout checks.
        if (k % 3 == 0 && noise.getSize() >= 8)
            std::memcpy(noise.getData(), "VC2!", 4);
        if (k % 6 == 0 && noise.getSize() >= identifierSize)
            std::memcpy(static_cast<char*>(noise.getData()) + noise.getSize() - identifierSize,
                        privateDataIdentifier, identifierSize);
        blobs.push_back(
            { "random bytes #" + std::to_string(k) + " (" + std::to_string(noise.getSize()) + " bytes)",
              noise });
    }

    // Forged private-data lengths in the wrapper's trailer.
    if (size >= identifierSize + 8)
    {
        // The trailer's length word: the 8 bytes just before the 15-byte identifier. For a
        // 200-byte blob that is offset 177.
        const auto field = size - identifierSize - 8;
        // Lengths far beyond, just beyond and just within the blob, some 32-bit boundary values,
        // and zero.
        const std::uint64_t forged[] = { 0x7FFFFFFFFFFFFFFFull,
                                         0xFFFFFFFFFFFFFFFFull,
                                         0x8000000000000000ull,
                                         (std::uint64_t)-100,
                                         (std::uint64_t) - (std::int64_t)size,
                                         size,
                                         size + 1,
                                         size - identifierSize - 8,
                                         size - identifierSize - 16,
                                         size - identifierSize - 15,
                                         field + 1,
                                         0x80000000ull,
                                         0x100000000ull,
                                         0x100000000ull + 16,
                                         0 };
        for (auto value : forged)
        {
            juce::MemoryBlock copy(good);
            writeLittleEndian64(static_cast<std::uint8_t*>(copy.getData()) + field, value);
            // Printed as signed, so the values near the top of the range show as negative numbers.
            blobs.push_back({ "private-data length forged to " + std::to_string((std::int64_t)value), copy });
        }
    }

    // Forged XML lengths in the "VC2!" header.
    const std::uint32_t lengths[] = { 0,
                                      1,
                                      (std::uint32_t)xmlLength - 1,
                                      (std::uint32_t)xmlLength + 1,
                                      (std::uint32_t)size - 8,
                                      (std::uint32_t)size,
                                      0x7FFFFFFFu,
                                      0x80000000u,
                                      0xFFFFFFF8u,
                                      0xFFFFFFFFu };
    // Written at offset 4, over the header's XML length. Lengths one either side of xmlLength move
    // the expected zero byte by one.
    for (auto value : lengths)
    {
        juce::MemoryBlock copy(good);
        writeLittleEndian32(static_cast<std::uint8_t*>(copy.getData()) + 4, value);
        blobs.push_back({ "XML length forged to " + std::to_string(value), copy });
    }
    return blobs;
}

/** Well-formed states with hostile content: wrong root, non-finite and out-of-range values. */
std::vector<Damaged> hostileStates(const juce::XmlElement& good)
{
    std::vector<Damaged> states;
    // Stores each tree in JUCE's binary XML form, so these blobs have a valid header and text but
    // none of the wrapper's trailer.
    const auto add = [&states](const std::string& what, const juce::XmlElement& xml)
    {
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary(xml, blob);
        states.push_back({ what, blob });
    };

    {
        juce::XmlElement other(good);
        other.setTagName("OTHER");
        add("a state whose root is \"OTHER\"", other);
    }

    // Each value gives two states: one with every "PARAM" value replaced, and one with every slot
    // entry's "normalised" attribute replaced.
    for (const char* value : { "nan", "inf", "-inf", "1e39", "-1e39", "x" })
    {
        juce::XmlElement copy(good);
        for (auto* param : copy.getChildWithTagNameIterator("PARAM"))
            param->setAttribute("value", value);
        add(std::string("every \"PARAM\" value set to ") + value, copy);

        juce::XmlElement slots(good);
        if (auto* record = slots.getChildByName("QUENLOW_COMPARE"))
            for (auto* slot : record->getChildIterator())
                for (auto* entry : slot->getChildIterator())
                    entry->setAttribute("normalised", value);
        add(std::string("every slot value set to ") + value, slots);
    }

    // Among out-of-range and non-numeric values is the valid "1".
    for (const char* active : { "5", "-1", "1", "x" })
    {
        juce::XmlElement copy(good);
        if (auto* record = copy.getChildByName("QUENLOW_COMPARE"))
            record->setAttribute("active", active);
        add(std::string("\"active\" set to ") + active, copy);
    }

    {
        juce::XmlElement copy(good);
        if (auto* record = copy.getChildByName("QUENLOW_COMPARE"))
            record->setAttribute("version", 2);
        add("record version 2", copy);

        juce::XmlElement bare(good);
        if (auto* record = bare.getChildByName("QUENLOW_COMPARE"))
            bare.removeChildElement(record, true);
        add("no \"QUENLOW_COMPARE\" record", bare);

        // A root with no children at all.
        juce::XmlElement empty("PARAMETERS");
        add("an empty \"PARAMETERS\"", empty);
    }
    return states;
}

//==============================================================================
// Hostile states: inputs that once crashed, hung or poisoned the plug-ins, built here from the saved blob.

std::string xmlTextOf(const juce::MemoryBlock& blob, std::size_t xmlLength)
{
    // Skips the 8-byte header. xmlLength does not include the zero byte.
    return std::string(static_cast<const char*>(blob.getData()) + 8, xmlLength);
}

/** "VC2!", the length, the text and, unless `terminated` is false, its zero byte. */
juce::MemoryBlock binaryXml(const std::string& text, bool terminated = true)
{
    // true zero-fills the block, which supplies the terminating zero byte when terminated is set.
    juce::MemoryBlock blob(8 + text.size() + (terminated ? 1 : 0), true);
    auto* b = static_cast<std::uint8_t*>(blob.getData());
    std::memcpy(b, "VC2!", 4);
    writeLittleEndian32(b + 4, (std::uint32_t)text.size());
    std::memcpy(b + 8, text.data(), text.size());
    return blob;
}

/** The saved XML followed by the wrapper's trailer around `record`. */
juce::MemoryBlock withPrivateRecord(const juce::MemoryBlock& good, std::size_t xmlLength,
                                    const std::string& record)
{
    // Keeps the header, the XML text and its zero byte, and drops the good blob's own trailer.
    juce::MemoryBlock blob(good.getData(), 8 + xmlLength + 1);
    std::uint8_t word[8];
    writeLittleEndian64(word, 0);
    blob.append(word, 8);
    blob.append(record.data(), record.size());
    // The length word counts only record, which is what parseComponentBlob checks.
    writeLittleEndian64(word, record.size());
    blob.append(word, 8);
    blob.append(privateDataIdentifier, identifierSize);
    return blob;
}

/** A value-tree count as JUCE's compressed integers store it. */
std::string compressedCount(std::uint32_t n)
{
    // Zero is the single byte 0. Any other n is a size byte 4 followed by n's four bytes, low
    // first, so 1 gives 04 01 00 00 00.
    if (n == 0)
        return std::string(1, '\0');
    std::string bytes(1, (char)4);
    for (int i = 0; i < 4; ++i)
        bytes += (char)(n >> (8 * i));
    return bytes;
}

// Example: nested("X", 2) gives <X><X></X></X>. The reserve holds exactly tag + 2 opening and tag
// + 3 closing characters per level.
std::string nested(const std::string& tag, int depth)
{
    std::string text;
    text.reserve((std::size_t)depth * (2 * tag.size() + 5));
    for (int i = 0; i < depth; ++i)
        text += "<" + tag + ">";
    for (int i = 0; i < depth; ++i)
        text += "</" + tag + ">";
    return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/** Every ` value="..."` followed by a second ` value="nan"`. */
std::string withSecondValues(std::string text)
{
    const std::string attribute = " value=\"", second = " value=\"nan\"";
    // Each new attribute goes right after the closing quote of the original value. The search
    // resumes past the insert, which itself matches the pattern and would otherwise be found
    // again.
    for (auto at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at))
    {
        const auto close = text.find('"', at + attribute.size());
        if (close == std::string::npos)
            break;
        text.insert(close + 1, second);
        at = close + 1 + second.size();
    }
    return text;
}

struct HostileCase
{
    std::string what;
    juce::MemoryBlock blob;
    bool onSmallStack = false; ///< restored through the component on a thread with a 1 MB stack
};

// Each case aims at one way a restore can blow up: entity expansion, deep XML or value-tree
// nesting, huge counts declared in the private record, and odd but parseable XML built from the
// saved text.
std::vector<HostileCase> hostileCorpus(const juce::MemoryBlock& good, std::size_t xmlLength,
                                       const ParameterTable& table)
{
    const auto text = xmlTextOf(good, xmlLength);
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // An empty table falls back to the id "x".
    const std::string anId = table.size() == 0 ? std::string("x") : std::string(table[0].id);
    // The private tree's type, the identifier, as a zero-terminated string: the start of every
    // record below.
    const std::string record = std::string(privateDataIdentifier) + '\0';
    const auto huge = 0x7FFFFFFFu;

    // The root has no properties and one child. Each child is a type "T" with no properties and
    // one child of its own, and the last has none, so the tree nests 200 000 levels deep.
    std::string deepRecord = record + '\0' + compressedCount(1);
    for (int i = 0; i < 200000; ++i)
        deepRecord += std::string("T\0", 2) + '\0' + compressedCount(i + 1 < 200000 ? 1 : 0);

    // Puts 100 000 nested VALUE elements into slot A, whether the saved text writes A empty or
    // with children.
    std::string slotNest = text.find("<A/>") != std::string::npos
                               ? replaceAll(text, "<A/>", "<A>" + nested("VALUE", 100000) + "</A>")
                               : replaceAll(text, "<A>", "<A>" + nested("VALUE", 100000));

    std::string junk = text;
    std::string junkChildren;
    for (int i = 0; i < 300; ++i)
        junkChildren +=
            "<JUNK n=\"" + std::to_string(i) + "\" text=\"" + std::string(40, 'j') + "\"><MORE/></JUNK>";
    // The junk goes just before the record inside "PARAMETERS", so "QUENLOW_COMPARE" stays the
    // last child.
    junk = replaceAll(junk, "<QUENLOW_COMPARE", junkChildren + "<QUENLOW_COMPARE");
    junk = replaceAll(junk, "<PARAMETERS>", "<PARAMETERS junk=\"1\">");

    std::string foreignIds;
    for (const auto& entry : table)
        foreignIds += "<SETTING id=\"" + std::string(entry.id) + "\" value=\"nan\"/>";

    // The entities refer to each other four times over, so their expansion never ends. Nesting is
    // 30 000 deep on the caller's thread but only 5 000 deep on the small stack.
    return {
        { "an entity that expands into itself",
          binaryXml(header +
                    "<!DOCTYPE PARAMETERS [<!ENTITY a \"&b;&b;&b;&b;\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
                    "<PARAMETERS><PARAM id=\"" + anId + "\" value=\"&a;\"/></PARAMETERS>") },
        { "elements nested 30 000 deep",
          binaryXml(header + "<PARAMETERS>" + nested("X", 30000) + "</PARAMETERS>") },
        { "elements nested 5 000 deep, restored on a thread with a 1 MB stack",
          binaryXml(header + "<PARAMETERS>" + nested("X", 5000) + "</PARAMETERS>"), true },
        { "an A/B slot nested 100 000 deep", binaryXml(slotNest) },
        { "a private-data record nesting 200 000 children", withPrivateRecord(good, xmlLength, deepRecord) },
        { "a private-data record with a 2^31-element array",
          withPrivateRecord(good, xmlLength,
                            record + compressedCount(1) + std::string("Bypass\0", 7) + compressedCount(2) +
                                '\x07' + compressedCount(huge)) },
        { "a private-data record declaring 2^31 properties",
          withPrivateRecord(good, xmlLength, record + compressedCount(huge)) },
        { "a private-data record declaring 2^31 children",
          withPrivateRecord(good, xmlLength, record + compressedCount(0) + compressedCount(huge)) },
        { "a processing instruction followed by text inside \"PARAMETERS\"",
          binaryXml(replaceAll(text, "<PARAMETERS>", "<PARAMETERS><?pi x?>text")) },
        { "XML text ending in a cut-off UTF-8 sequence", binaryXml(text + "\xE2\x82", false) },
        { "a non-\"PARAM\" child per parameter with its ID and value \"nan\"",
          binaryXml(replaceAll(text, "<QUENLOW_COMPARE", foreignIds + "<QUENLOW_COMPARE")) },
        { "every \"PARAM\" with its \"value\" attribute twice, the second \"nan\"",
          binaryXml(withSecondValues(text)) },
        { "300 junk children and a junk attribute", binaryXml(junk) },
    };
}

/** A read-only VST3 stream over a block of memory. */
struct ReadStream : Steinberg::IBStream
{
    explicit ReadStream(const juce::MemoryBlock& memory) : memory(memory) {}

    // No other interface is offered. addRef and release return 1 and never delete: the stream is
    // an object on the caller's stack.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** object) override
    {
        *object = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 numBytes,
                                       Steinberg::int32* numBytesRead) override
    {
        // Clamps a negative request to 0 and any request to what remains. A read at the end
        // returns kResultFalse with 0 bytes.
        const auto n = std::min<std::size_t>((std::size_t)std::max<Steinberg::int32>(0, numBytes),
                                             memory.getSize() - position);
        std::memcpy(buffer, static_cast<const char*>(memory.getData()) + position, n);
        position += n;
        if (numBytesRead != nullptr)
            *numBytesRead = (Steinberg::int32)n;
        return n > 0 ? Steinberg::kResultOk : Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode,
                                       Steinberg::int64* result) override
    {
        // Any mode other than set or current counts from the end.
        const Steinberg::int64 base = mode == kIBSeekSet   ? 0
                                      : mode == kIBSeekCur ? (Steinberg::int64)position
                                                           : (Steinberg::int64)memory.getSize();
        // A seek before the start or past the end fails and leaves position unchanged, so position
        // never exceeds the block's size, which read relies on.
        if (base + pos < 0 || base + pos > (Steinberg::int64)memory.getSize())
            return Steinberg::kResultFalse;
        position = (std::size_t)(base + pos);
        if (result != nullptr)
            *result = (Steinberg::int64)position;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos != nullptr)
            *pos = (Steinberg::int64)position;
        return Steinberg::kResultOk;
    }

    // Held by reference: the block must outlive the stream.
    const juce::MemoryBlock& memory;
    std::size_t position = 0;
};

/** Hands `blob` to the component's setState on a thread whose stack is `stackBytes` big; `asked` gets
    what the call asked of the heap. */
bool setStateOnThread(Steinberg::Vst::IComponent& component, const juce::MemoryBlock& blob,
                      std::size_t stackBytes, std::uint64_t& asked)
{
    // Passed to the thread through its void* argument. asked is filled in by the thread and read
    // only after the join.
    struct Job
    {
        Steinberg::Vst::IComponent* component;
        const juce::MemoryBlock* blob;
        std::uint64_t asked;
    } job{ &component, &blob, 0 };

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    const auto body = [](void* argument) -> void*
    {
        auto* j = static_cast<Job*>(argument);
        ReadStream stream(*j->blob);
        // The window is opened on the new thread, because the counters are thread-local and a
        // window on the caller would see nothing of setState.
        realtime::ScopedWindow window(false);
        j->component->setState(&stream);
        j->asked = window.counts().bytes;
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attributes, body, &job) == 0;
    pthread_attr_destroy(&attributes);
    // If the thread never started, asked stays 0 and the false result tells the caller.
    if (started)
        pthread_join(thread, nullptr);
    asked = job.asked;
    return started;
}

/** Every "PARAM" value of a saved blob is a finite number; the first that is not otherwise. */
std::string firstNonFiniteValue(const juce::XmlElement& root)
{
    // Fails a value that parses as non-finite, or whose text spells nan or inf in any case,
    // however that text parses as a number.
    for (auto* param : root.getChildWithTagNameIterator("PARAM"))
        if (! std::isfinite(param->getDoubleAttribute("value")) ||
            param->getStringAttribute("value").containsIgnoreCase("nan") ||
            param->getStringAttribute("value").containsIgnoreCase("inf"))
            return param->getStringAttribute("id").toStdString() + " = " +
                   param->getStringAttribute("value").toStdString();
    return {};
}
} // namespace

// Runs four groups of findings on one instance: the blob's layout, round trips, damaged blobs and
// hostile states. Each later group compares against the state saved and restored at the start.
void checkState(CheckContext& context)
{
    auto& plugin = *context.plugin();
    const auto& table = context.expected()->parameters;
    const bool transparent = context.options.transparent;
    auto& report = context.report;

    std::string problem;
    plugin.useLayout(plugin.layoutWith(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()));
    plugin.prepare(48000.0, 512);

    // Settings that differ from the defaults, and from one another, in every parameter; "Bypass" on.
    const auto count = plugin.parameters().size();
    juce::Random random(99);
    std::vector<float> first((std::size_t)count);
    // Example: a nextFloat of 0.5 gives 0.05 + 0.45 = 0.5. Every value lands in 0.05..0.95, away
    // from both ends. The last value is then forced to 1.
    for (auto& v : first)
        v = 0.05f + 0.9f * random.nextFloat();
    first.back() = 1.0f;

    setActivity("saving the state");
    plugin.setParameterValues(first);
    // One block is processed between setting the values and saving. Its result is not checked
    // here.
    processBlockCleanly(plugin, false, problem);
    const auto saved = plugin.saveState();

    // The host's view of the values is the plug-in's once a state went through it (values snap to steps).
    plugin.restoreState(saved);
    const auto reference = plugin.parameterValues();
    const auto savedComponent = HostedPlugin::componentStateOf(saved);

    Findings format(report, "state");
    const auto parsed = parseComponentBlob(savedComponent);
    // The content checks run only when the layout parsed with no problem and the XML exists.
    if (format.expect(parsed.problem.empty(), parsed.problem) && parsed.xml != nullptr)
    {
        const auto content = checkXmlContent(*parsed.xml, table);
        format.expect(content.empty(), content);
        format.expect(parsed.privateData.hasType("JUCEPrivateData") &&
                          parsed.privateData.hasProperty("Bypass"),
                      "the private tree is not \"JUCEPrivateData\" with \"Bypass\"");
        // A missing property reads as false, so a tree without "Bypass" fails both this check and
        // the one before.
        format.expect((bool)parsed.privateData.getProperty("Bypass"),
                      "the private tree lost \"Bypass\" = on");
    }
    format.finish("the component's blob is \"VC2!\", length, one-line XML \"PARAMETERS\" (" +
                  std::to_string(table.size()) +
                  " \"PARAM\", then \"QUENLOW_COMPARE\" last), a zero byte and the "
                  "wrapper's \"JUCEPrivateData\" trailer (" +
                  std::to_string(savedComponent.getSize()) + " bytes)");

    Findings roundTrip(report, "state");
    std::vector<float> second(reference.size());
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = reference[i] < 0.5f ? 0.9f : 0.1f;
    second.back() = 0.0f;

    setActivity("changing the parameters and restoring the state");
    plugin.setParameterValues(second);
    processBlockCleanly(plugin, false, problem);
    const auto changed = HostedPlugin::componentStateOf(plugin.saveState());
    // Compares the two blobs byte for byte.
    roundTrip.expect(changed != savedComponent, "changing every parameter did not change the saved state");

    plugin.restoreState(saved);
    roundTrip.expect(compareValues(plugin, reference, "same instance").empty(),
                     compareValues(plugin, reference, "same instance"));
    const auto resaved = HostedPlugin::componentStateOf(plugin.saveState());
    roundTrip.expect(resaved == savedComponent, "saving again after the restore gives a different blob");

    setActivity("restoring the state on a fresh instance");
    juce::String error;
    // On failure loadFresh gives null and fills error.
    if (auto fresh = context.loadFresh(error))
    {
        fresh->prepare(48000.0, 512);
        fresh->restoreState(saved);
        const auto difference = compareValues(*fresh, reference, "fresh instance");
        roundTrip.expect(difference.empty(), difference);
        roundTrip.expect(HostedPlugin::componentStateOf(fresh->saveState()) == savedComponent,
                         "a fresh instance saves a different blob after the restore");
        roundTrip.expect(processBlockCleanly(*fresh, false, problem),
                         "fresh instance after the restore: " + problem);
    }
    else
    {
        roundTrip.problem("a second instance did not load: " + error.toStdString());
    }
    roundTrip.finish(
        "every parameter and \"Bypass\" restored exactly (normalised) on the same and on a fresh "
        "instance; saving again gives the same bytes");

    // Damaged and hostile states: the process must survive them and the plug-in must go on working.
    Findings damage(report, "state");
    // xmlLength is 0 when the layout check failed early, and the forged header lengths are built
    // from it.
    auto blobs = damagedBlobs(savedComponent, parsed.xmlLength);
    const auto numDamaged = blobs.size();
    // hostileStates needs the parsed XML, so a blob whose XML did not parse gets only the damaged
    // blobs.
    if (parsed.xml != nullptr)
        for (auto& hostile : hostileStates(*parsed.xml))
            blobs.push_back(std::move(hostile));

    for (const auto& damaged : blobs)
    {
        setActivity("restoring a damaged state: " + damaged.what);
        plugin.restoreState(HostedPlugin::hostStateFor(damaged.blob.getData(), damaged.blob.getSize()));

        // Only the first out-of-range value of each blob is reported, because the loop stops
        // there.
        for (auto v : plugin.parameterValues())
            if (! damage.expect(std::isfinite(v) && v >= 0.0f && v <= 1.0f,
                                "after " + damaged.what + " a parameter holds " + std::to_string(v)))
                break;

        problem.clear();
        // Processing is checked with Bypass off after every restore, whatever the restored state
        // set it to.
        plugin.setBypass(false);
        damage.expect(processBlockCleanly(plugin, false, problem), "after " + damaged.what + ": " + problem);
    }

    setActivity("restoring the good state after the damaged ones");
    plugin.restoreState(saved);
    const auto after = compareValues(plugin, reference, "after the damaged states");
    damage.expect(after.empty(), after);
    plugin.setBypass(false);
    problem.clear();
    // Only this last run checks transparency, and only when the options ask for it.
    damage.expect(processBlockCleanly(plugin, transparent, problem), "after the damaged states: " + problem);

    damage.finish(
        std::to_string(blobs.size()) + " damaged states survived (all " +
        std::to_string(savedComponent.getSize()) +
        " truncations, then byte flips, random blobs and forged lengths: " + std::to_string(numDamaged) +
        " in all; " + std::to_string(blobs.size() - numDamaged) +
        " hostile XML states); parameters stayed in 0..1, output stayed finite, and the saved state "
        "still restores");

    // Inputs that once crashed, hung or poisoned the plug-ins: each must return, within bounded memory,
    // leave every parameter finite, save the documented format and reach a fixed point on the next load.
    // The bound is on what the restore asks of the heap, not on its time, which the machine's other work
    // sets: an expansion or a count believed without limit asks for gigabytes, or never returns, and the
    // guard ends a restore that never does.
    Findings bounded(report, "state");
    const auto corpus = hostileCorpus(savedComponent, parsed.xmlLength, table);
    {
        // One guard covers the whole corpus. enter restarts the deadline for each case, and leave
        // stops it before the checks that follow the restore.
        StallGuard guard("FAIL state: ");
        for (const auto& hostile : corpus)
        {
            const auto where = "after " + hostile.what;
            setActivity("restoring a hostile state: " + hostile.what);
            guard.enter("restoring a hostile state: " + hostile.what);
            std::uint64_t asked = 0;
            if (hostile.onSmallStack)
            {
                // The small-stack case calls the component's setState directly on its own thread,
                // not restoreState, so the 1 MB stack is the one the parse runs on.
                bounded.expect(plugin.component() != nullptr &&
                                   setStateOnThread(*plugin.component(), hostile.blob, 1 << 20, asked),
                               hostile.what + ": no thread with a 1 MB stack could be started");
            }
            else
            {
                const auto hostState =
                    HostedPlugin::hostStateFor(hostile.blob.getData(), hostile.blob.getSize());
                // The host state is built before the window opens, so only what the restore itself
                // asks of the heap is counted.
                realtime::ScopedWindow window(false);
                plugin.restoreState(hostState);
                asked = window.counts().bytes;
            }
            guard.leave();
            // The limit is on bytes requested during the restore, including any freed again before
            // it returned.
            bounded.expect(asked < callHeapLimit, hostile.what + ": the restore asked the heap for " +
                                                      megabytes((double)asked) + " (limit " +
                                                      megabytes((double)callHeapLimit) + ")");

            for (auto v : plugin.parameterValues())
                if (! bounded.expect(std::isfinite(v) && v >= 0.0f && v <= 1.0f,
                                     where + " a parameter holds " + std::to_string(v)))
                    break;

            // Saved once here and loaded again below. The second save must equal this one byte for
            // byte, which is the fixed point.
            const auto first = HostedPlugin::componentStateOf(plugin.saveState());
            const auto firstParsed = parseComponentBlob(first);
            if (bounded.expect(firstParsed.problem.empty() && firstParsed.xml != nullptr,
                               where + ", the saved blob: " + firstParsed.problem))
            {
                const auto content = checkXmlContent(*firstParsed.xml, table);
                bounded.expect(content.empty(), where + ", the saved state: " + content);
                const auto nonFinite = firstNonFiniteValue(*firstParsed.xml);
                bounded.expect(nonFinite.empty(), where + ", the saved state holds " + nonFinite);
            }

            problem.clear();
            plugin.setBypass(false);
            bounded.expect(processBlockCleanly(plugin, false, problem), where + ": " + problem);

            plugin.restoreState(HostedPlugin::hostStateFor(first.getData(), first.getSize()));
            const auto second = HostedPlugin::componentStateOf(plugin.saveState());
            bounded.expect(second == first, where + ", loading what was saved and saving again gives " +
                                                std::to_string(second.getSize()) +
                                                " bytes instead of the same " +
                                                std::to_string(first.getSize()));
        }
    }

    // The state saved at the start must still restore exactly after the whole corpus.
    plugin.restoreState(saved);
    const auto restored = compareValues(plugin, reference, "after the hostile states");
    bounded.expect(restored.empty(), restored);
    bounded.finish(
        std::to_string(corpus.size()) +
        " hostile states (entities, deep nesting, forged private-data counts, instructions, cut-off UTF-8, "
        "foreign and repeated values, junk) each returned, asking the heap for less than " +
        megabytes((double)callHeapLimit) +
        ", left every parameter finite, saved the documented format and reached a fixed point; the saved "
        "state still restores exactly");
}
} // namespace quenlow::host
