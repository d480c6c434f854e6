#include "AllKinds.h"
#include "DynamicsPluginTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/EqualiserCookbook.h"
#include "support/Signals.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace testing_support;
using drovane::SmoothedBiquad;
using P = EqualiserPlugin;

namespace
{
constexpr double rate = 48000.0;

std::uintptr_t address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

int indexOf(const juce::AudioProcessor& p, const juce::String& id)
{
    for (auto* parameter : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter); ranged->paramID == id)
            return parameter->getParameterIndex();
    ADD_FAILURE() << "no parameter " << id;
    return 0;
}

/** The raw value of a parameter looked up by its ID, independently of the kind's index enum. */
float rawOf(VocalProcessor<P>& p, const char* id)
{
    return p.valueTreeState.getRawParameterValue(id)->load();
}

std::vector<std::pair<float, float>> drain(SpectrumCollector::Queue& queue)
{
    std::vector<std::pair<float, float>> frames;
    SpectrumCollector::readFrames(queue, [&frames](float l, float r) { frames.emplace_back(l, r); });
    return frames;
}

class EqualiserPluginTest : public ::testing::Test
{
protected:
    EqualiserPluginTest() { configure(*processor); }

    static void configure(VocalProcessor<P>& p, int mainChannels = 2, int sidechainChannels = 0,
                          double sampleRate = rate)
    {
        EXPECT_TRUE(setLayout(p, mainChannels, sidechainChannels));
        prepare(p, sampleRate, 512);
    }

    /** Bell 2 (1500 Hz) as a downward dynamic band that a tone near full scale drives to its range. */
    static void makeBellTwoDynamic(VocalProcessor<P>& p)
    {
        setPlain(p, P::d2on, 1.0f);
        setPlain(p, P::d2th, -40.0f);
        setPlain(p, P::d2ratio, 4.0f);
        setPlain(p, P::d2range, 12.0f);
        setPlain(p, P::d2attack, 1.0f);
    }

    static juce::AudioBuffer<float> programme(int channels, int length, long long firstSample = 0)
    {
        juce::AudioBuffer<float> buffer(channels, length);
        fillProgramme(buffer, rate, firstSample);
        return buffer;
    }

    static float reduction(const VocalProcessor<P>& p, int bell)
    {
        return p.kind.dynamicGainReduction[(size_t)bell].load();
    }

    std::unique_ptr<VocalProcessor<P>> processor = makeProcessor<P>();
};
} // namespace

//==============================================================================
TEST(EqualiserPluginAllocation, ProcessorAndItsSharedValuesSitOn64ByteBoundaries)
{
    static_assert(alignof(VocalProcessor<P>) >= 64);

    // Several at once, as a host creating instances would, so that an allocator giving only its
    // usual 16-byte alignment could not pass by chance; deleting through the base frees them with
    // the alignment they were allocated with.
    std::vector<std::unique_ptr<juce::AudioProcessor>> instances;
    for (int i = 0; i < 8; ++i)
    {
        auto* p = new VocalProcessor<P>(); // as the deliverable's factory function allocates it
        instances.emplace_back(p);
        EXPECT_EQ(address(p) % 64, 0u);
        EXPECT_EQ(address(&p->kind.soloBand) % 64, 0u);
        EXPECT_EQ(address(&p->kind.spectrumCollector.active) % 64, 0u);
        EXPECT_EQ(address(&p->kind.spectrumCollector.preQueue.writeIndex) % 64, 0u);
        EXPECT_EQ(address(&p->kind.spectrumCollector.postQueue.readIndex) % 64, 0u);

        EXPECT_EQ(p->kind.soloBand.load(), 0);
        for (auto& r : p->kind.dynamicGainReduction)
            EXPECT_EQ(r.load(), 0.0f);
        EXPECT_FALSE(p->kind.spectrumCollector.isActive());
        EXPECT_EQ(p->kind.spectrumCollector.getSampleRate(), 48000.0);
    }
}

TEST_F(EqualiserPluginTest, EveryParameterReachesItsFieldOfTheEqualiserSettings)
{
    // Distinct legal values, so that two parameters swapped in the record cannot go unnoticed.
    const std::pair<const char*, float> values[] = {
        { "hp", 77 },         { "lsf", 210 },       { "lsg", 3.3f },      { "b1f", 410 },
        { "b1g", -4.4f },     { "b1q", 2.2f },      { "b2f", 1900 },      { "b2g", 5.5f },
        { "b2q", 3.3f },      { "b3f", 7100 },      { "b3g", -6.6f },     { "b3q", 4.4f },
        { "hsf", 8100 },      { "hsg", 1.1f },      { "lp", 15500 },      { "out", -2.2f },
        { "d1on", 1 },        { "d1th", -31 },      { "d1ratio", 3.1f },  { "d1range", 4.1f },
        { "d1attack", 6.1f }, { "d1release", 110 }, { "d2on", 0 },        { "d2th", -32 },
        { "d2ratio", 3.2f },  { "d2range", 4.2f },  { "d2attack", 6.2f }, { "d2release", 120 },
        { "d3on", 1 },        { "d3th", -33 },      { "d3ratio", 3.3f },  { "d3range", 4.3f },
        { "d3attack", 6.3f }, { "d3release", 130 }, { "key", 0 },
    };
    auto& p = *processor;
    for (const auto& [id, value] : values)
        setPlain(p, indexOf(p, id), value);

    auto buffer = programme(2, 64);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);

    const auto& got = p.kind.equaliser.getParameters();
    EXPECT_TRUE(got.highPassOn);
    EXPECT_EQ(got.highPassFreq, rawOf(p, "hp"));
    EXPECT_EQ(got.lowShelfFreq, rawOf(p, "lsf"));
    EXPECT_EQ(got.lowShelfGain, rawOf(p, "lsg"));
    EXPECT_EQ(got.lowShelfQ, 0.707f);
    const char* bellIds[3][3] = { { "b1f", "b1g", "b1q" }, { "b2f", "b2g", "b2q" }, { "b3f", "b3g", "b3q" } };
    for (size_t b = 0; b < 3; ++b)
    {
        EXPECT_EQ(got.bells[b].freq, rawOf(p, bellIds[b][0])) << b;
        EXPECT_EQ(got.bells[b].gain, rawOf(p, bellIds[b][1])) << b;
        EXPECT_EQ(got.bells[b].q, rawOf(p, bellIds[b][2])) << b;
    }
    EXPECT_EQ(got.highShelfFreq, rawOf(p, "hsf"));
    EXPECT_EQ(got.highShelfGain, rawOf(p, "hsg"));
    EXPECT_EQ(got.highShelfQ, 0.707f);
    EXPECT_TRUE(got.lowPassOn);
    EXPECT_EQ(got.lowPassFreq, rawOf(p, "lp"));
    EXPECT_EQ(got.outputDb, rawOf(p, "out"));
    for (size_t b = 0; b < 3; ++b)
    {
        const auto id = [b](const char* field) { return "d" + std::to_string(b + 1) + field; };
        const auto& d = got.dynamics[b];
        EXPECT_EQ(d.enabled, b != 1) << b;
        EXPECT_EQ(d.threshold, rawOf(p, id("th").c_str())) << b;
        EXPECT_EQ(d.ratio, rawOf(p, id("ratio").c_str())) << b;
        EXPECT_EQ(d.range, rawOf(p, id("range").c_str())) << b;
        EXPECT_EQ(d.attack, rawOf(p, id("attack").c_str())) << b;
        EXPECT_EQ(d.release, rawOf(p, id("release").c_str())) << b;
    }
}

TEST_F(EqualiserPluginTest, DynamicSwitchesAreOnOnlyAboveOneHalf)
{
    for (const float raw : { 0.0f, 0.5f, std::nextafter(0.5f, 1.0f), 1.0f })
    {
        for (const int on : { P::d1on, P::d2on, P::d3on })
            processor->rawParameterValues[(size_t)on]->store(raw);
        auto buffer = programme(2, 64);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        for (const auto& d : processor->kind.equaliser.getParameters().dynamics)
            EXPECT_EQ(d.enabled, raw > 0.5f) << raw;
    }
}

TEST(EqualiserPluginResponse, SettledStaticEqualiserMeasuresAsTheCookbookStagesAddedUp)
{
    using namespace testing_support::cookbook;
    for (const double fs : { 44100.0, 96000.0 })
        for (const double probe : { 40.0, 100.0, 400.0, 1000.0, 2500.0, 6000.0, 12000.0 })
        {
            auto processor = makeProcessor<P>();
            auto& p = *processor;
            EXPECT_TRUE(setLayout(p, 2, 0));
            setPlain(p, P::hp, 60);
            setPlain(p, P::lsf, 150);
            setPlain(p, P::lsg, 4);
            setPlain(p, P::b1f, 400);
            setPlain(p, P::b1g, -6);
            setPlain(p, P::b1q, 1.5f);
            setPlain(p, P::b2f, 2500);
            setPlain(p, P::b2g, 5);
            setPlain(p, P::b2q, 0.8f);
            setPlain(p, P::b3f, 6000);
            setPlain(p, P::b3g, -3);
            setPlain(p, P::b3q, 4);
            setPlain(p, P::hsf, 9000);
            setPlain(p, P::hsg, 2.5f);
            setPlain(p, P::lp, 15000);
            setPlain(p, P::out, -2);
            prepare(p, fs, 512);

            // Settle for half a second, then measure a quarter second (a whole number of cycles).
            const int settle = (int)fs / 2, span = (int)fs / 4;
            juce::AudioBuffer<float> buffer(2, settle + span);
            fillSine(buffer, 0, probe, fs, 0.25);
            fillSine(buffer, 1, probe, fs, 0.25);
            processInBlocks(p, buffer, 512);

            const double measured =
                toDb(amplitudeAt(buffer.getReadPointer(0) + settle, (size_t)span, probe, fs) / 0.25);
            const auto raw = [&p](int index) { return (double)p.raw(index); };
            const double expected = passDb(true, raw(P::hp), probe, fs) +
                                    shelfDb(false, raw(P::lsf), raw(P::lsg), probe, fs) +
                                    bellDb(raw(P::b1f), raw(P::b1q), raw(P::b1g), probe, fs) +
                                    bellDb(raw(P::b2f), raw(P::b2q), raw(P::b2g), probe, fs) +
                                    bellDb(raw(P::b3f), raw(P::b3q), raw(P::b3g), probe, fs) +
                                    shelfDb(true, raw(P::hsf), raw(P::hsg), probe, fs) +
                                    passDb(false, raw(P::lp), probe, fs) + raw(P::out);
            const double tolerance = probe / fs < 1e-3 ? 0.1 : 0.05;
            EXPECT_NEAR(measured, expected, tolerance) << "fs " << fs << " probe " << probe;
            EXPECT_TRUE(std::equal(buffer.getReadPointer(0),
                                   buffer.getReadPointer(0) + buffer.getNumSamples(),
                                   buffer.getReadPointer(1)));
        }
}

TEST_F(EqualiserPluginTest, PassFiltersAreOffAtZeroAndDesignWithinTheirBounds)
{
    struct Case
    {
        int parameter;
        float value;
        double rate;
        float designedAt; // 0: off, the stage runs the identity
    };
    const Case cases[] = {
        { P::hp, 0, 48000, 0 },         { P::hp, 5, 48000, 10 }, { P::hp, 1, 48000, 10 },
        { P::hp, 120, 48000, 120 },     { P::lp, 0, 48000, 0 },  { P::lp, 20000, 44100, 19845 },
        { P::lp, 20000, 96000, 20000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.parameter == P::hp ? "hp " : "lp ") + juce::String(c.value) + " at " +
                     juce::String(c.rate));
        auto p = makeProcessor<P>();
        configure(*p, 2, 0, c.rate);
        setPlain(*p, c.parameter, c.value);
        ASSERT_EQ(p->raw(c.parameter), c.value);

        auto buffer = programme(2, 256);
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);

        const bool highPass = c.parameter == P::hp;
        const auto& eq = p->kind.equaliser;
        EXPECT_EQ(highPass ? eq.getParameters().highPassOn : eq.getParameters().lowPassOn, c.designedAt > 0);
        const float fs = (float)c.rate;
        const auto expected = c.designedAt == 0 ? SmoothedBiquad::identity()
                              : highPass        ? SmoothedBiquad::highPass(c.designedAt, fs)
                                                : SmoothedBiquad::lowPass(c.designedAt, fs);
        const auto target =
            eq.getTarget(highPass ? drovane::ParametricEQ::highPassUnit : drovane::ParametricEQ::lowPassUnit);
        EXPECT_EQ(target.b0, expected.b0);
        EXPECT_EQ(target.b1, expected.b1);
        EXPECT_EQ(target.a1, expected.a1);
        EXPECT_EQ(target.a2, expected.a2);
    }
}

TEST_F(EqualiserPluginTest, SidechainChoiceWithoutAUsableSidechainListensToTheInput)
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
        for (auto* p : { keyed.get(), plain.get() })
        {
            configure(*p, 2, c.sidechainChannels);
            makeBellTwoDynamic(*p);
        }
        setPlain(*keyed, P::key, 1.0f);
        ASSERT_EQ(keyed->raw(P::key), 1.0f);

        juce::AudioBuffer<float> a(c.bufferChannels, 4800), b;
        for (int ch = 0; ch < c.bufferChannels; ++ch)
            fillSine(a, ch, 1500.0, rate, 0.5);
        b.makeCopyOf(a);
        juce::MidiBuffer midi;
        keyed->processBlock(a, midi);
        plain->processBlock(b, midi);

        EXPECT_TRUE(identical(a, b));
        EXPECT_GT(reduction(*keyed, 1), 6.0f);
        EXPECT_EQ(reduction(*keyed, 1), reduction(*plain, 1));
    }
}

TEST_F(EqualiserPluginTest, KeyOnAnEnabledSidechainDrivesTheBandWhileTheInputIsQuiet)
{
    struct Case
    {
        const char* name;
        int keyChannels;
        bool leftKeySilent;
    };
    const Case cases[] = { { "stereo key", 2, false },
                           { "mono key", 1, false },
                           { "key on the right only", 2, true } };

    juce::AudioBuffer<float> firstOutput;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const bool sidechainChosen : { true, false })
        {
            auto p = makeProcessor<P>();
            configure(*p, 2, c.keyChannels);
            makeBellTwoDynamic(*p);
            setPlain(*p, P::key, sidechainChosen ? 1.0f : 0.0f);

            // The main input sits at -60 dBFS at the bell's frequency, far below the threshold;
            // the key at -26 dBFS lies above it.
            const int length = 24000, keyStart = 2;
            juce::AudioBuffer<float> buffer(2 + c.keyChannels, length);
            fillSine(buffer, 0, 1500.0, rate, 0.001);
            fillSine(buffer, 1, 1500.0, rate, 0.001);
            for (int k = 0; k < c.keyChannels; ++k)
                fillSine(buffer, keyStart + k, 1500.0, rate, 0.05);
            if (c.leftKeySilent)
                buffer.clear(keyStart, 0, length);
            processInBlocks(*p, buffer, 512);

            if (! sidechainChosen)
            {
                EXPECT_EQ(reduction(*p, 1), 0.0f);
                continue;
            }
            // About 14 dB above the threshold at 4:1 the band takes some 10 dB, within its 12 dB
            // range, and the main signal at the bell's frequency is lowered by as much.
            const float taken = reduction(*p, 1);
            EXPECT_GT(taken, 8.0f);
            EXPECT_LT(taken, p->raw(P::d2range));
            EXPECT_EQ(taken, p->kind.equaliser.getBandReduction(1));
            EXPECT_EQ(reduction(*p, 0), 0.0f);
            EXPECT_EQ(reduction(*p, 2), 0.0f);
            const double level =
                toDb(amplitudeAt(buffer.getReadPointer(0) + length / 2, length / 2, 1500.0, rate) / 0.001);
            EXPECT_NEAR(level, -taken, 0.3);

            // The detectors take the louder key side, and a mono key feeds both of them: all three
            // keys drive the band exactly alike.
            const juce::AudioBuffer<float> main(buffer.getArrayOfWritePointers(), 2, length);
            if (firstOutput.getNumSamples() == 0)
                firstOutput.makeCopyOf(main);
            else
                EXPECT_TRUE(identical(main, firstOutput));
        }
    }
}

TEST_F(EqualiserPluginTest, ReductionsArePublishedAfterEveryBlockAndHeldWhileBypassed)
{
    makeBellTwoDynamic(*processor);
    // Slow enough to close in over several blocks, short of the range.
    setPlain(*processor, P::d2attack, 50.0f);
    setPlain(*processor, P::d2th, -20.0f);
    setPlain(*processor, P::d2ratio, 2.0f);
    setPlain(*processor, P::d1on, 1.0f);
    setPlain(*processor, P::d1th, -60.0f);
    const auto& eq = processor->kind.equaliser;

    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    std::vector<float> seen;
    for (int block = 0; block < 20; ++block)
    {
        fillSine(buffer, 0, 1500.0, rate, 0.7, block * 512LL);
        fillSine(buffer, 1, 1500.0, rate, 0.7, block * 512LL);
        processor->processBlock(buffer, midi);
        for (int b = 0; b < 3; ++b)
            ASSERT_EQ(reduction(*processor, b), eq.getBandReduction(b)) << "block " << block << " bell " << b;
        seen.push_back(reduction(*processor, 1));
    }
    EXPECT_GT(seen.back(), seen.front() + 3.0f); // the band closes in over the blocks, and each is seen
    EXPECT_LT(seen.back(), processor->raw(P::d2range));
    EXPECT_GT(reduction(*processor, 0), 0.0f);
    EXPECT_EQ(reduction(*processor, 2), 0.0f);

    processor->kind.spectrumCollector.attach();
    const float held[] = { reduction(*processor, 0), reduction(*processor, 1), reduction(*processor, 2) };
    buffer.clear();
    for (int block = 0; block < 20; ++block)
        processor->processBlockBypassed(buffer, midi);
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(reduction(*processor, b), held[b]);
    EXPECT_EQ(processor->kind.spectrumCollector.preQueue.queued(), 0u);
    EXPECT_EQ(processor->kind.spectrumCollector.postQueue.queued(), 0u);
}

TEST_F(EqualiserPluginTest, OfflineRenderingPlaysTheFullEqualiserAndRealTimeResumesSolo)
{
    auto reference = makeProcessor<P>();
    configure(*reference);
    for (auto* p : { processor.get(), reference.get() })
    {
        setPlain(*p, P::b2g, 6.0f);
        setPlain(*p, P::lsg, -4.0f);
    }
    processor->kind.soloBand = 3;
    const auto& eq = processor->kind.equaliser;
    juce::MidiBuffer midi;
    long long clock = 0;

    const auto both = [&](int length)
    {
        juce::AudioBuffer<float> a(2, length), b;
        fillProgramme(a, rate, clock);
        b.makeCopyOf(a);
        processor->processBlock(a, midi);
        reference->processBlock(b, midi);
        return identical(a, b);
    };

    EXPECT_FALSE(both(2048)); // real time: the second bell's region is heard
    EXPECT_TRUE(eq.isSoloActive());
    EXPECT_EQ(eq.getActiveSoloBand(), 3);

    processor->setNonRealtime(true);
    reference->setNonRealtime(true);
    for (int block = 0; block < 3; ++block)
        EXPECT_TRUE(both(1024)) << "offline block " << block;
    EXPECT_FALSE(eq.isSoloActive());
    EXPECT_EQ(processor->kind.soloBand.load(), 3); // the editor's request is left as it was

    // Back in real time the crossfade starts afresh from the full equaliser.
    processor->setNonRealtime(false);
    reference->setNonRealtime(false);
    EXPECT_FALSE(both(64));
    EXPECT_TRUE(eq.isSoloActive());
    EXPECT_EQ(eq.getActiveSoloBand(), 3);
    const double stay = std::pow(1.0 - (double)eq.getSoloGlide(), 64.0);
    EXPECT_NEAR(eq.getSoloWeight(0), stay, 1e-4);
    EXPECT_NEAR(eq.getSoloWeight(3), 1.0 - stay, 1e-4);

    // Requests outside the six choices are bounded by the equaliser.
    processor->kind.soloBand = 9;
    both(64);
    EXPECT_EQ(eq.getActiveSoloBand(), 5);
    processor->kind.soloBand = -2;
    both(64);
    EXPECT_EQ(eq.getActiveSoloBand(), 0);
}

TEST_F(EqualiserPluginTest, FewerMainChannelsThanPreparedAreProcessedAsThoseGiven)
{
    // The reference equaliser is prepared for the mono block it gets.
    auto reference = makeProcessor<P>();
    configure(*reference, 1);
    for (auto* p : { processor.get(), reference.get() })
    {
        makeBellTwoDynamic(*p);
        setPlain(*p, P::hp, 90.0f);
        setPlain(*p, P::b1g, 5.0f);
    }
    juce::MidiBuffer midi;

    // Prepared in stereo, then handed mono blocks without a new preparation.
    ASSERT_TRUE(setLayout(*processor, 1, 0));
    ASSERT_EQ(processor->kind.equaliser.getNumChannels(), 2);
    auto mono = programme(1, 4096), expected = programme(1, 4096);
    processor->processBlock(mono, midi);
    reference->processBlock(expected, midi);
    EXPECT_TRUE(identical(mono, expected));
    EXPECT_EQ(reduction(*processor, 1), reduction(*reference, 1));

    // Prepared in mono, then handed stereo blocks: the prepared channel is processed, the other is
    // left as it came.
    auto stereoLater = makeProcessor<P>(), monoReference = makeProcessor<P>();
    configure(*stereoLater, 1);
    configure(*monoReference, 1);
    ASSERT_TRUE(setLayout(*stereoLater, 2, 0));
    auto stereo = programme(2, 4096), input = programme(2, 4096);
    juce::AudioBuffer<float> left(1, 4096);
    left.copyFrom(0, 0, input, 0, 0, 4096);
    stereoLater->processBlock(stereo, midi);
    monoReference->processBlock(left, midi);
    EXPECT_TRUE(
        std::equal(stereo.getReadPointer(0), stereo.getReadPointer(0) + 4096, left.getReadPointer(0)));
    EXPECT_TRUE(
        std::equal(stereo.getReadPointer(1), stereo.getReadPointer(1) + 4096, input.getReadPointer(1)));
}

TEST_F(EqualiserPluginTest, SpectrumFramesArriveOnlyWhileAnAnalyserListens)
{
    auto& collector = processor->kind.spectrumCollector;
    setPlain(*processor, P::b2g, 8.0f);
    juce::MidiBuffer midi;

    auto buffer = programme(2, 600);
    processor->processBlock(buffer, midi);
    EXPECT_EQ(collector.preQueue.writeIndex.load(), 0u);
    EXPECT_EQ(collector.postQueue.writeIndex.load(), 0u);

    collector.attach();
    buffer = programme(2, 600, 600);
    juce::AudioBuffer<float> input;
    input.makeCopyOf(buffer);
    processor->processBlock(buffer, midi);

    const auto pre = drain(collector.preQueue), post = drain(collector.postQueue);
    ASSERT_EQ(pre.size(), 600u);
    ASSERT_EQ(post.size(), 600u);
    int preMismatches = 0, postMismatches = 0, changed = 0;
    for (int i = 0; i < 600; ++i)
    {
        preMismatches += pre[(size_t)i] != std::pair{ input.getSample(0, i), input.getSample(1, i) };
        postMismatches += post[(size_t)i] != std::pair{ buffer.getSample(0, i), buffer.getSample(1, i) };
        changed += buffer.getSample(0, i) != input.getSample(0, i);
    }
    EXPECT_EQ(preMismatches, 0);
    EXPECT_EQ(postMismatches, 0);
    EXPECT_GT(changed, 0); // PRE and POST really are before and after the equaliser

    // Detached, the audio thread leaves the queues alone.
    collector.detach();
    processor->processBlock(buffer, midi);
    EXPECT_EQ(collector.preQueue.queued(), 0u);
    EXPECT_EQ(collector.postQueue.queued(), 0u);

    // A mono block supplies its one channel as both sides.
    auto mono = makeProcessor<P>();
    configure(*mono, 1);
    mono->kind.spectrumCollector.attach();
    auto one = programme(1, 300);
    juce::AudioBuffer<float> oneInput;
    oneInput.makeCopyOf(one);
    mono->processBlock(one, midi);
    const auto monoPre = drain(mono->kind.spectrumCollector.preQueue);
    const auto monoPost = drain(mono->kind.spectrumCollector.postQueue);
    ASSERT_EQ(monoPre.size(), 300u);
    ASSERT_EQ(monoPost.size(), 300u);
    for (int i = 0; i < 300; ++i)
    {
        ASSERT_EQ(monoPre[(size_t)i], std::pair(oneInput.getSample(0, i), oneInput.getSample(0, i))) << i;
        ASSERT_EQ(monoPost[(size_t)i], std::pair(one.getSample(0, i), one.getSample(0, i))) << i;
    }
}

TEST_F(EqualiserPluginTest, SpectrumRateIsTheHostRateUpTo768kHzOrElseFortyEightKilohertz)
{
    const std::pair<double, double> cases[] = {
        { 96000.0, 96000.0 },
        { 44100.0, 44100.0 },
        { 1.0e10, 768000.0 },
        { 1000.0, 48000.0 },
        { 500.0, 48000.0 },
        { std::numeric_limits<double>::quiet_NaN(), 48000.0 },
        { std::numeric_limits<double>::infinity(), 48000.0 },
    };
    for (const auto& [host, published] : cases)
    {
        processor->prepareToPlay(host, 512);
        EXPECT_EQ(processor->kind.spectrumCollector.getSampleRate(), published) << host;
        EXPECT_GE(processor->kind.equaliser.getSampleRate(), 1000.0) << host;
        EXPECT_LE(processor->kind.equaliser.getSampleRate(), 768000.0) << host;
    }
}

TEST_F(EqualiserPluginTest, EverythingRunningStaysRealTimeSafeWithHostileInput)
{
    configure(*processor, 2, 2);
    setPlain(*processor, P::key, 1.0f);
    for (const int on : { P::d1on, P::d2on, P::d3on })
        setPlain(*processor, on, 1.0f);
    setPlain(*processor, P::hp, 40.0f);
    setPlain(*processor, P::lp, 12000.0f);
    processor->kind.soloBand = 2;
    auto& collector = processor->kind.spectrumCollector;
    collector.attach();

    juce::AudioBuffer<float> buffer(4, 10000);
    juce::MidiBuffer midi;
    for (int round = 0; round < 4; ++round)
    {
        fillHostile(buffer, round);

        {
            ScopedAllocationCounter counter;
            processor->processBlock(buffer, midi);
            EXPECT_EQ(counter.allocations(), 0u);
            EXPECT_EQ(counter.locks(), 0u);
        }
        for (auto& r : processor->kind.dynamicGainReduction)
            EXPECT_TRUE(std::isfinite(r.load()));

        // Whatever the input, the display only ever receives finite, bounded frames.
        for (auto* queue : { &collector.preQueue, &collector.postQueue })
            for (const auto& [l, r] : drain(*queue))
            {
                ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
                ASSERT_LE(std::max(std::fabs(l), std::fabs(r)), 1000000.0f);
            }
    }
}
