#pragma once

#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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
        if (historyStale)
        {
            float newest[2][historyLength];
            newestFrames(newest[0], newest[1]);
            return interpolatedPeakAt(newest[0], newest[1]);
        }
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

    /** The shared rule for filter state (framework/dsp/StateGuard.h), then times gain; both channels
        at once. */
#if DVN_LIMITER_SSE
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
    static void sanitise(float left, float right, float gain, float& outLeft, float& outRight) noexcept
    {
        auto one = [](float x) { return quenlow::guardState(x); };
        outLeft = one(left) * gain;
        outRight = one(right) * gain;
    }
#endif

    // Copies the twelve newest gained frames from the delay lines, oldest first.
    void newestFrames(float* l, float* r) const noexcept
    {
        const std::size_t W = delayLeft.size();
        std::size_t from = (delayPosition + W - historyLength) % W;
        for (int k = 0; k < historyLength; ++k)
        {
            l[k] = delayLeft[from];
            r[k] = delayRight[from];
            from = from + 1 == W ? 0 : from + 1;
        }
    }

    // Frames per pass: the block is worked through in stretches of this many frames, each in three
    // passes (input, delay and window maximum; the targets; the gain recurrence and output), so that
    // the targets' divisions run as vector code and only the gain recurrence itself stays serial.
    static constexpr int stretch = 64;

    // The frame loop with the running state in locals, so that writing the caller's samples
    // cannot force it back through memory every frame.
    //
    // The window maximum (the largest peak of the W = L + 1 newest frames) is found with the
    // van Herk / Gil-Werman scheme: time is cut into segments of W frames, aligned with the delay
    // position, so the window of the frame at position p reaches from position p + 1 of the
    // previous segment to position p of this one. Its maximum is the larger of the running maximum
    // of this segment so far and the maximum of the previous segment from p + 1 on (kept in
    // `suffix`, worked out once per segment; suffix[W] is 0). No branch depends on the signal.
    //
    // The gain law is gain > target ? target : min (1 - (1 - gain) x release, target), with the
    // target limit / max (window peak, limit). For every gain in [0, 1] and every release factor
    // the limiter can have, 1 - (1 - gain) x release rounds to at least the gain (checked over
    // every float in [0, 1] for the largest factor, which is the worst case), so the law equals
    // min (1 - (1 - gain) x release, target) bit for bit: the recurrence is four operations long.
    template <bool TruePeak>
    void run(float* left, float* right, int numFrames) noexcept
    {
        const std::size_t W = static_cast<std::size_t>(lookahead) + 1;
        float* const dl = delayLeft.data();
        float* const dr = delayRight.data();
        float* const peaks = segmentPeaks.data();
        float* const suffix = suffixPeaks.data();
        float* const hl = history[0];
        float* const hr = history[1];

        const float limit = TruePeak ? ceiling * truePeakMargin : ceiling;
        const float release = releaseCoefficient;
        const float step = inputGainStep;
        const float rampTarget = inputGainTarget;

        if (TruePeak && historyStale)
        {
            newestFrames(hl, hr);
            std::copy(hl, hl + historyLength, hl + historyLength);
            std::copy(hr, hr + historyLength, hr + historyLength);
            historyPosition = 0;
            historyStale = false;
        }

        float g = gain;
        float in = inputGain;
        int ramp = rampRemaining;
        std::size_t position = delayPosition;
        std::size_t hp = historyPosition;
        float runningPeak = segmentPeak;

        alignas(16) float delayedL[stretch], delayedR[stretch], target[stretch];

        for (int start = 0; start < numFrames; start += stretch)
        {
            const int n = std::min(stretch, numFrames - start);
            float* const outL = left + start;
            float* const outR = right + start;

            // Every input of the stretch is read before any output is written (right may be left).
            for (int i = 0; i < n; ++i)
            {
                if (ramp > 0)
                {
                    in += step;
                    if (--ramp == 0)
                        in = rampTarget;
                }

                float xl, xr;
                sanitise(outL[i], outR[i], in, xl, xr);

                // The slot after the write position holds the frame written L frames ago (zeros
                // while the delay fills).
                const std::size_t next = position + 1 == W ? 0 : position + 1;
                delayedL[i] = dl[next];
                delayedR[i] = dr[next];
                dl[position] = xl;
                dr[position] = xr;

                if (TruePeak)
                {
                    hl[hp] = hl[hp + historyLength] = xl;
                    hr[hp] = hr[hp + historyLength] = xr;
                    hp = hp + 1 == historyLength ? 0 : hp + 1;
                }

                float u = std::max(std::fabs(xl), std::fabs(xr));
                if (TruePeak)
                    u = std::max(u, interpolatedPeakAt(hl + hp, hr + hp));

                peaks[position] = u;
                runningPeak = std::max(runningPeak, u);
                target[i] = std::max(suffix[position + 1], runningPeak);

                if (next == 0)
                {
                    for (std::size_t j = W; j-- > 0;)
                        suffix[j] = std::max(suffix[j + 1], peaks[j]);
                    runningPeak = 0.0f;
                }
                position = next;
            }

            for (int i = 0; i < n; ++i)
                target[i] = limit / std::max(target[i], limit);

            for (int i = 0; i < n; ++i)
            {
                g = std::min(1.0f - (1.0f - g) * release, target[i]);
                outL[i] = delayedL[i] * g;
                outR[i] = delayedR[i] * g;
            }
        }

        // Sample-peak mode leaves the interpolator's history alone: the newest frames are still in
        // the delay lines, from which a switch to true-peak mode takes them.
        if (! TruePeak && numFrames > 0)
            historyStale = true;

        gain = g;
        inputGain = in;
        rampRemaining = ramp;
        delayPosition = position;
        historyPosition = hp;
        segmentPeak = runningPeak;
    }

    bool truePeak = false;
    float taps[interpolatorTaps]{};
    // Each channel's ring of the twelve newest gained samples is stored twice in a row, so the
    // interpolator reads it without wrapping.
    float history[2][2 * historyLength]{};
    std::size_t historyPosition = 0;
    // Set while sample-peak mode runs: the history then lags, and the delay lines hold its frames.
    bool historyStale = false;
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
    // Peaks of the current window segment by delay position, and the maxima of the previous
    // segment's peaks from each position on (one more slot, always 0).
    std::vector<float> segmentPeaks, suffixPeaks;
    // Largest peak of the current segment so far.
    float segmentPeak = 0.0f;
    // Frames processed mod (L + 1): where the delay lines take the next frame, which is also the
    // position within the current window segment.
    std::size_t delayPosition = 0;
};

} // namespace dvn::master
