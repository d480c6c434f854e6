#include "effects/SaturationPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void SaturationPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void SaturationPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup SaturationPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 940, 620, 760, 540, 1400, 900,
                             "Double-click a dial to reset it. Level-match before comparing.");
    return setup;
}

template class VocalProcessor<SaturationPlugin>;
