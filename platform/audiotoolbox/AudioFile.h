#pragma once
// Audio files written packet by packet. WAVE, AIFF, AIFC, CAF and raw MP3 are written by our own
// code, which brings the header's size fields up to date after every write, so a file whose writer
// died mid-recording still opens with what was written. M4A and ADTS go through libavformat,
// whose muxer is opened at the first packet (so a magic cookie given before it reaches the header).
//
// Files are created, never reused: creation fails with kAudioFileExistsError when the path exists
// (also when it is a symbolic link), so a writer never overwrites a file it did not make.
// An AudioFile is used by one thread at a time.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

using AudioFileTypeID = uint32_t;

enum : AudioFileTypeID {
    kAudioFileAIFFType = plat::fourcc("AIFF"),
    kAudioFileAIFCType = plat::fourcc("AIFC"),
    kAudioFileWAVEType = plat::fourcc("WAVE"),
    kAudioFileCAFType = plat::fourcc("caff"),
    kAudioFileMP3Type = plat::fourcc("MPG3"),
    kAudioFileM4AType = plat::fourcc("m4af"),
    kAudioFileM4BType = plat::fourcc("m4bf"),
    kAudioFileAAC_ADTSType = plat::fourcc("adts"),
};

enum : OSStatus {
    kAudioFileUnspecifiedError = plat::fourcc("wht?"),
    kAudioFileUnsupportedFileTypeError = plat::fourcc("typ?"),
    kAudioFileUnsupportedDataFormatError = plat::fourcc("fmt?"),
    kAudioFileUnsupportedPropertyError = plat::fourcc("pty?"),
    kAudioFileInvalidPacketOffsetError = plat::fourcc("pck?"),
    kAudioFileOperationNotSupportedError = plat::fourcc("op??"),
    kAudioFileDoesNotAllow64BitDataSizeError = plat::fourcc("off8"),
    kAudioFileNotOpenError = -38,
    kAudioFileExistsError = -48,   // a file of that name exists
    kAudioFileDiskFullError = -34, // no room on the volume, or over the process's file-size limit
    kAudioFileIOError = -36,
    kAudioFileNotFoundError = -43,
    kAudioFilePermissionError = -54,
};

// Priming and remainder frames of an encoded stream (the file's packet table).
struct AudioFilePacketTableInfo {
    int64_t mNumberValidFrames;
    int32_t mPrimingFrames;
    int32_t mRemainderFrames;
};

// Maps an errno of a file operation to the status the audio layers report.
OSStatus statusFromErrno(int err);

// Reserves the file's blocks up to length bytes without changing its size, so that what is
// written there later (an index, a packet table) cannot meet a full volume; within the process's
// file-size limit, which reserved blocks are not held to. 0, or an errno: ENOSPC, EDQUOT or EFBIG
// when there is no room, another when the file system cannot reserve.
int reserveFileBlocks(int fd, int64_t length);

// Blocks kept reserved ahead of a file's end for what is written last, a step at a time. Where the
// file system cannot reserve, everything is written as it comes.
class FileBlockReserve {
public:
    using Reserver = int (*)(int fd, int64_t length);
    // Room up to needed bytes: 0, or kAudioFileDiskFullError when the volume has none.
    OSStatus reserve(int fd, int64_t needed, Reserver reserver = reserveFileBlocks);
    // Gives back the blocks past the end of the file.
    void release(int fd);

private:
    int64_t mReservedTo = 0;
    bool mWorks = true;
};

class AudioFile {
public:
    virtual ~AudioFile() = default;

    // Creates the file at path (O_EXCL | O_NOFOLLOW, mode 0644 less the umask) for packets of
    // format. Statuses: kAudioFileUnsupportedFileTypeError, kAudioFileUnsupportedDataFormatError,
    // kAudioFileExistsError, or an errno mapped by statusFromErrno. M4B is not a type of its own:
    // callers create M4A.
    static OSStatus create(const std::string &path, AudioFileTypeID type,
                           const AudioStreamBasicDescription &format,
                           std::unique_ptr<AudioFile> *outFile);

    // Whether create() accepts this type and format (no file is made).
    static bool canWrite(AudioFileTypeID type, const AudioStreamBasicDescription &format);

    // Writes *ioNumPackets packets from data, the first being packet startingPacket, which must
    // be the next packet of the file. Descriptions are required for formats whose packets vary in
    // size. On failure nothing of this call is counted (the file is cut back to where it was) and
    // the status says why: kAudioFileDiskFullError when the volume or the file-size limit is hit.
    virtual OSStatus writePackets(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                                  int64_t startingPacket, uint32_t *ioNumPackets,
                                  const void *data) = 0;

    // Brings everything written so far to the file (headers current). Optional before close.
    virtual OSStatus optimize() { return 0; }
    // Finishes the file (trailers, packet tables, padding) and closes it. Called once; the
    // destructor closes an unclosed file the same way.
    virtual OSStatus close() = 0;

    // Keeps a journal at journalPath from which LavfMuxer::recover finishes the file after this
    // process died before close() (see MuxerJournal). Files whose headers are current after every
    // write need none: 0, and nothing is made. Before the first packet.
    virtual OSStatus keepJournal(const std::string &journalPath) { (void)journalPath; return 0; }

    // With defer on, header sizes are brought up to date only by optimize() and close().
    virtual void setDeferSizeUpdates(bool defer) { mDeferSizeUpdates = defer; }

    // Magic cookie: kAudioFileUnsupportedPropertyError when the format keeps none; the size is
    // that of the cookie the file would hold now (a default derived from the format when none
    // was given). Setting it fails with kAudioFileOperationNotSupportedError once packets exist.
    virtual OSStatus getMagicCookieSize(uint32_t *outSize) { (void)outSize; return kAudioFileUnsupportedPropertyError; }
    virtual OSStatus setMagicCookie(const void *data, uint32_t size) { (void)data; (void)size; return kAudioFileUnsupportedPropertyError; }

    virtual OSStatus getPacketTableInfo(AudioFilePacketTableInfo *outInfo) { (void)outInfo; return kAudioFileUnsupportedPropertyError; }
    virtual OSStatus setPacketTableInfo(const AudioFilePacketTableInfo &info) { (void)info; return kAudioFileUnsupportedPropertyError; }

    AudioFileTypeID fileType() const { return mFileType; }
    const AudioStreamBasicDescription &dataFormat() const { return mFormat; }
    const std::string &path() const { return mPath; }
    int64_t packetCount() const { return mPackets; }
    uint64_t dataByteCount() const { return mDataBytes; }
    bool isOpen() const { return mOpen; }

protected:
    AudioFile(const std::string &path, AudioFileTypeID type, const AudioStreamBasicDescription &format)
        : mPath(path), mFileType(type), mFormat(format) {}

    std::string mPath;
    AudioFileTypeID mFileType;
    AudioStreamBasicDescription mFormat;
    int64_t mPackets = 0;
    uint64_t mDataBytes = 0;
    bool mDeferSizeUpdates = false;
    bool mOpen = true;
};

// The first Finder type code of a file type (for M4B 'M4B '), or kAudioFileUnsupportedFileTypeError.
OSStatus audioFileHFSTypeCode(AudioFileTypeID type, uint32_t *outCode);

// The codec configuration that libavformat wants (AudioSpecificConfig for AAC, the 36-byte 'alac'
// atom for Apple Lossless) from a magic cookie in any of the usual forms: the bare configuration,
// an elementary-stream descriptor, or the 'frma'/'alac' atom chain. Empty when it cannot be read.
std::vector<uint8_t> codecConfigFromMagicCookie(AudioFormatID format, const uint8_t *cookie,
                                                size_t size);
// The configuration implied by a stream description alone (AAC LC; Apple Lossless), used when
// no cookie was given.
std::vector<uint8_t> defaultCodecConfig(const AudioStreamBasicDescription &format);

} // namespace plat
