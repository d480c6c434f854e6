#include "effects/WidthPlugin.h"

#include "effects/ui/EffectEditorSetup.h"
#include "framework/VocalProcessorDefinitions.h"

void WidthPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void WidthPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup WidthPlugin::editorSetup()
{
    return effectEditorSetup(pluginKind, "Double-click a dial to reset it. Level-match before comparing.");
}

template class VocalProcessor<WidthPlugin>;
