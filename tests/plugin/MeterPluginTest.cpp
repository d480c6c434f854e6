#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/AllocationCounter.h"

#include <cstring>
#include <limits>

using namespace testing_support;
using P = MeterPlugin;

namespace
{
enum Reading
{
    momentary,
    shortTerm,
    integrated,
    peak
};

class MeterPluginTest : public ::testing::Test
{
protected:
    void configure(int channels, double sampleRate, int blockSize)
    {
        ASSERT_TRUE(setLayout(*processor, channels, 0));
        prepare(*processor, sampleRate, blockSize);
    }

    float reading(Reading r) const { return processor->meterReadings[(size_t)r].load(); }

    /** A 997 Hz sine of the given amplitude on every channel, continuing from sample `first`. */
    static juce::AudioBuffer<float> sine(int channels, int length, double amplitude,
                                         double sampleRate = 48000.0, long long first = 0)
    {
        juce::AudioBuffer<float> buffer(channels, length);
        for (int c = 0; c < channels; ++c)
            fillSine(buffer, c, 997.0, sampleRate, amplitude, first);
        return buffer;
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
};
} // namespace

TEST_F(MeterPluginTest, PassesEveryBitOfTheAudioUnchanged)
{
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(juce::String(channels) + " ch");
        configure(channels, 48000.0, 512);
        juce::AudioBuffer<float> buffer(channels, 20000), input;
        long long clock = 0;
        fillProgramme(buffer, 48000.0, clock);
        const float odd[] = { std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::infinity(), 1e-42f, -0.0f, 3e38f };
        for (int i = 0; i < 5; ++i)
            buffer.setSample(0, 100 + i, odd[i]);
        input.makeCopyOf(buffer);

        {
            ScopedAllocationCounter counter;
            processInBlocks(*processor, buffer, 512);
            EXPECT_EQ(counter.allocations(), 0u);
            EXPECT_EQ(counter.locks(), 0u);
        }

        for (int c = 0; c < channels; ++c)
            EXPECT_EQ(std::memcmp(buffer.getReadPointer(c), input.getReadPointer(c), sizeof(float) * 20000),
                      0);
    }
}

TEST_F(MeterPluginTest, MeasuresAMonoBusAsLeftWithASilentRight)
{
    struct Case
    {
        int channels;
        float expectedLufs;
    };
    for (const auto& c : { Case{ 1, -3.01f }, Case{ 2, 0.0f } })
    {
        SCOPED_TRACE(juce::String(c.channels) + " ch");
        configure(c.channels, 48000.0, 4800);
        auto buffer = sine(c.channels, 48000 * 4, 1.0);
        processInBlocks(*processor, buffer, 4800);

        EXPECT_NEAR(reading(momentary), c.expectedLufs, 0.05f);
        EXPECT_NEAR(reading(shortTerm), c.expectedLufs, 0.05f);
        EXPECT_NEAR(reading(integrated), c.expectedLufs, 0.05f);
        EXPECT_NEAR(reading(peak), 0.0f, 0.01f);
    }
}

TEST_F(MeterPluginTest, AResetIsCarriedOutAtTheStartOfTheNextProcessedBlock)
{
    configure(2, 48000.0, 4800); // every 4800-sample block publishes
    auto loud = sine(2, 48000, 1.0);
    processInBlocks(*processor, loud, 4800);
    ASSERT_NEAR(reading(momentary), 0.0f, 0.05f);
    ASSERT_NEAR(reading(integrated), 0.0f, 0.05f);

    EXPECT_FALSE(processor->resetRequested.exchange(true)); // the editor's button

    // While the host bypasses the meter nothing is processed, and the request waits.
    juce::MidiBuffer midi;
    auto bypassed = sine(2, 4800, 1.0, 48000.0, 48000);
    processor->processBlockBypassed(bypassed, midi);
    EXPECT_TRUE(processor->resetRequested.load());
    EXPECT_NEAR(reading(momentary), 0.0f, 0.05f);

    // The next block is measured from scratch: only its own half-scale peak, no loudness yet.
    auto quieter = sine(2, 4800, 0.5, 48000.0, 52800);
    processor->processBlock(quieter, midi);
    EXPECT_FALSE(processor->resetRequested.load());
    EXPECT_EQ(reading(momentary), -200.0f);
    EXPECT_EQ(reading(shortTerm), -200.0f);
    EXPECT_EQ(reading(integrated), -200.0f);
    EXPECT_NEAR(reading(peak), -6.02f, 0.01f);

    // Momentary loudness returns once 400 ms have been measured since the reset.
    auto more = sine(2, 3 * 4800, 0.5, 48000.0, 57600);
    processInBlocks(*processor, more, 4800);
    EXPECT_NEAR(reading(momentary), -6.02f, 0.05f);
    EXPECT_EQ(reading(shortTerm), -200.0f);
}

TEST_F(MeterPluginTest, PublishesAboutEveryHundredMillisecondsOnWholeBlocks)
{
    struct Case
    {
        const char* name;
        double sampleRate; // 0: the host has not told the base its rate
        int blockSize;
        int every;
    };
    for (const auto& c :
         { Case{ "48 kHz, 512", 48000.0, 512, 10 }, Case{ "44.1 kHz, 8192", 44100.0, 8192, 1 },
           Case{ "96 kHz, 1000", 96000.0, 1000, 10 }, Case{ "48 kHz, 4800", 48000.0, 4800, 1 },
           Case{ "rate unknown", 0.0, 512, 1 }, Case{ "1e10 Hz, as 768 kHz", 1.0e10, 8192, 10 },
           Case{ "infinite rate", HUGE_VAL, 512, 1 } })
    {
        SCOPED_TRACE(c.name);
        processor = makeProcessor<P>();
        ASSERT_TRUE(setLayout(*processor, 2, 0));
        if (c.sampleRate > 0.0)
            prepare(*processor, c.sampleRate, c.blockSize);
        else
            processor->prepareToPlay(48000.0, c.blockSize);
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(processor->meterReadings[(size_t)r].load(), -200.0f);

        juce::MidiBuffer midi;
        for (int round = 0; round < 2; ++round) // preparing again restarts the countdown
        {
            for (int block = 0; block < 35; ++block)
            {
                constexpr float untouched = 12345.0f;
                processor->meterReadings[peak].store(untouched);
                auto buffer = sine(2, c.blockSize, 0.5, 48000.0, (long long)block * c.blockSize);
                processor->processBlock(buffer, midi);
                const bool published = processor->meterReadings[peak].load() != untouched;
                ASSERT_EQ(published, block % c.every == 0) << "block " << block;
            }
            processor->prepareToPlay(c.sampleRate > 0.0 ? c.sampleRate : 48000.0, c.blockSize);
        }
    }
}
