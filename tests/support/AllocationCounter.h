#pragma once

#include <cstddef>

/*  Counts the heap allocations, the bytes they ask for, and the mutex locks of the calling thread
    while a ScopedAllocationCounter is alive on it.

    Used to prove that the audio path neither allocates nor locks, and to measure what a set-up
    asks of the heap. In normal builds the test
    executable interposes the C allocation functions (which operator new uses too) and
    pthread_mutex_lock; under the sanitizers, which own malloc, only operator new is counted and
    locks are not.
*/
namespace testing_support
{
std::size_t allocationCount() noexcept;
/** The bytes the counted allocations asked for, freed or not. */
std::size_t allocatedBytes() noexcept;
std::size_t lockCount() noexcept;
void setAllocationCounting(bool enabled) noexcept;

/** True where lockCount() observes pthread mutexes (not under the sanitizers). */
bool countsLocks() noexcept;

class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept
        : startAllocations(allocationCount()), startBytes(allocatedBytes()), startLocks(lockCount())
    {
        setAllocationCounting(true);
    }
    ~ScopedAllocationCounter() { setAllocationCounting(false); }

    std::size_t allocations() const noexcept { return allocationCount() - startAllocations; }
    std::size_t bytes() const noexcept { return allocatedBytes() - startBytes; }
    std::size_t locks() const noexcept { return lockCount() - startLocks; }

private:
    std::size_t startAllocations, startBytes, startLocks;
};
} // namespace testing_support
