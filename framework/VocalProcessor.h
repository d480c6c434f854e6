#pragma once

#include "framework/ProcessorShell.h"

/*  The audio processor of every plug-in: the shared shell with one kind compiled in.

    `Kind` is a kind's processor configuration (for example `EqualiserPlugin`): its name, bus set,
    parameter table, its own members (signal processing and display data, held by value in `kind`)
    and the bodies of prepareToPlay, processBlock and, where a kind has them, processBlockBypassed
    and the tail length. The member functions are defined in VocalProcessorDefinitions.h and
    instantiated once per kind in the core library; a deliverable only names its kind.

    A Kind provides:
        static constexpr PluginKind pluginKind; static constexpr const char* name;
        static constexpr bool hasSidechain, handlesBypass, hasTail;
        static constexpr std::array<ParameterDefinition, N> parameters;
        void prepareToPlay (ProcessorShell&, double sampleRate, int maximumBlockSize);
        void processBlock (ProcessorShell&, juce::AudioBuffer<float>& mainBus, juce::AudioBuffer<float>&
   buffer); void processBlockBypassed (ProcessorShell&, juce::AudioBuffer<float>& mainBus);  // if
   handlesBypass double getTailLengthSeconds (const ProcessorShell&) const;                        // if
   hasTail
*/
template <class Kind>
class VocalProcessor final : public ProcessorShell
{
public:
    VocalProcessor();
    ~VocalProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay(double sampleRate, int maximumBlockSize) override;

    using juce::AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    using juce::AudioProcessor::processBlockBypassed;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    double getTailLengthSeconds() const override;

    juce::AudioProcessorEditor* createEditor() override;

    Kind kind;
};
