// Where a take starts and ends against what was played: a time code (every 50 ms block a tone
// of its own frequency) played by pacat into a null sink of its own, recorded by the recorder as
// a device source (the sink's monitor) and as an application source (the player's process), each
// on a track of its own, with parec started beside Record as the reference and stopped beside
// Stop. Per take and stream, the start loss (how much later in the time code the stream's first
// sound is than parec's) and the end loss (how much earlier its last sound is than parec's), and
// the silent stretches inside the stream (the time code plays throughout, so any is a gap); per
// take, how far the two tracks are apart in the time code at their start and at their end.
// Needs the private sound server (eval "$(scripts/start-services)"), ffmpeg and pacat/parec.
#include "BenchHelp.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: bench_takestart [--takes N] [--seconds S] [--fresh] [--lead S] [--no-reader] [--at-press]\n"
    "\n"
    "Start and end of takes against parec. A time code (50 ms blocks, each a tone of one of 64\n"
    "frequencies, 3.2 s to a cycle) plays through pacat into a null sink of the program's own;\n"
    "each take records it as a device source (the sink's monitor) and as an application source\n"
    "(the player's process) on two tracks, parec on the monitor starting beside Record and\n"
    "stopping beside Stop. Prints per take and stream the start loss and the end loss against\n"
    "parec's in ms (positive: the stream lost more than parec) and the gaps inside it, and per\n"
    "take the offset of the application track against the device track at its start and at its\n"
    "end (positive: the application's sound comes later), then medians and worst.\n"
    "\n"
    "  --takes N     takes (default 8)\n"
    "  --seconds S   length of each take (default 3)\n"
    "  --fresh       a new player starts before each take instead of one playing all along\n"
    "  --lead S      with --fresh, how long before the take the player starts (default 0.3)\n"
    "  --no-reader   no low-latency reader on the sink between takes (as on a desktop); by\n"
    "                default a parec reads it all the time, as the test services' sink has\n"
    "  --at-press    the sources are made at the press, not kept ready ahead as the program keeps them\n"
    "\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\"; run under stress-ng for\n"
    "the loaded figures.\n";

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 20; // 50 ms
constexpr int kCodes = 64;
constexpr double kCycle = kCodes * 0.05;

double codeHz(int k) { return 400.0 + 125.0 * (k % kCodes); }

// The time code as 16-bit stereo WAVE.
bool writeTimeCode(const QString &path, double seconds)
{
    const uint32_t frames = uint32_t(seconds * kRate);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    double phase = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        phase += 2 * M_PI * codeHz(int(i / kBlock)) / kRate;
        const int16_t v = int16_t(std::lround(0.4 * 32767 * std::sin(phase)));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = frames * 4;
    f.write("RIFF");
    u32(36 + bytes);
    f.write("WAVEfmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    f.write("data");
    u32(bytes);
    f.write(reinterpret_cast<const char *>(pcm.data()), qint64(bytes));
    return true;
}

pid_t spawn(const std::vector<std::string> &args, const char *out = nullptr)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (out) {
            const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
        }
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid, int sig)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

void runLoop(double s)
{
    QEventLoop loop;
    QTimer::singleShot(int(s * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<float> readFloats(const std::string &command)
{
    std::vector<float> x;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return x;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, p)) > 0)
        x.insert(x.end(), buf, buf + n);
    pclose(p);
    return x;
}

// Which code each 1 ms step's 20 ms window holds (-1: none clearly).
std::vector<int> codesOf(const std::vector<float> &x, size_t window = 960, size_t hop = 48)
{
    std::vector<double> hann(window);
    for (size_t i = 0; i < window; ++i)
        hann[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(window - 1));
    std::vector<double> coeff(kCodes);
    for (int k = 0; k < kCodes; ++k)
        coeff[size_t(k)] = 2 * std::cos(2 * M_PI * codeHz(k) / kRate);
    std::vector<int> codes;
    for (size_t at = 0; at + window <= x.size(); at += hop) {
        double energy = 0;
        for (size_t i = 0; i < window; ++i)
            energy += double(x[at + i]) * x[at + i] * hann[i] * hann[i];
        int best = -1;
        double bestPower = 0, total = 0;
        for (int k = 0; k < kCodes; ++k) {
            double s1 = 0, s2 = 0;
            for (size_t i = 0; i < window; ++i) {
                const double s0 = x[at + i] * hann[i] + coeff[size_t(k)] * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coeff[size_t(k)] * s1 * s2;
            total += power;
            if (power > bestPower) {
                bestPower = power;
                best = k;
            }
        }
        // A tone at 0.4 fills about 0.04 of full scale in energy per sample; a window that is
        // mostly silence or a mix of blocks is no code.
        const bool clear = energy / double(window) > 0.4 * 0.4 / 2 * 0.375 * 0.1 && bestPower > 0.5 * total;
        codes.push_back(clear ? best : -1);
    }
    return codes;
}

struct Span {
    bool ok = false;
    double first = 0, last = 0; // time-code seconds (within a cycle) of the first and last sound
    size_t firstSample = 0, lastSample = 0; // where they are in the stream
    double gaps = 0;            // seconds of silence between them
    // The time code's time at the stream's first sample, from its first and from its last sound.
    double originAtStart() const { return first - double(firstSample) / kRate; }
    double originAtEnd() const { return last - double(lastSample) / kRate; }
};

// A change of code may fall so close to a window's centre that the windows about it hold two
// codes and are unclear: a change from one clear code to the next across a few unclear windows
// counts, with its boundary midway between the clear ones.
constexpr size_t kMaxUnclear = 4;

// The time code's time of the stream's first and last sample that holds sound: from the nearest
// change of code after the first sound (and before the last), less (plus) the samples between.
Span spanOf(const std::vector<float> &x)
{
    Span s;
    constexpr size_t kHop = 48, kWindow = 960;
    size_t firstSound = x.size(), lastSound = 0;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.02f) {
            firstSound = std::min(firstSound, i);
            lastSound = i;
        }
    if (firstSound >= lastSound)
        return s;
    const std::vector<int> codes = codesOf(x, kWindow, kHop);
    auto centre = [&](size_t step) { return double(step * kHop + kWindow / 2); };
    // The next clear window after step i, when it holds the next code.
    auto nextChange = [&](size_t i) -> size_t {
        for (size_t j = i + 1; j < codes.size() && j <= i + 1 + kMaxUnclear; ++j)
            if (codes[j] >= 0)
                return codes[j] == (codes[i] + 1) % kCodes ? j : 0;
        return 0;
    };
    bool haveFirst = false;
    for (size_t i = firstSound / kHop; i + 1 < codes.size() && !haveFirst; ++i)
        if (codes[i] >= 0)
            if (const size_t j = nextChange(i)) {
                const double boundary = 0.5 * (centre(i) + centre(j));
                s.first = codes[j] * 0.05 - (boundary - double(firstSound)) / kRate;
                haveFirst = true;
            }
    bool haveLast = false;
    const size_t lastStep = std::min(codes.size(), lastSound / kHop + 1);
    for (size_t i = lastStep; i-- > 0 && !haveLast;)
        if (codes[i] >= 0)
            if (const size_t j = nextChange(i); j && j < lastStep) {
                const double boundary = 0.5 * (centre(i) + centre(j));
                s.last = codes[j] * 0.05 + (double(lastSound) - boundary) / kRate;
                haveLast = true;
            }
    s.firstSample = firstSound;
    s.lastSample = lastSound;
    // Silence of 5 ms or more between the first and last sound.
    size_t quiet = 0;
    for (size_t i = firstSound; i <= lastSound; ++i) {
        if (std::fabs(x[i]) > 0.02f) {
            if (quiet >= size_t(kRate / 200))
                s.gaps += double(quiet) / kRate;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    s.ok = haveFirst && haveLast;
    return s;
}

// a - b in time-code seconds, taken the short way round the cycle.
double wrapped(double a, double b)
{
    double d = std::fmod(a - b, kCycle);
    if (d > kCycle / 2)
        d -= kCycle;
    if (d < -kCycle / 2)
        d += kCycle;
    return d;
}

QVariantMap aacSettings()
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, kOVLFileTypeM4A);
    d.mFormatID = kAudioFormatMPEG4AAC;
    d.mSampleRate = kRate;
    d.mChannelsPerFrame = 2;
    QVariantMap enc = OVLAudioConverter::dictionaryWithASBD(d);
    enc.insert("bitRate", 256000);
    return {{"fileType", uint32_t(kOVLFileTypeM4A)}, {"encoderSettings", enc}};
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Text a command prints (its first line), or empty.
std::string output(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char line[256];
        if (fgets(line, sizeof line, p))
            out = line;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    int takes = 8;
    double seconds = 3, lead = 0.3;
    bool fresh = false, atPress = false, reader = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--takes" && i + 1 < argc)
            takes = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--lead" && i + 1 < argc)
            lead = std::atof(argv[++i]);
        else if (a == "--fresh")
            fresh = true;
        else if (a == "--no-reader")
            reader = false;
        else if (a == "--at-press")
            atPress = true;
    }
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || !OVLAudioInput::kextAvailable()) {
        std::fprintf(stderr, "needs the private sound server: eval \"$(scripts/start-services)\"\n");
        return 1;
    }
    // A sink of our own: the services' "test" sink has a reader on it all the time.
    const std::string sink = "takestart_" + std::to_string(getpid());
    const std::string module = output("pactl load-module module-null-sink sink_name=" + sink +
                                      " rate=48000 channels=2 format=float32le");
    if (module.empty()) {
        std::fprintf(stderr, "could not make a null sink\n");
        return 1;
    }
    const std::string monitor = sink + ".monitor";
    pid_t keepReading = reader ? spawn({"parec", "-d", monitor, "--latency-msec=10", "--raw"}, "/dev/null") : 0;

    QTemporaryDir dir;
    const QString code = dir.path() + "/timecode.wav";
    const double playFor = fresh ? seconds + lead + 5 : takes * (seconds + 4) + 10;
    if (!writeTimeCode(code, playFor))
        return 1;
    const std::vector<std::string> player{"pacat", "--file-format=wav", "-d", sink, "--client-name=timecode",
                                          code.toStdString()};
    pid_t playing = fresh ? 0 : spawn(player);
    runLoop(fresh ? 0 : 2);

    const char *names[] = {"device", "application"};
    std::vector<double> startLoss[2], endLoss[2], gaps[2], offsetStart, offsetEnd;
    std::printf("take  stream       start loss ms  end loss ms  gaps ms\n");
    int failed = 0;
    for (int t = 0; t < takes; ++t) {
        if (fresh) {
            playing = spawn(player);
            runLoop(lead);
        }
        const QString take = dir.path() + QStringLiteral("/take%1").arg(t);
        QDir().mkpath(take);
        const std::string reference = (take + "/parec.raw").toStdString();
        OVLAudioRecorder recorder({QVariantMap{{"InputType", "Device"}, {"AudioDeviceUID", QString::fromStdString(monitor)},
                                               {"AudioDeviceSourceID", 0}},
                                   QVariantMap{{"InputType", "KEXT"}, {"PID", qint64(playing)}}},
                                  true, false);
        recorder.setBaseRecordingPath(take + "/Take.aiff");
        recorder.setSettings(aacSettings());
        if (!atPress) {
            recorder.setKeepsInputReady(true);
            for (int i = 0; i < 200 && !recorder.audioInput(); ++i)
                runLoop(0.05);
        }
        // Record: parec and the recorder side by side.
        const pid_t parec = spawn({"parec", "-d", monitor, "--latency-msec=10", "--raw", "--format=float32le",
                                   "--channels=1", "--rate=48000"},
                                  reference.c_str());
        if (recorder.startRecording() != 0) {
            end(parec, SIGINT);
            std::fprintf(stderr, "the recording did not start\n");
            failed = 1;
            break;
        }
        runLoop(seconds);
        // Stop: the same.
        kill(parec, SIGINT);
        recorder.stop();
        waitpid(parec, nullptr, 0);
        for (int i = 0; i < 600 && recorder.isFinishing(); ++i)
            runLoop(0.05);
        if (fresh) {
            end(playing, SIGTERM);
            playing = 0;
        }

        const Span ref = spanOf(readFloats("cat '" + reference + "'"));
        Span tracks[2];
        for (int s = 0; s < 2; ++s) {
            const Span ours = spanOf(readFloats("ffmpeg -v error -i '" + (take + "/Take.mov").toStdString() +
                                                "' -map 0:a:" + std::to_string(s) + " -ac 1 -ar 48000 -f f32le - 2>/dev/null"));
            tracks[s] = ours;
            if (!ref.ok || !ours.ok) {
                std::printf("%4d  %-11s  %s\n", t, names[s], ref.ok ? "no time code in the take" : "no time code from parec");
                continue;
            }
            startLoss[s].push_back(1000 * wrapped(ours.first, ref.first));
            endLoss[s].push_back(1000 * wrapped(ref.last, ours.last));
            gaps[s].push_back(1000 * ours.gaps);
            std::printf("%4d  %-11s  %13.1f  %11.1f  %7.1f\n", t, names[s], startLoss[s].back(), endLoss[s].back(),
                        gaps[s].back());
        }
        if (tracks[0].ok && tracks[1].ok) {
            // The same sample of both tracks: how much earlier in the time code the application's is.
            offsetStart.push_back(1000 * wrapped(tracks[0].originAtStart(), tracks[1].originAtStart()));
            offsetEnd.push_back(1000 * wrapped(tracks[0].originAtEnd(), tracks[1].originAtEnd()));
            std::printf("%4d  offset       at start %6.1f ms, at end %6.1f ms\n", t, offsetStart.back(),
                        offsetEnd.back());
        }
        std::fflush(stdout);
        runLoop(0.5);
    }
    end(playing, SIGTERM);
    end(keepReading, SIGTERM);
    output("pactl unload-module " + module);
    const auto worstAbs = [](const std::vector<double> &v) {
        double w = 0;
        for (double x : v)
            w = std::fabs(x) > std::fabs(w) ? x : w;
        return w;
    };
    std::printf("\nstream       start loss ms (median, worst)  end loss ms (median, worst)  gaps ms (worst)\n");
    for (int s = 0; s < 2; ++s) {
        if (startLoss[s].empty())
            continue;
        std::printf("%-11s  %8.1f %8.1f                    %8.1f %8.1f                %8.1f\n", names[s],
                    median(startLoss[s]), *std::max_element(startLoss[s].begin(), startLoss[s].end()),
                    median(endLoss[s]), *std::max_element(endLoss[s].begin(), endLoss[s].end()),
                    *std::max_element(gaps[s].begin(), gaps[s].end()));
    }
    if (!offsetStart.empty())
        std::printf("offset ms, application against device (median, worst): at start %.1f, %.1f; at end %.1f, %.1f\n",
                    median(offsetStart), worstAbs(offsetStart), median(offsetEnd), worstAbs(offsetEnd));
    std::printf("takes measured: device %zu, application %zu of %d\n", startLoss[0].size(), startLoss[1].size(), takes);
    return failed;
}
