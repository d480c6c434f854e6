#include "BenchmarkSupport.h"

#include "dynamics/dsp/Gate.h"

namespace
{
// A threshold inside the test signal's level swings, so the gate keeps opening and closing.
qn::dynamics::GateParameters busySettings()
{
    qn::dynamics::GateParameters p;
    p.threshold = -12.0f;
    p.hysteresis = 3.0f;
    p.ratio = 4.0f;
    p.range = 40.0f;
    p.attack = 1.0f;
    p.hold = 5.0f;
    p.release = 80.0f;
    p.hpf = 100.0f;
    p.link = 0.5f;
    return p;
}
} // namespace

static void GateStereo(benchmark::State& state)
{
    qn::dynamics::Gate gate;
    gate.setParameters(busySettings());
    gate.prepare(bench::sampleRate);

    bench::StereoBlock block;
    long long clock = 0;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        gate.setParameters(busySettings());
        gate.process(block.channels, 2, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(GateStereo);

// Threshold and range automated every block, so the smoothers never settle.
static void GateStereoGliding(benchmark::State& state)
{
    qn::dynamics::Gate gate;
    auto settings = busySettings();
    gate.setParameters(settings);
    gate.prepare(bench::sampleRate);

    bench::StereoBlock block;
    long long clock = 0;
    long long frames = 0, blocks = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        settings.threshold = (++blocks & 1) != 0 ? -14.0f : -10.0f;
        settings.range = (blocks & 1) != 0 ? 30.0f : 40.0f;
        gate.setParameters(settings);
        gate.process(block.channels, 2, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(GateStereoGliding);

// The same busy gating as a host with 16-sample blocks drives it: the per-call work shows.
static void GateStereoSixteenFrameCalls(benchmark::State& state)
{
    qn::dynamics::Gate gate;
    gate.setParameters(busySettings());
    gate.prepare(bench::sampleRate);

    bench::StereoBlock block;
    long long clock = 0;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        for (int start = 0; start < bench::blockSize; start += 16)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            gate.setParameters(busySettings());
            gate.process(channels, 2, 16);
        }
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(GateStereoSixteenFrameCalls);
