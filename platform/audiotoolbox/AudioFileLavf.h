#pragma once
// Container output through libavformat (M4A, ADTS here; MOV in the movie layer). The file is
// created by us (O_EXCL | O_NOFOLLOW) and handed to libavformat as an I/O context over that
// descriptor, so no path is ever parsed as a protocol URL. The muxer's header is written when
// open() is called (the first packet, at the latest), once every stream's codec configuration is
// known. Used by one thread at a time.
#include "AudioFile.h"
#include "LibavHandles.h"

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

    OSStatus open();
    bool isOpen() const { return mHeaderWritten; }
    // One packet of stream, lasting durationFrames at the stream's rate. Opens the muxer when needed.
    OSStatus writePacket(int stream, const uint8_t *data, uint32_t size, uint32_t durationFrames);
    // Writes the trailer and closes the file; the muxer is opened first when nothing was written.
    OSStatus finish();
    const std::string &path() const { return mPath; }

private:
    LavfMuxer() = default;
    static int ioWrite(void *opaque, uint8_t *buf, int size);
    static int64_t ioSeek(void *opaque, int64_t offset, int whence);

    struct Stream {
        AudioStreamBasicDescription format;
        std::vector<uint8_t> config;
        int64_t nextPts = 0;
    };
    std::string mPath;
    int mFd = -1;
    int mIoErrno = 0; // first errno of the descriptor, reported in place of libavformat's codes
    AVOutputContextRef mContext;
    AVIOContextRef mIO; // the context's I/O, over mFd
    std::vector<Stream> mStreams;
    bool mHeaderWritten = false;
    bool mFinished = false;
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
    OSStatus getMagicCookieSize(uint32_t *outSize) override;
    OSStatus setMagicCookie(const void *data, uint32_t size) override;

private:
    LavfAudioFile(std::unique_ptr<LavfMuxer> muxer, AudioFileTypeID type, const AudioStreamBasicDescription &format);
    std::unique_ptr<LavfMuxer> mMuxer;
};

// libavformat muxer name of an audio file type, or null.
const char *lavfMuxerName(AudioFileTypeID type);

} // namespace plat
