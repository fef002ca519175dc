/*
 * Keeps two records in step: the ringtone names each phone holds, and for each name the number of
 * phones holding it. The calls that take a phone only look up its name and pass on to those that
 * take a name; these lock, read the database with load, change list and counts together, and write
 * both back with store. A name must enter or leave a phone's list in the same pass as its count
 * changes, or an original would be deleted too early or kept for good.
 */
#include "OVLRingtoneCache.h"

#include "OVLExporter.h"

#include "KBDYDynel.h"
#include "KBDYPhone.h"
#include "PropertyList.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

namespace {

const QString kPhonesKey = QStringLiteral("phones");
const QString kRingtonesKey = QStringLiteral("ringtones");

// Held from load to store, so that two changes cannot overwrite each other. Load and store do not
// take it themselves, and it must not be locked twice on one thread.
std::mutex gCacheLock;

// A null phone gives an empty name, which load turns down, so the calls then change nothing.
QString phoneNameOf(const std::shared_ptr<KBDYPhone> &phone)
{
    return phone ? phone->phoneInformation().value(KBDYPhoneNameKey).toString() : QString();
}

// The database with the phone's array, or false when either is missing.
bool load(const QString &phoneName, QVariantMap *db, QVariantList *list)
{
    const QString path = OVLRingtoneCache::pathForCacheDatabase();
    if (path.isEmpty() || phoneName.isEmpty() || !QFileInfo(path).isFile())
        return false;
    const QVariant read = plat::readPropertyListFile(path);
    if (read.typeId() != QMetaType::QVariantMap)
        return false;
    *db = read.toMap();
    const QVariant phones = db->value(kPhonesKey);
    if (phones.typeId() != QMetaType::QVariantMap)
        return false;
    // A phone without an entry gives an invalid variant, which is no list and ends here. *db is
    // already filled by then, so callers use it only after true.
    const QVariant array = phones.toMap().value(phoneName);
    if (array.typeId() != QMetaType::QVariantList)
        return false;
    *list = array.toList();
    return true;
}

bool listHolds(const QVariantList &list, const QString &name)
{
    for (const QVariant &v : list)
        if (v.typeId() == QMetaType::QString && v.toString() == name)
            return true;
    return false;
}

// Replaces one phone's array and the counts in its copy of the database; other keys and other
// phones' arrays pass through unchanged.
void store(QVariantMap db, const QString &phoneName, const QVariantList &list, const QVariantMap &counts)
{
    QVariantMap phones = db.value(kPhonesKey).toMap();
    phones.insert(phoneName, list);
    db.insert(kPhonesKey, phones);
    db.insert(kRingtonesKey, counts);
    plat::writePropertyListFile(OVLRingtoneCache::pathForCacheDatabase(), db, plat::PlistFormat::XML);
}

// A missing or non-numeric count is 0, so the first phone to get a name stores 1.
int64_t countOf(const QVariantMap &counts, const QString &name)
{
    const QVariant v = counts.value(name);
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok ? n : 0;
}

} // namespace

QString OVLRingtoneCache::pathForCacheDirectory()
{
    const QString support = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (support.isEmpty())
        return {};
    return support + QStringLiteral("/Orvalis Ringtone Cache");
}

QString OVLRingtoneCache::pathForCacheDatabase()
{
    const QString folder = pathForCacheDirectory();
    // Without this test an empty folder would yield a path at the root of the file system.
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/RingtoneCache.db");
}

QString OVLRingtoneCache::pathForOriginalsDirectory()
{
    const QString folder = pathForCacheDirectory();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/Originals");
}

void OVLRingtoneCache::updateBelvineCacheOnPhone(const std::shared_ptr<KBDYPhone> &phone, const QStringList &files)
{
    updateCache(phoneNameOf(phone), files);
}

void OVLRingtoneCache::removeFile(const QString &name, const std::shared_ptr<KBDYPhone> &phone)
{
    removeFile(name, phoneNameOf(phone));
}

void OVLRingtoneCache::updateCache(const QString &phoneName, const QStringList &files)
{
    std::lock_guard lock(gCacheLock);
    QVariantMap db;
    QVariantList list;
    if (!load(phoneName, &db, &list))
        return;
    QVariantMap counts = db.value(kRingtonesKey).toMap();
    for (const QString &file : files) {
        // Only the last extension goes: "/a/Song.v2.m4a" becomes "Song.v2". As each name joins the
        // list at once, "Song.m4a" and "Song.mp3" in one call count once.
        const QString name = QFileInfo(file).completeBaseName();
        if (name.isEmpty() || listHolds(list, name))
            continue;
        list.append(name);
        counts.insert(name, qint64(countOf(counts, name) + 1));
    }
    store(db, phoneName, list, counts);
}

void OVLRingtoneCache::removeFile(const QString &name, const QString &phoneName)
{
    std::lock_guard lock(gCacheLock);
    QVariantMap db;
    QVariantList list;
    if (!load(phoneName, &db, &list))
        return;
    // Only a name this phone held lowers the count: another phone's ringtone of the same name
    // keeps its original.
    if (!listHolds(list, name))
        return;
    list.removeIf([&](const QVariant &v) { return v.typeId() == QMetaType::QString && v.toString() == name; });
    QVariantMap counts = db.value(kRingtonesKey).toMap();
    const int64_t count = countOf(counts, name);
    // From a count of 2 the entry becomes 1 and the file stays; from 1, or with no entry, the name
    // leaves the counts and its original goes.
    if (count <= 1) {
        counts.remove(name);
        // The name comes from the phone's list: only a plain name may become a file name here.
        if (OVLIsPlainFileName(name))
            QFile::remove(pathForOriginalsDirectory() + QLatin1Char('/') + name + QStringLiteral(".m4a"));
    } else {
        counts.insert(name, qint64(count - 1));
    }
    store(db, phoneName, list, counts);
}
