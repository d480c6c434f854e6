#pragma once

#include "dynamics/dsp/CompressionHistory.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <random>

/*  Helpers for the tests of the dynamics views: a voice-like test signal, entries written into a
    history the way the compressor's processBlock writes them, and pixel predicates for renders. */
namespace testing_support
{
/** Voice-like input: syllables of a buzzy 170 Hz tone with sibilant noise bursts at levels
    between about -30 and -4 dBFS, separated by short near-silent gaps. */
inline void fillVoice(juce::AudioBuffer<float>& buffer, double sampleRate, long long& clock)
{
    std::minstd_rand random(7u + (unsigned)clock);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const long long syllable = (long long)(0.22 * sampleRate);
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++clock)
    {
        const long long index = clock / syllable;
        const double position = (double)(clock % syllable) / (double)syllable;
        const double levelDb = -4.0 - (double)((index * 37) % 27);
        const double envelope = position < 0.8 ? std::sin(3.14159265 * position / 0.8) : 0.0;
        const double t = (double)clock / sampleRate;
        double voice = 0.0;
        for (int h = 1; h <= 6; ++h)
            voice += std::sin(6.283185307 * 170.0 * h * t) / h;
        const bool sibilant = index % 4 == 2 && position > 0.5;
        const double sample = std::pow(10.0, levelDb / 20.0) * envelope *
                              (0.5 * voice + (sibilant ? 0.6 * noise(random) : 0.0));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample(c, i, (float)(c == 0 ? sample : 0.9 * sample));
    }
}

/** Writes `count` entries as the compressor's processBlock would, one per 800-sample chunk at
    48 kHz: every sample of entry k has the input peak `input`, the output peak `output` and the
    reduction `reduction(k)` dB. */
template <typename Reduction>
void writeEntries(CompressionHistory& history, int count, float input, float output, Reduction&& reduction)
{
    constexpr int samplesPerEntry = 800;
    float samples[samplesPerEntry];
    for (auto& s : samples)
        s = output;
    float* channels[1] = { samples };
    for (int k = 0; k < count; ++k)
    {
        if (! history.beginChunk())
            return;
        for (int i = 0; i < samplesPerEntry; ++i)
        {
            history.inputPeaks[i] = input;
            history.gainReductions[i] = reduction(k);
        }
        history.pushOutput(channels, 1, samplesPerEntry);
    }
}

inline void writeEntries(CompressionHistory& history, int count, float input = 0.5f, float output = 0.25f,
                         float reductionDb = 3.0f)
{
    writeEntries(history, count, input, output, [reductionDb](int) { return reductionDb; });
}

/** A pixel of the accent colour or of a gradient darkened from it. */
inline bool isAccentLike(juce::Colour c)
{
    return c.getGreen() > 110 && c.getGreen() > c.getRed() + 50;
}

inline bool isColour(juce::Colour pixel, juce::uint32 argb)
{
    return pixel.getARGB() == argb;
}

/** Pixels of the image inside area (whole pixels) that satisfy the predicate. */
template <typename Predicate>
int countPixels(const juce::Image& image, juce::Rectangle<int> area, Predicate&& predicate)
{
    area = area.getIntersection(image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (predicate(image.getPixelAt(x, y)))
                ++n;
    return n;
}
} // namespace testing_support
