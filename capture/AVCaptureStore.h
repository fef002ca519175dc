#pragma once
// Record stores: the byte stream a capture session writes its records into and a playback
// session reads them back from. Writers reserve, fill and commit; readers peek and consume.
// Users take the store lock (Lock/Unlock) around each reserve-fill-commit sequence; the lock
// order is store lock, then a store's own I/O mutex.
#include "FourCC.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class AVCaptureStore {
public:
    AVCaptureStore() = default;
    virtual ~AVCaptureStore() = default;
    AVCaptureStore(const AVCaptureStore &) = delete;
    AVCaptureStore &operator=(const AVCaptureStore &) = delete;

    virtual bool IsTemporary() = 0;
    // Write mode: bytes committed so far; read mode: the read position.
    virtual uint64_t Position() = 0;
    virtual void Lock() { mStoreLock.lock(); }
    virtual void Unlock() { mStoreLock.unlock(); }
    virtual int32_t Error() { return error.load(); }
    // Write mode: `size` contiguous writable bytes. Read mode (peek): the next bytes of the
    // stream, granted = how many of the asked bytes are available (fewer only at the end of the
    // data, 0 after an error). Null with granted 0 for a request the store can never hold.
    virtual uint8_t *Reserve(uint32_t size, uint32_t *granted) = 0;
    // Write mode: count = reserved bytes at the end that were not needed; read mode: bytes consumed.
    virtual void Commit(uint32_t count) = 0;
    virtual int32_t Seek(uint64_t position) = 0;
    virtual int32_t Append(const void *data, uint32_t length) = 0;
    virtual uint32_t ReadAt(void *buffer, uint32_t length, uint64_t offset);

    // Records the first error only and posts the distributed "error" notification for it.
    void AVCaptureStoreReportError(int32_t code);
    static int32_t WriteStatusForErrno(int err);
    static int32_t ReadStatusForErrno(int err);

protected:
    std::mutex mStoreLock;
    std::atomic<int32_t> error{0};
};

// Posts "error" with object "com.vevozeder.avcapture" and {"error": code} on the D-Bus session
// bus (see AVCaptureNotify.cpp). Any thread but a real-time one.
void AVCapturePostDistributedError(int32_t code);

// File store: a mirrored ring (the same memory mapped twice in a row, so any stretch up to the
// ring size is contiguous) between the users and a background writer or reader thread.
class AVCaptureStorePrivate final : public AVCaptureStore {
public:
    // Creates or truncates `path` (mode 0644) for writing; the file is removed on destruction
    // unless Append succeeded.
    static int32_t Create(AVCaptureStore **out, const char *path, uint64_t sizeHint);
    // An unlinked file in the per-user temporary folder; `volume` is accepted for the call's
    // form only.
    static int32_t CreateTemporary(AVCaptureStore **out, int16_t volume, uint64_t sizeHint);
    // -39 when the file is shorter than the trailer.
    static int32_t OpenForReading(AVCaptureStore **out, const char *path, uint64_t sizeHint,
                                  uint64_t trailerSize);

    ~AVCaptureStorePrivate() override;

    bool IsTemporary() override { return temporary; }
    uint64_t Position() override;
    uint8_t *Reserve(uint32_t size, uint32_t *granted) override;
    void Commit(uint32_t count) override;
    int32_t Seek(uint64_t position) override;
    int32_t Append(const void *data, uint32_t length) override;
    uint32_t ReadAt(void *buffer, uint32_t length, uint64_t offset) override;

    uint32_t RingSize() const { return ringSize; }
    uint64_t DataLength();

private:
    AVCaptureStorePrivate() = default;
    int32_t allocRing(uint64_t sizeHint);
    void startWriter();
    void startReader();
    void stopReader(std::unique_lock<std::mutex> &lk);
    void writerThread();
    void readerThread();

    bool writing = false;
    int fd = -1;
    char path[2048] = {};
    bool temporary = false;
    bool deleteOnDestroy = false;
    uint32_t ringSize = 0;
    uint8_t *ringBase = nullptr;
    uint8_t *outPtr = nullptr;
    uint8_t *fillPtr = nullptr;
    uint8_t *commitPtr = nullptr;
    uint64_t committed = 0;
    std::mutex ioMutex;
    std::condition_variable spaceCond;
    bool spaceWaiting = false;
    std::condition_variable writerCond;
    std::thread writer;
    bool writerBusy = false;
    bool writerFinish = false;
    uint64_t dataLength = 0;
    std::condition_variable readerCond;
    std::thread reader;
    bool readerBusy = false;
    bool readerStop = false;
    bool readerDone = false;
    uint64_t consumed = 0;
    uint64_t readBase = 0; // store position the reader started at
    bool readStarted = false;
};

// Stand-in for a data-handler store: synchronous I/O on a file named by the data reference.
// The data reference is the file's path in UTF-8 and its type kAVCaptureDataRefTypePath.
constexpr uint32_t kAVCaptureDataRefTypePath = plat::fourcc("path");

class AVCaptureStoreDataRef final : public AVCaptureStore {
public:
    static int32_t Create(AVCaptureStore **out, const QByteArray &dataRef, uint32_t dataRefType,
                          uint64_t sizeHint, uint64_t minimumSize, bool write);
    ~AVCaptureStoreDataRef() override;

    bool IsTemporary() override { return false; }
    uint64_t Position() override { return offset; }
    uint8_t *Reserve(uint32_t size, uint32_t *granted) override;
    void Commit(uint32_t count) override;
    int32_t Seek(uint64_t position) override;
    int32_t Append(const void *data, uint32_t length) override;

private:
    AVCaptureStoreDataRef() = default;
    int handler = -1;
    bool writing = false;
    uint8_t *buffer = nullptr;
    uint32_t bufferSize = 0;
    uint64_t offset = 0;
    uint64_t dataSize = 0;
    uint32_t reserved = 0;
};

// Reads the last `count` bytes of a data reference; -39 when it is shorter.
int32_t AVCaptureReadDataRefTail(const QByteArray &dataRef, uint32_t dataRefType, void *buffer,
                                 uint32_t count);

// Supplies the next chunk of a data-procedure stream: sets *data to it; 0 or -39 (end).
typedef int32_t (*AVCaptureDataProc)(const uint8_t **data, int32_t bytesNeeded, void *refcon);
struct AVCaptureDataProcRecord {
    AVCaptureDataProc dataProc;
    void *dataRefCon;
};

// Read-only store over bytes in memory, or over chunks of 32768 bytes fed by a procedure.
class AVCaptureStoreICMDataProc final : public AVCaptureStore {
public:
    static constexpr uint32_t kChunk = 32768;
    static int32_t Create(AVCaptureStore **out, const uint8_t *data, uint64_t size,
                          const AVCaptureDataProcRecord *proc);
    void Reset(const uint8_t *data, uint64_t size, const AVCaptureDataProcRecord *proc);

    bool IsTemporary() override { return false; }
    uint64_t Position() override { return consumedCount; }
    uint8_t *Reserve(uint32_t size, uint32_t *granted) override;
    void Commit(uint32_t count) override;
    int32_t Seek(uint64_t) override { return 0; }
    int32_t Append(const void *, uint32_t) override { return -50; }

private:
    AVCaptureStoreICMDataProc() = default;
    const uint8_t *dataPtr = nullptr;
    uint64_t consumedCount = 0;
    int64_t chunkLeft = -1;
    uint64_t totalSize = 0;
    uint64_t fed = 0; // bytes taken from the procedure's chunks so far
    AVCaptureDataProc dataProc = nullptr;
    void *dataRefCon = nullptr;
    std::vector<uint8_t> gather;
    uint32_t gathered = 0;
};
