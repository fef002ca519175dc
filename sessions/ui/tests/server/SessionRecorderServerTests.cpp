// Session recordings from real sources of the private sound server into the folder-backed
// library, checked with ffprobe and ffmpeg: timed runs, splits, free space, scripted paths,
// processors, device gain and markers.
#include "OVLAudioInput.h"
#include "OVLConverterThread.h"
#include "OVLFolderLibraryDouble.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "SessionLibraryTest.h"
#include "QVSessionRecorder.h"
#include "QVUtils.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "rs_deviceMgr.h"

#include "NotificationCenter.h"
#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <sys/xattr.h>

namespace {

using namespace std::chrono_literals;
namespace test = plat::test;

// Generous, since a wait can span a whole recording, its encoding and the hand-off to the library.
constexpr auto kWait = 120000ms;

using plat::test::writeFile;
using plat::test::toneFile;
using plat::test::probeDuration;

// The file decoded to mono 48 kHz floats by ffmpeg.
std::vector<float> decode(const QString &path)
{
    QByteArray out;
    std::vector<float> x;
    // The trailing "-" sends the raw samples to standard output, where they are collected in
    // memory. When the tool fails the result is empty, so callers check the size before measuring.
    if (!test::runTool("ffmpeg", {"-v", "error", "-i", path, "-ac", "1", "-ar", "48000", "-f", "f32le", "-"}, &out))
        return x;
    // The division drops an incomplete last sample: 10 bytes give 2 floats.
    x.resize(size_t(out.size()) / sizeof(float));
    if (!x.empty())
        memcpy(x.data(), out.constData(), x.size() * sizeof(float));
    return x;
}

// RMS amplitude of the first channel band-passed by sox; -1 when sox fails.
double soxBandRms(const QString &wav, const char *band)
{
    // "-n" discards the audio, and "stat" writes its figures to standard error, hence the
    // redirection. The path stands in single quotes, so it must not contain one itself.
    const std::string out = test::shellOutput("sox '" + wav.toStdString() + "' -n remix 1 sinc " + band + " stat 2>&1");
    const size_t at = out.find("RMS     amplitude:");
    // 18 is the length of the label "RMS     amplitude:" with its five spaces; atof() skips the
    // blanks that follow it.
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 18);
}

// One second-generation receiver whose reports are kept.
struct OneReceiver : RadioTransport {
    struct Device : RadioHIDDevice {
        // The list belongs to the test and is only pointed to, so it has to live until the manager
        // that owns this transport is removed.
        explicit Device(QList<QByteArray> *r) : reports(r) {}
        int write(const uint8_t *data, size_t length) override
        {
            // The first byte is left out of the kept copy: the seven bytes in the expected lists
            // below come from writes of eight.
            reports->append(QByteArray(reinterpret_cast<const char *>(data + 1), int(length - 1)));
            return int(length);
        }
        int read(uint8_t *, size_t, int) override { return 0; }
        QList<QByteArray> *reports;
    };
    explicit OneReceiver(QList<QByteArray> *r) : reports(r) {}
    std::vector<RadioHIDInfo> present() override { return {RadioHIDInfo{"/sys/rx", "/dev/rx", 16}}; }
    std::unique_ptr<RadioHIDDevice> open(const RadioHIDInfo &) override { return std::make_unique<Device>(reports); }
    // Claims to watch but never reports an arrival, so the receiver must be there from the start
    // through present().
    bool watch(Arrived, Left) override { return true; }
    QList<QByteArray> *reports;
};

// Hears the delegate messages and the base's finish notice in the order they come.
struct Events : QVSessionRecorderDelegate {
    // Registers for both channels at once. Both write into one list, which is what makes their
    // relative order testable.
    explicit Events(QVSessionRecorder *r) : recorder(r)
    {
        r->setDelegate(this);
        auto &c = plat::NotificationCenter::defaultCenter();
        guard = plat::ObserverGuard(c, c.addObserver(kOVLAudioRecorderFinishedNotification, r,
                                                     [this](const plat::Notification &) { heard << "notification"; }));
    }
    // The recorder would otherwise keep a pointer to a destroyed delegate. It also means the
    // recorder must outlive this object, so tests declare the recorder first.
    ~Events() override { recorder->setDelegate(nullptr); }
    void sessionRecorderStarted(QVSessionRecorder *) override { heard << "started"; }
    void sessionRecorderFinished(QVSessionRecorder *) override { heard << "finished"; }
    // Waits for the notice, not for "finished", because the notice comes last. The list is never
    // cleared, so one object serves one recording: a second wait would return at once.
    bool waitFinished() { return test::runUntil([&] { return heard.contains("notification"); }, kWait); }
    QVSessionRecorder *recorder;
    QStringList heard;
    plat::ObserverGuard guard;
};

// Sorted by name and without folders. A folder that does not exist gives an empty list.
QStringList filesIn(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList({pattern}, QDir::Files, QDir::Name);
}

class SessionRecorderServer : public SessionLibraryTest {
protected:
    // MP3 (the default format) from the given sources.
    static QVSession::Ptr session(const QVariantList &sources)
    {
        // The new session is emptied so that it holds exactly the given sources, in order.
        auto s = QVSession::create();
        s->clearSources();
        for (const QVariant &v : sources)
            s->addSource(v.toMap());
        s->setRecordLosslessBacking(false);
        s->setOpenFile(false);
        s->setPrefix("Take");
        s->setIncludePrefix(true);
        return s;
    }
    static QVariantMap device(const QString &uid, const QVariantMap &options = {})
    {
        QVariantMap m{{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0}};
        // The "Options" key is left out altogether when there are none.
        if (!options.isEmpty())
            m.insert("Options", options);
        return m;
    }
    static QVariantMap application(int pid) { return {{"InputType", "KEXT"}, {"PID", pid}}; }

};

} // namespace

// Armed from now + 1 s to now + 4 s, a session records a player (by process number) and the
// "mic" source into the library: the session goes recording, stopping, idle; the delegate hears
// the end before the recorder's notice; the file holds about 3 s of the tone with its meta list.
TEST_F(SessionRecorderServer, TimedRunRecordsIntoTheLibrary)
{
    devtest::Player player(toneFile(1000, 60, 12000), "test", "sessrec1k");
    // The recording selects the player by process number, so its stream should be on the server
    // before the run begins.
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    auto s = session({application(player.pid), device("mic")});
    QList<uint32_t> statuses;
    // Connected before the recorder exists, so no status change is missed. A repeat of the last
    // status is dropped, which leaves only real transitions in the list.
    QObject::connect(s.get(), &QVSession::valueChanged, [&](const QString &key) {
        if (key == "status" && (statuses.isEmpty() || statuses.last() != s->status()))
            statuses << s->status();
    });
    // Both dates derive from this one reading, so the later comparisons can be exact.
    const QDateTime now = QDateTime::currentDateTime();
    auto r = QVSessionRecorder::create(s, now.addSecs(1), now.addSecs(4), false, false);
    ASSERT_TRUE(r);
    Events events(r.get());
    // Giving dates is enough to arm the recorder; startRecording() is not called in this test.
    EXPECT_EQ(r->currentState(), uint32_t(kQVSessionRecorderStatePending));
    EXPECT_TRUE(r->isRecordPending());
    ASSERT_TRUE(test::runUntil([&] { return r->isRecording(); }, kWait));
    EXPECT_FALSE(r->isRecordPending()) << "the start is no longer pending once it has happened";
    // Armed dates cannot change while recording.
    r->setStartDate(now.addSecs(3600));
    // The setters are ignored silently during a recording, so the old dates must still read back.
    r->setEndDate(now.addSecs(3600));
    EXPECT_EQ(r->startDate(), now.addSecs(1));
    EXPECT_EQ(r->endDate(), now.addSecs(4));
    EXPECT_FALSE(mLibrary->reservedNames().isEmpty()) << "the file's name is reserved while recording";
    ASSERT_TRUE(events.waitFinished());
    EXPECT_EQ(events.heard, (QStringList{"started", "finished", "notification"}));
    // The numbers are the session's status values: 2 recording, 3 stopping, 0 idle.
    EXPECT_EQ(statuses, (QList<uint32_t>{2, 3, 0}));
    EXPECT_TRUE(mLibrary->reservedNames().isEmpty());

    const QStringList files = filesIn(mLibraryPath, "*.original.mp3");
    ASSERT_EQ(files.size(), 1);
    const QString file = mLibraryPath + "/" + files.first();
    EXPECT_EQ(mLibrary->notedFiles(), QStringList{file});
    // The bytes the last converter's first writer wrote stay readable after the recording.
    EXPECT_GT(r->amountWritten(), 0);
    // The file may be larger than the writer's count, but never smaller.
    EXPECT_LE(r->amountWritten(), QFileInfo(file).size());
    const double seconds = probeDuration(file);
    // Wide limits around the nominal 3 s leave room for a slow start or stop of the streams.
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 6.0);
    const std::vector<float> x = decode(file);
    ASSERT_GT(x.size(), size_t(48000));
    // The half second around the middle is measured, away from the edges of the take. With more
    // than 48000 samples mid is at least 24000, so mid - 12000 cannot wrap below zero.
    const size_t mid = x.size() / 2;
    EXPECT_GT(test::toneLevelDb(x, mid - 12000, mid + 12000, 1000, 48000), -30);
    // 440 Hz is the counter-check: a high level there would mean noise or distortion, not the
    // player's tone.
    EXPECT_LT(test::toneLevelDb(x, mid - 12000, mid + 12000, 440, 48000), -50);
    // sox, on a WAVE copy, agrees: the 1 kHz band carries the signal, a band below it nothing.
    const QString wav = mRoot + "/check.wav";
    ASSERT_TRUE(test::runTool("ffmpeg", {"-v", "error", "-y", "-i", file, wav}));
    EXPECT_GT(soxBandRms(wav, "800-1200"), 0.05);
    EXPECT_LT(soxBandRms(wav, "300-600"), 0.01);

    // The meta list lies beside the audio file under the same base name, and the recording's
    // values are in its "User" dictionary.
    const QVariantMap meta = plat::readPropertyListFile(mLibraryPath + "/" + OVLLibrary::baseNameOfName(files.first()) + ".meta.plist").toMap().value("User").toMap();
    EXPECT_NEAR(meta.value("duration").toDouble(), r->duration(), 0.05);
    const QVariantMap editor = meta.value("AudioFileEditorSettings").toMap();
    EXPECT_EQ(editor.value("Tags").toMap().value("encoder"), "Quavix Studio");
    // Two copies of one value within the same list, hence the far tighter tolerance than the 0.05
    // s allowed against the recorder.
    EXPECT_NEAR(editor.value("duration").toDouble(), meta.value("duration").toDouble(), 1e-6);
    EXPECT_TRUE(mApp.opened.isEmpty()) << "the session does not ask to open its recordings";
}

// Split by duration: later files take the first one's base name plus "_split", each reserved
// while recording and all released after; the recording's files are all handed over.
TEST_F(SessionRecorderServer, DurationSplitsNameTheirFilesAfterTheFirst)
{
    devtest::Player player(toneFile(1000, 60, 12000), "test", "sessrecsplit");
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    auto s = session({application(player.pid)});
    s->setSplitMethod(QVSession::SplitByDuration);
    // One second per file, so three files come about after little more than two seconds.
    s->setSplitOptions(QVariantMap{{"duration", 1.0}});
    auto r = QVSessionRecorder::create(s, {}, {}, false, false);
    Events events(r.get());
    // No dates were given, so the recording has to be started by hand.
    ASSERT_EQ(r->startRecording(), 0);
    ASSERT_TRUE(test::runUntil([&] { return r->recordedFiles().size() >= 3; }, kWait));
    // Read before stop(), because the names are released by the end of the recording.
    const QStringList reserved = mLibrary->reservedNames();
    r->stop();
    ASSERT_TRUE(events.waitFinished());
    EXPECT_TRUE(mLibrary->reservedNames().isEmpty());

    const QVariantList entries = r->recordedFiles();
    ASSERT_GE(entries.size(), 3);
    const QString first = OVLLibrary::baseName(OVLAudioRecorder::fileRefOfEntry(entries[0].toMap(), "original"));
    EXPECT_TRUE(reserved.contains(first));
    QStringList expected{first, first + "_split"};
    // Four files are expected as "X", "X_split", "X_split 1" and "X_split 2": the first split has
    // no number, and counting starts with the second.
    for (int i = 1; i < entries.size() - 1; ++i)
        expected << first + "_split " + QString::number(i);
    QStringList names;
    for (const QVariant &e : entries)
        names << OVLLibrary::baseName(OVLAudioRecorder::fileRefOfEntry(e.toMap(), "original"));
    EXPECT_EQ(names, expected.mid(0, names.size()));
    // Checked in this direction only, since another split may have followed after the reserved
    // names were read.
    for (const QString &n : reserved)
        EXPECT_TRUE(names.contains(n)) << n.toStdString();
    EXPECT_EQ(mLibrary->notedFiles().size(), entries.size());
}

// Space running out mid-recording stops it at the next check; what was written is handed over.
TEST_F(SessionRecorderServer, SpaceRunningOutStopsAndHandsTheFilesOver)
{
    auto s = session({device("mic")});
    auto r = QVSessionRecorder::create(s, {}, {}, false, false);
    Events events(r.get());
    ASSERT_EQ(r->startRecording(), 0);
    // Some audio has to be captured first, so that there is a file to hand over when the space
    // runs out.
    ASSERT_TRUE(test::runUntil([&] { return r->totalSamplesCaptured() > 24000; }, kWait));
    r->checkDiskSpace();
    EXPECT_TRUE(r->isRecording()) << "space is left";
    // Only the library's answer changes; the real disk is not filled.
    mLibrary->setFreeBytesForTesting(0);
    r->checkDiskSpace();
    // The check itself ends the recording, so this holds without running the event loop. The
    // session stays in Stopping until the finish notice and is Idle after it.
    EXPECT_FALSE(r->isRecording());
    EXPECT_EQ(s->status(), uint32_t(QVSession::Stopping));
    ASSERT_TRUE(events.waitFinished());
    EXPECT_EQ(s->status(), uint32_t(QVSession::Idle));
    EXPECT_EQ(mLibrary->notedFiles().size(), 1);
    // A new start is refused while the library is full.
    EXPECT_EQ(r->startRecording(), kQVLibraryNoSpaceErr);
}

// A base recorder that cannot start stores its status in the session, asked directly or by timer.
TEST_F(SessionRecorderServer, UnknownDevicesFailIntoTheSession)
{
    auto s = session({device("qv-no-such-device")});
    auto r = QVSessionRecorder::create(s, {}, {}, false, false);
    // Kept for the second half of the test, where the timer's path must store the very same error.
    const OSStatus status = r->startRecording();
    EXPECT_NE(status, 0);
    EXPECT_EQ(s->status(), uint32_t(QVSession::Failed));
    EXPECT_EQ(s->error().code, status);

    auto timed = session({device("qv-no-such-device")});
    // With a start date of now the recorder starts itself from the event loop. No caller gets a
    // return value there, so the session is the only place to learn of the failure.
    auto t = QVSessionRecorder::create(timed, QDateTime::currentDateTime(), {}, false, false);
    ASSERT_TRUE(test::runUntil([&] { return timed->status() == QVSession::Failed; }, kWait));
    EXPECT_EQ(timed->error().code, status);
}

// A scripted recording with a path writes there, outside the library, is not handed over or
// opened, and leaves no path behind. A library recording that asks to be opened is, and its
// post-processor runs a second after the hand-off.
TEST_F(SessionRecorderServer, ScriptedPathsAndPostProcessors)
{
    // The script appends to this log each time it runs, so the file's existence tells that the
    // post-processor was started.
    const QString log = mRoot + "/post.log";
    const QString script = mRoot + "/bin/post-processor";
    writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + log.toUtf8() + "'\n", true);
    // XDG_DATA_HOME was pointed into the scratch folder by the fixture, so the application is
    // found there by its identifier without touching the user's own entries.
    writeFile(qEnvironmentVariable("XDG_DATA_HOME") + "/applications/org.example.PostProc.desktop",
              "[Desktop Entry]\nType=Application\nName=PostProc\nExec=" + script.toUtf8() + " %f\n");
    const QString cue = mRoot + "/post-cue.txt";
    writeFile(cue, "cue");

    auto s = session({device("mic")});
    s->setOpenFile(true);
    s->setPostProcessor(cue);
    s->setPostProcessorApp("org.example.PostProc");
    auto r = QVSessionRecorder::create(s, {}, {}, true, false);
    {
        // The inner block ends this object before the second recording gets its own. Its
        // destructor clears the delegate, so it must run before the next one registers.
        Events events(r.get());
        const QString outside = mRoot + "/Scripted/Take.mp3";
        QDir().mkpath(mRoot + "/Scripted");
        r->setScripted(true);
        // The path holds for one recording only: it is empty again after stop(), and the scripted
        // flag is off after the finish. The same recorder's next take therefore goes to the
        // library.
        r->setTempRecordingPath(outside);
        ASSERT_EQ(r->startRecording(), 0);
        ASSERT_TRUE(test::runUntil([&] { return r->totalSamplesCaptured() > 24000; }, kWait));
        r->stop();
        EXPECT_TRUE(r->tempRecordingPath().isEmpty());
        ASSERT_TRUE(events.waitFinished());
        EXPECT_EQ(filesIn(mRoot + "/Scripted", "*.mp3").size(), 1);
        // Nothing at all may be left in the library, neither a meta list nor an empty file.
        EXPECT_TRUE(filesIn(mLibraryPath, "*").isEmpty());
        EXPECT_TRUE(mLibrary->notedFiles().isEmpty());
        EXPECT_TRUE(mApp.opened.isEmpty());
        EXPECT_TRUE(r->baseRecordingPath().isEmpty());
        EXPECT_FALSE(r->scripted());
        // The post-processor belongs to the session, scripted or not.
        ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(log); }, kWait));
        // Removed so that a log seen later can only come from the second recording.
        QFile::remove(log);
    }
    Events events(r.get());
    ASSERT_EQ(r->startRecording(), 0);
    ASSERT_TRUE(test::runUntil([&] { return r->totalSamplesCaptured() > 24000; }, kWait));
    r->stop();
    ASSERT_TRUE(events.waitFinished());
    EXPECT_TRUE(r->isPostProcessorTimerArmed()) << "the post-processor waits a second";
    // Checked right after the finish notice, while the one-second timer is still running; another
    // wait in between would make this fail.
    EXPECT_FALSE(QFileInfo::exists(log));
    const QStringList files = filesIn(mLibraryPath, "*.original.mp3");
    ASSERT_EQ(files.size(), 1);
    // The library's file is opened, and only that one: the scripted take added nothing to this
    // list.
    EXPECT_EQ(mApp.opened, QStringList{mLibraryPath + "/" + files.first()});
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(log); }, kWait));
    EXPECT_FALSE(r->isPostProcessorTimerArmed());
}

// Device options: the gain in dB reaches the source ("Default Device" is the current default
// input); markers fall at the captured frames in the encoder's rate, named from 1.
TEST_F(SessionRecorderServer, DeviceGainAndMarkers)
{
    // Its monitor becomes the default source, so the gain for "Default Device" lands on a
    // different source than "mic" and the two can be told apart.
    devtest::NullSink other("sink_name=sessrec_gain rate=44100 channels=1");
    const std::string previousDefault = devtest::sh("pactl get-default-source");
    devtest::sh("pactl set-default-source sessrec_gain.monitor");
    // The unknown third device must not keep the other two from getting their gain.
    auto s = session({device("mic", {{"Gain", -6.0}}), device(QV_DEFAULT_DEVICE_UID, {{"Gain", -12.0}}),
                      device("qv-no-such-device", {{"Gain", -3.0}})});
    auto r = QVSessionRecorder::create(s, {}, {}, false, false);
    Events events(r.get());
    // The options are applied at once, without a recording being started.
    r->setSourceOptions();
    EXPECT_NE(devtest::sh("pactl get-source-volume mic").find("-6.00 dB"), std::string::npos)
        << devtest::sh("pactl get-source-volume mic");
    EXPECT_NE(devtest::sh("pactl get-source-volume sessrec_gain.monitor").find("-12.00 dB"), std::string::npos)
        << devtest::sh("pactl get-source-volume sessrec_gain.monitor");
    // The default belongs to the whole server, so it is put back for later tests. The checks above
    // are EXPECTs, so a failing one does not skip this line.
    devtest::sh("pactl set-default-source '" + previousDefault + "'");

    auto marked = session({device("mic")});
    auto m = QVSessionRecorder::create(marked, {}, {}, false, false);
    Events markedEvents(m.get());
    ASSERT_EQ(m->startRecording(), 0);
    ASSERT_TRUE(test::runUntil([&] { return m->samplesCaptured() > 4800; }, kWait));
    AudioStreamBasicDescription encoded{};
    ASSERT_EQ(m->currentConverter()->encoders().front()->getOutputDescription(&encoded), 0);
    // Markers count in the encoder's frames, not the input's. With input at 48000 Hz and an
    // encoder at 44100 Hz the ratio is 0.91875, so captured frame 4800 becomes 4410.
    const double ratio = encoded.mSampleRate / m->audioInput()->outputDescription().mSampleRate;
    for (int i = 0; i < 2; ++i) {
        // Capture goes on while the marker is set, so its exact frame is unknown. The counts read
        // just before and after it give the limits.
        const int64_t before = m->samplesCaptured();
        m->addMarkerNow();
        const int64_t after = m->samplesCaptured();
        ASSERT_EQ(m->markers().size(), size_t(i + 1));
        EXPECT_EQ(m->markers().back()->name(), QStringLiteral("Marker %1").arg(i + 1));
        EXPECT_GE(m->markers().back()->location(), int64_t(double(before) * ratio));
        EXPECT_LE(m->markers().back()->location(), int64_t(double(after) * ratio));
        // Moves on by a further 4800 frames, so the second marker gets a place of its own.
        ASSERT_TRUE(test::runUntil([&] { return m->samplesCaptured() > after + 4800; }, kWait));
    }
    EXPECT_EQ(m->serializableMarkers().size(), 2);
    // The markers also have to reach the meta data that is stored with the file.
    EXPECT_EQ(m->metaDictionary().value("AudioFileEditorSettings").toMap().value("Markers").toList().size(), 2);
    m->stop();
    ASSERT_TRUE(markedEvents.waitFinished());
}

// A device source whose sound server source is described as the receiver tunes the receiver
// from its options (band 2 AM, else FM); a missing or unreadable frequency or band, or a source
// that is not the receiver, leaves it untuned.
TEST_F(SessionRecorderServer, RadioSourcesTuneTheReceiver)
{
    const std::string module = devtest::sh("pactl load-module module-null-source source_name=sessrec_shark description=RadioSHARK");
    ASSERT_FALSE(module.empty());
    // The server's new source becomes known with a delay. Without the wait the first case could be
    // taken for an ordinary device and left untuned.
    ASSERT_TRUE(test::runUntil([] { return rs_deviceMgr::isDeviceUIDRadioShark("sessrec_shark"); }, kWait));
    EXPECT_FALSE(rs_deviceMgr::isDeviceUIDRadioShark("mic"));
    // Declared before the managers that write into it, which are removed before it goes out of
    // scope.
    QList<QByteArray> reports;
    rs_deviceMgr::installSharedManager(std::make_unique<OneReceiver>(&reports));
    // Each case lists the exact reports expected. A tuned source sends the same report twice, band
    // 7 gives the bytes of the FM case, and an empty list means that nothing was written.
    const struct {
        const char *what;
        QVariantList sources;
        QList<QByteArray> sent;
    } cases[] = {
        {"FM", {device("sessrec_shark", {{"Frequency", 94.1}, {"Band", 1}})},
         {QByteArray::fromHex("81075733040028"), QByteArray::fromHex("81075733040028")}},
        {"AM", {device("sessrec_shark", {{"Frequency", 1180}, {"Band", 2}})},
         {QByteArray::fromHex("81521CF3360024"), QByteArray::fromHex("81521CF3360024")}},
        {"any other band is FM", {device("sessrec_shark", {{"Frequency", 94.1}, {"Band", 7}})},
         {QByteArray::fromHex("81075733040028"), QByteArray::fromHex("81075733040028")}},
        {"no band", {device("sessrec_shark", {{"Frequency", 94.1}})}, {}},
        {"no frequency", {device("sessrec_shark", {{"Band", 1}})}, {}},
        {"NaN", {device("sessrec_shark", {{"Frequency", std::nan("")}, {"Band", 1}})}, {}},
        {"not a number", {device("sessrec_shark", {{"Frequency", "loud"}, {"Band", 1}})}, {}},
        {"another device", {device("mic", {{"Frequency", 94.1}, {"Band", 1}})}, {}},
        {"unknown device", {device("qv-no-such-device", {{"Frequency", 94.1}, {"Band", 1}})}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The transport and its list serve all the cases, so what an earlier one sent has to go
        // first.
        reports.clear();
        auto r = QVSessionRecorder::create(session(c.sources), {}, {}, false, false);
        r->setSourceOptions();
        EXPECT_EQ(reports, c.sent);
    }
    // Without a receiver plugged in the source records untuned.
    rs_deviceMgr::installSharedManager(nullptr);
    // Cleared after the old manager is gone, so that only reports from the run without a receiver
    // can count.
    reports.clear();
    // Differs from its base in one point: it lists no receiver, so there is none to open.
    struct NoReceiver : OneReceiver {
        using OneReceiver::OneReceiver;
        std::vector<RadioHIDInfo> present() override { return {}; }
    };
    rs_deviceMgr::installSharedManager(std::make_unique<NoReceiver>(&reports));
    auto r = QVSessionRecorder::create(session({device("sessrec_shark", {{"Frequency", 94.1}, {"Band", 1}})}), {}, {}, false, false);
    r->setSourceOptions();
    EXPECT_TRUE(reports.isEmpty());
    // Removes the transport while the list it points to still exists.
    rs_deviceMgr::installSharedManager(nullptr);
    devtest::sh("pactl unload-module " + module);
}

// A source application given by its desktop entry is started and reported once it runs; its
// audio, and all application audio, then record into the library.
TEST_F(SessionRecorderServer, SourceApplicationsStartAndRecord)
{
    const QString script = mRoot + "/bin/tone-player";
    // "exec" replaces the shell with paplay, so the started process is itself the one that plays.
    // The client name makes its stream easy to find on the server.
    writeFile(script, "#!/bin/sh\nexec paplay --client-name=sessrec-app -d test '" + toneFile(1000, 60, 12000).toUtf8() + "'\n", true);
    writeFile(qEnvironmentVariable("XDG_DATA_HOME") + "/applications/org.example.TonePlayer.desktop",
              "[Desktop Entry]\nType=Application\nName=TonePlayer\nExec=" + script.toUtf8() + "\n");
    struct Waiting : QVSessionRecorderDelegate {
        void sessionRecorderAppsDidLaunch(QVSessionRecorder *, bool launched) override { answers << launched; }
        QList<bool> answers;
    } waiting;
    auto byApp = session({QVariantMap{{"InputType", "KEXT"}, {"BundleID", "org.example.TonePlayer"}}});
    auto r = QVSessionRecorder::create(byApp, {}, {}, false, false);
    // False means that the application is not running yet and the answer will come through the
    // delegate.
    EXPECT_FALSE(r->launchSourceApps(&waiting));
    ASSERT_TRUE(test::runUntil([&] { return !waiting.answers.isEmpty(); }, kWait));
    // Exactly one answer is expected, not one for each check made while waiting.
    EXPECT_EQ(waiting.answers, QList<bool>{true});
    // Running now: nothing to wait for.
    EXPECT_TRUE(r->launchSourceApps(&waiting));
    // A running process need not have opened its stream yet. "grep -c" prints 0 when no line
    // matches.
    ASSERT_TRUE(test::runUntil([&] { return devtest::sh("pactl list sink-inputs | grep -c sessrec-app") != "0"; }, kWait));

    // Two ways to the same tone: the one application, then all application audio.
    for (const char *bundle : {"org.example.TonePlayer", "AllAudio"}) {
        SCOPED_TRACE(bundle);
        // Empties the library so that the count of one file holds for the second round too.
        for (const QString &f : filesIn(mLibraryPath, "*"))
            QFile::remove(mLibraryPath + "/" + f);
        auto s = session({QVariantMap{{"InputType", "KEXT"}, {"BundleID", bundle}}});
        auto rec = QVSessionRecorder::create(s, {}, {}, false, false);
        Events events(rec.get());
        ASSERT_EQ(rec->startRecording(), 0);
        // The second condition ends the wait early if the recording stops by itself; the checks on
        // the file then show what is missing.
        ASSERT_TRUE(test::runUntil([&] { return rec->totalSamplesCaptured() > 96000 || !rec->isRecording(); }, kWait));
        rec->stop();
        ASSERT_TRUE(events.waitFinished());
        const QStringList files = filesIn(mLibraryPath, "*.original.mp3");
        ASSERT_EQ(files.size(), 1);
        const std::vector<float> x = decode(mLibraryPath + "/" + files.first());
        ASSERT_GT(x.size(), size_t(48000));
        // As in the timed run, the check above on the sample count keeps this window inside the
        // take.
        const size_t mid = x.size() / 2;
        EXPECT_GT(test::toneLevelDb(x, mid - 12000, mid + 12000, 1000, 48000), -30);
    }
    QVUtils::quitApplicationsWithBundleIdentifier("org.example.TonePlayer");
    // Waits until the stream is really gone, so that the tone cannot leak into a later recording
    // of all application audio.
    EXPECT_TRUE(test::runUntil([&] { return devtest::sh("pactl list sink-inputs | grep -c sessrec-app") == "0"; }, kWait));
}

// The application that opens a session's recordings gives them its creator code.
TEST_F(SessionRecorderServer, RecordingsTakeTheOpeningApplicationsCreatorCode)
{
    const QString entry = qEnvironmentVariable("XDG_DATA_HOME") + "/applications/org.example.Opener.desktop";
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=Opener\nExec=/bin/true %f\n");
    // The code is kept as an extended attribute on the desktop entry. Not every file system
    // supports these, so the test is skipped where it cannot be set.
    if (::setxattr(QFile::encodeName(entry).constData(), "user.com.vevozeder.creator", "qVxa", 4, 0) != 0)
        GTEST_SKIP() << "the scratch folder keeps no user attributes";
    auto s = session({device("mic")});
    // Only the application is named; opening stays switched off by session(). The file takes the
    // code all the same.
    s->setOpenWithApp("org.example.Opener");
    auto r = QVSessionRecorder::create(s, {}, {}, false, false);
    Events events(r.get());
    ASSERT_EQ(r->startRecording(), 0);
    ASSERT_TRUE(test::runUntil([&] { return r->totalSamplesCaptured() > 24000; }, kWait));
    r->stop();
    ASSERT_TRUE(events.waitFinished());
    const QStringList files = filesIn(mLibraryPath, "*.original.mp3");
    ASSERT_EQ(files.size(), 1);
    char code[4] = {};
    // getxattr() returns the number of bytes read, so 4 confirms that the attribute exists and has
    // its full length.
    EXPECT_EQ(::getxattr(QFile::encodeName(mLibraryPath + "/" + files.first()).constData(),
                         "user.com.vevozeder.creator", code, sizeof code), 4);
    // The array has no terminating zero, so the length has to be given.
    EXPECT_EQ(QByteArray(code, 4), "qVxa");
}
