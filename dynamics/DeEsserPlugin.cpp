#include "dynamics/DeEsserPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void DeEsserPlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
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
    deEsser.setParameters(parameters);

    deEsser.process(mainBus.getArrayOfWritePointers(), mainBus.getNumSamples());

    processor.publish(0, deEsser.getReduction());
}

VocalEditor::Setup DeEsserPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    return setup;
}

template class VocalProcessor<DeEsserPlugin>;
