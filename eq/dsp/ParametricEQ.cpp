#include "eq/dsp/ParametricEQ.h"

#include "framework/dsp/SampleRate.h"
#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <type_traits>

// The 256-bit vector helpers below are local to this file and inlined into the processing loop;
// their calling convention never crosses a library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace drovane
{
namespace
{
constexpr float lowestOutputGain = 0.015848929f; // -36 dB

// The widest block loop this processor runs, decided once when the library loads so the audio
// thread only reads it. QUENLOW_EQ_LOOP=plain or =avx narrows the choice, so that the tests can
// check every compiled form against the others on one machine.
enum class BlockLoop
{
    plain,
    avx,
    avx512
};

const BlockLoop blockLoop = []
{
    __builtin_cpu_init();
    auto widest = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0
                      ? BlockLoop::avx512
                  : __builtin_cpu_supports("avx") != 0 ? BlockLoop::avx
                                                       : BlockLoop::plain;
    if (const char* requested = std::getenv("QUENLOW_EQ_LOOP"))
    {
        if (std::strcmp(requested, "plain") == 0)
            widest = BlockLoop::plain;
        else if (std::strcmp(requested, "avx") == 0 && widest == BlockLoop::avx512)
            widest = BlockLoop::avx;
    }
    return widest;
}();

float sanitised(float value, float fallback, float lo, float hi) noexcept
{
    if (! std::isfinite(value))
        return fallback;
    return std::min(std::max(value, lo), hi);
}

float glideFor(double timeSeconds, double sampleRate) noexcept
{
    const auto samples = static_cast<float>(timeSeconds * sampleRate);
    return 1.0f - std::exp(-1.0f / samples);
}

float envelopeCoeff(float milliseconds, double sampleRate) noexcept
{
    const auto samples = static_cast<float>(static_cast<double>(milliseconds) * sampleRate * 0.001);
    return std::exp(-1.0f / samples);
}

//==============================================================================
// The processing loop runs both channels of a section side by side in the lanes of one vector:
// lane 0 is channel 0, lane 1 channel 1. The solo and detector sections leave lanes 2 and 3 empty;
// the chain puts further stages in the lanes above (see Chain). Every lane sees exactly the scalar
// operations of SmoothedBiquad, in the same order, so the results are bit-identical to it:
// coefficients and their glide in single precision, the recursion and its state in double.
using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));
using d4 = double __attribute__((vector_size(32)));
using l4 = std::int64_t __attribute__((vector_size(32)));
using f8 = float __attribute__((vector_size(32)));
using d8 = double __attribute__((vector_size(64)));

/** The integer vector a comparison of two V yields: the lane masks of V. */
template <typename V>
using MaskOf = decltype(V{} < V{});

template <typename V>
inline V splatTo(float v) noexcept
{
    return V{} + v;
}

inline f4 splat(float v) noexcept
{
    return splatTo<f4>(v);
}

/** The five coefficients of a section, one vector each (float for the glide, double for the sum). */
template <typename V>
struct Five
{
    V b0, b1, b2, a1, a2;
};
using Coeffs = Five<f4>;
using WideCoeffs = Five<d4>;

inline Coeffs splat(const SmoothedBiquad::Coefficients& c) noexcept
{
    return { splat(c.b0), splat(c.b1), splat(c.b2), splat(c.a1), splat(c.a2) };
}

inline SmoothedBiquad::Coefficients lane0(const Coeffs& c) noexcept
{
    return { c.b0[0], c.b1[0], c.b2[0], c.a1[0], c.a2[0] };
}

/** SmoothedBiquad's step of one coefficient: the distance left shrinks, one below 1e-30 ends at 0.
    Without `Ends`, the step leaves out that end: the same values wherever the distance left stays
    far enough above 1e-30 (or is 0) for the steps taken, which farAboveGlideEnd() checks before a
    run of steps. That shortens the glide's own recursion and its work per step. */
template <bool Ends = true, typename F>
inline F glideCoefficient(F& remaining, F target, F g) noexcept
{
    using I = MaskOf<F>;
    const F r = remaining - remaining * g;
    if constexpr (Ends)
    {
        const I bits = (I)r;
        const I finished = (F)(bits & 0x7fffffff) < 1.0e-30f;
        remaining = (F)(bits & ~finished);
    }
    else
        remaining = r;
    return target + remaining;
}

template <bool Ends = true, typename F>
inline void glideTowards(Five<F>& c, Five<F>& remaining, const Five<F>& t, F g) noexcept
{
    c.b0 = glideCoefficient<Ends>(remaining.b0, t.b0, g);
    c.b1 = glideCoefficient<Ends>(remaining.b1, t.b1, g);
    c.b2 = glideCoefficient<Ends>(remaining.b2, t.b2, g);
    c.a1 = glideCoefficient<Ends>(remaining.a1, t.a1, g);
    c.a2 = glideCoefficient<Ends>(remaining.a2, t.a2, g);
}

/** True when every lane of a mask is set. */
template <typename L>
inline bool allSet(L mask) noexcept
{
    for (int i = 0; i < (int)(sizeof(L) / sizeof(mask[0])); ++i)
        if (mask[i] == 0)
            return false;
    return true;
}

/** True when any lane of a `changed` record is set. */
template <typename L>
inline bool anySet(L changed) noexcept
{
    auto any = changed[0];
    for (int i = 1; i < (int)(sizeof(L) / sizeof(changed[0])); ++i)
        any |= changed[i];
    return any != 0;
}

/** True when every distance left is 0 or at least `margin`, the distance that no run of steps
    within one stretch can bring below 1e-30. */
template <typename F>
inline bool farAboveGlideEnd(const Five<F>& remaining, float margin) noexcept
{
    using I = MaskOf<F>;
    const F m = splatTo<F>(margin);
    const auto far = [m](F r) { return ((I)r == 0) | ((F)((I)r & 0x7fffffff) >= m); };
    return allSet(far(remaining.b0) & far(remaining.b1) & far(remaining.b2) & far(remaining.a1) &
                  far(remaining.a2));
}

template <typename F>
inline MaskOf<F> sameBits(const Five<F>& a, const Five<F>& b) noexcept
{
    using I = MaskOf<F>;
    return ((I)a.b0 == (I)b.b0) & ((I)a.b1 == (I)b.b1) & ((I)a.b2 == (I)b.b2) & ((I)a.a1 == (I)b.a1) &
           ((I)a.a2 == (I)b.a2);
}

/** True when one more glide step would leave every bit of the coefficients and of the distance left
    as it is (a fixed point): once the distance is 0 and the coefficients are target + 0. */
template <typename F>
inline bool glideIsFixed(const Five<F>& c, const Five<F>& remaining, const Five<F>& t, F g) noexcept
{
    Five<F> next = c, nextRemaining = remaining;
    glideTowards(next, nextRemaining, t, g);
    return allSet(sameBits(next, c) & sameBits(nextRemaining, remaining));
}

/** Exact widening of float lanes to double lanes, and rounding back. */
template <typename D, typename F>
inline D widenTo(F v) noexcept
{
    return __builtin_convertvector(v, D);
}

/** Written lane by lane: the compiler turns this into one conversion, where its own vector
    conversion of this width is split in halves that pass through memory. */
template <>
inline d4 widenTo<d4, f4>(f4 v) noexcept
{
    return d4{ v[0], v[1], v[2], v[3] };
}

/** Eight lanes in one instruction: the compiler's own conversion of this width takes four. Only
    ever inlined into the block loop compiled for AVX-512. */
template <>
__attribute__((target("avx512f"))) inline d8 widenTo<d8, f8>(f8 v) noexcept
{
    return (d8)_mm512_maskz_cvtps_pd((__mmask8)0xff, (__m256)v);
}

inline d4 widen(f4 v) noexcept
{
    return widenTo<d4>(v);
}

inline f4 narrow(d4 v) noexcept
{
    return __builtin_convertvector(v, f4);
}

/** The coefficients in use, widened exactly to double for the recursion. */
template <typename D, typename F>
inline Five<D> widenAll(const Five<F>& c) noexcept
{
    return { widenTo<D>(c.b0), widenTo<D>(c.b1), widenTo<D>(c.b2), widenTo<D>(c.a1), widenTo<D>(c.a2) };
}

inline WideCoeffs widen(const Coeffs& c) noexcept
{
    return widenAll<d4>(c);
}

template <typename D>
struct StateOf
{
    D x1, x2, y1, y2;
};
using Lanes = StateOf<d4>;

/** The lanes of y that SmoothedBiquad's denormal floor sets to +0. */
template <typename D>
inline MaskOf<D> belowFloor(D y) noexcept
{
    using L = MaskOf<D>;
    return (D)((L)y & 0x7fffffffffffffffLL) < static_cast<double>(1e-20f);
}

template <typename D>
inline D recursionSum(const Five<D>& c, const StateOf<D>& s, D x) noexcept
{
    return c.b2 * s.x2 + (c.b0 * x + c.b1 * s.x1) - c.a1 * s.y1 - c.a2 * s.y2;
}

template <typename D>
inline D push(StateOf<D>& s, D x, D y) noexcept
{
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

/** SmoothedBiquad::process on every lane, input and output in double. */
template <typename D>
inline D step(const Five<D>& c, StateOf<D>& s, D x) noexcept
{
    using L = MaskOf<D>;
    const D y = recursionSum(c, s, x);
    return push(s, x, (D)((L)y & ~belowFloor(y)));
}

/*  step() without its floor, which otherwise lengthens every recursion and every pass from one stage
    to the next. The bits of each result the floor would have changed (a value below it, or -0) are
    OR-ed into `changed`: while that stays all zero, the floor changed nothing, so this computed
    exactly what step() would have. A run that ends with anything in `changed` is done again with
    step(); that happens only while a signal decays through the floor, or around a -0. */
template <typename D>
inline D stepUnfloored(const Five<D>& c, StateOf<D>& s, D x, MaskOf<D>& changed) noexcept
{
    using L = MaskOf<D>;
    const D y = recursionSum(c, s, x);
    changed |= (L)y & belowFloor(y);
    return push(s, x, y);
}

/** Runs of the chain shorter than this take the floor in every step (see stepUnfloored). */
constexpr int shortestUnflooredRun = 8;

/** SmoothedBiquad::process on every lane: the sum in double, the state kept in double, the result
    rounded to single precision on its way out. */
inline f4 tick(const WideCoeffs& c, Lanes& s, f4 input) noexcept
{
    return narrow(step(c, s, widen(input)));
}

/** Working copy of the sections in vector form, local to one call of process. */
struct Bank
{
    Coeffs current[ParametricEQ::numUnits], target[ParametricEQ::numUnits], remaining[ParametricEQ::numUnits];
    WideCoeffs wide[ParametricEQ::numUnits]; // current, widened
    Lanes state[ParametricEQ::numUnits];
    bool settled[ParametricEQ::numUnits];
};
} // namespace

//==============================================================================
void ParametricEQ::prepare(double newSampleRate, int newNumChannels) noexcept
{
    sampleRate = quenlow::boundedRate(newSampleRate);
    numChannels = newNumChannels < 2 ? 1 : 2;

    glide = glideFor(0.01, sampleRate);
    // Twice the distance that shrinks to 1e-30 in 512 steps, well over the longest run of steps in
    // one stretch (256 samples plus the chain's depth); each step rounds at most a few parts in 1e7
    // further down, which the factor of two covers.
    glideEndMargin = static_cast<float>(2.0e-30 / std::pow(1.0 - glide, 512.0));
    for (int u = highPassUnit; u <= lowPassUnit; ++u)
    {
        stages.clear(u);
        stages.snap(u);
    }
    for (auto& unit : filters)
    {
        unit.clear();
        unit.snap();
    }
    soloGlide = glideFor(0.005, sampleRate);

    hasParameters = false;
    setParameters(parameters);
    snapToTargets();

    reset();
}

void ParametricEQ::snapToTargets() noexcept
{
    for (int u = highPassUnit; u <= lowPassUnit; ++u)
        stages.snap(u);
    for (auto& unit : filters)
        unit.snap();
    outputGain = outputGainTarget;
    outputGainRemaining = 0.0f;
}

SmoothedBiquad::Coefficients ParametricEQ::bellDesign(int bell, float reductionDb) const noexcept
{
    const float fs = SmoothedBiquad::boundRate(sampleRate);
    const auto& b = parameters.bells[(size_t)bell];
    return SmoothedBiquad::peaking(SmoothedBiquad::boundFrequency(b.freq, fs), SmoothedBiquad::boundQ(b.q),
                                   SmoothedBiquad::boundGain(b.gain - reductionDb), fs);
}

void ParametricEQ::setParameters(const Parameters& p) noexcept
{
    // A host sends the same record block after block: a field-for-field copy of the last request
    // would be sanitised and compared to the same result, so it ends here.
    if (hasParameters && identical(p, lastRequest))
        return;
    lastRequest = p;

    Parameters copy = p;
    for (auto& d : copy.dynamics)
    {
        d.threshold = sanitised(d.threshold, -24.0f, -80.0f, 0.0f);
        d.ratio = sanitised(d.ratio, 2.0f, 1.0f, 20.0f);
        d.range = sanitised(d.range, 3.0f, 0.0f, 24.0f);
        d.attack = sanitised(d.attack, 5.0f, 0.1f, 200.0f);
        d.release = sanitised(d.release, 100.0f, 5.0f, 2000.0f);
    }

    if (hasParameters && equal(copy, parameters))
        return;

    for (int b = 0; b < 3; ++b)
    {
        const bool now = isActive(copy.dynamics[(size_t)b]);
        const bool before = hasParameters && isActive(parameters.dynamics[(size_t)b]);
        if (! now || ! before)
        {
            if (now)
                filters[firstDetectorUnit + b].clear();
            envelope[b] = 0.0f;
            bandReduction[b] = 0.0f;
        }
    }

    parameters = copy;
    hasParameters = true;

    using SB = SmoothedBiquad;
    const float fs = SB::boundRate(sampleRate);
    const auto freq = [fs](float f) { return SB::boundFrequency(f, fs); };

    stages.setTarget(highPassUnit,
                     copy.highPassOn ? SB::highPass(freq(copy.highPassFreq), fs) : SB::identity());
    stages.setTarget(lowShelfUnit,
                     SB::lowShelf(freq(copy.lowShelfFreq), SB::boundGain(copy.lowShelfGain), fs));
    for (int b = 0; b < 3; ++b)
        stages.setTarget(firstBellUnit + b, bellDesign(b, bandReduction[b]));
    stages.setTarget(highShelfUnit,
                     SB::highShelf(freq(copy.highShelfFreq), SB::boundGain(copy.highShelfGain), fs));
    stages.setTarget(lowPassUnit, copy.lowPassOn ? SB::lowPass(freq(copy.lowPassFreq), fs) : SB::identity());

    filters[soloLowUnit].setTarget(SB::lowPass(freq(copy.lowShelfFreq), fs));
    for (int b = 0; b < 3; ++b)
    {
        const auto& bell = copy.bells[(size_t)b];
        const auto region = SB::bandPass(freq(bell.freq), SB::boundQ(bell.q), fs);
        filters[firstSoloBellUnit + b].setTarget(region);
        filters[firstDetectorUnit + b].setTarget(region);
    }
    filters[soloHighUnit].setTarget(SB::highPass(freq(copy.highShelfFreq), fs));

    for (int b = 0; b < 3; ++b)
    {
        attackCoeff[b] = envelopeCoeff(copy.dynamics[(size_t)b].attack, sampleRate);
        releaseCoeff[b] = envelopeCoeff(copy.dynamics[(size_t)b].release, sampleRate);
    }

    float outDb = std::isfinite(copy.outputDb) ? copy.outputDb : -36.0f;
    outDb = std::min(outDb, 24.0f);
    const float gainTarget = outDb > -36.0f ? std::pow(10.0f, outDb / 20.0f) : lowestOutputGain;
    if (gainTarget != outputGainTarget)
    {
        outputGainRemaining = outputGain - gainTarget;
        outputGainTarget = gainTarget;
    }
    outputGlide = glideFor(0.01, sampleRate);
}

void ParametricEQ::selectSolo(int requested) noexcept
{
    const int s = std::min(std::max(requested, 0), numSoloWeights - 1);
    if (s == activeSoloBand)
        return;

    if (requested > 0 && ! soloActive)
    {
        for (int u = soloLowUnit; u <= soloHighUnit; ++u)
        {
            filters[u].clear();
            filters[u].snap();
        }
        soloActive = true;
    }
    // The weights of the region left and of the one chosen glide on from where they are.
    for (const int k : { activeSoloBand, s })
        soloRemaining[k] = soloWeights[k] - (k == s ? 1.0f : 0.0f);
    activeSoloBand = s;
}

void ParametricEQ::cancelSolo() noexcept
{
    for (int k = 0; k < numSoloWeights; ++k)
    {
        soloWeights[k] = k == 0 ? 1.0f : 0.0f;
        soloRemaining[k] = 0.0f;
    }
    activeSoloBand = 0;
    soloActive = false;
}

void ParametricEQ::reset() noexcept
{
    for (int u = highPassUnit; u <= lowPassUnit; ++u)
        stages.clear(u);
    for (auto& unit : filters)
        unit.clear();
    detectorCounter = 0;
    for (int b = 0; b < 3; ++b)
    {
        envelope[b] = 0.0f;
        bandReduction[b] = 0.0f;
        stages.setTarget(firstBellUnit + b, bellDesign(b, 0.0f));
    }
    for (int k = 0; k < numSoloWeights; ++k)
    {
        soloWeights[k] = k == activeSoloBand ? 1.0f : 0.0f;
        soloRemaining[k] = 0.0f;
    }
    soloActive = activeSoloBand != 0;
}

namespace
{
/** Whether same(x, y) holds for every pair of corresponding fields of a and b: the one list of the
    record's fields, read alone and never with the padding between them. */
template <typename Same>
bool everyField(const ParametricEQ::Parameters& a, const ParametricEQ::Parameters& b, Same same) noexcept
{
    if (! (same(a.highPassOn, b.highPassOn) && same(a.lowPassOn, b.lowPassOn) &&
           same(a.highPassFreq, b.highPassFreq) && same(a.lowPassFreq, b.lowPassFreq) &&
           same(a.lowShelfFreq, b.lowShelfFreq) && same(a.lowShelfGain, b.lowShelfGain) &&
           same(a.lowShelfQ, b.lowShelfQ) && same(a.highShelfFreq, b.highShelfFreq) &&
           same(a.highShelfGain, b.highShelfGain) && same(a.highShelfQ, b.highShelfQ) &&
           same(a.outputDb, b.outputDb)))
        return false;

    for (size_t i = 0; i < 3; ++i)
    {
        const auto &x = a.bells[i], &y = b.bells[i];
        if (! (same(x.freq, y.freq) && same(x.gain, y.gain) && same(x.q, y.q)))
            return false;
        const auto &d = a.dynamics[i], &e = b.dynamics[i];
        if (! (same(d.enabled, e.enabled) && same(d.threshold, e.threshold) && same(d.ratio, e.ratio) &&
               same(d.range, e.range) && same(d.attack, e.attack) && same(d.release, e.release)))
            return false;
    }
    return true;
}
} // namespace

bool ParametricEQ::equal(const Parameters& a, const Parameters& b) noexcept
{
    return everyField(a, b, [](auto x, auto y) { return x == y; });
}

bool ParametricEQ::identical(const Parameters& a, const Parameters& b) noexcept
{
    // A bool or a float has no padding of its own, so its bytes are all value.
    return everyField(a, b, [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

//==============================================================================
void ParametricEQ::process(float* const* channels, int numChannelsGiven, int numSamples,
                           const float* const* keyChannels) noexcept
{
    const int nch = std::min(numChannelsGiven, numChannels);
    if (numSamples <= 0 || nch <= 0)
        return;
    if (blockLoop == BlockLoop::avx512)
    {
        if (nch == 1)
            processBlockAvx512<1>(channels, numSamples, keyChannels);
        else
            processBlockAvx512<2>(channels, numSamples, keyChannels);
    }
    else if (blockLoop == BlockLoop::avx)
    {
        if (nch == 1)
            processBlockAvx<1>(channels, numSamples, keyChannels);
        else
            processBlockAvx<2>(channels, numSamples, keyChannels);
    }
    else if (nch == 1)
        processBlock<1, 2>(channels, numSamples, keyChannels);
    else
        processBlock<2, 2>(channels, numSamples, keyChannels);
}

namespace
{
/** Longest stretch of samples processed in one pass; longer blocks are split. */
constexpr int maxStretch = 256;

/** Bell retargets decided by the detectors over one stretch of samples, in sample order. */
struct BellEvents
{
    static constexpr int capacity = maxStretch / 16;
    int count[3]{};
    int sample[3][capacity];    // the new target applies from this sample of the stretch on
    Coeffs target[3][capacity]; // plain vectors: the record is not cleared per stretch
};

template <typename V>
inline V select(MaskOf<V> mask, V a, V b) noexcept
{
    using M = MaskOf<V>;
    return (V)(((M)a & mask) | ((M)b & ~mask));
}

/** The input of every stage of a group: the newest outputs of the stages before it, one place on.
    Places 1 and up take the outputs of places 0 and up of the same group; place 0 takes the last
    place of the group before (or, in group 0, the new sample). */
inline d4 shiftedIn(d4 before, d4 group) noexcept
{
    return __builtin_shufflevector(before, group, 2, 3, 4, 5);
}

inline d8 shiftedIn(d8 before, d8 group) noexcept
{
    return __builtin_shufflevector(before, group, 6, 7, 8, 9, 10, 11, 12, 13);
}

/*  The seven chain stages packed G to a vector: group g holds stage G * g + k in lanes 2k and
    2k + 1 (channels 0 and 1). Two stages to a group fill a 256-bit vector of doubles, four fill a
    512-bit one. The eighth place is an identity stage that only fills the last group; its output
    is never used. */
template <int G>
struct GroupVectors;
template <>
struct GroupVectors<2>
{
    using F = f4;
    using D = d4;
    static constexpr i4 placesBelow[3]{ { 0, 0, 0, 0 }, { -1, -1, 0, 0 }, { -1, -1, -1, -1 } };
};
template <>
struct GroupVectors<4>
{
    using F = f8;
    using D = d8;
    using I = MaskOf<f8>;
    static constexpr I placesBelow[5]{ { 0, 0, 0, 0, 0, 0, 0, 0 },
                                       { -1, -1, 0, 0, 0, 0, 0, 0 },
                                       { -1, -1, -1, -1, 0, 0, 0, 0 },
                                       { -1, -1, -1, -1, -1, -1, 0, 0 },
                                       { -1, -1, -1, -1, -1, -1, -1, -1 } };
};

template <int G>
struct Chain
{
    static constexpr int numGroups = 8 / G;
    using F = typename GroupVectors<G>::F;
    using D = typename GroupVectors<G>::D;
    using M = MaskOf<F>;

    Five<F> current[numGroups], target[numGroups], remaining[numGroups];
    Five<D> wide[numGroups]; // current, widened
    StateOf<D> state[numGroups];
    bool settled[numGroups];
    bool moved[numGroups]; // glided or retargeted since load(): its coefficient rows need storing

    /** Every group is one aligned vector of each row of the stored lanes. */
    void load(const ChainLanes& from) noexcept
    {
        for (int g = 0; g < numGroups; ++g)
        {
            const int lane = 2 * G * g;
            const auto row = [lane](const float* r)
            {
                F v;
                std::memcpy(&v, r + lane, sizeof v);
                return v;
            };
            const auto rowD = [lane](const double* r)
            {
                D v;
                std::memcpy(&v, r + lane, sizeof v);
                return v;
            };
            const auto five = [&](const float(&rows)[ChainLanes::numCoefficients][ChainLanes::numLanes]) {
                return Five<F>{ row(rows[0]), row(rows[1]), row(rows[2]), row(rows[3]), row(rows[4]) };
            };
            current[g] = five(from.current);
            target[g] = five(from.target);
            remaining[g] = five(from.remaining);
            wide[g] = widenAll<D>(current[g]);
            state[g] = { rowD(from.state[0]), rowD(from.state[1]), rowD(from.state[2]), rowD(from.state[3]) };
            settled[g] = true;
            for (int k = 0; k < G; ++k)
                settled[g] = settled[g] && from.settled[G * g + k];
            moved[g] = ! settled[g];
        }
    }

    void store(ChainLanes& into) const noexcept
    {
        for (int g = 0; g < numGroups; ++g)
        {
            const int lane = 2 * G * g;
            const auto put = [lane](float* r, F v) { std::memcpy(r + lane, &v, sizeof v); };
            const auto putD = [lane](double* r, D v) { std::memcpy(r + lane, &v, sizeof v); };
            const auto five =
                [&](float(&rows)[ChainLanes::numCoefficients][ChainLanes::numLanes], const Five<F>& v)
            {
                put(rows[0], v.b0);
                put(rows[1], v.b1);
                put(rows[2], v.b2);
                put(rows[3], v.a1);
                put(rows[4], v.a2);
            };
            if (moved[g])
            {
                five(into.current, current[g]);
                five(into.target, target[g]);
                five(into.remaining, remaining[g]);
            }
            putD(into.state[0], state[g].x1);
            putD(into.state[1], state[g].x2);
            putD(into.state[2], state[g].y1);
            putD(into.state[3], state[g].y2);
            for (int k = 0; k < G; ++k)
                into.settled[G * g + k] = settled[g];
        }
    }

    /** The lanes of the places below j of a group (0 <= j <= G). */
    static M placesBelow(int j) noexcept { return GroupVectors<G>::placesBelow[j]; }

    /** SmoothedBiquad's setTarget on the lanes of one stage: a coefficient whose target moves glides
        on from where it is, the others are left alone. */
    void retarget(int stage, const SmoothedBiquad::Coefficients& next) noexcept
    {
        const int group = stage / G;
        const M lanes = placesBelow(stage % G + 1) & ~placesBelow(stage % G);
        const auto put = [lanes](float value, F& t, F& r, F c)
        {
            const F n = splatTo<F>(value);
            const M moves = (n != t) & lanes;
            t = select(moves, n, t);
            r = select(moves, c - n, r);
        };
        Five<F>&t = target[group], &r = remaining[group];
        const Five<F>& c = current[group];
        put(next.b0, t.b0, r.b0, c.b0);
        put(next.b1, t.b1, r.b1, c.b1);
        put(next.b2, t.b2, r.b2, c.b2);
        put(next.a1, t.a1, r.a1, c.a1);
        put(next.a2, t.a2, r.a2, c.a2);
        settled[group] = false;
        moved[group] = true;
    }
};
} // namespace

template <int NumCh>
void ParametricEQ::processBlockAvx(float* const* channels, int numSamples,
                                   const float* const* keyChannels) noexcept
{
    processBlock<NumCh, 2>(channels, numSamples, keyChannels);
}

template <int NumCh>
void ParametricEQ::processBlockAvx512(float* const* channels, int numSamples,
                                      const float* const* keyChannels) noexcept
{
    processBlock<NumCh, 4>(channels, numSamples, keyChannels);
}

template <int NumCh, int G>
inline void ParametricEQ::processBlock(float* const* channels, int numSamples,
                                       const float* const* keyChannels) noexcept
{
    using ChainG = Chain<G>;
    using F = typename ChainG::F;
    using D = typename ChainG::D;
    using M = typename ChainG::M;
    constexpr int numGroups = ChainG::numGroups;

    // Work on local vector copies: they cannot alias the caller's buffers, so they stay in registers.
    ChainG chain;
    chain.load(stages);

    Bank bank;             // the solo and detector sections, one per vector, channels in lanes 0 and 1
    int lanes[numUnits]{}; // channels a solo or detector section runs in this block (0: not used)
    bool detecting[3];
    for (int b = 0; b < 3; ++b)
        detecting[b] = isActive(parameters.dynamics[(size_t)b]);

    const bool keyed = keyChannels != nullptr;
    for (int u = soloLowUnit; u < numUnits; ++u)
    {
        const bool used = u <= soloHighUnit ? soloActive : detecting[u - firstDetectorUnit];
        if (! used)
            continue;
        lanes[u] = u >= firstDetectorUnit && keyed ? 2 : NumCh;
        const auto& unit = filters[u];
        const auto& s = unit.state;
        bank.current[u] = splat(unit.current);
        bank.wide[u] = widen(bank.current[u]);
        bank.target[u] = splat(unit.target);
        bank.remaining[u] = splat(unit.remaining);
        bank.settled[u] = unit.settled;
        bank.state[u] = { d4{ s[0][0], s[1][0], 0.0, 0.0 }, d4{ s[0][1], s[1][1], 0.0, 0.0 },
                          d4{ s[0][2], s[1][2], 0.0, 0.0 }, d4{ s[0][3], s[1][3], 0.0, 0.0 } };
    }

    const f4 g = splat(glide);
    const float* const* detectorSource = keyed ? keyChannels : channels;
    const int detectorLanes = keyed ? 2 : NumCh;
    float gain = outputGain, gainLeft = outputGainRemaining;
    const float gainTarget = outputGainTarget, gainGlide = outputGlide;

    for (int start = 0; start < numSamples; start += maxStretch)
    {
        const int n = std::min(maxStretch, numSamples - start);
        float* const out0 = channels[0] + start;
        float* const out1 = channels[NumCh - 1] + start;
        BellEvents events;

        // What enters the filters follows the shared rule for filter state; the output replaces
        // these samples anyway. The detectors hear at most the loudest audio, so an envelope never
        // holds more than that leaves behind and releases from there as it would after that audio.
        quenlow::guardBlock(out0, n);
        if (NumCh == 2)
            quenlow::guardBlock(out1, n);
        float heard[2][maxStretch];
        if (detecting[0] || detecting[1] || detecting[2])
            for (int ch = 0; ch < detectorLanes; ++ch)
                quenlow::guardBlock(detectorSource[ch] + start, heard[ch], n, quenlow::levelLimit);

        // Detectors first: they hear the unprocessed input (or the key) and decide, every 16th
        // sample, the bell targets that the chain picks up from the following sample on. The three
        // run side by side: detectors 0 and 1 share one vector (lanes 0, 1 and 2, 3), detector 2
        // has the other, and the three envelopes share the lanes of a third.
        if (detecting[0] || detecting[1] || detecting[2])
        {
            const float* src0 = heard[0];
            const float* src1 = detectorLanes == 2 ? heard[1] : nullptr;
            // Lanes of a detector not in use run an identity section on copies that are never stored.
            const auto coefficientsOf =
                [&](int b, const Coeffs* from, const SmoothedBiquad::Coefficients& idle)
            { return detecting[b] ? lane0(from[firstDetectorUnit + b]) : idle; };
            const auto pack = [](const SmoothedBiquad::Coefficients& a, const SmoothedBiquad::Coefficients& b)
            {
                const auto two = [](float x, float y) { return f4{ x, x, y, y }; };
                return Coeffs{ two(a.b0, b.b0), two(a.b1, b.b1), two(a.b2, b.b2), two(a.a1, b.a1),
                               two(a.a2, b.a2) };
            };
            const auto packed =
                [&](const Coeffs* from, const SmoothedBiquad::Coefficients& idle, int a, int b)
            { return pack(coefficientsOf(a, from, idle), b < 3 ? coefficientsOf(b, from, idle) : idle); };
            const SmoothedBiquad::Coefficients identity = SmoothedBiquad::identity(),
                                               none{ 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
            const auto packState = [&](int a, int b)
            {
                const auto lane = [&](int det, int k, int ch) -> double
                {
                    if (det > 2 || ! detecting[det])
                        return 0.0;
                    const Lanes& v = bank.state[firstDetectorUnit + det];
                    const d4& value = k == 0 ? v.x1 : k == 1 ? v.x2 : k == 2 ? v.y1 : v.y2;
                    return value[ch];
                };
                const auto lanes = [&](int k) {
                    return d4{ lane(a, k, 0), lane(a, k, 1), lane(b, k, 0), lane(b, k, 1) };
                };
                return Lanes{ lanes(0), lanes(1), lanes(2), lanes(3) };
            };
            const auto settledOf = [&](int b)
            { return b > 2 || ! detecting[b] || bank.settled[firstDetectorUnit + b]; };
            Coeffs c01 = packed(bank.current, identity, 0, 1), r01 = packed(bank.remaining, none, 0, 1),
                   t01 = packed(bank.target, identity, 0, 1);
            Coeffs c2 = packed(bank.current, identity, 2, 3), r2 = packed(bank.remaining, none, 2, 3),
                   t2 = packed(bank.target, identity, 2, 3);
            WideCoeffs w01 = widen(c01), w2 = widen(c2);
            Lanes s01 = packState(0, 1), s2 = packState(2, 3);
            const bool settled01 = settledOf(0) && settledOf(1), settled2 = settledOf(2);
            const bool use01 = detecting[0] || detecting[1], use2 = detecting[2];
            f4 env{ envelope[0], envelope[1], envelope[2], 0.0f };
            const f4 attackStep{ 1.0f - attackCoeff[0], 1.0f - attackCoeff[1], 1.0f - attackCoeff[2], 0.0f };
            const f4 releaseStep{ 1.0f - releaseCoeff[0], 1.0f - releaseCoeff[1], 1.0f - releaseCoeff[2],
                                  0.0f };
            const i4 magnitudeBits = { 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff };

            const auto run = [&](int from, int to, auto twoChannels)
            {
                for (int k = from; k < to; ++k)
                {
                    const double x0 = src0[k], x1 = twoChannels ? (double)src1[k] : 0.0;
                    const d4 x{ x0, x1, x0, x1 };
                    f4 y01{}, y2{};
                    if (use01)
                    {
                        if (! settled01)
                        {
                            glideTowards(c01, r01, t01, g);
                            w01 = widen(c01);
                        }
                        y01 = narrow(step(w01, s01, x));
                    }
                    if (use2)
                    {
                        if (! settled2)
                        {
                            glideTowards(c2, r2, t2, g);
                            w2 = widen(c2);
                        }
                        y2 = narrow(step(w2, s2, x));
                    }
                    // Per detector, as std::max(std::max(0, |y ch0|), |y ch1|).
                    const f4 first = (f4)((i4)__builtin_shufflevector(y01, y2, 0, 2, 4, 6) & magnitudeBits);
                    f4 level = select(splat(0.0f) < first, first, splat(0.0f));
                    if (twoChannels)
                    {
                        const f4 second =
                            (f4)((i4)__builtin_shufflevector(y01, y2, 1, 3, 5, 7) & magnitudeBits);
                        level = select(level < second, second, level);
                    }
                    env = env + (level - env) * select(level > env, attackStep, releaseStep);
                    env = select(env < splat(1e-20f), splat(0.0f), env);
                }
            };

            // Runs of samples that end on the one at which the counter is 0 and the law is evaluated.
            for (int k = 0; k < n;)
            {
                const int end = std::min(n, k + ((16 - ((detectorCounter + k) & 15)) & 15) + 1);
                if (src1 != nullptr)
                    run(k, end, std::true_type{});
                else
                    run(k, end, std::false_type{});
                k = end;
                if (((detectorCounter + end - 1) & 15) != 0)
                    continue;

                for (int b = 0; b < 3; ++b)
                {
                    if (! detecting[b])
                        continue;
                    const auto& d = parameters.dynamics[(size_t)b];
                    float r = (1.0f - 1.0f / d.ratio) *
                              (20.0f * std::log10(std::max(env[b], 1e-12f)) - d.threshold);
                    r = std::min(std::max(r, 0.0f), d.range);
                    if (std::fabs(r - bandReduction[b]) > 0.02f || (r == 0.0f && bandReduction[b] != 0.0f))
                    {
                        bandReduction[b] = r;
                        const int e = events.count[b]++;
                        events.sample[b][e] = end;
                        events.target[b][e] = splat(bellDesign(b, r));
                    }
                }
            }

            // Back into the bank, lane by lane, for the detectors in use.
            for (int b = 0; b < 3; ++b)
            {
                if (! detecting[b])
                    continue;
                const int u = firstDetectorUnit + b;
                const int base = b == 1 ? 2 : 0;
                const Coeffs& c = b == 2 ? c2 : c01;
                const Coeffs& r = b == 2 ? r2 : r01;
                const Lanes& st = b == 2 ? s2 : s01;
                const auto lanesOf = [base](const Coeffs& v) -> Coeffs {
                    return { splat(v.b0[base]), splat(v.b1[base]), splat(v.b2[base]), splat(v.a1[base]),
                             splat(v.a2[base]) };
                };
                envelope[b] = env[b];
                bank.current[u] = lanesOf(c);
                bank.wide[u] = widen(bank.current[u]);
                bank.remaining[u] = lanesOf(r);
                bank.state[u] = { d4{ st.x1[base], st.x1[base + 1], 0.0, 0.0 },
                                  d4{ st.x2[base], st.x2[base + 1], 0.0, 0.0 },
                                  d4{ st.y1[base], st.y1[base + 1], 0.0, 0.0 },
                                  d4{ st.y2[base], st.y2[base + 1], 0.0, 0.0 } };
            }
        }
        detectorCounter = (detectorCounter + n) & 15;

        const bool anyEvents = events.count[0] + events.count[1] + events.count[2] > 0;
        int nextEvent[3]{};
        const auto applyDueEvents = [&](int b, int sample)
        {
            const int u = firstBellUnit + b;
            while (nextEvent[b] < events.count[b] && events.sample[b][nextEvent[b]] <= sample)
                chain.retarget(u, lane0(events.target[b][nextEvent[b]++]));
        };

        const auto load = [&](int k) { return f4{ out0[k], NumCh == 2 ? out1[k] : 0.0f, 0.0f, 0.0f }; };

        // A finished sample of the chain: the solo mix (the dry sample is still in the buffer),
        // the output level, and the end of a solo whose crossfade back has completed.
        const auto soloMix = [&](int k, f4 y)
        {
            for (int u = soloLowUnit; u <= soloHighUnit; ++u)
                if (! bank.settled[u])
                {
                    glideTowards(bank.current[u], bank.remaining[u], bank.target[u], g);
                    bank.wide[u] = widen(bank.current[u]);
                }
            for (int w = 0; w < numSoloWeights; ++w)
            {
                const float target = w == activeSoloBand ? 1.0f : 0.0f;
                soloWeights[w] = quenlow::stepGlide(soloRemaining[w], target, soloGlide);
            }
            const f4 x = load(k);
            const float* w = soloWeights;
            return splat(w[0]) * y + splat(w[1]) * tick(bank.wide[soloLowUnit], bank.state[soloLowUnit], x) +
                   splat(w[2]) * tick(bank.wide[firstSoloBellUnit], bank.state[firstSoloBellUnit], x) +
                   splat(w[3]) *
                       tick(bank.wide[firstSoloBellUnit + 1], bank.state[firstSoloBellUnit + 1], x) +
                   splat(w[4]) *
                       tick(bank.wide[firstSoloBellUnit + 2], bank.state[firstSoloBellUnit + 2], x) +
                   splat(w[5]) * tick(bank.wide[soloHighUnit], bank.state[soloHighUnit], x);
        };
        const auto emit = [&](int k, f4 y, float& gain, float& left) __attribute__((always_inline))
        {
            if (soloActive)
                y = soloMix(k, y);
            gain = quenlow::stepGlide(left, gainTarget, gainGlide);
            y = y * splat(gain);
            out0[k] = y[0];
            if (NumCh == 2)
                out1[k] = y[1];
            if (soloActive && activeSoloBand == 0 && soloWeights[0] > 0.99999f)
                cancelSolo();
        };

        // The chain runs as a wavefront: in step t stage u works on sample t - u, taking the sample
        // that stage u - 1 finished in the step before, in double: only the chain's output is
        // rounded to single precision. Each stage still glides and filters its
        // own samples in order, so the results are those of running the chain sample by sample,
        // but the stages no longer wait for each other within a step, and G stages share each
        // vector. Groups go from last to first so each reads its inputs before they move on.
        constexpr int lastStage = lowPassUnit;
        constexpr int lastGroup = lastStage / G, lastLane = 2 * (lastStage % G);
        const auto chainOutput = [](D y) {
            return f4{ (float)y[lastLane], (float)y[lastLane + 1], 0.0f, 0.0f };
        };
        // A new sample enters group 0 as if from the last place of a group before it.
        const auto newSample = [&](int k)
        {
            D x{};
            x[2 * G - 2] = out0[k];
            x[2 * G - 1] = NumCh == 2 ? (double)out1[k] : 0.0;
            return x;
        };
        const auto bellDue = [&]()
        {
            int due = n + lastStage + 1;
            for (int b = 0; b < 3; ++b)
                if (nextEvent[b] < events.count[b])
                    due = std::min(due, events.sample[b][nextEvent[b]] + firstBellUnit + b);
            return due;
        };
        const auto applyEventsOfStep = [&](int t)
        {
            if (anyEvents)
                for (int b = 0; b < 3; ++b)
                    applyDueEvents(b, t - (firstBellUnit + b));
        };

        const F groupGlide = splatTo<F>(glide);
        bool aboveGlideEnd = false; // see glideCoefficient; decided for each run of steps
        const auto runGroup = [&](int grp, StateOf<D>& s, D in) __attribute__((always_inline))
        {
            if (! chain.settled[grp])
            {
                if (aboveGlideEnd)
                    glideTowards<false>(chain.current[grp], chain.remaining[grp], chain.target[grp],
                                        groupGlide);
                else
                    glideTowards(chain.current[grp], chain.remaining[grp], chain.target[grp], groupGlide);
                chain.wide[grp] = widenAll<D>(chain.current[grp]);
            }
            return step(chain.wide[grp], s, in);
        };
        const auto allSettled = [&]()
        {
            bool settled = true;
            for (int grp = 0; grp < numGroups; ++grp)
                settled = settled && chain.settled[grp];
            return settled;
        };

        // The recursions' state in locals, so that it stays in registers from the first step to the
        // last; a group's newest outputs are its y1. Each group is named: an array indexed in a loop
        // would be kept in memory.
        static_assert(lastStage == 6 && (G == 2 || G == 4), "the steps below name every group");
        StateOf<D> s0 = chain.state[0], s1 = chain.state[1], s2{}, s3{};
        if constexpr (G == 2)
        {
            s2 = chain.state[2];
            s3 = chain.state[3];
        }

        // Filling and draining the wavefront: in step t only the stages u with t - n < u <= t have a
        // sample; the lanes of the others are left as they are.
        const auto partialGroup = [&](int grp, StateOf<D>& s, D in, int t) __attribute__((always_inline))
        {
            const int from = std::min(std::max(t - n + 1 - G * grp, 0), G);
            const int to = std::min(std::max(t + 1 - G * grp, 0), G);
            if (to <= from)
                return;
            const M mask = ChainG::placesBelow(to) & ~ChainG::placesBelow(from);
            if (! chain.settled[grp])
            {
                Five<F> c = chain.current[grp], r = chain.remaining[grp];
                glideTowards(c, r, chain.target[grp], groupGlide);
                const auto keepWorking = [mask](Five<F>& into, const Five<F>& next)
                {
                    into = { select(mask, next.b0, into.b0), select(mask, next.b1, into.b1),
                             select(mask, next.b2, into.b2), select(mask, next.a1, into.a1),
                             select(mask, next.a2, into.a2) };
                };
                keepWorking(chain.current[grp], c);
                keepWorking(chain.remaining[grp], r);
                chain.wide[grp] = widenAll<D>(chain.current[grp]);
            }
            StateOf<D> next = s;
            const D y = step(chain.wide[grp], next, in);
            if (from == 0 && to == G)
                s = next;
            else
            {
                const auto wideMask = __builtin_convertvector(mask, MaskOf<D>);
                s = { select(wideMask, next.x1, s.x1), select(wideMask, next.x2, s.x2),
                      select(wideMask, next.y1, s.y1), select(wideMask, next.y2, s.y2) };
            }
            if (grp == lastGroup && mask[lastLane] != 0)
                emit(t - lastStage, chainOutput(y), gain, gainLeft);
        };
        const auto partialStep = [&](int t) __attribute__((always_inline))
        {
            applyEventsOfStep(t);
            const D x = t < n ? newSample(t) : D{};
            if constexpr (G == 2)
            {
                partialGroup(3, s3, shiftedIn(s2.y1, s3.y1), t);
                partialGroup(2, s2, shiftedIn(s1.y1, s2.y1), t);
                partialGroup(1, s1, shiftedIn(s0.y1, s1.y1), t);
            }
            else
                partialGroup(1, s1, shiftedIn(s0.y1, s1.y1), t);
            partialGroup(0, s0, shiftedIn(x, s0.y1), t);
        };

        int t = 0;
        for (; t < lastStage; ++t)
            partialStep(t);
        while (t < n)
        {
            applyEventsOfStep(t);
            const int stop = std::min(bellDue(), n);
            aboveGlideEnd = true;
            for (int grp = 0; grp < numGroups; ++grp)
                aboveGlideEnd = aboveGlideEnd && (chain.settled[grp] ||
                                                  farAboveGlideEnd(chain.remaining[grp], glideEndMargin));
            MaskOf<D> changed{};
            float aside[2][maxStretch];
            float* const aside0 = aside[0];
            float* const aside1 = aside[1];
            const auto steps = [&](auto solo, auto levelArrived, auto floored) __attribute__((always_inline))
            {
                // Each group's newest outputs, the same values as its y1: kept apart, they let the
                // compiler hold the AVX form's sixteen state registers with fewer spills (about 10 %
                // faster there).
                D o0 = s0.y1, o1 = s1.y1, o2 = s2.y1, o3 = s3.y1;
                const auto run = [&](int grp, StateOf<D>& s, D in) __attribute__((always_inline))
                {
                    if constexpr (decltype(floored)::value)
                        return runGroup(grp, s, in);
                    else
                        return stepUnfloored(chain.wide[grp], s, in, changed);
                };
                float level = gain, levelLeft = gainLeft;
                if constexpr (decltype(levelArrived)::value)
                {
                    // With no distance left, every step of the level glide leaves +0 and lands on
                    // the target itself.
                    if (t < stop)
                    {
                        level = gainTarget;
                        levelLeft = 0.0f;
                    }
                }
                const auto output = [&](D last) __attribute__((always_inline))
                {
                    if constexpr (decltype(solo)::value)
                        emit(t - lastStage, chainOutput(last), level, levelLeft);
                    else
                    {
                        // emit() without a solo: the output level and the store
                        if constexpr (! decltype(levelArrived)::value)
                            level = quenlow::stepGlide(levelLeft, gainTarget, gainGlide);
                        const f4 y = chainOutput(last) * splat(level);
                        float* const into0 = decltype(floored)::value ? out0 : aside0;
                        float* const into1 = decltype(floored)::value ? out1 : aside1;
                        into0[t - lastStage] = y[0];
                        if (NumCh == 2)
                            into1[t - lastStage] = y[1];
                    }
                };
                for (; t < stop; ++t)
                {
                    if constexpr (G == 2)
                    {
                        o3 = run(3, s3, shiftedIn(o2, o3));
                        output(o3);
                        o2 = run(2, s2, shiftedIn(o1, o2));
                        o1 = run(1, s1, shiftedIn(o0, o1));
                    }
                    else
                    {
                        o1 = run(1, s1, shiftedIn(o0, o1));
                        output(o1);
                    }
                    o0 = run(0, s0, shiftedIn(newSample(t), o0));
                }
                gain = level;
                gainLeft = levelLeft;
            };
            const auto withoutSolo = [&](auto floored) __attribute__((always_inline))
            {
                if (gainLeft == 0.0f)
                    steps(std::false_type{}, std::true_type{}, floored);
                else
                    steps(std::false_type{}, std::false_type{}, floored);
            };
            // Without the floor first (see stepUnfloored), its output kept aside; if the floor would
            // have changed anything, the same steps again from the same start with it, which find
            // their input still in the buffer. Only for a long run of a settled chain: while a stage
            // glides, or in a short run, the loop is bound by its amount of work more than by the
            // floor's delay, and the checks would cost more than they save.
            if (! soloActive && stop - t >= shortestUnflooredRun && allSettled())
            {
                const int first = t;
                const StateOf<D> start0 = s0, start1 = s1, start2 = s2, start3 = s3;
                const float startGain = gain, startGainLeft = gainLeft;
                withoutSolo(std::false_type{});
                if (! anySet(changed))
                {
                    const int done = first - lastStage, count = stop - first;
                    std::memcpy(out0 + done, aside0 + done, sizeof(float) * (size_t)count);
                    if (NumCh == 2)
                        std::memcpy(out1 + done, aside1 + done, sizeof(float) * (size_t)count);
                }
                else
                {
                    t = first;
                    s0 = start0;
                    s1 = start1;
                    s2 = start2;
                    s3 = start3;
                    gain = startGain;
                    gainLeft = startGainLeft;
                    withoutSolo(std::true_type{});
                }
            }
            else if (soloActive)
                steps(std::true_type{}, std::false_type{}, std::true_type{});
            else
                withoutSolo(std::true_type{});
        }
        for (; t < n + lastStage; ++t)
            partialStep(t);
        chain.state[0] = s0;
        chain.state[1] = s1;
        if constexpr (G == 2)
        {
            chain.state[2] = s2;
            chain.state[3] = s3;
        }

        applyEventsOfStep(n + lastStage);
        for (int grp = 0; grp < numGroups; ++grp)
            if (! chain.settled[grp])
                chain.settled[grp] =
                    glideIsFixed(chain.current[grp], chain.remaining[grp], chain.target[grp], groupGlide);
        for (int u = soloLowUnit; u < numUnits; ++u)
            if (lanes[u] > 0 && ! bank.settled[u])
                bank.settled[u] = glideIsFixed(bank.current[u], bank.remaining[u], bank.target[u], g);
    }

    outputGain = gain;
    outputGainRemaining = gainLeft;
    chain.store(stages);
    for (int u = soloLowUnit; u < numUnits; ++u)
    {
        if (lanes[u] == 0)
            continue;
        auto& unit = filters[u];
        unit.current = lane0(bank.current[u]);
        unit.target = lane0(bank.target[u]);
        unit.remaining = lane0(bank.remaining[u]);
        unit.settled = bank.settled[u];
        const Lanes& v = bank.state[u];
        for (int ch = 0; ch < lanes[u]; ++ch)
        {
            unit.state[ch][0] = v.x1[ch];
            unit.state[ch][1] = v.x2[ch];
            unit.state[ch][2] = v.y1[ch];
            unit.state[ch][3] = v.y2[ch];
        }
    }
}

} // namespace drovane
