/*
 * Wraps a FileIdentity in shared reference objects that answer questions about a file and act on
 * it. Creation from a path, alias data, a listing or a new child ends in fileRefWithFSRef, which
 * can follow symbolic links and then keeps the link beside the target. Methods that need a path
 * ask mFileRef for its current one when called, and treat an empty path as a file that cannot be
 * located. Renaming and setting attributes change the file system and not the object. Archiving
 * and copying share one encoded form, alias data with the path as fallback.
 */
#include "OVLFileRef.h"

#include "AliasRecord.h"
#include "KeyedArchiver.h"
#include "OVLFileRefEnumerator.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <mutex>
#include <optional>
#include <vector>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encodePath(const QString &p) { return QFile::encodeName(p); }
// An empty path becomes a null string, so users of path() can test isNull() to recognise a file
// without a current path.
QString decodePath(const QByteArray &p) { return p.isEmpty() ? QString() : QFile::decodeName(p); }

// Handles a leading "~" or "~user". For "~user/x" the slash is at index 5, so user is "user" and
// rest is "/x". A path whose user is not found comes back unchanged.
QString expandTilde(const QString &path)
{
    if (!path.startsWith(u'~'))
        return path;
    int slash = path.indexOf(u'/');
    QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    QByteArray name = user.toLocal8Bit();
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(name.constData(), &pw, buf, sizeof buf, &found) != 0 || !found)
        return path;
    // pw_dir points into buf, so it must be converted before this function returns.
    return QFile::decodeName(found->pw_dir) + rest;
}

// Works on the text alone: "/a/b" gives "/a", while "/a", "/" and a name without a slash all give
// "/".
QByteArray parentPath(const QByteArray &p)
{
    int i = p.lastIndexOf('/');
    if (i <= 0)
        return QByteArrayLiteral("/");
    return p.left(i);
}

// A single path component the file system can hold.
bool validChildName(const QString &name)
{
    // A slash would reach outside the folder, "." and ".." name folders that already exist, and a
    // NUL would end the C string early.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(QChar(0));
}

QDateTime fromTimespec(const timespec &ts)
{
    // Rounds down to whole milliseconds, also before 1970: -1 s with 500000000 ns gives -1000 +
    // 500 = -500.
    return QDateTime::fromMSecsSinceEpoch(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

QString fileTypeName(mode_t mode)
{
    // The mask removes the permission bits before the comparison. A type without a case here, such
    // as a FIFO, is reported as unknown.
    switch (mode & S_IFMT) {
    case S_IFREG: return kOVLFileTypeRegular;
    case S_IFDIR: return kOVLFileTypeDirectory;
    case S_IFLNK: return kOVLFileTypeSymbolicLink;
    case S_IFCHR: return kOVLFileTypeCharacterSpecial;
    case S_IFBLK: return kOVLFileTypeBlockSpecial;
    case S_IFSOCK: return kOVLFileTypeSocket;
    default: return kOVLFileTypeUnknown;
    }
}

enum class Account { User, Group };

// The name of a user or group id, or none when the id has no name. Each id is looked up once for
// the process: every lookup reads the whole account file (or asks a directory service).
std::optional<QString> accountName(Account kind, unsigned id)
{
    static std::mutex mutex;
    static QHash<quint64, std::optional<QString>> known;
    // Bit 32 separates the two kinds, since a user and a group can share a number: user 1000 has
    // key 1000, group 1000 has key 4294968296.
    const quint64 key = (quint64(kind == Account::Group) << 32) | id;
    // Held during the lookup as well, so two threads asking for the same id do not both read the
    // account file; the second finds the stored answer.
    std::lock_guard<std::mutex> guard(mutex);
    if (auto it = known.constFind(key); it != known.cend())
        return *it;
    std::optional<QString> name;
    // Only an answer is kept: a failed lookup (a directory service not reached) is asked again.
    std::vector<char> buf;
    int rc = ERANGE;
    // ERANGE means that the buffer was too small. The size grows from 4096 by factors of four up
    // to 1048576, five tries at most; any other result ends the loop.
    for (size_t size = 4096; rc == ERANGE && size <= (1u << 20); size *= 4) {
        buf.resize(size);
        if (kind == Account::User) {
            passwd pw{}, *found = nullptr;
            rc = getpwuid_r(uid_t(id), &pw, buf.data(), buf.size(), &found);
            if (rc == 0 && found)
                name = QString::fromLocal8Bit(found->pw_name);
        } else {
            group gr{}, *found = nullptr;
            rc = getgrgid_r(gid_t(id), &gr, buf.data(), buf.size(), &found);
            if (rc == 0 && found)
                name = QString::fromLocal8Bit(found->gr_name);
        }
    }
    if (rc != 0)
        return std::nullopt;
    // An id that has no name is stored too, as an empty optional, because rc is 0 when the lookup
    // worked and found nothing.
    known.insert(key, name);
    return name;
}

bool sameDirectory(const QByteArray &a, const struct stat &b)
{
    struct stat st;
    // Device and inode are compared instead of text, so a folder reached through a link or another
    // spelling still matches.
    return stat(a.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == b.st_dev &&
           st.st_ino == b.st_ino;
}

} // namespace

OVLFileRef::OVLFileRef(Private, FileIdentity fileRef, FileIdentity aliasRef, bool wasAliased)
    : mWasAliased(wasAliased), mAliasRef(std::move(aliasRef)), mFileRef(std::move(fileRef))
{
}

OVLFileRef::~OVLFileRef() = default;

OVLFileRef::Ptr OVLFileRef::fileRefWithFSRef(const FileIdentity &identity, bool resolveAlias,
                                             plat::Error *error)
{
    // Cleared first, so that a failure left over from an earlier call is not taken for one of this
    // call.
    plat::setError(error, plat::Error{});
    if (!identity.isValid()) {
        plat::setStatusError(error, kFileParamErr);
        return nullptr;
    }
    FileIdentity file = identity;
    bool wasAliased = false;
    if (resolveAlias) {
        OSStatus status = 0;
        file = identity.resolvedLinks(&wasAliased, &status);
        if (status) {
            plat::setStatusError(error, status);
            return nullptr;
        }
    }
    // The link itself is kept without a descriptor: one descriptor per reference.
    FileIdentity alias = wasAliased ? identity.withoutDescriptor() : file;
    // The alias was copied from file above, so file can be moved only now. Ownership by a
    // shared_ptr is also what childEnumerator needs for shared_from_this().
    return std::make_shared<OVLFileRef>(Private{}, std::move(file), std::move(alias), wasAliased);
}

// A null path is a parameter error, while an empty one goes on to the lookup. A failed lookup is
// reported as kFileNotFoundErr whatever status holds.
OVLFileRef::Ptr OVLFileRef::fileRefWithPath(const QString &path, bool resolveAlias,
                                            plat::Error *error)
{
    plat::setError(error, plat::Error{});
    if (path.isNull()) {
        plat::setStatusError(error, kFileParamErr);
        return nullptr;
    }
    OSStatus status = 0;
    FileIdentity id = FileIdentity::fromPath(encodePath(expandTilde(path)), &status);
    if (!id.isValid()) {
        plat::setStatusError(error, kFileNotFoundErr);
        return nullptr;
    }
    return fileRefWithFSRef(id, resolveAlias, error);
}

// Empty data gives null and leaves error as it was; data that cannot be decoded gives
// kFileParamErr. Links are followed from the place the record resolves to.
OVLFileRef::Ptr OVLFileRef::fileRefWithAliasData(const QByteArray &data, plat::Error *error)
{
    if (data.isEmpty())
        return nullptr;
    std::optional<AliasRecord> record = AliasRecord::decode(data);
    if (!record) {
        plat::setStatusError(error, kFileParamErr);
        return nullptr;
    }
    OSStatus status = 0;
    FileIdentity id = record->resolve(&status);
    if (!id.isValid()) {
        plat::setStatusError(error, status ? status : kFileNotFoundErr);
        return nullptr;
    }
    return fileRefWithFSRef(id, true, error);
}

QString OVLFileRef::pathOfFSRef(const FileIdentity *identity)
{
    return identity ? decodePath(identity->currentPath()) : QString();
}

QString OVLFileRef::path() const { return pathOfFSRef(&mFileRef); }

QString OVLFileRef::name() const
{
    QString p = path();
    // The root has nothing after its last slash, so it is its own name. Null passes through, to
    // keep a missing path distinct from a name.
    if (p.isNull() || p == QLatin1String("/"))
        return p;
    return p.mid(p.lastIndexOf(u'/') + 1);
}

QString OVLFileRef::baseName() const
{
    QString n = name();
    int dot = n.lastIndexOf(u'.');
    // The dot must be neither first nor last: "a.tar.gz" gives "a.tar", while ".profile" and "a."
    // stay whole.
    return dot > 0 && dot < n.size() - 1 ? n.left(dot) : n;
}

QString OVLFileRef::displayName() const { return name(); }

QVariantMap OVLFileRef::attributes() const
{
    QByteArray p = mFileRef.currentPath();
    struct statx sx;
    // A link is described itself, not its target. A file without a path or a failed call gives an
    // empty map.
    if (p.isEmpty() ||
        statx(AT_FDCWD, p.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return {};
    QVariantMap a;
    a.insert(kOVLFileType, fileTypeName(sx.stx_mode));
    a.insert(kOVLFileSize, qint64(sx.stx_size));
    a.insert(kOVLFileModificationDate,
             fromTimespec(timespec{time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)}));
    // Not every file system records a creation time; the returned mask tells whether the field was
    // filled in.
    if (sx.stx_mask & STATX_BTIME)
        a.insert(kOVLFileCreationDate,
                 fromTimespec(timespec{time_t(sx.stx_btime.tv_sec), long(sx.stx_btime.tv_nsec)}));
    // Drops the type bits and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    a.insert(kOVLFilePosixPermissions, int(sx.stx_mode & 07777));
    a.insert(kOVLFileReferenceCount, qint64(sx.stx_nlink));
    a.insert(kOVLFileSystemNumber, qint64(makedev(sx.stx_dev_major, sx.stx_dev_minor)));
    a.insert(kOVLFileSystemFileNumber, qint64(sx.stx_ino));
    a.insert(kOVLFileOwnerAccountID, qint64(sx.stx_uid));
    a.insert(kOVLFileGroupOwnerAccountID, qint64(sx.stx_gid));
    a.insert(kOVLFileExtensionHidden, false);
    // An id without a known name leaves its name key out of the map; the numeric id is there in
    // either case.
    if (const std::optional<QString> owner = accountName(Account::User, sx.stx_uid))
        a.insert(kOVLFileOwnerAccountName, *owner);
    if (const std::optional<QString> group = accountName(Account::Group, sx.stx_gid))
        a.insert(kOVLFileGroupOwnerAccountName, *group);
    return a;
}

// Each group of keys is applied by its own system call, so a value that is missing or cannot be
// converted does not hold back the others.
void OVLFileRef::setAttributes(const QVariantMap &attributes) const
{
    QByteArray p = mFileRef.currentPath();
    if (p.isEmpty())
        return;
    bool link = mFileRef.isSymbolicLink();
    if (attributes.contains(kOVLFileModificationDate)) {
        QDateTime when = attributes.value(kOVLFileModificationDate).toDateTime();
        if (when.isValid()) {
            qint64 ms = when.toMSecsSinceEpoch();
            // UTIME_OMIT leaves the access time alone; only the second element, the modification
            // time, is set.
            timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long(ms % 1000) * 1000000}};
            // Division truncates toward zero, but tv_nsec must not be negative. For ms = -500 the
            // pair is 0 s and -500000000 ns, which becomes -1 s and 500000000 ns.
            if (times[1].tv_nsec < 0) {
                times[1].tv_sec -= 1;
                times[1].tv_nsec += 1000000000;
            }
            utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    // With flags 0, fchmodat follows links, so without this test the permissions of the link's
    // target would be changed.
    if (!link && attributes.contains(kOVLFilePosixPermissions)) {
        bool ok = false;
        int mode = attributes.value(kOVLFilePosixPermissions).toInt(&ok);
        if (ok)
            fchmodat(AT_FDCWD, p.constData(), mode_t(mode & 07777), 0);
    }
    if (attributes.contains(kOVLFileOwnerAccountID) || attributes.contains(kOVLFileGroupOwnerAccountID)) {
        bool okU = false, okG = false;
        qint64 uid = attributes.value(kOVLFileOwnerAccountID).toLongLong(&okU);
        qint64 gid = attributes.value(kOVLFileGroupOwnerAccountID).toLongLong(&okG);
        // An id of -1 tells lchown to keep the current value, so the owner or the group can be
        // changed alone. A missing key fails the conversion and ends up here as -1.
        lchown(p.constData(), okU ? uid_t(uid) : uid_t(-1), okG ? gid_t(gid) : gid_t(-1));
    }
}

// The stored type alone is not enough: a folder that no longer has a current path counts as no
// directory.
bool OVLFileRef::isDirectory() const
{
    return mFileRef.isDirectoryType() && !mFileRef.currentPath().isEmpty();
}

// True only for a link that leads to a valid target. A reference whose link was followed at
// creation holds the target, and so gives false unless the target is a link itself.
bool OVLFileRef::isAlias() const
{
    if (!mFileRef.isSymbolicLink())
        return false;
    bool wasLink = false;
    OSStatus status = 0;
    return mFileRef.resolvedLinks(&wasLink, &status).isValid() && wasLink;
}

// Links are not resolved here, otherwise the result would be the target again instead of the link.
OVLFileRef::Ptr OVLFileRef::aliasFileRef() const
{
    return mWasAliased ? fileRefWithFSRef(mAliasRef, false, nullptr) : nullptr;
}

// Only an item lying directly in a trash folder counts, because just its immediate parent is
// compared; something deeper inside a trashed folder gives false.
bool OVLFileRef::isInTrash() const
{
    QByteArray p = mFileRef.currentPath();
    if (p.isEmpty() || p == "/")
        return false;
    struct stat parent;
    QByteArray parentDir = parentPath(p);
    if (stat(parentDir.constData(), &parent) != 0)
        return false;

    QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME is replaced by the default below the home folder.
    if (!dataHome.startsWith('/'))
        dataHome = QFile::encodeName(QDir::homePath()) + "/.local/share";
    if (sameDirectory(dataHome + "/Trash/files", parent))
        return true;
    // Volumes other than the home one keep their trash at the top of the mount, either in a shared
    // .Trash with a folder for each user id or in a .Trash- folder ending in the id.
    QByteArray top = mountPointOf(parentDir, parent.st_dev);
    // The root is emptied because the suffixes below start with a slash of their own.
    if (top == "/")
        top.clear();
    QByteArray uid = QByteArray::number(qulonglong(getuid()));
    return sameDirectory(top + "/.Trash/" + uid + "/files", parent) ||
           sameDirectory(top + "/.Trash-" + uid + "/files", parent);
}

OSStatus OVLFileRef::getFSSpec(OVLFileSpec *fileSpec) const
{
    QByteArray p = mFileRef.currentPath();
    struct stat parent;
    if (p.isEmpty() || stat(parentPath(p).constData(), &parent) != 0)
        return kFileNotFoundErr;
    // A null fileSpec is allowed and turns the call into a check that the file and its parent can
    // be found. The root stands as its own parent.
    if (fileSpec) {
        fileSpec->volume = mFileRef.device();
        fileSpec->parentID = p == "/" ? mFileRef.inode() : parent.st_ino;
        fileSpec->name = name();
    }
    return 0;
}

QByteArray OVLFileRef::aliasData() const
{
    std::optional<AliasRecord> record = AliasRecord::fromIdentity(mFileRef);
    return record ? record->encode() : QByteArray();
}

QString OVLFileRef::description() const
{
    QString d = QStringLiteral("OVLFileRef: : 0x%1")
                    .arg(QString::number(quintptr(this), 16).toUpper());
    QString p = path();
    if (!p.isNull())
        d += QStringLiteral(", ") + p;
    return d;
}

// parentPath("/") is "/" again, so the root is its own parent, and isParentOf and isChildOf hold
// between the root and itself.
OVLFileRef::Ptr OVLFileRef::parent() const
{
    QByteArray p = mFileRef.currentPath();
    if (p.isEmpty())
        return nullptr;
    return fileRefWithPath(decodePath(parentPath(p)), nullptr);
}

bool OVLFileRef::isParentOf(const OVLFileRef &other) const
{
    Ptr otherParent = other.parent();
    return otherParent && isEqualTo(otherParent.get());
}

bool OVLFileRef::isChildOf(const OVLFileRef &other) const
{
    Ptr myParent = parent();
    return myParent && myParent->isEqualTo(&other);
}

bool OVLFileRef::isDescendentOf(const OVLFileRef &other) const
{
    // Whole components: "/a/bc" is not inside "/a/b".
    QByteArray mine = mFileRef.currentPath();
    QByteArray folder = other.mFileRef.currentPath();
    if (mine.isEmpty() || folder.isEmpty())
        return false;
    // A folder counts as a descendant of itself.
    if (mine == folder)
        return true;
    // The root already ends in a slash; a second one would give "//", which no path starts with.
    if (!folder.endsWith('/'))
        folder += '/';
    return mine.startsWith(folder);
}

// Something that is not a directory, or has no current path, gives an empty list without setting
// error. Names left out of the list go to skippedNames when given, hidden ones included, but not
// "." and "..".
QList<OVLFileRefEntry> OVLFileRef::entriesError(plat::Error *error, QList<QByteArray> *skippedNames) const
{
    QList<OVLFileRefEntry> out;
    if (!mFileRef.isDirectoryType())
        return out;
    const QByteArray folderPath = mFileRef.currentPath();
    if (folderPath.isEmpty())
        return out;
    int fd = mFileRef.openForListing();
    if (fd < 0) {
        plat::setStatusError(error, fileStatusFromErrno(errno));
        return out;
    }
    DIR *d = fdopendir(fd);
    // On success the stream owns fd and closedir closes it. On failure fd still belongs to this
    // method, and errno is read before close can overwrite it.
    if (!d) {
        plat::setStatusError(error, fileStatusFromErrno(errno));
        close(fd);
        return out;
    }
    // Room for about as many entries as the folder's size suggests, so that a large listing is
    // not moved again and again as it grows.
    struct stat folderStatus;
    // A folder of 65536 bytes reserves 2048 places; the cap of 4096 keeps a huge folder size from
    // claiming memory at once. This is only a hint, and the list can grow past it.
    if (fstat(fd, &folderStatus) == 0)
        out.reserve(qsizetype(std::min<off_t>(folderStatus.st_size / 32, 4096)));
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // must be reset on each round, since the calls made for the previous entry may have
        // changed it.
        errno = 0;
        dirent *e = readdir(d);
        if (!e) {
            // A failure part way sets error, but the entries read so far are still returned.
            if (errno)
                plat::setStatusError(error, fileStatusFromErrno(errno));
            break;
        }
        OVLFileRefEntry entry = listedEntry(dirfd(d), folderPath, e->d_name, e->d_type);
        if (entry.ref)
            out.append(std::move(entry));
        else if (skippedNames && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            skippedNames->append(QByteArray(e->d_name));
    }
    closedir(d);
    return out;
}

QList<OVLFileRef::Ptr> OVLFileRef::childrenError(plat::Error *error) const
{
    QList<Ptr> out;
    for (OVLFileRefEntry &entry : entriesError(error))
        out.append(std::move(entry.ref));
    return out;
}

// Builds one entry of a listing. An entry with a null ref means that the name is to be left out,
// which is what entriesError tests.
OVLFileRefEntry OVLFileRef::listedEntry(int folderFd, const QByteArray &folderPath, const char *entryName,
                                        unsigned char entryType)
{
    if (entryName[0] == '.') {
        if (entryName[1] == 0 || (entryName[1] == '.' && entryName[2] == 0))
            return {};
        // Only a link can lead to a name without the dot; anything else is skipped unopened.
        if (entryType != DT_LNK && entryType != DT_UNKNOWN)
            return {};
    }
    OSStatus status = 0;
    struct statx sx;
    FileIdentity id = FileIdentity::fromListedEntry(folderFd, folderPath, entryName, &sx, &status);
    if (!id.isValid())
        return {};
    // Links are followed first. If that fails, as for a link whose target is gone, the second call
    // refers to the link itself, so it can still be listed.
    Ptr ref = fileRefWithFSRef(id, true, nullptr);
    if (!ref)
        ref = fileRefWithFSRef(id, false, nullptr);
    if (!ref)
        return {};
    OVLFileRefEntry entry;
    entry.name = QFile::decodeName(entryName);
    // Whether an entry is hidden depends on the target's name when a link was followed: a link
    // ".a" to "b" is listed, a link "a" to ".b" is not. entry.name remains the link's own name.
    const QString shown = ref->mWasAliased ? ref->name() : entry.name;
    if (shown.isEmpty() || shown.startsWith(u'.'))
        return {};
    entry.ref = std::move(ref);
    entry.mode = sx.stx_mode;
    entry.modified = timespec{time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
    entry.hasCreated = sx.stx_mask & STATX_BTIME;
    if (entry.hasCreated)
        entry.created = timespec{time_t(sx.stx_btime.tv_sec), long(sx.stx_btime.tv_nsec)};
    return entry;
}

namespace {

// In UTC: a date in local time asks the C library for the zone on every conversion, which reads
// the zone file's status each time; what shows a date converts it.
QDateTime utcFromTimespec(const timespec &ts)
{
    return QDateTime::fromMSecsSinceEpoch(qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, Qt::UTC);
}

} // namespace

QDateTime OVLFileRefEntry::modificationDate() const { return utcFromTimespec(modified); }

// Gives an invalid date when the file system supplied no creation time.
QDateTime OVLFileRefEntry::creationDate() const { return hasCreated ? utcFromTimespec(created) : QDateTime(); }

// shared_from_this() makes the enumerator share ownership of this object, so it must already be
// held by a shared_ptr. The cast is needed because this method is const.
std::unique_ptr<OVLFileRefEnumerator> OVLFileRef::childEnumerator() const
{
    return OVLFileRefEnumerator::initWithFileRef(
        std::const_pointer_cast<OVLFileRef>(shared_from_this()));
}

// The checks run in a fixed order, so a bad name on something that is not a folder reports
// kFileNotDirErr and not kFileBadNameErr.
OVLFileRef::Ptr OVLFileRef::childWithName(const QString &name, plat::Error *error) const
{
    plat::setError(error, plat::Error{});
    if (!isDirectory()) {
        plat::setStatusError(error, kFileNotDirErr);
        return nullptr;
    }
    if (!validChildName(name)) {
        plat::setStatusError(error, kFileBadNameErr);
        return nullptr;
    }
    QByteArray p = mFileRef.currentPath();
    if (p.isEmpty()) {
        plat::setStatusError(error, kFileNotFoundErr);
        return nullptr;
    }
    if (!p.endsWith('/'))
        p += '/';
    // The joined text starts with the folder's path, so a child whose name begins with "~" is not
    // expanded to a home folder.
    return fileRefWithPath(decodePath(p + encodePath(name)), error);
}

OVLFileRef::Ptr OVLFileRef::createChildWithName(const QString &name, bool asDirectory,
                                                plat::Error *error) const
{
    plat::setError(error, plat::Error{});
    if (!isDirectory()) {
        plat::setStatusError(error, kFileNotDirErr);
        return nullptr;
    }
    if (!validChildName(name)) {
        plat::setStatusError(error, kFileBadNameErr);
        return nullptr;
    }
    QByteArray bytes = encodePath(name);
    // With an open descriptor the child is made relative to the folder itself, even if the folder
    // has been moved meanwhile. Without one, the full path is used with AT_FDCWD.
    int dirfd = mFileRef.descriptor();
    QByteArray target = bytes;
    if (dirfd < 0) {
        QByteArray p = mFileRef.currentPath();
        if (p.isEmpty()) {
            plat::setStatusError(error, kFileNotFoundErr);
            return nullptr;
        }
        target = (p.endsWith('/') ? p : p + '/') + bytes;
        dirfd = AT_FDCWD;
    }
    int rc;
    if (asDirectory) {
        rc = mkdirat(dirfd, target.constData(), 0777);
    } else {
        // O_EXCL makes an existing entry an error instead of opening it, and O_NOFOLLOW refuses a
        // link in its place. The mode is further reduced by the process umask.
        rc = openat(dirfd, target.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                    0666);
        // The file is only needed to exist, so it is closed at once. This also turns rc into 0,
        // the same success value that mkdirat gives.
        if (rc >= 0)
            rc = close(rc);
    }
    if (rc != 0) {
        plat::setStatusError(error, fileStatusFromErrno(errno));
        return nullptr;
    }
    OSStatus status = 0;
    FileIdentity id = FileIdentity::fromEntry(mFileRef, bytes, &status);
    if (!id.isValid()) {
        plat::setStatusError(error, status ? status : kFileNotFoundErr);
        return nullptr;
    }
    return fileRefWithFSRef(id, true, error);
}

// asDirectory matters only when something has to be created: an existing entry is returned
// whichever kind it is. The first lookup passes no error, since not finding the name is expected.
OVLFileRef::Ptr OVLFileRef::createChildIfNeededWithName(const QString &name, bool asDirectory,
                                                        plat::Error *error) const
{
    if (Ptr existing = childWithName(name, nullptr))
        return existing;
    return createChildWithName(name, asDirectory, error);
}

// Renames within the same folder only, because a valid name holds no slash. An existing entry is
// not to be replaced, and the root cannot be renamed.
bool OVLFileRef::renameWithName(const QString &name, plat::Error *error) const
{
    plat::setError(error, plat::Error{});
    if (!validChildName(name)) {
        plat::setStatusError(error, kFileBadNameErr);
        return false;
    }
    QByteArray from = mFileRef.currentPath();
    if (from.isEmpty() || from == "/") {
        plat::setStatusError(error, from.isEmpty() ? kFileNotFoundErr : kFileParamErr);
        return false;
    }
    QByteArray dir = parentPath(from);
    QByteArray to = (dir.endsWith('/') ? dir : dir + '/') + encodePath(name);
    // Keeping the name is a success. Without this return, the no-replace rename would fail because
    // the target exists.
    if (to == from)
        return true;
    int rc = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without no-replace renames: a hard link cannot replace anything either.
        if (!mFileRef.isDirectoryType()) {
            // link fails if the target exists, which gives the same protection. The file has both
            // names until the old one is removed.
            rc = link(from.constData(), to.constData());
            if (rc == 0 && unlink(from.constData()) != 0) {
                // The new name is taken back so that the file keeps just its old one. errno is
                // saved first, because this second unlink may change it and the caller must see
                // the first failure.
                int err = errno;
                unlink(to.constData());
                errno = err;
                rc = -1;
            }
        } else {
            struct stat st;
            // Directories cannot be hard linked, so the target is looked up before a plain rename.
            // lstat also sees a link whose target is gone.
            if (lstat(to.constData(), &st) == 0) {
                errno = EEXIST;
                rc = -1;
            } else {
                rc = rename(from.constData(), to.constData());
            }
        }
    }
    if (rc != 0) {
        plat::setStatusError(error, fileStatusFromErrno(errno));
        return false;
    }
    return true;
}

bool OVLFileRef::isEqualTo(const OVLFileRef *other) const
{
    return other && typeid(*this) == typeid(*other) && compare(*other) == 0;
}

// The same object is equal even under two paths; otherwise the order is that of the paths, case
// sensitive. So two different objects with the same path also compare as 0.
int OVLFileRef::compare(const OVLFileRef &other) const
{
    if (mFileRef.sameObject(other.mFileRef))
        return 0;
    QString a = path();
    QString b = other.path();
    // A reference without a path sorts before one that has a path. If neither has one, device and
    // then inode decide.
    if (a.isNull() || b.isNull()) {
        if (!a.isNull())
            return 1;
        if (!b.isNull())
            return -1;
        auto key = [](const FileIdentity &f) { return std::make_pair(f.device(), f.inode()); };
        return key(mFileRef) < key(other.mFileRef) ? -1 : 1;
    }
    int c = QString::compare(a, b, Qt::CaseSensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Two references can be equal by path while their inodes differ, so an inode in the hash would
// give equal references different hashes. The halves of the device number are folded: 0x100000002
// gives 2 ^ 1 = 3.
uint32_t OVLFileRef::hash() const
{
    const uint64_t dev = mFileRef.device();
    return uint32_t(dev ^ (dev >> 32));
}

// Both values come from mFileRef, so a link that was followed to reach the file is not recorded. A
// missing path is stored as an empty string and missing alias data as an invalid variant.
QVariantMap OVLFileRef::encodedForm() const
{
    QVariantMap form;
    QByteArray alias = aliasData();
    form.insert(kOVLFileRefAliasDataKey, alias.isEmpty() ? QVariant() : QVariant(alias));
    QString p = path();
    form.insert(kOVLFileRefFilePathKey, p.isNull() ? QString(QLatin1String("")) : p);
    return form;
}

OVLFileRef::Ptr OVLFileRef::fromEncodedForm(const QVariantMap &form)
{
    QVariant alias = form.value(kOVLFileRefAliasDataKey);
    // Alias data is tried first. If it is absent, of another type or no longer resolves, the
    // stored path is used; an empty path counts as none and gives null.
    if (alias.typeId() == QMetaType::QByteArray) {
        if (Ptr ref = fileRefWithAliasData(alias.toByteArray(), nullptr))
            return ref;
    }
    QVariant path = form.value(kOVLFileRefFilePathKey);
    if (path.typeId() == QMetaType::QString && !path.toString().isEmpty())
        return fileRefWithPath(path.toString(), nullptr);
    return nullptr;
}

// Looks the file up again through the encoded form instead of copying members, so the result is
// null if neither the alias data nor the path leads to a file.
OVLFileRef::Ptr OVLFileRef::copy() const { return fromEncodedForm(encodedForm()); }

void OVLFileRef::registerArchiveClass()
{
    static std::once_flag once;
    // The registration runs once however often this is called, so code that needs it early can
    // call it without waiting for the global below.
    std::call_once(once, [] {
        plat::KeyedArchiver::registerClass<OVLFileRef>(
            QStringLiteral("OVLFileRef"),
            [](const OVLFileRef &ref, plat::KeyedArchiver &coder) {
                QVariantMap form = ref.encodedForm();
                coder.encodeObject(kOVLFileRefAliasDataKey, form.value(kOVLFileRefAliasDataKey));
                coder.encodeString(kOVLFileRefFilePathKey, form.value(kOVLFileRefFilePathKey).toString());
            },
            [](plat::KeyedUnarchiver &coder) -> std::shared_ptr<OVLFileRef> {
                // Values of another kind are ignored here rather than failing the whole archive.
                QVariantMap form;
                form.insert(kOVLFileRefAliasDataKey, coder.decodeObject(kOVLFileRefAliasDataKey));
                form.insert(kOVLFileRefFilePathKey, coder.decodeObject(kOVLFileRefFilePathKey));
                return fromEncodedForm(form);
            });
    });
}

namespace {
// The comma expression runs the registration and then yields true, so the class is registered
// while this file's globals are initialised, without an explicit call.
const bool gArchiveClassRegistered = (OVLFileRef::registerArchiveClass(), true);
}
