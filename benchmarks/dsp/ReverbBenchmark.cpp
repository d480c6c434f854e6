#include "EffectsBenchmarkSupport.h"

#include "effects/dsp/Reverb.h"

namespace
{
// framesPerCall below the block size cuts each block into calls of that many frames, as a host with
// small blocks does: the per-call work then shows beside the per-frame work.
void runReverb(benchmark::State& state, const drovane::fx::Reverb::Parameters& parameters,
               size_t framesPerCall = bench::blockSize)
{
    drovane::fx::Reverb reverb;
    reverb.prepare(bench::sampleRate, 2);

    bench::PregeneratedInput input;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        input.next(block);
        for (size_t start = 0; start < bench::blockSize; start += framesPerCall)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            reverb.setParameters(parameters);
            reverb.process(channels, framesPerCall);
        }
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

static drovane::fx::Reverb::Parameters springSettings()
{
    drovane::fx::Reverb::Parameters parameters;
    parameters.type = 3;
    parameters.mix = 0.4f;
    return parameters;
}

static void ReverbSpringStereo(benchmark::State& state)
{
    runReverb(state, springSettings());
}
BENCHMARK(ReverbSpringStereo);

// The same two as a host with 16-sample blocks drives them.
static void ReverbPlateStereoSixteenFrameCalls(benchmark::State& state)
{
    runReverb(state, {}, 16);
}
BENCHMARK(ReverbPlateStereoSixteenFrameCalls);

static void ReverbSpringStereoSixteenFrameCalls(benchmark::State& state)
{
    runReverb(state, springSettings(), 16);
}
BENCHMARK(ReverbSpringStereoSixteenFrameCalls);
