#pragma once

#include "eq/dsp/ChainLanes.h"
#include "eq/dsp/SmoothedBiquad.h"
#include "framework/dsp/Glide.h"

#include <array>

namespace drovane
{

/*  The equaliser's signal processing: high-pass, low shelf, three bells, high shelf and low-pass,
    then an output gain, in place on one or two channels.

    Each bell can turn into a downward dynamic band: a band-pass detector at the bell's frequency
    and Q listens to the dry input (or to a two-channel key), drives an envelope, and every 16th
    sample the level above the threshold lowers that bell's gain through its 10 ms coefficient
    glide. Band solo crossfades (5 ms) from the full chain to the dry input filtered to one region.

    Everything runs on the audio thread: prepare() before processing, then per block
    setParameters(), selectSolo() or cancelSolo(), process(), and reading getBandReduction().
    Nothing allocates or locks after construction. What enters the filters and detectors follows
    the shared rule of framework/dsp/StateGuard.h: a non-finite sample enters as 0, an absurdly
    large one held at a bound, so one bad sample from the host never latches the output.
*/
class ParametricEQ
{
public:
    struct Bell
    {
        float freq = 1000.0f; // Hz
        float gain = 0.0f;    // dB
        float q = 1.0f;
    };

    struct DynamicBand
    {
        bool enabled = false;
        float threshold = -24.0f; // dBFS
        float ratio = 2.0f;       // :1
        float range = 3.0f;       // largest reduction, dB
        float attack = 5.0f;      // ms
        float release = 100.0f;   // ms
    };

    struct Parameters
    {
        bool highPassOn = false;
        bool lowPassOn = false;
        float highPassFreq = 80.0f;
        float lowPassFreq = 18000.0f;
        float lowShelfFreq = 120.0f;
        float lowShelfGain = 0.0f;
        float lowShelfQ = 0.707f; // kept and compared; the shelves have a fixed slope
        std::array<Bell, 3> bells{
            { { 300.0f, 0.0f, 1.0f }, { 1500.0f, 0.0f, 1.0f }, { 5000.0f, 0.0f, 1.0f } }
        };
        std::array<DynamicBand, 3> dynamics{};
        float highShelfFreq = 10000.0f;
        float highShelfGain = 0.0f;
        float highShelfQ = 0.707f; // kept and compared; the shelves have a fixed slope
        float outputDb = 0.0f;
    };

    /** Indexes of the fifteen filter units. */
    enum Unit
    {
        highPassUnit = 0,
        lowShelfUnit = 1,
        firstBellUnit = 2, // bells 1..3 are units 2..4
        highShelfUnit = 5,
        lowPassUnit = 6,
        soloLowUnit = 7,
        firstSoloBellUnit = 8, // solo regions of bells 1..3 are units 8..10
        soloHighUnit = 11,
        firstDetectorUnit = 12, // detectors of bells 1..3 are units 12..14
        numUnits = 15
    };

    /** Solo selections: 0 off, 1 below the low shelf, 2..4 bells 1..3, 5 above the high shelf. */
    static constexpr int numSoloWeights = 6;

    ParametricEQ() noexcept = default;

    /** The rate held within 1000 Hz ... 768 kHz (not finite: 1000, framework/dsp/SampleRate.h);
        fewer than two channels run as one. */
    void prepare(double sampleRate, int numChannels) noexcept;

    /** Takes a record once per block; an unchanged record costs one comparison and nothing else. */
    void setParameters(const Parameters& p) noexcept;

    /** Requests a solo region (bounded to 0..5); moving between regions or back to 0 crossfades. */
    void selectSolo(int requested) noexcept;

    /** Leaves solo at once, without a crossfade (used while rendering offline). */
    void cancelSolo() noexcept;

    /** Processes the channel count given to prepare() in place. keyChannels is null (the detectors
        hear the unprocessed input) or two key channel pointers (pass a mono key twice). */
    void process(float* const* channels, int numSamples, const float* const* keyChannels = nullptr) noexcept
    {
        process(channels, numChannels, numSamples, keyChannels);
    }

    /** As above, but processes only min(numChannelsGiven, prepared count) channels, for a block that
        carries fewer channels than prepared; further channels are left untouched. */
    void process(float* const* channels, int numChannelsGiven, int numSamples,
                 const float* const* keyChannels) noexcept;

    /** Clears filter states, envelopes, reductions and the detector count; restores static bells. */
    void reset() noexcept;

    /** Moves every section's coefficients and the output gain onto their targets at once, keeping
        the filter states: what prepare() ends with, and what a host's first block starts from. */
    void snapToTargets() noexcept;

    /** Field-by-field equality: floats with ==, so NaN never matches and +0 matches -0. */
    static bool equal(const Parameters& a, const Parameters& b) noexcept;

    /** Field-by-field identity: the same bits in every field, so a NaN matches itself and +0 does not
        match -0. The padding between fields is never read: a record may be built with it unset. */
    static bool identical(const Parameters& a, const Parameters& b) noexcept;

    /** A dynamic band works only when enabled with a range above 0 and a ratio above 1. */
    static bool isActive(const DynamicBand& d) noexcept
    {
        return d.enabled && d.range > 0.0f && d.ratio > 1.0f;
    }

    //==============================================================================
    /** Gain reduction in dB (>= 0) that the dynamic band of bell 0..2 applies. */
    float getBandReduction(int bell) const noexcept { return bandReduction[bell]; }

    float getEnvelope(int bell) const noexcept { return envelope[bell]; }
    float getAttackCoeff(int bell) const noexcept { return attackCoeff[bell]; }
    float getReleaseCoeff(int bell) const noexcept { return releaseCoeff[bell]; }
    int getDetectorCounter() const noexcept { return detectorCounter; }
    float getSoloWeight(int k) const noexcept { return soloWeights[k]; }
    int getActiveSoloBand() const noexcept { return activeSoloBand; }
    bool isSoloActive() const noexcept { return soloActive; }
    float getOutputGain() const noexcept { return outputGain; }
    float getOutputGainTarget() const noexcept { return outputGainTarget; }
    float getOutputGlide() const noexcept { return outputGlide; }
    float getSoloGlide() const noexcept { return soloGlide; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return numChannels; }
    const Parameters& getParameters() const noexcept { return parameters; }
    /** Coefficients in use and glide target of one of the fifteen sections (see Unit). */
    SmoothedBiquad::Coefficients getCurrent(int unit) const noexcept
    {
        return unit <= lowPassUnit ? stages.getCurrent(unit) : filters[unit].current;
    }
    SmoothedBiquad::Coefficients getTarget(int unit) const noexcept
    {
        return unit <= lowPassUnit ? stages.getTarget(unit) : filters[unit].target;
    }
    float getGlide() const noexcept { return glide; }

private:
    /*  One gliding second-order section with exactly the arithmetic of SmoothedBiquad (the distance
        left to the target kept on its own and shrunk every step, the same target update, the same
        direct-form-I grouping in double and denormal floor), kept in plain storage so that the
        processing loop can run both channels side by side in vector lanes: the solo regions and the
        detectors. The seven chain stages live in `stages` (ChainLanes) and pass their samples to each
        other in double; only the chain's output is rounded. `settled`
        records that one more glide step would change no bit of the coefficients or of the distance
        left: from then on the step is a fixed point and may be skipped until the target changes. */
    struct Section
    {
        SmoothedBiquad::Coefficients current, target;
        /** current - target, as SmoothedBiquad keeps it. */
        SmoothedBiquad::Coefficients remaining{ 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
        double state[2][4]{}; // per channel: x1, x2, y1, y2
        bool settled = true;

        /** Only the coefficients whose target moves restart their glide from where they are. */
        void setTarget(const SmoothedBiquad::Coefficients& c) noexcept
        {
            const auto update = [this](float next, float& t, float& r, float cur)
            {
                if (next != t)
                {
                    t = next;
                    r = cur - next;
                    settled = false;
                }
            };
            update(c.b0, target.b0, remaining.b0, current.b0);
            update(c.b1, target.b1, remaining.b1, current.b1);
            update(c.b2, target.b2, remaining.b2, current.b2);
            update(c.a1, target.a1, remaining.a1, current.a1);
            update(c.a2, target.a2, remaining.a2, current.a2);
        }
        /** Left unsettled: the next step still writes target + 0, which turns a -0 into +0. */
        void snap() noexcept
        {
            current = target;
            remaining = { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
            settled = false;
        }
        void clear() noexcept
        {
            for (auto& channel : state)
                for (auto& v : channel)
                    v = 0.0;
        }
    };

    SmoothedBiquad::Coefficients bellDesign(int bell, float reductionDb) const noexcept;
    /** The block loop; G chain stages share one vector of doubles (see Chain in the source). */
    template <int NumCh, int G>
    void processBlock(float* const* channels, int numSamples, const float* const* keyChannels) noexcept;
    /** processBlock compiled for processors with AVX: the double-precision recursions of two stages
        fill one 256-bit register. Same operations (no fused multiply-add), so the same bits. */
    template <int NumCh>
    __attribute__((target("avx"), flatten)) void processBlockAvx(float* const* channels, int numSamples,
                                                                 const float* const* keyChannels) noexcept;
    /** processBlock compiled for processors with AVX-512: four stages to a 512-bit register, so the
        chain's state and coefficients fit the 32 registers. The library is built without fused
        multiply-add contraction, so these are the same operations and the same bits too. */
    template <int NumCh>
    __attribute__((target("avx512f,avx512vl"), flatten)) void
    processBlockAvx512(float* const* channels, int numSamples, const float* const* keyChannels) noexcept;

    Parameters parameters;
    Parameters lastRequest; // the record last given to setParameters(), as given
    bool hasParameters = false;
    ChainLanes stages;           // units highPassUnit .. lowPassUnit
    Section filters[numUnits];   // units soloLowUnit .. numUnits - 1; the chain's places are unused
    float glide = 1.0f;          // shared 10 ms coefficient glide of all fifteen sections
    float glideEndMargin = 1.0f; // a distance left at least this far never ends within one stretch
    float envelope[3]{};
    float bandReduction[3]{};
    float attackCoeff[3]{};
    float releaseCoeff[3]{};
    int detectorCounter = 0;
    float soloWeights[numSoloWeights]{ 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    float soloRemaining[numSoloWeights]{}; // each weight minus its target, so the weights arrive exactly
    int activeSoloBand = 0;
    bool soloActive = false;
    double sampleRate = 48000.0;
    int numChannels = 2;
    float outputGain = 1.0f;
    float outputGainTarget = 1.0f;
    float outputGainRemaining = 0.0f; // outputGain minus its target
    float outputGlide = 0.002f;
    float soloGlide = 0.004f;
};

} // namespace drovane
