#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <memory>

/*  The equaliser editor's strip for the dynamic side of the three bells: selector buttons "B1" to
    "B3", one panel per bell (its switch and five knobs; only the selected bell's panel shows), the
    detector key shared by all three bells, a title with a one-line description, and a meter of the
    selected bell's live gain reduction.

    Every control is bound to the parameter tree through attachments; a parameter the tree lacks
    leaves its control visible but disabled. A 20 Hz timer brings the switch and key captions in line
    with changes made elsewhere (host, presets, A/B) and repaints the meter when its reading changed
    (and the description when the key did): the knobs and buttons beneath are not redrawn for
    nothing. Message thread only; the reductions are read with relaxed loads. The processor must
    outlive the strip.
*/
class DynamicEQControls : public juce::Component, public juce::Timer
{
public:
    /** One bell's controls: the "DYNAMIC ON"/"DYNAMIC OFF" switch and five knobs. */
    class BandControls : public juce::Component, public juce::Button::Listener
    {
    public:
        /** bell = 1, 2 or 3. */
        BandControls(juce::AudioProcessorValueTreeState& state, int bell);
        ~BandControls() override;

        void resized() override;
        void buttonClicked(juce::Button*) override;
        void buttonStateChanged(juce::Button*) override;

        /** "DYNAMIC ON" while the switch is on, else "DYNAMIC OFF"; rewritten only when it changes. */
        void updateEnableLabel();

        static constexpr int numKnobs = 5;

        juce::TextButton enableButton;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> enableAttachment;
        std::array<juce::Label, numKnobs> labels;
        std::array<juce::Slider, numKnobs> knobs;
        std::array<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>, numKnobs>
            knobAttachments;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BandControls)
    };

    DynamicEQControls(juce::AudioProcessorValueTreeState& state,
                      const std::array<std::atomic<float>, 3>& gainReduction);
    ~DynamicEQControls() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    /** Shows bell band (0..2, clamped) and toggles its selector button. */
    void selectBand(int band);
    /** "KEY: SIDECHAIN" while the key button is on, else "KEY: INPUT"; rewritten only when it changes. */
    void updateKeyLabel();

    int getSelectedBand() const noexcept { return selectedBand; }
    juce::Rectangle<int> getMeterArea() const noexcept { return meterArea; }

    /** The selected bell's reduction as the meter shows it: 0..18 dB, 0 for a non-finite reading. */
    float shownReduction() const noexcept;
    /** The description beside the title, which follows the key button. */
    juce::String descriptionText() const;

    static constexpr float meterFullScaleDb = 18.0f;

private:
    const std::array<std::atomic<float>, 3>& gainReduction;

public:
    std::array<juce::TextButton, 3> bandButtons;
    std::array<std::unique_ptr<BandControls>, 3> bands;
    juce::TextButton keyButton;

private:
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> keyAttachment;
    juce::Rectangle<int> meterArea;
    int selectedBand = 0;
    float paintedReduction = 0.0f; ///< the reading the meter last drew
    bool paintedKeyState = false;  ///< the key state the description last followed

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DynamicEQControls)
};
