#include "support/AllocationCounter.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

// The real-time checks are only as good as the probe: it must see what JUCE code does.
TEST(AllocationCounter, SeesHeapBlocksStringsAndCriticalSections)
{
    juce::CriticalSection lock;
    testing_support::ScopedAllocationCounter counter;
    {
        juce::HeapBlock<float> block(1000);
        juce::String text = juce::String("allocates ") + juce::String(12345);
        const juce::ScopedLock sl(lock);
        juce::ignoreUnused(block, text);
    }
    EXPECT_GE(counter.allocations(), 2u);
    if (testing_support::countsLocks())
        EXPECT_GE(counter.locks(), 1u);
}
