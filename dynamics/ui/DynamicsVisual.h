#pragma once

#include "eq/dsp/SmoothedBiquad.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

/*  The live view of the four dynamics plug-ins: a plot with a dB grid showing the static curve
    the current settings give (compressor, gate, limiter) or the de-esser's cut at the current
    reduction, and beside it a gain-reduction meter with its value.

    The curves come from the parameter values alone, so they show the settings' ideal steady
    state rather than what the processing did. Nothing is kept between paints; the editor's timer
    repaints the view. Message thread only: the reduction and the parameter values are read
    without locks while the audio thread may be writing them. The parameter tree and the reading
    belong to the processor, which outlives the view.
*/
class DynamicsVisual : public juce::Component
{
public:
    DynamicsVisual(juce::AudioProcessorValueTreeState& valueTreeState, int kind,
                   const std::atomic<float>* reductionSource, std::function<double()> sampleRateFunction,
                   juce::Colour accentColour);
    ~DynamicsVisual() override;

    void paint(juce::Graphics& g) override;

    //==============================================================================
    /** Where paint puts things for a view of the given local bounds. */
    struct Layout
    {
        juce::Rectangle<float> frame, title, meterColumn, plot;
        bool showsTitle = false; // false: the panel alone
        bool showsPlot = false;  // false: panel and title only, no grid and no meter
    };
    static Layout layoutFor(juce::Rectangle<float> localBounds);

    /** The meter column's parts: the track, the caption above the value, the value text. */
    struct MeterLayout
    {
        juce::Rectangle<float> track, caption, value;
    };
    static MeterLayout meterLayoutFor(juce::Rectangle<float> column);

    /** The curve's settings as read from the tree, absent IDs replaced and values bounded. */
    struct CurveSettings
    {
        float threshold = -18.0f, ratio = 1.0f, knee = 0.0f, range = 0.0f, makeup = 0.0f, mix = 1.0f,
              input = 0.0f, ceiling = 0.0f;
    };
    CurveSettings readCurveSettings() const;
    /** The steady-state output level in dB for an input level in dB. */
    static float curveOutput(int kind, const CurveSettings& settings, float inputDb);

    /** The bell the de-esser drawing evaluates, with its design inputs bounded. */
    struct CutSettings
    {
        double sampleRate = 48000.0;
        float frequency = 6500.0f, q = 1.0f, gainDb = 0.0f;
        drovane::SmoothedBiquad::Coefficients coefficients;
    };
    CutSettings readCutSettings(float reductionDb) const;
    /** |H| in dB at frequency (evaluated no higher than 0.499 of the rate), at least -200 dB. */
    static double cutResponseDb(const drovane::SmoothedBiquad::Coefficients& c, double frequency,
                                double sampleRate);

    /** The rate the de-esser drawing uses: the function's result (48000 without one), held within
        8000 ... 768 kHz; a rate that is not finite becomes 8000. */
    double drawingSampleRate() const;
    /** The reduction shown: the published reading, at least 0; a reading that is not a number
        shows as 0. */
    float shownReduction() const;

    static const char* titleFor(int kind);
    /** Full scale of the meter in dB. */
    static float meterScale(int kind);
    /** The meter's value text, one decimal place: "3.5 dB". */
    static juce::String reductionText(float reductionDb);

    int getKind() const noexcept { return kind; }

private:
    void drawGrid(juce::Graphics& g, juce::Rectangle<float> plot) const;
    void drawTransfer(juce::Graphics& g, juce::Rectangle<float> plot) const;
    void drawDeEsser(juce::Graphics& g, juce::Rectangle<float> plot, float reductionDb) const;
    void drawMeter(juce::Graphics& g, juce::Rectangle<float> column, float reductionDb) const;
    void strokeCurve(juce::Graphics& g, const juce::Path& curve) const;

    juce::AudioProcessorValueTreeState& valueTreeState;
    const int kind;
    const std::atomic<float>* reductionSource;
    std::function<double()> sampleRateFunction;
    juce::Colour accentColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DynamicsVisual)
};
