// quenlow-host: loads Quenlow VST3 bundles through JUCE's VST3 hosting and checks what a host sees.

#include "Checks.h"
#include "Commands.h"
#include "X11Support.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace
{
void printUsage()
{
    std::cerr << "usage:\n"
                 "  quenlow-host info <bundle>\n"
                 "  quenlow-host check <bundle> [--transparent] [--latency N | --latency RATE=N]...\n"
                 "                              [--tail SECONDS] [--aligned-bypass exact|filtered]\n"
                 "                              [--only CHECK,...] [--trace-allocations]\n"
                 "  quenlow-host smoke <bundle>...\n"
                 "  quenlow-host screenshot <bundle> <out.png>\n"
                 "  quenlow-host editor-nan <bundle>\n"
                 "  quenlow-host editor-realtime <bundle>\n"
                 "  quenlow-host editors-realtime <bundle> <instances> [ms the UI thread stays away]\n"
                 "  quenlow-host editor-load <bundle> [seconds per stretch, 5] [rounds, 5]\n"
                 "checks:";
    for (const auto& check : quenlow::host::allChecks())
        std::cerr << " " << check.name;
    std::cerr << "\n(text-memcheck and render-memcheck, under valgrind, run only when --only names them)"
                 "\n--latency N checks N samples at 48 kHz; exit code 0 when every check passed.\n";
}

/*  Passes JUCE's assertion reports on, except one that JUCE's own VST3 client causes on Linux: with no
    editor open it has no host run loop, so it asks for a component restart (a latency change, say)
    from its internal message thread, and JUCE's host side asserts that it was not its own message
    thread. JUCE documents this case as one it copes with; it is reported as information. */
class AssertionFilter : public juce::Logger
{
public:
    void logMessage(const juce::String& message) override
    {
        if (message ==
            "JUCE Assertion failure in juce_VST3PluginFormat.cpp:3635") // restartComponent, JUCE 7.0.5
            std::cout
                << "INFO component restart requested off the host's message thread (JUCE's Linux client)\n";
        else
            std::cerr << message << std::endl;
    }
};

/** The exit code CTest counts as a skipped test. */
constexpr int skippedExitCode = 77;

juce::File argumentFile(const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path));
}
} // namespace

int main(int argc, char** argv)
{
    // One case of the host-contract check, in the process the check started for it: it talks to the
    // plug-in through the raw VST3 interfaces only, so neither JUCE nor the crash reporter is set up.
    if (argc == 4 && std::string(argv[1]) == quenlow::host::contractCaseCommand)
        return quenlow::host::runContractCase(argv[2], argv[3]);

    // Results go to stdout line by line, so a crash report follows the last finished line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quenlow::host::installCrashReporter();

    if (argc < 3)
    {
        printUsage();
        return 2;
    }

    const std::string command = argv[1];
    // An editor needs Xlib prepared before JUCE or the plug-in makes their first X call.
    const bool wantsEditor = command == "screenshot" || command == "editor-nan" || command == "editor-load" ||
                             command == "editor-realtime" || command == "editors-realtime";
    if (wantsEditor)
    {
        quenlow::host::prepareXlibForEditors();
        if (! quenlow::host::xDisplayAvailable())
        {
            std::cout << "SKIPPED: no X display to show the editor on (run under xvfb-run)" << std::endl;
            return skippedExitCode;
        }
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    AssertionFilter assertionFilter;
    juce::Logger::setCurrentLogger(&assertionFilter);
    const struct ResetLogger
    {
        ~ResetLogger() { juce::Logger::setCurrentLogger(nullptr); }
    } resetLogger;

    if (command == "info" && argc == 3)
        return quenlow::host::printInfo(argumentFile(argv[2]));

    if (command == "check")
    {
        quenlow::host::Options options;
        std::string error;
        if (! quenlow::host::parseOptions(std::vector<std::string>(argv + 3, argv + argc), options, error))
        {
            std::cerr << error << "\n";
            printUsage();
            return 2;
        }
        return quenlow::host::runChecks(argumentFile(argv[2]), options);
    }

    if (command == "smoke")
    {
        juce::Array<juce::File> bundles;
        for (int i = 2; i < argc; ++i)
            bundles.add(argumentFile(argv[i]));
        return quenlow::host::runSmoke(bundles);
    }

    if (command == "screenshot" && argc == 4)
        return quenlow::host::takeScreenshot(argumentFile(argv[2]), argumentFile(argv[3]));

    if (command == "editor-nan" && argc == 3)
        return quenlow::host::openEditorAfterNonFiniteValues(argumentFile(argv[2]));

    if (command == "editor-realtime" && argc == 3)
        return quenlow::host::checkEditorRealtime(argumentFile(argv[2]));

    if (command == "editors-realtime" && (argc == 4 || argc == 5))
    {
        const int instances = std::atoi(argv[3]);
        const int starveMilliseconds = argc == 5 ? std::atoi(argv[4]) : 0;
        if (instances > 0 && starveMilliseconds >= 0)
            return quenlow::host::checkEditorsUnderAutomation(argumentFile(argv[2]), instances,
                                                              starveMilliseconds);
    }

    if (command == "editor-load" && argc >= 3 && argc <= 5)
    {
        const double seconds = argc >= 4 ? std::atof(argv[3]) : 5.0;
        const int rounds = argc >= 5 ? std::atoi(argv[4]) : 5;
        if (seconds > 0.0 && rounds > 0)
            return quenlow::host::measureEditorLoad(argumentFile(argv[2]), seconds, rounds);
    }

    printUsage();
    return 2;
}
