#include "meter/ui/MeterVisual.h"

#include "framework/Theme.h"

#include <cmath>

namespace
{
const juce::Colour barBackground{ 0xff263b49 };
const juce::Colour peakWarning{ 0xffffa35b };

constexpr const char* labels[] = { "MOMENTARY", "SHORT-TERM", "INTEGRATED", "SAMPLE PEAK" };
constexpr int peakColumn = 3;

/** Anything at or below this is shown as no value. */
constexpr float noReading = -200.0f;

float sanitised(float reading)
{
    return std::isfinite(reading) ? reading : noReading;
}
} // namespace

MeterVisual::MeterVisual(const std::array<std::atomic<float>, 4>& readings)
    : values{ &readings[0], &readings[1], &readings[2], &readings[3] }
{
}

MeterVisual::~MeterVisual() = default;

juce::String MeterVisual::valueText(float reading)
{
    const float v = sanitised(reading);
    return v < -99.0f ? juce::String("--") : juce::String(v, 1);
}

float MeterVisual::barFraction(float reading)
{
    return juce::jlimit(0.0f, 1.0f, (sanitised(reading) + 60.0f) / 60.0f);
}

void MeterVisual::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const auto card = bounds.reduced(1.0f);
    g.setColour(visual::panel);
    g.fillRoundedRectangle(card, 10.0f);
    g.setColour(visual::outline);
    g.drawRoundedRectangle(card, 10.0f, 1.0f);

    // Every strip takes what is left, so a small view loses its rows from the bottom up; a row
    // with no height left draws nothing.
    auto content = bounds.reduced(22.0f);

    const auto titleRow = content.removeFromTop(26.0f);
    const auto subtitleRow = content.removeFromTop(19.0f);
    if (titleRow.getHeight() > 0.0f)
    {
        g.setColour(visual::text);
        g.setFont(juce::FontOptions(17.0f, juce::Font::bold));
        g.drawText("LOUDNESS OVERVIEW", titleRow, juce::Justification::left, true);
    }
    if (subtitleRow.getHeight() > 0.0f)
    {
        g.setColour(visual::muted);
        g.setFont(juce::FontOptions(12.0f, juce::Font::plain));
        g.drawText("Loudness estimates  |  sample peak", subtitleRow, juce::Justification::left, true);
    }
    content.removeFromTop(15.0f);

    const auto labelRow = content.removeFromTop(20.0f);
    const auto valueRow = content.removeFromTop(35.0f);
    const auto unitRow = content.removeFromTop(20.0f);
    content.removeFromTop(8.0f);
    const auto barRow = content.removeFromTop(10.0f);

    const float columnWidth = content.getWidth() / 4.0f;
    for (int i = 0; i < 4; ++i)
    {
        const float v = sanitised(values[(size_t)i]->load(std::memory_order_relaxed));

        const float innerX = content.getX() + (float)i * columnWidth + 8.0f;
        const float innerWidth = std::max(0.0f, columnWidth - 16.0f);
        const float barX = innerX + 4.0f;
        const float barWidth = std::max(0.0f, innerWidth - 8.0f);

        if (labelRow.getHeight() > 0.0f)
        {
            g.setColour(visual::muted);
            g.setFont(juce::FontOptions(11.0f, juce::Font::bold));
            g.drawFittedText(labels[i],
                             juce::Rectangle<float>(innerX, labelRow.getY(), innerWidth, labelRow.getHeight())
                                 .toNearestInt(),
                             juce::Justification::centred, 1);
        }
        if (valueRow.getHeight() > 0.0f)
        {
            g.setColour(visual::text);
            g.setFont(juce::FontOptions(26.0f, juce::Font::bold));
            g.drawText(valueText(v),
                       juce::Rectangle<float>(innerX, valueRow.getY(), innerWidth, valueRow.getHeight()),
                       juce::Justification::centred, true);
        }
        if (unitRow.getHeight() > 0.0f)
        {
            g.setColour(visual::muted);
            g.setFont(juce::FontOptions(11.0f, juce::Font::plain));
            g.drawText(i == peakColumn ? "dBFS" : "LUFS est.",
                       juce::Rectangle<float>(innerX, unitRow.getY(), innerWidth, unitRow.getHeight()),
                       juce::Justification::centred, true);
        }
        if (barRow.getHeight() > 0.0f)
        {
            g.setColour(barBackground);
            g.fillRoundedRectangle(barX, barRow.getY(), barWidth, barRow.getHeight(), 5.0f);

            const float fill = std::max(0.0f, barWidth * barFraction(v));
            if (fill > 0.0f)
            {
                g.setColour(i == peakColumn && v > -1.0f ? peakWarning : visual::accent);
                g.fillRoundedRectangle(barX, barRow.getY(), fill, barRow.getHeight(), 5.0f);
            }
        }
    }
}
