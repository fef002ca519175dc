#pragma once
// Our own writers of WAVE, AIFF, AIFC, CAF and raw MP3 (see AudioFile.h). Internal to the layer.
#include "AudioFile.h"

#include <sys/uio.h>

namespace plat {

// Writes the whole buffer at offset, retrying short writes and EINTR. Returns 0 or an errno.
int pwriteFully(int fd, const void *data, size_t size, uint64_t offset);

class NativeAudioFile : public AudioFile {
public:
    ~NativeAudioFile() override;

    static bool formatAllowed(AudioFileTypeID type, const AudioStreamBasicDescription &format);
    // Takes ownership of fd (an empty file just created).
    static std::unique_ptr<NativeAudioFile> make(int fd, const std::string &path, AudioFileTypeID type,
                                                 const AudioStreamBasicDescription &format);

    OSStatus writePackets(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                          int64_t startingPacket, uint32_t *ioNumPackets, const void *data) override;
    OSStatus optimize() override;
    OSStatus close() override;
    OSStatus getMagicCookieSize(uint32_t *outSize) override;
    OSStatus setMagicCookie(const void *data, uint32_t size) override;
    OSStatus getPacketTableInfo(AudioFilePacketTableInfo *outInfo) override;
    OSStatus setPacketTableInfo(const AudioFilePacketTableInfo &info) override;

private:
    NativeAudioFile(int fd, const std::string &path, AudioFileTypeID type,
                    const AudioStreamBasicDescription &format);

    bool isVariable() const { return mFormat.mBytesPerPacket == 0 || mFormat.mFramesPerPacket == 0; }
    bool keepsCookie() const;
    // The header (everything before the audio data) for the current counts.
    std::vector<uint8_t> header() const;
    OSStatus writeHeader();
    std::vector<uint8_t> cafPacketTable() const;
    // Room for the data of the next packets and the packet table after them (CAF of variable
    // packets, whose table is written last); a status when the volume is full.
    OSStatus reserveForPacketTable(uint64_t dataEnd, uint32_t packets);
    // writePackets' steps: the bytes the packets take in data (kAudioParamError when they lie
    // outside numBytes); writing them at offset at (0 or an errno); the packet table's entries.
    OSStatus packetBytes(uint32_t numBytes, const AudioStreamPacketDescription *descriptions, uint32_t packets,
                         uint64_t *bytes) const;
    int writeData(const uint8_t *base, const AudioStreamPacketDescription *descriptions, uint32_t packets,
                  uint64_t bytes, uint64_t at);
    void tablePackets(const AudioStreamPacketDescription *descriptions, uint32_t packets);

    int mFd;
    uint64_t mDataStart = 0; // fixed by the first header written
    bool mHeaderFixed = false;
    std::vector<uint8_t> mCookie;
    // Variable packets of CAF: sizes and frame counts for the packet table written at close.
    std::vector<uint32_t> mPacketSizes;
    std::vector<uint32_t> mPacketFrames;
    int64_t mValidFrames = -1; // from setPacketTableInfo; -1 = all frames
    int32_t mPrimingFrames = 0;
    int32_t mRemainderFrames = 0;
    int64_t mTotalFrames = 0;
    FileBlockReserve mReserve; // for the packet table
};

} // namespace plat
