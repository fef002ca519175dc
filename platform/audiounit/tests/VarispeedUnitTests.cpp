/*
 * Checks a varispeed unit by feeding it a ramp, so that an output sample tells which input
 * position it was read from. The fixture appends the left channel of each block to one long
 * record, whose length is also the next time stamp. Tests change the rate between render() calls
 * and then examine the steps between neighbouring values.
 */
#include "UnitTestSupport.h"

using namespace unittest;

namespace {

struct VarispeedFixture : ::testing::Test {
    UnitHolder vari{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed};
    CallbackSource ramp; // the input's value is its frame index: interpolation must give positions
    std::vector<float> out;

    void SetUp() override
    {
        // The right channel is the same ramp raised by 100000, so both channels were read at one
        // position if they differ by exactly that.
        ramp.sample = [](uint32_t c, uint64_t n) { return float(n) + (c ? 100000.0f : 0.0f); };
        ASSERT_EQ(plat::AudioUnitInitialize(vari), 0);
        ASSERT_EQ(ramp.attach(vari, 0), 0);
    }
    void render(uint32_t frames, uint32_t blocks)
    {
        Buffers b(floatFormat(44100, 2, true), frames);
        for (uint32_t i = 0; i < blocks; ++i) {
            const AudioTimeStamp ts = sampleTime(double(out.size()));
            // Planar float, 4 bytes a frame; set again for each block as a render may alter it.
            b.setRoom(frames * 4);
            ASSERT_EQ(plat::AudioUnitRender(vari, nullptr, &ts, 0, frames, b.list), 0);
            ASSERT_EQ(b.channel(1)[0] - b.channel(0)[0], 100000.0f);
            out.insert(out.end(), b.channel(0), b.channel(0) + frames);
        }
    }
    void setRate(float r)
    {
        ASSERT_EQ(plat::AudioUnitSetParameter(vari, kVarispeedParam_PlaybackRate,
                                              kAudioUnitScope_Global, 0, r, 0), 0);
    }
};

TEST_F(VarispeedFixture, RateOneIsTheInputUnchanged)
{
    // Exact equality: at rate 1 the output starts with input frame 0, without delay or rounding.
    render(512, 4);
    for (size_t k = 0; k < out.size(); ++k)
        ASSERT_EQ(out[k], float(k));
}

TEST_F(VarispeedFixture, RateChangesMoveThePositionSmoothly)
{
    const float rates[] = {1.0f, 1.5f, 0.75f, 2.0f, 1.001f};
    for (float r : rates) {
        // Each rate lasts 3 × 300 = 900 frames. The record runs on across the changes, so the
        // steps at the seams are checked too.
        setRate(r);
        render(300, 3);
    }
    // Every step between output frames is one of the rates: no jump, no repeat.
    for (size_t k = 1; k < out.size(); ++k) {
        const float step = out[k] - out[k - 1];
        bool known = false;
        for (float r : rates)
            known = known || std::fabs(step - r) < 2e-3f;
        ASSERT_TRUE(known) << "frame " << k << " step " << step;
    }
    // The input consumed follows the rates (plus the interpolator's look-ahead).
    const double expected = 900 * (1.0 + 1.5 + 0.75 + 2.0 + 1.001);
    EXPECT_NEAR(double(out.back()), expected - 1.001, 0.5);
    EXPECT_LE(double(ramp.position), expected + 4);

    float cents = 0;
    // Cents are the same setting on a logarithmic scale: 1200 × log2(2) = 1200.
    setRate(2.0f);
    ASSERT_EQ(plat::AudioUnitGetParameter(vari, kVarispeedParam_PlaybackCents,
                                          kAudioUnitScope_Global, 0, &cents), 0);
    EXPECT_NEAR(cents, 1200.0f, 0.01f);
}

TEST_F(VarispeedFixture, RatesOutsideTheRangeAreClamped)
{
    // Setting 100 must succeed, as setRate() asserts, and read back as the limit 4.
    setRate(100.0f);
    float r = 0;
    ASSERT_EQ(plat::AudioUnitGetParameter(vari, kVarispeedParam_PlaybackRate,
                                          kAudioUnitScope_Global, 0, &r), 0);
    EXPECT_EQ(r, 4.0f);
    render(4096, 2); // pulls in several slices without overrunning its buffers
    // 8192 output frames have 8191 steps between them, each 4 input frames long.
    EXPECT_NEAR(out.back() - out.front(), 4.0f * 8191, 0.01f);
}

} // namespace
