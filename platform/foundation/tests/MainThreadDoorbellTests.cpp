// The doorbell that real-time threads ring to wake the main thread.
#include "MainThreadDoorbell.h"
#include "AllocationCounter.h"
#include "MainThread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Rings from another thread reach the handler on the main thread; a burst of rings is answered
// at least once and at most once per ring, and a later ring is answered again.
TEST(MainThreadDoorbell, RingsFromAnotherThreadRunTheHandlerOnTheMainThread)
{
    int calls = 0;
    bool offMainThread = false;
    std::atomic<int> pending{0};
    plat::MainThreadDoorbell bell([&] {
        offMainThread |= !plat::isMainThread();
        ++calls;
        pending = 0;
    });
    ASSERT_TRUE(bell.isValid());

    constexpr int kRings = 1000;
    std::thread ringer([&] {
        for (int i = 0; i < kRings; ++i) {
            pending = 1;
            bell.ring();
        }
    });
    ringer.join();
    ASSERT_TRUE(plat::test::runUntil([&] { return calls > 0 && pending == 0; }));
    EXPECT_LE(calls, kRings);
    EXPECT_FALSE(offMainThread);

    const int before = calls;
    std::thread([&] { bell.ring(); }).join();
    ASSERT_TRUE(plat::test::runUntil([&] { return calls == before + 1; }));
}

TEST(MainThreadDoorbell, RingingAllocatesNothing)
{
    if (!plat::test::allocationCountingAvailable())
        GTEST_SKIP() << "allocator interposition is off under sanitizers";
    plat::MainThreadDoorbell bell([] {});
    int allocations = -1;
    std::thread([&] {
        plat::test::startCountingAllocations();
        for (int i = 0; i < 100; ++i)
            bell.ring();
        allocations = plat::test::stopCountingAllocations();
    }).join();
    EXPECT_EQ(allocations, 0);
}
