#include "BenchmarkSupport.h"

#include "effects/dsp/Width.h"

#include <algorithm>
#include <vector>

namespace
{
// A widened vocal with the doubler in and the low end mono: every part of the per-sample path.
// The input is generated before timing starts (its sines would cost more than the tool itself)
// and copied into the block each time. With `automated`, the width moves every block, so the
// glides never come to rest. framesPerCall below the block size cuts each block into calls of that
// many frames, as a host with small blocks does.
void runWidth(benchmark::State& state, bool automated, size_t framesPerCall = bench::blockSize)
{
    drovane::fx::Width width;
    drovane::fx::Width::Parameters p;
    p.width = 1.4f;
    p.doubler = 0.5f;
    p.monoBelow = 120.0f;
    width.setParameters(p);
    width.prepare(bench::sampleRate, 2);

    constexpr int numBlocks = 64;
    bench::StereoBlock block;
    std::vector<float> left, right;
    long long clock = 0;
    for (int b = 0; b < numBlocks; ++b)
    {
        block.fill(clock);
        left.insert(left.end(), block.left.begin(), block.left.end());
        right.insert(right.end(), block.right.begin(), block.right.end());
    }

    long long frames = 0;
    size_t offset = 0;
    for (auto _ : state)
    {
        if (automated)
        {
            p.width = p.width > 1.9f ? 0.5f : p.width + 0.01f;
            width.setParameters(p);
        }
        std::copy_n(left.data() + offset, bench::blockSize, block.left.data());
        std::copy_n(right.data() + offset, bench::blockSize, block.right.data());
        offset = (offset + bench::blockSize) % left.size();
        for (size_t start = 0; start < bench::blockSize; start += framesPerCall)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            width.process(channels, framesPerCall);
        }
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}

void WidthStereo(benchmark::State& state)
{
    runWidth(state, false);
}

void WidthStereoAutomated(benchmark::State& state)
{
    runWidth(state, true);
}

void WidthStereoSixteenFrameCalls(benchmark::State& state)
{
    runWidth(state, false, 16);
}
} // namespace

BENCHMARK(WidthStereo);
BENCHMARK(WidthStereoAutomated);
BENCHMARK(WidthStereoSixteenFrameCalls);
