#include "ExtAudioFile.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using plat::ExtAudioFile;

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = kRate * 3 + 123; // not a whole number of codec frames

// Left carries the frame number modulo 32768 (scrambled, so that neighbours differ widely and a
// shift by one frame shows even through a lossy codec), right its negation.
int16_t leftAt(int64_t i) { return int16_t(((i * 7919) % 32768) - 16384); }

QString makeSource(const QString &dir)
{
    const QString raw = dir + "/source.raw";
    QFile f(raw);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    std::vector<int16_t> s(size_t(kFrames) * 2);
    for (int64_t i = 0; i < kFrames; ++i) {
        s[size_t(2 * i)] = leftAt(i);
        s[size_t(2 * i + 1)] = int16_t(-leftAt(i));
    }
    f.write(reinterpret_cast<const char *>(s.data()), qint64(s.size() * 2));
    return raw;
}

bool ffmpeg(const QStringList &args)
{
    return plat::test::runTool("ffmpeg", QStringList{"-v", "error", "-y"} + args);
}

QString encode(const QString &dir, const QString &raw, const QString &name, const QStringList &codec,
               int channels = 2)
{
    const QString out = dir + "/" + name;
    QStringList args{"-f", "s16le", "-ar", QString::number(kRate), "-ac", "2", "-i", raw};
    if (channels == 1)
        args += QStringList{"-ac", "1"};
    EXPECT_TRUE(ffmpeg(args + codec + QStringList{out})) << name.toStdString();
    return out;
}

std::vector<float> readAll(ExtAudioFile &f, int channel, size_t chunk)
{
    std::vector<float> all, l(chunk), r(chunk);
    for (;;) {
        uint32_t n = uint32_t(chunk);
        AudioBufferList *list = reinterpret_cast<AudioBufferList *>(alloca(AudioBufferListSize(2)));
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, uint32_t(chunk * 4), l.data()};
        list->mBuffers[1] = {1, uint32_t(chunk * 4), r.data()};
        EXPECT_EQ(f.read(&n, list), 0);
        if (n == 0)
            break;
        const auto &src = channel == 0 ? l : r;
        all.insert(all.end(), src.begin(), src.begin() + n);
    }
    return all;
}

std::vector<float> readAt(ExtAudioFile &f, int64_t at, uint32_t count)
{
    std::vector<float> l(count), r(count);
    EXPECT_EQ(f.seek(at), 0);
    EXPECT_EQ(f.tell(), at);
    AudioBufferList *list = reinterpret_cast<AudioBufferList *>(alloca(AudioBufferListSize(2)));
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, count * 4, l.data()};
    list->mBuffers[1] = {1, count * 4, r.data()};
    uint32_t n = count;
    EXPECT_EQ(f.read(&n, list), 0);
    l.resize(n);
    return l;
}

struct Case {
    const char *name;
    QStringList codec;
    bool exact;        // decodes to the input bit for bit
    int lengthSlack;   // frames the codec may add or lose at the ends
    int channels;
};

} // namespace

TEST(ExtAudioFile, ReadsAndSeeksFrameExactlyInEveryWrittenFormat)
{
    const QString dir = plat::test::scratchDir();
    const QString raw = makeSource(dir);
    const std::vector<Case> cases = {
        {"a.wav", {"-c:a", "pcm_s16le"}, true, 0, 2},
        {"a.aiff", {"-c:a", "pcm_s16be"}, true, 0, 2},
        {"a.caf", {"-c:a", "pcm_s24le"}, true, 0, 2},
        {"a.m4a", {"-c:a", "alac", "-sample_fmt", "s16p"}, true, 0, 2},
        // Noise substitution would make decoded noise differ run to run; it is off to compare runs.
        {"b.m4a", {"-c:a", "aac", "-b:a", "192k", "-aac_pns", "0"}, false, 1024, 2},
        {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false, 1152, 2},
        {"a.mov", {"-c:a", "alac", "-sample_fmt", "s16p"}, true, 0, 2},
        {"m.wav", {"-c:a", "pcm_s16le"}, false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = encode(dir, raw, c.name, c.codec, c.channels);
        OSStatus st = -1;
        auto f = ExtAudioFile::open(path, ExtAudioFile::Tracks::First, &st);
        ASSERT_TRUE(f) << st;
        EXPECT_EQ(f->clientFormat().mSampleRate, kRate);
        const std::vector<float> left = readAll(*f, 0, 1000);
        EXPECT_NEAR(double(left.size()), double(kFrames), c.lengthSlack);
        const int64_t len = f->lengthFrames();
        EXPECT_NEAR(double(len), double(left.size()), c.lengthSlack);
        if (c.exact) {
            for (size_t i = 0; i < left.size(); i += 97)
                ASSERT_EQ(left[i], leftAt(int64_t(i)) / 32768.f) << i;
        }
        if (c.channels == 1) { // mono feeds both channels identically
            f->seek(0);
            EXPECT_EQ(readAll(*f, 1, 777), left);
        }
        // Seek anywhere, including the very start and the last frame: the frames equal those of
        // the linear read.
        for (int64_t at : {int64_t(0), int64_t(1), int64_t(1025), int64_t(44100), int64_t(kFrames / 2 + 7),
                           int64_t(left.size() - 1)}) {
            const std::vector<float> got = readAt(*f, at, 600);
            ASSERT_FALSE(got.empty()) << at;
            // Lossy decoders restarted after a seek may differ from the linear run in the last
            // bits; a frame off would differ by a large part of full scale.
            const float tolerance = c.exact ? 0.f : 1e-3f;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], left[size_t(at) + i], tolerance) << "at " << at << " + " << i;
        }
        // At the end reads deliver nothing, again and again.
        f->seek(int64_t(left.size()));
        EXPECT_TRUE(readAt(*f, int64_t(left.size()), 10).empty());
    }
}

TEST(ExtAudioFile, EveryTrackOfAMovieGetsTwoChannels)
{
    const QString dir = plat::test::scratchDir();
    const QString raw = makeSource(dir);
    const QString a = encode(dir, raw, "t1.wav", {"-c:a", "pcm_s16le"});
    const QString mov = dir + "/two.mov";
    // Second track: the same audio at half level.
    ASSERT_TRUE(ffmpeg({"-i", a, "-i", a, "-map", "0:a", "-map", "1:a", "-filter:a:1", "volume=0.5",
                        "-c:a", "pcm_s16le", mov}));
    OSStatus st = -1;
    auto f = ExtAudioFile::open(mov, ExtAudioFile::Tracks::All, &st);
    ASSERT_TRUE(f) << st;
    ASSERT_EQ(f->trackCount(), 2u);
    EXPECT_EQ(f->clientFormat().mChannelsPerFrame, 4u);
    std::vector<float> ch[4];
    for (auto &c : ch)
        c.resize(512);
    AudioBufferList *list = reinterpret_cast<AudioBufferList *>(alloca(AudioBufferListSize(4)));
    list->mNumberBuffers = 4;
    for (int i = 0; i < 4; ++i)
        list->mBuffers[i] = {1, 512 * 4, ch[i].data()};
    ASSERT_EQ(f->seek(5000), 0);
    uint32_t n = 512;
    ASSERT_EQ(f->read(&n, list), 0);
    ASSERT_EQ(n, 512u);
    for (int i = 0; i < 512; i += 31) {
        EXPECT_EQ(ch[0][size_t(i)], leftAt(5000 + i) / 32768.f);
        EXPECT_EQ(ch[1][size_t(i)], -leftAt(5000 + i) / 32768.f);
        EXPECT_NEAR(ch[2][size_t(i)], 0.5 * leftAt(5000 + i) / 32768.0, 2.0 / 32768);
    }
}

TEST(ExtAudioFile, DamagedInputsGiveStatuses)
{
    const QString dir = plat::test::scratchDir();
    OSStatus st = 0;
    EXPECT_FALSE(ExtAudioFile::open(dir + "/missing.wav", ExtAudioFile::Tracks::First, &st));
    EXPECT_NE(st, 0);
    QFile junk(dir + "/junk.wav");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, '\x5a'));
    junk.close();
    st = 0;
    EXPECT_FALSE(ExtAudioFile::open(junk.fileName(), ExtAudioFile::Tracks::First, &st));
    EXPECT_NE(st, 0);

    // A file cut short reads what is there.
    const QString raw = makeSource(dir);
    const QString wav = encode(dir, raw, "cut.wav", {"-c:a", "pcm_s16le"});
    QFile w(wav);
    ASSERT_TRUE(w.open(QIODevice::ReadWrite));
    w.resize(44 + 4 * 10000 + 2);
    w.close();
    auto f = ExtAudioFile::open(wav, ExtAudioFile::Tracks::First, &st);
    ASSERT_TRUE(f) << st;
    const auto left = readAll(*f, 0, 4096);
    EXPECT_GE(left.size(), 9900u);
    EXPECT_LE(left.size(), 10001u);
}
