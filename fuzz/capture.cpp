// Fuzz targets of the capture library's outside input: capture files, frame records, regions.
#include "AVCapture.h"
#include "AVCaptureDisplay.h"
#include "AVCaptureIndex.h"
#include "AVCaptureStore.h"
#include "PFRegion.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

int32_t anyAudio(void *, const void *, uint32_t, uint32_t, uint64_t, AudioStreamBasicDescription) { return 0; }
int32_t anyFrame(void *, AVCaptureBitmap *image, uint64_t)
{
    // Touch every pixel of the composed image.
    volatile uint32_t sum = 0;
    // Widening y to size_t before the multiplication keeps the row offset from wrapping at 32 bits
    // on a large image. The volatile sum keeps the compiler from dropping the reads.
    for (uint32_t y = 0; y < image->height; ++y)
        sum += image->data[size_t(y) * image->rowBytes];
    return 0;
}
int32_t anyStream(void *, uint32_t, uint32_t, uint64_t, const void *p, uint32_t n, const void *, uint32_t)
{
    // Reading the last byte makes a length larger than its buffer show up as a bad read. With n at
    // 0 the pointer is not touched.
    volatile uint8_t x = n ? static_cast<const uint8_t *>(p)[n - 1] : 0;
    (void)x;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#if defined(FUZZ_CAPTURE_FILE)
    // Byte 0 picks the road: a capture file (trailer, index, store) or the data-procedure store
    // with a 12-byte description.
    if (size < 1)
        return 0;
    // Odd first bytes take the data-procedure road. The description fills bytes 1 to 12 and the
    // payload starts at 13, so a 20-byte input carries 7 bytes of payload and a 13-byte one none.
    if (data[0] & 1) {
        if (size < 13)
            return 0;
        AVCapture *s = nullptr;
        if (AVCapture::OpenDataProc(&s, data + 13, size - 13, nullptr, data + 1) == 0) {
            s->ReadAll(anyAudio, nullptr, anyFrame, nullptr, anyStream, nullptr);
            delete s;
        }
        return 0;
    }
    // Made once per process. mkstemp picks a unique name, so fuzzers running side by side do not
    // overwrite each other's file; only the name is kept and each input reopens it.
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz-capture-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        return std::string(tmpl);
    }();
    // Mode "wb" truncates, so no tail of a longer earlier input remains. The file must be closed
    // before OpenFile, or buffered bytes might not be there yet.
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    AVCapture *s = nullptr;
    if (AVCapture::OpenFile(&s, path.c_str()) == 0) {
        AVCaptureIndexEntry e;
        // The cap ends the walk even if a malformed index keeps giving entries.
        for (int i = 0; i < 100000 && s->NextIndexEntry(&e); ++i) {
        }
        s->ReadAll(anyAudio, nullptr, anyFrame, nullptr, anyStream, nullptr);
        delete s;
    }
#elif defined(FUZZ_CAPTURE_FRAMES)
    // Layout and frame records read by a playback grabber, as a session reads them.
    if (size < 2)
        return 0;
    // Only bit 2 of the first byte counts, so options is 0 or 4.
    uint8_t options = data[0] & 4;
    AVCaptureStore *store = nullptr;
    AVCaptureStoreICMDataProc::Create(&store, data + 1, size - 1, nullptr);
    uint64_t stats[2] = {0, 0};
    std::unique_ptr<AVCaptureDisplay> d;
    AVCaptureDisplay::CreateForPlayback(&d, 0, stats, nullptr, store, &options);
    const size_t half = 256 * 1024;
    std::vector<uint8_t> mem(2 * half);
    // The limits are the ends of the two 256 KiB halves whose starts are the cursors below; the
    // three places must change together.
    d->SetBufferLimits(mem.data() + half, mem.data() + 2 * half);
    uint32_t index = 0;
    for (int i = 0; i < 1000; ++i) {
        uint32_t g = 0;
        const uint8_t *h = store->Reserve(16, &g);
        // Fewer than 16 granted bytes means the input has run out, and the check keeps h[5] in
        // range.
        if (g < 16)
            break;
        int32_t st;
        if (h[5] == 'u') {
            uint8_t *cursors[2] = {mem.data(), mem.data() + half};
            st = d->ReadDisplayUpdate(cursors, index);
            d->SyncBuffers(index);
        } else {
            st = d->ReadFrame(index);
        }
        if (st != 0)
            break;
        d->CreateImage(index, nullptr, nullptr);
        // Alternates 0, 1, 0, so successive records go to the two buffers in turn.
        index ^= 1;
    }
    // The display was created with the store's pointer, so it goes first.
    d.reset();
    delete store;
#elif defined(FUZZ_CAPTURE_REGION)
    PFRegionRef r = PFRegionCreateWithBytes(data, size);
    if (!r)
        return 0;
    PFRegionRef o = PFRegionCreateCopy(r);
    // The shifted copy gives the operations two regions of the same shape at different places.
    PFRegionOffset(o, 3, -5);
    PFRegionRef d = PFRegionCreate();
    PFRegionUnion(r, o, d);
    PFRegionIntersect(r, o, d);
    PFRegionDiff(r, o, d);
    // Here the destination is also the first operand, so the operation must cope with overwriting
    // its own input.
    PFRegionXor(r, o, r);
    uint32_t n = 0;
    free(PFRegionCopyRects(d, &n));
    free(PFRegionCreateArea(r));
    PFRegionRelease(o);
    PFRegionRelease(d);
    PFRegionRelease(r);
#endif
    return 0;
}
