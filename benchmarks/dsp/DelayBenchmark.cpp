#include "EffectsBenchmarkSupport.h"

#include "effects/dsp/Delay.h"

namespace
{
// callSize frames per call to process(): the whole block, or the block in equal pieces.
void runDelay(benchmark::State& state, const drovane::fx::Delay::Parameters& parameters,
              int callSize = bench::blockSize)
{
    drovane::fx::Delay delay;
    delay.prepare(bench::sampleRate, 2);

    bench::PregeneratedInput input;
    bench::StereoBlock block;
    long long frames = 0;
    for (auto _ : state)
    {
        input.next(block);
        for (int start = 0; start < bench::blockSize; start += callSize)
        {
            float* channels[2] = { block.left.data() + start, block.right.data() + start };
            delay.setParameters(parameters);
            delay.process(channels, static_cast<size_t>(callSize));
        }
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

// The same 256 frames as sixteen calls of 16: what a host with small buffers costs per call.
static void DelayStereoSixteenFrameCalls(benchmark::State& state)
{
    runDelay(state, {}, 16);
}
BENCHMARK(DelayStereoSixteenFrameCalls);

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
