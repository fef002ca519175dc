/*
 * Builds two ordered lists, cursor shapes and tooltip keys, and answers which one applies at a
 * point. Order carries meaning: the lookups search from the end, so an area added later covers an
 * earlier one. resetCursorRects starts from empty lists and works through the skipped regions; for
 * each, the toggles and healer come first, because the edge and fade areas are then trimmed
 * against them. The healer areas reported by the drawing are kept in a separate list and appended
 * at the end of a full rebuild.
 */
#include "OVLEditorViewCursorAreas.h"

#include "OVLAudioEditor.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewControlRects.h"

#include <algorithm>

namespace {
using Rects = OVLEditorViewControlRects;
} // namespace

void OVLEditorViewCursorAreas::addCursorRect(const QRectF &rect, Qt::CursorShape shape)
{
    // Cursor areas are cut to the waveform and dropped when nothing is left. Tooltip areas are
    // stored uncut, since many of their glyphs lie above or below the waveform.
    const QRectF inside = rect.intersected(v.waveformRect());
    if (inside.width() > 0 && inside.height() > 0)
        mCursorAreas.append({inside, shape});
}

void OVLEditorViewCursorAreas::resetCursorRects()
{
    // Clearing comes before the early returns, so that loading or playing leaves no areas from the
    // previous state.
    mCursorAreas.clear();
    mTooltipAreas.clear();
    const auto &editor = v.audioEditor();
    if (!editor || editor->isLoading() || !v.hasVisibleSpan())
        return;
    const QRectF inner = v.waveformRect().adjusted(1, 1, -1, -1);
    if (v.isPlaying() && !v.isPaused())
        return;
    // Added first, so that it shows just where no later area lies.
    addCursorRect(v.waveformRect(), Qt::IBeamCursor);
    for (const auto &region : editor->skippedRegions())
        if (region)
            addCursorRectForRegion(region, inner);
    const QRectF needle = v.playbackIndicatorRect();
    if (!needle.isEmpty())
        mTooltipAreas.append({needle, QStringLiteral("playbackNeedleTooltip")});
    // The healers' areas from the last redraw go on top.
    mCursorAreas.append(mHealerCursorAreas);
}

// What the steps of one region's areas share: its roles and frames, and the toggles and healer
// found first, which the edge and fade areas stop short of.
struct OVLEditorViewCursorAreas::RegionAreas {
    // The head and tail flags say where the region stands in the list and not whether it is an end
    // region, so users combine them with the end flag. The band is one point shorter than inner at
    // both ends: a waveform from 20 to 220 gives inner 21 to 219 and band 22 to 218.
    RegionAreas(const OVLAudioRegion &region, const OVLAudioEditor::Regions &list, const QRectF &inner)
        : g(region), head(!list.empty() && list.front().get() == &region),
          tail(!list.empty() && list.back().get() == &region), end(region.endRegion()),
          silenced(region.type() == OVLAudioRegion::kTypeSilenced), expanded(region.visible()),
          n(region.length()), f(region.fadeLength()), inner(inner), band(inner.adjusted(0, 1, 0, -1))
    {
    }

    // Edge areas stop short of the toggles below them and the healer above them.
    QRectF trim(QRectF e) const
    {
        // Toggles sit at the bottom, so the area's lower edge moves up and its top stays: 22 to
        // 218 against a toggle reaching 42 becomes 42.5 to 218.
        for (const QRectF &t : toggles)
            if (Rects::meets(e, t)) {
                const double keepTop = Rects::top(e);
                e.setY(Rects::top(t) + 0.5);
                e.setHeight(keepTop - e.y());
            }
        // Must follow the toggles, because the new height is measured from the raised lower edge.
        // A healer starting at 184 then makes the area end at 183.
        if (!healer.isEmpty() && Rects::meets(e, healer))
            e.setHeight(healer.y() - 1 - e.y());
        return e;
    }

    // A reference, so the region has to outlive this struct; the caller's shared pointer sees to
    // that during the call.
    const OVLAudioRegion &g;
    bool head, tail, end, silenced, expanded;
    // The first relative frame, the length and the fade length.
    int64_t s = 0, n, f;
    QRectF inner, band;
    QList<QRectF> toggles;
    QRectF healer;
};

void OVLEditorViewCursorAreas::addCursorRectForRegion(const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &inner)
{
    RegionAreas k(*gp, v.audioEditor()->skippedRegions(), inner);
    // Set before any step runs, since the positions in the toggle, edge and tooltip steps are
    // computed from it.
    k.s = v.relativeIndexWithAbsoluteIndex(k.g.index());
    addToggleAndHealerAreas(k);
    if (k.end || k.expanded)
        addEdgeAreas(k);
    if (k.end || !k.expanded || k.g.showBoth())
        addFadeAreas(k);
    if (!k.end && !k.g.showBoth())
        mTooltipAreas.append({v.disclosureRectAtLocation(v.viewLocationFromRelativeLocation(k.s)),
                              k.expanded ? QStringLiteral("disclosureOpenTooltip") : QStringLiteral("disclosureClosedTooltip")});
}

void OVLEditorViewCursorAreas::addArrowWithTooltip(const QRectF &rect, const QString &key)
{
    addCursorRect(rect, Qt::ArrowCursor);
    mTooltipAreas.append({rect, key});
}

void OVLEditorViewCursorAreas::addToggleAndHealerAreas(RegionAreas &k)
{
    const auto toggleAt = [&](int64_t frame) {
        QRectF r = v.fadeToggleRectAtLocation(frame);
        // Puts the toggle at the height where the band begins, replacing the view's own y, so that
        // it overlaps the edge areas and trim can see it.
        r.moveTop(k.inner.y() + 1);
        return r;
    };
    const auto toggle = [&](int64_t frame, const QString &key) {
        k.toggles << toggleAt(frame);
        addArrowWithTooltip(k.toggles.last(), key);
    };
    // A toggle sits in the middle of its fade: a region at 1000 with length 500 and fade length
    // 100 has them at 950 and 1550. An end region has one, on the side facing the audio that is
    // kept; a silenced region has both.
    if ((k.tail && k.end) || k.silenced)
        toggle(k.s - k.f / 2, QStringLiteral("leftFadeToggleTooltip"));
    if ((k.head && k.end) || k.silenced)
        toggle(k.s + k.n + k.f / 2, QStringLiteral("rightFadeToggleTooltip"));
    // A closed removed region takes a single toggle at its start, where the two sides meet.
    if (!k.end && k.g.type() == OVLAudioRegion::kTypeRemoved && !k.expanded)
        toggle(k.s, QStringLiteral("leftFadeToggleTooltip"));
    if (!k.end && (k.expanded || k.g.showBoth() || k.silenced)) {
        k.healer = v.healerRectAtLocation(k.s + k.n / 2);
        k.healer.setHeight(k.healer.height() - 1);
        addArrowWithTooltip(k.healer, QStringLiteral("healerTooltip"));
    }
}

void OVLEditorViewCursorAreas::addEdgeAreas(const RegionAreas &k)
{
    const float x0 = v.viewLocationFromRelativeLocation(k.s), x1 = v.viewLocationFromRelativeLocation(k.s + k.n);
    const QRectF e = k.trim(QRectF(x0 - 5, k.band.y(), 10, k.band.height()));
    const Qt::CursorShape shape = k.end ? Qt::OpenHandCursor : Qt::SizeHorCursor;
    addCursorRect(e, shape);
    // The right area reuses the trimmed span of the left one, so both end level.
    addCursorRect(QRectF(x1 - 5, e.y(), 10, e.height()), shape);
    if (k.end) {
        if (k.tail)
            mTooltipAreas.append({v.bigLeftRegionControlRectAtLocation(x0), QStringLiteral("mainLeftDeletedControlTooltip")});
        if (k.head)
            mTooltipAreas.append({v.bigRightRegionControlRectAtLocation(x1), QStringLiteral("mainRightDeletedControlTooltip")});
    } else {
        mTooltipAreas.append({v.leftRegionControlRectAtLocation(x0), QStringLiteral("leftDeletedControlTooltip")});
        mTooltipAreas.append({v.rightRegionControlRectAtLocation(x1), QStringLiteral("rightDeletedControlTooltip")});
    }
}

void OVLEditorViewCursorAreas::addFadeAreas(const RegionAreas &k)
{
    const int64_t fs = v.relativeIndexWithAbsoluteIndex(k.g.index() - k.f);
    const int64_t fe = v.relativeIndexWithAbsoluteIndex(k.g.end() + k.f);
    const float xs = v.viewLocationFromRelativeLocation(fs), xe = v.viewLocationFromRelativeLocation(fe);
    const QRectF first = k.trim(QRectF(xs - 5, k.band.y(), 10, k.band.height()));
    addCursorRect(first, Qt::SizeHorCursor);
    // Starts from the first area's trimmed span and is trimmed again, so it also avoids whatever
    // meets its own side.
    addCursorRect(k.trim(QRectF(xe - 5, first.y(), 10, first.height())), Qt::SizeHorCursor);
    mTooltipAreas.append({v.leftFadeControlRectAtLocation(xs, k.end),
                          k.end ? QStringLiteral("mainLeftFadeControlTooltip") : QStringLiteral("leftFadeControlTooltip")});
    mTooltipAreas.append({v.rightFadeControlRectAtLocation(xe, k.end),
                          k.end ? QStringLiteral("mainRightFadeControlTooltip") : QStringLiteral("rightFadeControlTooltip")});
}

Qt::CursorShape OVLEditorViewCursorAreas::cursorAtPoint(const QPointF &point) const
{
    // Searched backwards to honour the order of adding: a healer's arrow is found before the
    // I-beam beneath it.
    for (auto it = mCursorAreas.crbegin(); it != mCursorAreas.crend(); ++it)
        if (it->rect.contains(point))
            return it->shape;
    return Qt::ArrowCursor;
}

QString OVLEditorViewCursorAreas::tooltipKeyAtPoint(const QPointF &point) const
{
    for (auto it = mTooltipAreas.crbegin(); it != mTooltipAreas.crend(); ++it)
        if (it->rect.contains(point))
            return it->key;
    return QString();
}
