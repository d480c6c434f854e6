#pragma once

#include "BenchmarkSupport.h"

#include <cstring>
#include <vector>

namespace bench
{
/*  One second of the standard stereo test signal rendered up front, so the timed loop measures
    the processing and not the sine generator: each iteration copies the next block into place. */
class PrerenderedStereo
{
public:
    PrerenderedStereo()
    {
        StereoBlock source;
        long long clock = 0;
        for (int b = 0; b < numBlocks; ++b)
        {
            source.fill(clock);
            left.insert(left.end(), source.left.begin(), source.left.end());
            right.insert(right.end(), source.right.begin(), source.right.end());
        }
    }

    /** Copies the next block into `block` (wrapping after one second). */
    void next(StereoBlock& block) noexcept
    {
        const auto offset = static_cast<size_t>(position) * blockSize;
        std::memcpy(block.left.data(), left.data() + offset, sizeof(float) * blockSize);
        std::memcpy(block.right.data(), right.data() + offset, sizeof(float) * blockSize);
        position = (position + 1) % numBlocks;
    }

private:
    static constexpr int numBlocks = static_cast<int>(sampleRate) / blockSize;
    std::vector<float> left, right;
    int position = 0;
};
} // namespace bench
