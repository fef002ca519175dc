// Players against the private sound server: what they play is recorded from null-sink monitors
// by the server's own recorder (parec) and judged by frequency, level, duration and continuity.
#include "OVLAudioPlayer.h"
#include "OVLPullAudioPlayer.h"
#include "OVLPushAudioPlayer.h"
#include "OVLSlamAudioPlayer.h"

#include "AudioUtil.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using devtest::sh;

namespace {

constexpr double kRate = 44100;

AudioStreamBasicDescription planarStereo()
{
    return {kRate, kAudioFormatLinearPCM,
            kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 2, 32, 0};
}

AudioDeviceID deviceOf(const char *uid)
{
    AudioDeviceID d = 0;
    EXPECT_EQ(AudioUtilDeviceForUID(QString::fromUtf8(uid), &d), 0) << uid;
    return d;
}

// Records a sink's monitor as mono float at 44100 Hz for the whole suite. The recorder is itself
// a low-latency reader: a null sink settles into short blocks a second or two after a new reader
// attaches (and meanwhile may drop audio), so one recorder per sink is started once and left
// running, and each test judges what arrived after its mark.
class MonitorCapture {
public:
    explicit MonitorCapture(const QString &sink)
    {
        mProcess.start(QStringLiteral("parec"),
                       {QStringLiteral("-d"), sink + QStringLiteral(".monitor"),
                        QStringLiteral("--latency-msec=10"), QStringLiteral("--format=float32le"),
                        QStringLiteral("--channels=1"), QStringLiteral("--rate=44100"),
                        QStringLiteral("--raw")});
    }
    ~MonitorCapture()
    {
        mProcess.kill();
        mProcess.waitForFinished();
    }
    bool started() { return mProcess.waitForStarted(); }
    // Receives audio for a while, so that the sink has settled.
    void settle(qint64 bytes)
    {
        mReceived += mProcess.readAllStandardOutput().size();
        mSettled = mReceived >= bytes;
    }
    bool settled() const { return mSettled; }
    // From now on samples() answers what arrives after this call.
    void mark()
    {
        mProcess.readAllStandardOutput();
        mData.clear();
    }
    void drain() { mData += mProcess.readAllStandardOutput(); }
    std::vector<float> samples()
    {
        drain();
        std::vector<float> x(size_t(mData.size()) / 4);
        if (!x.empty())
            std::memcpy(x.data(), mData.constData(), x.size() * 4);
        return x;
    }

private:
    QProcess mProcess;
    QByteArray mData;
    qint64 mReceived = 0;
    bool mSettled = false;
};

// Runs the main loop, keeping the recorders' pipes empty, until cond() holds.
bool drainUntil(const std::function<bool()> &cond, std::initializer_list<MonitorCapture *> captures,
                std::chrono::milliseconds timeout = 60000ms)
{
    return plat::test::runUntil([&] {
        for (MonitorCapture *c : captures)
            c->drain();
        return cond();
    }, timeout);
}


// What a recording holds of a 1 kHz tone. A loaded machine can let the server's playback stream
// run dry now and then; it then plays silence and carries on where it was, so silent gaps (runs
// of at least 32 samples below 0.01) are measured apart. Away from gaps the tone must run on
// without a break: a 1 kHz tone crosses zero upwards every 44.1 samples, and any other interval
// is a jump in phase (lost, repeated or foreign frames).
struct Heard {
    bool any = false;
    size_t first = 0, last = 0; // first and last sample above 0.05
    int gaps = 0;
    size_t gapSamples = 0;
    int jumps = 0;
    double frequency = 0, rms = 0;
    double seconds() const { return any ? double(last - first - gapSamples) / kRate : 0; }
    // On a loaded machine the server slips now and then by itself: a stream that runs dry for a
    // few samples skips what came late without a silence long enough to count as a gap, and the
    // recorder's own stream may lose a block. Measured with every core busy: up to 10 slips in
    // 1.5 s of tone; at a load of 50 on 8 cores, 21 in 2.4 s (8.8 a second). The faults looked for
    // repeat far more often: a seam in a loop slips at every pass (20 a second here), lost or
    // repeated frames at every block (over 40 a second).
    int allowedJumps() const { return std::max(1, int(std::ceil(12 * seconds()))); }
};

Heard hear(const std::vector<float> &x)
{
    Heard h;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 0.05f) {
            h.first = h.any ? h.first : i;
            h.last = i;
            h.any = true;
        }
    }
    if (!h.any)
        return h;
    std::vector<std::pair<size_t, size_t>> gaps;
    size_t run = 0;
    for (size_t i = h.first; i <= h.last; ++i) {
        if (std::fabs(x[i]) < 0.01f) {
            ++run;
            continue;
        }
        if (run >= 32) {
            gaps.emplace_back(i - run, i);
            h.gapSamples += run;
        }
        run = 0;
    }
    h.gaps = int(gaps.size());
    auto clear = [&](size_t i) {
        if (i < h.first + 200 || i + 200 > h.last)
            return false;
        for (auto [a, b] : gaps)
            if (i + 200 > a && i < b + 200)
                return false;
        return true;
    };
    double previous = -1, intervals = 0, sum = 0, squares = 0;
    size_t counted = 0;
    for (size_t i = h.first + 1; i <= h.last; ++i) {
        if (clear(i)) {
            squares += double(x[i]) * x[i];
            ++counted;
        }
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (previous >= 0 && clear(size_t(previous)) && clear(i)) {
                // A jump is counted as such, not as a change of pitch.
                if (std::fabs(t - previous - 44.1) > 2.0) {
                    ++h.jumps;
                } else {
                    sum += t - previous;
                    ++intervals;
                }
            }
            previous = t;
        }
    }
    h.frequency = intervals > 0 ? kRate * intervals / sum : 0;
    h.rms = counted ? std::sqrt(squares / double(counted)) : 0;
    return h;
}

// Whether x holds a signal followed by at least `quiet` seconds without one: what was played has
// wholly arrived.
bool endedWithQuiet(const std::vector<float> &x, double quiet)
{
    const Heard h = hear(x);
    return h.any && double(x.size() - h.last) >= quiet * kRate;
}

// A tone file (raw interleaved stereo float, made by sox) played from memory; safe on any thread.
struct ToneFile : OVLAudioSource {
    std::vector<float> interleaved;
    std::atomic<size_t> position{0};
    bool loops = false;

    bool load(double seconds)
    {
        const QString path = plat::test::scratchDir() + "/tone.f32";
        sh("sox -n -r 44100 -c 2 -e floating-point -b 32 -t raw '" + path.toStdString() +
           "' synth " + std::to_string(seconds) + " sine 1000 vol 0.5");
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = f.readAll();
        interleaved.resize(size_t(bytes.size()) / 4);
        if (!interleaved.empty())
            std::memcpy(interleaved.data(), bytes.constData(), interleaved.size() * 4);
        return interleaved.size() > 2;
    }
    size_t frames() const { return interleaved.size() / 2; }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        size_t at = position.load();
        uint32_t n = 0;
        for (; n < *ioFrames; ++n, ++at) {
            if (at >= frames()) {
                if (!loops)
                    break;
                at = 0;
            }
            static_cast<float *>(io->mBuffers[0].mData)[n] = interleaved[2 * at];
            static_cast<float *>(io->mBuffers[1].mData)[n] = interleaved[2 * at + 1];
        }
        position.store(at);
        io->mBuffers[0].mDataByteSize = io->mBuffers[1].mDataByteSize = n * 4;
        *ioFrames = n;
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override { return planarStereo(); }
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
};

struct StatusLog : OVLAudioPlayerDelegate {
    int changes = 0;
    void playerStatusChanged(OVLAudioPlayer *) override { ++changes; }
};

class OVLAudioPlayerServer : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            return;
        sModule = sh("pactl load-module module-null-sink sink_name=players2 rate=44100 "
                     "sink_properties=device.description=PlayersSecond");
        sTest = new MonitorCapture(QStringLiteral("test"));
        sSecond = new MonitorCapture(QStringLiteral("players2"));
        if (!sTest->started() || !sSecond->started())
            return;
        // About 2.5 s of audio on each.
        sReady = plat::test::runUntil([] {
            sTest->settle(441000);
            sSecond->settle(441000);
            return sTest->settled() && sSecond->settled();
        }, 60000ms);
    }
    static void TearDownTestSuite()
    {
        delete sTest;
        delete sSecond;
        sTest = sSecond = nullptr;
        if (!sModule.empty())
            sh("pactl set-default-sink test; pactl unload-module " + sModule);
        sModule.clear();
    }
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "needs the private sound server (scripts/start-services)";
        ASSERT_FALSE(sModule.empty());
        ASSERT_TRUE(sReady) << "the sinks' recorders received no audio";
        sTest->mark();
        sSecond->mark();
        // The device layer learns of the new sink from the server's events.
        ASSERT_TRUE(plat::test::runUntil([] {
            AudioDeviceID d = 0;
            return AudioUtilDeviceForUID(QStringLiteral("players2"), &d) == 0;
        }));
    }
    static inline std::string sModule;
    static inline MonitorCapture *sTest = nullptr, *sSecond = nullptr;
    static inline bool sReady = false;
};

TEST_F(OVLAudioPlayerServer, PlaysAToneFileIntoTheSinkAndStopsAtItsEnd)
{
    ToneFile tone;
    ASSERT_TRUE(tone.load(1.5));
    MonitorCapture &capture = *sTest;
    auto player = OVLAudioPlayer::createWithDeviceUID(QStringLiteral("test"), &tone, planarStereo());
    ASSERT_TRUE(player);
    EXPECT_EQ(player->deviceUID(), QStringLiteral("test"));
    StatusLog log;
    player->setDelegate(&log);
    ASSERT_EQ(player->play(), 0);
    EXPECT_TRUE(player->isRunning());
    EXPECT_TRUE(drainUntil([&] { return !player->isPlaying(); }, {&capture}));
    EXPECT_FALSE(player->isRunning());
    EXPECT_EQ(log.changes, 3);
    EXPECT_GE(player->framesPlayed(), int64_t(tone.frames()));
    EXPECT_TRUE(drainUntil([&] { return endedWithQuiet(capture.samples(), 0.3); }, {&capture}));

    const std::vector<float> x = capture.samples();
    const Heard h = hear(x);
    ASSERT_TRUE(h.any) << "nothing reached the sink";
    // A stream that ran dry skips what came late by about the silence it played: every gap may
    // cost its own length of the tone.
    EXPECT_LE(h.seconds(), 1.5 + 0.03) << h.gaps << " gaps";
    EXPECT_GE(h.seconds(), 1.5 - 0.03 - double(h.gapSamples) / kRate) << h.gaps << " gaps";
    EXPECT_NEAR(h.frequency, 1000.0, 2.0);
    EXPECT_NEAR(h.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LE(h.jumps, h.allowedJumps());
    player->setDelegate(nullptr);
}

TEST_F(OVLAudioPlayerServer, SwitchesTheOutputDeviceWhilePlaying)
{
    ToneFile tone;
    ASSERT_TRUE(tone.load(1.0));
    tone.loops = true;
    MonitorCapture &first = *sTest, &second = *sSecond;
    auto player = OVLAudioPlayer::createWithDeviceUID(QStringLiteral("test"), &tone, planarStereo());
    ASSERT_TRUE(player);
    ASSERT_EQ(player->play(), 0);
    EXPECT_TRUE(drainUntil([&] { return hear(first.samples()).seconds() > 0.3; }, {&first, &second}));
    ASSERT_EQ(player->setDeviceUID(QStringLiteral("players2")), 0);
    EXPECT_EQ(player->device(), deviceOf("players2"));
    EXPECT_EQ(player->deviceUID(), QStringLiteral("players2"));
    const std::vector<float> before = first.samples();
    // The second sink has heard enough, and the first has heard half a second without the tone.
    EXPECT_TRUE(drainUntil([&] {
        return hear(second.samples()).seconds() > 0.6 && endedWithQuiet(first.samples(), 0.5);
    }, {&first, &second}));
    EXPECT_TRUE(player->isPlaying());
    ASSERT_EQ(player->stop(), 0);

    const Heard a = hear(before);
    ASSERT_TRUE(a.any) << "the first sink heard nothing";
    EXPECT_NEAR(a.frequency, 1000.0, 2.0);
    const Heard b = hear(second.samples());
    ASSERT_TRUE(b.any) << "the second sink heard nothing";
    EXPECT_GT(b.seconds(), 0.5);
    EXPECT_NEAR(b.frequency, 1000.0, 2.0);
    EXPECT_NEAR(b.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LE(b.jumps, b.allowedJumps());
    // The first sink falls silent once the stream has moved.
    const std::vector<float> after = first.samples();
    const std::vector<float> tail(after.end() - std::min<long>(long(after.size()), 22050), after.end());
    EXPECT_FALSE(hear(tail).any);
}

TEST_F(OVLAudioPlayerServer, FollowsTheDefaultOutputUnlessMadeForANamedDevice)
{
    ToneFile tone;
    auto following = OVLAudioPlayer::createWithDeviceUID(QStringLiteral(QV_DEFAULT_DEVICE_UID), &tone,
                                                         planarStereo());
    auto named = OVLAudioPlayer::createWithDeviceUID(QStringLiteral("test"), &tone, planarStereo());
    ASSERT_TRUE(following && named);
    int notified = 0;
    plat::ObserverGuard guard(plat::NotificationCenter::defaultCenter(),
                              plat::NotificationCenter::defaultCenter().addObserver(
                                  kOVLAudioPlayer_DefaultOutputDeviceChanged, nullptr,
                                  [&](const plat::Notification &) { ++notified; }));
    sh("pactl set-default-sink players2");
    EXPECT_TRUE(plat::test::runUntil([&] { return following->device() == deviceOf("players2"); }));
    EXPECT_GE(notified, 1);
    EXPECT_EQ(named->device(), deviceOf("test"));
    sh("pactl set-default-sink test");
    EXPECT_TRUE(plat::test::runUntil([&] { return following->device() == deviceOf("test"); }));
}

TEST_F(OVLAudioPlayerServer, PullPlayerStopsAtItsStopPosition)
{
    ToneFile tone;
    ASSERT_TRUE(tone.load(2.0));
    MonitorCapture &capture = *sTest;
    auto player = OVLPullAudioPlayer::createWithDeviceUID(QStringLiteral("test"), &tone, planarStereo());
    ASSERT_TRUE(player);
    player->setStopSampleTime(22050);
    ASSERT_EQ(player->play(), 0);
    EXPECT_TRUE(drainUntil([&] { return !player->isPlaying(); }, {&capture}));
    EXPECT_GE(player->sampleTime(), 22050.0);
    EXPECT_LT(player->sampleTime(), 22050.0 + 8192);
    EXPECT_TRUE(drainUntil([&] { return endedWithQuiet(capture.samples(), 0.3); }, {&capture}));
    const std::vector<float> x = capture.samples();
    const Heard h = hear(x);
    ASSERT_TRUE(h.any);
    // Never past the stop position; the output cycle that reaches it is silent, so the tone may
    // end up to one cycle (at most 8192 frames, as above; longer on a loaded machine) before it.
    EXPECT_LE(h.seconds(), 0.5 + 64 / kRate);
    EXPECT_GE(h.seconds(), 0.5 - 8192 / kRate - double(h.gapSamples) / kRate) << h.gaps << " gaps";
    EXPECT_NEAR(h.frequency, 1000.0, 2.0);
    EXPECT_LE(h.jumps, h.allowedJumps());
}

TEST_F(OVLAudioPlayerServer, PushPlayerRebuffersAfterAStallWithoutBreakingTheTone)
{
    MonitorCapture &capture = *sTest;
    auto player = OVLPushAudioPlayer::createWithDeviceUID(QStringLiteral("test"), nullptr, planarStereo());
    ASSERT_TRUE(player);
    ASSERT_EQ(player->play(), 0);

    // A producer at a little above real time, 512 frames a block, that stalls for 400 ms.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> l(512), r(512);
        std::vector<uint8_t> mem(AudioBufferListSize(2));
        auto *list = reinterpret_cast<AudioBufferList *>(mem.data());
        list->mNumberBuffers = 2;
        int64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        for (int block = 0; block < 200; ++block) {
            for (uint32_t i = 0; i < 512; ++i)
                l[i] = r[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(frame + i) / kRate));
            list->mBuffers[0] = {1, 2048, l.data()};
            list->mBuffers[1] = {1, 2048, r.data()};
            player->pushFrames(512, list);
            frame += 512;
            if (block == 90)
                next += 400ms;
            next += std::chrono::microseconds(int64_t(512 / kRate * 0.97e6));
            if (block >= 8)
                std::this_thread::sleep_until(next);
        }
        done = true;
    });
    EXPECT_TRUE(drainUntil([&] { return done.load(); }, {&capture}, 120000ms));
    producer.join();
    EXPECT_TRUE(drainUntil([&] { return endedWithQuiet(capture.samples(), 0.3); }, {&capture}));
    EXPECT_TRUE(player->isPlaying()) << "underruns never stop a player that is not told to";
    EXPECT_GE(player->resumeFrames(), 512u) << "the stall was counted";
    ASSERT_EQ(player->stop(), 0);

    const std::vector<float> x = capture.samples();
    const Heard h = hear(x);
    ASSERT_TRUE(h.any);
    EXPECT_GE(h.gaps, 1) << "the stall is heard as silence";
    EXPECT_GE(h.gapSamples, size_t(0.3 * kRate));
    EXPECT_LE(h.jumps, h.allowedJumps()) << "between its gaps the tone runs on without lost or repeated frames";
    EXPECT_NEAR(h.frequency, 1000.0, 2.0);
    // Nothing mixed in twice: a block played over itself reaches about 1.0. The limit sits
    // between that and the tone's 0.5, whose every cut by a run dry makes the sound server's
    // resampler ring past it by a margin that grows with the load (0.61 seen).
    float peak = 0;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 0.8f);
}

TEST_F(OVLAudioPlayerServer, ScrubPlayerLoopsItsSnippet)
{
    MonitorCapture &capture = *sTest;
    auto player = OVLSlamAudioPlayer::createWithDeviceUID(QStringLiteral("test"), nullptr, planarStereo(), 2205);
    ASSERT_TRUE(player);
    // 50 ms: exactly 50 periods of 1 kHz, so the loop joins without a seam.
    std::vector<float> l(2205);
    for (uint32_t i = 0; i < 2205; ++i)
        l[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    std::vector<float> r = l;
    std::vector<uint8_t> mem(AudioBufferListSize(2));
    auto *list = reinterpret_cast<AudioBufferList *>(mem.data());
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 2205 * 4, l.data()};
    list->mBuffers[1] = {1, 2205 * 4, r.data()};
    ASSERT_EQ(player->slamFrames(2205, list), 0);
    ASSERT_EQ(player->play(), 0);
    EXPECT_TRUE(drainUntil([&] { return hear(capture.samples()).seconds() > 0.6; }, {&capture}));
    EXPECT_GT(player->framesPlayed(), 5 * 2205);
    ASSERT_EQ(player->stop(), 0);
    EXPECT_TRUE(drainUntil([&] { return endedWithQuiet(capture.samples(), 0.2); }, {&capture}));

    const std::vector<float> x = capture.samples();
    const Heard h = hear(x);
    ASSERT_TRUE(h.any);
    EXPECT_GT(h.seconds(), 0.5) << "the snippet repeats";
    EXPECT_NEAR(h.frequency, 1000.0, 2.0);
    EXPECT_NEAR(h.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LE(h.jumps, h.allowedJumps()) << "the loop joins without a seam";
}

} // namespace
