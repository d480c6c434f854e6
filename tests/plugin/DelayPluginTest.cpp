#include "AllKinds.h"
#include "EffectsPluginTestSupport.h"
#include "support/AllocationCounter.h"

#include <cmath>

using namespace testing_support;
using P = DelayPlugin;

namespace
{
constexpr double rate = 48000.0;

enum Note
{
    off,
    half,
    quarter,
    dottedEighth,
    eighth,
    quarterTriplet,
    sixteenth
};

class DelayPluginTest : public ::testing::Test
{
protected:
    /** A stereo delay whose parameters have been handed over and whose glides are at rest. */
    static std::unique_ptr<VocalProcessor<P>> makeSettledDelay(float mixPercent, int note = off,
                                                               juce::AudioPlayHead* playHead = nullptr)
    {
        auto p = makeProcessor<P>();
        EXPECT_TRUE(setLayout(*p, 2, 0));
        setPlain(*p, P::mix, mixPercent);
        setPlain(*p, P::note, (float)note);
        p->setPlayHead(playHead);
        prepare(*p, rate, 512);
        juce::AudioBuffer<float> silence(2, 64);
        silence.clear();
        juce::MidiBuffer midi;
        p->processBlock(silence, midi); // hands the record over; preparing again snaps its glides
        prepare(*p, rate, 512);
        return p;
    }

    /** Where the first echo of an impulse at sample 0 peaks, in samples. */
    static int firstEchoAt(VocalProcessor<P>& p)
    {
        juce::AudioBuffer<float> buffer(2, 2 * (int)rate);
        buffer.clear();
        buffer.setSample(0, 0, 1.0f);
        buffer.setSample(1, 0, 1.0f);
        processInBlocks(p, buffer, 512);
        int peak = 1;
        for (int t = 1; t < buffer.getNumSamples(); ++t)
            if (std::abs(buffer.getSample(0, t)) > std::abs(buffer.getSample(0, peak)))
                peak = t;
        return peak;
    }
};
} // namespace

TEST_F(DelayPluginTest, ANoteValueFollowsTheHostsTempo)
{
    struct Case
    {
        double bpm;
        int note;
        float milliseconds;
    };
    for (const auto& c : { Case{ 120.0, quarter, 500.0f }, Case{ 120.0, dottedEighth, 375.0f },
                           Case{ 120.0, quarterTriplet, 333.33334f }, Case{ 120.0, sixteenth, 125.0f },
                           Case{ 120.0, half, 1000.0f }, Case{ 120.0, eighth, 250.0f },
                           Case{ 40.0, half, 3000.0f }, Case{ 20.001, sixteenth, 749.9625f } })
    {
        SCOPED_TRACE(juce::String(c.bpm) + " BPM, note " + juce::String(c.note));
        TempoPlayHead playHead(c.bpm);
        auto p = makeProcessor<P>();
        p->setPlayHead(&playHead);
        setPlain(*p, P::note, (float)c.note);
        prepare(*p, rate, 512);

        EXPECT_FLOAT_EQ(p->kind.delayTimeMs(*p), c.milliseconds);

        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);
        EXPECT_FLOAT_EQ(p->kind.delayEngine.getParameters().time, c.milliseconds);
        // The delay itself stops at 2.5 s.
        EXPECT_FLOAT_EQ(p->kind.delayEngine.getLeftDelayTarget(),
                        std::min(c.milliseconds, 2500.0f) * 0.001f * (float)rate);
    }
}

TEST_F(DelayPluginTest, WithoutAUsableTempoTheTimeParameterIsUsed)
{
    using Answer = TempoPlayHead::Answer;
    struct Case
    {
        const char* name;
        bool hasPlayHead;
        TempoPlayHead playHead;
        int note;
    };
    const Case cases[] = {
        { "no play head", false, TempoPlayHead(), quarter },
        { "no position", true, TempoPlayHead(120.0, Answer::noPosition), quarter },
        { "no tempo", true, TempoPlayHead(120.0, Answer::positionWithoutTempo), quarter },
        { "exactly 20 BPM", true, TempoPlayHead(20.0), quarter },
        { "no tempo at all", true, TempoPlayHead(0.0), half },
        { "a negative tempo", true, TempoPlayHead(-120.0), half },
        { "note off", true, TempoPlayHead(120.0), off },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto playHead = c.playHead;
        auto p = makeProcessor<P>();
        if (c.hasPlayHead)
            p->setPlayHead(&playHead);
        setPlain(*p, P::note, (float)c.note);
        setPlain(*p, P::time, 420.0f);
        prepare(*p, rate, 512);

        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);
        EXPECT_EQ(p->kind.delayEngine.getParameters().time, 420.0f);
        if (c.note == off)
            EXPECT_EQ(playHead.queries, 0); // with a time in ms the host is not asked at all
    }
}

TEST_F(DelayPluginTest, TheTempoIsAskedEveryBlockSoTempoChangesFollow)
{
    TempoPlayHead playHead(120.0);
    auto p = makeSettledDelay(25.0f, quarter, &playHead);
    const int before = playHead.queries;

    juce::AudioBuffer<float> buffer(2, 2048);
    buffer.clear();
    processInBlocks(*p, buffer, 512);
    EXPECT_EQ(playHead.queries - before, 4);
    EXPECT_EQ(p->kind.delayEngine.getParameters().time, 500.0f);

    playHead.bpm = 100.0;
    processInBlocks(*p, buffer, 512);
    EXPECT_EQ(p->kind.delayEngine.getParameters().time, 600.0f);
    EXPECT_EQ(p->kind.delayEngine.getLeftDelayTarget(), 0.6f * (float)rate);
    // The delay glides toward the new time instead of jumping.
    EXPECT_LT(p->kind.delayEngine.getLeftDelay(), 0.6f * (float)rate);
    EXPECT_GT(p->kind.delayEngine.getLeftDelay(), 0.5f * (float)rate);
}

TEST_F(DelayPluginTest, TheFirstEchoLandsOneDelayTimeAfterTheImpulse)
{
    {
        SCOPED_TRACE("defaults: 375 ms");
        auto p = makeSettledDelay(100.0f);
        EXPECT_EQ(firstEchoAt(*p), 18000);
    }
    {
        SCOPED_TRACE("1/4 at 120 BPM: 500 ms");
        TempoPlayHead playHead(120.0);
        auto p = makeSettledDelay(100.0f, quarter, &playHead);
        EXPECT_EQ(firstEchoAt(*p), 24000);
    }
    {
        SCOPED_TRACE("1/8 dotted at 120 BPM: 375 ms");
        TempoPlayHead playHead(120.0);
        auto p = makeSettledDelay(100.0f, dottedEighth, &playHead);
        EXPECT_EQ(firstEchoAt(*p), 18000);
    }
    {
        SCOPED_TRACE("1/4 without a play head: the time parameter");
        auto p = makeSettledDelay(100.0f, quarter);
        EXPECT_EQ(firstEchoAt(*p), 18000);
    }
}

TEST_F(DelayPluginTest, ReportsItsTailFromTimeFeedbackAndRightTime)
{
    // The feedback share is formed in float, as the processor reads it: 30 % is 0.29999998.
    const auto repeats = [](float percent)
    { return std::log(0.001) / std::log((double)(percent * 0.01f)) + 1.0; };
    const double defaultTail = repeats(30.0f) * 0.375;

    auto p = makeProcessor<P>();
    EXPECT_NEAR(p->getTailLengthSeconds(), 2.526, 1e-3);
    EXPECT_NEAR(p->getTailLengthSeconds(), defaultTail, 1e-9);

    struct Case
    {
        const char* name;
        int note;
        float feedback, rtime, time;
        double tail;
    };
    for (const auto& c : {
             Case{ "a note value assumes 2.5 s", quarter, 30.0f, 100.0f, 375.0f, repeats(30.0f) * 2.5 },
             Case{ "the 30 s cap", quarter, 95.0f, 100.0f, 375.0f, 30.0 },
             Case{ "no feedback: one delay", off, 0.0f, 100.0f, 375.0f, 0.375 },
             Case{ "right time 200 % doubles it", off, 0.0f, 200.0f, 375.0f, 0.75 },
             Case{ "right time below 100 % does not shorten it", off, 0.0f, 50.0f, 375.0f, 0.375 },
             Case{ "the longest delay stops at 2.5 s", quarter, 0.0f, 200.0f, 375.0f, 2.5 },
             Case{ "2 s right at 150 %", off, 50.0f, 150.0f, 2000.0f, repeats(50.0f) * 2.5 },
             Case{ "the shortest time", off, 0.0f, 100.0f, 1.0f, 0.001 },
         })
    {
        SCOPED_TRACE(c.name);
        setPlain(*p, P::note, (float)c.note);
        setPlain(*p, P::feedback, c.feedback);
        setPlain(*p, P::rtime, c.rtime);
        setPlain(*p, P::time, c.time);
        EXPECT_NEAR(p->getTailLengthSeconds(), c.tail, 1e-9);
    }
    setPlain(*p, P::note, (float)quarter);
    setPlain(*p, P::feedback, 30.0f);
    setPlain(*p, P::rtime, 100.0f);
    EXPECT_NEAR(p->getTailLengthSeconds(), 16.84, 0.01);
}

TEST_F(DelayPluginTest, HandsItsParametersOverWithTheirConversions)
{
    auto p = makeProcessor<P>();
    prepare(*p, rate, 512);
    setPlain(*p, P::feedback, 55.0f);
    p->rawParameterValues[P::mode]->store(1.0f);
    setPlain(*p, P::lowcut, 300.0f);
    setPlain(*p, P::highcut, 6000.0f);
    setPlain(*p, P::drive, 40.0f);
    setPlain(*p, P::wobble, 70.0f);
    setPlain(*p, P::mix, 100.0f);
    setPlain(*p, P::rtime, 150.0f);

    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);

    const auto& r = p->kind.delayEngine.getParameters();
    EXPECT_EQ(r.time, 375.0f);
    EXPECT_EQ(r.feedback, 55.0f * 0.01f);
    EXPECT_TRUE(r.pingPong);
    EXPECT_EQ(r.lowcut, p->raw(P::lowcut));
    EXPECT_EQ(r.highcut, p->raw(P::highcut));
    EXPECT_EQ(r.drive, 40.0f * 0.01f);
    EXPECT_EQ(r.wobble, 70.0f * 0.01f);
    EXPECT_EQ(r.mix, 1.0f);
    EXPECT_EQ(r.rightRatio, 150.0f * 0.01f);

    p->rawParameterValues[P::mode]->store(0.5f);
    p->processBlock(buffer, midi);
    EXPECT_FALSE(p->kind.delayEngine.getParameters().pingPong);
}

TEST_F(DelayPluginTest, AskingTheTempoAllocatesNothing)
{
    TempoPlayHead playHead(97.0);
    for (const int channels : { 1, 2 })
    {
        auto p = makeProcessor<P>();
        ASSERT_TRUE(setLayout(*p, channels, 0));
        p->setPlayHead(&playHead);
        setPlain(*p, P::note, (float)dottedEighth);
        setPlain(*p, P::wobble, 50.0f);
        setPlain(*p, P::drive, 50.0f);
        prepare(*p, rate, 512);
        EXPECT_EQ(p->kind.delayEngine.getNumChannels(), (size_t)channels);

        auto buffer = programmeBuffer(channels, 512 * 20, rate);
        {
            ScopedAllocationCounter counter;
            processInBlocks(*p, buffer, 512);
            EXPECT_EQ(counter.allocations(), 0u);
        }
        EXPECT_TRUE(finiteAndNormal(buffer));
    }
}
