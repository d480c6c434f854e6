#include "effects/SaturationPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

void SaturationPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void SaturationPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup SaturationPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind, "Double-click a dial to reset it. Level-match before comparing.");
}

template class VocalProcessor<SaturationPlugin>;
