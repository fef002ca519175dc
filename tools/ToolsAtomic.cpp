/*
 * Provides a recursive lock that keeps signals blocked while it is held, and 32-bit atomic
 * operations on top of it. The first entry of a thread blocks its signals, takes the semaphore and
 * records the thread as owner; nested entries only raise a count, and the last exit undoes the
 * steps in reverse order. The Atomic calls that change a value do so inside the shared region
 * gMPCritical, which has to be created first. The Bitwise calls are plain reads and writes, so
 * their caller must keep other threads away from the word.
 */
#include "ToolsAtomic.h"

#include "ToolsErrors.h"
#include "ToolsPrivate.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

struct MyCriticalRegion {
    uint32_t owner; // thread id; 0 when free. Read by other threads: atomic accesses only.
    uint32_t count; // the owner's recursion count
    sem_t semaphore;
    // Written and read only by the thread that holds the semaphore, like the count.
    sigset_t savedMask; // the owner's mask from before it entered
};

MyCriticalRegionID gMPCritical = nullptr;
static uint32_t gAtomicCount = 0;

namespace {

// gettid() is a system call; signal handlers and every atomic operation ask for it.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t tThreadId = 0;

// Cached per thread after the first call. 0 can mean "not asked yet" here and "free" in a region
// because no thread has the id 0.
uint32_t currentThreadId()
{
    if (tThreadId == 0)
        tThreadId = uint32_t(gettid());
    return tThreadId;
}

// A thread finds its own id here only if it stored it itself, so comparing the result with one's
// own id is reliable without holding the region.
uint32_t loadOwner(const MyCriticalRegion *r)
{
    return __atomic_load_n(&r->owner, __ATOMIC_ACQUIRE);
}

// Returns 0 once the semaphore is taken, else -1 with the reason in errno. Apart from the two
// special values, a positive timeout is in milliseconds and a negative one in microseconds: 1500
// waits 1.5 seconds, -250 waits 250 microseconds.
int waitSemaphore(sem_t *sem, int32_t timeout)
{
    if (timeout == kDurationForever) {
        while (sem_wait(sem) != 0)
            if (errno != EINTR)
                return -1;
        return 0;
    }
    if (timeout == kDurationImmediate)
        return sem_trywait(sem);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Widened before the sign is changed, so the lowest int32_t does not overflow.
    int64_t ns = timeout > 0 ? int64_t(timeout) * 1000000 : -int64_t(timeout) * 1000;
    deadline.tv_sec += time_t(ns / 1000000000);
    deadline.tv_nsec += long(ns % 1000000000);
    // Both parts are below one second, so one carry is enough: 900000000 + 500000000 becomes one
    // second more and 400000000.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    // The deadline is absolute, so a wait resumed after a signal is not prolonged, and changes to
    // the wall clock do not affect it.
    while (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) != 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

} // namespace

uint32_t ToolsCurrentThreadId(void)
{
    return currentThreadId();
}

extern "C" {

int32_t MyCreateCriticalRegion(MyCriticalRegionID *outRegion)
{
    if (!outRegion)
        return kToolsPlatformParamErr;
    *outRegion = nullptr;
    // The size is rounded up to a multiple of the alignment: 200 would become 208.
    void *mem = aligned_alloc(16, (sizeof(MyCriticalRegion) + 15) & ~size_t(15));
    if (!mem)
        return kToolsPlatformMemFullErr;
    auto *r = static_cast<MyCriticalRegion *>(mem);
    r->owner = 0;
    r->count = 0;
    sigemptyset(&r->savedMask);
    // Starts at 1, so one thread can hold the region; the 0 limits it to threads of this process.
    if (sem_init(&r->semaphore, 0, 1) != 0) {
        free(mem);
        return kToolsPlatformMemFullErr;
    }
    *outRegion = r;
    return kToolsNoErr;
}

int32_t MyDeleteCriticalRegion(MyCriticalRegionID region)
{
    if (!region)
        return kToolsPlatformParamErr;
    // A held region is refused, even when the caller is the one holding it.
    if (loadOwner(region) != 0 && region->count != 0)
        return kMPInsufficientResourcesErr;
    sem_destroy(&region->semaphore);
    free(region);
    return kToolsNoErr;
}

int32_t MyEnterCriticalRegion(MyCriticalRegionID region, int32_t timeout)
{
    if (!region)
        return kToolsPlatformParamErr;
    const uint32_t me = currentThreadId();
    if (loadOwner(region) == me) {
        region->count += 1;
        return kToolsNoErr;
    }
    // Signals are blocked before the semaphore is taken. Otherwise a handler running between the
    // wait and the owner store could enter the region and wait for a semaphore that its own thread
    // holds.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (waitSemaphore(&region->semaphore, timeout) != 0) {
        // Kept before the next call can change errno. A timed wait ends with ETIMEDOUT, an
        // immediate try with EAGAIN.
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return (err == ETIMEDOUT || err == EAGAIN) ? kMPTimeoutErr : kToolsPlatformParamErr;
    }
    // Stored only now, since until the semaphore is taken these fields belong to another holder.
    // The owner is published last.
    region->savedMask = previous;
    region->count = 1;
    __atomic_store_n(&region->owner, me, __ATOMIC_RELEASE);
    return kToolsNoErr;
}

int32_t MyExitCriticalRegion(MyCriticalRegionID region)
{
    if (!region)
        return kToolsPlatformParamErr;
    if (loadOwner(region) != currentThreadId() || region->count == 0)
        return kMPInsufficientResourcesErr;
    if (--region->count != 0)
        return kToolsNoErr;
    // Copied out first, because the next owner overwrites savedMask once the semaphore is posted.
    // The owner is cleared before the post for the same reason, and signals come back only when
    // the region is free.
    const sigset_t mask = region->savedMask;
    __atomic_store_n(&region->owner, 0u, __ATOMIC_RELEASE);
    sem_post(&region->semaphore);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return kToolsNoErr;
}

int32_t MyCheckCriticalRegion(MyCriticalRegionID region, uint32_t *outCount)
{
    if (!region)
        return kToolsPlatformParamErr;
    // The count is read only by its owner; any other thread gets 0.
    if (outCount)
        *outCount = loadOwner(region) == currentThreadId() ? region->count : 0;
    return kToolsNoErr;
}

int32_t AtomicEnterCritical(void *)
{
    return MyEnterCriticalRegion(gMPCritical, kDurationForever);
}

int32_t AtomicLeaveCritical(void *)
{
    return MyExitCriticalRegion(gMPCritical);
}

// The region serialises these with every queue and timer change; the accesses are atomic too, so
// that a reader outside the region (mask tests) never sees a torn value.
uint32_t AtomicIncrement(volatile uint32_t *location, int32_t delta)
{
    // The result is the value before the change. A negative delta wraps: -1 adds 0xFFFFFFFF, so 5
    // becomes 4 and 5 is returned.
    AtomicEnterCritical(nullptr);
    uint32_t before = __atomic_fetch_add(location, uint32_t(delta), __ATOMIC_SEQ_CST);
    AtomicLeaveCritical(nullptr);
    return before;
}

uint32_t AtomicValueSwap(volatile uint32_t *location, uint32_t newValue)
{
    AtomicEnterCritical(nullptr);
    uint32_t before = __atomic_exchange_n(location, newValue, __ATOMIC_SEQ_CST);
    AtomicLeaveCritical(nullptr);
    return before;
}

uint32_t AtomicValueSwapSafe(volatile uint32_t *location, uint32_t, uint32_t newValue)
{
    return AtomicValueSwap(location, newValue);
}

// Returns whether the bit was already set; if so, the region is not entered. Otherwise the answer
// comes from the value that the atomic change replaced, so of two threads setting the same bit
// just one gets false. Only the low five bits of the index count: 33 means bit 1.
bool AtomicMaskApply(volatile uint32_t *location, uint32_t bit)
{
    const uint32_t mask = 1u << (bit & 31);
    if (__atomic_load_n(location, __ATOMIC_ACQUIRE) & mask)
        return true;
    AtomicEnterCritical(nullptr);
    uint32_t before = __atomic_fetch_or(location, mask, __ATOMIC_SEQ_CST);
    AtomicLeaveCritical(nullptr);
    return (before & mask) != 0;
}

// Returns whether the bit was set before; a bit already clear is answered without entering the
// region.
bool AtomicMaskClear(volatile uint32_t *location, uint32_t bit)
{
    const uint32_t mask = 1u << (bit & 31);
    if (!(__atomic_load_n(location, __ATOMIC_ACQUIRE) & mask))
        return false;
    AtomicEnterCritical(nullptr);
    uint32_t before = __atomic_fetch_and(location, ~mask, __ATOMIC_SEQ_CST);
    AtomicLeaveCritical(nullptr);
    return (before & mask) != 0;
}

bool AtomicMaskTest(volatile const uint32_t *location, uint32_t bit)
{
    return (__atomic_load_n(location, __ATOMIC_ACQUIRE) & (1u << (bit & 31))) != 0;
}

bool BitwiseMaskApply(uint32_t *location, uint32_t bit)
{
    const uint32_t mask = 1u << (bit & 31);
    const bool was = (*location & mask) != 0;
    *location |= mask;
    return was;
}

bool BitwiseMaskClear(uint32_t *location, uint32_t bit)
{
    const uint32_t mask = 1u << (bit & 31);
    const bool was = (*location & mask) != 0;
    *location &= ~mask;
    return was;
}

bool BitwiseMaskTest(const uint32_t *location, uint32_t bit)
{
    return (*location & (1u << (bit & 31))) != 0;
}

// True only for the thread that is inside the shared region now.
bool _AtomicCheckCritical(void)
{
    return gMPCritical && loadOwner(gMPCritical) == currentThreadId();
}

void _AtomicResetCritical(void)
{
    gAtomicCount = 0;
}

} // extern "C"
