#include "OVLLibraryLoader.h"
#include "OVLLibraryRepair.h"
#include "OVLLibraryTree.h"

namespace Family = OVLLibraryFamily;

namespace {

// Deeper folders than this are not entered: no library is that deep, and a bind mount can make
// a tree without end.
constexpr int kMaxDepth = 64;

// The track of a base name in the group, made when there is none yet.
std::shared_ptr<OVLLibraryTrack> trackNamed(OVLLibraryGroup &group, const QString &base)
{
    std::shared_ptr<OVLLibraryTrack> &track = group.files[base];
    if (!track)
        track = std::make_shared<OVLLibraryTrack>();
    track->name = base;
    return track;
}

// The track's dates once a member is in: modified from its meta list, else as it was, else the
// member's; created from the original, else from the first member found.
void takeDates(OVLLibraryTrack &track, const OVLFileRefEntry &member, const OVLFileRefEntry *metaEntry, bool original)
{
    QDateTime modified;
    if (metaEntry)
        modified = metaEntry->modificationDate();
    if (!modified.isValid())
        modified = track.modificationDate;
    if (!modified.isValid() && (original || !track.creationDate.isValid()))
        modified = member.modificationDate();
    QDateTime created = track.creationDate;
    if (original || !created.isValid())
        created = member.creationDate();
    track.modificationDate = modified;
    track.creationDate = created;
}

} // namespace

OVLLibraryLoader::OVLLibraryLoader(const QString &containerExtension, const OVLLibraryRepair &repair,
                                   std::function<void(const TrackPtr &)> loaded)
    : mContainerExtension(containerExtension), mRepair(repair), mLoaded(std::move(loaded))
{
}

bool OVLLibraryLoader::isContainer(QStringView extension) const
{
    return !mContainerExtension.isEmpty() && extension == mContainerExtension;
}

OVLLibraryLoader::GroupPtr OVLLibraryLoader::enterGroup(const GroupPtr &parent, const QString &name,
                                                        const OVLFileRef::Ptr &folder) const
{
    auto sub = std::make_shared<OVLLibraryGroup>();
    sub->name = name;
    sub->fileRef = folder;
    sub->loaded = true;
    sub->parent = parent;
    parent->groups.insert(name, sub);
    return sub;
}

void OVLLibraryLoader::loadChildren(const OVLFileRef::Ptr &folder, const GroupPtr &group, int depth)
{
    OVLLibraryFolderListing listing;
    listing.path = folder->path();
    if (listing.path.isEmpty() || depth > kMaxDepth)
        return;
    readListing(folder, listing);
    listing.claimed.reserve(listing.entries.size());
    for (const OVLFileRefEntry &entry : std::as_const(listing.entries))
        loadEntry(listing, group, entry, depth);
    mRepair.repairFolder(listing, *group);
}

void OVLLibraryLoader::loadMissingChildren(const OVLFileRef::Ptr &top, const GroupPtr &database, bool recurse)
{
    for (const OVLFileRef::Ptr &child : top->children()) {
        if (child->aliasFileRef() || child->fsRef()->isSymbolicLink() || !child->isDirectory() ||
            database->groups.contains(child->name()))
            continue;
        if (isContainer(Family::split(child->name()).extension))
            continue;
        const GroupPtr sub = enterGroup(database, child->name(), child);
        if (recurse)
            loadChildren(child, sub, 1);
    }
}

// Names, types and dates come from the listing, which reads each entry once; meta lists are
// found among the entries, not by asking the disk.
void OVLLibraryLoader::readListing(const OVLFileRef::Ptr &folder, OVLLibraryFolderListing &listing) const
{
    QList<QByteArray> skipped;
    listing.entries = folder->entriesError(nullptr, &skipped);
    mRepair.removeLeftovers(listing.path, listing.entries, skipped);
    // Links are not library items: they lead out of the package, or in circles, or to a file that
    // is listed already. A name that is not valid UTF-8 cannot be named back to the file system.
    listing.entries.removeIf([](const OVLFileRefEntry &e) {
        return e.isSymbolicLink() || e.name.isEmpty() || e.name.contains(QChar::ReplacementCharacter);
    });
    listing.byName.reserve(listing.entries.size());
    for (const OVLFileRefEntry &entry : std::as_const(listing.entries))
        listing.byName.insert(entry.name, &entry);
}

void OVLLibraryLoader::loadEntry(OVLLibraryFolderListing &listing, const GroupPtr &group, const OVLFileRefEntry &entry,
                                 int depth)
{
    const Family::NameView parts = Family::splitView(entry.name);
    if (entry.isDirectory()) {
        if (isContainer(parts.extension))
            loadContainer(*group, entry, parts);
        else
            loadChildren(entry.ref, enterGroup(group, entry.name, entry.ref), depth + 1);
        return;
    }
    if (parts.inner == Family::kMeta)
        listing.metas.append(&entry);
    else if (parts.inner == Family::kOriginal || parts.inner == Family::kCached)
        loadMember(listing, *group, entry, parts);
}

void OVLLibraryLoader::loadContainer(OVLLibraryGroup &group, const OVLFileRefEntry &entry,
                                     const Family::NameView &parts)
{
    const TrackPtr track = trackNamed(group, parts.base.toString());
    track->container = entry.ref;
    track->creationDate = entry.creationDate();
    track->modificationDate = entry.modificationDate();
    mLoaded(track);
}

// An original or cached file: the first cached file is the track's, later ones are surplus.
void OVLLibraryLoader::loadMember(OVLLibraryFolderListing &listing, OVLLibraryGroup &group, const OVLFileRefEntry &entry,
                                  const Family::NameView &parts)
{
    const bool original = parts.inner == Family::kOriginal;
    const TrackPtr track = trackNamed(group, parts.base.toString());
    if (original) {
        track->original = entry.ref;
    } else if (!track->cached) {
        track->cached = entry.ref;
        listing.cachedFiles.append({track, &entry});
    } else {
        if (track->deleteMe.isEmpty())
            listing.surplus.append(track);
        track->deleteMe.append(entry.ref);
    }
    takeDates(*track, entry, claimMeta(listing, *track, parts.base), original);
    mLoaded(track);
}

// The track's meta list among the folder's entries (a folder of that name is none).
const OVLFileRefEntry *OVLLibraryLoader::claimMeta(OVLLibraryFolderListing &listing, OVLLibraryTrack &track,
                                                   QStringView base)
{
    mMetaName.resize(0);
    mMetaName.append(base).append(kOVLLibraryMetaSuffix);
    const OVLFileRefEntry *metaEntry = listing.byName.value(mMetaName);
    if (metaEntry && metaEntry->isDirectory())
        metaEntry = nullptr;
    if (metaEntry && !track.meta)
        track.meta = metaEntry->ref;
    if (metaEntry)
        listing.claimed.insert(metaEntry);
    return metaEntry;
}
