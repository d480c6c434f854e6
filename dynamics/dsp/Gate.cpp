#include "dynamics/dsp/Gate.h"

#include <algorithm>

namespace qn::dynamics
{

using namespace detector;

struct Gate::Curve
{
    float threshold, range, ratioMinusOne, link, bandFloor;

    static Curve make(float t, float g, float r, float l, float hysteresis) noexcept
    {
        return { t, g, r - 1.0f, l, t - hysteresis };
    }
};

struct Gate::Factors
{
    float attack, release, pole, rise, fall;
    int holdSamples;
};

void Gate::prepare(double newSampleRate) noexcept
{
    sampleRate = guardRate(newSampleRate);
    const float c = Smoother::coefficientFor(0.01f, sampleRate);

    const float values[] = { parameters.threshold, parameters.range, parameters.ratio, parameters.link };
    Smoother* smoothers[] = { &thresholdSmoother, &rangeSmoother, &ratioSmoother, &linkSmoother };
    for (int i = 0; i < 4; ++i)
    {
        smoothers[i]->snapTo(values[i]);
        smoothers[i]->coefficient = c;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        detectorState[ch] = {};
        gateOpen[ch] = false;
        holdRemaining[ch] = 0;
        envelope[ch] = 0.0f;
        followerLevel[ch] = 0.0f;
    }
    lastReduction = 0.0f;
}

void Gate::setParameters(const GateParameters& p) noexcept
{
    const GateParameters d;
    parameters.threshold = clampFinite(p.threshold, d.threshold, -90.0f, 0.0f);
    parameters.hysteresis = clampFinite(p.hysteresis, d.hysteresis, 0.0f, 24.0f);
    parameters.ratio = clampFinite(p.ratio, d.ratio, 1.0f, 20.0f);
    parameters.range = clampFinite(p.range, d.range, 0.0f, 80.0f);
    parameters.attack = clampFinite(p.attack, d.attack, 0.05f, 200.0f);
    parameters.hold = clampFinite(p.hold, d.hold, 0.0f, 2000.0f);
    parameters.release = clampFinite(p.release, d.release, 5.0f, 2000.0f);
    parameters.hpf = clampFinite(p.hpf, d.hpf, 0.0f, 2000.0f);
    parameters.link = clampFinite(p.link, d.link, 0.0f, 1.0f);

    thresholdSmoother.target = parameters.threshold;
    rangeSmoother.target = parameters.range;
    ratioSmoother.target = parameters.ratio;
    linkSmoother.target = parameters.link;
}

template <int NumChannels, bool FilterOn, bool Gliding>
void Gate::run(float* const* channels, const float* const* keys, int numSamples, const Factors& f) noexcept
{
    float* const out[2] = { channels[0], channels[NumChannels - 1] };
    const float* const key[2] = { keys[0], keys[NumChannels - 1] };
    DetectorState detectors[2] = { detectorState[0], detectorState[1] };
    bool open[2] = { gateOpen[0], gateOpen[1] };
    int hold[2] = { holdRemaining[0], holdRemaining[1] };
    float env[2] = { envelope[0], envelope[1] };
    float follower[2] = { followerLevel[0], followerLevel[1] };
    float reduction = lastReduction;
    const float hysteresis = parameters.hysteresis;

    // Stepping a settled smoother returns its target exactly, so without a glide the values are
    // taken once and the smoothers are left alone.
    Curve curve = Curve::make(thresholdSmoother.current, rangeSmoother.current, ratioSmoother.current,
                              linkSmoother.current, hysteresis);

    for (int i = 0; i < numSamples; ++i)
    {
        if constexpr (Gliding)
        {
            const float t = thresholdSmoother.step();
            const float g = rangeSmoother.step();
            const float r = ratioSmoother.step();
            const float l = linkSmoother.step();
            curve = Curve::make(t, g, r, l, hysteresis);
        }

        // Every input of this sample is read before any output is written, so keys may alias
        // the main channels.
        float x[2];
        for (int ch = 0; ch < NumChannels; ++ch)
        {
            x[ch] = sanitise(out[ch][i]);
            const float k = sanitise(key[ch][i]);
            float v;
            if constexpr (FilterOn)
                v = highPass(detectors[ch], k, f.pole);
            else
                v = bypassedHighPass(detectors[ch], k);

            float level = follower[ch];
            level = v + (level - v) * (v > level ? f.rise : f.fall);
            if (level < 1e-12f)
                level = 0.0f;
            follower[ch] = level;
        }

        const float m = NumChannels == 1 ? follower[0] : std::max(follower[0], follower[1]);
        float largest = 0.0f;

        for (int ch = 0; ch < NumChannels; ++ch)
        {
            const float e = follower[ch] + (m - follower[ch]) * curve.link;
            const float y = levelToDecibels(e);

            float q = 0.0f;
            if (y >= curve.threshold)
            {
                open[ch] = true;
                hold[ch] = f.holdSamples;
            }
            else if (open[ch] && y >= curve.bandFloor)
                hold[ch] = f.holdSamples;
            else if (open[ch] && hold[ch] > 0)
                --hold[ch];
            else
            {
                open[ch] = false;
                q = std::min(std::max((curve.threshold - y) * curve.ratioMinusOne, 0.0f), curve.range);
            }

            float w = env[ch];
            w = q + (w - q) * (q < w ? f.attack : f.release);
            if (w < 1e-6f)
                w = 0.0f;
            env[ch] = w;
            largest = std::max(largest, w);

            const float gain = w > 0.0f ? decibelsToGain(-w) : 1.0f;
            out[ch][i] = finishOutput(gain * x[ch]);
        }

        reduction = largest;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        detectorState[ch] = detectors[ch];
        gateOpen[ch] = open[ch];
        holdRemaining[ch] = hold[ch];
        envelope[ch] = env[ch];
        followerLevel[ch] = follower[ch];
    }
    lastReduction = reduction;
}

void Gate::process(float* const* channels, int numChannels, int numSamples,
                   const float* const* keyChannels) noexcept
{
    if (numSamples < 1 || channels == nullptr || (numChannels != 1 && numChannels != 2) ||
        channels[0] == nullptr || (numChannels == 2 && channels[1] == nullptr))
        return;

    const float r = static_cast<float>(sampleRate);
    const Factors factors{ timeFactor(parameters.attack, r),
                           timeFactor(parameters.release, r),
                           highPassPole(parameters.hpf, r),
                           std::exp(-1.0f / (0.0005f * r)),
                           std::exp(-1.0f / (0.01f * r)),
                           static_cast<int>(static_cast<double>(parameters.hold) * (sampleRate * 0.001)) };

    const float* keys[2] = { channels[0], channels[numChannels - 1] };
    if (keyChannels != nullptr)
        for (int ch = 0; ch < numChannels; ++ch)
            if (keyChannels[ch] != nullptr)
                keys[ch] = keyChannels[ch];

    const bool filterOn = factors.pole >= 0.0f;
    const bool gliding = ! (thresholdSmoother.isSettled() && rangeSmoother.isSettled() &&
                            ratioSmoother.isSettled() && linkSmoother.isSettled());

    using Kernel = void (Gate::*)(float* const*, const float* const*, int, const Factors&) noexcept;
    static constexpr Kernel kernels[2][2][2] = {
        { { &Gate::run<1, false, false>, &Gate::run<1, false, true> },
          { &Gate::run<1, true, false>, &Gate::run<1, true, true> } },
        { { &Gate::run<2, false, false>, &Gate::run<2, false, true> },
          { &Gate::run<2, true, false>, &Gate::run<2, true, true> } }
    };
    (this->*kernels[numChannels - 1][filterOn ? 1 : 0][gliding ? 1 : 0])(channels, keys, numSamples, factors);
}

} // namespace qn::dynamics
