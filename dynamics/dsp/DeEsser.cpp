#include "dynamics/dsp/DeEsser.h"

#include "dynamics/dsp/VectorMath.h"
#include "eq/dsp/SmoothedBiquadStereo.h"
#include "framework/dsp/SampleRate.h"
#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>

namespace drovane
{
namespace
{
// A non-finite value takes the lower bound; then the upper bound, then the lower bound apply.
float bounded(float value, float lower, float upper) noexcept
{
    if (! std::isfinite(value))
        value = lower;
    return std::max(std::min(value, upper), lower);
}

float envelopeCoefficient(float milliseconds, double rate) noexcept
{
    const auto samples = static_cast<float>(milliseconds * rate * 0.001);
    return std::exp(-1.0f / samples);
}

// std::max and std::min lane by lane, including what they return for a NaN.
template <typename Vector>
Vector larger(Vector a, Vector b) noexcept
{
    return a < b ? b : a;
}

template <typename Vector>
Vector smaller(Vector a, Vector b) noexcept
{
    return b < a ? b : a;
}

// Levels below 1e-12 (and a NaN level) count as -240 dB.
float levelDb(float level) noexcept
{
    return 20.0f * std::log10(std::max(1.0e-12f, level));
}
} // namespace

void DeEsser::prepare(double newSampleRate, int outputChannels) noexcept
{
    sampleRate = quenlow::boundedRate(newSampleRate);
    numChannels = outputChannels < 2 ? 1 : 2;

    detector.setGlide(0.01, sampleRate);
    cutFilter.setGlide(0.01, sampleRate);
    detector.snap();
    detector.clear();
    cutFilter.snap();
    cutFilter.clear();

    bandEnvelope = fullEnvelope = 0.0f;
    reduction = 0.0f;
    samplesSinceUpdate = 0;

    cutFilter.setTarget(cut(0.0f));
    cutFilter.snap();
    cutReduction = 0.0f;

    hasParameters = false;
    cutDirty = true;
    setParameters(params);

    detector.snap();
    cutFilter.snap();
}

void DeEsser::setParameters(const Parameters& p) noexcept
{
    if (hasParameters && p == params)
        return;

    params = p;
    hasParameters = true;

    clampedFreq = bounded(p.freq, 200.0f, static_cast<float>(0.45 * sampleRate));
    clampedQ = bounded(p.q, 0.25f, 8.0f);
    clampedThreshold = bounded(p.threshold, -80.0f, 0.0f);
    clampedRatio = bounded(p.ratio, 1.0f, 20.0f);
    clampedRange = bounded(p.range, 0.0f, 24.0f);
    attackCoefficient = envelopeCoefficient(bounded(p.attack, 0.1f, 200.0f), sampleRate);
    releaseCoefficient = envelopeCoefficient(bounded(p.release, 5.0f, 2000.0f), sampleRate);

    const float fs = SmoothedBiquad::boundRate(sampleRate);
    const float f = SmoothedBiquad::boundFrequency(clampedFreq, fs);
    detector.setTarget(p.shelf ? SmoothedBiquad::highPass(f, fs)
                               : SmoothedBiquad::bandPass(f, SmoothedBiquad::boundQ(clampedQ), fs));
    cutDirty = true;
}

void DeEsser::snapToTargets() noexcept
{
    if (cutDirty)
    {
        cutFilter.setTarget(cut(cutReduction));
        cutDirty = false;
    }
    detector.snap();
    cutFilter.snap();
}

SmoothedBiquad::Coefficients DeEsser::cut(float reductionDb) const noexcept
{
    const float gainDb = std::max(SmoothedBiquad::boundGain(-reductionDb), -36.0f);
    const float fs = SmoothedBiquad::boundRate(sampleRate);
    const float f = SmoothedBiquad::boundFrequency(clampedFreq, fs);
    return params.shelf ? SmoothedBiquad::highShelf(f, gainDb, fs)
                        : SmoothedBiquad::peaking(f, SmoothedBiquad::boundQ(clampedQ), gainDb, fs);
}

void DeEsser::process(float* const* channels, int numSamples) noexcept
{
    if (numChannels == 1)
        run<1>(channels, numSamples);
    else
        run<2>(channels, numSamples);
}

// The filters and envelopes are worked on as local copies for the block, so that the compiler
// can keep them in registers while the caller's samples are written. Both channels run side by
// side through each filter (a mono input leaves the second lane silent). Between two update points
// no target moves, so a filter whose glide has come to rest skips its steps up to the next one.
template <int NumChannels>
void DeEsser::run(float* const* channels, int numSamples) noexcept
{
    using Float2 = SmoothedBiquadStereo::Float2;
    using Float4 = SmoothedBiquadStereo::Float4;

    SmoothedBiquadStereo det(detector), cutter(cutFilter);
    // The band envelope in lane 0 and the full-band envelope in lane 1, each with its scalar arithmetic.
    Float4 envelope{ bandEnvelope, fullEnvelope, 0.0f, 0.0f };
    int since = samplesSinceUpdate;

    const float attackStep = 1.0f - attackCoefficient, releaseStep = 1.0f - releaseCoefficient;
    const Float4 attackSteps{ attackStep, attackStep, attackStep, attackStep };
    const Float4 releaseSteps{ releaseStep, releaseStep, releaseStep, releaseStep };
    const float slope = 1.0f - 1.0f / clampedRatio;
    const bool relative = params.relative;
    const Float2 upper{ quenlow::levelLimit, quenlow::levelLimit };
    const Float2 lower = -upper;

    float* io[2] = { channels[0], channels[NumChannels - 1] };

    // What enters the filters follows the shared rule for filter state (the cut filter's output
    // replaces these samples anyway); from here on every sample is finite.
    for (int c = 0; c < NumChannels; ++c)
        quenlow::guardBlock(io[c], numSamples);

    // Up to the next update point no target moves, and the cut filter's samples depend on the
    // input alone: the detector and the envelopes run through such a stretch first, then the
    // update, then the cut filter, each loop free of the other's latency.
    for (int start = 0; start < numSamples;)
    {
        const int end = std::min(numSamples, start + (updateInterval - since));

        const bool detectorGlides = ! det.stepChangesNothing();
        for (int i = start; i < end; ++i)
        {
            if (detectorGlides)
                det.step();

            // The detector and the full-band level hear at most the loudest audio, so neither
            // envelope can hold more than that leaves behind.
            const Float2 x{ io[0][i], NumChannels == 2 ? io[1][i] : 0.0f };
            const Float2 heard = smaller(larger(x, lower), upper);
            const Float2 detected = det.process(heard);

            // Band level (lane 0) and full-band level (lane 1): the larger magnitude of the channels.
            const Float4 left = __builtin_shufflevector(detected, heard, 0, 2, 1, 3); // d0 h0 d1 h1
            Float4 level = larger(Float4{}, qn::vectormath::abs(left));
            if (NumChannels == 2)
                level = larger(level, qn::vectormath::abs(__builtin_shufflevector(left, left, 2, 3, 2, 3)));

            envelope += (level - envelope) * (level > envelope ? attackSteps : releaseSteps);
        }

        // A new design for the cut takes effect from the step after this stretch.
        SmoothedBiquad::Coefficients cutDesign;
        bool retarget = false;
        since += end - start;
        if (since >= updateInterval)
        {
            since = 0;
            float u = levelDb(envelope[0]);
            if (relative)
                u -= levelDb(envelope[1]);

            reduction = std::min(std::max(0.0f, slope * (u - clampedThreshold)), clampedRange);

            // The last step back to no reduction always reaches the cut, so it ends exactly
            // neutral rather than up to 0.005 dB short.
            if (cutDirty || std::fabs(reduction - cutReduction) > retargetThresholdDb ||
                (reduction == 0.0f && cutReduction != 0.0f))
            {
                cutDesign = cut(reduction);
                cutReduction = reduction;
                cutDirty = false;
                retarget = true;
            }
        }

        const bool cutGlides = ! cutter.stepChangesNothing();
        for (int i = start; i < end; ++i)
        {
            if (cutGlides)
                cutter.step();
            const Float2 y = cutter.process(Float2{ io[0][i], NumChannels == 2 ? io[1][i] : 0.0f });
            io[0][i] = y[0];
            if (NumChannels == 2)
                io[1][i] = y[1];
        }
        if (retarget)
            cutter.setTarget(cutDesign);
        start = end;
    }

    det.store(detector);
    cutter.store(cutFilter);
    bandEnvelope = envelope[0];
    fullEnvelope = envelope[1];
    samplesSinceUpdate = since;
}

} // namespace drovane
