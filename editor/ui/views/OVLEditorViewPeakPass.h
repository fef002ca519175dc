#pragma once
// The editor view's peak envelope and the background pass that fills it: made for a model that
// has loaded, a progress tick every 0.2 s while the pass runs, the tracks' maxima handed to the
// model as they grow, and the stored form of the envelope. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

#include <QTimer>

class OVLEditorViewPeakPass {
public:
    explicit OVLEditorViewPeakPass(OVLAudioEditorView &view);
    ~OVLEditorViewPeakPass();

    // A new envelope for the bound model (sized for its source), or none.
    void makeEnvelope(const std::shared_ptr<OVLAudioEditor> &model);
    // Drops the delegate and joins a running pass before the envelope goes.
    void dropEnvelope();
    const std::unique_ptr<OVLPeakEnvelope> &envelope() const { return mPeaks; }

    uint32_t numHighLevelSamples() const;
    uint32_t numHighLevelSamplesCompleted() const;
    float highLevelSampleRatio() const;
    void updateHighLevelSamplesWithDelegate(OVLAudioEditorViewSampleUpdateDelegate *delegate);
    void cancelHighLevelSamplesUpdate();
    bool isLoading() const { return mLoading; }
    const QTimer *highLevelUpdateTimer() const { return mHighLevelUpdateTimer.isActive() ? &mHighLevelUpdateTimer : nullptr; }
    QByteArray samplesForTrack(int track) const;
    QByteArray samplesCacheForTrack(int track, bool networkOrder) const;
    void setSamplesCache(const QByteArray &data, int track, bool networkOrder);
    std::shared_ptr<const std::vector<float>> waveformApproximation() const;

private:
    void highLevelUpdateTick();
    void didFinishSampleUpdate();

    OVLAudioEditorView &v;
    std::unique_ptr<OVLPeakEnvelope> mPeaks;
    QTimer mHighLevelUpdateTimer;
    OVLAudioEditorViewSampleUpdateDelegate *mSampleUpdateDelegate = nullptr;
    bool mLoading = false;
};
