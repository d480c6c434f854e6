#include "AudioRuns.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"
#include "RealtimeCounters.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

/*  `editors-realtime`: a large session's editors under heavy automation. Several instances of one bundle,
    each with its editor open (an IPlugView on an X window), play automation on every parameter in every
    block on the audio threads of the host's engine, in stretches with the transport standing, when
    JUCE's wrapper also applies the values the host hands its controller on the message thread, and
    stretches with it running, when it does not. The host's UI thread runs its loop meanwhile, and may
    first be kept away from it for seconds (a slow redraw elsewhere, a dialog), as a busy host's is;
    once it is back, every instance plays at least a stretch's worth of blocks of each kind.

    Every change then also concerns the editors' controls, which only the message thread may touch. What
    carries the change there must not make process() allocate or wait for a lock another thread holds
    (the message thread, busy with the editors, holds its locks often: a wait there is a dropout), and a
    call from the host's run loop into the plug-in's message handling must come back soon, or the host's
    whole interface freezes.

    Locks are judged by whether another thread held them (each is tried before it is taken), which does
    not depend on the machine's speed. A run-loop call is judged by the CPU time the UI thread spends in
    it, which load barely changes, and by wall-clock time only against a guard no load reaches. The audio
    plays until the UI thread, back at its loop, has seen every instance play its blocks; a call that
    does not return while audio plays would keep it playing for ever, so past the guard the audio stops,
    the call returns, and the check fails. */
namespace quenlow::host
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int blocksPerInstance = 2000;  ///< at least, in all
constexpr int blocksAfterStarving = 500; ///< at least, once the UI thread is back at its loop
/** Blocks with the transport standing, then as many with it running, and so on. */
constexpr int transportStretch = blocksAfterStarving / 2;
constexpr int maximumAudioThreads = 8; ///< larger sessions share the engine's threads, a few instances each
/** The most CPU time the UI thread may spend in one call into the message handling: ten times what an
    interface may freeze for, and far below what a call spends that keeps taking messages. */
constexpr double longestCallCpuLimitMs = 1000.0;
/** Past this the audio stops, and the check fails: no load holds a call that returns this long. */
constexpr double callGuardMs = 10000.0;

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec * 1.0e-6;
}

/** The host's transport as one instance's audio thread sees it. */
class Transport : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo position;
        position.setIsPlaying(playing);
        position.setBpm(120.0);
        position.setTimeInSamples(samplesPlayed);
        position.setTimeInSeconds((double)samplesPlayed / sampleRate);
        return position;
    }

    /** On the instance's audio thread, before each block: the host starts and stops its transport in
        turns, and plays on from where it stopped. */
    void advanceTo(int block) noexcept
    {
        if (playing)
            samplesPlayed += blockSize;
        playing = (block / transportStretch) % 2 == 1;
    }

private:
    bool playing = false;
    juce::int64 samplesPlayed = 0;
};

/** One instance of the session, with its editor, automation and counts. */
struct Instance
{
    Transport transport; ///< outlives the plug-in, which holds it
    std::unique_ptr<HostedPlugin> plugin;
    std::unique_ptr<ShownEditor> editor;
    juce::Array<juce::AudioProcessorParameter*> automated;
    juce::AudioBuffer<float> buffer;
    juce::Random random;
    realtime::Counts counts; ///< over every process() call while the editors were open
    std::atomic<int> blocks{ 0 };
    int abnormalBlock = -1;

    /** Every parameter to a new value, then one block, counted inside process(). */
    void playBlock(const juce::AudioBuffer<float>& signal)
    {
        for (auto* parameter : automated)
            parameter->setValue(random.nextFloat());
        const int block = blocks.load();
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            if (c < 2)
                buffer.copyFrom(c, 0, signal, c, (block % 8) * blockSize, blockSize);
            else
                buffer.clear(c, 0, blockSize);

        transport.advanceTo(block);

        realtime::Counts seen;
        {
            realtime::ScopedWindow window;
            plugin->process(buffer);
            seen = window.counts();
        }
        counts += seen;

        int channel = 0, index = 0;
        if (abnormalBlock < 0 && findAbnormalSample(buffer, channel, index))
            abnormalBlock = block;
        blocks = block + 1;
    }
};

/** The UI thread's calls into its run loop, each timed by the clock and by the thread's CPU time. */
struct RunLoopCalls
{
    int calls = 0;
    double longestMs = 0.0;    ///< wall clock
    double longestCpuMs = 0.0; ///< the UI thread's CPU time in its costliest call
};

/** Runs the loop until `done` holds, one timed dispatch call after another; while a call lasts,
    `callStartedMs` holds when it began (0 between calls). */
template <typename Condition>
void runLoopUntil(Condition&& done, RunLoopCalls& calls, std::atomic<double>& callStartedMs)
{
    while (! done())
    {
        const double started = juce::Time::getMillisecondCounterHiRes();
        const double cpuStarted = threadCpuMs();
        callStartedMs = started;
        const bool dispatched = juce::dispatchNextMessageOnSystemQueue(true);
        callStartedMs = 0.0;
        calls.longestMs = std::max(calls.longestMs, juce::Time::getMillisecondCounterHiRes() - started);
        calls.longestCpuMs = std::max(calls.longestCpuMs, threadCpuMs() - cpuStarted);
        ++calls.calls;
        if (! dispatched)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string ms(double milliseconds)
{
    return juce::String(milliseconds, 1).toStdString() + " ms";
}
} // namespace

int checkEditorsUnderAutomation(const juce::File& bundle, int numInstances, int starveMilliseconds)
{
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < numInstances; ++i)
    {
        auto instance = std::make_unique<Instance>();
        instance->plugin = loadPrepared(bundle, sampleRate, blockSize);
        if (instance->plugin == nullptr)
            return 1;
        auto& plugin = *instance->plugin;
        plugin.instance().setPlayHead(&instance->transport);
        instance->automated = plugin.parameters();
        instance->automated.removeFirstMatchingValue(plugin.bypassParameter());
        instance->buffer.setSize(plugin.bufferChannels(), blockSize);
        instance->random.setSeed(100 + i);
        // JUCE's hosting side sizes its own channel lists on its first call, whatever the thread.
        instance->buffer.clear();
        plugin.process(instance->buffer);
        instances.push_back(std::move(instance));
    }
    const auto name = instances.front()->plugin->name().toStdString();

    for (auto& instance : instances)
    {
        instance->editor = ShownEditor::open(*instance->plugin);
        if (instance->editor == nullptr)
            return 1;
        pumpMessages(10);
    }
    pumpMessages(300); // mapped, first drawn

    const auto signal = makeVoiceLikeSignal(blockSize * 8, sampleRate);
    const int numThreads = std::min(numInstances, maximumAudioThreads);
    std::atomic<bool> stop{ false }, gaveUp{ false };
    std::atomic<double> callStartedMs{ 0.0 };
    std::vector<std::thread> audioThreads;
    for (int t = 0; t < numThreads; ++t)
        audioThreads.emplace_back(
            [&, t]
            {
                while (! stop)
                {
                    for (int i = t; i < numInstances; i += numThreads)
                        instances[(size_t)i]->playBlock(signal);

                    const double started = callStartedMs;
                    if (started > 0.0 && juce::Time::getMillisecondCounterHiRes() - started > callGuardMs)
                    {
                        gaveUp = true;
                        stop = true;
                    }
                    // A little slower than flat out, so that the UI thread gets its share of the CPUs.
                    std::this_thread::sleep_for(std::chrono::microseconds(400));
                }
            });

    const auto fewestBlocks = [&]
    {
        int fewest = std::numeric_limits<int>::max();
        for (auto& instance : instances)
            fewest = std::min(fewest, instance->blocks.load());
        return fewest;
    };

    RunLoopCalls calls;
    if (starveMilliseconds > 0)
    {
        // Every instance under way first, then the UI thread away from its loop while they play on.
        runLoopUntil([&] { return fewestBlocks() >= 10 || stop; }, calls, callStartedMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(starveMilliseconds));
    }
    const int lastBlock = std::max(blocksPerInstance, fewestBlocks() + blocksAfterStarving);
    runLoopUntil([&] { return fewestBlocks() >= lastBlock || stop; }, calls, callStartedMs);

    stop = true;
    for (auto& thread : audioThreads)
        thread.join();
    pumpMessages(100);
    for (auto& instance : instances)
        instance->editor.reset();
    pumpMessages(100);

    realtime::Counts counts;
    int totalBlocks = 0;
    std::vector<std::string> problems;
    for (size_t i = 0; i < instances.size(); ++i)
    {
        const auto& instance = *instances[i];
        counts += instance.counts;
        totalBlocks += instance.blocks;
        if (instance.abnormalBlock >= 0)
            problems.push_back("the output of instance " + std::to_string(i + 1) + " in block " +
                               std::to_string(instance.abnormalBlock) + " is not finite or is subnormal");
    }

    const auto session = std::to_string(numInstances) + " editors open" +
                         (starveMilliseconds > 0 ? ", the UI thread away from its loop for " +
                                                       std::to_string(starveMilliseconds) + " ms"
                                                 : std::string());
    std::cout << name << ": " << session << ", every parameter automated in every block: at least "
              << fewestBlocks() << " blocks per instance on " << numThreads << " audio threads; in process() "
              << counts.allocations << " allocations, " << counts.deallocations << " frees, "
              << juce::String((double)counts.locks / std::max(1, totalBlocks), 2) << " lock calls per block, "
              << counts.contendedLocks << " that had to wait (the longest "
              << ms(counts.longestLockWaitNs * 1.0e-6) << "); the UI thread's longest run-loop call "
              << ms(calls.longestMs) << ", the costliest " << ms(calls.longestCpuMs)
              << " of its CPU time, in " << calls.calls << " calls" << std::endl;

    if (counts.total() != 0)
        problems.push_back("process() made " + std::to_string(counts.allocations) + " allocations and " +
                           std::to_string(counts.deallocations) + " frees");
    if (counts.contendedLocks != 0)
        problems.push_back("process() waited " + std::to_string(counts.contendedLocks) +
                           " times for a lock another thread held, once for " +
                           ms(counts.longestLockWaitNs * 1.0e-6));
    if (gaveUp)
        problems.push_back("a call into the message handling did not return within " + ms(callGuardMs) +
                           " while the audio played; the audio was stopped so that it could");
    if (calls.longestCpuMs > longestCallCpuLimitMs)
        problems.push_back("the UI thread spent " + ms(calls.longestCpuMs) +
                           " of CPU time in one call into the message handling");

    for (const auto& problem : problems)
        std::cout << name << ": FAILED: " << problem << std::endl;
    return problems.empty() ? 0 : 1;
}
} // namespace quenlow::host
