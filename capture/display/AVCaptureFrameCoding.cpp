// Frame records ("df", "du") and the pixel code: runs of pixels unchanged since the previous
// frame, runs of one colour and literal 24-bit colours. Recording and playback repeat the same
// buffer layout steps, so the decoder rebuilds exactly the buffers the encoder coded against.
#include "AVCaptureDisplay.h"

#include "AVCaptureIndex.h"
#include "AVCaptureStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kWindow = 32768;
// Rectangle lists read from a capture are bounded; a larger count is not a capture's.
constexpr uint32_t kMaxRects = 65536;

// Rounds up to a multiple of 16 and keeps 0 at 0: 24 becomes 32, 32 stays 32.
uint32_t round16(uint64_t v) { return uint32_t((v + 15) / 16 * 16); }

} // namespace

uint32_t AVCaptureDisplay::WindowSize(uint32_t width)
{
    // A row's worst case (4 bytes a pixel) must fit one window; rows wider than 8191 pixels get
    // a window of their own size on both sides.
    uint64_t worst = uint64_t(width) * 4;
    // The result is a multiple of 16 and larger than the row's worst case, so the refill test in
    // both coders is false for an empty window. Width 8191 needs 32764 bytes and gets 32768; width
    // 8192 needs 32768 and gets 32784.
    return worst < kWindow ? kWindow : round16(worst + 16);
}

// Codes each row on its own, so no run or literal crosses a row end. Pixels are reduced to 24-bit
// colours before comparing; a difference in the unused byte alone counts as unchanged. With
// Swapped, the bytes 0, R, G, B are turned into the same 0x00RRGGBB value. A failed Reserve ends
// the coding early, with no padding and no statistics.
template <bool Swapped>
void AVCaptureDisplay::encode(const uint32_t *cur, const uint32_t *prev, uint32_t stride,
                              uint32_t width, uint32_t rows)
{
    const uint32_t window = WindowSize(width);
    uint32_t granted = 0;
    uint8_t *win = store->Reserve(window, &granted);
    if (!win)
        return;
    uint32_t used = 0;
    uint64_t total = 0;
    auto colour = [](uint32_t px) { return (Swapped ? __builtin_bswap32(px) : px) & 0xFFFFFF; };
    for (uint32_t row = 0; row < rows; ++row) {
        // Checked before a row starts, so the pixel loop needs no bounds checks. With width 1920
        // the worst case is 7680 bytes: at used 25088 exactly 7680 remain and a new window is
        // taken, at 25087 the row still goes into this one.
        if (uint64_t(width) * 4 >= window - used) {
            total += used;
            // While writing, Commit takes the number of reserved bytes left unused, so the next
            // window continues directly after the last code byte.
            store->Commit(window - used);
            win = store->Reserve(window, &granted);
            if (!win)
                return;
            used = 0;
        }
        // The stride counts bytes, hence the byte pointers; it may exceed width * 4 when the
        // rectangle is narrower than the frame.
        const uint32_t *c = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(cur) + size_t(row) * stride);
        const uint32_t *p = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(prev) + size_t(row) * stride);
        uint8_t *out = win + used;
        uint8_t *literal = nullptr; // code byte of the open literal
        uint32_t x = 0;
        while (x < width) {
            uint32_t col = colour(c[x]);
            // The unchanged case is tried first because it is the cheapest: one byte covers up to
            // 64 pixels. The low six bits hold the length less one, so 5 pixels give 0xC4 and 64
            // give 0xFF.
            if (col == colour(p[x])) {
                uint32_t n = 1;
                while (x + n < width && n < 64 && colour(c[x + n]) == colour(p[x + n]))
                    ++n;
                *out++ = uint8_t(0xC0 | (n - 1));
                literal = nullptr;
                x += n;
            } else if (x + 1 < width && colour(c[x + 1]) == col) {
                // A run of one colour takes four bytes: three red pixels become 0x82, 0xFF, 0, 0.
                // It may absorb pixels that also match the previous frame, since only the first
                // one was tested for that.
                uint32_t n = 2;
                while (x + n < width && n < 64 && colour(c[x + n]) == col)
                    ++n;
                *out++ = uint8_t(0x80 | (n - 1));
                *out++ = uint8_t(col >> 16);
                *out++ = uint8_t(col >> 8);
                *out++ = uint8_t(col);
                // A run closes the open literal; otherwise the next single pixel would raise the
                // count of a code byte whose colours are no longer adjacent.
                literal = nullptr;
                x += n;
            } else {
                // The code byte holds the pixel count less one and is raised in place as pixels
                // follow. It stops at 126, which is 127 pixels, so bit 7 stays clear and the
                // decoder can tell literals from runs.
                if (literal && *literal < 126) {
                    ++*literal;
                } else {
                    literal = out;
                    *out++ = 0;
                }
                *out++ = uint8_t(col >> 16);
                *out++ = uint8_t(col >> 8);
                *out++ = uint8_t(col);
                ++x;
            }
        }
        used = uint32_t(out - win);
    }
    // Padding is computed over the whole rectangle, not the last window: 35 code bytes get 13
    // zeros to reach 48. DecodeRect derives the same number from the bytes it consumed.
    uint32_t pad = uint32_t((16 - (total + used) % 16) % 16);
    memset(win + used, 0, pad);
    store->Commit(window - (used + pad));
    if (statistics) {
        statistics[0] += total + used + pad;
        statistics[1] += uint64_t(width) * rows * 16;
    }
}

void AVCaptureDisplay::EncodeRect(const uint32_t *cur, const uint32_t *prev, uint32_t stride,
                                  uint32_t width, uint32_t rows)
{
    encode<false>(cur, prev, stride, width, rows);
}

void AVCaptureDisplay::EncodeRectSwapped(const uint32_t *cur, const uint32_t *prev,
                                         uint32_t stride, uint32_t width, uint32_t rows)
{
    encode<true>(cur, prev, stride, width, rows);
}

// Rebuilds a rectangle from the codes, taking unchanged runs from prev, which must hold the same
// colours the encoder compared with. Pixels are stored as the bytes 0, R, G, B whatever order the
// encoder read. No error is reported: when data runs out, the pixels not reached keep what cur
// held.
void AVCaptureDisplay::DecodeRect(uint32_t *cur, const uint32_t *prev, uint32_t stride,
                                  uint32_t width, uint32_t rows)
{
    const uint32_t window = WindowSize(width);
    uint32_t avail = 0;
    const uint8_t *win = store->Reserve(window, &avail);
    uint32_t consumed = 0;
    uint64_t total = 0;
    auto put = [](uint32_t *px, const uint8_t *rgb) {
        auto *b = reinterpret_cast<uint8_t *>(px);
        b[0] = 0;
        b[1] = rgb[0];
        b[2] = rgb[1];
        b[3] = rgb[2];
    };
    for (uint32_t row = 0; row < rows; ++row) {
        if (uint64_t(width) * 4 >= window - consumed) {
            total += consumed;
            // While reading, Commit takes the number of bytes consumed, the opposite of the
            // writing side.
            store->Commit(consumed);
            win = store->Reserve(window, &avail);
            consumed = 0;
        }
        if (!win)
            avail = 0;
        uint32_t *c = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(cur) + size_t(row) * stride);
        const uint32_t *p = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(prev) + size_t(row) * stride);
        uint32_t x = 0;
        while (x < width && consumed < avail) {
            uint8_t code = win[consumed++];
            uint32_t n;
            if (code >= 0xC0) {
                // Run lengths are cut at the row end, so a damaged code cannot write past the
                // rectangle's width.
                n = std::min<uint32_t>((code & 0x3F) + 1, width - x);
                memcpy(c + x, p + x, size_t(n) * 4);
                x += n;
            } else if (code >= 0x80) {
                if (avail - consumed < 3) {
                    consumed = avail;
                    break;
                }
                n = std::min<uint32_t>((code & 0x3F) + 1, width - x);
                for (uint32_t k = 0; k < n; ++k)
                    put(c + x + k, win + consumed);
                consumed += 3;
                x += n;
            } else {
                n = uint32_t(code) + 1;
                // Colours beyond the row end are skipped but still consumed, which keeps the
                // position in step with the code's count.
                for (uint32_t k = 0; k < n && avail - consumed >= 3; ++k) {
                    if (x < width)
                        put(c + x++, win + consumed);
                    consumed += 3;
                }
            }
        }
    }
    total += consumed;
    uint32_t pad = uint32_t((16 - total % 16) % 16);
    store->Commit(consumed + pad);
}

// Writes one "df" record: a 32-byte header, in region mode the rectangle list, then the pixel code
// of the whole frame or of each rectangle.
void AVCaptureDisplay::WriteFrame(uint32_t index)
{
    index &= 1;
    if (!store || !buffers[0] || !buffers[1])
        return;
    uint8_t *cur = buffers[index], *prev = buffers[index ^ 1];
    const uint8_t opts = *options;
    const bool region = opts & kOptRegion;
    // A key frame is coded against zeroed pixels and so depends on no earlier picture; ReadFrame
    // clears its previous buffer in the same way. In region mode one rectangle covering the frame
    // replaces the list, so that everything is coded.
    if (keyFramePending) {
        keyFramePending = false;
        FillRows(prev, frameRowBytes, frameRowBytes, uint32_t(frameRect.height), 0);
        if (region) {
            free(rects);
            rects = static_cast<PFRect *>(malloc(sizeof(PFRect)));
            rects[0] = frameRect;
            rectCount = rectCapacity = 1;
        }
    }
    // Held until the last rectangle is coded, because the record is built from several
    // reservations that must follow one another.
    store->Lock();
    uint32_t granted = 0;
    uint8_t *h = store->Reserve(32, &granted);
    if (!h) {
        store->Unlock();
        return;
    }
    AVPutRecordHeader(h, "df");
    AVPutBE16(h + 6, displayNumber);
    // Zero in whole-frame mode. The reader chooses the mode from its options byte, not from this
    // count, so both sides need the same kOptRegion setting.
    AVPutBE32(h + 16, region ? rectCount : 0);
    uint32_t flag = (opts & kOptHideCursor) ? 0 : (cursorSeparate ? 1 : 0);
    AVPutBE32(h + 20, flag);
    if (flag == 1 && cursorRecordFlag)
        *cursorRecordFlag = 1;
    if (!(opts & kOptHideCursor)) {
        AVPutBE16(h + 24, uint16_t(cursorLocation.x));
        AVPutBE16(h + 26, uint16_t(cursorLocation.y));
    }
    memset(h + 28, 0, 4);
    store->Commit(0);
    if (!region) {
        EncodeRect(reinterpret_cast<const uint32_t *>(cur), reinterpret_cast<const uint32_t *>(prev),
                   frameRowBytes, uint32_t(frameRect.width), uint32_t(frameRect.height));
    } else {
        // Eight bytes a rectangle, padded to 16: three rectangles take 32 bytes, the last 8 of
        // them zero.
        uint32_t listSize = round16(uint64_t(rectCount) * 8);
        uint8_t *l = listSize ? store->Reserve(listSize, &granted) : nullptr;
        if (l) {
            memset(l, 0, listSize);
            for (uint32_t i = 0; i < rectCount; ++i) {
                AVPutBE16(l + 8 * i, uint16_t(rects[i].x));
                AVPutBE16(l + 8 * i + 2, uint16_t(rects[i].y));
                AVPutBE16(l + 8 * i + 4, uint16_t(rects[i].width));
                AVPutBE16(l + 8 * i + 6, uint16_t(rects[i].height));
            }
            store->Commit(0);
        }
        for (uint32_t i = 0; i < rectCount; ++i) {
            const PFRect r = rects[i];
            EncodeRect(reinterpret_cast<const uint32_t *>(rectAddress(cur, r)),
                       reinterpret_cast<const uint32_t *>(rectAddress(prev, r)), frameRowBytes,
                       uint32_t(r.width), uint32_t(r.height));
            // Must come after the coding, or every pixel would look unchanged. It brings the other
            // buffer up to date inside the rectangle, so areas outside later lists are current in
            // both buffers, and overlapping rectangles are coded against what was just written.
            CopyRows(rectAddress(cur, r), frameRowBytes, rectAddress(prev, r), frameRowBytes,
                     uint32_t(r.width) * 4, uint32_t(r.height));
        }
    }
    store->Unlock();
}

// Mirrors WriteFrame step by step. Returns -1 when the store yields too few bytes, -108 when the
// list cannot grow and -7001 when the record does not suit the layout.
int32_t AVCaptureDisplay::ReadFrame(uint32_t index)
{
    index &= 1;
    uint32_t granted = 0;
    const uint8_t *h = store->Reserve(32, &granted);
    if (!h || granted != 32)
        return -1;
    uint32_t count = AVGetBE32(h + 16);
    uint32_t flag = AVGetBE32(h + 20);
    PFPoint loc{int16_t(AVGetBE16(h + 24)), int16_t(AVGetBE16(h + 26))};
    if (count > kMaxRects)
        return -7001;
    const bool region = *options & kOptRegion;
    if (region && count >= rectCapacity) {
        // At least one element is requested, so a count of 0 does not become a zero-size realloc.
        // The old list stays owned by rects if growing fails.
        PFRect *grown = static_cast<PFRect *>(realloc(rects, std::max<size_t>(count, 1) * sizeof(PFRect)));
        if (!grown)
            return -108;
        rects = grown;
        rectCapacity = count;
    }
    cursorSeparate = flag != 0;
    cursorLocation = loc;
    store->Commit(32);
    uint8_t *cur = buffers[index], *prev = buffers[index ^ 1];
    bool laidOut = cur && prev;
    if (keyFramePending) {
        keyFramePending = false;
        if (laidOut)
            FillRows(prev, frameRowBytes, frameRowBytes, uint32_t(frameRect.height), 0);
    }
    if (!region) {
        // An empty frame has no buffers and no pixel code, which is valid; missing buffers for a
        // non-empty frame are an error.
        if (!laidOut)
            return PFRectIsEmpty(frameRect) ? 0 : -7001;
        DecodeRect(reinterpret_cast<uint32_t *>(cur), reinterpret_cast<const uint32_t *>(prev),
                   frameRowBytes, uint32_t(frameRect.width), uint32_t(frameRect.height));
        return 0;
    }
    uint32_t listSize = round16(uint64_t(count) * 8);
    if (listSize) {
        const uint8_t *l = store->Reserve(listSize, &granted);
        if (!l || granted != listSize)
            return -1;
        // Coordinates are sign-extended from 16 bits, so 0xFFFB reads as -5.
        for (uint32_t i = 0; i < count; ++i)
            rects[i] = {int16_t(AVGetBE16(l + 8 * i)), int16_t(AVGetBE16(l + 8 * i + 2)),
                        int16_t(AVGetBE16(l + 8 * i + 4)), int16_t(AVGetBE16(l + 8 * i + 6))};
        store->Commit(listSize);
    }
    // Set after the list was read, so a failed list read leaves the former rectangles and count in
    // place.
    rectCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        const PFRect r = rects[i];
        // Every rectangle must lie in the frame the update records laid out.
        if (!laidOut || !rectInFrame(r))
            return -7001;
        DecodeRect(reinterpret_cast<uint32_t *>(rectAddress(cur, r)),
                   reinterpret_cast<const uint32_t *>(rectAddress(prev, r)), frameRowBytes,
                   uint32_t(r.width), uint32_t(r.height));
        // Repeats the writer's copy in the same order; without it, later rectangles and frames
        // would be decoded against different pixels than they were coded with.
        CopyRows(rectAddress(cur, r), frameRowBytes, rectAddress(prev, r), frameRowBytes,
                 uint32_t(r.width) * 4, uint32_t(r.height));
    }
    return 0;
}

// Applies a 48-byte layout record. All fields are unpacked and checked before any member changes,
// so a rejected record leaves the grabber as it was and is not committed.
int32_t AVCaptureDisplay::ReadDisplayUpdate(uint8_t *cursors[2], uint32_t index)
{
    uint32_t granted = 0;
    const uint8_t *p = store->Reserve(48, &granted);
    if (!p || granted != 48)
        return -1;
    PFRect b{int16_t(AVGetBE16(p + 16)), int16_t(AVGetBE16(p + 18)), int16_t(AVGetBE16(p + 20)),
             int16_t(AVGetBE16(p + 22))};
    if (AVGetBE32(p + 32) != 32)
        return -50;
    uint32_t bpp = AVGetBE16(p + 36);
    if (bpp != 1 && bpp != 2 && bpp != 4)
        return -7001;
    PFRect requested{int16_t(AVGetBE16(p + 24)), int16_t(AVGetBE16(p + 26)),
                     int16_t(AVGetBE16(p + 28)), int16_t(AVGetBE16(p + 30))};
    bool up = p[38] != 0, reset = p[39] != 0, key = p[40] != 0;
    store->Commit(48);
    bounds = PFRectStandardize(b);
    bytesPerPixel = bpp;
    // Runs once the new bounds and pixel size are in place, and before SetCaptureRect lays out the
    // buffers that the following frame records are decoded into.
    Configure();
    bottomUp = up;
    bool fits = SetCaptureRect(cursors, index, requested, reset, key);
    return fits ? 0 : -7001;
}
