/*
 * Exercises helpers that name, create, copy, trash, clear and measure files, quote words for the
 * shell and order names holding numbers. The file tests work on real folders below the scratch
 * folder and often check the folder's listing as well as the result, because a leftover private
 * item or a file wrongly removed shows only there. Copies that could block on a FIFO run inside
 * returnsWithoutWaitingOnFifo, so that a wrong open is reported as a failure.
 */
#include "FileManagerAdditions.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// mkpath leaves the contents of an existing folder alone, so each test passes a name of its own;
// those that compare whole listings depend on it.
QString freshFolder(const QString &name)
{
    const QString dir = plat::test::scratchDir() + "/" + name;
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST(EnumeratedName, TakesTheFirstFreeNameAndLeavesExistingFilesAlone)
{
    const QString dir = freshFolder("enumerated");
    QFile taken(dir + "/Take.aif");
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep");
    taken.close();
    // The number goes before the extension and starts at 2, the plain name counting as the first.
    EXPECT_EQ(plat::enumeratedName("Take.aif", dir, 5), "Take 2.aif");
    // The same question gets another answer because the call before created "Take 2.aif": a name
    // is claimed by making its file, not just by looking whether it is free.
    EXPECT_EQ(plat::enumeratedName("Take.aif", dir, 5), "Take 3.aif");
    EXPECT_EQ(plat::enumeratedName("Notes", dir, 5), "Notes");
    EXPECT_EQ(plat::enumeratedName("Notes", dir, 5), "Notes 2");
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), "keep");
    EXPECT_TRUE(QFile::exists(dir + "/Take 3.aif"));

    // Every try taken, names that would leave the folder, and a folder that is not there.
    EXPECT_TRUE(plat::enumeratedName("Take.aif", dir, 1).isNull());
    // A caller's own naming function gets the attempt, counted from 0. Both of its answers would
    // lead out of the folder, so the two tries are used up and the result is null.
    const auto escape = [](const QString &, int attempt) { return attempt == 0 ? QString("../out") : QString(".."); };
    EXPECT_TRUE(plat::enumeratedName("x", dir, 2, escape).isNull());
    EXPECT_FALSE(QFile::exists(plat::test::scratchDir() + "/out"));
    EXPECT_TRUE(plat::enumeratedName("x", dir + "/missing", 3).isNull());
}

TEST(EnumeratedName, WritersAskingAtOnceGetFilesOfTheirOwn)
{
    const QString dir = freshFolder("race");
    // 8 threads with 25 names each need 200 names, well below the limit of 1000 tries, so no call
    // may fail for want of tries.
    constexpr int kThreads = 8, kEach = 25;
    // Sized before the threads start and not resized after: each thread appends to its own inner
    // vector, so no lock is needed.
    std::vector<std::vector<QString>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(plat::enumeratedName("Piece.aiff", dir, 1000));
        });
    for (auto &th : threads)
        th.join();
    QStringList all;
    for (const auto &names : got)
        for (const QString &n : names) {
            EXPECT_FALSE(n.isNull());
            all << n;
        }
    // A name handed out twice would shrink the list below 200; the folder's count then shows that
    // each name has its file.
    all.removeDuplicates();
    EXPECT_EQ(all.size(), kThreads * kEach);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), kThreads * kEach);
}

TEST(CreateDirectory, MakesEveryMissingFolder)
{
    const QString deep = plat::test::scratchDir() + "/a/b/c";
    // Success gives the path back and failure an empty string; a folder that is already there
    // counts as success.
    EXPECT_EQ(plat::createDirectoryWithIntermediates(deep), deep);
    EXPECT_TRUE(QFileInfo(deep).isDir());
    EXPECT_EQ(plat::createDirectoryWithIntermediates(deep), deep); // already there
    // A plain file stands where a parent folder would have to be, so nothing can be made beneath
    // it.
    QFile file(plat::test::scratchDir() + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(plat::createDirectoryWithIntermediates(file.fileName() + "/sub").isEmpty());
    EXPECT_TRUE(plat::createDirectoryWithIntermediates("").isEmpty());
}

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A failed ASSERT leaves this helper, not the test that called it. The path is printed to tell
    // which file it was.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(path);
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // The marker keeps a file that cannot be opened apart from an empty one, so a comparison with
    // the expected bytes fails visibly.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Points the user's data folder (and so the home trash) at a folder of the test.
class ScopedDataHome {
public:
    // The old value comes back in the destructor, so it is restored even when a failed ASSERT
    // leaves the test early.
    explicit ScopedDataHome(const QString &dir) : mOld(qgetenv("XDG_DATA_HOME")) { qputenv("XDG_DATA_HOME", dir.toUtf8()); }
    ~ScopedDataHome() { qputenv("XDG_DATA_HOME", mOld); }

private:
    QByteArray mOld;
};

} // namespace

TEST(Trash, MovesIntoTheUserTrashWithItsInfo)
{
    const QString dir = freshFolder("trash");
    // The data folder does not exist yet: the trash must still be the user's, not the cwd's.
    ScopedDataHome home(dir + "/data/not-yet");
    writeFile(dir + "/Take.original.m4a", "audio");
    // A folder with something nested in it, to show that a whole tree moves as one item.
    QDir().mkpath(dir + "/Group/Inner");
    writeFile(dir + "/Group/Inner/x", "x");

    const QString file = plat::trashItem(dir + "/Take.original.m4a");
    ASSERT_FALSE(file.isEmpty());
    EXPECT_TRUE(file.startsWith(dir + "/data/not-yet/Trash/files/")) << qPrintable(file);
    EXPECT_EQ(readFile(file), "audio");
    EXPECT_FALSE(QFile::exists(dir + "/Take.original.m4a"));
    // The info file is named after the item as it is called in the trash, so the name is taken
    // from the returned path and not from the original one.
    const QString info = dir + "/data/not-yet/Trash/info/" + QFileInfo(file).fileName() + ".trashinfo";
    const QByteArray infoText = readFile(info);
    EXPECT_TRUE(infoText.contains("Path=") && infoText.contains("Take.original.m4a")) << infoText.constData();

    const QString folder = plat::trashItem(dir + "/Group");
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(readFile(folder + "/Inner/x"), "x");

    // Nothing to move, whether the item is missing or the path is null, gives an empty result.
    EXPECT_TRUE(plat::trashItem(dir + "/missing").isEmpty());
    EXPECT_TRUE(plat::trashItem(QString()).isEmpty());
}

TEST(CopyItem, CopiesTreesWithoutFollowingOrReplacing)
{
    const QString dir = freshFolder("copy");
    QDir().mkpath(dir + "/src/sub");
    writeFile(dir + "/src/a", QByteArray(3 << 20, 'a')); // more than one buffer
    writeFile(dir + "/src/sub/b", "b");
    // No write permission for the owner: the copy has to be filled and still end up read-only.
    QFile::setPermissions(dir + "/src/sub/b", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // A link inside a copied tree stays a link. Its target lies outside the tree, and only the
    // target's path is compared below.
    ASSERT_EQ(symlink("/etc/passwd", QFile::encodeName(dir + "/src/link").constData()), 0);

    ASSERT_TRUE(plat::copyItem(dir + "/src", dir + "/dst"));
    EXPECT_EQ(readFile(dir + "/dst/a"), QByteArray(3 << 20, 'a'));
    EXPECT_EQ(readFile(dir + "/dst/sub/b"), "b");
    // The mask keeps just the owner's bits. WriteOwner is in the mask but not in the expected
    // value, so a copy left writable fails.
    EXPECT_EQ(QFile::permissions(dir + "/dst/sub/b") & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(QFileInfo(dir + "/dst/link").symLinkTarget(), "/etc/passwd");

    // Never over an existing name; a failed copy leaves nothing, not even its private name.
    writeFile(dir + "/taken", "keep");
    EXPECT_FALSE(plat::copyItem(dir + "/src/a", dir + "/taken"));
    EXPECT_EQ(readFile(dir + "/taken"), "keep");
    EXPECT_FALSE(plat::copyItem(dir + "/missing", dir + "/new"));
    EXPECT_FALSE(plat::copyItem(dir + "/src/a", dir + "/no/such/folder/a"));
    // Hidden is needed here: private names start with a dot and would otherwise be missed.
    const QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, (QStringList{"dst", "src", "taken"}));
}

// A copy killed half-way leaves its private item: a process that has ended owns none of its
// names any more, so they go, whatever they are, without a link being followed; the items of
// running processes and names of other shapes stay.
TEST(CopyItem, WhatEndedProcessesLeftBehindIsRemoved)
{
    const QString dir = freshFolder("ended");
    const QString outside = freshFolder("ended-outside");
    writeFile(outside + "/kept", "kept");
    QDir().mkpath(outside + "/folder");
    writeFile(outside + "/folder/inner", "inner");
    // The process number within a name decides its fate: one process that has ended, and this one
    // as the running example.
    const QString ended = QString::number(plat::test::endedProcessId());
    const QString running = QString::number(::getpid());

    // A half copy of this process names the pattern.
    const QString ownName = plat::privateItemName("Take.original.m4a");
    EXPECT_TRUE(ownName.startsWith(".qv-copy-" + running + "-")) << qPrintable(ownName);
    EXPECT_TRUE(ownName.endsWith("-Take.original.m4a")) << qPrintable(ownName);
    // Two calls for the same file differ, so two copies made by one process do not share a private
    // item.
    EXPECT_NE(plat::privateItemName("Take.original.m4a"), ownName);

    // The pattern is .qv-copy-, a process number, a dash, a counter, a dash and the file's name.
    // Apart from the four items of the ended process, everything must stay: numbers of running
    // processes (this one and 1), zero, no number, a number with a letter behind it, one too large
    // for a process id, a name without the leading dot and an ordinary file.
    struct Case {
        QString name;
        const char *kind; // file, folder, link, folder-link
        bool removed;
    } cases[] = {
        {".qv-copy-" + ended + "-0-Take.original.m4a", "file", true},
        {".qv-copy-" + ended + "-1-Group", "folder", true},
        {".qv-copy-" + ended + "-2-Link.original.m4a", "link", true},
        {".qv-copy-" + ended + "-3-ToFolder", "folder-link", true},
        {".qv-copy-" + running + "-0-Busy.original.m4a", "file", false},
        {".qv-copy-1-0-Init", "file", false},
        {".qv-copy-0-0-Zero", "file", false},
        {".qv-copy--0-NoNumber", "file", false},
        {".qv-copy-" + ended + "x-0-Odd", "file", false},
        {".qv-copy-99999999999999999999-0-Huge", "file", false},
        {"qv-copy-" + ended + "-0-NoDot", "file", false},
        {"Take.original.m4a", "file", false},
    };
    for (const Case &c : cases) {
        const QString path = dir + "/" + c.name;
        const QByteArray kind(c.kind);
        if (kind == "file") {
            writeFile(path, "half");
        } else if (kind == "folder") {
            // A copied tree: a read-only folder inside, and links out of it that must not be
            // followed.
            QDir().mkpath(path + "/sub");
            writeFile(path + "/sub/part", "half");
            ASSERT_TRUE(QFile::link(outside + "/kept", path + "/sub/link"));
            ASSERT_TRUE(QFile::link(outside + "/folder", path + "/folder-link"));
            // Set last, since nothing could be created in the folder afterwards. Removal meets the
            // same obstacle: deleting an entry needs write permission on the folder that holds it.
            QFile::setPermissions(path + "/sub", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        } else if (kind == "link") {
            ASSERT_TRUE(QFile::link(outside + "/kept", path));
        } else {
            // A link to a folder must go as a link; descending through it would delete the inner
            // file outside.
            ASSERT_TRUE(QFile::link(outside + "/folder", path));
        }
    }

    // Counts items directly in the folder: the copied tree is one, with whatever it holds, beside
    // the file and the two links.
    EXPECT_EQ(plat::removeItemsOfEndedProcesses(dir), 4);
    for (const Case &c : cases) {
        const QFileInfo left(dir + "/" + c.name);
        // exists() looks through a link to its target, so isSymLink() is asked too: a link whose
        // target had been deleted would otherwise pass for removed.
        EXPECT_EQ(left.exists() || left.isSymLink(), !c.removed) << qPrintable(c.name);
    }
    // The targets of the links are intact, so nothing was followed on the way.
    EXPECT_EQ(readFile(outside + "/kept"), "kept");
    EXPECT_EQ(readFile(outside + "/folder/inner"), "inner");
    EXPECT_EQ(plat::removeItemsOfEndedProcesses(dir), 0);
    EXPECT_EQ(plat::removeItemsOfEndedProcesses(dir + "/missing"), 0);
    EXPECT_EQ(plat::removeItemsOfEndedProcesses(QString()), 0);
}

// A copy of the program that starts while another runs beside it empties the folder they
// share: what the running one holds locked stays, until its lock goes.
TEST(RemoveFolderContents, WhatALiveProcessHoldsLockedStays)
{
    const QString dir = freshFolder("contents");
    writeFile(dir + "/left", "left");
    writeFile(dir + "/live", "live");
    QDir().mkpath(dir + "/folder");
    writeFile(dir + "/folder/inner", "inner");
    // A flock lock belongs to this open of the file. Another open of it conflicts even within the
    // same process, which lets the test play the other program.
    const int held = ::open(QFile::encodeName(dir + "/live").constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // Leaving a locked file in place is no failure: the call still reports success, and the rest
    // is gone, the folder with its contents included.
    EXPECT_TRUE(plat::removeFolderContents(dir));
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"live"});
    EXPECT_EQ(readFile(dir + "/live"), "live");
    ::close(held);
    // Closing the only descriptor dropped the lock, so the same call now takes the last file as
    // well.
    EXPECT_TRUE(plat::removeFolderContents(dir));
    EXPECT_TRUE(QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

// A FIFO where a file to copy was is never opened: the copy would wait for a writer for ever.
TEST(CopyItem, ItemsThatAreNoFilesAreNotCopied)
{
    const QString dir = freshFolder("copy-odd");
    ASSERT_TRUE(plat::test::makeFifo(dir + "/fifo"));
    QDir().mkpath(dir + "/tree");
    ASSERT_TRUE(plat::test::makeFifo(dir + "/tree/fifo"));
    // One source is the FIFO itself, the other a tree that holds one; the path handed to the check
    // is that of the FIFO in question.
    for (const char *source : {"fifo", "tree"}) {
        // Starts as true so that the false expected below can only come from copyItem.
        bool copied = true;
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(dir + "/" + source + (QByteArray(source) == "tree" ? "/fifo" : ""),
                                                            [&] { copied = plat::copyItem(dir + "/" + source, dir + "/copy"); }));
        EXPECT_FALSE(copied) << source;
        EXPECT_FALSE(QFileInfo::exists(dir + "/copy")) << source;
    }
    // No half-made tree or hidden private item remains beside the two sources.
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{"fifo", "tree"}));
}

TEST(SizeAtPath, CountsTreesAndNeverFollowsLinks)
{
    const QString dir = freshFolder("size");
    QDir().mkpath(dir + "/tree/sub");
    writeFile(dir + "/tree/a", QByteArray(5000, 'a'));
    writeFile(dir + "/tree/sub/b", QByteArray(3'000'000, 'b'));
    // A link to a big file, and one to the tree itself: counted as links.
    ASSERT_EQ(symlink(QFile::encodeName(dir + "/tree/sub/b").constData(), QFile::encodeName(dir + "/tree/l1").constData()), 0);
    // Following this link would lead back into the tree without end.
    ASSERT_EQ(symlink(QFile::encodeName(dir + "/tree").constData(), QFile::encodeName(dir + "/tree/sub/loop").constData()), 0);
    // find prints the size of every item, folders and links themselves included, and awk adds them
    // up. The total is computed rather than written down because a folder's own size depends on
    // the file system.
    const QByteArray du = QByteArray::fromStdString(
        plat::test::shellOutput("find '" + (dir + "/tree").toStdString() + "' -printf '%s\\n' | awk '{s+=$1} END {print s}'"));
    EXPECT_EQ(plat::sizeAtPath(dir + "/tree"), du.trimmed().toULongLong());
    EXPECT_EQ(plat::sizeAtPath(dir + "/tree/a"), 5000u);
    EXPECT_EQ(plat::sizeAtPath(dir + "/missing"), 0u);
    // Past 4 GiB without writing it: a sparse file.
    QFile big(dir + "/big");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 5 << 30 is 5368709120 bytes; a 32-bit size would wrap to 1 GiB. The length counts, not the
    // blocks in use, as nothing has been written.
    ASSERT_TRUE(big.resize(qint64(5) << 30));
    EXPECT_EQ(plat::sizeAtPath(dir + "/big"), uint64_t(5) << 30);
}

TEST(EscapedShellCommand, EveryWordReachesTheProgramUnchanged)
{
    // printf repeats its format for each word that follows, so every word comes out with a line of
    // two dashes behind it. The words cover quotes, separators, substitutions, a line break,
    // options, a wildcard and the empty word.
    const QStringList words = {"printf", "%s\\n--\\n", "plain", "two words", "it's", "\"double\"", "a;b",
                               "$(touch /tmp/qv-never)", "`id`", "line\nbreak", "-n", "--", "*", "", "back\\slash"};
    QProcess sh;
    sh.start("/bin/sh", {"-c", plat::escapedShellCommand(words)});
    ASSERT_TRUE(sh.waitForFinished(120000));
    EXPECT_EQ(sh.exitCode(), 0);
    const QStringList got = QString::fromUtf8(sh.readAllStandardOutput()).split("\n--\n");
    // The first two words are the program and its format. The output ends with a separator, so the
    // split yields one more empty piece, which is added here.
    QStringList expected = words.mid(2);
    expected << "";
    EXPECT_EQ(got, expected);
    // The file would exist if the shell had run the substitution instead of passing it on as text.
    EXPECT_FALSE(QFile::exists("/tmp/qv-never"));
    EXPECT_EQ(plat::escapedShellCommand({}), "");
}

TEST(NumericOrder, DigitRunsCompareByValue)
{
    // "Take 9" comes before "Take 10", though plain text order would put the 1 first. Leading
    // zeros and letter case make no difference. The last pair has 20 and 21 digits, beyond 64
    // bits, so digit runs cannot be compared by converting them to such integers.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"1.0.1", "1.0.1", 0}, {"1.0.12", "1.0.1", 1}, {"1.0", "1.0.1", -1}, {"1.0.0", "1.0.1", -1},
        {"Take 9", "Take 10", -1}, {"take 2", "TAKE 2", 0}, {"007", "7", 0}, {"a", "", 1},
        {"2.0", "1.9.9", 1}, {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const Case &c : cases) {
        const int r = plat::caseInsensitiveNumericallyOrderedCompare(c.a, c.b);
        // Just the sign is compared, reduced to -1, 0 or 1, so the function may return any
        // magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        // Swapping the two must turn the sign round; sorting needs an order that agrees with
        // itself both ways.
        const int back = plat::caseInsensitiveNumericallyOrderedCompare(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// A link given to the copy stands for its file: every caller (an import, a saved original, a
// packaged track, an attachment) wants the data, and a copy that is a link is lost with its
// target. What is no regular file behind the link is copied as the link, never opened.
TEST(CopyItem, ALinkToAFileGivesTheFilesData)
{
    // This holds for the path given to copyItem itself; links met inside a copied tree stay links,
    // as the tree test above shows.
    const QString dir = freshFolder("copy-link");
    writeFile(dir + "/take.m4a", "audio");
    QFile::setPermissions(dir + "/take.m4a", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QDir().mkpath(dir + "/folder");
    ASSERT_TRUE(plat::test::makeFifo(dir + "/fifo"));
    ASSERT_TRUE(QFile::link(dir + "/take.m4a", dir + "/link"));
    // A link to a link: it has to be resolved to the end, to the file's data.
    ASSERT_TRUE(QFile::link(dir + "/link", dir + "/chain"));
    struct Case {
        const char *link;
        const char *target;
        bool data; // copied as the file's data; else as the link
    } cases[] = {
        {"link", "take.m4a", true}, {"chain", "link", true}, {"to-folder", "folder", false},
        {"to-fifo", "fifo", false}, {"dangling", "missing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        const QString link = dir + "/" + c.link, copy = dir + "/copy of " + c.link;
        // link and chain exist already; the other three are made here. The dangling one points at
        // a name that is not there.
        if (!QFileInfo(link).isSymLink())
            ASSERT_TRUE(QFile::link(dir + "/" + c.target, link));
        bool copied = false;
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(dir + "/fifo", [&] { copied = plat::copyItem(link, copy); }));
        ASSERT_TRUE(copied);
        EXPECT_EQ(QFileInfo(copy).isSymLink(), !c.data);
        if (c.data) {
            EXPECT_EQ(readFile(copy), "audio");
            // The copy takes the permissions of the file behind the link, not those of the link.
            EXPECT_EQ(QFile::permissions(copy) & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else {
            // A link that was not resolved keeps its target, even when nothing exists there.
            EXPECT_EQ(QFileInfo(copy).symLinkTarget(), dir + "/" + c.target);
        }
    }
    EXPECT_EQ(readFile(dir + "/take.m4a"), "audio");
}
