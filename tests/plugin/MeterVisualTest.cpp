#include "meter/ui/MeterVisual.h"
#include "ViewTestSupport.h"
#include "framework/Theme.h"

#include <gtest/gtest.h>

#include <limits>

using namespace testing_support;

namespace
{
const juce::Colour barBackground{ 0xff263b49 };
const juce::Colour peakWarning{ 0xffffa35b };
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

/** The four readings as the processor publishes them, with a view over them. */
struct Panel
{
    Panel(float momentary, float shortTerm, float integrated, float peak)
    {
        const float v[] = { momentary, shortTerm, integrated, peak };
        for (size_t i = 0; i < 4; ++i)
            readings[i].store(v[i]);
    }

    std::array<std::atomic<float>, 4> readings;
    MeterVisual view{ readings };
};

// At the editor's default size the display is 800 x 219: content from (22, 22), columns 189 px
// wide, bars 165 px wide from 12 px into each column, on the row 165 to 175.
constexpr int barY = 170;
float barX(int column)
{
    return 22.0f + 189.0f * (float)column + 12.0f;
}
constexpr float barWidth = 165.0f;
} // namespace

TEST(MeterVisual, NumbersShowOneDecimalAndDashesBelowMinus99)
{
    struct Case
    {
        float reading;
        const char* text;
    };
    for (const auto& c :
         { Case{ -200.0f, "--" }, Case{ notANumber, "--" }, Case{ infinity, "--" }, Case{ -infinity, "--" },
           Case{ -99.05f, "--" }, Case{ -99.0f, "-99.0" }, Case{ -23.04f, "-23.0" }, Case{ -0.5f, "-0.5" },
           Case{ 3.2f, "3.2" }, Case{ 0.0f, "0.0" }, Case{ -14.96f, "-15.0" } })
    {
        SCOPED_TRACE(c.reading);
        EXPECT_EQ(MeterVisual::valueText(c.reading), c.text);
    }
}

TEST(MeterVisual, BarsSpanMinus60To0)
{
    struct Case
    {
        float reading, fraction;
    };
    for (const auto& c : { Case{ -200.0f, 0.0f }, Case{ notANumber, 0.0f }, Case{ infinity, 0.0f },
                           Case{ -60.0f, 0.0f }, Case{ -75.0f, 0.0f }, Case{ -23.04f, 0.616f },
                           Case{ -30.0f, 0.5f }, Case{ 0.0f, 1.0f }, Case{ 3.2f, 1.0f } })
    {
        SCOPED_TRACE(c.reading);
        EXPECT_NEAR(MeterVisual::barFraction(c.reading), c.fraction, 1e-3f);
    }
}

TEST(MeterVisual, DrawsEachColumnsBarInItsColour)
{
    Panel panel(-23.04f, -200.0f, notANumber, -0.5f);
    const auto image = renderView(panel.view, 800, 219);

    // Momentary: accent up to 0.616 of the bar, background after it.
    const float end = barX(0) + 0.616f * barWidth;
    EXPECT_TRUE(sameColour(image.getPixelAt((int)end - 6, barY), visual::accent));
    EXPECT_TRUE(sameColour(image.getPixelAt((int)end + 6, barY), barBackground));

    // No reading and a non-finite one: empty bars.
    for (const int column : { 1, 2 })
        for (const float share : { 0.05f, 0.5f, 0.95f })
            EXPECT_TRUE(
                sameColour(image.getPixelAt((int)(barX(column) + share * barWidth), barY), barBackground))
                << column << " at " << share;

    // A peak above -1 dBFS warns.
    EXPECT_TRUE(sameColour(image.getPixelAt((int)(barX(3) + 0.5f * barWidth), barY), peakWarning));
    EXPECT_TRUE(sameColour(image.getPixelAt((int)(barX(3) + 0.98f * barWidth), barY), peakWarning));

    // -1.0 exactly does not, nor does a loudness reading of -0.5.
    Panel calm(-0.5f, -200.0f, -200.0f, -1.0f);
    const auto calmImage = renderView(calm.view, 800, 219);
    EXPECT_TRUE(sameColour(calmImage.getPixelAt((int)(barX(3) + 0.5f * barWidth), barY), visual::accent));
    EXPECT_TRUE(sameColour(calmImage.getPixelAt((int)(barX(0) + 0.5f * barWidth), barY), visual::accent));
}

TEST(MeterVisual, ValuesAboveZeroFillTheBarWithoutOverflowing)
{
    Panel panel(3.2f, 3.2f, 3.2f, 3.2f);
    const auto image = renderView(panel.view, 800, 219);
    for (int column = 0; column < 4; ++column)
    {
        const auto fill = column == 3 ? peakWarning : visual::accent;
        EXPECT_TRUE(sameColour(image.getPixelAt((int)(barX(column) + barWidth) - 4, barY), fill));
        EXPECT_TRUE(sameColour(image.getPixelAt((int)(barX(column) + barWidth) + 3, barY), visual::panel));
    }
}

TEST(MeterVisual, ASmallViewLosesItsRowsFromTheBottomUp)
{
    Panel panel(-10.0f, -10.0f, -10.0f, -10.0f);
    const auto isBar = [](juce::Colour c)
    { return sameColour(c, barBackground, 0) || sameColour(c, visual::accent, 20); };
    const auto isText = [](juce::Colour c) { return sameColour(c, visual::text, 60); };

    struct Case
    {
        int width, height;
        bool bars, numbers;
    };
    // 44 px of margins, then 26 + 19 + 15 for the title block; labels 20, values 35, units 20, a gap of
    // 8 and the bars 10.
    for (const auto& c :
         { Case{ 800, 219, true, true }, Case{ 800, 190, true, true }, Case{ 800, 186, false, true },
           Case{ 800, 140, false, true }, Case{ 800, 110, false, false }, Case{ 60, 40, false, false },
           Case{ 0, 0, false, false } })
    {
        SCOPED_TRACE(juce::String(c.width) + " x " + juce::String(c.height));
        const auto image = renderView(panel.view, c.width, c.height);
        const auto inside = juce::Rectangle<int>(c.width, c.height).reduced(3);
        // Clear of the card's rounded frame, whose blend with the panel may match the bar colour.
        EXPECT_EQ(countPixels(image, inside.reduced(9), isBar) > 0, c.bars);
        const auto below = inside.withTrimmedTop(22 + 26 + 19);
        EXPECT_EQ(countPixels(image, below, isText) > 0, c.numbers);
    }
}
