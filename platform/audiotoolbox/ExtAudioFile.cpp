#include "ExtAudioFile.h"
#include "FourCC.h"
#include "LibavHandles.h"
#include "MediaLog.h"

#include "Libav.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <alloca.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

// Decoded audio of one stream, at the client rate, waiting to be read.
struct Fifo {
    std::vector<float> ch[2];
    size_t offset = 0;
    size_t size() const { return ch[0].size() - offset; }
    void clear()
    {
        ch[0].clear();
        ch[1].clear();
        offset = 0;
    }
    void consume(size_t n)
    {
        offset += n;
        if (offset >= 65536 && offset * 2 >= ch[0].size()) {
            for (auto &c : ch)
                c.erase(c.begin(), c.begin() + ptrdiff_t(offset));
            offset = 0;
        }
    }
};

struct Track {
    int stream = -1;
    AVRational timeBase{1, 1};
    const AVCodec *codec = nullptr; // found once: each seek makes a fresh decoder
    AVCodecContextRef dec;
    SwrContextRef swr;
    int rate = 0;         // the codec's rate
    int outChannels = 2;  // 1 for mono sources (duplicated on output), else 2
    int inChannels = 0, inFormat = -1, inRate = 0; // what the converter was built for
    int64_t startPts = AV_NOPTS_VALUE; // pts of the first audible sample
    int64_t firstPacketPts = AV_NOPTS_VALUE; // the first packet, encoder priming included
    int64_t nextIndex = 0;             // codec-rate index of the next decoded sample
    int64_t discardBefore = 0;         // codec-rate samples before this index are dropped
    bool decoderDone = false;          // decoder drained after the end of the file
    bool swrFlushed = false;
    Fifo fifo;
    std::vector<float> scratch[2];
};

AudioStreamBasicDescription describe(const AVCodecParameters *p)
{
    AudioStreamBasicDescription a{};
    a.mSampleRate = p->sample_rate;
    a.mChannelsPerFrame = uint32_t(std::max(p->ch_layout.nb_channels, 0));
    const uint32_t ch = a.mChannelsPerFrame;
    auto pcm = [&](uint32_t bits, uint32_t flags) {
        a.mFormatID = kAudioFormatLinearPCM;
        a.mFormatFlags = flags | kAudioFormatFlagIsPacked;
        a.mBitsPerChannel = bits;
        a.mFramesPerPacket = 1;
        a.mBytesPerFrame = a.mBytesPerPacket = (bits + 7) / 8 * ch;
    };
    switch (p->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: pcm(16, kAudioFormatFlagIsSignedInteger); break;
    case AV_CODEC_ID_PCM_S16BE: pcm(16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian); break;
    case AV_CODEC_ID_PCM_S24LE: pcm(24, kAudioFormatFlagIsSignedInteger); break;
    case AV_CODEC_ID_PCM_S24BE: pcm(24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian); break;
    case AV_CODEC_ID_PCM_S32LE: pcm(32, kAudioFormatFlagIsSignedInteger); break;
    case AV_CODEC_ID_PCM_S32BE: pcm(32, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian); break;
    case AV_CODEC_ID_PCM_U8: pcm(8, 0); break;
    case AV_CODEC_ID_PCM_S8: pcm(8, kAudioFormatFlagIsSignedInteger); break;
    case AV_CODEC_ID_PCM_F32LE: pcm(32, kAudioFormatFlagIsFloat); break;
    case AV_CODEC_ID_PCM_F32BE: pcm(32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian); break;
    case AV_CODEC_ID_PCM_F64LE: pcm(64, kAudioFormatFlagIsFloat); break;
    case AV_CODEC_ID_PCM_F64BE: pcm(64, kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian); break;
    case AV_CODEC_ID_AAC:
        a.mFormatID = kAudioFormatMPEG4AAC;
        a.mFramesPerPacket = 1024;
        break;
    case AV_CODEC_ID_ALAC:
        a.mFormatID = kAudioFormatAppleLossless;
        a.mFramesPerPacket = 4096;
        a.mFormatFlags = p->bits_per_raw_sample == 16 ? 1 : p->bits_per_raw_sample == 20 ? 2
                       : p->bits_per_raw_sample == 24 ? 3 : p->bits_per_raw_sample == 32 ? 4 : 0;
        break;
    case AV_CODEC_ID_MP3:
        a.mFormatID = kAudioFormatMPEGLayer3;
        a.mFramesPerPacket = 1152;
        break;
    case AV_CODEC_ID_ADPCM_IMA_QT:
        a.mFormatID = kAudioFormatAppleIMA4;
        a.mFramesPerPacket = 64;
        a.mBytesPerPacket = 34 * ch;
        break;
    case AV_CODEC_ID_PCM_MULAW: a.mFormatID = kAudioFormatULaw; a.mFramesPerPacket = 1; a.mBytesPerFrame = a.mBytesPerPacket = ch; a.mBitsPerChannel = 8; break;
    case AV_CODEC_ID_PCM_ALAW: a.mFormatID = kAudioFormatALaw; a.mFramesPerPacket = 1; a.mBytesPerFrame = a.mBytesPerPacket = ch; a.mBitsPerChannel = 8; break;
    default:
        a.mFormatID = p->codec_tag ? p->codec_tag : 0;
        a.mFramesPerPacket = uint32_t(std::max(p->frame_size, 0));
        break;
    }
    return a;
}

bool playable(int rate, int channels)
{
    return rate > 0 && rate <= kExtAudioFileMaxRate && channels > 0 && channels <= kExtAudioFileMaxChannels;
}

OSStatus readStatus(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kExtAudioFileError_Open;
    case EACCES:
    case EPERM:
        return kExtAudioFileError_Permission;
    case ENOMEM:
        return kAudioMemFullError;
    default:
        return kExtAudioFileError_IO;
    }
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// Checks the chunks before the sound data of a WAVE, AIFF or CAF file, which libavformat trusts:
// it reads a stated sample size of 0 as if it were a usable one, and allocates what a metadata
// chunk claims (gigabytes, from a file of a few hundred bytes). 0 when the header is sound or the
// file is none of those types, else the reader's status.
OSStatus checkChunkedHeader(int fd, int64_t fileBytes)
{
    uint8_t h[12];
    if (::pread(fd, h, 12, 0) != 12)
        return 0;
    const bool riff = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0;
    const bool aifc = std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "AIFC", 4) == 0;
    const bool form = aifc || (std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "AIFF", 4) == 0);
    const bool caff = std::memcmp(h, "caff", 4) == 0;
    if (!riff && !form && !caff)
        return 0;
    const int64_t head = caff ? 12 : 8;
    int bits = -1;
    int64_t at = caff ? 8 : 12;
    for (int chunks = 0; chunks < 4096 && at + head <= fileBytes; ++chunks) {
        uint8_t c[12 + 32];
        const ssize_t got = ::pread(fd, c, sizeof c, off_t(at));
        if (got < head)
            break;
        const uint64_t size = caff ? (uint64_t(be32(c + 4)) << 32 | be32(c + 8)) : riff ? le32(c + 4) : be32(c + 4);
        const uint8_t *body = c + head;
        const int64_t room = got - head;
        // The sound data may be cut short (a recording that was never finished); it ends the walk.
        if ((riff && std::memcmp(c, "data", 4) == 0) || (form && std::memcmp(c, "SSND", 4) == 0) ||
            (caff && std::memcmp(c, "data", 4) == 0))
            break;
        if (size > uint64_t(fileBytes - at - head))
            return kExtAudioFileError_Damaged;
        if (riff && std::memcmp(c, "fmt ", 4) == 0 && size >= 16 && room >= 16) {
            const unsigned tag = unsigned(body[0] | body[1] << 8);
            if (tag == 1 || tag == 3 || tag == 0xfffe)
                bits = int(body[14] | body[15] << 8);
        } else if (form && std::memcmp(c, "COMM", 4) == 0 && size >= 18 && room >= 22) {
            if (!aifc || std::memcmp(body + 18, "NONE", 4) == 0 || std::memcmp(body + 18, "twos", 4) == 0 ||
                std::memcmp(body + 18, "sowt", 4) == 0)
                bits = int(body[6] << 8 | body[7]);
        } else if (caff && std::memcmp(c, "desc", 4) == 0 && size >= 32 && room >= 32) {
            if (std::memcmp(body + 8, "lpcm", 4) == 0)
                bits = int(std::min<uint32_t>(be32(body + 28), 1 << 16));
        }
        at += head + int64_t(size) + (caff ? 0 : int64_t(size & 1));
    }
    if (bits == 0)
        return kExtAudioFileError_Damaged;
    if (bits > 64)
        return kExtAudioFileError_Format;
    return 0;
}

// The most frames per byte of a codec's packets: bounds the length a file can hold. MPEG audio
// spends at least 48 bytes on 576 frames; other codecs (AAC, ALAC) a few bytes per packet.
int64_t maxFramesPerByte(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        return 16;
    default:
        return 256;
    }
}

// Media files may name other files or addresses (playlists, references); a reader of a given
// file never opens them.
int refuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
    return AVERROR(EPERM);
}

} // namespace

Error extAudioFileOpenError(OSStatus status, const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    QString why;
    switch (status) {
    case kExtAudioFileError_Open: why = QStringLiteral("The file “%1” could not be opened because there is no such file."); break;
    case kExtAudioFileError_Permission: why = QStringLiteral("The file “%1” could not be opened because you do not have permission to read it."); break;
    case kExtAudioFileError_NotAFile: why = QStringLiteral("“%1” could not be opened because it is not a file (it is a folder, pipe or device)."); break;
    case kExtAudioFileError_NoAudio: why = QStringLiteral("The file “%1” could not be opened because it is not an audio file."); break;
    case kExtAudioFileError_Damaged: why = QStringLiteral("The file “%1” could not be opened because it is damaged (its header cannot be read)."); break;
    case kExtAudioFileError_Format: why = QStringLiteral("The file “%1” could not be opened because its audio format is not supported (codec, sample rate, channels or sample size)."); break;
    case kExtAudioFileError_Protected: why = QStringLiteral("The file “%1” could not be opened because its sound is protected."); break;
    case kAudioMemFullError: why = QStringLiteral("The file “%1” could not be opened because there is not enough memory."); break;
    default: why = QStringLiteral("The file “%1” could not be read."); break;
    }
    Error e = Error::status(status);
    e.userInfo.insert(kLocalizedDescriptionKey, why.arg(name));
    e.userInfo.insert(kFilePathErrorKey, path);
    return e;
}

struct ExtAudioFile::Impl {
    int fd = -1;
    AVIOContextRef io; // over fd; libavformat never opens the path itself
    int ioErrno = 0;
    int64_t fileBytes = 0;
    int64_t dataStart = -1; // where the demuxer left off after the header
    AVInputContextRef fmt;
    std::vector<std::unique_ptr<Track>> tracks;
    AVPacketRef pkt;
    AVFrameRef frame;
    AudioStreamBasicDescription client{};
    int clientRate = 0;
    bool demuxDone = false;
    int64_t position = 0; // client frames
    int64_t lengthCache = -1;
    bool lengthKnown = false; // lengthCache holds the answer, -1 (unknown) included
    int64_t audibleEnd = -1;  // client frames: where the file says its audio ends, before the padding
    bool measuring = false;   // lengthFrames is decoding to find the end
    bool atEnd = false;   // sought to or past the end: reads deliver nothing
    uint32_t type = 0;

    ~Impl()
    {
        // The demuxer goes before its I/O, and the I/O before the descriptor it reads.
        tracks.clear();
        frame.reset();
        pkt.reset();
        fmt.reset();
        io.reset();
        if (fd >= 0)
            ::close(fd);
    }

    static int ioRead(void *opaque, uint8_t *buf, int size)
    {
        auto *d = static_cast<Impl *>(opaque);
        for (;;) {
            const ssize_t n = ::read(d->fd, buf, size_t(size));
            if (n > 0)
                return int(n);
            if (n == 0)
                return AVERROR_EOF;
            if (errno != EINTR) {
                d->ioErrno = errno;
                return AVERROR(errno);
            }
        }
    }

    static int64_t ioSeek(void *opaque, int64_t offset, int whence)
    {
        auto *d = static_cast<Impl *>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st;
            return ::fstat(d->fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t r = ::lseek(d->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : int64_t(r);
    }

    // A fresh decoder, also after a seek: flushing keeps state that makes a lossy decoder's first
    // frames differ from those of a read from the start.
    bool openDecoder(Track &t)
    {
        t.dec.reset(t.codec ? avcodec_alloc_context3(t.codec) : nullptr);
        const AVStream *st = fmt->streams[t.stream];
        if (!t.dec || avcodec_parameters_to_context(t.dec.get(), st->codecpar) < 0)
            return false;
        t.dec->pkt_timebase = st->time_base;
        t.dec->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT; // a file cut short still yields what it holds
        return avcodec_open2(t.dec.get(), t.codec, nullptr) >= 0;
    }

    Track *trackForStream(int s)
    {
        for (auto &t : tracks)
            if (t->stream == s)
                return t.get();
        return nullptr;
    }

    // (Re)builds a track's converter for the given decoded layout, format and rate.
    bool configure(Track &t, const AVChannelLayout &layout, int sampleFormat, int rate)
    {
        t.swr.reset();
        AVChannelLayout out{}, in{};
        av_channel_layout_default(&out, layout.nb_channels == 1 ? 1 : 2);
        t.outChannels = out.nb_channels;
        if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0)
            av_channel_layout_default(&in, layout.nb_channels);
        else
            av_channel_layout_copy(&in, &layout);
        SwrContext *made = nullptr;
        const int rc = swr_alloc_set_opts2(&made, &out, AV_SAMPLE_FMT_FLTP, clientRate, &in,
                                           AVSampleFormat(sampleFormat), rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        t.swr.reset(made);
        t.inChannels = layout.nb_channels;
        t.inFormat = sampleFormat;
        t.inRate = rate;
        if (rc < 0 || swr_init(t.swr.get()) < 0) {
            t.swr.reset();
            return false;
        }
        t.swrFlushed = false;
        return true;
    }

    OSStatus setupConverters()
    {
        for (auto &t : tracks)
            if (!configure(*t, t->dec->ch_layout, t->dec->sample_fmt, t->rate))
                return kExtAudioFileError_Format;
        return 0;
    }

    // Client-rate frame index -> codec-rate sample index of a track.
    int64_t toCodec(const Track &t, int64_t frames) const
    {
        return t.rate == clientRate ? frames : av_rescale(frames, t.rate, clientRate);
    }

    void convertInto(Track &t, const uint8_t *const *data, int n)
    {
        if (!t.swr)
            return;
        const int outMax = swr_get_out_samples(t.swr.get(), n);
        if (outMax <= 0)
            return;
        for (int c = 0; c < t.outChannels; ++c)
            t.scratch[c].resize(size_t(outMax));
        uint8_t *out[2] = {reinterpret_cast<uint8_t *>(t.scratch[0].data()),
                           reinterpret_cast<uint8_t *>(t.outChannels > 1 ? t.scratch[1].data()
                                                                          : nullptr)};
        const int got = swr_convert(t.swr.get(), out, outMax, const_cast<const uint8_t **>(data), n);
        if (got <= 0)
            return;
        // The queue always holds two equal channels; a mono stream feeds both.
        const auto &second = t.scratch[t.outChannels > 1 ? 1 : 0];
        t.fifo.ch[0].insert(t.fifo.ch[0].end(), t.scratch[0].begin(), t.scratch[0].begin() + got);
        t.fifo.ch[1].insert(t.fifo.ch[1].end(), second.begin(), second.begin() + got);
    }

    void takeFrame(Track &t)
    {
        const int n = frame->nb_samples;
        int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        if (t.startPts == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE)
            t.startPts = pts;
        int64_t index = t.nextIndex;
        if (pts != AV_NOPTS_VALUE && t.startPts != AV_NOPTS_VALUE)
            index = av_rescale_q(pts - t.startPts, t.timeBase, AVRational{1, t.rate});
        t.nextIndex = index + n;
        int skip = 0;
        if (index < t.discardBefore)
            skip = int(std::min<int64_t>(n, t.discardBefore - index));
        if (skip >= n)
            return;
        // A stream may change its layout, format or rate midway (or lie about them up front).
        if (!playable(frame->sample_rate, frame->ch_layout.nb_channels))
            return;
        if (frame->ch_layout.nb_channels != t.inChannels || frame->format != t.inFormat ||
            frame->sample_rate != t.inRate) {
            if (!configure(t, frame->ch_layout, frame->format, frame->sample_rate))
                return;
        }
        const int planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        const int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        const int chans = frame->ch_layout.nb_channels;
        const uint8_t *data[AV_NUM_DATA_POINTERS] = {};
        for (int c = 0; c < (planar ? chans : 1) && c < AV_NUM_DATA_POINTERS; ++c)
            data[c] = frame->extended_data[c] + size_t(skip) * size_t(bytes) * size_t(planar ? 1 : chans);
        if (planar && chans > AV_NUM_DATA_POINTERS)
            return; // more planes than we can address; such layouts are not produced here
        convertInto(t, data, n - skip);
    }

    void drainDecoder(Track &t)
    {
        while (avcodec_receive_frame(t.dec.get(), frame.get()) == 0) {
            takeFrame(t);
            av_frame_unref(frame.get());
        }
    }

    // Decodes one more packet (or drains at the end). False when nothing more will come.
    bool step()
    {
        if (demuxDone) {
            bool any = false;
            for (auto &t : tracks) {
                if (!t->decoderDone) {
                    avcodec_send_packet(t->dec.get(), nullptr);
                    drainDecoder(*t);
                    t->decoderDone = true;
                    any = true;
                }
                if (!t->swrFlushed) {
                    convertInto(*t, nullptr, 0);
                    t->swrFlushed = true;
                    any = true;
                }
            }
            return any;
        }
        const int rc = av_read_frame(fmt.get(), pkt.get());
        if (rc < 0) {
            demuxDone = true;
            return true;
        }
        if (Track *t = trackForStream(pkt->stream_index)) {
            if (t->firstPacketPts == AV_NOPTS_VALUE)
                t->firstPacketPts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (avcodec_send_packet(t->dec.get(), pkt.get()) == AVERROR(EAGAIN)) {
                drainDecoder(*t);
                avcodec_send_packet(t->dec.get(), pkt.get());
            }
            drainDecoder(*t);
        }
        av_packet_unref(pkt.get());
        return true;
    }

    bool allDone() const
    {
        return demuxDone && std::all_of(tracks.begin(), tracks.end(), [](const auto &t) {
                   return t->decoderDone && t->swrFlushed;
               });
    }

    // Frames that can be read now without decoding more (shorter tracks pad with silence once
    // everything has been decoded).
    size_t readable() const
    {
        size_t lo = SIZE_MAX, hi = 0;
        for (const auto &t : tracks) {
            lo = std::min(lo, t->fifo.size());
            hi = std::max(hi, t->fifo.size());
        }
        return allDone() ? hi : lo;
    }

    // The steps of opening; each answers 0 or the status the opening fails with.
    OSStatus openRegularFile(const QByteArray &path);
    OSStatus openDemuxer(const QByteArray &path);
    OSStatus takeTracks(Tracks which);
    // The container type, from the demuxer and, for the MPEG-4 family, the extension.
    uint32_t containerType(const QString &path) const;
};

ExtAudioFile::ExtAudioFile() : d(std::make_unique<Impl>()) {}
ExtAudioFile::~ExtAudioFile() = default;

// Only regular files: opening a pipe would wait for a writer, a device might do anything.
// Non-blocking, in case the path was swapped for one between the two checks.
OSStatus ExtAudioFile::Impl::openRegularFile(const QByteArray &p)
{
    struct stat st;
    if (::stat(p.constData(), &st) != 0)
        return readStatus(errno);
    if (!S_ISREG(st.st_mode))
        return kExtAudioFileError_NotAFile;
    fd = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return readStatus(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return kExtAudioFileError_NotAFile;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fileBytes = int64_t(st.st_size);
    return 0;
}

// The demuxer reads through the descriptor; the path still names the file to the probe (its
// extension counts), but is never opened.
OSStatus ExtAudioFile::Impl::openDemuxer(const QByteArray &p)
{
    const int bufferSize = 1 << 15;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (buffer)
        io.reset(avio_alloc_context(buffer, bufferSize, 0, this, &Impl::ioRead, nullptr, &Impl::ioSeek));
    if (!io) {
        av_free(buffer);
        return kAudioMemFullError;
    }
    const AVInputFormat *input = nullptr;
    if (av_probe_input_buffer2(io.get(), &input, p.constData(), nullptr, 0, 0) < 0 || !input)
        return ioErrno ? readStatus(ioErrno) : kExtAudioFileError_NoAudio;
    AVFormatContext *context = avformat_alloc_context();
    if (!context)
        return kAudioMemFullError;
    context->pb = io.get();
    context->io_open = &refuseNestedOpen;
    if (avformat_open_input(&context, p.constData(), input, nullptr) < 0)
        return ioErrno ? readStatus(ioErrno) : kExtAudioFileError_Damaged;
    fmt.reset(context);
    dataStart = avio_tell(io.get());
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return ioErrno ? readStatus(ioErrno) : kExtAudioFileError_Damaged;
    return 0;
}

// The audio streams to decode (all, or the first); the others are discarded.
OSStatus ExtAudioFile::Impl::takeTracks(Tracks which)
{
    // Protected audio cannot be decoded here; say so rather than report a file without audio.
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters *p = fmt->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
            (p->codec_tag == fourcc("drms") || p->codec_tag == 0x736d7264 /* stored little-endian */))
            return kExtAudioFileError_Protected;
        if (which == Tracks::First && p->codec_type == AVMEDIA_TYPE_AUDIO)
            break;
    }
    OSStatus refusal = kExtAudioFileError_NoAudio; // why the first audio stream was not taken
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream *st = fmt->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || (which == Tracks::First && !tracks.empty())) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        st->discard = AVDISCARD_ALL;
        const int rate = st->codecpar->sample_rate, channels = st->codecpar->ch_layout.nb_channels;
        OSStatus why = 0;
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (rate <= 0 || channels <= 0)
            why = kExtAudioFileError_Damaged;
        else if (!playable(rate, channels) || !codec)
            why = kExtAudioFileError_Format;
        auto t = std::make_unique<Track>();
        t->stream = int(i);
        t->timeBase = st->time_base;
        t->rate = rate;
        t->codec = codec;
        if (!why && !openDecoder(*t))
            why = kExtAudioFileError_Format;
        if (why) {
            if (refusal == kExtAudioFileError_NoAudio)
                refusal = why;
            continue;
        }
        st->discard = AVDISCARD_DEFAULT;
        tracks.push_back(std::move(t));
    }
    return tracks.empty() ? refusal : 0;
}

uint32_t ExtAudioFile::Impl::containerType(const QString &path) const
{
    const QString name = QString::fromLatin1(fmt->iformat->name);
    const QString ext = QFileInfo(path).suffix().toLower();
    if (name == "wav")
        return fourcc("WAVE");
    if (name == "aiff") {
        const AVCodecID id = fmt->streams[tracks[0]->stream]->codecpar->codec_id;
        return id == AV_CODEC_ID_PCM_S16BE || id == AV_CODEC_ID_PCM_S24BE || id == AV_CODEC_ID_PCM_S32BE ||
                       id == AV_CODEC_ID_PCM_S8
                   ? (ext == "aifc" ? fourcc("AIFC") : fourcc("AIFF"))
                   : fourcc("AIFC");
    }
    if (name == "caf")
        return fourcc("caff");
    if (name == "mp3")
        return fourcc("MPG3");
    if (name == "aac")
        return fourcc("adts");
    if (name.startsWith("mov,mp4"))
        return ext == "m4a" ? fourcc("m4af") : ext == "m4b" ? fourcc("m4bf") : ext == "mov" ? fourcc("MooV") : fourcc("mp4f");
    return type;
}

std::unique_ptr<ExtAudioFile> ExtAudioFile::open(const QString &path, Tracks which, OSStatus *status)
{
    auto fail = [status](OSStatus s) {
        if (status)
            *status = s;
        return std::unique_ptr<ExtAudioFile>();
    };
    quietMediaLibraries();
    std::unique_ptr<ExtAudioFile> f(new ExtAudioFile);
    Impl &d = *f->d;
    const QByteArray p = QFile::encodeName(path);
    if (p.isEmpty())
        return fail(kExtAudioFileError_Open);
    if (OSStatus s = d.openRegularFile(p))
        return fail(s);
    if (OSStatus s = checkChunkedHeader(d.fd, d.fileBytes))
        return fail(s);
    if (OSStatus s = d.openDemuxer(p))
        return fail(s);
    if (OSStatus s = d.takeTracks(which))
        return fail(s);
    d.pkt.reset(av_packet_alloc());
    d.frame.reset(av_frame_alloc());
    if (!d.pkt || !d.frame)
        return fail(kAudioMemFullError);
    d.type = d.containerType(path);

    AudioStreamBasicDescription client{};
    client.mSampleRate = d.tracks[0]->rate;
    client.mFormatID = kAudioFormatLinearPCM;
    client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    client.mBitsPerChannel = 32;
    client.mFramesPerPacket = 1;
    client.mBytesPerFrame = client.mBytesPerPacket = 4;
    client.mChannelsPerFrame = 2 * uint32_t(d.tracks.size());
    if (OSStatus s = f->setClientFormat(client))
        return fail(s);
    // Decode until the first audible frame of every track is known, so seeks have their origin.
    while (!d.allDone() && std::any_of(d.tracks.begin(), d.tracks.end(),
                                      [](const auto &t) { return t->startPts == AV_NOPTS_VALUE && !t->decoderDone; }))
        if (!d.step())
            break;
    if (status)
        *status = 0;
    return f;
}

uint32_t ExtAudioFile::fileType() const { return d->type; }

AudioStreamBasicDescription ExtAudioFile::fileDataFormat() const
{
    return describe(d->fmt->streams[d->tracks[0]->stream]->codecpar);
}

QByteArray ExtAudioFile::magicCookie() const
{
    const AVCodecParameters *p = d->fmt->streams[d->tracks[0]->stream]->codecpar;
    return p->extradata_size > 0 ? QByteArray(reinterpret_cast<const char *>(p->extradata), p->extradata_size)
                                 : QByteArray();
}

uint32_t ExtAudioFile::bitRate() const
{
    const AVCodecParameters *p = d->fmt->streams[d->tracks[0]->stream]->codecpar;
    return uint32_t(std::max<int64_t>(p->bit_rate, 0));
}

uint64_t ExtAudioFile::audioDataByteCount() const
{
    const AVStream *st = d->fmt->streams[d->tracks[0]->stream];
    if (st->codecpar->bit_rate > 0 && d->fmt->duration > 0)
        return uint64_t(av_rescale(st->codecpar->bit_rate / 8, d->fmt->duration, AV_TIME_BASE));
    const int64_t size = d->fmt->pb ? avio_size(d->fmt->pb) : -1;
    return size > 0 ? uint64_t(size) : 0;
}

uint32_t ExtAudioFile::maxPacketSize() const
{
    const AVCodecParameters *p = d->fmt->streams[d->tracks[0]->stream]->codecpar;
    if (p->block_align > 0)
        return uint32_t(p->block_align);
    return p->frame_size > 0 ? uint32_t(p->frame_size * p->ch_layout.nb_channels * 4) : 0;
}

QString ExtAudioFile::codecName() const
{
    const AVCodecDescriptor *c = avcodec_descriptor_get(d->fmt->streams[d->tracks[0]->stream]->codecpar->codec_id);
    return c ? QString::fromUtf8(c->long_name ? c->long_name : c->name) : QString();
}

uint32_t ExtAudioFile::trackCount() const { return uint32_t(d->tracks.size()); }

namespace {

// The frame count of the encoder's iTunSMPB tag (its fourth field, hexadecimal); 0 without one.
qlonglong encoderFrameCount(const AVFormatContext *fmt)
{
    const AVDictionaryEntry *smpb = av_dict_get(fmt->metadata, "iTunSMPB", nullptr, 0);
    const QStringList fields = smpb ? QString::fromLatin1(smpb->value).split(QLatin1Char(' '), Qt::SkipEmptyParts)
                                    : QStringList();
    bool ok = false;
    const qlonglong count = fields.size() > 3 ? fields[3].toLongLong(&ok, 16) : 0;
    return ok ? count : 0;
}

} // namespace

int64_t ExtAudioFile::decodeToEndFrom(int64_t from)
{
    if (seekTo(from) != 0)
        return -1;
    std::vector<float> l(8192), r(8192);
    AudioBufferList *list = static_cast<AudioBufferList *>(alloca(AudioBufferListSize(2)));
    for (;;) {
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, 8192 * 4, l.data()};
        list->mBuffers[1] = {1, 8192 * 4, r.data()};
        uint32_t n = 8192;
        if (read(&n, list) != 0 || n == 0)
            break;
    }
    return d->position;
}

int64_t ExtAudioFile::lengthFrames() const
{
    if (d->lengthKnown)
        return d->lengthCache;
    const Track &t = *d->tracks[0];
    const AVStream *st = d->fmt->streams[t.stream];
    const AVCodecParameters *par = st->codecpar;
    auto toClient = [&](int64_t codecFrames) {
        return t.rate == d->clientRate ? codecFrames : av_rescale(codecFrames, d->clientRate, t.rate);
    };
    int64_t samples = -1;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        samples = av_rescale_q(st->duration, st->time_base, AVRational{1, t.rate});
    else if (d->fmt->duration != AV_NOPTS_VALUE && d->fmt->duration > 0)
        samples = av_rescale(d->fmt->duration, t.rate, AV_TIME_BASE);
    if (samples >= 0)
        samples = toClient(samples);
    const bool pcm = par->codec_id >= AV_CODEC_ID_PCM_S16LE && par->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    const QLatin1String container(d->fmt->iformat->name);
    auto *self = const_cast<ExtAudioFile *>(this);
    if (pcm && (container == QLatin1String("wav") || container == QLatin1String("aiff") ||
                container == QLatin1String("caf")) &&
        par->block_align > 0 && d->dataStart >= 0) {
        // Sample data runs from the end of the header to the end of the file at most.
        const int64_t held = toClient(std::max<int64_t>(0, d->fileBytes - d->dataStart) / par->block_align);
        samples = samples < 0 ? held : std::min(samples, held);
    } else if (!pcm) {
        // The container's duration counts encoder priming and padding that reads never deliver,
        // and a damaged file claims what it does not hold: decode to learn where the audible
        // stream really ends. The last seconds suffice when the claim is one the file's size
        // allows and a seek near its end finds audio; else the whole file is decoded once.
        const int64_t saved = d->position;
        d->measuring = true;
        const int64_t most = toClient(d->fileBytes * maxFramesPerByte(par->codec_id));
        // An MPEG-4 file says where its audio ends: the edit list's length (its duration once the
        // demuxer has taken the priming off) or the encoder's iTunSMPB count. The decoder still
        // hands out the padding of the last packet after it.
        int64_t exact = -1;
        if (container.startsWith(QLatin1String("mov,"))) {
            exact = samples;
            if (const qlonglong count = encoderFrameCount(d->fmt.get()); count > 0)
                exact = exact < 0 ? toClient(count) : std::min<int64_t>(exact, toClient(count));
        }
        int64_t end = -1;
        if (samples > 0 && samples <= most) {
            const int64_t from = std::max<int64_t>(0, samples - 3 * int64_t(d->clientRate));
            end = self->decodeToEndFrom(from);
            if (end <= from && from > 0)
                end = -1;
        }
        if (end < 0)
            end = self->decodeToEndFrom(0);
        if (end >= 0)
            samples = exact > 0 ? std::min(end, exact) : end;
        if (exact > 0 && exact < end)
            d->audibleEnd = exact;
        d->lengthCache = samples;
        d->lengthKnown = true; // before the seek back, which asks for the length
        d->measuring = false;
        self->seek(saved);
    }
    d->lengthCache = samples;
    d->lengthKnown = true;
    return samples;
}

OSStatus ExtAudioFile::setClientFormat(const AudioStreamBasicDescription &f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat) ||
        f.mBitsPerChannel != 32 || f.mChannelsPerFrame == 0 || f.mSampleRate <= 0 ||
        (f.mFormatFlags & kAudioFormatFlagIsBigEndian))
        return kExtAudioFileError_Format;
    const bool rateChanged = int(f.mSampleRate + 0.5) != d->clientRate;
    const int64_t pos = d->position;
    const bool atEnd = d->atEnd;
    d->client = f;
    d->clientRate = int(f.mSampleRate + 0.5);
    d->lengthCache = -1;
    d->lengthKnown = false;
    d->audibleEnd = -1;
    if (OSStatus s = d->setupConverters())
        return s;
    if (rateChanged && d->clientRate && pos == 0)
        return 0;
    if (atEnd) {
        for (auto &t : d->tracks)
            t->fifo.clear();
        return 0;
    }
    return seekTo(pos); // buffered audio was converted for the old format
}

AudioStreamBasicDescription ExtAudioFile::clientFormat() const { return d->client; }

OSStatus ExtAudioFile::read(uint32_t *ioFrames, AudioBufferList *io)
{
    if (!ioFrames || !io)
        return kAudioParamError;
    // An MPEG-4 file's padding is never read: its end is learnt before the first read.
    if (!d->lengthKnown && !d->measuring && QLatin1String(d->fmt->iformat->name).startsWith(QLatin1String("mov,")))
        lengthFrames();
    uint32_t want = d->atEnd ? 0 : *ioFrames;
    if (d->audibleEnd >= 0)
        want = uint32_t(std::clamp<int64_t>(d->audibleEnd - d->position, 0, want));
    while (d->readable() < want && !d->allDone())
        if (!d->step())
            break;
    const uint32_t n = uint32_t(std::min<size_t>(want, d->readable()));
    const uint32_t channels = d->client.mChannelsPerFrame;
    const bool nonInterleaved = d->client.mFormatFlags & kAudioFormatFlagIsNonInterleaved;

    // Client channel c is channel c % 2 of track c / 2; a shorter track reads as silence.
    auto source = [&](uint32_t c, size_t *available) -> const float * {
        *available = 0;
        if (c / 2 >= d->tracks.size())
            return nullptr;
        const Track &t = *d->tracks[c / 2];
        *available = t.fifo.size();
        return t.fifo.ch[c % 2].data() + t.fifo.offset;
    };
    if (nonInterleaved) {
        for (uint32_t b = 0; b < io->mNumberBuffers; ++b) {
            AudioBuffer &buf = io->mBuffers[b];
            const uint32_t room = buf.mData ? buf.mDataByteSize / 4 : 0;
            const uint32_t m = std::min(n, room);
            float *out = static_cast<float *>(buf.mData);
            size_t available = 0;
            if (b < channels && channels == 1) {
                const float *l = source(0, &available), *r = source(1, &available);
                for (uint32_t i = 0; i < m && i < available; ++i)
                    out[i] = 0.5f * (l[i] + r[i]);
            } else if (b < channels) {
                if (const float *from = source(b, &available))
                    std::memcpy(out, from, std::min<size_t>(m, available) * 4);
            }
            if (available < m)
                std::fill(out + available, out + m, 0.f);
            buf.mDataByteSize = m * 4;
        }
    } else if (io->mNumberBuffers > 0) {
        AudioBuffer &buf = io->mBuffers[0];
        const uint32_t room = buf.mData ? buf.mDataByteSize / (4 * channels) : 0;
        const uint32_t m = std::min(n, room);
        float *out = static_cast<float *>(buf.mData);
        for (uint32_t c = 0; c < channels; ++c) {
            size_t available = 0;
            const float *l = source(channels == 1 ? 0 : c, &available);
            const float *r = channels == 1 ? source(1, &available) : nullptr;
            for (uint32_t i = 0; i < m; ++i)
                out[i * channels + c] = i >= available ? 0.f : r ? 0.5f * (l[i] + r[i]) : l[i];
        }
        buf.mDataByteSize = m * 4 * channels;
    }
    for (auto &t : d->tracks)
        t->fifo.consume(std::min<size_t>(n, t->fifo.size()));
    d->position += n;
    *ioFrames = n;
    return 0;
}

OSStatus ExtAudioFile::seek(int64_t frame)
{
    if (frame < 0)
        return kAudioParamError;
    if (frame > 0) {
        const int64_t length = lengthFrames();
        if (length >= 0 && frame >= length) {
            // Nothing to decode there; a damaged index might otherwise land anywhere.
            for (auto &t : d->tracks)
                t->fifo.clear();
            d->position = frame;
            d->atEnd = true;
            return 0;
        }
    }
    return seekTo(frame);
}

OSStatus ExtAudioFile::seekTo(int64_t frame)
{
    if (frame < 0)
        return kAudioParamError;
    d->atEnd = false;
    Track &t0 = *d->tracks[0];
    // Start decoding early enough that overlapped transforms and bit reservoirs are primed, so the
    // frames at the target equal those of a read from the start.
    const int64_t preroll = std::max<int64_t>(t0.rate / 4, 8 * std::max(t0.dec->frame_size, 1152));
    const int64_t target0 = d->toCodec(t0, frame);
    int64_t ts = t0.startPts == AV_NOPTS_VALUE ? 0 : t0.startPts;
    if (target0 - preroll > 0)
        ts += av_rescale_q(target0 - preroll, AVRational{1, t0.rate}, t0.timeBase);
    const AVStream *st = d->fmt->streams[t0.stream];
    const bool toStart = target0 - preroll <= 0;
    // Back to the start means back to the very first packet: a decoder fed the first audible
    // packet without the priming packet before it produces a wrong first frame.
    (void)st;
    int rc = toStart ? av_seek_frame(d->fmt.get(), t0.stream,
                                     t0.firstPacketPts == AV_NOPTS_VALUE ? INT64_MIN + 1 : t0.firstPacketPts,
                                     AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY)
                     : av_seek_frame(d->fmt.get(), t0.stream, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0 && !toStart)
        rc = avformat_seek_file(d->fmt.get(), -1, INT64_MIN, 0, INT64_MAX, 0);
    if (rc < 0)
        return OSStatus(rc);
    d->demuxDone = false;
    for (auto &t : d->tracks) {
        if (!d->openDecoder(*t))
            return kAudioMemFullError;
        t->decoderDone = false;
        t->fifo.clear();
        t->discardBefore = d->toCodec(*t, frame);
        // Without timestamps the running index restarts with the file.
        t->nextIndex = toStart ? 0 : t->discardBefore;
    }
    if (OSStatus s = d->setupConverters())
        return s;
    d->position = frame;
    return 0;
}

int64_t ExtAudioFile::tell() const { return d->position; }

} // namespace plat
