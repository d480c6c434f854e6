#include "BenchmarkSupport.h"

#include "eq/EqualiserPlugin.h"
#include "eq/ui/VocalEQDisplay.h"

#include <juce_events/juce_events.h>

namespace
{
/*  One frame of the equaliser display's plot while audio plays, at the size it has in the editor's
    default window; the traces come from a second of the vocal-like signal. An open editor draws this
    at the analyser's 24 Hz, so 100 us per frame cost 0.24 % of one core.

    StrokedTraces and ColumnTraces draw just the two traces, as stroked paths and column by column;
    PlotLayer is the plot's whole paint (backdrop, traces, legend, curve and handles). */
struct PlotFixture
{
    PlotFixture()
    {
        processor.setRateAndBufferSizeDetails(bench::sampleRate, bench::blockSize);
        processor.prepareToPlay(bench::sampleRate, bench::blockSize);
        display.setSize(1080, 239);

        bench::StereoBlock block;
        juce::AudioBuffer<float> buffer(block.channels, 2, bench::blockSize);
        juce::MidiBuffer midi;
        long long clock = 0;
        for (int tick = 0; tick < 24; ++tick)
        {
            for (int b = 0; b < 8; ++b)
            {
                block.fill(clock);
                processor.processBlock(buffer, midi);
            }
            display.getAnalyzer().update();
        }
    }

    juce::Rectangle<float> plot() const { return VocalEQDisplay::plotFor(display.getLocalBounds()); }

    juce::ScopedJuceInitialiser_GUI juce;
    VocalProcessor<EqualiserPlugin> processor;
    VocalEQDisplay display{ processor.valueTreeState, processor, processor.kind.spectrumCollector,
                            processor.kind.dynamicGainReduction };
};

void EqualiserPlotStrokedTraces(benchmark::State& state)
{
    PlotFixture fixture;
    const auto plot = fixture.plot();
    juce::Image image(juce::Image::RGB, fixture.display.getWidth(), fixture.display.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    for (auto _ : state)
        fixture.display.getAnalyzer().draw(g, plot);
}

void EqualiserPlotColumnTraces(benchmark::State& state)
{
    PlotFixture fixture;
    const auto plot = fixture.plot();
    juce::Image image(juce::Image::RGB, fixture.display.getWidth(), fixture.display.getHeight(), true,
                      juce::SoftwareImageType());
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readWrite);
    for (auto _ : state)
        fixture.display.getAnalyzer().drawTraces(pixels, {}, plot);
}

void EqualiserPlotLayer(benchmark::State& state)
{
    PlotFixture fixture;
    auto* layer = fixture.display.getChildComponent(0);
    juce::Image image(juce::Image::ARGB, layer->getWidth(), layer->getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    for (auto _ : state)
        layer->paintEntireComponent(g, false);
}
} // namespace

BENCHMARK(EqualiserPlotStrokedTraces);
BENCHMARK(EqualiserPlotColumnTraces);
BENCHMARK(EqualiserPlotLayer);
