/*
 * Tests SavedStateReader's two checks. isSafeXmlText judges raw XML text against nesting,
 * node-count, UTF-8 and markup rules, and read takes a blob in the form binaryXml builds. The
 * first test gives each text its expected verdict and also passes it to read, which must return
 * null for every refused text. The second test cuts, extends or alters one well-formed blob,
 * showing read takes it only whole, with or without its closing zero byte.
 */
#include "framework/SavedStateReader.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Opens depth X elements, then closes them all, so nested(2) is two openings followed by two
// closings. Each attribute value holds a '>', which must not end the tag.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<X a=\"1>2\">";
    for (int i = 0; i < depth; ++i)
        text += "</X>";
    return text;
}

std::string repeated(const std::string& text, std::size_t times)
{
    std::string result;
    for (std::size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// Writes a four-byte marker, the text length from writeInt, the text and a closing zero byte. A
// 10-character text thus gives 4 + 4 + 10 + 1 = 19 bytes.
juce::MemoryBlock binaryXml(const std::string& text)
{
    juce::MemoryBlock blob;
    juce::MemoryOutputStream out(blob, false);
    out.write("VC2!", 4);
    out.writeInt((int)text.size());
    out.write(text.data(), text.size());
    out.writeByte(0);
    return blob;
}
} // namespace

TEST(SavedStateReaderTest, AcceptsWhatTheParserMaySeeAndRefusesTheRest)
{
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const auto depth = SavedStateReader::maximumDepth;
    struct Case
    {
        const char* what;
        std::string text;
        bool safe;
    };
    // In each accepted count case, P plus its maximumNodes - 1 children or attributes totals
    // exactly maximumNodes. One more repetition crosses the limit.
    const Case cases[] = {
        { "a saved state",
          header + "<PARAMETERS><PARAM id=\"gain\" value=\"0.5\"/><Q><A/><B/></Q></PARAMETERS>", true },
        { "nesting at the limit, '>' inside attribute values", nested(depth), true },
        { "nesting one past the limit", nested(depth + 1), false },
        { "comments and CDATA holding '<', characters of two to four bytes",
          "<?xml version=\"1.0\"?><!-- <X> --><P><!-- <X><X> "
          "--><![CDATA[<X><X>]]>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5</P>",
          true },
        { "an instruction followed by text inside an element", "<P><?pi x?>text</P>", false },
        { "a document type", header + "<!DOCTYPE P [<!ENTITY a \"&a;\">]><P>&a;</P>", false },
        { "an entity declaration without a document type", "<!ENTITY a \"b\"><P/>", false },
        { "a character cut off at the end", "<P>\xE2\x82", false },
        { "a stray continuation byte", "<P>\x82</P>", false },
        { "an overlong form", "<P>\xC0\xBC</P>", false },
        { "a surrogate", "<P>\xED\xA0\x80</P>", false },
        { "an unterminated tag", "<P a=\"1>", false },
        { "an unterminated comment", "<P/><!-- <X>", false },
        { "a closing tag before any opening one", "</P><P>", false },
        { "as many elements as allowed",
          "<P>" + repeated("<X/>", SavedStateReader::maximumNodes - 1) + "</P>", true },
        { "one element more", "<P>" + repeated("<X/>", SavedStateReader::maximumNodes) + "</P>", false },
        { "as many attributes as allowed",
          "<P" + repeated(" a=\"=\"", SavedStateReader::maximumNodes - 1) + "/>", true },
        { "one attribute more", "<P" + repeated(" a=\"=\"", SavedStateReader::maximumNodes) + "/>", false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ(SavedStateReader::isSafeXmlText(c.text.data(), c.text.size()), c.safe) << c.what;
        // Data and size come from two separate binaryXml calls on the same text, so they agree.
        const auto xml =
            SavedStateReader::read(binaryXml(c.text).getData(), (int)binaryXml(c.text).getSize());
        // Only refused texts are checked against read here; the accepted saved state is checked by
        // the lines below.
        if (! c.safe)
            EXPECT_EQ(xml, nullptr) << c.what;
    }

    const auto good = binaryXml(cases[0].text);
    const auto xml = SavedStateReader::read(good.getData(), (int)good.getSize());
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("PARAMETERS"));

    // Larger than any state the plug-ins write: refused before anything is read.
    juce::MemoryBlock huge(SavedStateReader::maximumStateSize + 1, true);
    // The rest of huge stays zero and it begins with a valid state, so only its size of
    // maximumStateSize + 1 can cause the refusal.
    std::memcpy(huge.getData(), good.getData(), good.getSize());
    EXPECT_EQ(SavedStateReader::read(huge.getData(), (int)huge.getSize()), nullptr);
}

TEST(SavedStateReaderTest, TakesAStateOnlyAsWrittenWhole)
{
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PARAMETERS><PARAM id=\"gain\" "
                             "value=\"0.5\"/></PARAMETERS>";
    const auto written = binaryXml(text);
    const auto* bytes = static_cast<const char*>(written.getData());
    const auto size = written.getSize();

    // Copies the first length bytes of the written state, capped at its size, then appends after.
    // So blob(size - 1) drops the closing zero, and blob(size, "ZZZZ") adds four bytes past it.
    const auto blob = [&](std::size_t length, const std::string& after = {})
    {
        juce::MemoryBlock b(bytes, std::min(length, size));
        b.append(after.data(), after.size());
        return b;
    };
    struct Case
    {
        const char* what;
        juce::MemoryBlock blob;
        bool taken;
    };
    // blob(size - 2) loses both the closing zero and the text's final '>'. blob(8) keeps only the
    // marker and the length word.
    const Case cases[] = {
        { "the state as written", blob(size), true },
        { "without its closing zero byte", blob(size - 1), true },
        { "cut in its last character", blob(size - 2), false },
        { "cut to half", blob(size / 2), false },
        { "cut to its header", blob(8), false },
        { "followed by another zero byte", blob(size, std::string(1, '\0')), false },
        { "followed by the VST3 wrapper's zero word", blob(size, std::string(8, '\0')), false },
        { "followed by the start of the wrapper's section", blob(size, std::string(8, '\0') + "JUCEPriv"),
          false },
        { "followed by bytes of a host's own", blob(size, "ZZZZ"), false },
        { "its zero byte replaced by another", blob(size - 1, "Z"), false },
    };
    // A case counts as taken exactly when read returns a non-null element.
    for (const auto& c : cases)
        EXPECT_EQ(SavedStateReader::read(c.blob.getData(), (int)c.blob.getSize()) != nullptr, c.taken)
            << c.what;
}
