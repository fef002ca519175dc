// Region and silence commands of the file editor, and the compaction that keeps the skipped-region
// list sorted, merged and with fades that do not overlap.
#include "OVLAudioFileEditor.h"

#include "Defaults.h"
#include "UndoManager.h"

#include <algorithm>
#include <cmath>

namespace {

// Neighbours that stay apart share the span where their fades would overlap: the next one's fade
// gives way first, and when that is not enough both take half of what remains.
void shareFadeOverlap(OVLAudioRegion &e, OVLAudioRegion &next)
{
    const int64_t overlap = (e.end() + e.fadeLength()) - (next.index() - next.fadeLength());
    if (overlap <= 0)
        return;
    const int64_t rest = next.fadeLength() - overlap;
    if (rest < 0) {
        const int32_t half = int32_t((rest + e.fadeLength()) / 2);
        e.setFadeLength(half);
        next.setFadeLength(half);
    } else {
        next.setFadeLength(int32_t(rest));
    }
}

QVariantMap replacing(const OVLAudioRegion::Ptr &me, const OVLAudioRegion::Ptr &with)
{
    return {{QStringLiteral("ReplaceMe"), QVariant::fromValue(me)},
            {QStringLiteral("ReplaceWith"), QVariant::fromValue(with)}};
}

int32_t framesOf(double frames)
{
    if (!(frames > 0))
        return 0;
    return frames >= 2147483647.0 ? 2147483647 : int32_t(uint32_t(frames));
}

} // namespace

void OVLAudioFileEditor::sortRegions()
{
    auto &list = skippedRegions();
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a->compare(*b) < 0; });
}

void OVLAudioFileEditor::removeEqual(const OVLAudioRegion &region, const OVLAudioRegion *keep)
{
    std::erase_if(skippedRegions(), [&](const auto &r) { return r.get() != keep && r->isEqual(region); });
}

bool OVLAudioFileEditor::addSkippedRegion(const OVLAudioRegion::Ptr &region)
{
    if (!region || uint64_t(region->index()) >= packetCount() || uint64_t(region->end()) > packetCount())
        return false;
    Regions snapshot;
    for (const auto &r : skippedRegions())
        snapshot.push_back(r->copy());
    skippedRegions().push_back(region);
    sortRegions();
    compactRegion(region);
    const auto &now = skippedRegions();
    const bool changed = now.size() != snapshot.size() ||
                         !std::equal(now.begin(), now.end(), snapshot.begin(),
                                     [](const auto &a, const auto &b) { return a->isEqual(*b); });
    if (changed && undoManager())
        undoManager()->registerUndo([this, snapshot] { undoSkippedRegions(snapshot); }, this);
    return true;
}

void OVLAudioFileEditor::removeSkippedRegion(const OVLAudioRegion::Ptr &region)
{
    stop();
    if (!region)
        return;
    removeEqual(*region);
    if (undoManager()) {
        const auto copy = region->copy();
        undoManager()->registerUndo([this, copy] { addSkippedRegion(copy); }, this);
    }
}

OVLAudioRegion::Ptr OVLAudioFileEditor::removeRegion(const OVLAudioRegion &region)
{
    auto copy = region.copy();
    copy->setVisible(false);
    const auto &defaults = plat::Defaults::standard(QStringLiteral("com.vevozeder.quavix_studio"));
    const QVariant type = defaults.value(QStringLiteral("DefaultFadeType"));
    const QVariant seconds = defaults.value(QStringLiteral("DefaultFadeDuration"));
    const double duration = seconds.isValid() ? seconds.toDouble() : 1.0;
    copy->setFadeLength(framesOf(double(samplesPerSecond() * float(duration))));
    if (type.isValid())
        copy->setFadeType(type.toInt());
    addSkippedRegion(copy);
    return copy;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::silenceRegion(const OVLAudioRegion &region)
{
    auto copy = region.copy();
    copy->setVisible(true);
    copy->setType(OVLAudioRegion::kTypeSilenced);
    copy->setShowBoth(true);
    copy->setFadeLength(framesOf(samplesPerSecond()));
    addSkippedRegion(copy);
    return copy;
}

void OVLAudioFileEditor::cropToRegion(const OVLAudioRegion &region)
{
    auto &list = skippedRegions();
    if (list.empty())
        return;
    const auto first = list.front(), last = list.back();
    if (auto manager = undoManager()) {
        manager->beginUndoGrouping();
        const auto firstCopy = first->copy(), lastCopy = last->copy();
        manager->registerUndo([this, first, firstCopy] { replaceRegionWithRegion(replacing(first, firstCopy)); }, this);
        manager->registerUndo([this, last, lastCopy] { replaceRegionWithRegion(replacing(last, lastCopy)); }, this);
        manager->endUndoGrouping();
    }
    first->setEnd(region.index() - 1);
    last->setIndex(region.end() + 1);
    if (first->end() + first->fadeLength() > last->index() - last->fadeLength()) {
        const int64_t quarter = (last->index() - first->end()) / 4;
        first->setFadeLength(int32_t(std::clamp<int64_t>(quarter, 0, INT32_MAX)));
        last->setFadeLength(int32_t(std::clamp<int64_t>(quarter, 0, INT32_MAX)));
    }
    compactRegions();
}

OVLAudioRegion::Ptr OVLAudioFileEditor::merged(const OVLAudioRegion &e, const OVLAudioRegion &partner,
                                               const OVLAudioRegion *added) const
{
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
        if (next && (e->intersects(*next) || e->consolidateWithNextRegion() || e->isAdjoiningWithRegion(*next)))
            partner = next;
        else if (prev && (e->consolidateWithPrevRegion() || e->isAdjoiningWithRegion(*prev)))
            partner = prev;
        if (!partner) {
            if (next)
                shareFadeOverlap(*e, *next);
            ++i;
            continue;
        }
        auto u = merged(*e, *partner, added.get());
        const bool addedTakes = e == added || partner == added;
        if (addedTakes) {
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
            removeEqual(*u);
            list.push_back(u);
        }
        sortRegions();
        // The grown region is looked at again against its new neighbours.
        const auto at = std::find(list.begin(), list.end(), addedTakes ? added : u);
        i = at == list.end() ? i : size_t(at - list.begin());
    }
}

void OVLAudioFileEditor::compactRegions()
{
    auto &list = skippedRegions();
    size_t i = 0;
    while (i < list.size()) {
        const auto e = list[i];
        const auto next = i + 1 < list.size() ? list[i + 1] : nullptr;
        const auto prev = i >= 2 ? list[i - 1] : nullptr;
        OVLAudioRegion::Ptr partner;
        if (next && (e->intersects(*next) || e->consolidateWithNextRegion()))
            partner = next;
        else if (prev && e->consolidateWithPrevRegion())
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
    const double s = double(packetCount()) / n;
    const double minimumFrames = double(samplesPerSecond()) * minDuration;
    const int64_t m = std::isfinite(minimumFrames) && std::fabs(minimumFrames) < 9.2e18 ? int64_t(minimumFrames) : INT64_MAX;
    int64_t open = -1;
    for (uint32_t i = 0; i < n; ++i) {
        if (open < 0) {
            if (x[i] <= level)
                open = i;
        } else if (x[i] >= level) {
            auto r = OVLAudioRegion::regionAtIndex(int64_t(double(open) * s), int64_t(double(i) * s), audioRegionClass());
            if (r->length() > m)
                out.push_back(r);
            open = -1;
        }
    }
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
    for (const auto &r : silentRegions(level, minDuration, x, n))
        out.push_back(markLocation((r->index() + r->end()) / 2));
    return out;
}

OVLAudioEditor::Regions OVLAudioFileEditor::removeSilence(float level, double minDuration, const float *x, uint32_t n)
{
    Regions out;
    for (const auto &r : silentRegions(level, minDuration, x, n))
        out.push_back(removeRegion(*r));
    return out;
}

void OVLAudioFileEditor::cropSilence(float level, const float *x, uint32_t n)
{
    if (n == 0 || !x)
        return;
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
    for (const auto &r : const_cast<OVLAudioFileEditor *>(this)->skippedRegions())
        if (r->index() > region.end())
            return r;
    return nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::previousRegionRelativeTo(const OVLAudioRegion *region) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].get() == region)
            return list[i - 1];
    return nullptr;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::nextRegionRelativeTo(const OVLAudioRegion *region) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
    for (size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i].get() == region)
            return list[i + 1];
    return nullptr;
}

bool OVLAudioFileEditor::isLocationDead(int64_t frame) const
{
    const auto &list = const_cast<OVLAudioFileEditor *>(this)->skippedRegions();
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
        const bool hidden = std::any_of(list.begin(), list.end(), [&](const auto &r) {
            return r->containsLocation(m->location()) && !r->visible() && !r->endRegion();
        });
        if (!hidden)
            out.push_back(m);
    }
    return out;
}
