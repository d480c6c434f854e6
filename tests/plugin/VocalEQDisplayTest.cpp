#include "eq/ui/VocalEQDisplay.h"
#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "EditorTestSupport.h"
#include "EqualiserViewTestSupport.h"
#include "ViewTestSupport.h"
#include "support/EqualiserCookbook.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace testing_support;
using P = EqualiserPlugin;
using RF = juce::Rectangle<float>;

namespace
{
const juce::Colour gridColour{ 0xff243743 };
const juce::Colour zeroLineColour{ 0xff50677a };
const juce::Colour curveColour{ 0xff61e4d5 };
const juce::Colour handleBody{ 0xff09131d };

class VocalEQDisplayTest : public ::testing::Test
{
protected:
    VocalEQDisplayTest() { display.setSize(1080, 239); } // its size in the editor's default window

    float raw(const char* id) const { return processor->valueTreeState.getRawParameterValue(id)->load(); }
    RF plot() const { return VocalEQDisplay::plotFor(display.getLocalBounds()); }
    juce::Image render() { return display.createComponentSnapshot(display.getLocalBounds(), true, 1.0f); }
    float levelAt(float f) const { return display.currentResponse().levelAt(f); }

    /** Press on handle `index`'s centre (plus an offset), drag to `to`, release. */
    void drag(int index, juce::Point<float> to)
    {
        const auto from = display.handleCentre(index);
        display.mouseDown(mouseAt(display, from));
        ASSERT_EQ(display.getDraggedBand(), index);
        display.mouseDrag(mouseAt(display, to));
        display.mouseUp(mouseAt(display, to));
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
    VocalEQDisplay display{ processor->valueTreeState, *processor, processor->kind.spectrumCollector,
                            processor->kind.dynamicGainReduction };
};
} // namespace

//==============================================================================
TEST(VocalEQDisplayMapping, PlotAndScalesAtTheEditorsSizesAndTheSmallest)
{
    EXPECT_EQ(VocalEQDisplay::plotFor({ 0, 0, 1080, 239 }), RF(52, 14, 1010, 189));
    EXPECT_EQ(VocalEQDisplay::plotFor({ 0, 0, 82, 92 }), RF(52, 14, 12, 42));
    EXPECT_EQ(VocalEQDisplay::plotFor({ 0, 0, 60, 20 }), RF(52, 14, 0, 0));

    const RF plot(52, 14, 1010, 189);
    EXPECT_FLOAT_EQ(VocalEQDisplay::levelToY(plot, 0.0f), 108.5f);
    EXPECT_FLOAT_EQ(VocalEQDisplay::levelToY(plot, 24.0f), 14.0f);
    EXPECT_FLOAT_EQ(VocalEQDisplay::levelToY(plot, -40.0f), 203.0f);
    EXPECT_FLOAT_EQ(VocalEQDisplay::handleX(plot, 10.0f), 52.0f);
    EXPECT_FLOAT_EQ(VocalEQDisplay::handleX(plot, 20000.0f), 1062.0f);
    EXPECT_FLOAT_EQ(VocalEQDisplay::handleX(plot, 30000.0f), 1062.0f);
    EXPECT_NEAR(VocalEQDisplay::handleX(plot, 1000.0f), 52.0f + 1010.0f * 0.56632334f, 1e-3f);
}

TEST_F(VocalEQDisplayTest, StartsTheSpectrumHandOffAndStopsItWhenDestroyed)
{
    auto other = std::make_unique<VocalProcessor<P>>();
    auto& collector = other->kind.spectrumCollector;
    EXPECT_FALSE(collector.isActive());
    {
        VocalEQDisplay view(other->valueTreeState, *other, collector, other->kind.dynamicGainReduction);
        EXPECT_TRUE(collector.isActive());
        EXPECT_EQ(view.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::CrosshairCursor));
        EXPECT_TRUE(view.isTimerRunning());
        EXPECT_EQ(view.getTimerInterval(), 1000 / 24);
    }
    EXPECT_FALSE(collector.isActive());
}

TEST_F(VocalEQDisplayTest, TimerDrainsTheQueuesEvenWhileHidden)
{
    prepare(*processor, 48000.0, 512);
    juce::AudioBuffer<float> block(2, 512);
    for (int i = 0; i < 6; ++i)
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < 512; ++s)
                block.setSample(c, s, 0.5f * std::sin(0.05f * (float)(i * 512 + s)));
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
    }
    EXPECT_FALSE(display.isShowing());
    display.timerCallback();
    EXPECT_EQ(processor->kind.spectrumCollector.preQueue.queued(), 0u);
    EXPECT_TRUE(display.getAnalyzer().getPre().valid);
    EXPECT_TRUE(display.getAnalyzer().getPost().valid);
}

//==============================================================================
TEST_F(VocalEQDisplayTest, DefaultSettingsGiveAFlatResponse)
{
    for (float f : { 20.0f, 120.0f, 300.0f, 1500.0f, 5000.0f, 10000.0f, 19000.0f })
        EXPECT_NEAR(levelAt(f), 0.0f, 1e-3f) << f;
}

TEST_F(VocalEQDisplayTest, ResponseFollowsTheProcessingDesigns)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, float>> settings;
        double sampleRate;
        std::function<double(double f, double fs)> expected;
    };
    namespace cb = cookbook;
    const Case cases[] = {
        { "high-pass 500 Hz",
          { { P::hp, 500.0f } },
          48000.0,
          [](double f, double fs) { return cb::passDb(true, 500, f, fs); } },
        { "low-pass 20 kHz bounded at 44.1 kHz",
          { { P::lp, 20000.0f } },
          44100.0,
          [](double f, double fs) { return cb::passDb(false, 0.45 * 44100.0, f, fs); } },
        { "low shelf and high shelf",
          { { P::lsf, 200.0f }, { P::lsg, -6.0f }, { P::hsf, 8000.0f }, { P::hsg, 4.5f } },
          48000.0,
          [](double f, double fs)
          { return cb::shelfDb(false, 200, -6, f, fs) + cb::shelfDb(true, 8000, 4.5, f, fs); } },
        { "three bells and the output",
          { { P::b1g, 3.0f }, { P::b2g, -9.0f }, { P::b2q, 4.0f }, { P::b3g, 6.0f }, { P::out, -2.5f } },
          96000.0,
          [](double f, double fs)
          {
              return cb::bellDb(300, 1, 3, f, fs) + cb::bellDb(1500, 4, -9, f, fs) +
                     cb::bellDb(5000, 1, 6, f, fs) - 2.5;
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = makeProcessor<P>();
        p->setRateAndBufferSizeDetails(c.sampleRate, 512);
        for (const auto& [index, value] : c.settings)
            setPlain(*p, index, value);
        VocalEQDisplay view(p->valueTreeState, *p, p->kind.spectrumCollector, p->kind.dynamicGainReduction);
        const auto response = view.currentResponse();
        for (double f : { 40.0, 62.5, 125.0, 250.0, 1000.0, 1500.0, 3000.0, 8000.0, 15000.0 })
            EXPECT_NEAR(response.levelAt((float)f), c.expected(f, c.sampleRate), 0.01) << f;
    }
}

TEST_F(VocalEQDisplayTest, BellsAreLoweredByTheLiveReductionWhileHandlesStayPut)
{
    setPlain(*processor, P::b2g, 12.0f);
    processor->kind.dynamicGainReduction[1] = 5.0f;
    EXPECT_NEAR(levelAt(1500.0f), 7.0f, 0.01f);
    EXPECT_NEAR(levelAt(700.0f), cookbook::bellDb(1500, 1, 7, 700, 48000), 0.01);
    EXPECT_FLOAT_EQ(display.handleCentre(2).y, VocalEQDisplay::levelToY(plot(), 12.0f));

    // A reading that is not finite designs the bell at -36 dB; one beyond the bounds is limited.
    processor->kind.dynamicGainReduction[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NEAR(levelAt(1500.0f), -36.0f, 0.01f);
    processor->kind.dynamicGainReduction[1] = 100.0f;
    EXPECT_NEAR(levelAt(1500.0f), -36.0f, 0.01f);
    processor->kind.dynamicGainReduction[1] = -100.0f;
    EXPECT_NEAR(levelAt(1500.0f), 36.0f, 0.01f);
}

TEST_F(VocalEQDisplayTest, DrawsAtTheProcessorsRateUpTo768kHzOr48kHz)
{
    struct Case
    {
        double processorRate, drawn;
    };
    // Above 768 kHz the equaliser works as at 768 kHz, and the curve shows what it does.
    for (const auto& c : { Case{ 0.0, 48000.0 }, Case{ 500.0, 48000.0 }, Case{ 999.0, 48000.0 },
                           Case{ 1000.0, 1000.0 }, Case{ 32000.0, 32000.0 }, Case{ 96000.0, 96000.0 },
                           Case{ 768000.0, 768000.0 }, Case{ 1.0e10, 768000.0 }, Case{ HUGE_VAL, 48000.0 } })
    {
        processor->setRateAndBufferSizeDetails(c.processorRate, 512);
        EXPECT_EQ(display.drawingSampleRate(), c.drawn) << c.processorRate;
        EXPECT_EQ(display.currentResponse().sampleRate, c.drawn);
    }
}

TEST(VocalEQDisplayMissing, MissingParametersFallBackToTheirDefaults)
{
    PartialTreeProcessor partial({ { "b1g", 6.0f } });
    SpectrumCollector* collector = new SpectrumCollector();
    std::unique_ptr<SpectrumCollector> owner(collector);
    std::array<std::atomic<float>, 3> reductions{ { 0.0f, 0.0f, 0.0f } };
    VocalEQDisplay view(partial.state, partial, *collector, reductions);
    view.setSize(1080, 239);

    const auto response = view.currentResponse();
    EXPECT_NEAR(response.levelAt(300.0f), 6.0f, 0.01f); // bell 1 at its default 300 Hz and Q 1
    EXPECT_NEAR(response.levelAt(300.0f * 8.0f), cookbook::bellDb(300, 1, 6, 2400, 48000), 0.01);
    EXPECT_NEAR(response.levelAt(15000.0f), cookbook::bellDb(300, 1, 6, 15000, 48000), 0.01);

    // Handles without parameters sit at 1000 Hz and 0 dB and can be pressed without any gesture.
    const auto plot = VocalEQDisplay::plotFor(view.getLocalBounds());
    const juce::Point<float> fallback(VocalEQDisplay::handleX(plot, 1000.0f),
                                      VocalEQDisplay::levelToY(plot, 0.0f));
    EXPECT_EQ(view.handleCentre(0), fallback);
    EXPECT_EQ(view.handleCentre(4), fallback);
    EXPECT_EQ(view.handleCentre(1).x, fallback.x);                                    // "b1f" missing
    EXPECT_NEAR(view.handleCentre(1).y, VocalEQDisplay::levelToY(plot, 6.0f), 1e-3f); // "b1g" present

    HostRecorder recorder(partial);
    view.mouseDown(mouseAt(view, fallback));
    EXPECT_EQ(view.getDraggedBand(), 0);
    view.mouseDrag(mouseAt(view, fallback.x + 100.0f, 30.0f));
    view.mouseUp(mouseAt(view, fallback.x + 100.0f, 30.0f));
    EXPECT_EQ(recorder.totalBegins(), 0);
    EXPECT_EQ(recorder.totalChanges(), 0);

    // Bell 1 has only its gain: dragging it moves the gain alone.
    const auto bell = view.handleCentre(1);
    view.mouseDown(mouseAt(view, bell.x, bell.y - 5.0f));
    ASSERT_EQ(view.getDraggedBand(), 1);
    view.mouseDrag(mouseAt(view, 10.0f, plot.getY()));
    view.mouseUp(mouseAt(view, 10.0f, plot.getY()));
    EXPECT_EQ(partial.state.getRawParameterValue("b1g")->load(), 24.0f);
    EXPECT_EQ(recorder.begins("b1g"), 1);
    EXPECT_TRUE(recorder.balanced());

    // A double-click skips handles without a gain parameter.
    view.mouseDoubleClick(mouseAt(view, fallback, 2));
    EXPECT_EQ(recorder.begins("b1g"), 1);
}

//==============================================================================
TEST_F(VocalEQDisplayTest, GridLinesAndCurveLieOnTheirWorkedRows)
{
    const auto flat = render();
    // 1 kHz: 52 + 1010 x 0.56632334 = 623.99, truncated.
    EXPECT_TRUE(sameColour(flat.getPixelAt(623, 60), gridColour, 2));
    EXPECT_FALSE(sameColour(flat.getPixelAt(622, 60), gridColour, 2));
    EXPECT_FALSE(sameColour(flat.getPixelAt(624, 60), gridColour, 2));
    // The flat curve covers the 0 dB line (row 108, from 14 + 94.5).
    for (int x : { 100, 560, 1040 })
        EXPECT_TRUE(sameColour(flat.getPixelAt(x, 108), curveColour, 3)) << x;
    // Default handles on the 0 dB line: the low shelf's body at 120 Hz.
    const auto shelf = display.handleCentre(0);
    EXPECT_TRUE(sameColour(flat.getPixelAt((int)shelf.x - 4, (int)shelf.y), handleBody, 3));

    // With the curve at the bottom, the 0 dB line itself shows (half under the fill's translucent edge).
    setPlain(*processor, P::out, -24.0f);
    const auto low = render();
    EXPECT_TRUE(sameColour(low.getPixelAt(560, 108), zeroLineColour, 10));
    EXPECT_TRUE(sameColour(low.getPixelAt(560, 202), curveColour, 3));

    setPlain(*processor, P::out, 24.0f);
    EXPECT_NEAR(levelAt(1000.0f), 24.0f, 1e-3f);
    EXPECT_TRUE(sameColour(render().getPixelAt(560, 14), curveColour, 3));
}

TEST_F(VocalEQDisplayTest, HighPassPinsTheCurveToTheBottomAndTheFillReachesIt)
{
    const auto before = render();
    setPlain(*processor, P::hp, 500.0f);
    EXPECT_LT(levelAt(60.0f), -24.0f);
    const auto after = render();
    EXPECT_TRUE(sameColour(after.getPixelAt(60, 202), curveColour, 3));
    // Between the 0 dB line and the bottom edge the translucent fill now tints the card.
    EXPECT_FALSE(sameColour(after.getPixelAt(70, 170), before.getPixelAt(70, 170), 2));
    EXPECT_FALSE(sameColour(after.getPixelAt(70, 120), before.getPixelAt(70, 120), 2));
}

TEST_F(VocalEQDisplayTest, AtLowRatesTheCurveEndsAtHalfTheRate)
{
    processor->setRateAndBufferSizeDetails(32000.0, 512);
    const auto image = render();
    // 16 kHz lies at 52 + 1010 x log10(800) / 3 = 1029.4.
    EXPECT_TRUE(sameColour(image.getPixelAt(1020, 108), curveColour, 3));
    EXPECT_FALSE(sameColour(image.getPixelAt(1045, 108), curveColour, 40));
}

TEST_F(VocalEQDisplayTest, TooSmallADisplayDrawsNothingAtAll)
{
    display.setSize(81, 92);
    auto image = render();
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ(image.getPixelAt(x, y).getAlpha(), 0);

    display.setSize(82, 92);
    image = render();
    EXPECT_EQ(image.getPixelAt(41, 46).getAlpha(), 255); // the card
}

//==============================================================================
TEST_F(VocalEQDisplayTest, PressGrabsAHandleStrictlyWithin20Pixels)
{
    int selected = -1;
    display.onBandSelected = [&selected](int band) { selected = band; };
    HostRecorder recorder(*processor);
    const auto bell1 = display.handleCentre(1);

    display.mouseDown(mouseAt(display, bell1.x, bell1.y + 20.0f));
    EXPECT_EQ(display.getDraggedBand(), -1);
    display.mouseUp(mouseAt(display, bell1.x, bell1.y + 20.0f));
    EXPECT_EQ(recorder.totalBegins() + recorder.totalEnds(), 0); // a release without a grab sends nothing
    EXPECT_EQ(selected, -1);

    display.mouseDown(mouseAt(display, bell1.x, bell1.y + 19.9f));
    EXPECT_EQ(display.getDraggedBand(), 1);
    EXPECT_EQ(selected, 0);
    EXPECT_EQ(recorder.begins("b1f"), 1);
    EXPECT_EQ(recorder.begins("b1g"), 1);
    EXPECT_EQ(recorder.ends("b1f"), 0);
    display.mouseUp(mouseAt(display, bell1.x, bell1.y + 19.9f));
    EXPECT_EQ(display.getDraggedBand(), -1);
    EXPECT_TRUE(recorder.balanced());
    EXPECT_EQ(recorder.totalChanges(), 0);
}

TEST_F(VocalEQDisplayTest, HandlesAtTheSamePlaceGoToTheLowerIndexAndOnlyBellsReportABand)
{
    std::vector<int> selected;
    display.onBandSelected = [&selected](int band) { selected.push_back(band); };

    setPlain(*processor, P::b3f, 1500.0f); // bell 3 onto bell 2
    display.mouseDown(mouseAt(display, display.handleCentre(2)));
    EXPECT_EQ(display.getDraggedBand(), 2);
    display.mouseUp(mouseAt(display, display.handleCentre(2)));
    EXPECT_EQ(selected, std::vector<int>{ 1 });

    setPlain(*processor, P::b3f, 5000.0f);
    for (int index : { 0, 4, 3 })
    {
        display.mouseDown(mouseAt(display, display.handleCentre(index)));
        EXPECT_EQ(display.getDraggedBand(), index);
        display.mouseUp(mouseAt(display, display.handleCentre(index)));
    }
    EXPECT_EQ(selected, (std::vector<int>{ 1, 2 })); // the shelves report nothing

    // With no callback bound a bell is still grabbed and dragged.
    display.onBandSelected = nullptr;
    drag(1, { 300.0f, 30.0f });
    EXPECT_GT(raw("b1g"), 10.0f);
}

TEST_F(VocalEQDisplayTest, DraggingSetsFrequencyThenGainWithinEachParametersLimits)
{
    const auto p = plot();
    const float middleY = p.getCentreY(), middleX = p.getCentreX();
    struct Case
    {
        int handle;
        juce::Point<float> to;
        const char *frequencyId, *gainId;
        float frequency, gain;
    };
    const Case cases[] = {
        { 0, { p.getRight() + 50.0f, middleY }, "lsf", "lsg", 1000.0f, 0.0f },
        { 0, { p.getX() - 50.0f, middleY }, "lsf", "lsg", 30.0f, 0.0f },
        { 0, { middleX, middleY }, "lsf", "lsg", 632.0f, 0.0f },
        { 1, { middleX, p.getY() - 30.0f }, "b1f", "b1g", 632.0f, 18.0f },
        { 2, { p.getRight(), p.getBottom() + 30.0f }, "b2f", "b2g", 18000.0f, -18.0f },
        { 3, { p.getX(), p.getY() + p.getHeight() * 0.25f }, "b3f", "b3g", 30.0f, 12.0f },
        { 4, { middleX, middleY }, "hsf", "hsg", 1000.0f, 0.0f },
        { 4, { p.getRight(), p.getY() + p.getHeight() * 0.75f }, "hsf", "hsg", 20000.0f, -12.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frequencyId << " to " << c.to.x << ", " << c.to.y);
        HostRecorder recorder(*processor);
        drag(c.handle, c.to);
        EXPECT_FLOAT_EQ(raw(c.frequencyId), c.frequency);
        EXPECT_NEAR(raw(c.gainId), c.gain, 1e-4f);
        EXPECT_EQ(recorder.begins(c.frequencyId), 1);
        EXPECT_EQ(recorder.begins(c.gainId), 1);
        EXPECT_TRUE(recorder.balanced());
        EXPECT_EQ(recorder.totalBegins(), 2);
        // Both values go at the drag event, frequency first; nothing else changes.
        ASSERT_LE(recorder.changeOrder().size(), 2u);
        if (recorder.changeOrder().size() == 2)
        {
            EXPECT_EQ(recorder.changeOrder()[0], c.frequencyId);
            EXPECT_EQ(recorder.changeOrder()[1], c.gainId);
        }
        // The handle is drawn from the stored value, so past a limit it stays at the limit.
        EXPECT_FLOAT_EQ(display.handleCentre(c.handle).x, VocalEQDisplay::handleX(p, c.frequency));
        EXPECT_EQ(display.getDraggedBand(), -1);
    }
}

TEST_F(VocalEQDisplayTest, DoubleClickResetsTheGainOfTheFirstHandleWithin18Pixels)
{
    setPlain(*processor, P::b1f, 1000.0f);
    setPlain(*processor, P::b2f, 1100.0f); // about 14 px to the right of bell 1
    setPlain(*processor, P::b1g, 6.0f);
    setPlain(*processor, P::b2g, 6.0f);
    const auto bell1 = display.handleCentre(1), bell2 = display.handleCentre(2);
    ASSERT_NEAR(bell2.x - bell1.x, 13.95f, 0.1f);

    HostRecorder recorder(*processor);
    const juce::Point<float> pointer(bell2.x - 2.0f, bell2.y); // nearer bell 2, but bell 1 comes first
    display.mouseDoubleClick(mouseAt(display, pointer, 2));
    EXPECT_FLOAT_EQ(raw("b1g"), 0.0f);
    EXPECT_FLOAT_EQ(raw("b2g"), 6.0f);
    EXPECT_FLOAT_EQ(raw("b1f"), 1000.0f);
    EXPECT_EQ(recorder.begins("b1g"), 1);
    EXPECT_EQ(recorder.ends("b1g"), 1);
    EXPECT_EQ(recorder.totalBegins(), 1);
}

TEST_F(VocalEQDisplayTest, DoubleClick18To20PixelsAwayGrabsOnThePressesButResetsNothing)
{
    setPlain(*processor, P::hsg, 9.0f);
    const auto high = display.handleCentre(4);
    const juce::Point<float> pointer(high.x, high.y + 19.0f);

    HostRecorder recorder(*processor);
    for (int press = 1; press <= 2; ++press)
    {
        display.mouseDown(mouseAt(display, pointer, press));
        EXPECT_EQ(display.getDraggedBand(), 4);
        display.mouseUp(mouseAt(display, pointer, press));
    }
    display.mouseDoubleClick(mouseAt(display, pointer, 2));
    EXPECT_FLOAT_EQ(raw("hsg"), 9.0f);
    EXPECT_EQ(recorder.begins("hsf"), 2);
    EXPECT_EQ(recorder.begins("hsg"), 2);
    EXPECT_TRUE(recorder.balanced());
    EXPECT_EQ(recorder.totalChanges(), 0);

    // Within 18 px the same double-click resets the gain, as one more complete gesture.
    display.mouseDoubleClick(mouseAt(display, high.x, high.y + 17.0f, 2));
    EXPECT_FLOAT_EQ(raw("hsg"), 0.0f);
    EXPECT_EQ(recorder.begins("hsg"), 3);
    EXPECT_TRUE(recorder.balanced());
}

TEST_F(VocalEQDisplayTest, AGrabbedHandleIsDrawnLargerAndAPlotWithoutAreaIgnoresDrags)
{
    const auto shelf = display.handleCentre(0);
    const auto idle = render();
    display.mouseDown(mouseAt(display, shelf));
    const auto grabbed = render();
    display.mouseUp(mouseAt(display, shelf));
    // 7.5 to 8.5 px above the centre: the halo of a resting handle, the ring of a grabbed one.
    const int x = (int)shelf.x, y = (int)(shelf.y - 8.5f);
    EXPECT_FALSE(sameColour(idle.getPixelAt(x, y), grabbed.getPixelAt(x, y), 2));

    display.setSize(60, 40);
    HostRecorder recorder(*processor);
    display.mouseDown(mouseAt(display, 52.0f, 14.0f));
    EXPECT_EQ(display.getDraggedBand(), 0); // every handle sits on the empty plot's corner
    display.mouseDrag(mouseAt(display, 500.0f, 0.0f));
    display.mouseUp(mouseAt(display, 500.0f, 0.0f));
    EXPECT_EQ(recorder.totalChanges(), 0);
    EXPECT_TRUE(recorder.balanced());
    EXPECT_FLOAT_EQ(raw("lsf"), 120.0f);
}

//==============================================================================
// When the audio stops, the traces fall by 4 dB a tick until every level rests at -120 dB; below
// -100 dB they lie along the plot's bottom edge and no longer move, so those ticks redraw nothing.
// New audio is drawn at the next tick.
TEST_F(VocalEQDisplayTest, TracesThatNoLongerMoveVisiblyAreNotRedrawn)
{
    prepare(*processor, 48000.0, 512);
    display.stopTimer(); // the ticks come from the test
    PaintCounter counter;
    display.addAndMakeVisible(counter);
    counter.setBounds(VocalEQDisplay::plotFor(display.getLocalBounds()).toNearestInt());
    ignoreXErrors();
    display.addToDesktop(0);
    display.setVisible(true);

    juce::AudioBuffer<float> block(2, 512);
    juce::MidiBuffer midi;
    long long clock = 0;
    const auto play = [&](int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            fillProgramme(block, 48000.0, clock);
            processor->processBlock(block, midi);
        }
    };
    const auto loudest = [this]
    {
        const auto& pre = display.getAnalyzer().getPre().levelsDb;
        const auto& post = display.getAnalyzer().getPost().levelsDb;
        return std::max(*std::max_element(std::begin(pre), std::end(pre)),
                        *std::max_element(std::begin(post), std::end(post)));
    };

    // On a screen that other tests share, a window mapped over this one has the plot redrawn as well.
    // That is rare and never comes on cue, whereas a needless redraw comes on every attempt: the still
    // ticks are tried afresh a few times, and one attempt without a paint is enough.
    const auto painted = [&counter] { return counter.paints > 0; };
    int paintsOnStillTicks = -1;
    for (int attempt = 0; attempt < 3 && paintsOnStillTicks != 0; ++attempt)
    {
        counter.paints = 0;
        play(8);
        display.timerCallback();
        ASSERT_TRUE(display.getAnalyzer().getPre().valid);
        ASSERT_TRUE(waitUntil(painted)) << "the plot was never drawn";

        // Stopped: decay until every level lies below the bottom edge.
        for (int tick = 0; tick < 60 && loudest() > -100.0f; ++tick)
            display.timerCallback();
        ASSERT_LE(loudest(), -100.0f);
        ASSERT_GT(loudest(), -100.0f - 2.0f * SpectrumAnalyzer::idleDecayDb)
            << "more ticks of decay are wanted";
        display.timerCallback(); // the tick that lays the last part along the edge
        // Its repaint may come late on a slow (sanitizer) build: let the plot go unpainted for a few ticks.
        waitUntilQuiet(display, counter, 4);
        ASSERT_GT(loudest(), SpectrumAnalyzer::floorDb + SpectrumAnalyzer::idleDecayDb); // still falling

        // Each still tick's repaint, if it asks for one, is painted before the next tick.
        counter.reset();
        for (int tick = 0; tick < 3; ++tick)
        {
            display.timerCallback();
            runTicks(display, 1);
        }
        paintsOnStillTicks = counter.paints;
    }
    EXPECT_EQ(paintsOnStillTicks, 0);

    play(8);
    display.timerCallback();
    EXPECT_TRUE(waitUntil(painted));
    display.removeFromDesktop();
}
