#include "dynamics/dsp/CompressionHistory.h"

#include "framework/dsp/SampleRate.h"

#include <algorithm>
#include <cmath>

namespace
{
float finiteMagnitude(float x) noexcept
{
    return std::isfinite(x) ? std::fabs(x) : 0.0f;
}

bool usable(const float* const* channels, int numChannels, int numSamples) noexcept
{
    return channels != nullptr && (numChannels == 1 || numChannels == 2) && numSamples >= 1 &&
           numSamples <= CompressionHistory::chunkSize && channels[0] != nullptr &&
           (numChannels == 1 || channels[1] != nullptr);
}
} // namespace

void CompressionHistory::restartClock(double hostSampleRate) noexcept
{
    const bool valid = std::isfinite(hostSampleRate) && hostSampleRate >= 8000.0 &&
                       hostSampleRate <= quenlow::highestSampleRate;
    sampleRate = valid ? static_cast<std::int32_t>(std::lround(hostSampleRate)) : defaultSampleRate;
    clearAccumulation();
}

void CompressionHistory::clearAccumulation() noexcept
{
    phase = 0;
    maxInput = 0.0f;
    maxOutput = 0.0f;
    maxReduction = 0.0f;
}

bool CompressionHistory::beginChunk() noexcept
{
    // Views bump resetRequest before openViews, so seeing a new view here means seeing its request.
    if (openViews.load(std::memory_order_acquire) == 0)
    {
        clearAccumulation();
        return false;
    }

    const std::uint32_t request = resetRequest.load(std::memory_order_acquire);
    if (request != resetAcknowledged)
    {
        resetAcknowledged = request;
        clearAccumulation();
    }
    return true;
}

void CompressionHistory::captureInputPeaks(const float* const* inputs, int numChannels,
                                           int numSamples) noexcept
{
    if (! usable(inputs, numChannels, numSamples))
        return;

    const float* left = inputs[0];
    const float* right = inputs[numChannels - 1];
    for (int i = 0; i < numSamples; ++i)
        inputPeaks[i] = std::max(finiteMagnitude(left[i]), finiteMagnitude(right[i]));
}

void CompressionHistory::pushOutput(float* const* outputs, int numChannels, int numSamples) noexcept
{
    if (! usable(outputs, numChannels, numSamples))
        return;

    const float* left = outputs[0];
    const float* right = outputs[numChannels - 1];
    // restartClock keeps the clock within 8000 ... 768000 Hz; anything else written to it directly
    // must not stall or race the entry clock.
    const auto rate = static_cast<std::uint32_t>(
        sampleRate >= 8000 && sampleRate <= 768000 ? sampleRate : defaultSampleRate);

    for (int i = 0; i < numSamples; ++i)
    {
        const float o = std::max(finiteMagnitude(left[i]), finiteMagnitude(right[i]));
        const float g = gainReductions[i];
        const float r = std::isfinite(g) && g > 0.0f ? g : 0.0f;

        maxInput = std::max(maxInput, inputPeaks[i]);
        maxOutput = std::max(maxOutput, o);
        maxReduction = std::max(maxReduction, r);

        phase += entriesPerSecond;
        if (phase < rate)
            continue;

        phase -= rate;
        writeEntry();
    }
}

void CompressionHistory::writeEntry() noexcept
{
    std::uint32_t s = sequenceCounter + 1;
    if (s == 0)
        s = 1;
    sequenceCounter = s;

    ring[ringIndex(s)].store(encode(maxInput, maxOutput, maxReduction, s), std::memory_order_release);
    latestSequence.store(s, std::memory_order_release);

    maxInput = 0.0f;
    maxOutput = 0.0f;
    maxReduction = 0.0f;
}

std::uint32_t CompressionHistory::openView() noexcept
{
    resetRequest.fetch_add(1);
    openViews.fetch_add(1);
    return latestSequence.load(std::memory_order_acquire);
}

void CompressionHistory::closeView() noexcept
{
    openViews.fetch_sub(1);
}

std::uint32_t CompressionHistory::levelCode(float peak) noexcept
{
    const float level = peak > 0.0f ? 20.0f * std::log10(peak) : -96.0f;
    if (! (level >= -96.0f))
        return 0;
    return static_cast<std::uint32_t>(std::round((std::min(level, 24.0f) + 96.0f) * 8.0f));
}

std::uint32_t CompressionHistory::reductionCode(float reductionDb) noexcept
{
    if (! (reductionDb >= 0.0f))
        return 0;
    return static_cast<std::uint32_t>(std::round(std::min(reductionDb, 102.3f) * 10.0f));
}

std::uint64_t CompressionHistory::encode(float inputPeak, float outputPeak, float reductionDb,
                                         std::uint32_t sequence) noexcept
{
    return static_cast<std::uint64_t>(levelCode(inputPeak)) |
           static_cast<std::uint64_t>(levelCode(outputPeak)) << 10 |
           static_cast<std::uint64_t>(reductionCode(reductionDb)) << 20 |
           static_cast<std::uint64_t>(sequence) << 32;
}

CompressionHistory::Point CompressionHistory::decode(std::uint64_t entry) noexcept
{
    const auto field = [entry](int shift) { return static_cast<float>((entry >> shift) & 0x3ffu); };
    return { field(0) * 0.125f - 96.0f, field(10) * 0.125f - 96.0f, field(20) / 10.0f };
}
