/*
 * Makes a darker copy of an image by taking a fixed amount off each colour channel, with the
 * amounts worked out once from the colour before the pixel loop.
 */
#include "ZKDarkenedImage.h"

#include <algorithm>
#include <cmath>

QImage darkenedImageWithColor(const QImage &image, const QColor &color)
{
    if (image.isNull())
        return {};
    // Channels are read unpremultiplied, as the bytes of the artwork hold them.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    const QColor rgb = color.toRgb();
    // White gives 256 - 255 = 1, so even white takes one level off; black gives 256, which empties
    // the channel.
    const int dr = int(std::trunc(256 - 255 * rgb.redF()));
    const int dg = int(std::trunc(256 - 255 * rgb.greenF()));
    const int db = int(std::trunc(256 - 255 * rgb.blueF()));
    QImage out(source.size(), QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *to = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            const QRgb p = in[x];
            // qRgba() keeps only the low 8 bits, so without the floor 10 - 128 would wrap round to
            // 138.
            to[x] = qRgba(std::max(qRed(p) - dr, 0), std::max(qGreen(p) - dg, 0),
                          std::max(qBlue(p) - db, 0), qAlpha(p));
        }
    }
    return out;
}
