#pragma once
// File-system helpers under the application's file handling: fork copies in large chunks, the
// volume of an object, a volume's free and total bytes, and a same-volume move under a new name
// that never replaces an object of the destination folder.
//
// Results are the platform's 16-bit status codes: 0 success, -50 bad parameter, -39 end of file,
// -43 not found, -48 name already taken, -54 permission, -34 disk full, -1303 different volumes,
// -36 any other I/O failure. Outputs are left untouched on failure. Any thread; no state.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using OSErr = int16_t;

inline constexpr OSErr kParamErr = -50, kEofErr = -39, kFnfErr = -43, kDupFNErr = -48,
                       kPermErr = -54, kDskFulErr = -34, kIoErr = -36, kDiffVolErr = -1303;

// The status for an errno value.
OSErr OSErrFromErrno(int err);

// Copies the whole data of one open file into another (the destination is cut to the source's
// size first), reading and writing in chunks of CopyForkChunkBytes(bufferSize) through buffer,
// with the page cache advised to drop what was copied. -50 without a buffer or for size 0.
OSErr CopyForkData(int sourceFd, int destinationFd, void *buffer, size_t bufferSize);
// Chunk size for a buffer: a multiple of 4096 for buffers of 4096 bytes or more, else the buffer.
size_t CopyForkChunkBytes(size_t bufferSize);

// The volume (device number) that holds the object at path (not following a final link).
OSErr VolumeOfFileRef(const QString &path, dev_t *volume);
// The mount-point name (the root is "/"), free bytes available to this user and total bytes of
// a mounted volume; each output optional. -43 when no mounted file system has that device.
OSErr VolumeSpaceInfo(dev_t volume, QString *name, uint64_t *freeBytes, uint64_t *totalBytes);

// Moves the object at sourcePath into destinationFolder on the same volume, keeping its name or
// under newName. The rename is atomic and never replaces an existing object (-48); a move to
// another volume answers -1303, a missing source or folder -43. *movedPath names the moved
// object on success and the source otherwise.
OSErr MoveAndRenameFileRef(const QString &sourcePath, const QString &destinationFolder,
                           const QString &newName, QString *movedPath);
