// The recorder's play-through against the private sound server: muting of captured applications,
// the stored resume position of live preview, a change of the play-through device, pausing and
// the stop that keeps the capture engine, and a captured application that quits. What reaches a
// sink is heard by a parec reader of its monitor; where a captured player's stream goes is asked
// of the server.
#include "Defaults.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorder.h"
#include "OVLPushAudioPlayer.h"
#include "ProcessNotifier.h"
#include "ProcessTable.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using devtest::sh;
namespace test = plat::test;

namespace {

constexpr double kRate = 48000;
constexpr auto kWait = 60000ms;

using plat::test::toneFile;

// paplay started in the background; `program` may name a copy of it.
struct Player : devtest::Player {
    Player(const QString &file, const std::string &sink, const QString &program = QStringLiteral("paplay"))
        : devtest::Player(file, sink, "playbacktest", {}, program.toStdString())
    {
    }
};

using Sink = devtest::ListenedSink;

// The sink a process's stream plays into, by name; empty when it has no stream.
std::string sinkOfProcess(int pid)
{
    const std::string index = sh("pactl list sink-inputs | awk '/^Sink Input #/{s=\"\"} /^\\tSink: /{s=$2} "
                                 "/application.process.id = \"" + std::to_string(pid) + "\"/{print s; exit}'");
    if (index.empty())
        return {};
    return sh("pactl list short sinks | awk -F'\\t' '$1 == \"" + index + "\" {print $2}'");
}

bool isSilentSink(const std::string &sink)
{
    return sink.rfind("quavix_capture_silent_", 0) == 0;
}

QVariantMap deviceSource(const QString &uid)
{
    return {{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0}};
}

QVariantMap aacSettings()
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, kOVLFileTypeM4A);
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mSampleRate = kRate;
    d.mChannelsPerFrame = 2;
    QVariantMap enc = OVLAudioConverter::dictionaryWithASBD(d);
    enc.insert("bitRate", 128000);
    return {{"fileType", kOVLFileTypeM4A}, {"encoderSettings", enc}};
}

struct FinishWatch {
    bool finished = false;
    plat::ObserverGuard guard;
    explicit FinishWatch(const OVLAudioRecorder *r)
    {
        auto &c = plat::NotificationCenter::defaultCenter();
        guard = plat::ObserverGuard(c, c.addObserver(kOVLAudioRecorderFinishedNotification, r,
                                                     [this](const plat::Notification &) { finished = true; }));
    }
    bool wait() { return test::runUntil([this] { return finished; }, kWait); }
};

using plat::test::probeDuration;

plat::Defaults &defaults()
{
    return plat::Defaults::standard(kOVLRecorderDefaultsDomain);
}

class RecorderPlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("XDG_CONFIG_HOME", (test::scratchDir() + "/config").toUtf8());
        std::signal(SIGXFSZ, SIG_IGN);
    }
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "needs the private sound server (scripts/start-services)";
        defaults().remove(kOVLResumeFramesKey);
        defaults().remove(kOVLPlayThruDeviceUIDKey);
        mDir = test::scratchDir();
    }
    QString mDir;
};

} // namespace

// The mute flag against what the capture service does with a captured player's stream (moved to
// a silent sink while muted): applied at the start of a recording and while recording; during
// play-through without a recording the stream stays muted whatever the flag, and the end of
// play-through applies the flag.
TEST_F(RecorderPlayback, MuteFlagMovesTheCapturedPlayerAsThePreviewModeAllows)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    Sink out("pb_mute_out");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_mute_out");
    Player app(toneFile(700, 120, 16383), "test");
    ASSERT_TRUE(test::runUntil([&] { return !sinkOfProcess(app.pid).empty(); }, kWait));
    OVLAudioRecorder r({QVariantMap{{"InputType", "KEXT"}, {"PID", app.pid}}}, false, false);
    r.setBaseRecordingPath(mDir + "/Mute.aiff");
    r.setSettings(aacSettings());

    r.setMuted(true);
    EXPECT_TRUE(r.muted());
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    EXPECT_TRUE(test::runUntil([&] { return isSilentSink(sinkOfProcess(app.pid)); }, kWait))
        << "a recording applies the flag at its start";
    r.setMuted(false);
    EXPECT_TRUE(test::runUntil([&] { return sinkOfProcess(app.pid) == "test"; }, kWait))
        << "and while it runs";
    ASSERT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() > int64_t(0.2 * kRate); }, kWait));
    r.stop();
    ASSERT_TRUE(watch.wait());

    // Play-through without a recording.
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    ASSERT_TRUE(r.isPlayingThru());
    EXPECT_TRUE(test::runUntil([&] { return isSilentSink(sinkOfProcess(app.pid)); }, kWait))
        << "play-through mutes";
    EXPECT_TRUE(out.waitForTone(700)) << "and plays the capture";
    r.setMuted(false);
    test::processPendingEvents();
    EXPECT_TRUE(isSilentSink(sinkOfProcess(app.pid))) << "the flag waits for the end of play-through";
    r.setPreviewMode(OVLPreviewMode::None);
    EXPECT_TRUE(test::runUntil([&] { return sinkOfProcess(app.pid) == "test"; }, kWait))
        << "ending play-through applies the flag (off)";

    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    ASSERT_TRUE(test::runUntil([&] { return isSilentSink(sinkOfProcess(app.pid)); }, kWait));
    r.setMuted(true);
    r.setPreviewMode(OVLPreviewMode::None);
    test::processPendingEvents();
    EXPECT_TRUE(isSilentSink(sinkOfProcess(app.pid))) << "ending play-through applies the flag (on)";
    r.setMuted(false);
    EXPECT_TRUE(test::runUntil([&] { return sinkOfProcess(app.pid) == "test"; }, kWait))
        << "without a preview the flag applies at once";
}

// Live preview takes its resume position from the defaults (a quarter second when none is
// stored); leaving live preview and the stop that keeps play-through store the player's
// position, leaving play-through does not.
TEST_F(RecorderPlayback, LivePreviewResumePositionIsStoredAndReused)
{
    Sink in("pb_resume_in"), out("pb_resume_out");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_resume_out");
    Player player(toneFile(900, 120, 16383), "pb_resume_in");
    ASSERT_TRUE(in.waitForTone(900));
    OVLAudioRecorder r({deviceSource("pb_resume_in.monitor")}, false, false);
    r.setBaseRecordingPath(mDir + "/Resume.aiff");
    r.setSettings(aacSettings());

    r.setPreviewMode(OVLPreviewMode::LivePreview);
    ASSERT_TRUE(r.isLivePreviewEnabled());
    ASSERT_NE(r.player(), nullptr);
    EXPECT_EQ(r.player()->resumeFrames(), 12000u) << "a quarter second at 48 kHz";
    EXPECT_TRUE(out.waitForTone(900)) << "the preview is heard";
    r.player()->setResumeFrames(7000);
    r.setPreviewMode(OVLPreviewMode::None);
    EXPECT_EQ(r.audioInput(), nullptr) << "leaving live preview releases the capture engine";
    const uint32_t stored = r.player()->resumeFrames(); // a dry spell may have raised it
    EXPECT_GE(stored, 7000u);
    EXPECT_EQ(defaults().value(kOVLResumeFramesKey).toULongLong(), stored);

    r.setPreviewMode(OVLPreviewMode::LivePreview);
    EXPECT_EQ(r.player()->resumeFrames(), stored) << "the stored position is used again";
    r.setPreviewMode(OVLPreviewMode::PlayThrough); // through the end of live preview
    ASSERT_TRUE(r.isPlayingThru());
    r.player()->setResumeFrames(stored + 1000);
    r.setPreviewMode(OVLPreviewMode::None);
    EXPECT_EQ(defaults().value(kOVLResumeFramesKey).toULongLong(), stored) << "play-through stores nothing";
}

// The play-through output follows the device named in the defaults when the change is announced.
TEST_F(RecorderPlayback, PlayThroughFollowsTheChosenDevice)
{
    Sink in("pb_dev_in"), first("pb_dev_a"), second("pb_dev_b");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_dev_a");
    Player player(toneFile(1100, 120, 16383), "pb_dev_in");
    ASSERT_TRUE(in.waitForTone(1100));
    OVLAudioRecorder r({deviceSource("pb_dev_in.monitor")}, false, false);
    r.setSettings(aacSettings());
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    ASSERT_TRUE(r.isPlayingThru());
    ASSERT_TRUE(first.waitForTone(1100));

    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_dev_b");
    plat::NotificationCenter::defaultCenter().post(kQVPlayThroughDeviceChangedNotification);
    EXPECT_TRUE(second.waitForTone(1100)) << "the new device plays";
    EXPECT_TRUE(first.waitForTone(1100, false)) << "the old one falls silent";
    EXPECT_TRUE(r.isPlayingThru());

    // A notice without a device named changes nothing.
    defaults().remove(kOVLPlayThruDeviceUIDKey);
    plat::NotificationCenter::defaultCenter().post(kQVPlayThroughDeviceChangedNotification);
    EXPECT_EQ(r.player()->deviceUID(), QStringLiteral("pb_dev_b"));
    r.setPreviewMode(OVLPreviewMode::None);
}

// Paused while playing through: the sound goes on, nothing is written or counted; resumed, the
// file takes up again, and it holds exactly what was counted.
TEST_F(RecorderPlayback, PauseDuringPlayThroughKeepsTheSoundAndWritesNothing)
{
    Sink in("pb_pause_in"), out("pb_pause_out");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_pause_out");
    Player player(toneFile(800, 120, 16383), "pb_pause_in");
    ASSERT_TRUE(in.waitForTone(800));
    OVLAudioRecorder r({deviceSource("pb_pause_in.monitor")}, false, false);
    r.setBaseRecordingPath(mDir + "/Pause.aiff");
    r.setSettings(aacSettings());
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    ASSERT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() >= int64_t(kRate); }, kWait));

    ASSERT_EQ(r.pause(), 0);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStatePaused));
    const int64_t atPause = r.totalSamplesCaptured();
    // A second of play-through heard while paused, and the tone still sounding after it (what was
    // buffered at the pause is long gone by then). Waited for: a loaded machine may let the
    // play-through run dry for a moment.
    const int64_t heardFrom = out.frames();
    EXPECT_TRUE(test::runUntil([&] { return out.frames() > heardFrom + int64_t(kRate) && out.recentToneDb(800) > -20; },
                               kWait))
        << "pausing keeps the play-through sound";
    // At most the block that was being handled when the pause came.
    EXPECT_LE(r.totalSamplesCaptured() - atPause, 8192);
    const int64_t paused = r.totalSamplesCaptured();

    ASSERT_EQ(r.resume(), 0);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateRecording));
    ASSERT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() >= paused + int64_t(kRate); }, kWait));
    r.stop();
    ASSERT_TRUE(watch.wait());
    const QVariantList entries = r.recordedFiles();
    ASSERT_EQ(entries.size(), 1);
    const double seconds = double(r.totalSamplesCaptured()) / kRate;
    EXPECT_NEAR(entries[0].toMap().value("duration").toDouble(), seconds, 0.5 / kRate);
    // The file holds the counted frames (AAC adds at most a packet of priming and one of padding),
    // not the paused second.
    const double file = probeDuration(OVLAudioRecorder::fileRefOfEntry(entries[0].toMap(), "original")->path());
    EXPECT_GE(file, seconds - 0.0005);
    EXPECT_LE(file, seconds + 2048 / kRate + 0.0005);
}

// "previewMode" observers hear every change of the mode and nothing else: a repeated mode and a
// mode above 2 change nothing.
TEST_F(RecorderPlayback, PreviewModeObserversHearEachChange)
{
    Sink in("pb_mode_in"), out("pb_mode_out");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_mode_out");
    OVLAudioRecorder r({deviceSource("pb_mode_in.monitor")}, false, false);
    r.setSettings(aacSettings());
    QStringList heard;
    r.addKeyObserver([&](const QString &key) {
        if (key == "previewMode")
            heard << QString::number(uint32_t(r.previewMode()));
    });
    const struct { uint32_t set; uint32_t mode; QStringList heard; } steps[] = {
        {1, 1, {"1"}}, {1, 1, {}}, {3, 1, {}}, {2, 2, {"2"}}, {2, 2, {}}, {0, 0, {"0"}}, {0, 0, {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.set);
        heard.clear();
        r.setPreviewMode(OVLPreviewMode(s.set));
        EXPECT_EQ(uint32_t(r.previewMode()), s.mode);
        EXPECT_EQ(heard, s.heard);
    }
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    heard.clear();
    r.stop();
    EXPECT_EQ(heard, QStringList{"0"}) << "a stop ends play-through and says so";
}

// The stop that keeps the capture engine: the recording ends at once (its converter thread does
// not drain), the player stops and its resume position is stored, and the file that was written
// so far is whole.
TEST_F(RecorderPlayback, StopWithoutEndingPlaythroughKeepsTheEngineAndStoresTheResumePosition)
{
    Sink in("pb_keep_in"), out("pb_keep_out");
    defaults().setValue(kOVLPlayThruDeviceUIDKey, "pb_keep_out");
    Player player(toneFile(600, 120, 16383), "pb_keep_in");
    ASSERT_TRUE(in.waitForTone(600));
    OVLAudioRecorder r({deviceSource("pb_keep_in.monitor")}, false, false);
    r.setBaseRecordingPath(mDir + "/Keep.aiff");
    r.setSettings(aacSettings());
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    ASSERT_TRUE(out.waitForTone(600));
    // A second through the encoder, whatever the converter thread's lag on a loaded machine: the
    // frames captured less those still waiting (8 bytes a frame), read in that order, never
    // count more than were encoded.
    ASSERT_TRUE(test::runUntil([&] {
        const int64_t captured = r.totalSamplesCaptured();
        return captured - int64_t(r.amountLeftToEncode() / 8) >= int64_t(kRate);
    }, kWait));
    r.player()->setResumeFrames(4321);

    EXPECT_EQ(r.stopWithoutEndingPlaythrough(), 0);
    EXPECT_EQ(r.previewMode(), OVLPreviewMode::None);
    EXPECT_FALSE(r.isRecording());
    EXPECT_FALSE(r.isRunning());
    EXPECT_FALSE(r.isPaused());
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    EXPECT_NE(r.audioInput(), nullptr) << "the capture engine is kept";
    EXPECT_EQ(r.currentConverter(), nullptr);
    EXPECT_FALSE(r.player()->isPlaying());
    EXPECT_EQ(defaults().value(kOVLResumeFramesKey).toULongLong(), r.player()->resumeFrames());
    EXPECT_GE(r.player()->resumeFrames(), 4321u);
    ASSERT_TRUE(watch.wait()) << "the stopped converter thread still reports";
    EXPECT_TRUE(out.waitForTone(600, false)) << "play-through has stopped";

    const QVariantList entries = r.recordedFiles();
    ASSERT_EQ(entries.size(), 1);
    const QString file = OVLAudioRecorder::fileRefOfEntry(entries[0].toMap(), "original")->path();
    const double seconds = probeDuration(file);
    EXPECT_GT(seconds, 0.5) << "what was encoded before the stop is kept in a readable file";
    EXPECT_LE(seconds, double(r.totalSamplesCaptured()) / kRate + 2048 / kRate + 0.0005);
}

// A captured application that quits ends the recording; another program that quits does not.
// Without a recording it ends the preview instead.
TEST_F(RecorderPlayback, CapturedApplicationQuittingEndsTheRecording)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    // A copy of the player under a path of its own: the recorder matches quitting programs by
    // their identity (here the program's path), and other players on this machine may quit too.
    const QString dir = mDir + "/bin";
    QDir().mkpath(dir);
    const QString program = dir + "/paplay";
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/pacat"), program));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    plat::ProcessNotifier *notifier = plat::ProcessNotifier::sharedNotifier();
    // The launches are awaited here, before any recorder watches for its application.
    const auto watching = notifier->watch();
    QString identifier;
    int seenPid = 0;
    plat::ObserverGuard launched(notifier->notificationCenter(),
                                 notifier->notificationCenter().addObserver(
                                     plat::kProcessDidLaunchNotification, notifier,
                                     [&](const plat::Notification &n) {
                                         if (n.userInfo.value(plat::kAppProcessIdentifier).toInt() == seenPid)
                                             identifier = n.userInfo.value(plat::kAppBundleIdentifier).toString();
                                     }));

    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording ? "recording" : "play-through");
        Sink out(recording ? "pb_quit_rec" : "pb_quit_pt");
        defaults().setValue(kOVLPlayThruDeviceUIDKey, QString::fromStdString(out.name));
        auto app = std::make_unique<Player>(toneFile(500, 120, 16383), "test", program);
        seenPid = app->pid;
        identifier.clear();
        ASSERT_TRUE(test::runUntil([&] { return !identifier.isEmpty(); }, kWait));
        ASSERT_TRUE(identifier.endsWith("/paplay")) << identifier.toStdString();
        OVLAudioRecorder r({QVariantMap{{"InputType", "KEXT"}, {"BundleID", identifier}, {"PID", app->pid}}},
                           false, false);
        r.setBaseRecordingPath(mDir + (recording ? "/Quit.aiff" : "/QuitPreview.aiff"));
        r.setSettings(aacSettings());
        FinishWatch watch(&r);
        if (recording) {
            ASSERT_EQ(r.startRecording(), 0);
            ASSERT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() >= int64_t(kRate); }, kWait));
        } else {
            r.setPreviewMode(OVLPreviewMode::PlayThrough);
            ASSERT_TRUE(r.isPlayingThru());
            ASSERT_TRUE(out.waitForTone(500));
        }

        // Another program quitting: its end is announced, and nothing changes.
        QProcess other;
        other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(other.waitForStarted());
        const int otherPid = int(other.processId());
        seenPid = otherPid;
        identifier.clear();
        ASSERT_TRUE(test::runUntil([&] { return !identifier.isEmpty(); }, kWait)) << "the notifier saw it start";
        int otherEnded = 0;
        plat::ObserverGuard ended(notifier->notificationCenter(),
                                  notifier->notificationCenter().addObserver(
                                      plat::kProcessDidTerminateNotification, notifier,
                                      [&](const plat::Notification &n) {
                                          otherEnded += n.userInfo.value(plat::kAppProcessIdentifier).toInt() == otherPid;
                                      }));
        other.kill();
        other.waitForFinished();
        ASSERT_TRUE(test::runUntil([&] { return otherEnded > 0; }, kWait));
        EXPECT_EQ(r.isRecording(), recording);
        EXPECT_EQ(r.isPlayingThru(), !recording);

        app.reset(); // the captured player quits
        if (recording) {
            ASSERT_TRUE(watch.wait()) << "the recording ended";
            EXPECT_FALSE(r.isRecording());
            const QVariantList entries = r.recordedFiles();
            ASSERT_EQ(entries.size(), 1);
            const QString file = OVLAudioRecorder::fileRefOfEntry(entries[0].toMap(), "original")->path();
            EXPECT_NEAR(probeDuration(file), double(r.totalSamplesCaptured()) / kRate, 2048 / kRate + 0.0005);
        } else {
            EXPECT_TRUE(test::runUntil([&] { return r.previewMode() == OVLPreviewMode::None; }, kWait))
                << "the preview ended";
            EXPECT_TRUE(out.waitForTone(500, false));
        }
    }
}
