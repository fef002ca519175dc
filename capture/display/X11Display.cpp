/*
 * Keeps one X connection per display name and turns its screens into numbered displays whose
 * pixels, cursor and changed areas can be read. shared() opens or reuses the connection;
 * displays() then reads the current layout into mEntries, and an ID is a position in that list
 * plus one. grab() clips a request against that cached layout and reads into buffers kept per
 * screen, so each successful grab overwrites or frees the previous picture. Damage events gather
 * in Xlib's queue until dispatchEvents() drains it and calls the observers. The public calls that
 * use the connection's state take mMutex, which is not recursive, while the private helpers expect
 * it to be held.
 */
#include "X11Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace plat::x11 {

namespace {

// Held across the whole lookup and open in shared(), so two threads asking for the same name
// cannot open two connections.
std::mutex gSharedMutex;
// Weak references: the map does not keep a connection open, and an expired entry is replaced by
// the next shared() call for its name.
std::map<std::string, std::weak_ptr<Connection>> gShared;

// Xlib's default handler ends the process on any protocol error (a refused MIT-SHM attach, a
// window gone); errors of our requests are detected by their results instead.
int quietErrorHandler(Display *, XErrorEvent *) { return 0; }

} // namespace

std::vector<Rect> displayRectsForMonitors(int screenWidth, int screenHeight,
                                          const std::vector<Monitor> &monitors)
{
    const Rect whole{0, 0, screenWidth, screenHeight};
    std::vector<Rect> rects;
    auto add = [&](const Monitor &m) {
        const int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
        // Clipping works on edges: on a screen 1000 wide, a monitor at x -100 with width 1100
        // gives x0 = 0 and x1 = 1000. One lying fully outside gets a width or height of zero or
        // less and is dropped below.
        const int x1 = std::min(m.x + m.width, screenWidth), y1 = std::min(m.y + m.height, screenHeight);
        const Rect r{x0, y0, x1 - x0, y1 - y0};
        if (r.width > 0 && r.height > 0 && std::find(rects.begin(), rects.end(), r) == rects.end())
            rects.push_back(r);
    };
    // Two passes put the primary first, and with it the lowest ID of the screen. When a mirror has
    // the same clipped bounds as the primary, it is the mirror that is skipped.
    for (const Monitor &m : monitors)
        if (m.primary)
            add(m);
    for (const Monitor &m : monitors)
        if (!m.primary)
            add(m);
    // Counted after clipping and removal of duplicates, so two mirrored monitors still give one
    // display of the whole screen.
    if (rects.size() < 2)
        return {whole};
    return rects;
}

// What is held per X screen. image is either a header over the shared segment (shmAttached set) or
// a picture from XGetImage that owns its pixels; part is used only in the first case.
struct Connection::Screen {
    int number = 0;
    Window root = 0;
    DisplayInfo info;
    XImage *image = nullptr; // the whole screen, over the shared segment when there is one
    XImage *part = nullptr;  // a rectangle of it, over the same segment
    XShmSegmentInfo shm{};
    bool shmAttached = false;
    Damage damage = 0;
    // Unset means the server is asked; a set but empty list counts as no monitors and gives the
    // whole screen.
    std::optional<std::vector<Monitor>> testMonitors;
    int width = 0, height = 0; // the root window's size as last read

    // Releases the pictures and the segment, leaving the state of a screen never grabbed. Pointers
    // returned by grab() for this screen are dead afterwards.
    void dropImages(Display *dpy)
    {
        if (part)
            XDestroyImage(part); // a shared-memory image's header only
        part = nullptr;
        if (shmAttached) {
            XShmDetach(dpy, &shm);
            // Makes the server process the detach before the memory is unmapped here.
            XSync(dpy, False);
            shmAttached = false;
        }
        if (image)
            XDestroyImage(image);
        image = nullptr;
        // shmat reports failure as -1, not null, so both values mean that nothing is mapped.
        if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char *>(-1))
            shmdt(shm.shmaddr);
        shm = {};
    }
};

std::shared_ptr<Connection> Connection::shared()
{
    const char *env = getenv("DISPLAY");
    std::string name = env ? env : "";
    if (name.empty())
        return nullptr;
    std::lock_guard lk(gSharedMutex);
    if (auto c = gShared[name].lock())
        return c;
    Display *dpy = XOpenDisplay(name.c_str());
    if (!dpy)
        return nullptr;
    // The handler is global to the process, so it covers the other Xlib connections as well.
    XSetErrorHandler(quietErrorHandler);
    std::shared_ptr<Connection> c(new Connection);
    c->mDisplay = dpy;
    c->mName = name;
    int major, minor, errBase;
    Bool pixmaps;
    c->mHasShm = XShmQueryVersion(dpy, &major, &minor, &pixmaps);
    int fixesEvent;
    c->mHasFixes = XFixesQueryExtension(dpy, &fixesEvent, &errBase);
    if (c->mHasFixes) {
        // The client announces the version it speaks; hiding and showing the cursor came with
        // XFixes 4.
        major = 4, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
    }
    c->mHasDamage = XDamageQueryExtension(dpy, &c->mDamageEvent, &errBase);
    int rrEvent;
    // XRRGetMonitors needs RandR 1.5: 1.4 fails this test, 1.5 and 2.0 pass.
    if (XRRQueryExtension(dpy, &rrEvent, &errBase) && XRRQueryVersion(dpy, &major, &minor))
        c->mHasMonitors = major > 1 || (major == 1 && minor >= 5);
    for (int i = 0; i < ScreenCount(dpy); ++i) {
        // Held by pointer so that the Screen addresses stored in mEntries stay valid; the list is
        // not changed after this loop.
        auto s = std::make_unique<Screen>();
        s->number = i;
        s->root = RootWindow(dpy, i);
        c->mScreens.push_back(std::move(s));
    }
    gShared[name] = c;
    return c;
}

// Damage objects and shared images are released through the connection, so it has to be closed
// last.
Connection::~Connection()
{
    for (auto &s : mScreens) {
        if (s->damage)
            XDamageDestroy(mDisplay, s->damage);
        s->dropImages(mDisplay);
    }
    XCloseDisplay(mDisplay);
}

// Rebuilds mEntries and each screen's size, which grab() relies on. IDs are positions, so a
// monitor appearing or leaving can shift the IDs after it.
std::vector<Connection::Entry> Connection::displays()
{
    std::vector<Entry> out;
    for (auto &s : mScreens) {
        // The root window's size now (Xlib's screen record keeps the size at connection time).
        XWindowAttributes wa;
        if (XGetWindowAttributes(mDisplay, s->root, &wa)) {
            s->width = wa.width;
            // If the query fails, the last size read is kept; the size from connection time serves
            // only when there is none yet.
            s->height = wa.height;
        } else if (!s->width) {
            s->width = DisplayWidth(mDisplay, s->number);
            s->height = DisplayHeight(mDisplay, s->number);
        }
        const int w = s->width, h = s->height;
        std::vector<Monitor> monitors;
        if (s->testMonitors) {
            monitors = *s->testMonitors;
        } else if (mHasMonitors) {
            int n = 0;
            // True asks for active monitors only.
            if (XRRMonitorInfo *m = XRRGetMonitors(mDisplay, s->root, True, &n)) {
                for (int k = 0; k < n; ++k)
                    monitors.push_back({m[k].x, m[k].y, m[k].width, m[k].height, bool(m[k].primary)});
                XRRFreeMonitors(m);
            }
        }
        for (const Rect &r : displayRectsForMonitors(w, h, monitors))
            out.push_back({s.get(), r});
    }
    mEntries = out;
    return out;
}

// Answers from the cached layout and asks the server only when the ID does not fit it, as on the
// first use. A changed layout is therefore noticed through activeDisplays(), info() or an ID past
// the end; ID 0 is refused.
bool Connection::entry(uint32_t id, Entry *out)
{
    if (id == 0 || id > mEntries.size())
        displays();
    if (id == 0 || id > mEntries.size())
        return false;
    *out = mEntries[id - 1];
    return true;
}

Connection::Screen *Connection::screenOf(uint32_t id)
{
    Entry e;
    return entry(id, &e) ? e.screen : nullptr;
}

std::vector<uint32_t> Connection::activeDisplays()
{
    std::lock_guard lk(mMutex);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < displays().size(); ++i)
        ids.push_back(uint32_t(i + 1));
    return ids;
}

void Connection::setMonitorsForTesting(int screen, std::vector<Monitor> monitors)
{
    // An index out of range changes no screen. The layout is read again in either case, so the IDs
    // reflect the new monitors at once.
    std::lock_guard lk(mMutex);
    if (screen >= 0 && size_t(screen) < mScreens.size())
        mScreens[size_t(screen)]->testMonitors = std::move(monitors);
    displays();
}

uint64_t Connection::pixelsGrabbed()
{
    std::lock_guard lk(mMutex);
    return mPixelsGrabbed;
}

bool Connection::info(uint32_t id, DisplayInfo *out)
{
    std::lock_guard lk(mMutex);
    displays(); // monitors come and go
    Entry e;
    if (!entry(id, &e))
        return false;
    Screen *s = e.screen;
    XWindowAttributes wa;
    if (!XGetWindowAttributes(mDisplay, s->root, &wa))
        return false;
    DisplayInfo i;
    i.x = e.bounds.x;
    i.y = e.bounds.y;
    i.width = e.bounds.width;
    i.height = e.bounds.height;
    i.depth = wa.depth;
    int n = 0;
    XPixmapFormatValues *f = XListPixmapFormats(mDisplay, &n);
    // Bits per pixel can exceed the depth: depth 24 is commonly stored in 32 bits. Without a
    // matching format, bitsPerPixel and rowBytes stay 0.
    for (int k = 0; k < n; ++k)
        if (f[k].depth == wa.depth) {
            i.bitsPerPixel = f[k].bits_per_pixel;
            int pad = f[k].scanline_pad;
            // Rounds the row up to the scanline pad: 1366 pixels of 24 bits are 32784 bits, which
            // a pad of 32 raises to 32800, or 4100 bytes.
            i.rowBytes = uint32_t((i.width * i.bitsPerPixel + pad - 1) / pad * pad / 8);
        }
    if (f)
        XFree(f);
    Visual *v = wa.visual;
    i.redMask = uint32_t(v->red_mask);
    i.greenMask = uint32_t(v->green_mask);
    i.blueMask = uint32_t(v->blue_mask);
    i.indexed = v->c_class == PseudoColor || v->c_class == StaticColor ||
                v->c_class == GrayScale || v->c_class == StaticGray;
    s->info = i;
    *out = i;
    return true;
}

const uint8_t *Connection::grab(uint32_t id, Rect rect, Rect *clipped, uint32_t *rowBytes)
{
    std::lock_guard lk(mMutex);
    Entry e;
    if (!entry(id, &e))
        return nullptr;
    Screen *s = e.screen;
    Visual *visual = DefaultVisual(mDisplay, s->number);
    const int depth = DefaultDepth(mDisplay, s->number);
    const int w = s->width, h = s->height;
    // The overlap of request, display and screen. For a display at x 1920, 1920 wide, on a screen
    // 3840 wide, a request from x 1800 with width 300 gives x0 = 1920 and x1 = 2100, so 180
    // columns are read.
    const int x0 = std::max({rect.x, e.bounds.x, 0}), y0 = std::max({rect.y, e.bounds.y, 0});
    const int x1 = std::min({rect.x + rect.width, e.bounds.x + e.bounds.width, w});
    const int y1 = std::min({rect.y + rect.height, e.bounds.y + e.bounds.height, h});
    if (x0 >= x1 || y0 >= y1)
        return nullptr;
    const Rect r{x0, y0, x1 - x0, y1 - y0};

    // The shared segment holds the whole screen; it is made again when the screen's size changes.
    if (s->shmAttached && (s->image->width != w || s->image->height != h))
        s->dropImages(mDisplay);
    // Runs on the first grab and after a size change; otherwise the attached segment is reused.
    if (mHasShm && !s->shmAttached) {
        s->dropImages(mDisplay);
        XImage *img = XShmCreateImage(mDisplay, visual, unsigned(depth), ZPixmap, nullptr, &s->shm,
                                      unsigned(w), unsigned(h));
        if (img) {
            // Sized for the whole screen, so any clipped rectangle of the same depth fits into it
            // too.
            s->shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
            s->shm.shmaddr = s->shm.shmid >= 0 ? static_cast<char *>(shmat(s->shm.shmid, nullptr, 0))
                                               : reinterpret_cast<char *>(-1);
            if (s->shm.shmaddr != reinterpret_cast<char *>(-1)) {
                img->data = s->shm.shmaddr;
                s->shm.readOnly = False;
                s->shmAttached = XShmAttach(mDisplay, &s->shm);
                // Lets the server handle the attach before the segment is marked for removal
                // below, since attaching to a marked segment is not portable.
                XSync(mDisplay, False);
            }
            if (s->shm.shmid >= 0)
                shmctl(s->shm.shmid, IPC_RMID, nullptr); // gone once both sides detach
            s->image = img;
            // If the segment could not be set up, shared memory is given up for the whole
            // connection, and this grab and later ones use XGetImage.
            if (!s->shmAttached) {
                img->data = nullptr;
                s->dropImages(mDisplay);
                mHasShm = false;
            }
        } else {
            mHasShm = false;
        }
    }

    XImage *got = nullptr;
    if (s->shmAttached) {
        got = s->image;
        if (r.width != w || r.height != h) {
            // The header depends only on the size, since the position goes with the request;
            // moving a rectangle of constant size reuses it. Its pixels start at the beginning of
            // the segment with their own row length, overwriting any earlier picture.
            if (s->part && (s->part->width != r.width || s->part->height != r.height)) {
                XDestroyImage(s->part);
                s->part = nullptr;
            }
            if (!s->part)
                s->part = XShmCreateImage(mDisplay, visual, unsigned(depth), ZPixmap, s->shm.shmaddr,
                                          &s->shm, unsigned(r.width), unsigned(r.height));
            got = s->part;
        }
        if (!got || !XShmGetImage(mDisplay, s->root, got, r.x, r.y, AllPlanes))
            return nullptr;
    } else {
        got = XGetImage(mDisplay, s->root, r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
        if (!got)
            return nullptr;
        // The previous picture is freed only once the new one has arrived, so a failed read leaves
        // the old pointer valid.
        if (s->image)
            XDestroyImage(s->image);
        s->image = got;
    }
    mPixelsGrabbed += uint64_t(r.width) * uint64_t(r.height);
    // clipped may be null, rowBytes may not.
    if (clipped)
        *clipped = r;
    *rowBytes = uint32_t(got->bytes_per_line);
    return reinterpret_cast<const uint8_t *>(got->data);
}

int Connection::palette(uint32_t id, uint32_t out[256])
{
    std::lock_guard lk(mMutex);
    Screen *s = screenOf(id);
    if (!s)
        return 0;
    Colormap cmap = DefaultColormap(mDisplay, s->number);
    // Only the first n words of out are written, and n is the return value; 0 means an unknown
    // display.
    int n = std::min(256, DisplayCells(mDisplay, s->number));
    XColor colors[256];
    for (int i = 0; i < n; ++i)
        colors[i].pixel = static_cast<unsigned long>(i);
    XQueryColors(mDisplay, cmap, colors, n);
    // Scales a 16-bit component to 8 bits and truncates: 65535 gives 255, 32768 gives 127.
    auto comp = [](unsigned short c) {
        double v = double(c) / 65535.0 * 255.0;
        return uint32_t(v > 0 ? v : 0);
    };
    for (int i = 0; i < n; ++i)
        out[i] = comp(colors[i].red) << 16 | comp(colors[i].green) << 8 | comp(colors[i].blue);
    return n;
}

bool Connection::cursorImage(CursorImage *out)
{
    std::lock_guard lk(mMutex);
    if (!mHasFixes)
        return false;
    XFixesCursorImage *ci = XFixesGetCursorImage(mDisplay);
    if (!ci)
        return false;
    out->width = ci->width;
    out->height = ci->height;
    out->hotX = ci->xhot;
    out->hotY = ci->yhot;
    out->serial = uint32_t(ci->cursor_serial);
    out->pixels.resize(size_t(ci->width) * ci->height);
    // XFixes stores each pixel in an unsigned long, which may be 64 bits wide, so the pixels are
    // narrowed one by one and not copied as a block.
    for (size_t i = 0; i < out->pixels.size(); ++i)
        out->pixels[i] = uint32_t(ci->pixels[i]);
    XFree(ci);
    return true;
}

uint32_t Connection::cursorSerial()
{
    // Fetches the whole image to get its serial, and returns 0 on failure. cursorImage() takes the
    // lock, so it must not be held here.
    CursorImage img;
    return cursorImage(&img) ? img.serial : 0;
}

bool Connection::cursorLocation(int *x, int *y)
{
    std::lock_guard lk(mMutex);
    for (auto &s : mScreens) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        // XQueryPointer returns False when the pointer is on another screen, so the loop stops at
        // the screen that has it; x and y are relative to that screen's root.
        if (XQueryPointer(mDisplay, s->root, &root, &child, x, y, &wx, &wy, &mask))
            return true;
    }
    return false;
}

void Connection::hideCursor(uint32_t id)
{
    std::lock_guard lk(mMutex);
    // Acts on the root window, so displays that are monitors of the same screen are affected
    // together.
    if (Screen *s = screenOf(id); s && mHasFixes) {
        XFixesHideCursor(mDisplay, s->root);
        // The request has no reply to wait for and could otherwise linger in Xlib's output buffer.
        XFlush(mDisplay);
    }
}

void Connection::showCursor(uint32_t id)
{
    std::lock_guard lk(mMutex);
    if (Screen *s = screenOf(id); s && mHasFixes) {
        XFixesShowCursor(mDisplay, s->root);
        XFlush(mDisplay);
    }
}

uint64_t Connection::addRefreshObserver(RefreshFn fn)
{
    std::lock_guard lk(mMutex);
    // One damage object per screen serves all observers. It is created with the first observer and
    // stays until the connection ends, even when no observer is left.
    if (mHasDamage)
        for (auto &s : mScreens)
            if (!s->damage)
                s->damage = XDamageCreate(mDisplay, s->root, XDamageReportRawRectangles);
    XFlush(mDisplay);
    mObservers.emplace_back(mNextToken, std::move(fn));
    // Tokens start at 1 and are not reused, so 0 can stand for no observer.
    return mNextToken++;
}

void Connection::removeRefreshObserver(uint64_t token)
{
    // An unknown token removes nothing. An observer removed while dispatchEvents() is going
    // through its copied list can still be called in that round.
    std::lock_guard lk(mMutex);
    std::erase_if(mObservers, [&](auto &o) { return o.first == token; });
}

void Connection::dispatchEvents()
{
    std::vector<int16_t> rects;
    std::vector<RefreshFn> fns;
    {
        std::lock_guard lk(mMutex);
        // A round trip first: every change the server made before now has reported by then.
        XSync(mDisplay, False);
        // Empties the queue; events other than damage reports are dropped.
        while (XPending(mDisplay)) {
            XEvent ev;
            XNextEvent(mDisplay, &ev);
            if (mHasDamage && ev.type == mDamageEvent + XDamageNotify) {
                auto *d = reinterpret_cast<XDamageNotifyEvent *>(&ev);
                rects.insert(rects.end(), {int16_t(d->area.x), int16_t(d->area.y),
                                           int16_t(d->area.width), int16_t(d->area.height)});
            }
        }
        // The server's accumulated damage is not needed: every report arrives as an event.
        for (auto &s : mScreens)
            if (s->damage)
                XDamageSubtract(mDisplay, s->damage, None, None);
        // Copied so that the callbacks run without the lock and may call grab() or
        // removeRefreshObserver(), which would otherwise deadlock.
        for (auto &o : mObservers)
            fns.push_back(o.second);
    }
    if (rects.empty())
        return;
    // Four values make one report, so 12 values are passed as a count of 3. The array lives only
    // until this function returns, and it mixes the reports of all screens.
    for (auto &fn : fns)
        fn(rects.data(), int(rects.size() / 4));
}

} // namespace plat::x11
