#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>

/*  The meter's panel: momentary, short-term and integrated loudness and sample peak, each as a
    number, a unit and a bar over the -60..0 range.

    It owns nothing: it reads the processor's four published readings with relaxed loads at every
    paint (the processor outlives every editor), so a repaint may mix two consecutive
    publications. No timer of its own; the editor repaints it. Message thread only.
*/
class MeterVisual : public juce::Component
{
public:
    /** Columns in the readings' order: momentary, short-term, integrated (LUFS), sample peak (dBFS). */
    explicit MeterVisual(const std::array<std::atomic<float>, 4>& readings);
    ~MeterVisual() override;

    void paint(juce::Graphics& g) override;

    /** The number a column shows: "--" below -99 (and for no reading or a non-finite one), else one
        decimal. */
    static juce::String valueText(float reading);

    /** How much of its bar a reading fills: -60 or less nothing, 0 or more all of it. */
    static float barFraction(float reading);

private:
    std::array<const std::atomic<float>*, 4> values;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MeterVisual)
};
