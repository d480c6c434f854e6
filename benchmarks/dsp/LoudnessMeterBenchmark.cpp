#include "BenchmarkSupport.h"

#include "meter/dsp/LoudnessMeter.h"

#include <algorithm>

// The meter plug-in's audio path: every stereo frame measured, a reading taken every 100 ms.
// The material is generated beforehand so that only the measurement is timed.
static void LoudnessMeterStereo(benchmark::State& state)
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
        for (int i = 0; i < bench::blockSize; ++i)
            meter.process(block.left[(size_t)i], block.right[(size_t)i]);

        samplesUntilPublish -= bench::blockSize;
        if (samplesUntilPublish <= 0)
        {
            samplesUntilPublish = std::max(1, publishEvery);
            benchmark::DoNotOptimize(meter.read());
        }
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(LoudnessMeterStereo);
