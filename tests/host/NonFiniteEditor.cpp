#include "AudioRuns.h"
#include "Checks.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"
#include "StallGuard.h"

#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

/*  `editor-nan`: a host sends values that are not numbers to every parameter, through its automation
    and through a saved state, then opens the editor. The plug-in must keep every parameter finite, and
    the editor must open and keep answering its message loop; a knob fed a NaN once made the editor's
    value notifications re-trigger each other for ever, so a stall guard ends a hung run with a FAIL line
    instead of waiting for the test's time-out. */
namespace quenlow::host
{
namespace
{
/** One thread of this process as /proc shows it: its CPU time, and how often it has blocked (waited of
    its own accord, on a lock, a condition, a poll or a sleep). */
struct ThreadActivity
{
    std::string name;
    unsigned long long cpuTicks = 0;
    unsigned long long blocked = 0;
};

std::map<std::string, ThreadActivity> threadActivity()
{
    std::map<std::string, ThreadActivity> threads;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
    {
        ThreadActivity activity;
        const auto stat = task.getChildFile("stat").loadFileAsString();
        const auto fields =
            juce::StringArray::fromTokens(stat.fromLastOccurrenceOf(")", false, false), " ", "");
        if (fields.size() < 13)
            continue;
        activity.name = stat.fromFirstOccurrenceOf("(", false, false)
                            .upToLastOccurrenceOf(")", false, false)
                            .toStdString();
        // utime and stime, the 14th and 15th fields of the line, the 12th and 13th after the name
        activity.cpuTicks =
            (unsigned long long)(fields[11].getLargeIntValue() + fields[12].getLargeIntValue());
        juce::StringArray status;
        status.addLines(task.getChildFile("status").loadFileAsString());
        for (const auto& line : status)
            if (line.startsWith("voluntary_ctxt_switches:"))
                activity.blocked = (unsigned long long)line.fromFirstOccurrenceOf(":", false, false)
                                       .trim()
                                       .getLargeIntValue();
        threads[task.getFileName().toStdString()] = activity;
    }
    return threads;
}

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
    StallGuard guard("FAILED: ");
    guard.enter("loading the plug-in");
    auto plugin = loadPrepared(bundle, 48000.0, 512);
    if (plugin == nullptr)
        return 1;
    const auto name = plugin->name().toStdString();

    // Automation: infinities, then NaN, at every parameter but "Bypass".
    guard.enter("sending non-finite automation");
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
    guard.enter("restoring a state with non-finite values");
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

    guard.enter("opening the editor");
    auto editor = ShownEditor::open(*plugin);
    if (editor == nullptr)
        return 1;

    // The editor must keep answering: a message posted behind its own arrives, again and again.
    guard.enter("running the editor's message loop");
    int answered = 0;
    for (int round = 0; round < 10; ++round)
    {
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        juce::MessageManager::callAsync([arrived] { *arrived = true; });
        processBlocks(*plugin, 4);
        if (! waitUntil([&arrived] { return arrived->load(); }))
            break;
        ++answered;
    }

    // Nor may any of its threads spin. With nothing to do, every thread waits again and again; one that
    // ran in the first of two seconds and did not wait once in both never stops. Judged by the count of
    // waits, which other work on the machine does not change, not by a share of the processor, which
    // it does.
    guard.enter("idling with the editor open");
    const auto before = threadActivity();
    pumpMessages(1000);
    const auto meanwhile = threadActivity();
    pumpMessages(1000);
    const auto after = threadActivity();
    std::string spinning;
    for (const auto& [id, first] : before)
    {
        const auto second = meanwhile.find(id), last = after.find(id);
        if (second != meanwhile.end() && last != after.end() && second->second.cpuTicks > first.cpuTicks &&
            last->second.blocked == first.blocked)
            spinning += (spinning.empty() ? "\"" : ", \"") + first.name + "\"";
    }

    guard.enter("closing the editor");
    editor.reset();
    pumpMessages(100);
    guard.leave();

    if (answered < 10)
        problems.push_back("the message loop answered " + std::to_string(answered) + " of 10 posts");
    if (! spinning.empty())
        problems.push_back("with the editor idle, a thread ran and did not wait once in 2 s: " + spinning);
    for (const auto& problem : problems)
        std::cout << name << ": FAILED: " << problem << std::endl;
    if (! problems.empty())
        return 1;
    std::cout << name << ": non-finite automation and state values ignored; the editor opened, answered "
              << "every post and, idle, left every thread waiting" << std::endl;
    return 0;
}
} // namespace quenlow::host
