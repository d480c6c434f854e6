#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENLOW_COUNT_OPERATOR_NEW 1
#else
#define QUENLOW_COUNT_OPERATOR_NEW 0
#include <pthread.h>
#endif

namespace
{
// Per thread: only the thread that processes is watched, not JUCE's timer thread or a test's helpers.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t bytes = 0;
thread_local std::size_t locks = 0;

inline void noteAllocation(std::size_t size) noexcept
{
    if (counting)
    {
        ++allocations;
        bytes += size;
    }
}
} // namespace

namespace testing_support
{
std::size_t allocationCount() noexcept
{
    return allocations;
}
std::size_t allocatedBytes() noexcept
{
    return bytes;
}
std::size_t lockCount() noexcept
{
    return locks;
}
void setAllocationCounting(bool enabled) noexcept
{
    counting = enabled;
}
bool countsLocks() noexcept
{
    return ! QUENLOW_COUNT_OPERATOR_NEW;
}
} // namespace testing_support

#if QUENLOW_COUNT_OPERATOR_NEW

namespace
{
void* countedNew(std::size_t size, std::size_t alignment)
{
    noteAllocation(size);
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(size);
    else if (posix_memalign(&p, alignment, size) != 0)
        p = nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size)
{
    return countedNew(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size)
{
    return countedNew(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t a)
{
    return countedNew(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return countedNew(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

#else

// glibc's own entry points, which the interposed functions forward to.
extern "C"
{
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);
    void __libc_free(void*);
    // glibc exports its mutex entry points under these names only as old symbol versions.
    int quenlowRealMutexLock(pthread_mutex_t*);
    int quenlowRealMutexTrylock(pthread_mutex_t*);
    __asm__(".symver quenlowRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
    __asm__(".symver quenlowRealMutexTrylock,__pthread_mutex_trylock@GLIBC_2.2.5");

    void* malloc(std::size_t size)
    {
        noteAllocation(size);
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size)
    {
        noteAllocation(count * size);
        return __libc_calloc(count, size);
    }

    void* realloc(void* p, std::size_t size)
    {
        noteAllocation(size);
        return __libc_realloc(p, size);
    }

    void* memalign(std::size_t alignment, std::size_t size)
    {
        noteAllocation(size);
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size)
    {
        noteAllocation(size);
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** result, std::size_t alignment, std::size_t size)
    {
        noteAllocation(size);
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return 12; // ENOMEM
        *result = p;
        return 0;
    }

    void free(void* p)
    {
        __libc_free(p);
    }

    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        if (counting)
            ++locks;
        return quenlowRealMutexLock(mutex);
    }

    int pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        if (counting)
            ++locks;
        return quenlowRealMutexTrylock(mutex);
    }
}

#endif
