/*
 * Drives the audio converter as a client would: an input callback hands over memory,
 * fillComplexBuffer pulls from it until it delivers no more, and the collected bytes are compared
 * with the source. The helpers make format descriptions, supply float samples or coded packets,
 * and drain a converter to its end. Coded output is also decoded by libavcodec directly, so that
 * an encoder and decoder sharing the same mistake cannot pass by agreeing with each other. Sources
 * remember their position, so one that has been drained must be rewound before it is used again.
 * The last tests query the format and file type tables without a converter.
 */
#include "AudioConverter.h"
#include "AudioFormat.h"
#include "FourCC.h"

#include "Libav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace plat;

namespace {

// Describes linear PCM with one frame per packet. A bytesPerSample of 0 means the smallest whole
// number of bytes; giving it makes a container wider than the sample, such as 20 bits in 4 bytes.
AudioStreamBasicDescription pcm(double rate, uint32_t ch, uint32_t flags, uint32_t bits,
                                uint32_t bytesPerSample = 0)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = ch;
    d.mBitsPerChannel = bits;
    d.mFramesPerPacket = 1;
    // Rounds up to whole bytes: 20 bits give (20 + 7) / 8 = 3.
    uint32_t bps = bytesPerSample ? bytesPerSample : (bits + 7) / 8;
    // In a non-interleaved format the sizes describe one channel's buffer: 16-bit stereo has 2
    // bytes per frame there, against 4 when interleaved.
    d.mBytesPerFrame = (flags & kAudioFormatFlagIsNonInterleaved) ? bps : bps * ch;
    d.mBytesPerPacket = d.mBytesPerFrame;
    return d;
}

AudioStreamBasicDescription floatNI(double rate, uint32_t ch)
{
    return pcm(rate, ch, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                             kAudioFormatFlagIsNonInterleaved, 32);
}

// Sets only what a caller would know and lets the FormatInfo property fill in the packet sizes, so
// each test using it depends on that query too. The check is EXPECT because gtest's ASSERT cannot
// be used in a function that returns a value.
AudioStreamBasicDescription coded(uint32_t fmt, double rate, uint32_t ch, uint32_t flags = 0)
{
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = fmt;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = ch;
    uint32_t size = sizeof d;
    EXPECT_EQ(audioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &d), 0);
    return d;
}

// Planar float source that points the converter's buffers at its own memory, at most `chunk`
// frames a call; optionally answers 667 once before frame `stallAt`.
struct FloatSource {
    // One vector per channel. They must be of equal length, as the frames left are counted on the
    // first alone.
    std::vector<std::vector<float>> ch;
    size_t pos = 0;
    uint32_t chunk = 512;
    // The default is beyond any position, so the source never stalls.
    size_t stallAt = SIZE_MAX;
    bool stalled = false;

    static OSStatus proc(AudioConverter *, uint32_t *io, AudioBufferList *list,
                         AudioStreamPacketDescription **, void *user)
    {
        auto *s = static_cast<FloatSource *>(user);
        // The position is tested only at the start of a call, so the stall falls exactly on
        // stallAt only when that is a point where a call begins.
        if (s->pos >= s->stallAt && !s->stalled) {
            s->stalled = true;
            *io = 0;
            // No frames with a non-zero status means "nothing yet"; no frames with status 0, as
            // the code below gives once the samples run out, means the end of the stream.
            return 667;
        }
        size_t left = s->ch[0].size() - s->pos;
        uint32_t n = uint32_t(std::min<size_t>({*io, s->chunk, left}));
        for (size_t c = 0; c < s->ch.size(); ++c) {
            list->mBuffers[c].mData = s->ch[c].data() + s->pos;
            list->mBuffers[c].mDataByteSize = n * 4;
        }
        s->pos += n;
        *io = n;
        return 0;
    }
};

// Channel c carries hz * (c + 1), so by default the first two hold 441 and 882 Hz and a swap of
// channels cannot go unnoticed. The amplitude of 0.5 leaves headroom against clipping.
FloatSource sine(uint32_t channels, size_t frames, double rate, double hz = 441.0)
{
    FloatSource s;
    s.ch.resize(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        s.ch[c].resize(frames);
        for (size_t i = 0; i < frames; ++i)
            s.ch[c][i] = float(0.5 * std::sin(2 * M_PI * hz * (c + 1) * double(i) / rate));
    }
    return s;
}

// Runs a PCM-output converter to the end and returns every buffer's bytes.
std::vector<std::vector<uint8_t>> drainPcm(AudioConverter &conv, const AudioStreamBasicDescription &out,
                                           AudioConverter::InputProc proc, void *user)
{
    // Non-interleaved output needs one buffer per channel, interleaved output a single one for all
    // channels.
    bool ni = out.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    uint32_t nb = ni ? out.mChannelsPerFrame : 1;
    std::vector<std::vector<uint8_t>> result(nb);
    std::vector<uint8_t> mem(nb * 1000 * out.mBytesPerFrame);
    // AudioBufferList ends in a variable number of buffers, so its memory is sized at run time.
    std::vector<uint8_t> listMem(AudioBufferListSize(nb));
    auto *list = reinterpret_cast<AudioBufferList *>(listMem.data());
    // The bound keeps a converter that never reports its end from hanging the test run.
    for (int guard = 0; guard < 100000; ++guard) {
        // The list is set up anew on each pass, because the call changes the byte sizes to what it
        // delivered.
        list->mNumberBuffers = nb;
        for (uint32_t b = 0; b < nb; ++b)
            list->mBuffers[b] = {ni ? 1 : out.mChannelsPerFrame, 1000 * out.mBytesPerFrame,
                                 mem.data() + b * 1000 * out.mBytesPerFrame};
        uint32_t n = 1000;
        OSStatus st = conv.fillComplexBuffer(proc, user, &n, list, nullptr);
        // Only a retry: frames delivered together with this status are not collected, so the stall
        // test fetches those with a call of its own before it drains the rest.
        if (st == 667)
            continue;
        EXPECT_EQ(st, 0);
        if (st || n == 0)
            break;
        // The size comes from the list rather than from n, so that a wrong byte count shows up in
        // the result.
        for (uint32_t b = 0; b < nb; ++b) {
            auto *p = static_cast<uint8_t *>(list->mBuffers[b].mData);
            result[b].insert(result[b].end(), p, p + list->mBuffers[b].mDataByteSize);
        }
    }
    return result;
}

// Coded packets, with descriptions whose offsets count from the start of bytes. The packets must
// lie back to back in order, since proc hands out several of them as one range.
struct Packets {
    std::vector<uint8_t> bytes;
    std::vector<AudioStreamPacketDescription> descs;
    size_t next = 0;

    static OSStatus proc(AudioConverter *, uint32_t *io, AudioBufferList *list,
                         AudioStreamPacketDescription **outDescs, void *user)
    {
        auto *p = static_cast<Packets *>(user);
        uint32_t n = uint32_t(std::min<size_t>(*io, p->descs.size() - p->next));
        if (n == 0) {
            *io = 0;
            return 0;
        }
        // The offsets passed on count from the start of the range handed out. For packets at 100
        // (50 bytes) and 150 (30 bytes), the range is 150 + 30 - 100 = 80 bytes long and the
        // offsets become 0 and 50.
        int64_t start = p->descs[p->next].mStartOffset;
        list->mBuffers[0].mData = p->bytes.data() + start;
        const auto &last = p->descs[p->next + n - 1];
        list->mBuffers[0].mDataByteSize = uint32_t(last.mStartOffset + last.mDataByteSize - start);
        // The converter reads the descriptions after proc has returned, so they cannot be an
        // automatic variable. They hold until the next call on the same thread.
        static thread_local std::vector<AudioStreamPacketDescription> rel;
        rel.assign(p->descs.begin() + long(p->next), p->descs.begin() + long(p->next + n));
        for (auto &d : rel)
            d.mStartOffset -= start;
        if (outDescs)
            *outDescs = rel.data();
        p->next += n;
        *io = n;
        return 0;
    }
};

// Runs an encoder to its end and gathers the packets in one block. maxPacket must be at least the
// largest packet in bytes, as the scratch memory has room for 16 packets of that size.
Packets encodeAll(AudioConverter &conv, FloatSource &src, uint32_t maxPacket)
{
    Packets out;
    std::vector<uint8_t> mem(maxPacket * 16);
    AudioStreamPacketDescription descs[16];
    AudioBufferList list{1, {{0, 0, nullptr}}};
    for (int guard = 0; guard < 100000; ++guard) {
        list.mBuffers[0] = {2, uint32_t(mem.size()), mem.data()};
        uint32_t n = 16;
        OSStatus st = conv.fillComplexBuffer(FloatSource::proc, &src, &n, &list, descs);
        EXPECT_EQ(st, 0);
        if (st || n == 0)
            break;
        for (uint32_t i = 0; i < n; ++i) {
            AudioStreamPacketDescription d = descs[i];
            // The encoder's offset refers to the scratch memory, which the next pass overwrites;
            // the stored one refers to the gathered bytes.
            d.mStartOffset = int64_t(out.bytes.size());
            out.bytes.insert(out.bytes.end(), mem.data() + descs[i].mStartOffset,
                             mem.data() + descs[i].mStartOffset + descs[i].mDataByteSize);
            out.descs.push_back(d);
        }
    }
    return out;
}

// Asks for the size first and then for the bytes. An empty result means that the converter has no
// cookie to give.
std::vector<uint8_t> cookieOf(AudioConverter &conv)
{
    uint32_t size = 0;
    bool w;
    if (conv.getPropertyInfo(kAudioConverterCompressionMagicCookie, &size, &w))
        return {};
    std::vector<uint8_t> c(size);
    EXPECT_EQ(conv.getProperty(kAudioConverterCompressionMagicCookie, &size, c.data()), 0);
    return c;
}

// Decodes packets with libavcodec alone (not through the converter): the reference decoder.
std::vector<std::vector<double>> referenceDecode(AVCodecID id, const std::vector<uint8_t> &cookie,
                                                const Packets &p, int channels, int rate)
{
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_rate = rate;
    // libavcodec requires zeroed padding after the extradata, and avcodec_free_context releases
    // it, so it has to come from FFmpeg's own allocator.
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, cookie.data(), cookie.size());
    ctx->extradata_size = int(cookie.size());
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    std::vector<std::vector<double>> out(channels);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    // One packet may yield no frame or several, so frames are taken until the decoder has no more
    // to give.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < f->nb_samples; ++i) {
                    // Samples are scaled to the range -1 to 1. A double holds each 32-bit integer
                    // sample exactly, which the lossless test relies on; a float would not.
                    double v;
                    switch (f->format) {
                    case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<float *>(f->extended_data[c])[i]; break;
                    case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<int16_t *>(f->extended_data[c])[i] / 32768.0; break;
                    case AV_SAMPLE_FMT_S32P: v = reinterpret_cast<int32_t *>(f->extended_data[c])[i] / 2147483648.0; break;
                    default: ADD_FAILURE() << "format " << f->format; return;
                    }
                    out[c].push_back(v);
                }
            av_frame_unref(f);
        }
    };
    for (const auto &d : p.descs) {
        av_new_packet(pkt, int(d.mDataByteSize));
        memcpy(pkt->data, p.bytes.data() + d.mStartOffset, d.mDataByteSize);
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet puts the decoder into draining mode, so that frames it still holds back come
    // out.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// Signal-to-noise ratio in decibels over n samples, where got lags ref by offset samples. An error
// with a tenth of the signal's amplitude gives 20 dB. The caller must make sure that got holds
// offset + n samples.
template <typename G>
double snrDb(const std::vector<float> &ref, const std::vector<G> &got, size_t offset, size_t n)
{
    double s = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
        double r = ref[i], g = got[i + offset];
        s += r * r;
        e += (r - g) * (r - g);
    }
    // The floor under the error keeps identical signals from dividing by zero.
    return 10 * std::log10(s / std::max(e, 1e-20));
}

} // namespace

// Every PCM layout the files use converts from float and back within its resolution.
TEST(AudioConverterPCM, LayoutsRoundTrip)
{
    constexpr uint32_t BE = kAudioFormatFlagIsBigEndian, SI = kAudioFormatFlagIsSignedInteger,
                       PK = kAudioFormatFlagIsPacked, FL = kAudioFormatFlagIsFloat,
                       AH = kAudioFormatFlagIsAlignedHigh;
    struct Case {
        const char *name;
        AudioStreamBasicDescription d;
        // The largest error accepted, one step of the sample size for the integer layouts up to 24
        // bits: 20 bits give 1 / 2^19 = 1 / 524288. From 32 bits on, the float samples at both
        // ends set the limit, hence 1e-7.
        double tolerance;
    } cases[] = {
        {"s16le", pcm(44100, 2, SI | PK, 16), 1.0 / 32768},
        {"s16be", pcm(44100, 2, SI | PK | BE, 16), 1.0 / 32768},
        {"s24be", pcm(44100, 2, SI | PK | BE, 24), 1.0 / 8388608},
        {"s24le", pcm(44100, 2, SI | PK, 24), 1.0 / 8388608},
        {"s32be", pcm(44100, 2, SI | PK | BE, 32), 1e-7},
        {"u8", pcm(44100, 2, PK, 8), 1.0 / 128},
        {"s8", pcm(44100, 2, SI | PK, 8), 1.0 / 128},
        {"s20 in 3 bytes high", pcm(44100, 2, SI | AH | BE, 20, 3), 1.0 / 524288},
        {"s20 in 4 bytes low", pcm(44100, 2, SI, 20, 4), 1.0 / 524288},
        {"f32be", pcm(44100, 2, FL | PK | BE, 32), 1e-7},
        {"f64le", pcm(44100, 2, FL | PK, 64), 1e-7},
        {"s16 non-interleaved", pcm(44100, 2, SI | PK | kAudioFormatFlagIsNonInterleaved, 16), 1.0 / 32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FloatSource src = sine(2, 3000, 44100);
        std::unique_ptr<AudioConverter> enc, dec;
        // Two converters take part, float to the layout and the layout to float, with all the
        // bytes collected in between.
        ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), c.d, &enc), 0);
        auto bytes = drainPcm(*enc, c.d, FloatSource::proc, &src);
        // Feed the bytes back through a converter to float.
        struct ByteSource {
            // Replays the bytes just made, one vector per buffer of the layout. bpf counts the
            // bytes of a frame within one buffer, so the same code serves interleaved and planar
            // layouts.
            std::vector<std::vector<uint8_t>> *b;
            uint32_t bpf;
            size_t pos = 0;
            static OSStatus proc(AudioConverter *, uint32_t *io, AudioBufferList *list,
                                 AudioStreamPacketDescription **, void *user)
            {
                auto *s = static_cast<ByteSource *>(user);
                size_t frames = (*s->b)[0].size() / s->bpf;
                uint32_t n = uint32_t(std::min<size_t>(*io, frames - s->pos));
                for (size_t k = 0; k < s->b->size(); ++k) {
                    list->mBuffers[k].mData = (*s->b)[k].data() + s->pos * s->bpf;
                    list->mBuffers[k].mDataByteSize = n * s->bpf;
                }
                s->pos += n;
                *io = n;
                return 0;
            }
        } bsrc{&bytes, c.d.mBytesPerFrame};
        // The exact size shows that no frame was lost or repeated: 3000 frames of interleaved
        // 16-bit stereo are 12000 bytes.
        ASSERT_EQ(bytes[0].size(), 3000u * c.d.mBytesPerFrame);
        ASSERT_EQ(AudioConverter::create(c.d, floatNI(44100, 2), &dec), 0);
        auto back = drainPcm(*dec, floatNI(44100, 2), ByteSource::proc, &bsrc);
        ASSERT_EQ(back[0].size(), 3000u * 4);
        for (int ch = 0; ch < 2; ++ch) {
            const float *f = reinterpret_cast<const float *>(back[ch].data());
            double worst = 0;
            for (size_t i = 0; i < 3000; ++i)
                worst = std::max(worst, std::fabs(double(f[i]) - src.ch[ch][i]));
            EXPECT_LE(worst, c.tolerance) << "channel " << ch;
        }
    }
}

// Checks the bytes themselves, because a round trip would also succeed if both directions had the
// same wrong byte order.
TEST(AudioConverterPCM, KnownBytesOfBigEndian24Bit)
{
    FloatSource src;
    src.ch = {{0.5f, -0.25f}};
    auto out = pcm(8000, 1, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                kAudioFormatFlagIsBigEndian, 24);
    std::unique_ptr<AudioConverter> c;
    ASSERT_EQ(AudioConverter::create(floatNI(8000, 1), out, &c), 0);
    auto bytes = drainPcm(*c, out, FloatSource::proc, &src);
    // 0.5 * 2^23 is 0x400000, and -0.25 * 2^23 is -0x200000, which is 0xE00000 in 24-bit two's
    // complement. The highest byte comes first.
    EXPECT_EQ(bytes[0], (std::vector<uint8_t>{0x40, 0x00, 0x00, 0xE0, 0x00, 0x00}));
}

// Covers three ways of routing channels: one input copied to two outputs, an explicit channel map,
// and two inputs mixed into one output.
TEST(AudioConverterPCM, ChannelRouting)
{
    FloatSource mono;
    mono.ch = {{0.1f, 0.2f, 0.3f}};
    std::unique_ptr<AudioConverter> c;
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 1), floatNI(44100, 2), &c), 0);
    auto out = drainPcm(*c, floatNI(44100, 2), FloatSource::proc, &mono);
    EXPECT_EQ(out[0], out[1]) << "a mono input feeds both outputs";
    const float *l = reinterpret_cast<const float *>(out[0].data());
    EXPECT_FLOAT_EQ(l[2], 0.3f);

    FloatSource stereo;
    stereo.ch = {{0.1f, 0.2f}, {0.5f, 0.7f}};
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), floatNI(44100, 2), &c), 0);
    // Entry i names the input channel that feeds output i, so output 0 takes the second input: its
    // sample 1 is 0.7, and sample 0 of output 1 is 0.1.
    int32_t swap[2] = {1, 0};
    ASSERT_EQ(c->setProperty(kAudioConverterChannelMap, sizeof swap, swap), 0);
    out = drainPcm(*c, floatNI(44100, 2), FloatSource::proc, &stereo);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float *>(out[0].data())[1], 0.7f);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float *>(out[1].data())[0], 0.1f);
    // Input 2 does not exist in a stereo source, where the indices are 0 and 1. The second refusal
    // is for the size: 4 bytes hold one entry, but two outputs need two.
    int32_t bad[2] = {0, 2};
    EXPECT_NE(c->setProperty(kAudioConverterChannelMap, sizeof bad, bad), 0);
    EXPECT_NE(c->setProperty(kAudioConverterChannelMap, 4, bad), 0);

    // The previous run read the source to its end; without this the converter would get no input.
    stereo.pos = 0;
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), floatNI(44100, 1), &c), 0);
    out = drainPcm(*c, floatNI(44100, 1), FloatSource::proc, &stereo);
    // The mix is the mean of both channels, (0.1 + 0.5) / 2 = 0.3, not their sum of 0.6.
    EXPECT_NEAR(reinterpret_cast<const float *>(out[0].data())[0], 0.3f, 1e-6) << "average";
}

// Duration and pitch are checked apart, because output of the right length could still hold the
// tone at a wrong frequency.
TEST(AudioConverterPCM, RateConversionKeepsDurationAndPitch)
{
    FloatSource src = sine(1, 44100, 44100, 1000);
    std::unique_ptr<AudioConverter> c;
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 1), floatNI(48000, 1), &c), 0);
    auto out = drainPcm(*c, floatNI(48000, 1), FloatSource::proc, &src);
    size_t n = out[0].size() / 4;
    // One second of input must give one second of output; the two frames of tolerance allow for
    // rounding at the ends.
    EXPECT_NEAR(double(n), 48000.0, 2.0);
    const float *f = reinterpret_cast<const float *>(out[0].data());
    int crossings = 0;
    // A 1000 Hz tone changes sign twice a cycle, so 46000 samples at 48000 Hz hold about 1916
    // changes. The first and last 1000 samples are left out, where the resampler starts up and
    // runs out.
    for (size_t i = 1000; i < 47000; ++i)
        crossings += (f[i - 1] < 0) != (f[i] < 0);
    EXPECT_NEAR(crossings, 2 * 1000 * 46000 / 48000, 3);
}

// An input callback may have nothing to give for now. Its status must reach the caller along with
// the frames converted so far, and the converter must stay usable.
TEST(AudioConverterPCM, NoDataYetPassesThroughAndTheStreamGoesOn)
{
    FloatSource src = sine(2, 2000, 44100);
    // Two chunks of 512 frames end exactly here, so the third call of the source is the one that
    // stalls.
    src.stallAt = 1024;
    std::unique_ptr<AudioConverter> c;
    auto out = pcm(44100, 2, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16);
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), out, &c), 0);
    std::vector<int16_t> mem(2 * 2000);
    AudioBufferList list{1, {{2, uint32_t(mem.size() * 2), mem.data()}}};
    uint32_t n = 2000;
    // There is room for all 2000 frames, so only the stall can end this call early.
    EXPECT_EQ(c->fillComplexBuffer(FloatSource::proc, &src, &n, &list, nullptr), 667);
    EXPECT_EQ(n, 1024u);
    auto rest = drainPcm(*c, out, FloatSource::proc, &src);
    // The remaining 976 frames at 4 bytes each, 3904 bytes.
    EXPECT_EQ(rest[0].size(), (2000u - 1024u) * 4);
    // The first sample after the pause must be that of frame 1024, which shows that nothing was
    // dropped or delivered twice around the stall.
    EXPECT_EQ(reinterpret_cast<const int16_t *>(rest[0].data())[0],
              int16_t(std::lrint(src.ch[0][1024] * 32768.0)));
}

// Refusals come from create itself, so a caller learns of an impossible pair of formats before it
// supplies any audio.
TEST(AudioConverterPCM, RefusesWhatItCannotConvert)
{
    std::unique_ptr<AudioConverter> c;
    EXPECT_EQ(AudioConverter::create(floatNI(44100, 2), coded(kAudioFormatMPEGLayer3, 44100, 2), &c),
              kAudioConverterErr_FormatNotSupported) << "MP3 is encoded elsewhere";
    // 44000 Hz is not among the sampling rates that AAC lists.
    EXPECT_EQ(AudioConverter::create(floatNI(44100, 2), coded(kAudioFormatMPEG4AAC, 44000, 2), &c),
              kAudioConverterErr_FormatNotSupported);
    // Both sides are coded here; the tests that succeed have PCM on at least one side.
    EXPECT_EQ(AudioConverter::create(coded(kAudioFormatMPEG4AAC, 44100, 2),
                                     coded(kAudioFormatAppleLossless, 44100, 2), &c),
              kAudioConverterErr_FormatNotSupported);
    EXPECT_EQ(AudioConverter::create(floatNI(0, 2), floatNI(44100, 2), &c),
              kAudioConverterErr_FormatNotSupported);
    // None of the failed calls may leave a converter behind in the output pointer.
    EXPECT_FALSE(c);
}

// AAC (LC) packets decode with the codec library to the input within codec tolerance, and
// the converter's own decoder agrees.
TEST(AudioConverterCodecs, AACRoundTrip)
{
    auto out = coded(kAudioFormatMPEG4AAC, 44100, 2);
    std::unique_ptr<AudioConverter> enc;
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), out, &enc), 0);
    uint32_t br = 0, size = 4;
    ASSERT_EQ(enc->getProperty(kAudioConverterEncodeBitRate, &size, &br), 0);
    EXPECT_EQ(br, 128000u);
    // The assignment inside the argument stores the odd rate in br and passes its address.
    EXPECT_EQ(enc->setProperty(kAudioConverterEncodeBitRate, 4, &(br = 12345)),
              kAudioConverterErr_UnsupportedSetting);
    FloatSource src = sine(2, 44100, 44100);
    // 768 bytes is the most an AAC frame may take per channel (6144 bits), doubled here for
    // stereo.
    auto packets = encodeAll(*enc, src, 768 * 2);
    // 44100 / 1024 is a little over 43, so at least 44 packets are needed to hold all of the
    // input.
    ASSERT_GT(packets.descs.size(), 43u);
    auto cookie = cookieOf(*enc);
    ASSERT_GE(cookie.size(), 2u);
    // The first five bits of an AudioSpecificConfig hold the object type, so the shift drops the
    // other three.
    EXPECT_EQ(cookie[0] >> 3, 2) << "AAC LC object type";

    auto ref = referenceDecode(AV_CODEC_ID_AAC, cookie, packets, 2, 44100);
    // The decoded stream begins with 1024 frames of encoder delay, which libavcodec leaves in
    // place here; the comparisons below skip them through their offset.
    ASSERT_GE(ref[0].size(), 44100u + 1024u);
    // The codec library's own encoder reaches 28 and 17 dB on these tones; one sample of
    // misalignment or a swapped channel costs far more.
    EXPECT_GT(snrDb(src.ch[0], ref[0], 1024, 40000), 24.0);
    // The second channel carries the 882 Hz tone and has the lower of the two limits.
    EXPECT_GT(snrDb(src.ch[1], ref[1], 1024, 40000), 16.0);

    std::unique_ptr<AudioConverter> dec;
    ASSERT_EQ(AudioConverter::create(out, floatNI(44100, 2), &dec), 0);
    // The decoder needs the encoder's configuration before the first packet arrives.
    ASSERT_EQ(dec->setProperty(kAudioConverterDecompressionMagicCookie, uint32_t(cookie.size()),
                               cookie.data()), 0);
    auto back = drainPcm(*dec, floatNI(44100, 2), Packets::proc, &packets);
    std::vector<float> l(back[0].size() / 4);
    memcpy(l.data(), back[0].data(), back[0].size());
    // Equal lengths mean that the converter's decoder also keeps the encoder delay, so the same
    // offset of 1024 applies to its output.
    ASSERT_EQ(l.size(), ref[0].size());
    EXPECT_GT(snrDb(src.ch[0], l, 1024, 40000), 24.0);
}

// Goes through the four source depths of Apple Lossless. The format flag selects the depth through
// the table below: 1 is 16 bits, 2 is 20, 3 is 24 and 4 is 32.
TEST(AudioConverterCodecs, AppleLosslessIsBitExact)
{
    for (uint32_t flags : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(flags);
        auto out = coded(kAudioFormatAppleLossless, 44100, 2, flags);
        uint32_t bits[] = {0, 16, 20, 24, 32};
        // Integer input of the source depth, so the decoded samples must match exactly.
        auto inDesc = pcm(44100, 2, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 32);
        std::vector<int32_t> samples(2 * 10000);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The XOR roughens the smooth sine, so that the low bits take part in the test as
            // well.
            int64_t v = int64_t(std::sin(double(i) * 0.01) * 2e9) ^ int64_t(i * 7919);
            // Samples sit at the top of their 32 bits, with the bits below the source depth
            // cleared. For 16 bits the mask is ~0xFFFF; for 32 bits the shift is 0 and the mask
            // keeps everything. Uncleared bits could not survive the encoder and would count as
            // mismatches.
            samples[i] = int32_t(v) & int32_t(~((1u << (32 - bits[flags])) - 1));
        }
        // Serves interleaved stereo, so a frame is two integers or 8 bytes, and the position
        // counts frames rather than samples.
        struct IntSource {
            std::vector<int32_t> *s;
            size_t pos = 0;
            static OSStatus proc(AudioConverter *, uint32_t *io, AudioBufferList *list,
                                 AudioStreamPacketDescription **, void *user)
            {
                auto *p = static_cast<IntSource *>(user);
                uint32_t n = uint32_t(std::min<size_t>(*io, p->s->size() / 2 - p->pos));
                list->mBuffers[0].mData = p->s->data() + 2 * p->pos;
                list->mBuffers[0].mDataByteSize = n * 8;
                p->pos += n;
                *io = n;
                return 0;
            }
        } isrc{&samples};
        std::unique_ptr<AudioConverter> enc;
        ASSERT_EQ(AudioConverter::create(inDesc, out, &enc), 0);
        uint32_t maxPacket = 0, size = 4;
        // The encoder states its own largest packet, from which the room for four packets is
        // taken.
        ASSERT_EQ(enc->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &maxPacket), 0);
        Packets packets;
        std::vector<uint8_t> mem(maxPacket * 4);
        AudioStreamPacketDescription descs[4];
        for (;;) {
            AudioBufferList list{1, {{2, uint32_t(mem.size()), mem.data()}}};
            uint32_t n = 4;
            ASSERT_EQ(enc->fillComplexBuffer(IntSource::proc, &isrc, &n, &list, descs), 0);
            if (!n)
                break;
            for (uint32_t i = 0; i < n; ++i) {
                packets.descs.push_back({int64_t(packets.bytes.size()), 0, descs[i].mDataByteSize});
                packets.bytes.insert(packets.bytes.end(), mem.data() + descs[i].mStartOffset,
                                     mem.data() + descs[i].mStartOffset + descs[i].mDataByteSize);
            }
        }
        // 10000 frames make two full packets of 4096 and a last one of 1808.
        ASSERT_EQ(packets.descs.size(), 3u) << "4096-frame packets, the last one short";
        auto cookie = cookieOf(*enc);
        // libavcodec's decoder expects extradata of exactly this size.
        ASSERT_EQ(cookie.size(), 36u);
        auto ref = referenceDecode(AV_CODEC_ID_ALAC, cookie, packets, 2, 44100);
        // Just the input length: unlike AAC there are no priming frames, and the short last packet
        // is not padded.
        ASSERT_EQ(ref[0].size(), 10000u);
        size_t mismatches = 0;
        // Multiplying by 2^31 undoes the scaling of the reference decoder and puts samples of any
        // depth back at the top of 32 bits, as in the input. Both steps are exact in a double, so
        // the comparison can ask for equality.
        for (size_t i = 0; i < 10000; ++i)
            for (int c = 0; c < 2; ++c)
                mismatches += int64_t(std::llround(ref[c][i] * 2147483648.0)) != samples[2 * i + c];
        EXPECT_EQ(mismatches, 0u);

    }
}

// Each channel takes 34 bytes for 64 frames, hence 68 for stereo. With a constant size the packets
// need no descriptions, and the encoder is called without any.
TEST(AudioConverterCodecs, IMA4PacketsAreConstantSize)
{
    auto out = coded(kAudioFormatAppleIMA4, 44100, 2);
    EXPECT_EQ(out.mBytesPerPacket, 68u);
    EXPECT_EQ(out.mFramesPerPacket, 64u);
    std::unique_ptr<AudioConverter> enc, dec;
    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), out, &enc), 0);
    FloatSource src = sine(2, 6400, 44100);
    std::vector<uint8_t> all(68 * 200);
    AudioBufferList list{1, {{2, uint32_t(all.size()), all.data()}}};
    // Room for twice the packets needed, so that the end of the input sets the count: 6400 / 64 =
    // 100.
    uint32_t n = 200;
    ASSERT_EQ(enc->fillComplexBuffer(FloatSource::proc, &src, &n, &list, nullptr), 0);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 6800u);
    ASSERT_EQ(AudioConverter::create(out, floatNI(44100, 2), &dec), 0);
    Packets p;
    p.bytes.assign(all.begin(), all.begin() + 6800);
    // Packets works from descriptions, so they are rebuilt here from the constant size.
    for (int i = 0; i < 100; ++i)
        p.descs.push_back({i * 68, 0, 68});
    auto back = drainPcm(*dec, floatNI(44100, 2), Packets::proc, &p);
    std::vector<float> l(back[0].size() / 4);
    memcpy(l.data(), back[0].data(), back[0].size());
    ASSERT_EQ(l.size(), 6400u);
    // The offset is 0 because this codec adds no delay.
    EXPECT_GT(snrDb(src.ch[0], l, 0, 6000), 20.0);
}

// Checks which properties depend on an encoder: an AAC converter answers them, while one that only
// rearranges PCM refuses them.
TEST(AudioConverterCodecs, EncoderProperties)
{
    std::unique_ptr<AudioConverter> c;
    ASSERT_EQ(AudioConverter::create(floatNI(8000, 2), coded(kAudioFormatMPEG4AAC, 8000, 2), &c), 0);
    uint32_t size = 0;
    bool w;
    ASSERT_EQ(c->getPropertyInfo(kAudioConverterApplicableEncodeBitRates, &size, &w), 0);
    // The property is an array of ranges whose length is known only from the size just reported.
    std::vector<AudioValueRange> r(size / sizeof(AudioValueRange));
    ASSERT_EQ(c->getProperty(kAudioConverterApplicableEncodeBitRates, &size, r.data()), 0);
    // At 8000 Hz stereo the limit comes to 6 * 8000 * 2 = 96000.
    EXPECT_EQ(r.back().mMaximum, 96000.0) << "6 bits per sample and channel at most";
    uint32_t q = 0;
    // The size is passed by pointer and still holds that of the list above, so it is set again
    // before reading a 4-byte value.
    size = 4;
    ASSERT_EQ(c->getProperty(kAudioConverterCodecQuality, &size, &q), 0);

    ASSERT_EQ(AudioConverter::create(floatNI(44100, 2), pcm(44100, 2, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32), &c), 0);
    size = 4;
    EXPECT_EQ(c->getProperty(kAudioConverterEncodeBitRate, &size, &q), kAudioConverterErr_PropertyNotSupported);
    EXPECT_EQ(c->getProperty(kAudioConverterCodecQuality, &size, &q), kAudioConverterErr_PropertyNotSupported);
    size = 4;
    ASSERT_EQ(c->getProperty(kAudioConverterPropertyMaximumOutputPacketSize, &size, &q), 0);
    // A PCM packet is one frame, here two interleaved floats of 4 bytes.
    EXPECT_EQ(q, 8u);
}

// ---- format queries and file types

TEST(AudioFormatQueries, FormatInfoAndChannels)
{
    auto aac = coded(kAudioFormatMPEG4AAC, 44100, 2);
    EXPECT_EQ(aac.mFramesPerPacket, 1024u);
    // The byte sizes are left at zero for the query to work out.
    AudioStreamBasicDescription d{};
    d.mFormatID = kAudioFormatLinearPCM;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 24;
    d.mFormatFlags = kAudioFormatFlagIsSignedInteger;
    uint32_t size = sizeof d;
    ASSERT_EQ(audioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &d), 0);
    // 24-bit samples take 3 bytes each, 6 for the two channels. The packed flag was not set on
    // input, so the query has to add it.
    EXPECT_EQ(d.mBytesPerFrame, 6u);
    EXPECT_TRUE(d.mFormatFlags & kAudioFormatFlagIsPacked);
    d.mFormatID = plat::fourcc("QDMC");
    EXPECT_EQ(audioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &d),
              kAudioFormatUnsupportedDataFormatError);

    AudioStreamBasicDescription query{};
    query.mFormatID = kAudioFormatLinearPCM;
    uint32_t chans[16];
    size = sizeof chans;
    ASSERT_EQ(audioFormatGetProperty(kAudioFormatProperty_AvailableEncodeNumberChannels,
                                     sizeof query, &query, &size, chans), 0);
    // The call had room for 16 entries and lowered the size to what it wrote, a single one.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(chans[0], 0xFFFFFFFFu);

    uint32_t f = kAudioFormatMPEG4AAC;
    // Here the specifier is just the format's four-byte identifier, not a whole description as in
    // the query before.
    ASSERT_EQ(audioFormatGetPropertyInfo(kAudioFormatProperty_AvailableEncodeSampleRates, 4, &f, &size), 0);
    // MPEG-4 audio defines 13 sampling rates by index.
    EXPECT_EQ(size / sizeof(AudioValueRange), 13u);
    ASSERT_EQ(audioFormatGetPropertyInfo(kAudioFormatProperty_EncodeFormatIDs, 0, nullptr, &size), 0);
    std::vector<uint32_t> ids(size / 4);
    ASSERT_EQ(audioFormatGetProperty(kAudioFormatProperty_EncodeFormatIDs, 0, nullptr, &size, ids.data()), 0);
    // The comparison covers the order too, so an added or moved format has to be entered here as
    // well.
    EXPECT_EQ(ids, (std::vector<uint32_t>{kAudioFormatLinearPCM, kAudioFormatMPEG4AAC,
                                          kAudioFormatAppleLossless, kAudioFormatAppleIMA4}));
    EXPECT_EQ(audioFormatName(kAudioFormatAppleLossless), "Apple Lossless");
}

// Covers what a file type can hold, from its name and extension to its formats and their exact
// descriptions.
TEST(AudioFormatQueries, FileTypes)
{
    QString name;
    ASSERT_EQ(audioFileTypeName(kAudioFileWAVEType, &name), 0);
    EXPECT_EQ(name, "WAVE");
    // A type that the file reader can report is still refused by this table.
    EXPECT_EQ(audioFileTypeName(plat::fourcc("MooV"), &name), kAudioFileUnsupportedFileTypeError);
    QStringList ext;
    ASSERT_EQ(audioFileTypeExtensions(kAudioFileM4AType, &ext), 0);
    EXPECT_EQ(ext, QStringList{"m4a"});
    std::vector<uint32_t> formats;
    ASSERT_EQ(audioFileTypeFormats(kAudioFileAIFCType, &formats), 0);
    EXPECT_EQ(formats, (std::vector<uint32_t>{kAudioFormatLinearPCM, kAudioFormatAppleIMA4}));
    std::vector<AudioStreamBasicDescription> descs;
    ASSERT_EQ(audioFileTypeDescriptions(kAudioFileWAVEType, kAudioFormatLinearPCM, &descs), 0);
    ASSERT_FALSE(descs.empty());
    // WAVE stores its samples in little-endian order, so no description offered for it may ask for
    // the other.
    for (const auto &d : descs)
        EXPECT_FALSE(d.mFormatFlags & kAudioFormatFlagIsBigEndian);
    ASSERT_EQ(audioFileTypeDescriptions(kAudioFileCAFType, kAudioFormatAppleLossless, &descs), 0);
    // As many as the source depth flags that the lossless test goes through.
    EXPECT_EQ(descs.size(), 4u);
    // A pair of file type and format that do not go together gives an error rather than an empty
    // list with status 0.
    EXPECT_NE(audioFileTypeDescriptions(kAudioFileWAVEType, kAudioFormatMPEG4AAC, &descs), 0);
}
