/*
 * Plays and scrubs the engine's edited audio through a chain of matrix mixers. With live preview
 * on, ring 0's producer calls pullFrames, which renders the input mixer and fills a ring per
 * track; the player's thread calls renderPlayback, whose output mixer draws each track through a
 * preview encoder fed from its ring. With preview off, the output mixer draws on the input mixer
 * directly. A scrub instead renders short pieces through the stereo mixer. beginChain sets the
 * format before the setup methods run, and mLock keeps rendering apart from changes to previewers
 * and read location.
 */
#include "OVLAudioEditorPlayback.h"
#include "OVLAudioEditor.h"

#include "MainThread.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioPullRingBuffer.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPreviewConverter.h"
#include "OVLPullAudioPlayer.h"
#include "OVLSlamAudioPlayer.h"

#include <QScopeGuard>

#include <algorithm>
#include <cstring>

namespace {

// Frames per pull of ring 0, well below the input mixer's limit.
constexpr uint32_t kRingPullFrames = 512;
constexpr uint32_t kOutputMixerMaxFrames = 2048;
// A scrub piece is rendered in a single call, so this limit has to cover mScrubDurationFrames; at
// 48000 Hz it is 3 seconds.
constexpr uint32_t kStereoMixerMaxFrames = 144000;
// The input mixer serves both the ring's pulls and the output mixer's slices.
constexpr uint32_t kInputMixerMaxFrames = 4096;

// Clears as many bytes as mDataByteSize says, so a caller that wants a full slice of silence sets
// the sizes first. Buffers without memory are skipped.
void zeroBuffers(AudioBufferList *list)
{
    for (uint32_t k = 0; k < list->mNumberBuffers; ++k)
        if (list->mBuffers[k].mData)
            std::memset(list->mBuffers[k].mData, 0, list->mBuffers[k].mDataByteSize);
}

// This and the two procs below only turn the refCon back into the playback object, which
// setRenderCallback registered as this.
OSStatus EditorInputMixerProc(void *refCon, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *ts,
                              uint32_t bus, uint32_t frames, AudioBufferList *ioData)
{
    return static_cast<OVLAudioEditorPlayback *>(refCon)->inputMixerCallback(flags, ts, bus, frames, ioData);
}

OSStatus EditorOutputMixerProc(void *refCon, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *ts,
                               uint32_t bus, uint32_t frames, AudioBufferList *ioData)
{
    return static_cast<OVLAudioEditorPlayback *>(refCon)->outputMixerCallback(flags, ts, bus, frames, ioData);
}

OSStatus EditorStereoMixerProc(void *refCon, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *ts,
                               uint32_t bus, uint32_t frames, AudioBufferList *ioData)
{
    return static_cast<OVLAudioEditorPlayback *>(refCon)->stereoMatrixMixerCallback(flags, ts, bus, frames, ioData);
}

// The unit keeps refCon as a raw pointer, so the object behind it has to stay at its address for
// as long as the unit can render.
OSStatus setRenderCallback(AudioUnit unit, uint32_t bus, AURenderCallback proc, void *refCon)
{
    const AURenderCallbackStruct cb{proc, refCon};
    return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
                                      bus, &cb, sizeof(cb));
}

// Changes the channel count alone. That is enough for non-interleaved audio, whose byte sizes
// describe a single channel.
AudioStreamBasicDescription withChannels(AudioStreamBasicDescription d, uint32_t channels)
{
    d.mChannelsPerFrame = channels;
    return d;
}

// Without a unit the result is never 0: a status of 0 or 1 is turned into kNoMixerErr, so callers
// can rely on the status alone.
OSStatus openMixer(plat::AudioUnitRef *out)
{
    OSStatus status = 0;
    *out = OVLAudioUnitUtils::openUnit(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, &status);
    if (!*out)
        return status == 1 || status == 0 ? OSStatus(OVLAudioEditor::kNoMixerErr) : status;
    return 0;
}

} // namespace

// ---- building the chain ---------------------------------------------------------------------------

OVLAudioEditorPlayback::OVLAudioEditorPlayback(OVLAudioEditor &editor, std::recursive_mutex &lock,
                                               std::atomic<uint32_t> &mode, Hooks hooks)
    : mEditor(editor), mLock(lock), mOperationMode(mode), mHooks(std::move(hooks))
{
}

// The buffer lists are plain allocations owned here and are freed by hand. No player or ring is
// stopped at this point; stopThreads does that.
OVLAudioEditorPlayback::~OVLAudioEditorPlayback()
{
    mTrackPreviewers.clear();
    mTrackRingBuffers.clear();
    for (auto &list : mTrackInputBufferLists)
        OVLFreeAudioBufferList(list);
    OVLFreeAudioBufferList(mScrubInputBufferList);
}

// Picks the format that the setup methods below build on, so it has to run before them. Without a
// usable source format the canonical one is taken.
void OVLAudioEditorPlayback::beginChain()
{
    if (mEditor.getExtractionAudioDescription(&mChainDescription) != 0 || mChainDescription.mSampleRate <= 0)
        mChainDescription = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    // One stereo pair per track, for one or two tracks: 0 or 1 track gives 2 channels, 2 or more
    // give 4.
    mChainDescription.mChannelsPerFrame = 2 * uint32_t(std::clamp(mEditor.trackCount(), 1, 2));
}

// Splits the engine's audio, which arrives on input bus 0 with all channels, into one stereo
// output bus per track. The unit is built in a local and moved to the member at the end, so a
// failure on the way leaves mInputMixer as it was.
OSStatus OVLAudioEditorPlayback::setupInputMixer()
{
    const uint32_t tracks = mChainDescription.mChannelsPerFrame / 2;
    plat::AudioUnitRef m;
    if (OSStatus s = openMixer(&m))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(m.get(), 2, tracks))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Input, 0, mChainDescription))
        return s;
    for (uint32_t t = 0; t < tracks; ++t)
        if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Output, t,
                                                      withChannels(mChainDescription, 2)))
            return s;
    // The slice limit and the stream formats are set before the unit is initialized, the volumes
    // after it.
    OVLAudioUnitUtils::setMaxRenderSlice(kInputMixerMaxFrames, m.get());
    if (OSStatus s = setRenderCallback(m.get(), 0, &EditorInputMixerProc, this))
        return s;
    if (OSStatus s = plat::AudioUnitInitialize(m.get()))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::resetVolumesForMatrixMixer(m.get()))
        return s;
    mInputMixer = std::move(m);
    return 0;
}

// The counterpart of the input mixer: one stereo input bus per track, each with the callback, and
// a single output bus with the channels of all tracks, 4 for two tracks. The member is likewise
// set only on success.
OSStatus OVLAudioEditorPlayback::setupOutputMixer()
{
    const uint32_t tracks = mChainDescription.mChannelsPerFrame / 2;
    plat::AudioUnitRef m;
    if (OSStatus s = openMixer(&m))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(m.get(), tracks, 1))
        return s;
    for (uint32_t t = 0; t < tracks; ++t) {
        if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Input, t,
                                                      withChannels(mChainDescription, 2)))
            return s;
        if (OSStatus s = setRenderCallback(m.get(), t, &EditorOutputMixerProc, this))
            return s;
    }
    if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Output, 0, mChainDescription))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(kOutputMixerMaxFrames, m.get()))
        return s;
    if (OSStatus s = plat::AudioUnitInitialize(m.get()))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::resetVolumesForMatrixMixer(m.get()))
        return s;
    mOutputMixer = std::move(m);
    return 0;
}

// Needs the input mixer, since each ring takes the format of that mixer's output bus for its
// track.
OSStatus OVLAudioEditorPlayback::setupInputRingBuffers()
{
    const uint32_t tracks = mChainDescription.mChannelsPerFrame / 2;
    std::vector<std::shared_ptr<OVLAudioPullRingBuffer>> rings;
    for (uint32_t t = 0; t < tracks; ++t) {
        AudioStreamBasicDescription f{};
        uint32_t size = sizeof(f);
        if (OSStatus s = plat::AudioUnitGetProperty(mInputMixer.get(), kAudioUnitProperty_StreamFormat,
                                                    kAudioUnitScope_Output, t, &f, &size))
            return s;
        // Room for 1.25 seconds of audio: 55125 frames at 44100 Hz.
        auto ring = OVLAudioPullRingBuffer::create(f, uint32_t(uint32_t(f.mSampleRate) * 1.25));
        if (!ring)
            return kOVLAudioGenericErr;
        // Only ring 0 pulls by itself. Its pullFrames call also writes the other rings, which
        // keeps the tracks in step with a single producer.
        if (t == 0) {
            ring->setAudioSource(this);
            ring->setPullFrames(kRingPullFrames);
        }
        rings.push_back(std::move(ring));
    }
    // Swapped in only once every ring exists, so a failure keeps the old set.
    mTrackRingBuffers = std::move(rings);
    return 0;
}

// Used by readStereoPackets for scrubbing: all channels enter on bus 0 and leave as one stereo
// pair.
OSStatus OVLAudioEditorPlayback::setupStereoMatrixMixer()
{
    const uint32_t tracks = mChainDescription.mChannelsPerFrame / 2;
    plat::AudioUnitRef m;
    if (OSStatus s = openMixer(&m))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(m.get(), tracks, 1))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Input, 0, mChainDescription))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setFormat(m.get(), kAudioUnitScope_Output, 0,
                                                  withChannels(mChainDescription, 2)))
        return s;
    if (OSStatus s = setRenderCallback(m.get(), 0, &EditorStereoMixerProc, this))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(kStereoMixerMaxFrames, m.get()))
        return s;
    if (OSStatus s = plat::AudioUnitInitialize(m.get()))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::resetVolumesForMatrixMixer(m.get()))
        return s;
    // Every track folds into left and right; playRegion sets the track gains.
    for (uint32_t t = 0; t < tracks; ++t) {
        // Even inputs go left and odd ones right: with two tracks, inputs 0 and 2 reach output 0,
        // inputs 1 and 3 reach output 1.
        OVLAudioUnitUtils::matrixMixerUnit(m.get(), 1.0f, 2 * t, 0);
        OVLAudioUnitUtils::matrixMixerUnit(m.get(), 1.0f, 2 * t + 1, 1);
    }
    mStereoMatrixMixer = std::move(m);
    // The render time starts at 0 and is advanced by readStereoPackets.
    mStereoMatrixMixerTimeStamp = {};
    mStereoMatrixMixerTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    return 0;
}

// ---- the previewers' format ------------------------------------------------------------------------

OSStatus OVLAudioEditorPlayback::switchPreviewFormat(bool hasEncoder, const QVariantMap &encoder, uint32_t fileType,
                                                     uint32_t bitRate, uint32_t quality)
{
    // Asked before anything is stopped, since it decides whether reading is set up again at the
    // end. The steps are: halt the producer, put the player into its switch, empty the rings,
    // build the previewers under the lock, and resume.
    const bool playing = isPlaying();
    mEditor.preemptConversion();
    if (!mTrackRingBuffers.empty())
        mTrackRingBuffers[0]->stop();
    if (mPlayer)
        mPlayer->beginSwitch();
    for (const auto &ring : mTrackRingBuffers)
        ring->reset();
    // The place being heard, which lies behind the place being read because the rings were filled
    // ahead.
    const int64_t location = playbackLocation();

    OSStatus result = 0;
    {
        // While this is held, renderPlayback fails to get the lock and plays silence, so it never
        // meets a half-replaced list of previewers.
        std::lock_guard lock(mLock);
        AudioStreamBasicDescription preview{};
        // Either the encoder settings given or the default format of the file type.
        if (hasEncoder)
            preview = OVLGetASBDFromDictionary(encoder);
        else
            result = OVLAudioConverter::defaultOutputDescription(&preview, fileType);
        const auto &graph = mEditor.effectsGraph();
        if (result == 0 && graph)
            result = graph->setProcessingChannelCount(preview.mChannelsPerFrame == 1 ? 1 : 2);
        // The previewers work in the format of the input mixer's first output, which is also that
        // of the rings.
        AudioStreamBasicDescription io{};
        if (result == 0) {
            uint32_t size = sizeof(io);
            result = mInputMixer ? plat::AudioUnitGetProperty(mInputMixer.get(), kAudioUnitProperty_StreamFormat,
                                                              kAudioUnitScope_Output, 0, &io, &size)
                                 : OSStatus(OVLAudioEditor::kNoMixerErr);
        }
        if (result == 0) {
            std::vector<std::shared_ptr<OVLPreviewConverter>> previewers;
            for (size_t t = 0; t < mTrackRingBuffers.size(); ++t) {
                mTrackRingBuffers[t]->stop();
                mTrackRingBuffers[t]->reset();
                auto p = OVLPreviewConverter::initWithPreviewAudioDescription(preview, bitRate, quality, io);
                AudioStreamBasicDescription fallback{};
                // When the wanted format can't be previewed, the default of the file type is tried
                // for this track before giving up on it.
                if (!p && OVLAudioConverter::defaultOutputDescription(&fallback, fileType) == 0)
                    p = OVLPreviewConverter::initWithPreviewAudioDescription(fallback, bitRate, quality, io);
                if (p) {
                    // Makes the previewer's encoder fetch its input through converter() below.
                    p->setDataSource(this);
                    previewers.push_back(std::move(p));
                }
            }
            // A format no track can be encoded in is refused: the engine keeps the one it has
            // rather than answering success with no format at all.
            if (previewers.empty() && !mTrackRingBuffers.empty()) {
                result = OVLAudioEditor::kNoEncoderErr;
            } else {
                // The old previewers and file type are replaced together, and only when at least
                // one new previewer exists or there are no rings.
                mTrackPreviewers = std::move(previewers);
                mFileType = fileType;
            }
        }
        // A failed change keeps the previous previewers; playback goes on with them either way.
        if (playing) {
            // The audio read ahead went with the ring resets, so reading goes back to the place
            // last heard; otherwise that stretch would be skipped.
            mEditor.setReadLocation(location);
            if (mLivePreviewEnabled && !mTrackRingBuffers.empty())
                mTrackRingBuffers[0]->start();
        }
    }
    // Called after a failure too, because beginSwitch was called in any case and the player must
    // leave its switch.
    if (mPlayer)
        mPlayer->finishSwitch();
    return result;
}

// ---- render entries ----------------------------------------------------------------------------

// Runs on ring 0's producer thread (through the input mixer).
OSStatus OVLAudioEditorPlayback::inputMixerCallback(AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                            uint32_t, uint32_t frames, AudioBufferList *ioData)
{
    // Goes in as the frames wanted and comes back as the frames read.
    uint32_t n = frames;
    const OSStatus s = mEditor.readPackets(&n, ioData, nullptr, true, true);
    // End of stream and no data yet are not failures here: frames that came along with them are
    // still delivered.
    if (s != 0 && s != kOVLAudioNoDataYet && s != kOVLAudioEndOfStream)
        return s;
    // With 512 frames asked for and 200 read, samples 200 to 511 become 0 and each buffer is given
    // 2048 bytes.
    if (n > 0) {
        // A short read leaves the rest of the slice silent.
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
            auto *p = static_cast<float *>(ioData->mBuffers[k].mData);
            if (p)
                std::fill(p + n, p + frames, 0.0f);
            ioData->mBuffers[k].mDataByteSize = frames * 4;
        }
        return 0;
    }
    // Nothing read: the slice is filled with silence and reported as the end, which pullFrames
    // then records.
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        ioData->mBuffers[k].mDataByteSize = frames * 4;
    zeroBuffers(ioData);
    return kOVLAudioEndOfStream;
}

// Runs on track ring 0's producer thread.
OSStatus OVLAudioEditorPlayback::pullFrames(uint32_t *ioFrames, AudioBufferList *bufferList, const AudioTimeStamp *)
{
    // Moves one step of audio for all tracks: the others are rendered and written to their rings
    // first, then track 0 is rendered into bufferList, which ring 0 receives as the result.
    const uint32_t tracks = uint32_t(mTrackRingBuffers.size());
    uint32_t frames = *ioFrames;
    // Limited to what the fullest of the other rings can take, so all tracks advance equally: 512
    // asked for with 300 free in ring 1 moves 300 for both.
    for (uint32_t t = 1; t < tracks; ++t)
        frames = std::min(frames, mTrackRingBuffers[t]->spaceFrames());
    OSStatus result = kOVLAudioNoDataYet;
    if (frames > 0 && mInputMixer) {
        result = 0;
        // bufferList serves as working memory here; its content is copied into ring t before the
        // next render overwrites it.
        for (uint32_t t = 1; t < tracks && result == 0; ++t) {
            AudioUnitRenderActionFlags flags = 0;
            // Set anew before each render, because a previous render may have changed the sizes.
            for (uint32_t k = 0; k < bufferList->mNumberBuffers; ++k)
                bufferList->mBuffers[k].mDataByteSize = frames * 4;
            result = plat::AudioUnitRender(mInputMixer.get(), &flags, &mInputMixerTimeStamps[t], t, frames,
                                           bufferList);
            if (result == 0) {
                mTrackRingBuffers[t]->writeFrames(frames, bufferList);
                // Each output bus has its own time stamp, advanced only by a successful render, so
                // both buses ask for the same stretch of audio.
                mInputMixerTimeStamps[t].mSampleTime += frames;
            }
        }
        // Track 0 comes last, so that its audio is what remains in bufferList on return.
        if (result == 0) {
            AudioUnitRenderActionFlags flags = 0;
            for (uint32_t k = 0; k < bufferList->mNumberBuffers; ++k)
                bufferList->mBuffers[k].mDataByteSize = frames * 4;
            result = plat::AudioUnitRender(mInputMixer.get(), &flags, &mInputMixerTimeStamps[0], 0, frames,
                                           bufferList);
            if (result == 0)
                mInputMixerTimeStamps[0].mSampleTime += frames;
        }
    }
    OSStatus recorded = 0;
    // Swapping 0 for 0 changes nothing; it is a way to read the stored error. When one is stored,
    // the exchange fails and recorded receives it, and this pull reports that error again whatever
    // its own result was.
    if (!mInputError.compare_exchange_strong(recorded, 0)) {
        result = recorded;
    } else if (result == 0 || result == kOVLAudioNoDataYet) {
        *ioFrames = result == 0 ? frames : 0;
        return result;
    } else {
        // Sticky: the first failure, the end of the stream included, is returned by every later
        // pull until playRegion clears it.
        mInputError.store(result);
    }
    *ioFrames = 0;
    // No frames and no bytes, so that ring 0 takes nothing from a failed pull.
    for (uint32_t k = 0; k < bufferList->mNumberBuffers; ++k)
        bufferList->mBuffers[k].mDataByteSize = 0;
    // The other rings are only filled from here, so no more audio will come for them. Ring 0 is
    // the caller and learns of the end from the status.
    for (uint32_t t = 1; t < tracks; ++t)
        mTrackRingBuffers[t]->stop();
    return result;
}

// Runs on the player's rendering thread, inside the previewer.
OSStatus OVLAudioEditorPlayback::converter(OVLAudioConverter *converter, uint32_t *ioPackets, AudioBufferList *ioData,
                                   AudioStreamPacketDescription **)
{
    // The track is found by its encoder, since the callback is given nothing else to tell the
    // tracks apart.
    size_t track = 0;
    while (track < mTrackPreviewers.size() && mTrackPreviewers[track]->encoder().get() != converter)
        ++track;
    // An encoder without a track, ring or working buffer gets no packets and no error.
    if (track >= mTrackPreviewers.size() || track >= mTrackRingBuffers.size() || !mTrackInputBufferLists[track]) {
        *ioPackets = 0;
        return 0;
    }
    // The encoder is pointed at memory owned here, allocated by resetTracks, rather than at memory
    // of its own. A request is cut to what that holds: 16384 bytes are 4096 float samples per
    // channel.
    const AudioBufferList *scratch = mTrackInputBufferLists[track];
    const uint32_t buffers = std::min(ioData->mNumberBuffers, scratch->mNumberBuffers);
    for (uint32_t k = 0; k < buffers; ++k) {
        ioData->mBuffers[k].mData = scratch->mBuffers[k].mData;
        ioData->mBuffers[k].mDataByteSize = mTrackInputBufferListSize;
        ioData->mBuffers[k].mNumberChannels = 1;
    }
    *ioPackets = std::min(*ioPackets, mTrackInputBufferListSize / 4);
    const OSStatus s = mTrackRingBuffers[track]->readFrames(ioPackets, ioData);
    if (*ioPackets > 0)
        return s;
    // Ring 0 produces for every track, so it is asked even when track 1 came up empty. Once it has
    // stopped, an empty read is reported as no data yet.
    return mTrackRingBuffers[0]->isRunning() ? s : OSStatus(kOVLAudioNoDataYet);
}

// Runs on the player's rendering thread.
OSStatus OVLAudioEditorPlayback::outputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                             uint32_t bus, uint32_t frames, AudioBufferList *ioData)
{
    // Preview on: bus t plays what previewer t makes of its track. A bus without a previewer stays
    // silent, so the other tracks play on.
    if (mLivePreviewEnabled) {
        if (bus >= mTrackPreviewers.size()) {
            zeroBuffers(ioData);
            return 0;
        }
        uint32_t n = frames;
        uint32_t flags = ioFlags ? *ioFlags : 0;
        const OSStatus s = mTrackPreviewers[bus]->renderFrames(&n, ioData, &flags, timeStamp, this);
        if (s != 0)
            return s;
        // A delivery counts when it has frames or at least leaves bytes in the first buffer; only
        // when both are zero is it taken as the end.
        if (n > 0 || (ioData->mNumberBuffers > 0 && ioData->mBuffers[0].mDataByteSize > 0)) {
            // A short delivery fills the rest of the slice with silence.
            for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
                auto *p = static_cast<float *>(ioData->mBuffers[k].mData);
                if (p && n < frames)
                    std::fill(p + n, p + frames, 0.0f);
                ioData->mBuffers[k].mDataByteSize = frames * 4;
            }
            return 0;
        }
        // The player may still hold audio from earlier slices, so it is told to stop once that has
        // run out rather than at once.
        if (mPlayer)
            mPlayer->setStopWhenEmpty(true);
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            ioData->mBuffers[k].mDataByteSize = frames * 4;
        zeroBuffers(ioData);
        return kOVLAudioEndOfStream;
    }
    // Preview off: the input mixer is rendered directly on this thread, so the engine is read in
    // step with the player and the rings are not involved.
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus s = plat::AudioUnitRender(mInputMixer.get(), &flags, timeStamp, bus, frames, ioData);
    if (s == kOVLAudioEndOfStream && mPlayer)
        mPlayer->setStopWhenEmpty(true);
    return s;
}

// Runs on the player's rendering thread.
OSStatus OVLAudioEditorPlayback::renderPlayback(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                                                const AudioTimeStamp *timeStamp)
{
    // Never wait for the main thread (it holds the lock while it rebuilds the previewers):
    // a slice that finds the engine busy plays silence.
    std::unique_lock lock(mLock, std::try_to_lock);
    // The result is still 0, so the player sees an ordinary slice and carries on.
    if (!lock.owns_lock() || !mOutputMixer) {
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            ioData->mBuffers[k].mDataByteSize = *ioFrames * 4;
        zeroBuffers(ioData);
        return 0;
    }
    AudioUnitRenderActionFlags flags = ioRenderFlags ? *ioRenderFlags : 0;
    // A local copy, which also covers a caller that passes no time stamp: the render then gets a
    // zeroed one.
    AudioTimeStamp ts{};
    if (timeStamp)
        ts = *timeStamp;
    // Calls outputMixerCallback for the tracks before it returns, so those callbacks run with the
    // lock held.
    const OSStatus s = plat::AudioUnitRender(mOutputMixer.get(), &flags, &ts, 0, *ioFrames, ioData);
    if (ioRenderFlags)
        *ioRenderFlags = flags;
    return s;
}

// Runs on the caller's thread (the scrub, main thread).
OSStatus OVLAudioEditorPlayback::stereoMatrixMixerCallback(AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                                   uint32_t, uint32_t frames, AudioBufferList *ioData)
{
    // Reads the engine without a ring or preview encoder in between. What a short read leaves open
    // is silenced.
    uint32_t n = frames;
    const OSStatus s = mEditor.readPackets(&n, ioData);
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
        auto *p = static_cast<float *>(ioData->mBuffers[k].mData);
        if (p && n < frames)
            std::fill(p + n, p + frames, 0.0f);
        ioData->mBuffers[k].mDataByteSize = frames * 4;
    }
    // Scrubbing near the end is no error: the frames that exist play, followed by silence.
    return s == kOVLAudioEndOfStream ? 0 : s;
}

OSStatus OVLAudioEditorPlayback::readStereoPackets(uint32_t *ioFrames, AudioBufferList *ioData)
{
    if (!mStereoMatrixMixer)
        return kOVLAudioGenericErr;
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus s = plat::AudioUnitRender(mStereoMatrixMixer.get(), &flags, &mStereoMatrixMixerTimeStamp, 0,
                                             *ioFrames, ioData);
    // Advances by the frames asked for, whether or not the render succeeded, so each call has a
    // new sample time.
    mStereoMatrixMixerTimeStamp.mSampleTime += *ioFrames;
    return s;
}

// ---- playback control -------------------------------------------------------------------------

OSStatus OVLAudioEditorPlayback::playRegion(const OVLAudioRegion *region, bool ignoreLoop)
{
    // An export uses the same engine as its source, and playing would move its read location.
    if (mEditor.isExporting())
        return OVLAudioEditor::kBusyErr;
    const bool storedLoop = mLoop;
    if (ignoreLoop)
        setLoop(false);
    // Puts back the flag alone. A player made in the meantime keeps the stop time it got while
    // looping was off, so this play ends at its region's end.
    const auto restoreLoop = qScopeGuard([&] { mLoop = storedLoop; });

    // A copy, because trimming changes the region and the caller's must stay as it is.
    auto play = region ? region->copy() : mEditor.absoluteTotalRegion();
    if (!play)
        return OVLAudioEditor::kNothingToPlayErr;
    trimToWhatPlays(*play);
    // Ending the scrub puts the read location back, so it has to happen before this method sets
    // its own.
    endScrub();
    if (isPlaying())
        stopPlayback();
    // Trimming may have used up the region, for instance when it lay inside a skipped one.
    if (play->length() <= 0)
        return OVLAudioEditor::kNothingToPlayErr;
    // The mixers reset and rendered below come from this chain.
    if (OSStatus s = mEditor.initAudioChain())
        return s;

    // Taken before the next steps replace the player and the relative region these values are
    // worked out from.
    const int64_t rememberedLocation = playbackLocation();
    const int64_t rememberedRelative = relativePlaybackLocation();
    if (OSStatus s = resetChainForPlayback())
        return s;
    const auto player = makePlaybackPlayer(play);
    if (!player)
        return kOVLAudioGenericErr;
    // A gain that could not be set doesn't prevent playback; its status is returned only at the
    // end.
    const OSStatus result = resetTracks();
    placeReadAndPlayer(*player, *play, rememberedLocation, rememberedRelative);
    for (const auto &p : mTrackPreviewers)
        if (OSStatus s = p->getReadyToEncode())
            return s;
    // Cleared before ring 0 starts, because an error left by the last play would end the first
    // pull.
    mInputError.store(0);
    if (mLivePreviewEnabled && !mTrackRingBuffers.empty()) {
        mTrackRingBuffers[0]->reset();
        // One second of audio, 44100 frames at 44100 Hz, so that the player finds data in the ring
        // when it starts.
        mTrackRingBuffers[0]->prime(uint32_t(mChainDescription.mSampleRate));
        mTrackRingBuffers[0]->start();
    }
    if (OSStatus s = player->play())
        return s;
    return result;
}

// Starts after a skipped region it begins in and ends before one it ends in.
void OVLAudioEditorPlayback::trimToWhatPlays(OVLAudioRegion &play) const
{
    // Ends are inclusive. With frames 100 to 199 skipped, a start at 150 moves to 200 and an end
    // at 150 moves to 99.
    for (const auto &s : mEditor.skippedRegions()) {
        if (s->containsLocation(play.index()))
            play.setIndex(s->end() + 1);
        if (s->containsLocation(play.end()))
            play.setEnd(s->index() - 1);
    }
}

OSStatus OVLAudioEditorPlayback::resetChainForPlayback()
{
    if (OSStatus s = mEditor.getReadyForExtraction())
        return s;
    mOperationMode.store(OVLAudioEditor::kModePlayback);
    // Drops what the mixers still hold from an earlier play.
    if (OSStatus s = plat::AudioUnitReset(mInputMixer.get(), kAudioUnitScope_Global, 0))
        return s;
    return plat::AudioUnitReset(mOutputMixer.get(), kAudioUnitScope_Global, 0);
}

// The new player in place of the old one, told the region it plays; null when none can be made.
std::shared_ptr<OVLPullAudioPlayer> OVLAudioEditorPlayback::makePlaybackPlayer(const OVLAudioRegion::Ptr &play)
{
    const AudioStreamBasicDescription input = mChainDescription;
    // The old player goes first, so two players never render the same chain.
    releasePlayer();
    const uint32_t tracks = std::max<uint32_t>(1, uint32_t(mTrackRingBuffers.size()));
    auto player = mHooks.makePlayer(input);
    if (!player)
        return nullptr;
    if (const auto &graph = mEditor.effectsGraph())
        player->setAudioGraph(graph);
    if (tracks > 1) // the effects graph mixes the tracks to one stereo pair
        player->setInputDescription(withChannels(input, input.mChannelsPerFrame / tracks));
    player->setDelegate(this);
    // Stored before the region is set, because setLoop and playerStatusChanged act on this member.
    mPlayer = player;

    mPlaybackRegion = play;
    mRelativePlaybackRegion = mEditor.relativeRegionWithAbsoluteRegion(*play);
    // The player counts in frames of the edited timeline, hence the relative end. With looping on
    // no stop time is set.
    if (!mLoop)
        player->setStopSampleTime(double(mRelativePlaybackRegion->end()));
    return player;
}

// Fresh time stamps, buffers, normalisation gains and rings for every track; the last failure
// of a gain.
OSStatus OVLAudioEditorPlayback::resetTracks()
{
    const uint32_t tracks = std::max<uint32_t>(1, uint32_t(mTrackRingBuffers.size()));
    const auto &graph = mEditor.effectsGraph();
    OSStatus result = 0;
    // Both buses start at sample time 0, since pullFrames expects them to move together.
    mInputMixerTimeStamps[0] = {};
    mInputMixerTimeStamps[0].mFlags = kAudioTimeStampSampleTimeValid;
    mInputMixerTimeStamps[1] = mInputMixerTimeStamps[0];
    mTrackInputBufferListSize = 16384;
    for (uint32_t t = 0; t < tracks && t < 2; ++t) {
        const float g = mEditor.normalizeScaleFactorForTrack(t);
        // Allocated on the first play and reused afterwards; the size is the same each time.
        if (!mTrackInputBufferLists[t])
            mTrackInputBufferLists[t] = OVLAllocateAudioBufferList(2, mTrackInputBufferListSize);
        if (graph)
            graph->setVolume(g, t);
        // A failure is kept but the loop goes on, so every track still gets its buffers and an
        // empty ring.
        if (OSStatus s = setStereoTrackGain(t, g))
            result = s;
        if (t < mTrackRingBuffers.size())
            mTrackRingBuffers[t]->reset();
    }
    return result;
}

// Playback resumes where it was when the region holds that place, else at the region's start.
void OVLAudioEditorPlayback::placeReadAndPlayer(OVLPullAudioPlayer &player, const OVLAudioRegion &play,
                                                int64_t rememberedLocation, int64_t rememberedRelative)
{
    // The two positions use different timelines: the player's clock runs in relative frames, the
    // engine reads at absolute ones. Both have to name the same place, or the displayed position
    // would drift from what is heard.
    player.setSampleTime(double(mRelativePlaybackRegion->index()));
    if (play.containsLocation(rememberedLocation)) {
        mEditor.setReadLocation(rememberedLocation);
        player.setSampleTime(double(rememberedRelative));
    } else {
        mEditor.setReadLocation(play.index());
    }
    player.setVolume(mPlaybackVolume);
}

OSStatus OVLAudioEditorPlayback::setStereoTrackGain(uint32_t track, float gain)
{
    // Before the chain is built there is no crosspoint to set; playRegion sets them again.
    if (!mStereoMatrixMixer.get())
        return 0;
    // Sets the two crosspoints that setupStereoMatrixMixer opened for the track: inputs 0 and 1
    // for track 0, inputs 2 and 3 for track 1. Both are tried even if the first fails.
    OSStatus result = 0;
    if (OSStatus s = OVLAudioUnitUtils::matrixMixerUnit(mStereoMatrixMixer.get(), gain, 2 * track, 0))
        result = s;
    if (OSStatus s = OVLAudioUnitUtils::matrixMixerUnit(mStereoMatrixMixer.get(), gain, 2 * track + 1, 1))
        result = s;
    return result;
}

// Stops scrubbing and playing without moving the location or notifying, unlike endScrub and
// stopPlayback.
void OVLAudioEditorPlayback::stopThreads()
{
    if (mScrubPlayer)
        mScrubPlayer->stop();
    mScrubPlayer.reset();
    releasePlayer();
}

void OVLAudioEditorPlayback::releasePlayer()
{
    // Producers first, so that nothing reads the engine for a player that is going away.
    for (const auto &ring : mTrackRingBuffers)
        ring->stop();
    // mPlayer is empty before stop is called and the delegate is cleared, so a status change
    // caused by the stop is not announced as one of the current player.
    if (auto player = std::move(mPlayer)) {
        player->setDelegate(nullptr);
        player->stop();
    }
}

void OVLAudioEditorPlayback::stopPlayback()
{
    const bool hadPlayer = mPlayer != nullptr;
    releasePlayer();
    // The next play starts from the region's beginning again, or without a region just after the
    // first skipped one: if that ends at 999, at frame 1000.
    if (mPlaybackRegion)
        mPlaybackLocation = mPlaybackRegion->index();
    else if (!mEditor.skippedRegions().empty())
        mPlaybackLocation = mEditor.skippedRegions().front()->end() + 1;
    else
        mPlaybackLocation = 0;
    mPlaybackRegion.reset();
    // Leaves another mode alone, since this method may be called while something other than
    // playback has set it.
    if (mOperationMode.load() == OVLAudioEditor::kModePlayback)
        mOperationMode.store(OVLAudioEditor::kModeIdle);
    // An export reads from its own position.
    if (!mEditor.isExporting())
        mEditor.setReadLocation(0);
    // Without a player nothing changed, so nothing is announced.
    if (hadPlayer)
        postPlayingChange();
}

void OVLAudioEditorPlayback::postPlayingChange() { mHooks.notifyKey(QStringLiteral("playing")); }

void OVLAudioEditorPlayback::playerStatusChanged(OVLAudioPlayer *player)
{
    // A message from a player that has been replaced is ignored.
    if (player != mPlayer.get())
        return;
    // The location is moved back between the two notices, so observers of "paused" already see it
    // when playing has ended.
    const auto announce = [this] {
        mHooks.notifyKey(QStringLiteral("playing"));
        if (!isPlaying())
            mPlaybackLocation = mPlaybackRegion ? mPlaybackRegion->index() : 0;
        mHooks.notifyKey(QStringLiteral("paused"));
    };
    if (plat::isMainThread())
        announce();
    else
        plat::performOnMainThread([announce, alive = std::weak_ptr<bool>(mAlive)] {
            if (!alive.expired())
                announce();
        });
}

void OVLAudioEditorPlayback::pausePlayback()
{
    if (mPlayer)
        mPlayer->pause();
}

void OVLAudioEditorPlayback::resumePlayback()
{
    if (mPlayer)
        mPlayer->resume();
}

bool OVLAudioEditorPlayback::isPlaying() const { return mPlayer && mPlayer->isPlaying(); }

bool OVLAudioEditorPlayback::isPaused() const { return mPlayer && mPlayer->isPaused(); }

int64_t OVLAudioEditorPlayback::relativePlaybackLocation() const
{
    // Without a running player the stored absolute location is converted; with one, its clock is
    // folded into the region.
    if (!isPlaying())
        return mEditor.relativeIndexWithAbsoluteIndex(mPlaybackLocation);
    int64_t s = int64_t(mPlayer->sampleTime());
    const auto &r = mRelativePlaybackRegion;
    if (!r)
        return s;
    // The clock runs on while looping, so it is wrapped: start 100, length 400 and clock 950 give
    // 850 % 400 = 50, hence 150. The added length keeps a clock before the start positive: 40
    // gives -60, then 340, hence 440.
    if (r->length() > 0)
        return ((s - r->index()) % r->length() + r->length()) % r->length() + r->index();
    return s + r->index();
}

int64_t OVLAudioEditorPlayback::playbackLocation() const { return mEditor.absoluteIndexWithRelativeIndex(relativePlaybackLocation()); }

void OVLAudioEditorPlayback::setPlaybackLocation(int64_t frame)
{
    // While audio is running the place is changed under the player, which stays; paused or
    // stopped, the player is dropped and the place kept for the next playRegion.
    if (isPlaying() && !isPaused()) {
        // A running player can't leave its region, so a frame outside it is ignored.
        if (!mPlaybackRegion || !mPlaybackRegion->containsLocation(frame))
            return;
        // Reading ahead and the ring's producer are halted before the read location moves, and the
        // rings are emptied afterwards, so no audio from the old place follows the jump.
        mEditor.preemptConversion();
        if (!mTrackRingBuffers.empty())
            mTrackRingBuffers[0]->stop();
        mPlayer->beginSwitch();
        {
            // The producer is stopped; the lock keeps a render from reading a half-moved source.
            std::lock_guard lock(mLock);
            mEditor.setReadLocation(frame);
        }
        if (mLivePreviewEnabled && !mTrackRingBuffers.empty()) {
            for (const auto &ring : mTrackRingBuffers)
                ring->reset();
            mTrackRingBuffers[0]->prime(uint32_t(mChainDescription.mSampleRate));
            mTrackRingBuffers[0]->start();
        }
        // The player's clock takes the same place in relative frames, which
        // relativePlaybackLocation reads back.
        mPlayer->finishSwitchWithTime(double(mEditor.relativeIndexWithAbsoluteIndex(frame)));
        return;
    }
    const bool hadPlayer = mPlayer != nullptr;
    releasePlayer();
    mPlaybackLocation = frame;
    if (hadPlayer)
        postPlayingChange();
}

void OVLAudioEditorPlayback::setLoop(bool loop)
{
    mLoop = loop;
    if (!mPlayer)
        return;
    // A looping player gets 0 in place of an end.
    if (loop) {
        mPlayer->setStopSampleTime(0);
    } else if (mRelativePlaybackRegion && mRelativePlaybackRegion->length() > 0) {
        const int64_t i = mRelativePlaybackRegion->index(), n = mRelativePlaybackRegion->length();
        // Counts the passes including the current one, so that playback ends with it: start 100,
        // length 400 and clock 950 give 850 / 400 + 1 = 3, and the stop time is 100 + 3 * 400 =
        // 1300.
        const uint64_t k = uint64_t(int64_t(mPlayer->sampleTime()) - i) / uint64_t(n) + 1;
        mPlayer->setStopSampleTime(double(i + n * int64_t(k)));
    }
}

// A player's own volume wins while there is one; the stored value is what placeReadAndPlayer gives
// the next.
float OVLAudioEditorPlayback::playbackVolume() const { return mPlayer ? mPlayer->volume() : mPlaybackVolume; }

void OVLAudioEditorPlayback::setPlaybackVolume(float volume)
{
    mPlaybackVolume = volume;
    if (mPlayer)
        mPlayer->setVolume(volume);
}

void OVLAudioEditorPlayback::setOutputDevice(const QString &uid)
{
    // Kept for scrub players made later as well as passed to the current player.
    mOutputDeviceUID = uid;
    if (mPlayer)
        mPlayer->setDeviceUID(uid);
}

// ---- scrubbing ------------------------------------------------------------------------------------

void OVLAudioEditorPlayback::setScrubDuration(float seconds)
{
    // The same duration keeps its buffer. The first call gets through even with an equal value,
    // because no buffer exists yet.
    if (seconds == mScrubDuration && mScrubInputBufferList)
        return;
    mScrubDuration = seconds;
    // Before the chain is built its rate is 0, and the engine's is used.
    const double rate = mChainDescription.mSampleRate > 0 ? mChainDescription.mSampleRate : mEditor.samplesPerSecond();
    // Half a second at 44100 Hz gives 22050 frames and 88200 bytes per channel. A negative
    // duration becomes 0 frames, which startScrub refuses.
    mScrubDurationFrames = uint32_t(double(uint32_t(rate)) * std::max(0.0f, seconds));
    OVLFreeAudioBufferList(mScrubInputBufferList);
    mScrubInputBufferList = OVLAllocateAudioBufferList(2, mScrubDurationFrames * 4);
}

void OVLAudioEditorPlayback::startScrub()
{
    // An earlier scrub is ended first, which puts the read location back; otherwise the location
    // saved below could be a scrubbed one.
    endScrub();
    // Scrubbing moves the engine's read location, so it is refused while playback runs or an
    // export reads; a paused player doesn't prevent it.
    if (!mScrubs || (isPlaying() && !isPaused()) || mScrubDurationFrames == 0 || mEditor.isExporting())
        return;
    auto player = OVLSlamAudioPlayer::createWithDeviceUID(mOutputDeviceUID, &mEditor,
                                                          withChannels(mChainDescription, 2),
                                                          mScrubDurationFrames);
    if (!player)
        return;
    mScrubPlayer = player;
    mFirstScrub = true;
    mLastScrubLocation = -1;
    // endScrub returns the engine to this place.
    mPreScrubLocation = mEditor.readLocation();
    mScrubPlayer->play();
}

void OVLAudioEditorPlayback::scrubAtLocation(int64_t frame)
{
    if (!mScrubPlayer || !mScrubInputBufferList)
        return;
    // The first piece plays at once. After that the player must have played more than the minimum:
    // 0.1 seconds at 44100 Hz is 4410 frames, and calls that come sooner are dropped, not queued.
    if (!mFirstScrub) {
        const double wait = double(mMinimumScrubDuration) * mChainDescription.mSampleRate;
        if (double(mScrubPlayer->framesPlayed()) <= wait)
            return;
    }
    // A pointer held still doesn't repeat the same piece.
    if (frame == mLastScrubLocation)
        return;
    mFirstScrub = false;
    mLastScrubLocation = frame;
    mEditor.setReadLocation(frame);
    // Sizes and content are set anew for each piece, so frames that a read doesn't deliver play as
    // silence and not as the previous piece.
    for (uint32_t k = 0; k < mScrubInputBufferList->mNumberBuffers; ++k) {
        mScrubInputBufferList->mBuffers[k].mDataByteSize = mScrubDurationFrames * 4;
        if (mScrubInputBufferList->mBuffers[k].mData)
            std::memset(mScrubInputBufferList->mBuffers[k].mData, 0, mScrubDurationFrames * 4);
    }
    uint32_t frames = mScrubDurationFrames;
    readStereoPackets(&frames, mScrubInputBufferList);
    // The whole duration is handed over whatever the read returned.
    mScrubPlayer->slamFrames(mScrubDurationFrames, mScrubInputBufferList);
}

void OVLAudioEditorPlayback::endScrub()
{
    if (auto player = std::move(mScrubPlayer))
        player->stop();
    // -1 means that no location is saved, so a second call, or one without a scrub, leaves the
    // read location alone.
    if (mPreScrubLocation != -1) {
        mEditor.setReadLocation(mPreScrubLocation);
        mPreScrubLocation = -1;
    }
}

// Looks for places where both channels pass through zero together. Each result is the index of the
// sample before the crossing, or -1 when none was found. With -1, 1, 1, -1 in both channels the
// results are 0 and 2.
bool OVLAudioEditorPlayback::getCommonZeroCrossings(int32_t crossings[2], const AudioBufferList *list, uint32_t frames)
{
    // Set before the checks, so a refused call also leaves both at -1.
    crossings[0] = crossings[1] = -1;
    // At least two frames are needed, because each test looks at a sample and the next one.
    if (!list || list->mNumberBuffers < 2 || frames < 2)
        return false;
    const auto *l = static_cast<const float *>(list->mBuffers[0].mData);
    const auto *r = static_cast<const float *>(list->mBuffers[1].mData);
    if (!l || !r)
        return false;
    // The first crossing must rise in both channels, whereas the search from the end below accepts
    // either direction.
    for (uint32_t i = 0; i + 1 < frames; ++i)
        if (l[i] <= 0 && 0 <= l[i + 1] && r[i] <= 0 && 0 <= r[i + 1]) {
            crossings[0] = int32_t(i);
            break;
        }
    const auto crosses = [](float a, float b) { return (a <= 0 && 0 <= b) || (a >= 0 && 0 >= b); };
    // A signed index, since an unsigned one would wrap after 0 and the loop would not end.
    for (int64_t i = int64_t(frames) - 2; i >= 0; --i)
        if (crosses(l[i], l[i + 1]) && crosses(r[i], r[i + 1])) {
            crossings[1] = int32_t(i);
            break;
        }
    // One crossing may serve as both results; the call fails only when either search found
    // nothing.
    return crossings[0] != -1 && crossings[1] != -1;
}
