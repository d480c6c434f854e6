#pragma once

#include "eq/dsp/SmoothedBiquad.h"

namespace drovane
{

/*  The equaliser's seven chain stages, stored the way its block loop reads them: every coefficient,
    glide distance and state variable is a row of sixteen lanes, two per stage (channels 0 and 1),
    stage u in lanes 2u and 2u + 1. A group of two or four neighbouring stages is then one aligned
    vector load and store, so a block starts and ends without repacking. The eighth place is an
    identity stage that only fills the last group.

    Each stage behaves exactly like a SmoothedBiquad whose two channels share its coefficients: the
    same target update (only a coefficient whose target moves restarts its glide, from where it is),
    the distance left kept on its own, double-precision state. `settled` records that one more glide
    step would change no bit of the stage's coefficients or distance left. Plain value, no heap
    memory, real-time safe.
*/
class ChainLanes
{
public:
    static constexpr int numPlaces = 8;
    static constexpr int numLanes = 2 * numPlaces;
    enum Coefficient
    {
        b0,
        b1,
        b2,
        a1,
        a2,
        numCoefficients
    };
    enum StateVariable
    {
        x1,
        x2,
        y1,
        y2,
        numStateVariables
    };

    ChainLanes() noexcept
    {
        for (int u = 0; u < numPlaces; ++u)
        {
            put(current, u, SmoothedBiquad::identity());
            put(target, u, SmoothedBiquad::identity());
            put(remaining, u, { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f });
            clear(u);
            settled[u] = true;
        }
    }

    void setTarget(int stage, const SmoothedBiquad::Coefficients& c) noexcept
    {
        const float next[numCoefficients]{ c.b0, c.b1, c.b2, c.a1, c.a2 };
        for (int j = 0; j < numCoefficients; ++j)
        {
            if (next[j] != target[j][2 * stage])
            {
                for (int lane = 2 * stage; lane < 2 * stage + 2; ++lane)
                {
                    target[j][lane] = next[j];
                    remaining[j][lane] = current[j][lane] - next[j];
                }
                settled[stage] = false;
            }
        }
    }

    /** Left unsettled: the next step still writes target + 0, which turns a -0 into +0. */
    void snap(int stage) noexcept
    {
        put(current, stage, getTarget(stage));
        put(remaining, stage, { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f });
        settled[stage] = false;
    }

    void clear(int stage) noexcept
    {
        for (auto& row : state)
            row[2 * stage] = row[2 * stage + 1] = 0.0;
    }

    SmoothedBiquad::Coefficients getCurrent(int stage) const noexcept { return get(current, stage); }
    SmoothedBiquad::Coefficients getTarget(int stage) const noexcept { return get(target, stage); }

    alignas(64) float current[numCoefficients][numLanes];
    alignas(64) float target[numCoefficients][numLanes];
    alignas(64) float remaining[numCoefficients][numLanes]; // current - target
    alignas(64) double state[numStateVariables][numLanes];
    bool settled[numPlaces];

private:
    using Rows = float[numCoefficients][numLanes];

    static void put(Rows& rows, int stage, const SmoothedBiquad::Coefficients& c) noexcept
    {
        const float values[numCoefficients]{ c.b0, c.b1, c.b2, c.a1, c.a2 };
        for (int j = 0; j < numCoefficients; ++j)
            rows[j][2 * stage] = rows[j][2 * stage + 1] = values[j];
    }

    static SmoothedBiquad::Coefficients get(const Rows& rows, int stage) noexcept
    {
        const int lane = 2 * stage;
        return { rows[b0][lane], rows[b1][lane], rows[b2][lane], rows[a1][lane], rows[a2][lane] };
    }
};

} // namespace drovane
