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

VocalEditor::Setup ReverbPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 940, 620, 760, 540, 1400, 900,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
    return setup;
}

template class VocalProcessor<ReverbPlugin>;
