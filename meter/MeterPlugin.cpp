#include "meter/MeterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void MeterPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void MeterPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<MeterPlugin>;
