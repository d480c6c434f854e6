#include "effects/ReverbPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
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
    return effectEditorSetup(pluginKind,
                             "Double-click a dial to reset it. On a send or lane, set Mix to 100%.");
}

template class VocalProcessor<ReverbPlugin>;
