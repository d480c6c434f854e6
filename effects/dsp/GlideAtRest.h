#pragma once

#include "eq/dsp/SmoothedBiquad.h"

#include <cstring>

namespace drovane::fx
{

/*  Whether a glide has come to rest: one more step would leave it bit for bit unchanged. From
    then on every step does, until its target moves, so the effects' block loops may skip the
    steps of a resting glide without changing a single output sample. */
inline bool glideAtRest(float current, float target, float fraction) noexcept
{
    const float next = current + fraction * (target - current);
    return std::memcmp(&next, &current, sizeof(float)) == 0;
}

inline bool glideAtRest(const SmoothedBiquad& unit) noexcept
{
    return unit.isSettled();
}

} // namespace drovane::fx
