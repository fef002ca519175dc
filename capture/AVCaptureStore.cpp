/*
 * Moves record bytes between callers and files, memory or a feeding procedure, behind one reserve,
 * fill and commit protocol. The file store puts a ring in between: when writing, producers advance
 * fillPtr and commitPtr while a thread drains from outPtr; when reading, a thread fills at fillPtr
 * and consumers advance outPtr. ioMutex guards these pointers, and both threads release it around
 * their disk calls. Seek turns a writing store into a reading one once its data is out, and Append
 * takes a trailer only after that. The data-reference store does the same synchronously through
 * one buffer, and the last store only reads. Background failures stay in error, which the file
 * store's Reserve and Commit check.
 */
#include "AVCaptureStore.h"

#include "AVCaptureTypes.h"
#include "QVIdentity.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMinRing = 0x80000;
constexpr uint64_t kMaxRing = 256ull << 20; // hints come from files too
// Both threads sleep until this much can be moved, so small records do not each cost a wake-up. It
// must stay below the smallest ring (0x20000 against 0x80000), or the threshold could not be
// reached.
constexpr uint64_t kBatch = 0x20000;

uint64_t pageSize()
{
    static const uint64_t p = uint64_t(sysconf(_SC_PAGESIZE));
    return p;
}

uint64_t roundUpPages(uint64_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

// The per-user private temporary folder ($XDG_CACHE_HOME or ~/.cache, mode 0700).
std::string privateTempFolder()
{
    std::string base;
    if (const char *c = getenv("XDG_CACHE_HOME"); c && *c)
        base = c;
    else if (const char *h = getenv("HOME"); h && *h)
        base = std::string(h) + "/.cache";
    else
        return {};
    mkdir(base.c_str(), 0700);
    std::string dir = base + "/" QV_APP_ID;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test, as does a folder owned by another user.
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return {};
    return dir;
}

} // namespace

// ---- base -------------------------------------------------------------------------------------

uint32_t AVCaptureStore::ReadAt(void *, uint32_t, uint64_t) { return 0; }

// The exchange succeeds only while error is still 0, so when two threads fail together one code is
// kept and one notification goes out.
void AVCaptureStore::AVCaptureStoreReportError(int32_t code)
{
    int32_t expected = 0;
    if (code != 0 && error.compare_exchange_strong(expected, code))
        AVCapturePostDistributedError(code);
}

int32_t AVCaptureStore::WriteStatusForErrno(int err)
{
    switch (err) {
    case EIO: return -36;
    case EACCES: return -54;
    case EFBIG:
    case ENOSPC:
    case EDQUOT: return -34;
    default: return -20;
    }
}

// A read that ends early without an errno is passed in as 0 and takes the default, -19.
int32_t AVCaptureStore::ReadStatusForErrno(int err)
{
    switch (err) {
    case EIO: return -36;
    case EACCES: return -54;
    default: return -19;
    }
}

// ---- file store -------------------------------------------------------------------------------

int32_t AVCaptureStorePrivate::allocRing(uint64_t sizeHint)
{
    // With 4096-byte pages a hint of 600000 becomes 602112 (147 pages). Whole pages are required
    // because the second view must start exactly where the first ends.
    uint64_t size = roundUpPages(std::clamp<uint64_t>(sizeHint, kMinRing, kMaxRing));
    int mfd = memfd_create("avcapture-ring", MFD_CLOEXEC);
    if (mfd < 0)
        return -108;
    if (ftruncate(mfd, off_t(size)) != 0) {
        close(mfd);
        return -108;
    }
    // Claims a stretch of addresses twice the ring's size first. The MAP_FIXED calls below replace
    // whatever they cover, so they may only land inside a range this store already owns.
    void *base = mmap(nullptr, size * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        close(mfd);
        return -108;
    }
    auto *b = static_cast<uint8_t *>(base);
    int32_t status = 0;
    // Both views show the same pages. With a ring of 0x80000, writing 0x100 bytes at offset
    // 0x7FF80 runs into the second view, and the last 0x80 bytes appear at offset 0 of the first.
    if (mmap(b, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mfd, 0) == MAP_FAILED ||
        mmap(b + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mfd, 0) == MAP_FAILED)
        status = errno ? errno : -108;
    // The mappings keep the memory alive without the descriptor.
    close(mfd);
    if (status) {
        munmap(base, size * 2);
        return status;
    }
    // Wired so producers never fault; a refusal (RLIMIT_MEMLOCK) only costs that guarantee.
    (void)mlock(b, size);
    ringSize = uint32_t(size);
    ringBase = outPtr = fillPtr = commitPtr = b;
    return 0;
}

int32_t AVCaptureStorePrivate::Create(AVCaptureStore **out, const char *path, uint64_t sizeHint)
{
    *out = nullptr;
    // The length test leaves room for the terminating zero, which the strcpy below relies on.
    if (!path || strlen(path) >= sizeof(AVCaptureStorePrivate::path))
        return -50;
    std::unique_ptr<AVCaptureStorePrivate> s(new AVCaptureStorePrivate);
    strcpy(s->path, path);
    s->fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (s->fd < 0) {
        int32_t e = errno;
        return e;
    }
    // Set only after the open succeeded, so a path that could not be opened is not removed.
    s->deleteOnDestroy = true;
    s->writing = true;
    if (int32_t st = s->allocRing(sizeHint))
        return st; // the store's destructor removes the path
    posix_fadvise(s->fd, 0, 0, POSIX_FADV_NOREUSE);
    s->startWriter();
    *out = s.release();
    return 0;
}

int32_t AVCaptureStorePrivate::CreateTemporary(AVCaptureStore **out, int16_t, uint64_t sizeHint)
{
    *out = nullptr;
    std::string dir = privateTempFolder();
    if (dir.empty())
        return -43;
    std::string tmpl = dir + "/tmp.XXXXXX";
    std::unique_ptr<AVCaptureStorePrivate> s(new AVCaptureStorePrivate);
    s->fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (s->fd < 0) {
        int32_t e = errno;
        return e;
    }
    // The name goes at once, and the file lives only as long as the descriptor. That is why
    // Append, which reopens by path, refuses temporary stores.
    unlink(tmpl.c_str());
    // path starts out zeroed and its last byte is not written, so the copy stays terminated even
    // when cut.
    strncpy(s->path, tmpl.c_str(), sizeof s->path - 1);
    s->temporary = true;
    s->writing = true;
    if (int32_t st = s->allocRing(sizeHint))
        return st;
    posix_fadvise(s->fd, 0, 0, POSIX_FADV_NOREUSE);
    s->startWriter();
    *out = s.release();
    return 0;
}

int32_t AVCaptureStorePrivate::OpenForReading(AVCaptureStore **out, const char *path,
                                              uint64_t sizeHint, uint64_t trailerSize)
{
    *out = nullptr;
    if (!path || strlen(path) >= sizeof(AVCaptureStorePrivate::path))
        return -50;
    std::unique_ptr<AVCaptureStorePrivate> s(new AVCaptureStorePrivate);
    strcpy(s->path, path);
    s->fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (s->fd < 0 || fstat(s->fd, &st) != 0) {
        int32_t e = errno;
        return e;
    }
    if (uint64_t(st.st_size) < trailerSize)
        return -39;
    // The reader stops at dataLength and so never delivers the trailer as records: a 10000-byte
    // file with a 100-byte trailer yields 9900 bytes.
    s->dataLength = uint64_t(st.st_size) - trailerSize;
    if (int32_t e = s->allocRing(sizeHint))
        return e;
    s->startReader();
    *out = s.release();
    return 0;
}

// The threads are joined before the descriptor is closed and the ring unmapped, since they use
// both without holding the mutex. The writer first drains what was committed; bytes reserved but
// not committed are lost.
AVCaptureStorePrivate::~AVCaptureStorePrivate()
{
    {
        std::unique_lock lk(ioMutex);
        if (writer.joinable()) {
            writerFinish = true;
            writerCond.notify_all();
            // The writer needs ioMutex to finish, so joining with it held would deadlock.
            lk.unlock();
            writer.join();
            lk.lock();
        }
        stopReader(lk);
    }
    if (fd >= 0)
        close(fd);
    if (deleteOnDestroy && !temporary && path[0])
        unlink(path);
    if (ringBase)
        munmap(ringBase, size_t(ringSize) * 2);
}

uint64_t AVCaptureStorePrivate::Position()
{
    std::lock_guard lk(ioMutex);
    // committed counts bytes accepted into the ring, which may be ahead of what the file holds.
    return writing ? committed : readBase + consumed;
}

uint64_t AVCaptureStorePrivate::DataLength()
{
    std::lock_guard lk(ioMutex);
    return dataLength;
}

void AVCaptureStorePrivate::startWriter()
{
    writerFinish = false;
    writer = std::thread([this] { writerThread(); });
}

// Writes committed bytes from outPtr in rounds, taking the lock only to choose a stretch and to
// account for it. After writerFinish it goes on until the ring is empty.
void AVCaptureStorePrivate::writerThread()
{
    AVCaptureSetRoundRobinPolicy(); // above ordinary threads where the system allows it
    std::unique_lock lk(ioMutex);
    writerBusy = true;
    for (;;) {
        uint64_t pending = uint64_t(commitPtr - outPtr);
        bool finishing = false;
        // Below a batch the writer waits, unless a producer waits for room.
        while (pending < kBatch && !(spaceWaiting && pending > 0)) {
            if (writerFinish) {
                finishing = true;
                break;
            }
            writerBusy = false;
            writerCond.wait(lk);
            writerBusy = true;
            pending = uint64_t(commitPtr - outPtr);
        }
        // Whole pages only, the rest waits for the next round: with 4096-byte pages, 0x20100
        // pending bytes send 0x20000 and keep 0x100. The last round takes everything.
        uint64_t n = finishing ? pending : pending / pageSize() * pageSize();
        if (n == 0 && !finishing)
            n = pending; // a producer waits for room: less than a page goes out too
        if (n == 0)
            break;
        // This stretch stays untouched while the lock is released: only this thread moves outPtr
        // while it runs, and producers fill beyond commitPtr.
        uint8_t *from = outPtr;
        bool failed = error.load() != 0;
        lk.unlock();
        uint64_t written = 0;
        while (!failed && written < n) {
            ssize_t w = write(fd, from + written, n - written);
            if (w <= 0) {
                if (w < 0 && errno == EINTR)
                    continue;
                // A write that returns 0 sets no errno and is counted as a full disk, -34.
                AVCaptureStoreReportError(WriteStatusForErrno(w < 0 ? errno : ENOSPC));
                failed = true;
                break;
            }
            written += uint64_t(w);
        }
        lk.lock();
        // Counts only what reached the file, so that after Seek the reader does not look for
        // dropped bytes.
        dataLength += written;
        // After an error the bytes are dropped all the same, so that producers never wait for
        // room that would not come.
        outPtr += n;
        // Once outPtr enters the second view all three pointers step back together, which keeps
        // their distances. None falls below ringBase, as the other two are never behind outPtr. A
        // pointer a producer still holds remains good, since both views are the same memory.
        if (outPtr >= ringBase + ringSize) {
            outPtr -= ringSize;
            fillPtr -= ringSize;
            commitPtr -= ringSize;
        }
        if (spaceWaiting)
            spaceCond.notify_all();
        if (finishing && commitPtr == outPtr)
            break;
    }
    writerBusy = false;
}

void AVCaptureStorePrivate::startReader()
{
    readerStop = false;
    readerDone = false;
    readStarted = true;
    reader = std::thread([this] { readerThread(); });
}

// Call with lk held; it is released for the join, because the reader needs the mutex to leave its
// loop, and is held again on return. Does nothing when no reader runs.
void AVCaptureStorePrivate::stopReader(std::unique_lock<std::mutex> &lk)
{
    if (!reader.joinable())
        return;
    readerStop = true;
    readerCond.notify_all();
    lk.unlock();
    reader.join();
    lk.lock();
    readerStop = false;
}

// Reads ahead from readBase to dataLength, keeping the ring as full as it can. It ends at the end
// of the data, on a stop or on an error, and sets readerDone so that no consumer waits for more.
void AVCaptureStorePrivate::readerThread()
{
    AVCaptureSetRoundRobinPolicy();
    std::unique_lock lk(ioMutex);
    readerBusy = true;
    uint64_t fileOffset = readBase;
    const uint64_t toRead = dataLength > readBase ? dataLength - readBase : 0;
    uint64_t readSoFar = 0;
    while (!readerStop) {
        uint64_t remaining = toRead - readSoFar;
        if (remaining == 0)
            break;
        // One byte stays free. With a ring of 0x80000 and 0x10000 unread bytes this gives 0x6FFFF;
        // the negative difference wraps as unsigned and the addition brings it back.
        uint64_t freeSpace = uint64_t(outPtr - fillPtr) + ringSize - 1;
        // Sleeps for want of a batch of room, unless the rest of the file fits anyway or a
        // consumer is waiting for bytes.
        if (freeSpace == 0 || (freeSpace < kBatch && remaining > freeSpace && !spaceWaiting)) {
            readerBusy = false;
            readerCond.wait(lk);
            readerBusy = true;
            continue;
        }
        uint64_t n = std::min(freeSpace, remaining);
        // A piece cut short by lack of room is trimmed to whole pages; the final piece keeps its
        // odd length.
        if (n < remaining && n >= pageSize())
            n = n / pageSize() * pageSize();
        uint8_t *to = fillPtr;
        lk.unlock();
        ssize_t r;
        do
            r = pread(fd, to, n, off_t(fileOffset));
        while (r < 0 && errno == EINTR);
        // Saved before the lock is taken again, which could change errno.
        int err = errno;
        lk.lock();
        uint64_t got = r > 0 ? uint64_t(r) : 0;
        // Added to the current fillPtr, not to the address read into: a Commit may have moved the
        // pointers back one ring length meanwhile, and the bytes show in both views.
        fillPtr += got;
        fileOffset += got;
        readSoFar += got;
        // The amount asked for lies within the length taken at the start, so anything shorter,
        // such as a file that has shrunk, is an error and not a normal end.
        if (got < n) {
            AVCaptureStoreReportError(ReadStatusForErrno(r < 0 ? err : 0));
            spaceCond.notify_all();
            break;
        }
        spaceCond.notify_all();
    }
    readerDone = true;
    readerBusy = false;
    spaceCond.notify_all();
}

// Blocks until the request can be met. When writing, it advances fillPtr past the granted bytes;
// when reading, it moves nothing, so repeated calls without a Commit return the same bytes. The
// caller's store lock must cover the matching Commit, because there is only one open reservation.
uint8_t *AVCaptureStorePrivate::Reserve(uint32_t size, uint32_t *granted)
{
    std::unique_lock lk(ioMutex);
    if (writing) {
        if (size >= ringSize) {
            *granted = 0;
            return nullptr;
        }
        if (error.load()) {
            // Nothing reaches the file any more; hand out scratch room without advancing.
            *granted = size;
            return fillPtr;
        }
        // Equality waits too, which keeps one byte free: with 0x7F000 of 0x80000 in use, 0xFFF
        // bytes are granted at once and 0x1000 must wait.
        while (uint64_t(size) >= ringSize - uint64_t(fillPtr - outPtr)) {
            // Lets the writer go below its batch size. Without it a producer wanting a large
            // stretch and a writer holding less than 0x20000 bytes would wait for each other.
            spaceWaiting = true;
            writerCond.notify_all();
            spaceCond.wait(lk);
        }
        spaceWaiting = false;
        uint8_t *p = fillPtr;
        fillPtr += size;
        *granted = size;
        return p;
    }
    // Read mode: peek.
    uint64_t pos = readBase + consumed;
    uint64_t remaining = dataLength > pos ? dataLength - pos : 0;
    // Limited to what the reader can ever have in the ring, ringSize - 1; a larger target would
    // never be reached.
    uint64_t want = std::min<uint64_t>({size, remaining, uint64_t(ringSize) - 1});
    while (!error.load() && uint64_t(fillPtr - outPtr) < want && !readerDone) {
        spaceWaiting = true;
        readerCond.notify_all();
        spaceCond.wait(lk);
    }
    spaceWaiting = false;
    if (error.load()) {
        *granted = 0;
        return outPtr;
    }
    *granted = uint32_t(std::min<uint64_t>(want, uint64_t(fillPtr - outPtr)));
    return outPtr;
}

void AVCaptureStorePrivate::Commit(uint32_t count)
{
    std::lock_guard lk(ioMutex);
    if (error.load())
        return;
    if (writing) {
        // Everything since the last commit is the open reservation. After Reserve(1000),
        // Commit(200) gives back the last 200 bytes and commits 800.
        uint32_t reserved = uint32_t(fillPtr - commitPtr);
        fillPtr -= std::min(count, reserved);
        committed += uint64_t(fillPtr - commitPtr);
        commitPtr = fillPtr;
        // A busy writer looks at the pending count again before it sleeps, so it needs no signal.
        if (uint64_t(commitPtr - outPtr) >= kBatch && !writerBusy)
            writerCond.notify_all();
        return;
    }
    uint64_t n = std::min<uint64_t>(count, uint64_t(fillPtr - outPtr));
    outPtr += n;
    consumed += n;
    // commitPtr plays no part in reading and stays where it is.
    if (outPtr >= ringBase + ringSize) {
        outPtr -= ringSize;
        fillPtr -= ringSize;
    }
    if (uint64_t(outPtr - fillPtr) + ringSize - 1 >= kBatch && !readerBusy)
        readerCond.notify_all();
}

// Starts reading at position. From write mode it first lets the writer drain and joins it, so
// dataLength is final before the range check; there is no way back to writing. Must not run while
// a reserved or peeked pointer is in use, since the ring is emptied.
int32_t AVCaptureStorePrivate::Seek(uint64_t position)
{
    std::unique_lock lk(ioMutex);
    if (writing) {
        writerFinish = true;
        writerCond.notify_all();
        lk.unlock();
        if (writer.joinable())
            writer.join();
        lk.lock();
        writing = false;
        readStarted = false;
        consumed = 0;
        readBase = 0;
    } else {
        // The reader already began at 0 and nothing was consumed, so the bytes read ahead are
        // kept.
        if (position == 0 && readBase == 0 && consumed == 0 && readStarted)
            return 0;
        stopReader(lk);
        consumed = 0;
    }
    // Allowed only now that neither thread is running, as both work from these pointers.
    outPtr = fillPtr = commitPtr = ringBase;
    if (position > dataLength)
        return -39;
    readBase = position;
    // No reader is started after an error; Reserve then grants 0 without waiting.
    if (error.load())
        return 0;
    startReader();
    return 0;
}

// Reopens the file by path, because a store opened for reading has a read-only descriptor. The
// bytes go at the file's current end, and dataLength is left alone, so they are not read back as
// records. Success is what makes the file outlive the store.
int32_t AVCaptureStorePrivate::Append(const void *data, uint32_t length)
{
    std::lock_guard lk(ioMutex);
    if (writing || temporary)
        return -50;
    int wfd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (wfd < 0)
        return errno;
    struct stat st;
    int32_t status = 0;
    if (fstat(wfd, &st) != 0) {
        status = errno;
    } else {
        ssize_t w = pwrite(wfd, data, length, st.st_size);
        if (w < 0)
            status = errno;
        else if (uint32_t(w) != length)
            status = -34;
    }
    close(wfd);
    if (status == 0)
        deleteOnDestroy = false;
    return status;
}

// Reads at an absolute offset without moving the stream or taking ioMutex, and can reach past
// dataLength into a trailer. It sees only what is in the file, not bytes still in the ring; 0
// means end of file or failure.
uint32_t AVCaptureStorePrivate::ReadAt(void *buffer, uint32_t length, uint64_t offset)
{
    ssize_t r = pread(fd, buffer, length, off_t(offset));
    return r > 0 ? uint32_t(r) : 0;
}

// ---- data-reference store ---------------------------------------------------------------------

int32_t AVCaptureStoreDataRef::Create(AVCaptureStore **out, const QByteArray &dataRef,
                                      uint32_t dataRefType, uint64_t sizeHint,
                                      uint64_t minimumSize, bool write)
{
    *out = nullptr;
    if (dataRefType != kAVCaptureDataRefTypePath || dataRef.isEmpty())
        return -50;
    std::unique_ptr<AVCaptureStoreDataRef> s(new AVCaptureStoreDataRef);
    s->writing = write;
    s->handler = write ? open(dataRef.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                       : open(dataRef.constData(), O_RDONLY | O_CLOEXEC);
    if (s->handler < 0) {
        int32_t e = errno;
        return e;
    }
    if (!write) {
        struct stat st;
        // An empty file is refused even when minimumSize is 0.
        if (fstat(s->handler, &st) != 0 || st.st_size == 0 || uint64_t(st.st_size) < minimumSize)
            return -39;
        s->dataSize = uint64_t(st.st_size);
    }
    s->bufferSize = uint32_t(std::clamp<uint64_t>(sizeHint, kMinRing, kMaxRing));
    s->buffer = static_cast<uint8_t *>(malloc(s->bufferSize));
    if (!s->buffer)
        return -108;
    *out = s.release();
    return 0;
}

AVCaptureStoreDataRef::~AVCaptureStoreDataRef()
{
    if (handler >= 0)
        close(handler);
    free(buffer);
}

// Hands out the start of the single buffer each time, so a new call overwrites the previous bytes.
// When reading, each peek fetches from the file again at offset, and past the end it grants 0 with
// a non-null pointer.
uint8_t *AVCaptureStoreDataRef::Reserve(uint32_t size, uint32_t *granted)
{
    *granted = 0;
    if (size > bufferSize)
        return nullptr;
    if (writing) {
        reserved = size;
        *granted = size;
        return buffer;
    }
    uint64_t n = std::min<uint64_t>(size, dataSize > offset ? dataSize - offset : 0);
    ssize_t r = pread(handler, buffer, n, off_t(offset));
    if (r < 0) {
        AVCaptureStoreReportError(ReadStatusForErrno(errno));
        return nullptr;
    }
    *granted = uint32_t(r);
    return buffer;
}

void AVCaptureStoreDataRef::Commit(uint32_t count)
{
    if (writing) {
        // Like every store in write mode: count is the reserved bytes that were not needed.
        count = reserved - std::min(count, reserved);
        reserved = 0;
        ssize_t w = pwrite(handler, buffer, count, off_t(offset));
        // The error is recorded but offset still advances below, so later records keep their
        // intended positions.
        if (w != ssize_t(count))
            AVCaptureStoreReportError(WriteStatusForErrno(w < 0 ? errno : ENOSPC));
        dataSize = std::max(dataSize, offset + count);
    }
    offset += count;
}

int32_t AVCaptureStoreDataRef::Seek(uint64_t position)
{
    if (writing) {
        // EINVAL means the file does not support syncing and is no reason to fail.
        if (fsync(handler) != 0 && errno != EINVAL)
            return errno;
        writing = false;
    }
    if (position > dataSize)
        return -39;
    offset = position;
    return 0;
}

int32_t AVCaptureStoreDataRef::Append(const void *data, uint32_t length)
{
    if (writing)
        return -50;
    // After the data, never over it: the trailer follows the records.
    ssize_t w = pwrite(handler, data, length, off_t(dataSize));
    if (w < 0)
        return errno;
    if (uint32_t(w) != length)
        return -34;
    // The appended bytes count as data here, so a second Append follows the first.
    dataSize += length;
    return 0;
}

int32_t AVCaptureReadDataRefTail(const QByteArray &dataRef, uint32_t dataRefType, void *buffer,
                                 uint32_t count)
{
    if (dataRefType != kAVCaptureDataRefTypePath || dataRef.isEmpty())
        return -50;
    int f = open(dataRef.constData(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return errno;
    struct stat st;
    int32_t status = 0;
    if (fstat(f, &st) != 0)
        status = errno;
    else if (uint64_t(st.st_size) < count)
        status = -39;
    else {
        // For a 1000-byte file and a count of 100 this reads from offset 900.
        ssize_t r = pread(f, buffer, count, st.st_size - off_t(count));
        if (r != ssize_t(count))
            status = r < 0 ? errno : -39;
    }
    close(f);
    return status;
}

// ---- data-procedure store ---------------------------------------------------------------------

int32_t AVCaptureStoreICMDataProc::Create(AVCaptureStore **out, const uint8_t *data, uint64_t size,
                                          const AVCaptureDataProcRecord *proc)
{
    auto *s = new AVCaptureStoreICMDataProc;
    s->Reset(data, size, proc);
    *out = s;
    return 0;
}

// Makes the store ready for a new stream and also serves to rewind, since Seek does nothing here.
// With a procedure, data must already hold the first chunk: it is counted as fed, and the
// procedure is asked only from the second one on.
void AVCaptureStoreICMDataProc::Reset(const uint8_t *data, uint64_t size,
                                      const AVCaptureDataProcRecord *proc)
{
    dataPtr = data;
    totalSize = data ? size : 0;
    consumedCount = 0;
    gathered = 0;
    dataProc = proc ? proc->dataProc : nullptr;
    dataRefCon = proc ? proc->dataRefCon : nullptr;
    fed = dataProc ? std::min<uint64_t>(kChunk, totalSize) : 0;
    chunkLeft = dataProc ? int64_t(fed) : -1;
}

// Without a procedure the result points straight into the caller's memory and must not be written
// to. With one, chunks are joined in gather, so a record may span several; growing gather can move
// it, which ends the life of earlier pointers.
uint8_t *AVCaptureStoreICMDataProc::Reserve(uint32_t size, uint32_t *granted)
{
    *granted = 0;
    if (!dataProc) {
        if (!dataPtr)
            return nullptr;
        *granted = uint32_t(std::min<uint64_t>(totalSize - consumedCount, size));
        return const_cast<uint8_t *>(dataPtr + consumedCount);
    }
    if (size > (64u << 20))
        return nullptr;
    if (gather.size() < size)
        gather.resize(size);
    while (gathered < size) {
        if (chunkLeft <= 0) {
            if (fed >= totalSize)
                break;
            // Called only when the previous chunk is used up, as it replaces dataPtr.
            int32_t r = dataProc(&dataPtr, int32_t(kChunk), dataRefCon);
            if (r == -39 || !dataPtr)
                break;
            if (r != 0)
                return nullptr;
            // The last chunk may be short: 70000 bytes arrive as 32768, 32768 and 4464.
            chunkLeft = int64_t(std::min<uint64_t>(kChunk, totalSize - fed));
            fed += uint64_t(chunkLeft);
        }
        uint32_t n = uint32_t(std::min<int64_t>(chunkLeft, size - gathered));
        memcpy(gather.data() + gathered, dataPtr, n);
        dataPtr += n;
        chunkLeft -= n;
        gathered += n;
    }
    *granted = std::min(size, gathered);
    return gather.data();
}

void AVCaptureStoreICMDataProc::Commit(uint32_t count)
{
    if (!dataProc) {
        consumedCount += std::min<uint64_t>(count, totalSize - consumedCount);
        return;
    }
    count = std::min(count, gathered);
    // The unread rest moves to the front, where the next Reserve expects it; the two ranges may
    // overlap, hence memmove.
    memmove(gather.data(), gather.data() + count, gathered - count);
    gathered -= count;
    consumedCount += count;
}
