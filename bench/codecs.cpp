// Encoding speed of the MP3 and platform-codec converters against lame and ffmpeg on the same
// PCM (default 10 minutes of 44.1 kHz stereo; QV_BENCH_SECONDS changes it). Prints each time
// (median of three runs) and the ratio tool time / our time: 1.0 means as fast as the tool.
#include "BenchHelp.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Pcm : OVLAudioConverterDataSource {
    std::vector<float> l, r;
    size_t pos = 0;
    OSStatus converter(OVLAudioConverter *, uint32_t *io, AudioBufferList *list,
                       AudioStreamPacketDescription **) override
    {
        uint32_t n = uint32_t(std::min<size_t>({*io, 512, l.size() - pos}));
        list->mBuffers[0].mData = l.data() + pos;
        list->mBuffers[1].mData = r.data() + pos;
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = n * 4;
        pos += n;
        *io = n;
        return 0;
    }
};

double seconds(const std::function<void()> &fn)
{
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        auto a = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

void encode(const std::shared_ptr<OVLAudioConverter> &c, Pcm &pcm)
{
    pcm.pos = 0;
    c->setDataSource(&pcm);
    c->getReadyToEncode();
    std::vector<uint8_t> mem(65536 * 8);
    AudioStreamPacketDescription d[64];
    for (;;) {
        AudioBufferList list{1, {{2, uint32_t(mem.size()), mem.data()}}};
        uint32_t n = 64;
        if (c->fillComplexBuffer(&list, d, &n) || n == 0)
            break;
    }
}

void run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(-1);
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_codecs\n"
    "Encoding speed of the MP3 and platform-codec converters against lame and ffmpeg on the same\n"
    "PCM at the same settings; prints each time (median of three runs) and tool time / our time.\n"
    "Environment: QV_BENCH_SECONDS length of the input (default 600).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    double duration = qEnvironmentVariableIsSet("QV_BENCH_SECONDS")
                          ? qEnvironmentVariable("QV_BENCH_SECONDS").toDouble()
                          : 600.0;
    size_t frames = size_t(duration * 44100);
    Pcm pcm;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    pcm.l.resize(frames);
    pcm.r.resize(frames);
    std::vector<int16_t> wav(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / 44100;
        pcm.l[i] = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t)) + noise(rng);
        pcm.r[i] = float(0.3 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 2345 * t)) + noise(rng);
        wav[2 * i] = int16_t(std::lrint(std::clamp(pcm.l[i], -1.0f, 0.99996f) * 32768));
        wav[2 * i + 1] = int16_t(std::lrint(std::clamp(pcm.r[i], -1.0f, 0.99996f) * 32768));
        pcm.l[i] = wav[2 * i] / 32768.0f; // both sides encode the same samples
        pcm.r[i] = wav[2 * i + 1] / 32768.0f;
    }
    QTemporaryDir dir(QDir::tempPath() + "/qvbench-XXXXXX");
    QString in = dir.path() + "/in.wav";
    {
        QFile f(in);
        f.open(QIODevice::WriteOnly);
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
        uint32_t bytes = uint32_t(wav.size() * 2);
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
    QString out = dir.path() + "/out";
    struct Case {
        const char *name;
        std::function<std::shared_ptr<OVLAudioConverter>()> make;
        QString tool;
        QStringList args;
    };
    const uint32_t mpg3 = 0x4D504733;
    std::vector<Case> cases = {
        {"MP3 CBR 128 kbit/s vs lame -b 128",
         [&] {
             auto c = OVLLameConverter::initWithFileType(mpg3);
             c->setEncodingType(0);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         "lame", {"--quiet", "-b", "128", in, out + ".mp3"}},
        {"MP3 VBR vs lame -V 2",
         [&] { return std::static_pointer_cast<OVLAudioConverter>(OVLLameConverter::initWithFileType(mpg3)); },
         "lame", {"--quiet", "-V", "2", in, out + ".mp3"}},
        {"AAC 128 kbit/s vs ffmpeg aac",
         [&] {
             auto c = OVLCoreAudioConverter::initWithFileType(0x6D346166);
             c->setBitRate(128000);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         "ffmpeg", {"-loglevel", "error", "-y", "-i", in, "-c:a", "aac", "-b:a", "128k", out + ".m4a"}},
        {"Apple Lossless vs ffmpeg alac",
         [&] { return std::static_pointer_cast<OVLAudioConverter>(OVLCoreAudioConverter::initWithFileType(0x63616666)); },
         "ffmpeg", {"-loglevel", "error", "-y", "-i", in, "-c:a", "alac", "-sample_fmt", "s16p", out + ".m4a"}},
    };
    std::printf("%.0f s of 44.1 kHz stereo; median of 3 runs\n", duration);
    for (const auto &c : cases) {
        auto conv = c.make();
        double ours = seconds([&] { encode(conv, pcm); });
        double tool = seconds([&] { run(c.tool, c.args); });
        std::printf("%-36s ours %7.2f s (%5.0fx real time)  tool %7.2f s  ratio %.2f\n", c.name,
                    ours, duration / ours, tool, tool / ours);
    }
    return 0;
}
