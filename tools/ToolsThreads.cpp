/*
 * Provides critical sections, recursive mutexes, counting semaphores, timed waits over several
 * kinds of object, and file transfers described by parameter blocks. Critical sections wrap a
 * region and count depth per thread, while mutex requests and releases change their records under
 * the Region guard. The ThreadWait family goes through waitFor, which calls pollOnce about once a
 * millisecond; that in turn tests objects with satisfy and hands back partial takings with undo.
 * Cooperative threads are not supported, so the thread calls give fixed answers, and the transfers
 * run to their end on the calling thread.
 */
#include "ToolsThreads.h"

#include "ToolsErrors.h"
#include "ToolsPrivate.h"
#include "ToolsTimers.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr uint32_t kSectionMarker = uint32_t(kCriticalSectionMarker);
constexpr uint32_t kMutexMarkerValue = uint32_t(kMutexMarker);

// Set by the first CriticalCreate and not cleared again; until then CriticalEnter counts no depth.
bool gCriticalIndexAllocated = false;
// Critical sections held by the calling thread, summed over all sections.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t tCriticalDepth = 0;

// Holds the mutexes nobody owns: MutexCreate and the last release put a record in, and a first
// request takes it out.
QueueRecord gMutexList = {nullptr, nullptr, 0, 0};

// Scope guard, so that the early returns of the mutex functions also leave the region.
// MutexDispose nests a second one through MutexRequest, hence the same thread must be able to
// enter twice.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

// One poll of object i; consuming kinds take what they found. For queues *element receives it.
bool satisfy(intptr_t kind, void *object, void **element)
{
    switch (kind) {
    case kWaitThreads:
        // A thread counts as satisfied once it no longer exists; ThreadExists always answers
        // false, so this holds at the first poll.
        return !ThreadExists(ThreadID(reinterpret_cast<uintptr_t>(object)));
    case kWaitMutexes:
        return object && MutexRequest(static_cast<MutexRecord *>(object));
    case kWaitSemaphores: {
        auto *s = static_cast<SemaphoreRecord *>(object);
        // SemaphoreLower answers the count before lowering, so a positive value means that one
        // unit was taken.
        return s && SemaphoreLower(s) > 0;
    }
    case kWaitQueues: {
        void *e = object ? QueueRemove(static_cast<QueueRecord *>(object)) : nullptr;
        if (e && element)
            *element = e;
        return e != nullptr;
    }
    case kWaitBooleans:
        // The acquire load pairs with a release store of the flag, making what the setter wrote
        // before it visible here.
        return object && __atomic_load_n(static_cast<const uint8_t *>(object), __ATOMIC_ACQUIRE) != 0;
    case kWaitParamBlocks:
        // A positive result means the transfer is still pending; zero and negative error codes
        // both count as finished.
        return object && __atomic_load_n(&static_cast<ThreadedParamBlock *>(object)->result, __ATOMIC_ACQUIRE) <= 0;
    default:
        return false;
    }
}

// Gives back what satisfy took. Threads, flags and parameter blocks need nothing, and pollOnce
// deals with queues before it comes to undoing.
void undo(intptr_t kind, void *object)
{
    if (kind == kWaitMutexes)
        MutexRelease(static_cast<MutexRecord *>(object));
    else if (kind == kWaitSemaphores)
        SemaphoreRaise(static_cast<SemaphoreRecord *>(object));
}

enum class Mode { One, Any, All };

// Answers 0 for "not yet". Otherwise the answer is a mask with bit i for object i, the element
// itself for queues, or whatever a caller's own wait procedure returned.
uintptr_t pollOnce(Mode mode, intptr_t kind, uint32_t count, void **list)
{
    if (kind != kWaitDelay && kind != kWaitThreads && kind != kWaitMutexes && kind != kWaitSemaphores &&
        kind != kWaitQueues && kind != kWaitBooleans && kind != kWaitParamBlocks) {
        // Other kinds are procedure addresses; a value no code can live at is an unknown kind.
        if (kind < 0 || uintptr_t(kind) < 65536)
            return 0;
        // A wait procedure gets the list and count untouched, before the limits of One and 32
        // objects below.
        return reinterpret_cast<ThreadWaitProcPtr>(kind)(ThreadID(ToolsCurrentThreadId()), count, list);
    }
    // A delay is never satisfied, so waitFor goes on to its deadline.
    if (kind == kWaitDelay || !list)
        return 0;
    if (mode == Mode::One)
        count = count > 0 ? 1 : 0;
    if (count > 32)
        count = 32; // the answer has a bit per object
    const bool consuming = kind == kWaitMutexes || kind == kWaitSemaphores || kind == kWaitQueues;
    if (mode == Mode::All) {
        if (kind == kWaitQueues) {
            // Every queue must hold an element; only the first gives one up, so that no element
            // is taken that the single answer could not hand back.
            for (uint32_t i = 0; i < count; ++i)
                if (!list[i] || QueueIsEmpty(static_cast<QueueRecord *>(list[i])))
                    return 0;
            void *e = nullptr;
            // Another thread may empty the first queue after the check above; satisfy then fails
            // and the next poll starts over.
            return count > 0 && satisfy(kind, list[0], &e) ? reinterpret_cast<uintptr_t>(e) : 0;
        }
        uint32_t i = 0;
        for (; i < count; ++i)
            if (!satisfy(kind, list[i], nullptr))
                break;
        if (i == count)
            return count == 32 ? 0xFFFFFFFFu : (uintptr_t(1) << count) - 1;
        // i is the object that failed and was not taken: if that is 2, objects 1 and 0 are given
        // back.
        while (i-- > 0)
            undo(kind, list[i]); // nothing stays taken by a failed "all"
        return 0;
    }
    uintptr_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
        void *e = nullptr;
        if (satisfy(kind, list[i], &e)) {
            if (kind == kWaitQueues)
                return reinterpret_cast<uintptr_t>(e);
            // Kinds that take nothing report each ready object: flags 0 and 2 give the mask 5.
            // With mutexes 0 and 2 free, only 0 is taken and the answer is 1.
            mask |= uintptr_t(1) << i;
            if (consuming)
                break; // "any" takes one object, never several
        }
    }
    return mask;
}

// Polls until satisfied or the deadline; answers at once without a timeout.
uintptr_t waitFor(Mode mode, intptr_t kind, uint32_t count, void **list, uint32_t milliseconds)
{
    // Widened to 64 bits before multiplying, since 32 bits would overflow above 4294967 ms.
    const uint64_t deadline = TimerGetMicroseconds() + uint64_t(milliseconds) * 1000;
    for (;;) {
        const uintptr_t answer = pollOnce(mode, kind, count, list);
        if (answer != 0 || milliseconds == uint32_t(kThreadWaitForever))
            return answer;
        const uint64_t now = TimerGetMicroseconds();
        if (now >= deadline)
            return 0;
        // Sleeps 1 ms between polls, or just the rest near the end, such as 400 microseconds. One
        // more poll follows the last sleep, and a timeout of 0 still polls once.
        const uint64_t us = deadline - now < 1000 ? deadline - now : 1000;
        timespec ts{0, long(us) * 1000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace

extern "C" {

// Overwrites the record without looking at it, so it must not be called on a section in use: its
// region pointer would be lost.
int32_t CriticalCreate(CriticalSection *section)
{
    if (!section)
        return kToolsParamErr;
    memset(section, 0, sizeof *section);
    section->marker = kSectionMarker;
    gCriticalIndexAllocated = true;
    if (MyCreateCriticalRegion(&section->region) != kToolsNoErr) {
        memset(section, 0, sizeof *section);
        return kToolsMemoryErr;
    }
    return kToolsNoErr;
}

int32_t CriticalCreateFromOTProvider(CriticalSection *section, void *)
{
    if (section)
        memset(section, 0, sizeof *section);
    return kToolsUnsupportedErr;
}

int32_t CriticalEnter(CriticalSection *section)
{
    if (!section || section->marker != kSectionMarker)
        return kToolsParamErr;
    const int32_t status = MyEnterCriticalRegion(section->region, kDurationForever);
    // Counted only once the region is really entered, so that CriticalLeave, which lowers the
    // count on success only, stays in step.
    if (status == kToolsNoErr && gCriticalIndexAllocated)
        tCriticalDepth += 1;
    return status;
}

int32_t CriticalLeave(CriticalSection *section)
{
    if (!section || section->marker != kSectionMarker)
        return kToolsParamErr;
    const int32_t status = MyExitCriticalRegion(section->region);
    if (status == kToolsNoErr && tCriticalDepth > 0)
        tCriticalDepth -= 1;
    return status;
}

int32_t CriticalDispose(CriticalSection *section)
{
    if (!section)
        return kToolsParamErr;
    // A section without a region passes, so disposing twice is harmless to the caller and answers
    // 0. When deletion fails the record is left as it was.
    if (section->region && MyDeleteCriticalRegion(section->region) != kToolsNoErr)
        return kToolsParamErr;
    memset(section, 0, sizeof *section);
    return kToolsNoErr;
}

bool _ThreadCheckCritical(void)
{
    return gCriticalIndexAllocated && tCriticalDepth != 0;
}

void _ThreadResetCritical(void)
{
    // Forgets the count alone; regions the thread has entered stay entered.
    tCriticalDepth = 0;
}

int32_t MutexCreate(MutexRecord *mutex)
{
    if (!mutex)
        return kToolsParamErr;
    memset(mutex, 0, sizeof *mutex);
    mutex->marker = kMutexMarkerValue;
    QueueInsert(&gMutexList, &mutex->link);
    return kToolsNoErr;
}

// Never waits: false means another thread owns it or the record is not a mutex. The owner may ask
// again, and each success needs its own MutexRelease.
bool MutexRequest(MutexRecord *mutex)
{
    if (!mutex || mutex->marker != kMutexMarkerValue)
        return false;
    const uint32_t me = ToolsCurrentThreadId();
    Region region;
    if (mutex->count > 0) {
        if (mutex->owner != me)
            return false;
        mutex->count += 1;
        return true;
    }
    QueueExtract(&gMutexList, &mutex->link);
    mutex->owner = me;
    mutex->count = 1;
    return true;
}

int32_t MutexRelease(MutexRecord *mutex)
{
    if (!mutex || mutex->marker != kMutexMarkerValue)
        return kToolsParamErr;
    Region region;
    if (mutex->count == 0 || mutex->owner != ToolsCurrentThreadId())
        return kToolsParamErr;
    // After two requests the first release leaves count 1 and the owner in place; only the second
    // frees the mutex.
    if (--mutex->count == 0) {
        mutex->owner = 0;
        QueueInsert(&gMutexList, &mutex->link);
    }
    return kToolsNoErr;
}

int32_t MutexDispose(MutexRecord *mutex)
{
    if (!mutex || mutex->marker != kMutexMarkerValue)
        return kToolsParamErr;
    Region region;
    // Taking the mutex first refuses one that another thread owns; its owner may dispose of it at
    // any count.
    if (!MutexRequest(mutex))
        return kToolsParamErr;
    // MutexRequest has already taken the link out, so QueueExtract must accept a record that is
    // not in the list.
    QueueExtract(&gMutexList, &mutex->link);
    memset(mutex, 0, sizeof *mutex);
    return kToolsNoErr;
}

int32_t SemaphoreCreate(SemaphoreRecord *semaphore)
{
    // The count starts at 0, so SemaphoreLower takes nothing before the first SemaphoreRaise.
    memset(semaphore, 0, sizeof *semaphore);
    return kToolsNoErr;
}

int32_t SemaphoreDispose(SemaphoreRecord *semaphore)
{
    memset(semaphore, 0, sizeof *semaphore);
    return kToolsNoErr;
}

uint32_t SemaphoreRaise(SemaphoreRecord *semaphore)
{
    return AtomicIncrement(&semaphore->count, 1);
}

uint32_t SemaphoreLower(SemaphoreRecord *semaphore)
{
    uint32_t count = __atomic_load_n(&semaphore->count, __ATOMIC_ACQUIRE);
    // A failed exchange reloads count with the current value, so zero is tested again before each
    // try and the count cannot fall below it. From 3 it stores 2 and answers 3; 0 means nothing
    // was taken.
    while (count > 0 && !__atomic_compare_exchange_n(&semaphore->count, &count, count - 1, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    return count;
}

uint32_t SemaphorePulse(SemaphoreRecord *semaphore)
{
    const uint32_t before = SemaphoreRaise(semaphore);
    // Another thread may take the raised unit first; if the count is then 0, this lowers nothing
    // and does not wait.
    SemaphoreLower(semaphore);
    return before;
}

uint32_t SemaphorePoll(const SemaphoreRecord *semaphore)
{
    return __atomic_load_n(&semaphore->count, __ATOMIC_ACQUIRE);
}

int32_t ThreadsPreflight(void)
{
    return kToolsNoErr;
}

int32_t ThreadsPostflight(void)
{
    return kToolsNoErr;
}

int32_t ThreadCreate(ThreadID *outThread, ThreadEntryPtr, void *, uint32_t)
{
    if (outThread)
        *outThread = 0;
    return kToolsUnsupportedErr;
}

int32_t ThreadDispose(ThreadID)
{
    return kToolsNoErr;
}

int32_t ThreadStackLeft(void)
{
    return 0;
}

void ThreadYield(void) {}

// No cooperative thread is ever created, so the thread table stays empty.
bool ThreadExists(ThreadID)
{
    return false;
}

uint32_t ThreadCountFree(void)
{
    return 0;
}

uint32_t ThreadCountActive(void)
{
    return 1;
}

uint32_t ThreadSuspend(ThreadID)
{
    return 0;
}

uint32_t ThreadResume(ThreadID)
{
    return 0;
}

uintptr_t ThreadWait(uint32_t milliseconds)
{
    // Always runs the time out and answers 0 when a finite time is given, as a delay has nothing
    // to satisfy it.
    return waitFor(Mode::Any, kWaitDelay, 0, nullptr, milliseconds);
}

uintptr_t ThreadWaitOne(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds)
{
    return waitFor(Mode::One, kind, count, list, milliseconds);
}

uintptr_t ThreadWaitAny(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds)
{
    return waitFor(Mode::Any, kind, count, list, milliseconds);
}

uintptr_t ThreadWaitAll(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds)
{
    return waitFor(Mode::All, kind, count, list, milliseconds);
}

// Blocks until done. pread takes an explicit offset, so the descriptor's own file position stays
// where it was.
int32_t PBReadThreaded(ThreadedParamBlock *pb)
{
    if (!pb)
        return kToolsParamErr;
    pb->actualCount = 0;
    pb->ioError = 0;
    pb->result = 0;
    auto *p = static_cast<uint8_t *>(pb->buffer);
    // Short reads are added up. If 100 bytes are asked for and the file ends after 60, actualCount
    // is 60 and the result -39.
    while (pb->actualCount < pb->count) {
        const ssize_t n = pread(pb->descriptor, p + pb->actualCount, pb->count - pb->actualCount,
                                off_t(pb->offset + pb->actualCount));
        // A signal came before any byte was read; the same request is made again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            pb->ioError = errno;
            pb->result = -36; // ioErr
            break;
        }
        if (n == 0) {
            pb->result = -39; // eofErr
            break;
        }
        pb->actualCount += uint32_t(n);
    }
    return pb->result;
}

int32_t PBWriteThreaded(ThreadedParamBlock *pb)
{
    if (!pb)
        return kToolsParamErr;
    pb->actualCount = 0;
    pb->ioError = 0;
    pb->result = 0;
    const auto *p = static_cast<const uint8_t *>(pb->buffer);
    while (pb->actualCount < pb->count) {
        const ssize_t n = pwrite(pb->descriptor, p + pb->actualCount, pb->count - pb->actualCount,
                                 off_t(pb->offset + pb->actualCount));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as an error too, with ioError 0, as retrying could loop for
        // ever.
        if (n <= 0) {
            pb->ioError = n < 0 ? errno : 0;
            pb->result = -36; // ioErr
            break;
        }
        pb->actualCount += uint32_t(n);
    }
    return pb->result;
}

int32_t PBControlThreaded(ThreadedParamBlock *pb)
{
    // Starts nothing: it only repeats the result the last transfer stored in the block.
    return pb ? pb->result : kToolsParamErr;
}

int32_t PBStatusThreaded(ThreadedParamBlock *pb)
{
    return pb ? pb->result : kToolsParamErr;
}

} // extern "C"
