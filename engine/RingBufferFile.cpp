/*
 * Queues audio bytes between a writing and a reading thread in blocks, in memory at first and in a
 * locked scratch file once more than 20 blocks are pooled. Writes fill one block, which then joins
 * the full queue; the reader drains it and normally returns it to the empty pool for reuse. The
 * reader gets only bytes below the end marker, which markEnd moves up to all bytes written, so
 * later bytes can still be burned. After flush, writes are discarded and reads no longer wait.
 * Nested locks are taken in the order mWriteBlockMutex, mBurnMutex, mVarsLock,
 * mDataAvailableMutex.
 */
#include "RingBufferFile.h"

#include "AudioUtil.h"
#include "ProcessTable.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMemoryBlockLimit = 20; // blocks in both pools beyond which new blocks go to disk

OSStatus diskStatus(int err, bool writing)
{
    if (err == ENOSPC || err == EFBIG || err == EDQUOT)
        return kRingBufferFileDiskFull;
    return writing ? kRingBufferFileWriteError : kRingBufferFileReadError;
}

// Holds a pthread mutex until the scope ends, so that no return leaves it locked.
class PthreadMutexLock {
public:
    // Holds nothing until lock is called, so readInto can declare it early and take the mutex only
    // when it needs a new block.
    PthreadMutexLock() = default;
    explicit PthreadMutexLock(pthread_mutex_t *mutex) { lock(mutex); }
    ~PthreadMutexLock()
    {
        if (mMutex)
            pthread_mutex_unlock(mMutex);
    }
    PthreadMutexLock(const PthreadMutexLock &) = delete;
    PthreadMutexLock &operator=(const PthreadMutexLock &) = delete;

    // False when the mutex could not be taken; nothing is held then.
    bool lock(pthread_mutex_t *mutex)
    {
        // Call this only on an object that holds nothing: the new pointer replaces the old one,
        // and the destructor would then unlock only the newer mutex.
        mMutex = pthread_mutex_lock(mutex) == 0 ? mutex : nullptr;
        return mMutex != nullptr;
    }

private:
    pthread_mutex_t *mMutex = nullptr;
};

} // namespace

// --- FIFOArray ---

size_t FIFOArray::count()
{
    std::lock_guard<std::mutex> g(mLock);
    return mStorage.size();
}

void FIFOArray::push(std::shared_ptr<QVFileBlock> block)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> g(mLock);
    mStorage.push_back(std::move(block));
}

void FIFOArray::insertObject(std::shared_ptr<QVFileBlock> block, size_t index)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> g(mLock);
    // An index past the end is cut to the size, so the block is appended: index 5 in a queue of 2
    // inserts at 2.
    mStorage.insert(mStorage.begin() + long(std::min(index, mStorage.size())), std::move(block));
}

void FIFOArray::pushFront(std::shared_ptr<QVFileBlock> block) { insertObject(std::move(block), 0); }

std::shared_ptr<QVFileBlock> FIFOArray::pop()
{
    std::lock_guard<std::mutex> g(mLock);
    if (mStorage.empty())
        return nullptr;
    auto b = std::move(mStorage.front());
    mStorage.pop_front();
    return b;
}

std::shared_ptr<QVFileBlock> FIFOArray::popLast()
{
    std::lock_guard<std::mutex> g(mLock);
    if (mStorage.empty())
        return nullptr;
    auto b = std::move(mStorage.back());
    mStorage.pop_back();
    return b;
}

// --- QVFileBlock ---

QVFileBlock::QVFileBlock(int fileHandle, uint64_t offset, uint64_t length, bool bufferToFile,
                         std::shared_ptr<std::mutex> lock)
    : mFileHandle(fileHandle), mUseFile(bufferToFile), mStart(bufferToFile ? offset : 0), mLength(length),
      mLock(std::move(lock))
{
    mBuffer = newBuffer(length);
    if (mUseFile) {
        std::lock_guard<std::mutex> g(*mLock);
        struct stat st;
        // The file grows only if it ends before this block's slot. A block with a higher offset
        // may already have extended it, and cutting it back would lose that block's bytes.
        if (::fstat(mFileHandle, &st) == 0 && uint64_t(st.st_size) < offset + length) {
            // Only the size grows (no blocks are allocated); a full volume shows at the write.
            [[maybe_unused]] int r = ::ftruncate(mFileHandle, off_t(offset + length));
        }
    }
}

// Copies in as much as still fits and returns that count, so the caller repeats with the rest in
// another block: with a length of 100 and 90 bytes filled, 30 offered bytes give n = 10 and the
// caller keeps 20. Filling the last byte of a disk block triggers the write of the whole block,
// under the mutex that the queue's blocks share.
uint64_t QVFileBlock::writeData(const uint8_t *data, uint64_t size, OSStatus *outStatus)
{
    if (outStatus)
        *outStatus = 0;
    if (mWrittenToFile)
        return 0; // on disk already: a block takes bytes again only after reset
    if (!mBuffer)
        mBuffer = newBuffer(mLength); // a reused disk block gets memory only while it fills
    const uint64_t n = std::min(size, mLength - mOffset);
    std::memcpy(mBuffer.get() + mOffset, data, n);
    mOffset += n;
    mAmount = std::max(mAmount, mOffset);
    if (mUseFile && mOffset == mLength) {
        std::lock_guard<std::mutex> g(*mLock);
        const uint8_t *p = mBuffer.get();
        uint64_t left = mAmount, at = mStart;
        int err = 0;
        // pwrite may take fewer bytes than asked, so pointer, file position and remainder move on
        // by what it took; EINTR repeats the same call.
        while (left > 0) {
            ssize_t w = ::pwrite(mFileHandle, p, left, off_t(at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // A write of zero bytes sets no errno and could repeat forever, so it ends the
                // loop and counts as a full disk.
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            p += w;
            left -= uint64_t(w);
            at += uint64_t(w);
        }
        if (err) {
            // The bytes stay in memory: nothing is lost, and the failure is reported.
            if (outStatus)
                *outStatus = diskStatus(err, true);
        } else {
            mWrittenToFile = true;
            mBuffer.reset();
        }
    }
    return n;
}

// Hands the block's bytes to the reader in out. A block still in memory swaps buffers instead of
// copying, and so keeps the reader's old buffer, or none; a block on disk is read into out, which
// is allocated if empty. A disk block whose write failed goes the first way, as mWrittenToFile
// stayed false.
OSStatus QVFileBlock::takeData(Buffer &out)
{
    if (!mWrittenToFile) {
        std::swap(out, mBuffer);
        return 0;
    }
    if (!out)
        out = newBuffer(mLength);
    std::lock_guard<std::mutex> g(*mLock);
    uint64_t got = 0;
    while (got < mAmount) {
        ssize_t r = ::pread(mFileHandle, out.get() + got, mAmount - got, off_t(mStart + got));
        if (r < 0 && errno == EINTR)
            continue;
        // A file that ends before mAmount bytes were read counts as an I/O error, since the block
        // recorded them as written.
        if (r <= 0)
            return diskStatus(r < 0 ? errno : EIO, false);
        got += uint64_t(r);
    }
    return 0;
}

// Makes the block ready to be filled again; a disk block keeps its place in the file. The spare is
// moved in only when the block has no buffer, as after a write to disk or after takeData swapped
// an empty one in; otherwise the caller keeps it.
void QVFileBlock::reset(Buffer *spare)
{
    mWrittenToFile = false;
    mOffset = 0;
    mAmount = 0;
    if (!mBuffer && spare && *spare)
        mBuffer = std::move(*spare);
}

uint64_t QVFileBlock::seekToBlockOffset(uint64_t offset)
{
    mOffset = std::min(offset, mLength);
    return mOffset;
}

void QVFileBlock::setAmount(uint64_t amount)
{
    // Cutting the amount pulls the write position back with it, so that the next write follows the
    // last byte kept: with position 100 and the amount cut to 70, the next byte goes to 70.
    mAmount = std::min(amount, mLength);
    mOffset = std::min(mOffset, mAmount);
}

// --- RingBufferFile: creation ---

namespace {

std::mutex gScratchFolderLock;
QString gScratchFolder;

// Search permission is needed as well as write permission, because a file can be made in a folder
// only with both.
bool isWritableFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    return !path.isEmpty() && ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(name.constData(), W_OK | X_OK) == 0;
}

// A new file, locked, under path: made without a name, locked, then linked to the name, which it
// never takes from an existing entry. -1 with errno (EEXIST: the name is taken) and *attempted
// set once the file system could make the file; *attempted false: it cannot make unnamed files
// (or /proc is missing), and the caller makes the file by its name.
int makeLockedFile(const QByteArray &path, bool *attempted)
{
    *attempted = false;
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray("/");
    const int fd = ::open(folder.constData(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // linkat needs a path for the open file, so it is given the descriptor's link in /proc and
    // told to follow it; without AT_SYMLINK_FOLLOW it would try to link the /proc entry itself.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0) {
        *attempted = true;
        return fd;
    }
    // Keeps linkat's errno, which close and access may change, for the caller. ENOENT can mean a
    // missing folder or a missing /proc: the access test tells them apart, and only without /proc
    // does the caller go on to make the file by its name.
    const int err = errno;
    ::close(fd);
    *attempted = err != ENOENT || ::access("/proc/self/fd", X_OK) == 0;
    errno = err;
    return -1;
}

} // namespace

void RingBufferFile::setScratchFolder(const QString &folder)
{
    std::lock_guard<std::mutex> g(gScratchFolderLock);
    gScratchFolder = folder;
}

QString RingBufferFile::scratchFolder()
{
    std::lock_guard<std::mutex> g(gScratchFolderLock);
    return gScratchFolder;
}

QString RingBufferFile::ringBufferStoragePath()
{
    // A chosen folder on a disk that is gone, or one taken away from the user, must not stop a
    // recording.
    const QString chosen = scratchFolder();
    if (isWritableFolder(chosen))
        return chosen;
    return plat::temporaryItemsPath();
}

// Deletes the queue files that ended processes left in the folder and returns how many went. Each
// numbered name is tried in turn; a lock that can be taken at once shows that no live queue holds
// the file. A folder that cannot be opened gives 0.
int RingBufferFile::removeLeftoverFiles(const QString &folder)
{
    if (folder.isEmpty())
        return 0;
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    int removed = 0;
    for (int n = 1; n <= kMaxFiles; ++n) {
        const QByteArray name = "ringBufferFile" + QByteArray::number(n);
        struct stat st;
        // Other users' files, and anything but a plain file of ours, stay.
        if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // O_NOFOLLOW refuses a link and O_NONBLOCK keeps the open from hanging on a pipe, should
        // the entry have been swapped since fstatat looked at it.
        const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A queue of a running process (another copy of the program may share the folder) holds
        // its file's lock for as long as it lives; a killed one held it until its end.
        struct stat opened, now;
        // The same device and inode must show up in the first look, on the opened file and under
        // the name once locked. A name that was given to a new file before the last look fails the
        // test, and that file stays.
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino && ::unlinkat(dir, name.constData(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dir);
    return removed;
}

// Gives the first free numbered name without reserving it. lstat makes a dangling link count as
// taken, and only ENOENT counts as free, so a name that cannot be looked at is passed over. Empty
// when there is no folder or no free name.
QString RingBufferFile::nextRingBufferFilePath()
{
    const QString folder = ringBufferStoragePath();
    if (folder.isEmpty())
        return {};
    for (int n = 1; n <= kMaxFiles; ++n) {
        const QString path = folder + "/ringBufferFile" + QString::number(n);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT)
            return path;
    }
    return {};
}

std::shared_ptr<RingBufferFile> RingBufferFile::ringBufferFile()
{
    const QString folder = ringBufferStoragePath();
    if (folder.isEmpty())
        return nullptr;
    // Every process of ours shares the folder: a name free when looked at can be taken before it
    // is opened, and then the next one is tried.
    for (int n = 1; n <= kMaxFiles; ++n) {
        const QString path = folder + "/ringBufferFile" + QString::number(n);
        const QByteArray name = QFile::encodeName(path);
        struct stat st;
        if (::lstat(name.constData(), &st) == 0 || errno != ENOENT)
            continue;
        if (auto q = create(path, 512, true))
            return q;
        // Taken by another maker meanwhile (and perhaps cleaned away since): the next name.
        if (errno != EWOULDBLOCK && errno != EEXIST && ::lstat(name.constData(), &st) != 0)
            return nullptr; // still free: the file itself could not be made
    }
    return nullptr;
}

std::shared_ptr<RingBufferFile> RingBufferFile::create(const QString &path, uint64_t, bool)
{
    std::shared_ptr<RingBufferFile> q(new RingBufferFile);
    if (pthread_condattr_init(&q->mDataAvailableLockAttr) != 0)
        return nullptr;
    if (pthread_cond_init(&q->mDataAvailableLock, &q->mDataAvailableLockAttr) != 0) {
        pthread_condattr_destroy(&q->mDataAvailableLockAttr);
        return nullptr;
    }
    // Counts the pthread set-up stages done. A failing return destroys q, and the destructor tears
    // down only the stages counted here.
    q->mPthreadObjects = 1;
    pthread_mutexattr_init(&q->mDataAvailableMutexAttr);
    if (pthread_mutex_init(&q->mDataAvailableMutex, &q->mDataAvailableMutexAttr) != 0)
        return nullptr;
    q->mPthreadObjects = 2;
    pthread_mutexattr_init(&q->mBurnMutexAttr);
    if (pthread_mutex_init(&q->mBurnMutex, &q->mBurnMutexAttr) != 0)
        return nullptr;
    q->mPthreadObjects = 3;

    // The lock tells every clean-up (this program's start, another copy's) that a live process
    // uses the file: the file gets its name only once it is locked.
    bool named = false;
    q->mFileHandle = makeLockedFile(QFile::encodeName(path), &named);
    if (q->mFileHandle < 0 && !named) {
        // A file system without unnamed files: made by its name (never an existing file, never
        // through a link), then locked. Between the two a clean-up may take the name away: then
        // the file is no longer ours.
        q->mFileHandle = ::open(QFile::encodeName(path).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (q->mFileHandle < 0)
            return nullptr;
        struct stat ours, now;
        if (::flock(q->mFileHandle, LOCK_EX | LOCK_NB) != 0 || ::fstat(q->mFileHandle, &ours) != 0 ||
            ::lstat(QFile::encodeName(path).constData(), &now) != 0 || ours.st_dev != now.st_dev ||
            ours.st_ino != now.st_ino) {
            ::close(q->mFileHandle);
            // With -1 the destructor leaves the file alone; it would otherwise close the
            // descriptor a second time.
            q->mFileHandle = -1;
            // Whichever check failed, ringBufferFile reads this errno as a name taken by another
            // maker and tries the next.
            errno = EWOULDBLOCK;
            return nullptr;
        }
    }
    if (q->mFileHandle < 0)
        return nullptr;
    q->mFilePath = path;
    q->mConverterInput.resize(kBlockSize);
    // The first block lives in memory, so no audio goes to the file until newWriteBlock hands out
    // disk blocks.
    q->mWriteFileBlock = std::make_shared<QVFileBlock>(q->mFileHandle, 0, kBlockSize, false, q->mLock);
    AudioStreamBasicDescription d{};
    d.mSampleRate = 44100;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagsCanonical;
    d.mBytesPerPacket = d.mBytesPerFrame = kBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    q->mAudioDescription = d;
    return q;
}

RingBufferFile::~RingBufferFile()
{
    if (mPthreadObjects >= 1) {
        pthread_cond_destroy(&mDataAvailableLock);
        pthread_condattr_destroy(&mDataAvailableLockAttr);
    }
    if (mPthreadObjects >= 2) {
        pthread_mutex_destroy(&mDataAvailableMutex);
        pthread_mutexattr_destroy(&mDataAvailableMutexAttr);
    }
    if (mPthreadObjects >= 3) {
        pthread_mutex_destroy(&mBurnMutex);
        pthread_mutexattr_destroy(&mBurnMutexAttr);
    }
    if (mFileHandle >= 0) {
        // Only our own file goes: in a folder others may write in, the name can have been given
        // to another file since.
        const QByteArray name = QFile::encodeName(mFilePath);
        struct stat ours, named;
        if (::fstat(mFileHandle, &ours) == 0 && ::lstat(name.constData(), &named) == 0 &&
            ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
            ::unlink(name.constData());
        ::close(mFileHandle);
    }
}

AudioStreamBasicDescription RingBufferFile::audioDescription() { return mAudioDescription; }

OSStatus RingBufferFile::setAudioDescription(const AudioStreamBasicDescription &description)
{
    mAudioDescription = description;
    return 0;
}

void RingBufferFile::noteIOError(OSStatus status)
{
    // Only the first failure is stored: the exchange succeeds while mIOError is still 0, and later
    // ones leave it as it is.
    OSStatus none = 0;
    mIOError.compare_exchange_strong(none, status);
}

void RingBufferFile::signalDataAvailable()
{
    // The condition is set under the mutex that waitForData holds while testing it, so a reader
    // cannot miss the change between its test and its wait. A condition that is already set needs
    // no second signal.
    PthreadMutexLock held(&mDataAvailableMutex);
    if (mDataAvailableCondition != 256) {
        mDataAvailableCondition = 256;
        pthread_cond_signal(&mDataAvailableLock);
    }
}

// --- Writer side ---

std::shared_ptr<QVFileBlock> RingBufferFile::newWriteBlock()
{
    // Used when the empty pool had nothing to offer. With 20 blocks pooled the new one is still in
    // memory, with 21 it goes to disk; it then gets its own slot at mFileEnd, which it keeps each
    // time it is reused.
    bool inMemory;
    uint64_t slot = 0;
    {
        std::lock_guard<std::mutex> g(*mLock);
        inMemory = mFullFileBlocks.count() + mEmptyFileBlocks.count() <= kMemoryBlockLimit;
        if (!inMemory) {
            slot = mFileEnd;
            mFileEnd += mBlockSize;
        }
    }
    // The block's constructor takes the shared lock itself to extend the file.
    return std::make_shared<QVFileBlock>(mFileHandle, slot, mBlockSize, !inMemory, mLock);
}

// Puts bytes into the current write block and returns how many it took, at most up to the block's
// end; writeData calls it again for the rest. A block that becomes full is queued even if its
// write to disk failed, since its bytes are then still in memory. The caller holds
// mWriteBlockMutex.
uint64_t RingBufferFile::writeToFile(const uint8_t *bytes, uint64_t length, OSStatus *status)
{
    *status = 0;
    if (mFlush.load() || !mWriteFileBlock)
        return length;
    const uint64_t taken = mWriteFileBlock->writeData(bytes, length, status);
    if (*status)
        noteIOError(*status);
    bool queued = false;
    if (mWriteFileBlock->amount() == mWriteFileBlock->length()) {
        mFullFileBlocks.push(mWriteFileBlock);
        queued = true;
        // Memory blocks are put back at the front of the empty pool and disk blocks at the end, so
        // pop finds a memory block first while there is one.
        auto next = mEmptyFileBlocks.pop();
        if (next)
            next->reset();
        else
            next = newWriteBlock();
        mWriteFileBlock = std::move(next);
    }
    if (queued) {
        // Without marked bytes a woken reader could take nothing, so the signal is left out.
        uint64_t marked;
        {
            std::lock_guard<std::mutex> g(mVarsLock);
            marked = mEndMarker;
        }
        if (marked)
            signalDataAvailable();
    }
    return taken;
}

OSStatus RingBufferFile::writeData(const void *bytes, int32_t size)
{
    if (size <= 0 || !bytes)
        return 0;
    std::lock_guard<std::mutex> g(mWriteBlockMutex);
    if (mFlush.load())
        return 0; // accepted and discarded
    auto p = static_cast<const uint8_t *>(bytes);
    uint64_t left = uint64_t(size);
    OSStatus result = 0;
    while (left > 0) {
        OSStatus s = 0;
        const uint64_t n = writeToFile(p, left, &s);
        if (s && !result)
            result = s;
        if (n == 0)
            break; // cannot happen with a fresh write block; never spin
        p += n;
        left -= n;
    }
    std::lock_guard<std::mutex> v(mVarsLock);
    // Counted only after the bytes are in the blocks. The end marker does not move, so the reader
    // cannot take these bytes until markEnd.
    mBytesAvailable += uint64_t(size) - left;
    return result;
}

OSStatus RingBufferFile::writeFrames(uint32_t *, AudioBufferList *ioData, const AudioStreamPacketDescription *,
                                     uint32_t, const void *)
{
    if (!ioData || ioData->mNumberBuffers == 0)
        return 0;
    // Only the first buffer is stored, so the audio must come interleaved in it.
    return writeData(ioData->mBuffers[0].mData, int32_t(ioData->mBuffers[0].mDataByteSize));
}

// Releases all bytes written so far to the reader. With 100 unread bytes marked and 40 written
// since, mEndMarker goes from 100 to 140.
void RingBufferFile::markEnd()
{
    std::lock_guard<std::mutex> g(mVarsLock);
    mEndMarker = mBytesAvailable;
}

void RingBufferFile::burnTailToEnd()
{
    uint64_t tail;
    {
        std::lock_guard<std::mutex> g(mVarsLock);
        // The marker never passes mBytesAvailable, so this cannot wrap: 140 available and 100
        // marked give a tail of 40.
        tail = mBytesAvailable - mEndMarker;
    }
    if (tail > 0)
        burnTailBytes(tail);
}

// Removes the newest unread bytes, marked or not. With 30 bytes in the write block and 100 in the
// newest queued block, burning 50 empties the write block and leaves 80 in the queued one, which
// goes back to the end of the queue. The writer's mutex and mBurnMutex are held throughout, so
// neither side changes its block meanwhile.
void RingBufferFile::burnTailBytes(uint64_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> w(mWriteBlockMutex);
    PthreadMutexLock burn(&mBurnMutex);
    {
        std::lock_guard<std::mutex> g(mVarsLock);
        uint64_t left = std::min(bytes, mBytesAvailable);
        uint64_t removed = 0;
        // Newest first: the block being written, the queued blocks from the newest, then the
        // unread end of the block being read.
        if (left && mWriteFileBlock) {
            const uint64_t k = std::min(left, mWriteFileBlock->amount());
            mWriteFileBlock->setAmount(mWriteFileBlock->amount() - k);
            left -= k;
            removed += k;
        }
        while (left) {
            auto block = mFullFileBlocks.popLast();
            if (!block)
                break;
            const uint64_t k = std::min(left, block->amount());
            left -= k;
            removed += k;
            if (k == block->amount()) {
                block->reset();
                if (block->usesFile())
                    mEmptyFileBlocks.push(block);
                else
                    mEmptyFileBlocks.pushFront(block);
            } else {
                block->setAmount(block->amount() - k);
                mFullFileBlocks.push(block);
            }
        }
        // The read block loses bytes at its end by lowering mReadLength; what lies before
        // mReadOffset is already delivered and cannot be taken back.
        if (left && mHaveReadBuffer) {
            const uint64_t k = std::min<uint64_t>(left, mReadLength - mReadOffset);
            mReadLength -= k;
            left -= k;
            removed += k;
            if (mReadOffset >= mReadLength) {
                auto block = std::move(mReadFileBlock);
                mHaveReadBuffer = false;
                mReadOffset = 0;
                block->reset(&mReadBuffer);
                if (block->isReusable())
                    block->usesFile() ? mEmptyFileBlocks.push(block) : mEmptyFileBlocks.pushFront(block);
            }
        }
        mBytesAvailable -= removed;
        mEndMarker = std::min(mEndMarker, mBytesAvailable);
    }
}

void RingBufferFile::writeDataAtFront(const void *bytes, int32_t size)
{
    if (size <= 0 || !bytes)
        return;
    auto p = static_cast<const uint8_t *>(bytes);
    {
        PthreadMutexLock burn(&mBurnMutex);
        std::lock_guard<std::mutex> g(mVarsLock);
        if (mHaveReadBuffer) {
            // Keep the unread part only, with the new bytes before it.
            const uint64_t rest = mReadLength - mReadOffset;
            // At least a whole block, because a block may take this buffer back when it is reset
            // and then fill it to its full length. With 100 bytes in the read buffer, 60 of them
            // read, 10 new ones give rest = 40 and a read length of 50.
            const uint64_t length = std::max<uint64_t>(uint64_t(size) + rest, mBlockSize);
            auto merged = QVFileBlock::newBuffer(length);
            std::memcpy(merged.get(), p, size_t(size));
            std::memcpy(merged.get() + size, mReadBuffer.get() + mReadOffset, rest);
            mReadBuffer = std::move(merged);
            mReadLength = uint64_t(size) + rest;
            mReadOffset = 0;
        } else {
            for (int32_t done = 0; done < size;) {
                auto block = std::make_shared<QVFileBlock>(mFileHandle, 0, mBlockSize, false, mLock);
                block->setReusable(false);
                done += int32_t(block->writeData(p + done, uint64_t(size - done)));
                mFullFileBlocks.insertObject(block, 0);
            }
        }
        mBytesAvailable += uint64_t(size);
        // The marker moves along with the count, so bytes put back can be read at once without
        // another markEnd.
        mEndMarker += uint64_t(size);
    }
    signalDataAvailable();
}

// --- Main thread ---

void RingBufferFile::flush()
{
    {
        // The partly filled last block is queued as it is. The flag is set under the same mutex,
        // so a write is either completed before it or discarded. The end marker does not move, so
        // bytes written since the last markEnd stay out of the reader's reach.
        std::lock_guard<std::mutex> g(mWriteBlockMutex);
        if (mWriteFileBlock) {
            mFullFileBlocks.push(std::move(mWriteFileBlock));
            mWriteFileBlock.reset();
        }
        mFlush = true;
    }
    // mFlush is set before this mutex is taken: a reader has either not yet tested the flag or is
    // already waiting and gets the broadcast.
    PthreadMutexLock held(&mDataAvailableMutex);
    mDataAvailableCondition = 256;
    pthread_cond_broadcast(&mDataAvailableLock);
}

// Drops the queued blocks only; the write block and the block being read keep their bytes.
void RingBufferFile::reset()
{
    PthreadMutexLock burn(&mBurnMutex);
    std::lock_guard<std::mutex> g(mVarsLock);
    uint64_t dropped = 0;
    while (auto block = mFullFileBlocks.pop()) {
        dropped += block->amount();
        block->reset();
        block->usesFile() ? mEmptyFileBlocks.push(block) : mEmptyFileBlocks.pushFront(block);
    }
    // Keep the counters true to what is left.
    mBytesAvailable -= std::min(dropped, mBytesAvailable);
    mEndMarker = std::min(mEndMarker, mBytesAvailable);
}

// --- Reader side ---

bool RingBufferFile::isFlushing() { return mFlush.load(); }

uint64_t RingBufferFile::bytesAvailable()
{
    std::lock_guard<std::mutex> g(mVarsLock);
    return mEndMarker;
}

// Before the flush this is a fixed 1024, whatever is queued, since more may still be written;
// afterwards it is the count of whole marked frames.
int64_t RingBufferFile::framesAvailable()
{
    return mFlush.load() ? int64_t(bytesAvailable() / kBytesPerFrame) : 1024;
}

bool RingBufferFile::waitForData()
{
    PthreadMutexLock held;
    if (!held.lock(&mDataAvailableMutex))
        return false;
    // pthread_cond_wait can return without a signal, so the condition is tested again each time. A
    // flush ends the wait as well, which is why true does not promise that there are bytes to
    // read.
    while (mDataAvailableCondition != 256 && !mFlush.load())
        if (pthread_cond_wait(&mDataAvailableLock, &mDataAvailableMutex) != 0)
            return false;
    return true;
}

void RingBufferFile::setDataCondition(uint32_t value)
{
    PthreadMutexLock held(&mDataAvailableMutex);
    mDataAvailableCondition = value;
}

// Moves the oldest queued block into the read buffer; the caller holds mBurnMutex and mVarsLock. 0
// also comes back when nothing was queued: mHaveReadBuffer then stays false and the copy that
// follows yields 0 bytes.
OSStatus RingBufferFile::takeNextBlockLocked()
{
    if (mHaveReadBuffer)
        return 0;
    if (auto block = mFullFileBlocks.pop()) {
        block->seekToBlockOffset(0);
        if (OSStatus s = block->takeData(mReadBuffer)) {
            // The block's bytes are gone: they leave the counters, and the reader hears of it.
            const uint64_t lost = block->amount();
            mBytesAvailable -= std::min(lost, mBytesAvailable);
            mEndMarker = std::min(mEndMarker - std::min(lost, mEndMarker), mBytesAvailable);
            block->reset();
            if (block->isReusable())
                mEmptyFileBlocks.push(block);
            noteIOError(s);
            return s;
        }
        mReadFileBlock = std::move(block);
        mReadLength = mReadFileBlock->amount();
        mReadOffset = 0;
        mHaveReadBuffer = true;
    } else if (!mFlush.load()) {
        // Nothing queued: the next read waits for the writer's signal.
        PthreadMutexLock held(&mDataAvailableMutex);
        // The writer queues a block first and signals afterwards, under this mutex. A block queued
        // since the pop is therefore either seen by this second count or signalled after the
        // condition is cleared, and its signal is not wiped out.
        if (mFullFileBlocks.count() == 0)
            mDataAvailableCondition = 0;
    }
    return 0;
}

uint64_t RingBufferFile::copyFromReadBufferLocked(uint8_t *out, uint32_t length)
{
    // burnTailBytes can have taken the read block away after readInto looked for it.
    if (!mHaveReadBuffer)
        return 0;
    // The marker is one of three limits: 500 wanted, 300 left in the block and 120 marked give
    // 120.
    const uint64_t amount = std::min<uint64_t>({length, mReadLength - mReadOffset, mEndMarker});
    std::memcpy(out, mReadBuffer.get() + mReadOffset, amount);
    mReadOffset += uint32_t(amount);
    mBytesAvailable -= std::min(amount, mBytesAvailable);
    mEndMarker -= std::min(amount, mEndMarker);
    if (mReadOffset >= mReadLength) {
        auto block = std::move(mReadFileBlock);
        mHaveReadBuffer = false;
        // A memory block takes its buffer back; a disk block's read buffer stays for the next.
        if (!block->usesFile())
            block->reset(&mReadBuffer);
        else
            block->reset();
        if (block->isReusable())
            block->usesFile() ? mEmptyFileBlocks.push(block) : mEmptyFileBlocks.pushFront(block);
        // Clearing the condition does not hold up blocks that are still queued: readInto waits
        // only if the queue is empty or nothing is marked.
        setDataCondition(0);
        mReadOffset = 0;
    } else if (mEndMarker == 0) {
        setDataCondition(0);
    }
    return amount;
}

// Waits until there may be something to read, then copies from at most one block. Returns the
// bytes copied, which can be fewer than length or 0, or -1 with a status. The waits come before
// mBurnMutex and mVarsLock are taken, since the writer needs mVarsLock to supply the data.
int64_t RingBufferFile::readInto(uint8_t *out, uint32_t length, OSStatus *status)
{
    *status = 0;
    // Taken when the reader takes its next block; held to the end of the read.
    PthreadMutexLock burn;
    bool haveBuffer;
    {
        std::lock_guard<std::mutex> g(mVarsLock);
        haveBuffer = mHaveReadBuffer;
    }
    if (haveBuffer) {
        uint64_t marked;
        {
            std::lock_guard<std::mutex> g(mVarsLock);
            marked = mEndMarker;
        }
        if (marked == 0 && !mFlush.load() && !waitForData()) {
            *status = kAudioParamError;
            return -1;
        }
    } else {
        if (!mFlush.load()) {
            uint64_t marked;
            {
                std::lock_guard<std::mutex> g(mVarsLock);
                marked = mEndMarker;
            }
            if ((mFullFileBlocks.count() == 0 || marked == 0) && !waitForData()) {
                *status = kAudioParamError;
                return -1;
            }
        }
        if (!burn.lock(&mBurnMutex)) {
            *status = kAudioParamError;
            return -1;
        }
        std::lock_guard<std::mutex> g(mVarsLock);
        if (OSStatus s = takeNextBlockLocked()) {
            *status = s;
            return -1;
        }
    }
    std::lock_guard<std::mutex> g(mVarsLock);
    return int64_t(copyFromReadBufferLocked(out, length));
}

// No value means a failed read, while an empty array means that nothing could be read just then.
// The result comes from one block at most, so it can be shorter than length.
std::optional<QByteArray> RingBufferFile::readDataOfLength(uint32_t length)
{
    QByteArray data(int(length), Qt::Uninitialized);
    OSStatus s;
    const int64_t n = readInto(reinterpret_cast<uint8_t *>(data.data()), length, &s);
    if (n < 0)
        return std::nullopt;
    data.resize(int(n));
    return data;
}

// Reads in steps of up to 4096 bytes and throws them away, so before a flush it can wait like any
// other read. A failure or a read of 0 bytes ends it early.
void RingBufferFile::consumeBytes(uint64_t bytes)
{
    uint8_t scratch[4096];
    while (bytes > 0) {
        OSStatus s;
        const int64_t n = readInto(scratch, uint32_t(std::min<uint64_t>(bytes, sizeof scratch)), &s);
        if (n <= 0)
            return;
        bytes -= uint64_t(n);
    }
}

OSStatus RingBufferFile::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *, const AudioTimeStamp *,
                                      const void *)
{
    if (!ioFrames || !ioData || ioData->mNumberBuffers == 0)
        return kAudioParamError;
    if (OSStatus pending = mPendingReadStatus) {
        mPendingReadStatus = 0;
        *ioFrames = 0;
        for (uint32_t i = 0; i < ioData->mNumberBuffers; ++i)
            ioData->mBuffers[i].mDataByteSize = 0;
        return pending;
    }
    // The request is cut to what mConverterInput holds and to what the first two output buffers
    // can take as floats: buffers of 2048 bytes allow 512 frames.
    uint32_t want = std::min<uint32_t>(*ioFrames, kBlockSize / kBytesPerFrame);
    for (uint32_t i = 0; i < ioData->mNumberBuffers && i < 2; ++i)
        want = std::min<uint32_t>(want, ioData->mBuffers[i].mDataByteSize / sizeof(float));
    uint8_t *in = mConverterInput.data();
    uint64_t got = 0;
    const uint64_t wantBytes = uint64_t(want) * kBytesPerFrame;
    OSStatus readStatus = 0;
    while (got < wantBytes) {
        const int64_t n = readInto(in + got, uint32_t(wantBytes - got), &readStatus);
        if (n < 0)
            break;
        // A read of 0 bytes is the end only after a flush; before it the loop goes back to
        // readInto, which waits again if needed.
        if (n == 0 && mFlush.load())
            break;
        got += uint64_t(n);
    }
    const uint32_t frames = uint32_t(got / kBytesPerFrame);
    *ioFrames = frames;
    if (frames == 0) {
        for (uint32_t i = 0; i < ioData->mNumberBuffers; ++i)
            ioData->mBuffers[i].mDataByteSize = 0;
        if (readStatus)
            return readStatus;
        // With no read failure and no flush, the loop above ends empty-handed only when want is 0,
        // so the no-data status answers a request for no frames or one whose buffers hold none.
        return mFlush.load() ? 0 : kOVLAudioNoDataYet;
    }
    auto *left = static_cast<float *>(ioData->mBuffers[0].mData);
    if (ioData->mNumberBuffers >= 2) {
        AudioUtilDeinterleave(reinterpret_cast<const float *>(in), frames * kBytesPerFrame, left,
                              static_cast<float *>(ioData->mBuffers[1].mData));
        ioData->mBuffers[1].mDataByteSize = frames * sizeof(float);
    } else {
        // A single output buffer gets the first channel of each pair, f[0], f[2], f[4] and so on;
        // the second channel is left out.
        const float *f = reinterpret_cast<const float *>(in);
        for (uint32_t i = 0; i < frames; ++i)
            left[i] = f[2 * i];
    }
    ioData->mBuffers[0].mDataByteSize = frames * sizeof(float);
    // The frames read before a failure are delivered; the failure comes with the next call.
    mPendingReadStatus = readStatus;
    return 0;
}
