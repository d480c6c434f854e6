/*
 * Tests the reverb effect against a sample-by-sample reference model and against measured
 * behaviour of its impulse response. ReferenceReverb recomputes the whole signal path (predelay,
 * four allpass diffusers, an optional chain of spring allpasses, eight damped feedback lines mixed
 * by a Hadamard butterfly, output filters and the dry, wet and width stage), so the matching test
 * can demand bit-identical output. The helpers wetOnly, render, bandEnergy and measuredDecay build
 * impulse and noise renders whose band energies feed the decay and damping tests. Each render
 * hands its record to setParameters before prepare and again between blocks, so it starts at the
 * record's settings with no glide.
 */
#include "effects/dsp/Reverb.h"

#include "effects/dsp/Lanes.h"
#include "support/AllocationCounter.h"
#include "support/EffectsSignals.h"
#include "support/PlainGlide.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using drovane::SmoothedBiquad;
using drovane::fx::Reverb;
using namespace testing_support::fx;

namespace
{
/*  The reverb written out sample by sample in the plainest form, for comparison: every ring
    indexed modulo its size, one line after the other, the taps summed in index order. */
class ReferenceReverb
{
public:
    // Sizes every ring from the rate, re-derives all values through setParameters, then zeroes all
    // state and snaps every glide so the first block starts at the targets. NaN and rates below
    // 1000 Hz are taken as 1000 Hz. At 48 kHz the predelay ring holds ceil(0.26·48000)+4 = 12484
    // samples, a diffuser ring ceil(873.6)+4 = 878 and a line ceil(5712.0)+4 = 5716, the sizes
    // RingsAreSizedForTheRate expects of the effect.
    void prepare(double rate, std::size_t channels)
    {
        sampleRate = std::isnan(rate) ? 1000.0 : std::max(rate, 1000.0);
        // Any count below two runs as mono and any count of two or more as stereo, so only
        // channels 0 and 1 are ever touched.
        numChannels = channels < 2 ? 1 : 2;
        predelayRing.assign(static_cast<std::size_t>(std::ceil(0.26 * sampleRate)) + 4, 0.0f);
        for (auto& ring : diffuserRings)
            ring.assign(static_cast<std::size_t>(std::ceil(0.018199998855590822 * sampleRate)) + 4, 0.0f);
        for (auto& line : lines)
            line.assign(static_cast<std::size_t>(std::ceil(0.11899999237060548 * sampleRate)) + 4, 0.0f);
        // One-pole coefficient shared by the mix, width and predelay glides, with a time constant
        // of 0.05 s of samples (2400 at 48 kHz).
        smoothing = 1.0f - std::exp(-1.0f / static_cast<float>(0.05 * sampleRate));
        for (auto* unit : filters())
        {
            unit->setGlide(0.01, std::max(sampleRate, 1000.0));
            unit->clear();
            unit->snap();
        }
        // Clearing the flag defeats the equal-record shortcut, so the stored record is re-derived
        // at the new rate; before any record was handed over, this applies a default-constructed
        // one.
        hasParameters = false;
        setParameters(params);
        // The type-change clear inside setParameters leaves the predelay ring alone, so all state,
        // that ring included, is zeroed here.
        for (auto& ring : diffuserRings)
            std::fill(ring.begin(), ring.end(), 0.0f);
        for (auto& line : lines)
            std::fill(line.begin(), line.end(), 0.0f);
        std::fill(predelayRing.begin(), predelayRing.end(), 0.0f);
        std::fill(std::begin(damp), std::end(damp), 0.0f);
        std::fill(std::begin(spring), std::end(spring), 0.0f);
        predelayWrite = lineWrite = 0;
        std::fill(std::begin(diffuserWrite), std::end(diffuserWrite), std::size_t{ 0 });
        lfoPhase = 0.0f;
        // Snapped a second time because setParameters has just given the filters new targets;
        // without this the first samples would glide from the old coefficients.
        for (auto* unit : filters())
        {
            unit->clear();
            unit->snap();
        }
        // The glides jump to the targets setParameters just set, so a prepared instance never
        // starts mid-glide.
        mix.snap();
        width.snap();
        predelay.snap();
    }

    // Derives the network from a record. An equal record returns at once, so glides under way
    // continue rather than restart; a NaN field never compares equal, so such a record is applied
    // every time. The tank is cleared only when the type differs and the rings exist, that is,
    // after prepare.
    void setParameters(const Reverb::Parameters& p)
    {
        if (hasParameters && p.type == params.type && p.predelay == params.predelay &&
            p.decay == params.decay && p.damping == params.damping && p.lowcut == params.lowcut &&
            p.highcut == params.highcut && p.width == params.width && p.mix == params.mix)
            return;
        const bool typeChanged = ! hasParameters || p.type != params.type;
        params = p;
        hasParameters = true;
        // The type is clamped to 0..3 for the tables below, yet the spring's corner limit further
        // down tests the raw value, so type 9 gets it too.
        type = std::clamp(p.type, 0, 3);
        const float diffusions[] = { 0.55f, 0.72f, 0.62f, 0.5f }, sizes[] = { 0.45f, 0.62f, 1.25f, 0.5f };
        const float scale = type == 2 ? 1.3f : 1.0f;
        const float lineBase[] = { 29.7f, 37.1f, 41.1f, 43.7f, 53.0f, 59.9f, 67.7f, 73.1f };
        const float diffuserBase[] = { 4.77f, 3.59f, 12.73f, 9.31f };
        const float r = static_cast<float>(sampleRate);
        diffusion = diffusions[type];
        for (int k = 0; k < 8; ++k)
            lineLength[k] = lineBase[k] * sizes[type] * 0.001f * r;
        for (int k = 0; k < 4; ++k)
            diffuserDelay[k] =
                std::max<std::size_t>(1, static_cast<std::size_t>(diffuserBase[k] * scale * 0.001f * r));
        // NaN or infinite decay becomes 0.1 s before the clamp to 0.1..20 s.
        const float d = std::clamp(std::isfinite(p.decay) ? p.decay : 0.1f, 0.1f, 20.0f);
        const float A = d * r;
        float mean = 0.0f;
        for (int k = 0; k < 8; ++k)
        {
            lineGain[k] = std::pow(10.0f, -3.0f * lineLength[k] / A);
            mean += lineLength[k] * 0.125f;
        }
        const float gm = std::pow(10.0f, -3.0f * mean / A);
        // Output level from the gain gm of a line of mean length: the root of 1 − gm² shrinks as
        // gm nears 1, its floor keeps it at or above 0.01, and the (d/1.6)^0.16 factor is exactly
        // 1 at 1.6 s.
        outputGain = std::pow(d / 1.6f, 0.16f) * std::sqrt(std::max(1.0f - gm * gm, 0.0001f));
        const float damping = std::clamp(std::isfinite(p.damping) ? p.damping : 500.0f, 500.0f, 20000.0f);
        // Coefficient of each line's one-pole low-pass, exp(−2π·f/r): the lower the damping
        // frequency, the closer to 1 and the stronger the smoothing.
        dampCoefficient = std::exp(-6.2831855f * damping / r);
        const float pre = std::clamp(std::isfinite(p.predelay) ? p.predelay : 0.0f, 0.0f, 250.0f);
        // Predelay target in samples (20 ms at 48 kHz is 960), capped at ring size − 2 so that
        // neither interpolation tap reaches the sample just written.
        predelay.retarget(
            std::max(0.0f, std::min(pre * 0.001f * r, static_cast<float>(predelayRing.size()) - 2.0f)));
        float lowcut = std::clamp(std::isfinite(p.lowcut) ? p.lowcut : 20.0f, 20.0f, 1000.0f);
        float highcut = std::clamp(std::isfinite(p.highcut) ? p.highcut : 1000.0f, 1000.0f, 20000.0f);
        // The spring narrows the output band to at least 180 Hz and at most 5000 Hz; corners
        // already inside that band are kept.
        if (p.type >= 3)
        {
            lowcut = std::max(lowcut, 180.0f);
            highcut = std::min(highcut, 5000.0f);
        }
        const float fs = static_cast<float>(std::max(sampleRate, 1000.0));
        // Corners are held below 0.45·fs and 30 kHz and above 10 Hz before the coefficients are
        // built; at 8 kHz a 15 kHz high cut becomes 3600 Hz.
        const float fmax = std::min(0.45f * fs, 30000.0f);
        const auto hp = SmoothedBiquad::highPass(std::max(std::min(lowcut, fmax), 10.0f), fs);
        const auto lp = SmoothedBiquad::lowPass(std::max(std::min(highcut, fmax), 10.0f), fs);
        hpL.setTarget(hp);
        hpR.setTarget(hp);
        lpL.setTarget(lp);
        lpR.setTarget(lp);
        width.retarget(std::clamp(std::isfinite(p.width) ? p.width : 0.0f, 0.0f, 1.5f));
        mix.retarget(std::clamp(std::isfinite(p.mix) ? p.mix : 0.0f, 0.0f, 1.0f));
        // A type change zeroes the lines, diffusers, damping and spring state but not the predelay
        // ring or the output filters, so what those hold still sounds.
        if (typeChanged && ! lines[0].empty())
        {
            for (auto& line : lines)
                std::fill(line.begin(), line.end(), 0.0f);
            for (auto& ring : diffuserRings)
                std::fill(ring.begin(), ring.end(), 0.0f);
            std::fill(std::begin(damp), std::end(damp), 0.0f);
            std::fill(std::begin(spring), std::end(spring), 0.0f);
        }
    }

    // Runs each sample through the predelay, diffusers, optional spring and eight-line tank, then
    // blends the wet taps with the dry input in place. Glides and filter coefficients advance once
    // per sample before that sample is processed, so where blocks split the input never changes
    // the result. Does nothing before prepare or for zero samples.
    void process(float* const* channels, std::size_t n)
    {
        if (lines[0].empty() || n == 0)
            return;
        const std::size_t P = predelayRing.size(), N = lines[0].size();
        // step is 2π/r, so the sine of lfoPhase·rate turns at that rate in Hz; D is the modulation
        // depth, 12 samples at 48 kHz.
        const float r = static_cast<float>(sampleRate), step = 6.2831855f / r, D = 0.00025f * r;
        const float rates[] = { 0.31f, 0.48f, 0.65f, 0.82f };
        for (std::size_t i = 0; i < n; ++i)
        {
            mix.step(smoothing);
            width.step(smoothing);
            predelay.step(smoothing);
            for (auto* unit : filters())
                unit->step();

            float xL = channels[0][i];
            // A mono instance reads only channel 0 and uses it for both sides.
            float xR = numChannels == 2 ? channels[1][i] : xL;
            // Non-finite input samples count as silence, on the dry path as well as the wet.
            xL = std::isfinite(xL) ? xL : 0.0f;
            xR = std::isfinite(xR) ? xR : 0.0f;

            predelayRing[predelayWrite] = (xL + xR) * 0.5f;
            // Reads predelay + 1 samples behind the sample just written, linearly interpolated;
            // adding P keeps q positive before truncation. At predelay 0 this reads the previous
            // input, the one-sample minimum.
            float q = static_cast<float>(predelayWrite) - (predelay.value + 1.0f) + static_cast<float>(P);
            auto j = static_cast<std::size_t>(q);
            float frac = q - static_cast<float>(j);
            float a = predelayRing[j % P], b = predelayRing[(j + 1) % P];
            float x = a + (b - a) * frac;
            predelayWrite = (predelayWrite + 1) % P;

            // Four allpass diffusers in series: s = x + g·v goes into the ring and v − g·s comes
            // out, with g the type's diffusion.
            for (int k = 0; k < 4; ++k)
            {
                auto& ring = diffuserRings[k];
                const std::size_t S = ring.size();
                const float v = ring[(diffuserWrite[k] + S - diffuserDelay[k]) % S];
                const float s = x + diffusion * v;
                ring[diffuserWrite[k]] = s;
                diffuserWrite[k] = (diffuserWrite[k] + 1) % S;
                x = v - diffusion * s;
            }
            // The spring passes x through sixteen first-order allpass stages with coefficient
            // 0.62, each keeping one sample of state.
            if (type == 3)
                for (auto& s : spring)
                {
                    const float y = s - 0.62f * x;
                    s = x + 0.62f * y;
                    x = y;
                }
            // Tank input, scaled by 1/√8 like the butterfly output below.
            const float w = x * 0.35355338f;

            lfoPhase += step;
            // Wrapping at 100 full turns shifts every sine argument by whole turns, since each
            // rate times 100 is a whole number.
            if (lfoPhase > 628.31854f)
                lfoPhase -= 628.31854f;

            float o[8];
            for (int k = 0; k < 8; ++k)
            {
                // The first four lines swing by D around lineLength + D + 1, so their read stays
                // at least lineLength + 1 behind the write for a sine within ±1; the other four
                // read at the fixed lineLength + D + 1.
                const float delay =
                    k < 4 ? sine(lfoPhase * rates[k] + static_cast<float>(k)) * D + lineLength[k] + D + 1.0f
                          : lineLength[k] + D + 1.0f;
                q = static_cast<float>(lineWrite) - delay + static_cast<float>(N);
                j = static_cast<std::size_t>(q);
                frac = q - static_cast<float>(j);
                a = lines[k][j % N];
                b = lines[k][(j + 1) % N];
                const float v = a + (b - a) * frac;
                // One-pole damping: damp moves toward v by 1 − dampCoefficient each sample; this
                // damped value, before lineGain, is also what the output taps read.
                damp[k] = v + dampCoefficient * (damp[k] - v);
                o[k] = damp[k] * lineGain[k];
            }
            // In-place 8-point Walsh–Hadamard butterfly in three stages with pair spans 1, 2 and
            // 4; unscaled, each result is a ± sum of all eight line outputs.
            for (int h = 1; h < 8; h *= 2)
                for (int k = 0; k < 8; k += 2 * h)
                    for (int m = k; m < k + h; ++m)
                    {
                        const float u = o[m], v = o[m + h];
                        o[m] = u + v;
                        o[m + h] = u - v;
                    }
            for (int k = 0; k < 8; ++k)
            {
                // Scaling by 1/√8 makes the butterfly orthogonal, so it adds no gain of its own;
                // the input is added to even lines and subtracted from odd ones.
                float v = 0.35355338f * o[k];
                v = k % 2 == 0 ? v + w : v - w;
                // Magnitudes below 1e-20 are stored as zero, so a dying tail reaches exact silence
                // rather than subnormal values.
                lines[k][lineWrite] = std::fabs(v) < 1e-20f ? 0.0f : v;
            }
            lineWrite = (lineWrite + 1) % N;

            const float* e = damp;
            // Each side is a ± sum of the eight damped line values with its own sign pattern,
            // scaled by outputGain, then high-passed and low-passed.
            const float L = (e[0] - e[1] + e[2] - e[3] - e[4] + e[5] - e[6] + e[7]) * outputGain;
            const float R = (e[0] + e[1] - e[2] - e[3] + e[4] + e[5] - e[6] - e[7]) * outputGain;
            const float yL = lpL.process(0, hpL.process(0, L));
            const float yR = lpR.process(0, hpR.process(0, R));
            const float mid = (yL + yR) * 0.5f;
            // Mono outputs the mid of both taps; stereo adds the side scaled by width. Each
            // channel blends as dry + (wet − dry)·mix, which gives the dry sample exactly at mix
            // 0.
            if (numChannels == 1)
                channels[0][i] = xL + (mid - xL) * mix.value;
            else
            {
                const float side = (yL - yR) * 0.5f * width.value;
                channels[0][i] = xL + (mid + side - xL) * mix.value;
                channels[1][i] = xR + (mid - side - xR) * mix.value;
            }
        }
    }

private:
    // The four output filters in a fixed order, so loops can set, clear, snap and step them
    // together.
    std::vector<SmoothedBiquad*> filters() { return { &hpL, &hpR, &lpL, &lpR }; }

    // Last record handed over, compared field by field to skip equal records.
    Reverb::Parameters params;
    bool hasParameters = false;
    int type = 1;
    double sampleRate = 48000.0;
    std::size_t numChannels = 2;
    // Rings sized in prepare; an empty first line marks an instance not yet prepared.
    std::vector<float> predelayRing, diffuserRings[4], lines[8];
    // damp holds each line's one-pole state and spring the state of the sixteen allpass stages.
    float lineLength[8]{}, lineGain[8]{}, damp[8]{}, spring[16]{};
    // All eight lines share one write position; every write position advances one per sample and
    // wraps at its ring size.
    std::size_t diffuserDelay[4]{}, diffuserWrite[4]{}, predelayWrite = 0, lineWrite = 0;
    float diffusion = 0.6f, outputGain = 1.0f, dampCoefficient = 0.0f, smoothing = 0.0f, lfoPhase = 0.0f;
    testing_support::PlainGlide mix{ 0.0f, 0.0f }, width{ 1.0f, 1.0f }, predelay{ 0.0f, 0.0f };
    SmoothedBiquad hpL, hpR, lpL, lpR;
};

// A default record with the given type and mix at 1, so the output is the wet signal alone.
Reverb::Parameters wetOnly(int type = 1)
{
    Reverb::Parameters p;
    p.type = type;
    p.mix = 1.0f;
    return p;
}

/** A freshly prepared reverb with `p` run over `input` in blocks of 256. */
Stereo render(const Reverb::Parameters& p, Stereo input, double rate = 48000.0, std::size_t channels = 2,
              std::vector<std::size_t> blocks = { 256 })
{
    Reverb reverb;
    // The record goes in before prepare, so the render starts at its settings with no glide.
    reverb.setParameters(p);
    reverb.prepare(rate, channels);
    runInBlocks(reverb, input, blocks, [&](std::size_t) { reverb.setParameters(p); });
    return input;
}

/** Energy of the wet impulse response in the octave band around `band` Hz, sample by sample. */
std::vector<double> bandEnergy(int type, float decay, float damping, double rate, double band)
{
    auto p = wetOnly(type);
    p.decay = decay;
    p.damping = damping;
    p.lowcut = 20.0f;
    p.highcut = 20000.0f;
    p.predelay = 0.0f;
    // Long enough for the tail to fall away: 1.1 decay times plus 0.3 s, e.g. 2.06 s for a 1.6 s
    // decay.
    Stereo impulse(static_cast<std::size_t>(rate * (decay * 1.1 + 0.3)));
    impulse.left[0] = impulse.right[0] = 1.0f;
    const Stereo out = render(p, impulse, rate);

    SmoothedBiquad octave;
    // One band-pass, driven with index 0 for the left and index 1 for the right; snapped so it
    // starts at its coefficients.
    octave.setTarget(SmoothedBiquad::bandPass(static_cast<float>(band), 1.41f, static_cast<float>(rate)));
    octave.snap();
    std::vector<double> energy(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const double l = octave.process(0, out.left[i]), r = octave.process(1, out.right[i]);
        energy[i] = l * l + r * r;
    }
    return energy;
}

/** Reverberation time of the wet impulse response in the octave band around 250 Hz, where
    neither the damping nor the interpolation of the lines takes energy away. */
double measuredDecay(int type, float decay, double rate = 48000.0)
{
    // Damping at 20 kHz, the top of its range, keeps the line filters out of the measurement.
    return reverberationTime(bandEnergy(type, decay, 20000.0f, rate, 250.0), rate);
}

} // namespace

//==============================================================================
TEST(Reverb, RingsAreSizedForTheRate)
{
    // Expected sizes follow ceil(seconds·rate) + 4: at 44.1 kHz the predelay ring is 11466 + 4 =
    // 11470. NaN, infinite and sub-1000 Hz rates all size as 1000 Hz: 260 + 4, 19 + 4 and 119 + 4.
    struct Case
    {
        double rate;
        std::size_t predelay, diffuser, line;
    };
    // Rates above 768 kHz (a rate in millihertz, say) are sized as 768 kHz, not in gigabytes.
    for (const auto& c : { Case{ 48000.0, 12484, 878, 5716 }, Case{ 44100.0, 11470, 807, 5252 },
                           Case{ 768000.0, 199684, 13982, 91396 }, Case{ 4.8e7, 199684, 13982, 91396 },
                           Case{ 1.0e10, 199684, 13982, 91396 }, Case{ std::nan(""), 264, 23, 123 },
                           Case{ HUGE_VAL, 264, 23, 123 }, Case{ 10.0, 264, 23, 123 } })
    {
        Reverb reverb;
        reverb.prepare(c.rate, 2);
        EXPECT_EQ(reverb.getPredelayRingSize(), c.predelay) << c.rate;
        EXPECT_EQ(reverb.getDiffuserRingSize(), c.diffuser) << c.rate;
        EXPECT_EQ(reverb.getLineRingSize(), c.line) << c.rate;
    }
}

TEST(Reverb, PlateAndHallShapeTheNetworkAsDesigned)
{
    // Default record at 48 kHz: the plate, with line, diffuser, gain and predelay values as
    // derived in ReferenceReverb::setParameters; 960 predelay samples is 20 ms.
    Reverb reverb;
    reverb.prepare(48000.0, 2);
    EXPECT_EQ(reverb.getTypeIndex(), 1);
    EXPECT_NEAR(reverb.getLineLength(0), 883.87f, 0.01f);
    EXPECT_NEAR(reverb.getLineLength(7), 2175.46f, 0.01f);
    const std::size_t plateDiffusers[] = { 228, 172, 611, 446 };
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(reverb.getDiffuserDelay(k), plateDiffusers[k]);
    EXPECT_NEAR(reverb.getLineGain(0), 0.9236f, 0.0001f);
    EXPECT_NEAR(reverb.getLineGain(7), 0.8223f, 0.0001f);
    EXPECT_NEAR(reverb.getOutputGain(), 0.487f, 0.001f);
    EXPECT_FLOAT_EQ(reverb.getDiffusion(), 0.72f);
    EXPECT_NEAR(reverb.getPredelayTarget(), 960.0f, 0.001f);

    // The hall scales the lines by 1.25/0.62 relative to the plate and the diffusers by 1.3.
    auto hall = Reverb::Parameters{};
    hall.type = 2;
    reverb.setParameters(hall);
    EXPECT_NEAR(reverb.getLineLength(0), 1782.0f, 0.5f);
    EXPECT_NEAR(reverb.getLineLength(7), 4386.0f, 0.5f);
    const std::size_t hallDiffusers[] = { 297, 224, 794, 580 };
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(reverb.getDiffuserDelay(k), hallDiffusers[k]);

    // Each line loses 60 dB over the decay time, whatever its length.
    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR(20.0 * std::log10(reverb.getLineGain(k)) * 1.6 * 48000.0 / reverb.getLineLength(k), -60.0,
                    0.01);
}

TEST(Reverb, MatchesThePerSampleFormAcrossTypesRatesAndAutomation)
{
    struct Case
    {
        int type;
        double rate;
        std::size_t channels;
        std::vector<std::size_t> blocks;
    };
    // Rates from 8 kHz to 384 kHz, mono and stereo, and block lists from single samples to 4096
    // with uneven sizes mixed in.
    const Case cases[] = {
        { 0, 48000.0, 2, { 256 } },     { 1, 44100.0, 2, { 1, 63, 64, 65, 700 } },
        { 1, 96000.0, 1, { 480, 17 } }, { 3, 48000.0, 2, { 333 } },
        { 3, 8000.0, 1, { 64 } },       { 3, 384000.0, 2, { 4096 } },
        { 1, 48000.0, 2, { 16 } },      { 3, 44100.0, 2, { 16, 5 } },
    };
    for (const auto& c : cases)
    {
        const std::size_t length = static_cast<std::size_t>(c.rate * 0.6);
        Stereo input = noise(length, 7);
        for (std::size_t i = length / 2; i < length; ++i) // a silent stretch lets the tail ring out
            input.left[i] = input.right[i] = 0.0f;
        // A NaN early in the input must be taken as silence by both.
        input.left[100] = notANumber;
        Stereo expected = input, actual = input;

        // Automation between blocks: every glide runs, and a type change clears the tank. The
        // low cut only falls: see RisingLowCutGlideStaysFiniteAtHighRates.
        const auto parametersAt = [&](std::size_t start)
        {
            Reverb::Parameters p;
            // The type steps to the next one (3 wraps to 0) at a third of the length, which clears
            // the tank mid-run.
            p.type = start < length / 3 ? c.type : (c.type + 1) % 4;
            p.mix = start < length / 4 ? 0.3f : 0.9f;
            p.width = start < length / 5 ? 1.5f : 0.4f;
            p.predelay = start < length / 6 ? 10.0f : 35.0f;
            p.decay = start < length / 2 ? 1.2f : 3.0f;
            p.damping = start < length / 2 ? 9000.0f : 3000.0f;
            p.lowcut = start < length / 4 ? 400.0f : 80.0f;
            p.highcut = start < length / 4 ? 15000.0f : 6000.0f;
            return p;
        };
        Reverb reverb;
        ReferenceReverb reference;
        // Both take the first record before prepare, then the record for each block as it starts.
        reverb.setParameters(parametersAt(0));
        reference.setParameters(parametersAt(0));
        reverb.prepare(c.rate, c.channels);
        reference.prepare(c.rate, c.channels);
        runInBlocks(reverb, actual, c.blocks,
                    [&](std::size_t start) { reverb.setParameters(parametersAt(start)); });
        runInBlocks(reference, expected, c.blocks,
                    [&](std::size_t start) { reference.setParameters(parametersAt(start)); });

        // Same operations in the same order: the results agree to the last bit.
        SCOPED_TRACE("type " + std::to_string(c.type) + " at " + std::to_string(c.rate));
        EXPECT_EQ(maxAbsDifference(actual.left, expected.left), 0.0);
        EXPECT_EQ(maxAbsDifference(actual.right, expected.right), 0.0);
        // The tail must still sound in the silent second half.
        EXPECT_GT(peakIn(actual.left, length / 2, length), 0.001f);
        if (c.channels == 1)
        {
            EXPECT_EQ(actual.right, input.right); // a mono instance leaves channel 1 alone
        }
    }
}

// At 96 kHz and above a rising high-pass corner once glided its coefficients to a stall point
// outside the stable region; the output filter ran away and its state turned to NaN.
TEST(Reverb, RisingLowCutGlideStaysFiniteAtHighRates)
{
    for (const double rate : { 96000.0, 192000.0, 384000.0 })
    {
        auto p = wetOnly(1);
        p.lowcut = 20.0f;
        Reverb reverb;
        reverb.setParameters(p);
        reverb.prepare(rate, 2);
        Stereo buffer = noise(static_cast<std::size_t>(rate), 18);
        runInBlocks(reverb, buffer, { 512 },
                    [&](std::size_t start)
                    {
                        // The low cut rises from 20 to 80 Hz at the first block start after sample
                        // 1000, then glides there.
                        p.lowcut = start > 1000 ? 80.0f : 20.0f;
                        reverb.setParameters(p);
                    });
        EXPECT_TRUE(testing_support::allFiniteAndNormal(buffer.left.data(), buffer.size())) << rate;
        // Besides staying finite and normal, the output must stay below 10 throughout.
        EXPECT_LT(peakIn(buffer.left, 0, buffer.size()), 10.0f) << rate;
    }
}

TEST(Reverb, DecayTimeOfEveryTypeFollowsTheSetting)
{
    for (int type = 0; type < 4; ++type)
        for (const float decay : { 0.6f, 1.6f, 4.0f, 12.0f })
            EXPECT_NEAR(measuredDecay(type, decay), decay, 0.05 * decay)
                << "type " << type << ", decay " << decay;
}

TEST(Reverb, DecayTimeHoldsAtOtherRates)
{
    for (const double rate : { 8000.0, 22050.0, 96000.0, 192000.0 })
        EXPECT_NEAR(measuredDecay(2, 1.0f, rate), 1.0, 0.05) << rate;
}

TEST(Reverb, DampingShortensTheHighFrequencyTail)
{
    // 0.3 s into the tail, damping at 2 kHz leaves the 250 Hz band nearly as it was but takes
    // the 4 kHz band far down.
    const auto levelAt = [](float damping, double band)
    {
        const auto energy = bandEnergy(1, 2.0f, damping, 48000.0, band);
        double sum = 0.0;
        // Samples 14400 to 19200 lie 0.3 s to 0.4 s after the impulse at 48 kHz.
        for (std::size_t i = 14400; i < 19200; ++i)
            sum += energy[i];
        return 10.0 * std::log10(sum);
    };
    EXPECT_GT(levelAt(2000.0f, 250.0) - levelAt(20000.0f, 250.0), -3.0);
    EXPECT_LT(levelAt(2000.0f, 4000.0) - levelAt(20000.0f, 4000.0), -15.0);
}

TEST(Reverb, PredelayShiftsTheWetSignalByWholeSamples)
{
    // 50 ms at 48 kHz is 2400 samples on top of the one-sample minimum: an impulse under that
    // pre-delay must reach the network exactly when an impulse 2400 samples later does under
    // a pre-delay of 0, and from there on the two runs must agree sample for sample.
    auto p = wetOnly();
    p.predelay = 50.0f;
    Stereo early(20000);
    early.left[0] = early.right[0] = 1.0f;
    const Stereo delayed = render(p, early);

    p.predelay = 0.0f;
    Stereo late(20000);
    late.left[2400] = late.right[2400] = 1.0f;
    const Stereo direct = render(p, late);

    EXPECT_TRUE(identical(delayed, direct));
    // Nothing may reach the output through sample 2400, since the wet path starts at 2401.
    EXPECT_EQ(peakIn(delayed.left, 0, 2401), 0.0f);
    EXPECT_GT(peakIn(delayed.left, 2401, 20000), 0.0f);
}

TEST(Reverb, MixBlendsDryAndWet)
{
    Stereo input = noise(24000, 3);
    input.left[10] = notANumber;
    input.right[11] = -inf;

    auto p = Reverb::Parameters{};
    p.mix = 0.0f;
    // At mix 0 the output is the dry input exactly, with NaN and −inf replaced by 0 and everything
    // else passed bit for bit.
    const Stereo dry = render(p, input);
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_EQ(dry.left[i], std::isfinite(input.left[i]) ? input.left[i] : 0.0f) << i;
        ASSERT_EQ(dry.right[i], std::isfinite(input.right[i]) ? input.right[i] : 0.0f) << i;
    }

    // The wet signal depends on the mono sum only: two inputs with one sum give one output.
    Stereo balanced = noise(24000, 4), leaning(24000);
    for (std::size_t i = 0; i < balanced.size(); ++i)
    {
        balanced.right[i] = balanced.left[i];
        // leaning has left = 2x and right = 0, the same sum as balanced's x + x.
        leaning.left[i] = 2.0f * balanced.left[i];
    }
    const Stereo a = render(wetOnly(), balanced), b = render(wetOnly(), leaning);
    EXPECT_LT(maxAbsDifference(a.left, b.left), 1e-6);
    EXPECT_LT(maxAbsDifference(a.right, b.right), 1e-6);
    EXPECT_GT(peakIn(a.left, 0, a.size()), 0.01f);
}

TEST(Reverb, WidthScalesTheSideOfTheWetSignal)
{
    const Stereo input = noise(24000, 5);
    auto p = wetOnly(2);
    p.width = 1.0f;
    // With mix 1 the difference of the channels is (yL − yR)·width, so it vanishes at width 0 and
    // grows by 1.5 at width 1.5.
    const Stereo asGenerated = render(p, input);
    p.width = 0.0f;
    const Stereo mono = render(p, input);
    p.width = 1.5f;
    const Stereo wide = render(p, input);

    double side = 0.0, monoSide = 0.0, wideError = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        const double s = asGenerated.left[i] - asGenerated.right[i];
        side = std::max(side, std::fabs(s));
        monoSide = std::max(monoSide, std::fabs(double(mono.left[i]) - mono.right[i]));
        wideError = std::max(wideError, std::fabs((double(wide.left[i]) - wide.right[i]) - 1.5 * s));
        // Width leaves the mid alone.
        ASSERT_NEAR(mono.left[i] + mono.right[i], asGenerated.left[i] + asGenerated.right[i], 1e-5);
    }
    EXPECT_GT(side, 0.05);
    EXPECT_LT(monoSide, 1e-6);
    EXPECT_LT(wideError, 1e-5);
}

TEST(Reverb, MonoInstanceOutputsTheMidOfBothTaps)
{
    Stereo input = noise(24000, 6);
    // Equal channels give the stereo run the same mono sum that the mono run builds from its left
    // channel.
    input.right = input.left;
    const Stereo stereo = render(wetOnly(), input);
    Stereo monoIn = input;
    // Channel 1 of the mono run is set to 0.25 to show that it is neither read nor written.
    std::fill(monoIn.right.begin(), monoIn.right.end(), 0.25f);
    const Stereo mono = render(wetOnly(), monoIn, 48000.0, 1);
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        ASSERT_NEAR(mono.left[i], 0.5f * (stereo.left[i] + stereo.right[i]), 1e-6) << i;
        ASSERT_EQ(mono.right[i], 0.25f);
    }
}

TEST(Reverb, OutputFiltersBandLimitTheWetSignal)
{
    // The filters sit after the network, so changing a corner scales each frequency of the
    // wet output by the ratio of the two filter responses.
    const auto wetAt = [](float frequency, float lowcut, float highcut)
    {
        auto p = wetOnly(0);
        p.lowcut = lowcut;
        p.highcut = highcut;
        p.decay = 0.5f;
        Stereo tone(96000);
        tone.left = tone.right = testing_support::sine(frequency, 48000.0, 96000, 0.5);
        const Stereo out = render(p, tone);
        // Amplitude is measured over the second second of the two-second tone, after the tail has
        // built up.
        return testing_support::amplitudeAt(out.left.data() + 48000, 48000, frequency, 48000.0);
    };
    const double lowDrop = wetAt(100.0f, 1000.0f, 20000.0f) / wetAt(100.0f, 20.0f, 20000.0f);
    const double expectedLow = magnitude(SmoothedBiquad::highPass(1000.0f, 48000.0f), 100.0, 48000.0) /
                               magnitude(SmoothedBiquad::highPass(20.0f, 48000.0f), 100.0, 48000.0);
    EXPECT_NEAR(20.0 * std::log10(lowDrop), 20.0 * std::log10(expectedLow), 0.5);

    const double highDrop = wetAt(8000.0f, 20.0f, 1000.0f) / wetAt(8000.0f, 20.0f, 20000.0f);
    const double expectedHigh = magnitude(SmoothedBiquad::lowPass(1000.0f, 48000.0f), 8000.0, 48000.0) /
                                magnitude(SmoothedBiquad::lowPass(20000.0f, 48000.0f), 8000.0, 48000.0);
    EXPECT_NEAR(20.0 * std::log10(highDrop), 20.0 * std::log10(expectedHigh), 0.5);
    // A 1 kHz low cut must take 100 Hz down by more than 30 dB.
    EXPECT_LT(20.0 * std::log10(lowDrop), -30.0);
}

TEST(Reverb, SpringLimitsItsFilterCorners)
{
    const Stereo input = noise(12000, 8);
    const auto withCorners = [&](int type, float lowcut, float highcut)
    {
        auto p = wetOnly(type);
        p.lowcut = lowcut;
        p.highcut = highcut;
        return render(p, input);
    };
    // For the spring, corners outside 180..5000 Hz are pulled to its edges, so those renders
    // match; corners inside stay distinct, and type 0 is not limited at all.
    EXPECT_TRUE(identical(withCorners(3, 100.0f, 12000.0f), withCorners(3, 180.0f, 5000.0f)));
    EXPECT_TRUE(identical(withCorners(3, 300.0f, 4000.0f), withCorners(3, 300.0f, 4000.0f)));
    EXPECT_FALSE(identical(withCorners(3, 300.0f, 4000.0f), withCorners(3, 180.0f, 5000.0f)));
    EXPECT_FALSE(identical(withCorners(0, 100.0f, 12000.0f), withCorners(0, 180.0f, 5000.0f)));

    Reverb reverb;
    reverb.prepare(48000.0, 2);
    auto p = wetOnly(3);
    p.lowcut = 100.0f;
    p.highcut = 12000.0f;
    reverb.setParameters(p);
    // The targets must be the exact coefficients of 180 Hz and 5 kHz.
    const auto hp = reverb.getHighPassTarget(), expectedHp = SmoothedBiquad::highPass(180.0f, 48000.0f);
    const auto lp = reverb.getLowPassTarget(), expectedLp = SmoothedBiquad::lowPass(5000.0f, 48000.0f);
    EXPECT_EQ(hp.b0, expectedHp.b0);
    EXPECT_EQ(hp.a1, expectedHp.a1);
    EXPECT_EQ(lp.b0, expectedLp.b0);
    EXPECT_EQ(lp.a2, expectedLp.a2);
}

TEST(Reverb, OnlyATypeChangeClearsTheTank)
{
    // Half a second of noise, then silence; the parameters handed over at the start of the
    // silence decide whether the tail continues.
    const auto tailAfter = [](const std::function<void(Reverb&)>& atSilence)
    {
        auto p = wetOnly(1);
        p.predelay = 0.0f;
        p.decay = 3.0f;
        Reverb reverb;
        reverb.setParameters(p);
        reverb.prepare(48000.0, 2);
        Stereo buffer = noise(24000, 9);
        buffer.left.resize(48000, 0.0f);
        buffer.right.resize(48000, 0.0f);
        runInBlocks(reverb, buffer, { 256 },
                    [&](std::size_t start)
                    {
                        // 24064 is the first block start (94 × 256) inside the silence that begins
                        // at sample 24000.
                        if (start == 24064)
                            atSilence(reverb);
                        else
                            reverb.setParameters(p);
                    });
        // Energy from sample 26000 on, 2000 samples into the silence.
        return energyIn(buffer.left, 26000, 48000);
    };
    auto p = wetOnly(1);
    p.predelay = 0.0f;
    p.decay = 3.0f;
    const double untouched = tailAfter([&](Reverb& r) { r.setParameters(p); });
    auto otherType = p;
    otherType.type = 2;
    const double cut = tailAfter([&](Reverb& r) { r.setParameters(otherType); });
    const double cleared = tailAfter([&](Reverb& r) { r.clearTank(); });
    auto unequalButSameType = p;
    unequalButSameType.damping = notANumber; // never equal, so applied every time, yet the type stays
    const double reapplied = tailAfter([&](Reverb& r) { r.setParameters(unequalButSameType); });

    EXPECT_GT(untouched, 1.0);
    EXPECT_LT(cut, 1e-12 * untouched); // only the output filters' last ringing remains
    EXPECT_LT(cleared, 1e-12 * untouched);
    // Re-applying a record of the same type keeps most of the tail.
    EXPECT_GT(reapplied, 0.1 * untouched);
}

TEST(Reverb, AnEqualRecordChangesNothing)
{
    // Handing over an equal record every block must match handing it over once, even while
    // glides are under way (a re-applied record would restart nothing, but must not clear).
    const Stereo input = noise(30000, 10);
    auto p = wetOnly(3);
    p.mix = 0.7f;
    Reverb once;
    once.prepare(48000.0, 2);
    // prepare comes first in both instances, so the record's glides run from the defaults in each.
    once.setParameters(p);
    Stereo a = input;
    runInBlocks(once, a, { 128 });

    Reverb everyBlock;
    everyBlock.prepare(48000.0, 2);
    Stereo b = input;
    runInBlocks(everyBlock, b, { 128 }, [&](std::size_t) { everyBlock.setParameters(p); });
    EXPECT_TRUE(identical(a, b));
    EXPECT_TRUE(everyBlock.getParameters() == p);
}

TEST(Reverb, PrepareReappliesTheRecordAndStartsWithoutGlides)
{
    const Stereo input = noise(20000, 11);
    auto p = wetOnly(2);
    p.predelay = 80.0f;
    p.lowcut = 600.0f;
    p.width = 0.2f;

    // Reference: the record given before the first prepare.
    const Stereo fresh = render(p, input);

    // Another instance, used with other settings, then given p and prepared again.
    Reverb used;
    // Used first at another rate and channel count, so the second prepare must discard all of that
    // state.
    used.prepare(44100.0, 1);
    Stereo scratch = noise(5000, 12);
    runInBlocks(used, scratch, { 256 });
    used.setParameters(p);
    used.prepare(48000.0, 2);
    Stereo again = input;
    runInBlocks(used, again, { 256 }, [&](std::size_t) { used.setParameters(p); });
    EXPECT_TRUE(identical(fresh, again));

    // Without the prepare the same record glides in from the old settings.
    Reverb gliding;
    gliding.prepare(48000.0, 2);
    gliding.setParameters(p);
    Stereo glided = input;
    runInBlocks(gliding, glided, { 256 });
    // Handed over after prepare, the record glides in, so the result must differ from the fresh
    // render.
    EXPECT_FALSE(identical(fresh, glided));
}

TEST(Reverb, NonFiniteAndOutOfRangeParametersTakeFixedValues)
{
    struct Case
    {
        const char* name;
        std::function<void(Reverb::Parameters&)> given, equivalent;
    };
    const std::vector<Case> cases = {
        { "decay NaN", [](auto& p) { p.decay = notANumber; }, [](auto& p) { p.decay = 0.1f; } },
        { "decay inf", [](auto& p) { p.decay = inf; }, [](auto& p) { p.decay = 0.1f; } },
        { "decay 100 s", [](auto& p) { p.decay = 100.0f; }, [](auto& p) { p.decay = 20.0f; } },
        { "decay 0.01 s", [](auto& p) { p.decay = 0.01f; }, [](auto& p) { p.decay = 0.1f; } },
        { "damping NaN", [](auto& p) { p.damping = notANumber; }, [](auto& p) { p.damping = 500.0f; } },
        { "damping -inf", [](auto& p) { p.damping = -inf; }, [](auto& p) { p.damping = 500.0f; } },
        { "damping 1e6", [](auto& p) { p.damping = 1e6f; }, [](auto& p) { p.damping = 20000.0f; } },
        { "predelay NaN", [](auto& p) { p.predelay = notANumber; }, [](auto& p) { p.predelay = 0.0f; } },
        { "predelay 300", [](auto& p) { p.predelay = 300.0f; }, [](auto& p) { p.predelay = 250.0f; } },
        { "predelay -5", [](auto& p) { p.predelay = -5.0f; }, [](auto& p) { p.predelay = 0.0f; } },
        { "lowcut NaN", [](auto& p) { p.lowcut = notANumber; }, [](auto& p) { p.lowcut = 20.0f; } },
        { "lowcut 5000", [](auto& p) { p.lowcut = 5000.0f; }, [](auto& p) { p.lowcut = 1000.0f; } },
        { "highcut inf", [](auto& p) { p.highcut = inf; }, [](auto& p) { p.highcut = 1000.0f; } },
        { "highcut 50000", [](auto& p) { p.highcut = 50000.0f; }, [](auto& p) { p.highcut = 20000.0f; } },
        { "width NaN", [](auto& p) { p.width = notANumber; }, [](auto& p) { p.width = 0.0f; } },
        { "width 3", [](auto& p) { p.width = 3.0f; }, [](auto& p) { p.width = 1.5f; } },
        { "mix NaN", [](auto& p) { p.mix = notANumber; }, [](auto& p) { p.mix = 0.0f; } },
        { "mix 2", [](auto& p) { p.mix = 2.0f; }, [](auto& p) { p.mix = 1.0f; } },
        { "type 9", [](auto& p) { p.type = 9; }, [](auto& p) { p.type = 3; } },
        { "type -4", [](auto& p) { p.type = -4; }, [](auto& p) { p.type = 0; } },
    };
    const Stereo input = noise(12000, 13);
    for (const auto& c : cases)
    {
        auto given = Reverb::Parameters{}, equivalent = Reverb::Parameters{};
        // mix 0.8 keeps both the dry and the wet parts in the comparison.
        given.mix = equivalent.mix = 0.8f;
        c.given(given);
        c.equivalent(equivalent);
        // The given and the clamped record must render bit for bit alike.
        EXPECT_TRUE(identical(render(given, input), render(equivalent, input))) << c.name;
    }
}

TEST(Reverb, HostileInputNeverReachesTheOutputAndNothingAllocates)
{
    for (const std::size_t channels : { 1u, 2u })
    {
        Reverb reverb;
        auto p = wetOnly(3);
        p.decay = 20.0f;
        p.damping = 20000.0f;
        reverb.setParameters(p);
        reverb.prepare(48000.0, channels);

        Stereo buffer = hostileProgramme(14, 4);

        // The block list includes a zero-length block.
        const std::vector<std::size_t> blocks = { 1, 511, 4096, 20000, 0 };
        const std::function<void(std::size_t)> handOver = [&](std::size_t start)
        {
            auto q = p;
            q.mix = start % 2 ? 0.5f : 1.0f;
            q.decay = start > 96000 ? 0.1f : 20.0f; // let the tail fall far below 1e-20
            reverb.setParameters(q);
        };
        // Counts allocations through processing, clearTank and reset; none may allocate.
        testing_support::ScopedAllocationCounter counter;
        runInBlocks(reverb, buffer, blocks, handOver);
        reverb.clearTank();
        reverb.reset();
        EXPECT_EQ(counter.allocations(), 0u);

        // Past the hostile second the output is finite and never subnormal.
        EXPECT_TRUE(testing_support::allFiniteAndNormal(buffer.left.data() + 48000, buffer.size() - 48000));
        if (channels == 2)
        {
            EXPECT_TRUE(
                testing_support::allFiniteAndNormal(buffer.right.data() + 48000, buffer.size() - 48000));
        }
    }
}

TEST(Reverb, NonFiniteSamplesCountAsSilence)
{
    Stereo withGaps = noise(12000, 15), withZeros = withGaps;
    // Every 1000th sample from 500 on is NaN on the left and −inf on the right, or zero in the
    // comparison copy.
    for (std::size_t i = 500; i < withGaps.size(); i += 1000)
    {
        withGaps.left[i] = notANumber;
        withGaps.right[i] = -inf;
        withZeros.left[i] = withZeros.right[i] = 0.0f;
    }
    EXPECT_TRUE(identical(render(Reverb::Parameters{}, withGaps), render(Reverb::Parameters{}, withZeros)));
}

TEST(Reverb, BlockSizesDoNotChangeTheResult)
{
    for (const double rate : { 8000.0, 44100.0, 384000.0 })
    {
        const Stereo input = noise(static_cast<std::size_t>(rate / 4), 16);
        const Stereo whole = render(wetOnly(2), input, rate, 2, { 20000 });
        // Mixed sizes, including a zero-length and a one-sample block, and steady 65-sample blocks
        // must both match blocks of 20000 bit for bit.
        EXPECT_TRUE(identical(whole, render(wetOnly(2), input, rate, 2, { 1, 0, 7, 64, 4000 }))) << rate;
        EXPECT_TRUE(identical(whole, render(wetOnly(2), input, rate, 2, { 65 }))) << rate;
    }
}

// Between short blocks the output filters stay loaded; a reset must still clear what they hold.
TEST(Reverb, ResetBetweenShortBlocksStartsAfresh)
{
    const Reverb::Parameters p = wetOnly(3);
    const Stereo first = noise(4800, 21), second = noise(4800, 22);
    // Reference: a fresh instance run over the second noise in 16-sample blocks.
    const Stereo fresh = render(p, second, 48000.0, 2, { 16 });

    Reverb used;
    used.setParameters(p);
    used.prepare(48000.0, 2);
    Stereo scratch = first;
    runInBlocks(used, scratch, { 16 }, [&](std::size_t) { used.setParameters(p); });
    // reset must also clear the output filter state left by the first run.
    used.reset();
    Stereo again = second;
    runInBlocks(used, again, { 16 }, [&](std::size_t) { used.setParameters(p); });
    EXPECT_TRUE(identical(fresh, again));
}

TEST(Reverb, DoesNothingBeforePrepareOrWithoutSamples)
{
    Reverb reverb;
    reverb.setParameters(wetOnly());
    Stereo buffer = noise(64, 17);
    const Stereo original = buffer;
    float* channels[2] = { buffer.left.data(), buffer.right.data() };
    // Before prepare, process must leave the buffer untouched.
    reverb.process(channels, 64);
    EXPECT_TRUE(identical(buffer, original));

    reverb.prepare(48000.0, 2);
    // After prepare, a call with zero samples must leave it untouched too.
    reverb.process(channels, 0);
    EXPECT_TRUE(identical(buffer, original));
}
