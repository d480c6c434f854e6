#pragma once

#include <juce_events/juce_events.h>

namespace juce
{
// JUCE's own dispatch step on Linux (its plug-in message thread declares it the same way); the public
// loop needs modal loops, which these builds turn off.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);

// How often the build's timer thread slept through a whole wait with a timer due while no message of its
// own was waiting: each such wait stood every timer still.
int getTimerThreadStalls() noexcept;
} // namespace juce

/*  How the tests and the test host wait on the message thread, the one way: for what is already posted,
    deliver it; for what a timer tick, another thread or the window system brings, run the loop until it
    is seen, with a deadline that only a stall reaches. A test never samples a few milliseconds of the
    loop and asserts on what fell into them: on a machine whose every core is busy with other work, ticks
    and threads come hundreds of milliseconds late (never early).
*/
namespace testing_support
{
/** How long a wait for something that takes milliseconds on an idle machine may last before it counts as
    a stall: no load on the machine reaches it, only a hang or a message that never comes. Also the hang
    guard of the host's checks. */
constexpr int stallMilliseconds = 60000;

/** Delivers every message already posted, and whatever those post in turn, without waiting for more. */
inline void dispatchPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
}

/** Runs the message loop for at least `milliseconds`, as a host's message thread runs it between its
    other work; what is already posted is delivered in any case. What a test asserts afterwards must not
    depend on how much happened meanwhile. */
inline void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    do
    {
        dispatchPendingMessages();
        juce::Thread::sleep(1);
    } while (juce::Time::getMillisecondCounterHiRes() < end);
}

/** Runs the message loop until `happened()` holds; false if the deadline passes first. */
template <typename Condition>
bool waitUntil(Condition&& happened, int deadlineMilliseconds = stallMilliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + deadlineMilliseconds;
    for (;;)
    {
        dispatchPendingMessages();
        if (happened())
            return true;
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;
        juce::Thread::sleep(1);
    }
}
} // namespace testing_support
