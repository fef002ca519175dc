// Movies with several sound tracks, and movies on a volume that fills up, read back by ffprobe.
#include "AudioFileLavf.h"
#include "FourCC.h"
#include "MovieFile.h"

#include "TestSupport.h"

#include "Libav.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace plat;

namespace {

std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

AudioStreamBasicDescription s16be(uint32_t channels)
{
    return {44100, kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
            2 * channels, 1, 2 * channels, channels, 16, 0};
}

} // namespace

TEST(MovieFileTest, OneSoundTrackPerTrackInAnyWriteOrder)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/take.mov";
    std::unique_ptr<MovieFile> m;
    ASSERT_EQ(MovieFile::create(path, &m), 0);
    ASSERT_EQ(m->addSoundTrack(s16be(2)), 0);
    ASSERT_EQ(m->addSoundTrack(s16be(1)), 1);
    AudioStreamBasicDescription bogus{44100, plat::fourcc("xxxx"), 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(m->addSoundTrack(bogus), -1);
    ASSERT_EQ(m->beginEditing(), 0);
    EXPECT_EQ(m->addSoundTrack(s16be(2)), -1); // fixed once editing has begun
    std::vector<uint8_t> block(4096 * 4, 0x11);
    for (int i = 0; i < 10; ++i) { // half a second of stereo, interleaved with a second of mono
        ASSERT_EQ(m->addSamples(0, block.data(), 4096 * 2 * 2, 2048), 0);
        ASSERT_EQ(m->addSamples(1, block.data(), 4410 * 2, 4410), 0);
    }
    ASSERT_EQ(m->finish(), 0);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels,duration -of csv=p=0 '" + path + "'"),
              "pcm_s16be,2,0.464399\npcm_s16be,1,1.000000\n");
    EXPECT_EQ(MovieFile::create(path, &m), kAudioFileExistsError);
}

namespace {

// Apple Lossless packets of a tone from libavcodec, with the encoder's configuration.
struct Lossless {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> cookie;
};

Lossless encodeLossless(int channels)
{
    Lossless r;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    if (avcodec_open2(c, codec, nullptr) < 0)
        return r;
    r.cookie.assign(c->extradata, c->extradata + c->extradata_size);
    AVFrame *fr = av_frame_alloc();
    fr->nb_samples = c->frame_size;
    fr->format = c->sample_fmt;
    av_channel_layout_copy(&fr->ch_layout, &c->ch_layout);
    av_frame_get_buffer(fr, 0);
    AVPacket *pkt = av_packet_alloc();
    for (int64_t t = 0; t < 44100; t += fr->nb_samples) {
        av_frame_make_writable(fr);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < fr->nb_samples; ++i)
                reinterpret_cast<int16_t *>(fr->data[ch])[i] = int16_t(8000 * std::sin(0.06 * double(t + i) * (ch + 1)));
        fr->pts = t;
        avcodec_send_frame(c, fr);
        while (avcodec_receive_packet(c, pkt) == 0) {
            r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, pkt) == 0) {
        r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&c);
    return r;
}

} // namespace

TEST(MovieFileTest, AppleLosslessTracksDecode)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/lossless.mov";
    const Lossless stereo = encodeLossless(2), mono = encodeLossless(1);
    ASSERT_FALSE(stereo.packets.empty());
    std::unique_ptr<MovieFile> m;
    ASSERT_EQ(MovieFile::create(path, &m), 0);
    const AudioStreamBasicDescription two{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 2, 0, 0};
    const AudioStreamBasicDescription one{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 1, 0, 0};
    ASSERT_EQ(m->addSoundTrack(two), 0);
    ASSERT_EQ(m->addSoundTrack(one), 1);
    ASSERT_EQ(m->setMagicCookie(0, stereo.cookie.data(), uint32_t(stereo.cookie.size())), 0);
    ASSERT_EQ(m->setMagicCookie(1, mono.cookie.data(), uint32_t(mono.cookie.size())), 0);
    for (size_t i = 0; i < stereo.packets.size(); ++i) {
        ASSERT_EQ(m->addSamples(0, stereo.packets[i].data(), uint32_t(stereo.packets[i].size()), 4096), 0);
        ASSERT_EQ(m->addSamples(1, mono.packets[i].data(), uint32_t(mono.packets[i].size()), 4096), 0);
    }
    ASSERT_EQ(m->finish(), 0);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" + path + "'"),
              "alac,2\nalac,1\n");
    EXPECT_EQ(run("ffmpeg -v error -i '" + path + "' -map 0:0 -map 0:1 -f null - 2>&1"), "");
}

namespace {

// A volume of a set size for the reserve: blocks past it cannot be had.
int64_t gVolumeBytes = 0;
int reserveOnSmallVolume(int, int64_t length) { return length > gVolumeBytes ? ENOSPC : 0; }

// Writes half-second packets until the volume is full; answers how many went in.
int fillVolume(const std::string &path)
{
    std::unique_ptr<MovieFile> m;
    EXPECT_EQ(MovieFile::create(path, &m), 0);
    if (!m)
        return -1;
    EXPECT_EQ(m->addSoundTrack(s16be(2)), 0);
    EXPECT_EQ(m->beginEditing(), 0);
    const std::vector<uint8_t> block(22050 * 4, 0x11);
    int written = 0;
    OSStatus status = 0;
    while (written < 1000 && (status = m->addSamples(0, block.data(), uint32_t(block.size()), 22050)) == 0)
        ++written;
    EXPECT_EQ(status, kAudioFileDiskFullError);
    // The index of what went in still fits.
    EXPECT_EQ(m->finish(), 0);
    return written;
}

void expectPlayableFor(const std::string &path, int packets)
{
    ASSERT_GT(packets, 0);
    EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1"), "");
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.6f\n", packets * 0.5);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + path + "'"), expected);
}

} // namespace

TEST(MovieFileTest, AFullVolumeRefusesThePacketThatDoesNotFitAndTheMovieStaysPlayable)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/full.mov";
    gVolumeBytes = 2 * 1024 * 1024;
    LavfMuxer::setReserver(reserveOnSmallVolume);
    const int packets = fillVolume(path);
    LavfMuxer::setReserver(nullptr);
    expectPlayableFor(path, packets);
    EXPECT_LE(QFile(QString::fromStdString(path)).size(), gVolumeBytes);
    // Nothing is kept reserved past the end once the movie is finished.
    EXPECT_EQ(run("du -B1 --apparent-size '" + path + "' | cut -f1"), std::to_string(QFile(QString::fromStdString(path)).size()) + "\n");
}

// On a real volume that fills up (QV_SMALL_VOLUME: the folder of a 3 MiB file system of its own,
// mounted for this test by its CTest entry).
TEST(MovieFileTest, OnAFullFileSystemTheMovieKeepsItsIndex)
{
    const QString volume = qEnvironmentVariable("QV_SMALL_VOLUME");
    if (volume.isEmpty())
        GTEST_SKIP() << "no small file system given";
    const std::string path = volume.toStdString() + "/full.mov";
    expectPlayableFor(path, fillVolume(path));
    // It was the volume that ended it, with little of it unused.
    EXPECT_GT(QFile(QString::fromStdString(path)).size(), 2 * 1024 * 1024);
}
