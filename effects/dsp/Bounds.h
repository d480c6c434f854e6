#pragma once

#include <algorithm>
#include <cmath>

namespace drovane::fx
{
/*  The bounds every effect applies to the parameters and rate the host hands it (samples follow the
    shared rule of framework/dsp/StateGuard.h). */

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
} // namespace drovane::fx
