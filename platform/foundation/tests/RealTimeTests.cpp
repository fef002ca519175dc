// A published value under concurrent writers and readers.
#include "RealTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Five words, each derived from one counter and the writer's number: a torn read mixes words of
// two stores and breaks the relation.
struct Record {
    uint64_t counter;
    uint64_t writer;
    uint64_t square;
    uint64_t mixed;
    uint32_t low;
    uint32_t check;

    static Record make(uint64_t writer, uint64_t counter)
    {
        return {counter, writer, counter * counter, counter ^ (writer << 40), uint32_t(counter),
                uint32_t(counter * 2654435761u + writer)};
    }
    bool consistent() const { return *this == make(writer, counter); }
    bool operator==(const Record &) const = default;
};

} // namespace

// Two writers storing as fast as they can against three readers on the render side: every value
// read is one whole store, and each writer's values are seen in the order written.
TEST(RTPublished, ReadersSeeWholeStoresInOrderUnderConcurrentWriters)
{
    constexpr uint64_t kStores = 200000;
    constexpr int kWriters = 2, kReaders = 3;
    plat::RTPublished<Record> published;
    std::atomic<int> writersLeft{kWriters};
    std::atomic<uint64_t> torn{0}, backwards{0};
    std::vector<uint64_t> reads(kReaders, 0);

    std::vector<std::thread> threads;
    for (int w = 1; w <= kWriters; ++w)
        threads.emplace_back([&, w] {
            for (uint64_t i = 1; i <= kStores; ++i)
                published.store(Record::make(uint64_t(w), i));
            --writersLeft;
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, r] {
            uint64_t last[kWriters + 1] = {};
            // Read until both writers are done, then once more.
            for (bool more = true; more;) {
                more = writersLeft.load() > 0;
                const Record v = published.load();
                ++reads[r];
                if (v.writer == 0 && v.counter == 0)
                    continue; // the initial value
                if (!v.consistent() || v.writer > kWriters) {
                    ++torn;
                    continue;
                }
                if (v.counter < last[v.writer])
                    ++backwards;
                last[v.writer] = v.counter;
            }
        });
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    for (uint64_t n : reads)
        EXPECT_GT(n, 0u);
    // The last store wins: it is one of the writers' final values.
    const Record final = published.load();
    EXPECT_TRUE(final.consistent());
    EXPECT_EQ(final.counter, kStores);
}
