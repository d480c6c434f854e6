#include "framework/SavedStateReader.h"

#include <cstring>

namespace
{
constexpr std::uint32_t binaryXmlMagic = 0x21324356; // "VC2!" read little-endian

std::uint32_t readLittleEndian32(const unsigned char* p)
{
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 |
           (std::uint32_t)p[3] << 24;
}

bool startsWith(const char* text, std::size_t length, std::size_t at, const char* prefix)
{
    const auto n = std::strlen(prefix);
    return length - at >= n && std::memcmp(text + at, prefix, n) == 0;
}

/** The index just past `terminator` at or after `from`; `length + 1` when it does not occur. */
std::size_t skipPast(const char* text, std::size_t length, std::size_t from, const char* terminator)
{
    const auto n = std::strlen(terminator);
    for (std::size_t i = from; i + n <= length; ++i)
        if (std::memcmp(text + i, terminator, n) == 0)
            return i + n;
    return length + 1;
}
} // namespace

std::unique_ptr<juce::XmlElement> SavedStateReader::read(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8 || (std::size_t)sizeInBytes > maximumStateSize)
        return nullptr;

    const auto* bytes = static_cast<const unsigned char*>(data);
    if (readLittleEndian32(bytes) != binaryXmlMagic)
        return nullptr;

    const auto declared = (std::int32_t)readLittleEndian32(bytes + 4);
    if (declared <= 0)
        return nullptr;

    // The plug-ins write the text the length announces and a zero byte. A blob that ends before the
    // text does was cut short; one with more after it holds something else too (the wrapper's own
    // section, cut short where the wrapper could not take it off, or bytes of a host's own): either
    // way it is not a state as saved, and the settings stay as they are.
    const auto held = (std::size_t)sizeInBytes - 8;
    if ((std::size_t)declared > held || held - (std::size_t)declared > 1 ||
        (held > (std::size_t)declared && bytes[8 + declared] != 0))
        return nullptr;

    // As JUCE reads it: the declared length, up to a zero byte.
    const auto* text = reinterpret_cast<const char*>(bytes + 8);
    auto length = (std::size_t)declared;
    if (const auto* zero = std::memchr(text, 0, length))
        length = (std::size_t)(static_cast<const char*>(zero) - text);

    if (! isSafeXmlText(text, length))
        return nullptr;

    return juce::XmlDocument::parse(juce::String::fromUTF8(text, (int)length));
}

bool SavedStateReader::isValidUtf8(const unsigned char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length;)
    {
        const auto lead = text[i];
        const std::size_t extra = lead < 0x80                   ? 0
                                  : lead >= 0xc2 && lead < 0xe0 ? 1
                                  : lead >= 0xe0 && lead < 0xf0 ? 2
                                  : lead >= 0xf0 && lead < 0xf5 ? 3
                                                                : 4;
        if (extra == 4 || extra > length - i - 1)
            return false; // not a lead byte, or a sequence cut off at the end

        for (std::size_t k = 1; k <= extra; ++k)
            if ((text[i + k] & 0xc0) != 0x80)
                return false;

        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((lead == 0xe0 && text[i + 1] < 0xa0) || (lead == 0xed && text[i + 1] >= 0xa0) ||
            (lead == 0xf0 && text[i + 1] < 0x90) || (lead == 0xf4 && text[i + 1] >= 0x90))
            return false;

        i += extra + 1;
    }
    return true;
}

bool SavedStateReader::isSafeXmlText(const char* text, std::size_t length)
{
    if (! isValidUtf8(reinterpret_cast<const unsigned char*>(text), length))
        return false;

    int depth = 0;
    bool anyElement = false;
    std::size_t nodes = 0;
    std::size_t i = 0;
    while (i < length)
    {
        if (text[i] != '<')
        {
            // A run of text becomes a node of its own.
            while (i < length && text[i] != '<')
                ++i;
            if (++nodes > maximumNodes)
                return false;
            continue;
        }

        if (startsWith(text, length, i, "<!--"))
            i = skipPast(text, length, i + 4, "-->");
        else if (startsWith(text, length, i, "<![CDATA["))
            i = skipPast(text, length, i + 9, "]]>");
        else if (startsWith(text, length, i, "<!"))
            return false; // a document type, and with it entity declarations
        else if (startsWith(text, length, i, "<?"))
        {
            // The XML declaration, before the root. Inside an element, JUCE's parser loops for ever
            // on an instruction followed by text.
            if (anyElement)
                return false;
            i = skipPast(text, length, i + 2, "?>");
        }
        else if (startsWith(text, length, i, "</"))
        {
            if (--depth < 0)
                return false;
            i = skipPast(text, length, i + 2, ">");
        }
        else
        {
            // An opening tag: its end is the first '>' outside a quoted attribute value.
            char quote = 0;
            std::size_t k = i + 1;
            for (; k < length; ++k)
            {
                if (quote != 0)
                    quote = text[k] == quote ? 0 : quote;
                else if (text[k] == '"' || text[k] == '\'')
                    quote = text[k];
                else if (text[k] == '=' && ++nodes > maximumNodes)
                    return false; // an attribute
                else if (text[k] == '>')
                    break;
            }
            if (k >= length)
                return false;

            anyElement = true;
            if (++nodes > maximumNodes || (text[k - 1] != '/' && ++depth > maximumDepth))
                return false;
            i = k + 1;
        }

        if (i > length)
            return false; // an unterminated comment, section, instruction or tag
    }
    return true;
}
