/*
 * Records encoded audio as sample groups of a movie and tracks how far the recording has come.
 * initWithPath makes the file and its first track, beginWritingSession fixes the track list and
 * hands over the cookie, writeBytes appends samples, and endWritingSession closes the movie and
 * drops it. A null mMovie therefore marks a finished writer. mSessionBegun is set once and not
 * cleared, so a writer serves one session.
 */
#include "OVLQTMovieWriter.h"

#include "OVLAudioBuffers.h"

#include <QFile>

std::shared_ptr<OVLQTMovieWriter> OVLQTMovieWriter::initWithPath(const QString &path, uint32_t fileType,
                                                                 const AudioStreamBasicDescription &format,
                                                                 plat::Error *error)
{
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<OVLQTMovieWriter> w(new OVLQTMovieWriter);
    auto fail = [&](OSStatus status) -> std::shared_ptr<OVLQTMovieWriter> {
        plat::setStatusError(error, status);
        return nullptr;
    };
    w->mMediaASBD = format;
    w->mTrackFormat = format;
    // Only the media description changes. addTrack passes mTrackFormat, which keeps the flags as
    // given.
    if (format.mFormatID == kAudioFormatAppleLossless)
        w->mMediaASBD.mFormatFlags = 4;
    w->mFileType = fileType;

    const int slash = path.lastIndexOf('/');
    // "/a/b.aif" gives "/a", "/b.aif" gives "/" and "b.aif" gives ".".
    const QString folderPath = slash > 0 ? path.left(slash) : slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
    QString name = path.mid(slash + 1);
    const int dot = name.lastIndexOf('.');
    // A leading dot is no extension: "a.b.aif" becomes "a.b", while ".take" stays whole.
    if (dot > 0)
        name = name.left(dot);
    if (name.isEmpty())
        return fail(1);
    name += ".mov";
    OVLFileRef::Ptr folder = OVLFileRef::fileRefWithPath(folderPath);
    if (!folder)
        return fail(1);
    const QString filePath = folder->path() + (folder->path().endsWith('/') ? "" : "/") + name;
    if (OSStatus s = plat::MovieFile::create(QFile::encodeName(filePath).toStdString(), &w->mMovie))
        return fail(s);
    w->mFileRef = OVLFileRef::fileRefWithPath(filePath, false);
    if (!w->mFileRef || !w->addTrack())
        return fail(1);
    return w;
}

OVLQTMovieWriter::~OVLQTMovieWriter()
{
    std::lock_guard<QTSerializerLock> g(mLock);
    mMovie.reset(); // finishes a movie whose session never ended
}

bool OVLQTMovieWriter::addTrack()
{
    std::lock_guard<QTSerializerLock> g(mLock);
    // A track added after the session began would be absent from mCachedTracks, and writeBytes
    // could not reach it.
    if (!mMovie || mSessionBegun)
        return false;
    return mMovie->addSoundTrack(mTrackFormat) >= 0;
}

std::vector<int> OVLQTMovieWriter::tracks()
{
    std::lock_guard<QTSerializerLock> g(mLock);
    if (mSessionBegun)
        return mCachedTracks;
    std::vector<int> all;
    for (int i = 0; mMovie && i < mMovie->trackCount(); ++i)
        all.push_back(i);
    return all;
}

// Counts the list made by beginWritingSession, so it is 0 again after endWritingSession clears
// that list.
uint32_t OVLQTMovieWriter::trackCount() { return uint32_t(mCachedTracks.size()); }

OSStatus OVLQTMovieWriter::setMagicCookie(const void *cookie, uint32_t length)
{
    std::lock_guard<QTSerializerLock> g(mLock);
    // The bytes are copied, so the caller may release its buffer after the call.
    mCookie = QByteArray(static_cast<const char *>(cookie), int(length));
    return 0;
}

OSStatus OVLQTMovieWriter::keepRecoveryJournal(const QString &journalPath)
{
    std::lock_guard<QTSerializerLock> g(mLock);
    if (!mMovie || mSessionBegun)
        return plat::kAudioFileNotOpenError;
    return mMovie->keepJournal(QFile::encodeName(journalPath).toStdString());
}

OSStatus OVLQTMovieWriter::beginWritingSession()
{
    std::lock_guard<QTSerializerLock> g(mLock);
    if (!mMovie || mSessionBegun)
        return plat::kAudioFileNotOpenError;
    // tracks() takes mLock again, which works because the lock is recursive. It must run before
    // mSessionBegun is set, or it would return the old cached list.
    mCachedTracks = tracks();
    for (int t : mCachedTracks)
        if (!mCookie.isEmpty())
            if (OSStatus s = mMovie->setMagicCookie(t, mCookie.constData(), uint32_t(mCookie.size())))
                return s;
    mSessionBegun = true;
    return mMovie->beginEditing();
}

OSStatus OVLQTMovieWriter::writeBytes(const void *bytes, uint32_t size, uint32_t numPackets,
                                      const AudioStreamPacketDescription *descs, uint32_t track)
{
    // Before the session begins the cached list is empty, so any track index is refused here.
    if (!mMovie || track >= mCachedTracks.size())
        return kAudioParamError;
    const int t = mCachedTracks[track];
    auto data = static_cast<const uint8_t *>(bytes);
    auto write = [&](const uint8_t *p, uint32_t n, uint32_t duration) -> OSStatus {
        std::unique_lock<QTSerializerLock> g(mLock, std::defer_lock);
        if (!mThreadSafe)
            g.lock();
        // The sum is made in 64 bits so that it cannot wrap. With 2147483000 frames counted, 647
        // more pass and 648 are refused.
        if (mSamplesWritten + int64_t(duration) >= (int64_t(1) << 31))
            return kOVLMovieInvalidTimeError;
        if (OSStatus s = mMovie->addSamples(t, p, n, duration))
            return s;
        // amountWritten may read this from another thread. Relaxed order is enough, as the count
        // guards no other data.
        mBytesWritten.fetch_add(n, std::memory_order_relaxed);
        mSamplesWritten += duration;
        return 0;
    };
    const uint32_t B = mMediaASBD.mBytesPerPacket;
    if (B > 0) {
        // Constant packet size: the whole call is one sample group.
        const uint32_t samples = size / B;
        if (samples == 0)
            return 0;
        // With 4 bytes and 1 frame per packet, 4096 bytes make 1024 samples and a duration of
        // 1024. numPackets and descs play no part here.
        return write(data, size, samples * mMediaASBD.mFramesPerPacket);
    }
    if (!descs)
        return kOVLAudioGenericErr;
    OSStatus status = 0;
    uint32_t at = 0;
    for (uint32_t i = 0; i < numPackets; ++i) {
        const auto &d = descs[i];
        // Packets must lie back to back, as mStartOffset is not read. Those before a refused one
        // are already in the movie.
        if (uint64_t(at) + d.mDataByteSize > size)
            return kAudioParamError;
        const uint32_t duration = d.mVariableFramesInPacket ? d.mVariableFramesInPacket : mMediaASBD.mFramesPerPacket;
        status = write(data + at, d.mDataByteSize, duration);
        if (status)
            break;
        at += d.mDataByteSize;
    }
    return status;
}

OSStatus OVLQTMovieWriter::endWritingSession()
{
    std::lock_guard<QTSerializerLock> g(mLock);
    if (!mMovie)
        return plat::kAudioFileNotOpenError;
    const OSStatus status = mMovie->finish();
    // Dropped even when finish fails, so a second call returns kAudioFileNotOpenError.
    mMovie.reset();
    mCachedTracks.clear();
    if (status)
        return status;
    const QString name = mFileRef->name();
    if (!name.endsWith(QLatin1String(".mov"))) {
        const int dot = name.lastIndexOf('.');
        // "take.aif" and "take" both become "take.mov", and ".take" becomes ".take.mov".
        mFileRef->renameWithName((dot > 0 ? name.left(dot) : name) + ".mov");
    }
    return 0;
}

OSStatus OVLQTMovieWriter::exitThread()
{
    // Waits until a session operation running in another thread has let go of the lock.
    std::lock_guard<QTSerializerLock> g(mLock);
    return 0;
}
