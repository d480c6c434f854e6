/*
 * Checks the SmoothedBiquad designs against double-precision cookbook formulas, compared as
 * magnitude responses over several rates. It then covers the per-step glide from current to target
 * coefficients, the denormal floor on outputs, per-channel delay state and the input bounds.
 * SmoothedBiquadStereo is loaded from a unit, stepped and processed beside it, then stored back.
 * It has to match the unit bit for bit, including when stepping may be skipped.
 */
#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/SmoothedBiquadStereo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

using drovane::SmoothedBiquad;

namespace
{
// Reference formulas of the Audio EQ Cookbook, in double, for the magnitude response.
struct Reference
{
    // Unnormalised coefficients: a0 is kept so the cookbook terms can be written without dividing
    // through.
    double b0, b1, b2, a0, a1, a2;

    double magnitudeDb(double f, double fs) const
    {
        // z here stands for z^-1 = e^(-jw) at frequency f, so b0 + b1 z + b2 z² is the transfer
        // function in delay form.
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
        const auto h = (b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z);
        return 20.0 * std::log10(std::abs(h));
    }
};

double magnitudeDb(const SmoothedBiquad::Coefficients& c, double f, double fs)
{
    // Coefficients hold no a0 because the designs are normalised, so a0 is passed as 1.
    return Reference{ c.b0, c.b1, c.b2, 1.0, c.a1, c.a2 }.magnitudeDb(f, fs);
}

Reference cookbook(const char* type, double f0, double q, double g, double fs)
{
    const double w0 = 2.0 * M_PI * f0 / fs, sn = std::sin(w0), cs = std::cos(w0);
    // A = 10^(g/40), so g = 12 gives A ≈ 1.995 and g = 0 gives A = 1.
    const double A = std::pow(10.0, g / 40.0);
    const std::string t = type;
    if (t == "hp" || t == "lp")
    {
        // sin(w0)/1.414 is sin(w0)/(2Q) with Q ≈ 0.707, so the q argument is ignored for hp and
        // lp.
        const double alpha = sn / 1.414;
        const double s = t == "hp" ? 1.0 + cs : 1.0 - cs;
        // High-pass uses s = 1 + cos with a negated middle term; low-pass uses s = 1 - cos with a
        // positive one.
        return { s / 2, t == "hp" ? -s : s, s / 2, 1 + alpha, -2 * cs, 1 - alpha };
    }
    if (t == "peak")
    {
        const double alpha = sn / (2 * q);
        return { 1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A };
    }
    if (t == "bp")
    {
        const double alpha = sn / (2 * q);
        // This is the constant 0 dB peak gain band-pass, which the centre-gain test below relies
        // on.
        return { alpha, 0, -alpha, 1 + alpha, -2 * cs, 1 - alpha };
    }
    // beta = 2·sqrt(A)·alpha with alpha = sin(w0)/sqrt(2), the shelf slope of 1.
    const double beta = 2 * std::sqrt(A) * sn / std::sqrt(2.0);
    if (t == "ls")
        return { A * ((A + 1) - (A - 1) * cs + beta), 2 * A * ((A - 1) - (A + 1) * cs),
                 A * ((A + 1) - (A - 1) * cs - beta), (A + 1) + (A - 1) * cs + beta,
                 -2 * ((A - 1) + (A + 1) * cs),       (A + 1) + (A - 1) * cs - beta };
    // Any type not matched above, "hs" included, is designed here as a high shelf.
    return { A * ((A + 1) + (A - 1) * cs + beta), -2 * A * ((A - 1) + (A + 1) * cs),
             A * ((A + 1) + (A - 1) * cs - beta), (A + 1) - (A - 1) * cs + beta,
             2 * ((A - 1) - (A + 1) * cs),        (A + 1) - (A - 1) * cs - beta };
}

// An unknown string falls to band-pass here but to high shelf in cookbook, so both must accept the
// same names.
SmoothedBiquad::Coefficients design(const std::string& t, float f, float q, float g, float fs)
{
    if (t == "hp")
        return SmoothedBiquad::highPass(f, fs);
    if (t == "lp")
        return SmoothedBiquad::lowPass(f, fs);
    if (t == "ls")
        return SmoothedBiquad::lowShelf(f, g, fs);
    if (t == "hs")
        return SmoothedBiquad::highShelf(f, g, fs);
    if (t == "peak")
        return SmoothedBiquad::peaking(f, q, g, fs);
    return SmoothedBiquad::bandPass(f, q, fs);
}
} // namespace

TEST(SmoothedBiquad, DesignsMatchTheCookbookAcrossRatesAndFrequencies)
{
    struct Case
    {
        const char* type;
        float f, q, g;
    };
    // q is 0 where neither side reads it (hp, lp, shelves), and g is 0 for filters without gain.
    const Case cases[] = { { "hp", 80, 0, 0 },      { "lp", 12000, 0, 0 },  { "ls", 120, 0, 6 },
                           { "hs", 10000, 0, -9 },  { "peak", 300, 1, 12 }, { "peak", 5000, 8, -18 },
                           { "peak", 40, 0.2f, 3 }, { "bp", 1500, 1, 0 },   { "bp", 7000, 4, 0 } };

    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const auto& c : cases)
        {
            const auto coefficients = design(c.type, c.f, c.q, c.g, static_cast<float>(fs));
            const auto reference = cookbook(c.type, c.f, c.q, c.g, fs);
            for (const double probe : { 20.0, 100.0, 1000.0, static_cast<double>(c.f), 9000.0, 18000.0 })
            {
                // Single-precision coefficients lose resolution where f is a tiny fraction of fs.
                const double tolerance = std::min(c.f, static_cast<float>(probe)) / fs < 2e-3 ? 0.25 : 0.01;
                EXPECT_NEAR(magnitudeDb(coefficients, probe, fs), reference.magnitudeDb(probe, fs), tolerance)
                    << c.type << " f=" << c.f << " fs=" << fs << " probe=" << probe;
            }
        }
}

TEST(SmoothedBiquad, BandPassHasUnityGainAtCentreAndFlatBellIsIdentity)
{
    // The centre gain stays at 0 dB for every Q, matching the cookbook form used by
    // cookbook("bp").
    for (const float q : { 0.2f, 1.0f, 5.0f, 12.0f })
        EXPECT_NEAR(magnitudeDb(SmoothedBiquad::bandPass(2000, q, 48000), 2000, 48000), 0.0, 1e-3) << q;

    // With 0 dB gain A = 1, so numerator equals denominator and the bell passes everything
    // unchanged.
    const auto flat = SmoothedBiquad::peaking(1000, 2, 0, 48000);
    for (const double probe : { 50.0, 1000.0, 15000.0 })
        EXPECT_NEAR(magnitudeDb(flat, probe, 48000), 0.0, 1e-4);
}

TEST(SmoothedBiquad, FreshUnitIsIdentityAndJumpsToItsFirstTarget)
{
    SmoothedBiquad unit;
    // A fresh unit's current coefficients pass input straight through before any target is set.
    for (float x : { 0.5f, -0.25f, 1.0f })
        EXPECT_EQ(unit.process(0, x), x);

    unit.setTarget(SmoothedBiquad::lowPass(1000, 48000));
    // The first step after the first target lands on it within 1e-7 instead of gliding.
    unit.step();
    const auto c = unit.getCurrent(), t = unit.getTarget();
    EXPECT_NEAR(c.b0, t.b0, 1e-7);
    EXPECT_NEAR(c.a1, t.a1, 1e-7);
    EXPECT_NEAR(c.a2, t.a2, 1e-7);
}

TEST(SmoothedBiquad, GlideCoversTheStatedFractionPerStep)
{
    SmoothedBiquad unit;
    // 0.01 s at 48 kHz is 480 samples, and each step covers 1 - exp(-1/480) ≈ 0.002081 of the
    // remaining distance.
    unit.setGlide(0.01, 48000.0);
    EXPECT_NEAR(unit.getGlide(), 1.0 - std::exp(-1.0 / 480.0), 1e-6);

    unit.setTarget({ 0.0f, 0.0f, 0.0f, 0.0f, 0.0f }); // b0 goes from 1 to 0
    unit.step();
    EXPECT_NEAR(1.0 - unit.getCurrent().b0, 0.002081, 1e-5);
    // After 480 steps the covered fraction is 1 - (1 - g)^480 ≈ 1 - e^-1 ≈ 0.632.
    for (int i = 1; i < 480; ++i)
        unit.step();
    EXPECT_NEAR(1.0 - unit.getCurrent().b0, 0.632, 2e-3);
}

TEST(SmoothedBiquad, DenormalFloorAppliesToOutputsNotInputs)
{
    SmoothedBiquad unit;
    // As these cases show, the floor lies between 5e-21 and 3e-20.
    EXPECT_EQ(unit.process(0, 5e-21f), 0.0f);         // identity output below the floor becomes exactly 0
    unit.setTarget({ 0.0f, 1.0f, 0.0f, 0.0f, 0.0f }); // y = x[n-1]
    unit.step();
    EXPECT_EQ(unit.process(0, 0.0f), 0.0f); // the stored input was 5e-21, and output floors to 0
    unit.clear();
    unit.process(0, 3e-20f);
    EXPECT_EQ(unit.process(0, 0.0f), 3e-20f); // stored unfloored and above the floor on the way out
}

TEST(SmoothedBiquad, ChannelsKeepSeparateState)
{
    SmoothedBiquad unit;
    unit.setTarget({ 0.0f, 1.0f, 0.0f, 0.0f, 0.0f });
    // snap applies the target at once, with no glide.
    unit.snap();
    unit.process(0, 1.0f);
    // Channel 1's delay line is still zero although channel 0 has just stored 1.
    EXPECT_EQ(unit.process(1, 0.0f), 0.0f);
    EXPECT_EQ(unit.process(0, 0.0f), 1.0f);
}

// Both channels side by side give the unit's own results bit for bit, through a glide, a new target
// in the middle of it, and blocks that load and store the unit again.
TEST(SmoothedBiquad, StereoRunnerMatchesTheUnitChannelByChannel)
{
    SmoothedBiquad unit;
    // 0.002 s is 96 samples; 160 blocks of 64 give 10240 steps, enough for the final isSettled
    // check.
    unit.setGlide(0.002, 48000.0);
    unit.setTarget(SmoothedBiquad::lowPass(300.0f, 48000.0f));
    unit.snap();
    // copy carries the state between blocks: each block loads it into a new stereo runner and
    // stores it back afterwards.
    SmoothedBiquad copy = unit;
    unit.setTarget(SmoothedBiquad::peaking(2000.0f, 2.0f, 9.0f, 48000.0f));
    copy.setTarget(SmoothedBiquad::peaking(2000.0f, 2.0f, 9.0f, 48000.0f));

    // Bitwise comparison, so a -0 against +0 or a one-ulp rounding difference fails.
    const auto sameBits = [](float a, float b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    unsigned seed = 7u;
    const auto noise = [&seed]
    {
        // A linear congruential generator modulo 2^32 through unsigned wraparound; the top 24 bits
        // scale to [-0.5, 0.5).
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (int block = 0; block < 160; ++block)
    {
        drovane::SmoothedBiquadStereo stereo(copy);
        for (int i = 0; i < 64; ++i)
        {
            // A new target arrives in the middle of both a glide and a block.
            if (block == 3 && i == 10)
            {
                unit.setTarget(SmoothedBiquad::highShelf(5000.0f, -12.0f, 48000.0f));
                stereo.setTarget(SmoothedBiquad::highShelf(5000.0f, -12.0f, 48000.0f));
            }
            unit.step();
            stereo.step();
            // In block 5 the right channel is fed a value far below the denormal floor while the
            // left gets noise.
            const float left = noise(), right = block == 5 ? 1e-25f : noise();
            const auto y = stereo.process(drovane::SmoothedBiquadStereo::Float2{ left, right });
            ASSERT_TRUE(sameBits(y[0], unit.process(0, left))) << block << " " << i;
            ASSERT_TRUE(sameBits(y[1], unit.process(1, right))) << block << " " << i;
        }
        stereo.store(copy);
        EXPECT_EQ(copy.isSettled(), unit.isSettled());
        const auto a = copy.getCurrent(), b = unit.getCurrent();
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << block;
    }
    EXPECT_TRUE(unit.isSettled());
}

// A settled unit may still change on its next step: a coefficient of -0 becomes +0 there. Only after
// that step does stepping change nothing, and only then may an owner leave the steps out.
TEST(SmoothedBiquad, StepsMayBeSkippedOnlyWhenAStepChangesNoBit)
{
    SmoothedBiquad unit;
    unit.setTarget({ 1.0f, 0.5f, 0.5f, 0.5f, 0.25f });
    // The second target differs from the first, so it replaces it, and snap copies the -0 values
    // into current.
    unit.setTarget({ 1.0f, -0.0f, 0.5f, -0.0f, 0.25f }); // -0 differs from 0.5, so it is taken
    unit.snap();
    ASSERT_TRUE(unit.isSettled());
    ASSERT_TRUE(std::signbit(unit.getCurrent().b1));

    drovane::SmoothedBiquadStereo stereo(unit);
    EXPECT_TRUE(stereo.isSettled());
    // Settled, yet the next step still changes bits by turning -0 into +0.
    EXPECT_FALSE(stereo.stepChangesNothing());
    stereo.step();
    EXPECT_TRUE(stereo.stepChangesNothing());
    stereo.store(unit);
    EXPECT_FALSE(std::signbit(unit.getCurrent().b1));
    EXPECT_FALSE(std::signbit(unit.getCurrent().a1));

    // A target that moves starts a glide; once it has arrived, stepping changes nothing again.
    drovane::SmoothedBiquadStereo gliding(unit);
    gliding.setTarget(SmoothedBiquad::bandPass(1000.0f, 1.0f, 48000.0f));
    EXPECT_FALSE(gliding.stepChangesNothing());
    int steps = 0;
    // The loop is bounded so a glide that never stops changing bits fails instead of hanging.
    while (! gliding.stepChangesNothing() && steps < 100000)
    {
        gliding.step();
        ++steps;
    }
    EXPECT_LT(steps, 100000);
    gliding.store(unit);
    const auto arrived = unit.getCurrent(), designed = SmoothedBiquad::bandPass(1000.0f, 1.0f, 48000.0f);
    // The glide has to end on exactly the designed bits, not merely near them.
    EXPECT_EQ(std::memcmp(&arrived, &designed, sizeof(arrived)), 0);
}

// A high-pass at the 10 Hz floor has its poles within 1e-3 of z = 1 at 192 kHz: a recursion that
// rounds to single precision leaves a noise floor about 45 dB below a 1 kHz sine. Against the same
// coefficients run in long double, the error has to stay below -100 dB at every rate, in both
// channels.
TEST(SmoothedBiquad, LowCornerHighPassAddsNoAudibleRoundingNoise)
{
    for (const double fs : { 44100.0, 96000.0, 192000.0 })
    {
        const float rate = SmoothedBiquad::boundRate(fs);
        // boundFrequency raises 5 Hz to the 10 Hz floor, giving the lowest corner the bounds
        // allow.
        const auto c = SmoothedBiquad::highPass(SmoothedBiquad::boundFrequency(5.0f, rate), rate);
        SmoothedBiquad unit;
        unit.setTarget(c);
        unit.snap();

        // The reference runs the same float coefficients and float input, with only the recursion
        // in long double.
        long double x1 = 0, x2 = 0, y1 = 0, y2 = 0, error = 0, signal = 0;
        const int n = static_cast<int>(fs);
        for (int i = 0; i < n; ++i)
        {
            const float x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * i / fs));
            unit.step();
            // The right channel gets -x, so its expected output is -y and its error term is right
            // + y.
            const float left = unit.process(0, x), right = unit.process(1, -x);
            const long double y = (long double)c.b2 * x2 + ((long double)c.b0 * x + (long double)c.b1 * x1) -
                                  (long double)c.a1 * y1 - (long double)c.a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            // Only the last three quarters of the one-second run are measured.
            if (i >= n / 4)
            {
                error += (left - y) * (left - y) + (right + y) * (right + y);
                signal += 2.0L * x * x;
            }
        }
        // The ratio is error energy over signal energy summed across both channels.
        EXPECT_LE(10.0 * std::log10(static_cast<double>(error / signal)), -100.0) << "fs " << fs;
    }
}

TEST(SmoothedBiquad, EqualiserBounds)
{
    const float fs44 = SmoothedBiquad::boundRate(44100.0);
    // 19845 is 0.45 × 44100.
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundFrequency(20000, fs44), 19845.0f);
    // 0.45 × 96000 = 43200 exceeds the 30000 cap, so the cap applies.
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundFrequency(50000, SmoothedBiquad::boundRate(96000.0)), 30000.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundRate(500.0), 1000.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundRate(std::nan("")), 1000.0f);
    // An infinite rate falls to the 1000 minimum, like NaN.
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundRate(HUGE_VAL), 1000.0f);
    // 1e300 is finite in double, so it is clamped to the 768000 maximum rather than treated as
    // infinite.
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundRate(1.0e300), 768000.0f); // beyond float range itself
    // The rate is raised to 1000, so the frequency limit becomes 0.45 × 1000 = 450.
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundFrequency(2000, SmoothedBiquad::boundRate(500.0)), 450.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundFrequency(NAN, fs44), 10.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundFrequency(-5, fs44), 10.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundQ(NAN), 0.1f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundQ(40), 12.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundGain(NAN), -36.0f);
    EXPECT_FLOAT_EQ(SmoothedBiquad::boundGain(99), 36.0f);

    // Q at or below 0.1 designs as 0.1; gains at or below -36 dB design as -36 dB.
    const auto lowQ = SmoothedBiquad::peaking(1000, 0.01f, 6, 48000);
    const auto floorQ = SmoothedBiquad::peaking(1000, 0.1f, 6, 48000);
    // Equal b0 shows that a Q of 0.01 was designed as the 0.1 floor.
    EXPECT_FLOAT_EQ(lowQ.b0, floorQ.b0);
    const auto deep = SmoothedBiquad::lowShelf(200, -80, 48000);
    // The -80 dB request is designed as -36 dB, and 10 Hz lies far enough below the 200 Hz corner
    // to reach nearly the full shelf depth.
    EXPECT_NEAR(magnitudeDb(deep, 10, 48000), -36.0, 0.05);
    const auto nanShelf = SmoothedBiquad::highShelf(4000, NAN, 48000);
    // A NaN gain bounds to -36 dB, as boundGain(NAN) above shows, so the top of the high shelf
    // sits near -36 dB.
    EXPECT_NEAR(magnitudeDb(nanShelf, 20000, 48000), -36.0, 0.1);
}
