#include "BenchmarkSupport.h"

#include "dynamics/dsp/SamplePeakLimiter.h"

namespace
{
// Stereo limiting of a hot signal (+12 dB input gain, -1 dB ceiling) so that the gain law works
// on every block. framesPerCall below the block size cuts each block into calls of that many frames:
// 1 as the plug-in may do, 16 as a host with small blocks does.
void runLimiter(benchmark::State& state, bool truePeak, int framesPerCall = bench::blockSize)
{
    dvn::master::SamplePeakLimiter limiter;
    limiter.prepare(bench::sampleRate);
    limiter.setInputGainDb(12.0f);
    limiter.setCeilingDb(-1.0f);
    limiter.setReleaseMs(100.0f);
    limiter.setTruePeak(truePeak);

    long long clock = 0;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        if (framesPerCall == 1)
        {
            for (int i = 0; i < bench::blockSize; ++i)
                limiter.process(block.left[(size_t)i], block.right[(size_t)i]);
        }
        else
        {
            for (int start = 0; start < bench::blockSize; start += framesPerCall)
                limiter.process(block.left.data() + start, block.right.data() + start, framesPerCall);
        }
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
} // namespace

static void SamplePeakLimiterSamplePeak(benchmark::State& state)
{
    runLimiter(state, false);
}
BENCHMARK(SamplePeakLimiterSamplePeak);

static void SamplePeakLimiterTruePeak(benchmark::State& state)
{
    runLimiter(state, true);
}
BENCHMARK(SamplePeakLimiterTruePeak);

static void SamplePeakLimiterSamplePeakPerFrame(benchmark::State& state)
{
    runLimiter(state, false, 1);
}
BENCHMARK(SamplePeakLimiterSamplePeakPerFrame);

static void SamplePeakLimiterTruePeakPerFrame(benchmark::State& state)
{
    runLimiter(state, true, 1);
}
BENCHMARK(SamplePeakLimiterTruePeakPerFrame);

static void SamplePeakLimiterSamplePeakSixteenFrameCalls(benchmark::State& state)
{
    runLimiter(state, false, 16);
}
BENCHMARK(SamplePeakLimiterSamplePeakSixteenFrameCalls);

static void SamplePeakLimiterTruePeakSixteenFrameCalls(benchmark::State& state)
{
    runLimiter(state, true, 16);
}
BENCHMARK(SamplePeakLimiterTruePeakSixteenFrameCalls);
