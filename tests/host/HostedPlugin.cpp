/*
 * Loads the first VST3 class found in a bundle through JUCE's VST3 format and wraps the instance
 * with the calls a host makes. Layout changes deactivate the plug-in first, and processing needs
 * prepare() beforehand. Latency and teardown run the message loop so that notifications the
 * wrapper posted are delivered. Saved state is an XML "VST3PluginState" whose "IComponent" child
 * holds the component's blob in base64; the two static helpers unwrap and build that form. Units
 * and program lists are read straight from the VST3 component's IUnitInfo, found through
 * component().
 */
#include "HostedPlugin.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

namespace quenlow::host
{
std::unique_ptr<HostedPlugin> HostedPlugin::load(const juce::File& bundle, juce::String& error)
{
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<HostedPlugin> hosted(new HostedPlugin());
    hosted->format = std::make_unique<juce::VST3PluginFormat>();

    juce::OwnedArray<juce::PluginDescription> types;
    hosted->format->findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
    {
        error = "no VST3 class found in " + bundle.getFullPathName();
        return nullptr;
    }

    // Only the first class scanned is used, even when the bundle holds several.
    hosted->pluginDescription = *types[0];
    hosted->plugin =
        hosted->format->createInstanceFromDescription(hosted->pluginDescription, 48000.0, 512, error);
    if (hosted->plugin == nullptr)
    {
        // Creation can fail without writing to error, so a fallback message keeps the promise that
        // error is set whenever nullptr is returned.
        if (error.isEmpty())
            error = "the instance could not be created";
        return nullptr;
    }

    // Delivers notifications posted during creation before the caller starts using the instance.
    dispatchPendingMessages();
    return hosted;
}

HostedPlugin::~HostedPlugin()
{
    // The instance is deactivated before it is destroyed, and notifications queued while it was
    // torn down are delivered afterwards.
    if (plugin != nullptr)
        plugin->releaseResources();
    plugin.reset();
    dispatchPendingMessages();
}

HostedPlugin::BusesLayout HostedPlugin::layoutWith(const juce::AudioChannelSet& mainInput,
                                                   const juce::AudioChannelSet& mainOutput,
                                                   const juce::AudioChannelSet& sidechain) const
{
    // Starting from the current layout keeps the plug-in's bus counts. For example, with two
    // inputs and two outputs, input 0 becomes mainInput, input 1 becomes sidechain, output 0
    // becomes mainOutput and output 1 is disabled.
    auto layout = plugin->getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference(i) = i == 0 ? mainInput : sidechain;
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference(i) = i == 0 ? mainOutput : juce::AudioChannelSet::disabled();
    return layout;
}

bool HostedPlugin::supports(const BusesLayout& layout)
{
    // The plug-in is released before the question is asked, so a prepared instance must be
    // prepared again before it processes.
    release();
    return plugin->checkBusesLayoutSupported(layout);
}

bool HostedPlugin::useLayout(const BusesLayout& layout)
{
    release();
    return plugin->setBusesLayout(layout);
}

void HostedPlugin::prepare(double sampleRate, int maximumBlockSize)
{
    plugin->setNonRealtime(false);
    plugin->prepareToPlay(sampleRate, maximumBlockSize);
}

void HostedPlugin::release()
{
    plugin->releaseResources();
}

int HostedPlugin::bufferChannels() const
{
    // The buffer is processed in place, so it needs the larger side. Stereo in plus a stereo
    // sidechain (4 inputs) against 2 outputs gives 4 channels.
    return std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
}

void HostedPlugin::process(juce::AudioBuffer<float>& buffer)
{
    plugin->processBlock(buffer, midi);
}

void HostedPlugin::setBypass(bool on)
{
    // Does nothing when the plug-in exposes no bypass parameter.
    if (auto* bypass = bypassParameter())
        bypass->setValueNotifyingHost(on ? 1.0f : 0.0f);
}

std::uint32_t HostedPlugin::vst3IdOf(const juce::AudioProcessorParameter& parameter)
{
    // JUCE's hosted parameters carry the VST3 ID as text, which is parsed as an integer here. Any
    // other parameter type yields 0xFFFFFFFF.
    if (auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(&parameter))
        return (std::uint32_t)hosted->getParameterID().getLargeIntValue();
    return 0xFFFFFFFFu;
}

std::vector<float> HostedPlugin::parameterValues() const
{
    std::vector<float> values;
    // Values follow getParameters() order, which setParameterValues relies on to pair them by
    // index.
    for (auto* parameter : plugin->getParameters())
        values.push_back(parameter->getValue());
    return values;
}

void HostedPlugin::setParameterValues(const std::vector<float>& values)
{
    const auto all = plugin->getParameters();
    // Stops at the shorter of the two lists, so surplus values or parameters are left alone.
    for (int i = 0; i < all.size() && i < (int)values.size(); ++i)
    {
        // Each change is bracketed in a gesture, as a host's automation would do it.
        all[i]->beginChangeGesture();
        all[i]->setValueNotifyingHost(values[(std::size_t)i]);
        all[i]->endChangeGesture();
    }
}

int HostedPlugin::latencySamples()
{
    // The wrapper announces a new latency through a restart notification that its message thread sends
    // when it gets to it: the host's figure is final once it agrees with the processor's own answer.
    if (auto* vstComponent = component())
    {
        // The processor interface is queried from the component itself, to compare the wrapper's
        // figure with the plug-in's own figure.
        Steinberg::FUnknownPtr<Steinberg::Vst::IAudioProcessor> processor(vstComponent);
        if (processor != nullptr)
            waitUntil([&] { return plugin->getLatencySamples() == (int)processor->getLatencySamples(); });
    }
    // Runs even without a VST3 component, so pending notifications are still delivered before the
    // figure is read.
    dispatchPendingMessages();
    return plugin->getLatencySamples();
}

juce::MemoryBlock HostedPlugin::saveState()
{
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    return state;
}

void HostedPlugin::restoreState(const juce::MemoryBlock& hostState)
{
    plugin->setStateInformation(hostState.getData(), (int)hostState.getSize());
}

juce::MemoryBlock HostedPlugin::componentStateOf(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    // Returns an empty block when the data is not JUCE's XML binary or has no "IComponent" child.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int)hostState.getSize()))
        if (auto* element = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(element->getAllSubText());
    return component;
}

juce::MemoryBlock HostedPlugin::hostStateFor(const void* componentState, std::size_t size)
{
    juce::XmlElement state("VST3PluginState");
    // This is the inverse of componentStateOf: the blob is stored base64-encoded under
    // "IComponent".
    state.createNewChildElement("IComponent")
        ->addTextElement(juce::MemoryBlock(componentState, size).toBase64Encoding());

    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(state, hostState);
    return hostState;
}

HostedPlugin::Units HostedPlugin::units() const
{
    Units result;
    auto* vstComponent = component();
    if (vstComponent == nullptr)
        return result;

    Steinberg::Vst::IUnitInfo* unitInfo = nullptr;
    // A successful queryInterface holds a reference, which is released only after both loops have
    // finished.
    if (vstComponent->queryInterface(Steinberg::Vst::IUnitInfo::iid, reinterpret_cast<void**>(&unitInfo)) !=
            Steinberg::kResultOk ||
        unitInfo == nullptr)
        return result;

    // String128 holds UTF-16 text, read up to its terminator.
    const auto text = [](const Steinberg::Vst::String128& s)
    {
        return juce::String(
            juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(s)));
    };

    // Set as soon as the interface answers, so a component with zero units still counts as
    // available.
    result.available = true;
    for (Steinberg::int32 i = 0; i < unitInfo->getUnitCount(); ++i)
    {
        Steinberg::Vst::UnitInfo info{};
        // Units whose info fails are skipped, so unitNames can be shorter than getUnitCount().
        if (unitInfo->getUnitInfo(i, info) == Steinberg::kResultOk)
            result.unitNames.add(text(info.name));
    }

    for (Steinberg::int32 i = 0; i < unitInfo->getProgramListCount(); ++i)
    {
        Steinberg::Vst::ProgramListInfo info{};
        if (unitInfo->getProgramListInfo(i, info) != Steinberg::kResultOk)
            continue;

        ProgramList list;
        list.name = text(info.name);
        for (Steinberg::int32 p = 0; p < info.programCount; ++p)
        {
            Steinberg::Vst::String128 name{};
            // Program names are looked up by the list's id, not by its index in the loop.
            if (unitInfo->getProgramName(info.id, p, name) == Steinberg::kResultOk)
                list.programs.add(text(name));
        }
        result.programLists.push_back(list);
    }

    unitInfo->release();
    return result;
}

Steinberg::Vst::IComponent* HostedPlugin::component() const
{
    // JUCE exposes the VST3 interfaces only through its extensions visitor. For a client that is
    // not VST3, found stays nullptr.
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override { found = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* found = nullptr;
    };

    Visitor visitor;
    plugin->getExtensions(visitor);
    return visitor.found;
}
} // namespace quenlow::host
