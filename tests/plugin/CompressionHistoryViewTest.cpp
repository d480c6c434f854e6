#include "dynamics/ui/CompressionHistoryView.h"
#include "DynamicsViewTestSupport.h"
#include "EditorTestSupport.h"

#include <memory>

using namespace testing_support;
using RF = juce::Rectangle<float>;

namespace
{
struct HistoryViewTest : ::testing::Test
{
    std::unique_ptr<CompressionHistory> history = std::make_unique<CompressionHistory>();

    /** The reduction of entry k encodes k, so a test can tell which entries a view kept. */
    static float reductionOf(int k) { return 0.1f * (float)(k % 1000); }
    static int entryOf(const CompressionHistory::Point& p) { return (int)std::lround(p.reductionDb * 10.0f); }

    void writeNumbered(int first, int count)
    {
        writeEntries(*history, count, 0.5f, 0.25f, [first](int k) { return reductionOf(first + k); });
    }
};

juce::Image render(CompressionHistoryView& view, int width, int height, const juce::String& name = {})
{
    view.setSize(width, height);
    if (name.isNotEmpty())
        return renderToFile(view, name);
    return view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
}

bool isOutputTrace(juce::Colour c)
{
    return std::abs(c.getRed() - 0x56) < 24 && std::abs(c.getGreen() - 0xe0) < 24 &&
           std::abs(c.getBlue() - 0xd1) < 24;
}
} // namespace

//==============================================================================
TEST_F(HistoryViewTest, RegistersWhileItExists)
{
    writeEntries(*history, 3);
    EXPECT_EQ(history->latestSequence.load(), 0u) << "nothing is written while no view is open";

    {
        CompressionHistoryView first(*history);
        EXPECT_EQ(history->openViews.load(), 1);
        EXPECT_EQ(history->resetRequest.load(), 1u);
        EXPECT_TRUE(first.isTimerRunning());
        EXPECT_EQ(first.getTimerInterval(), 1000 / 30);
        bool clicks = true, childClicks = true;
        first.getInterceptsMouseClicks(clicks, childClicks);
        EXPECT_FALSE(clicks);
        EXPECT_FALSE(childClicks);

        {
            CompressionHistoryView second(*history);
            EXPECT_EQ(history->openViews.load(), 2);
            EXPECT_EQ(history->resetRequest.load(), 2u);
        }
        EXPECT_EQ(history->openViews.load(), 1);

        writeEntries(*history, 3);
        EXPECT_EQ(history->latestSequence.load(), 3u);
    }
    EXPECT_EQ(history->openViews.load(), 0);
    writeEntries(*history, 3);
    EXPECT_EQ(history->latestSequence.load(), 3u);
}

TEST_F(HistoryViewTest, ShowsOnlyEntriesMadeAfterItOpened)
{
    auto early = std::make_unique<CompressionHistoryView>(*history);
    writeEntries(*history, 5);
    early.reset();

    CompressionHistoryView view(*history);
    EXPECT_EQ(view.getLastSequence(), 5u);
    view.timerCallback();
    EXPECT_EQ(view.getNumPoints(), 0u);

    writeEntries(*history, 3, 1.0f, 0.5f, 6.0f);
    view.timerCallback();
    ASSERT_EQ(view.getNumPoints(), 3u);
    EXPECT_EQ(view.getLastSequence(), 8u);
    const auto& p = view.getPoint(2);
    EXPECT_EQ(p.inputDb, 0.0f);                     // code 768
    EXPECT_EQ(p.outputDb, 720.0f * 0.125f - 96.0f); // 0.5 = -6.02 dB, code 720
    EXPECT_FLOAT_EQ(p.reductionDb, 6.0f);

    view.timerCallback(); // nothing new: nothing changes
    EXPECT_EQ(view.getNumPoints(), 3u);
}

TEST_F(HistoryViewTest, KeepsTheNewest480Points)
{
    CompressionHistoryView view(*history);
    for (int second = 0; second < 10; ++second)
    {
        writeNumbered(second * 60, 60);
        view.timerCallback();
    }
    ASSERT_EQ(view.getNumPoints(), CompressionHistoryView::capacity);
    EXPECT_EQ(entryOf(view.getPoint(0)), 600 - 480);
    EXPECT_EQ(entryOf(view.getPoint(479)), 599);
    for (size_t i = 1; i < view.getNumPoints(); ++i)
        ASSERT_EQ(entryOf(view.getPoint(i)), entryOf(view.getPoint(i - 1)) + 1) << i;
}

TEST_F(HistoryViewTest, AViewLappedByTheWriterKeepsWhatItCanStillRead)
{
    struct Case
    {
        int written, expectedPoints, expectedOldest;
    };
    // More than 512 behind: the newest 512 are read, of which the newest 480 are kept.
    for (const Case c :
         { Case{ 600, 480, 120 }, Case{ 513, 480, 33 }, Case{ 512, 480, 32 }, Case{ 200, 200, 0 } })
    {
        history = std::make_unique<CompressionHistory>();
        CompressionHistoryView view(*history);
        writeNumbered(0, c.written);
        view.timerCallback();
        EXPECT_EQ(view.getNumPoints(), (size_t)c.expectedPoints) << c.written;
        EXPECT_EQ(entryOf(view.getPoint(0)), c.expectedOldest) << c.written;
        EXPECT_EQ(entryOf(view.getPoint(view.getNumPoints() - 1)), c.written - 1) << c.written;
        EXPECT_EQ(view.getLastSequence(), history->latestSequence.load());
    }
}

TEST_F(HistoryViewTest, OverwrittenEntriesRestartTheGraph)
{
    CompressionHistoryView view(*history);
    writeNumbered(0, 10);
    view.timerCallback();
    ASSERT_EQ(view.getNumPoints(), 10u);

    // Entries 13 and 14 replaced behind the view's back, as a writer lapping it would.
    writeNumbered(10, 8);
    for (const std::uint32_t s : { 13u, 14u })
        history->ring[CompressionHistory::ringIndex(s)].store(
            CompressionHistory::encode(0.5f, 0.5f, 1.0f, s + 512));
    view.timerCallback();
    ASSERT_EQ(view.getNumPoints(), 4u); // 15 ... 18, collected after the second mismatch
    EXPECT_EQ(entryOf(view.getPoint(0)), 14);
    EXPECT_EQ(view.getLastSequence(), 18u);
}

TEST_F(HistoryViewTest, WrappedSequenceNumbersRestartTheGraph)
{
    history->sequenceCounter = 0xffffffffu - 3u;
    history->latestSequence = 0xffffffffu - 3u;
    CompressionHistoryView view(*history);
    writeNumbered(0, 3);
    view.timerCallback();
    EXPECT_EQ(view.getNumPoints(), 3u);
    EXPECT_EQ(view.getLastSequence(), 0xffffffffu);

    writeNumbered(3, 2); // sequence numbers 1 and 2: 0 is never written
    EXPECT_EQ(history->latestSequence.load(), 2u);
    view.timerCallback();
    ASSERT_EQ(view.getNumPoints(), 2u);
    EXPECT_EQ(entryOf(view.getPoint(0)), 3);
    EXPECT_EQ(view.getLastSequence(), 2u);
}

//==============================================================================
TEST(HistoryViewGeometry, PlotScalesAndPointPositions)
{
    // The compressor's history view at its editor's default size.
    const auto plot = CompressionHistoryView::plotFor(RF(0, 0, 558, 230));
    EXPECT_EQ(plot, RF(47, 56, 462, 141));
    EXPECT_TRUE(CompressionHistoryView::plotIsDrawn(plot));

    EXPECT_EQ(CompressionHistoryView::pointX(plot, 479, 480), plot.getRight());
    EXPECT_NEAR(CompressionHistoryView::pointX(plot, 0, 480), plot.getX(), 1e-3f);
    // After two seconds: 120 points in the right quarter.
    EXPECT_GT(CompressionHistoryView::pointX(plot, 0, 120), plot.getX() + 0.75f * plot.getWidth());
    EXPECT_EQ(CompressionHistoryView::pointX(plot, 119, 120), plot.getRight());

    EXPECT_EQ(CompressionHistoryView::levelY(plot, 0.0f), plot.getY());        // input code 768
    EXPECT_EQ(CompressionHistoryView::levelY(plot, 24.0f), plot.getY());       // above 0 dBFS: top line
    EXPECT_EQ(CompressionHistoryView::levelY(plot, -96.0f), plot.getBottom()); // silence: bottom line
    EXPECT_FLOAT_EQ(CompressionHistoryView::levelY(plot, -36.0f), plot.getCentreY());
    EXPECT_FLOAT_EQ(CompressionHistoryView::reductionY(plot, 6.0f), plot.getY() + plot.getHeight() / 6.0f);
    EXPECT_EQ(CompressionHistoryView::reductionY(plot, 0.0f), plot.getY());
    EXPECT_EQ(CompressionHistoryView::reductionY(plot, 102.3f), plot.getBottom());

    // 100 px wide: a plot 4 px wide, too small to draw.
    const auto narrow = CompressionHistoryView::plotFor(RF(0, 0, 100, 230));
    EXPECT_EQ(narrow.getWidth(), 4.0f);
    EXPECT_FALSE(CompressionHistoryView::plotIsDrawn(narrow));
}

TEST(HistoryViewGeometry, LegendItemsTakeTheirWidthFromTheirText)
{
    auto history = std::make_unique<CompressionHistory>();
    CompressionHistoryView view(*history);
    juce::Image image(juce::Image::ARGB, 400, 20, true);
    juce::Graphics g(image);
    g.setFont(juce::FontOptions(10.0f));

    RF row(0, 0, 400, 17);
    view.drawLegend(g, row, juce::Colours::white, "INPUT PEAK");
    EXPECT_FLOAT_EQ(row.getX(), 95.0f);
    view.drawLegend(g, row, juce::Colours::white, "OUTPUT PEAK");
    EXPECT_FLOAT_EQ(row.getX(), 95.0f + 101.5f);
    view.drawLegend(g, row, juce::Colours::white, "GAIN REDUCTION (PRE-MIX)");
    EXPECT_FLOAT_EQ(row.getX(), 95.0f + 101.5f + 186.0f);
    EXPECT_FLOAT_EQ(row.getWidth(), 17.5f);
    view.drawLegend(g, row, juce::Colours::white, "INPUT PEAK");
    EXPECT_EQ(row.getWidth(), 0.0f);
}

//==============================================================================
TEST_F(HistoryViewTest, RendersWaitingThenTheTracesFromTheRight)
{
    CompressionHistoryView view(*history);
    const juce::uint32 gridColour = 0xff2b3b48;
    const juce::Rectangle<int> plot(47, 56, 462, 141);

    const auto waiting = render(view, 558, 230, "CompressionHistoryView-waiting");
    EXPECT_GT(
        countPixels(waiting, plot.withSizeKeepingCentre(140, 16), [](auto c) { return c.getGreen() > 90; }),
        20);
    EXPECT_GT(countPixels(waiting, waiting.getBounds(), [&](auto c) { return isColour(c, gridColour); }),
              100);

    // Two seconds at -12 dBFS output: the trace fills only the right quarter, at 12/72 down.
    writeEntries(*history, 120, 0.5f, 0.25f, 3.0f);
    view.timerCallback();
    const auto traces = render(view, 558, 230, "CompressionHistoryView-two-seconds");
    const int traceY = plot.getY() + (int)(plot.getHeight() * 12.04f / 72.0f);
    const auto band = [&](int x0, int x1) { return juce::Rectangle<int>(x0, traceY - 3, x1 - x0, 7); };
    EXPECT_GT(countPixels(traces, band(plot.getRight() - 100, plot.getRight()), isOutputTrace), 80);
    EXPECT_EQ(countPixels(traces, band(plot.getX(), plot.getX() + 300), isOutputTrace), 0);
    EXPECT_EQ(countPixels(traces, plot.withSizeKeepingCentre(140, 16),
                          [](auto c) { return c.getGreen() > 90 && c.getRed() > 90; }),
              0)
        << "no waiting text once points exist";

    // Too narrow for the plot: frame, title and legend only.
    const auto narrow = render(view, 100, 230);
    EXPECT_EQ(countPixels(narrow, narrow.getBounds(), [&](auto c) { return isColour(c, gridColour); }), 0);
    EXPECT_EQ(countPixels(narrow, narrow.getBounds(), isOutputTrace),
              countPixels(narrow, { 0, 0, 100, 60 }, isOutputTrace));
}
