#pragma once

#include <algorithm>
#include <cmath>

namespace drovane::fx
{
/*  The bounds every effect applies to what the host hands it. */

/** A parameter value, or the effect's stated replacement where it is not finite. */
inline float finiteOr(float value, float replacement) noexcept
{
    return std::isfinite(value) ? value : replacement;
}

/** The working sample rate: at least 1000 Hz. A rate that is not finite also becomes 1000, since the
    delay lines are sized from it. */
inline double boundedRate(double sampleRate) noexcept
{
    return std::isfinite(sampleRate) ? std::max(sampleRate, 1000.0) : 1000.0;
}

/** Far above any audio level, low enough that a feedback network keeps every value finite: a stray
    huge sample cannot overflow a loop into a NaN that would circulate for good. */
inline float limitLoopInput(float x) noexcept
{
    constexpr float limit = 1.0e15f;
    return std::min(std::max(x, -limit), limit);
}
} // namespace drovane::fx
