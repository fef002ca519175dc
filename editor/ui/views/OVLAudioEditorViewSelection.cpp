// The selection, the keyboard, the selection commands (crop, delete, silence) and the release
// that ends every gesture: it commits a changed region or marker as one undo step and turns an
// unmoved press into a new playback location.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewEdits.h"
#include "OVLEditorViewGestures.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLDrawing.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "UndoManager.h"

#include <QKeyEvent>
#include <QLineEdit>

#include <cmath>

namespace {
// Defaults domain from which the delete and silence commands read their fade settings.
const QString kDomain = QStringLiteral(QV_APP_ID);
} // namespace

// Region and marker editing exclude each other: each overload drops the other kind, so at most one
// live object is held. Beside it goes a copy taken now, before the object can be changed, which
// preserves its starting state. A null region leaves both pairs empty.
void OVLAudioEditorView::setEditObject(const std::shared_ptr<OVLAudioRegion> &region)
{
    mEditMarker.reset();
    mEditMarkerPreEdit.reset();
    mEditRegion = region;
    mEditRegionPreEdit = region ? region->copy() : nullptr;
}

// A bare nullptr converts equally well to either shared_ptr overload, which would make the call
// ambiguous; this exact match resolves it and drops both kinds.
void OVLAudioEditorView::setEditObject(std::nullptr_t)
{
    mEditRegion.reset();
    mEditRegionPreEdit.reset();
    mEditMarker.reset();
    mEditMarkerPreEdit.reset();
}

void OVLAudioEditorView::setEditObject(const std::shared_ptr<OVLAudioMarker> &marker)
{
    mEditRegion.reset();
    mEditRegionPreEdit.reset();
    mEditMarker = marker;
    mEditMarkerPreEdit = marker ? marker->copy() : nullptr;
}

void OVLEditorViewEdits::cropSelection()
{
    auto *file = v.fileEditor();
    const auto s = v.selectedRegion();
    if (!file || !s || v.editsRefused())
        return;
    // The undo manager is optional: without one the crop still happens, just with nothing
    // registered.
    auto manager = file->undoManager();
    if (manager) {
        manager->beginUndoGrouping();
        // Read before the crop, so that undo restores the location from before the edit. Selection
        // and location are registered inside the same group as the crop, so one undo step brings
        // all three back.
        const int64_t location = file->playbackLocation();
        manager->registerUndo([view = &v, s] { view->setSelectedRegion(s); }, &v);
        manager->registerUndo([view = &v, location] { view->setPlaybackLocation(location); }, &v);
    }
    // The selection is held in relative coordinates, while the file's edit calls take absolute
    // ones, hence the conversion.
    file->cropToRegion(*v.absoluteRegionWithRelativeRegion(*s));
    if (manager)
        manager->endUndoGrouping();
    v.setSelectedRegion(nullptr);
    v.waveformEdited();
    v.updateDelegateRegions();
}

void OVLEditorViewEdits::deleteSelection()
{
    auto *file = v.fileEditor();
    // Deleting is refused while playback runs unpaused, so the isPlaying branch below can only
    // serve playback that playingUnpaused does not count.
    if (!file || v.playingUnpaused() || v.editsRefused())
        return;
    if (file->isPlaying())
        v.updateDelegateRegions();
    const auto s = v.selectedRegion();
    if (s) {
        const auto a = v.absoluteRegionWithRelativeRegion(*s);
        // Only the outermost skipped regions are consulted. A selection lying wholly inside one of
        // them has nothing left to remove, and one that starts in the first and ends in the last
        // would take everything between them, so none of these cases reaches removeRegion. With a
        // single entry, first and last are the same region.
        const auto &list = file->skippedRegions();
        const auto first = list.empty() ? nullptr : list.front();
        const auto last = list.empty() ? nullptr : list.back();
        const bool inFirst = first && first->isSuperSetOfRegion(*a);
        const bool inLast = last && last->isSuperSetOfRegion(*a);
        const bool spansBoth = first && last && first->containsLocation(a->index()) && last->containsLocation(a->end());
        if (!inFirst && !inLast && !spansBoth) {
            // A selection that partly overlaps an outer skipped region is flagged to be
            // consolidated with it. The flag must be set before removeRegion receives the region;
            // when both ends overlap, the first region wins.
            if (first && a->intersects(*first))
                a->setConsolidateWithPrevRegion(true);
            else if (last && a->intersects(*last))
                a->setConsolidateWithNextRegion(true);
            const auto &defaults = plat::Defaults::standard(kDomain);
            // A default that was never set comes back as an invalid QVariant, and the new region
            // then keeps the fade it was created with.
            const QVariant fadeType = defaults.value(QStringLiteral("DefaultFadeType"));
            const QVariant fadeSeconds = defaults.value(QStringLiteral("DefaultFadeDuration"));
            auto manager = file->undoManager();
            if (manager) {
                manager->beginUndoGrouping();
                const int64_t location = file->playbackLocation();
                manager->registerUndo([view = &v, s] { view->setSelectedRegion(s); }, &v);
                manager->registerUndo([view = &v, location] { view->setPlaybackLocation(location); }, &v);
            }
            const auto r = file->removeRegion(*a);
            // The group is closed before the result is tested, so a removal that yields no region
            // cannot leave it open.
            if (manager)
                manager->endUndoGrouping();
            if (!r)
                return;
            v.setSelectedRegion(nullptr);
            r->setVisible(false);
            if (fadeType.isValid())
                r->setFadeType(int32_t(fadeType.toUInt()));
            if (fadeSeconds.isValid()) {
                // Each of the two edge fades lasts half the default duration.
                const double frames = fadeSeconds.toDouble() * double(file->samplesPerSecond()) * 0.5;
                // With 0.02 s at 44100 samples per second this gives 441 frames per edge. NaN,
                // infinite, zero and negative results become 0, and large ones are capped at the
                // int32_t maximum, because converting an out-of-range double to an integer is
                // undefined.
                r->setFadeLength(std::isfinite(frames) && frames > 0 ? int32_t(std::min(frames, 2147483647.0)) : 0);
            }
            v.updateScroll(v.horizontalScroller());
            v.setPointOfInterest(s->index() - 1);
            // Places playback one frame ahead of the leading fade, so the fade length must already
            // be set. Index 10000 with a fade of 441 gives 9558; index 300 would give -142 and is
            // clamped to 0.
            file->setPlaybackLocation(std::max<int64_t>(0, r->index() - r->fadeLength() - 1));
            file->compactRegions();
            // The collapse is animated between two copies, leaving the region itself untouched by
            // the start and end values: it goes from full length and nearly transparent to one
            // frame long and opaque. An end region gets no animation.
            if (!r->endRegion()) {
                auto from = v.viewRegionCopy(*r);
                from->setAlpha(0.1f);
                from->setShowBoth(true);
                from->setVisible(true);
                from->setFadeLength(0);
                auto to = v.viewRegionCopy(*r);
                to->setAlpha(1.0f);
                to->setVisible(true);
                to->setLength(1);
                // Disclosing is on only while animateRegion is being called; it is switched off
                // again straight after.
                v.gestures().setDisclosing(true);
                v.animateRegion(r, *from, *to, 0, QEasingCurve::InOutQuad, 0.25f, false);
            }
            v.gestures().setDisclosing(false);
            v.gestures().setEnclosing(false);
        }
        if (v.delegate())
            v.delegate()->editorViewDidEditSamples(&v);
        v.updateDelegateRegions();
        v.scrollerChanged();
    }
    if (v.delegate())
        v.delegate()->durationChanged(&v);
}

void OVLEditorViewEdits::silenceSelection()
{
    auto *file = v.fileEditor();
    if (!file || v.playingUnpaused() || v.editsRefused())
        return;
    // As in deleteSelection, only playback that playingUnpaused does not count can get here.
    if (file->isPlaying()) {
        v.updateDelegatePlaybackLocation();
        v.updateDelegateMarkers();
    }
    const auto s = v.selectedRegion();
    if (s) {
        const auto a = v.absoluteRegionWithRelativeRegion(*s);
        const auto &list = file->skippedRegions();
        const auto first = list.empty() ? nullptr : list.front();
        const auto last = list.empty() ? nullptr : list.back();
        const bool inFirst = first && first->isSuperSetOfRegion(*a);
        const bool inLast = last && last->isSuperSetOfRegion(*a);
        const bool spansBoth = first && last && first->containsLocation(a->index()) && last->containsLocation(a->end());
        // Uses the same tests against the outer skipped regions as deleteSelection, but a partial
        // overlap sets no consolidation flag here.
        if (!inFirst && !inLast && !spansBoth) {
            const QVariant fadeSeconds =
                plat::Defaults::standard(kDomain).value(QStringLiteral("DefaultFadeDuration"));
            auto manager = file->undoManager();
            if (manager) {
                manager->beginUndoGrouping();
                const int64_t location = file->playbackLocation();
                manager->registerUndo([view = &v, s] { view->setSelectedRegion(s); }, &v);
                manager->registerUndo([view = &v, location] { view->setPlaybackLocation(location); }, &v);
            }
            const auto r = file->silenceRegion(*a);
            // Closed before the null test, so the early return leaves no group open.
            if (manager)
                manager->endUndoGrouping();
            if (!r)
                return;
            v.setSelectedRegion(nullptr);
            if (fadeSeconds.isValid()) {
                const double frames = fadeSeconds.toDouble() * double(file->samplesPerSecond()) * 0.5;
                // Same conversion as in deleteSelection: half the default duration per edge,
                // limited to 0 through the int32_t maximum.
                r->setFadeLength(std::isfinite(frames) && frames > 0 ? int32_t(std::min(frames, 2147483647.0)) : 0);
            }
            file->compactRegions();
            // Both copies are taken after the fade length is set, so the end state carries the
            // real fade while the start state has none. Unlike a deletion, the end state keeps its
            // full length; only fade and opacity change.
            auto from = v.viewRegionCopy(*r);
            from->setFadeParameter(1.0f);
            from->setAlpha(0.1f);
            from->setShowBoth(true);
            from->setVisible(true);
            from->setFadeLength(0);
            auto to = v.viewRegionCopy(*r);
            to->setFadeParameter(0.0f);
            to->setAlpha(1.0f);
            to->setVisible(true);
            v.animateRegion(r, *from, *to, -1, QEasingCurve::InOutQuad, 0.25f, false);
            v.updateScroll(v.horizontalScroller());
            // The local handle still holds the old selection, although the view's own was cleared
            // above.
            v.setPointOfInterest(s->index() - 1);
        }
        if (v.delegate())
            v.delegate()->editorViewDidEditSamples(&v);
        v.updateDelegatePlaybackLocation();
        v.updateDelegateMarkers();
        v.scrollerChanged();
    }
    if (v.delegate())
        v.delegate()->durationChanged(&v);
}

void OVLEditorViewEdits::deleteSelectedMarkers()
{
    if (!v.audioEditor() || v.editsRefused())
        return;
    // Grouping makes the removal of several markers a single undo step.
    auto manager = v.audioEditor()->undoManager();
    if (manager)
        manager->beginUndoGrouping();
    // Iterates over a copy of the list, because removeMarker may change the editor's own list
    // during the loop.
    const auto markers = v.audioEditor()->markers();
    for (const auto &m : markers)
        if (m->selected())
            v.audioEditor()->removeMarker(m);
    if (manager)
        manager->endUndoGrouping();
    v.updateDelegateMarkers();
    v.update();
}
