// The editor view's timeline and the view state that goes with it.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioRegion.h"
#include "UndoManager.h"

#include <algorithm>

namespace {
// Silenced regions fail this test, so they never shift the timeline.
bool isRemoved(const OVLAudioRegion &r)
{
    return r.type() == OVLAudioRegion::kTypeRemoved;
}

// Takes no room on the view's timeline.
bool takesNoRoom(const OVLAudioRegion &r)
{
    return isRemoved(r) && !r.visible() && !r.showBoth();
}

// Moves a region without changing its length.
void moveTo(OVLAudioRegion &r, int64_t index)
{
    // Saved first, because setIndex alone moves the start and so changes the length.
    const int64_t length = r.length();
    r.setIndex(index);
    r.setLength(length);
}
} // namespace

std::vector<std::shared_ptr<OVLAudioRegion>> OVLAudioEditorView::effectiveRegions() const
{
    return mEditor ? mEditor->skippedRegions() : OVLAudioEditor::Regions();
}

// Adds back the removed audio before a timeline position. With 100..199 hidden, 99 stays 99 and
// 100 becomes 200. With visibleOnly false, removed regions that are shown are added too.
int64_t OVLAudioEditorView::absoluteIndexWithRelativeIndex(int64_t relative, bool visibleOnly) const
{
    int64_t a = relative;
    for (const auto &region : effectiveRegions()) {
        if (!isRemoved(*region))
            continue;
        // Relies on the regions being sorted by start. The test uses the growing a, so a region
        // reached only after earlier shifts still counts.
        if (region->index() > a)
            break;
        if (!visibleOnly || takesNoRoom(*region))
            a += region->length();
    }
    return a;
}

int64_t OVLAudioEditorView::relativeIndexWithAbsoluteIndex(int64_t absolute) const
{
    int64_t r = absolute;
    const auto regions = effectiveRegions();
    // Runs backwards so each start is compared before earlier regions are subtracted. With
    // 100..199 and 300..399 hidden, 500 becomes 400, then 300.
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        const OVLAudioRegion &region = **it;
        if (!isRemoved(region))
            continue;
        // A frame inside a removed region maps to the one just before it.
        if (region.containsLocation(absolute))
            r = region.index() - 1;
        else if (takesNoRoom(region) && region.index() < r)
            r -= region.length();
    }
    // A removed region starting at 0 would otherwise give -1.
    return std::max<int64_t>(0, r);
}

std::shared_ptr<OVLAudioRegion> OVLAudioEditorView::absoluteRegionWithRelativeRegion(const OVLAudioRegion &relative) const
{
    auto x = relative.copy();
    for (const auto &region : effectiveRegions()) {
        // Compared by address: a region from the list itself is shifted only by those before it.
        if (region.get() == &relative)
            break;
        if (!takesNoRoom(*region))
            continue;
        // A hidden region starting inside the span lengthens it; one before it moves it.
        if (x->containsLocation(region->index()))
            x->setLength(x->length() + region->length());
        else if (region->index() < x->index())
            moveTo(*x, x->index() + region->length());
    }
    return x;
}

std::shared_ptr<OVLAudioRegion> OVLAudioEditorView::relativeRegionWithAbsoluteRegion(const OVLAudioRegion &absolute) const
{
    auto x = absolute.copy();
    const auto regions = effectiveRegions();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
        const OVLAudioRegion &h = **it;
        if (!takesNoRoom(h) || h.isEqual(absolute))
            continue;
        // A hidden region wholly inside shortens the span: 0..499 around 100..199 becomes 400
        // frames long.
        if (x->index() <= h.index() && h.end() <= x->end())
            x->setLength(x->length() - h.length());
        else if (h.index() < x->index())
            moveTo(*x, x->index() - h.length());
        else if (x->intersects(h))
            // Starts inside the span and ends after it: the span ends where the region begins.
            x->setLength(h.index() - x->index());
    }
    return x;
}

// Returns a copy, so changing it leaves the selection as it was.
std::shared_ptr<OVLAudioRegion> OVLAudioEditorView::selectedRegion() const
{
    return mSelectedRegion ? mSelectedRegion->copy() : nullptr;
}

void OVLAudioEditorView::setSelectedRegion(const std::shared_ptr<OVLAudioRegion> &region)
{
    const bool comesOrGoes = bool(region) != bool(mSelectedRegion);
    if (mEditor && mEditor->undoManager()) {
        auto &undo = *mEditor->undoManager();
        // Registering while undoing is what makes redo possible. Outside undo and redo nothing is
        // registered here.
        if (undo.isUndoing() || undo.isRedoing()) {
            const auto previous = mSelectedRegion;
            undo.registerUndo([this, previous] { setSelectedRegion(previous); }, this);
        }
    }
    if (region.get() != mSelectedRegion.get())
        mSelectedRegion = region ? region->copy() : nullptr;
    // Sent when a selection appears or vanishes, not when one replaces another.
    if (comesOrGoes)
        emit changed(QStringLiteral("selected"));
}

void OVLAudioEditorView::setPlaybackLocation(int64_t absoluteFrame)
{
    if (!mEditor)
        return;
    if (mEditor->undoManager()) {
        // Read before the move, so undo returns to the old position.
        const int64_t previous = mEditor->playbackLocation();
        mEditor->undoManager()->registerUndo([this, previous] { setPlaybackLocation(previous); }, this);
    }
    mEditor->setPlaybackLocation(absoluteFrame);
    // The editor takes absolute frames, but the point of interest lies on the view's timeline.
    setPointOfInterest(relativeIndexWithAbsoluteIndex(absoluteFrame));
}
