#include "BenchmarkSupport.h"

#include "dynamics/dsp/DeEsser.h"

namespace
{
// The de-esser at work: the benchmark signal's 7.1 kHz partial and noise lie above the
// threshold, the reduction (about 9 dB bell, 5 dB shelf) stays inside the range and moves, so
// the cut filter is redesigned at roughly half of the update points.
// callSize frames per call to process(): the whole block, or the block in equal pieces.
void runDeEsser(benchmark::State& state, bool shelf, bool relative, float threshold,
                int callSize = bench::blockSize)
{
    drovane::DeEsser deEsser;
    deEsser.prepare(bench::sampleRate, 2);
    drovane::DeEsser::Parameters p;
    p.freq = 7000.0f;
    p.q = 2.0f;
    p.threshold = threshold;
    p.ratio = 4.0f;
    p.range = 12.0f;
    p.relative = relative;
    p.shelf = shelf;

    long long clock = 0;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        for (int start = 0; start < bench::blockSize; start += callSize)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            deEsser.setParameters(p);
            deEsser.process(channels, callSize);
        }
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
} // namespace

static void DeEsserBell(benchmark::State& state)
{
    runDeEsser(state, false, false, -30.0f);
}
BENCHMARK(DeEsserBell);

static void DeEsserShelfRelative(benchmark::State& state)
{
    runDeEsser(state, true, true, -20.0f);
}
BENCHMARK(DeEsserShelfRelative);

// The same 256 frames as sixteen calls of 16: what a host with small buffers costs per call.
static void DeEsserBellSixteenFrameCalls(benchmark::State& state)
{
    runDeEsser(state, false, false, -30.0f, 16);
}
BENCHMARK(DeEsserBellSixteenFrameCalls);
