// The editor view's display samples.
#include "CoreAudioTypes.h"
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioGraph.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewSamples.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPeakEnvelope.h"

#include <algorithm>
#include <cmath>

namespace {
// Floats of each full-zoom read buffer: a wider view is read in pieces.
constexpr uint32_t kReadBufferFloats = 32768;
// Floats of each real-time work array: the largest block the display takes.
constexpr uint32_t kRealtimeFrames = 32768;
} // namespace

// The envelope pointer is held by reference, not copied, so an envelope that is replaced or
// cleared is picked up at the next fill. The owner of that pointer must outlive this object.
OVLEditorViewSamples::OVLEditorViewSamples(OVLAudioEditorView &view, const std::unique_ptr<OVLPeakEnvelope> &peaks)
    : v(view), mPeaks(peaks)
{
    // These arrays get their size once, here. updateRealtimeAudio cuts each block to the same
    // length, so its indexes stay in range.
    for (auto *work : {&mLeftClippedValues, &mRightClippedValues, &mLeftAbsoluteValues, &mRightAbsoluteValues})
        work->assign(kRealtimeFrames, 0.0f);
}

// Gives null for a second track the view does not have and for any other track number. The pointer
// goes stale when ensureSamples has to grow the array.
const float *OVLEditorViewSamples::displaySamples(int track) const
{
    if (track == 0)
        return mSamples.data();
    if (track == 1 && v.trackCount() > 1)
        return mSamplesTrack2.data();
    return nullptr;
}

// The arrays only grow, so their size says nothing about how much is current: mNumSamples does.
// Growing may move the data, so fetch data() after this call.
void OVLEditorViewSamples::ensureSamples(uint32_t count)
{
    if (mSamples.size() < count)
        mSamples.resize(count);
    if (v.trackCount() > 1 && mSamplesTrack2.size() < count)
        mSamplesTrack2.resize(count);
}

// Clears the outputs, then writes one peak for each display sample and returns how many leading
// samples were filled. Either output may be null. With no envelope, no first-track buckets or no
// source length it returns 0 and leaves zeros.
uint32_t OVLEditorViewSamples::fillFromPeaks(float *one, float *two, uint32_t count, double start, float step)
{
    if (one)
        std::fill_n(one, count, 0.0f);
    if (two)
        std::fill_n(two, count, 0.0f);
    const OVLPeakEnvelope *peaks = mPeaks.get();
    if (!peaks)
        return 0;
    // Source frames per bucket: 1,000,000 frames in 1,000 buckets give 1,000. The lower bound of 1
    // avoids dividing by zero when there are no buckets.
    const double r = double(peaks->sourceLength()) / std::max<uint32_t>(1, peaks->bucketCount());
    const uint32_t c = std::min(peaks->completed(), peaks->bucketCount());
    const float *b1 = peaks->buckets(0), *b2 = v.trackCount() > 1 ? peaks->buckets(1) : nullptr;
    if (!b1 || !(r > 0))
        return 0;
    // Buckets per display sample, from the step cut to whole frames. A step of 4500.7 with 1,000
    // frames a bucket gives 4.5, and the loop below then takes the largest of 4 buckets. Up to a
    // span of 2 a sample takes just the bucket it starts in.
    const float k = float(step > 0 ? double(uint32_t(std::min(step, 4294967295.0f))) : 0.0) / float(r);
    const float span = k < 2 ? 1 : k;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Worked out from i each time rather than by adding steps, so rounding does not pile up
        // across the view.
        const int64_t rel = int64_t(float(i) * step + float(start));
        const int64_t abs = v.absoluteIndexWithRelativeIndex(rel, true);
        const int64_t b = abs >= 0 ? int64_t(double(abs) / r) : 0;
        // The envelope may still be under construction. The first sample whose bucket is not done
        // ends the fill, and the rest keep the zeros written at the top.
        if (b >= int64_t(c))
            break;
        if (span > 2) {
            // The largest of the buckets this sample covers, as far as they are done.
            const int64_t last = std::min<int64_t>(b + int64_t(span), c);
            float m1 = 0, m2 = 0;
            for (int64_t j = b; j < last; ++j) {
                m1 = std::max(m1, b1[j]);
                if (b2)
                    m2 = std::max(m2, b2[j]);
            }
            if (one)
                one[i] = m1;
            if (two && b2)
                two[i] = m2;
        } else {
            if (one)
                one[i] = b1[b];
            if (two && b2)
                two[i] = b2[b];
        }
        filled = i + 1;
    }
    return filled;
}

void OVLEditorViewSamples::updateSamplesWithFrames(uint32_t frames)
{
    const auto visible = v.visibleRegion();
    if (!visible || frames == 0)
        return;
    const float step = float(visible->length()) / float(frames);
    mSampleRatio = step;
    // Held from the resize until the fades are on, so another holder of the lock does not meet a
    // half-filled array. The mutex is not recursive: callers must not hold it, and
    // applyRegionFades must not take it.
    std::lock_guard<std::mutex> guard(mSamplesLock);
    ensureSamples(frames);
    mNumSamples = frames;
    mNumSamplesCompleted = fillFromPeaks(mSamples.data(), v.trackCount() > 1 ? mSamplesTrack2.data() : nullptr,
                                           frames, double(float(visible->index())), step);
    // Fades come last because the fill overwrites every sample.
    applyRegionFades(*visible);
}

void OVLEditorViewSamples::applyRegionFades(const OVLAudioRegion &visible)
{
    for (const auto &r : v.effectiveRegions()) {
        if (r->visible() && !r->showBoth())
            continue;
        const int32_t f = r->fadeLength();
        if (!r->fadeEnabled() || f <= 0)
            continue;
        std::vector<OVLAudioRegion::Ptr> fades;
        // Fades lie outside the region, in the relative positions that visible also uses. If the
        // mapping changes nothing, a region from 1000 to 1999 with a fade of 100 gets one from 899
        // to 999 and one from 2000 to 2100.
        const int64_t e = v.relativeIndexWithAbsoluteIndex(r->index() - 1);
        fades.push_back(OVLAudioRegion::regionAtIndex(e - f, e));
        fades.back()->setFadeType(r->leftFadeType());
        const int64_t s = v.relativeIndexWithAbsoluteIndex(r->end() + 1);
        fades.push_back(OVLAudioRegion::regionAtIndex(s, s + f));
        fades.back()->setFadeType(r->rightFadeType());
        if (r->type() == OVLAudioRegion::kTypeSilenced) {
            // A silenced region also gets a constant-gain fade over its own body, next to the two
            // at its edges.
            const int64_t rel = v.relativeIndexWithAbsoluteIndex(r->index());
            fades.push_back(OVLAudioRegion::regionAtIndex(rel, rel + r->length()));
            fades.back()->setFadeType(OVLAudioRegion::kFadeConstantGain);
            fades.back()->setFadeParameter(r->fadeParameter());
        }
        for (const auto &fade : fades) {
            if (!fade->intersects(visible))
                continue;
            OVLAudioEditor::applyFade(*fade, mSamples.data(), mNumSamples, 1, visible);
            if (v.trackCount() > 1)
                OVLAudioEditor::applyFade(*fade, mSamplesTrack2.data(), mNumSamples, 1, visible);
        }
    }
}

// Reads the audio itself instead of the envelope, giving one display sample per source frame.
// Region fades are not applied on this path.
void OVLEditorViewSamples::updateLowLevelSamples()
{
    const auto visible = v.visibleRegion();
    OVLAudioEditor *editor = v.audioEditor().get();
    if (!visible || !editor)
        return;
    const uint32_t n = uint32_t(std::clamp<int64_t>(visible->length(), 0, 1 << 24));
    std::lock_guard<std::mutex> guard(mSamplesLock);
    ensureSamples(n);
    AudioStreamBasicDescription d{};
    // Two channels a track, but no more than the source delivers: a two-track view of a stereo
    // source reads 2, not 4.
    uint32_t channels = 2 * std::max<uint32_t>(1, v.trackCount());
    if (editor->getExtractionAudioDescription(&d) == 0 && d.mChannelsPerFrame > 0)
        channels = std::min(channels, d.mChannelsPerFrame);
    if (mReadBuffers.size() != channels)
        mReadBuffers.assign(channels, std::vector<float>(kReadBufferFloats));
    // Room for four buffers, which is two tracks of two channels. A view with more tracks would
    // need a larger list.
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(4)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    const auto a = v.absoluteRegionWithRelativeRegion(*visible);
    uint32_t filled = 0;
    // Each read goes on from where the last one ended, even when another reader moved the
    // model's read location in between.
    int64_t location = a->index();
    if (auto *file = dynamic_cast<OVLAudioFileEditor *>(editor))
        file->resetOutOfAudio();
    while (filled < n) {
        // Each read fits the buffers; an empty read ends it as an error does.
        uint32_t got = std::min(n - filled, kReadBufferFloats);
        list->mNumberBuffers = channels;
        // One mono buffer per channel. The list is rebuilt on each pass because its byte size
        // follows this read, and the call is free to change it.
        for (uint32_t k = 0; k < channels; ++k)
            list->mBuffers[k] = {1, got * uint32_t(sizeof(float)), mReadBuffers[k].data()};
        const OSStatus status = editor->readPacketsAtLocation(&location, &got, list, false, true);
        // The reader reports its count through got, so it is bounded again before it drives the
        // copy loop.
        got = std::min({got, n - filled, kReadBufferFloats});
        for (uint32_t j = 0; j < got; ++j, ++filled) {
            // Takes the larger value of a channel pair, or the single channel when the pair has no
            // second one.
            auto peak = [&](uint32_t first) {
                const float x = mReadBuffers[std::min(first, channels - 1)][j];
                return first + 1 < channels ? std::max(x, mReadBuffers[first + 1][j]) : x;
            };
            mSamples[filled] = peak(0);
            if (v.trackCount() > 1)
                mSamplesTrack2[filled] = channels > 2 ? peak(2) : 0.0f;
        }
        // Checked after the copy, so frames that arrive along with an error are still shown.
        if (status != 0 || got == 0)
            break;
    }
    // A short read lowers both counts, unlike the envelope path, which keeps the full count and a
    // tail of zeros.
    mNumSamples = mNumSamplesCompleted = filled;
}

// Picks the source of the samples. Full zoom reads the audio when not playing or loading; full
// zoom during playback leaves the arrays to updateRealtimeDisplay; the remaining cases use the
// envelope.
void OVLEditorViewSamples::updateSamples()
{
    if (!v.audioEditor())
        return;
    const auto visible = v.visibleRegion();
    const uint32_t f = uint32_t(std::max(0, v.width()));
    const bool playing = v.audioEditor()->isPlaying() && !v.audioEditor()->isPaused();
    if (v.zoomLevel() == 1.0f && !playing && !v.isLoading())
        updateLowLevelSamples();
    else if (!(v.zoomLevel() == 1.0f && playing))
        updateSamplesWithFrames(f);
    // Set again here because a read may yield fewer samples than planned: 800 visible frames in
    // 400 samples give 2. With no samples the width stands in, and with no width the ratio is 0.
    if (visible)
        mSampleRatio = mNumSamples ? float(visible->length()) / float(mNumSamples)
                                       : f ? float(visible->length()) / float(f) : 0.0f;
}

// Fills the caller's arrays for any region and leaves the display's own samples and counts alone.
// No fades are applied.
void OVLEditorViewSamples::updateTrackOneSamples(float *trackOne, float *trackTwo, uint32_t count,
                                                 const OVLAudioRegion &region)
{
    if (count == 0)
        return;
    fillFromPeaks(trackOne, trackTwo, count, double(float(region.index())), float(region.length()) / float(count));
    v.setNormalizationNeedsUpdate(true);
}

void OVLEditorViewSamples::updateRealtimeDisplay()
{
    const auto graph = v.audioEditor() ? v.audioEditor()->effectsGraph() : nullptr;
    if (!graph)
        return;
    for (uint32_t t = 0; t < std::min<uint32_t>(graph->inputTracks(), 2); ++t) {
        const auto g = graph->graphForTrack(t);
        if (!g)
            continue;
        // The latest complete block, copied out while the render thread cannot write it.
        const uint32_t frames = g->copyRealtimeAudio(mLeftAbsoluteValues.data(), mRightAbsoluteValues.data(),
                                                     kRealtimeFrames);
        // A track with no new block keeps the samples it had.
        if (frames)
            updateRealtimeAudio(mLeftAbsoluteValues.data(), mRightAbsoluteValues.data(), frames, t);
    }
    v.updateWaveForm();
}

// Folds a stereo block into one display track. Missing channels, an empty block or a track the
// view lacks change nothing.
void OVLEditorViewSamples::updateRealtimeAudio(const float *left, const float *right, uint32_t frames, uint32_t track)
{
    frames = std::min(frames, kRealtimeFrames);
    if (!left || !right || frames == 0 || track > 1 || (track == 1 && v.trackCount() < 2))
        return;
    ensureSamples(frames);
    float *target = track == 0 ? mSamples.data() : mSamplesTrack2.data();
    for (uint32_t i = 0; i < frames; ++i) {
        mLeftClippedValues[i] = std::clamp(left[i], -1.0f, 1.0f);
        mRightClippedValues[i] = std::clamp(right[i], -1.0f, 1.0f);
    }
    // The louder side is chosen by its unclipped size, but the clipped value is stored with its
    // sign: -1.3 against 1.1 gives -1.0. After clipping both would tie, and a tie goes to the
    // right.
    for (uint32_t i = 0; i < frames; ++i)
        target[i] = std::fabs(left[i]) > std::fabs(right[i]) ? mLeftClippedValues[i] : mRightClippedValues[i];
    mNumSamples = mNumSamplesCompleted = frames;
}

// QByteArray copies the bytes, so the result stays valid when the arrays change later. 800 samples
// make 3,200 bytes a track.
QList<QByteArray> OVLEditorViewSamples::copies() const
{
    const uint32_t n = std::min<uint32_t>(mNumSamples, uint32_t(mSamples.size()));
    QList<QByteArray> tracks{QByteArray(reinterpret_cast<const char *>(mSamples.data()), qsizetype(n) * 4)};
    if (v.trackCount() == 2 && mSamplesTrack2.size() >= n)
        tracks << QByteArray(reinterpret_cast<const char *>(mSamplesTrack2.data()), qsizetype(n) * 4);
    return tracks;
}
