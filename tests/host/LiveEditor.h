#pragma once

#include "HostedPlugin.h"

/*  What the commands that show a hosted editor share: the host's window around it, and a steady
    voice-like signal that keeps the plug-ins' live views busy. */
namespace quenlow::host
{
/** The host's window; it cannot be closed from its title bar. */
class EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow(const juce::String& name);
    void closeButtonPressed() override {}
};

/** Shows an editor in a host window at the top left of the screen, in front. */
std::unique_ptr<EditorWindow> showInWindow(juce::AudioProcessorEditor& editor, const juce::String& name);

/** A steady voice-like signal for the live displays: a 196 Hz tone with falling harmonics, a sibilant
    band near 6 kHz and a little noise, slightly different in the two channels. */
juce::AudioBuffer<float> makeVoiceLikeSignal(int numSamples, double sampleRate);
} // namespace quenlow::host
