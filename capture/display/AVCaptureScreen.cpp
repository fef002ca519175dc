// The capture session's screen side and store-backed sessions: frame buffers and per-display
// grabbers, the frame timer, the session-level records around the grabbers' frame records,
// custom streams, capture files (trailer, save, open) and playback.
//
// Recording runs on the thread that called Start: the frame timer fires on its event loop.
#include "AVCapture.h"
#include "AVCaptureDisplay.h"
#include "AVCaptureIndex.h"
#include "AVCaptureQuavix.h"
#include "AVCaptureStore.h"
#include "X11Display.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kMaxDisplays = 32;

struct Stream {
    uint16_t number = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

uint32_t round16(uint64_t v) { return uint32_t((v + 15) / 16 * 16); }

} // namespace

struct AVCaptureScreen {
    AVCaptureFrameTickProc frameCallback = nullptr;
    AVCaptureFrameTickProc frameDoneCallback = nullptr;
    uint8_t options = 0; // the grabbers read the session's options byte here
    uint64_t stats[2] = {0, 0};
    uint32_t bufferIndex = 0;
    uint32_t rowBytes = 0;
    size_t bufferSize = 0;
    uint8_t *memory = nullptr; // two buffers (one for a one-shot session)
    bool wired = false;
    bool cursorSent = false;
    int64_t lastSeed = 0;
    int64_t prevSeed = -1;
    PFPoint cursorPoint{0, 0};
    uint8_t cursorPointValid = 0;
    // Cursor image (recording: read from the display; playback: from "cd" records).
    std::vector<uint32_t> cursorPixels;
    uint32_t cursorLength = 0, cursorRowBytes = 0;
    PFRect cursorRect{0, 0, 0, 0};
    PFPoint cursorHot{0, 0};
    uint32_t cursorBpp = 32, cursorComponents = 4, cursorBpc = 8;
    PFRegionRef dirtyRegion = nullptr;
    PFRegionRef scratchRegion = nullptr;
    uint32_t displayCount = 0;
    std::vector<std::unique_ptr<AVCaptureDisplay>> grabbers;
    std::vector<Stream> streams;
    uint8_t *cursors[2] = {nullptr, nullptr}; // playback: buffer cursors of the layout records
    std::unique_ptr<QTimer> timer;
    std::shared_ptr<plat::x11::Connection> x;
    uint64_t refreshToken = 0;
    bool policyRaised = false;

    ~AVCaptureScreen()
    {
        if (x && refreshToken)
            x->removeRefreshObserver(refreshToken);
        PFRegionRelease(dirtyRegion);
        PFRegionRelease(scratchRegion);
        free(memory);
    }
    Stream *stream(uint32_t number)
    {
        for (Stream &s : streams)
            if (s.number == number)
                return &s;
        return nullptr;
    }
};

namespace {

bool regionMode(const AVCapture *s) { return (s->flags & 0xFF & AVCaptureDisplay::kOptRegion) && s->flags >= 0; }
bool oneShot(const AVCapture *s) { return s->flags < 0; }

// Reserves, fills and commits one record under the store lock.
template <typename Fill>
void writeRecord(AVCaptureStore *store, uint32_t size, Fill fill)
{
    if (!store)
        return;
    store->Lock();
    uint32_t granted = 0;
    if (uint8_t *p = store->Reserve(size, &granted)) {
        memset(p, 0, size);
        fill(p);
        store->Commit(0);
    }
    store->Unlock();
}

void writeLayoutBegin(AVCapture *s)
{
    writeRecord(s->store.get(), 32, [&](uint8_t *p) {
        AVPutRecordHeader(p, "bU");
        AVPutBE16(p + 16, uint16_t(s->captureRect.x));
        AVPutBE16(p + 18, uint16_t(s->captureRect.y));
        AVPutBE16(p + 20, uint16_t(s->captureRect.width));
        AVPutBE16(p + 22, uint16_t(s->captureRect.height));
    });
}

void writePair(AVCapture *s, const char *a, const char *b)
{
    writeRecord(s->store.get(), 32, [&](uint8_t *p) {
        AVPutRecordHeader(p, a);
        AVPutRecordHeader(p + 16, b);
    });
}

void syncStats(AVCapture *s)
{
    s->codedBytes = s->screen->stats[0];
    s->rawBytes = s->screen->stats[1];
}

// The finished frame's index entry and "fD" record.
void writeFrameEnd(AVCapture *s, uint64_t duration)
{
    AVCaptureScreen *sc = s->screen.get();
    if (!s->store)
        return;
    s->store->Lock();
    if (s->index)
        s->index->AddFrame(s->lastFrameKind, s->lastFramePosition, duration,
                           sc->cursorPointValid ? &sc->cursorPoint : nullptr);
    uint32_t granted = 0;
    if (uint8_t *p = s->store->Reserve(16, &granted)) {
        AVPutRecordHeader(p, "fD", 8);
        AVPutBE64(p + 8, duration);
        s->store->Commit(0);
    }
    s->store->Unlock();
}

// Lays out every grabber for the capture rectangle (one pass over the frame memory).
void layoutGrabbers(AVCapture *s, bool changed, bool key)
{
    AVCaptureScreen *sc = s->screen.get();
    uint8_t *cursors[2] = {sc->memory, oneShot(s) ? sc->memory : sc->memory + sc->bufferSize};
    for (const auto &g : sc->grabbers)
        g->SetCaptureRect(cursors, sc->bufferIndex, s->captureRect, changed, key);
}

void resetReader(AVCapture *s)
{
    AVCaptureScreen *sc = s->screen.get();
    if (!sc)
        return;
    sc->bufferIndex = 0;
    sc->cursors[0] = sc->memory;
    sc->cursors[1] = sc->memory + sc->bufferSize;
    for (const auto &g : sc->grabbers)
        g->Reset();
}

// ---- hooks called by Start, Stop, Close and the destructor --------------------------------------

void hookStart(AVCapture *s)
{
    AVCaptureScreen *sc = s->screen.get();
    if (!sc || oneShot(s))
        return;
    sc->policyRaised = AVCaptureSetRoundRobinPolicy() == 0;
    if (!sc->timer) {
        sc->timer = std::make_unique<QTimer>();
        sc->timer->setSingleShot(true);
        sc->timer->setTimerType(Qt::PreciseTimer);
        QTimer *t = sc->timer.get();
        QObject::connect(t, &QTimer::timeout, t, [s, t] { s->CaptureFrame(t); });
    }
    sc->timer->start(0);
}

void stopTimer(AVCapture *s)
{
    AVCaptureScreen *sc = s->screen.get();
    AVCaptureSetStandardPolicy();
    if (sc->timer) {
        sc->timer->stop();
        sc->timer.reset();
    }
}

void hookStop(AVCapture *s)
{
    if (!s->screen || oneShot(s))
        return;
    if (s->nextFrameTime) {
        uint64_t duration = AVCaptureNowMicroseconds() - s->lastFrameTime;
        writeFrameEnd(s, duration);
        s->frameTimeMicros += duration;
        s->nextFrameTime = 0;
    }
    stopTimer(s);
}

void hookClose(AVCapture *s)
{
    AVCaptureScreen *sc = s->screen.get();
    if (!sc)
        return;
    if (s->nextFrameTime) {
        uint64_t duration = AVCaptureNowMicroseconds() - s->lastFrameTime;
        writeFrameEnd(s, duration);
        s->frameTimeMicros += duration;
    }
    if (oneShot(s))
        return;
    stopTimer(s);
    if (regionMode(s)) {
        if (sc->x && sc->refreshToken)
            sc->x->removeRefreshObserver(sc->refreshToken);
        sc->refreshToken = 0;
        PFRegionRelease(sc->dirtyRegion);
        PFRegionRelease(sc->scratchRegion);
        sc->dirtyRegion = sc->scratchRegion = nullptr;
    }
}

int32_t hookFinish(AVCapture *s)
{
    if (s->store) {
        s->store->Lock();
        if (s->index)
            s->index->AddEnd(s->store->Position());
        uint32_t granted = 0;
        if (uint8_t *p = s->store->Reserve(16, &granted)) {
            AVPutRecordHeader(p, "dn");
            s->store->Commit(0);
        }
        s->store->Unlock();
        if (int32_t st = s->store->Seek(0))
            return st;
    }
    if (s->index) {
        if (int32_t st = s->ResetIndexForReading())
            return st;
    }
    if (s->screen && !oneShot(s)) {
        s->screen->bufferIndex = 0;
        for (const auto &g : s->screen->grabbers)
            if (int32_t st = g->Reset())
                return st;
    }
    return 0;
}

// The grabbers write into the store and index: the screen side goes first.
void hookDestroy(AVCapture *s)
{
    s->screen.reset();
    s->index.reset();
    s->store.reset();
}

// Store mode of the audio source: one "as" record and its index entry per delivery.
// Runs on the capture consumer thread.
void writeAudioRecord(AVCaptureStore *store, AVCaptureIndex *index, const void *data,
                      uint32_t bytes, uint32_t frames, uint64_t timestamp)
{
    store->Lock();
    if (index)
        index->AddAudio(store->Position(), timestamp, frames);
    uint32_t size = round16(32 + uint64_t(bytes)), granted = 0;
    if (uint8_t *p = store->Reserve(size, &granted)) {
        AVPutRecordHeader(p, "as", 8);
        AVPutBE64(p + 8, timestamp);
        AVPutBE32(p + 16, bytes);
        AVPutBE32(p + 20, frames);
        memset(p + 24, 0, 8);
        memcpy(p + 32, data, bytes);
        memset(p + 32 + bytes, 0, size - 32 - bytes);
        store->Commit(0);
    }
    store->Unlock();
}

const AVCaptureScreenHooks kHooks = {hookStart, hookStop, hookClose, hookFinish, hookDestroy,
                                     writeAudioRecord};

AVCaptureBitmap *newBitmap(uint32_t width, uint32_t height, uint32_t bitsPerPixel)
{
    std::unique_ptr<AVCaptureBitmap> b(new AVCaptureBitmap);
    b->width = width;
    b->height = height;
    b->bitsPerPixel = bitsPerPixel;
    b->rowBytes = (width * (bitsPerPixel / 8) + 31) / 32 * 32;
    size_t size = std::max<size_t>(size_t(b->rowBytes) * height, 1);
    void *mem = nullptr;
    if (posix_memalign(&mem, 4096, size) != 0)
        return nullptr;
    memset(mem, 0, size);
    b->data = static_cast<uint8_t *>(mem);
    return b.release(); // freed by AVCapture::ReleaseImage
}

// Draws a grabber image with its top-left corner at (dx, dy) of a 32-bit bitmap.
void drawImage(AVCaptureBitmap *dst, const AVCaptureImage *img, int dx, int dy)
{
    for (uint32_t y = 0; y < img->height; ++y) {
        int ty = dy + int(y);
        if (ty < 0 || ty >= int(dst->height))
            continue;
        const uint8_t *srow = img->data + size_t(y) * img->rowBytes;
        for (uint32_t x = 0; x < img->width; ++x) {
            int tx = dx + int(x);
            if (tx < 0 || tx >= int(dst->width))
                continue;
            uint32_t w;
            memcpy(&w, srow + 4 * x, 4);
            if (img->bitmapInfo == 6)
                w = __builtin_bswap32(w);
            w = 0xFF000000u | (w & 0xFFFFFF);
            if (dst->bitsPerPixel == 16) {
                uint16_t v = uint16_t(((w >> 19) & 31) << 10 | ((w >> 11) & 31) << 5 | ((w >> 3) & 31));
                memcpy(dst->data + size_t(ty) * dst->rowBytes + 2 * size_t(tx), &v, 2);
            } else {
                memcpy(dst->data + size_t(ty) * dst->rowBytes + 4 * size_t(tx), &w, 4);
            }
        }
    }
}

// Sessions made by this file's free functions.
struct SessionOf : AVCapture {
    explicit SessionOf(int32_t f) : AVCapture(f) {}
};

void freeScreen(AVCaptureScreen *screen) { delete screen; }

// A new playback or recording session over a store.
void sessionShell(AVCapture *s)
{
    s->screenHooks = &kHooks;
    s->screen = std::unique_ptr<AVCaptureScreen, AVCaptureScreenDeleter>(
        new AVCaptureScreen, AVCaptureScreenDeleter{freeScreen});
    s->screen->options = uint8_t(s->flags & 0xFF);
}


} // namespace

// ---- creation ---------------------------------------------------------------------------------

int32_t AVCapture::CreateScreenFile(AVCapture **out, const char *path, void (*frameCallback)(void *),
                                    void (*frameDoneCallback)(void *), void *arg, float rate,
                                    uint32_t key, float x, float y, float width, float height,
                                    int32_t flags)
{
    return CreateScreenAudioFile(out, path, frameCallback, frameDoneCallback, arg, nullptr, nullptr,
                                 rate, key, x, y, width, height, nullptr, nullptr, flags);
}

int32_t AVCapture::CreateScreenAudioFile(AVCapture **out, const char *path,
                                         void (*frameCallback)(void *),
                                         void (*frameDoneCallback)(void *), void *arg,
                                         AVCaptureAudioProc audioCallback, void *rc, float rate,
                                         uint32_t key, float x, float y, float width, float height,
                                         const AudioStreamBasicDescription *description,
                                         const QStringList *devices, int32_t flags)
{
    *out = nullptr;
    if (!(width > 0 && height > 0 && width < 32768 && height < 32768 && rate > 0))
        return -50;
    std::unique_ptr<AVCapture> s = std::make_unique<AVCapture>(flags);
    sessionShell(s.get());
    s->hasVideo = true;
    uint64_t hint = uint64_t(width) * uint64_t(height) * 8;
    AVCaptureStore *store = nullptr;
    int32_t st = path ? AVCaptureStorePrivate::Create(&store, path, hint)
                      : AVCaptureStorePrivate::CreateTemporary(&store, -32768, hint);
    s->store.reset(store);
    if (st == 0) {
        s->index = std::make_unique<AVCaptureIndex>();
        s->index->InitForWriting();
        st = s->SetupVideo(frameCallback, frameDoneCallback, arg, rate, key,
                           {int16_t(x), int16_t(y)}, {int16_t(width), int16_t(height)});
    }
    if (st == 0 && description) {
        s->audio.hasAudio = true;
        st = s->AddAudio(audioCallback, rc, description, devices, nullptr);
    }
    if (st != 0)
        return st;
    *out = s.release();
    return 0;
}

namespace {

// Builds a playback session from a capture's tail (the padded index and user data, then the
// trailer) and its store.
int32_t openFromTail(AVCapture **out, const std::vector<uint8_t> &tail, const AVCaptureTrailer &t,
                     const std::function<int32_t(AVCaptureStore **, uint64_t hint, uint64_t trailer)> &openStore)
{
    const uint64_t padded = t.PaddedLength();
    if (t.rect.width < 0 || t.rect.height < 0 || t.displayCount > kMaxDisplays)
        return -7001;
    std::unique_ptr<AVCapture> s = std::make_unique<SessionOf>(t.changedAreas ? 5 : 1);
    sessionShell(s.get());
    s->recording = false;
    s->fromFile = true;
    s->hasVideo = true;
    s->audio.hasAudio = t.hasAudio;
    s->audio.description = t.audio;
    s->audio.framesDelivered = t.audioFrames;
    s->audio.bytesDelivered = t.audioBytes;
    s->captureRect = t.rect;
    s->frameRate = t.frameRate;
    s->keyInterval = t.keyInterval;
    s->codedBytes = s->screen->stats[0] = t.codedBytes;
    s->rawBytes = s->screen->stats[1] = t.rawBytes;
    s->frameTimeMicros = t.totalFrameTime;
    s->framesCaptured = t.framesCaptured;
    const uint8_t *base = tail.data();
    if (t.userLength)
        s->userData = QByteArray(reinterpret_cast<const char *>(base + t.indexLength), int(t.userLength));
    s->screen->displayCount = t.displayCount;
    if (t.indexLength) {
        s->index = std::make_unique<AVCaptureIndex>();
        s->index->InitForReading(QByteArray(reinterpret_cast<const char *>(base), int(t.indexLength)));
    }
    uint64_t hint = uint64_t(uint16_t(t.rect.width)) * uint16_t(t.rect.height) * 8;
    AVCaptureStore *store = nullptr;
    int32_t st = openStore(&store, hint, padded + AVCaptureTrailer::kSize);
    s->store.reset(store);
    if (st == 0)
        st = s->SetupVideo(nullptr, nullptr, nullptr, t.frameRate, t.keyInterval,
                           {t.rect.x, t.rect.y}, {t.rect.width, t.rect.height});
    if (st != 0)
        return st;
    *out = s.release();
    return 0;
}

bool tailLengthOK(const AVCaptureTrailer &t, uint64_t fileSize)
{
    uint64_t need = t.PaddedLength() + AVCaptureTrailer::kSize;
    return need <= fileSize && need < 0x7FFFFFFF;
}

} // namespace

int32_t AVCapture::OpenFile(AVCapture **out, const char *path)
{
    *out = nullptr;
    uint8_t raw[AVCaptureTrailer::kSize];
    if (int32_t st = ReadFileTail(path, raw, sizeof raw))
        return st;
    AVCaptureTrailer t;
    if (!t.Decode(raw))
        return -7001;
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    if (!tailLengthOK(t, uint64_t(st.st_size)))
        return -7001;
    std::vector<uint8_t> tail(t.PaddedLength() + AVCaptureTrailer::kSize);
    if (int32_t e = ReadFileTail(path, tail.data(), uint32_t(tail.size())))
        return e;
    if (!t.Decode(tail.data() + tail.size() - AVCaptureTrailer::kSize))
        return -7001; // the file changed between the two reads
    return openFromTail(out, tail, t, [&](AVCaptureStore **store, uint64_t hint, uint64_t trailer) {
        return AVCaptureStorePrivate::OpenForReading(store, path, hint, trailer);
    });
}

int32_t AVCapture::OpenDataRef(AVCapture **out, const QByteArray &dataRef, uint32_t dataRefType)
{
    *out = nullptr;
    uint8_t raw[AVCaptureTrailer::kSize];
    if (int32_t st = AVCaptureReadDataRefTail(dataRef, dataRefType, raw, sizeof raw))
        return st;
    AVCaptureTrailer t;
    if (!t.Decode(raw))
        return -7001;
    if (t.PaddedLength() + AVCaptureTrailer::kSize >= 0x7FFFFFFF)
        return -7001;
    std::vector<uint8_t> tail(t.PaddedLength() + AVCaptureTrailer::kSize);
    if (int32_t st = AVCaptureReadDataRefTail(dataRef, dataRefType, tail.data(), uint32_t(tail.size())))
        return st == -39 ? -7001 : st;
    if (!t.Decode(tail.data() + tail.size() - AVCaptureTrailer::kSize))
        return -7001;
    return openFromTail(out, tail, t, [&](AVCaptureStore **store, uint64_t hint, uint64_t trailer) {
        return AVCaptureStoreDataRef::Create(store, dataRef, dataRefType, hint, trailer, false);
    });
}

int32_t AVCapture::OpenDataProc(AVCapture **out, const uint8_t *data, uint64_t size,
                                const AVCaptureDataProcRecord *proc, const uint8_t d[12])
{
    *out = nullptr;
    if (d[3] >= 5 || AVGetBE16(d) != 12)
        return -50;
    PFRect rect{int16_t(AVGetBE16(d + 4)), int16_t(AVGetBE16(d + 6)), int16_t(AVGetBE16(d + 8)),
                int16_t(AVGetBE16(d + 10))};
    if (rect.width < 0 || rect.height < 0)
        return -50;
    std::unique_ptr<AVCapture> s = std::make_unique<AVCapture>((d[2] & 1) ? 5 : 1);
    sessionShell(s.get());
    s->recording = false;
    s->fromFile = true;
    s->hasVideo = true;
    s->drawCursor = d[2] & 2;
    s->captureRect = rect;
    s->screen->displayCount = d[3];
    AVCaptureStore *store = nullptr;
    AVCaptureStoreICMDataProc::Create(&store, data, size, proc);
    s->store.reset(store);
    int32_t st = s->SetupVideo(nullptr, nullptr, nullptr, 0, 0, {rect.x, rect.y}, {rect.width, rect.height});
    if (st != 0)
        return st;
    *out = s.release();
    return 0;
}

void AVCapture::SetDataProcSource(const uint8_t *data, uint64_t size, const AVCaptureDataProcRecord *proc)
{
    if (auto *dp = dynamic_cast<AVCaptureStoreICMDataProc *>(store.get()))
        dp->Reset(data, size, proc);
}

// ---- index and trailer ------------------------------------------------------------------------

int32_t AVCapture::ResetIndexForReading()
{
    if (!index)
        return 0;
    std::unique_ptr<AVCaptureIndex> fresh(new (std::nothrow) AVCaptureIndex);
    if (!fresh)
        return -108;
    fresh->InitForReading(index->CopyData());
    index = std::move(fresh);
    return 0;
}

bool AVCapture::NextIndexEntry(AVCaptureIndexEntry *entry)
{
    return index ? index->NextEntry(entry, store.get()) : false;
}

int32_t AVCapture::SaveTrailer()
{
    if (recording || fromFile || !store || store->IsTemporary())
        return -50;
    QByteArray indexData = index ? index->CopyData() : QByteArray();
    AVCaptureTrailer t;
    t.hasAudio = audio.hasAudio;
    t.audio = audio.description;
    t.audioFrames = audio.framesDelivered;
    t.audioBytes = audio.bytesDelivered;
    t.hasVideo = hasVideo;
    t.rect = captureRect;
    t.frameRate = frameRate;
    t.keyInterval = keyInterval;
    t.codedBytes = codedBytes;
    t.rawBytes = rawBytes;
    t.totalFrameTime = frameTimeMicros;
    t.framesCaptured = framesCaptured;
    t.indexLength = uint32_t(indexData.size());
    t.userLength = uint32_t(userData.size());
    t.displayCount = uint16_t(screen ? screen->displayCount : 0);
    t.changedAreas = flags & AVCaptureDisplay::kOptRegion;
    t.customStreams = streamCount;
    std::vector<uint8_t> buf;
    try {
        buf.resize(t.PaddedLength() + AVCaptureTrailer::kSize);
    } catch (...) {
        return -108;
    }
    memcpy(buf.data(), indexData.constData(), size_t(indexData.size()));
    memcpy(buf.data() + indexData.size(), userData.constData(), size_t(userData.size()));
    t.Encode(buf.data() + buf.size() - AVCaptureTrailer::kSize);
    int32_t st = store->Append(buf.data(), uint32_t(buf.size()));
    if (st == 0)
        fromFile = true;
    return st;
}

// ---- screen set-up ----------------------------------------------------------------------------

namespace {

// Frame memory: room for every display's widened rows, two buffers unless one shot.
int32_t allocateFrameMemory(AVCapture *s, AVCaptureScreen *sc)
{
    const uint32_t width = uint32_t(std::max<int>(s->captureRect.width, 0));
    const uint32_t height = uint32_t(std::max<int>(s->captureRect.height, 0));
    sc->rowBytes = (width * 4 + 31) / 32 * 32 + 128;
    sc->bufferSize = size_t(sc->rowBytes) * height;
    const size_t buffers = oneShot(s) ? 1 : 2;
    // Rectangles come from files too; no screen needs more than this.
    if (sc->bufferSize * buffers > (size_t(1) << 30))
        return -108;
    sc->memory = static_cast<uint8_t *>(calloc(std::max<size_t>(sc->bufferSize * buffers, 1), 1));
    if (!sc->memory)
        return -108;
    if (!(s->flags & AVCapture::kFlagUnwired) && !oneShot(s))
        sc->wired = mlock(sc->memory, sc->bufferSize * buffers) == 0; // a refusal is not fatal
    return 0;
}

// The displays to record, and in region mode the screen-refresh reports that mark what changed;
// false without a display server or displays.
bool watchDisplays(AVCapture *s, AVCaptureScreen *sc, std::vector<uint32_t> *displays)
{
    sc->x = plat::x11::Connection::shared();
    if (!sc->x)
        return false;
    *displays = sc->x->activeDisplays();
    if (displays->empty())
        return false;
    sc->displayCount = uint32_t(displays->size());
    if (regionMode(s))
        sc->refreshToken = sc->x->addRefreshObserver([s](const int16_t *r, int n) {
            std::vector<PFRect> rects(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                rects[static_cast<size_t>(i)] = {r[4 * i], r[4 * i + 1], r[4 * i + 2], r[4 * i + 3]};
            s->AddChangedRects(uint32_t(n), rects.data());
        });
    return true;
}

} // namespace

int32_t AVCapture::SetupVideo(AVCaptureFrameTickProc frameCallback, AVCaptureFrameTickProc frameDone,
                              void *arg, float rate, uint32_t key, PFPoint origin, PFPoint size)
{
    if (!screen)
        sessionShell(this);
    AVCaptureScreen *sc = screen.get();
    if (recording) {
        frameRate = rate;
        keyInterval = key;
        captureRect = {origin.x, origin.y, size.x, size.y};
        frameTimeMicros = 0;
        framesCaptured = 0;
    }
    sc->bufferIndex = 0;
    sc->cursorSent = false;
    sc->lastSeed = 0;
    sc->prevSeed = -1;
    sc->frameCallback = frameCallback;
    sc->frameDoneCallback = frameDone;
    frameCallbackArg = arg;

    if (int32_t st = allocateFrameMemory(this, sc))
        return st;

    if (regionMode(this)) {
        sc->dirtyRegion = PFRegionCreate();
        sc->scratchRegion = PFRegionCreate();
    }

    std::vector<uint32_t> displays;
    if (recording && !watchDisplays(this, sc, &displays))
        return -50;
    if (recording && store)
        writeLayoutBegin(this);

    const uint8_t *end0 = sc->memory + sc->bufferSize;
    const uint8_t *end1 = oneShot(this) ? end0 : sc->memory + 2 * sc->bufferSize;
    for (uint32_t i = 0; i < sc->displayCount; ++i) {
        std::unique_ptr<AVCaptureDisplay> g;
        int32_t st = recording
            ? AVCaptureDisplay::CreateLive(&g, displays[i], uint16_t(i), sc->stats, &sc->dirtyRegion,
                                           store.get(), index.get(), &sc->cursorPointValid,
                                           &sc->options)
            : AVCaptureDisplay::CreateForPlayback(&g, uint16_t(i), sc->stats, &sc->dirtyRegion,
                                                  store.get(), &sc->options);
        if (st != 0)
            return st;
        g->SetBufferLimits(end0, end1);
        sc->grabbers.push_back(std::move(g));
    }
    layoutGrabbers(this, true, false);
    if (regionMode(this))
        for (const auto &g : sc->grabbers)
            g->SyncBuffers(sc->bufferIndex);
    sc->bufferIndex ^= 1;
    if (recording && store)
        writePair(this, "bu", "bf");
    return 0;
}

// ---- recording ----------------------------------------------------------------------------------

void AVCapture::AddChangedRects(uint32_t count, const PFRect *rects)
{
    AVCaptureScreen *sc = screen.get();
    if (!sc || !sc->dirtyRegion || count == 0)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        PFRegionSetRect(sc->scratchRegion, rects[i]);
        PFRegionUnion(sc->dirtyRegion, sc->scratchRegion, sc->dirtyRegion);
    }
}

int32_t AVCapture::CaptureCursorShape(bool addToIndex)
{
    AVCaptureScreen *sc = screen.get();
    plat::x11::CursorImage img;
    if (!sc->x || !sc->x->cursorImage(&img))
        return -50;
    int w = img.width, h = img.height;
    if (h >= 2 * w)
        h = w; // a tall image (cursor and its mask) is cut to a square
    sc->cursorPixels.assign(img.pixels.begin(), img.pixels.begin() + long(w) * h);
    sc->cursorRowBytes = uint32_t(w) * 4;
    sc->cursorLength = sc->cursorRowBytes * uint32_t(h);
    sc->cursorRect = {0, 0, int16_t(w), int16_t(h)};
    sc->cursorHot = {int16_t(img.hotX), int16_t(img.hotY)};
    sc->cursorBpp = 32;
    sc->cursorComponents = 4;
    sc->cursorBpc = 8;
    if (!store)
        return 0;
    uint32_t size = round16(48 + uint64_t(sc->cursorLength));
    store->Lock();
    uint64_t position = store->Position();
    uint32_t granted = 0;
    if (uint8_t *p = store->Reserve(size, &granted)) {
        memset(p, 0, size);
        AVPutRecordHeader(p, "cd");
        AVPutBE32(p + 16, sc->cursorLength);
        AVPutBE32(p + 20, sc->cursorRowBytes);
        AVPutBE16(p + 24, uint16_t(sc->cursorRect.x));
        AVPutBE16(p + 26, uint16_t(sc->cursorRect.y));
        AVPutBE16(p + 28, uint16_t(sc->cursorRect.width));
        AVPutBE16(p + 30, uint16_t(sc->cursorRect.height));
        AVPutBE16(p + 32, uint16_t(sc->cursorHot.x));
        AVPutBE16(p + 34, uint16_t(sc->cursorHot.y));
        AVPutBE32(p + 36, sc->cursorBpp);
        AVPutBE32(p + 40, sc->cursorComponents);
        AVPutBE32(p + 44, sc->cursorBpc);
        for (size_t i = 0; i < sc->cursorPixels.size(); ++i)
            AVPutBE32(p + 48 + 4 * i, sc->cursorPixels[i]);
        store->Commit(0);
        if (index && addToIndex)
            index->AddCursor(position, size);
    }
    store->Unlock();
    return 0;
}

namespace {

// A tick of the timer: the previous frame ends here (its end record), or the first one starts
// with the audio consumer.
void beginFrame(AVCapture *s, uint64_t now)
{
    if (s->nextFrameTime == 0) {
        s->nextFrameTime = now;
        s->lastFrameKind = 1;
        if (s->audio.hasAudio && s->audioSource)
            s->audioSource->StartThread();
    } else {
        uint64_t duration = now - s->lastFrameTime;
        writeFrameEnd(s, duration);
        s->frameTimeMicros += duration;
        s->lastFrameKind = (s->keyInterval != 0 && s->framesCaptured % s->keyInterval == 0) ? 1 : 2;
    }
    s->lastFrameTime = now;
}

// Lays the grabbers out anew, in records between "bU" and "bu", and flips to the other buffer.
void relayOut(AVCapture *s, AVCaptureScreen *sc, bool changed, bool key)
{
    writeLayoutBegin(s);
    layoutGrabbers(s, changed, key);
    if (regionMode(s))
        for (const auto &g : sc->grabbers)
            g->SyncBuffers(sc->bufferIndex);
    sc->bufferIndex ^= 1;
    writePair(s, "bu", "bf");
}

// A key frame, or a display that changed, lays the grabbers out again.
void relayOutIfNeeded(AVCapture *s, AVCaptureScreen *sc)
{
    bool changed = false;
    for (const auto &g : sc->grabbers)
        changed = g->HasDisplayChanged() || changed;
    bool key = s->lastFrameKind == 1;
    if (s->store && s->index) {
        s->store->Lock();
        s->lastFramePosition = s->store->Position();
        s->store->Unlock();
    }
    if (key)
        sc->cursorSent = false;
    if (key || changed)
        relayOut(s, sc, changed, key);
}

// The cursor's shape when it changed, or when a key frame needs it again.
void sendCursorShapeIfNeeded(AVCapture *s, AVCaptureScreen *sc)
{
    int64_t seed = sc->x->cursorSerial();
    if (seed != sc->lastSeed || !sc->cursorSent) {
        s->CaptureCursorShape(sc->lastSeed != sc->prevSeed);
        sc->cursorSent = true;
        sc->prevSeed = sc->lastSeed;
        sc->lastSeed = seed;
    }
}

// Next tick: resynchronise rather than catch up, never less than 2.5 ms ahead.
void scheduleNextFrame(AVCapture *s, AVCaptureScreen *sc, uint64_t now, double interval)
{
    const uint64_t intervalMicros = uint64_t(std::llround(interval * 1e6));
    if (now - s->nextFrameTime > intervalMicros / 2)
        s->nextFrameTime = now;
    s->nextFrameTime += intervalMicros;
    uint64_t after = AVCaptureNowMicroseconds();
    if (s->nextFrameTime <= after)
        s->nextFrameTime = after + 2500;
    if (sc->timer && !s->stopped)
        sc->timer->start(int((s->nextFrameTime - after + 999) / 1000));
}

} // namespace

void AVCapture::CaptureFrame(void *)
{
    AVCaptureScreen *sc = screen.get();
    if (!sc)
        return;
    PFPoint location{0, 0};
    const bool once = oneShot(this);
    const uint8_t opts = sc->options;
    uint64_t now = AVCaptureNowMicroseconds();
    const double interval = frameRate > 0 ? 1.0 / frameRate : 1.0;
    if (!once) {
        if (sc->x)
            sc->x->dispatchEvents(); // screen-refresh reports since the last tick
        if (sc->frameCallback)
            sc->frameCallback(frameCallbackArg);
        if (cpuCount == 1 && (flags & 128))
            AVCaptureSetRoundRobinPolicy();
        now = AVCaptureNowMicroseconds();
        beginFrame(this, now);
        relayOutIfNeeded(this, sc);
        if (!(opts & AVCaptureDisplay::kOptHideCursor) && sc->x)
            sendCursorShapeIfNeeded(this, sc);
        int cx = 0, cy = 0;
        if (sc->x && sc->x->cursorLocation(&cx, &cy))
            location = {int16_t(cx), int16_t(cy)};
    }
    sc->cursorPoint = {int16_t(location.x - captureRect.x), int16_t(location.y - captureRect.y)};
    sc->cursorPointValid = 0;
    PFPoint cursorSize{sc->cursorRect.width, sc->cursorRect.height};
    for (const auto &g : sc->grabbers)
        g->Capture(sc->bufferIndex, location, sc->cursorHot, cursorSize);
    if (once)
        return;

    if (cpuCount > 1 || !(flags & 128))
        AVCaptureSetRoundRobinPolicy();
    for (const auto &g : sc->grabbers)
        g->WriteFrame(sc->bufferIndex);
    AVCaptureSetRoundRobinPolicy();
    ++framesCaptured;
    sc->bufferIndex ^= 1;
    if (sc->dirtyRegion)
        PFRegionSetEmpty(sc->dirtyRegion);
    writePair(this, "bf", "fd");
    syncStats(this);
    scheduleNextFrame(this, sc, now, interval);
    if (sc->frameDoneCallback)
        sc->frameDoneCallback(frameCallbackArg);
}

void AVCapture::SetCaptureOrigin(float x, float y, float, float)
{
    AVCaptureScreen *sc = screen.get();
    if (!recording || !hasVideo || !sc)
        return;
    int dx = int(x) - captureRect.x, dy = int(y) - captureRect.y;
    if (dx == 0 && dy == 0)
        return;
    captureRect = PFRectOffset(captureRect, dx, dy);
    relayOut(this, sc, false, false);
}

// ---- custom streams ---------------------------------------------------------------------------

namespace {

void writeStreamRecord(AVCapture *s, const char *kind, uint16_t number, uint32_t type, uint64_t time,
                       const void *payload, uint32_t length, int indexKind)
{
    if (!s->store)
        return;
    uint32_t size = round16(32 + uint64_t(length)), granted = 0;
    s->store->Lock();
    uint64_t position = s->store->Position() + 32;
    if (uint8_t *p = s->store->Reserve(size, &granted)) {
        memset(p, 0, size);
        AVPutRecordHeader(p, kind);
        AVPutBE16(p + 6, number);
        if (kind[1] == 'd')
            AVPutBE64(p + 8, time);
        AVPutBE32(p + 16, type);
        AVPutBE32(p + 20, length);
        if (payload && length)
            memcpy(p + 32, payload, length);
        s->store->Commit(0);
        if (s->index) {
            if (indexKind == 5)
                s->index->AddStream(position, number, type, length);
            else
                s->index->AddStreamData(position, number, time, length, indexKind == 6);
        }
    }
    s->store->Unlock();
}

} // namespace

int32_t AVCapture::AddStream(uint32_t *outNumber, uint32_t type, const void *payload, uint32_t length)
{
    *outNumber = 0xFFFFFFFF;
    if (!screen)
        sessionShell(this);
    if (streamCount == 0xFFFF)
        return -108;
    Stream st;
    st.number = streamCount;
    st.type = type;
    screen->streams.push_back(std::move(st));
    writeStreamRecord(this, "Sh", streamCount, type, 0, payload, payload ? length : 0, 5);
    *outNumber = streamCount++;
    return 0;
}

int32_t AVCapture::UpdateStreamHeader(uint32_t number, const void *payload, uint32_t length)
{
    Stream *st = screen ? screen->stream(number) : nullptr;
    if (!st)
        return -50;
    writeStreamRecord(this, "Sh", uint16_t(number), st->type, 0, payload, payload ? length : 0, 5);
    return 0;
}

int32_t AVCapture::AddStreamData(uint32_t number, uint64_t time, const void *payload,
                                 uint32_t length, bool sync)
{
    Stream *st = screen ? screen->stream(number) : nullptr;
    if (!st)
        return -50;
    writeStreamRecord(this, "Sd", uint16_t(number), st->type, time, payload, payload ? length : 0,
                      sync ? 6 : 7);
    return 0;
}

// ---- playback ---------------------------------------------------------------------------------

int32_t AVCapture::SeekReader(uint64_t position)
{
    readerReady = false;
    if (!store)
        return -50;
    if (int32_t st = store->Seek(position))
        return st;
    if (screen)
        resetReader(this);
    readerReady = true;
    return 0;
}

void AVCapture::SetCursorFromRecord(const uint8_t *r, uint32_t length)
{
    AVCaptureScreen *sc = screen.get();
    sc->cursorPixels.clear();
    if (length < 48)
        return;
    uint32_t len = AVGetBE32(r + 16);
    if (len > length - 48 || len % 4)
        return;
    sc->cursorLength = len;
    sc->cursorRowBytes = AVGetBE32(r + 20);
    sc->cursorRect = {int16_t(AVGetBE16(r + 24)), int16_t(AVGetBE16(r + 26)),
                      int16_t(AVGetBE16(r + 28)), int16_t(AVGetBE16(r + 30))};
    sc->cursorHot = {int16_t(AVGetBE16(r + 32)), int16_t(AVGetBE16(r + 34))};
    sc->cursorBpp = AVGetBE32(r + 36);
    sc->cursorComponents = AVGetBE32(r + 40);
    sc->cursorBpc = AVGetBE32(r + 44);
    sc->cursorPixels.resize(len / 4);
    for (uint32_t i = 0; i < len / 4; ++i)
        sc->cursorPixels[i] = AVGetBE32(r + 48 + 4 * i);
}

void AVCapture::CompositeCursor(uint32_t *pixels, uint32_t rowBytes, PFPoint origin, PFPoint size,
                                PFPoint location)
{
    AVCaptureScreen *sc = screen.get();
    if (!sc || sc->cursorPixels.empty())
        return;
    const int w = sc->cursorRect.width, h = sc->cursorRect.height;
    const uint32_t rowWords = sc->cursorRowBytes / 4;
    // The image must hold what its size says; a damaged record draws nothing.
    if (w <= 0 || h <= 0 || rowWords < uint32_t(w) || size_t(rowWords) * (h - 1) + w > sc->cursorPixels.size())
        return;
    const int left = location.x - sc->cursorHot.x - origin.x;
    const int top = location.y - sc->cursorHot.y - origin.y;
    for (int y = 0; y < h; ++y) {
        int ty = top + y;
        if (ty < 0 || ty >= size.y)
            continue;
        auto *row = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pixels) + size_t(ty) * rowBytes);
        for (int x = 0; x < w; ++x) {
            int tx = left + x;
            if (tx < 0 || tx >= size.x)
                continue;
            uint32_t c = sc->cursorPixels[size_t(y) * rowWords + size_t(x)];
            uint32_t d = row[tx];
            if (c == 0x00FFFFFF) {
                row[tx] = 0xFF000000u | ((d ^ 0xFFFFFF) & 0xFFFFFF);
                continue;
            }
            uint32_t a = c >> 24, out = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t cc = (c >> shift) & 0xFF, dd = (d >> shift) & 0xFF;
                out |= (((cc << 8) + (256 - a) * dd) >> 8 & 0xFF) << shift;
            }
            row[tx] = out;
        }
    }
}

void AVCapture::ReleaseImage(AVCaptureBitmap *context)
{
    if (!context)
        return;
    free(context->data);
    delete context;
}

int32_t AVCapture::CopyFrameImage(AVCaptureBitmap **image, uint64_t *time)
{
    if (!hasVideo || !screen) {
        ReleaseImage(*image);
        *image = nullptr;
        return -50;
    }
    AVCaptureScreen *sc = screen.get();
    *time = recording ? AVCaptureNowMicroseconds() - lastFrameTime : nextFrameTime;
    AVCaptureBitmap *b = newBitmap(uint32_t(std::max<int>(captureRect.width, 0)),
                                   uint32_t(std::max<int>(captureRect.height, 0)), 32);
    if (!b)
        return -108;
    for (const auto &g : sc->grabbers) {
        bool separate = false;
        PFPoint loc{0, 0};
        AVCaptureImageRef img = g->CreateImage(sc->bufferIndex, &separate, &loc);
        if (!img)
            continue;
        PFRect v = g->VisibleRect();
        drawImage(b, img.get(), v.x - captureRect.x, v.y - captureRect.y);
        if (separate && drawCursor)
            CompositeCursor(reinterpret_cast<uint32_t *>(b->data), b->rowBytes,
                            {captureRect.x, captureRect.y}, {int16_t(b->width), int16_t(b->height)}, loc);
    }
    *image = b;
    return 0;
}

namespace {

// One ReadRecords call: the callbacks it delivers to and the frame image being put together.
// Each record step reads the record whose 16-byte head is at p and returns 0, or the status the
// whole reading fails with.
struct RecordReader {
    AVCapture &s;
    AVCaptureScreen *sc;
    AVCaptureAudioProc audioCallback;
    void *audioRefcon;
    AVCaptureFrameProc frameCallback;
    void *frameRefcon;
    AVCaptureStreamProc streamCallback;
    void *streamRefcon;
    bool *done;
    AVCaptureBitmap *image = nullptr; // released by the caller
    bool frameComplete = false;

    // The next size bytes of the store in one piece, or null.
    const uint8_t *need(uint32_t size)
    {
        uint32_t got = 0;
        const uint8_t *q = s.store->Reserve(size, &got);
        return q && got == size ? q : nullptr;
    }

    int32_t next()
    {
        uint32_t g = 0;
        const uint8_t *p = s.store->Reserve(16, &g);
        if (s.store->Error())
            return s.store->Error();
        if (!p || g < 16 || memcmp(p, "----", 4) != 0)
            return -7001;
        return record(p, char(p[4]), char(p[5]));
    }

    int32_t record(const uint8_t *p, char k0, char k1)
    {
        if (k0 == 'a' && k1 == 's')
            return audio();
        if (k0 == 'b' && k1 == 'U')
            return layout();
        if (k0 == 'b' && k1 == 'u') {
            s.store->Commit(16);
            if (sc) {
                for (const auto &gr : sc->grabbers)
                    gr->SyncBuffers(sc->bufferIndex);
            }
            return 0;
        }
        if (k0 == 'b' && k1 == 'f') {
            s.store->Commit(16);
            if (sc)
                sc->bufferIndex ^= 1;
            return 0;
        }
        if (k0 == 'd' && (k1 == 'u' || k1 == 'f'))
            return display(p, k1);
        if (k0 == 'c' && k1 == 'd')
            return cursor();
        if (k0 == 'f' && k1 == 'd')
            return frameImage();
        if (k0 == 'f' && k1 == 'D')
            return frameEnd(p);
        if (k0 == 'S' && (k1 == 'h' || k1 == 'd'))
            return stream(k1);
        if (k0 == 'd' && k1 == 'n') {
            s.store->Commit(16);
            s.readerReady = false;
            *done = true;
            return 0;
        }
        return -7001;
    }

    int32_t audio()
    {
        const uint8_t *h = need(32);
        if (!h)
            return -7001;
        uint32_t bytes = AVGetBE32(h + 16), frames = AVGetBE32(h + 20);
        uint64_t t = AVGetBE64(h + 8);
        uint32_t size = round16(32 + uint64_t(bytes));
        const uint8_t *rec = (uint64_t(bytes) + 32 <= 0x7FFFFFF0) ? need(size) : nullptr;
        if (!rec)
            return -7001;
        if (audioCallback)
            if (int32_t st = audioCallback(audioRefcon, rec + 32, bytes, frames, t, s.audio.description))
                return st;
        s.store->Commit(size);
        return 0;
    }

    int32_t layout()
    {
        const uint8_t *h = need(32);
        if (!h)
            return -7001;
        s.captureRect = {int16_t(AVGetBE16(h + 16)), int16_t(AVGetBE16(h + 18)),
                         int16_t(AVGetBE16(h + 20)), int16_t(AVGetBE16(h + 22))};
        s.store->Commit(32);
        // The grabbers' layout records that follow are laid out from the memory's start.
        if (sc) {
            sc->cursors[0] = sc->memory;
            sc->cursors[1] = sc->memory + sc->bufferSize;
        }
        return 0;
    }

    int32_t display(const uint8_t *p, char kind)
    {
        uint16_t n = AVGetBE16(p + 6);
        AVCaptureDisplay *gr = sc && n < sc->grabbers.size() ? sc->grabbers[n].get() : nullptr;
        if (!gr)
            return -7001;
        int32_t st;
        if (kind == 'u') {
            st = gr->ReadDisplayUpdate(sc->cursors, sc->bufferIndex);
        } else {
            st = gr->ReadFrame(sc->bufferIndex);
        }
        if (st != 0)
            return st == -1 ? -7001 : st;
        return 0;
    }

    int32_t cursor()
    {
        const uint8_t *h = need(48);
        if (!h)
            return -7001;
        uint32_t len = AVGetBE32(h + 16);
        uint32_t size = round16(48 + uint64_t(len));
        const uint8_t *rec = len <= 0x7FFFFF00 ? need(size) : nullptr;
        if (!rec)
            return -7001;
        if (sc)
            s.SetCursorFromRecord(rec, size);
        s.store->Commit(size);
        return 0;
    }

    int32_t frameImage()
    {
        s.store->Commit(16);
        if (frameCallback) {
            uint64_t t = 0;
            AVCapture::ReleaseImage(image);
            image = nullptr;
            s.CopyFrameImage(&image, &t);
        }
        return 0;
    }

    int32_t frameEnd(const uint8_t *p)
    {
        uint64_t duration = AVGetBE64(p + 8);
        s.store->Commit(16);
        s.nextFrameTime += duration;
        if (frameCallback && image) {
            int32_t st = frameCallback(frameRefcon, image, duration);
            AVCapture::ReleaseImage(image);
            image = nullptr;
            if (st)
                return st;
        }
        frameComplete = true;
        return 0;
    }

    // 'h': a stream's header (kept); 'd': one of its data records (delivered with the header).
    int32_t stream(char kind)
    {
        const uint8_t *h = need(32);
        if (!h)
            return -7001;
        uint16_t number = AVGetBE16(h + 6);
        uint64_t t = AVGetBE64(h + 8);
        uint32_t type = AVGetBE32(h + 16), len = AVGetBE32(h + 20);
        uint32_t size = round16(32 + uint64_t(len));
        const uint8_t *rec = len <= 0x7FFFFF00 ? need(size) : nullptr;
        if (!rec || !sc)
            return -7001;
        if (kind == 'h') {
            Stream *st = sc->stream(number);
            if (!st) {
                sc->streams.push_back(Stream{number, type, {}});
                st = &sc->streams.back();
                s.streamCount = uint16_t(std::max<size_t>(s.streamCount, sc->streams.size()));
            }
            st->type = type;
            st->payload.assign(rec + 32, rec + 32 + len);
        } else if (Stream *st = sc->stream(number); st && streamCallback) {
            int32_t r = streamCallback(streamRefcon, number, st->type, t, rec + 32, len,
                                       st->payload.data(), uint32_t(st->payload.size()));
            if (r)
                return r;
        }
        s.store->Commit(size);
        return 0;
    }
};

} // namespace

int32_t AVCapture::ReadRecords(AVCaptureAudioProc audioCallback, void *audioRefcon,
                               AVCaptureFrameProc frameCallback, void *frameRefcon,
                               AVCaptureStreamProc streamCallback, void *streamRefcon, bool *done)
{
    AVCaptureScreen *sc = screen.get();
    if (!store)
        return -50;
    if (!readerReady) {
        *done = false;
        if (int32_t st = store->Seek(0)) {
            *done = true;
            return st;
        }
        if (sc)
            resetReader(this);
        readerReady = true;
    }
    RecordReader reader{*this, sc, audioCallback, audioRefcon, frameCallback, frameRefcon,
                        streamCallback, streamRefcon, done};
    int32_t status = 0;
    while (!*done && !reader.frameComplete) {
        if (int32_t st = reader.next()) {
            status = st;
            readerReady = false;
            *done = true;
        }
    }
    ReleaseImage(reader.image);
    return status;
}

int32_t AVCapture::ReadAll(AVCaptureAudioProc audioCallback, void *audioRefcon,
                           AVCaptureFrameProc frameCallback, void *frameRefcon,
                           AVCaptureStreamProc streamCallback, void *streamRefcon)
{
    bool done = false;
    int32_t st = 0;
    while (!done && st == 0)
        st = ReadRecords(audioCallback, audioRefcon, frameCallback, frameRefcon, streamCallback,
                         streamRefcon, &done);
    return st;
}

void AVCapture::GetDescription(uint8_t d[12]) const
{
    memset(d, 0, 12);
    AVPutBE16(d, 12);
    d[2] = uint8_t((regionMode(this) ? 1 : 0) | (drawCursor ? 2 : 0));
    d[3] = uint8_t(screen ? screen->displayCount : 0);
    AVPutBE16(d + 4, uint16_t(captureRect.x));
    AVPutBE16(d + 6, uint16_t(captureRect.y));
    AVPutBE16(d + 8, uint16_t(captureRect.width));
    AVPutBE16(d + 10, uint16_t(captureRect.height));
}

// ---- screenshots ------------------------------------------------------------------------------

namespace {

AVCaptureBitmap *screenshot(AVCaptureBitmap *target, int depth, float x, float y, float w, float h)
{
    if (!(w > 0 && h > 0 && w < 32768 && h < 32768))
        return nullptr;
    std::unique_ptr<AVCapture> s = std::make_unique<SessionOf>(int32_t(0x80000020));
    sessionShell(s.get());
    s->hasVideo = true;
    if (s->SetupVideo(nullptr, nullptr, nullptr, 1, 0, {int16_t(x), int16_t(y)},
                      {int16_t(w), int16_t(h)}) != 0)
        return nullptr;
    s->CaptureFrame(nullptr);
    if (!target)
        target = newBitmap(uint32_t(w), uint32_t(h), depth == 16 ? 16 : 32);
    if (target)
        for (const auto &g : s->screen->grabbers) {
            AVCaptureImageRef img = g->CreateImage(s->screen->bufferIndex, nullptr, nullptr);
            if (!img)
                continue;
            PFRect v = g->VisibleRect();
            drawImage(target, img.get(), v.x - s->captureRect.x, v.y - s->captureRect.y);
        }
    s->recording = false; // nothing to close: no store
    return target;
}

} // namespace

AVCaptureBitmap *AVCapture::DrawScreen(AVCaptureBitmap *context, float x, float y, float width, float height)
{
    if (!context)
        return nullptr;
    screenshot(context, int(context->bitsPerPixel), x, y, width, height);
    return (context->width == uint32_t(width) && context->height == uint32_t(height)) ? context : nullptr;
}

AVCaptureBitmap *AVCapture::CreateScreenImage(float x, float y, float width, float height, int depth)
{
    return screenshot(nullptr, depth == 8 ? 32 : depth, x, y, width, height);
}
