#include "X11Support.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>

namespace quenlow::host
{
namespace
{
std::atomic<int> errorCount{ 0 };

int reportXError(Display* display, XErrorEvent* event)
{
    // An embedded editor repeats the same harmless error at every repaint: report the first few only.
    if (++errorCount <= 3)
    {
        char text[256] = {};
        XGetErrorText(display, event->error_code, text, (int)sizeof(text));
        std::fprintf(stderr, "X error ignored: %s (request %d.%d)%s\n", text, (int)event->request_code,
                     (int)event->minor_code, errorCount == 3 ? "; further X errors are counted only" : "");
    }
    return 0;
}
} // namespace

bool xDisplayAvailable()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

void prepareXlibForEditors()
{
    XInitThreads();
    XSetErrorHandler(reportXError);
}

int xErrorsSeen()
{
    return errorCount.load();
}
} // namespace quenlow::host
