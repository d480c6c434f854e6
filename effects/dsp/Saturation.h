#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "framework/dsp/Glide.h"
#include "framework/dsp/SampleRate.h"

#include <cstddef>

namespace drovane::fx
{

/** The transfer curves of the saturator, stored as an int. */
enum class SaturationMode : int
{
    Tube = 0,
    Tape = 1,
    Clip = 2
};

/*  The waveshaper. Tube: an asymmetric tanh with slope 1 through the origin; Tape: tanh;
    Clip: a cubic soft clipper reaching +-1 at +-1.5 with zero slope. Any other mode value returns
    x unchanged. The tanh is exactTanh, so the engine's block processing gives the very values
    this function gives. Pure apart from the first-use set-up of the Tube curve's two constants,
    which is guarded and shared read-only by every caller, so the editor may draw with it on the
    message thread while the audio thread runs the engine.
*/
float saturate(SaturationMode mode, float x) noexcept;

/*  The saturator's signal processing, run at the oversampled rate it is prepared with.

    Per sample: drive gain, one of the three curves, a 10 Hz DC blocker (the Tube curve is
    asymmetric), the Tape mode's 16 kHz low-pass, a 4 kHz tone shelf, the post gain (the inverse
    of the drive, or an automatic level match measured on a -12 dBFS test sine) and the wet/dry
    mix. Drive, post gain and mix glide over 20 ms, the two filters over 10 ms.

    Audio thread only; nothing allocates or locks. Non-finite input samples are processed as 0.
    Non-finite parameters never latch the output: infinite drive, mix and output values are
    clamped to their ranges, and a drive, mix or output that is not a number acts as its
    default (0 dB, fully wet, 0 dB); a tone that is not a number designs a -36 dB shelf.
*/
class Saturation
{
public:
    struct Parameters
    {
        int mode = static_cast<int>(SaturationMode::Tube);
        float drive = 0.0f; // dB
        float tone = 0.0f;  // high-shelf gain at 4 kHz, dB
        float mix = 1.0f;   // wet share, 0..1
        float out = 0.0f;   // output gain, dB
        bool autoGain = true;
    };

    /** The factor that brings the curve's output, divided by the linear drive gain, back to the
        RMS level of a -12 dBFS sine; 1 when the curve is silent. Pure, no allocation. */
    static float compensation(SaturationMode mode, float driveGain) noexcept;

    /** The highest rate it works at: it runs at four times the host's rate, so four times the
        highest host rate. */
    static constexpr double highestSampleRate = 4.0 * quenlow::highestSampleRate;

    /** Called with the oversampled rate (held within 1000 Hz ... highestSampleRate, 1000 where it is
        not finite) and 1 or 2 channels; re-applies the stored record and starts every glide on its
        target, with cleared filter states. */
    void prepare(double sampleRate, size_t numChannels) noexcept;

    /** Returns at once when the record equals the last one (a NaN field never does). */
    void setParameters(const Parameters& newParameters) noexcept;

    /** In place on the prepared number of channels. */
    void process(float* const* channels, size_t numSamples) noexcept;

    /** Moves drive, post gain, mix and both filters onto their targets at once, keeping the
        filter states: what prepare() ends with, and what a host's first block starts from. */
    void snapToTargets() noexcept;

    const Parameters& getParameters() const noexcept { return params; }
    double getSampleRate() const noexcept { return sampleRate; }
    size_t getNumChannels() const noexcept { return numChannels; }

private:
    template <int mode, size_t channelCount>
    void run(float* const* channels, size_t numSamples) noexcept;

    Parameters params;
    bool hasParameters = false;
    int modeIndex = 0;
    double sampleRate = 48000.0;
    size_t numChannels = 2;
    float smoothing = 0.0f;
    float dcCoefficient = 0.0f;
    quenlow::Glide driveGain{ 1.0f, 1.0f };
    quenlow::Glide postGain{ 1.0f, 1.0f };
    quenlow::Glide mixGlide{ 1.0f, 1.0f };
    float dcInput[2]{}, dcOutput[2]{};
    // The units hold, design and glide the filters' coefficients; both channels' direct-form-I
    // histories are kept here (x1, x2, y1, y2, each for both channels), so that the channels run
    // side by side in one vector.
    SmoothedBiquad toneShelf;
    SmoothedBiquad tapeLowPass;
    alignas(16) double toneHistory[4][2]{};
    alignas(16) double tapeHistory[4][2]{};
    bool filtersReachedFloor = false; // the last chunk had a filter output below the 1e-20 floor
};

} // namespace drovane::fx
