#pragma once

#include <cmath>

namespace drovane
{

/*  A two-channel, direct-form-I second-order section whose coefficients glide.

    A new setting never overwrites the coefficients in use: the owner designs a target set,
    and every call to step() moves the current set a fixed fraction of the way there, so
    parameter changes and dynamic retargeting never click. Plain value type, no heap memory;
    every operation is real-time safe. Designs, coefficients and their glide are single precision;
    the recursion runs in double: with the poles of a low corner this close to z = 1, a direct form
    that rounds its sums to single precision amplifies that rounding into a low-frequency noise
    floor only 45 to 65 dB below the signal, where double precision leaves it below -150 dB.

    Per sample an owner calls step() once, then process() for channel 0 and, in stereo, for
    channel 1. A unit that is not stepped keeps its coefficients and state untouched.
*/
class SmoothedBiquad
{
public:
    /** b0, b1, b2, a1, a2, already divided by a0. */
    struct Coefficients
    {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    };

    /** Fraction of the remaining distance covered per step: 1 - exp(-1 / (T * fs)). */
    void setGlide(double timeSeconds, double sampleRate) noexcept
    {
        const auto samples = static_cast<float>(timeSeconds * sampleRate);
        glide = 1.0f - std::exp(-1.0f / samples);
    }

    /** Replaces the target; the coefficients in use glide on from where they are. Setting the target
        a unit already has changes nothing. */
    void setTarget(const Coefficients& c) noexcept
    {
        const float next[5]{ c.b0, c.b1, c.b2, c.a1, c.a2 };
        for (int i = 0; i < 5; ++i)
        {
            if (next[i] != target[i])
            {
                target[i] = next[i];
                remaining[i] = current[i] - next[i];
            }
        }
    }

    void snap() noexcept
    {
        for (int i = 0; i < 5; ++i)
        {
            current[i] = target[i];
            remaining[i] = 0.0f;
        }
    }

    void clear() noexcept
    {
        for (auto& channel : state)
            for (auto& v : channel)
                v = 0.0;
    }

    /** Moves every coefficient by glide x (target - coefficient). The distance left is kept on its
        own and shrunk by the same factor for all five, so the set stays on the line between the old
        and the new design and arrives at the target: stepping the coefficients themselves in single
        precision stalls once a step falls below half a float step, and at high sample rates a1 then
        stalls before a2 in a pair outside the stable region. A distance below 1e-30, far under any
        coefficient's resolution, is finished at once rather than decaying through subnormals. */
    void step() noexcept
    {
        for (int i = 0; i < 5; ++i)
        {
            float r = remaining[i] - remaining[i] * glide;
            if (std::fabs(r) < 1.0e-30f)
                r = 0.0f;
            remaining[i] = r;
            current[i] = target[i] + r;
        }
    }

    /** True once the coefficients in use equal the target: from then on step() changes nothing until
        the target moves, so an owner may skip the steps of a settled unit. */
    bool isSettled() const noexcept
    {
        return remaining[0] == 0.0f && remaining[1] == 0.0f && remaining[2] == 0.0f && remaining[3] == 0.0f &&
               remaining[4] == 0.0f;
    }

    /** One sample of one channel (0 or 1) with the coefficients in use. The sum and the state are
        double; the result is rounded to single precision only on its way out. */
    float process(int channel, float x) noexcept
    {
        double* s = state[channel];
        const double in = x;
        double y = (double)current[2] * s[1] + ((double)current[0] * in + (double)current[1] * s[0]) -
                   (double)current[3] * s[2] - (double)current[4] * s[3];

        if (std::fabs(y) < static_cast<double>(1e-20f))
            y = 0.0;

        s[1] = s[0];
        s[0] = in;
        s[3] = s[2];
        s[2] = y;
        return static_cast<float>(y);
    }

    Coefficients getCurrent() const noexcept
    {
        return { current[0], current[1], current[2], current[3], current[4] };
    }
    Coefficients getTarget() const noexcept
    {
        return { target[0], target[1], target[2], target[3], target[4] };
    }
    float getGlide() const noexcept { return glide; }

    //==============================================================================
    // Designs after the Audio EQ Cookbook, normalised by a0. f and fs in Hz, g in dB.
    // The caller bounds its inputs first (see the bound* helpers for the equaliser's bounds).

    /** Default divisor of alpha for the high- and low-pass designs (Q of about 0.707). */
    static constexpr float butterworthDivisor = 1.414f;

    static Coefficients identity() noexcept { return {}; }
    static Coefficients highPass(float f, float fs, float alphaDivisor = butterworthDivisor) noexcept;
    static Coefficients lowPass(float f, float fs, float alphaDivisor = butterworthDivisor) noexcept;
    static Coefficients lowShelf(float f, float gainDb, float fs) noexcept;
    static Coefficients highShelf(float f, float gainDb, float fs) noexcept;
    static Coefficients peaking(float f, float q, float gainDb, float fs) noexcept;
    static Coefficients bandPass(float f, float q, float fs) noexcept;

    //==============================================================================
    // Bounds the equaliser and the displays that redraw its stages apply before designing.

    /** The working rate of framework/dsp/SampleRate.h: 1000 Hz ... 768 kHz, 1000 where not finite. */
    static float boundRate(double fs) noexcept;
    /** 10 Hz up to min(0.45 * fs, 30000); a non-finite frequency becomes 10. */
    static float boundFrequency(float f, float boundedRate) noexcept;
    /** At most 12; a non-finite Q becomes 0.1. The designs floor 2Q at 0.2 themselves. */
    static float boundQ(float q) noexcept;
    /** At most 36 dB; a non-finite gain becomes -36 (the designs treat -36 and below alike). */
    static float boundGain(float gainDb) noexcept;

private:
    friend class SmoothedBiquadPair;   // runs two units side by side with the same arithmetic
    friend class SmoothedBiquadStereo; // runs both channels of one unit side by side, likewise

    double state[2][4]{}; // per channel: x1, x2, y1, y2
    float current[5]{ 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    float target[5]{ 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    float remaining[5]{};
    float glide = 1.0f;
};

} // namespace drovane
