// The recording road end to end against the private sound server: capture engine, recorder,
// scratch files, converter threads, encoders and files, checked with ffprobe and ffmpeg. Test
// signals are played by paplay into null sinks whose monitors are recorded.
#include "AudioFileLavf.h"
#include "AudioHardware.h"
#include "Defaults.h"
#include "MainThread.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorder.h"
#include "OVLConverterThread.h"
#include "ProcessNotifier.h"
#include "ProcessTable.h"
#include "QVIdentity.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <optional>
#include <tuple>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using devtest::sh;
namespace test = plat::test;

namespace {

constexpr double kRate = 48000;

// A 16-bit stereo WAVE file at 48 kHz whose samples come from gen(frame) (left, right).
QString writeWav(const QString &name, double seconds, const std::function<std::pair<double, double>(uint32_t)> &gen)
{
    const QString path = test::scratchDir() + "/" + name + ".wav";
    const uint32_t frames = uint32_t(seconds * kRate);
    std::vector<int16_t> samples(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        auto [l, r] = gen(i);
        samples[2 * i] = int16_t(std::lround(std::clamp(l, -1.0, 1.0) * 32767));
        samples[2 * i + 1] = int16_t(std::lround(std::clamp(r, -1.0, 1.0) * 32767));
    }
    EXPECT_TRUE(test::writeWav16(path, int(kRate), 2, samples));
    return path;
}

std::pair<double, double> tone(uint32_t i, double hz, double amp = 0.5)
{
    const double v = amp * std::sin(2 * M_PI * hz * i / kRate);
    return {v, v};
}

struct Player : devtest::Player {
    Player(const QString &file, const std::string &sink) : devtest::Player(file, sink, "recordertest") {}
};

using Sink = devtest::ListenedSink;

// Waits until the player's audio is heard on the sink.
bool waitUntilHeard(const Sink &sink)
{
    return test::runUntil([&] { return sink.hearsSignal(); }, 60000ms);
}

using plat::test::probeDuration;

// The frames of a file's first audio track, from the track's own duration (the container's
// duration is rounded to its coarser movie time scale); -1 when unknown.
int64_t probeTrackFrames(const QString &path)
{
    const std::string out = sh("ffprobe -v error -select_streams a:0 -show_entries stream=time_base,duration_ts "
                               "-of csv=p=0 '" + path.toStdString() + "' 2>/dev/null");
    int num = 0, den = 0;
    long long ticks = 0;
    if (std::sscanf(out.c_str(), "%d/%d,%lld", &num, &den, &ticks) != 3 || num <= 0 || den <= 0)
        return -1;
    return std::llround(double(ticks) * num / den * kRate);
}

// A file's audio (or one track of it), mono float at 48 kHz.
std::vector<float> decodeMono(const QString &path, int track = -1)
{
    std::vector<float> samples;
    const std::string map = track < 0 ? std::string() : " -map 0:a:" + std::to_string(track);
    FILE *p = popen(("ffmpeg -v error -i '" + path.toStdString() + "'" + map +
                     " -ac 1 -ar 48000 -f f32le - 2>/dev/null").c_str(), "r");
    if (!p)
        return samples;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0)
        samples.insert(samples.end(), buf, buf + n);
    pclose(p);
    return samples;
}

double toneDb(const std::vector<float> &x, size_t from, size_t to, double hz)
{
    return test::toneLevelDb(x, from, std::min(to, x.size()), hz, kRate);
}

QVariantMap deviceSource(const QString &uid)
{
    return {{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0}};
}

QVariantMap formatSettings(uint32_t fileType, uint32_t formatID, uint32_t bitRate, int quality = -1)
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, fileType);
    d.mFormatID = formatID;
    d.mSampleRate = kRate;
    d.mChannelsPerFrame = 2;
    if (formatID == kAudioFormatMPEGLayer3)
        d.mFormatFlags = 2; // variable bit rate up to the bit rate given
    QVariantMap enc = OVLAudioConverter::dictionaryWithASBD(d);
    if (bitRate)
        enc.insert("bitRate", bitRate);
    if (quality >= 0)
        enc.insert("quality", quality);
    return {{"fileType", fileType}, {"encoderSettings", enc}};
}

QString freshDir()
{
    static int n = 0;
    const QString d = test::scratchDir() + QStringLiteral("/rec%1").arg(n++);
    QDir().mkpath(d);
    return d;
}

// Observes the finished notification; notes whether it came on the main thread.
struct FinishWatch {
    const OVLAudioRecorder *recorder;
    bool finished = false, onMain = false;
    plat::ObserverGuard guard;
    explicit FinishWatch(const OVLAudioRecorder *r) : recorder(r)
    {
        auto &c = plat::NotificationCenter::defaultCenter();
        guard = plat::ObserverGuard(c, c.addObserver(kOVLAudioRecorderFinishedNotification, r,
                                                     [this](const plat::Notification &) {
                                                         finished = true;
                                                         onMain = plat::isMainThread();
                                                     }));
    }
    bool wait(std::chrono::milliseconds t = 60000ms)
    {
        return test::runUntil([this] { return finished; }, t);
    }
};

QStringList filesOf(const QVariantList &entries, const char *key)
{
    QStringList out;
    for (const QVariant &v : entries)
        if (auto f = OVLAudioRecorder::fileRefOfEntry(v.toMap(), key))
            out << f->path();
    return out;
}

bool recordFrames(OVLAudioRecorder &r, int64_t frames, std::chrono::milliseconds timeout)
{
    return test::runUntil([&] { return r.totalSamplesCaptured() >= frames || !r.isRecording(); }, timeout);
}

// A copy of paplay under a name of its own, which a desktop entry of the given identifier runs;
// the entry is in the data folder for the object's life.
struct ProgramOfItsOwn {
    QString bin;
    QByteArray oldData;
    ProgramOfItsOwn(const QString &name, const QString &id)
    {
        bin = test::scratchDir() + "/" + name;
        QFile::remove(bin);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(sh("command -v paplay")), bin));
        EXPECT_TRUE(QFile::setPermissions(bin, QFile::permissions(bin) | QFileDevice::ExeOwner));
        const QString data = test::scratchDir() + "/" + name + "data";
        QDir().mkpath(data + "/applications");
        QFile desktop(data + "/applications/" + id + ".desktop");
        EXPECT_TRUE(desktop.open(QIODevice::WriteOnly));
        desktop.write("[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=" + name.toUtf8() + " %U\n");
        desktop.close();
        oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    }
    ~ProgramOfItsOwn() { qputenv("XDG_DATA_HOME", oldData); }
    ProgramOfItsOwn(const ProgramOfItsOwn &) = delete;
    ProgramOfItsOwn &operator=(const ProgramOfItsOwn &) = delete;
    std::unique_ptr<devtest::Player> play(const QString &file) const
    {
        return std::make_unique<devtest::Player>(file, "test", "recordertest", std::string(), bin.toStdString());
    }
};

// This process's application capture streams on the server: index -> corked.
std::map<int, bool> captureStreams()
{
    const std::string out = sh(R"(pactl list source-outputs | awk -v me='application.process.id = ")" +
                               std::to_string(getpid()) + R"("' '
        function out() { if (idx != "" && m && p) print idx, c }
        /^Source Output #/ { out(); idx = substr($3, 2); c = ""; m = 0; p = 0 }
        /^\tCorked: / { c = $2 }
        /media.name = "Application capture"/ { m = 1 }
        index($0, me) { p = 1 }
        END { out() }')");
    std::map<int, bool> streams;
    std::istringstream lines(out);
    int index = 0;
    std::string corked;
    while (lines >> index >> corked)
        streams[index] = corked == "yes";
    return streams;
}

class RecorderServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("XDG_CONFIG_HOME", (test::scratchDir() + "/config").toUtf8());
        std::signal(SIGXFSZ, SIG_IGN);
    }
};

} // namespace

TEST_F(RecorderServer, DeviceAndApplicationIntoAACWithLosslessCopy)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    Sink dev("rec_dev");
    const QString devTone = writeWav("dev1k", 30, [](uint32_t i) { return tone(i, 1000, 0.4); });
    const QString appTone = writeWav("app440", 30, [](uint32_t i) { return tone(i, 440, 0.4); });
    Player devPlayer(devTone, "rec_dev");
    Player appPlayer(appTone, "test");
    ASSERT_TRUE(waitUntilHeard(dev));
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(appPlayer.pid); }, 60000ms));

    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_dev.monitor"),
                        QVariantMap{{"InputType", "KEXT"}, {"PID", appPlayer.pid}}},
                       true, false);
    r.setBaseRecordingPath(dir + "/Take.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateRecording));
    ASSERT_TRUE(recordFrames(r, int64_t(20 * kRate), 60000ms));
    EXPECT_EQ(r.stop(), 0);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateFinishing));
    ASSERT_TRUE(watch.wait());
    EXPECT_TRUE(watch.onMain);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));

    const QVariantList entries = r.recordedFiles();
    ASSERT_EQ(entries.size(), 1);
    const QVariantMap e = entries[0].toMap();
    EXPECT_FALSE(e.value("split").toBool());
    EXPECT_EQ(filesOf(entries, "original"), QStringList{dir + "/Take.mov"});
    EXPECT_EQ(filesOf(entries, "cached"), QStringList{dir + "/Take.cached.m4a"});
    EXPECT_EQ(r.recordingsBaseName(), QString("Take"));
    // How much was captured depends on when the stop came; the files must hold exactly that.
    const int64_t captured = r.totalSamplesCaptured();
    const double seconds = captured / kRate;
    EXPECT_GE(seconds, 20.0);
    EXPECT_NEAR(e.value("duration").toDouble(), seconds, 0.5 / kRate);
    // AAC adds its priming and pads the last packet: at most one packet of 1024 frames each. The
    // container's duration is given in milliseconds.
    const double m4a = probeDuration(dir + "/Take.cached.m4a");
    EXPECT_GE(m4a, seconds - 0.0005);
    EXPECT_LE(m4a, seconds + 2048 / kRate + 0.0005);
    EXPECT_EQ(probeTrackFrames(dir + "/Take.mov"), captured) << "the lossless copy holds every frame";
    const std::vector<float> mix = decodeMono(dir + "/Take.cached.m4a");
    ASSERT_GT(mix.size(), size_t(10 * kRate));
    EXPECT_GT(toneDb(mix, size_t(5 * kRate), size_t(15 * kRate), 1000), -20);
    EXPECT_GT(toneDb(mix, size_t(5 * kRate), size_t(15 * kRate), 440), -20);
    // Two tracks in the lossless movie, each with its own source.
    EXPECT_EQ(sh("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 '" +
                 (dir + "/Take.mov").toStdString() + "'"),
              "alac\nalac");
}

// The take's clock runs from the press: while its files are being made (on a slow disk, up to
// seconds) the sources already keep what they capture, and the clock counts it.
TEST_F(RecorderServer, TheTakesClockRunsFromThePress)
{
    Sink dev("rec_clock");
    const QString devTone = writeWav("clock1k", 30, [](uint32_t i) { return tone(i, 1000, 0.4); });
    Player devPlayer(devTone, "rec_clock");
    ASSERT_TRUE(waitUntilHeard(dev));
    struct SlowFiles : OVLAudioRecorder {
        using OVLAudioRecorder::OVLAudioRecorder;
        double clockWhileMakingFiles = -1;
        QString nextOriginalPathWithExtension(const QString &extension, bool isSplit) override
        {
            if (clockWhileMakingFiles < 0) {
                // A disk that takes its time: until the sources have kept 0.3 s (or 20 s went by).
                const auto giveUp = std::chrono::steady_clock::now() + 20s;
                while (recordingTime() < 0.3 && std::chrono::steady_clock::now() < giveUp)
                    usleep(5000);
                clockWhileMakingFiles = recordingTime();
            }
            return OVLAudioRecorder::nextOriginalPathWithExtension(extension, isSplit);
        }
    };
    const QString dir = freshDir();
    SlowFiles r({deviceSource("rec_clock.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Clock.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    EXPECT_GE(r.clockWhileMakingFiles, 0.3) << "the clock stood still while the files were being made";
    ASSERT_TRUE(recordFrames(r, int64_t(1 * kRate), 60000ms));
    EXPECT_EQ(r.stop(), 0);
    ASSERT_TRUE(watch.wait());
}

namespace {
// Each file may take this much of the volume; past it the volume is full.
constexpr int64_t kRoomPerFile = 400 * 1024;
int reserveWithinRoom(int, int64_t length) { return length > kRoomPerFile ? ENOSPC : 0; }
} // namespace

TEST_F(RecorderServer, AFullDiskStopsTheRecordingSaysWhyAndLeavesPlayableFiles)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    Sink dev("rec_full");
    const QString devTone = writeWav("full1k", 60, [](uint32_t i) { return tone(i, 1000, 0.4); });
    Player devPlayer(devTone, "rec_full");
    ASSERT_TRUE(waitUntilHeard(dev));

    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_full.monitor")}, true, false);
    r.setBaseRecordingPath(dir + "/Full.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    plat::LavfMuxer::setReserver(reserveWithinRoom);
    ASSERT_EQ(r.startRecording(), 0);
    // Nobody stops it: the disk does.
    const bool finished = watch.wait(120000ms);
    plat::LavfMuxer::setReserver(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(r.failureStatus(), plat::kAudioFileDiskFullError);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    // Both files end where the disk did, each with its index.
    for (const QString &file : {dir + "/Full.mov", dir + "/Full.cached.m4a"}) {
        EXPECT_EQ(sh("ffmpeg -v error -xerror -i '" + file.toStdString() + "' -f null - 2>&1"), "") << file.toStdString();
        EXPECT_GT(probeDuration(file), 1.0) << file.toStdString();
        EXPECT_LE(QFileInfo(file).size(), kRoomPerFile) << file.toStdString();
    }

    // A recording stopped by its user is no failure.
    plat::LavfMuxer::setReserver(nullptr);
    r.setBaseRecordingPath(dir + "/Stopped.aiff");
    FinishWatch second(&r);
    ASSERT_EQ(r.startRecording(), 0);
    ASSERT_TRUE(recordFrames(r, int64_t(kRate), 60000ms));
    EXPECT_EQ(r.stop(), 0);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(r.failureStatus(), 0);
}

namespace {

// Every writer a recording can end up in, on a volume that fills up: the process's file-size
// limit stands for the volume (each file may grow to limitBytes).
struct FullVolumeCase {
    const char *name;
    uint32_t fileType;
    uint32_t formatID;
    uint32_t bitRate;
    bool lossless; // with its lossless original, a movie
    rlim_t limitBytes;
    uint32_t descriptionOf = 0; // the type whose default description the format starts from
};
const FullVolumeCase kFullVolumeCases[] = {
    {"AIFF", plat::fourcc("AIFF"), kAudioFormatLinearPCM, 0, false, 600000},
    {"AIFC", plat::fourcc("AIFC"), kAudioFormatLinearPCM, 0, false, 600000, plat::fourcc("AIFF")},
    {"WAVE", plat::fourcc("WAVE"), kAudioFormatLinearPCM, 0, false, 600000},
    {"CAF", plat::fourcc("caff"), kAudioFormatLinearPCM, 0, false, 600000, plat::fourcc("WAVE")},
    {"CAF Apple Lossless", plat::fourcc("caff"), kAudioFormatAppleLossless, 0, false, 300000},
    {"MP3", kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 320000, false, 150000},
    {"M4A AAC", kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000, false, 150000},
    {"M4B AAC", kOVLFileTypeBookmarkable, kAudioFormatMPEG4AAC, 256000, false, 150000, kOVLFileTypeM4A},
    {"M4A Apple Lossless", kOVLFileTypeM4A, kAudioFormatAppleLossless, 0, false, 300000, plat::fourcc("caff")},
    {"ADTS AAC", plat::fourcc("adts"), kAudioFormatMPEG4AAC, 256000, false, 150000},
    {"AIFF with its movie", plat::fourcc("AIFF"), kAudioFormatLinearPCM, 0, true, 300000},
    {"MP3 with its movie", kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 320000, true, 300000},
    {"M4A with its movie", kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000, true, 300000},
};

} // namespace

// Run in a child process by the test below: records the case QV_FULL_CASE from the device
// QV_FULL_SOURCE into the folder QV_FULL_DIR under the case's file-size limit, until the
// recorder stops by itself.
TEST(RecorderFullVolumeChild, DISABLED_RecordUntilItStops)
{
    const FullVolumeCase &c = kFullVolumeCases[qEnvironmentVariableIntValue("QV_FULL_CASE")];
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = c.limitBytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    OVLAudioRecorder r({deviceSource(qEnvironmentVariable("QV_FULL_SOURCE"))}, c.lossless, false);
    r.setBaseRecordingPath(qEnvironmentVariable("QV_FULL_DIR") + "/Full.aiff");
    QVariantMap settings = formatSettings(c.descriptionOf ? c.descriptionOf : c.fileType, c.formatID, c.bitRate);
    settings.insert("fileType", c.fileType);
    r.setSettings(settings);
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    // A few seconds fill the room; the recording then ends at once, not a minute later.
    ASSERT_TRUE(watch.wait(45000ms)) << "still " << plat::fourccString(r.currentState()).toStdString()
                                     << " after 45 s";
    EXPECT_EQ(r.failureStatus(), plat::kAudioFileDiskFullError);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    EXPECT_GT(r.totalSamplesCaptured(), int64_t(kRate));
}

TEST_F(RecorderServer, EveryWriterStopsTheRecordingOnAFullVolumeAndKeepsItsAudio)
{
    const std::string sink = "rec_fullv" + std::to_string(::getpid());
    Sink dev(sink);
    const QString devTone = writeWav("fullv", 200, [](uint32_t i) { return tone(i, 1000, 0.4); });
    Player devPlayer(devTone, sink);
    ASSERT_TRUE(waitUntilHeard(dev));
    for (size_t i = 0; i < std::size(kFullVolumeCases); ++i) {
        const FullVolumeCase &c = kFullVolumeCases[i];
        SCOPED_TRACE(c.name);
        const QString dir = freshDir();
        qputenv("QV_FULL_CASE", QByteArray::number(qulonglong(i)));
        qputenv("QV_FULL_DIR", QFile::encodeName(dir));
        qputenv("QV_FULL_SOURCE", QByteArray::fromStdString(sink + ".monitor"));
        QByteArray out;
        const bool ok = test::runTool(QCoreApplication::applicationFilePath(),
                                      {"--gtest_filter=RecorderFullVolumeChild.*", "--gtest_also_run_disabled_tests"},
                                      &out, 120000);
        EXPECT_TRUE(ok) << out.toStdString();
        // What fitted plays to its end.
        const QStringList files = QDir(dir).entryList(QDir::Files);
        EXPECT_EQ(files.size(), c.lossless ? 2 : 1) << files.join(", ").toStdString();
        for (const QString &name : files) {
            const QString file = dir + "/" + name;
            EXPECT_EQ(sh("ffmpeg -v error -xerror -i '" + file.toStdString() + "' -f null - 2>&1"), "") << name.toStdString();
            EXPECT_GT(probeDuration(file), 0.5) << name.toStdString();
            EXPECT_LE(QFileInfo(file).size(), qint64(c.limitBytes)) << name.toStdString();
        }
    }
    qunsetenv("QV_FULL_CASE");
    qunsetenv("QV_FULL_DIR");
    qunsetenv("QV_FULL_SOURCE");
}

TEST_F(RecorderServer, SplitByDurationIntoMP3)
{
    // Position-encoded signal: the frequency steps by 20 Hz every 100 ms, so any lost or
    // repeated stretch changes what follows a file boundary.
    Sink dev("rec_split");
    const QString sweep = writeWav("steps", 40, [](uint32_t i) {
        const double hz = 300 + 20 * ((i / 4800) % 40);
        return tone(i, hz, 0.5);
    });
    Player player(sweep, "rec_split");
    ASSERT_TRUE(waitUntilHeard(dev));
    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_split.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Split.aiff");
    r.setSettings(formatSettings(kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 320000, 2));
    r.setSplitMode(OVLSplitMode::ByDuration);
    r.setSplitDuration(5);
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    // Four whole sets: the fifth has begun. Where the stop cuts the fifth depends on the machine.
    ASSERT_TRUE(test::runUntil([&] { return r.recordedFiles().size() >= 5; }, 120000ms));
    r.stop();
    ASSERT_TRUE(watch.wait());
    const int64_t captured = r.totalSamplesCaptured();

    const QVariantList entries = r.recordedFiles();
    const QStringList files = filesOf(entries, "original");
    ASSERT_GE(files.size(), 5);
    const double frame = 1152 / kRate;
    double sum = 0;
    for (int i = 0; i < files.size(); ++i) {
        const double audio = entries[i].toMap().value("duration").toDouble();
        sum += audio;
        if (i + 1 == files.size())
            break;
        // The audio of each set is 5 s within one MP3 frame; the file adds the encoder's
        // priming and padding, whole frames that the decoder is not told to drop.
        EXPECT_NEAR(audio, 5.0, frame) << files[i].toStdString();
        const double d = probeDuration(files[i]);
        EXPECT_GE(d, audio - 0.001) << files[i].toStdString();
        EXPECT_LE(d, audio + 3 * frame) << files[i].toStdString();
    }
    // Together they hold everything captured.
    QStringList durations;
    for (const QVariant &e : entries)
        durations << QString::number(e.toMap().value("duration").toDouble(), 'f', 4);
    EXPECT_NEAR(sum, captured / kRate, 512 / kRate) << "durations " << durations.join(" ").toStdString();
    // No gap: every 50 ms of every file carries the signal, also around the boundaries.
    for (const QString &f : files) {
        const std::vector<float> x = decodeMono(f);
        const size_t w = size_t(0.05 * kRate);
        for (size_t at = 2 * w; at + 2 * w < x.size(); at += w) {
            double sumSq = 0;
            for (size_t i = at; i < at + w; ++i)
                sumSq += x[i] * x[i];
            ASSERT_GT(std::sqrt(sumSq / w), 0.1) << f.toStdString() << " at " << at / kRate;
        }
    }
}

TEST_F(RecorderServer, SplitBySizeAndAtSilence)
{
    Sink dev("rec_sz");
    // Size: AAC at 256 kbit/s is about 32000 bytes a second, so a 100000-byte limit splits
    // about every 3.1 s.
    {
        const QString sig = writeWav("sz", 20, [](uint32_t i) { return tone(i, 700, 0.5); });
        Player player(sig, "rec_sz");
        ASSERT_TRUE(waitUntilHeard(dev));
        const QString dir = freshDir();
        OVLAudioRecorder r({deviceSource("rec_sz.monitor")}, false, false);
        r.setBaseRecordingPath(dir + "/Size.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
        r.setSplitMode(OVLSplitMode::BySize);
        r.setSplitSize(100000);
        FinishWatch watch(&r);
        ASSERT_EQ(r.startRecording(), 0);
        // 8 s, and the encoder has caught up far enough to have started the third file: a
        // finishing thread no longer splits.
        ASSERT_TRUE(test::runUntil([&] {
            return r.totalSamplesCaptured() >= int64_t(8 * kRate) && r.recordedFiles().size() >= 3;
        }, 120000ms));
        r.stop();
        ASSERT_TRUE(watch.wait());
        const int64_t captured = r.totalSamplesCaptured();
        const QStringList files = filesOf(r.recordedFiles(), "original");
        ASSERT_EQ(files.size(), 3) << files.join(",").toStdString();
        EXPECT_EQ(files[0], dir + "/Size.m4a");
        EXPECT_EQ(files[1], dir + "/Size1.m4a");
        EXPECT_EQ(files[2], dir + "/Size2.m4a");
        double sum = 0;
        for (int i = 0; i < files.size(); ++i) {
            const double d = probeDuration(files[i]);
            if (i < 2) {
                EXPECT_NEAR(d, 100000.0 * 8 / 256000, 0.3) << files[i].toStdString();
                EXPECT_LE(QFileInfo(files[i]).size(), 100000 + 4096);
            }
            sum += d;
        }
        EXPECT_NEAR(sum, captured / kRate, 0.1);
    }
    // Silence: three 2-second tones separated by 2 s of silence; 1 s of silence splits.
    {
        const QString sig = writeWav("bursts", 11, [](uint32_t i) {
            const double t = i / kRate;
            const bool on = (t >= 1 && t < 3) || (t >= 5 && t < 7) || (t >= 9 && t < 11);
            return on ? tone(i, 900, 0.5) : std::pair<double, double>{0, 0};
        });
        const QString dir = freshDir();
        OVLAudioRecorder r({deviceSource("rec_sz.monitor")}, false, false);
        r.setBaseRecordingPath(dir + "/Quiet.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
        r.setSplitMode(OVLSplitMode::BySilence);
        r.setSplitSilenceLevel(0.01f);
        r.setSplitMinSilenceDuration(1.0);
        FinishWatch watch(&r);
        ASSERT_EQ(r.startRecording(), 0);
        {
            Player player(sig, "rec_sz");
            ASSERT_TRUE(test::runUntil([&] { return devtest::processEnded(player.pid); }, 120000ms));
            // The last burst has reached the sink's readers once ours has heard silence after it.
            const int64_t heard = dev.frames();
            ASSERT_TRUE(test::runUntil([&] { return dev.frames() > heard + int64_t(0.5 * kRate); }, 60000ms));
        }
        r.stop();
        ASSERT_TRUE(watch.wait());
        const QVariantList entries = r.recordedFiles();
        const QStringList files = filesOf(entries, "original");
        ASSERT_EQ(files.size(), 3) << files.join(",").toStdString();
        EXPECT_EQ(files[1], dir + "/Quietsplit.m4a");
        for (int i = 0; i < files.size(); ++i) {
            EXPECT_EQ(entries[i].toMap().value("split").toBool(), i > 0);
            EXPECT_NEAR(probeDuration(files[i]), 2.0, 0.05) << files[i].toStdString();
        }
    }
}

TEST_F(RecorderServer, TrimSilenceAtBothEnds)
{
    Sink dev("rec_trim");
    const QString sig = writeWav("trim", 10, [](uint32_t i) {
        const double t = i / kRate;
        return t >= 3 && t < 7 ? tone(i, 600, 0.5) : std::pair<double, double>{0, 0};
    });
    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_trim.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Trim.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    r.setTrimMode(OVLTrimMode::DropLeadingStopAtTrailing);
    r.setTrimSilenceLevel(0.01f);
    r.setTrimMinSilenceDuration(2.0);
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    Player player(sig, "rec_trim");
    // The trailing silence ends the recording by itself.
    ASSERT_TRUE(test::runUntil([&] { return !r.isRecording(); }, 120000ms));
    ASSERT_TRUE(watch.wait());
    const QStringList files = filesOf(r.recordedFiles(), "original");
    ASSERT_EQ(files.size(), 1);
    // The file runs from the first block above the level to the last one: the 4 s of tone,
    // rounded out to whole 512-frame blocks, plus the AAC encoder's priming and padding.
    const double audio = r.recordedFiles()[0].toMap().value("duration").toDouble();
    EXPECT_GE(audio, 4.0 - 0.001);
    EXPECT_LE(audio, 4.0 + 2 * 512 / kRate);
    EXPECT_NEAR(probeDuration(files[0]), audio, 2048 / kRate);
    const std::vector<float> x = decodeMono(files[0]);
    ASSERT_GT(x.size(), size_t(kRate));
    size_t first = 0, last = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.1f) {
            if (!first)
                first = i;
            last = i;
        }
    EXPECT_LT(first, size_t(0.06 * kRate));
    EXPECT_GT(last, x.size() - size_t(0.06 * kRate));
}

TEST_F(RecorderServer, DeviceRemovedWhileRecording)
{
    auto gone = std::make_unique<Sink>("rec_gone");
    const QString sig = writeWav("gone", 20, [](uint32_t i) { return tone(i, 500, 0.5); });
    Player player(sig, "rec_gone");
    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_gone.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Gone.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    ASSERT_TRUE(recordFrames(r, int64_t(2 * kRate), 60000ms));
    gone->unload();
    ASSERT_TRUE(watch.wait());
    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.audioInput(), nullptr);
    const QStringList files = filesOf(r.recordedFiles(), "original");
    ASSERT_EQ(files.size(), 1);
    EXPECT_GT(probeDuration(files[0]), 1.5);
    EXPECT_GT(decodeMono(files[0]).size(), size_t(1.5 * kRate));
}

TEST_F(RecorderServer, PlayThroughWhileRecording)
{
    Sink in("rec_pin");
    Sink out("rec_pout");
    plat::Defaults::standard(kOVLRecorderDefaultsDomain).setValue(kOVLPlayThruDeviceUIDKey, "rec_pout");
    const QString sig = writeWav("pt", 10, [](uint32_t i) { return tone(i, 1200, 0.5); });
    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_pin.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Through.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    r.setPreviewMode(OVLPreviewMode::PlayThrough);
    EXPECT_TRUE(r.isPlayingThru());
    const int64_t before = out.frames();
    size_t heardUntil = 0;
    {
        Player player(sig, "rec_pin");
        // A second of the tone played through.
        ASSERT_TRUE(test::runUntil([&] {
            const std::vector<float> x = out.samples(before);
            heardUntil = x.size();
            return x.size() > size_t(kRate) && toneDb(x, x.size() - size_t(kRate), x.size(), 1200) > -30;
        }, 60000ms));
    }
    r.stop();
    EXPECT_FALSE(r.isPlayingThru());
    ASSERT_TRUE(watch.wait());
    out.unload();
    // The sound held from its first sample to the second found above: no tenth of a second in
    // that stretch fell silent. Its level is not judged there, since the play-through stream
    // rises to full level over its first second; the silence before the player starts and after
    // the stop lasts as long as a loaded machine makes it.
    const std::vector<float> x = out.samples(before);
    ASSERT_GE(x.size(), heardUntil);
    size_t first = 0;
    while (first < heardUntil && std::fabs(x[first]) < 0.05f)
        ++first;
    ASSERT_LT(first, heardUntil);
    const size_t window = size_t(kRate) / 10;
    for (size_t at = first; at + window <= heardUntil; at += window) {
        double energy = 0;
        for (size_t i = at; i < at + window; ++i)
            energy += double(x[i]) * x[i];
        EXPECT_GT(std::sqrt(energy / window), 1e-3) << "silent from frame " << at;
    }
}

TEST_F(RecorderServer, NothingToCaptureIsRefused)
{
    // Only sources that are skipped: no graph at 0 Hz, a status instead, and nothing on disk.
    const QString dir = freshDir();
    OVLAudioRecorder r({QVariantMap{{"InputType", "Other"}}}, false, false);
    r.setBaseRecordingPath(dir + "/None.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    EXPECT_EQ(r.startRecording(), kOVLRecorderNoSourceErr);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    EXPECT_EQ(r.audioInput(), nullptr);
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
}

namespace {
// Seconds from the start of x to its first and to its last frame above -40 dBFS; -1 for both
// when there is none.
std::pair<double, double> soundSpan(const std::vector<float> &x)
{
    const auto loud = [](float v) { return std::fabs(v) >= 0.01f; };
    const auto first = std::find_if(x.begin(), x.end(), loud);
    if (first == x.end())
        return {-1, -1};
    const auto last = std::find_if(x.rbegin(), x.rend(), loud).base();
    return {double(first - x.begin()) / kRate, double(last - x.begin()) / kRate};
}
} // namespace

// What plays from the moment Record is pressed is in the recording, from a device and from an
// application alike: the sources start with the press, not once the converters and files are
// made (which takes a second or more). The players stop as soon as Record has returned (0.3 s
// after the press at the least), so what they played until then must be there.
TEST_F(RecorderServer, WhatPlaysFromThePressOfRecordIsRecorded)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    Sink dev("rec_press");
    const QString devTone = writeWav("press1k", 30, [](uint32_t i) { return tone(i, 1000, 0.4); });
    const QString appTone = writeWav("press440", 30, [](uint32_t i) { return tone(i, 440, 0.4); });
    Player devPlayer(devTone, "rec_press");
    Player appPlayer(appTone, "test");
    ASSERT_TRUE(waitUntilHeard(dev));
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(appPlayer.pid); }, 60000ms));

    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_press.monitor"), QVariantMap{{"InputType", "KEXT"}, {"PID", appPlayer.pid}}},
                       true, false);
    r.setBaseRecordingPath(dir + "/Take.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
    FinishWatch watch(&r);
    QElapsedTimer pressed;
    pressed.start();
    ASSERT_EQ(r.startRecording(), 0);
    // A warm process returns within 0.08 s, before a stream has delivered its first audio: the
    // players play on for 0.3 s from the press at the least.
    if (pressed.elapsed() < 300)
        test::runFor(std::chrono::milliseconds(300 - pressed.elapsed()));
    const double untilStopped = pressed.elapsed() / 1000.0;
    kill(devPlayer.pid, SIGKILL);
    kill(appPlayer.pid, SIGKILL);
    ASSERT_TRUE(recordFrames(r, int64_t((untilStopped + 1.5) * kRate), 60000ms));
    EXPECT_EQ(r.stop(), 0);
    ASSERT_TRUE(watch.wait());

    // The tracks start with the sources' first audio. Measured: 0.000-0.011 s beside other
    // builds and tests (load 35-40 on 8 cores), the same with stress-ng --cpu 0 on top.
    constexpr double kFirstSound = 0.25;
    // Of what played while Record was handled, the part before the sources were up (connections
    // to the sound server) is missing. Measured: 0.11-0.37 s of 0.9-1.3 s beside other builds,
    // 0.3-0.85 s of 1.6-4.1 s with stress-ng on top (a share of 0.72 to 0.91 heard); before the
    // sources started with the press, 0.02 s of 1.2 s. Of 0.3 s in a warm process, the streams'
    // own start (up to 0.1 s) is all there is to miss.
    constexpr double kShareHeard = 0.5;
    constexpr double kStreamStart = 0.1;
    const QString original = dir + "/Take.mov";
    for (const int track : {0, 1}) {
        SCOPED_TRACE(track == 0 ? "the device's track" : "the application's track");
        const std::vector<float> x = decodeMono(original, track);
        const auto [first, last] = soundSpan(x);
        EXPECT_GE(first, 0) << "no sound at all";
        EXPECT_LE(first, kFirstSound) << "the track is silent at its start";
        EXPECT_GE(last - first, kShareHeard * untilStopped - kStreamStart)
            << "the players stopped " << untilStopped << " s after the press; what they played is missing";
    }
}

namespace {

// Band-limited noise whose every sample is a function of its position, so that any stretch of a
// recording can be found again in it, to the frame.
double positionNoise(int64_t n)
{
    auto h = [](uint64_t v) {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdULL;
        v ^= v >> 33;
        v *= 0xc4ceb9fe1a85ec53ULL;
        v ^= v >> 33;
        return double(v >> 11) / double(1ULL << 53) - 0.5;
    };
    double s = 0;
    for (int k = 0; k < 6; ++k)
        s += h(uint64_t(n - k));
    return 0.3 * s;
}

// Where y[at, at + 4096) lies in x: the offset o with y[at + i] ≈ x[at + i + o], and the
// normalised correlation there. `range` limits the search around `center`; 0 searches all of x
// (by FFT).
std::pair<int64_t, double> locateIn(const std::vector<float> &y, const std::vector<float> &x, int64_t at,
                                    int64_t center = 0, int64_t range = 0)
{
    const int64_t w = 4096;
    if (at < 0 || at + w > int64_t(y.size()))
        return {0, 0};
    auto score = [&](int64_t o) {
        if (at + o < 0 || at + o + w > int64_t(x.size()))
            return -1.0;
        double c = 0, ex = 0, ey = 0;
        for (int64_t i = 0; i < w; ++i) {
            const double a = y[size_t(at + i)], b = x[size_t(at + i + o)];
            c += a * b;
            ex += b * b;
            ey += a * a;
        }
        return c / std::sqrt(ex * ey + 1e-20);
    };
    int64_t best = center;
    if (range == 0) {
        // Circular cross-correlation of the window against all of x.
        size_t n = 1;
        while (n < x.size() + size_t(w))
            n <<= 1;
        using C = std::complex<double>;
        auto fft = [n](std::vector<C> &a, bool inverse) {
            for (size_t i = 1, j = 0; i < n; ++i) {
                size_t bit = n >> 1;
                for (; j & bit; bit >>= 1)
                    j ^= bit;
                j ^= bit;
                if (i < j)
                    std::swap(a[i], a[j]);
            }
            for (size_t len = 2; len <= n; len <<= 1) {
                const double ang = 2 * M_PI / double(len) * (inverse ? 1 : -1);
                const C wl(std::cos(ang), std::sin(ang));
                for (size_t i = 0; i < n; i += len) {
                    C wn(1);
                    for (size_t j = 0; j < len / 2; ++j) {
                        const C u = a[i + j], v = a[i + j + len / 2] * wn;
                        a[i + j] = u + v;
                        a[i + j + len / 2] = u - v;
                        wn *= wl;
                    }
                }
            }
        };
        std::vector<C> fx(n), fy(n);
        for (size_t i = 0; i < x.size(); ++i)
            fx[i] = x[i];
        for (int64_t i = 0; i < w; ++i)
            fy[size_t(i)] = y[size_t(at + i)];
        fft(fx, false);
        fft(fy, false);
        for (size_t i = 0; i < n; ++i)
            fx[i] *= std::conj(fy[i]);
        fft(fx, true);
        size_t peak = 0;
        for (size_t i = 1; i < n; ++i)
            if (fx[i].real() > fx[peak].real())
                peak = i;
        best = int64_t(peak) - at; // x[peak + i] ≈ y[at + i]
        return {best, score(best)};
    }
    double bestScore = -1;
    for (int64_t o = center - range; o <= center + range; ++o)
        if (const double s = score(o); s > bestScore) {
            bestScore = s;
            best = o;
        }
    return {best, bestScore};
}

// Steps through y[from, to) every half second: the offset into x found at each step, and the worst
// correlation found. A lost or repeated stretch moves the offset by its length between two steps;
// otherwise it only creeps, by the frames the capture's drift correction adds or drops (a few per
// second between two null sinks of the same server).
struct Alignment {
    std::vector<int64_t> offsets, at;
    std::vector<double> scores;
    double worst = 1;
    // Steps (in half seconds) whose offset moved by more than the creep.
    std::vector<std::pair<size_t, int64_t>> jumps() const
    {
        std::vector<std::pair<size_t, int64_t>> out;
        for (size_t k = 1; k < offsets.size(); ++k)
            if (std::abs(offsets[k] - offsets[k - 1]) > 24)
                out.emplace_back(k, offsets[k] - offsets[k - 1]);
        return out;
    }
};
Alignment alignmentOf(const std::vector<float> &y, const std::vector<float> &x, int64_t from, int64_t to)
{
    Alignment a;
    const auto [o, s] = locateIn(y, x, from);
    a.worst = s;
    a.offsets.push_back(o);
    a.at.push_back(from);
    a.scores.push_back(s);
    for (int64_t at = from + int64_t(0.5 * kRate); at + 4096 <= to; at += int64_t(0.5 * kRate)) {
        auto [next, score] = locateIn(y, x, at, a.offsets.back(), 3000);
        if (score < 0.8) // moved further (a long dry spell): search everywhere
            std::tie(next, score) = locateIn(y, x, at);
        a.offsets.push_back(next);
        a.at.push_back(at);
        a.scores.push_back(score);
        a.worst = std::min(a.worst, score);
    }
    return a;
}

// The frames of digital silence in y[from, to), in runs of 32 or more: what a player that ran dry
// inserts.
int64_t silenceIn(const std::vector<float> &y, int64_t from, int64_t to)
{
    int64_t total = 0, run = 0;
    for (int64_t i = std::max<int64_t>(0, from); i <= std::min<int64_t>(to, int64_t(y.size())); ++i) {
        if (i < std::min<int64_t>(to, int64_t(y.size())) && y[size_t(i)] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= 32)
            total += run;
        run = 0;
    }
    return total;
}

// What the play-through sink played holds the signal in order: between two windows free of
// silence the offset stays, or moves back by no more than the silence played in between. The
// preview's converter thread runs at a low priority, so on a loaded machine the player may run
// dry and play silence (the sound server then drops what comes late); nothing else may move it.
// Windows with silence in them are not aligned reliably and are skipped.
int expectContinuousPreview(const std::vector<float> &monitor, const Alignment &played)
{
    int underruns = 0;
    std::optional<size_t> previous;
    for (size_t k = 0; k < played.at.size(); ++k) {
        if (silenceIn(monitor, played.at[k], played.at[k] + 4096) > 0)
            continue;
        EXPECT_GT(played.scores[k], 0.8) << "preview at " << double(k) / 2 << " s";
        if (previous) {
            const int64_t moved = played.offsets[k] - played.offsets[*previous];
            const int64_t silence = silenceIn(monitor, played.at[*previous], played.at[k] + 4096);
            if (std::abs(moved) > 24) {
                if (silence >= 64 && moved <= 16 && -moved <= silence + 16)
                    ++underruns;
                else
                    ADD_FAILURE() << "the preview moved by " << moved << " frames between " << double(*previous) / 2
                                  << " s and " << double(k) / 2 << " s with " << silence << " frames of silence";
            }
        }
        previous = k;
    }
    if (underruns)
        std::printf("the preview ran dry %d times on this machine\n", underruns);
    return underruns;
}

std::vector<float> readWavMono(const QString &path)
{
    std::vector<float> samples;
    FILE *p = popen(("sox '" + path.toStdString() + "' -t f32 -c 1 -r 48000 - 2>/dev/null").c_str(), "r");
    if (!p)
        return samples;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0)
        samples.insert(samples.end(), buf, buf + n);
    pclose(p);
    return samples;
}

} // namespace

// Recording with live preview while the format changes twice: AAC 128 kbit/s to 96 kbit/s (the
// file goes on) and then to MP3 (the recording goes on in a new MP3 file). A position-encoded
// signal is recorded; what the play-through sink plays and what the files hold are found in it
// every half second: one offset throughout means no frame lost or repeated. The codecs' own
// priming is the only allowance: the decoders drop AAC's from the M4A (its edit list), and the
// MP3 file starts with LAME's delay.
TEST_F(RecorderServer, LivePreviewAcrossTwoFormatChangesStaysContinuous)
{
    Sink in("rec_lin");
    Sink out("rec_lout");
    auto &defaults = plat::Defaults::standard(kOVLRecorderDefaultsDomain);
    defaults.setValue(kOVLPlayThruDeviceUIDKey, "rec_lout");
    // Half a second of buffering: the play-through must not run dry on a loaded machine.
    defaults.setValue(kOVLResumeFramesKey, qulonglong(kRate / 2));
    const double seconds = 30;
    const QString sig = writeWav("position", seconds, [](uint32_t i) {
        const double v = positionNoise(i);
        return std::pair<double, double>{v, v};
    });
    const std::vector<float> x = readWavMono(sig); // the signal as sox reads it
    ASSERT_EQ(x.size(), size_t(seconds * kRate));

    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_lin.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Preview.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 128000));
    FinishWatch watch(&r);
    Player player(sig, "rec_lin");
    ASSERT_TRUE(waitUntilHeard(in));
    ASSERT_EQ(r.startRecording(), 0);
    r.setPreviewMode(OVLPreviewMode::LivePreview);
    ASSERT_TRUE(r.isLivePreviewEnabled());
    const int64_t before = out.frames();
    auto recordFor = [&](double s) {
        const int64_t until = r.totalSamplesCaptured() + int64_t(s * kRate);
        ASSERT_TRUE(recordFrames(r, until, 60000ms));
        ASSERT_TRUE(r.isRecording());
    };
    ASSERT_TRUE(test::runUntil([&] { return out.hearsSignal(); }, 60000ms)) << "the preview plays";
    recordFor(3);
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 96000));
    recordFor(4);
    r.setSettings(formatSettings(kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 192000, 2));
    recordFor(4);
    EXPECT_EQ(r.fileType(), uint32_t(kOVLFileTypeMP3)) << "the recording goes on in the MP3 file";
    const int64_t heardUntil = out.frames();
    r.stop();
    ASSERT_TRUE(watch.wait());

    // The preview as the sink played it: one alignment from its first second to its end.
    const std::vector<float> monitor = out.samples(before);
    int64_t first = 0;
    while (first + 256 < int64_t(monitor.size()) && std::fabs(monitor[size_t(first)]) < 0.02f)
        ++first;
    const int64_t from = first + int64_t(kRate), to = heardUntil - before - int64_t(0.5 * kRate);
    ASSERT_GT(to - from, int64_t(8 * kRate)) << "the preview played through both changes";
    const Alignment played = alignmentOf(monitor, x, from, to);
    expectContinuousPreview(monitor, played);

    // The files: the M4A through the bit-rate change, then the MP3.
    const QVariantList entries = r.recordedFiles();
    const QStringList files = filesOf(entries, "original");
    ASSERT_EQ(files.size(), 2) << files.join(",").toStdString();
    EXPECT_EQ(files[0], dir + "/Preview.m4a");
    EXPECT_EQ(files[1], dir + "/Preview1.mp3");
    EXPECT_TRUE(entries[1].toMap().value("split").toBool());
    const std::vector<float> m4a = decodeMono(files[0]);
    const Alignment inM4A = alignmentOf(m4a, x, 4096, int64_t(m4a.size()) - 4096);
    EXPECT_GT(inM4A.worst, 0.8);
    EXPECT_EQ(inM4A.jumps(), (std::vector<std::pair<size_t, int64_t>>{})) << "M4A: (half second, frames moved)";
    // The format changes where the encoder has got to, which on a loaded machine may be seconds
    // behind the capture: how much each file holds varies, but together they hold every frame
    // captured, and each entry says what its file holds.
    const double m4aSeconds = entries[0].toMap().value("duration").toDouble();
    const double mp3Seconds = entries[1].toMap().value("duration").toDouble();
    EXPECT_GT(m4aSeconds, 0.5);
    EXPECT_NEAR(m4aSeconds + mp3Seconds, double(r.totalSamplesCaptured()) / kRate, 2048 / kRate);
    EXPECT_NEAR(probeDuration(files[0]), m4aSeconds, 2048 / kRate);
    // The signal frame after the M4A's last one: its edit list leaves out the priming and the last
    // packet's padding, so the decoded file ends where the recording left it.
    const int64_t m4aEnd = int64_t(m4a.size()) + inM4A.offsets.back();

    // The MP3, decoded by LAME and by ffmpeg alike, goes on from the M4A's last frame.
    const QString lameWav = dir + "/lame.wav";
    ASSERT_EQ(sh("lame --quiet --decode '" + files[1].toStdString() + "' '" + lameWav.toStdString() +
                 "' >/dev/null 2>&1; echo $?"),
              "0");
    // Each decoder keeps the encoder's delay (576 frames; no header tells them otherwise); ffmpeg
    // adds the layer III decoder's own 529, which LAME's decoder drops.
    const struct {
        const char *decoder;
        std::vector<float> mp3;
        int64_t delay;
    } decodings[] = {{"lame", readWavMono(lameWav), 576}, {"ffmpeg", decodeMono(files[1]), 576 + 529}};
    for (const auto &d : decodings) {
        SCOPED_TRACE(d.decoder);
        ASSERT_GT(d.mp3.size(), size_t(3 * kRate));
        const Alignment inMP3 = alignmentOf(d.mp3, x, 4096, int64_t(d.mp3.size()) - 4096);
        EXPECT_GT(inMP3.worst, 0.8);
        EXPECT_EQ(inMP3.jumps(), (std::vector<std::pair<size_t, int64_t>>{})) << "MP3: (half second, frames moved)";
        // The M4A's next frame follows that delay (measured exact; the creep of one alignment
        // step allowed).
        EXPECT_NEAR(double(m4aEnd - inMP3.offsets[0]), double(d.delay), 24)
            << "no frame lost or repeated between the files";
    }
}

// The readouts of a running recording: the data rate and the compression of the main encoder, and
// the bytes waiting to be encoded, which grow while the converter thread is held and drain when it
// goes on. The recording flag that the feeder clears (a trailing-silence stop) reaches observers.
TEST_F(RecorderServer, ReadoutsFollowTheEncoder)
{
    Sink dev("rec_read");
    const QString sig = writeWav("read", 30, [](uint32_t i) {
        return i < uint32_t(20 * kRate) ? tone(i, 800, 0.5) : std::pair<double, double>{0, 0};
    });
    Player player(sig, "rec_read");
    ASSERT_TRUE(waitUntilHeard(dev));
    const QString dir = freshDir();
    OVLAudioRecorder r({deviceSource("rec_read.monitor")}, false, false);
    r.setBaseRecordingPath(dir + "/Read.aiff");
    r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 128000));
    QStringList heard;
    r.addKeyObserver([&](const QString &key) { heard << key; });
    FinishWatch watch(&r);
    ASSERT_EQ(r.startRecording(), 0);
    EXPECT_EQ(heard, (QStringList{"recording", "recordingOrPending"}));
    ASSERT_TRUE(recordFrames(r, int64_t(4 * kRate), 60000ms));
    // On a busy machine the encoder runs behind the capture: the readouts count what it encoded.
    ASSERT_TRUE(test::runUntil([&] { return r.amountLeftToEncode() < 16384 * 8 && r.dataRate() > 0; }, 60000ms));

    // AAC at 128 kbit/s: 16000 bytes a second, of 48000 stereo float frames (384000 bytes).
    EXPECT_NEAR(double(r.dataRate()), 16000.0, 4000.0);
    EXPECT_NEAR(r.compressionFactor(), 100.0 * 16000 / 384000, 1.0);

    // Held, the converter thread leaves what is captured in its scratch file.
    auto thread = r.currentConverter();
    ASSERT_TRUE(thread);
    thread->pauseConversion();
    const uint32_t atPause = r.amountLeftToEncode();
    const int64_t heldFrom = r.totalSamplesCaptured();
    ASSERT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() > heldFrom + int64_t(kRate); }, 60000ms));
    const int64_t before = r.totalSamplesCaptured();
    const uint32_t waiting = r.amountLeftToEncode();
    const int64_t after = r.totalSamplesCaptured();
    // Every captured block adds its bytes (the counts are read a block apart at most).
    const int64_t slack = 4096;
    EXPECT_GE(int64_t(waiting), int64_t(atPause) + (before - heldFrom - slack) * 8);
    EXPECT_LE(int64_t(waiting), int64_t(atPause) + (after - heldFrom + slack) * 8);
    thread->resumeConversion();
    ASSERT_TRUE(test::runUntil([&] { return r.amountLeftToEncode() < 16384 * 8; }, 60000ms)) << "drained";

    // Trailing silence ends the recording on the feeder thread; observers hear of it.
    r.setTrimMode(OVLTrimMode::StopAtTrailing);
    r.setTrimSilenceLevel(0.01f);
    heard.clear();
    ASSERT_TRUE(watch.wait(120000ms));
    EXPECT_FALSE(r.isRecording());
    EXPECT_TRUE(heard.contains("recording") && heard.contains("recordingOrPending")) << heard.join(",").toStdString();
}

// Live preview running before the recording starts: the preview-only converter thread hands over
// to the recording's; the preview goes on without audio from both at once. The second case stalls
// the preview-only thread with seconds still to drain while the recording's thread begins, as a
// starved thread is on a loaded machine.
TEST_F(RecorderServer, LivePreviewGoesOnWhenTheRecordingStarts)
{
    const double seconds = 20;
    const QString sig = writeWav("position2", seconds, [](uint32_t i) {
        const double v = positionNoise(i);
        return std::pair<double, double>{v, v};
    });
    const std::vector<float> x = readWavMono(sig);
    for (const bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "stalled" : "steady");
        Sink in("rec_pin2");
        Sink out("rec_pout2");
        auto &defaults = plat::Defaults::standard(kOVLRecorderDefaultsDomain);
        defaults.setValue(kOVLPlayThruDeviceUIDKey, "rec_pout2");
        defaults.setValue(kOVLResumeFramesKey, qulonglong(kRate / 2));
        const QString dir = freshDir();
        OVLAudioRecorder r({deviceSource("rec_pin2.monitor")}, false, false);
        r.setBaseRecordingPath(dir + "/Before.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 128000));
        FinishWatch watch(&r);
        Player player(sig, "rec_pin2");
        ASSERT_TRUE(waitUntilHeard(in));
        const int64_t before = out.frames();
        r.setPreviewMode(OVLPreviewMode::LivePreview);
        ASSERT_TRUE(test::runUntil([&] { return out.hearsSignal(); }, 60000ms)) << "the preview plays";
        // A second and a half of preview on its own before the recording takes over.
        const int64_t previewFrom = out.frames();
        ASSERT_TRUE(test::runUntil([&] { return out.frames() >= previewFrom + int64_t(1.5 * kRate); }, 60000ms));
        const auto previewOnly = r.currentConverter();
        ASSERT_TRUE(previewOnly);
        if (stalled) {
            previewOnly->pauseConversion();
            ASSERT_TRUE(test::runUntil([&] { return r.amountLeftToEncode() >= uint32_t(3 * kRate) * 8; }, 60000ms));
        }
        ASSERT_EQ(r.startRecording(), 0); // lets a held thread go on: it is finished
        if (stalled) {
            previewOnly->pauseConversion();
            ASSERT_TRUE(recordFrames(r, int64_t(1.5 * kRate), 60000ms));
            previewOnly->resumeConversion();
        }
        ASSERT_TRUE(recordFrames(r, int64_t(3 * kRate), 60000ms));
        if (stalled) {
            // The player holds the backlog: hear it through to the recording's own audio.
            const int64_t now = out.frames();
            ASSERT_TRUE(test::runUntil([&] { return out.frames() >= now + int64_t(4 * kRate); }, 60000ms));
        }
        const int64_t heardUntil = out.frames();
        r.stop();
        ASSERT_TRUE(watch.wait());

        const std::vector<float> monitor = out.samples(before);
        int64_t first = 0;
        while (first + 256 < int64_t(monitor.size()) && std::fabs(monitor[size_t(first)]) < 0.02f)
            ++first;
        const int64_t from = first + int64_t(0.5 * kRate), to = heardUntil - before - int64_t(0.5 * kRate);
        ASSERT_GT(to - from, int64_t(3 * kRate));
        const Alignment played = alignmentOf(monitor, x, from, to);
        expectContinuousPreview(monitor, played);
        const QStringList files = filesOf(r.recordedFiles(), "original");
        ASSERT_EQ(files.size(), 1);
        EXPECT_GT(probeDuration(files[0]), 2.9);
    }
}

// Sources kept ready ahead of Record are made again at the press when what they were made for has
// changed since: the take holds what the user chose as it stands at the press.
TEST_F(RecorderServer, SourcesKeptReadyFollowWhatChangedBeforeThePress)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    const QString tone1k = writeWav("ready1k", 30, [](uint32_t i) { return tone(i, 1000, 0.4); });
    const QString tone440 = writeWav("ready440", 30, [](uint32_t i) { return tone(i, 440, 0.4); });
    // Records a second and says how loud each tone is in the take's middle.
    const auto take = [](OVLAudioRecorder &r) -> std::optional<std::pair<double, double>> {
        const QString dir = freshDir();
        r.setBaseRecordingPath(dir + "/Take.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
        FinishWatch watch(&r);
        if (const OSStatus s = r.startRecording()) {
            ADD_FAILURE() << "the take did not start: " << s;
            return std::nullopt;
        }
        if (!recordFrames(r, int64_t(1.5 * kRate), 60000ms) || r.stop() != 0 || !watch.wait()) {
            ADD_FAILURE() << "the take did not record and finish";
            return std::nullopt;
        }
        QStringList files = filesOf(r.recordedFiles(), "cached");
        if (files.isEmpty()) // without a lossless original the encoded file is the original
            files = filesOf(r.recordedFiles(), "original");
        if (files.size() != 1) {
            ADD_FAILURE() << "files: " << files.join(",").toStdString();
            return std::nullopt;
        }
        const std::vector<float> x = decodeMono(files.front());
        const size_t from = size_t(0.3 * kRate), to = size_t(1.3 * kRate);
        return std::pair{toneDb(x, from, to, 1000), toneDb(x, from, to, 440)};
    };

    {
        SCOPED_TRACE("the default input changed");
        Sink a("ready_a"), b("ready_b");
        Player pa(tone1k, "ready_a"), pb(tone440, "ready_b");
        ASSERT_TRUE(waitUntilHeard(a));
        ASSERT_TRUE(waitUntilHeard(b));
        const std::string previous = sh("pactl get-default-source");
        const auto restore = qScopeGuard([&] { sh("pactl set-default-source '" + previous + "'"); });
        sh("pactl set-default-source ready_a.monitor");
        OVLAudioRecorder r({deviceSource(QStringLiteral(QV_DEFAULT_DEVICE_UID))}, false, false);
        r.setKeepsInputReady(true);
        ASSERT_TRUE(test::runUntil([&] { return r.audioInput() != nullptr; }, 60000ms));
        sh("pactl set-default-source ready_b.monitor");
        ASSERT_TRUE(test::runUntil([] {
            AudioDeviceID d = 0;
            QString uid;
            return plat::defaultInputDevice(d) == 0 && plat::deviceUID(d, uid) == 0 && uid == "ready_b.monitor";
        }, 60000ms));
        const auto levels = take(r);
        ASSERT_TRUE(levels);
        EXPECT_GT(levels->second, -20) << "the new default input is not in the take";
        EXPECT_LT(levels->first, -50) << "the take holds the input that was the default before";
        EXPECT_TRUE(test::runUntil([&] { return r.audioInput() && !r.audioInput()->isRunning(); }, 60000ms))
            << "after the take the sources are made ready again";
    }
    {
        SCOPED_TRACE("the chosen application started after the sources were made");
        const ProgramOfItsOwn program("readyplayer", "org.example.ReadyPlayer");
        Player other(tone1k, "test");
        ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(other.pid); }, 60000ms));
        OVLAudioRecorder r({QVariantMap{{"InputType", "KEXT"}, {"BundleID", "org.example.ReadyPlayer"}}}, false, false);
        r.setKeepsInputReady(true);
        ASSERT_TRUE(test::runUntil([&] { return r.audioInput() != nullptr; }, 60000ms));
        const auto chosen = program.play(tone440);
        ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(chosen->pid); }, 60000ms));
        const auto levels = take(r);
        ASSERT_TRUE(levels);
        EXPECT_GT(levels->second, -20) << "the chosen application is not in the take";
        EXPECT_LT(levels->first, -50) << "another program's sound is in the take";
    }
    {
        SCOPED_TRACE("the device went away");
        auto gone = std::make_unique<Sink>("ready_gone");
        OVLAudioRecorder r({deviceSource("ready_gone.monitor")}, false, false);
        r.setKeepsInputReady(true);
        ASSERT_TRUE(test::runUntil([&] { return r.audioInput() != nullptr; }, 60000ms));
        gone.reset();
        r.setBaseRecordingPath(freshDir() + "/Take.aiff");
        EXPECT_NE(r.startRecording(), 0) << "a take from a device that is gone started";
        EXPECT_FALSE(r.isRecording());
    }
}

// Application sources kept ready are made ahead as device sources are: before the press the
// capture's streams exist, corked, for the processes that play, and follow processes that start
// and end meanwhile; the press starts those same streams, and the take holds the application.
TEST_F(RecorderServer, ApplicationSourcesKeptReadyOnlyStartAtThePress)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    const QString tone440 = writeWav("kept440", 30, [](uint32_t i) { return tone(i, 440, 0.4); });
    const ProgramOfItsOwn program("keptplayer", "org.example.KeptPlayer");
    const struct {
        const char *what;
        QString bundleID;
    } cases[] = {{"the chosen application", "org.example.KeptPlayer"}, {"all applications", "AllAudio"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = program.play(tone440);
        ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(first->pid); }, 60000ms));
        OVLAudioRecorder r({QVariantMap{{"InputType", "KEXT"}, {"BundleID", c.bundleID}}}, false, false);
        r.setKeepsInputReady(true);
        const auto allCorked = [](size_t n) {
            const auto streams = captureStreams();
            return streams.size() == n &&
                   std::all_of(streams.begin(), streams.end(), [](const auto &s) { return s.second; });
        };
        ASSERT_TRUE(test::runUntil([&] { return r.audioInput() && allCorked(1); }, 60000ms))
            << "no corked stream for the playing process before the press";
        {
            const auto second = program.play(tone440);
            EXPECT_TRUE(test::runUntil([&] { return allCorked(2); }, 60000ms))
                << "a process that started after the sources were made is not followed";
        }
        ASSERT_TRUE(test::runUntil([&] { return allCorked(1); }, 60000ms)) << "an ended process's stream stays";
        const int made = captureStreams().begin()->first;

        r.setBaseRecordingPath(freshDir() + "/Take.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
        FinishWatch watch(&r);
        ASSERT_EQ(r.startRecording(), 0);
        EXPECT_TRUE(test::runUntil([&] { return captureStreams() == std::map<int, bool>{{made, false}}; }, 60000ms))
            << "the press made the capture anew instead of starting the stream made ahead";
        ASSERT_TRUE(recordFrames(r, int64_t(1.5 * kRate), 60000ms));
        ASSERT_EQ(r.stop(), 0);
        ASSERT_TRUE(watch.wait());
        const QStringList files = filesOf(r.recordedFiles(), "original");
        ASSERT_EQ(files.size(), 1);
        const std::vector<float> x = decodeMono(files.front());
        EXPECT_GT(toneDb(x, size_t(0.3 * kRate), size_t(1.3 * kRate), 440), -20) << "the application is not in the take";
    }
}

// An application source follows its application's processes. A program chosen as a whole takes
// an instance started during the take and has quit only when its last process ends; a chosen
// process takes no other instance of its program, and a take of it ends with that process only.
TEST_F(RecorderServer, AnApplicationHasQuitWhenNoneOfItsChosenProcessesIsLeft)
{
    ASSERT_TRUE(OVLAudioInput::kextAvailable());
    const QString tone440 = writeWav("inst440", 30, [](uint32_t i) { return tone(i, 440, 0.4); });
    const QString tone1k = writeWav("inst1k", 30, [](uint32_t i) { return tone(i, 1000, 0.4); });
    const ProgramOfItsOwn program("instanceplayer", "org.example.InstancePlayer");
    plat::ProcessNotifier *notifier = plat::ProcessNotifier::sharedNotifier();
    const auto watching = notifier->watch();
    for (const bool wholeProgram : {true, false}) {
        SCOPED_TRACE(wholeProgram ? "a program chosen as a whole" : "a process chosen");
        auto first = program.play(tone440);
        ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(first->pid); }, 60000ms));
        const QVariantMap source = wholeProgram
                                       ? QVariantMap{{"InputType", "KEXT"}, {"BundleID", "org.example.InstancePlayer"}}
                                       : QVariantMap{{"InputType", "KEXT"}, {"PID", first->pid}};
        OVLAudioRecorder r({source}, false, false);
        r.setBaseRecordingPath(freshDir() + "/Take.aiff");
        r.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000));
        FinishWatch watch(&r);
        ASSERT_EQ(r.startRecording(), 0);
        ASSERT_TRUE(recordFrames(r, int64_t(kRate / 2), 60000ms));

        // A second instance of the program, started during the take, plays a while and ends.
        auto second = program.play(tone1k);
        const int secondPid = second->pid;
        ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(secondPid); }, 60000ms));
        const int64_t secondFrom = r.totalSamplesCaptured();
        ASSERT_TRUE(recordFrames(r, secondFrom + int64_t(kRate), 60000ms));
        bool secondEnded = false;
        plat::ObserverGuard ended(notifier->notificationCenter(),
                                  notifier->notificationCenter().addObserver(
                                      plat::kProcessDidTerminateNotification, notifier, [&](const plat::Notification &n) {
                                          secondEnded |= n.userInfo.value(plat::kAppProcessIdentifier).toInt() == secondPid;
                                      }));
        second.reset();
        ASSERT_TRUE(test::runUntil([&] { return secondEnded; }, 60000ms)) << "the second instance's end was not seen";
        ASSERT_TRUE(recordFrames(r, r.totalSamplesCaptured() + int64_t(kRate / 2), 60000ms));
        EXPECT_TRUE(r.isRecording()) << "the take ended while a chosen process still ran";

        first.reset();
        ASSERT_TRUE(watch.wait()) << "the take did not end with the last chosen process";
        EXPECT_FALSE(r.isRecording());
        const QStringList files = filesOf(r.recordedFiles(), "original");
        ASSERT_EQ(files.size(), 1);
        const std::vector<float> x = decodeMono(files.front());
        EXPECT_GT(toneDb(x, size_t(0.1 * kRate), size_t(0.5 * kRate), 440), -20) << "the chosen process is not in the take";
        const double secondDb = toneDb(x, size_t(secondFrom + kRate / 4), size_t(secondFrom + 3 * kRate / 4), 1000);
        if (wholeProgram)
            EXPECT_GT(secondDb, -20) << "the instance started during the take is not in it";
        else
            EXPECT_LT(secondDb, -50) << "another instance of the chosen process's program is in the take";
    }
}
