#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

/*  The factory presets of every kind, compiled into every deliverable.

    A preset names only the parameters it changes; applying it returns every other parameter to its
    default, so a preset always produces the same complete setting. The lists are built once, on the
    first call of `catalog` from any thread, and are read-only afterwards.
*/
namespace quenlow::presets
{
struct Setting
{
    const char* parameterId;
    float value; ///< plain units; a choice parameter's index
};

struct Preset
{
    const char* id;
    const char* name;
    const char* description;
    std::vector<Setting> settings;
};

/** The list of a kind (1..10); any other number gives the empty list. */
const std::vector<Preset>& catalog(int kind);

/** Validates the preset against the state's parameters, then sets every parameter with host gestures,
    skipping those already within 1e-7 of their target. Returns false, changing nothing, when a setting
    names an unknown or repeated parameter or a non-finite or out-of-range value. Message thread. */
bool apply(juce::AudioProcessorValueTreeState& state, const Preset& preset);
} // namespace quenlow::presets
