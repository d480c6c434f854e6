#pragma once

#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#ifndef DVN_LIMITER_SSE
#if defined(__SSE2__) || defined(_M_X64)
#define DVN_LIMITER_SSE 1
#else
#define DVN_LIMITER_SSE 0
#endif
#endif

#if DVN_LIMITER_SSE
#include <emmintrin.h>
#endif

namespace dvn::master
{

/*  Look-ahead stereo peak limiter.

    The input (after a ramped input gain) is delayed by 5 ms, rounded up to whole samples. The
    gain applied to the delayed frame is computed from the largest peak of every frame that is
    still inside the delay, so the gain has already fallen to ceiling / peak when a peak leaves
    the delay: in sample-peak mode no output sample exceeds the ceiling. The gain drops at once
    and recovers exponentially toward unity. True-peak mode adds the peaks that a four-phase
    interpolator finds between samples and works 0.3 dB below the ceiling.

    Only the audio thread touches it: prepare() (which allocates), the setters and process(),
    which neither allocate nor lock. Latency is getLookahead() frames; 0 until prepared, and an
    unprepared limiter only replaces non-finite samples by 0.
*/
class SamplePeakLimiter
{
public:
    static constexpr int interpolatorPhases = 4;
    static constexpr int interpolatorTapsPerPhase = 12;
    static constexpr int interpolatorTaps = interpolatorPhases * interpolatorTapsPerPhase;

    /** Sets the rate (non-finite -> 48000, clamped to 8000 ... 384000 Hz), the look-ahead and
        the buffers, designs the interpolator and restarts the running state. Settings are kept. */
    void prepare(double newSampleRate);

    /** Target input gain; a change ramps linearly over the look-ahead length. */
    void setInputGainDb(float decibels) noexcept;
    /** Ceiling in dBFS, effective at once (0 dB at most, floored at -24 dB). */
    void setCeilingDb(float decibels) noexcept;
    /** Release time, clamped to 5 ... 2000 ms. */
    void setReleaseMs(float milliseconds) noexcept;
    void setTruePeak(bool on) noexcept;

    /** Ends a running input-gain ramp at its target at once: what a host's first block starts
        from. */
    void snapToTargets() noexcept
    {
        inputGain = inputGainTarget;
        rampRemaining = 0;
    }

    /** Replaces one stereo frame by the limited frame of getLookahead() frames earlier.
        left and right may refer to the same sample (a mono channel limited as both sides). */
    void process(float& left, float& right) noexcept
    {
        if (delayLeft.empty())
        {
            left = std::isfinite(left) ? left : 0.0f;
            right = std::isfinite(right) ? right : 0.0f;
            return;
        }

        if (truePeak)
            run<true>(&left, &right, 1);
        else
            run<false>(&left, &right, 1);
    }

    /** The same as process() on each frame in turn. right may equal left (mono). */
    void process(float* left, float* right, int numFrames) noexcept
    {
        if (delayLeft.empty())
        {
            for (int i = 0; i < numFrames; ++i)
                process(left[i], right[i]);
            return;
        }

        if (truePeak)
            run<true>(left, right, numFrames);
        else
            run<false>(left, right, numFrames);
    }

    /** Largest magnitude of the eight interpolated values (four phases, two channels) of the
        twelve newest frames of gained input. */
    float interpolatedPeak() const noexcept
    {
        return interpolatedPeakAt(history[0] + historyPosition, history[1] + historyPosition);
    }

    /** Linear gain applied to the frame that left the delay last (1 = no reduction). */
    float getGain() const noexcept { return gain; }
    /** Look-ahead in frames, which is also the latency; 0 before prepare(). */
    int getLookahead() const noexcept { return lookahead; }
    bool isPrepared() const noexcept { return ! delayLeft.empty(); }

    double getSampleRate() const noexcept { return sampleRate; }
    float getInputGain() const noexcept { return inputGain; }
    float getInputGainTarget() const noexcept { return inputGainTarget; }
    float getCeiling() const noexcept { return ceiling; }
    float getReleaseMs() const noexcept { return releaseMs; }
    float getReleaseCoefficient() const noexcept { return releaseCoefficient; }
    bool isTruePeak() const noexcept { return truePeak; }
    /** Interpolator coefficient 4 * j + p: phase p (0 ... 3), tap j (0 ... 11). */
    float getTap(int index) const noexcept { return taps[index]; }

    /** Ceiling that true-peak mode works to: -0.3 dB. */
    static constexpr float truePeakMargin = 0.9660509f;

private:
    static constexpr int historyLength = interpolatorTapsPerPhase;

    void designInterpolator() noexcept;

    // The arguments point at the oldest of each channel's twelve newest samples; thanks to the
    // mirrored copy the newest is eleven further on and the run needs no wrapping. Each phase
    // is summed from the newest sample to the oldest.
    float interpolatedPeakAt(const float* oldestLeft, const float* oldestRight) const noexcept
    {
        const float* l = oldestLeft + historyLength - 1;
        const float* r = oldestRight + historyLength - 1;
#if DVN_LIMITER_SSE
        __m128 yl = _mm_setzero_ps(), yr = _mm_setzero_ps();
        for (int j = 0; j < historyLength; ++j)
        {
            const __m128 t = _mm_loadu_ps(taps + interpolatorPhases * j);
            yl = _mm_add_ps(yl, _mm_mul_ps(t, _mm_set1_ps(l[-j])));
            yr = _mm_add_ps(yr, _mm_mul_ps(t, _mm_set1_ps(r[-j])));
        }
        const __m128 signBit = _mm_set1_ps(-0.0f);
        __m128 m = _mm_max_ps(_mm_andnot_ps(signBit, yl), _mm_andnot_ps(signBit, yr));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtss_f32(m);
#else
        float peak = 0.0f;
        for (const float* x : { l, r })
            for (int p = 0; p < interpolatorPhases; ++p)
            {
                float y = 0.0f;
                for (int j = 0; j < historyLength; ++j)
                    y += taps[interpolatorPhases * j + p] * x[-j];
                peak = std::max(peak, std::fabs(y));
            }
        return peak;
#endif
    }

    // The gain law, gain > target ? target : min (1 - (1 - gain) x release, target), with the
    // target limit / max (window peak, limit): limit / peak above the limit, exactly 1 below.
    // With SSE the gain stays in a vector register for the whole block and the select has no
    // branch: the law is the loop's longest dependency chain, and the attack/release decision
    // of a real signal would keep a branch mispredicting.
#if DVN_LIMITER_SSE
    class GainLaw
    {
    public:
        GainLaw(float gain, float release, float limit) noexcept
            : g(_mm_set_ss(gain)), releaseFactor(_mm_set_ss(release)), limitValue(_mm_set_ss(limit)),
              one(_mm_set_ss(1.0f))
        {
        }
        float next(const float& windowPeak) noexcept
        {
            const __m128 target = _mm_div_ss(limitValue, _mm_max_ss(_mm_load_ss(&windowPeak), limitValue));
            const __m128 released =
                _mm_min_ss(_mm_sub_ss(one, _mm_mul_ss(_mm_sub_ss(one, g), releaseFactor)), target);
            const __m128 attack = _mm_cmpgt_ss(g, target);
            g = _mm_or_ps(_mm_and_ps(attack, target), _mm_andnot_ps(attack, released));
            return _mm_cvtss_f32(g);
        }
        float value() const noexcept { return _mm_cvtss_f32(g); }

    private:
        __m128 g, releaseFactor, limitValue, one;
    };

    /** The shared rule for filter state (framework/dsp/StateGuard.h), then times gain; both channels
        at once. */
    static void sanitise(float left, float right, float gain, float& outLeft, float& outRight) noexcept
    {
        __m128 v = _mm_unpacklo_ps(_mm_set_ss(left), _mm_set_ss(right));
        const __m128 finite = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), v),
                                           _mm_set1_ps(std::numeric_limits<float>::max()));
        v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-quenlow::stateLimit)), _mm_set1_ps(quenlow::stateLimit));
        v = _mm_mul_ps(_mm_and_ps(v, finite), _mm_set1_ps(gain));
        outLeft = _mm_cvtss_f32(v);
        outRight = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    }
#else
    class GainLaw
    {
    public:
        GainLaw(float gain, float release, float limit) noexcept
            : g(gain), releaseFactor(release), limitValue(limit)
        {
        }
        float next(const float& windowPeak) noexcept
        {
            const float target = limitValue / std::max(windowPeak, limitValue);
            g = g > target ? target : std::min(1.0f - (1.0f - g) * releaseFactor, target);
            return g;
        }
        float value() const noexcept { return g; }

    private:
        float g, releaseFactor, limitValue;
    };

    static void sanitise(float left, float right, float gain, float& outLeft, float& outRight) noexcept
    {
        auto one = [](float x) { return quenlow::guardState(x); };
        outLeft = one(left) * gain;
        outRight = one(right) * gain;
    }
#endif

    // The frame loop with the running state in locals, so that writing the caller's samples
    // cannot force it back through memory every frame.
    template <bool TruePeak>
    void run(float* left, float* right, int numFrames) noexcept
    {
        const std::size_t L = static_cast<std::size_t>(lookahead);
        const std::size_t delaySize = L + 1;
        const std::size_t capacity = L + 2;
        float* const dl = delayLeft.data();
        float* const dr = delayRight.data();
        float* const values = windowValues.data();
        std::uint64_t* const times = windowTimes.data();
        float* const hl = history[0];
        float* const hr = history[1];

        GainLaw law(gain, releaseCoefficient, TruePeak ? ceiling * truePeakMargin : ceiling);
        const float step = inputGainStep;
        const float rampTarget = inputGainTarget;

        float in = inputGain;
        int ramp = rampRemaining;
        std::size_t delayIndex = delayPosition;
        std::size_t hp = historyPosition;
        std::size_t head = windowHead, tail = windowTail;
        std::uint64_t counter = sampleCounter;

        for (int i = 0; i < numFrames; ++i)
        {
            if (ramp > 0)
            {
                in += step;
                if (--ramp == 0)
                    in = rampTarget;
            }

            float xl, xr;
            sanitise(left[i], right[i], in, xl, xr);

            // The slot after the write position holds the frame written L frames ago (zeros
            // while the delay fills).
            const std::size_t readIndex = delayIndex + 1 == delaySize ? 0 : delayIndex + 1;
            const float delayedL = dl[readIndex];
            const float delayedR = dr[readIndex];
            dl[delayIndex] = xl;
            dr[delayIndex] = xr;
            delayIndex = readIndex;

            if (TruePeak)
            {
                hl[hp] = hl[hp + historyLength] = xl;
                hr[hp] = hr[hp + historyLength] = xr;
                hp = hp + 1 == historyLength ? 0 : hp + 1;
            }

            float u = std::max(std::fabs(xl), std::fabs(xr));
            if (TruePeak)
                u = std::max(u, interpolatedPeakAt(hl + hp, hr + hp));

            // The window's oldest frame is counter - L (frame 0 until L frames have passed).
            while (head != tail && times[head] + L < counter)
                head = head + 1 == capacity ? 0 : head + 1;
            while (head != tail)
            {
                const std::size_t back = tail == 0 ? capacity - 1 : tail - 1;
                if (values[back] > u)
                    break;
                tail = back;
            }
            values[tail] = u;
            times[tail] = counter;
            tail = tail + 1 == capacity ? 0 : tail + 1;
            const float g = law.next(values[head]);

            left[i] = delayedL * g;
            right[i] = delayedR * g;
            ++counter;
        }

        // Sample-peak mode leaves the interpolator's history to the end of the block: the
        // newest frames are still in the delay lines, and the history ends up the same as if
        // it had been written frame by frame, ready for a switch to true-peak mode.
        if (! TruePeak)
        {
            const auto recent = static_cast<std::size_t>(std::max(0, std::min(numFrames, historyLength)));
            std::size_t from = (delayIndex + delaySize - recent) % delaySize;
            for (std::size_t k = 0; k < recent; ++k)
            {
                hl[hp] = hl[hp + historyLength] = dl[from];
                hr[hp] = hr[hp + historyLength] = dr[from];
                hp = hp + 1 == historyLength ? 0 : hp + 1;
                from = from + 1 == delaySize ? 0 : from + 1;
            }
        }

        gain = law.value();
        inputGain = in;
        rampRemaining = ramp;
        delayPosition = delayIndex;
        historyPosition = hp;
        windowHead = head;
        windowTail = tail;
        sampleCounter = counter;
    }

    bool truePeak = false;
    float taps[interpolatorTaps]{};
    // Each channel's ring of the twelve newest gained samples is stored twice in a row, so the
    // interpolator reads it without wrapping.
    float history[2][2 * historyLength]{};
    std::size_t historyPosition = 0;
    double sampleRate = 48000.0;
    int lookahead = 0;
    int rampRemaining = 0;
    float inputGain = 1.0f;
    float inputGainTarget = 1.0f;
    float inputGainStep = 0.0f;
    float ceiling = 1.0f;
    float releaseMs = 100.0f;
    float releaseCoefficient = 0.0f;
    float gain = 1.0f;
    std::vector<float> delayLeft, delayRight;
    std::vector<float> windowValues;
    std::vector<std::uint64_t> windowTimes;
    std::size_t windowHead = 0, windowTail = 0;
    std::uint64_t sampleCounter = 0;
    // sampleCounter mod (L + 1): where the delay lines take the next frame.
    std::size_t delayPosition = 0;
};

} // namespace dvn::master
