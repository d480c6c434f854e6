#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "EditorTestSupport.h"
#include "ViewTestSupport.h"
#include "framework/Theme.h"
#include "meter/ui/MeterVisual.h"

using namespace testing_support;
using R = juce::Rectangle<int>;

namespace
{
class MeterEditorTest : public ::testing::Test
{
protected:
    /** Runs a programme-like signal through the meter in 4800-sample blocks (each one publishes). */
    void play(double seconds, float gain = 1.0f)
    {
        juce::AudioBuffer<float> buffer(2, (int)(48000.0 * seconds));
        fillProgramme(buffer, 48000.0, clock);
        buffer.applyGain(gain);
        processInBlocks(*processor, buffer, 4800);
    }

    float reading(int element) const { return processor->meterReadings[(size_t)element].load(); }

    void SetUp() override
    {
        ASSERT_TRUE(setLayout(*processor, 2, 0));
        prepare(*processor, 48000.0, 4800);
    }

    std::unique_ptr<VocalProcessor<MeterPlugin>> processor = makeProcessor<MeterPlugin>();
    long long clock = 0;
};
} // namespace

TEST_F(MeterEditorTest, ShowsTheDisplayAndTheResetButtonWithoutKnobs)
{
    auto editor = openEditor(*processor);
    ASSERT_NE(editor->meterVisual, nullptr);
    EXPECT_TRUE(editor->meterVisual->isVisible());
    EXPECT_EQ(editor->effectVisual, nullptr);
    EXPECT_TRUE(editor->paramSliders.empty());
    EXPECT_TRUE(editor->actionButton.isVisible());
    EXPECT_EQ(editor->actionButton.getButtonText(), "RESET MEASUREMENT");
    EXPECT_TRUE(editor->actionButton.isEnabled());
}

TEST_F(MeterEditorTest, LaysOutTheDisplayBetweenHeaderAndBottomRow)
{
    auto editor = openEditor(*processor);
    struct Case
    {
        int width, height;
        R name, copy, preset, help, reset, display;
    };
    const Case cases[] = {
        { 840, 360, R(20, 25, 434, 40), R(542, 30, 61, 30), R(615, 30, 205, 30), R(20, 322, 630, 38),
          R(652, 327, 166, 28), R(20, 97, 800, 219) },
        { 700, 320, R(20, 25, 294, 40), R(402, 30, 61, 30), R(475, 30, 205, 30), R(20, 282, 490, 38),
          R(512, 287, 166, 28), R(20, 97, 660, 179) },
        { 1200, 700, R(20, 25, 794, 40), R(902, 30, 61, 30), R(975, 30, 205, 30), R(20, 662, 990, 38),
          R(1012, 667, 166, 28), R(20, 97, 1160, 559) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.width) + " x " + juce::String(c.height));
        editor->setSize(c.width, c.height);
        EXPECT_EQ(editor->brandLabel.getBounds(), R(20, 0, c.width - 40, 25));
        EXPECT_EQ(editor->pluginNameLabel.getBounds(), c.name);
        EXPECT_EQ(editor->copyButton.getBounds(), c.copy);
        EXPECT_EQ(editor->slotBButton.getBounds(), c.copy.translated(-38, 0).withWidth(34));
        EXPECT_EQ(editor->slotAButton.getBounds(), c.copy.translated(-76, 0).withWidth(34));
        EXPECT_EQ(editor->presetBox.getBounds(), c.preset);
        EXPECT_EQ(editor->noteLabel.getBounds(), c.help);
        EXPECT_EQ(editor->actionButton.getBounds(), c.reset);
        EXPECT_EQ(editor->meterVisual->getBounds(), c.display);
    }
}

TEST_F(MeterEditorTest, ResetClearsTheMeasurementAtTheNextBlock)
{
    auto editor = openEditor(*processor);
    play(4.0);
    for (int r = 0; r < 4; ++r)
        ASSERT_GT(reading(r), -60.0f) << r;

    // Two presses before the audio thread runs make one request.
    editor->actionButton.triggerClick();
    editor->actionButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_TRUE(processor->resetRequested.load());
    const float peakBefore = reading(3);

    // The next block starts a new measurement: no loudness yet, and only this block's peak.
    play(0.1, 0.25f);
    EXPECT_FALSE(processor->resetRequested.load());
    for (int r = 0; r < 3; ++r)
    {
        EXPECT_EQ(reading(r), -200.0f) << r;
        EXPECT_EQ(MeterVisual::valueText(reading(r)), "--");
    }
    EXPECT_LT(reading(3), peakBefore - 6.0f);
    EXPECT_GT(reading(3), -60.0f);

    // Momentary loudness is back after 400 ms; the request was carried out only once.
    play(0.4, 0.25f);
    EXPECT_GT(reading(0), -60.0f);
    EXPECT_FALSE(processor->resetRequested.load());
}

TEST_F(MeterEditorTest, ClosingTheEditorLeavesAPendingResetInPlace)
{
    play(1.0);
    {
        auto editor = openEditor(*processor);
        editor->actionButton.triggerClick();
        dispatchPendingMessages();
    }
    EXPECT_TRUE(processor->resetRequested.load());
    play(0.1);
    EXPECT_EQ(reading(2), -200.0f);
}

TEST_F(MeterEditorTest, RendersWithReadingsFromPlayedAudio)
{
    play(4.0);
    auto editor = openEditor(*processor);
    const auto image = renderToFile(*editor, "QuenlowMeter-readings");
    ASSERT_EQ(image.getWidth(), 840);
    ASSERT_EQ(image.getHeight(), 360);
    EXPECT_GT(distinctColours(image), 20);

    // Every column's bar is partly filled.
    const auto display = editor->meterVisual->getBounds();
    const int barY = display.getY() + 170;
    for (int column = 0; column < 4; ++column)
    {
        const int barX = display.getX() + 22 + 189 * column + 12;
        const auto fill = column == 3 && reading(3) > -1.0f ? juce::Colour(0xffffa35b) : visual::accent;
        EXPECT_TRUE(sameColour(image.getPixelAt(barX + 8, barY), fill)) << column;
    }
}
