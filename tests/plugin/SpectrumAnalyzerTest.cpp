#include "eq/ui/SpectrumAnalyzer.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace testing_support;

namespace
{
constexpr double rate = 48000.0;
constexpr int binOfTone = 100; // 2343.75 Hz at 48 kHz

/** Queues n frames of a sine (each side with its own amplitude) into one of the collector's queues. */
void queueSine(SpectrumCollector::Queue& queue, int n, double frequency, double sampleRate,
               float leftAmplitude, float rightAmplitude, long long& clock)
{
    std::vector<float> left((size_t)n), right((size_t)n);
    for (int i = 0; i < n; ++i, ++clock)
    {
        const float s = (float)std::sin(2.0 * M_PI * frequency * (double)clock / sampleRate);
        left[(size_t)i] = leftAmplitude * s;
        right[(size_t)i] = rightAmplitude * s;
    }
    SpectrumCollector::pushFrames(queue, left.data(), right.data(), n);
}

double binFrequency(int k, double sampleRate = rate)
{
    return k * sampleRate / SpectrumAnalyzer::fftSize;
}

int pathPoints(const juce::Path& path)
{
    int points = 0;
    for (juce::Path::Iterator it(path); it.next();)
        if (it.elementType == juce::Path::Iterator::startNewSubPath ||
            it.elementType == juce::Path::Iterator::lineTo)
            ++points;
    return points;
}

class SpectrumAnalyzerTest : public ::testing::Test
{
protected:
    SpectrumAnalyzerTest() { collector->setSampleRate(rate); }

    /** Both queues get the same sine, so both traces see it. */
    void queueBoth(int n, double frequency, float leftAmplitude, float rightAmplitude)
    {
        long long preClock = clock, postClock = clock;
        queueSine(collector->preQueue, n, frequency, rate, leftAmplitude, rightAmplitude, preClock);
        queueSine(collector->postQueue, n, frequency, rate, leftAmplitude, rightAmplitude, postClock);
        clock = preClock;
    }

    std::unique_ptr<SpectrumCollector> collector = std::make_unique<SpectrumCollector>();
    long long clock = 0;
};
} // namespace

TEST_F(SpectrumAnalyzerTest, AttachesToTheCollectorForItsWholeLife)
{
    long long c = 0;
    collector->active = true;
    queueSine(collector->preQueue, 500, 1000.0, rate, 1.0f, 1.0f, c);
    collector->active = false;
    {
        SpectrumAnalyzer analyzer(*collector);
        EXPECT_TRUE(collector->isActive());
        EXPECT_EQ(collector->preQueue.queued(), 0u); // what was queued before the display existed is gone
        EXPECT_EQ(analyzer.getSampleRate(), rate);
        EXPECT_NEAR(analyzer.getWindowSum(), 1023.5f, 0.01f);
        EXPECT_FALSE(analyzer.getPre().valid);
        EXPECT_EQ(analyzer.getPre().levelsDb[0], -120.0f);
    }
    EXPECT_FALSE(collector->isActive());
}

TEST_F(SpectrumAnalyzerTest, BinCentredFullScaleSineReadsZeroDbAndLeftOnlyThreeDbLess)
{
    struct Case
    {
        float left, right, expectedDb;
    };
    for (const auto& c :
         { Case{ 1.0f, 1.0f, 0.0f }, Case{ 1.0f, 0.0f, -3.0103f }, Case{ 0.5f, 0.5f, -6.0206f } })
    {
        SCOPED_TRACE(testing::Message() << c.left << " / " << c.right);
        SpectrumAnalyzer analyzer(*collector);
        queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), c.left, c.right);
        analyzer.update();

        ASSERT_TRUE(analyzer.getPre().valid);
        ASSERT_TRUE(analyzer.getPost().valid);
        // The first analysis shows the measured levels without smoothing.
        EXPECT_NEAR(analyzer.getPre().levelsDb[binOfTone], c.expectedDb, 0.02);
        EXPECT_NEAR(analyzer.getPost().levelsDb[binOfTone], c.expectedDb, 0.02);
        // The Hann window keeps the tone out of bins a few steps away.
        EXPECT_LT(analyzer.getPre().levelsDb[binOfTone + 4], c.expectedDb - 60.0f);
    }
}

TEST_F(SpectrumAnalyzerTest, FewerThan2048SamplesNeitherAnalyseNorDraw)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(SpectrumAnalyzer::fftSize - 1, binFrequency(binOfTone), 1.0f, 1.0f);
    analyzer.update();
    EXPECT_EQ(analyzer.getPre().filled, SpectrumAnalyzer::fftSize - 1);
    EXPECT_FALSE(analyzer.getPre().valid);
    EXPECT_EQ(analyzer.getPre().levelsDb[binOfTone], -120.0f);
    EXPECT_TRUE(analyzer.tracePath({ 0, 0, 500, 200 }, analyzer.getPre()).isEmpty());

    analyzer.update(); // nothing new, not full: no decay either
    EXPECT_EQ(analyzer.getPre().levelsDb[binOfTone], -120.0f);

    queueBoth(1, binFrequency(binOfTone), 1.0f, 1.0f);
    analyzer.update();
    EXPECT_TRUE(analyzer.getPre().valid);
    EXPECT_FALSE(analyzer.tracePath({ 0, 0, 500, 200 }, analyzer.getPre()).isEmpty());
}

TEST_F(SpectrumAnalyzerTest, SmoothsRisesAndFallsWithTheirOwnFactors)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 0.1f, 0.1f); // -20 dB
    analyzer.update();
    const float quiet = analyzer.getPre().levelsDb[binOfTone];
    ASSERT_NEAR(quiet, -20.0f, 0.02f);

    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 1.0f, 1.0f); // 0 dB, a whole new window
    analyzer.update();
    const float risen = analyzer.getPre().levelsDb[binOfTone];
    EXPECT_NEAR(risen, quiet + (0.0f - quiet) * 0.62f, 0.02f);

    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 0.1f, 0.1f);
    analyzer.update();
    EXPECT_NEAR(analyzer.getPre().levelsDb[binOfTone], risen + (-20.0f - risen) * 0.16f, 0.02f);
}

TEST_F(SpectrumAnalyzerTest, AStoppedStreamFallsFourDbPerTickWhileSilenceFallsByTheSmoothing)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 1.0f, 1.0f);
    analyzer.update();
    std::vector<float> before(analyzer.getPre().levelsDb,
                              analyzer.getPre().levelsDb + SpectrumAnalyzer::numBins);

    analyzer.update(); // nothing arrived
    for (int k = 0; k < SpectrumAnalyzer::numBins; ++k)
        ASSERT_EQ(analyzer.getPre().levelsDb[k], std::max(before[(size_t)k] - 4.0f, -120.0f)) << k;

    for (int tick = 0; tick < 40; ++tick)
        analyzer.update();
    for (float level : analyzer.getPre().levelsDb)
        ASSERT_EQ(level, -120.0f); // and stays there
    EXPECT_TRUE(analyzer.getPre().valid);

    // Digital silence keeps arriving on the other stream: it moves 16 % of the way to -120 per tick.
    SpectrumAnalyzer fresh(*collector);
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 1.0f, 1.0f);
    fresh.update();
    const float start = fresh.getPost().levelsDb[binOfTone];
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 0.0f, 0.0f);
    fresh.update();
    EXPECT_NEAR(fresh.getPost().levelsDb[binOfTone], start + (-120.0f - start) * 0.16f, 0.01f);
}

TEST_F(SpectrumAnalyzerTest, ARateChangeDiscardsQueuedFramesAndStartsAfresh)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 1.0f, 1.0f);
    analyzer.update();
    ASSERT_TRUE(analyzer.getPre().valid);

    queueBoth(3000, binFrequency(binOfTone), 1.0f, 1.0f);
    collector->setSampleRate(44100.0);
    analyzer.update();

    EXPECT_EQ(analyzer.getSampleRate(), 44100.0);
    EXPECT_EQ(collector->preQueue.queued(), 0u);
    EXPECT_EQ(collector->postQueue.queued(), 0u);
    for (const auto* frame : { &analyzer.getPre(), &analyzer.getPost() })
    {
        EXPECT_FALSE(frame->valid);
        EXPECT_EQ(frame->filled, 0);
        EXPECT_EQ(frame->levelsDb[binOfTone], -120.0f);
    }
}

TEST_F(SpectrumAnalyzerTest, DrainsEverythingQueuedAndAnalysesOnlyTheNewest2048)
{
    SpectrumAnalyzer analyzer(*collector);
    // 20000 frames overrun the 16384-frame queue: the excess is dropped and nothing else happens.
    long long c = 0;
    queueSine(collector->preQueue, SpectrumCollector::capacity - SpectrumAnalyzer::fftSize, binFrequency(300),
              rate, 1.0f, 1.0f, c);
    queueSine(collector->preQueue, SpectrumAnalyzer::fftSize, binFrequency(binOfTone), rate, 0.5f, 0.5f, c);
    queueSine(collector->preQueue, 20000 - SpectrumCollector::capacity, binFrequency(700), rate, 1.0f, 1.0f,
              c);
    EXPECT_EQ(collector->preQueue.queued(), SpectrumCollector::capacity);

    analyzer.update();
    EXPECT_EQ(collector->preQueue.queued(), 0u);
    const auto& pre = analyzer.getPre();
    EXPECT_TRUE(pre.valid);
    EXPECT_EQ(pre.filled, SpectrumAnalyzer::fftSize);
    EXPECT_NEAR(pre.levelsDb[binOfTone], -6.02f, 0.02f);
    EXPECT_LT(pre.levelsDb[300], -60.0f);
    EXPECT_LT(pre.levelsDb[700], -60.0f);
    EXPECT_FALSE(analyzer.getPost().valid);
}

TEST_F(SpectrumAnalyzerTest, UpdateAllocatesNothing)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(5000, binFrequency(binOfTone), 1.0f, 0.5f);
    {
        ScopedAllocationCounter counter;
        analyzer.update(); // drains and analyses both streams
        analyzer.update(); // decays
        EXPECT_EQ(counter.allocations(), 0u);
    }
    EXPECT_TRUE(analyzer.getPre().valid);
    EXPECT_TRUE(analyzer.getPost().valid);
}

TEST_F(SpectrumAnalyzerTest, TracesRunFrom20HzToHalfTheRateOrTheRightEdge)
{
    const juce::Rectangle<float> area(10.0f, 20.0f, 600.0f, 200.0f);
    struct Case
    {
        double sampleRate;
        float lastFrequency;
    };
    // At 40 kHz the point at 20 kHz lies exactly at half the rate and is left out.
    for (const auto& c : { Case{ 48000.0, 20000.0f }, Case{ 44100.0, 20000.0f }, Case{ 32000.0, 16000.0f },
                           Case{ 40000.0, 20000.0f } })
    {
        SCOPED_TRACE(c.sampleRate);
        collector->setSampleRate(c.sampleRate);
        SpectrumAnalyzer analyzer(*collector);
        long long t = 0;
        queueSine(collector->preQueue, SpectrumAnalyzer::fftSize, 1000.0, c.sampleRate, 1.0f, 1.0f, t);
        analyzer.update();

        const auto bounds = analyzer.tracePath(area, analyzer.getPre()).getBounds();
        EXPECT_FLOAT_EQ(bounds.getX(), area.getX());
        const float lastX = area.getX() + area.getWidth() * std::log10(c.lastFrequency / 20.0f) / 3.0f;
        if (c.sampleRate == 40000.0)
        {
            EXPECT_LT(bounds.getRight(), area.getRight());
            EXPECT_GT(bounds.getRight(), area.getRight() - 2.0f); // one column short
        }
        else
        {
            EXPECT_NEAR(bounds.getRight(), lastX, 1.0f);
        }
        // Levels are mapped from 0 dB (top) to -100 dB (bottom); the silence floor lies on the bottom edge.
        EXPECT_GE(bounds.getY(), area.getY());
        EXPECT_FLOAT_EQ(bounds.getBottom(), area.getBottom());
    }
}

TEST_F(SpectrumAnalyzerTest, OnePointPerPixelColumnAndNothingInATinyArea)
{
    SpectrumAnalyzer analyzer(*collector);
    queueBoth(SpectrumAnalyzer::fftSize, binFrequency(binOfTone), 1.0f, 1.0f);
    analyzer.update();

    EXPECT_EQ(pathPoints(analyzer.tracePath({ 0, 0, 10, 50 }, analyzer.getPre())), 11);
    EXPECT_EQ(pathPoints(analyzer.tracePath({ 0, 0, 300.7f, 50 }, analyzer.getPre())), 301);

    // The tone's peak reaches the top of the trace scale.
    const juce::Rectangle<float> area(0, 0, 1000, 100);
    const float xOfTone = area.getWidth() * (float)std::log10(binFrequency(binOfTone) / 20.0) / 3.0f;
    float peakY = area.getBottom();
    const auto path = analyzer.tracePath(area, analyzer.getPre());
    for (juce::Path::Iterator it(path); it.next();)
        if (std::abs(it.x1 - xOfTone) < 3.0f)
            peakY = std::min(peakY, it.y1);
    EXPECT_LT(peakY, 3.0f);

    // An area under 10 px draws nothing at all; a larger one draws the legend and the scale.
    juce::Image image(juce::Image::ARGB, 400, 200, true);
    {
        juce::Graphics g(image);
        analyzer.draw(g, { 0, 0, 9, 200 });
        analyzer.draw(g, { 0, 0, 400, 9 });
    }
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x)
            ASSERT_EQ(image.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
    {
        juce::Graphics g(image);
        analyzer.draw(g, { 0, 0, 400, 200 });
    }
    int legendPixels = 0;
    for (int y = 0; y < 14; ++y)
        for (int x = 8; x < 40; ++x)
            legendPixels += image.getPixelAt(x, y).getAlpha() > 0 ? 1 : 0;
    EXPECT_GT(legendPixels, 10);
}

// The traces drawn column by column stand where the stroked paths stand and carry as much colour: in
// every pixel column the rows' colour-weighted centre and the column's total colour agree with the
// 1.25 px stroke's, for a flat floor, a tone's steep peak, a tone between bins and tilted noise.
TEST_F(SpectrumAnalyzerTest, ColumnDrawnTracesMatchTheStrokedPaths)
{
    constexpr int n = SpectrumAnalyzer::fftSize;
    const auto tone = [](double frequency, float amplitude)
    {
        return [frequency, amplitude](std::vector<float>& samples)
        {
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = amplitude * (float)std::sin(2.0 * M_PI * frequency * (double)i / rate);
        };
    };
    const struct
    {
        const char* name;
        std::function<void(std::vector<float>&)> fill;
    } cases[] = {
        { "silence", [](std::vector<float>&) {} },
        { "bin-centred tone", tone(binFrequency(binOfTone), 0.5f) },
        { "tone between bins", tone(binFrequency(40) + 7.0, 0.3f) },
        { "tilted noise",
          [](std::vector<float>& samples)
          {
              juce::Random random(3);
              float previous = 0.0f;
              for (auto& sample : samples)
              {
                  const float white = 0.2f * (random.nextFloat() - 0.5f);
                  sample = white - 0.9f * previous;
                  previous = white;
              }
          } },
    };

    const juce::Rectangle<float> area(20, 10, 600, 160);
    const auto alphaAt = [](const juce::Image& image, int x, int y)
    { return (float)image.getPixelAt(x, y).getAlpha() / 255.0f; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpectrumAnalyzer analyzer(*collector);
        std::vector<float> samples((size_t)n, 0.0f);
        c.fill(samples);
        // Only the pre stream: the post trace stays undrawn.
        SpectrumCollector::pushFrames(collector->preQueue, samples.data(), samples.data(), n);
        analyzer.update();
        ASSERT_TRUE(analyzer.getPre().valid);
        ASSERT_FALSE(analyzer.getPost().valid);

        juce::Image stroked(juce::Image::ARGB, 640, 180, true), columns(juce::Image::ARGB, 640, 180, true);
        {
            juce::Graphics g(stroked);
            g.reduceClipRegion(area.toNearestInt()); // as draw clips the traces
            g.setColour(juce::Colour(0x997d95a8));
            g.strokePath(analyzer.tracePath(area, analyzer.getPre()), juce::PathStrokeType(1.25f));
        }
        analyzer.drawTraces(juce::Image::BitmapData(columns, juce::Image::BitmapData::readWrite), {}, area);

        // Five columns at a time: where a trace jumps steeply the stroke lays a fringe into the next
        // column that the column drawing keeps in its own.
        int compared = 0;
        for (int x = (int)area.getX() + 2; x < (int)area.getRight() - 2; ++x)
        {
            float inkStroked = 0.0f, inkColumns = 0.0f, rowsStroked = 0.0f, rowsColumns = 0.0f;
            for (int column = x - 2; column <= x + 2; ++column)
                for (int y = 0; y < 180; ++y)
                {
                    inkStroked += alphaAt(stroked, column, y);
                    rowsStroked += alphaAt(stroked, column, y) * (float)y;
                    inkColumns += alphaAt(columns, column, y);
                    rowsColumns += alphaAt(columns, column, y) * (float)y;
                }
            if (inkStroked < 1.0f)
                continue;
            ++compared;
            ASSERT_GT(inkColumns, 0.0f) << "column " << x;
            // Where the trace is not steep (five columns of a stroke at most twice as high as wide), the
            // lines stand within a pixel of each other. A steep stroke leans across its column, the
            // column drawing stands upright in it: there only the amount of colour is compared.
            if (inkStroked < 5.0f * 2.0f * 1.25f)
                EXPECT_NEAR(rowsColumns / inkColumns, rowsStroked / inkStroked, 1.0f) << "column " << x;
            EXPECT_NEAR(inkColumns, inkStroked, 0.3f * inkStroked + 0.2f) << "column " << x;
        }
        EXPECT_GT(compared, 550);
        // Nothing outside the area, even where the trace runs along its bottom edge.
        for (int x = 0; x < 640; ++x)
            for (int y : { 0, 9, 170, 179 })
                ASSERT_EQ(columns.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
        for (int y = 0; y < 180; ++y)
            for (int x : { 0, 19, 620, 639 })
                ASSERT_EQ(columns.getPixelAt(x, y).getAlpha(), 0) << x << ", " << y;
    }
}
