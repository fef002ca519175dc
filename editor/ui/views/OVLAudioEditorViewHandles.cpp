// Handles of skipped regions: edges that move a region's start or end, fade handles that change
// its fade length, and fade toggles that cycle the fade type or open the fade-type menu.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"

#include "LocalizedString.h"
#include "UndoManager.h"

#include <QMenu>

#include <algorithm>
#include <cmath>

namespace {
// At 44100 frames per second this gives a grid of 441 frames.
constexpr double kSnapSeconds = 0.01;
constexpr double kMaxFadeSeconds = 15;
constexpr int kMenuDelayMs = 150;

// Alt with horizontal movement makes the drags step the current value by deltaX instead of
// following the pointer. With deltaX at 0, Alt counts as a snap key.
bool fineAdjust(const OVLAudioEditorView::MouseEvent &e)
{
    return (e.modifiers & Qt::AltModifier) && e.deltaX != 0;
}

// Option snaps only when it does not fine-adjust: snapping a fine step to 10 ms would undo it.
bool snapping(const OVLAudioEditorView::MouseEvent &e)
{
    return (e.modifiers & Qt::ShiftModifier) || ((e.modifiers & Qt::AltModifier) && !fineAdjust(e));
}
} // namespace

// Rounds the chosen values to multiples of the interval, counted from frame 0 and not from where
// the drag began. It does not look at neighbours, so callers apply those limits afterwards and a
// limited value may end up off the grid.
void OVLAudioEditorView::snapRegion(OVLAudioRegion &region, double intervalSeconds, double samplesPerSecond,
                                    bool snapIndex, bool snapEnd, bool snapFadeLength)
{
    const double frames = samplesPerSecond * intervalSeconds;
    // An interval shorter than one frame would give a step of 0 and a division by zero in snap.
    // The upper bound keeps the cast to int64_t in range, and isfinite stops NaN, which both
    // comparisons would let through.
    if (!std::isfinite(frames) || frames < 1 || frames > 9.2e18)
        return;
    const int64_t step = int64_t(frames);
    const auto snap = [step](int64_t v) {
        if (v % step == 0)
            return v;
        const int64_t below = (v / step) * step, above = below + step;
        // With a step of 441, 1000 lies between 882 and 1323, and the distances 118 and 323 pick
        // 882. A tie goes up: 720 with a step of 480 becomes 960.
        return v - below < above - v ? below : above;
    };
    if (snapIndex)
        region.setIndex(snap(region.index()));
    if (snapEnd)
        region.setEnd(snap(region.end()));
    // Rounding up can pass INT32_MAX, so the value is limited before the narrowing cast.
    if (snapFadeLength)
        region.setFadeLength(int32_t(std::min<int64_t>(snap(region.fadeLength()), INT32_MAX)));
}

// Starts an edge drag on the first region in list order whose edge is hit, and returns whether the
// press was taken. The mode, edit object and drag offset set here are what editRegion works from.
bool OVLAudioEditorView::deletedControlsMouseDown(const MouseEvent &event)
{
    if (!mEditor)
        return false;
    const QRectF w = waveformRect();
    for (const auto &r : mEditor->skippedRegions()) {
        if (!r->visible() && !r->showBoth())
            continue;
        const HandleRects h = edgeHandleRects(*r);
        const int64_t s = relativeIndexWithAbsoluteIndex(r->index());
        const float xs = viewLocationFromRelativeLocation(s);
        const float xe = viewLocationFromRelativeLocation(s + r->length());
        QString mode;
        // Both handles are tested before both lines, so where a handle covers the other edge's
        // line, the handle wins.
        if (h.leftHandle.contains(event.point))
            mode = QStringLiteral("EditRegionLeft");
        else if (h.rightHandle.contains(event.point))
            mode = QStringLiteral("EditRegionRight");
        else if (h.leftLine.contains(event.point))
            mode = QStringLiteral("EditRegionLeft");
        else if (h.rightLine.contains(event.point))
            mode = QStringLiteral("EditRegionRight");
        if (mode.isEmpty())
            continue;
        const bool left = mode == QLatin1String("EditRegionLeft");
        setEditMode(mode);
        // An edge at x 200 pressed at 203 stores -3, which relativeLocationFromX adds to later
        // pointer positions. Without it the edge would jump to the pointer on the first move.
        mDragOffset = (left ? xs : xe) - float(event.point.x());
        setEditObject(r);
        mEditor->startScrub();
        mEditor->scrubAtLocation(left ? r->index() : r->end());
        if (playingFadeRegion())
            mEditor->stopPlayback();
        updateCaching();
        update();
        mTracking = Tracking::Edge;
        (void)w;
        return true;
    }
    return false;
}

// Moves the dragged edge in a fixed order: pointer or fine step, snap, neighbour limit, fade. The
// neighbour limit therefore overrides the grid. Returns false when the edge was held at a limit,
// and true also when there is nothing to edit.
bool OVLAudioEditorView::editRegion(const MouseEvent &event, const QString &mode)
{
    auto *file = fileEditor();
    const auto r = mEditRegion;
    if (!file || !r)
        return true;
    // Passing true skips over hidden removed regions only, since shown ones already take up room
    // on the timeline.
    const int64_t a = absoluteIndexWithRelativeIndex(relativeLocationFromEvent(event, mDragOffset), true);
    // Read before the edit and the scrubbing, so that a paused playback position can be put back
    // at the end.
    const int64_t p0 = file->relativePlaybackLocation();
    // A ratio of 500 gives 50 frames per unit of deltaX; ratios below 10 still move by one whole
    // frame.
    const double step = std::max(1.0, double(mSampleRatio) / 10.0);
    const double rate = file->samplesPerSecond();
    bool ok = true;
    r->setConsolidateWithPrevRegion(false);
    r->setConsolidateWithNextRegion(false);
    if (mode == QLatin1String("EditRegionLeft")) {
        const auto prev = file->previousRegionRelativeTo(r.get());
        int64_t index = a;
        // end() is the last frame of the region, so the start may go one past it at most. For
        // 1000..1999, a pointer at 2500 gives index 2000, an empty region.
        if (a > r->end()) {
            index = r->end() + 1;
            ok = false;
        }
        if (fineAdjust(event))
            index = int64_t(double(r->index()) + step * event.deltaX);
        r->setIndex(index);
        if (snapping(event))
            snapRegion(*r, kSnapSeconds, rate, true, false, false);
        if (prev) {
            // Tested after the snap, because rounding can push the start back into the previous
            // region.
            if (r->intersects(*prev)) {
                r->setIndex(prev->end() + 1);
                ok = false;
            }
            // Only this region's fade gives way. If prev ends at 999 with fade 200 and this one
            // starts at 1300 with fade 250, the overlap is 1199 - 1050 = 149, and a fade of 101
            // makes the two fades meet at 1199.
            const int64_t overlap = (prev->end() + prev->fadeLength()) - (r->index() - r->fadeLength());
            if (overlap > 0)
                r->setFadeLength(int32_t(std::max<int64_t>(0, r->fadeLength() - overlap)));
        }
        file->scrubAtLocation(r->index());
    } else if (mode == QLatin1String("EditRegionRight")) {
        const auto next = file->nextRegionRelativeTo(r.get());
        int64_t end = a;
        if (a < r->index()) {
            end = r->index() - 1;
            ok = false;
        }
        if (fineAdjust(event))
            end = int64_t(double(r->end()) + step * event.deltaX);
        r->setEnd(end);
        if (snapping(event))
            snapRegion(*r, kSnapSeconds, rate, false, true, false);
        if (next) {
            if (r->intersects(*next)) {
                r->setEnd(next->index() - 1);
                ok = false;
            }
            const int64_t overlap = (r->end() + r->fadeLength()) - (next->index() - next->fadeLength());
            if (overlap > 0)
                r->setFadeLength(int32_t(std::max<int64_t>(0, r->fadeLength() - overlap)));
        }
        // One past the end is the first frame after the region, while the left edge scrubs at the
        // region's own first frame.
        file->scrubAtLocation(r->end() + 1);
    } else {
        return true;
    }
    if (file->isPlaying() && file->isPaused())
        file->setRelativePlaybackLocation(p0);
    updateDelegateRegions();
    waveformEdited();
    return ok;
}

// Starts a fade drag, for regions that are hidden or shown with both sides. As in
// deletedControlsMouseDown, handles win over lines and the first region hit takes the press.
bool OVLAudioEditorView::faderControlsMouseDown(const MouseEvent &event)
{
    if (!mEditor)
        return false;
    for (const auto &r : mEditor->skippedRegions()) {
        if (r->visible() && !r->showBoth())
            continue;
        const HandleRects h = fadeHandleRects(*r);
        bool left;
        if (h.leftHandle.contains(event.point))
            left = true;
        else if (h.rightHandle.contains(event.point))
            left = false;
        else if (h.leftLine.contains(event.point))
            left = true;
        else if (h.rightLine.contains(event.point))
            left = false;
        else
            continue;
        setEditMode(left ? QStringLiteral("EditLeftFader") : QStringLiteral("EditRightFader"));
        // Measured from the centre of the line even when the handle was pressed, because the line
        // marks the fade length that editFade computes.
        mDragOffset = float((left ? h.leftLine : h.rightLine).center().x() - event.point.x());
        setEditObject(r);
        mEditor->startScrub();
        mEditor->scrubAtLocation(left ? r->index() - r->fadeLength() : r->end() + r->fadeLength());
        if (playingFadeRegion())
            mEditor->stopPlayback();
        updateCaching();
        update();
        mTracking = Tracking::Fade;
        return true;
    }
    return false;
}

// Turns the pointer position into a fade length, then shortens it until it clears both neighbours.
// A region has one fade length for both sides, so the tighter side decides. Returns false when the
// result is 0 or the maximum; being stopped by a neighbour alone still returns true.
bool OVLAudioEditorView::editFade(const MouseEvent &event, const QString &mode)
{
    auto *file = fileEditor();
    const auto r = mEditRegion;
    if (!file || !r)
        return true;
    const bool left = mode == QLatin1String("EditLeftFader");
    if (!left && mode != QLatin1String("EditRightFader"))
        return true;
    const int64_t rel = relativeLocationFromEvent(event, mDragOffset);
    const int64_t s = relativeIndexWithAbsoluteIndex(r->index());
    const double rate = file->samplesPerSecond();
    // At 48000 frames per second the longest fade is 720000 frames.
    const int64_t maxFade = int64_t(uint32_t(rate * kMaxFadeSeconds));
    const double step = std::max(1.0, double(mSampleRatio) / 10.0);
    int64_t length;
    // The right fade starts at s when the region takes no room, but after the region's length when
    // both are shown. With s 1000 and length 500, a pointer at 1800 then gives 300. Pointers
    // inside the region give a negative length, which the clamp below turns into 0.
    if (left)
        length = rel > s ? 0 : s - rel;
    else
        length = rel < s ? 0 : rel - s - (r->showBoth() ? r->length() : 0);
    // Moving right shortens a left fade and lengthens a right one, hence the sign.
    if (fineAdjust(event))
        length = int64_t(double(r->fadeLength()) + (left ? -1 : 1) * step * event.deltaX);
    r->setFadeLength(int32_t(std::clamp<int64_t>(length, 0, INT32_MAX)));
    if (snapping(event))
        snapRegion(*r, kSnapSeconds, rate, false, false, true);

    // Read back from the region, because snapping may have changed the length just set.
    const int64_t f = r->fadeLength();
    const auto prev = file->previousRegionRelativeTo(r.get());
    const auto next = file->nextRegionRelativeTo(r.get());
    bool clamped = false;
    int64_t leftLimit = f, rightLimit = f;
    if (prev) {
        const int64_t lp = prev->end() + prev->fadeLength();
        // If prev's fade reaches 1099 and this region starts at 1300, a fade of 300 would begin at
        // 1000, so it is cut to 201. If the neighbour's fade already reaches past the start, the
        // limit is negative and ends as 0.
        if (r->index() - f <= lp) {
            leftLimit = r->index() - lp;
            clamped = true;
        }
    }
    if (next) {
        const int64_t ln = next->index() - next->fadeLength();
        if (ln <= r->end() + f) {
            rightLimit = ln - r->end();
            clamped = true;
        }
    }
    const int64_t fade = std::clamp<int64_t>(std::min({leftLimit, rightLimit, maxFade}), 0, INT32_MAX);
    r->setFadeLength(int32_t(fade));
    waveformEdited();
    file->scrubAtLocation(left ? r->index() - fade : r->end() + fade);
    handleScrolling(float(event.point.x()), fade != 0 && fade < maxFade && !clamped);
    return fade != 0 && fade < maxFade;
}

// Handles press and release on the fade toggles. A press remembers the region and schedules its
// menu; a release on the same region's toggle, with no menu open, moves on to the next fade type
// and previews it.
bool OVLAudioEditorView::faderMouseDown(const MouseEvent &event)
{
    if (!mEditor)
        return false;
    const auto &list = mEditor->skippedRegions();
    if (list.empty())
        return false;
    const auto first = list.front(), last = list.back();
    std::shared_ptr<OVLAudioRegion> hit;
    QRectF hitRect;
    for (const auto &r : list) {
        const bool silenced = r->type() == OVLAudioRegion::kTypeSilenced;
        const bool tail = r == last && r->endRegion();
        const bool head = r == first && r->endRegion();
        const int64_t s = relativeIndexWithAbsoluteIndex(r->index());
        const int64_t t = relativeIndexWithAbsoluteIndex(r->end() + 1);
        QRectF a, b;
        // An end region has a toggle only on its inner side, halfway along the fade, and a
        // silenced region has one on each side. For a start of 5000 and a fade of 1000, the left
        // one sits at 4500.
        if (tail || silenced)
            a = fadeToggleRectAtLocation(s - r->fadeLength() / 2);
        if (head || silenced)
            b = fadeToggleRectAtLocation(t + r->fadeLength() / 2);
        // A hidden region inside the audio collapses to one seam, so it gets a single toggle
        // there.
        if (!r->endRegion() && !silenced && !r->visible())
            a = fadeToggleRectAtLocation(s);
        const bool inA = !a.isNull() && a.contains(event.point);
        const bool inB = !b.isNull() && b.contains(event.point);
        if (inA || inB) {
            hit = r;
            hitRect = inB ? b : a;
            break;
        }
    }
    if (event.type == MouseEvent::LeftUp) {
        // The remembered press is cleared even when the release misses, so it cannot pair with a
        // later release.
        const auto pressed = std::move(mFaderMouseDownRegion);
        mFaderMouseDownRegion.reset();
        if (!hit)
            return false;
        // A menu already open took the release.
        if (hit == pressed && !(mShownPopUpMenu && mShownPopUpMenu->isVisible())) {
            hit->setNextFadeType();
            waveformEdited();
            playFadePreview(hit);
        }
        return true;
    }
    if (!hit)
        return false;
    // Other events over a toggle, such as a drag, drop the press, so the release that follows does
    // not change the fade type.
    if (event.type != MouseEvent::LeftDown && event.type != MouseEvent::RightDown) {
        mFaderMouseDownRegion.reset();
        return true;
    }
    mFaderMouseDownRegion = hit;
    // The slots match the order built in setupContextualMenus. With a single region, the first
    // menu is used.
    QMenu *menu = mFaderPopUpMenus[hit == first ? 0 : hit == last ? 2 : 1];
    for (QAction *item : menu->actions())
        item->setChecked(item->data().toInt() == hit->fadeType());
    // Must come before popUpContextualMenu, which takes the menu's region from mEditRegion.
    setEditObject(hit);
    mHasMouseDownEvent = false;
    const bool now = (event.modifiers & Qt::MetaModifier) || event.type == MouseEvent::RightDown;
    popUpContextualMenu(menu, QPointF(hitRect.x(), hitRect.y() + hitRect.height()), now ? 0 : kMenuDelayMs / 1000.0);
    return true;
}

// Builds one menu each for the first, middle and last regions. It can be called again, since the
// old menus are deleted together with their actions.
void OVLAudioEditorView::setupContextualMenus()
{
    for (QMenu *&old : mFaderPopUpMenus) {
        delete old;
        old = nullptr;
    }
    const struct {
        int type;
        const char *key;
        const char *image;
    } items[] = {{OVLAudioRegion::kFadeNone, "None", "none"},
                 {OVLAudioRegion::kFadeLinear, "Linear", "linear"},
                 {OVLAudioRegion::kFadeSquare, "Exponential", "exponential"},
                 {OVLAudioRegion::kFadeLogarithmic, "Logarithmic", "log"}};
    const char *names[] = {"firstFaderPopUpMenu", "middleFaderPopUpMenu", "lastFaderPopUpMenu"};
    const char *suffixes[] = {"_first", "", "_last"};
    for (int which = 0; which < 3; ++which) {
        auto *menu = new QMenu(this);
        menu->setObjectName(QLatin1String(names[which]));
        for (const auto &i : items) {
            QAction *item = menu->addAction(plat::localizedString(QString::fromLatin1(i.key), QStringLiteral("OVLAudioEditorView")));
            item->setCheckable(true);
            item->setData(i.type);
            // Gives names such as editor_envelope_linear_first; the middle menu has no suffix, and
            // neither does the no-fade image, which all three share.
            const QString name = QStringLiteral("editor_envelope_") + QLatin1String(i.image) +
                                 (i.type == OVLAudioRegion::kFadeNone ? QString() : QLatin1String(suffixes[which]));
            const QPixmap image = mSharedImages ? mSharedImages->enabledImages().value(name) : QPixmap();
            if (!image.isNull())
                item->setIcon(QIcon(image));
            connect(item, &QAction::triggered, this, [this, item] { changeFadeType(item); });
        }
        mFaderPopUpMenus[which] = menu;
    }
}

// Applies the chosen type to the region held since the menu was requested. The local r keeps that
// region alive while the edit object and both remembered regions are cleared, so the preview can
// still use it.
void OVLAudioEditorView::changeFadeType(QAction *item)
{
    if (!item)
        return;
    const int fadeType = item->data().toInt();
    // The region whose toggle opened the menu; the press may have ended since.
    const auto r = mPopUpMenuRegion ? mPopUpMenuRegion : mEditRegion;
    mPopUpMenuRegion.reset();
    if (!r || !mEditor)
        return;
    r->setFadeType(fadeType);
    setEditMode(QString());
    setEditObject(nullptr);
    waveformEdited();
    update();
    mFaderMouseDownRegion.reset();
    mHasMouseDownEvent = false;
    playFadePreview(r);
}

// Plays the region's surroundings so the fade can be heard. It needs an editor; both callers check
// for one.
void OVLAudioEditorView::playFadePreview(const std::shared_ptr<OVLAudioRegion> &r)
{
    const auto &list = mEditor->skippedRegions();
    const bool isFirst = !list.empty() && list.front() == r;
    const bool isLast = !list.empty() && list.back() == r;
    // For 1000..1999 with fade 100 the preview runs from 900 to 2099. The first region starts it
    // at 2000, having nothing before it, and the last ends it at 999.
    const int64_t index = isFirst ? r->end() + 1 : r->index() - r->fadeLength();
    const int64_t end = isLast ? r->index() - 1 : r->end() + r->fadeLength();
    const auto preview = OVLAudioEditorViewRegion::regionAtIndex(std::max<int64_t>(0, index), end,
                                                                 OVLAudioEditorViewRegion::factory());
    mEditor->stopPlayback();
    if (mEditor->playRegion(preview.get(), true) == 0)
        mPlayingFadeRegion = true;
}

// Replaces a pending menu with this one. A delay of 0 opens it before this function returns;
// otherwise the wait leaves time for a quick click to be released first.
void OVLAudioEditorView::popUpContextualMenu(QMenu *menu, const QPointF &location, double delaySeconds)
{
    cancelPopUpContextualMenu();
    mPendingPopUpMenu = menu;
    mPendingPopUpLocation = location;
    mPopUpMenuRegion = mEditRegion;
    if (delaySeconds <= 0) {
        timerPopUpMenu();
        return;
    }
    mPopUpContextualMenuTimer.start(int(std::lround(delaySeconds * 1000)));
}

void OVLAudioEditorView::timerPopUpMenu()
{
    QMenu *menu = mPendingPopUpMenu;
    // Menu, place and region are copied first, because the cancel below clears the pending menu.
    const QPointF at = mPendingPopUpLocation;
    const auto region = mPopUpMenuRegion;
    cancelPopUpContextualMenu();
    if (!menu)
        return;
    mPopUpMenuRegion = region;
    mShownPopUpMenu = menu;
    // The open menu takes the release: the press's gesture ends here.
    if (mGestureOpen) {
        mTracking = Tracking::None;
        mPendingOutcome = Outcome::None;
        mHasMouseDownEvent = false;
        if (mEditor)
            mEditor->endScrub();
        if (mEditor && mEditor->undoManager())
            mEditor->undoManager()->endUndoGrouping();
        // Cleared so that the scrub and the undo group are not ended a second time for the same
        // press.
        mGestureOpen = false;
    }
    // The stored y grows upward and Qt's grows downward: in a view 200 high, y 150 becomes 50.
    menu->popup(mapToGlobal(QPoint(int(at.x()), int(height() - at.y()))));
}

void OVLAudioEditorView::cancelPopUpContextualMenu()
{
    mPopUpContextualMenuTimer.stop();
    mPendingPopUpMenu = nullptr;
}
