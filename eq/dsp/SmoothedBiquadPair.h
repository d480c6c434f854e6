#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/TwoLaneRecursion.h"

namespace drovane
{

/*  Two SmoothedBiquad units run side by side, each through its channel 0, in the two lanes of a
    double-precision vector: for an owner that filters a left and a right signal with a unit each.

    Every lane performs exactly the operations of SmoothedBiquad::step() and process(0, x) in the
    same order and precision, so the results and the states stored back are bit-identical to
    running the two units one after the other. Load with the two units, run per sample, then
    store() back into them. Plain value, no heap memory, real-time safe.
*/
class SmoothedBiquadPair
{
public:
    using Float2 = twolane::Float2;
    using Double2 = twolane::Double2;

    SmoothedBiquadPair(const SmoothedBiquad& first, const SmoothedBiquad& second) noexcept
        : units{ first, second }
    {
        for (int i = 0; i < 4; ++i)
            state[i] = Double2{ first.state[0][i], second.state[0][i] };
        loadCoefficients();
    }

    /** One glide step of each unit (SmoothedBiquad::step()). */
    void step() noexcept
    {
        units[0].step();
        units[1].step();
        loadCoefficients();
    }

    /** One sample of each unit: lane 0 through the first, lane 1 through the second. */
    Float2 process(Float2 x) noexcept { return twolane::process(c, state, x); }

    /** Writes coefficients and channel-0 states back into the units they came from. */
    void store(SmoothedBiquad& first, SmoothedBiquad& second) const noexcept
    {
        first = units[0];
        second = units[1];
        for (int i = 0; i < 4; ++i)
        {
            first.state[0][i] = state[i][0];
            second.state[0][i] = state[i][1];
        }
    }

private:
    void loadCoefficients() noexcept
    {
        for (int i = 0; i < 5; ++i)
            c[i] =
                Double2{ static_cast<double>(units[0].current[i]), static_cast<double>(units[1].current[i]) };
    }

    SmoothedBiquad units[2];
    Double2 state[4]; // x1, x2, y1, y2 of each unit's channel 0
    Double2 c[5];
};

} // namespace drovane
