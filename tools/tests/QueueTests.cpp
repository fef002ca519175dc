/*
 * Exercises a linked queue and a fixed-size memory pool, first on one thread with exact expected
 * layouts, then with two threads racing a SIGALRM handler. Open brackets a test with the
 * platform's open and close, and Alarm keeps a repeating timer running for the length of a scope.
 * The stress tests prepare their global queue or pool before the alarm starts, join their threads
 * inside its scope and count the results after it has stopped. The handlers take no data argument,
 * so what they work on is shared through globals and atomics.
 */
#include "ToolsErrors.h"
#include "ToolsInterruptPool.h"
#include "ToolsMemory.h"
#include "ToolsQueues.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <random>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

// The tests cast QueueElement pointers straight to Item, so link has to stay the first member.
struct Item {
    QueueElement link;
    int32_t value;
    int32_t producer;
    int32_t sequence;
};

// Declared first in a test, so it is destroyed last and the platform closes after the test's other
// locals are gone.
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

std::vector<int32_t> valuesOf(QueueRecord *q)
{
    std::vector<int32_t> v;
    for (QueueElement *e = q->head; e; e = e->next)
        v.push_back(reinterpret_cast<Item *>(e)->value);
    return v;
}

// A SIGALRM handler of the test's own, restored afterwards.
struct Alarm {
    struct sigaction previous;
    explicit Alarm(void (*handler)(int), long intervalMicroseconds)
    {
        // The handler goes in before the timer starts; an alarm arriving earlier would meet the
        // previous action, which by default ends the process. SA_RESTART lets interrupted system
        // calls that support it resume instead of failing with EINTR.
        struct sigaction action = {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, &previous);
        // The pair is the interval first, then the time to the first alarm. Seconds are 0, so the
        // value has to stay below 1000000.
        itimerval t = {{0, intervalMicroseconds}, {0, intervalMicroseconds}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Alarm()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Ignoring discards an alarm still pending, which the default action would end us with.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGALRM, &ignore, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
};

} // namespace

TEST(ToolsQueues, EdgeCases)
{
    Open open;
    QueueRecord q, other;
    QueueCreate(&q);
    QueueCreate(&other);
    EXPECT_EQ(QueueRemove(&q), nullptr);
    EXPECT_TRUE(QueueIsEmpty(&q));

    Item items[4] = {{{}, 100, 0, 0}, {{}, 3000, 0, 1}, {{}, 500, 0, 2}, {{}, 7, 0, 3}};
    for (int i = 0; i < 3; ++i)
        QueueInsert(&q, &items[i]);
    QueueInsert(&other, &items[3]);
    EXPECT_EQ(items[0].link.queue, &q);
    EXPECT_EQ(QueueGetCount(&q), 3u);

    // On another queue: none, nothing changes.
    EXPECT_EQ(QueueExtract(&q, &items[3]), nullptr);
    EXPECT_EQ(valuesOf(&q), (std::vector<int32_t>{100, 3000, 500}));
    EXPECT_EQ(QueueGetCount(&other), 1u);

    // The tail taken off: the second becomes the tail, and new elements follow it.
    EXPECT_EQ(QueueExtract(&q, &items[2]), &items[2]);
    EXPECT_EQ(q.tail, &items[1].link);
    EXPECT_EQ(items[2].link.queue, nullptr);
    EXPECT_EQ(items[2].link.next, nullptr);
    QueueInsert(&q, &items[2]);
    EXPECT_EQ(valuesOf(&q), (std::vector<int32_t>{100, 3000, 500}));

    const uint32_t offset = offsetof(Item, value);
    struct Case {
        int32_t mode, value;
        int32_t found; // -1: none
    };
    // Mode 1 takes the first element in queue order above the value, not the nearest: for 400 that
    // is 3000, although 500 is closer. Mode -1 takes the first one below, and 0 wants an equal
    // value. Modes 2 and -2 find nothing, even though every element is above 0 and below 99999.
    const Case cases[] = {
        {1, 400, 3000}, {-1, 400, 100}, {0, 500, 500}, {0, 501, -1},
        {1, 5000, -1},  {2, 0, -1},     {-2, 99999, -1},
    };
    for (const Case &c : cases) {
        // A lookup that succeeds also takes the element off the queue, so each case starts with a
        // fresh queue of three.
        QueueRecord t;
        QueueCreate(&t);
        Item copy[3] = {{{}, 100, 0, 0}, {{}, 3000, 0, 0}, {{}, 500, 0, 0}};
        for (Item &i : copy)
            QueueInsert(&t, &i);
        auto *found = static_cast<Item *>(QueueLookup(&t, c.mode, c.value, offset));
        if (c.found < 0) {
            EXPECT_EQ(found, nullptr) << c.mode << " " << c.value;
            EXPECT_EQ(QueueGetCount(&t), 3u);
        } else {
            ASSERT_NE(found, nullptr) << c.mode << " " << c.value;
            EXPECT_EQ(found->value, c.found);
            EXPECT_EQ(QueueGetCount(&t), 2u);
            EXPECT_EQ(valuesOf(&t).size(), 2u);
        }
    }

    // Transfer keeps the order and moves every element's queue.
    QueueTransfer(&other, &q);
    EXPECT_EQ(valuesOf(&other), (std::vector<int32_t>{7, 100, 3000, 500}));
    EXPECT_TRUE(QueueIsEmpty(&q));
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(items[1].link.queue, &other);
    EXPECT_EQ(QueueGetCount(&other), 4u);
    // Removing all of them leaves an empty queue that takes new ones.
    while (QueueRemove(&other)) {
    }
    EXPECT_EQ(other.tail, nullptr);
    QueueInsert(&other, &items[0]);
    EXPECT_EQ(other.head, other.tail);

    QueueRecord filled;
    QueueCreate(&filled);
    EXPECT_EQ(QueueFill(&filled, 5, 64), 0);
    EXPECT_EQ(QueueGetCount(&filled), 5u);
    EXPECT_EQ(QueueFill(&filled, 2, 4), 0); // still room for the two fields
    EXPECT_EQ(QueueEmpty(&filled), 0);
    EXPECT_TRUE(QueueIsEmpty(&filled));
}

namespace {
// A signal handler must not call malloc, so its items exist beforehand. At one alarm every 200
// microseconds, 4000 of them last for 0.8 seconds.
constexpr int kHandlerItems = 4000;
Item gHandlerItems[kHandlerItems];
std::atomic<int> gHandlerNext{0};
QueueRecord gStressQueue;
void insertFromHandler(int)
{
    // fetch_add gives each run its own item, even when two threads run the handler at once. Once
    // the items are used up the counter is set back to 4000, so after the alarm has stopped it
    // equals the number of items inserted.
    const int i = gHandlerNext.fetch_add(1);
    if (i < kHandlerItems)
        QueueInsert(&gStressQueue, &gHandlerItems[i]);
    else
        gHandlerNext.store(kHandlerItems);
}
} // namespace

TEST(ToolsQueues, ThreadsAndASignalHandlerLoseNothing)
{
    Open open;
    QueueCreate(&gStressQueue);
    gHandlerNext = 0;
    for (int i = 0; i < kHandlerItems; ++i)
        gHandlerItems[i] = {{}, 0, 2, i};
    constexpr int kPerThread = 100000;
    // The queue links these elements in place, so the vector gets its full size here and must not
    // be resized while any are queued.
    std::vector<Item> items(2 * kPerThread);
    std::vector<std::vector<Item *>> logs(3);
    {
        Alarm alarm(insertFromHandler, 200);
        auto work = [&](int producer) {
            std::mt19937 rng{uint32_t(producer)};
            for (int i = 0; i < kPerThread; ++i) {
                Item &it = items[size_t(producer * kPerThread + i)];
                it = {{}, 0, producer, i};
                QueueInsert(&gStressQueue, &it);
                // Removing after about three inserts in four makes the queue grow through the run,
                // so roughly a quarter of the items, some 50000, is left for the drain below.
                if (rng() % 4 != 0)
                    if (auto *got = static_cast<Item *>(QueueRemove(&gStressQueue)))
                        logs[size_t(producer)].push_back(got);
            }
        };
        std::thread a(work, 0), b(work, 1);
        a.join();
        b.join();
    }
    while (auto *got = static_cast<Item *>(QueueRemove(&gStressQueue)))
        logs[2].push_back(got);
    EXPECT_EQ(QueueGetCount(&gStressQueue), 0u);
    const int handled = gHandlerNext.load();
    EXPECT_GT(handled, 0) << "the alarm never fired";

    std::vector<int> seen(2 * kPerThread + kHandlerItems, 0);
    size_t total = 0;
    for (const auto &log : logs) {
        // Restarted for each log: a first-in first-out queue hands any one remover a producer's
        // items in rising sequence, but the logs interleave with each other. The -1 lets sequence
        // 0 pass.
        int last[3] = {-1, -1, -1};
        for (Item *it : log) {
            // The handler may run on two threads at once, so only the threads' own order holds.
            if (it->producer < 2) {
                ASSERT_GT(it->sequence, last[it->producer]) << "producer " << it->producer << " out of order";
                last[it->producer] = it->sequence;
            }
            // Gives each item an index of its own: producer 0 from 0, producer 1 from 100000, the
            // handler, as producer 2, from 200000. The handler's item 5 is counted at 200005.
            ++seen[size_t(it->producer * kPerThread + it->sequence)];
            EXPECT_EQ(it->link.queue, nullptr);
        }
        total += log.size();
    }
    EXPECT_EQ(total, size_t(2 * kPerThread + handled));
    // A count of 0 is a lost item and 2 is one handed out twice; the total alone would hide one of
    // each.
    for (size_t i = 0; i < size_t(2 * kPerThread + handled); ++i)
        ASSERT_EQ(seen[i], 1) << i;
}

TEST(ToolsPool, WorkedSplitAllocationAndFree)
{
    Open open;
    InterruptPool *pool = InterruptPreflight(65536, 4096);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(InterruptValidate(pool), 0);
    EXPECT_EQ(QueueGetCount(&pool->smallFree), 0u);
    // Six blocks take 8192 bytes each, 32 for the header and 8160 of capacity. Of the 65536 bytes,
    // 96 are set aside and 49152 go to those six, leaving 16288, or 16256 after the last header.
    ASSERT_EQ(QueueGetCount(&pool->largeFree), 7u);
    std::vector<int32_t> capacities;
    for (QueueElement *e = pool->largeFree.head; e; e = e->next)
        capacities.push_back(reinterpret_cast<InterruptBlockHeader *>(e)->capacity);
    EXPECT_EQ(capacities, (std::vector<int32_t>{8160, 8160, 8160, 8160, 8160, 8160, 16256}));
    EXPECT_EQ(InterruptFreeMemory(pool), 65536u - 96 - 7 * 32);

    auto *first = reinterpret_cast<InterruptBlockHeader *>(pool->largeFree.head);
    // The request for 100 is rounded up to 112, a multiple of 16, and cut from the first large
    // block. The rest gets a header of its own 112 bytes past the data, which leaves 8160 - 112 -
    // 32 = 8016.
    uint8_t *data = static_cast<uint8_t *>(InterruptAllocate(pool, 100));
    ASSERT_EQ(data, reinterpret_cast<uint8_t *>(first) + 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    EXPECT_EQ(first->capacity, 112);
    EXPECT_EQ(first->requested, 100u);
    auto *after = reinterpret_cast<InterruptBlockHeader *>(data + 112);
    EXPECT_EQ(after->capacity, 8016);
    EXPECT_EQ(after->element.queue, &pool->largeFree);
    EXPECT_EQ(InterruptUsedMemory(pool), 112u);
    EXPECT_EQ(_InterruptLookup(data), first);
    EXPECT_EQ(InterruptValidate(pool), 0);

    InterruptDeallocate(data); // 112 + 8016 is not below 4096 and neither is at most 99
    EXPECT_EQ(first->element.queue, &pool->smallFree);
    EXPECT_EQ(first->capacity, 112);
    EXPECT_EQ(after->element.queue, &pool->largeFree);
    EXPECT_EQ(InterruptUsedMemory(pool), 0u);
    EXPECT_EQ(InterruptValidate(pool), 0);

    // A small neighbour merges: 112 + 50 + 32 is below the granularity.
    void *a = InterruptAllocate(pool, 112);
    void *b = InterruptAllocate(pool, 50);
    ASSERT_NE(b, nullptr);
    InterruptDeallocate(b);
    InterruptDeallocate(a);
    EXPECT_EQ(InterruptValidate(pool), 0);

    // Addresses no pool handed out are ignored, as are second frees.
    InterruptDeallocate(data);
    int onStack[16];
    InterruptDeallocate(&onStack[4]);
    void *heap = malloc(64);
    InterruptDeallocate(heap);
    free(heap);
    EXPECT_EQ(_InterruptLookup(data + 16), nullptr);
    EXPECT_EQ(InterruptValidate(pool), 0);
    EXPECT_EQ(InterruptPostflight(pool), 0);
    InterruptDeallocate(data); // its pool is gone
}

TEST(ToolsPool, ReplenishMergesAndServesLargerRequests)
{
    Open open;
    InterruptPool *pool = InterruptPreflight(8192, 1000); // granularity raised to 4096
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->granularity, 4096u);
    std::vector<void *> small;
    // Takes blocks until the pool refuses even 40 bytes, so the larger request below cannot
    // succeed before the pool is replenished.
    while (void *p = InterruptAllocate(pool, 40))
        small.push_back(p);
    EXPECT_EQ(InterruptValidate(pool), 0);
    EXPECT_EQ(InterruptAllocate(pool, 6000), nullptr);
    ASSERT_EQ(InterruptReplenish(pool, 20000), 0);
    EXPECT_EQ(pool->totalBytes, 28192u);
    EXPECT_EQ(InterruptValidate(pool), 0);
    void *big = InterruptAllocate(pool, 6000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(_InterruptLookup(big)->pool, pool->identity);
    for (void *p : small)
        InterruptDeallocate(p);
    InterruptDeallocate(big);
    EXPECT_EQ(InterruptUsedMemory(pool), 0u);
    EXPECT_EQ(InterruptValidate(pool), 0);
    // Merging gives back blocks larger than any piece had after the small allocations.
    void *again = InterruptAllocate(pool, 3000);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(InterruptValidate(pool), 0);
    EXPECT_EQ(InterruptReplenish(pool, 10), kToolsParamErr);
    EXPECT_EQ(InterruptPostflight(pool), 0);
    EXPECT_EQ(InterruptPreflight(50, 4096), nullptr);
}

namespace {
InterruptPool *gStressPool = nullptr;
constexpr int kHandlerSlots = 64;
std::atomic<void *> gHandlerBlocks[kHandlerSlots];
std::atomic<int> gHandlerRuns{0};
// The handler may run on several threads at once (and wait long for the region under load), so
// slots are claimed atomically.
void poolFromHandler(int)
{
    // The run number picks both the slot and the size, 16 to 3015 bytes. Run 0 puts 16 bytes in
    // slot 0; run 64 comes back to that slot and frees the block it finds there instead of
    // allocating.
    const int run = gHandlerRuns.fetch_add(1);
    std::atomic<void *> &slot = gHandlerBlocks[run % kHandlerSlots];
    // The exchange empties the slot in one step, so two runs meeting at the same slot cannot both
    // free its block.
    if (void *held = slot.exchange(nullptr)) {
        InterruptDeallocate(held);
    } else if (void *p = InterruptAllocate(gStressPool, uint32_t(16 + (run * 37) % 3000))) {
        void *expected = nullptr;
        // Another run may have filled the slot since it was found empty; this block then goes back
        // at once, or its address would be lost.
        if (!slot.compare_exchange_strong(expected, p))
            InterruptDeallocate(p);
    }
}
} // namespace

TEST(ToolsPool, TwoThreadsAndASignalHandlerKeepItConsistent)
{
    Open open;
    gStressPool = InterruptPreflight(4 << 20, 4096);
    ASSERT_NE(gStressPool, nullptr);
    for (auto &slot : gHandlerBlocks)
        slot = nullptr;
    gHandlerRuns = 0;
    // Each round ends with the threads joined and the alarm stopped, so the pool is at rest while
    // it is checked. Blocks in the handler's slots carry over to the next round.
    for (int round = 0; round < 4; ++round) {
        {
            Alarm alarm(poolFromHandler, 300);
            auto work = [](uint32_t seed) {
                std::mt19937 rng(seed);
                std::vector<std::pair<uint8_t *, uint32_t>> held;
                for (int i = 0; i < 3000; ++i) {
                    if (held.size() < 200 && rng() % 2) {
                        const uint32_t size = rng() % 2 ? rng() % 200 : rng() % 9000;
                        auto *p = static_cast<uint8_t *>(InterruptAllocate(gStressPool, size));
                        if (p) {
                            memset(p, int(seed), size); // a block shared by mistake shows here
                            held.emplace_back(p, size);
                        }
                    } else if (!held.empty()) {
                        const size_t k = rng() % held.size();
                        // Copied out, because held[k] is overwritten below. A failing ASSERT
                        // returns from the lambda, not from the test, and leaves the thread's
                        // remaining blocks allocated.
                        auto [p, size] = held[k];
                        for (uint32_t j = 0; j < size; ++j)
                            ASSERT_EQ(p[j], uint8_t(seed)) << "block overwritten";
                        InterruptDeallocate(p);
                        held[k] = held.back();
                        held.pop_back();
                    }
                }
                for (auto [p, size] : held)
                    InterruptDeallocate(p);
            };
            std::thread a(work, 11u + uint32_t(round)), b(work, 101u + uint32_t(round));
            a.join();
            b.join();
        }
        ASSERT_EQ(InterruptValidate(gStressPool), 0) << "round " << round;
        // The threads have freed their blocks, so the used bytes must equal the capacities of what
        // the handler's slots still hold.
        uint32_t handlerHeld = 0;
        for (auto &slot : gHandlerBlocks)
            if (void *p = slot.load())
                handlerHeld += uint32_t(_InterruptLookup(p)->capacity);
        EXPECT_EQ(InterruptUsedMemory(gStressPool), handlerHeld);
        EXPECT_EQ(uint64_t(InterruptUsedMemory(gStressPool)) + InterruptFreeMemory(gStressPool) +
                      gStressPool->overheadBytes,
                  gStressPool->totalBytes);
    }
    EXPECT_GT(gHandlerRuns.load(), 0);
    for (auto &slot : gHandlerBlocks)
        if (void *p = slot.exchange(nullptr))
            InterruptDeallocate(p);
    EXPECT_EQ(InterruptUsedMemory(gStressPool), 0u);
    EXPECT_EQ(InterruptValidate(gStressPool), 0);
    InterruptPostflight(gStressPool);
}
