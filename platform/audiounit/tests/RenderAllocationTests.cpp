// Counts heap allocations made on the rendering thread by interposing the C allocator.
#include "AUGraph.h"
#include "UnitTestSupport.h"

#include "AllocationCounter.h"

#include <cstdlib>


using namespace unittest;
using namespace plat;

namespace {

// Builds three chains of callback, converter and varispeed into one mixer, which feeds the output
// unit that the test pulls. Setup may allocate; only the later render calls are counted.
TEST(RenderAllocation, ConverterVarispeedMixerGraphRendersWithoutAllocating)
{
    // Without the interposed allocator a count of zero would prove nothing.
    if (!plat::test::allocationCountingAvailable())
        GTEST_SKIP() << "allocator interposition is off under sanitizers";
    AUGraph g = nullptr;
    ASSERT_EQ(NewAUGraph(&g), 0);
    const auto add = [&](uint32_t type, uint32_t subtype) {
        const AudioComponentDescription d = systemDescription(type, subtype);
        AUNode n = 0;
        EXPECT_EQ(AUGraphAddNode(g, &d, &n), 0);
        return n;
    };
    const auto unitOf = [&](AUNode n) {
        AudioUnit u = nullptr;
        AUGraphNodeInfo(g, n, nullptr, &u);
        return u;
    };
    // Opened while still empty: the nodes are added afterwards, and unitOf() relies on their units
    // being there at once.
    ASSERT_EQ(AUGraphOpen(g), 0);
    const AUNode mixer = add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    const AUNode out = add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
    const uint32_t three = 3;
    // The third chain connects to input 2, so the bus must exist before the loop.
    ASSERT_EQ(AudioUnitSetProperty(unitOf(mixer), kAudioUnitProperty_ElementCount,
                                   kAudioUnitScope_Input, 0, &three, 4), 0);
    // The graph keeps pointers to these elements, so the array has to outlive it.
    CallbackSource sources[3];
    const auto mid = floatFormat(44100, 2, true);
    for (uint32_t i = 0; i < 3; ++i) {
        sources[i].sample = [](uint32_t, uint64_t n) { return float(std::sin(0.01 * double(n))); };
        const AUNode conv = add(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
        const AUNode vari = add(kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed);
        // Only the first chain changes the sample rate; the other two converters just split
        // interleaved stereo into planar buffers.
        ASSERT_EQ(setFormat(unitOf(conv), kAudioUnitScope_Input, 0,
                            floatFormat(i == 0 ? 48000 : 44100, 2, false)), 0);
        ASSERT_EQ(setFormat(unitOf(conv), kAudioUnitScope_Output, 0, mid), 0);
        const AURenderCallbackStruct cb = sources[i].callback();
        ASSERT_EQ(AUGraphSetNodeInputCallback(g, conv, 0, &cb), 0);
        ASSERT_EQ(AUGraphConnectNodeInput(g, conv, 0, vari, 0), 0);
        ASSERT_EQ(AUGraphConnectNodeInput(g, vari, 0, mixer, i), 0);
        // A rate slightly off 1 puts the read position between input frames.
        ASSERT_EQ(AudioUnitSetParameter(unitOf(vari), kVarispeedParam_PlaybackRate, 0, 0, 1.001f, 0), 0);
    }
    ASSERT_EQ(AUGraphConnectNodeInput(g, mixer, 0, out, 0), 0);
    ASSERT_EQ(AUGraphStart(g), 0);
    const uint32_t on = 1;
    ASSERT_EQ(AudioUnitSetProperty(unitOf(mixer), kAudioUnitProperty_MeteringMode, 0, 0, &on, 4), 0);

    Buffers b(mid, 512);
    AudioUnit output = unitOf(out);
    const auto renderBlocks = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const AudioTimeStamp ts = sampleTime(i * 512.0);
            // 512 planar floats take 2048 bytes; the size is set again because a render may change
            // it.
            b.setRoom(2048);
            ASSERT_EQ(AudioUnitRender(output, nullptr, &ts, 0, 512, b.list), 0);
        }
    };
    // Four blocks first, so that anything allocated on first use is not counted. The counted
    // blocks then continue the same timeline from block 4.
    renderBlocks(0, 4);
    plat::test::startCountingAllocations();
    renderBlocks(4, 200);
    // EXPECT lets the test go on to dispose of the graph when the count is wrong.
    EXPECT_EQ(plat::test::stopCountingAllocations(), 0);
    DisposeAUGraph(g);
}

} // namespace
