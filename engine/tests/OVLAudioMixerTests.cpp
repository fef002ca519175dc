/*
 * Checks OVLAudioMixer with synthetic sources whose sample values encode their frame index, so an
 * output sample shows which source frame landed there and a lost, repeated or shifted frame fails
 * an exact comparison. Each test hands the mixer the address of a source on its stack, renders
 * into a Block through the fixture and compares the result. The fixture keeps a running sample
 * time, so successive renders in a test form one continuous stream. The sources also log the size
 * of every pull, which shows how the mixer splits and converts a request.
 */
#include "OVLAudioMixer.h"
#include "OVLAudioUnitUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A source whose samples encode their frame index (channel c adds c × 0.25), ending with 666
// after `length` frames; records the size of every pull.
class StairSource : public OVLAudioSource {
public:
    StairSource(uint64_t length, uint32_t maxRequest, bool interleaved = false, double rate = 44100)
        : mLength(length), mMax(maxRequest), mInterleaved(interleaved), mRate(rate)
    {
    }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        pulls.push_back(*ioFrames);
        // Never underflows, since mPosition grows only by n and so stops at mLength.
        const uint32_t n = uint32_t(std::min<uint64_t>(*ioFrames, mLength - mPosition));
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t c = 0; c < 2; ++c) {
                const float v = value(mPosition + i) + 0.25f * float(c);
                if (mInterleaved)
                    static_cast<float *>(io->mBuffers[0].mData)[2 * i + c] = v;
                else
                    static_cast<float *>(io->mBuffers[c].mData)[i] = v;
            }
        }
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k)
            io->mBuffers[k].mDataByteSize = n * audioDescription().mBytesPerFrame;
        mPosition += n;
        *ioFrames = n;
        // A short pull still succeeds; only a pull that finds nothing left reports the end. With a
        // length of 300, a request for 512 gives 300 frames and status 0, and the next gives 0
        // frames and the end status.
        return n == 0 ? kOVLAudioEndOfStream : 0;
    }
    AudioStreamBasicDescription audioDescription() override
    {
        AudioStreamBasicDescription f = mInterleaved ? OVLAudioUnitUtils::canonicalASBD()
                                                     : OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
        f.mSampleRate = mRate;
        return f;
    }
    uint32_t maxRequestFrames() override { return mMax; }
    OSStatus setMaxRequestFrames(uint32_t f) override
    {
        mMax = f;
        return 0;
    }
    // Starts at 1, so that even frame 0 differs from silence.
    static float value(uint64_t frame) { return 1.0f + float(frame); }

    std::vector<uint32_t> pulls;

private:
    uint64_t mLength, mPosition = 0;
    uint32_t mMax;
    bool mInterleaved;
    double mRate;
};

// Two-channel destination. The -9 fill matches neither silence nor a stair value, so untouched
// samples show up. The list points into the block's own vectors, so a copy would still refer to
// the original's memory.
struct Block {
    std::vector<float> left, right;
    std::vector<uint8_t> listMemory;
    AudioBufferList *list;
    explicit Block(uint32_t frames) : left(frames, -9), right(frames, -9)
    {
        listMemory.assign(AudioBufferListSize(2), 0);
        list = reinterpret_cast<AudioBufferList *>(listMemory.data());
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, frames * 4, left.data()};
        list->mBuffers[1] = {1, frames * 4, right.data()};
    }
};

struct MixerFixture : ::testing::Test {
    std::shared_ptr<OVLAudioMixer> mixer =
        OVLAudioMixer::create(2, 1, 512, OVLAudioUnitUtils::nonInterleavedCanonicalASBD());
    double time = 0;

    OSStatus render(Block &b, uint32_t frames)
    {
        AudioTimeStamp ts{};
        ts.mSampleTime = time;
        ts.mFlags = kAudioTimeStampSampleTimeValid;
        // The stamp already holds the old time: renders of 512 frames are stamped 0, 512, 1024.
        time += frames;
        uint32_t flags = 0, n = frames;
        return mixer->renderFrames(&n, b.list, &flags, &ts, nullptr);
    }
};

TEST_F(MixerFixture, LongRequestsArePulledInTheSourcesChunksInOneRender)
{
    ASSERT_NE(mixer, nullptr);
    StairSource s(100000, 256);
    ASSERT_EQ(mixer->setAudioSource(&s, 0), 0);
    ASSERT_TRUE(mixer->isInputAtIndexEnabled(0));
    Block b(1024);
    ASSERT_EQ(render(b, 1024), 0);
    EXPECT_EQ(s.pulls, (std::vector<uint32_t>{256, 256, 256, 256}));
    // Steps of 101 frames land in each of the four 256-frame chunks.
    for (uint32_t i = 0; i < 1024; i += 101) {
        ASSERT_EQ(b.left[i], StairSource::value(i));
        ASSERT_EQ(b.right[i], StairSource::value(i) + 0.25f);
    }
    EXPECT_EQ(mixer->framesAvailable(), -1);
}

TEST_F(MixerFixture, InterleavedSourcesAreStitchedInOrder)
{
    StairSource s(100000, 100, true); // chunks of 100 interleaved stereo frames
    ASSERT_EQ(mixer->setAudioSource(&s, 1), 0);
    Block b(1000);
    ASSERT_EQ(render(b, 1000), 0);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(b.left[i], StairSource::value(i)) << i;
}

TEST_F(MixerFixture, EndPolicy)
{
    // Flag off: the first input that ends ends the mix with a silent block.
    {
        // The first source runs out 300 frames into the 512-frame block, yet the frames it did
        // deliver are expected to be silenced too, as is the input that is still live.
        StairSource a(300, 512), c(100000, 512);
        ASSERT_EQ(mixer->setAudioSource(&a, 0), 0);
        ASSERT_EQ(mixer->setAudioSource(&c, 1), 0);
        Block b(512);
        EXPECT_EQ(render(b, 512), kOVLAudioEndOfStream);
        EXPECT_EQ(b.left[0], 0.0f);
        EXPECT_EQ(b.left[400], 0.0f);
    }
    // Flag on: the mix goes on with the live input until it ends too.
    auto m = OVLAudioMixer::create(2, 1, 512, OVLAudioUnitUtils::nonInterleavedCanonicalASBD());
    // The sources given to the previous mixer ended with the scope above, so a new mixer takes
    // over before anything is rendered again.
    mixer = m;
    // The longer source fills two blocks (1024 frames) and has 476 left, too few for the third,
    // which therefore ends the mix.
    StairSource a(300, 512), c(1500, 512);
    mixer->setStopWhenAllInputsFinish(true);
    ASSERT_EQ(mixer->setAudioSource(&a, 0), 0);
    ASSERT_EQ(mixer->setAudioSource(&c, 1), 0);
    Block b(512);
    ASSERT_EQ(render(b, 512), 0);
    EXPECT_EQ(b.left[10], 2 * StairSource::value(10)) << "both inputs";
    EXPECT_EQ(b.left[400], StairSource::value(400)) << "the ended input adds silence";
    ASSERT_EQ(render(b, 512), 0);
    EXPECT_EQ(b.left[0], StairSource::value(512));
    EXPECT_EQ(render(b, 512), kOVLAudioEndOfStream);
    EXPECT_EQ(b.left[0], 0.0f);

    // An input without a source adds silence and says so.
    uint32_t flags = 0;
    // Calls the input callback directly, with flags at 0, so the silence bit can only come from
    // this call.
    Block silent(16);
    AudioTimeStamp ts{};
    mixer->setAudioSource(nullptr, 1);
    EXPECT_EQ(mixer->outputMixerCallback(&flags, &ts, 1, 16, silent.list), 0);
    EXPECT_TRUE(flags & kAudioUnitRenderAction_OutputIsSilence);
    EXPECT_FALSE(mixer->isInputAtIndexEnabled(1));
}

TEST_F(MixerFixture, ConvertsEachInputAndAppliesVolumesAndLevels)
{
    StairSource fast(1000000, 4096, false, 48000);
    ASSERT_EQ(mixer->setAudioSource(&fast, 0), 0);
    ASSERT_EQ(mixer->setVolumeForInput(0.25f, 1), 0);
    EXPECT_EQ(mixer->volumeForInput(1), 0.25f);
    float v = 0;
    // The element holds the input channel in its high 16 bits and 0xFFFF in the low ones. Input 1
    // owns channels 2 and 3, so its volume must show on channel 3.
    ASSERT_EQ(plat::AudioUnitGetParameter(mixer->outputMixer(), 0, 0, (3u << 16) | 0xFFFF, &v), 0);
    EXPECT_EQ(v, 0.25f) << "input channel 3";
    EXPECT_EQ(mixer->volumeForTrack(0), 0.0f);

    ASSERT_EQ(mixer->setLevelsEnabled(true), 0);
    EXPECT_TRUE(mixer->levelsEnabled());
    ASSERT_EQ(mixer->setVolume(0.5f), 0);
    Block b(441);
    // 100 blocks of 441 frames make 44100, one second of output.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(render(b, 441), 0);
    // 48 kHz in, 44.1 kHz out: a second of output used a second of input.
    uint64_t pulled = 0;
    // Requested sizes equal delivered ones here, because the source's 1000000 frames never run
    // short.
    for (uint32_t p : fast.pulls)
        pulled += p;
    EXPECT_NEAR(double(pulled), 48000.0, 100.0);
    EXPECT_GT(mixer->leftPeakLevel(), 0.4f);
    // 41 is 1 + 8 + 32: float, packed and non-interleaved.
    EXPECT_EQ(mixer->audioDescription().mFormatFlags, 41u);
}

} // namespace
