/*
 * Gates one or two channels in place through a fixed pipeline. setParameters clamps a record,
 * retargets the four smoothers and marks the time factors stale when a time or the high-pass
 * corner changes; process rebuilds those factors if needed, chooses the key signals and calls one
 * of eight run specialisations by channel count, high-pass on or off, and gliding or settled. run
 * copies every per-channel state into locals and works in stretches of 64 samples: follower
 * levels, linked decibels, the open/closed decision with the reduction envelope, then the gain. It
 * writes the state back at the end, which is why split blocks give the same result as one run.
 * prepare resets that state and should come before the first process call.
 */
#include "dynamics/dsp/Gate.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace qn::dynamics
{

using namespace detector;

namespace
{
// Samples per pass: the per-sample work is split into passes over a short stretch so that the
// steps without sample-to-sample dependencies run as vector code and the logarithm and power calls
// of neighbouring samples overlap. Each value is still computed by the per-sample formula.
constexpr int stretch = 64;
} // namespace

// One sample's curve settings. The ratio is stored minus one, and the lower edge of the hysteresis
// band is precomputed.
struct Gate::Curve
{
    float threshold, range, ratioMinusOne, link, bandFloor;

    // Example: t = -45, r = 4, hysteresis 3 gives ratioMinusOne 3 and bandFloor -48.
    static Curve make(float t, float g, float r, float l, float hysteresis) noexcept
    {
        return { t, g, r - 1.0f, l, t - hysteresis };
    }
};

void Gate::prepare(double newSampleRate) noexcept
{
    // A new rate invalidates every per-sample factor, so they are rebuilt at the next process
    // call.
    sampleRate = guardRate(newSampleRate);
    factorsStale = true;
    const float c = Smoother::coefficientFor(0.01f, sampleRate);

    const float values[] = { parameters.threshold, parameters.range, parameters.ratio, parameters.link };
    Smoother* smoothers[] = { &thresholdSmoother, &rangeSmoother, &ratioSmoother, &linkSmoother };
    for (int i = 0; i < 4; ++i)
    {
        // Smoothers start on the stored values, so the first block after prepare does not glide;
        // values[i] pairs with smoothers[i].
        smoothers[i]->snapTo(values[i]);
        smoothers[i]->coefficient = c;
    }

    for (int ch = 0; ch < 2; ++ch)
    {
        // All gates start closed, with no hold, no reduction and an empty follower.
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
    // A host sets the same record before every block: the same bits give the same settings.
    if (std::memcmp(&p, &lastRecord, sizeof(p)) == 0 && recordSeen)
        return;
    // The raw record is kept for the bitwise comparison above. A -0 versus 0 or a different NaN
    // payload only reprocesses the record, which is harmless.
    lastRecord = p;
    recordSeen = true;

    // The default record supplies the fallback for each non-finite field. For example, a NaN
    // attack becomes 5 ms and 500 ms becomes 200 ms.
    const GateParameters d;
    const float attack = clampFinite(p.attack, d.attack, 0.05f, 200.0f);
    const float hold = clampFinite(p.hold, d.hold, 0.0f, 2000.0f);
    const float release = clampFinite(p.release, d.release, 5.0f, 2000.0f);
    const float hpf = clampFinite(p.hpf, d.hpf, 0.0f, 2000.0f);
    // Clamped values are numbers, and the factors treat -0 and 0 alike: == tells a real change.
    if (attack != parameters.attack || hold != parameters.hold || release != parameters.release ||
        hpf != parameters.hpf)
        factorsStale = true;

    // These four settings never mark the factors stale, because they reach the audio through the
    // smoothers.
    parameters.threshold = clampFinite(p.threshold, d.threshold, -90.0f, 0.0f);
    parameters.hysteresis = clampFinite(p.hysteresis, d.hysteresis, 0.0f, 24.0f);
    parameters.ratio = clampFinite(p.ratio, d.ratio, 1.0f, 20.0f);
    parameters.range = clampFinite(p.range, d.range, 0.0f, 80.0f);
    parameters.attack = attack;
    parameters.hold = hold;
    parameters.release = release;
    parameters.hpf = hpf;
    parameters.link = clampFinite(p.link, d.link, 0.0f, 1.0f);

    // Only the targets move here; run steps the current values towards them.
    thresholdSmoother.target = parameters.threshold;
    rangeSmoother.target = parameters.range;
    ratioSmoother.target = parameters.ratio;
    linkSmoother.target = parameters.link;
}

void Gate::snapToTargets() noexcept
{
    for (Smoother* s : { &thresholdSmoother, &rangeSmoother, &ratioSmoother, &linkSmoother })
        s->snapTo(s->target);
}

template <int NumChannels, bool FilterOn, bool Gliding>
void Gate::run(float* const* channels, const float* const* keys, int numSamples, const Factors& f) noexcept
{
    // In mono both slots point at channel 0, but every loop stops at NumChannels, so slot 1 is
    // never processed.
    float* const out[2] = { channels[0], channels[NumChannels - 1] };
    const float* const key[2] = { keys[0], keys[NumChannels - 1] };
    // Working on local copies, so state is stored back only once, at the end of the block.
    DetectorState detectors[2] = { detectorState[0], detectorState[1] };
    bool open[2] = { gateOpen[0], gateOpen[1] };
    std::int32_t hold[2] = { holdRemaining[0], holdRemaining[1] };
    float env[2] = { envelope[0], envelope[1] };
    float follower[2] = { followerLevel[0], followerLevel[1] };
    float reduction = lastReduction;
    const float hysteresis = parameters.hysteresis;

    // Without a glide, stepping a smoother returns its target exactly: the values are taken once.
    const Curve settled = Curve::make(thresholdSmoother.current, rangeSmoother.current, ratioSmoother.current,
                                      linkSmoother.current, hysteresis);

    alignas(16) float dry[2][stretch], level[2][stretch], gain[2][stretch];
    alignas(16) float cT[stretch], cG[stretch], cR[stretch], cL[stretch], cF[stretch];

    for (int start = 0; start < numSamples; start += stretch)
    {
        // Only the last stretch of a block can be shorter than 64 samples.
        const int n = std::min(stretch, numSamples - start);
        // The passes without sample-to-sample dependencies run over whole groups of four, so that
        // a short call spends nothing on loop remainders. The few extra lanes hold harmless values
        // (silence, the link repeated) and nothing computed from them is ever written out.
        const int padded = (n + 3) & ~3;

        if constexpr (Gliding)
        {
            for (int i = 0; i < n; ++i)
            {
                // Each smoother is stepped once per sample, so the curve glides inside a stretch
                // as well as across stretches.
                const float t = thresholdSmoother.step();
                const float g = rangeSmoother.step();
                const float r = ratioSmoother.step();
                const float l = linkSmoother.step();
                const Curve c = Curve::make(t, g, r, l, hysteresis);
                cT[i] = c.threshold, cG[i] = c.range, cR[i] = c.ratioMinusOne, cL[i] = c.link,
                cF[i] = c.bandFloor;
            }
            // The link is read four at a time, so the padding lanes repeat the last real share.
            std::fill(cL + n, cL + padded, cL[n - 1]);
        }

        // Without a glide these lambdas return the constants taken before the loop.
        const auto T = [&](int i) { return Gliding ? cT[i] : settled.threshold; };
        const auto G = [&](int i) { return Gliding ? cG[i] : settled.range; };
        const auto R = [&](int i) { return Gliding ? cR[i] : settled.ratioMinusOne; };
        const auto L = [&](int i)
        {
            if constexpr (Gliding)
                return load4(cL + i);
            else
                return splat(settled.link);
        };
        const auto F = [&](int i) { return Gliding ? cF[i] : settled.bandFloor; };

        // Inputs, detector and peak follower. Every input of the stretch is read before any output
        // is written, so the keys may alias the main channels.
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < NumChannels; ++ch)
            {
                // The dry input is read and sanitised before any output is written, which is what
                // permits the keys to alias the channels.
                dry[ch][i] = sanitise(out[ch][start + i]);
                const float k = sanitise(key[ch][start + i]);
                const float v =
                    FilterOn ? highPass(detectors[ch], k, f.pole) : bypassedHighPass(detectors[ch], k);

                float fl = follower[ch];
                // The follower moves with the rise factor while the detector is above it and with
                // the fall factor otherwise; a factor near 1 moves slowly.
                fl = v + (fl - v) * (v > fl ? f.rise : f.fall);
                // Below 1e-12 the decibel conversion floors at -240 dB anyway; zeroing here keeps
                // the follower from decaying through subnormals.
                fl = fl < 1e-12f ? 0.0f : fl;
                follower[ch] = fl;
                level[ch][i] = fl;
            }
        for (int ch = 0; ch < NumChannels; ++ch)
            for (int i = n; i < padded; ++i)
                dry[ch][i] = level[ch][i] = 0.0f;

        // From here on, level holds linked decibels.
        linkedLevelsInDecibels<NumChannels>(level, padded, L);

        // Open/closed state with hysteresis and hold, the reduction target and its envelope.
        for (int i = 0; i < n; ++i)
        {
            // Example for a closed gate: T = -45, y = -55 and ratio 4 (R = 3) give (10) * 3 = 30
            // dB, limited to the range, say 20. A closed channel inside the hysteresis band also
            // reaches the final branch.
            float most = 0.0f;
            for (int ch = 0; ch < NumChannels; ++ch)
            {
                const float y = level[ch][i];
                float q = 0.0f;
                if (y >= T(i))
                {
                    open[ch] = true;
                    hold[ch] = f.holdSamples;
                }
                else if (open[ch] && y >= F(i))
                    hold[ch] = f.holdSamples;
                else if (open[ch] && hold[ch] > 0)
                    --hold[ch];
                else
                {
                    open[ch] = false;
                    q = std::min(std::max((T(i) - y) * R(i), 0.0f), G(i));
                }

                float w = env[ch];
                // When the reduction target falls (the gate is opening), the attack factor
                // applies. Zeroing below 1e-6 dB lets the gain become exactly 1 further down.
                w = q + (w - q) * (q < w ? f.attack : f.release);
                w = w < 1e-6f ? 0.0f : w;
                env[ch] = w;
                gain[ch][i] = w;
                most = std::max(most, w);
            }
            // The published reduction is the larger channel envelope of the stretch's last sample.
            reduction = most;
        }

        // An open gate (no reduction) has exactly unity gain.
        for (int ch = 0; ch < NumChannels; ++ch)
        {
            for (int i = n; i < padded; ++i)
                gain[ch][i] = 0.0f;
            alignas(16) float linear[stretch];
            reductionsToGains(gain[ch], linear, padded);

            float* const o = out[ch] + start;
            for (int i = 0; i < padded; i += 4)
            {
                // Exactly zero reduction bypasses exp10f, so an open gate passes samples bit for
                // bit, up to finishOutput4.
                const Float4 g = load4(gain[ch] + i) > 0.0f ? load4(linear + i) : splat(1.0f);
                // Only the first n - i lanes are stored, so padding never reaches the caller's
                // buffer.
                storeUpTo(o + i, finishOutput4(g * load4(dry[ch] + i)), n - i);
            }
        }
    }

    // In mono, slot 1's locals were never touched, so writing them back leaves that state
    // unchanged.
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
    // Unusable arguments leave the buffers and every state untouched.
    if (numSamples < 1 || channels == nullptr || (numChannels != 1 && numChannels != 2) ||
        channels[0] == nullptr || (numChannels == 2 && channels[1] == nullptr))
        return;

    if (factorsStale)
    {
        const float r = static_cast<float>(sampleRate);
        // The order follows Factors: attack, release, pole, a 0.5 ms rise, a 10 ms fall, then
        // hold. For example, 60 ms at 48000 Hz gives 2880 hold samples.
        factors = { timeFactor(parameters.attack, r),
                    timeFactor(parameters.release, r),
                    highPassPole(parameters.hpf, r),
                    std::exp(-1.0f / (0.0005f * r)),
                    std::exp(-1.0f / (0.01f * r)),
                    static_cast<std::int32_t>(static_cast<double>(parameters.hold) * (sampleRate * 0.001)) };
        factorsStale = false;
    }

    // By default each channel keys itself; a null key pointer keeps that channel's own signal.
    const float* keys[2] = { channels[0], channels[numChannels - 1] };
    if (keyChannels != nullptr)
        for (int ch = 0; ch < numChannels; ++ch)
            if (keyChannels[ch] != nullptr)
                keys[ch] = keyChannels[ch];

    // highPassPole returns -1 when hpf is 0, which selects the bypassed detector.
    const bool filterOn = factors.pole >= 0.0f;
    // While any smoother is still moving, every sample gets its own curve; otherwise run reads the
    // settled values once.
    const bool gliding = ! (thresholdSmoother.isSettled() && rangeSmoother.isSettled() &&
                            ratioSmoother.isSettled() && linkSmoother.isSettled());

    const auto dispatch = [&](auto numChannelsConstant)
    {
        constexpr int n = decltype(numChannelsConstant)::value;
        if (filterOn)
            gliding ? run<n, true, true>(channels, keys, numSamples, factors)
                    : run<n, true, false>(channels, keys, numSamples, factors);
        else
            gliding ? run<n, false, true>(channels, keys, numSamples, factors)
                    : run<n, false, false>(channels, keys, numSamples, factors);
    };
    if (numChannels == 1)
        dispatch(std::integral_constant<int, 1>{});
    else
        dispatch(std::integral_constant<int, 2>{});
}

} // namespace qn::dynamics
