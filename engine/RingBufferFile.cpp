#include "RingBufferFile.h"

#include "AudioUtil.h"
#include "ProcessTable.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

} // namespace

// --- FIFOArray ---

size_t FIFOArray::count()
{
    std::lock_guard<std::mutex> g(_lock);
    return _storage.size();
}

void FIFOArray::push(std::shared_ptr<QVFileBlock> block)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> g(_lock);
    _storage.push_back(std::move(block));
}

void FIFOArray::insertObject(std::shared_ptr<QVFileBlock> block, size_t index)
{
    if (!block)
        return;
    std::lock_guard<std::mutex> g(_lock);
    _storage.insert(_storage.begin() + long(std::min(index, _storage.size())), std::move(block));
}

void FIFOArray::pushFront(std::shared_ptr<QVFileBlock> block) { insertObject(std::move(block), 0); }

std::shared_ptr<QVFileBlock> FIFOArray::pop()
{
    std::lock_guard<std::mutex> g(_lock);
    if (_storage.empty())
        return nullptr;
    auto b = std::move(_storage.front());
    _storage.pop_front();
    return b;
}

std::shared_ptr<QVFileBlock> FIFOArray::popLast()
{
    std::lock_guard<std::mutex> g(_lock);
    if (_storage.empty())
        return nullptr;
    auto b = std::move(_storage.back());
    _storage.pop_back();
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
        if (::fstat(mFileHandle, &st) == 0 && uint64_t(st.st_size) < offset + length) {
            // Only the size grows (no blocks are allocated); a full volume shows at the write.
            [[maybe_unused]] int r = ::ftruncate(mFileHandle, off_t(offset + length));
        }
    }
}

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
        while (left > 0) {
            ssize_t w = ::pwrite(mFileHandle, p, left, off_t(at));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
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
        if (r <= 0)
            return diskStatus(r < 0 ? errno : EIO, false);
        got += uint64_t(r);
    }
    return 0;
}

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
    mAmount = std::min(amount, mLength);
    mOffset = std::min(mOffset, mAmount);
}

// --- RingBufferFile: creation ---

QString RingBufferFile::ringBufferStoragePath() { return plat::temporaryItemsPath(); }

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
        if (::lstat(name.constData(), &st) != 0)
            return nullptr; // still free: the file itself could not be made
    }
    return nullptr;
}

std::shared_ptr<RingBufferFile> RingBufferFile::create(const QString &path, uint64_t, bool)
{
    std::shared_ptr<RingBufferFile> q(new RingBufferFile);
    if (pthread_condattr_init(&q->pDataAvailableLockAttr) != 0)
        return nullptr;
    if (pthread_cond_init(&q->pDataAvailableLock, &q->pDataAvailableLockAttr) != 0) {
        pthread_condattr_destroy(&q->pDataAvailableLockAttr);
        return nullptr;
    }
    q->mPthreadObjects = 1;
    pthread_mutexattr_init(&q->pDataAvailableMutexAttr);
    if (pthread_mutex_init(&q->pDataAvailableMutex, &q->pDataAvailableMutexAttr) != 0)
        return nullptr;
    q->mPthreadObjects = 2;
    pthread_mutexattr_init(&q->pBurnMutexAttr);
    if (pthread_mutex_init(&q->pBurnMutex, &q->pBurnMutexAttr) != 0)
        return nullptr;
    q->mPthreadObjects = 3;

    // Never an existing file, never through a link: the folder is ours, its names may not be.
    q->_fileHandle = ::open(QFile::encodeName(path).constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (q->_fileHandle < 0)
        return nullptr;
    q->_filePath = path;
    q->mConverterInput.resize(kBlockSize);
    q->_writeFileBlock = std::make_shared<QVFileBlock>(q->_fileHandle, 0, kBlockSize, false, q->_lock);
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
        pthread_cond_destroy(&pDataAvailableLock);
        pthread_condattr_destroy(&pDataAvailableLockAttr);
    }
    if (mPthreadObjects >= 2) {
        pthread_mutex_destroy(&pDataAvailableMutex);
        pthread_mutexattr_destroy(&pDataAvailableMutexAttr);
    }
    if (mPthreadObjects >= 3) {
        pthread_mutex_destroy(&pBurnMutex);
        pthread_mutexattr_destroy(&pBurnMutexAttr);
    }
    if (_fileHandle >= 0) {
        ::close(_fileHandle);
        ::unlink(QFile::encodeName(_filePath).constData());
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
    OSStatus none = 0;
    mIOError.compare_exchange_strong(none, status);
}

void RingBufferFile::signalDataAvailable()
{
    pthread_mutex_lock(&pDataAvailableMutex);
    if (mDataAvailableCondition != 256) {
        mDataAvailableCondition = 256;
        pthread_cond_signal(&pDataAvailableLock);
    }
    pthread_mutex_unlock(&pDataAvailableMutex);
}

// --- Writer side ---

std::shared_ptr<QVFileBlock> RingBufferFile::newWriteBlock()
{
    bool inMemory;
    uint64_t slot = 0;
    {
        std::lock_guard<std::mutex> g(*_lock);
        inMemory = _fullFileBlocks.count() + _emptyFileBlocks.count() <= kMemoryBlockLimit;
        if (!inMemory) {
            slot = _fileEnd;
            _fileEnd += _blockSize;
        }
    }
    // The block's constructor takes the shared lock itself to extend the file.
    return std::make_shared<QVFileBlock>(_fileHandle, slot, _blockSize, !inMemory, _lock);
}

uint64_t RingBufferFile::writeToFile(const uint8_t *bytes, uint64_t length, OSStatus *status)
{
    *status = 0;
    if (_flush.load() || !_writeFileBlock)
        return length;
    const uint64_t taken = _writeFileBlock->writeData(bytes, length, status);
    if (*status)
        noteIOError(*status);
    bool queued = false;
    if (_writeFileBlock->amount() == _writeFileBlock->length()) {
        _fullFileBlocks.push(_writeFileBlock);
        queued = true;
        auto next = _emptyFileBlocks.pop();
        if (next)
            next->reset();
        else
            next = newWriteBlock();
        _writeFileBlock = std::move(next);
    }
    if (queued) {
        uint64_t marked;
        {
            std::lock_guard<std::mutex> g(_varsLock);
            marked = _endMarker;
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
    if (_flush.load())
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
    std::lock_guard<std::mutex> v(_varsLock);
    _bytesAvailable += uint64_t(size) - left;
    return result;
}

OSStatus RingBufferFile::writeFrames(uint32_t *, AudioBufferList *ioData, const AudioStreamPacketDescription *,
                                     uint32_t, const void *)
{
    if (!ioData || ioData->mNumberBuffers == 0)
        return 0;
    return writeData(ioData->mBuffers[0].mData, int32_t(ioData->mBuffers[0].mDataByteSize));
}

void RingBufferFile::markEnd()
{
    std::lock_guard<std::mutex> g(_varsLock);
    _endMarker = _bytesAvailable;
}

void RingBufferFile::burnTailToEnd()
{
    uint64_t tail;
    {
        std::lock_guard<std::mutex> g(_varsLock);
        tail = _bytesAvailable - _endMarker;
    }
    if (tail > 0)
        burnTailBytes(tail);
}

void RingBufferFile::burnTailBytes(uint64_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> w(mWriteBlockMutex);
    pthread_mutex_lock(&pBurnMutex);
    {
        std::lock_guard<std::mutex> g(_varsLock);
        uint64_t left = std::min(bytes, _bytesAvailable);
        uint64_t removed = 0;
        // Newest first: the block being written, the queued blocks from the newest, then the
        // unread end of the block being read.
        if (left && _writeFileBlock) {
            const uint64_t k = std::min(left, _writeFileBlock->amount());
            _writeFileBlock->setAmount(_writeFileBlock->amount() - k);
            left -= k;
            removed += k;
        }
        while (left) {
            auto block = _fullFileBlocks.popLast();
            if (!block)
                break;
            const uint64_t k = std::min(left, block->amount());
            left -= k;
            removed += k;
            if (k == block->amount()) {
                block->reset();
                if (block->usesFile())
                    _emptyFileBlocks.push(block);
                else
                    _emptyFileBlocks.pushFront(block);
            } else {
                block->setAmount(block->amount() - k);
                _fullFileBlocks.push(block);
            }
        }
        if (left && _haveReadBuffer) {
            const uint64_t k = std::min<uint64_t>(left, _readLength - _readOffset);
            _readLength -= k;
            left -= k;
            removed += k;
            if (_readOffset >= _readLength) {
                auto block = std::move(_readFileBlock);
                _haveReadBuffer = false;
                _readOffset = 0;
                block->reset(&_readBuffer);
                if (block->isReusable())
                    block->usesFile() ? _emptyFileBlocks.push(block) : _emptyFileBlocks.pushFront(block);
            }
        }
        _bytesAvailable -= removed;
        _endMarker = std::min(_endMarker, _bytesAvailable);
    }
    pthread_mutex_unlock(&pBurnMutex);
}

void RingBufferFile::writeDataAtFront(const void *bytes, int32_t size)
{
    if (size <= 0 || !bytes)
        return;
    auto p = static_cast<const uint8_t *>(bytes);
    pthread_mutex_lock(&pBurnMutex);
    {
        std::lock_guard<std::mutex> g(_varsLock);
        if (_haveReadBuffer) {
            // Keep the unread part only, with the new bytes before it.
            const uint64_t rest = _readLength - _readOffset;
            const uint64_t length = std::max<uint64_t>(uint64_t(size) + rest, _blockSize);
            auto merged = QVFileBlock::newBuffer(length);
            std::memcpy(merged.get(), p, size_t(size));
            std::memcpy(merged.get() + size, _readBuffer.get() + _readOffset, rest);
            _readBuffer = std::move(merged);
            _readLength = uint64_t(size) + rest;
            _readOffset = 0;
        } else {
            for (int32_t done = 0; done < size;) {
                auto block = std::make_shared<QVFileBlock>(_fileHandle, 0, _blockSize, false, _lock);
                block->setReusable(false);
                done += int32_t(block->writeData(p + done, uint64_t(size - done)));
                _fullFileBlocks.insertObject(block, 0);
            }
        }
        _bytesAvailable += uint64_t(size);
        _endMarker += uint64_t(size);
    }
    pthread_mutex_unlock(&pBurnMutex);
    signalDataAvailable();
}

// --- Main thread ---

void RingBufferFile::flush()
{
    {
        std::lock_guard<std::mutex> g(mWriteBlockMutex);
        if (_writeFileBlock) {
            _fullFileBlocks.push(std::move(_writeFileBlock));
            _writeFileBlock.reset();
        }
        _flush = true;
    }
    pthread_mutex_lock(&pDataAvailableMutex);
    mDataAvailableCondition = 256;
    pthread_cond_broadcast(&pDataAvailableLock);
    pthread_mutex_unlock(&pDataAvailableMutex);
}

void RingBufferFile::reset()
{
    pthread_mutex_lock(&pBurnMutex);
    {
        std::lock_guard<std::mutex> g(_varsLock);
        uint64_t dropped = 0;
        while (auto block = _fullFileBlocks.pop()) {
            dropped += block->amount();
            block->reset();
            block->usesFile() ? _emptyFileBlocks.push(block) : _emptyFileBlocks.pushFront(block);
        }
        // Keep the counters true to what is left.
        _bytesAvailable -= std::min(dropped, _bytesAvailable);
        _endMarker = std::min(_endMarker, _bytesAvailable);
    }
    pthread_mutex_unlock(&pBurnMutex);
}

// --- Reader side ---

bool RingBufferFile::isFlushing() { return _flush.load(); }

uint64_t RingBufferFile::bytesAvailable()
{
    std::lock_guard<std::mutex> g(_varsLock);
    return _endMarker;
}

int64_t RingBufferFile::framesAvailable()
{
    return _flush.load() ? int64_t(bytesAvailable() / kBytesPerFrame) : 1024;
}

int64_t RingBufferFile::readInto(uint8_t *out, uint32_t length, OSStatus *status)
{
    *status = 0;
    auto waitForData = [this]() -> bool {
        if (pthread_mutex_lock(&pDataAvailableMutex) != 0)
            return false;
        while (mDataAvailableCondition != 256 && !_flush.load())
            if (pthread_cond_wait(&pDataAvailableLock, &pDataAvailableMutex) != 0) {
                pthread_mutex_unlock(&pDataAvailableMutex);
                return false;
            }
        pthread_mutex_unlock(&pDataAvailableMutex);
        return true;
    };
    auto setCondition = [this](uint32_t value) {
        pthread_mutex_lock(&pDataAvailableMutex);
        mDataAvailableCondition = value;
        pthread_mutex_unlock(&pDataAvailableMutex);
    };

    bool tookBurn = false;
    bool haveBuffer;
    {
        std::lock_guard<std::mutex> g(_varsLock);
        haveBuffer = _haveReadBuffer;
    }
    if (haveBuffer) {
        uint64_t marked;
        {
            std::lock_guard<std::mutex> g(_varsLock);
            marked = _endMarker;
        }
        if (marked == 0 && !_flush.load() && !waitForData()) {
            *status = kAudioParamError;
            return -1;
        }
    } else {
        if (!_flush.load()) {
            uint64_t marked;
            {
                std::lock_guard<std::mutex> g(_varsLock);
                marked = _endMarker;
            }
            if ((_fullFileBlocks.count() == 0 || marked == 0) && !waitForData()) {
                *status = kAudioParamError;
                return -1;
            }
        }
        if (pthread_mutex_lock(&pBurnMutex) != 0) {
            *status = kAudioParamError;
            return -1;
        }
        tookBurn = true;
        std::lock_guard<std::mutex> g(_varsLock);
        if (!_haveReadBuffer) {
            if (auto block = _fullFileBlocks.pop()) {
                block->seekToBlockOffset(0);
                if (OSStatus s = block->takeData(_readBuffer)) {
                    // The block's bytes are gone: they leave the counters, and the reader hears of it.
                    const uint64_t lost = block->amount();
                    _bytesAvailable -= std::min(lost, _bytesAvailable);
                    _endMarker = std::min(_endMarker - std::min(lost, _endMarker), _bytesAvailable);
                    block->reset();
                    if (block->isReusable())
                        _emptyFileBlocks.push(block);
                    noteIOError(s);
                    pthread_mutex_unlock(&pBurnMutex);
                    *status = s;
                    return -1;
                }
                _readFileBlock = std::move(block);
                _readLength = _readFileBlock->amount();
                _readOffset = 0;
                _haveReadBuffer = true;
            } else if (!_flush.load()) {
                // Nothing queued: the next read waits for the writer's signal.
                pthread_mutex_lock(&pDataAvailableMutex);
                if (_fullFileBlocks.count() == 0)
                    mDataAvailableCondition = 0;
                pthread_mutex_unlock(&pDataAvailableMutex);
            }
        }
    }

    uint64_t amount = 0;
    {
        std::lock_guard<std::mutex> g(_varsLock);
        if (_haveReadBuffer) {
            amount = std::min<uint64_t>({length, _readLength - _readOffset, _endMarker});
            std::memcpy(out, _readBuffer.get() + _readOffset, amount);
            _readOffset += uint32_t(amount);
            _bytesAvailable -= std::min(amount, _bytesAvailable);
            _endMarker -= std::min(amount, _endMarker);
            if (_readOffset >= _readLength) {
                auto block = std::move(_readFileBlock);
                _haveReadBuffer = false;
                // A memory block takes its buffer back; a disk block's read buffer stays for the next.
                if (!block->usesFile())
                    block->reset(&_readBuffer);
                else
                    block->reset();
                if (block->isReusable())
                    block->usesFile() ? _emptyFileBlocks.push(block) : _emptyFileBlocks.pushFront(block);
                setCondition(0);
                _readOffset = 0;
            } else if (_endMarker == 0) {
                setCondition(0);
            }
        }
    }
    if (tookBurn)
        pthread_mutex_unlock(&pBurnMutex);
    return int64_t(amount);
}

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
        if (n == 0 && _flush.load())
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
        return _flush.load() ? 0 : kOVLAudioNoDataYet;
    }
    auto *left = static_cast<float *>(ioData->mBuffers[0].mData);
    if (ioData->mNumberBuffers >= 2) {
        AudioUtilDeinterleave(reinterpret_cast<const float *>(in), frames * kBytesPerFrame, left,
                              static_cast<float *>(ioData->mBuffers[1].mData));
        ioData->mBuffers[1].mDataByteSize = frames * sizeof(float);
    } else {
        const float *f = reinterpret_cast<const float *>(in);
        for (uint32_t i = 0; i < frames; ++i)
            left[i] = f[2 * i];
    }
    ioData->mBuffers[0].mDataByteSize = frames * sizeof(float);
    // The frames read before a failure are delivered; the failure comes with the next call.
    mPendingReadStatus = readStatus;
    return 0;
}
