// What a take records from, as chosen: the input port (data source) of a device that several
// recorders share, where a recorder keeps its sources ready long before a take and the port
// belongs to whoever records now (the null source "mic" of the private sound server is given two
// ports by the device layer's test hook); and a process chosen by its number that has ended.
#include "AudioHardware.h"
#include "AudioUtil.h"
#include "OVLAudioInput.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioRecorder.h"
#include "OVLConverterThread.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <functional>

using namespace std::chrono_literals;
namespace test = plat::test;

namespace {

constexpr uint32_t kMicrophone = 1, kLineIn = 2;

QVariantMap micOnPort(uint32_t port)
{
    return {{"InputType", "Device"}, {"AudioDeviceUID", "mic"}, {"AudioDeviceSourceID", port}};
}

uint32_t activePort(AudioDeviceID device)
{
    uint32_t port = 0;
    EXPECT_EQ(plat::deviceDataSource(device, true, port), 0);
    return port;
}

bool readyAgain(OVLAudioRecorder &r)
{
    return test::runUntil([&] { return r.audioInput() && !r.audioInput()->isRunning() && !r.isRecording(); },
                          60000ms);
}

QVariantMap aacSettings()
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, kOVLFileTypeM4A);
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mSampleRate = 48000;
    d.mChannelsPerFrame = 2;
    return {{"fileType", uint32_t(kOVLFileTypeM4A)}, {"encoderSettings", OVLAudioConverter::dictionaryWithASBD(d)}};
}

// Starts a take, lets it capture a little, runs during(), stops it and waits until it is finished.
void recordBriefly(OVLAudioRecorder &r, const QString &name, const std::function<void()> &during = {})
{
    const QString dir = test::scratchDir() + "/" + name;
    QDir().mkpath(dir);
    r.setBaseRecordingPath(dir + "/Take.m4a");
    r.setSettings(aacSettings());
    bool finished = false;
    auto &c = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(c, c.addObserver(kOVLAudioRecorderFinishedNotification, &r,
                                               [&](const plat::Notification &) { finished = true; }));
    ASSERT_EQ(r.startRecording(), 0);
    EXPECT_TRUE(test::runUntil([&] { return r.totalSamplesCaptured() > 4800 || !r.isRecording(); }, 60000ms));
    if (during)
        during();
    EXPECT_EQ(r.stop(), 0);
    EXPECT_TRUE(test::runUntil([&] { return finished; }, 60000ms));
}

} // namespace

// The main window's recorder and a session armed on the other port of the same device, both
// kept ready: neither switches the port until its own take starts, and a take's end leaves the
// port as it is (another program, or the user, may have chosen one since).
TEST(RecorderPorts, ThePortIsSetAtThePressOnly)
{
    AudioDeviceID mic = 0;
    ASSERT_EQ(AudioUtilDeviceForUID(QStringLiteral("mic"), &mic), 0);
    plat::setDevicePortsForTesting(mic, {QStringLiteral("Microphone"), QStringLiteral("Line In")});
    ASSERT_EQ(activePort(mic), kMicrophone);

    OVLAudioRecorder main({micOnPort(kMicrophone)}, false, false);
    OVLAudioRecorder armed({micOnPort(kLineIn)}, false, false);
    main.setKeepsInputReady(true);
    armed.setKeepsInputReady(true);
    ASSERT_TRUE(readyAgain(main));
    ASSERT_TRUE(readyAgain(armed));
    EXPECT_EQ(activePort(mic), kMicrophone) << "sources made ahead switched the port";

    // The user picks the microphone while the armed session records from the line input: the
    // sources made again after its take leave that choice alone.
    recordBriefly(armed, QStringLiteral("armed"), [&] {
        EXPECT_EQ(activePort(mic), kLineIn) << "the armed session did not record from its port";
        ASSERT_EQ(plat::setDeviceDataSource(mic, true, kMicrophone), 0);
    });
    ASSERT_TRUE(readyAgain(armed));
    EXPECT_EQ(activePort(mic), kMicrophone) << "the end of the take switched the port";

    recordBriefly(armed, QStringLiteral("armed2"),
                  [&] { EXPECT_EQ(activePort(mic), kLineIn) << "the second take did not record from its port"; });
    recordBriefly(main, QStringLiteral("main"),
                  [&] { EXPECT_EQ(activePort(mic), kMicrophone) << "the main recorder did not record from its port"; });
    ASSERT_TRUE(readyAgain(main));
    ASSERT_TRUE(readyAgain(armed));
    EXPECT_EQ(activePort(mic), kMicrophone) << "sources made again after a take switched the port";
}

// A process chosen by its number that has ended by the press: the take says which application it
// was and records nothing, and a later take from a running choice records as ever.
TEST(RecorderChosenProcess, AnEndedProcessIsNamedAndNothingIsRecorded)
{
    const QString data = test::scratchDir() + "/chosen";
    QDir().mkpath(data + "/applications");
    const QString program = data + "/quavix-chosen-player";
    QFile::remove(program);
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), program));
    QFile entry(data + "/applications/org.example.ChosenPlayer.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Chosen Player\nExec=" + program.toUtf8() + " 300\n");
    entry.close();
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());

    QProcess player;
    player.start(program, {QStringLiteral("300")});
    ASSERT_TRUE(player.waitForStarted());
    const qint64 pid = player.processId();
    OVLAudioRecorder r({QVariantMap{{"InputType", "KEXT"}, {"PID", pid}}}, false, false);
    player.kill();
    player.waitForFinished();

    const QString dir = test::scratchDir() + "/chosen-take";
    QDir().mkpath(dir);
    r.setBaseRecordingPath(dir + "/Take.aiff");
    EXPECT_EQ(r.startRecording(), kOVLRecorderProcessEndedErr);
    EXPECT_FALSE(r.isRecording());
    ASSERT_TRUE(r.error());
    const QString text = r.error()->localizedDescription();
    EXPECT_TRUE(text.contains("Chosen Player")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::number(pid))) << text.toStdString();
    EXPECT_TRUE(text.contains("no longer running")) << text.toStdString();
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty()) << "a file was made for a take of nothing";

    // Chosen anew, from a device: the error is gone with its cause.
    r.setSources({micOnPort(0)});
    recordBriefly(r, QStringLiteral("chosen-again"));
    EXPECT_FALSE(r.error() && r.error()->code == kOVLRecorderProcessEndedErr);
    qputenv("XDG_DATA_HOME", oldData);
}
