/*
 * Turns the collector's queued pre and post samples into smoothed per-bin dB levels and draws them
 * as two traces on a logarithmic 20 Hz to 20 kHz axis. `update` drains each queue into its Frame's
 * stereo ring, and `analyze` runs the windowed FFT only when new samples arrived; otherwise it
 * lets the levels decay. Drawing goes through a cached table of pixel columns (`updateColumns`)
 * and the heights read from it (`traceHeights`). Those heights feed either a stroked path (`draw`)
 * or the per-column rasteriser (`drawTraces`). Both routes share the `heights` and `columns`
 * members, so the heights are computed for the same area just before each use.
 */
#include "eq/ui/SpectrumAnalyzer.h"

#include "framework/JuceCompat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace
{
const juce::Colour preColour{ 0x997d95a8 };
const juce::Colour postColour{ 0xaa42cbbb };
const juce::Colour preLegendColour{ 0xff9aaeba };
const juce::Colour postLegendColour{ 0xff42cbbb };
const juce::Colour scaleColour{ 0xff869dab };

// Keeps log10 finite for silent bins and lands exactly on floorDb.
constexpr float lowestPower = 9.99999996e-13f; // -120 dB
// A trace's y is level / bottomDb of the height, so anything below -100 dB, down to the -120 dB
// floor, is pinned to the bottom edge.
constexpr float bottomDb = -100.0f;            // level at the bottom edge of a trace
} // namespace

void SpectrumAnalyzer::Frame::reset() noexcept
{
    // With valid false, the first analysis after a reset takes its levels unsmoothed, and nothing
    // is drawn until then.
    std::fill(std::begin(left), std::end(left), 0.0f);
    std::fill(std::begin(right), std::end(right), 0.0f);
    std::fill(std::begin(levelsDb), std::end(levelsDb), floorDb);
    writePos = 0;
    filled = 0;
    pending = 0;
    valid = false;
}

void SpectrumAnalyzer::Frame::push(float l, float r) noexcept
{
    left[writePos] = l;
    right[writePos] = r;
    // fftSize is a power of two, so the mask wraps the index: 2047 + 1 becomes 0.
    writePos = (writePos + 1) & (fftSize - 1);
    // Both counts saturate at fftSize. A burst longer than the ring just overwrites the oldest
    // samples, and analyze only asks whether pending is zero.
    filled = std::min(filled + 1, fftSize);
    pending = std::min(pending + 1, fftSize);
}

SpectrumAnalyzer::SpectrumAnalyzer(SpectrumCollector& collectorIn) : collector(collectorIn), fft(fftOrder)
{
    float sum = 0.0f;
    for (int i = 0; i < fftSize; ++i)
    {
        // Dividing by fftSize - 1 makes the window symmetric: samples 0 and 2047 both weigh about
        // 0.
        const float angle = (float)i * 6.2831855f / (float)(fftSize - 1);
        window[i] = std::cos(angle) * -0.5f + 0.5f;
        sum += window[i];
    }
    // amplitude() divides by this sum, so a full-scale sine centred on a bin reads an amplitude of
    // about 1 (0 dB) whatever the window's shape.
    windowSum = sum;
    std::fill(std::begin(fftBuffer), std::end(fftBuffer), 0.0f);

    pre.reset();
    post.reset();
    sampleRate = collector.getSampleRate();
    collector.attach();
}

SpectrumAnalyzer::~SpectrumAnalyzer()
{
    collector.detach();
}

bool SpectrumAnalyzer::update() noexcept
{
    bool changed = false;
    const double rate = collector.getSampleRate();
    // A new rate invalidates the queued samples, which were taken at the old rate, and the
    // bin-to-frequency mapping. So both streams restart, and the column table is rebuilt because
    // columnsRate no longer matches.
    if (rate != sampleRate || std::isnan(rate) || std::isnan(sampleRate))
    {
        changed = true;
        sampleRate = rate;
        collector.discardQueued();
        pre.reset();
        post.reset();
    }

    // A queue that delivered nothing leaves its frame's pending at 0, which analyze turns into
    // decay.
    SpectrumCollector::readFrames(collector.preQueue, [this](float l, float r) { pre.push(l, r); });
    SpectrumCollector::readFrames(collector.postQueue, [this](float l, float r) { post.push(l, r); });

    // analyze comes first in each expression so both frames are always analysed; `changed ||
    // analyze(...)` would skip the second once the first reported a change.
    changed = analyze(pre) || changed;
    changed = analyze(post) || changed;
    return changed;
}

void SpectrumAnalyzer::transform(const float* ring, int writePos) noexcept
{
    // The whole 2 × fftSize buffer is cleared, then its first fftSize values get the windowed
    // samples.
    std::fill(std::begin(fftBuffer), std::end(fftBuffer), 0.0f);
    // The ring is unrolled oldest first. With writePos 2000, window slots 0..47 take
    // ring[2000..2047] and the remaining 2000 slots take ring[0..1999].
    const int firstPart = fftSize - writePos;
    for (int i = 0; i < firstPart; ++i)
        fftBuffer[i] = ring[writePos + i] * window[i];
    for (int i = firstPart; i < fftSize; ++i)
        fftBuffer[i] = ring[i - firstPart] * window[i];
    // `true` restricts the result to the non-negative frequencies, which is all numBins reads.
    fft.performFrequencyOnlyForwardTransform(fftBuffer, true);
}

bool SpectrumAnalyzer::analyze(Frame& frame) noexcept
{
    // Nothing is analysed until a whole ring of real samples exists, so a fresh or restarted
    // stream draws nothing for its first 2048 samples.
    if (frame.filled < fftSize)
        return false;

    // With no new samples, a valid trace sinks by idleDecayDb per call until it reaches floorDb;
    // e.g. a bin at -40 dB reaches the floor after 20 updates. A change is reported only while
    // some bin still moves, so an idle display stops repainting.
    if (frame.pending == 0)
    {
        bool decayed = false;
        if (frame.valid)
            for (auto& level : frame.levelsDb)
            {
                const float lowered = std::max(level - idleDecayDb, floorDb);
                decayed = decayed || lowered != level;
                level = lowered;
            }
        return decayed;
    }
    // The ring is analysed whole even if only a few samples are new; this only marks them as
    // consumed.
    frame.pending = 0;

    // One-sided amplitude: the bins between DC and half the rate carry half of a sine's energy.
    const auto amplitude = [this](int k)
    { return (k == 0 || k == numBins - 1 ? 1.0f : 2.0f) * fftBuffer[k] / windowSum; };

    // The left channel's power is kept per bin because the transform buffer is reused for the
    // right channel.
    float powerLeft[numBins];
    transform(frame.left, frame.writePos);
    for (int k = 0; k < numBins; ++k)
    {
        const float a = amplitude(k);
        powerLeft[k] = a * a;
    }

    transform(frame.right, frame.writePos);
    // The first analysis after a reset always counts as a change.
    bool changed = ! frame.valid;
    for (int k = 0; k < numBins; ++k)
    {
        const float a = amplitude(k);
        // Averages the two channels' powers, not their amplitudes, with a floor so the log stays
        // finite.
        const float p = std::max(0.5f * (powerLeft[k] + a * a), lowestPower);
        const float level = 10.0f * std::log10(p);
        float& stored = frame.levelsDb[k];
        // Exponential smoothing. From a stored -60 dB towards -40 dB, a rise gives -60 + 20 × 0.62
        // = -47.6. Falling back towards -60 gives -47.6 - 12.4 × 0.16 ≈ -49.6.
        const float updated =
            frame.valid ? stored + (level - stored) * (level > stored ? riseFactor : fallFactor) : level;
        changed = changed || updated != stored;
        stored = updated;
    }
    frame.valid = true;
    return changed;
}

//==============================================================================
void SpectrumAnalyzer::updateColumns(juce::Rectangle<float> area) const
{
    // The cached table serves every paint until the area or the rate changes.
    if (area == columnsArea && sampleRate == columnsRate && ! columns.empty())
        return;

    // One column per whole pixel of width, at least 1, plus the right edge: n + 1 points.
    int n = (int)area.getWidth();
    if (n < 2)
        n = 1;

    columns.clear();
    columns.reserve((size_t)n + 1);
    const float halfRate = (float)(0.5 * sampleRate);
    const float binsPerHz = (float)((double)fftSize / sampleRate);
    for (int i = 0; i <= n; ++i)
    {
        const float t = (float)i / (float)n;
        // Logarithmic from 20 Hz at t = 0 to 20 kHz at t = 1. The table stops at half the rate, so
        // at 32 kHz it ends just below 16 kHz and the right of the plot stays empty.
        const float f = 20.0f * std::pow(1000.0f, t);
        if (f >= halfRate)
            break;

        // At 48 kHz one bin is 48000 / 2048 ≈ 23.4 Hz, so 1 kHz lands at bin 42.67: k = 42 with a
        // fraction of 0.67.
        const float b = f * binsPerHz;
        // Clamping to numBins - 2 keeps bin + 1 a valid index for the interpolation.
        const int k = juce::jlimit(0, numBins - 2, (int)b);
        columns.push_back({ area.getX() + t * area.getWidth(), k, juce::jlimit(0.0f, 1.0f, b - (float)k) });
    }
    columnsArea = area;
    columnsRate = sampleRate;
}

bool SpectrumAnalyzer::traceHeights(juce::Rectangle<float> area, const Frame& frame) const
{
    heights.clear();
    // A frame not yet analysed, or a rate that is not positive (including NaN), draws nothing, and
    // heights is left empty.
    if (! frame.valid || ! (sampleRate > 0.0))
        return false;

    updateColumns(area);
    heights.reserve(columns.size());
    for (const auto& column : columns)
    {
        const float phi = column.fraction;
        // Linear interpolation in dB between the two neighbouring bins.
        const float level = (1.0f - phi) * frame.levelsDb[column.bin] + phi * frame.levelsDb[column.bin + 1];
        // Maps 0 dB to 0 and -100 dB to 1; e.g. -25 dB lands a quarter of the height down.
        // Positive levels clamp at the top.
        const float v = juce::jlimit(0.0f, 1.0f, level / bottomDb);
        heights.push_back(area.getY() + v * area.getHeight());
    }
    return ! heights.empty();
}

const std::vector<float>& SpectrumAnalyzer::traceHeightsFor(juce::Rectangle<float> area,
                                                            const Frame& frame) const
{
    traceHeights(area, frame);
    return heights;
}

void SpectrumAnalyzer::buildTrace(juce::Path& path, juce::Rectangle<float> area, const Frame& frame) const
{
    path.clear();
    if (! traceHeights(area, frame))
        return;

    path.preallocateSpace(3 * (int)heights.size());
    // Index i of heights and of columns describes the same point, since both were filled by the
    // same traceHeights call.
    path.startNewSubPath(columns[0].x, heights[0]);
    for (size_t i = 1; i < heights.size(); ++i)
        path.lineTo(columns[i].x, heights[i]);
}

juce::Path SpectrumAnalyzer::tracePath(juce::Rectangle<float> area, const Frame& frame) const
{
    juce::Path path;
    buildTrace(path, area, frame);
    return path;
}

void SpectrumAnalyzer::drawTrace(juce::Graphics& g, juce::Rectangle<float> area, const Frame& frame,
                                 juce::Colour colour) const
{
    buildTrace(trace, area, frame);
    if (trace.isEmpty())
        return;
    g.setColour(colour);
    // What Graphics::strokePath does, with both paths keeping their storage from paint to paint.
    juce::PathStrokeType(1.25f).createStrokedPath(traceOutline, trace, {},
                                                  g.getInternalContext().getPhysicalPixelScaleFactor());
    g.fillPath(traceOutline);
}

void SpectrumAnalyzer::draw(juce::Graphics& g, juce::Rectangle<float> area) const
{
    // Areas under 10 px in either direction draw nothing, labels included.
    if (area.getWidth() < 10.0f || area.getHeight() < 10.0f)
        return;

    {
        // Only the traces are clipped to the plot. Pre is drawn first, so post lies over it.
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(juce::roundToInt(area.getX()), juce::roundToInt(area.getY()),
                           juce::roundToInt(area.getWidth()), juce::roundToInt(area.getHeight()));
        drawTrace(g, area, pre, preColour);
        drawTrace(g, area, post, postColour);
    }
    drawLabels(g, area);
}

void SpectrumAnalyzer::drawLabels(juce::Graphics& g, juce::Rectangle<float> area) const
{
    if (area.getWidth() < 10.0f || area.getHeight() < 10.0f)
        return;

    g.setFont(juce::FontOptions(9.0f, juce::Font::plain));

    // The legend row is at most 14 px high and starts 8 px in. Each legendCell takes its width off
    // the left of what remains, and the title gets the rest.
    juce::Rectangle<float> legend(area.getX() + 8.0f, area.getY(), std::max(0.0f, area.getWidth() - 8.0f),
                                  std::min(area.getHeight(), 14.0f));
    const auto legendCell = [&legend](float width)
    { return legend.removeFromLeft(std::min(width, legend.getWidth())); };
    g.setColour(preLegendColour);
    g.drawText("PRE", legendCell(26.0f), juce::Justification::centredLeft, true);
    g.setColour(postLegendColour);
    g.drawText("POST", legendCell(32.0f), juce::Justification::centredLeft, true);
    g.setColour(scaleColour);
    g.drawText("SPECTRUM (dBFS approx.)", legend, juce::Justification::centredLeft, true);

    static const char* const scaleTexts[] = { "0", "-25", "-50", "-75", "-100" };
    for (int i = 0; i < 5; ++i)
    {
        const float k = (float)(25 * i);
        // The scale texts sit at 0 to 100 % of the height, matching level / bottomDb. Their
        // centres are kept 7 px inside the top and bottom so the 14 px boxes stay in the area.
        const float yc = std::min(std::max(area.getY() + area.getHeight() * k / 100.0f, area.getY() + 7.0f),
                                  area.getBottom() - 7.0f);
        g.drawText(scaleTexts[i], juce::Rectangle<float>(area.getRight() - 32.0f, yc - 7.0f, 30.0f, 14.0f),
                   juce::Justification::centredRight, true);
    }
}

void SpectrumAnalyzer::drawTraces(const juce::Image::BitmapData& pixels, juce::Point<int> origin,
                                  juce::Rectangle<float> area) const
{
    if (area.getWidth() < 10.0f || area.getHeight() < 10.0f)
        return;
    // The area's rounded pixel rectangle is cut to the image's extent in display coordinates; the
    // rasteriser writes only inside it.
    const juce::Rectangle<int> clip =
        juce::Rectangle<int>(juce::roundToInt(area.getX()), juce::roundToInt(area.getY()),
                             juce::roundToInt(area.getWidth()), juce::roundToInt(area.getHeight()))
            .getIntersection({ origin.x, origin.y, pixels.width, pixels.height });
    if (clip.isEmpty())
        return;

    // Same order and colours as draw: post is blended over pre.
    const std::pair<const Frame*, juce::Colour> traces[] = { { &pre, preColour }, { &post, postColour } };
    for (const auto& [frame, colour] : traces)
    {
        if (! traceHeights(area, *frame))
            continue;
        // Pixel formats other than RGB and ARGB are left undrawn.
        if (pixels.pixelFormat == juce::Image::RGB)
            rasteriseTrace<juce::PixelRGB>(pixels, origin, clip, colour);
        else if (pixels.pixelFormat == juce::Image::ARGB)
            rasteriseTrace<juce::PixelARGB>(pixels, origin, clip, colour);
    }
}

namespace
{
/** The ink one piece of a stroked line leaves in its pixel column, row by row.

    Inside the column the line's centre runs straight from `top` to `top + drop`; the stroke covers
    `thickness` rows around it at every x and lays `ink` pixels' worth of colour into the column, spread
    evenly along x. So the ink's density over y is a box of the thickness smeared over the drop (a
    trapezoid), and `below(y)` is the ink above row boundary y. */
struct ColumnPiece
{
    float top, drop, thickness, ink;

    float below(float y) const noexcept
    {
        // u measures y from the stroke's upper edge at the piece's highest point.
        const float u = y - (top - 0.5f * thickness);
        // A flat piece is a plain box whose ink grows linearly across the thickness; this branch
        // also avoids dividing by a near-zero drop.
        if (drop < 1.0e-3f)
            return ink / thickness * juce::jlimit(0.0f, thickness, u);
        // The smeared box is the difference of two ramp integrals offset by the drop. For
        // thickness 2, drop 4 and ink 1 at u = 3, this gives (4 - 0) / 8 = 0.5, half the ink at
        // the midpoint of the 6-row span.
        return ink / (thickness * drop) * (integral(u) - integral(u - drop));
    }

private:
    /** The integral of min(max(v, 0), thickness) from v = -infinity to u. */
    float integral(float u) const noexcept
    {
        if (u <= 0.0f)
            return 0.0f;
        // Quadratic while the box is entering y, linear once it has fully passed.
        if (u <= thickness)
            return 0.5f * u * u;
        return thickness * (u - 0.5f * thickness);
    }
};

// The same width as drawTrace's stroke, so both drawing routes give lines of the same weight.
constexpr float traceWidth = 1.25f;
} // namespace

// Walks the trace's segments left to right. Each segment's piece in each pixel column goes into
// that column's ink buffer, and a column is written out once no later segment can reach it.
template <typename PixelType>
void SpectrumAnalyzer::rasteriseTrace(const juce::Image::BitmapData& pixels, juce::Point<int> origin,
                                      juce::Rectangle<int> clip, juce::Colour colour) const
{
    // A single point strokes nothing.
    if (heights.size() < 2)
        return;

    // Three columns are open at a time: the one being drawn and its two neighbours, which take the ink
    // that a steep piece has in excess of full cover, half each, as a stroke's fringe would.
    const int rows = clip.getHeight();
    // Three buffers of one row count each, one per slot. The vector only grows, so a steady size
    // allocates nothing.
    if ((int)columnInk.size() < 3 * rows)
        columnInk.assign((size_t)(3 * rows), 0.0f);
    constexpr int none = std::numeric_limits<int>::min();
    struct Slot
    {
        int column, firstRow, endRow; // the rows of its ink that may be above 0, relative to the clip
    };
    Slot slots[3] = { { none, 0, 0 }, { none, 0, 0 }, { none, 0, 0 } };
    // Slots are chosen by c mod 3, kept non-negative for negative c, so columns c - 1, c and c + 1
    // always use different slots.
    const auto slotOf = [&slots](int c) -> Slot& { return slots[((c % 3) + 3) % 3]; };
    const auto inkOf = [this, &slots, rows](const Slot& slot)
    { return columnInk.data() + (size_t)(&slot - slots) * (size_t)rows; };
    const auto open = [&](int c, int firstRow, int endRow)
    {
        Slot& slot = slotOf(c);
        // If the slot already holds column c, only its row range widens; otherwise it is claimed
        // for c with a fresh range.
        if (slot.column != c)
            slot = { c, firstRow, endRow };
        slot.firstRow = std::min(slot.firstRow, firstRow);
        slot.endRow = std::max(slot.endRow, endRow);
        return inkOf(slot);
    };
    const auto source = colour.getPixelARGB();
    const auto emit = [&](int c)
    {
        Slot& slot = slotOf(c);
        if (slot.column != c)
            return;
        float* ink = inkOf(slot);
        // Columns outside the clip, which may hold spilled ink, are not written, but their buffers
        // are still cleared below.
        if (c >= clip.getX() && c < clip.getRight())
        {
            auto* pixel = pixels.getPixelPointer(c - origin.x, clip.getY() + slot.firstRow - origin.y);
            for (int r = slot.firstRow; r < slot.endRow; ++r, pixel += pixels.lineStride)
            {
                // Ink is coverage, capped at 1 and scaled to a 0..255 alpha; e.g. 0.4 gives 102.
                const int level = (int)(std::min(ink[r], 1.0f) * 255.0f + 0.5f);
                if (level > 0)
                    reinterpret_cast<PixelType*>(pixel)->blend(source, (juce::uint32)level);
            }
        }
        // Only the touched rows are zeroed, so the buffer is all zeros when the slot is claimed
        // again.
        std::fill(ink + slot.firstRow, ink + std::max(slot.firstRow, slot.endRow), 0.0f);
        slot.column = none;
    };
    const auto spill = [&](int c)
    {
        const Slot& slot = slotOf(c);
        if (slot.column != c)
            return;
        float* ink = inkOf(slot);
        // A row holding more than full cover keeps 1 and gives half the excess to each neighbour:
        // 1.6 becomes 1, with 0.3 going left and 0.3 right.
        int first = slot.endRow, end = slot.firstRow;
        for (int r = slot.firstRow; r < slot.endRow; ++r)
            if (ink[r] > 1.0f)
            {
                first = std::min(first, r);
                end = r + 1;
            }
        if (first >= end)
            return;
        float* left = open(c - 1, first, end);
        float* right = open(c + 1, first, end);
        for (int r = first; r < end; ++r)
            if (ink[r] > 1.0f)
            {
                const float half = 0.5f * (ink[r] - 1.0f);
                ink[r] = 1.0f;
                left[r] += half;
                right[r] += half;
            }
    };

    int column = none;
    const auto moveTo = [&](int next)
    {
        if (column != none)
        {
            // The column being left is spilled before any neighbour is emitted, so its excess
            // reaches them first.
            spill(column);
            // Columns two or more before the next one take nothing more.
            for (int c = column - 1; c <= column + 1 && c <= next - 2; ++c)
                emit(c);
        }
        column = next;
    };

    for (size_t i = 0; i + 1 < heights.size(); ++i)
    {
        const float x0 = columns[i].x, x1 = columns[i + 1].x;
        // Skips points with no horizontal extent, including NaN x.
        if (! (x1 > x0))
            continue;
        const float slope = (heights[i + 1] - heights[i]) / (x1 - x0);
        // The stroke's height across a line of this slope, and its ink per unit of x. A steep line's
        // height is kept to twice the width: its ink then fills its column along the drop.
        const float across = traceWidth * std::sqrt(1.0f + slope * slope);
        const float thickness = std::min(across, 2.0f * traceWidth);

        // Every pixel column the segment overlaps; e.g. x0 = 10.3 and x1 = 11.3 visit columns 10
        // and 11.
        const int lastColumn = (int)std::ceil(x1) - 1;
        for (int c = (int)std::floor(x0); c <= lastColumn; ++c)
        {
            const float xa = std::max(x0, (float)c), xb = std::min(x1, (float)(c + 1));
            // The column just outside each side of the clip is kept because its excess spills into
            // the first or last column inside.
            if (! (xb > xa) || c < clip.getX() - 1 || c > clip.getRight())
                continue;
            if (c != column)
                moveTo(c);
            const float ya = heights[i] + slope * (xa - x0), yb = heights[i] + slope * (xb - x0);
            // Ink is the stroke's cross-section for the part of the segment in this column: across
            // times the horizontal length.
            const ColumnPiece piece{ std::min(ya, yb), std::abs(yb - ya), thickness, across * (xb - xa) };
            const float lowest = piece.top - 0.5f * thickness, highest = lowest + piece.drop + thickness;
            // The rows the stroke can touch, clipped to the clip's rows; buffer offsets are
            // relative to clip.getY().
            const int from = std::max((int)std::floor(lowest), clip.getY());
            const int to = std::min((int)std::floor(highest) + 1, clip.getBottom());
            if (from >= to)
                continue;
            float* ink = open(c, from - clip.getY(), to - clip.getY()) + (from - clip.getY());
            // Between its two ramps the trapezoid is flat: rows wholly inside take the same ink.
            const float ramp = std::min(thickness, piece.drop);
            const float flatFrom = lowest + ramp, flatTo = highest - ramp;
            const float density = piece.ink / std::max(thickness, piece.drop);
            float above = piece.below((float)from);
            for (int y = from; y < to; ++y, ++ink)
            {
                // Outside the flat part the exact cumulative ink is taken; each row receives the
                // ink between its upper and lower boundary.
                const float below = (float)y >= flatFrom && (float)(y + 1) <= flatTo
                                        ? above + density
                                        : piece.below((float)(y + 1));
                *ink += below - above;
                above = below;
            }
        }
    }
    // Nothing can reach the open columns after the last segment, so the last column is spilled and
    // all three are emitted.
    if (column != none)
    {
        spill(column);
        for (int c = column - 1; c <= column + 1; ++c)
            emit(c);
    }
}
