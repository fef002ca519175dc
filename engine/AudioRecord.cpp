#include "AudioRecord.h"

#include "OVLAudioBuffers.h"

#include <algorithm>
#include <new>

namespace {

// Runs on the device's I/O thread.
OSStatus recordStreamProc(void *refCon, plat::IOStream *, const AudioTimeStamp *time,
                          uint32_t frames)
{
    uint32_t flags = 0;
    return AudioRecordInputProc(refCon, &flags, time, 1, frames, nullptr);
}

// The record's unit lock is held.
OSStatus createUnit(AudioRecord *r, const AudioStreamBasicDescription &format)
{
    plat::IOStreamConfig c;
    c.device = r->device;
    c.isInput = true;
    c.format = format;
    c.channelMap = r->channelMap;
    c.maxFrames = kAudioRecordBufferBytes / std::max<uint32_t>(format.mBytesPerFrame, 1);
    c.inputProc = recordStreamProc;
    c.refCon = r;
    OSStatus s = plat::ioStreamCreate(c, &r->unit);
    if (s == 0)
        r->unitFormat = format;
    return s;
}

// The buffers the device's input is rendered into: one per channel when non-interleaved.
OSStatus allocateRenderTarget(AudioRecord *r, const AudioStreamBasicDescription &format)
{
    const bool nonInterleaved = format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const uint32_t buffers = nonInterleaved ? std::max<uint32_t>(format.mChannelsPerFrame, 1) : 1;
    r->bufferList = OVLAllocateAudioBufferList(buffers, kAudioRecordBufferBytes);
    if (!r->bufferList)
        return kOVLAudioGenericErr;
    for (uint32_t b = 0; b < buffers; ++b)
        if (!r->bufferList->mBuffers[b].mData)
            return kOVLAudioGenericErr;
    if (!nonInterleaved)
        r->bufferList->mBuffers[0].mNumberChannels = format.mChannelsPerFrame;
    return 0;
}

// Whether the data source can be selected: a device without settable sources has nothing to
// select, which is no failure.
bool dataSourceSelectable(AudioDeviceID device, uint32_t dataSource)
{
    bool settable = false;
    if (plat::deviceDataSourceSettable(device, true, settable) != 0)
        return false;
    if (!settable)
        return true;
    std::vector<uint32_t> sources;
    return plat::deviceDataSources(device, true, sources) == 0 &&
           std::find(sources.begin(), sources.end(), dataSource) != sources.end();
}

// Switches the device's input to the data source, unless it is there already. A device's data
// source is shared with every other user of the device: it changes only as a take starts, never
// while sources are merely kept ready.
void selectDataSource(AudioDeviceID device, uint32_t dataSource)
{
    bool settable = false;
    if (plat::deviceDataSourceSettable(device, true, settable) != 0 || !settable)
        return;
    uint32_t current = 0;
    if (plat::deviceDataSource(device, true, current) == 0 && current == dataSource)
        return;
    plat::setDeviceDataSource(device, true, dataSource);
}

// A mono device feeds every client channel; a device with more than two channels feeds the
// first two client channels from its preferred stereo pair (when the data source was set, and it
// names one), else from its first two channels. Stereo devices map as they are.
void mapChannels(AudioRecord *r, uint32_t deviceChannels, uint32_t clientChannels, bool askPreferredPair)
{
    if (deviceChannels == 1) {
        r->channelMap.assign(clientChannels, 0);
    } else if (deviceChannels > 2) {
        int32_t pair[2] = {0, 1};
        uint32_t preferred[2];
        if (askPreferredPair &&
            plat::devicePreferredStereoChannels(r->device, true, preferred) == 0 &&
            preferred[0] >= 1 && preferred[1] >= 1) {
            pair[0] = int32_t(preferred[0]) - 1;
            pair[1] = int32_t(preferred[1]) - 1;
        }
        for (uint32_t i = 0; i < clientChannels; ++i)
            r->channelMap.push_back(i < 2 ? pair[i] : -1);
    }
}

} // namespace

OSStatus AudioRecordCreate(AudioRecord **record, AudioDeviceID device, uint32_t dataSource,
                           AudioStreamBasicDescription *format, AudioRecordDataProc dataCallback,
                           void *dataRefCon)
{
    if (!record || !format)
        return kAudioParamError;
    *record = nullptr;
    // 1. The record and its render target.
    auto *r = new (std::nothrow) AudioRecord;
    if (!r)
        return kOVLAudioGenericErr;
    *record = r;
    r->dataCallback = dataCallback;
    r->dataRefCon = dataRefCon;
    if (OSStatus s = allocateRenderTarget(r, *format))
        return s;

    // 3. The device.
    if (device == 0) {
        if (OSStatus s = plat::defaultInputDevice(device))
            return s;
        if (device == 0)
            return kAudioHardwareBadDeviceError;
    }
    r->device = device;

    // 4. The data source is selected when the record starts; whether it can be only decides the
    // stereo pair below.
    r->dataSource = dataSource;
    const bool sourceFailed = dataSource != 0 && !dataSourceSelectable(device, dataSource);

    // 5. The client format at the device's rate.
    AudioStreamBasicDescription deviceSide{};
    if (OSStatus s = plat::deviceStreamFormat(device, true, deviceSide))
        return s;
    AudioStreamBasicDescription client = *format;
    client.mSampleRate = deviceSide.mSampleRate;
    r->format = client;

    // 6, 7. Which device channels the client channels carry.
    mapChannels(r, deviceSide.mChannelsPerFrame, client.mChannelsPerFrame, !sourceFailed);

    // 8-10. The stream ("the unit"), the caller's copy of the format and the rate listener.
    *format = client;
    OSStatus s;
    {
        std::lock_guard<std::mutex> g(r->unitLock);
        s = createUnit(r, client);
    }
    if (s == 0) {
        s = plat::addDevicePropertyListener(device, 0, true, kAudioDevicePropertyNominalSampleRate,
                                            AudioRecordSampleRateListener, r);
        r->listening = s == 0;
    }
    return s;
}

OSStatus AudioRecordSetCallback(AudioRecord *record, AudioRecordFormatProc callback, void *refCon)
{
    if (!record)
        return kOVLAudioGenericErr;
    record->formatCallback = callback;
    record->formatRefCon = refCon;
    return 0;
}

OSStatus AudioRecordStart(AudioRecord *record)
{
    if (!record)
        return kAudioParamError;
    // Outside the unit lock, which the rate listener takes: the switch waits on the server.
    if (record->dataSource && !record->running)
        selectDataSource(record->device, record->dataSource);
    std::lock_guard<std::mutex> g(record->unitLock);
    if (record->running)
        return 0;
    if (!record->unit)
        return kAudioHardwareNotRunningError;
    // Running before the stream starts, so that the first block is not lost.
    record->running = true;
    OSStatus s = plat::ioStreamStart(record->unit);
    if (s != 0)
        record->running = false;
    return s;
}

OSStatus AudioRecordStop(AudioRecord *record)
{
    if (!record)
        return kAudioParamError;
    std::lock_guard<std::mutex> g(record->unitLock);
    if (!record->running)
        return 0;
    OSStatus s = record->unit ? plat::ioStreamStop(record->unit) : 0;
    record->running = false;
    return s;
}

bool AudioRecordIsRunning(AudioRecord *record) { return record && record->running; }

AudioDeviceID AudioRecordGetDevice(AudioRecord *record) { return record ? record->device : 0; }

OSStatus AudioRecordDispose(AudioRecord **record)
{
    if (!record || !*record)
        return 0;
    AudioRecord *r = *record;
    OSStatus first = 0;
    if (r->listening) {
        // After this the rate listener is not running and never runs again for this record.
        first = plat::removeDevicePropertyListener(r->device, 0, true,
                                                   kAudioDevicePropertyNominalSampleRate,
                                                   AudioRecordSampleRateListener, r);
        r->listening = false;
    }
    // The stream is always closed: its I/O thread must not outlive the record.
    if (r->unit) {
        if (r->running) {
            OSStatus s = plat::ioStreamStop(r->unit);
            if (!first)
                first = s;
        }
        OSStatus s = plat::ioStreamDispose(r->unit);
        if (!first)
            first = s;
        r->unit = nullptr;
    }
    r->running = false;
    OVLFreeAudioBufferList(r->bufferList);
    delete r;
    *record = nullptr;
    return first;
}

// Runs on the device's I/O thread.
OSStatus AudioRecordInputProc(void *refCon, uint32_t *, const AudioTimeStamp *time, uint32_t,
                              uint32_t frames, AudioBufferList *)
{
    auto *r = static_cast<AudioRecord *>(refCon);
    AudioBufferList *list = r->bufferList;
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = kAudioRecordBufferBytes;
    if (OSStatus s = plat::ioStreamRender(r->unit, frames, list))
        return s;
    const uint32_t rendered =
        list->mBuffers[0].mDataByteSize / std::max<uint32_t>(r->format.mBytesPerFrame, 1);
    if (r->dataCallback && r->running) {
        uint32_t flags = 0;
        r->dataCallback(r->dataRefCon, &flags, time, 1, rendered, list);
    }
    return 0;
}

// Runs on the device layer's notification thread.
OSStatus AudioRecordSampleRateListener(AudioDeviceID device, uint32_t, bool, uint32_t,
                                       void *clientData)
{
    auto *r = static_cast<AudioRecord *>(clientData);
    double rate = 0;
    if (OSStatus s = plat::deviceNominalSampleRate(device, rate))
        return s;
    AudioStreamBasicDescription oldFormat, newFormat;
    OSStatus stopStatus = 0;
    {
        std::lock_guard<std::mutex> g(r->unitLock);
        oldFormat = r->unitFormat;
        if (rate == oldFormat.mSampleRate)
            return 0;
        const bool wasRunning = r->running;
        if (r->unit) {
            if (wasRunning)
                stopStatus = plat::ioStreamStop(r->unit);
            plat::ioStreamDispose(r->unit);
            r->unit = nullptr;
        }
        newFormat = oldFormat;
        newFormat.mSampleRate = rate;
        // A failure leaves the record without a stream: no data until it is disposed.
        if (createUnit(r, newFormat) == 0 && wasRunning)
            plat::ioStreamStart(r->unit);
    }
    if (r->formatCallback)
        r->formatCallback(r, r->formatRefCon, oldFormat, newFormat);
    return stopStatus;
}
