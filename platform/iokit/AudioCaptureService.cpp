/*
 * Serves capture connections: a client sets format, sources and devices, asks for the buffer sizes
 * and hands over its own memory, whose ring a writer then fills with float chunks. The connection
 * object picks the writer by backend: the Pulse engine, or a synthetic one that tests drive
 * through state shared with the service. Both write through one ring writer, which moves the tail
 * off a chunk before overwriting it and publishes the new position afterwards. Properties must
 * come before mapping and mapping before running; once mapped, a connection accepts neither new
 * properties nor a second mapping.
 */
#include "AudioCaptureService.h"
#include "PulseCaptureEngine.h"


#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

namespace plat {

namespace {

// Release order lets a reader that acquires the value also see what was written before it, such as
// the samples behind a new write offset. The field's address must be aligned for T, so the control
// block itself has to start on a suitably aligned address.
template <typename T> void storeField(uint8_t *control, size_t offset, T value)
{
    std::atomic_ref<T>(*reinterpret_cast<T *>(control + offset)).store(value, std::memory_order_release);
}

bool processExists(qint64 pid)
{
    // The range check comes first because kill() takes 0 and negative numbers as process groups,
    // and a larger number would be cut short by pid_t.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
    // but belongs to someone else.
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

CaptureGeometry CaptureGeometry::forFormat(uint32_t rate, uint32_t channels)
{
    // At 48000 Hz a chunk is 256 frames (5.33 ms), the ring 65536 frames (about 1.37 s) and the
    // staging block 8192 frames. The rate must not be 0, as it divides below; parseRequest admits
    // 1000 to 384000.
    CaptureGeometry g;
    g.rate = rate;
    g.channels = channels;
    // Chunks of about 5 ms: the client drains at two chunks, so the chunk length sets the
    // latency from the sound server to the client (10 ms chunks added about 20 ms over parec).
    g.chunkFrames = rate <= 24000 ? 128 : rate <= 48000 ? 256 : rate <= 96000 ? 512 : 1024;
    g.ringFrames = g.chunkFrames * 256;
    g.blockFrames = g.chunkFrames * 32;
    // A frame rounded up and a chunk rounded down: the span of n chunks measured in frames is
    // never below n chunk durations, so a reader waiting for n chunks sees them once written.
    g.frameNanos = (1000000000ull + rate - 1) / rate;
    // At 48000 Hz frameNanos is 20834 and chunkNanos 5333333: 256 frames count as 5333504 ns, just
    // above one chunk.
    g.chunkNanos = uint64_t(g.chunkFrames) * 1000000000ull / rate;
    g.cycleNanos = uint64_t(g.ringFrames) * 1000000000ull / rate;
    return g;
}

// ---------------------------------------------------------------------------------------------

CaptureRingWriter::CaptureRingWriter(const CaptureGeometry &g, void *ring, void *control)
    : mGeometry(g), mRing(static_cast<float *>(ring)), mControl(static_cast<uint8_t *>(control))
{
    // Clearing the block puts tail, offset, cycle, status and chunk times at 0, which describes a
    // ring with nothing written yet.
    std::memset(mControl, 0, kCaptureControlSize);
    // The clamp keeps the frame count within the upper 16 bits; at 48000 Hz the word is 8192 <<
    // 16.
    storeField<uint32_t>(mControl, kCaptureControlLegacyBlockWord,
                         std::min<uint32_t>(g.blockFrames, 0xFFFF) << 16);
    storeField<uint32_t>(mControl, kCaptureControlChannels, g.channels);
    storeField<uint64_t>(mControl, kCaptureControlFrameNanos, g.frameNanos);
    storeField<uint32_t>(mControl, kCaptureControlRingFrames, g.ringFrames);
    storeField<uint64_t>(mControl, kCaptureControlCycleNanos, g.cycleNanos);
    storeField<uint32_t>(mControl, kCaptureControlChunkFrames, g.chunkFrames);
    storeField<uint64_t>(mControl, kCaptureControlChunkNanos, g.chunkNanos);
    storeField<uint32_t>(mControl, kCaptureControlBlockFrames, g.blockFrames);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CaptureRingWriter::invalidateNext()
{
    // Once the ring has been filled, the chunk at the write offset still holds the oldest audio:
    // the tail moves past it before a single sample of it changes.
    if (mCycle == 0)
        return;
    // With a ring of 65536 frames and chunks of 256, a write offset of 65280 gives 65536, which
    // wraps to tail 0.
    uint32_t tail = mOffset + mGeometry.chunkFrames;
    if (tail >= mGeometry.ringFrames)
        tail = 0;
    storeField<uint32_t>(mControl, kCaptureControlTailOffset, tail);
    // A release store does not hold back the writes that follow it; the fence keeps the new
    // samples from becoming visible before the moved tail.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CaptureRingWriter::writeChunk(const float *samples, uint64_t hostNanos)
{
    invalidateNext();
    std::memcpy(mRing + size_t(mOffset) * mGeometry.channels, samples, mGeometry.chunkBytes());
    // The ring's 256 chunks have indices 0 to 255 and fill the time table exactly; the guard keeps
    // a longer ring from writing past it.
    if (const uint32_t chunk = mOffset / mGeometry.chunkFrames; chunk < kCaptureControlMaxRingChunks)
        storeField<uint64_t>(mControl, kCaptureControlChunkHostTimes + 8 * chunk, hostNanos);
    // Samples and time stamp must be visible before the position that announces them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    mOffset += mGeometry.chunkFrames;
    if (mOffset >= mGeometry.ringFrames) {
        // Offset before cycle: a reader catching the two stores apart sees a position behind the
        // truth, never ahead of it.
        mOffset = 0;
        storeField<uint32_t>(mControl, kCaptureControlWriteOffset, 0);
        storeField<uint32_t>(mControl, kCaptureControlWriteCycle, ++mCycle);
    } else {
        storeField<uint32_t>(mControl, kCaptureControlWriteOffset, mOffset);
    }
    ++mChunks;
    // Giving up the next chunk already now lets beginChunk overwrite it without moving the tail
    // itself. A ring that has been filled therefore offers 255 of its 256 chunks.
    invalidateNext();
}

// Neither offset nor cycle moves here, so readers are not told of the chunk, and the next
// writeChunk overwrites the same place in full.
void CaptureRingWriter::beginChunk(const float *samples)
{
    // The chunk at the write offset is already invalid (see writeChunk); a torn write leaves
    // half of it new.
    std::memcpy(mRing + size_t(mOffset) * mGeometry.channels, samples, mGeometry.chunkBytes() / 2);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CaptureRingWriter::setServiceStatus(int32_t status)
{
    storeField<int32_t>(mControl, kCaptureControlServiceStatus, status);
}

// ---------------------------------------------------------------------------------------------

SyntheticCaptureWriter::SyntheticCaptureWriter(std::unique_ptr<CaptureRingWriter> ring)
    : mRing(std::move(ring)),
      mGenerator([](uint64_t frame, uint32_t ch) { return float(frame) + float(ch) / 8.0f; }),
      mChunk(mRing->geometry().chunkFrames * mRing->geometry().channels)
{
}

void SyntheticCaptureWriter::setGenerator(std::function<float(uint64_t, uint32_t)> generator)
{
    // The write methods hold this lock for their whole run, so a new generator takes effect
    // between calls, not in the middle of a batch.
    std::lock_guard lock(mMutex);
    mGenerator = std::move(generator);
}

void SyntheticCaptureWriter::writeChunks(uint32_t count)
{
    // A first time of 0 marks every chunk of the batch as having no known time.
    writeStampedChunks(count, 0);
}

void SyntheticCaptureWriter::writeStampedChunks(uint32_t count, uint64_t firstHostNanos)
{
    std::lock_guard lock(mMutex);
    const auto &g = mRing->geometry();
    for (uint32_t c = 0; c < count; ++c) {
        // Frame numbers run on from mFrame across calls, so the sample values show a reader which
        // frames it got.
        for (uint32_t f = 0; f < g.chunkFrames; ++f)
            for (uint32_t ch = 0; ch < g.channels; ++ch)
                mChunk[size_t(f) * g.channels + ch] = mGenerator(mFrame + f, ch);
        // Each stamp is computed from the first one, so rounding does not add up: at 48000 Hz
        // chunk 3 lies 3 * 256 frames, or 16000000 ns, after chunk 0.
        const uint64_t host = firstHostNanos ? firstHostNanos + uint64_t(c) * g.chunkFrames * 1000000000ull / g.rate : 0;
        mRing->writeChunk(mChunk.data(), host);
        mFrame += g.chunkFrames;
    }
}

void SyntheticCaptureWriter::beginChunk()
{
    std::lock_guard lock(mMutex);
    // The default generator yields no negative values, so these samples stand out if a reader
    // takes them for valid audio. mFrame stays put, and the next full write produces the frames
    // that belong here.
    std::fill(mChunk.begin(), mChunk.end(), -12345.0f);
    mRing->beginChunk(mChunk.data());
}

// ---------------------------------------------------------------------------------------------

namespace {

// What one connection was told to capture.
struct CaptureRequest {
    uint32_t rate = 0;
    uint32_t channels = 0;
    QStringList devices;
    CaptureSelection selection;
    bool held = false;
};

// Checks the properties and fills *r, returning 0 or a status. After a failure *r may be half
// filled and must be dropped.
int32_t parseRequest(const QVariantMap &p, CaptureRequest *r)
{
    const QVariant rate = p.value(QStringLiteral("IOAudioSampleRate"));
    if (rate.typeId() == QMetaType::QVariantList) {
        const QVariantList parts = rate.toList();
        if (parts.isEmpty())
            return kAudioCaptureParamErr;
        // Only the whole part counts; a fraction in the second element is ignored.
        r->rate = uint32_t(parts.at(0).toLongLong());
    } else if (rate.isValid()) {
        // 48000 Hz arrives as 3145728000, too large for a signed 32-bit number, hence the 64-bit
        // read. Rates above 65535 do not fit the 16 integer bits and need the list form.
        r->rate = uint32_t(rate.toLongLong()) >> 16; // 16.16 fixed point
    }
    const qint64 channels = p.value(QStringLiteral("IOAudioNumChannels")).toLongLong();
    // A missing rate or channel count reads as 0 and is refused here.
    if (r->rate < 1000 || r->rate > 384000 || channels < 1 || channels > 32)
        return kAudioCaptureParamErr;
    r->channels = uint32_t(channels);
    for (const QVariant &d : p.value(QStringLiteral("IOAudioDevices")).toList()) {
        // [UID, left, right] names the device's preferred stereo pair; the sound server maps
        // channels by position, so only the UID matters here.
        const QString uid = d.typeId() == QMetaType::QVariantList ? d.toList().value(0).toString()
                                                                   : d.toString();
        if (!uid.isEmpty())
            r->devices.append(uid);
    }
    if (r->devices.isEmpty())
        return kAudioCaptureNoDeviceErr;
    for (const QVariant &v : p.value(QStringLiteral("IOAudioProcesses")).toList()) {
        if (v.typeId() == QMetaType::QString) {
            const QByteArray name = v.toString().toUtf8();
            if (name.isEmpty() || name.contains('\0'))
                return kAudioCaptureParamErr;
            r->selection.names.insert(name.toStdString());
            continue;
        }
        // The sign chooses the set: 1234 includes process 1234, -1234 excludes it. 0 names
        // neither, and the smallest 64-bit number is refused because negating it would overflow.
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (!ok || n == 0 || n == std::numeric_limits<qint64>::min())
            return kAudioCaptureParamErr;
        (n > 0 ? r->selection.include : r->selection.exclude).insert(n > 0 ? n : -n);
    }
    for (const QVariant &v : p.value(QStringLiteral("IOAudioApplications")).toList()) {
        const QString id = v.toString();
        if (v.typeId() != QMetaType::QString || id.isEmpty() || id.contains(QChar(0)))
            return kAudioCaptureParamErr;
        r->selection.applications.append(id);
    }
    r->held = p.value(QStringLiteral("IOAudioHeld")).toBool();
    // Processes named for capture must be running: a capture of nothing but processes that are
    // gone could never hear anything (an application's processes may start later). Program
    // names come only with the processes or applications they name.
    if (!r->selection.names.empty() && !r->selection.choosesProcesses())
        return kAudioCaptureParamErr;
    if (!r->selection.include.empty() && r->selection.applications.isEmpty()) {
        // One running process among those included is enough; excluded ones are not checked.
        bool any = false;
        for (qint64 pid : r->selection.include)
            any = any || processExists(pid);
        if (!any)
            return kAudioCaptureParamErr;
    }
    return kIOReturnSuccess;
}

// One client connection. Accepted properties set mConfigured, and a successful mapping sets
// mMapped. The service's backend is fixed, so a configured connection has either mEngine or
// mSynthetic, not both.
class AudioCaptureUserClient final : public IOUserClient {
public:
    explicit AudioCaptureUserClient(std::shared_ptr<AudioCaptureService> service)
        : mService(std::move(service))
    {
    }
    ~AudioCaptureUserClient() override
    {
        mEngine.reset(); // stops the writer before the client's memory can go away
    }

    int32_t setProperties(const QVariantMap &properties) override
    {
        // The client's ring was sized for the current geometry, so the format must not change
        // under a running writer.
        if (mMapped)
            return kAudioCaptureParamErr;
        CaptureRequest r;
        int32_t err = parseRequest(properties, &r);
        if (err)
            return err;
        if (mService->backend() == AudioCaptureService::Backend::Pulse) {
            // The engine is built in a local first: if that fails, an earlier accepted
            // configuration stays in force.
            std::unique_ptr<PulseCaptureEngine> engine;
            err = PulseCaptureEngine::create(&engine, r.rate, r.channels, r.devices, std::move(r.selection));
            if (err)
                return err;
            mEngine = std::move(engine);
        } else {
            mSynthetic = std::make_shared<AudioCaptureService::SyntheticState>();
            mSynthetic->properties = properties;
            // Shared with the service, so a test can still read this state after the connection
            // has closed.
            mService->setLastSynthetic(mSynthetic);
        }
        mGeometry = CaptureGeometry::forFormat(r.rate, r.channels);
        mHeld = r.held;
        mConfigured = true;
        return kIOReturnSuccess;
    }

    int32_t callMethod(uint32_t selector, const uint64_t *in, uint32_t inCount, const void *,
                       size_t, uint64_t *out, uint32_t *outCount, void *structOut,
                       size_t *structOutSize) override
    {
        switch (selector) {
        case kAudioCaptureSelectorBufferSizes:
            if (!mConfigured)
                return kAudioCaptureParamErr;
            if (!out || !outCount || *outCount < 2)
                return kIOReturnBadArgument;
            // For stereo at 48000 Hz the ring takes 65536 * 2 * 4 = 524288 bytes.
            out[0] = mGeometry.ringBytes();
            out[1] = kCaptureControlSize;
            *outCount = 2;
            return kIOReturnSuccess;
        case kAudioCaptureSelectorMapBuffers: {
            if (!mConfigured || mMapped)
                return kAudioCaptureParamErr;
            if (!in || inCount < 4)
                return kIOReturnBadArgument;
            // Larger buffers than needed are accepted; the excess stays unused.
            if (in[0] < mGeometry.ringBytes() || !in[1] || in[2] < kCaptureControlSize || !in[3])
                return kIOReturnBadArgument;
            // Constructing the ring writer already resets the client's control block, so this
            // happens even when the engine then fails to start. mMapped stays false in that case,
            // and the client may map again.
            auto ring = std::make_unique<CaptureRingWriter>(
                mGeometry, reinterpret_cast<void *>(uintptr_t(in[1])),
                reinterpret_cast<void *>(uintptr_t(in[3])));
            if (mEngine) {
                int32_t err = mEngine->start(std::move(ring), mHeld);
                if (err)
                    return err;
            } else {
                mSynthetic->writer = std::make_shared<SyntheticCaptureWriter>(std::move(ring));
            }
            mMapped = true;
            return kIOReturnSuccess;
        }
        case kAudioCaptureSelectorSymbolList:
            // No kernel symbols are needed: the list is empty (its size word is 0).
            if (!structOut || !structOutSize || *structOutSize < 4)
                return kIOReturnBadArgument;
            std::memset(structOut, 0, 4);
            *structOutSize = 4;
            return kIOReturnSuccess;
        case kAudioCaptureSelectorSymbolTable:
            if (mSynthetic)
                ++mSynthetic->symbolTableCalls;
            return kIOReturnSuccess;
        case kAudioCaptureSelectorAudible:
            if (!in || inCount < 1)
                return kIOReturnBadArgument;
            // Before any properties are set there is neither engine nor synthetic state, and the
            // request succeeds without effect.
            if (mEngine)
                return mEngine->setAudible(in[0] != 0);
            if (mSynthetic)
                mSynthetic->audible = in[0] != 0;
            return kIOReturnSuccess;
        case kAudioCaptureSelectorRun:
            if (!mMapped)
                return kAudioCaptureParamErr;
            if (mEngine)
                return mEngine->run();
            // Mapping requires a configuration, so without an engine the synthetic state exists
            // here.
            ++mSynthetic->runs;
            return kIOReturnSuccess;
        default:
            return kIOReturnUnsupported;
        }
    }

private:
    // Keeps the service alive for as long as the connection is open.
    std::shared_ptr<AudioCaptureService> mService;
    CaptureGeometry mGeometry;
    bool mConfigured = false;
    bool mHeld = false;
    bool mMapped = false;
    std::unique_ptr<PulseCaptureEngine> mEngine;
    std::shared_ptr<AudioCaptureService::SyntheticState> mSynthetic;
};

} // namespace

AudioCaptureService::AudioCaptureService(Backend backend, int version)
    : mBackend(backend), mVersion(version)
{
}

QVariant AudioCaptureService::property(const QString &key) const
{
    // A negative version falls through to the invalid QVariant, as an unknown key does.
    if (key == QLatin1String("version") && mVersion >= 0)
        return mVersion;
    return {};
}

int32_t AudioCaptureService::newUserClient(uint32_t type, std::unique_ptr<IOUserClient> *out)
{
    // Type 0 is the one connection type. The client gets a shared pointer to this service, which
    // must therefore itself be owned by a shared_ptr.
    if (type != 0)
        return kIOReturnBadArgument;
    *out = std::make_unique<AudioCaptureUserClient>(shared_from_this());
    return kIOReturnSuccess;
}

std::shared_ptr<AudioCaptureService::SyntheticState> AudioCaptureService::lastSynthetic() const
{
    std::lock_guard lock(mMutex);
    return mLastSynthetic;
}

void AudioCaptureService::setLastSynthetic(std::shared_ptr<SyntheticState> s)
{
    // The lock covers just the pointer, not the state it points to. A newer connection replaces
    // the entry, while the older state lives on with its own client.
    std::lock_guard lock(mMutex);
    mLastSynthetic = std::move(s);
}

} // namespace plat
