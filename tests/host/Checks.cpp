/*
 * Runs a list of named checks against one plug-in bundle and prints a PASS, FAIL or INFO line for
 * each finding. runChecks builds a CheckContext that loads the plug-in once and looks up its
 * expected description by name. Then each check selected from allChecks runs in table order
 * against that shared context. Checks gather problems in Findings, and finish turns them into one
 * pass line or a capped run of fail lines. setActivity keeps the current step in a fixed buffer,
 * which the crash handler prints if a signal arrives. runChecks returns 0 only when no failure was
 * reported.
 */
#include "Checks.h"

#include "AudioRuns.h"
#include "Vst3Factory.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

namespace quenlow::host
{
//==============================================================================
// Options, report, crash reporter

bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error)
{
    // Arguments are read left to right. value() consumes the next argument whatever it is and
    // advances i, so "--tail --only" takes "--only" as the time; it returns nothing only at the
    // end of the list. A later option overrides an earlier one, and "--only" lists add up.
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        const auto value = [&]() -> std::optional<juce::String>
        {
            if (i + 1 >= arguments.size())
                return std::nullopt;
            return juce::String(arguments[++i]);
        };

        if (argument == "--transparent")
        {
            options.transparent = true;
        }
        else if (argument == "--trace-allocations")
        {
            options.traceAllocations = true;
        }
        else if (argument == "--latency")
        {
            // "N" means N samples at 48 kHz; "RATE=N" names the rate. May be repeated.
            const auto text = value();
            // Accepts only digits, '=' and '.'. "44100=32" sets 32 samples at 44100 Hz, and "64"
            // sets 64 samples at 48000 Hz; repeating a rate keeps the last value.
            if (! text || ! text->retainCharacters("0123456789=.").equalsIgnoreCase(*text) || text->isEmpty())
            {
                error = "--latency takes N or RATE=N (samples)";
                return false;
            }
            if (text->contains("="))
                options.latency[text->upToFirstOccurrenceOf("=", false, false).getDoubleValue()] =
                    text->fromFirstOccurrenceOf("=", false, false).getIntValue();
            else
                options.latency[48000.0] = text->getIntValue();
        }
        else if (argument == "--aligned-bypass")
        {
            const auto text = value();
            if (text && *text == "exact")
                options.alignedBypass = AlignedBypass::exact;
            else if (text && *text == "filtered")
                options.alignedBypass = AlignedBypass::filtered;
            else
            {
                error = "--aligned-bypass takes exact or filtered";
                return false;
            }
        }
        else if (argument == "--tail")
        {
            const auto text = value();
            // Only the characters are checked; getDoubleValue then reads the leading number, so a
            // malformed text such as "1-2" still parses to a value.
            if (! text || text->isEmpty() || ! text->containsOnly("0123456789.eE+-"))
            {
                error = "--tail takes a time in seconds";
                return false;
            }
            options.tail = text->getDoubleValue();
        }
        else if (argument == "--only")
        {
            const auto text = value();
            if (! text)
            {
                error = "--only takes a comma-separated list of checks";
                return false;
            }
            // Splits on commas with no quoting. Each name must match a registered check, and
            // repeated names are appended again.
            for (const auto& name : juce::StringArray::fromTokens(*text, ",", ""))
            {
                const auto known = std::any_of(allChecks().begin(), allChecks().end(),
                                               [&](const Check& c) { return name == c.name; });
                if (! known)
                {
                    error = "unknown check " + name.toStdString();
                    return false;
                }
                options.only.push_back(name.toStdString());
            }
        }
        else
        {
            // Any unrecognised argument fails the whole parse.
            error = "unknown option " + argument;
            return false;
        }
    }
    return true;
}

// Each pass and fail line counts once; info lines are not counted.
void Report::pass(const std::string& check, const std::string& text)
{
    ++passed;
    std::cout << "PASS " << check << ": " << text << std::endl;
}

void Report::fail(const std::string& check, const std::string& text)
{
    ++failed;
    std::cout << "FAIL " << check << ": " << text << std::endl;
}

void Report::info(const std::string& check, const std::string& text)
{
    std::cout << "INFO " << check << ": " << text << std::endl;
}

// Returns `ok` so a caller can skip checks that depend on it, as the exports check does with the
// symbol table.
bool Findings::expect(bool ok, const std::string& problem)
{
    if (! ok)
        problems.push_back(problem);
    return ok;
}

// With 12 problems and a maximum of 10, it prints 10 lines and then "... and 2 more". That summary
// is itself a fail line, so the failure count grows by 11, not 12.
void Findings::finish(const std::string& passText, std::size_t maximumLines)
{
    if (problems.empty())
    {
        report.pass(check, passText);
        return;
    }

    for (std::size_t i = 0; i < problems.size() && i < maximumLines; ++i)
        report.fail(check, problems[i]);
    if (problems.size() > maximumLines)
        report.fail(check, "... and " + std::to_string(problems.size() - maximumLines) + " more");
}

namespace
{
// A fixed static buffer, so the crash handler reads it without allocating.
char activity[512] = "starting";

// Formats into a stack buffer and writes straight to standard output. snprintf returns the
// untruncated length, so the write is clamped to what was stored. Restoring the default action and
// raising again ends the process with the original signal.
void reportCrash(int signalNumber)
{
    char line[700];
    const int length = std::snprintf(line, sizeof(line), "FAIL crash: signal %d (%s) while %s\n",
                                     signalNumber, strsignal(signalNumber), activity);
    if (length > 0)
        (void)! write(1, line, (std::size_t)std::min(length, (int)sizeof(line) - 1));

    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}
} // namespace

// Text longer than 511 characters is cut off.
void setActivity(const std::string& text)
{
    std::snprintf(activity, sizeof(activity), "%s", text.c_str());
}

void installCrashReporter()
{
    for (int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        signal(s, reportCrash);
}

std::string quoted(const juce::String& text)
{
    return "\"" + text.toStdString() + "\"";
}

std::string formatRate(double sampleRate)
{
    return juce::String(sampleRate / 1000.0, 1)
               .trimCharactersAtEnd("0")
               .trimCharactersAtEnd(".")
               .toStdString() +
           " kHz";
}

// Uses 1024 × 1024 bytes per MB: 1572864 bytes print as "1.5 MB".
std::string megabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    return text;
}

// For example "48 kHz, stereo with a mono key, block 512, bypassed"; any count other than 1 is
// called stereo.
std::string MatrixRun::describe() const
{
    const auto width = [](int n) { return n == 1 ? std::string("mono") : std::string("stereo"); };
    return formatRate(sampleRate) + ", " + width(channels) +
           (keyChannels > 0 ? " with a " + width(keyChannels) + " key" : "") + ", block " +
           describeBlockSize(blockSize) + (bypassed ? ", bypassed" : "");
}

//==============================================================================
// Context and registry

CheckContext::CheckContext(const juce::File& bundleToCheck, const Options& optionsToUse, Report& reportTo)
    : bundle(bundleToCheck), binary(moduleBinaryOf(bundleToCheck)), options(optionsToUse), report(reportTo)
{
    // Set before loading, so a crash during the load is reported against it.
    setActivity("loading " + bundle.getFullPathName().toStdString());
    shared = HostedPlugin::load(bundle, error);
    // The expectation stays null when the plug-in did not load or its name matches no known
    // plug-in.
    if (shared != nullptr)
        expectation = findExpectedPlugin(shared->name());
}

CheckContext::~CheckContext() = default;

// Each call loads a new instance, separate from the shared one and its state.
std::unique_ptr<HostedPlugin> CheckContext::loadFresh(juce::String& loadError) const
{
    return HostedPlugin::load(bundle, loadError);
}

// Runs the processing matrix once, on first use, and caches it, so every later caller sees the
// same results. Without a plug-in the results hold a single setup problem instead.
const MatrixResults& CheckContext::matrix()
{
    if (matrixResults == nullptr)
    {
        matrixResults = std::make_unique<MatrixResults>();
        if (shared != nullptr)
            *matrixResults = runProcessingMatrix(*shared, options.transparent,
                                                 expectation != nullptr && expectation->hasSidechain);
        else
            matrixResults->setupProblems.push_back("the plug-in did not load");
    }
    return *matrixResults;
}

// Built once on first call. The order is the run order, and entries with a third value of true run
// only when named with --only.
const std::vector<Check>& allChecks()
{
    static const std::vector<Check> checks = {
        { "identity", checkIdentity },
        { "exports", checkExports },
        { "parameters", checkParameters },
        { "buses", checkBuses },
        { "processing", checkProcessing },
        { "real-time", checkRealtime },
        { "oversized-blocks", checkOversizedBlocks },
        { "bypass", checkBypass },
        { "aligned-bypass", checkAlignedBypass },
        { "latency-tail", checkLatencyAndTail },
        { "tempo", checkTempo },
        { "fresh-start", checkFreshStart },
        { "state", checkState },
        { "hostile-input", checkHostileInput },
        { "host-contract", checkHostContract },
        { "controller-lifetimes", checkControllerLifetimes },
        { "text-memcheck", checkTypedTextMemory, true },
        { "render-memcheck", checkRenderMemory, true },
    };
    return checks;
}

int runChecks(const juce::File& bundle, const Options& options)
{
    Report report;
    std::cout << "quenlow-host check " << bundle.getFullPathName() << std::endl;

    realtime::setTracing(options.traceAllocations);

    CheckContext context(bundle, options, report);
    // Checks run only when the plug-in both loaded and matched an expected description; otherwise
    // only the load line and the result appear.
    if (context.plugin() == nullptr)
        report.fail("load", "the bundle did not load: " + context.loadError().toStdString());
    else if (context.expected() == nullptr)
        report.fail("load", "the loaded plug-in " + quoted(context.plugin()->name()) +
                                " is none of the ten Quenlow plug-ins");
    else
        report.info("load",
                    quoted(context.plugin()->name()) + ", kind " + std::to_string(context.expected()->kind));

    if (context.plugin() != nullptr && context.expected() != nullptr)
    {
        for (const auto& check : allChecks())
        {
            const bool named =
                std::find(options.only.begin(), options.only.end(), check.name) != options.only.end();
            // With --only, just the named checks run; without it, every check except those marked
            // to run only when named.
            if ((! options.only.empty() || check.onlyWhenNamed) && ! named)
                continue;

            setActivity(std::string("running the ") + check.name + " check");
            check.run(context);
        }
    }

    setActivity("shutting down");
    std::cout << "RESULT " << report.passes() << " passed, " << report.failures() << " failed" << std::endl;
    return report.failures() == 0 ? 0 : 1;
}

//==============================================================================
// identity

namespace
{
// Bytes 0–7 are `first` then `second` most significant byte first (0xABCDEF01 gives AB CD EF 01),
// followed by the first four manufacturer code characters and four characters of `code`, which
// must therefore have at least four.
std::array<std::uint8_t, 16> expectedClassId(std::uint32_t first, std::uint32_t second, const char* code)
{
    std::array<std::uint8_t, 16> id{};
    for (int i = 0; i < 4; ++i)
    {
        id[(std::size_t)i] = (std::uint8_t)(first >> (24 - 8 * i));
        id[(std::size_t)(4 + i)] = (std::uint8_t)(second >> (24 - 8 * i));
        id[(std::size_t)(8 + i)] = (std::uint8_t)expectedManufacturerCode[i];
        id[(std::size_t)(12 + i)] = (std::uint8_t)code[i];
    }
    return id;
}

std::string describeText(const std::string& text)
{
    return "\"" + text + "\"";
}
} // namespace

void checkIdentity(CheckContext& context)
{
    const auto& expected = *context.expected();
    auto& report = context.report;

    setActivity("reading the raw VST3 factory");
    // The factory is read straight from the module binary, so its answers are compared with JUCE's
    // view further down.
    const auto factory = readFactory(context.binary);

    Findings module(report, "identity");
    // An unreadable factory ends the check here, so neither the class nor the JUCE description
    // checks run.
    if (! module.expect(factory.error.empty(), "the factory could not be read: " + factory.error))
    {
        module.finish("");
        return;
    }

    module.expect(factory.vendor == expectedVendor, "factory vendor is " + describeText(factory.vendor));
    module.expect(factory.url.empty(), "factory URL is " + describeText(factory.url));
    module.expect(factory.email.empty(), "factory e-mail is " + describeText(factory.email));
    module.expect(factory.flags == 16, "factory flags are " + std::to_string(factory.flags) + ", not 16");
    module.finish("factory vendor \"Quenlow\", empty URL and e-mail, flags 16 (Unicode)");

    Findings classes(report, "identity");
    const char* categories[] = { "Audio Module Class", "Component Controller Class" };
    // The two IDs share the first word and differ in the second; they are listed in the same order
    // as the categories, so class i is checked against category i and ID i.
    const std::array<std::uint8_t, 16> ids[] = { expectedClassId(0xABCDEF01, 0x9182FAEB, expected.code),
                                                 expectedClassId(0xABCDEF01, 0x1234ABCD, expected.code) };

    classes.expect(factory.classes.size() == 2,
                   "the factory has " + std::to_string(factory.classes.size()) + " classes, not 2");

    // Indexes only existing classes, up to two, so a short list reports its count without reading
    // past the end.
    for (std::size_t i = 0; i < std::min<std::size_t>(2, factory.classes.size()); ++i)
    {
        const auto& c = factory.classes[i];
        const auto which = "class " + std::to_string(i) + " ";
        classes.expect(c.category == categories[i], which + "category is " + describeText(c.category));
        classes.expect(c.name == expected.name, which + "name is " + describeText(c.name));
        classes.expect(c.hasExtendedInfo, which + "has no IPluginFactory2 information");
        classes.expect(c.subCategories == "Fx",
                       which + "sub-categories are " + describeText(c.subCategories));
        classes.expect(c.classFlags == 0, which + "class flags are " + std::to_string(c.classFlags));
        classes.expect(c.cardinality == 0x7FFFFFFF,
                       which + "cardinality is " + std::to_string(c.cardinality));
        classes.expect(c.vendor == expectedVendor, which + "vendor is " + describeText(c.vendor));
        classes.expect(c.version == expectedVersion, which + "version is " + describeText(c.version));
        classes.expect(c.classId == ids[i],
                       which + "ID is " + hexOf(c.classId) + ", expected " + hexOf(ids[i]));
        // The SDK version is reported for information, not checked.
        report.info("identity", which + "SDK version " + describeText(c.sdkVersion));
    }
    classes.finish(
        std::string("two classes, \"Audio Module Class\" then \"Component Controller Class\", both \"") +
        expected.name + "\", \"Fx\", flags 0, cardinality 0x7FFFFFFF, \"Quenlow\" \"0.2.2\", IDs " +
        hexOf(ids[0]) + " and " + hexOf(ids[1]));

    Findings juceView(report, "identity");
    const auto& d = context.plugin()->description();
    juceView.expect(d.name == expected.name, "JUCE's description names the plug-in " + quoted(d.name));
    juceView.expect(d.manufacturerName == expectedVendor,
                    "JUCE's description names the maker " + quoted(d.manufacturerName));
    juceView.expect(d.version == expectedVersion, "JUCE's description has version " + quoted(d.version));
    juceView.expect(d.category == "Fx", "JUCE's description has category " + quoted(d.category));
    juceView.expect(! d.isInstrument, "JUCE's description calls it an instrument");
    juceView.finish("JUCE sees " + quoted(d.name) +
                    " by \"Quenlow\", version 0.2.2, category \"Fx\", an effect");
}

//==============================================================================
// exports

void checkExports(CheckContext& context)
{
    Findings findings(context.report, "exports");
    const std::set<std::string> allowed = { "GetPluginFactory", "ModuleEntry", "ModuleExit" };

    // Duplicate names collapse into a set, and both directions are checked: no export beyond the
    // three allowed, and none of them missing.
    const auto symbols = readDefinedDynamicSymbols(context.binary);
    if (findings.expect(symbols.error.empty(),
                        "the dynamic symbol table could not be read: " + symbols.error))
    {
        std::set<std::string> seen(symbols.defined.begin(), symbols.defined.end());
        for (const auto& name : seen)
            findings.expect(allowed.count(name) == 1, "the binary also exports " + name);
        for (const auto& name : allowed)
            findings.expect(seen.count(name) == 1, "the dynamic symbol table lacks " + name);
    }

    // RTLD_NOLOAD returns a handle only if the binary is already loaded, as the shared plug-in
    // should have done; dlclose then drops the extra reference this call took.
    if (void* handle = dlopen(context.binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD))
    {
        for (const auto& name : allowed)
            findings.expect(dlsym(handle, name.c_str()) != nullptr, "dlsym does not find " + name);
        dlclose(handle);
    }
    else
    {
        findings.problem("the loaded binary could not be reopened for dlsym");
    }

    findings.finish("the binary defines exactly GetPluginFactory, ModuleEntry and ModuleExit");
}

//==============================================================================
// parameters

namespace
{
// The bound is inclusive.
bool closeTo(double a, double b, double tolerance)
{
    return std::abs(a - b) <= tolerance;
}

std::string number(double value)
{
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}
} // namespace

void checkParameters(CheckContext& context)
{
    auto& plugin = *context.plugin();
    const auto& table = context.expected()->parameters;
    const auto parameters = plugin.parameters();

    Findings findings(context.report, "parameters");
    // One more than the table, for the trailing "Bypass".
    findings.expect((std::size_t)parameters.size() == table.size() + 1,
                    "the host sees " + std::to_string(parameters.size()) + " parameters, expected " +
                        std::to_string(table.size()) + " and \"Bypass\"");

    // Bounded by both sizes, so a count mismatch still checks the entries both sides have.
    for (std::size_t i = 0; i < table.size() && i < (std::size_t)parameters.size(); ++i)
    {
        const auto& entry = table[i];
        const auto& p = *parameters[(int)i];
        const auto which = "parameter " + std::to_string(i) + " (\"" + entry.id + "\") ";

        const auto id = HostedPlugin::vst3IdOf(p);
        findings.expect(id == vst3ParameterIdOf(entry.id), which + "has VST3 ID " + std::to_string(id) +
                                                               ", expected " +
                                                               std::to_string(vst3ParameterIdOf(entry.id)));
        findings.expect(p.getName(1024) == entry.name, which + "is named " + quoted(p.getName(1024)));
        findings.expect(p.getLabel() == entry.label, which + "has the label " + quoted(p.getLabel()));

        // The default is compared in normalised form, within 1e-6.
        const float declaredDefault = declaredDefaultNormalised(entry);
        findings.expect(closeTo(p.getDefaultValue(), declaredDefault, 1.0e-6),
                        which + "has the default " + number(p.getDefaultValue()) + ", declared " +
                            number(declaredDefault) + " (" + number(entry.defaultValue) + ")");

        // A choice parameter must be discrete with one step per choice, and show the first choice
        // at 0 and the last at 1.
        if (entry.type == ParameterDefinition::Type::choice)
        {
            const int n = entry.numChoices();
            findings.expect(p.isDiscrete() && p.getNumSteps() == n,
                            which + "has " + std::to_string(p.getNumSteps()) + " steps, expected " +
                                std::to_string(n) + " choices");
            findings.expect(p.getText(0.0f, 1024) == entry.choices[0],
                            which + "shows " + quoted(p.getText(0.0f, 1024)) + " at 0");
            findings.expect(p.getText(1.0f, 1024) == entry.choices[(std::size_t)n - 1],
                            which + "shows " + quoted(p.getText(1.0f, 1024)) + " at 1");
        }
        else
        {
            findings.expect(! p.isDiscrete(), which + "is discrete with " + std::to_string(p.getNumSteps()) +
                                                  " steps, declared continuous");
            // The tolerance is the larger of half the interval and a millionth of the range: for
            // -24 to 24 with an interval of 0.1 it is max(0.05, 0.000048) = 0.05. getDoubleValue
            // reads the leading number, so a unit after it does not matter.
            const double tolerance = std::max(0.5 * entry.interval, 1.0e-6 * (entry.maximum - entry.minimum));
            const double low = p.getText(0.0f, 1024).getDoubleValue();
            const double high = p.getText(1.0f, 1024).getDoubleValue();
            findings.expect(closeTo(low, entry.minimum, tolerance),
                            which + "shows " + quoted(p.getText(0.0f, 1024)) + " at 0, declared minimum " +
                                number(entry.minimum));
            findings.expect(closeTo(high, entry.maximum, tolerance),
                            which + "shows " + quoted(p.getText(1.0f, 1024)) + " at 1, declared maximum " +
                                number(entry.maximum));
        }
    }

    // Checked only when the count is right, so the last parameter is the one expected to be
    // "Bypass".
    if ((std::size_t)parameters.size() == table.size() + 1)
    {
        const auto& bypass = *parameters.getLast();
        findings.expect(HostedPlugin::vst3IdOf(bypass) == bypassParameterId,
                        "the last parameter has the ID " + std::to_string(HostedPlugin::vst3IdOf(bypass)) +
                            ", expected 0x62797073");
        findings.expect(bypass.getName(1024) == "Bypass",
                        "the last parameter is named " + quoted(bypass.getName(1024)));
        // Compared by address: the host must pick out this very parameter.
        findings.expect(plugin.bypassParameter() == &bypass,
                        "the host does not take the last parameter as bypass");
        findings.expect(bypass.isDiscrete() && bypass.getNumSteps() == 2 && bypass.getDefaultValue() == 0.0f,
                        "\"Bypass\" is not an off-by-default switch");
    }

    findings.finish(std::to_string(table.size()) +
                    " parameters in table order (IDs, names, labels, defaults, steps, range ends), then "
                    "\"Bypass\" as 0x62797073");

    // Programs: no program-change parameter (so JUCE's host lists none), one unit with one list.
    Findings programs(context.report, "parameters");
    programs.expect(plugin.instance().getNumPrograms() == 0,
                    "the host found a program-change parameter with " +
                        std::to_string(plugin.instance().getNumPrograms()) + " programs");
    const auto units = plugin.units();
    // Unit and program list details are checked only when the component answers IUnitInfo.
    if (programs.expect(units.available, "the component does not answer IUnitInfo"))
    {
        programs.expect(units.unitNames == juce::StringArray("Root Unit"),
                        "the units are " + quoted(units.unitNames.joinIntoString(", ")));
        programs.expect(units.programLists.size() == 1,
                        std::to_string(units.programLists.size()) + " program lists, not 1");
        for (const auto& list : units.programLists)
        {
            programs.expect(list.name == "Factory Presets", "the program list is named " + quoted(list.name));
            programs.expect(list.programs == juce::StringArray("Default"),
                            "the programs are " + quoted(list.programs.joinIntoString(", ")));
        }
    }
    programs.finish("no program-change parameter; one unit \"Root Unit\" with the program list \"Factory "
                    "Presets\" holding one program \"Default\"");
}

//==============================================================================
// buses

namespace
{
// The first input is written as "in", any further inputs as "sidechain", the first output as ",
// out" and later outputs as ", out bus".
std::string describeLayout(const HostedPlugin::BusesLayout& layout)
{
    std::string text;
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        text += (i == 0 ? "in " : ", sidechain ") + layout.inputBuses[i].getDescription().toStdString();
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        text += (i == 0 ? ", out " : ", out bus ") + layout.outputBuses[i].getDescription().toStdString();
    return text;
}
} // namespace

void checkBuses(CheckContext& context)
{
    auto& plugin = *context.plugin();
    auto& instance = plugin.instance();
    const bool sidechain = context.expected()->hasSidechain;
    Findings findings(context.report, "buses");

    const int inputs = instance.getBusCount(true), outputs = instance.getBusCount(false);
    // A plug-in with a sidechain must have exactly two inputs; otherwise exactly one, and always
    // one output.
    findings.expect(inputs == (sidechain ? 2 : 1) && outputs == 1,
                    std::to_string(inputs) + " input and " + std::to_string(outputs) + " output buses");

    // Guards the bus lookups below against missing buses.
    if (inputs >= 1 && outputs >= 1)
    {
        const auto* in = instance.getBus(true, 0);
        const auto* out = instance.getBus(false, 0);
        findings.expect(in->getName() == "Input", "the main input is named " + quoted(in->getName()));
        findings.expect(out->getName() == "Output", "the main output is named " + quoted(out->getName()));
        findings.expect(in->isEnabled() && in->getCurrentLayout() == juce::AudioChannelSet::stereo(),
                        "the main input does not start as enabled stereo");
        findings.expect(out->isEnabled() && out->getCurrentLayout() == juce::AudioChannelSet::stereo(),
                        "the main output does not start as enabled stereo");
    }
    if (sidechain && inputs >= 2)
    {
        const auto* key = instance.getBus(true, 1);
        findings.expect(key->getName() == "Sidechain", "the second input is named " + quoted(key->getName()));
        findings.expect(! key->isEnabled() && ! key->isEnabledByDefault(),
                        "the sidechain is enabled by default");
    }

    // The first VST3 input bus must be main and the rest auxiliary. BusInfo starts zeroed and the
    // call's result is not checked.
    if (auto* component = plugin.component())
    {
        for (int i = 0; i < inputs; ++i)
        {
            Steinberg::Vst::BusInfo info{};
            component->getBusInfo(Steinberg::Vst::kAudio, Steinberg::Vst::kInput, i, info);
            findings.expect(info.busType == (i == 0 ? Steinberg::Vst::kMain : Steinberg::Vst::kAux),
                            "VST3 input bus " + std::to_string(i) + " has the wrong bus type");
        }
    }

    struct Case
    {
        const char* what;
        juce::AudioChannelSet in, out, key;
        bool accepted;
        bool needsSidechain;
    };
    using Set = juce::AudioChannelSet;
    // Each case lists the layout tried and whether it must be accepted; rows that need a sidechain
    // are skipped for plug-ins without one.
    const Case cases[] = {
        { "mono in, mono out", Set::mono(), Set::mono(), Set::disabled(), true, false },
        { "stereo in, stereo out", Set::stereo(), Set::stereo(), Set::disabled(), true, false },
        { "mono in, stereo out", Set::mono(), Set::stereo(), Set::disabled(), false, false },
        { "stereo in, mono out", Set::stereo(), Set::mono(), Set::disabled(), false, false },
        { "LCR in, LCR out", Set::createLCR(), Set::createLCR(), Set::disabled(), false, false },
        { "stereo with a mono sidechain", Set::stereo(), Set::stereo(), Set::mono(), true, true },
        { "stereo with a stereo sidechain", Set::stereo(), Set::stereo(), Set::stereo(), true, true },
        { "mono with a stereo sidechain", Set::mono(), Set::mono(), Set::stereo(), true, true },
        { "stereo with an LCR sidechain", Set::stereo(), Set::stereo(), Set::createLCR(), false, true },
    };

    // Saved so the layout can be restored after the sidechain is enabled below.
    const auto original = instance.getBusesLayout();
    for (const auto& c : cases)
    {
        if (c.needsSidechain && ! sidechain)
            continue;
        const auto layout = plugin.layoutWith(c.in, c.out, c.key);
        setActivity(std::string("asking for the layout ") + describeLayout(layout));
        // supports only asks about a layout; it is useLayout that applies one.
        const bool accepted = plugin.supports(layout);
        findings.expect(accepted == c.accepted, std::string(c.what) +
                                                    (accepted ? " is accepted" : " is refused") + " (" +
                                                    describeLayout(layout) + ")");
    }

    if (sidechain)
    {
        // Applies a stereo key for real, then confirms the bus actually turned on.
        const auto keyed = plugin.layoutWith(Set::stereo(), Set::stereo(), Set::stereo());
        findings.expect(plugin.useLayout(keyed) && instance.getBus(true, 1)->isEnabled(),
                        "the sidechain cannot be enabled");
    }
    // Restoring is attempted whether or not the sidechain step succeeded.
    findings.expect(plugin.useLayout(original), "the original layout cannot be restored");

    findings.finish(
        std::string("\"Input\"/\"Output\" stereo by default; mono and stereo with input equal to "
                    "output accepted, other combinations refused") +
        (sidechain ? "; \"Sidechain\" disabled by default, mono or stereo when enabled" : "; no sidechain"));
}
} // namespace quenlow::host
