// Reads region and marker lists from arbitrary property-list bytes: every dictionary found under
// the top level becomes a region and a marker, whose operations and stored forms must hold up.
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "PropertyList.h"

#include <cstddef>
#include <cstdint>

namespace {

// previous carries the last region from one call to the next; it is null for the first dictionary
// of an input, which therefore skips the two-region operations.
void exercise(const QVariantMap &d, OVLAudioRegion::Ptr &previous)
{
    const auto r = OVLAudioRegion::regionWithDictionary(d);
    (void)r->end();
    (void)r->midPoint();
    (void)r->leftFadeRegion();
    (void)r->rightFadeRegion();
    const auto c = r->copy();
    if (!c->isEqualtoRegion(*r))
        __builtin_trap();
    if (previous) {
        (void)r->regionByUnionWith(*previous);
        (void)r->regionByIntersectionWith(*previous);
        (void)r->isAdjoiningWithRegion(*previous);
        (void)r->compare(*previous);
    }
    previous = r;
    // The round trip starts from r and not from d, because arbitrary input may hold values that
    // the region does not keep as they were.
    const auto back = OVLAudioRegion::regionWithDictionary(r->asDictionary());
    if (!back->isEqualtoRegion(*r))
        __builtin_trap();
    const auto m = OVLAudioMarker::markerWithDictionary(d);
    (void)plat::dataFromPropertyList(m->asDictionary(), plat::PlistFormat::Binary);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromRawData does not copy: the bytes belong to the caller and stay valid only during this
    // call.
    const QVariant v = plat::propertyListFromData(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    OVLAudioRegion::Ptr previous;
    QVariantList items;
    if (v.typeId() == QMetaType::QVariantMap) {
        const QVariantMap top = v.toMap();
        // The top dictionary counts as an item itself, followed by the elements of its list
        // values. With a = [x, y] and b = 5 the items are top, x and y, since a number converts to
        // an empty list.
        items.push_back(top);
        for (const QVariant &value : top)
            items += value.toList();
    } else {
        items = v.toList();
    }
    for (const QVariant &item : items)
        if (item.typeId() == QMetaType::QVariantMap)
            exercise(item.toMap(), previous);
    return 0;
}
