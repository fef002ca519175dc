// Start-up to the first window: quavix-studio against a bare Qt window (bench_startup_window, a
// QApplication showing one QWidget), both started the same way on the same display and timed the
// same way: from the spawn to the X server's first MapNotify of a top-level window, with the
// process's CPU (user + system from /proc) read at that moment. Rounds alternate the two programs.
#include "BenchHelp.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char kUsage[] =
    "Usage: bench_startup [rounds]\n"
    "\n"
    "Start-up to the first window: quavix-studio against a bare Qt 6 window (bench_startup_window),\n"
    "both spawned alike on $DISPLAY and timed from the spawn to the X server's first MapNotify of a\n"
    "top-level window; CPU is the process's user + system time at that moment. Rounds (default 15)\n"
    "time both programs, which one first alternating; medians, their ratio and the range of the\n"
    "rounds' own ratios are printed. QV_BENCH_PROGRAM and\n"
    "QV_BENCH_BARE, when set, name other programs to time in their places (two builds of ours).\n"
    "\n"
    "Needs an X display without other clients mapping windows (Xvfb, no window manager) and the\n"
    "private services of scripts/start-services; the program runs with a private HOME that one\n"
    "untimed first launch has set up, so each timed start is a later start, as a user's are.\n";

using Clock = std::chrono::steady_clock;

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoul(f);
        else if (i == 15)
            stime = std::stoul(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Sample {
    double wall = -1, cpu = -1;
};

// Spawns argv, waits for the first top-level window to be mapped, then ends the process.
Sample timeStart(xcb_connection_t *x, const std::vector<std::string> &argv, double limitSeconds)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Drain what earlier rounds left on the connection.
    while (xcb_generic_event_t *e = xcb_poll_for_event(x))
        std::free(e);

    Sample s;
    pid_t pid = 0;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "bench_startup: cannot start %s\n", args[0]);
        return s;
    }
    pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
    while (s.wall < 0) {
        const double left = limitSeconds - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0 || poll(&p, 1, int(left * 1000) + 1) < 0)
            break;
        while (xcb_generic_event_t *e = xcb_poll_for_event(x)) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && s.wall < 0) {
                s.wall = std::chrono::duration<double>(Clock::now() - start).count();
                s.cpu = cpuSeconds(pid);
            }
            std::free(e);
        }
        if (xcb_connection_has_error(x))
            break;
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return s;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "bench_startup: needs $DISPLAY and the private services (scripts/start-services)\n");
        return 1;
    }
    char home[] = "/tmp/bench-startup-XXXXXX";
    if (!mkdtemp(home)) {
        std::perror("bench_startup");
        return 1;
    }
    const std::string h = home;
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);

    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "bench_startup: no X display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t c = xcb_change_window_attributes_checked(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t *error = xcb_request_check(x, c)) {
        std::free(error);
        std::fprintf(stderr, "bench_startup: cannot watch the root window\n");
        return 1;
    }

    // Two builds of the program can be timed against each other, in the same alternation.
    const char *programPath = std::getenv("QV_BENCH_PROGRAM"), *barePath = std::getenv("QV_BENCH_BARE");
    const std::vector<std::string> program{programPath ? programPath : QV_PROGRAM_PATH};
    const std::vector<std::string> bare{barePath ? barePath : QV_BARE_WINDOW_PATH};
    // The first launch builds the plug-in catalogue and the library and shows the Welcome window.
    if (timeStart(x, program, 120).wall < 0) {
        std::fprintf(stderr, "bench_startup: quavix-studio showed no window\n");
        return 1;
    }
    timeStart(x, bare, 60);

    // Which program starts first alternates: the one started second finds the files both read
    // in the page cache, and the first may still share the machine with the other's ending.
    std::vector<double> oursWall, oursCpu, bareWall, bareCpu, wallRatio;
    for (int i = 0; i < rounds; ++i) {
        Sample a, b;
        if (i % 2 == 0) {
            a = timeStart(x, program, 60);
            b = timeStart(x, bare, 60);
        } else {
            b = timeStart(x, bare, 60);
            a = timeStart(x, program, 60);
        }
        if (a.wall < 0 || b.wall < 0) {
            std::fprintf(stderr, "bench_startup: round %d showed no window\n", i + 1);
            return 1;
        }
        oursWall.push_back(a.wall);
        oursCpu.push_back(a.cpu);
        bareWall.push_back(b.wall);
        bareCpu.push_back(b.cpu);
        wallRatio.push_back(a.wall / b.wall);
    }
    const double ow = median(oursWall), bw = median(bareWall), oc = median(oursCpu), bc = median(bareCpu);
    std::printf("%-16s %12s %14s\n", "median", "first window", "CPU till then");
    std::printf("%-16s %10.3f s %10.3f s\n", "quavix-studio", ow, oc);
    std::printf("%-16s %10.3f s %10.3f s\n", "bare Qt window", bw, bc);
    std::printf("%-16s %12.2f %12.2f\n", "ratio", ow / bw, bc > 0 ? oc / bc : 0.0);
    std::printf("first window, ratio of each round: %.2f-%.2f (median %.2f); quavix-studio %.3f-%.3f s, "
                "bare %.3f-%.3f s\n",
                *std::min_element(wallRatio.begin(), wallRatio.end()),
                *std::max_element(wallRatio.begin(), wallRatio.end()), median(wallRatio),
                *std::min_element(oursWall.begin(), oursWall.end()), *std::max_element(oursWall.begin(), oursWall.end()),
                *std::min_element(bareWall.begin(), bareWall.end()), *std::max_element(bareWall.begin(), bareWall.end()));
    xcb_disconnect(x);
    std::error_code ignored;
    std::filesystem::remove_all(h, ignored);
    return 0;
}
