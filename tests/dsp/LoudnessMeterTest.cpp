#include "meter/dsp/LoudnessMeter.h"

#include "support/AllocationCounter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using dvn::master::LoudnessMeter;
using Reading = LoudnessMeter::Reading;

namespace
{
constexpr float noValue = LoudnessMeter::noValue;
constexpr double silent = -std::numeric_limits<double>::infinity();
constexpr double twoPi = 6.283185307179586;

std::size_t framesFor(double seconds, double fs)
{
    return static_cast<std::size_t>(std::llround(seconds * fs));
}

struct Stereo
{
    std::vector<float> left, right;

    std::size_t size() const { return left.size(); }
    void append(const Stereo& other)
    {
        left.insert(left.end(), other.left.begin(), other.left.end());
        right.insert(right.end(), other.right.begin(), other.right.end());
    }
};

struct Segment
{
    double seconds;
    double dbfs; // level of the sine on each channel; `silent` for silence
};

/** A sine of continuous phase on both channels, stepping through the segments' levels. */
Stereo toneSequence(const std::vector<Segment>& segments, double fs, double frequency = 1000.0)
{
    Stereo s;
    std::size_t n = 0;
    for (const auto& segment : segments)
    {
        const double amplitude = std::pow(10.0, segment.dbfs / 20.0);
        for (std::size_t end = n + framesFor(segment.seconds, fs); n < end; ++n)
            s.left.push_back(
                static_cast<float>(amplitude * std::sin(twoPi * frequency * static_cast<double>(n) / fs)));
    }
    s.right = s.left;
    return s;
}

Stereo steadyTone(double seconds, double dbfs, double fs, double frequency = 1000.0)
{
    return toneSequence({ { seconds, dbfs } }, fs, frequency);
}

struct TimedReading
{
    std::size_t frames; // frames measured when the reading was taken
    Reading value;
};

/** Feeds every frame and reads after each `readEvery` frames (and once more at the end). */
std::vector<TimedReading> measure(LoudnessMeter& meter, const Stereo& s, std::size_t readEvery)
{
    std::vector<TimedReading> readings;
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        meter.process(s.left[i], s.right[i]);
        if ((i + 1) % readEvery == 0)
            readings.push_back({ i + 1, meter.read() });
    }
    if (s.size() % readEvery != 0)
        readings.push_back({ s.size(), meter.read() });
    return readings;
}

Reading measureAll(LoudnessMeter& meter, const Stereo& s)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        meter.process(s.left[i], s.right[i]);
    return meter.read();
}

LoudnessMeter preparedAt(double fs)
{
    LoudnessMeter meter;
    meter.prepare(fs);
    return meter;
}

void expectAllNoValue(const Reading& r)
{
    EXPECT_EQ(r.momentaryLufs, noValue);
    EXPECT_EQ(r.shortTermLufs, noValue);
    EXPECT_EQ(r.integratedLufs, noValue);
    EXPECT_EQ(r.samplePeakDb, noValue);
}

void expectIdentical(const Reading& a, const Reading& b, const std::string& where)
{
    EXPECT_EQ(a.momentaryLufs, b.momentaryLufs) << where;
    EXPECT_EQ(a.shortTermLufs, b.shortTermLufs) << where;
    EXPECT_EQ(a.integratedLufs, b.integratedLufs) << where;
    EXPECT_EQ(a.samplePeakDb, b.samplePeakDb) << where;
}

double magnitudeDb(const LoudnessMeter::Biquad& s, double f, double fs)
{
    const std::complex<double> z = std::polar(1.0, -twoPi * f / fs);
    return 20.0 * std::log10(std::abs((s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z)));
}

//==============================================================================
/*  Deterministic programme-like stereo material: voiced syllables and fricatives with pauses,
    broadband noise, tone steps, a passage far below the rest and a louder, wider ending. */
class Programme
{
public:
    explicit Programme(double sampleRate) : fs(sampleRate) {}

    Programme& speech(double seconds, double gain, double rightGain)
    {
        const std::size_t end = s.size() + framesFor(seconds, fs);
        while (s.size() < end)
        {
            const std::size_t syllable = framesFor(0.16 + 0.16 * uniform(), fs);
            const std::size_t pause = framesFor(0.04 + 0.14 * uniform(), fs);
            const bool fricative = uniform() < 0.3;
            const double f0 = 100.0 + 120.0 * uniform();
            const double cutoff = 1.0 - std::exp(-twoPi * (500.0 + 2500.0 * uniform()) / fs);
            const double emphasis = 0.5 + uniform();

            for (std::size_t n = 0; n < syllable && s.size() < end; ++n)
            {
                const double envelope = emphasis * std::sin(M_PI * static_cast<double>(n) / syllable);
                double source;
                if (fricative)
                {
                    const double white = uniform() - 0.5;
                    source = 3.0 * (white - previousWhite);
                    previousWhite = white;
                }
                else
                {
                    const double t = static_cast<double>(s.size()) / fs;
                    phase += f0 * (1.0 + 0.02 * std::sin(twoPi * 5.0 * t)) / fs;
                    phase -= std::floor(phase);
                    source = 2.0 * phase - 1.0;
                }
                voice += cutoff * (source - voice);
                const double x = gain * envelope * (fricative ? source * 0.4 : voice);
                push(x + 0.001 * gain * (uniform() - 0.5), rightGain * x + 0.001 * gain * (uniform() - 0.5));
            }
            for (std::size_t n = 0; n < pause && s.size() < end; ++n)
                push(0.0005 * gain * (uniform() - 0.5), 0.0005 * gain * (uniform() - 0.5));
        }
        return *this;
    }

    Programme& noise(double seconds, double gain)
    {
        double l = 0.0, r = 0.0;
        for (std::size_t n = framesFor(seconds, fs); n > 0; --n)
        {
            l += 0.2 * (uniform() - 0.5 - l);
            r += 0.2 * (uniform() - 0.5 - r);
            push(gain * l * 6.0, gain * r * 6.0);
        }
        return *this;
    }

    Programme& tone(double seconds, double frequency, double gain, double rightGain)
    {
        for (std::size_t n = framesFor(seconds, fs); n > 0; --n)
        {
            const double x = gain * std::sin(twoPi * frequency * static_cast<double>(s.size()) / fs);
            push(x, rightGain * x);
        }
        return *this;
    }

    Stereo take() { return std::move(s); }

private:
    double uniform()
    {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    }

    void push(double l, double r)
    {
        s.left.push_back(static_cast<float>(l));
        s.right.push_back(static_cast<float>(r));
    }

    double fs;
    Stereo s;
    std::uint64_t seed = 0x5eed1234abcdull;
    double phase = 0.0, voice = 0.0, previousWhite = 0.0;
};

Stereo programmeMaterial(double fs)
{
    return Programme(fs)
        .speech(10.0, 0.25, 0.7)
        .noise(3.0, 0.001)
        .noise(6.0, 0.04)
        .tone(2.0, 440.0, 0.12, 1.0)
        .tone(2.0, 2500.0, 0.06, 0.5)
        .tone(2.0, 150.0, 0.03, 1.0)
        .speech(6.0, 0.02, 1.0)
        .speech(12.0, 0.5, 0.9)
        .take();
}

//==============================================================================
/*  The measurement written out the plain way, one operation after another: the reference the
    meter's restructured per-sample path must reproduce. Every window is summed afresh from all
    powers since the reset, in the meter's stretches: each stretch in time order, then the
    stretches' sums in time order. */
class StraightforwardMeter
{
public:
    explicit StraightforwardMeter(double fs)
    {
        if (! std::isfinite(fs))
            fs = 48000.0;
        fs = std::clamp(fs, 8000.0, 384000.0);
        M = std::max<std::uint64_t>(1, (std::uint64_t)std::llround(0.4 * fs));
        S = std::max<std::uint64_t>(M, (std::uint64_t)std::llround(3.0 * fs));
        H = std::max<std::uint64_t>(1, (std::uint64_t)std::llround(0.1 * fs));

        double K = std::tan(5284.078578647628 / fs), Q = 0.7071752369554196;
        const double Vh = 1.5848647011302448, Vb = 1.2587209302323186;
        double a0 = 1.0 + K / Q + K * K;
        pre = { (Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
                2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0 };
        K = std::tan(119.8061151453059 / fs);
        Q = 0.5003270373253953;
        a0 = 1.0 + K / Q + K * K;
        rlb = { 1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0 };
    }

    void reset()
    {
        powers.clear();
        hop = 0;
        peak = 0.0f;
        std::fill(&z[0][0], &z[0][0] + 8, 0.0);
        std::fill(std::begin(counts), std::end(counts), 0);
        std::fill(std::begin(binPower), std::end(binPower), 0.0);
    }

    void process(float left, float right)
    {
        if (! std::isfinite(left))
            left = 0.0f;
        if (! std::isfinite(right))
            right = 0.0f;
        peak = std::max({ peak, std::fabs(left), std::fabs(right) });

        const double yl = section(rlb, z[1], section(pre, z[0], left));
        const double yr = section(rlb, z[3], section(pre, z[2], right));
        powers.push_back(yl * yl + yr * yr);

        const std::uint64_t seen = powers.size();
        if (seen < M)
            return;
        bool due = seen == M;
        if (! due)
        {
            hop += 1;
            due = hop == H;
        }
        if (! due)
            return;
        hop = 0;
        const double m = windowSum(M) / M;
        if (m > 1e-20)
        {
            const double L = 10.0 * std::log10(m) - 0.691;
            if (L >= -70.0)
            {
                const int bin = std::clamp((int)((L + 70.0) * 10.0), 0, 899);
                counts[bin] += 1;
                binPower[bin] += m;
            }
        }
    }

    Reading read() const
    {
        Reading r;
        r.samplePeakDb = peak > 1e-20 ? (float)(20.0 * std::log10((double)peak)) : -200.0f;
        r.momentaryLufs = window(M);
        r.shortTermLufs = window(S);

        std::uint64_t N = 0, N2 = 0;
        double T = 0.0, T2 = 0.0;
        for (int i = 0; i < 900; ++i)
        {
            N += counts[i];
            T += binPower[i];
        }
        if (N == 0)
            return r;
        const double G = 10.0 * std::log10(T / N) - 0.691 - 10.0;
        for (int i = 0; i < 900; ++i)
            if ((i + 0.5) * 0.1 - 70.0 >= G || i == 899) // the top bin holds the loudest blocks
            {
                N2 += counts[i];
                T2 += binPower[i];
            }
        if (N2 > 0 && T2 / N2 > 1e-20)
            r.integratedLufs = (float)(10.0 * std::log10(T2 / N2) - 0.691);
        return r;
    }

private:
    struct Coefficients
    {
        double b0, b1, b2, a1, a2;
    };

    static double section(const Coefficients& c, double* s, double in)
    {
        const double out = c.b0 * in + s[0];
        s[0] = c.b1 * in - c.a1 * out + s[1];
        s[1] = c.b2 * in - c.a2 * out;
        return out;
    }

    double windowSum(std::uint64_t length) const
    {
        const std::uint64_t end = powers.size(), start = end - length;
        double total = 0.0, stretch = 0.0;
        for (std::uint64_t i = start; i < end; ++i)
        {
            if (i % LoudnessMeter::stretchLength == 0 && i != start)
            {
                total += stretch;
                stretch = 0.0;
            }
            stretch += powers[i];
        }
        return total + stretch;
    }

    float window(std::uint64_t length) const
    {
        if (powers.size() < length)
            return -200.0f;
        const double m = windowSum(length) / length;
        return m > 1e-20 ? (float)(10.0 * std::log10(m) - 0.691) : -200.0f;
    }

    std::uint64_t M = 0, S = 0, H = 0, hop = 0;
    float peak = 0.0f;
    std::vector<double> powers; // every sample's power since the reset
    Coefficients pre{}, rlb{};
    double z[4][2]{};
    std::uint64_t counts[900]{};
    double binPower[900]{};
};

//==============================================================================
struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebur128 = std::unique_ptr<ebur128_state, Ebur128Deleter>;

} // namespace

//==============================================================================
TEST(LoudnessMeterTest, UnpreparedMeterIgnoresInputAndReadsNoValue)
{
    LoudnessMeter meter;
    const auto loud = steadyTone(1.0, 0.0, 48000.0);
    expectAllNoValue(measureAll(meter, loud));

    meter.reset();
    expectAllNoValue(meter.read());
}

TEST(LoudnessMeterTest, KWeightingAt48kHzIsTheTabulatedFilter)
{
    const auto meter = preparedAt(48000.0);
    const auto& pre = meter.getPreFilter();
    const auto& rlb = meter.getRlbFilter();

    EXPECT_NEAR(pre.b0, 1.53512485958697, 1e-7);
    EXPECT_NEAR(pre.b1, -2.69169618940638, 1e-7);
    EXPECT_NEAR(pre.b2, 1.19839281085285, 1e-7);
    EXPECT_NEAR(pre.a1, -1.69065929318241, 1e-7);
    EXPECT_NEAR(pre.a2, 0.73248077421585, 1e-7);
    EXPECT_EQ(rlb.b0, 1.0);
    EXPECT_EQ(rlb.b1, -2.0);
    EXPECT_EQ(rlb.b2, 1.0);
    EXPECT_NEAR(rlb.a1, -1.99004745483398, 1e-7);
    EXPECT_NEAR(rlb.a2, 0.99007225036621, 1e-7);

    // The gain near 1 kHz that the -0.691 offset cancels.
    const double gain1k = magnitudeDb(pre, 1000.0, 48000.0) + magnitudeDb(rlb, 1000.0, 48000.0);
    EXPECT_NEAR(gain1k, 0.691, 0.01);
}

// EBU Tech 3341 cases 1 and 2: 20 s of a stereo 1 kHz sine read their level on all three scales.
TEST(LoudnessMeterTest, StationaryToneReadsItsLevelOnEveryScale)
{
    for (const double level : { -23.0, -33.0 })
    {
        SCOPED_TRACE(level);
        auto meter = preparedAt(48000.0);
        const auto readings = measure(meter, steadyTone(20.0, level, 48000.0), 4800);
        for (const auto& r : readings)
        {
            if (r.frames < 3 * 48000)
                continue;
            EXPECT_NEAR(r.value.momentaryLufs, level, 0.1) << r.frames;
            EXPECT_NEAR(r.value.shortTermLufs, level, 0.1) << r.frames;
            EXPECT_NEAR(r.value.integratedLufs, level, 0.1) << r.frames;
        }
        EXPECT_NEAR(readings.back().value.samplePeakDb, level, 0.01);
    }
}

// EBU Tech 3341 cases 3, 4 and 5: the gates keep the quiet sections out of the integrated value.
TEST(LoudnessMeterTest, GatingSequencesIntegrateToTheirProgrammeLoudness)
{
    const std::vector<std::vector<Segment>> cases = {
        { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } },
        { { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } },
        { { 20.0, -26.0 }, { 20.1, -20.0 }, { 20.0, -26.0 } },
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        SCOPED_TRACE("case " + std::to_string(c + 3));
        auto meter = preparedAt(48000.0);
        EXPECT_NEAR(measureAll(meter, toneSequence(cases[c], 48000.0)).integratedLufs, -23.0, 0.1);
    }
}

// EBU Tech 3341 cases 9 and 12: a pattern repeating with the window's own length holds the
// window's reading at -23 once the window is full, read often enough to see any ripple.
TEST(LoudnessMeterTest, WindowsHoldSteadyOverPatternsOfTheirOwnLength)
{
    struct Case
    {
        const char* name;
        Segment loud, quiet;
        int repeats;
        double settleSeconds, readEverySeconds;
        bool shortTerm;
    };
    const Case cases[] = {
        { "short-term (3341 #9)", { 1.34, -20.0 }, { 1.66, -30.0 }, 5, 3.0, 0.1, true },
        { "momentary (3341 #12)", { 0.18, -20.0 }, { 0.22, -30.0 }, 25, 1.0, 0.01, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Segment> segments;
        for (int i = 0; i < c.repeats; ++i)
        {
            segments.push_back(c.loud);
            segments.push_back(c.quiet);
        }
        auto meter = preparedAt(48000.0);
        const auto readings =
            measure(meter, toneSequence(segments, 48000.0), framesFor(c.readEverySeconds, 48000.0));
        int checked = 0;
        for (const auto& r : readings)
        {
            if (r.frames < framesFor(c.settleSeconds, 48000.0))
                continue;
            EXPECT_NEAR(c.shortTerm ? r.value.shortTermLufs : r.value.momentaryLufs, -23.0, 0.1) << r.frames;
            ++checked;
        }
        EXPECT_GT(checked, 20);
    }
}

// EBU Tech 3341 cases 11 and 14: bursts of exactly a window's length at shifting offsets, one
// level step per segment; the highest reading in each segment is that segment's level. The
// short-term case is read at the plug-in's 10 Hz, the momentary one every 10 ms.
TEST(LoudnessMeterTest, BurstsOfAWindowsLengthPeakAtTheirLevel)
{
    struct Case
    {
        const char* name;
        double window, offsetStep, readEverySeconds;
        bool shortTerm;
    };
    const Case cases[] = {
        { "short-term (3341 #11)", 3.0, 0.15, 0.1, true },
        { "momentary (3341 #14)", 0.4, 0.02, 0.01, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Segment> segments;
        for (int i = 1; i <= 20; ++i)
        {
            segments.push_back({ i * c.offsetStep, silent });
            segments.push_back({ c.window, -38.0 + i });
            segments.push_back({ c.window - i * c.offsetStep, silent });
        }
        auto meter = preparedAt(48000.0);
        const auto readings =
            measure(meter, toneSequence(segments, 48000.0), framesFor(c.readEverySeconds, 48000.0));

        const std::size_t segmentFrames = framesFor(2.0 * c.window, 48000.0);
        std::vector<float> maxima(20, noValue);
        for (const auto& r : readings)
        {
            const std::size_t segment = (r.frames - 1) / segmentFrames;
            if (segment < maxima.size())
                maxima[segment] =
                    std::max(maxima[segment], c.shortTerm ? r.value.shortTermLufs : r.value.momentaryLufs);
        }
        for (int i = 1; i <= 20; ++i)
            EXPECT_NEAR(maxima[(std::size_t)i - 1], -38.0 + i, 0.1) << "segment " << i;
    }
}

TEST(LoudnessMeterTest, FullScale997HzSineReadsItsLoudnessAndPeak)
{
    struct Case
    {
        const char* name;
        bool both;
        double expectedLufs;
    };
    const Case cases[] = { { "left only", false, -3.0 }, { "both channels", true, 0.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto tone = steadyTone(4.0, 0.0, 48000.0, 997.0);
        if (! c.both)
            std::fill(tone.right.begin(), tone.right.end(), 0.0f);

        auto meter = preparedAt(48000.0);
        const auto r = measureAll(meter, tone);
        EXPECT_NEAR(r.momentaryLufs, c.expectedLufs, 0.05);
        EXPECT_NEAR(r.shortTermLufs, c.expectedLufs, 0.05);
        EXPECT_NEAR(r.integratedLufs, c.expectedLufs, 0.05);
        EXPECT_NEAR(r.samplePeakDb, 0.0, 0.001);
    }
}

// Momentary and integrated appear after exactly 400 ms of audio, short-term after exactly 3 s.
TEST(LoudnessMeterTest, ReadingsAppearOnceTheirWindowIsFull)
{
    for (const double fs : { 48000.0, 44100.0, 8000.0 })
    {
        SCOPED_TRACE(fs);
        const std::size_t momentary = framesFor(0.4, fs), shortTerm = framesFor(3.0, fs);
        const auto tone = steadyTone(3.5, -20.0, fs);
        auto meter = preparedAt(fs);

        for (std::size_t seen = 0; seen < tone.size(); ++seen)
        {
            if (seen == momentary - 1 || seen == momentary || seen == shortTerm - 1 || seen == shortTerm)
            {
                const auto r = meter.read();
                EXPECT_EQ(r.momentaryLufs == noValue, seen < momentary) << seen;
                EXPECT_EQ(r.integratedLufs == noValue, seen < momentary) << seen;
                EXPECT_EQ(r.shortTermLufs == noValue, seen < shortTerm) << seen;
                EXPECT_NE(r.samplePeakDb, noValue);
            }
            meter.process(tone.left[seen], tone.right[seen]);
        }
        const auto r = meter.read();
        EXPECT_NEAR(r.momentaryLufs, -20.0, 0.1);
        EXPECT_NEAR(r.shortTermLufs, -20.0, 0.1);
        EXPECT_NEAR(r.integratedLufs, -20.0, 0.1);
    }
}

TEST(LoudnessMeterTest, SilenceAndProgrammesBelowTheAbsoluteGate)
{
    auto meter = preparedAt(48000.0);
    expectAllNoValue(measureAll(meter, steadyTone(10.0, silent, 48000.0)));

    // At -75 LUFS momentary, short-term and peak are measured, but no block is counted.
    meter.reset();
    const auto quiet = measureAll(meter, steadyTone(10.0, -75.0, 48000.0));
    EXPECT_NEAR(quiet.momentaryLufs, -75.0, 0.1);
    EXPECT_NEAR(quiet.shortTermLufs, -75.0, 0.1);
    EXPECT_EQ(quiet.integratedLufs, noValue);
    EXPECT_NEAR(quiet.samplePeakDb, -75.0, 0.01);
}

// Blocks above +20 LUFS all share the top bin with their real power, and that bin always passes
// the relative gate: however loud a programme is, integrated reads its loudness, not "no value".
TEST(LoudnessMeterTest, ProgrammesAboveTheTopBin)
{
    for (const double level : { 25.0, 35.0, 120.0 })
    {
        SCOPED_TRACE(level);
        auto meter = preparedAt(48000.0);
        const auto r = measureAll(meter, steadyTone(5.0, level, 48000.0));
        EXPECT_NEAR(r.momentaryLufs, level, 0.1);
        EXPECT_NEAR(r.shortTermLufs, level, 0.1);
        EXPECT_NEAR(r.integratedLufs, level, 0.1);
        EXPECT_NEAR(r.samplePeakDb, level, 0.01);
    }
}

TEST(LoudnessMeterTest, NonFiniteSamplesCountAsSilence)
{
    const float hostile[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity() };
    auto dirty = programmeMaterial(48000.0);
    dirty.left.resize(framesFor(8.0, 48000.0));
    dirty.right.resize(dirty.left.size());
    auto clean = dirty;
    for (std::size_t i = 0; i < dirty.size(); i += 97)
    {
        auto& channel = (i / 97) % 2 == 0 ? dirty.left : dirty.right;
        auto& same = (i / 97) % 2 == 0 ? clean.left : clean.right;
        channel[i] = hostile[(i / 97) % 3];
        same[i] = 0.0f;
    }

    auto dirtyMeter = preparedAt(48000.0), cleanMeter = preparedAt(48000.0);
    const auto a = measure(dirtyMeter, dirty, 4800), b = measure(cleanMeter, clean, 4800);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        expectIdentical(a[i].value, b[i].value, std::to_string(a[i].frames));

    // A stream of nothing but non-finite samples is silence, peak included.
    auto meter = preparedAt(48000.0);
    for (int i = 0; i < 48000; ++i)
        meter.process(hostile[i % 3], hostile[(i + 1) % 3]);
    expectAllNoValue(meter.read());
}

// A reset clears the measurement and keeps the rate: what follows reads exactly as it would on
// a freshly prepared meter, however the reset falls between gating blocks.
TEST(LoudnessMeterTest, ResetStartsAFreshMeasurementAtTheSameRate)
{
    const double fs = 44100.0;
    const auto before = programmeMaterial(fs);
    auto after = steadyTone(4.0, -30.0, fs, 330.0);
    after.append(toneSequence({ { 2.0, -18.0 } }, fs, 2000.0));

    auto meter = preparedAt(fs);
    for (std::size_t i = 0; i < 12345 + 7 * framesFor(1.0, fs); ++i)
        meter.process(before.left[i], before.right[i]);
    meter.reset();
    expectAllNoValue(meter.read());
    EXPECT_EQ(meter.getSampleRate(), fs);

    auto fresh = preparedAt(fs);
    const auto a = measure(meter, after, 441), b = measure(fresh, after, 441);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        expectIdentical(a[i].value, b[i].value, std::to_string(a[i].frames));
}

// The filters are designed per rate, so the same tone reads the same at every common rate. The
// high-pass keeps its 1, -2, 1 numerator at every rate, so its passband gain (a0) falls from
// about +0.05 dB at 44.1 kHz to +0.01 dB at 192 kHz: readings may differ by that much, well
// inside the 0.1 LU that EBU mode allows.
TEST(LoudnessMeterTest, SameToneReadsTheSameAtEveryRate)
{
    for (const double frequency : { 60.0, 1000.0, 4000.0, 12000.0 })
    {
        SCOPED_TRACE(frequency);
        auto reference = preparedAt(48000.0);
        const auto expected = measureAll(reference, steadyTone(4.0, -20.0, 48000.0, frequency));
        for (const double fs : { 44100.0, 96000.0, 192000.0 })
        {
            SCOPED_TRACE(fs);
            auto meter = preparedAt(fs);
            const auto r = measureAll(meter, steadyTone(4.0, -20.0, fs, frequency));
            EXPECT_NEAR(r.momentaryLufs, expected.momentaryLufs, 0.05);
            EXPECT_NEAR(r.shortTermLufs, expected.shortTermLufs, 0.05);
            EXPECT_NEAR(r.integratedLufs, expected.integratedLufs, 0.05);
        }
    }
}

// A rate out of range is measured exactly as the nearest bound would be; preparing again
// re-designs for the new rate and starts afresh.
TEST(LoudnessMeterTest, RatesOutsideTheRangeAreMeasuredAtTheNearestBound)
{
    struct Case
    {
        double given, used;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = { { 4000.0, 8000.0 },     { 0.0, 8000.0 },           { -44100.0, 8000.0 },
                           { 500000.0, 384000.0 }, { std::nan(""), 48000.0 }, { inf, 48000.0 },
                           { -inf, 48000.0 } };
    LoudnessMeter meter; // prepared again for every case, after measuring the one before
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.given);
        meter.prepare(c.given);
        auto bounded = preparedAt(c.used);
        EXPECT_EQ(meter.getSampleRate(), c.used);

        const auto tone = steadyTone(1.0, -20.0, c.used, 700.0);
        const auto a = measure(meter, tone, framesFor(0.05, c.used));
        const auto b = measure(bounded, tone, framesFor(0.05, c.used));
        for (std::size_t i = 0; i < a.size(); ++i)
            expectIdentical(a[i].value, b[i].value, std::to_string(a[i].frames));
    }
}

// The per-sample path is restructured for speed; the readings must equal those of the plain
// form of the same arithmetic, across a reset and at rates with and without whole-sample hops.
TEST(LoudnessMeterTest, MatchesThePlainFormOfTheMeasurement)
{
    for (const double fs : { 48000.0, 44100.0, 22050.5 })
    {
        SCOPED_TRACE(fs);
        const auto programme = programmeMaterial(fs);
        auto meter = preparedAt(fs);
        StraightforwardMeter plain(fs);

        const std::size_t resetAt = framesFor(31.7, fs);
        for (std::size_t i = 0; i < programme.size(); ++i)
        {
            if (i == resetAt)
            {
                meter.reset();
                plain.reset();
            }
            meter.process(programme.left[i], programme.right[i]);
            plain.process(programme.left[i], programme.right[i]);
            if (i % 1000 == 999)
                expectIdentical(meter.read(), plain.read(), std::to_string(i));
        }
    }
}

// A host hands over blocks of any size: measured a block at a time, every reading equals the one
// measured frame by frame, wherever the blocks end against stretches and gating blocks. A mono
// feed (no right channel) reads as a silent right.
TEST(LoudnessMeterTest, BlocksOfAnySizeReadAsFrameByFrame)
{
    const int sizes[] = { 1, 16, 255, 0, 256, 257, 512, 3, 4801, 4095, 64 };
    for (const double fs : { 48000.0, 44100.0, 22050.5 })
    {
        auto programme = programmeMaterial(fs);
        programme.left.resize(framesFor(12.0, fs));
        programme.right.resize(programme.left.size());
        for (const bool mono : { false, true })
        {
            SCOPED_TRACE(std::to_string(fs) + (mono ? " mono" : " stereo"));
            auto framewise = preparedAt(fs), blockwise = preparedAt(fs);
            std::size_t start = 0;
            for (int block = 0; start < programme.size(); ++block)
            {
                const std::size_t n = std::min<std::size_t>(sizes[block % 11], programme.size() - start);
                for (std::size_t i = start; i < start + n; ++i)
                    framewise.process(programme.left[i], mono ? 0.0f : programme.right[i]);
                blockwise.process(programme.left.data() + start,
                                  mono ? nullptr : programme.right.data() + start, static_cast<int>(n));
                start += n;
                expectIdentical(blockwise.read(), framewise.read(), std::to_string(start));
            }
        }
    }
}

// libebur128 is an independent implementation of the same measurement; on programme material
// the integrated value stays within 0.1 LU of its own (the relative gate here works at 0.1 LU
// resolution), momentary and short-term agree to rounding.
TEST(LoudnessMeterTest, AgreesWithLibebur128OnProgrammeMaterial)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(fs);
        const auto programme = programmeMaterial(fs);
        Ebur128 reference(ebur128_init(2, static_cast<unsigned long>(fs),
                                       EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK));
        ASSERT_NE(reference, nullptr);

        auto meter = preparedAt(fs);
        const std::size_t hop = framesFor(0.5, fs);
        std::vector<float> interleaved(2 * hop);
        int compared = 0;
        for (std::size_t start = 0; start + hop <= programme.size(); start += hop)
        {
            for (std::size_t i = 0; i < hop; ++i)
            {
                interleaved[2 * i] = programme.left[start + i];
                interleaved[2 * i + 1] = programme.right[start + i];
                meter.process(programme.left[start + i], programme.right[start + i]);
            }
            ASSERT_EQ(ebur128_add_frames_float(reference.get(), interleaved.data(), hop), EBUR128_SUCCESS);

            const auto r = meter.read();
            double momentary = 0.0, shortTerm = 0.0;
            ebur128_loudness_momentary(reference.get(), &momentary);
            ebur128_loudness_shortterm(reference.get(), &shortTerm);
            const std::size_t seen = start + hop;
            if (seen >= framesFor(0.4, fs) && momentary > -70.0)
            {
                EXPECT_NEAR(r.momentaryLufs, momentary, 0.001) << seen;
                ++compared;
            }
            if (seen >= framesFor(3.0, fs) && shortTerm > -70.0)
            {
                EXPECT_NEAR(r.shortTermLufs, shortTerm, 0.001) << seen;
            }
        }
        EXPECT_GT(compared, 60);

        double integrated = 0.0, peakLeft = 0.0, peakRight = 0.0;
        ebur128_loudness_global(reference.get(), &integrated);
        ebur128_sample_peak(reference.get(), 0, &peakLeft);
        ebur128_sample_peak(reference.get(), 1, &peakRight);
        const auto r = meter.read();
        EXPECT_NEAR(r.integratedLufs, integrated, 0.1);
        EXPECT_NEAR(r.samplePeakDb, 20.0 * std::log10(std::max(peakLeft, peakRight)), 1e-4);
    }
}

// A glitching audio path may hand over bursts of nonsense. Once a burst has left a window, the
// window reads as if it had never come. Integrated loudness stays a reading and gates what arrived
// the way BS.1770 does (libebur128 fed the same samples, non-finite ones as silence): a burst that
// really was loud raises it, none erases it. Above +20 LUFS the gate sees one bin, so it passes all
// such blocks together where exact gating may drop the quieter of them (a burst's edges, its ring
// out): the reading may lie a few LU below the exact one there, never above. The peak is the
// largest finite sample that arrived.
TEST(LoudnessMeterTest, AfterHostileBurstsTheWindowsRecoverAndIntegratedGatesWhatArrived)
{
    constexpr double fs = 48000.0;
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(),
                    inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        double seconds;                             // of the burst; 0: one frame
        float (*value)(std::size_t i, int channel); // the burst's samples
        bool aboveScale;                            // its blocks read above +20 LUFS
    };
    const Case cases[] = {
        { "0.1 s NaN", 0.1, [](std::size_t, int) { return nan; }, false },
        { "0.1 s +-Inf", 0.1, [](std::size_t i, int c) { return (i + c) % 2 == 0 ? inf : -inf; }, false },
        { "0.1 s +-1e30", 0.1, [](std::size_t i, int c) { return (i + c) % 2 == 0 ? 1e30f : -1e30f; }, true },
        { "0.1 s +-largest", 0.1,
          [](std::size_t i, int c) { return (i / 3 + c) % 2 == 0 ? largest : -largest; }, true },
        { "0.1 s +-1e-40", 0.1, [](std::size_t i, int c) { return (i + c) % 2 == 0 ? 1e-40f : -1e-40f; },
          false },
        { "0.1 s DC 1.0", 0.1, [](std::size_t, int) { return 1.0f; }, false },
        { "0.1 s full-scale square", 0.1, [](std::size_t i, int) { return (i / 24) % 2 == 0 ? 1.0f : -1.0f; },
          false },
        { "one NaN frame", 0.0, [](std::size_t, int) { return nan; }, false },
        { "one largest float", 0.0, [](std::size_t, int c) { return c == 0 ? largest : 0.1f; }, true },
        { "one sample of 1e6", 0.0, [](std::size_t, int c) { return c == 1 ? -1e6f : 0.0f; }, true },
    };

    const auto clean = programmeMaterial(fs);
    const std::size_t length = framesFor(10.0, fs);
    const std::size_t burstStart = framesFor(4.0, fs) + 1237;
    const std::size_t momentaryAt = framesFor(1.0, fs), shortTermAt = framesFor(3.5, fs);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Stereo dirty{ { clean.left.begin(), clean.left.begin() + (long)length },
                      { clean.right.begin(), clean.right.begin() + (long)length } };
        const std::size_t burstEnd = burstStart + std::max<std::size_t>(1, framesFor(c.seconds, fs));
        for (std::size_t i = burstStart; i < burstEnd; ++i)
        {
            dirty.left[i] = c.value(i, 0);
            dirty.right[i] = c.value(i, 1);
        }

        // What exact BS.1770 gating makes of what arrived, and the largest finite sample.
        Ebur128 reference(ebur128_init(2, static_cast<unsigned long>(fs), EBUR128_MODE_I));
        ASSERT_NE(reference, nullptr);
        std::vector<float> interleaved;
        float peak = 0.0f;
        for (std::size_t i = 0; i < length; ++i)
            for (const float x : { dirty.left[i], dirty.right[i] })
            {
                interleaved.push_back(std::isfinite(x) ? x : 0.0f);
                peak = std::max(peak, std::fabs(interleaved.back()));
            }
        ASSERT_EQ(ebur128_add_frames_float(reference.get(), interleaved.data(), length), EBUR128_SUCCESS);
        double integrated = 0.0;
        ebur128_loudness_global(reference.get(), &integrated);

        auto meter = preparedAt(fs), cleanMeter = preparedAt(fs);
        int erased = 0; // readings of integrated loudness taken every 100 ms that showed no value
        for (std::size_t i = 0; i < length; ++i)
        {
            meter.process(dirty.left[i], dirty.right[i]);
            cleanMeter.process(clean.left[i], clean.right[i]);
            const std::size_t seen = i + 1;
            if (seen == burstEnd + momentaryAt)
                EXPECT_NEAR(meter.read().momentaryLufs, cleanMeter.read().momentaryLufs, 0.1);
            if (seen == burstEnd + shortTermAt)
                EXPECT_NEAR(meter.read().shortTermLufs, cleanMeter.read().shortTermLufs, 0.1);
            if (seen >= burstStart && seen % 4800 == 0 && meter.read().integratedLufs == noValue)
                ++erased;
        }
        EXPECT_EQ(erased, 0);
        const auto r = meter.read();
        EXPECT_LE(r.integratedLufs, integrated + 0.1);
        EXPECT_GE(r.integratedLufs, integrated - (c.aboveScale ? 3.0 : 0.1));
        EXPECT_NEAR(r.samplePeakDb, 20.0 * std::log10((double)peak), 1e-4);
    }
}

TEST(LoudnessMeterTest, MeasuresWithoutAllocatingAndStaysFiniteOnHostileInput)
{
    auto meter = preparedAt(48000.0);
    const float hostile[] = { std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              1e30f,
                              1e-40f,
                              0.0f };
    const auto tone = steadyTone(1.0, -20.0, 48000.0);

    auto expectFinite = [](const Reading& r, int at)
    {
        EXPECT_TRUE(std::isfinite(r.momentaryLufs)) << at;
        EXPECT_TRUE(std::isfinite(r.shortTermLufs)) << at;
        EXPECT_TRUE(std::isfinite(r.integratedLufs)) << at;
        EXPECT_TRUE(std::isfinite(r.samplePeakDb)) << at;
    };

    testing_support::ScopedAllocationCounter counter;
    for (int i = 0; i < 5 * 48000; ++i)
    {
        const bool hostilePart = (i / 24000) % 2 == 0;
        const float l = hostilePart ? hostile[i % 8] : tone.left[(std::size_t)i % tone.size()];
        const float r = hostilePart ? hostile[(i / 3) % 8] : 0.0f;
        meter.process(l, r);
        if (i % 4800 == 0)
            expectFinite(meter.read(), i);
    }
    meter.reset();
    for (int i = 0; i < 4 * 48000; ++i) // a silence tail after a reset
        meter.process(0.0f, 0.0f);
    expectAllNoValue(meter.read());
    EXPECT_EQ(counter.allocations(), 0u);
}
