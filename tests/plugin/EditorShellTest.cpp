#include "AllKinds.h"
#include "EditorTestSupport.h"
#include "ProcessorTestSupport.h"
#include "framework/FactoryPresets.h"

#include <set>
#include <thread>

using namespace testing_support;
using R = juce::Rectangle<int>;

template <typename Kind>
class EditorShellTest : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
};
TYPED_TEST_SUITE(EditorShellTest, AllKinds, KindNames);

TYPED_TEST(EditorShellTest, OpensWithHeaderKnobsPresetsAndHelpLine)
{
    auto editor = openEditor(*this->processor);
    const auto setup = TypeParam::editorSetup();

    EXPECT_EQ(editor->getWidth(), setup.width);
    EXPECT_EQ(editor->getHeight(), setup.height);
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE(constrainer, nullptr);
    EXPECT_EQ(constrainer->getMinimumWidth(), setup.minimumWidth);
    EXPECT_EQ(constrainer->getMinimumHeight(), setup.minimumHeight);
    EXPECT_EQ(constrainer->getMaximumWidth(), setup.maximumWidth);
    EXPECT_EQ(constrainer->getMaximumHeight(), setup.maximumHeight);
    EXPECT_TRUE(editor->isResizable());

    EXPECT_EQ(editor->pluginNameLabel.getText(), TypeParam::name);
    EXPECT_EQ(editor->brandLabel.getText(), "QUENLOW  /  MIXING & MASTERING");
    EXPECT_EQ(editor->noteLabel.getText(), setup.helpLine);
    EXPECT_EQ(&editor->getLookAndFeel(), &editor->theme);

    const auto& presets = quenlow::presets::catalog(static_cast<int>(TypeParam::pluginKind));
    EXPECT_EQ(editor->presetBox.getNumItems(), (int)presets.size());
    EXPECT_EQ(editor->presetBox.getSelectedId(), 0);
    EXPECT_EQ(editor->presetBox.isEnabled(), ! presets.empty());

    const bool compares = ! this->processor->compareStates.entries.empty();
    EXPECT_EQ(editor->slotAButton.isEnabled(), compares);
    EXPECT_TRUE(editor->slotAButton.getToggleState());
    EXPECT_FALSE(editor->slotBButton.getToggleState());
    EXPECT_EQ(editor->copyButton.getButtonText(), "A > B");

    ASSERT_EQ(editor->paramSliders.size(), editor->paramLabels.size());
    ASSERT_EQ(editor->paramSliders.size(), editor->attachments.size());
    for (size_t i = 0; i < editor->paramSliders.size(); ++i)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(this->processor->getParameters()[(int)i]);
        const auto& slider = *editor->paramSliders[i];
        EXPECT_EQ(editor->paramLabels[i]->getText(), parameter->getName(64));
        EXPECT_EQ(slider.getTextValueSuffix(),
                  parameter->getLabel().isEmpty() ? juce::String() : " " + parameter->getLabel());
        EXPECT_EQ(slider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_FLOAT_EQ((float)slider.getDoubleClickReturnValue(),
                        parameter->convertFrom0to1(parameter->getDefaultValue()));
    }
}

TYPED_TEST(EditorShellTest, RendersAtItsDefaultSize)
{
    auto editor = openEditor(*this->processor);
    const auto image = renderToFile(*editor, juce::String(TypeParam::name).removeCharacters(" ") + "-editor");
    EXPECT_EQ(image.getWidth(), TypeParam::editorSetup().width);
    EXPECT_EQ(image.getHeight(), TypeParam::editorSetup().height);
    EXPECT_GT(distinctColours(image), 20);
}

namespace
{
void collectShowingSliders(juce::Component& parent, std::vector<juce::Slider*>& sliders)
{
    for (auto* child : parent.getChildren())
    {
        if (! child->isVisible())
            continue;
        if (auto* slider = dynamic_cast<juce::Slider*>(child))
            sliders.push_back(slider);
        else
            collectShowingSliders(*child, sliders);
    }
}
} // namespace

// Value boxes are made before their knobs join the themed window; on screen they must still wear
// the theme's box colours: the outline on the box's edge, the fill beside its centred text.
TYPED_TEST(EditorShellTest, EveryKnobValueBoxWearsTheThemesBoxColours)
{
    auto editor = openEditor(*this->processor);
    const auto image =
        renderToFile(*editor, juce::String(TypeParam::name).removeCharacters(" ") + "-value-boxes");
    const juce::Colour fill(0xff182938), outline(0xff304555);

    std::vector<juce::Slider*> sliders;
    collectShowingSliders(*editor, sliders);
    EXPECT_GE(sliders.size(), editor->paramSliders.size());

    int boxes = 0;
    for (auto* slider : sliders)
        for (auto* child : slider->getChildren())
            if (auto* box = dynamic_cast<juce::Label*>(child); box != nullptr && box->isVisible())
            {
                SCOPED_TRACE(slider->getName().toStdString());
                ++boxes;
                const auto area = editor->getLocalArea(box, box->getLocalBounds());
                ASSERT_GE(area.getWidth(), 20);
                ASSERT_GE(area.getHeight(), 10);
                const int midY = area.getCentreY();
                EXPECT_EQ(image.getPixelAt(area.getX(), midY).toDisplayString(true),
                          outline.toDisplayString(true));
                EXPECT_EQ(image.getPixelAt(area.getRight() - 1, midY).toDisplayString(true),
                          outline.toDisplayString(true));
                EXPECT_EQ(image.getPixelAt(area.getCentreX(), area.getY()).toDisplayString(true),
                          outline.toDisplayString(true));
                EXPECT_EQ(image.getPixelAt(area.getX() + 3, area.getY() + 3).toDisplayString(true),
                          fill.toDisplayString(true));
                EXPECT_EQ(image.getPixelAt(area.getRight() - 4, area.getBottom() - 4).toDisplayString(true),
                          fill.toDisplayString(true));
            }
    EXPECT_EQ(boxes, (int)sliders.size());
}

// An open window whose processor is idle and whose settings stay put has nothing new to show: its
// views' timers keep running but redraw nothing. A change of a setting is drawn at the next tick.
TYPED_TEST(EditorShellTest, AnIdleWindowRedrawsNothingUntilASettingChanges)
{
    auto editor = openEditor(*this->processor);
    PaintCounter counter;
    editor->addAndMakeVisible(counter);
    counter.setBounds(editor->getLocalBounds());
    ignoreXErrors();
    editor->addToDesktop(0);
    editor->setVisible(true);

    const auto painted = [&counter] { return counter.paints > 0; };
    ASSERT_TRUE(waitUntil(painted)) << "the window was never drawn";
    // The views' first ticks draw what they first read, and on a busy machine (or under a sanitizer)
    // they, or the window system's own redraws, can come late and one at a time. So the window need
    // only go unpainted for 18 ticks of the views' timers in a row (600 ms on an idle machine) some time
    // before the stall deadline: a view that redraws at its timer's rate never does.
    EXPECT_TRUE(waitUntilQuiet(*editor, counter, 18)) << "still redrawing " << counter.painted.toString();

    if (! editor->paramSliders.empty())
    {
        auto* parameter = this->processor->getParameters()[0];
        parameter->setValueNotifyingHost(parameter->getValue() > 0.5f ? 0.1f : 0.9f);
        EXPECT_TRUE(waitUntil(painted));
    }
    editor->removeFromDesktop();
}

TYPED_TEST(EditorShellTest, OpeningAndClosingWhileAudioRunsIsSafe)
{
    auto& processor = *this->processor;
    processor.prepareToPlay(48000.0, 512);
    std::atomic<bool> stop{ false };
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 512);
            juce::MidiBuffer midi;
            long long clock = 0;
            while (! stop)
            {
                fillProgramme(buffer, 48000.0, clock);
                processor.processBlock(buffer, midi);
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        auto editor = openEditor(processor);
        editor->setSize(editor->getWidth() - i, editor->getHeight());
        auto image = editor->createComponentSnapshot(editor->getLocalBounds());
    }
    stop = true;
    audio.join();
}

TEST(EditorShell, ABButtonsFollowTheActiveSlot)
{
    auto processor = makeProcessor<ReverbPlugin>();
    auto editor = openEditor(*processor);

    setNormalised(*processor, ReverbPlugin::mix, 0.9f);
    editor->slotBButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(processor->compareStates.activeSlot, 1);
    EXPECT_TRUE(editor->slotBButton.getToggleState());
    EXPECT_FALSE(editor->slotAButton.getToggleState());
    EXPECT_EQ(editor->copyButton.getButtonText(), "B > A");

    editor->slotAButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(processor->compareStates.activeSlot, 0);
    EXPECT_TRUE(editor->slotAButton.getToggleState());
    EXPECT_EQ(editor->copyButton.getButtonText(), "A > B");
    EXPECT_FLOAT_EQ(processor->getParameters()[ReverbPlugin::mix]->getValue(), 0.9f);

    // A switch made elsewhere (a state restore, say) shows within a timer tick.
    processor->compareStates.switchTo(1);
    EXPECT_TRUE(waitUntil([&] { return editor->slotBButton.getToggleState(); }));
}

TEST(EditorShell, ChoosingAPresetAppliesItAndReturnsToThePlaceholder)
{
    auto processor = makeProcessor<DelayPlugin>();
    auto editor = openEditor(*processor);
    auto* feedback = processor->valueTreeState.getRawParameterValue("feedback");

    for (int round = 0; round < 2; ++round)
    {
        editor->presetBox.setSelectedId(2, juce::sendNotificationSync); // "Vocal - Slapback"
        EXPECT_EQ(feedback->load(), 10.0f);
        EXPECT_EQ(editor->presetBox.getSelectedId(), 0);
        EXPECT_EQ(editor->presetBox.getTextWhenNothingSelected(), "Load preset...");
        processor->valueTreeState.getParameter("feedback")->setValueNotifyingHost(0.5f);
    }
}

TEST(EditorShell, MeterHasNothingToPresetOrCompare)
{
    auto processor = makeProcessor<MeterPlugin>();
    auto editor = openEditor(*processor);
    EXPECT_FALSE(editor->presetBox.isEnabled());
    EXPECT_EQ(editor->presetBox.getTextWhenNothingSelected(), "No presets");
    EXPECT_EQ(editor->presetBox.getTooltip(), "The meter has no audio settings to preset");
    EXPECT_FALSE(editor->slotAButton.isEnabled());
    EXPECT_FALSE(editor->slotBButton.isEnabled());
    EXPECT_FALSE(editor->copyButton.isEnabled());
    EXPECT_TRUE(editor->paramSliders.empty());
}

TEST(EditorShell, EqualiserLeavesItsDynamicBandsAndKeyToTheirOwnControls)
{
    auto processor = makeProcessor<EqualiserPlugin>();
    auto editor = openEditor(*processor);
    ASSERT_EQ(editor->paramSliders.size(), 16u);
    EXPECT_EQ(editor->paramSliders.back()->getName(), "Output");
}

// Worked positions of the shared layout (x, y, width, height).
TEST(EditorShell, SharedLayoutAtDefaultSize)
{
    auto processor = makeProcessor<DelayPlugin>(); // ten knobs: two rows
    auto editor = openEditor(*processor);
    ASSERT_EQ(editor->getBounds().getWidth(), 940);

    EXPECT_EQ(editor->brandLabel.getBounds(), R(20, 0, 900, 25));
    EXPECT_EQ(editor->pluginNameLabel.getBounds(), R(20, 25, 534, 40));
    EXPECT_EQ(editor->slotAButton.getBounds(), R(566, 30, 34, 30));
    EXPECT_EQ(editor->slotBButton.getBounds(), R(604, 30, 34, 30));
    EXPECT_EQ(editor->copyButton.getBounds(), R(642, 30, 61, 30));
    EXPECT_EQ(editor->presetBox.getBounds(), R(715, 30, 205, 30));
    EXPECT_EQ(editor->noteLabel.getBounds(), R(20, 582, 730, 38));
    EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, 330, 172, 20));
    EXPECT_EQ(editor->paramSliders[0]->getBounds(), R(54, 350, 112, 103));
    EXPECT_EQ(editor->paramSliders[9]->getBounds(), R(20 + 4 * 180 + 4 + 30, 328 + 127 + 2 + 20, 112, 103));
    EXPECT_FALSE(editor->actionButton.isVisible());
}

TEST(EditorShell, SharedLayoutWithOneRowOfKnobsAndAtTheLimits)
{
    auto limiter = makeProcessor<LimiterPlugin>(); // four knobs: one row, fifth column empty
    auto editor = openEditor(*limiter);
    EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, 330, 172, 20));
    EXPECT_EQ(editor->paramSliders[0]->getBounds(), R(54, 413, 112, 104));
    EXPECT_EQ(editor->paramSliders[3]->getBounds().getX(), 20 + 3 * 180 + 4 + 30);

    editor->setSize(760, 540);
    // Area 720 wide: columns of 144, cells 136 wide, knobs still 112; 411 px under the header:
    // a view of 193, a grid of 211.
    EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, 291 + 2, 136, 20));
    EXPECT_EQ(editor->paramSliders[0]->getBounds().getWidth(), 112);
    EXPECT_EQ(editor->noteLabel.getBounds(), R(20, 502, 550, 38));
    EXPECT_EQ(VocalEditor::viewRowHeight(411), 193);
    EXPECT_EQ(VocalEditor::viewRowHeight(411 + 489), 300);

    editor->setSize(1400, 900);
    EXPECT_EQ(editor->presetBox.getBounds(), R(1400 - 20 - 205, 30, 205, 30));
    EXPECT_EQ(editor->paramLabels[0]->getBounds().getY(), 91 + 300 + 7 + 2);
}
