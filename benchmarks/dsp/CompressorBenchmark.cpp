#include "BenchmarkSupport.h"

#include "dynamics/dsp/Compressor.h"

namespace
{
qn::dynamics::CompressorParameters vocalSettings()
{
    qn::dynamics::CompressorParameters p;
    p.threshold = -24.0f;
    p.ratio = 4.0f;
    p.attack = 5.0f;
    p.release = 120.0f;
    p.knee = 6.0f;
    p.makeup = 6.0f;
    p.mix = 0.9f;
    p.hpf = 100.0f;
    p.link = 1.0f;
    return p;
}
} // namespace

// Stereo vocal bus compression with the detector high-pass on and settled settings.
static void CompressorStereo(benchmark::State& state)
{
    qn::dynamics::Compressor compressor;
    compressor.setParameters(vocalSettings());
    compressor.prepare(bench::sampleRate);

    bench::StereoBlock block;
    long long clock = 0;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        compressor.setParameters(vocalSettings());
        compressor.process(block.channels, 2, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(CompressorStereo);

// The same while threshold and makeup keep gliding (automated every block) and the
// per-sample reduction is handed out, as while the signal history is shown.
static void CompressorStereoGlidingWithReductionOutput(benchmark::State& state)
{
    qn::dynamics::Compressor compressor;
    auto settings = vocalSettings();
    compressor.setParameters(settings);
    compressor.prepare(bench::sampleRate);

    bench::StereoBlock block;
    float reductions[bench::blockSize];
    long long clock = 0;
    long long frames = 0, blocks = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        settings.threshold = (++blocks & 1) != 0 ? -30.0f : -20.0f;
        settings.makeup = (blocks & 1) != 0 ? 3.0f : 6.0f;
        compressor.setParameters(settings);
        compressor.process(block.channels, 2, bench::blockSize, nullptr, reductions);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(reductions);
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(CompressorStereoGlidingWithReductionOutput);

// The same stereo compression as a host with 16-sample blocks drives it: the per-call work shows.
static void CompressorStereoSixteenFrameCalls(benchmark::State& state)
{
    qn::dynamics::Compressor compressor;
    compressor.setParameters(vocalSettings());
    compressor.prepare(bench::sampleRate);

    bench::StereoBlock block;
    long long clock = 0;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        for (int start = 0; start < bench::blockSize; start += 16)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            compressor.setParameters(vocalSettings());
            compressor.process(channels, 2, 16);
        }
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(CompressorStereoSixteenFrameCalls);
