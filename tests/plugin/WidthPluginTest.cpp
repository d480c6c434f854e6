#include "AllKinds.h"
#include "EffectsPluginTestSupport.h"

#include <cmath>

using namespace testing_support;
using P = WidthPlugin;

namespace
{
constexpr double rate = 48000.0;

/** A width processor whose record has been handed over and whose glides are at rest. */
std::unique_ptr<VocalProcessor<P>> makeWidth(int channels, const std::vector<std::pair<int, float>>& settings)
{
    auto p = makeProcessor<P>();
    EXPECT_TRUE(setLayout(*p, channels, 0));
    for (const auto& [index, value] : settings)
        setPlain(*p, index, value);
    prepare(*p, rate, 512);
    juce::AudioBuffer<float> silence(channels, 16);
    silence.clear();
    juce::MidiBuffer midi;
    p->processBlock(silence, midi);
    prepare(*p, rate, 512);
    return p;
}

/** RMS of (left - right) / 2 over [from, to). */
double sideRms(const juce::AudioBuffer<float>& b, int from, int to)
{
    double sum = 0.0;
    for (int t = from; t < to; ++t)
    {
        const double s = 0.5 * ((double)b.getSample(0, t) - b.getSample(1, t));
        sum += s * s;
    }
    return std::sqrt(sum / (to - from));
}
} // namespace

TEST(WidthPluginTest, TheDefaultsLeaveStereoAudioAsItWasUpToFloatRounding)
{
    auto p = makeProcessor<P>();
    ASSERT_TRUE(setLayout(*p, 2, 0));
    prepare(*p, rate, 512);
    auto buffer = programmeBuffer(2, 9000, rate);
    const auto input = copyOf(buffer);
    processInBlocks(*p, buffer, 512);

    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < buffer.getNumSamples(); ++t)
            worst = std::max(worst, std::abs(buffer.getSample(c, t) - input.getSample(c, t)));
    EXPECT_LT(worst, 1e-6f);
}

TEST(WidthPluginTest, HandsItsParametersOverWithTheirConversions)
{
    auto p = makeWidth(2, { { P::width, 150.0f },
                            { P::doubler, 40.0f },
                            { P::dbltime, 22.5f },
                            { P::detune, 12.3f },
                            { P::mono, 120.0f },
                            { P::out, -3.5f } });
    const auto& r = p->kind.widthEngine.getParameters();
    EXPECT_EQ(r.width, 150.0f * 0.01f);
    EXPECT_EQ(r.doubler, 40.0f * 0.01f);
    EXPECT_EQ(r.doublerDelay, p->raw(P::dbltime));
    EXPECT_EQ(r.detune, p->raw(P::detune));
    EXPECT_EQ(r.monoBelow, 120.0f);
    EXPECT_EQ(r.output, p->raw(P::out));
    EXPECT_FLOAT_EQ(r.doublerDelay, 22.5f);
    EXPECT_EQ(p->kind.widthEngine.getSampleRate(), rate);
    EXPECT_EQ(p->kind.widthEngine.getNumChannels(), 2u);
}

TEST(WidthPluginTest, WidthZeroMakesTheOutputMonoAndTwoHundredPercentDoublesTheSide)
{
    auto input = programmeBuffer(2, 4800, rate);

    auto narrow = makeWidth(2, { { P::width, 0.0f } });
    auto mono = copyOf(input);
    processInBlocks(*narrow, mono, 512);
    int unequal = 0;
    for (int t = 0; t < mono.getNumSamples(); ++t)
        unequal += mono.getSample(0, t) != mono.getSample(1, t);
    EXPECT_EQ(unequal, 0);
    EXPECT_GT(mono.getMagnitude(0, 0, 4800), 0.1f);

    auto wide = makeWidth(2, { { P::width, 200.0f } });
    auto doubled = copyOf(input);
    processInBlocks(*wide, doubled, 512);
    EXPECT_NEAR(sideRms(doubled, 0, 4800) / sideRms(input, 0, 4800), 2.0, 1e-4);
}

TEST(WidthPluginTest, MonoBelowNarrowsOnlyTheLowEnd)
{
    auto p = makeWidth(2, { { P::mono, 150.0f } });
    const auto sideOnly = [](double frequency)
    {
        juce::AudioBuffer<float> b(2, 48000);
        fillSine(b, 0, frequency, rate, 0.25);
        for (int t = 0; t < b.getNumSamples(); ++t)
            b.setSample(1, t, -b.getSample(0, t));
        return b;
    };

    auto low = sideOnly(40.0), high = sideOnly(2000.0);
    const auto lowInput = copyOf(low), highInput = copyOf(high);
    p->prepareToPlay(rate, 512);
    processInBlocks(*p, low, 512);
    p->prepareToPlay(rate, 512);
    processInBlocks(*p, high, 512);

    // A second-order high-pass at 150 Hz: about -23 dB at 40 Hz, nothing at 2 kHz.
    const double lowGain = sideRms(low, 24000, 48000) / sideRms(lowInput, 24000, 48000);
    const double highGain = sideRms(high, 24000, 48000) / sideRms(highInput, 24000, 48000);
    EXPECT_LT(lowGain, 0.1);
    EXPECT_NEAR(highGain, 1.0, 0.01);
}

TEST(WidthPluginTest, AMonoInstanceOutputsTheMidSignalTimesTheOutputGain)
{
    auto p = makeWidth(1, { { P::width, 200.0f }, { P::out, -6.0f } });
    EXPECT_EQ(p->kind.widthEngine.getNumChannels(), 1u);
    auto buffer = programmeBuffer(1, 4800, rate);
    const auto input = copyOf(buffer);
    processInBlocks(*p, buffer, 512);

    const float gain = std::pow(10.0f, p->raw(P::out) / 20.0f);
    for (int t = 0; t < 4800; ++t)
        ASSERT_NEAR(buffer.getSample(0, t), input.getSample(0, t) * gain, 1e-6f) << t;
}
