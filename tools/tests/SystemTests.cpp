/*
 * Tests the platform layer: opening and closing with its procedure tables, atomic words, the
 * critical region, signal delivery, debug output, timed waits, random numbers and symbol lookup.
 * Numbered procedures append to gCalls, which turns the order of calls into a list that can be
 * compared. Tests that end the process or fill tables for good run in a child process, while the
 * others open and close the platform within the test. The signal tests depend on a strict order:
 * handlers installed, region entered, signal sent, region left.
 */
#include "TestSupport.h"
#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"
#include "ToolsTimers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tools::test;

namespace {

std::vector<int> gCalls;
// Each N makes a separate function with its own address, so a table sees different procedures, and
// gCalls shows which ran and in what order.
template <int N> void recordProc()
{
    gCalls.push_back(N);
}

// Expands the index sequence into one pointer per index, so kProcs[i] records i.
template <size_t... I> std::vector<void (*)()> makeProcs(std::index_sequence<I...>)
{
    return {&recordProc<int(I)>...};
}

// 51 distinct procedures: one more than the tables hold.
const std::vector<void (*)()> kProcs = makeProcs(std::make_index_sequence<51>());

struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

} // namespace

TEST(ToolsPlatform, OpenCloseCyclesRunQuitProceduresLastFirst)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(PlatformOpen(), 0);
        EXPECT_TRUE(IsPlatformOpen());
        EXPECT_EQ(PlatformOpen(), 0); // nothing repeated
        gCalls.clear();
        EXPECT_EQ(SystemSetQuitProc(kProcs[0]), 0);
        EXPECT_EQ(SystemSetQuitProc(kProcs[1]), 0);
        EXPECT_EQ(SystemSetQuitProc(kProcs[0]), 0); // kept once
        EXPECT_EQ(SystemSetQuitProc(kProcs[2]), 0);
        // The region works while open.
        volatile uint32_t word = 0;
        EXPECT_EQ(AtomicIncrement(&word, 5), 0u);
        PlatformClose();
        EXPECT_FALSE(IsPlatformOpen());
        // Procedure 0 was registered again after 1 yet still runs last: a repeat does not move it.
        EXPECT_EQ(gCalls, (std::vector<int>{2, 1, 0}));
        gCalls.clear();
        PlatformClose(); // closed: nothing runs twice
        EXPECT_TRUE(gCalls.empty());
    }
}

namespace {
// Run in a child process: the tables have no removal and would stay full for later tests.
void fillTablesThenCheck()
{
    PlatformOpen();
    bool ok = true;
    for (auto proc : kProcs) {
        // Registered twice in a row: a table that kept repeats would be full after 25 procedures.
        SystemSetIdleProc(proc);
        SystemSetIdleProc(proc);
    }
    gCalls.clear();
    SystemIdle();
    ok = ok && gCalls.size() == 50;
    for (int i = 0; ok && i < 50; ++i)
        ok = gCalls[size_t(i)] == i;
    // The text-encoding tables registered their shut-down when the library opened: 49 places
    // are left.
    for (auto proc : kProcs)
        ok = ok && SystemSetQuitProc(proc) == 0;
    gCalls.clear();
    PlatformClose();
    // Registration returned 0 even for the procedures that no longer fitted, so the loss shows in
    // the calls: 0 to 48 were kept and run in reverse, from 48 down to 0.
    ok = ok && gCalls.size() == 49 && gCalls.front() == 48 && gCalls.back() == 0;
    fprintf(stderr, ok ? "tables right\n" : "tables wrong\n");
    _exit(ok ? 0 : 1);
}
} // namespace

TEST(ToolsPlatformDeathTest, TablesHoldFiftyProceduresEachOnce)
{
    // The threadsafe style starts the test program afresh for the child, so its tables hold
    // nothing that earlier tests registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fillTablesThenCheck(), testing::ExitedWithCode(0), "tables right");
}

namespace {
int gReentries = 0;
// Calls SystemIdle from inside an idle procedure. Without a guard the two would call each other
// until the stack ran out.
void reentrantIdle()
{
    ++gReentries;
    SystemIdle(); // must not call this procedure again
}
} // namespace

TEST(ToolsPlatform, IdleProcedureIsNotReentered)
{
    Open open;
    // Idle procedures cannot be removed, so this one stays registered for later tests in the same
    // process. The count is cleared right before the one call that is measured.
    SystemSetIdleProc(reentrantIdle);
    gReentries = 0;
    SystemIdle();
    EXPECT_EQ(gReentries, 1);
}

namespace {
void (*gTimerFire)() = nullptr;
double gTimerFirst = 0, gTimerInterval = 0;
int gTimerRemoved = 0;
std::atomic<int> gIdleRuns{0};
void countIdle()
{
    ++gIdleRuns;
}
} // namespace

TEST(ToolsPlatform, IdleTimerComesFromTheEventLoopHooks)
{
    SystemEventLoopHooks hooks = {
        [](double first, double interval, void (*fire)()) {
            gTimerFirst = first;
            gTimerInterval = interval;
            gTimerFire = fire;
            return true;
        },
        [] { ++gTimerRemoved; },
        nullptr,
    };
    // Set before the platform opens and withdrawn after it has closed, because closing calls the
    // hook that removes the timer.
    SystemSetEventLoopHooks(&hooks);
    {
        Open open;
        SystemSetIdleProc(countIdle);
        ASSERT_EQ(SystemSetQuitProc(kProcs[7]), 0);
        ASSERT_NE(gTimerFire, nullptr);
        EXPECT_DOUBLE_EQ(gTimerFirst, 0.1);
        EXPECT_DOUBLE_EQ(gTimerInterval, 0.1);
        // The timer runs idle procedures once at least 6 ticks passed since the last idle.
        gIdleRuns = 0;
        // Fires the captured timer by hand until enough ticks have passed for the idle procedures
        // to run; earlier calls may do nothing.
        EXPECT_TRUE(plat::test::runUntil([] {
            gTimerFire();
            return gIdleRuns > 0;
        }));
    }
    EXPECT_EQ(gTimerRemoved, 1);
    SystemSetEventLoopHooks(nullptr);
}

TEST(ToolsAtomic, OperationsAndMasks)
{
    Open open;
    volatile uint32_t word = 10;
    EXPECT_EQ(AtomicIncrement(&word, -3), 10u);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(AtomicValueSwap(&word, 99), 7u);
    // The third argument is stored although the second, 12345, does not match the word's 99, so
    // this does not act as a compare-and-swap. Like the calls above, it returns the value from
    // before.
    EXPECT_EQ(AtomicValueSwapSafe(&word, 12345, 4), 99u);
    EXPECT_EQ(word, 4u);

    struct Case {
        uint32_t before, bit;
        bool applyAnswer;
        uint32_t afterApply;
    };
    const Case cases[] = {
        {0, 0, false, 1},           {1, 0, true, 1}, // already set: unchanged, true
        {0, 31, false, 0x80000000}, {0, 33, false, 2}, // modulo 32
        {0xFFFFFFFF, 7, true, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        volatile uint32_t a = c.before;
        uint32_t b = c.before;
        // The atomic and the plain functions run the same case side by side. Apply and clear each
        // return whether the bit was set before the call, so a first clear answers true and a
        // second one false.
        EXPECT_EQ(AtomicMaskApply(&a, c.bit), c.applyAnswer) << c.before << " bit " << c.bit;
        EXPECT_EQ(BitwiseMaskApply(&b, c.bit), c.applyAnswer);
        EXPECT_EQ(a, c.afterApply);
        EXPECT_EQ(b, c.afterApply);
        EXPECT_TRUE(AtomicMaskTest(&a, c.bit));
        EXPECT_TRUE(BitwiseMaskTest(&b, c.bit));
        EXPECT_TRUE(AtomicMaskClear(&a, c.bit));
        EXPECT_TRUE(BitwiseMaskClear(&b, c.bit));
        EXPECT_FALSE(AtomicMaskClear(&a, c.bit)); // already clear
        EXPECT_FALSE(BitwiseMaskClear(&b, c.bit));
        EXPECT_FALSE(AtomicMaskTest(&a, c.bit));
    }
}

TEST(ToolsAtomic, TwoThreadsKeepCountsAndBitsExact)
{
    Open open;
    volatile uint32_t counter = 0;
    volatile uint32_t bits = 0;
    constexpr int kRounds = 50000;
    // Each round adds 3 on one thread and takes 1 away on the other, a net 2, so 50000 rounds end
    // at 100000. The counter may pass below zero on the way, which unsigned arithmetic wraps and
    // later undoes.
    auto work = [&](uint32_t bit, int32_t delta) {
        for (int i = 0; i < kRounds; ++i) {
            AtomicIncrement(&counter, delta);
            // Each thread toggles its own bit of the shared word: a lost update shows as the
            // other's bit changing under it.
            EXPECT_FALSE(AtomicMaskApply(&bits, bit));
            EXPECT_TRUE(AtomicMaskClear(&bits, bit));
        }
    };
    std::thread a(work, 3, 3);
    std::thread b(work, 17, -1);
    a.join();
    b.join();
    EXPECT_EQ(counter, uint32_t(kRounds * 2));
    EXPECT_EQ(bits, 0u);
}

TEST(ToolsAtomic, CriticalRegionRules)
{
    EXPECT_EQ(MyCreateCriticalRegion(nullptr), kToolsPlatformParamErr);
    EXPECT_EQ(MyDeleteCriticalRegion(nullptr), kToolsPlatformParamErr);
    EXPECT_EQ(MyEnterCriticalRegion(nullptr, kDurationForever), kToolsPlatformParamErr);
    EXPECT_EQ(MyExitCriticalRegion(nullptr), kToolsPlatformParamErr);

    MyCriticalRegionID r = nullptr;
    ASSERT_EQ(MyCreateCriticalRegion(&r), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
    uint32_t count = 99;
    EXPECT_EQ(MyExitCriticalRegion(r), kMPInsufficientResourcesErr); // count 0
    // The owner may enter again, and each entry needs its own exit. The count reaches 2 here, and
    // it takes the two exits further down to release the region.
    ASSERT_EQ(MyEnterCriticalRegion(r, kDurationForever), 0);
    ASSERT_EQ(MyEnterCriticalRegion(r, kDurationImmediate), 0); // re-entry
    EXPECT_EQ(MyCheckCriticalRegion(r, &count), 0);
    EXPECT_EQ(count, 2u);

    // While held every signal is blocked on the holder.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGPIPE));
    EXPECT_TRUE(sigismember(&mask, SIGINT));

    std::thread other([&] {
        // The thread starts with its creator's mask, every signal blocked: unblock one, so that
        // a failed wait that left everything blocked would show.
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
        uint32_t c = 99;
        EXPECT_EQ(MyCheckCriticalRegion(r, &c), 0);
        EXPECT_EQ(c, 0u);
        EXPECT_EQ(MyExitCriticalRegion(r), kMPInsufficientResourcesErr); // not the owner
        // An immediate wait gives up at once. A positive duration is in milliseconds, so 30 must
        // take at least 29500 microseconds, with half a millisecond of tolerance; -20000 stands
        // for 20 milliseconds.
        EXPECT_EQ(MyEnterCriticalRegion(r, kDurationImmediate), kMPTimeoutErr);
        const uint64_t start = TimerGetMicroseconds();
        EXPECT_EQ(MyEnterCriticalRegion(r, 30), kMPTimeoutErr);
        EXPECT_GE(TimerGetMicroseconds() - start, 29500u);
        EXPECT_EQ(MyEnterCriticalRegion(r, -20000), kMPTimeoutErr); // microseconds
        // A failed wait leaves the mask as it was.
        sigset_t m;
        pthread_sigmask(SIG_SETMASK, nullptr, &m);
        EXPECT_FALSE(sigismember(&m, SIGPIPE));
    });
    // Joined while the region is still held, so the thread's attempts to enter all time out. A
    // held region also refuses deletion.
    other.join();
    EXPECT_EQ(MyDeleteCriticalRegion(r), kMPInsufficientResourcesErr);
    EXPECT_EQ(MyExitCriticalRegion(r), 0);
    EXPECT_EQ(MyExitCriticalRegion(r), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)); // the mask from before is back
    EXPECT_EQ(MyExitCriticalRegion(r), kMPInsufficientResourcesErr);

    std::thread taker([&] {
        EXPECT_EQ(MyEnterCriticalRegion(r, kDurationImmediate), 0);
        EXPECT_EQ(MyExitCriticalRegion(r), 0);
    });
    taker.join();
    EXPECT_EQ(MyDeleteCriticalRegion(r), 0);
}

TEST(ToolsAtomic, CallbackDepthIsPerThread)
{
    EXPECT_FALSE(SystemCheckCallback()); // no slot before open
    Open open;
    EXPECT_FALSE(SystemCheckCallback());
    EXPECT_EQ(SystemEnterCallback(false), 0);
    EXPECT_TRUE(SystemCheckCallback());
    EXPECT_FALSE(_AtomicCheckCritical());
    // Callbacks and interrupts are counted apart: the critical check turns true on entering the
    // interrupt, and leaving it keeps the callback depth.
    EXPECT_EQ(SystemEnterInterrupt(), 0);
    EXPECT_TRUE(_AtomicCheckCritical());
    // A new thread starts with depths of its own, so neither check sees the interrupt its creator
    // has entered.
    std::thread([] {
        EXPECT_FALSE(SystemCheckInterrupt());
        EXPECT_FALSE(_AtomicCheckCritical());
    }).join();
    EXPECT_EQ(SystemLeaveInterrupt(), 0);
    EXPECT_FALSE(_AtomicCheckCritical());
    EXPECT_TRUE(SystemCheckCallback());
    EXPECT_EQ(SystemLeaveCallback(false), 0);
    EXPECT_FALSE(SystemCheckCallback());
    EXPECT_EQ(SystemLeaveCallback(false), 0); // stays 0
    EXPECT_FALSE(SystemCheckCallback());
}

namespace {
std::atomic<int> gNetworkSignals{0};
std::atomic<int> gLastNetworkSignal{0};
std::atomic<bool> gHolderLeft{false};
std::atomic<bool> gSeenBeforeLeave{false};
// Runs on the thread that got the signal. The count is raised last, so whoever sees it rise also
// sees the signal number and the early flag.
void networkHook(int32_t sig)
{
    gLastNetworkSignal = sig;
    if (!gHolderLeft)
        gSeenBeforeLeave = true;
    ++gNetworkSignals;
}
} // namespace

// Whether signal sig waits, undelivered, for thread tid of this process.
static bool signalPending(int tid, int sig)
{
    // A signal sent by pthread_kill waits in the thread's own set, which this file lists as
    // SigPnd, apart from signals sent to the whole process. If the file cannot be opened the
    // answer is false, the same as not pending.
    FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    if (!f)
        return false;
    char line[256];
    unsigned long long mask = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "SigPnd: %llx", &mask) == 1)
            break;
    fclose(f);
    // The mask holds signal n at bit n - 1, so SIGURG, 23 on common Linux systems, is bit 22.
    return (mask >> (sig - 1)) & 1;
}

TEST(ToolsSignals, NetworkSignalsWaitForTheRegionHolder)
{
    Open open;
    ASSERT_EQ(SystemSetQuitProc(kProcs[3]), 0); // installs the handlers
    gSystemSignalNetwork = networkHook;

    // To the holder itself: blocked until it leaves, then handled at once.
    gNetworkSignals = 0;
    gHolderLeft = false;
    ASSERT_EQ(AtomicEnterCritical(nullptr), 0);
    pthread_kill(pthread_self(), SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(gNetworkSignals, 0);
    // Set before leaving, because the pending signal is handled inside the leave call, as soon as
    // the mask is restored. That is also why the count can be checked without waiting.
    gHolderLeft = true;
    ASSERT_EQ(AtomicLeaveCritical(nullptr), 0);
    EXPECT_EQ(gNetworkSignals, 1);
    EXPECT_EQ(gLastNetworkSignal, SIGPIPE);

    // To another thread while this one holds the region: its handler waits for the region.
    gNetworkSignals = 0;
    gHolderLeft = false;
    gSeenBeforeLeave = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    pthread_t victim;
    std::atomic<int> victimId{0};
    std::thread t([&] {
        victim = pthread_self();
        victimId = int(gettid());
        ready = true;
        while (!stop)
            usleep(1000);
    });
    // The victim has to be running before the region is entered. A thread created by the holder
    // would inherit its blocked signals, and SIGURG would stay pending instead of reaching the
    // handler.
    while (!ready)
        std::this_thread::yield();
    ASSERT_EQ(AtomicEnterCritical(nullptr), 0);
    pthread_kill(victim, SIGURG);
    // Delivered (no longer pending on the victim): its handler has begun and waits for us.
    EXPECT_TRUE(plat::test::runUntil([&] { return !signalPending(victimId.load(), SIGURG); }));
    // The victim's handler can get the region the moment it is released, so the flag must be up by
    // then, or the hook would report an early call.
    gHolderLeft = true;
    ASSERT_EQ(AtomicLeaveCritical(nullptr), 0);
    EXPECT_TRUE(plat::test::runUntil([] { return gNetworkSignals == 1; }));
    EXPECT_FALSE(gSeenBeforeLeave);
    EXPECT_EQ(gLastNetworkSignal, SIGURG);
    stop = true;
    t.join();
    gSystemSignalNetwork = nullptr;
}

TEST(ToolsSignalsDeathTest, InterruptExitsZeroAbortExits255)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registering a quit procedure installs the signal handlers, so each child does that before
    // raising. Exit code 42 would mean that raise had returned.
    auto raiseAfterInstall = [](int sig) {
        PlatformOpen();
        SystemSetQuitProc(kProcs[4]);
        raise(sig);
        _exit(42); // not reached
    };
    EXPECT_EXIT(raiseAfterInstall(SIGINT), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(raiseAfterInstall(SIGABRT), testing::ExitedWithCode(255), "");
    // Termination and faults keep their defaults.
    EXPECT_EXIT(raiseAfterInstall(SIGTERM), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(raiseAfterInstall(SIGTRAP), testing::KilledBySignal(SIGTRAP), "");
}

TEST(ToolsDebug, OutputLinesAndFatalExit)
{
    struct Case {
        const char *label;
        int32_t code;
        bool isThrow;
        const char *expected;
    };
    // With an empty or null label the line starts with Trace or Throw according to the flag, and
    // the code of 0 does not appear. The returned number is the length of the line, its \r\n
    // included.
    const Case cases[] = {
        {"", 0, false, "Trace @ file.c:place\r\n"},
        {nullptr, 0, true, "Throw @ file.c:place\r\n"},
        {"Oops", -7002, false, "Oops : -7002 @ file.c:place\r\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        const int32_t n = Debug(c.label, c.code, "file.c", "place", c.isThrow, false);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(n, int32_t(out.size()));
    }
    // The last argument makes Debug end the process, here with exit code 1 for a code of 0 and
    // with Assert as the word. Fatal exits with the code it is given, 3, though its last argument
    // is false.
    EXPECT_EXIT(Debug("", 0, "f", "p", false, true), testing::ExitedWithCode(1), "Assert @ f:p");
    EXPECT_EXIT(Fatal("Bad", 3, "f", "p", false, false), testing::ExitedWithCode(3), "Bad : 3 @ f:p");
}

namespace {
int gPendingCalls = 0;
int gPendingFd = -1;
// Called once per slice of a wait, so the count tells how many slices ran. A descriptor of -1 adds
// nothing to the set.
void pendingHook(fd_set *readSet, fd_set *, fd_set *)
{
    ++gPendingCalls;
    if (gPendingFd >= 0)
        FD_SET(gPendingFd, readSet);
}
} // namespace

TEST(ToolsSystem, WaitRunsInSlicesAndReadyDescriptorsCutItShort)
{
    Open open;
    gSystemGetPendingFDs = pendingHook;
    gPendingCalls = 0;
    gPendingFd = -1;
    SystemWait(0);
    EXPECT_EQ(gPendingCalls, 0);

    uint64_t start = TimerGetMicroseconds();
    SystemWait(60);
    EXPECT_GE(TimerGetMicroseconds() - start, 59500u);
    EXPECT_EQ(gPendingCalls, 3); // 25, 25 and 10 ms

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gPendingFd = fds[0];
    gPendingCalls = 0;
    SystemWait(60); // not readable yet: whole slices
    EXPECT_EQ(gPendingCalls, 3);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // The byte is left unread, so the descriptor stays ready through all 60 slices.
    gPendingCalls = 0;
    SystemWait(60); // readable: each slice counts as 1 ms and sleeps not at all
    EXPECT_EQ(gPendingCalls, 60);
    close(fds[0]);
    close(fds[1]);
    gPendingFd = -1;
    gSystemGetPendingFDs = nullptr;
}

TEST(ToolsSystem, YieldTakesAtLeastAMillisecond)
{
    Open open;
    const uint64_t start = TimerGetMicroseconds();
    SystemYield();
    EXPECT_GE(TimerGetMicroseconds() - start, 1000u);
}

TEST(ToolsSystem, GeneratorEqualsThePythonCopyOfItsFormula)
{
    // The formula as written, in python3: one or two steps by the range, the seed carried on.
    const char *program = R"PY(
import sys
M = 0xFFFFFFFF
def step(s):
    lo = (s & 0xFFFF) * 16807
    hi = (s >> 16) * 16807
    t = ((lo >> 16) + hi) & M
    s = ((lo & 0xFFFF) + ((t & 0x7FFF) << 16) + (t >> 15) - 0x7FFFFFFF) & M
    v = s & 0xFFFF
    return s, (0 if v == 0x8000 else v)
out = []
for case in sys.argv[1:]:
    seed, low, high, n = (int(x, 0) for x in case.split(','))
    s = seed
    for _ in range(n):
        rng = (high - low) & M
        if rng < 0x10000:
            s, v = step(s)
            r = (low + ((v * rng) >> 16)) & M
        else:
            s, a = step(s)
            s, b = step(s)
            r = (low + ((((a << 16) | b) * rng) >> 32)) & M
        out.append(str(r))
    out.append('seed=%d' % s)
print(' '.join(out))
)PY";
    struct Case {
        uint32_t seed, low, high;
    };
    // The range decides the number of steps: 0xFFFF takes one and 0x10000 takes two. In the last
    // case high is below low and the difference wraps to 21. Equal bounds give the bound itself
    // but still advance the seed.
    const Case cases[] = {
        {1, 5, 5},       {1, 0, 0x10000}, {42, 100, 200},      {0xDEADBEEF, 0, 0xFFFFFFFF},
        {7, 0, 0xFFFF},  {0, 0, 10},      {0x80000000, 3, 0x12345}, {123456789, 0xFFFFFFF0, 5},
    };
    constexpr int kDraws = 200;
    Open open;
    QStringList args;
    std::string ours;
    for (const Case &c : cases) {
        args << QString("%1,%2,%3,%4").arg(c.seed).arg(c.low).arg(c.high).arg(kDraws);
        RandomSeed(c.seed);
        for (int i = 0; i < kDraws; ++i) {
            const uint32_t r = RandomUInt32(c.low, c.high);
            if (c.low < c.high) {
                EXPECT_TRUE(r >= c.low && r < c.high) << r;
            }
            ours += std::to_string(r) + " ";
        }
        // RandomSeed returns the seed it replaces, so the state after 200 draws is compared as
        // well as the draws themselves.
        ours += "seed=" + std::to_string(RandomSeed(0)) + " ";
    }
    ours.pop_back();
    EXPECT_EQ(python(program, args).trimmed().toStdString(), ours);
    RandomSeed(9);
    EXPECT_EQ(RandomUInt32(5, 5), 5u);
    // Reseeded so that both draws start from the same state. -10 as unsigned is 4294967286, and
    // the range from there to 10 wraps to 20.
    RandomSeed(9);
    const uint32_t unsignedDraw = RandomUInt32(uint32_t(-10), 10u);
    RandomSeed(9);
    EXPECT_EQ(uint32_t(RandomSInt32(-10, 10)), unsignedDraw); // same computation on the same bits
}

TEST(ToolsSystem, SymbolsFromLoadedAndNewLibraries)
{
    EXPECT_NE(SystemFindCFMSymbol("libz.so.1", "crc32"), nullptr); // linked in, so loaded
    EXPECT_EQ(SystemFindCFMSymbol("libz.so.1", "no_such_symbol"), nullptr);
    EXPECT_EQ(SystemFindCFMSymbol("libnot-a-library.so", "crc32"), nullptr);
    EXPECT_NE(SystemLoadCFMSymbol("libz.so.1", "adler32"), nullptr);
    EXPECT_NE(SystemLoadMachOSymbol("libz.so.1", "zlibVersion"), nullptr);
    EXPECT_EQ(SystemLoadMachOSymbol("libz.so.1", "no_such_symbol"), nullptr);
    int x;
    // The wrapper call hands back the very pointer it was given, so a data address serves here as
    // well as a function's.
    EXPECT_EQ(SystemCreateMachOWrapper(&x), &x);
    EXPECT_EQ(SystemRunningAsAdmin(), geteuid() == 0);
}
