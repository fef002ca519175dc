#include "OVLLibraryRepair.h"
#include "OVLLibraryFamily.h"

#include "FileManagerAdditions.h"

#include <QFile>

#include <algorithm>
#include <optional>

#include <dirent.h>

namespace Family = OVLLibraryFamily;

namespace {

// The base names of the folder's entries that are named as an original or cached file but are
// not among the listed ones: links, links that lead nowhere, names the walk cannot take. Only
// names are read.
QSet<QString> passedOverFamilies(const QString &folder, const QHash<QString, const OVLFileRefEntry *> &listed)
{
    QSet<QString> bases;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return bases;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        const Family::Name parts = Family::split(name);
        if ((parts.inner == Family::kOriginal || parts.inner == Family::kCached) && !listed.contains(name))
            bases.insert(parts.base);
    }
    ::closedir(dir);
    return bases;
}

// The families the repairs leave alone: their meta list belongs to the member passed over, their
// cached files to that track. The folder is read again only when first asked.
class PassedOver {
public:
    explicit PassedOver(const OVLLibraryFolderListing &listing) : mListing(listing) {}
    bool contains(const QString &base)
    {
        if (!mBases)
            mBases = passedOverFamilies(mListing.path, mListing.byName);
        return mBases->contains(base);
    }

private:
    const OVLLibraryFolderListing &mListing;
    std::optional<QSet<QString>> mBases;
};

// Meta lists of no track are left-overs of removed tracks; they go to the trash, where the user
// can still get them back.
void trashOrphanMetaLists(const OVLLibraryFolderListing &listing, const OVLLibraryGroup &group, PassedOver &passedOver)
{
    for (const OVLFileRefEntry *meta : std::as_const(listing.metas)) {
        if (listing.claimed.contains(meta))
            continue;
        const QString base = Family::splitView(meta->name).base.toString();
        if (!group.files.contains(base) && !passedOver.contains(base))
            plat::trashItem(meta->ref->path());
    }
}

// Two cached files for one track: neither can be trusted; the cache is built again.
void trashSurplusCaches(const OVLLibraryFolderListing &listing, OVLLibraryGroup &group, PassedOver &passedOver)
{
    for (const std::shared_ptr<OVLLibraryTrack> &track : listing.surplus) {
        if (passedOver.contains(track->name))
            continue;
        for (const OVLFileRef::Ptr &f : QList<OVLFileRef::Ptr>{track->cached} + track->deleteMe)
            if (f && !f->path().isEmpty())
                plat::trashItem(f->path());
        track->cached.reset();
        track->deleteMe.clear();
        if (!track->original && !track->container)
            group.files.remove(track->name);
    }
}

// A cached file without its original becomes the original.
void promoteLoneCaches(const OVLLibraryFolderListing &listing, PassedOver &passedOver)
{
    for (const auto &[track, entry] : listing.cachedFiles) {
        const OVLFileRef::Ptr &file = entry->ref;
        if (track->original || track->cached != file || passedOver.contains(track->name))
            continue;
        const Family::Name parts = Family::split(entry->name);
        if (file->renameWithName(Family::join(parts.base, Family::kOriginal, parts.extension))) {
            track->original = file;
            track->cached.reset();
        }
    }
}

} // namespace

void OVLLibraryRepair::removeLeftovers(const QString &folderPath, const QList<OVLFileRefEntry> &entries,
                                       const QList<QByteArray> &skipped) const
{
    // What an import or a write killed half-way left under a private name would stay for ever.
    // Such names are hidden: the listing passes over them, but for a link to a visible name.
    const auto isPrivate = [](const QByteArray &name) { return plat::isPrivateItemName(name.constData()); };
    if (std::any_of(skipped.cbegin(), skipped.cend(), isPrivate) ||
        std::any_of(entries.cbegin(), entries.cend(), [&](const OVLFileRefEntry &e) {
            return e.name.startsWith(QLatin1Char('.')) && isPrivate(QFile::encodeName(e.name));
        }))
        plat::removeItemsOfEndedProcesses(folderPath);
}

void OVLLibraryRepair::repairFolder(const OVLLibraryFolderListing &listing, OVLLibraryGroup &group) const
{
    PassedOver passedOver(listing);
    trashOrphanMetaLists(listing, group, passedOver);
    trashSurplusCaches(listing, group, passedOver);
    promoteLoneCaches(listing, passedOver);
}
