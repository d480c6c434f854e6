#pragma once

#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The loudness meter's configuration of the processor: "Quenlow Meter", which has no parameters. */
struct MeterPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::meter;
    static constexpr const char* name = "Quenlow Meter";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    enum Parameter
    {

        numParameters
    };

    static constexpr std::array<ParameterSpec, numParameters> parameters{

    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
};

extern template class VocalProcessor<MeterPlugin>;
