#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace bench
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

/*  One second of a quiet vocal-like mix of partials and noise, rendered once before any timing:
    generating it per block would cost more than the fastest processors themselves. */
struct SignalBank
{
    static constexpr int length = static_cast<int>(sampleRate);
    std::vector<float> left = std::vector<float>(length), right = std::vector<float>(length);

    SignalBank()
    {
        unsigned seed = 12345u;
        for (int i = 0; i < length; ++i)
        {
            const double t = static_cast<double>(i) / sampleRate;
            seed = seed * 1664525u + 1013904223u;
            const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.05f;
            const float tone = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * t) +
                                                  0.2 * std::sin(2.0 * M_PI * 3300.0 * t) +
                                                  0.1 * std::sin(2.0 * M_PI * 7100.0 * t));
            left[(size_t)i] = tone + noise;
            right[(size_t)i] = 0.9f * tone - noise;
        }
    }

    static const SignalBank& get()
    {
        static const SignalBank bank;
        return bank;
    }
};

/** A stereo pair of blocks; fill() copies the next stretch of the prepared signal into them. */
struct StereoBlock
{
    std::vector<float> left = std::vector<float>(blockSize), right = std::vector<float>(blockSize);
    float* channels[2]{ left.data(), right.data() };

    void fill(long long& clock)
    {
        const auto& bank = SignalBank::get();
        for (int i = 0; i < blockSize; ++i, ++clock)
        {
            const auto at = static_cast<size_t>(clock % SignalBank::length);
            left[(size_t)i] = bank.left[at];
            right[(size_t)i] = bank.right[at];
        }
    }
};

/** Reports how many seconds of audio were processed per second of CPU time. */
inline void reportRealtimeFactor(benchmark::State& state, long long framesProcessed)
{
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(framesProcessed) / sampleRate, benchmark::Counter::kIsRate);
}
} // namespace bench
