// The multi-track effects graph: routing of tracks, volumes, mono processing, stored chains,
// meters, and silence from stopped track graphs.
#include "OVLMultiAudioGraph.h"
#include "OVLAudioGraphTestSupport.h"

#include <atomic>
#include <thread>

using namespace graphtest;

namespace {

// Channel c of the source is the constant (c + 1) / 10.
FunctionSource constantChannels(uint32_t tracks)
{
    return FunctionSource([](uint32_t c, uint64_t) { return float(c + 1) / 10.0f; }, UINT64_MAX,
                          666, 2 * tracks);
}

struct Render {
    Block block{2, 256, 7.0f};
    double sampleTime = 0;
    OSStatus operator()(OVLMultiAudioGraph &m)
    {
        block.setRoom();
        uint32_t n = 256, flags = 0;
        AudioTimeStamp ts{};
        ts.mSampleTime = sampleTime;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        sampleTime += 256;
        return m.renderFrames(&n, block.list, &flags, &ts, nullptr);
    }
    float left() const { return block.data[0][100]; }
    float right() const { return block.data[1][100]; }
};

float trackSample(OVLMultiAudioGraph &m, uint32_t track, uint32_t channel)
{
    const AudioBufferList *rt = m.graphForTrack(track)->realtimeAudioBufferList();
    return static_cast<const float *>(rt->mBuffers[channel].mData)[100];
}

} // namespace

TEST(OVLMultiAudioGraph, TracksTakeTheirOwnChannelsAndTheirOwnEffects)
{
    auto m = OVLMultiAudioGraph::create(2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->inputTracks(), 2u);
    EXPECT_EQ(m->graphForTrack(2), nullptr);
    ASSERT_NE(m->graphForTrack(1), nullptr);
    auto src = constantChannels(2);
    m->setInputSource(&src);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    m->setBuffersRealtimeAudio(true);
    EXPECT_TRUE(m->buffersRealtimeAudio());
    ASSERT_EQ(m->start(), 0);

    Render r;
    ASSERT_EQ(r(*m), 0);
    EXPECT_FLOAT_EQ(trackSample(*m, 0, 0), 0.1f);
    EXPECT_FLOAT_EQ(trackSample(*m, 0, 1), 0.2f);
    EXPECT_FLOAT_EQ(trackSample(*m, 1, 0), 0.3f);
    EXPECT_FLOAT_EQ(trackSample(*m, 1, 1), 0.4f);
    EXPECT_FLOAT_EQ(r.left(), 0.4f);
    EXPECT_FLOAT_EQ(r.right(), 0.6f);
    EXPECT_EQ(src.position(), 256u); // pulled once for both tracks

    // An effect on track 1 changes only track 1's share of the mix.
    ASSERT_TRUE(m->graphForTrack(1)->addNodeWithDictionary(entryFor(kAmp)));
    auto amp = m->graphForTrack(1)->nodes().front();
    ASSERT_EQ(plat::AudioUnitSetParameter(amp->audioUnit(), kAmpGain, kAudioUnitScope_Global, 0,
                                          -6.0f, 0),
              0);
    ASSERT_EQ(m->start(), 0);
    ASSERT_EQ(r(*m), 0);
    EXPECT_NEAR(r.left(), 0.1f + 0.3f * ampGain(-6), 1e-6);
    EXPECT_NEAR(r.right(), 0.2f + 0.4f * ampGain(-6), 1e-6);

    m->setBypassesGraphs(true);
    ASSERT_EQ(r(*m), 0);
    EXPECT_FLOAT_EQ(r.left(), 0.4f);
}

TEST(OVLMultiAudioGraph, TrackVolumesSurviveAChangeOfProcessingChannels)
{
    auto m = OVLMultiAudioGraph::create(2);
    ASSERT_NE(m, nullptr);
    auto src = constantChannels(2);
    m->setInputSource(&src);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    m->setVolume(0.5f, 1);
    EXPECT_EQ(m->volumeForTrack(1), 0.5f);
    EXPECT_EQ(m->volumeForTrack(0), 1.0f);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0); // unchanged: routing reset, volumes kept
    EXPECT_EQ(m->volumeForTrack(1), 0.5f);
    ASSERT_EQ(m->start(), 0);
    Render r;
    ASSERT_EQ(r(*m), 0);
    EXPECT_FLOAT_EQ(r.left(), 0.1f + 0.15f);
    EXPECT_FLOAT_EQ(r.right(), 0.2f + 0.2f);
}

// Mono processing: each track's left and right are averaged, and the result is heard on both
// output channels; with two tracks the tracks stay apart until the mix.
TEST(OVLMultiAudioGraph, MonoProcessingAveragesEachTrackOntoBothOutputs)
{
    struct Case {
        uint32_t tracks;
        float expected; // mix of the averaged tracks
    };
    for (const Case c : {Case{1, 0.15f}, Case{2, 0.15f + 0.35f}, Case{3, 0.15f + 0.35f + 0.55f}}) {
        SCOPED_TRACE(c.tracks);
        auto m = OVLMultiAudioGraph::create(c.tracks);
        ASSERT_NE(m, nullptr);
        auto src = constantChannels(c.tracks);
        m->setInputSource(&src);
        m->setVolume(1.0f, 0);
        ASSERT_EQ(m->setProcessingChannelCount(1), 0);
        EXPECT_EQ(m->graphForTrack(0)->audioDescription().mChannelsPerFrame, 1u);
        m->setBuffersRealtimeAudio(true);
        ASSERT_EQ(m->start(), 0);
        Render r;
        ASSERT_EQ(r(*m), 0);
        for (uint32_t t = 0; t < c.tracks; ++t)
            EXPECT_FLOAT_EQ(trackSample(*m, t, 0), (0.1f * float(2 * t + 1) + 0.1f * float(2 * t + 2)) / 2);
        EXPECT_FLOAT_EQ(r.left(), c.expected);
        EXPECT_FLOAT_EQ(r.right(), c.expected);
    }
}

TEST(OVLMultiAudioGraph, StoppedTrackGraphsGiveSilenceNotStaleBuffers)
{
    auto m = OVLMultiAudioGraph::create(2);
    ASSERT_NE(m, nullptr);
    auto src = constantChannels(2);
    m->setInputSource(&src);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    Render r;
    ASSERT_EQ(r(*m), 0);
    EXPECT_EQ(r.left(), 0.0f);
    EXPECT_EQ(r.right(), 0.0f);

    // A track graph replaced by none is silent too; the other still plays.
    ASSERT_EQ(m->start(), 0);
    m->setGraph(nullptr, 0);
    m->setGraph(nullptr, 7); // past the last track: ignored
    ASSERT_EQ(r(*m), 0);
    EXPECT_FLOAT_EQ(r.left(), 0.3f);
}

TEST(OVLMultiAudioGraph, StoredChainsGoToTheirTracks)
{
    auto m = OVLMultiAudioGraph::create(3);
    ASSERT_NE(m, nullptr);
    for (uint32_t t = 0; t < 3; ++t)
        ASSERT_TRUE(m->graphForTrack(t)->addNodeWithDictionary(entryFor(kLimiter)));
    const QVariantList stored = m->serializableArray();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[1].toList().size(), 2); // one unit and the graph dictionary

    auto source = OVLAudioGraph::create();
    ASSERT_NE(source, nullptr);
    source->addNodeWithDictionary(entryFor(kAmp));
    source->addNodeWithDictionary(entryFor(kDelay));
    m->setWithArray(QVariantList{QVariant(source->serializableArray())});
    EXPECT_EQ(m->graphForTrack(0)->nodes().size(), 2u);
    EXPECT_EQ(m->graphForTrack(1)->nodes().size(), 1u);
    EXPECT_EQ(m->graphForTrack(2)->nodes().size(), 1u);
}

TEST(OVLMultiAudioGraph, LevelsFollowTheMix)
{
    auto m = OVLMultiAudioGraph::create(1);
    ASSERT_NE(m, nullptr);
    FunctionSource full([](uint32_t, uint64_t) { return 1.0f; }, UINT64_MAX, 666, 2);
    m->setInputSource(&full);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    EXPECT_EQ(m->setLevelsEnabled(true), 0);
    EXPECT_TRUE(m->levelsEnabled());
    ASSERT_EQ(m->start(), 0);
    Render r;
    for (int i = 0; i < 2000; ++i) // about 12 s of audio: the meter has settled
        ASSERT_EQ(r(*m), 0);
    EXPECT_NEAR(m->leftOutputLevel(), 1.0f, 0.02f);
    EXPECT_NEAR(m->rightOutputLevel(), 1.0f, 0.02f);

    FunctionSource silence([](uint32_t, uint64_t) { return 0.0f; }, UINT64_MAX, 666, 2);
    m->setInputSource(&silence);
    for (int i = 0; i < 20000 && m->leftOutputLevel() > 0.0f; ++i)
        ASSERT_EQ(r(*m), 0);
    EXPECT_EQ(m->leftOutputLevel(), 0.0f); // -120 dB and below read as nothing
    EXPECT_EQ(m->setLevelsEnabled(false), 0);
    EXPECT_FALSE(m->levelsEnabled());
}

TEST(OVLMultiAudioGraph, RealtimeBlocksAreCopiedOutWhole)
{
    // Every frame of block k holds k on the left and k + 0.5 on the right: a copy that mixed two
    // blocks, or two channels of different blocks, shows it.
    auto m = OVLMultiAudioGraph::create(1);
    ASSERT_NE(m, nullptr);
    FunctionSource src([](uint32_t c, uint64_t frame) { return float(frame / 256) + (c ? 0.5f : 0.0f); }, UINT64_MAX,
                       666, 2);
    m->setInputSource(&src);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    m->setBuffersRealtimeAudio(true);
    ASSERT_EQ(m->start(), 0);
    const auto graph = m->graphForTrack(0);
    std::atomic<bool> done{false};
    std::jthread renderer([&] {
        Render r;
        for (int k = 0; k < 4000; ++k)
            r(*m);
        done = true;
    });
    std::vector<float> left(32768), right(32768);
    int copies = 0, torn = 0;
    const auto copyAndCheck = [&] {
        const uint32_t frames = graph->copyRealtimeAudio(left.data(), right.data(), 32768);
        if (frames == 0)
            return;
        ++copies;
        for (uint32_t i = 0; i < frames; ++i)
            if (left[i] != left[0] || right[i] != left[0] + 0.5f) {
                if (torn < 3)
                    ADD_FAILURE() << "frame " << i << " of " << frames << ": " << left[i] << ", " << right[i] << " in a block of " << left[0];
                ++torn;
            }
    };
    while (!done)
        copyAndCheck();
    renderer.join();
    // This reader, preempted while it held the copy lock, may have made every block pass unkept on
    // a loaded machine: one more block, rendered with no reader beside it, is kept.
    if (copies == 0) {
        Render last;
        last(*m);
        copyAndCheck();
    }
    EXPECT_GT(copies, 0);
    EXPECT_EQ(torn, 0);
    // The copy never outgrows the caller's room.
    EXPECT_EQ(graph->copyRealtimeAudio(left.data(), nullptr, 10), 10u);
}
