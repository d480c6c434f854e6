#pragma once

#include "framework/ProcessorShell.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <random>

namespace testing_support
{
/** Puts the processor into a mono or stereo main layout, keeping its sidechain bus disabled. */
inline bool setMainLayout(juce::AudioProcessor& processor, int channels)
{
    auto layout = processor.getBusesLayout();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.getReference(0) = set;
    layout.outputBuses.getReference(0) = set;
    for (int i = 1; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference(i) = juce::AudioChannelSet::disabled();
    return processor.setBusesLayout(layout);
}

/** Programme-like test input: tones, noise, a silent stretch and a few full-scale samples. */
inline void fillProgramme(juce::AudioBuffer<float>& buffer, double sampleRate, long long& clock,
                          unsigned seed = 1)
{
    std::minstd_rand random(seed + (unsigned)clock);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++clock)
    {
        const double t = (double)clock / sampleRate;
        const bool silent = (clock / 2000) % 7 == 3;
        const float tone =
            (float)(0.4 * std::sin(6.283185307 * 220.0 * t) + 0.2 * std::sin(6.283185307 * 4100.0 * t));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float v = silent ? 0.0f : tone * (c == 0 ? 1.0f : 0.8f) + noise(random);
            if (clock % 5003 == 17)
                v = c == 0 ? 1.0f : -1.0f;
            buffer.setSample(c, i, v);
        }
    }
}

inline bool finiteAndNormal(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto kind = std::fpclassify(buffer.getSample(c, i));
            if (kind != FP_NORMAL && kind != FP_ZERO)
                return false;
        }
    return true;
}

inline bool identical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample(c, i) != b.getSample(c, i))
                return false;
    return true;
}

/** Sets parameter `index` to a normalised value the way a host would. */
inline void setNormalised(juce::AudioProcessor& processor, int index, float value)
{
    auto* parameter = processor.getParameters()[index];
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(value);
    parameter->endChangeGesture();
}
} // namespace testing_support
