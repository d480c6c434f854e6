/*
 * Unit tests for the de-esser, which measures a band with a detector biquad, turns its level above
 * a threshold into a reduction in dB, and glides a cut biquad toward the design for that
 * reduction. Helpers build parameter records, prepared instances and stereo runs that re-send the
 * record before every block. A plain per-sample reference built on a twin instance's designs is
 * compared bit for bit with the real one. Other tests check the ratio law, the 16-sample update
 * cadence, the 0.005 dB redesign rule, bounds on parameters and rate, mono handling, non-finite
 * input and that processing allocates nothing.
 */
#include "dynamics/dsp/DeEsser.h"

#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

using drovane::DeEsser;
using drovane::SmoothedBiquad;

namespace
{
// Used where a test feeds NaN as a parameter or sample; a NaN never compares equal, which the
// record-comparison test relies on.
constexpr float quietNan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Gain in dB of a biquad at frequency f, from its transfer function evaluated on the unit circle
// at angle 2*pi*f/fs.
double magnitudeDb(const SmoothedBiquad::Coefficients& c, double f, double fs)
{
    // z here is e^(-jw), so it plays the role of z^-1 in the numerator and denominator below.
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    // The denominator adds a1 and a2, so the coefficients are read in the form y = b.x - a1.y1 -
    // a2.y2.
    const auto h = (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
    return 20.0 * std::log10(std::abs(h));
}

// Exact comparison: a design counts as unchanged only if all five coefficients match bit for bit.
bool sameCoefficients(const SmoothedBiquad::Coefficients& a, const SmoothedBiquad::Coefficients& b)
{
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

// relative and shelf default to off, so most tests run absolute detection with the bell shape.
DeEsser::Parameters parameters(float freq, float threshold, float ratio, float range, bool relative = false,
                               bool shelf = false)
{
    DeEsser::Parameters p;
    p.freq = freq;
    p.threshold = threshold;
    p.ratio = ratio;
    p.range = range;
    p.relative = relative;
    p.shelf = shelf;
    return p;
}

// The record is set before prepare, so prepare designs the filters from it and the tests start
// with no glide.
DeEsser prepared(const DeEsser::Parameters& p, double rate = 48000.0, int channels = 2)
{
    DeEsser deEsser;
    deEsser.setParameters(p);
    deEsser.prepare(rate, channels);
    return deEsser;
}

// The helpers always process two channel buffers, even for a mono instance.
struct Stereo
{
    std::vector<float> left, right;
};

// Processes in blocks of blockSize, handing the same record over before every block as the
// plug-in does; returns the output.
Stereo run(DeEsser& deEsser, Stereo in, int blockSize = 256)
{
    // The last block may be short, for example 1000 samples in blocks of 256 ends with a block of
    // 232.
    const auto total = static_cast<int>(in.left.size());
    for (int start = 0; start < total; start += blockSize)
    {
        float* channels[2] = { in.left.data() + start, in.right.data() + start };
        // Re-sending an unchanged record must have no effect, so these runs equal a single
        // setParameters call.
        deEsser.setParameters(deEsser.getParameters());
        deEsser.process(channels, std::min(blockSize, total - start));
    }
    return in;
}

// A quarter-rate tone at 45 degrees: every sample has the same magnitude, and a band-pass at
// a quarter of the rate passes it unchanged, so the band level is exactly that magnitude.
std::vector<float> flatQuarterRateTone(double levelDb, std::size_t length)
{
    // levelDb -12 gives a magnitude of about 0.251.
    const double magnitude = std::pow(10.0, levelDb / 20.0);
    // The sqrt(2) makes up for sin(pi/4) = 0.707: the samples alternate between +magnitude and
    // -magnitude with nothing in between.
    return testing_support::sine(12000.0, 48000.0, length, magnitude * std::sqrt(2.0), M_PI / 4);
}

/*  The de-esser written out sample by sample in the plainest form, for comparison: both filters
    stepped every sample and run channel by channel. The designs come from a twin de-esser that is
    given the same records but never processes; the records must lie inside the bounds. */
class ReferenceDeEsser
{
public:
    // The twin is prepared exactly like the real de-esser, so copying its detector and cut filter
    // gives identical starting state and coefficients.
    ReferenceDeEsser(const DeEsser::Parameters& p, double rate, int channels)
    {
        twin.setParameters(p);
        twin.prepare(rate, channels);
        // Copies the filters with their designs and state; from here on only these copies process
        // audio, and the twin serves only to design.
        detector = twin.getDetector();
        cutter = twin.getCutFilter();
        numChannels = twin.getNumChannels();
        apply(p);
    }

    // Mirrors the real de-esser: an equal record is ignored, so the cut is not marked for
    // redesign. A record with a NaN field never compares equal and therefore always gets through.
    void setParameters(const DeEsser::Parameters& p)
    {
        if (p == twin.getParameters())
            return;
        twin.setParameters(p);
        // Only the detector's target moves right away and it glides from where it is; the cut
        // waits for the dirty flag at the next update point.
        detector.setTarget(twin.getDetector().getTarget());
        apply(p);
    }

    void process(float* const* channels, int numSamples)
    {
        // Each sample runs the same order: step the glides, detect, follow the envelopes, update
        // the reduction every 16th sample, then apply the cut with any new target.
        for (int i = 0; i < numSamples; ++i)
        {
            // Both filters step every sample, even when at rest; the real de-esser may skip
            // resting filters, and the matching test shows this makes no difference to the output.
            detector.step();
            cutter.step();
            // x holds at most two channels, so numChannels must be 1 or 2.
            float x[2]{}, bandLevel = 0.0f, fullLevel = 0.0f;
            for (int c = 0; c < numChannels; ++c)
            {
                x[c] = channels[c][i];
                // The band level is the larger of the detector's absolute outputs across channels,
                // so a loud side drives the reduction for both.
                bandLevel = std::max(bandLevel, std::fabs(detector.process(c, x[c])));
                fullLevel = std::max(fullLevel, std::fabs(x[c]));
            }
            // One-pole follower: a rising level uses the attack coefficient and a falling one the
            // release. With coefficient a, the envelope moves (1 - a) of the gap each sample.
            band += (bandLevel - band) * (bandLevel > band ? 1.0f - attack : 1.0f - release);
            full += (fullLevel - full) * (fullLevel > full ? 1.0f - attack : 1.0f - release);
            // since counts samples across calls, so update points fall every 16 samples from
            // prepare whatever the block sizes.
            if (++since >= 16)
            {
                since = 0;
                // The 1e-12 floor keeps the logarithm finite on silence; it corresponds to -240
                // dB.
                float u = 20.0f * std::log10(std::max(1.0e-12f, band));
                if (relative)
                    u -= 20.0f * std::log10(std::max(1.0e-12f, full));
                // For example, with threshold -24, ratio 4 and a band at -12: 0.75 x 12 = 9 dB. A
                // level under the threshold gives 0, and the result is capped at range.
                const float reduction = std::min(std::max(0.0f, slope * (u - threshold)), range);
                // The cut is redesigned on the first update after a record change, when the
                // reduction has moved more than 0.005 dB, or when it has just returned to exactly
                // 0, so that a slow creep toward zero still ends on a neutral cut.
                if (dirty || std::fabs(reduction - cutReduction) > 0.005f ||
                    (reduction == 0.0f && cutReduction != 0.0f))
                {
                    // The twin designs the cut for the reduction with its current record, and the
                    // cutter glides toward it from its present coefficients.
                    cutter.setTarget(twin.cut(reduction));
                    cutReduction = reduction;
                    dirty = false;
                }
            }
            // The cut uses the input saved in x, not the buffer, because the loop above only read
            // it.
            for (int c = 0; c < numChannels; ++c)
                channels[c][i] = cutter.process(c, x[c]);
        }
    }

private:
    // Turns a record into the follower coefficients and the static law, and marks the cut for
    // redesign at the next update point.
    void apply(const DeEsser::Parameters& p)
    {
        // exp(-1/(ms * rate / 1000)): the per-sample coefficient of a time constant of ms
        // milliseconds, for example about 0.9794 for 1 ms at 48 kHz.
        const auto coefficient = [&](float ms)
        { return std::exp(-1.0f / static_cast<float>(ms * twin.getSampleRate() * 0.001)); };
        attack = coefficient(p.attack);
        release = coefficient(p.release);
        // Ratio 4 gives slope 0.75, and ratio 1 gives 0, so nothing is reduced.
        slope = 1.0f - 1.0f / p.ratio;
        threshold = p.threshold;
        range = p.range;
        relative = p.relative;
        dirty = true;
    }

    DeEsser twin;
    SmoothedBiquad detector, cutter;
    int numChannels = 2, since = 0;
    float attack = 0.0f, release = 0.0f, slope = 0.0f, threshold = 0.0f, range = 0.0f;
    // cutReduction is the reduction of the last cut design, which is not always the current
    // reduction.
    float band = 0.0f, full = 0.0f, cutReduction = 0.0f;
    // dirty starts true, so the first update point designs the cut even when the reduction is 0.
    bool relative = false, dirty = true;
};

// Uses the cut's current coefficients, so the result is the gain in effect now rather than the
// target.
double settledCutDb(const DeEsser& deEsser, double f)
{
    return magnitudeDb(deEsser.getCutFilter().getCurrent(), f, deEsser.getSampleRate());
}
} // namespace

//==============================================================================
TEST(DeEsser, NeutralWhileMaxReductionIsZeroOrRatioIsOne)
{
    // A loud 6.5 kHz tone on the left and a low tone on the right: any reduction would show on the
    // left.
    const auto tone = testing_support::sine(6500.0, 48000.0, 48000, 0.9);
    const auto low = testing_support::sine(180.0, 48000.0, 48000, 0.5);
    // The default record and two records with ratio 1 (one also relative and shelf) must all leave
    // the signal unchanged.
    for (const auto& p : { DeEsser::Parameters{}, parameters(6500.0f, -60.0f, 1.0f, 24.0f),
                           parameters(6500.0f, -60.0f, 1.0f, 24.0f, true, true) })
    {
        auto deEsser = prepared(p);
        Stereo in{ tone, low };
        const int block = 64;
        for (std::size_t start = 0; start < tone.size(); start += block)
        {
            float* channels[2] = { in.left.data() + start, in.right.data() + start };
            deEsser.setParameters(p);
            deEsser.process(channels, block);
            // Checked after every block, so a reduction that appeared even briefly would fail.
            ASSERT_EQ(deEsser.getReduction(), 0.0f);
        }
        for (std::size_t i = 0; i < tone.size(); ++i)
        {
            // A tolerance instead of exact equality, because a neutral cut is a biquad whose
            // output may differ in the last bits.
            ASSERT_NEAR(in.left[i], tone[i], 1e-5) << i;
            ASSERT_NEAR(in.right[i], low[i], 1e-5) << i;
        }
    }
}

// Absolute mode, threshold -24 dB, ratio 4, range 24 dB, a steady band level of -12 dBFS:
// (1 - 1/4) x 12 = 9 dB.
TEST(DeEsser, SteadyBandAboveThresholdSettlesAtTheRatioLaw)
{
    // The tone sits at a quarter of the rate and the detector is centred there, so the band
    // envelope equals the tone's magnitude.
    auto deEsser = prepared(parameters(12000.0f, -24.0f, 4.0f, 24.0f));
    const auto tone = flatQuarterRateTone(-12.0, 48000);
    const auto out = run(deEsser, { tone, tone });

    // Both the reduction and the reduction of the last design are 9; the settled cut has a gain of
    // -9 dB at the centre.
    EXPECT_NEAR(deEsser.getReduction(), 9.0f, 0.01f);
    EXPECT_NEAR(deEsser.getCutReduction(), 9.0f, 0.01f);
    EXPECT_NEAR(settledCutDb(deEsser, 12000.0), -9.0, 0.02);

    // Measured over the second half only, by which time the envelope and the cut have settled.
    const double inAmplitude = testing_support::amplitudeAt(tone.data() + 24000, 24000, 12000.0, 48000.0);
    const double outAmplitude =
        testing_support::amplitudeAt(out.left.data() + 24000, 24000, 12000.0, 48000.0);
    EXPECT_NEAR(testing_support::toDb(outAmplitude / inAmplitude), -9.0, 0.02);
}

TEST(DeEsser, SibilantBurstsAreReducedWithinTheRangeAndTheRestPassesUnchanged)
{
    const double rate = 48000.0;
    // Threshold -30 with a -6 dBFS band gives 0.75 x 24 = 18 dB, above the range of 12 dB, so the
    // reduction sits at the range.
    auto p = parameters(6500.0f, -30.0f, 4.0f, 12.0f);
    p.q = 2.0f;
    auto deEsser = prepared(p, rate);

    // 200 Hz throughout; 6.5 kHz at -6 dBFS during the first half only.
    const std::size_t n = 96000;
    // The 200 Hz tone lies far from the bell, so its level should hardly change even while the cut
    // is deep.
    auto low = testing_support::sine(200.0, rate, n, 0.25);
    const auto ess = testing_support::sine(6500.0, rate, n, 0.5);
    auto mix = low;
    for (std::size_t i = 0; i < n / 2; ++i)
        mix[i] += ess[i];

    Stereo in{ mix, mix };
    float largest = 0.0f;
    const int block = 100;
    // 96000 samples in blocks of 100 gives 960 blocks with no short one.
    for (std::size_t start = 0; start < n; start += block)
    {
        float* channels[2] = { in.left.data() + start, in.right.data() + start };
        deEsser.setParameters(p);
        deEsser.process(channels, block);
        ASSERT_GE(deEsser.getReduction(), 0.0f);
        ASSERT_LE(deEsser.getReduction(), 12.0f);
        largest = std::max(largest, deEsser.getReduction());
        // The last block before the burst ends.
        if (start == n / 2 - block)
            EXPECT_EQ(deEsser.getReduction(), 12.0f); // 0.75 x 24 dB, held at the range
    }
    EXPECT_EQ(largest, 12.0f);

    // Second half: the band is far below the threshold, so the cut has glided back to neutral.
    EXPECT_EQ(deEsser.getReduction(), 0.0f);
    EXPECT_TRUE(sameCoefficients(deEsser.getCutFilter().getTarget(), deEsser.cut(0.0f)));

    // Amplitude at f over 9600 samples (200 ms) from the given position, for the output and for
    // the input.
    const auto at = [&](const std::vector<float>& x, std::size_t from, double f)
    { return testing_support::amplitudeAt(x.data() + from, 9600, f, rate); };
    // During the bursts the sibilant is 12 dB down while the 200 Hz tone is all but untouched.
    EXPECT_NEAR(testing_support::toDb(at(in.left, 30000, 6500.0) / at(mix, 30000, 6500.0)), -12.0, 0.1);
    // At 30000 the cut is active, so the 200 Hz tone may move a little (0.05 dB); at 86000 the cut
    // is neutral again, so the limit is 0.01 dB.
    EXPECT_NEAR(testing_support::toDb(at(in.left, 30000, 200.0) / at(mix, 30000, 200.0)), 0.0, 0.05);
    EXPECT_NEAR(testing_support::toDb(at(in.left, 86000, 200.0) / at(mix, 86000, 200.0)), 0.0, 0.01);
}

TEST(DeEsser, ALevelJustBelowTheThresholdGivesExactlyNoReduction)
{
    auto deEsser = prepared(parameters(12000.0f, -24.0f, 4.0f, 24.0f));
    // Half a second at -12 dB takes the reduction near 9 dB first, so the following test starts
    // from a deep cut.
    const auto loud = flatQuarterRateTone(-12.0, 24000);
    run(deEsser, { loud, loud });
    EXPECT_GT(deEsser.getReduction(), 8.9f);

    // The envelope creeps toward the threshold, so the reduction reaches 0 in steps far below
    // 0.005 dB; the cut still ends exactly neutral.
    const auto below = flatQuarterRateTone(-24.05, 96000);
    // -24.05 lies 0.05 dB below the threshold, so the envelope falls from -12 dB toward a level
    // that gives 0 reduction only in the end.
    run(deEsser, { below, below });
    EXPECT_EQ(deEsser.getReduction(), 0.0f);
    EXPECT_EQ(deEsser.getCutReduction(), 0.0f);
    EXPECT_TRUE(sameCoefficients(deEsser.getCutFilter().getTarget(), deEsser.cut(0.0f)));
    EXPECT_NEAR(settledCutDb(deEsser, 12000.0), 0.0, 1e-3); // the glide ends within float steps
}

// Left: the band alone at -20 dB (constant magnitude 0.1). Right: a steady -10 dB level that the
// detector rejects. Relative detection sees -20 - (-10) = -10 dB.
TEST(DeEsser, RelativeDetectionMeasuresTheBandAgainstTheFullBandLevel)
{
    const std::size_t n = 48000;
    const auto band = flatQuarterRateTone(-20.0, n);
    // 0.31622777 is 10^(-10/20), the -10 dB level; a constant has nothing at 12 kHz, so the
    // detector rejects it.
    const std::vector<float> level(n, 0.31622777f);

    struct Case
    {
        bool relative;
        float expectedReduction;
    };
    // Absolute: -20 is below the threshold of -16, so 0. Relative: 0.5 x (-10 - (-16)) = 3 dB.
    for (const auto& c : { Case{ false, 0.0f }, Case{ true, 3.0f } })
    {
        SCOPED_TRACE(c.relative);
        auto deEsser = prepared(parameters(12000.0f, -16.0f, 2.0f, 24.0f, c.relative));
        // The full-band envelope follows the larger channel, so it reads the -10 dB right channel,
        // while the band envelope reads the left.
        run(deEsser, { band, level });
        EXPECT_NEAR(deEsser.getBandEnvelope(), 0.1f, 1e-4f);
        EXPECT_NEAR(deEsser.getFullEnvelope(), 0.31622777f, 1e-4f);
        EXPECT_NEAR(deEsser.getReduction(), c.expectedReduction, 0.01f);
    }
}

//==============================================================================
TEST(DeEsser, ReductionMovesOnlyEverySixteenthSampleCountedAcrossBlocks)
{
    // Ratio 1.5 gives a slope of 1/3, so a slowly rising level changes the reduction at nearly
    // every update point.
    const auto p = parameters(6500.0f, -30.0f, 1.5f, 24.0f);
    const std::size_t n = 4000;
    auto rising = testing_support::sine(6500.0, 48000.0, n);
    // The ramp makes the level, and so the reduction, rise steadily from silence.
    for (std::size_t i = 0; i < n; ++i)
        rising[i] *= static_cast<float>(i) / static_cast<float>(n);

    // Sample by sample: the reduction changes only after samples 16, 32, 48, ... since prepare.
    auto single = prepared(p);
    Stereo bySample{ rising, rising };
    std::vector<float> reductions;
    int changes = 0;
    float previous = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
    {
        float* channels[2] = { bySample.left.data() + i, bySample.right.data() + i };
        // One-sample blocks: update points fall at call counts that are multiples of 16 only if
        // the counter carries across calls.
        single.process(channels, 1);
        reductions.push_back(single.getReduction());
        if (single.getReduction() != previous)
        {
            ++changes;
            // Change seen after the sample with index i means samples 1 to i+1 have run, so i+1
            // must be a multiple of 16.
            ASSERT_EQ((i + 1) % 16, 0u) << i;
        }
        previous = single.getReduction();
    }
    EXPECT_GT(changes, 100);

    // Blocks of 10 and of irregular odd sizes give the same samples and the same reductions.
    for (const bool irregular : { false, true })
    {
        auto blocked = prepared(p);
        Stereo in{ rising, rising };
        // Starts with blocks of 10, which do not divide 16, so update points fall inside blocks.
        std::size_t start = 0, size = 10;
        while (start < n)
        {
            const std::size_t count = std::min(size, n - start);
            float* channels[2] = { in.left.data() + start, in.right.data() + start };
            blocked.setParameters(p);
            blocked.process(channels, static_cast<int>(count));
            start += count;
            ASSERT_EQ(blocked.getReduction(), reductions[start - 1]) << start;
            if (irregular)
                size = (size * 7 + 3) % 61 | 1;
        }
        EXPECT_EQ(in.left, bySample.left);
        EXPECT_EQ(in.right, bySample.right);
    }
}

// Both channels side by side, and filters at rest left unstepped until their target moves: the
// results are those of the plain form to the last bit, through bursts, silences in which the cut
// comes to rest, and a change of frequency and shape while it glides.
TEST(DeEsser, MatchesThePerSampleFormThroughGlidesAndRests)
{
    struct Case
    {
        double rate;
        int channels;
        bool shelf, relative;
        std::vector<int> blocks;
    };
    // Four rates and channel counts; block lists that cycle, including single samples and sizes
    // around 16, move update points within blocks.
    const Case cases[] = {
        { 48000.0, 2, false, false, { 256 } },
        { 44100.0, 2, true, true, { 1, 15, 16, 17, 300 } },
        { 96000.0, 1, false, true, { 64, 7 } },
        { 8000.0, 1, true, false, { 512 } },
    };
    for (const auto& c : cases)
    {
        const auto n = static_cast<std::size_t>(c.rate);
        // Frequencies as fractions of the rate: first at 0.14 of the rate, then 0.08 with the
        // other shape and Q 4.
        auto first = parameters(static_cast<float>(0.14 * c.rate), -36.0f, 3.0f, 18.0f, c.relative, c.shelf);
        first.q = 1.5f;
        auto second = first;
        second.freq = static_cast<float>(0.08 * c.rate);
        second.q = 4.0f;
        second.shelf = ! c.shelf;

        // Bursts of the band at changing levels over a low tone, with long gaps of the tone alone.
        const auto ess = testing_support::sine(0.1 * c.rate, c.rate, n, 0.6);
        const auto low = testing_support::sine(0.004 * c.rate, c.rate, n, 0.3);
        Stereo input{ low, low };
        for (std::size_t i = 0; i < n; ++i)
        {
            // Eight equal segments; the even ones (0, 2, 4, 6) carry the burst, at left gains 0.2,
            // 0.4, 0.6 and 0.8.
            const std::size_t burst = i / (n / 8);
            if (burst % 2 == 0)
            {
                input.left[i] += ess[i] * (0.2f + 0.1f * static_cast<float>(burst));
                // The right side has the burst inverted at a fixed gain, so the channels differ in
                // level and polarity.
                input.right[i] -= ess[i] * 0.3f;
            }
        }

        DeEsser deEsser = prepared(first, c.rate, c.channels);
        ReferenceDeEsser reference(first, c.rate, c.channels);
        Stereo actual = input, expected = input;
        std::size_t start = 0;
        for (std::size_t b = 0; start < n; ++b)
        {
            const auto count = std::min(static_cast<std::size_t>(c.blocks[b % c.blocks.size()]), n - start);
            // Switches to the second record at 5/8 of the length, inside the gap after burst 4,
            // while the cut may still be gliding.
            const auto& p = start < n * 5 / 8 ? first : second;
            float* ours[2] = { actual.left.data() + start, actual.right.data() + start };
            float* theirs[2] = { expected.left.data() + start, expected.right.data() + start };
            deEsser.setParameters(p);
            deEsser.process(ours, static_cast<int>(count));
            reference.setParameters(p);
            reference.process(theirs, static_cast<int>(count));
            start += count;
        }

        SCOPED_TRACE("at " + std::to_string(c.rate));
        EXPECT_TRUE(testing_support::sameBits(actual.left, expected.left));
        EXPECT_TRUE(testing_support::sameBits(actual.right, expected.right));
        // The de-esser must have lowered the left RMS, so a match between two neutral runs cannot
        // pass.
        EXPECT_GT(testing_support::rms(input.left.data(), n) - testing_support::rms(actual.left.data(), n),
                  0.01);
    }
}

// The cut is redesigned only when the reduction has moved more than 0.005 dB from the reduction
// of the last design.
TEST(DeEsser, CutIsRedesignedOnlyWhenTheReductionMovesMoreThanFiveThousandthsOfADecibel)
{
    // Slow drift: every update point obeys the rule, and most of them keep the design.
    {
        const auto p = parameters(12000.0f, -40.0f, 4.0f, 24.0f);
        auto deEsser = prepared(p);
        const std::size_t n = 48000;
        auto tone = flatQuarterRateTone(-30.0, n);
        for (std::size_t i = 0; i < n; ++i)
            tone[i] *= static_cast<float>(std::pow(10.0, 0.5 * (double)i / (double)n / 20.0)); // +0.5 dB

        float designed = deEsser.getCutReduction();
        int updates = 0, redesigns = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            float* channels[2] = { &tone[i], &tone[i] };
            deEsser.process(channels, 1);
            // Checks only at update points; between them neither the reduction nor the design may
            // move.
            if ((i + 1) % 16 != 0)
                continue;
            ++updates;
            const float reduction = deEsser.getReduction();
            // The first point is dirty; a return to no reduction always reaches the cut.
            if (i + 1 == 16 || std::fabs(reduction - designed) > 0.005f ||
                (reduction == 0.0f && designed != 0.0f))
            {
                ASSERT_EQ(deEsser.getCutReduction(), reduction) << i;
                designed = reduction;
                ++redesigns;
            }
            else
            {
                ASSERT_EQ(deEsser.getCutReduction(), designed) << i;
            }
            // Whether or not it was redesigned, the cut's target always equals the design for the
            // last designed reduction.
            ASSERT_TRUE(sameCoefficients(deEsser.getCutFilter().getTarget(), deEsser.cut(designed)));
        }
        EXPECT_GT(redesigns, 10);
        // At about 0.000125 dB per update, a move past 0.005 dB takes about 40 updates, so
        // redesigns stay well under a fifth.
        EXPECT_LT(redesigns, updates / 5);
    }

    // Steps: settle, then move the reduction 0.004 dB and 0.006 dB from the last design.
    {
        auto p = parameters(12000.0f, -24.0f, 4.0f, 24.0f);
        // A 0.1 ms attack and a 5 ms release settle within the 0.5 s runs, so each step reaches
        // its level.
        p.attack = 0.1f;
        p.release = 5.0f;
        auto deEsser = prepared(p);
        const double levelDb = -12.0;
        // A new Stereo of two tones; the result is dropped and only the state afterwards matters.
        run(deEsser, Stereo{ flatQuarterRateTone(levelDb, 24000), flatQuarterRateTone(levelDb, 24000) });
        const float settled = deEsser.getReduction();
        const float designed = deEsser.getCutReduction();
        EXPECT_LE(std::fabs(settled - designed), 0.005f);

        // With slope 0.75 a level change of d dB moves the reduction by 0.75 d, so a reduction
        // change r needs r / 0.75 dB: 0.004 needs about 0.0053 dB.
        const auto levelFor = [&](float reduction) { return levelDb + (reduction - settled) / 0.75; };
        const auto near = flatQuarterRateTone(levelFor(designed + 0.004f), 24000);
        run(deEsser, { near, near });
        EXPECT_NEAR(deEsser.getReduction() - designed, 0.004f, 0.0003f);
        // A 0.004 dB move is inside 0.005, so the last design is kept.
        EXPECT_EQ(deEsser.getCutReduction(), designed);

        const auto far = flatQuarterRateTone(levelFor(designed + 0.006f), 24000);
        run(deEsser, { far, far });
        EXPECT_NEAR(deEsser.getReduction() - designed, 0.006f, 0.0003f);
        // 0.006 dB is past the limit, so the cut was redesigned for the new reduction.
        EXPECT_GT(deEsser.getCutReduction() - designed, 0.005f);
        EXPECT_TRUE(
            sameCoefficients(deEsser.getCutFilter().getTarget(), deEsser.cut(deEsser.getCutReduction())));
    }
}

TEST(DeEsser, AnUnchangedRecordIsIgnoredWhileARecordWithANanNeverCompares)
{
    auto p = parameters(12000.0f, -40.0f, 4.0f, 24.0f);
    auto withNan = p;
    // The later Q comparison of 0.25 rests on this.
    withNan.q = quietNan; // works as Q 0.25 and never equals the stored record
    auto bounded = p;
    bounded.q = 0.25f;

    const std::size_t n = 24000;
    auto tone = flatQuarterRateTone(-30.0, n);
    for (std::size_t i = 0; i < n; ++i)
        tone[i] *= static_cast<float>(1.0 + 0.02 * (double)i / (double)n);

    // Re-applying the record marks the cut for redesign at the next update point.
    const auto redesignsWith = [&](const DeEsser::Parameters& record)
    {
        auto deEsser = prepared(record);
        Stereo in{ tone, tone };
        int redesigns = 0;
        float designed = deEsser.getCutReduction();
        // 24000 samples in 64-sample blocks: 375 blocks, each with four update points.
        for (std::size_t start = 0; start < n; start += 64)
        {
            float* channels[2] = { in.left.data() + start, in.right.data() + start };
            deEsser.setParameters(record);
            deEsser.process(channels, 64);
            // Counts blocks whose design changed.
            redesigns += deEsser.getCutReduction() != designed;
            designed = deEsser.getCutReduction();
        }
        return redesigns;
    };
    // Every block but the first (whose only update point still sees no reduction).
    EXPECT_GE(redesignsWith(withNan), static_cast<int>(n / 64) - 1);
    // The equal bounded record is ignored, so redesigns follow the 0.005 dB rule only on the
    // slowly rising tone.
    EXPECT_LT(redesignsWith(bounded), static_cast<int>(n / 64) / 4);
}

//==============================================================================
TEST(DeEsser, BellAndShelfShapesHaveTheirMeasuredResponses)
{
    const double rate = 48000.0;
    const float f = 5000.0f;
    for (const bool shelf : { false, true })
    {
        SCOPED_TRACE(shelf);
        // Threshold -60 with a 0.5 tone is far above, so the reduction settles at the range of 10.
        auto p = parameters(f, -60.0f, 4.0f, 10.0f, false, shelf);
        p.q = 2.0f;
        auto deEsser = prepared(p, rate);
        // The bell is tested with a tone at its centre; the shelf with one at 15 kHz, inside its
        // high-pass band.
        const auto tone = testing_support::sine(shelf ? 15000.0 : 5000.0, rate, 24000, 0.5);
        run(deEsser, { tone, tone });
        ASSERT_EQ(deEsser.getReduction(), 10.0f);

        const auto& detector = deEsser.getDetector().getCurrent();
        if (shelf)
        {
            // High-pass from the frequency (-3 dB there), high shelf reaching the full cut above.
            EXPECT_NEAR(magnitudeDb(detector, f, rate), -3.0, 0.05);
            EXPECT_NEAR(magnitudeDb(detector, 18000.0, rate), 0.0, 0.3);
            EXPECT_LT(magnitudeDb(detector, 800.0, rate), -30.0);
            // The shelf gives half the cut, -5 dB, at its frequency and reaches the full -10 dB
            // only well above it.
            EXPECT_NEAR(settledCutDb(deEsser, f), -5.0, 0.05);
            EXPECT_NEAR(settledCutDb(deEsser, 20000.0), -10.0, 0.3);
            EXPECT_GT(settledCutDb(deEsser, 500.0), -0.1);
        }
        else
        {
            // Band-pass at the frequency (0 dB there), bell cut centred on it.
            EXPECT_NEAR(magnitudeDb(detector, f, rate), 0.0, 0.01);
            EXPECT_LT(magnitudeDb(detector, 800.0, rate), -18.0);
            EXPECT_LT(magnitudeDb(detector, 15000.0, rate), -9.0);
            EXPECT_NEAR(settledCutDb(deEsser, f), -10.0, 0.02);
            EXPECT_GT(settledCutDb(deEsser, 800.0), -0.3);
            EXPECT_GT(settledCutDb(deEsser, 20000.0), -1.0);
        }
        EXPECT_TRUE(sameCoefficients(deEsser.getCutFilter().getTarget(), deEsser.cut(10.0f)));

        // Only the shelf's high-pass detector reacts to a tone well above the frequency.
        auto high = prepared(parameters(f, -15.0f, 4.0f, 10.0f, false, shelf), rate);
        const auto air = testing_support::sine(16000.0, rate, 24000, 0.3);
        run(high, { air, air });
        if (shelf)
            EXPECT_GT(high.getReduction(), 2.0f);
        else
            EXPECT_EQ(high.getReduction(), 0.0f);
    }
}

TEST(DeEsser, CutDesignsBoundTheirGain)
{
    auto deEsser = prepared(parameters(6000.0f, -30.0f, 4.0f, 24.0f));
    const double rate = 48000.0;
    // At the centre the cut's gain is minus the reduction until a bound of 36 dB.
    EXPECT_NEAR(magnitudeDb(deEsser.cut(0.0f), 6000.0, rate), 0.0, 1e-5);
    EXPECT_NEAR(magnitudeDb(deEsser.cut(24.0f), 6000.0, rate), -24.0, 1e-3);
    // 50 dB is held at 36 dB; NaN and negative infinity both give the deepest cut.
    EXPECT_NEAR(magnitudeDb(deEsser.cut(50.0f), 6000.0, rate), -36.0, 1e-3);
    EXPECT_NEAR(magnitudeDb(deEsser.cut(quietNan), 6000.0, rate), -36.0, 1e-3);
    EXPECT_NEAR(magnitudeDb(deEsser.cut(-infinity), 6000.0, rate), -36.0, 1e-3);
    // A finite negative reduction is a boost, bounded at 36 dB the same way.
    EXPECT_NEAR(magnitudeDb(deEsser.cut(-50.0f), 6000.0, rate), 36.0, 1e-3);
}

TEST(DeEsser, PrepareStartsWithoutGlideAndParameterChangesGlideOverTenMilliseconds)
{
    auto p = parameters(6500.0f, -30.0f, 4.0f, 12.0f);
    auto deEsser = prepared(p);
    EXPECT_TRUE(sameCoefficients(deEsser.getDetector().getCurrent(), deEsser.getDetector().getTarget()));
    EXPECT_TRUE(sameCoefficients(deEsser.getCutFilter().getCurrent(), deEsser.cut(0.0f)));
    EXPECT_TRUE(sameCoefficients(deEsser.getDetector().getTarget(),
                                 SmoothedBiquad::bandPass(6500.0f, 1.0f, 48000.0f)));

    // Only b0 is followed; one coefficient is enough to see the glide's progress.
    const float before = deEsser.getDetector().getCurrent().b0;
    p.freq = 3000.0f;
    deEsser.setParameters(p);
    const float after = deEsser.getDetector().getTarget().b0;
    ASSERT_NE(before, after);

    std::vector<float> silence(480, 0.0f);
    // 480 samples at 48 kHz is 10 ms, so silence in one block checks the glide with no signal
    // acting.
    run(deEsser, { silence, silence }, 480);
    // One-pole glide: after one time constant the remaining fraction of the gap is e^-1, about
    // 0.368.
    const float remaining = (after - deEsser.getDetector().getCurrent().b0) / (after - before);
    EXPECT_NEAR(remaining, std::exp(-1.0), 0.002); // one time constant of 10 ms at 48 kHz

    // A new prepare removes the glide and clears the envelopes and reduction.
    deEsser.prepare(48000.0, 2);
    EXPECT_TRUE(sameCoefficients(deEsser.getDetector().getCurrent(), deEsser.getDetector().getTarget()));
    EXPECT_EQ(deEsser.getReduction(), 0.0f);
    EXPECT_EQ(deEsser.getBandEnvelope(), 0.0f);
}

// Hostile values work as their bounds: the same output as the bounded record.
TEST(DeEsser, ParametersAreBoundedAndNonFiniteValuesTakeTheLowerBound)
{
    DeEsser::Parameters hostile;
    hostile.freq = quietNan;
    hostile.q = infinity;
    hostile.threshold = -infinity;
    // 100 is held at 20, attack 0 at 0.1 ms and a release of a million ms at 2000.
    hostile.ratio = 100.0f;
    // A NaN range takes the lower bound 0, so the de-esser is neutral; the second pair sets range
    // 30, which is held at 24.
    hostile.range = quietNan;
    hostile.attack = 0.0f;
    hostile.release = 1.0e6f;

    DeEsser::Parameters bounded;
    bounded.freq = 200.0f;
    bounded.q = 0.25f; // a non-finite value takes the lower bound, infinity included
    bounded.threshold = -80.0f;
    bounded.ratio = 20.0f;
    bounded.range = 0.0f;
    bounded.attack = 0.1f;
    bounded.release = 2000.0f;

    auto loudRange = hostile;
    loudRange.range = 30.0f;
    auto loudBounded = bounded;
    loudBounded.range = 24.0f;

    const auto tone = testing_support::sine(300.0, 48000.0, 8000, 0.5);
    // For each pair, the hostile record and its bounded form must give the same output and
    // reduction.
    for (const auto& [a, b] : { std::pair{ hostile, bounded }, std::pair{ loudRange, loudBounded } })
    {
        auto x = prepared(a), y = prepared(b);
        EXPECT_EQ(x.getFrequency(), 200.0f);
        const auto outX = run(x, { tone, tone });
        const auto outY = run(y, { tone, tone });
        EXPECT_EQ(outX.left, outY.left);
        EXPECT_EQ(x.getReduction(), y.getReduction());
    }

    struct FrequencyCase
    {
        double rate;
        float freq, working;
    };
    // Frequencies are kept between 200 Hz and 0.45 of the rate: 0.45 x 44100 = 19845 and 0.45 x
    // 8000 = 3600, while 16000 at 96 kHz is inside.
    for (const auto& c :
         { FrequencyCase{ 44100.0, 20000.0f, 19845.0f }, FrequencyCase{ 48000.0, 100.0f, 200.0f },
           FrequencyCase{ 8000.0, 6500.0f, 3600.0f }, FrequencyCase{ 96000.0, 16000.0f, 16000.0f } })
    {
        auto deEsser = prepared(parameters(c.freq, -30.0f, 4.0f, 12.0f), c.rate);
        EXPECT_EQ(deEsser.getFrequency(), c.working) << c.rate;
        EXPECT_TRUE(sameCoefficients(deEsser.getDetector().getTarget(),
                                     SmoothedBiquad::bandPass(c.working, 1.0f, static_cast<float>(c.rate))));
    }
}

TEST(DeEsser, WorksAtEveryRateAndGuardsTheRate)
{
    struct Case
    {
        double rate;
        double working;
    };
    // Rates between 1000 and 768000 Hz are used as given; below, or not finite, becomes 1000, and
    // above becomes 768000.
    for (const auto& c : { Case{ 8000.0, 8000.0 }, Case{ 22050.0, 22050.0 }, Case{ 44100.0, 44100.0 },
                           Case{ 192000.0, 192000.0 }, Case{ 384000.0, 384000.0 }, Case{ 768000.0, 768000.0 },
                           Case{ 1.0e10, 768000.0 }, Case{ 500.0, 1000.0 }, Case{ 0.0, 1000.0 },
                           Case{ std::nan(""), 1000.0 }, Case{ HUGE_VAL, 1000.0 } })
    {
        SCOPED_TRACE(c.rate);
        auto deEsser = prepared(parameters(6500.0f, -40.0f, 4.0f, 12.0f), c.rate);
        EXPECT_EQ(deEsser.getSampleRate(), c.working);

        // Half a second at the working rate, with the tone at the de-esser's working frequency so
        // it always lands in the band.
        const auto n = static_cast<std::size_t>(c.working / 2);
        auto mix = testing_support::sine(deEsser.getFrequency(), c.working, n, 0.5);
        const auto low = testing_support::sine(0.01 * c.working, c.working, n, 0.4);
        for (std::size_t i = 0; i < n; ++i)
            mix[i] += low[i];
        const auto out = run(deEsser, { mix, mix });
        EXPECT_TRUE(testing_support::allFiniteAndNormal(out.left.data(), n));
        EXPECT_GT(deEsser.getReduction(), 0.0f);
        EXPECT_LE(deEsser.getReduction(), 12.0f);
    }
}

TEST(DeEsser, MonoProcessesOneChannelLikeStereoWithEqualSides)
{
    const auto p = parameters(6500.0f, -40.0f, 4.0f, 12.0f);
    auto mix = testing_support::sine(6500.0, 48000.0, 9600, 0.5);
    const auto low = testing_support::sine(150.0, 48000.0, 9600, 0.4);
    for (std::size_t i = 0; i < mix.size(); ++i)
        mix[i] += low[i];

    auto stereo = prepared(p);
    const auto expected = run(stereo, { mix, mix });

    // Zero or a negative channel count is taken as one.
    for (const int channels : { 1, 0, -3 })
    {
        // Same record and rate; only the channel count changes.
        auto mono = prepared(p, 48000.0, channels);
        EXPECT_EQ(mono.getNumChannels(), 1);
        auto data = mix;
        float* only[1] = { data.data() };
        mono.process(only, static_cast<int>(data.size()));
        EXPECT_EQ(data, expected.left);
        EXPECT_EQ(mono.getReduction(), stereo.getReduction());
    }
}

//==============================================================================
TEST(DeEsser, ProcessingAndParameterChangesAllocateNothing)
{
    auto deEsser = prepared(parameters(6500.0f, -40.0f, 4.0f, 12.0f));
    auto left = testing_support::sine(6500.0, 48000.0, 4096, 0.8);
    auto right = testing_support::sine(9000.0, 48000.0, 4096, 0.8);
    float* channels[2] = { left.data(), right.data() };

    // Counts allocations only from here, so the prepare and the signal vectors above are not
    // counted.
    testing_support::ScopedAllocationCounter counter;
    for (int block = 0; block < 16; ++block)
    {
        // Every block changes the frequency and often relative and shelf, so the filters are
        // redesigned while processing.
        auto p = parameters(4000.0f + 300.0f * static_cast<float>(block), -40.0f, 4.0f, 12.0f, block % 2 == 0,
                            block % 3 == 0);
        deEsser.setParameters(p);
        deEsser.process(channels, 256);
        channels[0] += 256;
        channels[1] += 256;
    }
    EXPECT_EQ(counter.allocations(), 0u);
}

// A non-finite sample enters the filters and envelopes as 0, so the output after it is exactly that
// of the same signal with a silent sample there: nothing latches, and the reduction carries on.
TEST(DeEsser, NonFiniteInputEntersTheFiltersAsSilence)
{
    for (const float bad : { quietNan, infinity, -infinity })
        for (const bool relative : { false, true })
        {
            SCOPED_TRACE(testing::Message() << bad << " relative " << relative);
            auto left = testing_support::sine(6500.0, 48000.0, 4800, 0.5);
            const auto right = left;
            auto silent = left;
            // A single non-finite sample on the left only; the reference run has 0 at that
            // position.
            left[1000] = bad;
            silent[1000] = 0.0f;

            auto deEsser = prepared(parameters(6500.0f, -40.0f, 4.0f, 12.0f, relative));
            // Blocks of 64 put sample 1000 inside a block, not at its start.
            const auto out = run(deEsser, { left, right }, 64);
            auto reference = prepared(parameters(6500.0f, -40.0f, 4.0f, 12.0f, relative));
            const auto expected = run(reference, { silent, right }, 64);

            EXPECT_TRUE(testing_support::allFiniteAndNormal(out.left.data(), out.left.size()));
            // Bit equality proves the bad sample left no trace in the filter state or envelopes.
            EXPECT_TRUE(testing_support::sameBits(out.left, expected.left));
            EXPECT_TRUE(testing_support::sameBits(out.right, expected.right));
            EXPECT_EQ(deEsser.getReduction(), reference.getReduction());
            EXPECT_GT(deEsser.getReduction(), 0.0f);
        }
}

TEST(DeEsser, HugeValuesAndSilenceTailsStayFiniteAndNormal)
{
    auto deEsser = prepared(parameters(6500.0f, -40.0f, 4.0f, 24.0f, true, false));
    const std::size_t n = 96000;
    std::vector<float> left(n, 0.0f), right(n, 0.0f);
    // 2000 samples of huge alternating values on the left and sparse ones on the right, in
    // relative mode.
    for (std::size_t i = 0; i < 2000; ++i)
    {
        left[i] = (i % 2 == 0 ? 1.0e30f : -1.0e30f);
        right[i] = (i % 5 == 0 ? 3.0e30f : 0.0f);
    }
    for (std::size_t i = 2000; i < 2100; ++i)
        left[i] = right[i] = 1.0e-30f * static_cast<float>(i % 3);

    const auto out = run(deEsser, { left, right });
    EXPECT_TRUE(testing_support::allFiniteAndNormal(out.left.data(), n));
    EXPECT_TRUE(testing_support::allFiniteAndNormal(out.right.data(), n));
    // The tail must decay to exactly 0, not to subnormal values.
    EXPECT_EQ(out.left.back(), 0.0f);
    EXPECT_EQ(out.right.back(), 0.0f);
    EXPECT_GE(deEsser.getReduction(), 0.0f);
    EXPECT_LE(deEsser.getReduction(), 24.0f);
}
