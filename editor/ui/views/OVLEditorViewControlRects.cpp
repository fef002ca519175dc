/*
 * Computes where each control glyph lies, from the view's waveform rectangle and its conversion of
 * relative frames to x. Nothing is cached, so a result holds until the view scrolls, zooms or
 * resizes. Some methods size their glyph from the view's enabled images through imageSize, others
 * from the painter's current images through glyphSize, and nearly all have a fallback size for a
 * missing image. In these bottom-left coordinates y minus a height lies below the waveform, and y
 * plus the waveform's height is its top edge.
 */
#include "OVLEditorViewControlRects.h"

#include "OVLAudioEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewPainter.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace {
// Sizes drawn in place of a missing image.
QSizeF fallbackSize(const QString &name)
{
    // Matching is by prefix, so the left and right variants share one size. The end fade needs its
    // own test because its name does not begin with editor_fade.
    if (name.startsWith(QLatin1String("editor_big_crop")) || name.startsWith(QLatin1String("editor_fade")) ||
        name.startsWith(QLatin1String("editor_end_fade")))
        return {10, 10};
    if (name.startsWith(QLatin1String("editor_envelope")))
        return {10, 20};
    return {5, 5};
}
} // namespace

QSizeF OVLEditorViewControlRects::glyphSize(const OVLSharedEditorImages::Table &table, const QString &name, QSizeF fallback)
{
    // A null pixmap in the table counts as missing. The pixel size is divided by the device pixel
    // ratio to give points: 20 by 20 pixels at ratio 2 is 10 by 10.
    const auto it = table.constFind(name);
    return it != table.constEnd() && !it->isNull() ? QSizeF(it->size()) / it->devicePixelRatio() : fallback;
}

QSizeF OVLEditorViewControlRects::imageSize(const QString &name) const
{
    // QHash and QMap lookups with value() give a null pixmap for an unknown name, so a missing
    // table and a missing image end in the same fallback.
    const QPixmap image = v.sharedImages() ? v.sharedImages()->enabledImages().value(name) : QPixmap();
    return image.isNull() ? fallbackSize(name) : image.deviceIndependentSize();
}

QRectF OVLEditorViewControlRects::fadeToggleRectAtLocation(int64_t relativeFrame) const
{
    // The size comes from the "none" image whatever the fade's type, so the rectangle stays put
    // when the type changes.
    const QSizeF size = imageSize(QStringLiteral("editor_envelope_none"));
    const float x = v.viewLocationFromRelativeLocation(relativeFrame);
    // Rounding up puts the left edge on a whole point: x 100 with a width of 9 gives 95.5, hence
    // 96.
    return QRectF(std::ceil(x - size.width() / 2), v.waveformRect().y(), size.width(), size.height());
}

OVLAudioEditorView::HandleRects OVLEditorViewControlRects::edgeHandleRects(const OVLAudioRegion &r) const
{
    HandleRects out;
    const QRectF w = v.waveformRect();
    // The conditional yields a temporary list, which the const reference keeps alive until the
    // method returns.
    const auto &list = v.audioEditor() ? v.audioEditor()->skippedRegions() : OVLAudioEditor::Regions();
    const int64_t s = v.relativeIndexWithAbsoluteIndex(r.index());
    const float xs = v.viewLocationFromRelativeLocation(s);
    const float xe = v.viewLocationFromRelativeLocation(s + r.length());
    const QSizeF size = imageSize(r.endRegion() ? QStringLiteral("editor_big_crop_left") : QStringLiteral("editor_crop_left"));
    const double hw = size.width(), hh = size.height();
    // Regions are matched by address, so a copy of a list member counts as neither head nor tail.
    // The head end region gets no left handle and the tail one no right handle; those rectangles
    // keep their default value.
    const bool head = r.endRegion() && !list.empty() && list.front().get() == &r;
    const bool tail = r.endRegion() && !list.empty() && list.back().get() == &r;
    if (!head) {
        // An end region's handles lie inside its edges and another region's outside. With edges at
        // 100 and 200 and a handle 10 wide, an end region has 100 to 110 and 190 to 200, the other
        // 90 to 100 and 200 to 210. The grab lines are 10 wide and centred on the edge in both
        // cases.
        out.leftHandle = QRectF(r.endRegion() ? xs : xs - hw, w.y() - hh, hw, hh);
        out.leftLine = QRectF(xs - 5, w.y(), 10, w.height());
    }
    if (!tail) {
        out.rightHandle = QRectF(r.endRegion() ? xe - hw : xe, w.y() - hh, hw, hh);
        out.rightLine = QRectF(xe - 5, w.y(), 10, w.height());
    }
    return out;
}

OVLAudioEditorView::HandleRects OVLEditorViewControlRects::fadeHandleRects(const OVLAudioRegion &r) const
{
    HandleRects out;
    const QRectF w = v.waveformRect();
    const QSizeF size = imageSize(QStringLiteral("editor_fade_left"));
    const int64_t s = v.relativeIndexWithAbsoluteIndex(r.index());
    const float xl = v.viewLocationFromRelativeLocation(s - r.fadeLength());
    // The region's own length counts only when both sides are shown. For s 1000, length 500 and
    // fade length 100 the right handle belongs to frame 1599 with both shown and to 1099
    // otherwise; the left one is at 900 either way.
    const float xr = v.viewLocationFromRelativeLocation(s + (r.showBoth() ? r.length() : 0) + r.fadeLength() - 1);
    out.leftHandle = QRectF(xl - size.width(), w.y() - size.height(), size.width(), size.height());
    out.rightHandle = QRectF(xr, w.y() - size.height(), size.width(), size.height());
    out.leftLine = QRectF(xl - 5, w.y(), 10, w.height());
    out.rightLine = QRectF(xr - 5, w.y(), 10, w.height());
    return out;
}

QRectF OVLEditorViewControlRects::disclosureRect(const OVLAudioRegion &r) const
{
    // Only removed regions inside the file have a triangle. The others get an empty rectangle,
    // which contains no point.
    if (r.type() != OVLAudioRegion::kTypeRemoved || r.endRegion())
        return {};
    const QSizeF size = imageSize(QStringLiteral("disclosure_1"));
    // The longer side makes a square, so a glyph of 9 by 13 gets 13 by 13, centred on the region's
    // start and resting on the waveform's top edge.
    const double s = std::max(size.width(), size.height());
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(r.index()));
    return QRectF(x - s / 2, w.y() + w.height(), s, s);
}

QRectF OVLEditorViewControlRects::healerRect(const OVLAudioRegion &r) const
{
    if (r.endRegion() || !r.visible())
        return {};
    const QSizeF size = imageSize(QStringLiteral("editor_heal"));
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(r.index()) + r.length() / 2);
    // The healer's top stays 20 points under the waveform's top: with the waveform at y 20, 200
    // high, and a glyph 16 high, it spans 184 to 200. healerRectAtLocation repeats these offsets,
    // so change both together.
    return QRectF(x - size.width() / 2 + 1, w.y() + w.height() - size.height() - 20, size.width(), size.height());
}

QRectF OVLEditorViewControlRects::markerTagRect(const OVLAudioMarker &marker) const
{
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(marker.location()));
    const double n = QFontMetricsF(v.font()).horizontalAdvance(marker.name());
    // The width follows the name but never drops below 25: a name 60 wide gives 77, one 5 wide
    // gives 25 instead of 22.
    return QRectF(x - 8, w.y() + w.height() - 20, std::max(n + 17, 25.0), 19);
}

QRectF OVLEditorViewControlRects::markerNameFieldFrame(float x) const
{
    const QRectF w = v.waveformRect();
    QRectF frame(x - 7, w.y() + w.height() - 21, 300, 19);
    // A name field near the right end is shortened rather than moved: with x 700 and the waveform
    // ending at 800 it starts at 693 and keeps 107 of its 300 points.
    if (frame.right() > w.right())
        frame = frame.intersected(w);
    return frame;
}

QRectF OVLEditorViewControlRects::playbackIndicatorRect() const
{
    const QPixmap needle = v.sharedImages() ? v.sharedImages()->enabledImages().value(QStringLiteral("editor_needle_graphite")) : QPixmap();
    // The needle has no fallback size. Callers must expect an empty rectangle when its image or
    // the editor is missing.
    if (needle.isNull() || !v.audioEditor())
        return {};
    const QSizeF size = needle.deviceIndependentSize();
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(v.audioEditor()->playbackLocation()));
    return QRectF(std::ceil(x - size.width() / 2), w.y() + w.height() + 1, size.width(), size.height());
}

QRectF OVLEditorViewControlRects::leftRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), "editor_crop_left", QSizeF(5, 5));
    // The glyph hangs below the waveform and ends one point past x: at x 100 and width 5 it covers
    // 96 to 101. The right glyph starts at x - 1, so both overlap their edge line.
    return QRectF(x - s.width() + 1, v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::rightRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), "editor_crop_right", QSizeF(0, 0));
    return QRectF(x - 1, v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::bigLeftRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), "editor_big_crop_left", QSizeF(10, 10));
    // The big handles point the other way from the small ones: the left one extends to the right
    // of x and the right one to the left, into the end region they belong to.
    return QRectF(x - 1, v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::bigRightRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), "editor_big_crop_right", QSizeF(10, 10));
    return QRectF(x - s.width(), v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::leftFadeControlRectAtLocation(float x, bool end) const
{
    // The end flag changes the image, and with it perhaps the size, but not the placement.
    const QSizeF s = glyphSize(mPainter.currentImages(), end ? "editor_end_fade_left" : "editor_fade_left", QSizeF(10, 10));
    return QRectF(x - s.width() + 1, v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::rightFadeControlRectAtLocation(float x, bool end) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), end ? "editor_end_fade_right" : "editor_fade_right", QSizeF(10, 10));
    return QRectF(x, v.waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::faderToggleControlRectAtLocation(float x, int32_t fadeType, int location) const
{
    const QSizeF s = glyphSize(mPainter.currentImages(), imageNameForFadeType(fadeType, location), QSizeF(10, 20));
    return QRectF(std::ceil(x - s.width() / 2), v.waveformRect().y(), s.width(), s.height());
}

QRectF OVLEditorViewControlRects::healerRectAtLocation(int64_t f) const
{
    const QRectF w = v.waveformRect();
    const QSizeF s = glyphSize(mPainter.currentImages(), "editor_heal", QSizeF(5, 5));
    // The caller passes the frame the healer is centred on, while healerRect works out the
    // region's middle itself.
    return QRectF(v.viewLocationFromRelativeLocation(f) - s.width() / 2 + 1, w.y() + w.height() - s.height() - 20,
                  s.width(), s.height());
}

QRectF OVLEditorViewControlRects::disclosureRectAtLocation(float x) const
{
    const QRectF w = v.waveformRect();
    const QSizeF s = glyphSize(mPainter.currentImages(), "disclosure_1", QSizeF(5, 5));
    // Here x is the glyph's left edge and not its centre, and the glyph floats 1.5 points above
    // the waveform.
    return QRectF(x, w.y() + w.height() + 1.5, s.width(), s.height());
}

QString OVLEditorViewControlRects::imageNameForFadeType(int32_t fadeType, int location)
{
    // The three curve types leave the switch to share the naming below. The "none" image has no
    // first or last variant, so it returns at once whatever the location.
    switch (fadeType) {
    case OVLAudioRegion::kFadeNone: return QStringLiteral("editor_envelope_none");
    case OVLAudioRegion::kFadeLogarithmic: break;
    case OVLAudioRegion::kFadeSquare: break;
    case OVLAudioRegion::kFadeLinear: break;
    default: return QString();
    }
    const QString base = fadeType == OVLAudioRegion::kFadeLogarithmic ? QStringLiteral("editor_envelope_log")
                         : fadeType == OVLAudioRegion::kFadeSquare    ? QStringLiteral("editor_envelope_exponential")
                                                                      : QStringLiteral("editor_envelope_linear");
    // The sign of the location picks the variant: a linear fade at -1 gives
    // editor_envelope_linear_first, at 0 the bare name and at 1 editor_envelope_linear_last.
    return location < 0 ? base + "_first" : location > 0 ? base + "_last" : base;
}

QString OVLEditorViewControlRects::disclosureImageName(float d)
{
    // Openness 0.75 to 0.95 shows the third image: the second is never used.
    static const struct {
        float above;
        int image;
    } ladder[] = {{0.75f, 3}, {0.65f, 4}, {0.55f, 5}, {0.45f, 6}, {0.35f, 7}, {0.25f, 8}, {0.15f, 9}, {0.05f, 10}};
    if (d >= 0.95f)
        return QStringLiteral("disclosure_1");
    // The thresholds must stay in descending order, because the first one exceeded decides. An
    // openness of 0.5 fails 0.75, 0.65 and 0.55, exceeds 0.45 and shows image 6; 0.05 or less
    // exceeds none and shows image 11.
    for (const auto &step : ladder)
        if (d > step.above)
            return QStringLiteral("disclosure_%1").arg(step.image);
    return QStringLiteral("disclosure_11");
}
