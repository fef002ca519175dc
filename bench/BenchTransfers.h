#pragma once
// Wall and CPU time of one transfer, ours in this process or a tool's as a child process, taken
// the same way on both sides.
#include "OVLServerConnection.h"

#include <QElapsedTimer>

#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace bench {

inline double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Times {
    double wall = 0, cpu = 0;
    bool ok = false;
};

// who: RUSAGE_SELF for work done in this process, RUSAGE_CHILDREN for a tool run and waited for.
inline Times measure(int who, const std::function<bool()> &body)
{
    const double before = cpuSeconds(who);
    QElapsedTimer t;
    t.start();
    const bool ok = body();
    return {t.elapsed() / 1000.0, cpuSeconds(who) - before, ok};
}

// One upload of ours, logging in first; a failure is said on stderr.
inline bool uploadOnce(OVLServerConnection &c, const QString &local, const QString &remote)
{
    const bool ok = c.connect() && c.uploadFile(local, remote);
    if (!ok)
        std::fprintf(stderr, "our upload failed: %s\n", qPrintable(c.lastError().localizedDescription()));
    c.disconnect();
    return ok;
}

// Each round of ours beside the reference, with the ratios.
inline void reportRounds(const char *what, const std::vector<Times> &ours, const std::vector<Times> &theirs)
{
    for (size_t i = 0; i < ours.size(); ++i)
        std::printf("%s round %zu: ours %.2f s wall %.2f s CPU, reference %.2f s wall %.2f s CPU, "
                    "ratio wall %.2f CPU %.2f%s\n",
                    what, i + 1, ours[i].wall, ours[i].cpu, theirs[i].wall, theirs[i].cpu, ours[i].wall / theirs[i].wall,
                    theirs[i].cpu > 0 ? ours[i].cpu / theirs[i].cpu : 0.0,
                    ours[i].ok && theirs[i].ok ? "" : " (a run failed)");
    std::fflush(stdout);
}

} // namespace bench
