/*
 * Four-character codes, notification delivery and calls onto the main thread are checked here.
 * Observers count their calls in local variables, and the threaded tests run the main loop through
 * runUntil, because queued work does not arrive until that loop turns.
 */
#include "FourCC.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace plat;

TEST(FourCC, ValuesAndText)
{
    // The first character lands in the highest byte: 'l' is 0x6C.
    static_assert(fourcc("lpcm") == 0x6C70636Du);
    EXPECT_EQ(fourccString(fourcc("!spc")), "!spc");
    EXPECT_EQ(fourccString(fourcc("aac ")), "aac ");
    // The bytes FF FF FF CE are not printable text, so the value is shown as a signed number.
    EXPECT_EQ(fourccString(uint32_t(-50)), "-50");
}

TEST(NotificationCenter, FiltersByNameAndObject)
{
    NotificationCenter c;
    int a = 0, b = 0, any = 0;
    int senderA, senderB;
    ObserverGuard g1(c, c.addObserver("N", &senderA, [&](const Notification &) { ++a; }));
    ObserverGuard g2(c, c.addObserver("N", nullptr, [&](const Notification &) { ++b; }));
    ObserverGuard g3(c, c.addObserver("", nullptr, [&](const Notification &) { ++any; }));
    // The first post reaches all three observers, the second reaches b and any, and "Other"
    // reaches any alone, which gives 1, 2 and 3.
    c.post("N", &senderA);
    c.post("N", &senderB);
    c.post("Other");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(any, 3);
    g2.reset();
    c.post("N");
    EXPECT_EQ(b, 2);
}

TEST(NotificationCenter, ObserverRemovedDuringPostIsNotCalled)
{
    NotificationCenter c;
    int second = 0;
    NotificationCenter::Token t2 = 0;
    c.addObserver("N", nullptr, [&](const Notification &) { c.removeObserver(t2); });
    // The first observer captured t2 by reference, so it sees this token when the post runs.
    t2 = c.addObserver("N", nullptr, [&](const Notification &) { ++second; });
    c.post("N");
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, PostFromWorkerArrivesOnMainThread)
{
    auto &c = NotificationCenter::defaultCenter();
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    int sender;
    ObserverGuard g(c, c.addObserver("Worker", &sender, [&](const Notification &n) {
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        EXPECT_EQ(n.object, &sender);
        ++calls;
    }));
    std::thread t([&] { c.postNotificationNameOnMainThread("Worker", &sender); });
    t.join();
    EXPECT_EQ(calls, 0); // queued, not delivered on the worker
    ASSERT_TRUE(test::runUntil([&] { return calls == 1; }));
    EXPECT_TRUE(onMain);
}

TEST(MainThread, WaitingCallRunsBeforeReturn)
{
    std::atomic<bool> ran{false};
    std::thread t([&] { performOnMainThread([&] { ran = true; }, true); });
    // The worker blocks until the main thread has run its call, so joining before this loop would
    // deadlock.
    ASSERT_TRUE(test::runUntil([&] { return ran.load(); }));
    t.join();
    bool direct = false;
    performOnMainThread([&] { direct = true; }, true);
    EXPECT_TRUE(direct);
}
