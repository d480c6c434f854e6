#pragma once

#include "ExpectedPlugins.h"
#include "HostedPlugin.h"
#include "RealtimeCounters.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/*  The host-level checks of one bundle.

    Every check is a function over a `CheckContext` and prints one line per finding: "PASS <check>: ..."
    or "FAIL <check>: <reason>", plus "INFO" lines for reported values. A new check is a new function
    added to `allChecks()`; the context loads the plug-in once and shares the expensive processing
    matrix between the checks that read it.
*/
namespace quenlow::host
{
/** What one call into the plug-in may ask of the heap, freed again or not: preparing for playback
    (setupProcessing and setActive) at any setup it accepts, or restoring any state. These calls are judged
    by memory, never by their time, which the machine's other work sets: buffers sized for a rate or block
    size no device has, or a count or an expansion believed without limit, ask for hundreds of megabytes
    or more, whatever the load. */
constexpr std::uint64_t callHeapLimit = (std::uint64_t)64 << 20;

/** How exactly a plug-in with latency must line its bypassed audio up with its active output. */
enum class AlignedBypass
{
    unchecked,
    exact,   ///< the active output of a quiet signal is itself the input delayed by the latency
    filtered ///< the active output follows the input through filters: aligned by correlation
};

struct Options
{
    bool transparent = false;
    AlignedBypass alignedBypass = AlignedBypass::unchecked;
    std::map<double, int> latency; ///< expected latency in samples, per sample rate
    std::optional<double> tail;    ///< expected tail in seconds
    bool traceAllocations = false;
    std::vector<std::string> only; ///< check names to run; all when empty
};

/** Reads the options after the bundle; false with `error` set on a bad one. */
bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error);

class Report
{
public:
    void pass(const std::string& check, const std::string& text);
    void fail(const std::string& check, const std::string& text);
    void info(const std::string& check, const std::string& text);

    int passes() const noexcept { return passed; }
    int failures() const noexcept { return failed; }

private:
    int passed = 0, failed = 0;
};

/** Collects a check's problems; reports them, or one PASS line when there are none. */
class Findings
{
public:
    Findings(Report& report, std::string check) : report(report), check(std::move(check)) {}

    /** Records `problem` unless `ok`; returns `ok`. */
    bool expect(bool ok, const std::string& problem);
    void problem(const std::string& text) { problems.push_back(text); }
    bool empty() const noexcept { return problems.empty(); }

    /** Prints the problems (at most `maximumLines`, then a count) or the PASS line. */
    void finish(const std::string& passText, std::size_t maximumLines = 12);

private:
    Report& report;
    std::string check;
    std::vector<std::string> problems;
};

/** What the tool is doing, printed if the process crashes. */
void setActivity(const std::string& text);
void installCrashReporter();

/** One stream of the processing matrix. */
struct MatrixRun
{
    double sampleRate = 0.0;
    int channels = 0;
    int keyChannels = 0;
    int blockSize = 0;
    bool bypassed = false;
    int latency = 0;
    int calls = 0;
    realtime::Counts counts;
    std::string abnormal;   ///< where the output was not finite or subnormal; empty when clean
    std::string difference; ///< where the output left the input (delayed by the latency when bypassed)

    std::string describe() const;
};

/** Every rate x layout x block size, run once active and once bypassed. The layouts are mono and
    stereo, and where there is a sidechain also stereo and mono with a key of the same width. */
struct MatrixResults
{
    std::vector<MatrixRun> runs;
    std::map<double, std::vector<int>> latencies; ///< per rate: the latency after each preparation
    std::map<double, double> tails;               ///< per rate, in seconds
    std::vector<std::string> setupProblems;
};

class CheckContext
{
public:
    CheckContext(const juce::File& bundle, const Options& options, Report& report);
    ~CheckContext();

    const juce::File bundle, binary;
    const Options options;
    Report& report;

    /** The instance the checks share; nullptr when the bundle does not load. */
    HostedPlugin* plugin() noexcept { return shared.get(); }
    const juce::String& loadError() const noexcept { return error; }
    /** The expectation for the loaded plug-in's name; nullptr when the name is unknown. */
    const ExpectedPlugin* expected() const noexcept { return expectation; }

    /** Another instance of the same bundle. */
    std::unique_ptr<HostedPlugin> loadFresh(juce::String& loadError) const;

    /** Runs the processing matrix on first use. */
    const MatrixResults& matrix();

private:
    std::unique_ptr<HostedPlugin> shared;
    juce::String error;
    const ExpectedPlugin* expectation = nullptr;
    std::unique_ptr<MatrixResults> matrixResults;
};

struct Check
{
    const char* name;
    void (*run)(CheckContext&);
    bool onlyWhenNamed = false; ///< runs only when `--only` names it (a slow tool, a few bundles)
};

/** The checks in the order `check` runs them. */
const std::vector<Check>& allChecks();

/** Runs the selected checks on one bundle and prints a summary; returns the exit code. */
int runChecks(const juce::File& bundle, const Options& options);

// The checks (Checks.cpp, AudioChecks.cpp, TimingChecks.cpp, StateChecks.cpp, HostileInputChecks.cpp,
// HostContractChecks.cpp).
void checkIdentity(CheckContext&);
void checkExports(CheckContext&);
void checkParameters(CheckContext&);
void checkBuses(CheckContext&);
void checkProcessing(CheckContext&);
void checkRealtime(CheckContext&);
void checkOversizedBlocks(CheckContext&);
void checkBypass(CheckContext&);
void checkAlignedBypass(CheckContext&);
void checkLatencyAndTail(CheckContext&);
void checkTempo(CheckContext&);
void checkFreshStart(CheckContext&);
void checkState(CheckContext&);
void checkHostileInput(CheckContext&);
void checkHostContract(CheckContext&);
void checkControllerLifetimes(CheckContext&);
void checkTypedTextMemory(CheckContext&);
void checkRenderMemory(CheckContext&);

/** The hidden sub-command under which the host-contract check runs each of its cases in a process of its
    own (HostContractChecks.cpp): `quenlow-host contract-case <module binary> <case name>`. */
constexpr const char* contractCaseCommand = "contract-case";
int runContractCase(const std::string& binary, const std::string& caseName);

/** Runs the processing matrix (AudioChecks.cpp). */
MatrixResults runProcessingMatrix(HostedPlugin& plugin, bool transparent, bool withSidechain);

/** The sample rates and block sizes every processing check covers. */
const std::vector<double>& checkedSampleRates();
const std::vector<int>& checkedBlockSizes();

/** Text helpers shared by the checks. */
std::string quoted(const juce::String& text);
std::string formatRate(double sampleRate);
std::string megabytes(double bytes);
} // namespace quenlow::host
