#pragma once
// The capture engine: up to three sources (input devices or the audio of chosen applications),
// each written into its own byte ring, pulled through a per-slot format converter and varispeed
// into a matrix mixer, and delivered by the feeder thread in blocks of 512 frames: the mix, and
// on request each slot alone.
//
// Threads. Adding sources, building the graph, starting and stopping, gain, muting and levels:
// main thread. Writers: device I/O threads (InputSlotDeviceDataProc) and capture consumer threads
// (InputSlotDriverDataProc). Reader: the feeder thread, inside its render of the graph. Format
// changes arrive on the device layer's notification thread and are applied by the feeder.
// Writers and reader meet only in a slot's ring (its own mutex) and the slot's mutex and
// condition, never holding both.
//
// Ownership. The engine owns its rings, records, capture sessions, graph and buffers; the
// delegate is not owned (clear it, or stop the output, before it goes away). The buffer handed
// to the delegate belongs to the engine and is valid only during the call.
#include "AUGraph.h"
#include "AudioRecord.h"
#include "AudioUnit.h"
#include "AudioUnitBase.h"
#include "CoreAudioTypes.h"
#include "FourCC.h"
#include "OVLAudioInputReceiving.h"
#include "OVLAudioInputRings.h"
#include "OVLAudioInputSources.h"
#include "RingBufferData.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

class OVLAudioInput;

// Refcon of one slot's callbacks.
struct QVCallbackMap {
    OVLAudioInput *mAudioInput = nullptr; // not owned; null for a free slot
    int32_t mSlot = -1;                   // -1 for a free slot
};

enum : OSStatus {
    // A fourth source while all three slots are in use ('!slt').
    kOVLAudioInputNoFreeSlotErr = plat::fourcc("!slt"),
};

// Device slot callbacks (refcon: the slot's map). Runs on the device's I/O thread.
OSStatus InputSlotDeviceDataProc(void *refCon, uint32_t *renderFlags, const AudioTimeStamp *time,
                                 uint32_t bus, uint32_t frames, AudioBufferList *data);
// Application slot callback (refcon: the slot's map). Runs on the capture consumer thread.
int32_t InputSlotDriverDataProc(void *refCon, const void *data, uint32_t byteCount,
                                uint32_t frameCount, uint64_t timestampMicros,
                                AudioStreamBasicDescription description);
// Render callback of a slot's converter (refcon: the slot's map). Runs on the feeder thread.
OSStatus InputSlotRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                             const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                             AudioBufferList *ioData);
// Format callback of a device slot's record (refcon: the engine). Runs on the device layer's
// notification thread.
void InputSlotFormatChangedProc(AudioRecord *record, void *refCon,
                                AudioStreamBasicDescription oldFormat,
                                AudioStreamBasicDescription newFormat);

class OVLAudioInput {
public:
    static constexpr int32_t kSlotCount = 3;
    static constexpr uint32_t kSlotRingBytes = 2097152;
    static constexpr uint32_t kFeederFrames = 512;
    static constexpr uint32_t kGraphBufferBytes = 262144;
    static constexpr uint32_t kTrackBufferBytes = 131072;
    static constexpr uint32_t kMaxFramesPerSlice = 2048;

    // The capture service is present; it captures chosen processes.
    static bool kextAvailable();
    static bool appRecAvailable();

    OVLAudioInput();
    ~OVLAudioInput(); // stops the output and the sources, then frees everything
    OVLAudioInput(const OVLAudioInput &) = delete;
    OVLAudioInput &operator=(const OVLAudioInput &) = delete;

    // ---- Sources (main thread) ----
    // Each stores the slot used through *slot (-1 when refused) and returns a status;
    // kOVLAudioInputNoFreeSlotErr when all three slots are in use. *format is in/out.
    // "Default Device" is the system default input.
    OSStatus addAudioInputWithUID(const QString &uid, uint32_t source,
                                  AudioStreamBasicDescription *format, int32_t *slot);
    // Device 0 makes a slot with a ring and no record (fed through writeRingBuffer).
    OSStatus addAudioInput(AudioDeviceID device, uint32_t source,
                           AudioStreamBasicDescription *format, int32_t *slot);
    // applications: desktop-file identifiers or executable paths (every process of the
    // application, those started later too) or process numbers (the process and its
    // descendants); an empty list captures every application but this one. The source is made
    // now, its streams followed as processes come and go, and hears nothing until it starts.
    OSStatus addKEXTInput(const QVariantList &applications, AudioStreamBasicDescription *format,
                          int32_t *slot);
    // The program file names and the names of applications (desktop-file identifiers or
    // executable paths; numbers are skipped) as their desktop entries give them, which the capture
    // service matches a stream by when it names no process of theirs (PipeWire's own clients name
    // none). A launcher named first in an Exec line (env, a shell, flatpak) says nothing of the
    // program and is left out.
    static QVariantList programNamesOf(const QVariantList &applications);

    int32_t firstEmptySlot() const;
    bool inputExists(int32_t slot) const;
    int32_t numInputs() const; // slots with a record or a capture session
    int32_t getRecorderSlot(const AudioRecord *record) const; // any thread
    AudioStreamBasicDescription getAudioDescription(int32_t slot) const;
    QList<AudioDeviceID> inputDevices() const { return mInputDevices; }

    OSStatus startInput(int32_t slot);
    OSStatus stopInput(int32_t slot);
    bool isRunning(int32_t slot) const;
    bool isRunning() const;
    // Starts every source: the take's time begins now, and each source's first frame is placed
    // against it.
    OSStatus startAllInput();
    OSStatus stopAllInput();
    // Stop pressed: the take ends now. Waits (up to timeout) until every running source has
    // captured what was played until now, then stops them; what came after is not kept.
    // Silence follows, so that the feeder's last block holds the last of the audio.
    OSStatus finishAllInput(std::chrono::milliseconds timeout);
    // The take's time line (monotonic ns, HostTime.h): what startAllInput and finishAllInput set.
    void beginTakeAt(uint64_t host) { mRings.beginTake(host); }
    void endTakeAt(uint64_t host) { mRings.endTakeAt(host); }

    // ---- Gain and muting (main thread) ----
    bool supportsGainInSlot(int32_t slot) const;
    bool supportsGain() const;
    OSStatus setGain(float gainDb, int32_t slot); // device slots: input volume in decibels
    OSStatus setGain(float gainDb);
    void setSystemAudioMuted(bool muted);

    // ---- Graph (main thread) ----
    // Builds and starts the input graph with the mix in `description` (interleaved stereo
    // 32-bit float). 1 without slots.
    OSStatus createGraph(const AudioStreamBasicDescription &description);
    OSStatus createConverterNodes();
    OSStatus createMixerNode();
    OSStatus createOutputNode();
    OSStatus setInputDescriptions();
    OSStatus setOutputDescription(const AudioStreamBasicDescription &description);
    OSStatus setRenderCallbacks();
    OSStatus connectNodes();
    // Unity volumes; slot s reaches output channels 0, 1 (mix) and 2s + 2, 2s + 3 (its track).
    OSStatus resetVolumesForMatrixMixer(AudioUnit mixer);
    void setInputVolume(float volume, AudioUnit mixer, uint32_t bus);
    AudioStreamBasicDescription outputDescription() const { return mOutputDesc; }

    // Any thread: the feeder gives the new format to the slot's converter on its next cycle.
    void changeFormat(const AudioStreamBasicDescription &format, int32_t slot);

    void setRealtimeKext(bool realtime) { mRealtimeKext = realtime; }
    bool realtimeKext() const { return mRealtimeKext; }
    void dumpDiagnostics();
    void dumpFormats(AudioUnit unit);

    // ---- Output: the feeder thread (main thread) ----
    // Starts the feeder; the thread runs when this returns.
    OSStatus startOutput(OVLAudioInputReceiving *delegate, std::shared_ptr<void> userInfo);
    // Wakes waiting reads, ends the feeder and joins it: no block is delivered after it returns.
    OSStatus stopOutput();
    // Once the sources have stopped: waits until the feeder has taken what their rings hold, up
    // to a block it cannot fill; false when the feeder ended or `timeout` passed first.
    bool drainOutput(std::chrono::milliseconds timeout);
    // Seconds of audio that every running source has captured and the feeder has not taken yet
    // (what the next blocks will hold): before the feeder starts, all that was captured since
    // the sources started. Any thread but a real-time one.
    double pendingSeconds() const;
    OSStatus stop(); // the sources, then the output

    void setDelegate(OVLAudioInputReceiving *delegate) { mDelegate.store(delegate); }
    OVLAudioInputReceiving *delegate() const { return mDelegate.load(); }
    void setUserInfo(std::shared_ptr<void> userInfo) { mUserInfo = std::move(userInfo); }
    std::shared_ptr<void> userInfo() const { return mUserInfo; }
    void setSendIndividualTracks(bool send) { mSendIndividualTracks.store(send); }
    bool sendIndividualTracks() const { return mSendIndividualTracks.load(); }

    // ---- Ring traffic (real-time) ----
    // Writer side (device I/O or capture consumer thread). A full ring drops its oldest whole
    // frames first, so what stays is in order; the frames lost are counted in droppedFrames.
    OSStatus writeRingBuffer(uint32_t slot, const void *data, uint32_t length);
    // The same, for a block whose first frame was played or captured at host (monotonic ns; 0:
    // unknown): placed in the take's time (OVLAudioInputRings::writeAt).
    OSStatus writeRingBufferAt(uint32_t slot, const void *data, uint32_t length, uint64_t host);
    // Inside an application slot's data callback: when the delivery's first frame was played.
    uint64_t deliveryHostTime(int32_t slot) const;
    // Reader side (feeder thread): waits until the ring holds the frames (while blocking).
    // 667 when the ring is short once reads no longer wait.
    OSStatus readRingBuffer(uint32_t slot, AudioBufferList *list, uint32_t frames);
    OSStatus inputMixerCallbackWithRefCon(QVCallbackMap *map, AudioUnitRenderActionFlags *flags,
                                          const AudioTimeStamp *timeStamp, uint32_t bus,
                                          uint32_t frames, AudioBufferList *ioData);
    // The slot's varispeed rate. Any thread (device I/O threads call it with every block).
    OSStatus setInput(uint32_t slot, double rate);
    // Feeder thread (or the thread of readGraph).
    OSStatus updateFormats();
    OSStatus setConverter(uint32_t slot, const AudioStreamBasicDescription &format);
    // Pulls the graph once without the feeder (never while the feeder runs).
    OSStatus readGraph(void *destination, uint32_t *ioLength, uint32_t frames);

    // Frames a slot's ring dropped because it was full, or because a block was longer than
    // the ring. Any thread.
    uint64_t droppedFrames(int32_t slot) const;

    // ---- Levels (main thread): linear, 0 when stopped or unreadable ----
    float leftOutputLevel() const;
    float rightOutputLevel() const;
    float leftPeakOutputLevel() const;
    float rightPeakOutputLevel() const;
    float leftLevelForInput(int32_t slot) const;
    float rightLevelForInput(int32_t slot) const;
    float leftPeakLevelForInput(int32_t slot) const;
    float rightPeakLevelForInput(int32_t slot) const;

    // ---- Tear-down steps (main thread) ----
    OSStatus destroyGraph();
    OSStatus destroyRecorders();
    OSStatus destroyLocks();
    OSStatus destroyRingBuffers();
    void destroyMixerBuffer();

    // ---- Inspection (any thread; what they answer may change at once) ----
    bool feederThreadRunning() const { return mFeederThreadRunning.load(); }
    RingBufferData *ringBuffer(int32_t slot) const; // null for a slot without a ring
    AudioRecord *record(int32_t slot) const;        // null for a slot without a device record
    QVCallbackMap *callbackMap(int32_t slot);       // refcon of the slot's callbacks
    AudioUnit mixerUnit() const { return mMixerUnit; }
    AudioUnit converterUnit(int32_t slot) const;
    AudioUnit varispeedUnit(int32_t slot) const;

private:
    std::atomic<OVLAudioInputReceiving *> mDelegate{nullptr};
    std::shared_ptr<void> mUserInfo;
    std::atomic<bool> mFeederThreadRunning{false};
    plat::RTPublished<AudioStreamBasicDescription> mAudioDescs[kSlotCount];
    OVLAudioInputRings mRings{mAudioDescs};
    std::atomic<bool> mAudioDescChanged[kSlotCount] = {};
    AURenderCallbackStruct mCallbacks[kSlotCount] = {};
    QVCallbackMap mCallbackMaps[kSlotCount];
    OVLAudioInputSources mSources{mCallbackMaps, this};
    plat::AUGraphRef mGraph;
    AudioUnit mConverterUnits[kSlotCount] = {};
    AUNode mConverterNodes[kSlotCount] = {};
    AUNode mVarispeedNodes[kSlotCount] = {};
    std::atomic<AudioUnit> mVarispeedUnits[kSlotCount] = {}; // set by device I/O threads too
    AUNode mMixerNode = 0;
    AUNode mOutputConverterNode = 0;
    AudioUnit mOutputUnit = nullptr;
    AudioUnit mMixerUnit = nullptr;
    AudioStreamBasicDescription mOutputDesc{};
    AudioBufferList *mBufferList = nullptr; // readGraph's render target
    std::atomic<bool> mSendIndividualTracks{false};
    AudioTimeStamp mRenderTimeStamp{};
    std::mutex mFeederJoinLock; // held by the feeder thread while it runs
    bool mRealtimeKext = false;
    QList<AudioDeviceID> mInputDevices;

    void feederThread(std::shared_ptr<void> userInfo);
    int32_t graphSlotCount() const;
    OSStatus addSlotCommon(int32_t *slot);
    float level(AudioUnitParameterID parameter, AudioUnitScope scope,
                AudioUnitElement element) const;
    void freeFeederLists();

    std::thread mFeederThread;
    std::binary_semaphore mFeederStarted{0};
    // The feeder's buffers, made by startOutput and freed after the thread has been joined.
    AudioBufferList *mMixList = nullptr;   // one 262144-byte buffer, 2 channels
    AudioBufferList *mTrackList = nullptr; // two 131072-byte buffers (left, right)
};
