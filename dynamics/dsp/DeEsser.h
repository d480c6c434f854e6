#pragma once

#include "eq/dsp/SmoothedBiquad.h"

namespace drovane
{

/*  Split-band de-esser built as a dynamic equaliser.

    A detector filter isolates the sibilance band (band-pass around the frequency, or high-pass
    from it); an attack/release envelope follows its peak level, optionally relative to the
    full-band level, and every 16 samples a threshold/ratio law turns that level into a
    reduction of at most `range` dB. One cut filter (bell or high shelf at the frequency, gain
    minus the reduction) applies it; its coefficients glide to each new design over 10 ms, so
    the audio is never switched. The cut is redesigned only when the reduction has moved more
    than 0.005 dB from the last design.

    Fixed-size value, no heap memory. Only the audio thread calls prepare(), setParameters()
    and process(); none of them allocates or locks. What enters the filters and envelopes follows
    the shared rule of framework/dsp/StateGuard.h: a non-finite sample enters as 0, an absurdly
    large one held at a bound, so one bad sample from the host never latches the output or holds
    the reduction.
*/
class DeEsser
{
public:
    struct Parameters
    {
        float freq = 6500.0f;     // Hz
        float q = 1.0f;           // bell width
        float threshold = -24.0f; // dB
        float ratio = 4.0f;       // x:1
        float range = 0.0f;       // dB, largest reduction
        float attack = 2.0f;      // ms
        float release = 80.0f;    // ms
        bool relative = false;    // band level measured against the full-band level
        bool shelf = false;       // high shelf / high-pass instead of bell / band-pass

        bool operator==(const Parameters& other) const noexcept
        {
            return freq == other.freq && q == other.q && threshold == other.threshold &&
                   ratio == other.ratio && range == other.range && attack == other.attack &&
                   release == other.release && relative == other.relative && shelf == other.shelf;
        }
        bool operator!=(const Parameters& other) const noexcept { return ! (*this == other); }
    };

    /** Rate held within 1000 Hz ... 768 kHz (not finite: 1000); below 2 channels means mono.
        Resets filters, envelopes, the update count and the cut, re-applies the stored
        parameters and starts without glides. */
    void prepare(double newSampleRate, int outputChannels) noexcept;

    /** Bounds and applies a record; an exactly equal record is ignored. */
    void setParameters(const Parameters& p) noexcept;

    /** Moves the detector and the cut filter onto their designs for the current record and
        reduction at once, keeping envelopes and filter states: what a host's first block starts
        from. */
    void snapToTargets() noexcept;

    /** Processes the prepared number of channels in place; channels must hold that many. */
    void process(float* const* channels, int numSamples) noexcept;

    /** The cut filter's design for a reduction in dB (0 = neutral response). */
    SmoothedBiquad::Coefficients cut(float reductionDb) const noexcept;

    /** Gain reduction in dB (0 ... range) from the last update point. */
    float getReduction() const noexcept { return reduction; }

    /** The reduction the cut filter's target was last designed for. */
    float getCutReduction() const noexcept { return cutReduction; }
    float getBandEnvelope() const noexcept { return bandEnvelope; }
    float getFullEnvelope() const noexcept { return fullEnvelope; }
    const Parameters& getParameters() const noexcept { return params; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return numChannels; }
    /** Working frequency after the bounds (200 Hz ... 0.45 x rate). */
    float getFrequency() const noexcept { return clampedFreq; }
    const SmoothedBiquad& getDetector() const noexcept { return detector; }
    const SmoothedBiquad& getCutFilter() const noexcept { return cutFilter; }

    static constexpr int updateInterval = 16;
    static constexpr float retargetThresholdDb = 0.005f;

private:
    template <int NumChannels>
    void run(float* const* channels, int numSamples) noexcept;

    Parameters params;
    bool hasParameters = false;
    bool cutDirty = true;
    SmoothedBiquad detector;
    SmoothedBiquad cutFilter;
    double sampleRate = 48000.0;
    int numChannels = 2;
    int samplesSinceUpdate = 0;
    float clampedFreq = 6500.0f, clampedQ = 1.0f, clampedThreshold = -24.0f, clampedRatio = 4.0f,
          clampedRange = 0.0f;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f;
    float bandEnvelope = 0.0f, fullEnvelope = 0.0f;
    float reduction = 0.0f;
    float cutReduction = 0.0f;
};

} // namespace drovane
