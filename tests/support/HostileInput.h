#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

/*  What a host with a glitching audio path hands a plug-in: a speech-like programme with a burst of
    bad samples one second in, and the windows in which a plug-in must be back to normal after it.
    Shared by the host-level check of every bundle and the processor-level check of the meter's
    readings, so both feed exactly the same cases. No JUCE. */
namespace testing_support::hostile
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int burstStart = 48000; // one second of programme first: envelopes and tails are running

/** One case: `length` samples from burstStart replaced by `value`, its sign following a 1 kHz square
    (the right channel a quarter period later, so that the channels' sum and difference both see
    it) when `square` is set. */
struct Case
{
    const char* name;
    float value;
    bool square;
    int length;

    int end() const noexcept { return burstStart + length; }
};

constexpr int burstLength = 4800; // 0.1 s

inline const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        { "0.1 s of NaN", std::numeric_limits<float>::quiet_NaN(), false, burstLength },
        { "0.1 s of +-Inf", std::numeric_limits<float>::infinity(), true, burstLength },
        { "0.1 s of +-1e30", 1.0e30f, true, burstLength },
        { "0.1 s of +-1e-40", 1.0e-40f, true, burstLength },
        { "0.1 s of DC 1.0", 1.0f, false, burstLength },
        { "0.1 s of a full-scale square", 1.0f, true, burstLength },
        { "one NaN sample", std::numeric_limits<float>::quiet_NaN(), false, 1 },
        { "one sample of the largest float", FLT_MAX, false, 1 },
    };
    return all;
}

/** Samples after the end of a burst: where the output must be back within -60 dB of a clean run,
    where a reverb or delay must have rung the burst out to 20 dB below the programme, and where the
    meter's readings are compared. */
constexpr int recoveredFrom = 43200, recoveredTo = 48000;      // 0.9 ... 1.0 s
constexpr int rungOutFrom = 115200, rungOutTo = 139200;        // 2.4 ... 2.9 s
constexpr int momentaryAfter = 48000, shortTermAfter = 168000; // 1 s, 3.5 s

/** Long enough for every window of the longest burst. */
constexpr int totalLength = burstStart + burstLength + shortTermAfter + 4800;

struct Stereo
{
    std::vector<float> left, right;
};

/** Continuous speech-like stereo programme around -20 dBFS: voiced syllables on a 100 ... 220 Hz
    glottal source through a moving low-pass, sibilant fricatives (differentiated noise), short gaps
    of breath noise; the right channel a little quieter. The same length always gives the same
    signal. */
inline Stereo speechLike(int length)
{
    Stereo s;
    s.left.reserve((std::size_t)length);
    s.right.reserve((std::size_t)length);
    std::uint32_t seed = 0x2545f491u;
    const auto uniform = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return (double)(seed >> 8) / 16777216.0;
    };
    constexpr double twoPi = 6.283185307179586;
    double phase = 0.0, voice = 0.0, previousWhite = 0.0;
    const auto push = [&s](double l, double r)
    {
        s.left.push_back((float)l);
        s.right.push_back((float)r);
    };
    while ((int)s.left.size() < length)
    {
        const int syllable = (int)((0.14 + 0.14 * uniform()) * sampleRate);
        const int gap = (int)((0.02 + 0.04 * uniform()) * sampleRate);
        const bool fricative = uniform() < 0.35;
        const double f0 = 100.0 + 120.0 * uniform();
        const double cutoff = 1.0 - std::exp(-twoPi * (600.0 + 2400.0 * uniform()) / sampleRate);
        const double emphasis = 0.12 + 0.12 * uniform();
        for (int n = 0; n < syllable && (int)s.left.size() < length; ++n)
        {
            const double envelope = emphasis * std::sin(3.141592653589793 * n / syllable);
            double x;
            if (fricative)
            {
                const double white = uniform() - 0.5;
                x = 1.2 * (white - previousWhite);
                previousWhite = white;
            }
            else
            {
                phase += f0 / sampleRate;
                phase -= std::floor(phase);
                voice += cutoff * (2.0 * phase - 1.0 - voice);
                x = 2.0 * voice;
            }
            const double breath = 0.002 * (uniform() - 0.5);
            push(envelope * x + breath, 0.8 * envelope * x + breath);
        }
        for (int n = 0; n < gap && (int)s.left.size() < length; ++n)
            push(0.002 * (uniform() - 0.5), 0.002 * (uniform() - 0.5));
    }
    return s;
}

/** The programme with the case's burst written over it. */
inline Stereo withBurst(const Stereo& programme, const Case& c)
{
    Stereo s = programme;
    constexpr int halfPeriod = 24; // 1 kHz at 48 kHz
    for (int i = 0; i < c.length; ++i)
    {
        const auto sign = [&c](int k) { return ! c.square || (k / halfPeriod) % 2 == 0 ? 1.0f : -1.0f; };
        s.left[(std::size_t)(burstStart + i)] = sign(i) * c.value;
        s.right[(std::size_t)(burstStart + i)] = sign(i + halfPeriod / 2) * c.value;
    }
    return s;
}

/** RMS of a - b over [from, to), relative to the RMS of b there, in dB. */
inline double differenceDb(const std::vector<float>& a, const std::vector<float>& b, int from, int to)
{
    double difference = 0.0, reference = 0.0;
    for (int i = from; i < to; ++i)
    {
        const double d = (double)a[(std::size_t)i] - (double)b[(std::size_t)i];
        difference += d * d;
        reference += (double)b[(std::size_t)i] * b[(std::size_t)i];
    }
    return 10.0 * std::log10((difference + 1e-300) / (reference + 1e-300));
}
} // namespace testing_support::hostile
