#pragma once

#include <juce_graphics/juce_graphics.h>

/*  The rounded card the dynamics display, the signal history and the effect display draw themselves
    on, so the family's views sit together as one set. */
namespace visual
{
inline const juce::Colour cardFill{ 0xff101c27 };
inline const juce::Colour cardOutline{ 0xff283b49 };
inline constexpr float cardCorner = 10.0f;

/** Fills and frames the card over `bounds` reduced by 1 on every side; returns that frame. */
inline juce::Rectangle<float> drawCard(juce::Graphics& g, juce::Rectangle<int> bounds)
{
    const auto frame = bounds.toFloat().reduced(1.0f);
    g.setColour(cardFill);
    g.fillRoundedRectangle(frame, cardCorner);
    g.setColour(cardOutline);
    g.drawRoundedRectangle(frame, cardCorner, 1.0f);
    return frame;
}
} // namespace visual
