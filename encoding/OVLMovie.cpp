#include "OVLMovie.h"
#include "ExtAudioFile.h"
#include "OVLAudioBuffers.h"
#include "OVLMovieDelegate.h"
#include "MainThread.h"
#include "QTSerializerLock.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <mutex>

using plat::AudioChannelLayout;

OVLMovie::OVLMovie() = default;

OVLMovie::~OVLMovie()
{
    if (mQTMovie)
        mQTMovie->setLoadStateCallback(nullptr);
    endMovieExtraction();
}

bool OVLMovie::movieIsDRMEncrypted(const plat::Movie *movie)
{
    if (!movie)
        return false;
    for (uint32_t t = 0; t < movie->soundTrackCount(); ++t) {
        if (!movie->soundTrackEnabled(t))
            continue;
        const QByteArray d = movie->soundDescription(t);
        return d.size() >= 8 && d.mid(4, 4) == "drms";
    }
    return false;
}

bool OVLMovie::fileAtPathIsDRMEncrypted(const QString &path)
{
    auto movie = plat::Movie::open(path);
    return movieIsDRMEncrypted(movie.get());
}

std::shared_ptr<OVLMovie> OVLMovie::initWithPath(const QString &path, OSStatus *status)
{
    auto fail = [status](OSStatus s) {
        if (status)
            *status = s;
        return std::shared_ptr<OVLMovie>();
    };
    if (path.isEmpty())
        return fail(kMovieErrorPath);
    std::lock_guard lock(QTSerializerLock::sharedSerializer()); // with the movie writers' sessions
    std::shared_ptr<OVLMovie> m(new OVLMovie);
    m->mFileRef = OVLFileRef::fileRefWithPath(path);
    m->mQTMovie = plat::Movie::open(path);
    if (!m->mQTMovie || m->mQTMovie->soundTrackCount() == 0 || movieIsDRMEncrypted(m->mQTMovie.get()))
        return fail(kMovieErrorOpen);

    const int32_t state = m->mQTMovie->loadState();
    m->mLastLoadState = state;
    if (state > 9999) {
        if (OSStatus s = m->readyMovieExtraction())
            return fail(s);
        std::lock_guard monitor(m->mMonitor);
        m->mExtractionComplete = false;
        m->getFileAudioDescription(&m->mFileAudioStreamDescription);
        m->getFileBitrate(&m->mFileBitrate);
        m->mCanPlay = true;
    }
    if (state != plat::Movie::kLoadStateComplete) {
        m->mAsyncLoading = true;
        m->mQTMovie->setLoadStateCallback([w = std::weak_ptr<OVLMovie>(m)](int32_t newState) {
            if (auto self = w.lock())
                self->movieLoadStateDidChange(newState);
        });
        // A change that came before the observer was in place is not lost.
        const int32_t now = m->mQTMovie->loadState();
        if (now != state)
            plat::performOnMainThread([w = std::weak_ptr<OVLMovie>(m), now] {
                if (auto self = w.lock())
                    self->movieLoadStateDidChange(now);
            });
    }
    if (status)
        *status = 0;
    return m;
}

void OVLMovie::movieLoadStateDidChange(int32_t loadState)
{
    if (loadState <= 9999 || !mAsyncLoading || loadState == mLastLoadState)
        return;
    mLastLoadState = loadState;
    const bool complete = loadState == plat::Movie::kLoadStateComplete;
    {
        std::lock_guard lock(mMonitor);
        // Preparing again also forgets the length, an estimate until every frame was counted.
        if (readyMovieExtraction() != 0)
            return;
        mExtractionComplete = false;
        getFileAudioDescription(&mFileAudioStreamDescription);
        getFileBitrate(&mFileBitrate);
        mCanPlay = true;
        if (complete)
            mAsyncLoading = false;
    }
    if (!complete) {
        if (mDelegate)
            mDelegate->movieDidBecomePlayable(this);
    } else if (mDelegate) {
        mDelegate->movieDidFinishLoading(this);
    }
}

OSStatus OVLMovie::readyMovieExtraction()
{
    AudioChannelLayout *stereo = nullptr;
    uint32_t stereoSize = 0;
    OSStatus s = createStereoChannelLayout(&stereo, &stereoSize);
    if (s)
        return s;
    // Two-channel tracks are labelled as the discrete channels they become in the extraction.
    for (uint32_t i = 0; mQTMovie && i < mQTMovie->soundTrackCount(); ++i) {
        AudioChannelLayout *layout = nullptr;
        uint32_t size = 0, channels = 0;
        if (track(i, &layout, &size) == 0 && getNumberOfChannels(&channels, layout, size) == 0 &&
            channels == 2) {
            stereo->mChannelDescriptions[0].mChannelLabel = plat::kAudioChannelLabel_Discrete_0 | (2 * i);
            stereo->mChannelDescriptions[1].mChannelLabel = plat::kAudioChannelLabel_Discrete_0 | (2 * i + 1);
            track(i, stereo, stereoSize);
        }
        free(layout);
    }
    free(stereo);

    std::lock_guard lock(mMonitor);
    const uint64_t keep = mExtractionContext ? uint64_t(mExtractionContext->tell()) : 0;
    endMovieExtraction();
    const QString p = mFileRef ? mFileRef->path() : QString();
    if (p.isEmpty())
        return kMovieErrorPath;
    auto ctx = plat::ExtAudioFile::open(p, plat::ExtAudioFile::Tracks::All, &s);
    if (!ctx)
        return kMovieErrorOpen; // also no sound track, or protected sound
    mCachedTrackCount = ctx->trackCount();
    AudioStreamBasicDescription want{};
    OVLFillFloatPCMDescription(&want, 2, true);
    want.mChannelsPerFrame = 2 * mCachedTrackCount;
    want.mSampleRate = ctx->clientFormat().mSampleRate;
    mExtractionContext = std::move(ctx);
    // One frame is read so that sound that does not decode fails here rather than at the first
    // read; the position then goes back, so that no frame is lost.
    if ((s = setExtractionAudioDescription(want)) != 0 || (s = setExtractionTime(keep)) != 0 ||
        (s = readOnePacket()) != 0 || (s = setExtractionTime(keep)) != 0) {
        endMovieExtraction();
        return s;
    }
    mExtractionComplete = false;
    return 0;
}

OSStatus OVLMovie::readOnePacket()
{
    AudioBufferList *list = OVLAllocateAudioBufferList(channelCount(), 4);
    if (!list)
        return kAudioParamError;
    uint32_t n = 1;
    const OSStatus s = readPackets(&n, list);
    OVLFreeAudioBufferList(list);
    return s;
}

OSStatus OVLMovie::track(uint32_t track, AudioChannelLayout **outLayout, uint32_t *outSize)
{
    if (outLayout)
        *outLayout = nullptr;
    if (outSize)
        *outSize = 0;
    if (!outLayout || !outSize)
        return kAudioParamError;
    QByteArray layout;
    if (!mQTMovie)
        return plat::Movie::kMovieNoSuchTrack;
    if (OSStatus s = mQTMovie->soundTrackLayout(track, &layout))
        return s;
    if (layout.isEmpty())
        return 0;
    void *copy = calloc(1, size_t(layout.size()));
    if (!copy)
        return kOVLAudioGenericErr;
    memcpy(copy, layout.constData(), size_t(layout.size()));
    *outLayout = static_cast<AudioChannelLayout *>(copy);
    *outSize = uint32_t(layout.size());
    return 0;
}

OSStatus OVLMovie::track(uint32_t track, const AudioChannelLayout *layout, uint32_t size)
{
    if (!mQTMovie)
        return plat::Movie::kMovieNoSuchTrack;
    if (!layout && size)
        return kAudioParamError;
    return mQTMovie->setSoundTrackLayout(
        track, layout ? QByteArray(reinterpret_cast<const char *>(layout), int(size)) : QByteArray());
}

OSStatus OVLMovie::getNumberOfChannels(uint32_t *outChannels, const AudioChannelLayout *layout,
                                       uint32_t size)
{
    if (!outChannels)
        return kAudioParamError;
    *outChannels = 0;
    if (!layout || size < plat::AudioChannelLayoutSize(0))
        return kAudioParamError;
    switch (layout->mChannelLayoutTag) {
    case plat::kAudioChannelLayoutTag_UseChannelBitmap:
        // One channel per speaker in the bitmap.
        *outChannels = uint32_t(__builtin_popcount(layout->mChannelBitmap));
        return 0;
    case plat::kAudioChannelLayoutTag_Mono:
        *outChannels = 1;
        return 0;
    case plat::kAudioChannelLayoutTag_UseChannelDescriptions:
        if (layout->mNumberChannelDescriptions > (size - plat::AudioChannelLayoutSize(0)) / 20)
            return plat::Movie::kMovieBadLayout;
        *outChannels = layout->mNumberChannelDescriptions;
        return 0;
    default:
        *outChannels = layout->mChannelLayoutTag & 0xffff;
        return 0;
    }
}

OSStatus OVLMovie::createLayout(AudioChannelLayout **outLayout, uint32_t *outSize, uint32_t channelCount)
{
    if (outLayout)
        *outLayout = nullptr;
    if (outSize)
        *outSize = 0;
    if (!outLayout || !outSize || channelCount < 2 || channelCount > 0xffff)
        return kAudioParamError;
    const uint32_t size = plat::AudioChannelLayoutSize(channelCount);
    auto *layout = static_cast<AudioChannelLayout *>(calloc(1, size));
    if (!layout)
        return kOVLAudioGenericErr;
    layout->mChannelLayoutTag = plat::kAudioChannelLayoutTag_UseChannelDescriptions;
    layout->mNumberChannelDescriptions = channelCount;
    layout->mChannelDescriptions[0].mChannelLabel = plat::kAudioChannelLabel_Left;
    layout->mChannelDescriptions[1].mChannelLabel = plat::kAudioChannelLabel_Right;
    *outLayout = layout;
    *outSize = size;
    return 0;
}

OSStatus OVLMovie::createStereoChannelLayout(AudioChannelLayout **outLayout, uint32_t *outSize)
{
    return createLayout(outLayout, outSize, 2);
}

OSStatus OVLMovie::endMovieExtraction()
{
    std::lock_guard lock(mMonitor);
    mExtractionContext.reset();
    mExtractionDesc = {};
    return 0;
}

OSStatus OVLMovie::readPackets(uint32_t *ioNumPackets, AudioBufferList *ioData,
                               AudioStreamPacketDescription *)
{
    if (!ioNumPackets || !ioData)
        return kAudioParamError;
    if (mExtractionComplete || !mExtractionContext) {
        *ioNumPackets = 0;
        if (ioData->mNumberBuffers > 0)
            ioData->mBuffers[0].mDataByteSize = 0;
        return kOVLAudioEndOfStream;
    }
    std::lock_guard lock(mMonitor);
    const uint32_t asked = *ioNumPackets;
    if (OSStatus s = mExtractionContext->read(ioNumPackets, ioData))
        return s;
    // The read that reaches the end delivers its frames; the next one reports the end.
    if (*ioNumPackets < asked)
        mExtractionComplete = true;
    return 0;
}

OSStatus OVLMovie::setExtractionTime(uint64_t frame)
{
    std::lock_guard lock(mMonitor);
    if (!mExtractionContext)
        return kAudioParamError;
    const OSStatus s = mExtractionContext->seek(int64_t(frame));
    if (s == 0)
        mExtractionComplete = false;
    return s;
}

uint64_t OVLMovie::locationPackets()
{
    std::lock_guard lock(mMonitor);
    return mExtractionContext ? uint64_t(mExtractionContext->tell()) : kUnknownPosition;
}

void OVLMovie::setLocationPackets(uint64_t frame)
{
    if (frame == locationPackets())
        return;
    const uint64_t count = packetCount();
    if (count == 0 || frame > count - 1)
        return; // beyond the last frame: stay where we are
    setExtractionTime(frame);
}

uint64_t OVLMovie::endTime()
{
    std::lock_guard lock(mMonitor);
    if (mEndTime < 0 && mQTMovie) {
        AudioStreamBasicDescription d{};
        const int32_t scale = mQTMovie->timeScale();
        if (scale <= 0 || getExtractionAudioDescription(&d) != 0 || d.mSampleRate <= 0)
            return 0;
        mEndTime = int64_t(std::llround(double(mQTMovie->duration()) * d.mSampleRate / scale));
    }
    return mEndTime > 0 ? uint64_t(mEndTime) : 0;
}

uint64_t OVLMovie::packetCount()
{
    std::lock_guard lock(mMonitor);
    if (mPacketCount == 0)
        mPacketCount = endTime() - startTime();
    return mPacketCount;
}

double OVLMovie::duration()
{
    AudioStreamBasicDescription d{};
    if (getExtractionAudioDescription(&d) != 0 || d.mSampleRate <= 0)
        return 0.0;
    return double(packetCount()) / d.mSampleRate;
}

AudioStreamBasicDescription OVLMovie::fileAudioDescription()
{
    std::lock_guard lock(mMonitor);
    return mFileAudioStreamDescription;
}

uint32_t OVLMovie::fileBitrate()
{
    std::lock_guard lock(mMonitor);
    return mFileBitrate;
}

uint32_t OVLMovie::fileType()
{
    std::lock_guard lock(mMonitor);
    return mExtractionContext ? mExtractionContext->fileType() : 0;
}

QByteArray OVLMovie::cookie()
{
    std::lock_guard lock(mMonitor);
    return mExtractionContext ? mExtractionContext->magicCookie() : QByteArray();
}

OSStatus OVLMovie::getFileAudioDescription(AudioStreamBasicDescription *out)
{
    if (!out)
        return kAudioParamError;
    *out = {};
    std::lock_guard lock(mMonitor);
    if (!mExtractionContext)
        return kMovieErrorOpen;
    *out = mExtractionContext->fileDataFormat();
    return 0;
}

OSStatus OVLMovie::getFileBitrate(uint32_t *out)
{
    std::lock_guard lock(mMonitor);
    if (!out || !mExtractionContext)
        return kAudioParamError;
    *out = mExtractionContext->bitRate();
    return 0;
}

OSStatus OVLMovie::getSampleRate(double *out)
{
    AudioStreamBasicDescription d{};
    const OSStatus s = getExtractionAudioDescription(&d);
    if (s == 0 && out)
        *out = d.mSampleRate;
    return s;
}

OSStatus OVLMovie::getSoundDescription(QByteArray *outDescription)
{
    if (outDescription && mQTMovie && mQTMovie->soundTrackCount() > 0)
        *outDescription = mQTMovie->soundDescription(0);
    return 0;
}

QString OVLMovie::userReadableDescription()
{
    std::lock_guard lock(mMonitor);
    return mExtractionContext ? mExtractionContext->codecName() : QString();
}

OSStatus OVLMovie::setExtractionAudioDescription(const AudioStreamBasicDescription &d)
{
    std::lock_guard lock(mMonitor);
    if (!mExtractionContext)
        return kAudioParamError;
    mExtractionDesc = {};
    mEndTime = -1; // counted in frames of the extraction rate
    mPacketCount = 0;
    return mExtractionContext->setClientFormat(d);
}

OSStatus OVLMovie::getExtractionAudioDescription(AudioStreamBasicDescription *out)
{
    std::lock_guard lock(mMonitor);
    if (!out)
        return kAudioParamError;
    if (mExtractionDesc.mSampleRate == 0.0) {
        if (!mExtractionContext)
            return kAudioParamError;
        mExtractionDesc = mExtractionContext->clientFormat();
    }
    *out = mExtractionDesc;
    return 0;
}
