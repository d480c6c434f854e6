#include "effects/WidthPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

void WidthPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    widthEngine.prepare(sampleRate, static_cast<size_t>(processor.getTotalNumOutputChannels()));
}

void WidthPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                               juce::AudioBuffer<float>& buffer)
{
    drovane::fx::Width::Parameters p;
    p.width = processor.raw(width) * 0.01f;
    p.doubler = processor.raw(doubler) * 0.01f;
    p.doublerDelay = processor.raw(dbltime);
    p.detune = processor.raw(detune);
    p.monoBelow = processor.raw(mono);
    p.output = processor.raw(out);

    widthEngine.setParameters(p);
    widthEngine.process(mainBus.getArrayOfWritePointers(), static_cast<size_t>(buffer.getNumSamples()));
}

VocalEditor::Setup WidthPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind, "Double-click a dial to reset it. Level-match before comparing.");
}

template class VocalProcessor<WidthPlugin>;
