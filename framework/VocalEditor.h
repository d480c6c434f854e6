#pragma once

#include "framework/PluginKind.h"
#include "framework/ProcessorShell.h"
#include "framework/Theme.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class VocalEQDisplay;
class DynamicEQControls;
class DynamicsVisual;
class MeterVisual;
class CompressionHistoryView;
class EffectVisual;

/*  The editor window of every plug-in: header with name, brand line, A/B buttons and preset box; the
    kind's views; a knob per parameter; the help line; a 20 Hz timer that repaints the views without
    timers of their own when what they draw from has changed, and mirrors the A/B state.

    The kind enters at fixed points, given by its `Setup`: window size and limits, help line, which
    parameters get knobs, which views it creates, and a layout or close step of its own where it has
    one. Everything runs on the message thread; the processor always outlives its editor.
*/
class VocalEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    /** A kind's fixed editor configuration. */
    struct Setup
    {
        Setup(PluginKind kindIn, int w, int h, int minW, int minH, int maxW, int maxH, const char* help)
            : kind(kindIn), width(w), height(h), minimumWidth(minW), minimumHeight(minH), maximumWidth(maxW),
              maximumHeight(maxH), helpLine(help)
        {
        }

        PluginKind kind;
        int width, height, minimumWidth, minimumHeight, maximumWidth, maximumHeight;
        const char* helpLine;
        std::function<bool(const juce::RangedAudioParameter&)> getsKnob; ///< empty: every parameter
        std::function<void(VocalEditor&)> createViews;                   ///< step 9 of the constructor
        std::function<void(VocalEditor&)> layout;                        ///< empty: the shared layout
        std::function<void(VocalEditor&, juce::Rectangle<int>)>
            placeViews;                                      ///< empty: the view row's one view
        std::function<void(VocalEditor&)> beforeClose;       ///< runs first in the destructor
        std::function<void(VocalEditor&, int)> presetChosen; ///< empty: the shared handler
    };

    VocalEditor(ProcessorShell& processor, Setup setup);
    ~VocalEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    /** Brings the A/B buttons in line with the active slot. */
    void refreshCompare();

    /** The shared layout: header, bottom row, one view row and the knob grid. */
    void layoutWithViewRow();
    /** Header row and help line; returns the area between them. */
    juce::Rectangle<int> layoutHeaderAndBottomRow();
    /** Lays the knobs out in rows of five over `area`. */
    void layoutKnobGrid(juce::Rectangle<int> area);
    /** The view row's height for an area of this height. */
    static int viewRowHeight(int areaHeight);

    ProcessorShell& processorRef;
    const Setup setup;
    visual::Theme theme;
    juce::Label pluginNameLabel, brandLabel, noteLabel;
    juce::TextButton actionButton, slotAButton, slotBButton, copyButton;
    juce::ComboBox presetBox;
    juce::Label soloLabel;
    std::array<juce::TextButton, 6> soloButtons;
    std::unique_ptr<DynamicEQControls> dynamicControls;
    std::unique_ptr<VocalEQDisplay> eqDisplay;
    std::unique_ptr<DynamicsVisual> dynamicsVisual;
    std::unique_ptr<MeterVisual> meterVisual;
    std::unique_ptr<CompressionHistoryView> historyView;
    std::unique_ptr<EffectVisual> effectVisual;
    std::vector<std::unique_ptr<juce::Label>> paramLabels;
    std::vector<std::unique_ptr<juce::Slider>> paramSliders;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> attachments;

    static constexpr int headerHeight = 77;
    static constexpr int bottomRowHeight = 38;

private:
    void timerCallback() override;
    /** Whether anything the timer-repainted views draw from has changed since they were last repainted. */
    bool viewInputsChanged();
    void applyChosenPreset();
    void addKnob(juce::RangedAudioParameter& parameter);

    std::vector<float> paintedViewInputs, latestViewInputs;
    bool viewInputsKnown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalEditor)
};
