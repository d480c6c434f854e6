#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/Signals.h"

using namespace testing_support;
using P = DeEsserPlugin;

namespace
{
constexpr double rate = 48000.0;

class DeEsserPluginTest : public ::testing::Test
{
protected:
    void configure(int channels)
    {
        ASSERT_TRUE(setLayout(*processor, channels, 0));
        prepare(*processor, rate, 512);
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
};
} // namespace

TEST_F(DeEsserPluginTest, IsNeutralAtItsDefaults)
{
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(juce::String(channels) + " ch");
        configure(channels);
        juce::AudioBuffer<float> buffer(channels, 48000), input;
        long long clock = 0;
        fillProgramme(buffer, rate, clock);
        input.makeCopyOf(buffer);

        processInBlocks(*processor, buffer, 512);

        EXPECT_EQ(processor->kind.deEsser.getNumChannels(), channels);
        EXPECT_EQ(processor->meterReadings[0].load(), 0.0f);
        float largestError = 0.0f;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                largestError =
                    std::max(largestError, std::abs(buffer.getSample(c, i) - input.getSample(c, i)));
        EXPECT_LE(largestError, 1e-6f); // the neutral bell, within float rounding
    }
}

TEST_F(DeEsserPluginTest, ALoudSibilantBandPublishesAReductionWithinTheRange)
{
    struct Case
    {
        const char* name;
        int channels;
        float detect, shape;
    };
    for (const auto& c :
         { Case{ "bell, absolute, stereo", 2, 0.0f, 0.0f }, Case{ "bell, absolute, mono", 1, 0.0f, 0.0f },
           Case{ "high shelf", 2, 0.0f, 1.0f }, Case{ "relative", 2, 1.0f, 0.0f } })
    {
        SCOPED_TRACE(c.name);
        processor = makeProcessor<P>();
        setPlain(*processor, P::range, 12.0f);
        setPlain(*processor, P::detect, c.detect);
        setPlain(*processor, P::shape, c.shape);
        configure(c.channels);

        // A -12 dBFS tone at the sibilance frequency over a quieter low tone.
        constexpr int length = 24000;
        juce::AudioBuffer<float> buffer(c.channels, length), input;
        for (int ch = 0; ch < c.channels; ++ch)
        {
            fillSine(buffer, ch, 6500.0, rate, 0.25);
            for (int i = 0; i < length; ++i)
                buffer.getWritePointer(ch)[i] += 0.05f * (float)std::sin(twoPi * 150.0 * i / rate);
        }
        input.makeCopyOf(buffer);

        juce::MidiBuffer midi;
        int block = 0;
        for (int start = 0; start < length; start += 480, ++block)
        {
            juce::AudioBuffer<float> part(buffer.getArrayOfWritePointers(), c.channels, start, 480);
            processor->processBlock(part, midi);
            // Published once per block: the reduction of the last update point.
            ASSERT_EQ(processor->meterReadings[0].load(), processor->kind.deEsser.getReduction()) << block;
        }

        const float published = processor->meterReadings[0].load();
        EXPECT_GT(published, 0.0f);
        EXPECT_LE(published, 12.0f);

        // The sibilant tone is cut, the low tone is not.
        const auto tail = (size_t)length / 2;
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const double cut = toDb(amplitudeAt(buffer.getReadPointer(ch, (int)tail), tail, 6500.0, rate) /
                                    amplitudeAt(input.getReadPointer(ch, (int)tail), tail, 6500.0, rate));
            EXPECT_LT(cut, -0.5 * published) << ch;
            const double low = toDb(amplitudeAt(buffer.getReadPointer(ch, (int)tail), tail, 150.0, rate) /
                                    amplitudeAt(input.getReadPointer(ch, (int)tail), tail, 150.0, rate));
            EXPECT_NEAR(low, 0.0, 0.5) << ch;
        }
    }
}

TEST_F(DeEsserPluginTest, ABusThatDiffersFromThePreparedLayoutIsProcessedAsItIs)
{
    configure(2);
    setPlain(*processor, P::range, 12.0f);
    ASSERT_TRUE(setLayout(*processor, 1, 0)); // a host that does not prepare again

    juce::AudioBuffer<float> buffer(1, 4800);
    fillSine(buffer, 0, 6500.0, rate, 0.5);
    juce::MidiBuffer midi;
    processor->processBlock(buffer, midi);

    EXPECT_EQ(processor->kind.deEsser.getNumChannels(), 1);
    EXPECT_EQ(processor->kind.deEsser.getSampleRate(), rate);
    EXPECT_GT(processor->meterReadings[0].load(), 0.0f);
    EXPECT_TRUE(finiteAndNormal(buffer));
}
