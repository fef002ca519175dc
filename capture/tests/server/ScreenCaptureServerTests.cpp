// Screen capture on private Xvfb servers at depths 8, 16 and 24: a window is drawn and changed,
// the pointer moved, frames are captured into a capture file, and the file is played back frame
// by frame and compared with the screen's own pixels and the cursor's image.
#include "AVCapture.h"
#include "AVCaptureIndex.h"
#include "AVCaptureScreen.h"
#include "AVCaptureStore.h"
#include "AudioCaptureService.h"
#include "IOService.h"
#include "TestSupport.h"
#include "X11Display.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Checks capture sessions end to end. Most tests start a private X server, name it in DISPLAY,
// draw through a connection of their own and compare what the session stored with a snapshot taken
// over that connection. Frames are mostly taken by hand with CaptureFrame, so a change, its
// snapshot and its frame stay in step; the timer test lets the session run by itself. A session is
// closed before its trailer is saved, and its index and records are read after that. The last test
// needs no X server: it makes a store's writes fail and listens on the session bus. DISPLAY, the
// registered audio service, the monitor override and the file size limit belong to the whole
// process, so these tests cannot run side by side in one process.
extern char **environ;

namespace {

// One private X server, started with -displayfd so the display number is free by construction.
class Xvfb {
public:
    // Blocks until the server has written its display number and a newline, which it does once it
    // is ready for clients. If the pipe, the spawn or the server's start fails, name() stays
    // empty, and the tests take that as the sign to skip.
    Xvfb(int width, int height, int depth)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
        std::string fd = std::to_string(fds[1]);
        // -noreset keeps the server from resetting itself when its last client disconnects, so the
        // screen's state does not depend on which connections happen to be open.
        const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp", "-br", "-noreset", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child keeps only the pipe's write end, under the same descriptor number that was
        // passed as text after -displayfd.
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&mPid, "Xvfb", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
            mPid = 0;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end must be closed before the read below. While it is
        // open, the read would never see end of file, and a server that exits without writing a
        // number would hang the test.
        close(fds[1]);
        std::string number;
        char c;
        // Stops at the newline, at end of file or on a read error. With mPid 0 nothing is read at
        // all.
        while (mPid && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            mName = ":" + number;
    }
    ~Xvfb()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            // Reaps the child, so that no zombie is left and the server is gone before the next
            // test starts its own.
            waitpid(mPid, nullptr, 0);
        }
    }
    const std::string &name() const { return mName; }

private:
    pid_t mPid = 0;
    std::string mName;
};

// The expected picture for one frame. Both vectors hold width * height entries, row by row from
// the top left.
struct Shown {
    std::vector<uint32_t> rgb; // what the screen held, cursor composited where it is opaque
    std::vector<uint8_t> exact; // 1 where the expected value is certain
};

// The test's own client: draws and reads the screen.
class Painter {
public:
    // Puts a blue 200 x 120 window at 40, 30 on the screen. If the display cannot be opened, dpy
    // stays null and the other members are not set up, so a test must check dpy before it draws.
    explicit Painter(const std::string &name)
    {
        dpy = XOpenDisplay(name.c_str());
        if (!dpy)
            return;
        root = DefaultRootWindow(dpy);
        depth = DefaultDepth(dpy, 0);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = pixel(0x0000FF);
        win = XCreateWindow(dpy, root, 40, 30, 200, 120, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(dpy, win);
        gc = XCreateGC(dpy, win, 0, nullptr);
        // Waits until the server has carried out the requests. The drawing methods end the same
        // way, because the capture may read the screen over another connection, and requests still
        // in this client's buffer would be missing from its frame.
        XSync(dpy, False);
    }
    ~Painter()
    {
        if (dpy) {
            XFreeGC(dpy, gc);
            XDestroyWindow(dpy, win);
            XCloseDisplay(dpy);
        }
    }
    // Turns 0xRRGGBB into the pixel value of the default colormap. X colour channels have 16 bits,
    // and 257 spreads 8 bits evenly over them: 255 * 257 = 65535. At depth 8 the result is a
    // colormap index, not a colour.
    unsigned long pixel(uint32_t rgb)
    {
        XColor c{};
        c.red = uint16_t(((rgb >> 16) & 0xFF) * 257);
        c.green = uint16_t(((rgb >> 8) & 0xFF) * 257);
        c.blue = uint16_t((rgb & 0xFF) * 257);
        XAllocColor(dpy, DefaultColormap(dpy, 0), &c);
        return c.pixel;
    }
    // Coordinates are relative to the window, not the screen: with the window at 40, 30, a fill at
    // 10, 10 appears at 50, 40.
    void fill(uint32_t rgb, int x, int y, int w, int h)
    {
        XSetForeground(dpy, gc, pixel(rgb));
        XFillRectangle(dpy, win, gc, x, y, unsigned(w), unsigned(h));
        XSync(dpy, False);
    }
    void moveWindow(int x, int y)
    {
        XMoveWindow(dpy, win, x, y);
        XSync(dpy, False);
    }
    void pointer(int x, int y)
    {
        XWarpPointer(dpy, None, root, 0, 0, 0, 0, x, y);
        XSync(dpy, False);
    }
    // Converts a pixel read from the screen to 0xRRGGBB. At depth 8 it looks the pixel up in
    // colormap, so readColormap must have run since the last colour was allocated.
    uint32_t toRGB(unsigned long p)
    {
        if (depth == 24)
            return uint32_t(p) & 0xFFFFFF;
        if (depth == 16) {
            uint32_t r = p >> 11 & 31, g = p >> 5 & 63, b = p & 31;
            // Widens 5 and 6 bits to 8 by repeating the top bits below, so that full intensity
            // stays full: 31 gives 248 | 7 = 255, and 63 gives 252 | 3 = 255. The frame's pixels
            // are compared for equality, so a plain shift, which ends at 248, would not match.
            return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
        }
        return colormap[p & 0xFF];
    }
    void readColormap()
    {
        if (depth != 8)
            return;
        XColor c[256];
        for (int i = 0; i < 256; ++i)
            c[i].pixel = static_cast<unsigned long>(i);
        XQueryColors(dpy, DefaultColormap(dpy, 0), c, 256);
        for (int i = 0; i < 256; ++i)
            colormap[i] = uint32_t(c[i].red * 255.0 / 65535.0) << 16 |
                          uint32_t(c[i].green * 255.0 / 65535.0) << 8 | uint32_t(c[i].blue * 255.0 / 65535.0);
    }
    uint32_t colormap[256] = {};
    // Snapshots the screen as a frame taken now should show it. It reads the root window, whose
    // image includes the mapped window on top, and then lays the cursor over it. The colormap is
    // read anew each time because a fill may have allocated a colour since the last call.
    Shown shown(int width, int height)
    {
        Shown s;
        readColormap();
        XImage *img = XGetImage(dpy, root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        s.rgb.resize(size_t(width) * height);
        s.exact.assign(s.rgb.size(), 1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                s.rgb[size_t(y) * width + x] = toRGB(XGetPixel(img, x, y));
        XDestroyImage(img);
        // The cursor is not in the screen's pixels; where it is opaque it must show in the frame.
        XFixesCursorImage *ci = XFixesGetCursorImage(dpy);
        for (int cy = 0; ci && cy < ci->height; ++cy)
            for (int cx = 0; cx < ci->width; ++cx) {
                // The image's top left corner is the pointer's position less the hot spot. Near a
                // screen edge part of the cursor falls outside and is skipped.
                int x = ci->x - ci->xhot + cx, y = ci->y - ci->yhot + cy;
                if (x < 0 || y < 0 || x >= width || y >= height)
                    continue;
                // XFixes stores each 32-bit ARGB value in an unsigned long, which has 64 bits on
                // 64-bit Linux, so each element is cut down rather than the array copied as 32-bit
                // data.
                uint32_t argb = uint32_t(ci->pixels[cy * ci->width + cx]);
                size_t i = size_t(y) * width + x;
                // An opaque cursor pixel replaces the screen's, and a fully transparent one leaves
                // it and stays exact. One in between depends on how the blending rounds, so it is
                // left out of the comparison.
                if (argb >> 24 == 0xFF)
                    s.rgb[i] = argb & 0xFFFFFF;
                else if (argb >> 24 != 0)
                    s.exact[i] = 0;
            }
        if (ci)
            XFree(ci);
        return s;
    }

    Display *dpy = nullptr;
    Window root = 0, win = 0;
    GC gc{};
    int depth = 0;
};

struct Playback {
    std::vector<std::vector<uint32_t>> frames;
    std::vector<uint64_t> durations;
};

// Playback callback: copies the picture into the Playback passed as refcon. It copies row by row
// because rowBytes may be larger than width * 4, and the copy has no padding, so it can be indexed
// as y * width + x.
int32_t keepFrame(void *refcon, AVCaptureBitmap *image, uint64_t duration)
{
    auto *p = static_cast<Playback *>(refcon);
    std::vector<uint32_t> px(size_t(image->width) * image->height);
    for (uint32_t y = 0; y < image->height; ++y)
        memcpy(px.data() + size_t(y) * image->width, image->data + size_t(y) * image->rowBytes, image->width * 4u);
    p->frames.push_back(std::move(px));
    p->durations.push_back(duration);
    return 0;
}

// Counts the differing pixels and reports only the first, which keeps a wrong frame from printing
// thousands of lines. The top byte of a captured pixel is ignored. The index turns back into a
// position: 6500 at width 320 is 100,20. A size mismatch ends this function only, not the calling
// test.
void expectFrame(const std::vector<uint32_t> &got, const Shown &want, int width, const char *what)
{
    ASSERT_EQ(got.size(), want.rgb.size()) << what;
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (want.exact[i] && (got[i] & 0xFFFFFF) != want.rgb[i]) {
            if (!bad)
                first = i;
            ++bad;
        }
    EXPECT_EQ(bad, 0u) << what << ": first at " << first % size_t(width) << "," << first / size_t(width)
                       << " got " << std::hex << (got[first] & 0xFFFFFF) << " want " << want.rgb[first];
}

// One parameter set: the server's depth and the session's flags, in which bit 4 selects region
// mode.
struct Case {
    int depth;
    int32_t flags;
};

class ScreenCapture : public ::testing::TestWithParam<Case> {};

TEST_P(ScreenCapture, RecordsAndPlaysBackWhatWasDrawnWithTheCursor)
{
    const Case c = GetParam();
    const int W = 320, H = 200;
    Xvfb server(W, H, c.depth);
    if (server.name().empty())
        GTEST_SKIP() << "Xvfb is not available";
    // CreateScreenFile is given no display name, so the environment has to name the private server
    // before the session is created.
    setenv("DISPLAY", server.name().c_str(), 1);
    Painter painter(server.name());
    ASSERT_NE(painter.dpy, nullptr);
    ASSERT_EQ(painter.depth, c.depth);

    // Depth and flags are in the name, so each parameter set writes a file of its own.
    std::string path = (plat::test::scratchDir() + "/screen-" + QString::number(c.depth) + "-" +
                        QString::number(c.flags) + ".cap").toStdString();
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::CreateScreenFile(&s, path.c_str(), nullptr, nullptr, nullptr, 30, 2, 0, 0,
                                          W, H, c.flags),
              0);
    // Each step changes the screen, then one frame is captured.
    std::vector<Shown> shown;
    // The order matters: the snapshot must come after the change and before anything else touches
    // the screen, so that it and the frame show the same state. The session is not started, so
    // each step adds exactly one frame.
    auto step = [&](const std::function<void()> &change) {
        change();
        shown.push_back(painter.shown(W, H));
        s->CaptureFrame(nullptr);
    };
    step([&] {
        painter.fill(0xFF0000, 10, 10, 50, 40);
        painter.pointer(100, 80);
    });
    step([&] { painter.fill(0x00FF00, 70, 20, 30, 30); });
    step([&] {
        painter.fill(0xFFFFFF, 0, 100, 200, 20);
        painter.pointer(250, 20);
    });
    // Moving the window from 40, 30 to 90, 60 changes two areas at once: the root that is
    // uncovered and the window's new place.
    step([&] { painter.moveWindow(90, 60); });
    step([&] { painter.fill(0x000000, 5, 5, 8, 8); });
    ASSERT_EQ(s->Close(), 0);
    EXPECT_EQ(s->SaveTrailer(), 0);
    EXPECT_EQ(s->SaveTrailer(), -50) << "saved once";
    AVCaptureInfo info;
    s->GetInfo(&info);
    EXPECT_EQ(info.framesCaptured, 5u);
    EXPECT_GT(info.codedBytes, 0u);
    // The recording session is gone before the file is opened, so playback can rely only on what
    // the file holds.
    delete s;

    AVCapture *p = nullptr;
    ASSERT_EQ(AVCapture::OpenFile(&p, path.c_str()), 0);
    Playback pb;
    bool done = false;
    int reads = 0;
    // The limit of 20 calls ends the loop should done never be set; the frame count below then
    // judges the result.
    while (!done && reads < 20) {
        ASSERT_EQ(p->ReadRecords(nullptr, nullptr, keepFrame, &pb, nullptr, nullptr, &done), 0);
        ++reads;
    }
    ASSERT_EQ(pb.frames.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i)
        expectFrame(pb.frames[i], shown[i], W, ("frame " + std::to_string(i)).c_str());

    // The index: one entry per frame (key frames 0, 2, 4), a cursor shape, the end.
    std::vector<AVCaptureIndexEntry> frames;
    AVCaptureIndexEntry e;
    bool sawCursor = false, sawEnd = false;
    while (p->NextIndexEntry(&e)) {
        // Kind 1 is a key frame and kind 2 any other frame; 3 is a cursor shape, 4 the end and, in
        // the audio test, 0 an audio record.
        if (e.kind == 1 || e.kind == 2)
            frames.push_back(e);
        sawCursor |= e.kind == 3 && e.cursor;
        sawEnd |= e.kind == 4;
    }
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].kind, 1u);
    EXPECT_EQ(frames[1].kind, 2u);
    EXPECT_EQ(frames[2].kind, 1u);
    EXPECT_EQ(frames[4].kind, 1u);
    EXPECT_TRUE(frames[0].hasCursor);
    // The pointer was put at 100, 80 before the first frame was taken.
    EXPECT_EQ(frames[0].cursorX, 100.0f);
    EXPECT_TRUE(sawCursor);
    EXPECT_TRUE(sawEnd);

    // Seeking to a key frame plays from there.
    ASSERT_EQ(p->SeekReader(frames[2].position), 0);
    Playback fromKey;
    done = false;
    ASSERT_EQ(p->ReadRecords(nullptr, nullptr, keepFrame, &fromKey, nullptr, nullptr, &done), 0);
    // One ReadRecords call delivers one frame here, so only the frame sought to is expected,
    // although two more follow it.
    ASSERT_EQ(fromKey.frames.size(), 1u);
    expectFrame(fromKey.frames[0], shown[2], W, "key frame after seek");
    delete p;
    unsetenv("DISPLAY");
}

INSTANTIATE_TEST_SUITE_P(Depths, ScreenCapture,
                         ::testing::Values(Case{24, 1}, Case{24, 1 | 4}, Case{16, 1 | 4}, Case{8, 1},
                                           Case{8, 1 | 4}),
                         [](const auto &info) {
                             // Builds names such as depth24_region. Only the depth and bit 4 go
                             // in, so two parameter sets that differ in nothing else would get the
                             // same name, which GoogleTest does not accept.
                             return "depth" + std::to_string(info.param.depth) +
                                    ((info.param.flags & 4) ? "_region" : "_full");
                         });

// Records the whole screen while each change is made, then plays the file back and compares
// every frame with what the screen showed.
void recordAndCompare(Painter &painter, int W, int H, int32_t flags, const std::vector<std::function<void()>> &changes)
{
    const std::string path = (plat::test::scratchDir() + "/displays-" + QString::number(flags) + ".cap").toStdString();
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::CreateScreenFile(&s, path.c_str(), nullptr, nullptr, nullptr, 30, 2, 0, 0, W, H, flags), 0);
    std::vector<Shown> shown;
    for (const auto &change : changes) {
        change();
        shown.push_back(painter.shown(W, H));
        s->CaptureFrame(nullptr);
    }
    ASSERT_EQ(s->Close(), 0);
    ASSERT_EQ(s->SaveTrailer(), 0);
    delete s;
    AVCapture *p = nullptr;
    ASSERT_EQ(AVCapture::OpenFile(&p, path.c_str()), 0);
    Playback pb;
    ASSERT_EQ(p->ReadAll(nullptr, nullptr, keepFrame, &pb, nullptr, nullptr), 0);
    delete p;
    ASSERT_EQ(pb.frames.size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i)
        expectFrame(pb.frames[i], shown[i], W, ("frame " + std::to_string(i)).c_str());
}

// Several monitors on one screen are displays of their own: grabbed within their bounds and
// recorded side by side into one picture.
TEST(ScreenDisplays, MonitorsAreDisplaysWithTheirOwnBounds)
{
    const int W = 320, H = 200;
    Xvfb server(W, H, 24);
    if (server.name().empty())
        GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", server.name().c_str(), 1);
    Painter painter(server.name());
    ASSERT_NE(painter.dpy, nullptr);
    auto x = plat::x11::Connection::shared();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->activeDisplays().size(), 1u); // Xvfb reports one monitor: the screen
    plat::x11::DisplayInfo whole;
    ASSERT_TRUE(x->info(1, &whole));
    EXPECT_EQ(whole.width, W);

    // The second monitor is marked true, and it becomes display 1 although it is listed last and
    // lies to the right. The first one becomes display 2.
    x->setMonitorsForTesting(0, {{0, 0, 200, H, false}, {200, 0, 120, H, true}});
    ASSERT_EQ(x->activeDisplays(), (std::vector<uint32_t>{1, 2}));
    plat::x11::DisplayInfo a, b;
    ASSERT_TRUE(x->info(1, &a));
    ASSERT_TRUE(x->info(2, &b));
    EXPECT_EQ((std::vector<int>{a.x, a.y, a.width, a.height}), (std::vector<int>{200, 0, 120, H}));
    EXPECT_EQ((std::vector<int>{b.x, b.y, b.width, b.height}), (std::vector<int>{0, 0, 200, H}));

    // A grab reads the display's part of the rectangle asked for, pixel for pixel.
    painter.fill(0x00FF00, 150, 50, 20, 20); // across the two monitors
    // The green square covers 190 to 210 on the screen, as the window starts at 40, and so crosses
    // the monitors' border at 200.
    const Shown screen = painter.shown(W, H);
    // Both rectangles are in screen coordinates, and read is the part of asked that lies on the
    // display. The 40 pixels from 185 split at the border: display 2 reads 15 of them and display
    // 1 the other 25.
    struct Grab {
        uint32_t display;
        plat::x11::Rect asked, read;
    } grabs[] = {{1, {0, 0, W, H}, {200, 0, 120, H}},
                 {2, {185, 75, 40, 30}, {185, 75, 15, 30}},
                 {1, {185, 75, 40, 30}, {200, 75, 25, 30}}};
    for (const Grab &g : grabs) {
        SCOPED_TRACE(g.display);
        plat::x11::Rect got;
        uint32_t row = 0;
        const uint8_t *px = x->grab(g.display, g.asked, &got, &row);
        ASSERT_NE(px, nullptr);
        EXPECT_TRUE(got == g.read) << got.x << "," << got.y << " " << got.width << "x" << got.height;
        size_t bad = 0;
        for (int yy = 0; yy < got.height; ++yy)
            for (int xx = 0; xx < got.width; ++xx) {
                uint32_t v;
                memcpy(&v, px + size_t(yy) * row + size_t(xx) * 4, 4);
                // The grabbed rows start at the corner of the rectangle that was read, while the
                // snapshot starts at 0, 0, so got.x and got.y are added to find the same pixel.
                const size_t at = size_t(got.y + yy) * W + size_t(got.x + xx);
                bad += screen.exact[at] && (v & 0xFFFFFF) != screen.rgb[at];
            }
        EXPECT_EQ(bad, 0u);
    }
    uint32_t row = 0;
    // Display 2 ends at 200, so a rectangle that starts at 250 shares nothing with it and the grab
    // answers null.
    EXPECT_EQ(x->grab(2, {250, 0, 20, 20}, nullptr, &row), nullptr) << "outside the display";

    for (int32_t flags : {1, 1 | 4}) {
        SCOPED_TRACE(flags);
        // The changes reach both monitors: the pointer goes from one to the other, and the red
        // area covers 140 to 230, across the border at 200.
        recordAndCompare(painter, W, H, flags,
                         {[&] { painter.pointer(100, 80); },
                          [&] { painter.fill(0xFF0000, 100, 10, 90, 40); },
                          [&] { painter.moveWindow(120, 60); },
                          [&] { painter.pointer(260, 120); }});
    }
    // Takes the made-up monitors away again, since the connection is shared and other users would
    // go on seeing them.
    x->setMonitorsForTesting(0, {});
    unsetenv("DISPLAY");
}

// Each tick reads only what it records: the changed areas in region mode, the requested
// rectangle (widened to whole units) in full-frame mode; never the whole screen.
TEST(ScreenDisplays, EachTickReadsOnlyWhatItRecords)
{
    const int W = 320, H = 200;
    Xvfb server(W, H, 24);
    if (server.name().empty())
        GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", server.name().c_str(), 1);
    Painter painter(server.name());
    ASSERT_NE(painter.dpy, nullptr);
    auto x = plat::x11::Connection::shared();
    ASSERT_TRUE(x);
    struct Case {
        const char *what;
        int32_t flags;
        int rx, ry, rw, rh;
        // The square covers 45 to 53, which touches the units 40 to 48 and 48 to 56, so 16 pixels
        // in each of its 8 rows. The full frame widens 10 to 60 into 8 to 64 and keeps its 40
        // rows. Only the width is rounded, never the height.
        uint64_t pixels; // read by the tick after an 8 x 8 square is drawn at 45, 35
    } cases[] = {
        {"region mode, whole screen", 1 | 4, 0, 0, W, H, 16 * 8},   // 8-pixel units: 40..56
        {"full frame, part of the screen", 1, 10, 10, 50, 40, 56 * 40}, // 8..64 wide
        {"region mode, part of the screen", 1 | 4, 10, 10, 50, 40, 16 * 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AVCapture *s = nullptr;
        // A key frame interval of 100 keeps the second tick an ordinary frame.
        ASSERT_EQ(AVCapture::CreateScreenFile(&s, nullptr, nullptr, nullptr, nullptr, 30, 100, float(c.rx),
                                              float(c.ry), float(c.rw), float(c.rh), c.flags),
                  0);
        // The first frame is taken before counting starts, so that the difference below belongs to
        // the second tick alone.
        s->CaptureFrame(nullptr);
        // The third case draws the same colour in the place where the first one left it and still
        // expects it to be read: in region mode, being drawn on counts as a change even if the
        // pixels keep their values.
        painter.fill(0x123456, 5, 5, 8, 8); // the window is at 40, 30
        const uint64_t before = x->pixelsGrabbed();
        s->CaptureFrame(nullptr);
        EXPECT_EQ(x->pixelsGrabbed() - before, c.pixels);
        ASSERT_EQ(s->Close(), 0);
        delete s;
    }
    unsetenv("DISPLAY");
}

// The frame timer: started sessions capture on their own until stopped; a restart begins with
// a key frame again.
TEST(ScreenCaptureTimer, StartStopAndRestart)
{
    Xvfb server(160, 120, 24);
    if (server.name().empty())
        GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", server.name().c_str(), 1);
    // A plain int is enough because the ticks arrive through the main loop, which runUntil keeps
    // running on this thread.
    int ticks = 0;
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::CreateScreenFile(&s, nullptr, nullptr, [](void *a) { ++*static_cast<int *>(a); },
                                          &ticks, 60, 0, 0, 0, 160, 120, 1 | 4),
              0);
    s->Start();
    EXPECT_FALSE(s->IsStopped());
    ASSERT_TRUE(plat::test::runUntil([&] { return ticks >= 3; }));
    s->Stop();
    // Taken right after Stop, so any later tick shows up as a difference.
    int stoppedAt = ticks;
    // Four of the frame timer's intervals on a timer of our own, so that the main loop has had
    // every chance to deliver a tick, loaded or not.
    int reference = 0;
    QTimer interval;
    QObject::connect(&interval, &QTimer::timeout, [&] { ++reference; });
    interval.start(1000 / 60);
    ASSERT_TRUE(plat::test::runUntil([&] { return reference >= 4; }));
    interval.stop();
    EXPECT_EQ(ticks, stoppedAt) << "no tick after a stop";
    s->Start();
    ASSERT_TRUE(plat::test::runUntil([&] { return ticks >= stoppedAt + 2; }));
    s->Stop();
    ASSERT_EQ(s->Close(), 0);
    EXPECT_EQ(s->Close(), -50);
    EXPECT_EQ(s->SaveTrailer(), -50) << "a temporary store cannot be saved";
    // The callback runs once for each captured frame, so the frame entries must add up to ticks.
    // No regular key frames are expected with the interval of 0, only one for each of the two
    // starts.
    int keys = 0, frames = 0;
    AVCaptureIndexEntry e;
    while (s->NextIndexEntry(&e)) {
        keys += e.kind == 1;
        frames += e.kind == 1 || e.kind == 2;
    }
    EXPECT_EQ(frames, ticks);
    EXPECT_EQ(keys, 2) << "the first frame after each start";
    // The closed session plays its own store back.
    Playback pb;
    ASSERT_EQ(s->ReadAll(nullptr, nullptr, keepFrame, &pb, nullptr, nullptr), 0);
    EXPECT_EQ(int(pb.frames.size()), ticks);
    delete s;
    unsetenv("DISPLAY");
}

// Collects played audio: the interleaved samples in one run, and one time for each callback, which
// is later matched with one audio entry in the index.
struct AudioSink {
    std::vector<float> samples;
    std::vector<uint64_t> times;
    static int32_t proc(void *refcon, const void *data, uint32_t bytes, uint32_t frames, uint64_t t,
                        AudioStreamBasicDescription d)
    {
        auto *sink = static_cast<AudioSink *>(refcon);
        EXPECT_EQ(bytes, frames * d.mBytesPerFrame);
        auto *f = static_cast<const float *>(data);
        sink->samples.insert(sink->samples.end(), f, f + bytes / 4);
        sink->times.push_back(t);
        return 0;
    }
};

// Store mode: the captured applications' audio goes into the capture as "as" records with
// index entries, and plays back sample for sample.
TEST(ScreenCaptureAudio, AudioRecordsInTheStore)
{
    Xvfb server(64, 48, 24);
    if (server.name().empty())
        GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", server.name().c_str(), 1);
    auto &reg = plat::IORegistry::shared();
    // Removes whatever audio service is registered, so that the session finds the synthetic one.
    // The end of the test registers the PulseAudio one again.
    reg.unregisterClass(plat::kAudioCaptureServiceClass);
    auto service = std::make_shared<plat::AudioCaptureService>(plat::AudioCaptureService::Backend::Synthetic, 2);
    reg.registerService(service);

    AudioStreamBasicDescription d{};
    d.mSampleRate = 48000;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    d.mChannelsPerFrame = 2;
    d.mBitsPerChannel = 32;
    d.mBytesPerFrame = d.mBytesPerPacket = 8;
    d.mFramesPerPacket = 1;
    const QStringList devices{QStringLiteral("no-such-device")};
    std::string path = (plat::test::scratchDir() + "/audio.cap").toStdString();
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::CreateScreenAudioFile(&s, path.c_str(), nullptr, nullptr, nullptr, nullptr,
                                               nullptr, 30, 0, 0, 0, 64, 48, &d, &devices, 1 | 2),
              0);
    auto writer = service->lastSynthetic()->writer;
    ASSERT_NE(writer, nullptr);
    s->CaptureFrame(nullptr); // the first frame starts the audio consumer
    const uint32_t chunk = writer->geometry().chunkFrames;
    // Writes one chunk at a time and lets the program run in between, so that the consumer can
    // keep up. Only 20 of the 40 chunks have to arrive before the test goes on.
    for (int i = 0; i < 40; ++i) {
        writer->writeChunks(1);
        plat::test::runFor(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(plat::test::runUntil([&] { return s->audio.framesDelivered >= 20ull * chunk; }));
    s->CaptureFrame(nullptr);
    ASSERT_EQ(s->Close(), 0);
    // Read after Close, so that it is the final count. The reopened file must report the same
    // number.
    const uint64_t delivered = s->audio.framesDelivered;
    ASSERT_EQ(s->SaveTrailer(), 0);
    delete s;

    AVCapture *p = nullptr;
    ASSERT_EQ(AVCapture::OpenFile(&p, path.c_str()), 0);
    EXPECT_EQ(p->audio.framesDelivered, delivered);
    AudioSink sink;
    ASSERT_EQ(p->ReadAll(AudioSink::proc, &sink, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(sink.samples.size(), delivered * 2);
    // Synthetic samples are frame number + channel / 8: consecutive from the first one.
    const float first = sink.samples[0];
    // Two samples make a frame: sample 5 is frame 2, channel 1, and must be first + 2 + 0.125. A
    // lost or repeated frame would shift every later value by at least 1. The start is taken from
    // the data and not assumed to be frame 0.
    for (size_t i = 0; i < sink.samples.size(); ++i)
        ASSERT_FLOAT_EQ(sink.samples[i], first + float(i / 2) + float(i % 2) / 8) << i;
    size_t entries = 0;
    AVCaptureIndexEntry e;
    uint64_t frames = 0;
    while (p->NextIndexEntry(&e))
        if (e.kind == 0) {
            // Entries and callbacks are matched by position, so the file must have been played
            // through before this loop runs.
            EXPECT_EQ(e.time, sink.times[entries]);
            frames += e.frames;
            ++entries;
        }
    EXPECT_EQ(entries, sink.times.size());
    EXPECT_EQ(frames, delivered);
    delete p;
    reg.unregisterClass(plat::kAudioCaptureServiceClass);
    reg.registerService(std::make_shared<plat::AudioCaptureService>(plat::AudioCaptureService::Backend::Pulse));
    unsetenv("DISPLAY");
}

// Q_OBJECT in a .cpp file needs the .moc include at the end of the file. The slot's parameter
// types must match the string given to SLOT, since that connection is checked only at run time.
class NotificationSpy : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<QString, QVariantMap>> seen;
public slots:
    void note(const QString &name, const QString &object, const QVariantMap &info)
    {
        if (object == QLatin1String("com.vevozeder.avcapture"))
            seen.emplace_back(name, info);
    }
};

// A store's first write error is posted once on the session bus as "error".
TEST(StoreErrors, FirstErrorIsPostedOnceOnTheSessionBus)
{
    if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus";
    NotificationSpy spy;
    ASSERT_TRUE(QDBusConnection::sessionBus().connect(
        QString(), QStringLiteral("/com/vevozeder/DistributedNotificationCenter"),
        QStringLiteral("com.vevozeder.DistributedNotificationCenter"), QStringLiteral("Notification"),
        &spy, SLOT(note(QString, QString, QVariantMap))));
    std::string path = (plat::test::scratchDir() + "/full.cap").toStdString();
    // A file size limit makes the writer's writes fail with EFBIG (disk full, -34).
    signal(SIGXFSZ, SIG_IGN);
    // Going over the size limit raises SIGXFSZ, which would end the process by default. Once it is
    // ignored, the write fails with an error instead.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. An unprivileged process could not raise the hard one again.
    small.rlim_cur = 300000;
    AVCaptureStore *store = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::Create(&store, path.c_str(), 0), 0); // its ring is a file too
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Lifts the limit on every way out, including a failed assertion. It holds for the whole
    // process, so later tests could not write their files with it in place.
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_FSIZE, &r); }
    } restore{old};
    // 64 blocks of 32768 bytes are 2 MiB, far over the limit of 300000 bytes: nine blocks make
    // 294912, and the tenth crosses it. Each block is reserved, filled and committed under one
    // lock.
    for (int i = 0; i < 64; ++i) {
        uint32_t g = 0;
        store->Lock();
        uint8_t *p = store->Reserve(32768, &g);
        ASSERT_NE(p, nullptr);
        memset(p, i, 32768);
        store->Commit(0);
        store->Unlock();
    }
    store->Seek(0);
    setrlimit(RLIMIT_FSIZE, &old);
    // The limit is already lifted here, so this checks that the store keeps its error once writing
    // would work again.
    EXPECT_EQ(store->Error(), -34);
    // Starts at 1, so the 0 expected below must have been written by Reserve.
    uint32_t g = 1;
    store->Reserve(16, &g);
    EXPECT_EQ(g, 0u) << "nothing is read after an error";
    delete store;
    // The notice comes over the bus and reaches the slot only while the event loop runs, even
    // though the store is already deleted.
    ASSERT_TRUE(plat::test::runUntil([&] { return !spy.seen.empty(); }));
    plat::test::processPendingEvents(); // a second notice would have been queued by now
    ASSERT_EQ(spy.seen.size(), 1u);
    EXPECT_EQ(spy.seen[0].first, QStringLiteral("error"));
    EXPECT_EQ(spy.seen[0].second.value(QStringLiteral("error")).toInt(), -34);
}

} // namespace

#include "ScreenCaptureServerTests.moc"
