#pragma once

#include <cmath>

namespace quenlow
{
/*  A parameter glide that arrives exactly at its target.

    Every step covers a fixed share of the remaining distance, as a one-pole smoother does, but the
    distance left is kept on its own and shrunk, and the value is formed as target plus distance.
    Stepping the value itself in single precision stalls once a step falls below half a float
    step: a wet share gliding to 1 stops about 7e-5 short for good, which leaves the dry signal
    at -83 dB in a fully wet mix. Here the value equals the target once the distance is below
    half a float step of it, and a distance below 1e-30 is finished at once rather than decaying
    through subnormals. Setting the target a glide already has changes nothing.

    A plain value; owners copy it into locals for a block loop and back afterwards. */
inline float stepGlide(float& remaining, float target, float fraction) noexcept
{
    float r = remaining - remaining * fraction;
    if (std::fabs(r) < 1.0e-30f)
        r = 0.0f;
    remaining = r;
    return target + r;
}

/** True once the value is on its target for good: the distance left only shrinks, so once it is
    below half a float step of the target no later step moves the value, and an owner may skip the
    steps of the glide until its target moves. */
inline bool glideFinished(float remaining, float target) noexcept
{
    return target + remaining == target;
}

struct Glide
{
    float current = 0.0f;
    float target = 0.0f;
    float remaining = 0.0f; ///< current minus target

    /** A new target glides on from the value in use; the target it already has changes nothing. */
    void setTarget(float newTarget) noexcept
    {
        if (newTarget != target)
        {
            target = newTarget;
            remaining = current - newTarget;
        }
    }

    /** Jumps to the target. */
    void snap() noexcept
    {
        current = target;
        remaining = 0.0f;
    }

    /** One step by `fraction` of the distance left; returns the new value. */
    float step(float fraction) noexcept
    {
        current = stepGlide(remaining, target, fraction);
        return current;
    }

    /** True once the value is on its target for good: from then on a step changes no value until
        the target moves. */
    bool isSettled() const noexcept { return glideFinished(remaining, target); }
};
} // namespace quenlow
