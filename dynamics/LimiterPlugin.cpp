#include "dynamics/LimiterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void LimiterPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void LimiterPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<LimiterPlugin>;
