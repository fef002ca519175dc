#pragma once
// Wall and CPU time of one transfer, ours in this process or a tool's as a child process, taken
// the same way on both sides.
#include "OVLServerConnection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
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

// One round of ours and the reference, which goes first alternating with the round: the second
// may find the file in the page cache or the server warmed up.
inline void roundInTurn(int round, std::vector<Times> &ours, std::vector<Times> &theirs,
                        const std::function<Times()> &oursRun, const std::function<Times()> &theirsRun)
{
    Times a, b;
    if (round % 2 == 0) {
        a = oursRun();
        b = theirsRun();
    } else {
        b = theirsRun();
        a = oursRun();
    }
    ours.push_back(a);
    theirs.push_back(b);
}

// Each round of ours beside the reference, with the ratios; false when a run of either failed, so
// that the program does not end as if its figures held.
inline bool reportRounds(const char *what, const std::vector<Times> &ours, const std::vector<Times> &theirs)
{
    bool all = true;
    for (size_t i = 0; i < ours.size(); ++i) {
        all = all && ours[i].ok && theirs[i].ok;
        std::printf("%s round %zu: ours %.2f s wall %.2f s CPU, reference %.2f s wall %.2f s CPU, "
                    "ratio wall %.2f CPU %.2f%s\n",
                    what, i + 1, ours[i].wall, ours[i].cpu, theirs[i].wall, theirs[i].cpu, ours[i].wall / theirs[i].wall,
                    theirs[i].cpu > 0 ? ours[i].cpu / theirs[i].cpu : 0.0,
                    ours[i].ok && theirs[i].ok ? "" : " (a run failed)");
    }
    std::fflush(stdout);
    return all;
}

struct TransferOptions {
    int mib = 512, rounds = 3;
};

// --mib N (the file's size) and --rounds N; anything else prints the usage and ends the program.
inline TransferOptions transferOptions(const QStringList &args, const char *usage)
{
    TransferOptions o;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--mib") && i + 1 < args.size()) {
            o.mib = args[++i].toInt();
        } else if (args[i] == QLatin1String("--rounds") && i + 1 < args.size()) {
            o.rounds = args[++i].toInt();
        } else {
            std::fputs(usage, stderr);
            std::exit(2);
        }
    }
    return o;
}

// mib MiB that neither side can compress.
inline bool writeRandomFile(const QString &path, int mib)
{
    std::mt19937_64 random(7);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, 0);
    for (int i = 0; i < mib; ++i) {
        for (qsizetype j = 0; j < block.size(); j += 8) {
            const uint64_t r = random();
            std::memcpy(block.data() + j, &r, 8);
        }
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace bench
