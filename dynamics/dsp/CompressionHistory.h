#pragma once

#include <atomic>
#include <cstdint>

/*  Carries the compressor's recent signal history from the audio thread to its editor without a
    lock. Sixty times per second of audio the writer condenses the input peak, output peak and
    gain reduction of the audio since the previous entry into one 64-bit entry carrying a 32-bit
    sequence number, and stores it in a ring of 512 entries.

    Threads: exactly one writer, the compressor's processBlock on the audio thread (beginChunk,
    captureInputPeaks, pushOutput, the scratch arrays and the entry clock; restartClock from
    prepareToPlay, which never runs concurrently with it). Any number of readers on the message
    thread (openView, readNewEntries, closeView). The writer stores an entry and then publishes
    latestSequence with release ordering; a reader acquires latestSequence, loads each entry as
    one 64-bit value and trusts it only when the sequence number inside matches, which detects a
    writer that has lapped it. The history is fed only while at least one view is open.
*/
class CompressionHistory
{
public:
    static constexpr int chunkSize = 8192; // longest chunk the writer takes, = scratch length
    static constexpr std::uint32_t ringSize = 512;
    static constexpr std::uint32_t entriesPerSecond = 60;
    static constexpr std::int32_t defaultSampleRate = 48000;

    /** One decoded entry. */
    struct Point
    {
        float inputDb = -96.0f;   // peak level, -96 ... +24 dBFS in steps of 1/8 dB
        float outputDb = -96.0f;  // peak level, likewise
        float reductionDb = 0.0f; // largest gain reduction, 0 ... 102.3 dB in steps of 0.1 dB
    };

    //==============================================================================
    // Writer side (audio thread).

    /** Restarts the entry clock: the host rate rounded to whole hertz when it is finite and
        within 8000 ... 768000 Hz, otherwise 48000; phase and maxima back to 0. */
    void restartClock(double hostSampleRate) noexcept;

    /** Per-chunk bookkeeping. With no view open, clears the accumulation and returns false: the
        chunk is then processed without feeding the history. Otherwise honours a pending reset
        request (phase and maxima back to 0) and returns true: the caller then fills inputPeaks
        (captureInputPeaks), runs the compressor with gainReductions as its per-sample reduction
        output and calls pushOutput with the processed channels. */
    bool beginChunk() noexcept;

    /** inputPeaks[i] = the largest finite magnitude over the channels' sample i (0 if none).
        Call before processing; does nothing for unusable arguments. */
    void captureInputPeaks(const float* const* inputs, int numChannels, int numSamples) noexcept;

    /** Folds a processed chunk (with the matching inputPeaks and gainReductions) into the maxima
        and writes an entry whenever the entry clock comes round. Returns at once when outputs is
        null, numChannels is not 1 or 2, or numSamples is not within 1 ... chunkSize. */
    void pushOutput(float* const* outputs, int numChannels, int numSamples) noexcept;

    //==============================================================================
    // Reader side (message thread).

    /** Registers a view: asks the writer to restart its accumulation, counts the view, and
        returns the sequence number to read on from (entries made before opening are skipped). */
    std::uint32_t openView() noexcept;

    /** Unregisters a view (after its timer has stopped). */
    void closeView() noexcept;

    /** Reads every entry published after lastRead, in order, advancing lastRead. Calls
        clearCollected() whenever the entries collected so far stop being contiguous with the
        next (the reader fell more than 512 entries behind, met an entry already overwritten, or
        the sequence counter wrapped) and append(const Point&) for each valid entry. Returns true
        when at least one new sequence number was seen. Allocates nothing. */
    template <typename ClearCollected, typename Append>
    bool readNewEntries(std::uint32_t& lastRead, ClearCollected&& clearCollected, Append&& append) const
    {
        const std::uint32_t latest = latestSequence.load(std::memory_order_acquire);
        std::uint32_t n = latest - lastRead;
        if (n == 0)
            return false;

        if (n > ringSize)
        {
            clearCollected();
            lastRead = latest - ringSize;
            n = ringSize;
        }

        for (; n > 0; --n)
        {
            const std::uint32_t s = ++lastRead;
            if (s == 0)
            {
                clearCollected();
                continue;
            }

            const std::uint64_t entry = ring[ringIndex(s)].load(std::memory_order_acquire);
            if (sequenceOf(entry) != s)
            {
                clearCollected();
                continue;
            }
            append(decode(entry));
        }
        return true;
    }

    //==============================================================================
    // Entry format: bits 0-9 input level code, 10-19 output level code, 20-29 reduction code,
    // 30-31 zero, 32-63 sequence number (never 0).

    /** round((min(L, 24) + 96) * 8) for L = 20 log10(peak) >= -96 dB, else 0; 0 ... 960. */
    static std::uint32_t levelCode(float peak) noexcept;
    /** round(min(reduction, 102.3) * 10), 0 when negative or not a number; 0 ... 1023. */
    static std::uint32_t reductionCode(float reductionDb) noexcept;
    static std::uint64_t encode(float inputPeak, float outputPeak, float reductionDb,
                                std::uint32_t sequence) noexcept;
    static Point decode(std::uint64_t entry) noexcept;
    static std::uint32_t sequenceOf(std::uint64_t entry) noexcept
    {
        return static_cast<std::uint32_t>(entry >> 32);
    }
    /** Ring slot of the entry with sequence number s (s >= 1). */
    static std::uint32_t ringIndex(std::uint32_t s) noexcept { return (s - 1) % ringSize; }

    //==============================================================================
    float inputPeaks[chunkSize]{};
    float gainReductions[chunkSize]{};
    std::atomic<std::uint64_t> ring[ringSize]{};
    std::atomic<std::uint32_t> latestSequence{ 0 };
    std::atomic<std::int32_t> openViews{ 0 };
    std::atomic<std::uint32_t> resetRequest{ 0 };
    std::uint32_t resetAcknowledged = 0;
    std::uint32_t sequenceCounter = 0;
    std::int32_t sampleRate = defaultSampleRate;
    std::uint32_t phase = 0;
    float maxInput = 0.0f;
    float maxOutput = 0.0f;
    float maxReduction = 0.0f;

private:
    void clearAccumulation() noexcept;
    void writeEntry() noexcept;

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "entries must be lock-free");
};
