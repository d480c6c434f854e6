#include "dynamics/dsp/SamplePeakLimiter.h"

#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using dvn::master::SamplePeakLimiter;

namespace
{
constexpr float quietNan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

struct Stereo
{
    std::vector<float> left, right;
};

Stereo runFrames(SamplePeakLimiter& limiter, const std::vector<float>& left, const std::vector<float>& right,
                 std::vector<float>* gains = nullptr)
{
    Stereo out{ left, right };
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        limiter.process(out.left[i], out.right[i]);
        if (gains != nullptr)
            gains->push_back(limiter.getGain());
    }
    return out;
}

SamplePeakLimiter preparedLimiter(double rate, float ceilingDb = 0.0f, float releaseMs = 100.0f,
                                  bool truePeak = false)
{
    SamplePeakLimiter limiter;
    limiter.setCeilingDb(ceilingDb);
    limiter.setReleaseMs(releaseMs);
    limiter.setTruePeak(truePeak);
    limiter.prepare(rate);
    return limiter;
}

// The limiter's own conversion: 10 to the power (dB x 0.05) in single precision.
float dbToGain(float decibels)
{
    return std::pow(10.0f, decibels * 0.05f);
}

float nextAbove(float x)
{
    return std::nextafter(x, infinity);
}

// The straightforward per-frame form of the limiter: the whole input history is kept, the window
// maximum is found by scanning every frame inside the delay, and the interpolator indexes the
// history directly. The optimised limiter must produce the same frames and gains.
class ReferenceLimiter
{
public:
    ReferenceLimiter(const SamplePeakLimiter& designed, double rate)
        : L(designed.getLookahead()), sampleRate(rate)
    {
        for (int i = 0; i < SamplePeakLimiter::interpolatorTaps; ++i)
            taps[i] = designed.getTap(i);
    }

    void setInputGainDb(float d)
    {
        if (! std::isfinite(d))
            d = 0.0f;
        const float target = d < -24.0f ? 0.063095726f : dbToGain(std::min(d, 24.0f));
        if (target == inputGainTarget)
            return;
        inputGainTarget = target;
        ramp = static_cast<int>(std::ceil(0.005 * sampleRate));
        step = (target - inputGain) / static_cast<float>(ramp);
    }
    void setCeilingDb(float d) { ceiling = d < -24.0f ? 0.063095726f : dbToGain(std::min(d, 0.0f)); }
    void setReleaseMs(float t)
    {
        t = std::min(std::max(t, 5.0f), 2000.0f);
        releaseCoefficient = static_cast<float>(std::exp(-1.0 / (t * sampleRate * 0.001)));
    }
    void setTruePeak(bool on) { truePeak = on; }

    void process(float& left, float& right)
    {
        if (ramp > 0)
        {
            inputGain += step;
            if (--ramp == 0)
                inputGain = inputGainTarget;
        }
        auto clean = [](float x) { return std::isfinite(x) ? std::min(std::max(x, -1.0e6f), 1.0e6f) : 0.0f; };
        xs[0].push_back(clean(left) * inputGain);
        xs[1].push_back(clean(right) * inputGain);
        const std::size_t t = xs[0].size() - 1;

        float u = std::max(std::fabs(xs[0][t]), std::fabs(xs[1][t]));
        if (truePeak)
            for (int c = 0; c < 2; ++c)
                for (int p = 0; p < 4; ++p)
                {
                    float y = 0.0f;
                    for (std::size_t j = 0; j < 12; ++j)
                        y += taps[4 * j + (std::size_t)p] * (t >= j ? xs[c][t - j] : 0.0f);
                    u = std::max(u, std::fabs(y));
                }
        peaks.push_back(u);

        float m = 0.0f;
        for (std::size_t k = t >= (std::size_t)L ? t - (std::size_t)L : 0; k <= t; ++k)
            m = std::max(m, peaks[k]);

        const float c = truePeak ? ceiling * 0.9660509f : ceiling;
        const float target = m > c ? c / m : 1.0f;
        if (gain > target)
            gain = target;
        else
            gain = std::min(1.0f - (1.0f - gain) * releaseCoefficient, target);

        const bool filled = t >= (std::size_t)L;
        left = (filled ? xs[0][t - (std::size_t)L] : 0.0f) * gain;
        right = (filled ? xs[1][t - (std::size_t)L] : 0.0f) * gain;
    }

    float gain = 1.0f;

private:
    int L;
    double sampleRate;
    float taps[48]{};
    float inputGain = 1.0f, inputGainTarget = 1.0f, step = 0.0f;
    int ramp = 0;
    float ceiling = 1.0f, releaseCoefficient = 0.0f;
    bool truePeak = false;
    std::vector<float> xs[2], peaks;
};
} // namespace

//==============================================================================
TEST(SamplePeakLimiter, BeforePrepareOnlyReplacesNonFiniteSamples)
{
    SamplePeakLimiter limiter;
    EXPECT_EQ(limiter.getLookahead(), 0);
    EXPECT_FALSE(limiter.isPrepared());

    float left = quietNan, right = 2.0f;
    limiter.process(left, right);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(right, 2.0f);

    left = 1.0e9f;
    right = -infinity;
    limiter.process(left, right);
    EXPECT_EQ(left, 1.0e9f);
    EXPECT_EQ(right, 0.0f);
    EXPECT_EQ(limiter.getGain(), 1.0f);

    float block[3] = { infinity, 0.25f, -3.0f };
    limiter.process(block, block, 3);
    EXPECT_EQ(block[0], 0.0f);
    EXPECT_EQ(block[1], 0.25f);
    EXPECT_EQ(block[2], -3.0f);
}

TEST(SamplePeakLimiter, LookaheadIsFiveMillisecondsRoundedUpWithinTheRateBounds)
{
    struct Case
    {
        double rate;
        int lookahead;
        double workingRate;
    };
    const Case cases[] = {
        { 48000.0, 240, 48000.0 }, { 44100.0, 221, 44100.0 },      { 96000.0, 480, 96000.0 },
        { 88200.0, 441, 88200.0 }, { 8000.0, 40, 8000.0 },         { 384000.0, 1920, 384000.0 },
        { 1.0e6, 1920, 384000.0 }, { 1000.0, 40, 8000.0 },         { 0.0, 40, 8000.0 },
        { -44100.0, 40, 8000.0 },  { std::nan(""), 240, 48000.0 }, { HUGE_VAL, 240, 48000.0 },
        { 22050.0, 111, 22050.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        SamplePeakLimiter limiter;
        limiter.prepare(c.rate);
        EXPECT_EQ(limiter.getLookahead(), c.lookahead);
        EXPECT_EQ(limiter.getSampleRate(), c.workingRate);

        // The first L frames are the delay filling; frame L is the first input frame.
        const auto L = static_cast<std::size_t>(c.lookahead);
        std::vector<float> left(L + 20), right(L + 20);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = 0.5f + 0.4f * static_cast<float>(i) / static_cast<float>(left.size());
            right[i] = -left[i];
        }
        const auto out = runFrames(limiter, left, right);
        for (std::size_t i = 0; i < L; ++i)
            ASSERT_EQ(out.left[i], 0.0f) << i;
        for (std::size_t i = L; i < left.size(); ++i)
        {
            ASSERT_EQ(out.left[i], left[i - L]) << i;
            ASSERT_EQ(out.right[i], right[i - L]) << i;
        }
    }
}

TEST(SamplePeakLimiter, SingleSampleSpikeLeavesExactlyAtTheCeilingThenReleases)
{
    for (const bool truePeak : { false, true })
    {
        SCOPED_TRACE(truePeak);
        auto limiter = preparedLimiter(48000.0, 0.0f, 100.0f, truePeak);
        const int L = limiter.getLookahead();
        const float limit = truePeak ? 0.9660509f : 1.0f;
        const float rc = limiter.getReleaseCoefficient();
        EXPECT_FLOAT_EQ(rc, 0.99979169f);

        std::vector<float> in(2000, 0.0f);
        in[0] = 2.0f;
        std::vector<float> gains;
        const auto out = runFrames(limiter, in, in, &gains);

        // Down at once on the frame the peak enters, held while it is inside the window.
        for (int i = 0; i <= L; ++i)
            ASSERT_EQ(gains[(std::size_t)i], limit / 2.0f) << i;
        EXPECT_EQ(out.left[(std::size_t)L], limit);
        EXPECT_EQ(out.right[(std::size_t)L], limit);

        if (truePeak)
        {
            // The interpolator's echo of the spike five and six frames later (2 x 0.973) holds
            // the gain down six frames longer; after that it recovers.
            for (std::size_t k = (std::size_t)L + 1; k <= (std::size_t)L + 6; ++k)
                ASSERT_LE(gains[k], 0.9660509f / 1.9f) << k;
            EXPECT_GT(gains[(std::size_t)L + 8], gains[(std::size_t)L + 6]);
            EXPECT_GT(gains.back(), 0.6f);
            continue;
        }

        // Then the distance to unity shrinks by the release factor every frame.
        EXPECT_EQ(gains[(std::size_t)L + 1], 1.0f - (1.0f - limit / 2.0f) * rc);
        double expected = 1.0 - limit / 2.0;
        for (std::size_t k = (std::size_t)L + 1; k < gains.size(); ++k)
        {
            expected *= rc;
            ASSERT_NEAR(gains[k], 1.0 - expected, 1e-5) << k;
        }
    }
}

TEST(SamplePeakLimiter, ReleaseRecoversTwoThirdsOfTheReductionInOneReleaseTime)
{
    struct Case
    {
        double rate;
        float releaseMs;
    };
    for (const auto& c : { Case{ 48000.0, 100.0f }, Case{ 44100.0, 10.0f }, Case{ 96000.0, 1000.0f },
                           Case{ 48000.0, 2.0f }, Case{ 48000.0, 5000.0f } })
    {
        SCOPED_TRACE(c.releaseMs);
        auto limiter = preparedLimiter(c.rate, 0.0f, c.releaseMs);
        const float clamped = std::min(std::max(c.releaseMs, 5.0f), 2000.0f);
        EXPECT_EQ(limiter.getReleaseMs(), clamped);
        const auto releaseFrames = static_cast<std::size_t>(std::lround(clamped * 0.001 * c.rate));

        const auto L = static_cast<std::size_t>(limiter.getLookahead());
        std::vector<float> in(L + 1 + releaseFrames, 0.0f);
        in[0] = 4.0f;
        std::vector<float> gains;
        runFrames(limiter, in, in, &gains);

        // One time constant after the peak has left the window: 1 - 0.75 / e.
        EXPECT_NEAR(gains.back(), 1.0 - 0.75 * std::exp(-1.0), 1e-3);
    }
}

TEST(SamplePeakLimiter, EqualPeaksHoldTheGainUntilTheNewerOneLeaves)
{
    auto limiter = preparedLimiter(48000.0);
    const std::size_t L = 240;
    std::vector<float> in(600, 0.0f);
    in[0] = 2.0f;
    in[10] = -2.0f;
    std::vector<float> gains;
    const auto out = runFrames(limiter, in, in, &gains);
    for (std::size_t i = 0; i <= 10 + L; ++i)
        ASSERT_EQ(gains[i], 0.5f) << i;
    EXPECT_GT(gains[11 + L], 0.5f);
    EXPECT_EQ(out.left[L], 1.0f);
    EXPECT_EQ(out.left[10 + L], -1.0f);
}

TEST(SamplePeakLimiter, SilenceKeepsUnityGainAndOutputsZeros)
{
    for (const bool truePeak : { false, true })
    {
        auto limiter = preparedLimiter(44100.0, -6.0f, 50.0f, truePeak);
        limiter.setInputGainDb(24.0f);
        std::vector<float> in(5000, 0.0f);
        std::vector<float> gains;
        const auto out = runFrames(limiter, in, in, &gains);
        for (std::size_t i = 0; i < in.size(); ++i)
        {
            ASSERT_EQ(gains[i], 1.0f);
            ASSERT_EQ(out.left[i], 0.0f);
            ASSERT_EQ(out.right[i], 0.0f);
        }
    }
}

//==============================================================================
// Hot material: +12 dB bursts, square waves, single spikes of every size, full-scale noise,
// non-finite samples. In sample-peak mode nothing may leave above the ceiling.
TEST(SamplePeakLimiter, TortureSignalNeverLeavesAboveTheCeiling)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> noise(-8.0f, 8.0f);
    const double rate = 48000.0;
    std::vector<float> left(48000), right(48000);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const std::size_t section = i / 6000;
        float l = 0.0f, r = 0.0f;
        switch (section)
        {
            case 0: // +12 dB sine bursts
                l = ((i / 700) % 2 == 0) ? static_cast<float>(4.0 * std::sin(2 * M_PI * 997.0 * t)) : 0.1f;
                r = static_cast<float>(3.0 * std::sin(2 * M_PI * 6100.0 * t));
                break;
            case 1: // square waves
                l = ((i / 37) % 2 == 0) ? 3.0f : -3.0f;
                r = ((i / 5) % 2 == 0) ? 0.9f : -1.7f;
                break;
            case 2: // isolated spikes on a quiet bed
                l = static_cast<float>(0.2 * std::sin(2 * M_PI * 220.0 * t));
                r = l;
                if (i % 97 == 0)
                    l = (i % 2 == 0) ? 1.0e3f : -7.5f;
                if (i % 131 == 0)
                    r = 1.0e9f;
                break;
            case 3: // full-scale-plus noise
                l = noise(rng);
                r = noise(rng);
                break;
            case 4: // non-finite samples scattered through loud noise
                l = noise(rng);
                r = (i % 7 == 0) ? (i % 3 == 0 ? quietNan : -infinity) : noise(rng);
                break;
            case 5: // alternating full-scale Nyquist and DC steps
                l = (i % 2 == 0) ? 1.5f : -1.5f;
                r = ((i / 300) % 2 == 0) ? 1.2f : 0.0f;
                break;
            case 6: // rising ramp far above full scale
                l = static_cast<float>(i - 36000) * 0.01f;
                r = -l * 0.5f;
                break;
            default: // quiet then a single huge step
                l = (i > 45000) ? 2.0e6f : 0.3f;
                r = (i > 46000) ? -infinity : 0.3f;
                break;
        }
        left[i] = l;
        right[i] = r;
    }

    struct Case
    {
        float ceilingDb, releaseMs, inputDb;
    };
    const Case cases[] = { { 0.0f, 100.0f, 0.0f },  { -0.1f, 10.0f, 0.0f },    { -6.0f, 1000.0f, 12.0f },
                           { -20.0f, 5.0f, 24.0f }, { -30.0f, 50.0f, -30.0f }, { 0.0f, 5.0f, 24.0f } };
    for (const bool truePeak : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "ceiling " << c.ceilingDb << " release " << c.releaseMs
                                            << " input " << c.inputDb << " true peak " << truePeak);
            auto limiter = preparedLimiter(rate, c.ceilingDb, c.releaseMs, truePeak);
            limiter.setInputGainDb(c.inputDb);
            const auto out = runFrames(limiter, left, right);

            // At 0 dB the division and the product round back to exactly 1; other ceilings may
            // land one float step above.
            const float limit = truePeak ? limiter.getCeiling() * 0.9660509f : limiter.getCeiling();
            const float bound = limiter.getCeiling() == 1.0f && ! truePeak ? 1.0f : nextAbove(limit);
            float peak = 0.0f;
            for (std::size_t i = 0; i < out.left.size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
                peak = std::max({ peak, std::fabs(out.left[i]), std::fabs(out.right[i]) });
            }
            EXPECT_LE(peak, bound);
            EXPECT_GT(peak, 0.9f * limit); // it limits, it does not mute
            EXPECT_TRUE(testing_support::allFiniteAndNormal(out.left.data(), out.left.size()));
            EXPECT_TRUE(testing_support::allFiniteAndNormal(out.right.data(), out.right.size()));
        }
}

TEST(SamplePeakLimiter, HugeAndNonFiniteInputCountsAsBoundedOrZero)
{
    auto limiter = preparedLimiter(48000.0);
    const std::size_t L = 240;
    std::vector<float> left(L + 10, 0.0f), right(L + 10, 0.0f);
    left[0] = 1.0e9f;    // counts as 1e6
    right[0] = infinity; // counts as 0
    right[1] = quietNan;
    std::vector<float> gains;
    const auto out = runFrames(limiter, left, right, &gains);
    EXPECT_EQ(gains[0], 1.0e-6f);
    EXPECT_NEAR(out.left[L], 1.0f, 1e-6);
    EXPECT_LE(out.left[L], 1.0f);
    EXPECT_EQ(out.right[L], 0.0f);
    EXPECT_EQ(out.right[L + 1], 0.0f);

    // Only non-finite samples: nothing to limit.
    auto quiet = preparedLimiter(48000.0);
    std::vector<float> bad(L + 10, infinity), worse(L + 10, quietNan);
    const auto silent = runFrames(quiet, bad, worse);
    for (std::size_t i = 0; i < bad.size(); ++i)
        ASSERT_TRUE(silent.left[i] == 0.0f && silent.right[i] == 0.0f);
    EXPECT_EQ(quiet.getGain(), 1.0f);
}

//==============================================================================
TEST(SamplePeakLimiter, InterpolatorPhasesHaveUnitDcGainAndTheExpectedShape)
{
    auto limiter = preparedLimiter(48000.0);
    const float largest[4] = { 0.973f, 0.774f, 0.774f, 0.973f };
    for (int p = 0; p < 4; ++p)
    {
        double sum = 0.0;
        float biggest = 0.0f;
        for (int j = 0; j < 12; ++j)
        {
            const float tap = limiter.getTap(4 * j + p);
            sum += tap;
            biggest = std::max(biggest, tap);
            // The prototype is symmetric, so phase 3 is phase 0 reversed, and 2 is 1 reversed.
            EXPECT_EQ(tap, limiter.getTap(4 * (11 - j) + (3 - p)));
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << p;
        EXPECT_NEAR(biggest, largest[p], 1e-3) << p;
    }
}

// Phase p estimates the signal 5.875 - 0.25 p frames before the newest frame.
TEST(SamplePeakLimiter, InterpolatorEstimatesTheSignalBetweenSamples)
{
    const double rate = 48000.0;
    for (const double frequency : { 1000.0, 5000.0, 12000.0 })
    {
        SCOPED_TRACE(frequency);
        auto limiter = preparedLimiter(rate);
        const double phase = 0.3;
        const std::size_t frames = 64;
        for (std::size_t i = 0; i < frames; ++i)
        {
            const auto x = static_cast<float>(std::sin(2 * M_PI * frequency * (double)i / rate + phase));
            float l = x, r = 0.0f;
            limiter.process(l, r);
        }

        double expectedPeak = 0.0;
        for (const double delay : { 5.875, 5.625, 5.375, 5.125 })
        {
            const double t = (double)(frames - 1) - delay;
            expectedPeak =
                std::max(expectedPeak, std::fabs(std::sin(2 * M_PI * frequency * t / rate + phase)));
        }
        EXPECT_NEAR(limiter.interpolatedPeak(), expectedPeak, 0.005);
    }

    // A steady level is estimated exactly (each phase sums to one).
    auto limiter = preparedLimiter(rate);
    for (int i = 0; i < 20; ++i)
    {
        float l = 0.5f, r = -0.25f;
        limiter.process(l, r);
    }
    EXPECT_NEAR(limiter.interpolatedPeak(), 0.5f, 1e-6);
}

// A quarter-rate sine at 45 degrees: every sample is at 0.707 of the amplitude, the peaks fall
// between samples.
TEST(SamplePeakLimiter, TruePeakModeCatchesPeaksBetweenSamples)
{
    const double rate = 48000.0;
    const auto in = testing_support::sine(12000.0, rate, 4800, 1.0, M_PI / 4);

    auto samplePeak = preparedLimiter(rate);
    std::vector<float> spGains;
    runFrames(samplePeak, in, in, &spGains);
    for (const float g : spGains)
        ASSERT_EQ(g, 1.0f);

    auto truePeak = preparedLimiter(rate, 0.0f, 100.0f, true);
    std::vector<float> tpGains;
    Stereo out{ in, in };
    float estimated = 0.0f; // odd and even frames see different phases of the sine
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        truePeak.process(out.left[i], out.right[i]);
        tpGains.push_back(truePeak.getGain());
        if (i + 8 >= in.size())
            estimated = std::max(estimated, truePeak.interpolatedPeak());
    }
    EXPECT_GT(estimated, 0.97f);
    EXPECT_LT(estimated, 1.0f);
    EXPECT_FLOAT_EQ(tpGains.back(), 0.9660509f / estimated);

    // The output's real peak (amplitude x gain) stays under the 0 dB ceiling although the
    // interpolator does not hit the exact crest.
    EXPECT_LT(tpGains.back() * 1.0f, 1.0f);
    const double outAmplitude = testing_support::amplitudeAt(out.left.data() + 2400, 2400, 12000.0, rate);
    EXPECT_LT(outAmplitude, 1.0);
    EXPECT_GT(outAmplitude, 0.98);
}

TEST(SamplePeakLimiter, TruePeakModeLowersTheCeilingByAThirdOfADecibel)
{
    struct Case
    {
        float ceilingDb;
        bool truePeak;
        float expectedLimit;
    };
    for (const auto& c : { Case{ 0.0f, false, 1.0f }, Case{ 0.0f, true, 0.9660509f },
                           Case{ -6.0f, true, dbToGain(-6.0f) * 0.9660509f } })
    {
        // A steady level, once the interpolator's ringing at the onset has been released:
        // interpolated and sample peaks agree.
        auto limiter = preparedLimiter(48000.0, c.ceilingDb, 5.0f, c.truePeak);
        std::vector<float> in(20000, 1.5f);
        std::vector<float> gains;
        runFrames(limiter, in, in, &gains);
        EXPECT_FLOAT_EQ(gains.back() * 1.5f, c.expectedLimit);
        EXPECT_NEAR(20.0 * std::log10(gains.back() * 1.5), c.ceilingDb - (c.truePeak ? 0.3 : 0.0), 1e-4);
    }
}

//==============================================================================
TEST(SamplePeakLimiter, InputGainRampsLinearlyOverTheLookahead)
{
    for (const double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(rate);
        auto limiter = preparedLimiter(rate);
        const int L = limiter.getLookahead();
        limiter.setInputGainDb(6.0f);
        const float target = dbToGain(6.0f);
        EXPECT_EQ(limiter.getInputGainTarget(), target);

        const float step = (target - 1.0f) / static_cast<float>(L);
        float expected = 1.0f;
        for (int i = 1; i <= L; ++i)
        {
            float l = 0.0f, r = 0.0f;
            limiter.process(l, r);
            expected += step;
            if (i < L)
            {
                ASSERT_EQ(limiter.getInputGain(), expected) << i;
            }
        }
        EXPECT_EQ(limiter.getInputGain(), target);

        // The ramp applies to the frame that advances it: frame k of a unit input is gained by
        // 1 + k * step (k counted from 1), and leaves the delay L frames later.
        auto fresh = preparedLimiter(rate);
        fresh.setInputGainDb(12.0f);
        std::vector<float> in((std::size_t)(3 * L), 0.01f);
        const auto out = runFrames(fresh, in, in);
        const float full = 0.01f * dbToGain(12.0f);
        EXPECT_LT(out.left[(std::size_t)(2 * L - 2)], full);
        EXPECT_EQ(out.left[(std::size_t)(2 * L - 1)], full);
        EXPECT_EQ(out.left[(std::size_t)(3 * L - 1)], full);
    }
}

TEST(SamplePeakLimiter, AChangeDuringARampStartsANewRampFromTheCurrentGain)
{
    auto limiter = preparedLimiter(48000.0);
    limiter.setInputGainDb(6.0f);
    for (int i = 0; i < 100; ++i)
    {
        float l = 0.0f, r = 0.0f;
        limiter.process(l, r);
    }
    const float reached = limiter.getInputGain();
    EXPECT_GT(reached, 1.0f);
    limiter.setInputGainDb(-6.0f);
    const float target = dbToGain(-6.0f);
    for (int i = 1; i <= 240; ++i)
    {
        float l = 0.0f, r = 0.0f;
        limiter.process(l, r);
        if (i == 120)
        {
            EXPECT_NEAR(limiter.getInputGain(), 0.5f * (reached + target), 1e-5);
        }
    }
    EXPECT_EQ(limiter.getInputGain(), target);

    // The same value again starts nothing.
    limiter.setInputGainDb(-6.0f);
    float l = 0.0f, r = 0.0f;
    limiter.process(l, r);
    EXPECT_EQ(limiter.getInputGain(), target);
}

TEST(SamplePeakLimiter, SettersConvertAndBoundTheirValues)
{
    struct GainCase
    {
        float db, linear;
    };
    for (const auto& c :
         { GainCase{ 0.0f, 1.0f }, GainCase{ 24.0f, dbToGain(24.0f) }, GainCase{ 40.0f, dbToGain(24.0f) },
           GainCase{ -24.0f, dbToGain(-24.0f) }, GainCase{ -24.5f, 0.063095726f }, GainCase{ quietNan, 1.0f },
           GainCase{ infinity, 1.0f }, GainCase{ -infinity, 1.0f }, GainCase{ 6.0f, dbToGain(6.0f) } })
    {
        SamplePeakLimiter limiter;
        limiter.setInputGainDb(c.db);
        limiter.prepare(48000.0); // a pending ramp ends at its target
        EXPECT_EQ(limiter.getInputGain(), c.linear) << c.db;
    }

    for (const auto& c : { GainCase{ 0.0f, 1.0f }, GainCase{ 3.0f, 1.0f }, GainCase{ -6.0f, dbToGain(-6.0f) },
                           GainCase{ -24.0f, dbToGain(-24.0f) }, GainCase{ -30.0f, 0.063095726f },
                           GainCase{ quietNan, 1.0f }, GainCase{ -infinity, 1.0f } })
    {
        SamplePeakLimiter limiter;
        limiter.setCeilingDb(c.db);
        EXPECT_EQ(limiter.getCeiling(), c.linear) << c.db;
    }

    struct ReleaseCase
    {
        float ms, clamped;
    };
    for (const auto& c :
         { ReleaseCase{ 100.0f, 100.0f }, ReleaseCase{ 1.0f, 5.0f }, ReleaseCase{ 5000.0f, 2000.0f },
           ReleaseCase{ quietNan, 5.0f }, ReleaseCase{ infinity, 5.0f } })
    {
        SamplePeakLimiter limiter;
        limiter.setReleaseMs(c.ms);
        EXPECT_EQ(limiter.getReleaseMs(), c.clamped);
        // Before prepare the constructed rate of 48 kHz applies; the constructed 100 ms is no
        // change, so its coefficient is not computed until prepare.
        EXPECT_EQ(limiter.getReleaseCoefficient(),
                  c.clamped == 100.0f ? 0.0f
                                      : static_cast<float>(std::exp(-1.0 / (c.clamped * 48000.0 * 0.001))));
        limiter.prepare(96000.0);
        EXPECT_EQ(limiter.getReleaseCoefficient(),
                  static_cast<float>(std::exp(-1.0 / (c.clamped * 96000.0 * 0.001))));
    }
}

TEST(SamplePeakLimiter, PrepareAgainRestartsTheRunningStateAndKeepsTheSettings)
{
    auto limiter = preparedLimiter(48000.0, -3.0f, 20.0f, true);
    std::vector<float> loud(1000, 3.0f);
    runFrames(limiter, loud, loud);
    EXPECT_LT(limiter.getGain(), 1.0f);
    limiter.setInputGainDb(10.0f);

    limiter.prepare(96000.0);
    EXPECT_EQ(limiter.getGain(), 1.0f);
    EXPECT_EQ(limiter.getLookahead(), 480);
    EXPECT_EQ(limiter.getInputGain(), dbToGain(10.0f));
    EXPECT_EQ(limiter.getCeiling(), dbToGain(-3.0f));
    EXPECT_TRUE(limiter.isTruePeak());
    EXPECT_EQ(limiter.interpolatedPeak(), 0.0f);

    std::vector<float> quiet(600, 0.01f);
    const auto out = runFrames(limiter, quiet, quiet);
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(out.left[i], 0.0f);
    EXPECT_EQ(out.left[480], 0.01f * dbToGain(10.0f));
}

//==============================================================================
// Every frame and gain of the optimised limiter against the straightforward form, on random
// data with many equal peaks, while the settings change under it.
TEST(SamplePeakLimiter, MatchesTheStraightforwardFormIncludingTheWindowMaximum)
{
    for (const double rate : { 8000.0, 48000.0 })
    {
        SCOPED_TRACE(rate);
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> level(-12, 12);
        std::uniform_int_distribution<int> burst(0, 60);

        SamplePeakLimiter limiter;
        limiter.prepare(rate);
        ReferenceLimiter reference(limiter, rate);
        reference.setReleaseMs(100.0f);

        const std::size_t frames = 30000;
        for (std::size_t i = 0; i < frames; ++i)
        {
            if (i % 5000 == 0)
            {
                const auto phase = i / 5000;
                const float inputDb = static_cast<float>(phase * 3) - 3.0f;
                const float ceilingDb = -static_cast<float>(phase % 3) * 2.5f;
                const float releaseMs = phase % 2 == 0 ? 5.0f : 300.0f;
                const bool truePeak = phase % 2 == 1;
                limiter.setInputGainDb(inputDb);
                limiter.setCeilingDb(ceilingDb);
                limiter.setReleaseMs(releaseMs);
                limiter.setTruePeak(truePeak);
                reference.setInputGainDb(inputDb);
                reference.setCeilingDb(ceilingDb);
                reference.setReleaseMs(releaseMs);
                reference.setTruePeak(truePeak);
            }

            // Coarse levels give many equal peaks; occasional bursts exceed the ceiling.
            const float scale = burst(rng) == 0 ? 2.0f : 0.1f;
            float l = static_cast<float>(level(rng)) * scale / 12.0f * (burst(rng) == 1 ? 8.0f : 1.0f);
            float r = static_cast<float>(level(rng)) * scale / 12.0f;
            float refL = l, refR = r;

            limiter.process(l, r);
            reference.process(refL, refR);
            ASSERT_EQ(l, refL) << i;
            ASSERT_EQ(r, refR) << i;
            ASSERT_EQ(limiter.getGain(), reference.gain) << i;
        }
    }
}

TEST(SamplePeakLimiter, BlockProcessingEqualsFrameByFrameAndMonoUsesOnePointer)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    std::vector<float> left(5000), right(5000);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = noise(rng);
        right[i] = noise(rng);
    }

    for (const bool truePeak : { false, true })
    {
        auto frameWise = preparedLimiter(44100.0, -1.0f, 50.0f, truePeak);
        auto blockWise = frameWise;
        frameWise.setInputGainDb(6.0f);
        blockWise.setInputGainDb(6.0f);

        // Blocks of varying length, with the peak mode switched between some of them: the
        // interpolator's history must be current whichever mode ran before.
        auto l = left, r = right;
        Stereo expected{ left, right };
        int blockIndex = 0;
        for (std::size_t start = 0, size = 1; start < l.size(); start += size, size = size % 300 + 37)
        {
            if (++blockIndex % 3 == 0)
            {
                const bool mode = ! blockWise.isTruePeak();
                frameWise.setTruePeak(mode);
                blockWise.setTruePeak(mode);
            }
            const auto n = std::min(size, l.size() - start);
            for (std::size_t i = start; i < start + n; ++i)
                frameWise.process(expected.left[i], expected.right[i]);
            blockWise.process(l.data() + start, r.data() + start, static_cast<int>(n));
            ASSERT_EQ(blockWise.interpolatedPeak(), frameWise.interpolatedPeak()) << start;
        }
        EXPECT_EQ(l, expected.left);
        EXPECT_EQ(r, expected.right);
        EXPECT_EQ(blockWise.getGain(), frameWise.getGain());

        // Mono: the one channel goes in as both sides.
        auto monoPair = preparedLimiter(44100.0, -1.0f, 50.0f, truePeak);
        auto monoPointer = monoPair;
        const auto pairOut = runFrames(monoPair, left, left);
        auto mono = left;
        monoPointer.process(mono.data(), mono.data(), static_cast<int>(mono.size()));
        EXPECT_EQ(mono, pairOut.left);
    }
}

TEST(SamplePeakLimiter, ProcessingAndSettingAllocateNothing)
{
    auto limiter = preparedLimiter(48000.0);
    std::vector<float> left(4096), right(4096);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = (i % 3 == 0) ? 5.0f : -0.5f;
        right[i] = (i % 11 == 0) ? quietNan : 0.7f;
    }

    testing_support::ScopedAllocationCounter counter;
    for (const bool truePeak : { false, true })
    {
        limiter.setInputGainDb(12.0f);
        limiter.setCeilingDb(-1.0f);
        limiter.setReleaseMs(truePeak ? 20.0f : 200.0f);
        limiter.setTruePeak(truePeak);
        limiter.process(left.data(), right.data(), 2048);
        for (std::size_t i = 2048; i < left.size(); ++i)
            limiter.process(left[i], right[i]);
        EXPECT_GE(limiter.interpolatedPeak(), 0.0f);
    }
    EXPECT_EQ(counter.allocations(), 0u);
}
