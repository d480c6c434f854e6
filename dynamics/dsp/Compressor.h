#pragma once

#include "dynamics/dsp/DetectorMath.h"
#include "dynamics/dsp/Smoother.h"

namespace qn::dynamics
{

/** One block's settings of the compressor. A default-constructed record holds the defaults. */
struct CompressorParameters
{
    float threshold = -18.0f; // dB
    float ratio = 1.0f;       // n means n:1
    float attack = 10.0f;     // ms
    float release = 100.0f;   // ms
    float knee = 6.0f;        // dB
    float makeup = 0.0f;      // dB, compressed path only
    float mix = 1.0f;         // share of the compressed path, 0..1
    float hpf = 0.0f;         // detector high-pass corner in Hz, 0 = off
    float link = 1.0f;        // stereo link of the detector levels, 0..1
};

/*  Feed-forward downward compressor for one or two channels, sample by sample: an optional
    external key, a one-pole detector high-pass, stereo-linked instantaneous detector levels, a
    soft knee in decibels and an attack/release envelope on the gain reduction itself, then makeup
    and a dry/wet mix. Threshold, ratio, knee, makeup, mix and link glide with a 10 ms time
    constant; attack, release and the high-pass corner take effect at the next process call.

    Owned by value by the compressor's processor and used only from its prepareToPlay and
    processBlock (one thread at a time). Nothing allocates, locks or throws. Bad parameters are
    replaced or clamped, non-finite samples count as 0 and the output is always finite and normal.
    State carries over between process calls, so splitting a block into chunks changes nothing.
*/
class Compressor
{
public:
    /** Guards the rate (8000 ... 768000 Hz, else 44100), snaps the smoothers to the stored
        parameters and clears the detector, the envelopes and lastReduction. */
    void prepare(double sampleRate) noexcept;

    /** Replaces non-finite fields by their defaults, clamps, stores, and retargets the smoothers. */
    void setParameters(const CompressorParameters& newParameters) noexcept;

    /** Moves every smoother onto its target at once, keeping detector and envelopes: what a host's
        first block starts from. */
    void snapToTargets() noexcept;

    /** Compresses numSamples samples of 1 or 2 channels in place. keyChannels may be null, or
        hold two pointers of which either may be null (that channel then detects its own input);
        in mono only keyChannels[0] is read. gainReductionOut, when not null, receives per sample
        the larger channel reduction in dB. Unusable arguments make the call do nothing. */
    void process(float* const* channels, int numChannels, int numSamples,
                 const float* const* keyChannels = nullptr, float* gainReductionOut = nullptr) noexcept;

    double getSampleRate() const noexcept { return sampleRate; }
    const CompressorParameters& getParameters() const noexcept { return parameters; }
    /** The smoothers' per-sample coefficient (all six share it). */
    float getSmootherCoefficient() const noexcept { return thresholdSmoother.coefficient; }
    /** Gain reduction in dB currently held by channel 0 or 1. */
    float getEnvelope(int channel) const noexcept { return envelope[channel & 1]; }

private:
    // The smoothed settings as one sample uses them, with everything derived from them alone.
    struct Curve
    {
        float threshold, slope, halfKnee, kneeDivisor, kneeOn, makeupGain, mix, dryShare, link;

        struct Knee
        {
            float half, divisor, on;
        };
        static float slopeOf(float ratio) noexcept;
        static Knee kneeOf(float knee) noexcept;
        static Curve make(float t, float r, float k, float m, float x, float l) noexcept;
    };
    // Per-sample factors of the attack, release and detector high-pass settings at the rate.
    struct Factors
    {
        float attack, release, pole;
    };

    template <int NumChannels, bool FilterOn, bool Gliding>
    void run(float* const* channels, const float* const* keys, int numSamples, const Factors& factors,
             const Curve& settled, float* gainReductionOut) noexcept;

    /** The curve of the settled smoothers, worked out again only when one of their values moved. */
    const Curve& settledCurve() noexcept;

    double sampleRate = 44100.0;
    CompressorParameters parameters;
    Smoother thresholdSmoother, ratioSmoother, kneeSmoother, makeupSmoother, mixSmoother, linkSmoother;
    DetectorState detectorState[2];
    float envelope[2]{};
    // Worked out again at the first process call after prepare or after attack, release or the
    // high-pass corner changed: a host with short blocks sets the same settings before every call.
    Factors factors{};
    bool factorsStale = true;
    // The record last given to setParameters, as given.
    CompressorParameters lastRecord;
    bool recordSeen = false;
    // The smoother values the cached curve was made from, as bit patterns (so -0 and 0 differ).
    unsigned curveSource[6]{};
    Curve curve{};
    bool curveStale = true;

public:
    /** The larger channel envelope after the most recent sample, in dB (0 or more); the processor
        publishes it after each block. */
    float lastReduction = 0.0f;
};

} // namespace qn::dynamics
