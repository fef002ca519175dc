#pragma once
// Helpers for tests against the private sound server: pactl commands and tone analysis.
#include <QString>

#include <cmath>
#include <cstdio>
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
