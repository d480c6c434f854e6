#include "dynamics/GatePlugin.h"

#include "dynamics/SidechainKey.h"
#include "framework/VocalProcessorDefinitions.h"

void GatePlugin::prepareToPlay(ProcessorShell&, double sampleRate, int)
{
    gate.prepare(sampleRate);
}

void GatePlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                              juce::AudioBuffer<float>& buffer)
{
    const float* keys[2];
    const bool keyed = findSidechainKey(processor, buffer, processor.raw(external), keys);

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
    gate.setParameters(parameters);

    gate.process(mainBus.getArrayOfWritePointers(), mainBus.getNumChannels(), buffer.getNumSamples(),
                 keyed ? keys : nullptr);

    processor.publish(0, gate.lastReduction);
}

VocalEditor::Setup GatePlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    return setup;
}

template class VocalProcessor<GatePlugin>;
