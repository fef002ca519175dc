/*
 * Plays a 2205-frame snippet in a loop by calling the player's render callback by hand in
 * 512-frame cycles, then swaps the snippet and checks that playback restarts at its first frame.
 * Samples carry their own position, so a wrong wrap point shows as a wrong value.
 */
#include "OVLSlamAudioPlayer.h"

#include "PlayerTestSupport.h"

#include <gtest/gtest.h>

using namespace playertest;

namespace {

struct ManualSlam : Manual<OVLSlamAudioPlayer> {
    using OVLSlamAudioPlayer::initSlam;
};

TEST(OVLSlamAudioPlayer, SnippetRepeatsUntilReplaced)
{
    auto player = std::make_shared<ManualSlam>();
    ASSERT_TRUE(player->initSlam(0, planarFloat(), 2205));
    Buffers snippet(2, 2205);
    for (uint32_t i = 0; i < 2205; ++i) {
        snippet.data[0][i] = float(i);
        snippet.data[1][i] = -float(i);
    }
    ASSERT_EQ(player->slamFrames(2205, snippet.list), 0);

    Buffers out(2, 512);
    AudioTimeStamp ts{};
    for (int64_t c = 0; c < 20; ++c) {
        AudioUnitRenderActionFlags flags = 0;
        ASSERT_EQ(player->inputCallbackWithFlags(&flags, &ts, 0, 512, out.prepare(512)), 0);
        for (uint32_t i = 0; i < 512; ++i) {
            // The snippet length is no multiple of the cycle, so wraps fall inside cycles: cycle 4
            // starts at frame 2048 and its frame 157 is sample 0 again.
            const float expected = float((c * 512 + i) % 2205);
            ASSERT_EQ(out.at(0, i), expected) << "cycle " << c << " frame " << i;
            ASSERT_EQ(out.at(1, i), -expected);
        }
    }
    EXPECT_EQ(player->framesPlayed(), 20 * 512);

    for (uint32_t i = 0; i < 2205; ++i)
        snippet.data[0][i] = snippet.data[1][i] = 5000.0f + float(i);
    ASSERT_EQ(player->slamFrames(2205, snippet.list), 0);
    EXPECT_EQ(player->framesPlayed(), 0);
    AudioUnitRenderActionFlags flags = 0;
    ASSERT_EQ(player->inputCallbackWithFlags(&flags, &ts, 0, 512, out.prepare(512)), 0);
    EXPECT_EQ(out.at(0, 0), 5000.0f) << "the new snippet from its start";
    EXPECT_EQ(player->framesPlayed(), 512);

    // One frame more than the 2205 given to initSlam is refused with 1.
    Buffers tooLong(2, 2206);
    EXPECT_EQ(player->slamFrames(2206, tooLong.list), 1);
}

} // namespace
