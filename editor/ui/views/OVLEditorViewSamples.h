#pragma once
// The editor view's display samples: one value per point of the waveform width for the visible
// span, from the peak envelope with the fades of skipped regions, or read from the source at the
// highest zoom, or the block being played in the real-time display. Owned by the view; main
// thread only.
#include "OVLAudioEditorView.h"

#include <QByteArray>
#include <QList>

class OVLEditorViewSamples {
public:
    // The peak envelope is the view's, and may be replaced or gone between calls.
    OVLEditorViewSamples(OVLAudioEditorView &view, const std::unique_ptr<OVLPeakEnvelope> &peaks);

    void updateSamples();
    void updateSamplesWithFrames(uint32_t frames);
    void updateLowLevelSamples();
    void updateTrackOneSamples(float *trackOne, float *trackTwo, uint32_t count, const OVLAudioRegion &region);
    const float *displaySamples(int track) const;
    // Peaks of display sample positions start + i x step into the arrays; answers how many.
    uint32_t fillFromPeaks(float *one, float *two, uint32_t count, double start, float step);
    void ensureSamples(uint32_t count);
    uint32_t numSamples() const { return mNumSamples; }
    uint32_t numSamplesCompleted() const { return mNumSamplesCompleted; }
    float sampleRatio() const { return mSampleRatio; }
    // Copies of the valid samples of each track, for the base view.
    QList<QByteArray> copies() const;
    void updateRealtimeDisplay();
    void updateRealtimeAudio(const float *left, const float *right, uint32_t frames, uint32_t track);

private:
    // Fades at the edges of skipped regions, and the gain of silenced ones, over the samples of
    // the visible span.
    void applyRegionFades(const OVLAudioRegion &visible);

    OVLAudioEditorView &v;
    const std::unique_ptr<OVLPeakEnvelope> &mPeaks;
    std::vector<float> mSamples, mSamplesTrack2;
    uint32_t mNumSamples = 0;
    uint32_t mNumSamplesCompleted = 0;
    float mSampleRatio = 0;
    std::mutex mSamplesLock;
    // Buffers of the full-zoom reads, 2 per track.
    std::vector<std::vector<float>> mReadBuffers;
    // Real-time work arrays, one block each.
    std::vector<float> mLeftClippedValues, mRightClippedValues, mLeftAbsoluteValues, mRightAbsoluteValues;
};
