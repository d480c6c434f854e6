#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

/*  Reads a saved state in JUCE's binary XML form ("VC2!", a 32-bit length, the XML text) with bounds.

    A state is exactly what the plug-ins write: the text its length announces, then at most its zero
    byte. A blob cut short, or with anything more after the text, is refused whole.

    The state comes from the host's session file, so it may be damaged or hostile. JUCE's XML parser
    recurses once per nesting level, expands entities declared in a document type, and decodes a
    multi-byte character cut off at the end of the text by reading past it. So before the parser
    sees the text, this reader checks the state's size, that the text is valid UTF-8, that it
    declares no document type (and so no entity), that processing instructions come only before the
    root (inside an element, one followed by text makes JUCE's parser loop for ever), and that the
    text holds no more elements and attributes, and nests them no deeper, than any state the plug-ins write
   could need, by a wide margin. A state that fails any check is refused as a whole.
*/
class SavedStateReader
{
public:
    /** Far above the largest state the plug-ins write (a few tens of kilobytes). */
    static constexpr std::size_t maximumStateSize = 8 * 1024 * 1024;

    /** The plug-ins write four levels: "PARAMETERS", the A/B record, a slot, its values. */
    static constexpr int maximumDepth = 64;

    /** Elements, attributes and runs of text; the plug-ins write a few hundred. Parsing and
        converting costs time per node far more than per byte. */
    static constexpr std::size_t maximumNodes = 16384;

    /** The XML of a state; nullptr when it is not binary XML or fails a check. */
    static std::unique_ptr<juce::XmlElement> read(const void* data, int sizeInBytes);

    /** Whether the text is valid UTF-8, declares nothing, holds processing instructions only before
        its root, and stays within maximumNodes and maximumDepth. */
    static bool isSafeXmlText(const char* text, std::size_t length);

private:
    static bool isValidUtf8(const unsigned char* text, std::size_t length);
};
