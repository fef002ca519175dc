// The capture client and the audio-only session against the synthetic capture service: what the
// client tells the service, and how the consumer follows the ring (start position, wrap-around,
// overrun, chunks overwritten while copied, conversions, stops).
#include "AVCapture.h"
#include "AVCaptureQuavix.h"
#include "AudioCaptureService.h"
#include "FourCC.h"
#include "IOService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

// Gives the tests the client's after-copy hook and its read position. The overwrite test needs
// both: the hook stops the consumer between copying a chunk and judging the copy, and the position
// tells which chunk was just copied.
class AVCaptureQuavixTestPeer {
public:
    // The argument is handed back to the hook on the consumer's side, so it must stay alive until
    // the session is stopped.
    static void setAfterCopy(AVCaptureQuavix *q, void (*fn)(void *), void *arg) { q->SetAfterCopyHook(fn, arg); }
    // Cycle and offset make one position: cycle times the ring's frames, plus the offset, is the
    // absolute frame number.
    static uint32_t readCycle(AVCaptureQuavix *q) { return q->ReadCycle(); }
    static uint32_t readOffset(AVCaptureQuavix *q) { return q->ReadOffset(); }
};

namespace {

using plat::AudioCaptureService;

// Builds an interleaved, packed format with one frame per packet, which is why bytes per frame and
// per packet are equal. For example, 2 bytes per sample and 2 channels give 4 bytes per frame and
// 16 bits per channel.
AudioStreamBasicDescription pcm(uint32_t flags, uint32_t bytesPerSample, uint32_t channels = 2,
                                double rate = 48000)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags | kAudioFormatFlagIsPacked;
    d.mBytesPerFrame = d.mBytesPerPacket = bytesPerSample * channels;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bytesPerSample * 8;
    return d;
}
const AudioStreamBasicDescription kFloat = pcm(kAudioFormatFlagIsFloat, 4);
const AudioStreamBasicDescription kSowt = pcm(kAudioFormatFlagIsSignedInteger, 2);
const AudioStreamBasicDescription kTwos =
    pcm(kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, 2);

// One callback's worth of audio. The bytes are copied, so the tests can look at them after the
// callback has returned.
struct Delivery {
    std::vector<uint8_t> data;
    uint32_t frames;
    uint64_t timestamp;
};

// Collects deliveries; can hold the consumer inside its first callback, or fail with a status.
struct Sink {
    // Guards the fields below while a consumer runs: the callback changes them on the consumer's
    // thread and the test reads them on its own.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Delivery> deliveries;
    uint64_t frames = 0;
    // Must be set before the session starts, or the first callback may pass without stopping.
    bool holdFirst = false;
    bool held = false;
    bool release = false;
    // Returned from each callback. A value other than 0 ends the consumer and becomes the
    // session's audio status.
    int32_t result = 0;

    static int32_t proc(void *refcon, const void *data, uint32_t bytes, uint32_t frames,
                        uint64_t ts, AudioStreamBasicDescription)
    {
        auto *s = static_cast<Sink *>(refcon);
        // A unique_lock is needed because the wait below gives the mutex up; otherwise the test
        // could neither see held nor set release.
        std::unique_lock lock(s->mutex);
        const auto *p = static_cast<const uint8_t *>(data);
        s->deliveries.push_back({std::vector<uint8_t>(p, p + bytes), frames, ts});
        s->frames += frames;
        // The size is 1 just for the first delivery, so later callbacks run straight through.
        if (s->holdFirst && s->deliveries.size() == 1) {
            s->held = true;
            s->cv.notify_all();
            // The predicate covers both a spurious wake-up and a release that was set before the
            // wait began.
            s->cv.wait(lock, [s] { return s->release; });
        }
        return s->result;
    }
    uint64_t framesSoFar()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
    // Float stereo deliveries as (first frame value of each chunk run) sequence of frame numbers.
    std::vector<float> leftSamples()
    {
        std::lock_guard lock(mutex);
        std::vector<float> out;
        for (const auto &d : deliveries) {
            // Reads the bytes as interleaved stereo floats, so the left sample of frame i is at i
            // * 2. It suits kFloat sessions; 16-bit deliveries have half as many bytes per frame.
            const auto *f = reinterpret_cast<const float *>(d.data.data());
            for (uint32_t i = 0; i < d.frames; ++i)
                out.push_back(f[i * 2]);
        }
        return out;
    }
};

// Runs each test against a fresh synthetic service of version 2. A test calls create(), which
// opens the session and picks up the writer for its ring; the test then plays the service's part
// through mWriter and sees what the consumer delivers in mSink.
class CaptureClient : public ::testing::Test {
protected:
    void SetUp() override { useService(2); }
    void TearDown() override
    {
        // The session goes first, while the sink it calls into and the service still exist.
        // Deleting a null session is harmless, so tests that failed to create one need nothing
        // special.
        delete mSession;
        plat::IORegistry::shared().unregisterClass(plat::kAudioCaptureServiceClass);
        // The registry is shared by the whole process, so the Pulse service is put back for the
        // tests that follow.
        plat::IORegistry::shared().registerService(
            std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Pulse));
    }
    // Replaces the registered service. The old one is unregistered first so that a lookup by class
    // cannot find two. mWriter still belongs to the earlier capture until create() succeeds again.
    void useService(int version)
    {
        auto &reg = plat::IORegistry::shared();
        reg.unregisterClass(plat::kAudioCaptureServiceClass);
        mService = std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Synthetic,
                                                         version);
        reg.registerService(mService);
    }
    // Opens a session on mSession and returns the client's error code. mWriter is renewed on
    // success alone; after a failure it keeps its former value, which may be null.
    int32_t create(const AudioStreamBasicDescription &d, QVariantList processes = {},
                   int32_t flags = AVCapture::kFlagLowLatency, QStringList applications = {})
    {
        // A name no sound server knows: the client sends it bare, with no stereo pair.
        const QStringList devices{QStringLiteral("no-such-device")};
        int32_t err = AVCapture::CreateKextInput(&mSession, Sink::proc, &mSink, &d, &devices,
                                                 &processes, flags, &applications);
        if (!err)
            mWriter = mService->lastSynthetic()->writer;
        return err;
    }
    uint32_t chunk() const { return mWriter->geometry().chunkFrames; }
    // The ring's length in chunks, used to write enough to wrap or lap it whatever geometry the
    // service chose.
    uint32_t ringChunks() const { return mWriter->geometry().ringFrames / chunk(); }
    // Waits for at least n frames in total since the sink was last cleared. More may have arrived
    // by the time it returns, and false means that the time ran out.
    bool waitFrames(uint64_t n)
    {
        return plat::test::runUntil([&] { return mSink.framesSoFar() >= n; });
    }

    std::shared_ptr<AudioCaptureService> mService;
    std::shared_ptr<plat::SyntheticCaptureWriter> mWriter;
    AVCapture *mSession = nullptr;
    Sink mSink;
};

} // namespace

TEST(CaptureServiceProbe, KextStatusFollowsTheVersionProperty)
{
    auto &reg = plat::IORegistry::shared();
    const struct {
        bool present;
        int version; // < 0: no property
        // No service gives 0, a service without the property or with version 1 gives 1, and from
        // version 2 on the status is 3.
        uint32_t status;
    } cases[] = {{false, 0, 0}, {true, -1, 1}, {true, 1, 1}, {true, 2, 3}, {true, 3, 3}};
    for (const auto &c : cases) {
        reg.unregisterClass(plat::kAudioCaptureServiceClass);
        if (c.present)
            reg.registerService(
                std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Synthetic, c.version));
        EXPECT_EQ(AVCapture::KextStatus(), c.status) << "version " << c.version;
    }
    // This test does not use the fixture, so it restores the Pulse service itself. That service
    // must also report 3.
    reg.unregisterClass(plat::kAudioCaptureServiceClass);
    reg.registerService(std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Pulse));
    EXPECT_EQ(AVCapture::KextStatus(), 3u);
}

TEST_F(CaptureClient, CreationFailuresLeaveNothing)
{
    const QStringList none;
    // Starts as a non-null junk value, so the null check below proves that the failing call
    // cleared it.
    AVCapture *s = reinterpret_cast<AVCapture *>(1);
    EXPECT_EQ(AVCapture::CreateKextInput(&s, Sink::proc, &mSink, &kFloat, &none, nullptr, 2), -200);
    EXPECT_EQ(s, nullptr);

    // With the class unregistered there is nothing to connect to, which has its own code, -204.
    plat::IORegistry::shared().unregisterClass(plat::kAudioCaptureServiceClass);
    EXPECT_EQ(create(kFloat), -204);
    EXPECT_EQ(mSession, nullptr);

    // The service is back, so the next failure comes from its refusal of the format and not from
    // its absence.
    useService(2);
    AudioStreamBasicDescription bad = kFloat;
    bad.mSampleRate = 0; // the service refuses a rate of 0
    EXPECT_EQ(create(bad), -50);
    EXPECT_EQ(mSession, nullptr);
}

TEST_F(CaptureClient, PropertiesFollowTheProtocol)
{
    AudioStreamBasicDescription d = kSowt;
    d.mSampleRate = 44100;
    ASSERT_EQ(create(d, {QVariant(1), QVariant(-2)}, AVCapture::kFlagLowLatency, {"org.example.Player"}), 0);
    // A copy of the properties as they were at creation; the calls further down do not alter it.
    QVariantMap p = mService->lastSynthetic()->properties;
    // Version 2 takes the rate as a two-element list, where version 1 takes a single 32-bit
    // number.
    EXPECT_EQ(p.value("IOAudioSampleRate").toList(), (QVariantList{44100, 0}));
    EXPECT_EQ(p.value("IOAudioNumChannels").toInt(), 2);
    EXPECT_EQ(p.value("IOAudioDevices").toList(), QVariantList{"no-such-device"});
    EXPECT_EQ(p.value("IOAudioProcesses").toList(), (QVariantList{1, -2}));
    EXPECT_EQ(p.value("IOAudioApplications").toList(), QVariantList{"org.example.Player"});
    // From version 2 on the flag is passed to the service, and the service's answer is returned.
    EXPECT_EQ(mSession->SetSystemAudioAudible(0), 0);
    EXPECT_EQ(mService->lastSynthetic()->audible, 0);
    // Made ahead of its start, the capture is held until then: it hears nothing before.
    EXPECT_TRUE(p.value("IOAudioHeld").toBool());
    EXPECT_EQ(mService->lastSynthetic()->runs, 0);
    mSession->Start();
    EXPECT_EQ(mService->lastSynthetic()->runs, 1);
    mSession->Stop();
    // The session is deleted before its service is replaced, and the pointer is cleared because
    // create() and TearDown use it again.
    delete mSession;
    mSession = nullptr;

    // An older service: 16.16 rate, no process list for an empty array, and the audible flag
    // answered by the client itself.
    useService(1);
    ASSERT_EQ(create(d, {}), 0);
    p = mService->lastSynthetic()->properties;
    // 44100 is 0xAC44, and shifted left by 16 bits it is 0xAC440000. That is above the largest
    // int32_t, so the property reads as a negative number and the expected value needs the same
    // cast.
    EXPECT_EQ(p.value("IOAudioSampleRate").toInt(), int32_t(0xAC440000));
    EXPECT_FALSE(p.contains("IOAudioProcesses"));
    EXPECT_FALSE(p.contains("IOAudioApplications"));
    EXPECT_FALSE(p.contains("IOAudioHeld"));
    // The client returns the flag it was given, and the service's own field stays at -1, showing
    // that it was not asked.
    EXPECT_EQ(mSession->SetSystemAudioAudible(1), 1);
    EXPECT_EQ(mService->lastSynthetic()->audible, -1);
}

TEST_F(CaptureClient, SessionStateRules)
{
    ASSERT_EQ(create(kFloat), 0);
    EXPECT_TRUE(mSession->IsStopped());
    mSession->Stop(); // nothing to stop
    EXPECT_TRUE(mSession->IsStopped());
    mSession->Start();
    EXPECT_FALSE(mSession->IsStopped());
    mSession->Start(); // a second start changes nothing
    mSession->Stop();
    EXPECT_TRUE(mSession->IsStopped());
    EXPECT_EQ(mSession->Close(), 0);
    // A session can be closed once. The second call finds no client and reports -50.
    EXPECT_EQ(mSession->Close(), -50);
    mSession->Start(); // closed: no effect
    EXPECT_TRUE(mSession->IsStopped());
    EXPECT_EQ(mSession->SetSystemAudioAudible(1), 1); // no client any more: the flag itself
}

TEST_F(CaptureClient, StartsAtTheWritePositionAndFollowsItAcrossWraps)
{
    ASSERT_EQ(create(kFloat), 0);
    // Each left sample carries its absolute frame number here, so the delivered values show
    // exactly which frames were read.
    mWriter->writeChunks(10); // before the start: never delivered
    mSession->Start();
    // Three rings and five chunks take the reader over the ring's end at least three times,
    // wherever in the ring it started.
    const uint32_t total = ringChunks() * 3 + 5;
    for (uint32_t written = 0; written < total; written += 7) {
        // Seven chunks are written per pass and the pass then waits for all but one of them: the
        // first writes 7 and waits for 6. Waiting each time keeps the writer from lapping the
        // reader, so the sequence checked below must have no gaps.
        mWriter->writeChunks(7);
        // Low latency drains from two chunks on: at most one chunk may stay behind.
        ASSERT_TRUE(waitFrames(uint64_t(written + 6) * chunk()));
    }
    mSession->Stop();
    const std::vector<float> left = mSink.leftSamples();
    // Audio is handed on in whole chunks.
    ASSERT_EQ(left.size() % chunk(), 0u);
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(left[i], float(10 * chunk() + i)) << "frame " << i;
    // Timestamps follow the audio: a delivery's time is its first frame's.
    uint64_t frame = 0;
    for (const auto &d : mSink.deliveries) {
        // Times are in microseconds from the start of the capture: frame 480 at 48000 Hz belongs
        // at 10000. The tolerance of 2 leaves room for rounding.
        EXPECT_NEAR(double(d.timestamp), frame * 1e6 / 48000, 2.0);
        frame += d.frames;
    }
    EXPECT_EQ(mSession->audio.framesDelivered, left.size());
    // A stereo float frame is 8 bytes.
    EXPECT_EQ(mSession->audio.bytesDelivered, left.size() * 8);
}

TEST_F(CaptureClient, OverrunSkipsToTheTailAndKeepsTime)
{
    ASSERT_EQ(create(kFloat), 0);
    // Set before the start so that the very first callback is caught.
    mSink.holdFirst = true;
    mSession->Start();
    mWriter->writeChunks(4);
    {
        // The callback keeps the mutex until it waits, so once held is seen here the consumer is
        // parked inside its first delivery.
        std::unique_lock lock(mSink.mutex);
        ASSERT_TRUE(mSink.cv.wait_for(lock, std::chrono::seconds(5), [&] { return mSink.held; }));
    }
    // The first delivery may hold one chunk or several, so its size is read and not assumed. The
    // parked consumer cannot add another meanwhile.
    const uint64_t firstFrames = mSink.deliveries[0].frames;
    mWriter->writeChunks(ringChunks() * 2); // the writer laps the held consumer
    {
        std::lock_guard lock(mSink.mutex);
        // Changed under the mutex, so the waiting callback cannot miss it between testing its
        // predicate and going to sleep.
        mSink.release = true;
        mSink.cv.notify_all();
    }
    const uint64_t written = mWriter->framesWritten();
    // The valid part is the ring less one chunk, the one the writer fills next. With R chunks in
    // the ring, 4 + 2R have been written, so the tail is at chunk 4 + 2R - (R - 1) = R + 5.
    const uint64_t tail = written - (mWriter->geometry().ringFrames - chunk());
    ASSERT_TRUE(waitFrames(firstFrames + (written - tail)));
    mSession->Stop();

    std::lock_guard lock(mSink.mutex);
    ASSERT_GE(mSink.deliveries.size(), 2u);
    const auto &after = mSink.deliveries[1];
    const float firstAfter = reinterpret_cast<const float *>(after.data.data())[0];
    EXPECT_EQ(firstAfter, float(tail)); // the oldest chunk still valid
    // The time comes from the absolute frame number, so the skipped frames still count. Adding up
    // the delivered frames alone would give a much earlier time.
    EXPECT_NEAR(double(after.timestamp), tail * 1e6 / 48000, 50.0);
}

namespace {
// Carries the overwrite test's state into the hook. tornFrame is the absolute number of the first
// frame in the chunk that gets overwritten.
struct TearState {
    AVCaptureQuavix *client;
    plat::SyntheticCaptureWriter *writer;
    int copies = 0;
    int tearAt = 3;
    uint64_t tornFrame = 0;
};

// After the third chunk copy, the writer comes round to exactly that chunk and is caught half
// way through overwriting it.
void tearAfterCopy(void *arg)
{
    auto *t = static_cast<TearState *>(arg);
    // Testing for the exact count makes the overwrite happen once; earlier and later copies pass
    // untouched.
    if (++t->copies != t->tearAt)
        return;
    const auto &g = t->writer->geometry();
    const uint32_t chunkFrames = g.chunkFrames;
    // The read position has not yet moved past the chunk just copied, so this is that chunk's
    // first frame. In this test it is two chunks, as reading began at frame 0.
    const uint64_t readFrame = uint64_t(AVCaptureQuavixTestPeer::readCycle(t->client)) * g.ringFrames +
                               AVCaptureQuavixTestPeer::readOffset(t->client);
    t->tornFrame = readFrame;
    const uint64_t target = readFrame + g.ringFrames; // same offset, next cycle
    // Fills the ring up to, but not including, the same offset one cycle later. With 6 chunks
    // written and R in the ring, the target is chunk R + 2, so R - 4 more are written.
    t->writer->writeChunks(uint32_t((target - t->writer->framesWritten()) / chunkFrames));
    // Begins the chunk that lands on the copied one and leaves it unfinished until the next
    // writeChunks.
    t->writer->beginChunk();
}
} // namespace

TEST_F(CaptureClient, ChunkOverwrittenWhileCopiedIsDiscarded)
{
    ASSERT_EQ(create(kFloat), 0);
    TearState tear{mSession->audioSource.get(), mWriter.get()};
    // Installed before the start so that the hook counts from the first copy.
    AVCaptureQuavixTestPeer::setAfterCopy(mSession->audioSource.get(), tearAfterCopy, &tear);
    mSession->Start();
    mWriter->writeChunks(6);
    ASSERT_TRUE(plat::test::runUntil([&] { return tear.copies >= 3 && mSink.framesSoFar() > 0; }));
    mWriter->writeChunks(4); // completes the torn chunk and moves on
    const uint64_t end = mWriter->framesWritten();
    ASSERT_TRUE(plat::test::runUntil([&] {
        auto l = mSink.leftSamples();
        // The last frame written is end - 1. The reader may leave one chunk waiting, so a last
        // delivered frame up to one chunk earlier is accepted.
        return !l.empty() && l.back() >= float(end - 1 - chunk()); // all but at most one chunk
    }));
    mSession->Stop();
    const std::vector<float> left = mSink.leftSamples();
    // Two clean chunks, then a jump to the tail; the torn copy and the -12345 half never appear.
    for (uint32_t i = 0; i < 2 * chunk(); ++i)
        ASSERT_EQ(left[i], float(i));
    // The frame numbers may jump once, at index 2 * chunk(), and must rise by one everywhere after
    // it. The strict comparison also rules out the torn chunk's first frame.
    for (size_t i = 2 * chunk(); i < left.size(); ++i) {
        ASSERT_NE(left[i], -12345.0f);
        ASSERT_GT(left[i], float(tear.tornFrame)) << i;
        if (i > 2 * chunk()) {
            ASSERT_EQ(left[i], left[i - 1] + 1) << i;
        }
    }
}

TEST_F(CaptureClient, ConversionsSaturateBeyondFullScale)
{
    // Four stereo frames covering full scale, half scale, overload and silence.
    const float in[] = {1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, 0.0f, 40000.0f};
    // Samples are scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383. Out of
    // range values are clamped: -1.5 gives -49150.5 and so -32768, one lower than -1.0 gives.
    const int16_t expected[] = {32767, -32767, 16383, -16383, 32767, -32768, 0, 32767};
    for (const auto *d : {&kSowt, &kTwos, &kFloat}) {
        SCOPED_TRACE(d == &kSowt ? "sowt" : d == &kTwos ? "twos" : "fl32");
        // waitFrames() compares a running total, so each format must begin with an empty sink.
        mSink.deliveries.clear();
        mSink.frames = 0;
        ASSERT_EQ(create(*d), 0);
        // Repeats the eight values over four frames; frame 1, right channel, takes in[3]. It has
        // to be set before the first chunk is written.
        mWriter->setGenerator([&](uint64_t frame, uint32_t ch) { return in[(frame * 2 + ch) % 8]; });
        mSession->Start();
        mWriter->writeChunks(2);
        ASSERT_TRUE(waitFrames(2 * chunk()));
        mSession->Stop();
        const auto &bytes = mSink.deliveries.front().data;
        for (int i = 0; i < 8; ++i) {
            if (d == &kFloat) {
                float v;
                std::memcpy(&v, &bytes[i * 4], 4);
                // Float output is not clamped: 1.5 and 40000 arrive as they were written.
                EXPECT_EQ(v, in[i]);
            } else {
                // The sample is put together from single bytes, so the check does not depend on
                // the byte order of the machine.
                const uint16_t raw = d == &kSowt ? uint16_t(bytes[i * 2] | bytes[i * 2 + 1] << 8)
                                                 : uint16_t(bytes[i * 2] << 8 | bytes[i * 2 + 1]);
                EXPECT_EQ(int16_t(raw), expected[i]) << "sample " << i;
            }
        }
        delete mSession;
        mSession = nullptr;
    }
    // 'twos' keeps the most significant byte first in memory.
    mSink.deliveries.clear();
    mSink.frames = 0;
    ASSERT_EQ(create(kTwos), 0);
    mWriter->setGenerator([](uint64_t, uint32_t) { return 1.0f; });
    mSession->Start();
    mWriter->writeChunks(2);
    ASSERT_TRUE(waitFrames(2 * chunk()));
    mSession->Stop();
    // 1.0 becomes 32767, which is 0x7FFF, so 0x7F has to come first.
    EXPECT_EQ(mSink.deliveries.front().data[0], 0x7F);
    EXPECT_EQ(mSink.deliveries.front().data[1], 0xFF);
}

TEST_F(CaptureClient, CallbackFailureStopsDeliveryUntilRestart)
{
    ASSERT_EQ(create(kFloat), 0);
    mSink.result = 7;
    // set_difference and binary_search below need sorted input, so threadIds() has to return the
    // ids in ascending order.
    const std::vector<int> threadsBefore = plat::test::threadIds();
    mSession->Start();
    const std::vector<int> threadsAfter = plat::test::threadIds();
    std::vector<int> consumer;
    // The ids present now but not before the start are those of the threads that the session
    // created.
    std::set_difference(threadsAfter.begin(), threadsAfter.end(), threadsBefore.begin(), threadsBefore.end(),
                        std::back_inserter(consumer));
    ASSERT_FALSE(consumer.empty());
    mWriter->writeChunks(2);
    ASSERT_TRUE(plat::test::runUntil([&] { return mSession->AudioStatus() == 7; }));
    // The consumer has ended: nothing can deliver what comes next.
    ASSERT_TRUE(plat::test::runUntil([&] {
        const std::vector<int> now = plat::test::threadIds();
        return std::any_of(consumer.begin(), consumer.end(),
                           [&](int tid) { return !std::binary_search(now.begin(), now.end(), tid); });
    }));
    const size_t n = mSink.deliveries.size();
    mWriter->writeChunks(4);
    // These four chunks have no reader, so the number of deliveries stays as it was.
    EXPECT_EQ(mSink.deliveries.size(), n);
    EXPECT_FALSE(mSession->IsStopped()); // the session itself keeps running

    mSink.result = 0;
    mSession->Stop();
    // Six chunks, 2 and then 4, have been written by now, so delivery goes on at frame 6 * chunk()
    // and the four that nobody read are lost.
    mSession->Start(); // resumes at the then current write position
    mWriter->writeChunks(2);
    const uint64_t before = mSink.framesSoFar();
    ASSERT_TRUE(waitFrames(before + 2 * chunk()));
    EXPECT_EQ(mSink.leftSamples()[before], float(6 * chunk()));
    // The restart has also cleared the 7 left by the failed callback.
    EXPECT_EQ(mSession->AudioStatus(), 0);
}

TEST_F(CaptureClient, ServiceStoppingForGoodEndsCaptureWithItsStatus)
{
    ASSERT_EQ(create(kFloat), 0);
    mSession->Start();
    mWriter->writeChunks(3);
    ASSERT_TRUE(waitFrames(2 * chunk())); // low latency: one chunk may wait for the next
    mWriter->setServiceStatus(-36);
    // The consumer must notice the status by itself, as no further chunk is written to wake it.
    ASSERT_TRUE(plat::test::runUntil([&] { return mSession->AudioStatus() == -36; }));
    mSession->Stop();
}

TEST_F(CaptureClient, UnsupportedFormatOpensButDeliversNothing)
{
    AudioStreamBasicDescription d = kFloat;
    // Three float channels make 12 bytes per frame, so the format is consistent and the channel
    // count is what rules it out.
    d.mChannelsPerFrame = 3; // the client converts mono and stereo only
    d.mBytesPerFrame = d.mBytesPerPacket = 12;
    ASSERT_EQ(create(d), 0);
    // A sample code and a staging size of 0 are the marks of an unsupported format; creation
    // itself reports no error.
    EXPECT_EQ(mSession->audioSource->SampleCode(), 0u);
    EXPECT_EQ(mSession->audioSource->StagingBytes(), 0u);
    mSession->Start();
    mWriter->writeChunks(8);
    // There is no event to wait for when nothing should happen, so the test gives the consumer a
    // fixed time.
    plat::test::runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(mSink.deliveries.empty());
}

TEST(CaptureFormat, StrictTest)
{
    uint32_t code = 0;
    EXPECT_TRUE(AVCaptureQuavix::SampleFormatFor(&kFloat, &code));
    EXPECT_EQ(code, plat::fourcc("fl32"));
    EXPECT_TRUE(AVCaptureQuavix::SampleFormatFor(&kTwos, &code));
    EXPECT_EQ(code, plat::fourcc("twos"));
    AudioStreamBasicDescription s24 = pcm(kAudioFormatFlagIsSignedInteger, 3);
    // The code is filled in even though the format is refused, so a caller must go by the return
    // value and not by the code.
    EXPECT_FALSE(AVCaptureQuavix::SampleFormatFor(&s24, &code));
    EXPECT_EQ(code, plat::fourcc("sowt")); // written as soon as the integer branch is taken
    AudioStreamBasicDescription bigFloat = pcm(kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian, 4);
    EXPECT_FALSE(AVCaptureQuavix::SampleFormatFor(&bigFloat, &code));
}

TEST_F(CaptureClient, StressWriterAgainstConsumer)
{
    // A writer thread as fast as it can go against the real consumer: whatever is lost to
    // overruns, every delivered chunk is whole and the frames only ever move forward.
    ASSERT_EQ(create(kFloat), 0);
    constexpr uint64_t kWrap = 1u << 24; // frame numbers stay exact in a float
    mWriter->setGenerator([](uint64_t frame, uint32_t) { return float(frame % kWrap); });
    mSession->Start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            mWriter->writeChunks(3);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Enough deliveries to have met overruns and wraps, however slowly the machine runs.
    EXPECT_TRUE(plat::test::runUntil([&] { return mSink.framesSoFar() >= 4ull * ringChunks() * chunk(); },
                                     std::chrono::seconds(60)));
    // The writer is stopped and joined before the first ASSERT that can leave the test, since
    // destroying a thread that is still joinable ends the process. For the same reason the wait
    // above uses EXPECT.
    stop = true;
    writer.join();
    mSession->Stop();
    const std::vector<float> left = mSink.leftSamples();
    ASSERT_GT(left.size(), 0u);
    // Overruns drop whole chunks, so the delivered audio can be checked chunk by chunk: by ones
    // inside a chunk, and forwards from one chunk to the next.
    for (size_t c = 0; c + chunk() <= left.size(); c += chunk()) {
        for (uint32_t i = 1; i < chunk(); ++i)
            ASSERT_EQ(left[c + i], left[c] + float(i)) << "torn chunk at " << c;
        if (c) {
            // The distance is taken modulo the wrap: from 16777215 to 0 it is 1. A step backwards
            // comes out as a large value, one frame back being 16777215, and fails the test
            // against half the wrap.
            const uint64_t step = (uint64_t(left[c]) + kWrap - uint64_t(left[c - 1])) % kWrap;
            ASSERT_TRUE(step > 0 && step < kWrap / 2) << "went back at " << c;
        }
    }
}
