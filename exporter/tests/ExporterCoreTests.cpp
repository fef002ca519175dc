// The export framework's core: errors, history, shortcuts, destinations, the connection base,
// the path list enumerator and promised files, against the real shared domain on disk.
#include "server/ExporterTestSupport.h"

#include "OVLExportDestination.h"
#include "OVLExportError.h"
#include "OVLExportShortcut.h"
#include "OVLExporter.h"
#include "OVLFTPExporter.h"
#include "OVLPathListEnumerator.h"
#include "OVLPromisedFilesController.h"
#include "OVLServerConnection.h"

#include "NotificationCenter.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace exporter_test;

namespace {

// Set while namespace-scope objects are initialised, so the call has been made before any test
// body runs. No assertion can be made at this point, so the result is kept and checked in SetUp.
const bool gPrivateFolders = usePrivateXdgFolders();

// Gives each test an empty history, an empty shortcut list and a folder named after the test. The
// tests share one process and one defaults domain, so state kept elsewhere, such as in the
// destination singletons, is not reset here and a test has to restore it itself.
class ExporterCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body. It also returns before the two
        // remove calls below, so nothing is deleted from the defaults unless the folder call
        // reported success.
        ASSERT_TRUE(gPrivateFolders);
        // Stored entries name their class as text, and entries of an unknown class are dropped
        // when read, so without this the history tests would read back empty lists. It runs before
        // each test, so repeated registration has to be harmless.
        TestPathExporter::registerClass();
        // Entries left by an earlier test would upset the exact counts below, such as the single
        // entry expected after one addToHistory.
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        OVLExporterDefaults().remove(kOVLExportShortcutsKey);
        // Only the test name goes into the path, not the suite name, so a test in Shortcuts with
        // the same name as one in ExporterCore would share its folder.
        mDir = plat::test::scratchDir() + QStringLiteral("/") +
               QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(mDir);
    }

    // Sets nothing but the path, so policy, files and flags are still at their defaults when a
    // test checks them.
    static std::shared_ptr<TestPathExporter> exporterTo(const QString &path)
    {
        auto e = OVLExporter::make<TestPathExporter>();
        e->setPath(path);
        return e;
    }

    // What another program reads from the shared domain's file.
    static QString readDomainWithPython(const QString &script)
    {
        // The script is appended to a prelude that binds d to the parsed property list, so callers
        // only write what to do with d. The check is non-fatal: if the tool fails, the test goes
        // on and compares whatever output there was.
        QByteArray out;
        EXPECT_TRUE(plat::test::runTool(QStringLiteral("python3"),
                                        {QStringLiteral("-c"),
                                         QStringLiteral("import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\n") + script,
                                         OVLExporterDefaults().filePath()},
                                        &out));
        return QString::fromUtf8(out).trimmed();
    }

    QString mDir;
};

// --- Errors ---

TEST_F(ExporterCore, ErrorTextsFollowCodeFlagsAndBackendNumbers)
{
    const QString local = QStringLiteral("A local error occurred. ");
    // Arguments after the code are the backend number, the path, whether the error is remote and
    // whether the target is a device. A backend number of 0 is left out of the text, while -43
    // appears as "(-43)". Codes 11 and 12 show no number even when one is given. A handler error
    // loses its "A handler program failed" lead once the dictionary also names the program and the
    // handler.
    struct Case {
        OVLExportError error;
        QString text;
    } cases[] = {
        {OVLExportError::errorWithCode(8, 0, QStringLiteral("/tmp/x"), true, false), QStringLiteral("/tmp/x could not be found.")},
        {OVLExportError::errorWithCode(8, 0, QStringLiteral("/tmp/x"), false, false), local + QStringLiteral("/tmp/x could not be found.")},
        {OVLExportError::errorWithCode(8, -43, QStringLiteral("/tmp/x"), false, false), local + QStringLiteral("/tmp/x could not be found. (-43)")},
        {OVLExportError::errorWithCode(12, -128, QString()), QStringLiteral("Transfer aborted by the user.")},
        {OVLExportError::errorWithCode(11, 17, QStringLiteral("/d/a")), QStringLiteral("Could not replace /d/a.")},
        {OVLExportError::errorWithCode(6, 0, QString(), true, true), QStringLiteral("Timed out waiting for response from device.")},
        {OVLExportError::errorWithCode(6, 0, QString()), QStringLiteral("Timed out waiting for response from server.")},
        {OVLExportError::appleScriptExportError({{QStringLiteral("NSAppleScriptErrorNumber"), -1728}}),
         QStringLiteral("A handler program failed: No details available (-1728)")},
        {OVLExportError::appleScriptExportError({{QStringLiteral("NSAppleScriptErrorNumber"), 0},
                                                 {QStringLiteral("NSAppleScriptErrorBriefMessage"), QStringLiteral("No mail.")}}),
         QStringLiteral("A handler program failed: No mail.")},
        {OVLExportError::appleScriptExportError({{QStringLiteral("NSAppleScriptErrorNumber"), -600},
                                                 {QStringLiteral("NSAppleScriptErrorBriefMessage"), QStringLiteral("MPD is not running.")},
                                                 {QStringLiteral("OVLHandlerProgram"), QStringLiteral("/lib/Handlers/itunesscripts")},
                                                 {QStringLiteral("OVLHandlerName"), QStringLiteral("addFileToSource")}}),
         QStringLiteral("MPD is not running. (-600)")},
        {OVLExportError::errorWithPath(QStringLiteral("/p"), QStringLiteral("Disk on fire.")), QStringLiteral("Disk on fire.")},
        {OVLExportError::errorWithCode(99, 5, QString()), QStringLiteral("Unknown error. (5)")},
        {OVLExportError::fromError(plat::Error::posix(ENOENT)), plat::Error::posix(ENOENT).localizedDescription()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.error.localizedDescription(), c.text);

    // The two flags get opposite values, so swapping them anywhere on the way into userInfo would
    // fail one of the checks below.
    const OVLExportError withNumbers = OVLExportError::errorWithCode(3, -36, QStringLiteral("/f"), false, true);
    EXPECT_EQ(withNumbers.userInfo().value(kOVLUnderlyingErrorKey).toLongLong(), -36);
    EXPECT_FALSE(withNumbers.userInfo().value(OVLIsRemoteErrorKey).toBool());
    EXPECT_TRUE(withNumbers.userInfo().value(OVLTargetIsDeviceErrorKey).toBool());
    // The text is rebuilt from the decoded fields, so comparing it as well as the code shows that
    // the dictionary form keeps what the message needs.
    const OVLExportError back = OVLExportError::initWithDictionary(withNumbers.encodeAsDictionary());
    EXPECT_EQ(back.localizedDescription(), withNumbers.localizedDescription());
    EXPECT_EQ(back.code(), 3);
}

// --- History ---

TEST_F(ExporterCore, HistoryKeepsNineAndMovesAnEqualExporterToTheEnd)
{
    EXPECT_TRUE(OVLExporter::history().isEmpty());
    // Ten different paths go in, oldest first, and the limit is nine. "/dest/0" falls off the
    // front, which leaves "/dest/1" first and "/dest/9" last.
    for (int i = 0; i < 10; ++i)
        exporterTo(QStringLiteral("/dest/%1").arg(i))->addToHistory();
    QList<OVLExporter::Ptr> history = OVLExporter::history();
    ASSERT_EQ(history.size(), 9);
    EXPECT_EQ(std::static_pointer_cast<OVLPathExporter>(history.first())->path(), QStringLiteral("/dest/1"));

    // Another policy and other files do not make it another entry.
    writeFile(mDir + QStringLiteral("/a.aif"), "a");
    // Only the path matches the stored entry; the policy and the file list are made to differ. The
    // old "/dest/3" has to go as the new one is appended, so the count stays at nine.
    auto again = exporterTo(QStringLiteral("/dest/3"));
    again->setReplacementPolicy(kOVLReplace);
    ASSERT_TRUE(again->setLocalFilePaths({mDir + QStringLiteral("/a.aif")}));
    again->addToHistory();
    history = OVLExporter::history();
    ASSERT_EQ(history.size(), 9);
    EXPECT_EQ(std::static_pointer_cast<OVLPathExporter>(history.last())->path(), QStringLiteral("/dest/3"));
    // The exporter was set to kOVLReplace and had one file, yet neither reaches the stored entry.
    // An exporter taken from the history therefore starts with kOVLAsk and no files.
    EXPECT_EQ(history.last()->replacementPolicy(), kOVLAsk);
    EXPECT_TRUE(history.last()->localFileRefs().isEmpty());
    int threes = 0;
    // Each comparison yields a bool that is added as 0 or 1, which counts the entries with this
    // path.
    for (const auto &e : history)
        threes += std::static_pointer_cast<OVLPathExporter>(e)->path() == QStringLiteral("/dest/3");
    EXPECT_EQ(threes, 1);

    // Another program sees the class and never the files.
    EXPECT_EQ(readDomainWithPython(QStringLiteral(
                  "h=d['OVLExportHistory']\nprint(len(h), h[-1]['class'], h[-1]['path'], any('localFiles' in e for e in h))")),
              QStringLiteral("9 QVTestPathExporter /dest/3 False"));
}

TEST_F(ExporterCore, SingleFileTargetIsRememberedAsItsFolder)
{
    auto e = exporterTo(QStringLiteral("/dest/sub/new.aiff"));
    // With this flag off, the path names one file rather than a folder. The history keeps folders,
    // so "/dest/sub/new.aiff" is stored as "/dest/sub" with the flag on again.
    e->setPathIsDir(false);
    e->setDeletesOriginalFiles(true);
    e->addToHistory();
    const auto history = OVLExporter::history();
    ASSERT_EQ(history.size(), 1);
    auto stored = std::static_pointer_cast<OVLPathExporter>(history[0]);
    EXPECT_EQ(stored->path(), QStringLiteral("/dest/sub"));
    EXPECT_TRUE(stored->pathIsDir());
    // The wish to delete originals belongs to a single export. If it were remembered, a later
    // export started from the history would delete files without being told to.
    EXPECT_FALSE(stored->deletesOriginalFiles());
    // The exporter itself keeps its target.
    EXPECT_EQ(e->path(), QStringLiteral("/dest/sub/new.aiff"));
}

TEST_F(ExporterCore, HistoryReadingSkipsWhatItCannotUseAndLeavesTheFileAlone)
{
    // Only the third entry is usable. The others have an unknown class, are not a dictionary, have
    // a number as class, or are empty. The third lists a file that does not exist, which must not
    // cost it its place.
    QVariantList stored{
        QVariantMap{{QStringLiteral("class"), QStringLiteral("OVLFutureExporter")}, {QStringLiteral("path"), QStringLiteral("/x")}},
        QStringLiteral("not a dictionary"),
        QVariantMap{{QStringLiteral("class"), TestPathExporter::kClassName}, {QStringLiteral("path"), QStringLiteral("/ok")},
                    {QStringLiteral("localFiles"), QVariantList{QStringLiteral("/no/such/file")}}},
        QVariantMap{{QStringLiteral("class"), 42}},
        QVariantMap{},
    };
    ASSERT_TRUE(OVLExporterDefaults().setValue(kOVLExportHistoryKey, stored));
    const auto history = OVLExporter::history();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(std::static_pointer_cast<OVLPathExporter>(history[0])->path(), QStringLiteral("/ok"));
    // All five raw entries are still there, because reading filters its result and does not write
    // it back. Entries that only another program understands would otherwise be lost.
    EXPECT_EQ(OVLExporterDefaults().arrayValue(kOVLExportHistoryKey).size(), 5);

    // A value that is not an array at all reads as an empty history rather than as an error.
    ASSERT_TRUE(OVLExporterDefaults().setValue(kOVLExportHistoryKey, QStringLiteral("wrong type")));
    EXPECT_TRUE(OVLExporter::history().isEmpty());
}

TEST_F(ExporterCore, HistoryChangeIsAnnouncedOnTheWritingThread)
{
    int seen = 0;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Declared after the counter that its lambda captures by reference, so it is destroyed first
    // and the lambda cannot outlive the counter.
    plat::ObserverGuard guard(center, center.addObserver(OVLHistoryDidChangeNotification, nullptr,
                                                         [&](const plat::Notification &) { ++seen; }));
    exporterTo(QStringLiteral("/d"))->addToHistory();
    // No event loop has run since addToHistory, so the count can only be 1 if the observer was
    // called directly inside that call. The exporters' own end notifications differ: they arrive
    // through the main loop.
    EXPECT_EQ(seen, 1);
}

// --- The exporter's own state ---

class NamingDelegate : public OVLExporterDelegate {
public:
    // Looks up the bare file name. A file that is not in the table gets a null string, which the
    // export treats as an unusable name.
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &path) override
    {
        return names.value(QFileInfo(path).fileName());
    }
    QHash<QString, QString> names;
};

TEST_F(ExporterCore, RemoteNamesComeFromTheDelegateOrTheFileName)
{
    writeFile(mDir + QStringLiteral("/one.aif"), "1");
    writeFile(mDir + QStringLiteral("/two.aif"), "22");
    auto e = exporterTo(mDir + QStringLiteral("/out"));
    ASSERT_TRUE(e->setLocalFilePaths({mDir + QStringLiteral("/one.aif"), mDir + QStringLiteral("/two.aif")}));
    EXPECT_EQ(e->remoteFilenames(), (QStringList{QStringLiteral("one.aif"), QStringLiteral("two.aif")}));
    // Before an export there is no progress to report, and the value is NaN rather than 0. NaN
    // compares unequal to everything, itself included, so callers have to test it with isnan.
    EXPECT_TRUE(std::isnan(e->progress()));

    NamingDelegate delegate;
    delegate.names = {{QStringLiteral("one.aif"), QStringLiteral("First.aif")}, {QStringLiteral("two.aif"), QStringLiteral("Second.aif")}};
    e->setDelegate(&delegate);
    // The names are read again only after this call, because the export is what applies the
    // delegate's answers in place of the plain file names.
    ASSERT_TRUE(e->exportFiles());
    EXPECT_EQ(e->remoteFilenames(), (QStringList{QStringLiteral("First.aif"), QStringLiteral("Second.aif")}));
    // One byte in one.aif and two in two.aif.
    EXPECT_EQ(e->totalBytes(), 3u);

    QStringList copies;
    // Makes a folder of copies that carry the remote names, in the same order as the local files.
    // It lies below the cache folder, and the caller has to remove it.
    const QString folder = e->_directoryWithRenamedLocalFiles(&copies);
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.startsWith(QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"))));
    // The copies may hold private audio, so neither the group nor others may read the folder.
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    EXPECT_EQ(copies, (QStringList{folder + QStringLiteral("/First.aif"), folder + QStringLiteral("/Second.aif")}));
    EXPECT_TRUE(QFileInfo::exists(copies[1]));
    QDir(folder).removeRecursively();
    // The exporter holds a plain pointer to the delegate. The delegate was declared later and is
    // destroyed first, so the pointer is cleared while it is still valid.
    e->setDelegate(nullptr);
}

TEST_F(ExporterCore, RemoteNamesThatLeaveTheFolderFailTheExportAndWriteNothing)
{
    writeFile(mDir + QStringLiteral("/one.aif"), "1");
    // Covers climbing out of the folder, going into a subfolder, the two special folder names, and
    // a null name.
    for (const QString &bad : {QStringLiteral("../escape.aif"), QStringLiteral("a/b.aif"), QStringLiteral(".."),
                               QStringLiteral("."), QString()}) {
        auto e = exporterTo(mDir + QStringLiteral("/out"));
        ASSERT_TRUE(e->setLocalFilePaths({mDir + QStringLiteral("/one.aif")}));
        NamingDelegate delegate;
        delegate.names = {{QStringLiteral("one.aif"), bad}};
        e->setDelegate(&delegate);
        int started = 0;
        OVLExportError failure;
        plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
        plat::ObserverGuard s(center, center.addObserver(OVLExportStartingNotification, e.get(),
                                                         [&](const plat::Notification &) { ++started; }));
        // The error travels in userInfo as a variant and is copied out here, so it can be examined
        // after the notification is gone.
        plat::ObserverGuard f(center, center.addObserver(OVLExportFailedNotification, e.get(), [&](const plat::Notification &n) {
            failure = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        }));
        plat::Error error;
        EXPECT_FALSE(e->exportFiles(&error)) << qPrintable(bad);
        // exportFiles returns false at once, but the notification may only arrive once the event
        // loop runs, so the test waits for it.
        ASSERT_TRUE(plat::test::runUntil([&] { return !failure.isNull(); })) << qPrintable(bad);
        EXPECT_EQ(failure.code(), kOVLExportErrorUnknown);
        EXPECT_EQ(failure.exporter(), e);
        // The failure comes without a start before it, so an observer has to cope with an end for
        // which it saw no beginning.
        EXPECT_EQ(started, 0);
        e->setDelegate(nullptr);
    }
    // "../escape.aif" taken from "out" would land in this very folder, and the other names would
    // need "out" itself to exist. Finding only the source file therefore rules out every one of
    // these writes.
    EXPECT_EQ(QDir(mDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("one.aif")});
}

TEST_F(ExporterCore, BadInputIsAnErrorAndNothingIsPosted)
{
    auto e = exporterTo(QStringLiteral("/d"));
    int posted = 0;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // An empty name observes all notifications of this exporter, whatever they are called.
    plat::ObserverGuard g(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &) { ++posted; }));
    plat::Error error;
    // No local files are set yet. Unlike an unusable remote name, this is reported through the
    // return value and the error alone, with no failure notification.
    EXPECT_FALSE(e->exportFiles(&error));
    EXPECT_EQ(error.domain, QStringLiteral("Insufficient Parameters"));
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Not enough parameters set to do the export."));

    writeFile(mDir + QStringLiteral("/kept.aif"), "k");
    ASSERT_TRUE(e->setLocalFilePaths({mDir + QStringLiteral("/kept.aif")}));
    // A list with a missing file is refused as a whole, and the earlier list has to stay in force,
    // as the check on kept.aif shows.
    EXPECT_FALSE(e->setLocalFilePaths({mDir + QStringLiteral("/missing.aif")}, &error));
    EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Bad input path %1/missing.aif. ").arg(mDir)));
    EXPECT_EQ(e->localFilePaths(), QStringList{mDir + QStringLiteral("/kept.aif")});
    // Notifications can be queued for the main loop, so a count of zero means nothing until the
    // pending events have been run.
    plat::test::processPendingEvents();
    EXPECT_EQ(posted, 0);
}

TEST_F(ExporterCore, ExactlyOneEndIsPostedOnTheMainThread)
{
    auto e = exporterTo(QStringLiteral("/d"));
    QStringList ends;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Collects every notification of the exporter, not just the ends, so setCurrentFile must not
    // lead to one here either.
    plat::ObserverGuard g(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        EXPECT_TRUE(QCoreApplication::instance()->thread() == QThread::currentThread());
        ends.append(n.name);
    }));
    // Three ends are reported in a row from a worker thread. The first one wins, and the abort and
    // the failure after it have to be ignored.
    std::thread worker([&] {
        e->setCurrentFile(QStringLiteral("/d/x"));
        e->_notifyFinished();
        e->_notifyAborted();
        e->_notifyFailedDueToError(OVLExportError::errorWithCode(3, 0, QString()));
    });
    // The main thread waits here without running its event loop. The notify calls must therefore
    // queue their work and return; if they waited for delivery, both threads would hang.
    worker.join();
    ASSERT_TRUE(plat::test::runUntil([&] { return !ends.isEmpty(); }));
    // The wait above stops at the first notification. Running the remaining events gives a second,
    // unwanted end the chance to show up before the list is compared.
    plat::test::processPendingEvents();
    EXPECT_EQ(ends, QStringList{OVLExportFinishedNotification});
}

TEST_F(ExporterCore, CopiesCarryFilesPolicyAndPathButNotTheDelegate)
{
    writeFile(mDir + QStringLiteral("/a.aif"), "a");
    auto e = exporterTo(QStringLiteral("/d"));
    ASSERT_TRUE(e->setLocalFilePaths({mDir + QStringLiteral("/a.aif")}));
    e->setReplacementPolicy(kOVLSkip);
    e->setDeletesOriginalFiles(true);
    e->setUsesKeychain(true);
    e->setUserInfo(QStringLiteral("caller"));
    NamingDelegate delegate;
    e->setDelegate(&delegate);
    // copy() returns the base type. The static cast relies on the copy having the same class as
    // the original.
    auto c = std::static_pointer_cast<TestPathExporter>(e->copy());
    EXPECT_EQ(c->localFilePaths(), e->localFilePaths());
    EXPECT_EQ(c->replacementPolicy(), kOVLSkip);
    EXPECT_TRUE(c->deletesOriginalFiles());
    EXPECT_EQ(c->path(), QStringLiteral("/d"));
    // The keychain choice, the caller's userInfo and the delegate belong to whoever set up the
    // original, so the copy starts without them.
    EXPECT_FALSE(c->usesKeychain());
    EXPECT_FALSE(c->userInfo().isValid());
    EXPECT_EQ(c->delegate(), nullptr);

    // The dictionary form: "pathIsDir" absent means a folder here.
    auto d = OVLExporter::make<TestPathExporter>();
    // The trailing slash is dropped, so "/x/" becomes "/x". A missing policy reads as 0.
    ASSERT_TRUE(d->initWithDictionary({{QStringLiteral("path"), QStringLiteral("/x/")}}));
    EXPECT_EQ(d->path(), QStringLiteral("/x"));
    EXPECT_TRUE(d->pathIsDir());
    EXPECT_EQ(d->replacementPolicy(), 0);
    e->setDelegate(nullptr);
}

TEST_F(ExporterCore, PathHelpers)
{
    // A leading slash counts as the first component, so "/a/b" loses only the slash and becomes
    // "a/b", while "a/b/c" loses "a/". With a single component nothing is left. QString treats
    // null and empty as equal, so these rows do not tell the two apart.
    struct Case {
        QString in, out;
    } cases[] = {
        {QStringLiteral("a/b/c"), QStringLiteral("b/c")}, {QStringLiteral("/a"), QStringLiteral("a")},
        {QStringLiteral("a"), QString(QLatin1String(""))}, {QString(), QString(QLatin1String(""))},
        {QStringLiteral("/a/b"), QStringLiteral("a/b")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stringByDeletingFirstPathComponent(c.in), c.out) << qPrintable(c.in);

    auto e = exporterTo(QStringLiteral("/"));
    // The root is the one path that keeps its slash, since dropping it would leave an empty path.
    EXPECT_EQ(e->path(), QStringLiteral("/"));
    e->setPath(QStringLiteral("/Music/Takes/"));
    EXPECT_EQ(e->suggestedName(), QStringLiteral("Takes"));
    // In single-file mode the last component of the path is the remote name, even though no local
    // file has been set.
    e->setPathIsDir(false);
    e->setPath(QStringLiteral("/dest/new.aiff"));
    EXPECT_EQ(e->remoteFilenames(), QStringList{QStringLiteral("new.aiff")});
}

TEST_F(ExporterCore, ARemoteSuggestedNameIsTheHostsFirstLabelOrTheWholeAddress)
{
    const struct {
        const char *host, *path, *name;
    } cases[] = {
        {"files.example.com", "/Music/Box.mp3", "files - Box.mp3"},
        {"nas", "/Music/Box.mp3", "nas - Box.mp3"},
        {"127.0.0.1", "/Music/Box.mp3", "127.0.0.1 - Box.mp3"},
        {"192.168.10.20", "/srv", "192.168.10.20 - srv"},
        {"::1", "/Music/Box.mp3", "::1 - Box.mp3"},
        {"127.0.0.1.example", "/x", "127 - x"},
        {"", "/Music/Box.mp3", ""},
        {"127.0.0.1", "", ""},
    };
    for (const auto &c : cases) {
        // A fresh exporter for each row, so the rows with an empty host or path cannot pick up a
        // value from the row before.
        auto e = OVLExporter::make<OVLFTPExporter>();
        e->setValueForKey(QString::fromLatin1(c.host), QStringLiteral("host"));
        e->setPath(QString::fromLatin1(c.path));
        EXPECT_EQ(e->suggestedName(), QString::fromLatin1(c.name)) << c.host << ' ' << c.path;
    }
}

// --- Destinations ---

TEST_F(ExporterCore, DestinationsAreEightSingletonsFoundByIdentifier)
{
    const auto all = OVLExportDestination::allDestinations();
    // Positions matter as well as the count: the local folder is expected first and the iPhone
    // last.
    ASSERT_EQ(all.size(), 8);
    // Compares pointers, since every caller has to get the same object. Icons set on a destination
    // rely on this too.
    EXPECT_EQ(all[0], OVLExportDestination::localDestination());
    EXPECT_EQ(all[0]->description(), QStringLiteral("Local Folder"));
    EXPECT_EQ(all[7]->longDescription(), QStringLiteral("Send files to an iPhone"));
    EXPECT_EQ(OVLExportDestination::destinationWithIdentifier(QStringLiteral("OVLiPodDestination")),
              OVLExportDestination::iPodDestination());
    EXPECT_EQ(OVLExportDestination::destinationWithIdentifier(QStringLiteral("")), nullptr);
    EXPECT_EQ(OVLExportDestination::destinationWithIdentifier(QStringLiteral("OVLNowhere")), nullptr);
    for (auto *d : all)
        EXPECT_FALSE(d->deletesOriginalFiles());
    EXPECT_LT(OVLExportDestination::bluetoothDestination()->compare(*OVLExportDestination::emailDestination()), 0);

    exporterTo(QStringLiteral("/a"))->addToHistory();
    // There is one shared history, and each destination shows only its own kind of exporter from
    // it. The test exporter counts as a server, so the local destination stays empty.
    EXPECT_EQ(OVLExportDestination::serverDestination()->history().size(), 1);
    EXPECT_TRUE(OVLExportDestination::localDestination()->history().isEmpty());
}

// --- Shortcuts ---

class Shortcuts : public ExporterCore {
protected:
    void SetUp() override
    {
        // The base class removes the stored keys before the observer below exists, so nothing
        // caused by the clearing can be counted as a change.
        ExporterCore::SetUp();
        mChanges = 0;
        plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
        mGuard = plat::ObserverGuard(center, center.addObserver(OVLShortcutsDidChangeNotification, nullptr,
                                                                [this](const plat::Notification &) { ++mChanges; }));
    }
    // Saves the shortcut at once, so each call is one rewrite of the stored list and one change
    // notification.
    OVLExportShortcut::Ptr add(const QString &name)
    {
        auto s = OVLExportShortcut::shortcutForExporter(exporterTo(QStringLiteral("/to/") + name), name);
        s->addToPrefs();
        return s;
    }
    int mChanges = 0;
    // Declared after mChanges, and so destroyed before it. The lambda behind it captures this.
    plat::ObserverGuard mGuard;
};

TEST_F(Shortcuts, MovesFollowTheRuleAndEveryRewriteIsAnnounced)
{
    auto a = add(QStringLiteral("A"));
    add(QStringLiteral("B"));
    add(QStringLiteral("C"));
    EXPECT_EQ(mChanges, 3);
    // Each row starts from the order the previous one left. A, B, C becomes B, A, C, then B, C, A,
    // then A, B, C again, and finally C, A, B. A null name to move before means the end of the
    // list.
    struct Case {
        QString move, before;
        QStringList order;
    } cases[] = {
        {QStringLiteral("A"), QStringLiteral("C"), {QStringLiteral("B"), QStringLiteral("A"), QStringLiteral("C")}},
        {QStringLiteral("A"), QString(), {QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("A")}},
        {QStringLiteral("A"), QStringLiteral("B"), {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}},
        {QStringLiteral("C"), QStringLiteral("A"), {QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("B")}},
    };
    for (const Case &c : cases) {
        // Only the name is set, because the move finds the stored entry by name and needs no
        // exporter.
        OVLExportShortcut s;
        s.setName(c.move);
        EXPECT_TRUE(OVLExportShortcut::moveShortcutInPrefs(s, c.before));
        EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs(), c.order) << qPrintable(c.move + " before " + c.before);
    }
    // Three additions and four moves, with one notification each.
    EXPECT_EQ(mChanges, 7);
    OVLExportShortcut missing;
    missing.setName(QStringLiteral("Z"));
    // An unknown name returns false and leaves the stored list alone, so the count stays at 7.
    EXPECT_FALSE(OVLExportShortcut::moveShortcutInPrefs(missing, QString()));
    EXPECT_EQ(mChanges, 7);
}

TEST_F(Shortcuts, DuplicateNamesActOnTheFirstAndForeignEntriesSurviveRewrites)
{
    add(QStringLiteral("Same"));
    add(QStringLiteral("Same"));
    // A shortcut another program made, hidden from this one, and one of a class unknown here.
    auto foreign = OVLExportShortcut::shortcutForExporter(exporterTo(QStringLiteral("/foreign")), QStringLiteral("Foreign"));
    foreign->setOwningApplication(QStringLiteral("org.example.Other"));
    // Both settings are needed to hide it: another owner, and not offered to all applications.
    foreign->setAvailableToAllApps(false);
    foreign->addToPrefs();
    QVariantList stored = OVLExporterDefaults().arrayValue(kOVLExportShortcutsKey);
    stored.append(QVariantMap{{QStringLiteral("name"), QStringLiteral("Future")},
                              {QStringLiteral("exporter"), QVariantMap{{QStringLiteral("class"), QStringLiteral("OVLFutureExporter")}}}});
    // Writes the raw list, which is how an entry gets in that this program could not build itself.
    OVLExportShortcut::_setShortcutsInPrefs(stored);

    auto replacement = OVLExportShortcut::shortcutForExporter(exporterTo(QStringLiteral("/new")), QStringLiteral("Renamed"));
    // Replaces the first "Same" where it stands, so "Renamed" takes position 0 and the second
    // "Same" stays at position 1. The two entries this program cannot show or build pass through
    // the rewrite untouched.
    OVLExportShortcut::replaceShortcutInPrefsNamed(QStringLiteral("Same"), *replacement);
    EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs(),
              (QStringList{QStringLiteral("Renamed"), QStringLiteral("Same"), QStringLiteral("Foreign"), QStringLiteral("Future")}));
    OVLExportShortcut same;
    same.setName(QStringLiteral("Same"));
    same.removeFromPrefs();
    EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs(),
              (QStringList{QStringLiteral("Renamed"), QStringLiteral("Foreign"), QStringLiteral("Future")}));

    const auto all = OVLExportShortcut::shortcutsFromPrefs();
    // The name list above still has three entries, because it needs no exporter. Building
    // shortcuts drops "Future", whose class is unknown, and leaves "Renamed" and "Foreign".
    ASSERT_EQ(all.size(), 2);
    EXPECT_FALSE(all[1]->ownedByCurrentApplication());
    const auto visible = OVLExportShortcut::visibleShortcutsFromPrefs();
    ASSERT_EQ(visible.size(), 1);
    EXPECT_EQ(visible[0]->name(), QStringLiteral("Renamed"));
    EXPECT_TRUE(visible[0]->ownedByCurrentApplication());
    // "Foreign" has the same exporter class but is not counted, so a destination lists only
    // visible shortcuts.
    EXPECT_EQ(OVLExportDestination::serverDestination()->shortcuts().size(), 1);
}

TEST_F(Shortcuts, IconsLocalFilesAndBadEntries)
{
    // The eight signature bytes of a PNG followed by plain text. That has to be enough to pass as
    // an icon, although no image could be decoded from it. The hex escape ends before the P, which
    // is not a hex digit.
    const QByteArray destinationIcon = QByteArrayLiteral("\x89PNG\r\n\x1a\nserver");
    const QByteArray custom = QByteArrayLiteral("\x89PNG\r\n\x1a\ncustom");
    OVLExportDestination::serverDestination()->setIcon(destinationIcon);
    auto s = OVLExportShortcut::shortcutForExporter(exporterTo(QStringLiteral("/i")), QStringLiteral("Icons"));
    int iconChanges = 0;
    s->setIconObserver([&] { ++iconChanges; });
    s->setIcon(custom);
    EXPECT_EQ(iconChanges, 1);
    EXPECT_EQ(s->encodeAsDictionary().value(QStringLiteral("icon")).toByteArray(), custom);
    // Setting the icon the destination already has is the same as having no custom one. Nothing is
    // stored, and icon() falls back to the destination's.
    s->setIcon(destinationIcon);
    EXPECT_FALSE(s->encodeAsDictionary().contains(QStringLiteral("icon")));
    EXPECT_EQ(s->icon(), destinationIcon);
    EXPECT_EQ(iconChanges, 1); // told later, from the main loop
    ASSERT_TRUE(plat::test::runUntil([&] { return iconChanges == 2; }));
    // The destination outlives this test, so its icon is taken away again for the tests that
    // follow.
    OVLExportDestination::serverDestination()->setIcon({});

    writeFile(mDir + QStringLiteral("/f.aif"), "f");
    // The listed file really exists, so an empty file list after reading shows that stored files
    // are dropped on purpose and not because they are missing.
    QVariantMap exporter{{QStringLiteral("class"), TestPathExporter::kClassName}, {QStringLiteral("path"), QStringLiteral("/p")},
                         {QStringLiteral("localFiles"), QVariantList{mDir + QStringLiteral("/f.aif")}}};
    // Only the first entry has a usable exporter. Its bad icon is ignored without rejecting the
    // shortcut. The others have no exporter, a string in place of one, or are not a dictionary at
    // all.
    QVariantList stored{
        QVariantMap{{QStringLiteral("name"), QStringLiteral("WithFiles")}, {QStringLiteral("exporter"), exporter},
                    {QStringLiteral("icon"), QByteArrayLiteral("not an image")}},
        QVariantMap{{QStringLiteral("name"), QStringLiteral("NoExporter")}},
        QVariantMap{{QStringLiteral("name"), QStringLiteral("BadExporter")}, {QStringLiteral("exporter"), QStringLiteral("x")}},
        QVariantList{1, 2, 3},
    };
    OVLExportShortcut::_setShortcutsInPrefs(stored);
    const auto read = OVLExportShortcut::shortcutsFromPrefs();
    ASSERT_EQ(read.size(), 1);
    EXPECT_TRUE(read[0]->exporter()->localFileRefs().isEmpty());
    EXPECT_FALSE(read[0]->hasCustomIcon());
    // Neither key is stored, so these are the defaults: no panel, and available to all
    // applications.
    EXPECT_FALSE(read[0]->showsPanel());
    EXPECT_TRUE(read[0]->availableToAllApps());
    // Reading never rewrites the stored list.
    EXPECT_TRUE(OVLExporterDefaults().arrayValue(kOVLExportShortcutsKey)[0].toMap()
                    .value(QStringLiteral("exporter")).toMap().contains(QStringLiteral("localFiles")));

    auto copy = read[0]->copy();
    // The copy gets an exporter of its own, so changing one shortcut's exporter does not change
    // the other's.
    EXPECT_NE(copy->exporter(), read[0]->exporter());
    EXPECT_EQ(copy->name(), QStringLiteral("WithFiles"));
}

TEST_F(Shortcuts, HugeListsReadWithoutTrouble)
{
    QVariantList stored;
    // The exporters have a class but no path, and each still has to count as a shortcut. Only the
    // number is checked; there is no time limit.
    for (int i = 0; i < 20000; ++i)
        stored.append(QVariantMap{{QStringLiteral("name"), QString::number(i)},
                                  {QStringLiteral("exporter"), QVariantMap{{QStringLiteral("class"), TestPathExporter::kClassName}}}});
    OVLExportShortcut::_setShortcutsInPrefs(stored);
    EXPECT_EQ(OVLExportShortcut::shortcutsFromPrefs().size(), 20000);
}

// --- The connection base ---

class HomeConnection : public OVLServerConnection {
public:
    // The only override, so the listings below come from the base class and depend on nothing but
    // this path.
    QString homeDirectory() const override { return QStringLiteral("/Users/ann"); }
};

TEST_F(ExporterCore, ConnectionCacheKeysAndFallbackListing)
{
    // The clean-up works on the text alone. In "/a/./b/../c/" the dot goes, ".." takes "b" with it
    // and the last slash is dropped, giving "/a/c". A leading ".." has nothing to remove and
    // stays. An empty path becomes the root, so each folder has a single key.
    struct Key {
        QString in, out;
    } keys[] = {
        {QStringLiteral("/a/./b/../c/"), QStringLiteral("/a/c")}, {QStringLiteral("a/b"), QStringLiteral("/a/b")},
        {QStringLiteral("/"), QStringLiteral("/")}, {QStringLiteral(""), QStringLiteral("/")},
        {QStringLiteral("../a"), QStringLiteral("/../a")}, {QStringLiteral("/a//b"), QStringLiteral("/a/b")},
    };
    for (const Key &k : keys)
        EXPECT_EQ(OVLServerConnection::_canonicalizePathForCache(k.in), k.out) << qPrintable(k.in);

    HomeConnection c;
    // The base class can list just the way down to the home folder: "/" holds "Users" and "/Users"
    // holds "ann". The home folder itself and unrelated paths give no listing, which is not the
    // same as an empty one.
    struct Fallback {
        QString path;
        QString entry; // null: no listing
    } fallbacks[] = {
        {QStringLiteral("/"), QStringLiteral("Users")}, {QStringLiteral(""), QStringLiteral("Users")},
        {QStringLiteral("/Users"), QStringLiteral("ann")}, {QStringLiteral("/Users/ann"), QString()},
        {QStringLiteral("/tmp"), QString()},
    };
    for (const Fallback &f : fallbacks) {
        auto listing = c.contentsOfDirectory(f.path);
        if (f.entry.isNull()) {
            EXPECT_EQ(listing, nullptr) << qPrintable(f.path);
            continue;
        }
        ASSERT_TRUE(listing) << qPrintable(f.path);
        ASSERT_EQ(listing->size(), 1);
        EXPECT_EQ(listing->at(0)->name(), f.entry);
        EXPECT_TRUE(listing->at(0)->isDirectory());
    }
}

TEST_F(ExporterCore, ConnectionCacheInsertsAndRemoves)
{
    OVLServerConnection c;
    // Entries are only added to a folder that already has a cached listing, so "/a" needs one,
    // even an empty one, before anything can be inserted.
    c._setCachedListing(std::make_shared<OVLDirectoryListing>(), QStringLiteral("/a"));
    auto folder = OVLDirectoryEntry::entryWithName(QStringLiteral("b"), true);
    // The trailing slash still reaches the listing stored under "/a". Inserting a folder entry
    // also caches an empty listing for that folder, which is what lets "c" be inserted into "/a/b"
    // next.
    c._insertEntry(folder, QStringLiteral("/a/"));
    ASSERT_TRUE(c._cacheOfDirectory(QStringLiteral("/a/b")));
    c._insertEntry(OVLDirectoryEntry::entryWithName(QStringLiteral("c"), true), QStringLiteral("/a/b"));
    ASSERT_TRUE(c._cacheOfDirectory(QStringLiteral("/a/b/c")));
    // Not cached: nothing happens.
    c._insertEntry(OVLDirectoryEntry::entryWithName(QStringLiteral("x"), false), QStringLiteral("/elsewhere"));
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/elsewhere")), nullptr);

    // The same entry object again replaces what was cached below it.
    c._insertEntry(folder, QStringLiteral("/a"));
    // Still one entry, as the same object is not added twice. The listings below it are thrown
    // away and "/a/b" starts empty again.
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a"))->size(), 1);
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a/b/c")), nullptr);
    EXPECT_TRUE(c._cacheOfDirectory(QStringLiteral("/a/b"))->isEmpty());

    // Puts a folder back below "/a/b", so that the removal has something deeper to clear.
    c._insertEntry(OVLDirectoryEntry::entryWithName(QStringLiteral("c"), true), QStringLiteral("/a/b"));
    // Removes three things: the listing of "/a/b", the listings below it, and its entry in the
    // parent's listing. Leaving out the last would keep showing a folder that is gone.
    c._removeCacheEntryForPath(QStringLiteral("/a/b"));
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a/b")), nullptr);
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a/b/c")), nullptr);
    EXPECT_TRUE(c._cacheOfDirectory(QStringLiteral("/a"))->isEmpty());

    // With the cache off, existing listings can no longer be read and new ones are not kept.
    c.setUseDirectoryCache(false);
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a")), nullptr);
    c._setCachedListing(std::make_shared<OVLDirectoryListing>(), QStringLiteral("/a"));
    EXPECT_EQ(c._cacheOfDirectory(QStringLiteral("/a")), nullptr);

    c.setUserAbortedError();
    EXPECT_EQ(c.lastError().localizedDescription(), QStringLiteral("Transfer aborted by the user."));
    // The newer error replaces the abort set just before, so lastError always needs reading before
    // the next failure.
    c._setErrorForMissingLocalFile(QStringLiteral("/gone"));
    EXPECT_EQ(c.lastError().localizedDescription(), QStringLiteral("/gone could not be found."));
}

TEST_F(ExporterCore, HostsOutsideTheLocalDomainAreNotLookedUp)
{
    EXPECT_EQ(OVLServerConnection::_resolveHostname(QStringLiteral("example.org"), OVLSFTPBonjourService),
              QStringLiteral("example.org"));
    // This name begins with "local" without lying in that domain, so matching loosely on the text
    // would pick it up by mistake.
    EXPECT_EQ(OVLServerConnection::_resolveHostname(QStringLiteral("localhost"), OVLSFTPBonjourService),
              QStringLiteral("localhost"));
}

// --- Path list enumerator ---

TEST_F(ExporterCore, EnumeratorWalksListedFoldersDepthFirst)
{
    writeFile(mDir + QStringLiteral("/A/x"), "x");
    writeFile(mDir + QStringLiteral("/A/B/y"), "y");
    writeFile(mDir + QStringLiteral("/T/inner"), "i");
    writeFile(mDir + QStringLiteral("/single"), "s");
    // Two links to the same folder, used differently. The one found inside A is reported as a link
    // and not entered, while the one listed at the top is followed and reported as a folder.
    ASSERT_EQ(::symlink(qPrintable(mDir + QStringLiteral("/T")), qPrintable(mDir + QStringLiteral("/A/B/linkT"))), 0);
    ASSERT_EQ(::symlink(qPrintable(mDir + QStringLiteral("/T")), qPrintable(mDir + QStringLiteral("/L"))), 0);

    OVLPathListEnumerator e({mDir + QStringLiteral("/A"), mDir + QStringLiteral("/L"), mDir + QStringLiteral("/single")});
    QStringList seen;
    QString path;
    // A null string ends the walk. The type, relative path and subfolder flag describe the object
    // just returned, so they have to be read before the next call.
    while (!(path = e.nextObject()).isNull()) {
        QString type = e.fileType() == kOVLFileTypeDirectory ? QStringLiteral("d")
                       : e.fileType() == kOVLFileTypeSymbolicLink ? QStringLiteral("l") : QStringLiteral("f");
        // Packs the state into one string, for example "A/B/y:f+" for a file below a listed
        // folder. Listed items themselves have no plus sign.
        seen.append(e.relativePath() + QLatin1Char(':') + type + (e.inSubdirectory() ? QStringLiteral("+") : QString()));
        EXPECT_TRUE(path.endsWith(e.relativePath()));
    }
    // Folder entries come in the file system's order; compare the walk within each folder as a set.
    ASSERT_EQ(seen.size(), 8) << qPrintable(seen.join(' '));
    EXPECT_EQ(seen[0], QStringLiteral("A:d"));
    // "A/B" is at 1 or 2, depending on whether the file system gives x before or after it.
    const int b = seen.indexOf(QStringLiteral("A/B:d+"));
    ASSERT_GE(b, 1);
    // Going depth first puts the contents of B directly behind it, so at least one of them has to
    // be among the next two entries.
    EXPECT_TRUE(seen.mid(b + 1, 2).contains(QStringLiteral("A/B/y:f+")) || seen.mid(b + 1, 2).contains(QStringLiteral("A/B/linkT:l+")));
    EXPECT_TRUE(seen.contains(QStringLiteral("A/x:f+")));
    EXPECT_TRUE(seen.contains(QStringLiteral("A/B/linkT:l+")));
    // The order of the listed items is fixed even though the order inside a folder is not: A takes
    // positions 0 to 4, so L starts at 5.
    EXPECT_EQ(seen[5], QStringLiteral("L:d"));
    EXPECT_EQ(seen[6], QStringLiteral("L/inner:f+"));
    EXPECT_EQ(seen[7], QStringLiteral("single:f"));

    OVLPathListEnumerator skipping({mDir + QStringLiteral("/A"), mDir + QStringLiteral("/single")});
    EXPECT_EQ(skipping.nextObject(), mDir + QStringLiteral("/A"));
    // Leaves out everything inside A that has not been visited yet and goes straight to the next
    // listed item.
    EXPECT_EQ(skipping.nextTopLevelObject(), mDir + QStringLiteral("/single"));
    EXPECT_FALSE(skipping.inSubdirectory());
    EXPECT_TRUE(skipping.nextObject().isNull());

    OVLPathListEnumerator empty({});
    EXPECT_TRUE(empty.nextObject().isNull());
}

// --- Promised files ---

TEST_F(ExporterCore, PromisedFolderGoesAfterTheExportOrACancelledPanelOnly)
{
    // A singleton, so folders registered here stay known until the controller lets go of them.
    OVLPromisedFilesController &controller = OVLPromisedFilesController::sharedController();
    const QString promised = mDir + QStringLiteral("/promised");
    writeFile(promised + QStringLiteral("/take.aif"), "t");
    controller.addDirectory(promised);

    // Two files of the folder: left alone; a panel closed with OK: left alone.
    writeFile(promised + QStringLiteral("/other.aif"), "o");
    // More than one distinct file means the folder is not just the wrapper of a single promised
    // file, so it is kept.
    controller._deleteFilesIfPromised({promised + QStringLiteral("/take.aif"), promised + QStringLiteral("/other.aif")});
    plat::NotificationCenter::defaultCenter().post(
        OVLExportPanelFinishedNotification, nullptr,
        {{QStringLiteral("userCanceled"), false}, {QStringLiteral("localFiles"), QVariantList{promised + QStringLiteral("/take.aif")}}});
    EXPECT_TRUE(QFileInfo::exists(promised));

    // A file outside any registered folder is never touched.
    writeFile(mDir + QStringLiteral("/plain/keep.aif"), "k");
    auto outside = exporterTo(QStringLiteral("/d"));
    ASSERT_TRUE(outside->setLocalFilePaths({mDir + QStringLiteral("/plain/keep.aif")}));
    outside->_notifyFinished();
    // Nothing is expected to happen, so there is no condition to wait for. The event loop gets a
    // short run with a test that never succeeds, and then the queued events are handled, before
    // the file is checked.
    plat::test::runUntil([] { return false; }, std::chrono::milliseconds(1));
    plat::test::processPendingEvents();
    EXPECT_TRUE(QFileInfo::exists(mDir + QStringLiteral("/plain/keep.aif")));

    // The export of the one promised file ends: the folder goes, whatever the outcome.
    auto e = exporterTo(QStringLiteral("/d"));
    // The same path twice counts as one file, unlike the two different files above, so the folder
    // still qualifies for deletion.
    ASSERT_TRUE(e->setLocalFilePaths({promised + QStringLiteral("/take.aif"), promised + QStringLiteral("/take.aif")}));
    e->_notifyFailedDueToError(OVLExportError::errorWithCode(4, 0, QString()));
    // The end of an export is announced through the main loop, so the folder disappears some time
    // after the call and has to be waited for.
    ASSERT_TRUE(plat::test::runUntil([&] { return !QFileInfo::exists(promised); }));
    // The registration goes with the folder, so a later folder at the same path is not deleted by
    // accident.
    EXPECT_FALSE(controller.isRegistered(promised));

    // A cancelled panel.
    const QString second = mDir + QStringLiteral("/promised2");
    writeFile(second + QStringLiteral("/drop.aif"), "d");
    controller.addDirectory(second);
    plat::NotificationCenter::defaultCenter().post(
        OVLExportPanelFinishedNotification, nullptr,
        {{QStringLiteral("userCanceled"), true}, {QStringLiteral("localFiles"), QVariantList{second + QStringLiteral("/drop.aif")}}});
    // Checked without running the event loop, as post calls its observers directly and the folder
    // is gone when it returns.
    EXPECT_FALSE(QFileInfo::exists(second));
}

// --- The library's start ---

// Run in a child process by the test below: a fresh process whose start does the move.
TEST(ExporterStartChild, DISABLED_Initialize)
{
    // Uses plain TEST and not the fixture, whose SetUp would remove the shared keys that the
    // parent test is about to check. The DISABLED_ prefix keeps it out of a normal run.
    InitializeOVLExporterFramework();
}

TEST_F(ExporterCore, StartMovesTheKeysOutOfTheApplicationDomainOnce)
{
    const QString own = OVLExporterApplicationIdentifier();
    ASSERT_FALSE(own.isEmpty());
    // If both names were the same, there would be no move to observe and the checks below would
    // mean nothing.
    ASSERT_NE(own, OVLExporterPrefsSuite);
    const QVariantList history{QVariantMap{{QStringLiteral("class"), TestPathExporter::kClassName},
                                           {QStringLiteral("path"), QStringLiteral("/moved")}}};
    // This shortcut has no exporter and could not be built. It is compared as raw data, so the
    // move has to carry values over without judging them.
    const QVariantList shortcuts{QVariantMap{{QStringLiteral("name"), QStringLiteral("Moved")}}};
    {
        plat::Defaults app(own);
        ASSERT_TRUE(app.setValue(kOVLExportHistoryKey, history));
        ASSERT_TRUE(app.setValue(kOVLExportShortcutsKey, shortcuts));
        // A key that is not the framework's, to show that the move takes only its own two keys and
        // leaves the rest of the application's domain alone.
        ASSERT_TRUE(app.setValue(QStringLiteral("Unrelated"), 1));
    }
    const QString appFile = plat::Defaults(own).filePath();
    auto runChild = [] {
        // The child inherits the environment. It has to work in the same folders as this process,
        // since the keys to be moved were just written there. The variable is removed afterwards
        // so that later child processes do not see it.
        qputenv("QV_EXPORTER_KEEP_XDG", "1");
        const bool ok = plat::test::runTool(QCoreApplication::applicationFilePath(),
                                            {QStringLiteral("--gtest_filter=ExporterStartChild.*"),
                                             QStringLiteral("--gtest_also_run_disabled_tests")});
        qunsetenv("QV_EXPORTER_KEEP_XDG");
        return ok;
    };
    // The first start does the move. The second finds nothing left in the application's domain and
    // must not overwrite the shared values with nothing.
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(runChild());
        // The child changed the file behind this process's back, so the values are synchronised
        // with the disk before they are compared.
        OVLExporterDefaults().synchronize();
        EXPECT_EQ(OVLExporterDefaults().arrayValue(kOVLExportHistoryKey), history) << "start " << start;
        EXPECT_EQ(OVLExporterDefaults().arrayValue(kOVLExportShortcutsKey), shortcuts) << "start " << start;
        QByteArray out;
        // Reads the application's file from outside, so the result shows what is on disk and not
        // what this process may still hold in memory.
        ASSERT_TRUE(plat::test::runTool(QStringLiteral("python3"),
                                        {QStringLiteral("-c"),
                                         QStringLiteral("import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\n"
                                                        "print(sorted(d.keys()))"),
                                         appFile},
                                        &out));
        EXPECT_EQ(QString::fromUtf8(out).trimmed(), QStringLiteral("['Unrelated']"));
    }
}

} // namespace
