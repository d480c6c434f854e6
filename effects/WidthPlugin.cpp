/*
 * Connects the host's parameters to the width engine. readParameters turns the raw values into the
 * engine's record. prepareToPlay primes the engine with that record before sizing it for the rate
 * and output channel count. processBlock re-reads the record every block and processes the main
 * bus in place.
 */
#include "effects/WidthPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

void WidthPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    widthEngine.setParameters(readParameters(processor));
    widthEngine.prepare(sampleRate, static_cast<size_t>(processor.getTotalNumOutputChannels()));
}

drovane::fx::Width::Parameters WidthPlugin::readParameters(const ProcessorShell& processor) noexcept
{
    drovane::fx::Width::Parameters p;
    // Percent dials become factors: 150 % width gives 1.5. The doubler's 0..100 % gives 0..1. The
    // other values pass in their displayed units.
    p.width = processor.raw(width) * 0.01f;
    p.doubler = processor.raw(doubler) * 0.01f;
    p.doublerDelay = processor.raw(dbltime);
    p.detune = processor.raw(detune);
    p.monoBelow = processor.raw(mono);
    p.output = processor.raw(out);
    return p;
}

void WidthPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                               juce::AudioBuffer<float>& buffer)
{
    widthEngine.setParameters(readParameters(processor));
    // On the first block the engine jumps to the values just set, so values changed since
    // prepareToPlay do not glide in.
    if (processor.takeFirstBlock())
        widthEngine.snapToTargets();
    widthEngine.process(mainBus.getArrayOfWritePointers(), static_cast<size_t>(buffer.getNumSamples()));
}

VocalEditor::Setup WidthPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind, "Double-click a dial to reset it. Level-match before comparing.");
}

template class VocalProcessor<WidthPlugin>;
