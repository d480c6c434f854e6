#pragma once

#include "dynamics/dsp/Gate.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The gate's configuration of the processor: "Quenlow Gate", keyable by the sidechain.

    Gates the main bus in place, in one call per block whatever its length (the gate needs no
    scratch storage), keyed by the sidechain when "external" is on and the host delivers one,
    and publishes the gain reduction in meterReadings[0] after every block.
*/
struct GatePlugin
{
    static constexpr PluginKind pluginKind = PluginKind::gate;
    static constexpr const char* name = "Quenlow Gate";
    static constexpr bool hasSidechain = true;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        threshold,
        range,
        ratio,
        attack,
        hold,
        release,
        hysteresis,
        hpf,
        link,
        external,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        floatParameter("threshold", "Threshold", -90.0f, 0.0f, 0.1f, -45.0f, "dB"),
        floatParameter("range", "Range", 0.0f, 80.0f, 0.1f, 0.0f, "dB"),
        floatParameter("ratio", "Ratio", 1.0f, 20.0f, 0.1f, 4.0f, ":1"),
        floatParameter("attack", "Attack", 0.1f, 200.0f, 0.1f, 5.0f, "ms"),
        floatParameter("hold", "Hold", 0.0f, 2000.0f, 1.0f, 60.0f, "ms"),
        floatParameter("release", "Release", 5.0f, 2000.0f, 1.0f, 150.0f, "ms"),
        floatParameter("hysteresis", "Hysteresis", 0.0f, 24.0f, 0.1f, 3.0f, "dB"),
        floatParameter("hpf", "Detector high-pass", 0.0f, 2000.0f, 1.0f, 0.0f, "Hz"),
        floatParameter("link", "Stereo link", 0.0f, 100.0f, 1.0f, 100.0f, "%"),
        floatParameter("external", "External key (0 = off)", 0.0f, 1.0f, 1.0f, 0.0f, ""),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);

    /** The gate's record from the host's current values. */
    static qn::dynamics::GateParameters readParameters(const ProcessorShell& processor) noexcept;
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);

    qn::dynamics::Gate gate;
};

extern template class VocalProcessor<GatePlugin>;
