#include "ProcessorTestSupport.h"
#include "support/MessageLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace testing_support;

/*  What JUCE's message thread calls into is built and destroyed on other threads too: a host creates
    and releases plug-in instances on threads of its own while the message thread runs their processors'
    timers. An object must be whole before its timer can run, and must not be destroyed while its
    callback runs. These tests hold the message thread inside a callback, or the building thread inside
    a constructor, so that the order is fixed rather than left to chance; ThreadSanitizer, which runs
    them too, sees any read that is not ordered after the write it depends on. */

namespace
{
// A host's thread stops a timer (its owner is being destroyed) while the timer's callback runs on the
// message thread, and the callback restarts the timer as it ends, as the parameter state's does. Stopping
// must return only once that callback has ended, with the timer stopped for good.
TEST(MessageThreadLifetimes, ATimerStoppedOnAnotherThreadReturnsOnceItsRunningCallbackHasEnded)
{
    struct Timer : juce::Timer
    {
        std::atomic<bool> ended{ false }, stopperDone{ false }, endedWhenStopped{ false },
            runningWhenStopped{ true };
        std::thread stopper;

        void timerCallback() override
        {
            if (stopper.joinable())
                return;

            stopper = std::thread(
                [this]
                {
                    stopTimer();
                    endedWhenStopped = ended.load();
                    runningWhenStopped = isTimerRunning();
                    stopperDone = true;
                });

            // Long enough for the other thread to be inside stopTimer(), on any machine that runs it at
            // all; the outcome does not depend on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            startTimer(1);
            ended = true;
        }
    };

    Timer timer;
    timer.startTimer(1);
    ASSERT_TRUE(waitUntil([&] { return timer.stopperDone.load(); }));
    timer.stopper.join();

    EXPECT_TRUE(timer.endedWhenStopped) << "stopTimer() returned while the timer's callback still ran";
    EXPECT_FALSE(timer.runningWhenStopped) << "the callback restarted the timer after stopTimer() returned";
}

/** A parameter whose default value, which the parameter state reads while it is built, takes a while. */
class SlowParameter : public juce::AudioParameterFloat
{
public:
    SlowParameter() : juce::AudioParameterFloat(juce::ParameterID{ "slow", 1 }, "Slow", 0.0f, 1.0f, 0.5f) {}

    float getDefaultValue() const override
    {
        if (slowDown.exchange(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0.5f;
    }

    mutable std::atomic<bool> slowDown{ true };
};

/** Parameters, one of which takes longer than the parameter state's timer period to be adapted. */
juce::AudioProcessorValueTreeState::ParameterLayout slowLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout parameters;
    parameters.add(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{ "first", 1 }, "First", 0.0f,
                                                               1.0f, 0.5f));
    parameters.add(std::make_unique<SlowParameter>());
    for (int i = 0; i < 32; ++i)
        parameters.add(std::make_unique<juce::AudioParameterFloat>(
            juce::ParameterID{ "p" + juce::String(i), 1 }, "P" + juce::String(i), 0.0f, 1.0f, 0.5f));
    return parameters;
}

/** Whether a copy of the state, as a saved state is made, holds every parameter's value. */
bool savesEveryValue(TreeProcessor& processor)
{
    const auto copy = processor.state.copyState();
    for (const auto& child : copy)
        if (! child.hasProperty("value"))
            return false;
    return copy.getNumChildren() == processor.getParameters().size();
}

// A processor built on a host's thread while the message thread runs: its parameter state's 10 Hz timer
// must not run until the state is whole. Here the state takes longer to build than the timer's period. A
// timer started at the beginning reads the table of parameters while they are still being added to it,
// which ThreadSanitizer reports, and takes the first parameters' pending values before the state has a
// place for them: a saved state then lacks them until they change. The processor is then destroyed on
// that thread too, while the timer may be running its callback.
TEST(MessageThreadLifetimes, AParameterStateBuiltOnAnotherThreadRunsNoTimerUntilItIsWhole)
{
    std::atomic<bool> done{ false }, savedEveryValue{ false };
    std::thread host(
        [&]
        {
            {
                TreeProcessor processor(slowLayout());
                savedEveryValue = savesEveryValue(processor);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            done = true;
        });

    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    host.join();
    EXPECT_TRUE(savedEveryValue) << "a state saved right after construction lacks parameter values";
}
} // namespace
