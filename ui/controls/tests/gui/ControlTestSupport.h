#pragma once
// Helpers for the control tests: solid test artwork, pixel probes and screenshots.
#include <QDir>
#include <QImage>
#include <QWidget>

#include <algorithm>

namespace qvtest {

inline QImage solidImage(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

inline QImage grabImage(QWidget *w)
{
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Number of pixels in row y whose colour is within 40 of `color` on every channel.
inline int countInRow(const QImage &image, int y, QColor color)
{
    int n = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - color.red()) < 40 && std::abs(c.green() - color.green()) < 40 &&
            std::abs(c.blue() - color.blue()) < 40)
            ++n;
    }
    return n;
}

// Keeps a picture of a control for people to look at (never compared).
inline void saveShot(QWidget *w, const QString &name)
{
#ifdef QV_SCREENSHOT_DIR
    QDir().mkpath(QV_SCREENSHOT_DIR);
    w->grab().save(QStringLiteral(QV_SCREENSHOT_DIR) + "/" + name + ".png");
#else
    (void)w;
    (void)name;
#endif
}

} // namespace qvtest
