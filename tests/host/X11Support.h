#pragma once

/*  What a console host must do before it shows a plug-in's editor under X11, which JUCE does only for
    GUI applications: switch Xlib to thread-safe mode before any other Xlib call (the plug-in draws
    through its own connection and threads), and install an error handler that reports X errors instead
    of letting Xlib's default handler end the process (an embedded editor meets harmless BadAtom and
    BadWindow errors while it is created and destroyed). Kept apart from JUCE's headers, whose names
    clash with Xlib's. */
namespace quenlow::host
{
/** True when an X display can be opened (DISPLAY is set and answers). */
bool xDisplayAvailable();

/** XInitThreads and the tolerant error handler; call first thing, before JUCE starts. */
void prepareXlibForEditors();

/** Number of X errors the tolerant handler has seen so far. */
int xErrorsSeen();
} // namespace quenlow::host
