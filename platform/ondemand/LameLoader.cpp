// LAME (the MP3 converter), opened when the first MP3 encoder is set up.
#include "OnDemand.h"

#include <lame/lame.h>

// return type, name, parameters, arguments
#define QV_LAME_FUNCTIONS(X) \
    X(const char *, get_lame_version, (void), ()) \
    X(int, lame_close, (lame_global_flags *gfp), (gfp)) \
    X(int, lame_encode_buffer_float, (lame_global_flags *gfp, const float pcm_l[], const float pcm_r[], const int nsamples, unsigned char *mp3buf, const int mp3buf_size), (gfp, pcm_l, pcm_r, nsamples, mp3buf, mp3buf_size)) \
    X(int, lame_encode_buffer_interleaved, (lame_global_flags *gfp, short int pcm[], int num_samples, unsigned char *mp3buf, int mp3buf_size), (gfp, pcm, num_samples, mp3buf, mp3buf_size)) \
    X(int, lame_encode_flush, (lame_global_flags *gfp, unsigned char *mp3buf, int size), (gfp, mp3buf, size)) \
    X(int, lame_get_brate, (const lame_global_flags *gfp), (gfp)) \
    X(int, lame_get_encoder_delay, (const lame_global_flags *gfp), (gfp)) \
    X(lame_global_flags *, lame_init, (void), ()) \
    X(int, lame_init_params, (lame_global_flags *gfp), (gfp)) \
    X(int, lame_set_VBR, (lame_global_flags *gfp, vbr_mode mode), (gfp, mode)) \
    X(int, lame_set_VBR_max_bitrate_kbps, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_VBR_mean_bitrate_kbps, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_VBR_min_bitrate_kbps, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_VBR_quality, (lame_global_flags *gfp, float value), (gfp, value)) \
    X(int, lame_set_bWriteVbrTag, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_brate, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_in_samplerate, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_mode, (lame_global_flags *gfp, MPEG_mode mode), (gfp, mode)) \
    X(int, lame_set_num_channels, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_out_samplerate, (lame_global_flags *gfp, int value), (gfp, value)) \
    X(int, lame_set_quality, (lame_global_flags *gfp, int value), (gfp, value))

// Adding a row is all it takes to use another LAME function, as the table member, its lookup and
// the forwarder all come from the same list. A forwarder redefines a function that lame.h has
// already declared with C linkage, so a row whose return type or parameters differ from the header
// stops the build. Array parameters such as pcm_l[] are plain pointers by then and go through
// without copying samples. If lame_init is the first call, all 21 names are looked up before it
// runs, so one name missing from the installed library ends the program there, even if that
// function would never have been called.
QV_ONDEMAND_LIBRARY(QV_LAME_FUNCTIONS, QV_LIBMP3LAME_SONAME)
