/*
 * Each step reads one name from the open directory stream and has OVLFileRef::listedEntry judge
 * it, so the skipping rules are those of the folder listing itself, while the folder's path is
 * worked out once, before the stream opens.
 */
#include "OVLFileRefEnumerator.h"

#include <dirent.h>
#include <unistd.h>

OVLFileRefEnumerator::OVLFileRefEnumerator(OVLFileRef::Ptr folder, QByteArray folderPath, DIR *iterator)
    : mFileRef(std::move(folder)), mFolderPath(std::move(folderPath)), iterator(iterator)
{
}

std::unique_ptr<OVLFileRefEnumerator> OVLFileRefEnumerator::initWithFileRef(OVLFileRef::Ptr folder)
{
    if (!folder)
        return nullptr;
    QByteArray folderPath = folder->fsRef()->currentPath();
    int fd = folder->fsRef()->openForListing();
    if (fd < 0)
        return nullptr;
    // From here a successful stream owns the descriptor and closedir() releases it; after a
    // failure fd still belongs to this function.
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<OVLFileRefEnumerator>(new OVLFileRefEnumerator(std::move(folder), std::move(folderPath), d));
}

OVLFileRefEnumerator::~OVLFileRefEnumerator()
{
    if (iterator)
        closedir(iterator);
}

OVLFileRef::Ptr OVLFileRefEnumerator::nextObject()
{
    if (!iterator)
        return nullptr;
    while (dirent *e = readdir(iterator)) {
        if (OVLFileRefEntry entry = OVLFileRef::listedEntry(dirfd(iterator), mFolderPath, e->d_name, e->d_type);
            entry.ref)
            return entry.ref;
    }
    return nullptr;
}

QList<OVLFileRef::Ptr> OVLFileRefEnumerator::allObjects() const { return mFileRef->children(); }
