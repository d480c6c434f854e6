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

    Every kind calls this at the points where samples enter its state, not on its dry path: what the
    host sent still reaches the output where a kind passes it through. Free of branches, so block
    loops that call it still vectorise. */

/** Far above any level audio reaches (±16 is +24 dBFS), low enough that no sum or loop can
    overflow. */
inline constexpr float stateLimit = 1.0e6f;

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
