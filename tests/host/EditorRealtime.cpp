#include "AudioRuns.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"
#include "RealtimeCounters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

/*  `editor-realtime`: the real-time check while the editor lives. A host's audio thread plays automation
    on every parameter in every block while the user watches the editor, or opens and closes it; every
    change then also travels from the audio thread to the editor's controls. Whatever carries it must not
    make a heap call inside process(): an allocation there can wait on the allocator's lock while the
    message thread holds it, which is how dropouts happen just when someone is looking at the knobs.

    Three stretches on a fresh audio thread each, every call counted from the first: the editor closed
    (for comparison), the editor open, and the editor opened and closed again and again. The message
    thread keeps running its loop meanwhile, at the pace of a busy host, so messages pile up in the queue
    and drain again. */
namespace quenlow::host
{
namespace
{
constexpr int blockSize = 512;
constexpr int blocksPerStretch =
    2000;                        ///< at least: a stretch also lasts until its message-thread work is done
constexpr int minimumCycles = 5; ///< the times the editor is opened and closed while automation plays

struct StretchResult
{
    realtime::Counts counts;      ///< over every process() call of the stretch
    std::uint64_t worstBlock = 0; ///< the most heap calls in one call
    int firstCountedBlock = -1;
    int abnormalBlock = -1; ///< the first block whose output is not finite or is subnormal
    int blocks = 0;
};

/** Plays automated blocks on a new thread, counting inside each process() call, while `messageThreadStep`
    runs again and again on the calling (message) thread. The audio thread stops once it has played
    `blocksPerStretch` blocks and the step has said, by returning true, that its work is done. */
StretchResult playAutomatedStretch(HostedPlugin& plugin, unsigned seed,
                                   const std::function<bool()>& messageThreadStep)
{
    StretchResult result;
    const auto parameters = plugin.parameters();
    const int numParameters = parameters.size() - (plugin.bypassParameter() != nullptr ? 1 : 0);
    std::atomic<bool> done{ false }, stepsDone{ false };

    std::thread audioThread(
        [&]
        {
            juce::Random random((juce::int64)seed);
            juce::AudioBuffer<float> buffer(plugin.bufferChannels(), blockSize);
            const auto signal = makeVoiceLikeSignal(blockSize * 8, 48000.0);
            for (int block = 0; block < blocksPerStretch || ! stepsDone; ++block)
            {
                for (int i = 0; i < numParameters; ++i)
                    parameters[i]->setValue(random.nextFloat());
                buffer.clear();
                for (int c = 0; c < std::min(2, buffer.getNumChannels()); ++c)
                    buffer.copyFrom(c, 0, signal, c, (block % 8) * blockSize, blockSize);

                realtime::Counts seen;
                {
                    realtime::ScopedWindow window;
                    plugin.process(buffer);
                    seen = window.counts();
                }
                result.counts += seen;
                result.worstBlock = std::max(result.worstBlock, seen.total());
                if (seen.total() > 0 && result.firstCountedBlock < 0)
                    result.firstCountedBlock = block;

                int channel = 0, index = 0;
                if (result.abnormalBlock < 0 && findAbnormalSample(buffer, channel, index))
                    result.abnormalBlock = block;

                // A little slower than flat out, so that the message thread takes changes off its queue
                // while new ones arrive, as it does while a host plays.
                std::this_thread::sleep_for(std::chrono::microseconds(400));
                result.blocks = block + 1;
            }
            done = true;
        });

    while (! done)
        if (messageThreadStep())
            stepsDone = true;
    audioThread.join();
    pumpMessages(50);
    return result;
}

std::string describe(const StretchResult& result)
{
    return std::to_string(result.counts.allocations) + " allocations and " +
           std::to_string(result.counts.deallocations) + " frees in " + std::to_string(result.blocks) +
           " blocks (the first in block " + std::to_string(result.firstCountedBlock) + ", at most " +
           std::to_string(result.worstBlock) + " in one)";
}

std::string locksPerBlock(const StretchResult& result)
{
    return juce::String((double)result.counts.locks / std::max(1, result.blocks), 2).toStdString();
}
} // namespace

int checkEditorRealtime(const juce::File& bundle)
{
    auto plugin = loadPrepared(bundle, 48000.0, blockSize);
    if (plugin == nullptr)
        return 1;
    const auto name = plugin->name().toStdString();

    // JUCE's hosting side sizes its own channel lists on its first call, whatever the thread.
    juce::AudioBuffer<float> warmUp(plugin->bufferChannels(), blockSize);
    warmUp.clear();
    plugin->process(warmUp);

    const auto pumpAWhile = []
    {
        pumpMessages(5);
        return true;
    };

    const auto closed = playAutomatedStretch(*plugin, 11, pumpAWhile);

    StretchResult open;
    {
        auto editor = ShownEditor::open(*plugin);
        if (editor == nullptr)
            return 1;
        pumpMessages(300); // mapped, first drawn
        open = playAutomatedStretch(*plugin, 12, pumpAWhile);
    }
    pumpMessages(100);

    int cycles = 0;
    std::unique_ptr<ShownEditor> cycling;
    const auto cycled = playAutomatedStretch(*plugin, 13,
                                             [&]
                                             {
                                                 if (cycling == nullptr)
                                                 {
                                                     cycling = ShownEditor::open(*plugin);
                                                     ++cycles;
                                                     pumpMessages(60);
                                                 }
                                                 else
                                                 {
                                                     cycling.reset();
                                                     pumpMessages(20);
                                                 }
                                                 return cycles >= minimumCycles && cycling == nullptr;
                                             });
    cycling.reset();
    pumpMessages(100);

    std::cout << name << ": lock calls per automated block: " << locksPerBlock(closed)
              << " with the editor closed, " << locksPerBlock(open) << " open, " << locksPerBlock(cycled)
              << " opened and closed " << cycles << " times" << std::endl;

    std::vector<std::string> problems;
    const struct
    {
        const char* stretch;
        const StretchResult& result;
    } stretches[] = { { "with the editor closed", closed },
                      { "with the editor open", open },
                      { "while the editor was opened and closed", cycled } };
    for (const auto& s : stretches)
    {
        if (s.result.counts.total() != 0)
            problems.push_back(std::string("process() made heap calls ") + s.stretch + ": " +
                               describe(s.result));
        if (s.result.abnormalBlock >= 0)
            problems.push_back(std::string("the output of block ") + std::to_string(s.result.abnormalBlock) +
                               " " + s.stretch + " is not finite or is subnormal");
    }

    for (const auto& problem : problems)
        std::cout << name << ": FAILED: " << problem << std::endl;
    if (! problems.empty())
        return 1;
    std::cout << name << ": no heap call in " << closed.blocks + open.blocks + cycled.blocks
              << " automated process() calls on fresh audio threads, every parameter changed in every block, "
                 "with the editor closed, open, and opened and closed "
              << cycles << " times" << std::endl;
    return 0;
}
} // namespace quenlow::host
