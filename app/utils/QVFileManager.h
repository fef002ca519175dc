#pragma once
// Fast moves: a same-volume rename that never replaces an existing object, falling back to copy
// and delete between volumes. Any thread.
#include "OVLFileRef.h"

#include <QString>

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
};
