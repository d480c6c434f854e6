/*
 * Declares the width tool's name, kind, flags and parameter list. prepareToPlay and processBlock
 * forward to the single drovane::fx::Width engine held as a member.
 */
#pragma once

#include "effects/dsp/Width.h"
#include "framework/PluginKind.h"
#include "framework/VocalEditor.h"
#include "framework/VocalProcessor.h"

/*  The stereo-width tool's configuration of the processor: "Quenlow Width". */
struct WidthPlugin
{
    static constexpr PluginKind pluginKind = PluginKind::width;
    static constexpr const char* name = "Quenlow Width";
    static constexpr bool hasSidechain = false;
    /* With handlesBypass false, this struct declares no bypassed-processing method. */
    static constexpr bool handlesBypass = false;
    static constexpr bool hasTail = false;

    /* The enumerators index the parameters array, so their order must match its entries;
       numParameters sizes it. */
    enum Parameter
    {
        width,
        doubler,
        dbltime,
        detune,
        mono,
        out,
        numParameters
    };

    static constexpr std::array<ParameterDefinition, numParameters> parameters{
        floatParameter("width", "Width", 0.0f, 200.0f, 1.0f, 100.0f, "%"),
        floatParameter("doubler", "Doubler", 0.0f, 100.0f, 1.0f, 0.0f, "%"),
        floatParameter("dbltime", "Doubler delay", 5.0f, 40.0f, 0.1f, 15.0f, "ms"),
        floatParameter("detune", "Doubler detune", 0.0f, 30.0f, 0.1f, 8.0f, "cents"),
        floatParameter("mono", "Mono below (0 = off)", 0.0f, 500.0f, 1.0f, 0.0f, "Hz"),
        floatParameter("out", "Output", -24.0f, 24.0f, 0.1f, 0.0f, "dB"),
    };

    static VocalEditor::Setup editorSetup();

    void prepareToPlay(ProcessorShell& processor, double sampleRate, int maximumBlockSize);
    void processBlock(ProcessorShell& processor, juce::AudioBuffer<float>& mainBus,
                      juce::AudioBuffer<float>& buffer);

    /** The width tool's record from the host's current values. */
    static drovane::fx::Width::Parameters readParameters(const ProcessorShell& processor) noexcept;

    drovane::fx::Width widthEngine;
};

extern template class VocalProcessor<WidthPlugin>;
