/*
 * Checks a dynamics gate against ReferenceGate, a sample-by-sample copy of the same arithmetic
 * written with plain library calls. In that arithmetic, each channel's key is optionally
 * high-passed and fed to a peak follower. The follower is pulled toward the louder channel by the
 * link amount and converted to dB. An open/hold/hysteresis state then picks a reduction target,
 * which an attack/release envelope smooths before it is applied as gain. Threshold, range, ratio
 * and link glide through smoothers; the other settings take effect at the next process call.
 * Further tests cover sanitising and clamping of settings, the sample-rate guard, unusable call
 * arguments, chunking invariance, and allocation-free handling of hostile input.
 */
#include "dynamics/dsp/Gate.h"

#include "support/AllocationCounter.h"
#include "support/DynamicsTestSupport.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using qn::dynamics::Gate;
using qn::dynamics::GateParameters;
using testing_support::ChannelBuffer;
using testing_support::fromDb;

namespace
{
// Used both as a hostile sample, which the gate turns into 0, and as a setting, which falls back
// to that field's default.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The gate written out sample by sample with plain library calls, as the arithmetic reads.
// Takes in-range parameters only.
struct ReferenceGate
{
    // Holds the rate given to prepare; 44100 is also the rate the gate itself uses before prepare.
    double rate = 44100.0;
    GateParameters p;
    // Threshold, range, ratio and link smoothers; both of their first two fields are set to the
    // initial value, so nothing glides until set moves a target.
    testing_support::PlainSmoother T, G, R, L;
    // Per-channel state for up to two channels: high-pass previous input and output, reduction
    // envelope in dB, and peak follower value.
    float prevIn[2]{}, prevOut[2]{}, env[2]{}, follower[2]{};
    bool open[2]{};
    int hold[2]{};
    // Largest reduction in dB across channels at the last processed sample, compared with
    // Gate::lastReduction.
    float lastReduction = 0;

    void prepare(double r, const GateParameters& initial)
    {
        rate = r;
        p = initial;
        // A 10 ms smoothing coefficient: at 48000 Hz it is exp(-1/480) ≈ 0.997919, the value the
        // sample-rate test expects from getSmootherCoefficient.
        const float c = std::exp(-1.0f / (0.01f * static_cast<float>(rate)));
        T = { p.threshold, p.threshold, c }, G = { p.range, p.range, c };
        R = { p.ratio, p.ratio, c }, L = { p.link, p.link, c };
    }

    // Only the four gliding smoothers are retargeted here; hysteresis, times, hold and hpf are
    // read from p when process computes its coefficients.
    void set(const GateParameters& np)
    {
        p = np;
        T.target = p.threshold, G.target = p.range, R.target = p.ratio, L.target = p.link;
    }

    // Works in place on n channels of len samples; a null key array, or a null entry in it, leaves
    // that channel keyed by its own audio.
    void process(float* const* ch, int n, int len, const float* const* key)
    {
        const float r = static_cast<float>(rate);
        // Attack coefficient, used while the reduction falls (the gate reopening); for example, 5
        // ms at 48000 Hz gives exp(-1/240).
        const float a = std::exp(-1.0f / (p.attack * 0.001f * r));
        const float b = std::exp(-1.0f / (p.release * 0.001f * r));
        // High-pass pole exp(-2π·fc/rate), with fc capped at 0.45·rate; -1 marks the filter off
        // when hpf is 0. For example, 100 Hz at 48000 Hz gives about 0.987.
        const float h = p.hpf > 0 ? std::exp(-6.2831855f * std::min(0.45f * r, p.hpf) / r) : -1.0f;
        // Follower coefficients: 0.5 ms to rise and 10 ms to fall.
        const float u = std::exp(-1.0f / (0.0005f * r)), d = std::exp(-1.0f / (0.01f * r));
        // Hold in whole samples, truncated: 0.125 ms at 48000 Hz is 6 samples, and 60 ms is 2880.
        const int H = static_cast<int>(static_cast<double>(p.hold) * (rate * 0.001));
        for (int i = 0; i < len; ++i)
        {
            // The smoothers step once per sample, and every channel shares the stepped values.
            const float t = T.step(), g = G.step(), ra = R.step(), l = L.step();
            float dry[2];
            for (int c = 0; c < n; ++c)
            {
                // A non-finite sample becomes 0 both in the output and as the default key.
                dry[c] = std::isfinite(ch[c][i]) ? ch[c][i] : 0.0f;
                float k = dry[c];
                if (key != nullptr && key[c] != nullptr)
                    k = std::isfinite(key[c][i]) ? key[c][i] : 0.0f;
                float v;
                // With the filter off, prevIn still tracks the key and prevOut is zeroed, so
                // switching the filter on starts from the latest input.
                if (h < 0)
                    prevIn[c] = k, prevOut[c] = 0, v = std::fabs(k);
                else
                {
                    // One-pole high-pass: y[n] = h·(y[n-1] + x[n] - x[n-1]).
                    float y = h * (prevOut[c] + k - prevIn[c]);
                    // Flushing to zero keeps the filter state out of subnormal range.
                    if (std::fabs(y) < 1e-20f)
                        y = 0;
                    prevIn[c] = k, prevOut[c] = y, v = std::fabs(y);
                }
                float f = follower[c];
                // Follower: moves toward v with u when v is above f, otherwise decays toward v
                // with d.
                f = v + (f - v) * (v > f ? u : d);
                if (f < 1e-12f)
                    f = 0;
                follower[c] = f;
            }
            // m is the louder follower; with one channel it is that channel's own.
            const float m = n == 1 ? follower[0] : std::max(follower[0], follower[1]);
            float largest = 0;
            for (int c = 0; c < n; ++c)
            {
                // Link blends each channel's own follower (l = 0) into the louder one (l = 1).
                // With followers 0.5 and 1e-5 and link 1, both channels see 0.5.
                const float e = follower[c] + (m - follower[c]) * l;
                // The 1e-12 floor limits silence to -240 dB, so log10 never sees 0.
                const float y = 20.0f * std::log10(std::max(e, 1e-12f));
                float q = 0;
                // At or above the threshold the gate opens and reloads hold. While open within the
                // hysteresis band it reloads hold. Below the band it counts hold down, and it
                // closes only once hold is 0 or the gate was never open.
                if (y >= t)
                    open[c] = true, hold[c] = H;
                else if (open[c] && y >= t - p.hysteresis)
                    hold[c] = H;
                else if (open[c] && hold[c] > 0)
                    --hold[c];
                else
                {
                    open[c] = false;
                    // Closed target: (ratio - 1) dB per dB below the threshold, clamped to [0,
                    // range]. With threshold -45 and ratio 4, a level of -50 gives 15 dB, and -60
                    // gives 45, clamped to a range of 40.
                    q = std::min(std::max((t - y) * (ra - 1), 0.0f), g);
                }
                float w = env[c];
                // The envelope uses a when the target is below it (reduction releasing toward
                // open) and b when the target is above it.
                w = q + (w - q) * (q < w ? a : b);
                // Reductions under 1e-6 dB snap to 0, so an open gate ends at unity gain exactly.
                if (w < 1e-6f)
                    w = 0;
                env[c] = w;
                largest = std::max(largest, w);
                // The gain 10^(-w/20) is applied to the sanitised dry sample, not to the key.
                ch[c][i] = std::pow(10.0f, -w / 20.0f) * dry[c];
            }
            // Only the last sample's value survives a process call.
            lastReduction = largest;
        }
    }
};

// The fields not set here keep their GateParameters defaults.
GateParameters settings(float threshold, float ratio, float range, float hold = 0.0f)
{
    GateParameters p;
    p.threshold = threshold;
    p.ratio = ratio;
    p.range = range;
    p.hold = hold;
    return p;
}

// Parameters are set before prepare; the sample-rate test shows the smoothers then start at these
// values instead of gliding to them.
Gate prepared(const GateParameters& p, double rate = 48000.0)
{
    Gate g;
    g.setParameters(p);
    g.prepare(rate);
    return g;
}

// Speech-like bursts separated by near-silence, so the gate keeps opening and closing.
float burstSignal(std::size_t i, double rate, int ch)
{
    // About 2.3 phrases per second: the first 55% of each phrase is loud (0.4) and the rest near
    // silence (0.002). Channel 1 is shifted by 0.2 of a phrase.
    const double t = static_cast<double>(i) / rate;
    const double phrase = std::fmod(t * 2.3 + 0.2 * ch, 1.0) < 0.55 ? 0.4 : 0.002;
    return static_cast<float>(
        phrase * (0.8 * std::sin(2 * M_PI * 180.0 * t + ch) + 0.2 * std::sin(2 * M_PI * 2500.0 * t)));
}

// Gain reduction in dB of each output sample against a constant input level.
std::vector<float> reductionOf(const std::vector<float>& out, float input)
{
    // Positive dB of reduction: an output one tenth of the input gives 20.
    std::vector<float> r(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        r[i] = static_cast<float>(-testing_support::toDb(out[i] / input));
    return r;
}

// The peak follower as the gate runs it, in dB, for a key given sample by sample.
std::vector<float> followerDb(const std::vector<float>& key, double rate)
{
    // Same follower coefficients and zero snap as the gate, without high-pass or linking, so tests
    // can find when a key's level crosses a given dB.
    const float r = static_cast<float>(rate);
    const float u = std::exp(-1.0f / (0.0005f * r)), d = std::exp(-1.0f / (0.01f * r));
    std::vector<float> out(key.size());
    float f = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
    {
        const float v = std::fabs(key[i]);
        f = v + (f - v) * (v > f ? u : d);
        if (f < 1e-12f)
            f = 0;
        out[i] = qn::dynamics::detector::levelToDecibels(f);
    }
    return out;
}
} // namespace

// Randomised settings every ten blocks for each channel and key combination; the gate must stay
// within relative error 1e-5 of ReferenceGate.
TEST(Gate, MatchesThePlainPerSampleFormWhileSettingsChange)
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

    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const double rate = 44100.0;
    // Two seconds in 10 ms blocks, so settings change every 0.1 s.
    const std::size_t length = 88200, block = 441;

    for (const auto& c : cases)
    {
        ChannelBuffer audio(2, length), key(2, length);
        for (int ch = 0; ch < 2; ++ch)
        {
            audio.fill(ch, [&](std::size_t i) { return burstSignal(i, rate, ch); });
            // The key is the other channel's bursts 5000 samples later, so key and audio open and
            // close at different times.
            key.fill(ch, [&](std::size_t i) { return burstSignal(i + 5000, rate, 1 - ch); });
        }
        const ChannelBuffer original = audio;
        ChannelBuffer expected = audio;

        GateParameters p = settings(-40, 4, 40, 20);
        Gate gate = prepared(p, rate);
        ReferenceGate reference;
        reference.prepare(rate, p);

        std::size_t openedOrClosed = 0;
        for (std::size_t start = 0; start < length; start += block)
        {
            // Every drawn value lies inside the gate's clamp limits, so the gate and ReferenceGate
            // work on identical numbers.
            if ((start / block) % 10 == 0)
            {
                p.threshold = -60.0f + 40.0f * unit(random);
                p.hysteresis = 12.0f * unit(random);
                p.ratio = 1.0f + 19.0f * unit(random);
                p.range = 80.0f * unit(random);
                p.attack = 0.05f + 20.0f * unit(random);
                p.hold = unit(random) < 0.3f ? 0.0f : 100.0f * unit(random);
                p.release = 5.0f + 300.0f * unit(random);
                p.hpf = unit(random) < 0.5f ? 0.0f : 2000.0f * unit(random);
                p.link = unit(random);
            }
            // Settings are handed over every block, even unchanged, as a host would.
            gate.setParameters(p);
            reference.set(p);

            float* chunk[2] = { audio[0].data() + start, audio[1].data() + start };
            float* refChunk[2] = { expected[0].data() + start, expected[1].data() + start };
            const float* keyChunk[2] = { key[0].data() + start, key[1].data() + start };
            const bool wasOpen = gate.isOpen(0);
            gate.process(chunk, c.numChannels, (int)block, c.keyed ? keyChunk : nullptr);
            reference.process(refChunk, c.numChannels, (int)block, c.keyed ? keyChunk : nullptr);
            // Counts blocks in which channel 0's state flipped; more than four are required so
            // both transitions are tested.
            openedOrClosed += wasOpen != gate.isOpen(0) ? 1 : 0;
        }
        EXPECT_GT(openedOrClosed, 4u) << "the run exercises opening and closing";

        const double worstRelative = worstRelativeDifference(audio, expected, c.numChannels, 1e-9f);
        // Not bit for bit: the plain form calls log10 and pow, the detector converts with vector
        // log2f and exp10f (within 2 ulp of the scalar calls, tested with the compressor).
        EXPECT_LT(worstRelative, 1e-5) << c.name;
        EXPECT_NEAR(gate.lastReduction, reference.lastReduction, 1e-4) << c.name;
        // With one channel, channel 1's buffer must come back bit for bit.
        if (c.numChannels == 1)
            EXPECT_EQ(audio.data[1], original.data[1]) << "mono leaves channel 1 alone";
    }
}

// A host with short blocks hands over the same record before every block. A change of any one
// field, the others kept, must still take effect at the next block, whether it glides (threshold,
// range, ratio, link) or is taken at once (hysteresis, times, detector high-pass).
TEST(Gate, EachSettingChangedAloneTakesEffectInShortBlocks)
{
    struct Case
    {
        const char* name;
        void (*change)(GateParameters&);
    };
    // Each case changes one field at the midpoint and leaves the rest as they were.
    const Case cases[] = {
        { "threshold", [](GateParameters& p) { p.threshold = -20.0f; } },
        { "hysteresis", [](GateParameters& p) { p.hysteresis = 20.0f; } },
        { "ratio", [](GateParameters& p) { p.ratio = 1.5f; } },
        { "range", [](GateParameters& p) { p.range = 10.0f; } },
        { "attack", [](GateParameters& p) { p.attack = 40.0f; } },
        { "hold", [](GateParameters& p) { p.hold = 300.0f; } },
        { "release", [](GateParameters& p) { p.release = 10.0f; } },
        { "hpf", [](GateParameters& p) { p.hpf = 1500.0f; } },
        { "link", [](GateParameters& p) { p.link = 0.0f; } },
    };

    const double rate = 48000.0;
    // 16-sample blocks; the midpoint 24000 is a multiple of 16, so the change lands on a block
    // start.
    const std::size_t length = 48000, block = 16;
    for (const auto& c : cases)
    {
        ChannelBuffer audio(2, length);
        for (int ch = 0; ch < 2; ++ch)
            audio.fill(ch, [&](std::size_t i) { return burstSignal(i, rate, ch); });
        ChannelBuffer expected = audio;

        GateParameters p = settings(-40, 4, 40, 20);
        // A non-zero hpf and a partial link make the filter and linking paths run in every case.
        p.attack = 2.0f, p.release = 80.0f, p.hpf = 100.0f, p.link = 0.6f;
        Gate gate = prepared(p, rate);
        ReferenceGate reference;
        reference.prepare(rate, p);

        for (std::size_t start = 0; start < length; start += block)
        {
            if (start == length / 2)
                c.change(p);
            gate.setParameters(p);
            reference.set(p);
            float* chunk[2] = { audio[0].data() + start, audio[1].data() + start };
            float* refChunk[2] = { expected[0].data() + start, expected[1].data() + start };
            gate.process(chunk, 2, (int)block);
            reference.process(refChunk, 2, (int)block, nullptr);
        }

        const double worstRelative = worstRelativeDifference(audio, expected, 2, 1e-9f);
        EXPECT_LT(worstRelative, 1e-5) << c.name;
    }
}

// Defaults have range 0, so the closed target clamps to 0 and gain stays 1; only the NaN sample
// changes, to 0.
TEST(Gate, DefaultsNeverAttenuate)
{
    ChannelBuffer audio(2, 48000);
    for (int ch = 0; ch < 2; ++ch)
        audio.fill(ch, [&](std::size_t i) { return burstSignal(i, 48000, ch) * 0.01f; });
    audio[1][300] = notANumber;
    ChannelBuffer expected = audio;
    expected[1][300] = 0.0f;

    Gate gate = prepared(GateParameters{});
    gate.process(audio.channels(), 2, 48000);
    EXPECT_EQ(audio.data, expected.data);
    EXPECT_EQ(gate.lastReduction, 0.0f);
}

TEST(Gate, ClosedStateReductionFollowsRatioAndRange)
{
    struct Case
    {
        float ratio, range, levelDb, expectedDb;
    };
    // Threshold -45: a closed gate attenuates (ratio - 1) dB per dB below it, at most the range.
    const Case cases[] = {
        { 4, 40, -50, 15 }, { 4, 40, -60, 40 }, { 2, 40, -55, 10 }, { 20, 40, -46, 19 },
        { 1, 40, -80, 0 },  { 4, 0, -80, 0 },   { 4, 80, -90, 80 }, { 4, 40, -44, 0 }, // above: open
    };
    // Traces from the table: ratio 20 at -46 gives 1·19 = 19 dB; ratio 1 or range 0 gives 0 dB;
    // -44 is above -45 and stays open.
    for (const auto& c : cases)
    {
        auto p = settings(-45, c.ratio, c.range);
        // The shortest attack and release let the envelope settle well within one second.
        p.attack = 0.05f;
        p.release = 5;
        Gate gate = prepared(p);
        ChannelBuffer audio(1, 48000, fromDb(c.levelDb));
        gate.process(audio.channels(), 1, 48000);

        EXPECT_NEAR(gate.lastReduction, c.expectedDb, 2e-3) << c.ratio << " " << c.range << " " << c.levelDb;
        EXPECT_NEAR(testing_support::toDb(audio[0].back() / fromDb(c.levelDb)), -c.expectedDb, 2e-3);
        // Open exactly when the level is at or above the threshold.
        EXPECT_EQ(gate.isOpen(0), c.levelDb >= -45);
    }
}

TEST(Gate, HysteresisKeepsItOpenAndHoldCountsSamples)
{
    // Key levels: -60 dB (closed), -44 (opens), -47 (inside the 3 dB band: stays open), then -49
    // (below the band). With a hold of H samples the gate closes on the (H + 1)-th consecutive
    // sample below the band: H samples after the first such sample.
    struct Case
    {
        double rate;
        float holdMs;
        long holdSamples;
    };
    const Case cases[] = { { 48000, 0, 0 },
                           { 48000, 0.125f, 6 },
                           { 48000, 60, 2880 },
                           { 44100, 2000, 88200 },
                           { 96000, 0.5f, 48 } };

    for (const auto& c : cases)
    {
        const auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * c.rate); };
        // The buffer is extended by the hold, so closing still falls inside it.
        const std::size_t length = at(1.4) + static_cast<std::size_t>(c.holdSamples);
        std::vector<float> key(length);
        for (std::size_t i = 0; i < length; ++i)
            key[i] = fromDb(i < at(0.2) ? -60 : i < at(0.5) ? -44 : i < at(1.2) ? -47 : -49);

        auto p = settings(-45, 4, 40, c.holdMs);
        p.hysteresis = 3;
        p.release = 5;
        Gate gate = prepared(p, c.rate);
        ChannelBuffer audio(1, length, 1.0f);
        // Only channel 0 is keyed; the mono path reads the first key pointer.
        const float* keys[2] = { key.data(), nullptr };
        for (std::size_t start = 0; start < length; start += 4096)
        {
            float* chunk[1] = { audio[0].data() + start };
            const float* keyChunk[2] = { keys[0] + start, nullptr };
            // 4096-sample chunks, with a shorter last chunk.
            gate.process(chunk, 1, (int)std::min<std::size_t>(4096, length - start), keyChunk);
        }
        const auto reduction = reductionOf(audio[0], 1.0f);

        // At -60 dB the target is (−45 + 60)·3 = 45, clamped to the range of 40.
        EXPECT_NEAR(reduction[at(0.2) - 1], 40.0f, 1e-3) << "closed at -60 dB";
        const long opened = testing_support::firstIndex(
            reduction, [](float r) { return r < 39.99f; }, at(0.2));
        EXPECT_GT(opened, (long)at(0.2));
        EXPECT_LT(opened, (long)at(0.21));
        // -47 lies inside the band from -48 to -45, so hold keeps reloading and the reduction
        // stays 0.
        EXPECT_EQ(reduction[at(1.2) - 1], 0.0f) << "still open after 0.7 s inside the band";

        const auto level = followerDb(key, c.rate);
        // below is the first sample under threshold - hysteresis. With a hold of 6, that sample
        // and the next five count hold from 6 down to 0, and sample below + 6 closes, so closed -
        // below = 6.
        const long below = testing_support::firstIndex(
            level, [](float y) { return y < -48.0f; }, at(0.5));
        ASSERT_GT(below, (long)at(1.2));
        const long closed = testing_support::firstIndex(
            reduction, [](float r) { return r > 0.0f; }, at(0.5));
        EXPECT_EQ(closed - below, c.holdSamples) << c.rate << " " << c.holdMs;
        EXPECT_FALSE(gate.isOpen(0));
    }
}

TEST(Gate, AttackAndReleaseTimeConstants)
{
    // Ratio 20 and range 20: from the sample it closes the target is the full 20 dB, so the
    // reduction covers 1 - 1/e of it in release * rate samples; when the key returns the
    // reduction falls to 1/e in attack * rate samples.
    for (const double rate : { 8000.0, 48000.0, 192000.0 })
    {
        // During silent key the level is -240 dB, so the target is clamped to the full 20 dB
        // range.
        auto p = settings(-30, 20, 20);
        p.attack = 5;
        p.release = 150;
        p.hold = 0;
        Gate gate = prepared(p, rate);

        const auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };
        const std::size_t length = at(3.0);
        std::vector<float> key(length);
        for (std::size_t i = 0; i < length; ++i)
            key[i] = i < at(0.1) ? 0.5f : i < at(2.5) ? 0.0f : 0.5f;

        ChannelBuffer audio(1, length, 1.0f);
        const float* keys[2] = { key.data(), nullptr };
        for (std::size_t start = 0; start < length; start += 8192)
        {
            float* chunk[1] = { audio[0].data() + start };
            const float* keyChunk[2] = { keys[0] + start, nullptr };
            gate.process(chunk, 1, (int)std::min<std::size_t>(8192, length - start), keyChunk);
        }
        const auto reduction = reductionOf(audio[0], 1.0f);

        const long closed = testing_support::firstIndex(
            reduction, [](float r) { return r > 0.0f; }, at(0.1));
        const long risen = testing_support::firstIndex(
            reduction, [](float r) { return r >= 20.0f * (1.0f - std::exp(-1.0f)); }, (std::size_t)closed);
        const double releaseSamples = 0.150 * rate, attackSamples = 0.005 * rate;
        EXPECT_NEAR(risen - closed + 1, releaseSamples, 1.0 + 2e-3 * releaseSamples) << rate;
        // With factors close to 1 the envelope's last steps fall below float resolution.
        EXPECT_NEAR(reduction[at(2.5) - 1], 20.0f, 0.05) << rate;

        const float held = reduction[at(2.5) - 1];
        const long opening = testing_support::firstIndex(
            reduction, [&](float r) { return r < held - 1e-4f; }, at(2.5));
        // The follower rises in 0.5 ms, so the level crosses the threshold within about 0.1 ms of
        // the key returning.
        EXPECT_LT(opening - (long)at(2.5), (long)(1e-4 * rate) + 2)
            << "the 0.5 ms follower reopens it at once";
        const long fallen = testing_support::firstIndex(
            reduction, [&](float r) { return r <= held * std::exp(-1.0f); }, (std::size_t)opening);
        // Falling to held/e takes attack·rate samples, e.g. 240 at 48000 Hz.
        EXPECT_NEAR(fallen - opening + 1, attackSamples, 1.0 + 2e-3 * attackSamples) << rate;
    }
}

TEST(Gate, StereoLinkFollowsTheLouderChannel)
{
    for (const float link : { 0.0f, 1.0f })
    {
        auto p = settings(-45, 4, 40);
        p.link = link;
        p.release = 5;
        Gate gate = prepared(p);
        ChannelBuffer audio(2, 9600);
        std::fill(audio[0].begin(), audio[0].end(), 0.5f);
        // 1e-5 is -100 dB: unlinked, the target is 55·3 = 165, clamped to 40; linked, channel 1
        // sees channel 0's 0.5 and opens.
        std::fill(audio[1].begin(), audio[1].end(), 1e-5f);
        gate.process(audio.channels(), 2, 9600);

        EXPECT_TRUE(gate.isOpen(0));
        EXPECT_EQ(audio[0].back(), 0.5f);
        if (link == 0.0f)
        {
            EXPECT_FALSE(gate.isOpen(1));
            EXPECT_NEAR(testing_support::toDb(audio[1].back() / 1e-5), -40.0, 1e-3);
            EXPECT_NEAR(gate.lastReduction, 40.0f, 1e-3);
        }
        else
        {
            EXPECT_TRUE(gate.isOpen(1));
            EXPECT_EQ(audio[1].back(), 1e-5f);
            EXPECT_EQ(gate.lastReduction, 0.0f);
        }
    }
}

TEST(Gate, KeyRouting)
{
    const std::size_t length = 9600;
    auto p = settings(-45, 4, 40);
    p.link = 0;
    p.release = 5;

    const auto run = [&](int numChannels, const float* const* keys)
    {
        Gate gate = prepared(p);
        ChannelBuffer audio(2, length);
        std::fill(audio[0].begin(), audio[0].end(), 1e-5f); // far below the threshold
        std::fill(audio[1].begin(), audio[1].end(), 0.5f);  // above it
        gate.process(audio.channels(), numChannels, (int)length, keys);
        // getEnvelope reads each channel's reduction envelope in dB, which the 40 dB expectations
        // bear out.
        return std::make_pair(gate.getEnvelope(0), gate.getEnvelope(1));
    };

    std::vector<float> loud(length, 0.5f), garbage(length, notANumber);
    const float* mono[2] = { loud.data(), loud.data() };
    const float* rightOnly[2] = { nullptr, garbage.data() };
    const float* monoWithJunk[2] = { loud.data(), garbage.data() };

    // Without a key, the quiet left channel closes and the loud right one stays open.
    const auto self = run(2, nullptr);
    EXPECT_NEAR(self.first, 40.0f, 1e-3);
    EXPECT_EQ(self.second, 0.0f);

    const auto shared = run(2, mono); // a mono key opens both
    EXPECT_EQ(shared.first, 0.0f);
    EXPECT_EQ(shared.second, 0.0f);

    // A NaN key sample reads as 0, so the right channel is keyed by silence and closes despite its
    // loud audio.
    const auto partial = run(2, rightOnly); // left hears itself; the right key is all NaN (silence)
    EXPECT_NEAR(partial.first, 40.0f, 1e-3);
    EXPECT_NEAR(partial.second, 40.0f, 1e-3);

    // Channel 1's NaN key is ignored because only one channel is processed.
    EXPECT_EQ(run(1, monoWithJunk).first, 0.0f) << "mono reads keyChannels[0] only";
}

TEST(Gate, ChunkedProcessingEqualsOneRun)
{
    const std::size_t length = 30000;
    ChannelBuffer audio(2, length);
    for (int ch = 0; ch < 2; ++ch)
        audio.fill(ch, [&](std::size_t i) { return burstSignal(i, 48000, ch); });

    auto p = settings(-30, 3, 30, 15);
    p.hpf = 120;
    p.link = 0.4f;
    auto changed = p;
    // Changing settings after prepare makes the smoothers glide during the run, so the glide must
    // also be identical across chunk boundaries.
    changed.threshold = -36, changed.range = 50, changed.ratio = 6, changed.link = 0.9f;

    Gate whole = prepared(p);
    whole.setParameters(changed);
    ChannelBuffer expected = audio;
    whole.process(expected.channels(), 2, (int)length);

    for (const std::vector<std::size_t>& sizes :
         std::vector<std::vector<std::size_t>>{ { 8192, 8192, 8192, 5424 }, { 1, 2, 333, 4096, 25568 } })
    {
        Gate chunked = prepared(p);
        chunked.setParameters(changed);
        ChannelBuffer out = audio;
        std::size_t start = 0;
        for (const auto n : sizes)
        {
            float* ch[2] = { out[0].data() + start, out[1].data() + start };
            chunked.process(ch, 2, (int)n);
            start += n;
        }
        ASSERT_EQ(start, length);
        // Exact equality: chunking must not change a single bit.
        EXPECT_EQ(out.data, expected.data);
        EXPECT_EQ(chunked.lastReduction, whole.lastReduction);
    }
}

TEST(Gate, ParametersAreSanitisedAndClamped)
{
    struct Case
    {
        float GateParameters::*field;
        float given, stored;
    };
    // Non-finite values fall back to the field's default (hysteresis inf gives 3, release inf
    // gives 150); finite ones are clamped to the limits shown.
    const Case cases[] = {
        { &GateParameters::threshold, notANumber, -45 },
        { &GateParameters::threshold, -100, -90 },
        { &GateParameters::threshold, 3, 0 },
        { &GateParameters::hysteresis, inf, 3 },
        { &GateParameters::hysteresis, -1, 0 },
        { &GateParameters::hysteresis, 30, 24 },
        { &GateParameters::ratio, notANumber, 4 },
        { &GateParameters::ratio, 0, 1 },
        { &GateParameters::ratio, 25, 20 },
        { &GateParameters::range, -inf, 0 },
        { &GateParameters::range, 100, 80 },
        { &GateParameters::attack, 0.01f, 0.05f },
        { &GateParameters::attack, notANumber, 5 },
        { &GateParameters::attack, 300, 200 },
        { &GateParameters::hold, notANumber, 60 },
        { &GateParameters::hold, -5, 0 },
        { &GateParameters::hold, 3000, 2000 },
        { &GateParameters::release, inf, 150 },
        { &GateParameters::release, 1, 5 },
        { &GateParameters::release, 9000, 2000 },
        { &GateParameters::hpf, notANumber, 0 },
        { &GateParameters::hpf, 3000, 2000 },
        { &GateParameters::link, notANumber, 1 },
        { &GateParameters::link, 2, 1 },
        { &GateParameters::link, -1, 0 },
    };
    for (const auto& c : cases)
    {
        GateParameters p = settings(-30, 2, 20, 10);
        p.hysteresis = 6, p.attack = 1, p.release = 50, p.hpf = 100, p.link = 0.5f;
        // A pointer to member lets one table cover every field.
        p.*c.field = c.given;
        Gate gate;
        gate.setParameters(p);
        EXPECT_EQ(gate.getParameters().*c.field, c.stored) << c.given;
    }

    const GateParameters d;
    // Defaults in field order: threshold, hysteresis, ratio, range, attack, hold, release, hpf,
    // link.
    const float expected[] = { -45, 3, 4, 0, 5, 60, 150, 0, 1 };
    const float actual[] = { d.threshold, d.hysteresis, d.ratio, d.range, d.attack,
                             d.hold,      d.release,    d.hpf,   d.link };
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), std::begin(actual)));
}

TEST(Gate, SampleRateGuardAndWorkBeforePrepare)
{
    struct Case
    {
        double given, used;
    };
    // Rates outside 8000 to 768000 Hz, or non-finite ones, fall back to 44100.
    const Case cases[] = { { 4000, 44100 }, { 1e6, 44100 },   { std::nan(""), 44100 }, { -INFINITY, 44100 },
                           { 8000, 8000 },  { 96000, 96000 }, { 768000, 768000 } };
    for (const auto& c : cases)
    {
        Gate gate;
        gate.prepare(c.given);
        EXPECT_EQ(gate.getSampleRate(), c.used) << c.given;
    }
    Gate at48;
    at48.prepare(48000);
    EXPECT_NEAR(at48.getSmootherCoefficient(), 0.997919f, 1e-6);

    // Before prepare: 44100 Hz, and the smoothers jump to their first targets.
    const auto p = settings(-35, 3, 30, 10);
    ChannelBuffer a(2, 20000);
    for (int ch = 0; ch < 2; ++ch)
        a.fill(ch, [&](std::size_t i) { return burstSignal(i, 44100, ch); });
    ChannelBuffer b = a;
    Gate unprepared;
    unprepared.setParameters(p);
    // An unprepared gate runs at 44100 Hz and must match a prepared one bit for bit.
    unprepared.process(a.channels(), 2, 20000);
    Gate reference = prepared(p, 44100);
    reference.process(b.channels(), 2, 20000);
    EXPECT_EQ(a.data, b.data);
}

TEST(Gate, UnusableArgumentsChangeNothingAndPrepareRestarts)
{
    Gate gate = prepared(settings(-45, 4, 40));
    ChannelBuffer audio(2, 4800, 1e-4f);
    gate.process(audio.channels(), 2, 4800);
    const float reduction = gate.lastReduction;
    ASSERT_GT(reduction, 0.0f);

    ChannelBuffer untouched(2, 256, 0.001f);
    float* withNull[2] = { untouched[0].data(), nullptr };
    // Three channels, zero channels, zero length, a null array and a null channel pointer must
    // each leave audio and state unchanged.
    gate.process(untouched.channels(), 3, 256);
    gate.process(untouched.channels(), 0, 256);
    gate.process(untouched.channels(), 2, 0);
    gate.process(nullptr, 1, 256);
    gate.process(withNull, 2, 256);
    EXPECT_EQ(untouched[0], std::vector<float>(256, 0.001f));
    EXPECT_EQ(untouched[1], std::vector<float>(256, 0.001f));
    EXPECT_EQ(gate.lastReduction, reduction);

    ChannelBuffer loud(2, 4800, 0.5f);
    gate.process(loud.channels(), 2, 4800);
    ASSERT_TRUE(gate.isOpen(0));
    // prepare clears the open state, hold, envelope and lastReduction.
    gate.prepare(48000);
    EXPECT_FALSE(gate.isOpen(0));
    EXPECT_FALSE(gate.isOpen(1));
    EXPECT_EQ(gate.getHoldRemaining(0), 0);
    EXPECT_EQ(gate.getEnvelope(0), 0.0f);
    EXPECT_EQ(gate.lastReduction, 0.0f);
}

TEST(Gate, HostileInputGivesFiniteNormalOutputWithoutAllocating)
{
    const std::size_t length = 8192;
    const float hostile[] = {
        notANumber, inf, -inf, 3.4e38f, -3.4e38f, 1e-40f, -1e-42f, 1e30f, 0.0f, 1e-36f
    };
    ChannelBuffer audio(2, length), key(2, length);
    for (int ch = 0; ch < 2; ++ch)
    {
        // i = 0 selects hostile[0], a NaN, for each channel, which the final check on out[0][0]
        // relies on.
        audio.fill(ch, [&](std::size_t i) { return i < 4096 ? hostile[(i * (ch + 3)) % 10] : 1e-37f; });
        key.fill(ch, [&](std::size_t i) { return i < 2048 ? hostile[(i * (ch + 7)) % 10] : 0.0f; });
    }

    for (const float hpf : { 0.0f, 2000.0f })
        for (const double rate : { 8000.0, 44100.0, 384000.0, std::nan("") })
            for (const bool keyed : { false, true })
            {
                auto p = settings(-20, 20, 80, 1);
                p.hpf = hpf, p.attack = 0.05f, p.release = 5;
                // The NaN rate exercises the 44100 fallback alongside the extreme valid rates.
                Gate gate = prepared(p, rate);
                ChannelBuffer out = audio;
                const float* keys[2] = { key[0].data(), key[1].data() };

                // Counting covers setParameters as well as process, so neither may allocate.
                testing_support::ScopedAllocationCounter allocations;
                gate.setParameters(p);
                gate.process(out.channels(), 2, (int)length, keyed ? keys : nullptr);
                EXPECT_EQ(allocations.allocations(), 0u);

                for (int ch = 0; ch < 2; ++ch)
                    EXPECT_TRUE(testing_support::allFiniteAndNormal(out[ch].data(), length))
                        << hpf << " " << rate << " " << keyed;
                EXPECT_TRUE(std::isfinite(gate.lastReduction));
                EXPECT_EQ(out[0][0], 0.0f) << "a NaN sample comes out as 0";
            }
}
