/*
 * Looks images up by name, first in a process-wide table filled by setImage(), then in the
 * application's artwork. The required lookup is the optional one plus a note when nothing is
 * found.
 */
#include "QVImages.h"

#include "QVUtils.h"

#include <QHash>

namespace {
QHash<QString, QImage> &registered()
{
    static QHash<QString, QImage> images;
    return images;
}
} // namespace

QImage QVImages::imageNamed(const QString &name)
{
    QImage image = optionalImageNamed(name);
    // An empty name gives a null image without being noted as missing.
    if (image.isNull() && !name.isEmpty())
        QVUtils::noteUnresolvedImageName(name);
    return image;
}

QImage QVImages::optionalImageNamed(const QString &name)
{
    if (name.isEmpty())
        return {};
    auto &images = registered();
    if (auto it = images.constFind(name); it != images.constEnd())
        return *it;
    return QVUtils::artworkNamed(name);
}

void QVImages::setImage(const QString &name, const QImage &image)
{
    if (image.isNull())
        registered().remove(name);
    else
        registered().insert(name, image);
}
