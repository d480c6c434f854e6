#include "AllKinds.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace testing_support;

/*  The message queue that carries work to the message thread: an editor's controls following automation
    post to it from the audio thread. It keeps the storage it has grown to, so that a post there does
    not allocate; these tests hold it to what a queue must do whatever its storage: every message arrives,
    once, in the order posted, whether the queue drains while posts arrive, fills far beyond its first
    storage, or wraps around it. */

namespace
{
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
