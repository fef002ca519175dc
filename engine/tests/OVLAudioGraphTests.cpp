// The effects graph with real LV2 plug-ins (swh-lv2), checked against lv2apply where it matters.
#include "FourCC.h"
#include "OVLAudioGraph.h"
#include "OVLAudioGraphTestSupport.h"
#include "OVLAudioUnitUtils.h"

#include "KeyedArchiver.h"
#include "MainThread.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>

#include <atomic>
#include <thread>

using namespace graphtest;

namespace {

// The default NAN means that the gain is left alone. Pass a gain for the amp alone, since kAmpGain
// is an index into that plug-in's ports. The result may be null after a recorded failure, so
// callers that use the node check it first.
std::shared_ptr<OVLAudioGraphNode> addPlugin(OVLAudioGraph &g, const QString &uri, float gainDb = NAN)
{
    auto node = g.addNodeWithDictionary(entryFor(uri));
    EXPECT_NE(node, nullptr) << uri.toStdString();
    // NAN compares unequal even to itself, so the test for "no gain given" needs isnan.
    if (node && !std::isnan(gainDb)) {
        EXPECT_EQ(plat::AudioUnitSetParameter(node->audioUnit(), kAmpGain, kAudioUnitScope_Global,
                                              0, gainDb, 0),
                  0);
    }
    return node;
}

QString uriOf(const std::shared_ptr<OVLAudioGraphNode> &node)
{
    return plat::LV2PluginURI(plat::AudioComponentInstanceGetComponent(node->audioUnit()));
}

std::vector<QString> chainOf(OVLAudioGraph &g)
{
    std::vector<QString> uris;
    for (const auto &n : g.nodes())
        uris.push_back(uriOf(n));
    return uris;
}

// Reads headerless 32-bit floats in the machine's byte order. Bytes after the last whole float are
// dropped, and a file that cannot be opened gives an empty vector and a recorded failure.
std::vector<float> readRaw(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = f.readAll();
    std::vector<float> v(size_t(bytes.size()) / 4);
    if (!v.empty())
        std::memcpy(v.data(), bytes.constData(), v.size() * 4);
    return v;
}

// Returns the program's exit code, or -1 if it did not start, crashed or ran for more than 60
// seconds, so comparing with 0 covers every kind of failure.
int run(const QString &program, const QStringList &args)
{
    QProcess p;
    // The tools' error output goes straight to the test's own, where it explains a failed run.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

struct RecordingDelegate : OVLAudioGraphDelegate {
    // Atomic because the callback may arrive on a different thread from the one that reads these
    // fields, which is the very thing offMainThread records.
    std::atomic<int> calls{0};
    std::atomic<bool> offMainThread{false};
    void audioGraphUpdated(OVLAudioGraph *) override
    {
        if (!plat::isMainThread())
            offMainThread = true;
        // Counted last, so whoever sees the new count also sees the thread check that belongs to
        // it.
        ++calls;
    }
};

} // namespace

TEST(OVLAudioGraph, NewGraphIsSilentUntilStartedThenPassesItsSource)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    // The output node counts as a node, so a graph without units has one, while asArray and nodes
    // leave it out.
    EXPECT_EQ(g->nodeCount(), 1);
    EXPECT_TRUE(g->asArray().empty());
    EXPECT_EQ(g->internalMaxRequestFrames(), 0u);
    EXPECT_EQ(g->audioDescription().mChannelsPerFrame, 2u);
    // Frame number plus half the channel number: each sample tells where it came from, so a
    // skipped frame or swapped channels would show.
    FunctionSource src([](uint32_t c, uint64_t i) { return float(i) + 0.5f * float(c); });
    g->setInputSource(&src);

    // A stopped graph fills silence rather than passing on what the buffers held.
    Block b(2, 512, 7.0f);
    EXPECT_EQ(b.renderFrom(*g), 0);
    EXPECT_EQ(b.data[0][0], 0.0f);
    EXPECT_EQ(b.data[1][511], 0.0f);
    // A stopped graph does not pull from its source, so no input is lost before start.
    EXPECT_EQ(src.position(), 0u);

    ASSERT_EQ(g->start(), 0);
    EXPECT_TRUE(g->isRunning());
    // The blocks must follow on without gaps: the third one starts at 2 x 512 = 1024 in channel 0
    // and 1024.5 in channel 1.
    for (int block = 0; block < 3; ++block) {
        ASSERT_EQ(b.renderFrom(*g), 0);
        for (uint32_t i = 0; i < 512; i += 51) {
            ASSERT_EQ(b.data[0][i], float(block * 512 + i));
            ASSERT_EQ(b.data[1][i], float(block * 512 + i) + 0.5f);
        }
    }
    g->stop();
    EXPECT_FALSE(g->isRunning());
}

TEST(OVLAudioGraph, EndOfSourceGivesWholeBlocksThenEndOfStream)
{
    struct Case {
        OSStatus endStatus;
        uint64_t length;
    };
    // A length of 300 ends inside the first block, and a length of 0 delivers no frame at all. The
    // error status -50 is expected to end the stream just as 666 and 667 do.
    for (const Case c : {Case{666, 300}, Case{667, 300}, Case{666, 0}, Case{-50, 100}}) {
        SCOPED_TRACE(c.endStatus);
        auto g = OVLAudioGraph::create();
        ASSERT_NE(g, nullptr);
        addPlugin(*g, kAmp, 0.0f);
        FunctionSource src([](uint32_t, uint64_t i) { return 1.0f + float(i); }, c.length,
                           c.endStatus);
        g->setInputSource(&src);
        ASSERT_EQ(g->start(), 0);
        // The fill of 9 exposes a tail that the graph leaves unwritten instead of clearing.
        Block b(2, 512, 9.0f);
        EXPECT_EQ(b.renderFrom(*g), 0);
        // The block keeps its full size although the source ran dry: with length 300, frames 300
        // to 511 are zeros. The end is reported by the next render, not by this one.
        EXPECT_EQ(b.list->mBuffers[0].mDataByteSize, 512u * 4);
        for (uint32_t i = 0; i < 512; ++i)
            ASSERT_EQ(b.data[1][i], i < c.length ? 1.0f + float(i) : 0.0f) << i;
        EXPECT_TRUE(g->isOutOfData());
        EXPECT_EQ(b.renderFrom(*g), kOVLAudioEndOfStream);
        ASSERT_EQ(g->start(), 0); // a new start clears the end
        EXPECT_FALSE(g->isOutOfData());
    }
}

TEST(OVLAudioGraph, WithoutSourceSilenceAndDisabledPassesSourceUnprocessed)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    addPlugin(*g, kAmp, -6.0f);
    ASSERT_EQ(g->start(), 0);
    Block b(2, 256, 3.0f);
    EXPECT_EQ(b.renderFrom(*g), 0);
    // Without a source the running graph succeeds and overwrites the 3.0 fill with silence.
    EXPECT_EQ(b.data[0][100], 0.0f);

    FunctionSource src([](uint32_t, uint64_t) { return 0.5f; });
    g->setInputSource(&src);
    EXPECT_EQ(b.renderFrom(*g), 0);
    // The source was attached while the graph was running, and no new start is needed. The result
    // is about 0.5 x 0.501 = 0.251.
    EXPECT_NEAR(b.data[0][100], 0.5f * ampGain(-6), 1e-6);
    g->setEnabled(false);
    EXPECT_EQ(b.renderFrom(*g), 0);
    // Compared exactly, since a disabled graph must pass the samples through without any
    // arithmetic on them.
    EXPECT_EQ(b.data[0][100], 0.5f);
    EXPECT_EQ(b.data[1][255], 0.5f);
}

TEST(OVLAudioGraph, AmpAtMinusSixDecibelsMatchesLv2apply)
{
    const QString dir = plat::test::scratchDir();
    // One second of stereo float audio, with a different tone in each channel so that mixed-up
    // channels cannot match the reference.
    ASSERT_EQ(run("sox", {"-n", "-r", "44100", "-c", "2", "-b", "32", "-e", "floating-point",
                          dir + "/in.wav", "synth", "1.0", "sine", "440", "sine", "1234",
                          "gain", "-3"}),
              0);
    std::vector<std::vector<float>> reference(2), input(2);
    for (int c = 0; c < 2; ++c) {
        const QString ch = QString::number(c + 1);
        // Each channel is split off and run through lv2apply on its own, then converted to raw
        // floats that readRaw can load without parsing a header.
        ASSERT_EQ(run("sox", {dir + "/in.wav", dir + "/in" + ch + ".wav", "remix", ch}), 0);
        ASSERT_EQ(run("sox", {dir + "/in" + ch + ".wav", "-t", "f32", dir + "/in" + ch + ".raw"}), 0);
        ASSERT_EQ(run("lv2apply", {"-i", dir + "/in" + ch + ".wav", "-o", dir + "/out" + ch + ".wav",
                                   "-c", "gain", "-6", kAmp}),
                  0);
        ASSERT_EQ(run("sox", {dir + "/out" + ch + ".wav", "-t", "f32", dir + "/out" + ch + ".raw"}), 0);
        input[c] = readRaw(dir + "/in" + ch + ".raw");
        reference[c] = readRaw(dir + "/out" + ch + ".raw");
        // The source below indexes these vectors without a bounds check, so a shorter file has to
        // stop the test here.
        ASSERT_EQ(input[c].size(), 44100u);
        ASSERT_EQ(reference[c].size(), 44100u);
    }

    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    addPlugin(*g, kAmp, -6.0f);
    FunctionSource src([&](uint32_t c, uint64_t i) { return input[c][i]; }, 44100);
    g->setInputSource(&src);
    ASSERT_EQ(g->start(), 0);
    Block b(2, 512);
    double worst = 0;
    // 44100 frames take 87 blocks. The last one starts at 44032 and holds 68 real frames, and the
    // bound on pos + i keeps the comparison inside the reference.
    for (uint32_t pos = 0; pos < 44100; pos += 512) {
        ASSERT_EQ(b.renderFrom(*g), 0);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < 512 && pos + i < 44100; ++i)
                worst = std::max(worst, std::fabs(double(b.data[c][i]) - reference[c][pos + i]));
    }
    EXPECT_LT(worst, 1e-6);
    float peak = 0; // the reference is not silence: -3 dB tones at -6 dB
    for (float v : reference[0])
        peak = std::max(peak, std::fabs(v));
    // Gains in decibels add up, -3 - 6 = -9, so the peak should be about 0.355.
    EXPECT_NEAR(peak, ampGain(-9), 0.01);
}

TEST(OVLAudioGraph, MovesKeepTheChainInOrderAndTheSourceOnTheFrontUnit)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    auto a = addPlugin(*g, kAmp, -6.0f);
    auto d = addPlugin(*g, kDelay);
    auto l = addPlugin(*g, kLimiter);
    ASSERT_TRUE(a && d && l);
    EXPECT_EQ(chainOf(*g), (std::vector<QString>{kAmp, kDelay, kLimiter}));
    // Three units and the output node.
    EXPECT_EQ(g->nodeCount(), 4);

    // Before its successor or itself: nothing changes.
    EXPECT_EQ(g->moveOVLNode(*a, *d), 0);
    EXPECT_EQ(g->moveOVLNode(*a, *a), 0);
    EXPECT_EQ(chainOf(*g), (std::vector<QString>{kAmp, kDelay, kLimiter}));

    EXPECT_EQ(g->moveNode(l->node(), a->node()), 0);
    EXPECT_EQ(chainOf(*g), (std::vector<QString>{kLimiter, kAmp, kDelay}));
    // The front unit to the end: its successor becomes the front and is fed by the source.
    EXPECT_EQ(g->moveNode(l->node(), g->outputNode()), 0);
    EXPECT_EQ(chainOf(*g), (std::vector<QString>{kAmp, kDelay, kLimiter}));

    FunctionSource src([](uint32_t, uint64_t) { return 0.25f; });
    g->setInputSource(&src);
    ASSERT_EQ(g->start(), 0);
    Block b(2, 512);
    ASSERT_EQ(b.renderFrom(*g), 0);
    EXPECT_NEAR(b.data[0][300], 0.25f * ampGain(-6), 1e-6); // delay_n is at 0 s by default

    // Removing units of a running graph, down to none, leaves it running on its source.
    for (const auto &n : g->nodes())
        ASSERT_EQ(g->removeNode(n->node()), 0);
    // Removing the last unit has to reconnect the source to the output, which the exact 0.25 below
    // confirms.
    EXPECT_TRUE(g->nodes().empty());
    EXPECT_EQ(g->nodeCount(), 1);
    EXPECT_TRUE(g->isRunning());
    ASSERT_EQ(b.renderFrom(*g), 0);
    EXPECT_EQ(b.data[1][10], 0.25f);
}

// Adds, moves and removes units while another thread renders: every block is rendered whole by
// one consistent chain (a product of whole amp gains), renders never fail, and the delegate
// hears of each deferred change on the main thread.
TEST(OVLAudioGraph, ChainChangesWhileRenderingOnAnotherThread)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    RecordingDelegate delegate;
    g->setDelegate(&delegate);
    FunctionSource src([](uint32_t, uint64_t) { return 1.0f; });
    g->setInputSource(&src);
    ASSERT_EQ(g->start(), 0);

    // Declared before the renderer, which uses them by reference: locals are destroyed in reverse
    // order, so the thread is joined while they still exist.
    std::atomic<int> blocks{0}, failures{0}, torn{0};
    // Stopped and joined on every way out, a failed assertion included.
    std::jthread renderer([&](std::stop_token stop) {
        Block b(2, 256);
        const float step = ampGain(-6);
        while (!stop.stop_requested()) {
            if (b.renderFrom(*g) != 0)
                ++failures;
            // The value must be step^k for a whole k, the same across the block and channels.
            const float v = b.data[0][0];
            // k is the number of amps the block went through: two of them give about 0.251, and
            // log(0.251) / log(0.501) is 2. A chain caught halfway through a change would give a
            // fraction or differing samples.
            const double k = std::log(double(v)) / std::log(double(step));
            // Written as !(v > 0) so that NaN counts as torn along with zero and negative values.
            if (!(v > 0) || std::fabs(k - std::round(k)) > 1e-3)
                ++torn;
            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < 256; ++i)
                    if (b.data[c][i] != v)
                        ++torn;
            ++blocks;
        }
    });

    std::vector<std::shared_ptr<OVLAudioGraphNode>> added;
    for (int round = 0; round < 4; ++round) {
        // Read before the change is made. If it were read afterwards, the notification could
        // already be counted and the wait would never end in success.
        const int before = delegate.calls.load();
        added.push_back(addPlugin(*g, kAmp, -6.0f));
        ASSERT_TRUE(plat::test::runUntil([&] { return delegate.calls.load() > before; }))
            << "round " << round;
        if (added.size() >= 2) {
            const int beforeMove = delegate.calls.load();
            // Puts the new unit right before the one added first. With units numbered by age the
            // chain becomes 1 0, then 1 2 0, then 1 2 3 0, so the front changes once and later
            // moves happen in the middle.
            ASSERT_EQ(g->moveOVLNode(*added.back(), *added.front()), 0);
            ASSERT_TRUE(plat::test::runUntil([&] { return delegate.calls.load() > beforeMove; }));
        }
    }
    EXPECT_EQ(g->nodes().size(), 4u);
    const int rendered = blocks.load();
    // Waits for more blocks so that the finished chain of four is also rendered and checked before
    // the removals begin.
    ASSERT_TRUE(plat::test::runUntil([&] { return blocks.load() > rendered + 5; }));
    for (const auto &n : added)
        ASSERT_EQ(g->removeNode(n->node()), 0);
    const int afterRemoval = blocks.load();
    ASSERT_TRUE(plat::test::runUntil([&] { return blocks.load() > afterRemoval + 5; }));
    renderer.request_stop();
    // The counters are final once the thread has been joined, so they are checked after this.
    renderer.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(delegate.offMainThread.load());
    EXPECT_TRUE(g->nodes().empty());
    EXPECT_TRUE(g->isRunning());
}

TEST(OVLAudioGraph, StoredChainRestoresIntoANewGraphWithTheSameOutput)
{
    auto first = OVLAudioGraph::create();
    ASSERT_NE(first, nullptr);
    addPlugin(*first, kAmp, -6.0f);
    auto delay = addPlugin(*first, kDelay);
    ASSERT_TRUE(delay);
    // 0.01 s is 441 frames, a value that differs from the default of 0, so losing the parameter
    // would change the output.
    ASSERT_EQ(plat::AudioUnitSetParameter(delay->audioUnit(), 3, kAudioUnitScope_Global, 0, 0.01f, 0),
              0); // "delay_time", seconds
    auto amp2 = addPlugin(*first, kAmp, 12.0f);
    // Bypassed with a gain of 12 dB, about a factor of 4, so a bypass state that is not restored
    // would be plain to hear in the result.
    amp2->setBypass(true);
    addPlugin(*first, kLimiter);
    first->setEnabled(true);

    // The array survives the property-list file format.
    const QByteArray file = plat::dataFromPropertyList(first->serializableArray(),
                                                       plat::PlistFormat::Binary);
    ASSERT_FALSE(file.isEmpty());
    const QVariantList array = plat::propertyListFromData(file).toList();
    // Four units in chain order, followed by one dictionary with the graph's own state.
    ASSERT_EQ(array.size(), 5);
    EXPECT_TRUE(array[2].toMap().value(kOVLAudioGraphBypassKey).toBool());
    EXPECT_EQ(array[4].toMap(), (QVariantMap{{kOVLAudioGraphIsEnabledKey, true}}));

    auto second = OVLAudioGraph::create();
    ASSERT_NE(second, nullptr);
    addPlugin(*second, kLimiter); // replaced by the load
    // The opposite of the stored state, so that enabled can become true through the load alone.
    second->setEnabled(false);
    plat::Error error;
    second->setWithArray(array, &error);
    EXPECT_TRUE(error.isNull());
    EXPECT_TRUE(second->enabled());
    EXPECT_EQ(chainOf(*second), (std::vector<QString>{kAmp, kDelay, kAmp, kLimiter}));
    EXPECT_TRUE(second->nodes()[2]->bypass());
    EXPECT_FALSE(second->nodes()[1]->bypass());

    const auto signal = [](uint32_t c, uint64_t i) {
        return 0.8f * std::sin(float(i) * (0.01f + 0.02f * float(c)));
    };
    // Each graph needs its own source, because a source keeps its position and two graphs would
    // take frames from each other.
    FunctionSource s1(signal), s2(signal);
    first->setInputSource(&s1);
    second->setInputSource(&s2);
    ASSERT_EQ(first->start(), 0);
    ASSERT_EQ(second->start(), 0);
    Block b1(2, 512), b2(2, 512);
    // Eight blocks are 4096 frames, far more than the 441 frames of delay, so delayed samples
    // cross block boundaries.
    for (int block = 0; block < 8; ++block) {
        ASSERT_EQ(b1.renderFrom(*first), 0);
        ASSERT_EQ(b2.renderFrom(*second), 0);
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(b1.data[c], b2.data[c]) << "block " << block;
    }
    EXPECT_EQ(b1.data[0][100], b2.data[0][100]);
    // Guards against two silent graphs passing as equal.
    EXPECT_NE(b1.data[0][100], 0.0f);
}

TEST(OVLAudioGraph, LoadingReportsUnitsThatAreNotInstalled)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    addPlugin(*g, kAmp, -3.0f);
    addPlugin(*g, kLimiter);
    QVariantList array = g->serializableArray();
    ASSERT_EQ(array.size(), 3);
    array.removeLast(); // no graph dictionary: enabled stays as it is

    QVariantMap missing = array[0].toMap();
    // Both the subtype and the URI are replaced, so neither of them leads to an installed plug-in.
    missing["subtype"] = qint64(plat::fourcc("zzzz")); // no such plug-in
    missing["uri"] = QStringLiteral("http://example.invalid/gone");
    QVariantMap noMaker = array[1].toMap();
    noMaker.remove("manufacturer");
    array.insert(1, missing);
    // The array now holds the amp, the missing unit, the limiter and the limiter without its
    // maker.
    array.append(noMaker);

    auto other = OVLAudioGraph::create();
    ASSERT_NE(other, nullptr);
    other->setEnabled(false);
    plat::Error error;
    other->setWithArray(array, &error);
    EXPECT_EQ(error.domain, plat::kCocoaErrorDomain);
    EXPECT_EQ(error.code, plat::fourcc("!lod"));
    // The complete entry that cannot be found is reported with its whole dictionary. The one
    // without a manufacturer is neither loaded nor listed.
    EXPECT_EQ(error.userInfo.value(kOVLAudioGraphAudioUnitsFailedToLoadKey).toList(),
              QVariantList{missing});
    EXPECT_EQ(chainOf(*other), (std::vector<QString>{kAmp, kLimiter}));
    EXPECT_FALSE(other->enabled());
    other->setWithArray(array); // without an error out-argument
    // A second load replaces the chain, so there are two units and not four.
    EXPECT_EQ(other->nodes().size(), 2u);
}

TEST(OVLAudioGraph, NodeObjectsDescribeTheirUnits)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    auto amp = addPlugin(*g, kAmp);
    ASSERT_TRUE(amp);
    EXPECT_TRUE(amp->bypassIsEditable());
    EXPECT_FALSE(amp->bypass());
    amp->setBypass(true);
    EXPECT_TRUE(amp->bypass());
    EXPECT_EQ(amp->getError(), 0);
    const QVariantMap p = amp->properties();
    EXPECT_EQ(p.value("name").toString(), "Steve Harris: Simple amplifier");
    EXPECT_EQ(p.value("latency").toDouble(), 0.0);
    EXPECT_EQ(p.value("uri").toString(), kAmp);
    EXPECT_EQ(amp->maxRequestFrames(), 32768u);
    // The empty graph in the first test reports 0, so this figure comes with the unit.
    EXPECT_EQ(g->internalMaxRequestFrames(), 32768u);

    // No node of the graph has this number. Such an object stays usable: it gives a null unit, an
    // error and no properties.
    OVLAudioGraphNode gone(9999, g.get());
    EXPECT_EQ(gone.audioUnit(), nullptr);
    EXPECT_NE(gone.getError(), 0);
    EXPECT_FALSE(gone.serializableProperties().has_value());
}

TEST(OVLAudioGraph, PrerollTakesTheChainsLatencyFromTheSource)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    FunctionSource src([](uint32_t, uint64_t) { return 0.1f; });
    g->setInputSource(&src);
    addPlugin(*g, kAmp);
    ASSERT_EQ(g->start(), 0);
    g->preroll();
    EXPECT_EQ(src.position(), 0u); // no latency, nothing rendered

    auto node = g->addNodeWithDictionary(
        entryFor(QStringLiteral("http://plugin.org.uk/swh-plugins/artificialLatency")));
    ASSERT_TRUE(node);
    // Started again after the chain has grown, before the latency is read and prerolled.
    ASSERT_EQ(g->start(), 0);
    const double latency = node->latency();
    EXPECT_GT(latency, 0.0);
    g->preroll();
    // Latency is in seconds and the fraction of a frame is cut off: 0.0001 s would be 4.41 frames,
    // so 4. The source has not moved since the first preroll, so its position is the preroll
    // alone.
    EXPECT_EQ(src.position(), uint64_t(latency * 44100));
}

TEST(OVLAudioGraph, KeyedArchiveHoldsNoStateAndDecodesToAnEmptyGraph)
{
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    addPlugin(*g, kAmp);
    plat::Error error;
    const QByteArray bytes = plat::KeyedArchiver::archivedData(plat::KeyedObject::wrap(g), &error);
    ASSERT_FALSE(bytes.isEmpty()) << error.code;
    auto back = plat::KeyedUnarchiver::unarchivedObject<OVLAudioGraph>(bytes, &error);
    ASSERT_NE(back, nullptr);
    // The amp was in the graph when it was archived, yet just the output node comes back. Chains
    // are kept through serializableArray instead.
    EXPECT_EQ(back->nodeCount(), 1);
    EXPECT_TRUE(back->nodes().empty());
}
