// The effects graph's overhead: a chain of three swh LV2 plug-ins (amp, delay_n, hardLimiter) on
// 44.1 kHz stereo in 512-frame blocks, rendered through an effects graph and run directly through
// lilv in a loop (one instance per channel, as the graph runs mono plug-ins). Both copy the same
// source audio in. Prints each time (median of five interleaved runs) and the ratio direct time / graph
// time: 1.0 means no overhead. Default 60 s of audio; QV_BENCH_SECONDS changes it.
#include "BenchHelp.h"
#include "BenchTools.h"
#include "LV2Catalog.h"
#include "OVLAudioGraph.h"

#include <QCoreApplication>

#include <lilv/lilv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using bench::median;

// Both sides step through the audio in whole blocks and leave a shorter tail unrendered: 60 s is
// 2,646,000 frames, which gives 5,167 blocks and skips the last 496 frames.
constexpr uint32_t kBlock = 512;
// The order matters beyond the signal path: runGraph and runDirect each set their parameters by
// position in this list (0 and 1), so reordering it means changing those indexes in both.
const char *const kChain[] = {"http://plugin.org.uk/swh-plugins/amp",
                              "http://plugin.org.uk/swh-plugins/delay_n",
                              "http://plugin.org.uk/swh-plugins/hardLimiter"};

// Both channels must have the same length, because the readers take their bounds from l alone and
// index r with them.
struct Audio {
    std::vector<float> l, r;
};

// Feeds the graph from memory, moving pos forward with each pull. It keeps only a reference to the
// audio, which must outlive it, and it starts at frame 0, so each run makes a new one.
class BufferSource : public OVLAudioSource {
public:
    explicit BufferSource(const Audio &a) : mAudio(a) {}
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        // Near the end this shrinks the request to what is left, and to 0 once pos has reached the
        // end, so the copies stay inside the vectors.
        const uint32_t n = uint32_t(std::min<size_t>(*ioFrames, mAudio.l.size() - pos));
        std::memcpy(io->mBuffers[0].mData, mAudio.l.data() + pos, n * 4);
        std::memcpy(io->mBuffers[1].mData, mAudio.r.data() + pos, n * 4);
        // The byte sizes follow the frames really delivered, at 4 bytes per float sample, so a
        // short read is reported as such.
        io->mBuffers[0].mDataByteSize = io->mBuffers[1].mDataByteSize = n * 4;
        pos += n;
        *ioFrames = n;
        // Exhausted audio is told apart from a short block by a nonzero status together with zero
        // frames.
        return n ? 0 : 666;
    }
    AudioStreamBasicDescription audioDescription() override { return {}; }
    uint32_t maxRequestFrames() override { return kBlock; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    size_t pos = 0;

private:
    const Audio &mAudio;
};

// Measures the whole call in wall time on a clock that does not jump. Both run functions build and
// tear down their side inside it, so set-up is part of each figure.
double timed(const std::function<void()> &fn)
{
    const auto a = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

float sink = 0; // keeps the results alive

// Builds the chain as graph nodes, then pulls the audio through it block by block. Parameter
// values and block size must match runDirect, or the ratio would compare different work.
void runGraph(const Audio &audio)
{
    auto g = OVLAudioGraph::create();
    std::vector<std::shared_ptr<OVLAudioGraphNode>> nodes;
    plat::LV2RegisterAudioUnits();
    for (const char *uri : kChain) {
        // Zero for the subtype and manufacturer acts as a wildcard, so the search walks every
        // component of the effect type and the URI picks out the wanted one.
        const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
        for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
             c = plat::AudioComponentFindNext(c, &any)) {
            if (plat::LV2PluginURI(c) == QLatin1String(uri)) {
                AudioComponentDescription d{};
                plat::AudioComponentGetDescription(c, &d);
                // The three codes are unsigned 32-bit values; as qint64 they keep their full range
                // in the dictionary. With the URI loop outermost, nodes are added in kChain order,
                // which the indexes below depend on.
                nodes.push_back(g->addNodeWithDictionary(
                    {{"componentType", qint64(d.componentType)},
                     {"componentSubType", qint64(d.componentSubType)},
                     {"componentManufacturer", qint64(d.componentManufacturer)}}));
            }
        }
    }
    // These two settings repeat controls[0] and controls[3] of the first two stages in runDirect.
    plat::AudioUnitSetParameter(nodes[0]->audioUnit(), 0, kAudioUnitScope_Global, 0, -6.0f, 0);
    plat::AudioUnitSetParameter(nodes[1]->audioUnit(), 3, kAudioUnitScope_Global, 0, 0.01f, 0);
    BufferSource src(audio);
    g->setInputSource(&src);
    g->start();
    std::vector<float> l(kBlock), r(kBlock);
    // AudioBufferList ends in an array of variable length, so storage for two buffers is set aside
    // by size and the list is laid over it.
    alignas(16) uint8_t listMemory[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(listMemory);
    list->mNumberBuffers = 2;
    for (size_t done = 0; done + kBlock <= audio.l.size(); done += kBlock) {
        // The list is filled in again for each block, since a render callee may write to it, as
        // BufferSource does with the byte sizes it is given.
        list->mBuffers[0] = {1, kBlock * 4, l.data()};
        list->mBuffers[1] = {1, kBlock * 4, r.data()};
        uint32_t frames = kBlock, flags = 0;
        AudioTimeStamp ts{};
        g->renderFrames(&frames, list, &flags, &ts, nullptr);
        sink += l[7] + r[9];
    }
}

// Does the graph's work by hand: two instances per plug-in, one for each channel, wired once to
// fixed buffers and then run in chain order for each block.
void runDirect(const Audio &audio)
{
    LilvWorld *world = lilv_world_new();
    lilv_world_load_all(world);
    const LilvPlugins *all = lilv_world_get_all_plugins(world);
    struct Stage {
        LilvInstance *inst[2];
        // One value per port, indexed by port number. The plug-ins keep pointers into this vector,
        // so it must not be resized after the ports are connected.
        std::vector<float> controls;
    };
    std::vector<Stage> stages;
    // Ping-pong buffers per channel: stage k reads buf[k % 2] and writes buf[(k + 1) % 2].
    std::vector<float> buf[2][2];
    for (auto &side : buf)
        for (auto &ch : side)
            ch.assign(kBlock, 0.0f);
    LilvNode *audioClass = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
    LilvNode *inputClass = lilv_new_uri(world, LILV_URI_INPUT_PORT);
    LilvNode *controlClass = lilv_new_uri(world, LILV_URI_CONTROL_PORT);
    for (size_t k = 0; k < std::size(kChain); ++k) {
        LilvNode *uri = lilv_new_uri(world, kChain[k]);
        const LilvPlugin *p = lilv_plugins_get_by_uri(all, uri);
        lilv_node_free(uri);
        Stage s;
        const uint32_t ports = lilv_plugin_get_num_ports(p);
        s.controls.resize(ports);
        std::vector<float> mins(ports), maxs(ports), defs(ports);
        lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
        // lilv reports NaN for a port that has no default, and that must not reach a plug-in as a
        // control value.
        for (uint32_t i = 0; i < ports; ++i)
            s.controls[i] = std::isnan(defs[i]) ? 0.0f : defs[i];
        if (k == 0)
            s.controls[0] = -6.0f;
        if (k == 1)
            s.controls[3] = 0.01f;
        // A later push_back may relocate the stages, but moving a std::vector keeps its heap
        // storage, so the control addresses already handed to the plug-ins stay valid.
        stages.push_back(std::move(s));
        Stage &st = stages.back();
        for (int c = 0; c < 2; ++c) {
            st.inst[c] = lilv_plugin_instantiate(p, 44100, nullptr);
            for (uint32_t i = 0; i < ports; ++i) {
                const LilvPort *port = lilv_plugin_get_port_by_index(p, i);
                if (lilv_port_is_a(p, port, audioClass)) {
                    // For the three stages the reads come from buf[0], buf[1], buf[0] and the
                    // writes go to buf[1], buf[0], buf[1].
                    const bool in = lilv_port_is_a(p, port, inputClass);
                    lilv_instance_connect_port(st.inst[c], i,
                                               buf[in ? k % 2 : (k + 1) % 2][c].data());
                } else if (lilv_port_is_a(p, port, controlClass)) {
                    // Both channels' instances point at the same control values, so one setting
                    // serves left and right.
                    lilv_instance_connect_port(st.inst[c], i, &st.controls[i]);
                }
            }
            lilv_instance_activate(st.inst[c]);
        }
    }
    for (size_t done = 0; done + kBlock <= audio.l.size(); done += kBlock) {
        // The input has to be copied in for every block, because the second stage writes its
        // output over buf[0].
        std::memcpy(buf[0][0].data(), audio.l.data() + done, kBlock * 4);
        std::memcpy(buf[0][1].data(), audio.r.data() + done, kBlock * 4);
        for (Stage &s : stages)
            for (LilvInstance *inst : s.inst)
                lilv_instance_run(inst, kBlock);
        // With three stages the result lands in buf[1]; a chain of even length would leave it in
        // buf[0], and this line would have to follow.
        sink += buf[1][0][7] + buf[1][1][9];
    }
    // Instances go before the world that their plug-ins were loaded from.
    for (Stage &s : stages)
        for (LilvInstance *inst : s.inst) {
            lilv_instance_deactivate(inst);
            lilv_instance_free(inst);
        }
    lilv_node_free(audioClass);
    lilv_node_free(inputClass);
    lilv_node_free(controlClass);
    lilv_world_free(world);
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_effects\n"
    "Three swh LV2 plug-ins (amp, delay_n, hardLimiter) rendered through an effects graph against\n"
    "the same plug-ins run directly through lilv; prints both real-time factors and their ratio.\n"
    "Environment: QV_BENCH_SECONDS length of the audio (default 60).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const double duration = qEnvironmentVariableIsSet("QV_BENCH_SECONDS")
                                ? qEnvironmentVariable("QV_BENCH_SECONDS").toDouble()
                                : 60.0;
    Audio audio;
    const size_t frames = size_t(duration * 44100);
    audio.l.resize(frames);
    audio.r.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        // A step of 0.0627 radians per frame is about 440 Hz at 44.1 kHz, and 0.0411 about 288 Hz,
        // so the channels carry different signals.
        audio.l[i] = 0.9f * std::sin(float(i) * 0.0627f);
        audio.r[i] = 0.9f * std::sin(float(i) * 0.0411f);
    }
    runGraph(audio); // warm caches and the plug-in registry
    // Interleaved runs, which goes first alternating, so that a busy machine slows both alike.
    std::vector<double> graphs, directs, ratios;
    for (int i = 0; i < 5; ++i) {
        if (i % 2 == 0) {
            graphs.push_back(timed([&] { runGraph(audio); }));
            directs.push_back(timed([&] { runDirect(audio); }));
        } else {
            directs.push_back(timed([&] { runDirect(audio); }));
            graphs.push_back(timed([&] { runGraph(audio); }));
        }
        // Whichever side went first, the two last entries belong to the same iteration, so each
        // ratio compares neighbouring runs.
        ratios.push_back(directs.back() / graphs.back());
    }
    const double graph = median(graphs), direct = median(directs);
    std::printf("%.0f s of 44.1 kHz stereo through amp, delay_n, hardLimiter; median of 5 runs\n",
                duration);
    std::printf("effects graph %7.3f s (%6.0fx real time)\n", graph, duration / graph);
    std::printf("lilv directly %7.3f s (%6.0fx real time)\n", direct, duration / direct);
    // The headline ratio divides the two medians, while the range comes from the ratios of the
    // single runs.
    std::printf("ratio direct / graph %.2f (runs %.2f-%.2f)\n", direct / graph,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    // Reading sink here gives the summed samples a use that the compiler has to honour.
    return sink == 12345.0f ? 1 : 0;
}
