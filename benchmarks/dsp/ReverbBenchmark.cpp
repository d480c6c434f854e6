#include "EffectsBenchmarkSupport.h"

#include "effects/dsp/Reverb.h"

namespace
{
void runReverb(benchmark::State& state, const drovane::fx::Reverb::Parameters& parameters)
{
    drovane::fx::Reverb reverb;
    reverb.prepare(bench::sampleRate, 2);

    bench::PregeneratedInput input;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        input.next(block);
        reverb.setParameters(parameters);
        reverb.process(block.channels, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
} // namespace

// The default Plate, and the Spring type with its sixteen extra dispersion stages.
static void ReverbPlateStereo(benchmark::State& state)
{
    runReverb(state, {});
}
BENCHMARK(ReverbPlateStereo);

static void ReverbSpringStereo(benchmark::State& state)
{
    drovane::fx::Reverb::Parameters parameters;
    parameters.type = 3;
    parameters.mix = 0.4f;
    runReverb(state, parameters);
}
BENCHMARK(ReverbSpringStereo);
