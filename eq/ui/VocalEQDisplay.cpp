/*
 * Draws the equaliser's response curve, band handles, grid and scale, and the analyser's pre and
 * post traces, and lets the handles be dragged to set frequency and gain parameters. The card,
 * grid and scale are rendered into `backdrop` once per size. `paintPlot` draws the plot area,
 * which the opaque `plotLayer` child covers: it copies the backdrop, rasterises the traces
 * straight into `composed`, and lays the labels, curve and handles over them, either from a cached
 * `overlay` image or by drawing them directly. A 24 Hz timer feeds the analyser and compares a
 * snapshot of every drawn value. It then repaints either the whole layer or only the stretches
 * where the traces moved.
 */
#include "eq/ui/VocalEQDisplay.h"

#include "framework/JuceCompat.h"
#include "framework/dsp/SampleRate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
using drovane::SmoothedBiquad;

const juce::Colour cardTop{ 0xff101d2a };
const juce::Colour cardBottom{ 0xff09131d };
const juce::Colour cardOutline{ 0xff2a4150 };
const juce::Colour gridColour{ 0xff243743 };
const juce::Colour zeroLineColour{ 0xff50677a };
const juce::Colour labelColour{ 0xff8598a7 };
const juce::Colour fillColour{ 0x223bd5c7 };
const juce::Colour curveColour{ 0xff61e4d5 };
const juce::Colour handleBody{ 0xff09131d };

constexpr float cardCorner = 12.0f;
constexpr float scaleDb = 24.0f;
constexpr float lowestFrequency = 20.0f;
constexpr float highestFrequency = 20000.0f;
constexpr float lnThousand = 6.9077554f;

// log10(f / 20) / 3 for the grid's frequencies 20, 50, 100, 200, 500, 1k, 2k, 5k and 10k; 20k is the edge.
constexpr float gridPositions[] = { 0.0f,        0.13264666f, 0.23299f,    0.33333334f, 0.46598f,
                                    0.56632334f, 0.6666667f,  0.79931337f, 0.89965665f };

struct FrequencyLabel
{
    const char* text;
    float position; // of the plot's width
};
// Each position repeats the matching gridPositions entry, so a label sits under its grid line; 20k
// uses 1.0 and is placed at the right edge.
const FrequencyLabel frequencyLabels[] = { { "20", 0.0f },        { "100", 0.23299f },
                                           { "500", 0.46598f },   { "1k", 0.56632334f },
                                           { "5k", 0.79931337f }, { "10k", 0.89965665f },
                                           { "20k", 1.0f } };

/** |H(e^jw)|^2 in dB of one normalised section, in double precision. */
double stageDb(const SmoothedBiquad::Coefficients& c, double cos1, double sin1, double cos2, double sin2)
{
    // Evaluates numerator and denominator at e^jw with a0 taken as 1. Squared magnitudes are
    // floored at 1e-30, so a zero exactly at w gives a finite dip rather than -inf.
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    const double nRe = b0 + b1 * cos1 + b2 * cos2, nIm = -(b1 * sin1 + b2 * sin2);
    const double dRe = 1.0 + a1 * cos1 + a2 * cos2, dIm = -(a1 * sin1 + a2 * sin2);
    const double n2 = std::max(nRe * nRe + nIm * nIm, 1e-30);
    const double d2 = std::max(dRe * dRe + dIm * dIm, 1e-30);
    return 10.0 * std::log10(n2 / d2);
}
} // namespace

VocalEQDisplay::VocalEQDisplay(juce::AudioProcessorValueTreeState& state, juce::AudioProcessor& processorIn,
                               SpectrumCollector& collector,
                               const std::array<std::atomic<float>, 3>& gainReductionIn)
    : valueTreeState(state), processor(processorIn), analyzer(collector), gainReduction(gainReductionIn)
{
    // Either pointer is null when the tree lacks the id, and every use below checks for that.
    for (int i = 0; i < numHandles; ++i)
    {
        auto& handle = handles[(size_t)i];
        handle.frequencyParameter = state.getParameter(frequencyIds[(size_t)i]);
        handle.gainParameter = state.getParameter(gainIds[(size_t)i]);
        handle.frequencyValue = state.getRawParameterValue(frequencyIds[(size_t)i]);
        handle.gainValue = state.getRawParameterValue(gainIds[(size_t)i]);
    }
    setMouseCursor(juce::MouseCursor::CrosshairCursor);
    plotLayer.setOpaque(true);
    plotLayer.setInterceptsMouseClicks(false, false); // the display handles the handles
    plotLayer.setAccessible(false);
    // The layer is added hidden; resized shows it only when the card and the plot have room.
    addChildComponent(plotLayer);
    startTimerHz(24);
}

VocalEQDisplay::~VocalEQDisplay() = default;

void VocalEQDisplay::timerCallback()
{
    // Drained even while hidden, so the queues never fill up behind a closed window.
    const bool tracesChanged = analyzer.update();

    // A snapshot of every value the curve and handles are drawn from. A mismatch with the last
    // tick means more than the traces changed.
    const auto values = drawnValues();
    const bool valuesChanged = ! tickValues.match(values);
    if (! isShowing() || ! (tracesChanged || valuesChanged))
        return;

    // Only the traces moved, so only where they moved is repainted.
    if (! valuesChanged)
    {
        repaintMovedTraces();
        return;
    }
    // Anything else changing repaints the whole layer, and the traces' current heights become the
    // reference for later partial repaints.
    tickValues.note(values);
    plotLayer.repaint();
    noteShownTraces(plotFor(getLocalBounds())); // what the whole repaint shows of the traces
}

void VocalEQDisplay::noteShownTraces(juce::Rectangle<float> plot)
{
    // The heights are copied, since traceHeightsFor returns a buffer that the next call
    // overwrites.
    shownHeights[0] = analyzer.traceHeightsFor(plot, analyzer.getPre());
    shownHeights[1] = analyzer.traceHeightsFor(plot, analyzer.getPost());
    shownPlot = plot;
}

void VocalEQDisplay::repaintMovedTraces()
{
    const auto plot = plotFor(getLocalBounds());
    const auto layer = plotLayer.getBounds();
    // A changed plot area means the stored heights no longer line up with the columns.
    bool all = plot != shownPlot;

    // The points come in stretches of this many; a stretch repaints the rows that its traces, old and
    // new, cover around every point that moved, plus the stroke's reach (half its width, and a steep
    // line's fringe in the next column) and a margin.
    constexpr size_t stretch = 48;
    constexpr float reach = 3.0f;
    const size_t points = std::max(shownHeights[0].size(), shownHeights[1].size());
    // Each stretch gets a top and bottom that start inverted (top above bottom), so untouched
    // stretches are skipped below.
    movedTop.assign(points / stretch + 1, std::numeric_limits<float>::max());
    movedBottom.assign(points / stretch + 1, std::numeric_limits<float>::lowest());

    const SpectrumAnalyzer::Frame* frames[] = { &analyzer.getPre(), &analyzer.getPost() };
    for (size_t t = 0; t < 2 && ! all; ++t)
    {
        const auto& now = analyzer.traceHeightsFor(plot, *frames[t]);
        auto& before = shownHeights[t];
        // A different point count, from a new size or rate or a trace appearing or vanishing,
        // falls back to a full repaint.
        if (now.size() != before.size())
        {
            all = true;
            break;
        }
        for (size_t i = 0; i < now.size(); ++i)
        {
            // Moves under 1/64 px are ignored until they accumulate.
            if (std::abs(now[i] - before[i]) < 1.0f / 64.0f)
                continue;
            // Both segments at a moved point change; each stretch holding one of their ends covers them.
            const size_t from = i > 0 ? i - 1 : 0, to = std::min(i + 1, now.size() - 1);
            float top = std::numeric_limits<float>::max(), bottom = std::numeric_limits<float>::lowest();
            for (size_t j = from; j <= to; ++j)
            {
                top = std::min({ top, now[j], before[j] });
                bottom = std::max({ bottom, now[j], before[j] });
            }
            for (size_t j = from; j <= to; ++j)
            {
                movedTop[j / stretch] = std::min(movedTop[j / stretch], top);
                movedBottom[j / stretch] = std::max(movedBottom[j / stretch], bottom);
            }
        }
        // A point is taken as shown once it moved far enough to be repainted, so that a slow drift
        // is drawn when it adds up.
        for (size_t i = 0; i < now.size(); ++i)
            if (std::abs(now[i] - before[i]) >= 1.0f / 64.0f)
                before[i] = now[i];
    }

    if (all)
        plotLayer.repaint();
    else
    {
        // One rectangle around every moved stretch: each rectangle costs the window system a transfer
        // of its own, which outweighs the pixels that a finer list would spare.
        juce::Rectangle<int> area;
        for (size_t s = 0; s < movedTop.size(); ++s)
        {
            if (movedTop[s] > movedBottom[s])
                continue;
            // Stretch s spans points s × 48 to s × 48 + 47, trimmed at the last point; e.g.
            // stretch 2 covers points 96..143.
            const size_t first = s * stretch, last = std::min(points - 1, first + stretch - 1);
            area = area.getUnion(juce::Rectangle<float>::leftTopRightBottom(
                                     analyzer.traceX(first) - reach, movedTop[s] - reach,
                                     analyzer.traceX(last) + reach, movedBottom[s] + reach)
                                     .getSmallestIntegerContainer());
        }
        // Limited to the layer, then shifted into its coordinates.
        area = area.getIntersection(layer);
        if (! area.isEmpty())
            plotLayer.repaint(area - layer.getPosition());
    }

    // After a full repaint, every current height becomes the shown one.
    if (all)
        noteShownTraces(plot);
}

VocalEQDisplay::DrawnValues VocalEQDisplay::drawnValues() const noexcept
{
    // Ids missing from the tree read 0. With the three reductions, the rate and the dragged band
    // they fill DrawnValues, and the static_assert keeps the count in step.
    static const char* const ids[] = { "hp",  "lp",  "lsf", "lsg", "b1f", "b1q", "b1g", "b2f",
                                       "b2q", "b2g", "b3f", "b3q", "b3g", "hsf", "hsg", "out" };
    DrawnValues values{};
    size_t i = 0;
    for (const char* id : ids)
        values[i++] = rawValue(id, 0.0f);
    for (const auto& reduction : gainReduction)
        values[i++] = reduction.load(std::memory_order_relaxed);
    values[i++] = (float)drawingSampleRate();
    values[i++] = (float)draggedBand;
    static_assert(sizeof(ids) / sizeof(ids[0]) + 3 + 2 == std::tuple_size<DrawnValues>::value);
    return values;
}

juce::Rectangle<int> VocalEQDisplay::plotClip(juce::Rectangle<float> plot) noexcept
{
    // Each of x, y, width and height is rounded separately, the same way the analyser rounds its
    // clip, so both name the same pixels.
    return { juce::roundToInt(plot.getX()), juce::roundToInt(plot.getY()), juce::roundToInt(plot.getWidth()),
             juce::roundToInt(plot.getHeight()) };
}

//==============================================================================
juce::Rectangle<float> VocalEQDisplay::plotFor(juce::Rectangle<int> bounds) noexcept
{
    // Leaves 52 px on the left and 14 px at the top; the width loses 70 px and the height 50 px,
    // never below 0. E.g. 600 × 300 gives a 530 × 250 plot at (52, 14).
    const int w = std::max(0, std::max(0, bounds.getWidth() - 36) - 34);
    const int h = std::max(0, std::max(0, bounds.getHeight() - 28) - 22);
    return { (float)bounds.getX() + 52.0f, (float)bounds.getY() + 14.0f, (float)w, (float)h };
}

float VocalEQDisplay::levelToY(juce::Rectangle<float> plot, float levelDb) noexcept
{
    // ±24 dB fills the height with 0 dB in the middle, and levels beyond are pinned to the edges.
    // E.g. +12 dB on a 250 px plot lands 250 × 12 / 48 = 62.5 px below the top.
    const float g = juce::jlimit(-scaleDb, scaleDb, levelDb);
    return plot.getY() + plot.getHeight() * (scaleDb - g) / (2.0f * scaleDb);
}

float VocalEQDisplay::handleX(juce::Rectangle<float> plot, float f) noexcept
{
    // Three decades: 20 Hz maps to 0, 2 kHz to ln(100) / ln(1000) = 2/3, and 20 kHz and above to
    // 1; below 20 Hz maps to 0.
    const float u =
        f < lowestFrequency ? 0.0f : std::log(std::min(f, highestFrequency) / lowestFrequency) / lnThousand;
    return plot.getX() + plot.getWidth() * u;
}

juce::Point<float> VocalEQDisplay::handleCentre(int index) const noexcept
{
    const auto& handle = handles[(size_t)index];
    // A missing parameter places the handle at 1 kHz and 0 dB.
    const float f = handle.frequencyValue != nullptr ? handle.frequencyValue->load() : 1000.0f;
    const float g = handle.gainValue != nullptr ? handle.gainValue->load() : 0.0f;
    const auto plot = plotFor(getLocalBounds());
    return { handleX(plot, f), levelToY(plot, g) };
}

float VocalEQDisplay::rawValue(const char* id, float fallback) const noexcept
{
    if (auto* value = valueTreeState.getRawParameterValue(id))
        return value->load();
    return fallback;
}

double VocalEQDisplay::drawingSampleRate() const noexcept
{
    const double rate = processor.getSampleRate();
    // A rate that is not finite or is under 1 kHz draws as 48 kHz; high rates are capped at
    // quenlow::highestSampleRate.
    return std::isfinite(rate) && rate >= 1000.0 ? std::min(rate, quenlow::highestSampleRate) : 48000.0;
}

//==============================================================================
VocalEQDisplay::Response VocalEQDisplay::currentResponse() const
{
    using SB = SmoothedBiquad;
    Response response;
    response.sampleRate = drawingSampleRate();
    const float fs = SB::boundRate(response.sampleRate);
    const auto freq = [fs](float f) { return SB::boundFrequency(f, fs); };

    const float hp = rawValue("hp", 0.0f);
    const float lp = rawValue("lp", 0.0f);
    // An hp or lp value of 0 or below means that filter is off, and its stage is the identity (0
    // dB).
    response.stages[0] = hp > 0.0f ? SB::highPass(freq(hp), fs) : SB::identity();
    response.stages[1] =
        SB::lowShelf(freq(rawValue("lsf", 120.0f)), SB::boundGain(rawValue("lsg", 0.0f)), fs);

    static const char* const bellIds[3][3] = { { "b1f", "b1q", "b1g" },
                                               { "b2f", "b2q", "b2g" },
                                               { "b3f", "b3q", "b3g" } };
    static const float bellFrequencies[3] = { 300.0f, 1500.0f, 5000.0f };
    for (int b = 0; b < 3; ++b)
    {
        // The bell as the dynamic band has it now: its gain lowered by the live reduction.
        float g = rawValue(bellIds[b][2], 0.0f) - gainReduction[(size_t)b].load(std::memory_order_relaxed);
        // The live reduction is subtracted from the set gain: 6 dB set with 4 dB of reduction
        // draws as a 2 dB bell. A non-finite result draws as -36 dB.
        g = std::isfinite(g) ? juce::jlimit(-36.0f, 36.0f, g) : -36.0f;
        response.stages[(size_t)(2 + b)] = SB::peaking(freq(rawValue(bellIds[b][0], bellFrequencies[b])),
                                                       SB::boundQ(rawValue(bellIds[b][1], 1.0f)), g, fs);
    }

    response.stages[5] =
        SB::highShelf(freq(rawValue("hsf", 10000.0f)), SB::boundGain(rawValue("hsg", 0.0f)), fs);
    response.stages[6] = lp > 0.0f ? SB::lowPass(freq(lp), fs) : SB::identity();
    // The output gain adds straight onto the summed stage levels.
    response.outputDb = rawValue("out", 0.0f);
    return response;
}

float VocalEQDisplay::Response::levelAt(float f) const noexcept
{
    // Frequency in radians per sample; e.g. 12 kHz at 48 kHz gives pi / 2.
    const double w = (double)f * 2.0 * juce::MathConstants<double>::pi / sampleRate;
    const double cos1 = std::cos(w), sin1 = std::sin(w), cos2 = std::cos(2.0 * w), sin2 = std::sin(2.0 * w);
    float total = outputDb;
    // Cascaded sections multiply, so their dB levels add.
    for (const auto& stage : stages)
        total += (float)stageDb(stage, cos1, sin1, cos2, sin2);
    return total;
}

//==============================================================================
void VocalEQDisplay::paint(juce::Graphics& g)
{
    // The plot itself is the plot layer's (an opaque child over it): JUCE leaves it out of this
    // clip. The scale lies outside the plot, so it is part of the backdrop.
    const auto bounds = getLocalBounds();
    // Below 82 × 92 px nothing is painted, not even the card.
    if (cardIsDrawn(bounds))
        paintBackdrop(g, bounds);
}

bool VocalEQDisplay::cardIsDrawn(juce::Rectangle<int> bounds) noexcept
{
    return bounds.getWidth() - 2 >= 80 && bounds.getHeight() - 2 >= 90;
}

void VocalEQDisplay::resized()
{
    const auto bounds = getLocalBounds();
    const auto plot = plotFor(bounds);
    // When there is no card or no plot, the layer is hidden and zero-sized, so it never covers an
    // undrawn area.
    const bool shown = cardIsDrawn(bounds) && plot.getWidth() > 0.0f && plot.getHeight() > 0.0f;
    plotLayer.setBounds(shown ? plotClip(plot) : juce::Rectangle<int>());
    plotLayer.setVisible(shown);
}

void VocalEQDisplay::paintPlot(juce::Graphics& g, juce::Point<int> layerPosition)
{
    // Drawn in the display's own coordinates, so every pixel is what drawing the display whole gives.
    g.setOrigin(-layerPosition);
    const auto bounds = getLocalBounds();
    const auto plot = plotFor(bounds);
    const auto clip = plotClip(plot);
    // Everything below lands only inside the plot's rounded rectangle.
    g.reduceClipRegion(clip);
    updateBackdrop(bounds);

    // The image route writes one image pixel per display unit, which matches only an unscaled
    // context, and it needs the clip to lie inside the backdrop. Otherwise everything is drawn
    // through Graphics.
    if (g.getInternalContext().getPhysicalPixelScaleFactor() != 1.0f || clip.isEmpty() ||
        ! backdrop.getBounds().contains(clip))
    {
        g.drawImageAt(backdrop, 0, 0);
        analyzer.draw(g, plot);
        drawResponse(g, plot);
        drawBands(g, plot);
        return;
    }

    // While the values change at every paint (a dynamic band at work, a handle being dragged) a layer
    // would be drawn for one paint only: then what lies over the traces is drawn straight over them.
    const auto values = drawnValues();
    // steady means the values equal those of the previous paint.
    const bool steady = paintedValues.match(values);
    paintedValues.note(values);
    // Only the part being repainted is put together (a tick repaints where the traces moved).
    const auto dirty = g.getClipBounds().getIntersection(clip);
    if (dirty.isEmpty())
        return;
    // The cached overlay is used when the values held since the last paint, or when it already
    // matches them. Otherwise the labels, curve and handles are drawn straight over the traces in
    // the composed image.
    if (steady || (overlayValues.match(values) && clip == overlayClip))
    {
        updateOverlay(plot, clip, values);
        composePlot(plot, clip, dirty, true);
    }
    else
    {
        composePlot(plot, clip, dirty, false);
        juce::Graphics over(composed);
        over.setOrigin(-clip.getPosition());
        over.reduceClipRegion(dirty);
        drawOverTraces(over, plot);
    }
    // Only the dirty part of composed was rewritten; the region being repainted limits what this
    // draws.
    g.drawImageAt(composed, clip.getX(), clip.getY());
}

void VocalEQDisplay::drawOverTraces(juce::Graphics& g, juce::Rectangle<float> plot)
{
    analyzer.drawLabels(g, plot);
    drawResponse(g, plot);
    drawBands(g, plot);
}

void VocalEQDisplay::updateOverlay(juce::Rectangle<float> plot, juce::Rectangle<int> clip,
                                   const DrawnValues& values)
{
    // The overlay is rebuilt only when the values or the clip changed since it was last drawn.
    if (overlayValues.match(values) && clip == overlayClip)
        return;

    // Reallocated only on a size change; otherwise cleared to transparent so the previous drawing
    // does not linger.
    if (overlay.getWidth() != clip.getWidth() || overlay.getHeight() != clip.getHeight())
        overlay = juce::Image(juce::Image::ARGB, clip.getWidth(), clip.getHeight(), true,
                              juce::SoftwareImageType());
    else
        overlay.clear(overlay.getBounds());
    {
        juce::Graphics overlayGraphics(overlay);
        overlayGraphics.setOrigin(-clip.getPosition());
        drawOverTraces(overlayGraphics, plot);
    }

    // Most of the layer is clear; only its coloured stretches are copied over at every paint.
    overlayRuns.clear();
    const juce::Image::BitmapData pixels(overlay, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < pixels.height; ++y)
    {
        const auto* line = reinterpret_cast<const juce::PixelARGB*>(pixels.getLinePointer(y));
        for (int x = 0; x < pixels.width;)
        {
            if (line[x].getNativeARGB() == 0)
            {
                ++x;
                continue;
            }
            const int start = x;
            while (x < pixels.width && line[x].getNativeARGB() != 0)
                ++x;
            overlayRuns.push_back({ y, start, x - start });
        }
    }
    overlayValues.note(values);
    overlayClip = clip;
}

void VocalEQDisplay::composePlot(juce::Rectangle<float> plot, juce::Rectangle<int> clip,
                                 juce::Rectangle<int> dirty, bool withOverlay)
{
    // RGB, like the backdrop, so rows copy with memcpy; the jassert below checks that the formats
    // agree.
    if (composed.getWidth() != clip.getWidth() || composed.getHeight() != clip.getHeight())
        composed = juce::Image(juce::Image::RGB, clip.getWidth(), clip.getHeight(), false,
                               juce::SoftwareImageType());

    // Pixel (x, y) of `target` shows the display's point dirty.x + x, dirty.y + y.
    const auto part = dirty - clip.getPosition();
    const juce::Image::BitmapData target(composed, part.getX(), part.getY(), part.getWidth(),
                                         part.getHeight(), juce::Image::BitmapData::readWrite);
    {
        const juce::Image::BitmapData source(backdrop, dirty.getX(), dirty.getY(), dirty.getWidth(),
                                             dirty.getHeight(), juce::Image::BitmapData::readOnly);
        jassert(source.pixelFormat == target.pixelFormat && source.pixelStride == target.pixelStride);
        for (int y = 0; y < target.height; ++y)
            std::memcpy(target.getLinePointer(y), source.getLinePointer(y),
                        (size_t)(target.width * target.pixelStride));
    }

    // Traces are rasterised straight into the copied pixels, with dirty's position as the origin
    // so the display-coordinate area lands correctly.
    analyzer.drawTraces(target, dirty.getPosition(), plot);

    if (! withOverlay)
        return;
    const juce::Image::BitmapData layer(overlay, juce::Image::BitmapData::readOnly);
    for (const auto& run : overlayRuns)
    {
        // Runs are in the layer's (the plot's) pixels; only their part inside `part` is copied.
        if (run.y < part.getY() || run.y >= part.getBottom())
            continue;
        // E.g. a run covering x 40..99 with part spanning 60..119 copies pixels 60..99.
        const int from = std::max(run.x, part.getX()), to = std::min(run.x + run.width, part.getRight());
        if (from >= to)
            continue;
        auto* pixel = reinterpret_cast<juce::PixelRGB*>(
            target.getPixelPointer(from - part.getX(), run.y - part.getY()));
        const auto* over = reinterpret_cast<const juce::PixelARGB*>(layer.getPixelPointer(from, run.y));
        for (int i = 0; i < to - from; ++i)
            pixel[i].blend(over[i]);
    }
}

void VocalEQDisplay::drawBackdrop(juce::Graphics& g, juce::Rectangle<int> bounds)
{
    // The card sits 1 px inside the bounds.
    const juce::Rectangle<float> card((float)bounds.getX() + 1.0f, (float)bounds.getY() + 1.0f,
                                      (float)std::max(0, bounds.getWidth() - 2),
                                      (float)std::max(0, bounds.getHeight() - 2));
    g.setGradientFill(
        juce::ColourGradient(cardTop, card.getTopLeft(), cardBottom, card.getBottomRight(), false));
    g.fillRoundedRectangle(card, cardCorner);
    g.setColour(cardOutline);
    g.drawRoundedRectangle(card, cardCorner, 1.0f);

    const auto plot = plotFor(bounds);
    if (! (plot.getWidth() > 0.0f && plot.getHeight() > 0.0f))
        return;

    {
        juce::Graphics::ScopedSaveState state(g);
        // The grid is clipped to the plot; the labels lie outside it.
        g.reduceClipRegion(plotClip(plot));
        drawGrid(g, plot);
    }
    drawLabels(g, plot);
}

void VocalEQDisplay::updateBackdrop(juce::Rectangle<int> bounds)
{
    // Rebuilt only when the bounds change.
    if (backdrop.getBounds() == bounds)
        return;
    // Opaque pixels copy faster than blended ones; only the card's opaque inside is ever taken
    // from the image, so the black it has around the card is never seen.
    backdrop =
        juce::Image(juce::Image::RGB, bounds.getWidth(), bounds.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics imageGraphics(backdrop);
    drawBackdrop(imageGraphics, bounds);
}

void VocalEQDisplay::paintBackdrop(juce::Graphics& g, juce::Rectangle<int> bounds)
{
    updateBackdrop(bounds);

    // Inside the card's outline and away from its rounded corners the card is opaque: there the
    // image's pixels are exactly what drawing would give. The rim blends with what lies behind the
    // display, so it is drawn in place.
    const int inset = 1 + (int)cardCorner;
    // Two overlapping rectangles cover the card except its corners and rim; e.g. 600 × 300 with an
    // inset of 13 gives 574 × 296 and 596 × 274.
    juce::RectangleList<int> opaque(bounds.reduced(inset, 2));
    opaque.addWithoutMerging(bounds.reduced(2, inset));

    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(opaque);
        g.drawImageAt(backdrop, 0, 0);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        // The clip left after removing both rectangles is the rim and the corners. drawBackdrop
        // draws everything, but only those pixels land.
        for (const auto& area : opaque)
            g.excludeClipRegion(area);
        if (! g.isClipEmpty())
            drawBackdrop(g, bounds);
    }
}

void VocalEQDisplay::drawGrid(juce::Graphics& g, juce::Rectangle<float> plot)
{
    // Lines every 6 of 48 steps, i.e. 6 dB apart over ±24 dB; k = 24 is the 0 dB line.
    for (int k = 48; k >= 0; k -= 6)
    {
        g.setColour(k == 24 ? zeroLineColour : gridColour);
        g.drawHorizontalLine((int)(plot.getY() + plot.getHeight() * (float)k / 48.0f), plot.getX(),
                             plot.getRight());
    }

    g.setColour(gridColour);
    for (float u : gridPositions)
        g.drawVerticalLine((int)(plot.getX() + plot.getWidth() * u), plot.getY(), plot.getBottom());
    // The right edge at 20 kHz, which gridPositions leaves out.
    g.drawVerticalLine((int)(plot.getX() + plot.getWidth()), plot.getY(), plot.getBottom());
}

void VocalEQDisplay::drawLabels(juce::Graphics& g, juce::Rectangle<float> plot)
{
    g.setColour(labelColour);
    g.setFont(juce::FontOptions(10.0f, juce::Font::plain));

    static const char* const levelTexts[] = { "-24", "-12", "0", "+12", "+24" };
    for (int i = 0; i < 5; ++i)
    {
        const float level = (float)(-24 + 12 * i);
        // Uses the same mapping as levelToY, so each label centres on its grid line.
        const float yc = plot.getY() + plot.getHeight() * (scaleDb - level) / (2.0f * scaleDb);
        g.drawText(levelTexts[i], juce::Rectangle<float>(3.0f, yc - 7.0f, 30.0f, 14.0f),
                   juce::Justification::centredRight, true);
    }

    for (const auto& label : frequencyLabels)
    {
        const float xc = label.position >= 1.0f ? plot.getX() + plot.getWidth()
                                                : plot.getX() + plot.getWidth() * label.position;
        g.drawText(label.text, juce::Rectangle<float>(xc - 22.0f, plot.getBottom() + 4.0f, 44.0f, 14.0f),
                   juce::Justification::centred, true);
    }
}

void VocalEQDisplay::drawResponse(juce::Graphics& g, juce::Rectangle<float> plot)
{
    // The curve is worked out again only when something it is drawn from has changed; the values
    // are read before the designs, so a change in between is caught at the next paint.
    const auto values = drawnValues();
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // The curve is rebuilt when the values, the plot or the pixel scale differ; the stroked
    // outline depends on the scale.
    if (! curveValues.match(values) || plot != curvePlot || scale != curveScale)
    {
        buildResponsePaths(plot);
        // What Graphics::strokePath would make of the curve at this scale, kept for the next paint.
        responseOutline.clear();
        juce::PathStrokeType(2.0f).createStrokedPath(responseOutline, responseCurve, {}, scale);
        curveValues.note(values);
        curvePlot = plot;
        curveScale = scale;
    }

    if (responseCurve.isEmpty())
        return;
    g.setColour(fillColour);
    g.fillPath(responseFill);
    g.setColour(curveColour);
    g.fillPath(responseOutline);
}

void VocalEQDisplay::buildResponsePaths(juce::Rectangle<float> plot)
{
    const auto response = currentResponse();
    // Between 80 and 800 segments, one per pixel in between; e.g. a 1000 px plot is sampled at 801
    // points.
    const int n = juce::jlimit(80, 800, (int)plot.getWidth());
    const float halfRate = (float)response.sampleRate * 0.5f;
    // The middle of the plot, 0 dB.
    const float zeroY = plot.getY() + plot.getHeight() * 24.0f / 48.0f;

    responseCurve.clear();
    responseFill.clear();
    float lastX = 0.0f;
    for (int i = 0; i <= n; ++i)
    {
        const float t = (float)i / (float)n;
        const float f = 20.0f * std::pow(1000.0f, t);
        // Stops below half the rate, as the traces do.
        if (f >= halfRate)
            break;

        const juce::Point<float> point(plot.getX() + t * plot.getWidth(),
                                       levelToY(plot, response.levelAt(f)));
        if (i == 0)
        {
            responseCurve.startNewSubPath(point);
            // The fill starts on the 0 dB line under the first point and closes back to it, so it
            // shades between the curve and 0 dB.
            responseFill.startNewSubPath(point.x, zeroY);
        }
        else
        {
            responseCurve.lineTo(point);
        }
        responseFill.lineTo(point);
        lastX = point.x;
    }

    if (responseCurve.isEmpty())
        return;
    responseFill.lineTo(lastX, zeroY);
    responseFill.closeSubPath();
}

void VocalEQDisplay::drawBands(juce::Graphics& g, juce::Rectangle<float> plot)
{
    g.setFont(juce::FontOptions(8.0f, juce::Font::bold));
    for (int i = 0; i < numHandles; ++i)
    {
        const auto& handle = handles[(size_t)i];
        const float f = handle.frequencyValue != nullptr ? handle.frequencyValue->load() : 1000.0f;
        const float gain = handle.gainValue != nullptr ? handle.gainValue->load() : 0.0f;
        const float x = handleX(plot, f), y = levelToY(plot, gain);
        // The dragged handle is drawn larger.
        const float r = i == draggedBand ? 8.0f : 6.5f;
        const auto colour = bandColours[(size_t)i];
        const juce::Rectangle<float> box(x - r, y - r, 2.0f * r, 2.0f * r);

        g.setColour(colour.withAlpha(0.18f));
        g.fillEllipse(box.expanded(4.0f));
        g.setColour(handleBody);
        g.fillEllipse(box);
        g.setColour(colour);
        g.drawEllipse(box, 2.0f);
        g.drawText(juce::String(i + 1), box, juce::Justification::centred, true);
    }
}

//==============================================================================
void VocalEQDisplay::mouseDown(const juce::MouseEvent& e)
{
    int chosen = -1;
    float bound = grabRadius;
    for (int i = 0; i < numHandles; ++i)
    {
        const auto centre = handleCentre(i);
        const float d = std::hypot(centre.x - e.position.x, centre.y - e.position.y);
        // The nearest handle within grabRadius wins; the test is strict, so on a tie the lower
        // index stays.
        if (d < bound)
        {
            chosen = i;
            bound = d;
        }
    }
    if (chosen < 0)
        return;

    draggedBand = chosen;
    // Handles 1 to 3 report indices 0 to 2 through onBandSelected.
    if (chosen >= 1 && chosen <= 3 && onBandSelected)
        onBandSelected(chosen - 1);

    const auto& handle = handles[(size_t)chosen];
    // Gestures open here and close in mouseUp, so the host can group a whole drag into one edit.
    if (handle.frequencyParameter != nullptr)
        handle.frequencyParameter->beginChangeGesture();
    if (handle.gainParameter != nullptr)
        handle.gainParameter->beginChangeGesture();
    repaint();
}

void VocalEQDisplay::mouseDrag(const juce::MouseEvent& e)
{
    if (draggedBand < 0)
        return;
    const auto plot = plotFor(getLocalBounds());
    if (! (plot.getWidth() > 0.0f && plot.getHeight() > 0.0f))
        return;

    // Inverts levelToY: the top gives +24 dB, the middle 0, the bottom -24 dB; e.g. a quarter of
    // the way down gives +12 dB.
    const float v = juce::jlimit(0.0f, 1.0f, (e.position.y - plot.getY()) / plot.getHeight());
    const float gain = scaleDb - 2.0f * scaleDb * v;

    const auto& handle = handles[(size_t)draggedBand];
    if (auto* parameter = handle.frequencyParameter)
    {
        // Inverts handleX: h = 0.5 gives 20 × 1000^0.5 ≈ 632 Hz.
        const float h = juce::jlimit(0.0f, 1.0f, (e.position.x - plot.getX()) / plot.getWidth());
        parameter->setValueNotifyingHost(parameter->convertTo0to1(lowestFrequency * std::pow(1000.0f, h)));
    }
    if (auto* parameter = handle.gainParameter)
        parameter->setValueNotifyingHost(parameter->convertTo0to1(gain));
    repaint();
}

void VocalEQDisplay::mouseUp(const juce::MouseEvent&)
{
    if (draggedBand < 0)
        return;
    const auto& handle = handles[(size_t)draggedBand];
    if (handle.frequencyParameter != nullptr)
        handle.frequencyParameter->endChangeGesture();
    if (handle.gainParameter != nullptr)
        handle.gainParameter->endChangeGesture();
    draggedBand = -1;
    repaint();
}

void VocalEQDisplay::mouseDoubleClick(const juce::MouseEvent& e)
{
    // Resets the first handle in index order that lies within resetRadius, not necessarily the
    // nearest.
    for (int i = 0; i < numHandles; ++i)
    {
        auto* parameter = handles[(size_t)i].gainParameter;
        const auto centre = handleCentre(i);
        if (parameter == nullptr ||
            std::hypot(centre.x - e.position.x, centre.y - e.position.y) >= resetRadius)
            continue;

        // A one-step gesture, so the host records the reset as a single edit.
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(parameter->convertTo0to1(0.0f));
        parameter->endChangeGesture();
        repaint();
        return;
    }
}
