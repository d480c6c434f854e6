#include "AudioRuns.h"
#include "Checks.h"
#include "Commands.h"
#include "HostedPlugin.h"
#include "LiveEditor.h"
#include "X11Support.h"

#include <cmath>
#include <iostream>
#include <set>

/*  `screenshot`: opens a bundle's editor the way a DAW does (through the VST3 view, inside a window of
    the host's own) and captures what the X server shows of it.

    A hosted editor draws into its own X window, which the plug-in's own JUCE creates inside the host's
    window, so a snapshot of the host's components would be blank: the picture is taken from the X root
    with ImageMagick's `import`, cropped to the editor's screen rectangle. */
namespace quenlow::host
{
namespace
{
/** Feeds the signal in 512-sample blocks while the message loop runs, as a playing host would. */
void playWhilePumping(HostedPlugin& plugin, int milliseconds, juce::AudioBuffer<float>& signal, int& position)
{
    const int blockSize = 512;
    juce::AudioBuffer<float> block(plugin.bufferChannels(), blockSize);
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
    {
        for (int b = 0; b < 4; ++b) // about 43 ms of audio
        {
            block.clear();
            for (int c = 0; c < std::min(2, block.getNumChannels()); ++c)
                block.copyFrom(c, 0, signal, c, position, blockSize);
            plugin.process(block);
            position = (position + blockSize) % (signal.getNumSamples() - blockSize);
        }
        pumpMessages(40);
    }
}

int distinctColours(const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            colours.insert(image.getPixelAt(x, y).getARGB());
    return (int)colours.size();
}

bool capture(juce::Rectangle<int> area, const juce::File& output, std::string& problem)
{
    output.deleteFile();
    output.getParentDirectory().createDirectory();
    juce::ChildProcess import;
    const juce::StringArray command{ "import",
                                     "-window",
                                     "root",
                                     "-crop",
                                     juce::String(area.getWidth()) + "x" + juce::String(area.getHeight()) +
                                         "+" + juce::String(area.getX()) + "+" + juce::String(area.getY()),
                                     "+repage",
                                     output.getFullPathName() };
    if (! import.start(command, juce::ChildProcess::wantStdErr))
    {
        problem = "ImageMagick's import could not be started";
        return false;
    }
    const auto messages = import.readAllProcessOutput();
    if (! import.waitForProcessToFinish(stallMilliseconds))
    {
        import.kill();
        problem = "import did not finish within " + std::to_string(stallMilliseconds / 1000) + " s";
        return false;
    }
    if (import.getExitCode() != 0)
    {
        problem = "import failed: " + messages.trim().toStdString();
        return false;
    }
    return true;
}
} // namespace

int takeScreenshot(const juce::File& bundle, const juce::File& output)
{
    setActivity("loading " + bundle.getFullPathName().toStdString());
    auto plugin = loadPrepared(bundle, 48000.0, 512);
    if (plugin == nullptr)
        return 1;
    auto signal = makeVoiceLikeSignal(96000, 48000.0);
    int position = 0;

    setActivity("opening the editor of " + plugin->name().toStdString());
    auto editor = ShownEditor::open(*plugin);
    if (editor == nullptr)
        return 1;

    // Let the plug-in create and map its window, then draw live values for a while. On a busy machine
    // the window can be mapped, placed or drawn late: the picture is taken again, with more live values
    // drawn in between, until it shows the whole editor drawn or the stall deadline passes.
    playWhilePumping(*plugin, 1500, signal, position);
    std::string problem;
    juce::Rectangle<int> area;
    const auto captured = [&]
    {
        area = editor->editor().getScreenBounds();
        const auto screen = juce::Desktop::getInstance().getDisplays().getTotalBounds(true);
        if (area.isEmpty() || ! screen.contains(area))
        {
            problem = "the editor's area " + area.toString().toStdString() + " is not on the screen " +
                      screen.toString().toStdString();
            return false;
        }

        setActivity("capturing the editor of " + plugin->name().toStdString());
        if (! capture(area, output, problem))
            return false;

        const auto image = juce::ImageFileFormat::loadFrom(output);
        if (! image.isValid())
        {
            problem = "no readable image at " + output.getFullPathName().toStdString();
            return false;
        }
        if (image.getWidth() != area.getWidth() || image.getHeight() != area.getHeight())
        {
            problem = "the image is " + std::to_string(image.getWidth()) + " x " +
                      std::to_string(image.getHeight()) + ", the editor " + std::to_string(area.getWidth()) +
                      " x " + std::to_string(area.getHeight());
            return false;
        }
        if (const int colours = distinctColours(image); colours < 20)
        {
            problem = "the image is blank (" + std::to_string(colours) + " colours)";
            return false;
        }
        return true;
    };
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + stallMilliseconds;
    bool ok = captured();
    while (! ok && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        playWhilePumping(*plugin, 500, signal, position);
        ok = captured();
    }

    editor.reset();
    pumpMessages(100);

    if (! ok)
    {
        std::cout << plugin->name() << ": FAILED: " << problem << std::endl;
        return 1;
    }
    std::cout << plugin->name() << ": editor " << area.getWidth() << " x " << area.getHeight()
              << " captured to " << output.getFullPathName() << " (" << xErrorsSeen() << " X errors ignored)"
              << std::endl;
    return 0;
}
} // namespace quenlow::host
