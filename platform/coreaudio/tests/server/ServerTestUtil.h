#pragma once
// Helpers for tests against the private sound server: pactl commands and tone analysis.
#include <QString>

#include <cmath>
#include <cstdio>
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
