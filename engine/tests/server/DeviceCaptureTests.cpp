// Device capture records, device utilities and device objects against the private sound server
// (null sink "test" with its monitor, null source "mic").
#include "AudioRecord.h"
#include "AudioUtil.h"
#include "OVLAudioDevice.h"
#include "TestSupport.h"

#include "ServerTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using devtest::sh;
namespace test = plat::test;

namespace {

// Packed native floats: one frame holds 4 bytes per channel and a packet is one frame, so stereo
// gives 8 bytes for both sizes.
AudioStreamBasicDescription canonical(uint32_t channels = 2, double rate = 44100)
{
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM,
                                       kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1,
                                       4 * channels, channels, 32, 0};
}

// A failed lookup is recorded without ending the test, since a function that returns a value
// cannot use the fatal assertions. The caller then goes on with whatever d holds.
AudioDeviceID device(const char *uid)
{
    AudioDeviceID d = 0;
    EXPECT_EQ(AudioUtilDeviceForUID(QString::fromUtf8(uid), &d), 0) << uid;
    return d;
}

// The amplitude is the sine's peak, so the default 0.5 has an rms of about 0.354. The tone lasts
// six seconds, which bounds how late a capture may begin and still hear it.
std::string toneFile(double hz, int channels = 2, double amplitude = 0.5)
{
    const std::string f = test::scratchDir().toStdString() + "/tone.wav";
    sh("sox -n -r 48000 -c " + std::to_string(channels) + " -b 16 " + f + " synth 6 sine " +
       std::to_string(hz) + " vol " + std::to_string(amplitude));
    return f;
}

// Collects the first two channels of interleaved blocks; preallocated so the I/O thread does
// not allocate.
struct Collector {
    // Guards the sample vectors while the I/O thread appends to them. The atomics below are read
    // by the tests without this lock.
    std::mutex m;
    std::vector<float> left, right;
    // Frames to keep, and frames to drop before keeping any; the default of 4800 is 0.1 s at 48000
    // Hz.
    size_t wanted = 0, skip = 0;
    uint32_t channels = 2;
    bool waitForSound = true, heard = false;
    std::atomic<int> blocks{0};
    std::atomic<double> rateScalar{0};
    std::atomic<uint32_t> lastFrames{0};

    // A skip of 0 also turns off the wait for sound, so even silence is kept from the first frame.
    // Use that where only the arrival of blocks matters.
    explicit Collector(size_t frames, size_t skipFrames = 4800)
        : wanted(frames), skip(skipFrames), waitForSound(skipFrames > 0)
    {
        left.reserve(frames);
        right.reserve(frames);
    }
    bool full()
    {
        std::lock_guard<std::mutex> g(m);
        return left.size() >= wanted;
    }
};

// The I/O callback; ref must be a Collector that outlives the record. Each call is counted before
// any filtering, so blocks shows that data is arriving even when nothing is stored or the
// collector is full.
OSStatus collect(void *ref, uint32_t *, const AudioTimeStamp *ts, uint32_t bus, uint32_t frames,
                 AudioBufferList *data)
{
    auto *c = static_cast<Collector *>(ref);
    c->blocks++;
    c->lastFrames = frames;
    // Calls for another bus or without a valid rate scalar leave rateScalar at its earlier value,
    // initially 0, so a scalar that never arrives fails the checks for a value near 1.
    if (bus != 1 || !(ts->mFlags & kAudioTimeStampRateScalarValid))
        return 0;
    c->rateScalar = ts->mRateScalar;
    const float *p = static_cast<const float *>(data->mBuffers[0].mData);
    std::lock_guard<std::mutex> g(c->m);
    for (uint32_t f = 0; f < frames && c->left.size() < c->wanted; ++f) {
        if (c->waitForSound && !c->heard) {
            // The player may start after the capture: count from its first sound.
            if (std::fabs(p[f * c->channels]) < 0.05f)
                continue;
            c->heard = true;
        }
        // Drops the beginning of the sound, so that the frames kept for analysis start inside the
        // tone.
        if (c->skip) {
            --c->skip;
            continue;
        }
        c->left.push_back(p[f * c->channels]);
        // For frame 10 of a stereo block, left is sample 20 and right is sample 21. With one
        // channel the same sample goes to both sides.
        c->right.push_back(p[f * c->channels + (c->channels > 1 ? 1 : 0)]);
    }
    return 0;
}

struct FormatChanges {
    std::atomic<int> calls{0};
    AudioStreamBasicDescription oldFormat{}, newFormat{};
};

void formatChanged(AudioRecord *, void *ref, AudioStreamBasicDescription o,
                   AudioStreamBasicDescription n)
{
    auto *f = static_cast<FormatChanges *>(ref);
    f->oldFormat = o;
    f->newFormat = n;
    // Raised last, after both formats are written, so a test that has seen the new count can read
    // them.
    f->calls++;
}

using devtest::NullSink;
using devtest::Player;

// Lets the sound server deliver a few blocks to a reader of our own on the default sink's
// monitor: a block still due to a stopped or lost stream would have come by then.
void letTheServerRunOn()
{
    // With no frames wanted, nothing is stored and just the block count moves.
    Collector ref(0, 0);
    AudioStreamBasicDescription fmt = canonical(2);
    AudioRecord *r = nullptr;
    // A fatal failure here leaves this helper only; the calling test carries on.
    ASSERT_EQ(AudioRecordCreate(&r, device("test.monitor"), 0, &fmt, collect, &ref), 0);
    ASSERT_EQ(AudioRecordStart(r), 0);
    EXPECT_TRUE(test::runUntil([&] { return ref.blocks > 4; }, 60s));
    AudioRecordStop(r);
    AudioRecordDispose(&r);
}

} // namespace

// A tone played into the null sink by another application comes back through the sink's
// monitor with its frequency and level.
TEST(AudioRecord, CapturesAToneFromTheSinkMonitor)
{
    Player player(toneFile(1000), "test");
    // One second of sound at 48000 Hz. The collector is declared before the record is made and
    // must stay alive until the record is disposed of, as the callback writes into it.
    Collector c(48000);
    // Asks for a rate other than the device's, to show that creation writes the actual rate back
    // into the caller's format.
    AudioStreamBasicDescription fmt = canonical(2, 44100);
    AudioRecord *r = nullptr;
    ASSERT_EQ(AudioRecordCreate(&r, device("test.monitor"), 0, &fmt, collect, &c), 0);
    EXPECT_EQ(fmt.mSampleRate, 48000.0); // the device's rate
    EXPECT_EQ(fmt.mChannelsPerFrame, 2u);
    EXPECT_EQ(r->bufferList->mNumberBuffers, 1u);
    EXPECT_EQ(r->bufferList->mBuffers[0].mNumberChannels, 2u);
    EXPECT_FALSE(AudioRecordIsRunning(r));
    ASSERT_EQ(AudioRecordStart(r), 0);
    // Repeated starts, and the repeated stops below, must succeed without effect.
    ASSERT_EQ(AudioRecordStart(r), 0);
    EXPECT_TRUE(AudioRecordIsRunning(r));
    ASSERT_TRUE(test::runUntil([&] { return c.full(); }, 60s));
    EXPECT_EQ(AudioRecordStop(r), 0);
    EXPECT_EQ(AudioRecordStop(r), 0);
    EXPECT_FALSE(AudioRecordIsRunning(r));
    // Taken after the stop has returned, so a block delivered while stopping is already in the
    // count.
    const int blocks = c.blocks;
    letTheServerRunOn();
    EXPECT_EQ(c.blocks, blocks); // nothing after the stop

    std::lock_guard<std::mutex> g(c.m);
    auto left = devtest::analyse(c.left, 48000), right = devtest::analyse(c.right, 48000);
    EXPECT_NEAR(left.frequency, 1000, 3);
    EXPECT_NEAR(right.frequency, 1000, 3);
    // A sine of peak 0.5 has an rms of 0.354; the tolerance accepts about 0.324 to 0.384.
    EXPECT_NEAR(left.rms, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(c.rateScalar.load(), 1.0, 0.01);
    EXPECT_EQ(AudioRecordDispose(&r), 0);
    EXPECT_EQ(r, nullptr);
}

// Channel maps: a mono device fills both client channels; a six-channel device whose front pair
// sits on channels 3 and 4 is captured from those.
TEST(AudioRecord, MapsDeviceChannelsToTheClient)
{
    {
        // Declared before the player, so the player is destroyed first and never outlives its sink
        // within this block.
        NullSink mono("sink_name=devrec_mono channels=1 rate=48000");
        Player player(toneFile(1000, 1), "devrec_mono");
        Collector c(24000);
        AudioStreamBasicDescription fmt = canonical(2);
        AudioRecord *r = nullptr;
        ASSERT_EQ(AudioRecordCreate(&r, device("devrec_mono.monitor"), 0, &fmt, collect, &c), 0);
        ASSERT_EQ(AudioRecordStart(r), 0);
        ASSERT_TRUE(test::runUntil([&] { return c.full(); }, 60s));
        // Disposed of before the lock is taken: holding it here could deadlock if disposal waits
        // for a callback that needs the same lock.
        AudioRecordDispose(&r);
        std::lock_guard<std::mutex> g(c.m);
        // The client format is stereo, so collect reads two separate samples per frame. Exact
        // equality therefore shows that the record itself copied the mono channel to both.
        EXPECT_EQ(c.left, c.right);
        EXPECT_NEAR(devtest::analyse(c.left, 48000).frequency, 1000, 3);
    }
    {
        NullSink six("sink_name=devrec_six channels=6 rate=48000 "
                      "channel_map=rear-left,rear-right,front-left,front-right,front-center,lfe");
        const std::string raw = test::scratchDir().toStdString() + "/six.raw";
        // Each channel has its own frequency, so a wrong map shows at once: 200 Hz on the left
        // would mean that the device's first channel was taken.
        sh("sox -n -r 48000 -c 6 -e floating-point -b 32 -t raw " + raw +
           " synth 6 sine 200 sine 300 sine 1000 sine 500 sine 700 sine 900 vol 0.5");
        // Raw data has no header, so format, rate and channel order are given here. The order must
        // match the sink's, or the server would rearrange the channels by position.
        Player player(raw, "devrec_six", "devtest",
                      "--raw --format=float32le --rate=48000 --channels=6 "
                      "--channel-map=rear-left,rear-right,front-left,front-right,front-center,lfe");
        Collector c(24000);
        AudioStreamBasicDescription fmt = canonical(2);
        AudioRecord *r = nullptr;
        ASSERT_EQ(AudioRecordCreate(&r, device("devrec_six.monitor"), 0, &fmt, collect, &c), 0);
        // Map entries count from zero: client left reads device channel 2 (1000 Hz) and client
        // right reads channel 3 (500 Hz).
        EXPECT_EQ(r->channelMap, (std::vector<int32_t>{2, 3}));
        ASSERT_EQ(AudioRecordStart(r), 0);
        ASSERT_TRUE(test::runUntil([&] { return c.full(); }, 60s));
        AudioRecordDispose(&r);
        std::lock_guard<std::mutex> g(c.m);
        EXPECT_NEAR(devtest::analyse(c.left, 48000).frequency, 1000, 3);
        EXPECT_NEAR(devtest::analyse(c.right, 48000).frequency, 500, 3);
    }
}

TEST(AudioRecord, DefaultDeviceAndNonInterleavedFormat)
{
    AudioDeviceID def = 0;
    ASSERT_EQ(AudioUtilDefaultInputDevice(&def), 0);
    ASSERT_NE(def, 0u);
    AudioStreamBasicDescription fmt = canonical(2);
    fmt.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    // Without interleaving, the sizes describe a single channel's buffer: 4 bytes a frame instead
    // of 8. The record then holds one buffer per channel.
    fmt.mBytesPerFrame = fmt.mBytesPerPacket = 4;
    AudioRecord *r = nullptr;
    // Device 0 selects the default input; the record must report the resolved identifier, not 0.
    ASSERT_EQ(AudioRecordCreate(&r, 0, 0, &fmt, nullptr, nullptr), 0);
    EXPECT_EQ(AudioRecordGetDevice(r), def);
    EXPECT_EQ(r->bufferList->mNumberBuffers, 2u);
    EXPECT_EQ(r->bufferList->mBuffers[1].mDataByteSize, kAudioRecordBufferBytes);
    EXPECT_EQ(AudioRecordSetCallback(nullptr, formatChanged, nullptr), 1);
    EXPECT_EQ(AudioRecordSetCallback(r, formatChanged, nullptr), 0);
    EXPECT_EQ(AudioRecordDispose(&r), 0);
    EXPECT_EQ(AudioRecordDispose(&r), 0); // already cleared

    // Failures keep the partial record for disposal.
    fmt = canonical(2);
    // 16 bits contradict the float flag and the 4 bytes per sample, so creation must refuse the
    // format.
    fmt.mBitsPerChannel = 16;
    EXPECT_EQ(AudioRecordCreate(&r, device("mic"), 0, &fmt, nullptr, nullptr),
              kAudioDeviceUnsupportedFormatError);
    // The caller owns the record even after a failed creation and has to dispose of it.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(AudioRecordDispose(&r), 0);
    fmt = canonical(2);
    EXPECT_NE(AudioRecordCreate(&r, device("test"), 0, &fmt, nullptr, nullptr), 0); // output only
    AudioRecordDispose(&r);
}

// A new nominal rate re-creates the stream once at that rate, restarts it and reports it.
TEST(AudioRecord, FollowsTheNominalRate)
{
    const AudioDeviceID monitor = device("test.monitor");
    Player player(toneFile(1000), "test");
    // Room for 1048576 frames, nearly 22 s at 48000 Hz, reserved up front.
    Collector c(1 << 20, 0);
    FormatChanges changes;
    AudioStreamBasicDescription fmt = canonical(2);
    AudioRecord *r = nullptr;
    ASSERT_EQ(AudioRecordCreate(&r, monitor, 0, &fmt, collect, &c), 0);
    AudioRecordSetCallback(r, formatChanged, &changes);
    ASSERT_EQ(AudioRecordStart(r), 0);
    // The stream must be delivering before the rate changes, or the restart of a running record
    // would not be tested.
    ASSERT_TRUE(test::runUntil([&] { return c.blocks > 0; }, 60s));

    plat::setDeviceNominalRateForTesting(monitor, 44100);
    // The change is reported asynchronously, so the test waits for the callback before it reads
    // the formats.
    ASSERT_TRUE(test::runUntil([&] { return changes.calls == 1; }));
    EXPECT_EQ(changes.oldFormat.mSampleRate, 48000.0);
    EXPECT_EQ(changes.newFormat.mSampleRate, 44100.0);
    EXPECT_EQ(r->format.mSampleRate, 48000.0); // the record's own copy keeps its rate
    EXPECT_TRUE(AudioRecordIsRunning(r));
    // Read after the change was reported, so blocks from before it cannot satisfy the wait below.
    const int before = c.blocks;
    EXPECT_TRUE(test::runUntil([&] { return c.blocks > before + 5; }, 60s)); // still delivering

    // The same rate again changes nothing.
    AudioRecordSampleRateListener(monitor, 0, true, kAudioDevicePropertyNominalSampleRate, r);
    EXPECT_EQ(changes.calls, 1);

    // A stopped record is re-created stopped.
    ASSERT_EQ(AudioRecordStop(r), 0);
    // Setting 0 lifts the override, and the device returns to its own 48000.
    plat::setDeviceNominalRateForTesting(monitor, 0);
    ASSERT_TRUE(test::runUntil([&] { return changes.calls == 2; }));
    EXPECT_EQ(changes.newFormat.mSampleRate, 48000.0);
    EXPECT_FALSE(AudioRecordIsRunning(r));
    // The underlying stream is asked as well, since the record's own state alone would not reveal
    // a stream that was restarted.
    EXPECT_FALSE(plat::ioStreamIsRunning(r->unit));
    EXPECT_EQ(AudioRecordDispose(&r), 0);
}

// A device clock that is off shows in the time stamps' rate scalar.
TEST(AudioRecord, SimulatedRateOffsetReachesTheTimeStamps)
{
    NullSink sink("sink_name=devrec_drift rate=48000 channels=2");
    const AudioDeviceID monitor = device("devrec_drift.monitor");
    // Set before the record is created, on a sink made for this test, so that other devices keep
    // their clocks.
    plat::setDeviceRateRatioForTesting(monitor, 1.001);
    Collector c(4800, 0);
    AudioStreamBasicDescription fmt = canonical(2);
    AudioRecord *r = nullptr;
    ASSERT_EQ(AudioRecordCreate(&r, monitor, 0, &fmt, collect, &c), 0);
    EXPECT_EQ(fmt.mSampleRate, 48000.0); // the reported rate is unchanged
    ASSERT_EQ(AudioRecordStart(r), 0);
    ASSERT_TRUE(test::runUntil([&] { return c.blocks > 0; }, 60s));
    // A device running 0.1 % fast delivers more frames per second, so each lasts less than its
    // nominal time: 1 / 1.001 is about 0.999.
    EXPECT_NEAR(c.rateScalar.load(), 1.0 / 1.001, 1e-9);
    AudioRecordDispose(&r);
    plat::setDeviceRateRatioForTesting(monitor, 1.0);
}

namespace {
// Never reset, so the test's wait for a value above 0 relies on being its only user. Another test
// would have to compare against the value at its start.
std::atomic<int> gAliveCalls{0};
OSStatus aliveListener(AudioDeviceID, uint32_t, bool, uint32_t, void *)
{
    gAliveCalls++;
    return 0;
}
} // namespace

// The captured device disappears: its alive listener fires, the data ends, nothing crashes.
TEST(AudioRecord, DeviceRemovedDuringCapture)
{
    NullSink sink("sink_name=devrec_gone rate=48000 channels=2");
    const AudioDeviceID monitor = device("devrec_gone.monitor");
    Player player(toneFile(440), "devrec_gone");
    Collector c(1 << 20, 0);
    AudioStreamBasicDescription fmt = canonical(2);
    AudioRecord *r = nullptr;
    ASSERT_EQ(AudioRecordCreate(&r, monitor, 0, &fmt, collect, &c), 0);
    // Registered before the sink is unloaded, so the notice cannot be missed.
    ASSERT_EQ(plat::addDevicePropertyListener(monitor, 0, true, kAudioDevicePropertyDeviceIsAlive,
                                              aliveListener, nullptr), 0);
    ASSERT_EQ(AudioRecordStart(r), 0);
    ASSERT_TRUE(test::runUntil([&] { return c.blocks > 3; }, 60s));

    sink.unload();
    ASSERT_TRUE(test::runUntil([] { return gAliveCalls > 0; }));
    // The device's notice and the end of the stream are separate events. The block count is final
    // only once the stream itself is dead.
    ASSERT_TRUE(test::runUntil([&] { return !plat::ioStreamIsAlive(r->unit); }));
    const int blocks = c.blocks;
    // This helper reads from the other sink's monitor, which still runs after this one is gone.
    letTheServerRunOn();
    EXPECT_EQ(c.blocks, blocks);
    // Starts as true to prove that the call writes the answer: asking about a removed device
    // succeeds and reports false.
    bool alive = true;
    EXPECT_EQ(plat::deviceIsAlive(monitor, alive), 0);
    EXPECT_FALSE(alive);
    AudioRecordStop(r);
    AudioRecordDispose(&r);
    EXPECT_EQ(r, nullptr);
    // Removal names the same device, scope, property, function and reference as the registration.
    plat::removeDevicePropertyListener(monitor, 0, true, kAudioDevicePropertyDeviceIsAlive,
                                       aliveListener, nullptr);
}

TEST(AudioUtilDevices, ListsNamesSourcesAndVolume)
{
    QStringList names, uids;
    // A count that cannot pass for the real one by accident, so the check shows that it was
    // overwritten.
    uint32_t count = 99;
    ASSERT_EQ(AudioUtilCopyInputDevices(&names, &uids, &count), 0);
    EXPECT_EQ(uint32_t(uids.size()), count);
    EXPECT_EQ(names.size(), uids.size());
    EXPECT_TRUE(uids.contains("mic"));
    EXPECT_TRUE(uids.contains("test.monitor"));
    // A sink has no input side of its own; its monitor is listed as a separate input device.
    EXPECT_FALSE(uids.contains("test"));
    ASSERT_EQ(AudioUtilCopyOutputDevices(&names, &uids, &count), 0);
    ASSERT_TRUE(uids.contains("test"));
    // Names and UIDs are parallel lists, so an index found in one applies to the other.
    EXPECT_EQ(names[uids.indexOf("test")], "TestSink");
    EXPECT_FALSE(uids.contains("mic"));

    const AudioDeviceID mic = device("mic"), sink = device("test");
    EXPECT_TRUE(AudioUtilDeviceHasInput(mic));
    EXPECT_FALSE(AudioUtilDeviceHasOutput(mic));
    EXPECT_TRUE(AudioUtilDeviceHasOutput(sink));
    EXPECT_FALSE(AudioUtilDeviceHasInput(0x7ffffff0));
    uint32_t channels = 0;
    ASSERT_EQ(AudioUtilDeviceInputChannelCount(mic, &channels), 0);
    EXPECT_EQ(channels, 1u);
    QString name;
    ASSERT_EQ(AudioUtilDeviceName(sink, &name), 0);
    EXPECT_EQ(name, "TestSink");

    // A null UID succeeds and leaves the output at 42, while an unknown one fails and sets it to
    // 0. A zero result code alone therefore does not mean that a device was found.
    AudioDeviceID d = 42;
    EXPECT_EQ(AudioUtilDeviceForUID(QString(), &d), 0);
    EXPECT_EQ(d, 42u);
    EXPECT_NE(AudioUtilDeviceForUID("nowhere", &d), 0);
    EXPECT_EQ(d, 0u);

    // Stale contents in all three outputs show that a device without data sources clears them; the
    // failing call further down must still reset the count.
    std::vector<uint32_t> ids{7};
    names = QStringList{"x"};
    count = 9;
    EXPECT_EQ(AudioUtilCopyDataSources("mic", true, &names, &ids, &count), 0);
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(count, 0u);
    count = 9;
    EXPECT_NE(AudioUtilCopyDataSources("nowhere", true, &names, &ids, &count), 0);
    EXPECT_EQ(count, 0u);

    // Input volume: the range, a scaled setting halfway, and back to full.
    EXPECT_TRUE(AudioUtilDeviceHasVolume(mic));
    // Start in reversed order, so the range check fails if the call leaves them untouched.
    float lo = 1, hi = -1;
    ASSERT_EQ(AudioUtilGetVolume(mic, &lo, &hi), 0);
    ASSERT_LT(lo, hi);
    // With scaling on, 0.5 is a position within the decibel range: a range of -60 to 0 would give
    // -30. With scaling off, as below, the value is taken as decibels.
    ASSERT_EQ(AudioUtilSetVolume(mic, 0.5f, true), 0);
    float v = 0;
    ASSERT_EQ(plat::deviceVolumeDecibels(mic, 1, true, v), 0);
    EXPECT_NEAR(v, lo + (hi - lo) * 0.5f, 0.01);
    ASSERT_EQ(AudioUtilSetVolume(mic, hi, false), 0);
    ASSERT_EQ(plat::deviceVolumeDecibels(mic, 0, true, v), 0);
    EXPECT_NEAR(v, hi, 0.01);
    EXPECT_NE(AudioUtilGetVolume(sink, &lo, &hi), 0); // no input side
}

TEST(AudioUtilDevices, DumpFormats)
{
    testing::internal::CaptureStderr();
    AudioStreamBasicDescription f = canonical(2, 44100);
    AudioUtilDumpFormats(&f);
    AudioUtilDumpFormats(nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    // The flags value 9 is float (1) plus packed (8), and 8 bytes are two channels of 4. The last
    // line comes from the second call, with the null description.
    EXPECT_EQ(out, "- - - - - - - - - - - - - - - - - - - -\n"
                   "  Sample Rate:44100.000000\n"
                   "  Format ID:lpcm\n"
                   "  Format Flags:9\n"
                   "  Bytes per Packet:8\n"
                   "  Frames per Packet:1\n"
                   "  Bytes per Frame:8\n"
                   "  Channels per Frame:2\n"
                   "  Bits per Channel:32\n"
                   "  Reserved: 0\n"
                   "- - - - - - - - - - - - - - - - - - - -\n"
                   "Can't print a NULL desc!\n");
}

TEST(OVLAudioDevice, AnswersFromTheDeviceLayer)
{
    auto inputs = OVLAudioDevice::inputAudioDevices();
    auto outputs = OVLAudioDevice::outputAudioDevices();
    auto uidsOf = [](const QList<std::shared_ptr<OVLAudioDevice>> &l) {
        QStringList u;
        for (auto &d : l)
            u << d->uid();
        return u;
    };
    EXPECT_TRUE(uidsOf(inputs).contains("mic"));
    EXPECT_TRUE(uidsOf(outputs).contains("test"));
    EXPECT_FALSE(uidsOf(outputs).contains("mic"));

    auto out = OVLAudioDevice::defaultOutputDevice();
    // Stops here on a null pointer, because the checks below dereference it.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->uid(), "test");
    EXPECT_EQ(out->name(), "TestSink");
    EXPECT_FALSE(out->isInput());
    EXPECT_EQ(out->transportType(), uint32_t(kAudioDeviceTransportTypeVirtual));
    EXPECT_TRUE(out->sources().isEmpty());
    ASSERT_TRUE(out->availableSampleRates().has_value());
    EXPECT_EQ(*out->availableSampleRates(), QList<double>{48000});
    ASSERT_TRUE(OVLAudioDevice::defaultInputDevice());
    EXPECT_TRUE(OVLAudioDevice::defaultInputDevice()->isInput());

    auto mic = OVLAudioDevice::audioDeviceWithDeviceUID("mic");
    ASSERT_TRUE(mic);
    EXPECT_TRUE(mic->isInput());
    // Goes from UID to identifier and back, to show that both lookups agree on the device.
    EXPECT_EQ(OVLAudioDevice::audioDeviceWithDeviceID(mic->audioDeviceID())->uid(), "mic");
    EXPECT_FALSE(OVLAudioDevice::initWithDeviceUID("no-such-device"));
    // The lookup by UID treats a null UID as success, so creation has to turn that case into a
    // null pointer itself.
    EXPECT_FALSE(OVLAudioDevice::initWithDeviceUID(QString()));

    OVLAudioDevice gone(0x7ffffff0); // no check at creation; every answer fails softly
    EXPECT_TRUE(gone.uid().isNull());
    EXPECT_TRUE(gone.name().isNull());
    EXPECT_EQ(gone.transportType(), 0u);
    EXPECT_TRUE(gone.icon().isNull());
    // No value at all tells a failed query apart from a list of rates.
    EXPECT_FALSE(gone.availableSampleRates().has_value());
}
