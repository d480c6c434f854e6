/*
 * Checks the Width stereo tool against PlainWidth, a per-sample reference built from the same
 * SmoothedBiquad filter and PlainGlide smoothing. Most tests require the outputs to match bit for
 * bit through parameter changes, sample rates and block sizes; the rest check single behaviours
 * against closed-form results. In the reference, a 150 Hz high-passed mid sum is written into two
 * delay lines. Each line is read by a slowly sine-modulated, linearly interpolated tap, and the
 * two taps are added to the left and right channels as doubler voices. The side signal is then
 * optionally high-passed, and the channels are rebuilt from mid and width with an output gain. The
 * helpers build parameter records, stereo buffers, a deterministic test signal, a one-shot fresh
 * instance, and a biquad's magnitude response.
 */
#include "effects/dsp/Width.h"

#include "dynamics/dsp/VectorMath.h"

#include "support/AllocationCounter.h"
#include "support/EffectsSignals.h"
#include "support/PlainGlide.h"
#include "support/Signals.h"
#include "support/Ulps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using drovane::SmoothedBiquad;
using drovane::fx::Width;

using testing_support::sameBits;

namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

/*  The width tool written the plain way, one sample at a time with the shared filter unit: the
    engine's chunked processing must give exactly these samples. The modulation sine is the
    engine's vector sine taken one value at a time (within 2 ulp of std::sin, tested below), so
    that everything else can be compared bit for bit. */
class PlainWidth
{
public:
    void prepare(double rate, size_t channels)
    {
        // A NaN rate and any rate below 1000 Hz, including negative ones, become 1000 Hz.
        sampleRate = std::isnan(rate) ? 1000.0 : std::max(rate, 1000.0);
        numChannels = channels < 2 ? 1 : 2;
        // Sixty milliseconds plus four spare samples, e.g. 2880 + 4 = 2884 at 48 kHz. That exceeds
        // the longest read, 40 ms plus the detune swing.
        size = static_cast<size_t>(std::ceil(0.06 * sampleRate)) + 4;
        lines[0].assign(size, 0.0f);
        lines[1].assign(size, 0.0f);
        // One-pole coefficient for a 20 ms time constant, about 1 - exp(-1/960) ≈ 0.00104 per
        // sample at 48 kHz.
        smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.02 * sampleRate));
        side.setGlide(0.01, sampleRate);
        feed.setGlide(0.01, sampleRate);
        feed.setTarget(SmoothedBiquad::highPass(150.0f, static_cast<float>(sampleRate)));
        // Clearing applied makes the next call recompute everything, even for an unchanged record,
        // because the delay and depth targets depend on the rate.
        applied = false;
        setParameters(params);
        write = 0;
        phases[0] = 0.0f;
        // Voice B starts 1.7 rad ahead, so the two voices' delays differ from the first sample.
        phases[1] = 1.7f;
        for (auto* unit : { &side, &feed })
        {
            unit->clear();
            // Filter state is cleared and the coefficients jump to their targets, so nothing
            // glides right after prepare.
            unit->snap();
        }
        for (auto& g : glide)
            g.snap();
    }

    void setParameters(const Width::Parameters& p)
    {
        // An unchanged record leaves every glide and filter target alone; only a real change
        // starts a new glide.
        if (applied && p.width == params.width && p.doubler == params.doubler &&
            p.doublerDelay == params.doublerDelay && p.detune == params.detune &&
            p.monoBelow == params.monoBelow && p.output == params.output)
            return;
        params = p;
        applied = true;
        const float r = static_cast<float>(sampleRate);
        const auto finiteOr = [](float v, float f) { return std::isfinite(v) ? v : f; };
        // Only upper bounds are applied here. Values at or below the lower bounds are handled by
        // the comparisons that follow, e.g. a negative doubler gives a voice gain of 0.
        const float doubler = std::min(finiteOr(p.doubler, 0.0f), 1.0f);
        const float delayMs = std::min(finiteOr(p.doublerDelay, 5.0f), 40.0f);
        const float detune = std::min(finiteOr(p.detune, 0.0f), 30.0f);
        const float output = std::min(finiteOr(p.output, -24.0f), 24.0f);
        glide[0].retarget(std::isfinite(p.width) ? std::clamp(p.width, 0.0f, 2.0f) : 0.0f);
        glide[1].retarget(doubler > 0.0f ? 0.7071f * doubler : 0.0f);
        glide[2].retarget(output > -24.0f ? std::pow(10.0f, 0.05f * output) : 0.063095726f);
        // The delay in samples: 15 ms at 48 kHz is 720. Anything at or below 5 ms uses 5 ms.
        glide[3].retarget((delayMs > 5.0f ? delayMs * 0.001f : 0.005f) * r);
        // Scaled so that voice A's peak rate of delay change, depth × 1.3194689 / r samples per
        // sample, equals 2^(detune/1200) - 1. For 8 cents at 48 kHz: 0.004632 / 1.3194689 × 48000
        // ≈ 168.5 samples.
        const float depth = detune > 0.0f ? (std::pow(2.0f, detune / 1200.0f) - 1.0f) / 1.3194689f * r : 0.0f;
        // Capping the swing at the delay target minus 2 keeps the shortest read at least two
        // samples behind the write position.
        glide[4].retarget(std::min(glide[3].target - 2.0f, depth));
        // A NaN or -inf comparison is false, so either turns the side filter off.
        sideOn = p.monoBelow >= 20.0f;
        if (sideOn)
        {
            const float f = std::min(std::isinf(p.monoBelow) ? 20.0f : p.monoBelow, 500.0f);
            // +inf counts as 20 Hz and the corner is capped at 500 Hz. The result is then held
            // between 10 Hz and the smaller of 0.45 × rate and 30 kHz.
            side.setTarget(SmoothedBiquad::highPass(
                std::max(std::min(std::max(f, 20.0f), std::min(0.45f * r, 30000.0f)), 10.0f), r));
        }
        else
        {
            // While the filter is off its target is the identity, and process skips the filter
            // altogether.
            side.setTarget(SmoothedBiquad::identity());
        }
    }

    void process(float* const* channels, size_t n)
    {
        const float r = static_cast<float>(sampleRate);
        // Per-sample phase steps for 1.3194689 and 1.6964601 rad/s; the two voices never stay in
        // step.
        const float steps[2] = { 1.3194689f / r, 1.6964601f / r };
        for (size_t i = 0; i < n; ++i)
        {
            // Every glide and both filters advance once before the sample is computed; the engine
            // must keep the same order to match bit for bit.
            for (auto& g : glide)
                g.step(smoothing);
            side.step();
            feed.step();
            const auto clean = [](float x) { return std::isfinite(x) ? x : 0.0f; };
            const float xL = clean(channels[0][i]);
            // A mono instance uses the left sample as both sides and never reads or writes channel
            // 1.
            const float xR = numChannels == 2 ? clean(channels[1][i]) : xL;
            const float f = feed.process(0, (xL + xR) * 0.5f);
            // Both lines get the same high-passed mid sample; each voice reads only its own line.
            lines[0][write] = lines[1][write] = f;
            float voices[2];
            for (int v = 0; v < 2; ++v)
            {
                phases[v] += steps[v];
                if (phases[v] > 6.2831855f)
                    phases[v] -= 6.2831855f;
                const float delay = glide[3].value + glide[4].value * qn::vectormath::sine(phases[v]);
                // Adding size keeps the read position positive before the cast. For write 10,
                // delay 720.5 and size 2884, q is 2173.5, giving j 2173 and t 0.5.
                const float q = static_cast<float>(write) - delay + static_cast<float>(size);
                const size_t j = static_cast<size_t>(q);
                const float t = q - static_cast<float>(j);
                const float a = lines[v][j % size], b = lines[v][(j + 1) % size];
                voices[v] = a + (b - a) * t;
            }
            // The write position moves on only after the reads, so a delay of d samples reads the
            // sample written d steps ago.
            write = (write + 1) % size;
            const float l = xL + glide[1].value * voices[0];
            const float rr = xR + glide[1].value * voices[1];
            // Half-difference side and half-sum mid: with width 1, mid ± side rebuilds l and rr
            // exactly.
            float s = (l - rr) * 0.5f;
            if (sideOn)
                s = side.process(0, s);
            const float mid = (l + rr) * 0.5f;
            if (numChannels == 1)
            {
                // The mid contains both voices at half weight, so a mono instance outputs their
                // average.
                channels[0][i] = mid * glide[2].value;
            }
            else
            {
                channels[0][i] = (mid + glide[0].value * s) * glide[2].value;
                channels[1][i] = (mid - glide[0].value * s) * glide[2].value;
            }
        }
    }

private:
    Width::Parameters params;
    bool applied = false, sideOn = false;
    double sampleRate = 48000.0;
    size_t numChannels = 2, size = 0, write = 0;
    std::vector<float> lines[2];
    float phases[2]{};
    float smoothing = 0.0f;
    testing_support::PlainGlide glide[5]; // width, doubler gain, output gain, delay, depth
    SmoothedBiquad side, feed;
};

// Positional order: width, doubler, delay in ms, detune in cents, mono-below in Hz, output in dB.
// The defaults mean no doubler, no side filter and 0 dB.
Width::Parameters record(float width, float doubler = 0.0f, float delayMs = 15.0f, float detune = 8.0f,
                         float monoBelow = 0.0f, float output = 0.0f)
{
    return { width, doubler, delayMs, detune, monoBelow, output };
}

struct Stereo
{
    std::vector<float> left, right;
    // Points into left and right, set by the constructor, so the buffer can be passed straight to
    // process.
    float* channels[2];

    Stereo(std::vector<float> l, std::vector<float> r) : left(std::move(l)), right(std::move(r))
    {
        channels[0] = left.data();
        channels[1] = right.data();
    }

    explicit Stereo(size_t n) : Stereo(std::vector<float>(n), std::vector<float>(n)) {}
};

/** A stereo test signal: partials placed differently in the two channels, plus noise. */
Stereo program(size_t n, double rate)
{
    Stereo s(n);
    unsigned seed = 7;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // A fixed-seed linear congruential generator makes every run identical. The top 24 bits
        // scaled to [0, 1) give noise within ±0.05.
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
        // 110 Hz sits in both channels with different level and phase, 2300 Hz only on the left
        // and 700 Hz only on the right. The noise enters with opposite signs, so it is pure side.
        s.left[i] =
            static_cast<float>(0.4 * std::sin(2 * M_PI * 110.0 * t) + 0.2 * std::sin(2 * M_PI * 2300.0 * t)) +
            noise;
        s.right[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * t + 1.0) -
                                        0.2 * std::sin(2 * M_PI * 700.0 * t)) -
                     noise;
    }
    return s;
}

// A fresh instance with the parameters set before prepare, run over the whole input as one block.
Stereo processed(const Width::Parameters& p, const Stereo& input, double rate = 48000.0, size_t channels = 2)
{
    Width width;
    width.setParameters(p);
    width.prepare(rate, channels);
    Stereo out(input.left, input.right);
    width.process(out.channels, out.left.size());
    return out;
}

double cookbookMagnitude(const SmoothedBiquad::Coefficients& c, double f, double fs)
{
    // z here is e^{-jω}, i.e. z⁻¹ of the usual form, so the expression is the biquad's response
    // with a0 normalised to 1.
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
}
} // namespace

//==============================================================================
TEST(Width, MatchesThePlainPerSampleFormThroughGlidesRatesAndBlockSizes)
{
    const Width::Parameters changes[] = {
        record(1.0f),
        record(1.6f, 0.8f, 22.0f, 12.0f, 120.0f, -3.0f),
        record(0.3f, 1.0f, 5.0f, 30.0f, 0.0f, 6.0f),
        record(2.0f, 0.5f, 40.0f, 30.0f, 500.0f, 24.0f),
        record(1.0f, 0.0f, 15.0f, 0.0f, 19.0f, -24.0f),
        record(0.0f, 0.3f, 9.0f, 4.0f, 60.0f),
    };
    // Includes an empty block, single samples, and sizes either side of 64.
    const size_t blockSizes[] = { 1, 7, 64, 65, 333, 1024, 3, 0, 2047 };

    for (const double rate : { 8000.0, 44100.0, 48000.0, 96000.0, 384000.0 })
        for (const size_t channels : { size_t(1), size_t(2) })
        {
            Width engine;
            PlainWidth plain;
            engine.setParameters(record(1.2f, 0.6f, 18.0f, 10.0f, 80.0f, 2.0f));
            plain.setParameters(record(1.2f, 0.6f, 18.0f, 10.0f, 80.0f, 2.0f));
            engine.prepare(rate, channels);
            plain.prepare(rate, channels);

            // At least 7.5 s at the lowest rate, so both modulation phases wrap; the silent
            // tail takes the filters' outputs below their 1e-20 floor.
            auto input = program(std::max(static_cast<size_t>(rate * 1.5), size_t(60000)), rate);
            const size_t n = input.left.size();
            // The last tenth is silence, so the run also covers decaying filter state.
            std::fill(input.left.begin() + n * 9 / 10, input.left.end(), 0.0f);
            std::fill(input.right.begin() + n * 9 / 10, input.right.end(), 0.0f);
            Stereo a(input.left, input.right), b(input.left, input.right);
            testing_support::fx::runInLockstep(engine, plain, a, b, blockSizes, 5, changes);
            EXPECT_TRUE(sameBits(a.left, b.left)) << rate << " Hz, " << channels << " channels";
            EXPECT_TRUE(sameBits(a.right, b.right)) << rate << " Hz, " << channels << " channels";
            // A mono instance leaves channel 1 unchanged.
            if (channels == 1)
                EXPECT_TRUE(sameBits(a.right, input.right)); // a mono instance leaves channel 1 alone
        }
}

// In short blocks with settings that change only now and then, every glide comes to rest between
// the changes; each new setting must still glide in exactly as sample by sample.
TEST(Width, SettingsAfterTheGlidesCameToRestStillGlideInShortBlocks)
{
    const Width::Parameters changes[] = {
        record(1.4f, 0.5f, 15.0f, 8.0f, 120.0f),
        record(0.6f, 0.9f, 25.0f, 20.0f, 300.0f, -6.0f),
        record(1.8f, 0.0f, 10.0f, 0.0f, 0.0f, 3.0f),
    };
    const size_t blockSizes[] = { 16 };
    const double rate = 48000.0;

    Width engine;
    PlainWidth plain;
    engine.setParameters(changes[0]);
    plain.setParameters(changes[0]);
    engine.prepare(rate, 2);
    plain.prepare(rate, 2);

    // A change every 1.5 s: far longer than any glide takes to arrive.
    auto input = program(static_cast<size_t>(rate * 4.5), rate);
    Stereo a(input.left, input.right), b(input.left, input.right);
    testing_support::fx::runInLockstep(engine, plain, a, b, blockSizes, 4500, changes);
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));
}

// The modulation sines come from the platform's vector sine: within 2 ulp of std::sin over the
// phases the modulation takes, and the same bits whether a phase is taken alone or among others.
TEST(Width, ModulationSinesStayWithinTwoUlpOfStdSinWhateverTheGrouping)
{

    std::vector<float> phases;
    // About 37000 phases spaced 1.7e-4 apart across 0 to 2π. The nextafter adds an ulp so the loop
    // always advances; the tiny 1e-30 is added afterwards.
    for (float x = 0.0f; x <= 6.2832f; x = std::nextafter(x + 1.7e-4f, 7.0f))
        phases.push_back(x);
    phases.push_back(1e-30f);

    std::vector<float> whole(phases.size());
    qn::vectormath::sines(phases.data(), whole.data(), static_cast<int>(phases.size()));

    long long worst = 0;
    for (std::size_t i = 0; i < phases.size(); ++i)
        worst = std::max(worst, testing_support::ulpsBetween(whole[i], std::sin(phases[i])));
    EXPECT_LE(worst, 2);

    // Group sizes below, at and above 64, so every split of the input is compared against the
    // single full call.
    for (const int group : { 1, 2, 3, 5, 64, 65 })
    {
        std::vector<float> grouped(phases.size());
        for (std::size_t start = 0; start < phases.size(); start += group)
            qn::vectormath::sines(phases.data() + start, grouped.data() + start,
                                  static_cast<int>(std::min<std::size_t>(group, phases.size() - start)));
        EXPECT_EQ(grouped, whole) << "in groups of " << group;
    }
    // The scalar sine must give the same bits as the vector call for the same phase.
    EXPECT_EQ(qn::vectormath::sine(phases[12345]), whole[12345]);
}

TEST(Width, DefaultsReturnTheInput)
{
    auto input = program(48000, 48000.0);
    input.left[100] = notANumber;
    input.right[200] = -inf;
    // With default parameters the output follows the input to within 1e-7; NaN and -inf samples
    // come out as 0.
    const auto out = processed(Width::Parameters{}, input);
    for (size_t i = 0; i < input.left.size(); ++i)
    {
        const float l = std::isfinite(input.left[i]) ? input.left[i] : 0.0f;
        const float r = std::isfinite(input.right[i]) ? input.right[i] : 0.0f;
        ASSERT_NEAR(out.left[i], l, 1e-7f) << i;
        ASSERT_NEAR(out.right[i], r, 1e-7f) << i;
    }
}

TEST(Width, WidthZeroIsMonoAndTwoDoublesTheSide)
{
    const auto input = program(20000, 48000.0);
    const auto mono = processed(record(0.0f), input);
    const auto wide = processed(record(2.0f), input);
    for (size_t i = 0; i < input.left.size(); ++i)
    {
        ASSERT_EQ(mono.left[i], mono.right[i]) << i;
        const float mid = (input.left[i] + input.right[i]) * 0.5f;
        ASSERT_NEAR(mono.left[i], mid, 1e-7f) << i;
        // With width 2, L - R is 2 × 2 × side = 2 (L - R) of the input, while L + R stays the mid
        // sum.
        ASSERT_NEAR(wide.left[i] - wide.right[i], 2.0f * (input.left[i] - input.right[i]), 3e-7f) << i;
        ASSERT_NEAR(wide.left[i] + wide.right[i], input.left[i] + input.right[i], 3e-7f) << i;
    }

    // Widths out of range clamp; a width that is not finite collapses to mono.
    EXPECT_TRUE(sameBits(processed(record(7.0f), input).left, wide.left));
    EXPECT_TRUE(sameBits(processed(record(-1.0f), input).left, mono.left));
    EXPECT_TRUE(sameBits(processed(record(notANumber), input).left, mono.left));
    EXPECT_TRUE(sameBits(processed(record(inf), input).left, mono.left));
}

TEST(Width, MonoBelowHighPassesTheSideOnly)
{
    const double rate = 48000.0;
    const size_t n = 48000;
    auto measure = [&](float monoBelow, double frequency, bool sideSignal)
    {
        // Equal channels give a pure mid signal; negating the right channel gives a pure side
        // signal.
        const auto s = testing_support::sine(frequency, rate, n, 0.5);
        Stereo input(s, s);
        if (sideSignal)
            for (auto& v : input.right)
                v = -v;
        // No doubler, so the side filter is the only thing acting on the signal.
        const auto out = processed(record(1.0f, 0.0f, 15.0f, 8.0f, monoBelow), input);
        std::vector<float> sideOut(n);
        for (size_t i = 0; i < n; ++i)
            sideOut[i] =
                sideSignal ? (out.left[i] - out.right[i]) * 0.5f : (out.left[i] + out.right[i]) * 0.5f;
        // Amplitude over the second half, after the filter has settled, divided by the input
        // amplitude of 0.5 gives the gain.
        return testing_support::amplitudeAt(sideOut.data() + n / 2, n / 2, frequency, rate) / 0.5;
    };

    const auto design = SmoothedBiquad::highPass(150.0f, 48000.0f);
    for (const double f : { 40.0, 100.0, 150.0, 400.0, 2000.0 })
    {
        EXPECT_NEAR(measure(150.0f, f, true), cookbookMagnitude(design, f, rate), 1e-3) << f;
        EXPECT_NEAR(measure(150.0f, f, false), 1.0, 1e-4) << f; // the mid signal is untouched
    }
    EXPECT_NEAR(testing_support::toDb(measure(150.0f, 150.0, true)), -3.01, 0.01); // Q 0.707 at the corner

    // Below 20 Hz the filter is off (1 ... 19 Hz as 0); 20 Hz turns it on at 20 Hz; the corner
    // tops out at 500 Hz; +inf counts as 20 Hz and NaN as off.
    const auto input = program(30000, rate);
    // The default mono-below of 0 leaves the side filter off; this is the reference the small,
    // negative and non-finite settings must match.
    const auto off = processed(record(1.0f, 0.5f), input);
    for (const float below : { 1.0f, 10.0f, 19.0f, 19.99f, -5.0f, notANumber, -inf })
        EXPECT_TRUE(sameBits(processed(record(1.0f, 0.5f, 15.0f, 8.0f, below), input).left, off.left))
            << below;
    const auto at20 = processed(record(1.0f, 0.5f, 15.0f, 8.0f, 20.0f), input);
    EXPECT_FALSE(sameBits(at20.left, off.left));
    EXPECT_TRUE(sameBits(processed(record(1.0f, 0.5f, 15.0f, 8.0f, inf), input).left, at20.left));
    EXPECT_TRUE(sameBits(processed(record(1.0f, 0.5f, 15.0f, 8.0f, 800.0f), input).left,
                         processed(record(1.0f, 0.5f, 15.0f, 8.0f, 500.0f), input).left));
    EXPECT_NEAR(measure(20.0f, 20.0, true),
                cookbookMagnitude(SmoothedBiquad::highPass(20.0f, 48000.0f), 20.0, rate), 1e-3);
}

TEST(Width, DoublerAddsTwoHighPassedMonoCopies)
{
    // Without detune both voices read exactly 15 ms (720 samples) back: each side gains 0.7071
    // times the 150 Hz high-passed mono sum from 720 samples before.
    const double rate = 48000.0;
    const auto input = program(10000, rate);
    // Detune 0 makes the depth 0, so both voices read a fixed 720 samples back.
    const auto out = processed(record(1.0f, 1.0f, 15.0f, 0.0f), input);

    SmoothedBiquad feed;
    feed.setTarget(SmoothedBiquad::highPass(150.0f, 48000.0f));
    feed.snap();
    std::vector<float> fed(input.left.size());
    for (size_t i = 0; i < fed.size(); ++i)
        fed[i] = feed.process(0, (input.left[i] + input.right[i]) * 0.5f);

    for (size_t i = 0; i < fed.size(); ++i)
    {
        // Before 720 samples the lines still hold only the zeros from prepare.
        const float copy = i >= 720 ? 0.7071f * fed[i - 720] : 0.0f;
        ASSERT_NEAR(out.left[i], input.left[i] + copy, 2e-7f) << i;
        ASSERT_NEAR(out.right[i], input.right[i] + copy, 2e-7f) << i;
    }

    // With the default 8 cents the voices drift apart: voice A starts near the centre of its
    // swing (phase 0), voice B near the top (phase 1.7): 720 + 168.5 sin(1.7) = 888 samples.
    Stereo click(4000);
    click.left[0] = click.right[0] = 1.0f;
    const auto echoes = processed(record(1.0f, 1.0f), click);
    auto arrival = [](const std::vector<float>& v)
    {
        size_t best = 1;
        for (size_t i = 1; i < v.size(); ++i)
            if (std::fabs(v[i]) > std::fabs(v[best]))
                best = i;
        return best;
    };
    // Voice A starts at phase 0 and climbs. By the time of the echo, at about sample 720, its
    // phase is 720 × 1.3194689 / 48000 ≈ 0.0198, and 168.5 × 0.0198 ≈ 3.3, so the echo arrives
    // near 723.
    EXPECT_NEAR(double(arrival(echoes.left)), 723.0, 2.0);
    EXPECT_NEAR(double(arrival(echoes.right)), 888.0, 2.0);

    // The longest read (40 ms plus 30 cents, about 2556 samples) stays inside the 2884-sample
    // line: nothing arrives before the shortest delay of the swing near the start.
    const auto longest = processed(record(1.0f, 1.0f, 40.0f, 30.0f), click);
    // 40 ms is 1920 samples, and 30 cents gives a depth of about 636. Voice A starts near the
    // centre of its swing, so nothing reaches the left before about 1900.
    for (size_t i = 1; i < 1900; ++i)
        ASSERT_EQ(longest.left[i], 0.0f) << i;
    EXPECT_GT(std::fabs(longest.left[arrival(longest.left)]), 0.3f);
}

TEST(Width, DoublerZeroStillFillsTheLines)
{
    // Raising the doubler brings the voices in at once, from signal already in the lines.
    const double rate = 48000.0;
    const auto input = program(24000, rate);
    Width width;
    width.prepare(rate, 2);
    Stereo s(input.left, input.right);
    // The instance has only been prepared, so the doubler sits at its default of 0 while the lines
    // fill.
    width.process(s.channels, 12000);
    width.setParameters(record(1.0f, 1.0f));
    float* second[2] = { s.left.data() + 12000, s.right.data() + 12000 };
    // The doubler gain glides up over about 20 ms and reads signal already in the lines, so the
    // added part grows from the first samples.
    width.process(second, 200);
    double added = 0.0;
    for (size_t i = 12000; i < 12200; ++i)
        added += std::fabs(s.left[i] - input.left[i]);
    EXPECT_GT(added, 1e-3);
}

TEST(Width, MonoInstanceOutputsTheMidWithBothVoices)
{
    // Without detune the two voices are equal: the mid is the dry signal plus one high-passed
    // copy at 0.7071, then the output gain.
    const double rate = 48000.0;
    const auto input = program(10000, rate);
    const auto mono = processed(record(1.0f, 1.0f, 15.0f, 0.0f, 0.0f, 6.0f), input, rate, 1);
    SmoothedBiquad feed;
    feed.setTarget(SmoothedBiquad::highPass(150.0f, 48000.0f));
    feed.snap();
    std::vector<float> fed(input.left.size());
    for (size_t i = 0; i < fed.size(); ++i)
        fed[i] = feed.process(0, input.left[i]); // the mono sum of one channel is that channel
    // 6 dB gives 10^(6/20) = 10^0.3 ≈ 1.995.
    const float gain = std::pow(10.0f, 0.3f);
    for (size_t i = 0; i < fed.size(); ++i)
        ASSERT_NEAR(mono.left[i], (input.left[i] + (i >= 720 ? 0.7071f * fed[i - 720] : 0.0f)) * gain, 1e-6f)
            << i;
    EXPECT_TRUE(sameBits(mono.right, input.right)); // channel 1 is never touched

    // With detune the voices differ and the mid carries their average, exactly as a stereo
    // instance collapsed to mono; width and the side filter have no effect.
    const auto detuned = processed(record(2.0f, 1.0f, 15.0f, 8.0f, 300.0f, 6.0f), input, rate, 1);
    const auto collapsed =
        processed(record(0.0f, 1.0f, 15.0f, 8.0f, 0.0f, 6.0f), Stereo(input.left, input.left));
    for (size_t i = 0; i < fed.size(); ++i)
        ASSERT_EQ(detuned.left[i], collapsed.left[i]) << i;
}

TEST(Width, OutputGainAndNonFiniteParameters)
{
    const auto input = program(8000, 48000.0);
    struct Case
    {
        float outDb;
        float gain;
    };
    // At or below -24 dB, and for NaN or +inf, the gain is held at the -24 dB value 0.063095726.
    // At or above 24 dB it is held at 15.848932.
    const Case cases[] = { { -24.0f, 0.063095726f }, { -40.0f, 0.063095726f }, { notANumber, 0.063095726f },
                           { inf, 0.063095726f },    { 24.0f, 15.848932f },    { 60.0f, 15.848932f },
                           { 0.0f, 1.0f },           { -6.0f, 0.50118723f } };
    for (const auto& c : cases)
    {
        const auto out = processed(record(1.0f, 0.0f, 15.0f, 8.0f, 0.0f, c.outDb), input);
        for (size_t i = 0; i < input.left.size(); i += 7)
            ASSERT_NEAR(out.left[i], input.left[i] * c.gain, 1e-6f * c.gain + 1e-7f)
                << c.outDb << " at " << i;
    }

    // Non-finite doubler settings take their lower bounds: doubler 0, delay 5 ms, detune 0.
    EXPECT_TRUE(
        sameBits(processed(record(1.0f, notANumber), input).left, processed(record(1.0f, 0.0f), input).left));
    EXPECT_TRUE(sameBits(processed(record(1.0f, 0.7f, inf, notANumber), input).left,
                         processed(record(1.0f, 0.7f, 5.0f, 0.0f), input).left));
    // Values under the lower bounds act as those bounds: 2 ms as 5 ms and -3 cents as 0.
    EXPECT_TRUE(sameBits(processed(record(1.0f, 0.7f, 2.0f, -3.0f), input).left,
                         processed(record(1.0f, 0.7f, 5.0f, 0.0f), input).left));
    // Values over the upper bounds act as those bounds: doubler 1, delay 40 ms, detune 30 cents.
    EXPECT_TRUE(sameBits(processed(record(1.0f, 3.0f, 90.0f, 50.0f), input).left,
                         processed(record(1.0f, 1.0f, 40.0f, 30.0f), input).left));
}

TEST(Width, LineLengthFollowsTheRate)
{
    Width width;
    // Before prepare there is no delay line and process leaves the buffers untouched.
    EXPECT_EQ(width.getLineSize(), 0u);
    Stereo untouched = program(100, 48000.0);
    const auto before = untouched.left;
    width.process(untouched.channels, 100); // before prepare nothing happens
    EXPECT_TRUE(sameBits(untouched.left, before));

    const struct
    {
        double rate;
        size_t size;
    } cases[] = { { 48000.0, 2884 },   { 44100.0, 2650 }, { 8000.0, 484 },   { 384000.0, 23044 },
                  { 768000.0, 46084 }, { 4.8e7, 46084 },  { 1.0e10, 46084 }, { 500.0, 64 },
                  { HUGE_VAL, 64 },    { -48000.0, 64 } };
    for (const auto& c : cases)
    {
        width.prepare(c.rate, 2);
        EXPECT_EQ(width.getLineSize(), c.size) << c.rate;
    }
    // A NaN rate becomes 1000 Hz and a channel count of 0 becomes mono.
    width.prepare(std::nan(""), 0);
    EXPECT_EQ(width.getSampleRate(), 1000.0);
    EXPECT_EQ(width.getNumChannels(), 1u);
}

TEST(Width, EqualRecordIsIgnoredAndPrepareRestarts)
{
    const double rate = 48000.0;
    const auto input = program(30000, rate);
    Width everyBlock, onChange;
    everyBlock.prepare(rate, 2);
    onChange.prepare(rate, 2);
    Stereo a(input.left, input.right), b(input.left, input.right);
    for (size_t p = 0; p < 30000; p += 256)
    {
        const auto r = p < 12000 ? record(1.5f, 0.6f, 20.0f, 12.0f, 100.0f) : record(0.5f, 0.2f);
        everyBlock.setParameters(r);
        // 12032 is the first block start at or past 12000. If repeating an unchanged record
        // restarted any glide or state, the two outputs would differ.
        if (p == 0 || p == 12032)
            onChange.setParameters(r);
        const size_t n = std::min<size_t>(256, 30000 - p);
        float* pa[2] = { a.left.data() + p, a.right.data() + p };
        float* pb[2] = { b.left.data() + p, b.right.data() + p };
        everyBlock.process(pa, n);
        onChange.process(pb, n);
    }
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));

    // prepare clears the lines, restarts the modulation and snaps every glide.
    Width fresh;
    fresh.setParameters(record(0.5f, 0.2f));
    fresh.prepare(rate, 2);
    // everyBlock's last record equals fresh's, so after prepare the two must match exactly.
    everyBlock.prepare(rate, 2);
    Stereo c(input.left, input.right), d(input.left, input.right);
    fresh.process(c.channels, 30000);
    everyBlock.process(d.channels, 30000);
    EXPECT_TRUE(sameBits(c.left, d.left));
    EXPECT_TRUE(sameBits(c.right, d.right));
}

TEST(Width, RealTimeSafeAndSanitisesHostileInput)
{
    for (const size_t channels : { size_t(1), size_t(2) })
    {
        Width width;
        width.prepare(96000.0, channels);
        Stereo s(40000);
        for (size_t i = 0; i < 40000; ++i)
        {
            const float values[] = { notANumber, inf, -inf, 1e30f, -1e30f, 0.0f, 1.0f, -0.5f };
            // The first 4000 samples cycle through NaN, infinities, ±1e30 and ordinary values; a
            // sine follows, then silence.
            s.left[i] = i < 4000 ? values[i % 8] : (i < 10000 ? 0.8f * std::sin(0.02f * float(i)) : 0.0f);
            s.right[i] =
                i < 4000 ? values[(i + 3) % 8] : (i < 10000 ? -0.8f * std::sin(0.03f * float(i)) : 0.0f);
        }

        // The counter starts after prepare and after the buffers are filled, so only setParameters
        // and process are counted.
        testing_support::ScopedAllocationCounter counter;
        width.setParameters(record(2.0f, 1.0f, 40.0f, 30.0f, 200.0f, 24.0f));
        width.process(s.channels, 20000);
        width.setParameters(record(0.7f, 0.5f, 5.0f, 30.0f, 0.0f, -24.0f));
        float* rest[2] = { s.left.data() + 20000, s.right.data() + 20000 };
        width.process(rest, 20000);
        EXPECT_EQ(counter.allocations(), 0u);

        // Checks that the silent tail contains no NaN, infinite or subnormal values.
        EXPECT_TRUE(testing_support::allFiniteAndNormal(s.left.data(), 40000)) << channels;
        if (channels == 2)
            EXPECT_TRUE(testing_support::allFiniteAndNormal(s.right.data(), 40000));
    }
}
