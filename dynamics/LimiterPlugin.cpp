#include "dynamics/LimiterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void LimiterPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void LimiterPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup LimiterPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    return setup;
}

template class VocalProcessor<LimiterPlugin>;
