/*
 * Grabs a display's pixels into 32-bit frames and tracks which parts changed. SetCaptureRect()
 * carves a frame out of two caller-supplied memory areas, carries over old pixels and, for a live
 * display, writes a layout record to the store. Capture() then fills the buffer of the given
 * index, either whole or only the dirty rectangles widened to blocks, while CreateImage() shows
 * the other buffer. Configure() supplies the geometry and pixel format these steps rely on, so it
 * runs at creation and again on a reset. A playback object shares the layout code but never
 * touches the X server.
 */
#include "AVCaptureDisplay.h"

#include "AVCaptureIndex.h"
#include "AVCaptureStore.h"
#include "AVCaptureSymbols.h"
#include "X11Display.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Widens each 5-bit channel to 8 by repeating its top three bits below it, so 31 becomes 255 and
// not 248. 0x4000 (red 16) becomes 0x840000; bit 15 is ignored.
uint32_t expand555(uint32_t v)
{
    return (v << 9 & 0xF80000) | (v << 4 & 0x70000) | (v << 6 & 0xF800) | (v << 1 & 0x700) |
           (v << 3 & 0xF8) | (v >> 2 & 7);
}

// Green has six bits, so its top two are repeated: 0x0400 (green 32) gives 32 * 4 + 2 = 130, that
// is 0x008200.
uint32_t expand565(uint32_t v)
{
    uint32_t r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
    return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

bool fitsInt16(int v) { return v >= -32768 && v <= 32767; }

} // namespace

// ---- row operations ---------------------------------------------------------------------------

void ExpandPaletteRows(const uint8_t *src, uint32_t srcStride, uint32_t *dst, uint32_t dstStride,
                       uint32_t width, uint32_t rows, const uint32_t palette[256])
{
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t *s = src + size_t(y) * srcStride;
        // The strides are in bytes although dst is a pixel pointer, hence the detour through
        // uint8_t.
        uint32_t *d = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(dst) + size_t(y) * dstStride);
        for (uint32_t x = 0; x < width; ++x)
            d[x] = palette[s[x]];
    }
}

// Writes whole 32-bit values only: up to three leftover bytes of rowBytes, and the gap up to
// stride, keep their content.
void FillRows(uint8_t *dst, uint32_t stride, uint32_t rowBytes, uint32_t rows, uint32_t value)
{
    for (uint32_t y = 0; y < rows; ++y) {
        auto *d = reinterpret_cast<uint32_t *>(dst + size_t(y) * stride);
        std::fill(d, d + rowBytes / 4, value);
    }
}

void CopyRows(const uint8_t *src, uint32_t srcStride, uint8_t *dst, uint32_t dstStride,
              uint32_t rowBytes, uint32_t rows)
{
    // A row may overlap its own source. Rows go in ascending order, so a written row must not
    // cover a source row still to be read.
    for (uint32_t y = 0; y < rows; ++y)
        memmove(dst + size_t(y) * dstStride, src + size_t(y) * srcStride, rowBytes);
}

// Returns 0, an errno value, or -39 when the file or the read yields fewer than n bytes. The
// buffer holds the last n bytes: with a size of 100 and n = 16 the read starts at 84.
int32_t ReadFileTail(const char *path, void *buffer, uint32_t n)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int32_t status = 0;
    if (fstat(fd, &st) != 0)
        status = errno;
    else if (uint64_t(st.st_size) < n)
        status = -39;
    else {
        ssize_t r = pread(fd, buffer, n, st.st_size - off_t(n));
        if (r != ssize_t(n))
            status = r < 0 ? errno : -39;
    }
    close(fd);
    return status;
}

void AVCaptureImageRelease(AVCaptureImage *image)
{
    if (!image)
        return;
    // Set for the bottom-up copy made by CreateImage(); a top-down image points into frame memory,
    // which is not freed here.
    free(image->ownedCopy);
    delete image;
}

// ---- grabber ----------------------------------------------------------------------------------

AVCaptureDisplay::AVCaptureDisplay(uint32_t id, uint16_t number, uint64_t *stats,
                                   PFRegionRef *sessionDirty, AVCaptureStore *s, uint8_t *cursorFlag,
                                   uint8_t *opts, bool isLive)
    : live(isLive), statistics(stats), sessionDirtyRegion(sessionDirty), store(s),
      cursorRecordFlag(cursorFlag), options(opts), displayNumber(number), displayID(id)
{
    // No OpenGL read-back here: the direct path reads the display's pixels.
    useOpenGL = false;
    // The regions are made only here, while Capture() reads the option again for each frame, so
    // the bit must not be switched on later for an object built without it.
    if (*options & kOptRegion) {
        dirtyRegion = PFRegionCreate();
        scratchRegion = PFRegionCreate();
        captureRegion = PFRegionCreate();
        rectCapacity = 10;
        rects = static_cast<PFRect *>(calloc(rectCapacity, sizeof(PFRect)));
    }
}

// The session's dirty region, the store and the flag pointers are borrowed and have to outlive
// this object.
AVCaptureDisplay::~AVCaptureDisplay()
{
    PFRegionRelease(dirtyRegion);
    PFRegionRelease(scratchRegion);
    PFRegionRelease(captureRegion);
    free(rects);
}

int32_t AVCaptureDisplay::CreateLive(std::unique_ptr<AVCaptureDisplay> *out, uint32_t displayID,
                                     uint16_t displayNumber, uint64_t *statistics,
                                     PFRegionRef *sessionDirtyRegion, AVCaptureStore *store,
                                     AVCaptureIndex *, uint8_t *cursorRecordFlag, uint8_t *options)
{
    std::unique_ptr<AVCaptureDisplay> d(new AVCaptureDisplay(displayID, displayNumber, statistics,
                                                             sessionDirtyRegion, store,
                                                             cursorRecordFlag, options, true));
    const int32_t st = d->Configure();
    // On failure *out becomes null, the half-made object is destroyed with d, and the status tells
    // why.
    out->reset(st == 0 ? d.release() : nullptr);
    return st;
}

int32_t AVCaptureDisplay::CreateForPlayback(std::unique_ptr<AVCaptureDisplay> *out, uint16_t displayNumber,
                                            uint64_t *statistics, PFRegionRef *sessionDirtyRegion,
                                            AVCaptureStore *store, uint8_t *options)
{
    // Display id 0 is no valid X11 id; with live false, Configure() returns before it would look
    // one up.
    std::unique_ptr<AVCaptureDisplay> d(new AVCaptureDisplay(0, displayNumber, statistics,
                                                             sessionDirtyRegion, store, nullptr,
                                                             options, false));
    const int32_t st = d->Configure();
    out->reset(st == 0 ? d.release() : nullptr);
    return st;
}

// Reads geometry and pixel format from the X server. Returns -50 without a connection, for an
// unknown display, or for a pixel size other than 1, 2 or 4 bytes.
int32_t AVCaptureDisplay::Configure()
{
    keyFramePending = false;
    if (!live) {
        // Playback needs only the block width; the max keeps a zero pixel size from dividing by
        // zero.
        blockPixels = (32 / std::max<uint32_t>(bytesPerPixel, 1)) * (doubleBlock ? 2 : 1);
        return 0;
    }
    if (!mX)
        mX = plat::x11::Connection::shared();
    plat::x11::DisplayInfo info;
    if (!mX || !mX->info(displayID, &info))
        return -50;
    bounds = {int16_t(info.x), int16_t(info.y), int16_t(info.width), int16_t(info.height)};
    rowBytes = info.rowBytes;
    bytesPerPixel = uint32_t(info.bitsPerPixel / 8);
    bottomUp = false;
    // The last cursor rectangle was measured against the old geometry.
    cursorRectValid = false;
    switch (bytesPerPixel) {
    case 2:
        // A green mask of 0x7E0 has six bits, which tells 565 from 555.
        pixelFormat = info.greenMask == 0x7E0 ? kL565 : kL555;
        glPixelType = 0x8366;
        break;
    case 4:
        pixelFormat = kBGRA;
        glPixelType = 0x8367;
        break;
    case 1:
        pixelFormat = kPalette8;
        glPixelType = 0;
        break;
    default:
        return -50;
    }
    // A block spans 32 bytes of display pixels: 8 pixels at 4 bytes, 16 at 2, 32 at 1, twice that
    // with doubleBlock.
    blockPixels = (32 / bytesPerPixel) * (doubleBlock ? 2 : 1);
    return 0;
}

// Compares the display with what the last Configure() stored. A failed query counts as no change.
bool AVCaptureDisplay::HasDisplayChanged()
{
    if (!live || !mX)
        return false;
    plat::x11::DisplayInfo info;
    if (!mX->info(displayID, &info))
        return false;
    PFRect now{int16_t(info.x), int16_t(info.y), int16_t(info.width), int16_t(info.height)};
    return info.rowBytes != rowBytes || !(now == bounds);
}

// Each limit is the address just past the usable memory of one buffer area; a null limit switches
// off the check in SetCaptureRect().
void AVCaptureDisplay::SetBufferLimits(const uint8_t *end0, const uint8_t *end1)
{
    mLimit[0] = end0;
    mLimit[1] = end1;
}

// Takes y in display coordinates and does not test it, so it must lie inside frameRect. With a
// frame at y 100 and 50 rows high, y = 100 is stored row 0 top-down and row 49 bottom-up.
uint8_t *AVCaptureDisplay::rowAddress(uint8_t *buffer, int y) const
{
    int row = bottomUp ? frameRect.y + frameRect.height - 1 - y : y - frameRect.y;
    return buffer + size_t(row) * frameRowBytes;
}

uint8_t *AVCaptureDisplay::rectAddress(uint8_t *buffer, PFRect r) const
{
    // The rectangle's row of lowest address: its top row top-down, its bottom row bottom-up.
    int y = bottomUp ? r.y + r.height - 1 : r.y;
    // Frame pixels take 4 bytes whatever the display's own pixel size is.
    return rowAddress(buffer, y) + size_t(r.x - frameRect.x) * 4;
}

bool AVCaptureDisplay::rectInFrame(PFRect r) const
{
    // The sums are computed as int, so edges near 32767 do not wrap.
    return r.width >= 0 && r.height >= 0 && r.x >= frameRect.x && r.y >= frameRect.y &&
           r.x + r.width <= frameRect.x + frameRect.width &&
           r.y + r.height <= frameRect.y + frameRect.height;
}

// Does nothing without region tracking. It overwrites scratchRegion, so callers must not keep
// anything there across the call.
void AVCaptureDisplay::addDirty(PFRect r)
{
    if (!dirtyRegion || PFRectIsEmpty(r))
        return;
    PFRegionSetRect(scratchRegion, r);
    PFRegionUnion(dirtyRegion, scratchRegion, dirtyRegion);
}

// Takes the frame's memory from both areas: cursors[0] and cursors[1] advance by the frame size
// and then point at the next free byte. A frame that does not fit becomes an empty one and the
// result is false, but the layout state is still updated.
bool AVCaptureDisplay::SetCaptureRect(uint8_t *cursors[2], uint32_t index, PFRect requested,
                                      bool reset, bool keyFrame)
{
    index &= 1;
    keyFramePending = reset ? false : keyFrame;
    if (reset) {
        // With the old frame forgotten, LayOutFrame() finds no overlap and clears the whole new
        // frame.
        visibleRect = frameRect = {0, 0, 0, 0};
        if (live)
            Configure();
    }
    PFRect vis = PFRectIntersection(requested, bounds);
    int unit = int(std::max<uint32_t>(blockPixels, 1));
    // The left edge moves down and the right edge up to a multiple of the block width, counted
    // from the display's left edge. With blocks of 8, a request from 13 to 23 becomes a frame from
    // 8 to 24.
    int left = bounds.x + (vis.x - bounds.x) / unit * unit;
    // Division truncates toward zero, so a negative offset needs one more block: -3 first gives 0,
    // then -8.
    if (vis.x - bounds.x < 0 && (vis.x - bounds.x) % unit)
        left -= unit;
    int rightOff = vis.x + vis.width - bounds.x;
    // The result may lie past the display's edge: a width of 1366 with blocks of 8 ends at 1368.
    int right = bounds.x + (rightOff + unit - 1) / unit * unit;
    PFRect frame{int16_t(left), vis.y, int16_t(right - left), vis.height};
    // Tested on the int values, because the casts above may already have cut them; a frame that
    // fails is thrown away below.
    bool fits = fitsInt16(left) && fitsInt16(right - left) && fitsInt16(right);
    if (PFRectIsEmpty(vis))
        frame = {0, 0, 0, 0};
    uint32_t newRowBytes = uint32_t(frame.width) * 4;
    size_t size = size_t(newRowBytes) * uint32_t(frame.height);
    // Both areas are tested although only one is written now, since both cursors advance by the
    // same size.
    for (uint32_t i = 0; i < 2 && fits; ++i)
        if (mLimit[i] && (!cursors[i] || size > size_t(mLimit[i] - cursors[i])))
            fits = false;
    if (!fits) {
        // The layout would leave the frame memory: keep an empty one.
        vis = frame = {0, 0, 0, 0};
        newRowBytes = 0;
        size = 0;
    }

    uint8_t *cur = cursors[index];
    // Has to run before the assignments below: it still reads the old frameRect and frameRowBytes
    // to find pixels in the other buffer.
    LayOutFrame(cur, frame, newRowBytes, size, buffers[index ^ 1]);
    visibleRect = vis;
    frameRect = frame;
    frameRowBytes = newRowBytes;
    buffers[index] = cur;
    buffers[index ^ 1] = cursors[index ^ 1];
    cursors[0] += size;
    cursors[1] += size;

    if (live && store)
        WriteLayoutRecord(reset);
    return fits;
}

// Fills the new frame at cur: pixels shared with the old frame are copied from oldOther, the rest
// is cleared and marked dirty, so that the next region capture reads just the parts that came into
// view.
void AVCaptureDisplay::LayOutFrame(uint8_t *cur, PFRect frame, uint32_t newRowBytes, size_t size,
                                   const uint8_t *oldOther)
{
    const PFRect oldFrame = frameRect;
    const uint32_t oldRowBytes = frameRowBytes;
    const PFRect overlap = PFRectIntersection(frame, oldFrame);
    // The same row rule as rowAddress(), but for the new frame, because frameRect still describes
    // the old one.
    auto newRow = [&](int y) {
        int row = bottomUp ? frame.y + frame.height - 1 - y : y - frame.y;
        return cur + size_t(row) * newRowBytes;
    };
    if (PFRectIsEmpty(overlap) || !oldOther) {
        if (size)
            memset(cur, 0, size);
        addDirty(frame);
        return;
    }
    // Copied row by row, since the two frames may differ in row length and origin; memmove allows
    // for shared memory.
    for (int y = overlap.y; y < overlap.y + overlap.height; ++y) {
        int oldRow = bottomUp ? oldFrame.y + oldFrame.height - 1 - y : y - oldFrame.y;
        const uint8_t *src = oldOther + size_t(oldRow) * oldRowBytes + size_t(overlap.x - oldFrame.x) * 4;
        memmove(newRow(y) + size_t(overlap.x - frame.x) * 4, src, size_t(overlap.width) * 4);
    }
    // What surrounds the overlap: full-width strips above and below, then left and right strips of
    // the overlap's height. For a 100x100 frame at 0,0 with an overlap of 60x70 at 20,10 they are
    // 100x10, 100x20, 20x70 and 20x70, so no pixel is covered twice.
    PFRect strips[4] = {
        {frame.x, frame.y, frame.width, int16_t(overlap.y - frame.y)},
        {frame.x, int16_t(overlap.y + overlap.height), frame.width,
         int16_t(frame.y + frame.height - overlap.y - overlap.height)},
        {frame.x, overlap.y, int16_t(overlap.x - frame.x), overlap.height},
        {int16_t(overlap.x + overlap.width), overlap.y,
         int16_t(frame.x + frame.width - overlap.x - overlap.width), overlap.height},
    };
    for (const PFRect &s : strips) {
        if (PFRectIsEmpty(s))
            continue;
        for (int y = s.y; y < s.y + s.height; ++y)
            memset(newRow(y) + size_t(s.x - frame.x) * 4, 0, size_t(s.width) * 4);
        addDirty(s);
    }
}

// Records the layout just set, so it must run after visibleRect and bounds are updated. If the
// store grants no space the record is dropped, and the lock is released all the same.
void AVCaptureDisplay::WriteLayoutRecord(bool reset)
{
    store->Lock();
    uint32_t granted = 0;
    if (uint8_t *p = store->Reserve(48, &granted)) {
        // Bytes not set below stay zero instead of holding old store content.
        memset(p, 0, 48);
        AVPutRecordHeader(p, "du");
        AVPutBE16(p + 6, displayNumber);
        AVPutBE16(p + 16, uint16_t(bounds.x));
        AVPutBE16(p + 18, uint16_t(bounds.y));
        AVPutBE16(p + 20, uint16_t(bounds.width));
        AVPutBE16(p + 22, uint16_t(bounds.height));
        // The clipped request is recorded, not the block-widened frame.
        AVPutBE16(p + 24, uint16_t(visibleRect.x));
        AVPutBE16(p + 26, uint16_t(visibleRect.y));
        AVPutBE16(p + 28, uint16_t(visibleRect.width));
        AVPutBE16(p + 30, uint16_t(visibleRect.height));
        AVPutBE32(p + 32, 32);
        AVPutBE16(p + 36, uint16_t(bytesPerPixel));
        p[38] = glContext ? 1 : 0;
        p[39] = reset ? 1 : 0;
        p[40] = keyFramePending ? 1 : 0;
        store->Commit(0);
    }
    store->Unlock();
}

// Copies the frame of buffer index over the other one. That works as a plain copy because both
// share one layout.
void AVCaptureDisplay::SyncBuffers(uint32_t index)
{
    index &= 1;
    if (!buffers[0] || !buffers[1] || frameRowBytes == 0)
        return;
    CopyRows(buffers[index], frameRowBytes, buffers[index ^ 1], frameRowBytes, frameRowBytes,
             uint32_t(frameRect.height));
}

// Wraps the buffer opposite to index, the one Capture() does not write for that index. Null when
// nothing is visible; in that case sepOut and locOut are not written either.
AVCaptureImageRef AVCaptureDisplay::CreateImage(uint32_t index, bool *sepOut, PFPoint *locOut)
{
    if (PFRectIsEmpty(visibleRect) || !buffers[(index & 1) ^ 1])
        return nullptr;
    if (sepOut)
        *sepOut = cursorSeparate;
    if (locOut)
        *locOut = cursorLocation;
    uint8_t *done = buffers[(index & 1) ^ 1];
    AVCaptureImageRef img(new AVCaptureImage);
    img->width = uint32_t(visibleRect.width);
    img->height = uint32_t(visibleRect.height);
    img->bitmapInfo = live ? 0x2006 : 6;
    // Skips the columns the frame gained by widening: frame x 8 and visible x 13 give 5 pixels, 20
    // bytes.
    size_t column = size_t(visibleRect.x - frameRect.x) * 4;
    if (bottomUp) {
        // Bottom-up frames are turned over into a top-down copy with rows rounded up to 32 bytes:
        // a width of 10 needs 40 bytes and gets 64.
        img->rowBytes = (img->width * 4 + 31) / 32 * 32;
        void *copy = nullptr;
        if (posix_memalign(&copy, 4096, size_t(img->rowBytes) * img->height) != 0)
            return nullptr;
        for (uint32_t y = 0; y < img->height; ++y)
            memcpy(static_cast<uint8_t *>(copy) + size_t(y) * img->rowBytes,
                   rowAddress(done, visibleRect.y + int(y)) + column, size_t(img->width) * 4);
        img->ownedCopy = copy;
        img->data = static_cast<uint8_t *>(copy);
    } else {
        // No copy here: the image borrows the frame memory and must not be used after that memory
        // is reused or freed.
        img->rowBytes = frameRowBytes;
        img->data = done + column;
    }
    return img;
}

// Forgets the frame without freeing its memory, which belongs to the caller. With live off,
// Capture() does nothing and SetCaptureRect() writes no records.
int32_t AVCaptureDisplay::Reset()
{
    visibleRect = frameRect = {0, 0, 0, 0};
    frameRowBytes = 0;
    buffers[0] = buffers[1] = nullptr;
    keyFramePending = false;
    live = false;
    return 0;
}

// ---- frame capture ----------------------------------------------------------------------------

void AVCaptureDisplay::ConvertPixels(const uint8_t *src, uint8_t *dst, uint32_t srcStride,
                                     uint32_t width, uint32_t rows)
{
    // Rows are written in ascending address order, which is top to bottom only while bottomUp is
    // false, as Configure() sets it for a live display. An unlisted format writes nothing.
    switch (pixelFormat) {
    case kPalette8:
        ExpandPaletteRows(src, srcStride, reinterpret_cast<uint32_t *>(dst), frameRowBytes, width,
                          rows, palette);
        break;
    case 16:
    case kL555:
    case kL565:
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t *s = src + size_t(y) * srcStride;
            auto *d = reinterpret_cast<uint32_t *>(dst + size_t(y) * frameRowBytes);
            for (uint32_t x = 0; x < width; ++x) {
                uint16_t v;
                // The source address need not be aligned for 16-bit access.
                memcpy(&v, s + 2 * x, 2);
                // Format 16 is swapped on the way in and the result swapped again: v = 0x0040
                // becomes 0x4000, expands to 0x840000 and is stored as 0x00008400.
                if (pixelFormat == 16)
                    d[x] = __builtin_bswap32(expand555(__builtin_bswap16(v)));
                else
                    d[x] = pixelFormat == kL565 ? expand565(v) : expand555(v);
            }
        }
        break;
    case 32:
    case kBGRA:
        CopyRows(src, srcStride, dst, frameRowBytes, width * 4, rows);
        break;
    default:
        break;
    }
}

void AVCaptureDisplay::grabRects(const PFRect *list, uint32_t count, uint8_t *dstBuffer)
{
    if (count == 0)
        return;
    // Copies what a grab returned of r (frame rectangles are widened to whole units and may
    // reach past the display's edge; only the display's part is read).
    auto copy = [&](PFRect r, const uint8_t *fb, const plat::x11::Rect &got, uint32_t fbRowBytes) {
        const int x0 = std::max<int>(r.x, got.x), x1 = std::min<int>(r.x + r.width, got.x + got.width);
        const int y0 = std::max<int>(r.y, got.y), y1 = std::min<int>(r.y + r.height, got.y + got.height);
        if (x0 >= x1 || y0 >= y1)
            return;
        const PFRect c{int16_t(x0), int16_t(y0), int16_t(x1 - x0), int16_t(y1 - y0)};
        // fb starts at the corner of got, not of the screen, so the offsets are relative to got.
        const uint8_t *src = fb + size_t(y0 - got.y) * fbRowBytes + size_t(x0 - got.x) * bytesPerPixel;
        ConvertPixels(src, rectAddress(dstBuffer, c), fbRowBytes, uint32_t(c.width), uint32_t(c.height));
    };
    auto grab = [&](PFRect r, plat::x11::Rect *got, uint32_t *row) {
        const uint8_t *fb = mX->grab(displayID, {r.x, r.y, r.width, r.height}, got, row);
        if (fb)
            baseAddress = fb;
        return fb;
    };
    // Rectangles that fill most of their bounding box are read with one request for the box;
    // scattered ones one request each, so that no more of the screen is read than changed.
    PFRect box = list[0];
    uint64_t area = 0;
    for (uint32_t i = 0; i < count; ++i) {
        box = PFRectUnion(box, list[i]);
        // Overlapping rectangles are counted twice, which can only tip the choice below toward the
        // single request.
        area += uint64_t(std::max<int>(list[i].width, 0)) * uint64_t(std::max<int>(list[i].height, 0));
    }
    plat::x11::Rect got;
    uint32_t row = 0;
    // Two 100x100 rectangles in a 100x300 box cover 20000 of 30000 pixels and share one request;
    // two 10x10 ones at opposite corners of a 1000x1000 box are read apart.
    if (count == 1 || 2 * area >= uint64_t(box.width) * uint64_t(box.height)) {
        if (const uint8_t *fb = grab(box, &got, &row))
            for (uint32_t i = 0; i < count; ++i)
                copy(list[i], fb, got, row);
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (const uint8_t *fb = grab(list[i], &got, &row))
            copy(list[i], fb, got, row);
}

// Settles how the cursor is shown, loads the palette, works out what to read, and grabs it into
// buffers[index]. SetCaptureRect() must have provided that buffer.
void AVCaptureDisplay::Capture(uint32_t index, PFPoint loc, PFPoint hot, PFPoint size)
{
    index &= 1;
    if (!live || !mX || !buffers[index])
        return;
    // Read once, so that one frame does not mix two option states.
    const uint8_t opts = *options;
    cursorSeparate = false;
    bool hidden = false;
    bool inBounds = PFRectContainsPoint(bounds, loc);
    if (inBounds && (CursorIsVisible() || (opts & kOptCursorAlways))) {
        // The direct path has no accelerated overlay: a cursor drawn into the pixels stays there.
        cursorSeparate = !CursorIsDrawnInFramebuffer();
    }
    if (cursorSeparate) {
        // A separately delivered cursor is not in the pixels, so it needs neither hiding nor a
        // dirty mark.
        cursorLocation = loc;
    } else if (opts & kOptHideCursor) {
        mX->hideCursor(displayID);
        hidden = true;
    }

    if (pixelFormat == kPalette8)
        mX->palette(displayID, palette);

    if (opts & kOptRegion) {
        if (cursorSeparate) {
            cursorRectValid = false;
        } else if ((inBounds || cursorRectValid) && !(opts & kOptHideCursor)) {
            PFRect cr{int16_t(loc.x - hot.x), int16_t(loc.y - hot.y), size.x, size.y};
            // Covers the old place too, so that the cursor is wiped where it was. A 16x16 cursor
            // moving from x 46 to 56 marks 26 columns.
            PFRect mark = cursorRectValid ? PFRectUnion(cr, lastCursorRect) : cr;
            // Once the pointer has left the display, this marks its last place one more time and
            // then stops.
            cursorRectValid = inBounds;
            lastCursorRect = cr;
            addDirty(mark);
        } else if (opts & kOptHideCursor) {
            cursorRectValid = false;
        }
        if (sessionDirtyRegion && *sessionDirtyRegion)
            PFRegionUnion(dirtyRegion, *sessionDirtyRegion, dirtyRegion);
        PFRegionSetRect(scratchRegion, frameRect);
        // Changes outside the frame are dropped here, since dirtyRegion is emptied below.
        PFRegionIntersect(dirtyRegion, scratchRegion, dirtyRegion);
        uint32_t n = 0;
        PFRect *dirty = PFRegionCopyRects(dirtyRegion, &n);
        PFRegionSetEmpty(captureRegion);
        int unit = int(blockPixels);
        for (uint32_t i = 0; i < n; ++i) {
            // Columns widen to whole blocks on the same grid as the frame: with blocks of 8, a
            // change at 13 that is 3 wide becomes 8 to 16. Rows stay as they are.
            int l = bounds.x + (dirty[i].x - bounds.x) / unit * unit;
            int rOff = dirty[i].x + dirty[i].width - bounds.x;
            int r = bounds.x + (rOff + unit - 1) / unit * unit;
            PFRegionSetRect(scratchRegion, {int16_t(l), dirty[i].y, int16_t(r - l), dirty[i].height});
            // The union merges widened rectangles that now touch or overlap.
            PFRegionUnion(captureRegion, scratchRegion, captureRegion);
        }
        free(dirty);
        PFRegionSetEmpty(dirtyRegion);
        free(rects);
        // The returned array replaces the old one, and the member keeps it after this call.
        rects = PFRegionCopyRects(captureRegion, &rectCount);
        rectCapacity = rectCount;
        // Widening may reach past the frame's edge; coding stays inside the frame.
        uint32_t kept = 0;
        for (uint32_t i = 0; i < rectCount; ++i) {
            PFRect c = PFRectIntersection(rects[i], frameRect);
            // Packs the list in place: kept never runs ahead of i, so no unread entry is
            // overwritten.
            if (!PFRectIsEmpty(c))
                rects[kept++] = c;
        }
        rectCount = kept;
        grabRects(rects, rectCount, buffers[index]);
    } else {
        // The whole frame is read, so there is no old cursor place to remember.
        cursorRectValid = false;
        if (!PFRectIsEmpty(frameRect))
            grabRects(&frameRect, 1, buffers[index]);
    }
    // Pairs with hideCursor() above; a return added between the two would leave the cursor hidden.
    if (hidden)
        mX->showCursor(displayID);
}
