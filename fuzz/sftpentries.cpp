// Directory entries as an SFTP server sends them (any bytes for a name, up to the 1023 the
// listing reads, and any permission bits), taken into a listing and into the connection's cache
// of listings under the folder they came from, as a listing and the uploads into it do.
#include "OVLSFTPConnection.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const unsigned long permissions = (unsigned long)data[0] << 24 | (unsigned long)data[1] << 16 |
                                      (unsigned long)data[2] << 8 | data[3];
    // The rest: a folder, a NUL, then names separated by NUL bytes.
    const QByteArray rest(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));
    const QList<QByteArray> parts = rest.split('\0');
    const QString folder = QString::fromUtf8(parts.value(0));

    OVLSFTPConnection connection(QStringLiteral("host"), 22, QStringLiteral("user"), QString(), false);
    auto listing = std::make_shared<OVLDirectoryListing>();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray &name = parts[i];
        OVLDirectoryEntry::Ptr entry = OVLSFTPConnection::_entryForListedName(name.constData(), int(name.size()),
                                                                              permissions);
        // Dropped: nothing, too long for the listing's buffer, or a name that leads out of the
        // folder (a '/' anywhere; "." and ".." are kept as the server lists them).
        const bool dropped = name.isEmpty() || name.size() >= 1024 || name.contains('/');
        if ((entry == nullptr) != dropped)
            abort();
        if (!entry)
            continue;
        (void) OVLSFTPConnection::_pathInFolder(folder, entry->name());
        listing->append(entry);
    }
    connection._setCachedListing(listing, QLatin1Char('/') + folder);
    // The cached listing is the same object and grows as entries go in: walk a copy.
    const OVLDirectoryListing entries = *listing;
    for (const OVLDirectoryEntry::Ptr &entry : entries) {
        const QString path = OVLSFTPConnection::_pathInFolder(QLatin1Char('/') + folder, entry->name());
        connection._insertEntry(OVLDirectoryEntry::entryWithName(entry->name(), entry->isDirectory()),
                                QLatin1Char('/') + folder);
        (void) connection._cacheOfDirectory(path);
        connection._removeCacheEntryForPath(path);
    }
    (void) connection.contentsOfDirectory(folder);
    return 0;
}
