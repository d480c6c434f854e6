#pragma once

#include "framework/ProcessorShell.h"

#include <juce_audio_basics/juce_audio_basics.h>

/*  The bypass of a plug-in that reports a latency of L samples: bypassed, it outputs each main
    channel's dry input delayed by exactly L, so switching the host's bypass either way neither
    shifts the audio in time nor leaves a gap or a repeat.

    Active processing records every block's dry input into a two-channel ring of L frames
    (recordDry); bypassed processing exchanges each output sample with the ring's oldest frame
    (playDelayedDry). Both walk the same ring at the same position, so the ring always holds the
    newest L dry frames whichever path ran last. A mono bus uses ring channel 0 only.

    A kind with latency derives from it. prepareBypass runs from prepareToPlay and may allocate;
    recordDry and playDelayedDry run on the audio thread and never allocate or lock.
*/
struct LatencyAlignedBypass
{
    /** Reports `latency` to the host and sizes the ring to it, cleared, position 0. */
    void prepareBypass(ProcessorShell& processor, int latency);

    /** Writes the bus's dry samples into the ring; call before processing touches them. */
    void recordDry(const juce::AudioBuffer<float>& mainBus) noexcept;

    /** Replaces the bus's samples by the dry input of L frames earlier, keeping the new ones. */
    void playDelayedDry(juce::AudioBuffer<float>& mainBus) noexcept;

    /** Two channels x L samples: the last L dry input frames, oldest at bypassDelayPosition. */
    juce::AudioBuffer<float> bypassDelay;
    int bypassDelayPosition = 0;
};
