/*
 * Captures system audio from a kernel audio service through a ring buffer shared with it. Open
 * finds the service, describes what to capture, maps the ring and control block and allocates a
 * staging buffer; StartThread then runs a consumer that sleeps until enough audio has gathered,
 * converts chunks into staging and hands each block to a callback or a record writer. Positions
 * are pairs of cycle and frame offset, read without locks from the control block and checked again
 * after each copy. A nonzero status ends the consumer, and the destructor stops the thread before
 * it releases the memory.
 */
#include "AVCaptureQuavix.h"

#include "AudioCaptureService.h"
#include "AudioHardware.h"
#include "FourCC.h"
#include "HostTime.h"
#include "IOService.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The three sample formats convertSamples can write: 16-bit little-endian, 16-bit big-endian and
// 32-bit float.
constexpr uint32_t kCodeSowt = plat::fourcc("sowt");
constexpr uint32_t kCodeTwos = plat::fourcc("twos");
constexpr uint32_t kCodeFl32 = plat::fourcc("fl32");

// Gives 0 for an unknown code, which makes every size computed from it 0; Deliver guards its
// division for that case.
uint32_t bytesPerSample(uint32_t code)
{
    return code == kCodeFl32 ? 4 : (code == kCodeSowt || code == kCodeTwos) ? 2 : 0;
}

size_t pageRound(size_t n)
{
    // Rounds up to whole pages: with 4096-byte pages 5000 becomes 8192, 4096 stays 4096 and 0
    // stays 0.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

void *allocatePages(size_t size)
{
    // Populated here, at open: otherwise the service's writer takes a page fault on each first
    // touch of the ring during the first pass of every capture.
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null; callers test for null, so it is
    // translated here.
    return p == MAP_FAILED ? nullptr : p;
}

// Position a is before position b (cycles compared modulo 2^32).
bool before(uint32_t ca, uint32_t oa, uint32_t cb, uint32_t ob)
{
    // The signed difference keeps the order right when the cycle counter wraps: for ca =
    // 0xFFFFFFFF and cb = 0 the difference is -1, so a is before b. Equal positions are not before
    // each other. The result only holds while the two cycles are less than 2^31 apart.
    return ca == cb ? oa < ob : int32_t(ca - cb) < 0;
}

// Float to 16-bit with saturation: samples beyond full scale stop at the limits instead of
// wrapping around (truncation toward zero as before).
inline int16_t toInt16(float s)
{
    // 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.5, cut to 16383. The limits are
    // tested before the cast because converting an out-of-range float to an integer is undefined
    // in C++.
    const float v = s * 32767.0f;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    // NaN fails both comparisons above and would reach the cast, which is undefined for it too.
    if (!(v == v)) // NaN
        return 0;
    return int16_t(v);
}

// One chunk of the ring's floats into the session's sample format. Runs on the consumer thread.
inline void convertSamples(const float *src, uint8_t *dst, uint32_t samples, uint32_t code)
{
    // Samples are in host order, so sowt is stored as it comes and twos is byte-swapped: 0x1234
    // lies in memory as 12 34. Floats are copied unchanged, without the clipping of the integer
    // formats. With any other code dst is left untouched.
    if (code == kCodeSowt) {
        auto *out = reinterpret_cast<int16_t *>(dst);
        for (uint32_t i = 0; i < samples; ++i)
            out[i] = toInt16(src[i]);
    } else if (code == kCodeTwos) {
        auto *out = reinterpret_cast<uint16_t *>(dst);
        for (uint32_t i = 0; i < samples; ++i)
            out[i] = __builtin_bswap16(uint16_t(toInt16(src[i])));
    } else if (code == kCodeFl32) {
        std::memcpy(dst, src, size_t(samples) * sizeof(float));
    }
}

} // namespace

// ---- thread policies --------------------------------------------------------------------

int32_t AVCaptureSetRoundRobinPolicy()
{
    // Low real-time priority: above every ordinary thread, below the sound server's own threads.
    sched_param p{};
    // On Linux the lowest SCHED_RR priority is 1, so this asks for 10; the min keeps the value
    // valid where the range is narrower. The call acts on the calling thread and returns an error
    // number directly, not through errno.
    p.sched_priority = std::min(sched_get_priority_min(SCHED_RR) + 9, sched_get_priority_max(SCHED_RR));
    return pthread_setschedparam(pthread_self(), SCHED_RR, &p);
}

int32_t AVCaptureSetStandardPolicy()
{
    sched_param p{};
    // SCHED_OTHER accepts no static priority but 0.
    p.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
}

int32_t AVCaptureSetTimeConstraintPolicy()
{
    // Laid out as the kernel's sched_attr, with the size first so that the kernel knows how much
    // of it is filled in. The times are nanoseconds: 25 ms of run time in each period of 50 ms,
    // half of one CPU. The kernel requires runtime <= deadline <= period.
    struct SchedAttr {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{sizeof(SchedAttr), 6 /* SCHED_DEADLINE */, 0, 0, 0, 25000000, 50000000, 50000000};
    // Thread id 0 means the calling thread. The raw system call returns -1 on failure, so the
    // error code has to come from errno.
    if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0)
        return errno;
    return 0;
}

// ---- creation ---------------------------------------------------------------------------

int32_t AVCaptureQuavix::CreateForCallback(AVCaptureQuavix **out, AVCaptureAudioProc callback,
                                           void *const *refconSlot, CaptureStreamRecord *stream,
                                           const QStringList *devices,
                                           const QVariantList *processes,
                                           const int32_t *ownerFlags, bool requireNewProtocol,
                                           const QStringList *applications)
{
    *out = nullptr;
    // Held by the unique_ptr until Open has succeeded: on an error the destructor releases
    // whatever Open had already mapped, and the caller's pointer stays null.
    std::unique_ptr<AVCaptureQuavix> q(new AVCaptureQuavix);
    q->callback = callback;
    // refconSlot, stream and ownerFlags are kept as pointers and read again while the consumer
    // runs, so what they point to must outlive this object. They are set before Open because Open
    // already reads the stream's description and the owner's flags.
    q->refconSlot = refconSlot;
    q->stream = stream;
    q->ownerFlags = ownerFlags;
    q->requireNewProtocol = requireNewProtocol;
    int32_t err = q->Open(devices, processes, applications);
    if (err)
        return err;
    *out = q.release();
    return 0;
}

int32_t AVCaptureQuavix::CreateForStore(AVCaptureQuavix **out, void *const *refconSlot,
                                        AVCaptureStore *store, CaptureStreamRecord *stream,
                                        AVCaptureIndex *index, const QStringList *devices,
                                        const QVariantList *processes, const int32_t *ownerFlags,
                                        bool requireNewProtocol, AVCaptureAudioRecordWriter writer,
                                        const QStringList *applications)
{
    *out = nullptr;
    // Both are needed here, since Deliver has no callback to fall back on in this mode. The index
    // is not checked and is passed to the writer as given.
    if (!store || !writer)
        return kAVCaptureParamErr;
    std::unique_ptr<AVCaptureQuavix> q(new AVCaptureQuavix);
    q->refconSlot = refconSlot;
    q->store = store;
    q->index = index;
    q->stream = stream;
    // Deliver uses the writer only when no callback is set, and this path leaves the callback
    // unset.
    q->recordWriter = writer;
    q->ownerFlags = ownerFlags;
    q->requireNewProtocol = requireNewProtocol;
    int32_t err = q->Open(devices, processes, applications);
    if (err)
        return err;
    *out = q.release();
    return 0;
}

bool AVCaptureQuavix::SampleFormatFor(const AudioStreamBasicDescription *d, uint32_t *outCode)
{
    // Only packed, interleaved, mono or stereo linear PCM with one frame per packet passes. The
    // channel test also keeps the division below from dividing by zero.
    if (!(d->mSampleRate > 0) || d->mFormatID != kAudioFormatLinearPCM ||
        !(d->mFormatFlags & kAudioFormatFlagIsPacked) ||
        (d->mFormatFlags & (kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonMixable |
                            kAudioFormatFlagIsNonInterleaved)) ||
        (d->mChannelsPerFrame != 1 && d->mChannelsPerFrame != 2) || d->mFramesPerPacket != 1 ||
        d->mBytesPerPacket != d->mBytesPerFrame)
        return false;
    // For 16-bit stereo, 4 bytes per frame over 2 channels gives 2, which must agree with the 16
    // bits per channel checked below.
    const uint32_t perChannel = d->mBytesPerFrame / d->mChannelsPerFrame;
    if (d->mFormatFlags & kAudioFormatFlagIsFloat) {
        *outCode = kCodeFl32;
        // The code has been written before this verdict, so it means something only when the
        // method returns true.
        return !(d->mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger)) &&
               perChannel == 4 && d->mBitsPerChannel == 32;
    }
    if (d->mFormatFlags & kAudioFormatFlagIsSignedInteger) {
        *outCode = (d->mFormatFlags & kAudioFormatFlagIsBigEndian) ? kCodeTwos : kCodeSowt;
        return perChannel == 2 && d->mBitsPerChannel == 16;
    }
    return false;
}

namespace {

// The sample code of the format the service's floats are converted into; 0 when the session's
// format is none the consumer writes.
uint32_t outputSampleCode(const AudioStreamBasicDescription &d)
{
    // Looks at the layout and the flags alone; the width of a sample is judged in SampleFormatFor.
    // Anything not marked as float is given one of the two 16-bit codes.
    const uint32_t f = d.mFormatFlags;
    if (d.mSampleRate > 0 && d.mFormatID == kAudioFormatLinearPCM && (f & kAudioFormatFlagIsPacked) &&
        !(f & (kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonMixable |
               kAudioFormatFlagIsNonInterleaved)) &&
        (d.mChannelsPerFrame == 1 || d.mChannelsPerFrame == 2) && d.mFramesPerPacket == 1 &&
        d.mBytesPerPacket == d.mBytesPerFrame)
        return (f & kAudioFormatFlagIsFloat) ? kCodeFl32 : (f & kAudioFormatFlagIsBigEndian) ? kCodeTwos : kCodeSowt;
    return 0;
}

// The devices given, or the default output and system output devices.
QStringList captureDeviceUIDs(const QStringList *devices)
{
    // A list from the caller is used as it is, even when empty, in which case Open fails with
    // kAVCaptureNoDeviceErr.
    QStringList deviceUIDs;
    if (devices) {
        deviceUIDs = *devices;
    } else {
        AudioDeviceID output = 0, systemOutput = 0;
        QString uid;
        // A query that fails or finds no device just leaves that device out. The two defaults are
        // often the same device, so the second is added only if its UID is not yet in the list.
        if (plat::defaultOutputDevice(output) == 0 && output &&
            plat::deviceUID(output, uid) == 0)
            deviceUIDs.append(uid);
        if (plat::defaultSystemOutputDevice(systemOutput) == 0 && systemOutput &&
            plat::deviceUID(systemOutput, uid) == 0 && !deviceUIDs.contains(uid))
            deviceUIDs.append(uid);
    }
    return deviceUIDs;
}

// Protocol 2+: each device with its preferred stereo pair where it has one.
QVariantList deviceArrayFor(const QStringList &deviceUIDs, int32_t protocolVersion)
{
    // An entry is either the bare UID or a list of UID, left and right channel. The system counts
    // channels from 1 and the service is given them from 0: a pair of 1 and 2 is sent as 0 and 1.
    // A channel of 0 means there is no pair, and the bare UID is sent.
    QVariantList deviceArray;
    for (const QString &uid : deviceUIDs) {
        AudioDeviceID device = 0;
        uint32_t stereo[2] = {0, 0};
        if (protocolVersion >= 2 && plat::deviceForUID(uid, device) == 0 && device &&
            plat::devicePreferredStereoChannels(device, false, stereo) == 0 && stereo[0] && stereo[1])
            deviceArray.append(
                QVariant(QVariantList{uid, int32_t(stereo[0] - 1), int32_t(stereo[1] - 1)}));
        else
            deviceArray.append(uid);
    }
    return deviceArray;
}

// What to capture: the rate as whole and fraction (packed in one number before protocol 2), the
// channels, the devices, the processes and applications (an empty list counts as none) and,
// from protocol 2, that the capture waits for the start: made ahead, it hears nothing before.
QVariantMap captureProperties(const AudioStreamBasicDescription &d, int32_t protocolVersion,
                              const QVariantList &deviceArray, const QVariantList *processes,
                              const QStringList *applications)
{
    const double rate = d.mSampleRate;
    const double clamped = std::clamp(rate, 0.0, 4294967295.0);
    const uint32_t whole = uint32_t(clamped);
    // The part after the point in units of 2^-32: a rate of 22050.5 gives whole 22050 and fraction
    // 0x80000000. Before protocol 2 these are packed as 16.16, here 0x56228000, which keeps only
    // the upper half of the fraction.
    const uint32_t fraction = rate > 0 ? uint32_t(std::fmod(rate, 1.0) * 4294967296.0) : 0;
    QVariantMap props;
    if (protocolVersion < 2)
        props.insert(QStringLiteral("IOAudioSampleRate"),
                     int32_t((whole << 16) | (fraction >> 16)));
    else
        props.insert(QStringLiteral("IOAudioSampleRate"),
                     QVariantList{int32_t(whole), int32_t(fraction)});
    props.insert(QStringLiteral("IOAudioNumChannels"), int32_t(d.mChannelsPerFrame));
    props.insert(QStringLiteral("IOAudioDevices"), deviceArray);
    if (processes && !processes->isEmpty())
        props.insert(QStringLiteral("IOAudioProcesses"), *processes);
    if (applications && !applications->isEmpty())
        props.insert(QStringLiteral("IOAudioApplications"), QVariant(*applications).toList());
    // StartThread releases this hold with the run call, which it makes under the same version
    // condition; the two must change together.
    if (protocolVersion >= 2)
        props.insert(QStringLiteral("IOAudioHeld"), true);
    return props;
}

} // namespace

int32_t AVCaptureQuavix::Open(const QStringList *devices, const QVariantList *processes,
                              const QStringList *applications)
{
    // When the format is not one the consumer writes, sampleCode keeps the value it already had.
    if (const uint32_t code = outputSampleCode(stream->description))
        sampleCode = code;
    const QStringList deviceUIDs = captureDeviceUIDs(devices);
    if (deviceUIDs.isEmpty())
        return kAVCaptureNoDeviceErr;

    // The service and its protocol version.
    const auto services = plat::IORegistry::shared().matching(plat::kAudioCaptureServiceClass);
    if (services.empty())
        return kAVCaptureNoDriverErr;
    const std::shared_ptr<plat::IOService> service = services.front();
    bool versionOK = false;
    const int version = service->property(QStringLiteral("version")).toInt(&versionOK);
    // A version that is missing, unreadable or not above 1 leaves protocolVersion at its initial
    // value; requireNewProtocol turns that case into an error before any connection is opened.
    if (versionOK && version > 1)
        protocolVersion = version;
    if (requireNewProtocol && !(versionOK && version > 1))
        return kAVCaptureNoDriverErr;
    const QVariantList deviceArray = deviceArrayFor(deviceUIDs, protocolVersion);

    // Connection, then the kernel symbols the service asks for.
    int32_t err = plat::ioServiceOpen(service, 0, &connection);
    if (err) {
        connection = 0;
        return err;
    }
    // Closes the connection and clears it, so that the destructor does not close it a second time.
    // Memory mapped so far stays in the members and is unmapped by the destructor.
    auto fail = [this](int32_t e) {
        plat::ioServiceClose(connection);
        connection = 0;
        return e;
    };
    if (protocolVersion >= 2 && (err = ResolveKernelSymbols(0)))
        return fail(err);
    if ((err = plat::ioConnectSetProperties(
             connection, captureProperties(stream->description, protocolVersion, deviceArray, processes, applications))))
        return fail(err);
    uint32_t ringChannels = 0, chunkFrames = 0;
    if ((err = MapBuffers(&ringChannels, &chunkFrames)))
        return fail(err);
    // Must follow MapBuffers: the staging size is computed from the geometry the service has
    // written into the control block.
    if ((err = AllocateStaging(ringChannels, chunkFrames)))
        return fail(err);
    return 0;
}

// Asks the service for the sizes of the ring and the control block, makes them and hands them
// over; the geometry the service then writes is checked against them.
int32_t AVCaptureQuavix::MapBuffers(uint32_t *ringChannelsOut, uint32_t *chunkFramesOut)
{
    uint64_t sizes[2] = {0, 0};
    uint32_t sizeCount = 2;
    if (int32_t err = plat::ioConnectCallScalarMethod(connection, plat::kAudioCaptureSelectorBufferSizes,
                                                      nullptr, 0, sizes, &sizeCount))
        return err;
    // The control block must reach at least past the 32-bit service status, which the consumer
    // polls, and the ring must not be empty.
    if (sizeCount < 2 || sizes[1] < plat::kCaptureControlServiceStatus + 4 || !sizes[0])
        return kAVCaptureParamErr;
    ringSize = size_t(sizes[0]);
    controlSize = size_t(sizes[1]);
    ringAddress = allocatePages(ringSize);
    if (!ringAddress)
        return kAVCaptureMemFullErr;
    controlAddress = allocatePages(controlSize);
    if (!controlAddress)
        return kAVCaptureMemFullErr;
    // Argument order is ring size, ring address, control size, control address. The geometry can
    // be read only after this call, because the service fills it in through the mapping.
    const uint64_t map[4] = {ringSize, uint64_t(uintptr_t(ringAddress)), controlSize,
                             uint64_t(uintptr_t(controlAddress))};
    if (int32_t err = plat::ioConnectCallScalarMethod(connection, plat::kAudioCaptureSelectorMapBuffers,
                                                      map, 4, nullptr, nullptr))
        return err;

    // The service's geometry must fit the memory it asked for: a chunk copy never leaves the
    // ring, and whole chunks fill the ring.
    const uint32_t ringChannels = Control32(plat::kCaptureControlChannels);
    const uint32_t ringFrames = Control32(plat::kCaptureControlRingFrames);
    const uint32_t chunkFrames = Control32(plat::kCaptureControlChunkFrames);
    // The product is taken in 64 bits so that large counts cannot wrap and pass. As an example,
    // 4096 frames of 2 channels need 4096 * 2 * 4 = 32768 bytes of ring. A chunk duration of zero
    // is refused because the consumer's threshold is a multiple of it, and at zero the consumer
    // would never sleep.
    if (!ringChannels || !chunkFrames || ringFrames < chunkFrames || ringFrames % chunkFrames ||
        uint64_t(ringFrames) * ringChannels * sizeof(float) > ringSize ||
        !Control64(plat::kCaptureControlChunkNanos))
        return kAVCaptureParamErr;
    *ringChannelsOut = ringChannels;
    *chunkFramesOut = chunkFrames;
    return 0;
}

// The staging buffer the consumer converts into: at least one chunk, so a chunk always fits.
int32_t AVCaptureQuavix::AllocateStaging(uint32_t ringChannels, uint32_t chunkFrames)
{
    // Before protocol 2 the block size is the upper 16 bits of a shared word.
    uint32_t frames = protocolVersion >= 2 ? Control32(plat::kCaptureControlBlockFrames)
                                           : Control32(plat::kCaptureControlLegacyBlockWord) >> 16;
    frames = std::max(frames, chunkFrames);
    // Rounding up to pages can make room for more than the block asked for: 1000 frames of 16-bit
    // stereo are 4000 bytes, rounded to 4096 with 4 KiB pages, which holds two chunks of 512
    // frames. Drain fills by outSize, so it then delivers 1024 frames at once.
    outSize = uint32_t(pageRound(size_t(frames) * bytesPerSample(sampleCode) * ringChannels));
    // Bit 0 of the owner's flags skips the locking. Without it a refused mlock, for instance
    // through the locked-memory limit, makes Open fail.
    if (outSize) {
        outBuffer = allocatePages(outSize);
        if (!outBuffer)
            return kAVCaptureMemFullErr;
        // Wired, so the consumer never faults on it.
        if (!(*ownerFlags & 1) && mlock(outBuffer, outSize) != 0)
            return errno;
    }
    return 0;
}

int32_t AVCaptureQuavix::ResolveKernelSymbols(uint32_t systemVersion)
{
    uint64_t in = systemVersion;
    uint32_t size = 0;
    size_t sizeBytes = sizeof size;
    // Asked twice with the same selector: first for the length of the list, then for the list
    // itself. A length of 0 means the service needs no symbols, and Open goes on.
    int32_t err = plat::ioConnectCallMethod(connection, plat::kAudioCaptureSelectorSymbolList, &in,
                                            1, nullptr, 0, nullptr, nullptr, &size, &sizeBytes);
    if (err)
        return err;
    if (size == 0)
        return 0;
    // The length comes from the service, so the allocation is capped at 1 MiB.
    std::vector<char> list(std::min<uint32_t>(size, 1u << 20));
    size_t listBytes = list.size();
    if ((err = plat::ioConnectCallMethod(connection, plat::kAudioCaptureSelectorSymbolList, &in, 1,
                                         nullptr, 0, nullptr, nullptr, list.data(), &listBytes)))
        return err;
    if (listBytes == 0 || list[0] == '\0')
        return 0;
    // There is no kernel image to look symbols up in on this system.
    return kAVCaptureServiceNotFoundErr;
}

AVCaptureQuavix::~AVCaptureQuavix()
{
    // The consumer reads the ring and the control block and writes the staging buffer, so it must
    // have ended before any of them goes. The connection is closed before the unmapping because
    // the service was given these addresses.
    StopThread();
    if (connection) {
        plat::ioServiceClose(connection);
        connection = 0;
    }
    if (ringAddress)
        munmap(ringAddress, ringSize);
    if (controlAddress)
        munmap(controlAddress, controlSize);
    if (outBuffer)
        munmap(outBuffer, outSize);
}

int32_t AVCaptureQuavix::SetSystemAudioAudible(uint32_t audible)
{
    if (protocolVersion < 2)
        return int32_t(audible);
    const uint64_t in = audible;
    return plat::ioConnectCallScalarMethod(connection, plat::kAudioCaptureSelectorAudible, &in, 1,
                                           nullptr, nullptr);
}

int32_t AVCaptureQuavix::Status() const
{
    // Pairs with the release stores of the consumer thread. The value is 0 while the loop runs
    // normally, and a failure stays readable after the thread has ended, until the next start
    // clears it.
    return __atomic_load_n(&status, __ATOMIC_ACQUIRE);
}

// ---- shared memory ----------------------------------------------------------------------

uint32_t AVCaptureQuavix::Control32(size_t offset) const
{
    // The offset is in bytes and must be aligned and inside the control block. The service changes
    // these words while we read, and acquire ordering keeps successive loads in program order,
    // which the repeated reads in ReadPositions depend on.
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(
                               static_cast<const uint8_t *>(controlAddress) + offset),
                           __ATOMIC_ACQUIRE);
}

uint64_t AVCaptureQuavix::Control64(size_t offset) const
{
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(
                               static_cast<const uint8_t *>(controlAddress) + offset),
                           __ATOMIC_ACQUIRE);
}

uint64_t AVCaptureQuavix::Distance(uint32_t ca, uint32_t oa, uint32_t cb, uint32_t ob) const
{
    // The result is the absolute distance, whichever position comes first. With a ring of 4096
    // frames, from cycle 3 offset 4000 to cycle 4 offset 96 it is 4096 + 96 - 4000 = 192 frames,
    // times the duration of a frame.
    const uint64_t frameNanos = Control64(plat::kCaptureControlFrameNanos);
    if (ca == cb)
        return uint64_t(oa > ob ? oa - ob : ob - oa) * frameNanos;
    if (before(cb, ob, ca, oa)) {
        std::swap(ca, cb);
        std::swap(oa, ob);
    }
    // Whole cycles between them, then the offsets within: frames apart, in nanoseconds.
    const int64_t frames = int64_t(uint32_t(cb - ca)) * Control32(plat::kCaptureControlRingFrames) +
                           int64_t(ob) - int64_t(oa);
    return uint64_t(frames) * frameNanos;
}

void AVCaptureQuavix::ReadPositions(uint32_t *wc, uint32_t *wo, uint32_t *tc, uint32_t *to) const
{
    for (;;) {
        uint32_t c1, o, c2;
        // Reading the cycle on both sides of the offset rejects a pair torn by the writer wrapping
        // round in between.
        do {
            c1 = Control32(plat::kCaptureControlWriteCycle);
            o = Control32(plat::kCaptureControlWriteOffset);
            c2 = Control32(plat::kCaptureControlWriteCycle);
        } while (c1 != c2);
        const uint32_t t = Control32(plat::kCaptureControlTailOffset);
        // Equal offsets are never taken as a valid state, so the loop sleeps for a microsecond and
        // reads everything again.
        if (t == o) {
            // The writer is between moving its write position and its tail.
            const timespec ts{0, 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        // Accepts the three words only if none has moved since it was read, so that head and tail
        // belong to the same moment. The tail lies in the write cycle if its offset is lower, else
        // in the one before: with the writer at cycle 5 offset 1024, a tail offset of 1536 is in
        // cycle 4.
        if (Control32(plat::kCaptureControlWriteCycle) != c1 ||
            Control32(plat::kCaptureControlWriteOffset) != o ||
            Control32(plat::kCaptureControlTailOffset) != t)
            continue;
        *wc = c1;
        *wo = o;
        *to = t;
        *tc = t < o ? c1 : c1 - 1;
        return;
    }
}

// ---- consumer ---------------------------------------------------------------------------

void AVCaptureQuavix::StartThread()
{
    // A second call while the thread exists does nothing, so there is never more than one consumer
    // of the read position.
    if (threadExists)
        return;
    // From protocol 2 the capture was made held, and this call lets it run.
    if (protocolVersion >= 2)
        plat::ioConnectCallScalarMethod(connection, plat::kAudioCaptureSelectorRun, nullptr, 0, nullptr,
                                        nullptr);
    uint32_t c1, o, c2;
    do {
        c1 = Control32(plat::kCaptureControlWriteCycle);
        o = Control32(plat::kCaptureControlWriteOffset);
        c2 = Control32(plat::kCaptureControlWriteCycle);
    } while (c1 != c2);
    // Reading begins where the writer is now, so audio already in the ring is not delivered. This
    // is set before the thread is created, which from then on owns the read position.
    readCycle = c1;
    readOffset = o;
    if (pthread_create(&thread, nullptr, ConsumerThread, this) == 0)
        threadExists = true;
}

void AVCaptureQuavix::StopThread()
{
    if (!threadExists)
        return;
    // The word is set before the wake so that no stop is lost: a consumer already asleep is woken,
    // and one about to sleep finds the word no longer 0 and returns from the futex at once. The
    // join then waits for a running callback to finish, so this must not be called from that
    // callback.
    __atomic_store_n(&stopWord, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &stopWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    pthread_join(thread, nullptr);
    threadExists = false;
    // Cleared only after the join, so that a later StartThread does not end at once.
    __atomic_store_n(&stopWord, 0u, __ATOMIC_RELAXED);
    readCycle = 0;
    readOffset = 0;
}

void *AVCaptureQuavix::ConsumerThread(void *self)
{
    static_cast<AVCaptureQuavix *>(self)->ConsumerLoop();
    return nullptr;
}

// Runs on the capture consumer thread (real-time).
void AVCaptureQuavix::ConsumerLoop()
{
    // The result is not checked: where the policy is refused, the loop runs on with the policy it
    // has.
    AVCaptureSetRoundRobinPolicy();
    realTime = true;
    const uint64_t chunkNanos = Control64(plat::kCaptureControlChunkNanos);
    const uint32_t ringFrames = Control32(plat::kCaptureControlRingFrames);
    const uint32_t chunkFrames = Control32(plat::kCaptureControlChunkFrames);
    // How much audio must wait before a pass begins. Bit 1 of the owner's flags chooses two chunks
    // for low delay; otherwise it is a quarter of the ring, so 16384 frames in chunks of 512 give
    // 32 / 4 = 8 chunks.
    const uint64_t threshold = (*ownerFlags & 2) ? 2 * chunkNanos
                                                 : chunkNanos * ((ringFrames / chunkFrames) / 4);
    const uint64_t halfChunk = chunkNanos / 2;
    __atomic_store_n(&status, 0, __ATOMIC_RELEASE);

    lastWake = plat::hostTimeNow();
    while (!__atomic_load_n(&stopWord, __ATOMIC_ACQUIRE) && !status) {
        const uint32_t wc = Control32(plat::kCaptureControlWriteCycle);
        const uint32_t wo = Control32(plat::kCaptureControlWriteOffset);
        const uint64_t available =
            (wc == readCycle && wo == readOffset) ? 0 : Distance(readCycle, readOffset, wc, wo);
        // Goes straight back to the test after a pass, without sleeping, so a backlog larger than
        // the staging buffer is worked off in several passes.
        if (available >= threshold) {
            Drain();
            continue;
        }
        if (const int32_t serviceStatus = int32_t(Control32(plat::kCaptureControlServiceStatus))) {
            // The service stopped for good: hand on what is left, then end with its status.
            if (available)
                Drain();
            // An error the callback returned during that last pass is already in status and takes
            // precedence over the service's.
            if (!status)
                __atomic_store_n(&status, serviceStatus, __ATOMIC_RELEASE);
            break;
        }
        // Sleeps for as long as the missing audio takes to arrive, but at least half a chunk: with
        // chunks of 10 ms and 2 ms missing it waits 5 ms, which avoids a run of very short sleeps.
        const uint64_t waitNanos = std::max(halfChunk, threshold - available);
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t until = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) + waitNanos;
        // Split again into seconds and nanoseconds because the kernel rejects a tv_nsec of a full
        // second or more.
        ts.tv_sec = time_t(until / 1000000000ull);
        ts.tv_nsec = long(until % 1000000000ull);
        // A bare futex rather than a condition variable: one system call a wake-up instead of
        // two (the condition's mutex, taken back after a timeout, always wakes on unlock), and
        // this wakes about a hundred times a second. An absolute bitset wait runs on the
        // monotonic clock.
        syscall(SYS_futex, &stopWord, FUTEX_WAIT_BITSET_PRIVATE, 0u, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
        // Taken after each sleep, whether it ended by timeout or wake; LeaveRealTimeIfComputeBound
        // measures from here how long the thread has run without a break.
        lastWake = plat::hostTimeNow();
    }
}

// Runs on the capture consumer thread (real-time): one pass of gathering and delivering chunks.
void AVCaptureQuavix::LeaveRealTimeIfComputeBound()
{
    // A consumer that no longer gets to sleep would hold back ordinary threads at its real-time
    // priority, so it drops to the standard policy. realTime is set again only when the loop is
    // started anew, so the message appears at most once per run.
    if (realTime && plat::hostTimeNow() - lastWake > 1000000000ull) {
        static const char msg[] = "AudioConsumer has been compute bound for >1s, breaking the cycle...\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        AVCaptureSetStandardPolicy();
        realTime = false;
    }
}

void AVCaptureQuavix::Drain()
{
    const uint32_t channels = Control32(plat::kCaptureControlChannels);
    const uint32_t chunkFrames = Control32(plat::kCaptureControlChunkFrames);
    const uint32_t ringFrames = Control32(plat::kCaptureControlRingFrames);
    const uint64_t chunkNanos = Control64(plat::kCaptureControlChunkNanos);
    // The channel count is the ring's own, as in AllocateStaging, so the sizes of both agree.
    const uint32_t chunkBytes = chunkFrames * bytesPerSample(sampleCode) * channels;
    const uint32_t samples = chunkFrames * channels;
    uint32_t gathered = 0;
    uint64_t firstTime = 0, firstHost = 0;
    bool haveFirst = false;
    auto deliver = [&] {
        // Skips an empty pass, so the receiver is not called with zero bytes. Stream time is
        // counted in nanoseconds and passed on in microseconds; the host time goes through as
        // read.
        if (gathered)
            Deliver(outBuffer, gathered, firstTime / 1000, firstHost);
    };

    for (;;) {
        LeaveRealTimeIfComputeBound();
        uint32_t wc, wo, tc, to;
        ReadPositions(&wc, &wo, &tc, &to);
        if (before(readCycle, readOffset, tc, to)) {
            // Overrun: the writer has overtaken us. Skip to the oldest valid chunk; time goes on.
            readTime += Distance(readCycle, readOffset, tc, to);
            readCycle = tc;
            readOffset = to;
            // A block carries a single start time, so it must not span the gap. What was gathered
            // before it is delivered alone, and the next pass begins at the new read position.
            if (haveFirst) {
                deliver();
                return;
            }
        }
        if (before(wc, wo, readCycle, readOffset))
            return;
        // Caught up with the writer: whatever has been gathered goes out, even if the staging
        // buffer is not full.
        if (wc == readCycle && wo == readOffset) {
            deliver();
            return;
        }

        convertSamples(static_cast<const float *>(ringAddress) + size_t(readOffset) * channels,
                       static_cast<uint8_t *>(outBuffer) + gathered, samples, sampleCode);
        // The host time is read before the overwrite check below, so that check covers it as well
        // as the samples. Chunks beyond the table's length get 0.
        const uint32_t chunkIndex = readOffset / chunkFrames;
        const uint64_t chunkHost = chunkIndex < plat::kCaptureControlMaxRingChunks
                                       ? Control64(plat::kCaptureControlChunkHostTimes + 8 * size_t(chunkIndex))
                                       : 0;
        // Placed between the copy and the check, so that a change of the positions made by the
        // hook is noticed by the check.
        if (afterCopyHook)
            afterCopyHook(afterCopyArg);

        // Was the chunk overwritten while we copied it?
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ReadPositions(&wc, &wo, &tc, &to);
        // Neither gathered nor the read position has moved yet, so the spoiled samples are simply
        // written over; the top of the loop then skips to the new tail.
        if (before(readCycle, readOffset, tc, to))
            continue;

        // Recorded only once a chunk has passed the check, so the block's times belong to the
        // first chunk it really contains.
        if (!haveFirst) {
            firstTime = readTime;
            firstHost = chunkHost;
            haveFirst = true;
        }
        readTime += chunkNanos;
        gathered += chunkBytes;
        readOffset += chunkFrames;
        // Whole chunks fill the ring, so the offset lands exactly on its end: with 4096 frames and
        // chunks of 512, 3584 + 512 = 4096 becomes offset 0 of the next cycle.
        if (readOffset >= ringFrames) {
            readOffset = 0;
            ++readCycle;
        }
        // Ends the pass when another chunk would not fit, which keeps the conversion above inside
        // the staging buffer.
        if (uint64_t(gathered) + chunkBytes > outSize) {
            deliver();
            return;
        }
    }
}

// Runs on the capture consumer thread (real-time).
void AVCaptureQuavix::Deliver(const void *data, uint32_t bytes, uint64_t timestampMicros, uint64_t hostTime)
{
    // Set before the receiver runs, so during the call it already holds the host time of this
    // block's first chunk.
    deliveryHostTime = hostTime;
    const uint32_t frameBytes = bytesPerSample(sampleCode) * Control32(plat::kCaptureControlChannels);
    // Two channels of 16-bit samples make 4 bytes a frame, so 4096 bytes are 1024 frames.
    const uint32_t frames = frameBytes ? bytes / frameBytes : 0;
    stream->framesDelivered += frames;
    stream->bytesDelivered += bytes;
    if (callback) {
        // The slot is read on each delivery, so a refcon replaced by its owner takes effect from
        // the next block. The data points into the staging buffer, which the next pass overwrites;
        // a receiver that needs it longer must copy it.
        const int32_t r = callback(refconSlot ? *refconSlot : nullptr, data, bytes, frames,
                                   timestampMicros, stream->description);
        // Any nonzero result becomes the status and ends the consumer loop after this pass. The
        // record writer below has no result that is looked at.
        if (r)
            __atomic_store_n(&status, r, __ATOMIC_RELEASE);
    } else if (recordWriter) {
        recordWriter(store, index, data, bytes, frames, timestampMicros);
    }
}
