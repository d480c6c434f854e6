#pragma once

#include <atomic>
#include <cstddef>

/*  Counts every global operator new while a ScopedAllocationCounter is alive on any thread.
    Used to prove that the audio path allocates nothing. The counting replacement of operator
    new lives in AllocationCounter.cpp and is linked into every test executable.
*/
namespace testing_support
{
std::size_t allocationCount() noexcept;
void setAllocationCounting(bool enabled) noexcept;

class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept : start(allocationCount()) { setAllocationCounting(true); }
    ~ScopedAllocationCounter() { setAllocationCounting(false); }

    std::size_t allocations() const noexcept { return allocationCount() - start; }

private:
    std::size_t start;
};
} // namespace testing_support
