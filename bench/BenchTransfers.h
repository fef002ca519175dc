#pragma once
// Wall and CPU time of one transfer, ours in this process or a tool's as a child process, taken
// the same way on both sides.
#include <QElapsedTimer>

#include <functional>
#include <sys/resource.h>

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

} // namespace bench
