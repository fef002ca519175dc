#pragma once
// Helpers for tests against the private sound server (scripts/start-services): pactl commands,
// players as separate applications, extra null sinks, and tone analysis.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace devtest {

// Runs a fixed command line; returns its standard output (trimmed) and stores its exit status.
inline std::string sh(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Plays a file in the background as a separate application (paplay); stopped at the end.
struct Player {
    int pid = 0;
    // program may name a copy of paplay (a process of another name).
    Player(const std::string &file, const std::string &sink, const std::string &clientName = "devtest",
           const std::string &extra = {}, const std::string &program = "paplay")
    {
        const std::string out = sh("'" + program + "' --client-name=" + clientName + " -d " + sink +
                                   " " + extra + " '" + file + "' >/dev/null 2>&1 & echo $!");
        pid = atoi(out.c_str());
    }
    Player(const QString &file, const std::string &sink, const std::string &clientName = "devtest",
           const std::string &extra = {}, const std::string &program = "paplay")
        : Player(file.toStdString(), sink, clientName, extra, program)
    {
    }
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;
    ~Player()
    {
        if (pid > 0)
            kill(pid, SIGTERM);
    }
};

// A null sink loaded for the life of the object (arguments of module-null-sink).
struct NullSink {
    std::string module;
    explicit NullSink(const std::string &args) { module = sh("pactl load-module module-null-sink " + args); }
    NullSink(const NullSink &) = delete;
    NullSink &operator=(const NullSink &) = delete;
    ~NullSink() { unload(); }
    void unload()
    {
        if (!module.empty())
            sh("pactl unload-module " + module);
        module.clear();
    }
};

// A 48 kHz stereo null sink with a low-latency reader of its monitor attached for its whole life,
// so that a stream opened on it gets its audio at once. The reader keeps what it hears (mono
// float) in a scratch file.
struct ListenedSink {
    static constexpr double kRate = 48000;
    std::string name, module;
    int readerPid = 0;
    QString capture;

    explicit ListenedSink(const std::string &n,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(60000))
        : name(n)
    {
        module = sh("pactl load-module module-null-sink sink_name=" + n + " rate=48000 channels=2");
        capture = plat::test::scratchDir() + "/" + QString::fromStdString(n) + ".f32";
        readerPid = atoi(sh("parec -d " + n + ".monitor --latency-msec=10 --raw --format=float32le "
                            "--channels=1 --rate=48000 > '" + capture.toStdString() +
                            "' 2>/dev/null & echo $!")
                             .c_str());
        // The sink works in short blocks once its reader receives audio.
        EXPECT_TRUE(plat::test::runUntil([&] { return frames() > 0; }, wait))
            << "the reader of " << n << " heard nothing";
    }
    // A test suite's sink, named after this process since ctest may run several test programs at
    // once; none without the private sound server.
    static ListenedSink *forSuite(const std::string &prefix)
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            return nullptr;
        return new ListenedSink(prefix + std::to_string(getpid()));
    }
    ListenedSink(const ListenedSink &) = delete;
    ListenedSink &operator=(const ListenedSink &) = delete;
    ~ListenedSink() { unload(); }
    void unload()
    {
        if (readerPid > 0)
            kill(readerPid, SIGTERM);
        readerPid = 0;
        if (!module.empty())
            sh("pactl unload-module " + module);
        module.clear();
    }
    int64_t frames() const { return QFileInfo(capture).size() / int64_t(sizeof(float)); }
    // The reader's frames from frame `from` on.
    std::vector<float> samples(int64_t from = 0) const
    {
        QFile f(capture);
        std::vector<float> x;
        if (!f.open(QIODevice::ReadOnly) || !f.seek(from * int64_t(sizeof(float))))
            return x;
        const QByteArray raw = f.readAll();
        x.resize(size_t(raw.size()) / sizeof(float));
        if (!x.empty())
            memcpy(x.data(), raw.constData(), x.size() * sizeof(float));
        return x;
    }
    // Whether the last 100 ms the reader heard carry a signal.
    bool hearsSignal() const
    {
        const int64_t n = frames(), w = int64_t(0.1 * kRate);
        if (n < w)
            return false;
        const std::vector<float> x = samples(n - w);
        double sumSq = 0;
        for (float v : x)
            sumSq += double(v) * v;
        return !x.empty() && std::sqrt(sumSq / double(x.size())) > 0.05;
    }
    // What the reader heard, from frame `from` on, of a playback `seconds` long: from its first
    // audible frame (above -60 dB) to its last. The monitor hears a playback later than it was
    // played, by as much as load delays the server and this reader: this waits until the capture
    // reaches that far past the first frame and has been quiet for 100 ms since. Empty when it
    // did not within `wait`.
    std::vector<float> heardPlayback(int64_t from, double seconds,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) const
    {
        const auto audible = [](float v) { return std::fabs(v) >= 0.001f; };
        const size_t quiet = size_t(0.1 * kRate), length = size_t(std::max(0.0, seconds) * kRate);
        std::vector<float> heard;
        plat::test::runUntil(
            [&] {
                const std::vector<float> x = samples(from);
                const auto first = std::find_if(x.begin(), x.end(), audible);
                if (first == x.end() || size_t(x.end() - first) < length + quiet)
                    return false;
                const auto last = std::find_if(x.rbegin(), x.rend(), audible).base();
                if (size_t(x.end() - last) < quiet)
                    return false;
                heard.assign(first, last);
                return true;
            },
            wait);
        return heard;
    }
    // Level in dB of a tone over the last `seconds` the reader heard; -200 before it heard that much.
    double recentToneDb(double hz, double seconds = 0.2) const
    {
        const int64_t n = frames(), w = int64_t(seconds * kRate);
        if (n < w)
            return -200;
        const std::vector<float> x = samples(n - w);
        return plat::test::toneLevelDb(x, 0, x.size(), hz, kRate);
    }
    // Waits until the last 200 ms carry the tone (or, with heard false, no longer carry it).
    bool waitForTone(double hz, bool heard = true,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) const
    {
        return plat::test::runUntil([&] { return (recentToneDb(hz) > -20) == heard; }, wait);
    }
};

// True once the sound server plays a stream of process pid (a player started in the background).
inline bool hasStreamOf(int pid)
{
    return pid > 0 && sh("pactl list sink-inputs 2>/dev/null | grep -c 'application.process.id = \"" +
                         std::to_string(pid) + "\"'") != "0";
}

// True once process pid has ended: gone, or a zombie that nobody has reaped yet.
inline bool processEnded(int pid)
{
    if (pid <= 0)
        return true;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return true;
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *close = n ? strrchr(buf, ')') : nullptr;
    return !close || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// Frequency from the rate of rising zero crossings, and RMS level, of one channel.
struct ToneStats {
    double frequency = 0;
    double rms = 0;
};

inline ToneStats analyse(const std::vector<float> &x, double rate)
{
    ToneStats s;
    if (x.size() < 2)
        return s;
    double sum = 0;
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        sum += double(x[i]) * x[i];
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (!crossings)
                first = i;
            last = i;
            ++crossings;
        }
    }
    s.rms = std::sqrt(sum / double(x.size() - 1));
    if (crossings > 1)
        s.frequency = double(crossings - 1) * rate / double(last - first);
    return s;
}

// A suite whose tests play into one listened sink of its own: made when the suite starts (named
// after Suite::kSinkPrefix), gone when it ends; each test skips without the private sound server.
// Base is the fixture the suite builds on; a SetUp of the suite's own returns when IsSkipped().
template <class Suite, class Base = ::testing::Test>
class ListenedSinkSuite : public Base {
public:
    static void SetUpTestSuite()
    {
        Base::SetUpTestSuite();
        sSink = ListenedSink::forSuite(Suite::kSinkPrefix);
        if (sSink)
            sSinkName = sSink->name;
    }
    static void TearDownTestSuite()
    {
        delete sSink;
        sSink = nullptr;
        Base::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        if (!sSink)
            GTEST_SKIP() << "needs the private sound server (scripts/start-services)";
        Base::SetUp();
    }

    static inline ListenedSink *sSink = nullptr;
    static inline std::string sSinkName;
};

} // namespace devtest
