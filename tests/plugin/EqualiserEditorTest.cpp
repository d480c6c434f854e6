#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "EditorTestSupport.h"
#include "EqualiserViewTestSupport.h"
#include "eq/ui/DynamicEQControls.h"
#include "eq/ui/VocalEQDisplay.h"
#include "framework/FactoryPresets.h"

using namespace testing_support;
using P = EqualiserPlugin;
using R = juce::Rectangle<int>;

namespace
{
class EqualiserEditorTest : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
    std::unique_ptr<VocalEditor> editor = openEditor(*processor);

    int presetId(const char* name) const
    {
        const auto& list = quenlow::presets::catalog(1);
        for (size_t i = 0; i < list.size(); ++i)
            if (juce::String(list[i].name) == name)
                return (int)i + 1;
        ADD_FAILURE() << "no preset " << name;
        return 0;
    }
};

/** Records what the processor and collector looked like when the display was being deleted. */
struct DeletionWatch : juce::ComponentListener
{
    DeletionWatch(VocalProcessor<P>& p) : processor(p) {}
    void componentBeingDeleted(juce::Component&) override
    {
        seen = true;
        soloBandThen = processor.kind.soloBand.load();
    }
    VocalProcessor<P>& processor;
    bool seen = false;
    int soloBandThen = -1;
};
} // namespace

TEST_F(EqualiserEditorTest, CreatesTheDisplayTheStripAndTheSoloButtons)
{
    ASSERT_NE(editor->eqDisplay, nullptr);
    ASSERT_NE(editor->dynamicControls, nullptr);
    EXPECT_EQ(editor->dynamicsVisual, nullptr);
    EXPECT_EQ(editor->effectVisual, nullptr);
    EXPECT_EQ(editor->meterVisual, nullptr);
    EXPECT_EQ(editor->historyView, nullptr);
    EXPECT_TRUE(editor->eqDisplay->isVisible());
    EXPECT_TRUE(editor->dynamicControls->isVisible());
    EXPECT_TRUE(processor->kind.spectrumCollector.isActive());

    const char* knobIds[] = { "hp",  "lsf", "lsg", "b1f", "b1g", "b1q", "b2f", "b2g",
                              "b2q", "b3f", "b3g", "b3q", "hsf", "hsg", "lp",  "out" };
    ASSERT_EQ(editor->paramSliders.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(editor->paramSliders[i]->getName(),
                  processor->valueTreeState.getParameter(knobIds[i])->getName(64));

    EXPECT_EQ(editor->soloLabel.getText(), "BAND SOLO");
    EXPECT_EQ(editor->soloLabel.findColour(juce::Label::textColourId), visual::muted);
    const char* captions[] = { "OFF", "LOW", "B1", "B2", "B3", "HIGH" };
    const char* descriptions[] = { "Return to the full EQ", "Audition low shelf range",
                                   "Audition bell band 1",  "Audition bell band 2",
                                   "Audition bell band 3",  "Audition high shelf range" };
    for (size_t i = 0; i < 6; ++i)
    {
        auto& button = editor->soloButtons[i];
        EXPECT_EQ(button.getButtonText(), captions[i]);
        EXPECT_EQ(button.getTooltip(), descriptions[i]);
        EXPECT_EQ(button.getName(), descriptions[i]);
        EXPECT_EQ(button.getTitle(), descriptions[i]);
        EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), juce::Colour(0xff168174));
        EXPECT_EQ(button.getToggleState(), i == 0);
        EXPECT_FALSE(button.getClickingTogglesState());
        EXPECT_TRUE(button.isVisible());
    }
    EXPECT_EQ(editor->noteLabel.getText(),
              "Solo auditions the selected input frequency region. It turns off when this window closes.");
    EXPECT_FALSE(editor->actionButton.isVisible());
}

TEST_F(EqualiserEditorTest, WorkedLayoutAtTheDefaultSize)
{
    ASSERT_EQ(editor->getWidth(), 1120);
    ASSERT_EQ(editor->getHeight(), 760);
    EXPECT_EQ(editor->brandLabel.getBounds(), R(20, 0, 1080, 25));
    EXPECT_EQ(editor->pluginNameLabel.getBounds(), R(20, 25, 714, 40));
    EXPECT_EQ(editor->slotAButton.getBounds(), R(746, 30, 34, 30));
    EXPECT_EQ(editor->slotBButton.getBounds(), R(784, 30, 34, 30));
    EXPECT_EQ(editor->copyButton.getBounds(), R(822, 30, 61, 30));
    EXPECT_EQ(editor->presetBox.getBounds(), R(895, 30, 205, 30));
    EXPECT_EQ(editor->eqDisplay->getBounds(), R(20, 91, 1080, 239));
    EXPECT_EQ(editor->dynamicControls->getBounds(), R(20, 337, 1080, 145));
    EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, 489, 127, 20));
    EXPECT_EQ(editor->paramSliders[0]->getBounds(), R(31, 509, 112, 93));
    EXPECT_EQ(editor->paramSliders[7]->getBounds(), R(20 + 7 * 135 + 4 + 7, 509, 112, 93));
    EXPECT_EQ(editor->paramLabels[8]->getBounds(), R(24, 487 + 117 + 2, 127, 20)); // second row
    EXPECT_EQ(editor->paramSliders[15]->getBounds(), R(20 + 7 * 135 + 4 + 7, 487 + 117 + 2 + 20, 112, 93));
    EXPECT_EQ(editor->noteLabel.getBounds(), R(20, 722, 745, 38));
    EXPECT_EQ(editor->soloLabel.getBounds(), R(765, 722, 65, 38));
    const R solo[] = { { 832, 727, 36, 28 }, { 872, 727, 48, 28 },  { 924, 727, 36, 28 },
                       { 964, 727, 36, 28 }, { 1004, 727, 36, 28 }, { 1044, 727, 48, 28 } };
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(editor->soloButtons[i].getBounds(), solo[i]) << i;
}

TEST_F(EqualiserEditorTest, DisplayHeightAtTheLimits)
{
    struct Case
    {
        int width, height, display, gridTop, rowHeight;
    };
    // 900 x 680: 551 px under the header, 0.38 x 551 = 209.38; 1500 x 1100: capped at 260.
    for (const auto& c : { Case{ 900, 680, 209, 91 + 209 + 157, (551 - 209 - 157) / 2 },
                           Case{ 1500, 1100, 260, 91 + 260 + 157, (971 - 260 - 157) / 2 } })
    {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        editor->setSize(c.width, c.height);
        const int w = c.width - 40;
        EXPECT_EQ(editor->eqDisplay->getBounds(), R(20, 91, w, c.display));
        EXPECT_EQ(editor->dynamicControls->getBounds(), R(20, 91 + c.display + 7, w, 145));
        EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, c.gridTop + 2, w / 8 - 8, 20));
        const int cellWidth = w / 8 - 8, cellHeight = c.rowHeight - 4 - 20; // under the label
        const int knobWidth = std::min(cellWidth, 112), knobHeight = std::min(cellHeight, 104);
        EXPECT_EQ(editor->paramSliders[9]->getBounds(),
                  R(20 + w / 8 + 4 + (cellWidth - knobWidth) / 2,
                    c.gridTop + c.rowHeight + 2 + 20 + (cellHeight - knobHeight) / 2, knobWidth, knobHeight));
        EXPECT_EQ(editor->noteLabel.getBounds(), R(20, c.height - 38, w - 335, 38));
        EXPECT_EQ(editor->soloButtons[5].getBounds(), R(20 + w - 335 + 65 + 212 + 2, c.height - 33, 48, 28));
        EXPECT_EQ(editor->presetBox.getBounds(), R(c.width - 225, 30, 205, 30));
    }
}

TEST_F(EqualiserEditorTest, SoloButtonsWriteTheRequestAndToggleAlone)
{
    editor->soloButtons[3].triggerClick(); // "B2"
    dispatchPendingMessages();
    EXPECT_EQ(processor->kind.soloBand.load(), 3);
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(editor->soloButtons[k].getToggleState(), k == 3);

    editor->soloButtons[3].triggerClick(); // again: stays selected
    dispatchPendingMessages();
    EXPECT_EQ(processor->kind.soloBand.load(), 3);
    EXPECT_TRUE(editor->soloButtons[3].getToggleState());

    editor->soloButtons[0].triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ(processor->kind.soloBand.load(), 0);
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(editor->soloButtons[k].getToggleState(), k == 0);
}

TEST_F(EqualiserEditorTest, PresetsSelectTheBellTheySwitchOn)
{
    editor->dynamicControls->selectBand(1);
    editor->presetBox.setSelectedId(presetId("Neutral"), juce::sendNotificationSync);
    EXPECT_EQ(editor->dynamicControls->getSelectedBand(), 1); // no bell on: the strip keeps its choice
    EXPECT_EQ(editor->presetBox.getSelectedId(), 0);

    editor->presetBox.setSelectedId(presetId("Vocal - Gentle Harshness"), juce::sendNotificationSync);
    EXPECT_EQ(processor->valueTreeState.getRawParameterValue("d3on")->load(), 1.0f);
    EXPECT_EQ(editor->dynamicControls->getSelectedBand(), 2);
    EXPECT_TRUE(editor->dynamicControls->bands[2]->isVisible());
    EXPECT_EQ(editor->presetBox.getSelectedId(), 0);
}

TEST_F(EqualiserEditorTest, PressingABellHandleShowsThatBellInTheStrip)
{
    auto& display = *editor->eqDisplay;
    const auto bell2 = display.handleCentre(2);
    display.mouseDown(mouseAt(display, bell2));
    display.mouseUp(mouseAt(display, bell2));
    EXPECT_EQ(editor->dynamicControls->getSelectedBand(), 1);
    EXPECT_TRUE(editor->dynamicControls->bands[1]->isVisible());

    const auto shelf = display.handleCentre(4);
    display.mouseDown(mouseAt(display, shelf));
    display.mouseUp(mouseAt(display, shelf));
    EXPECT_EQ(editor->dynamicControls->getSelectedBand(), 1);
}

TEST_F(EqualiserEditorTest, ClosingWhileSoloedSwitchesSoloOffFirstAndStopsTheSpectrum)
{
    editor->soloButtons[5].triggerClick(); // "HIGH"
    dispatchPendingMessages();
    ASSERT_EQ(processor->kind.soloBand.load(), 5);

    DeletionWatch watch(*processor);
    editor->eqDisplay->addComponentListener(&watch);
    editor.reset();
    EXPECT_TRUE(watch.seen);
    EXPECT_EQ(watch.soloBandThen, 0);
    EXPECT_EQ(processor->kind.soloBand.load(), 0);
    EXPECT_FALSE(processor->kind.spectrumCollector.isActive());

    // A new editor starts with "OFF" and the processor agrees.
    editor = openEditor(*processor);
    EXPECT_TRUE(editor->soloButtons[0].getToggleState());
    EXPECT_TRUE(processor->kind.spectrumCollector.isActive());
}

TEST_F(EqualiserEditorTest, LiveScreenshotWithSpectrumAndAnActiveDynamicBand)
{
    setPlain(*processor, P::hp, 70.0f);
    setPlain(*processor, P::lsg, 2.0f);
    setPlain(*processor, P::b1g, -3.0f);
    setPlain(*processor, P::b2g, 4.0f);
    setPlain(*processor, P::b2q, 1.4f);
    setPlain(*processor, P::b3f, 4100.0f);
    setPlain(*processor, P::b3g, 6.0f);
    setPlain(*processor, P::b3q, 2.0f);
    setPlain(*processor, P::hsg, 3.0f);
    setPlain(*processor, P::d3on, 1.0f);
    setPlain(*processor, P::d3th, -40.0f);
    setPlain(*processor, P::d3ratio, 4.0f);
    setPlain(*processor, P::d3range, 9.0f);
    editor->dynamicControls->selectBand(2);

    prepare(*processor, 48000.0, 512);
    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    long long clock = 0;
    for (int chunk = 0; chunk < 12; ++chunk)
    {
        for (int b = 0; b < 4; ++b) // about 43 ms of audio per chunk, as the host would deliver it
        {
            fillProgramme(block, 48000.0, clock);
            processor->processBlock(block, midi);
        }
        pumpMessages(45); // the display's and the strip's timers read the queues and the reduction
    }
    const auto& analyzer = editor->eqDisplay->getAnalyzer();
    ASSERT_TRUE(waitUntil([&] { return analyzer.getPre().valid && analyzer.getPost().valid; }));
    ASSERT_GT(processor->kind.dynamicGainReduction[2].load(), 0.5f);
    EXPECT_TRUE(waitUntil([&] { return editor->dynamicControls->shownReduction() > 0.5f; }))
        << "the strip shows " << editor->dynamicControls->shownReduction() << " dB";

    const auto image = renderToFile(*editor, "QuenlowEQ-live");
    EXPECT_EQ(image.getWidth(), 1120);
    EXPECT_EQ(image.getHeight(), 760);
    EXPECT_GT(distinctColours(image), 50);
    EXPECT_TRUE(juce::File::getCurrentWorkingDirectory()
                    .getChildFile("screenshots/QuenlowEQ-live.png")
                    .existsAsFile());
}
