/*
 * Runs a watcher thread that wakes every 100 ms, or when notified. It ends the process with a FAIL
 * line once the stage opened by enter() has run past the stall deadline without leave(). enter,
 * leave, the destructor and the watcher share stage, startedAt and the flags under one mutex.
 */
#include "StallGuard.h"

#include "support/MessageLoop.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace quenlow::host
{
// thread is constructed after prefix and the other members, so watch() starts with all of them
// ready.
StallGuard::StallGuard(std::string failPrefix) : prefix(std::move(failPrefix)), thread([this] { watch(); })
{
}

StallGuard::~StallGuard()
{
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    wake.notify_all();
    thread.join();
}

void StallGuard::enter(const std::string& what)
{
    std::lock_guard<std::mutex> held(lock);
    stage = what;
    startedAt = std::chrono::steady_clock::now();
    running = true;
}

void StallGuard::leave()
{
    std::lock_guard<std::mutex> held(lock);
    running = false;
}

void StallGuard::watch()
{
    const auto deadline = std::chrono::milliseconds(testing_support::stallMilliseconds);
    std::unique_lock<std::mutex> held(lock);
    while (! done)
    {
        wake.wait_for(held, std::chrono::milliseconds(100));
        if (running && std::chrono::steady_clock::now() - startedAt > deadline)
        {
            std::printf("%sno answer within %d s while %s\n", prefix.c_str(),
                        testing_support::stallMilliseconds / 1000, stage.c_str());
            std::fflush(stdout);
            // _exit ends the process at once, without destructors or atexit handlers, so stdout is
            // flushed just before.
            _exit(1);
        }
    }
}
} // namespace quenlow::host
