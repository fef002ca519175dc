#include "OVLAudioFileEditor.h"

#include "AudioUtil.h"
#include "Defaults.h"
#include "FourCC.h"
#include "LV2Catalog.h"
#include "OVLAudioGraph.h"
#include "OVLAudioFileWriting.h"
#include "OVLFileRef.h"
#include "OVLMultiAudioGraph.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

using R = OVLAudioRegion;
constexpr int kFrames = 30000;

void privateConfig()
{
    qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
}

// Frame f holds f on the left and -f - 1 on the right (16-bit), so every exported frame names
// the source frame it came from.
QString positionWav()
{
    static const QString path = [] {
        std::vector<int16_t> samples;
        for (int f = 0; f < kFrames; ++f) {
            samples.push_back(int16_t(f));
            samples.push_back(int16_t(-f - 1));
        }
        const QString p = plat::test::scratchDir() + QStringLiteral("/export-positions.wav");
        EXPECT_TRUE(plat::test::writeWav16(p, 44100, 2, samples));
        return p;
    }();
    return path;
}

QString freshDir(const QString &name)
{
    const QString dir = plat::test::scratchDir() + QLatin1Char('/') + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

QVariantMap format(uint32_t fileType, uint32_t formatID, uint32_t bytesPerPacket, uint32_t framesPerPacket,
                   uint32_t bits, uint32_t bitRate = 0, uint32_t flags = 0)
{
    QVariantMap enc{{"mSampleRate", 44100.0},       {"mFormatID", formatID},
                    {"mChannelsPerFrame", 2},       {"mBytesPerPacket", bytesPerPacket},
                    {"mFramesPerPacket", framesPerPacket}, {"mBytesPerFrame", bytesPerPacket},
                    {"mBitsPerChannel", bits},      {"mFormatFlags", flags}};
    if (bitRate)
        enc.insert("bitRate", bitRate);
    return {{"fileType", fileType}, {"encoderSettings", enc}};
}

struct Ended {
    bool done = false;
    int32_t cancelled = -1;
    size_t writers = 0;
};

OVLAudioEditor::ExportEndHandler recordEnd(Ended &ended)
{
    return [&ended](OVLAudioEditor *, int32_t cancelled, const OVLConverterThreadDelegate::FileWriters &w) {
        ended.done = true;
        ended.cancelled = cancelled;
        ended.writers = w.size();
    };
}

// Two minutes of a tone: long enough to act in an export while it runs.
QString longTone(const QString &dir)
{
    const QString tone = dir + "/long.wav";
    EXPECT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "120", "sine",
                                            "440"}));
    return tone;
}

// The left channel of the decoded file as source positions.
std::vector<int> decodedPositions(const QString &path)
{
    QByteArray raw;
    EXPECT_TRUE(plat::test::runTool("ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le",
                                               "-ac", "2", "-"},
                                    &raw));
    std::vector<int> out;
    const auto *s = reinterpret_cast<const int16_t *>(raw.constData());
    for (qsizetype i = 0; i + 1 < raw.size() / 2; i += 2)
        out.push_back(s[i]);
    return out;
}

QJsonObject probeStream(const QString &path)
{
    QByteArray json;
    EXPECT_TRUE(plat::test::runTool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path},
                                    &json));
    const QJsonObject doc = QJsonDocument::fromJson(json).object();
    QJsonObject stream = doc.value("streams").toArray().at(0).toObject();
    stream.insert("format_tags", doc.value("format").toObject().value("tags"));
    return stream;
}

::testing::AssertionResult sameFrames(const std::vector<int> &got, const std::vector<int> &want)
{
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "at " << i << ": got " << got[i] << ", want " << want[i];
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "got " << got.size() << " frames, want " << want.size();
    return ::testing::AssertionSuccess();
}

std::shared_ptr<OVLAudioFileEditor> openWithCut()
{
    auto e = OVLAudioFileEditor::initWithPath(positionWav());
    EXPECT_TRUE(e);
    if (!e)
        return e;
    e->repairEdits();
    EXPECT_TRUE(e->addSkippedRegion(R::regionAtIndex(10000, 14999)));
    // Without fades every kept frame comes out as it is in the source.
    for (const auto &r : e->skippedRegions())
        r->setFadeEnabled(false);
    return e;
}

// sox reports its statistics on standard error: run it through a shell to read them.
double peakOf(const QString &path)
{
    const std::string text = plat::test::shellOutput("sox '" + path.toStdString() + "' -n stat 2>&1");
    const auto at = text.find("Maximum amplitude:");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 18));
}

// One stored track chain: the LV2 amp at the gain.
QVariantList ampChain(float gainDb)
{
    const QString uri = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
    plat::LV2RegisterAudioUnits();
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    QVariantMap entry;
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == uri) {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            entry = {{"componentType", qint64(d.componentType)},
                     {"componentSubType", qint64(d.componentSubType)},
                     {"componentManufacturer", qint64(d.componentManufacturer)}};
        }
    auto g = OVLAudioGraph::create();
    auto amp = g && !entry.isEmpty() ? g->addNodeWithDictionary(entry) : nullptr;
    if (!amp) {
        ADD_FAILURE() << "not available: " << uri.toStdString();
        return {};
    }
    EXPECT_EQ(plat::AudioUnitSetParameter(amp->audioUnit(), 0 /* gain, dB */, kAudioUnitScope_Global, 0, gainDb, 0), 0);
    return g->serializableArray();
}

} // namespace

TEST(EditorExport, WritesTheEditedAudioInEveryFormat)
{
    privateConfig();
    const uint32_t pcmBE = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian;
    const uint32_t pcmLE = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    struct Case {
        const char *file;
        QVariantMap settings;
        const char *codec;
        bool lossless;
    };
    const Case cases[] = {
        {"out.wav", format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0, pcmLE), "pcm_s16le", true},
        {"out.aif", format(plat::fourcc("AIFF"), kAudioFormatLinearPCM, 4, 1, 16, 0, pcmBE), "pcm_s16be", true},
        {"out.caf", format(plat::fourcc("caff"), kAudioFormatLinearPCM, 4, 1, 16, 0, pcmBE), "pcm_s16be", true},
        {"alac.m4a", format(plat::fourcc("m4af"), kAudioFormatAppleLossless, 0, 4096, 16), "alac", true},
        {"aac.m4a", format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 0, 1024, 0, 128000), "aac", false},
        {"out.mp3", format(plat::fourcc("MPG3"), kAudioFormatMPEGLayer3, 0, 1152, 0, 128000), "mp3", false},
    };
    // The whole source holds frames 1 ... count - 3 once its fences are in place, minus the cut;
    // the selection starts before the cut and ends inside it.
    std::vector<int> whole, selection;
    for (int f = 1; f <= kFrames - 3; ++f)
        if (f < 10000 || f > 14999)
            whole.push_back(f);
    for (int f = 8000; f < 10000; ++f)
        selection.push_back(f);
    const QString dir = freshDir("formats");
    for (const Case &c : cases) {
        for (bool partial : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (partial ? " selection" : " whole"));
            auto e = openWithCut();
            ASSERT_TRUE(e);
            const QString path = dir + (partial ? "/sel-" : "/") + c.file;
            Ended ended;
            const auto region = R::regionAtIndex(8000, 12000);
            std::shared_ptr<OVLFileRef> first;
            ASSERT_EQ(e->exportRegion(partial ? region.get() : nullptr, path, c.settings, 0, recordEnd(ended), &first),
                      0);
            EXPECT_TRUE(e->isExporting());
            ASSERT_TRUE(first);
            ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
            EXPECT_EQ(ended.cancelled, 0);
            EXPECT_EQ(ended.writers, 1u);
            EXPECT_EQ(e->exportError(), 0);
            EXPECT_FALSE(e->isExporting());
            EXPECT_FLOAT_EQ(e->exportProgress(), 1.0f);
            // The writer gives the file its format's own extension (".aif" becomes ".aiff"); the
            // tag pass rewrites an M4A or MP3 file, which leaves the reference without a path.
            const QString written = first->path().isEmpty() ? path : first->path();
            EXPECT_EQ(QFileInfo(written).completeBaseName(), QFileInfo(path).completeBaseName());
            const QJsonObject s = probeStream(written);
            EXPECT_EQ(s.value("codec_name").toString(), c.codec);
            EXPECT_EQ(s.value("sample_rate").toString(), "44100");
            EXPECT_EQ(s.value("channels").toInt(), 2);
            const std::vector<int> got = decodedPositions(written);
            const std::vector<int> &want = partial ? selection : whole;
            if (c.lossless)
                EXPECT_TRUE(sameFrames(got, want));
            else // encoder priming and padding: the length within two packets
                EXPECT_NEAR(double(got.size()), double(want.size()), 2 * 1152 + 1024);
        }
    }
}

// An AAC export is as long as the edited audio: the file's edit list starts after the encoder's
// priming and ends before the padding of its last packet, for ffprobe and for our own reader.
TEST(EditorExport, AnAACExportIsAsLongAsTheEditedAudio)
{
    privateConfig();
    const QVariantMap aac = format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 0, 1024, 0, 128000);
    struct Case {
        const char *file;
        int64_t from, length; // the exported region; 0, 0 for the whole edit
        int64_t frames;
    };
    const Case cases[] = {
        {"whole.m4a", 0, 0, kFrames - 3 - 5000}, // frames 1 ... count - 3, less the cut
        {"selection.m4a", 8000, 4001, 2000},     // ends inside the cut
        {"one-packet.m4a", 3000, 500, 500},
        {"packets.m4a", 1000, 3 * 1024, 3 * 1024},
    };
    const QString dir = freshDir("aac-length");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        auto e = openWithCut();
        ASSERT_TRUE(e);
        const QString path = dir + "/" + c.file;
        Ended ended;
        const auto region = R::regionAtIndexWithLength(c.from, c.length);
        ASSERT_EQ(e->exportRegion(c.length ? region.get() : nullptr, path, aac, 0, recordEnd(ended)), 0);
        ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
        ASSERT_EQ(e->exportError(), 0);
        const QJsonObject s = probeStream(path);
        EXPECT_EQ(s.value("duration_ts").toInteger(), c.frames);
        EXPECT_EQ(s.value("start_time").toString(), "0.000000");
        auto back = OVLAudioFileEditor::initWithPath(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->totalSampleCount(), c.frames);
    }
}

TEST(EditorExport, ProgressRisesAndCancelDeletesTheFile)
{
    privateConfig();
    const QString dir = freshDir("progress");
    const QString tone = longTone(dir);
    const QVariantMap aac = format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 0, 1024, 0, 128000);

    auto e = OVLAudioFileEditor::initWithPath(tone);
    ASSERT_TRUE(e);
    Ended ended;
    ASSERT_EQ(e->exportRegion(nullptr, dir + "/whole.m4a", aac, 0, recordEnd(ended)), 0);
    // Nothing exported yet: no rate to go by.
    EXPECT_EQ(e->exportTimeRemaining(), -1.0);
    float last = 0;
    bool rising = true, sawRemaining = false;
    ASSERT_TRUE(plat::test::runUntil([&] {
        const float p = e->exportProgress();
        rising = rising && p >= last;
        last = p;
        if (!ended.done && e->exportTimeRemaining() >= 0)
            sawRemaining = true;
        return ended.done;
    }));
    EXPECT_TRUE(rising);
    EXPECT_FLOAT_EQ(e->exportProgress(), 1.0f);
    EXPECT_TRUE(sawRemaining);
    EXPECT_EQ(ended.cancelled, 0);
    EXPECT_TRUE(QFileInfo::exists(dir + "/whole.m4a"));

    Ended cancelled;
    const QString path = dir + "/cancelled.m4a";
    ASSERT_EQ(e->exportRegion(nullptr, path, aac, 0, recordEnd(cancelled)), 0);
    ASSERT_TRUE(QFileInfo::exists(path));
    e->cancelExport();
    ASSERT_TRUE(plat::test::runUntil([&] { return cancelled.done; }));
    EXPECT_EQ(cancelled.cancelled, 1);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(e->isExporting());
}

TEST(EditorExport, FailedStartsSendNoEnd)
{
    privateConfig();
    const QString dir = freshDir("failures");
    auto e = openWithCut();
    ASSERT_TRUE(e);
    Ended ended;
    // The writer never replaces a file, and never writes outside an existing folder.
    QFile taken(dir + "/taken.wav");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep");
    taken.close();
    const QVariantMap wav = format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                   kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    EXPECT_NE(e->exportRegion(nullptr, dir + "/taken.wav", wav, 0, recordEnd(ended)), 0);
    EXPECT_NE(e->exportRegion(nullptr, dir + "/missing/out.wav", wav, 0, recordEnd(ended)), 0);
    EXPECT_FALSE(e->isExporting());
    plat::test::processPendingEvents();
    EXPECT_FALSE(ended.done);
    QFile check(dir + "/taken.wav");
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep"));
}

TEST(EditorExport, FollowOnNamesReplaceTrailingDigits)
{
    const QString dir = freshDir("names");
    QFile(dir + "/Take0.m4a").open(QIODevice::WriteOnly);
    struct Case {
        QString path, want;
    };
    const Case cases[] = {
        {dir + "/Take7.m4a", dir + "/Take1.m4a"}, // Take0 exists
        {dir + "/Part 12.aif", dir + "/Part 0.aif"},
        {dir + "/2024.wav", dir + "/0.wav"},
        {dir + "/noext", dir + "/noext0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLAudioEditor::nextSplitPath(c.path), c.want) << c.path.toStdString();
}

TEST(EditorExport, SizeLimitContinuesInFollowOnFiles)
{
    privateConfig();
    const QString dir = freshDir("split");
    auto e = openWithCut();
    ASSERT_TRUE(e);
    const QVariantMap wav = format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                   kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    Ended ended;
    ASSERT_EQ(e->exportRegion(nullptr, dir + "/Take7.wav", wav, 40000, recordEnd(ended)), 0);
    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
    EXPECT_EQ(e->exportError(), 0);
    ASSERT_GE(ended.writers, 2u);
    // Every frame of the edited audio, in order, over the files.
    std::vector<int> all;
    for (size_t i = 0; i < ended.writers; ++i) {
        const QString path = i == 0 ? dir + "/Take7.wav" : dir + QStringLiteral("/Take%1.wav").arg(i - 1);
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(QFileInfo::exists(path));
        const auto part = decodedPositions(path);
        all.insert(all.end(), part.begin(), part.end());
    }
    std::vector<int> whole;
    for (int f = 1; f <= kFrames - 3; ++f)
        if (f < 10000 || f > 14999)
            whole.push_back(f);
    EXPECT_TRUE(sameFrames(all, whole));
}

TEST(EditorExport, NoFreeFollowOnNameEndsTheExport)
{
    privateConfig();
    const QString dir = freshDir("full");
    for (int k = 0; k <= 9999; ++k)
        ASSERT_TRUE(QFile(dir + QStringLiteral("/Take%1.wav").arg(k)).open(QIODevice::WriteOnly));
    EXPECT_TRUE(OVLAudioEditor::nextSplitPath(dir + "/Take7.wav").isEmpty());
    auto e = openWithCut();
    ASSERT_TRUE(e);
    const QVariantMap wav = format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                   kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    Ended ended;
    ASSERT_EQ(e->exportRegion(nullptr, dir + "/Take.wav", wav, 40000, recordEnd(ended)), 0);
    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
    EXPECT_EQ(e->exportError(), OSStatus(OVLAudioEditor::kNoWriterErr));
    EXPECT_EQ(ended.writers, 1u);
    EXPECT_EQ(QFileInfo(dir + "/Take0.wav").size(), 0); // nothing overwritten
}

TEST(EditorExport, NormalisationAndTagsReachTheFile)
{
    privateConfig();
    const QString dir = freshDir("levels");
    const QString tone = dir + "/half.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "1", "sine",
                                            "441", "vol", "0.5"}));
    const double native = peakOf(tone);
    ASSERT_GT(native, 0.4);
    struct Case {
        const char *name;
        bool applies;
        double peak;
    };
    for (const Case c : {Case{"raised.wav", true, 1.0}, Case{"kept.wav", false, native}}) {
        SCOPED_TRACE(c.name);
        auto e = OVLAudioFileEditor::initWithPath(tone);
        ASSERT_TRUE(e);
        e->setSamplesNativeMax(float(native), 0); // what the level scan finds
        e->setNormalizedMax(1.0f, 0);
        e->setAppliesNormalization(c.applies);
        for (const auto &r : e->skippedRegions()) // the fences' fades would shape the peak
            r->setFadeEnabled(false);
        Ended ended;
        ASSERT_EQ(e->exportRegion(nullptr, dir + "/" + c.name,
                                  format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                         kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
                                  0, recordEnd(ended)),
                  0);
        ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
        // One 16-bit step of quantisation either way.
        EXPECT_NEAR(peakOf(dir + "/" + c.name), c.peak, 2.0 / 32768);
    }

    auto e = OVLAudioFileEditor::initWithPath(tone);
    ASSERT_TRUE(e);
    e->tags()["title"] = "Take 7";
    e->tags()["artist"] = "The Band";
    for (const auto &[file, settings] :
         {std::pair{"tagged.m4a", format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 0, 1024, 0, 128000)},
          std::pair{"tagged.mp3", format(plat::fourcc("MPG3"), kAudioFormatMPEGLayer3, 0, 1152, 0, 128000)}}) {
        SCOPED_TRACE(file);
        Ended ended;
        ASSERT_EQ(e->exportRegion(nullptr, dir + "/" + file, settings, 0, recordEnd(ended)), 0);
        ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
        const QJsonObject tags = probeStream(dir + "/" + file).value("format_tags").toObject();
        EXPECT_EQ(tags.value("title").toString(), "Take 7");
        EXPECT_EQ(tags.value("artist").toString(), "The Band");
    }
}

TEST(EditorExport, EffectsChainShapesTheExportedAudio)
{
    privateConfig();
    const QString dir = freshDir("effects");
    const QString tone = dir + "/half.wav";
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "1", "sine",
                                            "441", "vol", "0.5"}));
    const double native = peakOf(tone);
    const QVariantList chain = ampChain(-6.0f);
    ASSERT_FALSE(chain.isEmpty());
    const QVariantMap wav = format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                   kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    struct Case {
        const char *name;
        bool enabled;
        double gainDb;
    };
    for (const Case c : {Case{"amp.wav", true, -6.0}, Case{"chain-off.wav", false, 0.0}}) {
        SCOPED_TRACE(c.name);
        auto e = OVLAudioFileEditor::initWithPath(tone);
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->effectsGraph());
        for (const auto &r : e->skippedRegions())
            r->setFadeEnabled(false);
        e->setGraphSettings(QVariantList{QVariant(chain)}); // one chain per track
        ASSERT_EQ(e->effectsGraph()->graphForTrack(0)->nodes().size(), 1u);
        e->setEffectsGraphEnabled(c.enabled);
        Ended ended;
        ASSERT_EQ(e->exportRegion(nullptr, dir + "/" + c.name, wav, 0, recordEnd(ended)), 0);
        ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
        EXPECT_EQ(e->exportError(), 0);
        const double peak = peakOf(dir + "/" + c.name);
        ASSERT_GT(peak, 0);
        // Two 16-bit steps: one from each quantisation.
        EXPECT_NEAR(20 * std::log10(peak / native), c.gainDb, 20 * std::log10(1 + 4.0 / 32768 / peak));
    }
}

TEST(EditorExport, SizeLimitOnANumberedNameKeepsItsSpace)
{
    privateConfig();
    const QString dir = freshDir("numbered");
    auto e = openWithCut();
    ASSERT_TRUE(e);
    Ended ended;
    ASSERT_EQ(e->exportRegion(nullptr, dir + "/Part 12.aiff",
                              format(plat::fourcc("AIFF"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                         kAudioFormatFlagIsBigEndian),
                              60000, recordEnd(ended)),
              0);
    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
    EXPECT_EQ(ended.writers, 2u);
    EXPECT_TRUE(QFileInfo::exists(dir + "/Part 0.aiff"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/Part 1.aiff"));
}

TEST(EditorExport, LosslessEstimateFollowsThePreservedBits)
{
    privateConfig();
    auto e = OVLAudioFileEditor::initWithPath(positionWav());
    ASSERT_TRUE(e);
    ASSERT_EQ(e->setEncodeSettings(format(plat::fourcc("m4af"), kAudioFormatAppleLossless, 0, 4096, 16)), 0);
    const double seconds = double(e->totalRegionVisible(false)->length()) / 44100.0;
    auto &defaults = plat::Defaults::standard(QStringLiteral(QV_APP_ID));
    // Other tests estimate with the key absent, whatever happens here.
    const std::shared_ptr<void> restore(nullptr, [&defaults](void *) {
        defaults.remove(QStringLiteral("AppleLosslessPreservedBits"));
    });
    struct Case {
        QVariant stored;
        double factor;
    };
    const Case cases[] = {{QVariant(), 0.5}, {24, 24.0 / 32}, {QStringLiteral("24"), 24.0 / 32}, {QVariantList{24}, 0.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        ASSERT_TRUE(defaults.setValue(QStringLiteral("AppleLosslessPreservedBits"), c.stored));
        EXPECT_NEAR(double(e->estimatedFileSize()), seconds * 270336 * c.factor, 1.0);
    }
}

namespace {

// The left channel of the edited audio, read from the start in requests of `step` frames.
std::vector<float> readEdited(OVLAudioFileEditor &e, uint32_t step)
{
    std::vector<float> left(step), right(step), out;
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    e.getReadyForExtraction();
    e.setReadLocation(0);
    for (int guard = 0; guard < 1000000; ++guard) {
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, step * 4, left.data()};
        list->mBuffers[1] = {1, step * 4, right.data()};
        uint32_t n = step;
        const OSStatus s = e.readPackets(&n, list, nullptr, true, true);
        out.insert(out.end(), left.begin(), left.begin() + n);
        if (s == kOVLAudioEndOfStream)
            break;
    }
    return out;
}

} // namespace

TEST(EditorExport, EveryFrameFadesByItsPositionWhateverTheReadSize)
{
    privateConfig();
    auto e = OVLAudioFileEditor::initWithPath(positionWav());
    ASSERT_TRUE(e);
    e->repairEdits();
    // Short fades on the fences; two cuts whose fades meet, then a silence.
    for (const auto &r : e->skippedRegions())
        r->setFadeLength(200);
    const auto add = [&](int64_t index, int64_t end, uint32_t type) {
        auto r = R::regionAtIndex(index, end);
        r->setType(type);
        r->setFadeType(R::kFadeLinear);
        r->setFadeLength(300);
        r->setFadeEnabled(true);
        ASSERT_TRUE(e->addSkippedRegion(r));
        ASSERT_EQ(r->fadeLength(), 300);
    };
    add(10000, 10999, R::kTypeRemoved);
    add(11600, 12599, R::kTypeRemoved);
    add(20000, 20999, R::kTypeSilenced);
    // The kept frames in order, and where each sits in the edited audio.
    std::vector<int> kept;
    for (int f = 1; f <= kFrames - 3; ++f)
        if ((f < 10000 || f > 10999) && (f < 11600 || f > 12599))
            kept.push_back(f);
    std::map<int, size_t> at;
    for (size_t i = 0; i < kept.size(); ++i)
        at[kept[i]] = i;
    const auto gain = [&](const std::vector<float> &frames, int f) {
        return double(frames[at.at(f)]) * 32768.0 / f;
    };

    const std::vector<float> reference = readEdited(*e, 4096);
    ASSERT_EQ(reference.size(), kept.size());
    // Fading out towards each cut and the silence, in after them; silent inside the silence;
    // whole elsewhere.
    struct Span {
        int first, last;
        int direction; // -1 falling, +1 rising, 0 silent
    };
    // (A fade-in reaches full gain on its last frame.)
    const Span spans[] = {{9700, 9999, -1}, {11000, 11298, +1}, {11300, 11599, -1},
                          {12600, 12898, +1}, {19700, 19999, -1}, {20000, 20999, 0}, {21000, 21298, +1}};
    for (const Span &s : spans) {
        SCOPED_TRACE(s.first);
        double previous = s.direction < 0 ? 1.0 : 0.0;
        for (int f = s.first; f <= s.last; ++f) {
            const double g = gain(reference, f);
            if (s.direction == 0) {
                EXPECT_EQ(g, 0.0) << f;
                continue;
            }
            EXPECT_LT(g, 1.0) << f;
            EXPECT_TRUE(s.direction < 0 ? g <= previous : g >= previous) << f << ": " << g << " after " << previous;
            previous = g;
        }
        if (s.direction < 0) {
            EXPECT_LT(gain(reference, s.last), 0.01);
        }
    }
    for (int f : {5000, 9699, 12900, 19699, 21300, 25000})
        EXPECT_EQ(gain(reference, f), 1.0) << f;

    // The same frames whatever the size of the reads.
    for (uint32_t step : {1u, 2u, 3u, 299u, 300u, 512u, 1000u, 4095u, 32768u, 65536u}) {
        SCOPED_TRACE(step);
        const std::vector<float> got = readEdited(*e, step);
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], reference[i]) << "frame " << kept[i];
    }

    // And an export writes them, to the nearest step of its 16 bits.
    const QString path = freshDir("fades") + "/faded.wav";
    Ended ended;
    ASSERT_EQ(e->exportRegion(nullptr, path,
                              format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
                              0, recordEnd(ended)),
              0);
    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
    EXPECT_EQ(ended.cancelled, 0);
    const std::vector<int> written = decodedPositions(path);
    ASSERT_EQ(written.size(), reference.size());
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_NEAR(written[i], reference[i] * 32768.0f, 1.0) << "frame " << kept[i];
}

// While an export runs, the edit list and the read position are the export's.
TEST(EditorExport, PlaybackScrubbingAndEditsWaitForTheExport)
{
    privateConfig();
    const QString dir = freshDir("busy");
    auto e = OVLAudioFileEditor::initWithPath(longTone(dir));
    ASSERT_TRUE(e);
    e->repairEdits();
    e->setScrubs(true);
    ASSERT_TRUE(e->addSkippedRegion(R::regionAtIndex(441000, 881999)));
    const int64_t length = e->totalLengthVisible(false);
    const auto shapeOf = [&] {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto &r : e->skippedRegions())
            out.emplace_back(r->index(), r->end());
        return out;
    };
    const auto regions = shapeOf();
    Ended ended;
    const QString path = dir + "/whole.wav";
    ASSERT_EQ(e->exportRegion(nullptr, path,
                              format(plat::fourcc("WAVE"), kAudioFormatLinearPCM, 4, 1, 16, 0,
                                     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
                              0, recordEnd(ended)),
              0);
    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done || e->exportProgress() > 0; }));
    ASSERT_FALSE(ended.done) << "the export ended before the test could act in it";
    EXPECT_EQ(e->playRegion(nullptr), OVLAudioEditor::kBusyErr);
    EXPECT_FALSE(e->isPlaying());
    e->startScrub();
    EXPECT_FALSE(e->isScrubing());
    EXPECT_FALSE(e->addSkippedRegion(R::regionAtIndex(1000, 1999)));
    e->removeSkippedRegion(e->skippedRegions()[1]);
    e->cropToRegion(R(100000, 200000));
    e->setSkippedRegions({});
    e->stopPlayback();
    EXPECT_EQ(shapeOf(), regions);

    ASSERT_TRUE(plat::test::runUntil([&] { return ended.done; }));
    EXPECT_EQ(ended.cancelled, 0);
    EXPECT_EQ(e->exportError(), 0);
    QByteArray json;
    ASSERT_TRUE(plat::test::runTool("ffprobe", {"-v", "error", "-count_packets", "-show_streams", "-of", "json", path},
                                    &json));
    const QJsonObject stream = QJsonDocument::fromJson(json).object().value("streams").toArray().at(0).toObject();
    EXPECT_EQ(stream.value("duration_ts").toVariant().toLongLong(), length);
    // Once it has ended, everything is open again.
    EXPECT_TRUE(e->addSkippedRegion(R::regionAtIndex(1000, 1999)));
}
