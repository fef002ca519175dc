#include "OVLMovie.h"
#include "ExtAudioFile.h"
#include "OVLAudioBuffers.h"
#include "QTSerializerLock.h"

#include <mutex>

OVLMovie::OVLMovie() = default;

OVLMovie::~OVLMovie() { endMovieExtraction(); }

bool OVLMovie::fileAtPathIsDRMEncrypted(const QString &path)
{
    OSStatus s = 0;
    auto f = plat::ExtAudioFile::open(path, plat::ExtAudioFile::Tracks::First, &s);
    return !f && s == plat::kExtAudioFileError_Protected;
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
    if (OSStatus s = m->readyMovieExtraction())
        return fail(s);
    m->mExtractionComplete = false;
    m->getFileAudioDescription(&m->mFileAudioStreamDescription);
    m->getFileBitrate(&m->mFileBitrate);
    m->mCanPlay = true;
    if (status)
        *status = 0;
    return m;
}

OSStatus OVLMovie::readyMovieExtraction()
{
    std::lock_guard lock(mMonitor);
    const uint64_t keep = mExtractionContext ? uint64_t(mExtractionContext->tell()) : 0;
    endMovieExtraction();
    const QString p = mFileRef ? mFileRef->path() : QString();
    if (p.isEmpty())
        return kMovieErrorPath;
    OSStatus s = 0;
    auto ctx = plat::ExtAudioFile::open(p, plat::ExtAudioFile::Tracks::All, &s);
    if (!ctx)
        return kMovieErrorOpen; // also no sound track, or protected sound
    mCachedTrackCount = ctx->trackCount();
    AudioStreamBasicDescription want{};
    OVLFillFloatPCMDescription(&want, 2, true);
    want.mChannelsPerFrame = 2 * mCachedTrackCount;
    want.mSampleRate = ctx->clientFormat().mSampleRate;
    mExtractionContext = std::move(ctx);
    if ((s = setExtractionAudioDescription(want)) != 0 || (s = setExtractionTime(keep)) != 0) {
        endMovieExtraction();
        return s;
    }
    mExtractionComplete = false;
    return 0;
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

uint64_t OVLMovie::packetCount()
{
    std::lock_guard lock(mMonitor);
    if (mPacketCount == 0 && mExtractionContext) {
        const int64_t n = mExtractionContext->lengthFrames();
        mPacketCount = n > 0 ? uint64_t(n) : 0;
    }
    return mPacketCount;
}

double OVLMovie::duration()
{
    AudioStreamBasicDescription d{};
    if (getExtractionAudioDescription(&d) != 0 || d.mSampleRate <= 0)
        return 0.0;
    return double(packetCount()) / d.mSampleRate;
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
    mPacketCount = 0; // counted in frames of the extraction rate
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
