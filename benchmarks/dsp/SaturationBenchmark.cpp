#include "BenchmarkSupport.h"

#include "effects/dsp/Saturation.h"

#include <algorithm>
#include <vector>

namespace
{
constexpr int oversampling = 4;
constexpr int engineBlockSize = bench::blockSize * oversampling;
constexpr int numBlocks = 64;

// The engine's input: host-rate audio held for four samples, standing in for the upsampled
// signal, generated before timing starts (its sines would cost more than the engine itself).
struct OversampledInput
{
    std::vector<float> left, right;

    OversampledInput()
    {
        bench::StereoBlock host;
        long long clock = 0;
        for (int b = 0; b < numBlocks; ++b)
        {
            host.fill(clock);
            for (int i = 0; i < engineBlockSize; ++i)
            {
                left.push_back(host.left[(size_t)(i / oversampling)]);
                right.push_back(host.right[(size_t)(i / oversampling)]);
            }
        }
    }
};

// The engine alone at four times the host rate, on the 1024-sample blocks that one 256-frame
// host block becomes. Frames are counted at the host rate. With `automated`, the drive moves
// every block, so the glides never come to rest and the level match is recomputed each time.
// With `callFrames` below the block size the block is handed over in calls of that many host
// frames, as a host with small blocks does (the record is handed over before each call).
void runEngine(benchmark::State& state, bool automated, int callFrames = bench::blockSize)
{
    drovane::fx::Saturation engine;
    drovane::fx::Saturation::Parameters p;
    p.mode = static_cast<int>(state.range(0));
    p.drive = 12.0f;
    p.tone = 3.0f;
    p.mix = 0.8f;
    engine.setParameters(p);
    engine.prepare(bench::sampleRate * oversampling, 2);

    static const OversampledInput input;
    std::vector<float> left(engineBlockSize), right(engineBlockSize);
    float* channels[2]{ left.data(), right.data() };
    long long frames = 0;
    size_t offset = 0;
    for (auto _ : state)
    {
        if (automated)
        {
            p.drive = p.drive > 18.0f ? 6.0f : p.drive + 0.1f;
            engine.setParameters(p);
        }
        std::copy_n(input.left.data() + offset, engineBlockSize, left.data());
        std::copy_n(input.right.data() + offset, engineBlockSize, right.data());
        offset = (offset + engineBlockSize) % input.left.size();
        const int callSize = callFrames * oversampling;
        for (int start = 0; start < engineBlockSize; start += callSize)
        {
            float* call[2]{ channels[0] + start, channels[1] + start };
            if (callSize < engineBlockSize)
                engine.setParameters(p);
            engine.process(call, static_cast<size_t>(callSize));
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}

void SaturationEngine(benchmark::State& state)
{
    runEngine(state, false);
}

void SaturationEngineAutomated(benchmark::State& state)
{
    runEngine(state, true);
}

// The steady case's 256 frames as sixteen calls of 16: the per-call work shows.
void SaturationEngineSixteenFrameCalls(benchmark::State& state)
{
    runEngine(state, false, 16);
}
} // namespace

BENCHMARK(SaturationEngine)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(SaturationEngineAutomated)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(SaturationEngineSixteenFrameCalls)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);
