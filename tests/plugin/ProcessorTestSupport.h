#pragma once

#include "framework/ProcessorShell.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace testing_support
{
/** Puts the processor into a mono or stereo main layout, keeping its sidechain bus disabled. */
inline bool setMainLayout(juce::AudioProcessor& processor, int channels)
{
    auto layout = processor.getBusesLayout();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.getReference(0) = set;
    layout.outputBuses.getReference(0) = set;
    for (int i = 1; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference(i) = juce::AudioChannelSet::disabled();
    return processor.setBusesLayout(layout);
}

/** Programme-like test input: tones, noise, a silent stretch and a few full-scale samples. */
inline void fillProgramme(juce::AudioBuffer<float>& buffer, double sampleRate, long long& clock,
                          unsigned seed = 1)
{
    std::minstd_rand random(seed + (unsigned)clock);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++clock)
    {
        const double t = (double)clock / sampleRate;
        const bool silent = (clock / 2000) % 7 == 3;
        const float tone =
            (float)(0.4 * std::sin(6.283185307 * 220.0 * t) + 0.2 * std::sin(6.283185307 * 4100.0 * t));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float v = silent ? 0.0f : tone * (c == 0 ? 1.0f : 0.8f) + noise(random);
            if (clock % 5003 == 17)
                v = c == 0 ? 1.0f : -1.0f;
            buffer.setSample(c, i, v);
        }
    }
}

inline bool finiteAndNormal(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto kind = std::fpclassify(buffer.getSample(c, i));
            if (kind != FP_NORMAL && kind != FP_ZERO)
                return false;
        }
    return true;
}

inline bool identical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample(c, i) != b.getSample(c, i))
                return false;
    return true;
}

/** Sets parameter `index` to a normalised value the way a host would. */
inline void setNormalised(juce::AudioProcessor& processor, int index, float value)
{
    auto* parameter = processor.getParameters()[index];
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(value);
    parameter->endChangeGesture();
}
/** A bare processor over a parameter tree built from a layout, for tests of parameters and views
    that need no plug-in kind. */
class TreeProcessor : public juce::AudioProcessor
{
public:
    explicit TreeProcessor(juce::AudioProcessorValueTreeState::ParameterLayout layout)
        : state(*this, nullptr, "PARAMETERS", std::move(layout))
    {
    }

    const juce::String getName() const override { return "tree"; }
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

/** Fills every channel with NaN, infinities, a huge value, a subnormal and zeros in turn (round 3:
    silence), what a broken upstream plug-in or sidechain might send. */
inline void fillHostile(juce::AudioBuffer<float>& buffer, int round)
{
    const float hostile[] = { std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              1e30f,
                              1e-40f,
                              0.0f };
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(c, i, round == 3 ? 0.0f : hostile[(i + c + round) % 6]);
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
    /** Runs inside each change notification, on the thread that made the change. */
    std::function<void(int parameterIndex)> onChange;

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
        if (onChange)
            onChange(index);
    }
    void parameterGestureChanged(int index, bool starting) override
    {
        ++(starting ? beginCounts : endCounts)[idOf(index)];
    }

    juce::AudioProcessor& processor;
    std::map<std::string, int> beginCounts, endCounts, changeCounts;
    std::vector<std::string> order;
};
} // namespace testing_support
