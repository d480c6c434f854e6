/*
 * Builds the dynamic-EQ panel. It holds three BandControls pages, one per bell with parameters
 * prefixed "d1" to "d3", and only the selected page is visible. Selector buttons B1 to B3, a
 * detector-key toggle and a reduction meter complete the panel. Attachments bind each control to
 * its parameter, and a control whose parameter does not exist stays visible but disabled. A 20 Hz
 * timer refreshes the captions from the toggle states. paint() records the key state and reduction
 * it drew, and the timer repaints only when the live values differ from those.
 */
#include "eq/ui/DynamicEQControls.h"

#include "framework/JuceCompat.h"
#include "framework/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::Colour toggleOnColour{ 0xff168174 };
const juce::Colour meterTrack{ 0xff263b49 };
const juce::Colour meterBar{ 0xffffb36d };
constexpr float rotaryStart = juce::MathConstants<float>::pi * 1.25f;
constexpr float rotaryEnd = juce::MathConstants<float>::pi * 2.75f;

struct KnobEntry
{
    const char* suffix;
    const char* caption;
    const char* tooltip;
};
// The row order fixes each knob's index. The suffix joined to the band prefix forms the parameter
// id, so bell 2's threshold is "d2th".
const KnobEntry knobTable[DynamicEQControls::BandControls::numKnobs] = {
    { "th", "THRESHOLD", "Detector threshold for this frequency band, in dBFS" },
    { "ratio", "RATIO", "Reduction ratio after the threshold is exceeded" },
    { "range", "RANGE", "Maximum additional dynamic attenuation in decibels" },
    { "attack", "ATTACK", "How quickly the reduction begins" },
    { "release", "RELEASE", "How quickly the reduction recovers" },
};
} // namespace

//==============================================================================
DynamicEQControls::BandControls::BandControls(juce::AudioProcessorValueTreeState& state, int bell)
{
    const juce::String prefix = "d" + juce::String(bell);

    enableButton.setButtonText("DYNAMIC OFF");
    enableButton.setClickingTogglesState(true);
    enableButton.addListener(this);
    enableButton.setColour(juce::TextButton::buttonOnColourId, toggleOnColour);
    enableButton.setTooltip("Enable downward dynamic EQ for this bell band");
    enableButton.setName("Dynamic EQ band " + juce::String(bell) + " on or off");
    addAndMakeVisible(enableButton);
    // Without an "on" parameter there is no attachment, and the button stays shown but cannot be
    // clicked.
    if (state.getParameter(prefix + "on") != nullptr)
        enableAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
            state, prefix + "on", enableButton);
    else
        enableButton.setEnabled(false);

    for (int i = 0; i < numKnobs; ++i)
    {
        const auto& entry = knobTable[i];
        auto& label = labels[(size_t)i];
        label.setText(entry.caption, juce::dontSendNotification);
        label.setJustificationType(juce::Justification::centred);
        label.setFont(juce::FontOptions(10.0f, juce::Font::bold));
        label.setColour(juce::Label::textColourId, visual::muted);
        addAndMakeVisible(label);

        auto& knob = knobs[(size_t)i];
        knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        knob.setRotaryParameters(rotaryStart, rotaryEnd, true);
        knob.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 76, 21);
        knob.setTooltip(entry.tooltip);
        knob.setName("Dynamic band " + juce::String(bell) + " " + entry.caption);

        // The id is the band prefix plus the row's suffix, e.g. "d3attack" for bell 3's attack
        // knob.
        const auto id = prefix + entry.suffix;
        if (auto* parameter = state.getParameter(id))
        {
            if (parameter->getLabel().isNotEmpty())
                knob.setTextValueSuffix(" " + parameter->getLabel());
            // getDefaultValue() is normalised to 0..1, so it is converted into the parameter's own
            // range, which the attached slider shows.
            knob.setDoubleClickReturnValue(true, parameter->convertFrom0to1(parameter->getDefaultValue()));
            addAndMakeVisible(knob);
            knobAttachments[(size_t)i] =
                std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(state, id, knob);
        }
        else
        {
            // A knob without a parameter is still shown, so the five columns keep their positions.
            addAndMakeVisible(knob);
            knob.setEnabled(false);
        }
    }
}

// The button is destroyed after this body runs, so the listener is removed first and the button
// keeps no pointer to this page.
DynamicEQControls::BandControls::~BandControls()
{
    enableButton.removeListener(this);
}

// The caption is written only when it differs, so the timer's twenty calls per second change
// nothing while the toggle is steady.
void DynamicEQControls::BandControls::updateEnableLabel()
{
    const juce::String caption = enableButton.getToggleState() ? "DYNAMIC ON" : "DYNAMIC OFF";
    if (enableButton.getButtonText() != caption)
        enableButton.setButtonText(caption);
}

void DynamicEQControls::BandControls::buttonClicked(juce::Button*)
{
    updateEnableLabel();
}

// Both callbacks refresh the caption. A change made from outside through the attachment is also
// caught by the timer.
void DynamicEQControls::BandControls::buttonStateChanged(juce::Button*)
{
    updateEnableLabel();
}

void DynamicEQControls::BandControls::resized()
{
    auto bounds = getLocalBounds();
    auto top = bounds.removeFromTop(26);
    top.removeFromLeft(150); // the strip's selector buttons lie over this part
    enableButton.setBounds(top.removeFromLeft(108).reduced(0, 2));
    bounds.removeFromTop(2);

    // Each column is an equal share of the width, inset 3 px per side. At width 500, column 1
    // starts at x 103 and is 94 wide, and its knob is at most 90 square, centred 2 px in.
    const int columnWidth = getWidth() / numKnobs;
    for (int i = 0; i < numKnobs; ++i)
    {
        juce::Rectangle<int> cell(i * columnWidth + 3, bounds.getY(), std::max(0, columnWidth - 6),
                                  bounds.getHeight());
        labels[(size_t)i].setBounds(cell.removeFromTop(16));
        const int w = std::min(cell.getWidth(), 90), h = std::min(cell.getHeight(), 90);
        knobs[(size_t)i].setBounds(cell.getX() + (cell.getWidth() - w) / 2,
                                   cell.getY() + (cell.getHeight() - h) / 2, w, h);
    }
}

//==============================================================================
DynamicEQControls::DynamicEQControls(juce::AudioProcessorValueTreeState& state,
                                     const std::array<std::atomic<float>, 3>& gainReductionIn)
    : gainReduction(gainReductionIn)
{
    // The pages are added hidden; selectBand() shows exactly one of them.
    for (int n = 1; n <= 3; ++n)
    {
        bands[(size_t)n - 1] = std::make_unique<BandControls>(state, n);
        addChildComponent(*bands[(size_t)n - 1]);
    }

    for (int n = 1; n <= 3; ++n)
    {
        auto& button = bandButtons[(size_t)n - 1];
        button.setButtonText("B" + juce::String(n));
        button.setName("Select dynamic EQ band " + juce::String(n));
        button.setTooltip("Adjust dynamic EQ for bell band " + juce::String(n));
        button.setColour(juce::TextButton::buttonOnColourId, toggleOnColour);
        // n is captured by value, so each button selects its own page, index n - 1.
        button.onClick = [this, n] { selectBand(n - 1); };
        addAndMakeVisible(button);
    }

    keyButton.setClickingTogglesState(true);
    keyButton.setColour(juce::TextButton::buttonOnColourId, toggleOnColour);
    keyButton.setTooltip("Detect from the sidechain input instead of this track. In Carrowby, also switch on "
                         "the slot's sidechain key.");
    keyButton.setName("Dynamic detector: input or sidechain");
    keyButton.onClick = [this] { updateKeyLabel(); };
    addAndMakeVisible(keyButton);
    if (state.getParameter("key") != nullptr)
        keyAttachment =
            std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(state, "key", keyButton);
    else
        keyButton.setEnabled(false);

    // Runs after the attachment has set the toggle, so the first caption matches the stored state;
    // then page 0 is shown and only then does the timer start.
    updateKeyLabel();
    selectBand(0);
    startTimerHz(20);
}

DynamicEQControls::~DynamicEQControls()
{
    stopTimer();
}

void DynamicEQControls::selectBand(int band)
{
    // An out-of-range index is clamped, e.g. 5 selects index 2.
    selectedBand = juce::jlimit(0, 2, band);
    for (int i = 0; i < 3; ++i)
        bandButtons[(size_t)i].setToggleState(i == selectedBand, juce::dontSendNotification);
    for (int i = 0; i < 3; ++i)
    {
        // The caption is brought up to date before the page becomes visible.
        bands[(size_t)i]->updateEnableLabel();
        bands[(size_t)i]->setVisible(i == selectedBand);
    }
    repaint();
}

void DynamicEQControls::updateKeyLabel()
{
    const juce::String caption = keyButton.getToggleState() ? "KEY: SIDECHAIN" : "KEY: INPUT";
    if (keyButton.getButtonText() != caption)
        keyButton.setButtonText(caption);
}

void DynamicEQControls::timerCallback()
{
    // Captions are refreshed even while hidden, so they are correct when the panel appears;
    // repainting is skipped while nothing is showing.
    for (auto& band : bands)
        band->updateEnableLabel();
    updateKeyLabel();
    if (! isShowing())
        return;

    // A full repaint also redraws the meter, so the meter-only repaint is needed only when the key
    // state is unchanged.
    if (keyButton.getToggleState() != paintedKeyState)
        repaint(); // the description beside the title follows the key
    else if (const float r = shownReduction(); r != paintedReduction)
        repaint(meterArea);
}

float DynamicEQControls::shownReduction() const noexcept
{
    const float r = gainReduction[(size_t)selectedBand].load(std::memory_order_relaxed);
    // A NaN or infinite reading shows as 0. Others are held between 0 and meterFullScaleDb, which
    // keeps the bar inside its track.
    return std::isfinite(r) ? juce::jlimit(0.0f, meterFullScaleDb, r) : 0.0f;
}

juce::String DynamicEQControls::descriptionText() const
{
    return keyButton.getToggleState()
               ? "Reduce a band while the SIDECHAIN's level in it exceeds the threshold"
               : "Reduce a frequency band only when its level exceeds the threshold";
}

//==============================================================================
void DynamicEQControls::resized()
{
    auto area = getLocalBounds().reduced(14, 7);
    area.removeFromTop(25); // title line
    auto row = area.removeFromTop(26);

    auto left = row.removeFromLeft(150);
    for (auto& button : bandButtons)
        button.setBounds(left.removeFromLeft(48).reduced(2, 2));
    keyButton.setBounds(row.removeFromRight(150).reduced(0, 2));

    // The meter takes a sixth of the width, held at 105 to 165 px and never wider than the area.
    // Widths of 600, 1200 and 80 give 105, 165 and 80.
    const int meterWidth = std::min(juce::jlimit(105, 165, area.getWidth() / 6), area.getWidth());
    meterArea = area.removeFromRight(meterWidth);
    area.removeFromRight(8);

    // The panels reach up into the selector row, where they are transparent under the buttons.
    const auto panel = area.withTop(row.getY());
    for (auto& band : bands)
        band->setBounds(panel);
}

void DynamicEQControls::paint(juce::Graphics& g)
{
    const auto card = getLocalBounds().toFloat().reduced(1.0f);
    g.setColour(visual::panel);
    g.fillRoundedRectangle(card, 10.0f);
    g.setColour(visual::outline);
    g.drawRoundedRectangle(card, 10.0f, 1.0f);

    auto inner = card.reduced(14.0f, 8.0f);
    auto titleRow = inner.removeFromTop(20.0f);
    g.setColour(visual::text);
    g.setFont(juce::FontOptions(12.0f, juce::Font::bold));
    g.drawText("DYNAMIC EQ", titleRow.removeFromLeft(120.0f), juce::Justification::centredLeft, true);
    g.setColour(visual::muted);
    g.setFont(juce::FontOptions(10.0f, juce::Font::plain));
    // Recorded before the early return below, so a meter too small to draw does not keep the timer
    // repainting.
    paintedKeyState = keyButton.getToggleState();
    g.drawText(descriptionText(), titleRow, juce::Justification::centredLeft, true);

    paintedReduction = shownReduction();
    auto meter = meterArea.toFloat();
    // Below 55 by 40 px the meter is left blank.
    if (meter.getWidth() < 55.0f || meter.getHeight() < 40.0f)
        return;

    // take() never removes more than is left, so later rows shrink to zero height instead of
    // extending past the meter.
    const auto take = [&meter](float h) { return meter.removeFromTop(std::min(meter.getHeight(), h)); };
    g.setColour(visual::muted);
    g.setFont(juce::FontOptions(10.0f, juce::Font::bold));
    g.drawText("B" + juce::String(selectedBand + 1) + " REDUCTION", take(20.0f), juce::Justification::centred,
               true);

    const float r = paintedReduction;
    g.setColour(visual::text);
    g.setFont(juce::FontOptions(18.0f, juce::Font::bold));
    g.drawText(juce::String(r, 1) + " dB", take(27.0f), juce::Justification::centred, true);

    take(3.0f);
    const auto row = take(9.0f);
    // The track is inset 8 px on each side, and its width is never negative.
    const juce::Rectangle<float> track(row.getX() + 8.0f, row.getY(), std::max(0.0f, row.getWidth() - 16.0f),
                                       row.getHeight());
    g.setColour(meterTrack);
    g.fillRoundedRectangle(track, 4.5f);
    g.setColour(meterBar);
    // The bar covers the fraction r / meterFullScaleDb of the track, so a reading at half of full
    // scale fills half the track.
    g.fillRoundedRectangle(track.withWidth(std::max(0.0f, track.getWidth() * r / meterFullScaleDb)), 4.5f);
}
