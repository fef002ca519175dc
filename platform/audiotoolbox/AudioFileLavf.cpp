#include "AudioFileLavf.h"

#include "Libav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

AVCodecID codecFor(const AudioStreamBasicDescription &f)
{
    switch (f.mFormatID) {
    case kAudioFormatMPEG4AAC:
        return AV_CODEC_ID_AAC;
    case kAudioFormatAppleLossless:
        return AV_CODEC_ID_ALAC;
    case kAudioFormatMPEGLayer3:
        return AV_CODEC_ID_MP3;
    case kAudioFormatULaw:
        return AV_CODEC_ID_PCM_MULAW;
    case kAudioFormatALaw:
        return AV_CODEC_ID_PCM_ALAW;
    case kAudioFormatLinearPCM:
        break;
    default:
        return AV_CODEC_ID_NONE;
    }
    if (f.mFramesPerPacket != 1 || f.mChannelsPerFrame == 0 ||
        f.mBytesPerFrame != f.mChannelsPerFrame * f.mBitsPerChannel / 8 ||
        (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        return AV_CODEC_ID_NONE;
    const bool be = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (f.mBitsPerChannel == 32)
            return be ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
        if (f.mBitsPerChannel == 64)
            return be ? AV_CODEC_ID_PCM_F64BE : AV_CODEC_ID_PCM_F64LE;
        return AV_CODEC_ID_NONE;
    }
    const bool sign = f.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    switch (f.mBitsPerChannel) {
    case 8:
        return sign ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
    case 16:
        return !sign ? AV_CODEC_ID_NONE : be ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
    case 24:
        return !sign ? AV_CODEC_ID_NONE : be ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
    case 32:
        return !sign ? AV_CODEC_ID_NONE : be ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
    default:
        return AV_CODEC_ID_NONE;
    }
}

uint32_t alacBitDepth(const AudioStreamBasicDescription &f)
{
    if (f.mBitsPerChannel)
        return f.mBitsPerChannel;
    switch (f.mFormatFlags) {
    case 2: return 20;
    case 3: return 24;
    case 4: return 32;
    default: return 16;
    }
}

// The index of a MOV or MP4 file takes at most about 32 bytes a packet (size, time, chunk and
// offset tables) besides its fixed boxes; the reserve is grown a step at a time.
constexpr int64_t kIndexBytesPerPacket = 32;
constexpr int64_t kIndexFixedBytes = 64 * 1024;

LavfMuxer::Reserver gReserver = reserveFileBlocks;

bool writesIndexLast(const char *formatName)
{
    return std::strcmp(formatName, "mov") == 0 || std::strcmp(formatName, "ipod") == 0 ||
           std::strcmp(formatName, "mp4") == 0;
}

} // namespace

void LavfMuxer::setReserver(Reserver reserver) { gReserver = reserver ? reserver : reserveFileBlocks; }

const char *lavfMuxerName(AudioFileTypeID type)
{
    switch (type) {
    case kAudioFileM4AType:
    case kAudioFileM4BType:
        return "ipod";
    case kAudioFileAAC_ADTSType:
        return "adts";
    default:
        return nullptr;
    }
}

bool LavfMuxer::formatSupported(const char *formatName, const AudioStreamBasicDescription &format)
{
    const AVOutputFormat *of = av_guess_format(formatName, nullptr, nullptr);
    const AVCodecID id = codecFor(format);
    if (!of || id == AV_CODEC_ID_NONE || format.mSampleRate < 1 || format.mChannelsPerFrame == 0)
        return false;
    if (std::strcmp(formatName, "ipod") == 0) // the iPod muxer lists more than players read
        return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_ALAC;
    return avformat_query_codec(of, id, 0 /* normal compliance */) == 1;
}

OSStatus LavfMuxer::makeContext(const char *formatName, std::unique_ptr<LavfMuxer> &m)
{
    const AVOutputFormat *of = av_guess_format(formatName, nullptr, nullptr);
    if (!of)
        return kAudioFileUnsupportedFileTypeError;
    AVFormatContext *context = nullptr;
    const int made = avformat_alloc_output_context2(&context, of, nullptr, nullptr);
    m->mContext.reset(context);
    if (made < 0 || !m->mContext)
        return kAudioMemFullError;
    const int bufferSize = 1 << 16;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (buffer)
        m->mIO.reset(avio_alloc_context(buffer, bufferSize, 1, m.get(), nullptr, &LavfMuxer::ioWrite,
                                        &LavfMuxer::ioSeek));
    if (!m->mIO) {
        av_free(buffer);
        return kAudioMemFullError;
    }
    m->mContext->pb = m->mIO.get();
    m->mContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    m->mReserves = writesIndexLast(formatName);
    return 0;
}

OSStatus LavfMuxer::create(const std::string &path, const char *formatName, std::unique_ptr<LavfMuxer> *out)
{
    std::unique_ptr<LavfMuxer> m(new LavfMuxer);
    m->mPath = path;
    if (OSStatus s = makeContext(formatName, m))
        return s;
    // Read too: a journaled file keeps a copy of its header (see finish).
    m->mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m->mFd < 0)
        return statusFromErrno(errno);
    *out = std::move(m);
    return 0;
}

LavfMuxer::~LavfMuxer()
{
    if (!mFinished && mContext)
        finish();
    // The I/O writes to the descriptor: both go before it is closed.
    mIO.reset();
    mContext.reset();
    if (mFd >= 0)
        ::close(mFd);
}

int LavfMuxer::ioWrite(void *opaque, uint8_t *buf, int size)
{
    auto *m = static_cast<LavfMuxer *>(opaque);
    if (m->mReplaying) {
        if (m->mReplayChecks && !m->mReplayDiffers) {
            std::vector<uint8_t> onFile(size_t(std::max(size, 0)));
            const ssize_t n = ::pread(m->mFd, onFile.data(), onFile.size(), off_t(m->mReplayAt));
            if (n != ssize_t(onFile.size()) || std::memcmp(onFile.data(), buf, onFile.size()) != 0)
                m->mReplayDiffers = true;
        }
        m->mReplayAt += size;
        return size;
    }
    int left = size;
    while (left > 0) {
        ssize_t n = ::write(m->mFd, buf, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!m->mIoErrno)
                m->mIoErrno = n < 0 ? errno : ENOSPC;
            return AVERROR(m->mIoErrno);
        }
        buf += n;
        left -= int(n);
        m->mFilePos += n;
        m->mWrittenEnd = std::max(m->mWrittenEnd, m->mFilePos);
    }
    return size;
}

int64_t LavfMuxer::ioSeek(void *opaque, int64_t offset, int whence)
{
    auto *m = static_cast<LavfMuxer *>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return ::fstat(m->mFd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    whence &= ~AVSEEK_FORCE;
    if (m->mReplaying) {
        struct stat st;
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->mReplayAt
                           : ::fstat(m->mFd, &st) == 0 ? int64_t(st.st_size) : -1;
        if (base < 0 || base + offset < 0 || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END))
            return AVERROR(EINVAL);
        return m->mReplayAt = base + offset;
    }
    off_t r = ::lseek(m->mFd, off_t(offset), whence);
    if (r < 0)
        return AVERROR(errno);
    return m->mFilePos = int64_t(r);
}

int LavfMuxer::addStream(const AudioStreamBasicDescription &format)
{
    if (mHeaderWritten || codecFor(format) == AV_CODEC_ID_NONE || format.mSampleRate < 1 ||
        format.mChannelsPerFrame == 0)
        return -1;
    AVStream *st = avformat_new_stream(mContext.get(), nullptr);
    if (!st)
        return -1;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = codecFor(format);
    par->sample_rate = int(format.mSampleRate);
    av_channel_layout_default(&par->ch_layout, int(format.mChannelsPerFrame));
    if (format.mFormatID == kAudioFormatLinearPCM) {
        par->bits_per_coded_sample = int(format.mBitsPerChannel);
        par->block_align = int(format.mBytesPerFrame);
    } else if (format.mFormatID == kAudioFormatAppleLossless) {
        par->bits_per_raw_sample = int(alacBitDepth(format));
        par->frame_size = int(format.mFramesPerPacket ? format.mFramesPerPacket : 4096);
    } else if (format.mFramesPerPacket) {
        par->frame_size = int(format.mFramesPerPacket);
    }
    st->time_base = AVRational{1, par->sample_rate};
    mStreams.push_back({format, defaultCodecConfig(format), 0, 0, false});
    return int(mStreams.size()) - 1;
}

OSStatus LavfMuxer::setStreamConfig(int stream, std::vector<uint8_t> config)
{
    if (stream < 0 || stream >= streamCount())
        return kAudioParamError;
    if (mHeaderWritten)
        return kAudioFileOperationNotSupportedError;
    if (config.empty())
        return kAudioFileUnsupportedDataFormatError;
    mStreams[size_t(stream)].config = std::move(config);
    return 0;
}

OSStatus LavfMuxer::setStreamPriming(int stream, uint32_t frames)
{
    if (stream < 0 || stream >= streamCount())
        return kAudioParamError;
    Stream &s = mStreams[size_t(stream)];
    if (s.started)
        return frames == s.priming ? 0 : OSStatus(kAudioFileOperationNotSupportedError);
    // The container keeps 32-bit media times in its edit list.
    if (frames > uint32_t(INT32_MAX))
        return kAudioParamError;
    s.priming = frames;
    s.nextPts = -int64_t(frames);
    return 0;
}

OSStatus LavfMuxer::open()
{
    if (mHeaderWritten)
        return 0;
    if (mFinished || mStreams.empty())
        return kAudioFileNotOpenError;
    for (size_t i = 0; i < mStreams.size(); ++i) {
        const auto &config = mStreams[i].config;
        AVCodecParameters *par = mContext->streams[i]->codecpar;
        av_freep(&par->extradata);
        par->extradata_size = 0;
        if (config.empty())
            continue;
        par->extradata = static_cast<uint8_t *>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return kAudioMemFullError;
        std::memcpy(par->extradata, config.data(), config.size());
        par->extradata_size = int(config.size());
    }
    // The movie's time scale is the first stream's rate, so that the edit list that drops the
    // priming and the padding is exact to the frame (the iPod muxer's default counts in ms).
    AVDictionary *options = nullptr;
    if (mReserves)
        av_dict_set_int(&options, "movie_timescale", int64_t(mStreams.front().format.mSampleRate), 0);
    int r = avformat_write_header(mContext.get(), &options);
    av_dict_free(&options);
    if (r < 0)
        return mIoErrno ? statusFromErrno(mIoErrno) : kAudioFileUnsupportedDataFormatError;
    mHeaderWritten = true;
    if (mJournal) {
        MuxerJournal::Header header;
        header.formatName = mContext->oformat->name;
        header.path = mPath;
        struct stat st;
        if (::fstat(mFd, &st) == 0) {
            header.device = st.st_dev;
            header.inode = st.st_ino;
        }
        for (const Stream &stream : mStreams)
            header.streams.push_back({stream.format, stream.config});
        if (mJournal->writeHeader(header) != 0)
            mJournalStopped = true;
    }
    return 0;
}

OSStatus LavfMuxer::keepJournal(const std::string &journalPath)
{
    if (mHeaderWritten || mFinished || mJournal)
        return kAudioFileOperationNotSupportedError;
    if (!mReserves)
        return 0;
    // The journal names the file for a process that may start elsewhere.
    if (mPath.empty() || mPath.front() != '/')
        return kAudioParamError;
    return MuxerJournal::create(journalPath, &mJournal);
}

OSStatus LavfMuxer::writePacket(int stream, const uint8_t *data, uint32_t size, uint32_t durationFrames)
{
    if (stream < 0 || stream >= streamCount())
        return kAudioParamError;
    if (mFinished)
        return kAudioFileNotOpenError;
    if (OSStatus s = open())
        return s;
    if (!mReplaying)
        if (OSStatus s = reserveFor(size))
            return s;
    AVPacketRef pkt(av_packet_alloc());
    if (!pkt)
        return kAudioMemFullError;
    auto &s = mStreams[size_t(stream)];
    const int64_t offset = avio_tell(mIO.get());
    // libavformat may keep the packet's bytes (as the ADTS muxer does); it gets its own copy.
    int r = av_new_packet(pkt.get(), int(size));
    if (r == 0) {
        std::memcpy(pkt->data, data, size);
        pkt->stream_index = stream;
        AVRational tb = mContext->streams[stream]->time_base;
        AVRational rate{1, int(s.format.mSampleRate)};
        pkt->pts = pkt->dts = av_rescale_q(s.nextPts, rate, tb);
        pkt->duration = av_rescale_q(durationFrames, rate, tb);
        r = av_write_frame(mContext.get(), pkt.get());
    }
    pkt.reset();
    // Each packet goes to the file as it comes, so that one that does not fit is known at once.
    if (r >= 0) {
        avio_flush(mIO.get());
        if (mIO->error < 0)
            r = mIO->error;
    }
    if (r < 0) {
        // What reached the file of a packet that did not fit goes again: a stream read to its end
        // (ADTS) would otherwise end in half a frame.
        if (mIoErrno && !mReplaying)
            [[maybe_unused]] const int cut = ::ftruncate(mFd, off_t(offset));
        return mIoErrno ? statusFromErrno(mIoErrno) : r == AVERROR(ENOMEM) ? OSStatus(kAudioMemFullError) : OSStatus(kAudioFileIOError);
    }
    const bool first = !s.started;
    if (mPacketsWritten == 0 && (mJournal || mRecovering)) {
        // What the header was before the trailer patches it, to put back should the trailer fail:
        // the journal then still describes the file.
        mHeaderBytes.resize(size_t(offset));
        if (::pread(mFd, mHeaderBytes.data(), mHeaderBytes.size(), 0) != ssize_t(mHeaderBytes.size()))
            mHeaderBytes.clear();
    }
    s.nextPts += durationFrames;
    s.started = true;
    ++mPacketsWritten;
    if (mJournal && !mJournalStopped) {
        if (first && s.priming)
            if (mJournal->append({MuxerJournal::Kind::Priming, uint32_t(stream), 0, 0, s.priming}) != 0)
                mJournalStopped = true;
        return journalPacket(stream, offset, data, size, durationFrames);
    }
    return 0;
}

OSStatus LavfMuxer::journalPacket(int stream, int64_t offset, const uint8_t *data, uint32_t size,
                                  uint32_t durationFrames)
{
    // The packet is on the file (writePacket flushed it). Only a packet the container took as it
    // was, at the place recorded, can be replayed: else the file stays recoverable up to the one
    // before.
    if (avio_tell(mIO.get()) != offset + int64_t(size) ||
        mJournal->append({MuxerJournal::Kind::Packet, uint32_t(stream), uint64_t(offset), size, durationFrames,
                          MuxerJournal::dataCheckOf(data, size)}) != 0)
        mJournalStopped = true;
    return 0;
}

OSStatus LavfMuxer::reserveFor(uint32_t size)
{
    if (!mReserves)
        return 0;
    // The position counts what the I/O context still buffers.
    return mReserve.reserve(mFd, avio_tell(mIO.get()) + int64_t(size) + kIndexFixedBytes +
                                     (mPacketsWritten + 1) * kIndexBytesPerPacket,
                            gReserver);
}

OSStatus LavfMuxer::finish()
{
    if (mFinished)
        return kAudioFileNotOpenError;
    OSStatus status = open();
    mFinished = true;
    const int64_t dataEnd = mHeaderWritten ? avio_tell(mIO.get()) : 0;
    if (!status) {
        int r = av_write_trailer(mContext.get());
        avio_flush(mIO.get());
        if (r < 0 || mIO->error < 0)
            status = mIoErrno ? statusFromErrno(mIoErrno) : kAudioFileIOError;
    }
    // An index that could not be written whole leaves the file as the journal describes it, for
    // the next attempt.
    if (status && !mHeaderBytes.empty() &&
        ::pwrite(mFd, mHeaderBytes.data(), mHeaderBytes.size(), 0) == ssize_t(mHeaderBytes.size()))
        [[maybe_unused]] const int cut = ::ftruncate(mFd, off_t(dataEnd));
    // The media data reaches the index, over whatever of the dead writer's the index leaves out;
    // a finished file is on the disk before its journal is removed.
    if (mRecovering && !status && mMediaDataAt >= 0) {
        status = spanMediaData(dataEnd);
        if (status && !mHeaderBytes.empty() &&
            ::pwrite(mFd, mHeaderBytes.data(), mHeaderBytes.size(), 0) == ssize_t(mHeaderBytes.size()))
            [[maybe_unused]] const int cut = ::ftruncate(mFd, off_t(dataEnd));
    }
    if (mRecovering && !status && ::fsync(mFd) != 0)
        status = statusFromErrno(errno);
    mReserve.release(mFd);
    if (mFd >= 0 && ::close(mFd) != 0 && !status)
        status = statusFromErrno(errno);
    mFd = -1;
    // A file that could not be finished keeps its journal: the next start finishes it.
    if (mJournal && !status)
        mJournal->remove();
    mJournal.reset();
    return status;
}

OSStatus LavfMuxer::spanMediaData(int64_t end)
{
    // The muxer opens the box after an 8-byte box that leaves room for a 64-bit size, and writes
    // one of the two forms at its end; either is rewritten for the box to end at end.
    uint8_t h[16];
    const int64_t wideAt = mMediaDataAt - 8;
    errno = 0;
    if (::pread(mFd, h, 16, off_t(wideAt)) != 16)
        return statusFromErrno(errno ? errno : EIO);
    const bool large = std::memcmp(h, "\0\0\0\1mdat", 8) == 0;
    if (!large && std::memcmp(h + 12, "mdat", 4) != 0)
        return kAudioFileUnsupportedFileTypeError;
    uint8_t out[16];
    size_t n = 0;
    int64_t at = mMediaDataAt;
    auto be = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out[n++] = uint8_t(v >> (8 * i));
    };
    if (large) {
        be(uint64_t(end - wideAt), 8);
    } else if (end - mMediaDataAt <= int64_t(UINT32_MAX)) {
        be(uint64_t(end - mMediaDataAt), 4);
    } else {
        at = wideAt;
        be(1, 4);
        std::memcpy(out + n, "mdat", 4);
        n += 4;
        be(uint64_t(end - wideAt), 8);
    }
    errno = 0;
    if (::pwrite(mFd, out, n, off_t(at)) != ssize_t(n))
        return statusFromErrno(errno ? errno : ENOSPC);
    return 0;
}

namespace {

// Whether the file holds a whole top-level movie box: its index was written.
bool hasMovieBox(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    const uint64_t end = uint64_t(st.st_size);
    uint64_t at = 0;
    for (int boxes = 0; at + 8 <= end && boxes < 1000; ++boxes) {
        uint8_t h[16];
        if (::pread(fd, h, 8, off_t(at)) != 8)
            return false;
        uint64_t size = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
        if (size == 1) {
            if (::pread(fd, h + 8, 8, off_t(at + 8)) != 8)
                return false;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | h[i];
        }
        if (size < 8 || size > end - at) // 0: up to the end of the file, as an unfinished media box is
            return false;
        if (std::memcmp(h + 4, "moov", 4) == 0)
            return true;
        at += size;
    }
    return false;
}

// Where the media data box that the muxer's header ends with starts (its size field), when the
// header ends as the muxer writes it: an 8-byte "wide" box ("free" but in MOV), then the box's
// size and type; else -1.
int64_t mediaDataBefore(int fd, int64_t headerEnd)
{
    uint8_t h[16];
    if (headerEnd < 16 || ::pread(fd, h, 16, off_t(headerEnd - 16)) != 16)
        return -1;
    if ((std::memcmp(h, "\0\0\0\x08wide", 8) != 0 && std::memcmp(h, "\0\0\0\x08" "free", 8) != 0) ||
        std::memcmp(h + 12, "mdat", 4) != 0)
        return -1;
    return headerEnd - 8;
}

bool isFolder(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// One recovery: the dead writer's journal, the muxer that replays it into the file, and what
// the caller is told. Each step that can end the recovery says so through done() or abandon().
struct LavfMuxer::Recoverer {
    std::unique_ptr<MuxerJournal> journal;
    const MuxerJournal::Header &header;
    Recovery out;
    int64_t rejected = 0; // whole records that proved nothing
    // Declared after the journal: the muxer is gone before the journal is closed.
    std::unique_ptr<LavfMuxer> m;
    int fd = -1; // the muxer's
    int64_t fileSize = 0;
    std::vector<uint8_t> data;

    explicit Recoverer(std::unique_ptr<MuxerJournal> j) : journal(std::move(j)), header(journal->header())
    {
        out.path = header.path;
        out.formatName = header.formatName;
        out.format = header.streams.front().format;
    }

    Recovery done(Recovery::Outcome outcome, OSStatus status = 0)
    {
        out.outcome = outcome;
        out.status = status;
        out.damagedRecords = journal->damagedRecords() + rejected;
        if (outcome != Recovery::Unreachable && outcome != Recovery::Failed)
            journal->removeRead();
        return out;
    }
    // After the muxer began replaying: it must not finish the file as it is dropped.
    Recovery abandon(Recovery::Outcome outcome, OSStatus status = 0)
    {
        m->mFinished = true;
        return done(outcome, status);
    }

    Recovery run()
    {
        const std::string &name = header.formatName;
        if (!writesIndexLast(name.c_str()))
            return done(Recovery::Damaged);
        fd = ::open(header.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const std::string folder = header.path.substr(0, std::max<size_t>(1, header.path.rfind('/')));
            return done(errno == ENOENT && !isFolder(folder) ? Recovery::Unreachable : Recovery::Gone);
        }
        m.reset(new LavfMuxer);
        m->mFd = fd;
        m->mFinished = true; // nothing is finished unless the replay below holds
        m->mPath = header.path;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != header.device ||
            uint64_t(st.st_ino) != header.inode)
            return done(Recovery::Gone);
        if (hasMovieBox(fd))
            return done(Recovery::Finished);
        fileSize = st.st_size;
        if (OSStatus s = makeContext(name.c_str(), m))
            return done(Recovery::Failed, s);
        m->mFinished = false;
        m->mRecovering = true;
        m->mReplaying = true;
        m->mReplayChecks = true;
        if (!addStreams() || !replayRecords())
            return abandon(Recovery::Damaged);
        if (out.packets == 0)
            return abandon(Recovery::Damaged); // nothing proven: the file is left as it is
        return writeIndex();
    }

    bool addStreams()
    {
        for (size_t i = 0; i < header.streams.size(); ++i) {
            const MuxerJournal::Stream &stream = header.streams[i];
            if (m->addStream(stream.format) != int(i) ||
                (!stream.config.empty() && m->setStreamConfig(int(i), stream.config) != 0))
                return false;
        }
        return true;
    }

    // The next record, and how many damaged ones the journal passed over before it.
    bool fetch(MuxerJournal::Record *record, int64_t *skipped)
    {
        const int64_t before = journal->damagedRecords();
        const bool got = journal->next(record);
        *skipped = journal->damagedRecords() - before;
        return got;
    }

    // Reads the bytes that lie in the file at offset into data.
    bool readPacket(int64_t offset, uint32_t size)
    {
        data.resize(size);
        return ::pread(fd, data.data(), data.size(), off_t(offset)) == ssize_t(data.size());
    }

    // Writes the packet read into data through the muxer.
    bool replay(int stream, uint32_t frames)
    {
        if (m->writePacket(stream, data.data(), uint32_t(data.size()), frames) != 0)
            return false;
        ++out.packets;
        if (stream == 0)
            out.frames += frames;
        return true;
    }

    // Before the first packet: the muxer's header must be the file's start.
    bool replayHeader()
    {
        if (m->open() != 0)
            return false;
        avio_flush(m->mIO.get());
        if (m->mReplayDiffers)
            return false; // not the start this muxer writes for these streams
        m->mReplayChecks = false;
        m->mMediaDataAt = mediaDataBefore(fd, m->mReplayAt);
        return true;
    }

    // Each packet record is weighed against the next one: a record that claims more than lies
    // before the next packet, or that starts inside what is indexed, proves nothing. False when
    // the file is not laid out as the journal says.
    bool replayRecords()
    {
        MuxerJournal::Record pending;
        int64_t pendingSkipped = 0;
        bool havePending = fetch(&pending, &pendingSkipped);
        int64_t missing = 0; // records since the last indexed packet that proved nothing
        while (havePending) {
            const MuxerJournal::Record record = pending;
            missing += pendingSkipped;
            havePending = fetch(&pending, &pendingSkipped);
            const int stream = int(record.stream);
            if (record.kind == MuxerJournal::Kind::Priming) {
                if (m->setStreamPriming(stream, record.frames) != 0) {
                    ++missing;
                    ++rejected;
                }
                continue;
            }
            if (!m->mHeaderWritten && !replayHeader())
                return false;
            const int64_t at = avio_tell(m->mIO.get());
            const int64_t offset = int64_t(record.offset), recordEnd = offset + int64_t(record.size);
            const bool nextPacket = havePending && pending.kind == MuxerJournal::Kind::Packet;
            // Only a stream's last packet may be shorter than its format's packets.
            const AudioStreamBasicDescription &f = header.streams[size_t(stream)].format;
            const bool cutShort = f.mBytesPerPacket == 0 && record.frames < f.mFramesPerPacket && nextPacket &&
                                  pending.stream == record.stream;
            if (offset < at || recordEnd > fileSize || (nextPacket && recordEnd > int64_t(pending.offset)) ||
                cutShort) {
                ++missing;
                ++rejected;
                continue;
            }
            // The bytes there are those the writer recorded: a journal never indexes another
            // recording, however alike their layouts.
            if (!readPacket(offset, record.size))
                return false;
            if (journal->checksData() && MuxerJournal::dataCheckOf(data.data(), data.size()) != record.dataCheck) {
                ++missing;
                ++rejected;
                continue;
            }
            if (offset > at) {
                std::vector<uint8_t> proven;
                proven.swap(data);
                if (!crossGap(at, offset, missing))
                    return false;
                data.swap(proven);
            }
            if (!replay(stream, record.frames))
                return false;
            missing = 0;
        }
        return true;
    }

    // The bytes between what is indexed (at) and the next proven packet (offset).
    bool crossGap(int64_t at, int64_t offset, int64_t missing)
    {
        // The writer records every packet where the one before ended: a gap that no lost
        // record explains says the file is not laid out as the journal says.
        if (missing == 0)
            return false;
        // Bytes no record proves: with one record missing in a one-stream file they are
        // the packet it stood for, when they fit one; else they stay where they are.
        const int64_t gap = offset - at;
        const AudioStreamBasicDescription &f = header.streams.front().format;
        const uint32_t frames = f.mBytesPerPacket > 0 && f.mFramesPerPacket > 0
                                    ? uint32_t(std::min<int64_t>(gap / f.mBytesPerPacket * f.mFramesPerPacket, UINT32_MAX))
                                    : f.mFramesPerPacket;
        const bool oneMissing = missing == 1 && header.streams.size() == 1 && gap <= int64_t(UINT32_MAX);
        if (oneMissing && MuxerJournal::packetFits(f, uint32_t(gap), frames)) {
            if (!readPacket(at, uint32_t(gap)) || !replay(0, frames))
                return false;
            ++out.refoundPackets;
            return true;
        }
        if (m->mMediaDataAt < 0)
            return false;
        avio_flush(m->mIO.get());
        if (avio_seek(m->mIO.get(), offset, SEEK_SET) != offset)
            return false;
        out.unindexedBytes += gap;
        return true;
    }

    // What follows the last indexed packet stays; the index goes after the file's end.
    Recovery writeIndex()
    {
        avio_flush(m->mIO.get());
        const int64_t end = std::max(m->mReplayAt, fileSize);
        out.unindexedBytes += end - m->mReplayAt;
        if (end > m->mReplayAt && m->mMediaDataAt < 0)
            return abandon(Recovery::Damaged);
        if (avio_seek(m->mIO.get(), end, SEEK_SET) != end)
            return abandon(Recovery::Damaged);
        out.frames = std::max<int64_t>(0, out.frames - m->streamPriming(0));
        // From here on the muxer writes to the file.
        m->mReplaying = false;
        if (::lseek(fd, off_t(end), SEEK_SET) != off_t(end))
            return abandon(Recovery::Failed, statusFromErrno(errno));
        m->mFilePos = m->mWrittenEnd = end;
        if (OSStatus s = m->mReserve.reserve(fd, end + kIndexFixedBytes + out.packets * kIndexBytesPerPacket, gReserver))
            return abandon(Recovery::Failed, s);
        if (OSStatus s = m->finish())
            return done(Recovery::Failed, s);
        out.recovered = true;
        return done(Recovery::Finished);
    }
};

LavfMuxer::Recovery LavfMuxer::recover(const std::string &journalPath)
{
    std::unique_ptr<MuxerJournal> journal;
    const MuxerJournal::OpenResult opened = MuxerJournal::openForReading(journalPath, &journal);
    if (opened == MuxerJournal::OpenResult::Locked) {
        Recovery out;
        out.outcome = Recovery::InUse;
        return out;
    }
    if (opened != MuxerJournal::OpenResult::Opened) {
        Recovery out;
        // Not a file to read (a FIFO, a link), or one its writer never wrote to: nothing to tell.
        if (!journal)
            return out;
        if (journal->isEmpty()) {
            journal->removeRead();
            return out;
        }
        // A damaged header: the journal stays (a later version may read it, a person may), and
        // the take it names, when that is still the file there, is told of.
        out.outcome = Recovery::Unreadable;
        const MuxerJournal::Header &named = journal->salvaged();
        if (named.path.empty())
            return out;
        const int fd = ::open(named.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_dev) == named.device &&
            uint64_t(st.st_ino) == named.inode) {
            out.path = named.path;
            out.formatName = named.formatName;
            // Its writer finished it and died before removing the journal.
            if (hasMovieBox(fd)) {
                out.outcome = Recovery::Finished;
                journal->removeRead();
            }
        }
        if (fd >= 0)
            ::close(fd);
        return out;
    }
    return Recoverer(std::move(journal)).run();
}

// LavfAudioFile

LavfAudioFile::LavfAudioFile(std::unique_ptr<LavfMuxer> muxer, AudioFileTypeID type,
                             const AudioStreamBasicDescription &format)
    : AudioFile(muxer->path(), type, format), mMuxer(std::move(muxer))
{
}

std::unique_ptr<LavfAudioFile> LavfAudioFile::make(std::unique_ptr<LavfMuxer> muxer, AudioFileTypeID type,
                                                   const AudioStreamBasicDescription &format)
{
    if (muxer->addStream(format) != 0)
        return nullptr;
    return std::unique_ptr<LavfAudioFile>(new LavfAudioFile(std::move(muxer), type, format));
}

LavfAudioFile::~LavfAudioFile()
{
    if (mOpen)
        close();
}

OSStatus LavfAudioFile::writePackets(uint32_t numBytes, const AudioStreamPacketDescription *descriptions,
                                     int64_t startingPacket, uint32_t *ioNumPackets, const void *data)
{
    if (!mOpen)
        return kAudioFileNotOpenError;
    if (!ioNumPackets || (!data && numBytes))
        return kAudioParamError;
    if (startingPacket != mPackets)
        return kAudioFileInvalidPacketOffsetError;
    const uint32_t packets = *ioNumPackets;
    auto base = static_cast<const uint8_t *>(data);
    if (mFormat.mBytesPerPacket > 0) {
        // Constant-size packets (PCM): one muxer packet for the whole call.
        const uint64_t bytes = uint64_t(packets) * mFormat.mBytesPerPacket;
        if (bytes > numBytes)
            return kAudioParamError;
        if (packets == 0)
            return 0;
        if (OSStatus s = mMuxer->writePacket(0, base, uint32_t(bytes), packets * mFormat.mFramesPerPacket))
            return s;
        mPackets += packets;
        mDataBytes += bytes;
        mFramesWritten += int64_t(packets) * mFormat.mFramesPerPacket;
        return 0;
    }
    if (!descriptions && packets)
        return kAudioParamError;
    for (uint32_t i = 0; i < packets; ++i) {
        const auto &d = descriptions[i];
        if (d.mStartOffset < 0 || uint64_t(d.mStartOffset) + d.mDataByteSize > numBytes)
            return kAudioParamError;
    }
    // The muxer cannot take packets back: a failure part-way leaves the earlier ones written
    // (and counted); the status reports the failure.
    for (uint32_t i = 0; i < packets; ++i) {
        const auto &d = descriptions[i];
        const uint32_t frames = d.mVariableFramesInPacket ? d.mVariableFramesInPacket : mFormat.mFramesPerPacket;
        if (OSStatus s = mMuxer->writePacket(0, base + d.mStartOffset, d.mDataByteSize, frames)) {
            *ioNumPackets = i;
            return s;
        }
        ++mPackets;
        mDataBytes += d.mDataByteSize;
        mFramesWritten += frames;
    }
    return 0;
}

OSStatus LavfAudioFile::close()
{
    if (!mOpen)
        return kAudioFileNotOpenError;
    mOpen = false;
    return mMuxer->finish();
}

OSStatus LavfAudioFile::getMagicCookieSize(uint32_t *outSize)
{
    if (mFormat.mFormatID != kAudioFormatMPEG4AAC && mFormat.mFormatID != kAudioFormatAppleLossless)
        return kAudioFileUnsupportedPropertyError;
    *outSize = uint32_t(mMuxer->streamConfig(0).size());
    return 0;
}

OSStatus LavfAudioFile::setMagicCookie(const void *data, uint32_t size)
{
    if (mFormat.mFormatID != kAudioFormatMPEG4AAC && mFormat.mFormatID != kAudioFormatAppleLossless)
        return kAudioFileUnsupportedPropertyError;
    if (mMuxer->isOpen())
        return kAudioFileOperationNotSupportedError;
    auto config = codecConfigFromMagicCookie(mFormat.mFormatID, static_cast<const uint8_t *>(data), size);
    return mMuxer->setStreamConfig(0, std::move(config));
}

OSStatus LavfAudioFile::getPacketTableInfo(AudioFilePacketTableInfo *outInfo)
{
    if (mFileType != kAudioFileM4AType || mFormat.mBytesPerPacket > 0)
        return kAudioFileUnsupportedPropertyError;
    if (!outInfo)
        return kAudioParamError;
    const int64_t priming = mMuxer->streamPriming(0);
    const int64_t packetFrames = mPackets * int64_t(mFormat.mFramesPerPacket);
    outInfo->mPrimingFrames = int32_t(priming);
    outInfo->mNumberValidFrames = std::max<int64_t>(0, mFramesWritten - priming);
    outInfo->mRemainderFrames = int32_t(std::max<int64_t>(0, packetFrames - mFramesWritten));
    return 0;
}

OSStatus LavfAudioFile::setPacketTableInfo(const AudioFilePacketTableInfo &info)
{
    if (mFileType != kAudioFileM4AType || mFormat.mBytesPerPacket > 0)
        return kAudioFileUnsupportedPropertyError;
    if (info.mPrimingFrames < 0)
        return kAudioParamError;
    return mMuxer->setStreamPriming(0, uint32_t(info.mPrimingFrames));
}

} // namespace plat
