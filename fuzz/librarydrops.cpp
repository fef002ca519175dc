// Bytes under the library's private drag type come from whatever program put them there, and the
// sort order's archive from a defaults file anyone may edit: decoding must never crash, and what
// decodes must survive its own encoding unchanged.
#include "QVLibrary.h"
#include "QVLibraryDrops.h"

#include <QCoreApplication>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    if (const std::optional<QStringList> paths = QVLibraryDrops::decodeLibraryFilePaths(bytes)) {
        for (const QString &p : *paths)
            if (p.isEmpty())
                abort();
        if (QVLibraryDrops::decodeLibraryFilePaths(QVLibraryDrops::encodeLibraryFilePaths(*paths)) != paths)
            abort();
    }

    if (const auto sort = QVLibrary::unarchivedSortDescriptors(bytes)) {
        if (QVLibrary::unarchivedSortDescriptors(QVLibrary::archivedSortDescriptors(*sort)) != sort)
            abort();
    }
    return 0;
}
