#pragma once
// Critical sections (re-entrant locks across threads), non-blocking mutexes, counting semaphores,
// multi-object waits and threaded file reads and writes. The cooperative thread package is not
// built: ThreadCreate answers -7003 and ThreadYield does nothing; a "thread" here is the calling
// system thread, identified by its thread id.
#include "ToolsAtomic.h"
#include "ToolsQueues.h"

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCriticalSectionMarker = (int32_t)0xDEAD1CE5,
    kMutexMarker = (int32_t)0xDEADBEEF,
};

typedef struct CriticalSection {
    uint32_t marker;
    MyCriticalRegionID region;
    void *provider; // never set: there is no Open Transport
    uint16_t nesting;
    uint8_t notifierEntered;
} CriticalSection;

// 0, or -7004 (the section is then cleared).
int32_t CriticalCreate(CriticalSection *section);
// Open Transport is not available: -7003.
int32_t CriticalCreateFromOTProvider(CriticalSection *section, void *provider);
int32_t CriticalEnter(CriticalSection *section); // waits without limit
int32_t CriticalLeave(CriticalSection *section);
int32_t CriticalDispose(CriticalSection *section); // -7002 while held
// Whether the calling thread is inside any critical section.
bool _ThreadCheckCritical(void);
void _ThreadResetCritical(void);

typedef struct MutexRecord {
    uint32_t marker;
    QueueElement link; // on the list of free mutexes while nobody holds it
    uint32_t count;
    uint32_t owner; // thread id of the holder
} MutexRecord;

int32_t MutexCreate(MutexRecord *mutex);
// Never blocks: true when the calling thread holds it afterwards.
bool MutexRequest(MutexRecord *mutex);
int32_t MutexRelease(MutexRecord *mutex); // -7002 unless the caller holds it
int32_t MutexDispose(MutexRecord *mutex); // -7002 while another thread holds it

typedef struct SemaphoreRecord {
    uint32_t word;
    uint32_t count;
} SemaphoreRecord;

int32_t SemaphoreCreate(SemaphoreRecord *semaphore);
int32_t SemaphoreDispose(SemaphoreRecord *semaphore);
// Each answers the count before.
uint32_t SemaphoreRaise(SemaphoreRecord *semaphore);
uint32_t SemaphoreLower(SemaphoreRecord *semaphore); // nothing at 0
uint32_t SemaphorePulse(SemaphoreRecord *semaphore);
uint32_t SemaphorePoll(const SemaphoreRecord *semaphore);

typedef uint32_t ThreadID;
typedef void (*ThreadEntryPtr)(void *argument);

int32_t ThreadsPreflight(void);
int32_t ThreadsPostflight(void);
int32_t ThreadCreate(ThreadID *outThread, ThreadEntryPtr entry, void *argument, uint32_t stackSize); // -7003
int32_t ThreadDispose(ThreadID thread);
int32_t ThreadStackLeft(void);
void ThreadYield(void);
bool ThreadExists(ThreadID thread);
uint32_t ThreadCountFree(void);
uint32_t ThreadCountActive(void);
uint32_t ThreadSuspend(ThreadID thread);
uint32_t ThreadResume(ThreadID thread);

// Wait kinds: what the list holds.
enum {
    kWaitThreads = -1,   // thread identifiers (as integers): satisfied when gone
    kWaitMutexes = -2,   // MutexRecord *: satisfied when MutexRequest succeeds
    kWaitSemaphores = -3, // SemaphoreRecord *: count positive, and lowered by one
    kWaitQueues = -4,    // QueueRecord *: an element removed (the result is that element)
    kWaitBooleans = -5,  // uint8_t *: non-zero
    kWaitParamBlocks = -100, // ThreadedParamBlock *: result no longer positive
    kWaitDelay = 0,
};
// Any other kind is the address of a procedure answering the mask itself.
typedef uintptr_t (*ThreadWaitProcPtr)(ThreadID thread, uint32_t count, void **list);

enum { kThreadWaitForever = (int32_t)0xFFFFFFFF };

// Results are masks with bit i set for each satisfied object i (at most 32 objects), or the
// removed element for queues. The objects are polled until satisfied or the timeout (in
// milliseconds) passes, and then the answer is 0; without a timeout (all ones) they are polled
// once. A failed "all" wait leaves every mutex and semaphore as it was.
uintptr_t ThreadWait(uint32_t milliseconds);
uintptr_t ThreadWaitOne(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds);
uintptr_t ThreadWaitAny(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds);
uintptr_t ThreadWaitAll(intptr_t kind, uint32_t count, void **list, uint32_t milliseconds);

// A file transfer at an offset. result: 0 done, -39 end of file before count bytes, -36 an I/O
// error (errno in ioError), positive while pending.
typedef struct ThreadedParamBlock {
    int descriptor;
    uint64_t offset;
    void *buffer;
    uint32_t count;       // bytes asked for
    uint32_t actualCount; // bytes moved
    int32_t result;
    int32_t ioError;
} ThreadedParamBlock;

int32_t PBReadThreaded(ThreadedParamBlock *pb);
int32_t PBWriteThreaded(ThreadedParamBlock *pb);
int32_t PBControlThreaded(ThreadedParamBlock *pb);
int32_t PBStatusThreaded(ThreadedParamBlock *pb);

#ifdef __cplusplus
}
#endif
