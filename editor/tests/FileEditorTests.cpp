/*
 * Tests the file editor's region list, edited reading, undo and stored settings on a recording
 * whose sample values tell which frame they came from. A test opens an editor, changes its list of
 * removed or silenced regions, and compares either the list, through shape(), or the audio,
 * through readAll(), with an expectation worked out from a table. The fences, the end regions at
 * both ends of the source, take part in most counts: once repaired they remove frame 0 and the
 * last two frames. Reaching the end leaves the editor out of audio, so a second full read needs
 * getReadyForExtraction() or resetOutOfAudio() first.
 */
#include "OVLAudioFileEditor.h"
#include "EditorTestSupport.h"

#include "AllocationCounter.h"
#include "AudioUtil.h"
#include "FourCC.h"
#include "TestSupport.h"
#include "UndoManager.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using R = OVLAudioRegion;
// Stays below 32768, so each frame number has its own 16-bit value and can be recovered exactly
// from a float sample.
constexpr int kFrames = editortest::kPositionFrames;
using editortest::frameOf;
using editortest::positionWav;

// Names the first frame where two reads part, rather than printing both.
::testing::AssertionResult sameFrames(const std::vector<int> &got, const std::vector<int> &want)
{
    // The common part is compared before the sizes, so that a missing or extra frame is reported
    // where the reads first part and not just as a difference in length.
    const size_t n = std::min(got.size(), want.size());
    for (size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "at " << i << ": got " << got[i] << ", want " << want[i];
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "got " << got.size() << " frames, want " << want.size();
    return ::testing::AssertionSuccess();
}

class FileEditorTest : public ::testing::Test {
protected:
    // Runs before the first editor of the suite is opened, since the lengths expected of the
    // fences' fades depend on the default settings.
    static void SetUpTestSuite() { editortest::privateConfig(); }

    std::shared_ptr<OVLAudioFileEditor> open(int frames = kFrames)
    {
        // The recording is made once per length and then reused, so opening many editors in a loop
        // is cheap. The check is an EXPECT because ASSERT macros can't be used in a function that
        // returns a value.
        auto e = OVLAudioFileEditor::initWithPath(positionWav(frames));
        EXPECT_TRUE(e);
        return e;
    }

    // With the fences put back on the first and last frames, recording undo.
    std::shared_ptr<OVLAudioFileEditor> openFenced(const std::shared_ptr<plat::UndoManager> &undo)
    {
        auto e = open();
        e->setUndoManager(undo);
        // As opened, the end fence covers frame 19998 alone. After the repair it is 19998...19999,
        // which leaves frames 1...19997 to be heard.
        e->repairEdits();
        return e;
    }

    // The whole edited audio, read in requests of `step` frames, as the frames' own positions
    // (-1 for a zero frame).
    static std::vector<int> readAll(OVLAudioFileEditor &e, uint32_t step, bool fades = false,
                                    OSStatus *last = nullptr)
    {
        std::vector<float> left(step), right(step);
        alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
        auto *list = reinterpret_cast<AudioBufferList *>(storage);
        std::vector<int> out;
        e.setReadLocation(0);
        // The bound turns a reader that never reports the end into a failed comparison instead of
        // a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            // The list is set up again for each request because the read replaces the byte sizes
            // with what it delivered, as the check after the call shows. A short read would
            // otherwise shrink the room offered to the next one.
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, step * 4, left.data()};
            list->mBuffers[1] = {1, step * 4, right.data()};
            uint32_t n = step;
            const OSStatus s = e.readPackets(&n, list, nullptr, true, fades);
            EXPECT_EQ(list->mBuffers[0].mDataByteSize, n * 4);
            for (uint32_t i = 0; i < n; ++i) {
                // Zero on both sides can only be a silenced frame: even frame 0 holds -1 on the
                // right.
                if (left[i] == 0 && right[i] == 0) {
                    out.push_back(-1);
                    continue;
                }
                const int f = frameOf(left[i]);
                // Checks that both channels come from the same source frame; a slip of one frame
                // between them would show here.
                EXPECT_EQ(frameOf(right[i]), -f - 1) << "frame " << f;
                out.push_back(f);
            }
            // The end is reported by a call that delivers nothing, so no frames can be lost by
            // leaving the loop here.
            if (s == kOVLAudioEndOfStream) {
                EXPECT_EQ(n, 0u);
                if (last)
                    *last = s;
                break;
            }
            // A reader with no data yet isn't at its end; the loop asks again.
            EXPECT_TRUE(s == 0 || s == kOVLAudioNoDataYet) << s;
        }
        return out;
    }
};

// Makes a removed region without a fade unless told otherwise, so tests that compare exact frames
// aren't disturbed by gains. A fade length of 0 also turns the fade off.
R::Ptr region(int64_t index, int64_t end, uint32_t type = R::kTypeRemoved, int32_t fade = 0)
{
    auto r = R::regionAtIndex(index, end);
    r->setType(type);
    r->setFadeLength(fade);
    r->setFadeEnabled(fade > 0);
    return r;
}

// Reduces a list to index, inclusive end and type. Fade lengths and flags aren't compared, so
// tests that care about them check them separately.
std::vector<std::tuple<int64_t, int64_t, uint32_t>> shape(const OVLAudioEditor::Regions &list)
{
    std::vector<std::tuple<int64_t, int64_t, uint32_t>> out;
    for (const auto &r : list)
        out.emplace_back(r->index(), r->end(), r->type());
    return out;
}

} // namespace

TEST_F(FileEditorTest, OpensFencedWithItsOwnFormatAsTheExportFormat)
{
    auto e = open();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->trackCount(), 1);
    EXPECT_EQ(e->totalSampleCount(), kFrames);
    ASSERT_EQ(e->skippedRegions().size(), 2u);
    const auto &first = *e->skippedRegions().front(), &last = *e->skippedRegions().back();
    EXPECT_EQ(std::make_pair(first.index(), first.length()), std::make_pair(int64_t(0), int64_t(1)));
    // Just after opening, the end fence is one frame long at 19998 and doesn't reach the last
    // frame, 19999; repairEdits() extends it.
    EXPECT_EQ(std::make_pair(last.index(), last.length()), std::make_pair(int64_t(kFrames - 2), int64_t(1)));
    for (const auto *r : {&first, &last}) {
        EXPECT_TRUE(r->endRegion());
        EXPECT_TRUE(r->showBoth());
        // One second by default, then halved: the two fades would overlap on 20000 frames.
        EXPECT_EQ(r->fadeLength(), (kFrames - 2) / 2);
    }
    const QVariantMap format = e->encodeSettings();
    EXPECT_EQ(format.value("fileType").toUInt(), plat::fourcc("WAVE"));
    EXPECT_EQ(format.value("encoderSettings").toMap().value("mSampleRate").toDouble(), 44100.0);
    EXPECT_EQ(format.value("encoderSettings").toMap().value("mChannelsPerFrame").toUInt(), 2u);
    EXPECT_TRUE(e->effectsGraph());
    EXPECT_TRUE(e->audioChainInited());

    // A file that can't be opened yields no editor and an error code. A null audio file is refused
    // as well.
    plat::Error error;
    EXPECT_FALSE(OVLAudioFileEditor::initWithPath(plat::test::scratchDir() + "/missing.wav", &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(OVLAudioFileEditor::initWithAudioFile(nullptr));
}

TEST_F(FileEditorTest, EditedReadLeavesOutRemovedAndZeroesSilencedFrames)
{
    struct Case {
        const char *name;
        std::vector<std::tuple<int64_t, int64_t, uint32_t>> regions;
        uint32_t step;
    };
    // The regions are placed against the request size: inside one request, at multiples of 333
    // frames, across several requests, and up against the end fence at 19998, where the last row
    // leaves frames 1...18999.
    const Case cases[] = {
        {"fences only", {}, 333},
        {"one cut inside one request", {{100, 149, 0}}, 4096},
        {"cuts at request edges", {{333, 665, 0}, {999, 999, 0}}, 333},
        {"silence and cuts", {{500, 589, 1}, {600, 699, 0}, {5000, 7999, 1}, {12000, 12100, 0}}, 1000},
        {"cut touching the end fence", {{19000, 19997, 0}}, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto e = open();
        // Needed for the upper bound of the expectation below, which counts the last two frames as
        // removed.
        e->repairEdits();
        for (const auto &[index, end, type] : c.regions)
            ASSERT_TRUE(e->addSkippedRegion(region(index, end, type)));
        std::vector<int> expected;
        // The expectation comes from the table and not from the editor's own list, so a wrong
        // merge of regions would show up in the audio as well. Frames 19998 and 19999 belong to
        // the end fence.
        for (int f = 1; f <= kFrames - 3; ++f) {
            bool removed = false, silenced = false;
            for (const auto &[index, end, type] : c.regions)
                if (index <= f && f <= end)
                    (type == 0 ? removed : silenced) = true;
            if (!removed)
                expected.push_back(silenced ? -1 : f);
        }
        OSStatus last = 0;
        e->getReadyForExtraction();
        const auto got = readAll(*e, c.step, false, &last);
        EXPECT_TRUE(sameFrames(got, expected));
        EXPECT_EQ(last, kOVLAudioEndOfStream);
        // Silenced frames are still part of the length. The row with silences and cuts loses 100 +
        // 101 frames to its cuts, which leaves 19997 - 201 = 19796.
        EXPECT_EQ(int64_t(expected.size()), e->totalLengthVisible(false));
    }
}

TEST_F(FileEditorTest, LockedReadsFromALocationGoOnWhereEachReaderEnded)
{
    // Two readers take turns on the model's one reader (a view drawing the edited audio while the
    // peak pass reads the source): each call moves the read location back to where that
    // reader's last read ended, so neither gets the other's frames.
    auto e = open();
    e->repairEdits();
    ASSERT_TRUE(e->addSkippedRegion(region(1000, 1999)));
    e->getReadyForExtraction();
    std::vector<float> left(300), right(300);
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    // The location goes in as the frame to start from and comes back as the frame after the last
    // one used. Each reader keeps its own, which is all that separates the two sequences.
    auto read = [&](int64_t *location, bool edited, std::vector<int> *out) {
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, 300 * 4, left.data()};
        list->mBuffers[1] = {1, 300 * 4, right.data()};
        uint32_t n = 300;
        const OSStatus s = edited ? e->readPacketsAtLocation(location, &n, list, true, false)
                                  : e->readPacketsAtLocation(location, &n, list);
        EXPECT_EQ(s, 0);
        EXPECT_GT(n, 0u);
        for (uint32_t i = 0; i < n; ++i)
            out->push_back(frameOf(left[i]));
    };
    // Frame 0 is under the fence, so the edited reader starts at 1. The source reader starts well
    // away from it, so a mix-up of the two would show at once.
    int64_t editedAt = 1, sourceAt = 5000;
    std::vector<int> edited, source;
    // Eight full reads give 2400 edited frames: 1...999, then 2000...3400. That is enough to cross
    // the cut during the fourth turn.
    for (int turn = 0; turn < 8; ++turn) {
        read(&editedAt, true, &edited);
        read(&sourceAt, false, &source);
    }
    std::vector<int> wantEdited, wantSource;
    // The expectation is as long as what was delivered, since a read may return fewer frames than
    // asked for.
    for (int f = 1; wantEdited.size() < edited.size(); ++f)
        if (f < 1000 || f > 1999)
            wantEdited.push_back(f);
    for (int f = 5000; wantSource.size() < source.size(); ++f)
        wantSource.push_back(f);
    EXPECT_TRUE(sameFrames(edited, wantEdited));
    EXPECT_TRUE(sameFrames(source, wantSource));
    EXPECT_GT(edited.back(), 1999) << "the edited reads went past the cut";
    // The location counts source frames and not edited ones: after 2400 edited frames it is 3401,
    // because the 1000 removed frames were stepped over.
    EXPECT_EQ(editedAt, edited.back() + 1);
    EXPECT_EQ(sourceAt, source.back() + 1);
}

TEST_F(FileEditorTest, FadesShapeTheEdgesOfACut)
{
    auto e = open();
    e->repairEdits();
    // The fences fade too, one second by default; none here, or they would take the cut's
    // fades over.
    e->skippedRegions().front()->setFadeLength(0);
    e->skippedRegions().back()->setFadeLength(0);
    auto cut = region(10000, 10999, R::kTypeRemoved, 100);
    cut->setFadeType(R::kFadeLinear);
    ASSERT_TRUE(e->addSkippedRegion(cut));
    // Adding a region can shorten its fade when a neighbour is close. The frames checked below
    // assume that all 100 survived.
    ASSERT_EQ(cut->fadeLength(), 100);
    std::vector<float> left(kFrames), right(kFrames);
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, uint32_t(kFrames * 4), left.data()};
    list->mBuffers[1] = {1, uint32_t(kFrames * 4), right.data()};
    // The whole edited file is read in one request, so an output index can be worked out from a
    // frame number by subtraction.
    uint32_t n = kFrames;
    e->setReadLocation(1);
    e->readPackets(&n, list, nullptr, true, true);
    ASSERT_EQ(n, uint32_t(kFrames - 3 - 1000));
    // Output index i of frame f: f - 1 before the cut, f - 1001 after it.
    for (int f : {9850, 9899}) // before the fade-out
        EXPECT_EQ(frameOf(left[f - 1]), f);
    // Dividing by the frame's own value gives back the gain. The fade-out covers the 100 frames
    // before the cut, 9900...9999, so 9899 is still exact.
    for (int f = 9900; f <= 9999; ++f) { // fading out towards the cut
        const float gain = left[f - 1] * 32768.0f / float(f);
        EXPECT_LT(gain, 1.0f) << f;
        EXPECT_GE(gain, 0.0f) << f;
    }
    EXPECT_NEAR(left[9999 - 1] * 32768.0f / 9999.0f, 0.0f, 0.02f);
    // The first frame after the cut is one frame into the fade-in.
    EXPECT_NEAR(left[11000 - 1001] * 32768.0f / 11000.0f, 0.01f, 0.011f);
    // The fade-in ends within 11000...11099; by frame 11200 the samples must be exact again.
    EXPECT_EQ(frameOf(left[11200 - 1001]), 11200);
    for (float x : left)
        EXPECT_LE(std::fabs(x), 1.0f);
}

TEST_F(FileEditorTest, ExtractionEndsOutOfAudioAndPlaybackLoops)
{
    auto e = open();
    e->getReadyForExtraction();
    OSStatus last = 0;
    const auto first = readAll(*e, 4096, false, &last);
    EXPECT_EQ(last, kOVLAudioEndOfStream);
    EXPECT_TRUE(e->outOfAudio());
    // Out of audio stays until the next preparation.
    uint32_t n = 16;
    float l[16], r[16];
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 64, l};
    list->mBuffers[1] = {1, 64, r};
    // The list has room for 16 frames, yet nothing is delivered: a spent reader doesn't start
    // again by itself.
    EXPECT_EQ(e->readPackets(&n, list, nullptr, true, false), kOVLAudioEndOfStream);
    EXPECT_EQ(n, 0u);
    e->getReadyForExtraction();
    EXPECT_FALSE(e->outOfAudio());
    // The first pass used requests of 4096 frames and this one 1000; the request size must not
    // affect what is heard.
    EXPECT_TRUE(sameFrames(readAll(*e, 1000), first));

    e->setForceLoop(true);
    e->getReadyForExtraction();
    // Frames 19900...19997 lie before the end fence, 98 in all. Seven requests of 16 frames pass
    // them, so twenty are ample to go round.
    e->setReadLocation(kFrames - 100);
    n = 16;
    // The call that reported the end left byte counts for zero frames in the list, so the room for
    // 16 floats per channel is restored.
    list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = 64;
    for (int i = 0; i < 20 && !e->outOfAudio(); ++i) {
        n = 16;
        e->readPackets(&n, list, nullptr, true, false);
    }
    EXPECT_FALSE(e->outOfAudio());
    EXPECT_LT(e->readLocation(), kFrames - 100); // wrapped to the start
}

TEST_F(FileEditorTest, RepairedEditsDeliverExactlyTheCountedLength)
{
    // Starts from an empty list, so both fences here are made by the repair and not by opening.
    // Those have no fade, unlike the ones set up on opening.
    auto e = open();
    e->setSkippedRegions({});
    e->repairEdits();
    ASSERT_EQ(e->skippedRegions().size(), 2u);
    EXPECT_EQ(e->skippedRegions().front()->index(), 0);
    EXPECT_EQ(e->skippedRegions().back()->end(), kFrames - 1);
    EXPECT_EQ(e->skippedRegions().back()->fadeLength(), 0);
    EXPECT_EQ(e->totalLengthVisible(false), kFrames - 3);
    EXPECT_EQ(e->totalRegionVisible(false)->length(), kFrames - 4);
    e->getReadyForExtraction();
    const auto got = readAll(*e, 777);
    ASSERT_EQ(int64_t(got.size()), e->totalLengthVisible(false));
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), kFrames - 3);
    // The duration follows the edited length and not the source: 19997 / 44100, about 0.453 s.
    EXPECT_NEAR(e->duration(), float(kFrames - 3) / 44100.0f, 1e-6);

    // A stored end fence reaching past the source counts only the source's frames.
    e->skippedRegions().back()->setEnd(kFrames + 50);
    EXPECT_EQ(e->totalLengthVisible(false), kFrames - 3);

    // Stored cuts that overlap, a flagged fence over a cut with a silence between them, so that
    // nothing merges them: each frame counts once, as the reader skips it once.
    QVariantList edits;
    // Stored edits hold an index and a length, not an end. These are a cut 500...599, a
    // fence-flagged cut 1000...4999, and inside the latter a silence 2000...2099 and a cut
    // 3000...3499.
    for (const auto &[index, length, type, fence] : {std::tuple{500, 100, 0, false}, {1000, 4000, 0, true},
                                                      {2000, 100, 1, false}, {3000, 500, 0, false}})
        edits.append(QVariantMap{{"Index", index}, {"Length", length}, {"Type", type}, {"EndRegion", fence}});
    e->setSettings({{"Edits", edits}});
    // The stored list has no fences at the ends of the source; the repair puts them back before
    // anything is read or counted.
    e->repairEdits();
    e->getReadyForExtraction();
    e->setReadLocation(0);
    EXPECT_EQ(int64_t(readAll(*e, 777).size()), e->totalLengthVisible(false));
    // The inner cut and the silence take nothing more away, since their frames are already gone:
    // 19997 - 100 - 4000 = 15897.
    EXPECT_EQ(e->totalLengthVisible(false), kFrames - 3 - 100 - 4000);
}

TEST_F(FileEditorTest, ReadingAllocatesNothing)
{
    if (!plat::test::allocationCountingAvailable())
        GTEST_SKIP() << "the allocator belongs to a sanitizer";
    auto e = open();
    ASSERT_TRUE(e->addSkippedRegion(region(1000, 1999, R::kTypeSilenced, 300)));
    ASSERT_TRUE(e->addSkippedRegion(region(15000, 15999, R::kTypeRemoved, 300)));
    std::vector<float> l(4096), r(4096);
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    e->getReadyForExtraction();
    e->setReadLocation(0);
    // The source's decoder allocates as it goes (and when it seeks): over frames without a cut,
    // through a silence and fades, the edited read may cost what the raw read costs, no more.
    const auto count = [&](bool edited) {
        // Both passes start at the same frame so that their decoder costs are comparable. After
        // the first 512 frames, the sixteen counted reads cover 513...8704, which includes the
        // silence 1000...1999 and its fades but not the cut at 15000.
        e->setReadLocation(1);
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, 4096 * 4, l.data()};
        list->mBuffers[1] = {1, 4096 * 4, r.data()};
        uint32_t n = 512;
        e->readPackets(&n, list, nullptr, true, true); // the first read may set up the decoder
        // Only the reads and plain assignments run while counting. The checks come after the count
        // has stopped, as a failing one allocates its message.
        plat::test::startCountingAllocations();
        uint32_t frames = 0;
        for (int i = 0; i < 16; ++i) {
            n = 512;
            list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = 512 * 4;
            if (edited)
                e->readPackets(&n, list, nullptr, true, true);
            else
                e->readPackets(&n, list);
            frames += n;
        }
        const int allocations = plat::test::stopCountingAllocations();
        // Short reads would do less work and make the counts incomparable, so both passes must
        // deliver every frame asked for.
        EXPECT_EQ(frames, 16u * 512u);
        return allocations;
    };
    // The raw pass sets the allowance for the edited one; the test doesn't require the decoder
    // itself to be free of allocations.
    const int raw = count(false);
    EXPECT_LE(count(true), raw);
}

TEST_F(FileEditorTest, TrackSettingsFillOnlyTheTwoTrackSlots)
{
    auto e = open();
    // Three entries for a source with one track: the first is taken, the others must not spill
    // into the second slot.
    const QVariantList three = {
        QVariantMap{{"SamplesMax", 1.5}, {"NormalizedMax", 1.0}, {"SamplesSum", 2.0}, {"SquaredSamplesSum", 3.0}},
        QVariantMap{{"SamplesMax", 0.25}, {"NormalizedMax", 0.5}},
        QVariantMap{{"SamplesMax", 0.125}, {"NormalizedMax", 0.125}},
    };
    e->setTrackSettings(three);
    EXPECT_FLOAT_EQ(e->samplesNativeMaxForTrack(0), 1.5f);
    EXPECT_FLOAT_EQ(e->maxAfterNormalizationForTrack(0), 1.0f);
    EXPECT_DOUBLE_EQ(e->sumForTrack(0), 2.0);
    EXPECT_DOUBLE_EQ(e->squaredSamplesSumForTrack(0), 3.0);
    // A mono-track source has no second slot to fill.
    EXPECT_FLOAT_EQ(e->samplesNativeMaxForTrack(1), 1.0f);

    const QVariantList bad = {
        QVariantMap{{"SamplesMax", std::nan("")}, {"NormalizedMax", 0.5}, {"SamplesSum", INFINITY}},
        QVariantMap{{"SamplesMax", "loud"}},
    };
    // Not-a-number, infinity and text are rejected value by value, and what was stored before
    // stays: the peak is still 1.5 and the sum 2.0.
    e->setTrackSettings(bad);
    EXPECT_FLOAT_EQ(e->samplesNativeMaxForTrack(0), 1.5f);
    EXPECT_DOUBLE_EQ(e->sumForTrack(0), 2.0);
    e->setTrackSettings({QVariantMap{{"SamplesMax", 0.5}}}); // without a target: nothing
    EXPECT_FLOAT_EQ(e->samplesNativeMaxForTrack(0), 1.5f);

    const QVariantList stored = e->trackSettings();
    // Writing out gives one entry per track of the source, however many entries were read in.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_FLOAT_EQ(stored[0].toMap().value("SamplesMax").toFloat(), 1.5f);
}

TEST_F(FileEditorTest, CommandsKeepTheListSortedCompactedAndUndoable)
{
    auto e = open();
    auto undo = std::make_shared<plat::UndoManager>();
    e->setUndoManager(undo);
    e->setSkippedRegions({});
    // Serves the comparisons below as a short name for the shape type, through decltype(base).
    const auto base = shape(e->skippedRegions());

    // Overlapping removals merge into one region with the first one's fade length.
    auto a = region(1000, 1999, R::kTypeRemoved, 30);
    ASSERT_TRUE(e->addSkippedRegion(a));
    // 1000...1999 and 1500...2499 overlap, which leaves one region 1000...2499. The fade of 80
    // that came with the second is dropped.
    ASSERT_TRUE(e->addSkippedRegion(region(1500, 2499, R::kTypeRemoved, 80)));
    EXPECT_EQ(shape(e->skippedRegions()), (decltype(base){{1000, 2499, 0}}));
    EXPECT_EQ(e->skippedRegions().front()->fadeLength(), 30);

    // Adjoining regions merge when added, but not in a whole-list compaction.
    ASSERT_TRUE(e->addSkippedRegion(region(2500, 2599)));
    EXPECT_EQ(shape(e->skippedRegions()), (decltype(base){{1000, 2599, 0}}));
    // Setting the list directly doesn't merge anything, so the two neighbours reach
    // compactRegions() as they are.
    e->setSkippedRegions({region(100, 199), region(200, 299)});
    e->compactRegions();
    EXPECT_EQ(shape(e->skippedRegions()), (decltype(base){{100, 199, 0}, {200, 299, 0}}));

    // Touching silences stay silenced, and so does silence added over a cut.
    e->setSkippedRegions({});
    ASSERT_TRUE(e->addSkippedRegion(region(3000, 3999, R::kTypeSilenced, 10)));
    ASSERT_TRUE(e->addSkippedRegion(region(4000, 4999, R::kTypeSilenced, 10)));
    // Overlaps the joined silence 3000...4999 and runs 501 frames past it, so the three become one
    // region 3000...5500.
    ASSERT_TRUE(e->addSkippedRegion(region(3500, 5500, R::kTypeSilenced, 10)));
    EXPECT_EQ(shape(e->skippedRegions()), (decltype(base){{3000, 5500, 1}}));

    // Outside the source: refused.
    EXPECT_FALSE(e->addSkippedRegion(region(-5, 10)));
    EXPECT_FALSE(e->addSkippedRegion(region(kFrames, kFrames + 10)));
    EXPECT_FALSE(e->addSkippedRegion(region(kFrames - 10, kFrames + 1)));

    // Undo walks every step back to the empty list.
    while (undo->canUndo())
        undo->undo();
    EXPECT_TRUE(e->skippedRegions().empty());
}

TEST_F(FileEditorTest, FadesThatWouldOverlapShareTheGap)
{
    struct Case {
        int32_t fadeIn, fadeOut, wantIn, wantOut;
    };
    for (const Case c : {Case{60, 60, 60, 40}, Case{120, 60, 50, 50}, Case{10, 10, 10, 10}}) {
        auto e = open();
        // The fades share the distance from 1099 to 1199, 100 frames. 60 + 60 is too much, so the
        // first keeps 60 and the second drops to 40. A first fade of 120 wouldn't fit even alone,
        // and then each gets half. 10 + 10 fits and stays.
        e->setSkippedRegions({region(1000, 1099, 0, c.fadeIn), region(1199, 1299, 0, c.fadeOut)});
        e->compactRegions();
        ASSERT_EQ(e->skippedRegions().size(), 2u);
        EXPECT_EQ(e->skippedRegions()[0]->fadeLength(), c.wantIn) << c.fadeIn;
        EXPECT_EQ(e->skippedRegions()[1]->fadeLength(), c.wantOut) << c.fadeIn;
    }
}

TEST_F(FileEditorTest, FindsSilencesAndCropsKeepingTheLoudEdges)
{
    auto e = open(4000);
    // 1000 frames a bucket; 44100 Hz x 500/44100 s = 500 frames minimum.
    const float buckets[] = {0.5f, 0.005f, 0.004f, 0.5f};
    const auto silent = e->silentRegions(0.01f, 500.0 / 44100.0, buckets, 4);
    ASSERT_EQ(silent.size(), 1u);
    // The end is frame 3000, where the next loud bucket begins.
    EXPECT_EQ(std::make_pair(silent[0]->index(), silent[0]->end()), std::make_pair(int64_t(1000), int64_t(3000)));
    const float toEnd[] = {0.5f, 0.5f, 0.001f, 0.001f};
    const auto tail = e->silentRegions(0.01f, 0.001, toEnd, 4);
    ASSERT_EQ(tail.size(), 1u);
    // A silence that runs to the end of the source has no loud bucket after it and ends on the
    // last frame, 3999.
    EXPECT_EQ(tail[0]->end(), 3999);
    // With no buckets there is no bucket length to work out; the result must simply be empty.
    EXPECT_TRUE(e->silentRegions(0.01f, 0.0, buckets, 0).empty());

    const auto marks = e->markSilence(0.01f, 500.0 / 44100.0, buckets, 4);
    ASSERT_EQ(marks.size(), 1u);
    // The mark is put in the middle of the silence: (1000 + 3000) / 2.
    EXPECT_EQ(marks[0]->location(), 2000);

    // Loud buckets 1 and 2 of 0...3: their frames 1000...2999 are kept whole.
    const float edges[] = {0.001f, 0.5f, 0.5f, 0.001f};
    // The crop works by moving the fences: the first grows to end at 999, the last to begin at
    // 3000.
    e->cropSilence(0.01f, edges, 4);
    EXPECT_EQ(e->skippedRegions().front()->end(), 999);
    EXPECT_EQ(e->skippedRegions().back()->index(), 3000);
}

TEST_F(FileEditorTest, QueriesWalkTheListInOrder)
{
    auto e = open();
    e->setSkippedRegions({region(0, 0), region(100, 199, 1), region(300, 399), region(kFrames - 2, kFrames - 1)});
    // The helper makes plain regions, so the fence flag has to be set by hand for the marker query
    // further down.
    e->skippedRegions().front()->setEndRegion(true);
    const auto &list = e->skippedRegions();
    // 150...320 meets both the silence and the cut; the earlier one in the list is returned.
    EXPECT_EQ(e->regionIntersectsWith(R(150, 320)), list[1]);
    // The silence at 100 overlaps the start of 150...250, so it isn't "next"; the first region
    // beyond it is the one at 300.
    EXPECT_EQ(e->nextRegion(R(150, 250)), list[2]);
    EXPECT_EQ(e->previousRegionRelativeTo(list[0].get()), nullptr);
    EXPECT_EQ(e->nextRegionRelativeTo(list.back().get()), nullptr);
    EXPECT_EQ(e->previousRegionRelativeTo(list[2].get()), list[1]);
    // The neighbours are looked up by the identity of the region object. One with the same bounds
    // that isn't in the list has no neighbours.
    const R equalButOther(300, 399);
    EXPECT_EQ(e->nextRegionRelativeTo(&equalButOther), nullptr);
    // A silenced frame counts as dead just like a removed one.
    EXPECT_TRUE(e->isLocationDead(150));
    EXPECT_FALSE(e->isLocationDead(250));

    e->setMarkers({OVLAudioMarker::markerWithName("a", 0), OVLAudioMarker::markerWithName("b", 150),
                   OVLAudioMarker::markerWithName("c", 350), OVLAudioMarker::markerWithName("d", 500)});
    // Marker b lies in the silence and is listed because that region is shown. Marker c lies in a
    // cut that isn't, so it is left out; a, on the fence, stays.
    list[1]->setVisible(true);
    std::vector<QString> names;
    for (const auto &m : e->visibleMarkers())
        names.push_back(m->name());
    EXPECT_EQ(names, (std::vector<QString>{"a", "b", "d"}));
    e->markers()[3]->setSelected(true);
    EXPECT_EQ(e->selectedMarkers().size(), 1u);
    e->clearSelectedMarkers();
    EXPECT_TRUE(e->selectedMarkers().empty());
}

TEST_F(FileEditorTest, CropsGrowTheFencesAndUndoRestoresThemExactly)
{
    struct Case {
        int64_t keepFrom, keepTo;
        int32_t fades; // of both fences before the crop
        int32_t wantFades;
    };
    // A kept span shorter than the two fades gives each a quarter of it.
    for (const Case c : {Case{5000, 14999, 100, 100}, Case{5000, 5399, 1000, 100}}) {
        auto e = open();
        auto undo = std::make_shared<plat::UndoManager>();
        e->setUndoManager(undo);
        e->repairEdits();
        for (const auto &r : e->skippedRegions())
            r->setFadeLength(c.fades);
        // Copies are needed because the list holds shared pointers: a crop that changes a fence in
        // place would change a saved pointer's region too.
        std::vector<R::Ptr> before;
        for (const auto &r : e->skippedRegions())
            before.push_back(r->copy());
        // The crop changes both fences. The group makes that one step, which the single undo below
        // has to take back completely.
        undo->beginUndoGrouping();
        e->cropToRegion(R(c.keepFrom, c.keepTo));
        undo->endUndoGrouping();
        ASSERT_EQ(e->skippedRegions().size(), 2u);
        EXPECT_EQ(e->skippedRegions().front()->end(), c.keepFrom - 1);
        EXPECT_EQ(e->skippedRegions().back()->index(), c.keepTo + 1);
        EXPECT_EQ(e->skippedRegions().front()->fadeLength(), c.wantFades);
        EXPECT_EQ(e->skippedRegions().back()->fadeLength(), c.wantFades);
        // Both bounds of the kept span are inclusive, hence the + 1: 14999 - 5000 + 1 = 10000.
        EXPECT_EQ(e->totalLengthVisible(false), c.keepTo - c.keepFrom + 1);
        ASSERT_TRUE(undo->undo());
        ASSERT_EQ(e->skippedRegions().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(e->skippedRegions()[i]->isEqualtoRegion(*before[i])) << i;
    }
}

TEST_F(FileEditorTest, AnotherFileTakesTheSourcesPlaceOnlyWhenItOpens)
{
    auto e = open();
    const QString first = e->audioFile()->path();
    // The directory exists but holds no audio that could be opened, so the editor must refuse it
    // and keep its present source.
    EXPECT_FALSE(e->reassignFile(OVLFileRef::fileRefWithPath(plat::test::scratchDir())));
    EXPECT_EQ(e->audioFile()->path(), first);
    EXPECT_TRUE(e->reassignFile(OVLFileRef::fileRefWithPath(positionWav(5000))));
    EXPECT_EQ(e->totalSampleCount(), 5000);
    EXPECT_EQ(e->name(), QFileInfo(positionWav(5000)).fileName());
}

TEST_F(FileEditorTest, UndoOfACropBringsBackTheRegionsTheFencesTookIn)
{
    struct Case {
        const char *name;
        std::vector<std::tuple<int64_t, int64_t, uint32_t>> before; // besides the fences
    };
    const Case cases[] = {
        {"a cut the first fence grows over", {{1000, 1999, R::kTypeRemoved}}},
        {"a cut the last fence grows over", {{16000, 16999, R::kTypeRemoved}}},
        {"cuts at both ends", {{1000, 1999, R::kTypeRemoved}, {16000, 16999, R::kTypeRemoved}}},
        {"a silence under the first fence", {{1000, 1999, R::kTypeSilenced}}},
        {"nothing else", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto undo = std::make_shared<plat::UndoManager>();
        auto e = openFenced(undo);
        for (const auto &[index, end, type] : c.before)
            ASSERT_TRUE(e->addSkippedRegion(region(index, end, type, 50)));
        // Each region gets a fade of 50, so the exact comparison after the undo also covers the
        // fade lengths.
        std::vector<R::Ptr> before;
        for (const auto &r : e->skippedRegions())
            before.push_back(r->copy());
        const int64_t length = e->totalLengthVisible(false);
        const auto read = readAll(*e, 4096);

        undo->beginUndoGrouping();
        // The first fence grows to 0...1499 and meets the cut 1000...1999 halfway; the last one
        // grows from 15001 and takes in the cut at 16000 whole.
        e->cropToRegion(R(1500, 15000));
        undo->endUndoGrouping();
        const auto cropped = shape(e->skippedRegions());
        // An upper bound and not an exact length: where the cut at 1000 reaches into the kept
        // span, its frames 1500...1999 stay removed, which leaves 13001 instead of 13501.
        EXPECT_LE(e->totalLengthVisible(false), 15000 - 1500 + 1);

        ASSERT_TRUE(undo->undo());
        EXPECT_EQ(e->totalLengthVisible(false), length);
        ASSERT_EQ(e->skippedRegions().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(e->skippedRegions()[i]->isEqualtoRegion(*before[i])) << i;
        // The read before the crop ran to the end, so without this the second one would deliver
        // nothing.
        e->resetOutOfAudio();
        EXPECT_TRUE(sameFrames(readAll(*e, 4096), read));
        // Redo has to arrive at the same merged list as the crop did, although the regions it took
        // in have just been put back.
        ASSERT_TRUE(undo->redo());
        EXPECT_EQ(shape(e->skippedRegions()), cropped);
    }
}

// Each row: the regions added in order (after the fences), and the list they leave.
TEST_F(FileEditorTest, EditsOfOneKindNeverChangeTheOtherKind)
{
    using Shape = std::vector<std::tuple<int64_t, int64_t, uint32_t>>;
    constexpr uint32_t cut = R::kTypeRemoved, quiet = R::kTypeSilenced;
    // First frame of the repaired end fence, which covers this frame and the next.
    const int64_t last = kFrames - 2;
    struct Case {
        const char *name;
        Shape added, want;
    };
    // Where the kinds overlap, the later edit wins its frames and the older region is shortened,
    // split or replaced: a cut 1500...1999 splits the silence 1000...2999 in three, and a silence
    // from 2500 shortens the cut 1000...2999 to 1000...2499. The fence is the exception: a silence
    // asked for at 0...500 begins at 1.
    const Case cases[] = {
        {"a cut just after a silence", {{1000, 1999, quiet}, {2000, 2999, cut}},
         {{0, 0, cut}, {1000, 1999, quiet}, {2000, 2999, cut}, {last, last + 1, cut}}},
        {"a cut just before a silence", {{2000, 2999, quiet}, {1000, 1999, cut}},
         {{0, 0, cut}, {1000, 1999, cut}, {2000, 2999, quiet}, {last, last + 1, cut}}},
        {"a silence just after a cut", {{1000, 1999, cut}, {2000, 2999, quiet}},
         {{0, 0, cut}, {1000, 1999, cut}, {2000, 2999, quiet}, {last, last + 1, cut}}},
        {"a cut inside a silence", {{1000, 2999, quiet}, {1500, 1999, cut}},
         {{0, 0, cut}, {1000, 1499, quiet}, {1500, 1999, cut}, {2000, 2999, quiet}, {last, last + 1, cut}}},
        {"a silence over the end of a cut", {{1000, 2999, cut}, {2500, 3499, quiet}},
         {{0, 0, cut}, {1000, 2499, cut}, {2500, 3499, quiet}, {last, last + 1, cut}}},
        {"a silence over a whole cut", {{1000, 1999, cut}, {500, 2499, quiet}},
         {{0, 0, cut}, {500, 2499, quiet}, {last, last + 1, cut}}},
        {"a silence next to the first fence", {{1, 500, quiet}}, {{0, 0, cut}, {1, 500, quiet}, {last, last + 1, cut}}},
        {"a silence over the first fence", {{0, 500, quiet}}, {{0, 0, cut}, {1, 500, quiet}, {last, last + 1, cut}}},
        {"cuts next to each other still join", {{1000, 1999, cut}, {2000, 2999, cut}},
         {{0, 0, cut}, {1000, 2999, cut}, {last, last + 1, cut}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto undo = std::make_shared<plat::UndoManager>();
        auto e = openFenced(undo);
        std::vector<Shape> steps{shape(e->skippedRegions())};
        for (const auto &[index, end, type] : c.added) {
            // One addition can change several regions, as a split does. Grouping it lets each undo
            // go back exactly one entry in steps.
            undo->beginUndoGrouping();
            ASSERT_TRUE(e->addSkippedRegion(region(index, end, type)));
            undo->endUndoGrouping();
            steps.push_back(shape(e->skippedRegions()));
        }
        EXPECT_EQ(shape(e->skippedRegions()), c.want);
        // What plays: silenced frames as zeros, cut ones not at all.
        std::vector<int> want;
        // Built from the wanted list, fences included, so this checks the reader against the table
        // even if the editor's list were wrong.
        for (int f = 1; f < last; ++f) {
            bool removed = false, silent = false;
            for (const auto &[index, end, type] : c.want)
                if (f >= index && f <= end)
                    (type == cut ? removed : silent) = true;
            if (!removed)
                want.push_back(silent ? -1 : f);
        }
        EXPECT_TRUE(sameFrames(readAll(*e, 1000), want));
        // Walks back through the saved shapes, so a wrong intermediate state is caught even when
        // the first and last lists are right.
        for (size_t i = steps.size() - 1; i > 0; --i) {
            ASSERT_TRUE(undo->undo());
            EXPECT_EQ(shape(e->skippedRegions()), steps[i - 1]);
        }
    }
}

// A 44-byte WAV and a CAF without frames: both open as empty documents.
TEST_F(FileEditorTest, ASourceWithoutFramesOpensEmpty)
{
    const QString wav = plat::test::scratchDir() + "/empty.wav";
    ASSERT_TRUE(plat::test::writeWav16(wav, 44100, 2, {}));
    // 44 bytes is the header alone, which confirms that the file really has no samples.
    ASSERT_EQ(QFileInfo(wav).size(), 44);
    const QString caf = plat::test::scratchDir() + "/empty.caf";
    // A file left by an earlier run must not stand in for the one sox is about to write.
    QFile::remove(caf);
    ASSERT_TRUE(plat::test::runTool("sox", {wav, caf}));
    for (const QString &path : {wav, caf}) {
        SCOPED_TRACE(path.toStdString());
        // Both the plain editor and the movie editor have to cope with a source of no frames.
        for (bool movie : {false, true}) {
            std::shared_ptr<OVLAudioFileEditor> e;
            if (movie)
                e = QVFileEditor::initWithPath(path);
            else
                e = OVLAudioFileEditor::initWithPath(path);
            ASSERT_TRUE(e);
            // With no frames there is nothing to fence, so the repair must leave the list empty
            // instead of adding regions outside the source.
            e->repairEdits();
            EXPECT_EQ(e->totalSampleCount(), 0);
            EXPECT_TRUE(e->skippedRegions().empty());
            EXPECT_EQ(e->totalLengthVisible(false), 0);
            e->getReadyForExtraction();
            EXPECT_TRUE(readAll(*e, 512).empty());
            // Playback is refused with an error code, and the editor must not be left in a playing
            // state.
            EXPECT_NE(e->playRegion(nullptr), 0);
            EXPECT_FALSE(e->isPlaying());
        }
    }
}
