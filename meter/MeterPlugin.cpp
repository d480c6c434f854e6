#include "meter/MeterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void MeterPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void MeterPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup MeterPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 840, 360, 700, 320, 1200, 700,
                             "Loudness values are estimates. Peak reading measures digital samples.");
    return setup;
}

template class VocalProcessor<MeterPlugin>;
