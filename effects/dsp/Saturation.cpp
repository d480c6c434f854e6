#include "effects/dsp/Saturation.h"

#include "dynamics/dsp/VectorMath.h"
#include "effects/dsp/Bounds.h"
#include "effects/dsp/ExactTanh.h"
#include "effects/dsp/GlideAtRest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drovane::fx
{
namespace
{
struct TubeCurve
{
    float offset; // tanh(0.25): the curve is shifted so that it passes through the origin
    float slope;  // 1 - offset^2: its slope there, divided out so that small signals keep their level
};

// Built once on first use; the guarded initialisation makes the first concurrent calls safe.
const TubeCurve& tubeCurve() noexcept
{
    static const TubeCurve curve = []
    {
        const float offset = exactTanh(0.25f);
        return TubeCurve{ offset, 1.0f - offset * offset };
    }();
    return curve;
}

inline float tube(float x, const TubeCurve& curve) noexcept
{
    return (exactTanh(x + 0.25f) - curve.offset) / curve.slope;
}

inline float clip(float x) noexcept
{
    if (x >= 1.5f)
        return 1.0f;
    if (x <= -1.5f)
        return -1.0f;
    return x + x * x * x / -6.75f;
}

inline float decibelsToGain(float dB) noexcept
{
    return std::pow(10.0f, dB / 20.0f);
}

// Four floats in one vector register: in the filters lane c holds channel c (lanes 2 and 3 are
// unused); in the curve's input stage they are four consecutive samples of one channel.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::int32_t __attribute__((vector_size(16)));
using qn::vectormath::load4;
using qn::vectormath::store4;

inline Lanes broadcast(float v) noexcept
{
    return Lanes{ v, v, v, v };
}

inline Lanes pair(const float* p) noexcept
{
    return Lanes{ p[0], p[1], 0.0f, 0.0f };
}

inline void storePair(float* p, Lanes v) noexcept
{
    p[0] = v[0];
    p[1] = v[1];
}

inline Lanes select(LaneBits mask, Lanes whenSet, Lanes otherwise) noexcept
{
    return (Lanes)((mask & (LaneBits)whenSet) | (~mask & (LaneBits)otherwise));
}

// Four consecutive samples at a time: the same results as the scalar forms, without branches.
inline Lanes finiteOrZero(Lanes x) noexcept
{
    return select(qn::vectormath::abs(x) <= broadcast(std::numeric_limits<float>::max()), x, broadcast(0.0f));
}

inline Lanes limitDrive(Lanes v) noexcept
{
    v = select(v < broadcast(-1000.0f), broadcast(-1000.0f), v);
    return select(v > broadcast(1000.0f), broadcast(1000.0f), v);
}

inline Lanes clip(Lanes x) noexcept
{
    const Lanes cubic = x + x * x * x / broadcast(-6.75f);
    return select(x >= broadcast(1.5f), broadcast(1.0f),
                  select(x <= broadcast(-1.5f), broadcast(-1.0f), cubic));
}

// The filters' recursion runs in double, as SmoothedBiquad's does: one lane per channel.
using WidePair = double __attribute__((vector_size(16)));
using WidePairBits = std::int64_t __attribute__((vector_size(16)));
using NarrowPair = float __attribute__((vector_size(8)));

// Filter outputs below this magnitude are stored and returned as 0.
constexpr double floorLevel = static_cast<double>(1e-20f);

// Lanes 0 and 1 to double and back (the other two lanes of the result are 0).
inline WidePair widen(Lanes v) noexcept
{
#if defined(__SSE2__)
    return (WidePair)_mm_cvtps_pd((__m128)v);
#else
    return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), WidePair);
#endif
}

inline Lanes narrow(WidePair v) noexcept
{
#if defined(__SSE2__)
    return (Lanes)_mm_cvtpd_ps((__m128d)v);
#else
    const NarrowPair out = __builtin_convertvector(v, NarrowPair);
    return Lanes{ out[0], out[1], 0.0f, 0.0f };
#endif
}

struct StereoCoefficients
{
    WidePair b0, b1, b2, a1, a2;
};

inline StereoCoefficients broadcast(const SmoothedBiquad::Coefficients& c) noexcept
{
    const auto wide = [](float v) { return WidePair{ v, v }; };
    return { wide(c.b0), wide(c.b1), wide(c.b2), wide(c.a1), wide(c.a2) };
}

struct StereoHistory
{
    WidePair x1, x2, y1, y2;
};

inline StereoHistory loadHistory(const double (&h)[4][2]) noexcept
{
    StereoHistory s;
    std::memcpy(&s, h, sizeof(s));
    return s;
}

inline void storeHistory(double (&h)[4][2], const StereoHistory& s) noexcept
{
    std::memcpy(h, &s, sizeof(s));
}

// A coefficient set as the glide loops record it, without default values to fill in first.
struct RecordedCoefficients
{
    float b0, b1, b2, a1, a2;
};

inline StereoCoefficients broadcast(const RecordedCoefficients& c) noexcept
{
    return broadcast(SmoothedBiquad::Coefficients{ c.b0, c.b1, c.b2, c.a1, c.a2 });
}

// One sample of both channels through a direct-form-I section, formed exactly as
// SmoothedBiquad::process forms it: the same grouping in double, outputs below 1e-20 in
// magnitude stored and returned as 0, inputs stored unfloored, the result rounded to single
// precision on its way out. `smallest` keeps the smallest output magnitude seen.
// With `applyFloor` false the floor is left out, which takes it off the recursion's critical
// path: the result is the same as long as no output fell below the floor, and the caller redoes
// the samples with the floor otherwise.
template <bool applyFloor>
inline Lanes filter(StereoHistory& h, const StereoCoefficients& c, Lanes input, WidePair& smallest) noexcept
{
    const WidePair x = widen(input);
    WidePair y = c.b2 * h.x2 + (c.b0 * x + c.b1 * h.x1) - c.a1 * h.y1 - c.a2 * h.y2;
    const WidePairBits bits = (WidePairBits)y;
    const WidePair size = (WidePair)(bits & 0x7fffffffffffffffLL);
    smallest = size < smallest ? size : smallest;
    if constexpr (applyFloor)
        y = (WidePair)(bits & ~(size < floorLevel));
    h.x2 = h.x1;
    h.x1 = x;
    h.y2 = h.y1;
    h.y1 = y;
    return narrow(y);
}

// A filter's output floor on single-precision values: magnitudes below 1e-20 become +0, as the
// double comparison of filter() decides for a value that is exactly a float.
inline Lanes floorTiny(Lanes v) noexcept
{
    const LaneBits tiny = qn::vectormath::abs(v) < broadcast(1e-20f);
    return (Lanes)((LaneBits)v & ~tiny);
}

// Long enough to amortise the per-chunk loops, short enough for the scratch arrays to stay in L1.
constexpr size_t chunkSize = 64;
} // namespace

float saturate(SaturationMode mode, float x) noexcept
{
    switch (mode)
    {
        case SaturationMode::Tube:
            return tube(x, tubeCurve());
        case SaturationMode::Tape:
            return exactTanh(x);
        case SaturationMode::Clip:
            return clip(x);
    }
    return x;
}

namespace
{
// The level match's test signal: one cycle of a -12 dBFS sine in 64 samples, built once on first
// use (the guarded initialisation makes the first concurrent calls safe).
const std::array<float, 64>& testSine() noexcept
{
    static const std::array<float, 64> sine = []
    {
        std::array<float, 64> values{};
        for (int i = 0; i < 64; ++i)
            values[static_cast<size_t>(i)] =
                std::sin((static_cast<float>(i) + 0.5f) * 6.2831855f * 0.015625f) * 0.2511886f;
        return values;
    }();
    return sine;
}
} // namespace

float Saturation::compensation(SaturationMode mode, float driveGain) noexcept
{
    const auto& sine = testSine();
    std::array<float, 64> curve;
    for (size_t i = 0; i < 64; ++i)
        curve[i] = driveGain * sine[i];

    // The tangent curves as one block of exactTanh, which gives saturate()'s very values; a drive
    // gain that is not a number goes through saturate() itself.
    const bool tanhCurve = mode == SaturationMode::Tube || mode == SaturationMode::Tape;
    if (tanhCurve && ! std::isnan(driveGain))
    {
        const bool tubeMode = mode == SaturationMode::Tube;
        if (tubeMode)
            for (auto& x : curve)
                x = x + 0.25f;
        exactTanhBlock(curve.data(), curve.data(), curve.size());
        if (tubeMode)
        {
            const TubeCurve& c = tubeCurve();
            for (auto& t : curve)
                t = (t - c.offset) / c.slope;
        }
    }
    else
    {
        for (auto& x : curve)
            x = saturate(mode, x);
    }

    double sumSine = 0.0, sumCurve = 0.0;
    for (size_t i = 0; i < 64; ++i)
    {
        const float s = sine[i];
        const float y = curve[i] / driveGain;
        sumSine += static_cast<double>(s * s);
        sumCurve += static_cast<double>(y * y);
    }
    if (sumCurve > 0.0)
        return static_cast<float>(std::sqrt(sumSine / sumCurve));
    return 1.0f;
}

void Saturation::prepare(double newSampleRate, size_t newNumChannels) noexcept
{
    sampleRate = quenlow::boundedRate(newSampleRate, highestSampleRate);
    numChannels = newNumChannels >= 2 ? 2 : 1;

    smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
    dcCoefficient = std::exp(-62.831856f / static_cast<float>(sampleRate));

    for (auto* unit : { &toneShelf, &tapeLowPass })
    {
        unit->setGlide(0.01, sampleRate);
        unit->clear();
        unit->snap();
    }

    // The one-time set-ups of the curve constants, the level match's test sine and the tanh's
    // vector form happen here, so the first block does not pay for them.
    tubeCurve();
    testSine();
    exactTanhBlock(nullptr, nullptr, 0);

    hasParameters = false;
    setParameters(params);

    for (auto* unit : { &toneShelf, &tapeLowPass })
        unit->clear();
    filtersReachedFloor = false;
    for (int c = 0; c < 2; ++c)
    {
        dcInput[c] = dcOutput[c] = 0.0f;
        for (int v = 0; v < 4; ++v)
            tapeHistory[v][c] = toneHistory[v][c] = 0.0;
    }
    snapToTargets();
}

void Saturation::snapToTargets() noexcept
{
    for (auto* unit : { &toneShelf, &tapeLowPass })
        unit->snap();
    driveGain.snap();
    postGain.snap();
    mixGlide.snap();
}

void Saturation::setParameters(const Parameters& p) noexcept
{
    if (hasParameters && p.mode == params.mode && p.drive == params.drive && p.tone == params.tone &&
        p.mix == params.mix && p.out == params.out && p.autoGain == params.autoGain)
        return;

    params = p;
    hasParameters = true;
    modeIndex = std::clamp(p.mode, 0, 2);

    // A drive, mix or output that is not a number would make its target NaN and latch the output
    // through the filter states, so it acts as its default instead.
    const float drive = std::isnan(p.drive) ? 0.0f : p.drive;
    const float mix = std::isnan(p.mix) ? 1.0f : p.mix;
    const float out = std::isnan(p.out) ? 0.0f : p.out;

    const float driveGainTarget = drive < 0.0f ? 1.0f : decibelsToGain(std::min(drive, 36.0f));
    driveGain.setTarget(driveGainTarget);
    mixGlide.setTarget(mix < 0.0f ? 0.0f : std::min(mix, 1.0f));
    const float outputGain = out < -24.0f ? 0.063095726f : decibelsToGain(std::min(out, 24.0f));

    const float levelMatch =
        p.autoGain ? compensation(static_cast<SaturationMode>(modeIndex), driveGainTarget) : 1.0f;
    postGain.setTarget(outputGain * levelMatch / driveGainTarget);

    // std::clamp keeps a NaN tone, which the shelf design turns into its -36 dB bound.
    const float toneDb = std::clamp(p.tone, -12.0f, 12.0f);
    const float fs = static_cast<float>(sampleRate);
    const float fmax = std::min(0.45f * fs, 30000.0f);
    toneShelf.setTarget(SmoothedBiquad::highShelf(std::max(std::min(4000.0f, fmax), 10.0f), toneDb, fs));

    if (modeIndex == static_cast<int>(SaturationMode::Tape))
        tapeLowPass.setTarget(SmoothedBiquad::lowPass(std::max(std::min(16000.0f, fmax), 10.0f), fs, 1.2f));
    else
        tapeLowPass.setTarget(SmoothedBiquad::identity());
}

void Saturation::process(float* const* channels, size_t numSamples) noexcept
{
    if (numSamples == 0)
        return;

    const bool stereo = numChannels == 2;
    switch (modeIndex)
    {
        case 0:
            return stereo ? run<0, 2>(channels, numSamples) : run<0, 1>(channels, numSamples);
        case 1:
            return stereo ? run<1, 2>(channels, numSamples) : run<1, 1>(channels, numSamples);
        default:
            return stereo ? run<2, 2>(channels, numSamples) : run<2, 1>(channels, numSamples);
    }
}

// The work in chunks: first the glides, then the curve over each channel (kept apart so that the
// hyperbolic tangents run as a block), then the DC blocker and both filters, sample by sample
// with both channels side by side in one vector, and last the mix, four samples at a time. Every
// value is formed exactly as sample-by-sample processing would form it; the shortcuts below
// change no bit of it:
// - Once every glide has come to rest (on its target for good), no glide is stepped.
// - While some glide moves, one that has arrived is stepped once for the chunk: every later step
//   gives the same value, target + 0.
// - A filter that is not gliding runs on one set of coefficients for the chunk.
// - The tape low-pass resting on its pass-through (every mode but Tape) passes its input on, with
//   the direct form's floor applied (|x| < 1e-20 becomes +0), and its history is brought up to
//   date at the end of the chunk.
// - While neither filter glides, a chunk first runs without the filters' output floor; in the
//   rare chunk where an output fell below it, the chunk is run again from the saved state with
//   the floor. Near silence every chunk reaches the floor, so after such a chunk the next ones
//   run with the floor straight away until one passes without reaching it.
template <int mode, size_t channelCount>
void Saturation::run(float* const* channels, size_t numSamples) noexcept
{
    constexpr bool tube = mode == static_cast<int>(SaturationMode::Tube);
    constexpr bool clipper = mode == static_cast<int>(SaturationMode::Clip);
    constexpr bool tapeMode = mode == static_cast<int>(SaturationMode::Tape);

    const TubeCurve curve = tubeCurve();
    const float k = smoothing;
    const float driveTarget = driveGain.target, postTarget = postGain.target, wetTarget = mixGlide.target;
    float drive = driveGain.current, post = postGain.current, wet = mixGlide.current;
    // Each glide keeps its distance to the target (the *Left values) and arrives there exactly.
    float driveLeft = driveGain.remaining, postLeft = postGain.remaining, wetLeft = mixGlide.remaining;

    SmoothedBiquad &tape = tapeLowPass, &tone = toneShelf;
    const Lanes pole = broadcast(dcCoefficient);
    Lanes dcIn = pair(dcInput), dcOut = pair(dcOutput);
    StereoHistory tapeState = loadHistory(tapeHistory), toneState = loadHistory(toneHistory);
    bool floorFirst = filtersReachedFloor;

    float driveAt[chunkSize], postAt[chunkSize], wetAt[chunkSize];
    float dry[channelCount][chunkSize];
    // The curve's output per channel, then both channels interleaved (left, right, left, ...) for
    // the filters, whose outputs come back interleaved the same way. A mono instance runs its one
    // channel in both lanes; the second lane's results are unused. The interleaved arrays have
    // room for a whole vector past the last pair.
    float shaped[channelCount][chunkSize];
    float shapedPairs[2 * chunkSize + 4], filteredPairs[2 * chunkSize + 4];
    RecordedCoefficients tapeAt[chunkSize], toneAt[chunkSize];

    // Steps a glide through the chunk into `at`, or, once it has arrived, fills `at` with the
    // value every step now gives.
    auto glideInto = [&](float& value, float& left, float target, float* at, size_t length)
    {
        if (quenlow::glideFinished(left, target))
        {
            value = quenlow::stepGlide(left, target, k);
            std::fill(at, at + length, value);
            return;
        }
        for (size_t i = 0; i < length; ++i)
            at[i] = value = quenlow::stepGlide(left, target, k);
    };

    // Steps a filter's coefficients through the chunk into `at`; returns false, after the one step
    // that mirrors the rest, for a filter that is not gliding.
    auto stepFilter = [&](SmoothedBiquad& unit, RecordedCoefficients* at, size_t length)
    {
        if (glideAtRest(unit))
        {
            unit.step();
            return false;
        }
        for (size_t i = 0; i < length; ++i)
        {
            unit.step();
            const auto c = unit.getCurrent();
            at[i] = { c.b0, c.b1, c.b2, c.a1, c.a2 };
        }
        return true;
    };

    auto passesThrough = [](const SmoothedBiquad& unit)
    {
        const auto c = unit.getCurrent();
        return glideAtRest(unit) && c.b0 == 1.0f && c.b1 == 0.0f && c.b2 == 0.0f && c.a1 == 0.0f &&
               c.a2 == 0.0f;
    };

    auto curveInput = [](Lanes v) noexcept
    {
        if constexpr (tube)
            return v + broadcast(0.25f);
        else if constexpr (clipper)
            return clip(v);
        else
            return v;
    };

    // The DC blocker and both filters over the interleaved pairs. toneGlides / tapeKind:
    // coefficients from the arrays (2), one set (1), or the tape pass-through (0). Returns whether
    // a filter output fell below the floor. The upper two lanes run on the next pair; their
    // results are never used.
    auto filterChunk = [&](size_t length, auto toneGlides, auto tapeKind, auto floored)
    {
        constexpr bool toneArrays = decltype(toneGlides)::value;
        constexpr int tapeHow = decltype(tapeKind)::value;
        constexpr bool applyFloor = decltype(floored)::value;
        StereoCoefficients tapeSet = broadcast(tape.getCurrent()), toneSet = broadcast(tone.getCurrent());
        WidePair smallest = WidePair{ 1.0, 1.0 };
        Lanes lastIn = broadcast(0.0f), previousIn = broadcast(0.0f);

        for (size_t i = 0; i < length; ++i)
        {
            if constexpr (tapeHow == 2)
                tapeSet = broadcast(tapeAt[i]);
            if constexpr (toneArrays)
                toneSet = broadcast(toneAt[i]);
            const Lanes s = load4(shapedPairs + 2 * i);
            const Lanes d = (s - dcIn) + pole * dcOut;
            dcIn = s;
            dcOut = d;
            Lanes tapeOut;
            if constexpr (tapeHow == 0)
            {
                previousIn = lastIn;
                lastIn = d;
                tapeOut = floorTiny(d);
            }
            else
            {
                tapeOut = filter<applyFloor>(tapeState, tapeSet, d, smallest);
            }
            storePair(filteredPairs + 2 * i, filter<applyFloor>(toneState, toneSet, tapeOut, smallest));
        }

        if constexpr (tapeHow == 0)
        {
            // The history the pass-through would have left: inputs unfloored, outputs floored.
            if (length >= 2)
            {
                tapeState.x2 = widen(previousIn);
                tapeState.y2 = widen(floorTiny(previousIn));
            }
            else
            {
                tapeState.x2 = tapeState.x1;
                tapeState.y2 = tapeState.y1;
            }
            tapeState.x1 = widen(lastIn);
            tapeState.y1 = widen(floorTiny(lastIn));
        }
        return smallest[0] < floorLevel || smallest[1] < floorLevel;
    };

    auto steadyFilters = [&](size_t length, auto tapeKind)
    {
        using Off = std::false_type;
        using On = std::true_type;
        if (! floorFirst)
        {
            const Lanes savedIn = dcIn, savedOut = dcOut;
            const StereoHistory savedTape = tapeState, savedTone = toneState;
            if (! filterChunk(length, Off{}, tapeKind, Off{}))
                return;
            dcIn = savedIn;
            dcOut = savedOut;
            tapeState = savedTape;
            toneState = savedTone;
        }
        floorFirst = filterChunk(length, Off{}, tapeKind, On{});
    };

    auto runFilters = [&](size_t length, bool toneArrays, int tapeHow)
    {
        using On = std::true_type;
        using Pass = std::integral_constant<int, 0>;
        using Fixed = std::integral_constant<int, 1>;
        using Moving = std::integral_constant<int, 2>;
        if (toneArrays)
        {
            if (tapeHow == 2)
                return (void)filterChunk(length, On{}, Moving{}, On{});
            if constexpr (! tapeMode)
                if (tapeHow == 0)
                    return (void)filterChunk(length, On{}, Pass{}, On{});
            return (void)filterChunk(length, On{}, Fixed{}, On{});
        }
        if (tapeHow == 2)
            return (void)filterChunk(length, std::false_type{}, Moving{}, On{});
        if constexpr (! tapeMode)
            if (tapeHow == 0)
                return steadyFilters(length, Pass{});
        return steadyFilters(length, Fixed{});
    };

    // The wet/dry mix, four samples of one channel at a time: x + (t * post - x) * wet.
    auto mixChunk = [&](size_t start, size_t length, bool gainArrays)
    {
        const Lanes postNow = broadcast(post), wetNow = broadcast(wet);
        for (size_t c = 0; c < channelCount; ++c)
        {
            float* out = channels[c] + start;
            for (size_t i = 0; i < length; i += 4)
            {
                const Lanes low = load4(filteredPairs + 2 * i), high = load4(filteredPairs + 2 * i + 4);
                const Lanes t = c == 0 ? __builtin_shufflevector(low, high, 0, 2, 4, 6)
                                       : __builtin_shufflevector(low, high, 1, 3, 5, 7);
                const Lanes x = load4(dry[c] + i);
                const Lanes g = gainArrays ? load4(postAt + i) : postNow;
                const Lanes w = gainArrays ? load4(wetAt + i) : wetNow;
                const Lanes y = x + (t * g - x) * w;
                if (i + 4 <= length)
                {
                    store4(out + i, y);
                }
                else
                {
                    float tail[4];
                    store4(tail, y);
                    std::copy(tail, tail + (length - i), out + i);
                }
            }
        }
    };

    for (size_t start = 0; start < numSamples; start += chunkSize)
    {
        const size_t length = std::min(chunkSize, numSamples - start);
        const size_t roundedLength = (length + 3) / 4 * 4; // the vector stages run four samples at a time
        const bool gliding = ! (
            quenlow::glideFinished(driveLeft, driveTarget) && quenlow::glideFinished(postLeft, postTarget) &&
            quenlow::glideFinished(wetLeft, wetTarget) && glideAtRest(tape) && glideAtRest(tone));
        bool toneArrays = false;
        int tapeHow = 1;

        if (gliding)
        {
            glideInto(drive, driveLeft, driveTarget, driveAt, length);
            glideInto(post, postLeft, postTarget, postAt, length);
            glideInto(wet, wetLeft, wetTarget, wetAt, length);
            std::fill(postAt + length, postAt + roundedLength, post);
            std::fill(wetAt + length, wetAt + roundedLength, wet);
            if (stepFilter(tape, tapeAt, length))
                tapeHow = 2;
            toneArrays = stepFilter(tone, toneAt, length);
        }
        if (! tapeMode && tapeHow == 1 && passesThrough(tape))
            tapeHow = 0;
        std::fill(driveAt + (gliding ? length : 0), driveAt + roundedLength, drive);

        for (size_t c = 0; c < channelCount; ++c)
        {
            const float* in = channels[c] + start;
            float* x = dry[c];
            float* out = shaped[c];
            for (size_t i = 0; i < length; i += 4)
            {
                Lanes input;
                if (i + 4 <= length)
                {
                    input = load4(in + i);
                }
                else
                {
                    float tail[4]{};
                    std::copy(in + i, in + length, tail);
                    input = load4(tail);
                }
                const Lanes clean = finiteOrZero(input);
                store4(x + i, clean);
                store4(out + i, curveInput(limitDrive(load4(driveAt + i) * clean)));
            }
        }
        // A whole chunk of both channels is one run of the tangent.
        const bool oneRun = channelCount == 2 && length == chunkSize;
        for (size_t c = 0; c < (oneRun ? 1 : channelCount); ++c)
        {
            float* out = shaped[c];
            const size_t count = oneRun ? 2 * chunkSize : length;
            if constexpr (! clipper)
                exactTanhBlock(out, out, count);
            if constexpr (tube)
                for (size_t i = 0; i < count; ++i)
                    out[i] = (out[i] - curve.offset) / curve.slope;
        }

        // Interleave (a mono channel twice); the lanes past the chunk hold finite values.
        const float* shapedB = shaped[channelCount - 1];
        for (size_t i = 0; i < roundedLength; i += 4)
        {
            const Lanes a = load4(shaped[0] + i), b = load4(shapedB + i);
            store4(shapedPairs + 2 * i, __builtin_shufflevector(a, b, 0, 4, 1, 5));
            store4(shapedPairs + 2 * i + 4, __builtin_shufflevector(a, b, 2, 6, 3, 7));
        }
        store4(shapedPairs + 2 * roundedLength, broadcast(0.0f));

        runFilters(length, toneArrays, tapeHow);
        std::fill(filteredPairs + 2 * length, filteredPairs + 2 * roundedLength, 0.0f);
        mixChunk(start, length, gliding);
    }

    driveGain = { drive, driveTarget, driveLeft };
    postGain = { post, postTarget, postLeft };
    mixGlide = { wet, wetTarget, wetLeft };
    storePair(dcInput, dcIn);
    storePair(dcOutput, dcOut);
    storeHistory(tapeHistory, tapeState);
    storeHistory(toneHistory, toneState);
    filtersReachedFloor = floorFirst;
}

} // namespace drovane::fx
