#pragma once

#include "dynamics/dsp/SamplePeakLimiter.h"
#include "framework/LatencyAlignedBypass.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The limiter's configuration of the processor: "Quenlow Limiter".

    Reports the look-ahead L as its latency and handles the host's bypass itself: bypassed, it
    outputs each channel's dry input delayed by exactly L (LatencyAlignedBypass), while the limiter
    keeps running on the input (without applying or publishing its gain), so that it resumes as if
    it had never been bypassed. Everything is sized in prepareToPlay; the audio thread allocates
    nothing.
*/
struct LimiterPlugin : LatencyAlignedBypass
{
    static constexpr PluginKind pluginKind = PluginKind::limiter;
    static constexpr const char* name = "Quenlow Limiter";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = true;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        input,
        ceiling,
        release,
        truepeak,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        floatParameter("input", "Input gain", 0.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("ceiling", "Ceiling", -20.0f, 0.0f, 0.1f, 0.0f, "dB"),
        floatParameter("release", "Release", 10.0f, 1000.0f, 1.0f, 100.0f, "ms"),
        choiceParameter("truepeak", "Peak mode", { "Sample peak", "True peak" }, 0),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
    void processBlockBypassed(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus);

    dvn::master::SamplePeakLimiter peakLimiter;

private:
    void setLimiterParameters(const ProcessorShell& processor) noexcept;
};

extern template class VocalProcessor<LimiterPlugin>;
