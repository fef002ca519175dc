// Exports from the library window with real components: a package in a private home, real file
// editors, cache jobs and encoders, the local exporter, the activity panel. What arrives is
// checked with ffprobe.
#include "QVLibrary.h"

#include "OVLActivityView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"
#include "OVLDraggedFiles.h"
#include "OVLExportActivityItem.h"
#include "OVLExportDestination.h"
#include "OVLExportPanel.h"
#include "OVLExportShortcut.h"
#include "OVLLibraryModel.h"
#include "OVLLocalExporter.h"
#include "QVActivityPanel.h"
#include "QVLibraryActivity.h"
#include "QVLibraryDrops.h"
#include "QVTrackTableView.h"

#include "Defaults.h"
#include "FourCC.h"
#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <sys/resource.h>

namespace {

using plat::test::runUntil;

constexpr uint32_t kM4A = plat::fourcc("m4af");
constexpr uint32_t kAIFF = plat::fourcc("AIFF");
constexpr uint32_t kMP3 = plat::fourcc("MPG3");
constexpr int kRate = 44100;

// Writes a 440 Hz tone as 16-bit stereo WAV, each frame pushing the same value for left and right:
// 0.2 seconds gives 8820 frames and 17640 samples. The extension has no effect on the content, so
// a path ending in .aif or .m4a still receives WAV data. The ASSERT leaves only this helper; the
// calling test goes on.
void writeTone(const QString &path, double seconds)
{
    std::vector<int16_t> samples;
    for (int f = 0; f < int(seconds * kRate); ++f) {
        const auto v = int16_t(8000 * std::sin(2 * M_PI * 440 * f / kRate));
        samples.push_back(v);
        samples.push_back(v);
    }
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(plat::test::writeWav16(path, kRate, 2, samples));
}

// Names the codec of the first stream as ffprobe reports it, judging the content and not the
// extension. A failed run gives a marker that equals no codec name; output without a stream gives
// an empty string, since the Qt JSON lookups fall through to empty values.
QString codecOf(const QString &path)
{
    QByteArray json;
    if (!plat::test::runTool("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path}, &json))
        return "<unreadable>";
    return QJsonDocument::fromJson(json).object().value("streams").toArray().at(0).toObject().value("codec_name").toString();
}

// Sorted so that tests can compare whole lists. A folder that does not exist also gives an empty
// list, so an empty result does not prove that the folder was made.
QStringList filesIn(const QString &dir)
{
    QStringList list = QDir(dir).entryList(QDir::Files);
    list.sort();
    return list;
}

// A phone exporter whose end the test chooses; it records the names it was given.
class PhoneDouble : public OVLExporter {
public:
    enum End { Finish, Fail, Abort };
    // The controls and records are static because the test never holds the instance that runs: the
    // panel double makes a new one for each export. They outlive a case, so the phone test sets
    // the end and clears the lists before each one.
    static inline End sEnd = Finish;
    static inline QStringList sRemoteNames;
    static inline QStringList sSent;
    static inline QStringList sCodecs;
    QString className() const override { return "PhoneDouble"; }
    OVLExportDestination *destination() const override { return OVLExportDestination::iPhoneDestination(); }
    // Runs to its end inside the call: it records every path, its codec and its remote name,
    // leaves the .m4r files, and then sends exactly one end notification. It returns true for Fail
    // and Abort too, so the outcome is told only by the notification.
    bool exportFiles(plat::Error *) override
    {
        for (const QString &path : localFilePaths()) {
            sSent << path;
            sCodecs << codecOf(path);
            if (delegate())
                sRemoteNames << delegate()->exporterRemoteNameForLocalPath(*this, path);
            // What the phone road converts lands beside the copy and in "Modified".
            const QString m4r = QFileInfo(path).completeBaseName() + ".m4r";
            // Opening for writing is enough to create an empty file, and the temporary closes it
            // at once. For Talk.m4a both folders get a Talk.m4r, which gives the clean-up after a
            // failed or aborted export something to remove in each.
            QFile(QFileInfo(path).path() + "/" + m4r).open(QIODevice::WriteOnly);
            QFile(QVLibrary::belvineCachePath(false) + "/" + m4r).open(QIODevice::WriteOnly);
        }
        if (sEnd == Finish)
            _notifyFinished();
        else if (sEnd == Fail)
            _notifyFailedDueToError(plat::Error::status(-36));
        else
            _notifyAborted();
        return true;
    }

protected:
    Ptr makeEmpty() const override { return make<PhoneDouble>(); }
};

// The phone panel as the user answers it: an exporter, or cancel.
class PhonePanelDouble : public OVLExportPanelController {
public:
    // Cancel is answered with a null exporter. The names are recorded before that choice, so a
    // cancelled panel can be checked for them as well.
    static inline bool sCancel = false;
    static inline QStringList sNames;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t, bool) override
    {
        sNames = names;
        return sCancel ? nullptr : OVLExporter::make<PhoneDouble>();
    }
    // The exporter passed in is ignored: both overloads end in the same answer, whichever one the
    // panel calls.
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, const OVLExporter::Ptr &) override
    {
        return runModalWithFiles(names, size, false);
    }
};

// Gives each test its own home, defaults domain and package path, and a controller that is made
// only by start(). The usual order is to write the audio with writeTone or staleTalk, call
// start(), then applyMeta(), because the library pointer is null until start() has run. The
// controller is built on the defaults and is handed the address of the activity member, so both
// must outlive it; TearDown resets it first.
class LibraryExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The canonical form has symbolic links resolved, so paths built from home can be compared
        // as plain strings with those the library answers.
        home = QDir(plat::test::scratchDir()).canonicalPath();
        qputenv("HOME", home.toUtf8());
        qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
        // The counter gives every test run in this process another defaults domain, so settings
        // stored by one are not read by the next.
        static int n = 0;
        defaults = std::make_unique<plat::Defaults>(QStringLiteral("com.vevozeder.libexports-test-%1").arg(++n));
        pkg = home + "/Library.qvpl";
        QDir().mkpath(pkg);
    }
    void TearDown() override
    {
        controller.reset();
        // Panels and alerts can be top-level windows of their own, which resetting the controller
        // need not close; hiding them keeps them out of the next test's view.
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
    }

    void start()
    {
        controller = std::make_unique<QVLibrary>(*defaults);
        ASSERT_TRUE(controller->setupLibrary(pkg));
        controller->setLibraryActivity(&activity);
        controller->window();
        library = controller->library();
    }
    // A path with a leading slash is taken as it is; anything else is relative to the package.
    OVLFileRef::Ptr ref(const QString &rel) const { return OVLFileRef::fileRefWithPath(rel.startsWith('/') ? rel : pkg + "/" + rel); }

    // The editor's settings for the file: a half second cut off the front, in the given format.
    QVariantMap editedAs(const QString &path, uint32_t fileType)
    {
        // GoogleTest's ASSERT macros work only in functions returning void, so this one uses
        // EXPECT and returns an empty map by hand when the editor cannot open the file. The file
        // must already be on disk, but the library need not be running.
        auto e = OVLAudioFileEditor::initWithPath(path);
        EXPECT_TRUE(e);
        if (!e)
            return {};
        e->repairEdits();
        EXPECT_TRUE(e->addSkippedRegion(OVLAudioRegion::regionAtIndex(0, kRate / 2 - 1)));
        EXPECT_EQ(e->setEncodeSettings({{"fileType", fileType}}), 0);
        return e->settings();
    }
    // Talk recorded and edited to AAC; its cache is stale.
    void staleTalk(double seconds = 2.0)
    {
        // The track counts as stale because its editor settings ask for an edited M4A while the
        // settings recorded for its cache are empty. Only the audio is written here; the meta is
        // kept in pendingMeta until applyMeta() can hand it to a library.
        const QString rel = "Talk.original.wav";
        writeTone(pkg + "/" + rel, seconds);
        pendingMeta[rel] = {{"AudioFileEditorSettings", editedAs(pkg + "/" + rel, kM4A)}, {"CachedEditorSettings", QVariantMap()}};
    }
    void applyMeta()
    {
        // The pending entries are not cleared, so a second call puts the same stale state back
        // after an encode has renewed it.
        for (auto it = pendingMeta.cbegin(); it != pendingMeta.cend(); ++it)
            ASSERT_TRUE(library->setMetaForFile(it.value(), ref(it.key())));
    }
    // The path is marked as a folder, so files arrive in it under their own names. The folder is
    // made here, before the export, which lets a test list it even when nothing was sent.
    OVLExportShortcut::Ptr folderShortcut(const QString &folder)
    {
        QDir().mkpath(folder);
        auto exporter = OVLExporter::make<OVLLocalExporter>();
        exporter->setPath(folder);
        exporter->setPathIsDir(true);
        exporter->setReplacementPolicy(kOVLReplace);
        return OVLExportShortcut::shortcutForExporter(exporter, "Out");
    }
    QList<OVLActivityItem *> items() const
    {
        // The panel is asked for without creating it, so looking at the items does not itself
        // bring one up; without a panel the list is empty.
        return activity.existingActivityPanel() ? activity.existingActivityPanel()->view()->activityItems()
                                                : QList<OVLActivityItem *>();
    }
    static int exportItems(const QList<OVLActivityItem *> &list)
    {
        // Cache jobs and exports share the activity list. The cast picks out the exports, so one
        // item with a count of zero means that only a job is showing.
        int n = 0;
        for (OVLActivityItem *item : list)
            n += qobject_cast<OVLExportActivityItem *>(item) ? 1 : 0;
        return n;
    }

    QString home, pkg;
    std::unique_ptr<plat::Defaults> defaults;
    QVLibraryActivity activity;
    std::unique_ptr<QVLibrary> controller;
    std::shared_ptr<OVLLibraryModel> library;
    QMap<QString, QVariantMap> pendingMeta;
};

// Counts the ends of exports while it lives.
struct ExportEnds {
    // Records the names in the order of arrival, and starts as well as ends, so seen.size() counts
    // both. The observers capture this object, so the destructor has to remove them before it
    // goes.
    ExportEnds()
    {
        for (const QString &name : {OVLExportStartingNotification, OVLExportFinishedNotification,
                                    OVLExportFailedNotification, OVLExportAbortedNotification})
            tokens << plat::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, [this](const plat::Notification &n) { seen << n.name; });
    }
    ~ExportEnds()
    {
        for (auto t : tokens)
            plat::NotificationCenter::defaultCenter().removeObserver(t);
    }
    int count(const QString &name) const { return int(seen.count(name)); }
    QStringList seen;
    QList<uint64_t> tokens;
};

} // namespace

// Sends the same track twice. The first time its cache is stale, so a job has to end before the
// export starts; the second time the cache that job wrote is current and is sent directly. The
// second folder is a different one, so its file can only come from the second export.
TEST_F(LibraryExports, AStaleTrackIsEncodedBeforeItLeavesAndACurrentOneIsCopied)
{
    staleTalk();
    start();
    applyMeta();
    const QString out = home + "/Out", again = home + "/Again";
    ExportEnds ends;
    const QStringList paths{pkg + "/Talk.original.wav"};

    controller->exports()->exportBarFilesSentToShortcut(controller->exportBar(), paths, folderShortcut(out));
    // The job shows first; the export waits for it.
    ASSERT_EQ(controller->exports()->pendingExporters().size(), 1);
    EXPECT_EQ(items().size(), 1);
    EXPECT_EQ(exportItems(items()), 0);
    EXPECT_EQ(ends.count(OVLExportStartingNotification), 0);
    EXPECT_TRUE(activity.existingActivityPanel()->window()->isVisible());

    ASSERT_TRUE(runUntil([&] { return ends.count(OVLExportFinishedNotification) == 1; }));
    EXPECT_TRUE(controller->exports()->pendingExporters().isEmpty());
    // The library's cache is named after the track; it arrives under the track's name.
    EXPECT_EQ(filesIn(out), QStringList{"Talk.m4a"});
    // The source is WAV, so aac here shows that the encoded form was sent and not the original.
    EXPECT_EQ(codecOf(out + "/Talk.m4a"), "aac");
    EXPECT_TRUE(QFileInfo::exists(pkg + "/Talk.cached.m4a"));
    EXPECT_TRUE(controller->cacheMaintainer()->isCacheUpToDateForFile(ref("Talk.original.wav")));

    // Current now: sent at once, no job.
    controller->exports()->exportBarFilesSentToShortcut(controller->exportBar(), paths, folderShortcut(again));
    // Both lists are checked before the event loop runs again, so an export that had waited for a
    // job would still be seen here. The counter spans both exports, hence the wait for a second
    // finish below.
    EXPECT_TRUE(controller->exports()->pendingExporters().isEmpty());
    EXPECT_TRUE(controller->cacheMaintainer()->jobs().isEmpty());
    ASSERT_TRUE(runUntil([&] { return ends.count(OVLExportFinishedNotification) == 2; }));
    EXPECT_EQ(filesIn(again), QStringList{"Talk.m4a"});
    EXPECT_EQ(ends.count(OVLExportFailedNotification), 0);
}

TEST_F(LibraryExports, AFailedJobIsShownOnceAndItsExportNeverStarts)
{
    struct Case {
        const char *what;
        bool noSpace;
        QString alert; // empty: none
        bool waits;    // the export waits for the next job's end
    } cases[] = {
        {"a write that fails", false, "Unable to update: Talk", true},
        // Refused before it writes: the unedited original is not sent instead.
        {"no space in the library", true, "", false},
    };
    // Ten seconds less the half second cut leave 9.5 to encode. The limit of 32768 bytes set below
    // is 262144 bits, about 27.6 kbit/s over that time, so an AAC file at any higher rate runs
    // into it. A shorter tone could fit and the write would succeed.
    staleTalk(10.0);
    writeTone(pkg + "/Other.original.wav", 1.0);
    pendingMeta["Other.original.wav"] = {{"AudioFileEditorSettings", editedAs(pkg + "/Other.original.wav", kM4A)},
                                         {"CachedEditorSettings", QVariantMap()}};
    start();
    applyMeta();
    // Reports 2^40 bytes free, so the real fill of the disk cannot decide the outcome of the case
    // that is meant to fail while writing.
    const auto enoughSpace = QVCacheUpdateJob::SpaceSource{[](const QString &) { return uint64_t(1) << 40; },
                                                           [](const QString &) { return false; }};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExportEnds ends;
        controller->cacheMaintainer()->setSpaceSource(
            c.noSpace ? QVCacheUpdateJob::SpaceSource{[](const QString &) { return uint64_t(1000); },
                                                      [](const QString &) { return false; }}
                      : enoughSpace);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        // Writing past the file size limit raises SIGXFSZ, which by default ends the process. With
        // it ignored the write fails with an error that the job can report.
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        if (!c.noSpace) {
            struct rlimit small = old;
            // Only the soft limit is lowered. The hard limit stays as it was, so the process may
            // raise the soft one again afterwards.
            small.rlim_cur = 32768;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        const QString out = home + "/Out-" + QString::number(c.noSpace);
        controller->exports()->exportBarFilesSentToShortcut(controller->exportBar(), {pkg + "/Talk.original.wav"}, folderShortcut(out));
        // The result is kept and asserted only after the limit and the signal handler are
        // restored: a failing ASSERT returns at once and would leave the small limit on every
        // later test in the process.
        const bool ended = runUntil([&] { return controller->cacheMaintainer()->jobs().isEmpty(); });
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        ASSERT_TRUE(ended);
        plat::test::processPendingEvents();
        auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (c.alert.isEmpty()) {
            EXPECT_FALSE(alert);
        } else {
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->text(), c.alert);
            alert->close();
        }
        // The two failures differ here: after a failed write the export is still pending, while a
        // refusal for lack of space has already dropped it.
        EXPECT_EQ(controller->exports()->pendingExporters().size(), c.waits ? 1 : 0);
        // Another track's job ends: the waiting export finds its file gone and is dropped.
        controller->cacheMaintainer()->setSpaceSource(enoughSpace);
        controller->cacheMaintainer()->forceUpdateForFile(ref("Other.original.wav"), true);
        ASSERT_TRUE(runUntil([&] { return controller->cacheMaintainer()->jobs().isEmpty(); }));
        EXPECT_TRUE(controller->exports()->pendingExporters().isEmpty());
        // Checked after the second job has ended, so it covers both the failure and the moment
        // when the waiting export is dropped.
        EXPECT_EQ(ends.count(OVLExportStartingNotification), 0);
        EXPECT_TRUE(filesIn(out).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(pkg + "/Talk.cached.m4a"));
        // Puts the package back for the next case: Other's cache is removed and the pending meta
        // applied again, so both tracks are stale once more.
        QFile::remove(pkg + "/Other.cached.m4a");
        applyMeta();
    }
}

// The format in the edit settings decides before the file name does: AsMp3 is an .aif by name but
// suits the iPod because it is set to MP3. Without settings the extension counts, so Plain passes
// for both players although its content is WAV, and a file with neither settings nor extension is
// refused.
TEST_F(LibraryExports, PortablePlayersTakeTheEditedFormatNotTheOriginals)
{
    writeTone(pkg + "/AsAiff.original.aif", 0.2);
    writeTone(pkg + "/AsMp3.original.aif", 0.2);
    writeTone(pkg + "/Plain.original.m4a", 0.2);
    writeTone(pkg + "/NoExtension", 0.2);
    start();
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", QVariantMap{{"EncodeSettings", QVariantMap{{"fileType", kAIFF}}}}}},
                                        ref("AsAiff.original.aif")));
    ASSERT_TRUE(library->setMetaForFile({{"AudioFileEditorSettings", QVariantMap{{"EncodeSettings", QVariantMap{{"fileType", kMP3}}}}}},
                                        ref("AsMp3.original.aif")));
    struct Case {
        const char *file;
        bool iPod, iPhone;
    } cases[] = {
        {"AsAiff.original.aif", false, false},
        {"AsMp3.original.aif", true, false},
        {"Plain.original.m4a", true, true},
        {"NoExtension", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(controller->exports()->isFileCompatibleWithiPod(pkg + "/" + c.file), c.iPod);
        EXPECT_EQ(controller->exports()->isFileCompatibleWithiPhone(pkg + "/" + c.file), c.iPhone);
    }
    // An empty list holds nothing incompatible, so it passes.
    EXPECT_TRUE(controller->exports()->filesAreCompatibleWithiPod({}));

    // The refusal, before any panel or job.
    OVLExportPanel panel(OVLExportDestination::iPodDestination());
    // The first file suits the iPod and the second does not; one misfit is enough to refuse the
    // whole selection.
    controller->exports()->exportBarPanelShouldRun(controller->exportBar(), &panel, {pkg + "/AsMp3.original.aif", pkg + "/AsAiff.original.aif"});
    QMessageBox *sheet = controller->sheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->objectName(), "incompatibleFormatSheet");
    EXPECT_EQ(sheet->text(), "Incompatible Format");
    EXPECT_TRUE(sheet->informativeText().startsWith("The selected format is incompatible with "));
    EXPECT_TRUE(controller->cacheMaintainer()->jobs().isEmpty());
}

// Takes one stale track through the panel four times, with a cancel and each of the exporter's
// three ends. In each case the package must keep its file list; what differs is whether the copies
// in the phone cache survive, which they do only after a finished export.
TEST_F(LibraryExports, ThePhoneGetsAacCopiesThatGoAgainWhenItDoesNotFinish)
{
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iPhoneDestination(),
                                              [] { return std::make_unique<PhonePanelDouble>(); });
    staleTalk();
    start();
    applyMeta();
    const QString originals = QVLibrary::belvineCachePath(true);
    const QString modified = QVLibrary::belvineCachePath(false);
    EXPECT_EQ(originals, home + "/data/Orvalis Ringtone Cache/Originals");
    // Taken after the library is set up and before the first export, so files made by the setup
    // are part of the comparison and a new Talk.cached.m4a would show.
    const QStringList libraryFiles = filesIn(pkg);

    struct Case {
        const char *what;
        bool cancel;
        PhoneDouble::End end;
        bool copiesStay;
    } cases[] = {
        {"cancelled panel", true, PhoneDouble::Finish, false},
        {"failed export", false, PhoneDouble::Fail, false},
        {"aborted export", false, PhoneDouble::Abort, false},
        {"finished export", false, PhoneDouble::Finish, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case without a copy in Originals, so that a job is needed every time and
        // leftovers cannot pass for this case's result.
        for (const QString &f : filesIn(originals))
            QFile::remove(originals + "/" + f);
        PhonePanelDouble::sCancel = c.cancel;
        PhoneDouble::sEnd = c.end;
        PhoneDouble::sRemoteNames.clear();
        PhoneDouble::sSent.clear();
        PhoneDouble::sCodecs.clear();
        ExportEnds ends;
        OVLExportPanel panel(OVLExportDestination::iPhoneDestination());
        controller->exports()->exportBarPanelShouldRun(controller->exportBar(), &panel, {pkg + "/Talk.original.wav"});
        // The panel is shown the name of the encoded copy, although the track is a .wav and
        // nothing has been encoded for it yet.
        EXPECT_EQ(PhonePanelDouble::sNames, QStringList{"Talk.m4a"});
        if (c.cancel) {
            ASSERT_TRUE(runUntil([&] { return controller->cacheMaintainer()->jobs().isEmpty(); }));
            EXPECT_TRUE(filesIn(originals).isEmpty());
            EXPECT_EQ(filesIn(pkg), libraryFiles);
            continue;
        }
        // A priority-1.0 job writes the AAC copy; the export waits for it.
        ASSERT_EQ(controller->cacheMaintainer()->jobs().size(), 1);
        EXPECT_FLOAT_EQ(controller->cacheMaintainer()->jobs().front()->priority(), 1.0f);
        EXPECT_EQ(controller->exports()->pendingExporters().size(), 1);
        // Any recorded notification ends the wait, so one condition serves the failed, aborted and
        // finished cases.
        ASSERT_TRUE(runUntil([&] { return ends.seen.size() == 1; }));
        EXPECT_EQ(PhoneDouble::sSent, QStringList{originals + "/Talk.m4a"});
        // The file sent is an .m4a; only its name on the phone takes the .m4r extension.
        EXPECT_EQ(PhoneDouble::sRemoteNames, QStringList{"Talk.m4r"});
        EXPECT_EQ(PhoneDouble::sCodecs, QStringList{"aac"});
        // Lets queued work run before the folders are examined, as the clean-up need not happen
        // inside the notification.
        plat::test::processPendingEvents();
        if (c.copiesStay) {
            EXPECT_EQ(filesIn(originals), (QStringList{"Talk.m4a", "Talk.m4r"}));
        } else {
            EXPECT_TRUE(filesIn(originals).isEmpty()) << qPrintable(filesIn(originals).join(", "));
            EXPECT_TRUE(filesIn(modified).isEmpty());
        }
        // The library is untouched: the copy's encode leaves the track's cache and meta alone.
        EXPECT_EQ(filesIn(pkg), libraryFiles);
    }
}

// The launch notification is posted twice to the same controller, and the shortcut must still be
// in the preferences once. Its folder lies under the test's data directory because SetUp points
// XDG_DATA_HOME there.
TEST_F(LibraryExports, SystemAlertSoundsIsAddedAtLaunchOnce)
{
    start();
    for (int launch = 0; launch < 2; ++launch)
        plat::NotificationCenter::defaultCenter().post("QVApplicationDidFinishLaunching");
    EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs().count("System Alert Sounds"), 1);
    EXPECT_TRUE(QFileInfo(home + "/data/sounds").isDir());
    for (const auto &shortcut : OVLExportShortcut::shortcutsFromPrefs())
        if (shortcut->name() == "System Alert Sounds") {
            EXPECT_FALSE(shortcut->availableToAllApps());
            EXPECT_EQ(shortcut->exporter()->valueForKey("path").toString(), home + "/data/sounds");
        }
}

TEST_F(LibraryExports, NamesAtTheDestinationAndFreeNamesInAFolder)
{
    start();
    struct Case {
        const char *path;
        bool phone;
        const char *name;
    } cases[] = {
        {"Talk.cached.m4a", false, "Talk.m4a"},
        {"Talk.cached.m4a", true, "Talk.m4r"},
        {"Talk.original.wav", false, "Talk.wav"},
        {"Gone.cached.aif", false, "Gone.cached.aif"},
        {"Gone.cached.aif", true, "Gone.cached.m4r"},
    };
    // Existence is what counts, so empty files will do. Talk's two files are in the package and
    // lose the .cached or .original part of their names; Gone has no file there and keeps it, so
    // for the phone only its last extension changes, giving Gone.cached.m4r.
    QFile(pkg + "/Talk.cached.m4a").open(QIODevice::WriteOnly);
    QFile(pkg + "/Talk.original.wav").open(QIODevice::WriteOnly);
    auto phone = OVLExporter::make<PhoneDouble>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A null exporter stands for any destination that asks for no name of its own.
        EXPECT_EQ(controller->exports()->remoteNameForLocalPath(c.phone ? phone.get() : nullptr, pkg + "/" + c.path), c.name);
    }

    const QString dir = home + "/Names";
    QDir().mkpath(dir);
    EXPECT_EQ(QVLibraryExports::enumeratedName("Song.original.aif", dir), "Song.aif");
    QFile(dir + "/Song.aif").open(QIODevice::WriteOnly);
    EXPECT_EQ(QVLibraryExports::enumeratedName("Song.original.aif", dir), "Song 1.aif");
    // With Song.aif this makes a hundred taken names, the plain one and the numbers 1 to 99. The
    // default limit ends the search there, and the failure is told by an empty string; a limit of
    // 101 lets it reach Song 100.aif.
    for (int i = 1; i < 100; ++i)
        QFile(dir + QString("/Song %1.aif").arg(i)).open(QIODevice::WriteOnly);
    EXPECT_EQ(QVLibraryExports::enumeratedName("Song.cached.aif", dir), "");
    EXPECT_EQ(QVLibraryExports::enumeratedName("Song.aif", dir, 101), "Song 100.aif");
}

// Two of the three tracks share the name Song in different folders, and the third needs an encode.
// A drop target must still find three distinct, complete files when it reads the URLs.
TEST_F(LibraryExports, ADragOutWritesFinishedFilesUnderFreeNames)
{
    writeTone(pkg + "/Song.original.aif", 0.3);
    writeTone(pkg + "/Other/Song.original.aif", 0.3);
    staleTalk();
    start();
    applyMeta();
    controller->showWindow();
    controller->tracksTable()->selectAll();
    ASSERT_EQ(controller->selectedTracks().size(), 3);
    // The caller owns the returned data, so the test deletes it.
    std::unique_ptr<QMimeData> data(controller->trackDragMimeData());
    ASSERT_TRUE(data);
    const auto libraryPaths = QVLibraryDrops::decodeLibraryFilePaths(data->data(kQVLocalLibraryFilePathsType));
    ASSERT_TRUE(libraryPaths);
    EXPECT_EQ(libraryPaths->size(), 3);
    // The same paths travel in two formats, each with its own decoder, and both must agree.
    EXPECT_EQ(OVLDraggedFiles::decodePaths(data->data(OVLExportFilenamesPboardType)), libraryPaths);
    ASSERT_TRUE(data->hasUrls());

    // Reading the list writes the files into a fresh folder and waits for the encode.
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 3);
    QStringList names;
    QString folder;
    for (const QUrl &url : urls) {
        names << QFileInfo(url.toLocalFile()).fileName();
        folder = QFileInfo(url.toLocalFile()).path();
        // A size above zero at this point shows that the URLs were not handed out ahead of the
        // writing.
        EXPECT_GT(QFileInfo(url.toLocalFile()).size(), 0);
    }
    // The order in which the two Songs get their names is left open. After sorting, "Song 1.aif"
    // stands before "Song.aif" because a space sorts before a full stop.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Song 1.aif", "Song.aif", "Talk.m4a"}));
    EXPECT_TRUE(folder.startsWith(OVLDraggedFiles::promiseParentFolder())) << qPrintable(folder);
    // The masked bits must all be clear: the folder is readable neither by the group nor by
    // others, and others cannot write to it.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup), 0);
    EXPECT_EQ(codecOf(folder + "/Talk.m4a"), "aac");
    // The same encode renewed the track's own cache.
    EXPECT_TRUE(controller->cacheMaintainer()->isCacheUpToDateForFile(ref("Talk.original.wav")));
    EXPECT_EQ(codecOf(pkg + "/Talk.cached.m4a"), "aac");
    EXPECT_EQ(controller->exports()->lastExportFiles().size(), 3);
    // Asked again, the same folder answers: nothing written twice.
    EXPECT_EQ(data->urls().size(), 3);
    EXPECT_EQ(filesIn(folder).size(), 3);
}

// Lone has a cached file and no original, and must still be saved, as Lone.wav; Talk is stale and
// has to be encoded first.
TEST_F(LibraryExports, SaveToFolderWritesEachSelectedTracksEncodedForm)
{
    writeTone(pkg + "/Lone.cached.wav", 0.3);
    staleTalk();
    start();
    applyMeta();
    controller->showWindow();
    controller->tracksTable()->selectAll();
    const QString out = home + "/Saved";
    QDir().mkpath(out);
    QAction *command = controller->exports()->saveToFolderAction();
    ASSERT_TRUE(command);
    // Validation sets the command's enabled state from the current selection, so it has to follow
    // selectAll().
    controller->validateMenuItem(command);
    EXPECT_TRUE(command->isEnabled());
    controller->exports()->saveSelectedFilesToFolder(out);
    // Talk reaches the folder only through its job, so the listing has to wait until the job list
    // is empty.
    ASSERT_TRUE(runUntil([&] { return controller->cacheMaintainer()->jobs().isEmpty(); }));
    EXPECT_EQ(filesIn(out), (QStringList{"Lone.wav", "Talk.m4a"}));
    EXPECT_EQ(codecOf(out + "/Talk.m4a"), "aac");
    // A file as the folder writes nothing.
    controller->exports()->saveSelectedFilesToFolder(out + "/Lone.wav");
    EXPECT_EQ(filesIn(out).size(), 2);
}
