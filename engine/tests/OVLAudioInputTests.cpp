// The capture engine without a sound server: slots made with device 0 have a ring and no source,
// and the tests write into them as a source thread would.
#include "OVLAudioBuffers.h"
#include "OVLAudioInput.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

AudioStreamBasicDescription floatStereo(double rate = 48000)
{
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM,
                                       kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
}

// Slot s, frame k: left and right values exact in float, so that sums of slots are exact too.
float stair(int slot, uint64_t k) { return float((k * (slot + 1)) % 1000) / 1024.0f + float(slot); }

std::vector<float> stairBlock(int slot, uint64_t first, uint32_t frames)
{
    std::vector<float> v(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        v[2 * i] = stair(slot, first + i);
        v[2 * i + 1] = -stair(slot, first + i);
    }
    return v;
}

// An engine with `slots` sourceless slots of the given formats and its graph at 48 kHz.
std::unique_ptr<OVLAudioInput> makeEngine(const std::vector<double> &slotRates, bool graph = true)
{
    auto in = std::make_unique<OVLAudioInput>();
    for (size_t s = 0; s < slotRates.size(); ++s) {
        AudioStreamBasicDescription f = floatStereo(slotRates[s]);
        int32_t slot = -1;
        EXPECT_EQ(in->addAudioInput(0, 0, &f, &slot), 0);
        EXPECT_EQ(slot, int32_t(s));
    }
    if (graph) {
        EXPECT_EQ(in->createGraph(floatStereo()), 0);
    }
    return in;
}

uint32_t ringAmount(OVLAudioInput &in, int slot)
{
    uint32_t a = 0;
    RingBufferDataLock(in.ringBuffer(slot));
    RingBufferDataGetAmount(in.ringBuffer(slot), &a);
    RingBufferDataUnlock(in.ringBuffer(slot));
    return a;
}

float crosspoint(AudioUnit mixer, uint32_t in, uint32_t out)
{
    float v = -1;
    plat::AudioUnitGetParameter(mixer, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                matrixMixerCrosspoint(in, out), &v);
    return v;
}

// Checks every delivered block against the stair of each slot as it arrives (on the feeder
// thread, allocation-free): the mix is the sum, each track its own slot.
struct StairChecker : OVLAudioInputReceiving {
    int slotCount = 1;
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> expectTrack{-1}; // -1: the mix comes next
    std::atomic<int> orderErrors{0};
    const void *firstBuffer = nullptr;
    std::atomic<int> bufferChanges{0};
    bool checkValues = true;

    void check(AudioBufferList *list, uint32_t frames, int track)
    {
        if (stopped)
            ++callsAfterStop;
        if (!firstBuffer)
            firstBuffer = list;
        else if (firstBuffer != list)
            ++bufferChanges;
        if (list->mBuffers[0].mDataByteSize != frames * 8)
            ++mismatches;
        if (!checkValues)
            return;
        const auto *p = static_cast<const float *>(list->mBuffers[0].mData);
        const uint64_t first = cycles * frames;
        for (uint32_t i = 0; i < frames; ++i) {
            float l = 0;
            for (int s = 0; s < slotCount; ++s)
                if (track < 0 || track == s)
                    l += stair(s, first + i);
            if (p[2 * i] != l || p[2 * i + 1] != -l)
                ++mismatches;
        }
    }
    void audioInput(OVLAudioInput *, AudioBufferList *mix, uint32_t frames) override
    {
        if (expectTrack != -1)
            ++orderErrors;
        check(mix, frames, -1);
        if (individual)
            expectTrack = 0;
        else
            ++cycles;
    }
    void audioInput(OVLAudioInput *, AudioBufferList *buffer, uint32_t frames,
                    uint32_t track) override
    {
        if (expectTrack != int(track))
            ++orderErrors;
        check(buffer, frames, int(track));
        if (int(track) + 1 == slotCount) {
            expectTrack = -1;
            ++cycles;
        } else {
            expectTrack = int(track) + 1;
        }
    }
    bool individual = false;
};

// Writes the stair of one slot in blocks of random size, keeping the ring below `limit` bytes
// so that nothing is dropped.
void writeStair(OVLAudioInput &in, int slot, uint64_t frames, std::stop_token quit,
                uint32_t limit = 65536)
{
    std::mt19937 rng(slot + 7);
    uint64_t at = 0;
    while (at < frames && !quit.stop_requested()) {
        if (ringAmount(in, slot) > limit) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(1 + rng() % 700, frames - at));
        const auto block = stairBlock(slot, at, n);
        ASSERT_EQ(in.writeRingBuffer(uint32_t(slot), block.data(), n * 8), 0);
        at += n;
    }
}

} // namespace

TEST(OVLAudioInput, SlotsFillInOrderAndAFourthSourceIsRefused)
{
    OVLAudioInput empty;
    EXPECT_EQ(empty.createGraph(floatStereo()), 1); // nothing to pull

    auto in = makeEngine({48000, 44100, 32000}, false);
    EXPECT_EQ(in->firstEmptySlot(), -1);
    EXPECT_EQ(in->inputDevices(), (QList<AudioDeviceID>{0, 0, 0}));
    EXPECT_EQ(in->getAudioDescription(1).mSampleRate, 44100.0);
    RingBufferData *rings[3] = {in->ringBuffer(0), in->ringBuffer(1), in->ringBuffer(2)};
    uint32_t capacity = 0;
    RingBufferDataGetCapacity(rings[2], &capacity);
    EXPECT_EQ(capacity, 2097152u);

    AudioStreamBasicDescription f = floatStereo();
    int32_t slot = 7;
    EXPECT_EQ(in->addAudioInput(0, 0, &f, &slot), kOVLAudioInputNoFreeSlotErr);
    EXPECT_EQ(slot, -1);
    slot = 7;
    EXPECT_EQ(in->addKEXTInput({}, &f, &slot), kOVLAudioInputNoFreeSlotErr);
    EXPECT_EQ(slot, -1);
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(in->ringBuffer(s), rings[s]);
    EXPECT_EQ(in->inputDevices().size(), 3);

    // Sourceless slots run nothing: levels read 0 and starting them reports it.
    EXPECT_EQ(in->numInputs(), 0);
    EXPECT_FALSE(in->isRunning());
    EXPECT_EQ(in->startAllInput(), 1);
    EXPECT_EQ(in->leftOutputLevel(), 0.0f);
    EXPECT_EQ(in->rightPeakLevelForInput(0), 0.0f);
}

TEST(OVLAudioInput, MixerRoutesEverySlotToTheMixAndToItsOwnTrack)
{
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto in = makeEngine(std::vector<double>(size_t(n), 44100));
        AudioUnit mixer = in->mixerUnit();
        uint32_t count = 0, size = 4;
        plat::AudioUnitGetProperty(mixer, kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0,
                                   &count, &size);
        EXPECT_EQ(count, uint32_t(n));
        plat::AudioUnitGetProperty(mixer, kAudioUnitProperty_ElementCount, kAudioUnitScope_Output,
                                   0, &count, &size);
        EXPECT_EQ(count, uint32_t(n + 1));
        const uint32_t inputs = 2 * n, outputs = 2 * (n + 1);
        for (uint32_t i = 0; i < inputs; ++i)
            for (uint32_t o = 0; o < outputs; ++o) {
                const bool routed = o == i % 2 || o == i + 2;
                EXPECT_EQ(crosspoint(mixer, i, o), routed ? 1.0f : 0.0f) << i << " -> " << o;
            }
        // Every slot's converter takes the ring format and gives the output rate.
        for (int s = 0; s < n; ++s) {
            AudioStreamBasicDescription f{};
            size = sizeof(f);
            plat::AudioUnitGetProperty(in->converterUnit(s), kAudioUnitProperty_StreamFormat,
                                       kAudioUnitScope_Input, 0, &f, &size);
            EXPECT_EQ(f, floatStereo(44100));
            plat::AudioUnitGetProperty(in->converterUnit(s), kAudioUnitProperty_StreamFormat,
                                       kAudioUnitScope_Output, 0, &f, &size);
            EXPECT_EQ(f.mSampleRate, 48000.0);
        }
        EXPECT_EQ(in->outputDescription(), floatStereo());
    }
}

// Writers of random-sized blocks against the feeder: the mix is the exact sum of the slots,
// each track its own slot, delivered in order (mix, track 0, track 1) in the same buffer.
TEST(OVLAudioInput, FeederDeliversTheMixThenEachTrackExactly)
{
    auto in = makeEngine({48000, 48000});
    StairChecker checker;
    checker.slotCount = 2;
    checker.individual = true;
    in->setSendIndividualTracks(true);
    EXPECT_EQ(in->startAllInput(), 1); // nothing to start, but the clocks count as settled
    ASSERT_EQ(in->startOutput(&checker, nullptr), 0);
    EXPECT_EQ(in->startOutput(&checker, nullptr), kAudioUnitErr_CannotDoInCurrentContext);

    const uint64_t cycles = 300, frames = cycles * 512 + 4096;
    // Writers are stopped and joined on every way out of the test.
    std::jthread w0([&](std::stop_token quit) { writeStair(*in, 0, frames, quit); });
    std::jthread w1([&](std::stop_token quit) { writeStair(*in, 1, frames, quit); });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (checker.cycles < cycles && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(in->stopOutput(), 0);
    w0.request_stop();
    w1.request_stop();
    w0.join();
    w1.join();
    EXPECT_GE(checker.cycles, cycles);
    EXPECT_EQ(checker.mismatches, 0u);
    EXPECT_EQ(checker.orderErrors, 0);
    EXPECT_EQ(checker.bufferChanges, 0);
    EXPECT_EQ(in->droppedFrames(0) + in->droppedFrames(1), 0u);
}

// A slot that has delivered nothing holds the first cycle; the write that brings its ring to the
// requested amount releases it. A stop while the feeder waits returns and nothing follows it.
TEST(OVLAudioInput, FeederWaitsForItsSourceAndStopReleasesIt)
{
    auto in = makeEngine({48000});
    StairChecker checker;
    in->startAllInput();
    const std::vector<int> before = plat::test::threadIds();
    ASSERT_EQ(in->startOutput(&checker, nullptr), 0);
    // The feeder (the thread the start added) has gone to wait without a cycle.
    const std::vector<int> after = plat::test::threadIds();
    std::vector<int> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    ASSERT_FALSE(started.empty());
    for (int tid : started)
        EXPECT_TRUE(plat::test::waitUntilThreadBlocks(tid));
    EXPECT_EQ(checker.cycles, 0u);

    // The varispeed reads two frames ahead: the first block needs 514 frames.
    const auto block = stairBlock(0, 0, 514);
    ASSERT_EQ(in->writeRingBuffer(0, block.data(), 256 * 8), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checker.cycles, 0u); // half a block is not enough
    ASSERT_EQ(in->writeRingBuffer(0, block.data() + 512, 258 * 8), 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (checker.cycles < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(checker.cycles, 1u);
    EXPECT_EQ(checker.mismatches, 0u);

    EXPECT_EQ(in->stopOutput(), 0); // the feeder waits on the empty ring
    checker.stopped = true;
    const auto more = stairBlock(0, 514, 4096);
    in->writeRingBuffer(0, more.data(), 4096 * 8);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checker.callsAfterStop, 0u);
    EXPECT_FALSE(in->feederThreadRunning());
}

// Start and stop in quick succession while a source keeps writing: every stop waits for the
// thread, so no block ever arrives after a stop has returned.
TEST(OVLAudioInput, StartAndStopHandOverTheFeederSafely)
{
    auto in = makeEngine({48000});
    StairChecker checker;
    checker.checkValues = false;
    in->startAllInput();
    std::jthread writer([&](std::stop_token quit) {
        const auto block = stairBlock(0, 0, 480);
        while (!quit.stop_requested()) {
            in->writeRingBuffer(0, block.data(), 480 * 8);
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < 200; ++i) {
        checker.stopped = false;
        ASSERT_EQ(in->startOutput(&checker, nullptr), 0);
        EXPECT_TRUE(in->feederThreadRunning());
        if (i % 2) {
            // Every other stop comes while blocks flow.
            const uint64_t before = checker.cycles;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (checker.cycles == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100us);
            ASSERT_GT(checker.cycles, before);
        }
        EXPECT_EQ(in->stopOutput(), 0);
        checker.stopped = true;
        EXPECT_FALSE(in->feederThreadRunning());
    }
    std::this_thread::sleep_for(20ms);
    writer.request_stop();
    writer.join();
    EXPECT_EQ(checker.callsAfterStop, 0u);
    EXPECT_GT(checker.cycles, 0u);
}

// A full ring drops its oldest whole frames: what stays comes out in order and the loss is
// counted; a block longer than the ring is refused and counted too.
TEST(OVLAudioInput, FullRingDropsTheOldestFramesAndKeepsTheOrder)
{
    auto in = makeEngine({48000}, false);
    const uint32_t ringFrames = OVLAudioInput::kSlotRingBytes / 8;
    const uint32_t block = 3001; // not a divisor of the ring
    const uint64_t total = uint64_t(ringFrames) + 10 * block + 17;
    uint64_t at = 0;
    while (at < total) {
        const uint32_t n = uint32_t(std::min<uint64_t>(block, total - at));
        const auto b = stairBlock(0, at, n);
        ASSERT_EQ(in->writeRingBuffer(0, b.data(), n * 8), 0);
        at += n;
    }
    EXPECT_EQ(in->droppedFrames(0), total - ringFrames);
    EXPECT_EQ(ringAmount(*in, 0), OVLAudioInput::kSlotRingBytes);

    // Reads do not wait before the output starts.
    std::vector<float> out(4096 * 2);
    AudioBufferList list{1, {{2, uint32_t(out.size() * 4), out.data()}}};
    uint64_t expected = total - ringFrames, wrong = 0;
    while (ringAmount(*in, 0) > 0) {
        ASSERT_EQ(in->readRingBuffer(0, &list, 4096), 0);
        for (uint32_t i = 0; i < 4096; ++i, ++expected)
            wrong += out[2 * i] != stair(0, expected) || out[2 * i + 1] != -stair(0, expected);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(expected, total);
    EXPECT_EQ(in->readRingBuffer(0, &list, 16), kOVLAudioNoDataYet);

    std::vector<float> huge(ringFrames * 2 + 2);
    EXPECT_EQ(in->writeRingBuffer(0, huge.data(), uint32_t(huge.size() * 4)), 1);
    EXPECT_EQ(in->droppedFrames(0), total - ringFrames + ringFrames + 1);
    EXPECT_EQ(ringAmount(*in, 0), 0u);
}

// Blocks that carry the time they were played at land in the take's time: a source's first frame
// at the take's start (silence before a late one, frames from before the start dropped), the
// next ones follow it by their frames, and nothing from after the take's end is kept. 480-frame blocks at
// 48 kHz (10 ms); what the ring holds is read back as runs of stair frames and silence.
TEST(OVLAudioInput, BlocksLandInTheTakesTime)
{
    constexpr uint64_t S = 10'000'000'000ull, ms = 1'000'000;
    struct Block {
        int64_t atMs;  // against the take's start
        uint64_t first; // stair frame of its first frame
    };
    const struct {
        const char *what;
        std::vector<Block> blocks;
        uint64_t endMs; // 0: no end
        std::vector<int64_t> expected;
    } cases[] = {
        // expected: runs as pairs of (the stair frame it starts with, modulo the stair's 500, or
        // -1 for silence; frames)
        {"on time", {{0, 0}, {10, 480}}, 0, {0, 960}},
        {"late start", {{10, 0}, {20, 480}}, 0, {-1, 480, 0, 960}},
        {"early start", {{-5, 0}, {5, 480}}, 0, {240, 720}},
        {"first blocks before the start", {{-20, 0}, {-10, 480}, {0, 960}}, 0, {460, 480}},
        {"later blocks follow the first, whatever their stamps", {{0, 0}, {110, 480}, {-50, 960}}, 0, {0, 1440}},
        {"the end", {{0, 0}, {10, 480}, {20, 960}}, 15, {0, 720}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto in = makeEngine({48000}, false);
        in->beginTakeAt(S);
        if (c.endMs)
            in->endTakeAt(S + c.endMs * ms);
        for (const Block &b : c.blocks) {
            const auto block = stairBlock(1, b.first, 480); // never silent
            EXPECT_EQ(in->writeRingBufferAt(0, block.data(), 480 * 8, uint64_t(int64_t(S) + b.atMs * int64_t(ms))), 0);
        }
        std::vector<float> got(ringAmount(*in, 0) / 4);
        AudioBufferList list{1, {{2, uint32_t(got.size() * 4), got.data()}}};
        if (!got.empty())
            ASSERT_EQ(in->readRingBuffer(0, &list, uint32_t(got.size() / 2)), 0);
        std::vector<int64_t> runs;
        for (size_t i = 0; i < got.size() / 2;) {
            const bool silent = got[2 * i] == 0 && got[2 * i + 1] == 0;
            int64_t first = -1;
            if (!silent)
                for (uint64_t k = 0; k < 500 && first < 0; ++k)
                    if (stair(1, k) == got[2 * i] && (i + 1 >= got.size() / 2 || stair(1, k + 1) == got[2 * i + 2]))
                        first = int64_t(k);
            size_t n = 1;
            while (i + n < got.size() / 2 &&
                   (silent ? got[2 * (i + n)] == 0 : got[2 * (i + n)] == stair(1, uint64_t(first) + n)))
                ++n;
            runs.push_back(first);
            runs.push_back(int64_t(n));
            i += n;
        }
        EXPECT_EQ(runs, c.expected);
    }
}

// The rate scalar of a device block steers the slot's varispeed; the block lands in the ring.
TEST(OVLAudioInput, DeviceTimeStampsSteerTheVarispeed)
{
    auto in = makeEngine({48000});
    const auto block = stairBlock(0, 0, 480);
    AudioBufferList list{1, {{2, 480 * 8, const_cast<float *>(block.data())}}};
    const struct {
        double scalar;
        float rate;
    } cases[] = {{1.001, float(1 / 1.001)}, {0.999, float(1 / 0.999)}, {0, float(1 / 0.999)}};
    uint32_t expectedBytes = 0;
    for (const auto &c : cases) {
        AudioTimeStamp ts{};
        ts.mRateScalar = c.scalar;
        ts.mFlags = kAudioTimeStampRateScalarValid;
        EXPECT_EQ(InputSlotDeviceDataProc(in->callbackMap(0), nullptr, &ts, 1, 480, &list), 0);
        expectedBytes += 480 * 8;
        float rate = 0;
        plat::AudioUnitGetParameter(in->varispeedUnit(0), kVarispeedParam_PlaybackRate,
                                    kAudioUnitScope_Global, 0, &rate);
        EXPECT_FLOAT_EQ(rate, c.rate) << c.scalar;
        EXPECT_EQ(ringAmount(*in, 0), expectedBytes);
    }
    EXPECT_EQ(InputSlotRenderProc(nullptr, nullptr, nullptr, 0, 0, nullptr), 1);
}

// A new slot format is applied to the converter on the next pull of the graph, which then
// resamples the new rate; readGraph hands out one block and refuses a destination too small.
TEST(OVLAudioInput, FormatChangeReachesTheConverterOnTheNextPull)
{
    auto in = makeEngine({44100});
    auto converterRate = [&] {
        AudioStreamBasicDescription f{};
        uint32_t size = sizeof(f);
        plat::AudioUnitGetProperty(in->converterUnit(0), kAudioUnitProperty_StreamFormat,
                                   kAudioUnitScope_Input, 0, &f, &size);
        return f.mSampleRate;
    };
    // A 1 kHz tone at the slot's rate, long enough for several pulls.
    auto tone = [](double rate, uint32_t frames) {
        std::vector<float> v(frames * 2);
        for (uint32_t i = 0; i < frames; ++i)
            v[2 * i] = v[2 * i + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * i / rate));
        return v;
    };
    auto t = tone(44100, 8192);
    ASSERT_EQ(in->writeRingBuffer(0, t.data(), uint32_t(t.size() * 4)), 0);
    std::vector<float> out(512 * 2);
    uint32_t length = uint32_t(out.size() * 4);
    ASSERT_EQ(in->readGraph(out.data(), &length, 512), 0);
    EXPECT_EQ(length, 4096u);
    length = 100;
    EXPECT_EQ(in->readGraph(out.data(), &length, 512), 1);

    AudioStreamBasicDescription f = floatStereo(48000);
    in->changeFormat(f, 0);
    EXPECT_EQ(converterRate(), 44100.0); // not before the next pull
    EXPECT_EQ(in->getAudioDescription(0).mSampleRate, 48000.0);
    t = tone(48000, 16384);
    ASSERT_EQ(in->writeRingBuffer(0, t.data(), uint32_t(t.size() * 4)), 0);
    length = uint32_t(out.size() * 4);
    ASSERT_EQ(in->readGraph(out.data(), &length, 512), 0);
    EXPECT_EQ(converterRate(), 48000.0);
    // A few blocks later the 1 kHz tone comes through at full level.
    double peak = 0;
    for (int b = 0; b < 8; ++b) {
        length = uint32_t(out.size() * 4);
        ASSERT_EQ(in->readGraph(out.data(), &length, 512), 0);
        for (float v : out)
            peak = std::max(peak, double(std::fabs(v)));
    }
    EXPECT_NEAR(peak, 0.5, 0.02);
}
