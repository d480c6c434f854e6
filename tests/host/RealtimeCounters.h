#pragma once

#include <cstdint>

/*  Heap-call counting for the real-time checks, and the bytes a call into the plug-in asks of the heap
    (how set-up and damaged states are judged: by memory, which no load on the machine changes).

    The executable defines malloc, calloc, realloc, free, posix_memalign, aligned_alloc, memalign,
    valloc and pvalloc, forwarding to glibc's own entry points, and exports them, so every library in
    the process (the hosted plug-in, its C++ runtime, operator new) calls these; pthread_mutex_lock and
    pthread_mutex_trylock are counted the same way. A call is counted only
    on the thread that opened a window, and only while the window is open: the plug-in's message thread
    may allocate freely at the same time.

    Inside a window pthread_mutex_lock first tries the mutex: a lock that another thread holds is counted
    as contended, and the time spent waiting for it is measured. Whether a lock is contended does not
    depend on how fast the machine is, only on whether another thread takes it too.
*/
namespace quenlow::host::realtime
{
struct Counts
{
    std::uint64_t allocations = 0;       ///< malloc, calloc, realloc, the aligned forms
    std::uint64_t deallocations = 0;     ///< free (and realloc to size 0)
    std::uint64_t locks = 0;             ///< pthread_mutex_lock and pthread_mutex_trylock
    std::uint64_t bytes = 0;             ///< what the allocations asked for, freed since or not
    std::uint64_t contendedLocks = 0;    ///< pthread_mutex_lock calls that found the mutex held elsewhere
    std::uint64_t longestLockWaitNs = 0; ///< the longest of those waits

    std::uint64_t total() const noexcept { return allocations + deallocations; }

    Counts& operator+=(const Counts& other) noexcept
    {
        allocations += other.allocations;
        deallocations += other.deallocations;
        locks += other.locks;
        bytes += other.bytes;
        contendedLocks += other.contendedLocks;
        longestLockWaitNs =
            longestLockWaitNs > other.longestLockWaitNs ? longestLockWaitNs : other.longestLockWaitNs;
        return *this;
    }
};

/** Counts the calling thread's heap calls while alive. Windows do not nest. */
class ScopedWindow
{
public:
    /** `traced`: whether this window's calls may print backtraces when tracing is on. */
    explicit ScopedWindow(bool traced = true) noexcept;
    ~ScopedWindow() noexcept;

    /** The calls counted so far. */
    Counts counts() const noexcept;

    ScopedWindow(const ScopedWindow&) = delete;
    ScopedWindow& operator=(const ScopedWindow&) = delete;
};

/** When on, the first few counted calls print a backtrace to stderr (development aid). */
void setTracing(bool on) noexcept;

/** True when a malloc and an operator new made inside a window were both counted. */
bool interposerWorks() noexcept;
} // namespace quenlow::host::realtime
