#pragma once
// The editor view's display samples: one value per point of the waveform width for the visible
// span, from the peak envelope with the fades of skipped regions, or read from the source at the
// highest zoom. The samples themselves stay the view's (its drawing and real-time display use
// them). Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewSamples {
public:
    explicit OVLEditorViewSamples(OVLAudioEditorView &view) : v(view) {}

    void updateSamples();
    void updateSamplesWithFrames(uint32_t frames);
    void updateLowLevelSamples();
    void updateTrackOneSamples(float *trackOne, float *trackTwo, uint32_t count, const OVLAudioRegion &region);
    const float *displaySamples(int track) const;
    // Peaks of display sample positions start + i x step into the arrays; answers how many.
    uint32_t fillFromPeaks(float *one, float *two, uint32_t count, double start, float step);
    void ensureSamples(uint32_t count);

private:
    // Fades at the edges of skipped regions, and the gain of silenced ones, over the samples of
    // the visible span.
    void applyRegionFades(const OVLAudioRegion &visible);

    OVLAudioEditorView &v;
    // Buffers of the full-zoom reads, 2 per track.
    std::vector<std::vector<float>> mReadBuffers;
};
