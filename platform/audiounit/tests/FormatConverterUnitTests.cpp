/*
 * Drives the format converter unit with generated input and checks the samples that come out.
 * Helpers build integer PCM formats and run a conversion block by block. The tests cover
 * resampling, a round trip through integer and float64 layouts, channel spreading and mapping, and
 * an input format change on a running unit. Output is pulled: a render call on the converter makes
 * it fetch from the attached source or the connected unit, and the source's position moves on with
 * what is fetched.
 */
#include "UnitTestSupport.h"

#include <cmath>

using namespace unittest;

namespace {

// Builds a linear PCM description in which the sample's width in bits and its container's width in
// bytes are given separately, so 24 bits can sit in 3 or 4 bytes.
AudioStreamBasicDescription intFormat(uint32_t bits, uint32_t bytes, uint32_t channels,
                                      bool planar, uint32_t extraFlags)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    // Samples are signed if they have more than 8 bits or any extra flag is given, so plain 8-bit
    // comes out unsigned. The packed flag is multiplied by 0 or 1: 24 bits in 3 bytes is packed,
    // 24 bits in 4 bytes is not.
    f.mFormatFlags = (bits > 8 || extraFlags ? kAudioFormatFlagIsSignedInteger : 0u) |
                     kAudioFormatFlagIsPacked * (bits == bytes * 8) | extraFlags |
                     (planar ? kAudioFormatFlagIsNonInterleaved : 0u);
    // A planar frame covers one channel, an interleaved one covers them all. Stereo 16-bit
    // interleaved gives 2 × 2 = 4 bytes, and planar 24-in-32 gives 4 whatever the channel count.
    f.mBytesPerFrame = f.mBytesPerPacket = planar ? bytes : bytes * channels;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    return f;
}

// Renders `frames` of the converter's output after feeding it `source` on its input.
std::vector<float> convert(const AudioStreamBasicDescription &in, uint32_t outChannels,
                           double outRate, CallbackSource &source, uint32_t frames,
                           AudioStreamBasicDescription *middle = nullptr)
{
    UnitHolder conv(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
    EXPECT_EQ(setFormat(conv, kAudioUnitScope_Input, 0, in), 0);
    const auto out = floatFormat(outRate, outChannels, true);
    EXPECT_EQ(setFormat(conv, kAudioUnitScope_Output, 0, middle ? *middle : out), 0);
    EXPECT_EQ(plat::AudioUnitInitialize(conv), 0);
    EXPECT_EQ(source.attach(conv, 0), 0);
    const AudioStreamBasicDescription outFmt = middle ? *middle : out;
    std::vector<float> result;
    uint32_t done = 0;
    // Asks for at most 1024 frames at a time, with timestamps that follow on. For 44100 frames
    // that makes 43 full blocks and a last one of 68.
    while (done < frames) {
        const uint32_t n = std::min<uint32_t>(1024, frames - done);
        Buffers b(outFmt, n);
        const AudioTimeStamp ts = sampleTime(done);
        EXPECT_EQ(plat::AudioUnitRender(conv, nullptr, &ts, 0, n, b.list), 0);
        // Only channel 0 is collected, and only for the planar float output. With a format passed
        // in `middle` the samples may not be floats, so the result stays empty.
        if (!middle)
            result.insert(result.end(), b.channel(0), b.channel(0) + n);
        done += n;
    }
    return result;
}

TEST(FormatConverterUnit, ResamplingKeepsFrequencyLevelAndRate)
{
    CallbackSource sine;
    sine.sample = [](uint32_t, uint64_t n) {
        return float(0.8 * std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0));
    };
    // Asks for 44100 frames at 44100 Hz from a 48000 Hz source. The allowance of 200 input frames
    // leaves room for what the resampler reads ahead.
    const std::vector<float> out = convert(floatFormat(48000, 2, true), 2, 44100, sine, 44100);
    // One second out took about one second in.
    EXPECT_NEAR(double(sine.position), 48000.0, 200.0);
    // Drops the first 1000 frames, about 23 ms, so that the resampler's start does not disturb the
    // frequency and peak measured.
    const std::vector<float> steady(out.begin() + 1000, out.end());
    EXPECT_NEAR(estimateFrequency(steady, 44100), 1000.0, 0.5);
    float peak = 0;
    for (float v : steady)
        peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.8f, 0.01f);
}

TEST(FormatConverterUnit, DecodesEveryPCMLayout)
{
    // A value that every format below holds exactly: -0.5 and +0.25 alternating.
    const float left = -0.5f, right = 0.25f;
    // Both values are exact binary fractions, in 16 bits -16384 and 8192, so the round trip can be
    // compared with EXPECT_EQ and no tolerance. They differ per channel, so swapped channels show
    // too.
    const struct {
        const char *name;
        AudioStreamBasicDescription format;
    } cases[] = {
        {"s16 interleaved", intFormat(16, 2, 2, false, 0)},
        {"s16 big endian", intFormat(16, 2, 2, false, kAudioFormatFlagIsBigEndian)},
        {"s24 packed", intFormat(24, 3, 2, false, 0)},
        {"s24 in 32 high", intFormat(24, 4, 2, false, kAudioFormatFlagIsAlignedHigh)},
        {"s24 in 32 low, planar", intFormat(24, 4, 2, true, 0)},
        {"s32 big endian", intFormat(32, 4, 2, false, kAudioFormatFlagIsBigEndian)},
        {"u8", intFormat(8, 1, 2, false, 0)},
        {"float64", [] {
             // Starts from interleaved stereo float and widens it: 2 channels × 8 bytes = 16 bytes
             // a frame.
             auto f = floatFormat(44100, 2, false);
             f.mBitsPerChannel = 64;
             f.mBytesPerFrame = f.mBytesPerPacket = 16;
             return f;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Encode the test values in the case's format through a float → format converter, then
        // decode them with a format → float converter.
        UnitHolder enc(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
        ASSERT_EQ(setFormat(enc, kAudioUnitScope_Input, 0, floatFormat(44100, 2, true)), 0);
        ASSERT_EQ(setFormat(enc, kAudioUnitScope_Output, 0, c.format), 0);
        ASSERT_EQ(plat::AudioUnitInitialize(enc), 0);
        CallbackSource values;
        values.sample = [&](uint32_t ch, uint64_t) { return ch ? right : left; };
        ASSERT_EQ(values.attach(enc, 0), 0);

        UnitHolder dec(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
        // Only the input format is set. The output stays at the unit's default, which has to match
        // the planar stereo float buffers used below.
        ASSERT_EQ(setFormat(dec, kAudioUnitScope_Input, 0, c.format), 0);
        ASSERT_EQ(plat::AudioUnitInitialize(dec), 0);
        // Rendering `dec` pulls from `enc`, so both must be initialised before the render. `enc`
        // is declared first and so outlives the unit that reads from it.
        const AudioUnitConnection link{enc, 0, 0};
        ASSERT_EQ(plat::AudioUnitSetProperty(dec, kAudioUnitProperty_MakeConnection,
                                             kAudioUnitScope_Input, 0, &link, sizeof(link)), 0);
        Buffers out(floatFormat(44100, 2, true), 16);
        const AudioTimeStamp ts = sampleTime(0);
        ASSERT_EQ(plat::AudioUnitRender(dec, nullptr, &ts, 0, 16, out.list), 0);
        EXPECT_EQ(out.channel(0)[5], left);
        EXPECT_EQ(out.channel(1)[5], right);
    }
}

TEST(FormatConverterUnit, ChannelCountsAndMaps)
{
    CallbackSource mono;
    // Each sample equals its own frame number, so an output value tells which input frame it came
    // from.
    mono.sample = [](uint32_t, uint64_t n) { return float(n); };
    UnitHolder conv(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
    ASSERT_EQ(setFormat(conv, kAudioUnitScope_Input, 0, floatFormat(44100, 1, true)), 0);
    ASSERT_EQ(setFormat(conv, kAudioUnitScope_Output, 0, floatFormat(44100, 2, false)), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(conv), 0);
    ASSERT_EQ(mono.attach(conv, 0), 0);
    Buffers out(floatFormat(44100, 2, false), 8);
    const AudioTimeStamp ts = sampleTime(0);
    ASSERT_EQ(plat::AudioUnitRender(conv, nullptr, &ts, 0, 8, out.list), 0);
    // In interleaved stereo, samples 6 and 7 are the left and right of frame 3, hence 3.0 in both.
    EXPECT_EQ(out.channel(0)[6], 3.0f) << "mono reaches both channels";
    EXPECT_EQ(out.channel(0)[7], 3.0f);

    // One entry per output channel: -1 leaves it silent, 0 feeds it from source channel 0.
    const int32_t map[2] = {-1, 0};
    ASSERT_EQ(plat::AudioUnitSetProperty(conv, kAudioOutputUnitProperty_ChannelMap,
                                         kAudioUnitScope_Output, 0, map, sizeof(map)), 0);
    ASSERT_EQ(plat::AudioUnitRender(conv, nullptr, &ts, 0, 8, out.list), 0);
    EXPECT_EQ(out.channel(0)[0], 0.0f);
    // The second render takes up the source where the first stopped, at frame 8, although the
    // timestamp is still 0.
    EXPECT_EQ(out.channel(0)[1], 8.0f);

    // Too little room is refused, not overrun.
    out.setRoom(8);
    // Eight stereo float frames need 8 × 2 × 4 = 64 bytes, and the buffer now offers 8.
    EXPECT_EQ(plat::AudioUnitRender(conv, nullptr, &ts, 0, 8, out.list), kAudioParamError);
}

TEST(FormatConverterUnit, InputFormatChangesWhileInitialised)
{
    CallbackSource sine;
    // The callback captures this by reference, so changing it later changes the tone it makes.
    double rate = 44100;
    sine.sample = [&](uint32_t, uint64_t n) {
        return float(std::sin(2 * M_PI * 440.0 * double(n) / rate));
    };
    UnitHolder conv(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
    ASSERT_EQ(plat::AudioUnitInitialize(conv), 0);
    ASSERT_EQ(sine.attach(conv, 0), 0);
    // The source has to switch together with the format. If the converter went on reading the
    // input as 44100 Hz, the tone would come out at 440 × 44100 / 96000, about 202 Hz.
    rate = 96000;
    sine.position = 0;
    ASSERT_EQ(setFormat(conv, kAudioUnitScope_Input, 0, floatFormat(96000, 2, true)), 0);
    std::vector<float> out;
    Buffers b(floatFormat(44100, 2, true), 1024);
    for (int i = 0; i < 20; ++i) {
        const AudioTimeStamp ts = sampleTime(i * 1024.0);
        // The list is reused, so its room is set back to 1024 × 4 = 4096 bytes before each render.
        b.setRoom(4096);
        ASSERT_EQ(plat::AudioUnitRender(conv, nullptr, &ts, 0, 1024, b.list), 0);
        out.insert(out.end(), b.channel(0), b.channel(0) + 1024);
    }
    // Skips the first 500 frames so that the estimate rests on the settled output after the
    // change.
    EXPECT_NEAR(estimateFrequency({out.begin() + 500, out.end()}, 44100), 440.0, 0.5);
}

} // namespace
