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
    auto stepped = unit;
    stepped.step();
    const auto before = unit.getCurrent(), after = stepped.getCurrent();
    return std::memcmp(&before, &after, sizeof(before)) == 0;
}

} // namespace drovane::fx
