// The wake program: arms or clears the real-time clock's wake alarm with rtcwake. It is started
// as root through pkexec, so it trusts nothing it is given: its arguments are checked strictly,
// rtcwake is named by absolute path with a fixed environment, and no shell is involved.
#include "WakeRequest.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kRtcwake = "/usr/sbin/rtcwake";

int run(const char *const argv[])
{
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("wakeplot: fork");
        return 70;
    }
    if (pid == 0) {
        static const char *const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};
        execve(kRtcwake, const_cast<char *const *>(argv), const_cast<char *const *>(env));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}

} // namespace

int main(int argc, char **argv)
{
    const wake::Request request = wake::readRequest(argc, argv, int64_t(std::time(nullptr)));
    if (request.action == wake::Action::Refuse) {
        std::fprintf(stderr, "wakeplot: %s\n", request.reason.c_str());
        return 64;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "wakeplot: setting the wake alarm needs root rights\n");
        return 77;
    }
    if (request.action == wake::Action::Clear) {
        const char *const args[] = {"rtcwake", "-m", "disable", nullptr};
        return run(args);
    }
    const std::string when = std::to_string(request.unixTime);
    const char *const args[] = {"rtcwake", "-m", "no", "-t", when.c_str(), nullptr};
    return run(args);
}
