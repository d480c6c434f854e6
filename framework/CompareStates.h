#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

/*  The A/B comparison of two stored settings, and the saved form of a plug-in's state.

    Switching pushes the stored values to the parameters one by one with change gestures, so a
    host records a switch like a user edit. A save or restore can arrive on another thread while
    a switch runs, so the class keeps a mutex, a switching flag and a generation counter. The mutex
    guards only `slots`, `activeSlot`, `switching` and `generation`; it is held for short
    bookkeeping only, never while a parameter is set or the parameter tree is copied or replaced,
    and never on the audio thread.

    Threads: `switchTo` and `copyToOther` on the message thread; `copyStateForSave` and
    `restoreState` on whatever thread the host saves or restores from. The saved tree is the
    parameter tree with the record "QUENLOW_COMPARE" (version 1) as its last child.
*/
class CompareStates
{
public:
    struct Entry
    {
        juce::String paramID;
        juce::RangedAudioParameter* parameter = nullptr;
    };

    CompareStates(juce::AudioProcessorValueTreeState& state, juce::AudioProcessor& processor);
    ~CompareStates() = default;

    /** Makes slot 0 (A) or 1 (B) the active setting; any other number does nothing. */
    void switchTo(int slot);

    /** Makes both slots equal to the live values. */
    void copyToOther();

    /** A consistent copy of the parameter tree with the A/B record appended. */
    juce::ValueTree copyStateForSave();

    /** Takes a saved tree and returns true; one of another type is ignored, and false returned. */
    bool restoreState(juce::ValueTree state);

    // Helpers of the operations above; they take no lock.
    std::vector<float> captureLive() const;
    std::vector<float> fromTree(const juce::ValueTree& tree, bool startFromDefaults) const;
    void overwriteParameters(juce::ValueTree& tree, const std::vector<float>& values) const;
    void readSlot(const juce::ValueTree& slotTree, std::vector<float>& values) const;

    juce::AudioProcessorValueTreeState* valueTreeState;
    juce::Identifier stateType;
    std::vector<Entry> entries;
    std::mutex mutex;
    std::array<std::vector<float>, 2> slots;
    int activeSlot = 0;
    bool switching = false;
    std::uint64_t generation = 0;

private:
    int indexOf(const juce::String& paramID) const;
    float defaultOf(std::size_t entry) const;
    juce::ValueTree makeRecord(int active, const std::vector<float>& a, const std::vector<float>& b) const;
    juce::ValueTree keepKnownParameters(const juce::ValueTree& tree) const;

    JUCE_DECLARE_NON_COPYABLE(CompareStates)
};
