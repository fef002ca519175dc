#pragma once
// Helpers for tests against the private sound server (scripts/start-services): pactl commands,
// players as separate applications, extra null sinks, and tone analysis.
#include <QString>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    Player(const std::string &file, const std::string &sink, const std::string &clientName = "devtest",
           const std::string &extra = {})
    {
        const std::string out = sh("paplay --client-name=" + clientName + " -d " + sink + " " + extra +
                                   " '" + file + "' >/dev/null 2>&1 & echo $!");
        pid = atoi(out.c_str());
    }
    Player(const QString &file, const std::string &sink, const std::string &clientName = "devtest",
           const std::string &extra = {})
        : Player(file.toStdString(), sink, clientName, extra)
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

} // namespace devtest
