#include "effects/DelayPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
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
    return effectEditorSetup(pluginKind,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
}

template class VocalProcessor<DelayPlugin>;
