/*
 * Turns system calls on paths and open descriptors into file operations that answer with 16-bit
 * status codes. Device numbers tie the volume functions together: VolumeOfFileRef reads one from a
 * path, MoveAndRenameFileRef compares two of them before it renames, and VolumeSpaceInfo goes back
 * from a number to a mount point through the kernel's mount table. The fork copy stands apart and
 * works on descriptors and a buffer that stay the caller's.
 */
#include "FileHelpers.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Mount points of /proc/self/mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
QByteArray unescapeMountPath(const QByteArray &field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // For example "My\040Disk" has 040 octal, which is 32, a blank. A backslash without three
        // octal digits after it is kept as it stands.
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int v = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(v));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return out;
}

// The mount point of a device, from the most recent mount of it.
bool mountPointOf(dev_t volume, QByteArray *mountPoint)
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QByteArray::number(major(volume)) + ':' + QByteArray::number(minor(volume));
    bool found = false;
    // There is no early exit: a later line overwrites an earlier match, which is how the most
    // recent mount wins.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5 || fields.at(2) != wanted)
            continue;
        const QByteArray point = unescapeMountPath(fields.at(4));
        // A mount point since covered by another device's mount now reports that device, so the
        // table's line alone is not enough.
        struct stat st;
        // A bind mount of a subfolder names the same device: any of them gives its sizes.
        if (stat(point.constData(), &st) == 0 && st.st_dev == volume) {
            *mountPoint = point;
            found = true;
        }
    }
    return found;
}

} // namespace

OSErr OSErrFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: case ENOTDIR: return kFnfErr;
    case EXDEV: return kDiffVolErr;
    case EEXIST: case ENOTEMPTY: return kDupFNErr;
    case EACCES: case EPERM: case EROFS: return kPermErr;
    case ENOSPC: case EDQUOT: return kDskFulErr;
    case EINVAL: case EBADF: case ENAMETOOLONG: return kParamErr;
    default: return kIoErr;
    }
}

size_t CopyForkChunkBytes(size_t bufferSize)
{
    // 10000 gives 8192 and 4095 stays 4095; rounding a small buffer down would give 0, and a read
    // of 0 bytes looks like end of file.
    return bufferSize >= 4096 ? bufferSize / 4096 * 4096 : bufferSize;
}

OSErr CopyForkData(int sourceFd, int destinationFd, void *buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0)
        return kParamErr;
    struct stat st;
    if (fstat(sourceFd, &st) != 0)
        return OSErrFromErrno(errno);
    // Cutting first keeps old data beyond the source's size from surviving, and the rewinds make
    // the copy independent of where the caller left either descriptor.
    if (ftruncate(destinationFd, st.st_size) != 0 || lseek(sourceFd, 0, SEEK_SET) < 0 ||
        lseek(destinationFd, 0, SEEK_SET) < 0)
        return OSErrFromErrno(errno);
    // The copy is read once and written once: keep it out of the page cache.
    posix_fadvise(sourceFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const size_t chunk = CopyForkChunkBytes(bufferSize);
    char *bytes = static_cast<char *>(buffer);
    off_t done = 0;
    for (;;) {
        const ssize_t got = read(sourceFd, bytes, chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return OSErrFromErrno(errno);
        }
        if (got == 0)
            return 0; // end of file
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = write(destinationFd, bytes + written, size_t(got - written));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return OSErrFromErrno(errno);
            }
            written += n;
        }
        // got is above 0 here, which matters because a length of 0 would mean everything up to the
        // end of the file.
        posix_fadvise(sourceFd, done, got, POSIX_FADV_DONTNEED);
        done += got;
    }
}

OSErr VolumeOfFileRef(const QString &path, dev_t *volume)
{
    if (!volume)
        return kParamErr;
    struct stat st;
    if (path.isEmpty() || lstat(QFile::encodeName(path).constData(), &st) != 0)
        return path.isEmpty() ? kParamErr : OSErrFromErrno(errno);
    *volume = st.st_dev;
    return 0;
}

OSErr VolumeSpaceInfo(dev_t volume, QString *name, uint64_t *freeBytes, uint64_t *totalBytes)
{
    QByteArray point;
    if (!mountPointOf(volume, &point))
        return kFnfErr;
    if (freeBytes || totalBytes) {
        struct statvfs vfs;
        if (statvfs(point.constData(), &vfs) != 0)
            return OSErrFromErrno(errno);
        if (freeBytes)
            *freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
        if (totalBytes)
            *totalBytes = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    }
    // Set last, after the calls that can fail. "/media/Disk" gives "Disk", while the root has no
    // last component and needs its own case.
    if (name)
        *name = point == "/" ? QStringLiteral("/") : QFileInfo(QFile::decodeName(point)).fileName();
    return 0;
}

OSErr MoveAndRenameFileRef(const QString &sourcePath, const QString &destinationFolder,
                           const QString &newName, QString *movedPath)
{
    if (!movedPath)
        return kParamErr;
    *movedPath = sourcePath;
    // A slash would let the name lead out of destinationFolder. An empty newName passes and means
    // the present name.
    if (newName.contains(QLatin1Char('/')) || newName == QLatin1String(".") || newName == QLatin1String(".."))
        return kParamErr;
    dev_t from = 0, to = 0;
    if (OSErr e = VolumeOfFileRef(sourcePath, &from))
        return e;
    if (OSErr e = VolumeOfFileRef(destinationFolder, &to))
        return e;
    if (from != to)
        return kDiffVolErr;
    const QString name = newName.isEmpty() ? QFileInfo(sourcePath).fileName() : newName;
    if (name.isEmpty())
        return kParamErr;
    const QString target = destinationFolder + QLatin1Char('/') + name;
    // The kernel checks for an existing target within the rename itself, so no other process can
    // slip one in between. Moving an object onto its own path also answers -48, and EXDEV is still
    // possible between two mounts of one device.
    if (renameat2(AT_FDCWD, QFile::encodeName(sourcePath).constData(), AT_FDCWD,
                  QFile::encodeName(target).constData(), RENAME_NOREPLACE) != 0)
        return OSErrFromErrno(errno);
    *movedPath = QFileInfo(target).absoluteFilePath();
    return 0;
}
