/*
 * Exercises the graph API from node creation to rendering, with most weight on rewiring a graph
 * that is being rendered. The chains use constant sources and small whole-number gains, so an
 * output value tells which wiring a render used. Edits are made on the test's thread and handed
 * over with AUGraphUpdate, while a different thread renders and takes them up. Graph owns the
 * graph under test, SwitchingGraph adds two alternative wirings to it, and BatchStepper plays
 * scripts of edits and renders on top of that.
 */
#include "AUGraph.h"
#include "FourCC.h"
#include "UnitTestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace unittest;
using namespace plat;

namespace {

// Creates a graph and disposes of it at the end of the scope. The helpers use EXPECT rather than
// ASSERT because a fatal assertion returns without a value, which constructors and functions with
// a result do not allow.
struct Graph {
    AUGraph g = nullptr;
    Graph() { EXPECT_EQ(NewAUGraph(&g), 0); }
    ~Graph() { DisposeAUGraph(g); }
    AUNode add(uint32_t type, uint32_t subtype)
    {
        const AudioComponentDescription d = systemDescription(type, subtype);
        AUNode n = 0;
        EXPECT_EQ(AUGraphAddNode(g, &d, &n), 0);
        return n;
    }
    // Gives null for a node whose graph has not been opened yet.
    AudioUnit unit(AUNode n)
    {
        AudioUnit u = nullptr;
        EXPECT_EQ(AUGraphNodeInfo(g, n, nullptr, &u), 0);
        return u;
    }
};

TEST(AUGraph, ConverterVarispeedMixerChainRendersThroughGenericOutput)
{
    Graph graph;
    const AUNode conv = graph.add(kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter);
    const AUNode vari = graph.add(kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed);
    const AUNode mixer = graph.add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    const AUNode out = graph.add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
    EXPECT_EQ(graph.unit(conv), nullptr) << "units exist once the graph is open";
    ASSERT_EQ(AUGraphOpen(graph.g), 0);

    // The source produces 440 Hz at 48000 Hz and the converter brings it to 44100 Hz, so the pitch
    // survives only if the chain really resamples. Its amplitude of 0.5 meets a mixer gain of 2
    // and should peak at 1.
    CallbackSource sine;
    sine.sample = [](uint32_t, uint64_t n) {
        return float(0.5 * std::sin(2 * M_PI * 440.0 * double(n) / 48000.0));
    };
    ASSERT_EQ(setFormat(graph.unit(conv), kAudioUnitScope_Input, 0, floatFormat(48000, 2, true)), 0);
    const auto mid = floatFormat(44100, 2, true);
    ASSERT_EQ(setFormat(graph.unit(conv), kAudioUnitScope_Output, 0, mid), 0);
    // The varispeed has the same rate on both sides and its playback rate is left at 1, so it
    // should pass the signal on unchanged.
    for (AUNode n : {vari, mixer}) {
        ASSERT_EQ(setFormat(graph.unit(n), kAudioUnitScope_Input, 0, mid), 0);
        ASSERT_EQ(setFormat(graph.unit(n), kAudioUnitScope_Output, 0, mid), 0);
    }
    ASSERT_EQ(setFormat(graph.unit(out), kAudioUnitScope_Output, 0, floatFormat(44100, 2, false)), 0);
    const AURenderCallbackStruct cb = sine.callback();
    ASSERT_EQ(AUGraphSetNodeInputCallback(graph.g, conv, 0, &cb), 0);
    ASSERT_EQ(AUGraphConnectNodeInput(graph.g, conv, 0, vari, 0), 0);
    ASSERT_EQ(AUGraphConnectNodeInput(graph.g, vari, 0, mixer, 0), 0);
    ASSERT_EQ(AUGraphConnectNodeInput(graph.g, mixer, 0, out, 0), 0);
    ASSERT_EQ(AUGraphInitialize(graph.g), 0);
    // Crosspoints start at 0, so the mixer would be silent without this. Setting only the diagonal
    // keeps left and right apart.
    for (uint32_t c = 0; c < 2; ++c)
        ASSERT_EQ(AudioUnitSetParameter(graph.unit(mixer), 0, kAudioUnitScope_Global,
                                        matrixMixerCrosspoint(c, c), 2.0f, 0), 0);
    ASSERT_EQ(AUGraphStart(graph.g), 0);

    uint32_t count = 0;
    // The varispeed takes part in two interactions, its input and its output connection. The whole
    // graph has four: the callback and three connections.
    ASSERT_EQ(AUGraphCountNodeInteractions(graph.g, vari, &count), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(AUGraphGetNumberOfInteractions(graph.g, &count), 0);
    EXPECT_EQ(count, 4u);

    std::vector<float> left;
    Buffers b(floatFormat(44100, 2, false), 512);
    for (int i = 0; i < 100; ++i) {
        const AudioTimeStamp ts = sampleTime(i * 512.0);
        // Room is counted in bytes: 512 frames of two interleaved 4-byte floats. For the same
        // reason the left channel is every second float below.
        b.setRoom(512 * 8);
        ASSERT_EQ(AudioUnitRender(graph.unit(out), nullptr, &ts, 0, 512, b.list), 0);
        for (int k = 0; k < 512; ++k)
            left.push_back(b.channel(0)[2 * k]);
    }
    // Leaves out the start, where the converter may still be settling. Of the 51200 frames
    // rendered 50200 remain, more than a second for the frequency estimate.
    const std::vector<float> steady(left.begin() + 1000, left.end());
    EXPECT_NEAR(estimateFrequency(steady, 44100), 440.0, 0.5);
    EXPECT_NEAR(*std::max_element(steady.begin(), steady.end()), 1.0f, 0.01f);
}

// Checks the error codes for an unknown component, for removing a node in use and for using a node
// that is gone.
TEST(AUGraph, NodesAndFailures)
{
    Graph graph;
    ASSERT_EQ(AUGraphOpen(graph.g), 0);
    const AudioComponentDescription missing{kAudioUnitType_Effect, plat::fourcc("none"), plat::fourcc("xxxx"), 0, 0};
    AUNode n = 0;
    EXPECT_EQ(AUGraphAddNode(graph.g, &missing, &n), kAudioComponentErr_NotFound);
    const AUNode mixer = graph.add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    const AUNode out = graph.add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
    ASSERT_EQ(AUGraphConnectNodeInput(graph.g, mixer, 0, out, 0), 0);
    // There was no explicit AUGraphInitialize; starting the graph has to work without one.
    ASSERT_EQ(AUGraphStart(graph.g), 0);
    EXPECT_EQ(AUGraphRemoveNode(graph.g, mixer), kAUGraphErr_CannotDoInCurrentContext)
        << "the running output still pulls it";
    ASSERT_EQ(AUGraphStop(graph.g), 0);
    // The same call that was refused while the graph ran succeeds once it has stopped.
    EXPECT_EQ(AUGraphRemoveNode(graph.g, mixer), 0);
    uint32_t count = 0;
    ASSERT_EQ(AUGraphGetNodeCount(graph.g, &count), 0);
    EXPECT_EQ(count, 1u);
    // The mixer's node number stays invalid after the removal, even though the output node still
    // exists.
    EXPECT_EQ(AUGraphConnectNodeInput(graph.g, mixer, 0, out, 0), kAUGraphErr_NodeNotFound);

    // The output now has nothing to pull.
    Buffers b(floatFormat(44100, 2, true), 64);
    const AudioTimeStamp ts = sampleTime(0);
    // Removing the mixer took its connection with it, so the output reports a missing input rather
    // than rendering silence.
    EXPECT_EQ(AudioUnitRender(graph.unit(out), nullptr, &ts, 0, 64, b.list),
              kAudioUnitErr_NoConnection);
}

// Two chains of gain stages fed by the same constant 1: A = source → g1 (×2) → g2 (×3) → out,
// B = source → g2 → out. A render that saw half of a change would fail (g2 pulling an unfed g1)
// or give neither 6 nor 3.
struct SwitchingGraph {
    Graph graph;
    AUNode g1, g2, out;
    CallbackSource one;
    AURenderCallbackStruct cb;

    SwitchingGraph()
    {
        g1 = graph.add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
        g2 = graph.add(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
        out = graph.add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
        EXPECT_EQ(AUGraphOpen(graph.g), 0);
        // A constant makes the result independent of the sample time, and the products 6 and 3 are
        // exact in float, so the tests can compare with ==.
        one.sample = [](uint32_t, uint64_t) { return 1.0f; };
        cb = one.callback();
        EXPECT_EQ(AUGraphInitialize(graph.g), 0);
        // Both gains stay fixed from here on; the tests change only the wiring.
        for (uint32_t c = 0; c < 2; ++c) {
            AudioUnitSetParameter(graph.unit(g1), 0, 0, matrixMixerCrosspoint(c, c), 2.0f, 0);
            AudioUnitSetParameter(graph.unit(g2), 0, 0, matrixMixerCrosspoint(c, c), 3.0f, 0);
        }
        // The wiring starts as chain A and is handed over before the graph starts, so the first
        // render already gives 6.
        chainA();
        EXPECT_EQ(AUGraphConnectNodeInput(graph.g, g2, 0, out, 0), 0);
        EXPECT_EQ(AUGraphUpdate(graph.g, nullptr), 0);
        EXPECT_EQ(AUGraphStart(graph.g), 0);
    }
    // Feeds g1 first and only then moves g2 from its own callback onto g1. The edits stay pending
    // until the caller asks for an update.
    void chainA()
    {
        EXPECT_EQ(AUGraphSetNodeInputCallback(graph.g, g1, 0, &cb), 0);
        EXPECT_EQ(AUGraphConnectNodeInput(graph.g, g1, 0, g2, 0), 0);
    }
    // Gives g2 the source directly, in place of its connection from g1. The disconnect then takes
    // away g1's callback, not a connection.
    void chainB()
    {
        EXPECT_EQ(AUGraphSetNodeInputCallback(graph.g, g2, 0, &cb), 0);
        EXPECT_EQ(AUGraphDisconnectNodeInput(graph.g, g1, 0), 0);
    }
};

// Switches between the two chains 200 times while another thread renders without pause. Each
// render must succeed and give exactly 6 or 3.
TEST(AUGraph, ChangesWhileRenderingApplyWholeOnTheRenderThread)
{
    SwitchingGraph s;
    AudioUnit out = s.graph.unit(s.out);
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0}, bad{0};
    std::thread renderer([&] {
        Buffers b(floatFormat(44100, 2, true), 256);
        double t = 0;
        while (!stop.load()) {
            const AudioTimeStamp ts = sampleTime(t);
            b.setRoom(1024);
            const OSStatus st = AudioUnitRender(out, nullptr, &ts, 0, 256, b.list);
            const float v = b.channel(0)[100];
            // Bad renders are counted and checked after the join, so that one failure does not end
            // the rendering that the main loop waits for.
            if (st != 0 || (v != 6.0f && v != 3.0f))
                ++bad;
            ++renders;
            t += 256;
        }
    });
    // The graph starts as chain A, so even rounds go to B and odd ones back to A, and every round
    // is a real change.
    for (int i = 0; i < 200; ++i) {
        (i % 2) ? s.chainA() : s.chainB();
        bool updated = true;
        ASSERT_EQ(AUGraphUpdate(s.graph.g, &updated), 0);
        // Off the render thread a running graph's update is left to the renderer.
        const int before = renders.load();
        // Polls until the renderer has taken the change, so that the next round's edits never pile
        // up on this one's.
        while (!updated) {
            std::this_thread::yield();
            ASSERT_EQ(AUGraphUpdate(s.graph.g, &updated), 0);
        }
        EXPECT_GE(renders.load(), before);
    }
    stop = true;
    // Joining first makes the counters final before they are checked, and ends the thread's use of
    // the graph before it is disposed of.
    renderer.join();
    EXPECT_EQ(bad.load(), 0);
    // Every update waited for at least one render; a loaded machine may give no more than that.
    EXPECT_GE(renders.load(), 200);
}

// Holds a render inside its source callback and shows that edits and an update return meanwhile.
// If either waited for the render the test would hang, because the release comes only after them.
TEST(AUGraph, EditsNeverWaitForARenderInProgress)
{
    SwitchingGraph s;
    AudioUnit out = s.graph.unit(s.out);
    // The source blocks inside the render until released.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    // Replaced before the renderer thread exists, so no render can be calling the source during
    // the assignment.
    s.one.sample = [&](uint32_t c, uint64_t) {
        // Blocking on one channel is enough to hold up the whole render. release stays true once
        // set, so the second render passes straight through.
        if (c == 0) {
            std::unique_lock lock(m);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        return 1.0f;
    };
    Buffers b(floatFormat(44100, 2, true), 1);
    // The first render starts on chain A and gets stuck; the second runs after the release and is
    // the one that can take up the change.
    std::thread renderer([&] {
        for (int i = 0; i < 2; ++i) {
            const AudioTimeStamp ts = sampleTime(i);
            b.setRoom(4);
            EXPECT_EQ(AudioUnitRender(out, nullptr, &ts, 0, 1, b.list), 0);
        }
    });
    {
        // Waits until the render is really inside the source; otherwise the edits might come
        // before it and prove nothing.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inside; });
    }
    // The renderer is stuck inside its render: editing and a non-blocking update still return.
    s.chainB();
    bool updated = true;
    EXPECT_EQ(AUGraphUpdate(s.graph.g, &updated), 0);
    // The change is still pending, since the render in progress began with the old wiring.
    EXPECT_FALSE(updated);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The buffer belongs to the renderer until the join. Afterwards it holds the second render, 1
    // × 3 by chain B, where the old wiring would have left 6.
    renderer.join();
    EXPECT_EQ(b.channel(0)[0], 3.0f) << "the next render applied the change";
}

// Two changes of a running graph, each of two edits made in one batch and then handed to the
// rendering thread, stepped one action at a time; every render runs on a thread of its own.
// From cb → g1 (×2) → g2 (×3) → out (6), change X feeds out from g1 instead (2) and change Y
// from g2 again (6). Halfway through either, out has no input: the render fails.
// Steps: B open a batch, e its next edit, E close it, U ask for the update, r render.
struct BatchStepper {
    SwitchingGraph s;
    // change counts the updates asked for and selects X (0) or Y; edit counts the edits since the
    // last update.
    int change = 0, edit = 0;
    std::string renders; // per render: "6", "2" or "x", separated by blanks

    void step(char c)
    {
        switch (c) {
        case 'B':
            EXPECT_EQ(AUGraphBeginEdits(s.graph.g), 0);
            break;
        case 'e':
            // The first edit of a change cuts the output's input and the second connects its new
            // source, so a render that saw only the first would fail.
            if (edit++ == 0)
                EXPECT_EQ(AUGraphDisconnectNodeInput(s.graph.g, s.out, 0), 0);
            else
                EXPECT_EQ(AUGraphConnectNodeInput(s.graph.g, change == 0 ? s.g1 : s.g2, 0, s.out, 0), 0);
            break;
        case 'E':
            EXPECT_EQ(AUGraphEndEdits(s.graph.g), 0);
            break;
        case 'U': {
            // The result is not checked, because whether the update is already applied depends on
            // where the script has its renders.
            bool updated = false;
            EXPECT_EQ(AUGraphUpdate(s.graph.g, &updated), 0);
            ++change;
            edit = 0;
            break;
        }
        case 'r': {
            // The join makes each step finish before the next begins, so a script always plays out
            // the same way, yet the render never runs on the thread that makes the edits.
            std::thread([&] {
                Buffers b(floatFormat(44100, 2, true), 16);
                const AudioTimeStamp ts = sampleTime(0);
                const OSStatus st = AudioUnitRender(s.graph.unit(s.out), nullptr, &ts, 0, 16, b.list);
                const float v = b.channel(0)[8];
                if (!renders.empty())
                    renders += ' ';
                // An error and an unexpected value both count as x, so a wiring that renders but
                // is wrong shows up too.
                renders += st == 0 && v == 6.0f ? "6" : st == 0 && v == 2.0f ? "2" : "x";
            }).join();
            break;
        }
        }
    }
    void run(const std::string &script)
    {
        for (char c : script)
            if (c != ' ')
                step(c);
    }
};

TEST(AUGraph, ABatchOfEditsReachesTheRenderWholeOrNotAtAll)
{
    struct Case {
        const char *what;
        const char *script;
        const char *renders;
    };
    // An open batch holds back everything, even an earlier change already asked for, which is why
    // the fourth case still gives 6 at its first render. Closing a batch is not enough either: in
    // the third case the 2 comes only after U. In the last case the pending request of the first
    // change carries the closed second batch along, so X is never heard.
    const Case cases[] = {
        {"a change, rendered", "BeeEU r", "2"},
        {"both changes, rendered", "BeeEU r BeeEU r", "2 6"},
        {"no render applies an open batch", "Be r e r E r U r", "6 6 6 2"},
        {"the first change waits while the second is open", "BeeEU Be r eEU r", "6 6"},
        {"... and is heard before it opens", "BeeEU r Be r eEU r", "2 2 6"},
        {"closed but not yet asked for: applied with the first", "BeeEU BeeE r U r", "6 6"},
    };
    for (const Case &c : cases) {
        // A fresh stepper for each case brings back the starting wiring and resets the counters.
        BatchStepper b;
        b.run(c.script);
        EXPECT_EQ(b.renders, c.renders) << c.what;
    }
}

// Every order of the two changes' steps and three renders: no render fails or sees a mixed
// wiring, and a last render sees the second change.
TEST(AUGraph, NoInterleavingAppliesHalfAChange)
{
    const std::string configuring = "BeeEUBeeEU";
    // One letter per step, c for the next configuring step and r for a render. Only the places of
    // the renders vary; the configuring steps keep their order.
    std::string order = std::string(configuring.size(), 'c') + "rrr";
    // next_permutation visits every order once only if it starts from the smallest.
    std::sort(order.begin(), order.end());
    int orders = 0;
    do {
        std::string script;
        size_t ci = 0;
        for (char t : order)
            script += t == 'c' ? configuring[ci++] : 'r';
        BatchStepper b;
        // The added render comes after both updates, so it must give change Y's 6 wherever the
        // other three fell.
        b.run(script + "r");
        ++orders;
        SCOPED_TRACE(script);
        EXPECT_EQ(b.renders.find('x'), std::string::npos) << b.renders;
        EXPECT_EQ(b.renders.substr(b.renders.size() - 1), "6");
    } while (std::next_permutation(order.begin(), order.end()));
    // Ten configuring steps and three renders can be ordered in 13 × 12 × 11 / 6 = 286 ways, so
    // the count shows that none was left out.
    EXPECT_EQ(orders, 286);
}

// Checks that a notification added to the graph is called before and after a render, and that
// starting the graph starts its output unit.
TEST(AUGraph, RenderNotificationsSurroundEveryRender)
{
    Graph graph;
    const AUNode out = graph.add(kAudioUnitType_Output, kAudioUnitSubType_GenericOutput);
    ASSERT_EQ(AUGraphOpen(graph.g), 0);
    // The output needs some input, or its render would fail; the sample values do not matter here.
    CallbackSource zero;
    zero.sample = [](uint32_t, uint64_t) { return 0.0f; };
    const AURenderCallbackStruct cb = zero.callback();
    ASSERT_EQ(AUGraphSetNodeInputCallback(graph.g, out, 0, &cb), 0);
    std::vector<AudioUnitRenderActionFlags> seen;
    // The lambda captures nothing so that it converts to a plain callback pointer; the list it
    // fills comes in through ref.
    const auto notify = [](void *ref, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *,
                           uint32_t, uint32_t, AudioBufferList *) -> OSStatus {
        // Keeps only the two phase bits, so other flags set during the render cannot upset the
        // comparison.
        static_cast<std::vector<AudioUnitRenderActionFlags> *>(ref)->push_back(
            *flags & (kAudioUnitRenderAction_PreRender | kAudioUnitRenderAction_PostRender));
        return 0;
    };
    ASSERT_EQ(AUGraphAddRenderNotify(graph.g, notify, &seen), 0);
    ASSERT_EQ(AUGraphStart(graph.g), 0);
    bool running = false;
    ASSERT_EQ(AUGraphIsRunning(graph.g, &running), 0);
    EXPECT_TRUE(running);
    // size goes in as the room available, the 4 bytes of isRunning.
    uint32_t isRunning = 0, size = 4;
    ASSERT_EQ(AudioUnitGetProperty(graph.unit(out), kAudioOutputUnitProperty_IsRunning,
                                   kAudioUnitScope_Global, 0, &isRunning, &size), 0);
    EXPECT_EQ(isRunning, 1u);
    Buffers b(floatFormat(44100, 2, true), 16);
    const AudioTimeStamp ts = sampleTime(0);
    ASSERT_EQ(AudioUnitRender(graph.unit(out), nullptr, &ts, 0, 16, b.list), 0);
    // Comparing the whole list checks the order and also that one render gives exactly one call of
    // each kind.
    EXPECT_EQ(seen, (std::vector<AudioUnitRenderActionFlags>{kAudioUnitRenderAction_PreRender,
                                                              kAudioUnitRenderAction_PostRender}));
}

} // namespace
