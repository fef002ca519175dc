/*
 * Checks a byte ring driven by free functions on a RingBufferData: positions wrap at the end of
 * the block, writes past the free space overwrite old bytes, and reads past the held amount return
 * what still lies in the block. Small rings pin down offsets, amounts and return codes. The last
 * test runs a writer thread against the main thread as reader, each holding the ring's lock across
 * its query and its transfer.
 */
#include "RingBufferData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Owns one ring for the length of a test. A failed creation is only an EXPECT, since gtest's
// ASSERT macros cannot return from a constructor.
struct Ring {
    RingBufferData *r = nullptr;
    explicit Ring(uint32_t capacity) { EXPECT_EQ(RingBufferDataCreate(&r, capacity), 0); }
    ~Ring() { RingBufferDataDispose(&r); }
    uint32_t amount() const
    {
        uint32_t a = 0;
        RingBufferDataGetAmount(r, &a);
        return a;
    }
    long readOffset() const { return r->readPos - r->start; }
    long writeOffset() const { return r->writePos - r->start; }
};

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

} // namespace

TEST(RingBufferData, CreateZeroFilledAndDispose)
{
    Ring ring(16);
    ASSERT_NE(ring.r, nullptr);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(ring.r->start[i], 0);
    uint32_t v = 99;
    EXPECT_EQ(RingBufferDataGetCapacity(ring.r, &v), 0);
    EXPECT_EQ(v, 16u);
    EXPECT_EQ(RingBufferDataGetSpace(ring.r, &v), 0);
    EXPECT_EQ(v, 16u);

    // Capacity 0 makes a usable ring without a block: queries answer 0 and a read fills the output
    // with zeros.
    RingBufferData *zero = nullptr;
    ASSERT_EQ(RingBufferDataCreate(&zero, 0), 0);
    EXPECT_EQ(zero->start, nullptr);
    EXPECT_EQ(RingBufferDataGetCapacity(zero, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(RingBufferDataGetAmount(zero, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(RingBufferDataGetSpace(zero, &v), 0);
    EXPECT_EQ(v, 0u);
    uint8_t out[4] = {1, 2, 3, 4};
    uint32_t n = 4;
    EXPECT_EQ(RingBufferDataRead(zero, out, &n), 0); // terminates, yields zeros
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(RingBufferDataDispose(&zero), 0);
    EXPECT_EQ(zero, nullptr);
    // Dispose has set the pointer to null, so a repeated call finds nothing to free and still
    // answers 0.
    EXPECT_EQ(RingBufferDataDispose(&zero), 0);
    EXPECT_EQ(RingBufferDataDispose(nullptr), 0);

    // The preset non-null value shows that a refused size writes null to the result instead of
    // leaving it alone.
    RingBufferData *tooBig = reinterpret_cast<RingBufferData *>(1);
    EXPECT_EQ(RingBufferDataCreate(&tooBig, 0x80000000u), -50);
    EXPECT_EQ(tooBig, nullptr);
}

TEST(RingBufferData, NullRingQueries)
{
    uint32_t v = 7;
    EXPECT_EQ(RingBufferDataGetAmount(nullptr, &v), -50);
    EXPECT_EQ(RingBufferDataGetCapacity(nullptr, &v), -50);
    // This query answers 1 for a null ring where the other two answer -50. None of the three
    // touches v.
    EXPECT_EQ(RingBufferDataGetFramesRead(nullptr, &v), 1);
    EXPECT_EQ(v, 7u);
}

TEST(RingBufferData, WriteWrapsAndSaturates)
{
    Ring ring(8);
    ASSERT_EQ(RingBufferDataWrite(ring.r, bytes({1, 2, 3, 4, 5, 6}).data(), 6), 0);
    // 7 and 8 fill the end of the block, 9 and 10 wrap to offsets 0 and 1. The read position is
    // not pushed along by the overwrite.
    ASSERT_EQ(RingBufferDataWrite(ring.r, bytes({7, 8, 9, 10}).data(), 4), 0);
    EXPECT_EQ(ring.amount(), 8u); // saturated: the 2 oldest bytes were overwritten
    EXPECT_EQ(ring.readOffset(), 0);
    EXPECT_EQ(ring.writeOffset(), 2);
    EXPECT_EQ(std::memcmp(ring.r->start, bytes({9, 10, 3, 4, 5, 6, 7, 8}).data(), 8), 0);

    std::vector<uint8_t> nine(9, 0xAA);
    // A length above the capacity gives 1, a negative one -50, and neither changes amount,
    // position or contents.
    EXPECT_EQ(RingBufferDataWrite(ring.r, nine.data(), 9), 1);
    EXPECT_EQ(RingBufferDataWrite(ring.r, nine.data(), -1), -50);
    EXPECT_EQ(ring.amount(), 8u);
    EXPECT_EQ(ring.writeOffset(), 2);
    EXPECT_EQ(ring.r->start[0], 9);
}

TEST(RingBufferData, ReadPastAmountReturnsOlderBytes)
{
    Ring ring(8);
    RingBufferDataWrite(ring.r, bytes({1, 2, 3, 4, 5, 6, 7, 8}).data(), 8);
    uint8_t out[8];
    uint32_t n = 6;
    // Leaves 7 and 8 at offsets 6 and 7. The next write starts at offset 0, so the block becomes
    // 20 21 3 4 5 6 7 8.
    RingBufferDataRead(ring.r, out, &n);
    RingBufferDataWrite(ring.r, bytes({20, 21}).data(), 2); // held: 7, 8, 20, 21
    RingBufferDataConsume(ring.r, 2);                          // held: 20 21, read at 0
    n = 4;
    // Only 2 bytes are held but 4 are asked for: 3 and 4 are left from the first write. The amount
    // stops at 0 while the read position moves on by all 4.
    EXPECT_EQ(RingBufferDataRead(ring.r, out, &n), 0);
    EXPECT_EQ(n, 4u); // length left as given
    EXPECT_EQ(std::memcmp(out, bytes({20, 21, 3, 4}).data(), 4), 0);
    EXPECT_EQ(ring.amount(), 0u);
    EXPECT_EQ(ring.readOffset(), 4);
    uint32_t read = 0;
    RingBufferDataGetFramesRead(ring.r, &read);
    // The count adds up requested read lengths, including bytes past the held amount, and consumed
    // bytes too.
    EXPECT_EQ(read, 6u + 2u + 4u);

    // A read longer than the block loops over it.
    n = 8 + 4;
    uint8_t loop[12];
    // Starts at offset 4, where the last read stopped, so 5 6 7 8 comes out twice with the wrapped
    // bytes between.
    RingBufferDataRead(ring.r, loop, &n);
    EXPECT_EQ(std::memcmp(loop, bytes({5, 6, 7, 8, 20, 21, 3, 4, 5, 6, 7, 8}).data(), 12), 0);
}

TEST(RingBufferData, ConsumeBurnRewindReset)
{
    Ring ring(8);
    RingBufferDataWrite(ring.r, bytes({1, 2, 3}).data(), 3);
    // Takes only the 3 bytes held, so the read position stops at 3. A read of 10 would have moved
    // it by 10.
    EXPECT_EQ(RingBufferDataConsume(ring.r, 10), 0);
    EXPECT_EQ(ring.amount(), 0u);
    EXPECT_EQ(ring.readOffset(), 3);

    // Consume wraps.
    RingBufferDataWrite(ring.r, bytes({4, 5, 6, 7, 8, 9}).data(), 6); // write at 1 afterwards
    RingBufferDataConsume(ring.r, 6);
    EXPECT_EQ(ring.readOffset(), 1);

    // Burn with the write position at start goes back from end.
    Ring burn(8);
    RingBufferDataWrite(burn.r, bytes({1, 2, 3, 4, 5, 6, 7, 8}).data(), 8);
    ASSERT_EQ(burn.writeOffset(), 0);
    EXPECT_EQ(RingBufferDataBurnTail(burn.r, 3), 0);
    EXPECT_EQ(burn.r->writePos, burn.r->end - 3);
    EXPECT_EQ(burn.amount(), 5u);
    uint32_t read = 0;
    // Burning works on the write side, so it does not count as reading.
    RingBufferDataGetFramesRead(burn.r, &read);
    EXPECT_EQ(read, 0u);
    // 5 bytes are left after the first burn, so the write position goes back from offset 5 to 0
    // and no further.
    RingBufferDataBurnTail(burn.r, 100); // at most what is held
    EXPECT_EQ(burn.amount(), 0u);
    EXPECT_EQ(burn.writeOffset(), 0);

    RingBufferDataWrite(burn.r, bytes({9, 9, 9}).data(), 3);
    // Rewind takes the write position from 3 back to 0 but keeps the amount, so the 3 bytes can be
    // read again.
    EXPECT_EQ(RingBufferDataRewind(burn.r), 0);
    EXPECT_EQ(burn.amount(), 3u);
    EXPECT_EQ(burn.readOffset(), 0);
    EXPECT_EQ(burn.writeOffset(), 0);

    uint32_t n = 2;
    uint8_t out[2];
    RingBufferDataRead(burn.r, out, &n);
    // Unlike rewind, reset also clears the amount, the read count and the bytes themselves.
    EXPECT_EQ(RingBufferDataReset(burn.r), 0);
    EXPECT_EQ(burn.amount(), 0u);
    RingBufferDataGetFramesRead(burn.r, &read);
    EXPECT_EQ(read, 0u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(burn.r->start[i], 0);
}

// One writer and one reader of random-sized blocks under the ring's mutex; every byte carries its
// stream position, so any loss, duplication or reordering shows.
TEST(RingBufferData, WriterReaderStress)
{
    constexpr uint32_t kCapacity = 4099; // odd, so wraps land everywhere
    constexpr uint64_t kTotal = 8u << 20;
    Ring ring(kCapacity);
    std::atomic<bool> failed{false};

    std::thread writer([&] {
        std::mt19937 rng(1);
        std::vector<uint8_t> block(kCapacity);
        uint64_t pos = 0;
        while (pos < kTotal && !failed) {
            uint32_t want = rng() % 1500 + 1;
            // The lock covers both the space query and the write, so the two act on the same state
            // of the ring.
            RingBufferDataLock(ring.r);
            uint32_t space = 0;
            RingBufferDataGetSpace(ring.r, &space);
            // Capped at the free space, because a longer write would overwrite unread bytes, and
            // at the rest, so that the stream ends exactly at kTotal.
            uint32_t n = std::min<uint64_t>({want, space, kTotal - pos});
            // Neighbouring bytes differ by 16 or 17. The pattern repeats after 2048 bytes, which
            // does not divide the capacity of 4099, so data that is a whole lap off shows as well.
            for (uint32_t i = 0; i < n; ++i)
                block[i] = uint8_t((pos + i) * 131 >> 3);
            if (n && RingBufferDataWrite(ring.r, block.data(), int32_t(n)) != 0)
                failed = true;
            RingBufferDataUnlock(ring.r);
            pos += n;
            if (!n)
                std::this_thread::yield();
        }
    });

    std::mt19937 rng(2);
    std::vector<uint8_t> out(kCapacity);
    uint64_t pos = 0;
    while (pos < kTotal && !failed) {
        uint32_t want = rng() % 1500 + 1;
        RingBufferDataLock(ring.r);
        uint32_t held = 0;
        RingBufferDataGetAmount(ring.r, &held);
        uint32_t n = std::min(want, held);
        // With nothing held the ring is not read, since a read would still return old bytes and
        // advance the position.
        if (n)
            RingBufferDataRead(ring.r, out.data(), &n);
        RingBufferDataUnlock(ring.r);
        for (uint32_t i = 0; i < n; ++i) {
            if (out[i] != uint8_t((pos + i) * 131 >> 3)) {
                ADD_FAILURE() << "byte " << pos + i << " out of sequence";
                // Also ends the writer's loop. Otherwise it would wait forever for space that no
                // reader frees, and the join below would hang.
                failed = true;
                break;
            }
        }
        pos += n;
        if (!n)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(pos, kTotal);
    uint32_t read = 0;
    RingBufferDataGetFramesRead(ring.r, &read);
    EXPECT_EQ(read, uint32_t(kTotal));
}
