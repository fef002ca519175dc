#pragma once
// Walks a folder's entries one reference at a time, with the same rules and order as
// OVLFileRef::children(). Holds the folder listing open for its life. One thread at a time.
#include "OVLFileRef.h"

#include <QList>

#include <memory>

struct __dirstream;

class OVLFileRefEnumerator {
public:
    // Null when the folder cannot be listed (not a folder, gone, no permission).
    static std::unique_ptr<OVLFileRefEnumerator> initWithFileRef(OVLFileRef::Ptr folder);
    ~OVLFileRefEnumerator();
    OVLFileRefEnumerator(const OVLFileRefEnumerator &) = delete;
    OVLFileRefEnumerator &operator=(const OVLFileRefEnumerator &) = delete;

    // The next visible entry, or null at the end (or on a listing failure).
    OVLFileRef::Ptr nextObject();
    // Every visible entry by a fresh listing; the enumerator's position is not moved.
    QList<OVLFileRef::Ptr> allObjects() const;

private:
    OVLFileRefEnumerator(OVLFileRef::Ptr folder, QByteArray folderPath, __dirstream *iterator);
    OVLFileRef::Ptr mFileRef;
    QByteArray mFolderPath; // as found when the listing was opened
    __dirstream *iterator;
};
