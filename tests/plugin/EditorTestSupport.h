#pragma once

#include "framework/VocalEditor.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <memory>
#include <set>

namespace testing_support
{
/** Laid over (part of) a window, it is painted whenever that part is redrawn. */
struct PaintCounter : juce::Component
{
    PaintCounter() { setInterceptsMouseClicks(false, false); }
    void paint(juce::Graphics& g) override
    {
        ++paints;
        painted = painted.getUnion(g.getClipBounds());
    }
    void reset()
    {
        paints = 0;
        painted = {};
    }
    int paints = 0;
    juce::Rectangle<int> painted; ///< what the paints covered, to tell which view redrew
};

/** Counts the ticks of a timer as fast as the fastest of the views' own (20 to 30 Hz). JUCE's timer
    thread serves every timer that is due in one pass, so a stretch of the loop measured in these ticks
    gives each view as many chances to redraw, however late a busy machine delivers them. */
class TickCounter : private juce::Timer
{
public:
    TickCounter() { startTimerHz(30); }
    ~TickCounter() override { stopTimer(); }
    int ticks() const noexcept { return count; }

private:
    void timerCallback() override { ++count; }
    int count = 0;
};

/** Runs the message loop for `ticks` ticks of the views' timers, then paints at once what `window` was
    asked to repaint meanwhile, so that a redraw asked for in this stretch is counted in it. */
inline void runTicks(juce::Component& window, int ticks)
{
    TickCounter counter;
    waitUntil([&] { return counter.ticks() >= ticks; });
    if (auto* peer = window.getPeer())
        peer->performAnyPendingRepaintsNow();
}

/** Runs the loop until what `counter` covers goes unpainted for `quietTicks` ticks in a row; false if that
    never happens within the stall deadline. `counter` then holds what the last stretch painted. A view
    that redraws at its timer's rate is never quiet; a late first tick, or a window that another test maps
    over this one on a shared screen, is soon over. */
inline bool waitUntilQuiet(juce::Component& window, PaintCounter& counter, int quietTicks)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + stallMilliseconds;
    do
    {
        counter.reset();
        runTicks(window, quietTicks);
        if (counter.paints == 0)
            return true;
    } while (juce::Time::getMillisecondCounterHiRes() < end);
    return false;
}

/** Xlib's default handler ends the process on the errors a bare X server without a window manager
    reports for a new window's properties; a host ignores them, and so do the tests that show windows. */
inline void ignoreXErrors()
{
    using Handler = int (*)(void*, void*);
    if (void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setHandler = reinterpret_cast<Handler (*)(Handler)>(dlsym(x11, "XSetErrorHandler")))
            setHandler([](void*, void*) { return 0; });
}

/** Opens a processor's editor in-process, as a host would, and closes it on destruction. */
template <typename Processor>
std::unique_ptr<VocalEditor> openEditor(Processor& processor)
{
    auto* editor = dynamic_cast<VocalEditor*>(processor.createEditor());
    EXPECT_NE(editor, nullptr);
    return std::unique_ptr<VocalEditor>(editor);
}

/** Renders a component and writes it as a PNG under the build tree; returns the image. */
inline juce::Image renderToFile(juce::Component& component, const juce::String& name)
{
    auto image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile("screenshots");
    dir.createDirectory();
    const auto file = dir.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, out);
    return image;
}

/** Number of distinct colours in a coarse sample of the image: a blank render gives 1. */
inline int distinctColours(const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            colours.insert(image.getPixelAt(x, y).getARGB());
    return (int)colours.size();
}
} // namespace testing_support
