#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

/*  The live card of the reverb, delay, saturation and width editors: what the current settings do
    (decay envelope, echo pattern, transfer curve or stereo field) with a one-line caption.

    It reads only parameter values, afresh at every paint, so nothing crosses from the audio thread;
    it has no timer (the editor repaints it). Message thread only. A card smaller than 175 x 100
    shows nothing but itself.
*/
class EffectVisual : public juce::Component
{
public:
    /** `kind` is the plug-in kind: 7 reverb, 8 delay, 9 saturation, anything else width. */
    EffectVisual(juce::AudioProcessorValueTreeState& state, int pluginKind);
    ~EffectVisual() override;

    void paint(juce::Graphics& g) override;

    /** The caption that paint draws under the plot for the current parameter values. */
    juce::String captionText() const;

    /** One echo bar of the delay's pattern: its time in ms, its linear level and its side. */
    struct Echo
    {
        float timeMs = 0.0f, level = 0.0f;
        bool right = false;
    };

    /** The delay's repeats as drawn, before the ones later than the span are left out: at most 16
        (eight repeats, two sides in stereo), none when the mix is 0. Returns how many it wrote. */
    static int echoPattern(float timeMs, float feedback, float mix, bool pingPong, float rightRatio,
                           std::array<Echo, 16>& echoes) noexcept;

private:
    void drawReverb(juce::Graphics& g, juce::Rectangle<float> plot);
    void drawDelay(juce::Graphics& g, juce::Rectangle<float> plot);
    void drawSaturation(juce::Graphics& g, juce::Rectangle<float> plot);
    void drawWidth(juce::Graphics& g, juce::Rectangle<float> plot);
    void caption(juce::Graphics& g, juce::Rectangle<float> plot, const juce::String& text);

    /** A parameter's current value in its own units; 0 when the kind has no such parameter. */
    float value(const char* parameterID) const;

    juce::String reverbCaption() const;
    juce::String delayCaption() const;
    juce::String saturationCaption() const;
    juce::String widthCaption() const;

    juce::AudioProcessorValueTreeState& valueTreeState;
    const int kind;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(EffectVisual)
};
