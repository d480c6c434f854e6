#pragma once

#include "support/MessageLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Steinberg::Vst
{
class IComponent;
}

/*  One instance of a VST3 bundle, loaded and driven through JUCE's VST3 hosting the way a DAW drives
    it: layout, preparation, processing, the host-visible "Bypass" parameter, latency, tail and the
    saved state.

    The tool is a single-threaded host: every call, processing included, comes from the main thread,
    which is JUCE's message thread. Wrapper notifications that arrive asynchronously (latency, parameter
    info) are delivered by running its message loop (support/MessageLoop.h).
*/
namespace quenlow::host
{
// The message loop's waits, shared with the plug-in tests.
using testing_support::dispatchPendingMessages;
using testing_support::pumpMessages;
using testing_support::stallMilliseconds;
using testing_support::waitUntil;

class HostedPlugin
{
public:
    using BusesLayout = juce::AudioProcessor::BusesLayout;

    /** Scans the bundle and creates an instance of its first class; nullptr with `error` set on failure. */
    static std::unique_ptr<HostedPlugin> load(const juce::File& bundle, juce::String& error);
    ~HostedPlugin();

    juce::AudioPluginInstance& instance() noexcept { return *plugin; }
    const juce::PluginDescription& description() const noexcept { return pluginDescription; }
    juce::String name() const { return pluginDescription.name; }

    // Layouts -------------------------------------------------------------------------------------
    /** The current layout with the main input and output replaced and the further input buses set to
        `sidechain` (disabled unless given). */
    BusesLayout layoutWith(const juce::AudioChannelSet& mainInput, const juce::AudioChannelSet& mainOutput,
                           const juce::AudioChannelSet& sidechain = juce::AudioChannelSet::disabled()) const;
    /** Asks the plug-in whether it accepts the layout; deactivates it first, as a host must. */
    bool supports(const BusesLayout& layout);
    /** Applies the layout; deactivates first. */
    bool useLayout(const BusesLayout& layout);

    // Processing ----------------------------------------------------------------------------------
    void prepare(double sampleRate, int maximumBlockSize);
    void release();
    /** The number of channels a processing buffer needs under the current layout. */
    int bufferChannels() const;
    /** One whole processBlock call, as the host's audio callback makes it. */
    void process(juce::AudioBuffer<float>& buffer);

    // Parameters ----------------------------------------------------------------------------------
    juce::Array<juce::AudioProcessorParameter*> parameters() const { return plugin->getParameters(); }
    juce::AudioProcessorParameter* bypassParameter() const { return plugin->getBypassParameter(); }
    /** Switches the host-visible "Bypass" parameter as a host's automation would. */
    void setBypass(bool on);
    /** The VST3 parameter ID under which the host sees `parameter`. */
    static std::uint32_t vst3IdOf(const juce::AudioProcessorParameter& parameter);
    std::vector<float> parameterValues() const;
    void setParameterValues(const std::vector<float>& values);

    // Programs ------------------------------------------------------------------------------------
    struct ProgramList
    {
        juce::String name;
        juce::StringArray programs;
    };
    struct Units
    {
        bool available = false; ///< the component answers IUnitInfo
        juce::StringArray unitNames;
        std::vector<ProgramList> programLists;
    };
    /** The units and program lists the component reports (JUCE's host shows programs only when there is
        a program-change parameter, so they are read from the VST3 interface). */
    Units units() const;

    // Latency and tail ----------------------------------------------------------------------------
    /** The reported latency, after delivering pending notifications. */
    int latencySamples();
    double tailSeconds() const { return plugin->getTailLengthSeconds(); }

    // State ---------------------------------------------------------------------------------------
    /** The host's saved form (JUCE's "VST3PluginState" holding the component's getState). */
    juce::MemoryBlock saveState();
    void restoreState(const juce::MemoryBlock& hostState);
    /** The component's own blob inside a host state; empty when there is none. */
    static juce::MemoryBlock componentStateOf(const juce::MemoryBlock& hostState);
    /** A host state that hands exactly `componentState` to the component's setState. */
    static juce::MemoryBlock hostStateFor(const void* componentState, std::size_t size);

    /** The plug-in's processor component, for direct VST3 calls; nullptr if unavailable. */
    Steinberg::Vst::IComponent* component() const;

private:
    HostedPlugin() = default;

    std::unique_ptr<juce::VST3PluginFormat> format;
    juce::PluginDescription pluginDescription;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::MidiBuffer midi;
};
} // namespace quenlow::host
