/*
 * Tests a dynamics compressor and its detector helpers. The main check runs the Compressor against
 * ReferenceCompressor, which writes out the same per-sample arithmetic with plain library calls,
 * while settings change every few blocks. The other tests pin down single behaviours: the static
 * curve, makeup and mix, attack and release times, stereo link, the detector high-pass, key
 * routing, chunk-size independence, parameter and sample-rate sanitising, and hostile input. Each
 * test builds a compressor with `prepared` (setParameters, then prepare), calls process(channels,
 * numChannels, length, keys, reductionOut) on ChannelBuffer data, and reads lastReduction,
 * getEnvelope or getParameters. DetectorMath and Smoother tests cover the vectorised dB
 * conversions and the one-pole glide that the compressor's exact-equality tests rely on.
 */
#include "dynamics/dsp/Compressor.h"

#include "support/AllocationCounter.h"
#include "support/DynamicsTestSupport.h"
#include "support/Signals.h"
#include "support/Ulps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

using qn::dynamics::Compressor;
using qn::dynamics::CompressorParameters;
using testing_support::ChannelBuffer;
using testing_support::fromDb;

namespace
{
// Fed in as audio samples, key samples and parameter values to check that non-finite data is
// turned into silence or defaults.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The compressor written out sample by sample with plain library calls, as the arithmetic reads.
// Takes in-range parameters only.
struct ReferenceCompressor
{
    // Overwritten by prepare; every use in this file calls prepare before process.
    double rate = 44100.0;
    CompressorParameters p;
    // One smoother per gliding setting, in the order threshold, ratio, knee, makeup, mix, link.
    // Attack, release and the high-pass corner are read straight from p and change without a
    // glide.
    testing_support::PlainSmoother T, R, K, M, X, L;
    // Per-channel state for the detector high-pass (last key input and last filter output) and the
    // envelope in dB of reduction. The arrays have two slots, so n must be 1 or 2.
    float prevIn[2]{}, prevOut[2]{}, env[2]{};
    // Largest reduction over the channels at the last processed sample, in dB.
    float lastReduction = 0;

    void prepare(double r, const CompressorParameters& initial)
    {
        rate = r;
        p = initial;
        // The glide coefficient gives a 10 ms time constant. For example, at 48000 Hz it is
        // exp(-1/480) ≈ 0.997919, the value the sample-rate test expects from the Compressor.
        const float c = std::exp(-1.0f / (0.01f * static_cast<float>(rate)));
        // The values and smoother pointers are listed in matching order, so index i pairs each
        // setting with its own smoother.
        const float values[] = { p.threshold, p.ratio, p.knee, p.makeup, p.mix, p.link };
        testing_support::PlainSmoother* s[] = { &T, &R, &K, &M, &X, &L };
        // Each smoother is built from the initial value twice and the coefficient c, so a fresh
        // reference starts with no glide pending.
        for (int i = 0; i < 6; ++i)
            *s[i] = { values[i], values[i], c };
    }

    // Only the smoother targets move. The six gliding settings approach the new values one step
    // per sample, while attack, release and hpf take effect at the next process call.
    void set(const CompressorParameters& np)
    {
        p = np;
        T.target = p.threshold, R.target = p.ratio, K.target = p.knee;
        M.target = p.makeup, X.target = p.mix, L.target = p.link;
    }

    // For each sample it steps the smoothers, cleans and optionally high-passes the key, links the
    // channel levels, and maps the level through the knee curve to a target reduction. An
    // attack/release envelope then follows that target, and the gain is applied to the cleaned dry
    // signal. grOut may be null; key may be null, or hold a null pointer for one channel.
    void process(float* const* ch, int n, int len, const float* const* key, float* grOut)
    {
        const float r = static_cast<float>(rate);
        // Per-sample envelope coefficients from milliseconds, computed once per call. For example,
        // an attack of 10 ms at 48000 Hz gives exp(-1/480), so the envelope covers 1 - 1/e of a
        // step in 480 samples.
        const float a = std::exp(-1.0f / (p.attack * 0.001f * r));
        const float b = std::exp(-1.0f / (p.release * 0.001f * r));
        // One-pole high-pass coefficient exp(-2π fc / rate), with the corner capped at 0.45 of the
        // rate; -1 marks the filter as off. For example, 1000 Hz at 48000 Hz gives exp(-0.1309) ≈
        // 0.877.
        const float h = p.hpf > 0 ? std::exp(-6.2831855f * std::min(0.45f * r, p.hpf) / r) : -1.0f;
        for (int i = 0; i < len; ++i)
        {
            // Every smoother steps once per sample whatever the channel count, so a glide's
            // progress depends only on the number of samples processed.
            const float t = T.step(), ra = R.step(), k = K.step(), m = M.step(), x = X.step(), l = L.step();
            // Makeup in dB to linear gain; for example, 6 dB gives about 1.995.
            const float g = std::pow(10.0f, m / 20.0f);
            float dry[2], d[2];
            for (int c = 0; c < n; ++c)
            {
                // NaN and infinite inputs become 0 both for detection and for the dry path, so
                // such a sample is output as exactly 0.
                dry[c] = std::isfinite(ch[c][i]) ? ch[c][i] : 0.0f;
                float kv = dry[c];
                // A null key array, or a null pointer for this channel, makes the channel detect
                // on its own cleaned input. Non-finite key samples count as silence.
                if (key != nullptr && key[c] != nullptr)
                    kv = std::isfinite(key[c][i]) ? key[c][i] : 0.0f;
                // With the filter off, the state still follows the key and the stored output is
                // zeroed. Turning the filter on later then starts from the latest key sample
                // rather than from stale history.
                if (h < 0)
                {
                    prevIn[c] = kv, prevOut[c] = 0, d[c] = std::fabs(kv);
                }
                else
                {
                    // High-pass recurrence y = h * (previous output + input - previous input). A
                    // constant key therefore decays toward 0, which is why DC never reaches the
                    // detector.
                    float y = h * (prevOut[c] + kv - prevIn[c]);
                    // Filter outputs below 1e-20 are flushed to 0 so a decaying tail does not
                    // reach subnormal values.
                    if (std::fabs(y) < 1e-20f)
                        y = 0;
                    prevIn[c] = kv, prevOut[c] = y, d[c] = std::fabs(y);
                }
            }
            // The louder detector level; a mono signal simply uses its own.
            const float mx = n == 1 ? d[0] : std::max(d[0], d[1]);
            float largest = 0;
            for (int c = 0; c < n; ++c)
            {
                // Link blends each channel's level toward the louder one: 0 keeps its own, 1 takes
                // the louder. For example, d = 0.001, mx = 1 and l = 0.5 give 0.5005.
                const float e = d[c] + (mx - d[c]) * l;
                // dB above the threshold. The level is floored at 1e-12 (-240 dB) so silence still
                // yields a finite value far below any threshold.
                const float over = 20.0f * std::log10(std::max(e, 1e-12f)) - t;
                // Gain-reduction slope: ratio 4 gives 0.75, and ratio 1 gives 0, so no reduction
                // at all.
                const float s = 1.0f - 1.0f / ra;
                float q;
                // Soft knee: a quadratic that meets the straight line s * over at the knee's upper
                // edge. For example, knee 6 and over -1 give 0.75 * 2² / 12 = 0.25 dB. Knees of
                // 0.0001 dB or less take the hard branch.
                if (k > 0.0001f && -k / 2 < over && over < k / 2)
                    q = s * (over + k / 2) * (over + k / 2) / (2 * k);
                else if (over >= k / 2)
                    q = s * over;
                else
                    q = 0;
                // The target reduction is never negative.
                q = std::max(q, 0.0f);
                float v = env[c];
                // One-pole move toward the target, using the attack coefficient when the reduction
                // must grow and the release coefficient when it shrinks.
                v = q + (v - q) * (v < q ? a : b);
                // Reductions under 1e-6 dB snap to exactly 0. A released envelope then gives unity
                // gain bit for bit, which the ratio-back-to-one test needs.
                if (v < 1e-6f)
                    v = 0;
                env[c] = v;
                largest = std::max(largest, v);
                // The wet path is reduction gain times makeup, weighted by mix; the dry path is
                // weighted by 1 - mix. With mix 0 the output is the cleaned dry sample, even when
                // makeup is set.
                ch[c][i] = (std::pow(10.0f, -v / 20.0f) * g * x + (1 - x)) * dry[c];
            }
            // Reported per sample as the largest over the channels, so a quiet channel does not
            // hide the louder channel's reduction.
            lastReduction = largest;
            if (grOut != nullptr)
                grOut[i] = largest;
        }
    }
};

// Builds a parameter set with the given threshold, ratio and knee (6 dB unless given); every other
// field keeps its default.
CompressorParameters settings(float threshold, float ratio, float knee = 6.0f)
{
    CompressorParameters p;
    p.threshold = threshold;
    p.ratio = ratio;
    p.knee = knee;
    return p;
}

// Returned by value; the parameters are set before preparing at rate, which is 48000 Hz unless
// given.
Compressor prepared(const CompressorParameters& p, double rate = 48000.0)
{
    Compressor c;
    c.setParameters(p);
    c.prepare(rate);
    return c;
}

// A vocal-like test signal whose level keeps moving through the knee.
float movingSignal(std::size_t i, double rate, int ch)
{
    const double t = static_cast<double>(i) / rate;
    // The channel index shifts the phase, so the two channels differ and linking has an effect.
    const double level = 0.02 + 0.6 * (0.5 + 0.5 * std::sin(2 * M_PI * 1.3 * t + ch));
    return static_cast<float>(
        level * (0.7 * std::sin(2 * M_PI * 220.0 * t + ch) + 0.3 * std::sin(2 * M_PI * 3100.0 * t)));
}
} // namespace

// Four cases cover stereo and mono, each with and without a side-chain key. Every case runs two
// seconds of audio through both compressors with the same settings schedule and compares outputs
// and per-sample reductions.
TEST(Compressor, MatchesThePlainPerSampleFormWhileSettingsChange)
{
    struct Case
    {
        int numChannels;
        bool keyed;
        const char* name;
    };
    const Case cases[] = {
        { 2, false, "stereo" }, { 1, false, "mono" }, { 2, true, "stereo keyed" }, { 1, true, "mono keyed" }
    };

    // A fixed seed keeps the randomised settings identical from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const double rate = 48000.0;
    // 96000 samples at 48 kHz is 192 blocks of 500, with 24 settings changes.
    const std::size_t length = 96000, block = 500;

    for (const auto& c : cases)
    {
        ChannelBuffer audio(2, length), key(2, length);
        for (int ch = 0; ch < 2; ++ch)
        {
            audio.fill(ch, [&](std::size_t i) { return movingSignal(i, rate, ch); });
            // The key is the other channel's signal, offset by 777 samples and 1.5 times louder,
            // so keyed detection clearly differs from self detection.
            key.fill(ch, [&](std::size_t i) { return 1.5f * movingSignal(i + 777, rate, 1 - ch); });
        }
        // Kept so the mono cases can check that channel 1 is never written.
        const ChannelBuffer original = audio;
        ChannelBuffer expected = audio;
        std::vector<float> reductions(length), expectedReductions(length);

        CompressorParameters p = settings(-24, 4);
        Compressor compressor = prepared(p, rate);
        ReferenceCompressor reference;
        reference.prepare(rate, p);

        for (std::size_t start = 0; start < length; start += block)
        {
            if ((start / block) % 8 == 0) // new settings every 8 blocks, including hard and soft knees
            {
                p.threshold = -40.0f + 30.0f * unit(random);
                p.ratio = 1.0f + 19.0f * unit(random);
                p.attack = 0.05f + 30.0f * unit(random);
                p.release = 5.0f + 300.0f * unit(random);
                // About 30 percent of the changes use a hard knee; the rest use a random width up
                // to 24 dB.
                p.knee = unit(random) < 0.3f ? 0.0f : 24.0f * unit(random);
                p.makeup = -12.0f + 24.0f * unit(random);
                p.mix = unit(random) < 0.5f ? 1.0f : unit(random);
                p.hpf = unit(random) < 0.5f ? 0.0f : 2000.0f * unit(random);
                p.link = unit(random);
            }
            // Set before every block, changed or not, as a host does, so a repeated record must
            // not restart any glide.
            compressor.setParameters(p);
            reference.set(p);

            // Pointer arrays offset into the full buffers, so each call sees only the current
            // block.
            float* chunk[2] = { audio[0].data() + start, audio[1].data() + start };
            float* refChunk[2] = { expected[0].data() + start, expected[1].data() + start };
            const float* keyChunk[2] = { key[0].data() + start, key[1].data() + start };
            compressor.process(chunk, c.numChannels, (int)block, c.keyed ? keyChunk : nullptr,
                               reductions.data() + start);
            reference.process(refChunk, c.numChannels, (int)block, c.keyed ? keyChunk : nullptr,
                              expectedReductions.data() + start);
        }

        // Only the first numChannels channels are compared.
        const double worstRelative = worstRelativeDifference(audio, expected, c.numChannels, 1e-6f);
        double worstReduction = 0;
        for (std::size_t i = 0; i < length; ++i)
            worstReduction =
                std::max(worstReduction, (double)std::fabs(reductions[i] - expectedReductions[i]));

        // Not bit for bit: the plain form calls log10 and pow, the detector converts with vector
        // log2f and exp10f (within 2 ulp of the scalar calls, see DetectorMath below).
        EXPECT_LT(worstRelative, 2e-5) << c.name;
        EXPECT_LT(worstReduction, 1e-4) << c.name;
        EXPECT_NEAR(compressor.lastReduction, reference.lastReduction, 1e-4) << c.name;
        // With one channel, process must leave the second buffer as it was.
        if (c.numChannels == 1)
            EXPECT_EQ(audio.data[1], original.data[1]) << "mono leaves channel 1 alone";
    }
}

// A host with short blocks hands over the same record before every block. A change of any one
// field, the others kept, must still take effect at the next block, whether it glides (threshold,
// ratio, knee, makeup, mix, link) or is taken at once (attack, release, detector high-pass).
TEST(Compressor, EachSettingChangedAloneTakesEffectInShortBlocks)
{
    struct Case
    {
        const char* name;
        void (*change)(CompressorParameters&);
    };
    const Case cases[] = {
        { "threshold", [](CompressorParameters& p) { p.threshold = -36.0f; } },
        { "ratio", [](CompressorParameters& p) { p.ratio = 12.0f; } },
        { "attack", [](CompressorParameters& p) { p.attack = 60.0f; } },
        { "release", [](CompressorParameters& p) { p.release = 900.0f; } },
        { "knee", [](CompressorParameters& p) { p.knee = 0.0f; } },
        { "makeup", [](CompressorParameters& p) { p.makeup = -6.0f; } },
        { "mix", [](CompressorParameters& p) { p.mix = 0.3f; } },
        { "hpf", [](CompressorParameters& p) { p.hpf = 1500.0f; } },
        { "link", [](CompressorParameters& p) { p.link = 0.0f; } },
    };

    const double rate = 48000.0;
    // Blocks of 16 samples stand in for a host with small buffers; 24000 samples is 1500 such
    // calls.
    const std::size_t length = 24000, block = 16;
    for (const auto& c : cases)
    {
        ChannelBuffer audio(2, length);
        for (int ch = 0; ch < 2; ++ch)
            audio.fill(ch, [&](std::size_t i) { return movingSignal(i, rate, ch); });
        ChannelBuffer expected = audio;

        CompressorParameters p = settings(-24, 4);
        // The baseline turns every feature on (high-pass, partial link, partial mix, makeup), so a
        // change to any single field shows in the output.
        p.attack = 5.0f, p.release = 120.0f, p.makeup = 6.0f, p.mix = 0.9f, p.hpf = 100.0f, p.link = 0.6f;
        Compressor compressor = prepared(p, rate);
        ReferenceCompressor reference;
        reference.prepare(rate, p);

        for (std::size_t start = 0; start < length; start += block)
        {
            // 12000 is a multiple of 16, so the change happens exactly at a block start, halfway
            // through.
            if (start == length / 2)
                c.change(p);
            compressor.setParameters(p);
            reference.set(p);
            float* chunk[2] = { audio[0].data() + start, audio[1].data() + start };
            float* refChunk[2] = { expected[0].data() + start, expected[1].data() + start };
            // Without key or reduction arguments, which the Compressor must accept.
            compressor.process(chunk, 2, (int)block);
            reference.process(refChunk, 2, (int)block, nullptr, nullptr);
        }

        const double worstRelative = worstRelativeDifference(audio, expected, 2, 1e-6f);
        EXPECT_LT(worstRelative, 2e-5) << c.name;
    }
}

// DC at levelDb through 4800 samples (100 ms at 48 kHz) with a 0.05 ms attack, so the envelope has
// settled on the static curve by the last sample.
TEST(Compressor, StaticCurveAroundTheKnee)
{
    struct Case
    {
        float threshold, ratio, knee, levelDb, expectedDb;
    };
    // Slope s = 1 - 1/ratio; inside the knee s * (over + K/2)^2 / (2K), above it s * over.
    const Case cases[] = {
        { -18, 4, 6, -21, 0 },              // lower knee edge: over -3
        { -18, 4, 6, -19, 0.75f * 4 / 12 }, // inside: over -1
        { -18, 4, 6, -18, 0.75f * 9 / 12 }, // at the threshold: 0.75 s
        { -18, 4, 6, -15, 0.75f * 3 },      // upper knee edge: s * 3
        { -18, 4, 6, -10, 0.75f * 8 },      // above the knee
        { -18, 4, 0, -18, 0 },              // hard knee at over 0: s * 0
        { -18, 4, 0, -17, 0.75f },
        { -18, 4, 0.0001f, -17.9f, 0.75f * 0.1f }, // 0.0001 dB counts as a hard knee
        { -40, 20, 0, -20, 19 },
        { -80, 1, 6, 0, 0 },           // ratio 1 never reduces
        { -18, 2, 24, -30, 0.5f * 0 }, // below a wide knee
        { -18, 2, 24, -24, 0.5f * 36 / 48 },
    };

    for (const auto& c : cases)
    {
        auto p = settings(c.threshold, c.ratio, c.knee);
        p.attack = 0.05f;
        Compressor compressor = prepared(p);
        ChannelBuffer audio(1, 4800, fromDb(c.levelDb));
        compressor.process(audio.channels(), 1, 4800);

        EXPECT_NEAR(compressor.lastReduction, c.expectedDb, 2e-3)
            << c.threshold << " " << c.ratio << " " << c.knee << " at " << c.levelDb;
        // With makeup 0 and mix 1, the output gain is exactly minus the reduction.
        EXPECT_NEAR(testing_support::toDb(audio[0].back() / fromDb(c.levelDb)), -c.expectedDb, 2e-3);
    }
}

// Default settings (ratio 1) must pass audio through unchanged, apart from non-finite samples,
// which become 0. A mix of 0 must return the dry signal even with makeup and heavy compression.
TEST(Compressor, RatioOneWithDefaultsIsTransparentAndMixZeroIsDry)
{
    ChannelBuffer audio(2, 9000), original(2, 0);
    for (int ch = 0; ch < 2; ++ch)
        audio.fill(ch, [&](std::size_t i) { return 1.8f * movingSignal(i, 48000, ch); });
    // A NaN and a -inf are planted; the expected buffer holds 0 at those positions.
    audio[0][100] = notANumber;
    audio[1][200] = -inf;
    original = audio;
    original[0][100] = 0;
    original[1][200] = 0;

    Compressor neutral = prepared(CompressorParameters{});
    ChannelBuffer a = audio;
    neutral.process(a.channels(), 2, 9000);
    EXPECT_EQ(a.data, original.data);
    EXPECT_EQ(neutral.lastReduction, 0.0f);

    auto p = settings(-40, 10);
    p.mix = 0;
    p.makeup = 12;
    Compressor dry = prepared(p);
    ChannelBuffer b = audio;
    std::vector<float> reductions(9000);
    dry.process(b.channels(), 2, 9000, nullptr, reductions.data());
    EXPECT_EQ(b.data, original.data);
    // Detection keeps running at mix 0, so meters still show reduction.
    EXPECT_GT(dry.lastReduction, 10.0f) << "the reduction is still computed and reported";
    EXPECT_GT(*std::max_element(reductions.begin(), reductions.end()), 20.0f);
}

// Settled DC cases check that makeup scales only the wet path and that mix blends wet and dry
// linearly in gain.
TEST(Compressor, MakeupAndMixActOnTheCompressedPathOnly)
{
    struct Case
    {
        float ratio, makeup, mix, expectedGainDb;
    };
    // DC at -10 dB against a -30 dB hard-knee threshold: ratio 5 reduces by 16 dB.
    const Case cases[] = {
        { 1, 6, 1, 6 },
        { 1, -24, 1, -24 },
        { 5, 0, 1, -16 },
        { 5, 10, 1, -6 },
        { 5, 16, 0.5f, 0 }, // (1 * 0.5 + 0.5)
        { 5, 0, 0.25f, (float)testing_support::toDb(0.25 * std::pow(10.0, -0.8) + 0.75) },
    };
    for (const auto& c : cases)
    {
        auto p = settings(-30, c.ratio, 0);
        p.attack = 0.05f;
        p.makeup = c.makeup;
        p.mix = c.mix;
        Compressor compressor = prepared(p);
        ChannelBuffer audio(1, 4800, fromDb(-10));
        compressor.process(audio.channels(), 1, 4800);
        EXPECT_NEAR(testing_support::toDb(audio[0].back() / fromDb(-10)), c.expectedGainDb, 1e-3)
            << c.ratio << " " << c.makeup << " " << c.mix;
    }
}

TEST(Compressor, AttackAndReleaseTimeConstantsAtEveryRate)
{
    // A hard knee, ratio 20 and a DC step 20 dB over the threshold: a target of 19 dB. The
    // envelope covers 1 - 1/e of the way in attack * rate samples, and falls to 1/e of its value
    // in release * rate samples once the key goes silent.
    for (const double rate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
    {
        auto p = settings(-40, 20, 0);
        p.attack = 10;
        p.release = 100;
        Compressor compressor = prepared(p, rate);

        // At 48000 Hz these are 480 and 4800 samples.
        const auto attackSamples = static_cast<std::size_t>(0.010 * rate);
        const auto releaseSamples = static_cast<std::size_t>(0.100 * rate);
        // The key switches off after 1.2 release times, leaving time to settle, and the run
        // continues two release times after that. At 48 kHz this is key-off at 5760 of 15360
        // samples.
        const std::size_t on = 12 * releaseSamples / 10, length = on + 2 * releaseSamples;
        ChannelBuffer audio(1, length), key(1, length);
        key.fill(0, [&](std::size_t i) { return i < on ? fromDb(-20) : 0.0f; });
        // The audio is constant; only the key drives the detector here.
        std::fill(audio[0].begin(), audio[0].end(), 0.5f);
        std::vector<float> reduction(length);

        // Only the first key pointer matters for a single channel.
        const float* keys[2] = { key[0].data(), nullptr };
        // Fed in 8192-sample calls, so slow rates use one call and 384 kHz uses several.
        for (std::size_t start = 0; start < length; start += 8192)
        {
            const int n = (int)std::min<std::size_t>(8192, length - start);
            float* chunk[1] = { audio[0].data() + start };
            const float* keyChunk[2] = { keys[0] + start, nullptr };
            compressor.process(chunk, 1, n, keyChunk, reduction.data() + start);
        }

        const float target = 19.0f;
        // 1 - 1/e of 19 dB is about 12.01 dB.
        const long risen = testing_support::firstIndex(reduction, [&](float v)
                                                       { return v >= target * (1.0f - std::exp(-1.0f)); });
        // Single-precision factors put the time constant within a few hundredths of a percent.
        EXPECT_NEAR(risen + 1, (double)attackSamples, 1.0 + 5e-4 * attackSamples) << rate;
        // Near its target the envelope's last step falls below float resolution: with factors
        // close to 1 (high rates) it settles a few thousandths of a dB short.
        EXPECT_NEAR(reduction[on - 1], target, 5e-3) << rate;

        const float held = reduction[on - 1];
        const long fallen = testing_support::firstIndex(
            reduction, [&](float v) { return v <= held * std::exp(-1.0f); }, on);
        EXPECT_NEAR(fallen - (long)on + 1, (double)releaseSamples, 1.0 + 5e-4 * releaseSamples) << rate;
        // The constant 0.5 input is reduced by the settled 19 dB, since makeup is 0 and mix is 1.
        EXPECT_NEAR(testing_support::toDb(audio[0][on - 1] / 0.5), -19.0, 5e-3) << rate;
    }
}

TEST(Compressor, StereoLinkSharesTheLouderDetector)
{
    struct Case
    {
        float link;
        float expectedRightDb;
    };
    // Left at 0 dBFS, right at -60 dBFS; threshold -30, ratio 4, hard knee: left wants 22.5 dB.
    // Linked level of the right channel: d + (m - d) * link.
    const auto rightTarget = [](float link)
    {
        // For link 0.5: e = 0.5005, about -6.01 dB, 23.99 dB over the threshold, times 0.75 gives
        // about 17.99 dB.
        const double e = 0.001 + (1.0 - 0.001) * link;
        return std::max(0.0, 0.75 * (20 * std::log10(e) + 30));
    };
    const Case cases[] = { { 0.0f, 0.0f }, { 1.0f, 22.5f }, { 0.5f, (float)rightTarget(0.5f) } };

    for (const auto& c : cases)
    {
        auto p = settings(-30, 4, 0);
        p.attack = 0.05f;
        p.link = c.link;
        Compressor compressor = prepared(p);
        ChannelBuffer audio(2, 4800);
        std::fill(audio[0].begin(), audio[0].end(), 1.0f);
        std::fill(audio[1].begin(), audio[1].end(), 0.001f);
        compressor.process(audio.channels(), 2, 4800);

        EXPECT_NEAR(compressor.getEnvelope(0), 22.5f, 1e-3) << c.link;
        EXPECT_NEAR(compressor.getEnvelope(1), c.expectedRightDb, 1e-3) << c.link;
        if (c.link == 0.0f)
            EXPECT_EQ(audio[1].back(), 0.001f) << "an unlinked quiet channel is untouched";
        // The reported value is the larger channel's reduction whatever the link.
        EXPECT_FLOAT_EQ(compressor.lastReduction, 22.5f);
    }
}

TEST(Compressor, DetectorHighPassIgnoresLowContent)
{
    // Key at 0 dBFS DC or 50 Hz against a -30 dB threshold. Without the filter both compress; a
    // 1 kHz detector corner removes DC entirely and most of 50 Hz, and passes 5 kHz nearly whole.
    const double rate = 48000;
    const std::size_t length = 96000;
    // Runs a constant 0.1 signal keyed by DC (frequency 0) or a sine, and returns the largest
    // reduction in the second half, once start-up transients have passed.
    const auto settledReduction = [&](float hpf, double frequency)
    {
        auto p = settings(-30, 4, 0);
        p.hpf = hpf;
        p.attack = 0.05f; // the envelope follows the peaks of the filtered key
        p.release = 20;
        Compressor compressor = prepared(p, rate);
        ChannelBuffer audio(1, length, 0.1f);
        std::vector<float> key(length, 1.0f), reduction(length);
        if (frequency > 0)
            key = testing_support::sine(frequency, rate, length);
        const float* keys[2] = { key.data(), nullptr };
        compressor.process(audio.channels(), 1, (int)length, keys, reduction.data());
        // From sample 48000 onward.
        return *std::max_element(reduction.begin() + length / 2, reduction.end());
    };

    EXPECT_NEAR(settledReduction(0, 0), 22.5f, 1e-3);
    // DC through a 1 kHz high-pass decays to nothing, and the envelope snaps to exactly 0.
    EXPECT_EQ(settledReduction(1000, 0), 0.0f);
    EXPECT_GT(settledReduction(0, 50), 22.0f);
    // Slope 0.75 turns 20 dB less key level into 15 dB less reduction, so the bound is 7.5 dB.
    EXPECT_LT(settledReduction(1000, 50), 22.5f - 0.75f * 20.0f) << "50 Hz is at least 20 dB down";
    // A 1.5 dB level loss lowers the reduction by at most 1.125 dB.
    EXPECT_GT(settledReduction(1000, 5000), 22.5f - 0.75f * 1.5f) << "5 kHz passes within 1.5 dB";

    // The corner is bounded at 2000 Hz.
    auto p = settings(-30, 4, 0);
    p.hpf = 3000;
    Compressor high = prepared(p);
    // The corner is stored clamped, not only limited during processing.
    EXPECT_EQ(high.getParameters().hpf, 2000.0f);
}

TEST(Compressor, KeyRouting)
{
    const std::size_t length = 4800;
    auto p = settings(-30, 4, 0);
    p.attack = 0.05f;
    // Unlinked, so each envelope shows what its own detector heard.
    p.link = 0;

    const auto run = [&](int numChannels, const float* const* keys)
    {
        Compressor compressor = prepared(p);
        ChannelBuffer audio(2, length);
        // Left at -60 dBFS, below the threshold; right at 0.5 (about -6.02 dBFS, roughly 17.98 dB
        // of reduction).
        std::fill(audio[0].begin(), audio[0].end(), 0.001f);
        std::fill(audio[1].begin(), audio[1].end(), 0.5f);
        compressor.process(audio.channels(), numChannels, (int)length, keys);
        return std::make_pair(compressor.getEnvelope(0), compressor.getEnvelope(1));
    };

    std::vector<float> loud(length, 1.0f), garbage(length, notANumber);
    // One key buffer given to both channels.
    const float* mono[2] = { loud.data(), loud.data() };
    const float* leftOnly[2] = { loud.data(), nullptr };
    const float* nanKey[2] = { garbage.data(), garbage.data() };
    const float* monoWithJunk[2] = { loud.data(), garbage.data() };

    const auto self = run(2, nullptr); // each channel hears itself
    EXPECT_EQ(self.first, 0.0f);
    // 0.5 is about -6.02 dB, 23.98 dB over the threshold, so the expected reduction is about 17.98
    // dB.
    EXPECT_NEAR(self.second, 0.75f * (testing_support::toDb(0.5) + 30), 1e-3);

    const auto shared = run(2, mono); // a mono key feeds both detectors: equal reduction unlinked
    EXPECT_NEAR(shared.first, 22.5f, 1e-3);
    EXPECT_EQ(shared.first, shared.second);

    const auto partial = run(2, leftOnly); // a null key pointer: that channel hears itself
    EXPECT_NEAR(partial.first, 22.5f, 1e-3);
    EXPECT_EQ(partial.second, self.second);

    const auto silentKey = run(2, nanKey); // non-finite key samples count as silence
    EXPECT_EQ(silentKey.first, 0.0f);
    EXPECT_EQ(silentKey.second, 0.0f);

    // With one channel, a NaN buffer in the second key slot must be ignored.
    EXPECT_NEAR(run(1, monoWithJunk).first, 22.5f, 1e-3) << "mono reads keyChannels[0] only";
}

// Splitting a run into calls of any size must give bit-identical audio, reductions and
// lastReduction, even while glides cross the call boundaries.
TEST(Compressor, ChunkedProcessingEqualsOneRun)
{
    const std::size_t length = 20000;
    ChannelBuffer audio(2, length), key(2, length);
    for (int ch = 0; ch < 2; ++ch)
    {
        audio.fill(ch, [&](std::size_t i) { return movingSignal(i, 44100, ch); });
        key.fill(ch, [&](std::size_t i) { return movingSignal(i + 999, 44100, 1 - ch); });
    }

    auto p = settings(-30, 6, 4);
    p.hpf = 150;
    p.link = 0.7f;
    const auto changed = [&]
    {
        auto q = p;
        q.threshold = -20, q.ratio = 3, q.makeup = 4, q.mix = 0.8f, q.knee = 10, q.link = 0.2f;
        return q;
    }();

    for (const bool keyed : { false, true })
    {
        Compressor whole = prepared(p, 44100);
        // Changed right after prepare, so all six gliding settings are mid-glide throughout the
        // 20000 samples.
        whole.setParameters(changed); // everything glides through the chunk boundaries
        ChannelBuffer expected = audio;
        std::vector<float> expectedReduction(length), reduction(length);
        const float* keys[2] = { key[0].data(), key[1].data() };
        whole.process(expected.channels(), 2, (int)length, keyed ? keys : nullptr, expectedReduction.data());

        for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{
                 { 8192, 8192, 3616 }, { 1, 63, 64, 65, 127, 256, 19424 } })
        {
            Compressor chunked = prepared(p, 44100);
            chunked.setParameters(changed);
            ChannelBuffer out = audio;
            std::size_t start = 0;
            for (const auto n : sizes)
            {
                float* ch[2] = { out[0].data() + start, out[1].data() + start };
                const float* k[2] = { keys[0] + start, keys[1] + start };
                chunked.process(ch, 2, (int)n, keyed ? k : nullptr, reduction.data() + start);
                start += n;
            }
            ASSERT_EQ(start, length);
            EXPECT_EQ(out.data, expected.data) << keyed;
            EXPECT_EQ(reduction, expectedReduction) << keyed;
            EXPECT_EQ(chunked.lastReduction, whole.lastReduction);
        }
    }
}

// Asking for per-sample reductions must not alter the processing; the last reported value equals
// lastReduction.
TEST(Compressor, ReductionOutputDoesNotChangeTheAudio)
{
    ChannelBuffer a(2, 5000);
    for (int ch = 0; ch < 2; ++ch)
        a.fill(ch, [&](std::size_t i) { return movingSignal(i, 48000, ch); });
    ChannelBuffer b = a;
    std::vector<float> reduction(5000);

    Compressor with = prepared(settings(-30, 4)), without = prepared(settings(-30, 4));
    with.process(a.channels(), 2, 5000, nullptr, reduction.data());
    without.process(b.channels(), 2, 5000);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(reduction.back(), with.lastReduction);
}

TEST(Compressor, SettingsGlideOverTenMilliseconds)
{
    // Makeup stepped from 0 to 12 dB at ratio 1: after 480 samples at 48 kHz it has covered
    // 1 - 1/e of the way, and it lands on 12 dB exactly once within 1e-6 of it.
    Compressor compressor = prepared(settings(-18, 1));
    // Only makeup changes, from 0 to 12 dB, and ratio 1 means no compression, so the output gain
    // traces the glide alone.
    auto p = settings(-18, 1);
    p.makeup = 12;
    compressor.setParameters(p);
    ChannelBuffer audio(1, 9600, 0.25f);
    compressor.process(audio.channels(), 1, 9600);

    const double afterTimeConstant = testing_support::toDb(audio[0][479] / 0.25);
    EXPECT_NEAR(afterTimeConstant, 12.0 * (1.0 - std::exp(-1.0)), 0.01);
    // The smoother steps before the first sample is used, so sample 0 already carries one step: 12
    // × (1 - 0.997919) ≈ 0.025 dB.
    EXPECT_NEAR(testing_support::toDb(audio[0][0] / 0.25), 12.0 * (1.0 - 0.997919), 1e-3);
    // Sample 4799 is ten time constants in.
    EXPECT_NEAR(testing_support::toDb(audio[0][4799] / 0.25), 12.0 * (1.0 - std::exp(-10.0)), 1e-4);
    // By the end of 9600 samples the glide has landed on the exact target gain, not just near it.
    EXPECT_EQ(audio[0].back(), 0.25f * qn::dynamics::detector::decibelsToGain(12.0f));
}

// The detectors convert whole stretches at once with glibc's vector log2f and exp10f where those
// exist. They may differ from the scalar conversions by up to 2 ulp (which is why the comparisons
// with the plain per-sample forms above use relative tolerances), but never depend on where a value
// sits in a block: a value gives the same bits whether it is converted alone or among others.
TEST(DetectorMath, VectorConversionsStayWithinTwoUlpOfTheScalarFormsWhateverTheGrouping)
{
    using namespace qn::dynamics::detector;

    // Zero, a value below the 1e-12 floor, the floor itself, 1 and the float maximum, plus a
    // geometric sweep from 1e-12 to 3e38 in steps of 0.07 percent (roughly 166 thousand values).
    std::vector<float> levels{ 0.0f, 1e-13f, 1e-12f, 1.0f, FLT_MAX };
    for (double x = 1e-12; x < 3e38; x *= 1.0007)
        levels.push_back(static_cast<float>(x));
    std::vector<float> reductions{ 0.0f, 1e-6f };
    // Reductions from 1e-6 up to 400 dB, spaced slightly wider than geometric.
    for (float r = 1e-6f; r < 400.0f; r = r * 1.001f + 1e-4f)
        reductions.push_back(r);

    struct Case
    {
        const char* name;
        std::vector<float> values;
        void (*vectorForm)(float*, int);
        float (*scalarForm)(float);
    };
    const Case cases[] = {
        { "levels to decibels", levels, levelsToDecibels, levelToDecibels },
        { "reductions to gains", reductions, [](float* x, int n) { reductionsToGains(x, x, n); },
          [](float r) { return decibelsToGain(-r); } },
    };

    for (const auto& c : cases)
    {
        std::vector<float> whole = c.values;
        c.vectorForm(whole.data(), static_cast<int>(whole.size()));

        long long worst = 0;
        for (std::size_t i = 0; i < whole.size(); ++i)
            worst = std::max(worst, testing_support::ulpsBetween(whole[i], c.scalarForm(c.values[i])));
        EXPECT_LE(worst, 2) << c.name;

        // Odd group sizes put each value at every position relative to any vector width; the bits
        // must match the whole-array conversion.
        for (const int group : { 1, 2, 3, 5, 7 })
        {
            std::vector<float> grouped = c.values;
            for (std::size_t start = 0; start < grouped.size(); start += group)
                c.vectorForm(grouped.data() + start,
                             static_cast<int>(std::min<std::size_t>(group, grouped.size() - start)));
            EXPECT_EQ(grouped, whole) << c.name << " in groups of " << group;
        }
    }

    // Unity gain for zero reduction must be exact, or ratio 1 could not be bit-transparent.
    float none = 0.0f;
    reductionsToGains(&none, &none, 1);
    EXPECT_EQ(none, 1.0f) << "no reduction is exactly unity gain";
}

// Runs each glide, capped at 20 time constants, and checks that it ends exactly on its target, not
// before 8 time constants, and with only a tiny last step.
TEST(Smoother, LandsExactlyOnItsTarget)
{
    // One-pole steps stop moving a few hundred float steps short of most targets; the smoother
    // must still end on the target itself, within about 16 time constants (distance 1e7 x 1e-6).
    for (const double rate : { 48000.0, 384000.0 })
        for (const auto& [from, to] : std::vector<std::pair<float, float>>{
                 { 0.0f, 12.0f }, { 4.0f, 1.0f }, { 0.0f, -18.0f }, { -18.0f, -80.0f }, { 1.0f, 0.0f } })
        {
            qn::dynamics::Smoother s{ from, to, qn::dynamics::Smoother::coefficientFor(0.01f, rate) };
            // At 48000 Hz the cap is 9600 steps and the minimum is 3840.
            const long limit = static_cast<long>(0.01 * rate * 20);
            long steps = 0;
            float before = from;
            while (s.current != s.target && steps < limit)
            {
                before = s.current;
                s.step();
                ++steps;
            }
            EXPECT_EQ(s.current, to) << from << " -> " << to << " at " << rate;
            EXPECT_GT(steps, static_cast<long>(0.01 * rate * 8)) << "no early landing";
            EXPECT_LT(std::fabs(before - to), 3e-4f * std::max(1.0f, std::fabs(to))) << "a tiny last step";
            // Once landed, further steps stay on the target.
            EXPECT_EQ(s.step(), to);
            EXPECT_TRUE(s.isSettled());
        }

    // A coefficient of 0, as before any sample rate is known, makes the first step reach the
    // target.
    qn::dynamics::Smoother unprepared{ 0.0f, -30.0f, 0.0f };
    EXPECT_EQ(unprepared.step(), -30.0f) << "a coefficient of 0 jumps at once";
}

// After ratio glides from 4 to 1, the envelope releases, snaps to 0 below 1e-6 dB, and from then
// on output must equal input bit for bit.
TEST(Compressor, RatioGlidingBackToOneIsTransparentAgain)
{
    auto p = settings(-40, 4);
    Compressor compressor = prepared(p);
    p.ratio = 1;
    compressor.setParameters(p);

    // The reduction then releases (100 ms) until it falls below 1e-6 dB: about 1.6 s.
    ChannelBuffer audio(2, 3 * 48000);
    for (int ch = 0; ch < 2; ++ch)
        audio.fill(ch, [&](std::size_t i) { return movingSignal(i, 48000, ch); });
    compressor.process(audio.channels(), 2, 3 * 48000);

    ChannelBuffer more(2, 4800);
    for (int ch = 0; ch < 2; ++ch)
        more.fill(ch, [&](std::size_t i) { return movingSignal(i, 48000, ch); });
    const ChannelBuffer original = more;
    compressor.process(more.channels(), 2, 4800);
    EXPECT_EQ(more.data, original.data);
    EXPECT_EQ(compressor.lastReduction, 0.0f);
}

// Each case sets one field to a bad value on an in-range baseline, so only that field's sanitising
// shows. Non-finite values fall back to the default (ratio +inf becomes 1, release -inf becomes
// 100), while finite values are clamped to each field's range.
TEST(Compressor, ParametersAreSanitisedAndClamped)
{
    struct Case
    {
        float CompressorParameters::*field;
        float given, stored;
    };
    const Case cases[] = {
        { &CompressorParameters::threshold, notANumber, -18 },
        { &CompressorParameters::threshold, -100, -80 },
        { &CompressorParameters::threshold, 5, 0 },
        { &CompressorParameters::ratio, inf, 1 },
        { &CompressorParameters::ratio, 0.5f, 1 },
        { &CompressorParameters::ratio, 30, 20 },
        { &CompressorParameters::attack, 0.01f, 0.05f },
        { &CompressorParameters::attack, notANumber, 10 },
        { &CompressorParameters::attack, 500, 200 },
        { &CompressorParameters::release, -inf, 100 },
        { &CompressorParameters::release, 1, 5 },
        { &CompressorParameters::release, 5000, 2000 },
        { &CompressorParameters::knee, notANumber, 6 },
        { &CompressorParameters::knee, -1, 0 },
        { &CompressorParameters::knee, 30, 24 },
        { &CompressorParameters::makeup, inf, 0 },
        { &CompressorParameters::makeup, 30, 24 },
        { &CompressorParameters::makeup, -30, -24 },
        { &CompressorParameters::mix, notANumber, 1 },
        { &CompressorParameters::mix, 2, 1 },
        { &CompressorParameters::mix, -1, 0 },
        { &CompressorParameters::hpf, notANumber, 0 },
        { &CompressorParameters::hpf, 3000, 2000 },
        { &CompressorParameters::hpf, -5, 0 },
        { &CompressorParameters::link, notANumber, 1 },
        { &CompressorParameters::link, 1.5f, 1 },
        { &CompressorParameters::link, -0.5f, 0 },
    };
    for (const auto& c : cases)
    {
        CompressorParameters p = settings(-30, 3, 2);
        p.attack = 1, p.release = 50, p.makeup = 3, p.mix = 0.5f, p.hpf = 100, p.link = 0.5f;
        // Pointer-to-member access lets one table cover all nine fields.
        p.*c.field = c.given;
        Compressor compressor;
        compressor.setParameters(p);
        EXPECT_EQ(compressor.getParameters().*c.field, c.stored) << c.given;
    }

    const CompressorParameters defaults;
    // Default values listed in the same field order as the array below.
    const float expected[] = { -18, 1, 10, 100, 6, 0, 1, 0, 1 };
    const float actual[] = { defaults.threshold, defaults.ratio, defaults.attack,
                             defaults.release,   defaults.knee,  defaults.makeup,
                             defaults.mix,       defaults.hpf,   defaults.link };
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)));
}

TEST(Compressor, SampleRateGuardAndSmootherCoefficient)
{
    struct Case
    {
        double given, used;
    };
    // Rates below 8000, above 768000, or non-finite fall back to 44100; the limits themselves are
    // accepted.
    const Case cases[] = { { 4000, 44100 },     { 1e6, 44100 },    { std::nan(""), 44100 },
                           { INFINITY, 44100 }, { -48000, 44100 }, { 7999.9, 44100 },
                           { 8000, 8000 },      { 48000, 48000 },  { 384000, 384000 },
                           { 768000, 768000 } };
    for (const auto& c : cases)
    {
        Compressor compressor;
        compressor.prepare(c.given);
        EXPECT_EQ(compressor.getSampleRate(), c.used) << c.given;
    }

    Compressor at48, at44;
    at48.prepare(48000);
    at44.prepare(44100);
    EXPECT_NEAR(at48.getSmootherCoefficient(), 0.997919f, 1e-6);
    // At 44100 Hz the 10 ms coefficient is exp(-1/441) ≈ 0.997735.
    EXPECT_NEAR(at44.getSmootherCoefficient(), 0.997735f, 1e-6);
}

// A compressor used without prepare must behave exactly like one prepared at 44100 Hz, with its
// parameters applied at once rather than glided.
TEST(Compressor, WorksBeforePrepareAt44100WithoutGlides)
{
    auto p = settings(-30, 4);
    p.makeup = 6;
    ChannelBuffer a(2, 3000);
    for (int ch = 0; ch < 2; ++ch)
        a.fill(ch, [&](std::size_t i) { return movingSignal(i, 44100, ch); });
    ChannelBuffer b = a;

    Compressor unprepared;
    unprepared.setParameters(p);
    unprepared.process(a.channels(), 2, 3000);
    Compressor reference = prepared(p, 44100);
    reference.process(b.channels(), 2, 3000);
    EXPECT_EQ(a.data, b.data);
}

TEST(Compressor, UnusableArgumentsChangeNothingAndPrepareRestarts)
{
    Compressor compressor = prepared(settings(-30, 4));
    ChannelBuffer audio(2, 256, 0.9f);
    compressor.process(audio.channels(), 2, 256);
    const float reduction = compressor.lastReduction;
    ASSERT_GT(reduction, 0.0f);

    ChannelBuffer untouched(2, 256, 0.9f);
    float* withNull[2] = { untouched[0].data(), nullptr };
    // Each call below has an unusable argument: too many channels, none, zero or negative length,
    // a null array, or a null channel pointer. Each must leave the audio and all state as they
    // were.
    compressor.process(untouched.channels(), 3, 256);
    compressor.process(untouched.channels(), 0, 256);
    compressor.process(untouched.channels(), 2, 0);
    compressor.process(untouched.channels(), 2, -5);
    compressor.process(nullptr, 2, 256);
    compressor.process(withNull, 2, 256);
    float* nullFirst[1] = { nullptr };
    compressor.process(nullFirst, 1, 256);
    EXPECT_EQ(untouched[0], std::vector<float>(256, 0.9f));
    EXPECT_EQ(untouched[1], std::vector<float>(256, 0.9f));
    EXPECT_EQ(compressor.lastReduction, reduction);

    // prepare clears the envelopes and the reported reduction.
    compressor.prepare(48000);
    EXPECT_EQ(compressor.lastReduction, 0.0f);
    EXPECT_EQ(compressor.getEnvelope(0), 0.0f);
    EXPECT_EQ(compressor.getEnvelope(1), 0.0f);
}

// Extreme parameters, non-finite, huge and subnormal samples, several rates including NaN, and the
// high-pass both off and on must all give finite, normal output and reductions, with no heap
// allocation during setParameters or process.
TEST(Compressor, HostileInputGivesFiniteNormalOutputWithoutAllocating)
{
    const std::size_t length = 8192;
    const float hostile[] = {
        notANumber, inf, -inf, 3.4e38f, -3.4e38f, 1e-40f, -1e-42f, 1e30f, 0.0f, 1e-30f
    };
    ChannelBuffer audio(2, length), key(2, length);
    for (int ch = 0; ch < 2; ++ch)
    {
        // Index times (ch + 3), modulo 10, cycles each channel through the hostile table in a
        // different order; after 4096 samples a subnormal tail follows. Sample 0 of channel 0 is
        // the NaN.
        audio.fill(ch, [&](std::size_t i) { return i < 4096 ? hostile[(i * (ch + 3)) % 10] : 1e-39f; });
        // The key is hostile for the first 2048 samples and silent after that.
        key.fill(ch, [&](std::size_t i) { return i < 2048 ? hostile[(i * (ch + 7)) % 10] : 0.0f; });
    }
    audio[0][4096] = 0.0f;

    for (const float hpf : { 0.0f, 2000.0f })
        for (const double rate : { 8000.0, 44100.0, 384000.0, std::nan("") })
            for (const bool keyed : { false, true })
            {
                auto p = settings(-80, 20, 24);
                p.makeup = 24, p.mix = 0.5f, p.hpf = hpf, p.attack = 0.05f;
                Compressor compressor = prepared(p, rate);
                ChannelBuffer out = audio;
                std::vector<float> reduction(length);
                const float* keys[2] = { key[0].data(), key[1].data() };

                // Counts heap allocations only from here until the check, covering setParameters
                // and process.
                testing_support::ScopedAllocationCounter allocations;
                compressor.setParameters(p);
                compressor.process(out.channels(), 2, (int)length, keyed ? keys : nullptr, reduction.data());
                EXPECT_EQ(allocations.allocations(), 0u);

                for (int ch = 0; ch < 2; ++ch)
                    EXPECT_TRUE(testing_support::allFiniteAndNormal(out[ch].data(), length))
                        << hpf << " " << rate << " " << keyed;
                EXPECT_TRUE(testing_support::allFiniteAndNormal(reduction.data(), length));
                EXPECT_TRUE(std::isfinite(compressor.lastReduction));
                EXPECT_EQ(out[0][0], 0.0f) << "a NaN sample comes out as 0";
            }
}
