#include "dynamics/LimiterPlugin.h"

#include "dynamics/DynamicsEditorViews.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>
#include <cmath>

void LimiterPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without a ramp.
    setLimiterParameters(processor);
    peakLimiter.prepare(sampleRate);
    prepareBypass(processor, peakLimiter.getLookahead());
}

void LimiterPlugin::setLimiterParameters(const ProcessorShell& processor) noexcept
{
    peakLimiter.setInputGainDb(processor.raw(input));
    peakLimiter.setCeilingDb(processor.raw(ceiling));
    peakLimiter.setReleaseMs(processor.raw(release));
    peakLimiter.setTruePeak(processor.raw(truepeak) > 0.5f);
}

void LimiterPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                 juce::AudioBuffer<float>& buffer)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    setLimiterParameters(processor);
    if (processor.takeFirstBlock())
        peakLimiter.snapToTargets();

    // The dry input goes into the ring first, so a switch to bypass continues from it.
    recordDry(mainBus);

    float* left = mainBus.getWritePointer(0);
    if (numChannels == 2)
    {
        peakLimiter.process(left, mainBus.getWritePointer(1), numSamples);
    }
    else
    {
        // Mono: the one channel is limited as both sides of the frame, and what the left side
        // computed is what goes out. Its right side works on a copy, so that its result (which
        // differs while the look-ahead still holds a former stereo right channel) cannot land on
        // the channel last.
        constexpr int scratchLength = 256;
        float rightSide[scratchLength];
        for (int start = 0; start < numSamples; start += scratchLength)
        {
            const int n = std::min(numSamples - start, scratchLength);
            std::copy(left + start, left + start + n, rightSide);
            peakLimiter.process(left + start, rightSide, n);
        }
    }

    const float g = peakLimiter.getGain();
    const float reduction =
        g > 1.0e-20f ? static_cast<float>(-20.0 * std::log10(static_cast<double>(g))) : 200.0f;
    processor.publish(0, reduction > 0.0f ? reduction : 0.0f); // never -0 for unity gain
}

void LimiterPlugin::processBlockBypassed(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus)
{
    const int numChannels = mainBus.getNumChannels();
    const int numSamples = mainBus.getNumSamples();
    if (numChannels != 1 && numChannels != 2)
        return;

    // The same arithmetic as active processing, so the limiter's state follows it exactly.
    juce::ScopedNoDenormals noDenormals;

    setLimiterParameters(processor);
    if (processor.takeFirstBlock())
        peakLimiter.snapToTargets();

    // The limiter follows the input as if active, on copies whose results are thrown away.
    {
        constexpr int scratchLength = 256;
        float scratch[2][scratchLength];
        const float* dryLeft = mainBus.getReadPointer(0);
        const float* dryRight = mainBus.getReadPointer(numChannels - 1);
        for (int start = 0; start < numSamples; start += scratchLength)
        {
            const int n = std::min(numSamples - start, scratchLength);
            std::copy(dryLeft + start, dryLeft + start + n, scratch[0]);
            if (numChannels == 2)
                std::copy(dryRight + start, dryRight + start + n, scratch[1]);
            peakLimiter.process(scratch[0], numChannels == 2 ? scratch[1] : scratch[0], n);
        }
    }

    playDelayedDry(mainBus);
}

VocalEditor::Setup LimiterPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    setup.createViews = [](VocalEditor& editor) { addDynamicsVisual(editor, pluginKind); };
    return setup;
}

template class VocalProcessor<LimiterPlugin>;
