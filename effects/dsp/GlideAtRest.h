#pragma once

#include "eq/dsp/SmoothedBiquad.h"

namespace drovane::fx
{

/*  Whether a filter's glide has come to rest: from then on every step leaves it bit for bit
    unchanged until its target moves, so the effects' block loops may skip the steps of a resting
    glide without changing a single output sample. (A quenlow::Glide is at rest once
    quenlow::glideFinished holds.) */
inline bool glideAtRest(const SmoothedBiquad& unit) noexcept
{
    return unit.isSettled();
}

} // namespace drovane::fx
