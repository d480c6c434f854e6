#include "BenchmarkSupport.h"

#include "eq/dsp/ParametricEQ.h"

#include <algorithm>
#include <vector>

namespace
{
// Generating the test signal costs more than equalising it, so one second of it is rendered
// up front and each iteration only copies the next block in.
struct PrerenderedSignal
{
    static constexpr int numBlocks = static_cast<int>(bench::sampleRate) / bench::blockSize;
    std::vector<float> left, right;

    PrerenderedSignal()
    {
        bench::StereoBlock block;
        long long clock = 0;
        for (int b = 0; b < numBlocks; ++b)
        {
            block.fill(clock);
            left.insert(left.end(), block.left.begin(), block.left.end());
            right.insert(right.end(), block.right.begin(), block.right.end());
        }
    }

    void copyBlock(int index, bench::StereoBlock& into) const
    {
        const auto offset = static_cast<std::ptrdiff_t>(index) * bench::blockSize;
        std::copy_n(left.begin() + offset, bench::blockSize, into.left.begin());
        std::copy_n(right.begin() + offset, bench::blockSize, into.right.begin());
    }
};

drovane::ParametricEQ::Parameters allStagesWithOneDynamicBell()
{
    drovane::ParametricEQ::Parameters p;
    p.highPassOn = true;
    p.highPassFreq = 90.0f;
    p.lowPassOn = true;
    p.lowPassFreq = 16000.0f;
    p.lowShelfGain = 2.5f;
    p.bells[0] = { 250.0f, -3.0f, 1.2f };
    p.bells[1] = { 3300.0f, 4.0f, 2.0f };
    p.bells[2] = { 7000.0f, -2.0f, 3.0f };
    p.highShelfGain = 1.5f;
    p.outputDb = -1.0f;
    p.dynamics[1] = { true, -20.0f, 3.0f, 6.0f, 5.0f, 100.0f };
    return p;
}

drovane::ParametricEQ::Parameters allStagesStatic()
{
    auto p = allStagesWithOneDynamicBell();
    p.dynamics[1].enabled = false;
    return p;
}

drovane::ParametricEQ::Parameters allStagesWithThreeDynamicBells()
{
    auto p = allStagesWithOneDynamicBell();
    p.dynamics[0] = { true, -30.0f, 2.0f, 6.0f, 2.0f, 80.0f };
    p.dynamics[2] = { true, -35.0f, 4.0f, 9.0f, 1.0f, 60.0f };
    return p;
}

/** Settings held still, in blocks of state.range(0) samples taken in turn from the prerendered second. */
void runSteady(benchmark::State& state, const drovane::ParametricEQ::Parameters& p)
{
    const PrerenderedSignal signal;
    const int blockSize = static_cast<int>(state.range(0));
    const int numBlocks = static_cast<int>(signal.left.size()) / blockSize;
    drovane::ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(bench::sampleRate, 2);

    std::vector<float> left((size_t)blockSize), right((size_t)blockSize);
    float* channels[2]{ left.data(), right.data() };
    long long frames = 0;
    int index = 0;
    for (auto _ : state)
    {
        const auto offset = static_cast<std::ptrdiff_t>(index) * blockSize;
        std::copy_n(signal.left.begin() + offset, blockSize, left.begin());
        std::copy_n(signal.right.begin() + offset, blockSize, right.begin());
        index = (index + 1) % numBlocks;
        eq.setParameters(p);
        eq.process(channels, blockSize);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
        frames += blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
    state.counters["reduction_db"] = eq.getBandReduction(0) + eq.getBandReduction(1) + eq.getBandReduction(2);
}
} // namespace

// Every stage active (non-zero gains, high-pass and low-pass on) with one dynamic bell working.
static void ParametricEQStereoAllStages(benchmark::State& state)
{
    const PrerenderedSignal signal;
    const auto p = allStagesWithOneDynamicBell();
    drovane::ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(bench::sampleRate, 2);

    bench::StereoBlock block;
    long long frames = 0;
    int index = 0;
    for (auto _ : state)
    {
        signal.copyBlock(index, block);
        index = (index + 1) % PrerenderedSignal::numBlocks;
        eq.setParameters(p);
        eq.process(block.channels, bench::blockSize);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        benchmark::ClobberMemory();
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
    state.counters["reduction_db"] = eq.getBandReduction(1);
}
BENCHMARK(ParametricEQStereoAllStages);

// The heaviest load: every setting automated (so every section glides all the time), all three
// dynamic bells working from a stereo key, and band solo running.
static void ParametricEQStereoWorstCase(benchmark::State& state)
{
    const PrerenderedSignal signal;
    auto p = allStagesWithOneDynamicBell();
    p.dynamics[0] = { true, -30.0f, 2.0f, 6.0f, 2.0f, 80.0f };
    p.dynamics[2] = { true, -35.0f, 4.0f, 9.0f, 1.0f, 60.0f };
    drovane::ParametricEQ eq;
    eq.setParameters(p);
    eq.prepare(bench::sampleRate, 2);
    eq.selectSolo(3);

    bench::StereoBlock block, key;
    long long frames = 0;
    int index = 0;
    for (auto _ : state)
    {
        signal.copyBlock(index, block);
        signal.copyBlock((index + 7) % PrerenderedSignal::numBlocks, key);
        index = (index + 1) % PrerenderedSignal::numBlocks;
        p.lowShelfGain = index % 2 == 0 ? 2.5f : 2.6f;
        p.bells[1].freq = 3300.0f + static_cast<float>(index);
        p.highShelfFreq = 10000.0f - static_cast<float>(index);
        p.outputDb = index % 2 == 0 ? -1.0f : -1.1f;
        eq.setParameters(p);
        const float* keyChannels[2] = { key.left.data(), key.right.data() };
        eq.process(block.channels, 2, bench::blockSize, keyChannels);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        benchmark::ClobberMemory();
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
BENCHMARK(ParametricEQStereoWorstCase);

// Every stage active, no dynamic band: the equaliser as a static one, at the usual and at small blocks.
static void ParametricEQStereoStatic(benchmark::State& state)
{
    runSteady(state, allStagesStatic());
}
BENCHMARK(ParametricEQStereoStatic)->Arg(256)->Arg(16);

// Every stage active with all three dynamic bells working from the input.
static void ParametricEQStereoThreeDynamicBells(benchmark::State& state)
{
    runSteady(state, allStagesWithThreeDynamicBells());
}
BENCHMARK(ParametricEQStereoThreeDynamicBells)->Arg(256)->Arg(16);

// The settings of ParametricEQStereoAllStages (one dynamic bell) at small blocks.
static void ParametricEQStereoAllStagesSmallBlocks(benchmark::State& state)
{
    runSteady(state, allStagesWithOneDynamicBell());
}
BENCHMARK(ParametricEQStereoAllStagesSmallBlocks)->Arg(16);
