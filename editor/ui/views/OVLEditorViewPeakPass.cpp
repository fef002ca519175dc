/*
 * Fills the view's peak envelope in the background and reports progress.
 * updateHighLevelSamplesWithDelegate starts the envelope's run and the timer; on each timeout
 * highLevelUpdateTick hands the maxima so far to the model and tells the delegate. The end of the
 * run is queued to the view's thread, where didFinishSampleUpdate publishes the maxima again,
 * stops the timer and lets go of the delegate. makeEnvelope has to come first: with no envelope an
 * update does nothing and the getters answer zero, empty or null.
 */
#include "OVLEditorViewPeakPass.h"

#include "OVLAudioEditor.h"
#include "OVLPeakEnvelope.h"

#include <QPointer>

#include <algorithm>

OVLEditorViewPeakPass::OVLEditorViewPeakPass(OVLAudioEditorView &view) : v(view)
{
    mHighLevelUpdateTimer.setInterval(200);
    QObject::connect(&mHighLevelUpdateTimer, &QTimer::timeout, &v, [this] { highLevelUpdateTick(); });
}

OVLEditorViewPeakPass::~OVLEditorViewPeakPass() = default;

void OVLEditorViewPeakPass::makeEnvelope(const std::shared_ptr<OVLAudioEditor> &model)
{
    mPeaks = std::make_unique<OVLPeakEnvelope>(model);
}

void OVLEditorViewPeakPass::dropEnvelope()
{
    // A finish still queued at this point later finds neither delegate nor envelope, so it just
    // stops the timer, clears the loading flag and refreshes the view.
    mSampleUpdateDelegate = nullptr;
    mPeaks.reset();
}

uint32_t OVLEditorViewPeakPass::numHighLevelSamples() const
{
    return mPeaks ? mPeaks->bucketCount() : 0;
}

uint32_t OVLEditorViewPeakPass::numHighLevelSamplesCompleted() const
{
    return mPeaks ? mPeaks->completed() : 0;
}

float OVLEditorViewPeakPass::highLevelSampleRatio() const
{
    return mPeaks ? mPeaks->ratio() : 0.0f;
}

void OVLEditorViewPeakPass::updateHighLevelSamplesWithDelegate(OVLAudioEditorViewSampleUpdateDelegate *delegate)
{
    // A request during a run is dropped whole: the running pass keeps its first delegate.
    if (!mPeaks || mPeaks->isRunning())
        return;
    const uint32_t n = mPeaks->bucketCount();
    // Within 4 buckets of the end counts as complete: of 1000 buckets, 996 are enough. Testing n
    // >= 4 first keeps the unsigned n - 4 from wrapping to a huge number.
    if (n >= 4 && mPeaks->completed() >= n - 4) {
        if (v.delegate())
            v.delegate()->editorViewDidFinishSampleUpdate(&v);
    } else {
        mSampleUpdateDelegate = delegate;
        if (mSampleUpdateDelegate)
            mSampleUpdateDelegate->editorViewDidBeginSampleUpdate(&v);
        mHighLevelUpdateTimer.start();
        mLoading = true;
        QPointer<OVLAudioEditorView> self(&v);
        // The end reaches the view on the main thread, or nothing when the view is gone.
        mPeaks->start([self, this] {
            QMetaObject::invokeMethod(
                self.data(), [self, this] { if (self) didFinishSampleUpdate(); }, Qt::QueuedConnection);
        });
    }
    v.setSamplesNeedUpdate(true);
    v.setNeedsDisplay(true);
}

void OVLEditorViewPeakPass::cancelHighLevelSamplesUpdate()
{
    // With the delegate gone, a tick or finish that arrives after the cancel reports to no one.
    mSampleUpdateDelegate = nullptr;
    if (mPeaks)
        mPeaks->cancel();
    mLoading = false;
}

void OVLEditorViewPeakPass::highLevelUpdateTick()
{
    const auto &editor = v.audioEditor();
    if (editor && mPeaks) {
        for (uint32_t t = 0; t < std::min<uint32_t>(v.trackCount(), 2); ++t) {
            // The native maximum keeps values above full scale, the other is capped: a peak of 1.3
            // stores 1.3 and 1.0, a peak of 0.4 stores 0.4 twice.
            const float max = mPeaks->trackMax(int(t));
            editor->setSamplesNativeMax(max, t);
            editor->setMaxAfterNormalization(std::min(1.0f, max), t);
        }
    }
    if (mSampleUpdateDelegate)
        mSampleUpdateDelegate->editorViewDidUpdateSamples(&v);
    v.waveformEdited();
    v.setNormalizationNeedsUpdate(true);
}

void OVLEditorViewPeakPass::didFinishSampleUpdate()
{
    const auto &editor = v.audioEditor();
    if (editor && mPeaks) {
        // A run that wrote 3 values or fewer updates the native maximum but leaves the maximum
        // after normalization as it was.
        const bool enough = mPeaks->writtenInLastRun() > 3;
        for (uint32_t t = 0; t < v.trackCount(); ++t) {
            const float max = mPeaks->trackMax(int(t));
            editor->setSamplesNativeMax(max, t);
            if (enough)
                editor->setMaxAfterNormalization(std::min(1.0f, max), t);
        }
    }
    if (auto *delegate = mSampleUpdateDelegate)
        delegate->editorViewDidFinishSampleUpdate(&v);
    mHighLevelUpdateTimer.stop();
    v.waveformEdited();
    v.setNormalizationNeedsUpdate(true);
    v.setNeedsDisplay(true);
    mSampleUpdateDelegate = nullptr;
    mLoading = false;
}

QByteArray OVLEditorViewPeakPass::samplesForTrack(int track) const
{
    return mPeaks ? mPeaks->samplesForTrack(track) : QByteArray();
}

QByteArray OVLEditorViewPeakPass::samplesCacheForTrack(int track, bool networkOrder) const
{
    return mPeaks ? mPeaks->samplesCacheForTrack(track, networkOrder) : QByteArray();
}

void OVLEditorViewPeakPass::setSamplesCache(const QByteArray &data, int track, bool networkOrder)
{
    if (mPeaks)
        mPeaks->setSamplesCache(data, track, networkOrder);
}

std::shared_ptr<const std::vector<float>> OVLEditorViewPeakPass::waveformApproximation() const
{
    return mPeaks ? mPeaks->approximation() : nullptr;
}
