#include "BenchmarkSupport.h"

#include "effects/SaturationPlugin.h"

#include <juce_events/juce_events.h>

namespace
{
// The whole processBlock as a host calls it: parameter hand-over, the bypass ring, the 4x
// oversampler's round trip and the engine at 192 kHz. Frames are counted at the host rate.
void SaturationProcessBlock(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    VocalProcessor<SaturationPlugin> processor;

    const auto set = [&processor](int index, float plain)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(plain));
    };
    set(SaturationPlugin::mode, static_cast<float>(state.range(0)));
    set(SaturationPlugin::drive, 12.0f);
    set(SaturationPlugin::tone, 3.0f);
    set(SaturationPlugin::mix, 80.0f);

    processor.setRateAndBufferSizeDetails(bench::sampleRate, bench::blockSize);
    processor.prepareToPlay(bench::sampleRate, bench::blockSize);

    bench::StereoBlock block;
    juce::AudioBuffer<float> buffer(block.channels, 2, bench::blockSize);
    juce::MidiBuffer midi;
    long long clock = 0, frames = 0;
    for (auto _ : state)
    {
        block.fill(clock);
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(block.left.data());
        benchmark::DoNotOptimize(block.right.data());
        frames += bench::blockSize;
    }
    bench::reportRealtimeFactor(state, frames);
}
} // namespace

BENCHMARK(SaturationProcessBlock)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);
