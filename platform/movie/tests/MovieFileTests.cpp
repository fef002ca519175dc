// Movies with several sound tracks, read back by ffprobe.
#include "MovieFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <string>
#include <vector>

using namespace plat;

namespace {

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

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
    AudioStreamBasicDescription bogus{44100, 0x78787878, 0, 0, 0, 0, 2, 0, 0};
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
