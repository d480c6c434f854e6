#include "effects/dsp/Reverb.h"

#include "effects/dsp/Bounds.h"
#include "effects/dsp/Lanes.h"
#include "eq/dsp/SmoothedBiquadPair.h"
#include "framework/dsp/SampleRate.h"
#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace drovane::fx
{
namespace
{
using lanes::Float4;
using lanes::Int4;
using lanes::UInt4;

struct TypeShape
{
    float diffusion, size, diffuserScale;
};

constexpr TypeShape typeShapes[4] = {
    { 0.55f, 0.45f, 1.0f }, // Room
    { 0.72f, 0.62f, 1.0f }, // Plate
    { 0.62f, 1.25f, 1.3f }, // Hall
    { 0.5f, 0.5f, 1.0f },   // Spring
};

constexpr float lineBaseMs[Reverb::numLines] = { 29.7f, 37.1f, 41.1f, 43.7f, 53.0f, 59.9f, 67.7f, 73.1f };
constexpr float diffuserBaseMs[Reverb::numDiffusers] = { 4.77f, 3.59f, 12.73f, 9.31f };
constexpr Float4 modulationRate = { 0.31f, 0.48f, 0.65f, 0.82f };
constexpr Float4 modulationOffset = { 0.0f, 1.0f, 2.0f, 3.0f };

constexpr float inverseSqrt8 = 0.35355338f;
constexpr float springCoefficient = 0.62f;
constexpr float lfoWrap = 628.31854f; // 200 pi: every modulation rate completes whole cycles
constexpr float flushBelow = 1e-20f;

using lanes::Float4;
using lanes::Int4;
using lanes::UInt4;

/** Per lane: 0 where the magnitude is below 1e-20, the value otherwise. */
Float4 flushed4(Float4 x) noexcept
{
    const Int4 bits = (Int4)x;
    const Int4 keep = ~((Float4)(bits & 0x7fffffff) < flushBelow);
    return (Float4)(bits & keep);
}

/** Rows of four samples to columns: out[k] holds lane k of in[0..3]. */
void transpose4(const Float4* in, Float4* out) noexcept
{
    const Float4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
    const Float4 t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
    const Float4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
    const Float4 t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

size_t ringSize(double seconds, double rate)
{
    return static_cast<size_t>(std::ceil(seconds * rate)) + 4;
}
} // namespace

void Reverb::prepare(double newSampleRate, size_t newNumChannels)
{
    sampleRate = quenlow::boundedRate(newSampleRate);
    numChannels = newNumChannels < 2 ? 1 : 2;

    predelayBuffer.assign(ringSize(0.26, sampleRate), 0.0f);
    for (auto& ring : diffuserBuffers)
        ring.assign(ringSize(0.018199998855590822, sampleRate), 0.0f);
    // One guard sample past the end mirrors the first, so an interpolated read never wraps
    // between its two neighbours.
    for (auto& line : lines)
        line.assign(ringSize(0.11899999237060548, sampleRate) + 1, 0.0f);

    smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.05 * sampleRate));
    writeBackFilters();
    for (auto* unit : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
    {
        unit->setGlide(0.01, sampleRate);
        unit->clear();
        unit->snap();
    }

    hasParameters = false;
    setParameters(params);
    reset();
}

void Reverb::setParameters(const Parameters& p) noexcept
{
    if (hasParameters && p == params)
        return;

    writeBackFilters();
    const bool typeChanged = ! hasParameters || p.type != params.type;
    params = p;
    hasParameters = true;
    typeIndex = std::clamp(p.type, 0, 3);

    const auto& shape = typeShapes[typeIndex];
    const float r = static_cast<float>(sampleRate);
    diffusion = shape.diffusion;

    for (int k = 0; k < numLines; ++k)
        lineLength[k] = lineBaseMs[k] * shape.size * 0.001f * r;

    for (int k = 0; k < numDiffusers; ++k)
    {
        const auto delay = static_cast<size_t>(diffuserBaseMs[k] * shape.diffuserScale * 0.001f * r);
        diffuserDelay[k] = delay == 0 ? 1 : delay;
    }

    const float decay = std::clamp(finiteOr(p.decay, 0.1f), 0.1f, 20.0f);
    const float decaySamples = decay * r;
    for (int k = 0; k < numLines; ++k)
        lineGain[k] = std::pow(10.0f, -3.0f * lineLength[k] / decaySamples);

    float meanLength = 0.0f;
    for (int k = 0; k < numLines; ++k)
        meanLength += lineLength[k] * 0.125f;
    const float meanGain = std::pow(10.0f, -3.0f * meanLength / decaySamples);
    outputGain = std::pow(decay / 1.6f, 0.16f) * std::sqrt(std::max(1.0f - meanGain * meanGain, 0.0001f));

    const float damping = std::clamp(finiteOr(p.damping, 500.0f), 500.0f, 20000.0f);
    dampCoefficient = std::exp(-6.2831855f * damping / r);

    const float predelay = std::clamp(finiteOr(p.predelay, 0.0f), 0.0f, 250.0f);
    const float longestPredelay = static_cast<float>(predelayBuffer.size()) - 2.0f;
    predelayGlide.setTarget(std::max(std::min(predelay * 0.001f * r, longestPredelay), 0.0f));

    float lowcut = std::clamp(finiteOr(p.lowcut, 20.0f), 20.0f, 1000.0f);
    float highcut = std::clamp(finiteOr(p.highcut, 1000.0f), 1000.0f, 20000.0f);
    if (typeIndex == 3)
    {
        // A spring tank is band-limited by nature.
        lowcut = std::max(lowcut, 180.0f);
        highcut = std::min(highcut, 5000.0f);
    }
    const float fs = SmoothedBiquad::boundRate(sampleRate);
    const auto highPass = SmoothedBiquad::highPass(SmoothedBiquad::boundFrequency(lowcut, fs), fs);
    const auto lowPass = SmoothedBiquad::lowPass(SmoothedBiquad::boundFrequency(highcut, fs), fs);
    highPassLeft.setTarget(highPass);
    highPassRight.setTarget(highPass);
    lowPassLeft.setTarget(lowPass);
    lowPassRight.setTarget(lowPass);

    widthGlide.setTarget(std::clamp(finiteOr(p.width, 0.0f), 0.0f, 1.5f));
    mixGlide.setTarget(std::clamp(finiteOr(p.mix, 0.0f), 0.0f, 1.0f));

    if (typeChanged && ! lines[0].empty())
        clearTank();
}

void Reverb::reset() noexcept
{
    std::fill(predelayBuffer.begin(), predelayBuffer.end(), 0.0f);
    clearTank();
    predelayWrite = 0;
    lineWrite = 0;
    std::fill(std::begin(diffuserWrite), std::end(diffuserWrite), size_t{ 0 });
    lfoPhase = 0.0f;

    writeBackFilters();
    for (auto* unit : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        unit->clear();
    snapToTargets();
}

void Reverb::writeBackFilters() noexcept
{
    if (filtersInPairs)
    {
        highPassPair.store(highPassLeft, highPassRight);
        lowPassPair.store(lowPassLeft, lowPassRight);
        filtersInPairs = false;
    }
}

void Reverb::snapToTargets() noexcept
{
    writeBackFilters();
    for (auto* unit : { &highPassLeft, &highPassRight, &lowPassLeft, &lowPassRight })
        unit->snap();
    mixGlide.snap();
    widthGlide.snap();
    predelayGlide.snap();
}

void Reverb::clearTank() noexcept
{
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    for (auto& ring : diffuserBuffers)
        std::fill(ring.begin(), ring.end(), 0.0f);
    std::fill(std::begin(dampState), std::end(dampState), 0.0f);
    std::fill(std::begin(springState), std::end(springState), 0.0f);
}

void Reverb::process(float* const* channels, size_t numSamples) noexcept
{
    if (lines[0].empty() || numSamples == 0)
        return;

    // Read positions are formed in float, whose rounding shapes the result; int indices convert faster than
    // size_t and are exact here (every ring is far shorter than 2^24 samples).
    const int P = static_cast<int>(predelayBuffer.size());
    const int S = static_cast<int>(diffuserBuffers[0].size());
    const int N = static_cast<int>(lines[0].size()) - 1;
    const float Pf = static_cast<float>(P);
    const float r = static_cast<float>(sampleRate);
    const float phaseStep = 6.2831855f / r;
    const float depth = 0.00025f * r;
    const bool stereo = numChannels == 2;
    const bool spring = typeIndex == 3;

    float* const left = channels[0];
    float* const right = stereo ? channels[1] : nullptr;

    float* const predelayRing = predelayBuffer.data();
    float* const d0 = diffuserBuffers[0].data();
    float* const d1 = diffuserBuffers[1].data();
    float* const d2 = diffuserBuffers[2].data();
    float* const d3 = diffuserBuffers[3].data();
    float* const line[numLines] = { lines[0].data(), lines[1].data(), lines[2].data(), lines[3].data(),
                                    lines[4].data(), lines[5].data(), lines[6].data(), lines[7].data() };

    // The eight lines run as two groups of four lanes (lines 0..3 modulated, 4..7 fixed); each
    // lane performs exactly the scalar operations of its line, in the same order.
    const Float4 lengthLo = { lineLength[0], lineLength[1], lineLength[2], lineLength[3] };
    const Float4 fixedDelayHi =
        Float4{ lineLength[4], lineLength[5], lineLength[6], lineLength[7] } + depth + 1.0f;
    const Float4 gainLo = { lineGain[0], lineGain[1], lineGain[2], lineGain[3] };
    const Float4 gainHi = { lineGain[4], lineGain[5], lineGain[6], lineGain[7] };
    Float4 dampLo = { dampState[0], dampState[1], dampState[2], dampState[3] };
    Float4 dampHi = { dampState[4], dampState[5], dampState[6], dampState[7] };
    const Float4 alternate = { 1.0f, -1.0f, 1.0f, -1.0f };
    const Float4 pairs = { 1.0f, 1.0f, -1.0f, -1.0f };

    // The sixteen spring stages as four groups of four lanes, lane j of group g being stage 4g + j.
    Float4 spr[4];
    for (int g = 0; g < 4; ++g)
        spr[g] = Float4{ springState[4 * g], springState[4 * g + 1], springState[4 * g + 2],
                         springState[4 * g + 3] };

    // The four diffuser rings share one length and always advance together.
    int dw = static_cast<int>(diffuserWrite[0]);
    int dr[numDiffusers];
    for (int k = 0; k < numDiffusers; ++k)
    {
        dr[k] = dw - static_cast<int>(diffuserDelay[k]);
        dr[k] += dr[k] < 0 ? S : 0;
    }

    int pw = static_cast<int>(predelayWrite), lw = static_cast<int>(lineWrite);
    float phase = lfoPhase;
    // Each glide keeps its distance to the target (the *Left values) and arrives there exactly.
    float mix = mixGlide.current, width = widthGlide.current, pre = predelayGlide.current;
    float mixLeft = mixGlide.remaining, widthLeft = widthGlide.remaining, preLeft = predelayGlide.remaining;
    const float mixT = mixGlide.target, widthT = widthGlide.target, preT = predelayGlide.target;
    const float smooth = smoothing;
    const float g = diffusion, dampC = dampCoefficient, outGain = outputGain;
    // The left and right units of each filter run side by side, each lane exactly as its own unit.
    // Pairs kept from the last call hold settled filters (a gliding pair is written back after the
    // block), whose units say so.
    if (! filtersInPairs)
    {
        highPassPair = SmoothedBiquadPair{ highPassLeft, highPassRight };
        lowPassPair = SmoothedBiquadPair{ lowPassLeft, lowPassRight };
        filtersInPairs = true;
    }
    SmoothedBiquadPair& highPass = highPassPair;
    SmoothedBiquadPair& lowPass = lowPassPair;

    // A glide that has reached its fixed point stays there for the whole block: skipping its
    // steps then leaves bit-identical coefficients.
    const bool filtersGlide = ! (highPassLeft.isSettled() && highPassRight.isSettled() &&
                                 lowPassLeft.isSettled() && lowPassRight.isSettled());

    const auto wrapIndex = [](int index, int size) noexcept { return index >= size ? index - size : index; };
    const Int4 size4 = Int4{} + N;
    const auto readLines = [&](float* const* group, Float4 delay) noexcept
    {
        const Float4 q = static_cast<float>(lw) - delay + static_cast<float>(N);
        Int4 j = __builtin_convertvector(q, Int4);
        const Float4 frac = q - __builtin_convertvector(j, Float4);
        j -= size4 & (j >= size4);
        const UInt4 index = (UInt4)j;
        const Float4 ab01 = __builtin_shufflevector(lanes::loadPair(group[0] + index[0]),
                                                    lanes::loadPair(group[1] + index[1]), 0, 2, 1, 3);
        const Float4 ab23 = __builtin_shufflevector(lanes::loadPair(group[2] + index[2]),
                                                    lanes::loadPair(group[3] + index[3]), 0, 2, 1, 3);
        const Float4 a = __builtin_shufflevector(ab01, ab23, 0, 1, 4, 5);
        const Float4 b = __builtin_shufflevector(ab01, ab23, 2, 3, 6, 7);
        return a + (b - a) * frac;
    };

    // The work runs in chunks, stage by stage: the modulation sines, then the input, pre-delay
    // and diffusion, then the network and output. No stage reads what a later one writes, so
    // this order gives exactly the per-sample results.
    constexpr size_t chunk = 64;
    Float4 modulation[chunk];
    float dryLeft[chunk], dryRight[chunk], diffused[chunk];
    float entering[chunk], guardedOther[chunk], tapLeft[chunk], tapRight[chunk];
    Float4 dampedLo[chunk], dampedHi[chunk];
    const float* const dryOther = stereo ? dryRight : dryLeft; // a mono input feeds both sides

    for (size_t start = 0; start < numSamples; start += chunk)
    {
        const int count = static_cast<int>(std::min(chunk, numSamples - start));
        float* const blockLeft = left + start;
        float* const blockRight = stereo ? right + start : nullptr;

        for (int c = 0; c < count; ++c)
        {
            phase += phaseStep;
            if (phase > lfoWrap)
                phase -= lfoWrap;
            modulation[c] = lanes::sin4(phase * modulationRate + modulationOffset);
        }

        lanes::copyFinite(blockLeft, dryLeft, count);
        if (stereo)
            lanes::copyFinite(blockRight, dryRight, count);

        // What enters the tank is bounded by the shared rule, so a stray huge sample rings no
        // louder than the loudest audio would.
        quenlow::guardBlock(dryLeft, entering, count, quenlow::levelLimit);
        quenlow::guardBlock(dryOther, guardedOther, count, quenlow::levelLimit);
        for (int c = 0; c < count; ++c)
            entering[c] = (entering[c] + guardedOther[c]) * 0.5f;

        // The ring indices advance without wrap checks up to the next ring end.
        for (int c = 0; c < count;)
        {
            const int run =
                std::min({ count - c, P - pw, S - dw, S - dr[0], S - dr[1], S - dr[2], S - dr[3] });
            int r0 = dr[0], r1 = dr[1], r2 = dr[2], r3 = dr[3];
            for (const int end = c + run; c < end; ++c)
            {
                pre = quenlow::stepGlide(preLeft, preT, smooth);

                // Pre-delay; a setting of 0 still delays by one sample.
                predelayRing[pw] = entering[c];
                const float q = static_cast<float>(pw) - (pre + 1.0f) + Pf;
                const int j = static_cast<int>(q);
                const float frac = q - static_cast<float>(j);
                const int j0 = wrapIndex(j, P);
                const float a = predelayRing[j0];
                const float b = predelayRing[wrapIndex(j0 + 1, P)];
                float x = a + (b - a) * frac;
                ++pw;

                float v = d0[r0++];
                float s = x + g * v;
                d0[dw] = s;
                x = v - g * s;
                v = d1[r1++];
                s = x + g * v;
                d1[dw] = s;
                x = v - g * s;
                v = d2[r2++];
                s = x + g * v;
                d2[dw] = s;
                x = v - g * s;
                v = d3[r3++];
                s = x + g * v;
                d3[dw] = s;
                x = v - g * s;
                ++dw;
                diffused[c] = x;
            }
            pw = pw == P ? 0 : pw;
            dw = dw == S ? 0 : dw;
            dr[0] = r0 == S ? 0 : r0;
            dr[1] = r1 == S ? 0 : r1;
            dr[2] = r2 == S ? 0 : r2;
            dr[3] = r3 == S ? 0 : r3;
        }

        // A loop of its own lets consecutive samples overlap in the long all-pass chain.
        // The spring chain runs as a wavefront: at step m stage t works on sample m - t, so the
        // sixteen stages advance side by side, each with exactly its scalar operations in sample
        // order. A stage whose sample lies outside the chunk keeps its state; while the wavefront
        // enters and leaves the chunk, a group of four stages that all lie outside is skipped
        // (nothing downstream reads it before it has work again), which keeps short blocks cheap.
        if (spring)
        {
            constexpr int lag = numSpringStages - 1;
            Float4 out[4] = {};
            const auto advance = [&](int m, bool whole) noexcept
            {
                // The stages with work at this step.
                const int first = std::max(m - count + 1, 0), last = std::min(m, lag);
                const float input = m < count ? diffused[m] : 0.0f;
                Float4 in[4];
                in[0] = __builtin_shufflevector(out[0], Float4{ input }, 4, 0, 1, 2);
                for (int g = 1; g < 4; ++g)
                    in[g] = __builtin_shufflevector(out[g], out[g - 1], 7, 0, 1, 2);
                for (int g = 0; g < 4; ++g)
                {
                    if (! whole && (4 * g + 3 < first || 4 * g > last))
                        continue;
                    const Float4 y = spr[g] - springCoefficient * in[g];
                    const Float4 next = in[g] + springCoefficient * y;
                    if (whole || (4 * g >= first && 4 * g + 3 <= last))
                    {
                        spr[g] = next;
                    }
                    else
                    {
                        const Int4 stage = Int4{ 0, 1, 2, 3 } + 4 * g;
                        const Int4 active = (stage >= first) & (stage <= last);
                        spr[g] = (Float4)(((Int4)next & active) | ((Int4)spr[g] & ~active));
                    }
                    out[g] = y;
                }
                if (m >= lag)
                    diffused[m - lag] = out[3][3];
            };
            if (count < lag)
            {
                for (int m = 0; m < count + lag; ++m)
                    advance(m, false);
            }
            else
            {
                // A chunk at least as long as the chain: while the wavefront enters, the stages
                // from 0 to m have work; while it leaves, those from m - count + 1 to the last.
                // Groups g0 ... g1 run, each edge group keeps the state of its idle lanes.
                const Int4 lane = { 0, 1, 2, 3 };
                const auto partial =
                    [&](int m, auto firstGroup, auto lastGroup, Int4 firstMask, Int4 lastMask) noexcept
                {
                    constexpr int g0 = decltype(firstGroup)::value, g1 = decltype(lastGroup)::value;
                    const float input = m < count ? diffused[m] : 0.0f;
                    Float4 in[4];
                    for (int g = g0; g <= g1; ++g)
                        in[g] = g == 0 ? __builtin_shufflevector(out[0], Float4{ input }, 4, 0, 1, 2)
                                       : __builtin_shufflevector(out[g], out[g - 1], 7, 0, 1, 2);
                    for (int g = g0; g <= g1; ++g)
                    {
                        const Float4 y = spr[g] - springCoefficient * in[g];
                        const Float4 next = in[g] + springCoefficient * y;
                        const Int4 active = (g == g0 ? firstMask : ~Int4{}) & (g == g1 ? lastMask : ~Int4{});
                        spr[g] = (Float4)(((Int4)next & active) | ((Int4)spr[g] & ~active));
                        out[g] = y;
                    }
                    if (m >= lag)
                        diffused[m - lag] = out[3][3];
                };
                // The group index as a compile-time constant, so that each edge form is its own code.
                const auto withGroup = [](int g, auto&& f) noexcept
                {
                    switch (g)
                    {
                        case 0:
                            return f(std::integral_constant<int, 0>{});
                        case 1:
                            return f(std::integral_constant<int, 1>{});
                        case 2:
                            return f(std::integral_constant<int, 2>{});
                        default:
                            return f(std::integral_constant<int, 3>{});
                    }
                };
                constexpr std::integral_constant<int, 0> firstOfAll{};
                constexpr std::integral_constant<int, 3> lastOfAll{};
                const Int4 all = ~Int4{};

                for (int m = 0; m < lag; ++m)
                {
                    const Int4 upTo = lane <= m % 4;
                    withGroup(m / 4, [&](auto last) { partial(m, firstOfAll, last, all, upTo); });
                }
                for (int m = lag; m < count; ++m)
                    advance(m, true);
                for (int m = count; m < count + lag; ++m)
                {
                    const int first = m - count + 1;
                    const Int4 from = lane >= first % 4;
                    withGroup(first / 4,
                              [&](auto firstGroup) { partial(m, firstGroup, lastOfAll, from, all); });
                }
            }
        }

        for (int c = 0; c < count; ++c)
        {
            const float w = diffused[c] * inverseSqrt8;
            const Float4 vLo = readLines(line, modulation[c] * depth + lengthLo + depth + 1.0f);
            const Float4 vHi = readLines(line + 4, fixedDelayHi);
            dampLo = vLo + dampC * (dampLo - vLo);
            dampHi = vHi + dampC * (dampHi - vHi);

            // Sylvester-ordered Hadamard mix as three butterfly stages, then one scale.
            // Multiplying by -1 is an exact negation, so a + (-1 * b) is exactly a - b.
            const Float4 oLo = dampLo * gainLo, oHi = dampHi * gainHi;
            const Float4 aLo = __builtin_shufflevector(oLo, oLo, 0, 0, 2, 2) +
                               __builtin_shufflevector(oLo, oLo, 1, 1, 3, 3) * alternate;
            const Float4 aHi = __builtin_shufflevector(oHi, oHi, 0, 0, 2, 2) +
                               __builtin_shufflevector(oHi, oHi, 1, 1, 3, 3) * alternate;
            const Float4 bLo = __builtin_shufflevector(aLo, aLo, 0, 1, 0, 1) +
                               __builtin_shufflevector(aLo, aLo, 2, 3, 2, 3) * pairs;
            const Float4 bHi = __builtin_shufflevector(aHi, aHi, 0, 1, 0, 1) +
                               __builtin_shufflevector(aHi, aHi, 2, 3, 2, 3) * pairs;
            const Float4 feedLo = flushed4(inverseSqrt8 * (bLo + bHi) + w * alternate);
            const Float4 feedHi = flushed4(inverseSqrt8 * (bLo - bHi) + w * alternate);
            for (int k = 0; k < 4; ++k)
            {
                line[k][lw] = feedLo[k];
                line[k + 4][lw] = feedHi[k];
            }
            if (lw == 0)
                for (int k = 0; k < 4; ++k)
                {
                    line[k][N] = feedLo[k];
                    line[k + 4][N] = feedHi[k];
                }
            lw = wrapIndex(lw + 1, N);

            dampedLo[c] = dampLo;
            dampedHi[c] = dampHi;
        }

        // The two output taps, four samples at a time: lane k of e[m] is line m's damped value at
        // sample t + k, and each tap sums in the scalar order.
        int t = 0;
        for (; t + 4 <= count; t += 4)
        {
            Float4 e[numLines];
            transpose4(dampedLo + t, e);
            transpose4(dampedHi + t, e + 4);
            const Float4 tapL = (e[0] - e[1] + e[2] - e[3] - e[4] + e[5] - e[6] + e[7]) * outGain;
            const Float4 tapR = (e[0] + e[1] - e[2] - e[3] + e[4] + e[5] - e[6] - e[7]) * outGain;
            std::memcpy(tapLeft + t, &tapL, sizeof(tapL));
            std::memcpy(tapRight + t, &tapR, sizeof(tapR));
        }
        for (; t < count; ++t)
        {
            const Float4 lo = dampedLo[t], hi = dampedHi[t];
            tapLeft[t] = (lo[0] - lo[1] + lo[2] - lo[3] - hi[0] + hi[1] - hi[2] + hi[3]) * outGain;
            tapRight[t] = (lo[0] + lo[1] - lo[2] - lo[3] + hi[0] + hi[1] - hi[2] - hi[3]) * outGain;
        }

        // The output filters and the mix in a loop of their own: their recurrences overlap with
        // nothing else, and the network loop keeps its registers. The common case (stereo, filters
        // settled) gets a copy of the loop without the per-sample tests.
        const auto output = [&](auto stereoTag, auto glideTag) noexcept
        {
            constexpr bool isStereo = decltype(stereoTag)::value;
            constexpr bool isGliding = decltype(glideTag)::value;
            for (int c = 0; c < count; ++c)
            {
                mix = quenlow::stepGlide(mixLeft, mixT, smooth);
                width = quenlow::stepGlide(widthLeft, widthT, smooth);
                if (isGliding)
                {
                    highPass.step();
                    lowPass.step();
                }

                const SmoothedBiquadPair::Float2 y =
                    lowPass.process(highPass.process(SmoothedBiquadPair::Float2{ tapLeft[c], tapRight[c] }));
                const float yL = y[0], yR = y[1];
                const float mid = (yL + yR) * 0.5f;
                const float xL = dryLeft[c];

                if (isStereo)
                {
                    const float xR = dryRight[c];
                    const float side = (yL - yR) * 0.5f * width;
                    blockLeft[c] = xL + (mid + side - xL) * mix;
                    blockRight[c] = xR + (mid - side - xR) * mix;
                }
                else
                {
                    blockLeft[c] = xL + (mid - xL) * mix;
                }
            }
        };
        if (stereo && ! filtersGlide)
            output(std::true_type{}, std::false_type{});
        else if (stereo)
            output(std::true_type{}, std::true_type{});
        else if (filtersGlide)
            output(std::false_type{}, std::true_type{});
        else
            output(std::false_type{}, std::false_type{});
    }

    for (int k = 0; k < 4; ++k)
    {
        dampState[k] = dampLo[k];
        dampState[k + 4] = dampHi[k];
    }
    for (int t = 0; t < numSpringStages; ++t)
        springState[t] = spr[t / 4][t % 4];
    for (auto& index : diffuserWrite)
        index = static_cast<size_t>(dw);
    predelayWrite = static_cast<size_t>(pw);
    lineWrite = static_cast<size_t>(lw);
    lfoPhase = phase;
    mixGlide = { mix, mixT, mixLeft };
    widthGlide = { width, widthT, widthLeft };
    predelayGlide = { pre, preT, preLeft };
    if (filtersGlide)
        writeBackFilters();
}

} // namespace drovane::fx
