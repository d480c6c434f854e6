#include "AudioRuns.h"
#include "Checks.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

/*  `editor-nan`: a host sends values that are not numbers to every parameter, through its automation
    and through a saved state, then opens the editor. The plug-in must keep every parameter finite, and
    the editor must open and keep answering its message loop; a knob fed a NaN once made the editor's
    value notifications re-trigger each other for ever, so a watchdog ends a hung run with a FAIL line
    instead of waiting for the test's time-out. */
namespace quenlow::host
{
namespace
{
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : thread(
              [this, seconds]
              {
                  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
                  while (! done && std::chrono::steady_clock::now() < end)
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  if (! done)
                  {
                      std::printf("FAILED: no answer within %d s while %s\n", seconds, stage.load());
                      std::fflush(stdout);
                      _exit(1);
                  }
              })
    {
    }
    ~Watchdog()
    {
        done = true;
        thread.join();
    }

    std::atomic<const char*> stage{ "starting" };

private:
    std::atomic<bool> done{ false };
    std::thread thread;
};

/** The first child of the saved state whose value is not a finite number, as "id = value"; empty when
    none. */
std::string nonFiniteSavedValue(HostedPlugin& plugin)
{
    const auto component = HostedPlugin::componentStateOf(plugin.saveState());
    auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize());
    if (xml == nullptr)
        return "the saved state does not parse";
    for (auto* param : xml->getChildIterator())
    {
        if (! param->hasAttribute("value"))
            continue;
        const auto text = param->getStringAttribute("value");
        if (! std::isfinite(text.getDoubleValue()) || text.containsIgnoreCase("nan") ||
            text.containsIgnoreCase("inf"))
            return (param->getStringAttribute("id") + " = " + text).toStdString();
    }
    return {};
}

void processBlocks(HostedPlugin& plugin, int numBlocks)
{
    juce::AudioBuffer<float> block(plugin.bufferChannels(), 512);
    for (int b = 0; b < numBlocks; ++b)
    {
        block.clear();
        plugin.process(block);
    }
}
} // namespace

int openEditorAfterNonFiniteValues(const juce::File& bundle)
{
    Watchdog watchdog(40);
    auto plugin = loadPrepared(bundle, 48000.0, 512);
    if (plugin == nullptr)
        return 1;
    const auto name = plugin->name().toStdString();

    // Automation: infinities, then NaN, at every parameter but "Bypass".
    watchdog.stage = "sending non-finite automation";
    const auto parameters = plugin->parameters();
    const int numParameters = parameters.size() - (plugin->bypassParameter() != nullptr ? 1 : 0);
    for (float value : { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN() })
    {
        for (int i = 0; i < numParameters; ++i)
            parameters[i]->setValue(value);
        processBlocks(*plugin, 2);
        pumpMessages(100);
    }
    // Problems are collected: the editor is opened in any case, since that is where a NaN used to hang.
    std::vector<std::string> problems;
    auto nonFinite = nonFiniteSavedValue(*plugin);
    if (! nonFinite.empty())
        problems.push_back("after non-finite automation the plug-in saves " + nonFinite);

    // A state: a child of another type for every parameter, with its ID and the value "nan".
    watchdog.stage = "restoring a state with non-finite values";
    const auto component = HostedPlugin::componentStateOf(plugin->saveState());
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), (int)component.getSize()))
    {
        juce::StringArray ids;
        for (auto* param : xml->getChildWithTagNameIterator("PARAM"))
            ids.add(param->getStringAttribute("id"));
        for (const auto& id : ids)
        {
            auto* foreign = new juce::XmlElement("SETTING");
            foreign->setAttribute("id", id);
            foreign->setAttribute("value", "nan");
            xml->insertChildElement(foreign, 0);
        }
        juce::MemoryBlock blob;
        juce::AudioProcessor::copyXmlToBinary(*xml, blob);
        plugin->restoreState(HostedPlugin::hostStateFor(blob.getData(), blob.getSize()));
        pumpMessages(100);
    }
    nonFinite = nonFiniteSavedValue(*plugin);
    if (! nonFinite.empty())
        problems.push_back("after a state with non-finite values the plug-in saves " + nonFinite);
    for (int i = 0; i < numParameters; ++i)
        if (! std::isfinite(parameters[i]->getValue()))
        {
            problems.push_back("after a state with non-finite values the host sees " +
                               parameters[i]->getName(64).toStdString() + " = " +
                               std::to_string(parameters[i]->getValue()));
            break;
        }

    watchdog.stage = "opening the editor";
    auto editor = ShownEditor::open(*plugin);
    if (editor == nullptr)
        return 1;

    // The editor must keep answering: a message posted behind its own arrives, again and again.
    watchdog.stage = "running the editor's message loop";
    int answered = 0;
    for (int round = 0; round < 10; ++round)
    {
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        juce::MessageManager::callAsync([arrived] { *arrived = true; });
        processBlocks(*plugin, 4);
        pumpMessages(100);
        answered += *arrived ? 1 : 0;
    }

    // Nor may any of its threads spin: a second with nothing to do must leave the process mostly idle.
    watchdog.stage = "idling with the editor open";
    const auto busySeconds = []
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return (double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec +
               1.0e-6 * (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto busyBefore = busySeconds();
    const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
    pumpMessages(1000);
    const auto busyShare =
        (busySeconds() - busyBefore) / (1.0e-3 * (juce::Time::getMillisecondCounterHiRes() - wallBefore));
    std::cout << name << ": the process was busy " << juce::String(100.0 * busyShare, 1)
              << " % of a second with the editor open and nothing to do" << std::endl;

    watchdog.stage = "closing the editor";
    editor.reset();
    pumpMessages(100);

    if (answered < 10)
        problems.push_back("the message loop answered " + std::to_string(answered) + " of 10 posts");
    if (busyShare > 0.7)
        problems.push_back("a thread kept the processor busy with the editor idle");
    for (const auto& problem : problems)
        std::cout << name << ": FAILED: " << problem << std::endl;
    if (! problems.empty())
        return 1;
    std::cout << name << ": non-finite automation and state values ignored; the editor opened and answered "
              << "every post" << std::endl;
    return 0;
}
} // namespace quenlow::host
