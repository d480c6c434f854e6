#pragma once

#include "dynamics/dsp/DeEsser.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The de-esser's configuration of the processor: "Quenlow De-esser".

    De-esses the main bus in place and publishes the reduction of the de-esser's last update
    point in meterReadings[0] after every block. The host's bypass passes the audio unchanged.
*/
struct DeEsserPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::deEsser;
    static constexpr const char* name = "Quenlow De-esser";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        freq,
        q,
        threshold,
        ratio,
        range,
        attack,
        release,
        detect,
        shape,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        floatParameter("freq", "Frequency", 200.0f, 16000.0f, 1.0f, 6500.0f, "Hz"),
        floatParameter("q", "Width (Q)", 0.25f, 8.0f, 0.01f, 1.0f, ""),
        floatParameter("threshold", "Threshold", -80.0f, 0.0f, 0.1f, -24.0f, "dB"),
        floatParameter("ratio", "Ratio", 1.0f, 20.0f, 0.1f, 4.0f, ":1"),
        floatParameter("range", "Max reduction", 0.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("attack", "Attack", 0.1f, 200.0f, 0.1f, 2.0f, "ms"),
        floatParameter("release", "Release", 5.0f, 2000.0f, 1.0f, 80.0f, "ms"),
        choiceParameter("detect", "Detection", { "Absolute", "Relative" }, 0),
        choiceParameter("shape", "Shape", { "Bell", "High shelf" }, 0),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);

    /** The de-esser's record from the host's current values. */
    static drovane::DeEsser::Parameters readParameters(const ProcessorShell& processor) noexcept;
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);

    drovane::DeEsser deEsser;
};

extern template class VocalProcessor<DeEsserPlugin>;
