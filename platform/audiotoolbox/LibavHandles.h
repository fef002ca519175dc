#pragma once
// Sole owners of FFmpeg's handles, each freed by the library's own function. Where FFmpeg
// allocates through an out-parameter (swr_alloc_set_opts2, avformat_open_input), let it fill a
// plain pointer and hand that to the owner; avformat_open_input frees its context itself when it
// fails.
#include "Libav.h"

#include <memory>

namespace plat {

struct AVInputContextCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct AVOutputContextFreer {
    void operator()(AVFormatContext *c) const { avformat_free_context(c); }
};
struct AVCodecContextFreer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct SwrContextFreer {
    void operator()(SwrContext *c) const { swr_free(&c); }
};
struct AVFrameFreer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct AVPacketFreer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
// Custom I/O: the buffer handed to avio_alloc_context (which FFmpeg may have replaced) goes too.
struct AVIOContextFreer {
    void operator()(AVIOContext *io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// A context opened for reading (avformat_open_input).
using AVInputContextRef = std::unique_ptr<AVFormatContext, AVInputContextCloser>;
// A context made for writing (avformat_alloc_output_context2); its I/O is closed by its user.
using AVOutputContextRef = std::unique_ptr<AVFormatContext, AVOutputContextFreer>;
using AVCodecContextRef = std::unique_ptr<AVCodecContext, AVCodecContextFreer>;
using SwrContextRef = std::unique_ptr<SwrContext, SwrContextFreer>;
using AVFrameRef = std::unique_ptr<AVFrame, AVFrameFreer>;
using AVPacketRef = std::unique_ptr<AVPacket, AVPacketFreer>;
using AVIOContextRef = std::unique_ptr<AVIOContext, AVIOContextFreer>;

} // namespace plat
