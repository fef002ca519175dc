/*
 * Exercises the capture stores and the index that describes their contents. A store is filled by
 * repeated Lock, Reserve, Commit and Unlock; Seek then ends the writing, after which the data can
 * be read back and, in stores that are kept, a trailer appended. A byte pattern computed from the
 * position shows lost, repeated or misplaced data. The index tests write integers and entries,
 * read them back in the same order and let the reader fetch stream headers and cursor images from
 * a store. The trailer test covers the fixed block that holds the capture's settings.
 */
#include "AVCaptureIndex.h"
#include "AVCaptureStore.h"
#include "FourCC.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string scratchPath(const char *name)
{
    return (plat::test::scratchDir() + "/" + name).toStdString();
}

// The product alone repeats after 256 bytes; the shifted position changes the value from one
// 512-byte block to the next. Position 0 gives 0 and position 512 gives 1, so data displaced by
// one such block is noticed.
uint8_t patternByte(uint64_t pos) { return uint8_t((pos * 131) ^ (pos >> 9)); }

// Writes `total` pattern bytes in random-sized records (some with spare bytes handed back).
void writePattern(AVCaptureStore *s, uint64_t total, std::mt19937 &rng)
{
    uint64_t pos = 0;
    while (pos < total) {
        uint32_t want = std::uniform_int_distribution<uint32_t>(1, 70000)(rng);
        uint32_t use = uint32_t(std::min<uint64_t>(want, total - pos));
        uint32_t granted = 0;
        s->Lock();
        uint8_t *p = s->Reserve(want, &granted);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(granted, want);
        for (uint32_t i = 0; i < use; ++i)
            p[i] = patternByte(pos + i);
        // While writing, Commit takes the number of reserved bytes to hand back, not the number
        // used. For a total of 1000 and a first request of 70000, 69000 go back and Position()
        // becomes 1000. Lock is held from Reserve to here, as p is filled in between.
        s->Commit(want - use);
        s->Unlock();
        pos += use;
        ASSERT_EQ(s->Position(), pos);
    }
}

// Reads random amounts up to total, which has to be the end of the store's data; the caller must
// already have positioned the store at from. Here Commit takes the number of bytes consumed. It
// may be less than granted, even 0, and the next Reserve then has to show the rest again.
void readPattern(AVCaptureStore *s, uint64_t from, uint64_t total, std::mt19937 &rng)
{
    uint64_t pos = from;
    while (pos < total) {
        uint32_t want = std::uniform_int_distribution<uint32_t>(1, 90000)(rng);
        uint32_t granted = 0;
        const uint8_t *p = s->Reserve(want, &granted);
        ASSERT_EQ(granted, uint32_t(std::min<uint64_t>(want, total - pos)));
        for (uint32_t i = 0; i < granted; ++i)
            ASSERT_EQ(p[i], patternByte(pos + i)) << "at " << pos + i;
        uint32_t take = std::uniform_int_distribution<uint32_t>(0, granted)(rng);
        s->Commit(take);
        pos += take;
    }
    // Starts at 1 so that the 0 expected at the end must have been written by Reserve.
    uint32_t granted = 1;
    s->Reserve(16, &granted);
    EXPECT_EQ(granted, 0u);
}

TEST(FileStore, WrapsWritesAndReadsBackThroughTheRing)
{
    std::mt19937 rng(7);
    std::string path = scratchPath("ring.cap");
    AVCaptureStore *s = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::Create(&s, path.c_str(), 1000), 0);
    auto *fs = static_cast<AVCaptureStorePrivate *>(s);
    // Passing 1000 still gives a ring of 0x80000 bytes.
    EXPECT_EQ(fs->RingSize(), 0x80000u);
    // More than five times the ring, so the writing wraps repeatedly and ends off any round
    // boundary.
    const uint64_t total = 5 * 0x80000 + 12345;
    writePattern(s, total, rng);
    ASSERT_EQ(s->Seek(0), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // By the time Seek returns, the whole pattern is in the file and the bytes handed back are
    // not.
    EXPECT_EQ(uint64_t(st.st_size), total);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    readPattern(s, 0, total, rng);
    // Two seeks in a row read from the second position.
    ASSERT_EQ(s->Seek(100), 0);
    ASSERT_EQ(s->Seek(200), 0);
    readPattern(s, 200, total, rng);
    EXPECT_EQ(s->Seek(total + 1), -39);
    // A request the ring can never hold is refused instead of waiting forever.
    uint32_t granted = 1;
    ASSERT_EQ(s->Seek(0), 0);
    s->Reserve(0x80000, &granted);
    // The largest grant is one byte less than the ring.
    EXPECT_EQ(granted, 0x80000u - 1);
    delete s;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a file never appended to is removed";
}

// Reservations close to the ring's size keep the producer waiting for the writer; none may
// wait forever, and every byte arrives in order.
TEST(FileStore, ReservationsNearTheRingSize)
{
    std::string path = scratchPath("large.cap");
    AVCaptureStore *s = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::Create(&s, path.c_str(), 0), 0);
    uint64_t pos = 0;
    // 0x7FFFF is the largest possible grant, 0x40001 is just over half the ring, so two such
    // blocks cannot be in it together, and 1 and 4097 shift the following starts. Each block is
    // filled through one flat pointer, so Reserve has to hand out contiguous memory even where the
    // ring wraps.
    const uint32_t sizes[] = {0x7FFFF, 0x40001, 0x7F000, 4097, 0x7FFF0, 1, 0x7FFFF};
    for (int round = 0; round < 3; ++round)
        for (uint32_t size : sizes) {
            uint32_t g = 0;
            s->Lock();
            uint8_t *p = s->Reserve(size, &g);
            ASSERT_NE(p, nullptr);
            for (uint32_t i = 0; i < size; ++i)
                p[i] = patternByte(pos + i);
            s->Commit(0);
            s->Unlock();
            pos += size;
        }
    ASSERT_EQ(s->Seek(0), 0);
    std::mt19937 rng(11);
    readPattern(s, 0, pos, rng);
    delete s;
}

TEST(FileStore, AppendKeepsTheFileAndTrailerSizeBoundsTheData)
{
    std::mt19937 rng(8);
    std::string path = scratchPath("kept.cap");
    AVCaptureStore *s = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::Create(&s, path.c_str(), 0), 0);
    writePattern(s, 1000, rng);
    EXPECT_EQ(s->Append("x", 1), -50) << "append in write mode";
    ASSERT_EQ(s->Seek(0), 0);
    uint8_t trailer[16];
    memset(trailer, 0xEE, sizeof trailer);
    // Append works only after Seek has ended the writing, and it also makes the file outlive the
    // store.
    ASSERT_EQ(s->Append(trailer, sizeof trailer), 0);
    delete s;
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    // The last argument keeps 16 trailing bytes out of the data: the file has 1016, so sequential
    // reading ends at 1000. ReadAt still reaches the trailer behind that end.
    ASSERT_EQ(AVCaptureStorePrivate::OpenForReading(&s, path.c_str(), 0, 16), 0);
    readPattern(s, 0, 1000, rng);
    uint8_t tail[16];
    EXPECT_EQ(s->ReadAt(tail, 16, 1000), 16u);
    EXPECT_EQ(memcmp(tail, trailer, 16), 0);
    delete s;
    // The file is shorter than a trailer of 2000 bytes, so opening fails and s, which held the
    // deleted store, becomes null.
    EXPECT_EQ(AVCaptureStorePrivate::OpenForReading(&s, path.c_str(), 0, 2000), -39);
    EXPECT_EQ(s, nullptr);

    AVCaptureStore *t = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::CreateTemporary(&t, -32768, 0), 0);
    EXPECT_TRUE(t->IsTemporary());
    writePattern(t, 300000, rng);
    ASSERT_EQ(t->Seek(0), 0);
    readPattern(t, 0, 300000, rng);
    // A temporary store refuses a trailer even after the switch to reading.
    EXPECT_EQ(t->Append("x", 1), -50);
    delete t;
}

// Hands out the address kept behind refcon and moves it on by one chunk, so successive calls walk
// through the buffer.
int32_t feedChunks(const uint8_t **data, int32_t, void *refcon)
{
    auto *next = static_cast<const uint8_t **>(refcon);
    *data = *next;
    *next += AVCaptureStoreICMDataProc::kChunk;
    return 0;
}

TEST(DataStores, ProcedureChunksAndDataReferences)
{
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = patternByte(i);
    std::mt19937 rng(9);
    // The store gets the first chunk directly through bytes.data(), so the procedure has to start
    // with the second. rec keeps the address of next, which must therefore stay alive while the
    // store reads.
    const uint8_t *next = bytes.data() + AVCaptureStoreICMDataProc::kChunk;
    AVCaptureDataProcRecord rec{feedChunks, &next};
    AVCaptureStore *s = nullptr;
    AVCaptureStoreICMDataProc::Create(&s, bytes.data(), bytes.size(), &rec);
    readPattern(s, 0, bytes.size(), rng);
    // Without a procedure the store reads the whole buffer directly, again from position 0.
    static_cast<AVCaptureStoreICMDataProc *>(s)->Reset(bytes.data(), bytes.size(), nullptr);
    readPattern(s, 0, bytes.size(), rng);
    delete s;

    QByteArray ref = QByteArray::fromStdString(scratchPath("dataref.cap"));
    ASSERT_EQ(AVCaptureStoreDataRef::Create(&s, ref, kAVCaptureDataRefTypePath, 0, 0, true), 0);
    writePattern(s, 200000, rng);
    ASSERT_EQ(s->Seek(0), 0);
    readPattern(s, 0, 200000, rng);
    ASSERT_EQ(s->Append("tail", 4), 0);
    delete s;
    char tail[4];
    EXPECT_EQ(AVCaptureReadDataRefTail(ref, kAVCaptureDataRefTypePath, tail, 4), 0);
    EXPECT_EQ(memcmp(tail, "tail", 4), 0);
    // The file has 200004 bytes, fewer than the 1048576 asked for. tail has room for four, so the
    // refusal has to come before anything is copied.
    EXPECT_EQ(AVCaptureReadDataRefTail(ref, kAVCaptureDataRefTypePath, tail, 1 << 20), -39);
}

std::vector<uint8_t> u32(uint32_t v)
{
    AVCaptureIndex ix;
    ix.InitForWriting();
    ix.WriteU32(v);
    QByteArray d = ix.CopyData();
    return std::vector<uint8_t>(d.begin(), d.end());
}
std::vector<uint8_t> u64(uint64_t v)
{
    AVCaptureIndex ix;
    ix.InitForWriting();
    ix.WriteU64(v);
    QByteArray d = ix.CopyData();
    return std::vector<uint8_t>(d.begin(), d.end());
}

// The top bits of the first byte tell the length: two bits for WriteU32, three for WriteU64, and
// the total is that number plus 2 bytes. The rest is the value, high byte first. 16383 fits the 14
// bits of the two-byte form; 16384 needs tag 1, giving 0x40, 0x40, 0x00. With three tag bits the
// two-byte form ends at 8191.
TEST(CaptureIndex, VariableLengthIntegers)
{
    using V = std::vector<uint8_t>;
    EXPECT_EQ(u32(0), (V{0, 0}));
    EXPECT_EQ(u32(16383), (V{0x3F, 0xFF}));
    EXPECT_EQ(u32(16384), (V{0x40, 0x40, 0x00}));
    EXPECT_EQ(u32(0x40000000), (V{0xC0, 0x40, 0, 0, 0}));
    EXPECT_EQ(u64(8191), (V{0x1F, 0xFF}));
    EXPECT_EQ(u64(8192), (V{0x20, 0x20, 0x00}));
    EXPECT_EQ(u64(1ull << 32), (V{0x61, 0, 0, 0, 0}));
    EXPECT_EQ(u64(~0ull), (V{0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Every form reads back, at every boundary.
    AVCaptureIndex w;
    w.InitForWriting();
    std::vector<uint64_t> values;
    // Takes the neighbours of each power of two, where the encoded length can change. WriteU32
    // gets the same values cut to 32 bits.
    for (int bit = 0; bit < 64; ++bit)
        for (int64_t d : {-1, 0, 1})
            values.push_back((1ull << bit) + uint64_t(d));
    for (uint64_t v : values) {
        w.WriteU64(v);
        w.WriteU32(uint32_t(v));
    }
    AVCaptureIndex r;
    r.InitForReading(w.CopyData());
    for (uint64_t v : values) {
        uint64_t a;
        uint32_t b;
        ASSERT_TRUE(r.ReadU64(&a));
        ASSERT_TRUE(r.ReadU32(&b));
        EXPECT_EQ(a, v);
        EXPECT_EQ(b, uint32_t(v));
    }
    uint8_t x;
    // Nothing may be left over: each read has consumed exactly the bytes its write produced.
    EXPECT_FALSE(r.ReadByte(&x));
}

TEST(CaptureIndex, EntriesRoundTripWithStoreLookups)
{
    // A store holding one stream header payload and one cursor record.
    std::string path = scratchPath("index.cap");
    AVCaptureStore *s = nullptr;
    ASSERT_EQ(AVCaptureStorePrivate::Create(&s, path.c_str(), 0), 0);
    uint32_t g;
    s->Lock();
    // Bytes 0 to 31 hold the stream header payload, bytes 32 to 95 the cursor record. The
    // positions given to AddStream and AddCursor below refer to this layout.
    uint8_t *p = s->Reserve(32 + 64, &g);
    memset(p, 0, 96);
    memcpy(p, "payload!", 8);
    uint8_t *cd = p + 32;
    AVPutRecordHeader(cd, "cd");
    AVPutBE32(cd + 16, 8);
    AVPutBE32(cd + 20, 4);
    AVPutBE16(cd + 28, 1);
    AVPutBE16(cd + 30, 2);
    AVPutBE16(cd + 32, uint16_t(-1));
    AVPutBE32(cd + 36, 32);
    AVPutBE32(cd + 40, 4);
    AVPutBE32(cd + 44, 8);
    AVPutBE32(cd + 48, 0x11223344);
    AVPutBE32(cd + 52, 0xFF000000);
    s->Commit(0);
    s->Unlock();
    ASSERT_EQ(s->Seek(0), 0);

    AVCaptureIndex w;
    w.InitForWriting();
    PFPoint cur{-1, 5};
    // y fills the upper 16 bits and x the lower ones, so -1 becomes 0xFFFF without spilling into
    // y.
    EXPECT_EQ(AVCaptureIndex::CursorWord(cur), 0x0005FFFFu);
    w.AddAudio(4096, 1000, 512);
    w.AddFrame(1, 8192, 33333, &cur);
    w.AddAudio(4096 + 16 * 300, 1000 + 11609, 512);
    // Rounds 9000 down to 8992, a multiple of 16 like the other positions. Audio and frame
    // positions rise in the order added: 4096, 8192, 8896, 8992.
    w.AddFrame(2, 9000 / 16 * 16, 40000, nullptr);
    w.AddStream(0, 7, plat::fourcc("abcd"), 8);
    w.AddStreamData(64, 7, 5555, 3, true);
    // Stream 9 was never declared with AddStream, so its entry must come back with type -1 and no
    // header.
    w.AddStreamData(96, 9, 6666, 4, false);
    w.AddCursor(32, 64);
    w.AddEnd(1 << 20);

    AVCaptureIndex r;
    r.InitForReading(w.CopyData());
    AVCaptureIndexEntry e;
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 0u);
    EXPECT_EQ(e.position, 4096u);
    EXPECT_EQ(e.time, 1000u);
    EXPECT_EQ(e.frames, 512u);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.position, 8192u);
    EXPECT_EQ(e.duration, 33333u);
    EXPECT_EQ(e.hasCursor, 1);
    EXPECT_EQ(e.cursorX, -1.0f);
    EXPECT_EQ(e.cursorY, 5.0f);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.position, 4096u + 16 * 300);
    EXPECT_EQ(e.time, 1000u + 11609);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.position, 9000u / 16 * 16);
    EXPECT_EQ(e.hasCursor, 0);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 5u);
    ASSERT_NE(e.payload, nullptr);
    EXPECT_EQ(memcmp(e.payload, "payload!", 8), 0);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 6u);
    // Type and header size were not given to AddStreamData; the reader takes them from the
    // declaration of stream 7 it passed earlier.
    EXPECT_EQ(e.streamType, uint32_t(plat::fourcc("abcd")));
    EXPECT_EQ(e.headerSize, 8u);
    EXPECT_EQ(e.time, 5555u);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 7u);
    EXPECT_EQ(e.streamType, uint32_t(-1)) << "unknown stream";
    EXPECT_EQ(e.header, nullptr);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 3u);
    ASSERT_NE(e.cursor, nullptr);
    EXPECT_EQ(e.cursor->width, 1.0f);
    EXPECT_EQ(e.cursor->height, 2.0f);
    EXPECT_EQ(e.cursor->hotX, -1.0f);
    EXPECT_EQ(e.cursor->bitsPerComponent, 8u);
    ASSERT_EQ(e.cursor->pixelCount, 2u);
    EXPECT_EQ(e.cursor->pixels[0], 0x11223344u);
    ASSERT_TRUE(r.NextEntry(&e, s));
    EXPECT_EQ(e.kind, 4u);
    EXPECT_EQ(e.position, 1u << 20);
    EXPECT_FALSE(r.NextEntry(&e, s));
    delete s;
}

// The version at offset 134 is 2 for a plain capture and rises to 3 as soon as there is a custom
// stream. Index and user data share one padded length: 21 + 5 = 26 bytes round up to 32.
TEST(CaptureIndex, TrailerVersionFollowsCustomStreams)
{
    AVCaptureTrailer t;
    t.hasVideo = true;
    t.rect = {-5, 3, 640, 480};
    t.frameRate = 29.97f;
    t.indexLength = 21;
    t.userLength = 5;
    uint8_t b[144];
    t.Encode(b);
    EXPECT_EQ(AVGetBE16(b + 134), 2);
    EXPECT_EQ(AVGetBE16(b + 136), 2);
    EXPECT_EQ(AVGetBE32(b + 140), plat::fourcc("xcpt"));
    AVCaptureTrailer back;
    ASSERT_TRUE(back.Decode(b));
    EXPECT_EQ(back.rect, t.rect);
    EXPECT_EQ(back.frameRate, t.frameRate);
    EXPECT_EQ(back.PaddedLength(), 32u);
    t.customStreams = 1;
    t.Encode(b);
    EXPECT_EQ(AVGetBE16(b + 134), 3);
    // Clearing this byte removes the video mark, and Decode must then refuse the block although
    // its other fields are intact.
    b[64] = 0;
    EXPECT_FALSE(back.Decode(b)) << "a capture without video";
}

} // namespace
