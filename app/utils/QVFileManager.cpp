/*
 * Moves files and folders by rename where possible, otherwise by copying. fastMovePath tries the
 * rename first; only when that reports another volume does it build a full copy beside the
 * destination, rename the copy into place and delete the source last. Until that deletion the
 * copying leaves the source untouched, so an earlier failure loses nothing.
 */
#include "QVFileManager.h"
#include "FileHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;

bool copyFile(const QByteArray &from, const QByteArray &to, mode_t mode)
{
    const int in = open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
    bool ok = CopyForkData(in, out, buffer.get(), kCopyBufferBytes) == 0;
    // The source is deleted after a successful move, so the data must reach the disk first; a
    // failed flush counts as a failed copy.
    ok = fsync(out) == 0 && ok;
    close(in);
    return close(out) == 0 && ok;
}

// Copies a file, link or folder tree; nothing is followed.
bool copyTree(const QByteArray &from, const QByteArray &to)
{
    struct stat st;
    if (lstat(from.constData(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, 0);
        const ssize_t n = readlink(from.constData(), target.data(), size_t(target.size()));
        // A target that fills the buffer may have been cut short, so it is refused. The link text
        // is copied unchanged.
        return n >= 0 && n < target.size() && symlink(target.left(int(n)).constData(), to.constData()) == 0;
    }
    if (S_ISREG(st.st_mode))
        return copyFile(from, to, st.st_mode);
    // Pipes, sockets and devices fail the whole copy. The folder starts as 0700 so that entries
    // can be created even when the source folder is read-only; its own mode is set once it is
    // filled.
    if (!S_ISDIR(st.st_mode) || mkdir(to.constData(), 0700) != 0)
        return false;
    const QStringList entries = QDir(QFile::decodeName(from))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        const QByteArray name = QFile::encodeName(e);
        if (!copyTree(from + '/' + name, to + '/' + name))
            return false;
    }
    return chmod(to.constData(), st.st_mode & 07777) == 0;
}

bool removeTree(const QString &path)
{
    const QFileInfo info(path);
    // isDir() follows links, so without the second test a link to a folder would be treated as the
    // folder itself.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return unlink(QFile::encodeName(path).constData()) == 0;
}

} // namespace

OVLFileRef::Ptr QVFileManager::fastMoveFileRef(const OVLFileRef &fileRef, const OVLFileRef &directory,
                                               const QString &name)
{
    QString moved;
    if (MoveAndRenameFileRef(fileRef.path(), directory.path(), name, &moved) != 0)
        return nullptr;
    return OVLFileRef::fileRefWithPath(moved);
}

bool QVFileManager::fastMovePath(const QString &sourcePath, const QString &destinationPath)
{
    const QFileInfo destination(destinationPath);
    const QString folder = destination.absolutePath();
    QString moved;
    const OSErr status = MoveAndRenameFileRef(sourcePath, folder, destination.fileName(), &moved);
    if (status != kDiffVolErr)
        return status == 0;
    // exists() is false for a dangling link, hence the second test.
    if (destination.exists() || destination.isSymLink())
        return false;
    // Between volumes: copy beside the destination under a private name, then rename into place
    // without replacing anything, so a half copy never appears under the wanted name.
    const QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.qv-move-") +
                                              QString::number(getpid()) + QLatin1Char('-') +
                                              destination.fileName().left(100));
    const QString tempPath = QFile::decodeName(temp);
    if (!copyTree(QFile::encodeName(sourcePath), temp)) {
        removeTree(tempPath);
        return false;
    }
    // Fails if something has taken the name during the copy; the source then stays.
    if (renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, QFile::encodeName(destinationPath).constData(),
                  RENAME_NOREPLACE) != 0) {
        removeTree(tempPath);
        return false;
    }
    // False here can also mean that the copy is in place but the source could not be fully
    // removed.
    return removeTree(sourcePath);
}
