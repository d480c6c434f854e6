#include "BenchmarkSupport.h"

#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/SmoothedBiquadStereo.h"

// One gliding bell on stereo audio: the unit every filtering class is built from, run as its
// stereo owners run it, both channels side by side, stepped every sample.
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
        drovane::SmoothedBiquadStereo stereo(unit);
        for (size_t i = 0; i < (size_t)bench::blockSize; ++i)
        {
            stereo.step();
            const auto y =
                stereo.process(drovane::SmoothedBiquadStereo::Float2{ block.left[i], block.right[i] });
            block.left[i] = y[0];
            block.right[i] = y[1];
        }
        stereo.store(unit);
        benchmark::DoNotOptimize(block.left.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(SmoothedBiquadStereoBell);
