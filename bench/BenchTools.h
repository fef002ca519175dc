// Timing helpers shared by the benchmark programs: CPU seconds of this process, of the calling
// thread and of one run of a command-line tool, so that both sides of a comparison are timed alike.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace bench {

inline double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

inline double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

inline double threadCpu()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpuSeconds(u);
}

// CPU of one run of the program (wait4 counts exactly), or -1 when it failed. Its standard error
// always, and with quietOutput its standard output, go to /dev/null.
inline double runTool(const std::vector<std::string> &args, bool quietOutput = false)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (quietOutput)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        return -1;
    rusage u{};
    int status = 0;
    if (wait4(pid, &status, 0, &u) != pid)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpuSeconds(u) : -1;
}

// One run of a program timed as a whole process: CPU (user + system), wall time and peak
// resident memory, from wait4. Standard output and error go to /dev/null. ok is false when it
// could not start or did not exit with 0.
struct ProcessCost {
    double cpu = 0, wall = 0, peakMiB = 0;
    bool ok = false;
};

inline std::string selfPath();

// The command is started through bench_launch (built beside every benchmark program): forked
// from this process, it would count the pages this one holds at the fork in its peak memory.
// Without the launcher it is forked from here, and compareProcesses' floor shows what that adds.
inline ProcessCost measureProcess(const std::vector<std::string> &args)
{
    std::string launcher = selfPath();
    launcher = launcher.substr(0, launcher.rfind('/') + 1) + "bench_launch";
    const bool launched = access(launcher.c_str(), X_OK) == 0;
    std::vector<char *> argv;
    if (launched)
        argv.push_back(const_cast<char *>(launcher.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ProcessCost cost;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return cost;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return cost;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        dup2(report[1], 3); // dup2 clears close-on-exec on the copy
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(report[1]);
    char line[160] = {};
    size_t got = 0;
    for (ssize_t r; got < sizeof line - 1 && (r = read(report[0], line + got, sizeof line - 1 - got)) != 0;)
        if (r > 0)
            got += size_t(r);
        else if (errno != EINTR)
            break;
    close(report[0]);
    rusage u{};
    int status = 0;
    if (wait4(pid, &status, 0, &u) != pid)
        return cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (launched) {
        int toolStatus = 0;
        double user = 0, system = 0;
        long peak = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(line, "%d %lf %lf %ld", &toolStatus, &user, &system, &peak) != 4)
            return cost;
        status = toolStatus;
        cost.cpu = user + system;
        cost.peakMiB = double(peak) / 1024;
    } else {
        cost.cpu = cpuSeconds(u);
        cost.peakMiB = double(u.ru_maxrss) / 1024; // kilobytes on Linux
    }
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// This program's own path, to run it again as the measured side of a comparison.
inline std::string selfPath()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

inline std::string range(const std::vector<double> &v, const char *format)
{
    if (v.empty())
        return {};
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(b, sizeof b, format, *std::max_element(v.begin(), v.end()));
    return std::string(a) + "-" + b;
}

// Ours and the tool, each a whole process, `runs` times interleaved (which goes first alternates).
// Prints every run and a summary line: CPU ranges, the CPU ratio tool / ours (above 1: ours costs
// less) with its median, the median wall-time ratio and the median peak memory of each side.
// False when either side failed.
inline bool compareProcesses(const char *label, const std::vector<std::string> &ours,
                             const std::vector<std::string> &tool, int runs)
{
    std::vector<double> a, b, ratio, wall, peakA, peakB;
    std::printf("  %s: peak memory of `true` started the same way (the floor): %.1f MiB\n", label,
                measureProcess({"true"}).peakMiB);
    for (int run = 0; run < runs; ++run) {
        ProcessCost x, y;
        if (run % 2 == 0) {
            x = measureProcess(ours);
            y = measureProcess(tool);
        } else {
            y = measureProcess(tool);
            x = measureProcess(ours);
        }
        if (!x.ok || !y.ok) {
            std::fprintf(stderr, "%s: %s failed\n", label, x.ok ? tool[0].c_str() : "ours");
            return false;
        }
        a.push_back(x.cpu);
        b.push_back(y.cpu);
        ratio.push_back(y.cpu / x.cpu);
        wall.push_back(y.wall / x.wall);
        peakA.push_back(x.peakMiB);
        peakB.push_back(y.peakMiB);
        std::printf("  %s, run %d: ours %.3f s CPU, %.1f MiB; %s %.3f s CPU, %.1f MiB\n", label, run + 1, x.cpu,
                    x.peakMiB, tool[0].c_str(), y.cpu, y.peakMiB);
    }
    std::printf("%s: CPU ours %s s, %s %s s, ratio %s (median %.2f); wall ratio median %.2f; peak MiB ours "
                "%.1f, %s %.1f\n",
                label, range(a, "%.3f").c_str(), tool[0].c_str(), range(b, "%.3f").c_str(),
                range(ratio, "%.2f").c_str(), median(ratio), median(wall), median(peakA), tool[0].c_str(),
                median(peakB));
    std::fflush(stdout);
    return true;
}

} // namespace bench
