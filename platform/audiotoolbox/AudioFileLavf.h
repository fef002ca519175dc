#pragma once
// Container output through libavformat (M4A, ADTS here; MOV in the movie layer). The file is
// created by us (O_EXCL | O_NOFOLLOW) and handed to libavformat as an I/O context over that
// descriptor, so no path is ever parsed as a protocol URL. The muxer's header is written when
// open() is called (the first packet, at the latest), once every stream's codec configuration is
// known. Containers whose index is written last (MOV, M4A) keep room for it reserved ahead of
// the packets: on a full disk the packet that does not fit is refused, and finish() still writes
// an index of everything before it. Such containers may also keep a journal of their packets
// (MuxerJournal), from which a later process finishes the file in place when the writer died
// before finish(). Used by one thread at a time.
#include "AudioFile.h"
#include "LibavHandles.h"
#include "MuxerJournal.h"

#include <memory>
#include <string>
#include <vector>

namespace plat {

class LavfMuxer {
public:
    ~LavfMuxer();

    // formatName is a libavformat muxer name ("ipod", "adts", "mov").
    static OSStatus create(const std::string &path, const char *formatName, std::unique_ptr<LavfMuxer> *out);
    // Whether the muxer takes packets of this format.
    static bool formatSupported(const char *formatName, const AudioStreamBasicDescription &format);

    // Adds a stream before open(); returns its index, or -1 for a format the muxer cannot hold.
    int addStream(const AudioStreamBasicDescription &format);
    int streamCount() const { return int(mStreams.size()); }
    // Codec configuration (see codecConfigFromMagicCookie) of a stream, before open().
    OSStatus setStreamConfig(int stream, std::vector<uint8_t> config);
    const std::vector<uint8_t> &streamConfig(int stream) const { return mStreams[size_t(stream)].config; }
    const AudioStreamBasicDescription &streamFormat(int stream) const { return mStreams[size_t(stream)].format; }
    // Frames of encoder priming at the start of a stream, before its first packet: the container's
    // edit list then starts the stream's audio after them. Its end comes from the packets' lengths.
    OSStatus setStreamPriming(int stream, uint32_t frames);
    uint32_t streamPriming(int stream) const { return mStreams[size_t(stream)].priming; }
    bool streamStarted(int stream) const { return mStreams[size_t(stream)].started; }

    // From open() on, keeps the journal at journalPath (created there, never replacing a file):
    // each packet is on the file before its record is. finish() removes it once the file is
    // complete. Before open(); containers whose index is not written last need none (0, nothing made).
    OSStatus keepJournal(const std::string &journalPath);
    bool keepsJournal() const { return bool(mJournal); }

    // Finishes, in place, the file that a dead writer's journal names. The packets its records
    // prove (whole in the file with the bytes recorded, each where the one before ended, or
    // beyond it where a damaged record was passed over, its length fitting its size, only a
    // stream's last one shorter than the format's packets) are indexed as the writer would have;
    // a gap left by a single damaged record of a one-stream file is indexed as the packet that
    // filled it. No byte of the file is removed or overwritten: what the journal cannot account
    // for (after damage, or what the dead writer began after its last record) stays in the media
    // data, unindexed, and the index follows the file's end. Nothing is written to a file that is not the journal's (another device or
    // inode, or a start other than the muxer's header for the journal's streams).
    struct Recovery {
        enum Outcome {
            Finished,    // the file is complete (it was, or now is); the journal was removed
            InUse,       // a live writer holds the journal: nothing done
            Gone,        // no such file (or another one) at the path: the journal was removed
            Unreachable, // the file's folder is missing (a volume away): the journal is kept
            Damaged,     // not a journal, or the file is not laid out as it says: journal removed
            Failed,      // the file could not be finished (status; a full disk): journal kept
            Unreadable,  // the journal's header is damaged: journal kept, the file untouched
        } outcome = Damaged;
        OSStatus status = 0;
        // The file, when the journal could be read; of an Unreadable one, the file its header
        // still names when that is the same file (device and inode) at the path.
        std::string path;
        int64_t packets = 0; // packets of the finished file
        // What the recovery found, for the caller to tell (Finished by this call only).
        std::string formatName;               // the muxer's
        AudioStreamBasicDescription format{}; // the first stream's
        int64_t frames = 0;                   // frames of the first stream indexed, priming excluded
        int64_t damagedRecords = 0;           // journal records passed over
        int64_t refoundPackets = 0;           // packets indexed from the gap of a damaged record
        int64_t unindexedBytes = 0;           // bytes kept in the file that no index entry covers
        bool recovered = false;               // this call indexed the file
        double seconds() const { return format.mSampleRate > 0 ? double(frames) / format.mSampleRate : 0; }
    };
    static Recovery recover(const std::string &journalPath);

    OSStatus open();
    bool isOpen() const { return mHeaderWritten; }
    // One packet of stream, lasting durationFrames at the stream's rate. Opens the muxer when needed.
    // kAudioFileDiskFullError, with nothing written, when the packet and the index would not fit.
    OSStatus writePacket(int stream, const uint8_t *data, uint32_t size, uint32_t durationFrames);
    // Writes the trailer and closes the file; the muxer is opened first when nothing was written.
    OSStatus finish();
    const std::string &path() const { return mPath; }

    // How blocks are reserved ahead of the end of the file (fallocate keeping the size by
    // default): answers 0 or an errno. For tests that fill a volume of their own making.
    using Reserver = int (*)(int fd, int64_t length);
    static void setReserver(Reserver reserver);

private:
    LavfMuxer() = default;
    // Room for a packet of size bytes and the index with it; a status when the volume is full.
    OSStatus reserveFor(uint32_t size);
    static int ioWrite(void *opaque, uint8_t *buf, int size);
    static int64_t ioSeek(void *opaque, int64_t offset, int whence);
    static OSStatus makeContext(const char *formatName, std::unique_ptr<LavfMuxer> &m);
    struct Recoverer;
    // Recovering: makes the media data box end at end, where the index starts.
    OSStatus spanMediaData(int64_t end);
    // Journals a packet that is on the file at offset.
    OSStatus journalPacket(int stream, int64_t offset, const uint8_t *data, uint32_t size, uint32_t durationFrames);

    struct Stream {
        AudioStreamBasicDescription format;
        std::vector<uint8_t> config;
        int64_t nextPts = 0;
        uint32_t priming = 0;
        bool started = false; // a packet has been written
    };
    std::string mPath;
    int mFd = -1;
    int mIoErrno = 0; // first errno of the descriptor, reported in place of libavformat's codes
    int64_t mFilePos = 0;    // the descriptor's offset
    int64_t mWrittenEnd = 0; // the furthest byte written through the descriptor
    std::unique_ptr<MuxerJournal> mJournal;
    bool mJournalStopped = false; // no more records: the file is recoverable up to the last one
    // While a file is recovered, the muxer first replays what the dead writer wrote: its writes
    // land nowhere and only move the position on, the header's compared with the file.
    bool mReplaying = false;
    bool mReplayChecks = false;
    bool mReplayDiffers = false;
    int64_t mReplayAt = 0;
    bool mRecovering = false;
    int64_t mMediaDataAt = -1; // recovering: the media data box, which is made to reach the index
    std::vector<uint8_t> mHeaderBytes; // journaled or recovered: the file before its first packet
    AVOutputContextRef mContext;
    AVIOContextRef mIO; // the context's I/O, over mFd
    std::vector<Stream> mStreams;
    bool mHeaderWritten = false;
    bool mFinished = false;
    bool mReserves = false; // the container writes its index last
    FileBlockReserve mReserve;
    int64_t mPacketsWritten = 0;
};

// M4A or ADTS through LavfMuxer, one stream.
class LavfAudioFile : public AudioFile {
public:
    static std::unique_ptr<LavfAudioFile> make(std::unique_ptr<LavfMuxer> muxer, AudioFileTypeID type,
                                               const AudioStreamBasicDescription &format);
    ~LavfAudioFile() override;

    OSStatus writePackets(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                          int64_t startingPacket, uint32_t *ioNumPackets, const void *data) override;
    OSStatus close() override;
    OSStatus keepJournal(const std::string &journalPath) override { return mMuxer->keepJournal(journalPath); }
    OSStatus getMagicCookieSize(uint32_t *outSize) override;
    OSStatus setMagicCookie(const void *data, uint32_t size) override;
    // M4A only. The priming takes effect before the first packet; later only the same priming is
    // accepted. The valid and remainder counts are the packets' own: the last packet says how many
    // of its frames are audio (mVariableFramesInPacket).
    OSStatus getPacketTableInfo(AudioFilePacketTableInfo *outInfo) override;
    OSStatus setPacketTableInfo(const AudioFilePacketTableInfo &info) override;

private:
    LavfAudioFile(std::unique_ptr<LavfMuxer> muxer, AudioFileTypeID type, const AudioStreamBasicDescription &format);
    std::unique_ptr<LavfMuxer> mMuxer;
    int64_t mFramesWritten = 0; // the packets' frames, priming and last packet's audio included
};

// libavformat muxer name of an audio file type, or null.
const char *lavfMuxerName(AudioFileTypeID type);

} // namespace plat
