/*
 * Drives a matrix mixer unit with constants, ramps and sines whose mix can be worked out by hand,
 * and compares what it renders, its meters and its error codes with those figures. The fixture
 * builds a mixer with two buses on each side and feeds it constants, so an output sample is a
 * plain weighted sum. Tests set gains first, then pull an output bus at a chosen sample time; the
 * sources count their calls, which shows when the mixer fetched input. The last two tests set up
 * mixers of their own without the fixture.
 */
#include "UnitTestSupport.h"

#include <cmath>

using namespace unittest;
using plat::AudioUnitGetParameter;
using plat::AudioUnitSetParameter;

namespace {

// Inputs: bus 0 stereo (constants 1, 2), bus 1 mono (constant 4).
// Outputs: bus 0 stereo, bus 1 mono (interleaved stereo and mono formats at 44.1 kHz).
struct MixerFixture : ::testing::Test {
    UnitHolder mixer{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer};
    // The mixer is given the addresses of these sources by attach(), so they must stay in place
    // for as long as it renders.
    CallbackSource stereo, mono;

    void SetUp() override
    {
        // Distinct constants show which inputs reached a sum: 1 + 4 = 5 cannot be taken for 2 + 4
        // = 6.
        stereo.sample = [](uint32_t c, uint64_t) { return c == 0 ? 1.0f : 2.0f; };
        mono.sample = [](uint32_t, uint64_t) { return 4.0f; };
        uint32_t two = 2;
        // Bus counts come first, because the formats below address bus 1, and before initialising,
        // after which a new count is refused.
        ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_ElementCount,
                                             kAudioUnitScope_Input, 0, &two, 4), 0);
        ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_ElementCount,
                                             kAudioUnitScope_Output, 0, &two, 4), 0);
        ASSERT_EQ(setFormat(mixer, kAudioUnitScope_Input, 1, floatFormat(44100, 1, true)), 0);
        ASSERT_EQ(setFormat(mixer, kAudioUnitScope_Output, 0, floatFormat(44100, 2, false)), 0);
        ASSERT_EQ(setFormat(mixer, kAudioUnitScope_Output, 1, floatFormat(44100, 1, true)), 0);
        ASSERT_EQ(plat::AudioUnitInitialize(mixer), 0);
        ASSERT_EQ(stereo.attach(mixer, 0), 0);
        ASSERT_EQ(mono.attach(mixer, 1), 0);
    }
    // i and j count channels across the buses, not within one: input 2 is the mono channel of
    // input bus 1, output 2 that of output bus 1. A failed ASSERT here leaves only this helper,
    // and the test goes on.
    void cross(uint32_t i, uint32_t j, float g)
    {
        ASSERT_EQ(AudioUnitSetParameter(mixer, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                        matrixMixerCrosspoint(i, j), g, 0), 0);
    }
    // Returns the first frame of the bus, one value per channel. A time already rendered does not
    // pull the sources again, so a caller wanting fresh input must pass a new one.
    std::vector<float> render(uint32_t bus, double time, uint32_t frames = 64)
    {
        // Must repeat the output formats chosen in SetUp, since the buffers are shaped from it.
        const auto f = bus == 0 ? floatFormat(44100, 2, false) : floatFormat(44100, 1, true);
        Buffers out(f, frames);
        const AudioTimeStamp ts = sampleTime(time);
        AudioUnitRenderActionFlags flags = 0;
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void.
        EXPECT_EQ(plat::AudioUnitRender(mixer, &flags, &ts, bus, frames, out.list), 0);
        return {out.channel(0), out.channel(0) + f.mChannelsPerFrame};
    }
};

TEST_F(MixerFixture, RoutesAndScalesAsHandComputed)
{
    // Input channels 0, 1, 2 = 1, 2, 4; output channels 0, 1 (bus 0) and 2 (bus 1).
    cross(0, 0, 1.0f);
    cross(1, 0, 0.5f);
    cross(2, 1, 0.25f);
    cross(0, 2, 1.0f);
    cross(2, 2, 1.0f);
    // In a global address the high half names the input and the low half the output, with 0xFFFF
    // for the half that is not meant: 0xFFFF is the volume of input 0, 0xFFFF0002 that of output
    // 2, and all ones the master.
    ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Global, 0xFFFF, 3.0f, 0), 0); // in 0
    ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Output, 1, 2.0f, 0), 0); // out 1
    ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Global, 0xFFFF0002, 0.5f, 0), 0);
    ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Global, 0xFFFFFFFF, 2.0f, 0), 0);

    // The expected values are 2 × (3 + 1) = 8 on the left, 4 × 1 = 4 on the right and 1 × 7 = 7 on
    // bus 1. Volumes not set count as 1 and crosspoints not set add nothing: input 1 is missing
    // from the 7.
    const auto left = render(0, 0);
    EXPECT_FLOAT_EQ(left[0], 2.0f * (3.0f * 1 + 0.5f * 2));      // master × (in0 vol × 1 + 0.5 × 2)
    EXPECT_FLOAT_EQ(left[1], 2.0f * 2.0f * (0.25f * 4));         // master × out1 vol × 0.25 × 4
    EXPECT_FLOAT_EQ(render(1, 0)[0], 2.0f * 0.5f * (3.0f + 4)); // same time: no new pull

    EXPECT_EQ(stereo.calls, 1) << "two output buses of one time stamp pull the inputs once";
    // The first 64 frames began at time 0, so 64 is the next block and needs a second pull.
    render(1, 64);
    EXPECT_EQ(stereo.calls, 2);

    // The same volume seen through the three kinds of address.
    float v = 0;
    // Written above through the global address 0xFFFF; the read after it goes the other way, from
    // a value set in the output scope.
    ASSERT_EQ(AudioUnitGetParameter(mixer, 0, kAudioUnitScope_Input, 0, &v), 0);
    EXPECT_FLOAT_EQ(v, 3.0f);
    ASSERT_EQ(AudioUnitGetParameter(mixer, 0, kAudioUnitScope_Global, 0xFFFF0001, &v), 0);
    EXPECT_FLOAT_EQ(v, 2.0f);
}

TEST_F(MixerFixture, DisabledOrUnfedInputsAreSilentAndNotPulled)
{
    cross(0, 0, 1.0f);
    cross(2, 0, 1.0f);
    // For the enable switch the element is a bus: input bus 1 is the mono source, which is channel
    // 2. Were it still mixed in, the left sample would be 1 + 4 = 5.
    ASSERT_EQ(AudioUnitSetParameter(mixer, kMatrixMixerParam_Enable, kAudioUnitScope_Input, 1,
                                    0.0f, 0), 0);
    EXPECT_FLOAT_EQ(render(0, 0)[0], 1.0f);
    EXPECT_EQ(mono.calls, 0);

    // A null callback detaches the source. Rendering must still succeed and give silence; the new
    // time 64 keeps the earlier block from being served again.
    const AURenderCallbackStruct none{nullptr, nullptr};
    ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_SetRenderCallback,
                                         kAudioUnitScope_Input, 0, &none, sizeof(none)), 0);
    EXPECT_FLOAT_EQ(render(0, 64)[0], 0.0f);
}

TEST_F(MixerFixture, AddressesOutsideTheChannelsAreRefused)
{
    // Both sides have three channels, so 3 is the first index out of range. The cases try it in
    // each half of a crosspoint, in the output and input volume addresses, and in the two scopes.
    const struct {
        AudioUnitScope scope;
        AudioUnitElement element;
    } cases[] = {{kAudioUnitScope_Global, matrixMixerCrosspoint(3, 0)},
                 {kAudioUnitScope_Global, matrixMixerCrosspoint(0, 3)},
                 {kAudioUnitScope_Global, 0xFFFF0003},
                 {kAudioUnitScope_Global, (3u << 16) | 0xFFFF},
                 {kAudioUnitScope_Input, 3},
                 {kAudioUnitScope_Output, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(AudioUnitSetParameter(mixer, 0, c.scope, c.element, 1.0f, 0),
                  kAudioUnitErr_InvalidElement);
    // Element 0 is the valid crosspoint (0, 0), so the error can only come from the parameter
    // number.
    EXPECT_EQ(AudioUnitSetParameter(mixer, 77, kAudioUnitScope_Global, 0, 1.0f, 0),
              kAudioUnitErr_InvalidParameter);
    // Bus layout cannot change while initialised.
    uint32_t three = 3;
    EXPECT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_ElementCount,
                                         kAudioUnitScope_Input, 0, &three, 4),
              kAudioUnitErr_Initialized);
}

TEST(MatrixMixerUnit, MetersReadDecibelsOfKnownSignals)
{
    UnitHolder mixer(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    ASSERT_EQ(plat::AudioUnitInitialize(mixer), 0);
    CallbackSource sine;
    // The sine has a mean square of 0.5, which is 10·log10(0.5) = -3.01 dB, and peaks at 1, or 0
    // dB. The constant 0.5 reads 20·log10(0.5) = -6.02 dB as average and as peak. At 997 Hz a
    // period is no whole number of samples, so the samples fall close to the crest.
    sine.sample = [](uint32_t c, uint64_t n) {
        return c == 0 ? float(std::sin(2 * M_PI * 997.0 * double(n) / 44100.0)) : 0.5f;
    };
    ASSERT_EQ(sine.attach(mixer, 0), 0);
    // Unity gain straight through makes the levels before and after the mixer equal.
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Global,
                                        matrixMixerCrosspoint(i, i), 1.0f, 0), 0);
    const uint32_t on = 1;
    ASSERT_EQ(plat::AudioUnitSetProperty(mixer, kAudioUnitProperty_MeteringMode,
                                         kAudioUnitScope_Global, 0, &on, 4), 0);
    Buffers out(floatFormat(44100, 2, true), 512);
    // 100 blocks of 512 frames are about 1.16 seconds of steady signal before the meters are read.
    for (int block = 0; block < 100; ++block) {
        const AudioTimeStamp ts = sampleTime(block * 512.0);
        ASSERT_EQ(plat::AudioUnitRender(mixer, nullptr, &ts, 0, 512, out.list), 0);
    }
    const struct {
        AudioUnitParameterID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        float expectedDb;
    } cases[] = {
        {kMatrixMixerParam_PostAveragePower, kAudioUnitScope_Output, 0, -3.01f},
        {kMatrixMixerParam_PostPeakHoldLevel, kAudioUnitScope_Output, 0, 0.0f},
        {kMatrixMixerParam_PreAveragePower, kAudioUnitScope_Input, 0, -3.01f},
        {kMatrixMixerParam_PostAveragePower, kAudioUnitScope_Output, 1, -6.02f},
        {kMatrixMixerParam_PrePeakHoldLevel, kAudioUnitScope_Input, 1, -6.02f},
    };
    for (const auto &c : cases) {
        float db = 0;
        ASSERT_EQ(AudioUnitGetParameter(mixer, c.id, c.scope, c.element, &db), 0);
        EXPECT_NEAR(db, c.expectedDb, 0.1) << c.id << " element " << c.element;
    }

    // Silence lets the peak fall back.
    sine.sample = [](uint32_t, uint64_t) { return 0.0f; };
    // Block numbers run on from 100 so that no time stamp repeats. The 300 silent blocks last
    // about 3.5 seconds, in which the held peak must drop from 0 to below -55 dB.
    for (int block = 100; block < 400; ++block) {
        const AudioTimeStamp ts = sampleTime(block * 512.0);
        ASSERT_EQ(plat::AudioUnitRender(mixer, nullptr, &ts, 0, 512, out.list), 0);
    }
    float db = 0;
    ASSERT_EQ(AudioUnitGetParameter(mixer, kMatrixMixerParam_PostPeakHoldLevel,
                                    kAudioUnitScope_Output, 0, &db), 0);
    EXPECT_LT(db, -55.0f);
}

TEST(MatrixMixerUnit, InterleavedInputAndChunkedLongRenders)
{
    UnitHolder mixer(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    ASSERT_EQ(setFormat(mixer, kAudioUnitScope_Input, 0, floatFormat(48000, 2, false)), 0);
    ASSERT_EQ(plat::AudioUnitInitialize(mixer), 0);
    CallbackSource ramp;
    // The value gives the frame and the half gives the channel: 7.5 is frame 7 of channel 1. Only
    // crosspoint (1, 0) is opened, so output channel 0 must carry the halves.
    ramp.sample = [](uint32_t c, uint64_t n) { return float(n) + (c ? 0.5f : 0.0f); };
    ASSERT_EQ(ramp.attach(mixer, 0), 0);
    ASSERT_EQ(AudioUnitSetParameter(mixer, 0, kAudioUnitScope_Global, matrixMixerCrosspoint(1, 0),
                                    1.0f, 0), 0);
    const uint32_t frames = 10000; // more than one internal slice
    Buffers out(floatFormat(44100, 2, true), frames);
    const AudioTimeStamp ts = sampleTime(0);
    ASSERT_EQ(plat::AudioUnitRender(mixer, nullptr, &ts, 0, frames, out.list), 0);
    // Output frame i must be input frame i, although the input format says 48000 Hz. A slice that
    // was skipped or repeated would shift the values after it.
    for (uint32_t i = 0; i < frames; i += 997)
        ASSERT_FLOAT_EQ(out.channel(0)[i], float(i) + 0.5f);
    // One planar float per frame: 10000 × 4 = 40000 bytes, the whole request and not just the last
    // slice.
    EXPECT_EQ(out.list->mBuffers[0].mDataByteSize, frames * 4);
}

} // namespace
