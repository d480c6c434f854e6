#include "dynamics/dsp/Compressor.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <type_traits>

namespace qn::dynamics
{

using namespace detector;

namespace
{
// Samples per pass. The work of one sample is split into passes over a short stretch so that
// the steps without sample-to-sample dependencies (linking, the knee, the output gain) run as
// vector code and the logarithm and power calls of neighbouring samples overlap. Every value is
// still computed by exactly the per-sample formula, so the stretch length changes nothing.
constexpr int stretch = 64;
} // namespace

// Built by the same functions whether the smoothers glide or not, so both paths agree bit for bit.
float Compressor::Curve::slopeOf(float ratio) noexcept
{
    return 1.0f - 1.0f / ratio;
}

// A knee of 0.0001 dB or less is hard: the soft segment is off and its divisor unused.
Compressor::Curve::Knee Compressor::Curve::kneeOf(float k) noexcept
{
    const bool soft = k > 0.0001f;
    return { k / 2.0f, soft ? 2.0f * k : 1.0f, soft ? 1.0f : 0.0f };
}

Compressor::Curve Compressor::Curve::make(float t, float r, float k, float m, float x, float l) noexcept
{
    const Knee knee = kneeOf(k);
    return { t, slopeOf(r), knee.half, knee.divisor, knee.on, decibelsToGain(m), x, 1.0f - x, l };
}

namespace
{
// Steps a smoother once per sample of a stretch. Returns true when it had settled, in which case
// every value equals its target and the smoother is left as it is.
inline bool fillSmoothed(Smoother& s, float* values, int n) noexcept
{
    if (s.isSettled())
    {
        std::fill(values, values + n, s.current);
        return true;
    }
    for (int i = 0; i < n; ++i)
        values[i] = s.step();
    return false;
}

// std::max (x, 0.0f) per lane.
inline Float4 atLeastZero(Float4 x) noexcept
{
    return x < 0.0f ? Float4{} : x;
}

} // namespace

void Compressor::prepare(double newSampleRate) noexcept
{
    sampleRate = guardRate(newSampleRate);
    factorsStale = true;
    const float c = Smoother::coefficientFor(0.01f, sampleRate);

    const float values[] = { parameters.threshold, parameters.ratio, parameters.knee,
                             parameters.makeup,    parameters.mix,   parameters.link };
    Smoother* smoothers[] = { &thresholdSmoother, &ratioSmoother, &kneeSmoother,
                              &makeupSmoother,    &mixSmoother,   &linkSmoother };
    for (int i = 0; i < 6; ++i)
    {
        smoothers[i]->snapTo(values[i]);
        smoothers[i]->coefficient = c;
    }

    detectorState[0] = detectorState[1] = {};
    envelope[0] = envelope[1] = 0.0f;
    lastReduction = 0.0f;
}

void Compressor::setParameters(const CompressorParameters& p) noexcept
{
    // A host sets the same record before every block: the same bits give the same settings.
    if (std::memcmp(&p, &lastRecord, sizeof(p)) == 0 && recordSeen)
        return;
    lastRecord = p;
    recordSeen = true;

    const CompressorParameters d;
    const float attack = clampFinite(p.attack, d.attack, 0.05f, 200.0f);
    const float release = clampFinite(p.release, d.release, 5.0f, 2000.0f);
    const float hpf = clampFinite(p.hpf, d.hpf, 0.0f, 2000.0f);
    // Clamped values are numbers, and the factors treat -0 and 0 alike: == tells a real change.
    if (attack != parameters.attack || release != parameters.release || hpf != parameters.hpf)
        factorsStale = true;

    parameters.threshold = clampFinite(p.threshold, d.threshold, -80.0f, 0.0f);
    parameters.ratio = clampFinite(p.ratio, d.ratio, 1.0f, 20.0f);
    parameters.attack = attack;
    parameters.release = release;
    parameters.knee = clampFinite(p.knee, d.knee, 0.0f, 24.0f);
    parameters.makeup = clampFinite(p.makeup, d.makeup, -24.0f, 24.0f);
    parameters.mix = clampFinite(p.mix, d.mix, 0.0f, 1.0f);
    parameters.hpf = hpf;
    parameters.link = clampFinite(p.link, d.link, 0.0f, 1.0f);

    thresholdSmoother.target = parameters.threshold;
    ratioSmoother.target = parameters.ratio;
    kneeSmoother.target = parameters.knee;
    makeupSmoother.target = parameters.makeup;
    mixSmoother.target = parameters.mix;
    linkSmoother.target = parameters.link;
}

void Compressor::snapToTargets() noexcept
{
    for (Smoother* s :
         { &thresholdSmoother, &ratioSmoother, &kneeSmoother, &makeupSmoother, &mixSmoother, &linkSmoother })
        s->snapTo(s->target);
}

const Compressor::Curve& Compressor::settledCurve() noexcept
{
    const float values[6] = { thresholdSmoother.current, ratioSmoother.current, kneeSmoother.current,
                              makeupSmoother.current,    mixSmoother.current,   linkSmoother.current };
    unsigned bits[6];
    static_assert(sizeof(bits) == sizeof(values));
    std::memcpy(bits, values, sizeof(bits));
    if (curveStale || ! std::equal(bits, bits + 6, curveSource))
    {
        curve = Curve::make(values[0], values[1], values[2], values[3], values[4], values[5]);
        std::copy(bits, bits + 6, curveSource);
        curveStale = false;
    }
    return curve;
}

template <int NumChannels, bool FilterOn, bool Gliding>
void Compressor::run(float* const* channels, const float* const* keys, int numSamples, const Factors& f,
                     const Curve& settled, float* gainReductionOut) noexcept
{
    float* const out[2] = { channels[0], channels[NumChannels - 1] };
    const float* const key[2] = { keys[0], keys[NumChannels - 1] };
    DetectorState detectors[2] = { detectorState[0], detectorState[1] };
    float env[2] = { envelope[0], envelope[1] };
    float reduction = lastReduction;

    alignas(16) float dry[2][stretch], level[2][stretch], target[2][stretch], gain[2][stretch],
        largest[stretch];
    alignas(16) float cT[stretch], cS[stretch], cH[stretch], cD[stretch], cK[stretch], cG[stretch],
        cX[stretch], cW[stretch], cL[stretch];

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int n = std::min(stretch, numSamples - start);
        // The passes without sample-to-sample dependencies run over whole groups of four, so that
        // a short call spends nothing on loop remainders. The few extra lanes hold harmless values
        // (silence, settings repeated) and nothing computed from them is ever written out.
        const int padded = (n + 3) & ~3;

        // Settings per sample. Each smoother steps once per sample; one that has settled repeats
        // its value, and whatever is derived from a repeated value is derived once.
        if constexpr (Gliding)
        {
            alignas(16) float ratio[stretch], knee[stretch], makeup[stretch];
            fillSmoothed(thresholdSmoother, cT, n);
            const bool ratioSettled = fillSmoothed(ratioSmoother, ratio, n);
            fillSmoothed(kneeSmoother, knee, n);
            const bool makeupSettled = fillSmoothed(makeupSmoother, makeup, n);
            fillSmoothed(mixSmoother, cX, n);
            fillSmoothed(linkSmoother, cL, n);

            if (ratioSettled)
                std::fill(cS, cS + n, Curve::slopeOf(ratio[0]));
            else
                for (int i = 0; i < n; ++i)
                    cS[i] = Curve::slopeOf(ratio[i]);

            if (makeupSettled)
                std::fill(cG, cG + n, decibelsToGain(makeup[0]));
            else
                for (int i = 0; i < n; ++i)
                    cG[i] = decibelsToGain(makeup[i]);

            for (int i = 0; i < n; ++i)
            {
                const Curve::Knee shape = Curve::kneeOf(knee[i]);
                cH[i] = shape.half, cD[i] = shape.divisor, cK[i] = shape.on, cW[i] = 1.0f - cX[i];
            }

            for (float* values : { cT, cS, cH, cD, cK, cG, cX, cW, cL })
                std::fill(values + n, values + padded, values[n - 1]);
        }

        // The settings of four samples from i on.
        const auto setting = [&](const float* values, float value, int i)
        {
            if constexpr (Gliding)
                return load4(values + i);
            else
                return splat(value);
        };
        const auto T = [&](int i) { return setting(cT, settled.threshold, i); };
        const auto S = [&](int i) { return setting(cS, settled.slope, i); };
        const auto H = [&](int i) { return setting(cH, settled.halfKnee, i); };
        const auto D = [&](int i) { return setting(cD, settled.kneeDivisor, i); };
        const auto K = [&](int i) { return setting(cK, settled.kneeOn, i); };
        const auto G = [&](int i) { return setting(cG, settled.makeupGain, i); };
        const auto X = [&](int i) { return setting(cX, settled.mix, i); };
        const auto W = [&](int i) { return setting(cW, settled.dryShare, i); };
        const auto L = [&](int i) { return setting(cL, settled.link, i); };

        // Inputs and detector. Every input of the stretch is read before any output is written,
        // so the keys may alias the main channels.
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < NumChannels; ++ch)
            {
                dry[ch][i] = sanitise(out[ch][start + i]);
                const float k = sanitise(key[ch][start + i]);
                level[ch][i] =
                    FilterOn ? highPass(detectors[ch], k, f.pole) : bypassedHighPass(detectors[ch], k);
            }
        for (int ch = 0; ch < NumChannels; ++ch)
            for (int i = n; i < padded; ++i)
                dry[ch][i] = level[ch][i] = 0.0f;

        linkedLevelsInDecibels<NumChannels>(level, padded, L);

        // The static curve: soft knee s * (over + K/2)^2 / (2K) strictly inside +-K/2 when
        // K > 0.0001, s * over from K/2 up, 0 below; never negative. The detector follows the
        // waveform, so the segment changes from sample to sample: both candidates are computed
        // and then selected without branches.
        for (int ch = 0; ch < NumChannels; ++ch)
            for (int i = 0; i < padded; i += 4)
            {
                const Float4 over = load4(level[ch] + i) - T(i);
                const Float4 t = over + H(i);
                const Float4 inside = S(i) * (t * t) / D(i);
                const Float4 above = S(i) * over;
                const auto inKnee = (K(i) > 0.0f) & (-H(i) < over) & (over < H(i));
                const Float4 outside = over >= H(i) ? above : Float4{};
                store4(target[ch] + i, atLeastZero(inKnee ? inside : outside));
            }

        // The envelope on the reduction: attack while it grows, release otherwise.
        for (int i = 0; i < n; ++i)
        {
            float most = 0.0f;
            for (int ch = 0; ch < NumChannels; ++ch)
            {
                const float q = target[ch][i];
                float v = env[ch];
                v = q + (v - q) * (v < q ? f.attack : f.release);
                v = v < 1e-6f ? 0.0f : v;
                env[ch] = v;
                gain[ch][i] = v;
                most = std::max(most, v);
            }
            largest[i] = most;
        }

        for (int ch = 0; ch < NumChannels; ++ch)
        {
            for (int i = n; i < padded; ++i)
                gain[ch][i] = 0.0f;
            reductionsToGains(gain[ch], gain[ch], padded);
        }

        // Makeup and mix act on the compressed path; the dry path is the sanitised input.
        for (int ch = 0; ch < NumChannels; ++ch)
        {
            float* const o = out[ch] + start;
            for (int i = 0; i < padded; i += 4)
            {
                const Float4 y =
                    finishOutput4((load4(gain[ch] + i) * G(i) * X(i) + W(i)) * load4(dry[ch] + i));
                storeUpTo(o + i, y, n - i);
            }
        }

        reduction = largest[n - 1];
        if (gainReductionOut != nullptr)
            std::copy(largest, largest + n, gainReductionOut + start);
    }

    detectorState[0] = detectors[0];
    detectorState[1] = detectors[1];
    envelope[0] = env[0];
    envelope[1] = env[1];
    lastReduction = reduction;
}

void Compressor::process(float* const* channels, int numChannels, int numSamples,
                         const float* const* keyChannels, float* gainReductionOut) noexcept
{
    if (numSamples < 1 || channels == nullptr || (numChannels != 1 && numChannels != 2) ||
        channels[0] == nullptr || (numChannels == 2 && channels[1] == nullptr))
        return;

    if (factorsStale)
    {
        const float r = static_cast<float>(sampleRate);
        factors = { timeFactor(parameters.attack, r), timeFactor(parameters.release, r),
                    highPassPole(parameters.hpf, r) };
        factorsStale = false;
    }

    const float* keys[2] = { channels[0], channels[numChannels - 1] };
    if (keyChannels != nullptr)
        for (int ch = 0; ch < numChannels; ++ch)
            if (keyChannels[ch] != nullptr)
                keys[ch] = keyChannels[ch];

    const bool filterOn = factors.pole >= 0.0f;
    const bool gliding =
        ! (thresholdSmoother.isSettled() && ratioSmoother.isSettled() && kneeSmoother.isSettled() &&
           makeupSmoother.isSettled() && mixSmoother.isSettled() && linkSmoother.isSettled());

    // Without a glide, stepping a smoother returns its target exactly: the settings are taken once.
    // While gliding, every sample makes its own curve and the settled one is not read.
    const Curve& settled = gliding ? curve : settledCurve();

    const auto dispatch = [&](auto numChannelsConstant)
    {
        constexpr int n = decltype(numChannelsConstant)::value;
        if (filterOn)
            gliding ? run<n, true, true>(channels, keys, numSamples, factors, settled, gainReductionOut)
                    : run<n, true, false>(channels, keys, numSamples, factors, settled, gainReductionOut);
        else
            gliding ? run<n, false, true>(channels, keys, numSamples, factors, settled, gainReductionOut)
                    : run<n, false, false>(channels, keys, numSamples, factors, settled, gainReductionOut);
    };
    if (numChannels == 1)
        dispatch(std::integral_constant<int, 1>{});
    else
        dispatch(std::integral_constant<int, 2>{});
}

} // namespace qn::dynamics
