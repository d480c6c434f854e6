#include "framework/CompareStates.h"

#include <cmath>

namespace
{
const juce::Identifier paramType("PARAM");
const juce::Identifier idProperty("id");
const juce::Identifier valueProperty("value");
const juce::Identifier recordType("QUENLOW_COMPARE");
const juce::Identifier versionProperty("version");
const juce::Identifier activeProperty("active");
const juce::Identifier slotAType("A");
const juce::Identifier slotBType("B");
const juce::Identifier valueType("VALUE");
const juce::Identifier normalisedProperty("normalised");

constexpr int recordVersion = 1;
constexpr int maxSaveAttempts = 3;
constexpr float changeThreshold = 1.0e-7f;

float clampUnit(float v)
{
    return juce::jlimit(0.0f, 1.0f, v);
}
} // namespace

CompareStates::CompareStates(juce::AudioProcessorValueTreeState& state, juce::AudioProcessor& processor)
    : valueTreeState(&state), stateType(state.state.getType())
{
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p))
            if (state.getParameter(ranged->getParameterID()) == ranged)
                entries.push_back({ ranged->getParameterID(), ranged });

    const auto live = captureLive();
    slots[0] = live;
    slots[1] = live;
}

float CompareStates::defaultOf(std::size_t entry) const
{
    return clampUnit(entries[entry].parameter->getDefaultValue());
}

int CompareStates::indexOf(const juce::String& paramID) const
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].paramID == paramID)
            return (int)i;
    return -1;
}

std::vector<float> CompareStates::captureLive() const
{
    std::vector<float> values(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        const float v = entries[i].parameter->getValue();
        values[i] = std::isfinite(v) ? clampUnit(v) : entries[i].parameter->getDefaultValue();
    }
    return values;
}

void CompareStates::switchTo(int slot)
{
    if (slot != 0 && slot != 1)
        return;

    const auto live = captureLive();
    std::vector<float> target;
    std::uint64_t myGeneration = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (switching || slot == activeSlot)
            return;

        slots[(std::size_t)activeSlot] = live;
        target = slots[(std::size_t)slot];
        switching = true;
        myGeneration = ++generation;
    }

    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (! switching || generation != myGeneration)
                return; // a restore took over: its result stands
        }

        auto* parameter = entries[i].parameter;
        if (std::abs(parameter->getValue() - target[i]) > changeThreshold)
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(target[i]);
            parameter->endChangeGesture();
        }
    }

    const std::lock_guard<std::mutex> lock(mutex);
    if (switching && generation == myGeneration)
    {
        activeSlot = slot;
        switching = false;
        generation = myGeneration + 1;
    }
}

void CompareStates::copyToOther()
{
    const auto live = captureLive();
    const std::lock_guard<std::mutex> lock(mutex);
    if (switching)
        return;

    slots[0] = live;
    slots[1] = live;
    ++generation;
}

std::vector<float> CompareStates::fromTree(const juce::ValueTree& tree, bool startFromDefaults) const
{
    auto result = captureLive();
    if (startFromDefaults)
        for (std::size_t i = 0; i < entries.size(); ++i)
            result[i] = defaultOf(i);

    for (const auto& child : tree)
    {
        if (! child.hasType(paramType))
            continue;

        const int i = indexOf(child.getProperty(idProperty).toString());
        if (i < 0)
            continue;

        auto* parameter = entries[(std::size_t)i].parameter;
        const float fallback = parameter->convertFrom0to1(result[(std::size_t)i]);
        const float value = (float)child.getProperty(valueProperty, fallback);
        if (std::isfinite(value))
            result[(std::size_t)i] = clampUnit(parameter->convertTo0to1(value));
    }
    return result;
}

void CompareStates::overwriteParameters(juce::ValueTree& tree, const std::vector<float>& values) const
{
    for (auto child : tree)
    {
        if (! child.hasType(paramType))
            continue;

        const int i = indexOf(child.getProperty(idProperty).toString());
        if (i < 0 || (std::size_t)i >= values.size())
            continue;

        const float plain = entries[(std::size_t)i].parameter->convertFrom0to1(values[(std::size_t)i]);
        child.setProperty(valueProperty, (double)plain, nullptr);
    }
}

void CompareStates::readSlot(const juce::ValueTree& slotTree, std::vector<float>& values) const
{
    if (! slotTree.isValid())
        return;

    for (const auto& child : slotTree)
    {
        if (! child.hasType(valueType))
            continue;

        const int i = indexOf(child.getProperty(idProperty).toString());
        if (i < 0)
            continue;

        const float value = (float)child.getProperty(normalisedProperty, values[(std::size_t)i]);
        if (std::isfinite(value))
            values[(std::size_t)i] = clampUnit(value);
    }
}

juce::ValueTree CompareStates::makeRecord(int active, const std::vector<float>& a,
                                          const std::vector<float>& b) const
{
    juce::ValueTree record(recordType);
    record.setProperty(versionProperty, recordVersion, nullptr);
    record.setProperty(activeProperty, active, nullptr);

    for (const auto& [type, values] : { std::pair{ slotAType, &a }, std::pair{ slotBType, &b } })
    {
        juce::ValueTree slot(type);
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            juce::ValueTree value(valueType);
            value.setProperty(idProperty, entries[i].paramID, nullptr);
            value.setProperty(normalisedProperty, (double)(*values)[i], nullptr);
            slot.appendChild(value, nullptr);
        }
        record.appendChild(slot, nullptr);
    }
    return record;
}

juce::ValueTree CompareStates::copyStateForSave()
{
    juce::ValueTree result;
    std::vector<float> snapshotA, snapshotB;
    int active = 0;
    bool succeeded = false;

    for (int attempt = 0; attempt < maxSaveAttempts && ! succeeded; ++attempt)
    {
        std::uint64_t seen = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            seen = generation;
        }

        result = valueTreeState->copyState();
        const auto live = fromTree(result, false);

        const std::lock_guard<std::mutex> lock(mutex);
        if (generation != seen)
            continue;

        active = activeSlot;
        if (switching)
            overwriteParameters(result, slots[(std::size_t)active]); // the copy may be half old, half new
        else
            slots[(std::size_t)active] = live;

        snapshotA = slots[0];
        snapshotB = slots[1];
        succeeded = true;
    }

    if (! succeeded)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        active = activeSlot;
        snapshotA = slots[0];
        snapshotB = slots[1];
        overwriteParameters(result, slots[(std::size_t)active]);
    }

    for (auto existing = result.getChildWithName(recordType); existing.isValid();
         existing = result.getChildWithName(recordType))
        result.removeChild(existing, nullptr);

    result.appendChild(makeRecord(active, snapshotA, snapshotB), nullptr);
    return result;
}

juce::ValueTree CompareStates::keepKnownParameters(const juce::ValueTree& tree) const
{
    // Only what the saved form holds goes on: the first "PARAM" of each known parameter, with its
    // "id" and its first "value". The parameter tree applies any child whose "id" matches, whatever
    // its type, and keeps everything else for the next save, so junk would be re-saved for ever.
    juce::ValueTree kept(tree.getType());
    std::vector<bool> seen(entries.size(), false);
    for (const auto& child : tree)
    {
        if (! child.hasType(paramType))
            continue;

        const auto id = child.getProperty(idProperty).toString();
        const int i = indexOf(id);
        if (i < 0 || seen[(std::size_t)i])
            continue;
        seen[(std::size_t)i] = true;

        juce::ValueTree param(paramType);
        param.setProperty(idProperty, id, nullptr);
        if (child.hasProperty(valueProperty))
        {
            // A value that is not a finite number would go straight into the parameter.
            const auto& value = child.getProperty(valueProperty);
            if (std::isfinite((float)value))
                param.setProperty(valueProperty, value, nullptr);
            else
                param.setProperty(
                    valueProperty,
                    (double)entries[(std::size_t)i].parameter->convertFrom0to1(defaultOf((std::size_t)i)),
                    nullptr);
        }
        kept.appendChild(param, nullptr);
    }
    return kept;
}

bool CompareStates::restoreState(juce::ValueTree state)
{
    if (! state.isValid() || ! state.hasType(stateType))
        return false;

    const auto record = state.getChildWithName(recordType);
    auto copy = keepKnownParameters(state);

    const auto live = fromTree(copy, true);
    auto a = live, b = live;
    bool activeB = false;

    if (record.isValid() && (int)record.getProperty(versionProperty, 0) == recordVersion)
    {
        activeB = (int)record.getProperty(activeProperty, 0) == 1;
        readSlot(record.getChildWithName(slotAType), a);
        readSlot(record.getChildWithName(slotBType), b);
        (activeB ? b : a) = live;
    }

    std::uint64_t myGeneration = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        switching = true;
        myGeneration = ++generation;
        slots[0] = std::move(a);
        slots[1] = std::move(b);
        activeSlot = activeB ? 1 : 0;
    }

    valueTreeState->replaceState(copy);

    const std::lock_guard<std::mutex> lock(mutex);
    if (switching && generation == myGeneration)
    {
        switching = false;
        generation = myGeneration + 1;
    }
    return true;
}
