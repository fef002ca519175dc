// The device layer against the private sound server (null sink "test", null source "mic").
#include "AudioHardware.h"
#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <vector>

using namespace plat;
using namespace std::chrono_literals;
using devtest::sh;

namespace {

// A failed lookup is recorded as a non-fatal failure naming the uid, and the test runs on with
// what d holds. A caller that can't go on without the device has to assert on the number itself.
AudioDeviceID byUID(const char *uid)
{
    AudioDeviceID d = 0;
    EXPECT_EQ(deviceForUID(QString::fromUtf8(uid), d), 0) << uid;
    return d;
}

// Written by the listeners on the notification thread and polled by the test, hence the atomics.
// Its address is what gets registered as the listener's data, so it has to live until that
// listener is removed.
struct Counter {
    std::atomic<int> hits{0};
    std::atomic<uint32_t> lastProperty{0};
    std::atomic<AudioDeviceID> lastDevice{0};
};

// The property is stored before hits goes up, so a test that sees the new count also sees a
// property at least as recent.
OSStatus hwListener(uint32_t property, void *data)
{
    auto *c = static_cast<Counter *>(data);
    c->lastProperty = property;
    c->hits++;
    return 0;
}

// Same order as in hwListener: device and property first, the count last. Channel and direction
// are dropped, so a test that must tell two devices apart registers a separate Counter for each,
// as DevicesComeAndGo does.
OSStatus devListener(AudioDeviceID device, uint32_t, bool, uint32_t property, void *data)
{
    auto *c = static_cast<Counter *>(data);
    c->lastDevice = device;
    c->lastProperty = property;
    c->hits++;
    return 0;
}

// A null sink made for one test and unloaded at its end (or earlier with unload()).
struct ExtraSink : devtest::NullSink {
    // Turns the arguments into module options: "devtest_extra" with the defaults gives
    // "sink_name=devtest_extra rate=48000 channels=2".
    explicit ExtraSink(const std::string &name, int channels = 2, int rate = 48000)
        : devtest::NullSink("sink_name=" + name + " rate=" + std::to_string(rate) +
                            " channels=" + std::to_string(channels))
    {
    }
};

} // namespace

TEST(DeviceLayer, DevicesOfTheServer)
{
    ASSERT_EQ(audioHardwareStatus(), 0);
    std::vector<AudioDeviceID> all;
    ASSERT_EQ(audioDevices(all), 0);
    const AudioDeviceID sink = byUID("test"), mic = byUID("mic"), monitor = byUID("test.monitor");
    for (AudioDeviceID d : {sink, mic, monitor}) {
        EXPECT_NE(d, 0u);
        EXPECT_NE(std::find(all.begin(), all.end(), d), all.end());
    }

    // The monitor is listed as an input with two channels: it is a capture device of its own that
    // takes its channel count from the sink.
    struct Case {
        AudioDeviceID device;
        const char *uid;
        bool input;
        uint32_t channels;
    } cases[] = {{sink, "test", false, 2}, {mic, "mic", true, 1}, {monitor, "test.monitor", true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        QString uid;
        ASSERT_EQ(deviceUID(c.device, uid), 0);
        EXPECT_EQ(uid, QString::fromUtf8(c.uid));
        // Started at 9, a count no case expects, so a call that reports success without writing
        // its result is caught.
        uint32_t in = 9, out = 9;
        ASSERT_EQ(deviceStreamCount(c.device, true, in), 0);
        ASSERT_EQ(deviceStreamCount(c.device, false, out), 0);
        EXPECT_EQ(in, c.input ? 1u : 0u);
        EXPECT_EQ(out, c.input ? 0u : 1u);
        AudioStreamBasicDescription f{};
        ASSERT_EQ(deviceStreamFormat(c.device, c.input, f), 0);
        EXPECT_EQ(f.mChannelsPerFrame, c.channels);
        EXPECT_EQ(f.mSampleRate, 48000.0);
        // Four bytes per sample, interleaved: 8 bytes a frame for the stereo devices, 4 for the
        // mono mic.
        EXPECT_EQ(f.mBytesPerFrame, 4 * c.channels);
        // Each of these devices has a stream in one direction only, so asking for the format of
        // the other has to fail.
        EXPECT_NE(deviceStreamFormat(c.device, !c.input, f), 0);
        double rate = 0;
        ASSERT_EQ(deviceNominalSampleRate(c.device, rate), 0);
        EXPECT_EQ(rate, 48000.0);
        std::vector<SampleRateRange> ranges;
        ASSERT_EQ(deviceAvailableSampleRates(c.device, ranges), 0);
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].mMinimum, 48000.0);
        uint32_t transport = 0;
        ASSERT_EQ(deviceTransportType(c.device, transport), 0);
        EXPECT_EQ(transport, uint32_t(kAudioDeviceTransportTypeVirtual));
        bool alive = false;
        ASSERT_EQ(deviceIsAlive(c.device, alive), 0);
        EXPECT_TRUE(alive);
        // Starts with one entry, so the check for empty proves that the call cleared the vector.
        std::vector<uint32_t> sources{1};
        ASSERT_EQ(deviceDataSources(c.device, c.input, sources), 0);
        EXPECT_TRUE(sources.empty()); // null devices have no ports
    }

    QString name;
    ASSERT_EQ(deviceName(sink, name), 0);
    EXPECT_EQ(name, "TestSink");
    // Channel numbers count from 1, so a stereo device answers 1 and 2, and the zeros set here
    // can't pass for an answer.
    uint32_t pair[2] = {0, 0};
    ASSERT_EQ(devicePreferredStereoChannels(monitor, true, pair), 0);
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);

    AudioDeviceID out = 0, sys = 0, in = 0;
    ASSERT_EQ(defaultOutputDevice(out), 0);
    ASSERT_EQ(defaultSystemOutputDevice(sys), 0);
    ASSERT_EQ(defaultInputDevice(in), 0);
    EXPECT_EQ(out, sink);
    EXPECT_EQ(sys, sink);
    // The expected source is asked of the server rather than written down here, so the test holds
    // whichever source is the default.
    EXPECT_EQ(in, byUID(sh("pactl get-default-source").c_str()));

    AudioDeviceID none = 77;
    EXPECT_EQ(deviceForUID("no-such-device", none), kAudioHardwareBadDeviceError);
    // Zero and a number that belongs to no device give the same error as an unknown uid.
    EXPECT_EQ(deviceName(0, name), kAudioHardwareBadDeviceError);
    EXPECT_EQ(deviceName(0x7fffffff, name), kAudioHardwareBadDeviceError);
}

TEST(DeviceLayer, VolumeInDecibels)
{
    const AudioDeviceID mic = byUID("mic");
    // Starts the wrong way round, so a range left unwritten fails the comparison below.
    float lo = 0, hi = -1;
    ASSERT_EQ(deviceVolumeRangeDecibels(mic, 0, true, lo, hi), 0);
    EXPECT_LT(lo, hi);
    bool settable = false;
    ASSERT_EQ(deviceVolumeSettable(mic, 1, true, settable), 0);
    EXPECT_TRUE(settable);
    // The mic is mono: channel 0 addresses the device as a whole and 1 its only channel, so 2 is
    // unknown. The next line asks for the output side, which the mic lacks.
    EXPECT_EQ(deviceVolumeRangeDecibels(mic, 2, true, lo, hi), kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(deviceVolumeRangeDecibels(mic, 0, false, lo, hi), kAudioHardwareUnknownPropertyError);

    Counter changes;
    ASSERT_EQ(addDevicePropertyListener(mic, 0, true, kAudioDevicePropertyVolumeDecibels,
                                        devListener, &changes), 0);
    // The last two cases lie outside the range and must be clamped, not refused: hi + 10 reads
    // back as hi, and lo - 10 as lo.
    const struct {
        uint32_t channel;
        float set, expect;
    } cases[] = {{0, -20.0f, -20.0f}, {1, -6.0f, -6.0f}, {0, 0.0f, 0.0f}, {0, hi + 10, hi},
                 {0, lo - 10, lo}};
    for (auto c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(setDeviceVolumeDecibels(mic, c.channel, true, c.set), 0);
        float v = 1;
        ASSERT_EQ(deviceVolumeDecibels(mic, c.channel, true, v), 0);
        EXPECT_NEAR(v, c.expect, 0.01);
    }
    // The server's own view agrees, and changes made elsewhere reach the listener.
    setDeviceVolumeDecibels(mic, 0, true, -20.0f);
    // Asks pactl instead of the device layer, so a volume that was only remembered locally and
    // never sent would fail here.
    EXPECT_NE(sh("pactl get-source-volume mic").find("-20.00 dB"), std::string::npos);
    // Drops the hits counted during the writes above before the volume is changed from outside.
    changes.hits = 0;
    sh("pactl set-source-volume mic 100%");
    EXPECT_TRUE(test::runUntil([&] { return changes.hits > 0; }));
    float v = -1;
    ASSERT_EQ(deviceVolumeDecibels(mic, 0, true, v), 0);
    // Full volume, 100% in pactl, is 0 dB.
    EXPECT_NEAR(v, 0.0, 0.01);
    EXPECT_EQ(removeDevicePropertyListener(mic, 0, true, kAudioDevicePropertyVolumeDecibels,
                                           devListener, &changes), 0);
    // Removing a listener that is no longer registered is reported as an error.
    EXPECT_EQ(removeDevicePropertyListener(mic, 0, true, kAudioDevicePropertyVolumeDecibels,
                                           devListener, &changes),
              kAudioHardwareIllegalOperationError);
}

// Devices that come and go keep their numbers; a number is never handed out again.
TEST(DeviceLayer, DevicesComeAndGo)
{
    const AudioDeviceID sink = byUID("test");
    Counter list, alive, monitorAlive;
    ASSERT_EQ(addHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &list), 0);
    // Registered twice on purpose. The duplicate is accepted but adds no second entry: at the end
    // of the test one removal succeeds and the next one fails.
    ASSERT_EQ(addHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &list), 0);

    // Declared outside the block because the number has to outlast the sink, to be compared with
    // that of its successor.
    AudioDeviceID first = 0;
    {
        ExtraSink extra("devtest_extra");
        ASSERT_FALSE(extra.module.empty());
        ASSERT_TRUE(test::runUntil([&] { return list.hits > 0; }));
        first = byUID("devtest_extra");
        const AudioDeviceID mon = byUID("devtest_extra.monitor");
        ASSERT_NE(first, 0u);
        ASSERT_EQ(addDevicePropertyListener(first, 0, false, kAudioDevicePropertyDeviceIsAlive,
                                            devListener, &alive), 0);
        ASSERT_EQ(addDevicePropertyListener(mon, 0, true, kAudioDevicePropertyDeviceIsAlive,
                                            devListener, &monitorAlive), 0);
        // Cleared after the sink has appeared, so that the wait below looks for notices that come
        // later.
        list.hits = 0;
        extra.unload();
        // The sink and its monitor are separate devices, so each has to report its own end.
        ASSERT_TRUE(test::runUntil([&] { return alive.hits > 0 && monitorAlive.hits > 0; }));
        EXPECT_EQ(alive.lastDevice.load(), first);
        EXPECT_EQ(alive.lastProperty.load(), uint32_t(kAudioDevicePropertyDeviceIsAlive));
        EXPECT_TRUE(test::runUntil([&] { return list.hits > 0; }));
        bool isAlive = true;
        // A device that has gone still answers this question, with success and false, while
        // deviceUID below treats the same number as bad.
        ASSERT_EQ(deviceIsAlive(first, isAlive), 0);
        EXPECT_FALSE(isAlive);
        QString uid;
        EXPECT_EQ(deviceUID(first, uid), kAudioHardwareBadDeviceError);
        // Only the monitor's listener is removed. The one on the old sink number stays registered,
        // because the end of the test checks that it isn't called for the new sink.
        removeDevicePropertyListener(mon, 0, true, kAudioDevicePropertyDeviceIsAlive, devListener,
                                     &monitorAlive);
    }
    ExtraSink again("devtest_extra");
    const AudioDeviceID second = byUID("devtest_extra");
    // Same name, new number, and a higher one rather than just a different one. The sink that
    // stayed keeps its number, as the next line checks.
    EXPECT_GT(second, first);
    EXPECT_EQ(byUID("test"), sink);
    // Listeners of the old number stay silent for the new device.
    const int before = alive.hits;
    again.unload();
    EXPECT_TRUE(test::runUntil([&] { return list.hits > 1; }));
    EXPECT_EQ(alive.hits, before);
    // A listener can still be removed by the old number after its device has gone.
    EXPECT_EQ(removeDevicePropertyListener(first, 0, false, kAudioDevicePropertyDeviceIsAlive,
                                           devListener, &alive), 0);
    EXPECT_EQ(removeHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &list), 0);
    EXPECT_EQ(removeHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &list),
              kAudioHardwareIllegalOperationError);
}

// A listing inside a read scope asks the server once; once the scope ends, reads are in step with
// the server again, nested scopes included.
TEST(DeviceLayer, ReadScopeLastsForItsPassOnly)
{
    std::vector<AudioDeviceID> unscoped;
    ASSERT_EQ(audioDevices(unscoped), 0);
    {
        // The end of the inner scope must not end this one, and lookups have to work before and
        // after it.
        AudioHardwareReadScope outer;
        std::vector<AudioDeviceID> devices;
        ASSERT_EQ(audioDevices(devices), 0);
        EXPECT_EQ(devices, unscoped);
        {
            AudioHardwareReadScope inner;
            EXPECT_NE(byUID("test"), 0u);
        }
        EXPECT_NE(byUID("test.monitor"), 0u);
    }
    // Loaded right after the scope has ended. The lookup below is made once, without runUntil, so
    // a listing left over from the scope would miss the new sink and fail the test.
    ExtraSink extra("devtest_scope");
    ASSERT_FALSE(extra.module.empty());
    EXPECT_NE(byUID("devtest_scope"), 0u) << "a read after the scope waits for the server";
}

// A change reaches the listeners registered as it happened. One added while earlier notices still
// wait for the notification thread is not told of them: it reads a state that holds them already.
TEST(DeviceLayer, ANewListenerHearsNoChangeMadeBeforeIt)
{
    // Holds the notification thread in its first delivery, so that the next notices queue up.
    struct Gate {
        // Counts the calls of hold, which blocks only in the first. The member released is
        // initialised from release, so it has to stay declared after it.
        std::atomic<int> calls{0};
        std::promise<void> entered, release;
        std::shared_future<void> released = release.get_future().share();
    } gate;
    // calls++ yields the old value, so only the first call takes the branch; a second set_value on
    // the same promise would throw. The wait is limited so that a test that fails before opening
    // the gate doesn't block the notification thread for good. The lambda captures nothing, which
    // lets it convert to a plain function pointer, and so it gets the gate through data.
    const auto hold = [](uint32_t, void *data) -> OSStatus {
        auto *g = static_cast<Gate *>(data);
        if (g->calls++ == 0) {
            g->entered.set_value();
            g->released.wait_for(60s);
        }
        return 0;
    };
    const AudioDeviceID sink = byUID("test");
    Counter late, marker;
    ASSERT_EQ(addHardwarePropertyListener(kAudioHardwarePropertyDevices, hold, &gate), 0);
    ASSERT_EQ(addDevicePropertyListener(sink, 0, false, kAudioDevicePropertyNominalSampleRate, devListener,
                                        &marker), 0);
    ExtraSink extra("devtest_late");
    // From here on the notification thread sits inside hold, and further notices can only queue.
    ASSERT_EQ(gate.entered.get_future().wait_for(60s), std::future_status::ready);
    // Once the layer knows both the sink and its monitor, both notices have been posted.
    ASSERT_NE(byUID("devtest_late"), 0u);
    ASSERT_NE(byUID("devtest_late.monitor"), 0u);
    // Added while the gate is still closed: the notices for the new sink are posted but not all
    // delivered, which is the case under test.
    ASSERT_EQ(addHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &late), 0);
    gate.release.set_value();
    // Delivered in order: once this marker is heard, every notice posted before it has been too.
    setDeviceNominalRateForTesting(sink, 44100);
    EXPECT_TRUE(test::runUntil([&] { return marker.hits > 0; }));
    // One call for the sink, which was held, and at least one more for its monitor, which had
    // queued behind it.
    EXPECT_GE(gate.calls.load(), 2);
    // Checked only after the marker was heard; before that, a zero could just mean that the queue
    // hadn't been worked off.
    EXPECT_EQ(late.hits.load(), 0);

    setDeviceNominalRateForTesting(sink, 0);
    removeDevicePropertyListener(sink, 0, false, kAudioDevicePropertyNominalSampleRate, devListener, &marker);
    removeHardwarePropertyListener(kAudioHardwarePropertyDevices, hold, &gate);
    // A change after it was added reaches it.
    extra.unload();
    EXPECT_TRUE(test::runUntil([&] { return late.hits > 0; }));
    removeHardwarePropertyListener(kAudioHardwarePropertyDevices, hwListener, &late);
}

TEST(DeviceLayer, DefaultOutputFollowsTheServer)
{
    ExtraSink extra("devtest_default");
    const AudioDeviceID sink = byUID("test"), other = byUID("devtest_default");
    Counter out, sys;
    // The server has a single default sink, so both the default output and the system output are
    // expected to follow it.
    addHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice, hwListener, &out);
    addHardwarePropertyListener(kAudioHardwarePropertyDefaultSystemOutputDevice, hwListener, &sys);
    sh("pactl set-default-sink devtest_default");
    EXPECT_TRUE(test::runUntil([&] { return out.hits > 0 && sys.hits > 0; }));
    AudioDeviceID d = 0;
    ASSERT_EQ(defaultOutputDevice(d), 0);
    EXPECT_EQ(d, other);
    sh("pactl set-default-sink test");
    // Read at once, with no wait for a listener: after pactl returns, the next read must already
    // give the new default. Switching back also leaves the shared server as DevicesOfTheServer
    // expects it.
    ASSERT_EQ(defaultOutputDevice(d), 0);
    EXPECT_EQ(d, sink);
    removeHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice, hwListener, &out);
    removeHardwarePropertyListener(kAudioHardwarePropertyDefaultSystemOutputDevice, hwListener, &sys);
}

namespace {

// Output proc: a 1 kHz sine at half scale on every channel, non-interleaved.
struct Tone {
    // Touched by toneProc alone and carried from call to call, so the sine runs on without a jump
    // at buffer borders. Only calls is read by the test, so only it is atomic.
    double phase = 0;
    std::atomic<int> calls{0};
};

OSStatus toneProc(void *ref, IOStream *, const AudioTimeStamp *, uint32_t frames,
                  AudioBufferList *io)
{
    auto *t = static_cast<Tone *>(ref);
    for (uint32_t f = 0; f < frames; ++f) {
        const float v = float(0.5 * std::sin(t->phase));
        // About 0.131 radians a frame, which makes 48 frames a cycle at 48 kHz. The rate is fixed
        // here and has to match floatFormat.
        t->phase += 2 * M_PI * 1000.0 / 48000.0;
        // Non-interleaved output has one buffer per channel, so frame f is simply index f in each
        // of them.
        for (uint32_t b = 0; b < io->mNumberBuffers; ++b)
            static_cast<float *>(io->mBuffers[b].mData)[f] = v;
    }
    t->calls++;
    return 0;
}

// Input proc: renders into a preallocated list and appends the left channel under a lock that
// only the test's main thread takes, briefly.
struct Capture {
    std::mutex m;
    // Guarded by m, as are the sample time fields. The wanted count, the list and its storage are
    // set up before the stream starts and need no lock.
    std::vector<float> left;
    size_t wanted = 0;
    AudioBufferList *list = nullptr;
    std::vector<float> storage;
    // Despite its name this holds the time expected for the next buffer; a negative value means
    // none has arrived yet.
    double lastSampleTime = -1;
    bool sampleTimesContinuous = true;
    uint32_t channels = 2;
};

OSStatus captureProc(void *ref, IOStream *s, const AudioTimeStamp *ts, uint32_t frames)
{
    auto *c = static_cast<Capture *>(ref);
    // Set to the full capacity before each render, because the render leaves the size it delivered
    // in this field. The test's storage of 8192 floats gives 32768 bytes, or 4096 stereo frames.
    c->list->mBuffers[0].mDataByteSize = uint32_t(c->storage.size() * 4);
    if (ioStreamRender(s, frames, c->list) != 0)
        return 1;
    // Bytes to frames: 4096 bytes of stereo floats are 512 frames.
    const uint32_t got = c->list->mBuffers[0].mDataByteSize / (4 * c->channels);
    std::lock_guard<std::mutex> g(c->m);
    // After a buffer of 512 frames at time 0, the next has to start at exactly 512; anything else
    // marks a gap or an overlap.
    if (c->lastSampleTime >= 0 && ts->mSampleTime != c->lastSampleTime)
        c->sampleTimesContinuous = false;
    c->lastSampleTime = ts->mSampleTime + frames;
    const float *d = static_cast<const float *>(c->list->mBuffers[0].mData);
    // Takes the first sample of each interleaved frame and stops at wanted, so the vector doesn't
    // grow while the test is busy stopping the stream.
    for (uint32_t f = 0; f < got && c->left.size() < c->wanted; ++f)
        c->left.push_back(d[f * c->channels]);
    return 0;
}

AudioStreamBasicDescription floatFormat(uint32_t channels, bool nonInterleaved)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 48000;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked |
                     (nonInterleaved ? uint32_t(kAudioFormatFlagIsNonInterleaved) : 0u);
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    f.mFramesPerPacket = 1;
    // A non-interleaved frame counts one channel only: stereo gives 4 bytes there and 8 when
    // interleaved.
    f.mBytesPerFrame = f.mBytesPerPacket = nonInterleaved ? 4 : 4 * channels;
    return f;
}

} // namespace

// Playback into the null sink comes back through its monitor with the same tone and level.
TEST(DeviceLayer, PlaybackAndCaptureRoundTrip)
{
    ExtraSink loop("devtest_loop");
    const AudioDeviceID sink = byUID("devtest_loop"), monitor = byUID("devtest_loop.monitor");

    Tone tone;
    IOStreamConfig out;
    out.device = byUID("test"); // moved to the loop sink below, while it plays
    out.isInput = false;
    // Playback is non-interleaved and capture below interleaved, so the round trip covers both
    // layouts.
    out.format = floatFormat(2, true);
    out.outputProc = toneProc;
    out.refCon = &tone;
    IOStream *player = nullptr;
    ASSERT_EQ(ioStreamCreate(out, &player), 0);
    EXPECT_EQ(ioStreamDevice(player), byUID("test"));

    Capture cap;
    // Half a second at 48 kHz.
    cap.wanted = 24000;
    cap.storage.assign(4096 * 2, 0.0f);
    cap.list = static_cast<AudioBufferList *>(calloc(1, AudioBufferListSize(1)));
    cap.list->mNumberBuffers = 1;
    cap.list->mBuffers[0].mNumberChannels = 2;
    cap.list->mBuffers[0].mData = cap.storage.data();
    IOStreamConfig in;
    in.device = monitor;
    in.format = floatFormat(2, false);
    in.inputProc = captureProc;
    in.refCon = &cap;
    IOStream *recorder = nullptr;
    ASSERT_EQ(ioStreamCreate(in, &recorder), 0);

    ASSERT_EQ(ioStreamStart(player), 0);
    // Starting a stream that already runs succeeds as well.
    ASSERT_EQ(ioStreamStart(player), 0);
    EXPECT_TRUE(ioStreamIsRunning(player));
    // An output stream can't move to an input device, and the refusal leaves it running, so the
    // move to the loop sink can follow.
    EXPECT_EQ(ioStreamSetDevice(player, byUID("mic")), kAudioHardwareBadStreamError);
    ASSERT_EQ(ioStreamSetDevice(player, sink), 0);
    EXPECT_EQ(ioStreamDevice(player), sink);
    EXPECT_TRUE(ioStreamIsRunning(player));
    // The sink has the tone before its monitor is read.
    const int calls = tone.calls.load();
    // Counted from after the move, so at least three more buffers are produced before recording
    // starts.
    ASSERT_TRUE(test::runUntil([&] { return tone.calls.load() > calls + 2; }, 60s));
    ASSERT_EQ(ioStreamStart(recorder), 0);
    ASSERT_TRUE(test::runUntil([&] {
        std::lock_guard<std::mutex> g(cap.m);
        return cap.left.size() >= cap.wanted;
    }, 60s));
    EXPECT_EQ(ioStreamStop(recorder), 0);
    EXPECT_FALSE(ioStreamIsRunning(recorder));
    std::vector<float> got;
    {
        std::lock_guard<std::mutex> g(cap.m);
        // Drops 100 ms and leaves 19200 samples, about 400 cycles of the tone.
        got.assign(cap.left.begin() + 4800, cap.left.end()); // skip the start of the stream
        EXPECT_TRUE(cap.sampleTimesContinuous);
    }
    // The median interval between rising zero crossings: a moment of silence where a loaded
    // machine let the playback run dry does not move it, as it moves the mean.
    std::vector<double> intervals;
    double previous = -1;
    for (size_t i = 1; i < got.size(); ++i)
        if (got[i - 1] < 0 && got[i] >= 0) {
            // Places the crossing between two samples by linear interpolation: -0.1 at index 10
            // and 0.3 at 11 give 10 + 0.1 / 0.4 = 10.25. Whole samples would be too coarse, since
            // one frame in 48 is already about 2%.
            const double t = double(i - 1) + double(-got[i - 1]) / double(got[i] - got[i - 1]);
            if (previous >= 0)
                intervals.push_back(t - previous);
            previous = t;
        }
    ASSERT_GT(intervals.size(), 100u);
    // Puts the median in its place without sorting the rest; the assertion above guarantees that
    // the middle element exists.
    std::nth_element(intervals.begin(), intervals.begin() + long(intervals.size() / 2), intervals.end());
    EXPECT_NEAR(48000 / intervals[intervals.size() / 2], 1000.0, 5.0);
    // The level of the median 10 ms block, for the same reason.
    std::vector<double> blockRms;
    // 480 frames hold ten whole cycles, so a block's level doesn't depend on the phase it starts
    // at. The 19200 samples make 40 blocks.
    for (size_t at = 0; at + 480 <= got.size(); at += 480) {
        double sum = 0;
        for (size_t i = at; i < at + 480; ++i)
            sum += double(got[i]) * got[i];
        blockRms.push_back(std::sqrt(sum / 480));
    }
    ASSERT_FALSE(blockRms.empty());
    std::nth_element(blockRms.begin(), blockRms.begin() + long(blockRms.size() / 2), blockRms.end());
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
    EXPECT_NEAR(blockRms[blockRms.size() / 2], 0.5 / std::sqrt(2.0), 0.02);

    // Gain applies to playback.
    ioStreamSetVolume(player, 0.5f);
    EXPECT_EQ(ioStreamVolume(player), 0.5f);
    EXPECT_GT(tone.calls.load(), 0);
    EXPECT_EQ(ioStreamDispose(player), 0);
    EXPECT_EQ(ioStreamDispose(recorder), 0);
    // Freed only after the recorder is disposed, because captureProc renders into this list.
    free(cap.list);
}

TEST(DeviceLayer, StreamArgumentsAreChecked)
{
    // A base configuration for input; the cases below copy it and break one thing at a time, so
    // each error has a single cause.
    IOStreamConfig c;
    c.device = byUID("mic");
    c.format = floatFormat(2, false);
    c.inputProc = captureProc;
    // Deliberately not null, so the check below proves that a failed create resets the pointer.
    IOStream *s = reinterpret_cast<IOStream *>(1);
    auto bad = c;
    bad.format.mBitsPerChannel = 16;
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(s, nullptr);
    bad = c;
    bad.format.mFormatID = kAudioFormatMPEG4AAC;
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioDeviceUnsupportedFormatError);
    bad = c;
    bad.inputProc = nullptr;
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioHardwareIllegalOperationError);
    bad = c;
    bad.channelMap = {0};
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioHardwareIllegalOperationError);
    bad = c;
    bad.device = byUID("test"); // an output device for an input stream
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioHardwareBadStreamError);
    // Keeps the rest of the previous case and swaps in a number that belongs to no device, which
    // is a different error from a device of the wrong direction.
    bad.device = 0x7ffffff0;
    EXPECT_EQ(ioStreamCreate(bad, &s), kAudioHardwareBadDeviceError);
    EXPECT_EQ(ioStreamRender(nullptr, 1, nullptr), kAudioHardwareIllegalOperationError);
}
