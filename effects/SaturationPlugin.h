#pragma once

#include "effects/dsp/Saturation.h"
#include "framework/LatencyAlignedBypass.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>

/*  The saturation's configuration of the processor: "Quenlow Saturation".

    The curve runs at four times the host rate between JUCE's half-band IIR oversampler stages,
    so the harmonics it creates above the host's Nyquist frequency are filtered away instead of
    folding back into the audible band. The oversampler's latency, rounded to whole samples, is
    reported to the host, and the host's bypass outputs the dry input delayed by exactly that
    latency (LatencyAlignedBypass). While bypassed, the oversampler and the curve do not run: their
    filters resume from where they stopped.

    prepareToPlay builds the oversampler for the largest block and sizes the bypass ring; the
    audio thread allocates nothing.
*/
struct SaturationPlugin : LatencyAlignedBypass
{
    static constexpr PluginKind pluginKind = PluginKind::saturation;
    static constexpr const char* name = "Quenlow Saturation";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = true;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        mode,
        drive,
        tone,
        mix,
        out,
        autogain,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        choiceParameter("mode", "Mode", { "Tube", "Tape", "Clip" }, 0),
        floatParameter("drive", "Drive", 0.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("tone", "Tone", -6.0f, 6.0f, 0.1f, 0.0f, "dB"),
        floatParameter("mix", "Mix", 0.0f, 100.0f, 1.0f, 100.0f, "%"),
        floatParameter("out", "Output", -24.0f, 24.0f, 0.1f, 0.0f, "dB"),
        choiceParameter("autogain", "Auto gain", { "Off", "On" }, 1),
    };

    /** Four times the host rate. */
    static constexpr int oversamplingFactor = 4;
    static_assert(drovane::fx::Saturation::highestSampleRate ==
                      oversamplingFactor * quenlow::highestSampleRate,
                  "the engine must accept the oversampled form of every host rate");

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
    void processBlockBypassed(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus);

    /** The saturation's record from the host's current values. */
    static drovane::fx::Saturation::Parameters readParameters(const ProcessorShell& processor) noexcept;

    drovane::fx::Saturation saturationEngine;
    std::unique_ptr<juce::dsp::Oversampling<float>> oversampling;

private:
    /** The block size the oversampler was sized for; longer blocks are processed in chunks. */
    int oversamplerBlockSize = 0;
};

extern template class VocalProcessor<SaturationPlugin>;
