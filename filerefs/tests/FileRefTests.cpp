/*
 * Checks file references against real files in a scratch folder: making them, following moves and
 * renames, resolving links, listing folders and changing their contents. The fixture's helpers lay
 * out files, folders and links and wrap paths in references; each test then acts on the disk or
 * through a reference and compares the two. Paths start at a canonical root, so they can be
 * compared as plain strings with what a reference reports. A test reuses one error object from
 * call to call, so a code must be checked before the next call overwrites it. The descriptor limit
 * and XDG_DATA_HOME, which two tests change, belong to the whole process.
 */
#include "OVLFileRef.h"
#include "OVLFileRefEnumerator.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The helpers that build things take a path relative to root and return the absolute one, ready
// for ref() or a comparison with path(). They return values, so they can use only EXPECT, not
// ASSERT: a failed step is recorded and the test runs on.
class FileRefTest : public ::testing::Test {
protected:
    // References report resolved paths. Were the scratch folder reached through a link,
    // uncanonical expected paths would never match. The folder must exist first, as
    // canonicalPath() is empty for a missing one.
    QString root = QDir(plat::test::scratchDir()).canonicalPath();

    // Opening for writing creates the file or empties an existing one, and the descriptor closes
    // on return. The parent folder must already be there.
    QString touch(const QString &rel) const
    {
        QString p = root + "/" + rel;
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(p);
        return p;
    }
    // Makes missing parents too, so "a/deep" also gives "a", and accepts a folder that exists.
    QString mkdir(const QString &rel) const
    {
        QString p = root + "/" + rel;
        EXPECT_TRUE(QDir().mkpath(p));
        return p;
    }
    // The target is stored as given and need not exist, which is how the tests get broken links.
    // Pass it absolute: a relative one would count from the link's own folder.
    QString link(const QString &target, const QString &rel) const
    {
        QString p = root + "/" + rel;
        EXPECT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(p).constData()), 0);
        return p;
    }
    // Drops the error and answers null on failure, so check the result before use. With resolve
    // false, a link is referenced as itself.
    static OVLFileRef::Ptr ref(const QString &p, bool resolve = true)
    {
        return OVLFileRef::fileRefWithPath(p, resolve, nullptr);
    }
    // Sorted, so comparisons do not depend on the order the folder is read in. Equal names are
    // kept, which lets a test count them.
    static QStringList names(const QList<OVLFileRef::Ptr> &refs)
    {
        QStringList out;
        for (const auto &r : refs)
            out << r->name();
        out.sort();
        return out;
    }
};

} // namespace

TEST_F(FileRefTest, CreationFailures)
{
    plat::Error err;
    EXPECT_EQ(OVLFileRef::fileRefWithPath(QString(), &err), nullptr);
    EXPECT_EQ(err.domain, plat::kStatusErrorDomain);
    EXPECT_EQ(err.code, -50);
    EXPECT_TRUE(err.userInfo.isEmpty());
    EXPECT_EQ(OVLFileRef::fileRefWithPath(root + "/nothing", &err), nullptr);
    EXPECT_EQ(err.code, -43);
    auto ok = OVLFileRef::fileRefWithPath(touch("f"), &err);
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(err.isNull()); // cleared on success
    EXPECT_EQ(OVLFileRef::fileRefWithAliasData(QByteArray(), &err), nullptr);
    EXPECT_TRUE(err.isNull()); // no data: no error
    // Unreadable data is an error, while the empty array above gave null with no error. A null
    // error therefore does not prove success; callers must test the pointer.
    EXPECT_EQ(OVLFileRef::fileRefWithAliasData("garbage", &err), nullptr);
    EXPECT_EQ(err.code, -50);
}

TEST_F(FileRefTest, TildeNamesTheHomeFolder)
{
    auto home = ref("~");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->path(), QDir(QDir::homePath()).canonicalPath());
}

TEST_F(FileRefTest, FollowsMovesAndRenamesAcrossFolders)
{
    mkdir("a/deep");
    mkdir("b");
    QString p = touch("a/deep/take.wav");
    auto file = ref(p);
    auto folder = ref(root + "/a");
    ASSERT_TRUE(file && folder);
    EXPECT_EQ(file->path(), p);

    // Renamed by a system call behind the reference's back, so the new path can only come from
    // looking the object up again.
    ASSERT_EQ(rename(qPrintable(p), qPrintable(root + "/b/moved.wav")), 0);
    EXPECT_EQ(file->path(), root + "/b/moved.wav");
    EXPECT_EQ(file->name(), "moved.wav");
    EXPECT_EQ(file->baseName(), "moved");

    // Only the parent's name changes here; a path remembered from the last query would now be
    // stale.
    ASSERT_EQ(rename(qPrintable(root + "/b"), qPrintable(root + "/c")), 0);
    EXPECT_EQ(file->path(), root + "/c/moved.wav");

    ASSERT_EQ(rename(qPrintable(root + "/a"), qPrintable(root + "/c/a2")), 0);
    EXPECT_EQ(folder->path(), root + "/c/a2");
    EXPECT_TRUE(folder->isDirectory());

    // The file's only name goes, so nothing is left to find: queries answer null, false or empty
    // instead of the last known path.
    ASSERT_EQ(unlink(qPrintable(root + "/c/moved.wav")), 0);
    EXPECT_TRUE(file->path().isNull());
    EXPECT_TRUE(file->name().isNull());
    EXPECT_EQ(file->parent(), nullptr);
    EXPECT_FALSE(file->isDirectory());
    EXPECT_TRUE(file->aliasData().isEmpty());
    // The address still prints, but the comma and path that follow it for a live file are left
    // out.
    EXPECT_TRUE(file->description().startsWith("OVLFileRef: : 0x"));
    EXPECT_FALSE(file->description().contains(", "));
}

TEST_F(FileRefTest, LinksPlayAliasFiles)
{
    QString target = touch("target.txt");
    link(target, "l1");
    // The chain is l2 to l1 to target.txt.
    QString chain = link(root + "/l1", "l2");
    link(root + "/nowhere", "dangling");

    auto resolved = ref(chain);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->path(), target);
    EXPECT_FALSE(resolved->isAlias());
    // The reference remembers the link it was asked for, l2, not the l1 passed on the way.
    auto aliasFile = resolved->aliasFileRef();
    ASSERT_NE(aliasFile, nullptr);
    EXPECT_EQ(aliasFile->path(), chain);
    EXPECT_TRUE(aliasFile->isAlias());

    auto unresolved = ref(chain, false);
    ASSERT_NE(unresolved, nullptr);
    EXPECT_EQ(unresolved->path(), chain);
    EXPECT_TRUE(unresolved->isAlias());
    EXPECT_EQ(unresolved->aliasFileRef(), nullptr);
    EXPECT_EQ(ref(target)->aliasFileRef(), nullptr);

    plat::Error err;
    // The link itself exists, but resolving it ends at a missing file, which counts as not found.
    EXPECT_EQ(OVLFileRef::fileRefWithPath(root + "/dangling", &err), nullptr);
    EXPECT_EQ(err.code, -43);
    auto danglingLink = ref(root + "/dangling", false);
    ASSERT_NE(danglingLink, nullptr);
    EXPECT_FALSE(danglingLink->isAlias()); // its resolution fails
}

TEST_F(FileRefTest, ParentsAndDescendants)
{
    auto rootRef = ref("/");
    ASSERT_NE(rootRef, nullptr);
    // The root is its own parent, so a walk upwards must stop on equality; waiting for null would
    // never end.
    EXPECT_TRUE(rootRef->parent()->isEqualTo(rootRef.get()));

    mkdir("a/b");
    // The path of "bc" begins with that of "b", so a bare string prefix test would wrongly put it
    // inside "b".
    mkdir("a/bc");
    auto a = ref(root + "/a"), b = ref(root + "/a/b"), bc = ref(root + "/a/bc");
    auto inB = ref(touch("a/b/x"));
    EXPECT_TRUE(a->isParentOf(*b));
    EXPECT_TRUE(b->isChildOf(*a));
    // Only the direct parent counts here; the table below shows that isDescendentOf accepts any
    // depth, and the folder itself.
    EXPECT_FALSE(inB->isChildOf(*a));

    struct Case {
        OVLFileRef::Ptr item, folder;
        bool expected;
    } cases[] = {
        {inB, b, true}, {inB, a, true}, {b, b, true}, {bc, b, false}, {a, b, false}, {inB, rootRef, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.item->isDescendentOf(*c.folder), c.expected)
            << qPrintable(c.item->path()) << " in " << qPrintable(c.folder->path());
}

TEST_F(FileRefTest, ListingSkipsHiddenAndKeepsBrokenLinks)
{
    QString dir = mkdir("list");
    touch("list/one");
    touch("list/.hidden");
    mkdir("list/sub");
    QString hiddenTarget = touch(".secret");
    // Left out of the listing despite its visible name, because it leads to .secret.
    link(hiddenTarget, "list/visibleLinkToHidden");
    // The reverse case: listed under its target's name, which gives the second "one" in the
    // expected names.
    link(root + "/list/one", "list/.hiddenLinkToVisible");
    link(root + "/gone", "list/broken");

    auto folder = ref(dir);
    plat::Error err;
    auto kids = folder->childrenError(&err);
    EXPECT_TRUE(err.isNull());
    // A link is judged by its target's name; a broken link is listed as itself.
    EXPECT_EQ(names(kids), QStringList({"broken", "one", "one", "sub"}));

    auto e = folder->childEnumerator();
    ASSERT_NE(e, nullptr);
    auto first = e->nextObject();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(names(e->allObjects()), names(kids)); // position neither used nor moved
    QList<OVLFileRef::Ptr> walked{first};
    while (auto next = e->nextObject())
        walked << next;
    EXPECT_EQ(walked.size(), kids.size());
    for (qsizetype i = 0; i < kids.size(); ++i) // same order as children()
        EXPECT_TRUE(walked[i]->isEqualTo(kids[i].get()));
    // Asking again after the end still gives null.
    EXPECT_EQ(e->nextObject(), nullptr);

    // An empty folder has an enumerator that ends at once; a plain file has none at all.
    auto empty = ref(mkdir("empty"));
    EXPECT_EQ(empty->childEnumerator()->nextObject(), nullptr);
    auto file = ref(root + "/list/one");
    // Children of a plain file are an empty list without an error, so emptiness alone does not
    // tell it from an empty folder.
    EXPECT_TRUE(file->childrenError(&err).isEmpty());
    EXPECT_TRUE(err.isNull());
    EXPECT_EQ(file->childEnumerator(), nullptr);
    EXPECT_EQ(OVLFileRefEnumerator::initWithFileRef(nullptr), nullptr);
}

// The listing with each entry's own name and status: the same references as children(), each
// entry's type and dates as the file system has them (a link's own, not its target's), and the
// names it passed over. With descriptors scarce, entries keep the folder's path instead.
TEST_F(FileRefTest, EntriesCarryTheListingsStatus)
{
    QString dir = mkdir("entries");
    QString file = touch("entries/take.aif");
    mkdir("entries/group");
    touch("entries/.hidden");
    ASSERT_TRUE(plat::test::makeFifo(dir + "/pipe"));
    link(file, "entries/toTake");
    link(root + "/gone", "entries/broken");
    // Access and modification time, each with a quarter second: 250,000,000 ns must come back as
    // 250 ms, which a whole-second date would lose.
    const timespec old[2] = {{1'000'000'000, 250'000'000}, {1'000'000'000, 250'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(file).constData(), old, 0), 0);
    const timespec linkTime[2] = {{1'200'000'000, 0}, {1'200'000'000, 0}};
    // Stamps the link itself. Its time differs from the target's, so a mix-up of the two would
    // show.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(dir + "/toTake").constData(), linkTime, AT_SYMLINK_NOFOLLOW), 0);

    // Runs once with descriptors to spare and once without; scarce says whether some entry must
    // lack one. A failed ASSERT leaves only this lambda, so the cleanup after the second run still
    // happens.
    const auto check = [&](const char *what, bool scarce) {
        SCOPED_TRACE(what);
        auto folder = ref(dir);
        plat::Error err;
        QList<QByteArray> skipped;
        const QList<OVLFileRefEntry> entries = folder->entriesError(&err, &skipped);
        EXPECT_TRUE(err.isNull());
        EXPECT_EQ(skipped, QList<QByteArray>{".hidden"});
        const QList<OVLFileRef::Ptr> kids = folder->children();
        // Must stop here on a mismatch, as the loop uses one index for both lists.
        ASSERT_EQ(entries.size(), kids.size());
        QStringList names;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const OVLFileRefEntry &e = entries[i];
            names << e.name;
            EXPECT_TRUE(e.ref->isEqualTo(kids[i].get())) << qPrintable(e.name);
            struct statx sx;
            ASSERT_EQ(statx(AT_FDCWD, QFile::encodeName(dir + "/" + e.name).constData(), AT_SYMLINK_NOFOLLOW,
                            STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
            EXPECT_EQ(e.mode, sx.stx_mode) << qPrintable(e.name);
            EXPECT_EQ(e.modificationDate(),
                      QDateTime::fromMSecsSinceEpoch(sx.stx_mtime.tv_sec * 1000LL + sx.stx_mtime.tv_nsec / 1000000))
                << qPrintable(e.name);
            EXPECT_EQ(e.hasCreated, bool(sx.stx_mask & STATX_BTIME));
            // For a link, attributes() describes the target while the entry describes the link, so
            // the dates may differ.
            if (!e.isSymbolicLink()) {
                const QVariantMap a = e.ref->attributes();
                EXPECT_EQ(e.modificationDate(), a.value(kOVLFileModificationDate).toDateTime());
                EXPECT_EQ(e.creationDate(), a.value(kOVLFileCreationDate).toDateTime());
            }
        }
        names.sort();
        EXPECT_EQ(names, QStringList({"broken", "group", "pipe", "take.aif", "toTake"}));
        EXPECT_EQ(std::any_of(entries.cbegin(), entries.cend(), [](const OVLFileRefEntry &e) {
                      return !e.ref->fsRef()->holdsDescriptor();
                  }),
                  scarce);
        for (const OVLFileRefEntry &e : entries) {
            if (e.name == "take.aif") {
                EXPECT_EQ(e.modificationDate(), QDateTime::fromMSecsSinceEpoch(1'000'000'000'250LL));
            }
            if (e.name == "toTake") {
                // The link's own status; the reference names its target.
                EXPECT_TRUE(e.isSymbolicLink());
                EXPECT_EQ(e.modificationDate(), QDateTime::fromSecsSinceEpoch(1'200'000'000));
                EXPECT_EQ(e.ref->path(), file);
            }
            EXPECT_EQ(e.isDirectory(), e.name == "group");
            EXPECT_EQ(S_ISFIFO(e.mode), e.name == "pipe");
            EXPECT_FALSE(e.ref->path().isEmpty()) << qPrintable(e.name);
        }
    };
    check("with descriptors", false);

    // Descriptors spent: references beyond the budget hold none and keep the listed path.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    // Takes descriptors until open() fails or 100000 are held.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && held.size() < 100000;)
        held.push_back(fd);
    rlimit low = saved;
    // Descriptors count from 0 and the limit is exclusive: if the last one held is 1023, the limit
    // becomes 1024. This also closes off higher numbers when the loop stopped at its cap. Only the
    // soft limit drops, so it can be raised again below.
    low.rlim_cur = rlim_t(held.empty() ? 64 : held.back() + 1);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 4 && !held.empty(); ++i) { // room for the folder and its listing only
        close(held.back());
        held.pop_back();
    }
    check("without descriptors", true);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(FileRefTest, CreateChildren)
{
    auto folder = ref(mkdir("make"));
    auto file = ref(touch("plain"));
    plat::Error err;

    EXPECT_EQ(file->createChildWithName("x", false, &err), nullptr);
    EXPECT_EQ(err.code, -120);
    EXPECT_FALSE(QFile::exists(root + "/plain/x"));
    EXPECT_EQ(file->childWithName("x", &err), nullptr);
    EXPECT_EQ(err.code, -120);

    auto made = folder->createChildWithName("new.wav", false, &err);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->path(), root + "/make/new.wav");
    auto sub = folder->createChildWithName("sub", true, &err);
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->isDirectory());

    // The name is taken by a file, and asking for a folder does not change the answer.
    EXPECT_EQ(folder->createChildWithName("new.wav", true, &err), nullptr);
    EXPECT_EQ(err.code, -48);
    auto again = folder->createChildIfNeededWithName("new.wav", false, &err);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isEqualTo(made.get()));

    // Each of these would name something other than a new direct child, so the name itself is
    // refused.
    for (const char *bad : {"a/b", "..", ".", ""}) {
        EXPECT_EQ(folder->createChildWithName(bad, false, &err), nullptr) << bad;
        EXPECT_EQ(err.code, -37) << bad;
    }
    EXPECT_EQ(folder->childWithName("missing", &err), nullptr);
    EXPECT_EQ(err.code, -43);
    // root/plain exists, so null here means the name was refused, not that nothing was found.
    EXPECT_EQ(folder->childWithName("../plain", &err), nullptr);
}

TEST_F(FileRefTest, RenameKeepsIdentityAndNeverReplaces)
{
    auto file = ref(touch("old.aiff"));
    touch("taken.aiff");
    plat::Error err;
    // A plain rename() would silently replace the other file.
    EXPECT_FALSE(file->renameWithName("taken.aiff", &err));
    EXPECT_EQ(err.code, -48);
    EXPECT_TRUE(QFile::exists(root + "/old.aiff"));

    EXPECT_TRUE(file->renameWithName("new.aiff", &err));
    EXPECT_EQ(file->path(), root + "/new.aiff");
    EXPECT_TRUE(file->renameWithName("new.aiff", &err)); // its own name

    auto dir = ref(mkdir("d1"));
    // An empty folder matters here: rename() replaces one without complaint, so folders need the
    // same refusal as files.
    mkdir("d2");
    EXPECT_FALSE(dir->renameWithName("d2", &err));
    EXPECT_EQ(err.code, -48);
    EXPECT_FALSE(file->renameWithName("x/y", &err));
    EXPECT_EQ(err.code, -37);
}

TEST_F(FileRefTest, EqualityHashAndOrder)
{
    QString p = touch("same");
    auto byPath = ref(p);
    // The same file reached by identity, by alias data and through a link must be equal to the
    // reference made from its path.
    auto byIdentity = OVLFileRef::fileRefWithFSRef(*byPath->fsRef());
    auto byAlias = OVLFileRef::fileRefWithAliasData(byPath->aliasData());
    auto viaLink = ref(link(p, "toSame"));
    auto other = ref(touch("other"));
    ASSERT_TRUE(byIdentity && byAlias && viaLink && other);
    for (const auto &r : {byIdentity, byAlias, viaLink}) {
        EXPECT_TRUE(r->isEqual(byPath.get()));
        EXPECT_EQ(r->hash(), byPath->hash());
        EXPECT_EQ(r->compare(*byPath), 0);
    }
    EXPECT_FALSE(other->isEqualTo(byPath.get()));
    EXPECT_EQ(other->hash(), byPath->hash()); // one volume, one hash
    EXPECT_EQ(other->compare(*byPath), -1); // by path string: "other" < "same"
    EXPECT_EQ(byPath->compare(*other), 1);
    EXPECT_FALSE(byPath->isEqualTo(nullptr));

    EXPECT_EQ(byPath->description(),
              QStringLiteral("OVLFileRef: : 0x%1, %2")
                  .arg(QString::number(quintptr(byPath.get()), 16).toUpper(), p));

    auto copy = byPath->copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), byPath.get());
    EXPECT_TRUE(copy->isEqualTo(byPath.get()));
}

TEST_F(FileRefTest, AttributesAndSpec)
{
    QString p = touch("attrs");
    QFile::resize(p, 1234);
    auto file = ref(p);
    QVariantMap a = file->attributes();
    EXPECT_EQ(a.value(kOVLFileType).toString(), kOVLFileTypeRegular);
    EXPECT_EQ(a.value(kOVLFileSize).toLongLong(), 1234);
    struct stat st;
    ASSERT_EQ(stat(qPrintable(p), &st), 0);
    EXPECT_EQ(a.value(kOVLFileSystemNumber).toULongLong(), qulonglong(st.st_dev));

    // A whole second, so the date read back can be compared exactly.
    QDateTime when = QDateTime::fromSecsSinceEpoch(1'000'000'000);
    file->setAttributes({{kOVLFileModificationDate, when}, {kOVLFilePosixPermissions, 0600}});
    a = file->attributes();
    EXPECT_EQ(a.value(kOVLFileModificationDate).toDateTime(), when);
    EXPECT_EQ(a.value(kOVLFilePosixPermissions).toInt(), 0600);

    OVLFileSpec fileSpec;
    EXPECT_EQ(file->getFSSpec(&fileSpec), 0);
    EXPECT_EQ(fileSpec.name, "attrs");
    EXPECT_EQ(fileSpec.volume, uint64_t(st.st_dev));
    EXPECT_EQ(file->displayName(), "attrs");
}

TEST_F(FileRefTest, TrashIsTheXdgTrashFilesFolder)
{
    QByteArray saved = qgetenv("XDG_DATA_HOME");
    // Points the trash at data/Trash/files under the scratch folder, so the user's own trash is
    // not involved.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/data"));
    mkdir("data/Trash/files/folder");
    auto trashed = ref(touch("data/Trash/files/gone.wav"));
    auto deeper = ref(touch("data/Trash/files/folder/deeper.wav"));
    auto kept = ref(touch("kept.wav"));
    EXPECT_TRUE(trashed->isInTrash());
    EXPECT_FALSE(deeper->isInTrash()); // only direct children count
    EXPECT_FALSE(kept->isInTrash());
    qputenv("XDG_DATA_HOME", saved);
}
