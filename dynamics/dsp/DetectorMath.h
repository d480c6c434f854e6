#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace qn::dynamics
{

/** State of the one-pole detector high-pass of one channel. */
struct DetectorState
{
    float previousInput = 0.0f;
    float previousOutput = 0.0f;
};

/*  Inline arithmetic shared by the compressor and the gate. Everything here is per sample on
    the audio thread, so it is kept branch-light and free of hidden state.
*/
namespace detector
{
constexpr float twoPi = 6.2831855f;

/** Sample rates outside 8000 ... 768000 Hz, and rates that are not numbers, become 44100 Hz. */
inline double guardRate(double rate) noexcept
{
    return std::isfinite(rate) && rate >= 8000.0 && rate <= 768000.0 ? rate : 44100.0;
}

inline float finiteOr(float value, float fallback) noexcept
{
    return std::isfinite(value) ? value : fallback;
}

inline float clampFinite(float value, float fallback, float low, float high) noexcept
{
    return std::clamp(finiteOr(value, fallback), low, high);
}

/** Audio samples that are not finite count as silence. */
inline float sanitise(float x) noexcept
{
    return std::isfinite(x) ? x : 0.0f;
}

/** exp(-1 / (ms * 0.001 * r)), or 0 for a time that is not positive. */
inline float timeFactor(float milliseconds, float rate) noexcept
{
    return milliseconds > 0.0f ? std::exp(-1.0f / (milliseconds * 0.001f * rate)) : 0.0f;
}

/** Pole of the detector high-pass for the corner hpf, or -1 when the filter is off. */
inline float highPassPole(float hpf, float rate) noexcept
{
    return hpf > 0.0f ? std::exp(-twoPi * std::min(0.45f * rate, hpf) / rate) : -1.0f;
}

/** One step of the detector high-pass; returns the magnitude the detector works on.
    The output is kept within the float range so that samples near the largest float cannot
    overflow the recursion into infinity and then NaN. */
inline float highPass(DetectorState& state, float k, float h) noexcept
{
    float y = h * (state.previousOutput + k - state.previousInput);
    if (std::fabs(y) < 1e-20f)
        y = 0.0f;
    y = std::clamp(y, -FLT_MAX, FLT_MAX);
    state.previousInput = k;
    state.previousOutput = y;
    return std::fabs(y);
}

/** With the filter off its state follows the key so that switching it on starts from fresh values. */
inline float bypassedHighPass(DetectorState& state, float k) noexcept
{
    state.previousInput = k;
    state.previousOutput = 0.0f;
    return std::fabs(k);
}

/** 20 * log10(max(level, 1e-12)): -240 dB at the floor. Computed as log2 times 20 log10(2), which
    agrees with 20 * log10f to float rounding and costs half as much. A linked level of two
    near-maximal detectors can round past the largest float; it is held there so that the
    reduction stays finite. */
inline float levelToDecibels(float level) noexcept
{
    return std::log2(std::clamp(level, 1e-12f, FLT_MAX)) * 6.02059991f;
}

/** The detector levels of one stretch in decibels, after the stereo link: with two channels each
    level first moves towards the louder of the two by the link share `link(i)`. */
template <int NumChannels, int Length, typename Link>
inline void linkedLevelsInDecibels(float (&level)[2][Length], int n, Link&& link) noexcept
{
    if constexpr (NumChannels == 2)
        for (int i = 0; i < n; ++i)
        {
            const float l0 = level[0][i], l1 = level[1][i];
            const float m = std::max(l0, l1);
            level[0][i] = l0 + (m - l0) * link(i);
            level[1][i] = l1 + (m - l1) * link(i);
        }

    for (int ch = 0; ch < NumChannels; ++ch)
        for (int i = 0; i < n; ++i)
            level[ch][i] = levelToDecibels(level[ch][i]);
}

/** 10^(dB / 20). */
inline float decibelsToGain(float decibels) noexcept
{
#if defined(__GLIBC__)
    return ::exp10f(decibels * 0.05f);
#else
    return std::pow(10.0f, decibels * 0.05f);
#endif
}

/** Keeps an output sample finite and normal: overflow saturates, subnormal results become 0. */
inline float finishOutput(float y) noexcept
{
    y = std::clamp(y, -FLT_MAX, FLT_MAX);
    return std::fabs(y) < FLT_MIN ? 0.0f : y;
}
} // namespace detector

} // namespace qn::dynamics
