#pragma once

#include "framework/CompareStates.h"
#include "framework/ParameterTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

/*  What every plug-in of the family shares as an audio processor: buses and accepted layouts,
    programs, MIDI answers, the parameter tree with its A/B record, the saved state, the values the
    editor reads, and the raw parameter pointers the audio thread reads.

    `VocalProcessor<Kind>` derives from it and adds the kind's own members and method bodies.

    Threads: the audio thread touches only `rawParameterValues` (loads), `meterReadings` (relaxed
    stores), `resetRequested` (exchange) and `firstBlockPending` (which prepareToPlay sets, never
    while a block runs); state saving and restoring may come from any thread and
    synchronise only through `compareStates`.

    As a VST3 client it names the sample rates it processes at, so that the wrapper refuses a host's
    set-up at any other rate instead of the kinds working at a rate of their own.
*/
class ProcessorShell : public juce::AudioProcessor, public juce::VST3ClientExtensions
{
public:
    /** The bus set: stereo "Input" and "Output", plus a disabled stereo "Sidechain" when asked. */
    static BusesProperties buses(bool withSidechain);

    ~ProcessorShell() override;

    void releaseResources() override {}

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    /** Whether the last setStateInformation took its state. A state that fails the saved-state reader's
        checks (cut short, damaged, not binary XML) or is not this family's tree changes nothing, and the
        VST3 wrapper then tells the host that it did not load. */
    bool wasLastStateTaken() const override { return lastStateTaken.load(std::memory_order_acquire); }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    /** 8 kHz ... 768 kHz, the rates every kind is made for (`quenlow::isSupportedSampleRate`). */
    bool isSampleRateSupported(double sampleRate) const override;

    /** The value of parameter `index` in plain units, as the audio thread reads it. */
    float raw(int index) const noexcept
    {
        return rawParameterValues[(std::size_t)index]->load(std::memory_order_relaxed);
    }

    /** True once, in the first block after prepareToPlay. A kind then moves its glides onto the
        host's current values at once: a fresh instance starts at its settings rather than gliding
        in from those it was prepared with (a host's parameter values and tempo may arrive only with
        the first block). Audio thread. */
    bool takeFirstBlock() noexcept
    {
        const bool first = firstBlockPending;
        firstBlockPending = false;
        return first;
    }

    /** Stores a display value; the editor reads it without a lock. */
    void publish(int element, float value) noexcept
    {
        meterReadings[(std::size_t)element].store(value, std::memory_order_relaxed);
    }

    juce::AudioProcessorValueTreeState valueTreeState;
    CompareStates compareStates;
    std::array<std::atomic<float>, 4> meterReadings;
    std::atomic<bool> resetRequested{ false };
    std::vector<std::atomic<float>*> rawParameterValues;
    int samplesUntilPublish = 0;
    bool firstBlockPending = false; ///< set by prepareToPlay, taken by the first block

    /** The value every display reading holds until something has been measured. */
    static constexpr float noReading = -200.0f;

protected:
    ProcessorShell(bool withSidechain, ParameterTable parameters);

    /** The constructor's last step: a pointer to every parameter's raw value, in index order. */
    void collectRawParameterValues();

private:
    const bool hasSidechain;
    std::atomic<bool> lastStateTaken{ true };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ProcessorShell)
};
