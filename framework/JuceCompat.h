#pragma once

#include <juce_graphics/juce_graphics.h>

/*  JUCE 8 names used by this code base that JUCE 7 does not have yet.

    The plug-ins are written against JUCE 8's API; on JUCE 7 this header supplies the few missing
    pieces with the same spelling, so the rest of the code reads the same on both. Everything here
    disappears when the code is built on JUCE 8.
*/
#if JUCE_MAJOR_VERSION < 8

namespace juce
{
/** How a font is chosen: JUCE 8's replacement for the Font constructors. Converts to a Font. */
class FontOptions
{
public:
    FontOptions() = default;
    explicit FontOptions(float fontHeight) : height(fontHeight) {}
    FontOptions(float fontHeight, int fontStyleFlags) : height(fontHeight), styleFlags(fontStyleFlags) {}
    FontOptions(const String& typefaceName, float fontHeight, int fontStyleFlags)
        : name(typefaceName), height(fontHeight), styleFlags(fontStyleFlags)
    {
    }

    [[nodiscard]] FontOptions withName(const String& x) const { return with(&FontOptions::name, x); }
    [[nodiscard]] FontOptions withHeight(float x) const { return with(&FontOptions::height, x); }
    [[nodiscard]] FontOptions withStyle(const String& x) const { return with(&FontOptions::style, x); }
    [[nodiscard]] FontOptions withKerningFactor(float x) const { return with(&FontOptions::kerning, x); }

    String getName() const { return name; }
    float getHeight() const { return height; }
    String getStyle() const { return style; }

    operator Font() const
    {
        Font font = name.isEmpty() ? Font(height, styleFlags) : Font(name, height, styleFlags);
        if (style.isNotEmpty())
            font.setTypefaceStyle(style);
        if (kerning != 0.0f)
            font.setExtraKerningFactor(kerning);
        return font;
    }

private:
    template <typename Member, typename Value>
    FontOptions with(Member member, const Value& value) const
    {
        auto copy = *this;
        copy.*member = value;
        return copy;
    }

    String name, style;
    float height = 15.0f;
    int styleFlags = Font::plain;
    float kerning = 0.0f;
};
} // namespace juce

#endif
