#pragma once
// What feeds each slot of the capture engine: a device record, or a capture session of chosen
// applications (made when the slot is added, hearing nothing until the slot starts), and the
// muting of the system's audio that every capture session follows.
//
// Threads: main thread, except slotOf (any thread). The sessions and records call back through
// the engine's callback maps; the engine owns them and outlives this.
#include "AudioRecord.h"
#include "CoreAudioTypes.h"

#include <QVariantList>

#include <cstdint>
#include <memory>
#include <optional>

class AVCapture;
class OVLAudioInput;
struct QVCallbackMap;

class OVLAudioInputSources {
public:
    static constexpr int32_t kSlotCount = 3;

    // callbackMaps: the engine's kSlotCount maps, the refcons of the slots' data callbacks;
    // engine: the refcon of the records' format callbacks. Neither is owned.
    OVLAudioInputSources(QVCallbackMap *callbackMaps, OVLAudioInput *engine);
    ~OVLAudioInputSources();
    OVLAudioInputSources(const OVLAudioInputSources &) = delete;
    OVLAudioInputSources &operator=(const OVLAudioInputSources &) = delete;

    static QVariantList programNamesOf(const QVariantList &applications);

    // Slots are valid (0 ... kSlotCount - 1) in all that follows.
    // *format is in/out as AudioRecordCreate takes it; a failure leaves the record made so far.
    OSStatus addDevice(int32_t slot, AudioDeviceID device, uint32_t source,
                       AudioStreamBasicDescription *format);
    OSStatus addApplications(int32_t slot, const QVariantList &applications,
                             const AudioStreamBasicDescription &format);

    bool holds(int32_t slot) const; // a record or a capture session
    int32_t count() const;          // slots with a record or a capture session
    int32_t slotOf(const AudioRecord *record) const; // -1 when none; any thread
    AudioRecord *record(int32_t slot) const { return mRecorders[slot].get(); }

    OSStatus start(int32_t slot);
    OSStatus stop(int32_t slot);
    bool isRunning(int32_t slot) const;
    // Inside a capture session's data callback: when the delivery's first frame was played.
    uint64_t deliveryHostTime(int32_t slot) const;

    bool supportsGain(int32_t slot) const;
    OSStatus setGain(float gainDb, int32_t slot); // 0 for a slot without a record
    void setSystemAudioMuted(bool muted);

    OSStatus destroy(); // the first disposal that fails stops it

private:
    QVCallbackMap *mCallbackMaps;
    OVLAudioInput *mEngine;
    AudioRecordRef mRecorders[kSlotCount];
    std::unique_ptr<AVCapture> mAVCaptureContexts[kSlotCount];
    AudioStreamBasicDescription mKextFormats[kSlotCount] = {}; // the capture sessions' formats
    std::optional<bool> mSystemAudioMuted;
};
