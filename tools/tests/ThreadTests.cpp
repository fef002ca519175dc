/*
 * Exercises the critical section, mutex, semaphore, wait and threaded file calls through their
 * answers and the state they leave behind. The first three tests hold an Open for their whole
 * body, so PlatformOpen comes before the calls and PlatformClose after them. Second threads are
 * used to show that ownership belongs to a thread and that a wait can be satisfied from outside.
 * Steps within a test build on each other: a count or lock left by one call is the starting point
 * of the next, so they can't be reordered freely.
 */
#include "ToolsErrors.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"
#include "ToolsThreads.h"
#include "ToolsTimers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {
// Declared first in a test, so it is destroyed last, after the other locals. A constructor can't
// use ASSERT, so a failed open is reported but the test goes on.
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

// Lets plain numbers, such as thread ids, stand in the void pointer lists that the wait calls
// take.
void *ptr(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}
} // namespace

TEST(ToolsThreads, CriticalSections)
{
    Open open;
    CriticalSection section;
    ASSERT_EQ(CriticalCreate(&section), 0);
    EXPECT_EQ(section.marker, uint32_t(kCriticalSectionMarker));
    EXPECT_FALSE(_ThreadCheckCritical());
    EXPECT_EQ(CriticalEnter(&section), 0);
    // The same thread may enter again; each enter needs its own leave, so the section stays held
    // after the first of the two leaves below.
    EXPECT_EQ(CriticalEnter(&section), 0);
    EXPECT_TRUE(_ThreadCheckCritical());
    // The check is per thread: this one holds nothing, although the main thread is inside the
    // section at that moment.
    std::thread([] { EXPECT_FALSE(_ThreadCheckCritical()); }).join();
    EXPECT_EQ(CriticalDispose(&section), kToolsParamErr); // held
    EXPECT_EQ(CriticalLeave(&section), 0);
    EXPECT_TRUE(_ThreadCheckCritical());
    EXPECT_EQ(CriticalLeave(&section), 0);
    EXPECT_FALSE(_ThreadCheckCritical());
    // A leave too many is refused and doesn't drive the state negative, as the next check shows.
    EXPECT_EQ(CriticalLeave(&section), kMPInsufficientResourcesErr);
    EXPECT_FALSE(_ThreadCheckCritical());

    // Two threads keep a plain counter exact.
    long counter = 0;
    // The increment is a separate read and write, so without exclusion two threads could read the
    // same value and lose a step. 2 × 100000 rounds must give 200000.
    auto work = [&] {
        for (int i = 0; i < 100000; ++i) {
            CriticalEnter(&section);
            counter = counter + 1;
            CriticalLeave(&section);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 200000);
    EXPECT_EQ(CriticalDispose(&section), 0);
    // Dispose clears the marker that create set, and a later enter answers an error instead of
    // locking.
    EXPECT_EQ(section.marker, 0u);
    EXPECT_EQ(CriticalEnter(&section), kToolsParamErr);

    CriticalSection ot;
    EXPECT_EQ(CriticalCreateFromOTProvider(&ot, ptr(1)), kToolsUnsupportedErr);
    // Starts nonzero so that the 0 below proves the id is written even when creation is refused.
    ThreadID id = 7;
    EXPECT_EQ(ThreadCreate(&id, nullptr, nullptr, 0), kToolsUnsupportedErr);
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(ThreadExists(0x00010001));
    EXPECT_EQ(ThreadCountActive(), 1u);
    EXPECT_EQ(ThreadSuspend(0x00010001), 0u);
    ThreadYield();
}

TEST(ToolsThreads, MutexesAndSemaphores)
{
    Open open;
    MutexRecord m;
    ASSERT_EQ(MutexCreate(&m), 0);
    EXPECT_TRUE(MutexRequest(&m));
    EXPECT_TRUE(MutexRequest(&m));
    // While the main thread holds the mutex twice, another thread can't take, release or dispose
    // it. The request answers false at once; if it blocked, the join would never return.
    std::thread([&] {
        EXPECT_FALSE(MutexRequest(&m));
        EXPECT_EQ(MutexRelease(&m), kToolsParamErr);
        EXPECT_EQ(MutexDispose(&m), kToolsParamErr);
    }).join();
    EXPECT_EQ(MutexRelease(&m), 0);
    EXPECT_EQ(MutexRelease(&m), 0);
    EXPECT_EQ(MutexRelease(&m), kToolsParamErr);
    // Two releases have balanced the two requests, so another thread can now take it. It must
    // release before ending, or the dispose below would be refused.
    std::thread([&] {
        EXPECT_TRUE(MutexRequest(&m));
        EXPECT_EQ(MutexRelease(&m), 0);
    }).join();
    EXPECT_EQ(MutexDispose(&m), 0);
    EXPECT_FALSE(MutexRequest(&m));

    // The answer is the count before the operation, and after is what a poll then sees. Lowering 2
    // answers 2 and leaves 1; lowering 0 leaves 0 rather than wrapping.
    struct Case {
        uint32_t start;
        uint32_t (*op)(SemaphoreRecord *);
        uint32_t answer, after;
    };
    const Case cases[] = {
        {0, SemaphoreLower, 0, 0},
        {2, SemaphoreLower, 2, 1},
        {0, SemaphoreRaise, 0, 1},
        {0, SemaphorePulse, 0, 0},
        {3, SemaphorePulse, 3, 3},
    };
    for (const Case &c : cases) {
        SemaphoreRecord s;
        SemaphoreCreate(&s);
        s.count = c.start;
        EXPECT_EQ(c.op(&s), c.answer);
        EXPECT_EQ(SemaphorePoll(&s), c.after);
    }

    // Raises and lowers from two threads balance exactly.
    SemaphoreRecord s;
    SemaphoreCreate(&s);
    std::atomic<uint32_t> lowered{0};
    std::thread raiser([&] {
        for (int i = 0; i < 50000; ++i)
            SemaphoreRaise(&s);
    });
    std::thread lowerer([&] {
        // Only a nonzero answer counts as a successful lower, so an empty semaphore is simply
        // tried again. One lost raise would keep this loop from ending.
        while (lowered < 50000)
            if (SemaphoreLower(&s) > 0)
                ++lowered;
    });
    raiser.join();
    lowerer.join();
    EXPECT_EQ(SemaphorePoll(&s), 0u);
}

namespace {
// Stands in for a wait kind. It gives 7 only if the count and list arrive intact, so a 7 from the
// wait shows both the call and its unchanged answer.
uintptr_t answerSeven(ThreadID, uint32_t count, void **list)
{
    return count == 2 && list ? 7 : 0;
}
} // namespace

TEST(ToolsThreads, WaitsAnswerSatisfiedObjectsAndTimeOut)
{
    Open open;
    uint8_t flags[3] = {0, 1, 1};
    void *flagList[3] = {&flags[0], &flags[1], &flags[2]};
    // Bit i of the mask stands for list entry i: flags 1 and 2 are set, giving 0b110.
    EXPECT_EQ(ThreadWaitAny(kWaitBooleans, 3, flagList, 1000), 0b110u);
    EXPECT_EQ(ThreadWaitOne(kWaitBooleans, 3, flagList, kThreadWaitForever), 0u); // only the first
    // Bits count from the start of the list passed in, so flags 1 and 2 now appear as bits 0 and
    // 1.
    EXPECT_EQ(ThreadWaitAll(kWaitBooleans, 2, flagList + 1, 1000), 0b11u);

    // Unsatisfied: the empty mask, not before the deadline; without a timeout, at once.
    uint64_t start = TimerGetMicroseconds();
    EXPECT_EQ(ThreadWaitAny(kWaitBooleans, 1, flagList, 50), 0u);
    EXPECT_GE(TimerGetMicroseconds() - start, 50000u);
    EXPECT_EQ(ThreadWaitAll(kWaitBooleans, 3, flagList, kThreadWaitForever), 0u);
    start = TimerGetMicroseconds();
    EXPECT_EQ(ThreadWait(30), 0u);
    EXPECT_GE(TimerGetMicroseconds() - start, 30000u);

    // Satisfied by another thread during the wait.
    std::thread setter([&] { __atomic_store_n(&flags[0], uint8_t(1), __ATOMIC_RELEASE); });
    // The 60000 ms is only an upper limit. The result is the same whether the setter runs before
    // or during the wait.
    EXPECT_EQ(ThreadWaitOne(kWaitBooleans, 1, flagList, 60000), 1u);
    setter.join();

    // Semaphores and mutexes: "any" takes one object; a failed "all" leaves them as they were.
    SemaphoreRecord s1, s2;
    SemaphoreCreate(&s1);
    SemaphoreCreate(&s2);
    SemaphoreRaise(&s1);
    SemaphoreRaise(&s2);
    void *sems[2] = {&s1, &s2};
    // Both counts are 1, but only the first semaphore is lowered, which the two polls confirm.
    EXPECT_EQ(ThreadWaitAny(kWaitSemaphores, 2, sems, 0), 0b01u);
    EXPECT_EQ(SemaphorePoll(&s1), 0u);
    EXPECT_EQ(SemaphorePoll(&s2), 1u);
    EXPECT_EQ(ThreadWaitAll(kWaitSemaphores, 2, sems, 20), 0u);
    EXPECT_EQ(SemaphorePoll(&s2), 1u); // raised again after the failed round
    SemaphoreRaise(&s1);
    EXPECT_EQ(ThreadWaitAll(kWaitSemaphores, 2, sems, 0), 0b11u);
    EXPECT_EQ(SemaphorePoll(&s1) + SemaphorePoll(&s2), 0u);

    MutexRecord free1, heldElsewhere;
    MutexCreate(&free1);
    MutexCreate(&heldElsewhere);
    // A handshake: taken tells the main thread that the mutex is owned, and done keeps the holder
    // from releasing it until both waits below have been checked.
    std::atomic<bool> taken{false}, done{false};
    std::thread holder([&] {
        EXPECT_TRUE(MutexRequest(&heldElsewhere));
        taken = true;
        while (!done)
            std::this_thread::yield();
        EXPECT_EQ(MutexRelease(&heldElsewhere), 0);
    });
    while (!taken)
        std::this_thread::yield();
    void *mutexes[2] = {&free1, &heldElsewhere};
    EXPECT_EQ(ThreadWaitAll(kWaitMutexes, 2, mutexes, 20), 0u);
    // A zero count and a refused release both show that the failed wait left this thread owning
    // nothing.
    EXPECT_EQ(free1.count, 0u); // released again
    EXPECT_EQ(MutexRelease(&free1), kToolsParamErr);
    EXPECT_EQ(ThreadWaitAny(kWaitMutexes, 2, mutexes, 0), 0b01u);
    EXPECT_EQ(MutexRelease(&free1), 0);
    done = true;
    holder.join();
    // The holder has ended, so both mutexes are taken here. The disposes then succeed while this
    // thread still owns them, unlike a dispose from a thread that is not the owner.
    EXPECT_EQ(ThreadWaitAll(kWaitMutexes, 2, mutexes, 0), 0b11u);
    EXPECT_EQ(MutexDispose(&free1), 0);
    EXPECT_EQ(MutexDispose(&heldElsewhere), 0);

    // Queues answer the removed element; threads that do not exist count as ended.
    QueueRecord q1, q2;
    QueueCreate(&q1);
    QueueCreate(&q2);
    QueueElement e1, e2;
    QueueInsert(&q2, &e2);
    void *queues[2] = {&q1, &q2};
    // The first queue is empty, so "all" fails and the element must still be in the second queue.
    EXPECT_EQ(ThreadWaitAll(kWaitQueues, 2, queues, 0), 0u);
    EXPECT_EQ(QueueGetCount(&q2), 1u);
    // For queues the answer is the element's address, not a mask. The element is removed, which is
    // why it can be inserted again below.
    EXPECT_EQ(ThreadWaitAny(kWaitQueues, 2, queues, 0), reinterpret_cast<uintptr_t>(&e2));
    QueueInsert(&q1, &e1);
    QueueInsert(&q2, &e2);
    // With both queues filled, "all" still removes only one element, from the first queue; the
    // second keeps its own.
    EXPECT_EQ(ThreadWaitAll(kWaitQueues, 2, queues, 0), reinterpret_cast<uintptr_t>(&e1));
    EXPECT_EQ(QueueGetCount(&q2), 1u);
    void *threads[1] = {ptr(0x00020003)};
    EXPECT_EQ(ThreadWaitAny(kWaitThreads, 1, threads, 0), 1u);

    ThreadedParamBlock pending = {}, finished = {};
    // A result of 1 marks a block as still running, while the zeroed one counts as finished, so
    // only bit 1 is set.
    pending.result = 1;
    void *blocks[2] = {&pending, &finished};
    EXPECT_EQ(ThreadWaitAny(kWaitParamBlocks, 2, blocks, 0), 0b10u);
    void *pair[2] = {ptr(1), ptr(2)};
    // The procedure's address is passed in place of a kind constant.
    EXPECT_EQ(ThreadWaitAny(reinterpret_cast<intptr_t>(&answerSeven), 2, pair, 0), 7u);
    EXPECT_EQ(ThreadWaitAny(-6, 2, pair, 0), 0u); // an unknown kind is never called
}

TEST(ToolsThreads, ThreadedReadsAndWrites)
{
    const QString path = plat::test::scratchDir() + "/pb.bin";
    const int fd = open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char text[] = "0123456789";
    // Ten bytes written at offset 5 make the file 15 bytes long. The read at offset 7 therefore
    // starts at the third digit, giving "23456789".
    ThreadedParamBlock pb = {fd, 5, text, 10, 0, 0, 0};
    EXPECT_EQ(PBWriteThreaded(&pb), 0);
    EXPECT_EQ(pb.actualCount, 10u);
    char back[8] = {};
    ThreadedParamBlock rd = {fd, 7, back, 8, 0, 0, 0};
    EXPECT_EQ(PBReadThreaded(&rd), 0);
    EXPECT_EQ(std::string(back, 8), "23456789");
    // Only 15 - 12 = 3 of the 8 bytes exist. The short read is an error, yet the count still tells
    // how many arrived.
    ThreadedParamBlock past = {fd, 12, back, 8, 0, 0, 0};
    EXPECT_EQ(PBReadThreaded(&past), -39);
    EXPECT_EQ(past.actualCount, 3u);
    EXPECT_EQ(PBStatusThreaded(&past), -39);
    EXPECT_EQ(PBControlThreaded(&rd), 0);
    close(fd);
    // Nothing is opened after the close, so the number names no open file. The block keeps the
    // system's errno beside the translated result.
    ThreadedParamBlock closed = {fd, 0, back, 8, 0, 0, 0};
    EXPECT_EQ(PBReadThreaded(&closed), -36);
    EXPECT_EQ(closed.ioError, EBADF);
}
