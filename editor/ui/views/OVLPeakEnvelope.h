#pragma once
// The coarse peak envelope of a whole source: N buckets per track, each the largest sample
// magnitude of about L / N source frames, filled by a background pass that can resume where a
// stored envelope stopped. The block is shared between the main thread and the pass: the pass
// writes a bucket before it publishes the completed count (release), readers take the count
// (acquire) and read only buckets below it.
#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class OVLAudioEditor;

class OVLPeakEnvelope {
public:
    // Bytes of each read buffer; a bucket longer than a buffer is read in pieces.
    static constexpr uint32_t kReadBufferBytes = 131072;
    static constexpr uint32_t kMaxBuckets = 262144;

    // Buckets for a source of `frames` frames: one per frame up to 4096 frames, else one per 256
    // frames, at most 262144.
    static uint32_t bucketCountForLength(int64_t frames);

    // Sized for the model's whole source and track count (one or two). Main thread.
    explicit OVLPeakEnvelope(std::shared_ptr<OVLAudioEditor> model);
    // Stops a running pass and waits for it.
    ~OVLPeakEnvelope();

    uint32_t bucketCount() const { return mN; }
    int64_t sourceLength() const { return mL; }
    // Source frames per bucket.
    float ratio() const { return mRatio; }
    int trackCount() const { return mTracks; }
    // Buckets below this are valid. Any thread.
    uint32_t completed() const { return mCompleted.load(std::memory_order_acquire); }
    float trackMax(int track) const;
    bool isRunning() const { return mRunning.load(std::memory_order_acquire); }
    // Buckets written by the latest run.
    uint32_t writtenInLastRun() const { return mWritten.load(std::memory_order_acquire); }

    // Starts the pass on its own thread from the completed count; `finished` runs on the pass
    // thread once it has left its loop (hand it to the main thread there). False when a pass
    // already runs.
    bool start(std::function<void()> finished);
    // Stops the pass and returns once its thread has left the loop.
    void cancel();

    // The buckets of track 0 or 1 (null for a track it does not have); only those below
    // completed() are valid.
    const float *buckets(int track) const
    {
        return track >= 0 && track < mTracks && track < 2 && mBuckets[track] ? mBuckets[track]->data() : nullptr;
    }

    // Copies of the buckets of track 0 or 1: all N, or the completed ones (big-endian when
    // networkOrder); empty for a track the envelope does not have.
    QByteArray samplesForTrack(int track) const;
    QByteArray samplesCacheForTrack(int track, bool networkOrder) const;
    // Loads stored buckets as far as they fit; track 0 sets the completed count. Main thread,
    // never while the pass runs.
    void setSamplesCache(const QByteArray &data, int track, bool networkOrder);
    // The element-wise maximum of the tracks' completed buckets (the track 1 buckets with one
    // track), N values. Shared: a holder keeps it valid after the pass replaces it.
    std::shared_ptr<const std::vector<float>> approximation() const;

private:
    void run();
    void rebuildApproximation();
    // Reads `count` frames from `from`, a buffer's worth at a time under the model's lock; gives
    // the peak of each channel's frames (0 for none) and answers the frames read.
    uint32_t readBucket(int64_t from, uint32_t count, float peaks[4]);

    std::shared_ptr<OVLAudioEditor> mModel;
    int mTracks = 1;
    uint32_t mChannels = 1;
    int64_t mL = 0;
    uint32_t mN = 0;
    float mRatio = 0;
    // Shared: with one track the approximation is the track's own array.
    std::shared_ptr<std::vector<float>> mBuckets[2];
    std::atomic<uint32_t> mCompleted{0};
    std::atomic<float> mMax[2] = {0.0f, 0.0f};
    std::atomic<uint32_t> mWritten{0};
    std::atomic<bool> mContinue{false};
    std::atomic<bool> mRunning{false};
    std::mutex mJoinLock;
    mutable std::mutex mApproximationLock;
    std::shared_ptr<const std::vector<float>> mApproximation;
    std::vector<std::vector<float>> mReadBuffers;
    std::function<void()> mFinished;
    std::thread mThread;
};
