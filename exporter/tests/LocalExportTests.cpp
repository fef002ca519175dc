// Exports to local folders through the path export engine and the local connection, moves by
// rename, and the idle connection pool: real trees on disk, compared with diff, stat and getfattr.
#include "server/ExporterTestSupport.h"

#include "OVLBrowser.h"
#include "OVLIdleConnectionPool.h"
#include "OVLLocalConnection.h"
#include "OVLLocalExporter.h"

#include "FileSyncJournal.h"
#include "NotificationCenter.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace exporter_test;

namespace {

// Exports here go through run(), which starts one and turns the event loop until its end is
// posted; the tests then compare the outcome with what lies on disk. The LocalExport fixture gives
// a test its own src and dest folders, and exporter() builds an exporter aimed at a target.
// Feedback answers the engine's questions, ProbeExporter and ProbeConnection interfere at chosen
// calls, and TaggedConnection plays a server log-in for the pool. The idle pool and the exporter
// defaults are shared by the whole process, so tests that touch them must put them back.
const bool gPrivateFolders = usePrivateXdgFolders();

// An empty end means that runUntil gave up before any end was posted. The error is
// default-constructed when the notification carried none, as value() on a missing key gives.
struct Outcome {
    QString end; // the notification's name
    OVLExportError error;
};

// Runs the export and waits for its one end.
Outcome run(const std::shared_ptr<OVLExporter> &e)
{
    Outcome o;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Registered before exportFiles() so that an end posted during that very call is caught too.
    // The name is left empty and the lambda sorts out the three ends itself. The lambda writes to
    // the local o, so guard is declared after o and goes before it.
    plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification) {
            EXPECT_TRUE(o.end.isEmpty()) << "a second end: " << qPrintable(n.name);
            o.end = n.name;
            o.error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        }
    }));
    e->exportFiles();
    EXPECT_TRUE(plat::test::runUntil([&] { return !o.end.isEmpty(); }));
    // One more round of events gives a second end the chance to arrive while the observer still
    // listens; the check for an empty o.end would then fail the test.
    plat::test::processPendingEvents();
    return o;
}

// Answers later, from the main loop, with the next prepared answer.
class Feedback : public OVLExporterFeedbackDelegate {
public:
    // Answers are used up from the front, one a duplicate, and kOVLSkip stands in once the list is
    // empty. The answer is fixed now but delivered on a later turn of the loop, with e held by
    // reference, so the exporter has to live until then; the caller of run() holds it that long.
    void exporterEncounteredDuplicateItem(OVLPathExporter &e, const QString &path) override
    {
        duplicates.append(path);
        const int answer = duplicateAnswers.isEmpty() ? kOVLSkip : duplicateAnswers.takeFirst();
        QTimer::singleShot(0, [&e, answer] { e.handleDuplicateItem(answer); });
    }
    // Unlike the duplicate answer, uncopyableAnswer is read when the timer fires, through the
    // captured this. Both this object and the exporter must therefore still exist at that time.
    void exporterCannotCopyItem(OVLPathExporter &e, const QString &path) override
    {
        uncopyable.append(path);
        QTimer::singleShot(0, [&e, this] { e.handleUncopyableItem(uncopyableAnswer); });
    }
    QStringList duplicates, uncopyable;
    QList<int> duplicateAnswers;
    int uncopyableAnswer = kOVLSkip;
};

// A local connection whose steps a test can watch and interfere with.
class ProbeConnection : public OVLLocalConnection {
public:
    // The progress is noted before the real deletion starts, so the list shows what the exporter
    // reported at that point and its length tells how many deletions there were.
    bool deleteItemAtPath(const QString &path) override
    {
        if (exporter)
            progressWhileDeleting.append(exporter->progress());
        return OVLLocalConnection::deleteItemAtPath(path);
    }
    // Uploads are counted from 1, and abort() is called just before the chosen one is passed on.
    // With stopAtUpload 3, two files have been through and the third starts with the abort already
    // asked for. With 0 the count does not match, as it is 1 at the first upload.
    bool uploadFile(const QString &local, const QString &path) override
    {
        if (++uploads == stopAtUpload && exporter)
            exporter->abort();
        return OVLLocalConnection::uploadFile(local, path);
    }
    // Making a folder at the destination serves as the moment to take a source file away: by then
    // the export is under way, but the files of that folder are still to be sent. A second call
    // finds the file gone already, and the result of remove is ignored.
    bool makeDirectoryAtPath(const QString &path) override
    {
        if (!removeOnMakeDirectory.isEmpty())
            QFile::remove(removeOnMakeDirectory);
        return OVLLocalConnection::makeDirectoryAtPath(path);
    }
    // A plain back pointer, set by ProbeExporter. The exporter holds this connection through its
    // probe field, so a shared pointer here would tie the two into a cycle that keeps both alive.
    // Null turns the progress and abort hooks off.
    OVLExporter *exporter = nullptr;
    QString removeOnMakeDirectory;
    QList<float> progressWhileDeleting;
    int uploads = 0;
    int stopAtUpload = 0;
};

// Test settings go on the exporter, which passes them to the connection it makes; probe then leads
// the test from the exporter back to that connection.
class ProbeExporter : public OVLLocalExporter {
public:
    // The method is const, hence the const_cast and the mutable probe. Settings are copied at this
    // moment, so a test has to set stopAtUpload and removeOnMakeDirectory before it starts the
    // export; later changes do not reach a connection already made.
    OVLServerConnection::Ptr _newConnection() const override
    {
        auto c = std::make_shared<ProbeConnection>();
        c->exporter = const_cast<ProbeExporter *>(this);
        c->stopAtUpload = stopAtUpload;
        c->removeOnMakeDirectory = removeOnMakeDirectory;
        probe = c;
        return c;
    }
    // Renames are counted from 1, and the chosen one returns EACCES without touching the disk.
    // Just that one number matches, so later calls go through to the real rename again.
    int renameItem(const QString &from, const QString &to) override
    {
        if (++renames == failRename)
            return EACCES;
        return OVLLocalExporter::renameItem(from, to);
    }
    int stopAtUpload = 0;
    QString removeOnMakeDirectory;
    int renames = 0;
    int failRename = 0;
    mutable std::shared_ptr<ProbeConnection> probe;

protected:
    // Gives an exporter of the same class, but with the probe settings at their defaults:
    // stopAtUpload, failRename and the others are not carried over.
    Ptr makeEmpty() const override { return OVLExporter::make<ProbeExporter>(); }
};

class LocalExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. That matters here because a
        // test below lets files go to the trash under XDG_DATA_HOME, which has to be the private
        // folder by then.
        ASSERT_TRUE(gPrivateFolders);
        // The folder carries the test's name without its suite. The Pool fixture builds on this
        // one and uses the same scratch folder, so a test name must not occur in both.
        mDir = plat::test::scratchDir() + QLatin1Char('/') +
               QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        mSrc = mDir + QStringLiteral("/src");
        mDest = mDir + QStringLiteral("/dest");
        QDir().mkpath(mSrc);
        QDir().mkpath(mDest);
    }
    // The target is taken as a folder unless the test calls setPathIsDir(false) afterwards. The
    // item list is handed over here and must be accepted, so tests about an item that has gone
    // delete it after this call and before run().
    template <class T = OVLLocalExporter>
    std::shared_ptr<T> exporter(const QStringList &items, const QString &to, int policy = kOVLReplace)
    {
        auto e = OVLExporter::make<T>();
        e->setPath(to);
        e->setPathIsDir(true);
        e->setReplacementPolicy(policy);
        EXPECT_TRUE(e->setLocalFilePaths(items));
        return e;
    }
    // The text "<missing>" sets a file that cannot be opened apart from an empty one, so a
    // comparison with the expected contents fails in both cases but reads differently.
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Trimming takes off the last newline, which would otherwise spoil comparisons and add an
    // empty entry after a split. Callers put paths between single quotes, so a path must not
    // contain one.
    static QString shell(const QString &command)
    {
        return QString::fromStdString(plat::test::shellOutput(command.toStdString())).trimmed();
    }
    // Looks through the whole tree for the names that unfinished copies go by. They start with a
    // dot, so without QDir::Hidden the search would come back empty and the checks built on it
    // would pass for nothing.
    static QStringList leftovers(const QString &folder)
    {
        QStringList found;
        QDirIterator it(folder, {QStringLiteral(".qv-part-*"), QStringLiteral(".qv-copy-*")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }
    QString mDir, mSrc, mDest;
};

TEST_F(LocalExport, TreeArrivesWithContentsModesTimesAndAttributes)
{
    const QString t = mSrc + QStringLiteral("/T");
    writeFile(t + QStringLiteral("/a.txt"), "alpha");
    // 3 MiB and 17 bytes make 3145745, an odd number, so a copy in blocks of any even size ends
    // with a short block.
    writeFile(t + QStringLiteral("/nested/deeper/b.bin"), QByteArray(3 * 1024 * 1024 + 17, 'b'));
    QDir().mkpath(t + QStringLiteral("/empty"));
    // The folder is filled while it can still be written and gets mode 0555 further down. The
    // export has to keep the same order at the destination: with 0555 set first, an ordinary user
    // could not create inside.txt in it.
    QDir().mkpath(t + QStringLiteral("/readonly"));
    writeFile(t + QStringLiteral("/readonly/inside.txt"), "in");
    ASSERT_EQ(::symlink("a.txt", qPrintable(t + QStringLiteral("/rel"))), 0);
    ASSERT_EQ(::symlink("/etc/hostname", qPrintable(t + QStringLiteral("/abs"))), 0);
    ASSERT_TRUE(plat::test::makeFifo(t + QStringLiteral("/fifo")));
    ASSERT_EQ(::setxattr(qPrintable(t + QStringLiteral("/a.txt")), "user.com.vevozeder.type", "TEXT", 4, 0), 0);
    ASSERT_EQ(::setxattr(qPrintable(t + QStringLiteral("/a.txt")), "user.note", "kept", 4, 0), 0);
    ::chmod(qPrintable(t + QStringLiteral("/a.txt")), 0640);
    ::chmod(qPrintable(t + QStringLiteral("/nested/deeper/b.bin")), 0755);
    ::chmod(qPrintable(t + QStringLiteral("/readonly")), 0555);
    // Dates are set after the last file is in place, since creating an entry changes the
    // modification time of its folder. The top folder, nested and readonly would otherwise carry
    // the time of the test run, and a copy that kept no dates could pass by chance.
    shell(QStringLiteral("touch -h -d '2001-02-03 04:05:06' '%1'/a.txt '%1'/nested '%1'/readonly '%1'").arg(t));

    auto e = exporter({t}, mDest);
    Feedback feedback;
    e->setUserFeedbackDelegate(&feedback);
    const Outcome o = run(e);
    EXPECT_EQ(o.end, OVLExportFinishedNotification) << qPrintable(o.error.localizedDescription());
    // The absolute link is put to the delegate, which answers skip, and the export goes on. The
    // relative link and the FIFO raise no question: the link is copied and the FIFO is left out.
    EXPECT_EQ(feedback.uncopyable, QStringList{t + QStringLiteral("/abs")});
    // 5 bytes for "alpha", 3145745 for b.bin and 2 for "in" make 3145752. Folders, links and the
    // FIFO add nothing.
    EXPECT_EQ(e->bytesSent(), uint64_t(5 + 3 * 1024 * 1024 + 17 + 2));

    // Only the absolute link and the FIFO stay behind.
    const QString d = mDest + QStringLiteral("/T");
    // With --no-dereference diff compares links as links instead of the files they lead to. Equal
    // items print nothing, so the two expected lines are the whole difference between the trees.
    QStringList diff = shell(QStringLiteral("diff -r --no-dereference '%1' '%2'").arg(t, d)).split('\n');
    diff.sort();
    EXPECT_EQ(diff, (QStringList{QStringLiteral("Only in %1: abs").arg(t), QStringLiteral("Only in %1: fifo").arg(t)}));
    EXPECT_EQ(shell(QStringLiteral("readlink '%1'/rel").arg(d)), QStringLiteral("a.txt"));
    // The empty string stands for the folder T itself. %a gives the permission bits and %Y the
    // modification time in whole seconds. For a folder the time matches only if it is set after
    // its contents have been written.
    for (const QString &item : {QStringLiteral(""), QStringLiteral("/a.txt"), QStringLiteral("/nested"),
                                QStringLiteral("/nested/deeper/b.bin"), QStringLiteral("/readonly"), QStringLiteral("/empty")})
        EXPECT_EQ(shell(QStringLiteral("stat -c '%a %Y' '%1'").arg(d + item)), shell(QStringLiteral("stat -c '%a %Y' '%1'").arg(t + item)))
            << qPrintable(item);
    // The first line getfattr prints is a header with the file's path, which differs between
    // source and copy, so tail drops it and leaves the attributes.
    EXPECT_EQ(shell(QStringLiteral("getfattr -d --absolute-names '%1'/a.txt | tail -n +2").arg(d)),
              shell(QStringLiteral("getfattr -d --absolute-names '%1'/a.txt | tail -n +2").arg(t)));
    EXPECT_TRUE(leftovers(mDest).isEmpty());
    ::chmod(qPrintable(t + QStringLiteral("/readonly")), 0755);
    ::chmod(qPrintable(d + QStringLiteral("/readonly")), 0755);
}

TEST_F(LocalExport, DuplicatesFollowThePolicyOrTheAnswer)
{
    struct Case {
        const char *name;
        int policy;
        QList<int> answers; // for policy 2
        QString end;
        QByteArray folderFile, file; // what dest/A/new.txt or old.txt and dest/b.txt hold after
    } cases[] = {
        {"replace", kOVLReplace, {}, OVLExportFinishedNotification, "new", "new b"},
        {"skip", kOVLSkip, {}, OVLExportFinishedNotification, "old", "old b"},
        {"ask: replace, skip", kOVLAsk, {kOVLReplace, kOVLSkip}, OVLExportFinishedNotification, "new", "old b"},
        {"ask: abort", kOVLAsk, {kOVLAbortExport}, OVLExportAbortedNotification, "old", "old b"},
    };
    writeFile(mSrc + QStringLiteral("/A/new.txt"), "new");
    writeFile(mSrc + QStringLiteral("/b.txt"), "new b");
    for (const Case &c : cases) {
        // Each row changes the destination, so it is built anew. The source can stay, because
        // these exports copy.
        QDir(mDest).removeRecursively();
        writeFile(mDest + QStringLiteral("/A/old.txt"), "old");
        writeFile(mDest + QStringLiteral("/b.txt"), "old b");
        auto e = exporter<ProbeExporter>({mSrc + QStringLiteral("/A"), mSrc + QStringLiteral("/b.txt")}, mDest, c.policy);
        Feedback feedback;
        feedback.duplicateAnswers = c.answers;
        e->setUserFeedbackDelegate(&feedback);
        const Outcome o = run(e);
        EXPECT_EQ(o.end, c.end) << c.name;
        // Replacing a folder does not merge: when new.txt has arrived, old.txt must be gone, and
        // the other way round.
        const bool replacedFolder = QFileInfo::exists(mDest + QStringLiteral("/A/new.txt"));
        EXPECT_EQ(replacedFolder ? read(mDest + QStringLiteral("/A/new.txt")) : read(mDest + QStringLiteral("/A/old.txt")), c.folderFile) << c.name;
        EXPECT_EQ(replacedFolder, !QFileInfo::exists(mDest + QStringLiteral("/A/old.txt"))) << c.name;
        EXPECT_EQ(read(mDest + QStringLiteral("/b.txt")), c.file) << c.name;
        // As many questions as answers. For the abort row that is one: after the answer about A
        // nothing more is asked, and b.txt stays as it was.
        if (c.policy == kOVLAsk) {
            EXPECT_EQ(feedback.duplicates.size(), c.answers.size()) << c.name;
        }
        // The folder is deleted before it is sent again, the counters meanwhile showing NaN.
        if (replacedFolder) {
            // One deletion, the one of folder A. In the replace row b.txt is replaced too, yet
            // without a call to deleteItemAtPath. The ASSERT also guards the index on the next
            // line.
            ASSERT_EQ(e->probe->progressWhileDeleting.size(), 1) << c.name;
            EXPECT_TRUE(std::isnan(e->probe->progressWhileDeleting[0])) << c.name;
        }
        EXPECT_TRUE(leftovers(mDest).isEmpty()) << c.name;
    }
}

TEST_F(LocalExport, SameItemAndVanishedItemFail)
{
    writeFile(mDest + QStringLiteral("/x.txt"), "x");
    const Outcome self = run(exporter({mDest + QStringLiteral("/x.txt")}, mDest));
    EXPECT_EQ(self.end, OVLExportFailedNotification);
    EXPECT_EQ(self.error.code(), kOVLExportErrorReplaceWithItself);
    EXPECT_EQ(read(mDest + QStringLiteral("/x.txt")), "x");

    // A file that goes away after its folder was listed.
    writeFile(mSrc + QStringLiteral("/F/gone.txt"), "g");
    auto e = exporter<ProbeExporter>({mSrc + QStringLiteral("/F")}, mDest);
    e->removeOnMakeDirectory = mSrc + QStringLiteral("/F/gone.txt");
    const Outcome vanished = run(e);
    EXPECT_EQ(vanished.end, OVLExportFailedNotification);
    EXPECT_EQ(vanished.error.code(), kOVLExportErrorNotFound);
    EXPECT_EQ(vanished.error.localizedDescription(),
              QStringLiteral("A local error occurred. %1/F/gone.txt could not be found.").arg(mSrc));

    // A destination that is a file.
    writeFile(mDir + QStringLiteral("/plainfile"), "p");
    writeFile(mSrc + QStringLiteral("/y.txt"), "y");
    // exporter() declares the target to be a folder although a plain file lies there. The export
    // must fail rather than put y.txt in that file's place.
    const Outcome notAFolder = run(exporter({mSrc + QStringLiteral("/y.txt")}, mDir + QStringLiteral("/plainfile")));
    EXPECT_EQ(notAFolder.end, OVLExportFailedNotification);
    EXPECT_EQ(read(mDir + QStringLiteral("/plainfile")), "p");
}

// A pipe or socket chosen for export has nothing to send: the export fails saying so, and sends
// nothing, rather than finishing as if it had.
TEST_F(LocalExport, AChosenPipeOrSocketFailsInWordsAndSendsNothing)
{
    const QString fifo = mSrc + QStringLiteral("/Live Feed");
    // A plain open of a FIFO for reading waits until someone opens it for writing. No one does
    // here, so an export that tried to read it could hang instead of failing.
    ASSERT_TRUE(plat::test::makeFifo(fifo));
    const Outcome o = run(exporter({fifo}, mDest));
    EXPECT_EQ(o.end, OVLExportFailedNotification);
    EXPECT_EQ(o.error.localizedDescription(),
              QStringLiteral("“Live Feed” is a pipe, not a file: only files, folders and links can be exported."));
    EXPECT_TRUE(QDir(mDest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// The item itself under another name is refused before anything is replaced, by copies and by
// moves (renames) alike: a destination folder reached through a link, or a destination item
// that is a folder holding the item.
TEST_F(LocalExport, TheItemUnderAnotherNameIsNeverReplacedByItself)
{
    struct Case {
        const char *name;
        bool folder, move;
        // ThroughLink aims at base/via, a link to the folder the item is in already.
        // FileTargetThroughLink names base/via/Take, the item itself by another path.
        // HoldingFolder sends music/Take/Take into music, where the name Take belongs to the
        // folder around the item, so replacing it would delete the item first.
        enum { ThroughLink, FileTargetThroughLink, HoldingFolder } where;
    } cases[] = {
        {"file copied into its folder through a link", false, false, Case::ThroughLink},
        {"file moved into its folder through a link", false, true, Case::ThroughLink},
        {"folder copied into its folder through a link", true, false, Case::ThroughLink},
        {"folder moved into its folder through a link", true, true, Case::ThroughLink},
        {"file copied onto itself as a file target", false, false, Case::FileTargetThroughLink},
        {"file moved onto itself as a file target", false, true, Case::FileTargetThroughLink},
        {"file copied over the folder that holds it", false, false, Case::HoldingFolder},
        {"file moved over the folder that holds it", false, true, Case::HoldingFolder},
        {"folder copied over the folder that holds it", true, false, Case::HoldingFolder},
        {"folder moved over the folder that holds it", true, true, Case::HoldingFolder},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString base = mDir + QStringLiteral("/case%1").arg(++n);
        const QString folder = base + QStringLiteral("/music");
        // The item is Take (a file, or a folder with a file in it), inside music or, for the
        // holding-folder cases, inside music/Take.
        const QString item = c.where == Case::HoldingFolder ? folder + QStringLiteral("/Take/Take") : folder + QStringLiteral("/Take");
        const QString file = c.folder ? item + QStringLiteral("/inside.aif") : item;
        writeFile(file, "the only copy");
        ASSERT_EQ(::symlink(qPrintable(folder), qPrintable(base + QStringLiteral("/via"))), 0);
        auto e = exporter(QStringList{item}, c.where == Case::HoldingFolder ? folder : base + QStringLiteral("/via"));
        if (c.where == Case::FileTargetThroughLink) {
            e->setPath(base + QStringLiteral("/via/Take"));
            e->setPathIsDir(false);
        }
        e->setDeletesOriginalFiles(c.move);
        // Makes sure that the move rows take the way of renames; across devices a move would copy,
        // and the rows would test the same thing twice.
        if (c.move) {
            EXPECT_FALSE(e->_copyingAcrossDevices());
        }
        const Outcome o = run(e);
        EXPECT_EQ(o.end, OVLExportFailedNotification);
        EXPECT_EQ(o.error.code(), kOVLExportErrorReplaceWithItself);
        EXPECT_EQ(o.error.localizedDescription(), QStringLiteral("Refusing to replace %1 with itself.").arg(item));
        EXPECT_EQ(read(file), "the only copy");
        // Nothing else came or went: the folder holds the way down to the file and no more.
        QStringList expected;
        // Climbs from the file to the folder. For music/Take/Take/inside.aif that gives
        // music/Take, music/Take/Take and the file, outermost first because of prepend. Sorting in
        // the C locale puts a folder before what it holds, so find's output comes in the same
        // order.
        for (QString way = file; way != folder; way = QFileInfo(way).path())
            expected.prepend(way);
        EXPECT_EQ(shell(QStringLiteral("find '%1' -mindepth 1 | LC_ALL=C sort").arg(folder)).split(QLatin1Char('\n')), expected);
        EXPECT_TRUE(leftovers(base).isEmpty());
    }

    // Another item under the same name is still replaced: a link of the same name, the link
    // alone, and the file it led to stays.
    writeFile(mSrc + QStringLiteral("/Song.aif"), "new");
    writeFile(mDir + QStringLiteral("/elsewhere/Song.aif"), "kept");
    ASSERT_EQ(::symlink(qPrintable(mDir + QStringLiteral("/elsewhere/Song.aif")), qPrintable(mDest + QStringLiteral("/Song.aif"))), 0);
    const Outcome replaced = run(exporter({mSrc + QStringLiteral("/Song.aif")}, mDest));
    EXPECT_EQ(replaced.end, OVLExportFinishedNotification) << qPrintable(replaced.error.localizedDescription());
    EXPECT_EQ(read(mDest + QStringLiteral("/Song.aif")), "new");
    // read() follows links, so "new" alone would also fit a copy written through the link. This
    // check and the one on the elsewhere file rule that out.
    EXPECT_FALSE(QFileInfo(mDest + QStringLiteral("/Song.aif")).isSymLink());
    EXPECT_EQ(read(mDir + QStringLiteral("/elsewhere/Song.aif")), "kept");
}

// A listed item that has gone before the export fails it with code 8 and the item's path, by a
// copy and by a move: nothing at the destination is replaced for it, and the items after it are
// not sent as though the list had ended.
TEST_F(LocalExport, AListedItemThatHasGoneFailsTheExportAndIsNamed)
{
    struct Case {
        const char *name;
        int gone; // index in the list
        bool move;
    } cases[] = {
        {"copy, the first gone", 0, false},
        {"copy, the middle one gone", 1, false},
        {"move, the middle one gone", 1, true},
        {"copy, the last gone", 2, false},
    };
    const QStringList names{QStringLiteral("a.aif"), QStringLiteral("b.aif"), QStringLiteral("c.aif")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(mSrc).removeRecursively();
        QDir(mDest).removeRecursively();
        QStringList paths;
        for (const QString &name : names) {
            paths << mSrc + QLatin1Char('/') + name;
            writeFile(paths.last(), name.toUtf8());
        }
        writeFile(mDest + QLatin1Char('/') + names[c.gone], "old one");
        auto e = exporter(paths, mDest, kOVLReplace);
        e->setDeletesOriginalFiles(c.move);
        // Removed after the exporter has taken the list and before the run. The list still names
        // the file, so it is the export that has to notice the gap.
        ASSERT_TRUE(QFile::remove(paths[c.gone]));
        EXPECT_EQ(e->localFilePaths(), paths);
        const Outcome o = run(e);
        EXPECT_EQ(o.end, OVLExportFailedNotification);
        EXPECT_EQ(o.error.code(), kOVLExportErrorNotFound);
        EXPECT_EQ(o.error.localizedDescription(), QStringLiteral("A local error occurred. %1 could not be found.").arg(paths[c.gone]));
        EXPECT_EQ(read(mDest + QLatin1Char('/') + names[c.gone]), "old one");
        // With b.aif gone, c.aif must not have arrived. Nothing is checked about items before the
        // gap, as a copy may have sent a.aif by the time it fails.
        for (int i = c.gone + 1; i < names.size(); ++i)
            EXPECT_FALSE(QFileInfo::exists(mDest + QLatin1Char('/') + names[i])) << qPrintable(names[i]);
        // A failed move leaves every original where it was.
        for (int i = 0; i < names.size(); ++i)
            EXPECT_EQ(QFileInfo::exists(paths[i]), i != c.gone) << qPrintable(names[i]);
    }
}

TEST_F(LocalExport, StopDuringTheThirdFileRemovesThatFolderOnly)
{
    // Five files, so that with a stop at the third two have been sent and two more are still
    // waiting.
    for (int i = 0; i < 5; ++i)
        writeFile(mSrc + QStringLiteral("/F/file%1.bin").arg(i), QByteArray(3 * 1024 * 1024, char('0' + i)));
    writeFile(mDest + QStringLiteral("/keep.txt"), "k");
    auto e = exporter<ProbeExporter>({mSrc + QStringLiteral("/F")}, mDest);
    e->stopAtUpload = 3;
    // The pool belongs to the whole process and may hold connections from earlier tests, so the
    // count is compared with this one and not with zero.
    const int pooled = OVLIdleConnectionPool::defaultPool().count();
    const Outcome o = run(e);
    EXPECT_EQ(o.end, OVLExportAbortedNotification);
    // The two files already sent go as well: the folder was made by this export and is removed
    // whole. keep.txt beside it was there before and stays.
    EXPECT_FALSE(QFileInfo::exists(mDest + QStringLiteral("/F")));
    EXPECT_EQ(read(mDest + QStringLiteral("/keep.txt")), "k");
    // A stopped export does not hand its connection to the pool for others to use.
    EXPECT_FALSE(OVLIdleConnectionPool::defaultPool().holds(*e->probe));
    EXPECT_EQ(OVLIdleConnectionPool::defaultPool().count(), pooled);
    EXPECT_TRUE(leftovers(mDest).isEmpty());
}

TEST_F(LocalExport, FullTargetFailsAndKeepsTheFileItWasToReplace)
{
    writeFile(mSrc + QStringLiteral("/big.bin"), QByteArray(4 * 1024 * 1024, 'n'));
    writeFile(mDest + QStringLiteral("/big.bin"), "the old one");
    // A file-size limit stands in for a full disk: writes past it fail as on a full volume.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, the
    // signal leaves the write to fail with an error, which is what the export has to deal with.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit goes down, to 1 MiB against a source of 4 MiB. The hard limit stays,
    // because an ordinary process could not raise it again afterwards.
    struct rlimit limited = old;
    limited.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process, so it is lifted straight after the run and before the
    // checks. No ASSERT may come in between: its early return would leave the limit on for the
    // tests that follow.
    const Outcome o = run(exporter({mSrc + QStringLiteral("/big.bin")}, mDest, kOVLReplace));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(o.end, OVLExportFailedNotification);
    EXPECT_EQ(o.error.code(), kOVLExportErrorNoSpace) << qPrintable(o.error.localizedDescription());
    EXPECT_TRUE(o.error.localizedDescription().endsWith(QStringLiteral("(-34)")));
    EXPECT_EQ(read(mDest + QStringLiteral("/big.bin")), "the old one");
    EXPECT_TRUE(leftovers(mDest).isEmpty());
}

// A replaced file is on disk whole before the copy takes its name, and the folder's entry after:
// a power loss leaves the old file or the new one. What a killed export left in the folder goes
// with the next export there; what a running process writes, and names of other shapes, stay.
TEST_F(LocalExport, ReplacementsLastAPowerLossAndKilledExportsCopiesGo)
{
    writeFile(mSrc + QStringLiteral("/Song.aif"), "new");
    writeFile(mDest + QStringLiteral("/Song.aif"), "old");
    // Two process numbers for the names below: one whose process is over, as after a killed
    // export, and the test's own, which is sure to be running.
    const QString ended = QString::number(plat::test::endedProcessId());
    const QString running = QString::number(::getpid());
    // The process number inside a .qv-copy- name decides, not the file name at its end: Other.aif
    // goes although Song.aif is exported. A .qv-part- name carries no such number and is left
    // alone.
    struct Case {
        QString name;
        bool removed;
    } cases[] = {
        {".qv-copy-" + ended + "-0-Song.aif", true},
        {".qv-copy-" + ended + "-3-Other.aif", true},
        {".qv-copy-" + running + "-9-Busy.aif", false},
        {".qv-part-a1b2c3", false},
    };
    for (const Case &c : cases)
        writeFile(mDest + "/" + c.name, "half");

    // Has to exist before the export starts, since replacedDurably() is asked afterwards about
    // what happened during the run.
    plat::test::FileSyncJournal journal;
    EXPECT_EQ(run(exporter({mSrc + QStringLiteral("/Song.aif")}, mDest)).end, OVLExportFinishedNotification);
    EXPECT_EQ(read(mDest + QStringLiteral("/Song.aif")), "new");
    QString why;
    EXPECT_TRUE(journal.replacedDurably(mDest + QStringLiteral("/Song.aif"), &why)) << qPrintable(why);
    for (const Case &c : cases)
        EXPECT_EQ(QFileInfo::exists(mDest + "/" + c.name), !c.removed) << qPrintable(c.name);
}

TEST_F(LocalExport, FileTargetsTakeOneItemUnderTheTargetName)
{
    writeFile(mSrc + QStringLiteral("/one.aif"), "1");
    writeFile(mSrc + QStringLiteral("/two.aif"), "2");
    auto single = exporter({mSrc + QStringLiteral("/one.aif")}, mDest + QStringLiteral("/new.aiff"));
    // The path now names the file itself, so one.aif arrives as new.aiff, and remoteFilenames()
    // gives that name too.
    single->setPathIsDir(false);
    EXPECT_EQ(run(single).end, OVLExportFinishedNotification);
    EXPECT_EQ(read(mDest + QStringLiteral("/new.aiff")), "1");
    EXPECT_EQ(single->remoteFilenames(), QStringList{QStringLiteral("new.aiff")});

    auto two = exporter({mSrc + QStringLiteral("/one.aif"), mSrc + QStringLiteral("/two.aif")}, mDest + QStringLiteral("/both.aiff"));
    two->setPathIsDir(false);
    // Two items cannot both take the one target name, so the export fails and leaves nothing at
    // both.aiff.
    const Outcome o = run(two);
    EXPECT_EQ(o.end, OVLExportFailedNotification);
    EXPECT_EQ(o.error.code(), kOVLExportErrorUnknown);
    EXPECT_FALSE(QFileInfo::exists(mDest + QStringLiteral("/both.aiff")));

    // Asking without anyone to ask ends the export instead of waiting for ever.
    auto unasked = exporter({mSrc + QStringLiteral("/one.aif")}, mDest, kOVLAsk);
    // The old file makes one.aif a duplicate, so the kOVLAsk policy has something to ask about.
    writeFile(mDest + QStringLiteral("/one.aif"), "old");
    EXPECT_EQ(run(unasked).end, OVLExportAbortedNotification);
    EXPECT_EQ(read(mDest + QStringLiteral("/one.aif")), "old");
}

TEST_F(LocalExport, RenamedItemsTakeTheirContentsAlong)
{
    class Renamer : public OVLExporterDelegate {
    public:
        // Puts the prefix on any path it is given, yet inner.txt arrives under its own name: the
        // chosen items are renamed, not what lies inside them. The colon in take:1.aif comes
        // through unchanged.
        QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &path) override
        {
            return QStringLiteral("Renamed ") + QFileInfo(path).fileName();
        }
    } renamer;
    writeFile(mSrc + QStringLiteral("/Folder/inner.txt"), "i");
    writeFile(mSrc + QStringLiteral("/take:1.aif"), "t");
    auto e = exporter({mSrc + QStringLiteral("/Folder"), mSrc + QStringLiteral("/take:1.aif")}, mDest);
    e->setDelegate(&renamer);
    EXPECT_EQ(run(e).end, OVLExportFinishedNotification);
    EXPECT_EQ(read(mDest + QStringLiteral("/Renamed Folder/inner.txt")), "i");
    EXPECT_EQ(read(mDest + QStringLiteral("/Renamed take:1.aif")), "t");
    e->setDelegate(nullptr);
}

TEST_F(LocalExport, MovesRenameOnOneDeviceAndRollBack)
{
    for (const char *name : {"a.aif", "b.aif", "c.aif", "skip.aif"})
        writeFile(mSrc + QLatin1Char('/') + QLatin1String(name), name);
    writeFile(mDest + QStringLiteral("/skip.aif"), "already there");
    // A rename keeps the inode number while a copy gets a new one. The same number at the
    // destination, together with zero bytes sent, shows that a.aif was renamed.
    const QString inode = shell(QStringLiteral("stat -c %i '%1'/a.aif").arg(mSrc));

    auto move = exporter({mSrc + QStringLiteral("/a.aif"), mSrc + QStringLiteral("/skip.aif")}, mDest, kOVLSkip);
    move->setDeletesOriginalFiles(true);
    EXPECT_FALSE(move->_copyingAcrossDevices());
    EXPECT_EQ(run(move).end, OVLExportFinishedNotification);
    EXPECT_EQ(shell(QStringLiteral("stat -c %i '%1'/a.aif").arg(mDest)), inode);
    EXPECT_EQ(move->bytesSent(), 0u);
    EXPECT_FALSE(QFileInfo::exists(mSrc + QStringLiteral("/a.aif")));
    // Skipping in a move leaves both sides alone: the original is not removed, since it did not
    // arrive.
    EXPECT_EQ(read(mSrc + QStringLiteral("/skip.aif")), "skip.aif");
    EXPECT_EQ(read(mDest + QStringLiteral("/skip.aif")), "already there");

    // The third rename fails: the first two go back; the skipped one never moved.
    writeFile(mSrc + QStringLiteral("/d.aif"), "d.aif");
    auto failing = exporter<ProbeExporter>({mSrc + QStringLiteral("/b.aif"), mSrc + QStringLiteral("/skip.aif"),
                                            mSrc + QStringLiteral("/c.aif"), mSrc + QStringLiteral("/d.aif")},
                                           mDest, kOVLSkip);
    failing->setDeletesOriginalFiles(true);
    // b.aif is the first rename and c.aif the second, as skip.aif is passed over without one.
    // d.aif is the third and gets EACCES, which comes out as kOVLExportErrorPermission.
    failing->failRename = 3;
    const Outcome o = run(failing);
    EXPECT_EQ(o.end, OVLExportFailedNotification);
    EXPECT_EQ(o.error.code(), kOVLExportErrorPermission);
    for (const char *name : {"b.aif", "c.aif", "d.aif", "skip.aif"})
        EXPECT_TRUE(QFileInfo::exists(mSrc + QLatin1Char('/') + QLatin1String(name))) << name;
    EXPECT_FALSE(QFileInfo::exists(mDest + QStringLiteral("/b.aif")));
    EXPECT_FALSE(QFileInfo::exists(mDest + QStringLiteral("/c.aif")));
}

TEST_F(LocalExport, MoveAcrossDevicesCopiesThenTrashes)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/dev/shm/qv-exporter-move.XXXXXX";
    if (!::mkdtemp(pattern))
        GTEST_SKIP() << "no /dev/shm";
    const QString shm = QString::fromLocal8Bit(pattern);
    writeFile(shm + QStringLiteral("/far.aif"), "far away");
    auto move = exporter({shm + QStringLiteral("/far.aif")}, mDest);
    move->setDeletesOriginalFiles(true);
    // On one device the move would be a rename and nothing would be trashed. The folder is removed
    // first because GTEST_SKIP returns from the test.
    if (!move->_copyingAcrossDevices()) {
        QDir(shm).removeRecursively();
        GTEST_SKIP() << "/dev/shm lies on the same device here";
    }
    EXPECT_EQ(run(move).end, OVLExportFinishedNotification);
    EXPECT_EQ(read(mDest + QStringLiteral("/far.aif")), "far away");
    // The original may still be there when the export reports its end, so its going is waited for.
    EXPECT_TRUE(plat::test::runUntil([&] { return !QFileInfo::exists(shm + QStringLiteral("/far.aif")); }));
    // A trashed file can land in the home trash or in one at the top of its own volume, so both
    // are listed, and the complaint about a missing one is dropped. The .trashinfo entry shows
    // that the file was put in the trash and not simply deleted.
    const QString infos = shell(QStringLiteral("ls \"$XDG_DATA_HOME\"/Trash/info /dev/shm/.Trash-$(id -u)/info 2>/dev/null"));
    EXPECT_TRUE(infos.contains(QStringLiteral("far.aif.trashinfo"))) << qPrintable(infos);
    QDir(shm).removeRecursively();
}

// --- The pool ---

// A local connection that is equal to its kind with the same tag, counts its log-ins and can die.
class TaggedConnection : public OVLLocalConnection {
public:
    explicit TaggedConnection(QString tag) : mTag(std::move(tag)) {}
    // Equality goes by tag and not by object, so a new connection can stand for one the pool
    // already holds. Another class makes the cast give null and is not equal.
    bool isEqual(const OVLServerConnection &other) const override
    {
        auto *o = dynamic_cast<const TaggedConnection *>(&other);
        return o && o->mTag == mTag;
    }
    bool connect() override
    {
        ++connects;
        return true;
    }
    bool disconnect() override
    {
        disconnected = true;
        return true;
    }
    // Once dead, the answer is false with *failed set, which tells a broken connection from a path
    // that is just not there. While it lives, the local connection answers.
    bool fileExistsAtPath(const QString &path, bool *failed) override
    {
        if (dead) {
            *failed = true;
            return false;
        }
        return OVLLocalConnection::fileExistsAtPath(path, failed);
    }
    // Counts the log-ins of all objects together, so a test sets it to zero before it counts.
    static inline std::atomic<int> connects{0};
    std::atomic<bool> dead{false}, disconnected{false};
    QString mTag;
};

class TaggedExporter : public OVLLocalExporter {
public:
    // Every exporter of this class uses the tag server-a, so the pool takes the connections of two
    // exports as equal. made is the connection this exporter created last, which need not be the
    // one its export worked with.
    OVLServerConnection::Ptr _newConnection() const override
    {
        auto c = std::make_shared<TaggedConnection>(QStringLiteral("server-a"));
        made = c;
        return c;
    }
    mutable std::shared_ptr<TaggedConnection> made;

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<TaggedExporter>(); }
};

class Pool : public LocalExport {
protected:
    void SetUp() override
    {
        LocalExport::SetUp();
        // Both outlast a test: a keep-alive time left behind would change the intervals, and a
        // connection left in the pool would change the counts or be picked up by an equal export.
        OVLExporterDefaults().remove(kOVLConnectionKeepAliveSecondsKey);
        OVLIdleConnectionPool::defaultPool().flush();
    }
    void TearDown() override { OVLIdleConnectionPool::defaultPool().flush(); }
};

TEST_F(Pool, EqualExportsShareOneLogInAndDeadConnectionsAreReplaced)
{
    writeFile(mSrc + QStringLiteral("/a.aif"), "a");
    TaggedConnection::connects = 0;
    auto first = exporter<TaggedExporter>({mSrc + QStringLiteral("/a.aif")}, mDest);
    EXPECT_EQ(run(first).end, OVLExportFinishedNotification);
    ASSERT_TRUE(OVLIdleConnectionPool::defaultPool().holds(*first->made));

    auto second = exporter<TaggedExporter>({mSrc + QStringLiteral("/a.aif")}, mDest);
    EXPECT_EQ(run(second).end, OVLExportFinishedNotification);
    // Still 1, because the second export took the equal connection out of the pool instead of
    // logging in with its own. The next check shows that first's connection went back in
    // afterwards.
    EXPECT_EQ(TaggedConnection::connects.load(), 1);
    EXPECT_TRUE(OVLIdleConnectionPool::defaultPool().holds(*first->made));

    // The third export finds the equal connection held but broken, so it logs in itself. The count
    // goes to 2, and third's connection takes the place in the pool.
    first->made->dead = true;
    auto third = exporter<TaggedExporter>({mSrc + QStringLiteral("/a.aif")}, mDest);
    EXPECT_EQ(run(third).end, OVLExportFinishedNotification);
    EXPECT_EQ(TaggedConnection::connects.load(), 2);
    EXPECT_FALSE(first->made->disconnected.load()); // dropped without a word
    EXPECT_TRUE(OVLIdleConnectionPool::defaultPool().holds(*third->made));
    EXPECT_EQ(OVLIdleConnectionPool::defaultPool().count(), 1);
}

TEST_F(Pool, KeepAliveTimesAndOffers)
{
    OVLIdleConnectionPool &pool = OVLIdleConnectionPool::defaultPool();
    auto held = std::make_shared<TaggedConnection>(QStringLiteral("k"));
    ASSERT_TRUE(pool.addConnection(held));
    // armedIntervalMs() is negative as long as no timer is armed, which may still be so when
    // addConnection() returns, hence the wait. SetUp removed the setting, so the default of 600
    // seconds applies, 600000 ms.
    ASSERT_TRUE(plat::test::runUntil([&] { return pool.armedIntervalMs(*held) >= 0; }));
    EXPECT_EQ(pool.armedIntervalMs(*held), 600 * 1000);
    // An equal offer is refused and changes nothing.
    auto equal = std::make_shared<TaggedConnection>(QStringLiteral("k"));
    EXPECT_FALSE(pool.addConnection(equal));
    EXPECT_EQ(pool.count(), 1);
    EXPECT_FALSE(pool.holds(*equal));

    // Zero and a negative time both let the connection go soon instead of keeping it for ever. The
    // tag contains the number, so the two are not equal to each other.
    for (const QVariant &seconds : {QVariant(-5), QVariant(0)}) {
        OVLExporterDefaults().setValue(kOVLConnectionKeepAliveSecondsKey, seconds);
        auto brief = std::make_shared<TaggedConnection>(QStringLiteral("brief ") + seconds.toString());
        ASSERT_TRUE(pool.addConnection(brief));
        EXPECT_TRUE(plat::test::runUntil([&] { return brief->disconnected.load(); })) << seconds.toInt();
        EXPECT_FALSE(pool.holds(*brief));
    }
    // Text that is no number falls back to 600, while 42 is taken as it stands.
    OVLExporterDefaults().setValue(kOVLConnectionKeepAliveSecondsKey, QStringLiteral("soon"));
    EXPECT_EQ(OVLIdleConnectionPool::keepAliveSeconds(), 600);
    OVLExporterDefaults().setValue(kOVLConnectionKeepAliveSecondsKey, 42);
    EXPECT_EQ(OVLIdleConnectionPool::keepAliveSeconds(), 42);

    // Local connections are never equal: each stays.
    auto l1 = std::make_shared<OVLLocalConnection>(), l2 = std::make_shared<OVLLocalConnection>();
    EXPECT_TRUE(pool.addConnection(l1));
    EXPECT_TRUE(pool.addConnection(l2));
    EXPECT_EQ(pool.removeConnectionMatching(OVLLocalConnection()), nullptr);

    // The periodic check drops the dead.
    held->dead = true;
    pool._tickleConnections();
    // Here the dead connection is told to disconnect, whereas an export that meets one in the pool
    // drops it silently.
    EXPECT_TRUE(held->disconnected.load());
    EXPECT_FALSE(pool.holds(*held));
    // The two local connections are left: held was just dropped, its equal was refused, and the
    // brief ones went by themselves.
    EXPECT_EQ(pool.count(), 2);
}

TEST_F(Pool, QuittingTheApplicationClosesEveryHeldConnection)
{
    OVLIdleConnectionPool &pool = OVLIdleConnectionPool::defaultPool();
    auto a = std::make_shared<TaggedConnection>(QStringLiteral("qa")), b = std::make_shared<TaggedConnection>(QStringLiteral("qb"));
    ASSERT_TRUE(pool.addConnection(a));
    ASSERT_TRUE(pool.addConnection(b));
    // quit() does nothing while no event loop runs, so it is queued to be called from inside
    // exec(). Nothing here flushes the pool; the connections have to be closed by the quitting
    // itself.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_TRUE(a->disconnected.load());
    EXPECT_TRUE(b->disconnected.load());
    EXPECT_EQ(pool.count(), 0);
}

TEST_F(LocalExport, BrowsingHandsOverTheConnectionAndClosingPoolsIt)
{
    QDir().mkpath(mDest + QStringLiteral("/Sub"));
    writeFile(mDest + QStringLiteral("/file.txt"), "f");
    // No items are needed for browsing, and an empty list is accepted.
    auto e = exporter<TaggedExporter>({}, mDest);
    std::shared_ptr<OVLBrowser> browser;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Registered ahead of browse() so that the notification cannot be missed. Copying the shared
    // pointer keeps the browser alive after the notification is gone.
    plat::ObserverGuard guard(center, center.addObserver(OVLBrowserConnectedNotification, e.get(), [&](const plat::Notification &n) {
        browser = n.userInfo.value(QStringLiteral("browser")).value<std::shared_ptr<OVLBrowser>>();
    }));
    e->browse();
    ASSERT_TRUE(plat::test::runUntil([&] { return browser != nullptr; }));
    EXPECT_EQ(browser->rootLabel(), QStringLiteral("/"));
    EXPECT_TRUE(browser->useDotRelativePath());
    auto listing = browser->contentsOfDirectory(mDest);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 2);
    // file.txt stands before Sub, so the listing is not in byte order, where the capital S would
    // come first.
    EXPECT_EQ(listing->at(0)->name(), QStringLiteral("file.txt"));
    EXPECT_TRUE(listing->at(1)->isDirectory());
    browser->close();
    EXPECT_TRUE(OVLIdleConnectionPool::defaultPool().holds(*e->made));
    // This test runs on the LocalExport fixture, which does not flush the pool, so it clears away
    // the connection that close() put there.
    OVLIdleConnectionPool::defaultPool().flush();
}

// Counts the steps a copy reports and stops it after a number of them.
struct StepCounter : OVLServerConnectionDelegate {
    void sentBytes(uint64_t count) override
    {
        ++steps;
        bytes += count;
    }
    // Turns true as soon as enough steps are reported: with stopAfterSteps 1, after the first.
    // Zero means that the copy is not stopped.
    bool shouldAbort() override { return stopAfterSteps > 0 && steps >= stopAfterSteps; }
    int steps = 0;
    uint64_t bytes = 0;
    int stopAfterSteps = 0;
};

// The read system calls this thread has made so far (a copy in the kernel counts one a step).
qint64 readCallsOfThisThread()
{
    // thread-self leaves out reads made by other threads. The result is -1 if the file cannot be
    // read or has no syscr line; the caller uses the difference of two results, which is then 0.
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("syscr:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// Bytes whose values tell their place, so that a step copied twice or skipped shows.
QByteArray numberedBytes(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    // 7 times i alone would repeat every 256 bytes. The second part adds one for each 4096, so
    // byte 0 is 0 and byte 4096 is 1, and neighbouring pages differ.
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 4096) & 0xff);
    return data;
}

// A file on the same file system is copied in the kernel, in steps of many MiB, each reported;
// one on another file system, one whose size shows only when it is read (/proc) and an empty one
// are copied by reads and writes. Every copy holds the source's bytes and leaves no half copy.
TEST_F(LocalExport, CopiesInTheKernelWhereItCanAndByReadsElsewhere)
{
    const QString dir = mDir;
    // Without /dev/shm the folder is not valid and path() is empty; the last row then names
    // /shm.bin, and the loop passes over a source that does not exist.
    QTemporaryDir otherFileSystem(QStringLiteral("/dev/shm/qv-copy-test-XXXXXX"));
    const qint64 big = 40 << 20;
    writeFile(dir + QStringLiteral("/big.bin"), numberedBytes(big));
    writeFile(dir + QStringLiteral("/empty.bin"), QByteArray());
    if (otherFileSystem.isValid())
        writeFile(otherFileSystem.path() + QStringLiteral("/shm.bin"), numberedBytes(3 * 1024 * 1024 + 5));
    // For the kernel copy the limit is one call for each chunk of the 40 MiB, and 8 more for reads
    // around it, such as those of the counter itself. A copy through a buffer much smaller than
    // the chunk would go far beyond that.
    struct Case {
        QString source;
        qint64 maxReadCalls; // 0: not counted
    } cases[] = {
        {dir + QStringLiteral("/big.bin"), big / OVLLocalConnection::kKernelChunkBytes + 8},
        {dir + QStringLiteral("/empty.bin"), 0},
        {QStringLiteral("/proc/self/cmdline"), 0},
        {otherFileSystem.path() + QStringLiteral("/shm.bin"), 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.source));
        if (!QFileInfo::exists(c.source))
            continue; // no other file system to copy from
        const QByteArray expected = read(c.source);
        OVLLocalConnection connection;
        StepCounter counter;
        connection.setDelegate(&counter);
        const QString target = dir + QStringLiteral("/dest/copy%1").arg(++n);
        const qint64 readsBefore = readCallsOfThisThread();
        ASSERT_TRUE(connection.uploadFile(c.source, target)) << qPrintable(connection.lastError().localizedDescription());
        const qint64 reads = readCallsOfThisThread() - readsBefore;
        EXPECT_EQ(read(target), expected);
        EXPECT_EQ(counter.bytes, uint64_t(expected.size()));
        // The upper bound on reads shows that the data did not pass through the process, the lower
        // bound on steps that progress came along the way and not in one report at the end.
        if (c.maxReadCalls) {
            EXPECT_LE(reads, c.maxReadCalls) << "copied through the process";
            EXPECT_GE(counter.steps, int(big / OVLLocalConnection::kKernelChunkBytes)) << "progress in steps";
        }
    }
    EXPECT_TRUE(leftovers(dir).isEmpty());

    // A stop after the first step fails the copy as cancelled and leaves nothing behind.
    OVLLocalConnection connection;
    StepCounter stopper;
    stopper.stopAfterSteps = 1;
    connection.setDelegate(&stopper);
    EXPECT_FALSE(connection.uploadFile(dir + QStringLiteral("/big.bin"), dir + QStringLiteral("/dest/stopped")));
    EXPECT_TRUE(connection.lastError().localizedDescription().endsWith(QStringLiteral("(-128)")))
        << qPrintable(connection.lastError().localizedDescription());
    // Exactly one step: the delegate is asked again after the first, and no second one is begun.
    EXPECT_EQ(stopper.steps, 1);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/dest/stopped")));
    EXPECT_TRUE(leftovers(dir).isEmpty());
}

TEST(LocalConnection, StatusCodesAndNames)
{
    struct Case {
        int err;
        int code;
    } cases[] = {
        {ENOENT, 8}, {ENOTDIR, 8}, {EEXIST, 11}, {EACCES, 2}, {EPERM, 2}, {EROFS, 2}, {ENOSPC, 7},
        {EDQUOT, 7}, {EIO, 3}, {ENAMETOOLONG, 8}, {EBUSY, 3}, {EINVAL, 17},
    };
    // Goes through both mappings at once, errno to status and status to export code, as a failed
    // copy does.
    for (const Case &c : cases)
        EXPECT_EQ(OVLLocalConnection::errorCodeForFileError(OVLLocalConnection::statusForErrno(c.err)), c.code) << c.err;
    // 65536 - 43 is 65493, whose low 16 bits read as a signed number are -43 again, the status a
    // missing file ends with below.
    EXPECT_EQ(OVLLocalConnection::errorCodeForFileError(-43 + 65536), 8); // taken as 16 bits
    EXPECT_EQ(OVLLocalConnection::errorCodeForFileError(-128), 17);
    // Renames have a mapping of their own. ENOSPC gives 7 for a copy but 3 here, and EBUSY gives 3
    // there but 17 here, so one table cannot serve both.
    struct Rename {
        int err;
        int code;
    } renames[] = {{EPERM, 2}, {EACCES, 2}, {EROFS, 2}, {ENOENT, 8}, {EXDEV, 3}, {ENOSPC, 3}, {ENOTEMPTY, 3}, {EDQUOT, 7}, {EBUSY, 17}};
    for (const Rename &r : renames)
        EXPECT_EQ(OVLLocalExporter::_renameError(r.err), r.code) << r.err;

    const QString dir = plat::test::scratchDir() + QStringLiteral("/names");
    QDir().mkpath(dir);
    writeFile(dir + QStringLiteral("/src"), "s");
    OVLLocalConnection c;
    // 256 characters are one more than the 255 that Linux file systems commonly allow for a name.
    // The ENAMETOOLONG row above has the same outcome, code 8.
    EXPECT_FALSE(c.uploadFile(dir + QStringLiteral("/src"), dir + QLatin1Char('/') + QString(256, QLatin1Char('n'))));
    EXPECT_EQ(c.lastError().code(), kOVLExportErrorNotFound);
    EXPECT_TRUE(c.lastError().localizedDescription().endsWith(QStringLiteral("(-37)")));
    EXPECT_FALSE(c.uploadFile(dir + QStringLiteral("/missing"), dir + QStringLiteral("/x")));
    EXPECT_TRUE(c.lastError().localizedDescription().endsWith(QStringLiteral("could not be found. (-43)")));
    // uploadFile() takes single files, so a folder as the source is refused.
    EXPECT_FALSE(c.uploadFile(dir, dir + QStringLiteral("/y")));
    // There is no folder a, so the two spellings are matched by tidying the path and not by
    // following it on disk.
    EXPECT_TRUE(c.isLocalPath(dir + QStringLiteral("/./a/../src"), dir + QStringLiteral("/src")));
    // A folder that is not there gives an empty listing, not a null one; the arrow would fail on
    // null.
    EXPECT_TRUE(c.contentsOfDirectory(dir + QStringLiteral("/nowhere"))->isEmpty());
}

} // namespace
