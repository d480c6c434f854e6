#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/SmoothedBiquadPair.h"
#include "framework/dsp/Glide.h"

#include <array>
#include <cstddef>
#include <vector>

namespace drovane::fx
{

/*  Algorithmic reverb: mono pre-delay, four series all-pass diffusers (plus a sixteen-stage
    dispersion chain for the Spring type), an eight-line feedback delay network mixed every
    sample by a Hadamard matrix and damped per line, two decorrelated taps band-limited by
    gliding output filters, mid/side width and a dry/wet mix.

    Audio thread only. prepare() sizes every ring and may allocate; setParameters(), process(),
    reset() and clearTank() never allocate or lock. Non-finite input samples are processed as 0,
    what enters the tank is bounded by the shared rule of framework/dsp/StateGuard.h, and non-finite
    parameters are replaced by fixed values, so the output stays finite.
    The record given to setParameters() is kept as given (unclamped): an equal record is a no-op,
    and prepare() re-applies it and starts without glides.
*/
class Reverb
{
public:
    struct Parameters
    {
        int type = 1;            // 0 Room, 1 Plate, 2 Hall, 3 Spring
        float predelay = 20.0f;  // ms
        float decay = 1.6f;      // seconds to fall by 60 dB
        float damping = 7000.0f; // Hz
        float lowcut = 150.0f;   // Hz
        float highcut = 12000.0f;
        float width = 1.0f; // 1 = as generated
        float mix = 0.25f;  // wet share 0..1

        bool operator==(const Parameters& o) const noexcept
        {
            return type == o.type && predelay == o.predelay && decay == o.decay && damping == o.damping &&
                   lowcut == o.lowcut && highcut == o.highcut && width == o.width && mix == o.mix;
        }
        bool operator!=(const Parameters& o) const noexcept { return ! (*this == o); }
    };

    static constexpr int numLines = 8;
    static constexpr int numDiffusers = 4;
    static constexpr int numSpringStages = 16;

    void prepare(double sampleRate, size_t numChannels);
    void setParameters(const Parameters& p) noexcept;
    void process(float* const* channels, size_t numSamples) noexcept;
    void reset() noexcept;
    void clearTank() noexcept;
    /** Moves mix, width, pre-delay and the filters onto their targets at once, keeping the audio
        state: what prepare() and reset() end with, and what a host's first block starts from. */
    void snapToTargets() noexcept;

    //==============================================================================
    const Parameters& getParameters() const noexcept { return params; }
    double getSampleRate() const noexcept { return sampleRate; }
    size_t getNumChannels() const noexcept { return numChannels; }
    int getTypeIndex() const noexcept { return typeIndex; }

    size_t getPredelayRingSize() const noexcept { return predelayBuffer.size(); }
    size_t getDiffuserRingSize() const noexcept { return diffuserBuffers[0].size(); }
    size_t getLineRingSize() const noexcept { return lines[0].empty() ? 0 : lines[0].size() - 1; }
    float getLineLength(int line) const noexcept { return lineLength[line]; }
    float getLineGain(int line) const noexcept { return lineGain[line]; }
    size_t getDiffuserDelay(int diffuser) const noexcept { return diffuserDelay[diffuser]; }
    float getDiffusion() const noexcept { return diffusion; }
    float getOutputGain() const noexcept { return outputGain; }
    float getDampCoefficient() const noexcept { return dampCoefficient; }
    float getPredelayTarget() const noexcept { return predelayGlide.target; }
    SmoothedBiquad::Coefficients getHighPassTarget() const noexcept { return highPassLeft.getTarget(); }
    SmoothedBiquad::Coefficients getLowPassTarget() const noexcept { return lowPassLeft.getTarget(); }

private:
    Parameters params;
    bool hasParameters = false;
    int typeIndex = 1;
    double sampleRate = 48000.0;
    size_t numChannels = 2;

    std::vector<float> predelayBuffer;
    std::array<std::vector<float>, numDiffusers> diffuserBuffers;
    std::array<std::vector<float>, numLines> lines;
    float lineLength[numLines]{};
    float lineGain[numLines]{};
    float dampState[numLines]{};
    size_t diffuserDelay[numDiffusers]{ 1, 1, 1, 1 };
    size_t diffuserWrite[numDiffusers]{};
    float springState[numSpringStages]{};
    size_t predelayWrite = 0;
    size_t lineWrite = 0;

    float diffusion = 0.6f;
    float outputGain = 1.0f;
    float dampCoefficient = 0.0f;
    float smoothing = 0.0f;
    float lfoPhase = 0.0f;
    quenlow::Glide mixGlide{ 0.0f, 0.0f };
    quenlow::Glide widthGlide{ 1.0f, 1.0f };
    quenlow::Glide predelayGlide{ 0.0f, 0.0f }; // in samples

    SmoothedBiquad highPassLeft, highPassRight, lowPassLeft, lowPassRight;
    // The left and right units of each output filter side by side, as the block loop runs them.
    // While the filters are settled they stay here from one process call to the next (only their
    // states move), so that a short host block does not copy them in and out every time; anything
    // else that touches the units first writes the pairs back (writeBackFilters).
    SmoothedBiquadPair highPassPair{ highPassLeft, highPassRight }, lowPassPair{ lowPassLeft, lowPassRight };
    bool filtersInPairs = false;

    void writeBackFilters() noexcept;
};

} // namespace drovane::fx
