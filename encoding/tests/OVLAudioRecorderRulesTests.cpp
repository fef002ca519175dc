// The recorder's block rules (silence trim, splits by duration and silence), its file naming and
// the library's base-name rule.
#include "OVLAudioRecorderNaming.h"
#include "OVLAudioRecorderRules.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <unistd.h>
#include <vector>

namespace {

void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
}

QString freshDir()
{
    static int n = 0;
    QString d = plat::test::scratchDir() + QStringLiteral("/naming%1").arg(n++);
    QDir().mkpath(d);
    return d;
}

// Feeds a sequence of blocks (peak per block, 512 frames each) and records what was written,
// marked and burned, like a scratch file's committed length would.
struct Feed {
    OVLRecorderBlockState state;
    bool recording = true;
    int64_t committed = 0;   // marked frames
    int64_t provisional = 0; // written, not yet marked
    int stops = 0;
    std::vector<double> splits;

    void block(float peak, uint32_t frames = 512)
    {
        OVLRecorderBlockDecision d =
            OVLRecorderDecideBlock(state, state.needsPeak() ? peak : 0, frames, 48000, recording);
        if (d.burnTail)
            provisional = 0;
        if (d.stop) {
            stops += recording ? 1 : 0; // the recorder asks for the stop once
            recording = false;
        }
        if (d.split) {
            splits.push_back(d.splitDuration);
            if (d.silenceSplit)
                recording = false;
        }
        if (!recording || !d.write)
            return;
        provisional += frames;
        if (d.mark) {
            committed += provisional;
            provisional = 0;
        }
        state.mTotalSamplesCaptured += frames;
        state.mSamplesCaptured += frames;
    }
    void blocks(int count, float peak)
    {
        for (int i = 0; i < count; ++i)
            block(peak);
    }
};

} // namespace

TEST(RecorderBlockRules, PeakCoversBothChannelsOfEveryFrame)
{
    // Sound only in the second half of the block's values (its later frames) and only in the
    // right channel still counts.
    std::vector<float> values(1024, 0.0f);
    values[1023] = -0.5f;
    AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {2, uint32_t(values.size() * sizeof(float)), values.data()};
    EXPECT_FLOAT_EQ(OVLRecorderBlockPeak(&list, 512), 0.5f);
    // Never past the buffer's bytes.
    list.mBuffers[0].mDataByteSize = 1000 * sizeof(float);
    EXPECT_FLOAT_EQ(OVLRecorderBlockPeak(&list, 512), 0.0f);
}

TEST(RecorderBlockRules, TrimModes)
{
    const int64_t second = 48000;
    const int blocksPerSecond = 94; // 94 x 512 > 48000
    // Mode 2: leading silence goes, silence inside stays.
    {
        Feed f;
        f.state.mTrimMode = OVLTrimMode::DropLeading;
        f.state.mTrimSilenceLevel = 0.01f;
        f.blocks(3 * blocksPerSecond, 0.001f);
        EXPECT_EQ(f.committed, 0);
        f.blocks(10, 0.5f);
        f.blocks(10, 0.0f);
        EXPECT_EQ(f.committed, 20 * 512);
    }
    // Mode 3 with 5 s: stops once the silent run exceeds 5 s; the run is never committed.
    {
        Feed f;
        f.state.mTrimMode = OVLTrimMode::StopAtTrailing;
        f.state.mTrimSilenceLevel = 0.01f;
        f.state.mTrimSilenceMinSampleCount = 5 * 44100;
        f.blocks(10, 0.5f);
        int silentBlocks = 0;
        while (f.recording && silentBlocks < 1000) {
            f.block(0.0f);
            ++silentBlocks;
        }
        EXPECT_EQ(f.stops, 1);
        EXPECT_EQ(silentBlocks, 5 * 44100 / 512 + 1);
        EXPECT_EQ(f.committed, 10 * 512);
    }
    // Mode 1 with 2 s: a 1 s pause stays, a 10 s pause vanishes.
    {
        Feed f;
        f.state.mTrimMode = OVLTrimMode::RemoveSilence;
        f.state.mTrimSilenceLevel = 0.01f;
        f.state.mTrimSilenceMinSampleCount = 2 * second;
        f.blocks(5, 0.0f); // leading silence dropped
        f.blocks(10, 0.5f);
        f.blocks(blocksPerSecond, 0.0f);
        f.blocks(10, 0.5f);
        EXPECT_EQ(f.committed, (20 + blocksPerSecond) * 512);
        f.blocks(10 * blocksPerSecond, 0.0f);
        f.blocks(10, 0.5f);
        EXPECT_EQ(f.committed, (30 + blocksPerSecond) * 512);
        EXPECT_EQ(f.provisional, 0);
    }
    // Mode 4: both ends.
    {
        Feed f;
        f.state.mTrimMode = OVLTrimMode::DropLeadingStopAtTrailing;
        f.state.mTrimSilenceLevel = 0.01f;
        f.state.mTrimSilenceMinSampleCount = second;
        f.blocks(3 * blocksPerSecond, 0.0f);
        f.blocks(4, 0.5f);
        f.blocks(3 * blocksPerSecond, 0.0f);
        EXPECT_EQ(f.committed, 4 * 512);
        EXPECT_EQ(f.stops, 1);
    }
    // A negative level never finds silence.
    {
        Feed f;
        f.state.mTrimMode = OVLTrimMode::DropLeadingStopAtTrailing;
        f.blocks(10, 0.0f);
        EXPECT_EQ(f.committed, 10 * 512);
    }
}

TEST(RecorderBlockRules, SplitByDuration)
{
    Feed f;
    f.state.mSplitMode = OVLSplitMode::ByDuration;
    f.state.mSplitMinSampleCount = 60 * 48000;
    const int blocksBefore = 60 * 48000 / 512; // 5625 blocks = exactly 60 s: not yet more
    f.blocks(blocksBefore, 0.1f);
    EXPECT_TRUE(f.splits.empty());
    f.block(0.1f); // the split is asked for by the first block after more than 60 s...
    EXPECT_TRUE(f.splits.empty());
    f.block(0.1f);
    ASSERT_EQ(f.splits.size(), 1u);
    EXPECT_DOUBLE_EQ(f.splits[0], (blocksBefore + 1) * 512 / 48000.0);
    EXPECT_EQ(f.committed, (blocksBefore + 2) * 512); // ...and is still written
}

TEST(RecorderBlockRules, SplitAtSilence)
{
    Feed f;
    f.state.mSplitMode = OVLSplitMode::BySilence;
    f.state.mSplitSilenceLevel = 0.01f;
    f.state.mSplitSilenceMinSampleCount = 48000;
    f.blocks(20, 0.0f); // a file never begins with silence
    EXPECT_EQ(f.committed, 0);
    f.blocks(40, 0.5f);
    f.blocks(50, 0.0f); // shorter than the minimum: stays
    f.blocks(10, 0.5f);
    EXPECT_EQ(f.committed, 100 * 512);
    EXPECT_TRUE(f.splits.empty());
    // Silence in the right channel of the later frames is not silence.
    f.blocks(200, 0.0f);
    ASSERT_EQ(f.splits.size(), 1u);
    EXPECT_FALSE(f.recording);
    EXPECT_EQ(f.provisional, 0); // the run was taken back
    EXPECT_NEAR(f.splits[0], (100 + 94) * 512 / 48000.0, 512 / 48000.0 * 1.01);
}

TEST(RecorderSources, ApplicationLists)
{
    struct Case {
        QVariantMap source;
        QVariantList expected;
    } cases[] = {
        {{{"BundleID", "AllAudio"}}, {}},
        {{{"BundleID", "AllAudio"}, {"PID", 42}}, {qint64(42)}},
        {{{"PID", 7}}, {qint64(7)}},
        {{{"BundleID", 5}, {"PID", "x"}}, {}},
        {{{"BundleID", "org.WebKit.Foo"}}, {"org.WebKit.Foo", "com.apple.WebKit.PluginHost"}},
        {{{"BundleID", "org.example.Player"}, {"PID", 9}}, {"org.example.Player"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLRecorderApplicationList(c.source), c.expected) << c.source.value("BundleID").toString().toStdString();
}

TEST(RecorderNaming, OriginalAndCachedPaths)
{
    const QString dir = freshDir();
    const QString base = dir + "/Take.aiff";
    EXPECT_EQ(OVLRecorderNextOriginalPath(base, "mov", false), dir + "/Take.mov");
    EXPECT_EQ(OVLRecorderCachedPathForLosslessPath(dir + "/Take.mov", "m4a"), dir + "/Take.cached.m4a");
    EXPECT_EQ(OVLRecorderNextOriginalPath(base, "mov", true), dir + "/Takesplit.mov");
    touch(dir + "/Takesplit.mov");
    EXPECT_EQ(OVLRecorderNextOriginalPath(base, "mov", true), dir + "/Takesplit 1.mov");
    touch(dir + "/Take.aiff");
    touch(dir + "/Take 1.aiff");
    EXPECT_EQ(OVLRecorderNextOriginalPath(base, "aiff", false), dir + "/Take 2.aiff");
    EXPECT_EQ(OVLRecorderNextOriginalPath(base, "", false), dir + "/Take");
}

TEST(RecorderNaming, FormattedNameIsTheOneChecked)
{
    // A base name the formatter changes (a leading dot): the changed name exists already and
    // must not be handed out again.
    const QString dir = freshDir();
    touch(dir + "/_Take.m4a");
    const QString path = OVLRecorderNextOriginalPath(dir + "/.Take.aiff", "m4a", false);
    EXPECT_FALSE(path.isEmpty());
    EXPECT_NE(path, dir + "/_Take.m4a");
    EXPECT_FALSE(OVLPathIsTaken(path));
    // All 200 taken: none.
    const QString full = freshDir();
    touch(full + "/T.m4a");
    for (int n = 1; n < 200; ++n)
        touch(full + QStringLiteral("/T %1.m4a").arg(n));
    EXPECT_TRUE(OVLRecorderNextOriginalPath(full + "/T", "m4a", false).isNull());
}

TEST(RecorderNaming, SizeSplitNames)
{
    const QString dir = freshDir();
    EXPECT_EQ(OVLRecorderNextSizeSplitPath(dir + "/Take.aiff"), dir + "/Take1.aiff");
    touch(dir + "/Take1.aiff");
    EXPECT_EQ(OVLRecorderNextSizeSplitPath(dir + "/Take1.aiff"), dir + "/Take2.aiff");
    EXPECT_EQ(OVLRecorderNextSizeSplitPath(dir + "/Take 3.cached.m4a"), dir + "/Take 1.cached.m4a");
    // Digits of the folder are never stripped.
    const QString numbered = freshDir() + "/7";
    QDir().mkpath(numbered);
    EXPECT_EQ(OVLRecorderNextSizeSplitPath(numbered + "/12.mp3"), numbered + "/1.mp3");
}

TEST(LibraryNaming, BaseNames)
{
    const std::pair<const char *, const char *> cases[] = {
        {"Interview.original.m4a", "Interview"}, {"Notes.meta.plist", "Notes"},
        {"Song.aif", "Song"},                    {"Take 2.cached.mov", "Take 2"},
        {"My.Song.mp3", "My.Song"},              {"plain", "plain"},
        {".hidden", ".hidden"},                  {"a.original", "a"},
    };
    for (const auto &[name, base] : cases)
        EXPECT_EQ(OVLLibraryBaseNameOfName(name), QString(base)) << name;
    const QString dir = freshDir();
    touch(dir + "/Take.cached.m4a");
    OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(dir + "/Take.cached.m4a");
    ASSERT_TRUE(ref);
    EXPECT_EQ(OVLLibraryBaseName(ref), QString("Take"));
    EXPECT_EQ(OVLLibraryInnerExtension(ref->name()), QString("cached"));
}
