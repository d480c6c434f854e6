#include "ExpectedPlugins.h"

#include "plugins/PluginKinds.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace quenlow::host
{
namespace
{
struct Identity
{
    const char* name;
    const char* code;
};

// The deliverables' names and codes, as hosts store them in sessions.
constexpr Identity identities[] = {
    { "Quenlow EQ", "QnEq" },       { "Quenlow Compressor", "QnCo" }, { "Quenlow Gate", "QnGa" },
    { "Quenlow De-esser", "QnDe" }, { "Quenlow Limiter", "QnLi" },    { "Quenlow Meter", "QnMe" },
    { "Quenlow Reverb", "QnRv" },   { "Quenlow Delay", "QnDl" },      { "Quenlow Saturation", "QnSa" },
    { "Quenlow Width", "QnWd" },
};

template <int kind>
ExpectedPlugin makeExpected()
{
    using Kind = typename PluginOfKind<kind>::type;
    const auto& identity = identities[kind - 1];
    return { kind, identity.name, identity.code, Kind::hasSidechain, ParameterTable(Kind::parameters) };
}

template <int... kinds>
std::vector<ExpectedPlugin> makeAll(std::integer_sequence<int, kinds...>)
{
    return { makeExpected<kinds + 1>()... };
}
} // namespace

const std::vector<ExpectedPlugin>& expectedPlugins()
{
    static const auto all = makeAll(std::make_integer_sequence<int, 10>());
    return all;
}

const ExpectedPlugin* findExpectedPlugin(const juce::String& name)
{
    for (const auto& plugin : expectedPlugins())
        if (name == plugin.name)
            return &plugin;
    return nullptr;
}

std::uint32_t vst3ParameterIdOf(const char* textId)
{
    std::uint32_t h = 0;
    for (auto* c = reinterpret_cast<const unsigned char*>(textId); *c != 0; ++c)
        h = h * 31u + *c;
    return h & 0x7FFFFFFFu;
}

juce::NormalisableRange<float> declaredRange(const ParameterDefinition& entry)
{
    switch (entry.type)
    {
        case ParameterDefinition::Type::choice:
            return { 0.0f, (float)std::max(1, entry.numChoices() - 1), 1.0f };

        case ParameterDefinition::Type::skewed:
            return { entry.minimum, entry.maximum, entry.interval, entry.skew, false };

        case ParameterDefinition::Type::floating:
            break;
    }

    // A frequency range in Hz reaching above 1 kHz puts the control's middle on the geometric centre.
    juce::NormalisableRange<float> range(entry.minimum, entry.maximum, entry.interval);
    if (std::strcmp(entry.label, "Hz") == 0 && entry.maximum > 1000.0f)
    {
        const float centre = std::sqrt(std::max(entry.minimum, 20.0f) * entry.maximum);
        range.setSkewForCentre(centre);
    }
    return range;
}

float declaredDefaultNormalised(const ParameterDefinition& entry)
{
    return declaredRange(entry).convertTo0to1(entry.defaultValue);
}

int declaredSteps(const ParameterDefinition& entry)
{
    return entry.type == ParameterDefinition::Type::choice ? entry.numChoices() : 0;
}
} // namespace quenlow::host
