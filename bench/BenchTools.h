// Timing helpers shared by the benchmark programs: CPU seconds of this process, of the calling
// thread and of one run of a command-line tool, so that both sides of a comparison are timed alike.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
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

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
