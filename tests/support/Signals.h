#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

/*  Small signal helpers shared by the unit tests: test tones, levels and sample checks. */
namespace testing_support
{
constexpr double twoPi = 6.283185307179586;

inline std::vector<float> sine(double frequency, double sampleRate, std::size_t length,
                               double amplitude = 1.0, double phase = 0.0)
{
    std::vector<float> out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<float>(
            amplitude * std::sin(twoPi * frequency * static_cast<double>(i) / sampleRate + phase));
    return out;
}

inline double rms(const float* data, std::size_t length)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < length; ++i)
        sum += static_cast<double>(data[i]) * data[i];
    return length > 0 ? std::sqrt(sum / static_cast<double>(length)) : 0.0;
}

inline double toDb(double gain)
{
    return 20.0 * std::log10(gain);
}

/** Amplitude of the component at `frequency` (single-bin DFT over the whole span). */
inline double amplitudeAt(const float* data, std::size_t length, double frequency, double sampleRate)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double w = twoPi * frequency * static_cast<double>(i) / sampleRate;
        re += data[i] * std::cos(w);
        im -= data[i] * std::sin(w);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(length);
}

/** True when both hold the same samples bit for bit (NaN and -0 included). */
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

/** True when every sample is finite and is either zero or a normal number (no subnormals). */
inline bool allFiniteAndNormal(const float* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        const auto c = std::fpclassify(data[i]);
        if (c != FP_NORMAL && c != FP_ZERO)
            return false;
    }
    return true;
}
} // namespace testing_support
