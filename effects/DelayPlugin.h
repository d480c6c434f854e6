#pragma once

#include "effects/dsp/Delay.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The delay's configuration of the processor: "Quenlow Delay". With a note value selected, the
    delay time follows the host's tempo, asked anew every block; without a tempo above 20 BPM it
    falls back to the time parameter. Its tail, from time and feedback, is reported to the host. */
struct DelayPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::delay;
    static constexpr const char* name = "Quenlow Delay";
    static constexpr bool hasSidechain = false;
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = true;

    enum Parameter
    {
        time,
        note,
        feedback,
        mode,
        lowcut,
        highcut,
        drive,
        wobble,
        mix,
        rtime,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        skewedParameter("time", "Time", 1.0f, 2000.0f, 1.0f, 0.36482224f, 375.0f, "ms"),
        choiceParameter("note", "Sync",
                        { "Off (ms)", "1/2", "1/4", "1/8 dotted", "1/8", "1/4 triplet", "1/16" }, 0),
        floatParameter("feedback", "Feedback", 0.0f, 95.0f, 1.0f, 30.0f, "%"),
        choiceParameter("mode", "Mode", { "Stereo", "Ping-pong" }, 0),
        floatParameter("lowcut", "Low cut", 20.0f, 2000.0f, 1.0f, 150.0f, "Hz"),
        floatParameter("highcut", "High cut", 1000.0f, 20000.0f, 1.0f, 8000.0f, "Hz"),
        floatParameter("drive", "Drive", 0.0f, 100.0f, 1.0f, 0.0f, "%"),
        floatParameter("wobble", "Wobble", 0.0f, 100.0f, 1.0f, 0.0f, "%"),
        floatParameter("mix", "Mix", 0.0f, 100.0f, 1.0f, 25.0f, "%"),
        floatParameter("rtime", "Right time", 50.0f, 200.0f, 1.0f, 100.0f, "% of left"),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);
    double getTailLengthSeconds(const ProcessorShell& processor) const;

    /** The left delay time for this block, in ms: the note value at the host's tempo, or "time". */
    float delayTimeMs(ProcessorShell& processor) const;

    /** The delay's record from the host's current values and tempo. */
    drovane::fx::Delay::Parameters readParameters(ProcessorShell& processor) const;

    drovane::fx::Delay delayEngine;
};

extern template class VocalProcessor<DelayPlugin>;
