#include "Commands.h"

#include "AudioRuns.h"
#include "Checks.h"
#include "HostedPlugin.h"
#include "Vst3Factory.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <iomanip>
#include <iostream>

namespace quenlow::host
{
namespace
{
std::string yesNo(bool b)
{
    return b ? "yes" : "no";
}

void printFactory(const juce::File& binary)
{
    const auto factory = readFactory(binary);
    std::cout << "Module: " << binary.getFullPathName() << "\n";
    if (! factory.error.empty())
    {
        std::cout << "Factory: could not be read: " << factory.error << "\n";
        return;
    }

    std::cout << "Factory: vendor \"" << factory.vendor << "\", URL \"" << factory.url << "\", e-mail \""
              << factory.email << "\", flags " << factory.flags << "\n";
    for (std::size_t i = 0; i < factory.classes.size(); ++i)
    {
        const auto& c = factory.classes[i];
        std::cout << "Class " << i << ": name \"" << c.name << "\", category \"" << c.category
                  << "\", sub-categories \"" << c.subCategories << "\", class flags " << c.classFlags
                  << ", cardinality 0x" << std::hex << std::uppercase << c.cardinality << std::dec
                  << ", vendor \"" << c.vendor << "\", version \"" << c.version << "\", SDK version \""
                  << c.sdkVersion << "\", class ID " << hexOf(c.classId) << "\n";
    }

    const auto symbols = readDefinedDynamicSymbols(binary);
    std::cout << "Exports:";
    if (! symbols.error.empty())
        std::cout << " (" << symbols.error << ")";
    for (const auto& name : symbols.defined)
        std::cout << " " << name;
    std::cout << "\n";
}

void printBuses(HostedPlugin& plugin)
{
    auto& instance = plugin.instance();
    auto* component = plugin.component();

    std::cout << "Buses:\n";
    for (bool isInput : { true, false })
    {
        for (int i = 0; i < instance.getBusCount(isInput); ++i)
        {
            const auto* bus = instance.getBus(isInput, i);
            std::string type = "?";
            if (component != nullptr)
            {
                Steinberg::Vst::BusInfo info{};
                if (component->getBusInfo(Steinberg::Vst::kAudio,
                                          isInput ? Steinberg::Vst::kInput : Steinberg::Vst::kOutput, i,
                                          info) == Steinberg::kResultOk)
                    type = info.busType == Steinberg::Vst::kMain ? "main" : "aux";
            }
            std::cout << "  " << (isInput ? "input " : "output ") << i << " \"" << bus->getName()
                      << "\": default layout " << bus->getDefaultLayout().getDescription()
                      << ", enabled by default " << yesNo(bus->isEnabledByDefault()) << ", now "
                      << bus->getCurrentLayout().getDescription() << ", VST3 bus type " << type << "\n";
        }
    }

    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* what;
        Set in, out, key;
    };
    const Case cases[] = {
        { "mono in/mono out", Set::mono(), Set::mono(), Set::disabled() },
        { "stereo in/stereo out", Set::stereo(), Set::stereo(), Set::disabled() },
        { "mono in/stereo out", Set::mono(), Set::stereo(), Set::disabled() },
        { "stereo in/mono out", Set::stereo(), Set::mono(), Set::disabled() },
        { "stereo + mono sidechain", Set::stereo(), Set::stereo(), Set::mono() },
        { "stereo + stereo sidechain", Set::stereo(), Set::stereo(), Set::stereo() },
        { "mono + mono sidechain", Set::mono(), Set::mono(), Set::mono() },
        { "mono + stereo sidechain", Set::mono(), Set::mono(), Set::stereo() },
    };

    const auto original = instance.getBusesLayout();
    std::cout << "Accepted layouts:";
    for (const auto& c : cases)
    {
        if (! c.key.isDisabled() && instance.getBusCount(true) < 2)
            continue;
        std::cout << "\n  " << std::left << std::setw(28) << c.what
                  << yesNo(plugin.supports(plugin.layoutWith(c.in, c.out, c.key)));
    }
    std::cout << "\n";
    plugin.useLayout(original);
}

void printParameters(HostedPlugin& plugin)
{
    const auto parameters = plugin.parameters();
    std::cout << "Parameters (" << parameters.size() << "):\n";
    std::cout << "  " << std::left << std::setw(4) << "#" << std::setw(12) << "VST3 ID" << std::setw(28)
              << "name" << std::setw(11) << "label" << std::setw(22) << "default" << std::setw(30) << "range"
              << "steps\n";

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto* p = parameters[i];
        const auto id = HostedPlugin::vst3IdOf(*p);
        const auto defaultValue = p->getDefaultValue();
        const auto defaultText = p->getText(defaultValue, 64) + " (" + juce::String(defaultValue, 6) + ")";
        const auto range = p->getText(0.0f, 64) + " .. " + p->getText(1.0f, 64);
        const auto steps = p->isDiscrete() ? juce::String(p->getNumSteps()) : juce::String("continuous");

        std::cout << "  " << std::left << std::setw(4) << i << "0x" << std::setw(10)
                  << juce::String::toHexString((juce::int64)id) << std::setw(28)
                  << ("\"" + p->getName(64) + "\"") << std::setw(11) << ("\"" + p->getLabel() + "\"")
                  << std::setw(22) << defaultText << std::setw(30) << range << steps << "\n";
    }
}
} // namespace

int printInfo(const juce::File& bundle)
{
    printFactory(moduleBinaryOf(bundle));

    juce::String error;
    setActivity("loading " + bundle.getFullPathName().toStdString());
    auto plugin = HostedPlugin::load(bundle, error);
    if (plugin == nullptr)
    {
        std::cout << "JUCE could not load the bundle: " << error << std::endl;
        return 1;
    }

    const auto& d = plugin->description();
    std::cout << "JUCE description: name \"" << d.name << "\", descriptive name \"" << d.descriptiveName
              << "\", manufacturer \"" << d.manufacturerName << "\", version \"" << d.version
              << "\", category \"" << d.category << "\", format " << d.pluginFormatName << ", instrument "
              << yesNo(d.isInstrument) << ", channels " << d.numInputChannels << " in / "
              << d.numOutputChannels << " out, unique ID 0x" << juce::String::toHexString(d.uniqueId) << "\n";

    setActivity("reading the buses");
    printBuses(*plugin);

    std::cout << "Latency:";
    for (double rate : checkedSampleRates())
    {
        plugin->release();
        plugin->prepare(rate, 512);
        std::cout << " " << plugin->latencySamples() << " samples at " << formatRate(rate) << ";";
    }
    std::cout << " (stereo, 512-sample blocks)\n";
    std::cout << "Tail: " << plugin->tailSeconds() << " s\n";

    const auto units = plugin->units();
    std::cout << "Units: " << units.unitNames.joinIntoString(", ") << "\n";
    for (const auto& list : units.programLists)
    {
        std::cout << "Program list \"" << list.name << "\" (" << list.programs.size() << "):";
        for (int i = 0; i < list.programs.size(); ++i)
            std::cout << " " << i << " \"" << list.programs[i] << "\"";
        std::cout << "\n";
    }
    std::cout << "Programs JUCE's host offers (a program-change parameter): "
              << plugin->instance().getNumPrograms() << "\n";

    printParameters(*plugin);
    std::cout << std::flush;
    return 0;
}

int runSmoke(const juce::Array<juce::File>& bundles)
{
    int failures = 0;
    for (const auto& bundle : bundles)
    {
        setActivity("smoke run of " + bundle.getFullPathName().toStdString());
        juce::String error;
        auto plugin = HostedPlugin::load(bundle, error);
        if (plugin == nullptr)
        {
            std::cout << bundle.getFileNameWithoutExtension() << ": FAILED to load: " << error << std::endl;
            ++failures;
            continue;
        }

        plugin->useLayout(
            plugin->layoutWith(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()));
        plugin->prepare(48000.0, 512);
        const int latency = plugin->latencySamples();
        const double tail = plugin->tailSeconds();

        StreamSetup setup;
        setup.sampleRate = 48000.0;
        setup.blockSize = 512;
        setup.numChannels = 2;
        setup.numSamples = 48000;
        const auto result = runStream(*plugin, setup);

        int c = 0, i = 0;
        const bool finite = ! findAbnormalSample(result.output, c, i);
        const bool ok = finite && result.counts.total() == 0;
        failures += ok ? 0 : 1;

        const int numParameters =
            plugin->parameters().size() - (plugin->bypassParameter() != nullptr ? 1 : 0);
        std::cout << plugin->name() << ": " << numParameters << " parameters + Bypass, latency " << latency
                  << " samples, tail " << tail << " s, ";
        if (ok)
            std::cout << "processing ok";
        else
            std::cout << "FAILED (" << (finite ? "" : "non-finite or subnormal output; ")
                      << result.counts.total() << " heap calls in processBlock)";
        std::cout << std::endl;
    }
    return failures == 0 ? 0 : 1;
}
} // namespace quenlow::host
