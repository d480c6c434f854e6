#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

/*  Helpers for the tests of the equaliser's views: synthetic mouse events, a recorder of what the
    host would see of parameter changes and gestures, and a bare processor whose parameter tree
    holds only the parameters a test names (to see how the views cope with missing ones). */
namespace testing_support
{
/** A mouse event at (x, y) in the component's own coordinates, as JUCE would deliver it. */
inline juce::MouseEvent mouseAt(juce::Component& component, float x, float y, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::Point<float> position(x, y);
    return juce::MouseEvent(
        juce::Desktop::getInstance().getMainMouseSource(), position, juce::ModifierKeys(),
        juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
        juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
        juce::MouseInputSource::defaultTiltY, &component, &component, now, position, now, clicks, false);
}

inline juce::MouseEvent mouseAt(juce::Component& component, juce::Point<float> p, int clicks = 1)
{
    return mouseAt(component, p.x, p.y, clicks);
}

/** Records, per parameter ID, the gestures begun and ended and the values sent to the host. */
class HostRecorder : private juce::AudioProcessorParameter::Listener
{
public:
    explicit HostRecorder(juce::AudioProcessor& p) : processor(p)
    {
        for (auto* parameter : processor.getParameters())
            parameter->addListener(this);
    }
    ~HostRecorder() override
    {
        for (auto* parameter : processor.getParameters())
            parameter->removeListener(this);
    }

    int begins(const std::string& id) const { return count(beginCounts, id); }
    int ends(const std::string& id) const { return count(endCounts, id); }
    int changes(const std::string& id) const { return count(changeCounts, id); }
    int totalBegins() const { return total(beginCounts); }
    int totalEnds() const { return total(endCounts); }
    int totalChanges() const { return total(changeCounts); }
    /** IDs in the order their changes arrived. */
    const std::vector<std::string>& changeOrder() const { return order; }

    /** True while every begun gesture has been ended, parameter by parameter. */
    bool balanced() const
    {
        for (const auto& [id, n] : beginCounts)
            if (ends(id) != n)
                return false;
        return totalBegins() == totalEnds();
    }

private:
    static int count(const std::map<std::string, int>& m, const std::string& id)
    {
        const auto it = m.find(id);
        return it == m.end() ? 0 : it->second;
    }
    static int total(const std::map<std::string, int>& m)
    {
        int n = 0;
        for (const auto& entry : m)
            n += entry.second;
        return n;
    }
    std::string idOf(int index) const
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]))
            return ranged->paramID.toStdString();
        return std::to_string(index);
    }
    void parameterValueChanged(int index, float) override
    {
        ++changeCounts[idOf(index)];
        order.push_back(idOf(index));
    }
    void parameterGestureChanged(int index, bool starting) override
    {
        ++(starting ? beginCounts : endCounts)[idOf(index)];
    }

    juce::AudioProcessor& processor;
    std::map<std::string, int> beginCounts, endCounts, changeCounts;
    std::vector<std::string> order;
};

/** A processor whose tree holds only the named float parameters (range -1000..30000, given default). */
class PartialTreeProcessor : public juce::AudioProcessor
{
public:
    explicit PartialTreeProcessor(const std::vector<std::pair<const char*, float>>& parameters)
        : state(*this, nullptr, "PARAMETERS", layoutOf(parameters))
    {
    }

    static juce::AudioProcessorValueTreeState::ParameterLayout
    layoutOf(const std::vector<std::pair<const char*, float>>& parameters)
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        for (const auto& [id, value] : parameters)
            layout.add(std::make_unique<juce::AudioParameterFloat>(
                juce::ParameterID(id, 1), id, juce::NormalisableRange<float>(-1000.0f, 30000.0f, 0.0f),
                value));
        return layout;
    }

    const juce::String getName() const override { return "partial"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    juce::AudioProcessorValueTreeState state;
};
} // namespace testing_support
