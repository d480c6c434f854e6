// quenlow-host: loads Quenlow VST3 bundles through JUCE's VST3 hosting and checks what a host sees.

#include "Checks.h"
#include "Commands.h"

#include <cstdio>
#include <iostream>

namespace
{
void printUsage()
{
    std::cerr << "usage:\n"
                 "  quenlow-host info <bundle>\n"
                 "  quenlow-host check <bundle> [--transparent] [--latency N | --latency RATE=N]...\n"
                 "                              [--tail SECONDS] [--only CHECK,...] [--trace-allocations]\n"
                 "  quenlow-host smoke <bundle>...\n"
                 "checks:";
    for (const auto& check : quenlow::host::allChecks())
        std::cerr << " " << check.name;
    std::cerr << "\n--latency N checks N samples at 48 kHz; exit code 0 when every check passed.\n";
}

juce::File argumentFile(const char* path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path));
}
} // namespace

int main(int argc, char** argv)
{
    // Results go to stdout line by line, so a crash report follows the last finished line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quenlow::host::installCrashReporter();

    if (argc < 3)
    {
        printUsage();
        return 2;
    }

    const std::string command = argv[1];
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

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

    printUsage();
    return 2;
}
