#include "BenchmarkSupport.h"

#include "eq/dsp/SmoothedBiquad.h"

// One gliding bell on stereo audio: the unit every filtering class is built from.
static void SmoothedBiquadStereoBell(benchmark::State& state)
{
    drovane::SmoothedBiquad unit;
    unit.setGlide(0.01, bench::sampleRate);
    unit.setTarget(drovane::SmoothedBiquad::peaking(3000.0f, 1.0f, -6.0f, 48000.0f));

    bench::StereoBlock block;
    long long clock = 0, frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        for (int i = 0; i < bench::blockSize; ++i)
        {
            unit.step();
            block.left[(size_t)i] = unit.process(0, block.left[(size_t)i]);
            block.right[(size_t)i] = unit.process(1, block.right[(size_t)i]);
        }
        benchmark::DoNotOptimize(block.left.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(SmoothedBiquadStereoBell);
