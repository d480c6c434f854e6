#include "effects/dsp/Delay.h"

#include "effects/dsp/Bounds.h"
#include "effects/dsp/Lanes.h"
#include "eq/dsp/SmoothedBiquadStereo.h"
#include "framework/dsp/SampleRate.h"
#include "framework/dsp/StateGuard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace drovane::fx
{
namespace
{
using lanes::Float2;
using lanes::Float4;

constexpr float twoPi = 6.2831855f;
constexpr float wobbleRadiansPerSecond = 3.7699115f; // 0.6 Hz
constexpr float fullWobbleSeconds = 0.002f;
constexpr float flushBelow = 1e-20f;

float flushed(float x) noexcept
{
    return std::fabs(x) < flushBelow ? 0.0f : x;
}

} // namespace

void Delay::prepare(double newSampleRate, size_t newNumChannels)
{
    sampleRate = quenlow::boundedRate(newSampleRate);
    numChannels = newNumChannels < 2 ? 1 : 2;

    // The targets stop at ceil(2.51 s x rate) samples, but the right time can sit at that cap
    // while the wobble pushes its read up to 2 ms further back, and the cubic read looks one
    // sample beyond that. The rings get the 2 ms on top of the four spare samples, so every
    // read lies inside the written history at every setting and the targets keep their range.
    const auto longest = static_cast<size_t>(std::ceil(2.51 * sampleRate));
    longestDelay = static_cast<float>(longest);
    lineSize = longest + 4 + static_cast<size_t>(std::ceil(0.002 * sampleRate));
    // Stored with one guard sample before and two after, repeating the other end of the ring,
    // so the four neighbours of a cubic read always sit side by side.
    leftLine.assign(lineSize + 3, 0.0f);
    rightLine.assign(lineSize + 3, 0.0f);

    timeSmoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.08 * sampleRate));
    levelSmoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
    for (auto* unit : { &feedbackHighPass, &feedbackLowPass })
    {
        unit->setGlide(0.01, sampleRate);
        unit->clear();
        unit->snap();
    }

    hasParameters = false;
    setParameters(params);

    writeIndex = 0;
    wobblePhase = 0.0f;
    for (auto* unit : { &feedbackHighPass, &feedbackLowPass })
        unit->clear();
    snapToTargets();
}

void Delay::snapToTargets() noexcept
{
    leftDelay = leftDelayTarget;
    rightDelay = rightDelayTarget;
    feedbackCurrent = feedbackTarget;
    mixCurrent = mixTarget;
    glideRemaining = lanes::Float4{};
    for (auto* unit : { &feedbackHighPass, &feedbackLowPass })
        unit->snap();
}

void Delay::setParameters(const Parameters& p) noexcept
{
    if (hasParameters && p == params)
        return;

    params = p;
    hasParameters = true;
    const float previousTargets[4]{ leftDelayTarget, rightDelayTarget, feedbackTarget, mixTarget };
    const float r = static_cast<float>(sampleRate);
    const float M = longestDelay;

    const float time = std::clamp(finiteOr(p.time, 1.0f), 1.0f, 2500.0f);
    const float left = time * 0.001f * r;
    leftDelayTarget = left < 1.0f ? 1.0f : std::min(left, M);

    const float ratio = std::clamp(finiteOr(p.rightRatio, 0.5f), 0.5f, 2.0f);
    const float right = std::min(ratio * leftDelayTarget, M);
    rightDelayTarget = right < 1.0f ? 1.0f : right;

    mixTarget = std::clamp(finiteOr(p.mix, 0.0f), 0.0f, 1.0f);
    drive = std::clamp(finiteOr(p.drive, 0.0f), 0.0f, 1.0f);
    feedbackTarget = std::clamp(finiteOr(p.feedback, 0.0f), 0.0f, 0.95f);
    wobbleDepth = std::clamp(finiteOr(p.wobble, 0.0f), 0.0f, 1.0f) * fullWobbleSeconds * r;

    // A glide starts from where its value is now; a target that did not move leaves its glide alone.
    const float currents[4]{ leftDelay, rightDelay, feedbackCurrent, mixCurrent };
    const float targets[4]{ leftDelayTarget, rightDelayTarget, feedbackTarget, mixTarget };
    for (int lane = 0; lane < 4; ++lane)
        if (targets[lane] != previousTargets[lane])
            glideRemaining[lane] = currents[lane] - targets[lane];

    const float fs = SmoothedBiquad::boundRate(sampleRate);
    const float lowcut = std::clamp(finiteOr(p.lowcut, 20.0f), 20.0f, 2000.0f);
    const float highcut = std::clamp(finiteOr(p.highcut, 1000.0f), 1000.0f, 20000.0f);
    feedbackHighPass.setTarget(SmoothedBiquad::highPass(SmoothedBiquad::boundFrequency(lowcut, fs), fs));
    feedbackLowPass.setTarget(SmoothedBiquad::lowPass(SmoothedBiquad::boundFrequency(highcut, fs), fs));

    pingPongActive = p.pingPong;
}

void Delay::process(float* const* channels, size_t numSamples) noexcept
{
    if (lineSize == 0 || numSamples == 0)
        return;

    // Read positions are formed in float, whose rounding shapes the result; int indices convert faster than
    // size_t and are exact here (every ring is far shorter than 2^24 samples).
    const int n = static_cast<int>(lineSize);
    const float nf = static_cast<float>(n);
    const float phaseStep = wobbleRadiansPerSecond / static_cast<float>(sampleRate);
    const bool stereo = numChannels == 2;
    const bool pingPong = pingPongActive;
    const bool driven = drive > 0.0f;
    const bool wobbling = wobbleDepth != 0.0f;
    const float k = 1.0f + 4.0f * drive;
    const float depth = wobbleDepth;

    float* const left = channels[0];
    float* const right = stereo ? channels[1] : nullptr;
    float* const ringL = leftLine.data();
    float* const ringR = rightLine.data();

    // Local copies keep the state in registers: the output stores could otherwise alias it.
    int w = static_cast<int>(writeIndex);
    float phase = wobblePhase;
    // Left delay, right delay, feedback and mix glide side by side in four lanes.
    // Each glide keeps its distance to the target on its own and shrinks it every sample: stepping the
    // value itself in single precision would stall short of the target (a delay time several samples
    // short at 48 kHz, more at higher rates) once a step falls below half a float step.
    Float4 glide = { leftDelay, rightDelay, feedbackCurrent, mixCurrent };
    Float4 remaining = glideRemaining;
    const Float4 glideTarget = { leftDelayTarget, rightDelayTarget, feedbackTarget, mixTarget };
    const Float4 glideFactor = { timeSmoothing, timeSmoothing, levelSmoothing, levelSmoothing };
    // Both channels of each feedback filter run side by side, the left in lane 0, the right in lane 1.
    SmoothedBiquadStereo highPass(feedbackHighPass), lowPass(feedbackLowPass);

    // A glide that has reached its fixed point stays there for the whole block: skipping its
    // steps then leaves bit-identical coefficients.
    const bool filtersGlide = ! (highPass.isSettled() && lowPass.isSettled());

    // The wobble depends only on the phase, so its sines are formed a chunk ahead.
    constexpr size_t chunk = 64;
    float phases[chunk + 3], excursion[chunk + 3];
    float dryLeft[chunk], dryRight[chunk];
    const float* const dryOther = stereo ? dryRight : dryLeft; // a mono input feeds both sides
    // Per sample of a chunk whose reads lie behind all of its writes: both echoes, both filtered
    // echoes, and the feedback gain and mix (see below).
    Float2 echoes[chunk], filtered[chunk], gains[chunk];

    // Catmull-Rom reads of both lines at write position `at`, the left in lane 0 and the right in
    // lane 1. The four neighbours of a read sit side by side in the ring, whose guard samples repeat
    // its ends.
    const auto neighbours = [&](const float* ring, int at, float d, float& t) noexcept
    {
        const float q = static_cast<float>(at) - d + nf;
        int j = static_cast<int>(q);
        t = q - static_cast<float>(j);
        j -= j >= n ? n : 0;
        Float4 y;
        std::memcpy(&y, ring + j, sizeof(y));
        return y;
    };
    const auto readBoth = [&](int at, float delayLeft, float delayRight) noexcept
    {
        Float2 t;
        const Float4 yL = neighbours(ringL, at, delayLeft, t[0]);
        const Float4 yR = neighbours(ringR, at, delayRight, t[1]);
        const Float4 early = __builtin_shufflevector(yL, yR, 0, 4, 1, 5);
        const Float4 late = __builtin_shufflevector(yL, yR, 2, 6, 3, 7);
        const Float2 ym1 = __builtin_shufflevector(early, early, 0, 1),
                     y0 = __builtin_shufflevector(early, early, 2, 3);
        const Float2 y1 = __builtin_shufflevector(late, late, 0, 1),
                     y2 = __builtin_shufflevector(late, late, 2, 3);
        const Float2 c1 = 0.5f * (y1 - ym1);
        const Float2 c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const Float2 c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        return ((c3 * t + c2) * t + c1) * t + y0;
    };
    const auto write = [&](float* ring, int at, float v) noexcept
    {
        ring[at + 1] = v;
        if (at < 2)
            ring[n + 1 + at] = v;
        else if (at == n - 1)
            ring[0] = v;
    };
    const auto next = [n](int at) noexcept { return at + 1 == n ? 0 : at + 1; };

    // The parts of one sample. Glides first, then both lines are read at the position `at` about to
    // be written and the echoes pass the feedback filters (and the drive); last the lines are
    // written and the output mixed.
    const auto stepGlides = [&]() noexcept
    {
        remaining -= glideFactor * remaining;
        remaining = lanes::abs(remaining) < Float4{ 1e-30f, 1e-30f, 1e-30f, 1e-30f } ? Float4{} : remaining;
        glide = glideTarget + remaining;
        if (filtersGlide)
        {
            highPass.step();
            lowPass.step();
        }
    };
    const auto readAt = [&](int at, int c) noexcept
    {
        // The two excursions run in opposite directions, each between 0 and the depth.
        const float dL = glide[0], dR = glide[1];
        float readL = dL, readR = dR;
        if (wobbling)
        {
            const float m = excursion[c];
            readL = dL + m;
            readR = dR + depth - m;
        }
        return readBoth(at, readL, readR);
    };
    const auto saturated = [&](Float2 f) noexcept
    {
        if (driven)
        {
            f[0] = std::tanh(k * f[0]) / k;
            f[1] = std::tanh(k * f[1]) / k;
        }
        return f;
    };
    const auto writeAndMix = [&](int at, float* blockLeft, float* blockRight, int c, Float2 v, Float2 f,
                                 float g, float mix) noexcept
    {
        const float xL = dryLeft[c], xR = dryOther[c];
        const float vL = v[0], vR = v[1], fL = f[0], fR = f[1];

        // What enters the lines is bounded by the shared rule, so that a stray huge sample
        // echoes no louder than the loudest audio would.
        const float inL = quenlow::guardState(xL, quenlow::levelLimit);
        const float inR = quenlow::guardState(xR, quenlow::levelLimit);
        if (pingPong)
        {
            write(ringL, at, flushed((inL + inR) * 0.5f + g * fR));
            write(ringR, at, flushed(g * fL));
        }
        else
        {
            write(ringL, at, flushed(inL + g * fL));
            write(ringR, at, flushed(inR + g * fR));
        }

        if (stereo)
        {
            blockLeft[c] = xL + (vL - xL) * mix;
            blockRight[c] = xR + (vR - xR) * mix;
        }
        else
        {
            blockLeft[c] = xL + ((vL + vR) * 0.5f - xL) * mix;
        }
    };

    for (size_t start = 0; start < numSamples; start += chunk)
    {
        const int count = static_cast<int>(std::min(chunk, numSamples - start));
        float* const blockLeft = left + start;
        float* const blockRight = stereo ? right + start : nullptr;

        for (int c = 0; c < count; ++c)
        {
            phase += phaseStep;
            if (phase > twoPi)
                phase -= twoPi;
            phases[c] = phase;
        }
        if (wobbling)
        {
            for (int c = count; c < count + 3; ++c)
                phases[c] = 0.0f;
            for (int c = 0; c < count; c += 4)
            {
                Float4 x;
                std::memcpy(&x, phases + c, sizeof(x));
                const Float4 m = (lanes::sin4(x) + 1.0f) * depth * 0.5f;
                std::memcpy(excursion + c, &m, sizeof(m));
            }
        }

        lanes::copyFinite(blockLeft, dryLeft, count);
        if (stereo)
            lanes::copyFinite(blockRight, dryRight, count);

        // Each delay time moves monotonically from where its glide stands towards its target, and the
        // wobble only lengthens a read, so no read of this chunk reaches back less than `shortest`
        // samples, and a cubic read looks at most two samples past its position. When that is well
        // beyond the chunk, no read sees a sample the chunk writes: the reads and filters of the whole
        // chunk run first, the drive on all of them next, the writes and the mix last, each loop free
        // of the others' latency and every value formed as sample by sample.
        const Float4 from = glideTarget + remaining;
        const Float4 shortest = from < glideTarget ? from : glideTarget;
        if (std::min(shortest[0], shortest[1]) >= static_cast<float>(count + 8))
        {
            int at = w;
            for (int c = 0; c < count; ++c)
            {
                stepGlides();
                const Float2 v = readAt(at, c);
                echoes[c] = v;
                filtered[c] = lowPass.process(highPass.process(v));
                gains[c] = Float2{ glide[2], glide[3] };
                at = next(at);
            }
            if (driven)
                for (int c = 0; c < count; ++c)
                    filtered[c] = saturated(filtered[c]);
            for (int c = 0; c < count; ++c)
            {
                writeAndMix(w, blockLeft, blockRight, c, echoes[c], filtered[c], gains[c][0], gains[c][1]);
                w = next(w);
            }
        }
        else
        {
            for (int c = 0; c < count; ++c)
            {
                stepGlides();
                const Float2 v = readAt(w, c);
                const Float2 f = saturated(lowPass.process(highPass.process(v)));
                writeAndMix(w, blockLeft, blockRight, c, v, f, glide[2], glide[3]);
                w = next(w);
            }
        }
    }

    writeIndex = static_cast<size_t>(w);
    wobblePhase = phase;
    glideRemaining = remaining;
    leftDelay = glide[0];
    rightDelay = glide[1];
    feedbackCurrent = glide[2];
    mixCurrent = glide[3];
    highPass.store(feedbackHighPass);
    lowPass.store(feedbackLowPass);
}

} // namespace drovane::fx
