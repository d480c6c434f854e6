#include "dynamics/ui/CompressionHistoryView.h"

#include "framework/JuceCompat.h"
#include "framework/ViewCard.h"

#include <cstring>

namespace
{
const juce::Colour titleColour{ 0xffb8cbd3 };
const juce::Colour levelGridColour{ 0xff2b3b48 };
const juce::Colour timeGridColour{ 0xff243743 };
const juce::Colour labelColour{ 0xff8296a1 };
const juce::Colour inputColour{ 0xff849baa };
const juce::Colour outputColour{ 0xff56e0d1 };
const juce::Colour reductionColour{ 0xffffb36d };

constexpr float lowestLevel = -72.0f;     // dBFS at the bottom of the level scale
constexpr float deepestReduction = 36.0f; // dB at the bottom of the reduction scale
} // namespace

CompressionHistoryView::CompressionHistoryView(CompressionHistory& historyIn)
    : history(historyIn), lastSequence(historyIn.openView())
{
    startTimerHz(30);
    setInterceptsMouseClicks(false, false);
}

CompressionHistoryView::~CompressionHistoryView()
{
    // No poll may run once the writer has been told that nobody reads any more.
    stopTimer();
    history.closeView();
}

void CompressionHistoryView::clearPoints() noexcept
{
    head = 0;
    count = 0;
}

void CompressionHistoryView::append(const CompressionHistory::Point& point) noexcept
{
    if (count < capacity)
    {
        points[(head + count) % capacity] = point;
        ++count;
    }
    else
    {
        points[head] = point;
        head = (head + 1) % capacity;
    }
}

void CompressionHistoryView::timerCallback()
{
    if (history.readNewEntries(
            lastSequence, [this] { clearPoints(); },
            [this](const CompressionHistory::Point& point) { append(point); }))
        repaint();
}

//==============================================================================
juce::Rectangle<float> CompressionHistoryView::plotFor(juce::Rectangle<float> localBounds)
{
    auto area = localBounds.reduced(1.0f).reduced(16.0f, 12.0f);
    area.removeFromTop(22.0f); // title
    area.removeFromTop(17.0f); // legend
    return area.withTrimmedLeft(30.0f).withTrimmedRight(32.0f).withTrimmedTop(4.0f).withTrimmedBottom(20.0f);
}

bool CompressionHistoryView::plotIsDrawn(juce::Rectangle<float> plot)
{
    return plot.getWidth() >= 40.0f && plot.getHeight() >= 20.0f;
}

float CompressionHistoryView::pointX(juce::Rectangle<float> plot, std::size_t i, std::size_t n)
{
    return plot.getRight() - (float)(n - 1 - i) * plot.getWidth() / (float)(capacity - 1);
}

float CompressionHistoryView::levelY(juce::Rectangle<float> plot, float levelDb)
{
    const float v = juce::jlimit(lowestLevel, 0.0f, levelDb);
    return plot.getBottom() - plot.getHeight() * (v - lowestLevel) / -lowestLevel;
}

float CompressionHistoryView::reductionY(juce::Rectangle<float> plot, float reductionDb)
{
    return plot.getY() + plot.getHeight() * std::min(std::max(reductionDb / deepestReduction, 0.0f), 1.0f);
}

//==============================================================================
void CompressionHistoryView::drawLegend(juce::Graphics& g, juce::Rectangle<float>& row, juce::Colour colour,
                                        const char* text)
{
    const float width = std::min((float)std::strlen(text) * 6.5f + 30.0f, row.getWidth());
    auto item = row.removeFromLeft(width);
    const auto swatch = item.removeFromLeft(std::min(item.getWidth(), 13.0f));
    item.removeFromLeft(std::min(item.getWidth(), 5.0f));

    g.setColour(colour);
    g.fillRoundedRectangle(juce::Rectangle<float>(swatch.getX(), row.getY() + 6.0f, swatch.getWidth(), 3.0f),
                           1.5f);

    g.setColour(titleColour);
    g.drawText(text, item, juce::Justification::centredLeft, true);
}

void CompressionHistoryView::paint(juce::Graphics& g)
{
    const auto frame = visual::drawCard(g, getLocalBounds());
    auto area = frame.reduced(16.0f, 12.0f);

    g.setFont(juce::FontOptions(11.0f, juce::Font::bold));
    g.setColour(titleColour);
    g.drawText("SIGNAL HISTORY - 8 SECONDS OF AUDIO", area.removeFromTop(22.0f),
               juce::Justification::centredLeft, true);

    auto legend = area.removeFromTop(17.0f);
    g.setFont(juce::FontOptions(10.0f, juce::Font::plain));
    drawLegend(g, legend, inputColour, "INPUT PEAK");
    drawLegend(g, legend, outputColour, "OUTPUT PEAK");
    drawLegend(g, legend, reductionColour, "GAIN REDUCTION (PRE-MIX)");

    const auto plot = plotFor(getLocalBounds().toFloat());
    if (! plotIsDrawn(plot))
        return;

    const float x0 = plot.getX(), y0 = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const float right = plot.getRight(), bottom = plot.getBottom();

    g.setFont(juce::FontOptions(9.0f, juce::Font::plain));
    for (int k = 0; k <= 4; ++k)
    {
        const float y = y0 + h * (float)k / 4.0f;
        g.setColour(levelGridColour);
        g.drawHorizontalLine((int)y, x0, right);
        g.setColour(labelColour);
        g.drawText(juce::String(-18 * k), juce::Rectangle<float>(x0 - 29.0f, y - 7.0f, 26.0f, 14.0f),
                   juce::Justification::centredRight, false);
        g.drawText(juce::String(9 * k), juce::Rectangle<float>(right + 3.0f, y - 7.0f, 25.0f, 14.0f),
                   juce::Justification::centredLeft, false);
    }

    for (int j = 0; j <= 4; ++j)
    {
        const float x = x0 + w * (float)j / 4.0f;
        g.setColour(timeGridColour);
        g.drawVerticalLine((int)x, y0, bottom);
        g.setColour(labelColour);
        g.drawText(j < 4 ? juce::String(2 * j - 8) + "s" : juce::String("now"),
                   juce::Rectangle<float>(x - 16.0f, bottom + 3.0f, 32.0f, 14.0f),
                   juce::Justification::centred, false);
    }

    if (count == 0)
    {
        g.setFont(juce::FontOptions(12.0f, juce::Font::plain));
        g.setColour(labelColour);
        g.drawText("Waiting for audio", plot, juce::Justification::centred, false);
        return;
    }

    juce::Path input, output, reduction;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& point = getPoint(i);
        const float x = pointX(plot, i, count);
        if (i == 0)
        {
            input.startNewSubPath(x, levelY(plot, point.inputDb));
            output.startNewSubPath(x, levelY(plot, point.outputDb));
            reduction.startNewSubPath(x, reductionY(plot, point.reductionDb));
        }
        else
        {
            input.lineTo(x, levelY(plot, point.inputDb));
            output.lineTo(x, levelY(plot, point.outputDb));
            reduction.lineTo(x, reductionY(plot, point.reductionDb));
        }
    }

    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(plot.toNearestInt());
    g.setColour(inputColour);
    g.strokePath(input, juce::PathStrokeType(1.3f));
    g.setColour(outputColour);
    g.strokePath(output, juce::PathStrokeType(1.8f));
    g.setColour(reductionColour);
    g.strokePath(reduction, juce::PathStrokeType(1.8f));
}
