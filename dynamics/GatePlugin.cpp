#include "dynamics/GatePlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void GatePlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void GatePlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<GatePlugin>;
