/*
 * Measures and paints rounded text labels, with an optional tail and side images, onto a painter
 * supplied by the caller. Each drawing starts from titleSize: the frame and text size give the
 * box, and the box gives the tail. This geometry is y-up and is flipped with the view's height
 * before it reaches the painter, while paths and shadow are already top-left. The duration variant
 * replaces the box and the drawing but shares the tail, fading and title code.
 */
#include "QVOverlayCell.h"

#include "QVRoundedRect.h"
#include "ViewGeometry.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <algorithm>
#include <cmath>

QVOverlayCell::QVOverlayCell(const QString &)
    : mBGColor(Qt::darkGray), mBorderColor(Qt::darkGray), mTextColor(Qt::black), mTitle("text")
{
    mFont.setPointSizeF(10.0);
}

QSizeF QVOverlayCell::titleSize() const
{
    return QFontMetricsF(mFont).size(Qt::TextSingleLine, mTitle);
}

// A null cap image has width 0 and so adds nothing.
QSizeF QVOverlayCell::cellSize() const
{
    const QSizeF t = titleSize();
    double w = t.width() + 8;
    if (mDrawsCapImages)
        w += mLeftCapImage.width() + mRightCapImage.width();
    return QSizeF(w, t.height() + 5);
}

QRectF QVOverlayCell::drawingRectForBounds(const QRectF &b) const
{
    const QSizeF t = titleSize();
    return QRectF(b.x(), b.y() + (b.height() - t.height()) / 2, t.width() + 6, t.height());
}

QRectF QVOverlayCell::labelRect(const QRectF &f) const
{
    const QSizeF t = titleSize();
    // Position and width are rounded up to whole points. For a frame at x 100 and text 40.2 wide,
    // the label is 47 wide at 100, or at 76.5 with a tail, which centres it on 100.
    QRectF l(std::ceil(f.x()), f.y() + (f.height() - t.height()) / 2, std::ceil(t.width() + 6), t.height());
    if (mDrawTail)
        l.moveLeft(l.x() - l.width() / 2);
    return l;
}

QRectF QVOverlayCell::boxRect(const QRectF &f) const
{
    QRectF b = labelRect(f);
    if (mDrawsCapImages) {
        // Half of both caps plus 6 goes to each side, so the box stays centred on the text even
        // with unequal caps: widths 10 and 12 give 14 per side.
        const double grow = (mLeftCapImage.width() + mRightCapImage.width() + 6) / 2.0;
        b.adjust(-grow, 0, grow, 0);
    }
    return b;
}

QPolygonF QVOverlayCell::tailPolygon(const QRectF &b) const
{
    // In the box's corner-radius units: base 0.1 unit above the bottom edge, tip a third of the
    // box's height below it (bottom-left coordinates).
    const double ry = qvCornerRadii(b.size(), 5).height();
    // The base sits slightly inside the box so that tail and box overlap without a seam. For a box
    // 90 by 24 at the origin, the base runs from x 30 to 60 and the tip is at (45, -8).
    const double baseY = b.y() + 0.1 * ry;
    return QPolygonF({QPointF(b.x() + b.width() / 3, baseY), QPointF(b.x() + 2 * b.width() / 3, baseY),
                      QPointF(b.x() + b.width() / 2, b.y() - b.height() / 3)});
}

QColor QVOverlayCell::faded(const QColor &color) const
{
    // Multiplies instead of replacing, so a colour that is already translucent stays so in
    // proportion. The limit keeps setAlphaF within its valid range.
    QColor c = color;
    c.setAlphaF(float(std::clamp(double(c.alphaF()) * mAlpha, 0.0, 1.0)));
    return c;
}

void QVOverlayCell::drawTitle(QPainter &p, const QRectF &r, qreal h) const
{
    p.setFont(mFont);
    p.setPen(faded(mTextColor));
    p.drawText(plat::fromBottomLeft(r, h), Qt::AlignCenter | Qt::TextSingleLine, mTitle);
}

namespace {
// One box-blur pass of radius 1 along rows (horizontal) or columns, on premultiplied pixels.
void blurPass(QImage &image, bool horizontal)
{
    // Neighbours are read from an untouched copy; reading the image being written would smear
    // pixels already averaged. Coordinates past an edge repeat the edge pixel.
    const QImage src = image.copy();
    const int w = image.width(), h = image.height();
    for (int y = 0; y < h; ++y) {
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int sum[4] = {0, 0, 0, 0};
            for (int d = -1; d <= 1; ++d) {
                const int sx = horizontal ? std::clamp(x + d, 0, w - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + d, 0, h - 1);
                const QRgb px = reinterpret_cast<const QRgb *>(src.constScanLine(sy))[sx];
                sum[0] += qRed(px), sum[1] += qGreen(px), sum[2] += qBlue(px), sum[3] += qAlpha(px);
            }
            // All four channels are averaged alike, which is correct only for premultiplied
            // pixels: transparent neighbours then add no colour of their own. A lone value of 255
            // becomes 85 on three pixels.
            out[x] = qRgba(sum[0] / 3, sum[1] / 3, sum[2] / 3, sum[3] / 3);
        }
    }
}
} // namespace

void QVOverlayCell::drawShadow(QPainter &p, const QPainterPath &shape, const QColor &color)
{
    // A copy of the shape 2 points down and right, blurred by 2.
    const QRectF area = shape.boundingRect().adjusted(-4, -4, 4, 4);
    // Limits the temporary image to about 64 MiB. A larger shape gets no shadow, but its caller
    // still draws the label.
    if (area.isEmpty() || area.width() > 4096 || area.height() > 4096)
        return;
    // The 4-point margin leaves room for the blur, which spreads 2 pixels over its two rounds. The
    // extra pixel makes up for rounding the size.
    QImage shadow(area.size().toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter sp(&shadow);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.translate(-area.topLeft());
        sp.fillPath(shape, color);
    }
    for (int pass = 0; pass < 2; ++pass) {
        blurPass(shadow, true);
        blurPass(shadow, false);
    }
    p.drawImage(area.topLeft() + QPointF(2, 2), shadow);
}

namespace {
QPolygonF flipped(const QPolygonF &polygon, qreal h)
{
    QPolygonF out;
    for (const QPointF &pt : polygon)
        out << plat::fromBottomLeft(pt, h);
    return out;
}
} // namespace

void QVOverlayCell::drawWithFrame(QPainter &p, const QRectF &frame, const QWidget *view) const
{
    const qreal h = view->height();
    const QRectF l = labelRect(frame), b = boxRect(frame);
    QPainterPath shape = qvRoundedRectPath(plat::fromBottomLeft(b, h), 5);
    if (mDrawTail) {
        QPainterPath tail;
        tail.addPolygon(flipped(tailPolygon(b), h));
        // Merging the tail into the box gives one outline, so a translucent fill or shadow is not
        // laid down twice where they overlap.
        shape = shape.united(tail);
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // 85 is a third of full opacity, scaled by the cell's alpha: 0.5 gives 42.
    drawShadow(p, shape, QColor(0, 0, 0, int(85 * std::clamp(mAlpha, 0.0f, 1.0f))));
    p.fillPath(shape, faded(mBGColor));
    drawTitle(p, l, h);
    if (mDrawsCapImages) {
        const double th = titleSize().height();
        // Caps touch the label's sides and are centred on the text's height. They are drawn at
        // their own size and opacity, without the cell's alpha.
        if (!mLeftCapImage.isNull()) {
            const QRectF r(l.x() - mLeftCapImage.width(), l.y() + th / 2 - mLeftCapImage.height() / 2.0,
                           mLeftCapImage.width(), mLeftCapImage.height());
            p.drawImage(plat::fromBottomLeft(r, h).topLeft(), mLeftCapImage);
        }
        if (!mRightCapImage.isNull()) {
            const QRectF r(l.x() + l.width(), l.y() + th / 2 - mRightCapImage.height() / 2.0,
                           mRightCapImage.width(), mRightCapImage.height());
            p.drawImage(plat::fromBottomLeft(r, h).topLeft(), mRightCapImage);
        }
    }
    p.restore();
}

QRectF QVDurationOverlayCell::boxRect(const QRectF &f) const
{
    const QSizeF t = titleSize();
    // The insets leave the text's width plus 10 and its exact height, and turn negative when the
    // frame is smaller. A 200 by 40 frame with text 50 by 14 gives insets of 70 and 13, hence a
    // box of 60 by 14.
    const double dx = (f.width() - t.width()) / 2 - 5, dy = (f.height() - t.height()) / 2;
    QRectF box = f.adjusted(dx, dy, -dx, -dy);
    box.moveLeft(mDrawTail ? f.x() - box.width() / 2 : f.x());
    return box;
}

void QVDurationOverlayCell::drawWithFrame(QPainter &p, const QRectF &frame, const QWidget *view) const
{
    const qreal h = view->height();
    const QRectF box = boxRect(frame);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPen outline(faded(mBorderColor), 2);
    const QPainterPath rounded = qvRoundedRectPath(plat::fromBottomLeft(box, h), 5);
    p.fillPath(rounded, faded(mBGColor));
    p.strokePath(rounded, outline);
    if (mDrawTail) {
        QPainterPath tail;
        tail.addPolygon(flipped(tailPolygon(box), h));
        // The polygon is open, and stroking does not close it: without this, the side from the tip
        // back to the first base point would have no outline.
        tail.closeSubpath();
        p.fillPath(tail, faded(mBGColor));
        p.strokePath(tail, outline);
    }
    p.restore();
    drawTitle(p, box, h);
}
