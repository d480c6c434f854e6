#pragma once

#include <cmath>

namespace drovane::fx
{
/*  The bounds every effect applies to the parameters the host hands it (the rate follows the shared
    rule of framework/dsp/SampleRate.h, samples that of framework/dsp/StateGuard.h). */

/** A parameter value, or the effect's stated replacement where it is not finite. */
inline float finiteOr(float value, float replacement) noexcept
{
    return std::isfinite(value) ? value : replacement;
}
} // namespace drovane::fx
