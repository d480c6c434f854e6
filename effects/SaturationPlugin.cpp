#include "effects/SaturationPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>
#include <cmath>

void SaturationPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize)
{
    const int outs = processor.getTotalNumOutputChannels();

    oversampling = std::make_unique<juce::dsp::Oversampling<float>>(
        static_cast<size_t>(std::max(outs, 1)), 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR,
        true, false);
    oversamplerBlockSize = std::max(maximumBlockSize, 1);
    oversampling->initProcessing(static_cast<size_t>(oversamplerBlockSize));

    // Prepared at the host's current values, so it starts there without glides.
    saturationEngine.setParameters(readParameters(processor));
    saturationEngine.prepare(oversamplingFactor * sampleRate, static_cast<size_t>(outs));

    // Hosts take whole samples; the default rounding mode sends halves to the even neighbour.
    prepareBypass(processor, static_cast<int>(std::lrint(oversampling->getLatencyInSamples())));
}

drovane::fx::Saturation::Parameters SaturationPlugin::readParameters(const ProcessorShell& processor) noexcept
{
    drovane::fx::Saturation::Parameters p;
    p.mode = static_cast<int>(processor.raw(mode));
    p.drive = processor.raw(drive);
    p.tone = processor.raw(tone);
    p.mix = processor.raw(mix) * 0.01f;
    p.out = processor.raw(out);
    p.autoGain = processor.raw(autogain) > 0.5f;
    return p;
}

void SaturationPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                    juce::AudioBuffer<float>& buffer)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    saturationEngine.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        saturationEngine.snapToTargets();

    // Nothing can run before the first prepareToPlay, or on more channels than were prepared
    // (the oversampler's buffers would overrun). The block then passes as the bypass passes it:
    // the dry input delayed by the reported latency, so it stays aligned with the rest.
    if (oversampling == nullptr || static_cast<size_t>(numChannels) > oversampling->numChannels)
    {
        playDelayedDry(mainBus);
        return;
    }

    // The dry input goes into the ring first, so a switch to bypass continues from it.
    recordDry(mainBus);

    // A host that breaks its promise of the largest block gets the block in chunks rather than
    // an overrun of the oversampler's buffers.
    for (int start = 0; start < numSamples; start += oversamplerBlockSize)
    {
        const int length = std::min(oversamplerBlockSize, numSamples - start);
        juce::dsp::AudioBlock<float> block(mainBus.getArrayOfWritePointers(),
                                           static_cast<size_t>(numChannels), static_cast<size_t>(start),
                                           static_cast<size_t>(length));

        auto upsampled = oversampling->processSamplesUp(block);
        float* channels[2] = { upsampled.getChannelPointer(0),
                               upsampled.getNumChannels() > 1 ? upsampled.getChannelPointer(1) : nullptr };
        saturationEngine.process(channels, upsampled.getNumSamples());
        oversampling->processSamplesDown(block);
    }
}

void SaturationPlugin::processBlockBypassed(ProcessorShell&, juce::AudioBuffer<float>& mainBus)
{
    playDelayedDry(mainBus);
}

VocalEditor::Setup SaturationPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind, "Double-click a dial to reset it. Level-match before comparing.");
}

template class VocalProcessor<SaturationPlugin>;
