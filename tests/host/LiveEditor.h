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

/** The plug-in's editor, shown in a host window at the top left of the screen, in front. Destroying it
    closes it as a host must: the editor leaves the window first, then the window goes, then the
    editor. */
class ShownEditor
{
public:
    /** Null, with a FAILED line printed, when the plug-in offers no editor. */
    static std::unique_ptr<ShownEditor> open(HostedPlugin& plugin);
    ~ShownEditor();

    juce::AudioProcessorEditor& editor() noexcept { return *view; }

private:
    ShownEditor() = default;

    std::unique_ptr<juce::AudioProcessorEditor> view;
    std::unique_ptr<EditorWindow> window;
};

/** A steady voice-like signal for the live displays: a 196 Hz tone with falling harmonics, a sibilant
    band near 6 kHz and a little noise, slightly different in the two channels. */
juce::AudioBuffer<float> makeVoiceLikeSignal(int numSamples, double sampleRate);
} // namespace quenlow::host
