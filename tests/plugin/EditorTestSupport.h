#pragma once

#include "framework/VocalEditor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <memory>
#include <set>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages); // JUCE's own Linux message pump
}

namespace testing_support
{
/** Runs the message loop for a while, as a host's message thread would (timers, async updates). */
inline void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

/** Runs the message loop until `done` holds or the limit passes; true if it held. For what a timer
    tick shows: on a busy machine (or under a sanitizer) the ticks come late, never early. */
template <typename Condition>
bool pumpMessagesUntil(Condition&& done, int limitMilliseconds = 3000)
{
    for (int waited = 0; ! done(); waited += 10)
    {
        if (waited >= limitMilliseconds)
            return false;
        pumpMessages(10);
    }
    return true;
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
