// Device output units against the private sound server (null sink "test", null source "mic").
#include "AudioHardware.h"
#include "AudioUnit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs a shell command and returns what it printed, or an empty string if it could not be started.
// Trailing newlines and spaces are cut, because the result is pasted into later commands such as
// unload-module. The exit status is not examined.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// An unknown UID is recorded as a failure and the test continues.
AudioDeviceID byUID(const char *uid)
{
    AudioDeviceID d = 0;
    EXPECT_EQ(plat::deviceForUID(QString::fromUtf8(uid), d), 0) << uid;
    return d;
}

// The caller owns the unit and has to dispose of it.
AudioUnit openUnit(uint32_t subtype)
{
    const AudioComponentDescription d{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_System, 0, 0};
    AudioUnit u = nullptr;
    EXPECT_EQ(plat::AudioComponentInstanceNew(plat::AudioComponentFindNext(nullptr, &d), &u), 0);
    return u;
}

// Render callback giving a 1 kHz sine of amplitude 0.5 on each channel. The frame counter sets the
// phase and also shows a waiting test that the unit is still pulling, so it is atomic.
struct Tone {
    std::atomic<uint64_t> frames{0};
    static OSStatus proc(void *ref, AudioUnitRenderActionFlags *, const AudioTimeStamp *, uint32_t,
                         uint32_t n, AudioBufferList *io)
    {
        auto *t = static_cast<Tone *>(ref);
        // fetch_add returns the count before this block, which is its first frame, so the sine
        // runs on without a break from block to block.
        const uint64_t start = t->frames.fetch_add(n);
        // Treats each buffer as one channel of floats, which is why the tests ask for planar
        // clientFormat().
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k)
            for (uint32_t i = 0; i < n; ++i)
                static_cast<float *>(io->mBuffers[k].mData)[i] =
                    float(0.5 * std::sin(2 * M_PI * 1000.0 * double(start + i) / 44100.0));
        return 0;
    }
};

AudioStreamBasicDescription clientFormat(uint32_t channels)
{
    // In field order: rate, format, flags, then 4 bytes per packet, 1 frame per packet and 4 bytes
    // per frame. The byte counts do not grow with the channels because each has its own buffer.
    return {44100, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
            4, 1, 4, channels, 32, 0};
}

// Measures from the first to the last rising zero crossing, each placed between two samples by
// interpolation, and divides by the periods in between. Returns 0 with fewer than two crossings,
// so silence never passes for the tone.
double frequencyOf(const std::vector<float> &x, double rate)
{
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            first = first < 0 ? t : first;
            last = t;
            ++n;
        }
    }
    return n > 1 ? (n - 1) * rate / (last - first) : 0;
}

TEST(HALOutputUnit, PlaysOnTheCurrentDeviceAndSwitchesWhileRunning)
{
    // pactl prints the index of the new module, which is needed to unload it at the end. The sink
    // must exist before its UID is looked up; its 48000 Hz differs from the client's 44100, so the
    // later switch also changes the device rate.
    const std::string module = sh("pactl load-module module-null-sink sink_name=halother rate=48000");
    AudioUnit unit = openUnit(kAudioUnitSubType_HALOutput);
    const AudioDeviceID test = byUID("test"), other = byUID("halother");
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                         kAudioUnitScope_Global, 0, &test, 4), 0);
    const AudioStreamBasicDescription f = clientFormat(2);
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input,
                                         0, &f, sizeof(f)), 0);
    Tone tone;
    const AURenderCallbackStruct cb{&Tone::proc, &tone};
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                         kAudioUnitScope_Input, 0, &cb, sizeof(cb)), 0);
    ASSERT_EQ(plat::AudioUnitSetParameter(unit, kHALOutputParam_Volume, 0, 0, 0.5f, 0), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(unit), 0);

    // What reaches the sink, recorded by a tool of the sound server.
    QProcess parec;
    // Records the monitor of the sink, which carries what is played to it. Raw mono floats at
    // 44100 Hz let the bytes be read directly as samples.
    parec.start(QStringLiteral("parec"), {"-d", "test.monitor", "--latency-msec=10", "--format=float32le",
                                          "--channels=1", "--rate=44100", "--raw"});
    ASSERT_TRUE(parec.waitForStarted());
    ASSERT_EQ(plat::AudioOutputUnitStart(unit), 0);
    uint32_t running = 0, size = 4;
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioOutputUnitProperty_IsRunning, 0, 0, &running,
                                         &size), 0);
    EXPECT_EQ(running, 1u);
    // A null sink may hold its first second back: record until half a second of the tone.
    QByteArray bytes;
    // Takes the newest 22050 samples, half a second, or fewer if less has come in. A pipe may end
    // in the middle of a sample: with 10 bytes, 10 / 4 * 4 = 8 drops the odd two.
    auto toneTail = [&] {
        std::vector<float> t(std::min<size_t>(size_t(bytes.size()) / 4, 22050));
        if (!t.empty()) // memcpy from or to null is undefined even for no bytes
            std::memcpy(t.data(), bytes.constData() + bytes.size() / 4 * 4 - t.size() * 4, t.size() * 4);
        return t;
    };
    // Samples 0 and 11 are about a quarter of a 44.1-sample period apart, so they cannot both be
    // near zero within the tone. Their sum above 0.05 therefore shows that it fills the window
    // from the start, and no silence is left in front.
    EXPECT_TRUE(plat::test::runUntil([&] {
        bytes += parec.readAllStandardOutput();
        const std::vector<float> t = toneTail();
        return t.size() == 22050 && std::fabs(t[0]) + std::fabs(t[11]) > 0.05 // the tone from its first frame
               && std::fabs(frequencyOf(t, 44100) - 1000.0) < 5.0;
    }, 60s));
    parec.kill();
    parec.waitForFinished();
    // Nothing was read since the last poll, so this is the window that poll judged, even if the
    // wait timed out.
    const std::vector<float> tail = toneTail();
    ASSERT_EQ(tail.size(), 22050u) << "the recorder got too little";
    EXPECT_NEAR(frequencyOf(tail, 44100), 1000.0, 5.0);
    // The expected peak is 0.5 × 0.5 = 0.25. The bounds are 0.25 / √2 = 0.177 and 0.25 × √2 =
    // 0.354, 3 dB to either side.
    float peak = 0;
    for (float v : tail)
        peak = std::max(peak, std::fabs(v));
    // 0.5 at half volume. The faults lie an octave away (the volume left out: 0.5; applied
    // twice: 0.125), a resampler's ringing a few hundredths: the bounds sit halfway, in dB.
    EXPECT_GT(peak, 0.177f) << "0.5 at half volume";
    EXPECT_LT(peak, 0.354f) << "0.5 at half volume";

    // Another device while running: the stream moves and keeps pulling.
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                         kAudioUnitScope_Global, 0, &other, 4), 0);
    AudioDeviceID now = 0;
    size = 4;
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0, &now,
                                         &size), 0);
    EXPECT_EQ(now, other);
    // Counted from after the switch, so only pulls made since then satisfy the wait. 8820 frames
    // are 0.2 seconds at 44100 Hz.
    const uint64_t before = tone.frames.load();
    EXPECT_TRUE(plat::test::runUntil([&] { return tone.frames.load() > before + 8820; }));

    // The unit goes before the tone whose address it holds, and before the sink it plays to is
    // unloaded.
    ASSERT_EQ(plat::AudioOutputUnitStop(unit), 0);
    plat::AudioComponentInstanceDispose(unit);
    sh("pactl unload-module " + module);
}

// Shared by the I/O thread, which renders into it, and the test thread, which watches the two
// atomic counters. Its address is the callback's context, so it must outlive the running unit.
struct Capture {
    AudioUnit unit = nullptr;
    std::atomic<uint64_t> frames{0};
    std::atomic<int> failures{0};
    std::vector<float> left = std::vector<float>(8192), right = std::vector<float>(8192);
    std::vector<uint8_t> mem = std::vector<uint8_t>(AudioBufferListSize(2));

    // Runs on the input stream's I/O thread.
    static OSStatus proc(void *ref, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *ts,
                         uint32_t bus, uint32_t n, AudioBufferList *)
    {
        // An input callback is only told that data is there; it fetches the samples itself by
        // rendering the unit with the flags, time and bus it was given.
        auto *c = static_cast<Capture *>(ref);
        auto *list = reinterpret_cast<AudioBufferList *>(c->mem.data());
        list->mNumberBuffers = 2;
        // Filled in afresh for each call, because a render may change the sizes. Each channel has
        // room for 8192 frames.
        list->mBuffers[0] = {1, 8192 * 4, c->left.data()};
        list->mBuffers[1] = {1, 8192 * 4, c->right.data()};
        // Failures are only counted here, and the test thread checks the count later.
        if (plat::AudioUnitRender(c->unit, flags, ts, bus, n, list) != 0)
            ++c->failures;
        else
            c->frames += n;
        return 0;
    }
};

TEST(HALOutputUnit, CapturesThroughTheInputCallback)
{
    Capture capture;
    capture.unit = openUnit(kAudioUnitSubType_HALOutput);
    const uint32_t on = 1, off = 0;
    // On this kind of unit element 1 is the input from the device and element 0 the output to it.
    // Capturing needs the first switched on; the second is switched off so that a device with
    // input alone will do.
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO,
                                         kAudioUnitScope_Input, 1, &on, 4), 0);
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_EnableIO,
                                         kAudioUnitScope_Output, 0, &off, 4), 0);
    const AudioDeviceID mic = byUID("mic");
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0,
                                         &mic, 4), 0);
    AudioStreamBasicDescription deviceSide{};
    uint32_t size = sizeof(deviceSide);
    // The input scope of element 1 is the side facing the device, and its output scope, set below,
    // is what the callback receives.
    ASSERT_EQ(plat::AudioUnitGetProperty(capture.unit, kAudioUnitProperty_StreamFormat,
                                         kAudioUnitScope_Input, 1, &deviceSide, &size), 0);
    EXPECT_EQ(deviceSide.mChannelsPerFrame, 1u) << "the mono null source";
    AudioStreamBasicDescription client = clientFormat(2);
    // Takes the device's rate, so that only the channel count differs between the two sides.
    client.mSampleRate = deviceSide.mSampleRate;
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioUnitProperty_StreamFormat,
                                         kAudioUnitScope_Output, 1, &client, sizeof(client)), 0);
    // Entry k names the device channel that feeds client channel k. Two zeros copy the single
    // microphone channel to left and right.
    const int32_t map[2] = {0, 0};
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_ChannelMap,
                                         kAudioUnitScope_Input, 1, map, sizeof(map)), 0);
    const AURenderCallbackStruct cb{&Capture::proc, &capture};
    ASSERT_EQ(plat::AudioUnitSetProperty(capture.unit, kAudioOutputUnitProperty_SetInputCallback,
                                         kAudioUnitScope_Global, 0, &cb, sizeof(cb)), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(capture.unit), 0);
    ASSERT_EQ(plat::AudioOutputUnitStart(capture.unit), 0);
    // More than 4800 frames must arrive without one failed render; 60 seconds leave a slow server
    // time to start.
    EXPECT_TRUE(plat::test::runUntil([&] { return capture.frames.load() > 4800; }, 60s));
    EXPECT_EQ(capture.failures.load(), 0);

    // Outside the input callback there is nothing to render.
    AudioTimeStamp ts{};
    plat::AudioOutputUnitStop(capture.unit);
    // Reuses the list as the last callback left it, with two buffers and their pointers; only the
    // sizes are set. 16 frames × 4 bytes = 64, so the request itself fits and the refusal is due
    // to the context.
    auto *list = reinterpret_cast<AudioBufferList *>(capture.mem.data());
    list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = 64;
    EXPECT_EQ(plat::AudioUnitRender(capture.unit, nullptr, &ts, 1, 16, list),
              kAudioUnitErr_CannotDoInCurrentContext);
    plat::AudioComponentInstanceDispose(capture.unit);
}

// This subtype picks its device itself: the test compares it with the system default, then changes
// the default during playback and waits for the unit to follow.
TEST(HALOutputUnit, DefaultOutputFollowsTheSystemDefault)
{
    AudioUnit unit = openUnit(kAudioUnitSubType_DefaultOutput);
    AudioDeviceID device = 0, expected = 0;
    uint32_t size = 4;
    ASSERT_EQ(plat::defaultOutputDevice(expected), 0);
    ASSERT_EQ(plat::AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0, &device,
                                         &size), 0);
    EXPECT_EQ(device, expected);
    const AudioDeviceID test = byUID("test");
    // The device can be read but not set, even to one that exists.
    EXPECT_EQ(plat::AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0, &test, 4),
              kAudioUnitErr_PropertyNotWritable);

    Tone tone;
    const AURenderCallbackStruct cb{&Tone::proc, &tone};
    ASSERT_EQ(plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                         kAudioUnitScope_Input, 0, &cb, sizeof(cb)), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(unit), 0);
    ASSERT_EQ(plat::AudioOutputUnitStart(unit), 0);
    // The new sink is created and made the default only after the unit has started, so the move
    // happens while it is running.
    const std::string module = sh("pactl load-module module-null-sink sink_name=haldefault rate=44100");
    sh("pactl set-default-sink haldefault");
    const AudioDeviceID moved = byUID("haldefault");
    // The change arrives asynchronously, so the current device is polled until it is the new one.
    EXPECT_TRUE(plat::test::runUntil([&] {
        AudioDeviceID d = 0;
        uint32_t n = 4;
        plat::AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, 0, 0, &d, &n);
        return d == moved;
    }));
    // The device number alone does not prove sound: another 4410 frames, 0.1 seconds, must be
    // pulled after the move.
    const uint64_t before = tone.frames.load();
    EXPECT_TRUE(plat::test::runUntil([&] { return tone.frames.load() > before + 4410; }));
    plat::AudioComponentInstanceDispose(unit);
    // Makes "test" the default again before the temporary sink disappears, so that later tests
    // find the default they expect.
    sh("pactl set-default-sink test");
    sh("pactl unload-module " + module);
}

} // namespace
