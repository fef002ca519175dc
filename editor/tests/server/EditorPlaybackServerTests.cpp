// Playback and scrubbing of the edited audio into a null sink, heard from its monitor.
#include "OVLAudioFileEditor.h"

#include "FourCC.h"
#include "OVLPullAudioPlayer.h"
#include "OVLSlamAudioPlayer.h"
#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using R = OVLAudioRegion;
constexpr int kRate = 44100;

// One second of each tone in turn, at the given peak.
QString toneSequence(const QString &name, const std::vector<double> &tones, double peak = 0.5)
{
    std::vector<int16_t> samples;
    for (double hz : tones)
        for (int i = 0; i < kRate; ++i) {
            const auto v = int16_t(std::lround(peak * 32767.0 * std::sin(2 * M_PI * hz * i / kRate)));
            samples.push_back(v);
            samples.push_back(v);
        }
    const QString path = plat::test::scratchDir() + "/" + name;
    EXPECT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
    return path;
}

// The worst level of a tone over every 100 ms window of the capture.
double loudestWindowDb(const std::vector<float> &x, double hz)
{
    double worst = -200;
    const size_t w = size_t(0.1 * devtest::ListenedSink::kRate);
    for (size_t a = 0; a + w <= x.size(); a += w / 2)
        worst = std::max(worst, plat::test::toneLevelDb(x, a, a + w, hz, devtest::ListenedSink::kRate));
    return worst;
}

// The longest stretch, in seconds, whose every sample stays below -60 dB of full scale.
double longestQuietSeconds(const std::vector<float> &x)
{
    size_t run = 0, longest = 0;
    for (float v : x) {
        run = std::fabs(v) < 0.001f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return double(longest) / devtest::ListenedSink::kRate;
}

class EditorPlaybackServer : public devtest::ListenedSinkSuite<EditorPlaybackServer> {
public:
    static constexpr const char *kSinkPrefix = "editorplay";
    static void SetUpTestSuite()
    {
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        ListenedSinkSuite::SetUpTestSuite();
    }

protected:

    std::shared_ptr<OVLAudioFileEditor> open(const QString &path)
    {
        auto e = OVLAudioFileEditor::initWithPath(path);
        EXPECT_TRUE(e);
        if (e) {
            e->setOutputDevice(QString::fromStdString(sSinkName));
            e->addKeyObserver([this](const QString &key) { keys.push_back(key); });
        }
        return e;
    }
    // Plays until the engine stops by itself; what the monitor heard of it.
    std::vector<float> playToEnd(OVLAudioFileEditor &e, const OVLAudioRegion *region = nullptr)
    {
        const int64_t from = sSink->frames();
        EXPECT_EQ(e.playRegion(region), 0);
        EXPECT_TRUE(e.isPlaying());
        const auto played = e.relativePlaybackRegion();
        const double seconds = played ? double(played->length()) / kRate : 0;
        EXPECT_TRUE(plat::test::runUntil([&] { return !e.isPlaying(); }, 120s));
        std::vector<float> heard = sSink->heardPlayback(from, seconds);
        EXPECT_FALSE(heard.empty()) << "the monitor heard the playback end";
        return heard;
    }

    std::vector<QString> keys;
};


} // namespace

TEST_F(EditorPlaybackServer, PlaysTheEditedAudioAndTellsWhenItEnds)
{
    // 440, 1000 (cut out), 440, 1500 (silenced), 440.
    auto e = open(toneSequence("sequence.wav", {440, 1000, 440, 1500, 440}));
    ASSERT_TRUE(e);
    auto cut = R::regionAtIndex(kRate, 2 * kRate - 1);
    auto quiet = R::regionAtIndex(3 * kRate, 4 * kRate - 1);
    quiet->setType(R::kTypeSilenced);
    for (const auto &r : {cut, quiet}) {
        r->setFadeLength(0);
        ASSERT_TRUE(e->addSkippedRegion(r));
    }
    const auto x = playToEnd(*e);
    // Heard, the cut second would be near -6 dB, two milliseconds of it near -40 dB. Below
    // that lies what the edges of the cut and of the silenced second spread over every
    // frequency, and the edges of gaps a loaded machine leaves in playback (up to -47 dB
    // measured). The frames at a cut are pinned by the engine's own read tests.
    EXPECT_LT(loudestWindowDb(x, 1000), -40);
    // The silenced second is heard as one quiet second.
    EXPECT_LT(loudestWindowDb(x, 1500), -40);
    EXPECT_GT(longestQuietSeconds(x), 0.9);
    EXPECT_GT(loudestWindowDb(x, 440), -20);
    // The player announced its start and its end.
    EXPECT_GE(std::count(keys.begin(), keys.end(), "playing"), 2);
    EXPECT_GE(std::count(keys.begin(), keys.end(), "paused"), 1);
    EXPECT_EQ(e->inputError(), 0);
}

TEST_F(EditorPlaybackServer, RegionsToPlayAreTrimmedAndStopTimesFollowTheLoop)
{
    auto e = open(toneSequence("trim.wav", {440, 440, 440, 440}));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->addSkippedRegion(R::regionAtIndex(kRate, 2 * kRate - 1)));
    const R inside(kRate + 100, kRate + 200);
    EXPECT_EQ(e->playRegion(&inside), OVLAudioEditor::kNothingToPlayErr);
    EXPECT_FALSE(e->isPlaying());

    // Starting inside the cut starts one frame after it.
    const R across(kRate + 100, 3 * kRate);
    ASSERT_EQ(e->playRegion(&across), 0);
    EXPECT_EQ(e->playbackRegion()->index(), 2 * kRate);
    const auto rel = e->relativePlaybackRegion();
    EXPECT_EQ(e->player()->stopSampleTime(), double(rel->end()));
    e->setLoop(true);
    EXPECT_EQ(e->player()->stopSampleTime(), 0.0);
    ASSERT_TRUE(plat::test::runUntil([&] { return e->player()->sampleTime() > double(rel->index() + 1000); }, 60s));
    // The end of the pass that plays as the loop goes off; the player moves on meanwhile, so
    // the pass is bounded by the positions read before and after.
    const auto endOfPass = [&](double t) { return int64_t(t - double(rel->index())) / rel->length() + 1; };
    const int64_t first = endOfPass(e->player()->sampleTime());
    e->setLoop(false);
    const int64_t last = endOfPass(e->player()->sampleTime());
    const double stop = e->player()->stopSampleTime();
    const int64_t k = int64_t(stop - double(rel->index())) / rel->length();
    EXPECT_EQ(stop, double(rel->index() + rel->length() * k));
    EXPECT_GE(k, first);
    EXPECT_LE(k, last);
    e->stopPlayback();
    EXPECT_FALSE(e->isPlaying());
    EXPECT_EQ(e->playbackLocation(), 2 * kRate);
}

TEST_F(EditorPlaybackServer, NormalisationRaisesTheLevelByItsGain)
{
    // The file's ends fade in and out over a second each: the level is the steady middle's.
    auto e = open(toneSequence("half.wav", {440, 440, 440}, 0.25));
    ASSERT_TRUE(e);
    e->setLivePreviewEnabled(false);
    e->setAppliesNormalization(false);
    const auto plain = playToEnd(*e);
    e->setAppliesNormalization(true);
    e->setSamplesNativeMax(0.25f, 0);
    e->setNormalizedMax(0.5f, 0);
    const auto louder = playToEnd(*e);
    const double a = loudestWindowDb(plain, 440), b = loudestWindowDb(louder, 440);
    EXPECT_NEAR(b - a, 20 * std::log10(2.0), 1.0) << a << " " << b;
}

TEST_F(EditorPlaybackServer, RelocatesWhilePlayingAndHearsTheFormatBeingPreviewed)
{
    auto e = open(toneSequence("relocate.wav", {440, 440, 440, 1500, 1500, 1500}));
    ASSERT_TRUE(e);
    QVariantMap aac{{"fileType", plat::fourcc("m4af")},
                    {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0},
                                                    {"mFormatID", plat::fourcc("aac ")},
                                                    {"mChannelsPerFrame", 2},
                                                    {"mFramesPerPacket", 1024},
                                                    {"bitRate", 128000}}}};
    ASSERT_EQ(e->setEncodeSettings(aac), 0);
    ASSERT_EQ(e->playRegion(nullptr), 0);
    EXPECT_TRUE(sSink->waitForTone(440));
    // Where the 1500 Hz second begins: the player carries on there without a restart.
    const auto player = e->player();
    e->setPlaybackLocation(3 * kRate + kRate / 2);
    EXPECT_EQ(e->player(), player);
    EXPECT_TRUE(sSink->waitForTone(1500));
    EXPECT_GE(e->playbackLocation(), 3 * kRate);

    // The main thread holding the engine never stalls a render.
    {
        std::lock_guard hold(*e);
        auto render = std::async(std::launch::async, [&] {
            std::vector<float> l(512), r(512);
            alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
            auto *list = reinterpret_cast<AudioBufferList *>(storage);
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, 2048, l.data()};
            list->mBuffers[1] = {1, 2048, r.data()};
            uint32_t n = 512, flags = 0;
            AudioTimeStamp ts{};
            return e->renderFrames(&n, list, &flags, &ts, nullptr);
        });
        EXPECT_EQ(render.wait_for(30s), std::future_status::ready);
        if (render.wait_for(0s) == std::future_status::ready)
            EXPECT_EQ(render.get(), 0);
        else
            e->unlock(), render.wait(), e->lock(); // let it finish before failing
    }

    // Paused, a new location ends the playback; the next play starts there.
    e->pausePlayback();
    EXPECT_TRUE(e->isPaused());
    e->setPlaybackLocation(kRate / 2);
    EXPECT_FALSE(e->isPlaying());
    ASSERT_EQ(e->playRegion(nullptr), 0);
    EXPECT_TRUE(sSink->waitForTone(440));
    e->stopPlayback();
}

TEST_F(EditorPlaybackServer, ScrubsSnippetsAndGivesBackTheReadPosition)
{
    auto e = open(toneSequence("scrub.wav", {440, 1000, 440}));
    ASSERT_TRUE(e);
    e->setScrubDuration(0.25f);
    e->setReadLocation(123);
    e->startScrub();
    EXPECT_FALSE(e->isScrubing()); // scrubbing is off until asked for
    e->setScrubs(true);
    e->startScrub();
    ASSERT_TRUE(e->isScrubing());
    e->scrubAtLocation(kRate + 1000);
    EXPECT_TRUE(sSink->waitForTone(1000));
    ASSERT_TRUE(plat::test::runUntil([&] { return e->scrubPlayer()->framesPlayed() > 2000; }, 60s));
    const int64_t played = e->scrubPlayer()->framesPlayed();
    e->scrubAtLocation(kRate + 1000); // the same frame: no new snippet
    EXPECT_GE(e->scrubPlayer()->framesPlayed(), played);
    e->scrubAtLocation(2 * kRate + 1000);
    EXPECT_TRUE(sSink->waitForTone(440));
    e->endScrub();
    EXPECT_FALSE(e->isScrubing());
    EXPECT_EQ(e->readLocation(), 123);
    EXPECT_TRUE(sSink->waitForTone(440, false));
}

TEST_F(EditorPlaybackServer, AnEngineGoneWhilePlayingStopsItsThreadsFirst)
{
    auto e = open(toneSequence("gone.wav", {440, 440, 440}));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->playRegion(nullptr), 0);
    EXPECT_TRUE(sSink->waitForTone(440));
    e.reset(); // the reader's threads end before the reader goes
    EXPECT_TRUE(sSink->waitForTone(440, false));
}
