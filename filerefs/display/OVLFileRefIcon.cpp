/*
 * Asks Qt's icon provider about the file's current path, and gives an empty icon when there is
 * none.
 */
#include "OVLFileRefIcon.h"

#include <QAbstractFileIconProvider>
#include <QFileInfo>
#include <QIcon>

QIcon OVLFileRef::icon() const
{
    QString p = path();
    if (p.isNull())
        return {};
    QAbstractFileIconProvider provider;
    return provider.icon(QFileInfo(p));
}
