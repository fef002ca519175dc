#pragma once
// The editor view's per-track normalisation: the two mirrored sliders beside the waveform (the
// right one only with two tracks), a drag as one undo step, the normalisation lines shown while
// dragging, and the model's targets handed to the cells and the sliders. The sliders are the
// view's children. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewNormalization {
public:
    explicit OVLEditorViewNormalization(OVLAudioEditorView &view) : v(view) {}

    // Makes the sliders, their signals going to the view.
    void setupSliders();
    void layoutSliders();
    // Shows the bound model's targets (and the right slider only with two tracks).
    void showModel(const OVLAudioEditor &model);
    OVLMirroredSlider *left() const { return mLeftNormalizationSlider; }
    OVLMirroredSlider *right() const { return mRightNormalizationSlider; }
    bool drawsLines() const { return mDrawNormalizationLines; }

    void mirroredSliderDidBeginTracking(OVLMirroredSlider *slider);
    void changeNormalization(OVLMirroredSlider *slider);
    void setNormalizedMaxWithDict(const QVariantMap &values);
    void mirroredSliderDidEndTracking();
    void updateNormalization();
    float snapOffsetForTrack(uint32_t track) const;

private:
    OVLAudioEditorView &v;
    OVLMirroredSlider *mLeftNormalizationSlider = nullptr;
    OVLMirroredSlider *mRightNormalizationSlider = nullptr;
    bool mDrawNormalizationLines = false;
    // {"track", "normalizedMax"} at the start of a slider drag; empty otherwise.
    QVariantMap mBeginNormalizationSettings;
};
