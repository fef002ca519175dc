#pragma once
// The file-system identity behind a file reference: it keeps naming one file or folder after it is
// moved or renamed on its volume.
//
// An identity normally holds one O_PATH descriptor; its current path is read back from
// /proc/self/fd and checked against the device and inode. When descriptors are scarce (the share
// of the open-file limit that references may use is taken, or the process ran out) an identity
// holds only the device, inode and last known path, and finds a renamed or moved file again with
// a bounded search near that path. Copies share the descriptor. Any thread.
#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

using OSStatus = int32_t;

// Statuses of the file layer (the values callers and the export error table know).
enum : OSStatus {
    kFileParamErr = -50,     // no path, or a malformed argument
    kFileNotFoundErr = -43,  // nothing exists there
    kFileDupNameErr = -48,   // the name is taken
    kFileNotDirErr = -120,   // a folder was needed
    kFileBadNameErr = -37,   // a name the file system cannot hold
    kFileDiskFullErr = -34,
    kFileIOErr = -36,
    kFileWriteProtectErr = -44,
    kFileBusyErr = -47,
    kFileAccessDeniedErr = -5000,
    kFileNoMemErr = -108,
};

// Maps an errno value to the file layer's status.
OSStatus fileStatusFromErrno(int err);

// Raises the soft open-file limit to the hard limit, once per process; later calls do nothing.
// Called at start-up, and by the first identity made, so every process that uses references has it.
void OVLRaiseOpenFileLimit();

class FileIdentity {
public:
    FileIdentity() = default; // names nothing

    bool isValid() const { return bool(mHandle); }
    dev_t device() const;
    ino_t inode() const;
    mode_t type() const; // S_IFMT bits, fixed for the object's life
    bool isSymbolicLink() const;
    bool isDirectoryType() const;
    bool holdsDescriptor() const;
    int descriptor() const; // -1 without one

    // The object at path itself (a leading symbolic link is not followed). Relative paths are
    // taken from the working folder.
    static FileIdentity fromPath(const QByteArray &path, OSStatus *status);
    // The entry name of a folder identity (not followed).
    static FileIdentity fromEntry(const FileIdentity &folder, const QByteArray &name,
                                  OSStatus *status);

    // The entry name of a folder being listed through folderFd (not followed; opened relative to
    // folderFd). folderPath, the folder's absolute path as the listing found it, gives the entry's
    // path when no descriptor can be had. With entryStatus, the entry's status (basic fields and
    // birth time, links not followed) is read in the same step.
    static FileIdentity fromListedEntry(int folderFd, const QByteArray &folderPath, const char *name,
                                        struct statx *entryStatus, OSStatus *status);

    // For a symbolic link, the final target of its chain; else the identity itself. *wasLink says
    // which. Fails (-43) for a link whose chain ends nowhere or loops.
    FileIdentity resolvedLinks(bool *wasLink, OSStatus *status) const;
    // The same object without a descriptor (device, inode and its current path).
    FileIdentity withoutDescriptor() const;

    // The object's current absolute path, or empty when it no longer exists (or cannot be found).
    QByteArray currentPath() const;
    bool sameObject(const FileIdentity &other) const;

    // An open folder descriptor for listing (O_RDONLY | O_DIRECTORY); -1 with errno set on failure.
    int openForListing() const;

    // Bounded search for (one of devices, inode) of the given type near recordedPath: the recorded
    // folder, or its nearest existing ancestor, and the folders around it, breadth first, never
    // crossing volumes or following links, at most entryBudget directory entries examined.
    static QByteArray searchNear(const QByteArray &recordedPath, const dev_t *devices,
                                 int deviceCount, ino_t inode, mode_t type, int entryBudget);

    // For tests and benchmarks: descriptors held by identities in this process.
    static long descriptorsInUse();

    struct Handle;

private:
    explicit FileIdentity(std::shared_ptr<Handle> h) : mHandle(std::move(h)) {}
    static FileIdentity make(int fd, const struct stat &st, const QByteArray &path);
    std::shared_ptr<Handle> mHandle;
};

// The mount point of the volume dev on which path lies (the highest ancestor still on dev).
QByteArray mountPointOf(const QByteArray &path, dev_t dev);

// The absolute form of path with every folder resolved and the last component kept as it is
// (a leading symbolic link is not followed). Empty when a folder does not exist.
QByteArray canonicalPathNoFollow(const QByteArray &path);
