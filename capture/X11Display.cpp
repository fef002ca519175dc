/*
 * Wraps an Xlib connection to read screens, palette and cursor, and to report screen changes.
 * shared() hands out one live Connection per DISPLAY name, and a display id is the 1-based
 * position of a screen in its list. Queries run under mMutex because they share the Display and
 * the per-screen image. grab() returns a pointer into that image, so the pixels stay owned by the
 * Connection. Damage reports start with the first addRefreshObserver() call and reach the
 * observers when a caller runs dispatchEvents().
 */
#include "X11Display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace plat::x11 {

namespace {

std::mutex gSharedMutex;
// Weak entries do not keep a connection open: the last user closes it, and the next shared() call
// for that name opens a new one.
std::map<std::string, std::weak_ptr<Connection>> gShared;

// Xlib's default handler ends the process on any protocol error (a refused MIT-SHM attach, a
// window gone); errors of our requests are detected by their results instead.
int quietErrorHandler(Display *, XErrorEvent *) { return 0; }

} // namespace

struct Connection::Screen {
    int number = 0;
    Window root = 0;
    DisplayInfo info;
    XImage *image = nullptr;
    // A shared-memory XImage keeps the address of this member, so a Screen must not move; holding
    // it by unique_ptr keeps the address fixed while mScreens grows.
    XShmSegmentInfo shm{};
    bool shmAttached = false;
    Damage damage = 0;
};

// Null when DISPLAY is unset or empty, or when the server cannot be opened; a later call then
// tries again. The lock is held across the open, so two threads cannot open the same name twice.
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
    // The handler is process-wide: it also applies to other Xlib connections in this process.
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
        // The variables carry the wanted version in and the agreed one out. XFixes expects this
        // exchange before its other requests, and hiding the cursor needs version 4.
        major = 4, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
    }
    c->mHasDamage = XDamageQueryExtension(dpy, &c->mDamageEvent, &errBase);
    for (int i = 0; i < ScreenCount(dpy); ++i) {
        auto s = std::make_unique<Screen>();
        s->number = i;
        s->root = RootWindow(dpy, i);
        c->mScreens.push_back(std::move(s));
    }
    gShared[name] = c;
    return c;
}

Connection::~Connection()
{
    for (auto &s : mScreens) {
        if (s->damage)
            XDamageDestroy(mDisplay, s->damage);
        // The server lets go of the segment first, and XSync waits until it has. XDestroyImage
        // frees the pixels of a plain image but only the header of a shared one, whose memory
        // shmdt unmaps.
        if (s->shmAttached) {
            XShmDetach(mDisplay, &s->shm);
            XSync(mDisplay, False);
        }
        if (s->image)
            XDestroyImage(s->image);
        if (s->shm.shmaddr && s->shm.shmaddr != reinterpret_cast<char *>(-1))
            shmdt(s->shm.shmaddr);
    }
    XCloseDisplay(mDisplay);
}

// Takes no lock, so callers hold mMutex. Id 0 is refused before the subtraction below could wrap.
Connection::Screen *Connection::screen(uint32_t id)
{
    if (id == 0 || id > mScreens.size())
        return nullptr;
    return mScreens[id - 1].get();
}

std::vector<uint32_t> Connection::activeDisplays()
{
    std::lock_guard lk(mMutex);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < mScreens.size(); ++i)
        ids.push_back(uint32_t(i + 1));
    return ids;
}

// On failure *out is left untouched.
bool Connection::info(uint32_t id, DisplayInfo *out)
{
    std::lock_guard lk(mMutex);
    Screen *s = screen(id);
    if (!s)
        return false;
    XWindowAttributes wa;
    if (!XGetWindowAttributes(mDisplay, s->root, &wa))
        return false;
    DisplayInfo i;
    i.width = wa.width;
    i.height = wa.height;
    i.depth = wa.depth;
    int n = 0;
    XPixmapFormatValues *f = XListPixmapFormats(mDisplay, &n);
    for (int k = 0; k < n; ++k)
        if (f[k].depth == wa.depth) {
            i.bitsPerPixel = f[k].bits_per_pixel;
            int pad = f[k].scanline_pad;
            // Rounds the row up to the server's scanline pad, counted in bits: 1365 pixels of 16
            // bits with a pad of 32 are 21840 bits, rounded to 21856, which is 2732 bytes.
            i.rowBytes = uint32_t((wa.width * i.bitsPerPixel + pad - 1) / pad * pad / 8);
        }
    if (f)
        XFree(f);
    Visual *v = wa.visual;
    i.redMask = uint32_t(v->red_mask);
    i.greenMask = uint32_t(v->green_mask);
    i.blueMask = uint32_t(v->blue_mask);
    // In these visual classes a pixel is a colormap index, so its colour has to come from
    // palette().
    i.indexed = v->c_class == PseudoColor || v->c_class == StaticColor ||
                v->c_class == GrayScale || v->c_class == StaticGray;
    // The shared image's own row length is the one grab() hands out.
    if (s->image && s->image->width == i.width && s->image->height == i.height)
        i.rowBytes = uint32_t(s->image->bytes_per_line);
    s->info = i;
    *out = i;
    return true;
}

// The result is good only until the next grab() of the same screen: the shared path overwrites the
// same memory, and the plain path frees the old image.
const uint8_t *Connection::grab(uint32_t id, uint32_t *rowBytes)
{
    std::lock_guard lk(mMutex);
    Screen *s = screen(id);
    if (!s)
        return nullptr;
    Visual *visual = DefaultVisual(mDisplay, s->number);
    int depth = DefaultDepth(mDisplay, s->number);
    int w = DisplayWidth(mDisplay, s->number), h = DisplayHeight(mDisplay, s->number);
    // An image of another size cannot be reused; it goes together with its segment, and the code
    // below builds a new one.
    if (s->image && (s->image->width != w || s->image->height != h)) {
        if (s->shmAttached) {
            XShmDetach(mDisplay, &s->shm);
            XSync(mDisplay, False);
            s->shmAttached = false;
        }
        XDestroyImage(s->image);
        s->image = nullptr;
        // Null for a plain image, because a failed shared-memory setup resets shm.
        if (s->shm.shmaddr)
            shmdt(s->shm.shmaddr);
        s->shm = {};
    }
    if (mHasShm && !s->image) {
        // Created without pixel memory: this call settles the row length, which then gives the
        // size of the segment.
        XImage *img = XShmCreateImage(mDisplay, visual, unsigned(depth), ZPixmap, nullptr, &s->shm,
                                      unsigned(w), unsigned(h));
        if (img) {
            s->shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
            s->shm.shmaddr = s->shm.shmid >= 0 ? static_cast<char *>(shmat(s->shm.shmid, nullptr, 0))
                                               : reinterpret_cast<char *>(-1);
            if (s->shm.shmaddr != reinterpret_cast<char *>(-1)) {
                img->data = s->shm.shmaddr;
                s->shm.readOnly = False;
                s->shmAttached = XShmAttach(mDisplay, &s->shm);
                // Makes the server handle the attach before the segment is marked for removal
                // below.
                XSync(mDisplay, False);
            }
            if (s->shm.shmid >= 0)
                shmctl(s->shm.shmid, IPC_RMID, nullptr); // gone once both sides detach
            if (!s->shmAttached) {
                if (s->shm.shmaddr != reinterpret_cast<char *>(-1))
                    shmdt(s->shm.shmaddr);
                s->shm = {};
                img->data = nullptr;
                XDestroyImage(img);
                // Applies to the whole connection: screens without an image use XGetImage from now
                // on, while a screen already attached keeps its segment.
                mHasShm = false;
            } else {
                s->image = img;
            }
        } else {
            mHasShm = false;
        }
    }
    if (s->shmAttached) {
        if (!XShmGetImage(mDisplay, s->root, s->image, 0, 0, AllPlanes))
            return nullptr;
    } else {
        XImage *img = XGetImage(mDisplay, s->root, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!img)
            return nullptr;
        // The old image is dropped only once a new one has arrived, so a failed request leaves it
        // in place.
        if (s->image)
            XDestroyImage(s->image);
        s->image = img;
    }
    *rowBytes = uint32_t(s->image->bytes_per_line);
    return reinterpret_cast<const uint8_t *>(s->image->data);
}

// Fills out with 0xRRGGBB values and returns how many were written; entries past that count are
// left as they were.
int Connection::palette(uint32_t id, uint32_t out[256])
{
    std::lock_guard lk(mMutex);
    Screen *s = screen(id);
    if (!s)
        return 0;
    Colormap cmap = DefaultColormap(mDisplay, s->number);
    int n = std::min(256, DisplayCells(mDisplay, s->number));
    XColor colors[256];
    for (int i = 0; i < n; ++i)
        colors[i].pixel = static_cast<unsigned long>(i);
    XQueryColors(mDisplay, cmap, colors, n);
    auto comp = [](unsigned short c) {
        // Scales 16 bits to 8 and truncates: 65535 gives 255, 32768 gives 127.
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
    // Xlib delivers each 32-bit ARGB pixel in an unsigned long, which can be 8 bytes wide, so the
    // pixels are narrowed one by one instead of copied as a block.
    for (size_t i = 0; i < out->pixels.size(); ++i)
        out->pixels[i] = uint32_t(ci->pixels[i]);
    XFree(ci);
    return true;
}

// Fetches the whole cursor image to learn its serial; 0 means that it could not be read. The lock
// is taken inside cursorImage().
uint32_t Connection::cursorSerial()
{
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
        // True only for the screen the pointer is on. The position is relative to that screen's
        // root, and the caller is not told which screen it was.
        if (XQueryPointer(mDisplay, s->root, &root, &child, x, y, &wx, &wy, &mask))
            return true;
    }
    return false;
}

void Connection::hideCursor(uint32_t id)
{
    std::lock_guard lk(mMutex);
    if (Screen *s = screen(id); s && mHasFixes) {
        XFixesHideCursor(mDisplay, s->root);
        // No reply is awaited, so without the flush the request could sit in Xlib's output buffer.
        XFlush(mDisplay);
    }
}

void Connection::showCursor(uint32_t id)
{
    std::lock_guard lk(mMutex);
    if (Screen *s = screen(id); s && mHasFixes) {
        XFixesShowCursor(mDisplay, s->root);
        XFlush(mDisplay);
    }
}

// The damage objects are made once and stay until the connection closes, even with no observers
// left. Without the Damage extension the observer is registered but gets no reports.
uint64_t Connection::addRefreshObserver(RefreshFn fn)
{
    std::lock_guard lk(mMutex);
    if (mHasDamage)
        for (auto &s : mScreens)
            if (!s->damage)
                s->damage = XDamageCreate(mDisplay, s->root, XDamageReportRawRectangles);
    XFlush(mDisplay);
    mObservers.emplace_back(mNextToken, std::move(fn));
    return mNextToken++;
}

// An unknown token changes nothing. A dispatch that has already copied the list still calls the
// removed observer once more.
void Connection::removeRefreshObserver(uint64_t token)
{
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
        while (XPending(mDisplay)) {
            XEvent ev;
            XNextEvent(mDisplay, &ev);
            if (mHasDamage && ev.type == mDamageEvent + XDamageNotify) {
                auto *d = reinterpret_cast<XDamageNotifyEvent *>(&ev);
                // Four values per rectangle, relative to the root of the screen it came from;
                // reports of all screens end up in one list.
                rects.insert(rects.end(), {int16_t(d->area.x), int16_t(d->area.y),
                                           int16_t(d->area.width), int16_t(d->area.height)});
            }
        }
        // The server's accumulated damage is not needed: every report arrives as an event.
        for (auto &s : mScreens)
            if (s->damage)
                XDamageSubtract(mDisplay, s->damage, None, None);
        // The observers are copied and then called after the lock is released, so they can call
        // back into this connection without blocking on mMutex.
        for (auto &o : mObservers)
            fns.push_back(o.second);
    }
    if (rects.empty())
        return;
    for (auto &fn : fns)
        fn(rects.data(), int(rects.size() / 4));
}

} // namespace plat::x11
