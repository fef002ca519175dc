/*
 * Checks the plain reader and the movie reader against short files that ffmpeg makes for each test
 * in a scratch directory. The tests cover which reader a path gets, how positions and the end of
 * the stream behave, and which files are refused. Reads go into buffer lists whose byte sizes say
 * how much room there is, so the tests set those sizes back before they ask for a full buffer
 * again.
 */
#include "FourCC.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFile.h"
#include "OVLMovie.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

#include <vector>

namespace {

bool ffmpeg(const QStringList &args)
{
    // "-y" overwrites a file that is already there instead of asking, which would leave the test
    // waiting.
    return plat::test::runTool("ffmpeg", QStringList{"-v", "error", "-y"} + args);
}

// A 2 s tone: left 440 Hz, right 660 Hz (mono files: 440 Hz only).
QString tone(const QString &dir, const QString &name, const QStringList &codec, int channels = 2)
{
    const QString out = dir + "/" + name;
    // The two channels differ in pitch, so swapped or doubled channels can be told apart. amerge
    // joins the two mono tones into one stereo stream.
    const QString src = channels == 1 ? "sine=f=440:r=44100:d=2"
                                      : "sine=f=440:r=44100:d=2[a];sine=f=660:r=44100:d=2[b];[a][b]amerge=inputs=2";
    // A failure is recorded but the path is still returned; the caller's own assertion on opening
    // the file then ends the test.
    EXPECT_TRUE(ffmpeg(QStringList{"-filter_complex", src} + codec + QStringList{out})) << name.toStdString();
    return out;
}

// A buffer list that points into its own two vectors. It must not be copied, as both copies would
// free the same list.
struct Stereo {
    std::vector<float> l, r;
    AudioBufferList *list;
    explicit Stereo(uint32_t frames) : l(frames), r(frames)
    {
        list = OVLAllocateAudioBufferList(2, 0);
        // One channel per buffer at 4 bytes a float: 4096 frames give 16384 bytes.
        list->mBuffers[0] = {1, frames * 4, l.data()};
        list->mBuffers[1] = {1, frames * 4, r.data()};
    }
    ~Stereo()
    {
        // The memory belongs to the vectors. Clearing the pointers keeps OVLFreeAudioBufferList
        // from freeing it as well.
        list->mBuffers[0].mData = list->mBuffers[1].mData = nullptr;
        OVLFreeAudioBufferList(list);
    }
    // frames must not exceed the constructor's count, since the vectors do not grow.
    void reset(uint32_t frames)
    {
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = frames * 4;
    }
};

} // namespace

TEST(OVLAudioFile, ClassClusterChoosesTheReader)
{
    const QString dir = plat::test::scratchDir();
    const QString wav = tone(dir, "t.wav", {"-c:a", "pcm_s16le"});
    const QString mp3 = tone(dir, "t.mp3", {"-c:a", "libmp3lame"});
    // The same bytes under an upper-case extension get the other reader in the table below, so the
    // choice follows the extension as it is spelt.
    ASSERT_TRUE(QFile::copy(mp3, dir + "/T.MP3"));
    const QString mov = tone(dir, "t.mov", {"-c:a", "alac"});
    // A movie's sound under an extension the plain reader takes: the plain reader opens it.
    struct Row { QString path; bool movie; };
    for (const Row &r : {Row{wav, false}, Row{mp3, true}, Row{dir + "/T.MP3", false}, Row{mov, true}}) {
        SCOPED_TRACE(r.path.toStdString());
        auto f = OVLAudioFile::initWithPath(r.path);
        ASSERT_TRUE(f);
        EXPECT_EQ(dynamic_cast<OVLMovie *>(f.get()) != nullptr, r.movie);
        AudioStreamBasicDescription d{};
        ASSERT_EQ(f->getExtractionAudioDescription(&d), 0);
        EXPECT_EQ(d.mFormatFlags, 41u);
        EXPECT_EQ(d.mChannelsPerFrame, 2u);
        EXPECT_EQ(d.mSampleRate, 44100.0);
        // The margin leaves room for one MP3 frame of padding: 1152 / 44100 is about 0.026 s.
        EXPECT_NEAR(f->duration(), 2.0, 0.03);
        EXPECT_FALSE(f->isLoading());
        EXPECT_TRUE(f->canPlay());
    }
    EXPECT_FALSE(OVLAudioFile::initWithPath(dir + "/missing.wav"));
}

TEST(OVLAudioFile, MonoReadsAsTwoIdenticalChannelsAndTheEndRepeats)
{
    const QString dir = plat::test::scratchDir();
    auto f = OVLAudioFile::initWithPath(tone(dir, "m.wav", {"-c:a", "pcm_s16le"}, 1));
    ASSERT_TRUE(f);
    Stereo s(4096);
    uint32_t n = 4096;
    ASSERT_EQ(f->readPackets(&n, s.list), 0);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(s.l, s.r);
    // Ten frames before the end, a request for 4096 succeeds with 10. The end is reported by the
    // next read, and again by the one after it.
    f->setLocationPackets(f->packetCount() - 10);
    s.reset(4096);
    n = 4096;
    EXPECT_EQ(f->readPackets(&n, s.list), 0);
    EXPECT_EQ(n, 10u);
    for (int i = 0; i < 2; ++i) {
        s.reset(4096);
        n = 4096;
        EXPECT_EQ(f->readPackets(&n, s.list), kOVLAudioEndOfStream);
        EXPECT_EQ(n, 0u);
    }
    // size tells getProperty how many bytes the caller has room for.
    uint32_t size = 4;
    uint32_t type = 0;
    EXPECT_EQ(f->getProperty(OVLAudioFile::kPropertyFileFormat, &size, &type), 0);
    EXPECT_EQ(type, plat::fourcc("WAVE"));
    uint32_t maxPacket = 0;
    size = 4;
    EXPECT_EQ(f->getProperty(0x70737a65, &size, &maxPacket), 0); // 'psze', spelt out
    EXPECT_EQ(maxPacket, f->maxPacketSize());
    AudioStreamBasicDescription d{};
    size = 4; // too small: refused, never written past
    EXPECT_NE(f->getProperty(OVLAudioFile::kPropertyDataFormat, &size, &d), 0);
}

TEST(OVLMovie, PositionsStartAtZeroAndFollowTheRules)
{
    const QString dir = plat::test::scratchDir();
    const QString one = tone(dir, "one.wav", {"-c:a", "pcm_s16le"});
    const QString two = dir + "/two.mov";
    // Both tracks hold the same stereo sound, so the movie has four channels: 0 and 1 from the
    // first track, 2 and 3 from the second.
    ASSERT_TRUE(ffmpeg({"-i", one, "-i", one, "-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le", two}));
    OSStatus st = -1;
    auto m = OVLMovie::initWithPath(two, &st);
    ASSERT_TRUE(m) << st;
    EXPECT_EQ(m->trackCount(), 2u);
    EXPECT_EQ(m->channelCount(), 4u);
    EXPECT_EQ(m->locationPackets(), 0u); // frame 0 is not lost
    // 2 s at 44100 Hz. The tracks play side by side, so they do not add to the length.
    EXPECT_EQ(m->packetCount(), 88200u);

    auto ref = OVLAudioFile::initWithPath(one);
    ASSERT_TRUE(ref);
    Stereo a(64);
    uint32_t n = 64;
    ASSERT_EQ(ref->readPackets(&n, a.list), 0);
    std::vector<float> ch[4];
    AudioBufferList *list = OVLAllocateAudioBufferList(4, 64 * 4);
    n = 64;
    ASSERT_EQ(m->readPackets(&n, list), 0);
    ASSERT_EQ(n, 64u);
    // Buffers 0 and 2 are the left channels of the two tracks. Both must match the plain reader's
    // left channel byte for byte.
    EXPECT_EQ(0, memcmp(list->mBuffers[0].mData, a.l.data(), 64 * 4));
    EXPECT_EQ(0, memcmp(list->mBuffers[2].mData, a.l.data(), 64 * 4));

    m->setLocationPackets(88200); // beyond the last frame: ignored
    // Still where the first read of 64 frames stopped.
    EXPECT_EQ(m->locationPackets(), 64u);
    m->setLocationPackets(88200 - 5);
    for (uint32_t i = 0; i < 4; ++i)
        list->mBuffers[i].mDataByteSize = 64 * 4;
    n = 64;
    EXPECT_EQ(m->readPackets(&n, list), 0); // reaches the end: frames delivered
    EXPECT_EQ(n, 5u);
    n = 64;
    EXPECT_EQ(m->readPackets(&n, list), kOVLAudioEndOfStream);
    EXPECT_EQ(n, 0u);
    m->setLocationPackets(0); // seeking clears the finished state
    for (uint32_t i = 0; i < 4; ++i)
        list->mBuffers[i].mDataByteSize = 64 * 4;
    n = 64;
    EXPECT_EQ(m->readPackets(&n, list), 0);
    EXPECT_EQ(n, 64u);
    OVLFreeAudioBufferList(list);
}

TEST(OVLMovie, MoviesWithoutUsableSoundAreRefused)
{
    const QString dir = plat::test::scratchDir();
    const QString video = dir + "/video.mov";
    // One second of pictures without a sound track.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x64", "-c:v", "mjpeg", video}));
    OSStatus st = 0;
    EXPECT_FALSE(OVLMovie::initWithPath(video, &st));
    EXPECT_EQ(st, OVLMovie::kMovieErrorOpen);
    EXPECT_FALSE(OVLMovie::initWithPath(QString(), &st));
    EXPECT_EQ(st, OVLMovie::kMovieErrorPath);

    // Protected sound: the sample entry of an M4A file marked 'drms'.
    const QString m4a = tone(dir, "p.m4a", {"-c:a", "aac"});
    QFile f(m4a);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf("mp4a");
    ASSERT_GT(at, 0);
    // Four bytes replace four, so the sizes and offsets stored in the file stay right.
    bytes.replace(at, 4, "drms");
    // readAll left the position at the end, and writing there would append a second copy.
    f.seek(0);
    f.write(bytes);
    // Closing flushes the bytes before the readers open the file by its path.
    f.close();
    EXPECT_TRUE(OVLMovie::fileAtPathIsDRMEncrypted(m4a));
    EXPECT_FALSE(OVLMovie::initWithPath(m4a, &st));
    EXPECT_EQ(st, OVLMovie::kMovieErrorOpen);
    EXPECT_FALSE(OVLAudioFile::initWithPath(m4a));
}
