#include "dynamics/ui/DynamicsVisual.h"
#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "DynamicsViewTestSupport.h"
#include "EditorTestSupport.h"

#include <limits>

using namespace testing_support;
using RF = juce::Rectangle<float>;

namespace
{
constexpr int compressorKind = 2, gateKind = 3, deEsserKind = 4, limiterKind = 5;

void expectNear(const RF& actual, const RF& expected)
{
    EXPECT_NEAR(actual.getX(), expected.getX(), 1e-3f);
    EXPECT_NEAR(actual.getY(), expected.getY(), 1e-3f);
    EXPECT_NEAR(actual.getWidth(), expected.getWidth(), 1e-3f);
    EXPECT_NEAR(actual.getHeight(), expected.getHeight(), 1e-3f);
}

/** A display over a real processor's parameter tree with a reading the test controls. */
template <typename Kind>
struct Display
{
    explicit Display(
        int kind, std::function<double()> rate = [] { return 48000.0; })
        : view(processor->valueTreeState, kind, &reading, std::move(rate), visual::accent)
    {
    }

    juce::Image render(int width, int height, const juce::String& name = {})
    {
        view.setSize(width, height);
        if (name.isNotEmpty())
            return renderToFile(view, name);
        return view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
    }

    std::unique_ptr<VocalProcessor<Kind>> processor = makeProcessor<Kind>();
    std::atomic<float> reading{ ProcessorShell::noReading };
    DynamicsVisual view;
};

bool isBright(juce::Colour c)
{
    return c.getRed() > 0x70;
}
} // namespace

//==============================================================================
TEST(DynamicsVisualLayout, WideViewHasTheWideMeterColumn)
{
    // The limiter's view at its editor's default size.
    const auto layout = DynamicsVisual::layoutFor(RF(0, 0, 900, 230));
    ASSERT_TRUE(layout.showsPlot);
    expectNear(layout.frame, RF(1, 1, 898, 228));
    expectNear(layout.title, RF(17, 13, 866, 22));
    expectNear(layout.meterColumn, RF(793, 35, 90, 182));
    expectNear(layout.plot, RF(42, 38, 730, 159));

    const auto meter = DynamicsVisual::meterLayoutFor(layout.meterColumn);
    expectNear(meter.track, RF(822.7f, 44, 30.6f, 130));
    expectNear(meter.caption, RF(793, 166, 90, 13));
    expectNear(meter.value, RF(793, 179, 90, 30));
}

TEST(DynamicsVisualLayout, FrameNarrowerThan340GetsTheNarrowMeterColumn)
{
    // The compressor's view at its editor's default size.
    const auto layout = DynamicsVisual::layoutFor(RF(0, 0, 334, 230));
    ASSERT_TRUE(layout.showsPlot);
    expectNear(layout.meterColumn, RF(257, 35, 60, 182));
    expectNear(layout.plot, RF(42, 38, 194, 159));

    EXPECT_EQ(DynamicsVisual::layoutFor(RF(0, 0, 342, 230)).meterColumn.getWidth(), 90.0f);
    EXPECT_EQ(DynamicsVisual::layoutFor(RF(0, 0, 341, 230)).meterColumn.getWidth(), 60.0f);
}

TEST(DynamicsVisualLayout, SmallViewsDropThePlotThenTheTitle)
{
    struct Case
    {
        float width, height;
        bool title, plot;
    };
    const Case cases[] = {
        { 176, 101, false, false }, // frame 174 x 99: the panel alone
        { 177, 101, false, false }, // frame 175 x 99
        { 176, 102, false, false }, // frame 174 x 100
        { 177, 102, true, false },  // frame 175 x 100: title, plot far under 60 x 35
        { 199, 106, true, false },  // plot 59 x 35
        { 200, 105, true, false },  // plot 60 x 34
        { 200, 106, true, true },   // plot 60 x 35
    };
    for (const auto& c : cases)
    {
        const auto layout = DynamicsVisual::layoutFor(RF(0, 0, c.width, c.height));
        EXPECT_EQ(layout.showsTitle, c.title) << c.width << " x " << c.height;
        EXPECT_EQ(layout.showsPlot, c.plot) << c.width << " x " << c.height;
    }
    EXPECT_EQ(DynamicsVisual::layoutFor(RF(0, 0, 200, 106)).plot, RF(42, 38, 60, 35));
}

TEST(DynamicsVisualLayout, TinyViewsDrawOnlyWhatFits)
{
    Display<LimiterPlugin> display(limiterKind);
    display.reading = 12.0f;
    const juce::uint32 gridColour = 0xff2b3b48, trackColour = 0xff223440;

    auto panelOnly = display.render(176, 101);
    EXPECT_EQ(countPixels(panelOnly, panelOnly.getBounds(), isBright), 0);

    auto titleOnly = display.render(199, 106);
    EXPECT_GT(countPixels(titleOnly, { 17, 13, 160, 22 }, isBright), 10);
    EXPECT_EQ(countPixels(titleOnly, titleOnly.getBounds(), [&](auto c) { return isColour(c, gridColour); }),
              0);
    EXPECT_EQ(countPixels(titleOnly, titleOnly.getBounds(), [&](auto c) { return isColour(c, trackColour); }),
              0);
    EXPECT_EQ(countPixels(titleOnly, titleOnly.getBounds(), isAccentLike), 0);

    auto smallest = display.render(200, 106);
    EXPECT_GT(countPixels(smallest, smallest.getBounds(), [&](auto c) { return isColour(c, gridColour); }),
              0);
    EXPECT_GT(countPixels(smallest, smallest.getBounds(), isAccentLike), 0);
}

//==============================================================================
TEST(DynamicsVisualReading, TitlesAndMeterScalesFollowTheKind)
{
    EXPECT_STREQ(DynamicsVisual::titleFor(compressorKind), "COMPRESSION - STEADY STATE");
    EXPECT_STREQ(DynamicsVisual::titleFor(gateKind), "EXPANSION - CLOSED STATE");
    EXPECT_STREQ(DynamicsVisual::titleFor(deEsserKind), "LIVE BAND REDUCTION");
    EXPECT_STREQ(DynamicsVisual::titleFor(limiterKind), "LIMITER - IDEAL STEADY STATE");

    EXPECT_EQ(DynamicsVisual::meterScale(compressorKind), 36.0f);
    EXPECT_EQ(DynamicsVisual::meterScale(gateKind), 80.0f);
    EXPECT_EQ(DynamicsVisual::meterScale(deEsserKind), 24.0f);
    EXPECT_EQ(DynamicsVisual::meterScale(limiterKind), 36.0f);
}

TEST(DynamicsVisualReading, ReductionsBelowZeroAndNotANumberShowAsZero)
{
    Display<CompressorPlugin> display(compressorKind);
    struct Case
    {
        float reading, shown;
        const char* text;
    };
    const Case cases[] = {
        { ProcessorShell::noReading, 0.0f, "0.0 dB" }, // before any audio
        { -0.3f, 0.0f, "0.0 dB" },
        { std::numeric_limits<float>::quiet_NaN(), 0.0f, "0.0 dB" },
        { -std::numeric_limits<float>::infinity(), 0.0f, "0.0 dB" },
        { 3.46f, 3.46f, "3.5 dB" },
        { 40.0f, 40.0f, "40.0 dB" },
    };
    for (const auto& c : cases)
    {
        display.reading = c.reading;
        EXPECT_EQ(display.view.shownReduction(), c.shown) << c.reading;
        EXPECT_EQ(DynamicsVisual::reductionText(display.view.shownReduction()), c.text) << c.reading;
    }
}

TEST(DynamicsVisualReading, MeterBarFillsItsShareOfTheKindsScale)
{
    // Track (822.7, 44, 30.6, 130) at 900 x 230; the bar grows down from its top.
    const int x = 838;
    const auto filledRows = [x](const juce::Image& image)
    {
        int rows = 0;
        for (int y = 44; y < 174; ++y)
            rows += isAccentLike(image.getPixelAt(x, y)) ? 1 : 0;
        return rows;
    };
    const auto trackAt = [x](const juce::Image& image, int y)
    { return isColour(image.getPixelAt(x, y), 0xff223440); };

    {
        Display<GatePlugin> gate(gateKind);
        gate.reading = 40.0f; // half of 80 dB: 65 of 130 rows
        const auto image = gate.render(900, 230, "DynamicsVisual-gate-40dB");
        EXPECT_NEAR(filledRows(image), 65, 2);
        EXPECT_TRUE(trackAt(image, 140));

        gate.reading = ProcessorShell::noReading;
        const auto empty = gate.render(900, 230);
        EXPECT_EQ(filledRows(empty), 0);
        EXPECT_TRUE(trackAt(empty, 50));
    }
    {
        Display<DeEsserPlugin> deEsser(deEsserKind);
        deEsser.reading = 40.0f; // beyond 24 dB: the whole track
        EXPECT_NEAR(filledRows(deEsser.render(900, 230)), 130, 2);
        deEsser.reading = 6.0f;
        EXPECT_NEAR(filledRows(deEsser.render(900, 230)), 130 / 4, 2);
    }
    for (const int kind : { compressorKind, limiterKind })
    {
        Display<LimiterPlugin> display(kind);
        display.reading = 40.0f; // beyond 36 dB
        EXPECT_NEAR(filledRows(display.render(900, 230)), 130, 2) << kind;
        display.reading = 9.0f;
        EXPECT_NEAR(filledRows(display.render(900, 230)), 130 / 4, 2) << kind;
        display.reading = std::numeric_limits<float>::infinity();
        EXPECT_NEAR(filledRows(display.render(900, 230)), 130, 2) << kind;
    }
}

//==============================================================================
TEST(DynamicsVisualCurves, AbsentParametersTakeTheirStandInValues)
{
    Display<MeterPlugin> display(compressorKind); // the meter's tree has no parameters
    const auto s = display.view.readCurveSettings();
    EXPECT_EQ(s.threshold, -18.0f);
    EXPECT_EQ(s.ratio, 1.0f);
    EXPECT_EQ(s.knee, 0.0f);
    EXPECT_EQ(s.range, 0.0f);
    EXPECT_EQ(s.makeup, 0.0f);
    EXPECT_EQ(s.mix, 1.0f);
    EXPECT_EQ(s.input, 0.0f);
    EXPECT_EQ(s.ceiling, 0.0f);

    const auto cut = display.view.readCutSettings(0.0f);
    EXPECT_EQ(cut.frequency, 6500.0f);
    EXPECT_EQ(cut.q, 1.0f);
}

TEST(DynamicsVisualCurves, CompressorCurveBendsThroughItsKnee)
{
    Display<CompressorPlugin> display(compressorKind);
    setPlain(*display.processor, CompressorPlugin::threshold, -18.0f);
    setPlain(*display.processor, CompressorPlugin::ratio, 4.0f);
    setPlain(*display.processor, CompressorPlugin::knee, 6.0f);
    setPlain(*display.processor, CompressorPlugin::mix, 100.0f);
    const auto s = display.view.readCurveSettings();
    ASSERT_EQ(s.ratio, 4.0f);
    ASSERT_EQ(s.mix, 1.0f);

    const auto out = [&](float in) { return DynamicsVisual::curveOutput(compressorKind, s, in); };
    EXPECT_NEAR(out(-40.0f), -40.0f, 1e-4f);
    EXPECT_NEAR(out(-21.0f), -21.0f, 1e-4f);                        // leaves the unity line here
    EXPECT_NEAR(out(-18.0f), -18.0f - 0.75f * 9.0f / 12.0f, 1e-4f); // middle of the knee
    EXPECT_NEAR(out(-15.0f), -18.0f + 3.0f / 4.0f, 1e-4f);          // end of the knee
    EXPECT_NEAR(out(-2.0f), -18.0f + 16.0f / 4.0f, 1e-4f);          // slope 1/4 above it

    setPlain(*display.processor, CompressorPlugin::makeup, 6.0f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(compressorKind, display.view.readCurveSettings(), -40.0f), -34.0f,
                1e-3f);
}

TEST(DynamicsVisualCurves, HalfMixApproachesALineSixDecibelsDown)
{
    Display<CompressorPlugin> display(compressorKind);
    setPlain(*display.processor, CompressorPlugin::threshold, -70.0f);
    setPlain(*display.processor, CompressorPlugin::ratio, 20.0f);
    setPlain(*display.processor, CompressorPlugin::knee, 0.0f);
    setPlain(*display.processor, CompressorPlugin::mix, 50.0f);
    const auto s = display.view.readCurveSettings();
    EXPECT_FLOAT_EQ(s.mix, 0.5f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(compressorKind, s, 0.0f), -6.02f, 0.02f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(compressorKind, s, -10.0f), -16.02f, 0.02f);
}

TEST(DynamicsVisualCurves, GateAndLimiterCurves)
{
    Display<GatePlugin> gate(gateKind);
    setPlain(*gate.processor, GatePlugin::threshold, -40.0f);
    setPlain(*gate.processor, GatePlugin::ratio, 4.0f);
    setPlain(*gate.processor, GatePlugin::range, 0.0f);
    for (float in = -80.0f; in <= 0.0f; in += 0.4f)
        EXPECT_EQ(DynamicsVisual::curveOutput(gateKind, gate.view.readCurveSettings(), in),
                  in); // range 0: unity

    setPlain(*gate.processor, GatePlugin::range, 20.0f);
    const auto g = gate.view.readCurveSettings();
    EXPECT_NEAR(DynamicsVisual::curveOutput(gateKind, g, -30.0f), -30.0f, 1e-4f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(gateKind, g, -45.0f), -60.0f, 1e-3f); // 5 dB under x (4 - 1)
    EXPECT_NEAR(DynamicsVisual::curveOutput(gateKind, g, -60.0f), -80.0f, 1e-3f); // held at the range

    Display<LimiterPlugin> limiter(limiterKind);
    for (float in = -80.0f; in <= 0.0f; in += 0.4f)
        EXPECT_EQ(DynamicsVisual::curveOutput(limiterKind, limiter.view.readCurveSettings(), in), in);
    setPlain(*limiter.processor, LimiterPlugin::input, 6.0f);
    setPlain(*limiter.processor, LimiterPlugin::ceiling, -1.0f);
    const auto l = limiter.view.readCurveSettings();
    EXPECT_NEAR(DynamicsVisual::curveOutput(limiterKind, l, -80.0f), -74.0f, 1e-4f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(limiterKind, l, -7.0f), -1.0f, 1e-4f);
    EXPECT_NEAR(DynamicsVisual::curveOutput(limiterKind, l, -3.0f), -1.0f, 1e-4f);
}

TEST(DynamicsVisualCurves, CurveAndThresholdLineAreDrawnWhereTheyBelong)
{
    // Plot (42, 38, 730, 159) at 900 x 230: x(in) = 42 + (in + 80) / 80 * 730, y likewise with 159.
    const auto x = [](float db) { return 42.0f + (db + 80.0f) / 80.0f * 730.0f; };
    const auto y = [](float db) { return 197.0f - (db + 80.0f) / 80.0f * 159.0f; };

    Display<LimiterPlugin> limiter(limiterKind);
    setPlain(*limiter.processor, LimiterPlugin::input, 6.0f);
    setPlain(*limiter.processor, LimiterPlugin::ceiling, -1.0f);
    const auto image = limiter.render(900, 230, "DynamicsVisual-limiter-input6-ceiling-1");
    EXPECT_TRUE(isAccentLike(image.getPixelAt((int)x(-40.0f), (int)y(-34.0f))));
    EXPECT_FALSE(isAccentLike(image.getPixelAt((int)x(-40.0f), (int)y(-40.0f) + 1)));
    EXPECT_TRUE(isAccentLike(image.getPixelAt((int)x(-3.0f), (int)y(-1.0f))));
    // No threshold line in the limiter.
    EXPECT_FALSE(isAccentLike(image.getPixelAt((int)x(-50.0f), (int)y(-10.0f))));

    for (const int kind : { compressorKind, gateKind })
    {
        Display<GatePlugin> display(kind); // threshold -50 (the gate's range 0 keeps the curve on unity)
        setPlain(*display.processor, GatePlugin::threshold, -50.0f);
        const auto withLine = display.render(900, 230);
        const auto pixel = withLine.getPixelAt((int)x(-50.0f), (int)y(-10.0f));
        EXPECT_GT(pixel.getGreen(), 100) << kind;
        EXPECT_FALSE(isAccentLike(withLine.getPixelAt((int)x(-50.0f) + 3, (int)y(-10.0f)))) << kind;
    }
}

//==============================================================================
TEST(DynamicsVisualDeEsser, SampleRateOfTheDrawing)
{
    struct Case
    {
        std::function<double()> rate;
        double expected;
    };
    const Case cases[] = {
        { {}, 48000.0 },
        { [] { return 0.0; }, 8000.0 }, // a processor not yet prepared
        { [] { return std::numeric_limits<double>::quiet_NaN(); }, 8000.0 },
        { [] { return 44100.0; }, 44100.0 },
        { [] { return 192000.0; }, 192000.0 },
        { [] { return 768000.0; }, 768000.0 },
        { [] { return 4.8e7; }, 768000.0 }, // 48 kHz in millihertz: drawn as the de-esser works, at 768 kHz
        { [] { return std::numeric_limits<double>::infinity(); }, 8000.0 },
    };
    for (const auto& c : cases)
    {
        Display<DeEsserPlugin> display(deEsserKind, c.rate);
        EXPECT_EQ(display.view.drawingSampleRate(), c.expected);
    }
}

TEST(DynamicsVisualDeEsser, BellIsBoundedLikeTheDeEssersCut)
{
    Display<DeEsserPlugin> display(deEsserKind, [] { return 8000.0; });
    setPlain(*display.processor, DeEsserPlugin::freq, 16000.0f);
    setPlain(*display.processor, DeEsserPlugin::q, 8.0f);
    auto cut = display.view.readCutSettings(12.0f);
    EXPECT_FLOAT_EQ(cut.frequency, 0.45f * 8000.0f);
    EXPECT_EQ(cut.q, 8.0f);
    EXPECT_EQ(cut.gainDb, -12.0f);

    EXPECT_EQ(display.view.readCutSettings(50.0f).gainDb, -36.0f);
    EXPECT_EQ(display.view.readCutSettings(std::numeric_limits<float>::infinity()).gainDb, -36.0f);
    EXPECT_EQ(display.view.readCutSettings(std::numeric_limits<float>::quiet_NaN()).gainDb, -36.0f);

    setPlain(*display.processor, DeEsserPlugin::freq, 200.0f);
    setPlain(*display.processor, DeEsserPlugin::q, 0.25f);
    cut = display.view.readCutSettings(0.0f);
    EXPECT_EQ(cut.frequency, 200.0f);
    EXPECT_EQ(cut.q, 0.25f);
}

TEST(DynamicsVisualDeEsser, ResponseOfTheCut)
{
    Display<DeEsserPlugin> display(deEsserKind);
    const auto frequencyAt = [](int i) { return 200.0f * std::pow(80.0f, (float)i / 200.0f); };

    // No reduction: flat along the top edge.
    const auto flat = display.view.readCutSettings(0.0f);
    for (int i = 0; i <= 200; ++i)
        EXPECT_NEAR(DynamicsVisual::cutResponseDb(flat.coefficients, frequencyAt(i), 48000.0), 0.0, 1e-4);

    // 12 dB at 6500 Hz, Q 1: the lowest point is about -12 dB near 6.5 kHz, half-way down the plot.
    const auto bell = display.view.readCutSettings(12.0f);
    double lowest = 0.0, lowestAt = 0.0;
    for (int i = 0; i <= 200; ++i)
    {
        const double db = DynamicsVisual::cutResponseDb(bell.coefficients, frequencyAt(i), 48000.0);
        if (db < lowest)
        {
            lowest = db;
            lowestAt = frequencyAt(i);
        }
    }
    EXPECT_NEAR(lowest, -12.0, 0.05);
    EXPECT_NEAR(lowestAt, 6500.0, 300.0);
    EXPECT_NEAR((lowest + 24.0) / 24.0, 0.5, 0.01);

    // At 8000 Hz everything above 3992 Hz is evaluated at 3992 Hz.
    Display<DeEsserPlugin> slow(deEsserKind, [] { return 8000.0; });
    const auto c = slow.view.readCutSettings(12.0f).coefficients;
    EXPECT_EQ(DynamicsVisual::cutResponseDb(c, 16000.0, 8000.0),
              DynamicsVisual::cutResponseDb(c, 3992.0, 8000.0));
    EXPECT_NE(DynamicsVisual::cutResponseDb(c, 3000.0, 8000.0),
              DynamicsVisual::cutResponseDb(c, 3992.0, 8000.0));
}

TEST(DynamicsVisualDeEsser, DrawsTheBellWithoutUnityOrThresholdLines)
{
    Display<DeEsserPlugin> display(deEsserKind);
    display.reading = 12.0f;
    const auto image = display.render(900, 230, "DynamicsVisual-deesser-12dB");
    // Plot (42, 38, 730, 159): a flat 0 dB sits on the top edge, -12 dB half-way down.
    const float xAt6500 = 42.0f + std::log(6500.0f / 200.0f) / std::log(80.0f) * 730.0f;
    EXPECT_TRUE(isAccentLike(image.getPixelAt((int)xAt6500, 38 + 159 / 2)));
    EXPECT_TRUE(isAccentLike(image.getPixelAt(60, 38)));
    EXPECT_EQ(countPixels(image, { 42, 60, 300, 100 }, [](auto c) { return isColour(c, 0xff53646e); }), 0);
}
