// The movie writer and the movie lock, checked with ffprobe.
#include "FourCC.h"
#include "OVLAudioFileWriter.h"
#include "OVLQTMovieWriter.h"
#include "QTSerializerLock.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

const AudioStreamBasicDescription kPCM16BE{44100, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
                                           4, 1, 4, 2, 16, 0};

// Null when the factory gives no writer or one of another class, which is why callers assert the
// result before using it.
std::shared_ptr<OVLQTMovieWriter> movie(const QString &path, const AudioStreamBasicDescription &format)
{
    return std::dynamic_pointer_cast<OVLQTMovieWriter>(
        OVLAudioFileWriter::initWithPath(path, plat::fourcc("MooV"), format));
}

} // namespace

TEST(OVLQTMovieWriterTest, PCMSampleGroupsAndTracks)
{
    const QString dir = plat::test::scratchDir();
    auto w = movie(dir + "/take.aif", kPCM16BE);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->file()->path(), dir + "/take.mov");
    EXPECT_EQ(w->hfsType(), plat::fourcc("MooV"));
    EXPECT_EQ(w->fileExtension(), "mov");
    // Adding a track is only accepted before the session begins. The count stays 0 until then and
    // becomes 2, the writer's own track and this one; a later call returns false.
    EXPECT_TRUE(w->addTrack());
    EXPECT_EQ(w->trackCount(), 0u); // fixed by the session
    ASSERT_EQ(w->enterThread(), 0);
    ASSERT_EQ(w->beginWritingSession(), 0);
    EXPECT_EQ(w->trackCount(), 2u);
    EXPECT_FALSE(w->addTrack());
    std::vector<uint8_t> bytes(4096, 0);
    for (int i = 0; i < 43; ++i) { // 4096 bytes of 4-byte packets: one group of 1024 samples each
        ASSERT_EQ(w->writeBytes(bytes.data(), 4096, 1024, nullptr, 0), 0);
        ASSERT_EQ(w->writeBytes(bytes.data(), 2048, 512, nullptr, 1), 0);
    }
    // The sum over both tracks: 4096 + 2048 bytes a round, 43 rounds, 264192 in all.
    EXPECT_EQ(w->amountWritten(), 43 * 6144);
    // Tracks are numbered from 0, so with two of them index 2 is the first that is refused.
    EXPECT_EQ(w->writeBytes(bytes.data(), 4, 1, nullptr, 2), kAudioParamError);
    ASSERT_EQ(w->endWritingSession(), 0);
    ASSERT_EQ(w->exitThread(), 0);
    // Each track keeps its own length: 43 x 1024 = 44032 samples in the first and 43 x 512 = 22016
    // in the second.
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels,duration_ts -of csv=p=0 '" +
                  w->file()->path().toStdString() + "'"),
              "pcm_s16be,2,44032\npcm_s16be,2,22016\n");
}

TEST(OVLQTMovieWriterTest, AppleLosslessWithCookieVariablePacketsAndTimeLimit)
{
    // Apple Lossless packets need descriptions; without them nothing is written.
    const AudioStreamBasicDescription alac{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 2, 0, 0};
    auto w = movie(plat::test::scratchDir() + "/lossless", alac);
    ASSERT_TRUE(w);
    // The writer does not keep the caller's flags as they are: 1 went in and 4 comes out.
    EXPECT_EQ(w->mediaDescription().mFormatFlags, 4u);
    const uint8_t cookie[24] = {0, 0, 16, 0, 0, 16, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
    ASSERT_EQ(w->setMagicCookie(cookie, sizeof cookie), 0);
    ASSERT_EQ(w->beginWritingSession(), 0);
    const uint8_t late[24] = {};
    EXPECT_EQ(w->setMagicCookie(late, sizeof late), 0); // too late to reach the track
    uint8_t packet[64] = {};
    // The refusal is a plain 1, and the byte count stays at 0.
    EXPECT_EQ(w->writeBytes(packet, sizeof packet, 1, nullptr, 0), 1);
    EXPECT_EQ(w->amountWritten(), 0);
    // The middle number is the packet's own frame count, and 0 means the format's 4096. So the two
    // packets last 4096 + 1000 = 5096 units, the duration ffprobe reports below, and hold 32 + 32
    // = 64 bytes.
    AudioStreamPacketDescription d[2] = {{0, 0, 32}, {32, 1000, 32}};
    EXPECT_EQ(w->writeBytes(packet, sizeof packet, 2, d, 0), 0);
    EXPECT_EQ(w->amountWritten(), 64);
    ASSERT_EQ(w->endWritingSession(), 0);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,bits_per_raw_sample,duration_ts -of csv=p=0 '" +
                  w->file()->path().toStdString() + "'"),
              "alac,5096,16\n");

    // Media time stops short of 2^31 units: the write that would reach it fails untouched.
    auto big = movie(plat::test::scratchDir() + "/long", alac);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->beginWritingSession(), 0);
    // One packet claiming 2^30 frames reaches the limit in two writes without any large data: the
    // second would end at exactly 2^31.
    AudioStreamPacketDescription longPacket{0, 1u << 30, 32};
    EXPECT_EQ(big->writeBytes(packet, 32, 1, &longPacket, 0), 0); // 2^30 units
    EXPECT_EQ(big->writeBytes(packet, 32, 1, &longPacket, 0), kOVLMovieInvalidTimeError);
    // Only the first packet's 32 bytes are counted.
    EXPECT_EQ(big->amountWritten(), 32);
}

TEST(OVLQTMovieWriterTest, SerializerLockIsSharedAndRecursive)
{
    QTSerializerLock &lock = QTSerializerLock::sharedSerializer();
    EXPECT_EQ(&lock, &QTSerializerLock::sharedSerializer());
    std::lock_guard<QTSerializerLock> outer(lock);
    std::lock_guard<QTSerializerLock> inner(lock); // the same thread takes it again
    // Needs a thread of its own, since a try from this one would succeed on a recursive lock.
    // Without std::launch::async the call could be deferred and run here, inside get().
    auto other = std::async(std::launch::async, [&] {
        const bool got = lock.try_lock();
        // If the lock were taken after all, it is given back before the thread ends, so the test
        // fails without leaving it held.
        if (got)
            lock.unlock();
        return got;
    });
    // get() waits for the other thread while both guards are still in scope, so the attempt is
    // made against a held lock.
    EXPECT_FALSE(other.get());
}
