#include "framework/ProcessorShell.h"

#include "framework/SavedStateReader.h"
#include "framework/dsp/SampleRate.h"

ProcessorShell::BusesProperties ProcessorShell::buses(bool withSidechain)
{
    auto properties = BusesProperties()
                          .withInput("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput("Output", juce::AudioChannelSet::stereo(), true);
    if (withSidechain)
        properties = properties.withInput("Sidechain", juce::AudioChannelSet::stereo(), false);
    return properties;
}

ProcessorShell::ProcessorShell(bool withSidechain, ParameterTable parameters)
    : juce::AudioProcessor(buses(withSidechain)),
      valueTreeState(*this, nullptr, "PARAMETERS", createLayout(parameters)),
      compareStates(valueTreeState, *this), hasSidechain(withSidechain)
{
    for (auto& reading : meterReadings)
        reading.store(noReading, std::memory_order_relaxed);
}

ProcessorShell::~ProcessorShell() = default;

void ProcessorShell::collectRawParameterValues()
{
    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            rawParameterValues.push_back(valueTreeState.getRawParameterValue(ranged->getParameterID()));
}

const juce::String ProcessorShell::getProgramName(int index)
{
    return index == 0 ? juce::String("Default") : juce::String();
}

void ProcessorShell::getStateInformation(juce::MemoryBlock& destData)
{
    if (auto xml = compareStates.copyStateForSave().createXml())
        copyXmlToBinary(*xml, destData);
}

void ProcessorShell::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = SavedStateReader::read(data, sizeInBytes);
    const bool taken = xml != nullptr && compareStates.restoreState(juce::ValueTree::fromXml(*xml));
    lastStateTaken.store(taken, std::memory_order_release);
}

bool ProcessorShell::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto mainOutput = layouts.getMainOutputChannelSet();
    if (mainOutput != juce::AudioChannelSet::mono() && mainOutput != juce::AudioChannelSet::stereo())
        return false;

    if (layouts.getMainInputChannelSet() != mainOutput)
        return false;

    if (! hasSidechain || layouts.inputBuses.size() < 2)
        return true;

    const auto sidechain = layouts.getChannelSet(true, 1);
    return sidechain.isDisabled() || sidechain == juce::AudioChannelSet::mono() ||
           sidechain == juce::AudioChannelSet::stereo();
}

bool ProcessorShell::isSampleRateSupported(double sampleRate) const
{
    return quenlow::isSupportedSampleRate(sampleRate);
}
