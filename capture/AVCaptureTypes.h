#pragma once
// Statuses, callback types and the audio stream record shared by the capture library's classes.
#include "CoreAudioTypes.h"

#include <cstdint>

// Statuses of the capture library (signed 32-bit, 0 for success).
enum : int32_t {
    kAVCaptureParamErr = -50,        // bad parameter or wrong state
    kAVCaptureMemFullErr = -108,     // no memory
    kAVCaptureEOFErr = -39,          // end of data
    kAVCaptureIOErr = -36,           // input or output error
    kAVCapturePermissionErr = -54,   // permission
    kAVCaptureDiskFullErr = -34,     // disk full
    kAVCaptureReadErr = -19,
    kAVCaptureWriteErr = -20,
    kAVCaptureNoDeviceErr = -200,    // no device to capture
    kAVCaptureNoDriverErr = -204,    // no capture driver, or one too old
    kAVCaptureNotCaptureErr = -7001, // not a capture file or record
};
// The capture service's "not found" answer (kernel image or symbol missing).
constexpr int32_t kAVCaptureServiceNotFoundErr = int32_t(0xE00002F0);

// The audio callback: (refcon, data, byte count, frame count, timestamp in microseconds, the
// session's stream description). Returns 0 to go on; anything else stops delivery until the
// session is stopped and started again. Runs on the capture consumer thread (real-time).
typedef int32_t (*AVCaptureAudioProc)(void *refcon, const void *data, uint32_t byteCount,
                                      uint32_t frameCount, uint64_t timestampMicros,
                                      AudioStreamBasicDescription description);

class AVCaptureStore;
class AVCaptureIndex;

// Writes one audio chunk record ("as") and its index entry into a store (store mode); supplied by
// the store's owner. Runs on the capture consumer thread.
typedef void (*AVCaptureAudioRecordWriter)(AVCaptureStore *store, AVCaptureIndex *index,
                                           const void *data, uint32_t bytes, uint32_t frames,
                                           uint64_t timestampMicros);

// A session's audio stream: its format and what has been delivered so far. Owned by the session;
// the counters are written by the consumer thread only.
struct CaptureStreamRecord {
    bool hasAudio = false;
    AudioStreamBasicDescription description{};
    uint64_t framesDelivered = 0;
    uint64_t bytesDelivered = 0;
};

// Microseconds of the monotonic host clock: the time base of every session timestamp.
uint64_t AVCaptureNowMicroseconds();

// Thread policies. Each returns 0 or the system's error number (a thread without the privilege
// to run above ordinary threads keeps its policy).
// Round-robin real-time policy for the consumer and the frame timer's thread.
int32_t AVCaptureSetRoundRobinPolicy();
// Back to the ordinary time-sharing policy.
int32_t AVCaptureSetStandardPolicy();
// Deadline policy: 25 ms of computation in every 50 ms period.
int32_t AVCaptureSetTimeConstraintPolicy();
