// The engine's playback through a player whose device never starts: the test runs the output
// cycles itself and checks every frame heard.
#include "OVLAudioFileEditor.h"
#include "EditorTestSupport.h"

#include "PlayerTestSupport.h"
#include "OVLPullAudioPlayer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using R = OVLAudioRegion;
using editortest::frameOf;

struct ManualPull : playertest::Manual<OVLPullAudioPlayer> {
    using OVLPullAudioPlayer::initPull;
};

// An engine over a file whose player is driven by hand.
class ManualOutputEditor : public OVLAudioFileEditor {
public:
    static std::shared_ptr<ManualOutputEditor> open(const QString &path)
    {
        return make<ManualOutputEditor>(OVLAudioFile::initWithPath(path));
    }

protected:
    std::shared_ptr<OVLPullAudioPlayer> makePlayer(const AudioStreamBasicDescription &input) override
    {
        auto player = std::make_shared<ManualPull>();
        return player->initPull(0, this, input, OVLPullAudioPlayer::kDefaultCapacityFrames) ? player : nullptr;
    }
};

class EditorPlaybackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { editortest::privateConfig(); }

    void SetUp() override
    {
        e = ManualOutputEditor::open(editortest::positionWav());
        ASSERT_TRUE(e);
        e->addKeyObserver([this](const QString &key) { keys.push_back(key); });
        // Frames 5000...5999 are cut out.
        auto cut = R::regionAtIndex(5000, 5999);
        cut->setFadeLength(0);
        cut->setFadeEnabled(false);
        ASSERT_TRUE(e->addSkippedRegion(cut));
    }

    // Runs output cycles until the player has stopped by itself; the frames heard, silence left
    // out. Each cycle waits for the player's producer as a device's pace would.
    std::vector<int> playToEnd()
    {
        std::vector<int> heard;
        playertest::Buffers b(2, 512);
        for (int guard = 0; guard < 20000 && e->isPlaying(); ++guard) {
            const auto ring = e->player()->currentRingBuffer();
            EXPECT_TRUE(plat::test::runUntil([&] { return ring->amountFrames() >= 512 || !ring->isRunning(); }));
            AudioUnitRenderActionFlags flags = 0;
            AudioTimeStamp ts{};
            e->player()->inputCallbackWithFlags(&flags, &ts, 0, 512, b.prepare(512));
            for (uint32_t i = 0; i < 512; ++i)
                if (b.at(0, i) != 0.0f && b.at(0, i) != -99.0f) {
                    heard.push_back(frameOf(b.at(0, i)));
                    EXPECT_EQ(frameOf(b.at(1, i)), -heard.back() - 1) << "frame " << heard.back();
                }
            plat::test::processPendingEvents();
        }
        return heard;
    }

    std::shared_ptr<ManualOutputEditor> e;
    std::vector<QString> keys;
};

std::vector<int> frames(int first, int last)
{
    std::vector<int> out;
    for (int f = first; f <= last; ++f)
        out.push_back(f);
    return out;
}

} // namespace

TEST_F(EditorPlaybackTest, PlaysTheEditedRegionFrameByFrameAndStopsAtItsEnd)
{
    OVLAudioEditorPlayback &p = e->playback();
    const R region(4000, 7999);
    ASSERT_EQ(p.playRegion(&region, false), 0);
    EXPECT_TRUE(p.isPlaying());
    EXPECT_FALSE(p.isPaused());
    EXPECT_EQ(e->operationMode(), uint32_t(OVLAudioEditor::kModePlayback));
    EXPECT_EQ(keys, (std::vector<QString>{"playing", "paused"}));

    // The region as asked, and the part of the edited timeline that plays it: the fence on frame
    // 0 comes before it, the cut thousand frames lie inside it.
    EXPECT_TRUE(p.playbackRegion()->isEqualtoRegion(region));
    EXPECT_EQ(p.relativePlaybackRegion()->index(), 3999);
    EXPECT_EQ(p.relativePlaybackRegion()->length(), 3000);
    EXPECT_EQ(p.player()->stopSampleTime(), double(p.relativePlaybackRegion()->end()));

    std::vector<int> want = frames(4000, 4999);
    const std::vector<int> after = frames(6000, 7999);
    want.insert(want.end(), after.begin(), after.end());
    const std::vector<int> heard = playToEnd();
    ASSERT_FALSE(p.isPlaying()) << "the stop position ends playback";
    // The player silences the cycle in which the stop position falls: every cycle before it is
    // heard, in order, and nothing after the region.
    ASSERT_LE(heard.size(), want.size());
    EXPECT_GT(heard.size() + 512, want.size());
    EXPECT_EQ(heard, std::vector<int>(want.begin(), want.begin() + std::ptrdiff_t(heard.size())));
    EXPECT_EQ(p.inputError(), 0);
    EXPECT_GE(std::count(keys.begin(), keys.end(), "playing"), 2);
}

TEST_F(EditorPlaybackTest, StopReportsWhereThePlayedRegionBeganAndGivesTheSourceBack)
{
    OVLAudioEditorPlayback &p = e->playback();
    const R region(6500, 9999);
    ASSERT_EQ(p.playRegion(&region, false), 0);
    keys.clear();
    p.stopPlayback();
    EXPECT_FALSE(p.isPlaying());
    EXPECT_FALSE(p.player());
    EXPECT_FALSE(p.playbackRegion());
    EXPECT_EQ(p.playbackLocation(), 6500);
    EXPECT_EQ(p.relativePlaybackLocation(), 5499);
    EXPECT_EQ(e->operationMode(), uint32_t(OVLAudioEditor::kModeIdle));
    EXPECT_EQ(e->readLocation(), 0);
    EXPECT_EQ(keys, std::vector<QString>{"playing"});

    // A second stop has no player to end and tells no one.
    p.stopPlayback();
    EXPECT_EQ(keys, std::vector<QString>{"playing"});
}

TEST_F(EditorPlaybackTest, RegionsAreTrimmedToWhatPlays)
{
    struct Case {
        int64_t index, end;
        OSStatus status;
        int64_t playedIndex, playedEnd;
    };
    const Case cases[] = {
        {5100, 5200, OVLAudioEditor::kNothingToPlayErr, 0, 0}, // wholly cut out
        {5500, 8000, 0, 6000, 8000},                           // starts inside the cut
        {3000, 5500, 0, 3000, 4999},                           // ends inside the cut
        {1000, 2000, 0, 1000, 2000},
    };
    OVLAudioEditorPlayback &p = e->playback();
    for (const Case &c : cases) {
        const R region(c.index, c.end);
        EXPECT_EQ(p.playRegion(&region, false), c.status) << c.index;
        EXPECT_EQ(p.isPlaying(), c.status == 0) << c.index;
        if (c.status == 0) {
            EXPECT_EQ(p.playbackRegion()->index(), c.playedIndex);
            EXPECT_EQ(p.playbackRegion()->end(), c.playedEnd);
        }
        p.stopPlayback();
    }
    // Null plays the whole source but the fence on frame 0.
    ASSERT_EQ(p.playRegion(nullptr, false), 0);
    EXPECT_EQ(p.playbackRegion()->index(), 1);
    EXPECT_EQ(p.playbackRegion()->end(), editortest::kPositionFrames - 1);
}

TEST_F(EditorPlaybackTest, LoopMovesTheStopTimeAndIgnoringItKeepsTheSetting)
{
    OVLAudioEditorPlayback &p = e->playback();
    const R region(1000, 2999);
    p.setLoop(true);
    ASSERT_EQ(p.playRegion(&region, false), 0);
    EXPECT_EQ(p.player()->stopSampleTime(), 0.0) << "a loop has no stop position";
    p.setLoop(false);
    EXPECT_EQ(p.player()->stopSampleTime(), 2999.0) << "the end of the pass that plays";

    p.setLoop(true);
    ASSERT_EQ(p.playRegion(&region, true), 0);
    EXPECT_EQ(p.player()->stopSampleTime(), 2998.0);
    EXPECT_TRUE(p.loop()) << "the loop setting outlives a play that ignored it";
}

TEST_F(EditorPlaybackTest, PauseVolumeAndLocationGoToThePlayer)
{
    OVLAudioEditorPlayback &p = e->playback();
    // Without a player the settings wait for the next one.
    p.setPlaybackVolume(0.25f);
    EXPECT_EQ(p.playbackVolume(), 0.25f);
    p.setPlaybackLocation(7000);
    EXPECT_EQ(p.playbackLocation(), 7000);
    EXPECT_EQ(p.relativePlaybackLocation(), 5999);

    // Playing a region that holds the location starts there.
    const R region(6000, 9999);
    ASSERT_EQ(p.playRegion(&region, false), 0);
    EXPECT_EQ(p.player()->volume(), 0.25f);
    EXPECT_EQ(p.relativePlaybackLocation(), 5999);
    EXPECT_EQ(p.playbackLocation(), 7000);

    keys.clear();
    p.pausePlayback();
    EXPECT_TRUE(p.isPaused());
    p.resumePlayback();
    EXPECT_FALSE(p.isPaused());
    EXPECT_TRUE(p.isPlaying());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "paused"), 2);
    p.setPlaybackVolume(0.5f);
    EXPECT_EQ(p.player()->volume(), 0.5f);
    EXPECT_EQ(p.playbackVolume(), 0.5f);
}
