#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/*  The key of the compressor's and the gate's detectors for one block.

    A block is keyed only when the key switch is above 0.5, the processor has a second input bus,
    the host has given that bus at least one channel and the block's buffer really holds those
    channels. keys[0] and keys[1] then point at the sidechain's first and second channels; a mono
    sidechain feeds both detectors. Otherwise the result is false and the detectors listen to the
    main input. Allocates nothing (the bus view keeps its channel pointers in fixed storage).
*/
inline bool findSidechainKey(const juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer,
                             float keySwitch, const float* (&keys)[2]) noexcept
{
    keys[0] = keys[1] = nullptr;
    if (! (keySwitch > 0.5f) || processor.getBusCount(true) < 2 ||
        processor.getChannelCountOfBus(true, 1) < 1)
        return false;

    // A host hands over every channel of every enabled bus; a shorter buffer must not be read past.
    const int firstChannel = processor.getChannelIndexInProcessBlockBuffer(true, 1, 0);
    if (firstChannel + processor.getChannelCountOfBus(true, 1) > buffer.getNumChannels())
        return false;

    const auto sidechain = processor.getBusBuffer(buffer, true, 1);
    const int channels = sidechain.getNumChannels();
    if (channels < 1)
        return false;

    keys[0] = sidechain.getReadPointer(0);
    keys[1] = sidechain.getReadPointer(channels >= 2 ? 1 : 0);
    return true;
}
