/*
 * Moves are tried as a rename first, and only fastMovePath goes on to copy and delete. The space
 * and start-up disk checks expand "~" and "~/" themselves before they ask the system. All calls
 * are independent and share no state.
 */
#include "QVFileManager.h"
#include "FileHelpers.h"

#include "FileManagerAdditions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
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
    // Only a move between volumes goes on to the copy; any other failure is returned as it is.
    if (status != kDiffVolErr)
        return status == 0;
    // Between volumes: a whole copy placed without replacing anything, then the source goes.
    if (!plat::copyItem(sourcePath, destinationPath))
        return false;
    const QFileInfo source(sourcePath);
    // isDir() follows links, so a link to a folder needs the second test: unlink() then removes
    // the link and leaves the folder's contents alone.
    if (source.isDir() && !source.isSymLink())
        return QDir(sourcePath).removeRecursively();
    return unlink(QFile::encodeName(sourcePath).constData()) == 0;
}

bool QVFileManager::isPathOnStartupDisk(const QString &path)
{
    if (path.isEmpty())
        return false;
    QString p = QFileInfo(expandTilde(path)).absoluteFilePath();
    struct stat st, root;
    // With only /a present, /a/b/c is tried, then /a/b, then /a, which answers. "/" is its own
    // parent, which ends the climb.
    while (stat(QFile::encodeName(p).constData(), &st) != 0) {
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p)
            return false;
        p = parent;
    }
    return stat("/", &root) == 0 && st.st_dev == root.st_dev;
}

uint64_t QVFileManager::freeSpaceOnVolumeWithPath(const QString &path)
{
    const QString p = expandTilde(path);
    dev_t volume = 0;
    uint64_t freeBytes = 0;
    if (p.isEmpty() || VolumeOfFileRef(p, &volume) != 0 || VolumeSpaceInfo(volume, nullptr, &freeBytes, nullptr) != 0)
        return 0;
    return freeBytes;
}
