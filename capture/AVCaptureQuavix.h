#pragma once
// Client of the capture service (class "com_VevozedER_AudioSupport"): tells the service what to
// capture, hands it a data ring and a control block in this process's memory, and runs a consumer
// thread that follows the service's write position, converts the float samples into the session's
// format and delivers them to a callback (or, in store mode, as "as" records into a record store).
//
// Shared memory, all values host order:
//   data ring:     ringFrames frames of `channels` interleaved 32-bit floats (full scale +-1.0)
//   control block: see the offsets below; the service writes it, the client only reads it.
// A ring position is (cycle, offset); the service advances its write position in whole chunks.
// The control block's layout is the service's (AudioCaptureService.h).
#include "AVCaptureTypes.h"

#include <QStringList>
#include <QVariantList>

#include <pthread.h>

#include <cstddef>
#include <cstdint>


class AVCaptureQuavix {
public:
    // Callback mode. On success stores the new client in *out (owned by the caller) and returns 0;
    // on failure stores null and returns the open's status. devices: output-device UIDs (null: the
    // default output devices); processes: numbers handed to the service unchanged (a positive
    // number captures that process, a negative one leaves it out); applications: identifiers
    // whose every process is captured. The service holds the capture until StartThread. Main thread.
    static int32_t CreateForCallback(AVCaptureQuavix **out, AVCaptureAudioProc callback,
                                     void *const *refconSlot, CaptureStreamRecord *stream,
                                     const QStringList *devices, const QVariantList *processes,
                                     const int32_t *ownerFlags, bool requireNewProtocol,
                                     const QStringList *applications = nullptr);
    // Store mode: delivers through writer into store (and index, may be null).
    static int32_t CreateForStore(AVCaptureQuavix **out, void *const *refconSlot,
                                  AVCaptureStore *store, CaptureStreamRecord *stream,
                                  AVCaptureIndex *index, const QStringList *devices,
                                  const QVariantList *processes, const int32_t *ownerFlags,
                                  bool requireNewProtocol, AVCaptureAudioRecordWriter writer,
                                  const QStringList *applications = nullptr);

    // Stops the consumer, closes the connection and frees the shared memory.
    virtual ~AVCaptureQuavix();

    // Lets a held service write, then starts the consumer at its current write position unless
    // one exists.
    void StartThread();
    // Stops and joins the consumer if one exists.
    void StopThread();
    // Protocol 2+: selector 4 (1: captured audio still reaches the speakers, 0: silenced); returns
    // the service's answer. Older services: returns the flag itself.
    int32_t SetSystemAudioAudible(uint32_t audible);
    // The strict format test: 'fl32', 'twos' or 'sowt' in *outCode when the description is one.
    static bool SampleFormatFor(const AudioStreamBasicDescription *description, uint32_t *outCode);

    // The consumer's stop status: the callback's non-zero result, or the service's status when it
    // stopped writing for good (the sound server went away); 0 while capturing normally.
    int32_t Status() const;
    // For the callback, on the consumer thread: when the first frame of the delivery under way
    // was played (monotonic ns, HostTime.h); 0 when the service does not say.
    uint64_t DeliveryHostTime() const { return deliveryHostTime; }
    int32_t ProtocolVersion() const { return protocolVersion; }
    uint32_t SampleCode() const { return sampleCode; }
    uint32_t StagingBytes() const { return outSize; }

    // Test seam: hook runs on the consumer thread after each chunk copy, before the re-read that
    // tells whether the chunk was overwritten meanwhile. Set it before StartThread.
    void SetAfterCopyHook(void (*hook)(void *), void *arg)
    {
        afterCopyHook = hook;
        afterCopyArg = arg;
    }
    // The consumer's read position; for the consumer thread (and so the hook) only.
    uint32_t ReadCycle() const { return readCycle; }
    uint32_t ReadOffset() const { return readOffset; }

private:
    AVCaptureQuavix() = default;
    int32_t Open(const QStringList *devices, const QVariantList *processes, const QStringList *applications);
    int32_t MapBuffers(uint32_t *ringChannels, uint32_t *chunkFrames);
    int32_t AllocateStaging(uint32_t ringChannels, uint32_t chunkFrames);
    int32_t ResolveKernelSymbols(uint32_t systemVersion);
    static void *ConsumerThread(void *self);
    void ConsumerLoop();
    void Drain();
    // Consumer thread: a consumer that has not slept for a second goes back to the standard policy.
    void LeaveRealTimeIfComputeBound();
    void Deliver(const void *data, uint32_t bytes, uint64_t timestampMicros, uint64_t hostTime);
    uint64_t Distance(uint32_t cycleA, uint32_t offsetA, uint32_t cycleB, uint32_t offsetB) const;
    void ReadPositions(uint32_t *writeCycle, uint32_t *writeOffset, uint32_t *tailCycle,
                       uint32_t *tailOffset) const;
    uint32_t Control32(size_t offset) const;
    uint64_t Control64(size_t offset) const;

    const int32_t *ownerFlags = nullptr;
    bool requireNewProtocol = false;
    CaptureStreamRecord *stream = nullptr;
    uint32_t sampleCode = 0;
    AVCaptureAudioProc callback = nullptr;
    void *const *refconSlot = nullptr;
    AVCaptureStore *store = nullptr;
    AVCaptureIndex *index = nullptr;
    uint32_t connection = 0;
    int32_t protocolVersion = 1;
    size_t ringSize = 0;
    void *ringAddress = nullptr;
    size_t controlSize = 0;
    void *controlAddress = nullptr;
    pthread_t thread{};
    bool threadExists = false;
    bool realTime = false;
    uint32_t stopWord = 0; // the consumer's futex: set to stop it
    uint32_t outSize = 0;
    void *outBuffer = nullptr;
    uint32_t readCycle = 0;
    uint32_t readOffset = 0;
    uint64_t readTime = 0;
    uint64_t deliveryHostTime = 0;
    int32_t status = 0;
    uint32_t timebaseNumer = 1, timebaseDenom = 1;
    uint64_t lastWake = 0;
    AVCaptureAudioRecordWriter recordWriter = nullptr;
    void (*afterCopyHook)(void *) = nullptr;
    void *afterCopyArg = nullptr;
};
