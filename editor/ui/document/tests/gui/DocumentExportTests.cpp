// The document's export queue, split and Save As over a library double in a scratch folder, with
// real files checked by ffmpeg and soxi. The source encodes its own positions (left: the frame's
// low 15 bits, right: the rest), so every piece names the source frames it holds.
#include "QVAudioFileEditor.h"

#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLSplitOptionsSheetController.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"

#include "FourCC.h"
#include "PropertyList.h"
#include "TestSupport.h"
#include "UndoManager.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <tuple>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using R = OVLAudioRegion;
// Sources are written at this rate, so seconds times kRate gives a frame position: 2 s is frame
// 88200.
constexpr int kRate = 44100;

// What the library's progress sheet is told, and its buttons.
struct ProgressState {
    // begun and dismissed are counters rather than flags, so a run that opens or ends its sheet
    // twice fails the tests that expect exactly 1.
    int begun = 0, dismissed = 0;
    bool up = false;
    std::vector<float> progress;
    // Read by the same index as progress in the progress test, so a report of progress needs a
    // time remaining pushed along with it.
    std::vector<double> remaining;
    QString message;
    // Holds the callback while the sheet is up. It is called with 0 for Cancel and 1 for a normal
    // end, and is empty afterwards.
    std::function<void(int)> didEnd;
    void cancel()
    {
        up = false;
        // The callback is moved out before it is called, so a dismiss() or a second cancel() from
        // inside it finds nothing to call and the end is reported once.
        if (auto f = std::exchange(didEnd, nullptr))
            f(0);
    }
};

// The sheet object belongs to whoever asked the factory for it, so it writes all it is told into
// the shared state, which the test can still read after the sheet is gone.
class ProgressDouble : public OVLLibrary::ExportProgressSheet {
public:
    explicit ProgressDouble(std::shared_ptr<ProgressState> state) : mState(std::move(state)) {}
    void setMessage(const QString &message) override { mState->message = message; }
    void beginSheetForWindow(QObject *, std::function<void(int)> didEnd) override
    {
        ++mState->begun;
        mState->up = true;
        mState->didEnd = std::move(didEnd);
    }
    void setProgress(float p) override { mState->progress.push_back(p); }
    void setRate(float) override {}
    void setTimeRemaining(double s) override { mState->remaining.push_back(s); }
    void dismiss() override
    {
        // Counted even when cancel() has already used up the callback; in that case nothing is
        // called a second time.
        ++mState->dismissed;
        mState->up = false;
        if (auto f = std::exchange(mState->didEnd, nullptr))
            f(1);
    }

private:
    std::shared_ptr<ProgressState> mState;
};

// The answers a test gives in place of a user: it fills in name and location first, then calls
// didEnd with 1 to accept.
struct SaveAsState {
    QString name;
    OVLFileRef::Ptr location;
    std::function<void(int)> didEnd;
};

class SaveAsDouble : public OVLLibrary::SaveAsPanel {
public:
    explicit SaveAsDouble(std::shared_ptr<SaveAsState> state) : mState(std::move(state)) {}
    // Shows nothing and returns at once. The panel stays open, as far as the document can tell,
    // until the test calls the stored callback.
    void beginSheetForWindow(QObject *, std::function<void(int)> didEnd) override { mState->didEnd = std::move(didEnd); }
    QString name() const override { return mState->name; }
    OVLFileRef::Ptr location() const override { return mState->location; }
    // Dereferences the location, so a test must set it before the panel is accepted.
    QString path() const override { return QDir(mState->location->path()).filePath(mState->name); }

private:
    std::shared_ptr<SaveAsState> mState;
};

class DocumentExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment is set before the library and the document exist, so that whatever they
        // look up under these folders lands in the scratch folder and not in the user's own.
        const QString scratch = plat::test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (scratch + "/config").toUtf8());
        // Replaced tracks go to the trash: a private one.
        qputenv("XDG_DATA_HOME", (scratch + "/data").toUtf8());
        QDir().mkpath(scratch + "/data");
        // The counter gives each test of one process its own library folder, so files left by one
        // test cannot take names in the next.
        mRoot = scratch + "/export-library-" + QString::number(++sCounter);
        QDir().mkpath(mRoot + "/Pieces");
        mLibrary = OVLFolderLibraryDouble::create(mRoot);
        ASSERT_TRUE(mLibrary);
        // The factories capture the fixture and copy its shared state at the moment a sheet is
        // made. They must not be called once the fixture is gone, which is why TearDown takes the
        // library out of its shared place.
        mLibrary->setSheetFactories([this] { return std::make_unique<SaveAsDouble>(mSaveAs); },
                                    [this] { return std::make_unique<ProgressDouble>(mProgress); });
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override
    {
        // A test may have closed the document itself; the guarded pointer is then null and there
        // is nothing left to close.
        if (mDoc)
            mDoc->close();
        // The deletion asked for by close() is a posted event. It is delivered here, while the
        // shared library is still set, so the document is not destroyed after its library has been
        // taken away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        OVLLibrary::setSharedLibrary(nullptr);
    }

    // A track whose frame f holds f (left: low 15 bits, right: the rest), opened in a document.
    void open(double seconds)
    {
        const int frames = int(seconds * kRate);
        std::vector<int16_t> samples;
        samples.reserve(size_t(frames) * 2);
        for (int f = 0; f < frames; ++f) {
            // Frame 100000 is 3 * 32768 + 1696, so it is stored as left 1696, right 3. Using 15
            // bits keeps the left sample from going negative.
            samples.push_back(int16_t(f & 0x7fff));
            samples.push_back(int16_t(f >> 15));
        }
        mSource = mRoot + "/Take.original.wav";
        ASSERT_TRUE(plat::test::writeWav16(mSource, kRate, 2, samples));
        // Held through a QPointer and not deleted by the fixture: close() leads to the document's
        // own deferred deletion, which sets mDoc to null.
        mDoc = new QVAudioFileEditor(mSource, std::nullopt);
        ASSERT_TRUE(mDoc->audioFileEditor());
        mDoc->showWindows();
        // Loading goes on after the window is shown. The engine's regions are touched only once it
        // has finished.
        ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->isLoading(); }, 60s));
        // Comes before the loop over the skipped regions, so the regions it leaves behind have
        // their fades turned off too.
        mDoc->audioFileEditor()->repairEdits();
        // Without fades every kept frame comes out as the source holds it.
        for (const auto &r : engine()->skippedRegions())
            r->setFadeEnabled(false);
    }
    // A plain pointer for use within one statement or while the document is open. A test that
    // closes the document takes a weak pointer to the engine instead.
    QVFileEditor *engine() const { return mDoc->audioFileEditor().get(); }
    // Both ends are inclusive: cut(20000, 29999) removes 10000 frames. Positions are those of the
    // source, not of the edited timeline.
    void cut(int64_t from, int64_t to)
    {
        auto r = R::regionAtIndex(from, to);
        r->setFadeEnabled(false);
        ASSERT_TRUE(engine()->addSkippedRegion(r));
        // Goes over all the skipped regions again and not just the new one, so whatever set the
        // engine holds after the addition has no fades and kept frames stay bit-exact.
        for (const auto &s : engine()->skippedRegions())
            s->setFadeEnabled(false);
    }
    OVLFileRef::Ptr pieces() const { return OVLFileRef::fileRefWithPath(mRoot + "/Pieces"); }
    // Starts the queue as the end of a sheet does and waits for the run to end.
    bool runQueue()
    {
        // Waits for the document and the engine both, since either may still be busy when the
        // other has finished. Returns false if that takes longer than 120 s.
        mDoc->windowDidEndSheet();
        return plat::test::runUntil([&] { return !mDoc->exportInProgress() && !engine()->isExporting(); }, 120s);
    }
    // Starts a run that exports the whole edited recording to path as AAC, long enough to be
    // looked at while it writes.
    void exportWholeAsAAC(const QString &path)
    {
        // The three lists run in parallel: region, path and settings of one entry. The null region
        // stands for the whole edited recording.
        mDoc->exportRegions({QVariant()}, {path},
                            {QVariantMap{{"fileType", plat::fourcc("m4af")},
                                         {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0},
                                                                         {"mFormatID", kAudioFormatMPEG4AAC},
                                                                         {"mChannelsPerFrame", 2},
                                                                         {"mFramesPerPacket", 1024},
                                                                         {"bitRate", 128000}}}}});
        // Starts the run and returns while it is still going, unlike runQueue(), so the caller can
        // look at the folder or try an edit in the middle of it.
        mDoc->windowDidEndSheet();
    }
    QStringList queuedNames() const
    {
        QStringList names;
        for (const QString &p : mDoc->exportPaths())
            names << QFileInfo(p).fileName();
        return names;
    }
    QMessageBox *alert() const
    {
        // A closed box can remain a child of the window until its deletion is delivered, so
        // visibility decides, not mere existence.
        for (QMessageBox *box : mDoc->window()->findChildren<QMessageBox *>())
            if (box->isVisible())
                return box;
        return nullptr;
    }
    void dismissAlerts() const
    {
        for (QMessageBox *box : mDoc->window()->findChildren<QMessageBox *>())
            box->close();
        // Delivers the deletions at once, so that a later alert() can find only a box raised after
        // this point.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QVariantMap metaOf(const QString &path) const
    {
        // The library keeps its data on a track in a property list beside it, named after the
        // track's base name. What tests look at lies under its "User" key.
        const QString meta = QFileInfo(path).path() + "/" + OVLLibrary::baseNameOfName(QFileInfo(path).fileName()) +
                             ".meta.plist";
        // A value that is no map turns into an empty map here. A caller that must tell an empty
        // entry from an absent one has to check its type as well.
        return plat::readPropertyListFile(meta).toMap().value("User").toMap();
    }

    // The source positions of a file's frames.
    static std::vector<int> positions(const QString &path)
    {
        QByteArray raw;
        // Decodes to interleaved 16-bit stereo. The positions survive only in lossless files; the
        // AAC tests compare lengths instead.
        EXPECT_TRUE(plat::test::runTool("ffmpeg", {"-v", "error", "-i", path, "-f", "s16le", "-acodec", "pcm_s16le",
                                                   "-ac", "2", "-"},
                                        &raw));
        std::vector<int> out;
        const auto *s = reinterpret_cast<const int16_t *>(raw.constData());
        // Undoes the encoding of open(): left 1696 and right 3 give 1696 | (3 << 15), which is
        // 100000. The bound counts 16-bit samples, so a last sample without its partner is
        // dropped.
        for (qsizetype i = 0; i + 1 < raw.size() / 2; i += 2)
            out.push_back(int(uint16_t(s[i])) | (int(s[i + 1]) << 15));
        return out;
    }
    // The length the container states, in frames (its time base is the sample rate).
    static qint64 statedFrames(const QString &path)
    {
        QByteArray out;
        // Asks for the bare number of the first audio stream, without a key or section name around
        // it.
        EXPECT_TRUE(plat::test::runTool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                    "stream=duration_ts", "-of", "csv=p=0", path},
                                        &out));
        // Output that is not a number becomes 0, which then fails the caller's comparison of
        // lengths.
        return out.trimmed().toLongLong();
    }
    // The frames the whole edited recording holds: 1 ... count - 3 once the end regions are
    // in place, less the cuts.
    static std::vector<int> edited(int frames, const std::vector<std::pair<int, int>> &cuts)
    {
        std::vector<int> out;
        // For 12 s, 529200 frames, this runs from 1 to 529197. Cutting 88200 of them leaves
        // 440997, three short of 10 s.
        for (int f = 1; f <= frames - 3; ++f) {
            bool removed = false;
            // The cuts' ends are inclusive, as in cut(). Overlapping cuts do no harm, since a
            // frame is merely marked as removed.
            for (const auto &[a, b] : cuts)
                removed = removed || (f >= a && f <= b);
            if (!removed)
                out.push_back(f);
        }
        return out;
    }
    static ::testing::AssertionResult sameFrames(const std::vector<int> &got, const std::vector<int> &want)
    {
        // The common part is compared before the lengths, so a frame lost in the middle is
        // reported at its place and not just as a wrong count. It also keeps a failure from
        // printing hundreds of thousands of numbers.
        const size_t n = std::min(got.size(), want.size());
        for (size_t i = 0; i < n; ++i)
            if (got[i] != want[i])
                return ::testing::AssertionFailure() << "at " << i << ": got " << got[i] << ", want " << want[i];
        if (got.size() != want.size())
            return ::testing::AssertionFailure() << "got " << got.size() << " frames, want " << want.size();
        return ::testing::AssertionSuccess();
    }

    static inline int sCounter = 0;
    QString mRoot, mSource;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    // Made anew with the fixture object, which GoogleTest constructs for each test, so counts do
    // not carry over from one test to the next.
    std::shared_ptr<ProgressState> mProgress = std::make_shared<ProgressState>();
    std::shared_ptr<SaveAsState> mSaveAs = std::make_shared<SaveAsState>();
    // Becomes null when the document deletes itself, which TearDown and the closing test rely on.
    QPointer<QVAudioFileEditor> mDoc;
};

TEST_F(DocumentExport, SplitByDurationLaysPiecesOverTheEditedAudio)
{
    // 12 s with 2 s cut out: 10 s of edited audio (less the three frames of the end regions).
    ASSERT_NO_FATAL_FAILURE(open(12));
    cut(2 * kRate, 4 * kRate - 1);
    const std::vector<int> want = edited(12 * kRate, {{2 * kRate, 4 * kRate - 1}});
    struct Case {
        double seconds;
        QStringList names;
    };
    // The edited audio is 440997 frames. Pieces of 4 s are 176400 frames, so two full ones and a
    // rest. Pieces of 5 s are 220500, so the second holds 220497 and nothing remains for a third.
    // The last name still says 0.10 although the audio ends three frames before 10 s.
    const Case cases[] = {
        {4, {"Take_0.00-0.04.mov", "Take_0.04-0.08.mov", "Take_0.08-0.10.mov"}},
        {5, {"Take_0.00-0.05.mov", "Take_0.05-0.10.mov"}}, // no empty third piece
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        // Files and progress counts start afresh for each case. The state is assigned in place and
        // not replaced by a new object, so a sheet that still holds the pointer shares the reset
        // counts.
        QDir(mRoot + "/Pieces").removeRecursively();
        QDir().mkpath(mRoot + "/Pieces");
        *mProgress = ProgressState();
        // Given no name, the pieces are called after the source, Take.original.wav, without its
        // extensions.
        ASSERT_TRUE(mDoc->splitOnDuration(c.seconds, pieces(), QString()));
        EXPECT_EQ(queuedNames().join(", ").toStdString(), c.names.join(", ").toStdString());
        ASSERT_TRUE(runQueue());
        EXPECT_EQ(mProgress->begun, 1);
        EXPECT_EQ(mProgress->dismissed, 1);
        EXPECT_FALSE(alert());
        ASSERT_EQ(mDoc->exportedFileRefs().size(), size_t(c.names.size()));
        std::vector<int> all;
        // The pieces are read in order and joined, so the comparison after the loop covers gaps,
        // overlaps and order at the seams as well as each piece's content.
        for (int i = 0; i < c.names.size(); ++i) {
            const QString path = mRoot + "/Pieces/" + c.names[i];
            SCOPED_TRACE(c.names[i].toStdString());
            ASSERT_TRUE(QFileInfo::exists(path));
            const qint64 samples = statedFrames(path);
            // Full pieces are exact to the frame, even across the cut: the first 4 s piece takes
            // frames 1 to 88199 and goes on from 176400 to 264600. The last piece is whatever
            // remains.
            if (i + 1 < c.names.size()) {
                EXPECT_EQ(samples, qint64(c.seconds * kRate));
            }
            const auto part = positions(path);
            // The length the container states must match what really decodes, or a player would
            // stop early or run past the end.
            EXPECT_EQ(qint64(part.size()), samples);
            all.insert(all.end(), part.begin(), part.end());
            const QVariantMap meta = metaOf(path);
            const QVariant duration = meta.value("AudioFileEditorSettings").toMap().value("duration");
            EXPECT_EQ(duration.typeId(), QMetaType::Double);
            EXPECT_NEAR(duration.toDouble(), double(samples) / kRate, 1e-3);
            // Checked before isEmpty(), since a missing entry would also convert to an empty map.
            EXPECT_EQ(meta.value("CachedEditorSettings").typeId(), QMetaType::QVariantMap);
            EXPECT_TRUE(meta.value("CachedEditorSettings").toMap().isEmpty());
            EXPECT_FALSE(meta.value("Description").toString().isEmpty());
        }
        EXPECT_TRUE(sameFrames(all, want));
    }
}

TEST_F(DocumentExport, SplitOptionsWithoutAPieceLengthAlertAndQueueNothing)
{
    // 2 s is enough, because no piece is written: the test looks at the queue and the alerts.
    ASSERT_NO_FATAL_FAILURE(open(2));
    // A size above the estimate: one piece.
    ASSERT_TRUE(mDoc->splitOnSize(4294967295u, pieces(), "Big"));
    EXPECT_EQ(mDoc->exportPaths().size(), 1);
    // Replacing the queue with empty lists clears it, so the cases below start from nothing
    // queued.
    mDoc->exportRegions({}, {}, {});
    struct Case {
        const char *name;
        std::function<bool()> split;
    };
    // Not-a-number compares false with everything, so a plain test for zero or less would let it
    // through. Half a frame is positive but would round down to a piece of no length.
    const Case cases[] = {
        {"size 0", [&] { return mDoc->splitOnSize(0, pieces(), "x"); }},
        {"duration 0", [&] { return mDoc->splitOnDuration(0, pieces(), "x"); }},
        {"negative duration", [&] { return mDoc->splitOnDuration(-5, pieces(), "x"); }},
        {"not a number", [&] { return mDoc->splitOnDuration(std::nan(""), pieces(), "x"); }},
        {"below one frame", [&] { return mDoc->splitOnDuration(0.5 / kRate, pieces(), "x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.split());
        EXPECT_TRUE(mDoc->exportPaths().isEmpty());
        EXPECT_TRUE(alert());
        // Without this, the alert of one case would satisfy the check of the next.
        dismissAlerts();
    }
    // Everything cut: an estimate of 0 gives no piece length either.
    cut(1, 2 * kRate - 3);
    // 2 s is 88200 frames, of which the end regions leave 1 to 88197. The cut above takes exactly
    // those, so nothing is left to split although both lengths asked for below are valid.
    ASSERT_EQ(engine()->estimatedFileSize(), 0u);
    for (const auto &split : {std::function<bool()>([&] { return mDoc->splitOnSize(1048576, pieces(), "x"); }),
                              std::function<bool()>([&] { return mDoc->splitOnDuration(1, pieces(), "x"); })}) {
        EXPECT_FALSE(split());
        EXPECT_TRUE(alert());
        EXPECT_TRUE(mDoc->exportPaths().isEmpty());
        dismissAlerts();
    }
}

TEST_F(DocumentExport, SplitAtMarkersNamesPiecesAfterThem)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    // 88199 for 2 s, the last frame of the source. The audio kept ends two frames earlier, at
    // 88197, which is where the last span below ends.
    const int64_t last = engine()->absoluteTotalRegion()->length() - 1;
    const auto marker = [](const QString &name, int64_t at, bool selected = false) {
        auto m = OVLAudioMarker::markerWithName(name, at);
        m->setSelected(selected);
        return m;
    };
    struct Case {
        const char *what;
        OVLAudioEditor::Markers markers;
        bool selectedOnly;
        QStringList names;
    };
    // Audio before the first marker becomes a piece called "split"; a marker at 0 leaves none, and
    // one on the last frame starts none. A slash turns into a dash and a repeated name gets a
    // number. With selected markers only, Two is passed over and the piece of One runs on to
    // Three.
    const Case cases[] = {
        {"none", {}, false, {}},
        {"at both ends", {marker("Intro", 0), marker("End", last)}, false, {"Take_Intro.mov"}},
        {"none at 0, a repeated name",
         {marker("Verse", 10000), marker("Verse", 30000)},
         false,
         {"Take_split.mov", "Take_Verse.mov", "Take_Verse 1.mov"}},
        {"a name with a slash, an empty name", {marker("a/b", 0), marker("", 20000)}, false,
         {"Take_a-b.mov", "Take_.mov"}},
        {"selected only", {marker("One", 5000, true), marker("Two", 9000), marker("Three", 20000, true)}, true,
         {"Take_split.mov", "Take_One.mov", "Take_Three.mov"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine()->setMarkers(c.markers);
        // Clears the previous case's entries, so the names compared below come from this call
        // alone.
        mDoc->exportRegions({}, {}, {});
        // The result tells whether anything was queued. Without markers it is false and the queue
        // stays empty.
        EXPECT_EQ(mDoc->splitWithMarkers(c.selectedOnly, pieces(), "Take"), !c.names.isEmpty());
        EXPECT_EQ(queuedNames().join(", ").toStdString(), c.names.join(", ").toStdString());
    }

    // Run the repeated names through: the pieces hold the spans between the markers.
    engine()->setMarkers(cases[2].markers);
    // The markers were taken from the table by position, so a case inserted before the third one
    // changes what runs here, and the spans below would have to follow.
    ASSERT_TRUE(mDoc->splitWithMarkers(false, pieces(), "Take"));
    ASSERT_TRUE(runQueue());
    // Inclusive source frames: 9999 in the first piece, 20000 in the second and 58198 in the
    // third. A marker's frame belongs to the piece that starts there.
    const std::vector<std::pair<QString, std::pair<int, int>>> spans = {
        {"Take_split.mov", {1, 9999}}, {"Take_Verse.mov", {10000, 29999}}, {"Take_Verse 1.mov", {30000, int(last) - 2}}};
    for (const auto &[name, span] : spans) {
        SCOPED_TRACE(name.toStdString());
        const QString path = mRoot + "/Pieces/" + name;
        const auto got = positions(path);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), span.first);
        EXPECT_EQ(got.back(), span.second);
        // With the first and last frame checked above, the count shows that nothing between them
        // is lost or doubled.
        EXPECT_EQ(got.size(), size_t(span.second - span.first + 1));
        EXPECT_TRUE(metaOf(path).value("CachedEditorSettings").toMap().isEmpty());
    }
}

TEST_F(DocumentExport, ASplitIntoTakenNamesGetsFreeOnesAndOverwritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    // The name the split will want: 2 s divided into pieces of 5 s gives a single piece,
    // 0.00-0.02.
    QFile taken(mRoot + "/Pieces/Take_0.00-0.02.mov");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep");
    taken.close();
    // The clash is with a file on disk, and the piece gets " 2". Two equal names within one queue
    // are told apart differently, as the " 1" of the marker test shows.
    ASSERT_TRUE(mDoc->splitOnDuration(5, pieces(), "Take"));
    ASSERT_TRUE(runQueue());
    QFile check(taken.fileName());
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo::exists(mRoot + "/Pieces/Take_0.00-0.02 2.mov"));
}

TEST_F(DocumentExport, AFailedEntryEndsTheRunAndEmptiesTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    // A regular file used as a folder makes the first entry fail whatever the user's rights are,
    // which a read-only folder would not do for root.
    QFile notAFolder(mRoot + "/Pieces/file");
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    // The second entry could be written without trouble, so its absence at the end shows that the
    // run stopped at the first failure.
    mDoc->exportRegions({QVariant(), QVariant()}, {notAFolder.fileName() + "/a.mov", mRoot + "/Pieces/b.mov"}, {});
    ASSERT_TRUE(runQueue());
    QMessageBox *box = alert();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->text().startsWith("Unexpected error: ")) << box->text().toStdString();
    EXPECT_TRUE(mDoc->exportPaths().isEmpty());
    EXPECT_FALSE(mDoc->exportInProgress());
    EXPECT_EQ(mProgress->dismissed, 1);
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/Pieces/b.mov"));
    // The end of the progress sheet starts nothing again.
    dismissAlerts();
    // This call starts whatever is queued, as runQueue() uses it. A queue left filled by the
    // failure would begin exporting again here.
    mDoc->windowDidEndSheet();
    EXPECT_FALSE(engine()->isExporting());
}

TEST_F(DocumentExport, CancelStopsTheWholeSplit)
{
    ASSERT_NO_FATAL_FAILURE(open(12));
    ASSERT_TRUE(mDoc->splitOnDuration(1, pieces(), "Take"));
    const QStringList queued = mDoc->exportPaths();
    // Pieces of 1 s out of 12 s leave plenty of entries waiting when the first is stopped.
    ASSERT_GE(queued.size(), 10);
    // Called directly because runQueue() would wait for the end, and the run has to be caught in
    // the middle.
    mDoc->windowDidEndSheet();
    ASSERT_TRUE(mProgress->up);
    ASSERT_TRUE(engine()->isExporting());
    const QString first = queued.first();
    // Ends the sheet with 0. The queue must be empty as soon as this returns, while the engine may
    // take longer to stop, hence the wait further down.
    mProgress->cancel();
    EXPECT_TRUE(mDoc->exportPaths().isEmpty());
    ASSERT_TRUE(plat::test::runUntil([&] { return !engine()->isExporting(); }, 60s));
    // Lets anything posted at the engine's end run first, so a late start of the next piece or a
    // late alert would be seen by the checks.
    plat::test::processPendingEvents();
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(QDir(mRoot + "/Pieces").entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(mDoc->exportInProgress());
    EXPECT_FALSE(alert());
}

// Closing the document while its split runs cancels the run: nothing half-written stays, the
// engine finishes its export after the document has gone, and nothing crashes.
TEST_F(DocumentExport, ClosingTheDocumentDuringARunLeavesNoPartOfIt)
{
    ASSERT_NO_FATAL_FAILURE(open(12));
    ASSERT_TRUE(mDoc->splitOnDuration(1, pieces(), "Take"));
    mDoc->windowDidEndSheet();
    ASSERT_TRUE(engine()->isExporting());
    // Held weakly so that the test does not keep the engine alive itself. The lock below may fail,
    // which counts as finished.
    const std::weak_ptr<QVFileEditor> engineOf = mDoc->audioFileEditor();
    mDoc->close();
    ASSERT_TRUE(plat::test::runUntil([&] {
        // Deferred deletions are delivered by hand in each round, since the document goes away by
        // one and ordinary event processing need not deliver it here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return mDoc.isNull();
    }, 10s));
    ASSERT_TRUE(plat::test::runUntil([&] {
        const auto engine = engineOf.lock();
        return !engine || !engine->isExporting();
    }, 60s));
    plat::test::processPendingEvents();
    // Hidden files are listed too, because an export in progress is kept under a name that starts
    // with a dot.
    EXPECT_TRUE(QDir(mRoot + "/Pieces").entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(mRoot + "/Pieces").entryList(QDir::Files | QDir::Hidden).join(", ").toStdString();
}

// An export grows under a private name and takes its own only once whole: a run killed half-way
// never leaves a playable part under the name of a finished export. What such a run left goes at
// the next export into the folder; a running process's part stays.
TEST_F(DocumentExport, AnExportTakesItsNameOnlyWhenWholeAndAKilledRunsPartGoes)
{
    ASSERT_NO_FATAL_FAILURE(open(30));
    const QString folder = mRoot + "/Pieces";
    // The names carry a process id. This one belongs to a process that has ended, so the part
    // counts as abandoned.
    const QString ended = ".qv-copy-" + QString::number(plat::test::endedProcessId()) + "-0-Ed Take.wav";
    // The parent process is certainly running while the test does, and it is not the test itself,
    // so this stands for another program's export in progress.
    const QString busy = ".qv-copy-" + QString::number(::getppid()) + "-0-Ed Take.wav";
    for (const QString &name : {ended, busy}) {
        QFile part(folder + "/" + name);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(QByteArray(4096, 'a'));
    }
    // The folder's files but the meta lists the library writes beside what it is given.
    auto entries = [&] {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name).filter(QRegularExpression("\\.(wav|m4a)$"));
    };
    const QString final = folder + "/whole.m4a";
    exportWholeAsAAC(final);
    ASSERT_TRUE(engine()->isExporting());
    // Taken straight after the start, without turning the event loop. The abandoned part must be
    // gone and the new one created by the time the start returns.
    const QStringList during = entries();
    EXPECT_FALSE(during.contains("whole.m4a")) << during.join(", ").toStdString();
    EXPECT_FALSE(during.contains(ended)) << "a killed run's part goes";
    EXPECT_TRUE(during.contains(busy)) << "a running process's part stays";
    // The new part carries this process's id, a number and the final name after its hidden prefix.
    // Exactly one must exist.
    const QStringList growing = during.filter(QRegularExpression(
        "^\\.qv-copy-" + QString::number(::getpid()) + "-\\d+-whole\\.m4a$"));
    EXPECT_EQ(growing.size(), 1) << during.join(", ").toStdString();

    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->exportInProgress() && !engine()->isExporting(); }, 120s));
    EXPECT_FALSE(alert());
    // The growing part has turned into whole.m4a and not been left beside it. Listing by name puts
    // the dot file first.
    EXPECT_EQ(entries(), (QStringList{busy, "whole.m4a"}));
    // AAC is written in packets of 1024 frames, so the length may be off by up to two packets
    // where a lossless piece would be exact.
    EXPECT_NEAR(double(statedFrames(final)), double(30 * kRate - 4), 2048.0);
    ASSERT_EQ(mDoc->exportedFileRefs().size(), 1u);
    EXPECT_EQ(mDoc->exportedFileRefs().front()->path(), final);
}

// A file that took the name while the export ran is never replaced: the export takes the next
// free one.
TEST_F(DocumentExport, AFileThatTookTheNameMeanwhileIsKept)
{
    ASSERT_NO_FATAL_FAILURE(open(20));
    const QString folder = mRoot + "/Pieces";
    exportWholeAsAAC(folder + "/whole.m4a");
    ASSERT_TRUE(engine()->isExporting());
    QFile other(folder + "/whole.m4a");
    // NewOnly fails if the file exists, so this also shows that the running export has not yet
    // taken its name.
    ASSERT_TRUE(other.open(QIODevice::NewOnly | QIODevice::WriteOnly));
    other.write("someone else's");
    other.close();
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->exportInProgress() && !engine()->isExporting(); }, 120s));
    EXPECT_FALSE(alert());
    QFile check(other.fileName());
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("someone else's"));
    // The hidden pattern would also match a part left behind, so the list proves that both files
    // are there and nothing else of the export is.
    EXPECT_EQ(QDir(folder).entryList({"*.m4a", ".*.m4a"}, QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"whole 2.m4a", "whole.m4a"}));
    // More than 19 s of the 20 s source: the file under the other name is the full export and not
    // a cut-off one.
    EXPECT_GT(statedFrames(folder + "/whole 2.m4a"), 19 * kRate);
}

TEST_F(DocumentExport, ProgressRisesAndTimeRemainingStartsUnknown)
{
    ASSERT_NO_FATAL_FAILURE(open(12));
    // An AAC encode of the whole: long enough for several 0.2 s ticks on any machine.
    exportWholeAsAAC(mRoot + "/Pieces/whole.m4a");
    EXPECT_EQ(mProgress->begun, 1);
    // Called once by hand, so there is at least one report to check even if the encode ends before
    // the timer fires.
    mDoc->updateExportProgress(); // as the timer does
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->exportInProgress(); }, 120s));
    ASSERT_TRUE(QFileInfo::exists(mRoot + "/Pieces/whole.m4a"));
    ASSERT_FALSE(mProgress->progress.empty());
    for (size_t i = 0; i < mProgress->progress.size(); ++i) {
        // Equal values are allowed, a step back is not. The first value is compared with 0.
        EXPECT_GE(mProgress->progress[i], i ? mProgress->progress[i - 1] : 0.0f);
        EXPECT_LE(mProgress->progress[i], 1.0f);
        // Unknown (-1) until a rate is known, never another negative figure.
        EXPECT_TRUE(mProgress->remaining[i] == -1.0 || mProgress->remaining[i] >= 0) << mProgress->remaining[i];
    }
    EXPECT_EQ(mProgress->dismissed, 1);
}

// While a run writes its files the engine reads the edit as it stands: no edit reaches the
// document, whatever asks for it: the keys the view takes itself, the Edit menu's items and
// their keys, Undo, and the mouse on a marker.
TEST_F(DocumentExport, NoEditReachesTheDocumentWhileARunWrites)
{
    // Long enough for the encode to outlast all the attempts below. The checks inside and after
    // the loop say so if it does not.
    ASSERT_NO_FATAL_FAILURE(open(90));
    cut(2 * kRate, 3 * kRate);
    const OVLAudioMarker::Ptr marker = engine()->markLocation(20 * kRate);
    ASSERT_TRUE(marker);
    // Undo must have something to take back, or the two attempts at it would pass without proving
    // anything.
    ASSERT_TRUE(engine()->undoManager()->canUndo());
    OVLAudioEditorView *view = mDoc->editorView();
    auto action = [&](const char *name) { return mDoc->window()->findChild<QAction *>(QString::fromLatin1(name)); };
    // Drops the marker's selection first, so that the delete keys act on the region. selectMarker
    // does the reverse.
    auto select = [&] {
        marker->setSelected(false);
        view->setSelectedRegion(R::regionAtIndexWithLength(5 * kRate, 2 * kRate));
    };
    auto selectMarker = [&] {
        view->setSelectedRegion(nullptr);
        marker->setSelected(true);
    };
    // The mouse's points in the view's bottom-left coordinates.
    auto mouse = [&](QEvent::Type type, QPointF bl) {
        // Qt counts y from the top and the view's rectangles from the bottom, so y is flipped by
        // the height: in a view 200 high, 30 from the bottom becomes 170.
        const QPointF pos(bl.x(), view->height() - bl.y());
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
        // A move carries no button of its own but keeps the left one in the held set, which is
        // what makes it a drag.
        QMouseEvent e(type, pos, view->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
        QApplication::sendEvent(view, &e);
    };
    struct Road {
        const char *name;
        std::function<void()> prepare, act;
    };
    // Each way in has a preparation that gives it something to act on. An attempt with nothing
    // selected would change nothing, run or no run.
    const Road roads[] = {
        {"Backspace on a selection", select, [&] { QTest::keyClick(view, Qt::Key_Backspace); }},
        {"Delete on a selection", select, [&] { QTest::keyClick(view, Qt::Key_Delete); }},
        {"Backspace on a marker", selectMarker, [&] { QTest::keyClick(view, Qt::Key_Backspace); }},
        {"Delete on a marker", selectMarker, [&] { QTest::keyClick(view, Qt::Key_Delete); }},
        {"Edit > Delete", select, [&] { action("delete:")->trigger(); }},
        {"Edit > Silence", select, [&] { action("silence:")->trigger(); }},
        {"Edit > Crop to Selection", select, [&] { action("cropToSelection:")->trigger(); }},
        {"Edit > Mark", [&] { view->setSelectedRegion(nullptr); }, [&] { action("mark:")->trigger(); }},
        {"Edit > Undo", select, [&] { action("undo:")->trigger(); }},
        {"the Undo key", select, [&] { QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier); }},
        {"a marker dragged", selectMarker, [&] {
             // The tag is looked up at the time of the attempt, since its place follows the marker
             // and the view's present layout.
             const QPointF tag = view->markerTagRect(*marker).center();
             mouse(QEvent::MouseButtonPress, tag);
             mouse(QEvent::MouseMove, tag + QPointF(40, 0));
             mouse(QEvent::MouseMove, tag + QPointF(80, 0));
             mouse(QEvent::MouseButtonRelease, tag + QPointF(80, 0));
         }},
        {"a marker's name opened with a double click", selectMarker, [&] {
             const QPointF tag = view->markerTagRect(*marker).center();
             // The order in which Qt delivers a real double click: press, release, double click,
             // release.
             mouse(QEvent::MouseButtonPress, tag);
             mouse(QEvent::MouseButtonRelease, tag);
             mouse(QEvent::MouseButtonDblClick, tag);
             mouse(QEvent::MouseButtonRelease, tag);
         }},
    };
    auto edit = [&] {
        // The marker's place and name are read from the marker itself as well as from the engine's
        // list, and the edited flag shows a change that would leave the data equal.
        return std::make_tuple(engine()->serializableRemovedRegions(), engine()->serializableMarkers(),
                               marker->location(), marker->name(), mDoc->isDocumentEdited());
    };
    // Taken after the cut and the marker were made, so those belong to the state that must not
    // change.
    const auto before = edit();

    exportWholeAsAAC(mRoot + "/Pieces/whole.m4a");
    // Keys and menu shortcuts go to the active window and the focused widget. Without this an
    // attempt could fail for want of focus and look like a refusal.
    QApplication::setActiveWindow(mDoc->window());
    view->setFocus();
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        road.prepare();
        // Checked right before each attempt, because an edit made after the run has ended is
        // allowed and would prove nothing.
        ASSERT_TRUE(mDoc->exportInProgress() && engine()->isExporting()) << "the run ended before every road was tried";
        road.act();
        plat::test::processPendingEvents();
        EXPECT_TRUE(edit() == before);
        // Opening the field for a marker's name changes no data yet, so the snapshot would miss
        // it.
        EXPECT_FALSE(view->markerNameField());
    }
    ASSERT_TRUE(mDoc->exportInProgress()) << "the run ended before every road was tried";

    // Once the run has ended, the same keys edit again.
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->exportInProgress() && !engine()->isExporting(); }, 120s));
    select();
    QTest::keyClick(view, Qt::Key_Backspace);
    // The counterpart of the loop: the same selection and key do change the edit now, so it was
    // the run that held them back.
    EXPECT_FALSE(edit() == before);
}

TEST_F(DocumentExport, ExportPanelExportsTheSelectionOrEverything)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    cut(20000, 29999);
    mDoc->showExportSaveSheet();
    auto *panel = mDoc->window()->findChild<QFileDialog *>("exportPanel");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    // The suffix the dialog adds when the user types a name without one.
    EXPECT_EQ(panel->defaultSuffix(), "wav");
    // Rejecting must queue nothing; the accepted cases below call the panel's handler directly
    // with the path a user would have chosen.
    panel->reject();
    EXPECT_TRUE(mDoc->exportPaths().isEmpty());

    // Nothing selected: the whole edited recording.
    mDoc->exportPanelDidEnd(1, mRoot + "/Pieces/all.wav");
    ASSERT_TRUE(runQueue());
    EXPECT_TRUE(sameFrames(positions(mRoot + "/Pieces/all.wav"), edited(2 * kRate, {{20000, 29999}})));
    // A selection on the view's timeline, across the cut.
    mDoc->editorView()->setSelectedRegion(mDoc->editorView()->relativeRegionWithAbsoluteRegion(*R::regionAtIndex(15000, 34999)));
    mDoc->exportPanelDidEnd(1, mRoot + "/Pieces/selection.wav");
    ASSERT_TRUE(runQueue());
    // Expected are frames 15000 to 19999 followed at once by 30000 to 34999.
    std::vector<int> want;
    for (int f = 15000; f < 35000; ++f)
        if (f < 20000 || f > 29999)
            want.push_back(f);
    EXPECT_TRUE(sameFrames(positions(mRoot + "/Pieces/selection.wav"), want));
}

// The panel opens in the folder of the last export, without one in the user's Music folder (never
// the program's working folder), with every column of its list whole.
TEST_F(DocumentExport, ExportPanelOpensWhereTheLastExportWentWithItsColumnsWhole)
{
    ASSERT_NO_FATAL_FAILURE(open(1));
    // Makes the working folder differ from both expected folders, so a panel that merely fell back
    // on it would be noticed.
    ASSERT_TRUE(QDir::setCurrent(mRoot));
    const QString music = QDir::homePath() + "/Music";
    ASSERT_TRUE(QDir().mkpath(music));
    const auto shown = [&](const QString &shot, bool listsAFile) {
        mDoc->showExportSaveSheet();
        // Guarded, because rejecting the dialog may lead to its deletion.
        QPointer<QFileDialog> panel = mDoc->window()->findChild<QFileDialog *>("exportPanel");
        if (!panel)
            return QString();
        // Kept outside the wait so that, after a timeout, the checks below can say by how many
        // pixels the last layout was short.
        int shortBy = 0, dateShortBy = 0, cellsShortBy = 0;
        // Fitted once the dialog is laid out: wait for it, and report what is still cut.
        plat::test::runUntil([&] {
            // The object name QFileDialog gives the detail list in its own, non-native dialog.
            auto *tree = panel->findChild<QTreeView *>("treeView");
            if (!tree || !tree->isVisible())
                return false;
            QHeaderView *header = tree->header();
            // Two digits for day, month and hour, so about as wide as a short date gets in the
            // user's locale.
            const QString date =
                QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(22, 58, 58)), QLocale::ShortFormat);
            // Above zero when the columns do not fit: their total width, room for the scroll bar
            // and both frame edges, less the tree's width. Columns of 620, a bar of 15 and edges
            // of 1 in a tree of 630 are 7 pixels short.
            shortBy = header->length() + tree->verticalScrollBar()->sizeHint().width() + 2 * tree->frameWidth() -
                      tree->width();
            dateShortBy = tree->fontMetrics().horizontalAdvance(date) - header->sectionSize(header->count() - 1);
            // The rows listed (size, kind) show whole too, once the folder's listing has come.
            cellsShortBy = 0;
            // The folder is listed in the background. Without rows the widths would look right
            // before there was anything to measure, so a folder known to hold a file must show one
            // first.
            if (listsAFile && tree->model()->rowCount(tree->rootIndex()) == 0)
                return false;
            // Starts after the name column, so a long file name does not count as cut off.
            for (int section = 1; section < header->count(); ++section)
                for (int row = 0; row < tree->model()->rowCount(tree->rootIndex()); ++row) {
                    const QString text = tree->model()->index(row, section, tree->rootIndex()).data().toString();
                    // The 8 pixels allow for the cell's margins around the text. The worst cell of
                    // the whole list is kept.
                    cellsShortBy = std::max(cellsShortBy, tree->fontMetrics().horizontalAdvance(text) + 8 -
                                                              header->sectionSize(section));
                }
            return shortBy <= 0 && dateShortBy <= 0 && cellsShortBy <= 0;
        }, 10s);
        EXPECT_LE(shortBy, 0) << "the columns are cut off by " << shortBy << " pixels";
        EXPECT_LE(dateShortBy, 0) << "the dates are cut off by " << dateShortBy << " pixels";
        EXPECT_LE(cellsShortBy, 0) << "a listed item's cell is cut off by " << cellsShortBy << " pixels";
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
        panel->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/%1.png").arg(shot));
        // Read while the dialog is certain to exist, before it is rejected.
        const QString folder = panel->directory().absolutePath();
        panel->reject();
        // Deletes the rejected panel now, so the next call finds the new one by its name and not
        // the old.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return folder;
    };
    mDoc->exportPanelDidEnd(1, mRoot + "/Pieces/all.wav");
    ASSERT_TRUE(runQueue());
    EXPECT_EQ(shown("export-panel-after-an-export", true), mRoot + "/Pieces");
    // That folder gone, as before any export.
    ASSERT_TRUE(QDir(mRoot + "/Pieces").removeRecursively());
    // With the remembered folder gone, the panel must fall back on Music and not on the folder's
    // parent or the working folder.
    EXPECT_EQ(shown("export-panel", false), music);
}

TEST_F(DocumentExport, SaveAsCopiesTheSourceWithTheSelectionAsItsEdits)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    // An unsaved edit, and a track of the same name in another case.
    engine()->undoManager()->beginUndoGrouping();
    cut(5000, 5999);
    engine()->undoManager()->endUndoGrouping();
    plat::test::processPendingEvents();
    const bool editedBefore = mDoc->isDocumentEdited();
    const auto regionsBefore = engine()->serializableRemovedRegions();
    // Differs from the new name, Copy, only in case. On a file system that tells the cases apart
    // it is a separate file, yet the library must treat it as the same track.
    QFile other(mRoot + "/Pieces/COPY.original.wav");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("the old track");
    other.close();
    // Source frames 10000 to 19999 on the view's timeline, where the earlier cut of 1000 frames
    // has moved them forward. The stored edits below must come out in source positions again.
    const auto selection = mDoc->editorView()->relativeRegionWithAbsoluteRegion(*R::regionAtIndex(10000, 19999));
    mDoc->editorView()->setSelectedRegion(selection);

    mSaveAs->name = "Copy";
    mSaveAs->location = pieces();
    mDoc->showSaveAsSheet();
    ASSERT_TRUE(mSaveAs->didEnd);
    // The callback is taken out of the state before it is called with 1, so a panel opened during
    // the call would not have its own callback wiped.
    std::exchange(mSaveAs->didEnd, nullptr)(1);

    const QString copy = mRoot + "/Pieces/Copy.original.wav";
    QFile a(copy), b(mSource);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    // The copy is byte for byte the source. The selection is not rendered into it but lives in the
    // stored edits alone.
    EXPECT_EQ(a.readAll(), b.readAll());
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/Pieces/COPY.original.wav"));
    // Its stored edits keep the selection only: everything before and after it is removed.
    const QVariantList edits = metaOf(copy).value("AudioFileEditorSettings").toMap().value("Edits").toList();
    // At least one removal before the selection and one after it. More may lie between, so the
    // first and last are the ones looked at.
    ASSERT_GE(edits.size(), 2);
    const auto first = R::regionWithDictionary(edits.first().toMap());
    const auto lastEdit = R::regionWithDictionary(edits.last().toMap());
    EXPECT_EQ(first->index(), 0);
    EXPECT_EQ(first->end(), 9999);
    // The selection ends at 19999, so the last removal starts one frame later; the first ends at
    // 9999, one before it begins.
    EXPECT_EQ(lastEdit->index(), 20000);
    // The open document is as it was, unsaved edits included.
    EXPECT_EQ(engine()->serializableRemovedRegions(), regionsBefore);
    EXPECT_EQ(mDoc->isDocumentEdited(), editedBefore);
    // Without this, the comparison above could hold with both values false and say nothing about
    // unsaved edits.
    EXPECT_TRUE(editedBefore);
    ASSERT_TRUE(mDoc->editorView()->selectedRegion());
    EXPECT_EQ(mDoc->editorView()->selectedRegion()->index(), selection->index());
    EXPECT_FALSE(alert());
}

TEST_F(DocumentExport, SaveAsKeepsATrackOfTheSameNameWhenTheCopyFails)
{
    ASSERT_NO_FATAL_FAILURE(open(1));
    mDoc->editorView()->setSelectedRegion(mDoc->editorView()->relativeRegionWithAbsoluteRegion(*R::regionAtIndex(100, 999)));
    QFile other(mRoot + "/Pieces/copy.original.wav");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("the old track");
    other.close();
    // Every name the copy could take first is taken.
    for (int n = 0; n < 1000; ++n) {
        // The sequence runs ".Copy.original.wav.partial", then ".Copy.original.wav 2.partial" and
        // on to " 1000". With all of them taken the copy has no name to be written under and must
        // fail.
        const QString name = n == 0 ? ".Copy.original.wav.partial" : QString(".Copy.original.wav %1.partial").arg(n + 1);
        QFile f(mRoot + "/Pieces/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    mSaveAs->name = "Copy";
    mSaveAs->location = pieces();
    mDoc->showSaveAsSheet();
    ASSERT_TRUE(mSaveAs->didEnd);
    std::exchange(mSaveAs->didEnd, nullptr)(1);
    EXPECT_TRUE(alert());
    QFile check(other.fileName());
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    // The old track is read back from disk: a failed copy must leave it both in place and
    // unchanged.
    EXPECT_EQ(check.readAll(), QByteArray("the old track"));
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/Pieces/Copy.original.wav"));
    dismissAlerts();

    // The open track's own name is refused, whatever its case.
    mSaveAs->name = "TAKE";
    mSaveAs->location = OVLFileRef::fileRefWithPath(mRoot);
    mDoc->showSaveAsSheet();
    // Accepting would mean replacing the source of the very document being saved, so the answer is
    // an alert and no file.
    std::exchange(mSaveAs->didEnd, nullptr)(1);
    EXPECT_TRUE(alert());
    EXPECT_TRUE(QFileInfo::exists(mSource));
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/TAKE.original.wav"));
}

// The new track takes its place before a track of the same name goes; when it cannot, that track
// stays as it was.
TEST_F(DocumentExport, SaveAsPlacesTheCopyBeforeReplacingATrackOfTheSameName)
{
    struct Case {
        const char *name;
        QString oldTrack;     // a listed track of that name, holding "the old track"
        bool nameHeldElsewhere; // a dangling link, listed nowhere, holds the new name
        bool replaced;
    };
    const Case cases[] = {
        {"the same name exactly", "Copy.original.wav", false, true},
        {"the same name in another case", "COPY.original.wav", false, true},
        {"the name held by a file no track lists", "COPY.original.wav", true, false},
    };
    ASSERT_NO_FATAL_FAILURE(open(1));
    const QString folder = mRoot + "/Pieces";
    QFile b(mSource);
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    const QByteArray source = b.readAll();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The System flag also lists dangling links, which a plain file listing leaves out. What
        // one case leaves must not hold a name in the next.
        for (const QString &f : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
            QFile::remove(folder + "/" + f);
        QFile old(folder + "/" + c.oldTrack);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("the old track");
        old.close();
        if (c.nameHeldElsewhere) {
            // The link points at nothing, so an existence check that follows links reports the
            // name as free. Only the attempt to place the file finds it taken.
            ASSERT_TRUE(QFile::link(folder + "/nowhere", folder + "/Copy.original.wav"));
        }
        mDoc->editorView()->setSelectedRegion(
            mDoc->editorView()->relativeRegionWithAbsoluteRegion(*R::regionAtIndex(100, 999)));
        mSaveAs->name = "Copy";
        mSaveAs->location = pieces();
        mDoc->showSaveAsSheet();
        ASSERT_TRUE(mSaveAs->didEnd);
        std::exchange(mSaveAs->didEnd, nullptr)(1);

        const QString copy = folder + "/Copy.original.wav";
        // An alert is expected exactly where nothing is replaced.
        EXPECT_EQ(alert() != nullptr, !c.replaced);
        dismissAlerts();
        QFile placed(copy);
        if (c.replaced) {
            ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
            EXPECT_EQ(placed.readAll(), source);
            // When the names are equal the old path now holds the new track, so its absence can be
            // asked for only in the case where they differ.
            EXPECT_TRUE(c.oldTrack == "Copy.original.wav" || !QFileInfo::exists(old.fileName()));
        } else {
            // The link itself must survive: neither followed and written through nor replaced by
            // the copy.
            EXPECT_TRUE(QFileInfo(copy).isSymLink());
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), QByteArray("the old track"));
            old.close();
        }
        // Nothing half-done is left behind.
        for (const QString &f : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            EXPECT_FALSE(f.startsWith('.')) << f.toStdString();
    }
}

// A FIFO put in the open track's place is never opened: the save answers at once and nothing
// is placed.
TEST_F(DocumentExport, SaveAsOfATrackReplacedByAFifoNeverWaits)
{
    ASSERT_NO_FATAL_FAILURE(open(1));
    QFile b(mSource);
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    // Kept so that the source can be put back at the end, since the document stays open until
    // TearDown closes it.
    const QByteArray source = b.readAll();
    b.close();
    ASSERT_TRUE(QFile::remove(mSource));
    ASSERT_TRUE(plat::test::makeFifo(mSource));
    mDoc->editorView()->setSelectedRegion(mDoc->editorView()->relativeRegionWithAbsoluteRegion(*R::regionAtIndex(100, 999)));
    mSaveAs->name = "Copy";
    mSaveAs->location = pieces();
    mDoc->showSaveAsSheet();
    ASSERT_TRUE(mSaveAs->didEnd);
    // Opening a FIFO for reading blocks until someone writes to it. Only the answer to the panel
    // runs under the watch, as that is where the source would be copied.
    ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(mSource, [&] { std::exchange(mSaveAs->didEnd, nullptr)(1); }));
    dismissAlerts();
    EXPECT_FALSE(QFileInfo::exists(mRoot + "/Pieces/Copy.original.wav"));
    // System is included here because a FIFO or other special file placed by mistake would not
    // show up in a plain listing.
    for (const QString &f : QDir(mRoot + "/Pieces").entryList(QDir::Files | QDir::Hidden | QDir::System))
        EXPECT_FALSE(f.startsWith('.')) << f.toStdString();
    // Puts a regular file with the old content back, so that closing the document does not meet
    // the FIFO.
    ASSERT_TRUE(QFile::remove(mSource));
    QFile restored(mSource);
    ASSERT_TRUE(restored.open(QIODevice::WriteOnly));
    restored.write(source);
}

TEST_F(DocumentExport, TheSplitSheetSplitsWhenItHasEnded)
{
    ASSERT_NO_FATAL_FAILURE(open(2));
    mDoc->showSplitSheet();
    OVLSplitOptionsSheetController *sheet = mDoc->splitOptionsSheetController();
    ASSERT_TRUE(sheet->isVisible());
    // No markers: size and duration only; the pieces go beside the track by default.
    EXPECT_EQ(sheet->splitOptionsAvailable(), 3u);
    ASSERT_TRUE(sheet->saveLocation());
    EXPECT_EQ(sheet->saveLocation()->path(), mRoot);
    sheet->setSplitMethod(OVLSplitOptionsSheetController::kSplitOnDuration);
    // The duration is the second entry of the list; the other two stay empty because their methods
    // are not chosen.
    sheet->setOptions({{}, QVariantMap{{"hours", 0}, {"minutes", 0}, {"seconds", 1}}, {}});
    sheet->setSaveLocation(pieces());
    sheet->setName("Part/One");
    // Nothing else starts the run: the end of the sheet must both queue the pieces and set them
    // going, so runQueue() is not used here.
    sheet->ok();
    EXPECT_EQ(sheet->returnCode(), 0) << "the document takes the answer";
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->exportInProgress() && !engine()->isExporting(); }, 120s));
    // The 2 s source gives one piece of 44100 frames and one of 44097. The slash in the name
    // becomes a dash, or it would point into a folder called Part.
    EXPECT_EQ(QDir(mRoot + "/Pieces").entryList({"*.mov"}, QDir::Files).join(", ").toStdString(),
              "Part-One_0.00-0.01.mov, Part-One_0.01-0.02.mov");
    // Cancel splits nothing.
    mDoc->showSplitSheet();
    sheet->cancel();
    EXPECT_TRUE(mDoc->exportPaths().isEmpty());
    EXPECT_FALSE(mDoc->exportInProgress());
}

TEST_F(DocumentExport, ExportTestQueuesEveryRateAndBitRateOfTheFormat)
{
    ASSERT_NO_FATAL_FAILURE(open(1));
    // The format set here decides which rates and bit rates are tried. The call answers 0 when the
    // settings are accepted.
    ASSERT_EQ(engine()->setEncodeSettings(
                  {{"fileType", plat::fourcc("m4af")},
                   {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0}, {"mFormatID", kAudioFormatMPEG4AAC},
                                                   {"mChannelsPerFrame", 2}, {"mFramesPerPacket", 1024},
                                                   {"bitRate", 128000}}}}),
              0);
    const QString folder = mRoot + "/Pieces/rates";
    // The folder does not exist yet and is made by the call. The queue is only inspected and not
    // run.
    mDoc->exportTestPanelDidEnd(1, folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    const QStringList names = queuedNames();
    ASSERT_FALSE(names.isEmpty());
    // Two settings that led to one name would overwrite each other, so the number of names is
    // compared with that of the distinct ones.
    EXPECT_EQ(names.size(), QSet<QString>(names.begin(), names.end()).size()) << "every entry its own file";
    // The name is made of sample rate, bit rate and channels. The current settings must be among
    // those queued.
    EXPECT_TRUE(names.contains("test_sample_44100_128000_2")) << names.join(", ").toStdString();
    for (const QString &name : names)
        EXPECT_TRUE(QRegularExpression("^test_sample_[0-9]+_[0-9]+_2$").match(name).hasMatch()) << name.toStdString();

    // A folder holding anything is never emptied for it.
    mDoc->exportRegions({}, {}, {});
    QFile keep(folder + "/keep");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // The same folder again, now with a file in it: the call must refuse with an alert, queue
    // nothing and leave the file alone.
    mDoc->exportTestPanelDidEnd(1, folder);
    EXPECT_TRUE(alert());
    EXPECT_TRUE(mDoc->exportPaths().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(folder + "/keep"));
}

} // namespace
