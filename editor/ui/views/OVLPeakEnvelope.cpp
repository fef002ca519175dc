/*
 * Finds the largest sample magnitude in each stretch of an audio source, on a background thread,
 * and keeps the peaks per track. start() launches run(), which fills one bucket after another
 * through readBucket() and then stores the bucket's index in mCompleted, whose release order makes
 * the buckets below it visible to readers. cancel() clears mContinue and waits on mJoinLock until
 * the loop is left. After the loop rebuildApproximation() publishes the merged envelope under a
 * lock of its own. Saved peaks have to be restored with setSamplesCache() before start(), which
 * resumes from the count it set.
 */
#include "OVLPeakEnvelope.h"

#include "CoreAudioTypes.h"
#include "OVLAudioEditor.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

uint32_t OVLPeakEnvelope::bucketCountForLength(int64_t frames)
{
    if (frames <= 0)
        return 0;
    // 4096 frames give 4096 buckets, 4097 give 16. The cap is reached at 67108864 frames; from
    // there the buckets grow instead of their number.
    int64_t n = 4 * frames > 16384 ? frames / 256 : frames;
    n = std::min<int64_t>(n, kMaxBuckets);
    return uint32_t(std::min(n, frames));
}

OVLPeakEnvelope::OVLPeakEnvelope(std::shared_ptr<OVLAudioEditor> model) : mModel(std::move(model))
{
    // Without a model mN stays 0 and start() refuses, but track 0 still needs an array for
    // rebuildApproximation() to share.
    if (!mModel) {
        mBuckets[0] = std::make_shared<std::vector<float>>();
        rebuildApproximation();
        return;
    }
    mTracks = std::clamp(mModel->trackCount(), 1, 2);
    AudioStreamBasicDescription d{};
    // Two channels per track at most, so never more than the four that readBucket() has room for.
    // A failed query leaves one channel.
    if (mModel->getExtractionAudioDescription(&d) == 0 && d.mChannelsPerFrame > 0)
        mChannels = std::min<uint32_t>(d.mChannelsPerFrame, uint32_t(2 * mTracks));
    if (const auto total = mModel->absoluteTotalRegion())
        mL = std::max<int64_t>(0, total->length());
    mN = bucketCountForLength(mL);
    mRatio = mN ? float(double(mL) / double(mN)) : 0.0f;
    for (int t = 0; t < mTracks; ++t)
        mBuckets[t] = std::make_shared<std::vector<float>>(mN, 0.0f);
    mReadBuffers.assign(mChannels, std::vector<float>(kReadBufferBytes / sizeof(float)));
    rebuildApproximation();
}

OVLPeakEnvelope::~OVLPeakEnvelope()
{
    cancel();
    // cancel() alone is not enough: the callback runs after the join lock is released, and the
    // join waits for that too.
    if (mThread.joinable())
        mThread.join();
}

float OVLPeakEnvelope::trackMax(int track) const
{
    return track >= 0 && track < 2 ? mMax[track].load(std::memory_order_acquire) : 0.0f;
}

bool OVLPeakEnvelope::start(std::function<void()> finished)
{
    if (!mModel || mRunning.load())
        return false;
    // A finished pass leaves its thread joinable, and assigning over a joinable std::thread
    // terminates the program. The join also lets the previous callback return before mFinished is
    // replaced, so a callback must not call start() itself.
    if (mThread.joinable())
        mThread.join();
    mFinished = std::move(finished);
    mContinue.store(true);
    mRunning.store(true, std::memory_order_release);
    mThread = std::thread([this] { run(); });
    return true;
}

void OVLPeakEnvelope::cancel()
{
    mContinue.store(false);
    // The pass holds the join lock for its whole loop.
    std::lock_guard<std::mutex> join(mJoinLock);
}

uint32_t OVLPeakEnvelope::readBucket(int64_t from, uint32_t count, float peaks[4])
{
    std::fill_n(peaks, 4, 0.0f);
    const uint32_t capacity = kReadBufferBytes / sizeof(float);
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(4)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    int64_t at = from;
    uint32_t left = count;
    while (left > 0 && mContinue.load(std::memory_order_relaxed)) {
        // A buffer holds 32768 frames of one channel: a bucket of 70000 frames is read as 32768,
        // 32768 and 4464.
        const uint32_t want = std::min(left, capacity);
        uint32_t got = want;
        // Filled again for each piece, because mDataByteSize is read back after the call.
        list->mNumberBuffers = mChannels;
        for (uint32_t k = 0; k < mChannels; ++k)
            list->mBuffers[k] = {1, want * uint32_t(sizeof(float)), mReadBuffers[k].data()};
        // Playback, scrubbing and the display read share the model's one reader.
        int64_t location = at;
        mModel->readPacketsAtLocation(&location, &got, list);
        // A count above the request would wrap the unsigned `left` below zero.
        got = std::min(got, want);
        if (got == 0)
            break;
        for (uint32_t k = 0; k < mChannels; ++k) {
            const uint32_t n = std::min<uint32_t>(got, list->mBuffers[k].mDataByteSize / sizeof(float));
            const float *s = mReadBuffers[k].data();
            float peak = peaks[k];
            for (uint32_t i = 0; i < n; ++i) {
                const float m = std::fabs(s[i]);
                if (m > peak) // NaN never wins
                    peak = m;
            }
            peaks[k] = peak;
        }
        at += got;
        left -= got;
    }
    return count - left;
}

void OVLPeakEnvelope::run()
{
    {
        std::lock_guard<std::mutex> join(mJoinLock);
        const double r = mN ? double(mL) / double(mN) : 0;
        float maxes[2] = {0, 0};
        mMax[0].store(0.0f);
        mMax[1].store(0.0f);
        mWritten.store(0);
        uint32_t i = mCompleted.load(std::memory_order_relaxed);
        // Reads follow each other from where the completed buckets end.
        int64_t pos = mN ? int64_t(double(i) / double(mN) * double(mL)) : 0;
        // A cancel can cut readBucket() short and leave a partial peak in the current bucket. The
        // count stored is that bucket's own index, so readers stay below it and the next pass
        // computes it again.
        while (i < mN && mContinue.load(std::memory_order_relaxed)) {
            const int64_t s = int64_t(r * i), e = int64_t(r * (i + 1));
            float peaks[4];
            pos += readBucket(pos, uint32_t(std::max<int64_t>(0, e - s)), peaks);
            // The slot comes from the middle of the range, clear of rounding at its edges. With
            // 5000 frames in 19 buckets r is about 263.16 and bucket 1 spans 263 to 526: the
            // middle, 394, gives 1.497 and slot 1, while the start would give 0.999 and slot 0.
            const double at = double((s + e) / 2) / r;
            const uint32_t idx = at > 0 ? uint32_t(std::min(at, 4294967295.0)) : 0;
            if (idx >= mN)
                break;
            for (int t = 0; t < mTracks; ++t) {
                const float v = std::max(peaks[2 * t], peaks[2 * t + 1]);
                (*mBuckets[t])[idx] = v;
                maxes[t] = std::max(maxes[t], v);
                mMax[t].store(maxes[t], std::memory_order_release);
            }
            // The index just written: a resumed pass recomputes it first.
            mCompleted.store(idx, std::memory_order_release);
            mWritten.fetch_add(1, std::memory_order_relaxed);
            ++i;
        }
        // Done inside the join lock, so a cancel() that waited for the pass finds the merged
        // envelope up to date.
        rebuildApproximation();
        mContinue.store(false);
    }
    // Cleared before the callback, which therefore sees isRunning() as false. The callback must
    // not destroy the envelope, whose destructor joins this very thread.
    mRunning.store(false, std::memory_order_release);
    if (mFinished)
        mFinished();
}

void OVLPeakEnvelope::rebuildApproximation()
{
    std::shared_ptr<const std::vector<float>> next;
    if (mTracks == 2) {
        // Every bucket: the completed count names the last bucket written, not how many are, and
        // buckets not yet read are still 0 in both tracks.
        auto both = std::make_shared<std::vector<float>>(mN, 0.0f);
        for (uint32_t i = 0; i < mN; ++i)
            (*both)[i] = std::max((*mBuckets[0])[i], (*mBuckets[1])[i]);
        next = std::move(both);
    } else {
        next = mBuckets[0];
    }
    // The merging is done by now; the lock covers just the pointer swap, so approximation() hardly
    // waits.
    std::lock_guard<std::mutex> guard(mApproximationLock);
    mApproximation = std::move(next);
}

std::shared_ptr<const std::vector<float>> OVLPeakEnvelope::approximation() const
{
    std::lock_guard<std::mutex> guard(mApproximationLock);
    return mApproximation;
}

QByteArray OVLPeakEnvelope::samplesForTrack(int track) const
{
    if (track < 0 || track >= mTracks || track > 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(mBuckets[track]->data()), qsizetype(mN) * 4);
}

QByteArray OVLPeakEnvelope::samplesCacheForTrack(int track, bool networkOrder) const
{
    if (track < 0 || track >= mTracks || track > 1)
        return {};
    // A full pass over 19 buckets ends with a count of 18, so the copy has 72 bytes and a restored
    // envelope resumes at bucket 18.
    const uint32_t c = std::min(completed(), mN);
    QByteArray out(qsizetype(c) * 4, Qt::Uninitialized);
    for (uint32_t i = 0; i < c; ++i) {
        const float v = (*mBuckets[track])[i];
        if (networkOrder)
            qToBigEndian(v, out.data() + 4 * i);
        else
            std::memcpy(out.data() + 4 * i, &v, 4);
    }
    return out;
}

void OVLPeakEnvelope::setSamplesCache(const QByteArray &data, int track, bool networkOrder)
{
    if (track < 0 || track >= mTracks || track > 1 || isRunning())
        return;
    // Values beyond mN and a tail shorter than four bytes are dropped.
    const uint32_t stored = uint32_t(std::min<qsizetype>(data.size() / 4, qsizetype(mN)));
    for (uint32_t i = 0; i < stored; ++i) {
        float v;
        if (networkOrder)
            v = qFromBigEndian<float>(data.constData() + 4 * i);
        else
            std::memcpy(&v, data.constData() + 4 * i, 4);
        (*mBuckets[track])[i] = v;
    }
    // This one count stands for both tracks, so the data for track 1 should reach at least as far.
    // A full array sets it to mN, and the next pass then reads nothing.
    if (track == 0)
        mCompleted.store(stored, std::memory_order_release);
    rebuildApproximation();
}
