#include "dynamics/dsp/Compressor.h"

#include <algorithm>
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

// The smoothed settings as one sample uses them, with everything derived from them alone. Built
// by the same function whether the smoothers glide or not, so both paths agree bit for bit.
struct Compressor::Curve
{
    float threshold, slope, halfKnee, kneeDivisor, kneeOn, makeupGain, mix, dryShare, link;

    static float slopeOf(float ratio) noexcept { return 1.0f - 1.0f / ratio; }

    struct Knee
    {
        float half, divisor, on;
    };
    // A knee of 0.0001 dB or less is hard: the soft segment is off and its divisor unused.
    static Knee kneeOf(float k) noexcept
    {
        const bool soft = k > 0.0001f;
        return { k / 2.0f, soft ? 2.0f * k : 1.0f, soft ? 1.0f : 0.0f };
    }

    static Curve make(float t, float r, float k, float m, float x, float l) noexcept
    {
        const Knee knee = kneeOf(k);
        return { t, slopeOf(r), knee.half, knee.divisor, knee.on, decibelsToGain(m), x, 1.0f - x, l };
    }
};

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
    const CompressorParameters d;
    parameters.threshold = clampFinite(p.threshold, d.threshold, -80.0f, 0.0f);
    parameters.ratio = clampFinite(p.ratio, d.ratio, 1.0f, 20.0f);
    parameters.attack = clampFinite(p.attack, d.attack, 0.05f, 200.0f);
    parameters.release = clampFinite(p.release, d.release, 5.0f, 2000.0f);
    parameters.knee = clampFinite(p.knee, d.knee, 0.0f, 24.0f);
    parameters.makeup = clampFinite(p.makeup, d.makeup, -24.0f, 24.0f);
    parameters.mix = clampFinite(p.mix, d.mix, 0.0f, 1.0f);
    parameters.hpf = clampFinite(p.hpf, d.hpf, 0.0f, 2000.0f);
    parameters.link = clampFinite(p.link, d.link, 0.0f, 1.0f);
    factorsStale = true;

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

template <int NumChannels, bool FilterOn, bool Gliding>
void Compressor::run(float* const* channels, const float* const* keys, int numSamples, const Factors& f,
                     float* gainReductionOut) noexcept
{
    float* const out[2] = { channels[0], channels[NumChannels - 1] };
    const float* const key[2] = { keys[0], keys[NumChannels - 1] };
    DetectorState detectors[2] = { detectorState[0], detectorState[1] };
    float env[2] = { envelope[0], envelope[1] };
    float reduction = lastReduction;

    // Without a glide, stepping a smoother returns its target exactly: the settings are taken once.
    const Curve settled = Curve::make(thresholdSmoother.current, ratioSmoother.current, kneeSmoother.current,
                                      makeupSmoother.current, mixSmoother.current, linkSmoother.current);

    alignas(16) float dry[2][stretch], level[2][stretch], target[2][stretch], gain[2][stretch],
        largest[stretch];
    alignas(16) float cT[stretch], cS[stretch], cH[stretch], cD[stretch], cK[stretch], cG[stretch],
        cX[stretch], cW[stretch], cL[stretch];

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int n = std::min(stretch, numSamples - start);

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
        }

        const auto T = [&](int i) { return Gliding ? cT[i] : settled.threshold; };
        const auto S = [&](int i) { return Gliding ? cS[i] : settled.slope; };
        const auto H = [&](int i) { return Gliding ? cH[i] : settled.halfKnee; };
        const auto D = [&](int i) { return Gliding ? cD[i] : settled.kneeDivisor; };
        const auto K = [&](int i) { return Gliding ? cK[i] : settled.kneeOn; };
        const auto G = [&](int i) { return Gliding ? cG[i] : settled.makeupGain; };
        const auto X = [&](int i) { return Gliding ? cX[i] : settled.mix; };
        const auto W = [&](int i) { return Gliding ? cW[i] : settled.dryShare; };
        const auto L = [&](int i) { return Gliding ? cL[i] : settled.link; };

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

        linkedLevelsInDecibels<NumChannels>(level, n, L);

        // The static curve: soft knee s * (over + K/2)^2 / (2K) strictly inside +-K/2 when
        // K > 0.0001, s * over from K/2 up, 0 below; never negative. The detector follows the
        // waveform, so the segment changes from sample to sample: both candidates are computed
        // first and then selected without branches, which keeps both loops vector code.
        for (int ch = 0; ch < NumChannels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float over = level[ch][i] - T(i);
                const float t = over + H(i);
                level[ch][i] = over;
                target[ch][i] = S(i) * (t * t) / D(i);
                gain[ch][i] = S(i) * over;
            }

        for (int ch = 0; ch < NumChannels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float over = level[ch][i], inside = target[ch][i], above = gain[ch][i];
                const bool inKnee = (K(i) > 0.0f) & (-H(i) < over) & (over < H(i));
                const float outside = over >= H(i) ? above : 0.0f;
                target[ch][i] = std::max(inKnee ? inside : outside, 0.0f);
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
            reductionsToGains(gain[ch], gain[ch], n);

        // Makeup and mix act on the compressed path; the dry path is the sanitised input.
        for (int ch = 0; ch < NumChannels; ++ch)
        {
            float* const o = out[ch] + start;
            for (int i = 0; i < n; ++i)
                o[i] = finishOutput((gain[ch][i] * G(i) * X(i) + W(i)) * dry[ch][i]);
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

    const auto dispatch = [&](auto numChannelsConstant)
    {
        constexpr int n = decltype(numChannelsConstant)::value;
        if (filterOn)
            gliding ? run<n, true, true>(channels, keys, numSamples, factors, gainReductionOut)
                    : run<n, true, false>(channels, keys, numSamples, factors, gainReductionOut);
        else
            gliding ? run<n, false, true>(channels, keys, numSamples, factors, gainReductionOut)
                    : run<n, false, false>(channels, keys, numSamples, factors, gainReductionOut);
    };
    if (numChannels == 1)
        dispatch(std::integral_constant<int, 1>{});
    else
        dispatch(std::integral_constant<int, 2>{});
}

} // namespace qn::dynamics
