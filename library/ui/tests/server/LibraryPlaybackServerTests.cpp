// Playback in the library window against the private sound server: what plays is heard on a
// null sink's monitor; the button image and the track's indicator follow; holds seek, clicks
// skip and wrap; scan plays each track for its time and gives up after a pass with nothing
// playable.
#include "QVLibraryPlayback.h"

#include "OVLAudioFileEditor.h"
#include "OVLLibraryModel.h"

#include "Clock.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;

namespace {

// Rate of the ramp files written here. Tones come from a helper and may differ, so positions are
// turned into seconds with the editor's own rate.
constexpr int kRate = 44100;

// Stands in for the window's track list: a test fills the two lists and the playback asks for
// them, in the order given, when it needs a next, previous or selected track.
struct Host : QVLibraryPlaybackHost {
    QList<QVariantMap> tracks, selection;
    QList<QVariantMap> arrangedTracks() const override { return tracks; }
    QList<QVariantMap> selectedTracks() const override { return selection; }
};

// Mono-in-stereo samples whose value encodes their frame (a slow ramp), seconds long.
QString rampFile(const QString &path, double seconds)
{
    std::vector<int16_t> samples;
    const int frames = int(seconds * kRate);
    for (int i = 0; i < frames; ++i) {
        // The value rises by one every 64 frames and starts over after 30000 steps, which is
        // 1,920,000 frames or about 43.5 s at 44100. The modulus keeps it below 32767, the top of
        // a 16-bit sample.
        const auto v = int16_t((i / 64) % 30000);
        // Pushed twice, once per channel, as stereo samples are interleaved.
        samples.push_back(v);
        samples.push_back(v);
    }
    EXPECT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
    return path;
}

// Passes itself to the suite template, which supplies the listened sink, sSink, and its name,
// sSinkName.
class LibraryPlaybackServer : public devtest::ListenedSinkSuite<LibraryPlaybackServer> {
public:
    static constexpr const char *kSinkPrefix = "libplay";
    static void SetUpTestSuite()
    {
        // Set before the base starts its part, so that whatever it launches or reads already sees
        // the scratch configuration folder instead of the user's.
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        ListenedSinkSuite::SetUpTestSuite();
    }

protected:
    void SetUp() override
    {
        ListenedSinkSuite::SetUp();
        // A skip in the base only returns from the base's SetUp, so it has to be checked here.
        // playback then stays null, which TearDown tolerates.
        if (IsSkipped())
            return;
        // A new folder per test. QFile::copy refuses to overwrite, so tracks of the same name from
        // two tests must not meet.
        root = plat::test::scratchDir() + "/playlib-" + QString::number(++sCounter);
        QDir().mkpath(root);
        // The playback gets a plain pointer to host, which therefore has to live longer; it is
        // declared above playback and TearDown resets playback first.
        playback = std::make_unique<QVLibraryPlayback>(&host);
        playback->setOutputDevice(QString::fromStdString(sSinkName));
        // Keeps a log of the tracks whose indicator turned on. A track that never plays leaves no
        // entry, which is how the scan test sees that one was skipped.
        QObject::connect(playback.get(), &QVLibraryPlayback::trackIconChanged, [this](const QVariantMap &t) {
            if (playback->iconForTrack(t) == "playback_on_indicator")
                started << t.value("name").toString();
        });
    }
    void TearDown() override
    {
        playback.reset();
        // The fixed clock is global: left in place, it would stand still for the next test too.
        plat::Clock::clearFixedNow();
    }
    QVariantMap track(const QString &name, const QString &file)
    {
        return {{"name", name}, {"Original", QVariant::fromValue(OVLFileRef::fileRefWithPath(file))}};
    }
    QVariantMap tone(const QString &name, double hz, double seconds)
    {
        const QString path = root + "/" + name + ".original.wav";
        QFile::copy(plat::test::toneFile(hz, seconds, 12000), path);
        return track(name, path);
    }
    // Has the right extension and the first four bytes of a WAV file but nothing readable after
    // them, so the failure comes when the file is opened, not from its name.
    QVariantMap broken(const QString &name)
    {
        const QString path = root + "/" + name + ".original.wav";
        plat::test::writeFile(path, "RIFF not audio at all");
        return track(name, path);
    }
    // False as well when there is no editor, so it can be polled before playback has begun.
    bool playing() const { return playback->playbackEditor() && playback->playbackEditor()->isPlaying(); }
    QString current() const { return playback->currentTrack().value_or(QVariantMap()).value("name").toString(); }
    // Needs an editor, so call it after a wait for playing(). The cast comes before the division
    // to keep the fraction of a second.
    double seconds() const
    {
        const auto &e = playback->playbackEditor();
        return double(e->relativePlaybackLocation()) / e->samplesPerSecond();
    }
    // Moves the time that plat::Clock reports and nothing else: the sound goes on in real time.
    void advanceClock(int ms)
    {
        mNow = mNow.addMSecs(ms);
        plat::Clock::setFixedNow(mNow);
    }

    static inline int sCounter = 0;
    QString root;
    Host host;
    std::unique_ptr<QVLibraryPlayback> playback;
    QStringList started;
    // An arbitrary fixed start. It has no effect until a test passes it to the clock, so tests
    // that don't do so run on real time.
    QDateTime mNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
};

TEST_F(LibraryPlaybackServer, ATrackPlaysPausesResumesAndStopsWithTheButtonAndItsIndicator)
{
    const QVariantMap a = tone("Thousand", 1000, 3);
    host.tracks = host.selection = {a};
    playback->controlsView();
    EXPECT_EQ(playback->playButtonImageName(), "play");
    playback->playPause();
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    EXPECT_TRUE(sSink->waitForTone(1000)) << "heard on the sink";
    EXPECT_EQ(playback->playButtonImageName(), "pause");
    EXPECT_EQ(playback->iconForTrack(a), "playback_on_indicator");
    EXPECT_TRUE(playback->readoutUpdatesRunning());
    EXPECT_TRUE(playback->levelUpdatesRunning());

    playback->playPause();
    // Pausing is not immediate; the image and the indicator are checked once the editor reports
    // it.
    ASSERT_TRUE(plat::test::runUntil([&] { return playback->playbackEditor()->isPaused(); }));
    EXPECT_TRUE(sSink->waitForTone(1000, false)) << "paused, silent";
    EXPECT_EQ(playback->playButtonImageName(), "play");
    // Three states are told apart: on while playing, off while paused, and no icon after stop().
    EXPECT_EQ(playback->iconForTrack(a), "playback_off_indicator");
    EXPECT_FALSE(playback->readoutUpdatesRunning());
    EXPECT_FALSE(playback->levelUpdatesRunning());

    playback->playPause();
    ASSERT_TRUE(plat::test::runUntil([&] { return !playback->playbackEditor()->isPaused(); }));
    EXPECT_TRUE(sSink->waitForTone(1000));
    EXPECT_EQ(playback->playButtonImageName(), "pause");
    EXPECT_EQ(playback->iconForTrack(a), "playback_on_indicator");

    playback->stop();
    // Unlike a pause, stop() drops the editor at once, so no wait is needed.
    EXPECT_FALSE(playback->playbackEditor());
    EXPECT_EQ(playback->playButtonImageName(), "play");
    EXPECT_EQ(playback->iconForTrack(a), "");
    EXPECT_TRUE(sSink->waitForTone(1000, false));
    // Space toggles and is still the list's; the arrows are the playback's.
    EXPECT_FALSE(playback->tableViewKeyDown(Qt::Key_Space));
    EXPECT_TRUE(plat::test::runUntil([&] { return playing(); }));
    EXPECT_TRUE(playback->tableViewKeyDown(Qt::Key_Right));
    EXPECT_FALSE(playback->tableViewKeyDown(Qt::Key_A));
}

TEST_F(LibraryPlaybackServer, HoldsSeekFurtherEachHalfSecondClicksSkipAndWrap)
{
    // Fixed before the first hold, so the half-second rule depends on advanceClock alone and not
    // on how fast the test runs.
    plat::Clock::setFixedNow(mNow);
    const QVariantMap first = track("Ramp", rampFile(root + "/Ramp.original.wav", 60));
    const QVariantMap second = tone("Second", 440, 20);
    const QVariantMap third = tone("Third", 660, 20);
    host.tracks = {first, second, third};
    playback->playTrack(first);
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    // Paused, the position changes by seeks alone, which is what allows a tolerance of a
    // millisecond below.
    playback->playbackEditor()->pausePlayback();
    playback->playbackEditor()->setRelativePlaybackLocation(0);

    // One seek per half second of the clock, each further: 6, 10.5, 13.875 s.
    const double steps[] = {6.0, 10.5, 13.875};
    double expected = 0;
    for (double step : steps) {
        playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
        expected += step;
        EXPECT_NEAR(seconds(), expected, 0.001);
        playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
        EXPECT_NEAR(seconds(), expected, 0.001) << "not twice within half a second";
        // 499 ms is still too early and one more makes the half second, so the limit is tested
        // from both sides.
        advanceClock(499);
        playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
        EXPECT_NEAR(seconds(), expected, 0.001);
        advanceClock(1);
    }
    // The hold runs past the end less a second: the next track plays and the rest of the hold
    // and its release change nothing.
    for (int i = 0; i < 3 && current() == "Ramp"; ++i) {
        playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
        advanceClock(500);
    }
    EXPECT_EQ(current(), "Second");
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
    advanceClock(500);
    playback->nextTrack(QVLibraryPlayback::ControlEvent::Hold);
    // A first hold step would jump 6 s ahead, so a position below 3 s shows that none was taken.
    EXPECT_LT(seconds(), 3.0) << "the rest of the hold is ignored";
    playback->nextTrack(QVLibraryPlayback::ControlEvent::Release);
    EXPECT_EQ(current(), "Second") << "the release changes nothing";

    // Previous: past the first second it restarts, within it goes back; from the first it wraps.
    // (A move of a playing editor shows in its position once the player has taken it.)
    playback->playbackEditor()->setRelativePlaybackLocation(3 * 48000);
    ASSERT_TRUE(plat::test::runUntil([&] { return seconds() > 2.9; }));
    // A release with no hold before it counts as a click.
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
    EXPECT_EQ(current(), "Second");
    EXPECT_TRUE(plat::test::runUntil([&] { return seconds() < 0.9; })) << "restarted";
    // Has to follow quickly: the restarted track must still be within its first second for this
    // click to go back instead of restarting again.
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
    EXPECT_EQ(current(), "Ramp");
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    // Ramp has only just begun, so this click goes back too, and from the first track that means
    // the last.
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
    EXPECT_EQ(current(), "Third") << "wraps to the last";
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    playback->nextTrack(QVLibraryPlayback::ControlEvent::Release);
    EXPECT_EQ(current(), "Ramp") << "next on the last wraps to the first";

    // Holding previous goes back by the same steps and stops at the start.
    ASSERT_TRUE(plat::test::runUntil([&] { return playing(); }));
    // In samples of the ramp's own rate: 20 × 44100 = 882000.
    playback->playbackEditor()->setRelativePlaybackLocation(int64_t(20 * playback->playbackEditor()->samplesPerSecond()));
    ASSERT_TRUE(plat::test::runUntil([&] { return seconds() > 19.9; }));
    // A new hold starts again with the small step: 20 - 6 = 14, then 14 - 10.5 = 3.5, and then 3.5
    // - 13.875 is below zero and becomes 0. The track is playing here, hence the wide tolerance.
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Hold);
    EXPECT_TRUE(plat::test::runUntil([&] { return std::fabs(seconds() - 14.0) < 0.5; }));
    advanceClock(500);
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Hold);
    EXPECT_TRUE(plat::test::runUntil([&] { return std::fabs(seconds() - 3.5) < 0.5; }));
    advanceClock(500);
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Hold);
    EXPECT_TRUE(plat::test::runUntil([&] { return seconds() < 0.5; })) << "held at the start";
    advanceClock(500);
    playback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
    // Taken as a click, the release would have wrapped to Third, since the position is within the
    // first second of the first track.
    EXPECT_EQ(current(), "Ramp") << "the release after a hold skips nothing";
}

TEST_F(LibraryPlaybackServer, ScanPlaysEachTrackForItsTimeSkipsTheUnplayableAndGivesUpAfterAFruitlessPass)
{
    const QVariantMap a = tone("A", 440, 30), b = broken("B"), c = tone("C", 660, 30);
    host.tracks = {a, b, c};
    host.selection = {a};
    playback->scan(true);
    EXPECT_TRUE(playback->isScanning());
    ASSERT_TRUE(plat::test::runUntil([&] { return playing() && current() == "A"; }));
    EXPECT_TRUE(playback->scanTimerRunning());
    // The longer timeout has to cover the whole scan time of A, which passes in real time.
    ASSERT_TRUE(plat::test::runUntil([&] { return playing() && current() == "C"; }, 60s));
    EXPECT_EQ(started, (QStringList{"A", "C"})) << "B was skipped at once";

    // A paused track holds the scan.
    host.selection.clear();
    // With nothing selected this pauses the current track, C.
    playback->playPause();
    ASSERT_TRUE(plat::test::runUntil([&] { return playback->playbackEditor()->isPaused(); }));
    // Half a second more than a track's scan time, so a scan that ignored the pause would have
    // left C by now.
    plat::test::runFor(std::chrono::milliseconds(QVLibraryPlayback::kScanMs + 500));
    EXPECT_EQ(current(), "C");

    // A list where nothing plays: one pass, then the scan ends.
    playback->stop();
    started.clear();
    host.tracks = {broken("X"), broken("Y")};
    host.selection = {host.tracks.first()};
    playback->scan(true);
    ASSERT_TRUE(plat::test::runUntil([&] { return !playback->isScanning(); }));
    // Lets late signals arrive first, so an indicator that did turn on would show in started.
    plat::test::processPendingEvents();
    EXPECT_FALSE(playback->playbackEditor());
    EXPECT_TRUE(started.isEmpty());
}

} // namespace
