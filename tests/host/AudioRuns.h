#pragma once

#include "HostedPlugin.h"
#include "RealtimeCounters.h"

#include <functional>
#include <string>

/*  Streams of audio through a hosted plug-in: the varied test signal, and a run that feeds it block by
    block the way a host's audio callback does while counting heap calls around every processBlock.
*/
namespace quenlow::host
{
/** Tones, noise, silence, full-scale samples and quiet passages, different in every channel; every
    sample is zero or a normal number. The same arguments always give the same signal. */
juce::AudioBuffer<float> makeTestSignal(int numChannels, int numSamples, double sampleRate);

struct StreamSetup
{
    double sampleRate = 48000.0;
    /** Samples per processBlock call; 0 means empty calls, each followed by a 64-sample block. */
    int blockSize = 512;
    int numChannels = 2; ///< main bus channels
    int keyChannels = 0; ///< sidechain channels, fed with a signal of their own
    int numSamples = 48000;
    /** The "Bypass" state for each block (block index); when empty the stream leaves it as it is. */
    std::function<bool(int)> bypassForBlock;
    /** The main input (channels, samples, rate); the varied test signal when empty. */
    std::function<juce::AudioBuffer<float>(int, int, double)> signal;
};

struct StreamResult
{
    juce::AudioBuffer<float> input, output; ///< the main bus only
    std::vector<bool> bypassedAt;           ///< per sample: whether its block was processed bypassed
    realtime::Counts counts;                ///< over every call after the first (warm-up) block
    int calls = 0;                          ///< processBlock calls, empty ones included
};

/** The block size a host prepares with for a stream of `blockSize` blocks. */
int preparedBlockSize(int blockSize);

/** Disabled, mono or stereo for 0, 1 or 2 channels. */
juce::AudioChannelSet channelSet(int channels);

/** Applies the layout and prepares the plug-in for one stream, as a host does on every change of rate
    or block size; false with `problem` set when the layout is refused. */
bool prepareFor(HostedPlugin& plugin, double sampleRate, int channels, int keyChannels, int blockSize,
                std::string& problem);

/** Loads a bundle and prepares it for stereo blocks of `blockSize` at `sampleRate`, as the commands
    that play to an open editor do; null, with what failed printed, when either step fails. */
std::unique_ptr<HostedPlugin> loadPrepared(const juce::File& bundle, double sampleRate, int blockSize);

/** A readable block size: "512", or for 0 what the stream does instead. */
std::string describeBlockSize(int blockSize);

/** Feeds the test signal (or the setup's own signal) through the plug-in, which must already be prepared for
   the stream's rate and channel count. */
StreamResult runStream(HostedPlugin& plugin, const StreamSetup& setup);

/** The first sample (channel, index) that is not finite or is subnormal; false when there is none. */
bool findAbnormalSample(const juce::AudioBuffer<float>& buffer, int& channel, int& index);

/** "sample I of channel C is V", for reports. */
std::string sampleText(const juce::AudioBuffer<float>& buffer, int channel, int index);

/** "sample I of channel C is V, input delayed by D was W", for reports. */
std::string differenceText(const StreamResult& result, int delay, int channel, int index);

/** The first sample whose bits differ between the output and the input delayed by `delay` samples,
    over the output samples from `delay` on that `where` selects (all when empty); false when all match. */
bool findDifference(const juce::AudioBuffer<float>& output, const juce::AudioBuffer<float>& input, int delay,
                    int& channel, int& index, const std::function<bool(int)>& where = {});
} // namespace quenlow::host
