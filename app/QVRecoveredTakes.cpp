/*
 * Merges what start-up learned about each take into the meta list the library already holds for
 * its file.
 */
#include "QVRecoveredTakes.h"

#include "OVLFileRef.h"
#include "OVLLibrary.h"

void QVFileRecoveredTakes(OVLLibrary &library, const QList<OVLUnfinishedRecordings::Take> &takes)
{
    for (const OVLUnfinishedRecordings::Take &take : takes) {
        const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(take.path, false);
        if (!file)
            continue;
        const std::optional<QVariantMap> stored = library.getMetaForFile(file);
        if (!stored)
            continue;
        // A take recovered at a later start is no longer unreadable.
        QVariantMap meta = *stored;
        meta.remove(QStringLiteral("Unreadable"));
        // Runs after the removal, so a take still carrying "Unreadable" gets it back; its values
        // replace stored ones, other keys stay.
        for (auto it = take.meta.cbegin(); it != take.meta.cend(); ++it)
            meta.insert(it.key(), it.value());
        library.setMetaForFile(meta, file);
    }
}
