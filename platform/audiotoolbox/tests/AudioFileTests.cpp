// Audio files written by the layer, checked with ffprobe and sox (tools we did not write).
#include "AudioFile.h"
#include "AudioFileLavf.h"
#include "FourCC.h"
#include "MuxerJournal.h"

#include "TestSupport.h"

#include "Libav.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace plat;

namespace {

std::string scratchDirPath() { return plat::test::scratchDir().toStdString(); }

std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

// The defaults stand for what ffprobe did not report: a missing duration stays at -1 and fails the
// comparisons, and ok turns true only once a codec name is seen.
struct Probe {
    std::string codec;
    int channels = 0;
    int rate = 0;
    double duration = -1;
    bool ok = false;
};

// What ffprobe sees in the file's first audio stream.
Probe probe(const std::string &path)
{
    // Diagnostics are dropped, so an unreadable file gives no key=value lines and a Probe with its
    // defaults. The duration is the container's, not the stream's.
    std::string out = run("ffprobe -v error -select_streams a:0 -show_entries "
                          "stream=codec_name,channels,sample_rate:format=duration -of default=nw=1 '" +
                          path + "' 2>/dev/null");
    Probe p;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        // A last line without a newline is taken up to the end of the output, and pos then moves
        // to the end so that the loop stops.
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name")
            p.codec = v, p.ok = true;
        else if (k == "channels")
            p.channels = std::atoi(v.c_str());
        else if (k == "sample_rate")
            p.rate = std::atoi(v.c_str());
        else if (k == "duration" && v != "N/A")
            p.duration = std::atof(v.c_str());
    }
    return p;
}

AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, uint32_t flags)
{
    // Fields not set here stay zero. Packed samples fix the frame size: 6 channels of 24 bits give
    // 6 * 24 / 8 = 18 bytes, and a PCM packet is one frame.
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags | kAudioFormatFlagIsPacked;
    d.mBitsPerChannel = bits;
    d.mChannelsPerFrame = channels;
    d.mBytesPerFrame = d.mBytesPerPacket = channels * bits / 8;
    d.mFramesPerPacket = 1;
    return d;
}

std::string newPath(const char *name) { return (scratchDirPath() + "/" + name); }

// Writes frames of a ramp in blocks of 4096 frames; returns the last status.
OSStatus writePCM(AudioFile &f, uint32_t frames)
{
    const auto &d = f.dataFormat();
    // The byte ramp repeats after 256 bytes, and a block is a multiple of 256 bytes long, so
    // reusing the same block carries the ramp on without a break.
    std::vector<uint8_t> block(4096 * d.mBytesPerFrame);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7);
    uint32_t done = 0;
    while (done < frames) {
        // 44100 frames become ten blocks of 4096 and a last one of 3140.
        uint32_t n = std::min<uint32_t>(4096, frames - done);
        uint32_t packets = n;
        // Starting at packetCount() appends after what the file already holds, so repeated calls
        // continue one recording. A failure ends the loop at once, and the blocks before it remain
        // in the file.
        if (OSStatus s = f.writePackets(n * d.mBytesPerFrame, nullptr, f.packetCount(), &packets, block.data()))
            return s;
        done += n;
    }
    return 0;
}

// Compressed packets together with what a container needs to describe them: the encoder's
// configuration, which the tests hand over as the magic cookie, and the stream format.
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> extradata;
    AudioStreamBasicDescription format{};
};

// Encodes a second of a stereo tone at 44100 Hz with libavcodec ("aac" or "alac").
Encoded encode(const char *name, int seconds = 1)
{
    Encoded e;
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, 2);
    const bool alac = std::string(name) == "alac";
    // The two encoders take different planar samples, 16-bit integers for Apple Lossless and
    // floats for AAC. The fill loop below has to write the same type.
    c->sample_fmt = alac ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_FLTP;
    c->bit_rate = alac ? 0 : 128000;
    // A codec that does not open yields an Encoded without packets, which the tests that write
    // packets catch by asserting on the packet list.
    if (avcodec_open2(c, codec, nullptr) < 0)
        return e;
    e.extradata.assign(c->extradata, c->extradata + c->extradata_size);
    AVFrame *fr = av_frame_alloc();
    // The frame size is known once the codec is open. The sample count, format and layout must all
    // be set before av_frame_get_buffer, which sizes the planes from them.
    fr->nb_samples = c->frame_size;
    fr->format = c->sample_fmt;
    av_channel_layout_copy(&fr->ch_layout, &c->ch_layout);
    av_frame_get_buffer(fr, 0);
    AVPacket *pkt = av_packet_alloc();
    int64_t t = 0;
    // One frame sent may give no packet or several, so this reads until the encoder has nothing
    // more to give. The bytes are copied because the packet is released for reuse.
    auto drain = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            e.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    // Whole frames are sent, so the tone is rounded up: one second becomes 44 AAC frames of 1024
    // samples or 11 Apple Lossless frames of 4096, 45056 samples either way.
    while (t < 44100 * seconds) {
        // The encoder may still hold a reference to the last frame's buffer. Without this the new
        // samples could overwrite audio not yet encoded.
        av_frame_make_writable(fr);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < fr->nb_samples; ++i) {
                // The phase runs from t + i, the position in the whole stream, so the sine has no
                // jump where frames meet.
                double v = 0.3 * std::sin(2 * M_PI * 440 * double(t + i) / 44100);
                if (alac)
                    reinterpret_cast<int16_t *>(fr->data[ch])[i] = int16_t(v * 32767);
                else
                    reinterpret_cast<float *>(fr->data[ch])[i] = float(v);
            }
        fr->pts = t;
        t += fr->nb_samples;
        avcodec_send_frame(c, fr);
        drain();
    }
    // A null frame tells the encoder that the input has ended. Without it and the drain after it,
    // the packets held back for the codec's delay would be lost.
    avcodec_send_frame(c, nullptr);
    drain();
    e.format.mSampleRate = 44100;
    e.format.mFormatID = alac ? kAudioFormatAppleLossless : kAudioFormatMPEG4AAC;
    // For Apple Lossless, flag 1 means the source had 16-bit samples, matching the sample format
    // chosen above. The byte sizes stay zero, as packets vary in length.
    e.format.mFormatFlags = alac ? 1 : 0;
    // This has to be read before the codec context is freed below.
    e.format.mFramesPerPacket = uint32_t(c->frame_size);
    e.format.mChannelsPerFrame = 2;
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&c);
    return e;
}

OSStatus writeEncoded(AudioFile &f, const Encoded &e)
{
    // Ten packets per call, back to back, as an encoder hands them over.
    for (size_t first = 0; first < e.packets.size(); first += 10) {
        std::vector<uint8_t> data;
        std::vector<AudioStreamPacketDescription> descs;
        for (size_t i = first; i < std::min(first + 10, e.packets.size()); ++i) {
            // The offset is the packet's place in this call's buffer, not in the file, so it is
            // taken before the bytes are appended. Zero variable frames leaves the count to the
            // format's mFramesPerPacket.
            descs.push_back({int64_t(data.size()), 0, uint32_t(e.packets[i].size())});
            data.insert(data.end(), e.packets[i].begin(), e.packets[i].end());
        }
        uint32_t n = uint32_t(descs.size());
        // The file's packet count is the start again, so batches follow one another without a gap.
        // With a last batch of fewer than ten, n carries the real number.
        if (OSStatus s = f.writePackets(uint32_t(data.size()), descs.data(), f.packetCount(), &n, data.data()))
            return s;
    }
    return 0;
}

// The process's file-size limit while it lives (a volume that holds that much of a file); writes
// past it fail rather than raise SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &mOld);
        // The signal is ignored before the limit drops, so there is no moment when a write over
        // the limit could kill the process.
        mOldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = mOld;
        // Lowering the soft limit alone lets the destructor raise it again without privileges. The
        // limit covers the whole process and the children it starts, so the tests run their tools
        // after the scope ends.
        small.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first and the handler second, the reverse of the constructor, so an
        // oversized write stays harmless in between.
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mOldHandler);
    }

private:
    struct rlimit mOld {};
    sighandler_t mOldHandler;
};

} // namespace

// One PCM file to write and read back. The codec is the name ffprobe gives the samples, which
// shows both their width and their byte order.
struct PCMCase {
    const char *name;
    AudioFileTypeID type;
    AudioStreamBasicDescription format;
    const char *codec;
    bool probeOpenCopy; // also read a copy taken before close (one case per type: tools are slow)
};

TEST(AudioFileTest, PCMFilesReadBackWithTheirFormatAndDuration)
{
    // Byte order follows the container: WAVE takes little-endian samples and AIFF big-endian ones,
    // while AIFC and CAF appear here with both. The 8-bit WAVE case has no signed flag because its
    // samples are unsigned.
    const PCMCase cases[] = {
        {"s16.wav", kAudioFileWAVEType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger), "pcm_s16le", true},
        {"f32.wav", kAudioFileWAVEType, pcm(48000, 2, 32, kAudioFormatFlagIsFloat), "pcm_f32le", false},
        {"s24x6.wav", kAudioFileWAVEType, pcm(44100, 6, 24, kAudioFormatFlagIsSignedInteger), "pcm_s24le", false},
        {"u8mono.wav", kAudioFileWAVEType, pcm(22050, 1, 8, 0), "pcm_u8", true},
        {"s16.aif", kAudioFileAIFFType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian), "pcm_s16be", true},
        {"s24.aif", kAudioFileAIFFType, pcm(96000, 1, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian), "pcm_s24be", false},
        {"sowt.aifc", kAudioFileAIFCType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger), "pcm_s16le", true},
        {"fl32.aifc", kAudioFileAIFCType, pcm(44100, 2, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian), "pcm_f32be", false},
        {"f32.caf", kAudioFileCAFType, pcm(44100, 2, 32, kAudioFormatFlagIsFloat), "pcm_f32le", true},
        {"s16be.caf", kAudioFileCAFType, pcm(32000, 1, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian), "pcm_s16be", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = newPath(c.name);
        std::unique_ptr<AudioFile> f;
        ASSERT_EQ(AudioFile::create(path, c.type, c.format, &f), 0);
        // Odd frame count: AIFF and WAVE pad an odd-sized data chunk.
        const uint32_t frames = uint32_t(c.format.mSampleRate) / 2 + 1;
        // For s24.aif this writes 48001 frames of 3 bytes, 144003 bytes in all, an odd data size.
        // The duration check below would show a wrong length.
        ASSERT_EQ(writePCM(*f, frames), 0);
        // Headers are current before close: a copy taken now reads with every frame.
        if (c.probeOpenCopy) {
            // The copy can hold every frame only if the samples and the sizes in the header have
            // left the process by the time writePackets returns.
            ASSERT_TRUE(QFile::copy(QString::fromStdString(path), QString::fromStdString(path + ".open")));
        }
        ASSERT_EQ(f->close(), 0);
        std::vector<std::string> paths{path};
        if (c.probeOpenCopy)
            paths.push_back(path + ".open");
        for (const std::string &p : paths) {
            Probe pr = probe(p);
            EXPECT_EQ(pr.codec, c.codec) << p;
            EXPECT_EQ(pr.channels, int(c.format.mChannelsPerFrame));
            EXPECT_EQ(pr.rate, int(c.format.mSampleRate));
            // One millisecond is about 44 frames at 44100 Hz, far less than a block of 4096, so a
            // lost block or a stale header shows up.
            EXPECT_NEAR(pr.duration, frames / c.format.mSampleRate, 0.001) << p;
        }
    }
}

TEST(AudioFileTest, RejectsUnwritableTypesFormatsAndExistingFiles)
{
    std::unique_ptr<AudioFile> f;
    const auto be16 = pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian);
    const auto le16 = pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger);
    // Samples are not converted to suit a container: big-endian data for WAVE and little-endian
    // data for AIFF are refused, as is PCM for M4A.
    EXPECT_EQ(AudioFile::create(newPath("a.wav"), kAudioFileWAVEType, be16, &f), kAudioFileUnsupportedDataFormatError);
    EXPECT_EQ(AudioFile::create(newPath("a.aif"), kAudioFileAIFFType, le16, &f), kAudioFileUnsupportedDataFormatError);
    EXPECT_EQ(AudioFile::create(newPath("a.xyz"), plat::fourcc("xyz!"), le16, &f), kAudioFileUnsupportedFileTypeError);
    EXPECT_EQ(AudioFile::create(newPath("a.m4a"), kAudioFileM4AType, le16, &f), kAudioFileUnsupportedDataFormatError);
    // The format is turned down without leaving an empty file behind at the path.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(newPath("a.wav"))));

    // Never overwrite or follow: an existing file and a symbolic link are both refused untouched.
    const std::string dir = scratchDirPath();
    QFile existing(QString::fromStdString(dir + "/take.wav"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();
    EXPECT_EQ(AudioFile::create(dir + "/take.wav", kAudioFileWAVEType, le16, &f), kAudioFileExistsError);
    // Still the four bytes of "keep", so the refused call did not truncate the file.
    EXPECT_EQ(existing.size(), 4);
    // The link's target does not exist, so a create that followed links would succeed and make
    // elsewhere.wav. The check after the call looks for exactly that file.
    ASSERT_EQ(symlink((dir + "/elsewhere.wav").c_str(), (dir + "/link.wav").c_str()), 0);
    EXPECT_EQ(AudioFile::create(dir + "/link.wav", kAudioFileWAVEType, le16, &f), kAudioFileExistsError);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/elsewhere.wav")));
    // The format is a valid one from the encoder, so the refusal comes from the missing directory
    // and not from the format check.
    EXPECT_EQ(AudioFile::create(dir + "/missing/take.m4a", kAudioFileM4AType, encode("aac").format, &f),
              kAudioFileNotFoundError);

    ASSERT_EQ(AudioFile::create(dir + "/ok.wav", kAudioFileWAVEType, le16, &f), 0);
    uint32_t n = 1;
    int16_t frame[2] = {};
    // The new file holds no packets, so starting at packet 5 would leave a gap. The four bytes are
    // one valid stereo frame, which makes the offset the one thing wrong.
    EXPECT_EQ(f->writePackets(4, nullptr, 5, &n, frame), kAudioFileInvalidPacketOffsetError);
    EXPECT_EQ(f->setMagicCookie("x", 1), kAudioFileUnsupportedPropertyError);
}

TEST(AudioFileTest, WriterKilledMidRecordingLeavesReadableFiles)
{
    const std::string dir = scratchDirPath();
    struct Case { const char *name; AudioFileTypeID type; AudioStreamBasicDescription format; };
    const Case cases[] = {
        {"killed.wav", kAudioFileWAVEType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger)},
        {"killed.caf", kAudioFileCAFType, pcm(44100, 2, 32, kAudioFormatFlagIsFloat)},
        {"killed.aif", kAudioFileAIFFType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        // The writer runs in a child so that the kill ends it and not the test program.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::unique_ptr<AudioFile> f;
            // A failed write leaves through an exit status, which WIFSIGNALED tells apart from the
            // kill. _exit also keeps the child from running the test program's own exit handlers.
            if (AudioFile::create(path, c.type, c.format, &f) != 0 || writePCM(*f, 44100) != 0)
                _exit(1);
            raise(SIGKILL); // no close, no destructor
            _exit(2);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_NEAR(probe(path).duration, 1.0, 0.001);
        // sox counts samples over both channels: 44100 frames of stereo are 88200. Its statistics
        // go to standard error, hence the redirection before grep.
        std::string sox = run("sox '" + path + "' -n stat 2>&1 | grep 'Samples read'");
        EXPECT_NE(sox.find("88200"), std::string::npos) << sox;
    }
}

TEST(AudioFileTest, FileSizeLimitGivesDiskFullAndKeepsWhatWasWritten)
{
    const std::string path = newPath("full.wav");
    std::unique_ptr<AudioFile> f;
    ASSERT_EQ(AudioFile::create(path, kAudioFileWAVEType, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger), &f), 0);
    // These two blocks go in before the limit, so the file is valid and 44 + 32768 bytes long when
    // space runs short.
    ASSERT_EQ(writePCM(*f, 8192), 0);

    OSStatus s;
    {
        FileSizeLimit limit(100000); // bytes: the next 16384-byte writes cross it
        // Four more blocks bring the file to 98348 bytes. A fifth would need 114732, over the
        // limit, so the count should stop at 24576 frames.
        s = writePCM(*f, 44100);
    }
    const int64_t packets = f->packetCount();

    EXPECT_EQ(s, kAudioFileDiskFullError);
    EXPECT_LT(packets, 8192 + 44100);
    EXPECT_EQ(packets % 4096, 0); // the failing block was not counted
    EXPECT_EQ(f->close(), 0);
    // The size must match the 44-byte header and 4 bytes for each counted frame. Any part of the
    // refused block left in the file would show here.
    EXPECT_EQ(QFile(QString::fromStdString(path)).size(), 44 + packets * 4);
    EXPECT_NEAR(probe(path).duration, packets / 44100.0, 0.001);
}

// The encoder name selects which encoded stream to write, and codec is what ffprobe should report.
// Without giveCookie the file keeps the default configuration made from the format.
struct EncodedCase {
    const char *name;
    AudioFileTypeID type;
    const char *encoder;
    const char *codec;
    bool giveCookie;
};

TEST(AudioFileTest, EncodedPacketsInContainers)
{
    // Each stream is encoded once and shared by the cases, which do not change it.
    const Encoded aac = encode("aac", 2), alac = encode("alac", 2);
    ASSERT_FALSE(aac.packets.empty());
    ASSERT_FALSE(alac.packets.empty());
    const EncodedCase cases[] = {
        {"aac.m4a", kAudioFileM4AType, "aac", "aac", true},
        {"aac-nocookie.m4a", kAudioFileM4AType, "aac", "aac", false},
        {"alac.m4a", kAudioFileM4AType, "alac", "alac", true},
        {"aac.aac", kAudioFileAAC_ADTSType, "aac", "aac", true},
        {"aac.caf", kAudioFileCAFType, "aac", "aac", true},
        {"alac.caf", kAudioFileCAFType, "alac", "alac", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded &e = std::string(c.encoder) == "aac" ? aac : alac;
        const std::string path = newPath(c.name);
        std::unique_ptr<AudioFile> f;
        ASSERT_EQ(AudioFile::create(path, c.type, e.format, &f), 0);
        uint32_t size = 0;
        ASSERT_EQ(f->getMagicCookieSize(&size), 0);
        EXPECT_GT(size, 0u); // a default derived from the format until the encoder's arrives
        if (c.giveCookie) {
            ASSERT_EQ(f->setMagicCookie(e.extradata.data(), uint32_t(e.extradata.size())), 0);
        }
        ASSERT_EQ(writeEncoded(*f, e), 0);
        // Once packets are in the file the configuration is settled, so even the same cookie is
        // refused. The order is create, cookie, then packets.
        EXPECT_EQ(f->setMagicCookie(e.extradata.data(), uint32_t(e.extradata.size())),
                  kAudioFileOperationNotSupportedError);
        EXPECT_EQ(f->packetCount(), int64_t(e.packets.size()));
        ASSERT_EQ(f->close(), 0);
        Probe p = probe(path);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.channels, 2);
        EXPECT_EQ(p.rate, 44100);
        // Every packet is there (the encoders add priming and a partial last packet).
        if (c.type != kAudioFileAAC_ADTSType) {
            // The tolerance is a little more than one Apple Lossless packet, 4096 / 44100 = 0.093
            // s. ADTS is left out because it stores no duration and ffprobe can merely estimate
            // one.
            EXPECT_NEAR(p.duration, e.packets.size() * e.format.mFramesPerPacket / 44100.0, 0.1);
        }
        // And it decodes.
        std::string err = run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
        EXPECT_TRUE(err.empty()) << err;
    }
}

// Every container of encoded packets on a volume that fills up (here the process's file-size
// limit): the packet that does not fit is refused with the no-space status, and the file keeps
// every packet before it, whole and indexed.
TEST(AudioFileTest, EncodedFilesUnderAFileSizeLimitKeepEveryWholePacket)
{
    // At 128000 bits a second, eight seconds of AAC come to roughly 128000 bytes, more than the
    // limit below allows, so the writer runs out of room partway.
    const Encoded aac = encode("aac", 8), alac = encode("alac", 8);
    const EncodedCase cases[] = {
        {"full-aac.m4a", kAudioFileM4AType, "aac", "aac", true},
        {"full-alac.m4a", kAudioFileM4AType, "alac", "alac", true},
        {"full-aac.aac", kAudioFileAAC_ADTSType, "aac", "aac", true},
        {"full-alac.caf", kAudioFileCAFType, "alac", "alac", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded &e = std::string(c.encoder) == "aac" ? aac : alac;
        const std::string path = newPath(c.name);
        std::unique_ptr<AudioFile> f;
        ASSERT_EQ(AudioFile::create(path, c.type, e.format, &f), 0);
        ASSERT_EQ(f->setMagicCookie(e.extradata.data(), uint32_t(e.extradata.size())), 0);
        const rlim_t room = 100001; // an odd size: a packet's end seldom meets it
        OSStatus written, closed;
        {
            FileSizeLimit limit(room);
            written = writeEncoded(*f, e);
            // Closing happens under the same limit, so the index an M4A or CAF needs at the end
            // must fit in what the packets left free.
            closed = f->close();
        }
        EXPECT_EQ(written, kAudioFileDiskFullError);
        EXPECT_LT(f->packetCount(), int64_t(e.packets.size()));
        if (c.type != kAudioFileAAC_ADTSType) {
            EXPECT_EQ(closed, 0) << "the index fits";
        }
        // With -xerror ffmpeg stops at the first error, so a packet cut in half at the end of the
        // file would not pass as a mere warning.
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1"), "");
        EXPECT_GT(probe(path).duration, 1.0);
        EXPECT_LE(QFile(QString::fromStdString(path)).size(), qint64(room));
    }
}

// A CAF of variable packets writes its packet table last: the volume keeps room for it, however
// close to the end the last packet that fitted comes.
TEST(AudioFileTest, ACafOfVariablePacketsKeepsRoomForItsPacketTable)
{
    const Encoded alac = encode("alac", 4);
    ASSERT_GT(alac.packets.size(), 20u);
    auto make = [&](const std::string &path) {
        std::unique_ptr<AudioFile> f;
        EXPECT_EQ(AudioFile::create(path, kAudioFileCAFType, alac.format, &f), 0);
        if (f) {
            // The cookie goes in before any packet, as the first packet fixes the header. Both
            // files made here get the same one, so their audio starts at the same offset.
            EXPECT_EQ(f->setMagicCookie(alac.extradata.data(), uint32_t(alac.extradata.size())), 0);
        }
        return f;
    };
    auto writeOne = [&](AudioFile &f, size_t i) {
        AudioStreamPacketDescription d{0, 0, uint32_t(alac.packets[i].size())};
        uint32_t n = 1;
        return f.writePackets(d.mDataByteSize, &d, f.packetCount(), &n, alac.packets[i].data());
    };
    // Where the audio starts: the header is laid out by the first packet.
    std::unique_ptr<AudioFile> probeFile = make(newPath("start.caf"));
    ASSERT_TRUE(probeFile);
    ASSERT_EQ(writeOne(*probeFile, 0), 0);
    // After one packet the file is the header and that packet, so taking the packet's size from
    // the file's leaves the offset of the audio. This relies on the write having reached the file.
    const int64_t dataStart = QFile(QString::fromStdString(probeFile->path())).size() - int64_t(alac.packets[0].size());
    // Twenty packets fit, and twenty bytes after them: less than their table.
    int64_t twenty = dataStart;
    for (size_t i = 0; i < 20; ++i)
        twenty += int64_t(alac.packets[i].size());
    const std::string path = newPath("tight.caf");
    std::unique_ptr<AudioFile> f = make(path);
    ASSERT_TRUE(f);
    OSStatus written = 0, closed;
    {
        // With room for twenty packets and 20 bytes more, a writer that filled the space with
        // audio could not write its table. It has to refuse a packet while the table still fits.
        FileSizeLimit limit(rlim_t(twenty + 20));
        for (size_t i = 0; i < alac.packets.size() && written == 0; ++i)
            written = writeOne(*f, i);
        closed = f->close();
    }
    EXPECT_EQ(written, kAudioFileDiskFullError);
    EXPECT_EQ(closed, 0) << "the packet table fits";
    // The upper bound is what the limit holds. The lower one allows some packets to be given up
    // for the table, but not half of them.
    EXPECT_GT(f->packetCount(), 10);
    EXPECT_LE(f->packetCount(), 20);
    EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1"), "");
    // The stream is cut well before its end, so each packet kept is a full one of 4096 frames:
    // twenty would last 81920 / 44100 = 1.858 s.
    EXPECT_NEAR(probe(path).duration, double(f->packetCount() * 4096) / 44100, 0.001);
}

TEST(AudioFileTest, MagicCookieForms)
{
    // An AudioSpecificConfig wrapped in an ES descriptor, and an Apple Lossless configuration
    // bare and in its atom, all give the configuration libavformat wants.
    const uint8_t esds[] = {0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
    EXPECT_EQ(codecConfigFromMagicCookie(kAudioFormatMPEG4AAC, esds, sizeof esds), (std::vector<uint8_t>{0x12, 0x10}));
    AudioStreamBasicDescription aacDesc{44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0};
    // The configuration derived from the format alone equals the one unwrapped from the
    // descriptor, both for 44100 Hz stereo. That is why an AAC file can do without the encoder's
    // cookie.
    EXPECT_EQ(defaultCodecConfig(aacDesc), (std::vector<uint8_t>{0x12, 0x10}));
    const uint8_t truncated[] = {0x03, 0x30, 0x00};
    // An empty result stands for a cookie that cannot be used, here a descriptor that is cut off.
    EXPECT_TRUE(codecConfigFromMagicCookie(kAudioFormatMPEG4AAC, truncated, sizeof truncated).empty());

    AudioStreamBasicDescription alacDesc{48000, kAudioFormatAppleLossless, 3, 0, 4096, 0, 2, 0, 0};
    auto atom = defaultCodecConfig(alacDesc);
    // The atom is a 12-byte head and the 24 bytes of configuration, which is why the bare form
    // below starts at offset 12.
    ASSERT_EQ(atom.size(), 36u);
    EXPECT_EQ(atom[17], 24); // bit depth from the format flags
    EXPECT_EQ(codecConfigFromMagicCookie(kAudioFormatAppleLossless, atom.data() + 12, 24), atom);
    std::vector<uint8_t> frma = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
    // The frma atom in front has to be skipped, and the result is the configuration atom alone,
    // the same as from the bare form.
    frma.insert(frma.end(), atom.begin(), atom.end());
    EXPECT_EQ(codecConfigFromMagicCookie(kAudioFormatAppleLossless, frma.data(), frma.size()), atom);
    EXPECT_TRUE(codecConfigFromMagicCookie(kAudioFormatAppleLossless, atom.data(), 10).empty());
}

namespace {

// The 2112 is mPrimingFrames. The recovery tests subtract it from 1024 frames per packet to get
// the length they expect.
const AudioFilePacketTableInfo kPriming{0, 2112, 0};

// An M4A of the packets; with a journal the writer is killed after the last packet (no close, no
// destructor) and this runs in a child process.
OSStatus writeM4A(const std::string &path, const std::string &journal, const Encoded &aac)
{
    // With an empty journal path this writes and closes a file in the calling process, as the
    // reference to compare with. A journal path ends in SIGKILL, so such a call belongs in a
    // child.
    std::unique_ptr<AudioFile> f;
    if (OSStatus s = AudioFile::create(path, kAudioFileM4AType, aac.format, &f))
        return s;
    if (!journal.empty())
        if (OSStatus s = f->keepJournal(journal))
            return s;
    if (OSStatus s = f->setMagicCookie(aac.extradata.data(), uint32_t(aac.extradata.size())))
        return s;
    // Set after the journal is started and before the packets, so the priming becomes the
    // journal's record 0 and packet i has record i + 1.
    if (OSStatus s = f->setPacketTableInfo(kPriming))
        return s;
    if (OSStatus s = writeEncoded(*f, aac))
        return s;
    if (!journal.empty())
        raise(SIGKILL);
    return f->close();
}

// Whether a child process writing the M4A with its journal was killed as planned.
bool writeKilledM4A(const std::string &path, const std::string &journal, const Encoded &aac)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        _exit(int(writeM4A(path, journal, aac)) & 0x7f);
    int st = 0;
    waitpid(pid, &st, 0);
    // An error in writeM4A ends the child with an exit status instead of a signal, so the result
    // is false and the test stops before it tries a recovery.
    return WIFSIGNALED(st);
}

// The string ends inside an open quote: callers append the path and the closing quote. The start
// and duration are included so that a difference in priming shows.
const std::string kStreams = "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,start_pts,"
                             "duration_ts,nb_frames -of csv=p=0 '";

std::string decodedMD5(const std::string &path)
{
    // The hash covers the decoded samples, not the file's bytes, so two files with different
    // layouts match when their audio does. Any error text joins the output and breaks the match.
    return run("ffmpeg -v error -xerror -i '" + path + "' -f md5 - 2>&1");
}

QByteArray fileBytes(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// An M4A whose writer was killed before its index was written: its journal lets a later process
// finish it in place, with the index, the priming and the audio of the file finished as usual.
TEST(AudioFileTest, M4AWriterKilledIsFinishedFromItsJournal)
{
    const Encoded aac = encode("aac", 2);
    ASSERT_GT(aac.packets.size(), 40u);
    const std::string finished = newPath("finished.m4a");
    ASSERT_EQ(writeM4A(finished, "", aac), 0);

    const std::string path = newPath("killed.m4a"), journal = newPath("killed.journal");
    ASSERT_TRUE(writeKilledM4A(path, journal, aac));
    // Without its index the file does not open as audio at all, which proves that the recovery
    // below does the work.
    EXPECT_FALSE(probe(path).ok);

    // Recovery is given the journal alone, so the journal has to lead it to the audio file.
    const LavfMuxer::Recovery r = LavfMuxer::recover(journal);
    EXPECT_EQ(r.outcome, LavfMuxer::Recovery::Finished);
    EXPECT_TRUE(r.recovered);
    EXPECT_EQ(r.packets, int64_t(aac.packets.size()));
    // Recovered length leaves out the priming: 88 packets, for instance, would give 88 * 1024 -
    // 2112 = 88000 frames.
    EXPECT_EQ(r.frames, int64_t(aac.packets.size()) * 1024 - kPriming.mPrimingFrames);
    EXPECT_EQ(r.damagedRecords, 0);
    EXPECT_EQ(r.unindexedBytes, 0);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(journal)));
    EXPECT_EQ(run(kStreams + path + "'"), run(kStreams + finished + "'"));
    EXPECT_EQ(decodedMD5(path), decodedMD5(finished));
}

// A journal whose every record says its packet lasts a frame describes no take of its format:
// nothing is indexed (a take of 0.02 s would hide what the file holds) and the file stays as it
// was.
TEST(AudioFileTest, RecordsOfAFrameEachProveNothing)
{
    const Encoded aac = encode("aac", 1);
    const std::string path = newPath("frames.m4a"), journal = newPath("frames.journal");
    ASSERT_TRUE(writeKilledM4A(path, journal, aac));
    {
        // The scope ends the life of both journals before recovery opens the new one under the old
        // name.
        std::unique_ptr<MuxerJournal> read, written;
        ASSERT_EQ(MuxerJournal::openForReading(journal, &read), MuxerJournal::OpenResult::Opened);
        ASSERT_EQ(MuxerJournal::create(journal + ".new", &written), 0);
        // The header is carried over unchanged, so the rewritten journal still describes the same
        // take.
        ASSERT_EQ(written->writeHeader(read->header()), 0);
        MuxerJournal::Record record;
        while (read->next(&record)) {
            // The priming record passes through as it was. The packet records keep their place and
            // size, so the frame count is the one false claim.
            if (record.kind == MuxerJournal::Kind::Packet)
                record.frames = 1;
            ASSERT_EQ(written->append(record), 0);
        }
        ASSERT_EQ(::rename((journal + ".new").c_str(), journal.c_str()), 0);
    }
    const QByteArray before = fileBytes(path);
    const LavfMuxer::Recovery r = LavfMuxer::recover(journal);
    EXPECT_EQ(r.outcome, LavfMuxer::Recovery::Damaged);
    EXPECT_FALSE(r.recovered);
    EXPECT_EQ(r.frames, 0);
    // The comparison is byte for byte: a refused recovery may not append an index or adjust a
    // size.
    EXPECT_EQ(fileBytes(path), before);
}

// A journal damaged past some point: what its good records prove is indexed, a packet whose one
// record is lost is found again between its neighbours, and no byte of the take is removed or
// overwritten: what nothing proves stays in the file.
TEST(AudioFileTest, ADamagedJournalNeverCostsTheAudioOnDisk)
{
    const Encoded aac = encode("aac", 3);
    const int64_t n = int64_t(aac.packets.size());
    ASSERT_GT(n, 100);
    const std::string finished = newPath("whole.m4a");
    ASSERT_EQ(writeM4A(finished, "", aac), 0);

    // recordAt depends on records having this fixed length, so it must change together with the
    // journal's record layout.
    constexpr int64_t kRecordBytes = 36;
    const int64_t mid = n / 2; // the packet whose record is damaged; record 0 is the priming's
    using Record = MuxerJournal::Record;
    // Rewrites the journal record by record, the check values made anew.
    auto rewrite = [](const std::string &journal, const std::function<void(int64_t, Record &)> &change) {
        // Copies the journal through a second one, letting the callback alter records on the way.
        // The results are well-formed, so recovery must notice a false claim by its content and
        // not by a failed check value.
        std::unique_ptr<MuxerJournal> read, written;
        ASSERT_EQ(MuxerJournal::openForReading(journal, &read), MuxerJournal::OpenResult::Opened);
        const std::string copy = journal + ".new";
        ASSERT_EQ(MuxerJournal::create(copy, &written), 0);
        ASSERT_EQ(written->writeHeader(read->header()), 0);
        Record record;
        for (int64_t i = 0; read->next(&record); ++i) {
            change(i, record);
            ASSERT_EQ(written->append(record), 0);
        }
        // Both journals are closed before the rename, so the copy is complete when it takes the
        // original's name.
        read.reset();
        written.reset();
        ASSERT_EQ(::rename(copy.c_str(), journal.c_str()), 0);
    };
    // The byte offset of record i (the priming's is 0) from the journal's end.
    auto recordAt = [&](const std::string &journal, int64_t i) {
        // There are n + 1 records and the last ends the file, so counting from the end needs no
        // header length: record n starts 36 bytes before the end, record 0 36 * (n + 1). It holds
        // while the journal is still uncut.
        return QFile(QString::fromStdString(journal)).size() - (n + 1 - i) * kRecordBytes;
    };
    struct Case {
        const char *name;
        std::function<void(const std::string &journal)> damage;
        int64_t packets;     // indexed
        int64_t damaged;     // records passed over
        bool whole;          // the audio is the finished file's
    };
    const Case cases[] = {
        {"one bad record in the middle", [&](const std::string &j) {
             QFile f(QString::fromStdString(j));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // The bytes are changed in place, so unlike the cases that use rewrite, the record no
             // longer agrees with its check value.
             f.seek(recordAt(j, mid + 1) + 9);
             f.write("\xA5\x5A");
         }, n, 1, true},
        {"cut short", [&](const std::string &j) {
             // Records 0 to 10 stay whole, the priming and ten packets, and 13 bytes of record 11
             // remain. That stump is the end of the journal and does not count as a damaged
             // record.
             ASSERT_EQ(::truncate(j.c_str(), recordAt(j, 11) + 13), 0);
         }, 10, 0, false},
        {"a record of a huge size", [&](const std::string &j) {
             // The size claimed is 50 << 20 = 52428800 bytes, far more than the take holds.
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.size = 50 << 20; });
         }, n, 1, true},
        {"a record longer than the room before the next", [&](const std::string &j) {
             // Another 100 bytes would run into the packet after it, whose own record is good, so
             // the two records contradict each other.
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.size += 100; });
         }, n, 1, true},
        {"a frame count that does not fit the size", [&](const std::string &j) {
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.frames = 4096; });
         }, n, 1, true},
        {"a packet said to last a frame", [&](const std::string &j) {
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.frames = 1; });
         }, n, 1, true},
        {"a short packet before the last", [&](const std::string &j) {
             // A packet of fewer frames is plausible at the end of a take, but here others follow
             // it, so the count of 200 cannot be believed.
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.frames = 200; });
         }, n, 1, true},
        {"a record whose bytes are not those in the file", [&](const std::string &j) {
             // One flipped bit in dataCheck leaves the record valid in itself, and the mismatch
             // appears when it is held against the audio in the file.
             rewrite(j, [&](int64_t i, Record &r) { if (i == mid + 1) r.dataCheck ^= 1; });
         }, n, 1, true},
        {"two bad records in a row", [&](const std::string &j) {
             QFile f(QString::fromStdString(j));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // A single lost packet fills the gap between its neighbours exactly. With two side by
             // side, nothing tells where one ends and the other begins, so both stay unindexed and
             // their bytes stay in the file.
             for (int64_t i : {mid + 1, mid + 2}) {
                 f.seek(recordAt(j, i) + 9);
                 f.write("\xA5\x5A");
             }
         }, n - 2, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = newPath("damaged.m4a"), journal = newPath("damaged.journal");
        // Creating a file refuses an existing path, so the take of the case before has to be gone.
        QFile::remove(QString::fromStdString(path));
        ASSERT_TRUE(writeKilledM4A(path, journal, aac));
        c.damage(journal);
        // The state just before recovery, against which the audio bytes are compared afterwards.
        const QByteArray before = fileBytes(path);

        const LavfMuxer::Recovery r = LavfMuxer::recover(journal);
        EXPECT_EQ(r.outcome, LavfMuxer::Recovery::Finished);
        EXPECT_TRUE(r.recovered);
        EXPECT_EQ(r.packets, c.packets);
        EXPECT_EQ(r.damagedRecords, c.damaged);
        // Bytes are left without an index exactly in the cases where some packets could not be
        // proven.
        EXPECT_EQ(r.unindexedBytes == 0, c.whole);
        EXPECT_EQ(r.formatName, "ipod");

        // Every byte of the take is where it was; only the media box's size may have changed.
        const QByteArray after = fileBytes(path);
        // The file must grow, as the index is added after the audio that is already there.
        ASSERT_GT(after.size(), before.size());
        // The comparison starts just after the mdat tag, so the size field in front of it is free
        // to change. If the tag is not found, indexOf gives -1, media becomes 3 and the next check
        // fails.
        const qsizetype media = before.indexOf("mdat") + 4;
        ASSERT_GT(media, 4);
        EXPECT_EQ(after.mid(media, before.size() - media), before.mid(media)) << "bytes of the take changed";

        // Tools we did not write read it, to its proven length.
        const Probe p = probe(path);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.codec, "aac");
        // This counts packets by reading through the stream, so it does not rest on a number
        // stored in the index.
        const std::string frames = run("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 '" + path + "'");
        EXPECT_EQ(std::atoll(frames.c_str()), c.packets);
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1"), "");
        if (c.whole) {
            EXPECT_EQ(decodedMD5(path), decodedMD5(finished));
        }
        // For the journal cut short, ten packets give 10 * 1024 - 2112 = 8128 frames, or 0.184 s.
        EXPECT_NEAR(r.seconds(), double(c.packets * 1024 - kPriming.mPrimingFrames) / 44100, 1e-6);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(journal)));
        QFile::remove(QString::fromStdString(path));
    }
}
