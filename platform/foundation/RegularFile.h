#pragma once
// Reading and writing a file that someone else may have put in place. Only a regular file is read
// or replaced (a link counts when it leads to one); a FIFO or a device at the path is refused,
// never opened for writing, never waited on; reads stop at a stated number of bytes. Any thread.
#include "Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace plat {

// An open descriptor (O_CLOEXEC, blocking reads) of the regular file at path, following links;
// the caller closes it. -1, with *error set: cannot be opened (the open's errno) or not a regular
// file (EINVAL; EISDIR for a folder). A FIFO in its place is never waited on.
int openRegularFile(const QString &path, Error *error = nullptr);

// The whole file, following links; a resource built into the program (a path beginning ":") is
// read as Qt reads it. None, with *error set: cannot be opened (the open's errno),
// not a regular file (EINVAL; EISDIR for a folder), more than maxBytes long (EFBIG), or a read
// error (EIO).
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, Error *error = nullptr);

// Replaces the file with bytes atomically: readers see the old or the new contents, never a
// mixture, and a failure leaves the old file as it was. The path may name nothing yet (the file
// is made, mode 0666 less the umask) or a regular file (its mode is kept). A link is followed
// only to a regular file, which is then replaced in its own folder; the link stays. Anything
// else is refused with *error set and nothing written: a folder (EISDIR), a FIFO, a device,
// a socket or a link to one (EINVAL), a link that leads nowhere (ENOENT) or in a circle (ELOOP);
// or the write's own failure (the errno). The file's old contents are never opened.
//
// With ownName, the path names an entry that is the program's own (an autostart entry, say):
// whatever other than a folder is there (a link, a FIFO, a socket) is replaced as an entry, never
// followed nor opened, so that nothing a link leads to is written.
bool writeRegularFile(const QString &path, const QByteArray &bytes, Error *error = nullptr, bool ownName = false);

// Puts a file made whole under a private name in its folder in place of destination: the file's
// data are synced (fd: its open descriptor, -1 when they were synced already), it is renamed over
// what destination names (replace) or only where nothing is (!replace), then the folder is synced,
// so that after a power loss the name holds the old file or the whole new one, never an empty or
// half one. False with errno set when the data could not be synced or the rename failed; the
// temporary is then the caller's to remove.
bool renameIntoPlace(int fd, const QString &temporary, const QString &destination, bool replace = true);

// Syncs the folder that holds path, so that a new or renamed entry of it lasts a power loss. A
// file system that cannot sync a folder counts as done; false with errno set on a failure.
bool syncFolderOf(const QString &path);

// Copies what from reads, up to its end, into to; interrupted calls are retried and neither
// descriptor is synced or closed. False at the first failure, with errno set (ENOSPC when a write
// takes nothing).
bool copyDescriptor(int from, int to);

} // namespace plat
