/*
 * Converts stereo float samples between separate and interleaved buffers, and answers device
 * questions by asking the plat layer afresh on each call, with nothing cached. The device lists
 * for both directions come from copyDevices, which keeps the devices that pass the same stream
 * test as the has-input and has-output queries. Reading and setting the volume both start from the
 * input channel count and then walk the channels from 0. The device functions accept null for
 * results the caller does not want.
 */
#include "AudioUtil.h"

#include "OVLAudioBuffers.h"

#include <cstdio>

OSStatus AudioUtilInterleave(const float *left, const float *right, uint32_t bytesPerChannel,
                             float *out)
{
    // The size covers one channel of 4-byte floats: 4096 bytes give 1024 samples per side, and out
    // must hold 8192 bytes. Bytes beyond a whole sample are ignored.
    const uint32_t n = bytesPerChannel / 4;
    for (uint32_t i = 0; i < n; ++i) {
        // out must not overlap the inputs: with out equal to left, the first pass would overwrite
        // left[1] before it is read.
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return 0;
}

OSStatus AudioUtilDeinterleave(const float *in, uint32_t bytes, float *left, float *right)
{
    // A stereo frame is two 4-byte floats: 20 bytes would split the third frame and are refused,
    // while 24 give three samples per side.
    if (bytes % 8 != 0)
        return kOVLAudioGenericErr;
    const uint32_t n = bytes / 8;
    for (uint32_t i = 0; i < n; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
    return 0;
}

// ---- Devices ----------------------------------------------------------------------------------

OSStatus AudioUtilDeviceForUID(const QString &uid, AudioDeviceID *device)
{
    // Only a null string is skipped here; an empty but non-null one still goes to the lookup.
    if (uid.isNull() || !device)
        return 0;
    AudioDeviceID d = 0;
    OSStatus s = plat::deviceForUID(uid, d);
    *device = s == 0 ? d : 0;
    return s;
}

OSStatus AudioUtilDeviceInputChannelCount(AudioDeviceID device, uint32_t *count)
{
    AudioStreamBasicDescription f{};
    OSStatus s = plat::deviceStreamFormat(device, true, f);
    if (s == 0 && count)
        *count = f.mChannelsPerFrame;
    return s;
}

OSStatus AudioUtilCopyDataSources(const QString &uid, bool isInput, QStringList *names,
                                  std::vector<uint32_t> *ids, uint32_t *count)
{
    QStringList found;
    std::vector<uint32_t> sources;
    AudioDeviceID device = 0;
    OSStatus s = plat::deviceForUID(uid, device);
    if (s == 0)
        s = plat::deviceDataSources(device, isInput, sources);
    // A failed lookup or query must not leave partial identifiers behind, since the results below
    // are stored whatever the status.
    if (s != 0)
        sources.clear();
    for (uint32_t id : sources) {
        QString name;
        s = plat::deviceDataSourceName(device, isInput, id, name);
        // The first unreadable name ends the loop, so names can be shorter than identifiers: with
        // three sources and a failure on the second, one name, three identifiers and that error
        // are returned. The names read so far still match the identifiers by index.
        if (s != 0)
            break;
        found << name;
    }
    if (names)
        *names = found;
    // The count has to be taken before the identifiers are moved out below, which would leave the
    // vector without them.
    if (count)
        *count = uint32_t(sources.size());
    if (ids)
        *ids = std::move(sources);
    return s;
}

namespace {
// A device whose stream count cannot be read is treated as having none, so copyDevices skips it
// instead of failing.
bool hasStreams(AudioDeviceID device, bool isInput)
{
    uint32_t n = 0;
    return plat::deviceStreamCount(device, isInput, n) == 0 && n > 0;
}

OSStatus copyDevices(bool input, QStringList *names, QStringList *uids, uint32_t *count)
{
    std::vector<AudioDeviceID> all;
    uint32_t n = 0;
    // Set first so that a failure to list the devices reports 0 rather than the caller's old
    // value.
    if (count)
        *count = 0;
    OSStatus s = plat::audioDevices(all);
    if (s != 0)
        return s;
    QStringList nameList, uidList;
    for (AudioDeviceID d : all) {
        if (!hasStreams(d, input))
            continue;
        QString name, uid;
        s = plat::deviceName(d, name);
        if (s == 0)
            s = plat::deviceUID(d, uid);
        // One device without a readable name or UID ends the whole listing: if the third matching
        // device fails, the count is 2 and the caller's lists stay untouched.
        if (s != 0) {
            if (count)
                *count = n;
            return s;
        }
        nameList << name;
        uidList << uid;
        ++n;
    }
    if (names)
        *names = nameList;
    if (uids)
        *uids = uidList;
    if (count)
        *count = n;
    return 0;
}
} // namespace

bool AudioUtilDeviceHasInput(AudioDeviceID device) { return hasStreams(device, true); }
bool AudioUtilDeviceHasOutput(AudioDeviceID device) { return hasStreams(device, false); }

OSStatus AudioUtilCopyInputDevices(QStringList *names, QStringList *uids, uint32_t *count)
{
    return copyDevices(true, names, uids, count);
}

OSStatus AudioUtilCopyOutputDevices(QStringList *names, QStringList *uids, uint32_t *count)
{
    return copyDevices(false, names, uids, count);
}

OSStatus AudioUtilDeviceName(AudioDeviceID device, QString *name)
{
    QString n;
    // The caller's string is written only on success, so a failure leaves its old value.
    OSStatus s = plat::deviceName(device, n);
    if (s == 0 && name)
        *name = n;
    return s;
}

OSStatus AudioUtilDefaultInputDevice(AudioDeviceID *device)
{
    AudioDeviceID d = 0;
    OSStatus s = plat::defaultInputDevice(d);
    if (s == 0 && device)
        *device = d;
    return s;
}

OSStatus AudioUtilDefaultOutputDevice(AudioDeviceID *device)
{
    AudioDeviceID d = 0;
    OSStatus s = plat::defaultOutputDevice(d);
    if (s == 0 && device)
        *device = d;
    return s;
}

bool AudioUtilDeviceHasVolume(AudioDeviceID device)
{
    uint32_t streams = 0;
    if (plat::deviceStreamCount(device, true, streams) != 0)
        return false;
    for (uint32_t ch = 0; ch <= streams; ++ch) {
        bool settable = false;
        if (plat::deviceVolumeSettable(device, ch, true, settable) == 0 && settable)
            return true;
    }
    return false;
}

OSStatus AudioUtilGetVolume(AudioDeviceID device, float *minimum, float *maximum)
{
    uint32_t n = 0;
    OSStatus s = AudioUtilDeviceInputChannelCount(device, &n);
    if (s != 0)
        return s;
    // Channel 0 is tried before the numbered ones, even when the device reports no channels. The
    // first channel with a readable range answers for the device; if none has one, the last error
    // is returned.
    for (uint32_t ch = 0; ch <= n; ++ch) {
        float lo = 0, hi = 0;
        s = plat::deviceVolumeRangeDecibels(device, ch, true, lo, hi);
        if (s == 0) {
            if (minimum)
                *minimum = lo;
            if (maximum)
                *maximum = hi;
            return 0;
        }
    }
    return s;
}

OSStatus AudioUtilSetVolume(AudioDeviceID device, float value, bool scaled)
{
    uint32_t n = 0;
    OSStatus s = AudioUtilDeviceInputChannelCount(device, &n);
    if (s != 0)
        return s;
    for (uint32_t ch = 0; ch <= n; ++ch) {
        float lo = 0, hi = 0;
        s = plat::deviceVolumeRangeDecibels(device, ch, true, lo, hi);
        if (s != 0)
            continue;
        // The fraction is applied to each channel's own range: with -60 to 0 dB, 0.5 gives -30 dB.
        // The value is not clamped here, so the caller keeps it within 0 to 1.
        const float v = scaled ? lo + (hi - lo) * value : value;
        bool settable = false;
        s = plat::deviceVolumeSettable(device, ch, true, settable);
        if (s == 0 && settable)
            s = plat::setDeviceVolumeDecibels(device, ch, true, v);
    }
    return s;
}

void AudioUtilDumpFormats(const AudioStreamBasicDescription *desc)
{
    static const char *kSeparator = "- - - - - - - - - - - - - - - - - - - -\n";
    if (!desc) {
        std::fprintf(stderr, "Can't print a NULL desc!\n");
        return;
    }
    // The identifier is split from its high byte down, so 0x6C70636D prints as "lpcm". The array
    // has no terminating zero, which is why the print below limits the length to 4.
    const char id[4] = {char(desc->mFormatID >> 24), char(desc->mFormatID >> 16),
                        char(desc->mFormatID >> 8), char(desc->mFormatID)};
    std::fprintf(stderr, "%s", kSeparator);
    std::fprintf(stderr, "  Sample Rate:%f\n", desc->mSampleRate);
    std::fprintf(stderr, "  Format ID:%.*s\n", 4, id);
    // The casts here and below make each argument match the long that its format specifier
    // expects.
    std::fprintf(stderr, "  Format Flags:%lX\n", static_cast<unsigned long>(desc->mFormatFlags));
    std::fprintf(stderr, "  Bytes per Packet:%ld\n", static_cast<long>(desc->mBytesPerPacket));
    std::fprintf(stderr, "  Frames per Packet:%ld\n", static_cast<long>(desc->mFramesPerPacket));
    std::fprintf(stderr, "  Bytes per Frame:%ld\n", static_cast<long>(desc->mBytesPerFrame));
    std::fprintf(stderr, "  Channels per Frame:%ld\n", static_cast<long>(desc->mChannelsPerFrame));
    std::fprintf(stderr, "  Bits per Channel:%ld\n", static_cast<long>(desc->mBitsPerChannel));
    std::fprintf(stderr, "  Reserved: %ld\n", static_cast<long>(desc->mReserved));
    std::fprintf(stderr, "%s", kSeparator);
}
