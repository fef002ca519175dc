/*
 * Draws a track's waveform as a strip with a scroller knob on it, and turns mouse drags into a
 * value from 0 to 1. The value and the knob's proportion are the shared state: the knob's
 * rectangle is computed from them, and drawing and hit testing both start from that rectangle. A
 * press begins tracking, each drag step updates the value and emits action, and the release ends
 * it; meanwhile values set from outside are ignored. Geometry is in bottom-left coordinates, so
 * mouse positions are converted first and painter paths are flipped.
 */
#include "OVLAudioEditorOverview.h"

#include "OVLAudioEditorView.h"
#include "OVLSharedEditorImages.h"
#include "ViewGeometry.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
float unit(float v)
{
    // NaN compares false with both limits, so clamp alone would not bring it into range.
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}
} // namespace

OVLAudioEditorOverview::OVLAudioEditorOverview(QWidget *parent)
    : OVLAudioWaveformView(parent), mDisabledFillColor(QColor::fromRgbF(0.75f, 0.75f, 0.75f, 0.5f)),
      mEnabledStrokeColor(QColor::fromRgbF(0, 0, 0, 0.5f))
{
    setCellClass<OVLAudioWaveformShaderCell>();
    mLeftBumper = editorImageNamed("editor_overview_scroller_leftbumper");
    mRightBumper = editorImageNamed("editor_overview_scroller_rightbumper");
    mLeftKnobCap = editorImageNamed("editor_overview_knob_leftcap");
    mRightKnobCap = editorImageNamed("editor_overview_knob_rightcap");
    mWaveformBGImage = editorImageNamed("editor_overview_knob_bg");
    mKnobBGImage = mWaveformBGImage;
}

OVLAudioEditorOverview::~OVLAudioEditorOverview() = default;

void OVLAudioEditorOverview::setAudioEditorView(OVLAudioEditorView *view)
{
    mEditorView = view;
}

OVLAudioEditorView *OVLAudioEditorOverview::editorView() const
{
    // The cast is unchecked and relies on setAudioEditorView, which accepts no other type of view.
    // Null stays null.
    return static_cast<OVLAudioEditorView *>(mEditorView.data());
}

void OVLAudioEditorOverview::setSamples(const QList<QByteArray> &tracks)
{
    OVLAudioWaveformView::setSamples(tracks);
    // Every call paints the cells blue again, so other colours have to be set after this one.
    for (const auto &cell : cells())
        cell->setWaveformColor(Qt::blue);
}

void OVLAudioEditorOverview::setEnabledStrokeColor(const QColor &color)
{
    mEnabledStrokeColor = color;
    update();
}

void OVLAudioEditorOverview::setDisabledFillColor(const QColor &color)
{
    mDisabledFillColor = color;
    update();
}

void OVLAudioEditorOverview::setFloatValue(float value, float proportion)
{
    // While the user drags, the knob belongs to the mouse. A listener that answers action by
    // setting the value would otherwise move the knob under the pointer.
    if (mIsTracking)
        return;
    mKnobProportion = unit(proportion);
    setFloatValue(value);
}

void OVLAudioEditorOverview::setFloatValue(float value)
{
    if (mIsTracking)
        return;
    mValue = unit(value);
    update();
}

void OVLAudioEditorOverview::setNeedsTrackingRectUpdate(bool needs)
{
    mNeedsTrackingRectUpdate = needs;
    update();
}

QRectF OVLAudioEditorOverview::waveformRect() const
{
    // A strip of 420 by 44 gives a waveform from x 20, 380 wide and 42 high.
    return boundsBL().adjusted(20, 1, -20, -1);
}

QRectF OVLAudioEditorOverview::knobRect() const
{
    const QRectF r = waveformRect().adjusted(0, -1, 0, 1);
    const double c = mLeftKnobCap.width();
    // The knob is never narrower than its two caps. The value spreads over the width the knob
    // leaves free: with 380 points, a proportion of 0.25 and caps that fit, the knob is 95 wide,
    // and a value of 0.5 puts it at 285 * 0.5 + 20 = 162.5, rounded to 163.
    const double kw = std::max(2 * c, double(mKnobProportion) * r.width());
    return QRectF(std::round((r.width() - kw) * mValue + r.x()), r.y(), std::round(kw), r.height());
}

QRectF OVLAudioEditorOverview::innerKnobRect() const
{
    return knobRect().adjusted(10, 0, -10, 0);
}

QPainterPath OVLAudioEditorOverview::copyEnabledPath() const
{
    QPainterPath path;
    path.addRect(innerKnobRect());
    return path;
}

void OVLAudioEditorOverview::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || mIsTracking) {
        event->ignore();
        return;
    }
    mDragged = false;
    const QRectF k = knobRect();
    const QPointF p = plat::fromBottomLeft(event->position(), height());
    mMouseDownPoint = p;
    // Set before the signals go out, so that listeners already find the strip tracking and cannot
    // set its value.
    mIsTracking = true;
    emit trackingChanged(this);
    if (k.contains(p)) {
        // Remembers where in the knob the pointer took hold, so the knob does not jump when the
        // drag begins.
        mControlHitOffset = p - k.topLeft();
    } else {
        // The knob jumps to centre on the pointer.
        mControlHitOffset = QPointF(k.width() / 2, k.height() / 2);
        // Needs the offset from the line above. For a knob 95 wide, a press at x 300 gives 300 -
        // 20 - 47.5 = 232.5 of 285, a value of about 0.816.
        dragStep(p);
    }
    // dragStep has just set the flag; the jump to the pointer does not count as a drag.
    mDragged = false;
}

void OVLAudioEditorOverview::mouseMoveEvent(QMouseEvent *event)
{
    if (mIsTracking && (event->buttons() & Qt::LeftButton))
        dragStep(plat::fromBottomLeft(event->position(), height()));
}

void OVLAudioEditorOverview::mouseReleaseEvent(QMouseEvent *event)
{
    if (!mIsTracking || event->button() != Qt::LeftButton)
        return;
    // mouseUp runs only for a release inside the strip, and while tracking is still on. Tracking
    // ends in either case.
    if (rect().contains(event->position().toPoint()))
        mouseUp(plat::fromBottomLeft(event->position(), height()));
    setCachesDrawing(true);
    mIsTracking = false;
    emit trackingChanged(this);
}

void OVLAudioEditorOverview::dragStep(const QPointF &p)
{
    const QRectF wf = waveformRect(), k = knobRect();
    const double range = wf.width() - k.width();
    // The inner max keeps the upper limit from falling below the lower one, which clamp does not
    // allow, when the knob is wider than the waveform.
    const double pos = std::clamp(p.x() - wf.x() - mControlHitOffset.x(), 0.0, std::max(0.0, range));
    const float v = range > 0 ? float(pos / range) : 0.0f;
    if (v != mValue) {
        mValue = unit(v);
        update();
    }
    // Sent for each step, even when the value has not changed; the repaint above is saved in that
    // case.
    emit action(this);
    mDragged = true;
}

void OVLAudioEditorOverview::viewWillStartLiveResize()
{
    // Caching goes off before the base class starts the resize and comes back after it has
    // finished.
    setCachesDrawing(false);
    OVLAudioWaveformView::viewWillStartLiveResize();
}

void OVLAudioEditorOverview::viewDidEndLiveResize()
{
    OVLAudioWaveformView::viewDidEndLiveResize();
    setCachesDrawing(true);
}

void OVLAudioEditorOverview::drawWaveformBackgroundInRect(QPainter &p, const QRectF &)
{
    drawImageBL(p, boundsBL(), mWaveformBGImage);
    drawImageBL(p, innerKnobRect(), mKnobBGImage);
}

void OVLAudioEditorOverview::drawRect(QPainter &p, const QRectF &r)
{
    // Later steps paint over earlier ones: waveform, dimming, bumpers, then the knob's caps on
    // top.
    OVLAudioWaveformView::drawRect(p, r);
    drawBGInRect(p, r);
    const QRectF b = boundsBL();
    if (!mLeftBumper.isNull()) {
        const QRectF left(-1, 0, mLeftBumper.width(), b.height());
        if (left.intersects(r))
            drawImageBL(p, left, mLeftBumper);
    }
    if (!mRightBumper.isNull()) {
        const QRectF right(b.x() + b.width() - mRightBumper.width(), 0, mRightBumper.width(), b.height());
        if (right.intersects(r))
            drawImageBL(p, right, mRightBumper);
    }
    drawKnobInRect(p, r);
}

void OVLAudioEditorOverview::drawBGInRect(QPainter &p, const QRectF &r)
{
    const QRectF inner = innerKnobRect();
    // An area wholly inside the knob has nothing to dim and no outline to draw.
    if (inner.contains(r))
        return;
    // Maps y to height - y, so the bottom-left rectangles can be used as they are: at height 44, y
    // 1 becomes 43.
    const QTransform flip(1, 0, 0, -1, 0, height());
    QPainterPath dimmed;
    // With this rule, the part of the waveform that lies in both rectangles is left unfilled, so
    // the dimming spares what is under the knob.
    dimmed.setFillRule(Qt::OddEvenFill);
    dimmed.addRect(waveformRect());
    dimmed.addRect(inner);
    p.save();
    p.setWorldTransform(flip, true);
    if (mDisabledFillColor.isValid())
        p.fillPath(dimmed, mDisabledFillColor);
    QPen pen(mEnabledStrokeColor.isValid() ? mEnabledStrokeColor : p.pen().color(), 1);
    // Keeps the outline one pixel wide under any scaling.
    pen.setCosmetic(true);
    p.strokePath(copyEnabledPath(), pen);
    p.restore();
}

void OVLAudioEditorOverview::drawKnobInRect(QPainter &p, const QRectF &r)
{
    const QRectF k = knobRect();
    if (!k.intersects(r))
        return;
    const QRectF left(k.x(), k.y(), mLeftKnobCap.width(), mLeftKnobCap.height());
    if (!mLeftKnobCap.isNull() && left.intersects(r))
        drawImageBL(p, left, mLeftKnobCap);
    // Aligned to the knob's right edge, so at the minimum width the two caps meet if they are
    // equally wide.
    const QRectF right(k.x() + k.width() - mRightKnobCap.width(), k.y(), mRightKnobCap.width(), mRightKnobCap.height());
    if (!mRightKnobCap.isNull() && right.intersects(r))
        drawImageBL(p, right, mRightKnobCap);
}
