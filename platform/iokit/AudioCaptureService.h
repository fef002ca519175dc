#pragma once
// The audio capture service, registered as "com_VevozedER_AudioSupport" (registry property
// "version": 2). It captures what chosen applications play and writes it, as 32-bit float frames,
// into a data ring and control block that its client allocates and hands over.
//
// Connection protocol (type 0):
//   properties  "IOAudioSampleRate" (16.16 number, or [whole, fraction]), "IOAudioNumChannels",
//               "IOAudioDevices" (output-device UIDs, each a string or [UID, left, right]),
//               "IOAudioProcesses" (optional process numbers; negative numbers are left out;
//               strings name the programs of the chosen processes' applications, whose
//               streams are captured when the process that plays them is not known)
//               "IOAudioApplications" (optional desktop-file identifiers or executable paths:
//               every process of these applications is captured, those started later too)
//               "IOAudioHeld" (optional; true: the writer waits for selector 5)
//   selector 0  out: ring size, control-block size (bytes)
//   selector 1  in: ring size, ring address, control-block size, control-block address; starts
//               the writer (held: follows the applications' streams, corked, and writes nothing)
//   selector 2  in: system version; out structure: the kernel-symbol list (always empty)
//   selector 3  in: system version, the symbol table; accepted and ignored
//   selector 4  in: audible flag: 0 silences the captured applications on their output device
//               while they are still captured; 1 lets them be heard again (a held writer
//               silences them when it runs)
//   selector 5  a held writer runs: its streams start and chunks are written from then on
//
// The writer advances the write position in whole chunks. Before it overwrites a chunk it moves
// the tail past it, so a reader that copied the chunk meanwhile finds it invalid on re-reading.
#include "IOService.h"

#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace plat {

inline const QString kAudioCaptureServiceClass = QStringLiteral("com_VevozedER_AudioSupport");

enum : uint32_t {
    kAudioCaptureSelectorBufferSizes = 0,
    kAudioCaptureSelectorMapBuffers = 1,
    kAudioCaptureSelectorSymbolList = 2,
    kAudioCaptureSelectorSymbolTable = 3,
    kAudioCaptureSelectorAudible = 4,
    kAudioCaptureSelectorRun = 5,
};

// Control-block layout (byte offsets; host-order integers).
enum : size_t {
    kCaptureControlLegacyBlockWord = 0, // 32: high 16 bits = staging frames (older clients)
    kCaptureControlChannels = 4,        // 32
    kCaptureControlFrameNanos = 8,      // 64
    kCaptureControlRingFrames = 20,     // 32
    kCaptureControlCycleNanos = 24,     // 64
    kCaptureControlChunkFrames = 36,    // 32
    kCaptureControlChunkNanos = 40,     // 64
    kCaptureControlTailOffset = 68,     // 32: oldest chunk still valid
    kCaptureControlWriteCycle = 72,     // 32
    kCaptureControlWriteOffset = 76,    // 32
    kCaptureControlBlockFrames = 96,    // 32: staging frames
    kCaptureControlServiceStatus = 100, // 32: non-zero once the writer has stopped for good
    // 64 per chunk of the ring, in ring order: the monotonic time (ns, HostTime.h) at which the
    // chunk's first frame was played; 0 where the writer does not know. Written with the chunk.
    kCaptureControlChunkHostTimes = 1024,
    kCaptureControlMaxRingChunks = 256,
    kCaptureControlSize = 4096,
};

// Statuses the service answers (the capture library's numbers).
enum : int32_t {
    kAudioCaptureParamErr = -50,    // bad properties, unknown processes, wrong order of requests
    kAudioCaptureIOErr = -36,       // the sound server went away
    kAudioCaptureNoDeviceErr = -200 // no sound server, or none of the output devices exists
};

// Ring geometry for a rate: whole chunks of about 5 ms, a ring of 256 chunks, staging for 32.
struct CaptureGeometry {
    uint32_t rate = 0, channels = 0;
    uint32_t chunkFrames = 0, ringFrames = 0, blockFrames = 0;
    uint64_t frameNanos = 0, chunkNanos = 0, cycleNanos = 0;
    size_t ringBytes() const { return size_t(ringFrames) * channels * sizeof(float); }
    size_t chunkBytes() const { return size_t(chunkFrames) * channels * sizeof(float); }
    static CaptureGeometry forFormat(uint32_t rate, uint32_t channels);
};

// Writes whole chunks into a client's ring and keeps the control block's positions. One writer
// thread at a time; it never allocates or blocks.
class CaptureRingWriter {
public:
    CaptureRingWriter(const CaptureGeometry &g, void *ring, void *control);
    // hostNanos: when the chunk's first frame was played (0: unknown).
    void writeChunk(const float *samples, uint64_t hostNanos = 0);
    // Starts overwriting the next chunk without finishing it: the tail moves past it and the
    // first half of it is written, as a writer caught in mid-chunk leaves it.
    void beginChunk(const float *samples);
    void setServiceStatus(int32_t status);
    uint64_t chunksWritten() const { return mChunks; }
    const CaptureGeometry &geometry() const { return mGeometry; }

private:
    void invalidateNext();
    CaptureGeometry mGeometry;
    float *mRing;
    uint8_t *mControl;
    uint32_t mCycle = 0, mOffset = 0;
    uint64_t mChunks = 0;
};

// The synthetic writer: tests drive it from their own thread. Sample values come from a
// generator of (frame number since mapping, channel); by default frame number + channel / 8.
class SyntheticCaptureWriter {
public:
    explicit SyntheticCaptureWriter(std::unique_ptr<CaptureRingWriter> ring);
    void setGenerator(std::function<float(uint64_t frame, uint32_t channel)> generator);
    void writeChunks(uint32_t count);
    // Chunks stamped as played from firstHostNanos on, one chunk duration apart.
    void writeStampedChunks(uint32_t count, uint64_t firstHostNanos);
    void beginChunk();
    void setServiceStatus(int32_t status) { mRing->setServiceStatus(status); }
    const CaptureGeometry &geometry() const { return mRing->geometry(); }
    uint64_t framesWritten() const { return mFrame; }

private:
    std::unique_ptr<CaptureRingWriter> mRing;
    std::function<float(uint64_t, uint32_t)> mGenerator;
    std::vector<float> mChunk;
    uint64_t mFrame = 0;
    std::mutex mMutex;
};

class AudioCaptureService : public IOService,
                            public std::enable_shared_from_this<AudioCaptureService> {
public:
    enum class Backend { Pulse, Synthetic };
    // version < 0: the service has no "version" property. Make it with std::make_shared.
    explicit AudioCaptureService(Backend backend, int version = 2);

    QString className() const override { return kAudioCaptureServiceClass; }
    QVariant property(const QString &key) const override;
    int32_t newUserClient(uint32_t type, std::unique_ptr<IOUserClient> *out) override;

    Backend backend() const { return mBackend; }

    // Synthetic backend: what the latest connection was told, and its writer once mapped.
    struct SyntheticState {
        QVariantMap properties;
        std::shared_ptr<SyntheticCaptureWriter> writer;
        int audible = -1;
        int symbolTableCalls = 0;
        int runs = 0;
    };
    std::shared_ptr<SyntheticState> lastSynthetic() const;
    void setLastSynthetic(std::shared_ptr<SyntheticState> s);

private:
    Backend mBackend;
    int mVersion;
    mutable std::mutex mMutex;
    std::shared_ptr<SyntheticState> mLastSynthetic;
};

} // namespace plat
