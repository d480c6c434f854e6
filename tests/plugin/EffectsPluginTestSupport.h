#pragma once

#include "DynamicsPluginTestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

/*  Helpers for the in-process tests of the effect processors: programme material, buffer copies
    and a play head that reports a chosen tempo. */
namespace testing_support
{
inline juce::AudioBuffer<float> programmeBuffer(int channels, int length, double sampleRate)
{
    juce::AudioBuffer<float> buffer(channels, length);
    long long clock = 0;
    fillProgramme(buffer, sampleRate, clock);
    return buffer;
}

inline juce::AudioBuffer<float> copyOf(const juce::AudioBuffer<float>& buffer)
{
    juce::AudioBuffer<float> copy;
    copy.makeCopyOf(buffer);
    return copy;
}

/** A host's transport: a position with a tempo, a position without one, or no position at all. */
class TempoPlayHead : public juce::AudioPlayHead
{
public:
    enum class Answer
    {
        tempo,
        positionWithoutTempo,
        noPosition
    };

    explicit TempoPlayHead(double bpm = 120.0, Answer answer = Answer::tempo) : bpm(bpm), answer(answer) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        ++queries;
        if (answer == Answer::noPosition)
            return {};
        PositionInfo info;
        info.setTimeInSamples(0);
        info.setIsPlaying(true);
        if (answer == Answer::tempo)
            info.setBpm(bpm);
        return info;
    }

    double bpm;
    Answer answer;
    mutable int queries = 0;
};
} // namespace testing_support
