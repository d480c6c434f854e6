#pragma once

#include "BenchmarkSupport.h"

#include <algorithm>
#include <vector>

namespace bench
{
/*  One second of the benchmark signal, generated before timing starts. Generating a block
    (three sines per sample) costs more than the fastest processors themselves, so the timed
    loop only copies the next prepared block into the working buffers. */
class SignalBank
{
public:
    SignalBank()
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

    /** Copies the next prepared block into block, cycling through the bank. */
    void load(StereoBlock& block) noexcept
    {
        const auto offset = static_cast<std::ptrdiff_t>(next * blockSize);
        std::copy(left.begin() + offset, left.begin() + offset + blockSize, block.left.begin());
        std::copy(right.begin() + offset, right.begin() + offset + blockSize, block.right.begin());
        next = next + 1 == numBlocks ? 0 : next + 1;
    }

private:
    static constexpr int numBlocks = static_cast<int>(sampleRate) / blockSize;
    std::vector<float> left, right;
    int next = 0;
};
} // namespace bench
