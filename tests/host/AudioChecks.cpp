// The checks that stream audio: processing, real-time, bypass, latency and tail.

#include "AudioRuns.h"
#include "Checks.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace quenlow::host
{
namespace
{
// Takes the larger of half a second of samples (24000 at 48 kHz, 96000 at 192 kHz) and four times
// preparedBlockSize(blockSize), so each stream covers at least four of those blocks whatever the
// rate.
int streamLength(double sampleRate, int blockSize)
{
    return std::max(4 * preparedBlockSize(blockSize), (int)std::lround(0.5 * sampleRate));
}
} // namespace

// The summary text in checkProcessing spells out these four rates by hand, so a change here must
// be made there too.
const std::vector<double>& checkedSampleRates()
{
    static const std::vector<double> rates = { 44100.0, 48000.0, 96000.0, 192000.0 };
    return rates;
}

// Zero and 20000 are deliberate edge sizes. front() is 0, and runProcessingMatrix uses it to pick
// the one run per rate that reads the tail. checkProcessing's summary text repeats this list and
// must be kept in step.
const std::vector<int>& checkedBlockSizes()
{
    static const std::vector<int> sizes = { 0, 1, 7, 64, 512, 4096, 20000 };
    return sizes;
}

// For every rate, layout and block size, prepares the plug-in once and streams it twice, active
// and then bypassed. Each stream is stored as a MatrixRun. Latency is recorded for every
// preparation and the tail once per rate. The checks below read these runs, setup problems,
// latencies and tails through context.matrix(). Without a sidechain that is 4 x 2 x 7 x 2 = 112
// streams, and with one 224, unless a preparation fails.
MatrixResults runProcessingMatrix(HostedPlugin& plugin, bool transparent, bool withSidechain)
{
    MatrixResults results;

    struct Layout
    {
        int channels, keyChannels;
    };
    // Main channels paired with key channels. The sidechain layouts give the key as many channels
    // as the main bus.
    std::vector<Layout> layouts = { { 2, 0 }, { 1, 0 } };
    if (withSidechain)
        layouts.insert(layouts.end(), { { 2, 2 }, { 1, 1 } });

    for (double rate : checkedSampleRates())
    {
        for (const auto [channels, keyChannels] : layouts)
        {
            for (int blockSize : checkedBlockSizes())
            {
                MatrixRun base;
                base.sampleRate = rate;
                base.channels = channels;
                base.keyChannels = keyChannels;
                base.blockSize = blockSize;

                std::string problem;
                setActivity("preparing for " + base.describe());
                if (! prepareFor(plugin, rate, channels, keyChannels, blockSize, problem))
                {
                    results.setupProblems.push_back(problem);
                    // A failed preparation abandons the remaining block sizes for this layout at
                    // this rate and moves on to the next layout. No latency or runs are recorded
                    // for the skipped sizes.
                    break;
                }

                const int latency = plugin.latencySamples();
                // Latencies for one rate pile up across every layout and block size.
                // checkLatencyAndTail requires them all to be equal.
                results.latencies[rate].push_back(latency);
                // The tail is read only for stereo without a key at the first block size. If that
                // preparation fails, the rate has no tail entry.
                if (channels == 2 && keyChannels == 0 && blockSize == checkedBlockSizes().front())
                    results.tails[rate] = plugin.tailSeconds();

                // Both streams reuse the same preparation. Only the bypass flag handed to
                // runStream changes between them.
                for (bool bypassed : { false, true })
                {
                    auto run = base;
                    run.bypassed = bypassed;
                    run.latency = latency;

                    StreamSetup setup;
                    setup.sampleRate = rate;
                    setup.blockSize = blockSize;
                    setup.numChannels = channels;
                    setup.keyChannels = keyChannels;
                    setup.numSamples = streamLength(rate, blockSize);
                    // The bypass state is the same for every block of the stream. checkBypass uses
                    // a per-block pattern instead.
                    setup.bypassForBlock = [bypassed](int) { return bypassed; };

                    setActivity("processing " + run.describe());
                    const auto result = runStream(plugin, setup);
                    run.calls = result.calls;
                    run.counts = result.counts;

                    // c and i are out-parameters that receive the channel and sample index of the
                    // first offending sample. The later lookups reuse them.
                    int c = 0, i = 0;
                    if (findAbnormalSample(result.output, c, i))
                        run.abnormal = sampleText(result.output, c, i);

                    // A bypassed stream must equal the input delayed by the reported latency. An
                    // active one is compared undelayed, and only for a transparent plug-in.
                    // Otherwise difference stays empty.
                    const int delay = bypassed ? latency : 0;
                    if ((bypassed || transparent) && findDifference(result.output, result.input, delay, c, i))
                        run.difference = differenceText(result, delay, c, i);

                    results.runs.push_back(run);
                }
            }
        }
    }

    // The last stream of the matrix ran bypassed, so the bypass is switched off before the plug-in
    // is handed to later checks.
    plugin.setBypass(false);
    return results;
}

//==============================================================================
void checkProcessing(CheckContext& context)
{
    // Reads results computed elsewhere. This check only turns them into findings.
    const auto& matrix = context.matrix();

    // Setup failures from the matrix are reported as problems of this finding before any run is
    // judged.
    Findings finite(context.report, "processing");
    for (const auto& problem : matrix.setupProblems)
        finite.problem(problem);
    // Counts the non-bypassed runs for the transparency summary below.
    int active = 0;
    for (const auto& run : matrix.runs)
    {
        active += run.bypassed ? 0 : 1;
        finite.expect(run.abnormal.empty(), run.describe() + ": " + run.abnormal);
    }
    // The rates, layouts and block sizes named here are literal text and do not follow
    // checkedSampleRates or checkedBlockSizes.
    finite.finish("output finite and free of subnormals in " + std::to_string(matrix.runs.size()) +
                  " streams (44.1, 48, 96, 192 kHz x mono, stereo" +
                  (context.expected()->hasSidechain ? ", each also with a key" : "") +
                  " x blocks 0, 1, 7, 64, 512, 4096, 20000, active and bypassed)");

    // An active run's difference is filled only when runProcessingMatrix was told the plug-in is
    // transparent. That is why this comparison is gated on the same option.
    if (context.options.transparent)
    {
        Findings identical(context.report, "processing");
        for (const auto& run : matrix.runs)
            if (! run.bypassed)
                identical.expect(run.difference.empty(),
                                 run.describe() + " is not transparent: " + run.difference);
        identical.finish("output bit-identical to the input in all " + std::to_string(active) +
                         " active streams");
    }
}

//==============================================================================
namespace
{
/** Whether the counter sees heap calls made inside the plug-in itself: its getState builds XML. */
std::string checkPluginAllocationsAreSeen(HostedPlugin& plugin)
{
    // Returns an empty string when the plug-in's own heap calls are seen, and a message otherwise.
    auto* component = plugin.component();
    if (component == nullptr)
        return "the plug-in's component is not reachable";

    // The 1 MiB buffer is allocated before the counting window opens, so its own allocation never
    // counts.
    std::vector<char> storage(1 << 20);
    // A stream over fixed memory, so that every counted call is the plug-in's own.
    struct FixedStream : Steinberg::IBStream
    {
        // Holds a reference to the caller's vector. The vector must outlive the stream and is
        // never resized.
        explicit FixedStream(std::vector<char>& memory) : memory(memory) {}

        // Answers no interface queries. The plug-in only gets the plain IBStream methods.
        Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** object) override
        {
            *object = nullptr;
            return Steinberg::kNoInterface;
        }
        // Reference counting is a no-op because the stream lives on the stack of the calling
        // function and is never deleted through release.
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

        // getState only writes, so reading always fails with zero bytes read.
        Steinberg::tresult PLUGIN_API read(void*, Steinberg::int32, Steinberg::int32* numBytesRead) override
        {
            if (numBytesRead != nullptr)
                *numBytesRead = 0;
            return Steinberg::kResultFalse;
        }
        Steinberg::tresult PLUGIN_API write(void* buffer, Steinberg::int32 numBytes,
                                            Steinberg::int32* numBytesWritten) override
        {
            // Clamps the write to the space left. For example, at position 1048570 a 10-byte write
            // copies 6 bytes, advances to the end, reports 6 and returns kResultFalse.
            const auto n = (std::size_t)std::max<Steinberg::int32>(
                0, std::min<Steinberg::int32>(numBytes, (Steinberg::int32)(memory.size() - position)));
            std::memcpy(memory.data() + position, buffer, n);
            position += n;
            if (numBytesWritten != nullptr)
                *numBytesWritten = (Steinberg::int32)n;
            return n == (std::size_t)numBytes ? Steinberg::kResultOk : Steinberg::kResultFalse;
        }
        Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode,
                                           Steinberg::int64* result) override
        {
            // kIBSeekSet measures from 0, kIBSeekCur from the current position, and any other mode
            // from used().
            const Steinberg::int64 base = mode == kIBSeekSet   ? 0
                                          : mode == kIBSeekCur ? (Steinberg::int64)position
                                                               : (Steinberg::int64)used();
            const auto target = base + pos;
            // A target outside 0 to the buffer size is refused and leaves the position unchanged.
            if (target < 0 || target > (Steinberg::int64)memory.size())
                return Steinberg::kResultFalse;
            position = (std::size_t)target;
            if (result != nullptr)
                *result = target;
            return Steinberg::kResultOk;
        }
        Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
        {
            if (pos != nullptr)
                *pos = (Steinberg::int64)position;
            return Steinberg::kResultOk;
        }
        std::size_t used() const { return position; }

        std::vector<char>& memory;
        std::size_t position = 0;
    };

    FixedStream stream(storage);
    realtime::Counts seen;
    {
        // Only the getState call is inside the window. The counts are copied out before the window
        // closes at the end of the block.
        realtime::ScopedWindow window(false);
        component->getState(&stream);
        seen = window.counts();
    }
    // getState must allocate for this to pass. Zero means the counter missed calls made inside the
    // plug-in's own code.
    if (seen.allocations == 0)
        return "no heap call was counted while the plug-in saved its state";
    return {};
}
} // namespace

void checkRealtime(CheckContext& context)
{
    Findings counter(context.report, "real-time");
    // The counter is verified first, so the zero counts below mean something.
    counter.expect(realtime::interposerWorks(), "the allocation counter does not see malloc or operator new");
    const auto pluginSide = checkPluginAllocationsAreSeen(*context.plugin());
    counter.expect(pluginSide.empty(), pluginSide);
    counter.finish("the allocation counter sees the tool's and the plug-in's own heap calls");

    const auto& matrix = context.matrix();
    Findings findings(context.report, "real-time");
    long calls = 0;
    int active = 0, bypassed = 0;
    for (const auto& run : matrix.runs)
    {
        // Sums every processBlock call of the matrix for the summary.
        calls += run.calls;
        (run.bypassed ? bypassed : active) += 1;
        // Each matrix run, bypassed or not, must show no allocation and no free.
        findings.expect(run.counts.total() == 0,
                        run.describe() + ": " + std::to_string(run.counts.allocations) + " allocations and " +
                            std::to_string(run.counts.deallocations) + " frees inside processBlock");
    }
    // Guards against an empty matrix, where the loop above would otherwise pass vacuously.
    findings.expect(! matrix.runs.empty(), "nothing was processed");
    findings.finish("no heap call inside " + std::to_string(calls) + " processBlock calls (" +
                    std::to_string(active) + " active and " + std::to_string(bypassed) +
                    " bypassed streams, warm-up blocks aside)");

    // A host's audio thread is often new when playback starts, and automation arrives with the first
    // block: nothing may be set up lazily on that thread, so every call counts, the first included.
    Findings automated(context.report, "real-time");
    juce::String error;
    // A separate instance keeps these parameter changes away from the plug-in used by the other
    // checks.
    if (auto fresh = context.loadFresh(error))
    {
        std::string problem;
        automated.expect(prepareFor(*fresh, 48000.0, 2, 0, 512, problem), problem);
        const auto parameters = fresh->parameters();
        // Random indices stay below this count, so when a bypass parameter exists the last entry
        // of the list is never picked.
        const int numParameters = parameters.size() - (fresh->bypassParameter() != nullptr ? 1 : 0);
        const int numBlocks = 64;
        // Written by the audio thread, one entry per block. It is read here only after join.
        std::vector<realtime::Counts> perBlock((std::size_t)numBlocks);

        // JUCE's hosting side sizes its own channel lists on its first call, whatever the thread: one
        // block without parameter changes on this thread first.
        juce::AudioBuffer<float> warmUp(fresh->bufferChannels(), 512);
        warmUp.clear();
        // Runs on the calling thread, before the new thread exists and outside any counting
        // window.
        fresh->process(warmUp);

        setActivity("processing automated blocks on a fresh thread");
        std::thread audioThread(
            [&]
            {
                // The fixed seed makes the parameter values and noise the same on every run of the
                // tool.
                juce::Random random(4711);
                juce::AudioBuffer<float> buffer(fresh->bufferChannels(), 512);
                for (int block = 0; block < numBlocks; ++block)
                {
                    // Up to three changes per block, none when there is no parameter. An index may
                    // be hit twice in one block.
                    for (int k = 0; k < 3 && numParameters > 0; ++k)
                        parameters[random.nextInt(numParameters)]->setValue(random.nextFloat());
                    // The noise lies in [-0.125, 0.125) because nextFloat returns values in [0,
                    // 1).
                    for (int c = 0; c < buffer.getNumChannels(); ++c)
                        for (int i = 0; i < buffer.getNumSamples(); ++i)
                            buffer.setSample(c, i, 0.25f * (random.nextFloat() - 0.5f));

                    // Opened after the parameter changes and buffer filling, so only the process
                    // call itself is counted.
                    realtime::ScopedWindow window;
                    fresh->process(buffer);
                    perBlock[(std::size_t)block] = window.counts();
                }
            });
        // Joining before the loop below both waits for the blocks and makes perBlock's contents
        // visible to this thread.
        audioThread.join();

        for (int block = 0; block < numBlocks; ++block)
        {
            const auto& counts = perBlock[(std::size_t)block];
            // No block is exempt, the very first included, matching the comment above.
            automated.expect(counts.total() == 0,
                             "block " + std::to_string(block) + " of a fresh thread with " +
                                 "three parameter changes: " + std::to_string(counts.allocations) +
                                 " allocations and " + std::to_string(counts.deallocations) + " frees");
        }
    }
    else
    {
        automated.problem("a second instance did not load: " + error.toStdString());
    }
    automated.finish("no heap call in any of 64 blocks on a fresh audio thread, the first included, each "
                     "after three random parameter changes");
}

//==============================================================================
void checkOversizedBlocks(CheckContext& context)
{
    // A host that announces one block size and then sends longer blocks gets them processed as if it
    // had sent blocks of the announced size: the same output, sample for sample, and no heap call.
    Findings findings(context.report, "oversized-blocks");
    // 12288 samples in total, which is 192 reference blocks of 64.
    const int prepared = 64;
    const int factors[] = { 2, 3, 16 };
    const int numSamples = 16 * prepared * 12;

    juce::String error;
    auto reference = context.loadFresh(error);
    // Two fresh instances start from the same state. The difference in their output can then only
    // come from how the stream is cut.
    auto oversized = context.loadFresh(error);
    if (reference == nullptr || oversized == nullptr)
    {
        findings.problem("a further instance did not load: " + error.toStdString());
        findings.finish("");
        return;
    }

    std::string problem;
    findings.expect(prepareFor(*reference, 48000.0, 2, 0, prepared, problem), problem);
    findings.expect(prepareFor(*oversized, 48000.0, 2, 0, prepared, problem), problem);

    const auto input = makeTestSignal(2, numSamples, 48000.0);
    const auto run = [&](HostedPlugin& plugin, const std::vector<int>& blockSizes, realtime::Counts& counts)
    {
        juce::AudioBuffer<float> output(2, numSamples);
        // Sized for the largest factor, 16 x 64 = 1024 samples. Every view below fits inside it.
        juce::AudioBuffer<float> work(plugin.bufferChannels(), 16 * prepared);

        // JUCE's hosting side sizes its own channel lists on its first call: a silent block first.
        juce::AudioBuffer<float> warmUp(work.getArrayOfWritePointers(), work.getNumChannels(), prepared);
        warmUp.clear();
        plugin.process(warmUp);
        int position = 0;
        for (std::size_t b = 0; position < numSamples; ++b)
        {
            // Cycles through the sizes and clips the last block. With 128, 192 and 1024, nine
            // cycles cover 12096 samples and the remaining 192 go as 128 and then 64.
            const int n = std::min(blockSizes[b % blockSizes.size()], numSamples - position);
            juce::AudioBuffer<float> view(work.getArrayOfWritePointers(), work.getNumChannels(), n);
            // Clearing first keeps any channels beyond the two input channels silent in every
            // block.
            view.clear();
            for (int c = 0; c < 2; ++c)
                view.copyFrom(c, 0, input, c, position, n);
            {
                realtime::ScopedWindow window;
                plugin.process(view);
                const auto seen = window.counts();
                counts += seen;
            }
            for (int c = 0; c < 2; ++c)
                output.copyFrom(c, position, view, c, 0, n);
            position += n;
        }
        return output;
    };

    // The long calls follow one another in a cycle of the factors; the reference cuts the same
    // stream into prepared blocks.
    std::vector<int> longBlocks;
    for (int factor : factors)
        longBlocks.push_back(factor * prepared);

    setActivity("processing blocks longer than prepared");
    realtime::Counts referenceCounts, oversizedCounts;
    const auto expected = run(*reference, { prepared }, referenceCounts);
    const auto got = run(*oversized, longBlocks, oversizedCounts);

    int c = 0, i = 0;
    if (findAbnormalSample(got, c, i))
        findings.problem("blocks longer than prepared: " + sampleText(got, c, i));
    // Delay 0 and exact comparison: both instances must produce identical samples at the same
    // positions.
    if (findDifference(got, expected, 0, c, i))
        findings.problem("blocks longer than prepared differ from prepared-size blocks: sample " +
                         std::to_string(i) + " of channel " + std::to_string(c) + " is " +
                         std::to_string(got.getSample(c, i)) + ", expected " +
                         std::to_string(expected.getSample(c, i)));
    // Only the oversized run's heap calls are judged here.
    findings.expect(oversizedCounts.total() == 0,
                    std::to_string(oversizedCounts.total()) +
                        " heap calls while processing blocks longer than prepared");

    findings.finish("blocks of 2, 3 and 16 times the prepared 64 samples come out as the same stream cut "
                    "into 64-sample blocks, without heap calls");
}

//==============================================================================
void checkBypass(CheckContext& context)
{
    auto& plugin = *context.plugin();
    const auto& matrix = context.matrix();

    Findings steady(context.report, "bypass");
    int bypassedRuns = 0;
    // Bypassed matrix runs were already compared with the input delayed by the latency reported at
    // preparation.
    for (const auto& run : matrix.runs)
    {
        if (! run.bypassed)
            continue;
        ++bypassedRuns;
        steady.expect(run.difference.empty(), run.describe() +
                                                  ": the output is not the input delayed by the "
                                                  "reported " +
                                                  std::to_string(run.latency) +
                                                  " samples: " + run.difference);
    }
    steady.finish("while on, the output is the input delayed by exactly the reported latency in all " +
                  std::to_string(bypassedRuns) + " bypassed streams");

    Findings toggled(context.report, "bypass");
    int switches = 0;
    // Six configurations at 48 kHz: stereo and mono, each with blocks of 7, 64 and 512.
    for (int channels : { 2, 1 })
    {
        for (int blockSize : { 7, 64, 512 })
        {
            const double rate = 48000.0;
            std::string problem;
            // A failed preparation is recorded and the configuration skipped.
            if (! toggled.expect(prepareFor(plugin, rate, channels, 0, blockSize, problem), problem))
                continue;
            const int latency = plugin.latencySamples();

            // A switch pattern with stretches of one to eight blocks.
            juce::Random random(1000 + channels * 10 + blockSize);
            std::vector<bool> pattern;
            bool state = false;
            // Builds at least 4000 block states in alternating stretches of 1 to 8 blocks,
            // starting with the bypass off. The last stretch may run past 4000.
            while (pattern.size() < 4000)
            {
                const int stretch = 1 + random.nextInt(8);
                for (int k = 0; k < stretch; ++k)
                    pattern.push_back(state);
                state = ! state;
            }

            StreamSetup setup;
            setup.sampleRate = rate;
            setup.blockSize = blockSize;
            setup.numChannels = channels;
            // 24000 samples for blocks of 7 and 64, and 30720 for 512. The modulo below covers any
            // pattern shorter than the stream.
            setup.numSamples = std::max(24000, 60 * blockSize);
            setup.bypassForBlock = [&pattern](int block)
            { return (bool)pattern[(std::size_t)block % pattern.size()]; };

            const auto describe =
                std::string(channels == 1 ? "mono" : "stereo") + ", block " + std::to_string(blockSize);
            setActivity("toggling the bypass, " + describe);
            const auto result = runStream(plugin, setup);

            // Count the switches and, per sample, how long the bypass has been on.
            std::vector<int> onFor(result.bypassedAt.size(), 0);
            for (std::size_t i = 0; i < onFor.size(); ++i)
            {
                // Length of the current bypassed run ending at sample i. Three bypassed samples in
                // a row give 1, 2, 3, and an active sample resets it to 0.
                onFor[i] = result.bypassedAt[i] ? (i > 0 ? onFor[i - 1] + 1 : 1) : 0;
                // switches accumulates over all six configurations and is reported once at the
                // end.
                if (i > 0 && result.bypassedAt[i] != result.bypassedAt[i - 1])
                    ++switches;
            }

            int c = 0, i = 0;
            if (findAbnormalSample(result.output, c, i))
                toggled.problem(describe + ": " + sampleText(result.output, c, i) +
                                " while toggling the bypass");

            // A sample is compared only after more than latency samples of continuous bypass. With
            // latency 100, that means from the 101st bypassed sample on, when the delayed input
            // comes entirely from the bypassed stretch.
            const auto settledBypass = [&](int n) { return onFor[(std::size_t)n] > latency; };
            if (findDifference(result.output, result.input, latency, c, i, settledBypass))
                toggled.problem(describe + ": bypassed stretch differs from the input delayed by " +
                                std::to_string(latency) + ": " + differenceText(result, latency, c, i));

            if (context.options.transparent)
            {
                // Active samples are compared undelayed, and only when the plug-in is declared
                // transparent.
                const auto activeSample = [&](int n) { return ! result.bypassedAt[(std::size_t)n]; };
                if (findDifference(result.output, result.input, 0, c, i, activeSample))
                    toggled.problem(describe + ": active stretch between switches is not transparent: " +
                                    differenceText(result, 0, c, i));
            }

            toggled.expect(result.counts.total() == 0,
                           describe + ": " + std::to_string(result.counts.total()) +
                               " heap calls inside processBlock while toggling the bypass");
        }
    }
    // The last block of the pattern may have left the bypass on.
    plugin.setBypass(false);
    toggled.finish("switched on and off " + std::to_string(switches) +
                   " times mid-stream (48 kHz, mono and stereo, blocks 7, 64, 512): output finite, bypassed "
                   "stretches exact, no heap calls");
}

//==============================================================================
void checkLatencyAndTail(CheckContext& context)
{
    const auto& matrix = context.matrix();
    auto& report = context.report;

    Findings latency(report, "latency-tail");
    std::string latencies;
    // The first value of each rate stands for that rate in the report line.
    for (const auto& [rate, values] : matrix.latencies)
    {
        if (values.empty())
            continue;
        latencies +=
            (latencies.empty() ? "" : ", ") + std::to_string(values.front()) + " at " + formatRate(rate);
        // Every layout and block size at this rate must report the same latency as the first.
        const bool steady =
            std::all_of(values.begin(), values.end(), [&](int v) { return v == values.front(); });
        latency.expect(steady,
                       "the latency at " + formatRate(rate) + " changes with the layout or block size");

        // An expected latency is checked only for rates the options name.
        const auto wanted = context.options.latency.find(rate);
        if (wanted != context.options.latency.end())
            latency.expect(values.front() == wanted->second,
                           "the latency at " + formatRate(rate) + " is " + std::to_string(values.front()) +
                               ", expected " + std::to_string(wanted->second));
    }
    // Every rate named in the options must appear in the measured latencies. A rate whose
    // preparations all failed is reported here.
    for (const auto& [rate, samples] : context.options.latency)
        latency.expect(matrix.latencies.count(rate) == 1, "no latency was measured at " + formatRate(rate));

    report.info("latency-tail", "latency in samples: " + latencies);
    latency.finish("latency the same for every layout and block size" +
                   std::string(context.options.latency.empty() ? "" : ", as expected"));

    std::string tails;
    // Lists every measured tail to six decimals, in rate order.
    for (const auto& [rate, seconds] : matrix.tails)
        tails += (tails.empty() ? "" : ", ") + juce::String(seconds, 6).toStdString() + " s at " +
                 formatRate(rate);
    report.info("latency-tail", "tail: " + tails);

    if (context.options.tail)
    {
        // VST3 reports the tail in whole samples, so half a sample is the resolution at each rate.
        Findings tail(report, "latency-tail");
        const double wanted = *context.options.tail;
        // The tolerance is 1e-6 s plus half a sample. At 48 kHz that is about 11.4 microseconds
        // either way.
        for (const auto& [rate, seconds] : matrix.tails)
            tail.expect(std::abs(seconds - wanted) <= 1.0e-6 + 0.5 / rate,
                        "the tail at " + formatRate(rate) + " is " + juce::String(seconds, 9).toStdString() +
                            " s, expected " + juce::String(wanted, 9).toStdString() + " s");
        // Without any measured tail, the loop above would pass vacuously.
        tail.expect(! matrix.tails.empty(), "no tail was measured");
        tail.finish("tail " + juce::String(wanted, 6).toStdString() + " s at every rate");
    }
}
} // namespace quenlow::host
