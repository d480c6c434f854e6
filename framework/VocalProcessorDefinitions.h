#pragma once

// Member definitions of VocalProcessor<Kind>. Included only by the source file of each kind, which
// instantiates the processor for that kind once, in the core library.

#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

template <class Kind>
VocalProcessor<Kind>::VocalProcessor() : ProcessorShell(Kind::hasSidechain, Kind::parameters)
{
    collectRawParameterValues();
}

template <class Kind>
VocalProcessor<Kind>::~VocalProcessor() = default;

template <class Kind>
const juce::String VocalProcessor<Kind>::getName() const
{
    return Kind::name;
}

template <class Kind>
void VocalProcessor<Kind>::prepareToPlay(double sampleRate, int maximumBlockSize)
{
    kind.prepareToPlay(*this, sampleRate, maximumBlockSize);
    samplesUntilPublish = 0;
    firstBlockPending = true;
}

template <class Kind>
void VocalProcessor<Kind>::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    // The main bus in place: input and output share their channels under the accepted layouts.
    auto mainBus = getBusBuffer(buffer, false, 0);
    const int channels = mainBus.getNumChannels();
    if (channels != 1 && channels != 2)
        return;

    kind.processBlock(*this, mainBus, buffer);
}

template <class Kind>
void VocalProcessor<Kind>::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if constexpr (Kind::handlesBypass)
    {
        juce::ignoreUnused(midi);
        auto mainBus = getBusBuffer(buffer, false, 0);
        kind.processBlockBypassed(*this, mainBus);
    }
    else
    {
        juce::AudioProcessor::processBlockBypassed(buffer, midi);
    }
}

template <class Kind>
double VocalProcessor<Kind>::getTailLengthSeconds() const
{
    if constexpr (Kind::hasTail)
        return kind.getTailLengthSeconds(*this);
    else
        return 0.0;
}

template <class Kind>
juce::AudioProcessorEditor* VocalProcessor<Kind>::createEditor()
{
    return new VocalEditor(*this, Kind::editorSetup());
}
