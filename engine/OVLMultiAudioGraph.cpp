/*
 * Runs several effect graphs side by side between two matrix mixers, one graph per track. A render
 * without a graph as sender starts at the output mixer, whose callback asks the graph of the
 * pulled bus. That graph pulls its input back through renderFrames with itself as sender, which
 * renders its bus of the input mixer, and that mixer takes the multi-channel audio from the
 * source. Track t is therefore bus t between the mixers and channels 2t and 2t+1 of the source.
 * create() has to build the graphs and mixers before anything else is called, since the methods
 * use both without testing the mixers.
 */
#include "OVLMultiAudioGraph.h"

#include "OVLAudioUnitUtils.h"

#include <cmath>
#include <cstring>

namespace {

// Both mixers get this slice limit before they are initialized, so the two halves of the chain
// accept equally long renders.
constexpr uint32_t kMixerMaxFrames = 20480;

void zeroBuffers(AudioBufferList *list)
{
    // Clears by the byte size the buffer list carries, so that field has to be right on entry;
    // buffers without memory are skipped.
    for (uint32_t k = 0; k < list->mNumberBuffers; ++k)
        if (list->mBuffers[k].mData)
            std::memset(list->mBuffers[k].mData, 0, list->mBuffers[k].mDataByteSize);
}

// Runs on the rendering thread: the input mixer pulls the multi-track source.
OSStatus MultiGraphInputMixerProc(void *refCon, AudioUnitRenderActionFlags *flags,
                                  const AudioTimeStamp *timeStamp, uint32_t, uint32_t frames,
                                  AudioBufferList *ioData)
{
    auto *multi = static_cast<OVLMultiAudioGraph *>(refCon);
    OVLAudioSource *source = multi->audioSource();
    // Having no source is a normal state: the mixer gets zeros, the silence flag and success, so
    // the graphs behind it keep rendering.
    if (!source) {
        zeroBuffers(ioData);
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    // The source may change this count, but only the local copy: the mixer still takes the slice
    // as the full number of frames.
    uint32_t n = frames;
    return source->renderFrames(&n, ioData, flags, timeStamp, multi);
}

// Runs on the rendering thread: the output mixer pulls track t.
OSStatus MultiGraphOutputMixerProc(void *refCon, AudioUnitRenderActionFlags *flags,
                                   const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                                   AudioBufferList *ioData)
{
    return static_cast<OVLMultiAudioGraph *>(refCon)->outputMixerCallback(flags, timeStamp, bus,
                                                                         frames, ioData);
}

// The callback receives refCon as a plain pointer that keeps nothing alive, so the graph object
// must outlast rendering by its mixers.
OSStatus setRenderCallback(AudioUnit unit, uint32_t bus, AURenderCallback proc, void *refCon)
{
    const AURenderCallbackStruct cb{proc, refCon};
    return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                      kAudioUnitScope_Input, bus, &cb, sizeof(cb));
}

} // namespace

AudioStreamBasicDescription OVLMultiAudioGraph::defaultInputDescription()
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = 41;
    // Byte sizes cover a single channel: 32 bits are 4 bytes, although a frame has 2 channels.
    // That is why other methods can change mChannelsPerFrame alone and still have a consistent
    // format.
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

// Only records the count; the graphs and mixers come from create(), which can report failure by
// returning null.
OVLMultiAudioGraph::OVLMultiAudioGraph(uint32_t tracks) : mGraphCount(tracks) {}

std::shared_ptr<OVLMultiAudioGraph> OVLMultiAudioGraph::create(uint32_t tracks)
{
    // The accepted range is 1 to 256 tracks; the largest gives an input mixer of 512 source
    // channels.
    if (tracks == 0 || tracks > 256)
        return nullptr;
    std::shared_ptr<OVLMultiAudioGraph> m(new OVLMultiAudioGraph(tracks));
    for (uint32_t t = 0; t < tracks; ++t) {
        auto g = OVLAudioGraph::create();
        if (!g)
            return nullptr;
        // The graph gets a plain pointer to its owner as input source, which is how its pulls
        // arrive in renderFrames. On a later failure the half-built object is destroyed together
        // with the graphs it already holds.
        g->setInputSource(m.get());
        m->mGraphs.push_back(std::move(g));
    }
    if (m->setupInputMixer() != 0 || m->setupOutputMixer() != 0)
        return nullptr;
    return m;
}

OVLMultiAudioGraph::~OVLMultiAudioGraph()
{
    // Does not use stop(), which returns at the first error: here the remaining graphs must be
    // stopped too. Stopping comes before clearing because graphForTrack hands out shared owners,
    // so a graph may survive the clear.
    for (auto &g : mGraphs)
        if (g)
            g->stop();
    mGraphs.clear();
}

OSStatus OVLMultiAudioGraph::setupInputMixer()
{
    OSStatus opened = 0;
    mInputMixer =
        OVLAudioUnitUtils::openUnit(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, &opened);
    if (OSStatus s = opened)
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(mInputMixer.get(), 1, mGraphCount))
        return s;
    AudioStreamBasicDescription f = defaultInputDescription();
    // One input bus carries all tracks as stereo pairs: 4 tracks make 8 channels, with track 3 on
    // channels 6 and 7. The output side has one bus per track instead.
    f.mChannelsPerFrame = 2 * mGraphCount;
    if (OSStatus s = OVLAudioUnitUtils::setFormat(mInputMixer.get(), kAudioUnitScope_Input, 0, f))
        return s;
    // Format and slice size are set while the unit is still uninitialized, as audio units require;
    // a refused slice size does not fail the setup.
    OVLAudioUnitUtils::setMaxRenderSlice(kMixerMaxFrames, mInputMixer.get());
    if (OSStatus s = plat::AudioUnitInitialize(mInputMixer.get()))
        return s;
    if (OSStatus s = setRenderCallback(mInputMixer.get(), 0, &MultiGraphInputMixerProc, this))
        return s;
    return OVLAudioUnitUtils::resetVolumesForMatrixMixer(mInputMixer.get());
}

OSStatus OVLMultiAudioGraph::setupOutputMixer()
{
    OSStatus opened = 0;
    mOutputMixer =
        OVLAudioUnitUtils::openUnit(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, &opened);
    if (OSStatus s = opened)
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(mOutputMixer.get(), mGraphCount, 1))
        return s;
    OVLAudioUnitUtils::setMaxRenderSlice(kMixerMaxFrames, mOutputMixer.get());
    if (OSStatus s = plat::AudioUnitInitialize(mOutputMixer.get()))
        return s;
    // The same callback serves all input buses; the bus number it receives tells it which track to
    // render.
    for (uint32_t t = 0; t < mGraphCount; ++t)
        if (OSStatus s = setRenderCallback(mOutputMixer.get(), t, &MultiGraphOutputMixerProc, this))
            return s;
    return OVLAudioUnitUtils::resetVolumesForMatrixMixer(mOutputMixer.get());
}

std::shared_ptr<OVLAudioGraph> OVLMultiAudioGraph::graphForTrack(uint32_t track) const
{
    // Null means either a track out of range or a slot emptied through setGraph.
    return track < mGraphCount ? mGraphs[track] : nullptr;
}

void OVLMultiAudioGraph::setGraph(std::shared_ptr<OVLAudioGraph> graph, uint32_t track)
{
    // Only the slot changes: the input source, format and running state of both graphs stay as
    // they are. A null graph empties the slot, and the track then renders silence unless graphs
    // are bypassed.
    if (track < mGraphCount && mGraphs[track] != graph)
        mGraphs[track] = std::move(graph);
}

// ---- Channels and volumes --------------------------------------------------------------------------

OSStatus OVLMultiAudioGraph::setProcessingChannelCount(uint32_t channels)
{
    // The volumes live only in the input mixer, and the resets below overwrite them, so they are
    // read first and put back afterwards.
    std::vector<float> volumes;
    for (uint32_t t = 0; t < mGraphCount; ++t)
        volumes.push_back(volumeForTrack(t));
    AudioStreamBasicDescription f{};
    uint32_t size = sizeof(f);
    if (OSStatus s = plat::AudioUnitGetProperty(mInputMixer.get(), kAudioUnitProperty_StreamFormat,
                                                kAudioUnitScope_Output, 0, &f, &size))
        return s;
    // Counts other than 1 and 2, or the count already in use, skip the format change but still go
    // through the volume reset below.
    if ((channels == 1 || channels == 2) && channels != f.mChannelsPerFrame) {
        f.mChannelsPerFrame = channels;
        // A unit has to be uninitialized to take a new stream format. The input mixer's outputs,
        // the output mixer's inputs and the graphs between them must all end up with the same
        // channel count.
        if (OSStatus s = plat::AudioUnitUninitialize(mInputMixer.get()))
            return s;
        for (uint32_t b = 0; b < mGraphCount; ++b)
            if (OSStatus s =
                    OVLAudioUnitUtils::setFormat(mInputMixer.get(), kAudioUnitScope_Output, b, f))
                return s;
        if (OSStatus s = plat::AudioUnitInitialize(mInputMixer.get()))
            return s;
        if (OSStatus s = plat::AudioUnitUninitialize(mOutputMixer.get()))
            return s;
        for (uint32_t b = 0; b < mGraphCount; ++b)
            if (OSStatus s =
                    OVLAudioUnitUtils::setFormat(mOutputMixer.get(), kAudioUnitScope_Input, b, f))
                return s;
        if (OSStatus s = plat::AudioUnitInitialize(mOutputMixer.get()))
            return s;
        for (auto &g : mGraphs) {
            if (!g)
                continue;
            // Remembered before the stop, so that only graphs that were running are started again.
            const bool running = g->isRunning();
            g->stop();
            if (OSStatus s = g->setAudioDescription(f))
                return s;
            if (running)
                if (OSStatus s = g->start())
                    return s;
        }
    }
    // From here on an error no longer ends the work: the remaining gains are still set, and the
    // last error noted is returned.
    OSStatus last = 0;
    const auto note = [&last](OSStatus s) {
        if (s != 0)
            last = s;
    };
    note(OVLAudioUnitUtils::resetVolumesForMatrixMixer(mInputMixer.get()));
    note(OVLAudioUnitUtils::resetVolumesForMatrixMixer(mOutputMixer.get()));
    for (uint32_t t = 0; t < mGraphCount; ++t)
        setVolume(volumes[t], t);
    if (channels == 1) {
        // Each track's left and right are averaged into its one channel, and the mono result is
        // heard on both output channels. With several tracks the reset's routing (input channel
        // i to output channel i mod N) would cross tracks, so channel 2t+1 is moved to track t.
        for (uint32_t t = 0; t < mGraphCount; ++t) {
            if (mGraphCount > 1) {
                // With 3 tracks, track 1 owns channels 2 and 3. The reset sent them to outputs 2
                // and 0, so those two crosspoints are closed and both channels are opened to
                // output 1. A channel already on its own track, such as 5 on output 2, is not
                // closed. A single track needs none of this, as i mod 1 is always 0.
                for (uint32_t i : {2 * t, 2 * t + 1}) {
                    if (i % mGraphCount != t)
                        note(OVLAudioUnitUtils::matrixMixerUnit(mInputMixer.get(), 0.0f, i,
                                                                i % mGraphCount));
                    note(OVLAudioUnitUtils::matrixMixerUnit(mInputMixer.get(), 1.0f, i, t));
                }
            }
            note(OVLAudioUnitUtils::matrixMixerUnit(mOutputMixer.get(), 1.0f, t, 0));
            note(OVLAudioUnitUtils::matrixMixerUnit(mOutputMixer.get(), 1.0f, t, 1));
            // Halving the sum gives the average: left 0.8 and right 0.4 add to 1.2 and leave as
            // 0.6. With mono buses, output channel t is track t.
            note(plat::AudioUnitSetParameter(mInputMixer.get(), kMatrixMixerParam_Volume,
                                             kAudioUnitScope_Output, t, 0.5f, 0));
        }
    }
    return last;
}

void OVLMultiAudioGraph::setVolume(float gain, uint32_t track)
{
    // Keeps the doubling within 32 bits: track 0x80000000 would wrap to channel 0 and change the
    // first track.
    if (track >= 0x7FFFFFFF)
        return;
    for (uint32_t c : {2 * track, 2 * track + 1})
        plat::AudioUnitSetParameter(mInputMixer.get(), kMatrixMixerParam_Volume,
                                    kAudioUnitScope_Input, c, gain, 0);
}

float OVLMultiAudioGraph::volumeForTrack(uint32_t track)
{
    // Reads the left channel only, which is enough because setVolume gives both channels the same
    // gain. An unreadable volume counts as 0.
    float v = 0;
    if (track >= 0x7FFFFFFF ||
        plat::AudioUnitGetParameter(mInputMixer.get(), kMatrixMixerParam_Volume,
                                    kAudioUnitScope_Input, 2 * track, &v) != 0)
        return 0;
    return v;
}

OSStatus OVLMultiAudioGraph::setLevelsEnabled(bool enabled)
{
    const uint32_t on = enabled ? 1 : 0;
    // Metering is switched on the output mixer, the same unit outputLevel reads, so levels are
    // those of the finished mix.
    return plat::AudioUnitSetProperty(mOutputMixer.get(), kAudioUnitProperty_MeteringMode,
                                      kAudioUnitScope_Global, 0, &on, sizeof(on));
}

bool OVLMultiAudioGraph::levelsEnabled()
{
    uint32_t on = 0, size = sizeof(on);
    return plat::AudioUnitGetProperty(mOutputMixer.get(), kAudioUnitProperty_MeteringMode,
                                      kAudioUnitScope_Global, 0, &on, &size) == 0 &&
           on == 1;
}

float OVLMultiAudioGraph::outputLevel(uint32_t channel)
{
    float db = 0;
    if (plat::AudioUnitGetParameter(mOutputMixer.get(), kMatrixMixerParam_PostAveragePower,
                                    kAudioUnitScope_Output, channel, &db) != 0)
        return 0;
    // Turns decibels into a linear level and takes off a floor of one millionth: -20 dB gives
    // about 0.1, while -120 dB and below give exactly 0.
    return std::max(0.0f, std::pow(10.0f, db * 0.05f) - 0.000001f);
}

float OVLMultiAudioGraph::leftOutputLevel() { return outputLevel(0); }
float OVLMultiAudioGraph::rightOutputLevel() { return outputLevel(1); }

// ---- Graphs ----------------------------------------------------------------------------------------

void OVLMultiAudioGraph::setBuffersRealtimeAudio(bool buffers)
{
    for (auto &g : mGraphs)
        if (g)
            g->setBuffersRealtimeAudio(buffers);
}

bool OVLMultiAudioGraph::buffersRealtimeAudio() const
{
    if (mGraphs.empty())
        return false;
    // True only when all slots agree; an empty slot counts as not buffering.
    for (const auto &g : mGraphs)
        if (!g || !g->buffersRealtimeAudio())
            return false;
    return true;
}

OSStatus OVLMultiAudioGraph::setMaxRequestFrames(uint32_t frames)
{
    // Stops at the first graph that refuses, so the tracks before it already have the new limit.
    for (auto &g : mGraphs)
        if (g)
            if (OSStatus s = g->setMaxRequestFrames(frames))
                return s;
    return 0;
}

uint32_t OVLMultiAudioGraph::maxRequestFrames()
{
    // The most restrictive graph decides: limits of 512 and 4096 give 512. With no graph in any
    // slot the starting value 0xFFFFFFFF is returned, meaning no limit.
    uint32_t smallest = 0xFFFFFFFF;
    for (auto &g : mGraphs)
        if (g)
            smallest = std::min(smallest, g->maxRequestFrames());
    return smallest;
}

QVariantList OVLMultiAudioGraph::serializableArray()
{
    QVariantList array;
    // The QVariant wrapper keeps one element per track; appending a bare QVariantList would join
    // its items to the array. An empty slot adds an empty list, so positions still match tracks in
    // setWithArray.
    for (auto &g : mGraphs)
        array.append(QVariant(g ? g->serializableArray() : QVariantList()));
    return array;
}

void OVLMultiAudioGraph::setWithArray(const QVariantList &array)
{
    // Extra entries are ignored, and tracks beyond the end of the array keep their present
    // settings.
    for (uint32_t t = 0; t < mGraphCount && t < uint32_t(array.size()); ++t)
        if (mGraphs[t])
            mGraphs[t]->setWithArray(array[t].toList());
}

OSStatus OVLMultiAudioGraph::start()
{
    // Makes start() a restart for graphs already running; the result of the stop is not looked at.
    stop();
    for (auto &g : mGraphs)
        if (g)
            if (OSStatus s = g->start())
                return s;
    return 0;
}

OSStatus OVLMultiAudioGraph::stop()
{
    for (auto &g : mGraphs)
        if (g)
            if (OSStatus s = g->stop())
                return s;
    return 0;
}

void OVLMultiAudioGraph::preroll()
{
    for (auto &g : mGraphs)
        if (g)
            g->preroll();
}

AudioStreamBasicDescription OVLMultiAudioGraph::audioDescription()
{
    AudioStreamBasicDescription f{};
    uint32_t size = sizeof(f);
    plat::AudioUnitGetProperty(mOutputMixer.get(), kAudioUnitProperty_StreamFormat,
                               kAudioUnitScope_Output, 0, &f, &size);
    return f;
}

// ---- Rendering -------------------------------------------------------------------------------------

OSStatus OVLMultiAudioGraph::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                          uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                          const void *sender)
{
    AudioUnitRenderActionFlags flags = ioRenderFlags ? *ioRenderFlags : 0;
    const uint32_t frames = ioFrames ? *ioFrames : 0;
    for (uint32_t t = 0; t < mGraphCount; ++t) {
        // The sender decides which half of the chain runs: a graph of ours wants its input, anyone
        // else the finished mix. The null test matters because an empty slot's pointer is null too
        // and would match a null sender.
        if (sender && sender == mGraphs[t].get()) {
            OSStatus s =
                plat::AudioUnitRender(mInputMixer.get(), &flags, timeStamp, t, frames, ioData);
            // The end of the stream replaces the render's own status, even a successful one, so
            // the graph learns that its input is finished.
            if (mGraphs[t]->isOutOfData())
                s = kOVLAudioEndOfStream;
            if (ioRenderFlags)
                *ioRenderFlags = flags;
            return s;
        }
    }
    // The input mixer pulls the source once per sample time for all tracks: a render without one
    // gets the next from our own count.
    AudioTimeStamp ts{};
    if (timeStamp && (timeStamp->mFlags & kAudioTimeStampSampleTimeValid)) {
        ts = *timeStamp;
    } else {
        if (timeStamp)
            ts = *timeStamp;
        // Successive untimed renders of 512 frames get sample times 512 apart, so the input mixer
        // sees a new time and pulls again. The time goes into a copy; the caller's stamp is not
        // changed.
        ts.mSampleTime = mUntimedSampleTime;
        ts.mFlags |= kAudioTimeStampSampleTimeValid;
        mUntimedSampleTime += frames;
    }
    const OSStatus s = plat::AudioUnitRender(mOutputMixer.get(), &flags, &ts, 0, frames, ioData);
    if (ioRenderFlags)
        *ioRenderFlags = flags;
    return s;
}

OSStatus OVLMultiAudioGraph::outputMixerCallback(AudioUnitRenderActionFlags *ioFlags,
                                                 const AudioTimeStamp *timeStamp, uint32_t bus,
                                                 uint32_t frames, AudioBufferList *ioData)
{
    OSStatus s;
    if (mBypassesGraphs.load()) {
        // Bypassing joins the two mixers directly: output bus t of the input mixer feeds input bus
        // t of the output mixer, and the track's effects are left out.
        s = plat::AudioUnitRender(mInputMixer.get(), ioFlags, timeStamp, bus, frames, ioData);
    } else if (bus < mGraphCount && mGraphs[bus]) {
        uint32_t n = frames;
        s = mGraphs[bus]->renderFrames(&n, ioData, ioFlags, timeStamp, this);
    } else {
        zeroBuffers(ioData); // no graph: silence, never stale memory
        return 0;
    }
    // A failed render may leave the buffers partly filled, so they are cleared before the status,
    // end of stream included, goes back to the mixer.
    if (s != 0)
        zeroBuffers(ioData);
    return s;
}
