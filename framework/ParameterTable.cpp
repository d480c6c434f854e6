#include "framework/ParameterTable.h"

#include <cmath>
#include <cstring>

juce::NormalisableRange<float> frequencyAwareRange(float minimum, float maximum, float interval,
                                                   const char* label)
{
    juce::NormalisableRange<float> range(minimum, maximum, interval);

    if (std::strcmp(label, "Hz") == 0 && maximum > 1000.0f)
    {
        const float centre = std::sqrt(std::max(minimum, 20.0f) * maximum);
        range.skew = -0.6931472f / std::log((centre - minimum) / (maximum - minimum));
        range.symmetricSkew = false;
    }
    return range;
}

void add(juce::AudioProcessorValueTreeState::ParameterLayout& layout, const char* id, const char* name,
         float minimum, float maximum, float interval, float defaultValue, const char* label)
{
    layout.add(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID(id, 1), name, frequencyAwareRange(minimum, maximum, interval, label), defaultValue,
        juce::AudioParameterFloatAttributes().withLabel(label)));
}

void choice(juce::AudioProcessorValueTreeState::ParameterLayout& layout, const char* id, const char* name,
            juce::StringArray choices, int defaultIndex)
{
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID(id, 1), name,
                                                            std::move(choices), defaultIndex));
}

juce::AudioProcessorValueTreeState::ParameterLayout createLayout(ParameterTable table)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& spec : table)
    {
        switch (spec.type)
        {
            case ParameterSpec::Type::floating:
                add(layout, spec.id, spec.name, spec.minimum, spec.maximum, spec.interval, spec.defaultValue,
                    spec.label);
                break;

            case ParameterSpec::Type::skewed:
                layout.add(std::make_unique<juce::AudioParameterFloat>(
                    juce::ParameterID(spec.id, 1), spec.name,
                    juce::NormalisableRange<float>(spec.minimum, spec.maximum, spec.interval, spec.skew,
                                                   false),
                    spec.defaultValue, juce::AudioParameterFloatAttributes().withLabel(spec.label)));
                break;

            case ParameterSpec::Type::choice:
            {
                juce::StringArray choices;
                for (int i = 0; i < spec.numChoices(); ++i)
                    choices.add(spec.choices[(std::size_t)i]);
                choice(layout, spec.id, spec.name, choices, (int)spec.defaultValue);
                break;
            }
        }
    }
    return layout;
}
