#pragma once
// Named artwork: the shared image cache that controls look their images up in. Main thread only.
#include <QImage>
#include <QString>

class QVImages {
public:
    QVImages() = delete;

    // The image registered under `name`, else the application's artwork of that name
    // (QVUtils::artworkNamed); a null image when neither exists. Images come back in a format
    // with 8-bit alpha unless a PNG was stored without alpha.
    static QImage imageNamed(const QString &name);
    // The same for a variant that a control uses only when it exists (a pressed or hover
    // picture, a hit mask): its absence is not noted as missing artwork.
    static QImage optionalImageNamed(const QString &name);

    // Registers (or, with a null image, removes) an image under a name; it then shadows artwork
    // of the same name.
    static void setImage(const QString &name, const QImage &image);
};
