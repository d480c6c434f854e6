#pragma once

#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"
#include "meter/dsp/LoudnessMeter.h"

/*  The loudness meter's configuration of the processor: "Quenlow Meter", which has no parameters.

    Passes the audio through untouched and measures it (a mono bus as left with a silent right);
    publishes momentary, short-term and integrated loudness and sample peak in meterReadings
    about every 100 ms of audio, on whole blocks, the first on the first block after
    prepareToPlay. A reset requested by the editor clears the measurement at the start of the
    next processed block.
*/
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

    static constexpr std::array<ParameterDefinition, numParameters> parameters{};

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);

    dvn::master::LoudnessMeter loudnessMeter;
};

extern template class VocalProcessor<MeterPlugin>;
