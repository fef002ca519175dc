#pragma once
// Intrusive singly linked FIFO queues, safe from several threads and from signal handlers: every
// change of links holds the process-wide region (ToolsAtomic.h). None of these allocates except
// QueueFill and QueueEmpty's frees.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QueueRecord;

// The first two fields of any record kept on a queue; the queue writes only these.
typedef struct QueueElement {
    struct QueueElement *next;
    struct QueueRecord *queue; // none while on no queue
} QueueElement;

typedef struct QueueRecord {
    QueueElement *head;
    QueueElement *tail;
    uint32_t count;
    uint32_t reserved;
} QueueRecord;

int32_t QueueCreate(QueueRecord *queue);
int32_t QueueDispose(QueueRecord *queue); // elements are not touched
int32_t QueueInsert(QueueRecord *queue, void *element);
void *QueueRemove(QueueRecord *queue);
// Takes that element off; none when the queue does not hold it.
void *QueueExtract(QueueRecord *queue, void *element);
// Takes off the first element whose signed 32-bit field at the byte offset equals the value
// (mode 0), is at least it (1) or at most it (-1). Other modes answer none.
void *QueueLookup(QueueRecord *queue, int32_t mode, int32_t value, uint32_t byteOffset);
int32_t QueueTransfer(QueueRecord *destination, QueueRecord *source);
uint32_t QueueGetCount(const QueueRecord *queue);
bool QueueIsEmpty(const QueueRecord *queue);
// Allocates count blocks (MemoryAllocate; at least the element's two fields) and inserts them;
// -7004 at the first failure, keeping those inserted.
int32_t QueueFill(QueueRecord *queue, uint32_t count, uint32_t elementSize);
// Removes and frees (MemoryDeallocate) every element.
int32_t QueueEmpty(QueueRecord *queue);

#ifdef __cplusplus
}
#endif
