#include "BenchmarkSupport.h"

#include "dynamics/dsp/SamplePeakLimiter.h"

namespace
{
// Stereo limiting of a hot signal (+12 dB input gain, -1 dB ceiling) so that the gain law works
// on every block. perFrame drives the limiter one frame at a time, as the plug-in may do.
void runLimiter(benchmark::State& state, bool truePeak, bool perFrame)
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
        if (perFrame)
        {
            for (int i = 0; i < bench::blockSize; ++i)
                limiter.process(block.left[(size_t)i], block.right[(size_t)i]);
        }
        else
        {
            limiter.process(block.left.data(), block.right.data(), bench::blockSize);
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
    runLimiter(state, false, false);
}
BENCHMARK(SamplePeakLimiterSamplePeak);

static void SamplePeakLimiterTruePeak(benchmark::State& state)
{
    runLimiter(state, true, false);
}
BENCHMARK(SamplePeakLimiterTruePeak);

static void SamplePeakLimiterSamplePeakPerFrame(benchmark::State& state)
{
    runLimiter(state, false, true);
}
BENCHMARK(SamplePeakLimiterSamplePeakPerFrame);

static void SamplePeakLimiterTruePeakPerFrame(benchmark::State& state)
{
    runLimiter(state, true, true);
}
BENCHMARK(SamplePeakLimiterTruePeakPerFrame);
