// Starts one command for a benchmark and reports its cost. A process forked from a large one
// inherits that one's resident pages in its peak memory, so the benchmarks start their measured
// processes through this small one: the command is forked from here, and its peak is its own.
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs("Usage: bench_launch COMMAND [ARGUMENTS...]\n"
                   "Used by the other benchmark programs: runs the command (its standard streams as given)\n"
                   "and writes to descriptor 3 its exit status, user and system CPU seconds and peak\n"
                   "resident memory in KiB, from wait4. Exits 0 when the report was written.\n",
                   stdout);
        return argc < 2 ? 2 : 0;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(3);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    rusage u{};
    int status = 0;
    if (wait4(pid, &status, 0, &u) != pid)
        return 1;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%d %ld.%06ld %ld.%06ld %ld\n", status, long(u.ru_utime.tv_sec),
                                long(u.ru_utime.tv_usec), long(u.ru_stime.tv_sec), long(u.ru_stime.tv_usec),
                                u.ru_maxrss);
    return n > 0 && write(3, line, size_t(n)) == n ? 0 : 1;
}
