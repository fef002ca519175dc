/*
 * Checks date conversion, clocks and timers. Dates are tested in both directions against fixed
 * values and against Python's UTC calendar, and the clocks against each other and the system time.
 * The timer tests share one procedure, probeProc, which records what it saw in a Probe passed as
 * its refCon and signals a condition variable; the tests block in waitFor until the recorded state
 * matches. Timers are created while an Open is alive, since closing the platform disposes those
 * that are left.
 */
#include "ToolsAtomic.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"
#include "ToolsTimers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

using namespace tools::test;

namespace {

struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

// The defaulted comparison covers all six fields, so one EXPECT_EQ checks a whole date.
struct Date {
    int32_t year, month, day, hour, minute, second;
    bool operator==(const Date &) const = default;
};

Date dateOf(uint32_t seconds)
{
    Date d;
    TimerSeconds2Date(seconds, &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second);
    return d;
}

} // namespace

TEST(ToolsTimers, DateExamples)
{
    struct Case {
        Date date;
        uint32_t seconds;
    };
    // The two entries in early 2000 lie 951868800 - 951782400 = 86400 seconds apart, so February
    // 29 is counted. The largest 32-bit value falls on February 6 rather than 7, because of the
    // extra day in 2100.
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2000, 3, 1, 0, 0, 0}, 951868800},
        {{2008, 2, 29, 12, 0, 0}, 1204286400},
        {{2000, 2, 29, 0, 0, 0}, 951782400},
        {{2106, 2, 6, 6, 28, 15}, 4294967295u}, // 2100 counts as a leap year
        {{1999, 12, 31, 23, 59, 59}, 946684799},
        {{2004, 12, 31, 0, 0, 0}, 1104451200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dateOf(c.seconds), c.date) << c.seconds;
        const Date &d = c.date;
        EXPECT_EQ(TimerDate2Seconds(d.year, d.month, d.day, d.hour, d.minute, d.second), c.seconds) << c.seconds;
    }
    int32_t year = 0;
    // 365 days after the start of 1970 is the first day of 1971. Outputs that aren't wanted may be
    // null.
    TimerSeconds2Date(86400 * 365, &year, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(year, 1971);
    // An invalid month answers 0, the same value as the start of 1970.
    EXPECT_EQ(TimerDate2Seconds(2000, 13, 1, 0, 0, 0), 0u); // no such month
    EXPECT_EQ(TimerDate2Seconds(2000, 0, 1, 0, 0, 0), 0u);
}

TEST(ToolsTimers, DatesEqualPythonUtcUpTo2100)
{
    // A fixed seed repeats the same dates on each run, so a failure can be reproduced.
    std::mt19937 rng(2100);
    // Python treats 2100 as a common year, so the two calendars part after February 28. The
    // samples must not go past this limit.
    const uint32_t limit = 4107456000u; // 2100-02-28 00:00:00
    QStringList args;
    std::string ours;
    for (int i = 0; i < 2000; ++i) {
        // The first four samples are 0, one third, two thirds and the limit itself, so both ends
        // are covered; the others are random and below it.
        const uint32_t s = i < 4 ? uint32_t(i) * (limit / 3) : rng() % limit;
        args << QString::number(s);
        const Date d = dateOf(s);
        // The text must match Python's output byte for byte, hence numbers without padding and a
        // newline after each date.
        ours += std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " " +
                std::to_string(d.hour) + ":" + std::to_string(d.minute) + ":" + std::to_string(d.second) + "\n";
        EXPECT_EQ(TimerDate2Seconds(d.year, d.month, d.day, d.hour, d.minute, d.second), s);
    }
    const QByteArray theirs = python("import sys,datetime\n"
                                     "for a in sys.argv[1:]:\n"
                                     "  d=datetime.datetime.fromtimestamp(int(a),datetime.timezone.utc)\n"
                                     "  print('%d-%d-%d %d:%d:%d'%(d.year,d.month,d.day,d.hour,d.minute,d.second))\n",
                                     args);
    EXPECT_EQ(theirs.toStdString(), ours);
}

TEST(ToolsTimers, Clocks)
{
    Open open;
    EXPECT_EQ(TimerGetTickRate(), 60u);
    const uint32_t elapsed = TimerGetElapsedSeconds();
    EXPECT_GE(elapsed, 1u);
    EXPECT_LE(elapsed, 60u);
    const uint64_t us = TimerGetMicroseconds();
    const uint64_t ms = TimerGetMilliseconds();
    // Microseconds are read first, so milliseconds should not be behind; the extra 1 allows for
    // rounding.
    EXPECT_LE(us / 1000, ms + 1);
    // Read in sequence: the two arguments of one comparison are read in no set order.
    const uint64_t first = TimerGetMicroseconds();
    EXPECT_LE(first, TimerGetMicroseconds());

    const uint32_t utc = TimerGetUTCSeconds();
    // Widened to signed 64 bits, because an unsigned difference would wrap if the second reading
    // were the later one. Two seconds allow for a tick between the readings.
    EXPECT_LE(uint32_t(std::llabs(int64_t(utc) - int64_t(time(nullptr)))), 2u);

    const char *saved = getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "Asia/Kolkata", 1); // +05:30 all year
    tzset();
    // Starts at a value that is neither 0 nor 1, so the 0 below shows it was written.
    uint8_t daylight = 9;
    // The offset is UTC minus local time: 5.5 hours are 19800 seconds, negative for a zone ahead
    // of UTC. The next comparison uses the opposite sign.
    EXPECT_EQ(TimerGetUTCOffset(&daylight), -19800);
    EXPECT_EQ(daylight, 0);
    EXPECT_LE(uint32_t(std::llabs(int64_t(TimerGetLocalSeconds()) - int64_t(TimerGetUTCSeconds()) - 19800)), 2u);
    EXPECT_LE(uint32_t(std::llabs(int64_t(TimerGetSeconds()) - int64_t(TimerGetLocalSeconds()))), 2u);
    // The zone belongs to the whole process, so later tests would see the change. An unset
    // variable is unset again, not left empty.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {
// Shared between a test and the timer procedure. The mutex guards the plain fields while the
// procedure runs; order is atomic because the disposing thread also increments it without the
// mutex.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
    uint64_t firedAtUs = 0;
    bool sawRegion = false, sawCallback = false;
    // Latch: the procedure waits while hold is set.
    bool hold = false, entered = false;
    std::atomic<int> order{0};
    int procedureLeft = 0;
    TimerRecord *disposeSelf = nullptr;
    // Starts at a value the test doesn't expect, so 0 shows that the dispose ran and its answer
    // was stored.
    uint32_t disposedRemaining = 99;
};

// Records the conditions it runs under, announces that it has entered and then waits while hold is
// set. That wait gives up the mutex, so the test can clear hold. Any self-disposal comes before
// fired is raised, so a test that sees fired also sees the dispose result.
void probeProc(TimerRecord *timer, void *refCon)
{
    auto *p = static_cast<Probe *>(refCon);
    std::unique_lock lock(p->mutex);
    p->firedAtUs = TimerGetMicroseconds();
    p->sawRegion = _AtomicCheckCritical();
    p->sawCallback = SystemCheckCallback();
    p->entered = true;
    p->changed.notify_all();
    p->changed.wait(lock, [p] { return !p->hold; });
    if (p->disposeSelf == timer)
        p->disposedRemaining = TimerDispose(timer);
    ++p->fired;
    // Taken as the last numbered step, so a dispose that waits for the procedure must draw a
    // higher number.
    p->procedureLeft = ++p->order;
    p->changed.notify_all();
}

// The condition is evaluated with the mutex held and may read the probe's fields directly. After
// 20 seconds it gives up and answers whether the condition holds, so a timer that never fires
// fails the test instead of hanging it.
bool waitFor(Probe &p, const std::function<bool()> &cond)
{
    std::unique_lock lock(p.mutex);
    return p.changed.wait_for(lock, std::chrono::seconds(20), cond);
}
} // namespace

TEST(ToolsTimers, FiresNoEarlierThanItsIntervalWithTheRegionHeld)
{
    Open open;
    Probe probe;
    TimerRecord timer;
    ASSERT_EQ(TimerCreate(&timer, &probe, probeProc), 0);
    // Read before priming, so the measured span can't come out shorter than the real interval.
    const uint64_t start = TimerGetMicroseconds();
    EXPECT_EQ(TimerPrime(&timer, 40), 0u);
    ASSERT_TRUE(waitFor(probe, [&] { return probe.fired == 1; }));
    EXPECT_GE(probe.firedAtUs - start, 40000u);
    EXPECT_TRUE(probe.sawRegion);
    EXPECT_TRUE(probe.sawCallback);
    // The flag falls once the procedure has returned, just after it signalled us.
    EXPECT_TRUE(plat::test::runUntil([&] { return __atomic_load_n(&timer.running, __ATOMIC_ACQUIRE) == 0; }));

    // Prime 0 stops it; all ones re-primes with what remained and answers it.
    const uint64_t before = TimerGetMicroseconds();
    EXPECT_EQ(TimerPrime(&timer, 250), 0u);
    const uint32_t remained = TimerPrime(&timer, uint32_t(kTimerPrimeRemaining));
    // Covers both calls, so it is at least the time the timer had been running. If 3 ms passed, at
    // least 246 of the 250 must remain, with 1 ms allowed for rounding.
    const uint64_t between = TimerGetMicroseconds() - before;
    EXPECT_LE(remained, 250u);
    EXPECT_GE(remained + 1, 250u - uint32_t(between / 1000)) << "between " << between;
    // Stopping also answers the time that was left, which can't exceed what the timer was
    // re-primed with.
    const uint32_t again = TimerPrime(&timer, 0);
    EXPECT_LE(again, remained);
    EXPECT_GT(again, 0u);
    EXPECT_EQ(TimerPrime(&timer, uint32_t(kTimerPrimeRemaining)), 0u); // stopped: nothing remained
    EXPECT_EQ(TimerDispose(&timer), 0u);
    EXPECT_EQ(timer.record, nullptr);
    // Still one: the 250 ms runs were stopped before they could fire.
    EXPECT_EQ(probe.fired, 1);

    // A zeroed record that was never created is accepted by both calls, which answer 0.
    TimerRecord zero = {};
    EXPECT_EQ(TimerDispose(&zero), 0u);
    EXPECT_EQ(zero.record, nullptr);
    EXPECT_EQ(TimerPrime(&zero, 10), 0u);
}

TEST(ToolsTimers, DisposeWaitsForARunningProcedureUnlessCalledFromIt)
{
    Open open;
    Probe probe;
    // Set before priming, so the procedure is certain to stop inside.
    probe.hold = true;
    TimerRecord timer;
    ASSERT_EQ(TimerCreate(&timer, &probe, probeProc), 0);
    TimerPrime(&timer, 1);
    // The disposer must start only once the procedure is inside; otherwise it could cancel the
    // timer before it ran.
    ASSERT_TRUE(waitFor(probe, [&] { return probe.entered; }));
    std::atomic<int> disposeReturned{0};
    std::thread disposer([&] {
        TimerDispose(&timer);
        disposeReturned = ++probe.order;
    });
    {
        // Hold changes under the mutex, so the procedure can't miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard lock(probe.mutex);
        probe.hold = false;
        probe.changed.notify_all();
    }
    disposer.join();
    EXPECT_GT(probe.procedureLeft, 0);
    // The procedure draws 1 and the disposer 2. A dispose that returned early could draw first and
    // reverse them.
    EXPECT_GT(disposeReturned.load(), probe.procedureLeft);
    EXPECT_EQ(timer.record, nullptr);

    // From inside its own procedure: returns, and the timer is gone.
    Probe self;
    TimerRecord own;
    ASSERT_EQ(TimerCreate(&own, &self, probeProc), 0);
    // Set before priming, because the procedure may run at any time afterwards.
    self.disposeSelf = &own;
    TimerPrime(&own, 5);
    ASSERT_TRUE(waitFor(self, [&] { return self.fired == 1; }));
    EXPECT_EQ(self.disposedRemaining, 0u);
    EXPECT_EQ(own.record, nullptr);
    EXPECT_EQ(TimerDispose(&own), 0u);
}

TEST(ToolsTimers, CloseDisposesEveryTimer)
{
    Probe probe;
    // Declared outside the inner scope, because closing clears their record fields and the test
    // reads those afterwards.
    TimerRecord a, b;
    {
        Open open;
        ASSERT_EQ(TimerCreate(&a, &probe, probeProc), 0);
        ASSERT_EQ(TimerCreate(&b, &probe, probeProc), 0);
        // 100 seconds, so this timer is still pending when the scope closes the platform.
        TimerPrime(&a, 100000);
    }
    EXPECT_EQ(a.record, nullptr);
    EXPECT_EQ(b.record, nullptr);
    // A new cycle starts the timer thread again.
    Open open;
    TimerRecord c;
    ASSERT_EQ(TimerCreate(&c, &probe, probeProc), 0);
    TimerPrime(&c, 1);
    EXPECT_TRUE(waitFor(probe, [&] { return probe.fired == 1; }));
    // Disposed by hand because c is destroyed before open, and the close would otherwise still
    // find this timer after its storage has gone.
    TimerDispose(&c);
}
