#pragma once

#include "eq/dsp/ParametricEQ.h"
#include "eq/dsp/SpectrumCollector.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

#include <array>
#include <atomic>

/*  The equaliser's configuration of the processor: "Quenlow EQ", with the sidechain key bus.

    Every block it rebuilds the equaliser's settings from the raw parameter values, keys the dynamic
    bells from the sidechain when "key" asks for it and the host delivers one, queues the input
    (PRE) and the output (POST) for the spectrum display while one listens, applies the editor's
    band-solo request (cancelled while the host renders offline) and publishes the three dynamic
    reductions. Nothing here locks or allocates on the audio thread.

    Threads: the editor writes `soloBand` and attaches to `spectrumCollector`; the audio thread
    loads `soloBand` once per block and stores `dynamicGainReduction`, both relaxed. The spectrum
    collector keeps its indices on separate cache lines, so the processor is over-aligned and is
    allocated with 64-byte alignment by the aligned forms of new and delete.
*/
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

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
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

    /** The equaliser's settings as the raw parameter values give them now. */
    static drovane::ParametricEQ::Parameters readParameters(const ProcessorShell& processor) noexcept;

    /** PRE and POST frames for the spectrum display; written only by the audio thread. */
    SpectrumCollector spectrumCollector;
    /** Band solo requested by the editor: 0 off, 1 low region, 2..4 bells 1..3, 5 high region. */
    alignas(64) std::atomic<int> soloBand{ 0 };
    /** Per bell: the dynamic band's gain reduction in dB (>= 0), stored after every block. */
    std::array<std::atomic<float>, 3> dynamicGainReduction{ { 0.0f, 0.0f, 0.0f } };

    drovane::ParametricEQ equaliser;
};

extern template class VocalProcessor<EqualiserPlugin>;
