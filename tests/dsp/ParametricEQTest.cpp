/*
 * Tests ParametricEQ in two ways: against PlainEQ, a slow sample-by-sample model of the same
 * processing that it must match bit for bit, and against direct checks of its bounds, cookbook
 * responses, dynamics law, solo crossfade and output glide. PlainEQ copies the equaliser's call
 * sequence. setParameters bounds and stores a record and retargets fifteen gliding units; prepare
 * redesigns the stored record at the new rate and snaps every glide; process steps the glides,
 * detectors, solo weights and output gain for each sample. SideBySide feeds one block to both
 * models and compares the outputs. Most tests call setParameters before prepare, so processing
 * starts on settled designs.
 */
#include "eq/dsp/ParametricEQ.h"

#include "support/AllocationCounter.h"
#include "support/EqualiserCookbook.h"
#include "support/PlainGlide.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

using drovane::ParametricEQ;
using drovane::SmoothedBiquad;
using Parameters = ParametricEQ::Parameters;
using namespace testing_support::cookbook;
using testing_support::sameBits;

namespace
{
//==============================================================================
// The equaliser written the plain way: fifteen SmoothedBiquad units stepped and run sample by
// sample in the documented order. The seven chain stages pass their samples on in double and
// only the chain's output is rounded, so they run here as direct form I in double on the
// coefficients their units glide; solo regions and detectors are the units themselves. The real
// class restructures this for speed and must produce the same bits.
class PlainEQ
{
public:
    // Bounds the rate to at least 1000 (NaN and 500 both become 1000) and reduces any channel
    // count to 1 or 2 (0 or -1 give 1, 3 gives 2). It then gives every unit a 10 ms glide and
    // redesigns the stored record at the new rate.
    void prepare(double rate, int channels)
    {
        sampleRate = std::isnan(rate) ? 1000.0 : std::max(rate, 1000.0);
        numChannels = channels < 2 ? 1 : 2;
        for (auto& u : f)
        {
            u.setGlide(0.01, sampleRate);
            u.clear();
            u.snap();
        }
        // Per-sample step of a 5 ms one-pole glide. At 48 kHz it is 1 − e^(−1/240) ≈ 0.004158, so
        // after 240 samples a solo weight has covered 1 − 1/e of its distance.
        soloGlide = 1.0f - std::exp(-1.0f / static_cast<float>(0.005 * sampleRate));
        // Clearing the flag makes the next call skip its equality check, so the unchanged record
        // is still redesigned for the new rate. It also counts every dynamic band as newly active,
        // which clears its detector and zeroes its envelope and reduction.
        hasParameters = false;
        setParameters(params);
        // Snapping after the redesign starts each unit and the output gain on their targets,
        // instead of gliding from coefficients designed for the old rate.
        for (auto& u : f)
            u.snap();
        gain.snap();
        reset();
    }

    // Bounds the dynamic fields on a copy and returns early when nothing changed. Otherwise it
    // settles each band's active/inactive transition and retargets all fifteen units. It also
    // recomputes the attack and release coefficients, the output gain target and its glide.
    void setParameters(const Parameters& p)
    {
        Parameters c = p;
        // A non-finite field takes its fallback and a finite one is clamped. For example, a NaN
        // threshold becomes -24, an infinite ratio becomes 2, a ratio of 0.5 becomes 1, and an
        // attack of 500 ms becomes 200 ms.
        for (auto& d : c.dynamics)
        {
            d.threshold = bounded(d.threshold, -24, -80, 0);
            d.ratio = bounded(d.ratio, 2, 1, 20);
            d.range = bounded(d.range, 3, 0, 24);
            d.attack = bounded(d.attack, 5, 0.1f, 200);
            d.release = bounded(d.release, 100, 5, 2000);
        }
        // The bounded copy is compared, so a value that bounds to the stored one counts as no
        // change. A NaN field never compares equal, so a record holding one is redesigned on every
        // call.
        if (hasParameters && ParametricEQ::equal(c, params))
            return;
        // A band that is now inactive has its envelope and reduction zeroed, so the bell below is
        // designed static. A newly active band also clears its detector, so it starts from
        // silence. A band that stays active keeps both values, so changing another stage does not
        // release a reduction it is holding.
        for (int b = 0; b < 3; ++b)
        {
            const bool now = ParametricEQ::isActive(c.dynamics[b]);
            const bool before = hasParameters && ParametricEQ::isActive(params.dynamics[b]);
            if (! now)
                envelope[b] = reduction[b] = 0;
            else if (! before)
            {
                f[12 + b].clear();
                envelope[b] = reduction[b] = 0;
            }
        }
        params = c;
        hasParameters = true;

        // The rate is bounded once and shared by every design; fr bounds each corner frequency
        // against that same rate.
        const float fs = SmoothedBiquad::boundRate(sampleRate);
        const auto fr = [fs](float x) { return SmoothedBiquad::boundFrequency(x, fs); };
        // A pass filter that is off glides toward the identity rather than being bypassed, so
        // switching it off or on crosses over smoothly.
        f[0].setTarget(c.highPassOn ? SmoothedBiquad::highPass(fr(c.highPassFreq), fs)
                                    : SmoothedBiquad::identity());
        f[1].setTarget(
            SmoothedBiquad::lowShelf(fr(c.lowShelfFreq), SmoothedBiquad::boundGain(c.lowShelfGain), fs));
        // Each bell is designed with its band's current reduction already subtracted from its
        // gain.
        for (int b = 0; b < 3; ++b)
            f[2 + b].setTarget(bell(b, reduction[b]));
        f[5].setTarget(
            SmoothedBiquad::highShelf(fr(c.highShelfFreq), SmoothedBiquad::boundGain(c.highShelfGain), fs));
        f[6].setTarget(c.lowPassOn ? SmoothedBiquad::lowPass(fr(c.lowPassFreq), fs)
                                   : SmoothedBiquad::identity());
        // The solo regions are a low-pass at the low-shelf corner, three band-passes at the bells'
        // frequencies and Qs, and a high-pass at the high-shelf corner. The detectors use the same
        // band-pass designs as the bell regions.
        f[7].setTarget(SmoothedBiquad::lowPass(fr(c.lowShelfFreq), fs));
        for (int b = 0; b < 3; ++b)
        {
            const auto bp =
                SmoothedBiquad::bandPass(fr(c.bells[b].freq), SmoothedBiquad::boundQ(c.bells[b].q), fs);
            f[8 + b].setTarget(bp);
            f[12 + b].setTarget(bp);
        }
        f[11].setTarget(SmoothedBiquad::highPass(fr(c.highShelfFreq), fs));
        // Each one-pole coefficient is exp(−1 / (time in ms × rate / 1000)). A 5 ms attack at 48
        // kHz spans 240 samples, giving 0.995842; a 100 ms release spans 4800, giving 0.999792.
        // Bands that are inactive get coefficients too.
        for (int b = 0; b < 3; ++b)
        {
            attack[b] = std::exp(-1.0f / static_cast<float>(c.dynamics[b].attack * sampleRate * 0.001));
            release[b] = std::exp(-1.0f / static_cast<float>(c.dynamics[b].release * sampleRate * 0.001));
        }
        // A non-finite level falls back to -36 dB and anything above 24 dB is capped. For example,
        // 30 dB becomes 24 dB, a gain of 15.848932. Anything at or below -36 dB uses the fixed
        // gain 0.015848929, so -40 dB and INFINITY both land there.
        float db = std::isfinite(c.outputDb) ? c.outputDb : -36.0f;
        db = std::min(db, 24.0f);
        gain.retarget(db > -36.0f ? std::pow(10.0f, db / 20.0f) : 0.015848929f);
        // Per-sample step of a 10 ms glide; at 48 kHz it is 1 − e^(−1/480) ≈ 0.002081.
        gainGlide = 1.0f - std::exp(-1.0f / static_cast<float>(0.01 * sampleRate));
    }

    // Index 0 is the full chain and 1 to 5 are the regions of units 7 to 11 in order. Requests
    // outside 0–5 are clamped, for example 9 to 5 and -3 to 0, and a request for the band already
    // selected does nothing.
    void selectSolo(int requested)
    {
        const int s = std::clamp(requested, 0, 5);
        if (s == band)
            return;
        // Entering solo from off clears and snaps the region filters, so they start on their
        // current designs with empty memories. When solo is already running they keep gliding, so
        // moving between regions does not jump.
        if (requested > 0 && ! solo)
        {
            for (int u = 7; u <= 11; ++u)
            {
                f[u].clear();
                f[u].snap();
            }
            solo = true;
        }
        // Weights only set their targets here; process glides them. Choosing 0 leaves solo on
        // until the chain's weight has faded back in.
        for (int k = 0; k < 6; ++k)
            w[k].retarget(k == s ? 1.0f : 0.0f);
        band = s;
    }

    // Ends solo at once: the weights are set outright, with no crossfade, and the region filters
    // are left as they are.
    void cancelSolo()
    {
        for (int k = 0; k < 6; ++k)
            w[k] = { k == 0 ? 1.0f : 0.0f, k == 0 ? 1.0f : 0.0f };
        band = 0;
        solo = false;
    }

    // Clears every filter memory, including the chain's double state, and restarts the 16-sample
    // detector counter. It returns each bell to its static design. The weights jump to the
    // selected band, so a crossfade in progress ends, and solo stays on only if a region is
    // selected.
    void reset()
    {
        for (auto& u : f)
            u.clear();
        clearChain();
        counter = 0;
        for (int b = 0; b < 3; ++b)
        {
            envelope[b] = reduction[b] = 0;
            f[2 + b].setTarget(bell(b, 0));
        }
        for (int k = 0; k < 6; ++k)
            w[k] = { k == band ? 1.0f : 0.0f, k == band ? 1.0f : 0.0f };
        solo = band != 0;
    }

    // Processes the smaller of the given and prepared channel counts. With a key, the detectors
    // read exactly two key channels whatever that count is, so a mono key must be passed as the
    // same pointer twice. Without a key, they read the input before the chain changes it.
    void process(float* const* ch, int givenChannels, int n, const float* const* key)
    {
        const int nch = std::min(givenChannels, numChannels);
        const float* const* src = key != nullptr ? key : ch;
        const int detectorChannels = key != nullptr ? 2 : nch;
        for (int i = 0; i < n; ++i)
        {
            // The chain's units step before the detectors run, so a reduction chosen on this
            // sample only retargets its bell after the bell has stepped; the bell starts moving on
            // the next sample.
            for (int u = 0; u <= 6; ++u)
                f[u].step();
            for (int b = 0; b < 3; ++b)
            {
                // An inactive band's detector is neither stepped nor fed, so its envelope stays at
                // the 0 that setParameters or reset left.
                if (! ParametricEQ::isActive(params.dynamics[b]))
                    continue;
                auto& d = f[12 + b];
                d.step();
                float level = 0;
                // The level is the largest absolute band-pass output over the detector channels,
                // so one loud channel drives the band even when the other is silent.
                for (int c = 0; c < detectorChannels; ++c)
                    level = std::max(level, std::fabs(d.process(c, src[c][i])));
                // Uses attack while the level is above the envelope and release otherwise. The
                // envelope covers (1 − coeff) of the gap on each sample.
                const float coeff = level > envelope[b] ? attack[b] : release[b];
                envelope[b] = envelope[b] + (level - envelope[b]) * (1.0f - coeff);
                // The floor turns a decaying envelope into exact zero, so long silence ends with
                // the envelope at 0 rather than in tiny values.
                if (envelope[b] < 1e-20f)
                    envelope[b] = 0;
                // The law is worked out only when the counter is 0: on the first sample after
                // prepare or reset, then on every sixteenth sample, counting across block
                // boundaries.
                if (counter == 0)
                {
                    const auto& dyn = params.dynamics[b];
                    // Worked value: an envelope at -12 dBFS, a -24 threshold and ratio 2 give 0.5
                    // × 12 = 6 dB. The 1e-12 floor keeps the logarithm finite for a zero envelope;
                    // the result is negative and clamps to 0.
                    float r = (1.0f - 1.0f / dyn.ratio) *
                              (20.0f * std::log10(std::max(envelope[b], 1e-12f)) - dyn.threshold);
                    r = std::min(std::max(r, 0.0f), dyn.range);
                    // A new reduction is taken only when it moves by more than 0.02 dB or falls
                    // back to exactly 0. Smaller changes leave both the reduction and the bell's
                    // target as they are.
                    if (std::fabs(r - reduction[b]) > 0.02f || (r == 0 && reduction[b] != 0))
                    {
                        reduction[b] = r;
                        f[2 + b].setTarget(bell(b, r));
                    }
                }
            }
            // The counter advances on every sample, even with no band active, so evaluation times
            // depend only on how many samples have been processed.
            counter = (counter + 1) % 16;
            // The output gain glides one step per sample before any channel is written, so every
            // channel of a sample is scaled by the same value.
            gain.step(gainGlide);
            // The region filters and weights advance only while solo runs; otherwise they stay
            // frozen and the chain's output is used unmixed.
            if (solo)
            {
                for (int u = 7; u <= 11; ++u)
                    f[u].step();
                for (int k = 0; k < 6; ++k)
                    w[k].step(soloGlide);
            }
            for (int c = 0; c < nch; ++c)
            {
                const float x = ch[c][i];
                // The sample stays in double through all seven stages and is rounded to float
                // once, after the last stage.
                double wide = x;
                for (int u = 0; u <= 6; ++u)
                    wide = chainStage(u, c, wide);
                float y = static_cast<float>(wide);
                if (solo)
                {
                    // The regions filter the raw input x, not the chain's output, and are mixed in
                    // float with the chain's output weighted by w[0].
                    const float low = f[7].process(c, x), b1 = f[8].process(c, x), b2 = f[9].process(c, x);
                    const float b3 = f[10].process(c, x), high = f[11].process(c, x);
                    y = w[0].value * y + w[1].value * low + w[2].value * b1 + w[3].value * b2 +
                        w[4].value * b3 + w[5].value * high;
                }
                ch[c][i] = y * gain.value;
            }
            // The fade back to the chain ends once its weight passes 0.99999, checked after every
            // sample. cancelSolo then sets the weights exactly to 1 and 0.
            if (solo && band == 0 && w[0].value > 0.99999f)
                cancelSolo();
        }
    }

    // Reduction is in dB and the envelope is linear; they are public so tests can compare them
    // with the equaliser's getters.
    float reduction[3]{}, envelope[3]{};

    // Coefficients the unit is using now, which may still be partway through a glide.
    SmoothedBiquad::Coefficients current(int unit) const { return f[unit].getCurrent(); }

private:
    // NaN and infinities take the fallback; finite values are clamped into [lo, hi].
    static float bounded(float v, float fallback, float lo, float hi)
    {
        return std::isfinite(v) ? std::min(std::max(v, lo), hi) : fallback;
    }

    double chainStage(int u, int c, double in)
    {
        const auto k = f[u].getCurrent();
        double* s = chainState[u][c];
        double y = (double)k.b2 * s[1] + ((double)k.b0 * in + (double)k.b1 * s[0]) - (double)k.a1 * s[2] -
                   (double)k.a2 * s[3];
        // The threshold is the float 1e-20 widened to double; an output below it is stored and
        // returned as exact zero, so decaying tails end in zeros.
        if (std::fabs(y) < (double)1e-20f)
            y = 0;
        s[1] = s[0];
        s[0] = in;
        s[3] = s[2];
        s[2] = y;
        return y;
    }

    void clearChain()
    {
        for (auto& stage : chainState)
            for (auto& channel : stage)
                for (auto& v : channel)
                    v = 0;
    }

    // Peaking design at the bell's bounded frequency and Q with the gain minus the reduction,
    // bounded. For example, a 3 dB bell holding 5 dB of reduction is designed at -2 dB, and r = 0
    // gives the static bell.
    SmoothedBiquad::Coefficients bell(int b, float r) const
    {
        const float fs = SmoothedBiquad::boundRate(sampleRate);
        return SmoothedBiquad::peaking(SmoothedBiquad::boundFrequency(params.bells[b].freq, fs),
                                       SmoothedBiquad::boundQ(params.bells[b].q),
                                       SmoothedBiquad::boundGain(params.bells[b].gain - r), fs);
    }

    // Unit indices: 0 high-pass, 1 low shelf, 2–4 bells, 5 high shelf, 6 low-pass, 7–11 solo
    // regions, 12–14 detectors.
    SmoothedBiquad f[15];
    // Per chain stage and channel: the last two inputs, then the last two outputs.
    double chainState[7][2][4]{};
    // Holds the bounded copy of the last record accepted by setParameters; prepare redesigns from
    // it.
    Parameters params;
    // While false, the equality check is skipped and no band counts as having been active before.
    bool hasParameters = false;
    float attack[3]{}, release[3]{};
    // Takes values 0 to 15; the law is evaluated when it is 0.
    int counter = 0;
    // Solo weights: index 0 weights the chain and 1–5 the regions. Only the chain starts at 1.
    testing_support::PlainGlide w[6]{ { 1, 1 }, {}, {}, {}, {}, {} };
    int band = 0;
    bool solo = false;
    double sampleRate = 48000;
    int numChannels = 2;
    testing_support::PlainGlide gain{ 1, 1 };
    // Step sizes before any prepare; the time-constant test expects a fresh equaliser to report
    // the same 0.002 and 0.004.
    float gainGlide = 0.002f, soloGlide = 0.004f;
};

float dbToGain(double db)
{
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

/** Stereo working buffers whose channel pointers can be handed to process(). */
struct Stereo
{
    std::vector<float> left, right;
    // These pointers point into the vectors' storage, so they stay valid only while left and right
    // are not resized.
    float* channels[2];

    explicit Stereo(std::size_t n, float value = 0.0f) : left(n, value), right(n, value)
    {
        channels[0] = left.data();
        channels[1] = right.data();
    }
    Stereo(std::vector<float> l, std::vector<float> r) : left(std::move(l)), right(std::move(r))
    {
        channels[0] = left.data();
        channels[1] = right.data();
    }
    int size() const { return static_cast<int>(left.size()); }
};

/** The equaliser beside its plain form, both prepared at 48 kHz in stereo with the same settings;
    run() feeds both one block and says whether their outputs match bit for bit. */
struct SideBySide
{
    ParametricEQ eq;
    PlainEQ plain;

    // Parameters are set before prepare, so prepare designs them at 48 kHz and snaps every glide;
    // both models start settled.
    explicit SideBySide(const Parameters& p)
    {
        set(p);
        eq.prepare(48000.0, 2);
        plain.prepare(48000.0, 2);
    }
    void set(const Parameters& p)
    {
        eq.setParameters(p);
        plain.setParameters(p);
    }
    // Each model gets its own copy of the input, so each processes identical samples. sameBits
    // then compares the outputs bit for bit, channel by channel.
    testing::AssertionResult run(const std::vector<float>& l, const std::vector<float>& r)
    {
        Stereo a(l, r), b(l, r);
        eq.process(a.channels, a.size());
        plain.process(b.channels, 2, b.size(), nullptr);
        if (! sameBits(a.left, b.left))
            return testing::AssertionFailure() << "the left channels differ";
        if (! sameBits(a.right, b.right))
            return testing::AssertionFailure() << "the right channels differ";
        return testing::AssertionSuccess();
    }
};

// Builds a default record with only the given band made dynamic. The fields are enabled,
// threshold, ratio, range, attack in ms and release in ms, in that order.
Parameters withDynamicBell(int bell, float threshold, float ratio, float range, float attack, float release)
{
    Parameters p;
    p.dynamics[(size_t)bell] = { true, threshold, ratio, range, attack, release };
    return p;
}

} // namespace

//==============================================================================
TEST(ParametricEQ, MatchesThePlainPerSampleFormBitForBit)
{
    struct Case
    {
        double rate;
        int preparedChannels, givenChannels;
        // Mode 2 passes the left key pointer for both channels, as a mono key has to be passed.
        int keyMode; // 0 none, 1 stereo key, 2 mono key given twice
        bool solo;
    };
    // The cases cover mono, rates from 22050 to 192000, and a key. One case gives one channel to a
    // stereo-prepared equaliser, so both models leave the right buffer untouched. Another gives
    // two channels to a mono-prepared one with a stereo key, so the detectors still read both key
    // channels.
    const Case cases[] = {
        { 48000, 2, 2, 0, false }, { 48000, 2, 2, 1, true },  { 44100, 2, 2, 2, true },
        { 96000, 1, 1, 0, true },  { 192000, 2, 2, 0, true }, { 48000, 2, 1, 0, true },
        { 48000, 1, 2, 1, false }, { 22050, 2, 2, 0, true },
    };
    // Zero-length blocks and sizes just below and above 16, 256 and 512 put block boundaries at
    // every phase of the detector counter and of the glides.
    const int blockSizes[] = { 0, 1, 3, 16, 17, 64, 255, 256, 257, 511, 700, 1024 };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " prepared " << c.preparedChannels
                                        << " given " << c.givenChannels << " key " << c.keyMode);
        // A fixed seed makes any failure reproducible. One generator drives the parameter changes,
        // the block sizes and the noise, so every draw stays in the same order.
        std::mt19937 rng(1234);
        const auto uniform = [&rng](float lo, float hi)
        { return std::uniform_real_distribution<float>(lo, hi)(rng); };
        const auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };

        ParametricEQ eq;
        PlainEQ plain;
        Parameters p;
        // Band 1 is active from the start, so a detector runs before the first random change
        // arrives.
        p.dynamics[1] = { true, -30, 3, 6, 5, 100 };
        eq.setParameters(p);
        plain.setParameters(p);
        eq.prepare(c.rate, c.preparedChannels);
        plain.prepare(c.rate, c.preparedChannels);

        double phase = 0;
        // 600 blocks: blocks 100–199, 300–399 and 500–599 are calm, the rest busy.
        for (int block = 0; block < 600; ++block)
        {
            // Busy and calm spells: calm ones last long enough for every glide to settle.
            const bool calm = (block / 100) % 2 == 1;
            // A full random redesign comes on 8% of busy blocks and 0.2% of calm ones. About 60%
            // of bands come out enabled, with ratios down to 1 and ranges down to 0, so some
            // enabled bands are inactive.
            if (chance(calm ? 0.002 : 0.08))
            {
                p.highPassOn = chance(0.5);
                p.highPassFreq = uniform(5, 500);
                p.lowPassOn = chance(0.5);
                p.lowPassFreq = uniform(1000, 25000);
                p.lowShelfFreq = uniform(30, 1000);
                p.lowShelfGain = uniform(-18, 18);
                for (int b = 0; b < 3; ++b)
                {
                    p.bells[(size_t)b] = { uniform(30, 18000), uniform(-18, 18), uniform(0.2f, 10) };
                    p.dynamics[(size_t)b] = { chance(0.6),    uniform(-60, 0),   uniform(1, 8),
                                              uniform(0, 12), uniform(0.1f, 50), uniform(5, 500) };
                }
                p.highShelfFreq = uniform(1000, 20000);
                p.highShelfGain = uniform(-18, 18);
                p.outputDb = uniform(-30, 30);
            }
            else if (chance(calm ? 0.0 : 0.05))
                p.bells[0].gain = uniform(-6, 6);
            else if (chance(calm ? 0.0 : 0.01))
                p.bells[2].q = NAN; // never equal to itself: redesigned every block
            // Both models get the record on every block, so an unchanged record also exercises the
            // early return.
            eq.setParameters(p);
            plain.setParameters(p);
            // An occasional prepare mid-run checks that both models redesign and snap the same
            // way.
            if (chance(0.005))
            {
                eq.prepare(c.rate, c.preparedChannels);
                plain.prepare(c.rate, c.preparedChannels);
            }

            if (c.solo && chance(calm ? 0.01 : 0.06))
            {
                if (chance(0.2))
                {
                    eq.cancelSolo();
                    plain.cancelSolo();
                }
                else
                {
                    // The cast truncates toward zero: draws in (-1, 1) become 0, so 0 is twice as
                    // likely as any other value. A draw of 6 is then clamped to 5.
                    const int request = static_cast<int>(uniform(-1, 7));
                    eq.selectSolo(request);
                    plain.selectSolo(request);
                }
            }

            const int n = blockSizes[rng() % std::size(blockSizes)];
            // One block in ten is digital silence, which lets envelopes and filter tails decay.
            const bool silent = chance(0.1);
            std::vector<float> l(n), r(n), kl(n), kr(n);
            for (int i = 0; i < n; ++i, phase += 1.0)
            {
                const float noise = silent ? 0.0f : uniform(-0.3f, 0.3f);
                const float tone = silent ? 0.0f : static_cast<float>(0.5 * std::sin(phase * 0.071));
                l[i] = tone + noise;
                r[i] = 0.7f * tone - noise;
                // The key's frequency drifts slowly. kr is kl negated and halved, so a stereo
                // key's channels differ in sign and level.
                kl[i] = static_cast<float>(0.8 * std::sin(phase * 0.23 + std::sin(phase * 1e-4)));
                kr[i] = -kl[i] * 0.5f;
            }
            Stereo a(l, r), b(l, r);
            const float* key[2] = { kl.data(), c.keyMode == 1 ? kr.data() : kl.data() };
            const float* const* keyChannels = c.keyMode == 0 ? nullptr : key;
            eq.process(a.channels, c.givenChannels, n, keyChannels);
            plain.process(b.channels, c.givenChannels, n, keyChannels);

            // Besides the output bits, the reduction and the envelope of every bell must match
            // exactly after each block.
            ASSERT_TRUE(sameBits(a.left, b.left)) << "block " << block << " of " << n;
            ASSERT_TRUE(sameBits(a.right, b.right)) << "block " << block << " of " << n;
            for (int bell = 0; bell < 3; ++bell)
            {
                ASSERT_EQ(eq.getBandReduction(bell), plain.reduction[bell]) << "block " << block;
                ASSERT_EQ(eq.getEnvelope(bell), plain.envelope[bell]) << "block " << block;
            }
        }
    }
}

// The floors (an envelope below 1e-20 is 0, a section output below 1e-20 is 0) only act after long
// silence or on very quiet input, which the random test above rarely reaches: a loud spell, a second
// of digital silence in which every envelope and filter floors, a spell of input far below the floor
// (which the chain takes as it comes), then loud again.
TEST(ParametricEQ, FloorsAfterSilenceAndOnTinyInputMatchThePlainForm)
{
    // Blocks of 16 line up with the detector counter; blocks of 256 span many law evaluations
    // each.
    for (const int blockSize : { 16, 256 })
    {
        SCOPED_TRACE(testing::Message() << "blocks of " << blockSize);
        Parameters p;
        p.highPassOn = true;
        p.highPassFreq = 60.0f;
        p.lowShelfGain = 4.0f;
        p.bells[0] = { 200.0f, 3.0f, 1.0f };
        p.bells[1] = { 2500.0f, -2.0f, 2.0f };
        p.bells[2] = { 8000.0f, 5.0f, 3.0f };
        // Every band is active with a 1 ms attack and a 5 ms release, so their envelopes rise and
        // fall quickly.
        for (auto& d : p.dynamics)
            d = { true, -40.0f, 4.0f, 9.0f, 1.0f, 5.0f };
        SideBySide both(p);
        const ParametricEQ& eq = both.eq;

        std::mt19937 rng(99);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        bool floored = false;
        // A spell is a quarter second: 750 blocks of 16 samples, or 46 blocks of 256 samples
        // (11776 samples).
        const int spell = 48000 / blockSize / 4;
        for (int block = 0; block < 8 * spell; ++block)
        {
            const int phase = block / spell; // loud, silent x4, tiny, signed zeros, loud
            // Phase 0 is loud, phases 1–4 silent, phase 5 noise at 1e-22, phase 6 signed zeros (-0
            // times noise), phase 7 loud again.
            const float scale = phase == 0 || phase == 7 ? 0.5f
                                : phase == 5             ? 1.0e-22f
                                : phase == 6             ? -0.0f
                                                         : 0.0f;
            std::vector<float> l((size_t)blockSize), r((size_t)blockSize);
            for (int i = 0; i < blockSize; ++i)
            {
                l[(size_t)i] = scale * noise(rng);
                r[(size_t)i] = scale * noise(rng);
            }
            ASSERT_TRUE(both.run(l, r)) << "block " << block;
            for (int bell = 0; bell < 3; ++bell)
                ASSERT_EQ(eq.getEnvelope(bell), both.plain.envelope[bell]) << "block " << block;
            // Shows that the envelopes of bells 0 and 2 did reach their floor during the last
            // silent spell.
            floored = floored || (phase == 4 && eq.getEnvelope(0) == 0.0f && eq.getEnvelope(2) == 0.0f);
        }
        EXPECT_TRUE(floored) << "the silence was too short to reach the envelopes' floor";
    }
}

// One channel held at the floor while the other is loud: the steps that meet the floor are redone
// while the loud channel is heard, with the output level gliding through them.
TEST(ParametricEQ, OneChannelAtTheFloorBesideALoudOneMatchesThePlainForm)
{
    Parameters p;
    p.lowShelfGain = 3.0f;
    p.bells[1] = { 2500.0f, -4.0f, 2.0f };
    p.highShelfGain = 2.0f;
    SideBySide both(p);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int block = 0; block < 40; ++block)
    {
        // The output level changes at blocks 5, 15, 25 and 35 (-6 dB at 5 and 25, +3 dB at 15 and
        // 35), so the gain glides while the right channel sits at the floor.
        if (block % 10 == 5)
        {
            p.outputDb = block % 20 == 5 ? -6.0f : 3.0f;
            both.set(p);
        }
        std::vector<float> l(256), r(256);
        for (size_t i = 0; i < l.size(); ++i)
        {
            l[i] = 0.5f * noise(rng);
            // The right channel carries noise at 1e-22 for the first 20 blocks and signed zeros
            // after.
            r[i] = block < 20 ? 1.0e-22f * noise(rng) : -0.0f;
        }
        ASSERT_TRUE(both.run(l, r)) << "block " << block;
    }
}

// Glides run to their very end (the distance left reaching 0 after about 0.7 s) toward targets
// that are exactly 0, where any distance still left would show in the coefficients.
TEST(ParametricEQ, GlidesEndOnTheirTargetsLikeThePlainForm)
{
    Parameters p;
    p.highPassOn = true;
    p.lowPassOn = true;
    p.bells[0] = { 400.0f, 5.0f, 1.0f };
    // Starts with both pass filters on and a 5 dB bell, then moves every stage toward flat designs
    // whose coefficients include exact zeros.
    SideBySide both(p);

    p.highPassOn = false;
    p.lowPassOn = false;
    p.bells[0].gain = 0.0f;
    both.set(p);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // 48000 × 3 / 2 / 256 gives 281 blocks, about 1.5 seconds.
    for (int block = 0; block < 48000 * 3 / 2 / 256; ++block)
    {
        std::vector<float> l(256), r(256);
        for (size_t i = 0; i < l.size(); ++i)
        {
            l[i] = noise(rng);
            r[i] = noise(rng);
        }
        ASSERT_TRUE(both.run(l, r)) << "block " << block;
        // memcmp compares the coefficients byte for byte, so even a -0 against a +0 would count as
        // a mismatch.
        for (int u = ParametricEQ::highPassUnit; u <= ParametricEQ::lowPassUnit; ++u)
        {
            const auto ours = both.eq.getCurrent(u), theirs = both.plain.current(u);
            const float x[5]{ ours.b0, ours.b1, ours.b2, ours.a1, ours.a2 };
            const float y[5]{ theirs.b0, theirs.b1, theirs.b2, theirs.a1, theirs.a2 };
            ASSERT_EQ(std::memcmp(x, y, sizeof x), 0) << "stage " << u << ", block " << block;
        }
    }
    // The high-pass has glided all the way to the identity's b1 of exactly 0.
    EXPECT_EQ(both.eq.getCurrent(ParametricEQ::highPassUnit).b1, 0.0f);
}

TEST(ParametricEQ, SettledResponseMatchesTheCookbookAtSeveralRates)
{
    Parameters p;
    p.highPassOn = true;
    p.highPassFreq = 60;
    p.lowPassOn = true;
    p.lowPassFreq = 15000;
    p.lowShelfFreq = 150;
    p.lowShelfGain = 4;
    p.bells[0] = { 400, -6, 1.5f };
    p.bells[1] = { 2500, 5, 0.8f };
    p.bells[2] = { 6000, -3, 4 };
    p.highShelfFreq = 9000;
    p.highShelfGain = 2.5f;
    p.outputDb = -2;

    // Each rate and probe gets a fresh equaliser, so no earlier tone stays in the filters.
    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const double probe : { 40.0, 100.0, 400.0, 1000.0, 2500.0, 6000.0, 12000.0, 16000.0 })
        {
            ParametricEQ eq;
            eq.setParameters(p);
            eq.prepare(fs, 2);

            // Settle for half a second, then measure a quarter second (a whole number of cycles).
            const auto settle = static_cast<std::size_t>(fs / 2), span = static_cast<std::size_t>(fs / 4);
            auto tone = testing_support::sine(probe, fs, settle + span, 0.25);
            Stereo s(tone, tone);
            // Processes in blocks of 512, with a shorter last block when the length is not a
            // multiple of 512.
            for (int start = 0; start < s.size(); start += 512)
            {
                float* ch[2] = { s.left.data() + start, s.right.data() + start };
                eq.process(ch, std::min(512, s.size() - start));
            }
            // Measured on the left channel from the end of the settling time, relative to the 0.25
            // input amplitude.
            const double measured = testing_support::toDb(
                testing_support::amplitudeAt(s.left.data() + settle, span, probe, fs) / 0.25);

            // The expected level in dB is the sum of each section's cookbook response at the
            // probe, plus the -2 dB output level.
            const double expected = passDb(true, 60, probe, fs) + shelfDb(false, 150, 4, probe, fs) +
                                    bellDb(400, 1.5, -6, probe, fs) + bellDb(2500, 0.8, 5, probe, fs) +
                                    bellDb(6000, 4, -3, probe, fs) + shelfDb(true, 9000, 2.5, probe, fs) +
                                    passDb(false, 15000, probe, fs) - 2.0;
            // Single-precision coefficients lose a little accuracy far below fs / 1000.
            const double tolerance = probe / fs < 1e-3 ? 0.1 : 0.05;
            EXPECT_NEAR(measured, expected, tolerance) << "fs " << fs << " probe " << probe;
            // Both channels get the same tone, so they must come out identical.
            EXPECT_TRUE(std::equal(s.left.begin(), s.left.end(), s.right.begin()));
        }
}

// Error of a 1 kHz sine at half full scale against the same seven sections (the coefficients the
// equaliser reports) run in long double, relative to the sine. A recursion that rounds its sums to
// single precision turns the poles of a low corner into a low-frequency noise floor 44 to 75 dB
// below the signal at high rates; the equaliser must stay transparent to at least -100 dB.
TEST(ParametricEQ, RoundingNoiseStaysBelowMinusHundredDecibelsAtLowCornersAndHighRates)
{
    struct Case
    {
        bool highPassOn;
        float highPassFreq; // 5 Hz designs at the 10 Hz floor
    };
    for (const double fs : { 44100.0, 96000.0, 192000.0 })
        for (const Case c :
             { Case{ true, 5.0f }, Case{ true, 20.0f }, Case{ true, 80.0f }, Case{ false, 80.0f } })
        {
            Parameters p; // everything else at its defaults: gains 0 dB
            p.highPassOn = c.highPassOn;
            p.highPassFreq = c.highPassFreq;
            ParametricEQ eq;
            eq.setParameters(p);
            eq.prepare(fs, 1);

            struct Section
            {
                long double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            };
            std::vector<Section> chain;
            // The reference is built from the coefficients right after prepare, which has snapped
            // every glide.
            for (int u = ParametricEQ::highPassUnit; u <= ParametricEQ::lowPassUnit; ++u)
            {
                const auto k = eq.getCurrent(u);
                chain.push_back({ k.b0, k.b1, k.b2, k.a1, k.a2 });
            }

            const auto n = static_cast<std::size_t>(fs); // one second; the first quarter is skipped
            auto tone = testing_support::sine(1000.0, fs, n, 0.5);
            std::vector<float> out = tone;
            for (std::size_t start = 0; start < n; start += 256)
            {
                float* ch[1] = { out.data() + start };
                eq.process(ch, 1, static_cast<int>(std::min<std::size_t>(256, n - start)), nullptr);
            }

            long double error = 0, signal = 0;
            for (std::size_t i = 0; i < n; ++i)
            {
                long double y = tone[i];
                for (auto& s : chain)
                {
                    const long double in = y;
                    y = s.b2 * s.x2 + (s.b0 * in + s.b1 * s.x1) - s.a1 * s.y1 - s.a2 * s.y2;
                    s.x2 = s.x1;
                    s.x1 = in;
                    s.y2 = s.y1;
                    s.y1 = y;
                }
                // The first quarter second is skipped, so start-up transients are left out of both
                // sums.
                if (i >= n / 4)
                {
                    error += (out[i] - y) * (out[i] - y);
                    signal += (long double)tone[i] * tone[i];
                }
            }
            // The ratio of error energy to signal energy, in dB.
            const double errorDb = 10.0 * std::log10(static_cast<double>(error / signal));
            EXPECT_LE(errorDb, -100.0)
                << "fs " << fs << (c.highPassOn ? " high-pass at " : " flat, corner ") << c.highPassFreq;
            // Checks that no stage glided during the run, since the reference used fixed
            // coefficients.
            for (int u = ParametricEQ::highPassUnit; u <= ParametricEQ::lowPassUnit; ++u)
            {
                const auto now = eq.getCurrent(u), target = eq.getTarget(u);
                EXPECT_TRUE(now.b0 == target.b0 && now.b1 == target.b1 && now.b2 == target.b2 &&
                            now.a1 == target.a1 && now.a2 == target.a2)
                    << "section " << u << " kept the coefficients measured";
            }
        }
}

TEST(ParametricEQ, PassFiltersSwitchAndKeepTheirBounds)
{
    struct Case
    {
        double rate;
        bool on;
        float freq;
        bool highPass;
        float designedAt; // 0: identity
    };
    // In designedAt, 5 Hz rises to the 10 Hz floor, and 19845 is 0.45 × 44100. The 96 kHz case
    // caps at 30000, 450 is 0.45 × 1000 at the rate bounded up from 500, and very large rates
    // still design at 40 Hz.
    const Case cases[] = {
        { 48000, false, 80, true, 0 },        { 48000, true, 5, true, 10 },
        { 44100, true, 20000, false, 19845 }, { 96000, true, 50000, false, 30000 },
        { 48000, false, 18000, false, 0 },    { 500, true, 2000, false, 450 },
        { 1.0e10, true, 40, true, 40 },       { 1.0e300, true, 40, true, 40 },
    };
    for (const auto& c : cases)
    {
        Parameters p;
        p.highPassOn = c.highPass && c.on;
        p.highPassFreq = c.freq;
        p.lowPassOn = ! c.highPass && c.on;
        p.lowPassFreq = c.freq;
        ParametricEQ eq;
        eq.setParameters(p);
        eq.prepare(c.rate, 2);

        const float fs = SmoothedBiquad::boundRate(c.rate);
        // A filter that is off expects the identity design; otherwise the design at the bounded
        // frequency and bounded rate.
        const auto expected = c.designedAt == 0 ? SmoothedBiquad::identity()
                              : c.highPass      ? SmoothedBiquad::highPass(c.designedAt, fs)
                                                : SmoothedBiquad::lowPass(c.designedAt, fs);
        const auto got = eq.getTarget(c.highPass ? ParametricEQ::highPassUnit : ParametricEQ::lowPassUnit);
        EXPECT_FLOAT_EQ(got.b0, expected.b0) << c.rate << " " << c.freq;
        EXPECT_FLOAT_EQ(got.a1, expected.a1) << c.rate << " " << c.freq;
        EXPECT_FLOAT_EQ(got.a2, expected.a2) << c.rate << " " << c.freq;
    }

    // Switching the high-pass off glides to the identity over the 10 ms glide instead of jumping.
    Parameters p;
    p.highPassOn = true;
    p.highPassFreq = 200;
    ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(48000, 1);
    p.highPassOn = false;
    eq.setParameters(p);
    Stereo s(480);
    eq.process(s.channels, 480);
    const float before = SmoothedBiquad::highPass(200, 48000).b1;
    // 480 samples at 48 kHz is one 10 ms time constant, so b1 has covered 1 − 1/e of its way to
    // the identity's 0.
    EXPECT_NEAR(eq.getCurrent(ParametricEQ::highPassUnit).b1, before * std::exp(-1.0), 0.01);
    EXPECT_EQ(eq.getTarget(ParametricEQ::highPassUnit).b1, 0.0f);
}

TEST(ParametricEQ, RisingCutOffsAtHighRatesArriveAndStayStable)
{
    // From the floor to the top of the range: the pair of feedback coefficients must reach the new
    // design together, or the stage stalls partway in an unstable pair and the output runs away.
    for (const double rate : { 96000.0, 192000.0 })
    {
        Parameters p;
        p.highPassOn = true;
        p.highPassFreq = 10;
        p.lowPassOn = true;
        p.lowPassFreq = 1000;
        ParametricEQ eq;
        eq.setParameters(p);
        eq.prepare(rate, 2);
        p.highPassFreq = 500;
        p.lowPassFreq = 30000;
        eq.setParameters(p);

        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        Stereo s(512);
        float peak = 0;
        // rate / 256 blocks of 512 samples make two seconds at either rate.
        for (int block = 0; block < static_cast<int>(rate) / 256; ++block) // two seconds
        {
            for (int i = 0; i < s.size(); ++i)
                s.left[(size_t)i] = s.right[(size_t)i] = noise(rng);
            eq.process(s.channels, s.size());
            for (const float v : s.left)
                peak = std::max(peak, std::isfinite(v) ? std::fabs(v) : INFINITY);
        }
        EXPECT_LT(peak, 4.0f) << rate;
        // After two seconds, each feedback pair and b0 must sit exactly on its target.
        for (const int unit : { ParametricEQ::highPassUnit, ParametricEQ::lowPassUnit })
        {
            const auto current = eq.getCurrent(unit), target = eq.getTarget(unit);
            EXPECT_EQ(current.a1, target.a1) << rate << " unit " << unit;
            EXPECT_EQ(current.a2, target.a2) << rate << " unit " << unit;
            EXPECT_EQ(current.b0, target.b0) << rate << " unit " << unit;
        }
    }
}

TEST(ParametricEQ, GainReductionFollowsTheLawWithItsWorkedValues)
{
    // A key sine on the detector's centre frequency (unity gain there, peaks on samples) with a fast
    // attack and a slow release holds the envelope at the sine's peak.
    struct Case
    {
        double keyDb, threshold, ratio, range, expected;
    };
    // Worked examples: key -6, threshold -30, ratio 4 gives 0.75 × 24 = 18 dB. Key -3, threshold
    // -20, ratio 10 gives 0.9 × 17 = 15.3, capped at a 12 dB range. Key -20, threshold -24, ratio
    // 1.5 gives 4/3 dB. A key below the threshold gives 0.
    const Case cases[] = { { -24, -24, 2, 24, 0 },           { -12, -24, 2, 24, 6 }, { -12, -24, 2, 3, 3 },
                           { -6, -30, 4, 24, 18 },           { -40, -24, 8, 24, 0 }, { -3, -20, 10, 12, 12 },
                           { -20, -24, 1.5f, 24, 4.0 / 3.0 } };
    for (const auto& c : cases)
    {
        ParametricEQ eq;
        // The 0.1 ms attack reaches each peak and the 2000 ms release barely sags between peaks.
        eq.setParameters(withDynamicBell(1, (float)c.threshold, (float)c.ratio, (float)c.range, 0.1f, 2000));
        eq.prepare(48000, 2);
        const std::size_t n = 24000;
        // At 48 kHz a 1500 Hz cycle is 32 samples and the π/2 phase starts on a crest, so peaks
        // fall on samples.
        auto key = testing_support::sine(1500, 48000, n, std::pow(10.0, c.keyDb / 20.0), M_PI / 2);
        const float* keys[2] = { key.data(), key.data() };
        Stereo s(n);
        eq.process(s.channels, 2, (int)n, keys);

        // The envelope sits a hair under the peak (release between peaks); the band follows the law
        // to within its 0.02 dB step.
        EXPECT_NEAR(testing_support::toDb(eq.getEnvelope(1)), c.keyDb, 0.02) << c.keyDb;
        // The 0.04 dB tolerance covers the law's 0.02 dB hold plus the envelope's small sag.
        EXPECT_NEAR(eq.getBandReduction(1), c.expected, 0.04) << c.keyDb << " " << c.ratio << " " << c.range;
        EXPECT_EQ(eq.getBandReduction(0), 0.0f);

        // The reduced bell is designed at gain - reduction.
        const auto bell = SmoothedBiquad::peaking(1500, 1, -eq.getBandReduction(1), 48000);
        EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit + 1).b0, bell.b0);
    }
}

TEST(ParametricEQ, ReductionIsEvaluatedEverySixteenthSampleAcrossBlocks)
{
    // With block sizes 1, 7, 16 and 100, evaluations fall inside blocks as well as on their edges.
    for (const int blockSize : { 1, 7, 16, 100 })
    {
        ParametricEQ eq;
        eq.setParameters(withDynamicBell(0, -50, 4, 24, 20, 50));
        eq.prepare(48000, 1);
        const std::size_t n = 4800;
        auto tone = testing_support::sine(300, 48000, n, 0.5);
        std::vector<int> changes;
        float last = 0;
        for (std::size_t start = 0; start < n; start += (std::size_t)blockSize)
        {
            const int len = (int)std::min<std::size_t>((std::size_t)blockSize, n - start);
            float* ch[1] = { tone.data() + start };
            eq.process(ch, len);
            // With one-sample blocks each change is seen right after the sample that made it.
            if (eq.getBandReduction(0) != last && blockSize == 1)
                changes.push_back((int)start);
            last = eq.getBandReduction(0);
            if (blockSize != 1)
                EXPECT_EQ(eq.getDetectorCounter(), (int)((start + (std::size_t)len) % 16));
        }
        if (blockSize == 1)
        {
            ASSERT_GT(changes.size(), 3u);
            for (const int sample : changes)
                EXPECT_EQ(sample % 16, 0) << sample;
        }
        // A 0.5 tone sits about 44 dB above the -50 threshold, so with ratio 4 the law exceeds the
        // 24 dB range. After 0.1 s the reduction must at least pass 10 dB.
        EXPECT_GT(last, 10.0f) << blockSize;
    }
}

TEST(ParametricEQ, BellMovesOnlyBeyondTwoHundredthsOfADecibelOrBackToZero)
{
    // One-sample blocks: after every 16th sample, work the law out from the envelope and check
    // whether the band took it over.
    const float threshold = -30, ratio = 2, range = 12;
    ParametricEQ eq;
    eq.setParameters(withDynamicBell(2, threshold, ratio, range, 20, 300));
    eq.prepare(48000, 2);

    const int n = 96000;
    int moved = 0, held = 0, returned = 0;
    float previous = 0;
    for (int i = 0; i < n; ++i)
    {
        // A slowly swelling and fading 5 kHz tone, silent in the second half.
        const double swell = i < 48000 ? std::sin(M_PI * i / 48000.0) : 0.0;
        float l = static_cast<float>(0.6 * swell * std::sin(2 * M_PI * 5000 * i / 48000.0));
        float r = l;
        float* ch[2] = { &l, &r };
        eq.process(ch, 1);

        // Between evaluations the reduction cannot change.
        if (i % 16 != 0)
        {
            EXPECT_EQ(eq.getBandReduction(2), previous);
            continue;
        }
        // Works the law out from the envelope the equaliser reports, with the same 1e-12 floor and
        // the same clamp.
        float law = (1 - 1 / ratio) * (20 * std::log10(std::max(eq.getEnvelope(2), 1e-12f)) - threshold);
        law = std::min(std::max(law, 0.0f), range);
        const float now = eq.getBandReduction(2);
        // Mirrors the move rule: beyond 0.02 dB, or back to exactly 0.
        if (std::fabs(law - previous) > 0.02f || (law == 0 && previous != 0))
        {
            EXPECT_EQ(now, law) << i;
            ++moved;
            returned += law == 0 ? 1 : 0;
        }
        else
        {
            EXPECT_EQ(now, previous) << i;
            held += law != previous ? 1 : 0;
        }
        previous = now;
    }
    // The swell must produce many moves, many held small changes and at least one return to 0; by
    // the end the bell is back to its flat design.
    EXPECT_GT(moved, 20);
    EXPECT_GT(held, 20); // small moves were really left alone
    EXPECT_GE(returned, 1);
    EXPECT_EQ(eq.getBandReduction(2), 0.0f);
    const auto flat = SmoothedBiquad::peaking(5000, 1, 0, 48000);
    EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit + 2).b0, flat.b0);
}

TEST(ParametricEQ, DetectorsHearTheKeyOrElseTheUnprocessedInput)
{
    const int n = 24000;
    const auto loud = testing_support::sine(1500, 48000, n, 0.5);
    const std::vector<float> silence(n, 0.0f);

    struct Case
    {
        const char* name;
        bool mainLoud;
        int key; // 0 none, 1 loud stereo key, 2 silent key, 3 loud mono key given twice
        bool expectReduction;
    };
    // Case 1 gives the key a loud left and a silent right; since the level is the larger of the
    // two, it still drives the band.
    const Case cases[] = { { "input drives", true, 0, true },
                           { "key drives, input silent", false, 1, true },
                           { "silent key ignores loud input", true, 2, false },
                           { "mono key given twice", false, 3, true } };
    for (const auto& c : cases)
    {
        Parameters p = withDynamicBell(1, -30, 2, 24, 0.1f, 500);
        // The hard cut shows that the detector hears the input before the chain; hearing the cut
        // signal would bring its level below the threshold.
        p.bells[1].gain = -18; // the chain cuts the band hard; the detector must not hear that
        ParametricEQ eq;
        eq.setParameters(p);
        eq.prepare(48000, 2);
        Stereo s(c.mainLoud ? loud : silence, c.mainLoud ? loud : silence);
        const auto& keySignal = c.key == 2 ? silence : loud;
        const float* keys[2] = { keySignal.data(), c.key == 1 ? silence.data() : keySignal.data() };
        eq.process(s.channels, 2, n, c.key == 0 ? nullptr : keys);

        if (c.expectReduction)
            // -6 dBFS at the detector, 24 dB above the threshold, ratio 2: 12 dB.
            EXPECT_NEAR(eq.getBandReduction(1), 12.0, 0.1) << c.name;
        else
            EXPECT_EQ(eq.getBandReduction(1), 0.0f) << c.name;
    }
}

TEST(ParametricEQ, EnabledBandWithoutRatioOrRangeStaysInactive)
{
    // Ratio 1 makes the law's factor 0, range 0 clamps it to 0, and a disabled band is off: the
    // test expects isActive to reject all three.
    for (const auto& d : { ParametricEQ::DynamicBand{ true, -60, 1, 6, 5, 100 },
                           ParametricEQ::DynamicBand{ true, -60, 4, 0, 5, 100 },
                           ParametricEQ::DynamicBand{ false, -60, 4, 6, 5, 100 } })
    {
        EXPECT_FALSE(ParametricEQ::isActive(d));
        Parameters p;
        p.bells[0].gain = 3;
        p.dynamics[0] = d;
        ParametricEQ eq;
        eq.setParameters(p);
        eq.prepare(48000, 1);
        auto tone = testing_support::sine(300, 48000, 4800, 0.9);
        float* ch[1] = { tone.data() };
        eq.process(ch, 4800);
        // The detector never ran, so the envelope stays 0 and the bell keeps its static 3 dB
        // design.
        EXPECT_EQ(eq.getEnvelope(0), 0.0f);
        EXPECT_EQ(eq.getBandReduction(0), 0.0f);
        EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit).b0, SmoothedBiquad::peaking(300, 1, 3, 48000).b0);
    }
}

TEST(ParametricEQ, EqualRecordLeavesEverythingAlone)
{
    Parameters p = withDynamicBell(0, -40, 4, 12, 1, 100);
    ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(48000, 1);
    auto tone = testing_support::sine(300, 48000, 9600, 0.5);
    float* ch[1] = { tone.data() };
    eq.process(ch, 9600);
    const float reduction = eq.getBandReduction(0);
    ASSERT_GT(reduction, 5.0f);
    const auto reducedBell = eq.getTarget(ParametricEQ::firstBellUnit);

    Parameters same = p;
    // equal compares floats with ==, under which -0 and +0 are equal.
    same.outputDb = -0.0f; // +0 and -0 compare equal
    EXPECT_TRUE(ParametricEQ::equal(same, p));
    eq.setParameters(same);
    EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit).b0, reducedBell.b0);
    EXPECT_EQ(eq.getBandReduction(0), reduction);

    // A different record redesigns every stage, but a band that stays active keeps its reduction.
    Parameters other = p;
    other.highShelfGain = 1;
    eq.setParameters(other);
    EXPECT_EQ(eq.getBandReduction(0), reduction);
    EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit).b0, reducedBell.b0);

    // Switching the band off returns the bell to its static design.
    other.dynamics[0].enabled = false;
    eq.setParameters(other);
    EXPECT_EQ(eq.getBandReduction(0), 0.0f);
    EXPECT_EQ(eq.getEnvelope(0), 0.0f);
    EXPECT_EQ(eq.getTarget(ParametricEQ::firstBellUnit).b0, SmoothedBiquad::peaking(300, 1, 0, 48000).b0);

    // A NaN field never compares equal.
    Parameters withNan;
    withNan.bells[1].q = NAN;
    EXPECT_FALSE(ParametricEQ::equal(withNan, withNan));
}

TEST(ParametricEQ, IdenticalRecordsHoldTheSameBitsInEveryFieldWhateverTheirPadding)
{
    // The bytes between a flag and the float after it, set as a record built elsewhere may leave them.
    const auto fillPadding = [](Parameters& p, unsigned char fill)
    {
        auto* bytes = reinterpret_cast<unsigned char*>(&p);
        for (auto at = offsetof(Parameters, lowPassOn) + 1; at < offsetof(Parameters, highPassFreq); ++at)
            bytes[at] = fill;
        for (auto& band : p.dynamics)
        {
            auto* bandBytes = reinterpret_cast<unsigned char*>(&band);
            for (auto at = offsetof(ParametricEQ::DynamicBand, enabled) + 1;
                 at < offsetof(ParametricEQ::DynamicBand, threshold); ++at)
                bandBytes[at] = fill;
        }
    };

    struct Row
    {
        const char* what;
        void (*change)(Parameters&);
        bool identical;
    };
    // identical compares each field's bits: a NaN matches itself, -0 differs from +0, and padding
    // is ignored.
    const Row rows[] = {
        { "no field changed (a NaN in a bell's Q matches itself)", [](Parameters&) {}, true },
        { "-0 for +0 in the output gain", [](Parameters& p) { p.outputDb = -0.0f; }, false },
        { "the low-pass switched on", [](Parameters& p) { p.lowPassOn = true; }, false },
        { "the last dynamic band switched off", [](Parameters& p) { p.dynamics[2].enabled = false; }, false },
        { "the last dynamic band's release", [](Parameters& p) { p.dynamics[2].release = 101.0f; }, false },
    };

    Parameters before = withDynamicBell(0, -40, 4, 12, 1, 100);
    before.dynamics[2] = before.dynamics[0];
    before.bells[1].q = NAN;
    before.outputDb = 0.0f;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Parameters after = before;
        row.change(after);
        // Giving the two records different padding makes a whole-record byte comparison differ.
        // The assertion confirms that padding exists, so the rows really test that identical skips
        // it.
        fillPadding(before, 0x00);
        fillPadding(after, 0xa5);
        ASSERT_NE(std::memcmp(&before, &after, sizeof before), 0)
            << "no padding between the flags and the floats to fill";
        EXPECT_EQ(ParametricEQ::identical(before, after), row.identical);
        // Checked in both argument orders, so the comparison must be symmetric.
        EXPECT_EQ(ParametricEQ::identical(after, before), row.identical);
    }
}

TEST(ParametricEQ, SoloCrossfadesInFiveMillisecondsAndEndsAfterFadingBack)
{
    Parameters p;
    p.bells[1] = { 1500, 0, 2 };
    p.outputDb = -6;
    ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(48000, 2);

    eq.selectSolo(3); // second bell's region
    EXPECT_TRUE(eq.isSoloActive());
    EXPECT_EQ(eq.getActiveSoloBand(), 3);
    Stereo s(240);
    // 240 samples are one 5 ms solo time constant: the chain has faded to 1/e and region 3 has
    // risen to 1 − 1/e.
    eq.process(s.channels, 240);
    EXPECT_NEAR(eq.getSoloWeight(0), std::exp(-1.0), 1e-3);
    EXPECT_NEAR(eq.getSoloWeight(3), 1 - std::exp(-1.0), 1e-3);

    // Settled: a tone at the region's centre passes at unity (times the output level), one well
    // outside is strongly cut.
    for (int i = 0; i < 20; ++i)
        eq.process(s.channels, 240);
    // The solo region passes its 1500 Hz centre at unity, so the tone comes out at the -6 dB
    // output level; 150 Hz falls below -30 dB.
    for (const auto& [freq, expectedDb] : { std::pair<double, double>{ 1500, -6 }, { 150, -30 } })
    {
        auto tone = testing_support::sine(freq, 48000, 9600, 0.5);
        Stereo t(tone, tone);
        eq.process(t.channels, 9600);
        const double db = testing_support::toDb(
            testing_support::amplitudeAt(t.left.data() + 4800, 4800, freq, 48000) / 0.5);
        if (freq == 1500)
            EXPECT_NEAR(db, expectedDb, 0.05);
        else
            EXPECT_LT(db, expectedDb);
    }

    // Moving to another region crossfades without snapping its filter.
    p.bells[2].freq = 4000;
    eq.setParameters(p);
    // Solo is already running, so region 4's filter keeps gliding toward its new 4 kHz design
    // instead of snapping to it.
    eq.selectSolo(4);
    EXPECT_NE(eq.getCurrent(ParametricEQ::firstSoloBellUnit + 2).b0,
              eq.getTarget(ParametricEQ::firstSoloBellUnit + 2).b0);

    // Back to off: the crossfade runs until the full chain's weight exceeds 0.99999.
    eq.selectSolo(0);
    EXPECT_TRUE(eq.isSoloActive());
    int samples = 0;
    Stereo one(1);
    while (eq.isSoloActive() && samples < 10000)
    {
        eq.process(one.channels, 1);
        ++samples;
    }
    // The weight left to cover shrinks by (1 − g) per sample. With g ≈ 0.004158, falling to 1e-5
    // takes ln(1e5) × 240 ≈ 2763.1, so 2764 samples.
    const int expected = (int)std::ceil(-std::log(1e-5) / -std::log(1 - eq.getSoloGlide()));
    EXPECT_NEAR(samples, expected, 10); // the float recursion rounds a little differently
    EXPECT_EQ(eq.getSoloWeight(0), 1.0f);
    for (int k = 1; k < ParametricEQ::numSoloWeights; ++k)
        EXPECT_EQ(eq.getSoloWeight(k), 0.0f);

    // Selecting a region from off snaps the solo filters; cancelling ends solo at once.
    eq.selectSolo(9); // bounded to 5
    EXPECT_EQ(eq.getActiveSoloBand(), 5);
    EXPECT_EQ(eq.getCurrent(ParametricEQ::soloHighUnit).b0, eq.getTarget(ParametricEQ::soloHighUnit).b0);
    eq.process(s.channels, 240);
    eq.cancelSolo();
    EXPECT_FALSE(eq.isSoloActive());
    EXPECT_EQ(eq.getActiveSoloBand(), 0);
    EXPECT_EQ(eq.getSoloWeight(0), 1.0f);
    EXPECT_EQ(eq.getSoloWeight(5), 0.0f);
    eq.selectSolo(-3); // bounded to 0: nothing to do
    EXPECT_FALSE(eq.isSoloActive());
}

TEST(ParametricEQ, OutputLevelIsBoundedAndGlides)
{
    struct Case
    {
        float db, gain;
    };
    // -30 dB is 0.031622777, and 6 dB is 1.9952623. A cap at 24 dB turns 30 into 15.848932. -36,
    // -40 and every non-finite value give 0.015848929.
    const Case cases[] = { { -30, 0.031622777f },       { -40, 0.015848929f },
                           { 30, 15.848932f },          { NAN, 0.015848929f },
                           { -INFINITY, 0.015848929f }, { INFINITY, 0.015848929f },
                           { -36, 0.015848929f },       { 6, 1.9952623f } };
    for (const auto& c : cases)
    {
        Parameters p;
        p.outputDb = c.db;
        ParametricEQ eq;
        eq.setParameters(p);
        EXPECT_FLOAT_EQ(eq.getOutputGainTarget(), c.gain) << c.db;
    }

    ParametricEQ eq;
    eq.prepare(48000, 2);
    // The default 0 dB record is snapped by prepare, so the gain starts at exactly 1.
    EXPECT_EQ(eq.getOutputGain(), 1.0f);
    Parameters p;
    p.outputDb = -20;
    eq.setParameters(p);
    Stereo s(480, 1.0f);
    eq.process(s.channels, 480);
    // 480 samples at 48 kHz is one 10 ms time constant from 1 toward 0.1, which gives 0.1 + 0.9/e
    // ≈ 0.431.
    const double expected = 0.1 + 0.9 * std::exp(-1.0);
    EXPECT_NEAR(eq.getOutputGain(), expected, 1e-3);
    EXPECT_NEAR(s.left[479], expected, 1e-3); // a flat chain passes the constant, scaled
    EXPECT_EQ(s.left[479], s.right[479]);
}

TEST(ParametricEQ, TimeConstantsAtFortyEightKilohertz)
{
    ParametricEQ eq;
    // Before any prepare the equaliser reports 0.002 for the output step and 0.004 for the solo
    // step.
    EXPECT_FLOAT_EQ(eq.getOutputGlide(), 0.002f);
    EXPECT_FLOAT_EQ(eq.getSoloGlide(), 0.004f);
    eq.setParameters(withDynamicBell(0, -24, 2, 3, 5, 100));
    eq.prepare(48000, 2);
    // 5 ms at 48 kHz is 240 samples, and exp(−1/240) ≈ 0.995842; 100 ms is 4800 samples, and
    // exp(−1/4800) ≈ 0.999792.
    EXPECT_NEAR(eq.getAttackCoeff(0), 0.995842, 1e-6);
    EXPECT_NEAR(eq.getReleaseCoeff(0), 0.999792, 1e-6);
    EXPECT_NEAR(eq.getOutputGlide(), 0.002081, 1e-6);
    EXPECT_NEAR(eq.getSoloGlide(), 0.004158, 1e-6);
    EXPECT_EQ(eq.getGlide(), eq.getOutputGlide());
}

TEST(ParametricEQ, ZeroSampleBlockChangesNothing)
{
    ParametricEQ eq;
    eq.setParameters(withDynamicBell(0, -40, 4, 12, 1, 100));
    eq.prepare(48000, 2);
    Stereo s(37, 0.3f);
    // 37 samples leave the detector counter at 37 mod 16 = 5.
    eq.process(s.channels, 37);
    Parameters p = eq.getParameters();
    p.outputDb = -12;
    eq.setParameters(p);
    // The new level and solo target are set, but no sample has moved them yet.
    eq.selectSolo(2);

    // The copy takes the state before the empty calls, so any change they made would show up when
    // the two are compared later.
    ParametricEQ untouched = eq;
    eq.process(s.channels, 0);
    // Neither an empty block nor a negative count may step the counter, the gain glide or the solo
    // weights.
    eq.process(s.channels, -5);
    EXPECT_EQ(eq.getDetectorCounter(), 37 % 16);
    EXPECT_EQ(eq.getOutputGain(), untouched.getOutputGain());
    EXPECT_EQ(eq.getSoloWeight(0), 1.0f);

    // Both go on to produce the same bits: no state moved.
    auto tone = testing_support::sine(300, 48000, 500, 0.5);
    Stereo a(tone, tone), b(tone, tone);
    eq.process(a.channels, 500);
    untouched.process(b.channels, 500);
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));
    EXPECT_EQ(eq.getBandReduction(0), untouched.getBandReduction(0));
}

TEST(ParametricEQ, NonFiniteAndOutOfRangeSettingsAreBounded)
{
    Parameters p;
    p.highPassOn = true;
    p.highPassFreq = NAN;
    p.bells[0] = { 1000, NAN, 1 };
    p.bells[1] = { 1000, 6, NAN };
    p.bells[2] = { INFINITY, 6, 1 };
    p.lowShelfGain = 99;
    p.dynamics[0] = { true, NAN, INFINITY, -INFINITY, NAN, NAN };
    p.dynamics[1] = { true, -100, 50, 40, 0.01f, 9000 };
    p.dynamics[2] = { true, 5, 0.5f, -1, 500, 1 };
    ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(48000, 2);

    const auto& d = eq.getParameters().dynamics;
    // Band 0 takes every fallback; band 1 is clamped to the upper limits with the 0.1 ms attack
    // floor; band 2 to threshold 0, ratio 1, range 0, attack 200 and release 5.
    const float expected[3][5] = { { -24, 2, 3, 5, 100 }, { -80, 20, 24, 0.1f, 2000 }, { 0, 1, 0, 200, 5 } };
    for (int b = 0; b < 3; ++b)
    {
        EXPECT_EQ(d[(size_t)b].threshold, expected[b][0]) << b;
        EXPECT_EQ(d[(size_t)b].ratio, expected[b][1]) << b;
        EXPECT_EQ(d[(size_t)b].range, expected[b][2]) << b;
        EXPECT_EQ(d[(size_t)b].attack, expected[b][3]) << b;
        EXPECT_EQ(d[(size_t)b].release, expected[b][4]) << b;
    }
    // The record keeps the NaN gain as given; only the design uses the bounded value.
    EXPECT_TRUE(std::isnan(eq.getParameters().bells[0].gain)); // stored raw, designed bounded

    const auto same = [](SmoothedBiquad::Coefficients a, SmoothedBiquad::Coefficients b)
    { return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2; };
    // A NaN high-pass frequency designs at the 10 Hz floor.
    EXPECT_TRUE(same(eq.getTarget(ParametricEQ::highPassUnit), SmoothedBiquad::highPass(10, 48000)));
    // A NaN bell gain designs at -36 dB, a NaN Q at 0.1 and an infinite frequency at 10 Hz. The 99
    // dB low shelf is designed at 36 dB.
    EXPECT_TRUE(
        same(eq.getTarget(ParametricEQ::firstBellUnit), SmoothedBiquad::peaking(1000, 1, -36, 48000)));
    EXPECT_TRUE(
        same(eq.getTarget(ParametricEQ::firstBellUnit + 1), SmoothedBiquad::peaking(1000, 0.1f, 6, 48000)));
    EXPECT_TRUE(
        same(eq.getTarget(ParametricEQ::firstBellUnit + 2), SmoothedBiquad::peaking(10, 1, 6, 48000)));
    EXPECT_TRUE(same(eq.getTarget(ParametricEQ::lowShelfUnit), SmoothedBiquad::lowShelf(120, 36, 48000)));
    EXPECT_TRUE(
        same(eq.getTarget(ParametricEQ::firstDetectorUnit + 2), SmoothedBiquad::bandPass(10, 1, 48000)));
}

// A non-finite sample enters the filters and the detectors as 0: the output after it is exactly that of
// the same signal with silent samples there, and the dynamic band carries on.
TEST(ParametricEQ, NonFiniteSamplesEnterTheFiltersAsSilence)
{
    const auto tone = testing_support::sine(1500, 48000, 9600, 0.5);
    // The bad value replaces a tone sample at 4900 on the left and 5000 on the right. The output
    // must match a render with 0 there, and the dynamic band must still reduce.
    const auto render = [&tone](float left, float right)
    {
        ParametricEQ eq;
        eq.setParameters(withDynamicBell(1, -40, 4, 12, 1, 100));
        eq.prepare(48000, 2);
        Stereo s(tone, tone);
        s.left[4900] = left;
        s.right[5000] = right;
        eq.process(s.channels, 9600);
        EXPECT_GT(eq.getBandReduction(1), 5.0f);
        return s;
    };
    const Stereo silent = render(0.0f, 0.0f);
    for (const float bad : { NAN, INFINITY, -INFINITY })
    {
        SCOPED_TRACE(bad);
        const Stereo hostile = render(bad, -bad);
        EXPECT_TRUE(testing_support::allFiniteAndNormal(hostile.left.data(), hostile.left.size()));
        EXPECT_TRUE(testing_support::sameBits(hostile.left, silent.left));
        EXPECT_TRUE(testing_support::sameBits(hostile.right, silent.right));
    }
}

TEST(ParametricEQ, PrepareBoundsRateAndChannelCount)
{
    struct Case
    {
        double rate;
        int channels;
        double expectedRate;
        int expectedChannels;
    };
    // A rate below 1000 or NaN becomes 1000; channel counts of 0 or -1 become 1, and 3 becomes 2.
    const Case cases[] = {
        { 500, 0, 1000, 1 }, { NAN, 2, 1000, 2 }, { 44100, 3, 44100, 2 }, { 96000, -1, 96000, 1 }
    };
    for (const auto& c : cases)
    {
        ParametricEQ eq;
        eq.prepare(c.rate, c.channels);
        EXPECT_EQ(eq.getSampleRate(), c.expectedRate);
        EXPECT_EQ(eq.getNumChannels(), c.expectedChannels);
    }

    // Prepared with no channels: one is processed, the second buffer is left alone.
    Parameters p;
    p.outputDb = -6;
    ParametricEQ eq;
    eq.setParameters(p);
    // Prepared with no channels, the equaliser processes one. -6 dB gives 10^(−6/20) ≈ 0.5012 on
    // the left, and the right stays at 1.
    eq.prepare(48000, 0);
    Stereo s(64, 1.0f);
    eq.process(s.channels, 64);
    EXPECT_NEAR(s.left[63], 0.5012, 1e-3);
    EXPECT_EQ(s.right[63], 1.0f);
}

TEST(ParametricEQ, FewerChannelsThanPreparedProcessesThoseGiven)
{
    Parameters p;
    p.bells[0].gain = 9;
    p.dynamics[0] = { true, -40, 3, 6, 2, 80 };
    ParametricEQ stereo, mono;
    stereo.setParameters(p);
    mono.setParameters(p);
    stereo.prepare(48000, 2);
    mono.prepare(48000, 1);

    auto a = testing_support::sine(300, 48000, 3000, 0.5), b = a;
    float* onlyChannel[1] = { a.data() };
    float* monoChannel[1] = { b.data() };
    // Given one channel while prepared for two, the equaliser must produce the same bits and
    // reduction as a mono one.
    stereo.process(onlyChannel, 1, 3000, nullptr); // a one-entry pointer array: channel 1 is never read
    mono.process(monoChannel, 3000);
    EXPECT_TRUE(sameBits(a, b));
    EXPECT_EQ(stereo.getBandReduction(0), mono.getBandReduction(0));
}

TEST(ParametricEQ, SilenceTailsEndInExactZerosWithoutAllocating)
{
    Parameters p;
    p.highPassOn = p.lowPassOn = true;
    p.lowShelfGain = 6;
    p.bells[0].gain = 12;
    p.bells[2].gain = -9;
    p.highShelfGain = 4;
    p.dynamics[1] = { true, -40, 4, 12, 1, 50 };
    p.dynamics[2] = { true, -50, 2, 6, 5, 100 };
    ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(48000, 2);

    const int n = 48000;
    auto tone = testing_support::sine(1500, 48000, n, 0.8);
    // Loud for the first quarter and silent after, so every tail must decay to exact zeros.
    std::fill(tone.begin() + n / 4, tone.end(), 0.0f);
    // A subnormal sample in the silence must not leave subnormal output behind.
    tone[n / 2] = 1e-40f; // a subnormal input in the tail
    Stereo s(tone, tone);
    const std::vector<float> key = tone;

    // Any allocation inside this scope fails the test, including ones made by setParameters,
    // selectSolo and cancelSolo.
    testing_support::ScopedAllocationCounter counter;
    for (int start = 0; start < n; start += 512)
    {
        const int len = std::min(512, n - start);
        // The record is set on every block; it changes only at the halfway point, so the other
        // calls return early.
        p.outputDb = start < n / 2 ? -3.0f : 3.0f;
        eq.setParameters(p);
        // Region 4 is soloed between a third and a half of the run, so the fade in and the fade
        // back both happen during the silence.
        eq.selectSolo(start > n / 3 && start < n / 2 ? 4 : 0);
        float* ch[2] = { s.left.data() + start, s.right.data() + start };
        const float* keys[2] = { key.data() + start, key.data() + start };
        // The key is passed on every other block, so the detector switches between the key and the
        // input.
        eq.process(ch, 2, len, start % 1024 == 0 ? keys : nullptr);
    }
    eq.cancelSolo();
    EXPECT_EQ(counter.allocations(), 0u);

    EXPECT_TRUE(testing_support::allFiniteAndNormal(s.left.data(), (std::size_t)n));
    EXPECT_TRUE(testing_support::allFiniteAndNormal(s.right.data(), (std::size_t)n));
    // The last output sample is exactly 0, and band 1 has released back to no reduction.
    EXPECT_EQ(s.left[(std::size_t)n - 1], 0.0f);
    EXPECT_EQ(eq.getBandReduction(1), 0.0f);
}
