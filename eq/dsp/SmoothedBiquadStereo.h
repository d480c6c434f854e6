#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/TwoLaneRecursion.h"

#include <cstdint>
#include <cstring>

namespace drovane
{

/*  One SmoothedBiquad run on both of its channels at once: channel 0 in lane 0 and channel 1 in
    lane 1 of a double-precision vector, for an owner that filters a left and a right signal with
    one unit.

    Every lane performs exactly the operations of SmoothedBiquad::process() for its channel, in the
    same order and precision, and step() is SmoothedBiquad::step(), so outputs and the state stored
    back are bit-identical to calling the unit channel by channel; the five coefficients glide side
    by side in the lanes of two float vectors, and are widened to double once per step rather than
    once per channel and sample. Load from the unit at the start of a block, run per sample, then
    store() back into it. Plain value, no heap memory, real-time safe.
*/
class SmoothedBiquadStereo
{
public:
    using Float2 = twolane::Float2;
    using Float4 = float __attribute__((vector_size(16)));
    using Int4 = std::int32_t __attribute__((vector_size(16)));
    using Double2 = twolane::Double2;

    explicit SmoothedBiquadStereo(const SmoothedBiquad& source) noexcept
        : glide{ source.glide, source.glide, source.glide, source.glide }
    {
        load(current, source.current);
        load(target, source.target);
        load(remaining, source.remaining);
        for (int i = 0; i < 4; ++i)
            state[i] = Double2{ source.state[0][i], source.state[1][i] };
        widen();
    }

    /** SmoothedBiquad::step(), the five coefficients side by side. */
    void step() noexcept
    {
        for (int h = 0; h < 2; ++h)
        {
            const Float4 r = remaining[h] - remaining[h] * glide;
            const Int4 bits = (Int4)r;
            const Int4 finished =
                (Float4)(bits & 0x7fffffff) < Float4{ 1.0e-30f, 1.0e-30f, 1.0e-30f, 1.0e-30f };
            remaining[h] = (Float4)(bits & ~finished);
            current[h] = target[h] + remaining[h];
        }
        widen();
    }

    /** SmoothedBiquad::setTarget(): the coefficients in use stay as they are until the next step. */
    void setTarget(const SmoothedBiquad::Coefficients& c) noexcept
    {
        const Float4 next[2]{ { c.b0, c.b1, c.b2, c.a1 }, { c.a2, 0.0f, 0.0f, 0.0f } };
        for (int h = 0; h < 2; ++h)
        {
            const Int4 moved = next[h] != target[h];
            remaining[h] = moved ? current[h] - next[h] : remaining[h];
            target[h] = moved ? next[h] : target[h];
        }
    }

    bool isSettled() const noexcept
    {
        const Int4 zero = (remaining[0] == 0.0f) & (remaining[1] == 0.0f);
        return (zero[0] & zero[1] & zero[2] & zero[3]) != 0;
    }

    /** True when one more step() would leave every bit of the coefficients in use and of the distances
        left as it is, so an owner may skip the steps until the target moves. A settled unit is not
        always such a fixed point: its next step still writes target + 0, which turns a coefficient of
        -0 (or a distance of -0) into +0. */
    bool stepChangesNothing() const noexcept
    {
        Int4 same{ -1, -1, -1, -1 };
        for (int h = 0; h < 2; ++h)
            same &= ((Int4)remaining[h] == 0) & ((Int4)current[h] == (Int4)(target[h] + 0.0f));
        return (same[0] & same[1] & same[2] & same[3]) != 0;
    }

    /** One sample of each channel: lane 0 through channel 0, lane 1 through channel 1. */
    Float2 process(Float2 x) noexcept { return twolane::process(c, state, x); }

    /** Writes the coefficients, their glide's progress and both channels' states back into the unit
        this was loaded from. */
    void store(SmoothedBiquad& unit) const noexcept
    {
        save(current, unit.current);
        save(target, unit.target);
        save(remaining, unit.remaining);
        for (int i = 0; i < 4; ++i)
        {
            unit.state[0][i] = state[i][0];
            unit.state[1][i] = state[i][1];
        }
    }

private:
    // The five coefficients b0, b1, b2, a1 | a2 in two vectors; the three spare lanes hold 0.
    static void load(Float4 (&v)[2], const float (&from)[5]) noexcept
    {
        std::memcpy(&v[0], from, sizeof(v[0]));
        v[1] = Float4{ from[4], 0.0f, 0.0f, 0.0f };
    }

    static void save(const Float4 (&v)[2], float (&to)[5]) noexcept
    {
        std::memcpy(to, &v[0], sizeof(v[0]));
        to[4] = v[1][0];
    }

    /** Each coefficient in use, exactly widened to double, in both lanes. */
    void widen() noexcept
    {
        const Double2 low =
            __builtin_convertvector(__builtin_shufflevector(current[0], current[0], 0, 1), Double2);
        const Double2 high =
            __builtin_convertvector(__builtin_shufflevector(current[0], current[0], 2, 3), Double2);
        c[0] = __builtin_shufflevector(low, low, 0, 0);
        c[1] = __builtin_shufflevector(low, low, 1, 1);
        c[2] = __builtin_shufflevector(high, high, 0, 0);
        c[3] = __builtin_shufflevector(high, high, 1, 1);
        const double last = current[1][0];
        c[4] = Double2{ last, last };
    }

    Float4 glide;
    Float4 current[2], target[2], remaining[2];
    Double2 state[4]; // x1, x2, y1, y2 of channel 0 (lane 0) and channel 1 (lane 1)
    Double2 c[5];     // the coefficients in use, widened
};

} // namespace drovane
