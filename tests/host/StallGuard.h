#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

/*  Ends the process with a FAIL line when one stage of a check runs into the stall deadline
    (support/MessageLoop.h), so that a hang fails by name instead of waiting for the test's own time-out.
    The deadline is far beyond what any stage takes on a machine busy with other work: it catches a
    stage that never ends, and judges no speed.
*/
namespace quenlow::host
{
class StallGuard
{
public:
    /** `failPrefix` begins the FAIL line, for example "FAIL state: ". */
    explicit StallGuard(std::string failPrefix);
    ~StallGuard();

    /** Starts the deadline afresh for the stage described (in the FAIL line as "while <stage>"). */
    void enter(const std::string& stage);
    /** Stops the deadline until the next stage. */
    void leave();

    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;

private:
    void watch();

    const std::string prefix;
    std::mutex lock;
    std::condition_variable wake;
    std::string stage;
    std::chrono::steady_clock::time_point startedAt;
    bool running = false, done = false;
    std::thread thread;
};
} // namespace quenlow::host
