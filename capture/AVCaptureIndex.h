#pragma once
// The capture index: one compact entry per record of a capture (audio chunk, frame, cursor shape,
// custom-stream header and datum, end mark) giving where it lies in the record store, kept in
// memory while recording and saved before the trailer of a capture file.
//
// Entries are written on the real-time producers (audio consumer, frame timer) under the store
// lock; each is a few bytes appended to an in-memory stream.
#include "CoreAudioTypes.h"
#include "FourCC.h"
#include "PFRegion.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

class AVCaptureStore;

// Decoded cursor shape (one heap block: the pixel words follow the header).
struct AVCaptureCursor {
    float x, y, width, height;
    float hotX, hotY;
    uint32_t bitsPerPixel, bitsPerComponent, components, rowBytes;
    uint32_t pixelCount;
    uint32_t *pixels; // host order, inside the same block
};

struct AVCaptureIndexEntry {
    uint32_t kind = 0;
    uint32_t streamNumber = 0;
    uint64_t position = 0;
    // Kind 0 and 6/7.
    uint64_t time = 0;
    uint32_t frames = 0;
    // Kinds 1, 2.
    uint64_t duration = 0;
    float cursorX = 0, cursorY = 0;
    uint8_t hasCursor = 0;
    // Kind 3.
    const AVCaptureCursor *cursor = nullptr;
    // Kinds 5, 6, 7.
    uint32_t streamType = 0;
    uint32_t payloadLength = 0;
    const void *payload = nullptr;
    uint32_t headerSize = 0;
    const void *header = nullptr;
};

class AVCaptureIndex {
public:
    enum Kind : uint32_t {
        kAudio = 0,
        kKeyFrame = 1,
        kFrame = 2,
        kCursor = 3,
        kEnd = 4,
        kStreamHeader = 5,
        kStreamSync = 6,
        kStreamData = 7,
    };

    AVCaptureIndex() = default;
    ~AVCaptureIndex() { Destroy(); }
    AVCaptureIndex(const AVCaptureIndex &) = delete;
    AVCaptureIndex &operator=(const AVCaptureIndex &) = delete;

    void InitForWriting();
    void InitForReading(const QByteArray &data);
    void Destroy();
    // The index data when reading, else the bytes written so far.
    QByteArray CopyData() const;

    void WriteU32(uint32_t v);
    void WriteU64(uint64_t v);
    bool ReadU32(uint32_t *v);
    bool ReadU64(uint64_t *v);
    bool ReadByte(uint8_t *v);

    void AddAudio(uint64_t position, uint64_t time, uint32_t frames);
    // cursor null: the frame carries no cursor position.
    void AddFrame(uint32_t kind, uint64_t position, uint64_t duration, const PFPoint *cursor);
    void AddCursor(uint64_t position, uint32_t size);
    void AddEnd(uint64_t position);
    void AddStream(uint64_t position, uint32_t number, uint32_t type, uint32_t length);
    void AddStreamData(uint64_t position, uint32_t number, uint64_t time, uint32_t length, bool sync);

    // False at the end of the data, on a short read or on an unknown kind.
    bool NextEntry(AVCaptureIndexEntry *entry, AVCaptureStore *store);
    const void *LookupStream(uint32_t number, uint32_t *type, uint32_t *size) const;
    const void *LoadStream(AVCaptureStore *store, uint64_t position, uint32_t size, uint32_t number,
                           uint32_t type);
    void LoadCursor(AVCaptureStore *store, uint64_t position, uint32_t size);

    const AVCaptureCursor *Cursor() const { return cursor; }

    static uint32_t CursorWord(PFPoint p);

private:
    struct Stream {
        uint32_t number;
        uint32_t type;
        void *payload;
        uint32_t size;
    };

    uint64_t lastAudioPosition = 0;
    uint64_t lastAudioTime = 0;
    uint64_t lastFramePosition = 0;
    AVCaptureCursor *cursor = nullptr;
    QByteArray data;
    bool reading = false;
    size_t readPos = 0;
    std::vector<uint8_t> writeStream;
    std::vector<Stream> streams;
};

// The 144-byte trailer at the end of a capture file (all fields big-endian in the file).
struct AVCaptureTrailer {
    static constexpr uint32_t kSize = 144;
    static constexpr uint32_t kSignature = plat::fourcc("xcpt");

    bool hasAudio = false;
    AudioStreamBasicDescription audio{};
    uint64_t audioFrames = 0, audioBytes = 0;
    bool hasVideo = false;
    PFRect rect{};
    float frameRate = 0;
    uint32_t keyInterval = 0;
    uint64_t codedBytes = 0, rawBytes = 0, totalFrameTime = 0, framesCaptured = 0;
    uint32_t indexLength = 0, userLength = 0;
    uint16_t displayCount = 0;
    bool changedAreas = false;
    uint16_t customStreams = 0;
    uint16_t version = 2;

    void Encode(uint8_t out[kSize]) const;
    // False unless the signature is 'xcpt', the version 2 or 3 and the capture has video.
    bool Decode(const uint8_t in[kSize]);
    // Index data + user data + padding to a multiple of 16.
    uint64_t PaddedLength() const { return (uint64_t(indexLength) + userLength + 15) / 16 * 16; }
};

// Big-endian helpers of the record formats.
inline void AVPutBE16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void AVPutBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void AVPutBE64(uint8_t *p, uint64_t v)
{
    AVPutBE32(p, uint32_t(v >> 32));
    AVPutBE32(p + 4, uint32_t(v));
}
inline uint16_t AVGetBE16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t AVGetBE32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t AVGetBE64(const uint8_t *p) { return (uint64_t(AVGetBE32(p)) << 32) | AVGetBE32(p + 4); }
// The record header: "----", the two-character kind, zero bytes up to `zeroTo`.
inline void AVPutRecordHeader(uint8_t *p, const char kind[3], uint32_t zeroTo = 16)
{
    p[0] = p[1] = p[2] = p[3] = 0x2D;
    p[4] = uint8_t(kind[0]);
    p[5] = uint8_t(kind[1]);
    for (uint32_t i = 6; i < zeroTo; ++i)
        p[i] = 0;
}
