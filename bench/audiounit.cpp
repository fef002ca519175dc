// Rendering a capture-style graph: three stereo sources (one at 48 kHz) each through a format
// converter and a varispeed into a matrix mixer, pulled through a generic output at 44.1 kHz.
// Reports frames rendered per CPU second and the real-time factor.
#include "AUGraph.h"
#include "AudioUnit.h"
#include "BenchHelp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace plat;

// Frames asked for in each render call; the output buffer, its byte size and both counters are
// derived from it.
constexpr uint32_t kBlock = 512;
constexpr double kOutRate = 44100;

// A looping precomputed tone, so that the source costs a copy.
struct Source {
    std::vector<float> table;
    // Next frame to hand out, kept below the table's size. It carries over between callbacks, so
    // the tone runs on without a jump.
    size_t pos = 0;
    explicit Source(double rate)
    {
        // One second of tone. 441 Hz fits a whole number of cycles into it, so the last sample
        // leads smoothly back to the first.
        table.resize(size_t(rate));
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = float(0.3 * std::sin(2 * M_PI * 441.0 * double(i) / rate));
    }
    static OSStatus proc(void *ref, AudioUnitRenderActionFlags *, const AudioTimeStamp *, uint32_t,
                         uint32_t frames, AudioBufferList *io)
    {
        auto *s = static_cast<Source *>(ref);
        // A request may run past the table's end and is then copied in pieces: with 44100 entries,
        // pos 44032 and 512 frames, 68 come from the end and 444 from the start.
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = uint32_t(std::min<size_t>(frames - done, s->table.size() - s->pos));
            // Buffers are planar, one per channel, and each gets the same samples.
            for (uint32_t k = 0; k < io->mNumberBuffers; ++k)
                std::memcpy(static_cast<float *>(io->mBuffers[k].mData) + done, &s->table[s->pos], n * 4);
            s->pos = (s->pos + n) % s->table.size();
            done += n;
        }
        return 0;
    }
};

AudioStreamBasicDescription planar(double rate)
{
    // Without interleaving the byte sizes describe a single channel: 4 bytes per frame although
    // there are 2 channels.
    return {rate, kAudioFormatLinearPCM,
            kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 2, 32, 0};
}

// The graph is built and started before the timed loop, so the timing covers the render calls
// alone.
void renderGraph(benchmark::State &state)
{
    // Benchmark arguments are integers, so the rate comes scaled: 10010 becomes 1.001.
    const float rate = float(state.range(0)) / 10000.0f;
    AUGraph g = nullptr;
    NewAUGraph(&g);
    const auto add = [&](uint32_t type, uint32_t subtype) {
        const AudioComponentDescription d{type, subtype, kAudioUnitManufacturer_System, 0, 0};
        AUNode n = 0;
        AUGraphAddNode(g, &d, &n);
        return n;
    };
    const auto unitOf = [&](AUNode n) {
        AudioUnit u = nullptr;
        AUGraphNodeInfo(g, n, nullptr, &u);
        return u;
    };
    // Opened before nodes are added, because unitOf is asked for each node's unit right after add,
    // and units exist only in an open graph.
    AUGraphOpen(g);
    const AUNode mixer = add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    const AUNode out = add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
    const uint32_t three = 3;
    AudioUnitSetProperty(unitOf(mixer), kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0,
                         &three, 4);
    // The callbacks keep pointers to these elements, so the vector must not grow once they are
    // set.
    std::vector<Source> sources{Source(48000), Source(kOutRate), Source(kOutRate)};
    const AudioStreamBasicDescription mid = planar(kOutRate);
    for (uint32_t i = 0; i < 3; ++i) {
        const AUNode conv = add(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
        const AUNode vari = add(kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed);
        // Only the first branch changes the sample rate in its converter; the other two have 44.1
        // kHz on both sides.
        const AudioStreamBasicDescription in = planar(i == 0 ? 48000 : kOutRate);
        AudioUnitSetProperty(unitOf(conv), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                             &in, sizeof(in));
        AudioUnitSetProperty(unitOf(conv), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                             0, &mid, sizeof(mid));
        const AURenderCallbackStruct cb{&Source::proc, &sources[i]};
        AUGraphSetNodeInputCallback(g, conv, 0, &cb);
        AUGraphConnectNodeInput(g, conv, 0, vari, 0);
        AUGraphConnectNodeInput(g, vari, 0, mixer, i);
        AudioUnitSetParameter(unitOf(vari), kVarispeedParam_PlaybackRate, 0, 0, rate, 0);
    }
    AUGraphConnectNodeInput(g, mixer, 0, out, 0);
    // The mix leaves as interleaved stereo, as the capture engine takes it.
    AudioStreamBasicDescription interleaved = mid;
    interleaved.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    // Two channels of 4 bytes now share a frame, and a packet is one frame.
    interleaved.mBytesPerFrame = interleaved.mBytesPerPacket = 8;
    AudioUnitSetProperty(unitOf(out), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                         &interleaved, sizeof(interleaved));
    if (AUGraphStart(g) != 0) {
        state.SkipWithError("graph did not start");
        return;
    }
    // Input channels count through the three stereo inputs, 0 to 5. Even ones go to output 0 and
    // odd ones to output 1, which keeps left and right apart.
    for (uint32_t i = 0; i < 6; ++i)
        AudioUnitSetParameter(unitOf(mixer), 0, 0, matrixMixerCrosspoint(i, i % 2), 1.0f, 0);
    const uint32_t on = 1;
    // Metering is on before the loop, so its cost is part of the figure.
    AudioUnitSetProperty(unitOf(mixer), kAudioUnitProperty_MeteringMode, 0, 0, &on, 4);

    std::vector<float> data(kBlock * 2);
    AudioBufferList list{1, {{2, kBlock * 8, data.data()}}};
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnit output = unitOf(out);
    for (auto _ : state) {
        // Set afresh for each call, since a render may change the size in the list.
        list.mBuffers[0].mDataByteSize = kBlock * 8;
        if (AudioUnitRender(output, nullptr, &ts, 0, kBlock, &list) != 0) {
            state.SkipWithError("render failed");
            break;
        }
        ts.mSampleTime += kBlock;
        benchmark::DoNotOptimize(data.data());
    }
    // kIsRate divides by the CPU time of the run: 1000 iterations in 0.01 s give 51.2 million
    // frames per second, and about 1161 times real time below.
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()) * kBlock, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kBlock / kOutRate,
                                                      benchmark::Counter::kIsRate);
    // Disposed while the sources its callbacks point to still exist.
    DisposeAUGraph(g);
}

// Varispeed rate × 10000: 1 (copied through) and a drift correction of 0.1 % (interpolated).
BENCHMARK(renderGraph)->Arg(10000)->Arg(10010)->Unit(benchmark::kMicrosecond);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_audiounit [options]\n"
    "Renders the capture engine's graph shape (three stereo sources, converters, varispeeds, matrix\n"
    "mixer, generic output at 44.1 kHz) and reports frames per CPU second and the real-time factor.\n"
    "Example: bench_audiounit --benchmark_min_time=1\n";

QV_BENCHMARK_MAIN(kUsage)
