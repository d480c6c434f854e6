#pragma once

#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The equaliser's configuration of the processor: "Quenlow EQ", with the sidechain key bus. */
struct EqualiserPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::equaliser;
    static constexpr const char* name = "Quenlow EQ";
    static constexpr bool hasSidechain = true;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        hp,
        lsf,
        lsg,
        b1f,
        b1g,
        b1q,
        b2f,
        b2g,
        b2q,
        b3f,
        b3g,
        b3q,
        hsf,
        hsg,
        lp,
        out,
        d1on,
        d1th,
        d1ratio,
        d1range,
        d1attack,
        d1release,
        d2on,
        d2th,
        d2ratio,
        d2range,
        d2attack,
        d2release,
        d3on,
        d3th,
        d3ratio,
        d3range,
        d3attack,
        d3release,
        key,
        numParameters
    };

    static constexpr std::array<ParameterSpec, numParameters> parameters{
        floatParameter("hp", "High-pass (0 = off)", 0.0f, 500.0f, 1.0f, 0.0f, "Hz"),
        floatParameter("lsf", "Low shelf freq", 30.0f, 1000.0f, 1.0f, 120.0f, "Hz"),
        floatParameter("lsg", "Low shelf gain", -18.0f, 18.0f, 0.1f, 0.0f, "dB"),
        floatParameter("b1f", "Bell 1 freq", 30.0f, 18000.0f, 1.0f, 300.0f, "Hz"),
        floatParameter("b1g", "Bell 1 gain", -18.0f, 18.0f, 0.1f, 0.0f, "dB"),
        floatParameter("b1q", "Bell 1 Q", 0.2f, 10.0f, 0.01f, 1.0f, ""),
        floatParameter("b2f", "Bell 2 freq", 30.0f, 18000.0f, 1.0f, 1500.0f, "Hz"),
        floatParameter("b2g", "Bell 2 gain", -18.0f, 18.0f, 0.1f, 0.0f, "dB"),
        floatParameter("b2q", "Bell 2 Q", 0.2f, 10.0f, 0.01f, 1.0f, ""),
        floatParameter("b3f", "Bell 3 freq", 30.0f, 18000.0f, 1.0f, 5000.0f, "Hz"),
        floatParameter("b3g", "Bell 3 gain", -18.0f, 18.0f, 0.1f, 0.0f, "dB"),
        floatParameter("b3q", "Bell 3 Q", 0.2f, 10.0f, 0.01f, 1.0f, ""),
        floatParameter("hsf", "High shelf freq", 1000.0f, 20000.0f, 1.0f, 10000.0f, "Hz"),
        floatParameter("hsg", "High shelf gain", -18.0f, 18.0f, 0.1f, 0.0f, "dB"),
        floatParameter("lp", "Low-pass (0 = off)", 0.0f, 20000.0f, 1.0f, 0.0f, "Hz"),
        floatParameter("out", "Output", -24.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("d1on", "Band 1 dynamic", 0.0f, 1.0f, 1.0f, 0.0f, ""),
        floatParameter("d1th", "Band 1 threshold", -80.0f, 0.0f, 0.1f, -24.0f, "dBFS"),
        floatParameter("d1ratio", "Band 1 ratio", 1.0f, 10.0f, 0.1f, 2.0f, ":1"),
        floatParameter("d1range", "Band 1 max reduction", 0.0f, 18.0f, 0.1f, 3.0f, "dB"),
        floatParameter("d1attack", "Band 1 attack", 0.1f, 200.0f, 0.1f, 5.0f, "ms"),
        floatParameter("d1release", "Band 1 release", 5.0f, 2000.0f, 1.0f, 100.0f, "ms"),
        floatParameter("d2on", "Band 2 dynamic", 0.0f, 1.0f, 1.0f, 0.0f, ""),
        floatParameter("d2th", "Band 2 threshold", -80.0f, 0.0f, 0.1f, -24.0f, "dBFS"),
        floatParameter("d2ratio", "Band 2 ratio", 1.0f, 10.0f, 0.1f, 2.0f, ":1"),
        floatParameter("d2range", "Band 2 max reduction", 0.0f, 18.0f, 0.1f, 3.0f, "dB"),
        floatParameter("d2attack", "Band 2 attack", 0.1f, 200.0f, 0.1f, 5.0f, "ms"),
        floatParameter("d2release", "Band 2 release", 5.0f, 2000.0f, 1.0f, 100.0f, "ms"),
        floatParameter("d3on", "Band 3 dynamic", 0.0f, 1.0f, 1.0f, 0.0f, ""),
        floatParameter("d3th", "Band 3 threshold", -80.0f, 0.0f, 0.1f, -24.0f, "dBFS"),
        floatParameter("d3ratio", "Band 3 ratio", 1.0f, 10.0f, 0.1f, 2.0f, ":1"),
        floatParameter("d3range", "Band 3 max reduction", 0.0f, 18.0f, 0.1f, 3.0f, "dB"),
        floatParameter("d3attack", "Band 3 attack", 0.1f, 200.0f, 0.1f, 5.0f, "ms"),
        floatParameter("d3release", "Band 3 release", 5.0f, 2000.0f, 1.0f, 100.0f, "ms"),
        choiceParameter("key", "Dynamic detector", { "Input", "Sidechain" }, 0),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
};

extern template class VocalProcessor<EqualiserPlugin>;
