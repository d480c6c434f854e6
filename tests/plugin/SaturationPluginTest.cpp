#include "AllKinds.h"
#include "EffectsPluginTestSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <complex>

using namespace testing_support;
using P = SaturationPlugin;

namespace
{
constexpr double rate = 48000.0;

/** The oversampler the plug-in is built around, made here independently. */
std::unique_ptr<juce::dsp::Oversampling<float>> makeOversampler(int channels, int blockSize)
{
    auto o = std::make_unique<juce::dsp::Oversampling<float>>(
        (size_t)channels, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, false);
    o->initProcessing((size_t)blockSize);
    return o;
}

int expectedLatency()
{
    return (int)std::lrint(makeOversampler(2, 512)->getLatencyInSamples());
}

/** A quiet test signal of partials between 600 Hz and 2.2 kHz, different per channel: the band in which
    the oversampler delays by close to its reported latency (4.43 samples at any rate), so the best
    whole-sample alignment is L. */
juce::AudioBuffer<float> partials(int channels, int length, double sampleRate = rate)
{
    juce::AudioBuffer<float> buffer(channels, length);
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < length; ++t)
        {
            double v = 0.0;
            for (int k = 0; k < 8; ++k)
            {
                const double f = 600.0 * std::pow(1.2, k) * (1.0 + 0.03 * c);
                v += 0.02 * std::sin(6.283185307179586 * f * t / sampleRate + 0.7 * k + c);
            }
            buffer.setSample(c, t, (float)v);
        }
    return buffer;
}

/** Count of samples of channel c in [from, to) that are not the input `delay` samples earlier (zeros before).
 */
int misalignedSamples(const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in, int delay,
                      int from, int to)
{
    int wrong = 0;
    for (int c = 0; c < out.getNumChannels(); ++c)
        for (int t = from; t < to; ++t)
            wrong += out.getSample(c, t) != (t >= delay ? in.getSample(c, t - delay) : 0.0f);
    return wrong;
}

/** The lag in 0 .. maximumLag at which out[t] best matches in[t - lag] over [from, to), by correlation. */
int bestLag(const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in, int from, int to,
            int maximumLag)
{
    int best = 0;
    double bestScore = -1e300;
    for (int lag = 0; lag <= maximumLag; ++lag)
    {
        double score = 0.0;
        for (int c = 0; c < out.getNumChannels(); ++c)
            for (int t = std::max(from, lag); t < to; ++t)
                score += (double)out.getSample(c, t) * in.getSample(c, t - lag);
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

/** Energy of out[t] - in[t - lag] over [from, to), relative to the energy of in there. */
double residualAtLag(const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in, int from,
                     int to, int lag)
{
    double residual = 0.0, reference = 0.0;
    for (int c = 0; c < out.getNumChannels(); ++c)
        for (int t = from; t < to; ++t)
        {
            const double x = in.getSample(c, t - lag);
            residual += (out.getSample(c, t) - x) * (out.getSample(c, t) - x);
            reference += x * x;
        }
    return residual / reference;
}

class SaturationPluginTest : public ::testing::Test
{
protected:
    static std::unique_ptr<VocalProcessor<P>> makeSaturation(int channels, float drive = 12.0f,
                                                             float mixPercent = 100.0f, int blockSize = 512)
    {
        auto p = makeProcessor<P>();
        EXPECT_TRUE(setLayout(*p, channels, 0));
        setPlain(*p, P::drive, drive);
        setPlain(*p, P::mix, mixPercent);
        setPlain(*p, P::mode, 1.0f);
        prepare(*p, rate, blockSize);
        // The first block hands the record over; preparing again starts it without glides.
        juce::AudioBuffer<float> silence(channels, 16);
        silence.clear();
        juce::MidiBuffer midi;
        p->processBlock(silence, midi);
        prepare(*p, rate, blockSize);
        return p;
    }

    const int latency = expectedLatency();
};
} // namespace

TEST_F(SaturationPluginTest, ReportsTheOversamplersLatencyRoundedWhateverTheParameters)
{
    ASSERT_GT(latency, 0);
    auto p = makeProcessor<P>();
    EXPECT_EQ(p->getLatencySamples(), 0);
    EXPECT_EQ(p->kind.oversampling, nullptr);
    EXPECT_EQ(p->kind.bypassDelay.getNumSamples(), 0);

    struct Case
    {
        double sampleRate;
        int channels, blockSize;
        float drive, mode, mix;
    };
    for (const auto& c :
         { Case{ 48000.0, 2, 512, 0.0f, 0.0f, 100.0f }, Case{ 44100.0, 1, 64, 24.0f, 2.0f, 0.0f },
           Case{ 96000.0, 2, 1, 6.0f, 1.0f, 50.0f }, Case{ 192000.0, 2, 4096, 0.0f, 0.0f, 100.0f } })
    {
        SCOPED_TRACE(juce::String(c.sampleRate) + " Hz, " + juce::String(c.channels) + " ch, block " +
                     juce::String(c.blockSize));
        ASSERT_TRUE(setLayout(*p, c.channels, 0));
        setPlain(*p, P::drive, c.drive);
        setPlain(*p, P::mode, c.mode);
        setPlain(*p, P::mix, c.mix);
        auto input = programmeBuffer(c.channels, 1000, c.sampleRate);
        processInBlocks(*p, input, 256); // leaves history in the ring
        prepare(*p, c.sampleRate, c.blockSize);

        EXPECT_EQ(p->getLatencySamples(), latency);
        ASSERT_NE(p->kind.oversampling, nullptr);
        EXPECT_EQ(p->kind.oversampling->getOversamplingFactor(), 4u);
        EXPECT_EQ(p->kind.oversampling->numChannels, (size_t)c.channels);
        EXPECT_EQ(p->getLatencySamples(), (int)std::lrint(p->kind.oversampling->getLatencyInSamples()));
        EXPECT_EQ(p->kind.saturationEngine.getSampleRate(), 4.0 * c.sampleRate);
        EXPECT_EQ(p->kind.saturationEngine.getNumChannels(), (size_t)c.channels);
        EXPECT_EQ(p->kind.bypassDelay.getNumChannels(), 2);
        EXPECT_EQ(p->kind.bypassDelay.getNumSamples(), latency);
        EXPECT_EQ(p->kind.bypassDelayPosition, 0);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(p->kind.bypassDelay.getMagnitude(ch, 0, latency), 0.0f);
    }
}

TEST_F(SaturationPluginTest, HandsItsParametersOverWithTheirConversions)
{
    auto p = makeSaturation(2);
    p->rawParameterValues[P::mode]->store(2.0f);
    p->rawParameterValues[P::autogain]->store(1.0f);
    setPlain(*p, P::drive, 7.5f);
    setPlain(*p, P::tone, -3.2f);
    setPlain(*p, P::mix, 40.0f);
    setPlain(*p, P::out, -6.5f);

    auto buffer = partials(2, 256);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);

    const auto& r = p->kind.saturationEngine.getParameters();
    EXPECT_EQ(r.mode, (int)drovane::fx::SaturationMode::Clip);
    EXPECT_TRUE(r.autoGain);
    EXPECT_EQ(r.drive, p->raw(P::drive));
    EXPECT_EQ(r.tone, p->raw(P::tone));
    EXPECT_EQ(r.mix, p->raw(P::mix) * 0.01f);
    EXPECT_EQ(r.out, p->raw(P::out));

    p->rawParameterValues[P::autogain]->store(0.5f);
    p->rawParameterValues[P::mode]->store(1.0f);
    p->processBlock(buffer, midi);
    EXPECT_FALSE(p->kind.saturationEngine.getParameters().autoGain);
    EXPECT_EQ(p->kind.saturationEngine.getParameters().mode, (int)drovane::fx::SaturationMode::Tape);
}

TEST_F(SaturationPluginTest, AtMixZeroTheOutputIsTheOversamplersRoundTripOfTheDryInput)
{
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(channels);
        auto p = makeSaturation(channels, 18.0f, 0.0f, 256);
        auto buffer = partials(channels, 256 * 40);
        const auto input = copyOf(buffer);
        processInBlocks(*p, buffer, 256);

        // Exactly what the oversampler alone makes of the input, block for block ...
        auto reference = makeOversampler(channels, 256);
        auto expected = copyOf(input);
        for (int start = 0; start < expected.getNumSamples(); start += 256)
        {
            juce::dsp::AudioBlock<float> block(expected.getArrayOfWritePointers(), (size_t)channels,
                                               (size_t)start, 256);
            reference->processSamplesUp(block);
            reference->processSamplesDown(block);
        }
        EXPECT_TRUE(identical(buffer, expected));

        // ... which is not the untouched input but the input delayed by L, band-limited.
        EXPECT_GT(misalignedSamples(buffer, input, 0, 0, buffer.getNumSamples()), 0);
        const int from = 2000, to = buffer.getNumSamples();
        EXPECT_EQ(bestLag(buffer, input, from, to, 40), latency);
        const double atLatency = residualAtLag(buffer, input, from, to, latency);
        EXPECT_LT(atLatency, 0.02);
        EXPECT_LT(atLatency, 0.2 * residualAtLag(buffer, input, from, to, latency - 1));
        EXPECT_LT(atLatency, 0.8 * residualAtLag(buffer, input, from, to, latency + 1));
    }
}

TEST_F(SaturationPluginTest, BypassedFromTheStartOutputsTheInputDelayedByTheLatency)
{
    for (const int channels : { 1, 2 })
        for (const int blockSize : { 1, 5, 100, 512 })
        {
            SCOPED_TRACE(juce::String(channels) + " ch, block " + juce::String(blockSize));
            auto p = makeSaturation(channels, 24.0f, 100.0f, blockSize);
            auto buffer = programmeBuffer(channels, 3000, rate);
            const auto input = copyOf(buffer);

            processInBlocks(*p, buffer, blockSize, [](int) { return true; });

            EXPECT_EQ(misalignedSamples(buffer, input, latency, 0, buffer.getNumSamples()), 0);
            EXPECT_EQ(buffer.getMagnitude(0, 0, latency), 0.0f);
        }
}

TEST_F(SaturationPluginTest, SwitchingBypassMidStreamNeitherDropsNorRepeatsAudio)
{
    constexpr int blockSize = 300, firstBypassed = 10, firstActiveAgain = 20, blocks = 32;
    constexpr int bypassStart = firstBypassed * blockSize, bypassEnd = firstActiveAgain * blockSize;
    const auto bypassed = [](int block) { return block >= firstBypassed && block < firstActiveAgain; };

    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(channels);
        // Mix 0: the active output is the dry input through the oversampler, aligned at L.
        auto reference = makeSaturation(channels, 12.0f, 0.0f, blockSize);
        auto switched = makeSaturation(channels, 12.0f, 0.0f, blockSize);
        auto alwaysActive = partials(channels, blocks * blockSize);
        const auto input = copyOf(alwaysActive);
        auto buffer = copyOf(alwaysActive);

        processInBlocks(*reference, alwaysActive, blockSize);
        processInBlocks(*switched, buffer, blockSize, bypassed);

        // Active up to the switch, as if never bypassed; then exactly the dry input of L frames
        // earlier from the first bypassed frame on.
        EXPECT_TRUE(identical(
            juce::AudioBuffer<float>(buffer.getArrayOfWritePointers(), channels, 0, bypassStart),
            juce::AudioBuffer<float>(alwaysActive.getArrayOfWritePointers(), channels, 0, bypassStart)));
        EXPECT_EQ(misalignedSamples(buffer, input, latency, bypassStart, bypassEnd), 0);

        // Active again: the oversampler resumes from its state before the bypass, as if the bypassed
        // stretch had never reached it ...
        auto oversampler = makeOversampler(channels, blockSize);
        auto activeOnly = copyOf(input);
        for (int block = 0; block < blocks; ++block)
        {
            if (bypassed(block))
                continue;
            juce::dsp::AudioBlock<float> processed(activeOnly.getArrayOfWritePointers(), (size_t)channels,
                                                   (size_t)(block * blockSize), (size_t)blockSize);
            oversampler->processSamplesUp(processed);
            oversampler->processSamplesDown(processed);
        }
        int differing = 0;
        for (int c = 0; c < channels; ++c)
            for (int t = bypassEnd; t < buffer.getNumSamples(); ++t)
                differing += buffer.getSample(c, t) != activeOnly.getSample(c, t);
        EXPECT_EQ(differing, 0);

        // ... and its output is the input delayed by L again, from the first block after the
        // switch: neither a gap nor a repeat shifts it. Only the filters' short transient differs.
        EXPECT_EQ(bestLag(buffer, input, bypassEnd, bypassEnd + blockSize, 40), latency);
        const int to = buffer.getNumSamples();
        const double atLatency = residualAtLag(buffer, input, bypassEnd + 64, to, latency);
        EXPECT_LT(atLatency, 0.02);
        EXPECT_LT(atLatency, 0.2 * residualAtLag(buffer, input, bypassEnd + 64, to, latency - 1));
        EXPECT_LT(atLatency, 0.8 * residualAtLag(buffer, input, bypassEnd + 64, to, latency + 1));
    }
}

TEST_F(SaturationPluginTest, SwitchingBypassWithDriveKeepsBypassedStretchesExactAndActiveOnesSaturated)
{
    constexpr int blockSize = 128;
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(channels);
        auto p = makeSaturation(channels, 18.0f, 100.0f, blockSize);
        auto buffer = programmeBuffer(channels, blockSize * 60, rate);
        const auto input = copyOf(buffer);
        // Stretches of one to five blocks.
        const auto bypassed = [](int block) { return (block / 3 + block / 7) % 2 == 1; };
        processInBlocks(*p, buffer, blockSize, bypassed);

        for (int block = 0; block < 60; ++block)
        {
            const int from = block * blockSize, to = from + blockSize;
            if (bypassed(block))
                EXPECT_EQ(misalignedSamples(buffer, input, latency, from, to), 0) << block;
        }
        EXPECT_TRUE(finiteAndNormal(buffer));
    }
}

TEST_F(SaturationPluginTest, AMonoInstanceUsesRingChannelZeroOnly)
{
    auto p = makeSaturation(1, 18.0f);
    auto buffer = programmeBuffer(1, 4000, rate);
    const auto input = copyOf(buffer);
    processInBlocks(*p, buffer, 512);

    const auto& ring = p->kind.bypassDelay;
    EXPECT_EQ(ring.getMagnitude(1, 0, latency), 0.0f);
    for (int k = 0; k < latency; ++k)
        EXPECT_EQ(ring.getSample(0, (p->kind.bypassDelayPosition + k) % latency),
                  input.getSample(0, 4000 - latency + k))
            << k;

    auto bypassed = programmeBuffer(1, 1000, rate);
    const auto bypassedInput = copyOf(bypassed);
    processInBlocks(*p, bypassed, 512, [](int) { return true; });
    for (int t = 0; t < 1000; ++t)
        ASSERT_EQ(bypassed.getSample(0, t), t < latency ? input.getSample(0, 4000 - latency + t)
                                                        : bypassedInput.getSample(0, t - latency))
            << t;
    EXPECT_EQ(ring.getMagnitude(1, 0, latency), 0.0f);
}

TEST_F(SaturationPluginTest, BlocksLongerThanPreparedAreProcessedAsConsecutiveChunks)
{
    auto whole = makeSaturation(2, 15.0f, 100.0f, 256);
    auto chunked = makeSaturation(2, 15.0f, 100.0f, 256);
    auto a = programmeBuffer(2, 256 * 9 + 17, rate);
    auto b = copyOf(a);

    juce::MidiBuffer midi;
    whole->processBlock(a, midi);
    processInBlocks(*chunked, b, 256);

    EXPECT_TRUE(identical(a, b));
    EXPECT_TRUE(finiteAndNormal(a));
}

TEST_F(SaturationPluginTest, OversamplingKeepsTheCurvesHarmonicsFromFoldingBackIntoTheAudio)
{
    // A 15 kHz sine: every harmonic lies above 24 kHz, so everything the curve adds below it,
    // at multiples of 3 kHz, is aliasing. The signal repeats every 16 samples, so 4800 samples
    // hold whole periods and each 3 kHz multiple falls on an exact DFT bin.
    constexpr double frequency = 15000.0;
    constexpr int length = 4800, settle = 9600;
    const auto power = [&](const std::vector<float>& y, double f)
    {
        std::complex<double> sum = 0.0;
        for (int t = 0; t < length; ++t)
            sum += (double)y[(size_t)t] * std::polar(1.0, -6.283185307179586 * f * t / rate);
        return std::norm(sum);
    };
    const auto aliasToFundamental = [&](const std::vector<float>& y)
    {
        double aliases = 0.0;
        for (int k = 1; k <= 7; ++k)
            if (k != 5)
                aliases += power(y, 3000.0 * k);
        return aliases / power(y, frequency);
    };

    for (const auto mode : { drovane::fx::SaturationMode::Tape, drovane::fx::SaturationMode::Clip })
    {
        SCOPED_TRACE((int)mode);
        auto p = makeSaturation(1, 24.0f, 100.0f, 480);
        setPlain(*p, P::mode, (float)mode);
        prepare(*p, rate, 480);

        juce::AudioBuffer<float> buffer(1, settle + length);
        fillSine(buffer, 0, frequency, rate, 0.1);
        const auto input = copyOf(buffer);
        processInBlocks(*p, buffer, 480);

        std::vector<float> oversampled(length), naive(length);
        const float drive = std::pow(10.0f, 24.0f / 20.0f);
        for (int t = 0; t < length; ++t)
        {
            oversampled[(size_t)t] = buffer.getSample(0, settle + t);
            naive[(size_t)t] = drovane::fx::saturate(mode, drive * input.getSample(0, settle + t));
        }

        const double naiveRatio = aliasToFundamental(naive);
        const double oversampledRatio = aliasToFundamental(oversampled);
        const auto label = "mode" + std::to_string((int)mode);
        RecordProperty(label + "_naive_alias_db",
                       juce::String(10.0 * std::log10(naiveRatio), 1).toStdString());
        RecordProperty(label + "_oversampled_alias_db",
                       juce::String(10.0 * std::log10(oversampledRatio), 1).toStdString());
        EXPECT_GT(naiveRatio, 1e-2); // the curve at full drive aliases audibly without oversampling
        EXPECT_LT(oversampledRatio, naiveRatio * 1e-4); // at least 40 dB less
    }
}

TEST_F(SaturationPluginTest, MoreChannelsThanPreparedPassTheInputDelayedByTheLatency)
{
    // Prepared for mono, then handed a stereo bus without a new prepareToPlay: the oversampler has
    // no room for the second channel, so the block passes as the bypass would pass it, aligned with
    // the latency the host compensates.
    auto p = makeSaturation(1, 18.0f);
    auto first = programmeBuffer(1, 1000, rate);
    const auto firstInput = copyOf(first);
    processInBlocks(*p, first, 512);

    ASSERT_TRUE(setLayout(*p, 2, 0));
    auto buffer = programmeBuffer(2, 3000, rate);
    const auto input = copyOf(buffer);
    processInBlocks(*p, buffer, 512);

    for (int t = 0; t < buffer.getNumSamples(); ++t)
    {
        const float left =
            t < latency ? firstInput.getSample(0, 1000 - latency + t) : input.getSample(0, t - latency);
        const float right = t < latency ? 0.0f : input.getSample(1, t - latency);
        ASSERT_EQ(buffer.getSample(0, t), left) << t;
        ASSERT_EQ(buffer.getSample(1, t), right) << t;
    }
}
