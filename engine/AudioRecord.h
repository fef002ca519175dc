#pragma once
// Capture of one input device in a client format: the device's I/O stream renders into the
// record's own buffer list and hands each block to the data callback; a change of the device's
// nominal rate re-creates the stream at the new rate and tells the format callback.
//
// Threads: create, start, stop and dispose on the caller's thread (the main thread in the
// engine); the data callback runs on the device's I/O thread; the format callback on the device
// layer's notification thread. Ownership: the holder owns the record through the pointer that
// AudioRecordDispose clears; the buffer list handed to the data callback belongs to the record.
#include "AudioHardware.h"
#include "CoreAudioTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct AudioRecord;

// Runs on the device's I/O thread: render flags (0), input time stamp, bus (1), frames, audio.
// Its result is ignored.
using AudioRecordDataProc = OSStatus (*)(void *refCon, uint32_t *renderFlags,
                                         const AudioTimeStamp *time, uint32_t bus, uint32_t frames,
                                         AudioBufferList *data);
// Runs on the device layer's notification thread.
using AudioRecordFormatProc = void (*)(AudioRecord *record, void *refCon,
                                       AudioStreamBasicDescription oldFormat,
                                       AudioStreamBasicDescription newFormat);

struct AudioRecord {
    AudioDeviceID device = 0;
    uint32_t dataSource = 0;               // selected at each start; 0: left as it is
    std::atomic<bool> running{false}; // read by the I/O thread
    AudioBufferList *bufferList = nullptr; // owned; 131072 bytes per buffer
    plat::IOStream *unit = nullptr;        // owned; null while uninitialised
    AudioStreamBasicDescription format{};  // as accepted at creation (keeps its rate)
    AudioRecordFormatProc formatCallback = nullptr;
    void *formatRefCon = nullptr;
    AudioRecordDataProc dataCallback = nullptr;
    void *dataRefCon = nullptr;

    // What re-creating the stream after a rate change needs.
    AudioStreamBasicDescription unitFormat{}; // the stream's current client format
    std::vector<int32_t> channelMap;
    bool listening = false;
    std::mutex unitLock; // start, stop and the rate listener; never taken by the I/O thread
};

constexpr uint32_t kAudioRecordBufferBytes = 131072;

// device 0: the default input device; dataSource 0: leave it, else it is selected as the record
// starts (not here: a record may be made long before it is started). On return *format holds the
// accepted client format (the wanted one at the device's rate). A failure leaves the record made
// so far in *record; dispose of it with AudioRecordDispose.
OSStatus AudioRecordCreate(AudioRecord **record, AudioDeviceID device, uint32_t dataSource,
                           AudioStreamBasicDescription *format, AudioRecordDataProc dataCallback,
                           void *dataRefCon);
OSStatus AudioRecordSetCallback(AudioRecord *record, AudioRecordFormatProc callback, void *refCon);
OSStatus AudioRecordStart(AudioRecord *record);
OSStatus AudioRecordStop(AudioRecord *record);
bool AudioRecordIsRunning(AudioRecord *record);
AudioDeviceID AudioRecordGetDevice(AudioRecord *record);
// Stops and frees everything, clears *record; returns the first failure (the record is freed
// regardless, and its callbacks are not running when this returns).
OSStatus AudioRecordDispose(AudioRecord **record);

// Sole owner of a record: disposes it (stopped first) when it goes. The holder that needs the
// status of the disposal calls AudioRecordDispose on release() instead.
struct AudioRecordDisposer {
    void operator()(AudioRecord *record) const { AudioRecordDispose(&record); }
};
using AudioRecordRef = std::unique_ptr<AudioRecord, AudioRecordDisposer>;

// Runs on the device's I/O thread.
OSStatus AudioRecordInputProc(void *refCon, uint32_t *renderFlags, const AudioTimeStamp *time,
                              uint32_t bus, uint32_t frames, AudioBufferList *unused);
// Runs on the device layer's notification thread; clientData is the record.
OSStatus AudioRecordSampleRateListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                       uint32_t property, void *clientData);
