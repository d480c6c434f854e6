#include "dynamics/CompressorPlugin.h"

#include "dynamics/DynamicsEditorViews.h"
#include "dynamics/SidechainKey.h"
#include "dynamics/ui/CompressionHistoryView.h"
#include "dynamics/ui/DynamicsVisual.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>

void CompressorPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    compressor.setParameters(readParameters(processor));
    compressor.prepare(sampleRate);
    history.restartClock(sampleRate);
}

qn::dynamics::CompressorParameters CompressorPlugin::readParameters(const ProcessorShell& processor) noexcept
{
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
    return parameters;
}

void CompressorPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                    juce::AudioBuffer<float>& buffer)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    const float* keys[2];
    const bool keyed = findSidechainKey(processor, buffer, processor.raw(external), keys);

    compressor.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        compressor.snapToTargets();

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

    setup.createViews = [](VocalEditor& editor)
    {
        addDynamicsVisual(editor, pluginKind);
        auto& processor = static_cast<VocalProcessor<CompressorPlugin>&>(editor.processorRef);
        editor.historyView = std::make_unique<CompressionHistoryView>(processor.kind.history);
        editor.addAndMakeVisible(*editor.historyView);
    };

    // The history on the left, the curve and meter on the right.
    setup.placeViews = [](VocalEditor& editor, juce::Rectangle<int> row)
    {
        editor.historyView->setBounds(
            row.removeFromLeft(std::min(row.getWidth(), (int)(0.62f * (float)row.getWidth()))));
        row.removeFromLeft(8);
        if (editor.dynamicsVisual != nullptr)
            editor.dynamicsVisual->setBounds(row);
    };
    return setup;
}

template class VocalProcessor<CompressorPlugin>;
