#include "dynamics/dsp/CompressionHistory.h"
#include "dynamics/dsp/Compressor.h"

#include "support/AllocationCounter.h"
#include "support/DynamicsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using testing_support::ChannelBuffer;

namespace
{
using Point = CompressionHistory::Point;
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A reader as a history view keeps one: the last sequence number read and the points collected
// since the collection last had to restart.
struct Reader
{
    explicit Reader(CompressionHistory& h) : history(h), lastRead(h.openView()) {}
    ~Reader() { history.closeView(); }

    bool poll()
    {
        return history.readNewEntries(
            lastRead,
            [this]
            {
                points.clear();
                sequences.clear();
                ++clears;
            },
            [this](const Point& p)
            {
                points.push_back(p);
                sequences.push_back(lastRead);
            });
    }

    CompressionHistory& history;
    std::uint32_t lastRead;
    std::vector<Point> points;
    std::vector<std::uint32_t> sequences;
    int clears = 0;
};

// What the compressor's processBlock does with the history for one chunk (at most 8192 samples).
void processChunk(CompressionHistory& history, qn::dynamics::Compressor& compressor, float* const* channels,
                  int numChannels, int numSamples)
{
    if (history.beginChunk())
    {
        history.captureInputPeaks(channels, numChannels, numSamples);
        compressor.process(channels, numChannels, numSamples, nullptr, history.gainReductions);
        history.pushOutput(channels, numChannels, numSamples);
    }
    else
        compressor.process(channels, numChannels, numSamples);
}

// Feeds `length` samples of constant output and reduction straight into the history writer.
void feed(CompressionHistory& history, std::size_t length, float output = 0.25f, float reduction = 3.0f,
          std::size_t chunk = CompressionHistory::chunkSize)
{
    std::vector<float> samples(chunk, output);
    float* channels[1] = { samples.data() };
    for (std::size_t start = 0; start < length; start += chunk)
    {
        const int n = static_cast<int>(std::min(chunk, length - start));
        if (! history.beginChunk())
            continue;
        history.captureInputPeaks(channels, 1, n);
        std::fill(history.gainReductions, history.gainReductions + n, reduction);
        history.pushOutput(channels, 1, n);
    }
}

std::uint32_t field(std::uint64_t entry, int shift)
{
    return static_cast<std::uint32_t>((entry >> shift) & 0x3ffu);
}
} // namespace

TEST(CompressionHistory, SixtyEntriesPerSecondAtAnyRateAndChunking)
{
    struct Case
    {
        double hostRate;
        std::size_t samples;
        std::size_t chunk;
        std::uint32_t entries;
    };
    const Case cases[] = {
        { 44100, 44100, 8192, 60 },   { 48000, 48000, 8192, 60 },       { 96000, 96000, 8192, 60 },
        { 48000, 48000, 1, 60 },      { 44100, 44100, 7919, 60 },       { 44100.4, 44100, 8192, 60 },
        { 1e6, 1000000, 8192, 1250 }, { std::nan(""), 48000, 512, 60 }, { 8000, 8000 * 3, 8192, 180 },
        { 768000, 768000, 8192, 60 },
    };
    for (const auto& c : cases)
    {
        auto history = std::make_unique<CompressionHistory>();
        history->restartClock(c.hostRate);
        Reader reader(*history);
        feed(*history, c.samples, 0.25f, 3.0f, c.chunk);

        EXPECT_EQ(history->latestSequence.load(), c.entries) << c.hostRate << " / " << c.chunk;
        EXPECT_EQ(history->phase, 0u) << "a whole second ends exactly on an entry";
        ASSERT_TRUE(reader.poll());
        ASSERT_EQ(reader.sequences.size(), std::min<std::size_t>(c.entries, 512));
        EXPECT_EQ(reader.sequences.back(), c.entries);
        for (std::size_t i = 1; i < reader.sequences.size(); ++i)
            EXPECT_EQ(reader.sequences[i], reader.sequences[i - 1] + 1);
    }

    CompressionHistory history;
    EXPECT_EQ(history.sampleRate, 48000);
    history.restartClock(44100.4);
    EXPECT_EQ(history.sampleRate, 44100);
    history.restartClock(4000);
    EXPECT_EQ(history.sampleRate, 48000);
}

TEST(CompressionHistory, EntryCodes)
{
    struct Level
    {
        float peak;
        std::uint32_t code;
    };
    const Level levels[] = { { 0.0f, 0 },
                             { -1.0f, 0 },
                             { notANumber, 0 },
                             { 1e-6f, 0 }, // -120 dB
                             { 1.0f, 768 },
                             { 16.0f, 960 },
                             { 100.0f, 960 },
                             { 0.5f, 720 },
                             { 1e-3f, 288 },
                             { 1.5849e-5f, 0 },
                             /* -96.0002 */ { 1.5850e-5f, 0 } };
    for (const auto& l : levels)
        EXPECT_EQ(CompressionHistory::levelCode(l.peak), l.code) << l.peak;
    EXPECT_EQ(CompressionHistory::levelCode(std::numeric_limits<float>::infinity()), 960u);

    struct Reduction
    {
        float db;
        std::uint32_t code;
    };
    const Reduction reductions[] = { { 0.0f, 0 },      { 6.0f, 60 },  { 0.04f, 0 }, { 0.05f, 1 },
                                     { 102.3f, 1023 }, { 150, 1023 }, { -2.0f, 0 }, { notANumber, 0 } };
    for (const auto& r : reductions)
        EXPECT_EQ(CompressionHistory::reductionCode(r.db), r.code) << r.db;

    const auto entry = CompressionHistory::encode(1.0f, 16.0f, 6.0f, 0xfedcba98u);
    EXPECT_EQ(field(entry, 0), 768u);
    EXPECT_EQ(field(entry, 10), 960u);
    EXPECT_EQ(field(entry, 20), 60u);
    EXPECT_EQ((entry >> 30) & 3u, 0u);
    EXPECT_EQ(CompressionHistory::sequenceOf(entry), 0xfedcba98u);

    const Point p = CompressionHistory::decode(entry);
    EXPECT_EQ(p.inputDb, 0.0f);
    EXPECT_EQ(p.outputDb, 24.0f);
    EXPECT_FLOAT_EQ(p.reductionDb, 6.0f);
    const Point silent = CompressionHistory::decode(CompressionHistory::encode(0, 0, 0, 1));
    EXPECT_EQ(silent.inputDb, -96.0f);
    EXPECT_EQ(silent.outputDb, -96.0f);
    EXPECT_EQ(silent.reductionDb, 0.0f);
}

TEST(CompressionHistory, EntriesHoldTheMaximaOfTheirWindow)
{
    // At 48 kHz one entry per 800 samples. Input peaks come from the unprocessed samples, output
    // peaks from the processed ones; non-finite samples and reductions do not count.
    auto history = std::make_unique<CompressionHistory>();
    Reader reader(*history);
    ASSERT_TRUE(history->beginChunk());

    ChannelBuffer input(2, 1600), output(2, 1600);
    input[0][10] = 0.5f;
    input[1][20] = -1.0f;
    input[0][30] = notANumber;
    input[1][900] = 0.001f;
    output[1][799] = 16.0f;
    output[0][100] = std::numeric_limits<float>::infinity();
    output[0][1000] = -0.5f;
    history->captureInputPeaks(input.channels(), 2, 1600);
    std::fill(history->gainReductions, history->gainReductions + 1600, 0.0f);
    history->gainReductions[5] = 150.0f;
    history->gainReductions[6] = notANumber;
    history->gainReductions[1200] = -3.0f;
    history->gainReductions[1300] = 6.04f;
    history->pushOutput(output.channels(), 2, 1600);

    ASSERT_TRUE(reader.poll());
    ASSERT_EQ(reader.points.size(), 2u);
    EXPECT_EQ(reader.points[0].inputDb, 0.0f);
    EXPECT_EQ(reader.points[0].outputDb, 24.0f);
    EXPECT_FLOAT_EQ(reader.points[0].reductionDb, 102.3f);
    EXPECT_EQ(reader.points[1].inputDb, 288 * 0.125f - 96.0f);
    EXPECT_EQ(reader.points[1].outputDb, 720 * 0.125f - 96.0f);
    EXPECT_FLOAT_EQ(reader.points[1].reductionDb, 6.0f);
    EXPECT_EQ(history->maxInput, 0.0f);
    EXPECT_EQ(history->maxOutput, 0.0f);
    EXPECT_EQ(history->maxReduction, 0.0f);
}

TEST(CompressionHistory, FedOnlyWhileAViewIsOpenAndRestartedByEachNewView)
{
    auto history = std::make_unique<CompressionHistory>();

    // Closed: the accumulation is kept at 0 and nothing is written.
    history->phase = 500;
    history->maxInput = 1.0f;
    EXPECT_FALSE(history->beginChunk());
    EXPECT_EQ(history->phase, 0u);
    EXPECT_EQ(history->maxInput, 0.0f);
    feed(*history, 48000);
    EXPECT_EQ(history->latestSequence.load(), 0u);

    auto first = std::make_unique<Reader>(*history);
    EXPECT_EQ(history->openViews.load(), 1);
    EXPECT_EQ(history->resetRequest.load(), 1u);
    feed(*history, 400); // half an entry
    EXPECT_EQ(history->phase, 400u * 60u);
    EXPECT_EQ(history->resetAcknowledged, 1u);

    // A second view restarts the accumulation at the next chunk: its first entry covers only
    // audio that follows, and comes a full 800 samples later.
    {
        Reader second(*history);
        EXPECT_TRUE(history->beginChunk());
        EXPECT_EQ(history->phase, 0u);
        EXPECT_EQ(history->resetAcknowledged, 2u);
        feed(*history, 799, 0.25f, 3.0f, 1);
        EXPECT_EQ(history->latestSequence.load(), 0u);
        feed(*history, 1, 0.5f, 9.0f);
        EXPECT_EQ(history->latestSequence.load(), 1u);
        ASSERT_TRUE(second.poll());
        ASSERT_EQ(second.points.size(), 1u);
        EXPECT_EQ(second.points[0].outputDb, 720 * 0.125f - 96.0f);
    }
    EXPECT_EQ(history->openViews.load(), 1) << "the first view still feeds the history";
    feed(*history, 800);
    EXPECT_EQ(history->latestSequence.load(), 2u);

    // The entry clock restarts with prepareToPlay; sequence numbers continue.
    history->restartClock(96000);
    feed(*history, 1600);
    EXPECT_EQ(history->latestSequence.load(), 3u);

    first.reset();
    EXPECT_EQ(history->openViews.load(), 0);
    feed(*history, 48000);
    EXPECT_EQ(history->latestSequence.load(), 3u);
}

TEST(CompressionHistory, ReaderSeesOnlyNewEntriesAndRecoversWhenLapped)
{
    auto history = std::make_unique<CompressionHistory>();
    {
        Reader early(*history);
        feed(*history, 8000); // 10 entries before the next view opens
    }

    Reader reader(*history);
    EXPECT_EQ(reader.lastRead, 10u);
    EXPECT_FALSE(reader.poll()) << "nothing new yet";
    EXPECT_TRUE(reader.points.empty());

    // 600 entries without a poll: the oldest 88 are gone; the reader restarts with the 512 left.
    feed(*history, 600 * 800);
    ASSERT_TRUE(reader.poll());
    EXPECT_EQ(reader.clears, 1);
    ASSERT_EQ(reader.sequences.size(), 512u);
    EXPECT_EQ(reader.sequences.front(), 610u - 511u);
    EXPECT_EQ(reader.sequences.back(), 610u);
    EXPECT_EQ(reader.lastRead, 610u);

    // Two overwritten entries in a row: the collection restarts at each and keeps what follows.
    feed(*history, 5 * 800);
    const auto slot = [&](std::uint32_t s) -> std::atomic<std::uint64_t>&
    { return history->ring[CompressionHistory::ringIndex(s)]; };
    slot(612).store(CompressionHistory::encode(0, 0, 0, 612 + 512));
    slot(613).store(CompressionHistory::encode(0, 0, 0, 613 + 512));
    reader.clears = 0;
    ASSERT_TRUE(reader.poll());
    EXPECT_EQ(reader.clears, 2);
    EXPECT_EQ(reader.sequences, (std::vector<std::uint32_t>{ 614, 615 }));
}

TEST(CompressionHistory, SequenceNumbersWrapPastZero)
{
    auto history = std::make_unique<CompressionHistory>();
    history->sequenceCounter = 0xfffffffdu;
    history->latestSequence.store(0xfffffffdu);

    Reader reader(*history);
    EXPECT_EQ(reader.lastRead, 0xfffffffdu);
    feed(*history, 4 * 800);
    EXPECT_EQ(history->latestSequence.load(), 2u);
    EXPECT_EQ(CompressionHistory::sequenceOf(history->ring[0xfffffffdu % 512].load()), 0xfffffffeu);
    EXPECT_EQ(CompressionHistory::sequenceOf(history->ring[0xfffffffeu % 512].load()), 0xffffffffu);
    EXPECT_EQ(CompressionHistory::sequenceOf(history->ring[0].load()), 1u);
    EXPECT_EQ(CompressionHistory::sequenceOf(history->ring[1].load()), 2u);

    // The reader meets 0xfffffffe, 0xffffffff, then 0 (never written: the collection restarts),
    // then 1 and 2.
    ASSERT_TRUE(reader.poll());
    EXPECT_EQ(reader.clears, 1);
    EXPECT_EQ(reader.sequences, (std::vector<std::uint32_t>{ 1, 2 }));
    EXPECT_EQ(reader.lastRead, 2u);
}

TEST(CompressionHistory, UnusableArgumentsDoNothing)
{
    auto history = std::make_unique<CompressionHistory>();
    Reader reader(*history);
    ChannelBuffer audio(2, CompressionHistory::chunkSize + 1, 0.5f);
    float* withNull[2] = { audio[0].data(), nullptr };

    history->pushOutput(nullptr, 1, 100);
    history->pushOutput(audio.channels(), 0, 100);
    history->pushOutput(audio.channels(), 3, 100);
    history->pushOutput(audio.channels(), 2, 0);
    history->pushOutput(audio.channels(), 2, CompressionHistory::chunkSize + 1);
    history->pushOutput(withNull, 2, 100);
    history->captureInputPeaks(audio.channels(), 2, CompressionHistory::chunkSize + 1);
    history->captureInputPeaks(withNull, 2, 100);
    EXPECT_EQ(history->phase, 0u);
    EXPECT_EQ(history->maxOutput, 0.0f);
    EXPECT_EQ(history->inputPeaks[0], 0.0f);
}

TEST(CompressionHistory, FeedingFromTheCompressorLeavesItsOutputAloneAndAllocatesNothing)
{
    // The compressor's block of 20000 samples in chunks of 8192, 8192 and 3616, once with a view
    // open and once without: identical audio; with the view 25 entries whose reductions are the
    // window maxima of the compressor's own per-sample reduction.
    const std::size_t length = 20000;
    ChannelBuffer audio(2, length);
    for (int ch = 0; ch < 2; ++ch)
        audio.fill(
            ch, [&](std::size_t i)
            { return static_cast<float>((0.05 + 0.9 * (i % 4000) / 4000.0) * std::sin(0.03 * i + ch)); });

    qn::dynamics::CompressorParameters p;
    p.threshold = -30, p.ratio = 6, p.attack = 1;

    const auto run = [&](bool viewOpen, ChannelBuffer& out, std::vector<float>* reductions)
    {
        auto history = std::make_unique<CompressionHistory>();
        history->restartClock(48000);
        std::unique_ptr<Reader> reader;
        if (viewOpen)
            reader = std::make_unique<Reader>(*history);
        qn::dynamics::Compressor compressor;
        compressor.setParameters(p);
        compressor.prepare(48000);

        testing_support::ScopedAllocationCounter allocations;
        for (std::size_t start = 0; start < length; start += CompressionHistory::chunkSize)
        {
            const int n =
                static_cast<int>(std::min<std::size_t>(CompressionHistory::chunkSize, length - start));
            float* chunk[2] = { out[0].data() + start, out[1].data() + start };
            processChunk(*history, compressor, chunk, 2, n);
            if (reductions != nullptr)
                reductions->insert(reductions->end(), history->gainReductions, history->gainReductions + n);
        }
        EXPECT_EQ(allocations.allocations(), 0u);

        std::vector<Point> points;
        if (reader)
        {
            testing_support::ScopedAllocationCounter readerAllocations;
            std::size_t count = 0;
            history->readNewEntries(
                reader->lastRead, [&] { count = 0; }, [&](const Point&) { ++count; });
            EXPECT_EQ(readerAllocations.allocations(), 0u);
            EXPECT_EQ(count, 25u);
            reader->lastRead -= 25;
            reader->poll();
            points = reader->points;
        }
        return std::make_pair(history->latestSequence.load(), points);
    };

    ChannelBuffer withView = audio, withoutView = audio;
    std::vector<float> reductions;
    reductions.reserve(length);
    const auto [sequence, points] = run(true, withView, &reductions);
    const auto [closedSequence, none] = run(false, withoutView, nullptr);

    EXPECT_EQ(withView.data, withoutView.data);
    EXPECT_EQ(closedSequence, 0u);
    EXPECT_EQ(sequence, 25u);
    ASSERT_EQ(points.size(), 25u);
    for (std::size_t e = 0; e < points.size(); ++e)
    {
        const float most =
            *std::max_element(reductions.begin() + e * 800, reductions.begin() + (e + 1) * 800);
        EXPECT_EQ(points[e].reductionDb, CompressionHistory::reductionCode(most) / 10.0f) << e;
    }
    EXPECT_GT(points.back().reductionDb, 5.0f);
}

TEST(CompressionHistory, WriterAndReaderOnTwoThreads)
{
    // The writer makes one entry per 800-sample chunk whose reduction code is its sequence number
    // modulo 1000, starting just below the 32-bit wrap. A reader polling irregularly must only
    // ever keep entries that carry their own sequence's payload, in order, and end on the last.
    auto history = std::make_unique<CompressionHistory>();
    const std::uint32_t startSequence = 0xffffffffu - 20000u;
    history->sequenceCounter = startSequence;
    history->latestSequence.store(startSequence);
    const std::uint32_t entries = 60000;

    std::atomic<bool> done{ false };
    std::uint32_t lastRead = history->openView();
    std::size_t kept = 0, cleared = 0, wrong = 0, outOfOrder = 0;

    std::thread reader(
        [&]
        {
            std::uint32_t previous = 0;
            bool havePrevious = false;
            int polls = 0;
            while (true)
            {
                const bool finished = done.load(std::memory_order_acquire);
                history->readNewEntries(
                    lastRead,
                    [&]
                    {
                        ++cleared;
                        havePrevious = false;
                    },
                    [&](const Point& p)
                    {
                        ++kept;
                        const auto code = static_cast<std::uint32_t>(std::lround(p.reductionDb * 10.0f));
                        if (code != lastRead % 1000u)
                            ++wrong;
                        if (havePrevious && lastRead != previous + 1)
                            ++outOfOrder;
                        previous = lastRead;
                        havePrevious = true;
                    });
                if (finished)
                    break;
                if (++polls % 3 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });

    std::vector<float> samples(800, 0.1f);
    float* channels[1] = { samples.data() };
    for (std::uint32_t e = 0; e < entries; ++e)
    {
        if (! history->beginChunk())
        {
            ADD_FAILURE() << "the open view must keep the writer feeding";
            break;
        }
        std::uint32_t next = history->sequenceCounter + 1;
        if (next == 0)
            next = 1;
        history->captureInputPeaks(channels, 1, 800);
        std::fill(history->gainReductions, history->gainReductions + 800, (next % 1000u) / 10.0f);
        history->pushOutput(channels, 1, 800);
        if (e % 64 == 0)
            std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    reader.join();
    history->closeView();

    const std::uint32_t last = startSequence + entries + 1; // one number skipped: 0
    EXPECT_EQ(history->latestSequence.load(), last);
    EXPECT_EQ(lastRead, last);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_GE(cleared, 1u) << "the wrap past 0 restarts the collection";
    EXPECT_GT(kept, 0u);
}
