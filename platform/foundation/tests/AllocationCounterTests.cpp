#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

// The allocation tests of the real-time paths are only as good as the counter behind them.
TEST(AllocationCounter, CountsOnlyTheCallingThread)
{
    if (!plat::test::allocationCountingAvailable())
        GTEST_SKIP() << "allocator interposition is off under sanitizers";
    plat::test::startCountingAllocations();
    void *volatile p = std::malloc(64);
    EXPECT_GE(plat::test::stopCountingAllocations(), 1);
    std::free(p);

    // A thousand allocations on another thread; starting it costs this thread only a few.
    plat::test::startCountingAllocations();
    std::thread([] {
        for (int i = 0; i < 1000; ++i)
            std::free(std::malloc(64));
    }).join();
    EXPECT_LT(plat::test::stopCountingAllocations(), 10);
}
