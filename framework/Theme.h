#pragma once

#include "framework/JuceCompat.h"

#include <juce_gui_basics/juce_gui_basics.h>

/*  The family's one dark look: the palette every editor and view draws with, and the look-and-feel
    that sets a few of JUCE's colours and draws the knobs. Message thread only. */
namespace visual
{
inline const juce::Colour background{ 0xff0b101b };
inline const juce::Colour panel{ 0xff131e2c };
inline const juce::Colour outline{ 0xff263b4a };
inline const juce::Colour accent{ 0xff47d4c0 };
inline const juce::Colour muted{ 0xff8da4b0 };
inline const juce::Colour text{ 0xffe6f3f2 };

class Theme : public juce::LookAndFeel_V4
{
public:
    Theme();
    ~Theme() override;

    /** Track, value arc, gradient body and pointer; the slider's own colours are not consulted. */
    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;

#if JUCE_MAJOR_VERSION < 8
    /** JUCE's button text, except that JUCE 7's wider font metrics would shorten a short caption on a
        narrow button ("OFF" on a 36 px solo button) to an ellipsis: such a caption takes some of the
        room JUCE keeps free beside the rounded corners instead. */
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool shouldDrawButtonAsHighlighted,
                        bool shouldDrawButtonAsDown) override;
#endif
};
} // namespace visual
