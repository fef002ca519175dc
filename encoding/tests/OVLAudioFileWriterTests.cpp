// The audio file writer: names and types, refusal of existing files, the MP3 Xing frame, tags,
// and tag failures, checked with ffprobe, lame and TagLib.
#include "AudioFileMP4Boxes.h"
#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "FileManagerAdditions.h"
#include "OVLAudioFileWriter.h"
#include "OVLQTMovieWriter.h"

#include "FileSyncJournal.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Libav.h"
#include <lame/lame.h>

#include <id3v2tag.h>
#include <mpegfile.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Drives the audio file writer from first call to finished file and judges the result from
// outside. Helpers encode tones with LAME and libavcodec into packets; a test hands these to a
// writer between beginWritingSession and endWritingSession, then reads the file back as bytes,
// through command-line tools or with TagLib. Tags are set before the session begins, and a failing
// tag pass shows in the status of endWritingSession, so that status and the files left in the
// folder are checked together.
std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

using plat::test::probeDuration;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The offsets in descs count from the start of data, and the frames lie back to back without gaps.
// writeMP3 relies on this when it passes several frames as one run of bytes.
struct Packets {
    std::vector<uint8_t> data;
    std::vector<AudioStreamPacketDescription> descs;
};

// MPEG-1 Layer III frames of a tone from LAME (no tag frame of its own), cut at frame headers.
Packets lameFrames(double seconds, bool vbr)
{
    lame_global_flags *gf = lame_init();
    lame_set_in_samplerate(gf, 44100);
    lame_set_num_channels(gf, 2);
    // With its own tag on, LAME would put an extra non-audio frame first, and the size and byte
    // comparisons against the writer's file would no longer hold.
    lame_set_bWriteVbrTag(gf, 0);
    if (vbr) {
        lame_set_VBR(gf, vbr_default);
        lame_set_VBR_quality(gf, 2);
    } else {
        lame_set_brate(gf, 128);
    }
    lame_init_params(gf);
    const int frames = int(44100 * seconds);
    // Interleaved stereo with the same value in both channels. The two partials peak at 8000 +
    // 3000 = 11000 at most, well inside the range of a short.
    std::vector<short> pcm(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) // a tone with a rising partial, so bit rates vary
        pcm[size_t(2 * i)] = pcm[size_t(2 * i + 1)] =
            short(8000 * std::sin(2 * M_PI * 440 * i / 44100.0) + 3000 * std::sin(2 * M_PI * (200 + i / 20.0) * i / 44100.0));
    // LAME's worst case is 1.25 bytes per sample plus 7200, doubled here. Half a second is 22050
    // samples, so 34762 bytes become 69524.
    std::vector<uint8_t> out(size_t(1.25 * frames + 7200) * 2);
    int n = lame_encode_buffer_interleaved(gf, pcm.data(), frames, out.data(), int(out.size()));
    // LAME holds samples back until it can fill frames. The flush appends the last ones behind the
    // n bytes already there, with only the remaining room offered.
    n += lame_encode_flush(gf, out.data() + n, int(out.size()) - n);
    lame_close(gf);
    out.resize(size_t(n));
    Packets p;
    p.data = out;
    // A header takes four bytes, so the walk needs that many left. It ends at a length of zero or
    // at a frame that would run past the data. At 128 kbit/s a frame is 144 * 128000 / 44100 = 417
    // bytes, or 418 with padding.
    for (size_t at = 0; at + 4 <= out.size();) {
        MP3FrameHeader h;
        h.parse(out.data() + at);
        const uint32_t len = h.frameLength();
        if (!len || at + len > out.size())
            break;
        // The zero in the middle says the packet has no frame count of its own: each one holds the
        // 1152 frames given by mp3Format.
        p.descs.push_back({int64_t(at), 0, len});
        at += len;
    }
    return p;
}

// The mode travels in the format flags. The tests expect a Xing frame with 2 and 3 and none with
// 0. Bytes per packet are 0 because the frames differ in size.
AudioStreamBasicDescription mp3Format(uint32_t mode)
{
    return {44100, kAudioFormatMPEGLayer3, mode, 0, 1152, 0, 2, 0, 0};
}

// Ten frames per call, as the MP3 encoder hands them over.
OSStatus writeMP3(OVLAudioFileWriting &w, const Packets &p)
{
    // With 23 frames the calls carry 10, 10 and 3.
    for (size_t first = 0; first < p.descs.size(); first += 10) {
        const size_t count = std::min<size_t>(10, p.descs.size() - first);
        const int64_t base = p.descs[first].mStartOffset;
        // A copy, because the offsets are changed below and the caller's packets must stay usable
        // for later comparisons.
        std::vector<AudioStreamPacketDescription> d(p.descs.begin() + long(first), p.descs.begin() + long(first + count));
        uint32_t size = 0;
        // Each call passes a pointer to its first frame, so offsets must count from there: frames
        // at 4170 and 4588 become 0 and 418. The sizes add up to the byte count because the frames
        // are contiguous.
        for (auto &x : d) {
            x.mStartOffset -= base;
            size += x.mDataByteSize;
        }
        if (OSStatus s = w.writeBytes(p.data.data() + base, size, uint32_t(count), d.data(), 0))
            return s;
    }
    return 0;
}

// One encoded packet per element, and the encoder's setup data as the cookie that writeM4A hands
// over before the session begins.
struct AAC {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> cookie;
};

AAC aacPackets()
{
    AAC r;
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, 2);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 128000;
    avcodec_open2(c, codec, nullptr);
    // The encoder fills its extradata while opening, so this can only be read after avcodec_open2.
    r.cookie.assign(c->extradata, c->extradata + c->extradata_size);
    AVFrame *fr = av_frame_alloc();
    fr->nb_samples = c->frame_size;
    fr->format = c->sample_fmt;
    av_channel_layout_copy(&fr->ch_layout, &c->ch_layout);
    av_frame_get_buffer(fr, 0);
    AVPacket *pkt = av_packet_alloc();
    // With frames of 1024 samples, the last full one starts at 43008 and ends at 44032. The next
    // step, t = 44032, would pass 44100 and sends null instead, which drains the encoder; then the
    // loop ends. That makes 43 frames, or 0.998 seconds.
    for (int64_t t = 0; t <= 44100; t += fr->nb_samples) {
        // The encoder may still hold a reference to the previous samples, so the reused frame
        // needs a buffer of its own before it is filled again.
        av_frame_make_writable(fr);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < fr->nb_samples; ++i)
                reinterpret_cast<float *>(fr->data[ch])[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(t + i) / 44100));
        fr->pts = t;
        avcodec_send_frame(c, t + fr->nb_samples > 44100 ? nullptr : fr);
        // One frame sent may give no packet or several, since the encoder works with a delay. The
        // loop takes what is ready and stops when more input is needed or the drain is complete.
        while (avcodec_receive_packet(c, pkt) == 0) {
            // The bytes are copied because the unref below releases the packet's buffer.
            r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&c);
    return r;
}

const AudioStreamBasicDescription kAACFormat{44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0};
// Two channels of 16 bits make 4 bytes per frame, one frame per packet. Big-endian samples go to
// AIFF and movie files, the little-endian twin below to WAVE.
const AudioStreamBasicDescription kPCM16BE{44100, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
                                           4, 1, 4, 2, 16, 0};
const AudioStreamBasicDescription kPCM16LE{44100, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};

// A finished one-second AAC M4A (or M4B) at folder/name, with the given tags.
// With limitAtEnd, the process's file-size limit is that while the session ends.
std::shared_ptr<OVLAudioFileWriting> writeM4A(const QString &path, uint32_t type, std::optional<QVariantMap> tags,
                                              OSStatus *endStatus, rlim_t limitAtEnd = 0)
{
    // Encoded once and shared by later calls in the same process; it is const, so no test can
    // change another's input.
    static const AAC aac = aacPackets();
    plat::Error e;
    auto w = OVLAudioFileWriter::initWithPath(path, type, kAACFormat, &e);
    // endStatus is left untouched on this path, so callers must check the returned pointer before
    // they trust the status.
    if (!w)
        return nullptr;
    w->setTags(tags);
    EXPECT_EQ(w->setMagicCookie(aac.cookie.data(), uint32_t(aac.cookie.size())), 0);
    EXPECT_EQ(w->enterThread(), 0);
    EXPECT_EQ(w->beginWritingSession(), 0);
    for (const auto &p : aac.packets) {
        AudioStreamPacketDescription d{0, 0, uint32_t(p.size())};
        EXPECT_EQ(w->writeBytes(p.data(), uint32_t(p.size()), 1, &d, 0), 0);
    }
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Going past the file-size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // the signal lets the write fail with an error that the writer can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (limitAtEnd) {
        struct rlimit small = old;
        // Only the soft limit is lowered, so the old value can be set again without privileges.
        // The packets were handed over before this point, under the normal limit.
        small.rlim_cur = limitAtEnd;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    *endStatus = w->endWritingSession();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    w->exitThread();
    return w;
}

QString scratch() { return plat::test::scratchDir(); }

} // namespace

TEST(OVLAudioFileWriterTest, NamesTypesAndFinderTypes)
{
    struct Case {
        uint32_t type;
        AudioStreamBasicDescription format;
        const char *name;
        uint32_t reportedType;
        uint32_t hfs;
    };
    const Case cases[] = {
        {kOVLFileTypeM4A, kAACFormat, "take.m4a", kOVLFileTypeM4A, plat::fourcc("M4A ")},
        {kOVLFileTypeBookmarkable, kAACFormat, "take.m4b", kOVLFileTypeBookmarkable, kOVLHFSTypeM4B},
        {plat::fourcc("WAVE"), kPCM16LE, "take.wav", plat::fourcc("WAVE"), plat::fourcc("WAVE")},
        {plat::fourcc("AIFF"), kPCM16BE, "take.aiff", plat::fourcc("AIFF"), plat::fourcc("AIFF")},
        {kOVLFileTypeMovie, kPCM16BE, "take.mov", kOVLFileTypeMovie, plat::fourcc("MooV")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = scratch();
        // Every case asks for "take.aif", so a right result shows that the extension follows the
        // file type and not the path given.
        auto w = OVLAudioFileWriter::initWithPath(dir + "/take.aif", c.type, c.format);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->file()->name(), QString::fromLatin1(c.name).section('.', 0, 0) + "." + w->fileExtension());
        EXPECT_EQ(w->fileType(), c.reportedType);
        EXPECT_EQ(w->hfsType(), c.hfs);
        EXPECT_EQ(bool(std::dynamic_pointer_cast<OVLQTMovieWriter>(w)), c.type == kOVLFileTypeMovie);
        EXPECT_EQ(w->beginWritingSession(), 0);
        EXPECT_EQ(w->writeBytes(nullptr, 0, 0, nullptr, 0), 0); // nothing to write
        EXPECT_EQ(w->amountWritten(), 0);
        // A session without a single packet must still end well and leave a file.
        EXPECT_EQ(w->endWritingSession(), 0);
        EXPECT_TRUE(QFile::exists(w->file()->path()));
    }
    // M4B is written as M4A: the reference tools read it as such.
    auto w = OVLAudioFileWriter::initWithPath(scratch() + "/book", kOVLFileTypeBookmarkable, kAACFormat);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->file()->path().endsWith("book.m4b"));
}

TEST(OVLAudioFileWriterTest, NeverOverwritesAFileItDidNotCreate)
{
    const QString dir = scratch();
    for (const char *name : {"take.wav", "take.mov"}) {
        QFile f(dir + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    plat::Error e;
    EXPECT_FALSE(OVLAudioFileWriter::initWithPath(dir + "/take.wav", plat::fourcc("WAVE"), kPCM16LE, &e));
    EXPECT_EQ(e.code, plat::kAudioFileExistsError);
    // Cleared so that the code from the first refusal cannot satisfy the next check.
    e = {};
    // The path asked for is free, but a movie would be named take.mov, which exists. The refusal
    // must therefore look at the final name.
    EXPECT_FALSE(OVLAudioFileWriter::initWithPath(dir + "/take.aif", kOVLFileTypeMovie, kPCM16BE, &e));
    EXPECT_EQ(e.code, plat::kAudioFileExistsError);
    EXPECT_EQ(readAll(dir + "/take.wav"), "precious");
    EXPECT_EQ(readAll(dir + "/take.mov"), "precious");
    e = {};
    EXPECT_FALSE(OVLAudioFileWriter::initWithPath(dir + "/no/such/folder/take.wav", plat::fourcc("WAVE"), kPCM16LE, &e));
    EXPECT_EQ(e.code, 1);
}

TEST(OVLAudioFileWriterTest, VariableBitRateMP3StartsWithAXingFrameThatToolsRead)
{
    const Packets p = lameFrames(10, true);
    // Ten seconds are 441000 / 1152, about 383 frames: several for each of the 100 points in the
    // seek table.
    ASSERT_GT(p.descs.size(), 300u);
    const QString dir = scratch();
    auto w = OVLAudioFileWriter::initWithPath(dir + "/vbr", kOVLFileTypeMP3, mp3Format(2));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->beginWritingSession(), 0);
    ASSERT_EQ(writeMP3(*w, p), 0);
    ASSERT_EQ(w->endWritingSession(), 0);
    const QString path = w->file()->path();
    EXPECT_TRUE(path.endsWith("vbr.mp3"));
    const QByteArray file = readAll(path);
    auto u = reinterpret_cast<const uint8_t *>(file.constData());
    auto be32 = [&](int at) { return uint32_t(u[at]) << 24 | uint32_t(u[at + 1]) << 16 | uint32_t(u[at + 2]) << 8 | u[at + 3]; };

    // 44100 Hz stereo MPEG-1 Layer III: a 208-byte frame at 64 kbit/s, "Xing" after the side info.
    MP3FrameHeader first;
    // The first packet's offset is 0, so this parses the start of the file, which is the Xing
    // frame's own header.
    first.parse(u + p.descs[0].mStartOffset);
    // 144 * 64000 / 44100 is 208.98, cut to 208; the padding bit adds one byte.
    const uint32_t xingSize = 208 + first.mPadding;
    // The upper half of the third header byte is the bit-rate index, and 5 means 64 kbit/s in
    // MPEG-1 Layer III.
    EXPECT_EQ(u[2] >> 4, 5);
    // Four header bytes and 32 bytes of stereo side info put the mark at 36. Flags, frame count,
    // byte count and the 100-byte table follow at 40, 44, 48 and 52.
    EXPECT_EQ(std::string(file.constData() + 36, 4), "Xing");
    // 1 + 2 + 4: frame count, byte count and seek table are all present.
    EXPECT_EQ(be32(40), 7u);
    // The Xing frame counts itself, hence one more than the packets written; the byte count below
    // likewise covers the whole file.
    EXPECT_EQ(be32(44), uint32_t(p.descs.size() + 1));
    EXPECT_EQ(be32(48), uint32_t(file.size()));
    EXPECT_EQ(w->amountWritten(), file.size());
    EXPECT_EQ(int(file.size()), int(xingSize + p.data.size()));
    const uint8_t *toc = u + 52;
    EXPECT_EQ(toc[0], 0);
    EXPECT_EQ(toc[99], 255);
    for (int k = 1; k < 100; ++k)
        EXPECT_LE(toc[k - 1], toc[k]) << k;

    // Tools use the frame count for the duration.
    const double seconds = p.descs.size() * 1152 / 44100.0;
    EXPECT_NEAR(probeDuration(path), seconds, 0.05);
    run("lame --quiet --decode '" + path.toStdString() + "' '" + (dir + "/vbr.wav").toStdString() + "'");
    const long decoded = std::atol(run("soxi -s '" + (dir + "/vbr.wav").toStdString() + "'").c_str());
    // Two frames of slack, since encoder delay and filling up the last frame make the decoded
    // length differ from the input.
    EXPECT_NEAR(decoded, 441000, 1152 * 2);
}

TEST(OVLAudioFileWriterTest, ShortAndConstantBitRateMP3)
{
    // Fewer frames than table points: still a valid Xing frame with a rising table.
    const Packets shortFile = lameFrames(0.5, true);
    // Half a second is about 20 frames, so neighbouring table points must share positions; the
    // table may repeat a value but never fall.
    ASSERT_LT(shortFile.descs.size(), 100u);
    auto w = OVLAudioFileWriter::initWithPath(scratch() + "/short.mp3", kOVLFileTypeMP3, mp3Format(3));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->beginWritingSession(), 0);
    ASSERT_EQ(writeMP3(*w, shortFile), 0);
    ASSERT_EQ(w->endWritingSession(), 0);
    const QByteArray file = readAll(w->file()->path());
    MP3FrameHeader h;
    h.parse(reinterpret_cast<const uint8_t *>(file.constData()));
    EXPECT_EQ(h.mError, 0u);
    EXPECT_EQ(h.mBitRate, 64000u);
    EXPECT_EQ(std::string(file.constData() + 36, 4), "Xing");
    EXPECT_EQ(uint8_t(file[52]), 0);
    for (int k = 53; k < 152; ++k)
        EXPECT_LE(uint8_t(file[k - 1]), uint8_t(file[k]));
    EXPECT_NEAR(probeDuration(w->file()->path()), shortFile.descs.size() * 1152 / 44100.0, 0.03);

    // Constant bit rate: no Xing frame, the first packet is the first audio frame.
    const Packets cbr = lameFrames(1, false);
    w = OVLAudioFileWriter::initWithPath(scratch() + "/cbr.mp3", kOVLFileTypeMP3, mp3Format(0));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->beginWritingSession(), 0);
    ASSERT_EQ(writeMP3(*w, cbr), 0);
    ASSERT_EQ(w->endWritingSession(), 0);
    // Equality of all bytes also shows that nothing was put before or after the packets.
    EXPECT_EQ(readAll(w->file()->path()), QByteArray(reinterpret_cast<const char *>(cbr.data.data()), int(cbr.data.size())));
}

TEST(OVLAudioFileWriterTest, ItemListBoxesByteForByte)
{
    const QByteArray udta = OVLAudioFileWriter::getUserDataAtomWithTags({{"title", "abc"}});
    // 8 for udta, 12 for meta with its version word, 34 for hdlr, 8 for ilst and 27 for the title
    // item: 89.
    ASSERT_EQ(udta.size(), 89);
    EXPECT_EQ(udta.left(20), QByteArray::fromHex("00000059" "75647461" "00000051" "6D657461" "00000000"));
    EXPECT_EQ(udta.mid(20, 34), QByteArray::fromHex("00000022" "68646C72" "00000000" "00000000" "6D646972" "6170706C"
                                                    "00000000000000000000"));
    EXPECT_EQ(udta.mid(54, 8), QByteArray::fromHex("00000023" "696C7374"));
    // The item is 8 bytes of header plus a data box of 19: 8 of header, 4 for the type (1 is UTF-8
    // text), 4 of zeros and the 3 letters.
    EXPECT_EQ(udta.mid(62), QByteArray::fromHex("0000001B" "A96E616D" "00000013" "64617461" "00000001" "00000000" "616263"));
    // An empty dictionary still gives the whole structure with an empty item list.
    EXPECT_EQ(OVLAudioFileWriter::ilstAtomWithTags({}), QByteArray::fromHex("00000008696C7374"));
    EXPECT_EQ(OVLAudioFileWriter::getUserDataAtomWithTags({}).size(), 8 + 8 + 4 + 34 + 8);
    // Order and types; the year as its decimal text; empty strings give no item.
    const QByteArray all = OVLAudioFileWriter::ilstAtomWithTags(
        {{"year", 2008}, {"encoder", "e"}, {"comments", "c"}, {"copyright", "r"}, {"genre", "g"}, {"album", ""}, {"artist", "a"}, {"title", "t"}});
    QList<QByteArray> types;
    // Starts behind the list's own 8-byte header; each item's leading size gives the step to the
    // next, and its type sits 4 bytes in.
    for (int at = 8; at < all.size(); at += int(qFromBigEndian<quint32>(all.constData() + at)))
        types << all.mid(at + 4, 4);
    // Eight tags give seven items, as the empty album is dropped, and the order is the writer's,
    // not the map's alphabetical one. Some literals are split after \xA9 because a following A, c
    // or d would be read as another hex digit.
    EXPECT_EQ(types, (QList<QByteArray>{"\xA9nam", "\xA9" "ART", "\xA9gen", "cprt", "\xA9" "cmt", "\xA9too", "\xA9" "day"}));
    EXPECT_TRUE(all.endsWith("2008"));
}

TEST(OVLAudioFileWriterTest, M4ATagsReadBackAndReplaceTheMuxersUserData)
{
    const QVariantMap tags{{"title", "Morning take"}, {"artist", "Quavix"}, {"album", "Tests"}, {"genre", "Speech"},
                           {"copyright", "none"}, {"comments", "é and ü"}, {"encoder", "writer"}, {"year", 2008}};
    // Starts as a failure value, so the 0 expected below must come from the session's end.
    OSStatus end = -1;
    auto w = writeM4A(scratch() + "/tagged.m4a", kOVLFileTypeBookmarkable, tags, &end);
    ASSERT_TRUE(w);
    EXPECT_EQ(end, 0);
    const QString path = w->file()->path();
    EXPECT_TRUE(path.endsWith("tagged.m4b"));
    EXPECT_EQ(run("ffprobe -v error -show_entries format_tags=title,artist,album,genre,copyright,comment,encoder,date "
                  "-of default=nw=1 '" + path.toStdString() + "'"),
              "TAG:title=Morning take\nTAG:artist=Quavix\nTAG:album=Tests\nTAG:genre=Speech\nTAG:copyright=none\n"
              "TAG:comment=é and ü\nTAG:encoder=writer\nTAG:date=2008\n");
    const QByteArray file = readAll(path);
    // The payload comes without its box header, so the expected atom is compared from its ninth
    // byte on.
    auto udta = plat::findBoxPayload(std::vector<uint8_t>(file.begin(), file.end()), {"moov", "udta"});
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(udta.data()), int(udta.size())),
              OVLAudioFileWriter::getUserDataAtomWithTags(tags).mid(8));
    // Decodes the whole file and discards the sound; empty output means that the audio can still
    // be found and read after the tags went in.
    EXPECT_EQ(run("ffmpeg -v error -i '" + path.toStdString() + "' -f null - 2>&1"), "");
    EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::Files), QStringList{"tagged.m4b"});
}

TEST(OVLAudioFileWriterTest, FailedTagPassKeepsTheRecordingAndSaysSo)
{
    // A 200 KB comment makes the tagged copy far larger than the recording: the volume (here the
    // file-size limit) takes the recording but not its copy.
    const QString dir = scratch();
    OSStatus end = 0;
    // One second at 128 kbit/s is about 16000 bytes and fits under the limit of 100000; the
    // comment's 200000 bytes alone do not.
    auto w = writeM4A(dir + "/take.m4a", kOVLFileTypeM4A, QVariantMap{{"comments", QString(200000, 'x')}}, &end, 100000);
    ASSERT_TRUE(w);
    EXPECT_EQ(end, plat::kAudioFileDiskFullError);
    const QString path = w->file()->path();
    EXPECT_EQ(path, dir + "/take.m4a");
    EXPECT_NEAR(probeDuration(path), 1.0, 0.1);
    EXPECT_EQ(run("ffmpeg -v error -i '" + path.toStdString() + "' -f null - 2>&1"), "");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"take.m4a"}); // no copy left behind

    // No room for a copy's name at all: reported the same way, the recording untouched. The names
    // tried carry this process's id, so that the clean-up of the folder (the library's load)
    // removes what a killed tag pass left, once the process has ended.
    const QString dir2 = scratch();
    // Takes the numbers 0 to 99, so each name the tag pass can try is already in use.
    for (int n = 0; n < 100; ++n) {
        const QString name = plat::privateItemName("take.m4a.tagging", n);
        EXPECT_TRUE(plat::isPrivateItemName(QFile::encodeName(name).constData())) << qPrintable(name);
        QFile(dir2 + "/" + name).open(QIODevice::WriteOnly);
    }
    w = writeM4A(dir2 + "/take.m4a", kOVLFileTypeM4A, QVariantMap{{"title", "t"}}, &end);
    ASSERT_TRUE(w);
    EXPECT_NE(end, 0);
    EXPECT_NEAR(probeDuration(dir2 + "/take.m4a"), 1.0, 0.1);
}

TEST(OVLAudioFileWriterTest, MP3TagsThroughTagLibAndNoTagsForPCM)
{
    auto w = OVLAudioFileWriter::initWithPath(scratch() + "/tagged.mp3", kOVLFileTypeMP3, mp3Format(2));
    ASSERT_TRUE(w);
    w->setTags(QVariantMap{{"title", "Song"}, {"artist", "Me"}, {"genre", "Rock"}, {"copyright", "c"},
                           {"encoder", "writer"}, {"year", 2008}, {"album", ""}});
    ASSERT_EQ(w->beginWritingSession(), 0);
    const Packets p = lameFrames(2, true);
    ASSERT_EQ(writeMP3(*w, p), 0);
    // Created after the packets are written, so that it observes the end of the session, where the
    // tagged copy is put in place.
    plat::test::FileSyncJournal journal;
    ASSERT_EQ(w->endWritingSession(), 0);
    const QString path = w->file()->path();
    // The tagged copy replaces the recording: on disk before, its folder entry after.
    QString why;
    EXPECT_TRUE(journal.replacedDurably(path, &why)) << qPrintable(why);
    {
        TagLib::MPEG::File f(QFile::encodeName(path).constData());
        ASSERT_TRUE(f.hasID3v2Tag());
        TagLib::ID3v2::Tag *t = f.ID3v2Tag();
        EXPECT_EQ(t->title().to8Bit(true), "Song");
        EXPECT_EQ(t->artist().to8Bit(true), "Me");
        EXPECT_EQ(t->genre().to8Bit(true), "Rock");
        EXPECT_TRUE(t->album().isEmpty());
        EXPECT_EQ(t->year(), 2008u);
        // Checked first because front() on an empty list is undefined.
        ASSERT_FALSE(t->frameListMap()["TENC"].isEmpty());
        EXPECT_EQ(t->frameListMap()["TENC"].front()->toString().to8Bit(true), "writer");
        EXPECT_TRUE(t->frameListMap()["TCOP"].isEmpty()); // copyright never reaches MP3 files
    }
    // The Xing frame still gives the duration behind the tag.
    EXPECT_NEAR(probeDuration(path), p.descs.size() * 1152 / 44100.0, 0.05);

    auto wav = OVLAudioFileWriter::initWithPath(scratch() + "/plain.wav", plat::fourcc("WAVE"), kPCM16LE);
    ASSERT_TRUE(wav);
    wav->setTags(QVariantMap{{"title", "t"}});
    ASSERT_EQ(wav->beginWritingSession(), 0);
    std::vector<uint8_t> frames(4096 * 4, 1);
    ASSERT_EQ(wav->writeBytes(frames.data(), uint32_t(frames.size()), 4096, nullptr, 0), 0);
    ASSERT_EQ(wav->endWritingSession(), 0);
    // 4096 frames of 4 bytes behind a 44-byte header: 16428 bytes, with no room for the title that
    // was set.
    EXPECT_EQ(QFileInfo(wav->file()->path()).size(), 44 + 4096 * 4);
}

TEST(OVLAudioFileWriterTest, WithoutTagLibsModuleTheMP3TagPassFailsAndLeavesTheRecording)
{
    // The path is a static setting that holds for writers in general. It points to a file that
    // does not exist, so the tag pass has no module to load.
    OVLAudioFileWriter::setID3ModulePath(scratch() + "/absent/quavix-id3.so");
    auto w = OVLAudioFileWriter::initWithPath(scratch() + "/untagged.mp3", kOVLFileTypeMP3, mp3Format(2));
    ASSERT_TRUE(w);
    w->setTags(QVariantMap{{"title", "Song"}});
    ASSERT_EQ(w->beginWritingSession(), 0);
    const Packets p = lameFrames(2, true);
    ASSERT_EQ(writeMP3(*w, p), 0);
    const OSStatus status = w->endWritingSession();
    // Reset before the checks, so that a failing one cannot leave the absent path in force for
    // later tests.
    OVLAudioFileWriter::setID3ModulePath(QString());
    EXPECT_EQ(status, OSStatus(plat::kAudioFileOperationNotSupportedError));
    const QString path = w->file()->path();
    // The test uses TagLib directly and can look for a tag without the writer's module.
    EXPECT_FALSE(TagLib::MPEG::File(QFile::encodeName(path).constData()).hasID3v2Tag());
    EXPECT_NEAR(probeDuration(path), p.descs.size() * 1152 / 44100.0, 0.05);
    EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::Files),
              QStringList{QFileInfo(path).fileName()}); // no tagged copy left behind
}
