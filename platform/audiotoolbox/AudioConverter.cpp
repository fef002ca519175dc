/*
 * Converts audio by pulling input from a caller's procedure, either between PCM layouts or between
 * PCM and a compressed format. create() checks the two formats and settles on one of three kinds,
 * which decides the path. Input, decoded first if need be, goes through a libswresample context
 * into a FIFO that already has the output's rate and channels. PCM output is read from that FIFO,
 * while an encoder takes whole frames from it and queues packets. Setters mostly drop the
 * resampler or mark a codec dirty, and the next use rebuilds it. After the input has ended, only
 * reset() lets the converter take more.
 */
#include "AudioConverter.h"
#include "FourCC.h"
#include "MediaLog.h"

#include "AudioFormat.h"
#include "AudioFormatCodecs.h"
#include "LibavHandles.h"

#include "Libav.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace plat {

namespace {

// Caps one request to the input procedure, and with it the scratch memory. The fill loops ask
// again until they have enough, so a larger demand just takes several calls.
constexpr uint32_t kMaxInputChunkFrames = 4096;
// The packet limit for decoding. With stereo Apple Lossless, at up to 32832 bytes a packet, 64
// packets already need about 2.1 MB of scratch.
constexpr uint32_t kMaxInputChunkPackets = 64;
// Falls in the middle tier of each choice made from it: a resampling filter of 32, the "twoloop"
// AAC coder and Apple Lossless compression level 1.
constexpr uint32_t kDefaultQuality = 0x40;

// Reads big-endian, the byte order of the cookie atoms. The first byte is cast because, once
// promoted to int, a value of 0x80 or more would not fit after a shift by 24.
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Writes big-endian: 36 becomes 00 00 00 24.
void wr32(uint8_t *p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }

// MSB-first bit writer for the Apple Lossless frames that the codec library cannot make.
struct BitWriter {
    // A reference, so the vector must outlive the writer.
    std::vector<uint8_t> &out;
    // Holds the n bits, at most seven between calls, that don't yet fill a byte.
    uint64_t acc = 0;
    int n = 0;
    // Appends the low `bits` bits of v, highest first, for up to 32 bits. put(1, 3) adds 001.
    void put(uint32_t v, int bits)
    {
        for (int b = bits - 1; b >= 0; --b) {
            acc = (acc << 1) | ((v >> b) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // Pads with zero bits to a byte boundary. Without it the last few bits would stay in acc and
    // never reach the vector.
    void align()
    {
        if (n)
            put(0, 8 - n);
    }
};

// The AudioSpecificConfig inside an MPEG-4 ES descriptor; empty when it is not one.
std::vector<uint8_t> ascFromESDS(const uint8_t *p, size_t size)
{
    size_t i = 0;
    // Reads a descriptor length of one to four bytes, seven bits in each, with the top bit meaning
    // that more follow. Both 22 and 80 80 80 22 (hex) give 34. It fails when the data runs out or
    // the fourth byte still asks for another.
    auto readLen = [&](size_t *len) {
        *len = 0;
        for (int k = 0; k < 4 && i < size; ++k) {
            uint8_t b = p[i++];
            *len = (*len << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
        return false;
    };
    size_t len;
    // Tag 0x03 opens the ES descriptor. After its length come a two-byte id and the flags byte,
    // hence the check for three more bytes.
    if (size < 2 || p[i++] != 0x03 || !readLen(&len) || i + 3 > size)
        return {};
    uint8_t flags = p[i + 2];
    i += 3;
    // The flags announce optional fields before the next descriptor: a two-byte id, a text with a
    // length byte in front, and another two-byte id. The text length is read from the data, so i
    // is checked first. The other skips may pass the end, which the next test catches.
    if (flags & 0x80)
        i += 2;
    if ((flags & 0x40) && i < size)
        i += 1 + p[i];
    if (flags & 0x20)
        i += 2;
    // Tag 0x04 is the decoder configuration, with 13 bytes of fixed fields before the nested
    // descriptor.
    if (i >= size || p[i++] != 0x04 || !readLen(&len) || i + 13 > size)
        return {};
    i += 13;
    // Tag 0x05 holds the wanted bytes. Its length must fit in what is left, or the copy below
    // would read past the cookie.
    if (i >= size || p[i++] != 0x05 || !readLen(&len) || i + len > size)
        return {};
    return std::vector<uint8_t>(p + i, p + i + len);
}

} // namespace

// All the converter's state. The formats, the kind and the stage's rate and channels are fixed by
// create(), while codecs, resampler and scratch buffers are made on demand and may be rebuilt
// between fills.
struct AudioConverter::Impl {
    enum Kind { Pcm, Encode, Decode };

    // Handed to the input procedure as its converter argument; the AudioConverter constructor
    // fills it in.
    AudioConverter *self = nullptr;
    Kind kind = Pcm;
    AudioStreamBasicDescription in{}, out{};
    // Each is filled only when its side is linear PCM, so inLayout means nothing for Decode and
    // outLayout nothing for Encode.
    codecs::PcmLayout inLayout, outLayout;

    // Properties.
    uint32_t primeMethod = kConverterPrimeMethod_Normal;
    // Empty means the default routing; otherwise it has exactly one entry per output channel.
    std::vector<int32_t> channelMap;
    uint32_t bitRate = 0;
    uint32_t quality = kDefaultQuality;
    uint32_t srcQuality = kDefaultQuality;
    // Kept as the caller gave it; decoderExtradata turns it into the form the codec library takes.
    std::vector<uint8_t> decoderCookie;

    // Sample stage: swr from the input (or decoder) format to the stage format, then a FIFO.
    SwrContextRef swr;
    // The input format that swr was built for, compared by setupSwr. AV_SAMPLE_FMT_NONE matches no
    // real input and so forces a rebuild.
    AVSampleFormat swrInFmt = AV_SAMPLE_FMT_NONE;
    int swrInChannels = 0;
    int swrInRate = 0;
    // The format of the FIFO's samples: the output layout's native format for PCM, or the format
    // the encoder takes.
    AVSampleFormat stageFmt = AV_SAMPLE_FMT_NONE;
    int stageChannels = 0;
    int stageRate = 0;
    // The FIFO, swrOut and inList are raw pointers owned here and freed in the destructor; the Ref
    // members look after themselves.
    AVAudioFifo *fifo = nullptr;
    uint8_t **swrOut = nullptr;
    // Capacity of swrOut in samples per channel, not in bytes.
    int swrOutCap = 0;
    // Set when the input procedure delivers nothing and reports no error. From then on it is not
    // called again until reset().
    bool inputEnded = false;
    // The encoder has been flushed as well. Packets may still be queued, so fillEncoded looks at
    // this only once the queue is empty.
    bool finished = false;

    // Memory offered to the input procedure. The procedure may point the buffers at its own data
    // instead, so the pull functions read from inList and not from here.
    std::vector<uint8_t> inScratch;
    // Shared by pullPcm and fillPcm for sample conversion. Its contents are used up within one
    // step, so nothing in it may be expected to last.
    std::vector<uint8_t> nativeScratch;
    AudioBufferList *inList = nullptr;

    // Encoder.
    AVCodecContextRef enc;
    bool encDirty = true;
    bool ownAlac = false; // 32-bit Apple Lossless: verbatim frames written here
    AVFrameRef frame;
    // Used both to feed the decoder and to receive from the encoder. One converter has only one of
    // the two, so the uses never meet.
    AVPacketRef pkt;
    // Encoded packets waiting for room. They outlive a fill call, since the caller may ask for
    // fewer packets than the encoder has ready.
    std::deque<AVPacketRef> packets;
    int frameSize = 0;
    // Counts samples, which fits the encoder's time base of one over the sample rate.
    int64_t nextPts = 0;

    // Decoder.
    AVCodecContextRef dec;
    // Starts true so that the decoder is opened on the first pull, after the caller has had the
    // chance to set a cookie.
    bool decDirty = true;
    AVFrameRef decFrame;

    ~Impl()
    {
        if (fifo)
            av_audio_fifo_free(fifo);
        freeSwrOut();
        std::free(inList);
    }

    void freeSwrOut()
    {
        // libav puts the samples of all planes in one block that starts at swrOut[0], so this
        // frees the block first and the array of plane pointers second.
        if (swrOut) {
            av_freep(&swrOut[0]);
            av_freep(&swrOut);
        }
        swrOutCap = 0;
    }

    // These two formats are the ones with packets of varying size: their output needs packet
    // descriptions, and they are the ones that offer a compression cookie.
    bool isVBROut() const
    {
        return out.mFormatID == kAudioFormatMPEG4AAC || out.mFormatID == kAudioFormatAppleLossless;
    }

    uint32_t alacBits() const { return codecs::alacBitDepth(out.mFormatFlags); }

    // ---- channel routing

    std::vector<int32_t> defaultMap(int inCh, int outCh) const
    {
        // Mono input goes to every output channel. Otherwise channels pair up by index, surplus
        // outputs stay silent and surplus inputs are dropped: one in and two out gives {0, 0}, two
        // in and four out gives {0, 1, -1, -1}.
        std::vector<int32_t> m(outCh);
        for (int j = 0; j < outCh; ++j)
            m[j] = inCh == 1 ? 0 : (j < inCh ? j : -1);
        return m;
    }

    // ---- the sample stage

    OSStatus setupStage()
    {
        if (fifo)
            return 0;
        // Needs stageFmt, which openEncoder sets for Encode, so create() calls this last. 8192 is
        // only the starting size, as av_audio_fifo_write enlarges the FIFO when needed.
        fifo = av_audio_fifo_alloc(stageFmt, stageChannels, 8192);
        return fifo ? 0 : kAudioMemFullError;
    }

    // Makes sure swr turns the given input into the stage format, keeping the present context, and
    // the samples it still holds, while the input stays the same.
    OSStatus setupSwr(AVSampleFormat inFmt, int inCh, int inRate)
    {
        if (swr && inFmt == swrInFmt && inCh == swrInChannels && inRate == swrInRate)
            return 0;
        swr.reset();
        AVChannelLayout inL, outL;
        av_channel_layout_default(&inL, inCh);
        av_channel_layout_default(&outL, stageChannels);
        SwrContext *made = nullptr;
        int err = swr_alloc_set_opts2(&made, &outL, stageFmt, stageRate, &inL, inFmt, inRate, 0,
                                      nullptr);
        av_channel_layout_uninit(&inL);
        av_channel_layout_uninit(&outL);
        swr.reset(made);
        if (err < 0)
            return kAudioConverterErr_CodecError;
        // The filter size matters only when the rate changes. The default quality 0x40 gives 32,
        // values up to 0x20 give 16 and those above 0x60 give 64.
        if (inRate != stageRate) {
            int fs = srcQuality <= 0x20 ? 16 : srcQuality <= 0x60 ? 32 : 64;
            av_opt_set_int(swr.get(), "filter_size", fs, 0);
        }
        // Mixing is set by hand so that it follows the channel map or the default routing and not
        // libswresample's own downmix. With equal channel counts and no map none is needed.
        if (!channelMap.empty() || inCh != stageChannels) {
            // One row per output channel and inCh columns. A stereo swap, map {1, 0}, gives the
            // rows 0 1 and 1 0. A row left at zero is a silent output, which is what -1 asks for.
            std::vector<double> m(size_t(stageChannels) * inCh, 0.0);
            if (!channelMap.empty()) {
                for (int j = 0; j < stageChannels && j < int(channelMap.size()); ++j)
                    if (channelMap[j] >= 0 && channelMap[j] < inCh)
                        m[size_t(j) * inCh + channelMap[j]] = 1.0;
            } else if (stageChannels == 1) {
                for (int i = 0; i < inCh; ++i)
                    m[i] = 1.0 / inCh; // a mono output is the average of the inputs
            } else {
                auto d = defaultMap(inCh, stageChannels);
                for (int j = 0; j < stageChannels; ++j)
                    if (d[j] >= 0)
                        m[size_t(j) * inCh + d[j]] = 1.0;
            }
            // libswresample accepts a matrix only before the context is initialised, so this has
            // to stay ahead of swr_init.
            if (swr_set_matrix(swr.get(), m.data(), inCh) < 0)
                return kAudioConverterErr_CodecError;
        }
        if (swr_init(swr.get()) < 0) {
            swr.reset();
            return kAudioConverterErr_CodecError;
        }
        // Noted only now, when the context is ready to use, so the early return at the top stands
        // for a finished set-up.
        swrInFmt = inFmt;
        swrInChannels = inCh;
        swrInRate = inRate;
        return 0;
    }

    OSStatus ensureSwrOut(int samples)
    {
        // Grows only. Old contents can go, because runSwr has already moved them into the FIFO.
        if (samples <= swrOutCap)
            return 0;
        freeSwrOut();
        int cap = std::max(samples, 4096);
        if (av_samples_alloc_array_and_samples(&swrOut, nullptr, stageChannels, cap, stageFmt, 0) < 0)
            return kAudioMemFullError;
        swrOutCap = cap;
        return 0;
    }

    // Converts n input samples (or flushes with in == null) into the FIFO.
    OSStatus runSwr(const uint8_t *const *inData, int n)
    {
        // With input there is a single pass. A flush repeats until the resampler gives nothing
        // more, since one call need not empty it.
        for (;;) {
            // An upper bound that includes the samples the resampler still holds from earlier
            // calls, so the output of this call fits.
            int cap = swr_get_out_samples(swr.get(), inData ? n : 0);
            if (cap <= 0 && inData)
                return 0;
            // A flush may be told zero samples; room for one is still kept so that swr_convert has
            // a valid buffer to write to.
            if (OSStatus err = ensureSwrOut(std::max(cap, 1)))
                return err;
            int got = swr_convert(swr.get(), swrOut, std::max(cap, 1), const_cast<const uint8_t **>(inData),
                                  inData ? n : 0);
            if (got < 0)
                return kAudioConverterErr_CodecError;
            if (got > 0 && av_audio_fifo_write(fifo, reinterpret_cast<void **>(swrOut), got) < got)
                return kAudioMemFullError;
            if (inData || got == 0)
                return 0;
        }
    }

    OSStatus endInput()
    {
        inputEnded = true;
        if (kind == Decode && dec) {
            // The null packet makes the decoder hand over the frames it has held back. They must
            // pass through the resampler before its own flush below, or the end of the audio would
            // be out of order.
            avcodec_send_packet(dec.get(), nullptr);
            if (OSStatus err = receiveDecoded())
                return err;
        }
        // There is no resampler when the input ended before giving any data, and then there is
        // nothing to flush.
        return swr ? runSwr(nullptr, 0) : 0;
    }

    // Sets up the list for one call of the input procedure. Counts, pointers and sizes are written
    // afresh each time because the procedure may have changed them in the last call.
    void prepareInputList(uint32_t buffers, uint32_t channelsPerBuffer, uint32_t bytesPerBuffer)
    {
        if (!inList || inList->mNumberBuffers < buffers) {
            std::free(inList);
            inList = static_cast<AudioBufferList *>(std::calloc(1, AudioBufferListSize(buffers)));
        }
        // One block is shared by all buffers, each getting its own slice. It is resized before the
        // pointers are taken, since resizing may move it.
        size_t need = size_t(buffers) * bytesPerBuffer;
        if (inScratch.size() < need)
            inScratch.resize(need);
        inList->mNumberBuffers = buffers;
        for (uint32_t b = 0; b < buffers; ++b) {
            inList->mBuffers[b].mNumberChannels = channelsPerBuffer;
            inList->mBuffers[b].mData = inScratch.data() + size_t(b) * bytesPerBuffer;
            inList->mBuffers[b].mDataByteSize = bytesPerBuffer;
        }
    }

    // PCM input: asks the procedure for up to `wanted` frames and runs them into the FIFO.
    OSStatus pullPcm(InputProc proc, void *user, uint32_t wanted)
    {
        // A request for 10000 frames becomes 4096; the caller's loop comes back for the rest. The
        // lower bound keeps a request from being empty.
        uint32_t n = std::clamp<uint32_t>(wanted, 1, kMaxInputChunkFrames);
        const codecs::PcmLayout &l = inLayout;
        // Interleaved PCM travels in one buffer with all channels, other layouts in one buffer per
        // channel.
        prepareInputList(l.buffers, l.buffers == 1 ? l.channels : 1, n * l.bytesPerFrame);
        AudioStreamPacketDescription *descs = nullptr;
        uint32_t got = n;
        OSStatus st = proc(self, &got, inList, &descs, user);
        // Nothing delivered and no error means the end of the input. With an error the input stays
        // open, so a procedure that is short of data for now can be asked again in a later fill.
        if (got == 0)
            return st ? st : endInput();
        if (inList->mNumberBuffers < l.buffers)
            return kAudioParamError;
        for (uint32_t b = 0; b < l.buffers; ++b) {
            // Trusts the smallest buffer and not the claimed count: with 4 bytes per frame and
            // 1000 bytes given, at most 250 frames are taken.
            got = std::min(got, inList->mBuffers[b].mDataByteSize / l.bytesPerFrame);
            if (!inList->mBuffers[b].mData)
                got = 0;
        }
        if (got == 0)
            return st;
        if (OSStatus err = setupSwr(l.native, int(l.channels), int(in.mSampleRate)))
            return err;
        const uint8_t *ptrs[64];
        if (l.buffers > 64)
            return kAudioParamError;
        // Bytes that one frame takes in one buffer after conversion: all channels when
        // interleaved, a single sample otherwise.
        uint32_t nativeBytes = av_get_bytes_per_sample(l.native) * (l.buffers == 1 ? l.channels : 1);
        if (!l.direct && nativeScratch.size() < size_t(got) * nativeBytes * l.buffers)
            nativeScratch.resize(size_t(got) * nativeBytes * l.buffers);
        for (uint32_t b = 0; b < l.buffers; ++b) {
            const void *src = inList->mBuffers[b].mData;
            // A direct layout already has a sample format that libswresample reads, so the
            // procedure's memory is used without a copy. Others are first converted in
            // nativeScratch, one slice per buffer.
            if (l.direct) {
                ptrs[b] = static_cast<const uint8_t *>(src);
            } else {
                uint8_t *dst = nativeScratch.data() + size_t(b) * got * nativeBytes;
                codecs::pcmToNative(l, src, dst, size_t(got) * (l.buffers == 1 ? l.channels : 1));
                ptrs[b] = dst;
            }
        }
        if (OSStatus err = runSwr(ptrs, int(got)))
            return err;
        // The status is passed on only after the data went into the FIFO, so samples that arrive
        // together with an error are kept.
        return st;
    }

    // ---- decoder

    OSStatus openDecoder()
    {
        // Starts from nothing, because a new cookie or a reset needs a fresh context. decFrame and
        // pkt are kept from one decoder to the next.
        dec.reset();
        AVCodecID id;
        switch (in.mFormatID) {
        case kAudioFormatMPEG4AAC: id = AV_CODEC_ID_AAC; break;
        case kAudioFormatAppleLossless: id = AV_CODEC_ID_ALAC; break;
        case kAudioFormatAppleIMA4: id = AV_CODEC_ID_ADPCM_IMA_QT; break;
        case kAudioFormatMPEGLayer3: id = AV_CODEC_ID_MP3; break;
        default: return kAudioConverterErr_FormatNotSupported;
        }
        const AVCodec *codec = avcodec_find_decoder(id);
        if (codec)
            dec.reset(avcodec_alloc_context3(codec));
        if (!dec)
            return kAudioConverterErr_FormatNotSupported;
        dec->sample_rate = int(in.mSampleRate);
        av_channel_layout_default(&dec->ch_layout, int(in.mChannelsPerFrame));
        // IMA4 has a constant packet of 34 bytes per channel, so 68 for stereo, and the codec
        // needs to be told this block size.
        if (id == AV_CODEC_ID_ADPCM_IMA_QT)
            dec->block_align = int(34 * in.mChannelsPerFrame);
        std::vector<uint8_t> extra = decoderExtradata();
        if (!extra.empty()) {
            // libav requires zeroed padding after the extradata and frees the block with the
            // context, so it has to come from its own allocator.
            dec->extradata = static_cast<uint8_t *>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!dec->extradata)
                return kAudioMemFullError;
            std::memcpy(dec->extradata, extra.data(), extra.size());
            dec->extradata_size = int(extra.size());
        }
        quietMediaLibraries();
        if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
            dec.reset();
            return kAudioConverterErr_FormatNotSupported;
        }
        if (!decFrame)
            decFrame.reset(av_frame_alloc());
        if (!pkt)
            pkt.reset(av_packet_alloc());
        if (!decFrame || !pkt)
            return kAudioMemFullError;
        // Cleared last, so a decoder that failed to open is tried again on the next pull.
        decDirty = false;
        return 0;
    }

    std::vector<uint8_t> decoderExtradata() const
    {
        const std::vector<uint8_t> &c = decoderCookie;
        if (c.empty())
            return {};
        if (in.mFormatID == kAudioFormatMPEG4AAC) {
            std::vector<uint8_t> asc;
            // An AAC cookie may be a whole ES descriptor or the bare configuration. The first byte
            // is only a hint: when the parse gives nothing, the cookie is passed on as it is.
            if (c[0] == 0x03)
                asc = ascFromESDS(c.data(), c.size());
            return asc.empty() ? c : asc;
        }
        if (in.mFormatID != kAudioFormatAppleLossless)
            return c;
        const uint32_t alac = plat::fourcc("alac"), frma = plat::fourcc("frma");
        size_t off = 0;
        // An Apple Lossless cookie may start with a 12-byte 'frma' atom, which is stepped over.
        // The codec wants the 36-byte 'alac' atom: 4 bytes of size, 4 of tag, 4 of version and
        // flags, and 24 of configuration.
        if (c.size() >= 12 && rd32(c.data() + 4) == frma)
            off = 12;
        if (c.size() >= off + 36 && rd32(c.data() + off + 4) == alac)
            return std::vector<uint8_t>(c.begin() + long(off), c.begin() + long(off) + 36);
        // The missing 12-byte head is put in front of the 24 bytes, which makes the 36 the codec
        // expects.
        if (c.size() >= 24) { // a bare ALACSpecificConfig
            std::vector<uint8_t> atom(12, 0);
            wr32(atom.data(), 36);
            wr32(atom.data() + 4, alac);
            atom.insert(atom.end(), c.begin(), c.begin() + 24);
            return atom;
        }
        return c;
    }

    OSStatus receiveDecoded()
    {
        for (;;) {
            int r = avcodec_receive_frame(dec.get(), decFrame.get());
            // Neither result is an error: the decoder wants another packet, or it has been
            // drained.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return kAudioConverterErr_CodecError;
            // Goes by the decoded frame and not by the declared input, as the two can differ in
            // rate or channels. The resampler is rebuilt when a frame's format changes.
            OSStatus err = setupSwr(AVSampleFormat(decFrame->format), decFrame->ch_layout.nb_channels,
                                    decFrame->sample_rate);
            if (!err)
                err = runSwr(decFrame->extended_data, decFrame->nb_samples);
            // Released before the error is looked at, so the frame is free for reuse on both
            // paths.
            av_frame_unref(decFrame.get());
            if (err)
                return err;
        }
    }

    OSStatus decodePacket(const uint8_t *data, uint32_t size)
    {
        // libav takes an empty packet as the end of the stream, so sending one would put the
        // decoder into draining mode halfway through.
        if (!size)
            return 0;
        if (av_new_packet(pkt.get(), int(size)) < 0)
            return kAudioMemFullError;
        std::memcpy(pkt->data, data, size);
        for (;;) {
            int r = avcodec_send_packet(dec.get(), pkt.get());
            // The decoder took nothing because its output is full. The frames are collected and
            // the same packet is sent again; without the retry it would be lost.
            if (r == AVERROR(EAGAIN)) {
                if (OSStatus err = receiveDecoded())
                    return err;
                continue;
            }
            av_packet_unref(pkt.get());
            // A damaged packet is skipped; the stream goes on with the next one.
            if (r < 0 && r != AVERROR_INVALIDDATA)
                return kAudioConverterErr_CodecError;
            return receiveDecoded();
        }
    }

    // Sizes the scratch for one packet. Stereo Apple Lossless gets 4096 * 2 * 4 + 64 = 32832
    // bytes, enough for 4096 frames of 32-bit samples stored uncompressed.
    uint32_t maxInputPacketSize() const
    {
        switch (in.mFormatID) {
        case kAudioFormatMPEG4AAC: return 768 * std::max<uint32_t>(in.mChannelsPerFrame, 1);
        case kAudioFormatAppleLossless:
            return 4096 * std::max<uint32_t>(in.mChannelsPerFrame, 1) * 4 + 64;
        case kAudioFormatMPEGLayer3: return 2881;
        default: return in.mBytesPerPacket;
        }
    }

    OSStatus pullPackets(InputProc proc, void *user, uint32_t wanted)
    {
        // Opening as late as this lets a cookie set after create() still reach the decoder.
        if (decDirty)
            if (OSStatus err = openDecoder())
                return err;
        uint32_t n = std::clamp<uint32_t>(wanted, 1, kMaxInputChunkPackets);
        prepareInputList(1, in.mChannelsPerFrame, n * maxInputPacketSize());
        AudioStreamPacketDescription *descs = nullptr;
        uint32_t got = n;
        OSStatus st = proc(self, &got, inList, &descs, user);
        if (got == 0)
            return st ? st : endInput();
        const auto *base = static_cast<const uint8_t *>(inList->mBuffers[0].mData);
        uint32_t size = inList->mBuffers[0].mDataByteSize;
        if (!base)
            return st;
        for (uint32_t i = 0; i < got; ++i) {
            uint64_t off, len;
            // Packet limits come from the descriptions if there are any, then from a constant
            // packet size. Without either, the buffer can only be read as one single packet.
            if (descs) {
                off = uint64_t(descs[i].mStartOffset);
                len = descs[i].mDataByteSize;
            } else if (in.mBytesPerPacket) {
                off = uint64_t(i) * in.mBytesPerPacket;
                len = in.mBytesPerPacket;
            } else if (got == 1) {
                off = 0;
                len = size;
            } else {
                return kAudioConverterErr_RequiresPacketDescriptionsError;
            }
            // Has to come before the bounds test: as an unsigned number, an offset of -4 plus a
            // length of 8 wraps round to 4 and would pass it.
            if (descs && descs[i].mStartOffset < 0)
                return kAudioConverterErr_InvalidInputSize;
            if (off + len > size)
                return kAudioConverterErr_InvalidInputSize;
            if (OSStatus err = decodePacket(base + off, uint32_t(len)))
                return err;
        }
        return st;
    }

    // ---- encoder

    OSStatus openEncoder()
    {
        // Also used to apply changed settings and by reset(). Queued packets and the time count go
        // with the old encoder, since they belong to its stream.
        enc.reset();
        frame.reset();
        packets.clear();
        nextPts = 0;
        ownAlac = false;
        int ch = int(out.mChannelsPerFrame);
        if (out.mFormatID == kAudioFormatAppleLossless && alacBits() == 32) {
            // ownAlacFrame writes one element per frame, either a single channel or a pair, so
            // more than two channels can't be expressed.
            if (ch > 2)
                return kAudioConverterErr_FormatNotSupported;
            ownAlac = true;
            stageFmt = AV_SAMPLE_FMT_S32P;
            frameSize = 4096;
        } else {
            AVCodecID id;
            AVSampleFormat fmt;
            switch (out.mFormatID) {
            case kAudioFormatMPEG4AAC: id = AV_CODEC_ID_AAC; fmt = AV_SAMPLE_FMT_FLTP; break;
            case kAudioFormatAppleLossless:
                id = AV_CODEC_ID_ALAC;
                fmt = alacBits() == 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
                break;
            case kAudioFormatAppleIMA4: id = AV_CODEC_ID_ADPCM_IMA_QT; fmt = AV_SAMPLE_FMT_S16P; break;
            default: return kAudioConverterErr_FormatNotSupported;
            }
            const AVCodec *codec = avcodec_find_encoder(id);
            if (codec)
                enc.reset(avcodec_alloc_context3(codec));
            if (!enc)
                return kAudioConverterErr_FormatNotSupported;
            enc->sample_fmt = fmt;
            enc->sample_rate = int(out.mSampleRate);
            enc->time_base = AVRational{1, enc->sample_rate};
            av_channel_layout_default(&enc->ch_layout, ch);
            // Asks the encoder to put its configuration in extradata, where the compression cookie
            // is read from.
            enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            if (id == AV_CODEC_ID_AAC) {
                enc->profile = FF_PROFILE_AAC_LOW;
                enc->bit_rate = bitRate;
                av_opt_set(enc->priv_data, "aac_coder", quality < 0x20 ? "fast" : "twoloop", 0);
            } else if (id == AV_CODEC_ID_ALAC) {
                // 20-bit sources travel as 24-bit frames: lossless for their samples.
                enc->bits_per_raw_sample = alacBits() == 16 ? 16 : 24;
                enc->compression_level = quality >= 0x60 ? 2 : 1;
            }
            quietMediaLibraries();
            if (avcodec_open2(enc.get(), codec, nullptr) < 0) {
                enc.reset();
                return kAudioConverterErr_FormatNotSupported;
            }
            stageFmt = fmt;
            // An encoder that names no frame size is fed 1024 samples at a time, as the fill loop
            // needs some fixed amount to wait for.
            frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
        }
        frame.reset(av_frame_alloc());
        if (!frame)
            return kAudioMemFullError;
        frame->format = stageFmt;
        frame->nb_samples = frameSize;
        frame->sample_rate = int(out.mSampleRate);
        av_channel_layout_default(&frame->ch_layout, ch);
        // libav works out the buffer size from the format, sample count and channel layout, so all
        // three are set beforehand.
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            return kAudioMemFullError;
        if (!pkt)
            pkt.reset(av_packet_alloc());
        if (!pkt)
            return kAudioMemFullError;
        // Cleared only when everything is in place. An open that failed while the flag was set is
        // therefore tried again on the next fill.
        encDirty = false;
        return 0;
    }

    // The cookie for frames from ownAlacFrame, laid out as the same 36-byte 'alac' atom that
    // decoderExtradata looks for.
    std::vector<uint8_t> alacConfig() const
    {
        std::vector<uint8_t> c(36, 0);
        wr32(c.data(), 36);
        wr32(c.data() + 4, plat::fourcc("alac"));
        // Skips size, tag and the four zero bytes for version and flags. Multi-byte fields are
        // big-endian. The frame length matters most, because full frames don't carry their own.
        uint8_t *p = c.data() + 12;
        wr32(p, uint32_t(frameSize));
        p[5] = 32;
        p[6] = 40;
        p[7] = 10;
        p[8] = 14;
        p[9] = uint8_t(out.mChannelsPerFrame);
        p[10] = 0;
        p[11] = 255;
        wr32(p + 12, maxOutputPacketSize());
        wr32(p + 16, 0);
        wr32(p + 20, uint32_t(out.mSampleRate));
        return c;
    }

    // One verbatim Apple Lossless frame of 32-bit samples.
    OSStatus ownAlacFrame(int n)
    {
        AVPacketRef p(av_packet_alloc());
        if (!p)
            return kAudioMemFullError;
        std::vector<uint8_t> bytes;
        // Four bytes per sample, and 16 to spare for the header, the optional length and the end
        // mark, which together take at most 58 bits.
        bytes.reserve(size_t(n) * out.mChannelsPerFrame * 4 + 16);
        BitWriter w{bytes};
        int ch = int(out.mChannelsPerFrame);
        w.put(ch == 2 ? 1 : 0, 3); // channel pair or single channel element
        w.put(0, 4);
        w.put(0, 12);
        // Only a short frame states its sample count; for a full one the decoder uses the frame
        // length from the cookie. A full stereo frame is 23 + 262144 + 3 bits, or 32772 bytes once
        // aligned, within the 32832 of maxOutputPacketSize.
        bool partial = n != frameSize;
        w.put(partial, 1);
        // "One byte shifted" lets decoders that size their buffers by it take 32-bit pairs;
        // verbatim frames ignore the value.
        w.put(1, 2);
        w.put(1, 1); // verbatim
        if (partial)
            w.put(uint32_t(n), 32);
        // The stage format is planar, one array per channel, while the frame stores the samples of
        // all channels together for each moment, hence the loop order below.
        const int32_t *const *s = reinterpret_cast<const int32_t *const *>(frame->extended_data);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < ch; ++c)
                w.put(uint32_t(s[c][i]), 32);
        w.put(7, 3); // end
        w.align();
        if (av_new_packet(p.get(), int(bytes.size())) < 0)
            return kAudioMemFullError;
        std::memcpy(p->data, bytes.data(), bytes.size());
        // fillEncoded compares this with frameSize to report a short last packet.
        p->duration = n;
        packets.push_back(std::move(p));
        return 0;
    }

    OSStatus receivePackets()
    {
        for (;;) {
            int r = avcodec_receive_packet(enc.get(), pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return kAudioConverterErr_CodecError;
            AVPacketRef p(av_packet_alloc());
            if (!p)
                return kAudioMemFullError;
            // Moves the data without copying it and leaves pkt blank for the next receive.
            av_packet_move_ref(p.get(), pkt.get());
            packets.push_back(std::move(p));
        }
    }

    // Encodes one frame from the FIFO; at the end of the input the last short frame and then
    // the encoder's own delay.
    OSStatus encodeNext()
    {
        // The caller has pulled until a whole frame is waiting or the input has ended, so a count
        // below frameSize here means the tail of the audio.
        int avail = av_audio_fifo_size(fifo);
        // With nothing left to encode, the null frame makes the encoder give up what it still
        // holds. Own Apple Lossless frames have no delay, so there it is enough to mark the end.
        if (avail == 0 && inputEnded) {
            finished = true;
            if (enc) {
                avcodec_send_frame(enc.get(), nullptr);
                return receivePackets();
            }
            return 0;
        }
        int n = std::min(avail, frameSize);
        // The last call may have left a shorter count. It must be full again before
        // av_frame_make_writable, which sizes a new buffer by it when the encoder still holds the
        // old one.
        frame->nb_samples = frameSize;
        if (av_frame_make_writable(frame.get()) < 0)
            return kAudioMemFullError;
        if (av_audio_fifo_read(fifo, reinterpret_cast<void **>(frame->extended_data), n) < n)
            return kAudioConverterErr_CodecError;
        // True for an encoder that takes neither a short last frame nor frames of varying length,
        // so it needs the tail filled up.
        bool fixedSize = enc && !(enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) &&
                         !(enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        int samples = n;
        if (n < frameSize && fixedSize) {
            // For such an encoder with 1024-sample frames, a tail of 300 gets 724 samples of
            // silence. The others are sent the 300 as they are, and their packet's duration can
            // show it.
            av_samples_set_silence(frame->extended_data, n, frameSize - n, stageChannels, stageFmt);
            samples = frameSize;
        }
        frame->nb_samples = samples;
        frame->pts = nextPts;
        nextPts += samples;
        if (ownAlac)
            return ownAlacFrame(samples);
        int r = avcodec_send_frame(enc.get(), frame.get());
        frame->nb_samples = frameSize;
        if (r < 0)
            return kAudioConverterErr_CodecError;
        return receivePackets();
    }

    // An upper bound for callers' buffers. 20-bit stereo Apple Lossless rounds up to 3 bytes per
    // sample: 4096 * 2 * 3 + 64 = 24640.
    uint32_t maxOutputPacketSize() const
    {
        uint32_t ch = std::max<uint32_t>(out.mChannelsPerFrame, 1);
        switch (out.mFormatID) {
        case kAudioFormatMPEG4AAC: return 768 * ch;
        case kAudioFormatAppleLossless: return 4096 * ch * ((alacBits() + 7) / 8) + 64;
        case kAudioFormatAppleIMA4: return 34 * ch;
        default: return out.mBytesPerPacket;
        }
    }

    // ---- fills

    OSStatus fillPcm(InputProc proc, void *user, uint32_t *ioPackets, AudioBufferList *outData)
    {
        const codecs::PcmLayout &l = outLayout;
        if (outData->mNumberBuffers < l.buffers)
            return kAudioParamError;
        uint32_t want = *ioPackets;
        for (uint32_t b = 0; b < l.buffers; ++b) {
            if (!outData->mBuffers[b].mData)
                return kAudioParamError;
            // The request shrinks to what the smallest buffer holds: 512 frames into 1024 bytes at
            // 4 bytes each become 256. For PCM a packet is one frame.
            want = std::min(want, outData->mBuffers[b].mDataByteSize / l.bytesPerFrame);
        }
        OSStatus st = 0;
        while (uint32_t(av_audio_fifo_size(fifo)) < want && !inputEnded) {
            uint32_t missing = want - uint32_t(av_audio_fifo_size(fifo));
            if (kind == Decode) {
                uint32_t fpp = std::max<uint32_t>(in.mFramesPerPacket, 1);
                // Rounds up to whole packets: 1500 missing frames at 1024 per packet ask for two.
                // The surplus waits in the FIFO for the next fill.
                st = pullPackets(proc, user, (missing + fpp - 1) / fpp);
            } else {
                // Turns missing output frames into input frames. From 44100 to 48000, 480 missing
                // give 441, and one extra allows for rounding. If the resampler holds some back,
                // the loop asks again.
                double ratio = in.mSampleRate / out.mSampleRate;
                st = pullPcm(proc, user, uint32_t(std::ceil(missing * ratio)) + 1);
            }
            // Leaves the loop but not the function: frames already in the FIFO are still
            // delivered, together with the status.
            if (st)
                break;
        }
        uint32_t n = std::min<uint32_t>(want, uint32_t(av_audio_fifo_size(fifo)));
        void *ptrs[64];
        if (l.buffers > 64)
            return kAudioParamError;
        uint32_t samplesPerBuffer = l.buffers == 1 ? l.channels : 1;
        uint32_t nativeBytes = av_get_bytes_per_sample(l.native) * samplesPerBuffer;
        if (n) {
            if (!l.direct && nativeScratch.size() < size_t(n) * nativeBytes * l.buffers)
                nativeScratch.resize(size_t(n) * nativeBytes * l.buffers);
            // Direct layouts are read from the FIFO straight into the caller's buffers. Others
            // pass through nativeScratch, which pullPcm has finished with by now.
            for (uint32_t b = 0; b < l.buffers; ++b)
                ptrs[b] = l.direct ? outData->mBuffers[b].mData
                                   : nativeScratch.data() + size_t(b) * n * nativeBytes;
            if (av_audio_fifo_read(fifo, ptrs, int(n)) < int(n))
                return kAudioConverterErr_CodecError;
            if (!l.direct)
                for (uint32_t b = 0; b < l.buffers; ++b)
                    codecs::pcmFromNative(l, ptrs[b], outData->mBuffers[b].mData,
                                          size_t(n) * samplesPerBuffer);
        }
        // Reports what was really written. Zero frames with a zero status is how the caller sees
        // the end of the stream.
        for (uint32_t b = 0; b < l.buffers; ++b)
            outData->mBuffers[b].mDataByteSize = n * l.bytesPerFrame;
        *ioPackets = n;
        return st;
    }

    OSStatus fillEncoded(InputProc proc, void *user, uint32_t *ioPackets, AudioBufferList *outData,
                         AudioStreamPacketDescription *descs)
    {
        // Packets of varying size can't be told apart in the output buffer without descriptions,
        // so this is refused before any input is used up.
        if (isVBROut() && !descs)
            return kAudioConverterErr_RequiresPacketDescriptionsError;
        uint32_t room = *ioPackets, produced = 0, bytes = 0;
        uint32_t capacity = outData->mBuffers[0].mDataByteSize;
        auto *dst = static_cast<uint8_t *>(outData->mBuffers[0].mData);
        OSStatus st = 0;
        while (produced < room) {
            // Packets already made go out first, including those left over from an earlier call.
            // New input is pulled only when the queue is empty.
            if (!packets.empty()) {
                const AVPacket *p = packets.front().get();
                uint32_t size = uint32_t(p->size);
                // A packet that doesn't fit stays queued for the next call. It is an error only if
                // not even one could be delivered; otherwise the caller just gets fewer packets
                // than asked for.
                if (bytes + size > capacity) {
                    if (produced == 0)
                        st = kAudioConverterErr_InvalidOutputSize;
                    break;
                }
                std::memcpy(dst + bytes, p->data, size);
                if (descs) {
                    descs[produced].mStartOffset = bytes;
                    // The last packet of Apple Lossless and AAC holds fewer frames of audio;
                    // saying how few keeps movie and file durations exact. Other packets hold
                    // the format's constant frame count.
                    descs[produced].mVariableFramesInPacket =
                        isVBROut() && p->duration > 0 && p->duration < frameSize
                            ? uint32_t(p->duration)
                            : 0;
                    descs[produced].mDataByteSize = size;
                }
                bytes += size;
                ++produced;
                packets.pop_front();
                continue;
            }
            if (finished)
                break;
            while (av_audio_fifo_size(fifo) < frameSize && !inputEnded) {
                double ratio = in.mSampleRate / out.mSampleRate;
                // Only the gap to one full frame is pulled. With 1024-sample frames from 44100 to
                // 48000 and an empty FIFO, that is 941 input frames plus one.
                uint32_t missing = uint32_t(frameSize - av_audio_fifo_size(fifo));
                st = pullPcm(proc, user, uint32_t(std::ceil(missing * ratio)) + 1);
                if (st)
                    break;
            }
            // Samples pulled so far stay in the FIFO, so encoding goes on from there in the next
            // call. Packets already copied are still reported along with the status.
            if (st)
                break;
            if (OSStatus err = encodeNext()) {
                st = err;
                break;
            }
        }
        outData->mBuffers[0].mDataByteSize = bytes;
        *ioPackets = produced;
        return st;
    }

    // Prepares for a new, unrelated stream. Settings such as the channel map, bit rate, qualities
    // and cookie are kept, while everything carried over from the old audio is dropped.
    OSStatus reset()
    {
        packets.clear();
        if (fifo)
            av_audio_fifo_reset(fifo);
        // The resampler holds samples from the old stream, so it is thrown away and built again on
        // the next input.
        swr.reset();
        swrInFmt = AV_SAMPLE_FMT_NONE;
        inputEnded = finished = false;
        nextPts = 0;
        // The encoder is reopened here at once, so a failure shows up as the result of the reset.
        // The decoder waits for the next pull.
        if (kind == Encode)
            return openEncoder();
        if (kind == Decode)
            decDirty = true;
        return 0;
    }

    // setProperty's checks and changes for the channel map and the encoder's bit rate.
    OSStatus setChannelMap(uint32_t size, const void *data);
    OSStatus setEncodeBitRate(uint32_t v);
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : d(std::move(impl))
{
    // The input procedure needs the public object, which doesn't exist yet while create() fills in
    // the Impl.
    d->self = this;
}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
AudioConverter::~AudioConverter() = default;

OSStatus AudioConverter::create(const AudioStreamBasicDescription &in,
                                const AudioStreamBasicDescription &out,
                                std::unique_ptr<AudioConverter> *outConverter)
{
    if (!outConverter)
        return kAudioParamError;
    // Cleared first, so the caller has no converter after a failure, whichever check it was.
    outConverter->reset();
    auto impl = std::make_unique<Impl>();
    impl->in = in;
    impl->out = out;
    // Written as !(rate > 0) so that a NaN is refused too. The limit of 64 channels matches the
    // pointer arrays in pullPcm and fillPcm.
    if (!(in.mSampleRate > 0) || !(out.mSampleRate > 0) || in.mSampleRate > 1e6 ||
        out.mSampleRate > 1e6 || !in.mChannelsPerFrame || !out.mChannelsPerFrame ||
        in.mChannelsPerFrame > 64 || out.mChannelsPerFrame > 64)
        return kAudioConverterErr_FormatNotSupported;
    bool inPcm = in.mFormatID == kAudioFormatLinearPCM, outPcm = out.mFormatID == kAudioFormatLinearPCM;
    if (inPcm && !codecs::pcmLayout(in, &impl->inLayout))
        return kAudioConverterErr_FormatNotSupported;
    if (outPcm && !codecs::pcmLayout(out, &impl->outLayout))
        return kAudioConverterErr_FormatNotSupported;
    // The stage has the output's channels and rate, so all mixing and rate conversion happens
    // before the FIFO, and its readers need to do neither.
    impl->stageChannels = int(out.mChannelsPerFrame);
    impl->stageRate = int(out.mSampleRate);
    if (inPcm && outPcm) {
        impl->kind = Impl::Pcm;
        impl->stageFmt = impl->outLayout.native;
    } else if (inPcm && codecs::canEncode(out.mFormatID)) {
        impl->kind = Impl::Encode;
        uint32_t chans[8];
        // Goes in as the room in bytes and comes back as the bytes used, so size / 4 below is the
        // number of channel counts returned.
        uint32_t size = sizeof chans;
        AudioStreamBasicDescription query = out;
        if (audioFormatGetProperty(kAudioFormatProperty_AvailableEncodeNumberChannels, sizeof query,
                                   &query, &size, chans))
            return kAudioConverterErr_FormatNotSupported;
        if (std::find(chans, chans + size / 4, out.mChannelsPerFrame) == chans + size / 4)
            return kAudioConverterErr_FormatNotSupported;
        if (out.mFormatID == kAudioFormatMPEG4AAC) {
            auto rates = codecs::aacSampleRates();
            if (std::find(rates.begin(), rates.end(), out.mSampleRate) == rates.end())
                return kAudioConverterErr_FormatNotSupported;
            if (out.mFormatFlags != 0 && out.mFormatFlags != 2)
                return kAudioConverterErr_FormatNotSupported;
            impl->bitRate = codecs::aacDefaultBitRate(out.mChannelsPerFrame, out.mSampleRate);
        }
        if (out.mFormatID == kAudioFormatAppleLossless && out.mFormatFlags > 4)
            return kAudioConverterErr_FormatNotSupported;
        // Opened now and not on the first fill, because it sets the stage format that setupStage
        // needs, and a format the encoder rejects then fails at creation.
        if (OSStatus err = impl->openEncoder())
            return err;
    } else if (outPcm && codecs::canDecode(in.mFormatID)) {
        // The decoder isn't opened yet, since its cookie can only be set once the converter
        // exists.
        impl->kind = Impl::Decode;
        impl->stageFmt = impl->outLayout.native;
        if (in.mFormatID == kAudioFormatAppleIMA4 && in.mChannelsPerFrame > 2)
            return kAudioConverterErr_FormatNotSupported;
    } else {
        return kAudioConverterErr_FormatNotSupported;
    }
    if (OSStatus err = impl->setupStage())
        return err;
    outConverter->reset(new AudioConverter(std::move(impl)));
    return 0;
}

OSStatus AudioConverter::reset()
{
    return d->reset();
}

OSStatus AudioConverter::getPropertyInfo(uint32_t property, uint32_t *outSize, bool *outWritable)
{
    uint32_t size = 0;
    bool writable = false;
    std::vector<uint8_t> buf(1 << 16);
    uint32_t io = uint32_t(buf.size());
    switch (property) {
    // getProperty has no case for this cookie, so its size is answered here from the stored bytes.
    case kAudioConverterDecompressionMagicCookie:
        if (d->kind != Impl::Decode || (d->in.mFormatID != kAudioFormatMPEG4AAC &&
                                        d->in.mFormatID != kAudioFormatAppleLossless))
            return kAudioConverterErr_PropertyNotSupported;
        size = uint32_t(d->decoderCookie.size());
        writable = true;
        break;
    default: {
        // The size is found by fetching the value into a 64 KiB buffer. This can open an encoder
        // with changed settings, as the cookie and the prime information need one.
        OSStatus err = getProperty(property, &io, buf.data());
        if (err)
            return err;
        size = io;
        // Has to agree with the properties that setProperty accepts; a new writable one must be
        // added in both places.
        writable = property == kAudioConverterPrimeMethod || property == kAudioConverterChannelMap ||
                   property == kAudioConverterEncodeBitRate || property == kAudioConverterCodecQuality ||
                   property == kAudioConverterSampleRateConverterQuality;
    }
    }
    if (outSize)
        *outSize = size;
    if (outWritable)
        *outWritable = writable;
    return 0;
}

namespace {
// ioSize is the room on entry and the size written on return. A buffer that is too small gets an
// error and no partial data.
OSStatus put(const void *src, uint32_t size, uint32_t *ioSize, void *out)
{
    if (!ioSize || !out || *ioSize < size)
        return kAudioConverterErr_BadPropertySizeError;
    std::memcpy(out, src, size);
    *ioSize = size;
    return 0;
}
template <typename T> OSStatus putValue(const T &v, uint32_t *ioSize, void *out)
{
    return put(&v, sizeof v, ioSize, out);
}
// Single allowed values are reported as ranges whose two ends are equal.
OSStatus putRanges(const std::vector<double> &values, uint32_t *ioSize, void *out)
{
    std::vector<AudioValueRange> r;
    for (double v : values)
        r.push_back({v, v});
    return put(r.data(), uint32_t(r.size() * sizeof(AudioValueRange)), ioSize, out);
}
} // namespace

OSStatus AudioConverter::getProperty(uint32_t property, uint32_t *ioSize, void *outData)
{
    Impl &i = *d;
    bool aacEncoder = i.kind == Impl::Encode && i.out.mFormatID == kAudioFormatMPEG4AAC;
    switch (property) {
    case kAudioConverterCurrentInputStreamDescription: return putValue(i.in, ioSize, outData);
    case kAudioConverterCurrentOutputStreamDescription: return putValue(i.out, ioSize, outData);
    case kAudioConverterPrimeMethod: return putValue(i.primeMethod, ioSize, outData);
    case kAudioConverterChannelMap: {
        int inCh = int(i.in.mChannelsPerFrame), outCh = int(i.out.mChannelsPerFrame);
        // Without a map of its own, the converter reports the routing that setupSwr would use by
        // default for these channel counts.
        auto m = i.channelMap.empty() ? i.defaultMap(inCh, outCh) : i.channelMap;
        return put(m.data(), uint32_t(m.size() * 4), ioSize, outData);
    }
    case kAudioConverterEncodeBitRate:
        if (!aacEncoder)
            return kAudioConverterErr_PropertyNotSupported;
        return putValue(i.bitRate, ioSize, outData);
    case kAudioConverterCodecQuality:
        if (i.kind != Impl::Encode || i.out.mFormatID == kAudioFormatAppleIMA4)
            return kAudioConverterErr_PropertyNotSupported;
        return putValue(i.quality, ioSize, outData);
    case kAudioConverterSampleRateConverterQuality: return putValue(i.srcQuality, ioSize, outData);
    case kAudioConverterCompressionMagicCookie: {
        if (i.kind != Impl::Encode || !i.isVBROut())
            return kAudioConverterErr_PropertyNotSupported;
        // Changed settings are applied first, so that the cookie describes the packets still to
        // come.
        if (i.encDirty)
            if (OSStatus err = i.openEncoder())
                return err;
        if (i.ownAlac) {
            auto c = i.alacConfig();
            return put(c.data(), uint32_t(c.size()), ioSize, outData);
        }
        return put(i.enc->extradata, uint32_t(std::max(i.enc->extradata_size, 0)), ioSize, outData);
    }
    case kAudioConverterApplicableEncodeSampleRates:
        if (i.kind != Impl::Encode)
            return kAudioConverterErr_PropertyNotSupported;
        if (i.out.mFormatID == kAudioFormatMPEG4AAC)
            return putRanges(codecs::aacSampleRates(), ioSize, outData);
        {
            // Encoders other than AAC take a continuous span of rates, so one range is enough in
            // place of a list.
            AudioValueRange r{codecs::kMinSampleRate, codecs::kMaxSampleRate};
            return putValue(r, ioSize, outData);
        }
    case kAudioConverterAvailableEncodeBitRates:
        if (!aacEncoder)
            return kAudioConverterErr_PropertyNotSupported;
        // Passes 0 for the sample rate, so this list doesn't depend on the output's rate. The
        // applicable list below is the one that setEncodeBitRate checks against.
        return putRanges(codecs::aacBitRates(i.out.mChannelsPerFrame, 0), ioSize, outData);
    case kAudioConverterApplicableEncodeBitRates:
        if (!aacEncoder)
            return kAudioConverterErr_PropertyNotSupported;
        return putRanges(codecs::aacBitRates(i.out.mChannelsPerFrame, i.out.mSampleRate), ioSize,
                         outData);
    case kAudioConverterPropertyMaximumInputPacketSize:
        return putValue(i.kind == Impl::Decode ? i.maxInputPacketSize() : i.in.mBytesPerPacket,
                        ioSize, outData);
    case kAudioConverterPropertyMaximumOutputPacketSize:
        return putValue(i.maxOutputPacketSize(), ioSize, outData);
    case kAudioConverterPropertyMinimumInputBufferSize:
        return putValue(i.kind == Impl::Decode ? i.maxInputPacketSize() : i.in.mBytesPerPacket,
                        ioSize, outData);
    case kAudioConverterPropertyMinimumOutputBufferSize:
        return putValue(i.maxOutputPacketSize(), ioSize, outData);
    case kAudioConverterPrimeInfo: {
        AudioConverterPrimeInfo prime{0, 0};
        if (i.kind == Impl::Encode) {
            if (i.encDirty)
                if (OSStatus err = i.openEncoder())
                    return err;
            // There is no codec context for own Apple Lossless frames, and those add no leading
            // frames, so the zeros stand.
            if (i.enc)
                prime.leadingFrames = uint32_t(std::max(i.enc->initial_padding, 0));
        }
        return putValue(prime, ioSize, outData);
    }
    default:
        return kAudioConverterErr_PropertyNotSupported;
    }
}

// An entry per output channel: the input channel it takes, or -1 for silence.
OSStatus AudioConverter::Impl::setChannelMap(uint32_t size, const void *data)
{
    uint32_t outCh = out.mChannelsPerFrame;
    // The map has to cover every output channel, so stereo output takes exactly 8 bytes.
    if (size != outCh * 4)
        return kAudioConverterErr_BadPropertySizeError;
    std::vector<int32_t> m(outCh);
    std::memcpy(m.data(), data, size);
    // All entries are checked before any is stored, so a refused map leaves the old routing in
    // force.
    for (int32_t c : m)
        if (c < -1 || c >= int32_t(in.mChannelsPerFrame))
            return kAudioParamError;
    channelMap = m;
    swr.reset(); // rebuilt with the new routing on the next input
    swrInFmt = AV_SAMPLE_FMT_NONE;
    return 0;
}

// One of the rates the encoder offers for the output's channels and sample rate.
OSStatus AudioConverter::Impl::setEncodeBitRate(uint32_t v)
{
    auto rates = codecs::aacBitRates(out.mChannelsPerFrame, out.mSampleRate);
    if (std::find(rates.begin(), rates.end(), double(v)) == rates.end())
        return kAudioConverterErr_UnsupportedSetting;
    // Setting the same rate again changes nothing. That matters because reopening the encoder
    // drops the packets still in its queue.
    if (v != bitRate) {
        bitRate = v;
        encDirty = true;
    }
    return 0;
}

OSStatus AudioConverter::setProperty(uint32_t property, uint32_t size, const void *data)
{
    Impl &i = *d;
    if (!data && size)
        return kAudioParamError;
    // For the settings made of one 32-bit number. Copying the bytes means the caller's data needs
    // no particular alignment.
    auto u32 = [&](uint32_t *v) {
        if (size != 4)
            return OSStatus(kAudioConverterErr_BadPropertySizeError);
        std::memcpy(v, data, 4);
        return OSStatus(0);
    };
    uint32_t v = 0;
    switch (property) {
    case kAudioConverterPrimeMethod:
        if (OSStatus err = u32(&v))
            return err;
        if (v > kConverterPrimeMethod_None)
            return kAudioParamError;
        i.primeMethod = v;
        return 0;
    case kAudioConverterChannelMap:
        return i.setChannelMap(size, data);
    case kAudioConverterEncodeBitRate:
        if (i.kind != Impl::Encode || i.out.mFormatID != kAudioFormatMPEG4AAC)
            return kAudioConverterErr_PropertyNotSupported;
        if (OSStatus err = u32(&v))
            return err;
        return i.setEncodeBitRate(v);
    case kAudioConverterCodecQuality:
        if (i.kind != Impl::Encode || i.out.mFormatID == kAudioFormatAppleIMA4)
            return kAudioConverterErr_PropertyNotSupported;
        if (OSStatus err = u32(&v))
            return err;
        // Values above the top of the scale are lowered to 0x7F and not refused.
        v = std::min<uint32_t>(v, 0x7F);
        if (v != i.quality) {
            i.quality = v;
            i.encDirty = true;
        }
        return 0;
    case kAudioConverterSampleRateConverterQuality:
        if (OSStatus err = u32(&v))
            return err;
        i.srcQuality = std::min<uint32_t>(v, 0x7F);
        // The filter size is fixed when the resampler is built, so a new quality needs a new one,
        // made on the next input.
        i.swr.reset();
        i.swrInFmt = AV_SAMPLE_FMT_NONE;
        return 0;
    case kAudioConverterDecompressionMagicCookie:
        if (i.kind != Impl::Decode || (i.in.mFormatID != kAudioFormatMPEG4AAC &&
                                       i.in.mFormatID != kAudioFormatAppleLossless))
            return kAudioConverterErr_PropertyNotSupported;
        // Copied, so the caller may free its data. It takes effect when the decoder is reopened on
        // the next pull; an empty cookie means no extradata.
        i.decoderCookie.assign(static_cast<const uint8_t *>(data),
                               static_cast<const uint8_t *>(data) + size);
        i.decDirty = true;
        return 0;
    // Known here but not changeable, so they get a different error from properties the converter
    // doesn't know at all.
    case kAudioConverterCurrentInputStreamDescription:
    case kAudioConverterCurrentOutputStreamDescription:
    case kAudioConverterCompressionMagicCookie:
    case kAudioConverterApplicableEncodeSampleRates:
    case kAudioConverterAvailableEncodeBitRates:
    case kAudioConverterApplicableEncodeBitRates:
    case kAudioConverterPropertyMaximumInputPacketSize:
    case kAudioConverterPropertyMaximumOutputPacketSize:
        return kAudioConverterErr_OperationNotSupported;
    default:
        return kAudioConverterErr_PropertyNotSupported;
    }
}

OSStatus AudioConverter::fillComplexBuffer(InputProc proc, void *userData,
                                           uint32_t *ioOutputDataPackets, AudioBufferList *outData,
                                           AudioStreamPacketDescription *outPacketDescription)
{
    if (!proc || !ioOutputDataPackets || !outData || !outData->mNumberBuffers)
        return kAudioParamError;
    Impl &i = *d;
    if (i.kind == Impl::Encode) {
        // Bit rate and quality changes only mark the encoder, so several can be set in a row at
        // the cost of a single reopening here.
        if (i.encDirty)
            if (OSStatus err = i.openEncoder())
                return err;
        return i.fillEncoded(proc, userData, ioOutputDataPackets, outData, outPacketDescription);
    }
    return i.fillPcm(proc, userData, ioOutputDataPackets, outData);
}

} // namespace plat
