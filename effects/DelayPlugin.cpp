#include "effects/DelayPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>
#include <cmath>

void DelayPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides. A synchronised
    // time may only be known in the first block, which snaps to it (see processBlock).
    delayEngine.setParameters(readParameters(processor));
    delayEngine.prepare(sampleRate, static_cast<size_t>(processor.getTotalNumOutputChannels()));
}

float DelayPlugin::delayTimeMs(ProcessorShell& processor) const
{
    // Length of each note value in quarter-note beats, indexed by the "note" choice.
    static constexpr double beats[] = { 0.0, 2.0, 1.0, 0.75, 0.5, 0.6666666666666666, 0.25 };

    const int noteValue = static_cast<int>(processor.raw(note));
    if (noteValue >= 1 && noteValue <= 6)
        if (auto* playHead = processor.getPlayHead())
            if (const auto position = playHead->getPosition())
                if (const auto tempo = position->getBpm())
                    if (*tempo > 20.0)
                        return static_cast<float>((60000.0 / *tempo) * beats[noteValue]);

    return processor.raw(time);
}

drovane::fx::Delay::Parameters DelayPlugin::readParameters(ProcessorShell& processor) const
{
    drovane::fx::Delay::Parameters p;
    p.time = delayTimeMs(processor);
    p.feedback = processor.raw(feedback) * 0.01f;
    p.pingPong = processor.raw(mode) > 0.5f;
    p.lowcut = processor.raw(lowcut);
    p.highcut = processor.raw(highcut);
    p.drive = processor.raw(drive) * 0.01f;
    p.wobble = processor.raw(wobble) * 0.01f;
    p.mix = processor.raw(mix) * 0.01f;
    p.rightRatio = processor.raw(rtime) * 0.01f;
    return p;
}

void DelayPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                               juce::AudioBuffer<float>& buffer)
{
    delayEngine.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        delayEngine.snapToTargets();
    delayEngine.process(mainBus.getArrayOfWritePointers(), static_cast<size_t>(buffer.getNumSamples()));
}

double DelayPlugin::getTailLengthSeconds(const ProcessorShell& processor) const
{
    // A synchronised time can reach the delay's 2.5 s limit whatever the tempo; the play head is
    // not asked here, since the host may ask from any thread.
    const double base = processor.raw(note) > 0.5f ? 2500.0 : static_cast<double>(processor.raw(time));

    const float feedbackShare = processor.raw(feedback) * 0.01f;
    const float fb = feedbackShare < 0.0f ? 0.0f : std::min(feedbackShare, 0.95f);
    const float rightShare = processor.raw(rtime) * 0.01f;
    const float ratio = rightShare < 0.5f ? 0.5f : std::min(rightShare, 2.0f);

    const double longest = ratio > 1.0f ? base * static_cast<double>(ratio) : base;
    const double seconds = longest < 1.0 ? 0.001 : std::min(longest, 2500.0) * 0.001;

    if (fb > 0.001f)
    {
        // Repeats until the echoes have fallen by 60 dB, plus the first.
        constexpr double logOfMinus60dB = -6.907755278982137;
        return std::min((logOfMinus60dB / std::log(static_cast<double>(fb)) + 1.0) * seconds, 30.0);
    }
    return seconds;
}

VocalEditor::Setup DelayPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
}

template class VocalProcessor<DelayPlugin>;
