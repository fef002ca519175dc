// FFmpeg is opened when first called, not when the program starts: its libraries and the codec
// libraries they bring in are about eighty shared objects, whose loading and relocation cost more
// than everything else the first window needs. Each function we call forwards to the real one. The
// first call looks up every one of them at once, so that a real-time thread's first call (a
// resampler's convert, after its set-up) finds its address without loading or locking anything. A
// library or function that cannot be found ends the program, as the dynamic loader would at start.
#include "Libav.h"

#include "OnDemand.h"

namespace {

// library, return type, name, parameters, arguments
#define QV_LIBAV_FUNCTIONS(X) \
    X(Util, AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat sample_fmt, int channels, int nb_samples), (sample_fmt, channels, nb_samples)) \
    X(Util, void, av_audio_fifo_free, (AVAudioFifo *af), (af)) \
    X(Util, int, av_audio_fifo_read, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples)) \
    X(Util, void, av_audio_fifo_reset, (AVAudioFifo *af), (af)) \
    X(Util, int, av_audio_fifo_size, (AVAudioFifo *af), (af)) \
    X(Util, int, av_audio_fifo_write, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples)) \
    X(Util, int, av_channel_layout_check, (const AVChannelLayout *channel_layout), (channel_layout)) \
    X(Util, int, av_channel_layout_copy, (AVChannelLayout *dst, const AVChannelLayout *src), (dst, src)) \
    X(Util, void, av_channel_layout_default, (AVChannelLayout *ch_layout, int nb_channels), (ch_layout, nb_channels)) \
    X(Util, void, av_channel_layout_uninit, (AVChannelLayout *channel_layout), (channel_layout)) \
    X(Util, void, av_dict_free, (AVDictionary **m), (m)) \
    X(Util, AVDictionaryEntry *, av_dict_get, (const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags), (m, key, prev, flags)) \
    X(Util, int, av_dict_set, (AVDictionary **pm, const char *key, const char *value, int flags), (pm, key, value, flags)) \
    X(Util, int, av_dict_set_int, (AVDictionary **pm, const char *key, int64_t value, int flags), (pm, key, value, flags)) \
    X(Format, int, av_find_best_stream, (AVFormatContext *ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec **decoder_ret, int flags), (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags)) \
    X(Util, AVFrame *, av_frame_alloc, (), ()) \
    X(Util, void, av_frame_free, (AVFrame **frame), (frame)) \
    X(Util, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align)) \
    X(Util, int, av_frame_make_writable, (AVFrame *frame), (frame)) \
    X(Util, void, av_frame_unref, (AVFrame *frame), (frame)) \
    X(Util, void, av_free, (void *ptr), (ptr)) \
    X(Util, void, av_freep, (void *ptr), (ptr)) \
    X(Util, int, av_get_bytes_per_sample, (enum AVSampleFormat sample_fmt), (sample_fmt)) \
    X(Util, enum AVSampleFormat, av_get_planar_sample_fmt, (enum AVSampleFormat sample_fmt), (sample_fmt)) \
    X(Format, const AVOutputFormat *, av_guess_format, (const char *short_name, const char *filename, const char *mime_type), (short_name, filename, mime_type)) \
    X(Util, void, av_log_set_level, (int level), (level)) \
    X(Util, void *, av_malloc, (size_t size), (size)) \
    X(Util, void *, av_mallocz, (size_t size), (size)) \
    X(Codec, int, av_new_packet, (AVPacket *pkt, int size), (pkt, size)) \
    X(Util, int, av_opt_set, (void *obj, const char *name, const char *val, int search_flags), (obj, name, val, search_flags)) \
    X(Util, int, av_opt_set_int, (void *obj, const char *name, int64_t val, int search_flags), (obj, name, val, search_flags)) \
    X(Codec, AVPacket *, av_packet_alloc, (), ()) \
    X(Codec, void, av_packet_free, (AVPacket **pkt), (pkt)) \
    X(Codec, void, av_packet_move_ref, (AVPacket *dst, AVPacket *src), (dst, src)) \
    X(Codec, void, av_packet_unref, (AVPacket *pkt), (pkt)) \
    X(Format, int, av_probe_input_buffer2, (AVIOContext *pb, const AVInputFormat **fmt, const char *url, void *logctx, unsigned int offset, unsigned int max_probe_size), (pb, fmt, url, logctx, offset, max_probe_size)) \
    X(Format, int, av_read_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt)) \
    X(Util, int64_t, av_rescale, (int64_t a, int64_t b, int64_t c), (a, b, c)) \
    X(Util, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq)) \
    X(Util, int, av_sample_fmt_is_planar, (enum AVSampleFormat sample_fmt), (sample_fmt)) \
    X(Util, int, av_samples_alloc_array_and_samples, (uint8_t ***audio_data, int *linesize, int nb_channels, int nb_samples, enum AVSampleFormat sample_fmt, int align), (audio_data, linesize, nb_channels, nb_samples, sample_fmt, align)) \
    X(Util, int, av_samples_set_silence, (uint8_t **audio_data, int offset, int nb_samples, int nb_channels, enum AVSampleFormat sample_fmt), (audio_data, offset, nb_samples, nb_channels, sample_fmt)) \
    X(Format, int, av_seek_frame, (AVFormatContext *s, int stream_index, int64_t timestamp, int flags), (s, stream_index, timestamp, flags)) \
    X(Format, int, av_write_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt)) \
    X(Format, int, av_write_trailer, (AVFormatContext *s), (s)) \
    X(Codec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec)) \
    X(Codec, const AVCodecDescriptor *, avcodec_descriptor_get, (enum AVCodecID id), (id)) \
    X(Codec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id)) \
    X(Codec, const AVCodec *, avcodec_find_encoder, (enum AVCodecID id), (id)) \
    X(Codec, const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name)) \
    X(Codec, void, avcodec_free_context, (AVCodecContext **avctx), (avctx)) \
    X(Codec, int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options)) \
    X(Codec, int, avcodec_parameters_to_context, (AVCodecContext *codec, const AVCodecParameters *par), (codec, par)) \
    X(Codec, int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame)) \
    X(Codec, int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt)) \
    X(Codec, int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame)) \
    X(Codec, int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt)) \
    X(Format, AVFormatContext *, avformat_alloc_context, (), ()) \
    X(Format, int, avformat_alloc_output_context2, (AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename), (ctx, oformat, format_name, filename)) \
    X(Format, void, avformat_close_input, (AVFormatContext **s), (s)) \
    X(Format, int, avformat_find_stream_info, (AVFormatContext *ic, AVDictionary **options), (ic, options)) \
    X(Format, void, avformat_free_context, (AVFormatContext *s), (s)) \
    X(Format, AVStream *, avformat_new_stream, (AVFormatContext *s, const AVCodec *c), (s, c)) \
    X(Format, int, avformat_open_input, (AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options), (ps, url, fmt, options)) \
    X(Format, int, avformat_query_codec, (const AVOutputFormat *ofmt, enum AVCodecID codec_id, int std_compliance), (ofmt, codec_id, std_compliance)) \
    X(Format, int, avformat_seek_file, (AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts, int flags), (s, stream_index, min_ts, ts, max_ts, flags)) \
    X(Format, int, avformat_write_header, (AVFormatContext *s, AVDictionary **options), (s, options)) \
    X(Format, AVIOContext *, avio_alloc_context, (unsigned char *buffer, int buffer_size, int write_flag, void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size), int (*write_packet)(void *opaque, uint8_t *buf, int buf_size), int64_t (*seek)(void *opaque, int64_t offset, int whence)), (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek)) \
    X(Format, void, avio_context_free, (AVIOContext **s), (s)) \
    X(Format, void, avio_flush, (AVIOContext *s), (s)) \
    X(Format, int64_t, avio_seek, (AVIOContext *s, int64_t offset, int whence), (s, offset, whence)) \
    X(Format, int64_t, avio_size, (AVIOContext *s), (s)) \
    X(Resample, int, swr_alloc_set_opts2, (struct SwrContext **ps, AVChannelLayout *out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate, AVChannelLayout *in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset, void *log_ctx), (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx)) \
    X(Resample, int, swr_convert, (struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in, int in_count), (s, out, out_count, in, in_count)) \
    X(Resample, void, swr_free, (struct SwrContext **s), (s)) \
    X(Resample, int64_t, swr_get_delay, (struct SwrContext *s, int64_t base), (s, base)) \
    X(Resample, int, swr_get_out_samples, (struct SwrContext *s, int in_samples), (s, in_samples)) \
    X(Resample, int, swr_init, (struct SwrContext *s), (s)) \
    X(Resample, int, swr_set_matrix, (struct SwrContext *s, const double *matrix, int stride), (s, matrix, stride))

// Holds one function pointer per row of the table above, each under FFmpeg's own name for the
// function. The types come from FFmpeg's headers through decltype, not from the table's return
// type and parameter columns. The operand of decltype is not evaluated, so naming a function here
// neither calls it nor needs its address.
struct Functions {
// The leading :: makes the name mean the global function FFmpeg declares. Without it, the name
// would be looked up inside the struct first, where the same declaration is introducing a member
// called exactly that.
#define QV_MEMBER(lib, ret, name, params, args) decltype(&::name) name;
    // The row for av_free becomes decltype(&::av_free) av_free; which is a member of type void
    // (*)(void *). The library, return type, parameter and argument columns go unused in this
    // expansion.
    QV_LIBAV_FUNCTIONS(QV_MEMBER)
#undef QV_MEMBER
};

// Opens the four libraries, then fills a Functions from them row by row. It returns the pointers
// by value and drops the handles without closing the libraries, because the pointers stay in use
// for as long as the program runs. Nothing here may call one of the forwarded functions: that
// would come back into functions() while its static is still being initialised.
Functions lookUpAll()
{
    // Pairs a library's file name with its handle, so that each look-up can pass both from the one
    // variable its table row names.
    struct Library {
        const char *soname;
        // Runs when a Library is initialised with its name alone, as the four below are. Members
        // are initialised in the order they are declared, so soname must stay ahead of handle: the
        // call reads it.
        void *handle = plat::ondemand::openLibrary(soname);
    };
    // The variables must be spelled like the table's first column, because QV_LOOK_UP pastes that
    // column in as an expression: a row marked Util reads Util.handle and Util.soname. A row for a
    // further library needs a variable of its own here. Each is opened after the FFmpeg libraries
    // it builds on, avutil first and avformat last.
    const Library Util{"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)};
    const Library Resample{"libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)};
    // The major version comes from the headers this program was compiled with: were
    // LIBAVCODEC_VERSION_MAJOR 61, the name would be libavcodec.so.61. FFmpeg changes structure
    // layouts only between major versions, so opening another major could make code that reads
    // structure fields directly use the wrong offsets.
    const Library Codec{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)};
    const Library Format{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
    // The pointers are indeterminate until the expansion below assigns them. The members and the
    // assignments come from the same table, so a new row gets both and no pointer is left unset.
    Functions f;
// Uses the name column in three ways: as the member to set, as the global declaration that gives
// the pointer its type, and, through #name, as the text to look up. For av_malloc that text is
// "av_malloc", the plain symbol of a C function.
#define QV_LOOK_UP(lib, ret, name, params, args) \
    f.name = plat::ondemand::lookUp<decltype(&::name)>(lib.handle, lib.soname, #name);
    QV_LIBAV_FUNCTIONS(QV_LOOK_UP)
#undef QV_LOOK_UP
    return f;
}

// Gives the forwarders their one shared table of pointers. It is const once built, so threads can
// read it at the same time without a lock.
const Functions &functions()
{
    // A static local is initialised once, by the first thread to arrive, and others arriving
    // meanwhile wait for it to finish. Later calls only test that this is done, which is why a
    // real-time thread should not be the one to make the first call.
    static const Functions f = lookUpAll();
    return f;
}

} // namespace

// Defines a function with FFmpeg's name and C linkage, so the rest of the program calls it as if
// it were linked to FFmpeg. The row for av_frame_free becomes a body of return
// functions().av_frame_free (frame); and C++ allows such a return in a void function, so one macro
// serves every row. The compiler checks the row against the header: a different return type or
// parameter list conflicts with FFmpeg's declaration.
#define QV_FORWARD(lib, ret, name, params, args) \
    extern "C" ret name params { return functions().name args; }
// This expansion has to stand outside the unnamed namespace, where the definitions would get
// internal linkage and other source files could not link to them. Adding a function takes just a
// new row in the table, since the member, the look-up and the forwarder all follow from it.
QV_LIBAV_FUNCTIONS(QV_FORWARD)
#undef QV_FORWARD
