#pragma once

#include <cmath>

namespace qn::dynamics
{

/*  One-pole parameter smoother: every step covers a fixed share of the remaining distance to
    the target and lands on it exactly once closer than 1e-6. In single precision the recursion
    stops moving some hundreds of float steps short of most targets (the remaining fraction rounds
    away), which would leave e.g. a ratio gliding back to 1 at 1.00003 for good; a step that makes
    no progress therefore lands on the target as well. A settled smoother returns its target bit
    for bit and stepping it changes nothing. Plain record, audio thread only.
*/
struct Smoother
{
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;

    /** Per-sample factor exp(-1 / (T * fs)) for the time constant T in seconds, in single precision. */
    static float coefficientFor(float timeSeconds, double sampleRate) noexcept
    {
        return std::exp(-1.0f / (timeSeconds * static_cast<float>(sampleRate)));
    }

    void snapTo(float value) noexcept
    {
        current = value;
        target = value;
    }

    float step() noexcept
    {
        float next = target + (current - target) * coefficient;
        if (std::fabs(next - target) < 1e-6f || next == current)
            next = target;
        current = next;
        return next;
    }

    bool isSettled() const noexcept { return current == target; }
};

} // namespace qn::dynamics
