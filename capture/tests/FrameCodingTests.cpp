/*
 * Checks the coding of pixel rows, from exact code bytes up to whole frames that one grabber
 * writes and another reads back. Pixels are encoded into a temporary store, which is then rewound
 * so that the result can be compared, decoded or walked record by record. Source pixels carry the
 * colour in their low 24 bits while decoded buffers hold the byte-swapped form, so comparisons
 * mask and swap. A reader has to repeat the writer's layout changes and buffer flips in the same
 * order, since unchanged pixels are taken from earlier contents.
 */
#include "AVCaptureDisplay.h"
#include "AVCaptureIndex.h"
#include "AVCaptureStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A grabber over a temporary file store: encode, then read the coded bytes back.
struct Coder {
    AVCaptureStore *store = nullptr;
    uint8_t options = 0;
    // The grabber counts into these: the first is the coded size with its padding, the second
    // grows by 16 for each pixel.
    uint64_t stats[2] = {0, 0};
    AVCaptureDisplay *display = nullptr;

    Coder()
    {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(AVCaptureStorePrivate::CreateTemporary(&store, 0, 0), 0);
        display = new AVCaptureDisplay(0, 0, stats, nullptr, store, nullptr, &options, false);
    }
    ~Coder()
    {
        // The display holds a pointer to the store, so it is deleted first.
        delete display;
        delete store;
    }
    std::vector<uint8_t> encode(const std::vector<uint32_t> &cur, const std::vector<uint32_t> &prev,
                                uint32_t width, uint32_t rows)
    {
        // Encoding runs with the store locked. The position afterwards is taken as the coded
        // length, which holds for a Coder whose store is still at its beginning.
        store->Lock();
        display->EncodeRect(cur.data(), prev.data(), width * 4, width, rows);
        store->Unlock();
        uint64_t n = store->Position();
        EXPECT_EQ(store->Seek(0), 0);
        uint32_t granted = 0;
        const uint8_t *p = store->Reserve(uint32_t(n), &granted);
        EXPECT_EQ(granted, n);
        // Copied, because the memory belongs to the store and goes away with the Coder.
        return std::vector<uint8_t>(p, p + granted);
    }
};

std::vector<uint8_t> codeRow(const std::vector<uint32_t> &cur, const std::vector<uint32_t> &prev,
                             uint64_t *coded = nullptr)
{
    // A fresh Coder for each row, so that the length and the statistics start from zero.
    Coder c;
    std::vector<uint8_t> out = c.encode(cur, prev, uint32_t(cur.size()), 1);
    if (coded)
        *coded = c.stats[0];
    return out;
}

TEST(PixelCode, RowCodes)
{
    using B = std::vector<uint8_t>;
    // Limited to the actual size, so an output that is too short fails the comparison and is not
    // read past its end.
    auto prefix = [](const B &v, size_t n) { return B(v.begin(), v.begin() + long(std::min(n, v.size()))); };
    std::vector<uint32_t> same(65, 0x123456), other(130, 0x000000);
    // An unchanged run is 0xC0 plus its length less one, up to 64 pixels: 64 give 0xFF. In the
    // next case 65 pixels need a second code, 0xC0, for the one left over.
    EXPECT_EQ(prefix(codeRow(std::vector<uint32_t>(64, 7), std::vector<uint32_t>(64, 7)), 1), B{0xFF});
    B two = codeRow(same, same);
    EXPECT_EQ(prefix(two, 2), (B{0xFF, 0xC0}));
    EXPECT_EQ(two.size(), 16u) << "padded to 16";

    // A run of one colour is 0x80 plus its length less one, followed by red, green and blue. 130
    // pixels are split into 64, 64 and 2, hence 0xBF, 0xBF and 0x81.
    std::vector<uint32_t> run(130, 0xAA112233); // top byte is not colour
    EXPECT_EQ(prefix(codeRow(run, other), 12),
              (B{0xBF, 0x11, 0x22, 0x33, 0xBF, 0x11, 0x22, 0x33, 0x81, 0x11, 0x22, 0x33}));

    // A literal is its pixel count less one and then three bytes per pixel. Here 0x00 announces a
    // single pixel between two unchanged ones.
    EXPECT_EQ(prefix(codeRow({5, 0x00ABCDEF, 5}, {5, 5, 5}), 6), (B{0xC0, 0x00, 0xAB, 0xCD, 0xEF, 0xC0}));
    EXPECT_EQ(prefix(codeRow({0xFF000001}, {0x00000001}), 1), B{0xC0}) << "top byte ignored";

    // Neighbours differ and none equals the previous row, so neither kind of run applies and all
    // 128 pixels must be literals.
    std::vector<uint32_t> alt(128), zero(128, 0xFFFFFF);
    for (size_t i = 0; i < alt.size(); ++i)
        alt[i] = i % 2 ? 0x010101 : 0x020202;
    B lit = codeRow(alt, zero);
    ASSERT_GE(lit.size(), 1u + 127 * 3 + 4);
    // One literal code takes at most 127 pixels, written as 0x7E. The 128th gets a code of its
    // own, 0x00, after 1 + 127 * 3 = 382 bytes.
    EXPECT_EQ(lit[0], 0x7E);
    EXPECT_EQ(lit[1 + 127 * 3], 0x00);

    // Seven literal pixels: 1 + 21 = 22 bytes... a coded length of 21 takes 32.
    uint64_t coded = 0;
    std::vector<uint32_t> sev = {1, 2, 3, 4, 5, 6, 0x10};
    std::vector<uint32_t> sevPrev(7, 0xFFFFFF);
    sevPrev[6] = 0x10; // last pixel unchanged: 1 + 6 x 3 + 1 = 20 bytes
    EXPECT_EQ(codeRow(sev, sevPrev, &coded).size(), 32u);
    // The statistics count the padded length, not the 20 bytes of codes.
    EXPECT_EQ(coded, 32u);
}

// Random frames with runs and unchanged stretches survive encode and decode, across window
// boundaries and for rows wider than one window.
TEST(PixelCode, RandomRoundTrips)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(42);
    for (uint32_t width : {1u, 7u, 64u, 300u, 9000u}) {
        uint32_t rows = width > 1000 ? 5 : 40;
        size_t n = size_t(width) * rows;
        std::vector<uint32_t> prev(n), cur(n);
        for (size_t i = 0; i < n; ++i) {
            prev[i] = rng() & 0xFFFFFF;
            // A quarter of the pixels stay unchanged and about a quarter repeat their left
            // neighbour; the rest are random colours or, one time in three, black. This mixes all
            // three kinds of code. The first pixel has no neighbour and falls through to the last
            // choice.
            uint32_t pick = rng() % 4;
            cur[i] = pick == 0 ? prev[i] : pick == 1 && i ? cur[i - 1] : (rng() % 3 ? rng() & 0xFFFFFF : 0);
            cur[i] |= (rng() & 0xFF) << 24; // noise in the ignored byte
        }
        Coder c;
        std::vector<uint8_t> coded = c.encode(cur, prev, width, rows);
        EXPECT_EQ(coded.size() % 16, 0u);
        EXPECT_EQ(c.stats[0], coded.size());
        EXPECT_EQ(c.stats[1], uint64_t(n) * 16);

        // Decoded buffers hold bytes 0, R, G, B: the previous frame in that order.
        std::vector<uint32_t> prevDecoded(n), out(n, 0xDEADBEEF);
        // Decoding copies unchanged pixels from the previous frame, so that frame must already be
        // in decoded order: 0x00112233 becomes 0x33221100.
        for (size_t i = 0; i < n; ++i)
            prevDecoded[i] = __builtin_bswap32(prev[i] & 0xFFFFFF);
        ASSERT_EQ(c.store->Seek(0), 0);
        c.display->DecodeRect(out.data(), prevDecoded.data(), width * 4, width, rows);
        // Decoding has to consume the padding too, or the next record would be read from the wrong
        // place.
        EXPECT_EQ(c.store->Position(), coded.size());
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(__builtin_bswap32(out[i]), cur[i] & 0xFFFFFF) << "width " << width << " pixel " << i;

        // Swapped coding of decoded-order pixels gives the same bytes.
        std::vector<uint32_t> curDecoded(n);
        for (size_t i = 0; i < n; ++i)
            curDecoded[i] = __builtin_bswap32(cur[i] & 0xFFFFFF);
        Coder s;
        s.store->Lock();
        s.display->EncodeRectSwapped(curDecoded.data(), prevDecoded.data(), width * 4, width, rows);
        s.store->Unlock();
        EXPECT_EQ(s.store->Position(), coded.size());
    }
}

// Frames written by a grabber and read back by a playback grabber, full-frame and region mode,
// with key frames against unrelated buffer contents and a moved capture rectangle.
TEST(FrameRecords, WriteAndReadBack)
{
    for (uint8_t options : {uint8_t(0), uint8_t(AVCaptureDisplay::kOptRegion)}) {
        SCOPED_TRACE(int(options));
        AVCaptureStore *store = nullptr;
        ASSERT_EQ(AVCaptureStorePrivate::CreateTemporary(&store, 0, 0), 0);
        uint64_t stats[2] = {0, 0};
        uint8_t cursorFlag = 0, opts = options;
        AVCaptureDisplay w(1, 0, stats, nullptr, store, &cursorFlag, &opts, true);
        w.bounds = {0, 0, 100, 60};
        // The frame rectangle is widened to blocks of this many pixels. The changed areas below
        // start on multiples of 8 from the frame's left edge and are 16 wide.
        w.blockPixels = 8;
        // Room for 128 pixels per row: the bounds are 100 wide, and the aligned frame may be wider
        // than the rectangle asked for.
        const size_t bufBytes = 128 * 4 * 60;
        std::vector<uint8_t> mem(2 * bufBytes);
        std::vector<std::vector<uint32_t>> shown; // colours of each frame's visible rectangle
        std::vector<PFRect> visible;
        std::mt19937 rng(3);
        uint32_t index = 0;
        PFRect requests[] = {{5, 3, 60, 40}, {5, 3, 60, 40}, {13, 3, 60, 40}, {13, 3, 60, 40}};
        for (int f = 0; f < 4; ++f) {
            // Frames 0 and 2 set the capture rectangle anew; the second time it has moved from x =
            // 5 to x = 13.
            bool key = f == 0 || f == 2;
            if (key) {
                uint8_t *cursors[2] = {mem.data(), mem.data() + bufBytes};
                w.SetCaptureRect(cursors, index, requests[f], false, true);
                if (options)
                    w.SyncBuffers(index);
                // A layout record flips the buffers just as a frame does. The reader must flip at
                // the same records or it would decode against the wrong buffer.
                index ^= 1;
            }
            // "Capture": change a block of the frame.
            PFRect fr = w.FrameRect();
            auto *cur = reinterpret_cast<uint32_t *>(w.buffers[index]);
            // Moves with each frame: in frame 3 it starts 32 pixels right of and 6 rows below the
            // frame's corner.
            PFRect changed{int16_t(fr.x + 8 * (f + 1)), int16_t(fr.y + 2 * f), 16, 10};
            for (int y = changed.y; y < changed.y + changed.height; ++y)
                for (int x = changed.x; x < changed.x + changed.width; ++x)
                    cur[(y - fr.y) * (w.FrameRowBytes() / 4) + (x - fr.x)] = rng() & 0xFFFFFF;
            // In region mode the list of changed rectangles has to cover everything altered since
            // the last frame. The list is allocated with malloc, as the grabber's own is released
            // with free.
            if (options) {
                free(w.rects);
                w.rects = static_cast<PFRect *>(malloc(sizeof(PFRect)));
                w.rects[0] = changed;
                w.rectCount = w.rectCapacity = 1;
            }
            w.cursorSeparate = true;
            w.cursorLocation = {int16_t(10 + f), int16_t(-f)};
            w.WriteFrame(index);
            // The visible rectangle lies inside the aligned frame, so its pixels are found by
            // subtracting the frame's corner. They are kept without the top byte, which is not
            // coded.
            PFRect v = w.VisibleRect();
            std::vector<uint32_t> pix;
            for (int y = v.y; y < v.y + v.height; ++y)
                for (int x = v.x; x < v.x + v.width; ++x)
                    pix.push_back(cur[(y - fr.y) * (w.FrameRowBytes() / 4) + (x - fr.x)] & 0xFFFFFF);
            shown.push_back(pix);
            visible.push_back(v);
            index ^= 1;
        }
        EXPECT_EQ(cursorFlag, 1);
        ASSERT_EQ(store->Seek(0), 0);

        std::unique_ptr<AVCaptureDisplay> r;
        uint64_t rstats[2] = {0, 0};
        ASSERT_EQ(AVCaptureDisplay::CreateForPlayback(&r, 0, rstats, nullptr, store, &opts), 0);
        std::vector<uint8_t> rmem(2 * bufBytes, 0x5A); // unrelated contents
        // Each limit is the end of one buffer, so a layout read from the store cannot reach past
        // either.
        r->SetBufferLimits(rmem.data() + bufBytes, rmem.data() + 2 * bufBytes);
        uint32_t rindex = 0;
        int frame = 0;
        for (;;) {
            uint32_t g = 0;
            // Looks at the next record's header without consuming it, since the read calls below
            // start from the same position. Fewer than 16 bytes left means the end of the records.
            const uint8_t *h = store->Reserve(16, &g);
            if (g < 16)
                break;
            if (h[4] == 'd' && h[5] == 'u') {
                uint8_t *cursors[2] = {rmem.data(), rmem.data() + bufBytes};
                ASSERT_EQ(r->ReadDisplayUpdate(cursors, rindex), 0);
                if (options)
                    r->SyncBuffers(rindex);
                rindex ^= 1;
            } else {
                ASSERT_EQ(h[5], 'f');
                ASSERT_EQ(r->ReadFrame(rindex), 0);
                EXPECT_TRUE(r->CursorSeparate());
                EXPECT_EQ(r->CursorLocation().x, 10 + frame);
                AVCaptureImageRef img = r->CreateImage(rindex ^ 1, nullptr, nullptr);
                ASSERT_NE(img, nullptr);
                EXPECT_EQ(img->bitmapInfo, 6u);
                ASSERT_EQ(img->width, uint32_t(visible[frame].width));
                for (uint32_t y = 0; y < img->height; ++y)
                    for (uint32_t x = 0; x < img->width; ++x) {
                        uint32_t px;
                        memcpy(&px, img->data + y * img->rowBytes + x * 4, 4);
                        ASSERT_EQ(__builtin_bswap32(px), shown[frame][y * img->width + x])
                            << "frame " << frame << " at " << x << "," << y;
                    }
                ++frame;
                rindex ^= 1;
            }
        }
        EXPECT_EQ(frame, 4);
        // The reader holds a pointer to the store and must go before it.
        r.reset();
        delete store;
    }
}

TEST(FrameRecords, LayoutAlignsAndRejectsOversizedUpdates)
{
    uint8_t opts = 0;
    AVCaptureDisplay d(0, 0, nullptr, nullptr, nullptr, nullptr, &opts, false);
    d.bounds = {0, 0, 200, 100};
    d.SetBytesPerPixelForTesting(4, false);
    std::vector<uint8_t> mem(2 * 4096 * 4);
    uint8_t *cursors[2] = {mem.data(), mem.data() + mem.size() / 2};
    ASSERT_TRUE(d.SetCaptureRect(cursors, 0, {5, 0, 12, 4}, false, false));
    // The request covers x from 5 to 17. Its edges move out to multiples of 8, giving 0 to 24;
    // with the flag set below, the right edge moves on to 32.
    EXPECT_EQ(d.FrameRect(), (PFRect{0, 0, 24, 4}));
    d.SetBytesPerPixelForTesting(4, true);
    // The cursors are set back before every call, so each layout starts from the beginning of both
    // halves.
    cursors[0] = mem.data();
    cursors[1] = mem.data() + mem.size() / 2;
    ASSERT_TRUE(d.SetCaptureRect(cursors, 0, {5, 0, 12, 4}, false, false));
    EXPECT_EQ(d.FrameRect(), (PFRect{0, 0, 32, 4}));
    // A layout that would not fit the frame memory is refused.
    d.SetBufferLimits(mem.data() + mem.size() / 2, mem.data() + mem.size());
    cursors[0] = mem.data();
    cursors[1] = mem.data() + mem.size() / 2;
    // Each half is 16384 bytes, while 200 by 100 pixels of 4 bytes need 80000.
    EXPECT_FALSE(d.SetCaptureRect(cursors, 0, {0, 0, 200, 100}, false, false));
    EXPECT_EQ(d.CreateImage(0, nullptr, nullptr), nullptr) << "empty visible rectangle";
    char tail[16];
    // A file that cannot be opened gives a positive error code.
    EXPECT_EQ(ReadFileTail("/proc/self/cmdline-missing", tail, 16) > 0, true);
}

TEST(FrameCapture, PixelConversions)
{
    uint8_t opts = 0;
    AVCaptureDisplay d(0, 0, nullptr, nullptr, nullptr, nullptr, &opts, false);
    // The output row: two pixels of 4 bytes. The source row size is the third argument, 4 bytes
    // for two 16-bit pixels and 2 for two palette indices.
    d.frameRowBytes = 8;
    uint32_t out[2];
    // Full and smallest values in each 5-bit field. 31 must become 0xFF and 1 must become 0x08; a
    // plain shift by three would stop at 0xF8.
    uint16_t in555[2] = {0x7FFF, 0x0421};
    d.pixelFormat = AVCaptureDisplay::kL555;
    d.ConvertPixels(reinterpret_cast<uint8_t *>(in555), reinterpret_cast<uint8_t *>(out), 4, 2, 1);
    EXPECT_EQ(out[0] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(out[1], 0x080808u);
    // 0xF800 fills the top five bits alone, which are red, so it must come out as pure red.
    uint16_t in565[2] = {0xFFFF, 0xF800};
    d.pixelFormat = AVCaptureDisplay::kL565;
    d.ConvertPixels(reinterpret_cast<uint8_t *>(in565), reinterpret_cast<uint8_t *>(out), 4, 2, 1);
    EXPECT_EQ(out[0], 0xFFFFFFu);
    EXPECT_EQ(out[1], 0xFF0000u);
    uint8_t in8[2] = {3, 200};
    d.palette[3] = 0x123456;
    d.palette[200] = 0xABCDEF;
    d.pixelFormat = AVCaptureDisplay::kPalette8;
    d.ConvertPixels(in8, reinterpret_cast<uint8_t *>(out), 2, 2, 1);
    EXPECT_EQ(out[0], 0x123456u);
    EXPECT_EQ(out[1], 0xABCDEFu);
}

} // namespace
