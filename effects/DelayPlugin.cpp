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

VocalEditor::Setup DelayPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 940, 620, 760, 540, 1400, 900,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
    return setup;
}

template class VocalProcessor<DelayPlugin>;
