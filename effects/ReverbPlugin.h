#pragma once

#include "effects/dsp/Reverb.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The reverb's configuration of the processor: "Quenlow Reverb". Its tail, from the decay and
    pre-delay, is reported to the host; the host's bypass passes the audio unchanged and pauses
    the tank. */
struct ReverbPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::reverb;
    static constexpr const char* name = "Quenlow Reverb";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = true;

    enum Parameter
    {
        type,
        predelay,
        decay,
        damping,
        lowcut,
        highcut,
        width,
        mix,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        choiceParameter("type", "Type", { "Room", "Plate", "Hall", "Spring" }, 1),
        floatParameter("predelay", "Pre-delay", 0.0f, 250.0f, 1.0f, 20.0f, "ms"),
        skewedParameter("decay", "Decay", 0.2f, 10.0f, 0.01f, 0.34313908f, 1.6f, "s"),
        floatParameter("damping", "Damping", 1000.0f, 20000.0f, 1.0f, 7000.0f, "Hz"),
        floatParameter("lowcut", "Low cut", 20.0f, 1000.0f, 1.0f, 150.0f, "Hz"),
        floatParameter("highcut", "High cut", 1000.0f, 20000.0f, 1.0f, 12000.0f, "Hz"),
        floatParameter("width", "Width", 0.0f, 150.0f, 1.0f, 100.0f, "%"),
        floatParameter("mix", "Mix", 0.0f, 100.0f, 1.0f, 25.0f, "%"),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
    double getTailLengthSeconds(const ProcessorShell& processor) const;

    /** The reverb's record from the host's current values. */
    static drovane::fx::Reverb::Parameters readParameters(const ProcessorShell& processor) noexcept;

    drovane::fx::Reverb reverbEngine;
};

extern template class VocalProcessor<ReverbPlugin>;
