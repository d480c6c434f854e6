#include "dynamics/DeEsserPlugin.h"

#include "dynamics/DynamicsEditorViews.h"
#include "framework/VocalProcessorDefinitions.h"

void DeEsserPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    deEsser.setParameters(readParameters(processor));
    deEsser.prepare(sampleRate, processor.getTotalNumOutputChannels());
}

void DeEsserPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                                 juce::AudioBuffer<float>&)
{
    // The de-esser runs the channel count it was prepared for. Hosts prepare again after every
    // layout change; should one not, the bus decides, so that no missing channel is read and no
    // channel is left unprocessed (preparing allocates nothing; the filters start afresh).
    const int numChannels = mainBus.getNumChannels();
    if (deEsser.getNumChannels() != numChannels)
        deEsser.prepare(deEsser.getSampleRate(), numChannels);

    deEsser.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        deEsser.snapToTargets();

    deEsser.process(mainBus.getArrayOfWritePointers(), mainBus.getNumSamples());

    processor.publish(0, deEsser.getReduction());
}

drovane::DeEsser::Parameters DeEsserPlugin::readParameters(const ProcessorShell& processor) noexcept
{
    drovane::DeEsser::Parameters parameters;
    parameters.freq = processor.raw(freq);
    parameters.q = processor.raw(q);
    parameters.threshold = processor.raw(threshold);
    parameters.ratio = processor.raw(ratio);
    parameters.range = processor.raw(range);
    parameters.attack = processor.raw(attack);
    parameters.release = processor.raw(release);
    parameters.relative = processor.raw(detect) > 0.5f;
    parameters.shelf = processor.raw(shape) > 0.5f;
    return parameters;
}

VocalEditor::Setup DeEsserPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    setup.createViews = [](VocalEditor& editor) { addDynamicsVisual(editor, pluginKind); };
    return setup;
}

template class VocalProcessor<DeEsserPlugin>;
