#include "effects/ReverbPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void ReverbPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void ReverbPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

double ReverbPlugin::getTailLengthSeconds(const ProcessorShell&) const
{
    return 0.0;
}

template class VocalProcessor<ReverbPlugin>;
