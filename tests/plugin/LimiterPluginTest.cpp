#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"

#include <cmath>

using namespace testing_support;
using P = LimiterPlugin;

namespace
{
constexpr double rate = 48000.0;
constexpr int lookahead = 240; // 5 ms at 48 kHz

class LimiterPluginTest : public ::testing::Test
{
protected:
    static std::unique_ptr<VocalProcessor<P>> makeLimiter(int channels, float inputGainDb = 0.0f,
                                                          bool truePeak = false)
    {
        auto p = makeProcessor<P>();
        EXPECT_TRUE(setLayout(*p, channels, 0));
        setPlain(*p, P::input, inputGainDb);
        setPlain(*p, P::truepeak, truePeak ? 1.0f : 0.0f);
        prepare(*p, rate, 512);
        return p;
    }

    /** Programme material whose peaks the limiter has to catch. */
    static juce::AudioBuffer<float> programme(int channels, int length)
    {
        juce::AudioBuffer<float> buffer(channels, length);
        long long clock = 0;
        fillProgramme(buffer, rate, clock);
        return buffer;
    }

    static juce::AudioBuffer<float> copyOf(const juce::AudioBuffer<float>& b)
    {
        juce::AudioBuffer<float> copy;
        copy.makeCopyOf(b);
        return copy;
    }

    /** Count of samples in [from, to) where out is not the input `delay` samples earlier (zeros before). */
    static int misalignedSamples(const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in,
                                 int delay, int from, int to)
    {
        int wrong = 0;
        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int t = from; t < to; ++t)
                wrong += out.getSample(c, t) != (t >= delay ? in.getSample(c, t - delay) : 0.0f);
        return wrong;
    }

    static int differingSamples(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b,
                                int from, int to)
    {
        int wrong = 0;
        for (int c = 0; c < a.getNumChannels(); ++c)
            for (int t = from; t < to; ++t)
                wrong += a.getSample(c, t) != b.getSample(c, t);
        return wrong;
    }
};
} // namespace

TEST_F(LimiterPluginTest, ReportsTheLookAheadAsLatencyAndSizesItsBypassRingToIt)
{
    auto p = makeProcessor<P>();
    EXPECT_EQ(p->getLatencySamples(), 0);
    EXPECT_EQ(p->kind.bypassDelay.getNumSamples(), 0);

    for (const auto& [sampleRate, latency] : { std::pair{ 48000.0, 240 }, std::pair{ 44100.0, 221 },
                                               std::pair{ 96000.0, 480 }, std::pair{ 48000.0, 240 } })
    {
        SCOPED_TRACE(sampleRate);
        auto input = programme(2, 1000);
        processInBlocks(*p, input, 256); // leaves history in the ring
        prepare(*p, sampleRate, 512);

        EXPECT_EQ(p->getLatencySamples(), latency);
        EXPECT_EQ(p->kind.peakLimiter.getLookahead(), latency);
        EXPECT_EQ(p->kind.bypassDelay.getNumChannels(), 2);
        EXPECT_EQ(p->kind.bypassDelay.getNumSamples(), latency);
        EXPECT_EQ(p->kind.bypassDelayPosition, 0);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(p->kind.bypassDelay.getMagnitude(c, 0, latency), 0.0f);
    }
}

TEST_F(LimiterPluginTest, BypassedFromTheStartOutputsTheInputDelayedByTheLatency)
{
    for (const int channels : { 1, 2 })
        for (const int blockSize : { 100, 512 })
        {
            SCOPED_TRACE(juce::String(channels) + " ch, block " + juce::String(blockSize));
            auto p = makeLimiter(channels, 12.0f);
            auto buffer = programme(channels, 6000);
            const auto input = copyOf(buffer);

            processInBlocks(*p, buffer, blockSize, [](int) { return true; });

            EXPECT_EQ(misalignedSamples(buffer, input, lookahead, 0, buffer.getNumSamples()), 0);
            EXPECT_EQ(buffer.getMagnitude(0, 0, lookahead), 0.0f);
            EXPECT_EQ(p->meterReadings[0].load(), -200.0f);
            // Meanwhile the limiter followed the input: with 12 dB of input gain it is reducing.
            EXPECT_LT(p->kind.peakLimiter.getGain(), 1.0f);
        }
}

TEST_F(LimiterPluginTest, SwitchingBypassOnAndOffMidStreamIsSampleAlignedBothWays)
{
    constexpr int blockSize = 300; // not a multiple of the look-ahead
    constexpr int firstBypassed = 10, firstActiveAgain = 20, blocks = 30;
    constexpr int bypassStart = firstBypassed * blockSize, bypassEnd = firstActiveAgain * blockSize;

    for (const int channels : { 1, 2 })
        for (const bool truePeak : { false, true })
        {
            SCOPED_TRACE(juce::String(channels) + " ch" + (truePeak ? ", true peak" : ""));
            auto reference = makeLimiter(channels, 9.0f, truePeak);
            auto switched = makeLimiter(channels, 9.0f, truePeak);

            auto alwaysActive = programme(channels, blocks * blockSize);
            const auto input = copyOf(alwaysActive);
            auto buffer = copyOf(alwaysActive);

            processInBlocks(*reference, alwaysActive, blockSize);
            processInBlocks(*switched, buffer, blockSize,
                            [](int block) { return block >= firstBypassed && block < firstActiveAgain; });

            // The limiter is at work: the active output differs from the delayed input.
            EXPECT_GT(misalignedSamples(alwaysActive, input, lookahead, 0, bypassStart), 0);

            EXPECT_EQ(differingSamples(buffer, alwaysActive, 0, bypassStart), 0);
            // Bypassed: the dry input of exactly L frames earlier, continuing the active output.
            EXPECT_EQ(misalignedSamples(buffer, input, lookahead, bypassStart, bypassEnd), 0);
            // Active again: the limiter's own output continues as if it had never been bypassed.
            EXPECT_EQ(differingSamples(buffer, alwaysActive, bypassEnd, buffer.getNumSamples()), 0);
        }
}

TEST_F(LimiterPluginTest, AMonoBusIsLimitedAsBothSidesAndBypassedThroughRingChannelZeroOnly)
{
    auto mono = makeLimiter(1, 12.0f);
    auto stereo = makeLimiter(2, 12.0f);

    auto monoBuffer = programme(1, 4000);
    const auto input = copyOf(monoBuffer);
    juce::AudioBuffer<float> stereoBuffer(2, 4000);
    stereoBuffer.copyFrom(0, 0, input, 0, 0, 4000);
    stereoBuffer.copyFrom(1, 0, input, 0, 0, 4000);

    processInBlocks(*mono, monoBuffer, 512);
    processInBlocks(*stereo, stereoBuffer, 512);
    EXPECT_EQ(differingSamples(monoBuffer, stereoBuffer, 0, 4000), 0);

    // The ring holds the newest L dry samples in channel 0, oldest at the position; channel 1 is untouched.
    const auto& ring = mono->kind.bypassDelay;
    EXPECT_EQ(ring.getMagnitude(1, 0, lookahead), 0.0f);
    for (int k = 0; k < lookahead; ++k)
        ASSERT_EQ(ring.getSample(0, (mono->kind.bypassDelayPosition + k) % lookahead),
                  input.getSample(0, 4000 - lookahead + k))
            << k;

    auto bypassed = programme(1, 1000);
    const auto bypassedInput = copyOf(bypassed);
    processInBlocks(*mono, bypassed, 512, [](int) { return true; });
    for (int t = 0; t < 1000; ++t)
        ASSERT_EQ(bypassed.getSample(0, t), t < lookahead ? input.getSample(0, 4000 - lookahead + t)
                                                          : bypassedInput.getSample(0, t - lookahead))
            << t;
    EXPECT_EQ(ring.getMagnitude(1, 0, lookahead), 0.0f);
}

TEST_F(LimiterPluginTest, AfterAChangeToMonoWithoutPreparingTheOneChannelGetsTheLeftSidesResult)
{
    // Stereo with different sides fills the look-ahead; the host then makes the bus mono without a
    // new prepareToPlay. The delayed left side is what the one channel must play out, exactly as a
    // stereo limiter that goes on with the same (silent) input plays it on its left channel.
    for (const bool truePeak : { false, true })
    {
        SCOPED_TRACE(truePeak ? "true peak" : "sample peak");
        auto changed = makeLimiter(2, 12.0f, truePeak);
        auto reference = makeLimiter(2, 12.0f, truePeak);

        auto stereo = programme(2, 3000);
        stereo.applyGain(1, 0, 3000, 0.25f); // the right side is much quieter than the left
        auto stereoCopy = copyOf(stereo);
        processInBlocks(*changed, stereo, 512);
        processInBlocks(*reference, stereoCopy, 512);

        ASSERT_TRUE(setLayout(*changed, 1, 0));
        juce::AudioBuffer<float> mono(1, 1000), referenceOut(2, 1000);
        mono.clear();
        referenceOut.clear();
        processInBlocks(*changed, mono, 512);
        processInBlocks(*reference, referenceOut, 512);

        ASSERT_GT(referenceOut.getMagnitude(0, 0, lookahead), 0.1f);
        int wrong = 0;
        for (int t = 0; t < 1000; ++t)
            wrong += mono.getSample(0, t) != referenceOut.getSample(0, t);
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(LimiterPluginTest, AnInputGainChangeRampsToFullGainOverTheLookAhead)
{
    auto p = makeLimiter(2, 0.0f);
    constexpr int blockSize = 64, before = 640, length = 2000;
    juce::AudioBuffer<float> buffer(2, length);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, length);

    juce::AudioBuffer<float> head(buffer.getArrayOfWritePointers(), 2, 0, before);
    juce::AudioBuffer<float> tail(buffer.getArrayOfWritePointers(), 2, before, length - before);
    processInBlocks(*p, head, blockSize);
    setPlain(*p, P::input, 12.0f);
    ASSERT_EQ(p->raw(P::input), 12.0f);
    processInBlocks(*p, tail, blockSize);

    // Output frame t carries input frame t - L: the ramp starts with input frame `before`.
    const double full = 0.1 * std::pow(10.0, 12.0 / 20.0);
    const int rampStart = before + lookahead;
    EXPECT_EQ(buffer.getSample(0, rampStart - 1), 0.1f);
    for (int j = 0; j < lookahead; ++j)
    {
        const double expected = 0.1 + (full - 0.1) * (j + 1) / lookahead;
        ASSERT_NEAR(buffer.getSample(0, rampStart + j), expected, 1e-5) << j;
    }
    // Full gain exactly L samples after the change, not at a block boundary, and it stays there.
    EXPECT_EQ(p->kind.peakLimiter.getInputGain(), p->kind.peakLimiter.getInputGainTarget());
    EXPECT_EQ(buffer.getSample(0, rampStart + lookahead - 1),
              0.1f * p->kind.peakLimiter.getInputGainTarget());
    EXPECT_LT(buffer.getSample(0, rampStart + lookahead - 2), buffer.getSample(0, rampStart + lookahead - 1));
    for (int t = rampStart + lookahead; t < length; ++t)
        ASSERT_EQ(buffer.getSample(1, t), buffer.getSample(1, rampStart + lookahead - 1)) << t;
}

TEST_F(LimiterPluginTest, PublishesTheGainReductionInDecibels)
{
    struct Case
    {
        const char* name;
        float level, ceilingDb;
        bool truePeak;
        float expectedDb;
    };
    for (const auto& c :
         { Case{ "silence", 0.0f, 0.0f, false, 0.0f }, Case{ "below the ceiling", 0.5f, 0.0f, false, 0.0f },
           Case{ "6 dB over", 1.0f, -6.0f, false, 6.0f },
           Case{ "6 dB over, true peak", 1.0f, -6.0f, true, 6.3f } })
    {
        SCOPED_TRACE(c.name);
        auto p = makeLimiter(2, 0.0f, c.truePeak);
        setPlain(*p, P::ceiling, c.ceilingDb);
        juce::AudioBuffer<float> buffer(2, 4800);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), c.level, 4800);
        processInBlocks(*p, buffer, 4800);
        EXPECT_NEAR(p->meterReadings[0].load(), c.expectedDb, 1e-4f);
        EXPECT_GE(p->meterReadings[0].load(), 0.0f);
    }
}
