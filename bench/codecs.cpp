// Encoding cost of the MP3 and platform-codec converters against lame and ffmpeg, like for like:
// both sides are whole processes that read the same WAV file, encode it at the same settings
// (codec, bit rate, encoder quality, stereo mode) and write the result to a file, timed the same
// way (CPU of the process from wait4, and wall time). Ours is this program run again with
// --encode-one, which streams the WAV as the tools do. Default 10 minutes of 44.1 kHz stereo; QV_BENCH_SECONDS changes it.
#include "BenchHelp.h"
#include "BenchTools.h"
#include "FourCC.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

using bench::median;

constexpr uint32_t kM4A = plat::fourcc("m4af"), kMP3 = plat::fourcc("MPG3"), kCAF = plat::fourcc("caff");
// The converter's "high" quality maps to LAME's algorithm quality 5 (lame -q 5).
constexpr uint32_t kMp3PlatformQuality = 96;
constexpr int kMp3LameQuality = 5;

// 16-bit stereo PCM read from a WAV file block by block, as the tools read their input: no copy
// of the whole file in memory, whose first touches would cost more than the encoding on a
// machine with slow page faults.
struct Pcm : OVLAudioConverterDataSource {
    static constexpr size_t kBlock = 4096;
    int fd = -1;
    uint64_t left = 0; // frames of the data chunk not yet read
    int16_t raw[kBlock * 2];
    float l[kBlock], r[kBlock];
    size_t pos = 0, filled = 0;

    // Finds the data chunk of a 16-bit stereo WAV file.
    bool open(const char *path)
    {
        fd = ::open(path, O_RDONLY);
        uint8_t riff[12];
        if (fd < 0 || ::read(fd, riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) || std::memcmp(riff + 8, "WAVE", 4))
            return false;
        for (;;) {
            uint8_t head[8];
            if (::read(fd, head, 8) != 8)
                return false;
            uint32_t size = 0;
            std::memcpy(&size, head + 4, 4);
            if (!std::memcmp(head, "data", 4)) {
                left = size / 4;
                return true;
            }
            if (lseek(fd, off_t(size + (size & 1)), SEEK_CUR) < 0)
                return false;
        }
    }
    ~Pcm() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool refill()
    {
        const size_t want = size_t(std::min<uint64_t>(kBlock, left)) * 4;
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, reinterpret_cast<char *>(raw) + got, want - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        filled = got / 4;
        left = filled < want / 4 ? 0 : left - filled;
        for (size_t i = 0; i < filled; ++i) {
            l[i] = raw[2 * i] / 32768.0f;
            r[i] = raw[2 * i + 1] / 32768.0f;
        }
        pos = 0;
        return filled > 0;
    }
    OSStatus converter(OVLAudioConverter *, uint32_t *io, AudioBufferList *list,
                       AudioStreamPacketDescription **) override
    {
        if (pos == filled && !refill()) {
            *io = 0;
            return 0;
        }
        const uint32_t n = uint32_t(std::min<size_t>({*io, 512, filled - pos}));
        list->mBuffers[0].mData = l + pos;
        list->mBuffers[1].mData = r + pos;
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = n * 4;
        pos += n;
        *io = n;
        return 0;
    }
};

struct Case {
    const char *name;
    std::function<std::shared_ptr<OVLAudioConverter>()> make;
    QString tool;
    std::function<QStringList(OVLAudioConverter &, const QString &in, const QString &out)> args;
    const char *ext;
};

std::vector<Case> cases()
{
    return {
        {"MP3 CBR 128 kbit/s, LAME quality 5",
         [] {
             auto c = OVLLameConverter::initWithFileType(kMP3);
             c->setEncodingType(0);
             c->setCodecQuality(kMp3PlatformQuality);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         "lame",
         [](OVLAudioConverter &, const QString &in, const QString &out) {
             return QStringList{"--quiet", "-m", "s", "-q", QString::number(kMp3LameQuality), "-b", "128",
                                "-t", in, out};
         },
         "mp3"},
        // The converter's VBR is LAME's older VBR mode between the chosen bit rate and the one
        // below it, at LAME's default VBR quality 4, without the Xing frame.
        {"MP3 VBR 112-128 kbit/s, LAME quality 5",
         [] {
             auto c = OVLLameConverter::initWithFileType(kMP3);
             c->setCodecQuality(kMp3PlatformQuality);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         "lame",
         [](OVLAudioConverter &c, const QString &in, const QString &out) {
             uint32_t rate = 0, below = 0;
             c.getBitRate(&rate);
             for (const QVariant &v : c.applicableBitRates().value_or(QVariantList()))
                 if (v.toUInt() < rate)
                     below = v.toUInt();
             return QStringList{"--quiet", "-m", "s", "-q", QString::number(kMp3LameQuality), "--vbr-old",
                                "-V", "4", "-b", QString::number(below / 1000), "-B",
                                QString::number(rate / 1000), "-t", in, out};
         },
         "mp3"},
        {"AAC 128 kbit/s",
         [] {
             auto c = OVLCoreAudioConverter::initWithFileType(kM4A);
             c->setBitRate(128000);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         "ffmpeg",
         [](OVLAudioConverter &c, const QString &in, const QString &out) {
             uint32_t q = 0;
             c.getCodecQuality(&q); // the converter picks the AAC coder from its quality
             return QStringList{"-v", "error", "-threads", "1", "-y", "-i", in, "-c:a", "aac", "-aac_coder",
                                q < 0x20 ? "fast" : "twoloop", "-b:a", "128k", out};
         },
         "m4a"},
        {"Apple Lossless 16-bit",
         [] { return std::static_pointer_cast<OVLAudioConverter>(OVLCoreAudioConverter::initWithFileType(kCAF)); },
         "ffmpeg",
         [](OVLAudioConverter &c, const QString &in, const QString &out) {
             uint32_t q = 0;
             c.getCodecQuality(&q); // and the lossless compression level
             return QStringList{"-v", "error", "-threads", "1", "-y", "-i", in, "-c:a", "alac", "-sample_fmt",
                                "s16p", "-compression_level", q >= 0x60 ? "2" : "1", out};
         },
         "m4a"},
    };
}

// Child mode (a process of its own, as the tool is): read the WAV this program wrote, encode it, write the packets to a file.
int encodeOne(int index, const char *inPath, const char *outPath)
{
    auto pcm = std::make_unique<Pcm>();
    if (!pcm->open(inPath))
        return 1;
    auto c = cases().at(size_t(index)).make();
    FILE *out = std::fopen(outPath, "wb");
    if (!c || !out)
        return 1;
    c->setDataSource(pcm.get());
    c->getReadyToEncode();
    std::vector<uint8_t> mem(65536 * 8);
    AudioStreamPacketDescription d[64];
    for (;;) {
        AudioBufferList list{1, {{2, uint32_t(mem.size()), mem.data()}}};
        uint32_t n = 64;
        if (c->fillComplexBuffer(&list, d, &n) || n == 0)
            break;
        std::fwrite(list.mBuffers[0].mData, 1, list.mBuffers[0].mDataByteSize, out);
    }
    std::fclose(out);
    return 0;
}

// One run of a program as a whole process (through bench_launch, as every whole-process bench).
bench::ProcessCost run(const QString &program, const QStringList &args)
{
    std::vector<std::string> argv{program.toStdString()};
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    const bench::ProcessCost c = bench::measureProcess(argv);
    if (!c.ok)
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return c;
}

void writeWav(const QString &path, double duration)
{
    const size_t frames = size_t(duration * 44100);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<int16_t> wav(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 44100;
        const float l = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t)) + noise(rng);
        const float r = float(0.3 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 2345 * t)) + noise(rng);
        wav[2 * i] = int16_t(std::lrint(std::clamp(l, -1.0f, 0.99996f) * 32768));
        wav[2 * i + 1] = int16_t(std::lrint(std::clamp(r, -1.0f, 0.99996f) * 32768));
    }
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = uint32_t(wav.size() * 2);
    f.write("RIFF");
    u32(36 + bytes);
    f.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    f.write("data");
    u32(bytes);
    f.write(reinterpret_cast<const char *>(wav.data()), bytes);
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_codecs\n"
    "Encoding cost of the MP3 and platform-codec converters against lame and ffmpeg: both sides are\n"
    "whole processes reading the same WAV file and writing a file at the same settings; prints CPU\n"
    "and wall time of each (median of three runs) and the ratios tool / ours.\n"
    "Environment: QV_BENCH_SECONDS length of the input (default 600).\n"
    "(bench_codecs --encode-one N IN.wav OUT is the program's own encoding process.)\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    if (argc == 5 && !std::strcmp(argv[1], "--encode-one"))
        return encodeOne(std::atoi(argv[2]), argv[3], argv[4]);
    const double duration = qEnvironmentVariableIsSet("QV_BENCH_SECONDS")
                                ? qEnvironmentVariable("QV_BENCH_SECONDS").toDouble()
                                : 600.0;
    QTemporaryDir dir(QDir::tempPath() + "/qvbench-XXXXXX");
    const QString in = dir.path() + "/in.wav";
    writeWav(in, duration);
    const QString self = QCoreApplication::applicationFilePath();
    std::printf("%.0f s of 44.1 kHz stereo; CPU and wall seconds, median of 3 interleaved runs (which side goes\n"
                "first alternates); the CPU ratio's range over the runs below each case\n",
                duration);
    std::printf("%-38s %16s %16s %10s %10s\n", "case", "ours cpu/wall", "tool cpu/wall", "cpu ratio", "wall ratio");
    const std::vector<Case> all = cases();
    for (size_t i = 0; i < all.size(); ++i) {
        const Case &c = all[i];
        auto conv = c.make();
        const QString oursOut = dir.path() + "/ours." + c.ext, toolOut = dir.path() + "/tool." + c.ext;
        const QStringList toolArgs = c.args(*conv, in, toolOut);
        std::vector<double> oc, ow, tc, tw, ratio;
        for (int k = 0; k < 3; ++k) {
            bench::ProcessCost o, t;
            if (k % 2 == 0) {
                o = run(self, {"--encode-one", QString::number(i), in, oursOut});
                t = run(c.tool, toolArgs);
            } else {
                t = run(c.tool, toolArgs);
                o = run(self, {"--encode-one", QString::number(i), in, oursOut});
            }
            if (!o.ok || !t.ok)
                return 1;
            oc.push_back(o.cpu);
            ow.push_back(o.wall);
            tc.push_back(t.cpu);
            tw.push_back(t.wall);
            ratio.push_back(t.cpu / o.cpu);
        }
        std::printf("%-38s %7.2f / %6.2f %7.2f / %6.2f %10.2f %10.2f\n", c.name, median(oc), median(ow),
                    median(tc), median(tw), median(tc) / median(oc), median(tw) / median(ow));
        std::printf("    CPU ratio per run %.2f-%.2f; ours %.2f-%.2f s, the tool %.2f-%.2f s\n",
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    *std::min_element(oc.begin(), oc.end()), *std::max_element(oc.begin(), oc.end()),
                    *std::min_element(tc.begin(), tc.end()), *std::max_element(tc.begin(), tc.end()));
        std::printf("    %s %s\n", qPrintable(c.tool), qPrintable(toolArgs.join(' ')));
        std::fflush(stdout);
    }
    std::printf("(ratio above 1: ours costs less than the tool)\n");
    return 0;
}
