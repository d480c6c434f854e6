#include "dynamics/CompressorPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void CompressorPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void CompressorPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup CompressorPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 940, 620, 760, 540, 1400, 900,
        "Double-click a dial to reset it. Use the host's sidechain routing where supported.");
    return setup;
}

template class VocalProcessor<CompressorPlugin>;
