/*
 * Drives a player by hand, with the test standing in for the output hardware. makePlayer
 * initialises a player on a source, cycle asks it for one block just as the output unit's callback
 * would, and the test then compares samples, frame counts and flags. Sources put the frame number
 * into the samples, so a sample shows which frame was played and by which route. Stops are carried
 * out later on the main thread, so tests about stopping run the event loop before they look at
 * isPlaying. The sources are held by raw pointer and are declared before the player, so that they
 * outlive it.
 */
#include "OVLAudioPlayer.h"

#include "PlayerTestSupport.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace playertest;
using namespace std::chrono_literals;

namespace {

// The using-declaration makes init public here, which lets makePlayer call it directly and choose
// the source and channel count.
struct ManualPlayer : Manual<OVLAudioPlayer> {
    using OVLAudioPlayer::init;
};

// Returns null when init fails, so a test must assert the pointer before using it. The source may
// be null; the player is then expected to play silence.
std::shared_ptr<ManualPlayer> makePlayer(OVLAudioSource *source, uint32_t channels = 2)
{
    auto p = std::make_shared<ManualPlayer>();
    return p->init(0, source, planarFloat(channels)) ? p : nullptr;
}

// Runs one output cycle of n frames and returns the callback's status. The sample time is taken
// from framesPlayed before the call, so successive cycles form one continuous timeline. Pass flags
// only when the test wants to see what the callback sets; otherwise a local stands in.
OSStatus cycle(OVLAudioPlayer &player, Buffers &b, uint32_t n, AudioUnitRenderActionFlags *flags = nullptr)
{
    AudioUnitRenderActionFlags f = 0;
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    ts.mSampleTime = double(player.framesPlayed());
    const OSStatus s = player.inputCallbackWithFlags(flags ? flags : &f, &ts, 0, n, b.prepare(n));
    return s;
}

TEST(OVLAudioPlayer, GraphCountDownPassesTheBlockInWhichItRunsOut)
{
    Staircase source;
    auto player = makePlayer(&source);
    ASSERT_TRUE(player);
    auto graph = std::make_shared<DoublingGraph>();
    player->setAudioGraph(graph);
    EXPECT_EQ(graph->inputSource(), player.get()) << "the graph pulls the player";
    EXPECT_EQ(player->audioGraphAs<DoublingGraph>(), graph);
    // 1024 is two blocks of 512: the first leaves 512, the second brings the count to 0 yet still
    // goes through the graph, and the third is the first to bypass it. Hence two graph renders for
    // three cycles.
    player->setFramesUntilBypass(1024);

    Buffers b(2, 512);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(cycle(*player, b, 512), 0);
    EXPECT_EQ(graph->renders.size(), 2u);
    EXPECT_EQ(player->framesUntilBypass(), 0);
    EXPECT_TRUE(player->bypassGraph());
    EXPECT_EQ(b.at(0, 0), 1024.0f) << "third block straight from the source";
    // The third block covers frames 1024 to 1535, so its last sample is 1024 + 511, and channel 1
    // carries an extra 0.25 that tells it from channel 0.
    EXPECT_EQ(b.at(1, 511), 1535.25f);
    EXPECT_EQ(player->framesPlayed(), 1536);

    // Replacing the graph releases the old one and points the new one at the player.
    auto other = std::make_shared<DoublingGraph>();
    player->setAudioGraph(other);
    // A count of 1 leaves just the test's own pointer, so the player kept no share of the replaced
    // graph.
    EXPECT_EQ(graph.use_count(), 1);
    EXPECT_EQ(other->inputSource(), player.get());
    player->setAudioGraph(nullptr);
    EXPECT_FALSE(player->audioGraph());
}

TEST(OVLAudioPlayer, BurnFramesRendersTheGraphInBlocksOf512)
{
    Staircase source;
    auto player = makePlayer(&source);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->burnFrames(1300), 0) << "without a graph nothing happens";
    EXPECT_EQ(source.renders.load(), 0);
    auto graph = std::make_shared<DoublingGraph>();
    player->setAudioGraph(graph);
    EXPECT_EQ(player->burnFrames(1300), 0);
    // 1300 splits into 512 + 512 and a remainder of 276. The source moves on by all 1300 frames
    // while framesPlayed stays at 0, because burnt frames do not count as played.
    EXPECT_EQ(graph->renders, (std::vector<uint32_t>{512, 512, 276}));
    EXPECT_EQ(source.position.load(), 1300);
    EXPECT_EQ(player->framesPlayed(), 0);
}

TEST(OVLAudioPlayer, FailingOrEmptyCyclesStopThroughTheMainThread)
{
    // The status is both what the source reports and what the cycle must return. The end is the
    // frame at which the source runs dry, INT64_MAX meaning it doesn't. A source with no frames at
    // all stops the player even though its status is 0, whereas one that still delivers 100 frames
    // does not.
    struct Case {
        const char *name;
        OSStatus status;
        int64_t end;
        bool stops;
    } cases[] = {
        {"no data yet (667)", kOVLAudioNoDataYet, INT64_MAX, true},
        {"end of stream (666)", kOVLAudioEndOfStream, INT64_MAX, true},
        {"dry source", 0, 0, true},
        {"short last block", 0, 100, false},
        {"full blocks", 0, INT64_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Staircase source;
        source.status = c.status;
        source.end = c.end;
        auto player = makePlayer(&source);
        ASSERT_TRUE(player);
        CountingDelegate delegate;
        player->setDelegate(&delegate);
        ASSERT_EQ(player->play(), 0);
        // play() causes one notification. The stop later adds two, one for each flag, which makes
        // the 3 expected below.
        EXPECT_EQ(delegate.changes, 1);
        Buffers b(2, 512);
        EXPECT_EQ(cycle(*player, b, 512), c.status);
        if (c.end == 100) {
            EXPECT_EQ(b.at(0, 99), 99.0f);
            EXPECT_EQ(b.at(0, 100), 0.0f) << "the rest of a short block is silence";
            // 512 frames of 4 bytes: the size stays that of a full block although the source gave
            // only 100 frames.
            EXPECT_EQ(b.list->mBuffers[1].mDataByteSize, 2048u);
        }
        if (c.stops) {
            // The cycle only asks for the stop, and the main thread performs it, so the event loop
            // has to run before isPlaying can change.
            EXPECT_TRUE(plat::test::runUntil([&] { return !player->isPlaying(); }));
            EXPECT_EQ(delegate.changes, 3) << "paused and playing flags both changed";
        } else {
            plat::test::processPendingEvents(); // a stop requested meanwhile is carried out
            EXPECT_TRUE(player->isPlaying());
        }
        // The delegate is declared after the player and so is destroyed first; clearing it keeps
        // the player from holding a dangling pointer.
        player->setDelegate(nullptr);
    }
}

TEST(OVLAudioPlayer, StopRequestedBeforeANewPlayIsDropped)
{
    Staircase source;
    auto player = makePlayer(&source);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->play(), 0);
    // This request belongs to the first play(). The second play() must invalidate it, so that
    // nothing stops when the pending events are handled.
    player->requestStopOnMainThread();
    ASSERT_EQ(player->play(), 0);
    plat::test::processPendingEvents(); // a stop requested meanwhile is carried out
    EXPECT_TRUE(player->isPlaying());
}

TEST(OVLAudioPlayer, WithoutASourceTheOutputIsSilenceAndPlaybackGoesOn)
{
    auto player = makePlayer(nullptr);
    ASSERT_TRUE(player);
    ASSERT_EQ(player->play(), 0);
    Buffers b(2, 256);
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts{};
    // The output callback has to clear the buffers itself as well as raise the silence flag,
    // unlike renderFrames further down, which raises the flag only.
    EXPECT_EQ(PlayerOutputRenderProc(player.get(), &flags, &ts, 0, 256, b.prepare(256)), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_EQ(b.at(0, 0), 0.0f);
    EXPECT_EQ(b.at(1, 255), 0.0f);
    uint32_t n = 256;
    // The first call left the silence bit set. Without this reset the second check of the flag
    // would pass whatever renderFrames did.
    flags = 0;
    // Refills the buffers with the marker -99, so that untouched samples can be told from zeroed
    // ones.
    b.prepare(256);
    EXPECT_EQ(player->renderFrames(&n, b.list, &flags, &ts, nullptr), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_EQ(b.at(0, 0), -99.0f) << "the player's own render leaves the buffers";
    plat::test::processPendingEvents(); // a stop requested meanwhile is carried out
    EXPECT_TRUE(player->isPlaying());
}

// A sine of amplitude 0.5 on every channel.
struct Sine : OVLAudioSource {
    // Frames rendered so far. It carries the phase from one block to the next; restarting at 0
    // would put a jump at each block edge and upset the levels.
    int64_t frame = 0;
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        // Writes the full count requested into each buffer, so this source never runs dry. It
        // expects one channel per buffer.
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k)
            for (uint32_t i = 0; i < *ioFrames; ++i)
                static_cast<float *>(io->mBuffers[k].mData)[i] =
                    float(0.5 * std::sin(2 * M_PI * 1000.0 * double(frame + i) / 44100.0));
        frame += *ioFrames;
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override { return planarFloat(); }
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
};

TEST(OVLAudioPlayer, LevelsAreMeasuredOnlyWhilePlayingAndMonoAnswersLeftForRight)
{
    for (uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        Sine source;
        auto player = makePlayer(&source, channels);
        ASSERT_TRUE(player);
        EXPECT_FALSE(player->levelsEnabled());
        ASSERT_EQ(player->setLevelsEnabled(true), 0);
        EXPECT_TRUE(player->levelsEnabled());
        Buffers b(channels, 512);
        // These cycles run before play(), so the mixer has signal to measure while the player must
        // still report a level of 0.
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(cycle(*player, b, 512), 0);
        // The last of the 40 blocks starts at frame 39 * 512 = 19968, so sample 1 is frame 19969
        // of the sine.
        EXPECT_NEAR(b.at(0, 1), 0.5 * std::sin(2 * M_PI * 1000.0 * (39 * 512 + 1) / 44100.0), 1e-5)
            << "the mixer passes the audio unchanged";
        EXPECT_EQ(player->leftLevel(), 0.0f) << "not playing";
        ASSERT_EQ(player->play(), 0);
        // The RMS of a sine is its amplitude over the square root of 2: 0.5 / 1.414 is about
        // 0.354, while the peak stays at 0.5.
        const float rms = float(0.5 / std::sqrt(2.0));
        EXPECT_NEAR(player->leftLevel(), rms, 0.03f);
        EXPECT_NEAR(player->leftPeakLevel(), 0.5f, 0.03f);
        // With one channel the right level must equal the left one exactly. The value for stereo
        // is judged by the next check.
        EXPECT_EQ(player->rightLevel(), channels == 1 ? player->leftLevel() : player->rightLevel());
        EXPECT_NEAR(player->rightLevel(), rms, 0.03f);
        ASSERT_EQ(player->setLevelsEnabled(false), 0);
        EXPECT_FALSE(player->levelsEnabled());
    }
}

TEST(OVLAudioPlayer, MeteringMixerRoutesTheLastInputToSpareOutputs)
{
    const AudioComponentDescription d{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer,
                                      kAudioUnitManufacturer_System, 0, 0};
    AudioUnit mixer = nullptr;
    ASSERT_EQ(plat::AudioComponentInstanceNew(plat::AudioComponentFindNext(nullptr, &d), &mixer), 0);
    // One bus on each side; the 4 passed below is the size of this value in bytes.
    const uint32_t one = 1;
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
        ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_ElementCount, scope, 0, &one, 4), 0);
    // One channel in and two out leaves output 1 without an input of its own, so input 0 has to
    // feed both crosspoints at full volume.
    const AudioStreamBasicDescription mono = planarFloat(1), stereo = planarFloat(2);
    ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                         0, &mono, sizeof(mono)), 0);
    ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                         0, &stereo, sizeof(stereo)), 0);
    ASSERT_EQ(OVLAudioPlayer::setMatrixMixerVolumes(mixer), 0);
    for (uint32_t out : {0u, 1u}) {
        float v = 0;
        ASSERT_EQ(plat::AudioUnitGetParameter(mixer, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                              matrixMixerCrosspoint(0, out), &v), 0);
        EXPECT_EQ(v, 1.0f) << "input 0 to output " << out;
    }
    plat::AudioComponentInstanceDispose(mixer);
}

TEST(OVLAudioPlayer, DefaultDeviceNamesFollowTheDefaultOutput)
{
    Staircase source;
    // A null name and the default device's own UID both select the default output. An unknown name
    // gives no player at all rather than falling back to the default.
    for (const QString &uid : {QString(), QStringLiteral(QV_DEFAULT_DEVICE_UID)}) {
        auto player = OVLAudioPlayer::createWithDeviceUID(uid, &source, planarFloat());
        ASSERT_TRUE(player);
        EXPECT_TRUE(player->usesDefaultOutputDevice());
        EXPECT_EQ(player->audioDescription().mChannelsPerFrame, 2u);
    }
    EXPECT_FALSE(OVLAudioPlayer::createWithDeviceUID(QStringLiteral("no such sink"), &source,
                                                     planarFloat()));
}

} // namespace

#include "OVLAudioGraph.h"
#include "OVLMultiAudioGraph.h"

namespace {

// The effects graphs themselves: an empty chain passes the player's audio through, and the
// count-down switches the graph off after the frames asked for.
TEST(OVLAudioPlayer, PlaysThroughTheEffectsGraphs)
{
    Staircase source;
    auto player = makePlayer(&source);
    ASSERT_TRUE(player);
    auto single = OVLAudioGraph::create();
    auto multi = OVLMultiAudioGraph::create(1);
    ASSERT_TRUE(single && multi);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which ? "multi-track graph" : "effects graph");
        if (which)
            player->setAudioGraph(multi);
        else
            player->setAudioGraph(single);
        EXPECT_EQ(player->audioGraph()->inputSource(), player.get());
        EXPECT_TRUE(which ? bool(player->audioGraphAs<OVLMultiAudioGraph>())
                          : bool(player->audioGraphAs<OVLAudioGraph>()));
        // The first round ends with the graph bypassed, so the second would never reach its graph
        // without this.
        player->setBypassGraph(false);
        // One block's worth: the first cycle goes through the graph and the second comes straight
        // from the source.
        player->setFramesUntilBypass(512);
        ASSERT_EQ(player->play(), 0);
        Buffers b(2, 512);
        // Both rounds share one source, which has already moved on when the second begins, so
        // expectations are relative to this position.
        const int64_t from = source.position.load();
        ASSERT_EQ(cycle(*player, b, 512), 0);
        EXPECT_EQ(source.position.load(), from + 512) << "the graph pulled the player";
        // Allows 1 % plus a small constant, since the audio passes through the effects chain; the
        // bypassed block below must match exactly.
        EXPECT_NEAR(b.at(0, 100), float(from + 100), 1e-2 * float(from + 100) + 1e-3);
        EXPECT_TRUE(player->bypassGraph());
        ASSERT_EQ(cycle(*player, b, 512), 0);
        EXPECT_EQ(b.at(0, 0), float(from + 512)) << "straight from the source";
        ASSERT_EQ(player->stop(), 0);
    }
    player->setAudioGraph(nullptr);
}

} // namespace
