#pragma once

#include "ProcessorTestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>

/*  Helpers for the in-process tests of the dynamics and meter processors: bus layouts with a
    sidechain, parameters set in plain units as a host would, test tones, and running a long
    buffer through a processor in blocks without copying it. */
namespace testing_support
{
/** Main bus of 1 or 2 channels; sidechain of 0 (disabled), 1 or 2 channels where the kind has one. */
inline bool setLayout(juce::AudioProcessor& processor, int mainChannels, int sidechainChannels)
{
    const auto setOf = [](int n)
    {
        return n == 0   ? juce::AudioChannelSet::disabled()
               : n == 1 ? juce::AudioChannelSet::mono()
                        : juce::AudioChannelSet::stereo();
    };
    auto layout = processor.getBusesLayout();
    layout.inputBuses.getReference(0) = setOf(mainChannels);
    layout.outputBuses.getReference(0) = setOf(mainChannels);
    if (layout.inputBuses.size() > 1)
        layout.inputBuses.getReference(1) = setOf(sidechainChannels);
    return processor.setBusesLayout(layout);
}

/** Sets parameter `index` to a value in its own units, through the host's normalised value. */
inline void setPlain(juce::AudioProcessor& processor, int index, float value)
{
    auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]);
    setNormalised(processor, index, parameter->convertTo0to1(value));
}

/** Prepares the way a host does: the base learns the rate and block size first. */
inline void prepare(juce::AudioProcessor& processor, double sampleRate, int blockSize)
{
    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
}

inline void fillSine(juce::AudioBuffer<float>& buffer, int channel, double frequency, double sampleRate,
                     double amplitude, long long firstSample = 0)
{
    float* out = buffer.getWritePointer(channel);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        out[i] = (float)(amplitude *
                         std::sin(6.283185307179586 * frequency * (double)(firstSample + i) / sampleRate));
}

/** Runs `whole` through the processor in consecutive blocks of blockSize samples (the last one
    shorter), in place. bypassed(blockIndex) chooses the host's bypass for each block. */
inline void processInBlocks(juce::AudioProcessor& processor, juce::AudioBuffer<float>& whole, int blockSize,
                            const std::function<bool(int)>& bypassed = {})
{
    juce::MidiBuffer midi;
    int blockIndex = 0;
    for (int start = 0; start < whole.getNumSamples(); start += blockSize, ++blockIndex)
    {
        const int n = std::min(blockSize, whole.getNumSamples() - start);
        juce::AudioBuffer<float> block(whole.getArrayOfWritePointers(), whole.getNumChannels(), start, n);
        if (bypassed && bypassed(blockIndex))
            processor.processBlockBypassed(block, midi);
        else
            processor.processBlock(block, midi);
    }
}
} // namespace testing_support
