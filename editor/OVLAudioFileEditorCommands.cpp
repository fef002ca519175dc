// Region and silence commands of the file editor, and the compaction that keeps the skipped-region
// list sorted, merged and with fades that do not overlap.
#include "OVLAudioFileEditor.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "UndoManager.h"

#include <algorithm>
#include <cmath>

namespace {

// Neighbours that stay apart share the span where their fades would overlap: the next one's fade
// gives way first, and when that is not enough both take half of what remains.
void shareFadeOverlap(OVLAudioRegion &e, OVLAudioRegion &next)
{
    // Both edges are measured outwards. With e ending at 100 and fading 30 frames, and next
    // starting at 150 with a fade of 40, e reaches 130 and next reaches back to 110. The overlap
    // is 20, so next keeps a fade of 20.
    const int64_t overlap = (e.end() + e.fadeLength()) - (next.index() - next.fadeLength());
    if (overlap <= 0)
        return;
    const int64_t rest = next.fadeLength() - overlap;
    if (rest < 0) {
        // The sum comes out as the distance from e's end to next's index. For a gap of 50 with
        // fades of 60 and 10, the overlap is 20, rest is -10 and both fades become 25. When the
        // two regions overlap, the sum is negative and setFadeLength turns it into 0.
        const int32_t half = int32_t((rest + e.fadeLength()) / 2);
        e.setFadeLength(half);
        next.setFadeLength(half);
    } else {
        next.setFadeLength(int32_t(rest));
    }
}

int32_t framesOf(double frames)
{
    // Written as a negated comparison so that NaN gives 0 as well, along with zero and negative
    // counts.
    if (!(frames > 0))
        return 0;
    // The cap comes before the cast because converting a double that does not fit the integer type
    // is undefined.
    return frames >= 2147483647.0 ? 2147483647 : int32_t(uint32_t(frames));
}

} // namespace

void OVLAudioFileEditor::sortRegions()
{
    // Index decides first, then length. The neighbour checks in the compaction and the first-match
    // searches in the queries depend on this order, so every change of an index or of the list's
    // content has to be followed by a sort.
    auto &list = skippedRegions();
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a->compare(*b) < 0; });
}

void OVLAudioFileEditor::removeEqual(const OVLAudioRegion &region, const OVLAudioRegion *keep)
{
    // Matches by index and length alone, so a region of another type with the same extent goes
    // too. Only the object passed as keep, compared by address, is spared.
    std::erase_if(skippedRegions(), [&](const auto &r) { return r.get() != keep && r->isEqual(region); });
}

bool OVLAudioFileEditor::addSkippedRegion(const OVLAudioRegion::Ptr &region)
{
    // The casts to unsigned also turn away negative positions, which become huge numbers. An empty
    // region at index 0 has end -1 and is refused the same way.
    if (!region || uint64_t(region->index()) >= packetCount() || uint64_t(region->end()) > packetCount() ||
        editsRefused())
        return false;
    // Deep copies are needed here: the steps below shorten and grow regions in place, so a list of
    // shared pointers would change along with them and leave undo nothing to restore.
    Regions snapshot;
    for (const auto &r : skippedRegions())
        snapshot.push_back(r->copy());
    // The caller's object itself enters the list, not a copy, so its extent and fade may differ
    // after this call. Yielding comes before compaction, so that regions of the other kind are
    // already trimmed when neighbours are joined and fades are shared.
    skippedRegions().push_back(region);
    sortRegions();
    yieldToAdded(region);
    compactRegion(region);
    const auto &now = skippedRegions();
    const bool changed = now.size() != snapshot.size() ||
                         !std::equal(now.begin(), now.end(), snapshot.begin(),
                                     [](const auto &a, const auto &b) { return a->isEqual(*b); });
    if (changed && undoManager())
        undoManager()->registerUndo([this, snapshot] { undoSkippedRegions(snapshot); }, this);
    return true;
}

// A new edit over part of an earlier one of the other kind takes that part, and the earlier one
// keeps the rest: a cut over a silence leaves the silence around it, a silence over a cut
// leaves the cut around it. The fences give way to nothing: there the new edit yields.
void OVLAudioFileEditor::yieldToAdded(const OVLAudioRegion::Ptr &added)
{
    auto &list = skippedRegions();
    Regions pieces;
    for (auto it = list.begin(); it != list.end();) {
        const auto e = *it;
        if (e == added || e->type() == added->type() || !e->intersects(*added) || added->length() <= 0) {
            ++it;
            continue;
        }
        // With an end region at 0...99, an added region 50...200 becomes 100...200. If the end
        // region covers it entirely, its length drops to 0, and from then on the length check
        // above keeps it from taking anything from later regions.
        if (e->endRegion()) {
            if (e->index() <= added->index())
                added->setIndex(e->end() + 1);
            else
                added->setEnd(e->index() - 1);
            ++it;
            continue;
        }
        const bool before = e->index() < added->index(), after = e->end() > added->end();
        if (before && after) {
            // The tail is copied before setEnd shortens the original. A silence 100...500 with a
            // cut 200...300 added gives a copy 301...500 here, and the original then shrinks to
            // 100...199. The copy waits in pieces because inserting into the list now could
            // invalidate the iterator.
            auto rest = e->copy();
            rest->setIndex(added->end() + 1);
            pieces.push_back(rest);
        }
        if (before)
            e->setEnd(added->index() - 1);
        else if (after)
            e->setIndex(added->end() + 1);
        if (!before && !after)
            it = list.erase(it);
        else
            ++it;
    }
    // Nothing is left of the added region after it yielded, so it must not stay in the list as an
    // empty entry.
    if (added->length() <= 0 || added->end() < added->index())
        std::erase(list, added);
    list.insert(list.end(), pieces.begin(), pieces.end());
    sortRegions();
}

void OVLAudioFileEditor::removeSkippedRegion(const OVLAudioRegion::Ptr &region)
{
    stop();
    if (!region || editsRefused())
        return;
    // Works by extent, so a caller may pass a copy of the listed region instead of the object
    // itself.
    removeEqual(*region);
    if (undoManager()) {
        // Undo keeps its own copy, so later changes to the caller's region do not reach it.
        // Undoing goes through addSkippedRegion and therefore yields and compacts like a new edit.
        const auto copy = region->copy();
        undoManager()->registerUndo([this, copy] { addSkippedRegion(copy); }, this);
    }
}

OVLAudioRegion::Ptr OVLAudioFileEditor::removeRegion(const OVLAudioRegion &region)
{
    auto copy = region.copy();
    // Being not visible is what makes visibleMarkers hide the markers inside this region.
    copy->setVisible(false);
    const auto &defaults = plat::Defaults::standard(QStringLiteral(QV_APP_ID));
    const QVariant type = defaults.value(QStringLiteral("DefaultFadeType"));
    const QVariant seconds = defaults.value(QStringLiteral("DefaultFadeDuration"));
    // Without a stored duration the fade lasts one second, for example 44100 frames at 44100
    // samples per second. framesOf keeps an odd stored value, such as a negative one, within 0 and
    // the int32 maximum.
    const double duration = seconds.isValid() ? seconds.toDouble() : 1.0;
    copy->setFadeLength(framesOf(double(samplesPerSecond() * float(duration))));
    if (type.isValid())
        copy->setFadeType(type.toInt());
    return addSkippedRegion(copy) ? copy : nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::silenceRegion(const OVLAudioRegion &region)
{
    auto copy = region.copy();
    // Unlike a removed region, a silence is visible, so markers inside it stay in visibleMarkers.
    copy->setVisible(true);
    copy->setType(OVLAudioRegion::kTypeSilenced);
    copy->setShowBoth(true);
    copy->setFadeLength(framesOf(samplesPerSecond()));
    return addSkippedRegion(copy) ? copy : nullptr;
}

void OVLAudioFileEditor::cropToRegion(const OVLAudioRegion &region)
{
    auto &list = skippedRegions();
    if (list.empty() || editsRefused())
        return;
    // Relies on the list being sorted: the outermost two entries serve as the fences and are
    // stretched up to the kept range. To keep 1000...5000, the first ends at 999 and the last
    // starts at 5001.
    const auto first = list.front(), last = list.back();
    // The whole list comes back on undo: the grown fences may have merged with other regions,
    // which then are gone from the list.
    if (auto manager = undoManager()) {
        Regions snapshot;
        for (const auto &r : list)
            snapshot.push_back(r->copy());
        manager->registerUndo([this, snapshot] { undoSkippedRegions(snapshot); }, this);
    }
    first->setEnd(region.index() - 1);
    last->setIndex(region.end() + 1);
    // Both fades reach into the kept range. If they cross, each gets a quarter of the distance
    // between the fences: from 999 to 5001 that is 4002 / 4 = 1000 frames, which leaves about half
    // the range free of fades.
    if (first->end() + first->fadeLength() > last->index() - last->fadeLength()) {
        const int64_t quarter = (last->index() - first->end()) / 4;
        first->setFadeLength(int32_t(std::clamp<int64_t>(quarter, 0, INT32_MAX)));
        last->setFadeLength(int32_t(std::clamp<int64_t>(quarter, 0, INT32_MAX)));
    }
    // The stretched fences may now cover regions that lay outside the kept range. This pass joins
    // those of the same type and shares the remaining fades.
    compactRegions();
}

OVLAudioRegion::Ptr OVLAudioFileEditor::merged(const OVLAudioRegion &e, const OVLAudioRegion &partner,
                                               const OVLAudioRegion *added) const
{
    // The union is a fresh region of e's class with type 0, default fade settings and only the
    // extent filled in, so whatever should survive the merge has to be set below. Fade length and
    // visibility come from e, while showBoth and endRegion hold if either side has them.
    auto u = e.regionByUnionWith(partner);
    u->setFadeLength(e.fadeLength());
    u->setVisible(e.visible());
    u->setShowBoth(e.showBoth() || partner.showBoth());
    u->setEndRegion(e.endRegion() || partner.endRegion());
    // Silence joined to silence, or taken into a silence being added, stays silence: a fresh
    // region would be a removed one and cut the audio out.
    const bool bothSilenced = e.type() == OVLAudioRegion::kTypeSilenced && partner.type() == OVLAudioRegion::kTypeSilenced;
    const bool addedSilence = added && (added == &e || added == &partner) && added->type() == OVLAudioRegion::kTypeSilenced;
    if (bothSilenced || addedSilence) {
        u->setType(OVLAudioRegion::kTypeSilenced);
        u->setFadeType(e.fadeType());
        u->setFadeParameter(e.fadeParameter());
    }
    return u;
}

void OVLAudioFileEditor::compactRegion(const OVLAudioRegion::Ptr &added)
{
    auto &list = skippedRegions();
    size_t i = 0;
    while (i < list.size()) {
        const auto e = list[i];
        const auto next = i + 1 < list.size() ? list[i + 1] : nullptr;
        const auto prev = i >= 2 ? list[i - 1] : nullptr;
        OVLAudioRegion::Ptr partner;
        // Only edits of one kind join: a cut next to a silence stays a cut, and the silence a silence.
        if (next && next->type() == e->type() &&
            (e->intersects(*next) || e->consolidateWithNextRegion() || e->isAdjoiningWithRegion(*next)))
            partner = next;
        else if (prev && prev->type() == e->type() &&
                 (e->consolidateWithPrevRegion() || e->isAdjoiningWithRegion(*prev)))
            partner = prev;
        if (!partner) {
            // Fades are settled only once this pair stays apart. Doing it before a merge would
            // shorten a fade that the merged region then inherits.
            if (next)
                shareFadeOverlap(*e, *next);
            ++i;
            continue;
        }
        auto u = merged(*e, *partner, added.get());
        const bool addedTakes = e == added || partner == added;
        if (addedTakes) {
            // The added object is rewritten in place instead of being replaced by u, so the
            // pointer the caller holds stays in the list. initWithIndex resets all fields,
            // including the consolidation flags, so it has to run before the setters.
            added->initWithIndex(u->index(), u->end());
            added->setType(u->type());
            added->setFadeType(u->fadeType());
            added->setFadeLength(u->fadeLength());
            added->setFadeEnabled(u->fadeEnabled());
            added->setFadeParameter(u->fadeParameter());
            added->setVisible(u->visible());
            added->setShowBoth(u->showBoth());
            added->setEndRegion(u->endRegion());
            u.reset();
        }
        if (partner != added)
            std::erase(list, partner);
        if (e != added)
            std::erase(list, e);
        if (u) {
            // Any region that already has the merged extent would become a duplicate, so it is
            // dropped before u goes in.
            removeEqual(*u);
            list.push_back(u);
        }
        sortRegions();
        // The grown region is looked at again against its new neighbours.
        const auto at = std::find(list.begin(), list.end(), addedTakes ? added : u);
        // Stepping back to the grown region cannot loop forever: each merge takes out two entries
        // and leaves one, so the list gets shorter every time.
        i = at == list.end() ? i : size_t(at - list.begin());
    }
}

void OVLAudioFileEditor::compactRegions()
{
    if (editsRefused())
        return;
    auto &list = skippedRegions();
    size_t i = 0;
    while (i < list.size()) {
        const auto e = list[i];
        const auto next = i + 1 < list.size() ? list[i + 1] : nullptr;
        const auto prev = i >= 2 ? list[i - 1] : nullptr;
        OVLAudioRegion::Ptr partner;
        // Unlike compactRegion, this pass does not join regions that merely touch. Cuts at 10...19
        // and 20...29 stay two entries here unless a consolidation flag asks for the merge.
        if (next && next->type() == e->type() && (e->intersects(*next) || e->consolidateWithNextRegion()))
            partner = next;
        else if (prev && prev->type() == e->type() && e->consolidateWithPrevRegion())
            partner = prev;
        if (!partner) {
            if (next)
                shareFadeOverlap(*e, *next);
            ++i;
            continue;
        }
        const auto u = merged(*e, *partner, nullptr);
        std::erase(list, partner);
        std::erase(list, e);
        removeEqual(*u);
        list.push_back(u);
        sortRegions();
        // The search succeeds because u was pushed just above and sorting only moves it.
        const auto at = std::find(list.begin(), list.end(), u);
        i = size_t(at - list.begin());
    }
}

// ---- silences ---------------------------------------------------------------------------------------

OVLAudioEditor::Regions OVLAudioFileEditor::silentRegions(float level, double minDuration, const float *x,
                                                          uint32_t n)
{
    Regions out;
    if (n == 0 || !x)
        return out;
    // Frames per value of x. With 1000 packets and 10 values, each value stands for 100 frames and
    // index i maps to frame i * 100.
    const double s = double(packetCount()) / n;
    const double minimumFrames = double(samplesPerSecond()) * minDuration;
    // A minimum that is not finite or would not fit becomes INT64_MAX. No length exceeds that, so
    // no region is reported, and the undefined cast is avoided.
    const int64_t m = std::isfinite(minimumFrames) && std::fabs(minimumFrames) < 9.2e18 ? int64_t(minimumFrames) : INT64_MAX;
    int64_t open = -1;
    for (uint32_t i = 0; i < n; ++i) {
        if (open < 0) {
            if (x[i] <= level)
                open = i;
        } else if (x[i] >= level) {
            // With 100 frames per value, a run opened at value 2 and closed by value 5 becomes
            // 200...500. The length has to be greater than the minimum; an equal one is dropped.
            auto r = OVLAudioRegion::regionAtIndex(int64_t(double(open) * s), int64_t(double(i) * s), audioRegionClass());
            if (r->length() > m)
                out.push_back(r);
            open = -1;
        }
    }
    // A run still open when the values end has no closing value, so it extends to the last packet.
    if (open >= 0) {
        auto r = OVLAudioRegion::regionAtIndex(int64_t(double(open) * s), int64_t(packetCount()) - 1, audioRegionClass());
        if (r->length() > m)
            out.push_back(r);
    }
    return out;
}

OVLAudioEditor::Markers OVLAudioFileEditor::markSilence(float level, double minDuration, const float *x, uint32_t n)
{
    Markers out;
    // The marker goes in the middle of the silence: 350 for 200...500. A null result from
    // markLocation is left out.
    for (const auto &r : silentRegions(level, minDuration, x, n))
        if (auto marker = markLocation((r->index() + r->end()) / 2))
            out.push_back(marker);
    return out;
}

OVLAudioEditor::Regions OVLAudioFileEditor::removeSilence(float level, double minDuration, const float *x, uint32_t n)
{
    Regions out;
    // silentRegions returns its own list, so the skipped regions may change while it is walked.
    // Each accepted removal goes through addSkippedRegion by itself, so a refused one does not
    // stop the rest.
    for (const auto &r : silentRegions(level, minDuration, x, n))
        if (auto removed = removeRegion(*r))
            out.push_back(removed);
    return out;
}

void OVLAudioFileEditor::cropSilence(float level, const float *x, uint32_t n)
{
    if (n == 0 || !x)
        return;
    // These starting values cover input with no loud value: the range then runs from frame 0 to
    // the last packet, so nothing is cropped away.
    uint32_t firstLoud = 0, lastLoud = n;
    for (uint32_t i = 0; i < n; ++i)
        if (std::fabs(x[i]) > level) {
            firstLoud = i;
            break;
        }
    for (uint32_t i = n; i-- > 0;)
        if (std::fabs(x[i]) > level) {
            lastLoud = i;
            break;
        }
    const double s = double(packetCount()) / n;
    // Whole loud buckets are kept, both edges included.
    const int64_t first = int64_t(double(firstLoud) * s);
    // For 1000 packets, 10 values and loud ones from 2 to 7, this gives 8 * 100 - 1 = 799, so
    // 200...799 is kept. With more values than packets last can fall below first, and the max
    // below then keeps a single frame.
    const int64_t last = std::min<int64_t>(int64_t(double(lastLoud + 1) * s) - 1, int64_t(packetCount()) - 1);
    cropToRegion(*OVLAudioRegion::regionAtIndex(first, std::max(first, last)));
}

// ---- queries ----------------------------------------------------------------------------------------

OVLAudioRegion::Ptr OVLAudioFileEditor::regionIntersectsWith(const OVLAudioRegion &region) const
{
    for (const auto &r : const_cast<OVLAudioFileEditor *>(this)->skippedRegions())
        if (r->intersects(region))
            return r;
    return nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::nextRegion(const OVLAudioRegion &region) const
{
    // The list is sorted by index, so the first match is also the nearest. A region that overlaps
    // or starts on the given end does not count.
    for (const auto &r : const_cast<OVLAudioFileEditor *>(this)->skippedRegions())
        if (r->index() > region.end())
            return r;
    return nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::previousRegionRelativeTo(const OVLAudioRegion *region) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
    // Compares addresses, not extents, so a copy of a listed region finds nothing. The first entry
    // has no predecessor and also yields null.
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].get() == region)
            return list[i - 1];
    return nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::nextRegionRelativeTo(const OVLAudioRegion *region) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
    // Writing i + 1 < size instead of i < size - 1 keeps an empty list from wrapping the unsigned
    // size.
    for (size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].get() == region)
            return list[i + 1];
    return nullptr;
}

bool OVLAudioFileEditor::isLocationDead(int64_t frame) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
    // The type is not checked: frames in silences and end regions count as dead just like removed
    // ones.
    return std::any_of(list.begin(), list.end(), [frame](const auto &r) { return r->containsLocation(frame); });
}

void OVLAudioFileEditor::clearSelectedMarkers()
{
    for (const auto &m : markers())
        m->setSelected(false);
}

OVLAudioEditor::Markers OVLAudioFileEditor::selectedMarkers() const
{
    Markers out;
    for (const auto &m : const_cast<OVLAudioFileEditor *>(this)->markers())
        if (m->selected())
            out.push_back(m);
    return out;
}

OVLAudioEditor::Markers OVLAudioFileEditor::visibleMarkers() const
{
    auto *self = const_cast<OVLAudioFileEditor *>(this);
    Markers out;
    for (const auto &m : self->markers()) {
        const auto &list = self->skippedRegions();
        // One hiding region is enough, even if a visible one covers the same frame. End regions do
        // not hide their markers.
        const bool hidden = std::any_of(list.begin(), list.end(), [&](const auto &r) {
            return r->containsLocation(m->location()) && !r->visible() && !r->endRegion();
        });
        if (!hidden)
            out.push_back(m);
    }
    return out;
}
