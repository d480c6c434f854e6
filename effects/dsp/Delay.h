#pragma once

#include "effects/dsp/Lanes.h"
#include "eq/dsp/SmoothedBiquad.h"

#include <cstddef>
#include <vector>

namespace drovane::fx
{

/*  Stereo or ping-pong echo: two delay lines of up to 2.5 s read with Catmull-Rom interpolation
    at gliding delay times (80 ms), an opposed slow modulation of both reads ("wobble"), and a
    feedback path band-limited by gliding filters and optionally soft-clipped ("drive").
    The lines hold the longest delay target plus the full wobble excursion, so every read stays
    inside the written history.

    Audio thread only. prepare() sizes the lines and may allocate; setParameters() and process()
    never allocate or lock. Non-finite input samples are processed as 0, what
    enters the lines is bounded by the shared rule of framework/dsp/StateGuard.h, and non-finite
    parameters are replaced by fixed values, so the output stays finite; the feedback never exceeds
    0.95.
    The record given to setParameters() is kept as given (unclamped): an equal record is a no-op,
    and prepare() re-applies it and starts from silent lines without glides.
*/
class Delay
{
public:
    struct Parameters
    {
        float time = 375.0f;     // left delay, ms (1..2500)
        float feedback = 0.3f;   // 0..0.95
        float lowcut = 150.0f;   // feedback high-pass corner, Hz
        float highcut = 8000.0f; // feedback low-pass corner, Hz
        float drive = 0.0f;      // feedback saturation 0..1
        float wobble = 0.0f;     // modulation amount 0..1
        float mix = 0.25f;       // wet share 0..1
        float rightRatio = 1.0f; // right time as a multiple of the left, 0.5..2
        bool pingPong = false;

        bool operator==(const Parameters& o) const noexcept
        {
            return time == o.time && feedback == o.feedback && lowcut == o.lowcut && highcut == o.highcut &&
                   drive == o.drive && wobble == o.wobble && mix == o.mix && rightRatio == o.rightRatio &&
                   pingPong == o.pingPong;
        }
        bool operator!=(const Parameters& o) const noexcept { return ! (*this == o); }
    };

    void prepare(double sampleRate, size_t numChannels);
    void setParameters(const Parameters& p) noexcept;
    void process(float* const* channels, size_t numSamples) noexcept;

    /** Moves the delay times, feedback, mix and both filters onto their targets at once, keeping
        the lines: what prepare() ends with, and what a host's first block starts from. */
    void snapToTargets() noexcept;

    //==============================================================================
    const Parameters& getParameters() const noexcept { return params; }
    double getSampleRate() const noexcept { return sampleRate; }
    size_t getNumChannels() const noexcept { return numChannels; }

    /** Ring length of each line: ceil(2.51 s x rate) + 4 + ceil(2 ms x rate), the longest
        delay target with room for the cubic read and the full wobble excursion on top. */
    size_t getLineSize() const noexcept { return lineSize; }
    /** Longest delay target in samples: ceil(2.51 s x rate). */
    float getLongestDelay() const noexcept { return longestDelay; }
    float getLeftDelayTarget() const noexcept { return leftDelayTarget; }
    float getRightDelayTarget() const noexcept { return rightDelayTarget; }
    float getLeftDelay() const noexcept { return leftDelay; }
    float getRightDelay() const noexcept { return rightDelay; }
    float getWobbleDepth() const noexcept { return wobbleDepth; }
    SmoothedBiquad::Coefficients getHighPassTarget() const noexcept { return feedbackHighPass.getTarget(); }
    SmoothedBiquad::Coefficients getLowPassTarget() const noexcept { return feedbackLowPass.getTarget(); }

private:
    Parameters params;
    bool hasParameters = false;
    bool pingPongActive = false;
    double sampleRate = 48000.0;
    size_t numChannels = 2;
    size_t lineSize = 0;
    float longestDelay = 0.0f;
    size_t writeIndex = 0;
    std::vector<float> leftLine, rightLine;

    float timeSmoothing = 0.0f;
    float levelSmoothing = 0.0f;
    float leftDelay = 1.0f, leftDelayTarget = 1.0f;
    float rightDelay = 1.0f, rightDelayTarget = 1.0f;
    float feedbackCurrent = 0.0f, feedbackTarget = 0.0f;
    float mixCurrent = 0.0f, mixTarget = 0.0f;
    lanes::Float4 glideRemaining{}; // current minus target of the four glides above, in that order
    float drive = 0.0f;
    float wobbleDepth = 0.0f;
    float wobblePhase = 0.0f;

    SmoothedBiquad feedbackHighPass, feedbackLowPass;
};

} // namespace drovane::fx
