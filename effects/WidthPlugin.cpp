#include "effects/WidthPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void WidthPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void WidthPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup WidthPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 940, 620, 760, 540, 1400, 900,
                             "Double-click a dial to reset it. Level-match before comparing.");
    return setup;
}

template class VocalProcessor<WidthPlugin>;
