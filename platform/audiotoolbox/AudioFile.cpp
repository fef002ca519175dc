/*
 * Turns a requested file type and stream format into an open writer, and holds the helpers that
 * writing leans on. lavfMuxerName decides the route: a muxer name sends the file through LavfMuxer
 * and LavfAudioFile, null sends it to NativeAudioFile. While a file grows, FileBlockReserve keeps
 * disk blocks ahead of its end, and these must be released after the last write and before the
 * descriptor is closed. A codec configuration starts as the default derived from the format and is
 * replaced when a magic cookie is parsed, which has to happen before the header is written.
 */
#include "AudioFile.h"

#include "AudioFileLavf.h"
#include "AudioFileNative.h"
#include "FourCC.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

OSStatus statusFromErrno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return kAudioFileDiskFullError;
    case EEXIST:
    case ELOOP: // O_NOFOLLOW met a symbolic link: something is there already
        return kAudioFileExistsError;
    case ENOENT:
    case ENOTDIR:
        return kAudioFileNotFoundError;
    case EACCES:
    case EPERM:
    case EROFS:
        return kAudioFilePermissionError;
    case ENOMEM:
        return kAudioMemFullError;
    default:
        // A nonzero errno without a case of its own still ends as a failure, so only 0 maps to
        // success.
        return kAudioFileIOError;
    }
}

// Asks the same format checks as create, by the same route; a rule changed in one must be changed
// in the other.
bool AudioFile::canWrite(AudioFileTypeID type, const AudioStreamBasicDescription &format)
{
    if (const char *muxer = lavfMuxerName(type))
        return LavfMuxer::formatSupported(muxer, format);
    return NativeAudioFile::formatAllowed(type, format);
}

int reserveFileBlocks(int fd, int64_t length)
{
    struct rlimit limit;
    // Exactly at the limit still passes, since the limit is the largest size a file may have.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && uint64_t(length) > limit.rlim_cur)
        return EFBIG;
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(length)) == 0 ? 0 : errno;
}

// Asks for 1 MiB beyond the need, so that later calls return at the first test. After needed =
// 100000 succeeds, mReservedTo is 1148576 and no system call is made until a need exceeds that.
OSStatus FileBlockReserve::reserve(int fd, int64_t needed, Reserver reserver)
{
    constexpr int64_t kStep = 1024 * 1024;
    if (!mWorks || needed <= mReservedTo)
        return 0;
    const auto full = [](int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; };
    int64_t length = needed + kStep;
    int err = reserver(fd, length);
    // A nearly full volume may lack the extra step yet hold what is needed, so only the smaller
    // request decides whether the disk is full.
    if (full(err))
        err = reserver(fd, length = needed);
    if (err == 0) {
        mReservedTo = length;
        return 0;
    }
    // A full volume leaves mWorks set, so a later call tries again. An error of another kind says
    // nothing about room: it turns reserving off for this object and the write goes ahead.
    if (full(err))
        return kAudioFileDiskFullError;
    mWorks = false;
    return 0;
}

void FileBlockReserve::release(int fd)
{
    // Cutting a file to its own length keeps its blocks; one byte more and back frees the rest.
    struct stat st;
    if (mReservedTo && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size < mReservedTo && ::ftruncate(fd, st.st_size + 1) == 0)
        [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
    mReservedTo = 0;
}

OSStatus AudioFile::create(const std::string &path, AudioFileTypeID type, const AudioStreamBasicDescription &format,
                           std::unique_ptr<AudioFile> *outFile)
{
    if (!outFile || path.empty())
        return kAudioParamError;
    // Failures from here on leave the caller with a null pointer, not an earlier file.
    outFile->reset();
    if (const char *muxerName = lavfMuxerName(type)) {
        // Checked before the muxer creates anything, so a refused format leaves no file behind.
        if (!LavfMuxer::formatSupported(muxerName, format))
            return kAudioFileUnsupportedDataFormatError;
        std::unique_ptr<LavfMuxer> muxer;
        if (OSStatus s = LavfMuxer::create(path, muxerName, &muxer))
            return s;
        auto file = LavfAudioFile::make(std::move(muxer), type, format);
        if (!file)
            return kAudioFileUnsupportedDataFormatError;
        *outFile = std::move(file);
        return 0;
    }
    // Comes before the format check so that an unknown type is reported as a type error, not a
    // format error.
    switch (type) {
    case kAudioFileWAVEType:
    case kAudioFileAIFFType:
    case kAudioFileAIFCType:
    case kAudioFileCAFType:
    case kAudioFileMP3Type:
        break;
    default:
        return kAudioFileUnsupportedFileTypeError;
    }
    if (!NativeAudioFile::formatAllowed(type, format))
        return kAudioFileUnsupportedDataFormatError;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return statusFromErrno(errno);
    auto file = NativeAudioFile::make(fd, path, type, format);
    // An empty but valid file from the start.
    if (OSStatus s = file->optimize()) {
        // O_EXCL proved that this call made the file, so it may be removed; left in place, it
        // would make a retry fail with kAudioFileExistsError.
        file->close();
        ::unlink(path.c_str());
        return s;
    }
    *outFile = std::move(file);
    return 0;
}

OSStatus audioFileHFSTypeCode(AudioFileTypeID type, uint32_t *outCode)
{
    uint32_t code;
    switch (type) {
    case kAudioFileAIFFType: code = plat::fourcc("AIFF"); break;
    case kAudioFileAIFCType: code = plat::fourcc("AIFC"); break;
    case kAudioFileWAVEType: code = plat::fourcc("WAVE"); break;
    case kAudioFileCAFType: code = plat::fourcc("caff"); break;
    case kAudioFileMP3Type: code = plat::fourcc("MPG3"); break;
    case kAudioFileM4AType: code = plat::fourcc("M4A "); break;
    case kAudioFileM4BType: code = plat::fourcc("M4B "); break;
    case kAudioFileAAC_ADTSType: code = plat::fourcc("AAC "); break;
    default:
        return kAudioFileUnsupportedFileTypeError;
    }
    // A null outCode just asks whether the type has a code.
    if (outCode)
        *outCode = code;
    return 0;
}

namespace {

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One MPEG-4 descriptor: tag, then a length of up to four 7-bit groups.
bool readDescriptor(const uint8_t *&p, const uint8_t *end, uint8_t *tag, size_t *length)
{
    if (p >= end)
        return false;
    *tag = *p++;
    size_t len = 0;
    // Seven bits a byte, high group first; a clear top bit ends the length. 0x80 0x80 0x80 0x22
    // and a lone 0x22 both give 34.
    for (int i = 0; i < 4; ++i) {
        if (p >= end)
            return false;
        uint8_t b = *p++;
        len = (len << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    // Callers set their new end to p + len, which this keeps inside the enclosing data.
    if (len > size_t(end - p))
        return false;
    *length = len;
    return true;
}

// The DecoderSpecificInfo inside an ES descriptor.
std::vector<uint8_t> ascFromESDescriptor(const uint8_t *p, const uint8_t *end)
{
    uint8_t tag;
    size_t len;
    if (!readDescriptor(p, end, &tag, &len) || tag != 0x03 || len < 3)
        return {};
    // Narrowed at each level, so that an inner descriptor cannot claim bytes beyond its parent.
    end = p + len;
    // Two bytes of stream ID come first; the flags then say which optional fields follow.
    uint8_t flags = p[2];
    p += 3;
    if (flags & 0x80)
        p += 2;
    if (flags & 0x40) {
        if (p >= end)
            return {};
        p += 1 + *p;
    }
    if (flags & 0x20)
        p += 2;
    if (p > end || !readDescriptor(p, end, &tag, &len) || tag != 0x04 || len < 13)
        return {};
    end = p + len;
    // Fixed fields before the nested descriptor: object type 1, stream type 1, buffer size 3,
    // maximum and average bit rate 4 each.
    p += 13;
    if (!readDescriptor(p, end, &tag, &len) || tag != 0x05 || len < 2)
        return {};
    return std::vector<uint8_t>(p, p + len);
}

} // namespace

std::vector<uint8_t> codecConfigFromMagicCookie(AudioFormatID format, const uint8_t *cookie, size_t size)
{
    if (!cookie || size == 0)
        return {};
    const uint8_t *end = cookie + size;
    if (format == kAudioFormatMPEG4AAC) {
        if (size > 12 && std::memcmp(cookie + 4, "esds", 4) == 0)
            return ascFromESDescriptor(cookie + 12, end);
        // Cannot be mistaken for a bare configuration: the top five bits of 0x03 would mean object
        // type 0.
        if (cookie[0] == 0x03)
            return ascFromESDescriptor(cookie, end);
        if (size > 5 && !cookie[0] && !cookie[1] && !cookie[2] && !cookie[3] && cookie[4] == 0x03)
            return ascFromESDescriptor(cookie + 4, end); // 'esds' payload: version and flags first
        if (size >= 2 && size <= 64)
            return std::vector<uint8_t>(cookie, end); // a bare AudioSpecificConfig
        return {};
    }
    if (format == kAudioFormatAppleLossless) {
        const uint8_t *p = cookie;
        // Steps over size, type and format. An atom claiming under 12 bytes moves p to the end, so
        // both tests below fail and the result is empty.
        if (size >= 12 && std::memcmp(p + 4, "frma", 4) == 0)
            p += be32(p) >= 12 ? 12 : size_t(end - p);
        if (end - p >= 36 && std::memcmp(p + 4, "alac", 4) == 0)
            return std::vector<uint8_t>(p, p + 36);
        // A bare configuration gets the atom header it lacks: 12 bytes plus 24 make the 36 in the
        // size field. Anything after the 24 is dropped.
        if (end - p >= 24) {
            std::vector<uint8_t> v = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
            v.insert(v.end(), p, p + 24);
            return v;
        }
        return {};
    }
    return {};
}

std::vector<uint8_t> defaultCodecConfig(const AudioStreamBasicDescription &f)
{
    if (f.mFormatID == kAudioFormatMPEG4AAC) {
        static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000, 7350};
        // 15 means the rate is not in the table and is written out. For 44100 Hz stereo the index
        // is 4, giving the bytes 0x12 0x10.
        uint32_t index = 15;
        for (uint32_t i = 0; i < 13; ++i)
            if (uint32_t(f.mSampleRate) == rates[i])
                index = i;
        const uint32_t channels = f.mChannelsPerFrame <= 7 ? f.mChannelsPerFrame : 0;
        // AAC LC: object type 2, rate index (or 15 and the rate), channel configuration.
        if (index < 15)
            return {uint8_t(2 << 3 | index >> 1), uint8_t((index & 1) << 7 | channels << 3)};
        const uint32_t rate = uint32_t(f.mSampleRate) & 0xFFFFFF;
        // 5 + 4 + 24 + 4 bits and three zero bits fill five bytes; 37800 Hz stereo gives 17 80 49
        // D4 10 in hex.
        uint64_t bits = uint64_t(2) << 35 | uint64_t(15) << 31 | uint64_t(rate) << 7 | uint64_t(channels) << 3;
        return {uint8_t(bits >> 32), uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    }
    if (f.mFormatID == kAudioFormatAppleLossless) {
        uint32_t depth = f.mBitsPerChannel;
        // Must agree with alacBitDepth, which gives the muxer the depth of the same stream.
        if (!depth)
            depth = f.mFormatFlags == 2 ? 20 : f.mFormatFlags == 3 ? 24 : f.mFormatFlags == 4 ? 32 : 16;
        const uint32_t frameLength = f.mFramesPerPacket ? f.mFramesPerPacket : 4096;
        const uint32_t rate = uint32_t(f.mSampleRate);
        std::vector<uint8_t> v = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
        auto put32 = [&](uint32_t x) { for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s)); };
        put32(frameLength);
        v.push_back(0);            // compatible version
        v.push_back(uint8_t(depth));
        v.push_back(40);           // rice history mult
        v.push_back(10);           // rice initial history
        v.push_back(14);           // rice limit
        v.push_back(uint8_t(f.mChannelsPerFrame));
        // High byte of a 16-bit field; the 255 after it is the low one.
        v.push_back(0);
        v.push_back(255);          // max run
        put32(0);                  // max frame bytes: unknown
        put32(0);                  // average bit rate: unknown
        put32(rate);
        return v;
    }
    // Other formats need no configuration, and LavfMuxer::open then leaves the stream's extradata
    // empty.
    return {};
}

} // namespace plat
