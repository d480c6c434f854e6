#include "eq/EqualiserPlugin.h"

#include "dynamics/SidechainKey.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>

void EqualiserPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    equaliser.setParameters(readParameters(processor));
    equaliser.prepare(sampleRate, processor.getTotalNumOutputChannels());
    spectrumCollector.setSampleRate(sampleRate);
}

drovane::ParametricEQ::Parameters EqualiserPlugin::readParameters(const ProcessorShell& processor) noexcept
{
    const auto raw = [&processor](int index) { return processor.raw(index); };

    drovane::ParametricEQ::Parameters p;
    p.highPassOn = raw(hp) > 0.0f;
    p.highPassFreq = raw(hp);
    p.lowShelfFreq = raw(lsf);
    p.lowShelfGain = raw(lsg);
    p.lowShelfQ = 0.707f;
    for (int b = 0; b < 3; ++b)
    {
        const int first = b1f + 3 * b;
        p.bells[(size_t)b] = { raw(first), raw(first + 1), raw(first + 2) };
    }
    p.highShelfFreq = raw(hsf);
    p.highShelfGain = raw(hsg);
    p.highShelfQ = 0.707f;
    p.lowPassOn = raw(lp) > 0.0f;
    p.lowPassFreq = raw(lp);
    p.outputDb = raw(out);
    for (int b = 0; b < 3; ++b)
    {
        const int first = d1on + 6 * b;
        p.dynamics[(size_t)b] = { raw(first) > 0.5f, raw(first + 1), raw(first + 2),
                                  raw(first + 3),    raw(first + 4), raw(first + 5) };
    }
    return p;
}

void EqualiserPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                   juce::AudioBuffer<float>& buffer)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = mainBus.getNumSamples();
    float* const* channels = mainBus.getArrayOfWritePointers();
    const auto push = [&](SpectrumCollector::Queue& queue)
    {
        if (spectrumCollector.isActive() && numChannels > 0 && numSamples > 0 && channels[0] != nullptr)
            SpectrumCollector::pushFrames(queue, channels[0], numChannels >= 2 ? channels[1] : channels[0],
                                          numSamples);
    };

    const float* keys[2];
    const bool keyed = findSidechainKey(processor, buffer, processor.raw(key), keys);
    const auto parameters = readParameters(processor);

    push(spectrumCollector.preQueue);

    equaliser.setParameters(parameters);
    if (processor.takeFirstBlock())
        equaliser.snapToTargets();
    // The request stays as the editor left it, so solo resumes when real-time playback returns.
    if (processor.isNonRealtime())
        equaliser.cancelSolo();
    else
        equaliser.selectSolo(soloBand.load(std::memory_order_relaxed));

    // A host may deliver fewer channels than the equaliser was prepared for: process only those.
    equaliser.process(channels, std::min(numChannels, equaliser.getNumChannels()), numSamples,
                      keyed ? keys : nullptr);

    push(spectrumCollector.postQueue);

    for (int b = 0; b < 3; ++b)
        dynamicGainReduction[(size_t)b].store(equaliser.getBandReduction(b), std::memory_order_relaxed);
}

template class VocalProcessor<EqualiserPlugin>;
