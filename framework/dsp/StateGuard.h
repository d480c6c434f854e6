#pragma once

#include <cfloat>
#include <cmath>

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

    Every kind calls this at the points where samples enter its state, not on its dry path: what the
    host sent still reaches the output where a kind passes it through. Free of branches, so block
    loops that call it still vectorise. */

/** For filter memories on the audio path: 120 dB above full scale. */
inline constexpr float stateLimit = 1.0e6f;

/** For detectors, envelopes, delay lines and feedback networks: the loudest audio, +24 dBFS. */
inline constexpr float levelLimit = 16.0f;

inline float guardState(float x, float limit = stateLimit) noexcept
{
    const float magnitude = std::fabs(x);
    const float held = magnitude <= limit ? x : std::copysign(limit, x);
    return magnitude <= FLT_MAX ? held : 0.0f; // false for NaN and for both infinities
}

inline double guardState(double x, double limit) noexcept
{
    const double magnitude = std::fabs(x);
    const double held = magnitude <= limit ? x : std::copysign(limit, x);
    return magnitude <= DBL_MAX ? held : 0.0;
}
} // namespace quenlow
