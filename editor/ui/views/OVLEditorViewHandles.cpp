/*
 * Turns presses, drags and releases on the editor view's controls into edits of the selection,
 * playback location, markers, skipped regions and their fades. A press is hit-tested against
 * rectangles from the view; the draggable handles then leave the edit mode, the edit object and a
 * drag offset behind and call track(), and the following moves read that state back. Pointer
 * positions become relative frames on the view's time axis, then absolute frames where the audio
 * itself is addressed. Edits are applied live during the drag, usually with scrubbing and a
 * delegate update. The fade toggles work apart from this: they take press and release in one
 * method and share a delayed menu, whose choice arrives after the gesture has ended.
 */
#include "OVLEditorViewHandles.h"

#include "OVLAudioEditor.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"

#include "LocalizedString.h"
#include "UndoManager.h"

#include <QMenu>

#include <algorithm>
#include <cmath>

namespace {
// Grid for snapped drags: at 44100 samples per second this is 441 frames.
constexpr double kSnapSeconds = 0.01;
// Upper bound for a dragged fade: at 44100 samples per second, 661500 frames.
constexpr double kMaxFadeSeconds = 15;
// How long a left press on a fade toggle waits for its menu. A release before that steps to the
// next fade type instead.
constexpr int kMenuDelayMs = 150;

bool fineAdjust(const OVLAudioEditorView::MouseEvent &e)
{
    // Without horizontal movement there is nothing to step by, so Option alone falls through to
    // snapping.
    return (e.modifiers & Qt::AltModifier) && e.deltaX != 0;
}

// Option snaps only when it does not fine-adjust: snapping a fine step to 10 ms would undo it.
bool snapping(const OVLAudioEditorView::MouseEvent &e)
{
    // Shift snaps whether or not Option is held as well.
    return (e.modifiers & Qt::ShiftModifier) || ((e.modifiers & Qt::AltModifier) && !fineAdjust(e));
}

// Which side's handle, else line, lies under the point; the handles win over the lines.
bool sideAt(const OVLAudioEditorView::HandleRects &h, const QPointF &point, bool *left)
{
    // Writes the side only on a hit, so a caller may read it only after a true result.
    for (const auto &[rect, isLeft] : {std::pair{h.leftHandle, true}, {h.rightHandle, false}, {h.leftLine, true},
                                      {h.rightLine, false}}) {
        if (rect.contains(point)) {
            *left = isLeft;
            return true;
        }
    }
    return false;
}

// Frames a fine adjustment moves per point: a tenth of a display sample, at least one.
double fineStep(const OVLAudioEditorView &view)
{
    // With a sample ratio of 250 a drag of 2 points moves 50 frames; at a ratio of 10 or less each
    // point moves one whole frame.
    return std::max(1.0, double(view.sampleRatio()) / 10.0);
}
} // namespace

// Rounds the chosen fields of the region to the nearest multiple of the interval, in place.
// Neighbours are not looked at, so callers clamp against them afterwards.
void OVLAudioEditorView::snapRegion(OVLAudioRegion &region, double intervalSeconds, double samplesPerSecond,
                                    bool snapIndex, bool snapEnd, bool snapFadeLength)
{
    const double frames = samplesPerSecond * intervalSeconds;
    // A step below one frame would become 0 and make the modulo below divide by zero. The upper
    // bound keeps the conversion to int64_t in range.
    if (!std::isfinite(frames) || frames < 1 || frames > 9.2e18)
        return;
    const int64_t step = int64_t(frames);
    const auto snap = [step](int64_t v) {
        // Values on the grid stay put. With a step of 441, 1000 lies between 882 and 1323, at
        // distances 118 and 323, and becomes 882. An exact tie goes up.
        if (v % step == 0)
            return v;
        const int64_t below = (v / step) * step, above = below + step;
        return v - below < above - v ? below : above;
    };
    if (snapIndex)
        region.setIndex(snap(region.index()));
    if (snapEnd)
        region.setEnd(snap(region.end()));
    // Rounding up can pass the 32-bit range of a fade length, so the limit is applied before
    // narrowing.
    if (snapFadeLength)
        region.setFadeLength(int32_t(std::min<int64_t>(snap(region.fadeLength()), INT32_MAX)));
}

// ---- selection ------------------------------------------------------------------------------------

bool OVLSelectionHandle::press(const MouseEvent &event)
{
    // Takes any press, which is why it has to come after the other handles. A plain press sets the
    // anchor for a new selection and leaves the present one until the first move; Shift adjusts
    // the present one at once.
    v.setEditMode(QStringLiteral("EditSelection"));
    if (event.modifiers & Qt::ShiftModifier) {
        mAddToSelectedRegion = true;
        v.setEditObject(v.selectedRegion());
        // Scrubbing has to be started first, because editSelection() already scrubs at the pressed
        // frame.
        v.audioEditor()->startScrub();
        editSelection(event);
    } else {
        mAddToSelectedRegion = false;
        mSelectBegin = v.relativeLocationFromEvent(event, 0);
        v.setEditObject(nullptr);
        v.audioEditor()->startScrub();
    }
    g.track(*this);
    return true;
}

void OVLSelectionHandle::move(const MouseEvent &event)
{
    const bool ok = editSelection(event);
    g.handleScrolling(float(event.point.x()), ok);
    // Within a point of the press the gesture still counts as a click.
    if (std::fabs(event.point.x() - g.pressEvent().point.x()) > 1)
        g.setHasMouseDownEvent(false);
}

// Rebuilds the selection between anchor and pointer on each move, or shifts one edge of the
// present selection after a Shift press. It returns true in all cases, so the edit itself never
// holds back scrolling.
bool OVLSelectionHandle::editSelection(const MouseEvent &event)
{
    if (!v.audioEditor())
        return true;
    const int64_t r = v.relativeLocationFromEvent(event, 0);
    const int64_t b = mSelectBegin;
    const auto existing = v.selectedRegion();
    std::shared_ptr<OVLAudioRegion> selection;
    // Dragging from frame 1000 back to 400 gives 400 to 1000. With the pointer on the anchor no
    // region is made, which clears the selection.
    if (r != b)
        selection = OVLAudioEditorViewRegion::regionAtIndex(std::min(r, b), std::max(r, b), OVLAudioEditorViewRegion::factory());
    // A drag beyond the end of the visible audio is cut at its last frame.
    if (selection)
        if (const auto total = v.audioEditor()->totalRegionVisible(true); total && selection->end() > total->end())
            selection->setEnd(total->end());
    // The region built above is dropped here. The edge on the pointer's side of the midpoint
    // follows it: with a midpoint of 300, frame 250 moves the start and 350 the end, so crossing
    // the middle switches edges. Without a selection there is nothing to extend and none is made.
    if (mAddToSelectedRegion) {
        selection = existing;
        if (selection) {
            if (r < selection->midPoint())
                selection->setIndex(r);
            else
                selection->setEnd(r);
        }
    }
    v.setSelectedRegion(selection);
    v.update();
    v.audioEditor()->scrubAtLocation(v.absoluteIndexWithRelativeIndex(r, true));
    // The scrub follows the pointer, but playback is set to the start of the selection, or to the
    // pointer when there is none.
    const int64_t start = selection ? selection->index() : r;
    v.audioEditor()->setPlaybackLocation(v.absoluteIndexWithRelativeIndex(start, true));
    v.updateDelegatePlaybackLocation();
    if (v.delegate())
        v.delegate()->durationChanged(&v);
    return true;
}

// ---- playback needle ------------------------------------------------------------------------------

bool OVLNeedleHandle::press(const MouseEvent &event)
{
    const QRectF needle = v.playbackIndicatorRect();
    if (!v.audioEditor() || needle.isNull())
        return false;
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(v.audioEditor()->playbackLocation()));
    // The hit area sits just above the waveform, since y grows upward in this view, and is centred
    // one point right of the playback position.
    const QRectF hit(x - needle.width() / 2 + 1, w.y() + w.height() + 1, needle.width(), needle.height());
    if (!hit.contains(event.point))
        return false;
    v.setEditMode(QStringLiteral("EditPlaybackLocation"));
    // Keeps the distance from the pointer to the needle's centre. A press at 98 on a needle
    // centred at 101 stores 3, so the needle need not jump under the pointer.
    g.setDragOffset(x + 1 - float(event.point.x()));
    v.update();
    v.audioEditor()->startScrub();
    // The press sounds the present location without changing it; only a drag moves it.
    v.audioEditor()->scrubAtLocation(v.audioEditor()->playbackLocation());
    g.track(*this);
    return true;
}

void OVLNeedleHandle::move(const MouseEvent &event)
{
    editPlaybackLocation(event);
    g.handleScrolling(float(event.point.x()), true);
}

bool OVLNeedleHandle::editPlaybackLocation(const MouseEvent &event)
{
    if (!v.audioEditor())
        return true;
    const int64_t r = v.relativeLocationFromEvent(event, g.dragOffset());
    int64_t a = v.absoluteIndexWithRelativeIndex(r, true);
    const auto &list = v.audioEditor()->skippedRegions();
    // Out of any run of skipped regions, to the frame after it; never onto the tail.
    for (const auto &region : list)
        if (region->containsLocation(a))
            a = region->end() + 1;
    if (!list.empty() && a >= list.back()->index())
        a = list.back()->index() - 1;
    // A last region that starts at frame 0 would give -1 above, so the floor has to come after
    // that step.
    a = std::max<int64_t>(0, a);
    // While a selected view is playing, the location moves under the running playback and the
    // selection stays. Otherwise the selection is dropped and the new frame is scrubbed.
    if (v.isSelected() && v.playingUnpaused()) {
        v.audioEditor()->setPlaybackLocation(a);
    } else {
        v.setSelectedRegion(nullptr);
        v.audioEditor()->setPlaybackLocation(a);
        v.audioEditor()->scrubAtLocation(a);
    }
    // Uses the frame under the pointer, not the one corrected for skipped regions.
    v.setPointOfInterest(r);
    v.updateDelegatePlaybackLocation();
    v.update();
    return true;
}

// ---- markers --------------------------------------------------------------------------------------

bool OVLMarkerHandle::press(const MouseEvent &event)
{
    auto *file = v.fileEditor();
    if (!file)
        return false;
    const int c = event.clickCount;
    std::shared_ptr<OVLAudioMarker> hit;
    const auto markers = file->markers();
    for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        // Runs before the hit test, so a plain single press that reaches this handle deselects the
        // markers even when it hits none. Shift keeps the others selected.
        if (c == 1 && !(event.modifiers & Qt::ShiftModifier))
            file->clearSelectedMarkers();
        if (v.markerTagRect(**it).contains(event.point)) {
            hit = *it;
            break;
        }
    }
    if (!hit)
        return false;
    // A single press selects the marker and is the one case that tracks drags. A double press
    // opens the name field if the marker is selected, which the first press of the pair has done.
    // Other presses set the name mode without opening the field.
    if (c == 1) {
        v.setSelectedRegion(nullptr);
        v.update();
        hit->setSelected(true);
        // Held in the handle itself rather than in the machine's drag offset; move() applies it to
        // the pointer.
        mMarkerDragOffset = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(hit->location())) -
                            float(event.point.x());
        // Drawn last and hit first. Only the order changes, so nothing is left to undo.
        file->bringMarkerToFront(hit);
        v.updateDelegateMarkers();
        v.setEditMode(QStringLiteral("EditMarkerPosition"));
        v.setEditObject(hit);
        file->startScrub();
        file->scrubAtLocation(hit->location());
        g.track(*this);
    } else if (c == 2 && hit->selected()) {
        v.setEditObject(hit);
        v.setEditMode(QStringLiteral("EditMarkerName"));
        v.openMarkerNameField(hit);
    } else {
        v.setEditObject(hit);
        v.setEditMode(QStringLiteral("EditMarkerName"));
    }
    return true;
}

void OVLMarkerHandle::move(const MouseEvent &event)
{
    const auto &marker = v.editMarker();
    if (!v.audioEditor() || !marker)
        return;
    int64_t a = v.absoluteIndexWithRelativeIndex(v.relativeLocationFromEvent(event, mMarkerDragOffset), true);
    // A fine step starts from the marker's present location and ignores where the pointer is.
    if (fineAdjust(event))
        a = int64_t(double(marker->location()) + fineStep(v) * event.deltaX);
    // The inner maximum keeps the upper bound from falling below 0, since std::clamp is undefined
    // when its bounds are reversed.
    if (const auto total = v.audioEditor()->absoluteTotalRegion())
        a = std::clamp<int64_t>(a, 0, std::max<int64_t>(0, total->end()));
    marker->setLocation(a);
    v.audioEditor()->scrubAtLocation(a);
    v.updateDelegateMarkers();
    v.update();
    g.handleScrolling(float(event.point.x()), true);
}

// ---- region edges and fades ------------------------------------------------------------------------

void OVLRegionHandle::grab(const std::shared_ptr<OVLAudioRegion> &region, const QString &mode, float offset,
                           int64_t scrubFrame)
{
    // Common start of edge and fade drags. The caller must have checked the audio editor. Mode,
    // object and offset are all set before track(), because the moves find out from them what to
    // change.
    v.setEditMode(mode);
    g.setDragOffset(offset);
    v.setEditObject(region);
    v.audioEditor()->startScrub();
    v.audioEditor()->scrubAtLocation(scrubFrame);
    // A preview still playing from a fade toggle would run on over the scrubbing.
    if (g.playingFadeRegion())
        v.audioEditor()->stopPlayback();
    v.updateCaching();
    v.update();
    g.track(*this);
}

// ---- region edges ---------------------------------------------------------------------------------

bool OVLRegionEdgeHandle::press(const MouseEvent &event)
{
    if (!v.audioEditor())
        return false;
    for (const auto &r : v.audioEditor()->skippedRegions()) {
        // Collapsed regions offer no edges. The fade handle has the opposite test, so a region
        // that shows both offers edges and fades.
        if (!r->visible() && !r->showBoth())
            continue;
        const auto h = v.edgeHandleRects(*r);
        bool left;
        if (!sideAt(h, event.point, &left))
            continue;
        const int64_t s = v.relativeIndexWithAbsoluteIndex(r->index());
        // Relative positions, so the right edge is found by adding the length to the start.
        const float x = v.viewLocationFromRelativeLocation(left ? s : s + r->length());
        grab(r, left ? QStringLiteral("EditRegionLeft") : QStringLiteral("EditRegionRight"), x - float(event.point.x()),
             left ? r->index() : r->end());
        return true;
    }
    return false;
}

void OVLRegionEdgeHandle::move(const MouseEvent &event)
{
    // The result tells the scroller whether the edge could follow the pointer; an edge that was
    // stopped also stops the scrolling.
    const bool ok = editRegion(event, v.editMode());
    g.handleScrolling(float(event.point.x()), ok);
}

// Moves one edge in a fixed order: pointer or fine step, snapping, then the limits of the
// neighbouring region. Returns false when the edge was held back by the region's other edge or by
// a neighbour.
bool OVLRegionEdgeHandle::editRegion(const MouseEvent &event, const QString &mode)
{
    auto *file = v.fileEditor();
    const auto r = v.editRegion();
    if (!file || !r)
        return true;
    const int64_t a = v.absoluteIndexWithRelativeIndex(v.relativeLocationFromEvent(event, g.dragOffset()), true);
    // Read before the edit, because moving an edge can change how relative and absolute frames
    // correspond; it is put back below while playback is paused.
    const int64_t p0 = file->relativePlaybackLocation();
    const double rate = file->samplesPerSecond();
    bool ok = true;
    r->setConsolidateWithPrevRegion(false);
    r->setConsolidateWithNextRegion(false);
    const bool left = mode == QLatin1String("EditRegionLeft");
    if (!left && mode != QLatin1String("EditRegionRight"))
        return true;
    if (left) {
        const auto prev = file->previousRegionRelativeTo(r.get());
        int64_t index = a;
        // Dragged past its own end, the region shrinks to nothing rather than turning over: for
        // 100 to 199 and a pointer at 250, the start is held at 200, one past the end.
        if (a > r->end()) {
            index = r->end() + 1;
            ok = false;
        }
        if (fineAdjust(event))
            index = int64_t(double(r->index()) + fineStep(v) * event.deltaX);
        r->setIndex(index);
        if (snapping(event))
            OVLAudioEditorView::snapRegion(*r, kSnapSeconds, rate, true, false, false);
        // Comes after snapping so that the neighbour wins over the grid; a snapped start could
        // otherwise land inside it.
        if (prev) {
            if (r->intersects(*prev)) {
                r->setIndex(prev->end() + 1);
                ok = false;
            }
            // Fades must not overlap either. A previous region ending at 199 with a fade of 50
            // reaches 249; a start at 300 with a fade of 80 reaches back to 220. The overlap of 29
            // cuts this fade to 51, and the neighbour's fade is left alone.
            const int64_t overlap = (prev->end() + prev->fadeLength()) - (r->index() - r->fadeLength());
            if (overlap > 0)
                r->setFadeLength(int32_t(std::max<int64_t>(0, r->fadeLength() - overlap)));
        }
        file->scrubAtLocation(r->index());
    } else {
        const auto next = file->nextRegionRelativeTo(r.get());
        int64_t end = a;
        // Mirror of the left edge: the end stops one frame before the start, which leaves the
        // region empty.
        if (a < r->index()) {
            end = r->index() - 1;
            ok = false;
        }
        if (fineAdjust(event))
            end = int64_t(double(r->end()) + fineStep(v) * event.deltaX);
        r->setEnd(end);
        if (snapping(event))
            OVLAudioEditorView::snapRegion(*r, kSnapSeconds, rate, false, true, false);
        if (next) {
            if (r->intersects(*next)) {
                r->setEnd(next->index() - 1);
                ok = false;
            }
            const int64_t overlap = (r->end() + r->fadeLength()) - (next->index() - next->fadeLength());
            if (overlap > 0)
                r->setFadeLength(int32_t(std::max<int64_t>(0, r->fadeLength() - overlap)));
        }
        // Scrubs the first frame after the region, not the last one inside it.
        file->scrubAtLocation(r->end() + 1);
    }
    // Playback that is running keeps its own position; only a paused one is set back.
    if (file->isPlaying() && file->isPaused())
        file->setRelativePlaybackLocation(p0);
    v.updateDelegateRegions();
    v.waveformEdited();
    return ok;
}

// ---- fades ----------------------------------------------------------------------------------------

bool OVLFadeHandle::press(const MouseEvent &event)
{
    if (!v.audioEditor())
        return false;
    for (const auto &r : v.audioEditor()->skippedRegions()) {
        // Regions shown open have no fade handles, unless they show both the audio and the fades.
        if (r->visible() && !r->showBoth())
            continue;
        const auto h = v.fadeHandleRects(*r);
        bool left;
        if (!sideAt(h, event.point, &left))
            continue;
        // The offset is measured from the fade's line even when the press fell on the handle,
        // since the line marks the fade's length.
        grab(r, left ? QStringLiteral("EditLeftFader") : QStringLiteral("EditRightFader"),
             float((left ? h.leftLine : h.rightLine).center().x() - event.point.x()),
             left ? r->index() - r->fadeLength() : r->end() + r->fadeLength());
        return true;
    }
    return false;
}

void OVLFadeHandle::move(const MouseEvent &event)
{
    // The result is not needed here, because editFade() drives the scrolling itself and also takes
    // the neighbours into account.
    editFade(event, v.editMode());
}

// Works out the length from the pointer, snaps it, then limits it by both neighbours and the
// maximum. The region has one fade length for both sides, so dragging either side changes both,
// and both neighbours have to be checked.
bool OVLFadeHandle::editFade(const MouseEvent &event, const QString &mode)
{
    auto *file = v.fileEditor();
    const auto r = v.editRegion();
    if (!file || !r)
        return true;
    const bool left = mode == QLatin1String("EditLeftFader");
    if (!left && mode != QLatin1String("EditRightFader"))
        return true;
    const int64_t rel = v.relativeLocationFromEvent(event, g.dragOffset());
    const int64_t s = v.relativeIndexWithAbsoluteIndex(r->index());
    const double rate = file->samplesPerSecond();
    const int64_t maxFade = int64_t(uint32_t(rate * kMaxFadeSeconds));
    int64_t length;
    // A pointer on the wrong side of the region gives 0. The right fade starts after the region's
    // width only when that width is shown: with a start of 1000, a length of 200 and the pointer
    // at 1350 it is 150, but 350 for a collapsed region.
    if (left)
        length = rel > s ? 0 : s - rel;
    else
        length = rel < s ? 0 : rel - s - (r->showBoth() ? r->length() : 0);
    // Moving left lengthens a left fade, hence the reversed sign.
    if (fineAdjust(event))
        length = int64_t(double(r->fadeLength()) + (left ? -1 : 1) * fineStep(v) * event.deltaX);
    // Inside a region that shows both, the right length comes out negative; it becomes 0 here
    // before the value is narrowed.
    r->setFadeLength(int32_t(std::clamp<int64_t>(length, 0, INT32_MAX)));
    if (snapping(event))
        OVLAudioEditorView::snapRegion(*r, kSnapSeconds, rate, false, false, true);

    // The fade never reaches into a neighbour's fade.
    const int64_t f = r->fadeLength();
    const auto prev = file->previousRegionRelativeTo(r.get());
    const auto next = file->nextRegionRelativeTo(r.get());
    bool clamped = false;
    int64_t leftLimit = f, rightLimit = f;
    if (prev) {
        const int64_t lp = prev->end() + prev->fadeLength();
        // Touching counts as clamped. With a previous fade reaching 249 and this region starting
        // at 300, a fade of 80 is limited to 51, and one of exactly 51 keeps its length but still
        // stops the scrolling.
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
    // If a neighbour's fade already reaches into this region the limit is negative, and the fade
    // becomes 0.
    const int64_t fade = std::clamp<int64_t>(std::min({leftLimit, rightLimit, maxFade}), 0, INT32_MAX);
    r->setFadeLength(int32_t(fade));
    v.waveformEdited();
    file->scrubAtLocation(left ? r->index() - fade : r->end() + fade);
    // Scrolling stops once the fade can't grow with the pointer. The return value leaves out the
    // neighbour limit.
    g.handleScrolling(float(event.point.x()), fade != 0 && fade < maxFade && !clamped);
    return fade != 0 && fade < maxFade;
}

// ---- disclosure triangles and healers -------------------------------------------------------------

QRectF OVLRegionControlHandle::controlRect(const OVLAudioRegion &region, bool disclosure) const
{
    return disclosure ? v.disclosureRect(region) : v.healerRect(region);
}

// One class serves triangles and healers, told apart by its kind. The press only marks the
// control; the change is made on release.
bool OVLRegionControlHandle::press(const MouseEvent &event)
{
    if (!v.audioEditor())
        return false;
    const bool disclosure = mKind == Kind::Disclosure;
    const auto &list = v.audioEditor()->skippedRegions();
    for (size_t i = 0; i < list.size(); ++i) {
        const QRectF r = controlRect(*list[i], disclosure);
        if (r.isNull() || !r.contains(event.point))
            continue;
        g.setMouseIsInControl(true);
        // Stores the index, not the region, so move() and release() check it against the list
        // again in case that has become shorter.
        g.setControlMouseDown(disclosure, int(i));
        g.track(*this);
        v.update();
        return true;
    }
    if (disclosure)
        v.updateDelegateRegions();
    // A miss clears the animation direction and the pressed state, so nothing from an earlier
    // gesture stays on.
    g.setDisclosing(false);
    g.setEnclosing(false);
    g.setMouseIsInControl(false);
    return false;
}

void OVLRegionControlHandle::move(const MouseEvent &event)
{
    if (!v.audioEditor())
        return;
    const bool disclosure = mKind == Kind::Disclosure;
    const auto &list = v.audioEditor()->skippedRegions();
    const int i = disclosure ? g.disclosureMouseDown() : g.healerMouseDown();
    if (i < 0 || size_t(i) >= list.size())
        return;
    const bool inside = controlRect(*list[size_t(i)], disclosure).contains(event.point);
    // Repaints only when the pointer crosses the control's border, not on each move.
    if (inside != g.mouseIsInControl()) {
        g.setMouseIsInControl(inside);
        v.update();
    }
}

// Acts only if the pointer is still on the pressed control; letting go elsewhere cancels. The kind
// comes from the stored indices, and all pressed state is reset either way.
bool OVLRegionControlHandle::release(const MouseEvent &event)
{
    const bool disclosure = g.disclosureMouseDown() >= 0;
    const int i = disclosure ? g.disclosureMouseDown() : g.healerMouseDown();
    auto *file = v.fileEditor();
    g.setCurrentModifiers(event.modifiers);
    if (file && i >= 0 && size_t(i) < file->skippedRegions().size()) {
        // A copied pointer keeps the region alive while heal() takes it out of the list.
        const auto region = file->skippedRegions()[size_t(i)];
        if (controlRect(*region, disclosure).contains(event.point)) {
            if (disclosure)
                disclose(region);
            else
                heal(region);
        }
    }
    v.updateDelegateRegions();
    g.setDisclosing(false);
    g.setEnclosing(false);
    g.setMouseIsInControl(false);
    g.clearControlMouseDown();
    g.releaseClosedHand();
    // The triangles and healers end on the release without the common commit.
    return false;
}

// Flips the visibility first, then animates between two copies of the region. Opening grows it
// from length 1 to full while the fade shrinks to 0; closing runs the other way.
void OVLRegionControlHandle::disclose(const std::shared_ptr<OVLAudioRegion> &region)
{
    region->setVisible(!region->visible());
    if (v.delegate())
        v.delegate()->editorViewDidEditSamples(&v);
    v.updateDelegatePlaybackLocation();
    v.scrollerChanged();
    auto from = v.viewRegionCopy(*region);
    from->setAlpha(1.0f);
    from->setShowBoth(true);
    auto to = v.viewRegionCopy(*region);
    to->setAlpha(1.0f);
    if (region->visible()) {
        from->setLength(1);
        to->setFadeLength(0);
        g.setEnclosing(true);
    } else {
        to->setLength(1);
        from->setFadeLength(0);
        g.setDisclosing(true);
    }
    v.animateRegion(region, *from, *to, 1, QEasingCurve::InOutQuad, 0.25f, true);
}

// Animates the region from opaque to transparent, then removes it from the model. The copies are
// made before the removal, so the animation has its end states whatever the list then holds.
void OVLRegionControlHandle::heal(const std::shared_ptr<OVLAudioRegion> &region)
{
    auto from = v.viewRegionCopy(*region);
    from->setAlpha(1.0f);
    auto to = v.viewRegionCopy(*region);
    to->setAlpha(0.0f);
    to->setFadeLength(0);
    if (region->type() == OVLAudioRegion::kTypeSilenced) {
        from->setFadeParameter(0.0f);
        to->setFadeParameter(1.0f);
    }
    v.animateRegion(region, *from, *to, 0, QEasingCurve::InOutQuad, 0.25f, false);
    if (auto *file = v.fileEditor())
        file->removeSkippedRegion(region);
    v.update();
    if (v.delegate())
        v.delegate()->editorViewDidEditSamples(&v);
    v.updateDelegateRegions();
    v.scrollerChanged();
}

// ---- fade toggles ---------------------------------------------------------------------------------

OVLFadeToggles::OVLFadeToggles(OVLAudioEditorView &view, OVLEditorViewGestures &gestures) : v(view), g(gestures)
{
    setupContextualMenus();
    mPopUpContextualMenuTimer.setSingleShot(true);
    QObject::connect(&mPopUpContextualMenuTimer, &QTimer::timeout, &v, [this] { timerPopUpMenu(); });
}

OVLFadeToggles::~OVLFadeToggles()
{
    // Stopped so that no pending timeout calls back into this object. The menus belong to the
    // view.
    mPopUpContextualMenuTimer.stop();
}

// The toggle under the point and its rectangle.
std::shared_ptr<OVLAudioRegion> OVLFadeToggles::toggleAt(const QPointF &point, QRectF *rect) const
{
    const auto &list = v.audioEditor()->skippedRegions();
    // The list must not be empty, since front() and back() are undefined then; faderMouseDown()
    // checks this first.
    const auto first = list.front(), last = list.back();
    for (const auto &r : list) {
        const bool silenced = r->type() == OVLAudioRegion::kTypeSilenced;
        const bool tail = r == last && r->endRegion();
        const bool head = r == first && r->endRegion();
        const int64_t s = v.relativeIndexWithAbsoluteIndex(r->index());
        const int64_t t = v.relativeIndexWithAbsoluteIndex(r->end() + 1);
        QRectF a, b;
        // The toggle sits in the middle of its fade: for a tail starting at 1000 with a fade of
        // 200, at 900. A tail has one on its left, a head on its right and a silenced region on
        // both sides.
        if (tail || silenced)
            a = v.fadeToggleRectAtLocation(s - r->fadeLength() / 2);
        if (head || silenced)
            b = v.fadeToggleRectAtLocation(t + r->fadeLength() / 2);
        // A collapsed region between the ends has a single toggle at its cut. Opened, it has none
        // unless it is silenced.
        if (!r->endRegion() && !silenced && !r->visible())
            a = v.fadeToggleRectAtLocation(s);
        const bool inA = !a.isNull() && a.contains(point);
        const bool inB = !b.isNull() && b.contains(point);
        if (inA || inB) {
            *rect = inB ? b : a;
            return r;
        }
    }
    return nullptr;
}

// Handles both halves of a click. A press remembers the region and schedules the menu; a release
// on the same region before the menu shows steps to the next fade type.
bool OVLFadeToggles::faderMouseDown(const MouseEvent &event)
{
    if (!v.audioEditor() || v.audioEditor()->skippedRegions().empty())
        return false;
    QRectF hitRect;
    const auto hit = toggleAt(event.point, &hitRect);
    if (event.type == MouseEvent::LeftUp) {
        // Taken out before the hit test counts, so a release that misses also forgets the press.
        const auto pressed = std::move(mFaderMouseDownRegion);
        mFaderMouseDownRegion.reset();
        if (!hit)
            return false;
        // A menu already open took the release.
        if (hit == pressed && !(mShownPopUpMenu && mShownPopUpMenu->isVisible())) {
            hit->setNextFadeType();
            v.waveformEdited();
            playFadePreview(hit);
        }
        return true;
    }
    if (!hit)
        return false;
    if (event.type != MouseEvent::LeftDown && event.type != MouseEvent::RightDown) {
        mFaderMouseDownRegion.reset();
        return true;
    }
    mFaderMouseDownRegion = hit;
    const auto &list = v.audioEditor()->skippedRegions();
    // If the list holds a single region, the first menu is used.
    QMenu *menu = mFaderPopUpMenus[hit == list.front() ? 0 : hit == list.back() ? 2 : 1];
    for (QAction *item : menu->actions())
        item->setChecked(item->data().toInt() == hit->fadeType());
    // Must come before popUpContextualMenu(), which takes the menu's region from the view's edit
    // object.
    v.setEditObject(hit);
    g.setHasMouseDownEvent(false);
    // On macOS Qt reports the Control key as Meta, so a Control-click opens the menu at once, like
    // a right click.
    const bool now = (event.modifiers & Qt::MetaModifier) || event.type == MouseEvent::RightDown;
    popUpContextualMenu(menu, QPointF(hitRect.x(), hitRect.y() + hitRect.height()), now ? 0 : kMenuDelayMs / 1000.0);
    return true;
}

void OVLFadeToggles::setupContextualMenus()
{
    // Lets the menus be built again without leaving the old ones behind.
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
    const auto &images = v.sharedImages();
    for (int which = 0; which < 3; ++which) {
        auto *menu = new QMenu(&v);
        menu->setObjectName(QLatin1String(names[which]));
        for (const auto &i : items) {
            QAction *item = menu->addAction(plat::localizedString(QString::fromLatin1(i.key), QStringLiteral("OVLAudioEditorView")));
            item->setCheckable(true);
            // The type travels with the action: changeFadeType() applies it and faderMouseDown()
            // sets the check mark by it.
            item->setData(i.type);
            // Gives, for example, editor_envelope_linear_first for the first menu and
            // editor_envelope_linear for the middle one. The entry without a fade uses one image
            // in all three.
            const QString name = QStringLiteral("editor_envelope_") + QLatin1String(i.image) +
                                 (i.type == OVLAudioRegion::kFadeNone ? QString() : QLatin1String(suffixes[which]));
            const QPixmap image = images ? images->enabledImages().value(name) : QPixmap();
            if (!image.isNull())
                item->setIcon(QIcon(image));
            QObject::connect(item, &QAction::triggered, &v, [this, item] { changeFadeType(item); });
        }
        mFaderPopUpMenus[which] = menu;
    }
}

void OVLFadeToggles::changeFadeType(QAction *item)
{
    if (!item)
        return;
    const int fadeType = item->data().toInt();
    // The region whose toggle opened the menu; the press may have ended since.
    const auto r = mPopUpMenuRegion ? mPopUpMenuRegion : v.editRegion();
    mPopUpMenuRegion.reset();
    if (!r || !v.audioEditor())
        return;
    r->setFadeType(fadeType);
    v.setEditMode(QString());
    v.setEditObject(nullptr);
    v.waveformEdited();
    v.update();
    mFaderMouseDownRegion.reset();
    g.setHasMouseDownEvent(false);
    playFadePreview(r);
}

// Plays the cut with its fades on either side. A region from 1000 to 1999 with a fade of 100 gives
// 900 to 2099; as the first region it gives 2000 to 2099, as the last 900 to 999, so that the head
// or tail itself is left out.
void OVLFadeToggles::playFadePreview(const std::shared_ptr<OVLAudioRegion> &r)
{
    const auto &list = v.audioEditor()->skippedRegions();
    const bool isFirst = !list.empty() && list.front() == r;
    const bool isLast = !list.empty() && list.back() == r;
    const int64_t index = isFirst ? r->end() + 1 : r->index() - r->fadeLength();
    const int64_t end = isLast ? r->index() - 1 : r->end() + r->fadeLength();
    const auto preview = OVLAudioEditorViewRegion::regionAtIndex(std::max<int64_t>(0, index), end,
                                                                 OVLAudioEditorViewRegion::factory());
    v.audioEditor()->stopPlayback();
    // A result of 0 means playback began. The flag lets a later edge or fade drag stop the
    // preview.
    if (v.audioEditor()->playRegion(preview.get(), true) == 0)
        g.setPlayingFadeRegion(true);
}

void OVLFadeToggles::popUpContextualMenu(QMenu *menu, const QPointF &location, double delaySeconds)
{
    // Drops a menu still waiting from an earlier press, so at most one is pending.
    cancelPopUpContextualMenu();
    mPendingPopUpMenu = menu;
    mPendingPopUpLocation = location;
    // Kept apart from the view's edit object, which can change before an entry is chosen.
    mPopUpMenuRegion = v.editRegion();
    if (delaySeconds <= 0) {
        timerPopUpMenu();
        return;
    }
    mPopUpContextualMenuTimer.start(int(std::lround(delaySeconds * 1000)));
}

void OVLFadeToggles::timerPopUpMenu()
{
    // Copied first, since the cancel below clears the pending menu.
    QMenu *menu = mPendingPopUpMenu;
    const QPointF at = mPendingPopUpLocation;
    const auto region = mPopUpMenuRegion;
    cancelPopUpContextualMenu();
    if (!menu)
        return;
    mPopUpMenuRegion = region;
    // Lets a release that still arrives see that the menu is open and leave the fade type alone.
    mShownPopUpMenu = menu;
    // The open menu takes the release: the press's gesture ends here.
    g.abandonGesture();
    // Turns the upward y into Qt's downward one: 260 in a view 300 high becomes 40. popup()
    // returns at once, so the choice comes later through the action's signal.
    menu->popup(v.mapToGlobal(QPoint(int(at.x()), int(v.height() - at.y()))));
}

// Leaves the menu's region in place, since a menu already open still needs it.
void OVLFadeToggles::cancelPopUpContextualMenu()
{
    mPopUpContextualMenuTimer.stop();
    mPendingPopUpMenu = nullptr;
}
