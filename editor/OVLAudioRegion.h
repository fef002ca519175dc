#pragma once
// A span of frames that playback and export leave out (type 0) or play as silence (type 1), with
// fades at its edges. Positions and lengths are frame counts; the span is the closed range
// index...end, so a region of length 0 ends one frame before its index.
//
// Equality (isEqual) is by index and length only: the editor's lists find, replace and remove
// regions with it. isEqualtoRegion also compares every stored field.
//
// Views derive their own region class; operations that make a new region of "the receiver's
// class" call newInstance(), which such a class overrides.
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

class OVLAudioRegion;

// Makes a region of some class in its plain initial state (every field zero, not enabled).
using OVLAudioRegionFactory = std::function<std::shared_ptr<OVLAudioRegion>()>;

class OVLAudioRegion {
public:
    using Ptr = std::shared_ptr<OVLAudioRegion>;

    enum : uint32_t { kTypeRemoved = 0, kTypeSilenced = 1 };
    // Fade families of a skipped region, and the curves of fade regions.
    enum : int32_t {
        kFadeNone = 0,
        kFadeLogarithmic = 1,
        kCurveLogarithmicIn = 2,
        kCurveLogarithmicOut = 3,
        kFadeSquare = 4,
        kCurveSquareIn = 5,
        kCurveSquareOut = 6,
        kFadeLinear = 7,
        kCurveLinearIn = 8,
        kCurveLinearOut = 9,
        kFadeConstantGain = 10,
    };

    // The plain initial state; use initWithIndex or initWithDictionary (or the factories) next.
    OVLAudioRegion() = default;
    OVLAudioRegion(int64_t index, int64_t end) { initWithIndex(index, end); }
    explicit OVLAudioRegion(const QVariantMap &dictionary) { initWithDictionary(dictionary); }
    virtual ~OVLAudioRegion() = default;

    // A region of this object's class in its plain initial state.
    virtual Ptr newInstance() const { return std::make_shared<OVLAudioRegion>(); }

    // The class operations: a null factory makes plain OVLAudioRegions.
    static Ptr regionAtIndex(int64_t index, int64_t end, const OVLAudioRegionFactory &factory = {});
    static Ptr regionAtIndexWithLength(int64_t index, int64_t length,
                                       const OVLAudioRegionFactory &factory = {});
    static Ptr regionWithDictionary(const QVariantMap &dictionary,
                                    const OVLAudioRegionFactory &factory = {});

    // Type 0, enabled, fade family 1 with fades enabled, other flags off, fade length 0.
    void initWithIndex(int64_t index, int64_t end);
    void initWithIndexAndLength(int64_t index, int64_t length);
    // Missing or unusable values keep their defaults; fades are enabled unless stored otherwise.
    void initWithDictionary(const QVariantMap &dictionary);
    QVariantMap asDictionary() const;

    int64_t index() const { return mIndex; }
    // Keeps the end: moving the index forward shortens the region.
    void setIndex(int64_t index);
    int64_t length() const { return mLength; }
    void setLength(int64_t length) { mLength = length < 0 ? 0 : length; }
    int64_t end() const;
    // A negative end is ignored; an end before the index gives length 0.
    void setEnd(int64_t end);
    int64_t midPoint() const;

    uint32_t type() const { return mType; }
    void setType(uint32_t type) { mType = type; }
    int32_t fadeLength() const { return mFadeLength; }
    void setFadeLength(int32_t length) { mFadeLength = length < 0 ? 0 : length; }
    int32_t fadeType() const { return mFadeType; }
    void setFadeType(int32_t type) { mFadeType = type; }
    float fadeParameter() const { return mFadeParameter; }
    void setFadeParameter(float parameter) { mFadeParameter = parameter; }
    // none -> linear -> square -> logarithmic -> none; any other family -> none.
    void setNextFadeType();
    // Curve of the fade before the region (out towards the cut) and after it (back in).
    int32_t leftFadeType() const;
    int32_t rightFadeType() const;

    bool visible() const { return mVisible; }
    void setVisible(bool v) { mVisible = v; }
    bool showBoth() const { return mShowBoth; }
    void setShowBoth(bool v) { mShowBoth = v; }
    bool endRegion() const { return mEndRegion; }
    void setEndRegion(bool v) { mEndRegion = v; }
    bool enabled() const { return mEnabled; }
    void setEnabled(bool v) { mEnabled = v; }
    bool fadeEnabled() const { return mFadeEnabled; }
    void setFadeEnabled(bool v) { mFadeEnabled = v; }
    bool consolidateWithPrevRegion() const { return mConsolidateWithPrevRegion; }
    void setConsolidateWithPrevRegion(bool v) { mConsolidateWithPrevRegion = v; }
    bool consolidateWithNextRegion() const { return mConsolidateWithNextRegion; }
    void setConsolidateWithNextRegion(bool v) { mConsolidateWithNextRegion = v; }

    // By index, then by length: -1, 0, 1.
    int compare(const OVLAudioRegion &other) const;
    bool isEqual(const OVLAudioRegion &other) const
    {
        return this == &other || (mIndex == other.mIndex && mLength == other.mLength);
    }
    bool isEqualtoRegion(const OVLAudioRegion &other) const;
    bool intersects(const OVLAudioRegion &other) const;
    bool isAdjoiningWithRegion(const OVLAudioRegion &other) const;
    bool isSuperSetOfRegion(const OVLAudioRegion &other) const;
    bool isSubsetOfRegion(const OVLAudioRegion &other) const;
    bool containsLocation(int64_t frame) const { return mIndex <= frame && frame <= end(); }

    // Plain regions of this object's class; nothing but the extent is carried over.
    Ptr regionByUnionWith(const OVLAudioRegion &other) const;
    // Null when the regions do not intersect.
    Ptr regionByIntersectionWith(const OVLAudioRegion &other) const;
    // The edge fades: plain OVLAudioRegions whose fade type is the curve.
    Ptr leftFadeRegion() const;
    Ptr rightFadeRegion() const;

    // Same class, extent and stored fields; enabled, consolidation flags off.
    virtual Ptr copy() const;
    // Copies the stored fields and the extent (not enabled, not the consolidation flags).
    virtual void takeValuesFrom(const OVLAudioRegion &other);

    // A debugging aid.
    QString description() const;

private:
    int64_t mIndex = 0;
    int64_t mLength = 0;
    uint32_t mType = 0;
    bool mEnabled = false;
    bool mVisible = false;
    bool mShowBoth = false;
    bool mEndRegion = false;
    bool mFadeEnabled = false;
    int32_t mFadeLength = 0;
    int32_t mFadeType = 0;
    float mFadeParameter = 0.0f;
    bool mConsolidateWithPrevRegion = false;
    bool mConsolidateWithNextRegion = false;
};
