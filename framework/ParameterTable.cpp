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

    for (const auto& definition : table)
    {
        switch (definition.type)
        {
            case ParameterDefinition::Type::floating:
                add(layout, definition.id, definition.name, definition.minimum, definition.maximum,
                    definition.interval, definition.defaultValue, definition.label);
                break;

            case ParameterDefinition::Type::skewed:
                layout.add(std::make_unique<juce::AudioParameterFloat>(
                    juce::ParameterID(definition.id, 1), definition.name,
                    juce::NormalisableRange<float>(definition.minimum, definition.maximum,
                                                   definition.interval, definition.skew, false),
                    definition.defaultValue,
                    juce::AudioParameterFloatAttributes().withLabel(definition.label)));
                break;

            case ParameterDefinition::Type::choice:
            {
                juce::StringArray choices;
                for (int i = 0; i < definition.numChoices(); ++i)
                    choices.add(definition.choices[(std::size_t)i]);
                choice(layout, definition.id, definition.name, choices, (int)definition.defaultValue);
                break;
            }
        }
    }
    return layout;
}
