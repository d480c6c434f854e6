#include "dynamics/CompressorPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void CompressorPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void CompressorPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

template class VocalProcessor<CompressorPlugin>;
