#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/AllocationCounter.h"

#include <limits>

using namespace testing_support;
using P = CompressorPlugin;

namespace
{
constexpr double rate = 48000.0;

class CompressorPluginTest : public ::testing::Test
{
protected:
    CompressorPluginTest() { configure(*processor); }

    /** Settings that compress programme material audibly. */
    static void configure(VocalProcessor<P>& p, int mainChannels = 2, int sidechainChannels = 0)
    {
        EXPECT_TRUE(setLayout(p, mainChannels, sidechainChannels));
        setPlain(p, P::threshold, -30.0f);
        setPlain(p, P::ratio, 4.0f);
        setPlain(p, P::attack, 1.0f);
        setPlain(p, P::release, 50.0f);
        setPlain(p, P::makeup, 3.0f);
        prepare(p, rate, 512);
    }

    /** The record the processor hands to its compressor, built from its raw values. */
    static qn::dynamics::CompressorParameters recordOf(const VocalProcessor<P>& p)
    {
        qn::dynamics::CompressorParameters r;
        r.threshold = p.raw(P::threshold);
        r.ratio = p.raw(P::ratio);
        r.attack = p.raw(P::attack);
        r.release = p.raw(P::release);
        r.knee = p.raw(P::knee);
        r.makeup = p.raw(P::makeup);
        r.mix = p.raw(P::mix) * 0.01f;
        r.hpf = p.raw(P::hpf);
        r.link = p.raw(P::link) * 0.01f;
        return r;
    }

    static juce::AudioBuffer<float> programme(int channels, int length)
    {
        juce::AudioBuffer<float> buffer(channels, length);
        long long clock = 0;
        fillProgramme(buffer, rate, clock);
        return buffer;
    }

    /** Main channels 0..1 quiet, sidechain channels 2.. loud. */
    static juce::AudioBuffer<float> quietMainLoudKey(int mainChannels, int keyChannels, int length)
    {
        juce::AudioBuffer<float> buffer(mainChannels + keyChannels, length);
        for (int c = 0; c < mainChannels; ++c)
            fillSine(buffer, c, 330.0, rate, 0.01);
        for (int c = mainChannels; c < buffer.getNumChannels(); ++c)
            fillSine(buffer, c, 110.0, rate, 0.9);
        return buffer;
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
};
} // namespace

TEST_F(CompressorPluginTest, LongBlocksAreProcessedInChunksExactlyAsOneUninterruptedRun)
{
    for (const bool viewOpen : { false, true })
    {
        SCOPED_TRACE(viewOpen ? "history view open" : "no history view");
        auto p = makeProcessor<P>();
        configure(*p);
        if (viewOpen)
            p->kind.history.openView();

        auto buffer = programme(2, 20000);
        juce::AudioBuffer<float> expected;
        expected.makeCopyOf(buffer);

        qn::dynamics::Compressor reference;
        reference.setParameters(recordOf(*p));
        reference.prepare(rate); // a fresh instance starts at the host's values, without glides
        reference.process(expected.getArrayOfWritePointers(), 2, 20000);

        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);

        EXPECT_TRUE(identical(buffer, expected));
        EXPECT_EQ(p->meterReadings[0].load(), reference.lastReduction);
        EXPECT_GT(reference.lastReduction, 0.0f);
        // 60 entries per second of audio, across the chunk boundaries: 20000 samples make 25.
        EXPECT_EQ(p->kind.history.latestSequence.load(), viewOpen ? 25u : 0u);
    }
}

TEST_F(CompressorPluginTest, TheKeySwitchWithoutAUsableSidechainLeavesTheInputKeyingItself)
{
    struct Case
    {
        const char* name;
        int sidechainChannels;
        int bufferChannels; // what the host hands over
    };
    for (const auto& c : { Case{ "sidechain disabled", 0, 2 }, Case{ "buffer without the sidechain", 2, 2 } })
    {
        SCOPED_TRACE(c.name);
        auto keyed = makeProcessor<P>(), plain = makeProcessor<P>();
        configure(*keyed, 2, c.sidechainChannels);
        configure(*plain, 2, c.sidechainChannels);
        setPlain(*keyed, P::external, 1.0f);
        ASSERT_EQ(keyed->raw(P::external), 1.0f);

        auto a = programme(c.bufferChannels, 4096);
        juce::AudioBuffer<float> b;
        b.makeCopyOf(a);
        juce::MidiBuffer midi;
        keyed->processBlock(a, midi);
        plain->processBlock(b, midi);

        EXPECT_TRUE(identical(a, b));
        EXPECT_GT(keyed->meterReadings[0].load(), 0.0f);
    }
}

TEST_F(CompressorPluginTest, TheSidechainKeysOnlyWhenTheSwitchIsAboveOneHalf)
{
    configure(*processor, 2, 2);
    for (const float keySwitch : { 0.0f, 0.5f, std::nextafter(0.5f, 1.0f), 1.0f })
    {
        SCOPED_TRACE(keySwitch);
        processor->prepareToPlay(rate, 512);
        processor->rawParameterValues[P::external]->store(keySwitch);

        auto buffer = quietMainLoudKey(2, 2, 4800);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);

        // The quiet main input alone lies below the threshold; the loud key pulls it down hard.
        if (keySwitch > 0.5f)
            EXPECT_GT(processor->meterReadings[0].load(), 10.0f);
        else
            EXPECT_EQ(processor->meterReadings[0].load(), 0.0f);
    }
}

TEST_F(CompressorPluginTest, AMonoSidechainKeysBothChannelsAlikeWhateverTheLink)
{
    configure(*processor, 2, 1);
    setPlain(*processor, P::threshold, -20.0f);

    for (const bool external : { true, false })
        for (const float link : { 0.0f, 100.0f })
        {
            SCOPED_TRACE(juce::String(external ? "keyed" : "not keyed") + ", link " + juce::String(link));
            setPlain(*processor, P::external, external ? 1.0f : 0.0f);
            setPlain(*processor, P::link, link);
            processor->prepareToPlay(rate, 512);

            // Left is exactly twice right, so equal gains give exactly twice the output.
            juce::AudioBuffer<float> buffer(3, 9600);
            fillSine(buffer, 1, 200.0, rate, 0.15);
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample(0, i, 2.0f * buffer.getSample(1, i));
            fillSine(buffer, 2, 90.0, rate, 0.8);

            juce::MidiBuffer midi;
            processor->processBlock(buffer, midi);

            int unequal = 0;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                unequal += buffer.getSample(0, i) != 2.0f * buffer.getSample(1, i);
            const auto& compressor = processor->kind.compressor;
            if (external)
            {
                EXPECT_EQ(unequal, 0);
                EXPECT_EQ(compressor.getEnvelope(0), compressor.getEnvelope(1));
                EXPECT_GT(compressor.getEnvelope(0), 3.0f);
            }
            else if (link == 0.0f)
            {
                EXPECT_GT(unequal, 0); // each channel detects its own input
            }
        }
}

TEST_F(CompressorPluginTest, TheHistoryIsFedOnlyWhileAViewIsOpenAndNeverChangesTheAudio)
{
    auto watched = makeProcessor<P>();
    configure(*watched);
    const auto firstSequence = watched->kind.history.openView();
    EXPECT_EQ(firstSequence, 0u);

    // One second at 48 kHz in 512-sample blocks: exactly 60 entries with the view open.
    auto a = programme(2, 48000);
    juce::AudioBuffer<float> b;
    b.makeCopyOf(a);
    processInBlocks(*processor, a, 512);
    processInBlocks(*watched, b, 512);

    EXPECT_TRUE(identical(a, b));
    EXPECT_EQ(processor->kind.history.latestSequence.load(), 0u);
    EXPECT_EQ(processor->kind.history.phase, 0u);
    EXPECT_EQ(watched->kind.history.latestSequence.load(), 60u);

    // Closing the view stops the entries; the audio carries on unchanged.
    watched->kind.history.closeView();
    processInBlocks(*processor, a, 512);
    processInBlocks(*watched, b, 512);
    EXPECT_TRUE(identical(a, b));
    EXPECT_EQ(watched->kind.history.latestSequence.load(), 60u);
}

TEST_F(CompressorPluginTest, ReductionReadsNoValueUntilTheFirstProcessedBlock)
{
    auto fresh = makeProcessor<P>();
    EXPECT_EQ(fresh->meterReadings[0].load(), -200.0f);
    configure(*fresh);
    EXPECT_EQ(fresh->meterReadings[0].load(), -200.0f);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> empty(2, 0);
    fresh->processBlock(empty, midi);
    EXPECT_EQ(fresh->meterReadings[0].load(), 0.0f);

    auto loud = programme(2, 2048);
    fresh->processBlock(loud, midi);
    EXPECT_GT(fresh->meterReadings[0].load(), 0.0f);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(fresh->meterReadings[(size_t)i].load(), -200.0f);
}

TEST_F(CompressorPluginTest, KeyedProcessingWithAViewOpenStaysRealTimeSafeWithHostileInput)
{
    configure(*processor, 2, 2);
    setPlain(*processor, P::external, 1.0f);
    setPlain(*processor, P::hpf, 120.0f);
    processor->kind.history.openView();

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
        EXPECT_TRUE(std::isfinite(processor->meterReadings[0].load()));
    }
}
