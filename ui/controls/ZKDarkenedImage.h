#pragma once
// The pressed look of artwork without pressed artwork: each colour channel lowered by
// trunc(256 - 255 x the colour's component), floored at 0; alpha unchanged. The colour's own
// alpha plays no part. A null image gives a null image.
#include <QColor>
#include <QImage>

QImage darkenedImageWithColor(const QImage &image, const QColor &color);
