/*
 * Plays one audio source on an output device, optionally through an effects graph and a metering
 * mixer. On each device cycle PlayerOutputRenderProc calls inputCallbackWithFlags, which renders
 * by way of the mixer, the graph or the source directly; a graph fetches its input back through
 * the player's own renderFrames. Main-thread control and the I/O thread meet in atomics: the graph
 * pointer, the bypass state, the cycle count and the stop request. A cycle that fails or comes
 * back empty does not stop the output itself but asks the main thread to do it. init has to
 * succeed before anything else is called, and play starts the graph ahead of the device.
 */
#include "OVLAudioPlayer.h"

#include "AudioUtil.h"
#include "OVLAudioBuffers.h"
#include "QVIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

const QString kDefaultDeviceUID = QStringLiteral(QV_DEFAULT_DEVICE_UID);

// The listener belongs to no single player, so it posts a notification that the players observe,
// and posts it on the main thread, where they can change their device.
OSStatus DefaultOutputDeviceListenerProc(uint32_t, void *)
{
    plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
        kOVLAudioPlayer_DefaultOutputDeviceChanged);
    return 0;
}

// Registered once, when the first player is made, and kept for the process's life.
void registerDefaultOutputListener()
{
    static std::once_flag once;
    std::call_once(once, [] {
        plat::addHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice,
                                          &DefaultOutputDeviceListenerProc, nullptr);
    });
}

// Marks a running output cycle, so that a graph being replaced is released only after it.
struct CycleMark {
    // The order of atomic operations matters. A cycle raises the count before it loads the graph
    // pointer, and setAudioGraph stores the pointer before it reads the count, so either the cycle
    // sees the new graph or the setter sees the cycle and waits. Weaker memory orders would break
    // this.
    std::atomic<int> &count;
    explicit CycleMark(std::atomic<int> &c) : count(c) { count.fetch_add(1); }
    ~CycleMark() { count.fetch_sub(1); }
};

} // namespace

// ---- Callbacks --------------------------------------------------------------------------------------

// Runs on the device's I/O thread.
OSStatus PlayerOutputRenderProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                                const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                                AudioBufferList *ioData)
{
    auto *player = static_cast<OVLAudioPlayer *>(refCon);
    // Without a source the cycle is answered here with zeros and status 0, so a player that has
    // nothing to play keeps running and requests no stop.
    if (player->audioSource())
        return player->inputCallbackWithFlags(ioActionFlags, timeStamp, bus, frames, ioData);
    if (ioActionFlags)
        *ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        std::memset(ioData->mBuffers[k].mData, 0, ioData->mBuffers[k].mDataByteSize);
    return 0;
}

// Runs on the device's I/O thread.
OSStatus PlayerMixerInputProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                              const AudioTimeStamp *timeStamp, uint32_t, uint32_t frames,
                              AudioBufferList *ioData)
{
    // Reached from inside inputCallbackWithFlags when the metering mixer renders, so the cycle is
    // already marked and the graph cannot be released meanwhile.
    return static_cast<OVLAudioPlayer *>(refCon)->renderThroughGraph(ioActionFlags, timeStamp,
                                                                      frames, ioData);
}

// ---- Creation ---------------------------------------------------------------------------------------

OVLAudioPlayer::OVLAudioPlayer() = default;

// If init fails, the player is dropped here and its destructor cleans up whatever had been made by
// then.
std::shared_ptr<OVLAudioPlayer> OVLAudioPlayer::create(AudioDeviceID device, OVLAudioSource *source,
                                                       const AudioStreamBasicDescription &inputDescription)
{
    std::shared_ptr<OVLAudioPlayer> player(new OVLAudioPlayer);
    return player->init(device, source, inputDescription) ? player : nullptr;
}

std::shared_ptr<OVLAudioPlayer> OVLAudioPlayer::createWithDeviceUID(
    const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription)
{
    AudioDeviceID device = 0;
    if (!deviceForUID(uid, &device))
        return nullptr;
    return create(device, source, inputDescription);
}

// True with device 0 means the default device, which setDevice then follows; false means that the
// UID was not found. Both an empty UID and the default UID select the default.
bool OVLAudioPlayer::deviceForUID(const QString &uid, AudioDeviceID *outDevice)
{
    *outDevice = 0;
    if (uid.isEmpty() || uid == kDefaultDeviceUID)
        return true;
    return AudioUtilDeviceForUID(uid, outDevice) == 0;
}

bool OVLAudioPlayer::init(AudioDeviceID device, OVLAudioSource *source,
                          const AudioStreamBasicDescription &inputDescription)
{
    registerDefaultOutputListener();
    mOutputUnit = OVLAudioUnitUtils::openUnit(kAudioUnitType_Output, kAudioUnitSubType_HALOutput);
    if (!mOutputUnit)
        return false;
    setDevice(device);
    // Has to come before the scratch buffers and the mixer are set up, because the former are
    // sized from mInputDesc and the latter copies the format the unit settled on.
    if (setInputDescription(inputDescription) != 0)
        return false;
    const AURenderCallbackStruct callback{&PlayerOutputRenderProc, this};
    if (plat::AudioUnitSetProperty(mOutputUnit.get(), kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0, &callback, sizeof(callback)) != 0)
        return false;
    // This is the size in bytes of one scratch buffer; burnFrames offers it in full for each
    // request.
    mPrevAudioSize = 262144;
    mTimeStamp = AudioTimeStamp{};
    mTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    // As many buffers as the input format has, at least two.
    const uint32_t buffers = (mInputDesc.mFormatFlags & kAudioFormatFlagIsNonInterleaved)
                                 ? mInputDesc.mChannelsPerFrame
                                 : 1;
    // Interleaved audio needs one buffer and gets two; six separate channels get six. burnFrames
    // relies on this when it narrows the list to the format's own count.
    mPrevAudio = OVLAllocateAudioBufferList(std::max<uint32_t>(2, buffers), mPrevAudioSize);
    if (!mPrevAudio)
        return false;
    setAudioSource(source);
    if (setupMixer() != 0)
        return false;

    // The I/O thread rings this to have handleStopRequest run on the main thread. It must exist
    // before the output can start, or a stop request would have nothing to ring.
    mStopDoorbell = std::make_unique<plat::MainThreadDoorbell>([this] { handleStopRequest(); });
    if (!mStopDoorbell->isValid())
        return false;

    // The callback captures this, so the guard has to be released before the player is taken
    // apart.
    mDefaultOutputObserver = plat::ObserverGuard(
        plat::NotificationCenter::defaultCenter(),
        plat::NotificationCenter::defaultCenter().addObserver(
            kOVLAudioPlayer_DefaultOutputDeviceChanged, nullptr,
            [this](const plat::Notification &n) { defaultOutputChanged(n); }));
    return true;
}

// Tears down from the outside in: first the notifications, then the device cycles, and after those
// the objects the cycles use. A delegate that is still set hears of the stop from here, while the
// player is being destroyed.
OVLAudioPlayer::~OVLAudioPlayer()
{
    mDefaultOutputObserver.reset();
    if (mOutputUnit && isRunning())
        stop();
    // Stops the unit once more whatever isRunning reported, since the graph and buffers below must
    // not be released under a running cycle.
    stopOutput();
    mEffectsGraph.reset();
    mRenderGraph.store(nullptr);
    OVLFreeAudioBufferList(mPrevAudio);
    if (mStereoMatrixMixer)
        plat::AudioUnitUninitialize(mStereoMatrixMixer.get());
    mOutputUnit.reset();
    mStereoMatrixMixer.reset();
    // Goes after the output unit, whose cycles may ring it through requestStopOnMainThread.
    mStopDoorbell.reset();
}

void OVLAudioPlayer::stopOutput()
{
    if (mOutputUnit)
        plat::AudioOutputUnitStop(mOutputUnit.get());
}

// ---- Devices ----------------------------------------------------------------------------------------

OSStatus OVLAudioPlayer::setDevice(AudioDeviceID device)
{
    // Device 0 stands for the system default. The choice is recorded before the lookup, so the
    // player follows later changes of the default even if the lookup fails now.
    mUsesDefaultOutputDevice = device == 0;
    if (device == 0) {
        if (OSStatus s = AudioUtilDefaultOutputDevice(&device))
            return s;
        // No default output exists at the moment. That is no error: the unit keeps its device, and
        // the flag set above lets defaultOutputChanged act when one appears.
        if (device == 0)
            return 0;
    }
    return plat::AudioUnitSetProperty(mOutputUnit.get(), kAudioOutputUnitProperty_CurrentDevice,
                                      kAudioUnitScope_Global, 0, &device, sizeof(device));
}

AudioDeviceID OVLAudioPlayer::device()
{
    AudioDeviceID device = 0;
    uint32_t size = sizeof(device);
    if (plat::AudioUnitGetProperty(mOutputUnit.get(), kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, &device, &size) != 0)
        return 0;
    return device;
}

// An unknown UID returns its error before setDevice is reached, so the current device and the
// choice to follow the default both stay as they are.
OSStatus OVLAudioPlayer::setDeviceUID(const QString &uid)
{
    if (uid.isEmpty() || uid == kDefaultDeviceUID)
        return setDevice(0);
    AudioDeviceID device = 0;
    if (OSStatus s = AudioUtilDeviceForUID(uid, &device))
        return s;
    return setDevice(device);
}

// Names the device the unit really uses, also when the player follows the default. Empty means no
// device or a failed query.
QString OVLAudioPlayer::deviceUID()
{
    QString uid;
    const AudioDeviceID d = device();
    if (d == 0 || plat::deviceUID(d, uid) != 0)
        return {};
    return uid;
}

void OVLAudioPlayer::defaultOutputChanged(const plat::Notification &)
{
    // A player bound to a particular device ignores the change.
    if (mUsesDefaultOutputDevice)
        updateDefaultDevice();
}

// ---- Graph and formats ------------------------------------------------------------------------------

void OVLAudioPlayer::setAudioGraph(std::shared_ptr<OVLAudioPlayerGraph> graph)
{
    // Two wrappers around the same graph object count as the same graph, and the present one is
    // kept, which avoids the wait below. A null graph is never the same, so passing null removes
    // the graph.
    const bool same = graph && mEffectsGraph && graph->object() == mEffectsGraph->object();
    if (!same) {
        // The local pointer keeps the old graph alive until the cycles have drained. This must not
        // be called from within a cycle: the caller's own mark would hold the count above zero and
        // the wait would not end.
        std::shared_ptr<OVLAudioPlayerGraph> old = std::move(mEffectsGraph);
        mEffectsGraph = std::move(graph);
        mRenderGraph.store(mEffectsGraph.get());
        // A cycle that picked up the old graph may still be rendering it.
        while (mCyclesRunning.load() != 0)
            std::this_thread::yield();
        old.reset();
    }
    // Makes the player the graph's input, so the graph's pulls arrive in renderFrames and are
    // handed on to the current source.
    if (mEffectsGraph)
        mEffectsGraph->setInputSource(this);
}

OSStatus OVLAudioPlayer::setInputDescription(const AudioStreamBasicDescription &description)
{
    // When the unit refuses the format, mInputDesc keeps describing the one in use.
    if (OSStatus s =
            plat::AudioUnitSetProperty(mOutputUnit.get(), kAudioUnitProperty_StreamFormat,
                                       kAudioUnitScope_Input, 0, &description, sizeof(description)))
        return s;
    // The unit may adjust what it was given.
    return getInputDescription(&mInputDesc);
}

OSStatus OVLAudioPlayer::getInputDescription(AudioStreamBasicDescription *outDescription)
{
    uint32_t size = sizeof(*outDescription);
    return plat::AudioUnitGetProperty(mOutputUnit.get(), kAudioUnitProperty_StreamFormat,
                                      kAudioUnitScope_Input, 0, outDescription, &size);
}

// ---- Playback ---------------------------------------------------------------------------------------

OSStatus OVLAudioPlayer::play()
{
    // A stop asked for by an earlier run must not end this one.
    mStopRequested.store(false);
    // The graph is started first, so that the first device cycle already finds it running. If it
    // cannot start, the output is not started either.
    if (mEffectsGraph)
        if (OSStatus s = mEffectsGraph->start())
            return s;
    initializeOutputUnit();
    if (OSStatus s = startOutputUnit())
        return s;
    setPlaying(true);
    return 0;
}

// The output stops before the graph, so no cycle pulls a stopped graph. Both are attempted
// whatever the first returns, and an error of the graph takes precedence. mPlaying stays true
// while paused.
OSStatus OVLAudioPlayer::pause()
{
    const OSStatus unitStatus = stopOutputUnit();
    const OSStatus graphStatus = mEffectsGraph ? mEffectsGraph->stop() : 0;
    setPaused(true);
    return graphStatus ? graphStatus : unitStatus;
}

// pause does not call uninitializeOutputUnit, so the unit can be started again without the
// initialization that play performs.
OSStatus OVLAudioPlayer::resume()
{
    const OSStatus unitStatus = startOutputUnit();
    const OSStatus graphStatus = mEffectsGraph ? mEffectsGraph->start() : 0;
    setPaused(false);
    return graphStatus ? graphStatus : unitStatus;
}

// Unlike pause this also uninitializes the output unit. All steps run even if one fails; the
// graph's error is returned first, then that of uninitializing, then that of stopping. The
// delegate is told twice, the first time with mPlaying still set.
OSStatus OVLAudioPlayer::stop()
{
    const OSStatus stopStatus = stopOutputUnit();
    const OSStatus uninitStatus = uninitializeOutputUnit();
    const OSStatus graphStatus = mEffectsGraph ? mEffectsGraph->stop() : 0;
    setPaused(false);
    setPlaying(false);
    if (graphStatus)
        return graphStatus;
    return uninitStatus ? uninitStatus : stopStatus;
}

// A failed query counts as not running.
bool OVLAudioPlayer::isRunning()
{
    uint32_t running = 0, size = sizeof(running);
    return plat::AudioUnitGetProperty(mOutputUnit.get(), kAudioOutputUnitProperty_IsRunning,
                                      kAudioUnitScope_Global, 0, &running, &size) == 0 &&
           running != 0;
}

void OVLAudioPlayer::setPlaying(bool playing)
{
    // Stored before the delegate is called, so a delegate that asks for the state sees the new
    // value.
    mPlaying.store(playing);
    statusChanged();
}

void OVLAudioPlayer::setPaused(bool paused)
{
    mPaused.store(paused);
    statusChanged();
}

void OVLAudioPlayer::statusChanged()
{
    if (mDelegate)
        mDelegate->playerStatusChanged(this);
}

// Called from the I/O thread. The first request rings the doorbell; further failing cycles find
// the flag set and return, so the main thread is not flooded while the output is still running.
void OVLAudioPlayer::requestStopOnMainThread()
{
    if (mStopRequested.exchange(true))
        return;
    if (mStopDoorbell)
        mStopDoorbell->ring();
}

// Main thread.
void OVLAudioPlayer::handleStopRequest()
{
    // The flag is checked again because play clears it: a ring left over from an earlier run then
    // finds false and does not stop the new one.
    if (mStopRequested.exchange(false))
        stopPlaybackOnMainThread();
}

OSStatus OVLAudioPlayer::setVolume(float volume)
{
    return plat::AudioUnitSetParameter(mOutputUnit.get(), kHALOutputParam_Volume,
                                       kAudioUnitScope_Global, 0, volume, 0);
}

float OVLAudioPlayer::volume()
{
    float value = 0;
    if (plat::AudioUnitGetParameter(mOutputUnit.get(), kHALOutputParam_Volume,
                                    kAudioUnitScope_Global, 0, &value) != 0)
        return 0;
    return value;
}

void OVLAudioPlayer::setSampleTime(double sampleTime)
{
    // The field is a plain double inside a Core Audio struct, so atomic_ref supplies the atomic
    // access. Access from several threads at once has to go through it on both sides.
    std::atomic_ref<double>(mTimeStamp.mSampleTime).store(sampleTime);
}

double OVLAudioPlayer::sampleTime() const
{
    // The cast is needed because atomic_ref takes a non-const object here; the load does not
    // modify it.
    return std::atomic_ref<double>(const_cast<double &>(mTimeStamp.mSampleTime)).load();
}

// 0 means that no error is recorded or that the query failed.
OSStatus OVLAudioPlayer::lastRenderError()
{
    OSStatus error = 0;
    uint32_t size = sizeof(error);
    if (plat::AudioUnitGetProperty(mOutputUnit.get(), kAudioUnitProperty_LastRenderError,
                                   kAudioUnitScope_Group, 0, &error, &size) != 0)
        return 0;
    return error;
}

// ---- Levels -----------------------------------------------------------------------------------------

OSStatus OVLAudioPlayer::setLevelsEnabled(bool enabled)
{
    const uint32_t on = enabled ? 1 : 0;
    const OSStatus s =
        plat::AudioUnitSetProperty(mStereoMatrixMixer.get(), kAudioUnitProperty_MeteringMode,
                                   kAudioUnitScope_Global, 0, &on, sizeof(on));
    // Takes the state read back from the mixer rather than the requested one, since this flag
    // sends the device cycles through the mixer. If metering could not be switched on, they keep
    // to the direct path.
    mLevelsEnabled.store(_levelsEnabled());
    return s;
}

bool OVLAudioPlayer::_levelsEnabled()
{
    uint32_t on = 0, size = sizeof(on);
    return plat::AudioUnitGetProperty(mStereoMatrixMixer.get(), kAudioUnitProperty_MeteringMode,
                                      kAudioUnitScope_Global, 0, &on, &size) == 0 &&
           on != 0;
}

float OVLAudioPlayer::level(AudioUnitParameterID parameter, uint32_t channel)
{
    // Levels are 0 unless the player is playing.
    if (!mPlaying.load() || mInputDesc.mChannelsPerFrame == 0)
        return 0;
    // Mono has a single meter, so a request for the right channel reads the left one.
    if (mInputDesc.mChannelsPerFrame == 1)
        channel = 0;
    float dB = 0;
    if (plat::AudioUnitGetParameter(mStereoMatrixMixer.get(), parameter, kAudioUnitScope_Output,
                                    channel, &dB) != 0)
        return 0;
    // Converts decibels to a linear level: -40 dB gives 0.01 less the small offset, and -120 dB
    // gives 0.
    return float(std::pow(10.0, double(dB) * 0.05) - 0.000001);
}

// Builds the mixer that measures levels. It has one input and one output bus in the same format,
// so it can be put into the path of a cycle without changing the layout of the audio.
OSStatus OVLAudioPlayer::setupMixer()
{
    mStereoMatrixMixer =
        OVLAudioUnitUtils::openUnit(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    if (!mStereoMatrixMixer)
        return kOVLAudioPlayerNoMixerError;
    const uint32_t one = 1;
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
        if (OSStatus s = plat::AudioUnitSetProperty(mStereoMatrixMixer.get(),
                                                    kAudioUnitProperty_ElementCount, scope, 0, &one,
                                                    sizeof(one)))
            return s;
    AudioStreamBasicDescription format{};
    // Asks the output unit for its format, because the mixer renders into the buffers that unit
    // provides.
    if (OSStatus s = getInputDescription(&format))
        return s;
    const AURenderCallbackStruct callback{&PlayerMixerInputProc, this};
    if (OSStatus s = plat::AudioUnitSetProperty(
            mStereoMatrixMixer.get(), kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
            0, &callback, sizeof(callback)))
        return s;
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output})
        if (OSStatus s = plat::AudioUnitSetProperty(mStereoMatrixMixer.get(),
                                                    kAudioUnitProperty_StreamFormat, scope, 0,
                                                    &format, sizeof(format)))
            return s;
    // Device cycles can be as long as the output unit's largest I/O block.
    const uint32_t slice = 4096;
    // Has to be set before the unit is initialized. A cycle longer than the slice limit would be
    // refused by the mixer.
    plat::AudioUnitSetProperty(mStereoMatrixMixer.get(), kAudioUnitProperty_MaximumFramesPerSlice,
                               kAudioUnitScope_Global, 0, &slice, sizeof(slice));
    if (OSStatus s = plat::AudioUnitInitialize(mStereoMatrixMixer.get()))
        return s;
    // A matrix mixer is silent until its volumes are raised, so without this step switching the
    // meters on would mute the playback.
    return setMatrixMixerVolumes(mStereoMatrixMixer.get());
}

// Opens the master, the input and output channels and one route per input channel at full volume.
// Channels are counted across all buses, because the matrix numbers them that way.
OSStatus OVLAudioPlayer::setMatrixMixerVolumes(AudioUnit mixer)
{
    uint32_t buses[2] = {0, 0}, channels[2] = {0, 0};
    const AudioUnitScope scopes[2] = {kAudioUnitScope_Input, kAudioUnitScope_Output};
    for (int side = 0; side < 2; ++side) {
        uint32_t size = sizeof(uint32_t);
        if (plat::AudioUnitGetProperty(mixer, kAudioUnitProperty_ElementCount, scopes[side], 0,
                                       &buses[side], &size) != 0)
            return 0;
        for (uint32_t b = 0; b < buses[side]; ++b) {
            AudioStreamBasicDescription f{};
            size = sizeof(f);
            if (plat::AudioUnitGetProperty(mixer, kAudioUnitProperty_StreamFormat, scopes[side], b,
                                           &f, &size) != 0)
                return 0;
            channels[side] += f.mChannelsPerFrame;
        }
    }
    const uint32_t inputs = channels[0], outputs = channels[1];
    auto set = [mixer](AudioUnitScope scope, AudioUnitElement element) {
        plat::AudioUnitSetParameter(mixer, kMatrixMixerParam_Volume, scope, element, 1.0f, 0);
    };
    set(kAudioUnitScope_Global, kMatrixMixerMasterElement);
    for (uint32_t j = 0; j < outputs; ++j)
        set(kAudioUnitScope_Output, j);
    // The check on outputs also protects the modulo below from a division by zero.
    if (inputs > 0 && outputs > 0) {
        // Inputs wrap around the outputs. Two into two gives the routes 0 to 0 and 1 to 1; six
        // into two sends 0, 2 and 4 to output 0 and 1, 3 and 5 to output 1.
        for (uint32_t i = 0; i < inputs; ++i) {
            set(kAudioUnitScope_Input, i);
            set(kAudioUnitScope_Global, matrixMixerCrosspoint(i, i % outputs));
        }
    }
    // A source with fewer channels than the output is heard on all of them.
    const uint32_t last = inputs > 0 ? inputs - 1 : 0;
    // One input into two outputs already has the route 0 to 0, and this adds 0 to 1. With two
    // inputs and four outputs, input 1 is also heard on outputs 2 and 3.
    for (uint32_t j = inputs; j < outputs; ++j)
        set(kAudioUnitScope_Global, matrixMixerCrosspoint(last, j));
    return 0;
}

// ---- Rendering --------------------------------------------------------------------------------------

void OVLAudioPlayer::fillSilence(AudioBufferList *ioData, uint32_t frames) const
{
    // The buffers must have room for this many bytes, as their previous sizes are overwritten and
    // not consulted.
    const uint32_t bytes = frames * bytesPerFrame();
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
        std::memset(ioData->mBuffers[k].mData, 0, bytes);
        ioData->mBuffers[k].mDataByteSize = bytes;
    }
}

// Runs on the device's I/O thread.
OSStatus OVLAudioPlayer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                      uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                      const void *)
{
    // Loaded once, so that a source cleared by another thread cannot turn null between the check
    // and the call.
    OVLAudioSource *source = mAudioSource.load();
    if (!source) {
        if (ioRenderFlags)
            *ioRenderFlags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    return source->renderFrames(ioFrames, ioData, ioRenderFlags, timeStamp, this);
}

// Runs on the device's I/O thread. The player's own render; a short block is completed with
// silence so that no stale samples reach the device.
OSStatus OVLAudioPlayer::renderOwn(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                   uint32_t frames, AudioBufferList *ioData, bool *outEmpty)
{
    uint32_t n = frames;
    const OSStatus status = renderFrames(&n, ioData, ioFlags, timeStamp, this);
    // Empty takes both signs, no frames and a first buffer of size 0; a source that returns no
    // frames but leaves the size alone is merely padded. This has to be judged before the padding,
    // which sets the sizes to the full block.
    if (outEmpty)
        *outEmpty = n == 0 && ioData->mNumberBuffers > 0 && ioData->mBuffers[0].mDataByteSize == 0;
    if (status == 0 && n < frames) {
        // With 200 of 512 frames at 4 bytes each, bytes 800 to 2048 are cleared.
        const uint32_t from = n * bytesPerFrame(), to = frames * bytesPerFrame();
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
            std::memset(static_cast<char *>(ioData->mBuffers[k].mData) + from, 0, to - from);
            ioData->mBuffers[k].mDataByteSize = to;
        }
    }
    return status;
}

// Runs on the device's I/O thread.
OSStatus OVLAudioPlayer::renderThroughGraph(AudioUnitRenderActionFlags *ioFlags,
                                            const AudioTimeStamp *timeStamp, uint32_t frames,
                                            AudioBufferList *ioData)
{
    // Read again here although the caller may have checked it, because the graph can be removed in
    // between; a null pointer then falls back to the player's own render.
    OVLAudioPlayerGraph *graph = mRenderGraph.load();
    if (!graph || mBypassGraph.load())
        return renderOwn(ioFlags, timeStamp, frames, ioData, nullptr);
    // A positive count is the number of frames that still go through the graph before it is
    // bypassed; 0 means that no bypass is pending.
    const int64_t until = mFramesUntilBypass.load();
    uint32_t n = frames;
    const OSStatus status = graph->renderFrames(&n, ioData, ioFlags, timeStamp, this);
    if (until > 0) {
        // The block in which the count runs out still passes the graph.
        const int64_t left = until - int64_t(frames);
        if (left <= 0) {
            mFramesUntilBypass.store(0);
            mBypassGraph.store(true);
        } else {
            mFramesUntilBypass.store(left);
        }
    }
    return status;
}

// Runs on the device's I/O thread.
OSStatus OVLAudioPlayer::inputCallbackWithFlags(AudioUnitRenderActionFlags *ioFlags,
                                                const AudioTimeStamp *timeStamp, uint32_t,
                                                uint32_t frames, AudioBufferList *ioData)
{
    // Must stay ahead of any use of mRenderGraph, as setAudioGraph depends on it. It is lowered on
    // leaving the function, whichever path was taken.
    CycleMark mark(mCyclesRunning);
    const int64_t played = mFramesPlayed.load();
    OSStatus status;
    // Set just by the direct path. By way of the mixer or the graph, playback ends through an
    // error status instead.
    bool empty = false;
    // The metered path needs no graph check: the mixer calls PlayerMixerInputProc, and
    // renderThroughGraph decides there between graph and source.
    if (mLevelsEnabled.load())
        status =
            plat::AudioUnitRender(mStereoMatrixMixer.get(), ioFlags, timeStamp, 0, frames, ioData);
    else if (!mRenderGraph.load() || mBypassGraph.load())
        status = renderOwn(ioFlags, timeStamp, frames, ioData, &empty);
    else
        status = renderThroughGraph(ioFlags, timeStamp, frames, ioData);
    // Counts the frames the device asked for, including those filled with silence.
    mFramesPlayed.store(played + frames);
    // The end of a source arrives here as a nonzero status and is treated like an error. The unit
    // is not stopped from its own I/O thread; the main thread does that.
    if (status != 0 || empty)
        requestStopOnMainThread();
    return status;
}

// Runs the graph for a number of frames and throws the result away, which moves the graph and the
// source behind it forward. Without a graph nothing is consumed. It writes to the shared scratch
// buffers, so two calls must not overlap.
OSStatus OVLAudioPlayer::burnFrames(uint32_t frames)
{
    OVLAudioPlayerGraph *graph = mEffectsGraph.get();
    if (!graph)
        return 0;
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    const uint32_t buffers = (mInputDesc.mFormatFlags & kAudioFormatFlagIsNonInterleaved)
                                 ? mInputDesc.mChannelsPerFrame
                                 : 1;
    const uint32_t allocated = mPrevAudio->mNumberBuffers;
    // The list may have more buffers than the format, for example two for interleaved stereo, so
    // the surplus is hidden from the graph. The real count is put back after the loop, on failure
    // too.
    mPrevAudio->mNumberBuffers = std::min(buffers, allocated);
    OSStatus status = 0;
    while (frames > 0) {
        // 1200 frames are rendered as 512, 512 and 176.
        uint32_t chunk = std::min<uint32_t>(frames, 512);
        // A render may shorten the sizes to what it delivered, so the full room is offered again
        // each time.
        for (uint32_t k = 0; k < mPrevAudio->mNumberBuffers; ++k)
            mPrevAudio->mBuffers[k].mDataByteSize = mPrevAudioSize;
        uint32_t flags = 0;
        const uint32_t asked = chunk;
        status = graph->renderFrames(&chunk, mPrevAudio, &flags, &ts, this);
        if (status != 0)
            break;
        // Subtracts what was asked rather than what came back, so the loop ends even when the
        // graph delivers short or empty blocks.
        frames -= asked;
        ts.mSampleTime += asked;
    }
    mPrevAudio->mNumberBuffers = allocated;
    return status;
}
