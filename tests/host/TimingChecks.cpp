// The checks of audio in time: a latency-aligned bypass switched mid-stream, the delay's tempo sync, and
// a new instance's first block.

#include "AudioRuns.h"
#include "Checks.h"

#include "effects/DelayPlugin.h"
#include "effects/ReverbPlugin.h"
#include "effects/WidthPlugin.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace quenlow::host
{
namespace
{
constexpr double twoPi = 6.283185307179586;

constexpr int numPartials = 8;

double partialFrequency(int channel, int k)
{
    return 600.0 * std::pow(1.2, k) * (1.0 + 0.03 * channel);
}

/*  A quiet signal, about -28 dBFS, far below any limiting: eight partials between 600 Hz and 2.2 kHz,
    different in every channel. In that band an oversampler's half-band filters delay by close to
    their low-frequency latency and a 10 Hz DC blocker shifts nothing measurable, so the active output
    of a filtering plug-in follows its input by close to its reported latency. */
juce::AudioBuffer<float> quietPartials(int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> signal(numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
    {
        auto* x = signal.getWritePointer(c);
        for (int i = 0; i < numSamples; ++i)
        {
            double v = 0.0;
            for (int k = 0; k < numPartials; ++k)
                v += 0.02 * std::sin(twoPi * partialFrequency(c, k) * i / sampleRate + 0.7 * k + c);
            x[i] = (float)v;
        }
    }
    return signal;
}

/*  The delay, in samples and fractions of one, by which the output follows the quiet partials over
    [from, to): the input is aligned by `lag` whole samples, then the phase of the cross-spectrum of the
    Hann-windowed output and input at every partial gives the rest, weighted by the partial's level.
    (The cross-spectrum is the cross-correlation's transform: this is a correlation lag, refined.) A
    low-frequency transient, such as a DC blocker settling after a return from bypass, hardly reaches
    the partials' bins, and a whole sample lost or repeated moves the result by one. */
double delayOfPartials(const StreamResult& result, int from, int to, int lag, double sampleRate)
{
    from = std::max(from, lag);
    double weighted = 0.0, weights = 0.0;
    for (int c = 0; c < result.output.getNumChannels(); ++c)
    {
        const auto* y = result.output.getReadPointer(c);
        const auto* x = result.input.getReadPointer(c);
        for (int k = 0; k < numPartials; ++k)
        {
            const double w = twoPi * partialFrequency(c, k) / sampleRate;
            std::complex<double> out = 0.0, in = 0.0;
            for (int t = from; t < to; ++t)
            {
                const double hann = 0.5 - 0.5 * std::cos(twoPi * (t - from + 0.5) / (to - from));
                const auto e = std::polar(hann, -w * t);
                out += (double)y[t] * e;
                in += (double)x[t - lag] * e;
            }
            const double weight = std::norm(in);
            weighted += weight * -std::arg(out * std::conj(in)) / w;
            weights += weight;
        }
    }
    return lag + (weights > 0.0 ? weighted / weights : 0.0);
}

std::string samplesText(double samples)
{
    return juce::String(samples, 2).toStdString();
}

} // namespace

//==============================================================================
void checkAlignedBypass(CheckContext& context)
{
    const auto mode = context.options.alignedBypass;
    if (mode == AlignedBypass::unchecked)
        return;

    auto& plugin = *context.plugin();
    const bool exact = mode == AlignedBypass::exact;
    Findings findings(context.report, "aligned-bypass");

    // The window measured at each switch: a few periods of the signal's lowest partial.
    constexpr int window = 256;

    int switches = 0, windows = 0;
    double worstShift = 0.0;
    const std::vector<int> blockSizes =
        exact ? std::vector<int>{ 7, 64, 300, 512 } : std::vector<int>{ 64, 300, 512 };
    for (int channels : { 2, 1 })
    {
        for (int blockSize : blockSizes)
        {
            const double rate = 48000.0;
            const auto describe =
                std::string(channels == 1 ? "mono" : "stereo") + ", block " + std::to_string(blockSize);
            std::string problem;
            if (! findings.expect(prepareFor(plugin, rate, channels, 0, blockSize, problem), problem))
                continue;
            const int latency = plugin.latencySamples();
            if (! findings.expect(latency > 0, describe + ": the plug-in reports no latency"))
                continue;

            // Stretches of at least two blocks and one window, up to six blocks longer, active first.
            juce::Random random(2000 + channels * 10 + blockSize);
            const int shortestStretch = std::max(2, (window + blockSize - 1) / blockSize);
            std::vector<bool> pattern;
            bool state = false;
            while (pattern.size() < 4000)
            {
                const int stretch = shortestStretch + random.nextInt(7);
                for (int k = 0; k < stretch; ++k)
                    pattern.push_back(state);
                state = ! state;
            }

            StreamSetup setup;
            setup.sampleRate = rate;
            setup.blockSize = blockSize;
            setup.numChannels = channels;
            setup.numSamples = std::max(48000, 60 * blockSize);
            setup.signal = quietPartials;
            setup.bypassForBlock = [&pattern](int block)
            { return (bool)pattern[(std::size_t)block % pattern.size()]; };

            setActivity("switching the bypass on a quiet signal, " + describe);
            const auto result = runStream(plugin, setup);
            const auto& at = result.bypassedAt;
            const int length = result.output.getNumSamples();

            int c = 0, i = 0;
            if (findAbnormalSample(result.output, c, i))
                findings.problem(describe + ": " + sampleText(result.output, c, i));

            // From the first bypassed sample on, the bypassed output is the input L samples earlier.
            if (findDifference(result.output, result.input, latency, c, i,
                               [&](int n) { return (bool)at[(std::size_t)n]; }))
                findings.problem(describe + ": bypassed output is not the input delayed by " +
                                 std::to_string(latency) + ": " + differenceText(result, latency, c, i));

            std::vector<int> switchPoints;
            for (int n = 1; n < length; ++n)
                if (at[(std::size_t)n] != at[(std::size_t)n - 1])
                    switchPoints.push_back(n);
            switches += (int)switchPoints.size();

            if (exact)
            {
                // Below any limiting, active and bypassed output are one stream: the input delayed by L.
                if (findDifference(result.output, result.input, latency, c, i))
                    findings.problem(describe + ": the output is not the input delayed by " +
                                     std::to_string(latency) +
                                     " across the switches: " + differenceText(result, latency, c, i));
                continue;
            }

            // The active output's own delay, where it has long settled: the filters' delay in the
            // signal's band, which rounds to the reported latency.
            const int settledFrom = std::min(length / 2, 4096),
                      settledTo = std::min(length, settledFrom + 8192);
            setup.bypassForBlock = [](int) { return false; };
            setup.numSamples = settledTo;
            setActivity("measuring the active output's delay, " + describe);
            prepareFor(plugin, rate, channels, 0, blockSize, problem);
            const auto steady = runStream(plugin, setup);
            const double ownDelay = delayOfPartials(steady, settledFrom, settledTo, latency, rate);
            findings.expect(std::abs(ownDelay - latency) < 0.5,
                            describe + ": the active output is delayed by " + samplesText(ownDelay) +
                                " samples, which does not round to the reported " + std::to_string(latency));

            // Around every switch the active output keeps that delay: a gap or a repeat at the switch
            // would move it by the samples lost or repeated.
            for (const int s : switchPoints)
            {
                const bool resumes = ! at[(std::size_t)s];
                int from = s, to = s;
                if (resumes)
                    while (to < length && to - s < window && ! at[(std::size_t)to])
                        ++to;
                else
                    while (from > 0 && s - from < window && ! at[(std::size_t)from - 1])
                        --from;
                if (to - from < window)
                    continue;
                ++windows;
                const double delay = delayOfPartials(result, from, to, latency, rate);
                worstShift = std::max(worstShift, std::abs(delay - ownDelay));
                findings.expect(std::abs(delay - ownDelay) < 0.25,
                                describe + ": around the switch at sample " + std::to_string(s) +
                                    (resumes ? " (bypass off)" : " (bypass on)") +
                                    " the active output is delayed by " + samplesText(delay) +
                                    " samples, not " + samplesText(ownDelay));
            }
        }
    }
    plugin.setBypass(false);

    if (exact)
        findings.finish("quiet signal, bypass switched " + std::to_string(switches) +
                        " times (48 kHz, mono and stereo, blocks 7, 64, 300, 512): the whole output is the "
                        "input delayed by exactly the reported latency");
    else
        findings.finish(
            "quiet signal, bypass switched " + std::to_string(switches) +
            " times (48 kHz, mono and stereo, blocks 64, 300, 512): bypassed stretches are the "
            "input delayed by exactly the reported latency; around the switches the active output keeps its "
            "own delay (" +
            std::to_string(windows) + " windows, within " + samplesText(worstShift) + " samples)");
}

//==============================================================================
namespace
{
/** A host's transport reporting a fixed tempo. */
class FixedTempo : public juce::AudioPlayHead
{
public:
    explicit FixedTempo(double bpm) : bpm(bpm) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples(0);
        info.setIsPlaying(true);
        info.setBpm(bpm);
        return info;
    }

private:
    double bpm;
};

juce::AudioProcessorParameter* hostedParameter(HostedPlugin& plugin, const char* textId)
{
    for (auto* parameter : plugin.parameters())
        if (HostedPlugin::vst3IdOf(*parameter) == vst3ParameterIdOf(textId))
            return parameter;
    return nullptr;
}

void setHosted(juce::AudioProcessorParameter& parameter, float normalised)
{
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost(normalised);
    parameter.endChangeGesture();
}

const ParameterDefinition* entryOf(const char* textId)
{
    for (const auto& entry : DelayPlugin::parameters)
        if (std::string(entry.id) == textId)
            return &entry;
    return nullptr;
}
} // namespace

void checkTempo(CheckContext& context)
{
    if (context.expected()->kind != (int)DelayPlugin::pluginKind)
        return;

    Findings findings(context.report, "tempo");
    juce::String error;
    auto plugin = context.loadFresh(error);
    if (! findings.expect(plugin != nullptr, "a second instance did not load: " + error.toStdString()))
    {
        findings.finish("");
        return;
    }

    auto* note = hostedParameter(*plugin, "note");
    auto* mix = hostedParameter(*plugin, "mix");
    const auto* noteEntry = entryOf("note");
    const auto* timeEntry = entryOf("time");
    if (! findings.expect(note != nullptr && mix != nullptr && noteEntry != nullptr && timeEntry != nullptr,
                          "the \"note\" or \"mix\" parameter is missing"))
    {
        findings.finish("");
        return;
    }

    FixedTempo tempo(120.0);
    std::string summary;
    for (const double rate : { 48000.0, 96000.0 })
    {
        std::string problem;
        if (! findings.expect(prepareFor(*plugin, rate, 2, 0, 512, problem), problem))
            continue;

        // Wet only, one quarter note.
        setHosted(*mix, 1.0f);
        setHosted(*note, declaredRange(*noteEntry).convertTo0to1(2.0f)); // "1/4"

        struct Case
        {
            const char* name;
            juce::AudioPlayHead* playHead;
            double seconds;
        };
        for (const auto& c : { Case{ "at 120 BPM", &tempo, 0.5 },
                               Case{ "without a tempo", nullptr, timeEntry->defaultValue * 0.001 } })
        {
            plugin->instance().setPlayHead(c.playHead);

            // One block hands the settings and the tempo over; preparing again, as a host does before
            // playback, starts the delay on its new time rather than gliding there. Then one impulse.
            StreamSetup setup;
            setup.sampleRate = rate;
            setup.blockSize = 512;
            setup.numChannels = 2;
            setup.numSamples = 512;
            setup.signal = [](int channels, int samples, double)
            {
                juce::AudioBuffer<float> silence(channels, samples);
                silence.clear();
                return silence;
            };
            setActivity(std::string("handing the settings over, ") + c.name + " at " + formatRate(rate));
            runStream(*plugin, setup);
            if (! findings.expect(prepareFor(*plugin, rate, 2, 0, 512, problem), problem))
                continue;

            const int impulseAt = 1000;
            setup.numSamples = impulseAt + (int)(1.0 * rate);
            setup.signal = [impulseAt](int channels, int samples, double)
            {
                juce::AudioBuffer<float> signal(channels, samples);
                signal.clear();
                for (int ch = 0; ch < channels; ++ch)
                    signal.setSample(ch, impulseAt, 1.0f);
                return signal;
            };

            setActivity(std::string("finding the first echo, ") + c.name + " at " + formatRate(rate));
            const auto result = runStream(*plugin, setup);

            const int expected = (int)std::lround(c.seconds * rate);
            for (int ch = 0; ch < 2; ++ch)
            {
                int echo = -1;
                for (int t = impulseAt; t < setup.numSamples && echo < 0; ++t)
                    if (std::abs(result.output.getSample(ch, t)) > 0.5f)
                        echo = t - impulseAt;
                findings.expect(echo == expected, std::string(c.name) + " at " + formatRate(rate) +
                                                      ", channel " + std::to_string(ch) +
                                                      ": the first echo comes after " + std::to_string(echo) +
                                                      " samples, expected " + std::to_string(expected));
            }
            if (rate == 48000.0)
                summary += (summary.empty() ? "" : ", ") + std::to_string(expected) + " samples " + c.name;
        }
    }
    plugin->instance().setPlayHead(nullptr);
    findings.finish("with \"Sync\" at \"1/4\" and Mix 100 %, an impulse's first echo comes " + summary +
                    " (the \"Time\" default) at 48 kHz, and as many seconds later at 96 kHz");
}

//==============================================================================
namespace
{
struct FreshSetting
{
    const char* id;
    float plain;
};

struct FreshStart
{
    const char* name;
    int kind;
    std::vector<FreshSetting> settings;
    bool withTempo;
    double preRollSeconds;
    bool noise; ///< independent noise in each channel; an impulse at sample 0 otherwise
    int length;
    /** Empty when the output is as expected, otherwise what is wrong. */
    std::function<std::string(const StreamResult&)> check;
};

/** The first sample in [from, to) of either channel that is not exactly 0, or -1. */
int firstNonZero(const juce::AudioBuffer<float>& b, int from, int to)
{
    for (int i = from; i < to; ++i)
        for (int c = 0; c < b.getNumChannels(); ++c)
            if (b.getSample(c, i) != 0.0f)
                return i;
    return -1;
}

std::string silentBefore(const StreamResult& r, int end, const char* what)
{
    const int t = firstNonZero(r.output, 0, end);
    return t < 0 ? std::string()
                 : sampleText(r.output, r.output.getSample(0, t) != 0.0f ? 0 : 1, t) + " " + what;
}

std::string leftEqualsRight(const StreamResult& r)
{
    const float peak = r.input.getMagnitude(0, r.input.getNumSamples());
    for (int t = 0; t < r.output.getNumSamples(); ++t)
    {
        const float difference = std::abs(r.output.getSample(0, t) - r.output.getSample(1, t));
        if (difference > 1e-6f * peak)
            return "left and right differ by " + std::to_string(difference) + " at sample " +
                   std::to_string(t);
    }
    return {};
}

const std::vector<FreshStart>& freshStarts()
{
    static const std::vector<FreshStart> cases = {
        { "Sync 1/4 at 120 BPM, Mix 100 %",
          (int)DelayPlugin::pluginKind,
          { { "note", 2.0f }, { "mix", 100.0f } },
          true,
          0.0,
          false,
          25000,
          [](const StreamResult& r)
          {
              auto problem = silentBefore(r, 24000, "before the echo");
              if (problem.empty() &&
                  (r.output.getSample(0, 24000) != 1.0f || r.output.getSample(1, 24000) != 1.0f))
                  problem = "the echo is not at sample 24000: " + sampleText(r.output, 0, 24000);
              return problem;
          } },
        { "Mix 100 %, Pre-delay 100 ms",
          (int)ReverbPlugin::pluginKind,
          { { "mix", 100.0f }, { "predelay", 100.0f } },
          false,
          0.0,
          false,
          6000,
          [](const StreamResult& r) { return silentBefore(r, 4801, "before the pre-delay"); } },
        { "Mix 100 %, Pre-delay 100 ms, after 6 s",
          (int)ReverbPlugin::pluginKind,
          { { "mix", 100.0f }, { "predelay", 100.0f } },
          false,
          6.0,
          false,
          6000,
          [](const StreamResult& r) { return silentBefore(r, 4801, "before the pre-delay"); } },
        { "Width 0 %",
          (int)WidthPlugin::pluginKind,
          { { "width", 0.0f } },
          false,
          0.0,
          true,
          24000,
          leftEqualsRight },
    };
    return cases;
}
} // namespace

void checkFreshStart(CheckContext& context)
{
    const auto* expected = context.expected();
    Findings findings(context.report, "fresh-start");
    std::string summary;
    FixedTempo tempo(120.0);
    constexpr double rate = 48000.0;

    for (const auto& c : freshStarts())
    {
        if (c.kind != expected->kind)
            continue;

        // A new instance, prepared, then given its settings as a host's automation gives them: they
        // arrive with the first block, which must already run at them.
        juce::String error;
        auto plugin = context.loadFresh(error);
        std::string problem;
        if (! findings.expect(plugin != nullptr, "a second instance did not load: " + error.toStdString()) ||
            ! findings.expect(prepareFor(*plugin, rate, 2, 0, 512, problem), problem))
            continue;
        plugin->instance().setPlayHead(c.withTempo ? &tempo : nullptr);
        for (const auto& s : c.settings)
        {
            const ParameterDefinition* entry = nullptr;
            for (const auto& e : expected->parameters)
                if (std::string(e.id) == s.id)
                    entry = &e;
            auto* parameter = hostedParameter(*plugin, s.id);
            if (findings.expect(entry != nullptr && parameter != nullptr,
                                std::string("no parameter ") + s.id))
                setHosted(*parameter, declaredRange(*entry).convertTo0to1(s.plain));
        }

        StreamSetup setup;
        setup.sampleRate = rate;
        setup.blockSize = 512;
        setup.numChannels = 2;
        if (c.preRollSeconds > 0.0)
        {
            setup.numSamples = (int)(c.preRollSeconds * rate);
            setup.signal = [](int channels, int samples, double)
            {
                juce::AudioBuffer<float> silence(channels, samples);
                silence.clear();
                return silence;
            };
            setActivity(std::string("pre-roll of ") + c.name);
            runStream(*plugin, setup);
        }

        setup.numSamples = c.length;
        setup.signal = [noise = c.noise](int channels, int samples, double)
        {
            juce::AudioBuffer<float> signal(channels, samples);
            signal.clear();
            juce::Random random(7);
            for (int ch = 0; ch < channels; ++ch)
                for (int t = 0; t < samples; ++t)
                    signal.setSample(ch, t, noise ? random.nextFloat() - 0.5f : (t == 0 ? 1.0f : 0.0f));
            return signal;
        };
        setActivity(std::string("fresh start, ") + c.name);
        const auto result = runStream(*plugin, setup);
        plugin->instance().setPlayHead(nullptr);

        const auto wrong = c.check(result);
        if (findings.expect(wrong.empty(), std::string(c.name) + ": " + wrong))
            summary += (summary.empty() ? "" : "; ") + std::string(c.name);
    }

    if (! summary.empty() || ! findings.empty())
        findings.finish("a new instance runs its first block at the settings the host gives it (" + summary +
                        ")");
}
} // namespace quenlow::host
