#include "effects/ui/EffectVisual.h"
#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "ViewTestSupport.h"
#include "effects/dsp/Saturation.h"
#include "framework/Theme.h"

#include <cmath>
#include <utility>
#include <vector>

using namespace testing_support;

namespace
{
const juce::Colour cardFill{ 0xff101c27 };
const juce::Colour marker{ 0xffb8cbd3 };
const juce::Colour orange{ 0xfff2b35b };

using Settings = std::vector<std::pair<int, float>>; // parameter index, plain value

std::unique_ptr<ProcessorShell> processorOfKind(int kind)
{
    switch (kind)
    {
        case 7:
            return makeProcessor<ReverbPlugin>();
        case 8:
            return makeProcessor<DelayPlugin>();
        case 9:
            return makeProcessor<SaturationPlugin>();
        default:
            return makeProcessor<WidthPlugin>();
    }
}

/** A processor of the kind with the settings applied, and a view over its parameters. */
struct Subject
{
    Subject(int kind, const Settings& settings) : processor(processorOfKind(kind))
    {
        for (const auto& [index, value] : settings)
            setPlain(*processor, index, value);
        view = std::make_unique<EffectVisual>(processor->valueTreeState, kind);
    }

    juce::Image render(int width = 900, int height = 230) { return renderView(*view, width, height); }

    std::unique_ptr<ProcessorShell> processor;
    std::unique_ptr<EffectVisual> view;
};

/** Where the drawing goes in a view of this size: inside the card, under the title row. */
juce::Rectangle<float> plotOf(int width, int height)
{
    return { 21.0f, 41.0f, (float)width - 42.0f, (float)height - 60.0f };
}

/** True when some pixel within `radius` of (x, y) shows `colour`. */
bool colourNear(const juce::Image& image, float x, float y, juce::Colour colour, int radius = 1,
                int tolerance = 12)
{
    return countPixels(image, { (int)x - radius, (int)y - radius, 2 * radius + 1, 2 * radius + 1 },
                       [&](juce::Colour c) { return sameColour(c, colour, tolerance); }) > 0;
}
} // namespace

TEST(EffectVisual, CaptionsNameTheSettingsInTheirOwnNumberFormats)
{
    struct Case
    {
        int kind;
        Settings settings;
        const char* caption;
    };
    using R = ReverbPlugin;
    using D = DelayPlugin;
    using S = SaturationPlugin;
    using W = WidthPlugin;
    const Case cases[] = {
        { 7, {}, "Plate  /  -60 dB at 1.62 s" },
        { 7, { { R::type, 2 }, { R::predelay, 250 }, { R::decay, 10 } }, "Hall  /  -60 dB at 10.25 s" },
        { 7, { { R::type, 3 }, { R::predelay, 0 }, { R::decay, 0.2f } }, "Spring  /  -60 dB at 0.20 s" },
        { 7, { { R::type, 0 }, { R::predelay, 40 }, { R::decay, 2.5f } }, "Room  /  -60 dB at 2.54 s" },

        { 8, {}, "375 ms" },
        { 8, { { D::note, 3 } }, "1/8 dotted (host tempo; 375 ms without one)" },
        { 8, { { D::rtime, 150 } }, "375 ms  /  right 150%" },
        { 8, { { D::mode, 1 } }, "375 ms  /  ping-pong" },
        { 8, { { D::time, 2000 }, { D::note, 1 } }, "1/2 (host tempo; 2000 ms without one)" },
        { 8,
          { { D::time, 1 }, { D::note, 6 }, { D::rtime, 50 }, { D::mode, 1 } },
          "1/16 (host tempo; 1 ms without one)  /  right 50%  /  ping-pong" },

        { 9, {}, "Tube  /  drive 0.0 dB  /  auto gain" },
        { 9, { { S::mode, 2 }, { S::drive, 12.5f }, { S::autogain, 0 } }, "Clip  /  drive 12.5 dB" },
        { 9, { { S::mode, 1 }, { S::drive, 24 } }, "Tape  /  drive 24.0 dB  /  auto gain" },

        { 10, {}, "width 100%" },
        { 10, { { W::width, 0 } }, "width 0%" },
        { 10, { { W::mono, 19 } }, "width 100%" },
        { 10, { { W::mono, 20 } }, "width 100%  /  mono below 20 Hz" },
        { 10,
          { { W::width, 150 }, { W::mono, 120 }, { W::doubler, 35 } },
          "width 150%  /  mono below 120 Hz  /  doubler 35%" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.caption);
        Subject subject(c.kind, c.settings);
        EXPECT_EQ(subject.view->captionText(), c.caption);
    }
}

TEST(EffectVisual, EchoPatternStopsAfterEightRepeatsOrWhenTheNextWouldBeInaudible)
{
    std::array<EffectVisual::Echo, 16> echoes;

    // Nothing at all without a wet signal.
    EXPECT_EQ(EffectVisual::echoPattern(375.0f, 0.3f, 0.0f, false, 1.0f, echoes), 0);
    EXPECT_EQ(EffectVisual::echoPattern(375.0f, 0.3f, 0.00009f, false, 1.0f, echoes), 0);

    // 25 % mix, 30 % feedback: the eighth repeat would be 0.25 x 0.3^7 < 0.0001, so seven pairs.
    ASSERT_EQ(EffectVisual::echoPattern(375.0f, 0.3f, 0.25f, false, 1.5f, echoes), 14);
    for (int i = 0; i < 7; ++i)
    {
        const auto& left = echoes[(size_t)(2 * i)];
        const auto& right = echoes[(size_t)(2 * i + 1)];
        EXPECT_FALSE(left.right);
        EXPECT_TRUE(right.right);
        EXPECT_FLOAT_EQ(left.timeMs, 375.0f * (float)(i + 1));
        EXPECT_FLOAT_EQ(right.timeMs, 375.0f * 1.5f * (float)(i + 1));
        EXPECT_FLOAT_EQ(left.level, 0.25f * std::pow(0.3f, (float)i));
        EXPECT_EQ(right.level, left.level);
    }

    // Long feedback: eight repeats and no more.
    ASSERT_EQ(EffectVisual::echoPattern(375.0f, 0.95f, 1.0f, false, 1.0f, echoes), 16);
    EXPECT_FLOAT_EQ(echoes[14].timeMs, 3000.0f);
    EXPECT_NEAR(echoes[14].level, std::pow(0.95f, 7.0f), 1e-6f);

    // No feedback: one repeat.
    EXPECT_EQ(EffectVisual::echoPattern(375.0f, 0.0f, 0.25f, false, 1.0f, echoes), 2);

    // Ping-pong alternates the sides, the right side's gap scaled by the right-time ratio.
    ASSERT_EQ(EffectVisual::echoPattern(100.0f, 0.5f, 0.5f, true, 1.5f, echoes), 8);
    const float times[] = { 100, 250, 350, 500, 600, 750, 850, 1000 };
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(echoes[(size_t)i].timeMs, times[i]);
        EXPECT_EQ(echoes[(size_t)i].right, i % 2 == 1);
    }
}

TEST(EffectVisual, ACardTooSmallForAPlotShowsOnlyTheCard)
{
    struct Case
    {
        int width, height;
        bool drawsContent;
    };
    // The card is the view less 1 px on every side: 175 x 100 is the least that gets a plot.
    for (const int kind : { 7, 8, 9, 10 })
        for (const auto& c :
             { Case{ 176, 101, false }, Case{ 177, 101, false }, Case{ 176, 102, false },
               Case{ 177, 102, true }, Case{ 60, 30, false }, Case{ 2, 2, false }, Case{ 0, 0, false } })
        {
            SCOPED_TRACE(juce::String(kind) + ": " + juce::String(c.width) + " x " + juce::String(c.height));
            Subject subject(kind, {});
            const auto image = subject.render(c.width, c.height);
            // Clear of the rounded frame.
            const auto interior = juce::Rectangle<int>(c.width, c.height).reduced(12);
            const int other =
                countPixels(image, interior, [](juce::Colour p) { return ! sameColour(p, cardFill, 1); });
            EXPECT_EQ(other > 0, c.drawsContent);
            if (! interior.isEmpty())
                EXPECT_TRUE(
                    sameColour(image.getPixelAt(interior.getCentreX(), interior.getCentreY()), cardFill, 1) ||
                    c.drawsContent);
        }
}

TEST(EffectVisual, ReverbFillsItsDecayEnvelopeAfterTheDirectSound)
{
    Subject subject(7, {}); // Plate, 20 ms pre-delay, 1.6 s decay, 25 % mix: a span of 1.86 s
    const auto image = subject.render();
    const auto plot = plotOf(900, 230);
    const auto xAt = [&](float seconds) { return plot.getX() + plot.getWidth() * seconds / 1.86f; };
    const auto yAt = [&](float dB) { return plot.getBottom() - plot.getHeight() * (dB + 66.0f) / 66.0f; };

    const auto fill = over(cardFill, visual::accent.withAlpha(0.1f + 0.25f * 0.25f));
    EXPECT_TRUE(colourNear(image, xAt(0.82f), yAt(-50.0f), fill, 0, 4));          // under the decay line
    EXPECT_TRUE(colourNear(image, xAt(0.82f), yAt(-10.0f), cardFill, 0, 2));      // above it
    EXPECT_TRUE(colourNear(image, xAt(0.82f), yAt(-30.0f), visual::accent, 2));   // the line itself
    EXPECT_TRUE(colourNear(image, xAt(0.0f), yAt(-20.0f), visual::accent, 0, 4)); // direct sound
    EXPECT_TRUE(colourNear(image, xAt(1.75f), yAt(-50.0f), cardFill, 0, 2));      // after the decay

    // A fully wet reverb fills its envelope more densely.
    Subject wet(7, { { ReverbPlugin::mix, 100 } });
    EXPECT_TRUE(colourNear(wet.render(), xAt(0.82f), yAt(-50.0f),
                           over(cardFill, visual::accent.withAlpha(0.35f)), 0, 4));
}

TEST(EffectVisual, DelayDrawsTheDryMarkerAndItsRepeatsOnA48DbScale)
{
    const auto plot = plotOf(900, 230);
    const int row = (int)plot.getBottom() - 24; // clear of the caption strip

    {
        SCOPED_TRACE("no mix: only the dry marker");
        Subject subject(8, { { DelayPlugin::mix, 0 } });
        const auto image = subject.render();
        EXPECT_TRUE(colourNear(image, plot.getX(), plot.getCentreY(), marker, 0, 2));
        const auto isEcho = [](juce::Colour c)
        { return sameColour(c, visual::accent, 40) || sameColour(c, orange, 40); };
        EXPECT_EQ(countPixels(image, plot.toNearestInt(), isEcho), 0);
    }
    {
        SCOPED_TRACE("defaults: 375 ms, 30 % feedback, 25 % mix, stereo");
        Subject subject(8, {});
        const auto image = subject.render();
        const float firstRepeat = plot.getX() + plot.getWidth() / 8.5f;
        // 0.25 is -12 dB: three quarters of the height; left bar just before the time, right just after.
        const float top = plot.getBottom() - 0.75f * plot.getHeight();
        EXPECT_TRUE(colourNear(image, firstRepeat - 2.0f, top + 3.0f, visual::accent, 0, 4));
        EXPECT_TRUE(colourNear(image, firstRepeat + 3.0f, top + 3.0f, orange, 0, 4));
        EXPECT_TRUE(colourNear(image, firstRepeat + 1.5f, top - 3.0f, cardFill, 0, 2));
        // The third repeat (0.0225, about -33 dB) stands under a third of the height.
        const float third = plot.getX() + 3.0f * plot.getWidth() / 8.5f;
        EXPECT_TRUE(colourNear(image, third - 2.0f, plot.getBottom() - 0.25f * plot.getHeight(),
                               visual::accent, 0, 4));
        EXPECT_TRUE(
            colourNear(image, third - 2.0f, plot.getBottom() - 0.40f * plot.getHeight(), cardFill, 0, 2));
    }
    {
        SCOPED_TRACE("ping-pong with the right side at 200 %: repeats after 8.5 times the time are left out");
        // Repeats at 1, 3, 4, 6 and 7 times 375 ms fit; the next at 9 and 10 times do not.
        Subject subject(8, { { DelayPlugin::mode, 1 },
                             { DelayPlugin::rtime, 200 },
                             { DelayPlugin::feedback, 95 },
                             { DelayPlugin::mix, 100 } });
        const auto image = subject.render();
        const int x0 = (int)plot.getX() + 4, x1 = (int)plot.getRight();
        EXPECT_EQ(runsOnRow(image, row, x0, x1, visual::accent), 3);
        EXPECT_EQ(runsOnRow(image, row, x0, x1, orange), 2);
    }
}

TEST(EffectVisual, SaturationCurveFollowsTheMix)
{
    const auto plot = plotOf(900, 230);
    // The unity line's point for an input of 1.2: nine tenths of the way up the diagonal.
    const float ux = plot.getX() + 0.9f * plot.getWidth(), uy = plot.getBottom() - 0.9f * plot.getHeight();

    Subject dry(9, { { SaturationPlugin::mix, 0 }, { SaturationPlugin::drive, 24 } });
    EXPECT_TRUE(colourNear(dry.render(), ux, uy, visual::accent, 1, 6));

    Subject wet(9, { { SaturationPlugin::mix, 100 }, { SaturationPlugin::drive, 24 } });
    const auto image = wet.render();
    EXPECT_FALSE(colourNear(image, ux, uy, visual::accent, 1, 40));
    // Driven 24 dB into the tube curve and scaled back by 0.5 x 15.85 + 0.5, the curve runs flat at
    // the waveshaper's output over that gain.
    const float driveGain = std::pow(10.0f, 24.0f / 20.0f);
    const float level = drovane::fx::saturate(drovane::fx::SaturationMode::Tube, driveGain * 1.2f) /
                        (0.5f * driveGain + 0.5f);
    ASSERT_LT(level, 0.3f);
    const float flat = plot.getBottom() - plot.getHeight() * (level + 1.5f) / 3.0f;
    EXPECT_TRUE(colourNear(image, ux, flat, visual::accent, 2, 6));
}

TEST(EffectVisual, WidthOpensTheStereoFieldAndMarksMonoBassAndDoubler)
{
    const auto plot = plotOf(900, 230);
    const float cx = plot.getCentreX(), base = plot.getBottom() - 4.0f;
    const float radius = std::min(plot.getHeight() - 10.0f, 0.45f * plot.getWidth());
    const auto at = [&](float degrees, float share)
    {
        const float a = juce::degreesToRadians(degrees);
        return juce::Point<float>(cx + share * radius * std::sin(a), base - share * radius * std::cos(a));
    };
    const auto field = over(cardFill, visual::accent.withAlpha(0.25f));

    struct Case
    {
        float width;
        float degrees;
        bool inside;
    };
    // 100 % opens +-45 degrees, 200 % a half disc, 0 % nothing.
    for (const auto& c :
         { Case{ 100, 20, true }, Case{ 100, -20, true }, Case{ 100, 60, false }, Case{ 200, 80, true },
           Case{ 200, -80, true }, Case{ 0, 20, false }, Case{ 50, 15, true }, Case{ 50, 30, false } })
    {
        SCOPED_TRACE(juce::String(c.width) + " % at " + juce::String(c.degrees));
        Subject subject(10, { { WidthPlugin::width, c.width } });
        const auto point = at(c.degrees, 0.6f);
        EXPECT_EQ(colourNear(subject.render(), point.x, point.y, field, 0, 4), c.inside);
    }

    const auto markerPoint = at(0.0f, 0.2f);
    Subject below(10, { { WidthPlugin::mono, 19 } });
    EXPECT_FALSE(colourNear(below.render(), markerPoint.x, markerPoint.y, marker, 0, 4));
    Subject mono(10, { { WidthPlugin::mono, 20 } });
    EXPECT_TRUE(colourNear(mono.render(), markerPoint.x, markerPoint.y, marker, 0, 4));

    // The doubled voices sit 76.5 degrees either side, at 0.8 of the radius.
    for (const float doubler : { 0.0f, 100.0f })
    {
        Subject subject(10, { { WidthPlugin::doubler, doubler } });
        const auto image = subject.render();
        const auto dot = orange.withAlpha(0.95f);
        for (const float side : { -76.5f, 76.5f })
        {
            const auto centre = at(side, 0.8f);
            EXPECT_EQ(colourNear(image, centre.x, centre.y, over(cardFill, dot), 0, 6), doubler > 0.0f)
                << doubler << " % at " << side;
        }
    }
}
