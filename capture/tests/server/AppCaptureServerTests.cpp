// Capturing other applications' audio through the capture service on the private sound server:
// two players with different tones, capture by process and "all but", players that start late or
// exit, silencing, bad input and a server that goes away.
#include "AVCapture.h"
#include "HostTime.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr double kRate = 48000;

AudioStreamBasicDescription floatStereo()
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = kRate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    d.mBytesPerFrame = d.mBytesPerPacket = 8;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    return d;
}

using plat::test::toneFile;

// Level of one frequency in dB of full scale (Goertzel over the left channel).
double toneDb(const std::vector<float> &x, size_t from, size_t to, double hz)
{
    return plat::test::toneLevelDb(x, from, to, hz, kRate);
}

// What the capture callback received: the left channel and when each block arrived.
struct Capture {
    std::vector<float> left = std::vector<float>(size_t(kRate) * 30);
    std::atomic<size_t> frames{0};
    std::vector<std::pair<size_t, uint64_t>> blocks = std::vector<std::pair<size_t, uint64_t>>(8192);
    std::atomic<size_t> blockCount{0};

    // Runs on the capture consumer thread: no allocation.
    static int32_t proc(void *refcon, const void *data, uint32_t, uint32_t frames, uint64_t,
                        AudioStreamBasicDescription)
    {
        auto *c = static_cast<Capture *>(refcon);
        const auto *f = static_cast<const float *>(data);
        size_t at = c->frames.load();
        const size_t b = c->blockCount.load();
        if (b < c->blocks.size()) {
            c->blocks[b] = {at, plat::hostTimeNow()};
            c->blockCount = b + 1;
        }
        for (uint32_t i = 0; i < frames && at < c->left.size(); ++i)
            c->left[at++] = f[2 * i];
        c->frames = at;
        return 0;
    }
    std::vector<float> samples() const
    {
        return std::vector<float>(left.begin(), left.begin() + long(frames.load()));
    }
};

class AppCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "needs the private sound server (scripts/start-services)";
        mDir = plat::test::scratchDir();
        // A null sink renders in blocks of seconds until a low-latency reader is attached; keep
        // one of our own rather than rely on the one the services script starts.
        if (!sKeepalive) {
            sKeepalive = new QProcess;
            sKeepalive->start(QStringLiteral("parec"),
                              {QStringLiteral("-d"), QStringLiteral("test.monitor"),
                               QStringLiteral("--latency-msec=10"), QStringLiteral("--raw")});
            ASSERT_TRUE(sKeepalive->waitForStarted());
        }
        qint64 bytes = 0;
        ASSERT_TRUE(plat::test::runUntil(
            [&] { return (bytes += sKeepalive->readAllStandardOutput().size()) >= 9600; },
            std::chrono::milliseconds(60000)));
    }
    static void TearDownTestSuite()
    {
        if (sKeepalive) {
            sKeepalive->kill();
            sKeepalive->waitForFinished();
            delete sKeepalive;
            sKeepalive = nullptr;
        }
    }
    void TearDown() override
    {
        if (sKeepalive)
            sKeepalive->readAllStandardOutput();
        delete mSession;
        for (QProcess *p : mPlayers) {
            // A player that leads a group of its own takes its children along: an orphaned
            // player would play on into the next test's sink.
            if (p->processId() > 0)
                ::kill(-pid_t(p->processId()), SIGKILL);
            p->kill();
            p->waitForFinished(2000);
            delete p;
        }
    }
    qint64 play(const QString &file, const QString &name, double delaySeconds = 0)
    {
        auto *p = new QProcess;
        if (delaySeconds > 0)
            p->start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("sleep %1; exec paplay --client-name=%2 '%3'")
                                                .arg(delaySeconds)
                                                .arg(name, file)});
        else
            p->start(QStringLiteral("paplay"), {QStringLiteral("--client-name=") + name, file});
        EXPECT_TRUE(p->waitForStarted());
        mPlayers.push_back(p);
        return p->processId();
    }
    int32_t capture(const QVariantList &processes, const QStringList &devices = {"test"})
    {
        const AudioStreamBasicDescription d = floatStereo();
        return AVCapture::CreateKextInput(&mSession, Capture::proc, &mCapture, &d, &devices,
                                          &processes, AVCapture::kFlagLowLatency);
    }
    // Captures until `seconds` of audio have arrived.
    void record(double seconds)
    {
        mSession->Start();
        EXPECT_TRUE(plat::test::runUntil([&] { return mCapture.frames.load() >= size_t(seconds * kRate); },
                                         std::chrono::milliseconds(60000)));
        mSession->Stop();
    }
    // Whether the sound server plays a stream of process pid.
    static bool isPlaying(qint64 pid)
    {
        QByteArray out;
        plat::test::runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")}, &out);
        return out.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid).toUtf8());
    }

    QString mDir;
    static inline QProcess *sKeepalive = nullptr;
    std::vector<QProcess *> mPlayers;
    AVCapture *mSession = nullptr;
    Capture mCapture;
};

} // namespace

TEST_F(AppCapture, EachProcessYieldsItsOwnTone)
{
    // Long enough to outlast every case on a loaded machine; stopped at the end.
    const qint64 high = play(toneFile(1000, 30, 16383), "high");
    const qint64 low = play(toneFile(440, 30, 16383), "low");
    ASSERT_TRUE(plat::test::runUntil([&] { return isPlaying(high) && isPlaying(low); }, std::chrono::milliseconds(60000)));

    const struct {
        QVariantList processes;
        double heard, silent;
    } cases[] = {
        {{high}, 1000, 440},
        {{low}, 440, 1000},
        {{-high, -qint64(getpid())}, 440, 1000}, // all but the 1 kHz player (and this process)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString("heard %1").arg(c.heard).toStdString());
        mCapture.frames = 0;
        ASSERT_EQ(capture(c.processes), 0);
        record(0.9);
        const auto s = mCapture.samples();
        ASSERT_GT(s.size(), size_t(kRate * 0.6));
        const size_t from = size_t(kRate * 0.2);
        // The tone is at -6 dB; players that run dry on a loaded machine leave silence in the
        // window (-10.9 dB seen at a load of 40 on 8 cores). What is not captured stays below -60.
        EXPECT_GT(toneDb(s, from, s.size(), c.heard), -20);
        EXPECT_LT(toneDb(s, from, s.size(), c.silent), -60);
        EXPECT_EQ(mSession->AudioStatus(), 0);
        delete mSession;
        mSession = nullptr;
    }
}

// Two processes of one program, under one client name, play different tones. The program asks
// for the chosen application's process and, as it does for every application, its program's
// names: the other process must be heard nowhere.
TEST_F(AppCapture, AnotherProcessOfTheChosenProgramIsNeverCaptured)
{
    const qint64 first = play(toneFile(1000, 30, 16383), "Tone Player");
    const qint64 second = play(toneFile(440, 30, 16383), "Tone Player");
    ASSERT_TRUE(plat::test::runUntil([&] { return isPlaying(first) && isPlaying(second); },
                                     std::chrono::milliseconds(60000)));
    const struct {
        qint64 chosen;
        double heard, silent;
    } cases[] = {{first, 1000, 440}, {second, 440, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(QString("heard %1").arg(c.heard).toStdString());
        mCapture.frames = 0;
        ASSERT_EQ(capture({c.chosen, "paplay", "Tone Player"}), 0);
        record(0.9);
        const auto s = mCapture.samples();
        ASSERT_GT(s.size(), size_t(kRate * 0.6));
        EXPECT_GT(toneDb(s, size_t(kRate * 0.2), s.size(), c.heard), -20);
        EXPECT_LT(toneDb(s, 0, s.size(), c.silent), -60);
        delete mSession;
        mSession = nullptr;
    }
}

// A player the chosen process starts once the capture runs is its own; another process of the
// same program is not.
TEST_F(AppCapture, APlayerTheChosenProcessStartsLaterIsCaptured)
{
    const QString tone = toneFile(1000, 30, 16383);
    auto *parent = new QProcess;
    parent->setChildProcessModifier([] { ::setpgid(0, 0); });
    // Not exec: paplay runs as the shell's child.
    parent->start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("sleep 0.5; paplay --client-name=child '%1'; true").arg(tone)});
    ASSERT_TRUE(parent->waitForStarted());
    mPlayers.push_back(parent);
    const qint64 other = play(toneFile(440, 30, 16383), "child");
    ASSERT_TRUE(plat::test::runUntil([&] { return isPlaying(other); }, std::chrono::milliseconds(60000)));
    ASSERT_EQ(capture({parent->processId(), "paplay", "child"}), 0);
    mSession->Start();
    // Until the child's tone has been heard for 0.5 s.
    size_t heardFrom = 0;
    EXPECT_TRUE(plat::test::runUntil([&] {
        const size_t n = mCapture.frames.load();
        for (; heardFrom + 480 <= n; heardFrom += 480)
            if (toneDb(mCapture.left, heardFrom, heardFrom + 480, 1000) > -20)
                break;
        return heardFrom + 480 <= n && n >= heardFrom + size_t(kRate * 0.5);
    }, std::chrono::milliseconds(60000))) << "the child's player was never captured";
    mSession->Stop();
    const auto s = mCapture.samples();
    EXPECT_LT(toneDb(s, 0, s.size(), 440), -60);
}

TEST_F(AppCapture, LateStartingPlayerIsPickedUpAndItsExitIsNoError)
{
    // The shell becomes paplay (exec), so the process number given before it plays stays valid.
    const uint64_t launch = plat::hostTimeNow();
    const qint64 late = play(toneFile(1000, 0.6, 16383), "late", 0.4);
    ASSERT_EQ(capture({late}), 0);
    // The player starts, plays 0.6 s and exits; then 0.3 s more are captured.
    mSession->Start();
    ASSERT_TRUE(mPlayers.back()->waitForFinished(60000));
    const size_t afterExit = mCapture.frames.load();
    EXPECT_TRUE(plat::test::runUntil([&] {
        return mCapture.frames.load() >= std::max(afterExit + size_t(kRate * 0.3), size_t(kRate * 1.3));
    }, std::chrono::milliseconds(60000)));
    mSession->Stop();
    EXPECT_EQ(mSession->AudioStatus(), 0);
    EXPECT_TRUE(mSession->IsStopped());

    const auto s = mCapture.samples();
    ASSERT_GT(s.size(), size_t(kRate * 1.2));
    // Find the first 10 ms window where the tone is present.
    const size_t window = 480;
    size_t first = 0;
    for (size_t at = 0; at + window <= s.size(); at += window)
        if (toneDb(s, at, at + window, 1000) > -20) {
            first = at;
            break;
        }
    ASSERT_GT(first, 0u) << "the late player was never captured";
    EXPECT_LT(toneDb(s, s.size() - size_t(kRate * 0.2), s.size(), 1000), -60) << "still playing?";

    // The block that carried the tone's first samples, against the player's launch less the
    // shell's 0.4 s sleep: an upper bound of the latency (the player's start-up is included).
    size_t b = 0;
    while (b + 1 < mCapture.blockCount && mCapture.blocks[b + 1].first <= first)
        ++b;
    std::printf("capture latency: first captured block %.1f ms after the tone's launch\n",
                (double(mCapture.blocks[b].second - launch) - 400e6) / 1e6);
}

TEST_F(AppCapture, SilencingMovesThePlayerButKeepsTheCapture)
{
    const qint64 pid = play(toneFile(1000, 30, 16383), "muted");
    ASSERT_TRUE(plat::test::runUntil([&] { return isPlaying(pid); }, std::chrono::milliseconds(60000)));
    ASSERT_EQ(capture({pid}), 0);
    mSession->Start();
    EXPECT_EQ(mSession->SetSystemAudioAudible(0), 0);
    auto sinkOfPlayer = [&] {
        QProcess pactl;
        pactl.start("pactl", {"list", "sink-inputs"});
        pactl.waitForFinished();
        const QString out = QString::fromUtf8(pactl.readAllStandardOutput());
        // Each block: "Sink Input #n" ... "Sink: k" ... application.process.id = "pid"
        for (const QString &block : out.split("Sink Input #"))
            if (block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
                for (const QString &line : block.split('\n'))
                    if (line.trimmed().startsWith("Sink:"))
                        return line.trimmed().mid(5).trimmed().toInt();
        return -1;
    };
    auto sinkIndex = [](const QString &name) {
        QProcess pactl;
        pactl.start("pactl", {"list", "short", "sinks"});
        pactl.waitForFinished();
        for (const QString &line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n'))
            if (line.section('\t', 1, 1).startsWith(name))
                return line.section('\t', 0, 0).toInt();
        return -2;
    };
    // The move waits until the silent sink runs in short blocks.
    ASSERT_TRUE(plat::test::runUntil([&] { return sinkOfPlayer() == sinkIndex("quavix_capture_silent_"); },
                                     std::chrono::milliseconds(60000)));
    const size_t mark = mCapture.frames;
    EXPECT_TRUE(plat::test::runUntil([&] { return mCapture.frames.load() >= mark + size_t(kRate * 0.8); },
                                     std::chrono::milliseconds(60000)));
    const auto s = mCapture.samples();
    // The capture goes on after the move: the tone fills the time after it (a loaded machine may
    // stall the server for a moment, hence the allowance of two short windows).
    int silentWindows = 0;
    for (size_t at = mark + size_t(kRate * 0.1); at + 2400 <= s.size(); at += 2400)
        silentWindows += toneDb(s, at, at + 2400, 1000) < -20;
    EXPECT_LE(silentWindows, 2);
    EXPECT_GT(toneDb(s, mark + size_t(kRate * 0.1), s.size(), 1000), -10) << "capture went silent";

    EXPECT_EQ(mSession->SetSystemAudioAudible(1), 0);
    EXPECT_EQ(sinkOfPlayer(), sinkIndex("test"));
    mSession->Stop();
    delete mSession;
    mSession = nullptr;
    EXPECT_TRUE(plat::test::runUntil([&] { return sinkIndex("quavix_capture_silent_") == -2; }))
        << "silent sink left behind";
}

TEST_F(AppCapture, BadInputGivesStatuses)
{
    // A process number that names no process, an unknown device, no device at all.
    qint64 unused = 4194000;
    while (kill(pid_t(unused), 0) == 0 || errno == EPERM)
        --unused;
    EXPECT_EQ(capture({unused}), -50);
    EXPECT_EQ(mSession, nullptr);
    EXPECT_EQ(capture({}, {"no-such-sink"}), -200);
    EXPECT_EQ(capture({}, {}), -200);
    // The default device is the server's default sink.
    const AudioStreamBasicDescription d = floatStereo();
    const QVariantList none;
    EXPECT_EQ(AVCapture::CreateKextInput(&mSession, Capture::proc, &mCapture, &d, nullptr, &none, 2), 0);
}

TEST_F(AppCapture, ServerGoingAwayEndsCaptureWithAStatus)
{
    // A second private server of our own, so that killing it leaves the shared one alone.
    const QString run = plat::test::scratchDir();
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_RUNTIME_PATH", run);
    env.insert("PULSE_STATE_PATH", run);
    env.remove("DBUS_SESSION_BUS_ADDRESS"); // the shared server holds the bus name
    env.remove("DISPLAY");
    daemon.setProcessEnvironment(env);
    daemon.start("pulseaudio",
                 {"--daemonize=no", "--system=false", "-n", "--exit-idle-time=-1", "--disallow-exit",
                  "--use-pid-file=no", "--log-target=file:" + run + "/log",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + run + "/native",
                  "--load=module-null-sink sink_name=gone rate=48000 channels=2"});
    ASSERT_TRUE(daemon.waitForStarted());
    const QByteArray oldServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", ("unix:" + run + "/native").toLocal8Bit());
    ASSERT_TRUE(plat::test::runUntil([&] {
        return plat::test::runTool(QStringLiteral("pactl"), {"-s", "unix:" + run + "/native", "info"});
    }));

    const int32_t err = capture({}, {"gone"});
    qputenv("PULSE_SERVER", oldServer);
    ASSERT_EQ(err, 0);
    mSession->Start();
    ASSERT_TRUE(plat::test::runUntil([&] { return mCapture.frames > 4800; }));
    daemon.kill();
    daemon.waitForFinished();
    EXPECT_TRUE(plat::test::runUntil([&] { return mSession->AudioStatus() == -36; }));
    mSession->Stop();
}
