/*
 * Checks two ring buffers with samples that carry their frame number, so that a lost, repeated or
 * misplaced frame shows as a wrong value. The plain ring is written and read on one thread, to pin
 * down what overflow, short reads and dropped frames do to its contents. The pull ring is fed from
 * StairPull while the test reads. There the order is to set the source, reset, start, read until a
 * read gives 0 frames, and stop. Stopping must also release a reader that is still waiting.
 */
#include "OVLAudioBuffers.h"
#include "OVLAudioPullRingBuffer.h"
#include "OVLAudioRingBuffer.h"
#include "OVLAudioUnitUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// A non-interleaved stereo block whose samples encode their position (channel 1 is negated).
struct Frames {
    // The samples that list points to, while mem holds the list itself. A copied Frames would
    // still point into the original, so pass the list around and keep the object alive.
    std::vector<float> l, r;
    std::vector<uint8_t> mem;
    AudioBufferList *list;
    explicit Frames(uint32_t n, float first = 0) : l(n), r(n)
    {
        for (uint32_t i = 0; i < n; ++i) {
            l[i] = first + float(i);
            r[i] = -l[i];
        }
        // AudioBufferList is declared with a single buffer and extends past its end, so room for
        // two has to be allocated as raw bytes.
        mem.assign(AudioBufferListSize(2), 0);
        list = reinterpret_cast<AudioBufferList *>(mem.data());
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, n * 4, l.data()};
        list->mBuffers[1] = {1, n * 4, r.data()};
    }
};

// One buffer per channel with 4-byte float samples, which is the layout Frames builds.
const AudioStreamBasicDescription kStereo = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();

TEST(OVLAudioRingBuffer, RestrictiveOverflowDropsOldestFramesOfEveryChannel)
{
    // Frames already held and frames then written, against a capacity of 1024. For 1000 + 100 the
    // total is 1100, so the oldest 76 go and frames 76 to 1099 remain. 0 + 1000 fits whole, 1024 +
    // 1024 replaces everything, and 600 + 700 starts at 276.
    const struct {
        uint32_t held, written;
    } cases[] = {{1000, 100}, {0, 1000}, {1024, 1024}, {600, 700}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.held << " + " << c.written);
        auto ring = OVLAudioRingBuffer::create(kStereo, 1024);
        ASSERT_NE(ring, nullptr);
        Frames first(c.held, 0);
        ASSERT_EQ(ring->writeFrames(c.held, first.list), 0);
        // Continues the numbering where the first block ended, so the kept frames should form one
        // unbroken run across both writes.
        Frames next(c.written, float(c.held));
        ASSERT_EQ(ring->writeFrames(c.written, next.list), 0);
        const uint32_t total = c.held + c.written, kept = std::min<uint32_t>(total, 1024);
        EXPECT_EQ(ring->amountFrames(), kept);
        Frames out(1024, -1);
        // Asks for more than the ring can hold; the count must come back reduced to what was
        // there, which also keeps the copy within the 1024 frames of out.
        uint32_t n = 2000;
        ASSERT_EQ(ring->readFrames(&n, out.list), 0);
        ASSERT_EQ(n, kept) << "a restrictive read returns what is held";
        // The newest frames, the same in both channels.
        EXPECT_EQ(out.l[0], float(total - kept));
        EXPECT_EQ(out.r[0], -float(total - kept));
        EXPECT_EQ(out.l[kept - 1], float(total - 1));
        EXPECT_EQ(out.r[kept - 1], -float(total - 1));
        EXPECT_EQ(out.list->mBuffers[1].mDataByteSize, kept * 4);
    }
}

TEST(OVLAudioRingBuffer, NonRestrictiveReadsWrapAroundTheBlock)
{
    // With false for restrictive, a read delivers the full count asked for even when less is held:
    // here 100 written frames, then 412 that were never written.
    auto ring = OVLAudioRingBuffer::create(kStereo, 1024, false);
    Frames held(100, 5);
    ASSERT_EQ(ring->writeFrames(100, held.list), 0);
    Frames out(512, -1);
    uint32_t n = 512;
    ASSERT_EQ(ring->readFrames(&n, out.list), 0);
    EXPECT_EQ(n, 512u);
    EXPECT_EQ(out.l[0], 5.0f);
    EXPECT_EQ(out.l[100], 0.0f) << "older (zero) frames of the block follow";
    // 512 frames were taken from a stock of 100, and the count stops at 0 instead of wrapping
    // below it.
    EXPECT_EQ(ring->amountFrames(), 0u);
}

TEST(OVLAudioRingBuffer, ConsumeBurnMismatchAndTooLong)
{
    auto ring = OVLAudioRingBuffer::create(kStereo, 1024);
    Frames a(300, 1);
    ASSERT_EQ(ring->writeFrames(300, a.list), 0);
    // The ring holds the values 1 to 300. Consuming takes the oldest, 1 to 100, and burning the
    // tail takes the newest, 201 to 300, which leaves 101 to 200.
    ring->consumeFrames(100);
    ring->burnTailFrames(100);
    EXPECT_EQ(ring->amountFrames(), 100u);
    Frames out(100, -1);
    uint32_t n = 100;
    ring->readFrames(&n, out.list);
    EXPECT_EQ(out.l[0], 101.0f);
    EXPECT_EQ(out.l[99], 200.0f);

    ring->writeFrames(300, a.list);
    ring->consumeFrames(300); // exactly what is held: emptied and zero-filled
    EXPECT_EQ(ring->amountFrames(), 0u);
    n = 10;
    // A restrictive read of an empty ring would return nothing. Switching it off exposes the
    // storage and shows that it was zeroed.
    ring->setRestrictive(false);
    ring->readFrames(&n, out.list);
    EXPECT_EQ(out.l[0], 0.0f);

    // A list with another buffer count changes nothing, not even the count.
    Frames mono(10);
    mono.list->mNumberBuffers = 1;
    n = 10;
    EXPECT_EQ(ring->writeFrames(10, mono.list), 0);
    EXPECT_EQ(ring->readFrames(&n, mono.list), 0);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(ring->amountFrames(), 0u);

    Frames tooLong(2000);
    // A single block longer than the ring is refused with status 1, whereas an overflow built up
    // from shorter writes drops old frames.
    EXPECT_EQ(ring->writeFrames(2000, tooLong.list), 1);
}

// Pull source: position-coded frames, 666 after `length`.
class StairPull : public OVLAudioPullRingBufferAudioSource {
public:
    explicit StairPull(uint64_t length) : mLength(length) {}
    // Delivers what is left, up to the count asked for. The last piece comes together with the
    // end-of-stream status, so the ring must keep those frames as well as note the end.
    OSStatus pullFrames(uint32_t *ioFrames, AudioBufferList *list, const AudioTimeStamp *ts) override
    {
        ++pulls;
        // The ring must pass the number of frames pulled so far as the sample time, without gaps
        // or repeats.
        EXPECT_EQ(uint64_t(ts->mSampleTime), position.load());
        // position never passes mLength, so the unsigned subtraction cannot wrap; at the end it
        // gives 0.
        const uint32_t n = uint32_t(std::min<uint64_t>(*ioFrames, mLength - position));
        for (uint32_t i = 0; i < n; ++i) {
            static_cast<float *>(list->mBuffers[0].mData)[i] = float(position + i);
            static_cast<float *>(list->mBuffers[1].mData)[i] = -float(position + i);
        }
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = n * 4;
        position += n;
        *ioFrames = n;
        return position >= mLength ? kOVLAudioEndOfStream : 0;
    }
    // Atomic because the ring's producer can pull while the test reads these counters.
    std::atomic<uint64_t> position{0};
    std::atomic<int> pulls{0};

private:
    uint64_t mLength;
};

TEST(OVLAudioPullRingBuffer, ConsumersGetWholeBlocksUntilTheSourceEnds)
{
    auto ring = OVLAudioPullRingBuffer::create(kStereo, 4096);
    ASSERT_NE(ring, nullptr);
    // 3000 is five blocks of 512 and a rest of 440, hence the five full reads before the empty
    // one.
    StairPull source(3000);
    ring->setAudioSource(&source);
    ring->reset(); // opens the producer's gate, as a player does before starting
    ring->start();
    Frames out(512);
    uint64_t delivered = 0;
    for (int i = 0; i < 5; ++i) {
        // The count is both request and result, so it is set again for each read.
        uint32_t n = 512;
        ASSERT_EQ(ring->readFrames(&n, out.list), 0);
        ASSERT_EQ(n, 512u);
        ASSERT_EQ(out.l[0], float(delivered));
        delivered += n;
    }
    uint32_t n = 512;
    ASSERT_EQ(ring->readFrames(&n, out.list), 0);
    EXPECT_EQ(n, 0u) << "the last 440 frames are not delivered";
    EXPECT_EQ(out.list->mBuffers[0].mDataByteSize, 0u);
    EXPECT_EQ(out.list->mBuffers[1].mDataByteSize, 0u);
    ring->stop();
    EXPECT_FALSE(ring->isRunning());
}

TEST(OVLAudioPullRingBuffer, PrimeFillsBeforeStartAndStopWakesAWaitingReader)
{
    auto ring = OVLAudioPullRingBuffer::create(kStereo, 16384);
    StairPull source(1u << 30);
    ring->setAudioSource(&source);
    ring->prime(4096);
    // 4096 frames in pulls of 512 make 8, all done by the time prime returns and without start().
    EXPECT_EQ(source.pulls.load(), 8);
    EXPECT_EQ(ring->amountFrames(), 4096u);

    // A reader waiting on an empty ring returns at once with nothing when the ring stops.
    auto empty = OVLAudioPullRingBuffer::create(kStereo, 4096);
    std::atomic<bool> returned{false};
    uint32_t n = 512;
    Frames out(512);
    // Stays 0 until the reader has published its thread id, which the main thread needs in order
    // to watch it.
    std::atomic<int> readerId{0};
    std::thread reader([&] {
        readerId = plat::test::currentThreadId();
        EXPECT_EQ(empty->readFrames(&n, out.list), 0);
        returned = true;
    });
    while (!readerId.load())
        std::this_thread::yield();
    // Stopping before the reader really sleeps would not test the wake-up, so this waits until its
    // thread is blocked.
    EXPECT_TRUE(plat::test::waitUntilThreadBlocks(readerId.load()));
    EXPECT_FALSE(returned.load());
    empty->stop();
    reader.join();
    // n is a plain variable written by the reader, so it may be read only after the join.
    EXPECT_EQ(n, 0u);
}

TEST(OVLAudioPullRingBuffer, ProducerAndReaderOfRandomBlocksKeepTheSequence)
{
    auto ring = OVLAudioPullRingBuffer::create(kStereo, 8192);
    // Below 2^24, up to which a float holds every whole number exactly, so frame numbers can be
    // compared for equality.
    StairPull source(2'000'000);
    ring->setAudioSource(&source);
    ring->setPullFrames(300);
    ring->reset();
    ring->start();
    // A fixed seed gives the same read sizes on each run.
    std::mt19937 rng(7);
    Frames out(1500);
    uint64_t expected = 0;
    for (;;) {
        uint32_t n = 1 + rng() % 1500;
        // A read can leave the byte sizes at what it delivered, and the next request may be
        // larger, so the full room is stated anew.
        for (uint32_t k = 0; k < 2; ++k)
            out.list->mBuffers[k].mDataByteSize = 1500 * 4;
        ASSERT_EQ(ring->readFrames(&n, out.list), 0);
        if (n == 0)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(out.l[i], float(expected + i));
            ASSERT_EQ(out.r[i], -float(expected + i));
        }
        expected += n;
    }
    // The stream ends at the first request that cannot be met whole. Requests are at most 1500
    // frames, so fewer than 1500 are left undelivered.
    EXPECT_GT(expected, 2'000'000u - 1500);
    ring->stop();
}

} // namespace
