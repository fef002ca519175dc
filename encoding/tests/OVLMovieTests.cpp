// The movie reader: loading in the background with its delegate messages, channel layouts,
// sample descriptions and protected sound.
#include "MainThread.h"
#include "Movie.h"
#include "OVLAudioBuffers.h"
#include "OVLMovie.h"
#include "OVLMovieDelegate.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using plat::AudioChannelLayout;

namespace {

bool ffmpeg(const QStringList &args)
{
    return plat::test::runTool("ffmpeg", QStringList{"-v", "error", "-y"} + args);
}

// A stereo tone of the given length; extra arguments choose codec and container options.
QString tone(const QString &name, double seconds, const QStringList &codec)
{
    const QString out = plat::test::scratchDir() + "/" + name;
    const QString src = QString("sine=f=440:r=44100:d=%1[a];sine=f=660:r=44100:d=%1[b];"
                                "[a][b]amerge=inputs=2").arg(seconds);
    EXPECT_TRUE(ffmpeg(QStringList{"-filter_complex", src} + codec + QStringList{out}))
        << name.toStdString();
    return out;
}

// An MP3 file without a frame count: its length is only known once it has been read through.
QString mp3WithoutFrameCount(const QString &name, double seconds)
{
    return tone(name, seconds, {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"});
}

struct Recorder : OVLMovieDelegate {
    std::vector<std::string> messages;
    bool offMainThread = false;
    void movieDidBecomePlayable(OVLMovie *m) override { note("playable", m); }
    void movieDidFinishLoading(OVLMovie *m) override { note("finished", m); }
    void note(const char *what, OVLMovie *m)
    {
        offMainThread |= !plat::isMainThread();
        messages.push_back(what);
        playableWhenTold.push_back(m->canPlay());
        lengths.push_back(m->packetCount()); // an estimate until loading has finished
    }
    std::vector<bool> playableWhenTold;
    std::vector<uint64_t> lengths;
};

// Frames a reader delivers from frame 0 to its end.
uint64_t readToEnd(OVLMovie &m)
{
    m.setLocationPackets(0);
    const uint32_t channels = m.channelCount();
    AudioBufferList *list = OVLAllocateAudioBufferList(channels, 4096 * 4);
    uint64_t total = 0;
    for (;;) {
        for (uint32_t c = 0; c < channels; ++c)
            list->mBuffers[c].mDataByteSize = 4096 * 4;
        uint32_t n = 4096;
        const OSStatus s = m.readPackets(&n, list);
        if (s == kOVLAudioEndOfStream)
            break;
        EXPECT_EQ(s, 0);
        if (s != 0)
            break;
        total += n;
    }
    OVLFreeAudioBufferList(list);
    return total;
}

} // namespace

TEST(OVLMovie, LoadingReportsPlayableThenFinishedOnTheMainThread)
{
    const QString complete = tone("complete.mov", 2, {"-c:a", "pcm_s16le"});
    const QString loading = mp3WithoutFrameCount("loading.mp3", 20);
    const QString dropped = mp3WithoutFrameCount("dropped.mp3", 20);

    Recorder completeDelegate, loadingDelegate;
    auto done = OVLMovie::initWithPath(complete);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->isLoading());
    EXPECT_TRUE(done->canPlay());
    done->setDelegate(&completeDelegate);

    OSStatus st = -1;
    auto m = OVLMovie::initWithPath(loading, &st);
    ASSERT_TRUE(m) << st;
    m->setDelegate(&loadingDelegate);
    EXPECT_TRUE(m->isLoading());
    // A reader dropped while its movie loads stops the loading and is never heard of again.
    ASSERT_TRUE(OVLMovie::initWithPath(dropped));

    ASSERT_TRUE(plat::test::runUntil([&] { return !m->isLoading(); }, 60s));
    EXPECT_EQ(loadingDelegate.messages, (std::vector<std::string>{"playable", "finished"}));
    EXPECT_EQ(loadingDelegate.playableWhenTold, (std::vector<bool>{true, true}));
    EXPECT_FALSE(loadingDelegate.offMainThread);
    // Posted before the loading reader's messages, so it would have arrived by now.
    EXPECT_TRUE(completeDelegate.messages.empty());

    // Once loaded, the length is exactly what the reader delivers.
    EXPECT_TRUE(m->canPlay());
    EXPECT_EQ(m->locationPackets(), 0u);
    EXPECT_EQ(m->packetCount(), readToEnd(*m));
    EXPECT_EQ(loadingDelegate.lengths.back(), m->packetCount());
    EXPECT_GT(loadingDelegate.lengths.front(), 0u);
    EXPECT_NEAR(m->duration(), 20.0, 0.1);
    EXPECT_EQ(m->fileAudioDescription().mSampleRate, 44100.0);
    EXPECT_EQ(m->fileBitrate(), 128000u);
    m->setDelegate(nullptr);
}

TEST(OVLMovie, AReaderStillLoadingReadsAtOnceAndKeepsItsPlace)
{
    const QString path = mp3WithoutFrameCount("early.mp3", 20);
    auto m = OVLMovie::initWithPath(path);
    ASSERT_TRUE(m);
    // Load states arrive through the main loop, which has not run yet: no main loop is needed to
    // read.
    EXPECT_TRUE(m->isLoading());
    EXPECT_TRUE(m->canPlay());
    const uint32_t kRead = 3000, kNext = 500;
    AudioBufferList *list = OVLAllocateAudioBufferList(2, kRead * 4);
    uint32_t n = kRead;
    ASSERT_EQ(m->readPackets(&n, list), 0);
    ASSERT_EQ(n, kRead);

    // Preparing again as loading goes on keeps the position: reading continues where it was.
    ASSERT_TRUE(plat::test::runUntil([&] { return !m->isLoading(); }, 60s));
    EXPECT_EQ(m->locationPackets(), uint64_t(kRead));
    for (uint32_t c = 0; c < 2; ++c)
        list->mBuffers[c].mDataByteSize = kNext * 4;
    n = kNext;
    ASSERT_EQ(m->readPackets(&n, list), 0);
    ASSERT_EQ(n, kNext);

    auto fresh = OVLMovie::initWithPath(path);
    ASSERT_TRUE(fresh);
    fresh->setLocationPackets(kRead);
    AudioBufferList *want = OVLAllocateAudioBufferList(2, kNext * 4);
    n = kNext;
    ASSERT_EQ(fresh->readPackets(&n, want), 0);
    for (uint32_t c = 0; c < 2; ++c)
        EXPECT_EQ(0, memcmp(list->mBuffers[c].mData, want->mBuffers[c].mData, kNext * 4)) << c;
    OVLFreeAudioBufferList(want);
    OVLFreeAudioBufferList(list);
}

TEST(OVLMovie, ChannelLayoutHelpers)
{
    AudioChannelLayout *layout = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(OVLMovie::createLayout(&layout, &size, 3), 0);
    EXPECT_EQ(size, 72u);
    EXPECT_EQ(layout->mChannelLayoutTag, 0u);
    EXPECT_EQ(layout->mChannelBitmap, 0u);
    EXPECT_EQ(layout->mNumberChannelDescriptions, 3u);
    EXPECT_EQ(layout->mChannelDescriptions[0].mChannelLabel, 1u);
    EXPECT_EQ(layout->mChannelDescriptions[1].mChannelLabel, 2u);
    EXPECT_EQ(layout->mChannelDescriptions[2].mChannelLabel, 0u);
    free(layout);
    EXPECT_NE(OVLMovie::createLayout(&layout, &size, 1), 0);
    EXPECT_EQ(layout, nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(OVLMovie::createStereoChannelLayout(&layout, &size), 0);
    EXPECT_EQ(size, 52u);
    EXPECT_EQ(layout->mNumberChannelDescriptions, 2u);
    free(layout);

    // Channels of a layout, by its tag.
    struct Case {
        uint32_t tag, bitmap, descriptions, size;
        OSStatus status;
        uint32_t channels;
    } cases[] = {
        {0x10000, 0x3f, 0, 12, 0, 6},    // bitmap: one channel per speaker
        {0x10000, 0, 0, 12, 0, 0},       // empty bitmap
        {0x640001, 0, 0, 12, 0, 1},      // mono
        {0, 0, 3, 72, 0, 3},             // described channel by channel
        {0, 0, 5, 72, -50, 0},           // claims more descriptions than it holds
        {0x650002, 0, 0, 12, 0, 2},      // any other tag: its low 16 bits
        {0x790006, 0, 0, 12, 0, 6},
        {0x650002, 0, 0, 8, -50, 0},     // shorter than a layout header
    };
    std::vector<uint8_t> memory(200);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.tag << " " << std::dec << c.descriptions);
        std::fill(memory.begin(), memory.end(), 0);
        auto *l = reinterpret_cast<AudioChannelLayout *>(memory.data());
        l->mChannelLayoutTag = c.tag;
        l->mChannelBitmap = c.bitmap;
        l->mNumberChannelDescriptions = c.descriptions;
        uint32_t channels = 99;
        EXPECT_EQ(OVLMovie::getNumberOfChannels(&channels, l, c.size), c.status);
        EXPECT_EQ(channels, c.channels);
    }
}

TEST(OVLMovie, TrackLayoutsAndSoundDescriptions)
{
    const QString dir = plat::test::scratchDir();
    const QString stereo = tone("st.wav", 1, {"-c:a", "pcm_s16le"});
    const QString mono = dir + "/mono.wav";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=1", "-c:a", "pcm_s16le", mono}));
    const QString two = dir + "/two.mov";
    ASSERT_TRUE(ffmpeg({"-i", stereo, "-i", mono, "-map", "0:a", "-map", "1:a", "-c:a", "pcm_s16le", two}));

    auto m = OVLMovie::initWithPath(two);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->trackCount(), 2u);
    // The stereo track is labelled as the discrete channels 0 and 1 it becomes in the extraction.
    AudioChannelLayout *layout = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(m->track(0, &layout, &size), 0);
    ASSERT_EQ(size, 52u);
    EXPECT_EQ(layout->mChannelLayoutTag, 0u);
    EXPECT_EQ(layout->mChannelDescriptions[0].mChannelLabel, 0x10000u);
    EXPECT_EQ(layout->mChannelDescriptions[1].mChannelLabel, 0x10001u);
    free(layout);
    ASSERT_EQ(m->track(1, &layout, &size), 0);
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(layout->mChannelLayoutTag, 0x640001u); // the mono track keeps its own
    // Setting a layout changes the open movie; a layout claiming more than it holds is refused.
    layout->mChannelLayoutTag = 0x650002;
    EXPECT_EQ(m->track(1, layout, size), 0);
    layout->mChannelLayoutTag = 0;
    layout->mNumberChannelDescriptions = 4;
    EXPECT_NE(m->track(1, layout, size), 0);
    free(layout);
    ASSERT_EQ(m->track(1, &layout, &size), 0);
    EXPECT_EQ(layout->mChannelLayoutTag, 0x650002u);
    free(layout);
    EXPECT_NE(m->track(2, &layout, &size), 0);
    EXPECT_EQ(layout, nullptr);
    EXPECT_EQ(size, 0u);

    // Sound descriptions: 36 bytes, big-endian, the data format after the size.
    struct Row {
        QString path;
        const char *format;
        int channels;
    } rows[] = {{two, "sowt", 2},
                {tone("d.m4a", 1, {"-c:a", "aac"}), "mp4a", 2},
                {mp3WithoutFrameCount("d.mp3", 1), ".mp3", 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path.toStdString());
        auto f = OVLMovie::initWithPath(r.path);
        ASSERT_TRUE(f);
        QByteArray d;
        EXPECT_EQ(f->getSoundDescription(&d), 0);
        ASSERT_EQ(d.size(), 36);
        EXPECT_EQ(d.mid(0, 4), QByteArray("\0\0\0\x24", 4));
        EXPECT_EQ(d.mid(4, 4), QByteArray(r.format));
        EXPECT_EQ(uint8_t(d[24]) << 8 | uint8_t(d[25]), r.channels);
        EXPECT_EQ(d.mid(32, 4), QByteArray("\xac\x44\0\0", 4)); // 44100 Hz, 16.16 fixed point
    }
}

TEST(OVLMovie, ProtectedSoundIsFoundOnTheMovieObject)
{
    EXPECT_FALSE(OVLMovie::movieIsDRMEncrypted(nullptr));
    const QString m4a = tone("p.m4a", 1, {"-c:a", "aac"});
    auto clean = plat::Movie::open(m4a);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(OVLMovie::movieIsDRMEncrypted(clean.get()));

    QFile f(m4a);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf("mp4a");
    ASSERT_GT(at, 0);
    bytes.replace(at, 4, "drms");
    f.seek(0);
    f.write(bytes);
    f.close();
    auto locked = plat::Movie::open(m4a);
    ASSERT_TRUE(locked); // the movie opens; its sound is what is protected
    EXPECT_TRUE(OVLMovie::movieIsDRMEncrypted(locked.get()));
    EXPECT_TRUE(OVLMovie::fileAtPathIsDRMEncrypted(m4a));
}

TEST(OVLMovie, PreparationKeepsThePositionAndReadsOneFrameToProveTheSound)
{
    auto m = OVLMovie::initWithPath(tone("pos.mov", 2, {"-c:a", "alac"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->locationPackets(), 0u);
    EXPECT_EQ(m->readOnePacket(), 0);
    EXPECT_EQ(m->locationPackets(), 1u);
    m->setLocationPackets(1000);
    ASSERT_EQ(m->readyMovieExtraction(), 0);
    EXPECT_EQ(m->locationPackets(), 1000u);

    // A special file is never opened (it could block for ever).
    EXPECT_FALSE(plat::Movie::open("/dev/zero"));
    EXPECT_FALSE(OVLMovie::initWithPath("/dev/zero"));
}
