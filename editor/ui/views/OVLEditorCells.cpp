/*
 * Paints the small decorations that lie over the waveform. Frames arrive in bottom-left
 * coordinates: the label cells convert their rectangles with plat::fromBottomLeft and the view's
 * height, while the fade cell flips the painter itself. A marker draws its caps, then the tiled
 * interior with its title, then the tail. A fade cuts its frame to the visible part, fills its
 * gain buffer through OVLAudioEditor::applyFade and strokes the path built from those gains.
 */
#include "OVLEditorCells.h"

#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioRegion.h"
#include "OVLAudioWaveformView.h"
#include "OVLSharedEditorImages.h"
#include "ViewGeometry.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <cmath>
#include <new>

OVLAudioEditorOverlayCell::OVLAudioEditorOverlayCell(const QString &title) : QVOverlayCell(title)
{
    setBGColor(Qt::gray);
}

void OVLAudioEditorOverlayCell::drawInteriorWithFrame(QPainter &p, const QRectF &frame, const QWidget *view) const
{
    p.fillRect(plat::fromBottomLeft(frame, view ? view->height() : 0), Qt::yellow);
}

OVLMarkerFieldCell::OVLMarkerFieldCell(const QString &title)
    : mTitle(title), mBGImage(editorImageNamed("marker_bgtile")), mLeftCap(editorImageNamed("marker_leftcap")),
      mRightCap(editorImageNamed("marker_rightcap")), mTail(editorImageNamed("marker_tail"))
{
}

void OVLMarkerFieldCell::drawInteriorWithFrame(QPainter &p, const QRectF &f, const QWidget *view) const
{
    const qreal h = view ? view->height() : 0;
    const QRectF r = plat::fromBottomLeft(f, h);
    // A null image has width and height 0, so the loops below would never advance. Tiles may run
    // past the frame, where the clip cuts them: a tile 10 wide over a frame 25 wide is drawn at 0,
    // 10 and 20, and the last one loses half.
    if (!mBGImage.isNull() && !r.isEmpty()) {
        // Tiles start at the frame's bottom-left corner.
        p.save();
        p.setClipRect(r, Qt::IntersectClip);
        for (double y = f.y(); y < f.y() + f.height(); y += mBGImage.height())
            for (double x = f.x(); x < f.x() + f.width(); x += mBGImage.width())
                p.drawImage(plat::fromBottomLeft(QRectF(x, y, mBGImage.width(), mBGImage.height()), h).topLeft(),
                            mBGImage);
        p.restore();
    }
    p.save();
    p.setFont(mFont);
    p.setPen(mTextColor);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, mTitle);
    p.restore();
}

void OVLMarkerFieldCell::drawWithFrame(QPainter &p, const QRectF &f, const QWidget *view) const
{
    const qreal h = view ? view->height() : 0;
    auto draw = [&](const QImage &image, double x, double y) {
        if (!image.isNull())
            p.drawImage(plat::fromBottomLeft(QRectF(x, y, image.width(), image.height()), h).topLeft(), image);
    };
    // The caps lie outside the frame, so the marker is wider than the frame it is given: at x 100
    // a left cap 6 wide starts at 94.
    draw(mLeftCap, f.x() - mLeftCap.width(), f.y());
    draw(mRightCap, f.x() + f.width(), f.y());
    drawInteriorWithFrame(p, f, view);
    // Drawn last so that it covers the background where they overlap by 2 points: with the frame
    // at y 50 and a tail 10 high, the tail spans 42 to 52.
    draw(mTail, f.x() + 3, f.y() - mTail.height() + 2);
}

// Built on the first call and kept until the program ends. Type, colours and gain buffer carry
// over from one fade to the next.
OVLFadeRegionCell &OVLFadeRegionCell::sharedFadeRegionCell()
{
    static OVLFadeRegionCell cell;
    return cell;
}

OVLFadeRegionCell::OVLFadeRegionCell() : mSamples(4096, 0.0f), mBackgroundColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.5f))
{
}

// The left cut comes first, because the right one measures from the moved edge: a frame at 50, 200
// wide, in a clip from 100 to 200 becomes 100 with width 150, then width 100. A frame wholly
// outside the clip gets a width of zero or less, and so does any frame without a view;
// drawWithFrame then draws nothing.
QRectF OVLFadeRegionCell::restrictedRectInFrame(const QRectF &frame, const QWidget *view) const
{
    QRectF clip;
    if (auto *editor = qobject_cast<const OVLAudioEditorView *>(view))
        clip = editor->waveformRect();
    else if (view)
        clip = QRectF(0, 0, view->width(), view->height());
    QRectF r = frame;
    if (clip.x() > r.x()) {
        r.setWidth(r.width() - (clip.x() - r.x()));
        r.moveLeft(clip.x());
    }
    if (r.x() + r.width() > clip.x() + clip.width())
        r.setWidth(clip.x() + clip.width() - r.x());
    return r;
}

void OVLFadeRegionCell::drawWithFrame(QPainter &p, const QRectF &f, const QWidget *view)
{
    // Infinite or NaN values must stop here, since the casts to int64_t further down are undefined
    // for them.
    if (mFadeType == 0 || !std::isfinite(f.x()) || !std::isfinite(f.width()))
        return;
    const QRectF r = restrictedRectInFrame(f, view);
    if (!(r.width() >= 1) || !std::isfinite(r.width()))
        return;
    const uint32_t n = r.width() >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(r.width());
    // The gains of every visible point must fit: a wide fade grows the buffer.
    if (mSamples.size() < n) {
        try {
            mSamples.resize(n);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    // The buffer still holds the previous curve, so each gain starts again at full before the fade
    // is applied.
    std::fill_n(mSamples.data(), n, 1.0f);
    // The fade keeps its whole length and the visible region tells which part of it is wanted. A
    // fade partly scrolled out thus shows a section of its curve instead of a squeezed whole.
    const auto fade = OVLAudioRegion::regionAtIndexWithLength(int64_t(f.x()), int64_t(f.width()));
    const auto visible = OVLAudioRegion::regionAtIndexWithLength(int64_t(r.x()), int64_t(r.width()));
    fade->setFadeType(mFadeType);
    visible->setFadeType(mFadeType);
    OVLAudioEditor::applyFade(*fade, mSamples.data(), n, 1, *visible);

    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setWorldTransform(QTransform(1, 0, 0, -1, 0, view ? view->height() : 0), true);
    // The scale applies before the translation. A path point at y 1 in a rectangle at y 20, 100
    // high, goes to 50 and then to 120, its top edge; y -1 lands on 20.
    const QTransform t = QTransform::fromScale(r.width(), r.height() / 2)
                         * QTransform::fromTranslate(r.x(), r.y() + r.height() / 2);
    // Fade-in curves are built from the right so that the open end is the full-gain side.
    const int32_t type = fade->fadeType();
    const bool highToLow = type == OVLAudioRegion::kCurveLogarithmicIn || type == OVLAudioRegion::kCurveSquareIn
                           || type == OVLAudioRegion::kCurveLinearIn;
    const QPainterPath path = OVLAudioWaveformView::copyPathForSamples(
        mSamples.data(), n, OVLAudioWaveformView::kStyleMirroredOpen, &t, highToLow);
    QPen pen(mFadeColor, 1);
    pen.setCosmetic(true);
    p.strokePath(path, pen);
    p.restore();
}
