#include "OVLEditorViewCursorAreas.h"

#include "OVLAudioEditor.h"
#include "OVLAudioRegion.h"

#include <algorithm>

namespace {
bool meets(const QRectF &a, const QRectF &b)
{
    return a.width() > 0 && a.height() > 0 && b.width() > 0 && b.height() > 0 && a.intersects(b);
}

double top(const QRectF &r)
{
    return r.y() + r.height();
}
} // namespace

void OVLEditorViewCursorAreas::addCursorRect(const QRectF &rect, Qt::CursorShape shape)
{
    const QRectF inside = rect.intersected(v.waveformRect());
    if (inside.width() > 0 && inside.height() > 0)
        mCursorAreas.append({inside, shape});
}

void OVLEditorViewCursorAreas::resetCursorRects()
{
    mCursorAreas.clear();
    mTooltipAreas.clear();
    const auto &editor = v.audioEditor();
    if (!editor || editor->isLoading() || !v.hasVisibleSpan())
        return;
    const QRectF inner = v.waveformRect().adjusted(1, 1, -1, -1);
    if (v.isPlaying() && !v.isPaused())
        return;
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

void OVLEditorViewCursorAreas::addCursorRectForRegion(const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &inner)
{
    const OVLAudioRegion &g = *gp;
    const auto &list = v.audioEditor()->skippedRegions();
    const bool head = !list.empty() && list.front() == gp;
    const bool tail = !list.empty() && list.back() == gp;
    const bool end = g.endRegion();
    const bool silenced = g.type() == OVLAudioRegion::kTypeSilenced;
    const bool expanded = g.visible();
    const int64_t s = v.relativeIndexWithAbsoluteIndex(g.index());
    const int64_t n = g.length();
    const int64_t f = g.fadeLength();
    const int64_t fs = v.relativeIndexWithAbsoluteIndex(g.index() - f);
    const int64_t fe = v.relativeIndexWithAbsoluteIndex(g.end() + f);
    const auto toggleAt = [&](int64_t frame) {
        QRectF r = v.fadeToggleRectAtLocation(frame);
        r.moveTop(inner.y() + 1);
        return r;
    };
    const auto both = [&](const QRectF &r, Qt::CursorShape shape, const QString &key) {
        addCursorRect(r, shape);
        mTooltipAreas.append({r, key});
    };

    QList<QRectF> toggles;
    if ((tail && end) || silenced) {
        toggles << toggleAt(s - f / 2);
        both(toggles.last(), Qt::ArrowCursor, QStringLiteral("leftFadeToggleTooltip"));
    }
    if ((head && end) || silenced) {
        toggles << toggleAt(s + n + f / 2);
        both(toggles.last(), Qt::ArrowCursor, QStringLiteral("rightFadeToggleTooltip"));
    }
    if (!end && g.type() == OVLAudioRegion::kTypeRemoved && !expanded) {
        toggles << toggleAt(s);
        both(toggles.last(), Qt::ArrowCursor, QStringLiteral("leftFadeToggleTooltip"));
    }
    QRectF healer;
    if (!end && (expanded || g.showBoth() || silenced)) {
        healer = v.healerRectAtLocation(s + n / 2);
        healer.setHeight(healer.height() - 1);
        both(healer, Qt::ArrowCursor, QStringLiteral("healerTooltip"));
    }
    const QRectF j = inner.adjusted(0, 1, 0, -1);
    // Edge areas stop short of the toggles below them and the healer above them.
    const auto trim = [&](QRectF e) {
        for (const QRectF &t : std::as_const(toggles))
            if (meets(e, t)) {
                const double keepTop = top(e);
                e.setY(top(t) + 0.5);
                e.setHeight(keepTop - e.y());
            }
        if (!healer.isEmpty() && meets(e, healer))
            e.setHeight(healer.y() - 1 - e.y());
        return e;
    };
    if (end || expanded) {
        const float x0 = v.viewLocationFromRelativeLocation(s), x1 = v.viewLocationFromRelativeLocation(s + n);
        const QRectF e = trim(QRectF(x0 - 5, j.y(), 10, j.height()));
        const Qt::CursorShape shape = end ? Qt::OpenHandCursor : Qt::SizeHorCursor;
        addCursorRect(e, shape);
        addCursorRect(QRectF(x1 - 5, e.y(), 10, e.height()), shape);
        if (end) {
            if (tail)
                mTooltipAreas.append({v.bigLeftRegionControlRectAtLocation(x0), QStringLiteral("mainLeftDeletedControlTooltip")});
            if (head)
                mTooltipAreas.append({v.bigRightRegionControlRectAtLocation(x1), QStringLiteral("mainRightDeletedControlTooltip")});
        } else {
            mTooltipAreas.append({v.leftRegionControlRectAtLocation(x0), QStringLiteral("leftDeletedControlTooltip")});
            mTooltipAreas.append({v.rightRegionControlRectAtLocation(x1), QStringLiteral("rightDeletedControlTooltip")});
        }
    }
    if (end || !expanded || g.showBoth()) {
        const float xs = v.viewLocationFromRelativeLocation(fs), xe = v.viewLocationFromRelativeLocation(fe);
        const QRectF first = trim(QRectF(xs - 5, j.y(), 10, j.height()));
        addCursorRect(first, Qt::SizeHorCursor);
        addCursorRect(trim(QRectF(xe - 5, first.y(), 10, first.height())), Qt::SizeHorCursor);
        mTooltipAreas.append({v.leftFadeControlRectAtLocation(xs, end),
                              end ? QStringLiteral("mainLeftFadeControlTooltip") : QStringLiteral("leftFadeControlTooltip")});
        mTooltipAreas.append({v.rightFadeControlRectAtLocation(xe, end), end ? QStringLiteral("mainRightFadeControlTooltip")
                                                                           : QStringLiteral("rightFadeControlTooltip")});
    }
    if (!end && !g.showBoth())
        mTooltipAreas.append({v.disclosureRectAtLocation(v.viewLocationFromRelativeLocation(s)),
                              expanded ? QStringLiteral("disclosureOpenTooltip") : QStringLiteral("disclosureClosedTooltip")});
}

Qt::CursorShape OVLEditorViewCursorAreas::cursorAtPoint(const QPointF &point) const
{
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
