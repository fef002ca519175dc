/*
 * Presents a folder on disk as a track library, where files that share a base name form one track.
 * Listings are not cached: groupEntry() and trackEntry() read the folder on each call, so files
 * made elsewhere show up at the next query. Tracks and groups travel as maps holding file
 * references, which renaming and removing turn back into paths. mLock guards the reserved names,
 * the noted files, the test's free space and each rewrite of a meta list; it is not recursive, so
 * helpers called under it must not take it again.
 */
#include "OVLFolderLibraryDouble.h"

#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// Bytes that are never offered to callers: 1 GiB on the start-up disk and 256 MiB on others.
constexpr uint64_t kStartupDiskReserve = 1073741824ull;
constexpr uint64_t kOtherDiskReserve = 268435456ull;
// Bounds the search for a free name; the highest number tried is 9999.
constexpr int kMaxNameTries = 10000;

QVariant refValue(const QString &path)
{
    OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(path);
    return ref ? QVariant::fromValue(ref) : QVariant();
}

// A missing key, an invalid value and a null reference all come back as an empty string, which
// callers take to mean that the track has no such file.
QString refPath(const QVariant &v)
{
    const auto ref = v.value<OVLFileRef::Ptr>();
    return ref ? ref->path() : QString();
}

// The part before the last extension: Take.cached.mp3 is cut to Take.cached and gives cached,
// while Song.mp3 is cut to Song and gives nothing.
QString innerExtension(const QString &fileName)
{
    QString n = fileName;
    const int dot = n.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && dot < n.size() - 1)
        n.truncate(dot);
    const int inner = n.lastIndexOf(QLatin1Char('.'));
    return inner > 0 ? n.mid(inner + 1) : QString();
}

} // namespace

// Makes the folder if needed. The result is null for an empty path, or when the path cannot be
// made or opened as a folder, so callers must check it.
std::shared_ptr<OVLFolderLibraryDouble> OVLFolderLibraryDouble::create(const QString &folderPath)
{
    if (folderPath.isEmpty() || !QDir().mkpath(folderPath))
        return nullptr;
    OVLFileRef::Ptr folder = OVLFileRef::fileRefWithPath(folderPath);
    if (!folder || !folder->isDirectory())
        return nullptr;
    return std::shared_ptr<OVLFolderLibraryDouble>(new OVLFolderLibraryDouble(folder));
}

QVariantMap OVLFolderLibraryDouble::head() const
{
    return groupEntry(mFolder->path());
}

uint64_t OVLFolderLibraryDouble::spaceAfterReserve(uint64_t freeBytes, bool onStartupDisk)
{
    const uint64_t reserve = onStartupDisk ? kStartupDiskReserve : kOtherDiskReserve;
    // Compared before subtracting because the numbers are unsigned: 100 minus the reserve would
    // wrap round to a huge amount of space.
    return freeBytes > reserve ? freeBytes - reserve : 0;
}

uint64_t OVLFolderLibraryDouble::spaceAvailable() const
{
    const QByteArray path = QFile::encodeName(mFolder->path());
    struct stat st{}, root{};
    // The library is on the start-up disk when its device number equals that of the root folder.
    // If either stat fails, the smaller reserve applies.
    const bool onStartupDisk = ::stat(path.constData(), &st) == 0 && ::stat("/", &root) == 0 && st.st_dev == root.st_dev;
    uint64_t freeBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The test's value replaces only the disk query; the reserve is still taken off it.
        if (mFreeBytesForTesting) {
            freeBytes = *mFreeBytesForTesting;
        } else {
            struct statvfs vfs{};
            if (::statvfs(path.constData(), &vfs) != 0)
                return 0;
            // f_bavail counts blocks of f_frsize bytes. Both are widened first so that the product
            // cannot overflow a narrower type.
            freeBytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
        }
    }
    return spaceAfterReserve(freeBytes, onStartupDisk);
}

void OVLFolderLibraryDouble::setFreeBytesForTesting(std::optional<uint64_t> freeBytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    mFreeBytesForTesting = freeBytes;
}

QString OVLFolderLibraryDouble::pathForNewOriginalFileWithName(const QString &name, const OVLFileRef::Ptr &directory)
{
    return pathForNewFile(name, directory, QStringLiteral("original"));
}

QString OVLFolderLibraryDouble::pathForNewCacheFileWithName(const QString &name, const OVLFileRef::Ptr &directory)
{
    return pathForNewFile(name, directory, QStringLiteral("cached"));
}

// Only finds a path; it neither creates the file nor reserves the name. The kind goes between base
// and extension, so Take.m4a becomes Take.original.m4a. The result is null for a bad folder, a bad
// name or when the numbers run out.
QString OVLFolderLibraryDouble::pathForNewFile(const QString &name, const OVLFileRef::Ptr &directory,
                                               const QString &inner)
{
    if (!directory || !directory->isDirectory())
        return {};
    const QString folder = directory->path();
    QString base, ext;
    // A name with a leading dot is all extension: .mp3 has an empty base, which the loop below
    // numbers from 1.
    if (name.startsWith(QLatin1Char('.'))) {
        ext = name.mid(1);
    } else {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // A dot at the very end has no extension after it, so the whole name stays the base.
        if (dot > 0 && dot < name.size() - 1) {
            base = name.left(dot);
            ext = name.mid(dot + 1);
        } else {
            base = name;
        }
    }
    // A name must stay one component inside the folder.
    if (base.contains(QLatin1Char('/')) || ext.contains(QLatin1Char('/')) || base == QLatin1String(".."))
        return {};

    // Held for the whole search so that the reserved names cannot change under it. It is released
    // on return, so a caller must still reserve the name and ask again if that fails.
    std::lock_guard<std::mutex> lock(mLock);
    // Names are taken per track and not per file: a folder holding only Take.meta.plist already
    // uses up Take, whichever kind of file is asked for.
    const QStringList tracks = groupEntry(folder).value(QStringLiteral("Files")).toMap().keys();
    // Number 0 stands for the bare name, so Take is tried first, then Take 1, Take 2 and so on. An
    // empty base has no bare form.
    for (int i = base.isEmpty() ? 1 : 0; i < kMaxNameTries; ++i) {
        const QString candidate = i == 0 ? base
                                         : base.isEmpty() ? QString::number(i)
                                                          : base + QLatin1Char(' ') + QString::number(i);
        if (tracks.contains(candidate) || mReservedNames.contains(candidate))
            continue;
        QString file = candidate + QLatin1Char('.') + inner;
        if (!ext.isEmpty())
            file += QLatin1Char('.') + ext;
        const QString path = QDir(folder).filePath(file);
        // exists() follows links and answers false for one whose target is gone, so links are
        // tested separately.
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            continue;
        return path;
    }
    return {};
}

// Looking and adding happen under one lock, so of two threads asking for the same name just one
// gets true. Reservations carry no folder and so count for the whole library.
bool OVLFolderLibraryDouble::reserveName(const QString &baseName)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mReservedNames.contains(baseName))
        return false;
    mReservedNames.append(baseName);
    return true;
}

void OVLFolderLibraryDouble::removeReservedName(const QString &baseName)
{
    std::lock_guard<std::mutex> lock(mLock);
    mReservedNames.removeAll(baseName);
}

QStringList OVLFolderLibraryDouble::reservedNames() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mReservedNames;
}

QStringList OVLFolderLibraryDouble::notedFiles() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNotedFiles;
}

// Both paths are cleaned first, so that ".." parts cannot make an outside path look like an inside
// one. The added slash keeps a neighbour such as Library2 from matching Library.
bool OVLFolderLibraryDouble::insideLibrary(const QString &path) const
{
    const QString root = QDir::cleanPath(mFolder->path());
    const QString p = QDir::cleanPath(path);
    return p == root || p.startsWith(root + QLatin1Char('/'));
}

void OVLFolderLibraryDouble::noteNewFile(const OVLFileRef::Ptr &file)
{
    if (!file)
        return;
    OVLFileRef::Ptr parent = file->parent();
    if (!parent)
        return;
    addFile(file, groupEntry(parent->path()));
}

// The group serves only as a check that the parent folder could be referenced. Files outside the
// library are dropped silently, and a file noted twice is listed twice.
void OVLFolderLibraryDouble::addFile(const OVLFileRef::Ptr &file, const QVariantMap &group)
{
    // The folder is the group: a file inside it is listed already.
    if (!file || !insideLibrary(file->path()) || refPath(group.value(QStringLiteral("FileRef"))).isEmpty())
        return;
    std::lock_guard<std::mutex> lock(mLock);
    mNotedFiles.append(file->path());
}

// Merges into the stored meta: keys that are not named keep their values.
bool OVLFolderLibraryDouble::setMeta(const QVariantMap &meta, const OVLFileRef::Ptr &originalFile)
{
    return writeUserMeta(meta, originalFile, true);
}

// Replaces the stored user meta as a whole, so keys missing from meta are lost.
bool OVLFolderLibraryDouble::setMetaForFile(const QVariantMap &meta, const OVLFileRef::Ptr &file)
{
    return writeUserMeta(meta, file, false);
}

// Every file of a track leads to the same list: Take.original.mp3 and Take.cached.m4a both give
// Take.meta.plist. An empty result means null, a folder or a path outside the library, and callers
// refuse on it.
QString OVLFolderLibraryDouble::metaPathForFile(const OVLFileRef::Ptr &file) const
{
    if (!file || !insideLibrary(file->path()) || file->isDirectory())
        return {};
    const QFileInfo info(file->path());
    return info.dir().filePath(OVLLibrary::baseNameOfName(info.fileName()) + QStringLiteral(".meta.plist"));
}

namespace {

const QString kUserKey = QStringLiteral("User");

// The list's user meta; nothing when the file exists but holds no readable dictionary.
std::optional<QVariantMap> readUserMeta(const QString &metaPath, QVariantMap *whole)
{
    // No file yet counts as empty meta and not as a failure, so that a first write can go ahead.
    if (!QFileInfo::exists(metaPath))
        return QVariantMap();
    const QVariant list = plat::readPropertyListFile(metaPath);
    if (list.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = list.toMap();
    if (whole)
        *whole = map;
    // Without a User entry the whole list is taken as user meta.
    if (!map.contains(kUserKey))
        return map;
    const QVariant user = map.value(kUserKey);
    if (user.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return user.toMap();
}

} // namespace

bool OVLFolderLibraryDouble::writeUserMeta(const QVariantMap &meta, const OVLFileRef::Ptr &file, bool merge)
{
    const QString metaPath = metaPathForFile(file);
    if (metaPath.isEmpty())
        return false;
    // Held from the read to the write. Otherwise two merges at once could both start from the same
    // old list, and the later write would drop the other's keys.
    std::lock_guard<std::mutex> lock(mLock);
    QVariantMap whole;
    std::optional<QVariantMap> user = readUserMeta(metaPath, &whole);
    if (!user)
        return false; // never write over a list that cannot be read
    // Left in place, the old keys would stand both at the top and inside User. A list {duration:
    // 1} becomes {User: {duration: 1}} plus whatever is being written.
    if (!whole.contains(kUserKey))
        whole.clear(); // a list without the entry was all user meta: it moves into it
    if (merge) {
        for (auto it = meta.begin(); it != meta.end(); ++it)
            user->insert(it.key(), it.value());
    } else {
        // Only the User entry is replaced; other top-level entries beside it stay in whole and are
        // written back.
        user = meta;
    }
    whole.insert(kUserKey, *user);
    return plat::writePropertyListFile(metaPath, whole, plat::PlistFormat::Binary);
}

// No value means that the file has no place for meta or that its list cannot be read; an empty map
// means that nothing has been stored yet.
std::optional<QVariantMap> OVLFolderLibraryDouble::getMetaForFile(const OVLFileRef::Ptr &file)
{
    const QString metaPath = metaPathForFile(file);
    if (metaPath.isEmpty())
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mLock);
    return readUserMeta(metaPath, nullptr);
}

OVLFileRef::Ptr OVLFolderLibraryDouble::metaFileForFile(const OVLFileRef::Ptr &file)
{
    const QString metaPath = metaPathForFile(file);
    return metaPath.isEmpty() || !QFileInfo(metaPath).isFile() ? nullptr : OVLFileRef::fileRefWithPath(metaPath);
}

OVLFileRef::Ptr OVLFolderLibraryDouble::cachedFileForFile(const OVLFileRef::Ptr &file)
{
    if (!file || !insideLibrary(file->path()) || file->isDirectory())
        return nullptr;
    const QFileInfo info(file->path());
    // Any file of the track may be passed in, since the lookup goes by base name. Without a cached
    // file the missing value turns into a null reference.
    return trackEntry(info.absolutePath(), OVLLibrary::baseNameOfName(info.fileName()))
        .value(QStringLiteral("Cached"))
        .value<OVLFileRef::Ptr>();
}

void OVLFolderLibraryDouble::setSheetFactories(SaveAsPanelFactory saveAs, ExportProgressSheetFactory progress)
{
    mSaveAsPanelFactory = std::move(saveAs);
    mExportProgressSheetFactory = std::move(progress);
}

std::unique_ptr<OVLLibrary::SaveAsPanel> OVLFolderLibraryDouble::makeSaveAsPanel()
{
    // Null until a factory has been set, so callers must be ready to get no panel.
    return mSaveAsPanelFactory ? mSaveAsPanelFactory() : nullptr;
}

std::unique_ptr<OVLLibrary::ExportProgressSheet> OVLFolderLibraryDouble::makeExportProgressSheet()
{
    return mExportProgressSheetFactory ? mExportProgressSheetFactory() : nullptr;
}

// Collects the files in the folder with this base name. A kind other than cached or meta counts as
// the original, so a plain Song.mp3 does too. Of two files of one kind, the later in the listing
// wins.
QVariantMap OVLFolderLibraryDouble::trackEntry(const QString &folderPath, const QString &base) const
{
    QVariantMap track;
    const QDir dir(folderPath);
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (OVLLibrary::baseNameOfName(f.fileName()) != base)
            continue;
        const QString inner = innerExtension(f.fileName());
        const QString key = inner == QLatin1String("cached") ? QStringLiteral("Cached")
                            : inner == QLatin1String("meta") ? QStringLiteral("Meta")
                                                             : QStringLiteral("Original");
        track.insert(key, refValue(f.filePath()));
    }
    // Set even when no file matched, so an entry holding only a Name means that the track has no
    // files.
    track.insert(QStringLiteral("Name"), base);
    return track;
}

QVariantMap OVLFolderLibraryDouble::groupEntry(const QString &folderPath) const
{
    QVariantMap files;
    const QDir dir(folderPath);
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString base = OVLLibrary::baseNameOfName(f.fileName());
        // Take.original.mp3 and Take.meta.plist share the base Take. The first one met builds the
        // entry for both, and the second is skipped.
        if (!files.contains(base))
            files.insert(base, trackEntry(folderPath, base));
    }
    return {{QStringLiteral("FileRef"), refValue(folderPath)}, {QStringLiteral("Files"), files}};
}

// A folder answers with its group and a file with the track it belongs to, so the shape of the map
// depends on what was passed in.
std::optional<QVariantMap> OVLFolderLibraryDouble::infoForFile(const OVLFileRef::Ptr &file)
{
    if (!file || !insideLibrary(file->path()))
        return std::nullopt;
    if (file->isDirectory())
        return groupEntry(file->path());
    const QFileInfo info(file->path());
    return trackEntry(info.absolutePath(), OVLLibrary::baseNameOfName(info.fileName()));
}

bool OVLFolderLibraryDouble::renameTrack(const QVariantMap &track, const QString &baseName)
{
    if (baseName.isEmpty() || baseName.contains(QLatin1Char('/')))
        return false;
    bool ok = true;
    for (const char *key : {"Original", "Cached", "Meta"}) {
        const QString path = refPath(track.value(QLatin1String(key)));
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        // Everything after the base name is kept: Take.original.m4a renamed to Talk leaves
        // .original.m4a and gives Talk.original.m4a.
        const QString rest = info.fileName().mid(OVLLibrary::baseNameOfName(info.fileName()).size());
        const QString target = info.dir().filePath(baseName + rest);
        // Never replace an existing file.
        if (QFileInfo::exists(target) || !QFile::rename(path, target))
            ok = false;
    }
    // False means that at least one file kept its old name; the others may have been renamed
    // already.
    return ok;
}

bool OVLFolderLibraryDouble::removeFile(const QVariantMap &track)
{
    bool ok = true;
    const QString original = refPath(track.value(QStringLiteral("Original")));
    // The original goes to the trash, where the user can get it back, while the cached file and
    // the meta list are deleted outright. A failure is remembered but does not stop the rest.
    if (!original.isEmpty() && !QFile::moveToTrash(original))
        ok = false;
    for (const char *key : {"Cached", "Meta"}) {
        const QString path = refPath(track.value(QLatin1String(key)));
        if (!path.isEmpty() && !QFile::remove(path))
            ok = false;
    }
    return ok;
}

QVariantMap OVLFolderLibraryDouble::subGroupsInGroup(const std::optional<QVariantMap> &group)
{
    // Without a group the library's own folder is meant. A group whose FileRef is missing gives an
    // empty path and so no subgroups.
    const QString folder = group ? refPath(group->value(QStringLiteral("FileRef"))) : mFolder->path();
    QVariantMap groups;
    if (folder.isEmpty() || !insideLibrary(folder))
        return groups;
    // One level only; the keys are the folder names.
    for (const QFileInfo &d : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        groups.insert(d.fileName(), groupEntry(d.filePath()));
    return groups;
}
