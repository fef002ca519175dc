// Bad input to the readers: damaged headers, lengths a file cannot deliver, formats no device
// plays, and paths that are no audio file at all. Every fixture is made here, small, from bytes.
#include "ExtAudioFile.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFile.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr OSStatus kNotAudio = plat::kExtAudioFileError_NoAudio;
constexpr OSStatus kDamaged = plat::kExtAudioFileError_Damaged;
constexpr OSStatus kUnsupported = plat::kExtAudioFileError_Format;

void be16(QByteArray &b, uint16_t v) { b.append(char(v >> 8)).append(char(v)); }
void be32(QByteArray &b, uint32_t v) { be16(b, uint16_t(v >> 16)); be16(b, uint16_t(v)); }
void be64(QByteArray &b, uint64_t v) { be32(b, uint32_t(v >> 32)); be32(b, uint32_t(v)); }
void le16(QByteArray &b, uint16_t v) { b.append(char(v)).append(char(v >> 8)); }
void le32(QByteArray &b, uint32_t v) { le16(b, uint16_t(v)); le16(b, uint16_t(v >> 16)); }

// 16-bit frames whose samples encode their position.
QByteArray frames16(uint32_t count, int channels, bool bigEndian)
{
    QByteArray b;
    for (uint32_t i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
            (bigEndian ? be16 : le16)(b, uint16_t(int16_t(100 * i + uint32_t(c))));
    return b;
}

// A PCM WAVE file whose header claims claimedFrames and which holds `held` frames.
QByteArray wav(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t claimedFrames, uint32_t held)
{
    const uint32_t align = channels * bits / 8;
    QByteArray b("RIFF");
    le32(b, 36 + claimedFrames * align);
    b.append("WAVEfmt ");
    le32(b, 16);
    le16(b, 1);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * align);
    le16(b, uint16_t(align));
    le16(b, bits);
    b.append("data");
    le32(b, claimedFrames * align);
    return b + frames16(held, channels, false);
}

// A WAVE file with a metadata chunk before the sound that claims more bytes than the file has.
QByteArray wavWithOversizedInfo()
{
    QByteArray w = wav(44100, 1, 16, 10, 10);
    QByteArray info("LIST");
    le32(info, 0x61616161);
    info.append("INFOISFT");
    le32(info, 0x61616161);
    info.append("made here");
    return w.insert(36, info); // after the format chunk
}

// 80-bit extended number of an integer rate, as AIFF stores it.
void extended(QByteArray &b, uint32_t rate)
{
    int exp = 0;
    while (exp < 31 && (uint64_t(1) << (exp + 1)) <= rate)
        ++exp;
    be16(b, uint16_t(rate ? 16383 + exp : 0));
    be64(b, rate ? uint64_t(rate) << (63 - exp) : 0);
}

QByteArray aiff(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t claimedFrames, uint32_t held)
{
    const uint32_t dataBytes = claimedFrames * channels * 2;
    QByteArray b("FORM");
    be32(b, 4 + 26 + 16 + dataBytes);
    b.append("AIFFCOMM");
    be32(b, 18);
    be16(b, channels);
    be32(b, claimedFrames);
    be16(b, bits);
    extended(b, rate);
    b.append("SSND");
    be32(b, 8 + dataBytes);
    be32(b, 0);
    be32(b, 0);
    return b + frames16(held, channels, true);
}

// Big-endian 16-bit PCM in CAF; claimedFrames < 0 leaves the data size open (to the file's end).
QByteArray caf(double rate, uint32_t channels, int64_t claimedFrames, uint32_t held)
{
    QByteArray b("caff");
    be16(b, 1);
    be16(b, 0);
    b.append("desc");
    be64(b, 32);
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    be64(b, bits);
    b.append("lpcm");
    be32(b, 0); // big-endian integers
    be32(b, channels * 2);
    be32(b, 1);
    be32(b, channels);
    be32(b, 16);
    b.append("data");
    be64(b, claimedFrames < 0 ? ~uint64_t(0) : uint64_t(4 + claimedFrames * channels * 2));
    be32(b, 0); // edit count
    return b + frames16(held, channels, true);
}

QString put(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir + "/" + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
}

bool ffmpeg(const QStringList &args)
{
    return plat::test::runTool("ffmpeg", QStringList{"-v", "error", "-y"} + args);
}

QByteArray encoded(const QString &dir, const QString &name, const QStringList &codec)
{
    const QString path = dir + "/source-" + name;
    EXPECT_TRUE(ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=f=440:r=44100:d=2", "-ac", "2"} + codec + QStringList{path}));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// An MP3 whose Xing frame claims 2^32 - 1 frames (about 112 million seconds).
QByteArray forgedXing(const QString &dir)
{
    QByteArray b = encoded(dir, "x.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
    qsizetype at = b.indexOf("Xing");
    if (at < 0)
        at = b.indexOf("Info");
    EXPECT_GT(at, 0);
    const uint32_t flags = qFromBigEndian<uint32_t>(b.constData() + at + 4);
    EXPECT_TRUE(flags & 1); // the frame count is present
    QByteArray count;
    be32(count, 0xffffffffu);
    b.replace(at + 8, 4, count);
    return b;
}

struct Stereo {
    std::vector<float> l, r;
    AudioBufferList *list;
    explicit Stereo(uint32_t frames) : l(frames), r(frames)
    {
        list = OVLAllocateAudioBufferList(2, 0);
        list->mBuffers[0] = {1, frames * 4, l.data()};
        list->mBuffers[1] = {1, frames * 4, r.data()};
    }
    ~Stereo()
    {
        list->mBuffers[0].mData = list->mBuffers[1].mData = nullptr;
        OVLFreeAudioBufferList(list);
    }
    OSStatus read(OVLAudioFile &f, uint32_t *n)
    {
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = uint32_t(l.size() * 4);
        *n = uint32_t(l.size());
        return f.readPackets(n, list);
    }
};

// Frames delivered from the current position to the end; the end is reported as the end.
uint64_t readToEnd(OVLAudioFile &f, Stereo &s)
{
    uint64_t total = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t n = 0;
        const OSStatus st = s.read(f, &n);
        if (st == kOVLAudioEndOfStream) {
            EXPECT_EQ(n, 0u);
            return total;
        }
        EXPECT_EQ(st, 0);
        EXPECT_GT(n, 0u) << "status 0 without frames";
        if (st != 0 || n == 0)
            return total;
        total += n;
    }
    ADD_FAILURE() << "reads never end";
    return total;
}

} // namespace

TEST(OVLAudioFileBadInput, DamagedFilesAreRefusedOrDeliverWhatTheyClaim)
{
    const QString dir = plat::test::scratchDir();
    QByteArray m4a = encoded(dir, "f.m4a", {"-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart"});
    QByteArray movAtEnd = encoded(dir, "e.m4a", {"-c:a", "aac", "-b:a", "96k"});
    struct Case {
        const char *name;
        QByteArray bytes;
        OSStatus refusal;    // 0: opens
        int64_t frames;      // frames it delivers; -1: whatever reads deliver, but short of the claim
    };
    const Case cases[] = {
        {"cut.wav", wav(44100, 2, 16, 441000, 3), 0, 3},
        {"cut.aiff", aiff(44100, 2, 16, 441000, 3), 0, 3},
        {"cut.caf", caf(44100, 2, 441000, 3), 0, 3},
        {"open-ended.caf", caf(44100, 2, -1, 5), 0, 5},
        {"whole.aiff", aiff(44100, 1, 16, 7, 7), 0, 7},
        {"size0.aiff", aiff(44100, 2, 0, 441000, 30), kDamaged, 0},
        {"rate0.wav", wav(0, 2, 16, 10, 10), kDamaged, 0},
        {"channels0.wav", wav(44100, 0, 16, 10, 10), kDamaged, 0},
        {"bits0.wav", wav(44100, 2, 0, 10, 10), kDamaged, 0},
        {"oversized-info.wav", wavWithOversizedInfo(), kDamaged, 0},
        {"huge-rate.caf", caf(2147483647.0, 2, 10, 10), kUnsupported, 0},
        {"huge-rate.wav", wav(4000000, 2, 16, 10, 10), kUnsupported, 0},
        {"many-channels.wav", wav(44100, 200, 16, 10, 10), kUnsupported, 0},
        {"text.wav", QByteArray("This is a letter, not a sound.\n").repeated(40), kNotAudio, 0},
        {"empty.aiff", QByteArray(), kNotAudio, 0},
        {"xing.mp3", forgedXing(dir), 0, -1},
        {"cut.m4a", m4a.left(m4a.size() * 2 / 3), 0, -1},
        {"no-index.m4a", movAtEnd.left(movAtEnd.size() / 2), kDamaged, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = put(dir, c.name, c.bytes);
        plat::Error error;
        auto f = OVLAudioFile::initWithPath(path, 0, &error);
        if (c.refusal) {
            EXPECT_FALSE(f);
            EXPECT_EQ(error.domain, plat::kStatusErrorDomain);
            EXPECT_EQ(error.code, c.refusal) << error.localizedDescription().toStdString();
            EXPECT_TRUE(error.localizedDescription().contains(c.name)) << error.localizedDescription().toStdString();
            EXPECT_EQ(error.userInfo.value(plat::kFilePathErrorKey).toString(), path);
            continue;
        }
        ASSERT_TRUE(f) << error.localizedDescription().toStdString();
        EXPECT_TRUE(error.isNull());
        const uint64_t count = f->packetCount();
        Stereo s(4096);
        const uint64_t delivered = readToEnd(*f, s);
        // The length is what reads deliver, never what a damaged header claims.
        EXPECT_EQ(count, delivered);
        if (c.frames >= 0)
            EXPECT_EQ(delivered, uint64_t(c.frames));
        else
            EXPECT_LT(delivered, 2 * 44100u + 2048);
        EXPECT_NEAR(f->duration(), double(delivered) / 44100, 1e-9);
        // Past the end, and again at the end, reads report the end.
        for (uint64_t at : {count + 1000, count}) {
            f->setLocationPackets(at);
            uint32_t n = 1;
            EXPECT_EQ(s.read(*f, &n), kOVLAudioEndOfStream) << "at " << at;
            EXPECT_EQ(n, 0u);
        }
        if (count > 0) {
            f->setLocationPackets(count - 1);
            uint32_t n = 0;
            EXPECT_EQ(s.read(*f, &n), 0);
            EXPECT_EQ(n, 1u);
        }
        if (c.frames > 0 && std::string(c.name).find(".mp3") == std::string::npos) {
            f->setLocationPackets(0);
            uint32_t n = 0;
            ASSERT_EQ(s.read(*f, &n), 0);
            ASSERT_EQ(n, uint32_t(c.frames));
            EXPECT_EQ(s.l[uint32_t(c.frames) - 1], float(100 * (c.frames - 1)) / 32768.f); // the position code
        }
    }
}

TEST(OVLAudioFileBadInput, PathsThatAreNoReadableFileAreRefusedAtOnceWithTheReason)
{
    const QString dir = plat::test::scratchDir();
    const QString fifo = dir + "/pipe.wav";
    const QString fifoMp3 = dir + "/pipe.mp3";
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(fifoMp3).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir).mkdir("folder.aiff"));
    struct Case {
        QString path;
        OSStatus status;
    };
    const Case cases[] = {
        {fifo, plat::kExtAudioFileError_NotAFile},
        {fifoMp3, plat::kExtAudioFileError_NotAFile},
        {dir + "/folder.aiff", plat::kExtAudioFileError_NotAFile},
        {dir + "/missing.wav", plat::kExtAudioFileError_Open},
        {dir + "/missing.mp3", plat::kExtAudioFileError_Open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Opening a pipe must not wait for a writer: run it apart so a hang fails instead of stalling.
        auto opened = std::async(std::launch::async, [&] {
            plat::Error error;
            const bool ok = bool(OVLAudioFile::initWithPath(c.path, 0, &error));
            return std::make_pair(ok, error);
        });
        if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "open blocked";
            const int w = ::open(QFile::encodeName(c.path).constData(), O_WRONLY | O_NONBLOCK); // release it
            opened.wait();
            ::close(w);
        }
        const auto [ok, error] = opened.get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.code, c.status);
        EXPECT_EQ(error.userInfo.value(plat::kFilePathErrorKey).toString(), c.path);
        EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
    plat::Error error;
    EXPECT_FALSE(OVLAudioFile::initWithPath(QString(), 0, &error));
    EXPECT_FALSE(error.isNull());
}
