#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "DynamicsViewTestSupport.h"
#include "EditorTestSupport.h"
#include "dynamics/ui/CompressionHistoryView.h"
#include "dynamics/ui/DynamicsVisual.h"

#include <thread>

using namespace testing_support;
using R = juce::Rectangle<int>;

namespace
{
/** Runs voice-like audio through the processor in 10 ms blocks, polling the editor's history
    view (if any) as its timer would; then goes on until the published reduction is visible. */
void runVoice(ProcessorShell& processor, VocalEditor& editor, double seconds)
{
    juce::AudioBuffer<float> block(2, 480);
    juce::MidiBuffer midi;
    long long clock = 0;
    const int blocks = (int)(seconds * 100.0);
    for (int b = 0; b < blocks + 300; ++b)
    {
        if (b >= blocks && processor.meterReadings[0].load() > 2.0f)
            break;
        fillVoice(block, 48000.0, clock);
        processor.processBlock(block, midi);
        if (editor.historyView != nullptr && b % 5 == 4)
            editor.historyView->timerCallback();
    }
}

void setUpForScreenshot(VocalProcessor<CompressorPlugin>& p)
{
    setPlain(p, CompressorPlugin::threshold, -30.0f);
    setPlain(p, CompressorPlugin::ratio, 4.0f);
    setPlain(p, CompressorPlugin::attack, 5.0f);
    setPlain(p, CompressorPlugin::release, 120.0f);
}
void setUpForScreenshot(VocalProcessor<GatePlugin>& p)
{
    setPlain(p, GatePlugin::threshold, -35.0f);
    setPlain(p, GatePlugin::range, 40.0f);
    setPlain(p, GatePlugin::hold, 20.0f);
    setPlain(p, GatePlugin::release, 120.0f);
}
void setUpForScreenshot(VocalProcessor<DeEsserPlugin>& p)
{
    setPlain(p, DeEsserPlugin::threshold, -45.0f);
    setPlain(p, DeEsserPlugin::range, 12.0f);
}
void setUpForScreenshot(VocalProcessor<LimiterPlugin>& p)
{
    setPlain(p, LimiterPlugin::input, 16.0f);
    setPlain(p, LimiterPlugin::ceiling, -1.0f);
}
} // namespace

//==============================================================================
TEST(CompressorEditor, HistoryBesideTheDynamicsDisplayAtEverySize)
{
    auto processor = makeProcessor<CompressorPlugin>();
    auto editor = openEditor(*processor);
    ASSERT_NE(editor->historyView, nullptr);
    ASSERT_NE(editor->dynamicsVisual, nullptr);
    ASSERT_EQ(editor->paramSliders.size(), 10u);

    struct Case
    {
        int width, height;
        R history, dynamics, firstLabel, firstKnob, sixthKnob, help;
    };
    const Case cases[] = {
        { 940,
          620,
          { 20, 91, 558, 230 },
          { 586, 91, 334, 230 },
          { 24, 330, 172, 20 },
          { 54, 350, 112, 103 },
          { 54, 477, 112, 103 },
          { 20, 582, 730, 38 } },
        { 760,
          540,
          { 20, 91, 446, 193 },
          { 474, 91, 266, 193 },
          { 24, 293, 136, 20 },
          { 36, 313, 112, 81 },
          { 36, 418, 112, 81 },
          { 20, 502, 550, 38 } },
        { 1400,
          900,
          { 20, 91, 843, 300 },
          { 871, 91, 509, 300 },
          { 24, 400, 264, 20 },
          { 100, 472, 112, 104 },
          { 100, 704, 112, 104 },
          { 20, 862, 1190, 38 } },
    };
    for (const auto& c : cases)
    {
        editor->setSize(c.width, c.height);
        SCOPED_TRACE(juce::String(c.width) + " x " + juce::String(c.height));
        EXPECT_EQ(editor->historyView->getBounds(), c.history);
        EXPECT_EQ(editor->dynamicsVisual->getBounds(), c.dynamics);
        EXPECT_EQ(editor->dynamicsVisual->getX() - editor->historyView->getRight(), 8);
        EXPECT_EQ(editor->paramLabels[0]->getBounds(), c.firstLabel);
        EXPECT_EQ(editor->paramSliders[0]->getBounds(), c.firstKnob);
        EXPECT_EQ(editor->paramSliders[5]->getBounds(), c.sixthKnob); // second row
        EXPECT_EQ(editor->noteLabel.getBounds(), c.help);
        EXPECT_EQ(editor->presetBox.getBounds(), R(c.width - 225, 30, 205, 30));
    }
}

TEST(CompressorEditor, CreatesBothViewsAndNothingElse)
{
    auto processor = makeProcessor<CompressorPlugin>();
    auto editor = openEditor(*processor);
    EXPECT_EQ(editor->dynamicsVisual->getKind(), 2);
    EXPECT_EQ(editor->effectVisual, nullptr);
    EXPECT_EQ(editor->meterVisual, nullptr);
    EXPECT_EQ(editor->eqDisplay, nullptr);
    EXPECT_EQ(editor->dynamicControls, nullptr);
    for (juce::Component* view :
         { (juce::Component*)editor->dynamicsVisual.get(), (juce::Component*)editor->historyView.get() })
    {
        EXPECT_TRUE(view->isVisible());
        EXPECT_EQ(view->getParentComponent(), editor.get());
        bool clicks = true, childClicks = true;
        view->getInterceptsMouseClicks(clicks, childClicks);
        EXPECT_FALSE(clicks);
        EXPECT_FALSE(childClicks);
    }
    EXPECT_EQ(editor->paramSliders.back()->getName(), "External key (0 = off)");
}

TEST(CompressorEditor, FeedsTheHistoryOnlyWhileOpen)
{
    auto processor = makeProcessor<CompressorPlugin>();
    auto& history = processor->kind.history;
    prepare(*processor, 48000.0, 480);
    juce::AudioBuffer<float> second(2, 48000);
    long long clock = 0;
    fillVoice(second, 48000.0, clock);

    processInBlocks(*processor, second, 480);
    EXPECT_EQ(history.latestSequence.load(), 0u);

    auto editor = openEditor(*processor);
    EXPECT_EQ(history.openViews.load(), 1);
    EXPECT_EQ(editor->historyView->getNumPoints(), 0u);
    editor->historyView->timerCallback(); // no audio yet: still waiting
    EXPECT_EQ(editor->historyView->getNumPoints(), 0u);

    processInBlocks(*processor, second, 480);
    EXPECT_EQ(history.latestSequence.load(), 60u);
    editor->historyView->timerCallback();
    EXPECT_EQ(editor->historyView->getNumPoints(), 60u);

    editor.reset();
    EXPECT_EQ(history.openViews.load(), 0);
    processInBlocks(*processor, second, 480);
    EXPECT_EQ(history.latestSequence.load(), 60u);

    // Reopening starts the graph afresh.
    editor = openEditor(*processor);
    EXPECT_EQ(editor->historyView->getNumPoints(), 0u);
    processInBlocks(*processor, second, 480);
    editor->historyView->timerCallback();
    EXPECT_EQ(editor->historyView->getNumPoints(), 60u);
    EXPECT_EQ(history.latestSequence.load(), 120u);
}

TEST(CompressorEditor, HistoryViewPollsWhileAudioRunsAndOpensAndClosesSafely)
{
    auto processor = makeProcessor<CompressorPlugin>();
    processor->prepareToPlay(48000.0, 480);
    std::atomic<bool> stop{ false };
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 480);
            juce::MidiBuffer midi;
            long long clock = 0;
            while (! stop)
            {
                fillVoice(buffer, 48000.0, clock);
                processor->processBlock(buffer, midi);
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        auto editor = openEditor(*processor);
        // At least one poll by the view's own timer, which takes what the audio wrote since the view
        // opened: waited for, since a busy machine delivers the tick late.
        if (! waitUntil([&] { return editor->historyView->getNumPoints() > 0; }))
        {
            ADD_FAILURE() << "the view's timer never took the history's points";
            break;
        }
        editor->historyView->timerCallback();
        EXPECT_LE(editor->historyView->getNumPoints(), CompressionHistoryView::capacity);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(processor->kind.history.openViews.load(), 0);
}

//==============================================================================
template <typename Kind>
class SingleViewDynamicsEditor : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
};
using SingleViewKinds = ::testing::Types<GatePlugin, DeEsserPlugin, LimiterPlugin>;
TYPED_TEST_SUITE(SingleViewDynamicsEditor, SingleViewKinds, KindNames);

TYPED_TEST(SingleViewDynamicsEditor, OneDisplayAboveTheKnobsAtEverySize)
{
    auto editor = openEditor(*this->processor);
    ASSERT_NE(editor->dynamicsVisual, nullptr);
    EXPECT_EQ(editor->dynamicsVisual->getKind(), static_cast<int>(TypeParam::pluginKind));
    EXPECT_EQ(editor->historyView, nullptr);
    EXPECT_EQ(editor->effectVisual, nullptr);
    EXPECT_EQ(editor->meterVisual, nullptr);
    EXPECT_EQ(editor->eqDisplay, nullptr);
    bool clicks = true, childClicks = true;
    editor->dynamicsVisual->getInterceptsMouseClicks(clicks, childClicks);
    EXPECT_FALSE(clicks);

    EXPECT_EQ(editor->dynamicsVisual->getBounds(), R(20, 91, 900, 230));
    EXPECT_EQ(editor->paramLabels[0]->getBounds(), R(24, 330, 172, 20));
    editor->setSize(760, 540);
    EXPECT_EQ(editor->dynamicsVisual->getBounds(), R(20, 91, 720, 193));
    editor->setSize(1400, 900);
    EXPECT_EQ(editor->dynamicsVisual->getBounds(), R(20, 91, 1360, 300));
}

TYPED_TEST(SingleViewDynamicsEditor, DisplayShowsTheProcessorsReadingAndRate)
{
    auto editor = openEditor(*this->processor);
    auto& display = *editor->dynamicsVisual;
    EXPECT_EQ(display.shownReduction(), 0.0f);      // before any audio
    EXPECT_EQ(display.drawingSampleRate(), 8000.0); // not prepared yet

    this->processor->publish(0, 7.25f);
    EXPECT_EQ(display.shownReduction(), 7.25f);
    prepare(*this->processor, 44100.0, 256);
    EXPECT_EQ(display.drawingSampleRate(), 44100.0);
}

TEST(DynamicsEditors, KnobGridsOfTheSingleViewKinds)
{
    const int columnX = 20 + 4; // first column's cell x
    {
        auto limiter = makeProcessor<LimiterPlugin>();
        auto editor = openEditor(*limiter);
        ASSERT_EQ(editor->paramSliders.size(), 4u); // one row, fifth column empty
        EXPECT_EQ(editor->paramSliders[0]->getBounds(), R(54, 413, 112, 104));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(editor->paramSliders[(size_t)i]->getBounds(), R(columnX + 30 + 180 * i, 413, 112, 104));
    }
    {
        auto gate = makeProcessor<GatePlugin>();
        auto editor = openEditor(*gate);
        ASSERT_EQ(editor->paramSliders.size(), 10u);
        EXPECT_EQ(editor->paramSliders[0]->getBounds(), R(54, 350, 112, 103));
        EXPECT_EQ(editor->paramSliders[9]->getBounds(),
                  R(columnX + 30 + 180 * 4, 477, 112, 103)); // last cell
    }
    {
        auto deEsser = makeProcessor<DeEsserPlugin>();
        auto editor = openEditor(*deEsser);
        ASSERT_EQ(editor->paramSliders.size(), 9u); // the last cell of the second row stays empty
        EXPECT_EQ(editor->paramSliders[8]->getBounds(), R(columnX + 30 + 180 * 3, 477, 112, 103));
        EXPECT_EQ(editor->paramSliders[8]->getTextFromValue(1.0), "High shelf");
    }
}

//==============================================================================
template <typename Kind>
class DynamicsEditorScreenshot : public ::testing::Test
{
protected:
    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
};
using DynamicsKinds = ::testing::Types<CompressorPlugin, GatePlugin, DeEsserPlugin, LimiterPlugin>;
TYPED_TEST_SUITE(DynamicsEditorScreenshot, DynamicsKinds, KindNames);

TYPED_TEST(DynamicsEditorScreenshot, RendersLiveValuesAtTheDefaultSize)
{
    auto& processor = *this->processor;
    prepare(processor, 48000.0, 480);
    setUpForScreenshot(processor);
    auto editor = openEditor(processor);
    runVoice(processor, *editor, 9.0);

    EXPECT_GT(editor->dynamicsVisual->shownReduction(), 2.0f);
    if (editor->historyView != nullptr)
        EXPECT_EQ(editor->historyView->getNumPoints(), CompressionHistoryView::capacity);

    const auto name = juce::String(TypeParam::name).removeCharacters(" -") + "-live";
    const auto image = renderToFile(*editor, name);
    EXPECT_EQ(image.getWidth(), 940);
    EXPECT_EQ(image.getHeight(), 620);
    EXPECT_GT(distinctColours(image), 60);
    const auto view = editor->dynamicsVisual->getBounds();
    EXPECT_GT(countPixels(image, view, isAccentLike), 200) << "the curve and the meter bar";
    EXPECT_TRUE(
        juce::File::getCurrentWorkingDirectory().getChildFile("screenshots/" + name + ".png").existsAsFile());
}
