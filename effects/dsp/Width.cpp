#include "effects/dsp/Width.h"

#include "dynamics/dsp/VectorMath.h"
#include "effects/dsp/Bounds.h"
#include "effects/dsp/GlideAtRest.h"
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
constexpr float twoPi = 6.2831855f;
constexpr float phaseStepA = 1.3194689f; // 2 pi x 0.21 Hz, radians per second
constexpr float phaseStepB = 1.6964601f; // 2 pi x 0.27 Hz
constexpr float startPhaseB = 1.7f;
constexpr float voiceGain = 0.7071f;
constexpr float lowestOutputGain = 0.063095726f; // -24 dB

// Long enough to amortise the per-chunk loops, short enough for the scratch arrays to stay in L1.
constexpr size_t chunkSize = 64;

// Two-point linear read at a fractional delay. The invariants keep delay within [2, size), so
// the read position lies in (0, 2 size) and one wrap suffices.
inline float readLine(const float* line, size_t size, size_t writeIndex, float delay) noexcept
{
    const float q = static_cast<float>(writeIndex) - delay + static_cast<float>(size);
    // q is positive, so the signed conversion truncates exactly as an unsigned one would, in
    // one instruction.
    const auto whole = static_cast<long long>(q);
    const float t = q - static_cast<float>(whole);
    auto j = static_cast<size_t>(whole);
    if (j >= size)
        j -= size;
    const size_t next = j + 1 == size ? 0 : j + 1;
    const float a = line[j], b = line[next];
    return a + (b - a) * t;
}
} // namespace

void Width::prepare(double newSampleRate, size_t newNumChannels)
{
    sampleRate = quenlow::boundedRate(newSampleRate);
    numChannels = newNumChannels < 2 ? 1 : 2;

    lineSize = static_cast<size_t>(std::ceil(0.06 * sampleRate)) + 4;
    leftLine.assign(lineSize, 0.0f);
    rightLine.assign(lineSize, 0.0f);

    smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
    for (auto* unit : { &sideHighPass, &feedHighPass })
    {
        unit->setGlide(0.01, sampleRate);
        unit->clear();
        unit->snap();
    }

    const float fs = static_cast<float>(sampleRate);
    const float feedCorner = std::max(std::min(150.0f, std::min(0.45f * fs, 30000.0f)), 10.0f);
    feedHighPass.setTarget(SmoothedBiquad::highPass(feedCorner, fs));

    hasParameters = false;
    setParameters(params);

    writeIndex = 0;
    lfoPhases[0] = 0.0f;
    lfoPhases[1] = startPhaseB;
    for (auto* unit : { &sideHighPass, &feedHighPass })
        unit->clear();
    snapToTargets();
}

void Width::snapToTargets() noexcept
{
    glidesResting = false;
    for (auto* unit : { &sideHighPass, &feedHighPass })
        unit->snap();
    for (auto* glide : { &widthGlide, &doublerGainGlide, &outputGainGlide, &delayGlide, &depthGlide })
        glide->snap();
}

void Width::setParameters(const Parameters& p) noexcept
{
    if (hasParameters && p.width == params.width && p.doubler == params.doubler &&
        p.doublerDelay == params.doublerDelay && p.detune == params.detune &&
        p.monoBelow == params.monoBelow && p.output == params.output)
        return;

    params = p;
    hasParameters = true;
    glidesResting = false;
    const float r = static_cast<float>(sampleRate);

    widthGlide.setTarget(std::isfinite(p.width) ? std::clamp(p.width, 0.0f, 2.0f) : 0.0f);

    // Non-finite values become the lower bound, then each is capped; values at or below the
    // lower bound take the fixed results of the lower bound.
    const float doubler = std::min(finiteOr(p.doubler, 0.0f), 1.0f);
    const float delayMs = std::min(finiteOr(p.doublerDelay, 5.0f), 40.0f);
    const float detune = std::min(finiteOr(p.detune, 0.0f), 30.0f);
    const float output = std::min(finiteOr(p.output, -24.0f), 24.0f);

    doublerGainGlide.setTarget(doubler > 0.0f ? voiceGain * doubler : 0.0f);
    outputGainGlide.setTarget(output > -24.0f ? std::pow(10.0f, 0.05f * output) : lowestOutputGain);
    const float delayTarget = (delayMs > 5.0f ? delayMs * 0.001f : 0.005f) * r;
    delayGlide.setTarget(delayTarget);

    // With this depth voice A's pitch swings by exactly the detune at the peaks of its modulation.
    const float depth = detune > 0.0f ? (std::pow(2.0f, detune / 1200.0f) - 1.0f) / phaseStepA * r : 0.0f;
    depthGlide.setTarget(std::min(delayTarget - 2.0f, depth));

    sideHighPassOn = p.monoBelow >= 20.0f;
    if (sideHighPassOn)
    {
        const float corner = std::min(std::isinf(p.monoBelow) ? 20.0f : p.monoBelow, 500.0f);
        const float fs = static_cast<float>(sampleRate);
        const float f = std::max(std::min(std::max(corner, 20.0f), std::min(0.45f * fs, 30000.0f)), 10.0f);
        sideHighPass.setTarget(SmoothedBiquad::highPass(f, fs));
    }
    else
    {
        sideHighPass.setTarget(SmoothedBiquad::identity());
    }
}

void Width::process(float* const* channels, size_t numSamples) noexcept
{
    if (lineSize == 0 || numSamples == 0)
        return;

    // A mono instance never uses the side signal, so its filter is not run there.
    if (numChannels == 2)
        return sideHighPassOn ? run<true, true>(channels, numSamples)
                              : run<true, false>(channels, numSamples);
    return run<false, false>(channels, numSamples);
}

// The per-sample work in chunks: first both modulation phases and their sines (the only
// library calls, four at a time with the platform's vector sine, kept out of the main loop so its
// state stays in registers), then glides, filters, lines and the mid/side mix. A glide that has
// come to rest (on its target for good) is not stepped, which leaves its value unchanged, and a chunk
// in which all of them rest skips the glide code altogether. Every value is formed exactly as
// sample-by-sample processing would form it.
template <bool stereo, bool sideFilter>
void Width::run(float* const* channels, size_t numSamples) noexcept
{
    const float r = static_cast<float>(sampleRate);
    const float stepA = phaseStepA / r, stepB = phaseStepB / r;
    const float k = smoothing;
    const float widthGoal = widthGlide.target, doublerGoal = doublerGainGlide.target;
    const float outputGoal = outputGainGlide.target, delayGoal = delayGlide.target,
                depthGoal = depthGlide.target;
    float width = widthGlide.current, doublerGain = doublerGainGlide.current,
          outputGain = outputGainGlide.current;
    float delay = delayGlide.current, depth = depthGlide.current;
    // Each glide keeps its distance to the target (the *Left values) and arrives there exactly.
    float widthLeft = widthGlide.remaining, doublerLeft = doublerGainGlide.remaining;
    float outputLeft = outputGainGlide.remaining, delayLeft = delayGlide.remaining,
          depthLeft = depthGlide.remaining;
    float phaseA = lfoPhases[0], phaseB = lfoPhases[1];

    SmoothedBiquad side = sideHighPass, feed = feedHighPass;
    float* const lineA = leftLine.data();
    float* const lineB = rightLine.data();
    const size_t size = lineSize;
    size_t w = writeIndex;

    float* const left = channels[0];
    float* const right = stereo ? channels[1] : nullptr;

    float sineA[chunkSize], sineB[chunkSize];
    // Glides found at rest after an earlier call stay so until setParameters or a snap.
    const bool resting = glidesResting;

    // Which glides still move: one on its target for good stays there and is not stepped.
    struct Moving
    {
        bool width, doubler, output, delay, depth, side, feed;
        bool any() const noexcept { return width || doubler || output || delay || depth || side || feed; }
    };
    auto moving = [&]() -> Moving
    {
        if (resting)
            return {};
        return { ! quenlow::glideFinished(widthLeft, widthGoal),
                 ! quenlow::glideFinished(doublerLeft, doublerGoal),
                 ! quenlow::glideFinished(outputLeft, outputGoal),
                 ! quenlow::glideFinished(delayLeft, delayGoal),
                 ! quenlow::glideFinished(depthLeft, depthGoal),
                 ! glideAtRest(side),
                 ! glideAtRest(feed) };
    };

    auto processChunk = [&](size_t start, size_t length, const Moving& moves, auto gliding)
    {
        for (size_t i = 0; i < length; ++i)
        {
            if constexpr (decltype(gliding)::value)
            {
                if (moves.width)
                    width = quenlow::stepGlide(widthLeft, widthGoal, k);
                if (moves.doubler)
                    doublerGain = quenlow::stepGlide(doublerLeft, doublerGoal, k);
                if (moves.output)
                    outputGain = quenlow::stepGlide(outputLeft, outputGoal, k);
                if (moves.delay)
                    delay = quenlow::stepGlide(delayLeft, delayGoal, k);
                if (moves.depth)
                    depth = quenlow::stepGlide(depthLeft, depthGoal, k);
                if (moves.side)
                    side.step();
                if (moves.feed)
                    feed.step();
            }

            const size_t n = start + i;
            const float xL = left[n];
            const float xR = stereo ? right[n] : xL;

            const float f = feed.process(0, (xL + xR) * 0.5f);
            lineA[w] = f;
            lineB[w] = f;

            const float vA = readLine(lineA, size, w, delay + depth * sineA[i]);
            const float vB = readLine(lineB, size, w, delay + depth * sineB[i]);
            w = w + 1 == size ? 0 : w + 1;

            const float sumL = xL + doublerGain * vA;
            const float sumR = xR + doublerGain * vB;
            const float mid = (sumL + sumR) * 0.5f;

            if constexpr (stereo)
            {
                float s = (sumL - sumR) * 0.5f;
                if constexpr (sideFilter)
                    s = side.process(0, s);
                left[n] = (mid + width * s) * outputGain;
                right[n] = (mid - width * s) * outputGain;
            }
            else
            {
                left[n] = mid * outputGain;
            }
        }
    };

    for (size_t start = 0; start < numSamples; start += chunkSize)
    {
        const size_t length = std::min(chunkSize, numSamples - start);

        // The input follows the shared rule for filter state before any sum, so that neither the
        // sums nor the filters and the lines they feed can overflow; the output replaces it anyway.
        quenlow::guardBlock(left + start, static_cast<int>(length));
        if (stereo)
            quenlow::guardBlock(right + start, static_cast<int>(length));

        for (size_t i = 0; i < length; ++i)
        {
            phaseA += stepA;
            if (phaseA > twoPi)
                phaseA -= twoPi;
            phaseB += stepB;
            if (phaseB > twoPi)
                phaseB -= twoPi;
            sineA[i] = phaseA;
            sineB[i] = phaseB;
        }
        qn::vectormath::sines(sineA, sineA, static_cast<int>(length));
        qn::vectormath::sines(sineB, sineB, static_cast<int>(length));

        const Moving moves = moving();
        if (moves.any())
            processChunk(start, length, moves, std::true_type{});
        else
            processChunk(start, length, moves, std::false_type{});
    }

    widthGlide = { width, widthGoal, widthLeft };
    doublerGainGlide = { doublerGain, doublerGoal, doublerLeft };
    outputGainGlide = { outputGain, outputGoal, outputLeft };
    delayGlide = { delay, delayGoal, delayLeft };
    depthGlide = { depth, depthGoal, depthLeft };
    lfoPhases[0] = phaseA;
    lfoPhases[1] = phaseB;
    sideHighPass = side;
    feedHighPass = feed;
    writeIndex = w;
    glidesResting = ! moving().any();
}

} // namespace drovane::fx
