/*
 * Runs the pull player with a test source and no audio device, calling its render callback by hand
 * so that each output block can be compared sample by sample. play() primes a ring from the
 * source, a producer refills it, and cycle() takes one block out of it through the callback. Left
 * samples equal their frame number and right ones add 0.25, so a gap, a repeat or a swapped
 * channel shows. make() must run before anything touches the player.
 */
#include "OVLPullAudioPlayer.h"

#include "PlayerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace playertest;
using namespace std::chrono_literals;

namespace {

struct ManualPull : Manual<OVLPullAudioPlayer> {
    using OVLPullAudioPlayer::initPull;
};

struct OVLPullAudioPlayerTest : testing::Test {
    // The player gets a raw pointer to this, so it is declared first and destroyed after the
    // player.
    Staircase source;
    std::shared_ptr<ManualPull> player;
    Buffers b{2, 4096};

    void make(uint32_t capacity = OVLPullAudioPlayer::kDefaultCapacityFrames)
    {
        player = std::make_shared<ManualPull>();
        ASSERT_TRUE(player->initPull(0, &source, planarFloat(), capacity));
    }
    // Waits (bounded) until the producer holds more than n frames or has ended, then runs one
    // output cycle, so that counts do not depend on the producer's speed.
    OSStatus cycle(uint32_t n, bool waitForProducer = true)
    {
        // More than n is needed because a ring holding exactly n gives silence. A stopped ring
        // gains nothing more, so the wait ends there; otherwise the cycle runs anyway after about
        // two seconds.
        for (int i = 0; waitForProducer && i < 2000; ++i) {
            auto ring = player->currentRingBuffer();
            if (ring->amountFrames() > n || !ring->isRunning())
                break;
            std::this_thread::sleep_for(1ms);
        }
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp ts{};
        return player->inputCallbackWithFlags(&flags, &ts, 0, n, b.prepare(n));
    }
    // The output continues the staircase from `from` for n frames on both channels.
    void expectStairs(int64_t from, uint32_t n)
    {
        // Exact comparison is sound: a float holds quarter steps exactly up to 4194304, far above
        // the positions used here.
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(b.at(0, i), float(from + i)) << "frame " << i;
            ASSERT_EQ(b.at(1, i), float(from + i) + 0.25f) << "frame " << i;
        }
    }
};

TEST_F(OVLPullAudioPlayerTest, PlaysTheSourceInOrderAndAdvancesThePosition)
{
    make();
    ASSERT_EQ(player->play(), 0);
    EXPECT_GE(source.position.load(), 22050) << "primed before playing";
    int64_t at = 0;
    // Uneven sizes move the block borders about: the starts are 0, 512, 953, 1977 and 6073, and
    // the end is 6080.
    for (uint32_t n : {512u, 441u, 1024u, 4096u, 7u}) {
        ASSERT_EQ(cycle(n), 0);
        expectStairs(at, n);
        at += n;
    }
    EXPECT_EQ(player->sampleTime(), double(at));
    EXPECT_EQ(player->framesPlayed(), at);
    player->reset();
    EXPECT_EQ(player->framesPlayed(), 0);
    EXPECT_EQ(player->stop(), 0);
    EXPECT_FALSE(player->currentRingBuffer()->isRunning());
}

TEST_F(OVLPullAudioPlayerTest, ARingHoldingExactlyTheCycleIsSilentAndKeepsItsFrames)
{
    // A ring this small holds one pulled block and pulls again only when empty.
    make(1024);
    player->setPrimeAmountFrames(512);
    ASSERT_EQ(player->play(), 0);
    ASSERT_EQ(player->currentRingBuffer()->amountFrames(), 512u);
    // No waiting here: the ring stays at 512 and would never exceed it.
    ASSERT_EQ(cycle(512, false), 0);
    EXPECT_EQ(b.at(0, 0), 0.0f);
    EXPECT_EQ(b.at(1, 511), 0.0f);
    EXPECT_EQ(player->sampleTime(), 0.0);
    EXPECT_EQ(player->framesPlayed(), 512) << "silence is played too";
    // 511 is below the 512 held, so sound comes out, and it starts at frame 0 because the silent
    // cycle consumed nothing.
    ASSERT_EQ(cycle(511, false), 0);
    expectStairs(0, 511);
    EXPECT_TRUE(player->isPlaying());
}

TEST_F(OVLPullAudioPlayerTest, RelocationContinuesWithoutGapOrRepeat)
{
    make();
    ASSERT_EQ(player->play(), 0);
    int64_t at = 0;
    for (int i = 0; i < 4; ++i, at += 512)
        ASSERT_EQ(cycle(512), 0);
    player->beginSwitch();
    // The editor moves its read position to where playback is.
    source.position = int64_t(player->sampleTime());
    // The source was set back to 2048, yet these cycles play on to 3584. After finishSwitch the
    // output must go on from 3584, so the 1536 frames played meanwhile must not be heard again.
    for (int i = 0; i < 3; ++i, at += 512) {
        ASSERT_EQ(cycle(512), 0);
        expectStairs(at, 512);
    }
    player->finishSwitch();
    for (int i = 0; i < 3; ++i, at += 512) {
        ASSERT_EQ(cycle(512), 0);
        expectStairs(at, 512);
    }
    EXPECT_EQ(player->sampleTime(), double(at));
}

TEST_F(OVLPullAudioPlayerTest, RelocationWithATimeTakesThatPosition)
{
    make();
    ASSERT_EQ(player->play(), 0);
    ASSERT_EQ(cycle(512), 0);
    player->beginSwitch();
    source.position = 44100;
    // The given time replaces the old position of 512, so one cycle later the player stands at
    // 44612.
    player->finishSwitchWithTime(44100);
    ASSERT_EQ(cycle(512), 0);
    expectStairs(44100, 512);
    EXPECT_EQ(player->sampleTime(), 44100.0 + 512);
}

TEST_F(OVLPullAudioPlayerTest, TheCycleThatReachesTheStopPositionIsSilentAndStops)
{
    make();
    player->setStopSampleTime(88200);
    ASSERT_EQ(player->play(), 0);
    int cycles = 0;
    // 172 cycles reach 88064; the 173rd would cross 88200, so it is the silent one. The limit of
    // 200 keeps a player that never stops from hanging the test.
    while (player->sampleTime() < 88200 && cycles < 200) {
        ASSERT_EQ(cycle(512), 0);
        ++cycles;
    }
    EXPECT_EQ(cycles, 173);
    EXPECT_EQ(b.at(0, 0), 0.0f);
    EXPECT_EQ(b.at(1, 511), 0.0f);
    EXPECT_TRUE(plat::test::runUntil([&] { return !player->isPlaying(); }));
}

TEST_F(OVLPullAudioPlayerTest, ADrySourcePlaysOutTheRingThenStops)
{
    source.end = 10000;
    make();
    ASSERT_EQ(player->play(), 0);
    EXPECT_TRUE(player->stopWhenEmpty()) << "the source ran dry while priming";
    int64_t at = 0;
    // Nineteen full cycles play 9728 frames and leave 272.
    for (; at + 512 <= 10000; at += 512) {
        ASSERT_EQ(cycle(512), 0);
        expectStairs(at, 512);
    }
    // Less than one cycle is left: the ring delivers nothing and playback ends.
    EXPECT_EQ(cycle(512), kOVLAudioEndOfStream);
    EXPECT_TRUE(plat::test::runUntil([&] { return !player->isPlaying(); }));
}

TEST_F(OVLPullAudioPlayerTest, APendingRelocationSuppressesTheEnd)
{
    source.end = 2048;
    make();
    ASSERT_EQ(player->play(), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(cycle(512), 0);
    player->beginSwitch();
    ASSERT_EQ(cycle(512, false), 0);
    EXPECT_EQ(b.at(0, 0), 0.0f) << "silence while the relocation is pending";
    plat::test::processPendingEvents(); // an end requested meanwhile is carried out
    EXPECT_TRUE(player->isPlaying());
    // The source gets frames again and the stop flag is cleared before the switch finishes, so the
    // new position does not start out as an ended one.
    source.end = INT64_MAX;
    source.position = 0;
    player->setStopWhenEmpty(false);
    player->finishSwitchWithTime(0);
    ASSERT_EQ(cycle(512), 0);
    expectStairs(0, 512);
}

TEST_F(OVLPullAudioPlayerTest, PrimeDurationIsClampedAndGraphBypassFollowsTheRing)
{
    make();
    player->setPrimeAmountDuration(0.5);
    EXPECT_EQ(player->primeAmountFrames(), 22050u);
    player->setPrimeAmountDuration(-1);
    EXPECT_EQ(player->primeAmountFrames(), 0u);
    // At 44100 frames a second this far exceeds 32 bits, so it is held at the largest value.
    player->setPrimeAmountDuration(1e12);
    EXPECT_EQ(player->primeAmountFrames(), 4294967295u);
    // Replaces the huge amount above before play() has to prime with it.
    player->setPrimeAmountFrames(4096);
    ASSERT_EQ(player->play(), 0);
    player->stop();
    // Read after stop(), when the producer no longer changes the count.
    const uint32_t held = player->currentRingBuffer()->amountFrames();
    player->bypassGraphAfterCurrentFrames();
    EXPECT_EQ(player->framesUntilBypass(), int64_t(held));
}

TEST_F(OVLPullAudioPlayerTest, BurnFramesTakesFramesFromTheSourceDirectly)
{
    make();
    auto graph = std::make_shared<DoublingGraph>();
    player->setAudioGraph(graph);
    EXPECT_EQ(player->burnFrames(1300), 0);
    // Exactly 1300, without play(): priming would have read far more.
    EXPECT_EQ(source.position.load(), 1300);
    EXPECT_EQ(graph->inputSource(), player.get()) << "pointed back at the player";
}

} // namespace
