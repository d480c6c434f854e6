#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstddef>

/*  A plug-in kind's parameters declared as data.

    Each kind keeps one constexpr table next to its processor configuration, in index order; the
    processor builds its parameter layout from it and the editor walks it for knobs. The IDs are
    what hosts store in their sessions and never change once shipped.
*/
struct ParameterDefinition
{
    enum class Type
    {
        floating, ///< built with `add`: linear, or skewed by the frequency rule
        skewed,   ///< a float with a skew of its own, built directly in the same form as `add`
        choice    ///< built with `choice`; `defaultValue` is the default index
    };

    static constexpr std::size_t maxChoices = 8;

    Type type;
    const char* id;
    const char* name;
    float minimum = 0.0f, maximum = 1.0f, interval = 0.0f, defaultValue = 0.0f;
    const char* label = "";
    float skew = 1.0f;
    std::array<const char*, maxChoices> choices{};

    /** Number of choices of a choice parameter. */
    constexpr int numChoices() const
    {
        int n = 0;
        while (n < (int)maxChoices && choices[(std::size_t)n] != nullptr)
            ++n;
        return n;
    }
};

constexpr ParameterDefinition floatParameter(const char* id, const char* name, float minimum, float maximum,
                                             float interval, float defaultValue, const char* label)
{
    return { ParameterDefinition::Type::floating,
             id,
             name,
             minimum,
             maximum,
             interval,
             defaultValue,
             label,
             1.0f,
             {} };
}

constexpr ParameterDefinition skewedParameter(const char* id, const char* name, float minimum, float maximum,
                                              float interval, float skew, float defaultValue,
                                              const char* label)
{
    return {
        ParameterDefinition::Type::skewed, id, name, minimum, maximum, interval, defaultValue, label, skew, {}
    };
}

constexpr ParameterDefinition
choiceParameter(const char* id, const char* name,
                std::array<const char*, ParameterDefinition::maxChoices> choices, int defaultIndex)
{
    return {
        ParameterDefinition::Type::choice, id, name, 0.0f, 0.0f, 1.0f, (float)defaultIndex, "", 1.0f, choices
    };
}

/** A view of one kind's table (JUCE 7 has no span). */
struct ParameterTable
{
    const ParameterDefinition* first = nullptr;
    std::size_t count = 0;

    template <std::size_t N>
    constexpr ParameterTable(const std::array<ParameterDefinition, N>& table) : first(table.data()), count(N)
    {
    }
    constexpr ParameterTable() = default;

    constexpr const ParameterDefinition* begin() const { return first; }
    constexpr const ParameterDefinition* end() const { return first + count; }
    constexpr std::size_t size() const { return count; }
    constexpr const ParameterDefinition& operator[](std::size_t i) const { return first[i]; }
};

/** Appends a float parameter with version hint 1. A range labelled exactly "Hz" whose maximum is above
    1000 is skewed so that the control's middle falls on sqrt(max(minimum, 20) * maximum). */
void add(juce::AudioProcessorValueTreeState::ParameterLayout& layout, const char* id, const char* name,
         float minimum, float maximum, float interval, float defaultValue, const char* label);

/** Appends a choice parameter with version hint 1. */
void choice(juce::AudioProcessorValueTreeState::ParameterLayout& layout, const char* id, const char* name,
            juce::StringArray choices, int defaultIndex);

/** The range `add` gives a float parameter (exposed so that tests and displays can check it). */
juce::NormalisableRange<float> frequencyAwareRange(float minimum, float maximum, float interval,
                                                   const char* label);

/** Builds a kind's whole layout from its table, in table order. */
juce::AudioProcessorValueTreeState::ParameterLayout createLayout(ParameterTable table);
