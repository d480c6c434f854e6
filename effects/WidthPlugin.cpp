#include "effects/WidthPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void WidthPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void WidthPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<WidthPlugin>;
