#include "dynamics/ui/DynamicsVisual.h"

#include "framework/JuceCompat.h"
#include "framework/PluginKind.h"
#include "framework/ViewCard.h"
#include "framework/dsp/SampleRate.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr int gate = static_cast<int>(PluginKind::gate);
constexpr int deEsser = static_cast<int>(PluginKind::deEsser);
constexpr int limiter = static_cast<int>(PluginKind::limiter);
constexpr int compressor = static_cast<int>(PluginKind::compressor);

const juce::Colour titleColour{ 0xffb8cbd3 };
const juce::Colour gridColour{ 0xff2b3b48 };
const juce::Colour gridLabelColour{ 0xff8296a1 };
const juce::Colour unityColour{ 0xff53646e };
const juce::Colour trackColour{ 0xff223440 };
const juce::Colour valueColour{ 0xffd8e6e9 };
const juce::Colour captionColour{ 0xff91a8b0 };

constexpr int curvePoints = 201;
constexpr float lowestCutFrequency = 200.0f;
constexpr float cutFrequencySpan = 80.0f; // 200 Hz ... 16 kHz
constexpr float cutDepth = 24.0f;         // the de-esser plot's level axis, 0 ... -24 dB

float rawValue(const juce::AudioProcessorValueTreeState& tree, const char* id, float absent)
{
    if (const auto* value = tree.getRawParameterValue(id))
        return value->load(std::memory_order_relaxed);
    return absent;
}

/** x of a level on the -80 ... 0 dB axis, and y likewise. */
float levelX(juce::Rectangle<float> plot, float db)
{
    return plot.getX() + (db + 80.0f) / 80.0f * plot.getWidth();
}
float levelY(juce::Rectangle<float> plot, float db)
{
    return plot.getBottom() - (db + 80.0f) / 80.0f * plot.getHeight();
}
} // namespace

DynamicsVisual::DynamicsVisual(juce::AudioProcessorValueTreeState& tree, int kindIn,
                               const std::atomic<float>* reading, std::function<double()> rateFunction,
                               juce::Colour accent)
    : valueTreeState(tree), kind(kindIn), reductionSource(reading),
      sampleRateFunction(std::move(rateFunction)), accentColour(accent)
{
}

DynamicsVisual::~DynamicsVisual() = default;

//==============================================================================
DynamicsVisual::Layout DynamicsVisual::layoutFor(juce::Rectangle<float> localBounds)
{
    Layout layout;
    layout.frame = localBounds.reduced(1.0f);
    if (layout.frame.getWidth() < 175.0f || layout.frame.getHeight() < 100.0f)
        return layout;

    auto inner = layout.frame.reduced(16.0f, 12.0f);
    layout.title = inner.removeFromTop(22.0f);
    layout.showsTitle = true;

    layout.meterColumn = inner.removeFromRight(layout.frame.getWidth() >= 340.0f ? 90.0f : 60.0f);
    inner.removeFromRight(16.0f);

    // Room for the level labels on the left and the axis labels below.
    layout.plot =
        inner.withTrimmedLeft(25.0f).withTrimmedTop(3.0f).withTrimmedRight(5.0f).withTrimmedBottom(20.0f);
    layout.showsPlot = layout.plot.getWidth() >= 60.0f && layout.plot.getHeight() >= 35.0f;
    return layout;
}

DynamicsVisual::MeterLayout DynamicsVisual::meterLayoutFor(juce::Rectangle<float> column)
{
    const float top = column.getY() + 4.0f;
    const float h1 = std::max(0.0f, std::max(0.0f, column.getHeight() - 4.0f) - 8.0f);
    const float valueH = std::min(h1, 30.0f);
    const float rest = h1 - valueH;
    const float inset = 0.33f * column.getWidth();

    MeterLayout layout;
    layout.track = { column.getX() + inset, top + 5.0f, std::max(0.0f, column.getWidth() - 2.0f * inset),
                     std::max(0.0f, rest - 10.0f) };
    const float captionH = std::min(rest, 13.0f);
    layout.caption = { column.getX(), top + rest - captionH, column.getWidth(), captionH };
    layout.value = { column.getX(), top + h1 - valueH, column.getWidth(), valueH };
    return layout;
}

const char* DynamicsVisual::titleFor(int kind)
{
    switch (kind)
    {
        case gate:
            return "EXPANSION - CLOSED STATE";
        case deEsser:
            return "LIVE BAND REDUCTION";
        case limiter:
            return "LIMITER - IDEAL STEADY STATE";
        default:
            return "COMPRESSION - STEADY STATE";
    }
}

float DynamicsVisual::meterScale(int kind)
{
    return kind == gate ? 80.0f : kind == deEsser ? 24.0f : 36.0f;
}

juce::String DynamicsVisual::reductionText(float reductionDb)
{
    return juce::String(reductionDb, 1) + " dB";
}

float DynamicsVisual::shownReduction() const
{
    const float reading =
        reductionSource != nullptr ? reductionSource->load(std::memory_order_relaxed) : 0.0f;
    return std::isnan(reading) ? 0.0f : std::max(reading, 0.0f);
}

double DynamicsVisual::drawingSampleRate() const
{
    const double fs = sampleRateFunction ? sampleRateFunction() : 48000.0;
    return std::isfinite(fs) ? std::clamp(fs, 8000.0, quenlow::highestSampleRate) : 8000.0;
}

//==============================================================================
DynamicsVisual::CurveSettings DynamicsVisual::readCurveSettings() const
{
    CurveSettings s;
    s.threshold = rawValue(valueTreeState, "threshold", -18.0f);
    s.ratio = std::max(rawValue(valueTreeState, "ratio", 1.0f), 1.0f);
    s.knee = std::max(rawValue(valueTreeState, "knee", 0.0f), 0.0f);
    s.range = std::max(rawValue(valueTreeState, "range", 0.0f), 0.0f);
    s.makeup = rawValue(valueTreeState, "makeup", 0.0f);
    s.mix = juce::jlimit(0.0f, 1.0f, rawValue(valueTreeState, "mix", 100.0f) * 0.01f);
    s.input = rawValue(valueTreeState, "input", 0.0f);
    s.ceiling = rawValue(valueTreeState, "ceiling", 0.0f);
    return s;
}

float DynamicsVisual::curveOutput(int kind, const CurveSettings& s, float in)
{
    switch (kind)
    {
        case compressor:
        {
            // The soft knee follows the compressor's own gain computer.
            const float over = in - s.threshold;
            const float slope = 1.0f - 1.0f / s.ratio;
            const float halfKnee = s.knee * 0.5f;
            float reduction = 0.0f;
            if (s.knee > 1e-4f && over > -halfKnee && over < halfKnee)
                reduction = slope * (over + halfKnee) * (over + halfKnee) / (2.0f * s.knee);
            else if (over >= halfKnee)
                reduction = over * slope;
            const float gain = std::pow(10.0f, (s.makeup - reduction) / 20.0f);
            return 20.0f * std::log10(std::max(gain * s.mix + 1.0f - s.mix, 1e-9f)) + in;
        }
        case gate:
            return in - std::min(std::max((s.threshold - in) * (s.ratio - 1.0f), 0.0f), s.range);
        case limiter:
            return std::min(s.ceiling, in + s.input);
        default:
            return in;
    }
}

DynamicsVisual::CutSettings DynamicsVisual::readCutSettings(float reductionDb) const
{
    CutSettings s;
    s.sampleRate = drawingSampleRate();
    const float fs = (float)s.sampleRate;

    const float f = rawValue(valueTreeState, "freq", 6500.0f);
    const float q = rawValue(valueTreeState, "q", 1.0f);
    const float g = -reductionDb;

    using drovane::SmoothedBiquad;
    const float rate = SmoothedBiquad::boundRate(s.sampleRate);
    s.frequency = SmoothedBiquad::boundFrequency(
        f < lowestCutFrequency ? lowestCutFrequency : std::min(f, 0.45f * fs), rate);
    s.q = SmoothedBiquad::boundQ(q < 0.25f ? 0.25f : std::min(q, 8.0f));
    s.gainDb = std::max(SmoothedBiquad::boundGain(g), -36.0f);
    s.coefficients = SmoothedBiquad::peaking(s.frequency, s.q, s.gainDb, rate);
    return s;
}

double DynamicsVisual::cutResponseDb(const drovane::SmoothedBiquad::Coefficients& c, double frequency,
                                     double sampleRate)
{
    const double w =
        juce::MathConstants<double>::twoPi * std::min(0.499 * sampleRate, frequency) / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    const auto numerator = (double)c.b0 + (double)c.b1 * z1 + (double)c.b2 * z2;
    const auto denominator = 1.0 + (double)c.a1 * z1 + (double)c.a2 * z2;
    return 20.0 * std::log10(std::max(std::abs(numerator) / std::abs(denominator), 1e-10));
}

//==============================================================================
void DynamicsVisual::paint(juce::Graphics& g)
{
    visual::drawCard(g, getLocalBounds());

    const auto layout = layoutFor(getLocalBounds().toFloat());
    if (! layout.showsTitle)
        return;

    g.setFont(juce::FontOptions(11.0f, juce::Font::bold));
    g.setColour(titleColour);
    g.drawText(titleFor(kind), layout.title, juce::Justification::centredLeft, true);

    if (! layout.showsPlot)
        return;

    const float reduction = shownReduction();
    drawGrid(g, layout.plot);
    if (kind == deEsser)
        drawDeEsser(g, layout.plot, reduction);
    else
        drawTransfer(g, layout.plot);
    drawMeter(g, layout.meterColumn, reduction);
}

void DynamicsVisual::drawGrid(juce::Graphics& g, juce::Rectangle<float> plot) const
{
    g.setFont(juce::FontOptions(9.0f, juce::Font::plain));

    for (int v = -80; v <= 0; v += 20)
    {
        const float x = levelX(plot, (float)v), y = levelY(plot, (float)v);
        g.setColour(gridColour);
        g.drawVerticalLine(juce::roundToInt(x), plot.getY(), plot.getBottom());
        g.drawHorizontalLine(juce::roundToInt(y), plot.getX(), plot.getRight());

        if (kind != deEsser)
        {
            g.setColour(gridLabelColour);
            g.drawText(juce::String(v), juce::Rectangle<float>(plot.getX() - 25.0f, y - 6.0f, 22.0f, 12.0f),
                       juce::Justification::centredRight, false);
            g.drawText(juce::String(v),
                       juce::Rectangle<float>(x - 14.0f, plot.getBottom() + 3.0f, 28.0f, 12.0f),
                       juce::Justification::centred, false);
        }
    }

    if (kind == deEsser)
    {
        // A logarithmic axis from 200 Hz to 16 kHz, labelled at 200 * 80^(k/4).
        static const char* const frequencies[] = { "200", "600", "1.8k", "5.3k", "16k" };
        g.setColour(gridLabelColour);
        for (int k = 0; k <= 4; ++k)
            g.drawText(frequencies[k],
                       juce::Rectangle<float>(plot.getX() + (float)k / 4.0f * plot.getWidth() - 17.0f,
                                              plot.getBottom() + 3.0f, 34.0f, 12.0f),
                       juce::Justification::centred, false);
        g.drawText("0", juce::Rectangle<float>(plot.getX() - 25.0f, plot.getY() - 6.0f, 22.0f, 12.0f),
                   juce::Justification::centredRight, false);
        g.drawText("-24", juce::Rectangle<float>(plot.getX() - 25.0f, plot.getBottom() - 6.0f, 22.0f, 12.0f),
                   juce::Justification::centredRight, false);
    }
}

void DynamicsVisual::strokeCurve(juce::Graphics& g, const juce::Path& curve) const
{
    g.setColour(accentColour.withAlpha(0.16f));
    g.strokePath(curve,
                 juce::PathStrokeType(6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour(accentColour);
    g.strokePath(curve,
                 juce::PathStrokeType(2.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void DynamicsVisual::drawTransfer(juce::Graphics& g, juce::Rectangle<float> plot) const
{
    const auto settings = readCurveSettings();

    juce::Path unity;
    unity.startNewSubPath(plot.getX(), plot.getBottom());
    unity.lineTo(plot.getRight(), plot.getY());
    juce::Path dashedUnity;
    const float dashes[] = { 4.0f, 4.0f };
    juce::PathStrokeType(1.0f).createDashedStroke(dashedUnity, unity, dashes, 2);
    g.setColour(unityColour);
    g.fillPath(dashedUnity);

    juce::Path curve;
    for (int i = 0; i < curvePoints; ++i)
    {
        const float in = (float)i * 80.0f / 200.0f - 80.0f;
        const float out = juce::jlimit(-80.0f, 0.0f, curveOutput(kind, settings, in));
        const juce::Point<float> point(levelX(plot, in), levelY(plot, out));
        if (i == 0)
            curve.startNewSubPath(point);
        else
            curve.lineTo(point);
    }

    {
        juce::Graphics::ScopedSaveState saved(g);
        g.reduceClipRegion(plot.toNearestInt());
        strokeCurve(g, curve);
    }

    if (kind == compressor || kind == gate)
    {
        g.setColour(accentColour.withAlpha(0.5f));
        g.drawVerticalLine((int)levelX(plot, juce::jlimit(-80.0f, 0.0f, settings.threshold)), plot.getY(),
                           plot.getBottom());
    }
}

void DynamicsVisual::drawDeEsser(juce::Graphics& g, juce::Rectangle<float> plot, float reductionDb) const
{
    const auto cut = readCutSettings(reductionDb);

    juce::Path curve;
    for (int i = 0; i < curvePoints; ++i)
    {
        const float frequency = lowestCutFrequency * std::pow(cutFrequencySpan, (float)i / 200.0f);
        const double db =
            juce::jlimit(-(double)cutDepth, 0.0, cutResponseDb(cut.coefficients, frequency, cut.sampleRate));
        const juce::Point<float> point(plot.getX() + (float)i / 200.0f * plot.getWidth(),
                                       plot.getBottom() -
                                           (float)((db + cutDepth) / cutDepth) * plot.getHeight());
        if (i == 0)
            curve.startNewSubPath(point);
        else
            curve.lineTo(point);
    }
    strokeCurve(g, curve);
}

void DynamicsVisual::drawMeter(juce::Graphics& g, juce::Rectangle<float> column, float reductionDb) const
{
    const auto layout = meterLayoutFor(column);

    g.setColour(trackColour);
    g.fillRoundedRectangle(layout.track, 4.0f);

    // The bar grows downward from the top of the track.
    const float fraction = juce::jlimit(0.0f, 1.0f, reductionDb / meterScale(kind));
    if (fraction > 0.0f)
    {
        const auto fill = layout.track.withHeight(std::max(0.0f, layout.track.getHeight() * fraction));
        g.setGradientFill(juce::ColourGradient(accentColour, fill.getX(), fill.getY(),
                                               accentColour.darker(0.45f), fill.getX(), fill.getBottom(),
                                               false));
        g.fillRoundedRectangle(fill, 4.0f);
    }

    g.setFont(juce::FontOptions(13.0f, juce::Font::bold));
    g.setColour(valueColour);
    g.drawText(reductionText(reductionDb), layout.value, juce::Justification::centred, false);

    g.setFont(juce::FontOptions(9.0f, juce::Font::plain));
    g.setColour(captionColour);
    g.drawText("REDUCTION", layout.caption, juce::Justification::centred, false);
}
