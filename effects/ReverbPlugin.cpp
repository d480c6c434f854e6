#include "effects/ReverbPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>

void ReverbPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    reverbEngine.setParameters(readParameters(processor));
    reverbEngine.prepare(sampleRate, static_cast<size_t>(processor.getTotalNumOutputChannels()));
}

drovane::fx::Reverb::Parameters ReverbPlugin::readParameters(const ProcessorShell& processor) noexcept
{
    drovane::fx::Reverb::Parameters p;
    p.type = static_cast<int>(processor.raw(type));
    p.predelay = processor.raw(predelay);
    p.decay = processor.raw(decay);
    p.damping = processor.raw(damping);
    p.lowcut = processor.raw(lowcut);
    p.highcut = processor.raw(highcut);
    p.width = processor.raw(width) * 0.01f;
    p.mix = processor.raw(mix) * 0.01f;
    return p;
}

void ReverbPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                juce::AudioBuffer<float>& buffer)
{
    reverbEngine.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        reverbEngine.snapToTargets();
    reverbEngine.process(mainBus.getArrayOfWritePointers(), static_cast<size_t>(buffer.getNumSamples()));
}

double ReverbPlugin::getTailLengthSeconds(const ProcessorShell& processor) const
{
    // Time to fall by 60 dB with some margin, after the pre-delay.
    const double d = processor.raw(decay);
    const double p = processor.raw(predelay);
    const double decaySeconds = d < 0.1 ? 0.1 : std::min(d, 20.0);
    const double predelayMs = p < 0.0 ? 0.0 : std::min(p, 250.0);
    return 1.2 * decaySeconds + 0.001 * predelayMs;
}

VocalEditor::Setup ReverbPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
}

template class VocalProcessor<ReverbPlugin>;
