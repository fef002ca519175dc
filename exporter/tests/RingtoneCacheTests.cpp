// The ringtone cache database: counts per phone, originals deleted with the last phone, and a
// database that is missing or foreign left alone.
#include "server/ExporterTestSupport.h"

#include "OVLRingtoneCache.h"

#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace exporter_test;

namespace {

// Set during static initialisation, before any test runs. SetUp asserts it ahead of its recursive
// delete, so a false result ends each test before a folder is removed.
const bool gPrivateFolders = usePrivateXdgFolders();

// Each test starts with an empty originals folder and no database. The helpers reread the file on
// every call, so the checks see what was saved to disk.
class RingtoneCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gPrivateFolders);
        QDir(OVLRingtoneCache::pathForCacheDirectory()).removeRecursively();
        // Creates the cache folder as well, since the originals folder lies inside it.
        ASSERT_TRUE(QDir().mkpath(OVLRingtoneCache::pathForOriginalsDirectory()));
    }
    // The file stays empty because the tests only ask whether it exists.
    static QString original(const QString &name)
    {
        const QString path = OVLRingtoneCache::pathForOriginalsDirectory() + "/" + name + ".m4a";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    // ASSERT_TRUE returns from this helper only. The calling test goes on, though it is marked as
    // failed.
    static void write(const QVariant &db)
    {
        ASSERT_TRUE(plat::writePropertyListFile(OVLRingtoneCache::pathForCacheDatabase(), db, plat::PlistFormat::XML));
    }
    // A root that is not a dictionary turns into an empty map, so phone() then gives an empty list
    // and count() an invalid value.
    static QVariantMap db() { return plat::readPropertyListFile(OVLRingtoneCache::pathForCacheDatabase()).toMap(); }
    static QVariantList phone(const QString &name) { return db().value("phones").toMap().value(name).toList(); }
    static QVariant count(const QString &name) { return db().value("ringtones").toMap().value(name); }
};

TEST_F(RingtoneCacheTest, PathsLieInTheDataFolder)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    EXPECT_EQ(OVLRingtoneCache::pathForCacheDirectory(), data + "/Orvalis Ringtone Cache");
    EXPECT_EQ(OVLRingtoneCache::pathForCacheDatabase(), data + "/Orvalis Ringtone Cache/RingtoneCache.db");
    EXPECT_EQ(OVLRingtoneCache::pathForOriginalsDirectory(), data + "/Orvalis Ringtone Cache/Originals");
}

TEST_F(RingtoneCacheTest, UpdatesCountEachNameOncePerPhone)
{
    write(QVariantMap{{"phones", QVariantMap{{"Alice", QVariantList{}}, {"Bob", QVariantList{"Song"}}}},
                      {"ringtones", QVariantMap{{"Song", 1}}}});
    // Names come from the file name without folder or extension. Song is new to Alice (1 becomes
    // 2), Bell starts at 1, and the second Song, from another folder, adds nothing.
    OVLRingtoneCache::updateCache("Alice", {"/x/Song.m4a", "/x/Bell.m4a", "/y/Song.m4a"});
    // A name already in Alice's list is not counted again by a later call either.
    OVLRingtoneCache::updateCache("Alice", {"/x/Song.m4a"});
    EXPECT_EQ(phone("Alice"), (QVariantList{"Song", "Bell"}));
    EXPECT_EQ(count("Song").toInt(), 2);
    EXPECT_EQ(count("Bell").toInt(), 1);
    // A phone without an array is not tracked.
    OVLRingtoneCache::updateCache("Carol", {"/x/Song.m4a"});
    EXPECT_FALSE(db().value("phones").toMap().contains("Carol"));
    EXPECT_EQ(count("Song").toInt(), 2);
}

TEST_F(RingtoneCacheTest, ARemovalKeepsTheOriginalWhileAnotherPhoneHoldsIt)
{
    const QString song = original("Song");
    // The stored count equals the number of lists that hold the name: Alice and Bob make 2.
    write(QVariantMap{{"phones", QVariantMap{{"Alice", QVariantList{"Song"}}, {"Bob", QVariantList{"Song"}},
                                             {"Carol", QVariantList{}}}},
                      {"ringtones", QVariantMap{{"Song", 2}}}});
    // Carol never held it: nothing changes.
    OVLRingtoneCache::removeFile("Song", "Carol");
    EXPECT_EQ(count("Song").toInt(), 2);
    OVLRingtoneCache::removeFile("Song", "Alice");
    EXPECT_TRUE(phone("Alice").isEmpty());
    EXPECT_EQ(count("Song").toInt(), 1);
    EXPECT_TRUE(QFileInfo::exists(song));
    // Removed again from Alice, it must not take Bob's last count.
    OVLRingtoneCache::removeFile("Song", "Alice");
    EXPECT_EQ(count("Song").toInt(), 1);
    EXPECT_TRUE(QFileInfo::exists(song));
    OVLRingtoneCache::removeFile("Song", "Bob");
    // The entry must be gone, not left at 0. toInt() would give 0 for both, hence isValid().
    EXPECT_FALSE(count("Song").isValid());
    EXPECT_FALSE(QFileInfo::exists(song));
}

TEST_F(RingtoneCacheTest, AMissingOrForeignDatabaseIsLeftAlone)
{
    const QString dbPath = OVLRingtoneCache::pathForCacheDatabase();
    OVLRingtoneCache::updateCache("Alice", {"/x/Song.m4a"});
    OVLRingtoneCache::removeFile("Song", "Alice");
    EXPECT_FALSE(QFileInfo::exists(dbPath)) << "no database is created";

    // A real original, so that a removal acting on a bad database would be noticed.
    const QString song = original("Song");
    // One level above the originals folder, exactly where "../Keep" plus ".m4a" would lead.
    const QString outside = OVLRingtoneCache::pathForCacheDirectory() + "/Keep.m4a";
    QFile(outside).open(QIODevice::WriteOnly);
    // Each entry breaks one level deeper: unreadable bytes, a root that is an array, phones that
    // is a string, and a phone whose list is a string.
    const QList<QByteArray> foreign = {
        "garbage", plat::dataFromPropertyList(QVariantList{1, 2}, plat::PlistFormat::XML),
        plat::dataFromPropertyList(QVariantMap{{"phones", "Alice"}}, plat::PlistFormat::XML),
        plat::dataFromPropertyList(QVariantMap{{"phones", QVariantMap{{"Alice", "Song"}}}}, plat::PlistFormat::XML),
    };
    for (const QByteArray &bytes : foreign) {
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        // Closing flushes the bytes before the cache reads the file.
        f.close();
        OVLRingtoneCache::updateCache("Alice", {"/x/Song.m4a"});
        OVLRingtoneCache::removeFile("Song", "Alice");
        QFile r(dbPath);
        ASSERT_TRUE(r.open(QIODevice::ReadOnly));
        // Compared byte for byte, so even rewriting the same content in another form would fail.
        EXPECT_EQ(r.readAll(), bytes);
        EXPECT_TRUE(QFileInfo::exists(song));
    }
    // A name from a phone's list never reaches outside the originals folder.
    write(QVariantMap{{"phones", QVariantMap{{"Alice", QVariantList{"../Keep"}}}},
                      {"ringtones", QVariantMap{{"../Keep", 1}, {"Bell", "many"}}}});
    OVLRingtoneCache::removeFile("../Keep", "Alice");
    EXPECT_TRUE(QFileInfo::exists(outside));
    // The bad name still leaves the phone's list; only the file deletion is withheld.
    EXPECT_TRUE(phone("Alice").isEmpty());
}

} // namespace
