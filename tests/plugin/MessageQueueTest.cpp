#include "AllKinds.h"
#include "EditorTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

using namespace testing_support;

/*  The message queue that carries work to the message thread: an editor's controls following automation
    post to it from the audio thread. It keeps the storage it has grown to, so that a post there does
    not allocate; these tests hold it to what a queue must do whatever its storage: every message arrives,
    once, in the order posted, whether the queue drains while posts arrive, fills far beyond its first
    storage, or wraps around it.

    In a plug-in the queue is emptied from the host's run loop, so one call of the loop must come back
    even while other threads keep posting; and an open editor's controls, which follow a host's automation
    set on the audio thread, must get there without a post or a lock of their own on that thread. */

namespace
{
/** Keeps the calling thread busy, as a timer callback that repaints an editor does. */
void busyFor(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
    {
    }
}

/** Puts every thread of this process on the processor the caller runs on while it lives, as a machine
    whose other processors are busy does: a thread woken there competes with the one that woke it. */
class OneProcessorForEveryThread
{
public:
    OneProcessorForEveryThread()
    {
        sched_getaffinity(0, sizeof(original), &original);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        applyToEveryThread(one);
    }

    ~OneProcessorForEveryThread() { applyToEveryThread(original); }

private:
    static void applyToEveryThread(const cpu_set_t& set)
    {
        for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task"))
            sched_setaffinity(std::stoi(thread.path().filename().string()), sizeof(set), &set);
    }

    cpu_set_t original;
};

/** Posts `count` numbered messages from a thread of its own; the numbers are appended to `arrived` on
    the message thread. With `pumpMeanwhile` the poster pauses now and then while the message thread runs
    its loop, so the queue drains as posts arrive; without, they pile up until the loop runs. */
void postFromAnotherThread(int first, int count, std::vector<int>& arrived, bool pumpMeanwhile)
{
    std::atomic<bool> done{ false };
    std::thread poster(
        [&]
        {
            for (int i = first; i < first + count; ++i)
            {
                juce::MessageManager::callAsync([&arrived, i] { arrived.push_back(i); });
                if (pumpMeanwhile && i % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            done = true;
        });
    while (pumpMeanwhile && ! done)
        pumpMessages(1);
    poster.join();
}
} // namespace

TEST(MessageQueue, MessagesFromAnotherThreadArriveOnceAndInOrderAsTheQueueDrainsGrowsAndWraps)
{
    std::vector<int> arrived;
    const int total = 3000 + 100 + 5000 + 4000;
    arrived.reserve(total);
    const auto arrive = [&](int count) { return waitUntil([&] { return (int)arrived.size() >= count; }); };

    postFromAnotherThread(0, 3000, arrived, true); // drained while posts arrive
    ASSERT_TRUE(arrive(3000));
    // A few first, so that the pile after them starts part-way into the storage: the queue grows from
    // storage that wraps around, and later, having grown, wraps again.
    postFromAnotherThread(3000, 100, arrived, false);
    ASSERT_TRUE(arrive(3100));
    postFromAnotherThread(3100, 5000, arrived, false);
    ASSERT_TRUE(arrive(8100));
    postFromAnotherThread(8100, 4000, arrived, false);
    ASSERT_TRUE(arrive(total));
    dispatchPendingMessages();

    ASSERT_EQ((int)arrived.size(), total);
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(arrived[(size_t)i], i) << "message " << i << " arrived out of order";
}

TEST(MessageQueue, AKnobFollowsAutomationFromTheAudioThread)
{
    auto processor = makeProcessor<ReverbPlugin>();
    auto editor = openEditor(*processor);
    auto* parameter =
        dynamic_cast<juce::RangedAudioParameter*>(processor->getParameters()[ReverbPlugin::mix]);
    ASSERT_NE(parameter, nullptr);
    juce::Slider* knob = nullptr;
    for (auto& slider : editor->paramSliders)
        if (slider->getName() == parameter->getName(64))
            knob = slider.get();
    ASSERT_NE(knob, nullptr);

    // A host's automation ramp, set on the audio thread block after block, ends at 0.8.
    std::thread audio(
        [parameter]
        {
            for (int step = 0; step <= 400; ++step)
                parameter->setValueNotifyingHost(0.8f * (float)step / 400.0f);
        });
    audio.join();

    const double shown = parameter->convertFrom0to1(0.8f);
    EXPECT_TRUE(waitUntil([&] { return std::abs(knob->getValue() - shown) < 1.0e-3; }))
        << "the knob shows " << knob->getValue() << " instead of " << shown;
}

// Messages that post a successor when they run stand for threads that never stop posting. One call of the
// loop takes the messages that were waiting when it began; their successors wait for the next call, so
// the caller (a host's run loop) gets control back whatever the other threads do.
TEST(MessageQueue, OneCallOfTheLoopTakesOnlyTheMessagesThatWereWaiting)
{
    pumpMessages(20);
    constexpr int chains = 5, total = 2000;
    int ran = 0;
    std::function<void()> runAndPostSuccessor = [&]
    {
        if (++ran + chains <= total)
            juce::MessageManager::callAsync(runAndPostSuccessor);
    };
    for (int i = 0; i < chains; ++i)
        juce::MessageManager::callAsync(runAndPostSuccessor);

    juce::dispatchNextMessageOnSystemQueue(true);
    EXPECT_EQ(ran, chains) << "one call of the loop ran " << ran << " messages; " << chains
                           << " were waiting";

    EXPECT_TRUE(waitUntil([&] { return ran >= total; }));
    pumpMessages(20);
    EXPECT_EQ(ran, total);
}

// The queue wakes the loop through a socket that holds at most 128 bytes, one per waiting message: a call
// that takes hundreds of messages can use up the bytes of messages posted while it ran and leave those
// for the next call. They must still wake the loop, not wait until something else is posted.
TEST(MessageQueue, MessagesLeftForTheNextCallStillWakeTheLoop)
{
    pumpMessages(20);
    constexpr int waiting = 300;
    int ran = 0;
    bool successorRan = false;
    for (int i = 0; i < waiting; ++i)
        juce::MessageManager::callAsync(
            [&, i]
            {
                ++ran;
                if (i == waiting / 2)
                    juce::MessageManager::callAsync([&] { successorRan = true; });
            });

    juce::dispatchNextMessageOnSystemQueue(true);
    ASSERT_EQ(ran, waiting);
    for (int call = 0; call < 10 && ! successorRan; ++call)
        juce::dispatchNextMessageOnSystemQueue(true);
    EXPECT_TRUE(successorRan) << "a message left for the next call did not wake the loop";
}

// Automation on every parameter, set on an audio thread, with the equaliser's editor (the most controls)
// closed and then open. The open editor must not add a lock to the change: the message thread takes the
// message queue's lock, and any other of its own, all the time while it is busy with the editors. Nor may
// the change post to the queue, which takes that lock and may grow. The knobs still follow.
TEST(MessageQueue, AutomationReachesAnOpenEditorWithoutALockOrAPostOnTheAudioThread)
{
    auto processor = makeProcessor<EqualiserPlugin>();
    const auto& parameters = processor->getParameters();
    const auto locksForAutomation = [&](float from, float to)
    {
        std::size_t locks = 0;
        std::thread audio(
            [&]
            {
                for (auto* parameter : parameters)
                    parameter->setValueNotifyingHost(from);
                testing_support::ScopedAllocationCounter counter;
                for (auto* parameter : parameters)
                    parameter->setValueNotifyingHost(to);
                locks = counter.locks();
            });
        audio.join();
        return locks;
    };

    const auto closed = locksForAutomation(0.0f, 1.0f);
    auto editor = openEditor(*processor);
    const auto open = locksForAutomation(0.0f, 1.0f);
    if (testing_support::countsLocks())
        EXPECT_EQ(open, closed) << "the open editor added lock calls to automation on the audio thread";

    locksForAutomation(1.0f, 0.3f);
    for (auto& knob : editor->paramSliders)
    {
        juce::RangedAudioParameter* parameter = nullptr;
        for (auto* candidate : parameters)
            if (candidate->getName(64) == knob->getName())
                parameter = dynamic_cast<juce::RangedAudioParameter*>(candidate);
        ASSERT_NE(parameter, nullptr) << knob->getName();
        const double shown = parameter->convertFrom0to1(parameter->getValue());
        EXPECT_TRUE(waitUntil([&] { return std::abs(knob->getValue() - shown) < 1.0e-3; }))
            << knob->getName() << " shows " << knob->getValue() << " instead of " << shown;
    }
}

// The user turns a knob (or loads a preset, or the host's controller sets a value while its transport
// stands) on the message thread, and the parameter's listeners there take their time: the editor's
// controls redraw. A change the host's automation makes on the audio thread meanwhile must not wait
// for them. A listener here stays busy on the message thread until the audio thread's change is done,
// or until a deadline far beyond any load if that change waits for it.
TEST(MessageQueue, AChangeOnTheAudioThreadDoesNotWaitForListenersBusyOnTheMessageThread)
{
    struct BusyOnTheMessageThread : juce::AudioProcessorParameter::Listener
    {
        std::atomic<bool> busy{ false }, release{ false };
        void parameterValueChanged(int, float) override
        {
            if (! juce::MessageManager::existsAndIsCurrentThread())
                return;
            busy = true;
            while (! release)
                std::this_thread::yield();
        }
        void parameterGestureChanged(int, bool) override {}
    };

    auto processor = makeProcessor<EqualiserPlugin>();
    auto* parameter = processor->getParameters()[0];
    BusyOnTheMessageThread listener;
    parameter->addListener(&listener);

    std::atomic<bool> audioDone{ false };
    bool doneWhileBusy = false;
    std::thread audio(
        [&]
        {
            // As a plug-in wrapper marks its processing call.
            const juce::AudioProcessorParameter::ScopedAudioThread audioThread;
            while (! listener.busy)
                std::this_thread::yield();
            parameter->setValueNotifyingHost(0.25f);
            audioDone = true;
        });
    std::thread releaser(
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (! audioDone && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            doneWhileBusy = audioDone;
            listener.release = true;
        });

    parameter->setValueNotifyingHost(0.75f); // the user's edit, on the message thread
    audio.join();
    releaser.join();
    parameter->removeListener(&listener);
    EXPECT_TRUE(doneWhileBusy)
        << "the change on the audio thread waited for a listener on the message thread";
}

// An editor closed while changes from the audio thread wait for its controls, while another instance's
// editor stays open: nothing may reach the closed editor's controls once they are gone (the sanitizers
// see it if anything does), and the open one goes on following automation.
TEST(MessageQueue, AnEditorClosedWithChangesOnTheirWayLeavesNothingBehind)
{
    auto staying = makeProcessor<ReverbPlugin>();
    auto stayingEditor = openEditor(*staying);
    auto* mix = dynamic_cast<juce::RangedAudioParameter*>(staying->getParameters()[ReverbPlugin::mix]);
    ASSERT_NE(mix, nullptr);
    juce::Slider* mixKnob = nullptr;
    for (auto& slider : stayingEditor->paramSliders)
        if (slider->getName() == mix->getName(64))
            mixKnob = slider.get();
    ASSERT_NE(mixKnob, nullptr);

    auto processor = makeProcessor<EqualiserPlugin>();
    const auto& parameters = processor->getParameters();
    for (int round = 0; round < 3; ++round)
    {
        const float value = round % 2 == 0 ? 0.8f : 0.2f;
        auto editor = openEditor(*processor);
        std::thread audio(
            [&]
            {
                for (auto* parameter : parameters)
                    parameter->setValueNotifyingHost(value);
                mix->setValueNotifyingHost(value);
            });
        audio.join();
        editor.reset();

        const double shown = mix->convertFrom0to1(value);
        EXPECT_TRUE(waitUntil([&] { return std::abs(mixKnob->getValue() - shown) < 1.0e-3; }))
            << "the open editor's knob shows " << mixKnob->getValue() << " instead of " << shown;
        pumpMessages(100); // a few more ticks of the controls' timer
    }
}

// JUCE's timer thread posts one message for a round of the timers and waits for it. While the message
// thread is away (a host busy elsewhere) that message only waits in the queue: posting copies of it every
// 300 ms made the thread, once back, run a round of the timers per copy in one call of the loop (whole
// seconds with editors repainting). Here a slow timer, due again and again, finds the thread back after
// 1.5 s away, with other work posted meanwhile: one call of the loop runs one round of it, which ends
// once 50 ms have passed.
TEST(MessageQueue, AMessageThreadBackFromAwayRunsOneRoundOfTheTimersPerCall)
{
    struct SlowTimer : juce::Timer
    {
        std::function<void()> work;
        int calls = 0;
        void timerCallback() override
        {
            if (++calls >= 60)
                stopTimer(); // whatever the queue does, this ends
            work();
        }
    };

    SlowTimer timer;
    timer.work = [&] { busyFor(60); };
    timer.startTimer(10);
    waitUntil([&] { return timer.calls > 0; }); // the timer thread runs
    timer.calls = 0;

    std::thread other(
        [&]
        {
            for (int i = 0; i < 30; ++i)
            {
                juce::MessageManager::callAsync([&] { busyFor(10); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    other.join();

    juce::dispatchNextMessageOnSystemQueue(true);
    const int callsInOneCall = timer.calls;
    timer.stopTimer();
    pumpMessages(50);

    EXPECT_GE(callsInOneCall, 1);
    // A round calls a due timer again while less than 50 ms have passed, so a 60 ms one once; copies of
    // the message ran it again for each copy.
    EXPECT_LE(callsInOneCall, 3) << "one call of the loop ran the timer " << callsInOneCall << " times";
}

// Many open editors repaint from their timers, all due in the same round. A round that takes its time
// leaves the timers still due for the next call of the loop well within the 100 ms an interface may
// freeze for: here five timers of 30 ms each, all due, and one call of the loop runs at most two of them.
// (A busy machine only makes each take longer, so fewer run.)
TEST(MessageQueue, ARoundOfSlowTimersLeavesTheRestForTheNextCall)
{
    struct SlowTimer : juce::Timer
    {
        std::atomic<int>* calls = nullptr;
        void timerCallback() override
        {
            ++*calls;
            busyFor(30);
        }
    };

    pumpMessages(20);
    std::atomic<int> calls{ 0 };
    SlowTimer timers[5];
    for (auto& timer : timers)
    {
        timer.calls = &calls;
        timer.startTimer(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // every one due meanwhile

    int inOneCall = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); // far beyond any load
    while (inOneCall == 0 && std::chrono::steady_clock::now() < deadline)
    {
        const int before = calls;
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inOneCall = calls - before;
    }
    for (auto& timer : timers)
        timer.stopTimer();
    pumpMessages(50);

    EXPECT_GE(inOneCall, 1);
    EXPECT_LE(inOneCall, 2) << "one call of the loop ran " << inOneCall << " timers of 30 ms each";
}

// A timer due again as soon as its round ends, as an editor's repaint timer is when painting takes longer
// than its interval. The timer thread posts its message for each round and is woken when the round has
// run; it must post the next one then, not take the message as still queued and sleep through its whole
// wait while every view stands still. Judged by the timer thread's own count of such waits, which no load
// on the machine adds to. The hand-over goes wrong by chance, most often when the woken timer thread runs
// on the message thread's processor before that thread has left the round, so the threads share one here,
// and the rounds are many.
TEST(MessageQueue, ATimerDueAgainAfterItsRoundIsPostedAgainAtOnce)
{
    struct BusyTimer : juce::Timer
    {
        int calls = 0;
        void timerCallback() override
        {
            ++calls;
            busyFor(3);
        }
    };

    pumpMessages(20);
    const int stallsBefore = juce::getTimerThreadStalls();
    {
        const OneProcessorForEveryThread sharing;
        BusyTimer timer;
        timer.startTimer(1);
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + stallMilliseconds;
        while (timer.calls < 2000 && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::dispatchNextMessageOnSystemQueue(false); // as a host's run loop waits for the next event
        timer.stopTimer();
    }
    pumpMessages(20);
    EXPECT_EQ(juce::getTimerThreadStalls() - stallsBefore, 0)
        << "the timer thread slept through a whole wait while its timer was due and nothing of its own was "
           "queued";
}

// A measurement, not a check: how long a due timer waits between two callbacks, as an editor's views feel
// it. One timer at 1 ms whose callback works QUENLOW_TIMER_WORK_MS (3) ms, in a blocking dispatch loop for
// QUENLOW_TIMER_SECONDS (5) s; it prints the longest gap and how many gaps passed 100 and 250 ms. Pin it
// to one processor (taskset -c N) and run it a few times:
//   taskset -c 5 xvfb-run -a build/tests/quenlow_plugin_tests --gtest_also_run_disabled_tests \
//       --gtest_filter='MessageQueue.DISABLED_TimerGaps'
TEST(MessageQueue, DISABLED_TimerGaps)
{
    const auto setting = [](const char* name, int fallback)
    {
        const auto* text = std::getenv(name);
        return text != nullptr ? std::atoi(text) : fallback;
    };
    struct GapTimer : juce::Timer
    {
        int workMilliseconds = 3, calls = 0, over100 = 0, over250 = 0;
        double last = 0.0, longest = 0.0;
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (last > 0.0)
            {
                longest = std::max(longest, now - last);
                over100 += now - last > 100.0;
                over250 += now - last > 250.0;
            }
            ++calls;
            busyFor(workMilliseconds);
            last = juce::Time::getMillisecondCounterHiRes();
        }
    };

    GapTimer timer;
    timer.workMilliseconds = setting("QUENLOW_TIMER_WORK_MS", 3);
    const auto end = juce::Time::getMillisecondCounterHiRes() + 1000.0 * setting("QUENLOW_TIMER_SECONDS", 5);
    timer.startTimer(1);
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue(false);
    timer.stopTimer();
    std::printf("timer gaps: callback %d ms, %d calls, longest gap %.1f ms, %d over 100 ms, %d over 250 ms\n",
                timer.workMilliseconds, timer.calls, timer.longest, timer.over100, timer.over250);
}
