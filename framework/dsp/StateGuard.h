#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quenlow
{
/*  The one rule for what may enter recursive state: filter memories, envelopes, delay lines, reverb
    tanks and running sums. A host with a glitching audio path can hand over NaN, infinities or
    absurdly large samples; once one of them is stored, a filter or a feedback loop keeps it (or its
    overflow) for good. So a value that is not finite becomes 0, and a finite value beyond the limit
    is held at the limit. Audio within the limit passes bit for bit.

    Two limits, both at or above the loudest audio a plug-in must treat as audio (±16, +24 dBFS),
    so that such audio is never touched:

    - `stateLimit` for filters that carry the audio to the output. Generous, so that a hot but
      finite signal still comes out filtered rather than clipped, and low enough that no sum of
      filter stages can overflow; a stable filter forgets it within milliseconds.
    - `levelLimit` for state that is released or recirculated over time: what a level detector
      hears, and what enters a delay line or a reverb tank. A stored level or echo then never
      exceeds what the loudest audio leaves behind, and releases or rings out as that would. Held
      at `stateLimit` instead, a burst of 1e30 leaves 96 dB more to decay: seconds of full
      reduction in a detector, or echoes far above the programme long after the burst.

    Every kind applies it where samples enter its state, not on a dry path: a kind whose output
    replaces its input (equaliser, de-esser, width) guards the block in place before it filters it;
    a kind that mixes the host's samples back in (reverb, delay) guards only what enters its tank or
    lines, so what the host sent still reaches the output there. Free of branches; guardBlock runs
    it in vector code. Both forms give the same bits as the plain comparisons below for every
    float. */

/** For filter memories on the audio path: 120 dB above full scale. */
inline constexpr float stateLimit = 1.0e6f;

/** For detectors, envelopes, delay lines and feedback networks: the loudest audio, +24 dBFS. */
inline constexpr float levelLimit = 16.0f;

inline float guardState(float x, float limit = stateLimit) noexcept
{
#if defined(__SSE2__)
    // The processor's max and min hold the value (and turn NaN into the lower limit); x - x is 0
    // only for a finite x, and the mask clears the rest.
    const __m128 v = _mm_set_ss(x);
    const __m128 held = _mm_min_ss(_mm_max_ss(v, _mm_set_ss(-limit)), _mm_set_ss(limit));
    return _mm_cvtss_f32(_mm_and_ps(held, _mm_cmpeq_ss(_mm_sub_ss(v, v), _mm_setzero_ps())));
#else
    const float above = x > -limit ? x : -limit;
    const float held = above < limit ? above : limit;
    return x - x == 0.0f ? held : 0.0f; // x - x is NaN for NaN and for both infinities
#endif
}

namespace detail
{
#if defined(__SSE2__)
/** guardState on four samples at a time. */
inline void guardLanes(const float* in, float* out, int n, float limit) noexcept
{
    const __m128 upper = _mm_set1_ps(limit), lower = _mm_set1_ps(-limit), zero = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 x = _mm_loadu_ps(in + i);
        const __m128 held = _mm_min_ps(_mm_max_ps(x, lower), upper);
        _mm_storeu_ps(out + i, _mm_and_ps(held, _mm_cmpeq_ps(_mm_sub_ps(x, x), zero)));
    }
    for (; i < n; ++i)
        out[i] = guardState(in[i], limit);
}
#else
inline void guardLanes(const float* in, float* out, int n, float limit) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = guardState(in[i], limit);
}
#endif
} // namespace detail

/** The rule over a block in place, in vector code: far cheaper per sample than the rule inside a
    recursion that cannot be vectorised. */
inline void guardBlock(float* x, int n, float limit = stateLimit) noexcept
{
    detail::guardLanes(x, x, n, limit);
}

/** The rule over a block, from one buffer into another. */
inline void guardBlock(const float* in, float* out, int n, float limit) noexcept
{
    detail::guardLanes(in, out, n, limit);
}

inline double guardState(double x, double limit) noexcept
{
    const double above = x > -limit ? x : -limit;
    const double held = above < limit ? above : limit;
    return x - x == 0.0 ? held : 0.0;
}
} // namespace quenlow
