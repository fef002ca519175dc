// The capture engine against the private sound server: a device source (the monitor of a null
// sink into which one player plays) and an application source (another player) at once, their
// mix, tracks and levels, their alignment over 30 seconds (also of one sound reaching both), the
// end of a take, and drift correction of a device whose clock runs 0.1 % fast.
#include "AudioUtil.h"
#include "HostTime.h"
#include "OVLAudioInput.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using devtest::sh;
namespace test = plat::test;

namespace {

constexpr double kRate = 48000;

AudioStreamBasicDescription canonical(double rate = kRate)
{
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM,
                                       kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
}

AudioDeviceID device(const QString &uid)
{
    AudioDeviceID d = 0;
    EXPECT_EQ(AudioUtilDeviceForUID(uid, &d), 0) << uid.toStdString();
    return d;
}

// A 16-bit stereo WAVE file: a sine at half scale, or bursts of it (burstMs on every periodMs).
QString writeTone(double hz, double seconds, int burstMs = 0, int periodMs = 0)
{
    const QString path = test::scratchDir() +
                         QStringLiteral("/tone-%1-%2-%3.wav").arg(hz).arg(seconds).arg(burstMs);
    const uint32_t frames = uint32_t(seconds * kRate);
    QByteArray data(int(frames * 4), '\0');
    auto *s = reinterpret_cast<int16_t *>(data.data());
    const uint32_t period = uint32_t(periodMs * kRate / 1000), burst = uint32_t(burstMs * kRate / 1000);
    for (uint32_t i = 0; i < frames; ++i) {
        const bool on = !period || i % period < burst;
        const uint32_t t = period ? i % period : i; // every burst starts at phase 0
        s[2 * i] = s[2 * i + 1] = on ? int16_t(16383 * std::sin(2 * M_PI * hz * t / kRate)) : 0;
    }
    const auto *pcm = reinterpret_cast<const int16_t *>(data.constData());
    plat::test::writeWav16(path, int(kRate), 2, std::vector<int16_t>(pcm, pcm + data.size() / 2));
    return path;
}

// Tones of the tests that capture for 30 s: on a loaded machine the set-up before the capture
// starts has taken 5 s of a 34 s tone (a fresh null sink also plays up to 2 s ahead of a stream
// that joins it), and a tone that ends early is no measure of the capture.
constexpr double kLongToneSeconds = 60;

// A player as a separate application; stopped at the end.
struct Player : devtest::Player {
    Player(const QString &file, const std::string &sink) : devtest::Player(file, sink, "inputtest") {}
};

struct ExtraSink : devtest::NullSink {
    explicit ExtraSink(const std::string &name)
        : devtest::NullSink("sink_name=" + name + " rate=48000 channels=2")
    {
    }
};

// Level of one frequency in dB of full scale (Goertzel).
double toneDb(const std::vector<float> &x, size_t from, size_t to, double hz)
{
    return plat::test::toneLevelDb(x, from, to, hz, kRate);
}

// Keeps the left channel of the mix and of each track, preallocated: the feeder thread does not
// allocate. Notes when each track first carries sound.
struct Recorder : OVLAudioInputReceiving {
    explicit Recorder(double seconds)
        : mix(size_t(seconds * kRate)), mixRight(mix.size()), track{mix, mix, mix}
    {
    }
    std::vector<float> mix, mixRight, track[3];
    std::atomic<size_t> mixFrames{0}, trackFrames[3] = {};
    std::atomic<bool> heard[3] = {};

    void audioInput(OVLAudioInput *, AudioBufferList *list, uint32_t frames) override
    {
        const auto *p = static_cast<const float *>(list->mBuffers[0].mData);
        size_t at = mixFrames;
        for (uint32_t i = 0; i < frames && at < mix.size(); ++i, ++at) {
            mix[at] = p[2 * i];
            mixRight[at] = p[2 * i + 1];
        }
        mixFrames = at;
    }
    void audioInput(OVLAudioInput *, AudioBufferList *list, uint32_t frames, uint32_t t) override
    {
        const auto *p = static_cast<const float *>(list->mBuffers[0].mData);
        size_t at = trackFrames[t];
        for (uint32_t i = 0; i < frames && at < track[t].size(); ++i, ++at) {
            track[t][at] = p[2 * i];
            if (std::fabs(p[2 * i]) > 0.1f)
                heard[t] = true;
        }
        trackFrames[t] = at;
    }
    bool heardAll(int n) const
    {
        for (int t = 0; t < n; ++t)
            if (!heard[t])
                return false;
        return true;
    }
};

uint32_t ringAmount(OVLAudioInput &in, int slot)
{
    uint32_t a = 0;
    RingBufferDataLock(in.ringBuffer(slot));
    RingBufferDataGetAmount(in.ringBuffer(slot), &a);
    RingBufferDataUnlock(in.ringBuffer(slot));
    return a;
}

// Frames at which bursts begin: the first loud sample after at least 20 ms of quiet.
std::vector<double> onsets(const std::vector<float> &x, size_t count)
{
    std::vector<double> out;
    size_t quiet = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::fabs(x[i]) > 0.1f) {
            if (quiet >= size_t(0.02 * kRate))
                out.push_back(double(i));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// Each burst of the device's track (0) against the nearest burst of the application's (1), in ms
// (positive: the application's comes later), with its time in s; only bursts more than a quarter
// second inside the n frames: nearer an end, the partner may lie outside and the next burst would
// be taken for it.
struct BurstPairs {
    std::vector<double> times, offsetsMs;
};
BurstPairs pairBursts(const std::vector<double> &a, const std::vector<double> &b, size_t n)
{
    BurstPairs pairs;
    const double half = 0.25 * kRate;
    size_t j = 0;
    for (double t : a) {
        if (t < half || t > double(n) - half)
            continue;
        while (j + 1 < b.size() && std::fabs(b[j + 1] - t) < std::fabs(b[j] - t))
            ++j;
        pairs.times.push_back(t / kRate);
        pairs.offsetsMs.push_back((b[j] - t) / kRate * 1e3);
    }
    return pairs;
}

// A device source and an application source, their tracks sent, started until both are heard.
void startDeviceAndApplication(OVLAudioInput &in, Recorder &rec, const QString &deviceUID, int pid)
{
    AudioStreamBasicDescription f = canonical();
    int32_t slot = -1;
    ASSERT_EQ(in.addAudioInputWithUID(deviceUID, 0, &f, &slot), 0);
    ASSERT_EQ(in.addKEXTInput({QVariant(pid)}, &f, &slot), 0);
    ASSERT_EQ(in.createGraph(canonical()), 0);
    in.setSendIndividualTracks(true);
    ASSERT_EQ(in.startAllInput(), 0);
    ASSERT_EQ(in.startOutput(&rec, nullptr), 0);
    ASSERT_TRUE(test::runUntil([&] { return rec.heardAll(2); }, 60s));
}

// The process listening on the private sound server's socket (its daemon runs without a pid file).
pid_t serverProcess()
{
    const QString socket = qEnvironmentVariable("PULSE_RUNTIME_PATH") + "/native";
    QFile table("/proc/net/unix");
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    QString inode;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && QString::fromUtf8(fields[7]) == socket)
            inode = QString::fromUtf8(fields[6]);
    }
    if (inode.isEmpty())
        return 0;
    const QByteArray target = "socket:[" + inode.toUtf8() + "]";
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const int p = pid.toInt(&number);
        if (!number)
            continue;
        const QString fds = "/proc/" + pid + "/fd";
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char link[64];
            const ssize_t n = readlink(QFile::encodeName(fds + "/" + fd).constData(), link, sizeof link);
            if (n > 0 && QByteArray(link, int(n)) == target)
                return pid_t(p);
        }
    }
    return 0;
}

class CaptureEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "needs the private sound server (scripts/start-services)";
    }
};

} // namespace

// Three device sources fill the slots; a fourth source of either kind is refused.
TEST_F(CaptureEngine, ThreeSourcesFillTheSlotsAndAFourthIsRefused)
{
    OVLAudioInput in;
    const QString uids[] = {"test.monitor", "mic", QV_DEFAULT_DEVICE_UID};
    for (int s = 0; s < 3; ++s) {
        AudioStreamBasicDescription f = canonical(44100);
        int32_t slot = -1;
        ASSERT_EQ(in.addAudioInputWithUID(uids[s], 0, &f, &slot), 0) << uids[s].toStdString();
        EXPECT_EQ(slot, s);
        EXPECT_EQ(f.mSampleRate, 48000.0); // the device's rate
    }
    AudioDeviceID def = 0;
    ASSERT_EQ(AudioUtilDefaultInputDevice(&def), 0);
    EXPECT_EQ(in.inputDevices(), (QList<AudioDeviceID>{device("test.monitor"), device("mic"), def}));
    EXPECT_EQ(in.numInputs(), 3);
    EXPECT_EQ(in.firstEmptySlot(), -1);
    EXPECT_EQ(in.getRecorderSlot(in.record(2)), 2);

    AudioStreamBasicDescription f = canonical();
    int32_t slot = 0;
    EXPECT_EQ(in.addKEXTInput({}, &f, &slot), kOVLAudioInputNoFreeSlotErr);
    EXPECT_EQ(in.addAudioInputWithUID("mic", 0, &f, &slot), kOVLAudioInputNoFreeSlotErr);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(in.numInputs(), 3);

    AudioStreamBasicDescription g = canonical();
    OVLAudioInput other;
    EXPECT_NE(other.addAudioInputWithUID("no-such-device", 0, &g, &slot), 0);

    EXPECT_EQ(in.startAllInput(), 0);
    EXPECT_TRUE(in.isRunning(0) && in.isRunning(2));
    EXPECT_EQ(in.stopInput(1), 0);
    EXPECT_FALSE(in.isRunning(1));
    EXPECT_EQ(in.startAllInput(), 0); // starts the one that was stopped
    EXPECT_TRUE(in.isRunning(1));
    EXPECT_EQ(in.stop(), 0);
    EXPECT_FALSE(in.isRunning());
}

// A device source and an application source at once: the mix holds both tones at their level,
// each track holds its own tone only, and the meters read what was played.
TEST_F(CaptureEngine, DeviceAndApplicationSourcesMixAndStaySeparate)
{
    ExtraSink sink("inputtest_dev");
    Player devicePlayer(writeTone(1000, 8), "inputtest_dev");
    Player appPlayer(writeTone(440, 8), "test");

    OVLAudioInput in;
    AudioStreamBasicDescription f = canonical();
    int32_t slot = -1;
    ASSERT_EQ(in.addAudioInputWithUID("inputtest_dev.monitor", 0, &f, &slot), 0);
    ASSERT_EQ(slot, 0);
    ASSERT_EQ(in.addKEXTInput({QVariant(appPlayer.pid)}, &f, &slot), 0);
    ASSERT_EQ(slot, 1);
    EXPECT_EQ(in.numInputs(), 2);
    ASSERT_EQ(in.createGraph(canonical()), 0);
    in.setSendIndividualTracks(true);
    Recorder rec(12);
    ASSERT_EQ(in.startAllInput(), 0);
    ASSERT_EQ(in.startOutput(&rec, nullptr), 0);
    ASSERT_TRUE(test::runUntil([&] { return rec.heardAll(2); }, 60s));
    const size_t from = rec.mixFrames;
    ASSERT_TRUE(test::runUntil([&] { return rec.mixFrames > from + size_t(1.5 * kRate); }, 60s));
    const float levels[] = {in.leftLevelForInput(0), in.rightLevelForInput(1),
                            in.leftPeakLevelForInput(0), in.leftOutputLevel(),
                            in.rightPeakOutputLevel()};
    EXPECT_EQ(in.stop(), 0);
    EXPECT_EQ(in.droppedFrames(0) + in.droppedFrames(1), 0u);

    const size_t to = std::min({size_t(rec.mixFrames), size_t(rec.trackFrames[0]),
                                size_t(rec.trackFrames[1])});
    const size_t begin = from + size_t(0.2 * kRate);
    ASSERT_GT(to, begin + size_t(kRate));
    // Half-scale sines are -6 dB.
    EXPECT_NEAR(toneDb(rec.mix, begin, to, 1000), -6, 1);
    EXPECT_NEAR(toneDb(rec.mix, begin, to, 440), -6, 1);
    EXPECT_NEAR(toneDb(rec.mixRight, begin, to, 440), -6, 1);
    EXPECT_NEAR(toneDb(rec.track[0], begin, to, 1000), -6, 1);
    EXPECT_LT(toneDb(rec.track[0], begin, to, 440), -60);
    EXPECT_NEAR(toneDb(rec.track[1], begin, to, 440), -6, 1);
    EXPECT_LT(toneDb(rec.track[1], begin, to, 1000), -60);

    // Average power of a half-scale sine is 0.354 of full scale; its peak 0.5. The mix of two
    // such sines has power 0.5 and peaks near 1.
    EXPECT_NEAR(levels[0], 0.354, 0.04);
    EXPECT_NEAR(levels[1], 0.354, 0.04);
    EXPECT_NEAR(levels[2], 0.5, 0.04);
    EXPECT_NEAR(levels[3], 0.5, 0.05);
    EXPECT_GT(levels[4], 0.8f);
    EXPECT_LT(levels[4], 1.05f);
    EXPECT_EQ(in.leftOutputLevel(), 0.0f); // stopped
}

// Sources that ran ahead of the feeder, as they do while a recording's converters and files are
// made: stopped first, what their rings held reaches the delegate before the feeder ends, even
// where the feeder is slow to take it (its first block held up as a loaded machine holds it up).
TEST_F(CaptureEngine, WhatTheRingsHoldWhenTheSourcesStopReachesTheDelegate)
{
    struct SlowStart : Recorder {
        using Recorder::Recorder;
        using Recorder::audioInput;
        void audioInput(OVLAudioInput *in, AudioBufferList *list, uint32_t frames) override
        {
            if (mixFrames == 0)
                std::this_thread::sleep_for(300ms);
            Recorder::audioInput(in, list, frames);
        }
    };
    OVLAudioInput in;
    AudioStreamBasicDescription f = canonical();
    int32_t slot = -1;
    ASSERT_EQ(in.addAudioInputWithUID("test.monitor", 0, &f, &slot), 0);
    ASSERT_EQ(in.createGraph(canonical()), 0);
    SlowStart rec(6);
    ASSERT_EQ(in.startAllInput(), 0);
    const uint32_t frameBytes = 8;
    ASSERT_TRUE(test::runUntil([&] { return ringAmount(in, 0) >= uint32_t(kRate) * frameBytes; }, 60s));
    const size_t held = ringAmount(in, 0) / frameBytes;
    ASSERT_EQ(in.startOutput(&rec, nullptr), 0);
    EXPECT_EQ(in.stopAllInput(), 0);
    EXPECT_TRUE(in.drainOutput(10s));
    EXPECT_EQ(in.stopOutput(), 0);
    // All but what does not fill the feeder's last block.
    EXPECT_GE(rec.mixFrames + OVLAudioInput::kFeederFrames, held);
    EXPECT_LT(ringAmount(in, 0) / frameBytes, OVLAudioInput::kFeederFrames);
}

// Two sources played by two players on two sinks for 30 seconds: the bursts of both keep the
// distance they started with.
TEST_F(CaptureEngine, SourcesStayAlignedForThirtySeconds)
{
    ExtraSink sink("inputtest_align");
    Player devicePlayer(writeTone(1000, kLongToneSeconds, 50, 500), "inputtest_align");
    Player appPlayer(writeTone(440, kLongToneSeconds, 50, 500), "test");

    OVLAudioInput in;
    Recorder rec(36);
    startDeviceAndApplication(in, rec, "inputtest_align.monitor", appPlayer.pid);
    if (HasFatalFailure())
        return;
    const size_t from = rec.trackFrames[1];
    ASSERT_TRUE(test::runUntil([&] { return rec.trackFrames[1] > from + size_t(30 * kRate); }, 120s));
    in.stop();
    EXPECT_EQ(in.droppedFrames(0) + in.droppedFrames(1), 0u);

    const size_t n = rec.trackFrames[1];
    const auto a = onsets(rec.track[0], n), b = onsets(rec.track[1], n);
    ASSERT_GT(a.size(), 55u);
    ASSERT_GT(b.size(), 55u);
    // Both players played to the end of the capture: a burst in its last period.
    ASSERT_GT(a.back(), double(n) - 0.5 * kRate) << "the device's tone ended before the capture";
    ASSERT_GT(b.back(), double(n) - 0.5 * kRate) << "the application's tone ended before the capture";
    const BurstPairs pairs = pairBursts(a, b, n);
    const std::vector<double> &offsets = pairs.offsetsMs;
    ASSERT_GT(offsets.size(), 55u);
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    std::printf("alignment: %zu bursts, offset %.2f ms, spread %.2f ms\n", offsets.size(), offsets[0], *hi - *lo);
    SCOPED_TRACE(testing::Message() << "lowest offset " << *lo << " ms at " << pairs.times[size_t(lo - offsets.begin())]
                                    << " s, highest " << *hi << " ms at " << pairs.times[size_t(hi - offsets.begin())]
                                    << " s of " << double(n) / kRate << " s");
    EXPECT_LT(*hi - *lo, 10.0);
}

// A device whose clock runs 0.1 % fast next to an application source (which follows the sound
// server's clock, uncorrected): the varispeed follows the device's rate and neither ring fills
// or runs dry.
TEST_F(CaptureEngine, DriftCorrectionFollowsADeviceThatRunsFast)
{
    ExtraSink sink("inputtest_drift");
    const AudioDeviceID fast = device("inputtest_drift.monitor");
    plat::setDeviceRateRatioForTesting(fast, 1.001);
    Player player(writeTone(1000, kLongToneSeconds), "inputtest_drift");
    Player appPlayer(writeTone(440, kLongToneSeconds), "test");

    OVLAudioInput in;
    AudioStreamBasicDescription f = canonical();
    int32_t slot = -1;
    ASSERT_EQ(in.addAudioInput(fast, 0, &f, &slot), 0);
    ASSERT_EQ(in.addKEXTInput({QVariant(appPlayer.pid)}, &f, &slot), 0);
    ASSERT_EQ(in.createGraph(canonical()), 0);
    Recorder rec(36);
    ASSERT_EQ(in.startAllInput(), 0);
    ASSERT_EQ(in.startOutput(&rec, nullptr), 0);
    ASSERT_TRUE(test::runUntil([&] { return rec.mixFrames > 0; }, 60s));

    // The ring's lowest fill in each half second: the backlog the feeder leaves behind, for 30 s.
    std::vector<double> floors, refFloors;
    for (int w = 0; w < 60; ++w) {
        uint32_t low = UINT32_MAX, refLow = UINT32_MAX;
        const auto end = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < end) {
            low = std::min(low, ringAmount(in, 0));
            refLow = std::min(refLow, ringAmount(in, 1));
            test::runFor(5ms);
        }
        floors.push_back(low);
        refFloors.push_back(refLow);
    }
    float rate = 0;
    plat::AudioUnitGetParameter(in.varispeedUnit(0), kVarispeedParam_PlaybackRate,
                                kAudioUnitScope_Global, 0, &rate);
    in.stop();
    plat::setDeviceRateRatioForTesting(fast, 1.0);

    EXPECT_NEAR(rate, 1.001, 1e-6);
    EXPECT_EQ(in.droppedFrames(0), 0u);
    // A clock left uncorrected moves one ring's backlog against the other's by 48 frames (384
    // bytes) a second; corrected, their difference stays put. The feeder drains both rings
    // together, so what a loaded machine does to it (a stall that builds a backlog, the catch-up
    // after it) moves both alike and cancels in the difference. Median of pairwise slopes of the
    // half-second floors, which shrugs off the odd late block. A block that comes early or late once
    // and stays (the application's ring moves in steps of 2048 bytes) moves that median by up to
    // 90 bytes a second over 30 s, two such steps by 180; the uncorrected clock gives 380.
    const auto slope = [](const std::vector<double> &y) {
        std::vector<double> s;
        for (size_t i = 0; i < y.size(); ++i)
            for (size_t j = i + 4; j < y.size(); ++j)
                s.push_back((y[j] - y[i]) / (0.5 * double(j - i)));
        std::nth_element(s.begin(), s.begin() + long(s.size() / 2), s.end());
        return s[s.size() / 2];
    };
    std::vector<double> difference(floors.size());
    for (size_t i = 0; i < floors.size(); ++i)
        difference[i] = floors[i] - refFloors[i];
    const double fastSlope = slope(floors), refSlope = slope(refFloors), relative = slope(difference);
    std::printf("drift: ring backlogs move %.0f and %.0f bytes a second, %.0f against each other\n",
                fastSlope, refSlope, relative);
    EXPECT_LT(std::fabs(relative), 200);
    EXPECT_LT(*std::max_element(floors.begin(), floors.end()), 1048576);
    EXPECT_LT(*std::max_element(refFloors.begin(), refFloors.end()), 1048576);
    // The feeder kept real time.
    EXPECT_GT(double(rec.mixFrames), 28.5 * kRate);
}

// One sound reaching a device source and an application source at the same instant: one player
// plays bursts into a sink, recorded as the sink's monitor (a device) and as the player (an
// application). Each source's first frame is placed by its own time against the take's start,
// so the bursts land together on both tracks, from the start of a 30 s capture to its end.
TEST_F(CaptureEngine, OneSoundLandsTogetherOnTheDeviceAndTheApplicationTrack)
{
    devtest::ListenedSink sink("inputtest_same"); // in short blocks, as a desktop's device runs
    Player player(writeTone(1000, kLongToneSeconds, 50, 500), "inputtest_same");

    OVLAudioInput in;
    Recorder rec(36);
    startDeviceAndApplication(in, rec, "inputtest_same.monitor", player.pid);
    if (HasFatalFailure())
        return;
    const size_t from = rec.trackFrames[1];
    ASSERT_TRUE(test::runUntil([&] { return rec.trackFrames[1] > from + size_t(30 * kRate); }, 120s));
    in.stop();

    const size_t n = std::min(rec.trackFrames[0].load(), rec.trackFrames[1].load());
    const auto a = onsets(rec.track[0], n), b = onsets(rec.track[1], n);
    ASSERT_GT(a.size(), 55u);
    ASSERT_GT(b.size(), 55u);
    ASSERT_GT(a.back(), double(n) - 0.5 * kRate) << "the tone ended before the capture";
    const BurstPairs pairs = pairBursts(a, b, n);
    const std::vector<double> &offsets = pairs.offsetsMs, &times = pairs.times;
    ASSERT_GT(offsets.size(), 55u);
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    std::printf("one sound on both tracks: first %.2f ms, last %.2f ms, from %.2f to %.2f ms\n",
                offsets.front(), offsets.back(), *lo, *hi);
    // The sound server's time of a stream's first fragment is off by up to a fragment (10 ms)
    // for each source; unplaced, the tracks were 33-100 ms apart. Once placed they keep their
    // distance.
    EXPECT_LT(std::max(std::fabs(*lo), std::fabs(*hi)), 20.0)
        << "lowest at " << times[size_t(lo - offsets.begin())] << " s, highest at "
        << times[size_t(hi - offsets.begin())] << " s";
    EXPECT_LT(*hi - *lo, 5.0);
}

// Stop pressed while a tone plays: both sources go on until they have captured what was played
// until the press, so each track holds the tone up to the press, and nothing from after it.
TEST_F(CaptureEngine, WhatWasPlayedUntilStopReachesBothTracks)
{
    devtest::ListenedSink sink("inputtest_end"); // in short blocks, as a desktop's device runs
    Player player(writeTone(1000, kLongToneSeconds), "inputtest_end");

    for (int take = 0; take < 3; ++take) {
        SCOPED_TRACE(take);
        OVLAudioInput in;
        AudioStreamBasicDescription f = canonical();
        int32_t slot = -1;
        ASSERT_EQ(in.addAudioInputWithUID("inputtest_end.monitor", 0, &f, &slot), 0);
        ASSERT_EQ(in.addKEXTInput({QVariant(player.pid)}, &f, &slot), 0);
        ASSERT_EQ(in.createGraph(canonical()), 0);
        in.setSendIndividualTracks(true);
        Recorder rec(12);
        const uint64_t start = plat::hostTimeNow();
        ASSERT_EQ(in.startAllInput(), 0);
        ASSERT_EQ(in.startOutput(&rec, nullptr), 0);
        ASSERT_TRUE(test::runUntil([&] { return rec.heardAll(2); }, 60s));
        test::runFor(std::chrono::milliseconds(700 + 300 * take));
        const uint64_t press = plat::hostTimeNow();
        EXPECT_EQ(in.finishAllInput(2s), 0);
        const uint64_t pressEnd = plat::hostTimeNow();
        EXPECT_TRUE(in.drainOutput(10s));
        EXPECT_EQ(in.stopOutput(), 0);

        // The take runs from the start to the press: no more, and up to its end all of it.
        const double length = double(press - start) * 1e-9 * kRate;
        const double window = double(pressEnd - start) * 1e-9 * kRate;
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE(t);
            const size_t frames = rec.trackFrames[t];
            EXPECT_GE(double(frames), length - OVLAudioInput::kFeederFrames);
            EXPECT_LE(double(frames), window + 2 * OVLAudioInput::kFeederFrames);
            // The tone right up to the press (silence follows it, so the feeder's last block holds it).
            const size_t to = size_t(length) - 48;
            const size_t from = to - size_t(0.05 * kRate);
            ASSERT_LE(to, frames);
            EXPECT_NEAR(toneDb(rec.track[t], from, to, 1000), -6, 1);
            size_t quiet = 0, longest = 0;
            for (size_t i = from; i < to; ++i) {
                quiet = std::fabs(rec.track[t][i]) < 1e-4f ? quiet + 1 : 0;
                longest = std::max(longest, quiet);
            }
            EXPECT_LT(longest, 8u) << "silence inside the tone before the press";
        }
    }
}

// A sound server held up under load delivers a stretch of audio late, in one go, while the
// capture service has already written silence for it: the late audio takes its own place (the
// silence does not push it and all that follows later), so after two such stalls the
// application's track is still in step with the device's.
TEST_F(CaptureEngine, LateAudioOfTheApplicationKeepsItsPlace)
{
    const pid_t server = serverProcess();
    if (server <= 0)
        GTEST_SKIP() << "the private sound server's process is not known";
    devtest::ListenedSink sink("inputtest_late"); // in short blocks, as a desktop's device runs
    Player player(writeTone(1000, kLongToneSeconds, 50, 500), "inputtest_late");

    OVLAudioInput in;
    Recorder rec(20);
    startDeviceAndApplication(in, rec, "inputtest_late.monitor", player.pid);
    if (HasFatalFailure())
        return;
    for (const auto stall : {350ms, 250ms}) {
        const size_t before = rec.trackFrames[1];
        ASSERT_TRUE(test::runUntil([&] { return rec.trackFrames[1] > before + size_t(2 * kRate); }, 60s));
        // The stall itself: how long the server is held up, not a wait for anything.
        kill(server, SIGSTOP);
        std::this_thread::sleep_for(stall);
        kill(server, SIGCONT);
    }
    const size_t last = rec.trackFrames[1];
    ASSERT_TRUE(test::runUntil([&] { return rec.trackFrames[1] > last + size_t(3 * kRate); }, 60s));
    in.stop();

    const size_t n = std::min(rec.trackFrames[0].load(), rec.trackFrames[1].load());
    const auto a = onsets(rec.track[0], n), b = onsets(rec.track[1], n);
    ASSERT_GT(a.size(), 12u);
    const std::vector<double> offsets = pairBursts(a, b, n).offsetsMs;
    ASSERT_GT(offsets.size(), 12u);
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    std::printf("with two stalls: first %.2f ms, last %.2f ms, from %.2f to %.2f ms\n", offsets.front(),
                offsets.back(), *lo, *hi);
    // Where the stalls left the tracks against where they started (each stall put 100-150 ms of
    // silence before the application's late audio).
    EXPECT_LT(*hi - *lo, 5.0);
}
