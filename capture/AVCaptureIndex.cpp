/*
 * Encodes and decodes the compact index of a capture store, and the fixed-layout trailer that
 * describes a recording. Writing appends a kind byte and variable-length big-endian numbers to a
 * byte stream; reading walks the bytes in the same order and rebuilds each entry. Audio and frame
 * entries hold positions as differences from the previous entry of their sort, so reading must
 * begin at the first entry and skip none, while other kinds hold absolute positions. Stream header
 * entries also fill a table that later stream data entries look up by number.
 */
#include "AVCaptureIndex.h"

#include "AVCaptureStore.h"

#include <cstdlib>
#include <cstring>

namespace {

// Payloads and cursor records read back from a file are capped: the store is outside input.
constexpr uint32_t kMaxLoad = 64u << 20;

// Copying the bytes keeps the exact bit pattern without breaking the aliasing rules: 0x3F800000
// becomes 1.0.
float fromBits(uint32_t v)
{
    float f;
    memcpy(&f, &v, 4);
    return f;
}
uint32_t toBits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}
double fromBits64(uint64_t v)
{
    double d;
    memcpy(&d, &v, 8);
    return d;
}
uint64_t toBits64(double d)
{
    uint64_t v;
    memcpy(&v, &d, 8);
    return v;
}

// Covers -8192 to 8191: 0x1FFF stays 8191, 0x2000 becomes -8192 and 0x3FFF becomes -1. Higher bits
// are masked off, so callers may pass a word that still has other fields above.
int16_t signExtend14(uint32_t v)
{
    v &= 0x3FFF;
    return int16_t(v & 0x2000 ? int32_t(v) - 0x4000 : int32_t(v));
}

} // namespace

void AVCaptureIndex::InitForWriting()
{
    // Clearing first also zeroes the bases for the differences, which the reader will likewise
    // start from.
    Destroy();
    reading = false;
    writeStream.reserve(4096);
}

void AVCaptureIndex::InitForReading(const QByteArray &bytes)
{
    Destroy();
    data = bytes;
    reading = true;
    readPos = 0;
}

// Frees the stream payloads and the cursor, so pointers handed out earlier in entries are no
// longer valid after this call.
void AVCaptureIndex::Destroy()
{
    for (Stream &s : streams)
        free(s.payload);
    streams.clear();
    free(cursor);
    cursor = nullptr;
    data.clear();
    writeStream.clear();
    readPos = 0;
    lastAudioPosition = lastAudioTime = lastFramePosition = 0;
}

QByteArray AVCaptureIndex::CopyData() const
{
    if (reading)
        return data;
    return QByteArray(reinterpret_cast<const char *>(writeStream.data()), int(writeStream.size()));
}

// The top two bits of the first byte give the length: 00 for two bytes, 01 for three, 10 for four
// and 11 for five. For example, 0x1234 is written as 12 34, and 0x4000 as 40 40 00.
void AVCaptureIndex::WriteU32(uint32_t v)
{
    uint8_t b[5];
    size_t n;
    if (v < 0x4000) {
        b[0] = uint8_t(v >> 8);
        b[1] = uint8_t(v);
        n = 2;
    } else if (v < 0x400000) {
        b[0] = uint8_t(0x40 | (v >> 16));
        b[1] = uint8_t(v >> 8);
        b[2] = uint8_t(v);
        n = 3;
    } else if (v < 0x40000000) {
        // The value is below 2^30 here, so its top two bits are free to hold the prefix.
        AVPutBE32(b, v | 0x80000000u);
        n = 4;
    } else {
        // This first byte carries no value bits; the full 32-bit number follows it.
        b[0] = 0xC0;
        AVPutBE32(b + 1, v);
        n = 5;
    }
    writeStream.insert(writeStream.end(), b, b + n);
}

// Works like the 32-bit form but with a three-bit prefix. For example, 100 is written as 00 64,
// and 0x2000 no longer fits 13 bits, so it becomes 20 20 00.
void AVCaptureIndex::WriteU64(uint64_t v)
{
    uint8_t b[9];
    size_t n;
    if (v >= (1ull << 61)) {
        b[0] = 0xE0;
        AVPutBE64(b + 1, v);
        n = 9;
    } else {
        // Forms of 2 to 8 bytes: prefix k in the top three bits, 5 + 8 (n - 1) value bits.
        n = 2;
        // Finds the shortest form that holds the value: two bytes carry 13 bits, three carry 21,
        // and so on up to 61 bits in eight.
        while (n < 8 && v >= (1ull << (5 + 8 * (n - 1))))
            ++n;
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t(v >> (8 * (n - 1 - i)));
        b[0] = uint8_t((b[0] & 0x1F) | ((n - 2) << 5));
    }
    writeStream.insert(writeStream.end(), b, b + n);
}

bool AVCaptureIndex::ReadByte(uint8_t *v)
{
    if (readPos >= size_t(data.size()))
        return false;
    *v = uint8_t(data[qsizetype(readPos++)]);
    return true;
}

// Undoes WriteU32: for 40 40 00 the prefix asks for two more bytes and the result is 0x4000. On
// failure the output is left alone, but the first byte may already be consumed, so the caller
// cannot retry from the same place.
bool AVCaptureIndex::ReadU32(uint32_t *v)
{
    uint8_t first;
    if (!ReadByte(&first))
        return false;
    size_t more = (first >> 6) == 3 ? 4 : (first >> 6) + 1;
    // The read position never passes the size after ReadByte, so this subtraction cannot wrap.
    if (size_t(data.size()) - readPos < more)
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.constData()) + readPos;
    uint32_t value = (first >> 6) == 3 ? 0 : (first & 0x3F);
    for (size_t i = 0; i < more; ++i)
        value = (value << 8) | p[i];
    readPos += more;
    *v = value;
    return true;
}

bool AVCaptureIndex::ReadU64(uint64_t *v)
{
    uint8_t first;
    if (!ReadByte(&first))
        return false;
    size_t form = first >> 5;
    // Forms 0 to 6 need one more byte than their number, and form 7 is followed by a full
    // eight-byte value.
    size_t more = form == 7 ? 8 : form + 1;
    if (size_t(data.size()) - readPos < more)
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data.constData()) + readPos;
    uint64_t value = form == 7 ? 0 : (first & 0x1F);
    for (size_t i = 0; i < more; ++i)
        value = (value << 8) | p[i];
    readPos += more;
    *v = value;
    return true;
}

// The two low bits are set so that a cursor at (0, 0) still differs from 0, which means no cursor.
// The x value takes bits 2 to 15 and y bits 16 to 29: (10, 20) gives 0x0014002B.
uint32_t AVCaptureIndex::CursorWord(PFPoint p)
{
    return 3u | ((uint32_t(uint16_t(p.x)) & 0x3FFF) << 2) | ((uint32_t(uint16_t(p.y)) & 0x3FFF) << 16);
}

// Positions must be multiples of 16 and must not go down, because the division drops any
// remainder. Audio at 32 and then at 4128 is stored as 2 and then 256.
void AVCaptureIndex::AddAudio(uint64_t position, uint64_t time, uint32_t frames)
{
    writeStream.push_back(kAudio);
    WriteU64((position - lastAudioPosition) / 16);
    WriteU64(time - lastAudioTime);
    WriteU32(frames);
    lastAudioPosition = position;
    lastAudioTime = time;
}

// Frames keep a position base of their own, so they can be mixed freely with audio entries. The
// duration is stored as it is, not as a difference.
void AVCaptureIndex::AddFrame(uint32_t kind, uint64_t position, uint64_t duration,
                              const PFPoint *cursorPoint)
{
    writeStream.push_back(uint8_t(kind));
    WriteU64((position - lastFramePosition) / 16);
    WriteU64(duration);
    WriteU32(cursorPoint ? CursorWord(*cursorPoint) : 0);
    lastFramePosition = position;
}

void AVCaptureIndex::AddCursor(uint64_t position, uint32_t size)
{
    writeStream.push_back(kCursor);
    WriteU64(position / 16);
    WriteU32(size);
}

void AVCaptureIndex::AddEnd(uint64_t position)
{
    writeStream.push_back(kEnd);
    WriteU64(position / 16);
}

void AVCaptureIndex::AddStream(uint64_t position, uint32_t number, uint32_t type, uint32_t length)
{
    writeStream.push_back(kStreamHeader);
    WriteU64(position / 16);
    WriteU32(number);
    WriteU32(type);
    WriteU32(length);
}

void AVCaptureIndex::AddStreamData(uint64_t position, uint32_t number, uint64_t time,
                                   uint32_t length, bool sync)
{
    // The sync flag takes no field of its own; it is carried by the choice of kind byte.
    writeStream.push_back(sync ? kStreamSync : kStreamData);
    WriteU64(position / 16);
    WriteU32(number);
    WriteU64(time);
    WriteU32(length);
}

// Returns false both at the end of the data and on an unknown kind or a cut-off entry. Without a
// store the entry still gets its positions and sizes, but no payload or cursor is loaded.
bool AVCaptureIndex::NextEntry(AVCaptureIndexEntry *e, AVCaptureStore *store)
{
    uint8_t kind;
    if (!ReadByte(&kind) || kind > 7)
        return false;
    *e = AVCaptureIndexEntry{};
    e->kind = kind;
    uint64_t a;
    uint32_t b, c, d;
    switch (kind) {
    case kAudio:
        if (!ReadU64(&a))
            return false;
        // Positions were divided by 16 when written, so the difference is scaled back before it is
        // added to the running base.
        lastAudioPosition += 16 * a;
        if (!ReadU64(&a) || !ReadU32(&b))
            return false;
        lastAudioTime += a;
        e->position = lastAudioPosition;
        e->time = lastAudioTime;
        e->frames = b;
        return true;
    case kKeyFrame:
    case kFrame:
        if (!ReadU64(&a))
            return false;
        lastFramePosition += 16 * a;
        e->position = lastFramePosition;
        if (!ReadU64(&e->duration) || !ReadU32(&b))
            return false;
        if (b) {
            e->hasCursor = 1;
            // The shifted word still has the y bits above x; the helper masks them away before
            // extending the sign.
            e->cursorX = signExtend14(b >> 2);
            e->cursorY = signExtend14(b >> 16);
        }
        return true;
    case kCursor:
        if (!ReadU64(&a) || !ReadU32(&b))
            return false;
        e->position = 16 * a;
        if (store)
            LoadCursor(store, e->position, b);
        // The index keeps ownership, and the pointer lasts until another cursor is loaded or the
        // index is destroyed. If loading failed, this is still the previous cursor, or null.
        e->cursor = cursor;
        return true;
    case kEnd:
        if (!ReadU64(&a))
            return false;
        e->position = 16 * a;
        return true;
    case kStreamHeader:
        if (!ReadU64(&a) || !ReadU32(&b) || !ReadU32(&c) || !ReadU32(&d))
            return false;
        e->position = 16 * a;
        e->streamNumber = b;
        e->streamType = c;
        e->payloadLength = d;
        e->payload = store ? LoadStream(store, e->position, d, b, c) : nullptr;
        return true;
    default: // 6, 7
        if (!ReadU64(&a) || !ReadU32(&b) || !ReadU64(&e->time) || !ReadU32(&d))
            return false;
        e->position = 16 * a;
        e->streamNumber = b;
        e->payloadLength = d;
        // The header is found only if an earlier header entry for this number was read with a
        // store; otherwise it is null, with size 0 and type 0xFFFFFFFF.
        e->header = LookupStream(b, &e->streamType, &e->headerSize);
        return true;
    }
}

const void *AVCaptureIndex::LookupStream(uint32_t number, uint32_t *type, uint32_t *size) const
{
    for (const Stream &s : streams)
        if (s.number == number) {
            *type = s.type;
            *size = s.size;
            return s.payload;
        }
    *type = uint32_t(-1);
    *size = 0;
    return nullptr;
}

// Keeps one payload buffer for each stream number. A repeated header reuses and resizes it, which
// may move it, so earlier payload pointers must not be kept across this call.
const void *AVCaptureIndex::LoadStream(AVCaptureStore *store, uint64_t position, uint32_t size,
                                       uint32_t number, uint32_t type)
{
    if (size > kMaxLoad)
        return nullptr;
    Stream *s = nullptr;
    for (Stream &x : streams)
        if (x.number == number)
            s = &x;
    if (!s) {
        streams.push_back({number, type, nullptr, 0});
        // Taken after the insertion, since growing the vector may move its elements.
        s = &streams.back();
    }
    // At least one byte is requested so that an empty payload still gives a non-null pointer. If
    // this fails, the old buffer stays owned by the entry.
    void *p = realloc(s->payload, size ? size : 1);
    if (!p)
        return nullptr;
    s->payload = p;
    s->type = type;
    uint32_t got = store->ReadAt(p, size, position);
    // A short read is filled up with zeros, so no uninitialised bytes reach the caller.
    if (got < size)
        memset(static_cast<uint8_t *>(p) + got, 0, size - got);
    s->size = size;
    return p;
}

// Parses a 48-byte big-endian header followed by 32-bit pixels. Every check comes before the old
// cursor is freed, so a bad record leaves the current one in place.
void AVCaptureIndex::LoadCursor(AVCaptureStore *store, uint64_t position, uint32_t size)
{
    if (size < 48 || size > kMaxLoad)
        return;
    std::vector<uint8_t> rec(size);
    if (store->ReadAt(rec.data(), size, position) < size)
        return;
    uint32_t len = AVGetBE32(&rec[16]);
    // The pixel bytes must fit behind the header and form whole words: 4096 bytes make 1024 words
    // and need a record of at least 4144 bytes.
    if (len > size - 48 || len % 4)
        return;
    uint32_t words = len / 4;
    // The pixels share one allocation with the structure and start right after it, so a single
    // free releases both.
    auto *c = static_cast<AVCaptureCursor *>(malloc(sizeof(AVCaptureCursor) + size_t(words) * 4));
    if (!c)
        return;
    c->x = int16_t(AVGetBE16(&rec[24]));
    c->y = int16_t(AVGetBE16(&rec[26]));
    c->width = int16_t(AVGetBE16(&rec[28]));
    c->height = int16_t(AVGetBE16(&rec[30]));
    c->hotX = int16_t(AVGetBE16(&rec[32]));
    c->hotY = int16_t(AVGetBE16(&rec[34]));
    c->bitsPerPixel = AVGetBE32(&rec[36]);
    c->bitsPerComponent = AVGetBE32(&rec[44]);
    c->components = AVGetBE32(&rec[40]);
    c->rowBytes = AVGetBE32(&rec[20]);
    c->pixelCount = words;
    c->pixels = reinterpret_cast<uint32_t *>(c + 1);
    for (uint32_t i = 0; i < words; ++i)
        c->pixels[i] = AVGetBE32(&rec[48 + 4 * i]);
    free(cursor);
    cursor = c;
}

// ---- trailer ----------------------------------------------------------------------------------

void AVCaptureTrailer::Encode(uint8_t o[kSize]) const
{
    // Zeroing first gives the gaps between fields a fixed value, so equal trailers encode to equal
    // bytes.
    memset(o, 0, kSize);
    o[0] = hasAudio ? 1 : 0;
    AVPutBE64(o + 8, toBits64(audio.mSampleRate));
    AVPutBE32(o + 16, audio.mFormatID);
    AVPutBE32(o + 20, audio.mFormatFlags);
    AVPutBE32(o + 24, audio.mBytesPerPacket);
    AVPutBE32(o + 28, audio.mFramesPerPacket);
    AVPutBE32(o + 32, audio.mBytesPerFrame);
    AVPutBE32(o + 36, audio.mChannelsPerFrame);
    AVPutBE32(o + 40, audio.mBitsPerChannel);
    AVPutBE64(o + 48, audioFrames);
    AVPutBE64(o + 56, audioBytes);
    o[64] = hasVideo ? 1 : 0;
    AVPutBE16(o + 66, uint16_t(rect.x));
    AVPutBE16(o + 68, uint16_t(rect.y));
    AVPutBE16(o + 70, uint16_t(rect.width));
    AVPutBE16(o + 72, uint16_t(rect.height));
    AVPutBE32(o + 76, toBits(frameRate));
    AVPutBE32(o + 80, keyInterval);
    AVPutBE64(o + 88, codedBytes);
    AVPutBE64(o + 96, rawBytes);
    AVPutBE64(o + 104, totalFrameTime);
    AVPutBE64(o + 112, framesCaptured);
    AVPutBE32(o + 120, indexLength);
    AVPutBE32(o + 124, userLength);
    AVPutBE16(o + 128, displayCount);
    o[130] = changedAreas ? 1 : 0;
    AVPutBE16(o + 132, customStreams);
    // Version 3 is used only when there are custom streams. The number is written twice, and
    // Decode reads the first.
    uint16_t v = customStreams ? 3 : 2;
    AVPutBE16(o + 134, v);
    AVPutBE16(o + 136, v);
    AVPutBE32(o + 140, kSignature);
}

// The signature is checked before any field is changed. A version other than 2 or 3, or a trailer
// without video, is refused too.
bool AVCaptureTrailer::Decode(const uint8_t o[kSize])
{
    if (AVGetBE32(o + 140) != kSignature)
        return false;
    version = AVGetBE16(o + 134);
    if ((version != 2 && version != 3) || o[64] == 0)
        return false;
    hasAudio = o[0] != 0;
    audio.mSampleRate = fromBits64(AVGetBE64(o + 8));
    audio.mFormatID = AVGetBE32(o + 16);
    audio.mFormatFlags = AVGetBE32(o + 20);
    audio.mBytesPerPacket = AVGetBE32(o + 24);
    audio.mFramesPerPacket = AVGetBE32(o + 28);
    audio.mBytesPerFrame = AVGetBE32(o + 32);
    audio.mChannelsPerFrame = AVGetBE32(o + 36);
    audio.mBitsPerChannel = AVGetBE32(o + 40);
    audioFrames = AVGetBE64(o + 48);
    audioBytes = AVGetBE64(o + 56);
    hasVideo = true;
    // The 16-bit values are read as signed, so 0xFFF6 becomes -10 and a display left of or above
    // the origin can be described.
    rect = {int16_t(AVGetBE16(o + 66)), int16_t(AVGetBE16(o + 68)), int16_t(AVGetBE16(o + 70)),
            int16_t(AVGetBE16(o + 72))};
    frameRate = fromBits(AVGetBE32(o + 76));
    keyInterval = AVGetBE32(o + 80);
    codedBytes = AVGetBE64(o + 88);
    rawBytes = AVGetBE64(o + 96);
    totalFrameTime = AVGetBE64(o + 104);
    framesCaptured = AVGetBE64(o + 112);
    indexLength = AVGetBE32(o + 120);
    userLength = AVGetBE32(o + 124);
    displayCount = AVGetBE16(o + 128);
    changedAreas = o[130] != 0;
    customStreams = AVGetBE16(o + 132);
    return true;
}
