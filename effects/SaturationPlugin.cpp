#include "effects/SaturationPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void SaturationPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void SaturationPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<SaturationPlugin>;
