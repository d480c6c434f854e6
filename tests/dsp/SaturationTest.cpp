#include "effects/dsp/Saturation.h"

#include "support/AllocationCounter.h"
#include "support/EffectsSignals.h"
#include "support/PlainGlide.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using drovane::SmoothedBiquad;
using drovane::fx::saturate;
using drovane::fx::Saturation;
using drovane::fx::SaturationMode;

using testing_support::sameBits;

namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

/*  The saturation written the plain way, one sample at a time with the shared filter unit: the
    engine's chunked and vectorised processing must give exactly these samples. */
class PlainSaturation
{
public:
    void prepare(double rate, size_t channels)
    {
        sampleRate = std::isnan(rate) ? 1000.0 : std::max(rate, 1000.0);
        numChannels = channels >= 2 ? 2 : 1;
        smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
        pole = std::exp(-62.831856f / static_cast<float>(sampleRate));
        for (auto* unit : { &tone, &tape })
            unit->setGlide(0.01, sampleRate);
        applied = false;
        setParameters(params);
        for (auto* unit : { &tone, &tape })
        {
            unit->clear();
            unit->snap();
        }
        for (int c = 0; c < 2; ++c)
            dcIn[c] = dcOut[c] = 0.0f;
        drive.snap();
        post.snap();
        mix.snap();
    }

    void setParameters(const Saturation::Parameters& p)
    {
        if (applied && p.mode == params.mode && p.drive == params.drive && p.tone == params.tone &&
            p.mix == params.mix && p.out == params.out && p.autoGain == params.autoGain)
            return;
        params = p;
        applied = true;
        mode = std::clamp(p.mode, 0, 2);
        const float d = std::isnan(p.drive) ? 0.0f : p.drive;
        const float m = std::isnan(p.mix) ? 1.0f : p.mix;
        const float o = std::isnan(p.out) ? 0.0f : p.out;
        const float driveTarget = d < 0.0f ? 1.0f : std::pow(10.0f, std::min(d, 36.0f) / 20.0f);
        drive.retarget(driveTarget);
        mix.retarget(m < 0.0f ? 0.0f : std::min(m, 1.0f));
        const float out = o < -24.0f ? 0.063095726f : std::pow(10.0f, std::min(o, 24.0f) / 20.0f);
        const float c = p.autoGain ? Saturation::compensation(SaturationMode(mode), driveTarget) : 1.0f;
        post.retarget(out * c / driveTarget);
        const float fs = static_cast<float>(sampleRate);
        const float fmax = std::min(0.45f * fs, 30000.0f);
        tone.setTarget(SmoothedBiquad::highShelf(std::max(std::min(4000.0f, fmax), 10.0f),
                                                 std::clamp(p.tone, -12.0f, 12.0f), fs));
        tape.setTarget(mode == 1
                           ? SmoothedBiquad::lowPass(std::max(std::min(16000.0f, fmax), 10.0f), fs, 1.2f)
                           : SmoothedBiquad::identity());
    }

    void process(float* const* channels, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            drive.step(smoothing);
            post.step(smoothing);
            mix.step(smoothing);
            tone.step();
            tape.step();
            for (size_t c = 0; c < numChannels; ++c)
            {
                const float x = std::isfinite(channels[c][i]) ? channels[c][i] : 0.0f;
                const float s =
                    saturate(SaturationMode(mode), std::clamp(drive.value * x, -1000.0f, 1000.0f));
                const float d = (s - dcIn[c]) + pole * dcOut[c];
                dcIn[c] = s;
                dcOut[c] = d;
                const float t = tone.process(int(c), tape.process(int(c), d));
                channels[c][i] = x + (t * post.value - x) * mix.value;
            }
        }
    }

private:
    Saturation::Parameters params;
    bool applied = false;
    int mode = 0;
    double sampleRate = 48000.0;
    size_t numChannels = 2;
    float smoothing = 0, pole = 0;
    testing_support::PlainGlide drive{ 1, 1 }, post{ 1, 1 }, mix{ 1, 1 };
    float dcIn[2]{}, dcOut[2]{};
    SmoothedBiquad tone, tape;
};

Saturation::Parameters record(int mode, float drive, float tone = 0.0f, float mix = 1.0f, float out = 0.0f,
                              bool autoGain = true)
{
    return { mode, drive, tone, mix, out, autoGain };
}

struct Stereo
{
    std::vector<float> left, right;
    float* channels[2];

    Stereo(std::vector<float> l, std::vector<float> r) : left(std::move(l)), right(std::move(r))
    {
        channels[0] = left.data();
        channels[1] = right.data();
    }

    explicit Stereo(size_t n) : Stereo(std::vector<float>(n), std::vector<float>(n)) {}
};

/** A vocal-like test signal with a little of everything: partials, noise and level changes. */
Stereo program(size_t n, double rate, float level = 0.5f)
{
    Stereo s(n);
    unsigned seed = 1;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
        const float swell = static_cast<float>(0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t));
        const float tone =
            static_cast<float>(std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 3500.0 * t));
        s.left[i] = level * swell * (tone + noise);
        s.right[i] = level * swell * (0.8f * tone - noise);
    }
    return s;
}

/** Runs a mono copy of a sine through a prepared engine and returns its gain at that frequency. */
double measuredGain(Saturation& engine, double frequency, double rate, float amplitude = 1e-3f)
{
    const size_t n = static_cast<size_t>(rate * 0.25);
    auto signal = testing_support::sine(frequency, rate, n, amplitude);
    float* channels[2] = { signal.data(), nullptr };
    engine.process(channels, n);
    const size_t settle = n / 2; // past the DC blocker's and the filters' start-up
    return testing_support::amplitudeAt(signal.data() + settle, n - settle, frequency, rate) / amplitude;
}

double cookbookMagnitudeDb(const SmoothedBiquad::Coefficients& c, double f, double fs)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    const auto h = (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
    return 20.0 * std::log10(std::abs(h));
}
} // namespace

//==============================================================================
TEST(Saturate, WorkedValuesOfTheThreeCurves)
{
    struct Case
    {
        SaturationMode mode;
        float x, expected, tolerance;
    };
    const Case cases[] = {
        { SaturationMode::Tube, 0.0f, 0.0f, 0.0f },        { SaturationMode::Tube, 1.0f, 0.64187f, 1e-5f },
        { SaturationMode::Tube, -1.0f, -0.93623f, 1e-5f }, { SaturationMode::Tube, 50.0f, 0.8032f, 1e-4f },
        { SaturationMode::Tube, -50.0f, -1.3244f, 1e-4f }, { SaturationMode::Tape, 1.0f, 0.76159f, 1e-5f },
        { SaturationMode::Tape, 0.0f, 0.0f, 0.0f },        { SaturationMode::Clip, 1.0f, 0.85185f, 1e-5f },
        { SaturationMode::Clip, 1.5f, 1.0f, 0.0f },        { SaturationMode::Clip, -2.0f, -1.0f, 0.0f },
        { SaturationMode::Clip, 1000.0f, 1.0f, 0.0f },     { SaturationMode(7), 3.5f, 3.5f, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(saturate(c.mode, c.x), c.expected, c.tolerance) << int(c.mode) << " at " << c.x;

    // Each curve leaves small signals at their level: slope 1 through the origin.
    for (const auto mode : { SaturationMode::Tube, SaturationMode::Tape, SaturationMode::Clip })
        EXPECT_NEAR(saturate(mode, 1e-4f) / 1e-4f, 1.0f, 1e-3f) << int(mode);
    // The clipper meets its limits with zero slope.
    EXPECT_NEAR(saturate(SaturationMode::Clip, 1.499f), 1.0f, 1e-5f);
}

TEST(Saturate, TapeAndClipAreOddAndTubeIsAsymmetric)
{
    for (float x = 0.0f; x < 4.0f; x += 0.0137f)
    {
        EXPECT_EQ(saturate(SaturationMode::Tape, -x), -saturate(SaturationMode::Tape, x)) << x;
        EXPECT_EQ(saturate(SaturationMode::Clip, -x), -saturate(SaturationMode::Clip, x)) << x;
    }
    // Tube compresses the negative half less and reaches further: the source of its even
    // harmonics and of the DC offset the blocker removes.
    EXPECT_LT(saturate(SaturationMode::Tube, 2.0f), -saturate(SaturationMode::Tube, -2.0f));
}

TEST(SaturationCompensation, WorkedValuesAndSilentCurve)
{
    struct Case
    {
        SaturationMode mode;
        float driveDb, expected;
    };
    const Case cases[] = { { SaturationMode::Tube, 0, 1.0115f },  { SaturationMode::Tape, 0, 1.0157f },
                           { SaturationMode::Clip, 0, 1.0071f },  { SaturationMode::Tube, 12, 1.1794f },
                           { SaturationMode::Tape, 12, 1.2293f }, { SaturationMode::Clip, 12, 1.1240f } };
    for (const auto& c : cases)
        EXPECT_NEAR(Saturation::compensation(c.mode, std::pow(10.0f, c.driveDb / 20.0f)), c.expected, 2e-4f)
            << int(c.mode) << " at " << c.driveDb << " dB";

    // A drive gain of 0 gives no usable curve output: the factor stays 1.
    EXPECT_EQ(Saturation::compensation(SaturationMode::Tape, 0.0f), 1.0f);
}

TEST(SaturationCompensation, IsExactlyThePlainSumOverTheCurve)
{
    // The level match written out sample by sample with saturate(): the same bits for every mode
    // (an unknown one passes the sine on) and drive gains across and beyond the range, including
    // ones that are not finite.
    auto plain = [](SaturationMode mode, float driveGain)
    {
        double sumSine = 0.0, sumCurve = 0.0;
        for (int i = 0; i < 64; ++i)
        {
            const float s = std::sin((static_cast<float>(i) + 0.5f) * 6.2831855f * 0.015625f) * 0.2511886f;
            const float y = saturate(mode, driveGain * s) / driveGain;
            sumSine += static_cast<double>(s * s);
            sumCurve += static_cast<double>(y * y);
        }
        return sumCurve > 0.0 ? static_cast<float>(std::sqrt(sumSine / sumCurve)) : 1.0f;
    };
    std::vector<float> gains = { 0.0f, -1.0f, 1e-30f, 1e30f, inf, -inf, notANumber };
    for (float dB = 0.0f; dB <= 36.0f; dB += 0.37f)
        gains.push_back(std::pow(10.0f, dB / 20.0f));
    for (const int mode : { 0, 1, 2, 3 })
        for (const float g : gains)
        {
            const float expected = plain(SaturationMode(mode), g);
            const float actual = Saturation::compensation(SaturationMode(mode), g);
            EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(float)), 0) << "mode " << mode << ", gain " << g;
        }
}

//==============================================================================
TEST(Saturation, MatchesThePlainPerSampleFormThroughGlidesModesAndBlockSizes)
{
    // Parameter changes every few blocks (so the glides run and come to rest), odd block sizes,
    // every mode, mono and stereo, several working rates: the engine's samples are exactly the
    // plain form's.
    const Saturation::Parameters changes[] = {
        record(0, 0.0f),
        record(0, 18.0f, 3.0f, 0.7f, -2.0f),
        record(1, 24.0f, -6.0f, 1.0f, 4.0f),
        record(1, 24.0f, -6.0f, 1.0f, 4.0f, false),
        record(2, 9.0f, 6.0f, 0.5f),
        record(2, 30.0f, 12.0f, 1.0f, -30.0f),
        record(0, 6.0f, -12.0f, 0.0f),
    };
    const size_t blockSizes[] = { 1, 7, 64, 65, 333, 1024, 3, 0, 2047 };

    for (const double rate : { 32000.0, 176400.0, 192000.0, 1536000.0 })
        for (const size_t channels : { size_t(1), size_t(2) })
        {
            Saturation engine;
            PlainSaturation plain;
            engine.setParameters(record(1, 12.0f));
            plain.setParameters(record(1, 12.0f));
            engine.prepare(rate, channels);
            plain.prepare(rate, channels);

            // The silent tail takes the filters' outputs below their 1e-20 floor.
            auto input = program(100000, rate);
            std::fill(input.left.begin() + 55000, input.left.end(), 0.0f);
            std::fill(input.right.begin() + 55000, input.right.end(), 0.0f);
            Stereo a(input.left, input.right), b(input.left, input.right);
            testing_support::fx::runInLockstep(engine, plain, a, b, blockSizes, 4, changes);
            EXPECT_TRUE(sameBits(a.left, b.left)) << rate << " Hz, " << channels << " channels";
            EXPECT_TRUE(sameBits(a.right, b.right)) << rate << " Hz, " << channels << " channels";
            if (channels == 1)
                EXPECT_TRUE(sameBits(a.right, input.right)); // a mono instance leaves channel 1 alone
        }
}

TEST(Saturation, MatchesThePlainFormThroughLongSilencesAndLongStaysInOneMode)
{
    // Stays long enough for the tape low-pass to come to rest on its pass-through (every mode but
    // Tape) and for the filters' outputs to decay below their 1e-20 floor in silence, then sound
    // again and a switch into Tape, which picks up the pass-through's history; short blocks after
    // every change and a last chunk of one sample or more before it. The engine's samples are
    // exactly the plain form's.
    struct Case
    {
        int restingMode;
        size_t channels;
    };
    const Case cases[] = { { 0, 2 }, { 2, 2 }, { 0, 1 }, { 2, 1 } };
    const double rate = 32000.0;
    const size_t stay = 40000; // 1.25 s: the 10 ms glides finish, silence reaches the floor
    const size_t blockSizes[] = { 1, 2, 63, 64, 65, 1, 3, 200, 2, 1000 };

    for (const auto& c : cases)
    {
        Saturation engine;
        PlainSaturation plain;
        engine.setParameters(record(c.restingMode, 12.0f, 4.0f, 0.9f));
        plain.setParameters(record(c.restingMode, 12.0f, 4.0f, 0.9f));
        engine.prepare(rate, c.channels);
        plain.prepare(rate, c.channels);

        // Per stay: the mode, whether the stay ends in silence, and whether its last block is one
        // sample long (so that the last chunk before a switch is one sample or longer).
        struct Stay
        {
            int mode;
            bool silentEnd, lastBlockOfOne;
        };
        const Stay stays[] = { { c.restingMode, true, false },  { 1, false, false },
                               { c.restingMode, false, true },  { 1, false, false },
                               { c.restingMode, false, false }, { 1, true, true },
                               { c.restingMode, true, true },   { 1, false, false } };
        Stereo input = program(stay * std::size(stays), rate);
        for (size_t s = 0; s < std::size(stays); ++s)
            if (stays[s].silentEnd)
                for (size_t i = s * stay + stay / 4; i < (s + 1) * stay; ++i)
                    input.left[i] = input.right[i] = 0.0f;
        Stereo a(input.left, input.right), b(input.left, input.right);

        size_t position = 0, block = 0;
        for (size_t s = 0; s < std::size(stays); ++s)
        {
            engine.setParameters(record(stays[s].mode, 12.0f, 4.0f, 0.9f));
            plain.setParameters(record(stays[s].mode, 12.0f, 4.0f, 0.9f));
            for (size_t end = (s + 1) * stay; position < end; ++block)
            {
                const size_t left = end - position, size = blockSizes[block % std::size(blockSizes)];
                const size_t n = ! stays[s].lastBlockOfOne ? std::min(size, left)
                                 : left == 1               ? 1
                                                           : std::min(size, left - 1);
                float* pa[2] = { a.left.data() + position, a.right.data() + position };
                float* pb[2] = { b.left.data() + position, b.right.data() + position };
                engine.process(pa, n);
                plain.process(pb, n);
                position += n;
            }
            block = 0; // every stay starts with the short blocks
        }
        EXPECT_TRUE(sameBits(a.left, b.left))
            << "mode " << c.restingMode << ", " << c.channels << " channels";
        EXPECT_TRUE(sameBits(a.right, b.right))
            << "mode " << c.restingMode << ", " << c.channels << " channels";
    }
}

TEST(Saturation, BlockSizeDoesNotChangeTheOutput)
{
    const double rate = 192000.0;
    auto input = program(50000, rate);

    Saturation whole;
    whole.setParameters(record(0, 15.0f, 2.0f, 0.9f));
    whole.prepare(rate, 2);
    Stereo reference(input.left, input.right);
    whole.process(reference.channels, 50000);

    for (const size_t blockSize : { size_t(1), size_t(3), size_t(64), size_t(4097), size_t(20000) })
    {
        Saturation engine;
        engine.setParameters(record(0, 15.0f, 2.0f, 0.9f));
        engine.prepare(rate, 2);
        Stereo out(input.left, input.right);
        for (size_t p = 0; p < 50000; p += blockSize)
        {
            float* ch[2] = { out.left.data() + p, out.right.data() + p };
            engine.process(ch, 0); // an empty block changes nothing
            engine.process(ch, std::min(blockSize, 50000 - p));
        }
        EXPECT_TRUE(sameBits(out.left, reference.left)) << blockSize;
        EXPECT_TRUE(sameBits(out.right, reference.right)) << blockSize;
    }
}

TEST(Saturation, PostGainUndoesTheDriveOrMatchesTheLevel)
{
    const double rate = 192000.0;
    for (const int mode : { 0, 1, 2 })
    {
        // Without auto gain the drive is undone linearly: small signals keep their level.
        Saturation plain;
        plain.setParameters(record(mode, 12.0f, 0.0f, 1.0f, 0.0f, false));
        plain.prepare(rate, 1);
        const double withoutMatch = measuredGain(plain, 1000.0, rate);
        EXPECT_NEAR(withoutMatch, 1.0, 2e-3) << mode;

        // With it, the post gain grows by the curve's compensation (1.2293 for Tape at 12 dB).
        Saturation matched;
        matched.setParameters(record(mode, 12.0f));
        matched.prepare(rate, 1);
        const double ratio = measuredGain(matched, 1000.0, rate) / withoutMatch;
        EXPECT_NEAR(ratio, Saturation::compensation(SaturationMode(mode), std::pow(10.0f, 0.6f)), 1e-4)
            << mode;
        if (mode == 1)
            EXPECT_NEAR(ratio, 1.2293, 2e-4);
    }

    // The level match keeps a -12 dBFS sine's RMS level through the curve. The clipper's output
    // is a cubic of the sine, whose RMS the 64-point measurement captures exactly.
    Saturation engine;
    engine.setParameters(record(2, 12.0f));
    engine.prepare(rate, 1);
    const size_t n = 96000;
    auto sine = testing_support::sine(1000.0, rate, n, 0.2511886);
    const double inputRms = testing_support::rms(sine.data() + n / 2, n / 2);
    float* channels[1] = { sine.data() };
    engine.process(channels, n);
    EXPECT_NEAR(testing_support::toDb(testing_support::rms(sine.data() + n / 2, n / 2) / inputRms), 0.0,
                0.01);
}

TEST(Saturation, DriveBelowZeroCountsAsZeroAndDriveZeroIsNeutralForSmallSignals)
{
    const double rate = 192000.0;
    auto run = [&](float drive)
    {
        Saturation engine;
        engine.setParameters(record(2, drive, 0.0f, 1.0f, 0.0f, false));
        engine.prepare(rate, 2);
        Stereo s = program(20000, rate, 0.8f);
        engine.process(s.channels, 20000);
        return s.left;
    };
    EXPECT_TRUE(sameBits(run(-10.0f), run(0.0f)));
    EXPECT_TRUE(sameBits(run(-inf), run(0.0f)));
    EXPECT_TRUE(sameBits(run(inf), run(36.0f)));
    EXPECT_TRUE(sameBits(run(99.0f), run(36.0f)));

    Saturation engine;
    engine.setParameters(record(2, 0.0f, 0.0f, 1.0f, 0.0f, false));
    engine.prepare(rate, 1);
    EXPECT_NEAR(measuredGain(engine, 2000.0, rate), 1.0, 1e-3);
}

TEST(Saturation, OutputGainBounds)
{
    const double rate = 192000.0;
    struct Case
    {
        float outDb;
        double gain;
    };
    const Case cases[] = { { 0.0f, 1.0 },         { -24.0f, 0.063095726 }, { -30.0f, 0.063095726 },
                           { -inf, 0.063095726 }, { 24.0f, 15.848932 },    { 40.0f, 15.848932 },
                           { inf, 15.848932 },    { -6.0f, 0.50118723 } };
    for (const auto& c : cases)
    {
        Saturation engine;
        engine.setParameters(record(2, 0.0f, 0.0f, 1.0f, c.outDb, false));
        engine.prepare(rate, 1);
        EXPECT_NEAR(measuredGain(engine, 2000.0, rate) / c.gain, 1.0, 1e-3) << c.outDb;
    }
}

TEST(Saturation, DcBlockerRemovesTheTubeCurvesOffsetWithATenHertzCorner)
{
    const double rate = 192000.0;
    Saturation engine;
    engine.setParameters(record(0, 6.0f, 0.0f, 1.0f, 0.0f, false));
    engine.prepare(rate, 1);

    const size_t n = static_cast<size_t>(rate * 0.2);
    std::vector<float> constant(n, 0.3f);
    float* channels[1] = { constant.data() };
    engine.process(channels, n);

    // The curve turns the constant into a constant; the blocker lets its step through and decays
    // it with the time constant of a 10 Hz corner (15.9 ms).
    const float first = constant[0];
    EXPECT_GT(first, 0.1f);
    const size_t tau = static_cast<size_t>(rate / (2 * M_PI * 10.0));
    EXPECT_NEAR(constant[tau] / first, std::exp(-1.0), 2e-3);
    EXPECT_LT(std::fabs(constant[n - 1]), 1e-4f * first);
}

TEST(Saturation, ToneShelfAndTapeLowPassMeasured)
{
    // Tiny signals through the clipper are linear, so the engine's gain is the filters' gain.
    struct Case
    {
        double hostRate;
        int mode;
        float toneDb;
    };
    const Case cases[] = { { 48000, 2, 12.0f }, { 44100, 1, 0.0f },  { 44100, 1, -6.0f },
                           { 8000, 1, 6.0f },   { 384000, 1, 0.0f }, { 48000, 2, notANumber },
                           { 48000, 2, inf },   { 48000, 0, -inf } };
    for (const auto& c : cases)
    {
        const double rate = c.hostRate * 4;
        const float fs = static_cast<float>(rate);
        const float fmax = std::min(0.45f * fs, 30000.0f);
        const float shelfDb = std::isnan(c.toneDb) ? -36.0f : std::clamp(c.toneDb, -12.0f, 12.0f);
        const auto shelf = SmoothedBiquad::highShelf(4000.0f, shelfDb, fs);
        const auto lowPass = SmoothedBiquad::lowPass(std::min(16000.0f, fmax), fs, 1.2f);

        for (const double f : { 200.0, 1000.0, 4000.0, 12000.0, 16000.0, 20000.0 })
        {
            if (f >= 0.45 * c.hostRate * 4 || f > c.hostRate * 0.5)
                continue;
            Saturation engine;
            engine.setParameters(record(c.mode, 0.0f, c.toneDb, 1.0f, 0.0f, false));
            engine.prepare(rate, 1);
            double expected = cookbookMagnitudeDb(shelf, f, rate);
            if (c.mode == 1)
                expected += cookbookMagnitudeDb(lowPass, f, rate);
            EXPECT_NEAR(testing_support::toDb(measuredGain(engine, f, rate)), expected, 0.02)
                << c.hostRate << " Hz host, mode " << c.mode << ", tone " << c.toneDb << ", at " << f;
        }
    }

    // The worked points: the shelf is half way (+6 dB) at its 4 kHz corner, and the Q 0.6
    // low-pass is at 20 log10(0.6) at 16 kHz, here at 176.4 kHz.
    Saturation shelf;
    shelf.setParameters(record(2, 0.0f, 12.0f, 1.0f, 0.0f, false));
    shelf.prepare(192000.0, 1);
    EXPECT_NEAR(testing_support::toDb(measuredGain(shelf, 4000.0, 192000.0)), 6.0, 0.02);
    Saturation tape;
    tape.setParameters(record(1, 0.0f, 0.0f, 1.0f, 0.0f, false));
    tape.prepare(176400.0, 1);
    EXPECT_NEAR(testing_support::toDb(measuredGain(tape, 16000.0, 176400.0)), 20 * std::log10(0.6), 0.02);
}

TEST(Saturation, MixZeroReturnsTheCleanedDryInputExactly)
{
    Saturation engine;
    engine.setParameters(record(0, 30.0f, 12.0f, 0.0f, 20.0f));
    engine.prepare(192000.0, 2);
    Stereo s = program(5000, 192000.0, 2.0f);
    s.left[10] = notANumber;
    s.right[11] = inf;
    s.left[12] = -inf;
    auto expectedLeft = s.left, expectedRight = s.right;
    expectedLeft[10] = expectedRight[11] = expectedLeft[12] = 0.0f;
    engine.process(s.channels, 5000);
    EXPECT_TRUE(sameBits(s.left, expectedLeft));
    EXPECT_TRUE(sameBits(s.right, expectedRight));
}

TEST(Saturation, EqualRecordIsIgnoredAndPrepareStartsOnTarget)
{
    const double rate = 192000.0;
    auto input = program(30000, rate);

    // One engine hears the record once per block, the other only when it changes: a repeated
    // equal record must not restart or disturb anything.
    Saturation everyBlock, onChange;
    everyBlock.prepare(rate, 2);
    onChange.prepare(rate, 2);
    Stereo a(input.left, input.right), b(input.left, input.right);
    for (size_t p = 0; p < 30000; p += 500)
    {
        const auto r = p < 10000 ? record(1, 20.0f, 4.0f, 0.6f) : record(2, 8.0f);
        everyBlock.setParameters(r);
        if (p == 0 || p == 10000)
            onChange.setParameters(r);
        float* pa[2] = { a.left.data() + p, a.right.data() + p };
        float* pb[2] = { b.left.data() + p, b.right.data() + p };
        everyBlock.process(pa, 500);
        onChange.process(pb, 500);
    }
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));

    // prepare re-applies the stored record, clears every state and snaps every glide: a used
    // engine prepared again behaves as a fresh one given the same record.
    Saturation fresh;
    fresh.setParameters(record(2, 8.0f));
    fresh.prepare(rate, 2);
    everyBlock.prepare(rate, 2);
    Stereo c(input.left, input.right), d(input.left, input.right);
    fresh.process(c.channels, 30000);
    everyBlock.process(d.channels, 30000);
    EXPECT_TRUE(sameBits(c.left, d.left));
    EXPECT_EQ(everyBlock.getParameters().drive, 8.0f);
}

TEST(Saturation, NotANumberParametersActAsDefaultsAndNeverLatch)
{
    const double rate = 192000.0;
    auto input = program(20000, rate);
    auto run = [&](const Saturation::Parameters& first, const Saturation::Parameters& second)
    {
        Saturation engine;
        engine.setParameters(first);
        engine.prepare(rate, 2);
        Stereo s(input.left, input.right);
        float* head[2] = { s.left.data(), s.right.data() };
        engine.process(head, 10000);
        engine.setParameters(second);
        float* tail[2] = { s.left.data() + 10000, s.right.data() + 10000 };
        engine.process(tail, 10000);
        return s;
    };

    // A drive, mix or output that is not a number acts as 0 dB, fully wet and 0 dB.
    const auto withNan =
        run(record(1, notANumber, 3.0f, notANumber, notANumber), record(1, 12.0f, 3.0f, 0.5f, -3.0f));
    const auto withDefaults = run(record(1, 0.0f, 3.0f, 1.0f, 0.0f), record(1, 12.0f, 3.0f, 0.5f, -3.0f));
    EXPECT_TRUE(sameBits(withNan.left, withDefaults.left));
    EXPECT_TRUE(sameBits(withNan.right, withDefaults.right));
    EXPECT_TRUE(testing_support::allFiniteAndNormal(withNan.left.data(), 20000));

    // Arriving mid-stream, they glide to the defaults like any other change.
    const auto lateNan =
        run(record(0, 12.0f, 0.0f, 0.5f), record(0, notANumber, 0.0f, notANumber, notANumber));
    const auto lateDefaults = run(record(0, 12.0f, 0.0f, 0.5f), record(0, 0.0f, 0.0f, 1.0f, 0.0f));
    EXPECT_TRUE(sameBits(lateNan.left, lateDefaults.left));

    // Out-of-range modes clamp to Tube and Clip; infinite mixes clamp to dry and wet.
    EXPECT_TRUE(
        sameBits(run(record(-4, 9.0f), record(-4, 9.0f)).left, run(record(0, 9.0f), record(0, 9.0f)).left));
    EXPECT_TRUE(
        sameBits(run(record(12, 9.0f), record(12, 9.0f)).left, run(record(2, 9.0f), record(2, 9.0f)).left));
    EXPECT_TRUE(sameBits(run(record(0, 9.0f, 0, inf), record(0, 9.0f, 0, -inf)).left,
                         run(record(0, 9.0f, 0, 1.0f), record(0, 9.0f, 0, 0.0f)).left));
}

TEST(Saturation, RealTimeSafeAndSanitisesHostileInput)
{
    for (const size_t channels : { size_t(1), size_t(2) })
        for (const int mode : { 0, 1, 2 })
        {
            Saturation engine;
            engine.prepare(192000.0, channels);
            Stereo s(20000);
            for (size_t i = 0; i < 20000; ++i)
            {
                const float values[] = { notANumber, inf,    -inf,    3e38f, -3e38f,
                                         1e30f,      1e-42f, -1e-40f, 0.0f,  1.0f };
                s.left[i] = i < 4000 ? values[i % 10] : (i < 8000 ? 0.9f * std::sin(0.01f * float(i)) : 0.0f);
                s.right[i] = i < 4000 ? values[(i + 3) % 10] : 0.0f;
            }
            const Stereo input(s.left, s.right);

            testing_support::ScopedAllocationCounter counter;
            engine.setParameters(record(mode, 36.0f, 12.0f, 1.0f, 24.0f));
            engine.process(s.channels, 10000);
            engine.setParameters(record(mode, 0.0f, -12.0f, 0.5f, -24.0f));
            float* rest[2] = { s.left.data() + 10000, s.right.data() + 10000 };
            engine.process(rest, 10000);
            EXPECT_EQ(counter.allocations(), 0u);

            // Everything is finite and normal, including the silent tail, except where a
            // subnormal input sample passes through the dry share.
            for (size_t c = 0; c < channels; ++c)
            {
                const auto& in = c == 0 ? input.left : input.right;
                const auto& out = c == 0 ? s.left : s.right;
                for (size_t i = 0; i < 20000; ++i)
                    if (std::fpclassify(in[i]) != FP_SUBNORMAL)
                        ASSERT_TRUE(testing_support::allFiniteAndNormal(&out[i], 1))
                            << "mode " << mode << " channel " << c << " sample " << i << " = " << out[i];
            }
        }
}

TEST(Saturation, PrepareBoundsRateAndChannels)
{
    Saturation engine;
    engine.prepare(500.0, 0);
    EXPECT_EQ(engine.getSampleRate(), 1000.0);
    EXPECT_EQ(engine.getNumChannels(), 1u);
    engine.prepare(std::nan(""), 6);
    EXPECT_EQ(engine.getSampleRate(), 1000.0);
    EXPECT_EQ(engine.getNumChannels(), 2u);

    Stereo s = program(4000, 1000.0);
    engine.setParameters(record(1, 20.0f, 6.0f));
    engine.process(s.channels, 4000);
    EXPECT_TRUE(testing_support::allFiniteAndNormal(s.left.data(), 4000));
}
