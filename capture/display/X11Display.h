#pragma once
// Display layer of the screen recorder on X11. Displays are the monitors of the X screens of the
// connection named by $DISPLAY (IDs 1, 2, ... in screen order): a screen whose server reports
// several XRandR monitors gives one display per monitor, bounded by it; any other screen is one
// display. Pictures are read from the root window through MIT-SHM (XGetImage when shared memory
// is unavailable), changed areas come from XDamage, the cursor image, serial and hiding from
// XFixes and its position from XQueryPointer. Coordinates are those of the screen's root window.
//
// One connection per display name is shared by the sessions and grabbers that use it and closed
// with the last user. Every call takes the connection's lock; calls come from the thread that runs
// a session's frame timer.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace plat::x11 {

struct DisplayInfo {
    int x = 0, y = 0, width = 0, height = 0; // global bounds
    int depth = 0;
    int bitsPerPixel = 0;
    uint32_t rowBytes = 0;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
    bool indexed = false; // 8-bit colour-mapped visual
};

// A monitor as XRandR reports it, in root-window coordinates.
struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &) const = default;
};

// The displays of one screen of the given size: with two or more usable monitors one per monitor,
// clipped to the screen, the primary one first, a monitor that repeats another's bounds (a mirror)
// once; otherwise the whole screen.
std::vector<Rect> displayRectsForMonitors(int screenWidth, int screenHeight,
                                          const std::vector<Monitor> &monitors);

struct CursorImage {
    int width = 0, height = 0;
    int hotX = 0, hotY = 0;
    uint32_t serial = 0;
    std::vector<uint32_t> pixels; // premultiplied 0xAARRGGBB, row after row
};

class Connection {
public:
    // The connection to $DISPLAY; null when no display can be opened.
    static std::shared_ptr<Connection> shared();
    ~Connection();

    // Display IDs; empty when there is none.
    std::vector<uint32_t> activeDisplays();
    bool info(uint32_t displayID, DisplayInfo *out);
    // Reads the part of the display's picture inside the rectangle (root coordinates) and returns
    // its pixels, from the clipped rectangle's top-left, rowBytes per row; valid until the next
    // grab on the connection or its end. Null on failure or when nothing of the display is inside.
    // *clipped receives the rectangle read.
    const uint8_t *grab(uint32_t displayID, Rect rect, Rect *clipped, uint32_t *rowBytes);
    // Pixels read from the server so far, over all grabs.
    uint64_t pixelsGrabbed();

    // Tests: the monitors screen `screen` (0-based) reports instead of the server's.
    void setMonitorsForTesting(int screen, std::vector<Monitor> monitors);
    // The colour map of an indexed display as 0x00RRGGBB words (component x 255, truncated).
    int palette(uint32_t displayID, uint32_t out[256]);

    bool cursorImage(CursorImage *out);
    uint32_t cursorSerial();
    bool cursorLocation(int *x, int *y);
    void hideCursor(uint32_t displayID);
    void showCursor(uint32_t displayID);

    // Changed areas of every display: each report is (x, y, width, height) in global
    // coordinates. Reports are collected when dispatchEvents() runs.
    using RefreshFn = std::function<void(const int16_t *rects, int count)>;
    uint64_t addRefreshObserver(RefreshFn fn);
    void removeRefreshObserver(uint64_t token);
    void dispatchEvents();

    Display *display() const { return mDisplay; }

private:
    Connection() = default;
    struct Screen;
    struct Entry {
        Screen *screen;
        Rect bounds;
    };
    // With the lock held: the displays as the server reports them now.
    std::vector<Entry> displays();
    bool entry(uint32_t displayID, Entry *out);
    Screen *screenOf(uint32_t displayID);

    std::mutex mMutex;
    Display *mDisplay = nullptr;
    std::string mName;
    bool mHasShm = false;
    bool mHasFixes = false;
    bool mHasDamage = false;
    bool mHasMonitors = false; // XRandR 1.5
    int mDamageEvent = 0;
    std::vector<std::unique_ptr<Screen>> mScreens;
    std::vector<std::pair<uint64_t, RefreshFn>> mObservers;
    uint64_t mNextToken = 1;
    std::vector<Entry> mEntries; // as last read
    uint64_t mPixelsGrabbed = 0;
};

} // namespace plat::x11
