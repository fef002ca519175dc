/*
 * Implements the frame span behind every skipped region: its extent, its fades, its stored form
 * and the set operations the editor merges with. Only index and length are held; the end is
 * derived from them, so changes to either edge come down to a new length. The factories create an
 * object and then run one of the init methods, which reset the fields before filling them. Union
 * and intersection return fresh regions with default settings, while copy also carries the stored
 * fields over.
 */
#include "OVLAudioRegion.h"

#include "DictionaryValues.h"

#include <limits>

namespace {

// Extents come from stored files too: sums saturate instead of overflowing.
int64_t saturate(__int128 v)
{
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    return v < lo ? lo : v > hi ? hi : int64_t(v);
}

// Reading and writing share these keys. Changing a text would make values stored under the old one
// fall back to their defaults.
const QString kType = QStringLiteral("Type");
const QString kIndex = QStringLiteral("Index");
const QString kLength = QStringLiteral("Length");
const QString kVisible = QStringLiteral("Visible");
const QString kFadeType = QStringLiteral("FadeType");
const QString kFadeLength = QStringLiteral("FadeLength");
const QString kEndRegion = QStringLiteral("EndRegion");
const QString kFadeEnabled = QStringLiteral("FadeEnabled");
const QString kFadeParameter = QStringLiteral("FadeParameter");

OVLAudioRegion::Ptr make(const OVLAudioRegionFactory &factory)
{
    // An empty factory and one that returns null both end in a plain region, so callers always get
    // an object.
    OVLAudioRegion::Ptr r = factory ? factory() : nullptr;
    return r ? r : std::make_shared<OVLAudioRegion>();
}

} // namespace

OVLAudioRegion::Ptr OVLAudioRegion::regionAtIndex(int64_t index, int64_t end,
                                                  const OVLAudioRegionFactory &factory)
{
    Ptr r = make(factory);
    r->initWithIndex(index, end);
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::regionAtIndexWithLength(int64_t index, int64_t length,
                                                            const OVLAudioRegionFactory &factory)
{
    Ptr r = make(factory);
    r->initWithIndexAndLength(index, length);
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::regionWithDictionary(const QVariantMap &dictionary,
                                                         const OVLAudioRegionFactory &factory)
{
    Ptr r = make(factory);
    r->initWithDictionary(dictionary);
    return r;
}

void OVLAudioRegion::initWithIndex(int64_t index, int64_t end)
{
    mIndex = index;
    mLength = 0;
    mType = kTypeRemoved;
    mEnabled = true;
    mVisible = mShowBoth = mEndRegion = false;
    mFadeEnabled = true;
    mFadeLength = 0;
    mFadeType = kFadeLogarithmic;
    mFadeParameter = 0.0f;
    mConsolidateWithPrevRegion = mConsolidateWithNextRegion = false;
    // The length is computed from mIndex, so the index must be set first: 10 and 19 give length
    // 10. mLength was zeroed above because setEnd ignores a negative end, which then leaves the
    // region empty.
    setEnd(end);
}

void OVLAudioRegion::initWithIndexAndLength(int64_t index, int64_t length)
{
    initWithIndex(index, saturate(__int128(index) + length - 1));
}

void OVLAudioRegion::initWithDictionary(const QVariantMap &d)
{
    *this = OVLAudioRegion();
    using namespace editordict;
    if (const auto v = bits64(d.value(kType)))
        mType = uint32_t(uint64_t(*v));
    // The index has to be read before the length, since the limit below depends on it. With an
    // index 9 below the int64 maximum, a stored length of 20 is cut to 10.
    if (const auto v = bits64(d.value(kIndex)))
        mIndex = *v;
    if (const auto v = bits64(d.value(kLength)))
        // Only as far as a last frame can be named, or a copy would come out shorter.
        setLength(__int128(mIndex) + *v - 1 > std::numeric_limits<int64_t>::max()
                      ? std::numeric_limits<int64_t>::max() - mIndex + 1
                      : *v);
    if (const auto v = flag(d.value(kVisible)))
        mVisible = *v;
    if (const auto v = bits64(d.value(kFadeType)))
        mFadeType = int32_t(uint32_t(uint64_t(*v)));
    // Only the low 32 bits are kept, and setFadeLength turns a negative result into 0.
    if (const auto v = bits64(d.value(kFadeLength)))
        setFadeLength(int32_t(uint32_t(uint64_t(*v))));
    if (const auto v = flag(d.value(kEndRegion)))
        mEndRegion = *v;
    if (const auto v = real32(d.value(kFadeParameter)))
        mFadeParameter = *v;
    mFadeEnabled = true;
    if (const auto v = flag(d.value(kFadeEnabled)))
        mFadeEnabled = *v;
    // showBoth is not part of the stored map, so for end regions it is restored from this flag.
    if (mEndRegion)
        mShowBoth = true;
}

QVariantMap OVLAudioRegion::asDictionary() const
{
    // showBoth, enabled and the consolidation flags are left out, so isEqualtoRegion, which
    // compares these maps, does not see differences in them.
    return {
        {kType, QVariant::fromValue<qint64>(mType)},
        {kIndex, QVariant::fromValue<qint64>(mIndex)},
        {kLength, QVariant::fromValue<qint64>(mLength)},
        {kVisible, mVisible},
        {kFadeType, QVariant::fromValue<quint32>(uint32_t(mFadeType))},
        {kFadeLength, QVariant::fromValue<qint64>(mFadeLength)},
        {kEndRegion, mEndRegion},
        {kFadeEnabled, mFadeEnabled},
        {kFadeParameter, QVariant::fromValue<float>(mFadeParameter)},
    };
}

void OVLAudioRegion::setIndex(int64_t index)
{
    // The end must be read before the index moves, as it is derived from the index. Moving 10...19
    // to index 15 leaves length 5; moving it to 30 leaves length 0, and end() then reports 29.
    const int64_t oldEnd = end();
    mIndex = index;
    setEnd(oldEnd);
}

int64_t OVLAudioRegion::end() const
{
    return saturate(__int128(mIndex) + mLength - 1);
}

void OVLAudioRegion::setEnd(int64_t end)
{
    if (end < 0)
        return;
    setLength(saturate(__int128(end) - mIndex + 1));
}

int64_t OVLAudioRegion::midPoint() const
{
    // The sum is formed in 128 bits so that large positions cannot overflow. 10...19 gives 14.
    return int64_t((__int128(mIndex) + end()) / 2);
}

void OVLAudioRegion::setNextFadeType()
{
    switch (mFadeType) {
    case kFadeNone: mFadeType = kFadeLinear; break;
    case kFadeLinear: mFadeType = kFadeSquare; break;
    case kFadeSquare: mFadeType = kFadeLogarithmic; break;
    default: mFadeType = kFadeNone; break;
    }
}

int32_t OVLAudioRegion::leftFadeType() const
{
    // Constant gain has no separate in and out curves and is passed through on both sides. Values
    // that are already curves fall to none.
    switch (mFadeType) {
    case kFadeLogarithmic: return kCurveLogarithmicOut;
    case kFadeSquare: return kCurveSquareOut;
    case kFadeLinear: return kCurveLinearOut;
    case kFadeConstantGain: return kFadeConstantGain;
    default: return kFadeNone;
    }
}

int32_t OVLAudioRegion::rightFadeType() const
{
    switch (mFadeType) {
    case kFadeLogarithmic: return kCurveLogarithmicIn;
    case kFadeSquare: return kCurveSquareIn;
    case kFadeLinear: return kCurveLinearIn;
    case kFadeConstantGain: return kFadeConstantGain;
    default: return kFadeNone;
    }
}

int OVLAudioRegion::compare(const OVLAudioRegion &other) const
{
    // Returns 0 exactly when isEqual holds, so regions of equal extent end up side by side after
    // sorting.
    if (mIndex != other.mIndex)
        return mIndex < other.mIndex ? -1 : 1;
    if (mLength != other.mLength)
        return mLength < other.mLength ? -1 : 1;
    return 0;
}

bool OVLAudioRegion::isEqualtoRegion(const OVLAudioRegion &other) const
{
    return this == &other || (isEqual(other) && asDictionary() == other.asDictionary());
}

bool OVLAudioRegion::intersects(const OVLAudioRegion &other) const
{
    // Two closed ranges overlap when one of them contains the other's start: 10...20 and 20...30
    // share frame 20. An empty region contains nothing, but still intersects a region that
    // contains its index.
    return (mIndex <= other.mIndex && other.mIndex <= end())
        || (other.mIndex <= mIndex && mIndex <= other.end());
}

bool OVLAudioRegion::isAdjoiningWithRegion(const OVLAudioRegion &other) const
{
    // 10...19 and 20...29 adjoin. The wider type keeps the + 1 from overflowing when an end sits
    // at the int64 maximum.
    return !intersects(other)
        && (__int128(end()) + 1 == other.mIndex || __int128(other.end()) + 1 == mIndex);
}

bool OVLAudioRegion::isSuperSetOfRegion(const OVLAudioRegion &other) const
{
    return mIndex <= other.mIndex && end() >= other.end();
}

bool OVLAudioRegion::isSubsetOfRegion(const OVLAudioRegion &other) const
{
    return mIndex >= other.mIndex && end() <= other.end();
}

OVLAudioRegion::Ptr OVLAudioRegion::regionByUnionWith(const OVLAudioRegion &other) const
{
    Ptr r = newInstance();
    // A gap between the two is covered as well: 10...19 and 30...39 give 10...39.
    r->initWithIndex(std::min(mIndex, other.mIndex), std::max(end(), other.end()));
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::regionByIntersectionWith(const OVLAudioRegion &other) const
{
    // Without this check, separate regions would produce an empty region rather than null.
    if (!intersects(other))
        return nullptr;
    Ptr r = newInstance();
    r->initWithIndex(std::max(mIndex, other.mIndex), std::min(end(), other.end()));
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::leftFadeRegion() const
{
    // The fade includes the region's own first frame: index 100 with a fade of 30 gives 70...100.
    Ptr r = regionAtIndex(saturate(__int128(mIndex) - mFadeLength), mIndex);
    r->setFadeType(leftFadeType());
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::rightFadeRegion() const
{
    const int64_t e = end();
    Ptr r = regionAtIndex(e, saturate(__int128(e) + mFadeLength));
    r->setFadeType(rightFadeType());
    return r;
}

OVLAudioRegion::Ptr OVLAudioRegion::copy() const
{
    Ptr r = newInstance();
    // The init call sets enabled and clears the consolidation flags, which takeValuesFrom leaves
    // alone. It must come first, because it would wipe the values taken over.
    r->initWithIndexAndLength(mIndex, mLength);
    r->takeValuesFrom(*this);
    return r;
}

void OVLAudioRegion::takeValuesFrom(const OVLAudioRegion &other)
{
    mType = other.mType;
    // The extent as it stands: through setEnd a stored region lying before frame 0 came out empty.
    mIndex = other.mIndex;
    mLength = other.mLength;
    mFadeType = other.mFadeType;
    mFadeLength = other.mFadeLength;
    mFadeEnabled = other.mFadeEnabled;
    mFadeParameter = other.mFadeParameter;
    mVisible = other.mVisible;
    mShowBoth = other.mShowBoth;
    mEndRegion = other.mEndRegion;
}

QString OVLAudioRegion::description() const
{
    return QStringLiteral("<OVLAudioRegion: %1>\nindex: %2\nend: %3\nlength: %4\ntype: %5\nfade length: %6")
        .arg(quintptr(this), 0, 16)
        .arg(mIndex)
        .arg(end())
        .arg(mLength)
        .arg(mType)
        .arg(mFadeLength);
}
