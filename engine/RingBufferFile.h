#pragma once
// Scratch ring-buffer file: the first-in first-out queue of recorded audio between the recorder
// (writer, on the feeder thread) and one encoder (reader, on its converter thread). Audio is held
// in 262144-byte blocks: in memory while few are queued, beyond that in slots of a scratch file
// "ringBufferFile"N in the scratch folder the user chose, else in the private temporary-items
// folder; the file is deleted when the queue is released.
// Written bytes become readable only when marked (markEnd); unmarked bytes can be taken back
// (burnTailToEnd). The reader lags the writer by up to one block.
//
// Disk failures are never silent: a failed block write keeps the block in memory and is reported
// by the write (kRingBufferFileDiskFull / kRingBufferFileWriteError) and by ioError(); a failed
// block read reports kRingBufferFileReadError to the reader (readDataOfLength, renderFrames)
// and through ioError(), and the lost bytes leave the counters.
#include "OVLAudioReceiver.h"
#include "OVLAudioSource.h"

#include <QByteArray>
#include <QString>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

enum : OSStatus {
    kRingBufferFileReadError = -19,
    kRingBufferFileWriteError = -20,
    kRingBufferFileDiskFull = -34,
};

class QVFileBlock;

// A locked queue of blocks; every operation but storage() takes the lock.
class FIFOArray {
public:
    size_t count();
    void push(std::shared_ptr<QVFileBlock> block);                   // null is ignored
    void insertObject(std::shared_ptr<QVFileBlock> block, size_t index); // null is ignored
    std::shared_ptr<QVFileBlock> pop();                               // the first, or null
    // The newest block, taken off the end (null when empty).
    std::shared_ptr<QVFileBlock> popLast();
    void pushFront(std::shared_ptr<QVFileBlock> block);
    std::deque<std::shared_ptr<QVFileBlock>> &storage() { return mStorage; } // unlocked

private:
    std::deque<std::shared_ptr<QVFileBlock>> mStorage;
    std::mutex mLock;
};

// One block of the queue: in memory, or backed by a slot of the scratch file.
class QVFileBlock {
public:
    // A disk-backed block extends the scratch file when it ends before offset + length.
    QVFileBlock(int fileHandle, uint64_t offset, uint64_t length, bool bufferToFile,
                std::shared_ptr<std::mutex> lock);

    // Appends as much as fits; a disk-backed block that becomes full writes itself to its slot.
    // *outStatus (when given) receives the disk status of that write (0 when none took place);
    // on failure the block keeps its bytes in memory. Returns the bytes taken.
    uint64_t writeData(const uint8_t *data, uint64_t size, OSStatus *outStatus = nullptr);
    // Buffers of at least a block's length, not zero-filled.
    using Buffer = std::unique_ptr<uint8_t[]>;
    static Buffer newBuffer(uint64_t length) { return std::make_unique_for_overwrite<uint8_t[]>(length); }

    // Puts the block's bytes into out (its own buffer is swapped in, or the slot is read into
    // out, which is made when empty); out holds amount() bytes after success. A failed slot read
    // gives kRingBufferFileReadError.
    OSStatus takeData(Buffer &out);
    // Not written to file, offset and amount 0. A block without memory takes *spare (when given
    // and not empty); otherwise it gets memory when it is written to next.
    void reset(Buffer *spare = nullptr);
    uint64_t seekToBlockOffset(uint64_t offset);
    uint64_t offsetInBlock() const { return mOffset; }
    uint64_t length() const { return mLength; }
    uint64_t amount() const { return mAmount; }
    // Shortens the block to amount bytes (the newest ones go).
    void setAmount(uint64_t amount);
    bool usesFile() const { return mUseFile; }
    bool writtenToFile() const { return mWrittenToFile; }
    bool isReusable() const { return mReusable; }
    void setReusable(bool reusable) { mReusable = reusable; }
    uint64_t slotOffset() const { return mStart; }

private:
    Buffer mBuffer; // the block's bytes while it lives in memory; empty once on disk
    int mFileHandle;
    bool mUseFile;
    bool mWrittenToFile = false;
    uint64_t mStart;
    uint64_t mOffset = 0;
    uint64_t mLength;
    uint64_t mAmount = 0;
    bool mReusable = true;
    std::shared_ptr<std::mutex> mLock;
};

class RingBufferFile : public OVLAudioSource, public OVLAudioReceiver {
public:
    static constexpr uint32_t kBlockSize = 262144;
    static constexpr uint32_t kBytesPerFrame = 8; // canonical stereo float
    static constexpr int kMaxFiles = 200;

    // A queue on the first free "ringBufferFile"N, the next one when another process takes that
    // name first; null when no name is free or the file or a pthread object cannot be made.
    static std::shared_ptr<RingBufferFile> ringBufferFile();
    // The folder the user chose for scratch files; empty for the private temporary-items folder.
    // Any thread.
    static void setScratchFolder(const QString &folder);
    static QString scratchFolder();
    // The chosen scratch folder while it is a folder this user may write in, else the private
    // temporary-items folder; empty when neither can be had.
    static QString ringBufferStoragePath();
    // Removes from folder the ring-buffer files of this user that a killed run left there
    // (regular files "ringBufferFile"N, never through a link); answers how many went. A queue's
    // file stays while the queue lives, in this process or another.
    static int removeLeftoverFiles(const QString &folder);
    // The first free "ringBufferFile"N (N = 1...200) in the storage folder; empty when none.
    static QString nextRingBufferFilePath();
    // Creates the file at path (never an existing file, never through a link) and holds its lock
    // (flock) while the queue lives; where the file system allows, the file is locked before its
    // name appears. size and createNow have no effect.
    static std::shared_ptr<RingBufferFile> create(const QString &path, uint64_t fileSize = 512, bool createNow = true);
    ~RingBufferFile() override;

    // --- Writer side (feeder thread) ---
    // Writes the first buffer's bytes. Returns 0, or the disk status of a block that could not
    // go to its slot (the bytes are kept in memory all the same).
    OSStatus writeFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                         const AudioStreamPacketDescription *packetDescriptions, uint32_t track,
                         const void *sender) override;
    OSStatus writeData(const void *bytes, int32_t size);
    OSStatus writeData(const QByteArray &data) { return writeData(data.constData(), int32_t(data.size())); }
    void markEnd();
    void burnTailToEnd();
    void burnTailBytes(uint64_t bytes);
    void burnTailFrames(uint64_t frames) { burnTailBytes(frames * kBytesPerFrame); }
    // Puts bytes before everything unread (readable at once). Not used by the system.
    void writeDataAtFront(const void *bytes, int32_t size);

    // --- Main thread ---
    void flush() override;
    // Every queued full block goes back to the empty pool.
    void reset();

    // --- Reader side (converter thread) ---
    // Runs on the converter thread. Fills the caller's non-interleaved stereo float buffers.
    // 0 with frames; 667 when none yet; 0 with no frames once flushed and drained; a read
    // failure's status.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    int64_t framesAvailable() override;
    bool isFlushing() override;
    uint64_t bytesAvailable();
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    // Up to length marked bytes; waits while nothing is readable and the queue is not flushing.
    // Empty once flushed and drained; nullopt on a pthread or block-read failure.
    std::optional<QByteArray> readDataOfLength(uint32_t length);
    void consumeBytes(uint64_t bytes);
    void consumeFrames(uint64_t frames) { consumeBytes(frames * kBytesPerFrame); }
    bool ringBufferDone() { return false; }

    AudioStreamBasicDescription audioDescription() override;
    OSStatus setAudioDescription(const AudioStreamBasicDescription &description) override;

    // The first disk failure (read or write) since creation, 0 when none. Any thread.
    OSStatus ioError() const { return mIOError.load(); }
    const QString &filePath() const { return mFilePath; }

private:
    RingBufferFile() = default;
    uint64_t writeToFile(const uint8_t *bytes, uint64_t length, OSStatus *status);
    // Core of readDataOfLength: copies up to length bytes into out; -1 on failure (status set).
    int64_t readInto(uint8_t *out, uint32_t length, OSStatus *status);
    // readInto's steps. Waits until the writer signals data or a flush begins; false on a lock failure.
    bool waitForData();
    void setDataCondition(uint32_t value);
    // With the burn lock and mVarsLock held: the next full block becomes the read buffer.
    OSStatus takeNextBlockLocked();
    // With mVarsLock held: copies from the read buffer and gives its block back once it is read.
    uint64_t copyFromReadBufferLocked(uint8_t *out, uint32_t length);
    void signalDataAvailable();
    void noteIOError(OSStatus status);
    std::shared_ptr<QVFileBlock> newWriteBlock();

    pthread_cond_t mDataAvailableLock;
    pthread_condattr_t mDataAvailableLockAttr;
    pthread_mutex_t mDataAvailableMutex;
    pthread_mutexattr_t mDataAvailableMutexAttr;
    uint32_t mDataAvailableCondition = 0;
    pthread_mutex_t mBurnMutex;
    pthread_mutexattr_t mBurnMutexAttr;
    int mPthreadObjects = 0; // how many of the four were made, for the destructor

    QVFileBlock::Buffer mReadBuffer;
    uint64_t mReadLength = 0; // valid bytes in mReadBuffer
    bool mHaveReadBuffer = false;
    std::shared_ptr<QVFileBlock> mReadFileBlock;
    std::shared_ptr<QVFileBlock> mWriteFileBlock;
    FIFOArray mFullFileBlocks;
    FIFOArray mEmptyFileBlocks;
    int mFileHandle = -1;
    uint64_t mFileEnd = 0;
    std::shared_ptr<std::mutex> mLock = std::make_shared<std::mutex>();
    std::mutex mVarsLock;
    std::mutex mWriteBlockMutex; // the write block between the writer and flush()
    uint64_t mBytesAvailable = 0;
    uint32_t mReadOffset = 0;
    uint32_t mBlockSize = kBlockSize;
    std::atomic<bool> mFlush{false};
    QString mFilePath;
    uint64_t mEndMarker = 0;
    AudioStreamBasicDescription mAudioDescription{};
    std::vector<uint8_t> mConverterInput; // kBlockSize bytes, the gathered interleaved frames
    std::atomic<OSStatus> mIOError{0};
    OSStatus mPendingReadStatus = 0; // reader thread only
};
