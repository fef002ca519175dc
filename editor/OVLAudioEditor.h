#pragma once
// The base engine of non-destructive editing: the edit model (skipped regions and markers, with
// undo) and the mapping between the recording's own frames (absolute) and the edited timeline
// (relative), in which every removed region is cut out and silenced regions keep their length.
// Reading the source is left to a subclass.
//
// Main thread only, except where a method says otherwise. Undo actions target the engine and are
// removed when it is destroyed.
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"

#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {
class UndoManager;
}

class OVLAudioEditor {
public:
    using Regions = std::vector<OVLAudioRegion::Ptr>;
    using Markers = std::vector<OVLAudioMarker::Ptr>;

    OVLAudioEditor();
    virtual ~OVLAudioEditor();
    OVLAudioEditor(const OVLAudioEditor &) = delete;
    OVLAudioEditor &operator=(const OVLAudioEditor &) = delete;

    // A new dictionary each time: empty title, artist, album, copyright and comments, the genre
    // "Sound Clip", the encoder "Quavix Studio" and the current year (local time).
    static QVariantMap defaultTags();

    // Serialises reading the source. Any thread.
    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }

    void setUndoManager(std::shared_ptr<plat::UndoManager> manager) { mUndoManager = std::move(manager); }
    const std::shared_ptr<plat::UndoManager> &undoManager() const { return mUndoManager; }
    // Rebuilds the list as regions of the new class; a null factory means OVLAudioRegion.
    void setAudioRegionClass(OVLAudioRegionFactory factory);
    const OVLAudioRegionFactory &audioRegionClass() const { return mAudioRegionClass; }
    void setReverting(bool reverting) { mReverting = reverting; }
    bool isReverting() const { return mReverting; }
    void setOriginalIsLossless(bool lossless) { mOriginalIsLossless = lossless; }
    bool originalIsLossless() const { return mOriginalIsLossless; }

    // The live lists: regions in compare order (kept so by the subclass), markers as added.
    Regions &skippedRegions() { return mSkippedRegions; }
    Markers &markers() { return mMarkers; }

    // Replaces the list's contents in the given order.
    void setSkippedRegions(const Regions &regions);
    // As setSkippedRegions, registering the old list (deep-copied) for undo.
    void undoSkippedRegions(const Regions &regions);
    // {"ReplaceMe": region, "ReplaceWith": region} as OVLAudioRegion::Ptr values; the first
    // region equal to "ReplaceMe" is replaced in place.
    void replaceRegionWithRegion(const QVariantMap &replacement);

    // Without undo; an empty list empties it.
    void setMarkers(const Markers &markers);
    Markers sortedMarkers() const;
    // Adds a marker named "New Marker" at the frame and returns it, even when another marker
    // already sits there (then the list is unchanged).
    OVLAudioMarker::Ptr markLocation(int64_t frame);
    // Refused when a marker sits at its frame.
    void addMarker(const OVLAudioMarker::Ptr &marker);
    // Removes every marker at its frame; undo brings back one.
    void removeMarker(const OVLAudioMarker::Ptr &marker);
    // {"ReplaceMe": marker, "ReplaceWith": marker} as OVLAudioMarker::Ptr values.
    void replaceMarkerWithMarker(const QVariantMap &replacement);

    int64_t absoluteIndexWithRelativeIndex(int64_t relative) const;
    int64_t relativeIndexWithAbsoluteIndex(int64_t absolute) const;
    // The span of the edited timeline that plays the absolute region (clipped to the source):
    // it starts at the first frame not removed and is as long as the playback length.
    OVLAudioRegion::Ptr relativeRegionWithAbsoluteRegion(const OVLAudioRegion &region) const;
    int64_t playbackLengthWithAbsoluteRegion(const OVLAudioRegion &region) const;

    // The engine's own markers inside the region, in list order.
    Markers markersInRegion(const OVLAudioRegion &region) const;
    // New markers at their offset from the region's index.
    Markers markersInAndRelativeToRegion(const OVLAudioRegion &region) const;
    // The engine's own regions of the type (-1 for every type); the region does not narrow it.
    Regions regionsOfType(int32_t type, const OVLAudioRegion &region) const;
    // New regions relative to R: each region of the type cut to R, or a zero-length region at
    // R's edge carrying the part of its fade that reaches into R.
    Regions regionsOfTypeRelativeToRegion(int32_t type, const OVLAudioRegion &region) const;

    // Scales in place the elements of samples that lie under the fade region, then clamps them to
    // -1...1. The count elements are spread evenly over the frames of covered; framesPerSample
    // is not used. Any thread; allocates nothing.
    static void applyFade(const OVLAudioRegion &fade, float *samples, uint32_t count,
                          uint32_t framesPerSample, const OVLAudioRegion &covered);
    // Gain of a fade curve at x in 0...1 (parameter: the constant gain of curve 10).
    static float fadeGain(int32_t curve, float x, float parameter);

    // Per-track level statistics (tracks 0 and 1; others are ignored and read as 0).
    void setSamplesNativeMax(float max, uint32_t track);
    float samplesNativeMaxForTrack(uint32_t track) const;
    void setSum(double sum, uint32_t track);
    double sumForTrack(uint32_t track) const;
    void setSquaredSamplesSum(double sum, uint32_t track);
    double squaredSamplesSumForTrack(uint32_t track) const;
    void setRMS(double rms, uint32_t track);
    double rmsForTrack(uint32_t track) const;
    // The level the track's peak is to reach.
    void setNormalizedMax(float max, uint32_t track);
    float normalizedMaxForTrack(uint32_t track) const;
    // {"track": unsigned number, "normalizedMax": number}.
    void setNormalizedMaxWithDict(const QVariantMap &values);
    // target / native maximum; 1 when normalisation is off, 0 for a silent track.
    float normalizeScaleFactorForTrack(uint32_t track) const;
    float maxAfterNormalizationForTrack(uint32_t track) const;
    void setMaxAfterNormalization(float max, uint32_t track) { setNormalizedMax(max, track); }
    void setAppliesNormalization(bool applies) { mAppliesNormalization = applies; }
    bool appliesNormalization() const { return mAppliesNormalization; }

    // What the subclass's source supplies.
    virtual OVLAudioRegion::Ptr absoluteTotalRegion() const = 0;
    virtual int64_t totalSampleCount() const { return 0; }
    virtual int trackCount() const { return 1; }
    virtual bool isLoading() const { return false; }
    virtual bool canPlay() const { return true; }

    // Hook for stopping playback before the region list changes.
    virtual void stop() {}

protected:
    OVLAudioRegion::Ptr newRegion() const;

private:
    void replaceRegion(const OVLAudioRegion::Ptr &me, const OVLAudioRegion::Ptr &with);
    void replaceMarker(const OVLAudioMarker::Ptr &me, const OVLAudioMarker::Ptr &with);
    OVLAudioRegion::Ptr clippedCopy(const OVLAudioRegion &region) const;

    std::recursive_mutex mLock;
    Regions mSkippedRegions;
    Markers mMarkers;
    std::shared_ptr<plat::UndoManager> mUndoManager;
    bool mOriginalIsLossless = false;
    OVLAudioRegionFactory mAudioRegionClass;
    bool mReverting = false;
    float mSamplesNativeMax[2] = {1.0f, 1.0f};
    double mSamplesSum[2] = {0, 0};
    double mSquaredSamplesSum[2] = {0, 0};
    double mRMS[2] = {0, 0};
    float mNormalizedMax[2] = {1.0f, 1.0f};
    bool mAppliesNormalization = true;
};
