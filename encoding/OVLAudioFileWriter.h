#pragma once
// Writes the encoded packets of one recording or export into one audio file (CAF, AIFF, AIFC,
// WAVE, ADTS, M4A, M4B, MP3) and finishes it at the end of the session: the MP3 Xing frame and
// its table of contents, the type's extension, and tags. For the movie type the factory hands
// out an OVLQTMovieWriter instead, so callers never choose between the two.
//
// A writer only ever writes a file it created: a path that names an existing file is refused
// with kAudioFileExistsError (-48). The file's headers are current after every write, so a
// recording cut short still reads back (see plat::AudioFile).
#include "AudioFile.h"
#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioFileWriting.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <vector>

// One MP3 audio frame, for the Xing table of contents (kept in memory only).
struct VBRTocEntry {
    double frameDuration; // seconds
    double startTime;     // seconds of audio before this frame
    uint64_t byteOffset;  // bytes written before the write call that carried this frame
};

enum : uint32_t {
    kOVLFileTypeM4A = plat::fourcc("m4af"),
    kOVLHFSTypeM4B = plat::fourcc("M4B "),
};

class OVLAudioFileWriter : public OVLAudioFileWriterCatalogue, public OVLAudioFileWriting {
public:
    // The writer with its file created and open; for 'MooV' an OVLQTMovieWriter. Null on failure
    // with *error (when given) in the status domain: the platform's status, -48 when the file
    // exists, 1 when the folder cannot be found.
    static std::shared_ptr<OVLAudioFileWriting> initWithPath(const QString &path, uint32_t fileType,
                                                             const AudioStreamBasicDescription &format,
                                                             plat::Error *error = nullptr);
    ~OVLAudioFileWriter() override;

    OSStatus writeBytes(const void *bytes, uint32_t size, uint32_t numPackets,
                        const AudioStreamPacketDescription *packetDescriptions, uint32_t track) override;
    OVLFileRef::Ptr file() override { return mFileRef; }
    OSStatus getFileType(uint32_t *outType);
    uint32_t fileType() override;
    OSStatus getHFSType(uint32_t *outType);
    uint32_t hfsType() override;
    QString fileExtension() override;
    bool addTrack() override { return false; }
    uint32_t trackCount() override { return 1; }
    void setTags(const std::optional<QVariantMap> &tags) override { mTags = tags; }
    std::optional<QVariantMap> tags() override { return mTags; }
    OSStatus setMagicCookie(const void *cookie, uint32_t length) override;
    OSStatus enterThread() override { return 0; }
    // Brings the headers up to date and keeps them so after every write.
    OSStatus beginWritingSession() override;
    // Closes the file and finishes it. 0, the platform's status of the final write or close,
    // or the status of a failed tag pass: the recording is then kept whole, untagged.
    OSStatus endWritingSession() override;
    OSStatus exitThread() override { return 0; }
    OSStatus keepRecoveryJournal(const QString &journalPath) override;
    int64_t amountWritten() override { return int64_t(mBytesWritten.load(std::memory_order_relaxed)); }
    OSStatus writePrimeInfo(OVLAudioFilePrimeInfo primeInfo, uint32_t primeMethod) override;

    // --- Tags (class operations) ---

    // Copies the finished M4A file into the existing, empty output file with the tags as the
    // movie box's user data (any earlier user data is replaced). 0; 0 without doing anything
    // when a file has no path; else the failure's status (the input is never changed).
    static OSStatus writeM4ATags(const QVariantMap &tags, const OVLFileRef::Ptr &inputFile,
                                 const OVLFileRef::Ptr &outputFile);
    // Tags the MP3 file with an ID3v2 tag, through a tagged copy that replaces the file only once
    // complete. 0, or the failure's status (the file is then unchanged).
    static OSStatus writeMP3Tags(const QVariantMap &tags, const OVLFileRef::Ptr &inputFile);
    // The module that writes MP3 tags, in place of the one beside the program (empty: that one
    // again). A missing module fails the MP3 tag pass with kAudioFileOperationNotSupportedError.
    static void setID3ModulePath(const QString &path);
    static QByteArray getUserDataAtomWithTags(const QVariantMap &tags);
    static QByteArray getMetaAtomWithTags(const QVariantMap &tags);
    static QByteArray getHandlerAtom();
    static QByteArray ilstAtomWithTags(const QVariantMap &tags);
    // One complete 'data' box for the text; empty for an empty or missing string.
    static QByteArray stringToAtomDataHandle(const QString &string);
    static QByteArray stringToHandle(const QString &string);

    // The status of the last tag pass (0 when none ran or it succeeded).
    OSStatus tagStatus() const { return mTagStatus; }

private:
    OVLAudioFileWriter() = default;
    OSStatus writeXingFrame(const uint8_t *firstFrame, uint32_t size);
    void recordFrames(const uint8_t *bytes, uint32_t size, uint32_t numPackets,
                      const AudioStreamPacketDescription *packetDescriptions);
    void completeXingFrame();
    OSStatus runM4ATagPass();
    OSStatus runMP3TagPass();

    OVLFileRef::Ptr mFileRef;
    AudioStreamBasicDescription mFileAudioFormatDesc{};
    std::unique_ptr<plat::AudioFile> mAudioFile;
    uint64_t mPacketsWritten = 0;
    std::atomic<uint64_t> mBytesWritten{0};
    std::optional<QVariantMap> mTags;
    bool mBookmarkable = false;
    uint32_t mCachedFileType = 0;
    bool mFirstPacketWritten = false;
    MP3FrameHeader mReusableHeader; // reused for every frame
    double mDurationWritten = 0;
    std::vector<VBRTocEntry> mVBRTocEntries;
    uint32_t mXingPacketSize = 0;
    OSStatus mTagStatus = 0;
};
