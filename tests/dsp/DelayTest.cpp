#include "effects/dsp/Delay.h"

#include "effects/dsp/Lanes.h"
#include "support/AllocationCounter.h"
#include "support/EffectsSignals.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using drovane::SmoothedBiquad;
using drovane::fx::Delay;
using namespace testing_support::fx;

namespace
{
/*  The delay written out sample by sample in the plainest form, for comparison: rings indexed
    modulo their size, every value formed where the design forms it. The rings are as long as
    the longest reachable read needs: the longest target, four samples, and 2 ms of wobble. */
class ReferenceDelay
{
public:
    void prepare(double rate, std::size_t channels)
    {
        sampleRate = std::isnan(rate) ? 1000.0 : std::max(rate, 1000.0);
        numChannels = channels < 2 ? 1 : 2;
        longest = static_cast<float>(std::ceil(2.51 * sampleRate));
        N = static_cast<std::size_t>(std::ceil(2.51 * sampleRate)) + 4 +
            static_cast<std::size_t>(std::ceil(0.002 * sampleRate));
        leftLine.assign(N, 0.0f);
        rightLine.assign(N, 0.0f);
        timeSmoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.08 * sampleRate));
        levelSmoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
        highPass.setGlide(0.01, std::max(sampleRate, 1000.0));
        lowPass.setGlide(0.01, std::max(sampleRate, 1000.0));
        hasParameters = false;
        setParameters(params);
        writeIndex = 0;
        phase = 0.0f;
        leftDelay = leftTarget;
        rightDelay = rightTarget;
        feedback = feedbackTarget;
        mix = mixTarget;
        leftRemaining = rightRemaining = feedbackRemaining = mixRemaining = 0.0f;
        for (auto* unit : { &highPass, &lowPass })
        {
            unit->clear();
            unit->snap();
        }
    }

    void setParameters(const Delay::Parameters& p)
    {
        if (hasParameters && p.time == params.time && p.feedback == params.feedback &&
            p.lowcut == params.lowcut && p.highcut == params.highcut && p.drive == params.drive &&
            p.wobble == params.wobble && p.mix == params.mix && p.rightRatio == params.rightRatio &&
            p.pingPong == params.pingPong)
            return;
        params = p;
        hasParameters = true;
        const float before[4]{ leftTarget, rightTarget, feedbackTarget, mixTarget };
        const float r = static_cast<float>(sampleRate), M = longest;
        const auto clean = [](float v, float replacement) { return std::isfinite(v) ? v : replacement; };
        const float d = std::clamp(clean(p.time, 1.0f), 1.0f, 2500.0f) * 0.001f * r;
        leftTarget = d < 1.0f ? 1.0f : std::min(d, M);
        const float right = std::min(std::clamp(clean(p.rightRatio, 0.5f), 0.5f, 2.0f) * leftTarget, M);
        rightTarget = right < 1.0f ? 1.0f : right;
        mixTarget = std::clamp(clean(p.mix, 0.0f), 0.0f, 1.0f);
        drive = std::clamp(clean(p.drive, 0.0f), 0.0f, 1.0f);
        feedbackTarget = std::clamp(clean(p.feedback, 0.0f), 0.0f, 0.95f);
        depth = std::clamp(clean(p.wobble, 0.0f), 0.0f, 1.0f) * 0.002f * r;
        const float fs = static_cast<float>(std::max(sampleRate, 1000.0));
        const float fmax = std::min(0.45f * fs, 30000.0f);
        const float lowcut = std::clamp(clean(p.lowcut, 20.0f), 20.0f, 2000.0f);
        const float highcut = std::clamp(clean(p.highcut, 1000.0f), 1000.0f, 20000.0f);
        highPass.setTarget(SmoothedBiquad::highPass(std::max(std::min(lowcut, fmax), 10.0f), fs));
        lowPass.setTarget(SmoothedBiquad::lowPass(std::max(std::min(highcut, fmax), 10.0f), fs));
        pingPong = p.pingPong;

        const float after[4]{ leftTarget, rightTarget, feedbackTarget, mixTarget };
        const float values[4]{ leftDelay, rightDelay, feedback, mix };
        float* remainders[4]{ &leftRemaining, &rightRemaining, &feedbackRemaining, &mixRemaining };
        for (int k = 0; k < 4; ++k)
            if (after[k] != before[k])
                *remainders[k] = values[k] - after[k];
    }

    void process(float* const* channels, std::size_t n)
    {
        if (N == 0 || n == 0)
            return;
        const float step = 3.7699115f / static_cast<float>(sampleRate);
        for (std::size_t i = 0; i < n; ++i)
        {
            const auto glideOn = [](float& value, float& remaining, float target, float factor)
            {
                remaining -= factor * remaining;
                if (std::fabs(remaining) < 1e-30f)
                    remaining = 0.0f;
                value = target + remaining;
            };
            glideOn(leftDelay, leftRemaining, leftTarget, timeSmoothing);
            glideOn(rightDelay, rightRemaining, rightTarget, timeSmoothing);
            glideOn(feedback, feedbackRemaining, feedbackTarget, levelSmoothing);
            glideOn(mix, mixRemaining, mixTarget, levelSmoothing);
            highPass.step();
            lowPass.step();
            phase += step;
            if (phase > 6.2831855f)
                phase -= 6.2831855f;

            float xL = channels[0][i];
            float xR = numChannels == 2 ? channels[1][i] : xL;
            xL = std::isfinite(xL) ? xL : 0.0f;
            xR = std::isfinite(xR) ? xR : 0.0f;

            const float m = (sine(phase) + 1.0f) * depth * 0.5f;
            const float vL = read(leftLine, leftDelay + m);
            const float vR = read(rightLine, rightDelay + depth - m);

            float fL = lowPass.process(0, highPass.process(0, vL));
            float fR = lowPass.process(1, highPass.process(1, vR));
            if (drive > 0.0f)
            {
                const float k = 1.0f + 4.0f * drive;
                fL = std::tanh(k * fL) / k;
                fR = std::tanh(k * fR) / k;
            }
            float inL = pingPong ? (xL + xR) * 0.5f + feedback * fR : xL + feedback * fL;
            float inR = pingPong ? feedback * fL : xR + feedback * fR;
            leftLine[writeIndex] = std::fabs(inL) < 1e-20f ? 0.0f : inL;
            rightLine[writeIndex] = std::fabs(inR) < 1e-20f ? 0.0f : inR;
            writeIndex = (writeIndex + 1) % N;

            if (numChannels == 1)
                channels[0][i] = xL + ((vL + vR) * 0.5f - xL) * mix;
            else
            {
                channels[0][i] = xL + (vL - xL) * mix;
                channels[1][i] = xR + (vR - xR) * mix;
            }
        }
    }

private:
    float read(const std::vector<float>& line, float D) const
    {
        const float q = static_cast<float>(writeIndex) - D + static_cast<float>(N);
        const auto j = static_cast<std::size_t>(q);
        const float t = q - static_cast<float>(j);
        const float ym1 = line[(j + N - 1) % N], y0 = line[j % N], y1 = line[(j + 1) % N],
                    y2 = line[(j + 2) % N];
        const float c1 = 0.5f * (y1 - ym1);
        const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        return ((c3 * t + c2) * t + c1) * t + y0;
    }

    Delay::Parameters params;
    bool hasParameters = false, pingPong = false;
    double sampleRate = 48000.0;
    std::size_t numChannels = 2, N = 0, writeIndex = 0;
    float longest = 0.0f;
    std::vector<float> leftLine, rightLine;
    float timeSmoothing = 0.0f, levelSmoothing = 0.0f, phase = 0.0f, drive = 0.0f, depth = 0.0f;
    float leftDelay = 1.0f, leftTarget = 1.0f, rightDelay = 1.0f, rightTarget = 1.0f;
    float feedback = 0.0f, feedbackTarget = 0.0f, mix = 0.0f, mixTarget = 0.0f;
    float leftRemaining = 0.0f, rightRemaining = 0.0f, feedbackRemaining = 0.0f, mixRemaining = 0.0f;
    SmoothedBiquad highPass, lowPass;
};

/** Echoes only, with the feedback filters opened wide. */
Delay::Parameters wetOnly(float time = 375.0f, float feedback = 0.0f)
{
    Delay::Parameters p;
    p.time = time;
    p.feedback = feedback;
    p.mix = 1.0f;
    p.lowcut = 20.0f;
    p.highcut = 20000.0f;
    return p;
}

Stereo impulse(std::size_t length, std::size_t at = 0, float left = 1.0f, float right = 1.0f)
{
    Stereo s(length);
    s.left[at] = left;
    s.right[at] = right;
    return s;
}

/** A freshly prepared delay with `p` run over `input`. */
Stereo render(const Delay::Parameters& p, Stereo input, double rate = 48000.0, std::size_t channels = 2,
              std::vector<std::size_t> blocks = { 256 })
{
    Delay delay;
    delay.setParameters(p);
    delay.prepare(rate, channels);
    runInBlocks(delay, input, blocks, [&](std::size_t) { delay.setParameters(p); });
    return input;
}

/** A 1 kHz tone burst of 5 ms under a Hann window, starting at `at`. */
void addBurst(Stereo& s, std::size_t at, float amplitude)
{
    for (std::size_t i = 0; i < 240; ++i)
    {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / 240.0);
        const float v = static_cast<float>(amplitude * window * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        s.left[at + i] += v;
        s.right[at + i] += v;
    }
}
} // namespace

//==============================================================================
TEST(Delay, LinesHoldTheLongestTargetPlusTheWobble)
{
    struct Case
    {
        double rate;
        float longest;
        std::size_t size;
    };
    // Rates above 768 kHz (a rate in millihertz, say) are sized as 768 kHz, not in gigabytes.
    for (const auto& c :
         { Case{ 48000.0, 120480.0f, 120484 + 96 }, Case{ 44100.0, 110691.0f, 110695 + 89 },
           Case{ 8000.0, 20080.0f, 20084 + 16 }, Case{ 768000.0, 1927680.0f, 1927684 + 1536 },
           Case{ 4.8e7, 1927680.0f, 1927684 + 1536 }, Case{ 1.0e10, 1927680.0f, 1927684 + 1536 },
           Case{ std::nan(""), 2510.0f, 2514 + 2 }, Case{ HUGE_VAL, 2510.0f, 2514 + 2 } })
    {
        Delay delay;
        delay.prepare(c.rate, 2);
        EXPECT_EQ(delay.getLongestDelay(), c.longest) << c.rate;
        EXPECT_EQ(delay.getLineSize(), c.size) << c.rate;
    }
}

TEST(Delay, MatchesThePerSampleFormAcrossRoutingsRatesAndAutomation)
{
    struct Case
    {
        double rate;
        std::size_t channels;
        bool pingPong;
        float drive, wobble;
        std::vector<std::size_t> blocks;
        float timeScale = 1.0f; // below 1: times of a few ms, echoes only tens of samples behind
    };
    const Case cases[] = {
        { 48000.0, 2, false, 0.0f, 0.0f, { 256 } },
        { 44100.0, 2, true, 0.7f, 1.0f, { 1, 63, 64, 65, 700 } },
        { 96000.0, 1, false, 1.0f, 0.3f, { 480, 17 } },
        { 8000.0, 1, true, 0.0f, 1.0f, { 64 } },
        { 384000.0, 2, true, 0.2f, 0.5f, { 4096 } },
        { 48000.0, 2, true, 0.5f, 1.0f, { 64, 100, 1 }, 1.0f / 60.0f },
        { 44100.0, 1, false, 0.0f, 0.5f, { 256 }, 1.0f / 60.0f },
    };
    for (const auto& c : cases)
    {
        const std::size_t length = static_cast<std::size_t>(c.rate * 1.2);
        Stereo input = noise(length, 21);
        for (std::size_t i = length / 2; i < length; ++i)
            input.left[i] = input.right[i] = 0.0f;
        input.right[300] = -inf;
        Stereo expected = input, actual = input;

        // Automation between blocks: times glide both ways, the routing and the wobble switch.
        const auto parametersAt = [&](std::size_t start)
        {
            Delay::Parameters p;
            p.time = (start < length / 4 ? 120.0f : (start < length / 2 ? 45.0f : 300.0f)) * c.timeScale;
            p.rightRatio = start < length / 3 ? 1.5f : 0.7f;
            p.feedback = start < length / 5 ? 0.5f : 0.9f;
            p.mix = start < length / 6 ? 0.4f : 0.8f;
            p.lowcut = start < length / 4 ? 600.0f : 90.0f;
            p.highcut = start < length / 4 ? 3000.0f : 12000.0f;
            p.drive = c.drive;
            p.wobble = start < length / 3 ? c.wobble : 0.0f;
            p.pingPong = start < length / 2 ? c.pingPong : ! c.pingPong;
            return p;
        };
        Delay delay;
        ReferenceDelay reference;
        delay.setParameters(parametersAt(0));
        reference.setParameters(parametersAt(0));
        delay.prepare(c.rate, c.channels);
        reference.prepare(c.rate, c.channels);
        runInBlocks(delay, actual, c.blocks,
                    [&](std::size_t start) { delay.setParameters(parametersAt(start)); });
        runInBlocks(reference, expected, c.blocks,
                    [&](std::size_t start) { reference.setParameters(parametersAt(start)); });

        // Same operations in the same order: the results agree to the last bit.
        SCOPED_TRACE("at " + std::to_string(c.rate));
        EXPECT_EQ(maxAbsDifference(actual.left, expected.left), 0.0);
        EXPECT_EQ(maxAbsDifference(actual.right, expected.right), 0.0);
        EXPECT_GT(peakIn(actual.left, length / 2, length), 0.001f);
        if (c.channels == 1)
        {
            EXPECT_EQ(actual.right, input.right); // a mono instance leaves channel 1 alone
        }
    }
}

TEST(Delay, EchoesArriveAfterTheDelayTimeInSamples)
{
    struct Case
    {
        double rate;
        float time, ratio;
        std::size_t left, right;
    };
    const Case cases[] = {
        { 48000.0, 375.0f, 1.0f, 18000, 18000 },    { 48000.0, 375.0f, 1.5f, 18000, 27000 },
        { 48000.0, 375.0f, 0.5f, 18000, 9000 },     { 8000.0, 375.0f, 2.0f, 3000, 6000 },
        { 44100.0, 500.0f, 1.0f, 22050, 22050 },    { 96000.0, 10.0f, 0.5f, 960, 480 },
        { 384000.0, 375.0f, 1.0f, 144000, 144000 }, { 48000.0, 0.2f, 1.0f, 48, 48 }, // below 1 ms: 1 ms
    };
    for (const auto& c : cases)
    {
        auto p = wetOnly(c.time);
        p.rightRatio = c.ratio;
        const std::size_t length = std::max(c.left, c.right) + 100;
        const Stereo out = render(p, impulse(length), c.rate);
        EXPECT_EQ(peakIndex(out.left), c.left) << c.rate << " " << c.time;
        EXPECT_EQ(peakIndex(out.right), c.right) << c.rate << " " << c.time;
        EXPECT_NEAR(out.left[c.left], 1.0f, 1e-3f);
        EXPECT_LT(peakIn(out.left, 0, c.left - 1), 1e-3f);
    }
}

TEST(Delay, LongestTimesAreCappedByTheLine)
{
    // 2500 ms at 48 kHz is 120000 samples; twice that on the right is capped at 120480.
    auto p = wetOnly(2500.0f);
    p.rightRatio = 2.0f;
    const Stereo out = render(p, impulse(121000));
    EXPECT_EQ(peakIndex(out.left), 120000u);
    EXPECT_EQ(peakIndex(out.right), 120480u);
    EXPECT_NEAR(out.right[120480], 1.0f, 1e-6f);

    p.time = 4000.0f;
    EXPECT_TRUE(identical(render(p, impulse(121000)), out));
}

TEST(Delay, PingPongBouncesEachEchoToTheOtherSide)
{
    // A mono source: the first echo on the left only, the second on the right only, and so on,
    // each repeat one feedback step quieter (the feedback filters pass 1 kHz unchanged).
    auto p = wetOnly(100.0f, 0.5f);
    p.pingPong = true;
    Stereo input(4800 * 7);
    addBurst(input, 0, 1.0f);
    const Stereo out = render(p, input);
    const float burst = peakIn(input.left, 0, 480);
    float previous = burst / 0.5f;
    for (std::size_t k = 1; k <= 6; ++k)
    {
        const std::size_t from = 4800 * k, to = from + 480;
        const float l = peakIn(out.left, from, to), r = peakIn(out.right, from, to);
        const float echo = k % 2 == 1 ? l : r, other = k % 2 == 1 ? r : l;
        EXPECT_LT(other, 1e-6f) << k;
        EXPECT_NEAR(echo / previous, 0.5f, 0.005f) << k;
        previous = echo;
    }

    // The dry signal enters the left line only, whichever side it comes from.
    Stereo rightOnly(4800 * 3);
    addBurst(rightOnly, 0, 1.0f);
    std::fill(rightOnly.left.begin(), rightOnly.left.end(), 0.0f);
    const Stereo bounced = render(p, rightOnly);
    EXPECT_NEAR(peakIn(bounced.left, 4800, 5280), 0.5f * burst, 1e-4f);
    EXPECT_LT(peakIn(bounced.right, 4800, 5280), 1e-6f);
}

TEST(Delay, FeedbackScalesEveryRepeat)
{
    // A 1 kHz burst passes the feedback filters almost untouched: each repeat is the previous
    // one times the feedback and the filters' gain at 1 kHz.
    for (const float feedback : { 0.3f, 0.6f, 0.95f })
    {
        auto p = wetOnly(100.0f, feedback);
        Stereo input(4800 * 6);
        addBurst(input, 0, 1.0f);
        const Stereo out = render(p, input);
        const double filterGain = magnitude(SmoothedBiquad::highPass(20.0f, 48000.0f), 1000.0, 48000.0) *
                                  magnitude(SmoothedBiquad::lowPass(20000.0f, 48000.0f), 1000.0, 48000.0);
        for (std::size_t k = 2; k <= 5; ++k)
        {
            const double ratio = peakIn(out.left, 4800 * k, 4800 * k + 480) /
                                 peakIn(out.left, 4800 * (k - 1), 4800 * (k - 1) + 480);
            EXPECT_NEAR(ratio, feedback * filterGain, 0.01 * feedback) << feedback << " repeat " << k;
        }
    }
}

TEST(Delay, FeedbackFiltersShapeEveryRepeat)
{
    // The first echo is the raw impulse; the second has passed the feedback path once, so its
    // spectrum is the feedback times the high-pass and low-pass responses.
    auto p = wetOnly(250.0f, 0.8f);
    p.lowcut = 500.0f;
    p.highcut = 3000.0f;
    const Stereo out = render(p, impulse(36000));
    const auto hp = SmoothedBiquad::highPass(500.0f, 48000.0f),
               lp = SmoothedBiquad::lowPass(3000.0f, 48000.0f);
    for (const double f : { 100.0, 500.0, 1500.0, 3000.0, 10000.0 })
    {
        const double first = std::abs(binAt(out.left, 12000, 24000, f, 48000.0));
        const double second = std::abs(binAt(out.left, 24000, 36000, f, 48000.0));
        const double expected = 0.8 * magnitude(hp, f, 48000.0) * magnitude(lp, f, 48000.0);
        EXPECT_NEAR(20.0 * std::log10(second / first), 20.0 * std::log10(expected), 0.05) << f;
    }
}

TEST(Delay, FeedbackAt95PercentStaysBoundedWithAndWithoutDrive)
{
    // A 1 kHz tone whose period divides the 10 ms delay adds up in phase on every pass: the
    // worst case for build-up. Half a minute must settle, never run away.
    for (const float drive : { 0.0f, 1.0f })
    {
        auto p = wetOnly(10.0f, 0.95f);
        p.lowcut = 150.0f;
        p.highcut = 8000.0f;
        p.drive = drive;
        Stereo tone(48000 * 30);
        tone.left = tone.right = testing_support::sine(1000.0, 48000.0, tone.size(), 0.5);
        const Stereo out = render(p, tone);
        EXPECT_TRUE(testing_support::allFiniteAndNormal(out.left.data(), out.size())) << drive;
        const float early = peakIn(out.left, 48000, 96000),
                    late = peakIn(out.left, out.size() - 48000, out.size());
        EXPECT_LT(late, 0.5f / (1.0f - 0.95f)) << drive;
        EXPECT_NEAR(late, early, 0.01f * early) << drive; // settled, not creeping upwards
        if (drive == 0.0f)
        {
            EXPECT_GT(late, 4.0f); // the loop really runs close to unity
        }
        else
        {
            EXPECT_LT(late, 1.0f); // drive only lowers the loop gain
        }
    }
}

TEST(Delay, DriveCompressesLargeEchoesBeforeTheFeedbackGain)
{
    // With drive 100 % (k = 5) an echo of any size comes back at most 0.2 x the feedback; the
    // loudest audio (+24 dBFS) is the largest that enters the line.
    auto p = wetOnly(100.0f, 0.5f);
    p.drive = 1.0f;
    Stereo input(4800 * 3);
    addBurst(input, 0, 16.0f);
    const Stereo out = render(p, input);
    EXPECT_NEAR(peakIn(out.left, 4800, 5280), peakIn(input.left, 0, 480), 1e-4f); // the raw read
    const float second = peakIn(out.left, 9600, 10080);
    EXPECT_LE(second, 0.5f * 0.2f);
    EXPECT_GT(second, 0.09f);

    // Quiet echoes pass the soft clipper nearly unchanged.
    Stereo quiet(4800 * 3);
    addBurst(quiet, 0, 0.01f);
    const Stereo soft = render(p, quiet);
    EXPECT_NEAR(peakIn(soft.left, 9600, 10080) / peakIn(soft.left, 4800, 5280), 0.5f, 0.01f);
}

TEST(Delay, TimeChangesGlideOver80Milliseconds)
{
    // Switch from 100 ms to 200 ms together with an impulse: it is heard when the gliding
    // delay has caught up with its age, d(n) = 9600 - 4800 (1 - s)^(n + 1), well between the
    // old and the new time.
    auto p = wetOnly(100.0f);
    Delay delay;
    delay.setParameters(p);
    delay.prepare(48000.0, 2);
    Stereo buffer = impulse(20000);
    p.time = 200.0f;
    delay.setParameters(p);
    runInBlocks(delay, buffer, { 64 });

    const double s = 1.0 - std::exp(-1.0 / (0.08 * 48000.0));
    double expected = 0.0;
    for (int n = 0; n < 20000; ++n)
        if (n <= 9600.0 - 4800.0 * std::pow(1.0 - s, n + 1))
            expected = n;
    EXPECT_NEAR(static_cast<double>(peakIndex(buffer.left)), expected, 2.0);
    EXPECT_GT(expected, 4800.0 + 2000.0);
    EXPECT_LT(expected, 9600.0 - 200.0);
    EXPECT_NEAR(delay.getLeftDelay(), 9600.0 - 4800.0 * std::pow(1.0 - s, 20000), 0.1);
}

TEST(Delay, TimeChangesArriveExactlyAtEveryRate)
{
    // A tempo-synced echo must land on the beat: after the glide the delay is the new time to the
    // sample, also where single-precision steps of the time itself would stall short of it.
    for (const double rate : { 48000.0, 96000.0, 192000.0 })
    {
        auto p = wetOnly(375.0f);
        Delay delay;
        delay.setParameters(p);
        delay.prepare(rate, 2);
        p.time = 500.0f;
        delay.setParameters(p);
        Stereo buffer = impulse(static_cast<size_t>(rate * 3.0));
        runInBlocks(delay, buffer, { 512 });
        EXPECT_EQ(delay.getLeftDelay(), delay.getLeftDelayTarget()) << rate;
        EXPECT_EQ(delay.getLeftDelay(), static_cast<float>(0.5 * rate)) << rate;
        EXPECT_EQ(delay.getRightDelay(), delay.getRightDelayTarget()) << rate;
    }
}

TEST(Delay, WobbleSwingsBothReadsInOppositeDirections)
{
    // At full wobble the excursion is 96 samples at 48 kHz. 375 ms in, the phase is
    // 2 pi x 0.6 x 0.375 = 1.414 rad: the left read lies 95.4 samples further back, the right
    // only 0.6 of a sample.
    auto p = wetOnly(375.0f);
    p.wobble = 1.0f;
    const Stereo out = render(p, impulse(20000));
    EXPECT_NEAR(static_cast<double>(peakIndex(out.left)), 18095.4, 1.0);
    EXPECT_NEAR(static_cast<double>(peakIndex(out.right)), 18000.6, 1.0);

    Delay delay;
    delay.setParameters(p);
    delay.prepare(48000.0, 2);
    EXPECT_NEAR(delay.getWobbleDepth(), 96.0f, 1e-3f);
}

TEST(Delay, WobbleAtTheLongestRightTimeReadsInsideTheLine)
{
    // The right target sits at the cap of 120480 samples and the wobble reads up to 96 samples
    // further back, past the 120484 samples the cap alone would need.
    auto p = wetOnly(2500.0f);
    p.rightRatio = 2.0f;
    p.wobble = 1.0f;
    const double step = 3.7699115 / 48000.0;
    const auto arrival = [&](std::size_t sent)
    {
        // The echo is heard at the first n whose right read reaches back to the impulse.
        for (std::size_t n = sent + 120000;; ++n)
            if (static_cast<double>(n - sent) >= 120480.0 + 96.0 - (std::sin(step * (n + 1)) + 1.0) * 48.0)
                return n;
    };

    // Sent at the start, the impulse returns after about 120530 samples: that history exists
    // only because the line has room beyond the cap.
    const Stereo fromStart = render(p, impulse(122000));
    const std::size_t first = peakIndex(fromStart.right);
    EXPECT_NEAR(static_cast<double>(first), static_cast<double>(arrival(0)), 2.0);
    EXPECT_GT(first, 120484u);
    EXPECT_NEAR(fromStart.right[first], 1.0f, 0.05f);

    // Sent at 1.25 s, when the right read is furthest back (phase 3 pi / 2), it must not wrap
    // round to a short echo: nothing comes back until the full time has passed.
    const Stereo late = render(p, impulse(60000 + 122000, 60000));
    EXPECT_LT(peakIn(late.right, 60001, 60000 + 120400), 1e-6f);
    EXPECT_NEAR(static_cast<double>(peakIndex(late.right, 60001, late.size())),
                static_cast<double>(arrival(60000)), 2.0);
    EXPECT_TRUE(testing_support::allFiniteAndNormal(late.right.data(), late.size()));
}

TEST(Delay, SwitchingTheRoutingKeepsTheEchoesInTheLines)
{
    auto p = wetOnly(100.0f, 0.7f);
    Delay delay;
    delay.setParameters(p);
    delay.prepare(48000.0, 2);
    Stereo buffer(4800 * 4);
    addBurst(buffer, 0, 1.0f);
    runInBlocks(delay, buffer, { 256 },
                [&](std::size_t start)
                {
                    p.pingPong = start >= 5120; // after the first echo
                    delay.setParameters(p);
                });
    // The first echo came back on both sides; under ping-pong the left line's echo crosses to
    // the right and the right line's to the left, so both sides keep sounding.
    EXPECT_GT(peakIn(buffer.left, 4800, 5280), 0.9f);
    EXPECT_GT(peakIn(buffer.left, 9600, 10080), 0.5f);
    EXPECT_GT(peakIn(buffer.right, 9600, 10080), 0.5f);
}

TEST(Delay, MixBlendsDryAndWetAndMonoHearsBothLines)
{
    Stereo input = noise(24000, 22);
    input.left[10] = notANumber;
    input.right[11] = -inf;
    auto p = wetOnly(50.0f, 0.6f);
    p.mix = 0.0f;
    const Stereo dry = render(p, input);
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_EQ(dry.left[i], std::isfinite(input.left[i]) ? input.left[i] : 0.0f) << i;
        ASSERT_EQ(dry.right[i], std::isfinite(input.right[i]) ? input.right[i] : 0.0f) << i;
    }

    // A mono instance hears the mean of both lines: with a right time of 150 % the echo of an
    // impulse comes back twice at half level.
    auto q = wetOnly(50.0f);
    q.rightRatio = 1.5f;
    const Stereo mono = render(q, impulse(4000), 48000.0, 1);
    EXPECT_NEAR(mono.left[2400], 0.5f, 1e-4f);
    EXPECT_NEAR(mono.left[3600], 0.5f, 1e-4f);
    EXPECT_EQ(mono.right[0], 1.0f); // channel 1 is left alone
}

TEST(Delay, NonFiniteAndOutOfRangeParametersTakeFixedValues)
{
    struct Case
    {
        const char* name;
        std::function<void(Delay::Parameters&)> given, equivalent;
    };
    const std::vector<Case> cases = {
        { "time NaN", [](auto& p) { p.time = notANumber; }, [](auto& p) { p.time = 1.0f; } },
        { "time inf", [](auto& p) { p.time = inf; }, [](auto& p) { p.time = 1.0f; } },
        { "time 9000", [](auto& p) { p.time = 9000.0f; }, [](auto& p) { p.time = 2500.0f; } },
        { "time -3", [](auto& p) { p.time = -3.0f; }, [](auto& p) { p.time = 1.0f; } },
        { "ratio NaN", [](auto& p) { p.rightRatio = notANumber; }, [](auto& p) { p.rightRatio = 0.5f; } },
        { "ratio 7", [](auto& p) { p.rightRatio = 7.0f; }, [](auto& p) { p.rightRatio = 2.0f; } },
        { "ratio 0", [](auto& p) { p.rightRatio = 0.0f; }, [](auto& p) { p.rightRatio = 0.5f; } },
        { "feedback NaN", [](auto& p) { p.feedback = notANumber; }, [](auto& p) { p.feedback = 0.0f; } },
        { "feedback 1.5", [](auto& p) { p.feedback = 1.5f; }, [](auto& p) { p.feedback = 0.95f; } },
        { "mix -inf", [](auto& p) { p.mix = -inf; }, [](auto& p) { p.mix = 0.0f; } },
        { "mix 3", [](auto& p) { p.mix = 3.0f; }, [](auto& p) { p.mix = 1.0f; } },
        { "drive NaN", [](auto& p) { p.drive = notANumber; }, [](auto& p) { p.drive = 0.0f; } },
        { "drive 4", [](auto& p) { p.drive = 4.0f; }, [](auto& p) { p.drive = 1.0f; } },
        { "wobble inf", [](auto& p) { p.wobble = inf; }, [](auto& p) { p.wobble = 0.0f; } },
        { "wobble 2", [](auto& p) { p.wobble = 2.0f; }, [](auto& p) { p.wobble = 1.0f; } },
        { "lowcut NaN", [](auto& p) { p.lowcut = notANumber; }, [](auto& p) { p.lowcut = 20.0f; } },
        { "lowcut 9000", [](auto& p) { p.lowcut = 9000.0f; }, [](auto& p) { p.lowcut = 2000.0f; } },
        { "highcut NaN", [](auto& p) { p.highcut = notANumber; }, [](auto& p) { p.highcut = 1000.0f; } },
        { "highcut 100", [](auto& p) { p.highcut = 100.0f; }, [](auto& p) { p.highcut = 1000.0f; } },
    };
    const Stereo input = noise(24000, 23);
    for (const auto& c : cases)
    {
        Delay::Parameters given, equivalent;
        given.time = equivalent.time = 120.0f;
        given.feedback = equivalent.feedback = 0.6f;
        given.mix = equivalent.mix = 0.8f;
        given.drive = equivalent.drive = 0.3f;
        given.wobble = equivalent.wobble = 0.5f;
        given.rightRatio = equivalent.rightRatio = 1.3f;
        c.given(given);
        c.equivalent(equivalent);
        EXPECT_TRUE(identical(render(given, input), render(equivalent, input))) << c.name;
    }
}

TEST(Delay, HostileInputNeverReachesTheOutputAndNothingAllocates)
{
    for (const std::size_t channels : { 1u, 2u })
    {
        auto p = wetOnly(30.0f, 0.95f);
        p.mix = 0.5f;
        p.drive = 0.0f;
        p.wobble = 1.0f;
        p.pingPong = channels == 2;
        Delay delay;
        delay.setParameters(p);
        delay.prepare(48000.0, channels);

        Stereo buffer = hostileProgramme(24, 6);

        const std::vector<std::size_t> blocks = { 1, 511, 4096, 20000, 0 };
        const std::function<void(std::size_t)> handOver = [&](std::size_t start)
        {
            auto q = p;
            q.mix = start % 2 ? 0.5f : 1.0f;
            q.drive = start > 48000 ? 1.0f : 0.0f;
            q.feedback = start > 96000 ? 0.3f : 0.95f; // let the echoes fall far below 1e-20
            delay.setParameters(q);
        };
        testing_support::ScopedAllocationCounter counter;
        runInBlocks(delay, buffer, blocks, handOver);
        EXPECT_EQ(counter.allocations(), 0u);

        // Past the hostile second the output is finite and never subnormal.
        EXPECT_TRUE(testing_support::allFiniteAndNormal(buffer.left.data() + 48000, buffer.size() - 48000));
        if (channels == 2)
        {
            EXPECT_TRUE(
                testing_support::allFiniteAndNormal(buffer.right.data() + 48000, buffer.size() - 48000));
        }
        // The echoes have died away (a low-cut filter in single precision may keep a residue
        // near 1e-18, some 360 dB down).
        EXPECT_LT(peakIn(buffer.left, buffer.size() - 48000, buffer.size()), 1e-15f);
    }
}

TEST(Delay, NonFiniteSamplesCountAsSilence)
{
    Stereo withGaps = noise(12000, 25), withZeros = withGaps;
    for (std::size_t i = 500; i < withGaps.size(); i += 1000)
    {
        withGaps.left[i] = notANumber;
        withGaps.right[i] = -inf;
        withZeros.left[i] = withZeros.right[i] = 0.0f;
    }
    const auto p = wetOnly(20.0f, 0.5f);
    EXPECT_TRUE(identical(render(p, withGaps), render(p, withZeros)));
}

TEST(Delay, BlockSizesDoNotChangeTheResult)
{
    for (const double rate : { 8000.0, 44100.0, 384000.0 })
    {
        auto p = wetOnly(40.0f, 0.7f);
        p.wobble = 0.8f;
        p.drive = 0.5f;
        const Stereo input = noise(static_cast<std::size_t>(rate / 4), 26);
        const Stereo whole = render(p, input, rate, 2, { 20000 });
        EXPECT_TRUE(identical(whole, render(p, input, rate, 2, { 1, 0, 7, 64, 4000 }))) << rate;
        EXPECT_TRUE(identical(whole, render(p, input, rate, 2, { 65 }))) << rate;
    }
}

TEST(Delay, AnEqualRecordChangesNothingAndPrepareStartsWithoutGlides)
{
    const Stereo input = noise(30000, 27);
    auto p = wetOnly(70.0f, 0.6f);
    p.mix = 0.6f;
    p.lowcut = 900.0f;

    // The record given before the first prepare: no glide at all.
    const Stereo fresh = render(p, input);

    // Handing the same record over once or every block makes no difference.
    Delay once;
    once.setParameters(p);
    once.prepare(48000.0, 2);
    Stereo a = input;
    runInBlocks(once, a, { 128 });
    EXPECT_TRUE(identical(a, fresh));

    // An instance used with other settings, given p and prepared again, starts afresh.
    Delay used;
    used.prepare(44100.0, 1);
    Stereo scratch = noise(5000, 28);
    runInBlocks(used, scratch, { 256 });
    used.setParameters(p);
    used.prepare(48000.0, 2);
    Stereo again = input;
    runInBlocks(used, again, { 256 }, [&](std::size_t) { used.setParameters(p); });
    EXPECT_TRUE(identical(fresh, again));
    EXPECT_TRUE(used.getParameters() == p);

    // Without the prepare the same record glides in from the defaults.
    Delay gliding;
    gliding.prepare(48000.0, 2);
    gliding.setParameters(p);
    Stereo glided = input;
    runInBlocks(gliding, glided, { 256 });
    EXPECT_FALSE(identical(fresh, glided));
}

TEST(Delay, DoesNothingBeforePrepareOrWithoutSamples)
{
    Delay delay;
    delay.setParameters(wetOnly());
    Stereo buffer = noise(64, 29);
    const Stereo original = buffer;
    float* channels[2] = { buffer.left.data(), buffer.right.data() };
    delay.process(channels, 64);
    EXPECT_TRUE(identical(buffer, original));

    delay.prepare(48000.0, 2);
    delay.process(channels, 0);
    EXPECT_TRUE(identical(buffer, original));
}

// At 96 kHz and above a rising high-pass corner once glided its coefficients to a stall point
// outside the stable region, and in the feedback path the runaway circulated until the lines held NaN.
TEST(Delay, RisingLowCutGlideStaysFiniteAtHighRates)
{
    for (const double rate : { 96000.0, 192000.0, 384000.0 })
    {
        auto p = wetOnly(50.0f, 0.5f);
        Delay delay;
        delay.setParameters(p);
        delay.prepare(rate, 2);
        Stereo buffer = noise(static_cast<std::size_t>(rate), 30);
        runInBlocks(delay, buffer, { 512 },
                    [&](std::size_t start)
                    {
                        p.lowcut = start > 1000 ? 80.0f : 20.0f;
                        delay.setParameters(p);
                    });
        EXPECT_TRUE(testing_support::allFiniteAndNormal(buffer.left.data(), buffer.size())) << rate;
        EXPECT_LT(peakIn(buffer.left, 0, buffer.size()), 10.0f) << rate;
    }
}
