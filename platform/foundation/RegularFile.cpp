#include "RegularFile.h"
#include "FileManagerAdditions.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// The error of a path that is there but is no regular file, said in words a user can act on.
Error notRegularFile(const QString &path, int err)
{
    Error e = Error::posix(err, path);
    const QString name = QFileInfo(path).fileName();
    e.userInfo.insert(kLocalizedDescriptionKey,
                      err == EISDIR ? QStringLiteral("“%1” is a folder, not a file.").arg(name)
                                    : QStringLiteral("“%1” is not a regular file.").arg(name));
    return e;
}

bool writeAll(int fd, const char *bytes, size_t size, int errorWhenStuck)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = errorWhenStuck;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), size_t(bytes.size()), EIO);
}

// EINVAL, EROFS: the descriptor cannot be synced (a file system without it).
bool syncData(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

} // namespace

bool syncFolderOf(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncData(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool renameIntoPlace(int fd, const QString &temporary, const QString &destination, bool replace)
{
    if (fd >= 0 && !syncData(fd))
        return false;
    const QByteArray from = QFile::encodeName(temporary), to = QFile::encodeName(destination);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), replace ? 0 : RENAME_NOREPLACE) != 0)
        return false;
    // The name holds the new file now; a folder that cannot be synced leaves the old entry after a
    // power loss at worst, never an empty file.
    syncFolderOf(destination);
    return true;
}

int openRegularFile(const QString &path, Error *error)
{
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, Error::posix(errno ? errno : EIO, path));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno ? errno : EIO;
        ::close(fd);
        setError(error, Error::posix(err, path));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, notRegularFile(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        return -1;
    }
    // Reads of a regular file never wait; the flag goes so that none ever answers EAGAIN.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, Error *error)
{
    // A resource built into the program (":/...") is no file on disk.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile resource(path);
        if (!resource.open(QIODevice::ReadOnly)) {
            setError(error, Error::posix(ENOENT, path));
            return std::nullopt;
        }
        if (resource.size() > maxBytes) {
            setError(error, Error::posix(EFBIG, path));
            return std::nullopt;
        }
        return resource.readAll();
    }
    const int fd = openRegularFile(path, error);
    if (fd < 0)
        return std::nullopt;
    auto fail = [&](int err) {
        ::close(fd);
        setError(error, Error::posix(err, path));
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(EIO);
    if (maxBytes < 0 || st.st_size > maxBytes)
        return fail(EFBIG);
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size));
    qint64 got = 0;
    // The file may grow while it is read: one byte past the limit tells.
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                return fail(EFBIG);
            bytes.resize(qsizetype(std::min<qint64>(maxBytes + 1, std::max<qint64>(got * 2, got + 4096))));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(EIO);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > maxBytes) {
        setError(error, Error::posix(EFBIG, path));
        return std::nullopt;
    }
    bytes.resize(qsizetype(got));
    return bytes;
}

namespace {

// What a write replaces: the path itself, or the regular file a link at it leads to.
struct ReplacedFile {
    QByteArray target;
    struct stat seen {};
    bool exists = false;
};

// Only looked at, never opened: opening a FIFO or a device could block or act on the device.
bool findReplacedFile(const QString &path, bool ownName, ReplacedFile *out, Error *error)
{
    const QByteArray native = QFile::encodeName(path);
    out->target = native;
    struct stat &seen = out->seen;
    const int seenResult = ::lstat(native.constData(), &seen);
    if (seenResult == 0 && ownName) {
        if (S_ISDIR(seen.st_mode)) {
            setError(error, notRegularFile(path, EISDIR));
            return false;
        }
        // Anything else is replaced as an entry; only a regular file's mode is kept.
        out->exists = S_ISREG(seen.st_mode);
    } else if (seenResult == 0) {
        out->exists = true;
        if (S_ISLNK(seen.st_mode)) {
            if (::stat(native.constData(), &seen) != 0) {
                setError(error, Error::posix(errno == ELOOP ? ELOOP : ENOENT, path));
                return false;
            }
            if (S_ISREG(seen.st_mode)) {
                char resolved[PATH_MAX];
                if (!::realpath(native.constData(), resolved)) {
                    setError(error, Error::posix(errno ? errno : ENOENT, path));
                    return false;
                }
                out->target = resolved;
            }
        }
        if (!S_ISREG(seen.st_mode)) {
            setError(error, notRegularFile(path, S_ISDIR(seen.st_mode) ? EISDIR : EINVAL));
            return false;
        }
    } else if (errno != ENOENT) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    return true;
}

// A new file under a private name in the target's folder (its name in *temp); -1 with
// *openErrno set when none could be made.
int createBeside(const QFileInfo &targetInfo, bool exists, QByteArray *temp, int *openErrno)
{
    const QString folder = targetInfo.absolutePath();
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        *temp = QFile::encodeName(folder + QLatin1Char('/') + privateItemName(targetInfo.fileName()));
        // A new file gets the usual mode (the umask applies); an existing one keeps its own.
        fd = ::open(temp->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        *openErrno = errno ? errno : EIO;
    return fd;
}

} // namespace

bool writeRegularFile(const QString &path, const QByteArray &bytes, Error *error, bool ownName)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char(':'))) {
        setError(error, Error::posix(EINVAL, path));
        return false;
    }
    ReplacedFile replaced;
    if (!findReplacedFile(path, ownName, &replaced, error))
        return false;
    const QByteArray &target = replaced.target;
    const struct stat &seen = replaced.seen;
    const bool exists = replaced.exists;

    // The new contents are made whole under a private name beside the target, then renamed over
    // it: the rename replaces the folder's entry, never writes into what it named.
    const QString targetPath = QFile::decodeName(target);
    QByteArray temp;
    int openErrno = 0;
    const int fd = createBeside(QFileInfo(targetPath), exists, &temp, &openErrno);
    if (fd < 0) {
        setError(error, Error::posix(openErrno, path));
        return false;
    }
    bool ok = (!exists || ::fchmod(fd, seen.st_mode & 07777) == 0) && writeAll(fd, bytes) && syncData(fd);
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // A FIFO or device put in the target's place meanwhile is not replaced either.
        struct stat now {};
        if (::lstat(target.constData(), &now) == 0 && (ownName ? S_ISDIR(now.st_mode) : !S_ISREG(now.st_mode))) {
            ::unlink(temp.constData());
            setError(error, notRegularFile(path, S_ISDIR(now.st_mode) ? EISDIR : EINVAL));
            return false;
        }
        if (!renameIntoPlace(-1, QFile::decodeName(temp), targetPath)) {
            ok = false;
            err = errno;
        }
    }
    if (!ok) {
        ::unlink(temp.constData());
        setError(error, Error::posix(err ? err : EIO, path));
        return false;
    }
    return true;
}

bool copyDescriptor(int from, int to)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!writeAll(to, buffer, size_t(got), ENOSPC))
            return false;
    }
}

} // namespace plat
