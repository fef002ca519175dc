/*
 * Runs the thread that moves audio from sources through encoders into files, with an optional
 * decoded preview. In each cycle encodeStep() asks an encoder for packets, the encoder calls back
 * into converter() for PCM, pullPCM() takes that from the source of the same index, and the
 * packets go to the mapped writer. With a preview the decoder leads: its pull for packets steps
 * the main encoder. Phases drain the encoders when a file is split or a new encoder needs new
 * files. A semaphore gate pauses the loop between cycles, and files change hands on the main
 * thread.
 */
#include "OVLConverterThread.h"

#include "MainThread.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioUnitUtils.h"
#include "OVLCoreAudioConverter.h"
#include "RingBufferFile.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Upper bound for one pull of the first source, and the size of the staging list: 1024 frames of 4
// bytes are 4096 bytes per channel.
constexpr uint32_t kRealTimeMaxFrames = 1024;
// While a secondary source is further than this behind the first one, its encoder is stepped again
// within the same cycle.
constexpr uint32_t kSecondaryMaxLagFrames = 22050;
// Floor for the shared packet buffer; an encoder with larger packets raises it in
// beginConversion().
constexpr uint32_t kMinSourceInputBytes = 16384;
// With nothing ready the loop sleeps until woken, or this long at most (sources that nobody
// wakes it for, such as an edited file, are looked at again after it).
constexpr int kIdlePollMs = 10;

// refCon is the bare this pointer that setupDownMixer() installs without owning it, so the mixer
// may render only while the thread object lives.
OSStatus OVLConverterThreadMixerInputProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                                          const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                          uint32_t inNumberFrames, AudioBufferList *ioData)
{
    return static_cast<OVLConverterThread *>(refCon)->inputMixerCallback(ioActionFlags, inTimeStamp,
                                                                          inBusNumber, inNumberFrames, ioData);
}

uint32_t clampFrames(double v)
{
    // Written as a negation so that NaN gives 0 like zero and negative values; converting an
    // out-of-range double to uint32_t would be undefined.
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return uint32_t(v);
}

void setSizes(AudioBufferList *list, uint32_t bytes)
{
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = bytes;
}

// The pause gate held for one cycle's body: every way out of the cycle gives it back, and a
// cycle that is about to sleep gives it back early so that a pauser need not wait for the sleep.
class GateHold {
public:
    // Blocks while the conversion is paused, because pauseConversion() then holds the only permit.
    explicit GateHold(std::binary_semaphore &gate) : mGate(gate) { mGate.acquire(); }
    ~GateHold() { release(); }
    GateHold(const GateHold &) = delete;
    GateHold &operator=(const GateHold &) = delete;
    void release()
    {
        // The flag makes a second call harmless: the destructor runs after an early release, and a
        // binary semaphore must not be released above one.
        if (mHeld) {
            mHeld = false;
            mGate.release();
        }
    }

private:
    std::binary_semaphore &mGate;
    bool mHeld = true;
};

// Keeps the first real failure of a conversion; "no data yet" is none.
void noteFailure(OSStatus &failure, OSStatus status)
{
    if (failure == 0 && status != 0 && status != kOVLAudioNoDataYet)
        failure = status;
}

} // namespace

// The frames just pulled from the first source, as the input of the effects graph (or of the
// matrix mixer when the graph is bypassed). The thread asks the graph for exactly the frames it
// staged, so this source never runs dry inside a render.
class OVLConverterThread::StagedFrames : public OVLAudioSource {
public:
    // Keeps the pointer and copies nothing, so the list has to stay unchanged until the render
    // that follows has finished.
    void stage(const AudioBufferList *list, uint32_t frames)
    {
        mList = list;
        mFrames = frames;
        mOffset = 0;
    }

    // Runs on the conversion thread, inside the graph's or the mixer's render.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        // With 1024 frames staged and 600 already taken, a request for 512 gets the remaining 424;
        // with nothing staged it gets 0.
        const uint32_t n = mList && mList->mNumberBuffers ? std::min(*ioFrames, mFrames - mOffset) : 0;
        for (uint32_t b = 0; b < ioData->mNumberBuffers; ++b) {
            AudioBuffer &out = ioData->mBuffers[b];
            if (n) {
                // Output channels beyond the staged ones repeat the last staged channel. Samples
                // are 4 bytes wide with one channel per buffer, so offset and length are frames
                // times 4.
                const AudioBuffer &in = mList->mBuffers[std::min(b, mList->mNumberBuffers - 1)];
                if (out.mData && in.mData)
                    std::memcpy(out.mData, static_cast<const uint8_t *>(in.mData) + size_t(mOffset) * 4,
                                size_t(n) * 4);
            }
            out.mDataByteSize = n * 4;
        }
        mOffset += n;
        *ioFrames = n;
        // Used-up frames mean "no data yet" and not the end, since the next cycle stages more.
        return n ? 0 : kOVLAudioNoDataYet;
    }
    AudioStreamBasicDescription audioDescription() override { return mDescription; }
    uint32_t maxRequestFrames() override { return kRealTimeMaxFrames; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return mFrames - mOffset; }

    AudioStreamBasicDescription mDescription{};

private:
    // Borrowed from the thread's staging buffer list.
    const AudioBufferList *mList = nullptr;
    uint32_t mFrames = 0;
    uint32_t mOffset = 0;
};

// The event counter is non-blocking so that emptying it after a timed-out wait returns at once.
// Without a descriptor, waitForData() falls back to short sleeps.
OVLConverterThread::OVLConverterThread()
    : mStagedSource(std::make_unique<StagedFrames>()), mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

// ---- creation and destruction

std::shared_ptr<OVLConverterThread> OVLConverterThread::initWithEncoders(const Encoders &encoders,
                                                                         const FileWriters &fileWriters,
                                                                         const AudioSources &audioSources)
{
    // Encoder i draws from source i, so there must be at least as many sources as encoders. A null
    // entry in the lists refuses the whole setup, because later code dereferences them unchecked.
    if (encoders.empty() || audioSources.size() < encoders.size())
        return nullptr;
    for (const auto &e : encoders)
        if (!e)
            return nullptr;
    for (const auto &s : audioSources)
        if (!s)
            return nullptr;
    for (const auto &w : fileWriters)
        if (!w)
            return nullptr;

    std::shared_ptr<OVLConverterThread> t(new OVLConverterThread);
    t->mRealTime = true;
    t->mEncoders = encoders;
    t->mFileWriters = fileWriters;
    t->mAudioSources = audioSources;
    t->mMainEncoder = encoders[0];

    AudioStreamBasicDescription source{}, input{};
    if (audioSources[0]->getAudioDescription(&source) != 0 || t->mMainEncoder->getInputDescription(&input) != 0)
        return nullptr;
    // A source with 6 channels and an encoder with 2 needs the mixer; equal or fewer source
    // channels go straight to the encoder.
    t->mNeedsDownMixing = source.mChannelsPerFrame > input.mChannelsPerFrame;
    // The graph exists before the decoder: with down-mixing the mixer pulls through it.
    t->mMainGraph = OVLAudioGraph::create();
    if (!t->mMainGraph)
        return nullptr;
    // The graph's input describes itself as the first source, whose frames it passes on.
    t->mStagedSource->mDescription = source;
    t->mMainGraph->setInputSource(t->mStagedSource.get());
    const uint32_t sourceChannels = std::max<uint32_t>(1, source.mChannelsPerFrame);
    t->mStagingBufferList = OVLMakeAudioBufferList(sourceChannels, kRealTimeMaxFrames * 4);
    if (!t->mStagingBufferList)
        return nullptr;

    t->mPreview = OVLConverterThreadLivePreview::create(input.mSampleRate);
    if (!t->mPreview)
        return nullptr;
    std::shared_ptr<OVLAudioConverter> decoder;
    // Needs the main encoder, the sources and the down-mix flag from above, as it may set up the
    // mixer from them.
    if (t->makeDecoder(&decoder) != 0)
        return nullptr;
    t->setDecoder(decoder);

    AudioTimeStamp zero{};
    // Positions are counted in sample time alone, starting at 0; directPull() advances them.
    zero.mFlags = kAudioTimeStampSampleTimeValid;
    t->mTimeStamps.assign(audioSources.size(), zero);
    t->mInputASBDs.assign(audioSources.size(), AudioStreamBasicDescription{});
    t->mEncodersRunning.assign(encoders.size(), 0);
    // One description per packet of the largest request; encodeStep() keeps its count within
    // mMaxPackets for this reason.
    t->mOutputPacketDescriptions.assign(t->mMaxPackets, AudioStreamPacketDescription{});

    t->setBypassGraph(false);
    t->setRealTime(true);

    // Room for every channel an encoder or the first source brings (at least two).
    uint32_t channels = std::max<uint32_t>(2, source.mChannelsPerFrame);
    for (const auto &e : encoders) {
        AudioStreamBasicDescription d{};
        if (e->getInputDescription(&d) == 0)
            channels = std::max(channels, d.mChannelsPerFrame);
    }
    t->mConverterInputBufferList = OVLMakeAudioBufferList(channels, t->mConverterInputBufferSize);
    // Gets no sample memory of its own: inputMixerCallback() points its buffers into the mixer's.
    t->mTempInputBufferList = OVLMakeAudioBufferList(channels, 0);
    if (!t->mConverterInputBufferList || !t->mTempInputBufferList)
        return nullptr;

    // Created paused: the gate is taken here, so a started thread prepares its encoders and files
    // and then waits at its first cycle until resumeConversion() or finishConversion().
    t->pauseConversion();
    t->mThreadPriority = 0.1f;
    return t;
}

OVLConverterThread::~OVLConverterThread()
{
    // A std::thread destroyed while joinable terminates the program, so it is joined, or detached
    // when this runs on that very thread, which cannot join itself.
    if (mThread.joinable()) {
        // The last reference may be dropped by the conversion thread itself as it ends.
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();
        else
            mThread.join();
    }
    // These pointers lead into memory the mixer lent for a render; they are cleared so that
    // releasing the list cannot touch it.
    if (mTempInputBufferList)
        for (uint32_t b = 0; b < mTempInputBufferList->mNumberBuffers; ++b)
            mTempInputBufferList->mBuffers[b].mData = nullptr;
    if (mWakeFd >= 0)
        ::close(mWakeFd);
}

// Live-preview decoder for the current main encoder (sets the mixer up again when down-mixing).
OSStatus OVLConverterThread::makeDecoder(std::shared_ptr<OVLAudioConverter> *outDecoder)
{
    std::shared_ptr<OVLAudioConverter> decoder;
    // With down-mixing, a new converter decodes the encoder's output format into the preview's
    // format and needs the encoder's cookie. Otherwise the encoder supplies its own inverse.
    if (mNeedsDownMixing) {
        AudioStreamBasicDescription output{}, input{};
        if (OSStatus s = mMainEncoder->getOutputDescription(&output))
            return s;
        if (OSStatus s = mMainEncoder->getInputDescription(&input))
            return s;
        auto core = OVLCoreAudioConverter::initWithInputDescription(
            output, OVLConverterThreadLivePreview::format(input.mSampleRate), 0, 0);
        if (!core)
            return kOVLAudioGenericErr;
        void *cookie = nullptr;
        uint32_t size = 0;
        OSStatus s = 0;
        if (mMainEncoder->getCompressionMagicCookie(&cookie, &size) == 0 && cookie && size)
            s = core->setDecompressionCookie(cookie, size);
        // The cookie belongs to the caller of getCompressionMagicCookie(), and is freed before the
        // status is checked so that a refused cookie does not leak. Freeing null does nothing.
        std::free(cookie);
        if (s)
            return s;
        decoder = core;
        if (OSStatus m = setupDownMixer())
            return m;
    } else {
        decoder = mMainEncoder->inverseConverter();
        if (!decoder)
            return kOVLAudioGenericErr;
    }
    // Handed out only once it is ready; on failure the caller's pointer stays as it was.
    if (OSStatus s = decoder->getReadyToEncode())
        return s;
    *outDecoder = std::move(decoder);
    return 0;
}

OSStatus OVLConverterThread::setupDownMixer()
{
    // The unit is created once and kept; later calls, as after an encoder swap, only configure it
    // again for the new channel counts.
    if (!mDownMixerMatrixMixer) {
        AudioComponentDescription d{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer,
                                    kAudioUnitManufacturer_System, 0, 0};
        AudioComponent c = plat::AudioComponentFindNext(nullptr, &d);
        if (!c)
            return kOVLAudioGenericErr;
        AudioUnit mixer = nullptr;
        if (OSStatus s = plat::AudioComponentInstanceNew(c, &mixer))
            return s;
        // Owned from here on, so the early returns below do not leak the unit.
        mDownMixerMatrixMixer.reset(mixer);
        if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(mDownMixerMatrixMixer.get(), 1, 1))
            return s;
    }
    AudioStreamBasicDescription source{}, input{};
    if (OSStatus s = mAudioSources[0]->getAudioDescription(&source))
        return s;
    if (OSStatus s = mMainEncoder->getInputDescription(&input))
        return s;
    // Stream formats are set on an uninitialized audio unit, so one that was set up before is
    // taken down first and initialized again below.
    if (mDownMixerSetup)
        plat::AudioUnitUninitialize(mDownMixerMatrixMixer.get());
    AudioStreamBasicDescription in{}, out{};
    OVLFillFloatPCMDescription(&in, source.mChannelsPerFrame, true);
    OVLFillFloatPCMDescription(&out, input.mChannelsPerFrame, true);
    if (OSStatus s = plat::AudioUnitSetProperty(mDownMixerMatrixMixer.get(), kAudioUnitProperty_StreamFormat,
                                                kAudioUnitScope_Input, 0, &in, sizeof in))
        return s;
    if (OSStatus s = plat::AudioUnitSetProperty(mDownMixerMatrixMixer.get(), kAudioUnitProperty_StreamFormat,
                                                kAudioUnitScope_Output, 0, &out, sizeof out))
        return s;
    if (OSStatus s = plat::AudioUnitInitialize(mDownMixerMatrixMixer.get()))
        return s;
    // AudioUnitRender() in renderFirstSource() fetches its input through this callback, on the
    // same call stack.
    AURenderCallbackStruct cb{&OVLConverterThreadMixerInputProc, this};
    if (OSStatus s = plat::AudioUnitSetProperty(mDownMixerMatrixMixer.get(),
                                                kAudioUnitProperty_SetRenderCallback,
                                                kAudioUnitScope_Input, 0, &cb, sizeof cb))
        return s;
    // The loop that follows gives volume 0 to source channels the encoder lacks: with 6 source and
    // 2 encoder channels, i runs from 2 to 5 and the pairs are 2-0, 3-1, 4-0 and 5-1.
    if (OSStatus s = OVLAudioUnitUtils::resetVolumesForMatrixMixer(mDownMixerMatrixMixer.get()))
        return s;
    // Source channel n feeds output channel n; channels beyond the encoder's are dropped.
    for (uint32_t i = input.mChannelsPerFrame; i < source.mChannelsPerFrame; ++i)
        if (OSStatus s = OVLAudioUnitUtils::matrixMixerUnit(mDownMixerMatrixMixer.get(), 0.0f, i,
                                                            i % std::max<uint32_t>(1, input.mChannelsPerFrame)))
            return s;
    mDownMixerSetup = true;
    // The mixer keeps its own clock, which starts at 0 with each setup and advances by the frames
    // rendered.
    mDownMixerTimeStamp = AudioTimeStamp{};
    mDownMixerTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    return 0;
}

// ---- control

OSStatus OVLConverterThread::start()
{
    // A thread object runs once: the flag is taken back only when the graph fails to start, so a
    // call after a finished run is refused too.
    if (mStarted.exchange(true))
        return kAudioParamError;
    if (OSStatus s = mMainGraph->start()) {
        mStarted = false;
        return s;
    }
    // The captured reference keeps the object alive for as long as the thread runs, even if all
    // other owners let go.
    mThread = std::thread([self = shared_from_this()]() mutable {
        self->conversionThread();
        self.reset(); // may destroy the object here; its destructor then detaches this thread
    });
    return 0;
}

void OVLConverterThread::pauseConversion()
{
    // Only the call that changes the flag takes the gate; a repeated pause returns at once.
    // Returning from the wait below means no cycle body is running. The conversion thread must not
    // call this inside a cycle, since it would wait for the permit it holds itself.
    if (mPaused.exchange(true))
        return;
    // A split waits for the main thread while holding the gate: keep serving it meanwhile.
    while (!mConversionLock.try_acquire_for(std::chrono::milliseconds(2)))
        if (plat::isMainThread())
            servicePendingMainWork();
}

void OVLConverterThread::resumeConversion()
{
    // The exchange pairs each release with one acquire. A semaphore fits here because the thread
    // that resumes need not be the one that paused, which a mutex would not allow.
    if (mPaused.exchange(false))
        mConversionLock.release();
    wake();
}

// Any thread, the feeder's included: one atomic load, and a non-blocking write to an event
// counter when the loop waits.
void OVLConverterThread::wake()
{
    // The flag saves the system call while the loop is busy. A wake that comes just before the
    // loop starts to wait can be missed; the poll timeout then bounds the delay to kIdlePollMs.
    if (mWakeFd >= 0 && mWaiting.load()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(mWakeFd, &one, sizeof one);
    }
}

// Conversion thread: until woken, or kIdlePollMs at most; then the count starts again.
void OVLConverterThread::waitForData()
{
    if (mWakeFd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    // Set before the poll so that a source filled from now on writes to the counter, which ends
    // the poll at once.
    mWaiting = true;
    pollfd p{mWakeFd, POLLIN, 0};
    ::poll(&p, 1, kIdlePollMs);
    mWaiting = false;
    // Reading resets the counter to 0, however many wakes were added; otherwise the next poll
    // would return immediately.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(mWakeFd, &count, sizeof count);
}

void OVLConverterThread::finishConversion()
{
    // Raised before the gate opens, so the resumed loop already knows that an empty encoder means
    // the end.
    raiseEnding(Ending::WhenEncodersAreDone);
    // No further split: what remains goes into the current files.
    mMaxEncodeAmount = 0;
    resumeConversion();
    // A flushing source that runs empty reports the end instead of "no data yet", which lets its
    // encoder drain.
    for (const auto &s : mAudioSources)
        s->flush();
    // resumeConversion() woke the loop before the sources were flushed, and it may have gone back
    // to sleep since.
    wake();
}

void OVLConverterThread::stopConversion()
{
    // The loop leaves after the cycle in progress instead of waiting for the encoders to drain.
    // The call then blocks until the thread has ended.
    raiseEnding(Ending::AfterThisCycle);
    mMaxEncodeAmount = 0;
    finishConversion();
    wake();
    join();
}

// Waits for the end of the thread without calling std::thread::join(), so several callers may
// wait. It returns at once if nothing was started or if the conversion thread itself asks.
void OVLConverterThread::join()
{
    if (!mStarted.load())
        return;
    std::unique_lock l(mHandOffMutex);
    if (std::this_thread::get_id() == mThreadId)
        return;
    while (!mThreadEnded) {
        // The conversion thread may be blocked until the main thread has changed the files. If the
        // main thread waited here without doing that work, neither would go on.
        if (mMainWorkPending && plat::isMainThread()) {
            // The service call takes the same mutex, and the work must not run under it.
            l.unlock();
            servicePendingMainWork();
            l.lock();
            continue;
        }
        mHandOffCondition.wait(l);
    }
}

std::vector<std::shared_ptr<OVLAudioReceiver>> OVLConverterThread::audioReceivers() const
{
    std::vector<std::shared_ptr<OVLAudioReceiver>> receivers;
    for (const auto &s : mAudioSources)
        if (auto r = std::dynamic_pointer_cast<OVLAudioReceiver>(s))
            receivers.push_back(std::move(r));
    return receivers;
}

void OVLConverterThread::setGraphSettings(const QVariantList &settings)
{
    mMainGraph->setWithArray(settings);
}

void OVLConverterThread::swapMainEncoder(std::shared_ptr<OVLAudioConverter> encoder)
{
    // Only leaves the encoder for the conversion thread, which picks it up between cycles. A
    // second call before that replaces the first, and null withdraws it.
    std::lock_guard l(mSwapEncoderLock);
    mNewMainEncoder = std::move(encoder);
    mHasNewMainEncoder = mNewMainEncoder != nullptr;
    wake();
}

void OVLConverterThread::setDecoder(std::shared_ptr<OVLAudioConverter> decoder)
{
    mDecoder = std::move(decoder);
    // The decoder's requests then arrive in converter(), which recognises it by its pointer.
    if (mDecoder)
        mDecoder->setDataSource(this);
}

void OVLConverterThread::setLivePreviewDelegate(OVLConverterThreadLivePreviewDelegate *delegate)
{
    mPreview->setDelegate(delegate);
}

void OVLConverterThread::setMaxEncodeAmount(uint32_t bytes)
{
    // 0 means no split. Other sizes below 32768 bytes are raised to it, so 1000 becomes 32768 and
    // 40000 stays.
    mMaxEncodeAmount = (bytes > 0 && bytes < 32768) ? 32768 : bytes;
}

void OVLConverterThread::setThreadPriority(float priority)
{
    // The value is stored before the flag, so the thread that sees the flag reads the new
    // priority. It applies it itself at its next cycle.
    mThreadPriority = priority;
    mThreadPriorityChanged = true;
}

uint32_t OVLConverterThread::amountLeftToEncode()
{
    // Counts the unread bytes of the first source, and answers 0 for a source that is not a
    // RingBufferFile.
    auto *file = mAudioSources.empty() ? nullptr : dynamic_cast<RingBufferFile *>(mAudioSources[0].get());
    return file ? uint32_t(file->bytesAvailable()) : 0;
}

OSStatus OVLConverterThread::addBytes(const void *bytes, uint32_t size, uint32_t track)
{
    if (track >= mAudioSources.size())
        return kAudioParamError;
    // Only sources backed by a RingBufferFile take bytes from outside; others are refused like a
    // track out of range.
    auto *file = dynamic_cast<RingBufferFile *>(mAudioSources[track].get());
    return file ? file->writeData(bytes, int32_t(size)) : kAudioParamError;
}

// ---- writer mapping

OVLAudioFileWriting *OVLConverterThread::fileWriterForConverter(const OVLAudioConverter *converter,
                                                                uint32_t *outTrack)
{
    if (mFileWriters.empty())
        return nullptr;
    size_t index = 0;
    while (index < mEncoders.size() && mEncoders[index].get() != converter)
        ++index;
    if (index == mEncoders.size())
        return nullptr;
    // Encoders are numbered across the writers' tracks in order. With writers of 2 and 1 tracks,
    // encoder 2 passes the first writer (2 is not greater than 2 - 0) and matches the second (1 is
    // greater than 2 - 2) as its track 0.
    size_t tracksBefore = 0;
    for (const auto &w : mFileWriters) {
        const uint32_t count = w->trackCount();
        if (count > index - tracksBefore) {
            if (outTrack)
                *outTrack = uint32_t(index - tracksBefore);
            return w.get();
        }
        tracksBefore += count;
        if (tracksBefore > index)
            break;
    }
    return nullptr;
}

// The reverse of fileWriterForConverter(): with writers of 2 and 1 tracks, track 0 of the second
// gives 2. An unknown writer or a track it does not have gives -1.
int32_t OVLConverterThread::inputIndexForFileWriter(const OVLAudioFileWriting *writer, uint32_t track)
{
    uint32_t tracksBefore = 0;
    for (const auto &w : mFileWriters) {
        if (w.get() == writer)
            return w->trackCount() > track ? int32_t(tracksBefore + track) : -1;
        tracksBefore += w->trackCount();
    }
    return -1;
}

// ---- the conversion thread

void OVLConverterThread::applyThreadPriority()
{
    // 0.5 is the normal priority; 0 ... 1 spans the nice range.
    const float p = std::clamp(mThreadPriority.load(), 0.0f, 1.0f);
    // The initial 0.1 gives (0.5 - 0.1) * 40 = nice 16, and 1 gives -20; 0 would give 20 and is
    // clamped to 19, the weakest Linux allows.
    const int nice = std::clamp(int(std::lround((0.5f - p) * 40.0f)), -20, 19);
    // With a thread ID, Linux applies the value to that thread alone, which is why this must run
    // on the conversion thread.
    setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), nice); // refused raises keep the old value
}

OSStatus OVLConverterThread::beginConversion()
{
    // The encoders are readied first; their cookies and packet sizes are asked for below.
    for (const auto &e : mEncoders)
        e->getReadyToEncode();
    // The packet buffer is shared by all encoders, so it is sized for the largest packet of any.
    uint32_t largest = 0;
    for (size_t i = 0; i < mEncoders.size(); ++i) {
        OVLAudioConverter *e = mEncoders[i].get();
        e->setDataSource(this);
        if (i < mFileWriters.size()) {
            void *cookie = nullptr;
            uint32_t size = 0;
            if (e->getCompressionMagicCookie(&cookie, &size) == 0 && cookie && size)
                mFileWriters[i]->setMagicCookie(cookie, size);
            // The cookie is the caller's to free, whether or not a writer took it.
            std::free(cookie);
        }
        uint32_t maxPacket = 0;
        if (e->getMaximumOutputPacketSize(&maxPacket) == 0)
            largest = std::max(largest, maxPacket);
        mEncodersRunning[i] = 1;
    }
    // A largest packet of 6000 bytes gives the floor of 16384; one of 40000 gives 40000.
    mSourceInputBufferListSize = largest <= kMinSourceInputBytes ? kMinSourceInputBytes : largest;
    mSourceInputBufferList = OVLMakeAudioBufferList(1, mSourceInputBufferListSize);
    if (!mSourceInputBufferList)
        return kOVLAudioGenericErr;
    if (OSStatus s = mPreview->prepare(mSourceInputBufferListSize, *mMainEncoder))
        return s;
    mSourceInputBufferList->mBuffers[0].mNumberChannels = 2;

    for (size_t j = 0; j < mAudioSources.size(); ++j) {
        // A frame size of 0 is refused because the next line divides by it.
        if (mAudioSources[j]->getAudioDescription(&mInputASBDs[j]) != 0 || mInputASBDs[j].mBytesPerFrame == 0)
            return kOVLAudioGenericErr;
        // A source with 4 bytes per frame and a 16384-byte buffer may be asked for up to 4096
        // frames at a time.
        mAudioSources[j]->setMaxRequestFrames(mSourceInputBufferListSize / mInputASBDs[j].mBytesPerFrame);
    }
    for (const auto &w : mFileWriters) {
        if (OSStatus s = w->enterThread())
            return s;
        if (OSStatus s = w->beginWritingSession())
            return s;
    }
    // The writing sessions are open by now and no packet has been written yet, which is the one
    // moment this fits.
    writePrimingToFiles();
    applyThreadPriority();
    mRunning = true;
    return 0;
}

void OVLConverterThread::conversionThread()
{
    {
        // join() compares this ID under the same mutex to recognise a call from this thread.
        std::lock_guard l(mHandOffMutex);
        mThreadId = std::this_thread::get_id();
    }
    mConversionError = 0;
    // A failure here skips the loop and is reported at the end like a failed conversion.
    OSStatus last = beginConversion();
    // The status that ended the conversion: the encoders after the failing one still take their
    // step in its cycle, and their success must not hide the failure.
    OSStatus failure = 0;
    while (last == 0 || last == kOVLAudioNoDataYet) {
        if (mThreadPriorityChanged.exchange(false))
            applyThreadPriority();
        OVLConverterThreadLivePreviewDelegate *preview = mPreview->beginCycle(*mMainEncoder, mEncodersRunning[0]);
        // A new encoder is taken up between cycles and never during a drain. If the current file
        // can hold its output it replaces the old one at once; otherwise the main encoder's input
        // ends first and startNextFiles() completes the swap.
        if (mHasNewMainEncoder && mPhase == Phase::Converting) {
            if (swapNeedsNewFiles())
                mPhase = Phase::DrainingToSwap;
            else
                updateMainEncoder(false);
        }

        // A paused conversion stops here, with no encoder step under way.
        GateHold gate(mConversionLock);
        bool produced = false;
        if (runEncoders(preview, last, failure, produced)) {
            // Released before the wait below, so a pauser gets the gate during the sleep.
            gate.release();
            if (mEnding.load() == Ending::AfterThisCycle)
                break;
            // Every source had nothing ready: let them fill rather than spin.
            if (!produced && last == kOVLAudioNoDataYet)
                waitForData();
            continue;
        }

        // Every encoder has finished: the end, unless the next files take over.
        if (mEnding.load() != Ending::No || mEncoders.empty() ||
            (mPhase == Phase::Converting && mMaxEncodeAmount == 0))
            break;
        // Reached when the encoders have drained for a split or a swap. The gate stays held until
        // the new files are in place, so a pauser cannot return halfway through the change.
        if (const OSStatus ready = startNextFiles(); ready != 0) {
            last = ready;
            break;
        }
        gate.release();
        if (mEnding.load() == Ending::AfterThisCycle)
            break;
    }

    // Nothing ready is not a failure.
    mConversionError = failure ? failure : last == kOVLAudioNoDataYet ? 0 : last;
    // The files are closed on the main thread. The captured reference keeps this object alive
    // until that has run, even when its owners are gone.
    plat::performOnMainThread([self = shared_from_this()] { self->converterFinished(); });
    mRunning = false;
    {
        // Set under the mutex so that join() cannot check the flag and miss the notification
        // before it waits. A returned join() does not mean that converterFinished() has run.
        std::lock_guard l(mHandOffMutex);
        mThreadEnded = true;
    }
    mHandOffCondition.notify_all();
}

// Gives each running encoder its turn and returns false when none is left. After a failure the
// loop does not stop, so the other encoders still write their share of the cycle.
bool OVLConverterThread::runEncoders(OVLConverterThreadLivePreviewDelegate *preview, OSStatus &last, OSStatus &failure,
                                     bool &produced)
{
    bool anyRan = false;
    for (size_t i = 0; i < mEncoders.size() && i < mEncodersRunning.size(); ++i) {
        if (!mEncodersRunning[i])
            continue;
        if (i == 0 && preview) {
            uint32_t frames = 0;
            // The decoder pulls packets through pullPackets(), which steps the main encoder and
            // writes its file; runEncoder() is therefore not called for it as well.
            last = mPreview->step(preview, *mDecoder, *mMainEncoder, &frames);
            // No frames because nothing was ready yet is not an end; nor is the drain before
            // a split.
            if ((last != 0 && last != kOVLAudioNoDataYet) ||
                (frames == 0 && last == 0 && mPhase == Phase::Converting)) {
                noteFailure(failure, last);
                raiseEnding(Ending::AfterThisCycle);
            }
            // One encoder that made something is enough to keep the loop from sleeping.
            produced |= frames > 0;
        } else if (mPreview->isSwitching() && i != 0) {
            continue; // the secondaries wait until the new main encoder has caught up
        } else {
            last = runEncoder(i, preview != nullptr, failure, produced);
        }
        anyRan = true;
        // A requested switch to the graph is made here, between encoder steps on this thread, so
        // the path does not change in the middle of a render.
        if (mEnableGraphOnNextCycle.exchange(false)) {
            setBypassGraph(false);
            if (preview)
                preview->converterThread(this, bypassGraph());
        }
    }
    return anyRan;
}

OSStatus OVLConverterThread::runEncoder(size_t i, bool previewing, OSStatus &failure, bool &produced)
{
    OVLAudioConverter *encoder = mEncoders[i].get();
    uint32_t track = 0;
    // May be null when no writer is mapped; the encoder then runs without writing.
    OVLAudioFileWriting *writer = fileWriterForConverter(encoder, &track);
    AudioStreamPacketDescription *descriptions =
        encoder->outputIsExternallyFramed() ? mOutputPacketDescriptions.data() : nullptr;
    for (;;) {
        // Reset in every pass, because the encoder leaves the size of its output in the same
        // field.
        mSourceInputBufferList->mBuffers[0].mDataByteSize = mSourceInputBufferListSize;
        uint32_t packets = mMaxPackets;
        const OSStatus last = encodeStep(i, encoder, &packets, mSourceInputBufferList.get(), descriptions, writer, track);
        produced |= packets > 0;
        if (last != 0 && last != kOVLAudioNoDataYet) {
            noteFailure(failure, last);
            raiseEnding(Ending::AfterThisCycle);
            return last;
        }
        if (i == 0 && !previewing)
            mPreview->mainEncoderStepped();
        // The main encoder takes one step per cycle; a secondary repeats until it is close enough.
        // At equal rates, with the first source at 60000 and this one at 30000, the lag of 30000
        // asks for another step; at 38000 it is 22000 and the loop ends. A step without packets
        // ends it too.
        if (i == 0 || !mEncodersRunning[i] || packets == 0 || allowedSecondaryFrames(i) <= kSecondaryMaxLagFrames)
            return last;
    }
}

OSStatus OVLConverterThread::startNextFiles()
{
    // Split: the encoders have handed over everything they held; the next files take over at
    // the same source position.
    if (mHasNewMainEncoder)
        updateMainEncoder(true);
    OSStatus ready = 0;
    // A drained encoder must be readied before it accepts input again. The first failure stops the
    // loop and ends the conversion.
    for (size_t i = 0; i < mEncoders.size() && ready == 0; ++i) {
        ready = mEncoders[i]->getReadyToEncode();
        mEncodersRunning[i] = ready == 0;
    }
    if (ready == 0 && mDecoder)
        mDecoder->getReadyToEncode(); // it was drained with the main encoder
    if (ready == 0)
        mPreview->restart(*mMainEncoder);
    if (ready != 0)
        return ready;
    mPhase = Phase::Converting;
    // This thread waits meanwhile, so the list of writers is not read here while the main thread
    // replaces it.
    runOnMainThreadAndWait([this] { updateFileWriters(); });
    // The split size is measured anew for each file.
    mNumBytesEncoded = 0;
    return 0;
}

uint32_t OVLConverterThread::allowedSecondaryFrames(size_t index) const
{
    // How far a secondary source may advance before it passes the first one, in its own frames.
    // With rates of 44100 and 48000, the first at 44100 and this one at 40000, that is 48000 -
    // 40000 = 8000. A source already ahead gives a negative number, clamped to 0.
    const double r0 = mInputASBDs[0].mSampleRate;
    const double ratio = r0 > 0 ? mInputASBDs[index].mSampleRate / r0 : 1.0;
    return clampFrames(ratio * mTimeStamps[0].mSampleTime - mTimeStamps[index].mSampleTime);
}

OSStatus OVLConverterThread::encodeStep(size_t index, OVLAudioConverter *encoder, uint32_t *ioPackets,
                                        AudioBufferList *list, AudioStreamPacketDescription *descriptions,
                                        OVLAudioFileWriting *writer, uint32_t track)
{
    const bool isMain = index == 0;
    const uint32_t room = list->mBuffers[0].mDataByteSize;
    const AudioStreamBasicDescription *out = encoder->outputDescription();
    const uint32_t constantSize = out ? out->mBytesPerPacket : 0;
    // Without a constant packet size, the largest possible packet is assumed, so the output fits
    // the buffer in any case.
    const uint32_t packetSize = constantSize ? constantSize : encoder->maxmimumOutputPacketSize();
    // As many packets as fit: 16384 bytes of room and packets of 1536 give 10, unless mMaxPackets
    // is lower.
    uint32_t limit = packetSize ? std::min(mMaxPackets, room / packetSize) : mMaxPackets;
    const uint32_t splitSize = mMaxEncodeAmount;
    if (isMain && splitSize && packetSize) {
        // The comparison keeps the unsigned subtraction from wrapping once the split size is
        // passed. With a split at 32768, 30000 bytes written and packets of 1000, the remainder of
        // 2768 allows 2 packets.
        const uint32_t remainder = splitSize > mNumBytesEncoded ? splitSize - mNumBytesEncoded : 0;
        if (room > remainder)
            limit = remainder / packetSize;
    }
    if (encoder->outputIsExternallyFramed())
        limit = std::min(limit, mMaxPackets);
    uint32_t n = std::min(*ioPackets, limit);
    if (constantSize && n < 4)
        n = 4;
    // Requests are rounded down to a multiple of four, 10 becoming 8, and anything below four
    // becomes one packet. A limit of 0 near the split thus still asks for a packet, which carries
    // the count past the split size and starts the drain.
    n = n < 4 ? 1 : n & ~3u;

    // Cleared before the fill, since endInput() sets it while the encoder pulls its input during
    // the call.
    mDoneConverting = false;
    OSStatus result = encoder->fillComplexBuffer(list, descriptions, &n);
    const uint32_t bytes = list->mBuffers[0].mDataByteSize;
    if (isMain && (result == 0 || result == kOVLAudioNoDataYet))
        mPreview->mainPacketsMade(n);
    // After a swap the new encoder's first packets cover what the file already holds.
    const uint32_t skip = isMain && writer && n && bytes ? mPreview->takeFilePacketsToSkip(n) : 0;
    // With 8 packets of which 3 are skipped and the fourth starting at byte 900, the writer gets
    // the data from byte 900 on and offsets lowered by 900, so that they start at 0 for it. When
    // all are skipped, nothing is written.
    uint32_t skipBytes = 0;
    if (skip) {
        if (skip < n)
            skipBytes = descriptions ? uint32_t(descriptions[skip].mStartOffset) : skip * constantSize;
        else
            skipBytes = bytes;
        if (descriptions)
            for (uint32_t k = skip; k < n; ++k)
                descriptions[k].mStartOffset -= skipBytes;
    }
    const bool writes = writer && n > skip && bytes > skipBytes;
    OSStatus written = 0;
    if (writes)
        written = writer->writeBytes(static_cast<const uint8_t *>(list->mBuffers[0].mData) + skipBytes,
                                     bytes - skipBytes, n - skip, descriptions ? descriptions + skip : nullptr, track);
    if (descriptions && skipBytes) // the decoder reads the same descriptions
        for (uint32_t k = skip; k < n; ++k)
            descriptions[k].mStartOffset += skipBytes;
    if (writes) {
        // A failed write replaces the encoder's status, and so stops this encoder below.
        if (written) {
            result = written;
        } else if (result == 0 || result == kOVLAudioNoDataYet) {
            if (!isMain && result == 0) {
                *ioPackets = n;
                return 0;
            }
            if (isMain) {
                // Counts what went into the file, without the skipped packets.
                mNumBytesEncoded += bytes - skipBytes;
                // Past the split size the encoder's input ends here, so that it hands over
                // what it still holds before the split; every encoder then drains to this point.
                if (splitSize && mNumBytesEncoded > splitSize && mPhase == Phase::Converting)
                    mPhase = Phase::DrainingToSplit;
            }
        }
    }
    // Success without packets or bytes is the encoder's end, and a real failure stops it as well;
    // "no data yet" keeps it running.
    if ((result == 0 && n == 0 && bytes == 0) || (result != 0 && result != kOVLAudioNoDataYet)) {
        mEncodersRunning[index] = 0;
        // During a drain the end of an encoder is expected and must not end the conversion,
        // because the next files follow.
        if (!mConvertUntilStopped && mPhase == Phase::Converting)
            raiseEnding(Ending::WhenEncodersAreDone);
    }
    *ioPackets = n;
    return result;
}

OSStatus OVLConverterThread::converter(OVLAudioConverter *caller, uint32_t *ioPackets, AudioBufferList *ioData,
                                       AudioStreamPacketDescription **outPacketDescriptions)
{
    if (!ioPackets || !ioData || ioData->mNumberBuffers == 0)
        return kAudioParamError;
    // Both directions ask here: the decoder wants encoded packets, and the encoders want PCM. Each
    // call runs inside the caller's own fill, on the conversion thread.
    if (caller && caller == mDecoder.get())
        return pullPackets(ioPackets, ioData, outPacketDescriptions);
    return pullPCM(caller, ioPackets, ioData);
}

OSStatus OVLConverterThread::endInput(uint32_t *ioPackets, AudioBufferList *list)
{
    // Success with no packets is how a converter learns that its input has ended; "no data yet"
    // would only make it ask again later.
    setSizes(list, 0);
    *ioPackets = 0;
    mDoneConverting = true;
    return 0;
}

void OVLConverterThread::pointAtConverterInput(AudioBufferList *list, uint32_t bytes)
{
    const uint32_t available = mConverterInputBufferList->mNumberBuffers;
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
        // The encoder reads the samples where the source wrote them, without a copy. A list with
        // more channels than there are buffers shares the last one.
        list->mBuffers[b].mData = mConverterInputBufferList->mBuffers[std::min(b, available - 1)].mData;
        list->mBuffers[b].mDataByteSize = bytes;
    }
}

OSStatus OVLConverterThread::directPull(size_t index, bool isMain, uint32_t *ioCount, AudioBufferList *list)
{
    OVLAudioSource *source = mAudioSources[index].get();
    uint32_t count = *ioCount;
    if (mRealTime && isMain)
        count = std::min(count, kRealTimeMaxFrames);
    // A negative count means the source cannot tell, and the request then goes out unreduced.
    const int64_t available = source->framesAvailable();
    if (available >= 0)
        count = uint32_t(std::min<int64_t>(count, available));
    OSStatus result = 0;
    if (count) {
        setSizes(list, count * 4);
        uint32_t flags = 0;
        // count goes in as the request and comes back as the frames delivered; only these move the
        // position that allowedSecondaryFrames() compares.
        result = source->renderFrames(&count, list, &flags, &mTimeStamps[index], this);
        mTimeStamps[index].mSampleTime += count;
    } else {
        // A flushing source without frames keeps the status 0, which together with a count of 0
        // means drained.
        setSizes(list, 0);
        // Nothing ready is not the end, unless the source is draining.
        if (!source->isFlushing())
            result = kOVLAudioNoDataYet;
    }
    *ioCount = count;
    return result;
}

// The first source through the effects graph or the matrix mixer. The source is pulled first,
// exactly as a direct pull would (so 667, the end and failures mean what they mean there), and
// only the frames it delivered are rendered: the graph takes any status but 0 from its input as
// the end, which a source with nothing ready yet must not become, and it completes every block
// with silence, which must not enter the encoded audio.
OSStatus OVLConverterThread::renderFirstSource(uint32_t *ioCount, AudioBufferList *list)
{
    uint32_t count = *ioCount;
    if (mRealTime)
        count = std::min(count, kRealTimeMaxFrames);
    count = std::min(count, kRealTimeMaxFrames); // the staging list's room
    AudioBufferList *staging = mStagingBufferList.get();
    // While a swap is bridged the mixer first takes frames in flight from the limbo ring.
    uint32_t fromLimbo = 0;
    if (mNeedsDownMixing && staging->mNumberBuffers == 2)
        fromLimbo = std::min(count, mPreview->bridgeFrames());
    // If 1024 frames are wanted and 300 are waiting in the ring, only 724 are pulled from the
    // source; the mixer later gets the 300 first and then these.
    uint32_t staged = count - fromLimbo;
    OSStatus result = 0;
    // Copied before the pull moves the position on, so the graph gets the time of the first staged
    // frame.
    const AudioTimeStamp at = mTimeStamps[0];
    if (staged) {
        result = directPull(0, true, &staged, staging);
        if (result != 0 && result != kOVLAudioNoDataYet) {
            *ioCount = 0;
            return result;
        }
    }
    // Must come before the render, which reads these frames back through mStagedSource.
    mStagedSource->stage(staging, staged);
    count = fromLimbo + staged;
    setSizes(list, count * 4);
    if (count == 0) {
        *ioCount = 0;
        return result; // 667: nothing this cycle; 0: drained
    }
    if (result == kOVLAudioNoDataYet)
        result = 0; // frames from the limbo ring
    uint32_t flags = 0;
    OSStatus rendered;
    if (mNeedsDownMixing) {
        // Calls inputMixerCallback() before it returns. count is what the ring and the staged
        // frames hold together, so the callback can fill the request.
        rendered = plat::AudioUnitRender(mDownMixerMatrixMixer.get(), &flags, &mDownMixerTimeStamp, 0,
                                         count, list);
        if (rendered == 0)
            mDownMixerTimeStamp.mSampleTime += count;
    } else {
        // The graph pulls the staged frames as its input.
        rendered = mMainGraph->renderFrames(&count, list, &flags, &at, this);
    }
    *ioCount = rendered ? 0 : count;
    return rendered ? rendered : result;
}

OSStatus OVLConverterThread::pullPCM(OVLAudioConverter *caller, uint32_t *ioPackets, AudioBufferList *list)
{
    const uint32_t asked = *ioPackets;
    mPreview->beginPull();
    size_t index = 0;
    // Finds the source by the caller's place among the encoders; a caller that is not in the list
    // gets the end of input.
    while (index < mEncoders.size() && mEncoders[index].get() != caller)
        ++index;
    if (index == mEncoders.size() || index >= mAudioSources.size())
        return endInput(ioPackets, list);
    const bool isMain = caller == mMainEncoder.get();
    // Ending the main encoder's input makes it hand over the packets it still holds, while the
    // source keeps its remaining frames for the next files.
    if (isMain && mPhase != Phase::Converting)
        return endInput(ioPackets, list);

    OSStatus result = 0;
    uint32_t count = 0;
    // After a swap the new encoder first gets the kept frames from the bridge, before the source
    // is pulled again. With down-mixing the mixer path does this instead.
    if (isMain && !mNeedsDownMixing && list->mNumberBuffers == 2 && mPreview->bridgeFrames()) {
        pointAtConverterInput(list, mConverterInputBufferSize);
        count = mPreview->readBridge(std::min(asked, list->mBuffers[0].mDataByteSize / 4), list);
    } else {
        OVLAudioSource *source = mAudioSources[index].get();
        pointAtConverterInput(list, mConverterInputBufferSize);
        // 4 bytes per sample turn the buffer size into frames.
        count = std::min(asked, list->mBuffers[0].mDataByteSize / 4);
        if (source->isFlushing()) {
            const int64_t available = source->framesAvailable();
            if (available >= 0)
                count = uint32_t(std::min<int64_t>(count, available));
            setSizes(list, count * 4);
        }
        if (index > 0) {
            // Secondary sources may not overtake the first one. With nothing allowed they wait
            // while the main encoder runs; once it has finished, their input ends at the same
            // position, which is how they drain for a split.
            const uint32_t allowed = allowedSecondaryFrames(index);
            if (allowed > 0) {
                count = std::min(count, allowed);
                result = directPull(index, false, &count, list);
            } else {
                count = 0;
                setSizes(list, 0);
                if (!mEncodersRunning[0])
                    mDoneConverting = true;
                else
                    result = kOVLAudioNoDataYet;
            }
        } else if (mBypassGraph && !mNeedsDownMixing) {
            result = directPull(0, isMain, &count, list);
        } else {
            result = renderFirstSource(&count, list);
        }
    }

    // Kept with or without a preview: a swap feeds the new encoder what the file lacks.
    result = mPreview->endPull(isMain, isMain && !mNeedsDownMixing, count, list, result);
    // Frames pass on even with "no data yet". A real failure, or an end noted during this pull,
    // becomes the end of the encoder's input.
    if (!mDoneConverting && (result == 0 || result == kOVLAudioNoDataYet)) {
        *ioPackets = count;
        return result;
    }
    return endInput(ioPackets, list);
}

OSStatus OVLConverterThread::inputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                                uint32_t, uint32_t numFrames, AudioBufferList *ioData)
{
    // While a swap is bridged the frames in flight come first.
    uint32_t done = ioData->mNumberBuffers == 2 ? mPreview->readBridge(numFrames, ioData) : 0;
    AudioBufferList *temp = mTempInputBufferList.get();
    // With the graph bypassed the mixer reads the staged frames directly; otherwise the graph
    // reads them and the mixer takes its output.
    OVLAudioSource *source = mBypassGraph ? static_cast<OVLAudioSource *>(mStagedSource.get()) : mMainGraph.get();
    while (done < numFrames) {
        // The count in temp is overwritten on every call and so cannot tell its capacity; the
        // converter input list was made with the same number of channels and can.
        temp->mNumberBuffers = std::min(ioData->mNumberBuffers, mConverterInputBufferList->mNumberBuffers);
        for (uint32_t b = 0; b < temp->mNumberBuffers; ++b) {
            temp->mBuffers[b].mNumberChannels = ioData->mBuffers[b].mNumberChannels;
            // Each pass writes right behind the previous one in the mixer's own memory. With 300
            // of 1024 frames done, it starts at byte 1200 and has room for 724 frames, or 2896
            // bytes.
            temp->mBuffers[b].mData = static_cast<uint8_t *>(ioData->mBuffers[b].mData) + size_t(done) * 4;
            temp->mBuffers[b].mDataByteSize = (numFrames - done) * 4;
        }
        uint32_t n = numFrames - done;
        if (OSStatus s = source->renderFrames(&n, temp, ioFlags, timeStamp, this))
            return s;
        if (n == 0) // the staged frames are used up: do not spin
            return kOVLAudioNoDataYet;
        done += n;
    }
    setSizes(ioData, numFrames * 4);
    // Kept so that a later swap can feed the new encoder frames the file still lacks; while a swap
    // is under way nothing is added.
    if (!mPreview->isSwitching())
        mPreview->keepForBridge(numFrames, ioData);
    return 0;
}

// ---- live preview and swap

OSStatus OVLConverterThread::pullPackets(uint32_t *ioPackets, AudioBufferList *list,
                                         AudioStreamPacketDescription **outDescriptions)
{
    // While the old decoder is emptied before a swap it gets no new packets and only gives out
    // what it holds.
    if (mPreview->isDrainingDecoder()) {
        setSizes(list, 0);
        *ioPackets = 0;
        return kOVLAudioNoDataYet;
    }
    OVLAudioConverter *encoder = mMainEncoder.get();
    if (!mEncodersRunning[0])
        return endInput(ioPackets, list);
    const AudioStreamBasicDescription *out = encoder->outputDescription();
    const uint32_t packetSize = out && out->mBytesPerPacket ? out->mBytesPerPacket : encoder->maxmimumOutputPacketSize();
    constexpr uint32_t room = OVLConverterThreadLivePreview::kPacketBufferBytes;
    // The decoder reads from the preview's buffer, which the next pull overwrites.
    list->mBuffers[0].mData = mPreview->packetBuffer();
    list->mBuffers[0].mDataByteSize = room;
    const uint32_t limit = packetSize ? room / packetSize : mMaxPackets;
    uint32_t count = *ioPackets;
    AudioStreamPacketDescription *descriptions = nullptr;
    if (encoder->outputIsExternallyFramed()) {
        descriptions = mOutputPacketDescriptions.data();
        if (outDescriptions)
            *outDescriptions = descriptions;
        count = std::min(count, mMaxPackets);
    }
    if (!mPreview->delegate())
        count = std::min(limit, room / 8);
    OVLAudioFileWriting *writer = mFileWriters.empty() ? nullptr : mFileWriters[0].get();
    // The same step as without a preview, so writing, skipping and splitting work alike. The main
    // encoder has index 0 and therefore the first writer's track 0.
    OSStatus result = encodeStep(0, encoder, &count, list, descriptions, writer, 0);
    if (result != 0 && result != kOVLAudioNoDataYet) {
        // The decoder only sees the end of its input, so the failure is left with the preview.
        mPreview->encodeFailed(result);
        return endInput(ioPackets, list);
    }
    // A new encoder may need several pulls before its first packet; an empty answer must not look
    // like the end to the decoder.
    if (mPreview->isSwitching() && count == 0)
        result = kOVLAudioNoDataYet;
    // Packets the encoder handed over as its input ended still reach the decoder.
    if (count || (!mDoneConverting && (result == 0 || result == kOVLAudioNoDataYet))) {
        *ioPackets = count;
        return result;
    }
    return endInput(ioPackets, list);
}

bool OVLConverterThread::swapNeedsNewFiles()
{
    std::shared_ptr<OVLAudioConverter> incoming;
    {
        std::lock_guard l(mSwapEncoderLock);
        // Only looked at; updateMainEncoder() takes it out, at once or after the drain.
        incoming = mNewMainEncoder;
    }
    // Without a file for the main encoder there is nothing the new format could clash with.
    if (!incoming || incoming == mMainEncoder || !fileWriterForConverter(mMainEncoder.get(), nullptr))
        return false;
    AudioStreamBasicDescription current{}, next{};
    mMainEncoder->getOutputDescription(&current);
    incoming->getOutputDescription(&next);
    // A file in progress keeps one format, so a change from 44100 to 48000 needs a new file, while
    // an encoder that differs in other settings can continue it.
    return current.mFormatID != next.mFormatID || current.mSampleRate != next.mSampleRate ||
           current.mChannelsPerFrame != next.mChannelsPerFrame;
}

void OVLConverterThread::updateMainEncoder(bool atFileBoundary)
{
    std::shared_ptr<OVLAudioConverter> incoming;
    {
        std::lock_guard l(mSwapEncoderLock);
        // Taken out under the lock, so an encoder offered from now on waits for the next cycle.
        incoming = std::move(mNewMainEncoder);
        mNewMainEncoder.reset();
        mHasNewMainEncoder = false;
    }
    if (!incoming || incoming == mMainEncoder)
        return;
    OVLConverterThreadLivePreviewDelegate *preview = mPreview->delegate();
    // Must precede the replacement below, while the old decoder still belongs to the running
    // encoder.
    if (preview && !atFileBoundary)
        mPreview->drainDecoder(preview, mDecoder.get());
    const std::shared_ptr<OVLAudioConverter> previous = mMainEncoder;
    const bool previousDownMixing = mNeedsDownMixing;
    // Replaced before it is known to work, since makeDecoder() reads these members; the previous
    // values are kept for going back.
    mMainEncoder = incoming;
    mMainEncoder->setDataSource(this);
    AudioStreamBasicDescription source{}, input{};
    OSStatus s = mAudioSources[0]->getAudioDescription(&source);
    if (s == 0)
        s = mMainEncoder->getInputDescription(&input);
    if (s == 0)
        mNeedsDownMixing = source.mChannelsPerFrame > input.mChannelsPerFrame;
    std::shared_ptr<OVLAudioConverter> decoder;
    if (s == 0)
        s = makeDecoder(&decoder);
    if (s == 0)
        s = mMainEncoder->getReadyToEncode();
    if (s != 0) {
        // Refused: the previous encoder and its decoder go on, and the lists stay consistent.
        mMainEncoder = previous;
        mNeedsDownMixing = previousDownMixing;
        // makeDecoder() may already have set the mixer up for the refused encoder's channels.
        if (mNeedsDownMixing && mDownMixerSetup)
            setupDownMixer();
        mSwapError = s;
        plat::performOnMainThread([self = shared_from_this(), s] {
            if (OVLConverterThreadDelegate *d = self->delegate())
                d->converterThreadDidFailToSwapEncoder(self.get(), s);
        });
        return;
    }
    // Changed only after everything succeeded, because pullPCM() finds the source through this
    // list.
    mEncoders[0] = mMainEncoder;
    setDecoder(decoder);
    mSwapError = 0;

    if (atFileBoundary) {
        // The previous encoder handed everything to its file; its count closes that file.
        mMainEncoder->continueStats(*previous, 0);
        mPreview->restart(*mMainEncoder);
        return;
    }
    mMainEncoder->continueStats(*previous, mPreview->beginSwap(preview, *previous, *mMainEncoder));
}

// ---- main-thread hand-over

void OVLConverterThread::updateFileWriters()
{
    OVLConverterThreadDelegate *d = mDelegate.load();
    FileWriters next;
    // Without a delegate the list stays empty and later packets go to no file.
    if (d)
        next = d->nextAudioFilesForConverters(mEncoders, mFileWriters);
    // The next files are opened before the current ones are closed.
    for (const auto &w : next) {
        if (!w)
            continue;
        w->enterThread();
        w->beginWritingSession();
    }
    for (auto it = mFileWriters.rbegin(); it != mFileWriters.rend(); ++it) {
        (*it)->endWritingSession();
        (*it)->exitThread();
    }
    // Null entries are dropped before the list is used, since the writer lookup calls every entry.
    next.erase(std::remove(next.begin(), next.end(), nullptr), next.end());
    mFileWriters = next;
    writePrimingToFiles();
    if (d)
        d->addFileWriters(next);
}

void OVLConverterThread::writePrimingToFiles()
{
    // Before the first packet, so that the file's own edit list starts its audio after the
    // encoder's priming. Files that keep no such table answer a status that changes nothing.
    for (const auto &e : mEncoders) {
        uint32_t track = 0;
        // Written once per file, by the encoder that feeds its first track.
        if (OVLAudioFileWriting *w = fileWriterForConverter(e.get(), &track); w && track == 0)
            w->writePrimeInfo({e->encoderPrimingFrames(), 0}, plat::kConverterPrimeMethod_None);
    }
}

void OVLConverterThread::converterFinished()
{
    // The files are remembered before their writers are cleared, so the delegate called at the end
    // can still find them.
    mFinishedFiles.clear();
    for (const auto &w : mFileWriters)
        mFinishedFiles.push_back(w->file());
    for (auto it = mFileWriters.rbegin(); it != mFileWriters.rend(); ++it) {
        (*it)->endWritingSession();
        (*it)->exitThread();
    }
    mFileWriters.clear();
    if (OVLConverterThreadDelegate *d = mDelegate.load())
        d->converterFinished(this);
}

void OVLConverterThread::runOnMainThreadAndWait(std::function<void()> work)
{
    // On the main thread the work runs directly; waiting there for itself would never end.
    if (plat::isMainThread()) {
        work();
        return;
    }
    {
        std::lock_guard l(mHandOffMutex);
        mMainWork = std::move(work);
        mMainWorkPending = true;
    }
    mHandOffCondition.notify_all(); // a join() on the main thread serves it too
    // Posted as well, since the main thread may not be in join() or pauseConversion(). Whichever
    // gets there first takes the work.
    plat::performOnMainThread([self = shared_from_this()] { self->servicePendingMainWork(); });
    std::unique_lock l(mHandOffMutex);
    // The flag falls after the work has run, not when it is taken, so the caller may rely on its
    // results.
    mHandOffCondition.wait(l, [this] { return !mMainWorkPending; });
}

void OVLConverterThread::servicePendingMainWork()
{
    std::function<void()> work;
    {
        std::lock_guard l(mHandOffMutex);
        // A later call finds the work already taken and returns, so it runs once although several
        // places offer to serve it.
        if (!mMainWorkPending || !mMainWork)
            return;
        work = std::move(mMainWork);
        mMainWork = nullptr;
    }
    // Runs without the mutex, so the delegate calls inside it cannot block on it.
    work();
    {
        std::lock_guard l(mHandOffMutex);
        // Releases the conversion thread from its wait, and a join() that is looking at the same
        // flag.
        mMainWorkPending = false;
    }
    mHandOffCondition.notify_all();
}
