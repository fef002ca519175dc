/*
 * Decides between copying and moving, and does the move itself. exportFiles takes the rename path
 * when the originals are to go and the items share the destination's file system; otherwise the
 * base class copies. The move runs on a worker thread that goes through the items in order, asks
 * about existing ones and stops at the first failure. It then renames back what it had moved and
 * sends one closing notification: finished, aborted or failed.
 */
#include "OVLLocalExporter.h"

#include "OVLExportDestination.h"
#include "OVLLocalConnection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool OVLLocalExporter::isEqualToExporter(const OVLExporter &other) const
{
    // The cast gives null for another class, and o is tested before typeid(*o), which would throw
    // on null. The typeid test then demands exactly the same class.
    auto *o = dynamic_cast<const OVLLocalExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && o->mPath == mPath;
}

OVLExportDestination *OVLLocalExporter::destination() const
{
    return OVLExportDestination::localDestination();
}

OVLServerConnection::Ptr OVLLocalExporter::_newConnection() const
{
    // A new connection starts with no folders swept.
    return std::make_shared<OVLLocalConnection>();
}

bool OVLLocalExporter::exportFiles(plat::Error *error)
{
    if (!deletesOriginalFiles() || _copyingAcrossDevices())
        return OVLPathExporter::exportFiles(error);
    if (!mPathIsDir && localFileRefs().size() > 1)
        return OVLPathExporter::exportFiles(error); // refused there
    if (!_prepareForExport(error))
        return false;
    // The cast relies on the worker being handed this same exporter. From here on the result
    // arrives by notification: true means that the move has started, not that it succeeded, and
    // the history entry is made at the start as well.
    detachWorker([](OVLPathExporter &e) { static_cast<OVLLocalExporter &>(e)._exportUsingRename(); });
    addToHistory();
    return true;
}

bool OVLLocalExporter::_copyingAcrossDevices() const
{
    const QString folder = mPathIsDir ? mPath : QFileInfo(mPath).path();
    struct stat st;
    // Doubt counts as "across devices": an empty path or a folder that cannot be examined leads to
    // the copying path.
    if (mPath.isEmpty() || ::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return true;
    for (const QString &path : localFilePaths()) {
        struct stat item;
        // lstat, because a rename moves a link itself; where its target lies does not matter.
        if (path.isNull() || ::lstat(QFile::encodeName(path).constData(), &item) != 0 || item.st_dev != st.st_dev)
            return true;
    }
    return false;
}

int OVLLocalExporter::renameItem(const QString &from, const QString &to)
{
    // RENAME_NOREPLACE makes check and move one step. A file that appears at the destination after
    // the caller looked gives EEXIST and is not overwritten.
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

int OVLLocalExporter::_renameError(int err)
{
    // EEXIST, from a name taken at the last moment, has no case and becomes
    // kOVLExportErrorUnknown.
    switch (err) {
    case EPERM:
    case EACCES:
    case EROFS:
        return kOVLExportErrorPermission;
    case ENOENT:
        return kOVLExportErrorNotFound;
    case EIO:
    case EXDEV:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ENOSPC:
    case ELOOP:
    case ENAMETOOLONG:
    case ENOTEMPTY:
        return kOVLExportErrorIO;
    case EDQUOT:
        return kOVLExportErrorNoSpace;
    default:
        return kOVLExportErrorUnknown;
    }
}

void OVLLocalExporter::_exportUsingRename()
{
    // Serves for the checks and deletes and also holds the error: its lastError stays null unless
    // one of them fails.
    OVLLocalConnection deleter;
    const QStringList paths = localFilePaths();
    // destinations and moved grow in step with paths, so one index fits the three lists. An item
    // that is skipped keeps false and the rollback passes over it.
    QStringList destinations;
    QList<bool> moved;
    int failedIndex = -1;
    int renameErrno = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const QString &local = paths[i];
        const QString destination = _adjustRemotePath(QFileInfo(local).fileName(), local);
        destinations.append(destination);
        moved.append(false);
        setCurrentFile(local);
        // Checked before anything at the destination is replaced for it.
        struct stat item;
        if (::lstat(QFile::encodeName(local).constData(), &item) != 0) {
            deleter.setLastError(OVLExportError::errorWithCode(kOVLExportErrorNotFound, 0, local, false, false));
            failedIndex = i;
            break;
        }
        // Must come before the delete below, which would otherwise remove the source or a folder
        // that holds it.
        if (deleter.isLocalPath(local, destination)) {
            deleter.setLastError(OVLExportError::errorWithCode(kOVLExportErrorReplaceWithItself, 0, local));
            failedIndex = i;
            break;
        }
        bool failed = false;
        if (deleter.fileExistsAtPath(destination, &failed)) {
            const int32_t answer = _shouldReplaceFile(destination);
            if (answer == kOVLSkip)
                continue;
            // Any answer but skip or replace stops the export. abort() makes isAborting() true,
            // which selects the notification at the end.
            if (answer != kOVLReplace) {
                abort();
                failedIndex = i;
                break;
            }
            // The old item has to go first, since renameItem refuses a name that is taken.
            if (!deleter.deleteItemAtPath(destination)) {
                failedIndex = i;
                break;
            }
        }
        renameErrno = renameItem(local, destination);
        if (renameErrno != 0) {
            failedIndex = i;
            break;
        }
        moved[i] = true;
    }
    if (failedIndex < 0) {
        _notifyFinished();
        return;
    }
    // A null lastError means that the rename failed or the export was aborted; in the second case
    // this value is not used.
    const OVLExportError error = !deleter.lastError().isNull()
                                     ? deleter.lastError()
                                     : OVLExportError::errorWithCode(_renameError(renameErrno), renameErrno, paths[failedIndex]);
    // Put back what this export moved, newest first; a rename back that fails ends the rollback.
    for (int i = failedIndex - 1; i >= 0; --i) {
        // With a failure at index 3 and moved true, false, true, item 2 goes back, item 1 is
        // passed over and item 0 goes back. The renames do not replace here either, so a new item
        // at an old path ends the loop.
        if (moved[i] && renameItem(destinations[i], paths[i]) != 0)
            break;
    }
    if (isAborting())
        _notifyAborted();
    else
        _notifyFailedDueToError(error);
}
