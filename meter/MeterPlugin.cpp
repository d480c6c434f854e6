#include "meter/MeterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"
#include "framework/dsp/SampleRate.h"
#include "meter/ui/MeterVisual.h"

#include <algorithm>
#include <cmath>

void MeterPlugin::prepareToPlay(ProcessorShell&, double sampleRate, int)
{
    loudnessMeter.prepare(sampleRate);
}

void MeterPlugin::processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                               juce::AudioBuffer<float>& buffer)
{
    const int numSamples = buffer.getNumSamples();

    if (processor.resetRequested.exchange(false))
        loudnessMeter.reset();

    // A mono bus is measured as left with a silent right.
    loudnessMeter.process(mainBus.getReadPointer(0),
                          mainBus.getNumChannels() == 2 ? mainBus.getReadPointer(1) : nullptr, numSamples);

    processor.samplesUntilPublish -= numSamples;
    if (processor.samplesUntilPublish > 0)
        return;

    // The host's rate, not the meter's clamped one, held at 768 kHz, so a rate in the wrong unit
    // still publishes as often as 768 kHz would; with no rate known yet, or none that is finite,
    // every block publishes.
    const double rate = processor.getSampleRate();
    const double publishRate = std::isfinite(rate) ? std::min(rate, quenlow::highestSampleRate) : 0.0;
    processor.samplesUntilPublish = std::max(1, static_cast<int>(publishRate * 0.1));
    const auto reading = loudnessMeter.read();
    processor.publish(0, reading.momentaryLufs);
    processor.publish(1, reading.shortTermLufs);
    processor.publish(2, reading.integratedLufs);
    processor.publish(3, reading.samplePeakDb);
}

VocalEditor::Setup MeterPlugin::editorSetup()
{
    VocalEditor::Setup setup(pluginKind, 840, 360, 700, 320, 1200, 700,
                             "Loudness values are estimates. Peak reading measures digital samples.");

    setup.createViews = [](VocalEditor& editor)
    {
        editor.meterVisual = std::make_unique<MeterVisual>(editor.processorRef.meterReadings);
        editor.addAndMakeVisible(*editor.meterVisual);

        // The audio thread takes the request at the start of its next block; pressing twice before
        // then clears the measurement once.
        editor.actionButton.setButtonText("RESET MEASUREMENT");
        editor.actionButton.onClick = [&processor = editor.processorRef]
        { processor.resetRequested.exchange(true); };
        editor.addAndMakeVisible(editor.actionButton);
    };

    // No knobs: the display takes everything between the header and the bottom row.
    setup.layout = [](VocalEditor& editor)
    {
        const auto area = editor.layoutHeaderAndBottomRow();
        if (editor.meterVisual != nullptr)
            editor.meterVisual->setBounds(area.reduced(0, 6));
    };
    return setup;
}

template class VocalProcessor<MeterPlugin>;
