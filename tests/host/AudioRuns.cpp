/*
 * Builds a repeatable test signal and streams it through a hosted plug-in block by block, then
 * finds and describes output samples that are abnormal or that differ from a delayed input.
 * runStream does the main work. It builds the main input and a separate key signal, copies each
 * block into one work buffer allocated up front, and calls process inside a counting window for
 * every block after the first. It then copies the main channels into the output. The plug-in must
 * already have its layout and be prepared, through prepareFor or loadPrepared, with the block size
 * from preparedBlockSize, so that no block is larger than the one prepared.
 */
#include "AudioRuns.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

namespace quenlow::host
{
namespace
{
constexpr double twoPi = 6.283185307179586;
// Block length used when the stream's block size is 0: each empty call follows a block of this
// many samples, and the plug-in is prepared for it.
constexpr int blockAroundEmptyCalls = 64;

// Flushes magnitudes below 1e-30 to zero, a bound far above every float subnormal, so the noisy
// sections hold only zero or normal samples.
float keepNormal(float x)
{
    return std::abs(x) < 1.0e-30f ? 0.0f : x;
}
} // namespace

// Sections go by fraction of the length: tones to 20%, noise to 40%, full-scale events to 45%,
// silence to 70%, a quiet passage to 85%, then a loud low tone. With 48000 samples the bounds are
// 9600, 19200, 21600, 33600 and 40800.
juce::AudioBuffer<float> makeTestSignal(int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> signal(numChannels, numSamples);
    // Clearing leaves exact zeros in the stretch after the burst up to silenceEnd, which no loop
    // writes.
    signal.clear();

    const auto at = [numSamples](double fraction) { return (int)(fraction * numSamples); };
    const int tonesEnd = at(0.2), noiseEnd = at(0.4), fullScaleEnd = at(0.45), silenceEnd = at(0.7),
              quietEnd = at(0.85);

    for (int c = 0; c < numChannels; ++c)
    {
        auto* x = signal.getWritePointer(c);
        // Seeded per channel, so the same arguments always give the same noise and each channel's
        // noise differs.
        juce::Random random(0x51u + (juce::int64)c * 7919);
        // Frequencies move with the channel: channel 0 plays 440 Hz and 3100 Hz, channel 1 plays
        // 660 Hz and 5000 Hz, and the low tones are 100 Hz and 107 Hz.
        const double f1 = 440.0 * (1.0 + 0.5 * c), f2 = 3100.0 + 1900.0 * c, low = 100.0 + 7.0 * c;
        // Phase uses the absolute sample index, so a tone that returns in a later section keeps
        // its phase.
        const auto phase = [sampleRate](double frequency, int i)
        { return twoPi * frequency * i / sampleRate; };

        // The two tones peak at most at 0.45 + 0.2 = 0.65.
        for (int i = 0; i < tonesEnd; ++i)
            x[i] = (float)(0.45 * std::sin(phase(f1, i)) + 0.2 * std::sin(phase(f2, i)));

        // Uniform noise in [-0.6, 0.6).
        for (int i = tonesEnd; i < noiseEnd; ++i)
            x[i] = keepNormal(1.2f * (random.nextFloat() - 0.5f));

        // Isolated full-scale samples, then a short full-scale burst, in silence.
        const int span = fullScaleEnd - noiseEnd;
        // Four single samples sit at 1/10 to 4/10 of the span, with alternating sign that flips on
        // odd channels. With a span of 2400 they land at 19440, 19680, 19920 and 20160; the guard
        // drops them when the span is empty.
        for (int k = 1; k <= 4; ++k)
        {
            const int i = noiseEnd + k * span / 10;
            if (i < fullScaleEnd)
                x[i] = (k + c) % 2 == 0 ? 1.0f : -1.0f;
        }
        // The burst starts halfway through the span, after the single samples, and lasts 2 ms or
        // the rest of the span. At 48 kHz with 48000 samples that is 96 samples from 20400.
        const int burstStart = noiseEnd + span / 2;
        const int burstLength = std::min(fullScaleEnd - burstStart, (int)(0.002 * sampleRate));
        for (int i = 0; i < burstLength; ++i)
            x[burstStart + i] = (float)std::sin(twoPi * 1000.0 * i / sampleRate + 0.5 * c);

        // silence up to silenceEnd, for tails to decay into

        for (int i = silenceEnd; i < quietEnd; ++i)
            x[i] =
                keepNormal((float)(1.0e-4 * std::sin(phase(f1, i))) + 2.0e-6f * (random.nextFloat() - 0.5f));

        // Last section: a 0.9 low tone plus noise, peaking near 0.95.
        for (int i = quietEnd; i < numSamples; ++i)
            x[i] = keepNormal((float)(0.9 * std::sin(phase(low, i))) + 0.1f * (random.nextFloat() - 0.5f));
    }
    return signal;
}

// A stream of empty calls still processes 64-sample blocks, so that is the size the plug-in must
// be prepared for.
int preparedBlockSize(int blockSize)
{
    return blockSize > 0 ? blockSize : blockAroundEmptyCalls;
}

// Any count other than 0 or 1, negative or above 2 included, gives stereo.
juce::AudioChannelSet channelSet(int channels)
{
    return channels == 0   ? juce::AudioChannelSet::disabled()
           : channels == 1 ? juce::AudioChannelSet::mono()
                           : juce::AudioChannelSet::stereo();
}

// The main input and output get the same set, and the key bus gets its own. Preparing happens only
// after the layout is accepted, and `problem` is written only on refusal.
bool prepareFor(HostedPlugin& plugin, double sampleRate, int channels, int keyChannels, int blockSize,
                std::string& problem)
{
    const auto main = channelSet(channels);
    if (! plugin.useLayout(plugin.layoutWith(main, main, channelSet(keyChannels))))
    {
        problem = "the layout with " + std::to_string(channels) + " main and " + std::to_string(keyChannels) +
                  " key channels was refused";
        return false;
    }
    plugin.prepare(sampleRate, preparedBlockSize(blockSize));
    return true;
}

// Always asks for stereo with no key; each failure prints its reason to standard output before
// returning null.
std::unique_ptr<HostedPlugin> loadPrepared(const juce::File& bundle, double sampleRate, int blockSize)
{
    juce::String error;
    auto plugin = HostedPlugin::load(bundle, error);
    if (plugin == nullptr)
    {
        std::cout << "FAILED to load " << bundle.getFullPathName() << ": " << error << std::endl;
        return nullptr;
    }
    std::string problem;
    if (! prepareFor(*plugin, sampleRate, 2, 0, blockSize, problem))
    {
        std::cout << plugin->name() << ": FAILED to prepare: " << problem << std::endl;
        return nullptr;
    }
    return plugin;
}

std::string describeBlockSize(int blockSize)
{
    if (blockSize > 0)
        return std::to_string(blockSize);
    return "0 (empty calls between " + std::to_string(blockAroundEmptyCalls) + "-sample blocks)";
}

StreamResult runStream(HostedPlugin& plugin, const StreamSetup& setup)
{
    StreamResult result;
    const int channels = setup.numChannels;
    // A custom signal must return at least channels × numSamples, since every block is copied from
    // it at the current position.
    result.input = setup.signal ? setup.signal(channels, setup.numSamples, setup.sampleRate)
                                : makeTestSignal(channels, setup.numSamples, setup.sampleRate);

    // The key takes the signal's further channels, which differ from the main ones.
    const auto keySignal = makeTestSignal(channels + setup.keyChannels, setup.numSamples, setup.sampleRate);
    result.output.setSize(channels, setup.numSamples);
    result.output.clear();
    // One flag per sample, written block by block below.
    result.bypassedAt.assign((std::size_t)setup.numSamples, false);

    // The work buffer may be wider than main plus key when the plug-in asks for more channels;
    // those extra channels are cleared before every call.
    const int bufferChannels = std::max(plugin.bufferChannels(), channels + setup.keyChannels);
    const int maximumBlock = preparedBlockSize(setup.blockSize);
    // Allocated once here, so the blocks inside the counting window reuse it rather than
    // allocating.
    juce::AudioBuffer<float> work(bufferChannels, maximumBlock);

    int position = 0;
    int block = 0;
    const auto* bypassParameter = plugin.bypassParameter();
    // Starts from the parameter's present value, so without bypassForBlock every sample is
    // recorded in that one state.
    bool bypassed = bypassParameter != nullptr && bypassParameter->getValue() >= 0.5f;

    const auto call = [&](int numSamples, bool counted)
    {
        // The view points into the work buffer's memory with the call's length, so a zero-sample
        // call passes the same channels with no samples.
        juce::AudioBuffer<float> view(work.getArrayOfWritePointers(), bufferChannels, numSamples);
        for (int c = 0; c < bufferChannels; ++c)
        {
            // Main channels come from the input, key channels from the key signal's channels
            // numbered above the main ones, and the rest are silenced.
            if (c < channels)
                view.copyFrom(c, 0, result.input, c, position, numSamples);
            else if (c < channels + setup.keyChannels)
                view.copyFrom(c, 0, keySignal, c, position, numSamples);
            else
                view.clear(c, 0, numSamples);
        }

        if (counted)
        {
            realtime::Counts seen;
            {
                // Only the process call sits inside the window, so the copies before and after it
                // are not counted.
                realtime::ScopedWindow window;
                plugin.process(view);
                seen = window.counts();
            }
            result.counts += seen;
        }
        else
        {
            plugin.process(view);
        }
        ++result.calls;

        // Only the main channels are kept; a zero-sample call copies nothing.
        for (int c = 0; c < channels; ++c)
            result.output.copyFrom(c, position, view, c, 0, numSamples);
    };

    while (position < setup.numSamples)
    {
        if (setup.bypassForBlock)
        {
            const bool wanted = setup.bypassForBlock(block);
            // On block 0 the state is always set, even if it matches the parameter; after that it
            // is set only when it changes.
            if (block == 0 || wanted != bypassed)
            {
                plugin.setBypass(wanted);
                bypassed = wanted;
            }
        }

        // The last block may be shorter: 48000 samples in blocks of 512 give 93 full blocks and
        // one of 384.
        const int n = std::min(maximumBlock, setup.numSamples - position);
        // The first block is a warm-up and is not counted.
        call(n, block > 0);
        std::fill(result.bypassedAt.begin() + position, result.bypassedAt.begin() + position + n, bypassed);
        position += n;

        // With block size 0, an empty call follows every 64-sample block, and each one is counted,
        // including the one after block 0.
        if (setup.blockSize == 0)
            call(0, true);

        ++block;
    }
    return result;
}

// Nine significant digits are enough to tell any two floats apart.
std::string sampleText(const juce::AudioBuffer<float>& buffer, int channel, int index)
{
    std::ostringstream text;
    text.precision(9);
    text << "sample " << index << " of channel " << channel << " is " << buffer.getSample(channel, index);
    return text.str();
}

// Reads the input at index − delay, so index must be at least delay, as the indices from
// findDifference are; a delay of 0 leaves out the "delayed by" phrase.
std::string differenceText(const StreamResult& result, int delay, int channel, int index)
{
    std::ostringstream text;
    text.precision(9);
    text << "sample " << index << " of channel " << channel << " is "
         << result.output.getSample(channel, index) << ", input"
         << (delay > 0 ? " delayed by " + std::to_string(delay) : std::string()) << " was "
         << result.input.getSample(channel, index - delay);
    return text.str();
}

// fpclassify flags NaN, infinities and subnormals. Channels are scanned in order, so a hit in a
// lower channel wins over an earlier index in a higher one.
bool findAbnormalSample(const juce::AudioBuffer<float>& buffer, int& channel, int& index)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const auto* x = buffer.getReadPointer(c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto kind = std::fpclassify(x[i]);
            if (kind != FP_NORMAL && kind != FP_ZERO)
            {
                channel = c;
                index = i;
                return true;
            }
        }
    }
    return false;
}

// Compares bit patterns with memcmp, so -0.0 and 0.0 differ, and NaNs with the same bits match.
// Only the channels and length both buffers share are scanned, starting at the delay so the input
// index is never negative; `where` filters by output index.
bool findDifference(const juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& input, int delay,
                    int& channel, int& index, const std::function<bool(int)>& where)
{
    const int length = std::min(output.getNumSamples(), input.getNumSamples());
    for (int c = 0; c < std::min(output.getNumChannels(), input.getNumChannels()); ++c)
    {
        const auto* y = output.getReadPointer(c);
        const auto* x = input.getReadPointer(c);
        for (int i = std::max(0, delay); i < length; ++i)
        {
            if (where && ! where(i))
                continue;
            if (std::memcmp(&y[i], &x[i - delay], sizeof(float)) != 0)
            {
                channel = c;
                index = i;
                return true;
            }
        }
    }
    return false;
}
} // namespace quenlow::host
