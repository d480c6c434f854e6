// A host with a glitching audio path: every bundle, at settings where it is working, is fed speech with a
// burst of bad samples and must be back to normal soon after the burst has gone.

#include "AudioRuns.h"
#include "Checks.h"

#include "framework/PluginKind.h"
#include "support/HostileInput.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quenlow::host
{
namespace
{
namespace hostile = testing_support::hostile;

struct Setting
{
    const char* id;
    float value; ///< in the parameter's own units; a choice's index
};

/** Settings at which each kind is working on the programme (around -20 dBFS speech). */
std::vector<Setting> workingSettings(PluginKind kind)
{
    switch (kind)
    {
        case PluginKind::equaliser: // a high-pass, a boost and a dynamic band reducing the sibilance
            return { { "hp", 60.0f },     { "b2g", 4.0f },      { "b3f", 6000.0f },
                     { "b3q", 2.0f },     { "d3on", 1.0f },     { "d3th", -40.0f },
                     { "d3ratio", 4.0f }, { "d3range", 12.0f }, { "d3attack", 2.0f } };
        case PluginKind::compressor:
            return { { "threshold", -36.0f }, { "ratio", 4.0f }, { "makeup", 6.0f } };
        case PluginKind::gate:
            return { { "threshold", -40.0f }, { "range", 40.0f } };
        case PluginKind::deEsser:
            return { { "threshold", -30.0f }, { "range", 12.0f } };
        case PluginKind::limiter:
            return { { "input", 18.0f }, { "ceiling", -1.0f }, { "truepeak", 1.0f } };
        case PluginKind::saturation:
            return { { "drive", 12.0f } };
        case PluginKind::width:
            return { { "width", 150.0f }, { "doubler", 60.0f }, { "mono", 150.0f } };
        case PluginKind::meter:
        case PluginKind::reverb: // the defaults: a plate of 1.6 s, 25 % wet
        case PluginKind::delay:  // the defaults: 375 ms, 30 % feedback, 25 % wet
            return {};
    }
    return {};
}

/** Kinds that may ring out what they received: for them the burst must have decayed to 20 dB below
    the programme 2.4 ... 2.9 s after it, rather than be gone 0.9 ... 1.0 s after it. */
bool ringsOut(PluginKind kind)
{
    return kind == PluginKind::reverb || kind == PluginKind::delay;
}

juce::AudioProcessorParameter* parameterWithId(HostedPlugin& plugin, const char* textId)
{
    for (auto* parameter : plugin.parameters())
        if (HostedPlugin::vst3IdOf(*parameter) == vst3ParameterIdOf(textId))
            return parameter;
    return nullptr;
}

std::vector<float> channelOf(const juce::AudioBuffer<float>& buffer, int channel)
{
    const auto* x = buffer.getReadPointer(channel);
    return { x, x + buffer.getNumSamples() };
}

std::string decibels(double value)
{
    if (value < -1000.0)
        return "identical";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", value);
    return text;
}
} // namespace

void checkHostileInput(CheckContext& context)
{
    const auto* expected = context.expected();
    if (expected == nullptr)
        return;
    const auto kind = (PluginKind)expected->kind;

    Findings findings(context.report, "hostile-input");
    juce::String error;
    auto plugin = context.loadFresh(error);
    if (! findings.expect(plugin != nullptr, "a second instance did not load: " + error.toStdString()))
    {
        findings.finish("");
        return;
    }

    for (const auto& setting : workingSettings(kind))
    {
        auto* parameter = parameterWithId(*plugin, setting.id);
        const auto entry =
            std::find_if(expected->parameters.begin(), expected->parameters.end(),
                         [&](const ParameterDefinition& e) { return std::string(e.id) == setting.id; });
        if (! findings.expect(parameter != nullptr && entry != expected->parameters.end(),
                              std::string("the parameter \"") + setting.id + "\" is missing"))
            continue;
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost(declaredRange(*entry).convertTo0to1(setting.value));
        parameter->endChangeGesture();
    }

    // Every run starts from a fresh preparation, as a host's does before playback; one block first hands
    // the settings over, so that no run starts with them gliding.
    const auto render = [&](const hostile::Stereo& signal, int length)
    {
        StreamSetup setup;
        setup.sampleRate = hostile::sampleRate;
        setup.blockSize = hostile::blockSize;
        setup.numChannels = 2;
        setup.numSamples = length;
        setup.signal = [&signal](int channels, int samples, double)
        {
            juce::AudioBuffer<float> buffer(channels, samples);
            buffer.copyFrom(0, 0, signal.left.data(), samples);
            buffer.copyFrom(1, 0, signal.right.data(), samples);
            return buffer;
        };
        std::string problem;
        if (! findings.expect(prepareFor(*plugin, hostile::sampleRate, 2, 0, hostile::blockSize, problem),
                              problem))
            return StreamResult{};
        return runStream(*plugin, setup);
    };

    const auto programme = hostile::speechLike(hostile::totalLength);
    setActivity("handing the working settings over");
    render(programme, hostile::blockSize);
    setActivity("rendering the clean programme");
    const auto clean = render(programme, hostile::totalLength);
    if (clean.output.getNumSamples() != hostile::totalLength)
    {
        findings.finish("");
        return;
    }
    const auto cleanLeft = channelOf(clean.output, 0), cleanRight = channelOf(clean.output, 1);

    // The settings must have the kind working: only the meter passes the programme through untouched.
    int channel = 0, index = 0;
    const bool untouched = ! findDifference(clean.output, clean.input, 0, channel, index);
    findings.expect(untouched == (kind == PluginKind::meter),
                    untouched ? "the settings leave the programme untouched"
                              : "the meter changed the programme");

    std::string summary;
    for (const auto& c : hostile::cases())
    {
        setActivity(std::string("rendering the programme with ") + c.name);
        const auto burst = render(hostile::withBurst(programme, c), hostile::totalLength);
        if (burst.output.getNumSamples() != hostile::totalLength)
            continue;
        const std::string where = std::string("after ") + c.name + ": ";

        if (findDifference(burst.output, clean.output, 0, channel, index,
                           [](int i) { return i < hostile::burstStart; }))
            findings.problem(where + "the output before the burst differs from the clean run at " +
                             sampleText(burst.output, channel, index));
        findings.expect(burst.counts.allocations == 0, where + std::to_string(burst.counts.allocations) +
                                                           " allocations on the audio thread");

        const juce::AudioBuffer<float> after(const_cast<float* const*>(burst.output.getArrayOfReadPointers()),
                                             2, c.end(), hostile::totalLength - c.end());
        if (findAbnormalSample(after, channel, index))
        {
            findings.problem(where + "the output is not finite or subnormal: " +
                             sampleText(after, channel, index) + " after the burst");
            continue;
        }

        const int from = c.end() + (ringsOut(kind) ? hostile::rungOutFrom : hostile::recoveredFrom);
        const int to = c.end() + (ringsOut(kind) ? hostile::rungOutTo : hostile::recoveredTo);
        const double limit = ringsOut(kind) ? -20.0 : -60.0;
        const double difference =
            std::max(hostile::differenceDb(channelOf(burst.output, 0), cleanLeft, from, to),
                     hostile::differenceDb(channelOf(burst.output, 1), cleanRight, from, to));
        findings.expect(difference <= limit,
                        where + "the output is " + decibels(difference) + " off the clean run " +
                            std::to_string(from - c.end()) + " ... " + std::to_string(to - c.end()) +
                            " samples after the burst (at most " + decibels(limit) + ")");
        summary += std::string(summary.empty() ? "" : ", ") + c.name + " " + decibels(difference);
    }

    findings.finish(std::string("speech with a burst of bad samples; ") +
                    (ringsOut(kind) ? "2.4 ... 2.9 s" : "0.9 ... 1.0 s") +
                    " after the burst the output is off the clean run by: " + summary);
}
} // namespace quenlow::host
