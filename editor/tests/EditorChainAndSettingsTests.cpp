/*
 * Exercises the audio editor engine around its edits: building the playback chain, choosing an
 * encode format, storing and restoring settings, loading, reading tracks and setting gain. Tests
 * that need no sound use the model-only editor; the others open short recordings that sox or
 * ffmpeg writes into the scratch folder. Small doubles stand in for a failing mixer, a source
 * still loading and a delegate. Generated tone files are shared by name between tests, so a name
 * has to keep one recipe.
 */
#include "ModelOnlyEditor.h"
#include "OVLAudioFileEditor.h"

#include "FourCC.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLMovie.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPreviewConverter.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "UndoManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using R = OVLAudioRegion;

void privateConfig()
{
    // A static initialiser runs on the first call alone, so later calls leave the environment as
    // it is.
    static const bool once = [] {
        qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
        return true;
    }();
    (void)once;
}

QString toneFile(const QString &name, const QStringList &soxEffects = {"synth", "2", "sine", "440"})
{
    const QString path = plat::test::scratchDir() + "/" + name;
    // An existing file is returned as it is, whatever effects are passed. Asking for the same name
    // with another length would silently give the first recording.
    if (!QFile::exists(path)) {
        EXPECT_TRUE(plat::test::runTool("sox", QStringList{"-n", "-r", "44100", "-c", "2", path} + soxEffects));
    }
    return path;
}

// Fails its first mixer set-up, as a missing or refusing mixer would.
class FlakyChainEditor : public ModelOnlyEditor {
public:
    OSStatus setupInputMixer() override
    {
        // Counted before the failure is decided, so a refused attempt counts as well.
        ++inputMixerSetUps;
        if (failNext) {
            // Cleared on the way out, so exactly one attempt fails and the next reaches the real
            // set-up.
            failNext = false;
            return kNoMixerErr;
        }
        return OVLAudioEditor::setupInputMixer();
    }
    bool failNext = true;
    int inputMixerSetUps = 0;
};

// A reader that reports loading until the test says otherwise, as a movie still being read
// does.
class LoadingReader : public OVLAudioFile {
public:
    explicit LoadingReader(std::shared_ptr<OVLAudioFile> inner) : mInner(std::move(inner)) {}
    QString path() const override { return mInner->path(); }
    OSStatus readPackets(uint32_t *n, AudioBufferList *b, AudioStreamPacketDescription *d) override
    {
        return mInner->readPackets(n, b, d);
    }
    void setLocationPackets(uint64_t f) override { mInner->setLocationPackets(f); }
    uint64_t locationPackets() override { return mInner->locationPackets(); }
    uint64_t packetCount() override { return mInner->packetCount(); }
    AudioStreamBasicDescription fileAudioDescription() override { return mInner->fileAudioDescription(); }
    uint32_t fileBitrate() override { return mInner->fileBitrate(); }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *d) override
    {
        return mInner->getExtractionAudioDescription(d);
    }
    uint32_t trackCount() override { return mInner->trackCount(); }
    bool isLoading() override { return loading; }
    bool canPlay() override { return !loading; }
    // The delegate stays in this wrapper and is not handed to the inner reader. The test can
    // therefore make the loading calls itself, at the moment it chooses.
    OVLMovieDelegate *delegate() override { return mDelegate; }
    void setDelegate(OVLMovieDelegate *d) override { mDelegate = d; }
    bool loading = true;

private:
    std::shared_ptr<OVLAudioFile> mInner;
    OVLMovieDelegate *mDelegate = nullptr;
};

// Counts the calls instead of setting flags, so that a notification sent twice would show.
class CountingDelegate : public OVLAudioEditorDelegate {
public:
    void editorDidBecomePlayable(OVLAudioEditor *) override { ++playable; }
    void editorDidFinishLoading(OVLAudioEditor *) override { ++finished; }
    int playable = 0, finished = 0;
};

} // namespace

TEST(EditorChain, BuildsOnceAndTriesAgainAfterAFailure)
{
    FlakyChainEditor e;
    e.init();
    EXPECT_FALSE(e.audioChainInited());
    EXPECT_EQ(e.initAudioChain(), 0);
    EXPECT_TRUE(e.audioChainInited());
    EXPECT_EQ(e.initAudioChain(), 0);
    // The first set-up is the refused one inside init(), which leaves the chain unbuilt. The first
    // initAudioChain() makes the second and succeeds; the next call returns 0 without touching the
    // mixer, so the count stays at 2.
    EXPECT_EQ(e.inputMixerSetUps, 2);
    // The chain comes with previewers of the default format, AIFF.
    EXPECT_EQ(e.encodeSettings().value("fileType").toUInt(), plat::fourcc("AIFF"));
    EXPECT_EQ(e.trackPreviewers().size(), 1u);
    EXPECT_EQ(e.scrubDurationFrames(), 44100u);
}

TEST(EditorChain, EncodeSettingsAnnounceChangesAndReportFailures)
{
    ModelOnlyEditor e;
    e.init();
    std::vector<QString> keys;
    e.addKeyObserver([&](const QString &key) { keys.push_back(key); });

    // The settings just read back change nothing and announce nothing.
    const QVariantMap current = e.encodeSettings();
    EXPECT_EQ(e.setEncodeSettings(current), 0);
    EXPECT_TRUE(keys.empty());

    // Kept to compare by identity: the same pointer later means the previewers were left alone,
    // another one means they were rebuilt.
    const auto previewer = e.trackPreviewers().front();
    // A type with no format of its own leaves the old previewers and says so.
    EXPECT_NE(e.setEncodeSettings({{"fileType", plat::fourcc("zzzz")}}), 0);
    EXPECT_EQ(e.trackPreviewers().front(), previewer);
    EXPECT_EQ(e.encodeSettings(), current);
    // Both keys are announced although the settings stayed as they were. An observer should read
    // the value again and not take the call as proof of a change.
    EXPECT_EQ(keys, (std::vector<QString>{"estimatedFileSize", "encodeSettings"}));

    keys.clear();
    QVariantMap aac{{"fileType", plat::fourcc("m4af")},
                    {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0},
                                                    {"mFormatID", plat::fourcc("aac ")},
                                                    {"mChannelsPerFrame", 2},
                                                    {"mFramesPerPacket", 1024},
                                                    {"bitRate", 128000}}}};
    EXPECT_EQ(e.setEncodeSettings(aac), 0);
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(e.encodeSettings().value("fileType").toUInt(), plat::fourcc("m4af"));
    EXPECT_NE(e.trackPreviewers().front(), previewer);
    // A compressed format can only be estimated from its bit rate, so the size is not reported as
    // exact.
    EXPECT_FALSE(e.sizeIsExact());
}

TEST(EditorChain, EstimatesFollowTheFormat)
{
    privateConfig();
    // 60 s of edited audio at 44100 Hz: 2646000 frames plus the three that the fences take.
    auto wav = toneFile("sixty.wav", {"synth", "60.00006803", "sine", "440"});
    // The source has 60.00006803 * 44100 = 2646003 frames.
    auto e = OVLAudioFileEditor::initWithPath(wav);
    ASSERT_TRUE(e);
    // Puts the fences in place before the length is read; the expected sizes below all rest on
    // that edited length.
    e->repairEdits();
    const int64_t edited = e->totalRegionVisible(false)->length();
    const double seconds = double(edited) / 44100.0;
    const auto format = [&](uint32_t id, uint32_t bytesPerPacket, uint32_t framesPerPacket, uint32_t bitRate) {
        QVariantMap enc{{"mSampleRate", 44100.0}, {"mFormatID", id}, {"mChannelsPerFrame", 2},
                        {"mBytesPerPacket", bytesPerPacket}, {"mFramesPerPacket", framesPerPacket},
                        {"mBitsPerChannel", id == kAudioFormatLinearPCM ? 16 : 0}};
        // The key is left out when there is no bit rate, so the lossless case has to be estimated
        // without one.
        if (bitRate)
            enc.insert("bitRate", bitRate);
        return QVariantMap{{"fileType", id == kAudioFormatLinearPCM ? plat::fourcc("WAVE") : plat::fourcc("m4af")},
                           {"encoderSettings", enc}};
    };
    ASSERT_EQ(e->setEncodeSettings(format(kAudioFormatLinearPCM, 4, 1, 0)), 0);
    // PCM takes 4 bytes a frame (2 channels of 16 bits): 60 s * 44100 * 4 = 10584000 bytes.
    EXPECT_EQ(e->estimatedFileSize(), uint32_t(seconds * 44100 * 4));
    EXPECT_TRUE(e->sizeIsExact());
    ASSERT_EQ(e->setEncodeSettings(format(kAudioFormatMPEG4AAC, 0, 1024, 128000)), 0);
    // Bits become bytes: 60 s * 128000 / 8 = 960000. The tolerance of one byte allows for the
    // estimate being a whole number.
    EXPECT_NEAR(double(e->estimatedFileSize()), seconds * 128000 / 8, 1.0);
    EXPECT_FALSE(e->sizeIsExact());
    ASSERT_EQ(e->setEncodeSettings(format(kAudioFormatAppleLossless, 0, 4096, 0)), 0);
    // Without a bit rate the estimate is half of 270336 bytes for each second, so 60 s give
    // 8110080 bytes.
    EXPECT_NEAR(double(e->estimatedFileSize()), seconds * 270336 * 0.5, 1.0);
    EXPECT_NEAR(e->duration(), float(e->totalLengthVisible(false)) / 44100.0f, 1e-4);
}

// Fills an engine with one of each kind of state, writes its settings to disk, lets Python check
// the stored types, then loads the file into a second engine over the same recording. Going
// through the file matters, because a comparison in memory would miss a number that changes its
// type when it is stored.
TEST(EditorSettings, SavedAsBinaryPlistAndRestoredOnAFreshEngine)
{
    privateConfig();
    const QString wav = toneFile("settings.wav");
    auto e = OVLAudioFileEditor::initWithPath(wav);
    ASSERT_TRUE(e);
    // The second argument is the last frame, inclusive, so this cuts 1000 frames.
    ASSERT_TRUE(e->addSkippedRegion(R::regionAtIndex(1000, 1999)));
    e->silenceRegion(R(30000, 30999));
    e->markLocation(500)->setName("Intro");
    e->tags()["title"] = "Take 7";
    // SquaredSamplesSum is left out on purpose of the input only: the stored entry is still
    // expected to carry all four keys, each as a real number.
    e->setTrackSettings({QVariantMap{{"SamplesMax", 0.5}, {"NormalizedMax", 0.9}, {"SamplesSum", 1.25}}});
    // Switched off so that a state other than the usual one has to survive the round trip.
    e->effectsGraph()->graphForTrack(0)->setEnabled(false);
    const QVariantMap saved = e->settings();

    const QString path = plat::test::scratchDir() + "/editor-settings.plist";
    ASSERT_TRUE(plat::writePropertyListFile(path, saved, plat::PlistFormat::Binary));
    QProcess py;
    // Python's plistlib reads the file independently and tells integers from reals. The edit types
    // 0, 0, 1, 0 are the front fence, the cut, the silence and the back fence, in frame order.
    // Even without its 1000 cut frames the 2 s recording lasts about 1.98 s, hence the bound of
    // 1.9. A failed assert ends the script with a non-zero exit code and its text on standard
    // error.
    py.start("python3", {"-c", R"(
import plistlib, sys
v = plistlib.load(open(sys.argv[1], 'rb'))
assert set(v) == {'EncodeSettings', 'GraphSettings', 'Edits', 'Markers', 'Tags', 'duration', 'TrackSettings'}, set(v)
assert type(v['duration']) is float and v['duration'] > 1.9, v['duration']
assert type(v['EncodeSettings']['fileType']) is int
assert type(v['EncodeSettings']['encoderSettings']['mSampleRate']) is float
assert [type(r['Index']) for r in v['Edits']] == [int] * len(v['Edits'])
assert [r['Type'] for r in v['Edits']] == [0, 0, 1, 0], v['Edits']
assert v['Markers'] == [{'Name': 'Intro', 'Index': 500}], v['Markers']
assert v['Tags']['title'] == 'Take 7' and type(v['Tags']['year']) is int
t = v['TrackSettings']
assert len(t) == 1 and set(t[0]) == {'SamplesMax', 'NormalizedMax', 'SamplesSum', 'SquaredSamplesSum'}, t
assert all(type(x) is float for x in t[0].values()), t
)", path});
    // The exit code means something only once the process has ended; the limit is in milliseconds.
    ASSERT_TRUE(py.waitForFinished(60000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();

    auto fresh = OVLAudioFileEditor::initWithPath(wav);
    ASSERT_TRUE(fresh);
    std::vector<QString> keys;
    // Registered before the settings go in, so that an announcement made while restoring would be
    // caught.
    fresh->addKeyObserver([&](const QString &key) { keys.push_back(key); });
    fresh->setSettings(plat::readPropertyListFile(path).toMap());
    ASSERT_EQ(fresh->skippedRegions().size(), e->skippedRegions().size());
    // Compared by content, since the second engine builds region objects of its own.
    for (size_t i = 0; i < e->skippedRegions().size(); ++i)
        EXPECT_TRUE(fresh->skippedRegions()[i]->isEqualtoRegion(*e->skippedRegions()[i])) << i;
    ASSERT_EQ(fresh->markers().size(), 1u);
    EXPECT_EQ(fresh->markers()[0]->name(), "Intro");
    EXPECT_EQ(fresh->tags().value("title").toString(), "Take 7");
    EXPECT_EQ(fresh->encodeSettings(), e->encodeSettings());
    EXPECT_TRUE(keys.empty()); // the same format as the source's own
    EXPECT_FLOAT_EQ(fresh->samplesNativeMaxForTrack(0), 0.5f);
    EXPECT_FLOAT_EQ(fresh->normalizedMaxForTrack(0), 0.9f);
    EXPECT_FALSE(fresh->effectsGraph()->graphForTrack(0)->enabled());
    EXPECT_EQ(fresh->graphSettings(), e->graphSettings());

    // Without "Edits" the list empties; without "Markers" they stay.
    fresh->setSettings({});
    // The fences go too: restoring without edits leaves a bare list, and it takes a repair to
    // fence it again.
    EXPECT_TRUE(fresh->skippedRegions().empty());
    EXPECT_EQ(fresh->markers().size(), 1u);
}

TEST(EditorSettings, StoredEditsOfEveryShapeEndSortedCompactedAndFenced)
{
    privateConfig();
    auto e = OVLAudioFileEditor::initWithPath(toneFile("fence.wav"));
    ASSERT_TRUE(e);
    const int64_t frames = e->totalSampleCount();
    // The list is out of order and has a fence flag in its middle. The cuts 1000 to 1499 and 1200
    // to 1699 share 300 frames that must not be counted twice. The rest are a length that is text,
    // an index that is not a number, an entry that is no map and a region starting past the end of
    // the source.
    const QVariantList edits = {
        QVariantMap{{"Index", 5000}, {"Length", 100}, {"Type", 0}, {"EndRegion", true}},
        QVariantMap{{"Index", 1000}, {"Length", 500}, {"Type", 0}},
        QVariantMap{{"Index", 1200}, {"Length", 500}, {"Type", 0}},
        QVariantMap{{"Index", -40}, {"Length", "x"}},
        QVariantMap{{"Index", std::nan("")}, {"Length", 1e300}},
        "not a region",
        QVariantMap{{"Index", qint64(frames + 100)}, {"Length", 10}},
        // Silences over the first and the last frames: the fences take those frames. A stored
        // fence flag is kept only on a cut at either end.
        QVariantMap{{"Index", 0}, {"Length", 50}, {"Type", 1}, {"EndRegion", true}},
        QVariantMap{{"Index", qint64(frames - 300)}, {"Length", 1000}, {"Type", 1}},
    };
    e->setSettings({{"Edits", edits}});
    // Restoring takes the stored list in; the checks below describe it after the repair, so this
    // call has to come between them.
    e->repairEdits();
    const auto &list = e->skippedRegions();
    ASSERT_GE(list.size(), 2u);
    EXPECT_TRUE(list.front()->endRegion());
    EXPECT_EQ(list.front()->index(), 0);
    EXPECT_TRUE(list.back()->endRegion());
    // Region ends are inclusive, so the last frame of the source is frames - 1.
    EXPECT_EQ(list.back()->end(), frames - 1);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(i == 0 || list[i - 1]->compare(*list[i]) <= 0);
        EXPECT_LE(list[i]->end(), frames - 1);
        // Only the first and last entries may carry the flag, so the one stored with the cut at
        // 5000 has to be dropped.
        EXPECT_EQ(list[i]->endRegion(), i == 0 || i + 1 == list.size()) << i;
    }
    // Whatever the stored list held, the counted length never passes the source's.
    EXPECT_LE(e->totalLengthVisible(false), frames);
    EXPECT_GE(e->totalLengthVisible(false), 0);
}

// An empty file, one cut short and a path with no file must each give no engine and a non-zero
// error code, from the audio factory and from the movie factory alike.
TEST(EditorSettings, UnreadableSourcesMakeNoEngine)
{
    const QString dir = plat::test::scratchDir();
    QFile empty(dir + "/empty.wav");
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    const QString whole = toneFile("whole.wav");
    QFile cut(dir + "/cut.wav");
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    QFile in(whole);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    // A WAV header takes at least 44 bytes (12 for RIFF, 24 for the format chunk, 8 for the data
    // chunk header), so 30 bytes end before any sound.
    cut.write(in.read(30)); // inside the header
    cut.close();
    for (const QString &p : {empty.fileName(), cut.fileName(), dir + "/none.wav"}) {
        plat::Error error;
        EXPECT_FALSE(OVLAudioFileEditor::initWithPath(p, &error)) << p.toStdString();
        EXPECT_NE(error.code, 0) << p.toStdString();
        plat::Error movieError;
        EXPECT_FALSE(QVFileEditor::initWithPath(p, &movieError)) << p.toStdString();
        EXPECT_NE(movieError.code, 0) << p.toStdString();
    }
}

// Starts an engine on a reader that is still loading, then plays the reader's part: first
// playable, then finished. The chain has to be there after the first call, and the two fences are
// checked after the second.
TEST(EditorLoading, ChainAndFencesArriveWithTheSource)
{
    privateConfig();
    auto reader = std::make_shared<LoadingReader>(OVLAudioFile::initWithPath(toneFile("loading.wav")));
    auto e = OVLAudioFileEditor::initWithAudioFile(reader);
    ASSERT_TRUE(e);
    CountingDelegate delegate;
    e->setDelegate(&delegate);
    auto undo = std::make_shared<plat::UndoManager>();
    e->setUndoManager(undo);
    EXPECT_FALSE(e->audioChainInited());
    EXPECT_TRUE(e->skippedRegions().empty());
    EXPECT_FALSE(e->originalIsLossless());
    const QVariantMap status = e->activityStatus();
    // The title is the word and the file name joined without a space, and without the folder.
    EXPECT_EQ(status.value("title").toString(), "Loading...loading.wav");
    EXPECT_TRUE(status.value("indeterminate").toBool());
    EXPECT_EQ(status.value("progress").toDouble(), 0.0);

    // Changed before the calls, so that whatever the engine asks of the reader during them is
    // answered as loaded.
    reader->loading = false;
    // The engine has to have made itself the reader's delegate, or the calls below would reach
    // nobody.
    ASSERT_EQ(reader->delegate(), e.get());
    reader->delegate()->movieDidBecomePlayable(nullptr);
    EXPECT_TRUE(e->audioChainInited());
    EXPECT_EQ(delegate.playable, 1);
    reader->delegate()->movieDidFinishLoading(nullptr);
    EXPECT_EQ(delegate.finished, 1);
    ASSERT_EQ(e->skippedRegions().size(), 2u);
    EXPECT_TRUE(e->skippedRegions().front()->endRegion());
    EXPECT_FALSE(undo->canUndo()); // the fences are no edit of the user's
    // The delegate was declared after the engine and is destroyed before it, so the engine must
    // let go of the pointer first.
    e->setDelegate(nullptr);
}

TEST(EditorTracks, AMovieOfThreeSoundTracksIsReadForTwo)
{
    privateConfig();
    const QString dir = plat::test::scratchDir();
    const QString mov = dir + "/three.mov";
    // Every input is mapped by hand, because ffmpeg on its own would pick a single audio stream.
    // The sine source is mono, and -ac 2 makes each track stereo.
    ASSERT_TRUE(plat::test::runTool(
        "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                   "-f", "lavfi", "-i", "sine=frequency=880:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=1320:duration=1", "-map", "0", "-map", "1", "-map", "2",
                   "-c:a", "pcm_s16le", "-ac", "2", mov}));
    auto e = QVFileEditor::initWithPath(mov);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->trackCount(), 2);
    AudioStreamBasicDescription d{};
    ASSERT_EQ(e->getExtractionAudioDescription(&d), 0);
    // Two tracks of two channels each; the third track adds none.
    EXPECT_EQ(d.mChannelsPerFrame, 4u);
    EXPECT_EQ(e->trackSettings().size(), 2);
    EXPECT_EQ(e->effectsGraph()->inputTracks(), 2u);

    // Four channels come out: the 440 Hz track first, then the 880 Hz one.
    std::vector<std::vector<float>> ch(4, std::vector<float>(8192));
    // AudioBufferList ends in an array of variable length, so room for four buffers is set aside
    // as raw bytes with the alignment of the struct.
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(4)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    list->mNumberBuffers = 4;
    // One channel per buffer, 8192 floats of 4 bytes each. The list points into the vectors, which
    // must not be resized while it is in use.
    for (int k = 0; k < 4; ++k)
        list->mBuffers[k] = {1, 8192 * 4, ch[k].data()};
    // Goes in as the room available and comes back as the number of frames read.
    uint32_t n = 8192;
    e->setReadLocation(0);
    ASSERT_EQ(e->readPackets(&n, list), 0);
    ASSERT_EQ(n, 8192u);
    // ffmpeg's sine is 1/8 of full scale (about -21 dB here).
    EXPECT_GT(plat::test::toneLevelDb(ch[0], 0, n, 440, d.mSampleRate), -30);
    // Channels 0 and 1 belong to the first track, so channel 2 is the left side of the second.
    EXPECT_GT(plat::test::toneLevelDb(ch[2], 0, n, 880, d.mSampleRate), -30);
    // The third track must be left out altogether and not mixed into the second, where its 1320 Hz
    // tone would show.
    EXPECT_LT(plat::test::toneLevelDb(ch[2], 0, n, 1320, d.mSampleRate), -60);
}

TEST(EditorChain, CommonZeroCrossingsOfBothChannels)
{
    struct Case {
        std::vector<float> left, right;
        int32_t first, last;
        bool found;
    };
    // The first crossing is sought forwards among rising ones, the last backwards among falling
    // ones, and both channels must cross at the same frame. The index is that of the frame before
    // the change of sign, and -1 means none. The result is true only if both are found: in the
    // last case the fall at 0 is reported, yet without a rise the answer is false.
    const Case cases[] = {
        // Both rise through zero between frames 1 and 2; the last common crossing is 3 (falling).
        {{-0.5f, -0.2f, 0.3f, 0.4f, -0.1f}, {-0.4f, -0.1f, 0.2f, 0.5f, -0.3f}, 1, 3, true},
        // Only the left channel crosses.
        {{-0.5f, 0.5f, 0.6f}, {0.2f, 0.3f, 0.4f}, -1, -1, false},
        // Touching zero counts; falling crossings only count backwards.
        {{0.5f, 0.0f, 0.5f}, {0.4f, 0.0f, 0.3f}, 1, 1, true},
        {{0.5f, -0.5f}, {0.5f, -0.5f}, -1, 0, false},
    };
    for (const auto &c : cases) {
        // Copied because the buffer list needs pointers it may write through, and the cases are
        // const.
        auto l = c.left, r = c.right;
        alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
        auto *list = reinterpret_cast<AudioBufferList *>(storage);
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, uint32_t(l.size() * 4), l.data()};
        list->mBuffers[1] = {1, uint32_t(r.size() * 4), r.data()};
        int32_t found[2];
        EXPECT_EQ(OVLAudioEditor::getCommonZeroCrossings(found, list, uint32_t(l.size())), c.found);
        EXPECT_EQ(found[0], c.first);
        EXPECT_EQ(found[1], c.last);
    }
}

TEST(EditorChain, DescribesTheFormatByItsNameAndSettings)
{
    ModelOnlyEditor e;
    e.init();
    const QString name = OVLAudioFileWriterCatalogue::formatNameForFileType(plat::fourcc("AIFF"));
    // With an empty name the check below would pass for any text that starts with a comma and a
    // space.
    ASSERT_FALSE(name.isEmpty());
    const QString text = e.audioSettingsDescription();
    EXPECT_TRUE(text.startsWith(name + ", ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Stereo")) << text.toStdString();
    EXPECT_TRUE(text.contains("44.1kHz")) << text.toStdString();
}

// A new normalisation target is heard at once: the graph's track volume follows it without a new
// play or export.
TEST(EditorChain, NormalisationTargetsReachTheGraphAtOnce)
{
    auto e = OVLAudioFileEditor::initWithPath(toneFile("normalise.wav"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->effectsGraph());
    struct Case {
        float peak, target, wantGain;
    };
    // The gain is target divided by peak: 0.5 / 1.0 = 0.5, 1.0 / 0.25 = 4 and 0.5 / 0.5 = 1.
    for (const Case &c : {Case{1.0f, 0.5f, 0.5f}, Case{0.25f, 1.0f, 4.0f}, Case{0.5f, 0.5f, 1.0f}}) {
        // The value comes first and the track second. The peak goes in before the target, so the
        // volume is checked after both are known.
        e->setSamplesNativeMax(c.peak, 0);
        e->setNormalizedMax(c.target, 0);
        EXPECT_FLOAT_EQ(e->effectsGraph()->volumeForTrack(0), c.wantGain) << c.peak << " to " << c.target;
    }
    // The same change by dictionary. The peak is still 0.5 from the last case, so the gain becomes
    // 0.125 / 0.5 = 0.25.
    e->setNormalizedMaxWithDict({{"track", 0u}, {"normalizedMax", 0.125f}});
    EXPECT_FLOAT_EQ(e->effectsGraph()->volumeForTrack(0), 0.25f);
}
