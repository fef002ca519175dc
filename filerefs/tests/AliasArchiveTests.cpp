#include "AliasRecord.h"
#include "KeyedArchiver.h"
#include "OVLFileRef.h"
#include "PropertyList.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString touch(const QString &p)
{
    QFile f(p);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << qPrintable(p);
    return p;
}

void mv(const QString &from, const QString &to)
{
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(rename(qPrintable(from), qPrintable(to)), 0) << qPrintable(from);
}

// Writes an archive object of class "OVLFileRef" with chosen values for the two keys.
struct StoredForm {
    QVariant alias;
    QVariant path;
};

// The object is archived under its own class name, so a reader must map that name to OVLFileRef,
// as unarchiveAsFileRef does. Registration sits in a static initialiser so that it runs once
// however many forms are written. The decoding function returns null because nothing is read back
// as a StoredForm.
QByteArray archiveStoredForm(const StoredForm &form)
{
    static bool registered = [] {
        plat::KeyedArchiver::registerClass<StoredForm>(
            QStringLiteral("QVTestStoredForm"),
            [](const StoredForm &f, plat::KeyedArchiver &c) {
                c.encodeObject(kOVLFileRefAliasDataKey, f.alias);
                c.encodeObject(kOVLFileRefFilePathKey, f.path);
            },
            [](plat::KeyedUnarchiver &) { return std::shared_ptr<StoredForm>(); });
        return true;
    }();
    (void)registered;
    return plat::KeyedArchiver::archivedData(
        plat::KeyedObject::wrap(std::make_shared<StoredForm>(form)));
}

OVLFileRef::Ptr unarchiveAsFileRef(const QByteArray &bytes)
{
    plat::KeyedUnarchiver u(bytes);
    u.setClassName(QStringLiteral("QVTestStoredForm"), QStringLiteral("OVLFileRef"));
    auto ref = u.decodeObject<OVLFileRef>(plat::kKeyedArchiveRootKey);
    // Checked even where the caller expects null: a stored form that finds no file is a null
    // object, not a failure of the archive.
    EXPECT_FALSE(u.failed()) << qPrintable(u.error().localizedDescription());
    return ref;
}

class AliasTest : public ::testing::Test {
protected:
    // Canonical, so that a symbolic link on the way to the scratch folder cannot make the expected
    // strings differ from what path() returns.
    QString root = QDir(plat::test::scratchDir()).canonicalPath();
};

} // namespace

TEST(AliasRecord, EncodeDecodeAndRefuseDamage)
{
    AliasRecord r;
    r.device = 0x1122334455667788ull;
    r.inode = 42;
    r.type = S_IFREG;
    r.path = "/a/b.wav";
    r.volumePath = "/";
    r.birthNanos = 1765000000123456789ull;
    QByteArray bytes = r.encode();
    auto back = AliasRecord::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, r.device);
    EXPECT_EQ(back->inode, r.inode);
    EXPECT_EQ(back->type, r.type);
    EXPECT_EQ(back->path, r.path);
    EXPECT_EQ(back->volumePath, r.volumePath);
    EXPECT_EQ(back->birthNanos, r.birthNanos);
    // Records stored before the birth time was kept still read, with it unknown.
    auto older = AliasRecord::decode(bytes.left(bytes.size() - 8));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->birthNanos, 0u);

    // Works on a copy, so each bad record differs from the good one in a single byte.
    auto damaged = [&](int at, char value) {
        QByteArray b = bytes;
        b[at] = value;
        return b;
    };
    // Cutting all eight bytes of the birth time was accepted above, but cutting one leaves a
    // partial field and is refused. The path starts at byte 28, so 'a' there turns "/a/b.wav" into
    // "aa/b.wav", and byte 29 is the first letter after the slash.
    const QByteArray bad[] = {
        QByteArray(), bytes.left(10), bytes.left(bytes.size() - 1), damaged(0, 'X'),
        damaged(4, 9),          // version
        damaged(5, 0),          // type
        damaged(27, char(0x7F)), // path length far beyond the data
        damaged(28, 'a'),       // relative path
        damaged(29, '\0'),      // NUL inside the path
    };
    for (const QByteArray &b : bad)
        EXPECT_FALSE(AliasRecord::decode(b)) << b.toHex().toStdString();
}

TEST_F(AliasTest, AFileThatTookTheInodeNumberIsNotTheRecordedOne)
{
    QDir().mkpath(root + "/born/sub");
    QString p = touch(root + "/born/take.wav");
    OSStatus err = 0;
    auto r = AliasRecord::fromIdentity(FileIdentity::fromPath(QFile::encodeName(p), &err));
    ASSERT_TRUE(r);
    // Zero means the birth time is unknown, so there would be nothing to tell a reused number by.
    if (r->birthNanos == 0)
        GTEST_SKIP() << "the file system keeps no birth times";
    // The recorded path has to be vacated first: a file of the same type lying there can be
    // accepted by its path, as the end of the next test shows, and would hide the outcome of the
    // identity check.
    mv(p, root + "/born/sub/take.wav");
    EXPECT_TRUE(r->resolve(&err).isValid()) << "moved, found by its number";

    // The same number with another birth time is what a reused inode looks like.
    AliasRecord reused = *r;
    // One nanosecond is the smallest difference the record can hold; device, inode and path stay
    // the same.
    reused.birthNanos += 1;
    EXPECT_FALSE(reused.resolve(&err).isValid());
    EXPECT_EQ(err, kFileNotFoundErr);
}

TEST_F(AliasTest, ResolvesAfterMovesAndRenames)
{
    QDir().mkpath(root + "/Music/Take");
    QDir().mkpath(root + "/Elsewhere");
    QString p = touch(root + "/Music/Take/one.wav");
    // Taken once and never renewed, so every later step is resolved from the first path,
    // /Music/Take/one.wav.
    QByteArray alias = OVLFileRef::fileRefWithPath(p)->aliasData();
    ASSERT_FALSE(alias.isEmpty());

    struct Step {
        QString from, to, expected;
    } steps[] = {
        {root + "/Music/Take/one.wav", root + "/Music/Take/two.wav", root + "/Music/Take/two.wav"},
        {root + "/Music/Take", root + "/Music/Renamed", root + "/Music/Renamed/two.wav"},
        {root + "/Music/Renamed/two.wav", root + "/Elsewhere/two.wav", root + "/Elsewhere/two.wav"},
    };
    // The steps build on each other. After the second, neither the file's name nor its folder's
    // name matches the record; after the third the file has also left /Music for a sibling folder.
    for (const Step &s : steps) {
        mv(s.from, s.to);
        auto found = OVLFileRef::fileRefWithAliasData(alias);
        ASSERT_NE(found, nullptr) << qPrintable(s.expected);
        EXPECT_EQ(found->path(), s.expected);
    }

    // Moved too far for the bounded search: not found.
    QDir().mkpath(root + "/x1/x2/x3/x4/x5");
    // The file now lies five folders below root, where /Elsewhere was one. The recorded path is
    // still empty at this point, so it cannot answer instead.
    mv(root + "/Elsewhere/two.wav", root + "/x1/x2/x3/x4/x5/two.wav");
    plat::Error err;
    EXPECT_EQ(OVLFileRef::fileRefWithAliasData(alias, &err), nullptr);
    EXPECT_EQ(err.code, -43);

    // Replaced at the recorded path by another file of its type: that file, as an alias would.
    QDir().mkpath(root + "/Music/Take");
    // The first file still exists under x5, so this one must have another inode. With the old one
    // beyond the search, the recorded path decides.
    touch(root + "/Music/Take/one.wav");
    auto replaced = OVLFileRef::fileRefWithAliasData(alias);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->path(), root + "/Music/Take/one.wav");
}

TEST_F(AliasTest, ArchiveRoundTrips)
{
    QDir().mkpath(root + "/in");
    QDir().mkpath(root + "/out");
    QString p = touch(root + "/in/rec.m4a");
    auto ref = OVLFileRef::fileRefWithPath(p);
    QByteArray archive = plat::KeyedArchiver::archivedData(plat::KeyedObject::wrap(ref));
    ASSERT_FALSE(archive.isEmpty());

    // The stored object holds exactly the two keys (besides its class).
    QVariantMap plist = plat::propertyListFromData(archive).toMap();
    QVariantList objects = plist.value("$objects").toList();
    bool seen = false;
    for (const QVariant &o : objects) {
        QVariantMap m = o.toMap();
        if (!m.contains(kOVLFileRefAliasDataKey))
            continue;
        seen = true;
        QStringList keys = m.keys();
        // "$class" is the archiver's own entry and not part of the stored form.
        keys.removeAll("$class");
        keys.sort();
        EXPECT_EQ(keys, QStringList({kOVLFileRefAliasDataKey, kOVLFileRefFilePathKey}));
    }
    // Without this the test would pass when no object held the alias key, as the loop would then
    // check nothing.
    EXPECT_TRUE(seen);

    auto back = plat::KeyedUnarchiver::unarchivedObject<OVLFileRef>(archive);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqualTo(ref.get()));

    // After a move the alias data finds the file, not the stale path.
    mv(p, root + "/out/rec.m4a");
    // Decoded again from the same bytes, which still hold the path under /in.
    back = plat::KeyedUnarchiver::unarchivedObject<OVLFileRef>(archive);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->path(), root + "/out/rec.m4a");
}

TEST_F(AliasTest, StoredPathIsTheLastFallback)
{
    QString dir = root + "/fallback";
    QDir().mkpath(dir);
    QString p = touch(dir + "/gone.wav");
    QByteArray alias = OVLFileRef::fileRefWithPath(p)->aliasData();
    ASSERT_EQ(unlink(qPrintable(p)), 0);
    QDir().mkpath(p); // a folder where the file was: the alias data no longer resolves
    // The cases below mean something only if this alias is dead; otherwise it could be the alias
    // that finds a file, not the stored path.
    ASSERT_EQ(OVLFileRef::fileRefWithAliasData(alias), nullptr);

    QString other = touch(root + "/other.wav");
    struct Case {
        const char *what;
        StoredForm form;
        QString expected; // null: nothing decodes
    } cases[] = {
        {"dead alias, stored path", {alias, other}, other},
        {"garbage alias, stored path", {QByteArray("junk"), other}, other},
        {"no alias, stored path", {QVariant(), other}, other},
        {"alias of another kind", {QStringLiteral("text"), other}, other},
        {"dead alias, empty path", {alias, QString("")}, QString()},
        {"dead alias, missing path", {alias, root + "/missing"}, QString()},
    };
    for (const Case &c : cases) {
        auto ref = unarchiveAsFileRef(archiveStoredForm(c.form));
        if (c.expected.isNull()) {
            EXPECT_EQ(ref, nullptr) << c.what;
        } else {
            ASSERT_NE(ref, nullptr) << c.what;
            EXPECT_EQ(ref->path(), c.expected) << c.what;
        }
    }

    // A reference whose file vanished stores no alias data and "" as its path.
    QString doomed = touch(root + "/doomed");
    // Made while the file exists, since a path with nothing there gives no reference.
    auto ref = OVLFileRef::fileRefWithPath(doomed);
    ASSERT_EQ(unlink(qPrintable(doomed)), 0);
    QVariantMap form = ref->encodedForm();
    // value() gives an invalid QVariant for a missing key too, so it is the size that shows the
    // alias key is present but empty.
    EXPECT_EQ(form.size(), 2);
    EXPECT_FALSE(form.value(kOVLFileRefAliasDataKey).isValid());
    EXPECT_EQ(form.value(kOVLFileRefFilePathKey).toString(), QString(""));
    EXPECT_EQ(ref->copy(), nullptr);
}

// Far more live references than descriptors: those beyond the share of the open-file limit keep
// device, inode and last path, and still follow renames and moves.
TEST_F(AliasTest, HundredThousandLiveReferences)
{
    OVLRaiseOpenFileLimit(); // what the first reference would do anyway
    // Read after the limit was raised, so the end of the test puts back the raised value. Raising
    // it first also keeps the first reference from undoing the lower limit set next.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    long before = FileIdentity::descriptorsInUse();

    constexpr int kFiles = 1000, kRefsPerFile = 100;
    QDir().mkpath(root + "/many/moved");
    QStringList paths;
    for (int i = 0; i < kFiles; ++i)
        paths << touch(root + QStringLiteral("/many/f%1").arg(i));
    std::vector<OVLFileRef::Ptr> refs;
    refs.reserve(kFiles * kRefsPerFile);
    // Going through all files once per round puts file i % 1000 at index i, so refs[0] and
    // refs[1000] both name f0. The early rounds get the descriptors and the last ones go without.
    for (int r = 0; r < kRefsPerFile; ++r)
        for (const QString &p : paths)
            refs.push_back(OVLFileRef::fileRefWithPath(p));
    long used = FileIdentity::descriptorsInUse() - before;
    // 2048 is half the limit of 4096. With at most one descriptor each, at least 97,952 of the
    // 100,000 references must manage without.
    EXPECT_LE(used, 2048);
    EXPECT_GT(used, 0);

    // Both moves come after every reference is made, so references with and without a descriptor
    // must notice them: f0 is renamed in place, f999 goes into a subfolder.
    mv(paths[0], root + "/many/renamed0");
    mv(paths[999], root + "/many/moved/f999");
    // Counted rather than checked one by one, so a fault gives a single failure and not thousands.
    size_t wrong = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        ASSERT_NE(refs[i], nullptr);
        int file = int(i % kFiles);
        QString expected = file == 0     ? root + "/many/renamed0"
                           : file == 999 ? root + "/many/moved/f999"
                                         : paths[file];
        if (refs[i]->path() != expected)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(refs[0]->fsRef()->holdsDescriptor());
    EXPECT_FALSE(refs.back()->fsRef()->holdsDescriptor());
    EXPECT_TRUE(refs[0]->isEqualTo(refs[kFiles].get()));

    // Dropping the last pointers destroys the references, which must give back each descriptor
    // they held.
    refs.clear();
    EXPECT_EQ(FileIdentity::descriptorsInUse(), before);
    setrlimit(RLIMIT_NOFILE, &saved);
}
