/*
 * Reads the system clocks, converts calendar dates and runs one-shot timers on a single background
 * thread. Creating a timer allocates its private record, starts the thread if none is running and
 * puts the timer on a shared list; priming sets a deadline and wakes the thread. The thread sleeps
 * until the earliest deadline, disarms that record and calls its procedure with the mutex
 * released. Disposal waits for a running procedure, takes the timer off the list and frees the
 * record under the mutex, since the thread reads records under that same mutex.
 */
#include "ToolsTimers.h"

#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsPrivate.h"
#include "ToolsSystem.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

struct TimerPrivate {
    TimerRecord *timer;
    bool armed;
    uint64_t deadlineUs; // on the microsecond clock, while armed
    // Once set, TimerPrime refuses the timer and a deadline that comes due no longer runs the
    // procedure.
    bool disposing;
    bool running;
    uint32_t interval; // of the last prime
    uint64_t primeMs;  // millisecond clock at the last prime
};

namespace {

// Days before each month in a common year; the code using it adds the leap day for months after
// February.
constexpr uint32_t kMonths[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint64_t monotonicNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The timer thread and its deadline list. gTimerMutex guards the records' armed, deadline,
// disposing and running fields and the thread's life; gTimerList changes inside the region.
std::mutex gTimerMutex;
std::condition_variable gTimerWake;    // the thread: a deadline changed, or stop
std::condition_variable gTimerIdle;    // disposers: a procedure returned
std::thread gTimerThread;
std::thread::id gTimerThreadId;
bool gTimerStop = false;
std::vector<TimerRecord *> gTimerList;
TimerPrivate *gTimerCurrent = nullptr; // the record whose procedure runs now

void timerThreadMain()
{
    // Held from the copying of the list until the deadlines are read. Disposal frees a record only
    // under this mutex, so the copied pointers stay valid that long.
    std::unique_lock lock(gTimerMutex);
    while (!gTimerStop) {
        // The earliest armed record; the list is read under the region, then the deadlines under
        // the mutex.
        std::vector<TimerRecord *> timers;
        AtomicEnterCritical(nullptr);
        timers = gTimerList;
        AtomicLeaveCritical(nullptr);
        TimerPrivate *due = nullptr;
        uint64_t earliest = UINT64_MAX;
        for (TimerRecord *t : timers) {
            TimerPrivate *r = t->record;
            if (r && r->armed && r->deadlineUs < earliest) {
                earliest = r->deadlineUs;
                due = r;
            }
        }
        const uint64_t now = TimerGetMicroseconds();
        // Both waits release the mutex and end in a fresh scan, so an early wake-up or a deadline
        // changed meanwhile is harmless.
        if (!due) {
            gTimerWake.wait(lock);
            continue;
        }
        if (earliest > now) {
            gTimerWake.wait_for(lock, std::chrono::microseconds(earliest - now));
            continue;
        }
        SLEnterInterrupt();
        // Disarming before the call makes the timer one-shot and lets the procedure prime it again
        // without that new deadline being lost.
        due->armed = false;
        due->interval = 0;
        SLLeaveInterrupt();
        // A timer that primed itself can come due again before a disposer waiting on gTimerIdle
        // has cleared its deadline.
        if (due->disposing)
            continue;
        TimerRecord *timer = due->timer;
        due->running = true;
        timer->running = 1;
        gTimerCurrent = due;
        // The procedure may call TimerPrime or TimerDispose, and both lock this non-recursive
        // mutex.
        lock.unlock();
        SystemEnterCallback(true);
        if (timer->proc)
            timer->proc(timer, timer->refCon);
        SystemLeaveCallback(true);
        lock.lock();
        // A procedure that disposed its own timer took the record away (and may have freed the
        // timer): then nothing of either is touched.
        if (gTimerCurrent == due) {
            due->running = false;
            timer->running = 0;
        }
        gTimerCurrent = nullptr;
        gTimerIdle.notify_all();
    }
}

// Does nothing when the thread already exists; false means the system could not create one.
bool startTimerThread()
{
    std::lock_guard lock(gTimerMutex);
    if (gTimerThread.joinable())
        return true;
    gTimerStop = false;
    try {
        gTimerThread = std::thread(timerThreadMain);
    } catch (...) {
        return false;
    }
    // Stored while the mutex is still held. The new thread must take that mutex first, so no
    // procedure runs before its thread id is known.
    gTimerThreadId = gTimerThread.get_id();
    return true;
}

// Milliseconds left of an armed record, rounded to nearest; 0 when not armed. Under gTimerMutex.
uint32_t remainingMs(const TimerPrivate *r)
{
    if (!r->armed)
        return 0;
    const uint64_t now = TimerGetMicroseconds();
    if (r->deadlineUs <= now)
        return 0;
    // Adding 500 rounds to nearest: 1499 microseconds left give 1, 1500 give 2. An armed timer
    // with under half a millisecond left therefore also answers 0.
    return uint32_t(std::min<uint64_t>((r->deadlineUs - now + 500) / 1000, UINT32_MAX));
}

// Compares addresses only and does not look inside the timer.
bool registered(TimerRecord *timer)
{
    AtomicEnterCritical(nullptr);
    const bool found = std::find(gTimerList.begin(), gTimerList.end(), timer) != gTimerList.end();
    AtomicLeaveCritical(nullptr);
    return found;
}

} // namespace

extern "C" {

// The monotonic clock never runs backwards, so no earlier answer has to be held back.
uint32_t TimerGetTicks(void)
{
    return uint32_t(monotonicNanoseconds() * 60 / 1000000000u);
}

uint32_t TimerGetTickRate(void)
{
    return 60;
}

// Half a unit is added before the division: 1,499,999 ns give 1 ms and 1,500,000 ns give 2 ms.
uint64_t TimerGetMilliseconds(void)
{
    return (monotonicNanoseconds() + 500000) / 1000000;
}

uint64_t TimerGetMicroseconds(void)
{
    return (monotonicNanoseconds() + 500) / 1000;
}

uint32_t TimerGetElapsedSeconds(void)
{
    const uint64_t now = TimerGetMilliseconds();
    // The subtraction is unsigned and would wrap to a huge value if the start lay ahead of now.
    if (now < gPlatformTime)
        return 0;
    return uint32_t(std::min<uint64_t>((now - gPlatformTime) / 1000, UINT32_MAX));
}

uint32_t TimerGetUTCSeconds(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return uint32_t(ts.tv_sec);
}

uint32_t TimerGetLocalSeconds(void)
{
    const time_t now = time(nullptr);
    tm local;
    if (now == time_t(-1) || !localtime_r(&now, &local))
        return 0;
    return uint32_t(int64_t(now) + local.tm_gmtoff);
}

uint32_t TimerGetSeconds(void)
{
    return TimerGetLocalSeconds();
}

int32_t TimerGetUTCOffset(uint8_t *daylight)
{
    if (daylight)
        *daylight = 0;
    const time_t now = time(nullptr);
    tm local;
    if (now == time_t(-1) || !localtime_r(&now, &local))
        return 0;
    // The sign is the reverse of tm_gmtoff: a zone two hours east of UTC gives -7200.
    return int32_t(-local.tm_gmtoff);
}

uint32_t TimerDate2Seconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                           int32_t second)
{
    if (month < 1 || month > 12)
        return 0;
    // Days are counted with 365 per year from year 0, plus one for each leap year completed since
    // 1969; the leap day of the year itself is added below from March on.
    uint32_t days = uint32_t(year) * 365u + uint32_t((year - 1969) / 4) + kMonths[month - 1] + uint32_t(day);
    if (month > 2 && year % 4 == 0)
        days += 1;
    // Unsigned arithmetic wraps on purpose. 1 January 1970 counts as day 719051, whose seconds
    // modulo 2^32 are 1996464256, so the subtraction gives 0 for that midnight.
    return days * 86400u + uint32_t(hour) * 3600u + uint32_t(minute) * 60u + uint32_t(second) - 1996464256u;
}

void TimerSeconds2Date(uint32_t seconds, int32_t *year, int32_t *month, int32_t *day, int32_t *hour,
                       int32_t *minute, int32_t *second)
{
    uint32_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    int32_t y = 1970;
    for (;;) {
        const uint32_t length = y % 4 == 0 ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        ++y;
    }
    const bool leap = y % 4 == 0;
    int32_t m = 12;
    // The month is the one before the first whose start lies past the day. 68256000 seconds are
    // day 790; less 1970 and 1971 that is day 60 of leap year 1972. March starts at 60 and April
    // at 91, so this is 1 March.
    for (int32_t i = 1; i < 12; ++i) {
        const uint32_t start = kMonths[i] + (leap && i >= 2 ? 1 : 0);
        if (start > days) {
            m = i;
            break;
        }
    }
    const uint32_t monthStart = kMonths[m - 1] + (leap && m > 2 ? 1 : 0);
    if (year)
        *year = y;
    if (month)
        *month = m;
    if (day)
        *day = int32_t(days - monthStart + 1);
    if (hour)
        *hour = int32_t(rest / 3600);
    if (minute)
        *minute = int32_t(rest / 60 % 60);
    if (second)
        *second = int32_t(rest % 60);
}

int32_t TimerCreate(TimerRecord *timer, void *refCon, TimerProcPtr proc)
{
    if (!timer)
        return kToolsParamErr;
    memset(timer, 0, sizeof *timer);
    ToolsCheckAllocation();
    auto *r = static_cast<TimerPrivate *>(calloc(1, sizeof(TimerPrivate)));
    if (!r || !startTimerThread()) {
        free(r);
        return kToolsMemoryErr;
    }
    r->timer = timer;
    timer->record = r;
    timer->proc = proc;
    timer->refCon = refCon;
    // Listed only once all fields are filled in, because the timer thread can find the timer from
    // here on.
    AtomicEnterCritical(nullptr);
    gTimerList.push_back(timer);
    AtomicLeaveCritical(nullptr);
    SystemSetQuitProc(_TimerDisposeAll);
    return kToolsNoErr;
}

uint32_t TimerPrime(TimerRecord *timer, uint32_t milliseconds)
{
    if (!timer || !timer->record || !registered(timer))
        return 0;
    std::lock_guard lock(gTimerMutex);
    TimerPrivate *r = timer->record;
    if (r->disposing)
        return 0;
    const uint32_t remained = remainingMs(r);
    r->armed = false;
    // A stopped timer has 0 remaining, so kTimerPrimeRemaining leaves it stopped.
    const uint32_t interval = milliseconds == uint32_t(kTimerPrimeRemaining) ? remained : milliseconds;
    r->interval = interval;
    r->primeMs = TimerGetMilliseconds();
    if (interval != 0) {
        r->deadlineUs = TimerGetMicroseconds() + uint64_t(interval) * 1000;
        r->armed = true;
    }
    gTimerWake.notify_all();
    return remained;
}

uint32_t TimerDispose(TimerRecord *timer)
{
    if (!timer)
        return 0;
    if (!timer->record || !registered(timer)) {
        memset(timer, 0, sizeof *timer);
        return 0;
    }
    TimerPrivate *r = timer->record;
    uint32_t remained;
    {
        std::unique_lock lock(gTimerMutex);
        if (r->disposing)
            return 0; // another thread is disposing it
        r->disposing = true;
        // A procedure disposing its own timer must not wait for itself.
        const bool fromOwnProcedure = std::this_thread::get_id() == gTimerThreadId && gTimerCurrent == r;
        if (!fromOwnProcedure)
            gTimerIdle.wait(lock, [r] { return !r->running; });
        // Read after the wait, so it includes a deadline the procedure set while disposal was
        // waiting.
        remained = remainingMs(r);
        r->armed = false;
    }
    AtomicEnterCritical(nullptr);
    gTimerList.erase(std::remove(gTimerList.begin(), gTimerList.end(), timer), gTimerList.end());
    // Swapping with an empty vector gives back the storage, which erase keeps.
    if (gTimerList.empty())
        std::vector<TimerRecord *>().swap(gTimerList);
    AtomicLeaveCritical(nullptr);
    {
        // The timer thread may still look at a record it took off the list before; it does so
        // only under the mutex, and a running one is cleared by the thread itself.
        std::lock_guard lock(gTimerMutex);
        // Tells the timer thread, once the procedure returns, that the record is gone.
        if (gTimerCurrent == r)
            gTimerCurrent = nullptr;
        r->running = false;
        free(r);
    }
    memset(timer, 0, sizeof *timer);
    return remained;
}

// Takes timers from the end of the list until none is left, reading the list afresh each time
// because TimerDispose changes it.
void _TimerDisposeAll(void)
{
    for (;;) {
        AtomicEnterCritical(nullptr);
        TimerRecord *timer = gTimerList.empty() ? nullptr : gTimerList.back();
        AtomicLeaveCritical(nullptr);
        if (!timer)
            break;
        TimerDispose(timer);
    }
    // The thread needs the mutex to see the stop flag and finish, so it is moved out and joined
    // with the mutex released. Called from a timer procedure, it cannot join itself and is
    // detached.
    std::thread thread;
    {
        std::lock_guard lock(gTimerMutex);
        gTimerStop = true;
        gTimerWake.notify_all();
        thread = std::move(gTimerThread);
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

} // extern "C"
