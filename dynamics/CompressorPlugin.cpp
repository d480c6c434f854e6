#include "dynamics/CompressorPlugin.h"

#include "dynamics/SidechainKey.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>

void CompressorPlugin::prepareToPlay(ProcessorShell&, double sampleRate, int)
{
    compressor.prepare(sampleRate);
    history.restartClock(sampleRate);
}

void CompressorPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                    juce::AudioBuffer<float>& buffer)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    const float* keys[2];
    const bool keyed = findSidechainKey(processor, buffer, processor.raw(external), keys);

    qn::dynamics::CompressorParameters parameters;
    parameters.threshold = processor.raw(threshold);
    parameters.ratio = processor.raw(ratio);
    parameters.attack = processor.raw(attack);
    parameters.release = processor.raw(release);
    parameters.knee = processor.raw(knee);
    parameters.makeup = processor.raw(makeup);
    parameters.mix = processor.raw(mix) * 0.01f;
    parameters.hpf = processor.raw(hpf);
    parameters.link = processor.raw(link) * 0.01f;
    compressor.setParameters(parameters);

    float* const* main = mainBus.getArrayOfWritePointers();
    for (int start = 0; start < numSamples; start += chunkSize)
    {
        const int n = std::min(numSamples - start, chunkSize);
        float* channels[2] = { main[0] + start, numChannels == 2 ? main[1] + start : nullptr };
        const float* chunkKeys[2] = { keys[0] != nullptr ? keys[0] + start : nullptr,
                                      keys[1] != nullptr ? keys[1] + start : nullptr };
        const float* const* keyChannels = keyed ? chunkKeys : nullptr;

        if (history.beginChunk())
        {
            history.captureInputPeaks(channels, numChannels, n);
            compressor.process(channels, numChannels, n, keyChannels, history.gainReductions);
            history.pushOutput(channels, numChannels, n);
        }
        else
        {
            compressor.process(channels, numChannels, n, keyChannels);
        }
    }

    processor.publish(0, compressor.lastReduction);
}

VocalEditor::Setup CompressorPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    return setup;
}

template class VocalProcessor<CompressorPlugin>;
