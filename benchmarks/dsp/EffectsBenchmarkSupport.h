#pragma once

#include "BenchmarkSupport.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench
{
/** Two seconds of the StereoBlock test signal, generated once and handed out block by block:
    generating its sines in the timed loop would cost about as much as a whole effect. */
struct PregeneratedInput
{
    static constexpr int numBlocks = 375;
    std::vector<float> left, right;
    int position = 0;

    PregeneratedInput()
    {
        StereoBlock block;
        long long clock = 0;
        for (int b = 0; b < numBlocks; ++b)
        {
            block.fill(clock);
            left.insert(left.end(), block.left.begin(), block.left.end());
            right.insert(right.end(), block.right.begin(), block.right.end());
        }
    }

    void next(StereoBlock& block)
    {
        const auto offset = static_cast<std::ptrdiff_t>(position) * blockSize;
        std::copy(left.begin() + offset, left.begin() + offset + blockSize, block.left.begin());
        std::copy(right.begin() + offset, right.begin() + offset + blockSize, block.right.begin());
        position = (position + 1) % numBlocks;
    }
};
} // namespace bench
