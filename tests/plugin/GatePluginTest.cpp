#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/AllocationCounter.h"

#include <limits>

using namespace testing_support;
using P = GatePlugin;

namespace
{
constexpr double rate = 48000.0;

class GatePluginTest : public ::testing::Test
{
protected:
    void configure(int mainChannels, int sidechainChannels)
    {
        ASSERT_TRUE(setLayout(*processor, mainChannels, sidechainChannels));
        prepare(*processor, rate, 512);
    }

    /** Every channel a 300 Hz tone at the given level. */
    static juce::AudioBuffer<float> tone(int channels, int length, double levelDb)
    {
        juce::AudioBuffer<float> buffer(channels, length);
        for (int c = 0; c < channels; ++c)
            fillSine(buffer, c, 300.0, rate, std::pow(10.0, levelDb / 20.0));
        return buffer;
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
};
} // namespace

TEST_F(GatePluginTest, ParameterChangesReachTheGateAtTheNextBlock)
{
    configure(2, 0);
    juce::MidiBuffer midi;

    struct Case
    {
        int parameter;
        float value;
        float qn::dynamics::GateParameters::*field;
    };
    const Case cases[] = { { P::range, 40.0f, &qn::dynamics::GateParameters::range },
                           { P::hysteresis, 10.0f, &qn::dynamics::GateParameters::hysteresis },
                           { P::hold, 250.0f, &qn::dynamics::GateParameters::hold },
                           { P::link, 30.0f, &qn::dynamics::GateParameters::link } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(processor->getParameters()[c.parameter]->getName(100));
        const float before = processor->kind.gate.getParameters().*c.field;
        setPlain(*processor, c.parameter, c.value);
        EXPECT_EQ(processor->kind.gate.getParameters().*c.field, before);

        auto block = tone(2, 64, -20.0);
        processor->processBlock(block, midi);
        const float expected =
            c.parameter == P::link ? processor->raw(c.parameter) * 0.01f : processor->raw(c.parameter);
        EXPECT_EQ(processor->kind.gate.getParameters().*c.field, expected);
        EXPECT_NEAR(expected, c.parameter == P::link ? c.value * 0.01f : c.value, 1e-4f);
    }
}

TEST_F(GatePluginTest, ARangeSetWhileAudioRunsGlidesInFromTheNextBlock)
{
    configure(2, 0);
    juce::MidiBuffer midi;

    // -60 dB lies below the default threshold of -45 dB, but the default range of 0 dB is neutral.
    auto quiet = tone(2, 4800, -60.0);
    juce::AudioBuffer<float> input;
    input.makeCopyOf(quiet);
    processor->processBlock(quiet, midi);
    EXPECT_TRUE(identical(quiet, input));
    EXPECT_EQ(processor->meterReadings[0].load(), 0.0f);

    setPlain(*processor, P::range, 40.0f);
    for (int block = 0; block < 20; ++block) // two seconds: the 150 ms release has settled
    {
        quiet.makeCopyOf(input);
        processor->processBlock(quiet, midi);
        if (block == 0)
            EXPECT_GT(processor->meterReadings[0].load(), 0.0f);
    }
    // Ratio 4 at 15 dB below the threshold asks for 45 dB; the range allows 40 (the single-precision
    // release envelope comes to rest a little short of it, where its steps fall below float resolution).
    EXPECT_NEAR(processor->meterReadings[0].load(), 40.0f, 0.02f);
    EXPECT_NEAR(quiet.getMagnitude(0, 0, quiet.getNumSamples()), input.getMagnitude(0, 0, 4800) * 0.01f,
                1e-6f);
}

TEST_F(GatePluginTest, AMonoSidechainKeysBothChannels)
{
    configure(2, 1);
    setPlain(*processor, P::range, 40.0f);
    setPlain(*processor, P::link, 0.0f);
    juce::MidiBuffer midi;

    for (const bool external : { true, false })
    {
        SCOPED_TRACE(external ? "keyed" : "not keyed");
        setPlain(*processor, P::external, external ? 1.0f : 0.0f);
        processor->prepareToPlay(rate, 512);

        // A quiet main bus and a loud sidechain (channel 2).
        auto buffer = tone(3, 19200, -60.0);
        fillSine(buffer, 2, 150.0, rate, 0.3);
        juce::AudioBuffer<float> input;
        input.makeCopyOf(buffer);
        processor->processBlock(buffer, midi);

        const auto& gate = processor->kind.gate;
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_EQ(gate.isOpen(c), external) << c;
            const float outPeak = buffer.getMagnitude(c, 14400, 4800);
            const float inPeak = input.getMagnitude(c, 14400, 4800);
            if (external)
                EXPECT_EQ(outPeak, inPeak) << c;
            else
                EXPECT_LT(outPeak, inPeak * 0.1f) << c;
        }
        EXPECT_EQ(processor->meterReadings[0].load(), external ? 0.0f : gate.lastReduction);
    }
}

TEST_F(GatePluginTest, ReductionReadsNoValueUntilTheFirstProcessedBlock)
{
    EXPECT_EQ(processor->meterReadings[0].load(), -200.0f);
    configure(1, 0);
    EXPECT_EQ(processor->meterReadings[0].load(), -200.0f);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> empty(1, 0);
    processor->processBlock(empty, midi);
    EXPECT_EQ(processor->meterReadings[0].load(), 0.0f);
}

TEST_F(GatePluginTest, KeyedGatingStaysRealTimeSafeWithHostileInput)
{
    configure(2, 2);
    setPlain(*processor, P::external, 1.0f);
    setPlain(*processor, P::range, 80.0f);
    setPlain(*processor, P::hpf, 300.0f);

    juce::AudioBuffer<float> buffer(4, 10000);
    juce::MidiBuffer midi;
    for (int round = 0; round < 4; ++round)
    {
        fillHostile(buffer, round);

        ScopedAllocationCounter counter;
        processor->processBlock(buffer, midi);
        EXPECT_EQ(counter.allocations(), 0u);
        EXPECT_EQ(counter.locks(), 0u);
        const juce::AudioBuffer<float> main(buffer.getArrayOfWritePointers(), 2, buffer.getNumSamples());
        EXPECT_TRUE(finiteAndNormal(main));
    }
}
