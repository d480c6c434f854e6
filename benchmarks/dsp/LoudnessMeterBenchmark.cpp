#include "BenchmarkSupport.h"

#include "meter/dsp/LoudnessMeter.h"

#include <algorithm>

// The meter plug-in's audio path: every stereo block measured, a reading taken every 100 ms.
// The material is generated beforehand so that only the measurement is timed. The host's block
// size is `hostBlock`: at 16 samples the cost per block shows beside the cost per frame.
static void measureInHostBlocks(benchmark::State& state, int hostBlock)
{
    dvn::master::LoudnessMeter meter;
    meter.prepare(bench::sampleRate);

    constexpr int numBlocks = 64;
    std::vector<bench::StereoBlock> blocks(numBlocks);
    long long clock = 0;
    for (auto& block : blocks)
        block.fill(clock);

    const int publishEvery = static_cast<int>(bench::sampleRate * 0.1);
    int samplesUntilPublish = 0, next = 0;
    long long frames = 0;
    for (auto _ : state)
    {
        const auto& block = blocks[(size_t)next];
        next = (next + 1) % numBlocks;
        for (int start = 0; start < bench::blockSize; start += hostBlock)
        {
            meter.process(block.left.data() + start, block.right.data() + start, hostBlock);

            samplesUntilPublish -= hostBlock;
            if (samplesUntilPublish <= 0)
            {
                samplesUntilPublish = std::max(1, publishEvery);
                benchmark::DoNotOptimize(meter.read());
            }
        }
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}

static void LoudnessMeterStereo(benchmark::State& state)
{
    measureInHostBlocks(state, bench::blockSize);
}
BENCHMARK(LoudnessMeterStereo);

static void LoudnessMeterStereoSmallBlocks(benchmark::State& state)
{
    measureInHostBlocks(state, 16);
}
BENCHMARK(LoudnessMeterStereoSmallBlocks);
