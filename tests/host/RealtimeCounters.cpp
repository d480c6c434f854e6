/*
 * Replaces the process's heap and mutex entry points with versions that forward to glibc. While a
 * ScopedWindow is open on the calling thread, these versions also count calls, requested bytes and
 * contended lock waits in thread-local counters. A window resets the counters and raises the
 * counting flag, the interposed functions add to the counters, and counts() reads them back. The
 * destructor lowers the flag, so later calls pass straight through. Optional tracing prints a
 * bounded number of backtraces for counted calls. interposerWorks() opens an untraced window to
 * confirm that a malloc and a new both reach the interposers.
 */
#include "RealtimeCounters.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

extern "C"
{
    // Glibc's own allocator entry points: the interposers below forward here, since calling malloc
    // and the others by name would land back in the interposers themselves.
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void __libc_free(void*);
    void* __libc_memalign(std::size_t, std::size_t);
    void* __libc_valloc(std::size_t);
    void* __libc_pvalloc(std::size_t);
    // glibc exports its mutex entry points under these names only as old symbol versions.
    int quenlowHostRealMutexLock(pthread_mutex_t*);
    int quenlowHostRealMutexTrylock(pthread_mutex_t*);
    // Binds each local name to the versioned glibc symbol, so pthread_mutex_lock below reaches
    // glibc's lock and not itself.
    __asm__(".symver quenlowHostRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
    __asm__(".symver quenlowHostRealMutexTrylock,__pthread_mutex_trylock@GLIBC_2.2.5");
}

namespace quenlow::host::realtime
{
namespace
{
// Plain thread-locals of the executable live in static TLS: reading them never allocates.
thread_local bool counting = false;
thread_local bool tracingNow = false;
thread_local bool windowTraced = false;
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t deallocations = 0;
thread_local std::uint64_t locks = 0;
thread_local std::uint64_t bytes = 0;
thread_local std::uint64_t contendedLocks = 0;
thread_local std::uint64_t longestLockWaitNs = 0;

// Shared by all threads, unlike the counters. Each setTracing call refills tracesLeft, so at most
// maximumTraces counted calls print after it.
bool tracing = false;
int tracesLeft = 0;
constexpr int maximumTraces = 8;

void trace(const char* what, std::size_t size) noexcept
{
    // tracingNow stops recursion: if snprintf, write or backtrace reaches a counted function while
    // a trace prints, that nested call returns here instead of tracing again.
    if (! tracing || ! windowTraced || tracingNow || tracesLeft <= 0)
        return;

    tracingNow = true;
    --tracesLeft;
    char line[96];
    const int length =
        std::snprintf(line, sizeof(line), "---- counted %s(%zu) in a real-time window:\n", what, size);
    if (length > 0)
        (void)! write(2, line, (std::size_t)length);

    void* frames[48];
    const int depth = backtrace(frames, 48);
    // backtrace_symbols_fd writes the frames straight to descriptor 2, instead of returning
    // strings the way backtrace_symbols does.
    backtrace_symbols_fd(frames, depth, 2);
    tracingNow = false;
}

inline void countAllocation(const char* what, std::size_t size) noexcept
{
    if (counting)
    {
        ++allocations;
        // Sums what was requested, freed since or not. For example, calloc(3, 8) adds 24.
        bytes += size;
        trace(what, size);
    }
}

inline void countDeallocation(void* pointer) noexcept
{
    // free(nullptr) releases nothing and is not counted.
    if (counting && pointer != nullptr)
    {
        ++deallocations;
        trace("free", 0);
    }
}

std::uint64_t monotonicNs() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now); // through the vDSO: no lock, no heap
    // Example: 2 s and 500 ns give 2 000 000 500 ns.
    return (std::uint64_t)now.tv_sec * 1000000000u + (std::uint64_t)now.tv_nsec;
}

bool isPowerOfTwo(std::size_t n) noexcept
{
    return n != 0 && (n & (n - 1)) == 0;
}
} // namespace

// The counters are thread-local, so a window sees only its own thread's calls. Opening a second
// window on the same thread resets the counts of the first.
ScopedWindow::ScopedWindow(bool traced) noexcept
{
    windowTraced = traced;
    allocations = 0;
    deallocations = 0;
    locks = 0;
    bytes = 0;
    contendedLocks = 0;
    longestLockWaitNs = 0;
    counting = true;
}

ScopedWindow::~ScopedWindow() noexcept
{
    // Only lowers the flag. The counters keep their values until the next window on this thread
    // resets them.
    counting = false;
}

Counts ScopedWindow::counts() const noexcept
{
    return { allocations, deallocations, locks, bytes, contendedLocks, longestLockWaitNs };
}

void setTracing(bool on) noexcept
{
    if (on)
    {
        // backtrace() loads its unwinder on first use, which allocates: do that outside any window.
        void* frames[4];
        backtrace(frames, 4);
    }
    tracing = on;
    // Refilled on every call, also when tracing is switched off.
    tracesLeft = maximumTraces;
}

bool interposerWorks() noexcept
{
    Counts seen;
    {
        ScopedWindow window(false);
        // volatile keeps the compiler from removing the malloc/free and new/delete pairs, which
        // would leave nothing to count.
        void* volatile raw = std::malloc(24);
        std::free(raw);
        auto* volatile object = new int(7);
        delete object;
        seen = window.counts();
    }
    // Two of each: the malloc and the storage behind new. Exact equality also fails if anything
    // else in the window allocated or freed.
    return seen.allocations == 2 && seen.deallocations == 2;
}
} // namespace quenlow::host::realtime

using namespace quenlow::host::realtime;

// ThreadSanitizer brings an allocator and mutex interceptors of its own, which these would take the place
// of: a host built with it counts nothing (interposerWorks() says so) and checks only for races.
#ifndef __SANITIZE_THREAD__
extern "C"
{
    void* malloc(std::size_t size) noexcept
    {
        countAllocation("malloc", size);
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size) noexcept
    {
        countAllocation("calloc", count * size);
        return __libc_calloc(count, size);
    }

    void* realloc(void* pointer, std::size_t size) noexcept
    {
        // realloc(p, 0) with a non-null p counts as a free. Any other call, including
        // realloc(nullptr, n), counts as an allocation of n bytes.
        if (size == 0 && pointer != nullptr)
            countDeallocation(pointer);
        else
            countAllocation("realloc", size);
        return __libc_realloc(pointer, size);
    }

    void free(void* pointer) noexcept
    {
        countDeallocation(pointer);
        __libc_free(pointer);
    }

    int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept
    {
        // Alignments such as 12, or 4 where pointers are 8 bytes, return EINVAL before anything is
        // counted, and *result is left untouched.
        if (! isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0)
            return EINVAL;

        countAllocation("posix_memalign", size);
        void* pointer = __libc_memalign(alignment, size);
        if (pointer == nullptr)
            return ENOMEM;

        *result = pointer;
        return 0;
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
    {
        countAllocation("aligned_alloc", size);
        return __libc_memalign(alignment, size);
    }

    void* memalign(std::size_t alignment, std::size_t size) noexcept
    {
        countAllocation("memalign", size);
        return __libc_memalign(alignment, size);
    }

    void* valloc(std::size_t size) noexcept
    {
        countAllocation("valloc", size);
        return __libc_valloc(size);
    }

    void* pvalloc(std::size_t size) noexcept
    {
        countAllocation("pvalloc", size);
        return __libc_pvalloc(size);
    }

    int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
    {
        if (! counting)
            return quenlowHostRealMutexLock(mutex);

        // Every lock inside a window counts here, whether it turns out contended or not.
        ++locks;
        // Taken at once (a recursive mutex this thread holds counts as free): no wait.
        if (quenlowHostRealMutexTrylock(mutex) == 0)
            return 0;

        // Only the wait after a failed trylock is timed, so an uncontended lock costs no clock
        // reads.
        ++contendedLocks;
        const auto start = monotonicNs();
        const int result = quenlowHostRealMutexLock(mutex);
        const auto waited = monotonicNs() - start;
        // Keeps the maximum, not a sum. Waits of 2, 9 and 4 µs leave 9 µs.
        if (waited > longestLockWaitNs)
            longestLockWaitNs = waited;
        return result;
    }

    int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept
    {
        // Counted as a lock whether it succeeds or not, but never as contended.
        if (counting)
            ++locks;
        return quenlowHostRealMutexTrylock(mutex);
    }
}
#endif
