#include "eq/EqualiserPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

void EqualiserPlugin::prepareToPlay(ProcessorShell&, double, int)
{
}

void EqualiserPlugin::processBlock(ProcessorShell&, juce::AudioBuffer<float>&, juce::AudioBuffer<float>&)
{
}

VocalEditor::Setup EqualiserPlugin::editorSetup()
{
    VocalEditor::Setup setup(
        pluginKind, 1120, 760, 900, 680, 1500, 1100,
        "Solo auditions the selected input frequency region. It turns off when this window closes.");
    // The dynamic-band settings and the detector key have controls of their own beside the display.
    setup.getsKnob = [](const juce::RangedAudioParameter& parameter)
    { return parameter.getParameterIndex() < d1on; };
    return setup;
}

template class VocalProcessor<EqualiserPlugin>;
