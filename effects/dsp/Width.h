#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "framework/dsp/Glide.h"

#include <cstddef>
#include <vector>

namespace drovane::fx
{

/*  The stereo-width tool's signal processing.

    Per sample, in this order: a doubler that adds two slowly pitch-modulated, delayed copies of
    the 150 Hz high-passed mono sum (voice A to the left, voice B to the right, each with its own
    line and modulation at 0.21 Hz and 0.27 Hz); a mid/side split; an optional high-pass on the
    side signal that makes the low end mono; the width factor on the side signal; the output gain.
    A mono instance outputs the mid signal (dry plus the average of both voices) times the gain.

    prepare() sizes the lines and may allocate; setParameters() and process() run on the audio
    thread and never allocate or lock. Input samples are bounded by the shared rule of
    framework/dsp/StateGuard.h (non-finite as 0, absurdly large ones held) before any sum; non-finite
    parameters take fixed values (width 0, doubler 0, delay 5 ms, detune 0, output -24 dB,
    mono-below off for NaN and 20 Hz for +inf).
*/
class Width
{
public:
    struct Parameters
    {
        float width = 1.0f;         // side factor, 0..2
        float doubler = 0.0f;       // 0..1
        float doublerDelay = 15.0f; // centre delay of the voices, ms, 5..40
        float detune = 8.0f;        // cents, 0..30
        float monoBelow = 0.0f;     // side high-pass corner, Hz; below 20 it is off
        float output = 0.0f;        // dB, -24..24
    };

    /** Sizes both lines for 60 ms, re-applies the stored record and starts from silent lines,
        restarted modulation and every glide on its target. May allocate. */
    void prepare(double sampleRate, size_t numChannels);

    /** Returns at once when the record equals the last one (a NaN field never does). */
    void setParameters(const Parameters& newParameters) noexcept;

    /** In place on channel 0 and, when prepared for two channels, channel 1. Does nothing
        before prepare(). */
    void process(float* const* channels, size_t numSamples) noexcept;

    /** Moves every glide and filter onto its target at once, keeping lines and modulation: what
        prepare() ends with, and what a host's first block starts from. */
    void snapToTargets() noexcept;

    const Parameters& getParameters() const noexcept { return params; }
    double getSampleRate() const noexcept { return sampleRate; }
    size_t getNumChannels() const noexcept { return numChannels; }
    size_t getLineSize() const noexcept { return lineSize; }

private:
    template <bool stereo, bool sideFilter>
    void run(float* const* channels, size_t numSamples) noexcept;

    Parameters params;
    bool hasParameters = false;
    bool sideHighPassOn = false;
    double sampleRate = 48000.0;
    size_t numChannels = 2;
    size_t lineSize = 0;
    size_t writeIndex = 0;
    std::vector<float> leftLine, rightLine;
    float lfoPhases[2]{ 0.0f, 0.0f };
    float smoothing = 0.0f;
    quenlow::Glide widthGlide{ 1.0f, 1.0f };
    quenlow::Glide doublerGainGlide{ 0.0f, 0.0f };
    quenlow::Glide outputGainGlide{ 1.0f, 1.0f };
    quenlow::Glide delayGlide{ 0.0f, 0.0f };
    quenlow::Glide depthGlide{ 0.0f, 0.0f };
    SmoothedBiquad sideHighPass;
    SmoothedBiquad feedHighPass;
    // Every glide and filter was at rest when the last process call ended: until new settings or
    // a snap, a call need not look again (a short host block would spend much of its time there).
    bool glidesResting = false;
};

} // namespace drovane::fx
