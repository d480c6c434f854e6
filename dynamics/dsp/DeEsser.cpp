#include "dynamics/dsp/DeEsser.h"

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

// Levels below 1e-12 (and a NaN level) count as -240 dB.
float levelDb(float level) noexcept
{
    return 20.0f * std::log10(std::max(1.0e-12f, level));
}
} // namespace

void DeEsser::prepare(double newSampleRate, int outputChannels) noexcept
{
    sampleRate = std::isfinite(newSampleRate) ? std::max(newSampleRate, 1000.0) : 1000.0;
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
// can keep them in registers while the caller's samples are written.
template <int NumChannels>
void DeEsser::run(float* const* channels, int numSamples) noexcept
{
    SmoothedBiquad det = detector;
    SmoothedBiquad cutter = cutFilter;
    float band = bandEnvelope, full = fullEnvelope;
    int since = samplesSinceUpdate;

    const float attack = attackCoefficient, release = releaseCoefficient;
    const float attackStep = 1.0f - attack, releaseStep = 1.0f - release;
    const float slope = 1.0f - 1.0f / clampedRatio;
    const bool relative = params.relative;

    float* io[2] = { channels[0], channels[NumChannels - 1] };

    // What enters the filters follows the shared rule for filter state (the cut filter's output
    // replaces these samples anyway); from here on every sample is finite.
    for (int c = 0; c < NumChannels; ++c)
        quenlow::guardBlock(io[c], numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        det.step();
        cutter.step();

        float x[NumChannels];
        float bandLevel = 0.0f, fullLevel = 0.0f;
        for (int c = 0; c < NumChannels; ++c)
        {
            // The detector and the full-band level hear at most the loudest audio, so neither
            // envelope can hold more than that leaves behind.
            x[c] = io[c][i];
            const float heard = std::min(std::max(x[c], -quenlow::levelLimit), quenlow::levelLimit);
            bandLevel = std::max(bandLevel, std::fabs(det.process(c, heard)));
            fullLevel = std::max(fullLevel, std::fabs(heard));
        }

        band += (bandLevel - band) * (bandLevel > band ? attackStep : releaseStep);
        full += (fullLevel - full) * (fullLevel > full ? attackStep : releaseStep);

        if (++since >= updateInterval)
        {
            since = 0;
            float u = levelDb(band);
            if (relative)
                u -= levelDb(full);

            reduction = std::min(std::max(0.0f, slope * (u - clampedThreshold)), clampedRange);

            // The last step back to no reduction always reaches the cut, so it ends exactly
            // neutral rather than up to 0.005 dB short.
            if (cutDirty || std::fabs(reduction - cutReduction) > retargetThresholdDb ||
                (reduction == 0.0f && cutReduction != 0.0f))
            {
                cutter.setTarget(cut(reduction));
                cutReduction = reduction;
                cutDirty = false;
            }
        }

        for (int c = 0; c < NumChannels; ++c)
            io[c][i] = cutter.process(c, x[c]);
    }

    detector = det;
    cutFilter = cutter;
    bandEnvelope = band;
    fullEnvelope = full;
    samplesSinceUpdate = since;
}

} // namespace drovane
