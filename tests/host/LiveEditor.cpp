/*
 * Shows a hosted plug-in's editor in a host window without a title bar and supplies a
 * deterministic stereo test signal. ShownEditor owns the editor while the window only displays it,
 * and its destructor tears the two down in that order.
 */
#include "LiveEditor.h"

#include <cmath>
#include <iostream>

namespace quenlow::host
{
EditorWindow::EditorWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::black, 0, true)
{
    // A title bar height of zero leaves no bar at all to drag or close from.
    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
}

std::unique_ptr<ShownEditor> ShownEditor::open(HostedPlugin& plugin)
{
    std::unique_ptr<ShownEditor> shown(new ShownEditor());
    shown->view.reset(plugin.instance().createEditorIfNeeded());
    if (shown->view == nullptr)
    {
        std::cout << plugin.name() << ": FAILED: the plug-in offers no editor" << std::endl;
        return nullptr;
    }
    shown->window = std::make_unique<EditorWindow>(plugin.name());
    // The content is non-owned because ShownEditor keeps ownership; otherwise the window would
    // delete the editor itself.
    shown->window->setContentNonOwned(shown->view.get(), true);
    shown->window->setTopLeftPosition(0, 0);
    shown->window->setVisible(true);
    shown->window->toFront(false);
    return shown;
}

ShownEditor::~ShownEditor()
{
    // The editor is detached before the window is destroyed, and is deleted only after that.
    if (window != nullptr)
        window->clearContentComponent();
    window.reset();
    view.reset();
}

juce::AudioBuffer<float> makeVoiceLikeSignal(int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> signal(2, numSamples);
    // The fixed seed makes the noise the same on every call.
    juce::Random random(7);
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = (double)i / sampleRate;
        double voice = 0.0;
        for (int h = 1; h <= 12; ++h)
            voice += std::sin(2.0 * juce::MathConstants<double>::pi * 196.0 * h * t) * 0.3 / h;
        const double sibilance = 0.05 * std::sin(2.0 * juce::MathConstants<double>::pi * 6100.0 * t);
        for (int c = 0; c < 2; ++c)
            signal.setSample(c, i,
                             (float)(voice * (c == 0 ? 1.0 : 0.9) + sibilance) +
                                 0.01f * (random.nextFloat() * 2.0f - 1.0f));
    }
    return signal;
}
} // namespace quenlow::host
