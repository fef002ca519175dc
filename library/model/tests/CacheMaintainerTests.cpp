// The cache maintainer over a real package, real file editors and real encoders: which tracks
// need a new cached file, what a job writes and records, and how jobs end when they cannot
// finish. Output files are checked with ffprobe.
#include "LibraryTestSupport.h"
#include "QVCacheMaintainer.h"
#include "QVFileManager.h"

#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"

#include "Defaults.h"
#include "NotificationCenter.h"
#include "QVIdentity.h"

#include <QCoreApplication>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cmath>
#include <sys/mount.h>
#include <sys/resource.h>

namespace {

// Each test writes tracks into a package folder, loads the library over it and stores meta that
// makes a track's cached file current or out of date. A maintainer then queues and runs the jobs,
// and an Ends object collects those that finished or were cancelled. Tests that run jobs spin the
// event loop until the expected number has ended, and only then look at errors, files on disk and
// the recorded meta.
constexpr uint32_t kM4A = plat::fourcc("m4af");
constexpr uint32_t kWAVE = plat::fourcc("WAVE");
constexpr int kRate = 44100;

// Holds the ended jobs by shared pointer, so a test can still read a job's error or compare its
// identity after the maintainer has dropped it from its own list.
struct Ends : QVCacheMaintainerDelegate {
    QList<std::shared_ptr<QVCacheUpdateJob>> completed, cancelled;
    void cacheMaintainerDidCompleteJob(QVCacheMaintainer *, QVCacheUpdateJob *job) override
    {
        completed << std::static_pointer_cast<QVCacheUpdateJob>(job->shared_from_this());
    }
    void cacheMaintainerDidCancelJob(QVCacheMaintainer *, QVCacheUpdateJob *job) override
    {
        cancelled << std::static_pointer_cast<QVCacheUpdateJob>(job->shared_from_this());
    }
    // Counts both kinds of end, so a wait on it also stops when a job ends the wrong way; the
    // check on completed.size() that follows then fails at once instead of the wait running out.
    int ended() const { return int(completed.size() + cancelled.size()); }
};

// Writes a 440 Hz sine with the same 16-bit value in both channels, creating missing folders on
// the way. A length of 2.0 s gives 88200 frames, or 88200 × 4 = 352800 bytes of audio.
QString writeTone(const QString &path, double seconds)
{
    std::vector<int16_t> samples;
    const int frames = int(seconds * kRate);
    for (int f = 0; f < frames; ++f) {
        const auto v = int16_t(8000 * std::sin(2 * M_PI * 440 * f / kRate));
        samples.push_back(v);
        samples.push_back(v);
    }
    QDir().mkpath(QFileInfo(path).path());
    EXPECT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
    return path;
}

// What the editor stores for the file with the frames [cutFrom, cutTo] removed and the format.
QVariantMap editorSettings(const QString &path, int64_t cutFrom, int64_t cutTo, uint32_t fileType)
{
    // The settings come from a real editor, not from a hand-made map, so a job later reads them in
    // the form the editor itself stores. A file that cannot be opened fails the test and yields an
    // empty map; EXPECT does not return, hence the explicit exit before the pointer is used.
    auto e = OVLAudioFileEditor::initWithPath(path);
    EXPECT_TRUE(e);
    if (!e)
        return {};
    e->repairEdits();
    // Both ends of the cut belong to it, so 22050 to 44099 removes 22050 frames. A range that ends
    // before it starts means no cut at all; callers pass 1, 0 for that.
    if (cutTo >= cutFrom) {
        EXPECT_TRUE(e->addSkippedRegion(OVLAudioRegion::regionAtIndex(cutFrom, cutTo)));
    }
    EXPECT_EQ(e->setEncodeSettings({{"fileType", fileType}}), 0);
    return e->settings();
}

QJsonObject probe(const QString &path)
{
    QByteArray json;
    EXPECT_TRUE(plat::test::runTool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path},
                                    &json));
    // When ffprobe prints nothing usable, each lookup falls through to an empty object, so the
    // caller's expectations fail on missing values instead of crashing.
    const QJsonObject doc = QJsonDocument::fromJson(json).object();
    QJsonObject stream = doc.value("streams").toArray().at(0).toObject();
    stream.insert("format_duration", doc.value("format").toObject().value("duration"));
    return stream;
}

class CacheMaintainerTest : public LibraryTest {
protected:
    // Points the per-user configuration folder into the test's own root, after the base set-up and
    // until TearDown. A variable that was not set before comes back empty, which the XDG rules
    // treat like an unset one.
    void SetUp() override
    {
        LibraryTest::SetUp();
        mOldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", mOldConfig);
        LibraryTest::TearDown();
    }

    // The maintainer gets a plain pointer to ends, so ends has to outlive it. Tests declare Ends
    // first, and locals are destroyed in reverse order. The pause between tracks is set to zero to
    // keep the walks quick; a test that needs other figures for pause or space sets them again
    // afterwards.
    std::unique_ptr<QVCacheMaintainer> maintainer(const std::shared_ptr<OVLLibraryModel> &library, Ends &ends) const
    {
        auto m = std::make_unique<QVCacheMaintainer>(library);
        m->setDelegate(&ends);
        m->setTrackPause(std::chrono::milliseconds(0));
        // Room enough whatever this machine's disk holds: the startup disk's margin alone is a
        // gigabyte, which a build machine may not have free.
        m->setSpaceSource({[](const QString &) { return uint64_t(1) << 40; }, [](const QString &) { return false; }});
        return m;
    }
    // Sorted, so a comparison does not depend on the order in which the walk met the tracks.
    static QStringList jobInputs(const QVCacheMaintainer &m)
    {
        QStringList out;
        for (const auto &job : m.jobs())
            out << job->fileRef()->name();
        out.sort();
        return out;
    }
    // Looks at the files directly in dir and not in its subfolders, so a track's group has to be
    // asked for separately. An empty placeholder counts as well, which lets the tests see one that
    // was left behind.
    QStringList cachedFilesIn(const QString &dir) const
    {
        return QDir(dir).entryList({"*.cached.*"}, QDir::Files);
    }

    QByteArray mOldConfig;
};

} // namespace

TEST_F(CacheMaintainerTest, OnlyChangesOfTheEncodedResultMakeAJob)
{
    const QVariantMap base{{"EncodeSettings", QVariantMap{{"fileType", kM4A}}},
                           {"Edits", QVariantList{}},
                           {"Tags", QVariantMap{}},
                           {"Markers", QVariantList{}},
                           {"duration", 2.0}};
    // Copies base and sets a single key, so a case built with it differs from the cached settings
    // in that key alone, and the expected answer shows whether that key matters to the encoded
    // result.
    auto with = [&](const char *key, const QVariant &value) {
        QVariantMap m = base;
        m.insert(key, value);
        return m;
    };
    // A missing key and an empty map are different inputs: without cached settings the track
    // counts as current, while an empty cached map marks it as out of date even though its cached
    // file exists. The flag current is the answer expected from isCacheUpToDateForFile().
    struct Case {
        const char *track;
        std::optional<QVariantMap> editor, cached; // nothing: no such key
        bool cachedFile;
        bool current;
    } cases[] = {
        {"never edited nor cached", std::nullopt, std::nullopt, false, true},
        {"recorded without a backing file", base, std::nullopt, false, true},
        {"cached with these settings", base, base, true, true},
        {"markers moved", with("Markers", QVariantList{QVariantMap{{"index", 5}}}), base, true, true},
        {"scrubbed", with("Scrubs", 3), base, true, true},
        {"looped", with("Loop", true), base, true, true},
        {"disclosure opened", with("FormatDisclosureOpen", true), base, true, true},
        {"track samples", with("TrackSamples", QVariantList{1, 2}), base, true, true},
        {"duration", with("duration", 7.5), base, true, true},
        {"format changed", with("EncodeSettings", QVariantMap{{"fileType", kWAVE}}), base, true, false},
        {"tags changed", with("Tags", QVariantMap{{"title", "x"}}), base, true, false},
        {"cache being rebuilt", base, QVariantMap(), true, false},
        {"cached file missing", base, base, false, false},
    };
    // The files are written before load() so that the library finds them when it reads the
    // package.
    for (const Case &c : cases) {
        put(QString("%1.original.wav").arg(c.track));
        if (c.cachedFile)
            put(QString("%1.cached.m4a").arg(c.track));
    }
    put("Lone.cached.wav");
    auto library = load();
    const auto metaOf = [&](const Case &c) {
        QVariantMap meta;
        if (c.editor)
            meta.insert("AudioFileEditorSettings", *c.editor);
        if (c.cached)
            meta.insert("CachedEditorSettings", *c.cached);
        return meta;
    };
    // The track with neither kind of settings gets no meta stored at all, which is a different
    // state from storing an empty dictionary.
    for (const Case &c : cases)
        if (c.editor || c.cached) {
            ASSERT_TRUE(library->setMetaForFile(metaOf(c), ref(pkg + QString("/%1.original.wav").arg(c.track))));
        }
    // A lone cached file was made the original when the library loaded; its cached settings
    // still name a file that is not there.
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", base}, {"CachedEditorSettings", base}},
                                        ref(pkg + "/Lone.original.wav")));

    Ends ends;
    auto m = maintainer(library, ends);
    // Lone is not in the table and is added by hand. With the four cases marked as not current the
    // walk should queue five jobs.
    QStringList expected{"Lone.original.wav"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.track);
        EXPECT_EQ(m->isCacheUpToDateForFile(ref(pkg + QString("/%1.original.wav").arg(c.track))), c.current);
        if (!c.current)
            expected << QString("%1.original.wav").arg(c.track);
    }
    expected.sort();
    m->loadJobsForGroup(library->head());
    EXPECT_EQ(jobInputs(*m), expected);
    // Queued, none started: the queue starts when the walk is over.
    for (const auto &job : m->jobs())
        EXPECT_EQ(job->currentState(), OVLJob::NotStarted);
    // Walking again adds no second job for a track.
    m->loadJobsForGroup(library->head());
    EXPECT_EQ(jobInputs(*m), expected);
}

TEST_F(CacheMaintainerTest, TheLaunchWalkEncodesAsTheSettingsSayAndRecordsIt)
{
    writeTone(pkg + "/Take.original.wav", 2.0);
    // The old cached file has another extension than the m4a to be written, so the export cannot
    // simply overwrite it; the job has to remove it as a separate step.
    put("Take.cached.aif", "stale");
    writeTone(pkg + "/Sub/Other.original.wav", 1.0);
    // Cuts frames 22050 to 44099, half a second, out of the 2 s tone, so the result should last
    // 1.5 s. The tolerance of 0.05 s used below leaves room for AAC's whole blocks of 1024 frames,
    // about 0.023 s each.
    const QVariantMap settings = editorSettings(pkg + "/Take.original.wav", kRate / 2, kRate - 1, kM4A);
    ASSERT_FALSE(settings.isEmpty());
    auto library = load();
    ASSERT_TRUE(library->setMetaForFile(
        {{"AudioFileEditorSettings", settings}, {"CachedEditorSettings", QVariantMap()}}, ref(pkg + "/Take.original.wav")));

    Ends ends;
    auto m = maintainer(library, ends);
    // Replaces the zero pause of the fixture, so the walk takes some time and isLoading() is asked
    // while it is still under way.
    m->setTrackPause(std::chrono::milliseconds(20));
    m->loadAllJobsThreaded();
    EXPECT_TRUE(m->isLoading());
    // The report to the delegate and the job's removal from the list are two separate things, so
    // the wait covers both before anything is checked.
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.ended() == 1 && m->jobs().isEmpty(); }));
    ASSERT_EQ(ends.completed.size(), 1);
    EXPECT_TRUE(ends.completed.front()->error().isNull()) << ends.completed.front()->error().code;
    EXPECT_FALSE(m->isLoading());

    // The edited audio, in the format asked for, under the track's cached name; the old cached
    // file is gone and the library knows the new one.
    EXPECT_EQ(cachedFilesIn(pkg), QStringList{"Take.cached.m4a"});
    const QJsonObject stream = probe(pkg + "/Take.cached.m4a");
    EXPECT_EQ(stream.value("codec_name").toString(), "aac");
    EXPECT_NEAR(stream.value("format_duration").toString().toDouble(), 1.5, 0.05);
    const QVariantMap meta = *library->getMetaForFile(ref(pkg + "/Take.original.wav"));
    // A finished job records the settings it encoded with as the cached ones. This equality,
    // together with the cached file being there, is what makes the track current again.
    EXPECT_EQ(meta.value("CachedEditorSettings").toMap(), meta.value("AudioFileEditorSettings").toMap());
    EXPECT_EQ(library->cachedFileForFile(ref(pkg + "/Take.original.wav"))->name(), "Take.cached.m4a");
    EXPECT_TRUE(m->isCacheUpToDateForFile(ref(pkg + "/Take.original.wav")));
    // The untouched track got nothing.
    EXPECT_TRUE(cachedFilesIn(pkg + "/Sub").isEmpty());

    // Nothing is out of date any more.
    m->loadAllJobs();
    EXPECT_TRUE(m->jobs().isEmpty());
}

TEST_F(CacheMaintainerTest, JobsThatCannotFinishCompleteWithTheirErrorAndLeaveNoOutput)
{
    writeTone(pkg + "/Take.original.wav", 10.0);
    const QVariantMap aac = editorSettings(pkg + "/Take.original.wav", 1, 0, kM4A);
    // The 10 s tone has 441000 frames, and the cut from 0 to 440999 takes every one of them.
    const QVariantMap nothingLeft = editorSettings(pkg + "/Take.original.wav", 0, 10 * kRate - 1, kM4A);
    QVariantMap wrongType = aac;
    // The two malformed settings fail at different depths: here the whole entry is a string
    // instead of a dictionary, below the dictionary is right but its file type is a list.
    wrongType.insert("EncodeSettings", "AAC please");
    QVariantMap wrongFileType = aac;
    wrongFileType.insert("EncodeSettings", QVariantMap{{"fileType", QVariantList{1}}});
    struct Case {
        const char *what;
        QVariantMap settings;
        uint64_t freeBytes;
        rlim_t fileSizeLimit; // 0: none
        int64_t code;         // 0: any non-zero code
    } cases[] = {
        {"no space", aac, 1000, 0, QVCacheUpdateJob::kNotEnoughSpaceError},
        {"nothing left to encode", nothingLeft, 1ull << 40, 0, QVCacheUpdateJob::kNothingToEncodeError},
        {"encode settings of the wrong type", wrongType, 1ull << 40, 0, QVCacheUpdateJob::kBadSettingsError},
        {"a file type of the wrong type", wrongFileType, 1ull << 40, 0, QVCacheUpdateJob::kBadSettingsError},
        // The writer fails part-way: a failure, not a cancel, so nobody waits on the file.
        {"a write that fails", aac, 1ull << 40, 32768, 0},
    };
    auto library = load();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one package and one library, so leftovers of the case before are removed
        // and the meta is stored afresh; otherwise the check for no output could fail on another
        // case's file.
        for (const QString &f : cachedFilesIn(pkg))
            QFile::remove(pkg + "/" + f);
        ASSERT_TRUE(library->setMetaForFile(
            {{"AudioFileEditorSettings", c.settings}, {"CachedEditorSettings", QVariantMap()}},
            ref(pkg + "/Take.original.wav")));
        Ends ends;
        auto m = maintainer(library, ends);
        m->setSpaceSource({[&](const QString &) { return c.freeBytes; }, [](const QString &) { return false; }});
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        // A write beyond the file size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it lets the write fail with EFBIG, the error the job has to cope with.
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        if (c.fileSizeLimit) {
            // Only the soft limit is lowered; the hard one stays as it was, so the old value can
            // be put back without privileges. With 32768 bytes for 10 s, a result above roughly 26
            // kbit/s does not fit.
            struct rlimit small = old;
            small.rlim_cur = c.fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        m->loadAllJobs();
        // The outcome is kept in a variable and asserted only after the limit and the handler are
        // restored. A failing ASSERT returns from the test, and the tests after it would otherwise
        // run with a 32 KB file limit.
        const bool ended = plat::test::runUntil([&] { return ends.ended() == 1; });
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        ASSERT_TRUE(ended);
        ASSERT_EQ(ends.completed.size(), 1);
        const plat::Error error = ends.completed.front()->error();
        EXPECT_EQ(error.domain, plat::kStatusErrorDomain);
        if (c.code)
            EXPECT_EQ(error.code, c.code);
        else
            EXPECT_NE(error.code, 0);
        EXPECT_TRUE(cachedFilesIn(pkg).isEmpty()) << qPrintable(cachedFilesIn(pkg).join(", "));
        // Still out of date: the next launch tries again.
        EXPECT_FALSE(m->isCacheUpToDateForFile(ref(pkg + "/Take.original.wav")));
        EXPECT_TRUE(m->jobs().isEmpty());
    }
}

TEST_F(CacheMaintainerTest, CancelledJobsEndCancelledAndDeleteTheirPartialOutput)
{
    const QString wav = pkg + "/Long.original.wav";
    // Five minutes of sound, about 53 MB, keep the export busy long enough to be cancelled in the
    // middle.
    ASSERT_TRUE(plat::test::runTool("sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "300", "sine",
                                            "440"}));
    const QVariantMap aac = editorSettings(wav, 1, 0, kM4A);
    auto library = load();
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", aac}, {"CachedEditorSettings", QVariantMap()}},
                                        ref(wav)));
    Ends ends;
    auto m = maintainer(library, ends);

    // Waiting in the queue: cancelled at once.
    m->loadJobsForGroup(library->head());
    ASSERT_EQ(m->jobs().size(), 1);
    m->cancelUpdateForFile(ref(wav));
    // No events are processed between the request and this check: a job that has not started must
    // report its cancellation before cancelUpdateForFile() returns.
    EXPECT_EQ(ends.cancelled.size(), 1);
    EXPECT_TRUE(m->jobs().isEmpty());

    // Started at once, then cancelled in the middle of its export.
    // Its output is known as soon as the export has begun.
    const OVLFileRef::Ptr output = m->forceUpdateForFile(ref(wav), true);
    ASSERT_EQ(m->jobs().size(), 1);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->name(), "Long.cached.m4a");
    EXPECT_EQ(m->jobForOutputFile(output), m->jobs().front());
    const auto job = m->jobs().front();
    EXPECT_EQ(job->currentState(), OVLJob::Running);
    // A size above zero shows that the export is really writing, since the placeholder that holds
    // the name before that is empty.
    ASSERT_TRUE(plat::test::runUntil([&] {
        return job->editor() && job->editor()->isExporting() && QFileInfo(pkg + "/Long.cached.m4a").size() > 0;
    }));
    m->cancelUpdateForFile(ref(wav));
    // Unlike a waiting job, an exporting one ends only when its export has stopped, so the event
    // loop has to run before the cancellation is reported.
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.cancelled.size() == 2; }));
    EXPECT_EQ(ends.cancelled.back(), job);
    EXPECT_TRUE(ends.completed.isEmpty());
    EXPECT_TRUE(cachedFilesIn(pkg).isEmpty());
    EXPECT_EQ(library->getMetaForFile(ref(wav))->value("CachedEditorSettings").toMap(), QVariantMap());

    // Made while loading (a file whose length is counted in the background): cancelled at once.
    const QString mp3 = pkg + "/Coded.original.mp3";
    // The -t switch leaves out the header frame that would state the length, so the editor has to
    // count the frames itself and stays in its loading state for a while.
    ASSERT_TRUE(plat::test::runTool("lame", {"--silent", "-t", "-b", "64", wav, mp3}));
    library->reload();
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", aac}, {"CachedEditorSettings", QVariantMap()}},
                                        ref(mp3)));
    m->forceUpdateForFile(ref(mp3), true);
    const auto loading = m->jobForInputFile(ref(mp3));
    ASSERT_TRUE(loading);
    // On a fast machine the loading may be over already. The checks for an immediate end apply
    // only if it was still going on; the wait further down holds in both cases.
    const bool wasLoading = loading->editor() && loading->editor()->isLoading();
    m->cancelUpdateForFile(ref(mp3));
    if (wasLoading) {
        EXPECT_EQ(loading->currentState(), OVLJob::Cancelled);
        EXPECT_TRUE(cachedFilesIn(pkg).isEmpty()) << "the placeholder is gone at once";
    }
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.cancelled.size() == 3; }));
    EXPECT_TRUE(cachedFilesIn(pkg).isEmpty());
}

TEST_F(CacheMaintainerTest, AJobWithItsOwnSettingsWritesTheCopyWhereThereIsRoom)
{
    const QString wav = writeTone(pkg + "/Take.original.wav", 2.0);
    const QString out = root + "/out";
    QDir().mkpath(out);
    auto library = load();
    const QVariantMap stored{{"AudioFileEditorSettings", editorSettings(wav, 1, 0, kM4A)},
                             {"CachedEditorSettings", QVariantMap()}};
    ASSERT_TRUE(library->setMetaForFile(stored, ref(wav)));
    // Differs from the stored settings in both format and length: WAVE with the first 44100 frames
    // cut, so 1 s, against uncut AAC of 2 s. The probe can therefore tell which of the two the job
    // used.
    const QVariantMap own{{"AudioFileEditorSettings", editorSettings(wav, 0, kRate - 1, kWAVE)}};

    // The second of audio that is left takes 44100 × 4 = 176400 bytes. With 200000 free it would
    // fit once, but twice that is 352800, so the copy must be skipped.
    struct Case {
        const char *what;
        uint64_t freeAtCopy;
        bool copied;
    } cases[] = {{"room for the copy", 1ull << 40, true}, {"less than twice the estimate", 200000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        Ends ends;
        auto m = maintainer(library, ends);
        // Answers by path: the copy's folder has the room the case gives, everything else has
        // plenty, so the export itself succeeds in both cases and only the copy is put to the
        // test.
        m->setSpaceSource({[&](const QString &path) { return path.startsWith(out) ? c.freeAtCopy : 1ull << 40; },
                           [](const QString &) { return false; }});
        auto job = QVCacheUpdateJob::initWithFileRef(library, ref(wav));
        job->setSettings(own);
        job->setDuplicateDestination(ref(out), "Copy.m4a");
        m->addJob(job);
        m->start();
        ASSERT_TRUE(plat::test::runUntil([&] { return ends.ended() == 1; }));
        ASSERT_EQ(ends.completed.size(), 1);
        // A copy left out for lack of room is not an error of the job; the result then stays at
        // the job's own output path, where it is probed instead.
        EXPECT_TRUE(job->error().isNull()) << job->error().code;
        // The copy takes the extension of the format written.
        EXPECT_EQ(QFileInfo::exists(out + "/Copy.wav"), c.copied);
        EXPECT_FALSE(QFileInfo::exists(out + "/Copy.m4a"));
        const QString result = c.copied ? out + "/Copy.wav" : job->outputPath();
        ASSERT_TRUE(QFileInfo::exists(result)) << qPrintable(result);
        const QJsonObject stream = probe(result);
        EXPECT_EQ(stream.value("codec_name").toString(), "pcm_s16le");
        // PCM is written frame by frame without encoder padding, so the tolerance can be tighter
        // than for AAC.
        EXPECT_NEAR(stream.value("format_duration").toString().toDouble(), 1.0, 0.01);
        // The track's stored meta is left alone.
        EXPECT_EQ(*library->getMetaForFile(ref(wav)), stored);
        QFile::remove(job->outputPath());
    }
}

TEST_F(CacheMaintainerTest, TheProgramsMaintainerFollowsLaunchQuitAndCancelRequests)
{
    const QString wav = writeTone(pkg + "/Take.original.wav", 60.0);
    const QVariantMap aac = editorSettings(wav, 1, 0, kM4A);
    auto library = load();
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", aac}, {"CachedEditorSettings", QVariantMap()}},
                                        ref(wav)));
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    plat::Defaults &defaults = plat::Defaults::standard(QV_APP_ID);

    // Turned off: the launch loads nothing.
    defaults.setValue("AutoCacheUpdateEnabled", false);
    {
        // The inner block destroys this maintainer before the launch is announced a second time,
        // leaving that one to the maintainer made below.
        Ends ends;
        auto m = maintainer(library, ends);
        m->followApplication();
        center.post("QVApplicationDidFinishLaunching");
        // Checked right after the post and again once pending events have run, so a load that was
        // merely deferred would be noticed too.
        EXPECT_FALSE(m->isLoading());
        plat::test::processPendingEvents();
        EXPECT_TRUE(m->jobs().isEmpty());
    }

    // On (the default): the launch loads the job; the sessions controller's request to cancel a
    // track's update, with the track's entry, stops it.
    defaults.remove("AutoCacheUpdateEnabled");
    Ends ends;
    auto m = maintainer(library, ends);
    m->followApplication();
    center.post("QVApplicationDidFinishLaunching");
    ASSERT_TRUE(plat::test::runUntil([&] { return !m->jobs().isEmpty() && !m->isLoading(); }));
    // The editor is null until a job starts, so a non-null one shows that the request below meets
    // a started job and not one still waiting in the queue.
    ASSERT_TRUE(plat::test::runUntil([&] { return m->jobs().front()->editor() != nullptr; }));
    center.post(kOVLLibraryCancelCacheUpdateNotification, nullptr, *library->infoForFile(ref(wav)));
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.cancelled.size() == 1; }));
    EXPECT_TRUE(cachedFilesIn(pkg).isEmpty());

    // Quitting cancels what runs.
    m->forceUpdateForFile(ref(wav), true);
    ASSERT_EQ(m->jobs().size(), 1);
    // Sends the signal by hand through the meta-object system. The direct connection makes its
    // receivers run before the call returns, and the application does not really quit, so the
    // event loop can still deliver the job's end.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.cancelled.size() == 2; }));
    EXPECT_TRUE(m->jobs().isEmpty());
}

TEST_F(CacheMaintainerTest, AFullVolumeEndsTheJobWithNoSpaceAndNoOutput)
{
    // A real small volume, where this machine lets us mount one.
    const QString small = root + "/small";
    QDir().mkpath(small);
    // Mounting needs privileges an ordinary account lacks, so the test is skipped when it is
    // refused.
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    // Unmounts on every way out of the test, a failed ASSERT included. Declared before the library
    // and the maintainer, it is destroyed after them, and MNT_DETACH lets the mount go even if a
    // file on it is still open.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{small};

    const QString package = small + "/Library.qvpl";
    const QString wav = writeTone(package + "/Take.original.wav", 5.0); // 0.88 MB of 1 MB
    // Opened directly instead of through the fixture's load(), because the package lies on the
    // small volume and not at the fixture's own path.
    auto library = OVLLibraryModel::initWithPath(package);
    ASSERT_TRUE(library);
    library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
    library->reload();
    ASSERT_TRUE(library->setMetaForFile(
        {{"AudioFileEditorSettings", editorSettings(wav, 1, 0, kWAVE)}, {"CachedEditorSettings", QVariantMap()}},
        ref(wav)));
    Ends ends;
    auto m = maintainer(library, ends);
    // Puts the real figures of the volume in place of the fixture's invented terabyte. The
    // original takes 882000 of 1048576 bytes, leaving under 170000 for an uncut WAVE of the same
    // size.
    m->setSpaceSource({&QVFileManager::freeSpaceOnVolumeWithPath, &QVFileManager::isPathOnStartupDisk});
    m->loadAllJobs();
    ASSERT_TRUE(plat::test::runUntil([&] { return ends.ended() == 1; }));
    ASSERT_EQ(ends.completed.size(), 1);
    EXPECT_EQ(ends.completed.front()->error().code, QVCacheUpdateJob::kNotEnoughSpaceError);
    EXPECT_TRUE(cachedFilesIn(package).isEmpty());
}
