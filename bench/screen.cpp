// Screen capture: frames per second of capture plus coding for a 1280x800 24-bit screen with 10%
// of it changing per frame, and the coded bytes per frame. The coder alone runs on synthetic
// frames; the whole capture runs on a private Xvfb server (skipped when Xvfb is missing).
#include "AVCapture.h"
#include "AVCaptureDisplay.h"
#include "AVCaptureStore.h"
#include "BenchHelp.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Measures the coder and the whole capture path separately, with a changed block of the same size
// in each frame. The first benchmark hands two in-memory frames to the encoder; the second draws
// noise on a private X server and lets a capture session fetch and code it. Drawing and frame
// preparation run with the timer paused, so they stay out of the times. Both report coded bytes
// per frame.
extern char **environ;

namespace {

constexpr int W = 1280, H = 800;
// 10% of the screen: a 400 x 256 block of noise, new every frame (it moves in the coder-only case).
constexpr int BW = 400, BH = 256;

void BM_CodeFullFrame(benchmark::State &state)
{
    std::vector<uint32_t> a(size_t(W) * H, 0x336699), b = a;
    std::mt19937 rng(1);
    AVCaptureStore *store = nullptr;
    AVCaptureStorePrivate::CreateTemporary(&store, 0, uint64_t(W) * H * 8);
    uint64_t stats[2] = {0, 0};
    uint8_t options = 0;
    AVCaptureDisplay d(0, 0, stats, nullptr, store, nullptr, &options, false);
    int frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The buffers swap roles: frame 0 builds b from a, frame 1 builds a from b. Copying the
        // previous frame first leaves the new noise block as the sole difference between the two.
        std::vector<uint32_t> &cur = frame % 2 ? a : b;
        const std::vector<uint32_t> &prev = frame % 2 ? b : a;
        cur = prev;
        // The remainders keep the block inside the screen: ox stays below 880 and oy below 544.
        // Frame 24 gives 888 % 880 = 8 and 552 % 544 = 8.
        int ox = (frame * 37) % (W - BW), oy = (frame * 23) % (H - BH);
        for (int y = oy; y < oy + BH; ++y)
            for (int x = ox; x < ox + BW; ++x)
                cur[size_t(y) * W + x] = rng() & 0xFFFFFF;
        state.ResumeTiming();
        store->Lock();
        d.EncodeRect(cur.data(), prev.data(), W * 4, W, H);
        store->Unlock();
        ++frame;
    }
    state.counters["coded_bytes_per_frame"] = double(stats[0]) / double(frame);
    state.SetItemsProcessed(frame);
    delete store;
}
BENCHMARK(BM_CodeFullFrame)->Unit(benchmark::kMillisecond);

// Owns a server process for one benchmark call. With -displayfd the server picks a free display
// number and writes it with a newline once it is ready; an answer of 5 gives the name :5. An empty
// name tells the caller that the start failed.
class Xvfb {
public:
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string fd = std::to_string(fds[1]);
        const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                              "-nolisten", "tcp", "-br", "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end has to go before the read loop; otherwise a server
        // that dies early would never produce end of file and the read would block.
        close(fds[1]);
        char c;
        while (pid && read(fds[0], &c, 1) == 1 && c != '\n')
            name += c;
        close(fds[0]);
        if (!name.empty())
            name = ":" + name;
    }
    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = 0;
    std::string name;
};

void BM_CaptureAndCode(benchmark::State &state)
{
    const int32_t flags = int32_t(state.range(0));
    Xvfb server;
    if (server.name.empty()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    setenv("DISPLAY", server.name.c_str(), 1);
    Display *dpy = XOpenDisplay(server.name.c_str());
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    // XDestroyImage frees the pixel data along with the image, so the data comes from malloc and
    // has no free of its own.
    XImage *noise = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                                 static_cast<char *>(malloc(size_t(BW) * BH * 4)), BW, BH, 32, 0);
    std::mt19937 rng(2);
    XSetForeground(dpy, gc, 0x336699);
    XFillRectangle(dpy, root, gc, 0, 0, W, H);
    XSync(dpy, False);
    AVCapture *s = nullptr;
    if (AVCapture::CreateScreenFile(&s, nullptr, nullptr, nullptr, nullptr, 30, 0, 0, 0, W, H, flags) != 0) {
        state.SkipWithError("no capture session");
        return;
    }
    int frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < BW * BH; ++i)
            reinterpret_cast<uint32_t *>(noise->data)[i] = rng() & 0xFFFFFF;
        XPutImage(dpy, root, gc, noise, 0, 0, 440, 272, BW, BH);
        // Waits until the server has drawn the block, so the timed capture finds it on the screen.
        XSync(dpy, False);
        state.ResumeTiming();
        s->CaptureFrame(nullptr);
        ++frame;
    }
    AVCaptureInfo info;
    s->GetInfo(&info);
    state.counters["coded_bytes_per_frame"] = double(info.codedBytes) / double(std::max<uint64_t>(info.framesCaptured, 1));
    state.SetItemsProcessed(frame);
    // The session closes before this connection does, and the server, declared ahead of both, is
    // destroyed last.
    s->Close();
    delete s;
    XDestroyImage(noise);
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    unsetenv("DISPLAY");
}
// Full-frame mode (flags 1) and region mode with changed areas (flags 1 | 4).
BENCHMARK(BM_CaptureAndCode)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_screen [options]\n"
    "Screen capture and coding of a 1280x800 24-bit screen with 10% changing per frame: frames per\n"
    "second and coded bytes per frame. Starts its own Xvfb (skipped when Xvfb is missing).\n"
    "Example: bench_screen --benchmark_min_time=2\n";

QV_BENCHMARK_MAIN(kUsage)
