#pragma once

#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The saturation's configuration of the processor: "Quenlow Saturation". */
struct SaturationPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::saturation;
    static constexpr const char* name = "Quenlow Saturation";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = false;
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

    static constexpr std::array<ParameterSpec, numParameters> parameters{
        choiceParameter("mode", "Mode", { "Tube", "Tape", "Clip" }, 0),
        floatParameter("drive", "Drive", 0.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("tone", "Tone", -6.0f, 6.0f, 0.1f, 0.0f, "dB"),
        floatParameter("mix", "Mix", 0.0f, 100.0f, 1.0f, 100.0f, "%"),
        floatParameter("out", "Output", -24.0f, 24.0f, 0.1f, 0.0f, "dB"),
        choiceParameter("autogain", "Auto gain", { "Off", "On" }, 1),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
};

extern template class VocalProcessor<SaturationPlugin>;
