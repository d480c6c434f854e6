#include "dynamics/DeEsserPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void DeEsserPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void DeEsserPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<DeEsserPlugin>;
