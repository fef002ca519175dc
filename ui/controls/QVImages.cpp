#include "QVImages.h"

#include "QVUtils.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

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
    const QString base = QStringLiteral(":/quavix-studio/images/") + name;
    if (QFile::exists(base + ".png")) {
        QImage image(base + ".png");
        if (!image.isNull())
            images.insert(name, image);
        return image;
    }
    if (QFile::exists(base + ".svg")) {
        QSvgRenderer svg(base + ".svg");
        if (!svg.isValid() || svg.defaultSize().isEmpty())
            return {};
        QImage image(svg.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        svg.render(&p);
        p.end();
        images.insert(name, image);
        return image;
    }
    return {};
}

void QVImages::setImage(const QString &name, const QImage &image)
{
    if (image.isNull())
        registered().remove(name);
    else
        registered().insert(name, image);
}
