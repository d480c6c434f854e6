#include "AudioRuns.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

/*  `editor-load`: what an open editor costs while audio plays, in per cent of one core.

    Audio runs on a thread of its own, paced in real time as a host's audio callback is (512-sample
    blocks at 48 kHz), while the main thread runs the message loop, blocking until something arrives.
    The process's CPU time (every thread, the plug-in's included) is read over a stretch with the editor
    closed and over a stretch with it open and settled; the difference is the editor's cost. Rounds
    alternate closed and open so that a change of the machine's load falls on both alike, and the
    medians are reported. A measuring tool: it prints numbers and judges nothing. */
namespace quenlow::host
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** CPU seconds of the whole process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD). */
double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec +
           1.0e-6 * (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/** Plays the signal through the plug-in in real time until destroyed. */
class PacedAudio
{
public:
    PacedAudio(HostedPlugin& pluginIn, const juce::AudioBuffer<float>& signalIn)
        : plugin(pluginIn), signal(signalIn), block(plugin.bufferChannels(), blockSize)
    {
        thread = std::thread([this] { run(); });
    }
    ~PacedAudio()
    {
        stop = true;
        thread.join();
    }
    int lateBlocks() const noexcept { return late.load(); }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>((double)blockSize / sampleRate));
        auto next = clock::now();
        int position = 0;
        while (! stop)
        {
            block.clear();
            for (int c = 0; c < std::min(2, block.getNumChannels()); ++c)
                block.copyFrom(c, 0, signal, c, position, blockSize);
            plugin.process(block);
            position = (position + blockSize) % (signal.getNumSamples() - blockSize);

            next += period;
            const auto now = clock::now();
            if (now > next + 4 * period) // fell behind: count it and carry on from now
            {
                ++late;
                next = now;
            }
            std::this_thread::sleep_until(next);
        }
    }

    HostedPlugin& plugin;
    const juce::AudioBuffer<float>& signal;
    juce::AudioBuffer<float> block;
    std::atomic<bool> stop{ false };
    std::atomic<int> late{ 0 };
    std::thread thread;
};

/** Keeps the blocking message loop waking up at least this often, editor or not. */
struct WakeUp : juce::Timer
{
    WakeUp() { startTimer(50); }
    ~WakeUp() override { stopTimer(); }
    void timerCallback() override {}
};

void runMessageLoop(double seconds)
{
    const double end = juce::Time::getMillisecondCounterHiRes() + 1000.0 * seconds;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
}

/** Per cent of one core that the whole process and its message thread use. */
struct Load
{
    double process = 0.0, messageThread = 0.0;
};

/** The load over `seconds` of message loop; call on the message thread. */
Load measure(double seconds)
{
    const double wallStart = juce::Time::getMillisecondCounterHiRes();
    const double processStart = cpuSeconds(RUSAGE_SELF), threadStart = cpuSeconds(RUSAGE_THREAD);
    runMessageLoop(seconds);
    const double process = cpuSeconds(RUSAGE_SELF) - processStart;
    const double thread = cpuSeconds(RUSAGE_THREAD) - threadStart;
    const double wall = 0.001 * (juce::Time::getMillisecondCounterHiRes() - wallStart);
    return { 100.0 * process / wall, 100.0 * thread / wall };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

std::string percent(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f %%", value);
    return text;
}
} // namespace

int measureEditorLoad(const juce::File& bundle, double seconds, int rounds)
{
    auto plugin = loadPrepared(bundle, sampleRate, blockSize);
    if (plugin == nullptr)
        return 1;

    const auto signal = makeVoiceLikeSignal(96000, sampleRate);
    WakeUp wakeUp;
    PacedAudio audio(*plugin, signal);
    runMessageLoop(1.0); // the first blocks and the plug-in's own start-up work

    std::cout << plugin->name() << ": " << rounds << " rounds of " << seconds
              << " s closed and open, 512-sample blocks at 48 kHz in real time" << std::endl;
    std::vector<double> closed, open, costs, threadCosts;
    for (int round = 1; round <= rounds; ++round)
    {
        const auto closedLoad = measure(seconds);
        closed.push_back(closedLoad.process);

        auto editor = ShownEditor::open(*plugin);
        if (editor == nullptr)
            return 1;
        runMessageLoop(1.5); // mapped, first drawn, live views filled

        const auto openLoad = measure(seconds);
        open.push_back(openLoad.process);
        costs.push_back(open.back() - closed.back());
        threadCosts.push_back(openLoad.messageThread - closedLoad.messageThread);

        editor.reset();
        runMessageLoop(0.5);

        std::cout << "round " << round << ": closed " << percent(closed.back()) << ", open "
                  << percent(open.back()) << ", editor " << percent(costs.back()) << " (message thread "
                  << percent(threadCosts.back()) << ")" << std::endl;
    }

    std::cout << plugin->name() << ": editor " << percent(median(costs)) << " of one core (median; closed "
              << percent(median(closed)) << ", open " << percent(median(open)) << "; on the message thread "
              << percent(median(threadCosts)) << "), " << audio.lateBlocks() << " late audio blocks"
              << std::endl;
    return 0;
}
} // namespace quenlow::host
