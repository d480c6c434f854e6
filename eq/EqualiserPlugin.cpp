#include "eq/EqualiserPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void EqualiserPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void EqualiserPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<EqualiserPlugin>;
