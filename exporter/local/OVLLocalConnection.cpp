/*
 * Carries out an export's file operations with Linux system calls on local paths. A make, link,
 * delete, copy or attribute change that fails stores an OVLExportError through setLastError and
 * returns false, so a caller tests the result first and then reads lastError. Copying is the
 * longest path: uploadFile opens source and target, hands both descriptors to copyData and
 * copyUserAttributes, and renames the finished copy. Its system errors are translated twice, from
 * errno to a file-system status in statusForErrno and from that to an export code in
 * errorCodeForFileError.
 */
#include "OVLLocalConnection.h"

#include "OVLFileRef.h"

#include "FileManagerAdditions.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Statuses with no errno behind them, passed to _setOSError like the others. errorCodeForFileError
// turns -1407 and -1302 into 3 and -37 into 8; -128 has no case there and becomes 17.
constexpr int32_t kUserCanceled = -128;
constexpr int32_t kNotAFolder = -1407;
constexpr int32_t kNotAFile = -1302;
constexpr int32_t kNameTooLong = -37;

// The "user." prefix matters: copyUserAttributes skips names without it, so codes stored under
// these names travel with a file that is copied again.
const char kTypeAttribute[] = "user.com.vevozeder.type";
const char kCreatorAttribute[] = "user.com.vevozeder.creator";

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Closes a descriptor when the scope ends.
struct Fd {
    // -1 stands for "not open". 0 is a valid descriptor, hence the test for >= 0 in the
    // destructor.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies the user.* attributes of one open file to another; false with errno on failure.
bool copyUserAttributes(int from, int to)
{
    // A null buffer of size 0 asks for the length of the name list without reading it.
    ssize_t size = ::flistxattr(from, nullptr, 0);
    // A file without attributes, or on a file system that has none, counts as copied; other errors
    // fail.
    if (size <= 0)
        return size == 0 || errno == ENOTSUP;
    std::vector<char> names(size_t(size) + 1, 0);
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0)
        return false;
    // The list is a run of names that each end in a zero byte. "user.a" and "user.b" take 7 bytes
    // each, so the pointer moves by strlen + 1 = 7 to reach the second.
    for (const char *name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
        if (std::strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t valueSize = ::fgetxattr(from, name, nullptr, 0);
        if (valueSize < 0)
            return false;
        // The extra byte keeps the size above 0 for an empty value; a size of 0 would make the
        // next call a mere length query.
        std::vector<char> value(size_t(valueSize) + 1);
        valueSize = ::fgetxattr(from, name, value.data(), value.size());
        // The length from the second read is written, so a value that shrank in between gets no
        // stale tail. A target that refuses an attribute fails the copy instead of losing it
        // silently.
        if (valueSize < 0 || ::fsetxattr(to, name, value.data(), size_t(valueSize), 0) != 0)
            return false;
    }
    return true;
}

// Called by nftw for each entry. remove() takes files and empty folders alike, and a non-zero
// result ends the walk and becomes the result of nftw.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

// Errors of copy_file_range that say only that this pair of files cannot be copied in the kernel
// (other file systems, an old kernel, files it does not handle): reads and writes still can.
bool kernelCopyUnavailable(int err)
{
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP ||
           err == EBADF;
}

// Copies the rest of `in` to `out` from their current offsets: in the kernel (copy_file_range,
// which shares the blocks where the file system can), by reads and writes where it cannot. Each
// step goes to the delegate, which may stop the copy. 0 or a file-system status.
int32_t copyData(int in, int out, qint64 size, OVLServerConnectionDelegate *delegate)
{
    // The bytes are reported before the question whether to stop, so a stopped copy has still
    // counted its last step. Without a delegate the copy runs to its end.
    const auto reported = [delegate](qint64 n) {
        if (!delegate)
            return true;
        delegate->sentBytes(uint64_t(n));
        return !delegate->shouldAbort();
    };
    // Needed only to size the buffer below. The position itself lives in the two descriptors: null
    // offsets make copy_file_range advance them, so reads and writes go on exactly where the
    // kernel stopped.
    qint64 copied = 0;
    // A size of 0 may be a file whose size is not known before it is read (/proc): read it.
    bool inKernel = size > 0;
    while (inKernel) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(OVLLocalConnection::kKernelChunkBytes), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && kernelCopyUnavailable(errno))
            break;
        if (n < 0)
            return OVLLocalConnection::statusForErrno(errno);
        // The end, or a file that shrank or reports a size it does not hold: reads tell which.
        if (n == 0)
            break;
        copied += n;
        if (!reported(n))
            return kUserCanceled;
    }
    // Never more than the file needs: most files sent are far smaller than a chunk.
    const size_t bufferSize = size_t(std::clamp<qint64>(size - copied, 4096, OVLLocalConnection::kChunkBytes));
    // 100 bytes left give a buffer of 4096, 10000 bytes one of 10000, and 5 MiB one of 1 MiB. The
    // lower bound also covers a difference of 0 or less, after a complete kernel copy or when the
    // file grew.
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    // Runs after a complete kernel copy too: the read that returns 0 is the one way to success,
    // and it picks up bytes appended meanwhile.
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), bufferSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return OVLLocalConnection::statusForErrno(errno);
        if (n == 0)
            return 0;
        // write may take fewer bytes than offered, so the rest is offered again until the buffer
        // is used up.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return OVLLocalConnection::statusForErrno(errno);
            done += w;
        }
        if (!reported(n))
            return kUserCanceled;
    }
}

} // namespace

OVLLocalConnection::OVLLocalConnection() = default;

bool OVLLocalConnection::isEqual(const OVLServerConnection &other) const
{
    // typeid gives the dynamic type, so a second OVLLocalConnection compares unequal, as does an
    // object of another derived class.
    return &other == this || typeid(other) == typeid(OVLServerConnection);
}

std::shared_ptr<OVLDirectoryListing> OVLLocalConnection::contentsOfDirectory(const QString &path)
{
    auto listing = std::make_shared<OVLDirectoryListing>();
    DIR *dir = ::opendir(native(path).constData());
    if (!dir)
        return listing;
    while (dirent *e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        const QString name = QFile::decodeName(e->d_name);
        struct stat st;
        // stat follows links: a link to a folder is listed as a folder, and a link whose target is
        // missing stays in the listing as a non-folder.
        const bool isDir = ::stat(native(path + QLatin1Char('/') + name).constData(), &st) == 0 && S_ISDIR(st.st_mode);
        listing->append(OVLDirectoryEntry::entryWithName(name, isDir));
    }
    ::closedir(dir);
    return listing;
}

bool OVLLocalConnection::makeDirectoryAtPath(const QString &path)
{
    // The process umask reduces the mode. A parent that is missing or a name already taken is a
    // failure.
    if (::mkdir(native(path).constData(), 0777) == 0)
        return true;
    _setUnknownErrorWithPath(path);
    return false;
}

bool OVLLocalConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    if (failed)
        *failed = false;
    struct stat st;
    // lstat looks at the name itself, so a link with a missing target still counts as existing: it
    // occupies the name.
    return ::lstat(native(path).constData(), &st) == 0;
}

bool OVLLocalConnection::setAttributes(const QVariantMap &attributes, const QString &path)
{
    const QByteArray p = native(path);
    // Each requested attribute is tried even after another failed, because &= does not
    // short-circuit; one error is stored at the end for them together.
    bool ok = true;
    if (attributes.contains(kOVLFilePosixPermissions))
        ok &= ::fchmodat(AT_FDCWD, p.constData(), mode_t(attributes.value(kOVLFilePosixPermissions).toUInt() & 07777), 0) == 0;
    if (attributes.contains(kOVLFileModificationDate)) {
        const qint64 ms = attributes.value(kOVLFileModificationDate).toDateTime().toMSecsSinceEpoch();
        timespec times[2];
        // Leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        times[0].tv_sec = 0;
        times[1].tv_sec = time_t(ms / 1000);
        times[1].tv_nsec = long((ms % 1000) * 1000000);
        // Division truncates towards zero, so times before 1970 give negative nanoseconds, which
        // utimensat rejects. -1500 ms becomes -1 s and -500000000 ns, then -2 s and 500000000 ns.
        if (times[1].tv_nsec < 0) {
            times[1].tv_sec -= 1;
            times[1].tv_nsec += 1000000000;
        }
        ok &= ::utimensat(AT_FDCWD, p.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    for (const auto &[key, attribute] : {std::pair{kOVLFileHFSTypeCode, kTypeAttribute},
                                         std::pair{kOVLFileHFSCreatorCode, kCreatorAttribute}}) {
        if (!attributes.contains(key))
            continue;
        const uint32_t code = attributes.value(key).toUInt();
        // The highest byte goes first whatever the machine's byte order: 0x54455854 is stored as
        // 54 45 58 54.
        const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
        ok &= ::lsetxattr(p.constData(), attribute, bytes, sizeof bytes, 0) == 0;
    }
    if (!ok)
        _setUnknownErrorWithPath(path);
    return ok;
}

bool OVLLocalConnection::isLocalPath(const QString &localPath, const QString &path)
{
    auto expanded = [](const QString &p) {
        // Expands the user's own home only: "~/Music" becomes the home path plus "/Music", while
        // "~name/Music" stays unchanged.
        return p == QLatin1String("~") || p.startsWith(QLatin1String("~/")) ? QDir::homePath() + p.mid(1) : p;
    };
    const QByteArray local = native(expanded(localPath));
    struct stat target, st;
    // The destination is taken with lstat, so a link there is the link itself: replacing it
    // removes the link and not what it points to. If either item cannot be examined, often because
    // nothing is at the destination yet, cleaned path strings decide.
    if (::lstat(native(expanded(path)).constData(), &target) != 0 || ::lstat(local.constData(), &st) != 0)
        return QDir::cleanPath(expanded(localPath)) == QDir::cleanPath(expanded(path));
    // Inode numbers repeat between file systems, so the device must match too.
    auto sameObject = [&](const struct stat &s) { return s.st_dev == target.st_dev && s.st_ino == target.st_ino; };
    // Another name for the item (a folder reached through a link, a hard link) is the item: the
    // replacement's delete would take the source. The walk reads a listed link's target, so
    // that counts as the item too.
    if (sameObject(st) || (::stat(local.constData(), &st) == 0 && sameObject(st)))
        return true;
    if (!S_ISDIR(target.st_mode))
        return false;
    // So is a folder that holds the item (or the link to it) anywhere below.
    for (const QByteArray &start : {native(QFileInfo(expanded(localPath)).path()), local}) {
        // Two climbs are made: one from the folder in which the item is named, one from the item
        // with its links resolved. They differ when the item is a link. realpath allocates its
        // result, which is freed here.
        char *resolved = ::realpath(start.constData(), nullptr);
        if (!resolved)
            continue;
        QByteArray folder(resolved);
        std::free(resolved);
        // Climbs one folder at a time: "/home/u/a", "/home/u", "/home", "/". Keeping one character
        // when the last slash is at index 0 yields "/", where the loop ends.
        for (;;) {
            if (::stat(folder.constData(), &st) == 0 && sameObject(st))
                return true;
            if (folder == "/")
                break;
            const int slash = folder.lastIndexOf('/');
            folder.truncate(slash > 0 ? slash : 1);
        }
    }
    return false;
}

bool OVLLocalConnection::deleteItemAtPath(const QString &path)
{
    const QByteArray p = native(path);
    struct stat st;
    int result;
    // lstat makes a link to a folder go to unlink, which leaves the folder alone. In the walk,
    // FTW_DEPTH delivers contents before their folder, which must be empty to be removed, and
    // FTW_PHYS keeps it from following links. 64 limits the descriptors it holds open.
    if (::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        result = ::nftw(p.constData(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);
    else
        result = ::unlink(p.constData());
    if (result == 0)
        return true;
    // Saved at once, since the calls that build the message may change errno.
    const int err = errno;
    setLastError(OVLExportError::errorWithPath(
        path, QStringLiteral("“%1” could not be removed: %2").arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(std::strerror(err)))));
    return false;
}

// Checks the folder, the source and the name before it creates anything, then fills a private file
// and renames it. From the creation on, each failure passes through the one block that unlinks
// that file.
bool OVLLocalConnection::uploadFile(const QString &localPath, const QString &path)
{
    const QFileInfo target(path);
    const QString folder = target.path();
    struct stat st;
    if (::stat(native(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // The second stat tells the two cases apart: it fails again and sets errno, or it succeeds
        // and the item is no folder.
        _setOSError(::stat(native(folder).constData(), &st) != 0 ? statusForErrno(errno) : kNotAFolder, path);
        return false;
    }
    Fd in;
    // O_NONBLOCK keeps the open from waiting for a writer when the source is a pipe, and
    // O_NOFOLLOW refuses a link. The type is then read from the descriptor, so the file checked is
    // the file copied.
    in.fd = ::open(native(localPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        _setOSError(in.fd < 0 ? statusForErrno(errno) : kNotAFile, path);
        return false;
    }
    const QByteArray name = native(target.fileName());
    // The limit counts encoded bytes, not characters: 128 letters of two bytes each make 256 and
    // are refused. Testing here avoids copying all the data first.
    if (name.size() > 255) {
        _setOSError(kNameTooLong, path);
        return false;
    }

    // What an export killed half-way left here (its process has ended) goes before this copy adds
    // its own.
    if (!mSweptFolders.contains(folder)) {
        mSweptFolders.insert(folder);
        plat::removeItemsOfEndedProcesses(folder);
    }
    // The copy grows under a private name beside its final one.
    QByteArray temporary;
    Fd out;
    // O_EXCL guarantees a new file, and only a name already taken leads to another attempt. Mode
    // 0600 keeps other users out until the source's mode is set.
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temporary = native(folder + QLatin1Char('/') + plat::privateItemName(target.fileName(), attempt));
        out.fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0 && errno != EEXIST)
            break;
    }
    if (out.fd < 0) {
        _setOSError(statusForErrno(errno), path);
        return false;
    }
    int32_t status = copyData(in.fd, out.fd, qint64(st.st_size), delegate());
    if (status == 0 && !copyUserAttributes(in.fd, out.fd))
        status = statusForErrno(errno);
    // The mode comes after the attributes: writing user.* attributes needs write permission on the
    // file, which a read-only mode would take away.
    if (status == 0 && ::fchmod(out.fd, st.st_mode & 07777) != 0)
        status = statusForErrno(errno);
    if (status == 0 && !plat::renameIntoPlace(out.fd, QFile::decodeName(temporary), path))
        status = statusForErrno(errno);
    // The status was taken from errno before this unlink, which may overwrite it.
    if (status != 0) {
        ::unlink(temporary.constData());
        _setOSError(status, path);
        return false;
    }
    return true;
}

bool OVLLocalConnection::linkPath(const QString &linkPath, const QString &content)
{
    // The content is stored as given, relative or not, and its target need not exist. symlink
    // never replaces an item at linkPath.
    if (::symlink(native(content).constData(), native(linkPath).constData()) == 0)
        return true;
    _setUnknownErrorWithPath(linkPath);
    return false;
}

void OVLLocalConnection::_setUnknownErrorWithPath(const QString &path)
{
    setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, path, false, false));
}

void OVLLocalConnection::_setUnknownErrorWithPath(const QString &path, const QString &description)
{
    setLastError(OVLExportError::errorWithPath(path, description));
}

void OVLLocalConnection::_setOSError(int32_t status, const QString &path)
{
    setLastError(OVLExportError::errorWithCode(errorCodeForFileError(status), status, path, false, false));
}

int32_t OVLLocalConnection::statusForErrno(int err)
{
    // The negative results each have a case in errorCodeForFileError: ENOSPC gives -34 and then 7.
    // An errno without a status stays positive, matches nothing there and ends as 17.
    switch (err) {
    case ENOENT: return -43;
    case ENOTDIR: return -120;
    case EEXIST: return -48;
    case EACCES:
    case EPERM: return -5000;
    case EROFS: return -61;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return -34;
    case EIO: return -36;
    case ENAMETOOLONG: return -37;
    case EBUSY: return -47;
    default: return err;
    }
}

int OVLLocalConnection::errorCodeForFileError(int32_t status)
{
    // The cast drops the upper half, so a status that arrives as unsigned 65493 is read as -43 and
    // gives 8.
    switch (int16_t(status)) {
    case -5047: case -5046: case -5045: case -5023: case -5003: case -5001:
        return 1;
    case -5032: case -5031: case -5006: case -5000: case -61: case -54: case -46: case -45: case -44:
        return 2;
    case -5026: case -5024: case -5010: case -5009: case -1407: case -1302: case -432: case -55:
    case -49: case -47: case -42: case -39: case -36:
        return 3;
    case -5027: case -5022: case -124: case -53:
        return 4;
    case -5016: case -5002:
        return 5;
    case -5008: case -1425: case -34: case -33:
        return 7;
    case -5034: case -5029: case -1401: case -1300: case -120: case -43: case -37:
        return 8;
    case -35:
        return 9;
    case -5035: case -1301: case -48:
        return 11;
    default:
        return 17;
    }
}
