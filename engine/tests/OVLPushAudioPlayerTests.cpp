#include "OVLPushAudioPlayer.h"

#include "PlayerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace playertest;
using namespace std::chrono_literals;

namespace {

struct ManualPush : Manual<OVLPushAudioPlayer> {
    using OVLPushAudioPlayer::initPush;
};

struct OVLPushAudioPlayerTest : testing::Test {
    std::shared_ptr<ManualPush> player;
    Buffers out{2, 8192};
    Buffers in{2, 16384};
    int64_t pushed = 0; // staircase position of the producer

    void SetUp() override
    {
        player = std::make_shared<ManualPush>();
        ASSERT_TRUE(player->initPush(0, planarFloat()));
        ASSERT_EQ(player->play(), 0);
    }
    // Staircase from base + 1, so that no pushed sample is 0.
    void push(uint32_t n, float base = 0)
    {
        while (n > 0) {
            const uint32_t block = std::min<uint32_t>(n, 16384);
            AudioBufferList *list = in.prepare(block);
            for (uint32_t i = 0; i < block; ++i) {
                in.data[0][i] = base + 1 + float(pushed + i);
                in.data[1][i] = base + 1 + float(pushed + i) + 0.25f;
            }
            ASSERT_EQ(player->pushFrames(block, list), 0);
            pushed += block;
            n -= block;
        }
    }
    // One output cycle; answers the first sample (0 for silence).
    float cycle(uint32_t n = 512)
    {
        uint32_t frames = n;
        uint32_t flags = 0;
        AudioTimeStamp ts{};
        EXPECT_EQ(player->renderFrames(&frames, out.prepare(n), &flags, &ts, nullptr), 0);
        EXPECT_EQ(frames, n);
        return out.at(0, 0);
    }
};

TEST_F(OVLPushAudioPlayerTest, StaysSilentUntilTheRingHoldsMoreThanTheResumeLevel)
{
    player->setResumeFrames(11025);
    int silent = 0;
    // Fed 512 frames per cycle: silent while the ring holds at most 11025 frames.
    for (;;) {
        push(512);
        const uint32_t held = player->readBufferFrameCount();
        if (cycle() != 0.0f) {
            EXPECT_EQ(held, 11264u) << "the first level above 11025 in steps of 512";
            break;
        }
        ASSERT_LE(held, 11025u);
        ++silent;
    }
    EXPECT_EQ(silent, 21);
    EXPECT_EQ(out.at(1, 511), 512.25f) << "the audio starts at its first frame";
    EXPECT_EQ(player->resumeFrames(), 11025u) << "the start does not count as an underrun";

    // An underrun later on raises the level by a quarter, once per dry spell.
    while (player->readBufferFrameCount() >= 512)
        cycle();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cycle(), 0.0f);
    EXPECT_EQ(player->resumeFrames(), 13781u);
}

TEST_F(OVLPushAudioPlayerTest, ResumeLevelGrowsByAtLeast512AndAtMostHalfTheRing)
{
    const struct {
        uint32_t before, after;
    } cases[] = {{0, 512}, {1000, 1512}, {2048, 2560}, {11025, 13781}, {262000, 262144}, {262144, 262144}};
    for (auto c : cases) {
        SCOPED_TRACE(c.before);
        player->reset();
        player->setResumeFrames(c.before);
        push(c.before + 1);
        EXPECT_NE(cycle(1), 0.0f) << "re-buffering ends";
        while (player->readBufferFrameCount() >= 512)
            cycle();
        cycle();
        EXPECT_EQ(player->resumeFrames(), c.after);
    }
}

TEST_F(OVLPushAudioPlayerTest, ADrySpellStopsThePlayerWhenAsked)
{
    player->setStopWhenEmpty(true);
    push(1024);
    cycle();
    cycle();
    EXPECT_TRUE(player->isPlaying());
    cycle();
    EXPECT_TRUE(plat::test::runUntil([&] { return !player->isPlaying(); }));
}

TEST_F(OVLPushAudioPlayerTest, WithoutAutoResizeShortCyclesAreSilentAndConsumeNothing)
{
    player->setAutoResizes(false);
    push(300);
    EXPECT_EQ(cycle(), 0.0f);
    EXPECT_EQ(player->readBufferFrameCount(), 300u);
    EXPECT_EQ(cycle(300), 1.0f);
    EXPECT_EQ(out.at(0, 299), 300.0f);
    EXPECT_EQ(player->resumeFrames(), 0u);
}

TEST_F(OVLPushAudioPlayerTest, StreamSwitchTakesOverOnceTheNewStreamHasCaughtUp)
{
    push(4096);
    EXPECT_NE(cycle(), -1.0f);
    // The old stream holds 3584 frames; 1000 more are in flight in the producer.
    player->beginSwitch(1000);
    const int64_t oldEnd = pushed;
    pushed = 0;
    push(2048, 100000.0f);
    // The new stream is 500 frames ahead of the old one.
    player->finishSwitch(500);
    // target = 2048 + 500; have = held + 1000: the old ring is read while target < have.
    int64_t at = 512;
    while (player->readBufferFrameCount() + 1000 > 2548) {
        EXPECT_EQ(cycle(), float(at + 1));
        at += 512;
    }
    EXPECT_LT(at, oldEnd);
    // The switch drops target - have frames from the new stream and reads it from there.
    const uint32_t have = player->readBufferFrameCount() + 1000;
    const float first = cycle();
    EXPECT_EQ(first, 100001.0f + float(2548 - have));
    EXPECT_EQ(out.at(0, 511), first + 511);
    push(512, 100000.0f);
    EXPECT_EQ(cycle(), first + 512) << "the new ring is the one written and read";
}

// The old stream ends at frame 4000 with 1000 frames in flight; the new ring starts `lead` frames
// before the old ring's end (start-up output or frames fed again). Whether the new stream catches
// up while the old ring still fills cycles, or the old ring drains first with a remainder smaller
// than a cycle, the output is one staircase: no gap, no repeat, no silence, and no stall.
TEST_F(OVLPushAudioPlayerTest, StreamSwitchContinuesAtTheOldRingsEndWhateverItsRemainder)
{
    const struct {
        uint32_t lead, cycle;
    } cases[] = {{2300, 512}, {0, 512}, {100, 512}, {0, 4410}, {700, 1024}, {0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "lead " << c.lead << ", cycle " << c.cycle);
        player->reset();
        player->setAutoResizes(true);
        player->setResumeFrames(0);
        pushed = 0;
        push(4000);
        player->beginSwitch(1000);
        // New ring index i holds the old stream's frame 4000 - lead + i.
        pushed = 4000 - int64_t(c.lead);
        push(c.lead + 3000);
        const uint32_t written = c.lead + 3000;
        player->finishSwitch(c.lead + 1000 - written); // target - in flight = lead
        float expected = 1;
        int64_t played = 0;
        while (played < 6000) {
            cycle(c.cycle);
            for (uint32_t i = 0; i < c.cycle; ++i, expected += 1)
                ASSERT_EQ(out.at(0, i), expected) << "frame " << played + i;
            played += c.cycle;
            if (player->readBufferFrameCount() < c.cycle)
                push(c.cycle);
        }
    }
}

TEST_F(OVLPushAudioPlayerTest, BypassAfterCurrentFramesCountsTheReadRing)
{
    push(3000);
    player->bypassGraphAfterCurrentFrames();
    EXPECT_EQ(player->framesUntilBypass(), 3000);
}

} // namespace
