#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "dynamics/dsp/VectorMath.h"
#include "framework/dsp/SampleRate.h"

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
    return std::isfinite(rate) && rate >= 8000.0 && rate <= quenlow::highestSampleRate ? rate : 44100.0;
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

/** 10^(dB / 20). */
inline float decibelsToGain(float decibels) noexcept
{
#if defined(__GLIBC__)
    return ::exp10f(decibels * 0.05f);
#else
    return std::pow(10.0f, decibels * 0.05f);
#endif
}

/** levelToDecibels of every value in place. With glibc's vector log2f (within 2 ulp of log2f)
    the decibels may differ from the scalar form in the last bit or two. */
inline void levelsToDecibels(float* levels, int n) noexcept
{
#if QN_GLIBC_VECTOR_MATH
    const __m128 floor = _mm_set1_ps(1e-12f), ceiling = _mm_set1_ps(FLT_MAX),
                 scale = _mm_set1_ps(6.02059991f);
    vectormath::inGroupsOfFour(
        levels, levels, n,
        [&](__m128 x)
        { return _mm_mul_ps(_ZGVbN4v_log2f(_mm_min_ps(_mm_max_ps(x, floor), ceiling)), scale); });
#else
    for (int i = 0; i < n; ++i)
        levels[i] = levelToDecibels(levels[i]);
#endif
}

/** gains[i] = decibelsToGain (-reductions[i]): reductions in dB become linear gains (in place
    when gains is reductions).
    With glibc's vector exp10f (within 2 ulp of exp10f) a gain may differ from the scalar form in
    the last bit or two; a reduction of 0 gives a gain of exactly 1. */
inline void reductionsToGains(const float* reductions, float* gains, int n) noexcept
{
#if QN_GLIBC_VECTOR_MATH
    const __m128 scale = _mm_set1_ps(-0.05f);
    vectormath::inGroupsOfFour(reductions, gains, n,
                               [&](__m128 x) { return _ZGVbN4v_exp10f(_mm_mul_ps(x, scale)); });
#else
    for (int i = 0; i < n; ++i)
        gains[i] = decibelsToGain(-reductions[i]);
#endif
}

using vectormath::Float4;
using vectormath::load4;
using vectormath::splat;
using vectormath::store4;

/** The detector levels of one stretch in decibels, after the stereo link: with two channels each
    level first moves towards the louder of the two by the link share. n is a multiple of four and
    `link(i)` gives the shares of samples i ... i + 3. */
template <int NumChannels, int Length, typename Link>
inline void linkedLevelsInDecibels(float (&level)[2][Length], int n, Link&& link) noexcept
{
    if constexpr (NumChannels == 2)
        for (int i = 0; i < n; i += 4)
        {
            const Float4 l0 = load4(level[0] + i), l1 = load4(level[1] + i);
            const Float4 m = l0 < l1 ? l1 : l0; // std::max (l0, l1)
            store4(level[0] + i, l0 + (m - l0) * link(i));
            store4(level[1] + i, l1 + (m - l1) * link(i));
        }

    for (int ch = 0; ch < NumChannels; ++ch)
        levelsToDecibels(level[ch], n);
}

/** Keeps an output sample finite and normal: overflow saturates, subnormal results become 0. */
inline float finishOutput(float y) noexcept
{
    y = std::clamp(y, -FLT_MAX, FLT_MAX);
    return std::fabs(y) < FLT_MIN ? 0.0f : y;
}

/** finishOutput of every lane, operation for operation: std::clamp's two comparisons, then the
    magnitude test. */
inline Float4 finishOutput4(Float4 y) noexcept
{
    y = y < -FLT_MAX ? splat(-FLT_MAX) : y;
    y = FLT_MAX < y ? splat(FLT_MAX) : y;
    return vectormath::abs(y) < FLT_MIN ? Float4{} : y;
}

/** Stores the first min (count, 4) lanes of v at p. */
inline void storeUpTo(float* p, Float4 v, int count) noexcept
{
    if (count >= 4)
        store4(p, v);
    else
        for (int j = 0; j < count; ++j)
            p[j] = v[j];
}
} // namespace detector

} // namespace qn::dynamics
