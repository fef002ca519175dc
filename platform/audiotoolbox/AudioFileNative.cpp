/*
 * Writes audio packets to WAVE, AIFF, AIFC, CAF or raw MP3 files, building the header from the
 * running counts and rewriting it in place at offset 0. Packets can only be appended, and the
 * first one fixes the header's length and so where the audio starts, which is why a cookie has to
 * be set before it. For CAF with variable packets, sizes and frame counts gather in memory, with
 * disk room reserved ahead of each write, and go out as a table behind the audio in close. close
 * also adds the pad byte some types need and writes the final sizes.
 */
#include "AudioFileNative.h"

#include "FourCC.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace plat {

namespace {

// A growing byte buffer whose writers spell out the byte order with shifts, so the result does not
// depend on the host. The 16-bit writers keep only the low half of their argument.
struct Bytes {
    std::vector<uint8_t> v;
    void be16(uint32_t x) { v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x)); }
    void be32(uint32_t x) { for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s)); }
    void be64(uint64_t x) { for (int s = 56; s >= 0; s -= 8) v.push_back(uint8_t(x >> s)); }
    void le16(uint32_t x) { v.push_back(uint8_t(x)); v.push_back(uint8_t(x >> 8)); }
    void le32(uint32_t x) { for (int s = 0; s < 32; s += 8) v.push_back(uint8_t(x >> s)); }
    void tag(const char *t) { v.insert(v.end(), t, t + 4); }
    void raw(const void *p, size_t n) { v.insert(v.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
    void zeros(size_t n) { v.insert(v.end(), n, 0); }
    // Seven bits a byte, most significant group first, with the high bit set on all but the last
    // byte. 300 splits into 2 and 44 and comes out as 0x82 0x2C.
    void berVarint(uint64_t x)
    {
        // 64 bits in groups of seven need at most ten bytes.
        uint8_t tmp[10];
        int n = 0;
        // The body runs once even for zero, which takes one byte.
        do {
            tmp[n++] = uint8_t(x & 0x7F);
            x >>= 7;
        } while (x);
        while (n > 1)
            v.push_back(tmp[--n] | 0x80);
        v.push_back(tmp[0]);
    }
};

// 80-bit IEEE extended, the AIFF sample-rate field.
void extended80(Bytes &b, double value)
{
    uint8_t out[10] = {};
    // Zero and negative rates leave the ten bytes zero.
    if (value > 0) {
        int exp = 0;
        double mant = std::frexp(value, &exp); // value = mant * 2^exp, 0.5 <= mant < 1
        // The format stores its leading 1 bit explicitly, and a mantissa of at least 0.5 puts that
        // bit at the top of m. For 44100 frexp gives an exponent of 16, so e is 16398 and the
        // bytes start 40 0E AC 44.
        uint64_t m = uint64_t(std::ldexp(mant, 64));
        uint32_t e = uint32_t(exp - 1 + 16383);
        out[0] = uint8_t(e >> 8);
        out[1] = uint8_t(e);
        for (int i = 0; i < 8; ++i)
            out[2 + i] = uint8_t(m >> (56 - 8 * i));
    }
    b.raw(out, 10);
}

// Interleaved whole-byte samples with no padding: two channels of 24 bits must be declared as 6
// bytes a frame and a packet. Passing also means mBytesPerFrame is not zero, which aiffHeader
// needs for its division.
bool isPackedPCM(const AudioStreamBasicDescription &f)
{
    return f.mFormatID == kAudioFormatLinearPCM && f.mChannelsPerFrame > 0 &&
           f.mBitsPerChannel % 8 == 0 && f.mBitsPerChannel >= 8 && f.mBitsPerChannel <= 64 &&
           f.mFramesPerPacket == 1 && f.mBytesPerFrame == f.mChannelsPerFrame * f.mBitsPerChannel / 8 &&
           f.mBytesPerPacket == f.mBytesPerFrame && !(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
           f.mSampleRate > 0;
}

bool isFloat(const AudioStreamBasicDescription &f) { return f.mFormatFlags & kAudioFormatFlagIsFloat; }
bool isBigEndian(const AudioStreamBasicDescription &f) { return f.mFormatFlags & kAudioFormatFlagIsBigEndian; }
bool isSigned(const AudioStreamBasicDescription &f) { return f.mFormatFlags & kAudioFormatFlagIsSignedInteger; }

bool floatBits(const AudioStreamBasicDescription &f) { return f.mBitsPerChannel == 32 || f.mBitsPerChannel == 64; }

// The AIFC compression type and name of a PCM layout, or 0.
uint32_t aifcCompression(const AudioStreamBasicDescription &f, const char **name)
{
    // name is set only when a type is returned. Float samples qualify in big-endian order alone.
    if (isFloat(f)) {
        if (!isBigEndian(f) || !floatBits(f))
            return 0;
        *name = f.mBitsPerChannel == 32 ? "32-bit floating point" : "64-bit floating point";
        return f.mBitsPerChannel == 32 ? plat::fourcc("fl32") : plat::fourcc("fl64");
    }
    if (!isSigned(f) && f.mBitsPerChannel != 8)
        return 0;
    // Byte order means nothing for one-byte samples, so the flag is ignored for them.
    if (isBigEndian(f) || f.mBitsPerChannel == 8) {
        *name = "not compressed";
        return plat::fourcc("NONE");
    }
    // Sixteen bits is the only little-endian width with a type here; little-endian 24-bit samples
    // fall through to 0, and formatAllowed then refuses the format.
    if (f.mBitsPerChannel == 16) {
        *name = "";
        return plat::fourcc("sowt");
    }
    return 0;
}

// CAF keeps the cookie as the codec's own form: the 'esds' payload for AAC, the 24-byte
// configuration for Apple Lossless.
std::vector<uint8_t> cafCookieFromConfig(AudioFormatID format, const std::vector<uint8_t> &config)
{
    if (config.empty())
        return {};
    // Bytes 12 to 35 of the configuration are the part kept. A shorter one gives an empty cookie,
    // which setMagicCookie turns into an error.
    if (format == kAudioFormatAppleLossless)
        return config.size() >= 36 ? std::vector<uint8_t>(config.begin() + 12, config.begin() + 36)
                                   : std::vector<uint8_t>{};
    // Each descriptor length below is written as one byte, which can carry only seven bits of
    // length. At 100 bytes of configuration the outermost length is 123, still under 128.
    if (format != kAudioFormatMPEG4AAC || config.size() > 100)
        return {};
    Bytes dsi;
    dsi.v = {0x05, uint8_t(config.size())};
    dsi.raw(config.data(), config.size());
    Bytes dcd;
    // The 13 counts the fixed fields after the length byte: 1 + 1 + 3 and two 32-bit rates left at
    // zero. A 2-byte configuration gives dsi 4 bytes and this descriptor a length of 17.
    dcd.v = {0x04, uint8_t(13 + dsi.v.size()), 0x40, 0x15, 0, 0, 0};
    dcd.be32(0);
    dcd.be32(0);
    dcd.raw(dsi.v.data(), dsi.v.size());
    // The payload of an 'esds' box: version and flags, then the ES descriptor.
    Bytes es;
    // The two threes are the fixed bytes that follow the length here and the closing three-byte
    // descriptor. For a 2-byte configuration dcd is 19 bytes, so the length is 25.
    es.v = {0, 0, 0, 0, 0x03, uint8_t(3 + dcd.v.size() + 3), 0, 0, 0};
    es.raw(dcd.v.data(), dcd.v.size());
    es.raw("\x06\x01\x02", 3);
    return es.v;
}

// RIFF WAVE: the plain format chunk, or the extensible one beyond two channels.
void waveHeader(Bytes &b, const AudioStreamBasicDescription &f, uint64_t dataBytes)
{
    const bool extensible = f.mChannelsPerFrame > 2;
    const uint32_t fmtSize = extensible ? 40 : 16;
    // Chunks are padded to an even length. The outer size counts the pad byte, the data chunk's
    // own size does not, and close writes the byte itself.
    const uint32_t pad = dataBytes & 1;
    b.tag("RIFF");
    // Everything after this field: 1000 bytes of 16-bit stereo give 4 + 8 + 16 + 8 + 1000 = 1036.
    b.le32(uint32_t(4 + 8 + fmtSize + 8 + dataBytes + pad));
    b.tag("WAVE");
    b.tag("fmt ");
    b.le32(fmtSize);
    b.le16(extensible ? 0xFFFE : isFloat(f) ? 3 : 1);
    b.le16(f.mChannelsPerFrame);
    // The field is a whole number, so a fractional rate is cut off, and the byte rate below is
    // derived from the cut value.
    b.le32(uint32_t(f.mSampleRate));
    b.le32(uint32_t(f.mSampleRate) * f.mBytesPerFrame);
    b.le16(f.mBytesPerFrame);
    b.le16(f.mBitsPerChannel);
    if (extensible) {
        static const uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // Counts the bytes after this field, 2 + 4 + 2 + 14; with the field itself they take the
        // chunk from 16 to 40 bytes.
        b.le16(22);
        b.le16(f.mBitsPerChannel);
        // Sets one bit per channel from the bottom, so six channels give 0x3F. From 32 channels on
        // the shift would be undefined, and the mask is left zero.
        b.le32(f.mChannelsPerFrame >= 32 ? 0 : (1u << f.mChannelsPerFrame) - 1);
        b.le16(isFloat(f) ? 3 : 1);
        b.raw(guidTail, sizeof guidTail);
    }
    b.tag("data");
    b.le32(uint32_t(dataBytes));
}

// AIFF, or AIFC with its version chunk and the compression type and name.
void aiffHeader(Bytes &b, const AudioStreamBasicDescription &f, uint64_t dataBytes, bool aifc)
{
    const char *name = "";
    const uint32_t compression = aifc ? aifcCompression(f, &name) : 0;
    Bytes comm;
    comm.be16(f.mChannelsPerFrame);
    comm.be32(uint32_t(dataBytes / f.mBytesPerFrame));
    comm.be16(f.mBitsPerChannel);
    extended80(comm, f.mSampleRate);
    if (aifc) {
        comm.be32(compression);
        const size_t len = std::strlen(name);
        comm.v.push_back(uint8_t(len));
        comm.raw(name, len);
        // The length byte and the text together must be even: "not compressed" takes 1 + 14 bytes
        // and gets a zero, and an empty name takes two bytes.
        if ((len + 1) & 1)
            comm.v.push_back(0);
    }
    const uint32_t pad = dataBytes & 1;
    // The 12 is the FVER chunk, the 8 the COMM header, and the 16 the SSND header with its two
    // zero fields. Plain AIFF with 1000 bytes of audio has an 18-byte COMM and gives 4 + 8 + 18 +
    // 16 + 1000 = 1046.
    const uint32_t formSize = uint32_t(4 + (aifc ? 12 : 0) + 8 + comm.v.size() + 16 + dataBytes + pad);
    b.tag("FORM");
    b.be32(formSize);
    b.tag(aifc ? "AIFC" : "AIFF");
    if (aifc) {
        b.tag("FVER");
        b.be32(4);
        b.be32(0xA2805140);
    }
    b.tag("COMM");
    b.be32(uint32_t(comm.v.size()));
    b.raw(comm.v.data(), comm.v.size());
    b.tag("SSND");
    // The 8 stands for the two zero fields below, which belong to the chunk.
    b.be32(uint32_t(8 + dataBytes));
    b.be32(0);
    b.be32(0);
}

// CAF: the description, the magic cookie when there is one, and the data chunk's header.
void cafHeader(Bytes &b, const AudioStreamBasicDescription &f, uint64_t dataBytes, const std::vector<uint8_t> &cookie)
{
    b.tag("caff");
    b.be16(1);
    b.be16(0);
    b.tag("desc");
    b.be64(32);
    uint64_t rateBits;
    // CAF stores the rate as a big-endian double, so its bit pattern goes out through the integer
    // writer and fractions survive.
    std::memcpy(&rateBits, &f.mSampleRate, 8);
    b.be64(rateBits);
    b.be32(f.mFormatID);
    uint32_t flags = f.mFormatFlags;
    // CAF has its own PCM flags: 1 for float and 2 for little-endian, the reverse sense of the
    // big-endian flag in the description. Little-endian integers give 2, big-endian floats 1.
    if (f.mFormatID == kAudioFormatLinearPCM)
        flags = (isFloat(f) ? 1u : 0u) | (isBigEndian(f) ? 0u : 2u);
    b.be32(flags);
    b.be32(f.mBytesPerPacket);
    b.be32(f.mFramesPerPacket);
    b.be32(f.mChannelsPerFrame);
    b.be32(f.mBitsPerChannel);
    if (!cookie.empty()) {
        b.tag("kuki");
        b.be64(cookie.size());
        b.raw(cookie.data(), cookie.size());
    }
    b.tag("data");
    // The chunk size includes the four bytes of the edit count.
    b.be64(4 + dataBytes);
    b.be32(0); // edit count
}

} // namespace

int pwriteFully(int fd, const void *data, size_t size, uint64_t offset)
{
    auto p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Returning zero would otherwise repeat the same call forever. On any error the pieces
        // already written stay in the file, and the caller has to undo them.
        if (n == 0)
            return ENOSPC;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return 0;
}

bool NativeAudioFile::formatAllowed(AudioFileTypeID type, const AudioStreamBasicDescription &f)
{
    const char *name = nullptr;
    switch (type) {
    case kAudioFileWAVEType:
        if (!isPackedPCM(f) || isBigEndian(f) || f.mBitsPerChannel > (isFloat(f) ? 64u : 32u))
            return false;
        if (isFloat(f))
            return floatBits(f);
        // WAVE's 8-bit samples are unsigned, every wider sample signed.
        return f.mBitsPerChannel == 8 ? !isSigned(f) : isSigned(f);
    case kAudioFileAIFFType:
        // AIFF has no field for byte order, so samples wider than one byte must be big-endian.
        return isPackedPCM(f) && !isFloat(f) && isSigned(f) && f.mBitsPerChannel <= 32 &&
               (isBigEndian(f) || f.mBitsPerChannel == 8);
    case kAudioFileAIFCType:
        return isPackedPCM(f) && aifcCompression(f, &name) != 0;
    case kAudioFileCAFType:
        if (f.mFormatID == kAudioFormatLinearPCM)
            return isPackedPCM(f) && (!isFloat(f) || floatBits(f));
        // Packet size and frame count go unchecked here because compressed formats may leave them
        // zero, meaning variable.
        return (f.mFormatID == kAudioFormatMPEG4AAC || f.mFormatID == kAudioFormatAppleLossless ||
                f.mFormatID == kAudioFormatMPEGLayer3) &&
               f.mSampleRate > 0 && f.mChannelsPerFrame > 0;
    case kAudioFileMP3Type:
        return f.mFormatID == kAudioFormatMPEGLayer3;
    default:
        return false;
    }
}

NativeAudioFile::NativeAudioFile(int fd, const std::string &path, AudioFileTypeID type,
                                 const AudioStreamBasicDescription &format)
    : AudioFile(path, type, format), mFd(fd)
{
}

NativeAudioFile::~NativeAudioFile()
{
    // The status of this close is lost; a caller that wants to learn of write errors has to call
    // close itself.
    if (mOpen)
        close();
}

std::unique_ptr<NativeAudioFile> NativeAudioFile::make(int fd, const std::string &path, AudioFileTypeID type,
                                                       const AudioStreamBasicDescription &format)
{
    std::unique_ptr<NativeAudioFile> file(new NativeAudioFile(fd, path, type, format));
    // A cookie derived from the format stands in until setMagicCookie replaces it. If none can be
    // derived it stays empty and cafHeader leaves the chunk out.
    if (file->keepsCookie())
        file->mCookie = cafCookieFromConfig(format.mFormatID, defaultCodecConfig(format));
    return file;
}

bool NativeAudioFile::keepsCookie() const
{
    return mFileType == kAudioFileCAFType &&
           (mFormat.mFormatID == kAudioFormatMPEG4AAC || mFormat.mFormatID == kAudioFormatAppleLossless);
}

// For a given format and cookie the length does not vary with mDataBytes, which is what lets the
// header be rewritten over itself while the audio stays put.
std::vector<uint8_t> NativeAudioFile::header() const
{
    Bytes b;
    switch (mFileType) {
    case kAudioFileWAVEType:
        waveHeader(b, mFormat, mDataBytes);
        break;
    case kAudioFileAIFFType:
    case kAudioFileAIFCType:
        aiffHeader(b, mFormat, mDataBytes, mFileType == kAudioFileAIFCType);
        break;
    case kAudioFileCAFType:
        cafHeader(b, mFormat, mDataBytes, mCookie);
        break;
    default: // raw MP3: frames only
        break;
    }
    return b.v;
}

OSStatus NativeAudioFile::writeHeader()
{
    auto h = header();
    // Until the first packet each call may still move the start of the audio. Afterwards a header
    // of another length would overlap the audio or leave a gap, so it is refused. The flag itself
    // is set by the callers.
    if (!mHeaderFixed) {
        mDataStart = h.size();
    } else if (h.size() != mDataStart) {
        return kAudioFileUnspecifiedError;
    }
    if (h.empty())
        return 0;
    if (int err = pwriteFully(mFd, h.data(), h.size(), 0))
        return statusFromErrno(err);
    return 0;
}

OSStatus NativeAudioFile::writePackets(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                                       int64_t startingPacket, uint32_t *ioNumPackets, const void *data)
{
    if (!mOpen)
        return kAudioFileNotOpenError;
    if (!ioNumPackets || (!data && numBytes))
        return kAudioParamError;
    if (startingPacket != mPackets)
        return kAudioFileInvalidPacketOffsetError;
    const uint32_t packets = *ioNumPackets;
    // An empty call leaves the header open, so a cookie can still be set after it.
    if (packets == 0)
        return 0;
    if (!mHeaderFixed) {
        // The header's layout (and so where the audio starts) is fixed by the first packet.
        if (OSStatus s = writeHeader())
            return s;
        // Set only once the header is written, so a failed first call can be tried again.
        mHeaderFixed = true;
    }

    const bool cafVariable = mFileType == kAudioFileCAFType && isVariable();
    // packetBytes adds to this value for described packets, so it has to start at zero.
    uint64_t bytes = 0;
    if (OSStatus s = packetBytes(numBytes, descriptions, packets, &bytes))
        return s;
    // WAVE and AIFF sizes are 32-bit. Taking off the header keeps the whole file below 4 GiB: with
    // a 44-byte header the audio may reach 4294967236 bytes.
    const uint64_t limit = (mFileType == kAudioFileWAVEType || mFileType == kAudioFileAIFFType ||
                            mFileType == kAudioFileAIFCType) ? 0xFFFFFFF0ull - mDataStart : UINT64_MAX / 2;
    if (mDataBytes + bytes > limit)
        return kAudioFileDoesNotAllow64BitDataSizeError;

    const uint64_t at = mDataStart + mDataBytes;
    // Room for the table is claimed before the audio is written, so a full volume shows up now and
    // not when close has to write the table.
    if (cafVariable)
        if (OSStatus s = reserveForPacketTable(at + bytes, packets))
            return s;
    if (int err = writeData(static_cast<const uint8_t *>(data), descriptions, packets, bytes, at)) {
        // Cut back whatever part of this call reached the file, so the header stays true.
        [[maybe_unused]] int cut = ::ftruncate(mFd, off_t(at));
        return statusFromErrno(err);
    }

    if (cafVariable)
        tablePackets(descriptions, packets);
    else if (mFormat.mFramesPerPacket)
        mTotalFrames += int64_t(packets) * mFormat.mFramesPerPacket;
    // The counts advance only after the audio is written, so after a failed write the same
    // startingPacket is still the right one.
    mDataBytes += bytes;
    mPackets += packets;
    // With updates deferred the sizes in the file stay behind until optimize or close.
    if (!mDeferSizeUpdates) {
        if (OSStatus s = writeHeader()) {
            // The audio is on disk; only its size in the header lags. Report it all the same.
            return s;
        }
    }
    return 0;
}

OSStatus NativeAudioFile::packetBytes(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                                      uint32_t packets, uint64_t *bytes) const
{
    if (mFormat.mBytesPerPacket > 0 && mFileType != kAudioFileMP3Type) {
        *bytes = uint64_t(packets) * mFormat.mBytesPerPacket;
        // Surplus bytes in the buffer are accepted and left unwritten; too few are an error.
        if (*bytes > numBytes)
            return kAudioParamError;
    } else if (mFileType == kAudioFileMP3Type) {
        *bytes = numBytes; // raw frames, as they come
    } else {
        if (!descriptions)
            return kAudioParamError;
        for (uint32_t i = 0; i < packets; ++i) {
            const auto &d = descriptions[i];
            // The sum is formed in 64 bits from a non-negative offset and a 32-bit size, so it
            // cannot wrap.
            if (d.mStartOffset < 0 || uint64_t(d.mStartOffset) + d.mDataByteSize > numBytes)
                return kAudioParamError;
            *bytes += d.mDataByteSize;
        }
    }
    return 0;
}

int NativeAudioFile::writeData(const uint8_t *base, const AudioStreamPacketDescription *descriptions,
                               uint32_t packets, uint64_t bytes, uint64_t at)
{
    if (!descriptions || mFormat.mBytesPerPacket != 0 || mFileType == kAudioFileMP3Type)
        return pwriteFully(mFd, base, bytes, at);
    // Packets usually lie back to back; write the span at once then, else one by one.
    bool contiguous = true;
    // Sizes of 300 and 200 at offsets 0 and 300 make one write of 500 bytes; a second offset of
    // 304 would mean one write per packet. A single packet counts as contiguous.
    for (uint32_t i = 1; i < packets && contiguous; ++i)
        contiguous = descriptions[i].mStartOffset ==
                     descriptions[i - 1].mStartOffset + int64_t(descriptions[i - 1].mDataByteSize);
    if (contiguous)
        return pwriteFully(mFd, base + descriptions[0].mStartOffset, bytes, at);
    int err = 0;
    // Gaps between packets in the caller's buffer are dropped, since packets lie back to back in
    // the file.
    uint64_t off = at;
    for (uint32_t i = 0; i < packets && !err; ++i) {
        err = pwriteFully(mFd, base + descriptions[i].mStartOffset, descriptions[i].mDataByteSize, off);
        off += descriptions[i].mDataByteSize;
    }
    return err;
}

void NativeAudioFile::tablePackets(const AudioStreamPacketDescription *descriptions, uint32_t packets)
{
    for (uint32_t i = 0; i < packets; ++i) {
        mPacketSizes.push_back(descriptions[i].mDataByteSize);
        // Zero here means that the packet has the format's constant frame count.
        const uint32_t variable = descriptions[i].mVariableFramesInPacket;
        uint32_t frames = variable ? variable : mFormat.mFramesPerPacket;
        // With a constant frame count every packet counts whole; the frames a short last
        // packet lacks are its remainder, so that the table's counts still add up.
        if (mFormat.mFramesPerPacket && variable && variable < mFormat.mFramesPerPacket && mValidFrames < 0) {
            // With 1024 frames a packet, a last packet of 600 counts as 1024 and adds 424 to the
            // remainder. Once setPacketTableInfo has given explicit counts this is skipped and the
            // packet is listed with its own 600.
            mRemainderFrames += int32_t(mFormat.mFramesPerPacket - variable);
            frames = mFormat.mFramesPerPacket;
        }
        mPacketFrames.push_back(frames);
        mTotalFrames += frames;
    }
}

OSStatus NativeAudioFile::reserveForPacketTable(uint64_t dataEnd, uint32_t packets)
{
    // The table takes a chunk header, four counts and at most two five-byte numbers a packet.
    constexpr int64_t kFixedBytes = 64, kBytesPerPacket = 10;
    // The packets of the current call are not in mPacketSizes yet, as tablePackets runs after the
    // write, so they are added here. The header and counts take 12 + 24 = 36 of the 64 fixed
    // bytes.
    return mReserve.reserve(mFd, int64_t(dataEnd) + kFixedBytes + int64_t(mPacketSizes.size() + packets) * kBytesPerPacket);
}

OSStatus NativeAudioFile::optimize()
{
    if (!mOpen)
        return kAudioFileNotOpenError;
    // Brings the sizes up to date but does not fix the header, so before the first packet a cookie
    // can still change it.
    return writeHeader();
}

std::vector<uint8_t> NativeAudioFile::cafPacketTable() const
{
    Bytes b;
    b.tag("pakt");
    Bytes p;
    p.be64(uint64_t(mPackets));
    // Counts set by the caller win. Otherwise 10240 frames in all, with 2112 priming and 424
    // remainder, leave 7704 valid.
    const int64_t valid = mValidFrames >= 0 ? mValidFrames : mTotalFrames - mPrimingFrames - mRemainderFrames;
    p.be64(uint64_t(valid));
    p.be32(uint32_t(mPrimingFrames));
    p.be32(uint32_t(mRemainderFrames));
    // Only what varies is listed, size before frames; a constant value is already in the
    // description chunk. AAC with 1024 frames a packet lists sizes alone.
    for (size_t i = 0; i < mPacketSizes.size(); ++i) {
        if (mFormat.mBytesPerPacket == 0)
            p.berVarint(mPacketSizes[i]);
        if (mFormat.mFramesPerPacket == 0)
            p.berVarint(mPacketFrames[i]);
    }
    b.be64(p.v.size());
    b.raw(p.v.data(), p.v.size());
    return b.v;
}

OSStatus NativeAudioFile::close()
{
    if (!mOpen)
        return kAudioFileNotOpenError;
    // Cleared before any step can fail, so neither a second call nor the destructor closes the
    // descriptor again.
    mOpen = false;
    OSStatus status = 0;
    // A file that got no packets still receives its header here.
    if (!mHeaderFixed) {
        status = writeHeader();
        mHeaderFixed = true;
    }
    // Read only now because writeHeader above may have just set mDataStart.
    uint64_t end = mDataStart + mDataBytes;
    // The pad byte is not added to mDataBytes, so the data chunk keeps its true odd size.
    if (!status && (mDataBytes & 1) &&
        (mFileType == kAudioFileWAVEType || mFileType == kAudioFileAIFFType || mFileType == kAudioFileAIFCType)) {
        const uint8_t zero = 0;
        if (int err = pwriteFully(mFd, &zero, 1, end))
            status = statusFromErrno(err);
    }
    if (!status && mFileType == kAudioFileCAFType && isVariable()) {
        auto pakt = cafPacketTable();
        if (int err = pwriteFully(mFd, pakt.data(), pakt.size(), end))
            status = statusFromErrno(err);
    }
    // The final sizes go in last, and only if all before succeeded; after an error the header
    // stays as last written.
    if (!status)
        status = writeHeader();
    // Both the release and the close run even after an error, and the release comes first because
    // it needs the open descriptor. The first error is the one returned.
    mReserve.release(mFd);
    if (::close(mFd) != 0 && !status)
        status = statusFromErrno(errno);
    mFd = -1;
    return status;
}

OSStatus NativeAudioFile::getMagicCookieSize(uint32_t *outSize)
{
    if (!keepsCookie())
        return kAudioFileUnsupportedPropertyError;
    *outSize = uint32_t(mCookie.size());
    return 0;
}

OSStatus NativeAudioFile::setMagicCookie(const void *data, uint32_t size)
{
    if (!keepsCookie())
        return kAudioFileUnsupportedPropertyError;
    // Another cookie could change the header's length, and the audio behind it cannot move.
    if (mHeaderFixed)
        return kAudioFileOperationNotSupportedError;
    // The given cookie is reduced to the bare configuration and rebuilt in CAF's form, so what is
    // stored may differ from what was passed in. One that yields nothing leaves the old cookie in
    // place.
    auto config = codecConfigFromMagicCookie(mFormat.mFormatID, static_cast<const uint8_t *>(data), size);
    auto cookie = cafCookieFromConfig(mFormat.mFormatID, config);
    if (cookie.empty())
        return kAudioFileUnsupportedDataFormatError;
    mCookie = std::move(cookie);
    // Nothing written yet: lay the header out again with the new cookie.
    if (::ftruncate(mFd, 0) != 0)
        return statusFromErrno(errno);
    // Lays down the new mDataStart; since the header is still open, a later cookie can replace
    // this one too.
    return writeHeader();
}

OSStatus NativeAudioFile::getPacketTableInfo(AudioFilePacketTableInfo *outInfo)
{
    if (mFileType != kAudioFileCAFType || !isVariable())
        return kAudioFileUnsupportedPropertyError;
    outInfo->mPrimingFrames = mPrimingFrames;
    outInfo->mRemainderFrames = mRemainderFrames;
    // Same rule as in cafPacketTable, applied to the packets written so far, so a derived count
    // grows until close.
    outInfo->mNumberValidFrames = mValidFrames >= 0 ? mValidFrames : mTotalFrames - mPrimingFrames - mRemainderFrames;
    return 0;
}

OSStatus NativeAudioFile::setPacketTableInfo(const AudioFilePacketTableInfo &info)
{
    if (mFileType != kAudioFileCAFType || !isVariable())
        return kAudioFileUnsupportedPropertyError;
    // Negative counts are refused, which also keeps -1 free to mean that no valid count was set;
    // an explicit 0 is kept as 0.
    if (info.mPrimingFrames < 0 || info.mRemainderFrames < 0 || info.mNumberValidFrames < 0)
        return kAudioParamError;
    mPrimingFrames = info.mPrimingFrames;
    // Replaces any remainder tablePackets has gathered. As the table is written only in close,
    // this works before or after the packets.
    mRemainderFrames = info.mRemainderFrames;
    mValidFrames = info.mNumberValidFrames;
    return 0;
}

} // namespace plat
