/*
 * Stands in for a real engine by overriding its reading and extent queries with fixed answers, so
 * edit model tests can create an editor without opening audio.
 */
#pragma once
// An engine whose source has no audio: enough for tests of the edit model alone.
#include "OVLAudioEditor.h"

class ModelOnlyEditor : public OVLAudioEditor {
public:
    // Zero frames together with the end of stream code, so a caller that checks either one stops.
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *) override
    {
        *ioFrames = 0;
        return kOVLAudioEndOfStream;
    }
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *, AudioStreamPacketDescription *, bool, bool) override
    {
        *ioFrames = 0;
        return kOVLAudioEndOfStream;
    }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        *out = {44100, kAudioFormatLinearPCM, 41, 4, 1, 4, 2, 32, 0};
        return 0;
    }
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndex(0, 99); }
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
    int64_t totalLengthVisible(bool) const override { return 0; }
    // There is no source to seek, so the frame is just recorded.
    void setReadLocation(int64_t frame) override { mCurReadLocation = frame; }
    Markers visibleMarkers() const override { return {}; }
};
