/*
 * Opens and closes the library's process-wide state and supplies idle and quit tables, signal
 * handling, waiting, random numbers, symbol lookup and debug output. PlatformOpen makes the region
 * gMPCritical, which SystemEnterCallback and SystemLeaveCallback can lock while they count depth
 * per thread. The exit handler, signals and idle timer are hooked in only when SystemSetQuitProc
 * takes a procedure through installPatches. PlatformClose and process exit then meet in
 * platformShutDown, which empties the quit table and drops the region. Waiting is cut into short
 * slices, with a pass of SystemIdle in each.
 */
#include "ToolsSystem.h"

#include "ToolsAtomic.h"
#include "ToolsEncoding.h"
#include "ToolsErrors.h"
#include "ToolsPrivate.h"
#include "ToolsThreads.h"
#include "ToolsTimers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

bool gPlatformOpen = false;
uint64_t gPlatformTime = 0;

void (*gSystemSignalNetwork)(int32_t) = nullptr;
void (*gSystemGetPendingFDs)(fd_set *, fd_set *, fd_set *) = nullptr;

namespace {

constexpr uint32_t kMaxProcs = 50;
constexpr uint32_t kSliceMs = 25;

bool gMacOSXOrLater = false;
// The callback-depth slot: allocated while the library is open.
bool gInterruptIndexAllocated = false;
uint32_t gRandomSeed = 0;
// Ticks at the end of the last SystemIdle, whoever called it; idleTimerFired measures from here.
uint32_t gLastIdle = 0;
bool gIdlePatch = false;
bool gIdleTimerInstalled = false;
// True from installPatches until platformShutDown has run: it means that shut-down work is
// pending, not that exit has begun.
bool gAtExitCalled = false;
bool gAtExitRegistered = false; // atexit() is called once per process; the handler checks gAtExitCalled
bool gSignalCalled = false;

SystemIdleProcPtr gSystemIdleProcs[kMaxProcs];
// Parallel to gSystemIdleProcs: true while that procedure is running.
bool gSystemIdleRecurse[kMaxProcs];
uint32_t gSystemIdleCount = 0;
SystemQuitProcPtr gSystemQuitProcs[kMaxProcs];
uint32_t gSystemQuitCount = 0;

SystemEventLoopHooks gEventLoop = {nullptr, nullptr, nullptr};

// With initial-exec the counter sits at a fixed offset from the thread pointer, so signalHandler
// reaches it without a lazy allocation.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t tCallbackDepth = 0;

void platformShutDown()
{
    static bool running = false;
    // A quit procedure may call PlatformClose or exit, which leads back here; the inner call must
    // not start a second pass.
    if (running)
        return;
    running = true;
    if (gAtExitCalled) {
        // An exit from signalHandler arrives with the depth raised and the region entered. This
        // has to come before gInterruptIndexAllocated is cleared, since SystemLeaveCallback lowers
        // the depth only while that flag is set and the loop would otherwise never end.
        while (tCallbackDepth != 0)
            SystemLeaveCallback(true);
        if (_AtomicCheckCritical())
            _AtomicResetCritical();
        while (gSystemQuitCount > 0) {
            // The entry is removed before its call, so a procedure registered by a running quit
            // procedure lands on top and is run next by this same loop.
            SystemQuitProcPtr proc = gSystemQuitProcs[--gSystemQuitCount];
            gSystemQuitProcs[gSystemQuitCount] = nullptr;
            proc();
        }
        gInterruptIndexAllocated = false;
        // The pointer is kept when deletion fails, and PlatformOpen then uses the same region
        // again.
        if (gMPCritical && MyDeleteCriticalRegion(gMPCritical) == kToolsNoErr)
            gMPCritical = nullptr;
        if (gIdleTimerInstalled && gEventLoop.removeTimer)
            gEventLoop.removeTimer();
        gIdleTimerInstalled = false;
        // Turns the exit handler, which cannot be unregistered, into a no-op after a
        // PlatformClose, until installPatches runs again.
        gAtExitCalled = false;
    }
    running = false;
}

void platformExitHandler()
{
    platformShutDown();
}

void idleTimerFired()
{
    // 6 ticks: the idle procedures run at most ten times a second from the timer.
    if (TimerGetTicks() - gLastIdle >= 6) {
        gIdlePatch = true;
        SystemIdle();
        gIdlePatch = false;
    }
}

void signalHandler(int sig)
{
    // The interrupted code may stand between a failed call and its look at errno.
    const int savedErrno = errno;
    SystemEnterCallback(true);
    switch (sig) {
    case SIGABRT:
        // exit runs the atexit handlers, so the quit procedures still get their turn. Neither this
        // case nor SIGINT returns to the interrupted code.
        exit(-1);
    case SIGINT:
        exit(0);
    case SIGPIPE:
    case SIGURG:
    case SIGIO:
        if (gSystemSignalNetwork)
            gSystemSignalNetwork(sig);
        break;
    // The other signals of kHandledSignals are swallowed; SIGHUP, for one, no longer ends the
    // process.
    default:
        break;
    }
    SystemLeaveCallback(true);
    errno = savedErrno;
}

// The signals the library takes over; the faults, KILL, STOP and TERM keep their defaults, and
// SIGCHLD stays with whoever waits for child processes.
constexpr int kHandledSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGSYS,  SIGPIPE,
                                   SIGALRM, SIGURG,  SIGTSTP,   SIGCONT, SIGTTIN, SIGTTOU,
                                   SIGIO,   SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGWINCH,
                                   SIGUSR1, SIGUSR2};

// Each step has its own flag, so a repeated call does only what is still missing. A failed step
// returns early and is tried again at the next registration.
int32_t installPatches()
{
    if (!gAtExitRegistered) {
        if (atexit(platformExitHandler) != 0)
            return kToolsMemoryErr;
        gAtExitRegistered = true;
    }
    // Set before the signals and the timer, so that a failure there still leaves platformShutDown
    // enabled.
    gAtExitCalled = true;
    if (!gSignalCalled) {
        struct sigaction action = {};
        action.sa_handler = signalHandler;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        int32_t status = kToolsNoErr;
        // One failure does not stop the others from being installed; the errno of the last one is
        // reported and the whole set is installed again next time.
        for (int sig : kHandledSignals)
            if (sigaction(sig, &action, nullptr) != 0)
                status = errno;
        if (status != kToolsNoErr)
            return status;
        gSignalCalled = true;
    }
    if (!gIdleTimerInstalled && gEventLoop.installTimer) {
        if (!gEventLoop.installTimer(0.1, 0.1, idleTimerFired))
            return kToolsGeneralErr;
        gIdleTimerInstalled = true;
    }
    return kToolsNoErr;
}

void sleepUntilMicroseconds(uint64_t deadline)
{
    // nanosleep returns early on a signal, even with SA_RESTART, so the rest is worked out anew
    // from the clock each time. With 1500000 microseconds left, ts is 1 s and 500000000 ns.
    for (;;) {
        const uint64_t now = TimerGetMicroseconds();
        if (now >= deadline)
            return;
        const uint64_t us = deadline - now;
        timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    }
}

uint16_t randomStep(uint32_t &s)
{
    // Multiplying the two halves apart keeps each product within 32 bits: at most 65535 * 16807 =
    // 1101446745. t is then the full product without its low 16 bits, carry included.
    const uint32_t lo = (s & 0xFFFF) * 16807u;
    const uint32_t hi = (s >> 16) * 16807u;
    const uint32_t t = (lo >> 16) + hi;
    s = (lo & 0xFFFF) + ((t & 0x7FFF) << 16) + (t >> 15) - 0x7FFFFFFFu;
    const uint16_t v = uint16_t(s & 0xFFFF);
    // Results run from 0 to 65535 without 32768, whose draws come out as 0.
    return v == 0x8000 ? 0 : v;
}

} // namespace

void ToolsCheckAllocation(void)
{
    (void)SystemCheckCallback();
    (void)_AtomicCheckCritical();
    (void)_ThreadCheckCritical();
}

extern "C" {

int32_t PlatformOpen(void)
{
    if (gPlatformOpen)
        return kToolsNoErr;
    gMacOSXOrLater = true;
    // A region left by a close that had no exit handler to run is used again.
    if (!gMPCritical && MyCreateCriticalRegion(&gMPCritical) != kToolsNoErr)
        return kToolsMemoryErr;
    gInterruptIndexAllocated = true;
    gPlatformOpen = true;
    gPlatformTime = TimerGetMilliseconds() - 1000;
    const uint32_t us = uint32_t(TimerGetMicroseconds());
    // Rotates the microseconds by the ticks modulo 32: with rot 8, 0x12345678 becomes 0x34567812.
    // Zero is kept apart because a shift by 32 is undefined.
    const uint32_t rot = TimerGetTicks() % 32;
    gRandomSeed = rot ? (us << rot) | (us >> (32 - rot)) : us;
    const int32_t status = _EncodingPreflight();
    if (status != kToolsNoErr) {
        // gPlatformOpen is already true here, as PlatformClose needs it to be; afterwards the
        // library counts as closed and can be opened again.
        PlatformClose();
        return status;
    }
    return kToolsNoErr;
}

void PlatformClose(void)
{
    if (gPlatformOpen)
        platformShutDown();
    // Cleared last, so IsPlatformOpen still answers true to the quit procedures.
    gPlatformOpen = false;
}

bool IsPlatformOpen(void)
{
    return gPlatformOpen;
}

// The depth goes up even when the region cannot be entered, so a leave call is due whatever the
// status says.
int32_t SystemEnterCallback(bool lock)
{
    if (gInterruptIndexAllocated)
        tCallbackDepth += 1;
    return lock ? MyEnterCriticalRegion(gMPCritical, kDurationForever) : kToolsNoErr;
}

int32_t SystemLeaveCallback(bool lock)
{
    const int32_t status = lock ? MyExitCriticalRegion(gMPCritical) : kToolsNoErr;
    // The test for zero keeps an unmatched leave from wrapping the unsigned counter.
    if (gInterruptIndexAllocated && tCallbackDepth > 0)
        tCallbackDepth -= 1;
    return status;
}

int32_t SystemEnterInterrupt(void)
{
    return SystemEnterCallback(true);
}

int32_t SystemLeaveInterrupt(void)
{
    return SystemLeaveCallback(true);
}

bool SystemCheckCallback(void)
{
    return gInterruptIndexAllocated && tCallbackDepth != 0;
}

bool SystemCheckInterrupt(void)
{
    return SystemCheckCallback();
}

bool SystemMacOSXOrLater(void)
{
    return gPlatformOpen ? gMacOSXOrLater : true;
}

bool SystemRunningAsAdmin(void)
{
    return geteuid() == 0;
}

void SystemSetIdleProc(SystemIdleProcPtr proc)
{
    // Null, a full table and a duplicate are all ignored without a sign to the caller.
    if (!proc || gSystemIdleCount >= kMaxProcs)
        return;
    for (uint32_t i = 0; i < gSystemIdleCount; ++i)
        if (gSystemIdleProcs[i] == proc)
            return;
    gSystemIdleRecurse[gSystemIdleCount] = false;
    gSystemIdleProcs[gSystemIdleCount++] = proc;
}

int32_t SystemSetQuitProc(SystemQuitProcPtr proc)
{
    // Null, a full table and a duplicate answer kToolsNoErr and change nothing, so success alone
    // does not prove that the procedure was added.
    if (!proc || gSystemQuitCount >= kMaxProcs)
        return kToolsNoErr;
    for (uint32_t i = 0; i < gSystemQuitCount; ++i)
        if (gSystemQuitProcs[i] == proc)
            return kToolsNoErr;
    const int32_t status = installPatches();
    if (status != kToolsNoErr)
        return status;
    gSystemQuitProcs[gSystemQuitCount++] = proc;
    return kToolsNoErr;
}

uint32_t SystemIdle(void)
{
    // The count is read anew each turn, so a procedure added by another one already runs in this
    // pass.
    for (uint32_t i = 0; i < gSystemIdleCount; ++i) {
        // An idle procedure may itself call SystemWait or SystemYield; the nested pass skips it
        // but still runs the others.
        if (gSystemIdleRecurse[i])
            continue;
        gSystemIdleRecurse[i] = true;
        gSystemIdleProcs[i]();
        gSystemIdleRecurse[i] = false;
    }
    if (gIdlePatch)
        sched_yield();
    gLastIdle = TimerGetTicks();
    return gLastIdle;
}

uint32_t SystemYield(void)
{
    const uint64_t start = TimerGetMicroseconds();
    if (gEventLoop.runLoop)
        gEventLoop.runLoop(0.001);
    // Sleeps only what runLoop left over: if it returned after 300 microseconds, 700 remain.
    // Without a hook the whole millisecond is slept.
    sleepUntilMicroseconds(start + 1000);
    return SystemIdle();
}

void SystemWait(uint32_t milliseconds)
{
    uint32_t remaining = milliseconds;
    while (remaining > 0) {
        // A wait of 60 ms becomes slices of 25, 25 and 10.
        uint32_t slice = remaining < kSliceMs ? remaining : kSliceMs;
        uint64_t deadline = TimerGetMicroseconds() + uint64_t(slice) * 1000;
        if (gSystemGetPendingFDs) {
            fd_set readSet, writeSet, exceptSet;
            FD_ZERO(&readSet);
            FD_ZERO(&writeSet);
            FD_ZERO(&exceptSet);
            gSystemGetPendingFDs(&readSet, &writeSet, &exceptSet);
            // A zero timeout turns select into a poll that never blocks.
            timeval zero = {0, 0};
            if (select(FD_SETSIZE, &readSet, &writeSet, &exceptSet, &zero) != 0) {
                // A deadline of now passes over both runLoop and the sleep. A descriptor that
                // stays ready thus turns a 60 ms wait into 60 quick passes over the idle
                // procedures.
                deadline = TimerGetMicroseconds();
                slice = 1;
            }
        }
        SystemIdle();
        if (gEventLoop.runLoop) {
            const uint64_t now = TimerGetMicroseconds();
            // Idle procedures spend the slice's own time; once they have used it up, the unsigned
            // difference would wrap.
            if (deadline > now)
                gEventLoop.runLoop(double(deadline - now) / 1e6);
        }
        sleepUntilMicroseconds(deadline);
        remaining -= slice;
    }
}

uint32_t RandomSeed(uint32_t seed)
{
    return __atomic_exchange_n(&gRandomSeed, seed, __ATOMIC_RELAXED);
}

uint32_t RandomUInt32(uint32_t low, uint32_t high)
{
    // Low must not exceed high, or the difference wraps to a huge range.
    const uint32_t range = high - low;
    uint32_t s = __atomic_load_n(&gRandomSeed, __ATOMIC_RELAXED);
    uint32_t result;
    if (range < 0x10000) {
        const uint32_t v = randomStep(s);
        // Scales one 16-bit draw. From 10 to 20 with v = 40000, 400000 >> 16 is 6 and the result
        // 16; the largest product, 65535 * 65535, still fits 32 bits.
        result = low + ((v * range) >> 16);
    } else {
        const uint32_t first = randomStep(s);
        // Wider ranges need two draws joined to 32 bits and a 64-bit product.
        const uint32_t v = (first << 16) | randomStep(s);
        result = low + uint32_t((uint64_t(v) * range) >> 32);
    }
    __atomic_store_n(&gRandomSeed, s, __ATOMIC_RELAXED);
    return result;
}

int32_t RandomSInt32(int32_t low, int32_t high)
{
    // Unsigned wrap-around makes negative bounds work: from -5 to 5 the range is 10, and the sum
    // converts back to a value from -5 to 4.
    return int32_t(RandomUInt32(uint32_t(low), uint32_t(high)));
}

void *SystemLoadMachOSymbol(const char *bundleName, const char *symbolName)
{
    return SystemLoadCFMSymbol(bundleName, symbolName);
}

void *SystemCreateMachOWrapper(void *function)
{
    return function;
}

void *SystemFindCFMSymbol(const char *libraryName, const char *symbolName)
{
    if (!libraryName || !symbolName)
        return nullptr;
    void *lib = dlopen(libraryName, RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        return nullptr;
    void *sym = dlsym(lib, symbolName);
    dlclose(lib); // drops only the reference NOLOAD took: the library stays as its loader left it
    return sym;
}

void *SystemLoadCFMSymbol(const char *libraryName, const char *symbolName)
{
    if (!libraryName || !symbolName)
        return nullptr;
    void *lib = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return nullptr;
    void *sym = dlsym(lib, symbolName);
    // On success the reference is kept on purpose of the result: closing it could unmap the
    // address returned.
    if (!sym)
        dlclose(lib);
    return sym;
}

void SLInit(void) {}
void SLEnable(void) {}
void SLDisable(void) {}
void SLResetLeaks(void) {}
void SLEnterInterrupt(void) {}
void SLLeaveInterrupt(void) {}

int32_t Debug(const char *label, int32_t code, const char *file, const char *place, bool isThrow,
              bool isFatal)
{
    if (!label || !*label)
        label = isFatal ? "Assert" : isThrow ? "Throw" : "Trace";
    if (!file)
        file = "";
    if (!place)
        place = "";
    const int printed = code != 0 ? fprintf(stderr, "%s : %i @ %s:%s\r\n", label, code, file, place)
                                  : fprintf(stderr, "%s @ %s:%s\r\n", label, file, place);
    // The system hands a parent only the low eight bits of the code, so -7004 is seen as 164.
    if (isFatal)
        exit(code != 0 ? code : 1);
    return printed;
}

void Fatal(const char *label, int32_t code, const char *file, const char *place, bool isThrow,
           bool isFatal)
{
    Debug(label, code, file, place, isThrow, isFatal);
    // Reached when isFatal is false, as Debug then returns; the process ends either way.
    exit(code != 0 ? code : 1);
}

void SystemSetEventLoopHooks(const SystemEventLoopHooks *hooks)
{
    // The structure is copied, so the caller's need not outlive the call; null removes the hooks.
    gEventLoop = hooks ? *hooks : SystemEventLoopHooks{nullptr, nullptr, nullptr};
}

} // extern "C"
