#pragma once
// Writes encoded audio into a QuickTime movie, one sound track per track (Apple Lossless among
// the formats). The writer for the movie type, handed out by OVLAudioFileWriter::initWithPath.
// Session operations hold the process-wide QTSerializerLock; sample writes need no lock (the
// movie belongs to the writing thread between begin and end). Never replaces an existing file.
#include "FourCC.h"
#include "MovieFile.h"
#include "OVLAudioFileWriting.h"
#include "QTSerializerLock.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <vector>

enum : OSStatus {
    kOVLMovieInvalidTimeError = -2015, // media time would reach 2^31 units
};

class OVLQTMovieWriter : public OVLAudioFileWriting {
public:
    // The movie "<path without extension>.mov" with one sound track. Null with *error (status
    // domain) on failure: -48 when the file exists, 1 when the folder, the file's reference or
    // the first track cannot be made, else the platform's status.
    static std::shared_ptr<OVLQTMovieWriter> initWithPath(const QString &path, uint32_t fileType,
                                                          const AudioStreamBasicDescription &format,
                                                          plat::Error *error = nullptr);
    ~OVLQTMovieWriter() override;

    // Tracks are added before the session begins.
    bool addTrack() override;
    // The sound tracks' indices: fixed once the session has begun, else the movie's current ones.
    std::vector<int> tracks();
    // 0 until the session has begun.
    uint32_t trackCount() override;
    OSStatus enterThread() override { return 0; }
    OSStatus exitThread() override;
    OSStatus beginWritingSession() override;
    OSStatus writeBytes(const void *bytes, uint32_t size, uint32_t numPackets,
                        const AudioStreamPacketDescription *packetDescriptions, uint32_t track) override;
    OSStatus endWritingSession() override;
    // Only a cookie given before beginWritingSession reaches the tracks.
    OSStatus setMagicCookie(const void *cookie, uint32_t length) override;
    OSStatus keepRecoveryJournal(const QString &journalPath) override;

    OVLFileRef::Ptr file() override { return mFileRef; }
    uint32_t fileType() override { return mFileType; }
    int64_t amountWritten() override { return mBytesWritten.load(std::memory_order_relaxed); }
    uint32_t hfsType() override { return plat::fourcc("MooV"); }
    QString fileExtension() override { return QStringLiteral("mov"); }
    void setTags(const std::optional<QVariantMap> &) override {}
    std::optional<QVariantMap> tags() override { return std::nullopt; }
    OSStatus writePrimeInfo(OVLAudioFilePrimeInfo, uint32_t) override { return 0; }
    static bool isFormatValid(const AudioStreamBasicDescription &) { return true; }
    // The description the samples are recorded under (Apple Lossless with format flags 4).
    const AudioStreamBasicDescription &mediaDescription() const { return mMediaASBD; }

private:
    OVLQTMovieWriter() = default;

    OVLFileRef::Ptr mFileRef;
    uint32_t mFileType = 0;
    AudioStreamBasicDescription mMediaASBD{};
    AudioStreamBasicDescription mTrackFormat{}; // as given: the codec configuration's defaults
    QByteArray mCookie;
    std::unique_ptr<plat::MovieFile> mMovie;
    std::atomic<int64_t> mBytesWritten{0};
    int64_t mSamplesWritten = 0;
    bool mThreadSafe = true;
    QTSerializerLock &mLock = QTSerializerLock::sharedSerializer();
    std::vector<int> mCachedTracks;
    bool mSessionBegun = false;
};
