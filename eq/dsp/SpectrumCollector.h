#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

/*  Carries the equaliser's audio to the spectrum analyser without locks or allocation: one
    single-producer single-consumer ring of stereo frames taken before the equaliser (PRE) and
    one taken after it (POST), the flag that tells the audio thread whether anybody listens, and
    the sample rate of the frames.

    Threads: the audio thread is the only writer of frames and of writeIndex (pushFrames, and
    setSampleRate while the host prepares). The analyser on the message thread is the only reader
    of frames and the only writer of readIndex (readFrames, discardQueued) and switches `active`.
    Counters run freely and wrap at 2^32; the frame with counter c lives in slot c mod capacity.
    Queued samples are always finite: non-finite samples become 0 and extremes are bounded.
    The object is about 256 KiB and needs 64-byte alignment: hold it inside a heap object.
*/
class SpectrumCollector
{
public:
    static constexpr std::uint32_t capacity = 16384; // frames per queue, a power of two
    static constexpr std::uint32_t slotMask = capacity - 1;
    static constexpr float largestSample = 1000000.0f;

    struct Queue
    {
        float frames[capacity][2]{}; // left, right
        alignas(64) std::atomic<std::uint32_t> writeIndex{ 0 };
        alignas(64) std::atomic<std::uint32_t> readIndex{ 0 };

        /** Frames waiting for the reader (reader side). */
        std::uint32_t queued() const noexcept
        {
            return writeIndex.load(std::memory_order_acquire) - readIndex.load(std::memory_order_relaxed);
        }

        /** Drops everything queued so far (reader side). */
        void discard() noexcept
        {
            readIndex.store(writeIndex.load(std::memory_order_acquire), std::memory_order_release);
        }
    };

    Queue preQueue;
    Queue postQueue;
    alignas(64) std::atomic<bool> active{ false };
    std::atomic<double> sampleRate{ 48000.0 };

    //==============================================================================
    // Audio thread.

    /** True while an analyser is attached; push only then. */
    bool isActive() const noexcept { return active.load(std::memory_order_relaxed); }

    /** Queues numSamples frames (right may be null or equal to left for mono). A full queue keeps
        its oldest frames: samples that do not fit are dropped. Returns the number queued. */
    static int pushFrames(Queue& queue, const float* left, const float* right, int numSamples) noexcept;

    /** The rate of the frames: the host rate when finite and above 1000 Hz, held at 768 kHz at
        most as the equaliser holds it, else 48000 Hz. */
    void setSampleRate(double hostRate) noexcept;

    /** 0 for NaN or infinity, else the sample bounded to +-1000000. */
    static float clean(float x) noexcept
    {
        if (! std::isfinite(x))
            return 0.0f;
        return x < -largestSample ? -largestSample : (x > largestSample ? largestSample : x);
    }

    //==============================================================================
    // Message thread (the analyser).

    double getSampleRate() const noexcept { return sampleRate.load(std::memory_order_relaxed); }

    /** Starts listening: drops whatever was queued while nobody listened, then sets `active`. */
    void attach() noexcept
    {
        discardQueued();
        active.store(true, std::memory_order_relaxed);
    }

    /** Stops listening; the audio thread stops pushing at its next block. */
    void detach() noexcept { active.store(false, std::memory_order_relaxed); }

    /** Drops everything queued in both queues (used on attach and on a sample-rate change). */
    void discardQueued() noexcept
    {
        preQueue.discard();
        postQueue.discard();
    }

    /** Hands every queued frame, oldest first, to frame(left, right), then releases them to the
        writer. Takes the write counter once, so frames pushed meanwhile wait for the next call.
        Returns the number of frames read. */
    template <typename FrameFunction>
    static std::uint32_t readFrames(Queue& queue, FrameFunction&& frame)
    {
        const std::uint32_t w = queue.writeIndex.load(std::memory_order_acquire);
        const std::uint32_t r = queue.readIndex.load(std::memory_order_relaxed);
        for (std::uint32_t c = r; c != w; ++c)
        {
            const float* f = queue.frames[c & slotMask];
            frame(f[0], f[1]);
        }
        queue.readIndex.store(w, std::memory_order_release);
        return w - r;
    }
};
