// FFmpeg handles held by their owners through a whole decode.
#include "LibavHandles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include "Libav.h"

#include <cmath>

// A WAVE file read with owned input, codec, frame, packet and resampler handles: every sample
// arrives, converted to float, and nothing has to be freed by hand on any path.
TEST(LibavHandles, OwnedHandlesDecodeAndResampleAFile)
{
    // Interleaved stereo: 4800 frames of two samples, a tenth of a second at 48 kHz.
    std::vector<int16_t> samples(2 * 4800);
    // The same 440 Hz sine goes to both channels; its peak of 10000 fits an int16_t.
    for (size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] = int16_t(10000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    const QString path = plat::test::scratchDir() + "/handles.wav";
    ASSERT_TRUE(plat::test::writeWav16(path, 48000, 2, samples));

    AVFormatContext *raw = nullptr;
    // The call allocates the context through the plain pointer and frees it itself on failure, so
    // the owner takes it only after success.
    ASSERT_EQ(avformat_open_input(&raw, path.toLocal8Bit().constData(), nullptr, nullptr), 0);
    plat::AVInputContextRef input(raw);
    ASSERT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    const AVCodecParameters *par = input->streams[0]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    ASSERT_TRUE(codec);
    plat::AVCodecContextRef decoder(avcodec_alloc_context3(codec));
    ASSERT_TRUE(decoder);
    ASSERT_EQ(avcodec_parameters_to_context(decoder.get(), par), 0);
    ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);

    // Rate and layout are the same on both sides, so only the sample format changes and no samples
    // are held back for rate conversion.
    SwrContext *swrRaw = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    ASSERT_EQ(swr_alloc_set_opts2(&swrRaw, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo,
                                  decoder->sample_fmt, 48000, 0, nullptr),
              0);
    plat::SwrContextRef swr(swrRaw);
    ASSERT_EQ(swr_init(swr.get()), 0);

    plat::AVPacketRef packet(av_packet_alloc());
    plat::AVFrameRef frame(av_frame_alloc());
    ASSERT_TRUE(packet && frame);
    std::vector<float> out;
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        // The inner loop has drained the decoder before each further packet, so sending is never
        // refused for want of room.
        ASSERT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
        // The decoder holds its own reference to what it needs, and the packet must be blank
        // before the next read fills it.
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            std::vector<float> block(size_t(frame->nb_samples) * 2);
            uint8_t *dst = reinterpret_cast<uint8_t *>(block.data());
            const int n = swr_convert(swr.get(), &dst, frame->nb_samples,
                                      const_cast<const uint8_t **>(frame->extended_data),
                                      frame->nb_samples);
            ASSERT_GE(n, 0);
            // swr_convert counts samples per channel, so n of them are 2 * n floats.
            out.insert(out.end(), block.begin(), block.begin() + 2 * n);
        }
    }
    // All 9600 samples must arrive although the decoder is never flushed.
    ASSERT_EQ(out.size(), samples.size());
    // The odd step alternates between the channels and checks ten samples, from 0 to 8973. The
    // tolerance is about three 16-bit steps of 1/32768.
    for (size_t i = 0; i < out.size(); i += 997)
        EXPECT_NEAR(out[i], samples[i] / 32768.0f, 1e-4) << i;
}
