#include "dynamics/GatePlugin.h"

#include "dynamics/DynamicsEditorViews.h"
#include "dynamics/SidechainKey.h"
#include "framework/VocalProcessorDefinitions.h"

void GatePlugin::prepareToPlay(ProcessorShell& processor, double sampleRate, int)
{
    // Prepared at the host's current values, so it starts there without glides.
    gate.setParameters(readParameters(processor));
    gate.prepare(sampleRate);
}

qn::dynamics::GateParameters GatePlugin::readParameters(const ProcessorShell& processor) noexcept
{
    qn::dynamics::GateParameters parameters;
    parameters.threshold = processor.raw(threshold);
    parameters.hysteresis = processor.raw(hysteresis);
    parameters.ratio = processor.raw(ratio);
    parameters.range = processor.raw(range);
    parameters.attack = processor.raw(attack);
    parameters.hold = processor.raw(hold);
    parameters.release = processor.raw(release);
    parameters.hpf = processor.raw(hpf);
    parameters.link = processor.raw(link) * 0.01f;
    return parameters;
}

void GatePlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                              juce::AudioBuffer<float>& buffer)
{
    const float* keys[2];
    const bool keyed = findSidechainKey(processor, buffer, processor.raw(external), keys);

    gate.setParameters(readParameters(processor));
    if (processor.takeFirstBlock())
        gate.snapToTargets();

    gate.process(mainBus.getArrayOfWritePointers(), mainBus.getNumChannels(), buffer.getNumSamples(),
                 keyed ? keys : nullptr);

    processor.publish(0, gate.lastReduction);
}

VocalEditor::Setup GatePlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    setup.createViews = [](VocalEditor& editor) { addDynamicsVisual(editor, pluginKind); };
    return setup;
}

template class VocalProcessor<GatePlugin>;
