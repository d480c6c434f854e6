#include "meter/MeterPlugin.h"

#include "framework/VocalProcessorDefinitions.h"

#include <algorithm>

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

    const float* left = mainBus.getReadPointer(0);
    if (mainBus.getNumChannels() == 2)
    {
        const float* right = mainBus.getReadPointer(1);
        for (int i = 0; i < numSamples; ++i)
            loudnessMeter.process(left[i], right[i]);
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
            loudnessMeter.process(left[i], 0.0f);
    }

    processor.samplesUntilPublish -= numSamples;
    if (processor.samplesUntilPublish > 0)
        return;

    // The host's rate, not the meter's clamped one; with no rate known yet every block publishes.
    processor.samplesUntilPublish = std::max(1, static_cast<int>(processor.getSampleRate() * 0.1));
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
    return setup;
}

template class VocalProcessor<MeterPlugin>;
