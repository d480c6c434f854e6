#pragma once

#include "dynamics/dsp/DetectorMath.h"
#include "dynamics/dsp/Smoother.h"

#include <cstdint>

namespace qn::dynamics
{

/** One block's settings of the gate. A default-constructed record holds the defaults. */
struct GateParameters
{
    float threshold = -45.0f; // dB, opening level
    float hysteresis = 3.0f;  // dB below the threshold that an open gate stays open
    float ratio = 4.0f;       // expansion ratio below the threshold
    float range = 0.0f;       // dB, largest attenuation; 0 makes the gate inactive
    float attack = 5.0f;      // ms, while the gate opens
    float hold = 60.0f;       // ms an open gate waits after the level left the hysteresis band
    float release = 150.0f;   // ms, while the gate closes
    float hpf = 0.0f;         // detector high-pass corner in Hz, 0 = off
    float link = 1.0f;        // stereo link of the follower levels, 0..1
};

/*  Gate and downward expander for one or two channels, sample by sample: an optional external
    key, the compressor's one-pole detector high-pass, a peak follower (0.5 ms rise, 10 ms fall),
    stereo-linked follower levels, and per channel an open/closed state with hysteresis and hold.
    A closed channel's reduction target grows by (ratio - 1) dB per dB below the threshold, at most
    the range; an attack/release envelope on the reduction gives the applied gain. Threshold,
    range, ratio and link glide with a 10 ms time constant, the rest takes effect at once.

    Owned by value by the gate's processor; prepare and process run on one thread at a time.
    Nothing allocates, locks or throws; bad parameters are replaced or clamped, non-finite samples
    count as 0, outputs are always finite and normal, and chunked processing equals one run.
*/
class Gate
{
public:
    /** Guards the rate (8000 ... 768000 Hz, else 44100), snaps the smoothers to the stored
        parameters and clears every per-channel state and lastReduction (all gates closed). */
    void prepare(double sampleRate) noexcept;

    /** Replaces non-finite fields by their defaults, clamps, stores, and retargets the smoothers. */
    void setParameters(const GateParameters& newParameters) noexcept;

    /** Moves every smoother onto its target at once, keeping the per-channel states: what a host's
        first block starts from. */
    void snapToTargets() noexcept;

    /** Gates numSamples samples of 1 or 2 channels in place. keyChannels as for the compressor:
        null, or two pointers of which either may be null; in mono only keyChannels[0] is read.
        Unusable arguments make the call do nothing. */
    void process(float* const* channels, int numChannels, int numSamples,
                 const float* const* keyChannels = nullptr) noexcept;

    double getSampleRate() const noexcept { return sampleRate; }
    const GateParameters& getParameters() const noexcept { return parameters; }
    float getSmootherCoefficient() const noexcept { return thresholdSmoother.coefficient; }
    bool isOpen(int channel) const noexcept { return gateOpen[channel & 1]; }
    int getHoldRemaining(int channel) const noexcept { return holdRemaining[channel & 1]; }
    /** Gain reduction in dB currently held by channel 0 or 1. */
    float getEnvelope(int channel) const noexcept { return envelope[channel & 1]; }

private:
    struct Curve;
    // Per-sample factors of the time settings and the detector high-pass at the rate.
    struct Factors
    {
        float attack, release, pole, rise, fall;
        std::int32_t holdSamples;
    };

    template <int NumChannels, bool FilterOn, bool Gliding>
    void run(float* const* channels, const float* const* keys, int numSamples,
             const Factors& factors) noexcept;

    double sampleRate = 44100.0;
    GateParameters parameters;
    Smoother thresholdSmoother, rangeSmoother, ratioSmoother, linkSmoother;
    DetectorState detectorState[2];
    bool gateOpen[2]{};
    std::int32_t holdRemaining[2]{};
    float envelope[2]{};
    float followerLevel[2]{};
    // Worked out again at the first process call after prepare or after a time setting or the
    // high-pass corner changed: a host with short blocks sets the same settings before every call.
    Factors factors{};
    bool factorsStale = true;
    // The record last given to setParameters, as given.
    GateParameters lastRecord;
    bool recordSeen = false;

public:
    /** The larger channel envelope after the most recent sample, in dB (0 or more); the processor
        publishes it after each block. */
    float lastReduction = 0.0f;
};

} // namespace qn::dynamics
