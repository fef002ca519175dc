#pragma once
// Fast moves: a same-volume rename that never replaces an existing object, falling back to copy
// and delete between volumes; and the free space and start-up volume of a path. Any thread.
#include "OVLFileRef.h"

#include <QString>

#include <cstdint>

class QVFileManager {
public:
    QVFileManager() = delete;

    // Moves the object into the folder under name (empty keeps its name) on the same volume;
    // the moved object's reference, or null on failure (another volume included).
    static OVLFileRef::Ptr fastMoveFileRef(const OVLFileRef &fileRef, const OVLFileRef &directory,
                                           const QString &name);
    // Moves source to destination (a path that must not exist yet): a rename on the same volume,
    // else a copy (files, folders and symbolic links, with their modes) placed under a temporary
    // name and renamed into place, after which the source is deleted. A failed copy leaves the
    // source whole and nothing at the destination.
    static bool fastMovePath(const QString &sourcePath, const QString &destinationPath);

    // Whether the path (or its nearest existing parent) is on the volume of "/"; a leading "~"
    // is expanded.
    static bool isPathOnStartupDisk(const QString &path);
    // Free bytes available to this user on the volume of the path ("~" expanded); 0 for an empty
    // or missing path or when the volume cannot be read, so space checks fail safe.
    static uint64_t freeSpaceOnVolumeWithPath(const QString &path);
};
