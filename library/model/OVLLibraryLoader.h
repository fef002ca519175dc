#pragma once
// Reading the package folder into the library's tree: each folder's listing is read once, its
// sub-folders become groups, its files gather into tracks by base name with their meta lists and
// dates, and the folder is repaired afterwards. Owned by the library model, which calls it with
// its lock held.
#include "OVLFileRef.h"
#include "OVLLibraryFamily.h"

#include <QString>

#include <functional>
#include <memory>

class OVLLibraryRepair;
struct OVLLibraryFolderListing;
struct OVLLibraryGroup;
struct OVLLibraryTrack;

class OVLLibraryLoader {
public:
    using GroupPtr = std::shared_ptr<OVLLibraryGroup>;
    using TrackPtr = std::shared_ptr<OVLLibraryTrack>;

    // containerExtension: the model's, read while the model's lock is held; loaded hears of each
    // track as it is found.
    OVLLibraryLoader(const QString &containerExtension, const OVLLibraryRepair &repair,
                     std::function<void(const TrackPtr &track)> loaded);

    // Reads the folder into the group, its sub-folders into groups of their own (no deeper than
    // a limit: a bind mount can make a tree without end).
    void loadChildren(const OVLFileRef::Ptr &folder, const GroupPtr &group, int depth);
    // Enters the top folder's sub-folders that have no group yet as groups; with recurse, their
    // contents too.
    void loadMissingChildren(const OVLFileRef::Ptr &top, const GroupPtr &database, bool recurse);

private:
    bool isContainer(QStringView extension) const;
    GroupPtr enterGroup(const GroupPtr &parent, const QString &name, const OVLFileRef::Ptr &folder) const;
    void readListing(const OVLFileRef::Ptr &folder, OVLLibraryFolderListing &listing) const;
    void loadEntry(OVLLibraryFolderListing &listing, const GroupPtr &group, const OVLFileRefEntry &entry, int depth);
    void loadContainer(OVLLibraryGroup &group, const OVLFileRefEntry &entry, const OVLLibraryFamily::NameView &parts);
    void loadMember(OVLLibraryFolderListing &listing, OVLLibraryGroup &group, const OVLFileRefEntry &entry,
                    const OVLLibraryFamily::NameView &parts);
    const OVLFileRefEntry *claimMeta(OVLLibraryFolderListing &listing, OVLLibraryTrack &track, QStringView base);

    const QString &mContainerExtension;
    const OVLLibraryRepair &mRepair;
    std::function<void(const TrackPtr &)> mLoaded;
    // Reused for each track's meta list: no allocation per look-up.
    QString mMetaName;
};
