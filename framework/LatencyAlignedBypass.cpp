#include "framework/LatencyAlignedBypass.h"

#include <algorithm>
#include <utility>

void LatencyAlignedBypass::prepareBypass(ProcessorShell& processor, int latency)
{
    processor.setLatencySamples(latency);

    if (bypassDelay.getNumChannels() != 2 || bypassDelay.getNumSamples() != latency)
        bypassDelay.setSize(2, latency);
    bypassDelay.clear();
    bypassDelayPosition = 0;
}

void LatencyAlignedBypass::recordDry(const juce::AudioBuffer<float>& mainBus) noexcept
{
    const int numChannels = std::min(mainBus.getNumChannels(), 2);
    const int numSamples = mainBus.getNumSamples();
    const int ringLength = bypassDelay.getNumSamples();
    if (ringLength == 0 || numSamples == 0)
        return;

    int position = bypassDelayPosition;
    for (int c = 0; c < numChannels; ++c)
    {
        const float* dry = mainBus.getReadPointer(c);
        float* ring = bypassDelay.getWritePointer(c);
        position = bypassDelayPosition;
        for (int i = 0; i < numSamples; ++i)
        {
            ring[position] = dry[i];
            if (++position == ringLength)
                position = 0;
        }
    }
    bypassDelayPosition = position;
}

void LatencyAlignedBypass::playDelayedDry(juce::AudioBuffer<float>& mainBus) noexcept
{
    const int numChannels = std::min(mainBus.getNumChannels(), 2);
    const int numSamples = mainBus.getNumSamples();
    const int ringLength = bypassDelay.getNumSamples();
    if (ringLength == 0 || numSamples == 0)
        return;

    int position = bypassDelayPosition;
    for (int c = 0; c < numChannels; ++c)
    {
        float* audio = mainBus.getWritePointer(c);
        float* ring = bypassDelay.getWritePointer(c);
        position = bypassDelayPosition;
        for (int i = 0; i < numSamples; ++i)
        {
            std::swap(ring[position], audio[i]);
            if (++position == ringLength)
                position = 0;
        }
    }
    bypassDelayPosition = position;
}
