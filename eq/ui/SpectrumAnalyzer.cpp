#include "eq/ui/SpectrumAnalyzer.h"

#include "framework/JuceCompat.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::Colour preColour{ 0x997d95a8 };
const juce::Colour postColour{ 0xaa42cbbb };
const juce::Colour preLegendColour{ 0xff9aaeba };
const juce::Colour postLegendColour{ 0xff42cbbb };
const juce::Colour scaleColour{ 0xff869dab };

constexpr float lowestPower = 9.99999996e-13f; // -120 dB
constexpr float bottomDb = -100.0f;            // level at the bottom edge of a trace
} // namespace

void SpectrumAnalyzer::Frame::reset() noexcept
{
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
    writePos = (writePos + 1) & (fftSize - 1);
    filled = std::min(filled + 1, fftSize);
    pending = std::min(pending + 1, fftSize);
}

SpectrumAnalyzer::SpectrumAnalyzer(SpectrumCollector& collectorIn) : collector(collectorIn), fft(fftOrder)
{
    float sum = 0.0f;
    for (int i = 0; i < fftSize; ++i)
    {
        const float angle = (float)i * 6.2831855f / (float)(fftSize - 1);
        window[i] = std::cos(angle) * -0.5f + 0.5f;
        sum += window[i];
    }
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
    if (rate != sampleRate || std::isnan(rate) || std::isnan(sampleRate))
    {
        changed = true;
        sampleRate = rate;
        collector.discardQueued();
        pre.reset();
        post.reset();
    }

    SpectrumCollector::readFrames(collector.preQueue, [this](float l, float r) { pre.push(l, r); });
    SpectrumCollector::readFrames(collector.postQueue, [this](float l, float r) { post.push(l, r); });

    changed = analyze(pre) || changed;
    changed = analyze(post) || changed;
    return changed;
}

void SpectrumAnalyzer::transform(const float* ring, int writePos) noexcept
{
    std::fill(std::begin(fftBuffer), std::end(fftBuffer), 0.0f);
    const int firstPart = fftSize - writePos;
    for (int i = 0; i < firstPart; ++i)
        fftBuffer[i] = ring[writePos + i] * window[i];
    for (int i = firstPart; i < fftSize; ++i)
        fftBuffer[i] = ring[i - firstPart] * window[i];
    fft.performFrequencyOnlyForwardTransform(fftBuffer, true);
}

bool SpectrumAnalyzer::analyze(Frame& frame) noexcept
{
    if (frame.filled < fftSize)
        return false;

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
    frame.pending = 0;

    // One-sided amplitude: the bins between DC and half the rate carry half of a sine's energy.
    const auto amplitude = [this](int k)
    { return (k == 0 || k == numBins - 1 ? 1.0f : 2.0f) * fftBuffer[k] / windowSum; };

    float powerLeft[numBins];
    transform(frame.left, frame.writePos);
    for (int k = 0; k < numBins; ++k)
    {
        const float a = amplitude(k);
        powerLeft[k] = a * a;
    }

    transform(frame.right, frame.writePos);
    bool changed = ! frame.valid;
    for (int k = 0; k < numBins; ++k)
    {
        const float a = amplitude(k);
        const float p = std::max(0.5f * (powerLeft[k] + a * a), lowestPower);
        const float level = 10.0f * std::log10(p);
        float& stored = frame.levelsDb[k];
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
    if (area == columnsArea && sampleRate == columnsRate && ! columns.empty())
        return;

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
        const float f = 20.0f * std::pow(1000.0f, t);
        if (f >= halfRate)
            break;

        const float b = f * binsPerHz;
        const int k = juce::jlimit(0, numBins - 2, (int)b);
        columns.push_back({ area.getX() + t * area.getWidth(), k, juce::jlimit(0.0f, 1.0f, b - (float)k) });
    }
    columnsArea = area;
    columnsRate = sampleRate;
}

void SpectrumAnalyzer::buildTrace(juce::Path& path, juce::Rectangle<float> area, const Frame& frame) const
{
    path.clear();
    if (! frame.valid || ! (sampleRate > 0.0))
        return;

    updateColumns(area);
    path.preallocateSpace(3 * (int)columns.size());
    bool first = true;
    for (const auto& column : columns)
    {
        const float phi = column.fraction;
        const float level = (1.0f - phi) * frame.levelsDb[column.bin] + phi * frame.levelsDb[column.bin + 1];
        const float v = juce::jlimit(0.0f, 1.0f, level / bottomDb);
        const juce::Point<float> point(column.x, area.getY() + v * area.getHeight());
        if (first)
            path.startNewSubPath(point);
        else
            path.lineTo(point);
        first = false;
    }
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
    if (area.getWidth() < 10.0f || area.getHeight() < 10.0f)
        return;

    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(juce::roundToInt(area.getX()), juce::roundToInt(area.getY()),
                           juce::roundToInt(area.getWidth()), juce::roundToInt(area.getHeight()));
        drawTrace(g, area, pre, preColour);
        drawTrace(g, area, post, postColour);
    }

    g.setFont(juce::FontOptions(9.0f, juce::Font::plain));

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
        const float yc = std::min(std::max(area.getY() + area.getHeight() * k / 100.0f, area.getY() + 7.0f),
                                  area.getBottom() - 7.0f);
        g.drawText(scaleTexts[i], juce::Rectangle<float>(area.getRight() - 32.0f, yc - 7.0f, 30.0f, 14.0f),
                   juce::Justification::centredRight, true);
    }
}
