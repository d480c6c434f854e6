#pragma once

#include "framework/ParameterTable.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

/*  What a host must find in each of the ten bundles: identity, buses and the parameter table that the
    kind declares in its configuration header. The tables are read from those headers (constexpr data
    only); how a table entry maps to normalised values is worked out here again, independently of the
    plug-ins' code, so the host compares against the declaration rather than against itself.
*/
namespace quenlow::host
{
struct ExpectedPlugin
{
    int kind;
    const char* name;
    const char* code; ///< the four-character plug-in code
    bool hasSidechain;
    ParameterTable parameters;
};

constexpr const char* expectedVendor = "Quenlow";
constexpr const char* expectedManufacturerCode = "Qnlw";
constexpr const char* expectedVersion = "0.2.2";
constexpr std::uint32_t bypassParameterId = 0x62797073; // "byps"

/** The ten plug-ins in kind order. */
const std::vector<ExpectedPlugin>& expectedPlugins();

/** The entry whose name is `name`, or nullptr. */
const ExpectedPlugin* findExpectedPlugin(const juce::String& name);

/** JUCE's VST3 parameter ID of a text ID: h = h * 31 + c over the characters, then & 0x7FFFFFFF. */
std::uint32_t vst3ParameterIdOf(const char* textId);

/** The range the table entry declares, as JUCE normalises it (the frequency rule included). */
juce::NormalisableRange<float> declaredRange(const ParameterDefinition& entry);

/** The declared default as a normalised value. */
float declaredDefaultNormalised(const ParameterDefinition& entry);

/** The number of steps a host sees: the choices of a choice parameter, 0 (continuous) otherwise. */
int declaredSteps(const ParameterDefinition& entry);
} // namespace quenlow::host
