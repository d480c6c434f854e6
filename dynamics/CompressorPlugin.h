#pragma once

#include "dynamics/dsp/CompressionHistory.h"
#include "dynamics/dsp/Compressor.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The compressor's configuration of the processor: "Quenlow Compressor", keyable by the sidechain.

    Compresses the main bus in place, keyed by the sidechain when "external" is on and the host
    delivers one; feeds the signal history while a history view is registered; publishes the
    gain reduction in meterReadings[0] after every block. Blocks of any length are taken in
    chunks no longer than the history's scratch arrays, so nothing is allocated on the audio
    thread.
*/
struct CompressorPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::compressor;
    static constexpr const char* name = "Quenlow Compressor";
    static constexpr bool hasSidechain = true;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    enum Parameter
    {
        threshold,
        ratio,
        attack,
        release,
        knee,
        makeup,
        mix,
        hpf,
        link,
        external,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        floatParameter("threshold", "Threshold", -80.0f, 0.0f, 0.1f, -18.0f, "dB"),
        floatParameter("ratio", "Ratio", 1.0f, 20.0f, 0.1f, 1.0f, ":1"),
        floatParameter("attack", "Attack", 0.1f, 200.0f, 0.1f, 10.0f, "ms"),
        floatParameter("release", "Release", 5.0f, 2000.0f, 1.0f, 100.0f, "ms"),
        floatParameter("knee", "Knee", 0.0f, 24.0f, 0.1f, 6.0f, "dB"),
        floatParameter("makeup", "Makeup", -24.0f, 24.0f, 0.1f, 0.0f, "dB"),
        floatParameter("mix", "Mix", 0.0f, 100.0f, 1.0f, 100.0f, "%"),
        floatParameter("hpf", "Detector high-pass", 0.0f, 2000.0f, 1.0f, 0.0f, "Hz"),
        floatParameter("link", "Stereo link", 0.0f, 100.0f, 1.0f, 100.0f, "%"),
        floatParameter("external", "External key (0 = off)", 0.0f, 1.0f, 1.0f, 0.0f, ""),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);

    /** The compressor's record from the host's current values. */
    static qn::dynamics::CompressorParameters readParameters(const ProcessorShell& processor) noexcept;
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);

    /** The longest stretch handed to the compressor at once: the history's scratch length. */
    static constexpr int chunkSize = CompressionHistory::chunkSize;

    /** Written by the audio thread only; views register with it from the message thread. */
    CompressionHistory history;
    qn::dynamics::Compressor compressor;
};

extern template class VocalProcessor<CompressorPlugin>;
