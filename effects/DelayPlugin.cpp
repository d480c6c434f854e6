#include "effects/DelayPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void DelayPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void DelayPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

double DelayPlugin::getTailLengthSeconds(const ProcessorShell&) const
{
    return 0.0;
}

template class VocalProcessor<DelayPlugin>;
