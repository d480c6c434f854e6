#pragma once

#include <juce_core/juce_core.h>

/*  The sub-commands of quenlow-host; each returns the process exit code. `check` lives in Checks.h. */
namespace quenlow::host
{
/** Prints what a host sees of the bundle: the raw factory, JUCE's description, buses, latency, tail,
    programs and the parameter table. */
int printInfo(const juce::File& bundle);

/** One line per bundle: name, parameters, latency, tail and a short stereo 48 kHz processing run. */
int runSmoke(const juce::Array<juce::File>& bundles);

/** Opens the bundle's editor in a window through the VST3 view while audio plays, captures it from the X
    screen into `output` (PNG) and checks the picture: the editor's size, and not blank. Needs an X display
    and ImageMagick's `import`; Xlib must have been prepared with prepareXlibForEditors. */
int takeScreenshot(const juce::File& bundle, const juce::File& output);

/** Sends NaN and infinite values to every parameter through automation and through a saved state, checks
    that the plug-in saves only finite values, then opens its editor and checks that the message loop keeps
    answering. Needs an X display; Xlib must have been prepared with prepareXlibForEditors. */
int openEditorAfterNonFiniteValues(const juce::File& bundle);

/** Plays audio in real time and prints the process's CPU use with the bundle's editor closed and open,
    alternating for `rounds` rounds of `seconds` each, and the median difference: what the open editor
    costs, in per cent of one core. A measurement, not a check. Needs an X display; Xlib must have been
    prepared with prepareXlibForEditors. */
int measureEditorLoad(const juce::File& bundle, double seconds, int rounds);

/** Plays automation on every parameter in every block on fresh audio threads with the editor closed, open,
    and opened and closed again and again, and checks that process() makes no heap call and gives normal
    output; prints the lock calls per block of each stretch. Needs an X display; Xlib must have been prepared
    with prepareXlibForEditors. */
int checkEditorRealtime(const juce::File& bundle);

/** Opens `instances` instances of the bundle with their editors, plays automation on every parameter in
    every block on the host engine's audio threads with the transport running, while the main thread runs
    its loop (after keeping away from it for `starveMilliseconds` first), and checks that process() makes no
    heap call and never waits for a lock another thread holds, and that no call of the run loop stays
    long in the plug-in's message handling. Needs an X display; Xlib must have been prepared with
    prepareXlibForEditors. */
int checkEditorsUnderAutomation(const juce::File& bundle, int instances, int starveMilliseconds);
} // namespace quenlow::host
