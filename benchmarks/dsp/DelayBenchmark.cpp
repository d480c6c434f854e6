#include "EffectsBenchmarkSupport.h"

#include "effects/dsp/Delay.h"

namespace
{
void runDelay(benchmark::State& state, const drovane::fx::Delay::Parameters& parameters)
{
    drovane::fx::Delay delay;
    delay.prepare(bench::sampleRate, 2);

    bench::PregeneratedInput input;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        input.next(block);
        delay.setParameters(parameters);
        delay.process(block.channels, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
} // namespace

// The default stereo echo, and ping-pong with every per-sample extra on (wobble sine, two tanh).
static void DelayStereo(benchmark::State& state)
{
    runDelay(state, {});
}
BENCHMARK(DelayStereo);

static void DelayPingPongDrivenWobble(benchmark::State& state)
{
    drovane::fx::Delay::Parameters parameters;
    parameters.pingPong = true;
    parameters.drive = 0.6f;
    parameters.wobble = 0.5f;
    parameters.feedback = 0.6f;
    parameters.rightRatio = 1.5f;
    runDelay(state, parameters);
}
BENCHMARK(DelayPingPongDrivenWobble);
