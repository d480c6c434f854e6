#pragma once

#include "dynamics/dsp/CompressionHistory.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstddef>
#include <cstdint>

/*  The compressor editor's scrolling graph of the last 8 seconds of audio: input peak, output
    peak and gain reduction, one point per history entry (60 a second), newest at the right.

    The view is a registered reader of the processor's CompressionHistory from construction to
    destruction, so the processor feeds the history exactly while a view exists; it polls the
    history 30 times a second with a timer of its own and stops that timer before unregistering.
    A view starts empty and shows only entries made after it opened. When it falls behind the
    writer, meets an overwritten entry or a wrapped sequence number, it drops what it collected
    and carries on from the next valid entry. Message thread only; it must not outlive the
    processor whose history it reads.
*/
class CompressionHistoryView : public juce::Component, public juce::Timer
{
public:
    explicit CompressionHistoryView(CompressionHistory& history);
    ~CompressionHistoryView() override;

    void paint(juce::Graphics& g) override;

    /** Reads the entries published since the last poll; repaints when any sequence number was new. */
    void timerCallback() override;

    /** Draws one legend item at the left of row and takes its width off row. */
    void drawLegend(juce::Graphics& g, juce::Rectangle<float>& row, juce::Colour colour, const char* text);

    //==============================================================================
    static constexpr std::size_t capacity = 480; // 8 seconds of entries

    std::size_t getNumPoints() const noexcept { return count; }
    /** Point i, from the oldest (0) to the newest (getNumPoints() - 1). */
    const CompressionHistory::Point& getPoint(std::size_t i) const noexcept
    {
        return points[(head + i) % capacity];
    }
    std::uint32_t getLastSequence() const noexcept { return lastSequence; }

    /** The traces' area for a view of the given local bounds; too small a plot draws nothing. */
    static juce::Rectangle<float> plotFor(juce::Rectangle<float> localBounds);
    static bool plotIsDrawn(juce::Rectangle<float> plot);

    /** Where point i of count lies: the newest on the right edge, 480 points across the plot. */
    static float pointX(juce::Rectangle<float> plot, std::size_t i, std::size_t count);
    /** A level on the 0 ... -72 dBFS scale (top to bottom), clamped to the plot. */
    static float levelY(juce::Rectangle<float> plot, float levelDb);
    /** A reduction on the 0 ... 36 dB scale (top to bottom), clamped to the plot. */
    static float reductionY(juce::Rectangle<float> plot, float reductionDb);

private:
    void clearPoints() noexcept;
    void append(const CompressionHistory::Point& point) noexcept;

    CompressionHistory& history;
    std::uint32_t lastSequence;
    std::array<CompressionHistory::Point, capacity> points{};
    std::size_t head = 0;  // index of the oldest point
    std::size_t count = 0; // valid points, 0 ... capacity

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CompressionHistoryView)
};
