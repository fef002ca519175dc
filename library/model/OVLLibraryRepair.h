#pragma once
// The repairs made while the library loads: items an ended process left under a private name
// are removed, meta lists without a track go to the trash, a track's surplus cached files are
// trashed, and a lone cached file becomes the original. A family with a member the walk passed
// over (a link to audio kept elsewhere) is left alone. Owned by the library model; runs with its
// lock held.
#include "OVLFileRef.h"
#include "OVLLibraryTree.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <utility>

// One folder as the loader walked it. The pointers lead into entries.
struct OVLLibraryFolderListing {
    QString path;
    QList<OVLFileRefEntry> entries;
    QHash<QString, const OVLFileRefEntry *> byName;
    QList<const OVLFileRefEntry *> metas;
    // Meta lists a track of this folder found.
    QSet<const OVLFileRefEntry *> claimed;
    // Tracks with more than one cached file.
    QList<std::shared_ptr<OVLLibraryTrack>> surplus;
    // Each track's first cached file.
    QList<std::pair<std::shared_ptr<OVLLibraryTrack>, const OVLFileRefEntry *>> cachedFiles;
};

class OVLLibraryRepair {
public:
    // Before the walk, from the folder's listing and the names it passed over.
    void removeLeftovers(const QString &folderPath, const QList<OVLFileRefEntry> &entries,
                         const QList<QByteArray> &skipped) const;
    // After the walk of the folder into the group.
    void repairFolder(const OVLLibraryFolderListing &listing, OVLLibraryGroup &group) const;
};
