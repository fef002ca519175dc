/*
 * Keeps records in first-in, first-out order by linking them through their own leading fields.
 * Changes to the links of a queue in use are made inside one critical region, entered through
 * Region, while the head and count are also stored atomically so that they can be read without it.
 * Such a read is only a snapshot, so the removing calls use it to leave early and look again
 * inside the region.
 */
#include "ToolsQueues.h"

#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsMemory.h"
#include "ToolsPrivate.h"

#include <cstring>

namespace {

// Leaves the region on every return path, including returns from inside a search loop.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

QueueElement *headOf(const QueueRecord *q)
{
    return __atomic_load_n(&q->head, __ATOMIC_ACQUIRE);
}

// Takes e off q given its predecessor (none for the head). Inside the region.
void unlink(QueueRecord *q, QueueElement *previous, QueueElement *e)
{
    if (previous)
        previous->next = e->next;
    else
        __atomic_store_n(&q->head, e->next, __ATOMIC_RELEASE);
    // Without this the next QueueInsert would link its element behind one no longer on the queue.
    if (q->tail == e)
        q->tail = previous; // the last element left before it, or none when empty
    __atomic_store_n(&q->count, q->count - 1, __ATOMIC_RELEASE);
    e->next = nullptr;
    e->queue = nullptr;
}

// Copies the bytes so that the offset need not be aligned. The offset is not checked: four bytes
// there must belong to the element.
int32_t fieldAt(const QueueElement *e, uint32_t offset)
{
    int32_t v;
    memcpy(&v, reinterpret_cast<const uint8_t *>(e) + offset, sizeof v);
    return v;
}

} // namespace

extern "C" {

// Does not enter the region, so no other thread may be using the queue yet.
int32_t QueueCreate(QueueRecord *queue)
{
    memset(queue, 0, sizeof *queue);
    return kToolsNoErr;
}

int32_t QueueDispose(QueueRecord *queue)
{
    memset(queue, 0, sizeof *queue);
    return kToolsNoErr;
}

// The element must be on no queue, as overwriting its next field would cut the chain it is in.
int32_t QueueInsert(QueueRecord *queue, void *element)
{
    auto *e = static_cast<QueueElement *>(element);
    Region region;
    e->next = nullptr;
    e->queue = queue;
    if (queue->tail)
        queue->tail->next = e;
    else
        __atomic_store_n(&queue->head, e, __ATOMIC_RELEASE);
    queue->tail = e;
    __atomic_store_n(&queue->count, queue->count + 1, __ATOMIC_RELEASE);
    return kToolsNoErr;
}

void *QueueRemove(QueueRecord *queue)
{
    if (!headOf(queue))
        return nullptr;
    Region region;
    QueueElement *e = queue->head;
    // Another thread may have taken the last element between the first check and entering the
    // region.
    if (e)
        unlink(queue, nullptr, e);
    return e;
}

void *QueueExtract(QueueRecord *queue, void *element)
{
    if (!headOf(queue) || !element)
        return nullptr;
    Region region;
    QueueElement *previous = nullptr;
    for (QueueElement *e = queue->head; e; previous = e, e = e->next) {
        // Compares addresses only, so an element the queue does not hold is never read.
        if (e == element) {
            unlink(queue, previous, e);
            return e;
        }
    }
    return nullptr;
}

void *QueueLookup(QueueRecord *queue, int32_t mode, int32_t value, uint32_t byteOffset)
{
    if (!headOf(queue) || mode < -1 || mode > 1)
        return nullptr;
    Region region;
    QueueElement *previous = nullptr;
    for (QueueElement *e = queue->head; e; previous = e, e = e->next) {
        const int32_t field = fieldAt(e, byteOffset);
        // The first match in queue order wins, not the closest: with fields 64, 256, 128, mode 1
        // and value 100, the element with 256 is taken.
        if ((mode == 0 && field == value) || (mode == 1 && field >= value) || (mode == -1 && field <= value)) {
            unlink(queue, previous, e);
            return e;
        }
    }
    return nullptr;
}

int32_t QueueTransfer(QueueRecord *destination, QueueRecord *source)
{
    Region region;
    // Joining a queue to itself would make its chain a loop.
    if (destination == source || !source->head)
        return kToolsNoErr;
    // Each element's owner must change, so the time grows with the source's length although the
    // chain is joined in one step.
    for (QueueElement *e = source->head; e; e = e->next)
        e->queue = destination;
    if (destination->tail)
        destination->tail->next = source->head;
    else
        __atomic_store_n(&destination->head, source->head, __ATOMIC_RELEASE);
    destination->tail = source->tail;
    // Until the source count is cleared below, a reader outside the region can see the moved
    // elements counted in both queues.
    __atomic_store_n(&destination->count, destination->count + source->count, __ATOMIC_RELEASE);
    __atomic_store_n(&source->head, static_cast<QueueElement *>(nullptr), __ATOMIC_RELEASE);
    source->tail = nullptr;
    __atomic_store_n(&source->count, 0u, __ATOMIC_RELEASE);
    return kToolsNoErr;
}

uint32_t QueueGetCount(const QueueRecord *queue)
{
    return __atomic_load_n(&queue->count, __ATOMIC_ACQUIRE);
}

bool QueueIsEmpty(const QueueRecord *queue)
{
    return headOf(queue) == nullptr;
}

int32_t QueueFill(QueueRecord *queue, uint32_t count, uint32_t elementSize)
{
    // A smaller element could not hold the two fields the queue writes.
    const uint32_t size = elementSize < 16 ? 16 : elementSize;
    for (uint32_t i = 0; i < count; ++i) {
        void *block = MemoryAllocate(size);
        if (!block)
            return kToolsMemoryErr;
        // Only the link fields are cleared; the rest of the element is indeterminate.
        memset(block, 0, 16);
        QueueInsert(queue, block);
    }
    return kToolsNoErr;
}

int32_t QueueEmpty(QueueRecord *queue)
{
    // Each block is freed after QueueRemove has left the region. The elements must come from
    // MemoryAllocate, as QueueFill's do.
    while (void *e = QueueRemove(queue))
        MemoryDeallocate(e);
    return kToolsNoErr;
}

} // extern "C"
