#pragma once
// Screen grabber: the picture of one display for a capture session ("live"), or one recorded
// display track for playback. Each grabber owns two frame buffers of 32-bit pixels carved out of
// the session's double frame memory; `index` arguments name the current one, the other holds
// the previous frame.
//
// Live frame buffers hold the display's native words (0x??RRGGBB); decoded playback buffers hold
// the bytes 0, R, G, B. Every operation runs on the thread of the session's frame timer or
// playback; records are written under the store's lock.
#include "FourCC.h"
#include "PFRegion.h"

#include <cstdint>
#include <memory>

class AVCaptureStore;
class AVCaptureIndex;
namespace plat::x11 {
class Connection;
}

// An image of a frame (the platform's image type): 32-bit pixels, `bitmapInfo` 0x2006 for native
// little-endian words (skip-first alpha), 6 for the bytes 0, R, G, B. Released with
// AVCaptureImageRelease, which its owner AVCaptureImageRef calls.
struct AVCaptureImage {
    uint32_t width = 0, height = 0, rowBytes = 0;
    uint32_t bitmapInfo = 0x2006;
    const uint8_t *data = nullptr;
    void *ownedCopy = nullptr; // freed on release when set
};
void AVCaptureImageRelease(AVCaptureImage *image);
struct AVCaptureImageReleaser {
    void operator()(AVCaptureImage *image) const { AVCaptureImageRelease(image); }
};
using AVCaptureImageRef = std::unique_ptr<AVCaptureImage, AVCaptureImageReleaser>;

// Row operations on 32-byte blocks.
void ExpandPaletteRows(const uint8_t *src, uint32_t srcStride, uint32_t *dst, uint32_t dstStride,
                       uint32_t width, uint32_t rows, const uint32_t palette[256]);
void FillRows(uint8_t *dst, uint32_t stride, uint32_t rowBytes, uint32_t rows, uint32_t value);
void CopyRows(const uint8_t *src, uint32_t srcStride, uint8_t *dst, uint32_t dstStride,
              uint32_t rowBytes, uint32_t rows);

// Reads the last n bytes of a file: -39 when it is shorter, else 0 or the system's error number.
int32_t ReadFileTail(const char *path, void *buffer, uint32_t n);

class AVCaptureDisplay {
public:
    // Options byte of the session (bits).
    enum : uint8_t {
        kOptRegion = 4,
        kOptOverlay = 8,
        kOptNoOpenGL = 16,
        kOptHideCursor = 32,
        kOptCursorAlways = 64,
    };

    // Each stores the new grabber in *out, or null when it cannot be configured.
    static int32_t CreateLive(std::unique_ptr<AVCaptureDisplay> *out, uint32_t displayID, uint16_t displayNumber,
                              uint64_t *statistics, PFRegionRef *sessionDirtyRegion,
                              AVCaptureStore *store, AVCaptureIndex *index,
                              uint8_t *cursorRecordFlag, uint8_t *options);
    static int32_t CreateForPlayback(std::unique_ptr<AVCaptureDisplay> *out, uint16_t displayNumber,
                                     uint64_t *statistics, PFRegionRef *sessionDirtyRegion,
                                     AVCaptureStore *store, uint8_t *options);

    AVCaptureDisplay(uint32_t displayID, uint16_t displayNumber, uint64_t *statistics,
                     PFRegionRef *sessionDirtyRegion, AVCaptureStore *store,
                     uint8_t *cursorRecordFlag, uint8_t *options, bool live);
    virtual ~AVCaptureDisplay();

    int32_t Configure();
    bool HasDisplayChanged();
    // Lays the frame buffers out for `requested`; cursors are the session's two buffer cursors,
    // advanced in place. False (and an empty layout) when the layout would not fit the frame
    // memory (see SetBufferLimits).
    bool SetCaptureRect(uint8_t *cursors[2], uint32_t index, PFRect requested, bool reset,
                        bool keyFrame);
    void SyncBuffers(uint32_t index);
    // Image of the last completed frame (buffer index ^ 1); null for an empty visible rectangle.
    AVCaptureImageRef CreateImage(uint32_t index, bool *cursorSeparateOut, PFPoint *cursorLocationOut);
    int32_t Reset();

    // Frame capture (live grabbers): fills the current buffer.
    void Capture(uint32_t index, PFPoint cursorLocation, PFPoint hotSpot, PFPoint cursorSize);
    void ConvertPixels(const uint8_t *src, uint8_t *dst, uint32_t srcStride, uint32_t width,
                       uint32_t rows);

    // Frame records.
    void WriteFrame(uint32_t index);
    int32_t ReadFrame(uint32_t index);
    int32_t ReadDisplayUpdate(uint8_t *cursors[2], uint32_t index);
    void EncodeRect(const uint32_t *cur, const uint32_t *prev, uint32_t stride, uint32_t width,
                    uint32_t rows);
    void EncodeRectSwapped(const uint32_t *cur, const uint32_t *prev, uint32_t stride,
                           uint32_t width, uint32_t rows);
    void DecodeRect(uint32_t *cur, const uint32_t *prev, uint32_t stride, uint32_t width,
                    uint32_t rows);

    // The ends of the session's two frame buffers: no layout may reach past them.
    void SetBufferLimits(const uint8_t *end0, const uint8_t *end1);
    // Size of a coding window for rows of `width` pixels (both coder sides use it).
    static uint32_t WindowSize(uint32_t width);

    uint16_t DisplayNumber() const { return displayNumber; }
    PFRect VisibleRect() const { return visibleRect; }
    PFRect FrameRect() const { return frameRect; }
    PFRect Bounds() const { return bounds; }
    uint32_t PixelFormat() const { return pixelFormat; }
    bool CursorSeparate() const { return cursorSeparate; }
    PFPoint CursorLocation() const { return cursorLocation; }
    const uint32_t *Buffer(uint32_t i) const { return reinterpret_cast<const uint32_t *>(buffers[i]); }
    uint32_t FrameRowBytes() const { return frameRowBytes; }
    bool BottomUp() const { return bottomUp; }
    const PFRect *Rects(uint32_t *count) const
    {
        *count = rectCount;
        return rects;
    }
    uint32_t BlockPixels() const { return blockPixels; }
    void SetBytesPerPixelForTesting(uint32_t bpp, bool doubleBlockValue)
    {
        bytesPerPixel = bpp;
        doubleBlock = doubleBlockValue;
        live = false;
        Configure();
    }

    static constexpr uint32_t kPalette8 = 8;
    static constexpr uint32_t kL555 = plat::fourcc("L555");
    static constexpr uint32_t kL565 = plat::fourcc("L565"); // X servers' 16-bit depth
    static constexpr uint32_t kBGRA = plat::fourcc("BGRA");

private:
    uint8_t *rowAddress(uint8_t *buffer, int y) const;
    uint8_t *rectAddress(uint8_t *buffer, PFRect r) const;
    void addDirty(PFRect r);
    // SetCaptureRect's steps: the new frame at cur keeps what it shares with the old one (in
    // oldOther; null: none) and is cleared elsewhere, the cleared parts marked dirty; then the
    // layout record for the store (live only).
    void LayOutFrame(uint8_t *cur, PFRect frame, uint32_t newRowBytes, size_t size, const uint8_t *oldOther);
    void WriteLayoutRecord(bool reset);
    bool rectInFrame(PFRect r) const;
    // Reads the display's pixels inside the rectangles into the buffer.
    void grabRects(const PFRect *list, uint32_t count, uint8_t *dstBuffer);
    template <bool Swapped>
    void encode(const uint32_t *cur, const uint32_t *prev, uint32_t stride, uint32_t width,
                uint32_t rows);

public:
    bool useOpenGL = false;
    bool live = true;
    bool doubleBlock = false;
    uint64_t *statistics = nullptr;
    PFRegionRef *sessionDirtyRegion = nullptr;
    AVCaptureStore *store = nullptr;
    uint8_t *cursorRecordFlag = nullptr;
    uint8_t *options = nullptr;
    uint16_t displayNumber = 0;
    PFRegionRef dirtyRegion = nullptr;
    PFRegionRef scratchRegion = nullptr;
    uint32_t displayID = 0;
    PFRect bounds{0, 0, 0, 0};
    const uint8_t *baseAddress = nullptr;
    uint32_t rowBytes = 0;
    uint32_t bytesPerPixel = 4;
    uint32_t pixelFormat = kBGRA;
    uint32_t blockPixels = 8;
    void *overlayWindow = nullptr;
    uint32_t palette[256] = {};
    void *glContext = nullptr;
    uint32_t glPixelType = 0;
    bool bottomUp = false;
    bool cursorSeparate = false;
    PFPoint cursorLocation{0, 0};
    bool cursorRectValid = false;
    PFRect lastCursorRect{0, 0, 0, 0};
    PFRect visibleRect{0, 0, 0, 0};
    PFRect frameRect{0, 0, 0, 0};
    uint8_t *buffers[2] = {nullptr, nullptr};
    uint32_t frameRowBytes = 0;
    PFRegionRef captureRegion = nullptr;
    PFRect *rects = nullptr;
    uint32_t rectCount = 0;
    uint32_t rectCapacity = 0;
    bool keyFramePending = false;

private:
    std::shared_ptr<plat::x11::Connection> mX;
    const uint8_t *mLimit[2] = {nullptr, nullptr};
};
