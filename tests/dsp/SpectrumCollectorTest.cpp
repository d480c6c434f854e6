/*
 * Tests the pair of frame queues inside SpectrumCollector, which are filled by the static
 * pushFrames and emptied by the static readFrames. Each queue keeps a 32-bit write counter and a
 * 32-bit read counter, and the tests drive both counters across 2^32. Every test gets a freshly
 * built collector from the fixture. The helpers turn a drained queue into a vector of frames,
 * build ramps whose values name their own positions, and set both counters to the same value so a
 * test can start an empty queue anywhere, including just before the wrap.
 */
#include "eq/dsp/SpectrumCollector.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace
{
struct Frame
{
    float left, right;
};

// Collects every frame that readFrames hands to the callback, in the order they arrive.
std::vector<Frame> drain(SpectrumCollector::Queue& queue)
{
    std::vector<Frame> frames;
    SpectrumCollector::readFrames(queue, [&](float l, float r) { frames.push_back({ l, r }); });
    return frames;
}

// Consecutive values from start, e.g. ramp(3, 1000) gives 1000, 1001, 1002, so each drained frame
// shows which input position it came from.
std::vector<float> ramp(int n, float start = 0.0f)
{
    std::vector<float> v((std::size_t)n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Equal counters mean an empty queue at any position; 0xFFFFFF00 places the 2^32 wrap 256 frames
// ahead.
void startCountersAt(SpectrumCollector::Queue& queue, std::uint32_t value)
{
    queue.writeIndex.store(value);
    queue.readIndex.store(value);
}

class SpectrumCollectorTest : public testing::Test
{
protected:
    // The collector is heap-allocated, so the 64-byte alignment check in the first test applies to
    // an address returned by new.
    std::unique_ptr<SpectrumCollector> collector = std::make_unique<SpectrumCollector>();
};
} // namespace

TEST_F(SpectrumCollectorTest, StartsInactiveEmptyAndAtFortyEightKilohertz)
{
    EXPECT_FALSE(collector->isActive());
    EXPECT_EQ(collector->getSampleRate(), 48000.0);
    EXPECT_EQ(collector->preQueue.queued(), 0u);
    EXPECT_EQ(collector->postQueue.queued(), 0u);
    // The object itself must start on a 64-byte boundary, or the per-field cache-line offsets
    // checked in the next test would not line up with real lines.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(collector.get()) % 64, 0u);
}

TEST_F(SpectrumCollectorTest, IndexesSitOnTheirOwnCacheLines)
{
    const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    for (auto* q : { &collector->preQueue, &collector->postQueue })
    {
        EXPECT_EQ(address(&q->writeIndex) % 64, 0u);
        EXPECT_EQ(address(&q->readIndex) % 64, 0u);
        // Each queue's write and read counters start separate 64-byte lines, so the producer and
        // the consumer never write to the same line.
        EXPECT_GE(address(&q->readIndex) - address(&q->writeIndex), 64u);
    }
    EXPECT_EQ(address(&collector->active) % 64, 0u);
    EXPECT_GE(address(&collector->active) - address(&collector->postQueue.readIndex), 64u);
    // The active flag gets a line apart from the post queue's read counter, and sampleRate shares
    // that line with active.
    EXPECT_LT(address(&collector->sampleRate) - address(&collector->active), 64u);
}

TEST_F(SpectrumCollectorTest, FramesComeOutInOrderFromEachQueue)
{
    const auto left = ramp(300), right = ramp(300, 1000);
    // pushFrames returns how many frames it accepted; all 300 fit here.
    EXPECT_EQ(SpectrumCollector::pushFrames(collector->preQueue, left.data(), right.data(), 300), 300);
    // Left and right are swapped for the post queue, so its frame 9 carries 1009 on the left and 9
    // on the right.
    EXPECT_EQ(SpectrumCollector::pushFrames(collector->postQueue, right.data(), left.data(), 10), 10);
    EXPECT_EQ(collector->preQueue.queued(), 300u);

    const auto pre = drain(collector->preQueue);
    ASSERT_EQ(pre.size(), 300u);
    for (std::size_t i = 0; i < pre.size(); ++i)
    {
        EXPECT_EQ(pre[i].left, (float)i);
        EXPECT_EQ(pre[i].right, 1000.0f + (float)i);
    }
    EXPECT_EQ(collector->preQueue.queued(), 0u);
    // Draining an empty queue yields no frames.
    EXPECT_TRUE(drain(collector->preQueue).empty());

    const auto post = drain(collector->postQueue);
    ASSERT_EQ(post.size(), 10u);
    EXPECT_EQ(post[9].left, 1009.0f);
    EXPECT_EQ(post[9].right, 9.0f);
}

TEST_F(SpectrumCollectorTest, MonoBlocksQueueTheSameSampleOnBothSides)
{
    const auto mono = ramp(5, 0.25f);
    SpectrumCollector::pushFrames(collector->preQueue, mono.data(), mono.data(), 5);
    // A null right pointer makes each frame repeat the left sample on both sides.
    SpectrumCollector::pushFrames(collector->preQueue, mono.data(), nullptr, 5);
    for (const auto& f : drain(collector->preQueue))
        EXPECT_EQ(f.left, f.right);
}

TEST_F(SpectrumCollectorTest, NonFiniteAndExtremeSamplesAreCleaned)
{
    // Each pair is an input and its expected output. Non-finite values become 0, magnitudes beyond
    // 1e6 are held at ±1e6 with their sign, and -0.5 and the subnormal 1e-40 pass unchanged.
    const std::pair<float, float> cases[] = {
        { NAN, 0.0f },          { INFINITY, 0.0f },       { -INFINITY, 0.0f },
        { 3.0e7f, 1000000.0f }, { -3.0e7f, -1000000.0f }, { 1000000.0f, 1000000.0f },
        { -0.5f, -0.5f },       { 1e-40f, 1e-40f },
    };
    std::vector<float> in, expected;
    for (const auto& [x, y] : cases)
    {
        in.push_back(x);
        expected.push_back(y);
    }
    // The same buffer feeds both sides, so each frame's left and right must both equal the
    // expected value.
    SpectrumCollector::pushFrames(collector->postQueue, in.data(), in.data(), (int)in.size());
    const auto frames = drain(collector->postQueue);
    ASSERT_EQ(frames.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        EXPECT_EQ(frames[i].left, expected[i]) << in[i];
        EXPECT_EQ(frames[i].right, expected[i]) << in[i];
    }
}

TEST_F(SpectrumCollectorTest, FullQueueKeepsItsOldestFramesAndDropsTheNewest)
{
    for (const std::uint32_t start : { 0u, 0xFFFFFF00u }) // also with the counters about to wrap
    {
        auto& queue = collector->preQueue;
        startCountersAt(queue, start);
        const auto block = ramp(20000);
        // Only the capacity of 16384 frames is accepted; ramp values 16384 to 19999 are dropped,
        // not queued over older frames.
        EXPECT_EQ(SpectrumCollector::pushFrames(queue, block.data(), block.data(), 20000), 16384);
        EXPECT_EQ(queue.queued(), SpectrumCollector::capacity);
        // A push into a full queue accepts nothing and leaves writeIndex where it was.
        EXPECT_EQ(SpectrumCollector::pushFrames(queue, block.data(), block.data(), 256), 0);
        EXPECT_EQ(queue.writeIndex.load(), start + 16384u);

        // The reader frees room for exactly what it consumed.
        queue.readIndex.store(start + 100u);
        const auto more = ramp(256, 50000.0f);
        // Moving the read counter 100 frames on stands in for a reader having consumed 100 frames,
        // so exactly 100 of the 256 new frames fit: values 50000 to 50099.
        EXPECT_EQ(SpectrumCollector::pushFrames(queue, more.data(), more.data(), 256), 100);

        const auto frames = drain(queue);
        // The read starts at start + 100, so the queue holds 16284 frames of the first block plus
        // 100 new ones.
        ASSERT_EQ(frames.size(), 16384u);
        EXPECT_EQ(frames.front().left, 100.0f);
        EXPECT_EQ(frames[16283].left, 16383.0f); // the last of the first block that fitted
        EXPECT_EQ(frames[16284].left, 50000.0f);
        EXPECT_EQ(frames.back().left, 50099.0f);
    }
}

TEST_F(SpectrumCollectorTest, CountersWrapAroundPastTwoToTheThirtySecond)
{
    auto& queue = collector->postQueue;
    // start is 0xFFFFFF9C. After 300 frames the write counter has wrapped to 200, while the read
    // counter is still just below 2^32.
    const std::uint32_t start = 0xFFFFFFFFu - 99u; // 100 frames before the wrap
    startCountersAt(queue, start);
    const auto block = ramp(300);
    EXPECT_EQ(SpectrumCollector::pushFrames(queue, block.data(), block.data(), 300), 300);
    EXPECT_EQ(queue.writeIndex.load(), 200u);
    // queued() must still report 300, even though writeIndex is now numerically smaller than
    // readIndex.
    EXPECT_EQ(queue.queued(), 300u);

    // Frame with counter c sits in slot c mod capacity on both sides of the wrap.
    EXPECT_EQ(queue.frames[start & SpectrumCollector::slotMask][0], 0.0f);
    // Frame 100 was the first one written after the counter wrapped to 0, so it lands in slot 0;
    // frame 299 lands in slot 199.
    EXPECT_EQ(queue.frames[0][0], 100.0f);
    EXPECT_EQ(queue.frames[199][0], 299.0f);

    const auto frames = drain(queue);
    ASSERT_EQ(frames.size(), 300u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i].left, (float)i);
    // Draining moves the read counter up to the write counter, across the wrap.
    EXPECT_EQ(queue.readIndex.load(), 200u);
}

TEST_F(SpectrumCollectorTest, AttachDiscardsTheBacklogAndDetachStopsListening)
{
    const auto block = ramp(64);
    SpectrumCollector::pushFrames(collector->preQueue, block.data(), block.data(), 64);
    SpectrumCollector::pushFrames(collector->postQueue, block.data(), block.data(), 32);

    // attach empties both queues of whatever was pushed beforehand and marks the collector active.
    collector->attach();
    EXPECT_TRUE(collector->isActive());
    EXPECT_EQ(collector->preQueue.queued(), 0u);
    EXPECT_EQ(collector->postQueue.queued(), 0u);

    SpectrumCollector::pushFrames(collector->preQueue, block.data(), block.data(), 8);
    EXPECT_EQ(drain(collector->preQueue).front().left, 0.0f); // only what came after the attach

    collector->detach();
    EXPECT_FALSE(collector->isActive());
}

TEST_F(SpectrumCollectorTest, SampleRateFallsBackToFortyEightKilohertz)
{
    // Above 768 kHz the equaliser works as at 768 kHz, and its frames are shown at that rate.
    const std::pair<double, double> cases[] = { { 44100, 44100 },   { 192000, 192000 }, { 1000, 48000 },
                                                { 500, 48000 },     { NAN, 48000 },     { INFINITY, 48000 },
                                                { 1000.5, 1000.5 }, { 768000, 768000 }, { 4.8e7, 768000 },
                                                { 1e300, 768000 } };
    // 1000 Hz and below, and any non-finite rate, fall back to 48 kHz, while 1000.5 is kept. Rates
    // above 768 kHz are held at 768000.
    for (const auto& [host, expected] : cases)
    {
        collector->setSampleRate(host);
        EXPECT_EQ(collector->getSampleRate(), expected) << host;
    }
}

TEST_F(SpectrumCollectorTest, PushingAllocatesNothing)
{
    const auto block = ramp(512);
    // The input block is built before the counter starts, so only the pushes, the discards and
    // setSampleRate are counted.
    testing_support::ScopedAllocationCounter counter;
    for (int i = 0; i < 100; ++i)
    {
        SpectrumCollector::pushFrames(collector->preQueue, block.data(), block.data(), 512);
        SpectrumCollector::pushFrames(collector->postQueue, block.data(), nullptr, 512);
        // The pre queue is emptied each round, so its pushes are always accepted. The post queue
        // is never drained and is full after 32 rounds (16384 / 512), so the full-queue path is
        // counted too.
        collector->preQueue.discard();
    }
    collector->setSampleRate(96000);
    EXPECT_EQ(counter.allocations(), 0u);
}

TEST_F(SpectrumCollectorTest, ProducerAndConsumerThreadsAgreeOnEveryFrame)
{
    // The writer pushes numbered frames in blocks of varying size; the reader drains whenever it
    // likes. The reader must receive exactly the frames the writer reports as queued, in order,
    // with the counters crossing 2^32 on the way.
    auto& queue = collector->preQueue;
    // The counters cross 2^32 after 50001 frames, early in the run.
    startCountersAt(queue, 0xFFFFFFFFu - 50000u);

    constexpr int totalFrames = 3000000;
    // Frame numbers stay inside the queue's bounded range and exact as floats.
    const auto number = [](int n) { return (float)(n % 1000000); };
    // Holds only what the writer saw accepted; a dropped tail of a block never appears in the
    // expected sequence.
    std::vector<std::pair<int, int>> accepted; // first number and count of each push
    accepted.reserve(totalFrames);
    std::vector<Frame> received;
    received.reserve(totalFrames);
    std::atomic<bool> started{ false }, done{ false };

    std::thread reader(
        [&]
        {
            started.store(true);
            while (! done.load())
            {
                SpectrumCollector::readFrames(queue, [&](float l, float r) { received.push_back({ l, r }); });
                std::this_thread::yield();
            }
            // A last drain after done is seen picks up the frames pushed between the reader's
            // previous pass and the writer finishing.
            SpectrumCollector::readFrames(queue, [&](float l, float r) { received.push_back({ l, r }); });
        });

    // The writer waits until the reader thread is running before it starts pushing.
    while (! started.load())
        std::this_thread::yield();

    std::vector<float> left(1024), right(1024);
    int next = 0, blockSize = 1;
    while (next < totalFrames)
    {
        // Block sizes cycle through 1 to 1021, e.g. 1 → 8 → 57 → 400 → 759, so they always fit in
        // the 1024-frame buffers.
        blockSize = blockSize * 7 % 1021 + 1;
        const int n = std::min(blockSize, totalFrames - next);
        for (int i = 0; i < n; ++i)
        {
            left[(std::size_t)i] = number(next + i);
            right[(std::size_t)i] = -number(next + i);
        }
        // On a partial accept the first count frames of the block are queued and the rest are
        // lost, which is why accepted records next as the first number.
        const int count = SpectrumCollector::pushFrames(queue, left.data(), right.data(), n);
        if (count > 0)
            accepted.emplace_back(next, count);
        if (count < n) // full: wait for the reader to drain half, as the next display tick would
            while (queue.writeIndex.load() - queue.readIndex.load() > SpectrumCollector::capacity / 2)
                std::this_thread::yield();
        next += n;
    }
    done.store(true);
    reader.join();

    std::vector<Frame> expected;
    for (const auto& [firstNumber, count] : accepted)
        for (int i = 0; i < count; ++i)
            expected.push_back({ number(firstNumber + i), -number(firstNumber + i) });

    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        ASSERT_EQ(received[i].left, expected[i].left) << i;
        ASSERT_EQ(received[i].right, expected[i].right) << i;
    }
    EXPECT_GT(received.size(), (std::size_t)totalFrames / 2);
    // More than 1.5 million frames were accepted from a start 50001 before the wrap, so the write
    // counter ends far past 2^32 and below 2^31.
    EXPECT_LT(queue.writeIndex.load(), 0x80000000u); // the counters went past 2^32
    EXPECT_EQ(queue.queued(), 0u);
}
