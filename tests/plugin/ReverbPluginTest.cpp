#include "AllKinds.h"
#include "EffectsPluginTestSupport.h"

using namespace testing_support;
using P = ReverbPlugin;

namespace
{
constexpr double rate = 48000.0;

drovane::fx::Reverb::Parameters recordOf(const VocalProcessor<P>& p)
{
    drovane::fx::Reverb::Parameters r;
    r.type = (int)p.raw(P::type);
    r.predelay = p.raw(P::predelay);
    r.decay = p.raw(P::decay);
    r.damping = p.raw(P::damping);
    r.lowcut = p.raw(P::lowcut);
    r.highcut = p.raw(P::highcut);
    r.width = p.raw(P::width) * 0.01f;
    r.mix = p.raw(P::mix) * 0.01f;
    return r;
}
} // namespace

TEST(ReverbPluginTest, ReportsItsTailFromDecayAndPreDelay)
{
    auto p = makeProcessor<P>();
    EXPECT_NEAR(p->getTailLengthSeconds(), 1.94, 1e-6);

    struct Case
    {
        float decay, predelay;
        double tail;
    };
    for (const auto& c :
         { Case{ 10.0f, 250.0f, 12.25 }, Case{ 0.2f, 0.0f, 0.24 }, Case{ 3.0f, 100.0f, 3.7 } })
    {
        SCOPED_TRACE(juce::String(c.decay) + " s, " + juce::String(c.predelay) + " ms");
        setPlain(*p, P::decay, c.decay);
        setPlain(*p, P::predelay, c.predelay);
        EXPECT_NEAR(p->getTailLengthSeconds(), c.tail, 1e-6);
    }

    // Out-of-range raw values are bounded: decay 0.1 .. 20 s, pre-delay 0 .. 250 ms.
    p->rawParameterValues[P::decay]->store(50.0f);
    p->rawParameterValues[P::predelay]->store(-10.0f);
    EXPECT_NEAR(p->getTailLengthSeconds(), 24.0, 1e-9);
    p->rawParameterValues[P::decay]->store(0.0f);
    p->rawParameterValues[P::predelay]->store(400.0f);
    EXPECT_NEAR(p->getTailLengthSeconds(), 0.12 + 0.25, 1e-9);
}

TEST(ReverbPluginTest, HandsItsParametersOverWithTheirConversions)
{
    auto p = makeProcessor<P>();
    ASSERT_TRUE(setLayout(*p, 2, 0));
    prepare(*p, rate, 512);

    p->rawParameterValues[P::type]->store(2.0f);
    setPlain(*p, P::width, 150.0f);
    setPlain(*p, P::mix, 100.0f);
    setPlain(*p, P::predelay, 37.0f);
    setPlain(*p, P::damping, 5000.0f);

    auto buffer = programmeBuffer(2, 256, rate);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);

    const auto& record = p->kind.reverbEngine.getParameters();
    EXPECT_EQ(record.type, 2);
    EXPECT_EQ(p->kind.reverbEngine.getTypeIndex(), 2); // Hall
    EXPECT_EQ(record.width, 1.5f);
    EXPECT_EQ(record.mix, 1.0f);
    EXPECT_TRUE(record == recordOf(*p));

    // A fractional choice value is truncated, as the host never sends one but automation might.
    p->rawParameterValues[P::type]->store(2.9f);
    p->processBlock(buffer, midi);
    EXPECT_EQ(p->kind.reverbEngine.getParameters().type, 2);
}

TEST(ReverbPluginTest, ProcessesExactlyAsItsReverbWithTheRateAndChannelsOfThePreparation)
{
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(channels);
        auto p = makeProcessor<P>();
        ASSERT_TRUE(setLayout(*p, channels, 0));
        setPlain(*p, P::mix, 60.0f);
        setPlain(*p, P::decay, 2.5f);
        prepare(*p, 44100.0, 300);
        EXPECT_EQ(p->kind.reverbEngine.getSampleRate(), 44100.0);
        EXPECT_EQ(p->kind.reverbEngine.getNumChannels(), (size_t)channels);

        // A fresh instance starts at the host's current values, without glides.
        drovane::fx::Reverb reference;
        reference.setParameters(recordOf(*p));
        reference.prepare(44100.0, (size_t)channels);

        auto buffer = programmeBuffer(channels, 9000, 44100.0);
        auto expected = copyOf(buffer);
        reference.process(expected.getArrayOfWritePointers(), 9000);
        processInBlocks(*p, buffer, 300);

        EXPECT_TRUE(identical(buffer, expected));
        EXPECT_FALSE(identical(buffer, programmeBuffer(channels, 9000, 44100.0)));
        EXPECT_TRUE(finiteAndNormal(buffer));
    }
}

TEST(ReverbPluginTest, TheHostsBypassStopsTheTailAtOnceAndReleasingItResumesTheTank)
{
    auto p = makeProcessor<P>();
    ASSERT_TRUE(setLayout(*p, 2, 0));
    setPlain(*p, P::mix, 100.0f);
    setPlain(*p, P::decay, 4.0f);
    prepare(*p, rate, 480);

    // An impulse, then silence; the blocks 10 .. 19 are bypassed.
    juce::AudioBuffer<float> buffer(2, 480 * 40);
    buffer.clear();
    buffer.setSample(0, 0, 1.0f);
    buffer.setSample(1, 0, 1.0f);
    processInBlocks(*p, buffer, 480, [](int block) { return block >= 10 && block < 20; });

    EXPECT_GT(buffer.getMagnitude(0, 9 * 480, 480), 1e-3f);
    EXPECT_EQ(buffer.getMagnitude(0, 10 * 480, 10 * 480), 0.0f);
    EXPECT_EQ(buffer.getMagnitude(1, 10 * 480, 10 * 480), 0.0f);

    // The tank was not run while bypassed: the output goes on as if the bypassed stretch had not been.
    drovane::fx::Reverb reference;
    reference.setParameters(recordOf(*p));
    reference.prepare(rate, 2);
    juce::AudioBuffer<float> active(2, 480 * 30);
    active.clear();
    active.setSample(0, 0, 1.0f);
    active.setSample(1, 0, 1.0f);
    reference.process(active.getArrayOfWritePointers(), (size_t)active.getNumSamples());

    int differing = 0;
    for (int c = 0; c < 2; ++c)
        for (int t = 20 * 480; t < 40 * 480; ++t)
            differing += buffer.getSample(c, t) != active.getSample(c, t - 10 * 480);
    EXPECT_EQ(differing, 0);
    EXPECT_GT(buffer.getMagnitude(0, 20 * 480, 480), 1e-3f);
}
