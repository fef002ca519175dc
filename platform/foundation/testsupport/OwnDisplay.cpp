#include "OwnDisplay.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace plat::test {

namespace {

std::vector<pid_t> gChildren;

void stopChildren()
{
    for (auto it = gChildren.rbegin(); it != gChildren.rend(); ++it) {
        ::kill(*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
    }
    gChildren.clear();
}

// The display's programs run without output and without an interposed library (a test bed's),
// and end with this process however it ends. keepFd stays open in the child.
pid_t spawn(const std::vector<std::string> &argv, int keepFd = -1)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::unsetenv("LD_PRELOAD");
        // A test's own home points the data folders nowhere; the window manager still needs the
        // system's themes, without which it ends at once.
        ::unsetenv("XDG_DATA_DIRS");
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (keepFd >= 0)
            ::fcntl(keepFd, F_SETFD, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) {
        if (gChildren.empty())
            std::atexit(stopChildren);
        gChildren.push_back(pid);
    }
    return pid;
}

bool exited(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// The server picks a free display number itself and writes it once it accepts clients. It never
// resets: a reset, which follows each last client's leaving (the readiness probe's), refuses a
// client connecting meanwhile, and so ended a window manager still starting.
std::string startServer()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp", "-noreset"},
                               fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (server > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty() || exited(server))
        return {};
    return ":" + number;
}

} // namespace

bool startDisplayOfItsOwn(bool withWindowManager)
{
    // A server that lost a display number to another one started at the same time ends at once:
    // another is started, which takes another number.
    std::string display;
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt)
        display = startServer();
    if (display.empty()) {
        std::fprintf(stderr, "own display: Xvfb did not start\n");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return false;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (!withWindowManager)
        return true;
    const pid_t manager = spawn({"openbox"});
    // openbox announces itself on the root window once it manages the display; a loaded machine
    // may take many seconds to start it.
    QElapsedTimer waited;
    waited.start();
    bool ended = false;
    while (manager > 0 && !waited.hasExpired(60000) && !(ended = exited(manager))) {
        if (shellOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos)
            return true;
        ::usleep(20000);
    }
    std::fprintf(stderr, "own display: openbox %s on %s after %lld ms\n",
                 manager <= 0 ? "did not start" : ended ? "ended" : "never announced itself",
                 display.c_str(), static_cast<long long>(waited.elapsed()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return false;
}

bool listingTests(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).startsWith("--gtest_list_tests"))
            return true;
    return false;
}

} // namespace plat::test
