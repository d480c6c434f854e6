/*
 * Producer side of the analyser queues: pushFrames copies cleaned stereo samples into the free
 * slots and publishes them with one release store of writeIndex, and setSampleRate records the
 * rate the analyser reads with the frames.
 */
#include "eq/dsp/SpectrumCollector.h"

#include "framework/dsp/SampleRate.h"

int SpectrumCollector::pushFrames(Queue& queue, const float* left, const float* right,
                                  int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return 0;
    if (right == nullptr)
        right = left;

    const std::uint32_t w = queue.writeIndex.load(std::memory_order_relaxed);
    const std::uint32_t r = queue.readIndex.load(std::memory_order_acquire);
    // The counters wrap at 2^32, so w - r stays the queued count across overflow. For example, w =
    // 3 and r = 4294967290 give 9 queued and 16375 free.
    const std::uint32_t free = capacity - (w - r);
    const std::uint32_t count =
        static_cast<std::uint32_t>(numSamples) < free ? static_cast<std::uint32_t>(numSamples) : free;

    for (std::uint32_t k = 0; k < count; ++k)
    {
        float* frame = queue.frames[(w + k) & slotMask];
        frame[0] = clean(left[k]);
        frame[1] = clean(right[k]);
    }
    queue.writeIndex.store(w + count, std::memory_order_release);
    return static_cast<int>(count);
}

void SpectrumCollector::setSampleRate(double hostRate) noexcept
{
    sampleRate.store(std::isfinite(hostRate) && hostRate > 1000.0
                         ? std::min(hostRate, quenlow::highestSampleRate)
                         : 48000.0,
                     std::memory_order_relaxed);
}
