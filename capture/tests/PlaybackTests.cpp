// Playback sessions over records in memory (no display needed): custom streams, the end record,
// damaged records and cursor compositing.
#include "AVCapture.h"
#include "AVCaptureIndex.h"
#include "AVCaptureScreen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds one record: a 32-byte header with big-endian fields, the payload from offset 32, then
// zero padding up to a multiple of 16. The five-byte "datum" needs 37 bytes and gets 48. Offset 20
// holds the unpadded size, so a reader has to round up to find the next record.
std::vector<uint8_t> record(const char *kind, uint16_t number, uint64_t time, uint32_t type,
                            const std::string &payload)
{
    std::vector<uint8_t> r((32 + payload.size() + 15) / 16 * 16, 0);
    AVPutRecordHeader(r.data(), kind);
    AVPutBE16(&r[6], number);
    AVPutBE64(&r[8], time);
    AVPutBE32(&r[16], type);
    AVPutBE32(&r[20], uint32_t(payload.size()));
    memcpy(&r[32], payload.data(), payload.size());
    return r;
}

// Collects each delivery as number:type:time:payload/header, so one string comparison covers all
// the arguments. Payload and header are taken with their explicit lengths, as neither is
// zero-terminated.
struct Streams {
    std::vector<std::string> seen;
    static int32_t proc(void *refcon, uint32_t number, uint32_t type, uint64_t time, const void *p,
                        uint32_t n, const void *h, uint32_t hn)
    {
        static_cast<Streams *>(refcon)->seen.push_back(
            std::to_string(number) + ":" + std::to_string(type) + ":" + std::to_string(time) + ":" +
            std::string(static_cast<const char *>(p), n) + "/" + std::string(static_cast<const char *>(h), hn));
        return 0;
    }
};

const uint8_t kDescription[12] = {0, 12, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(Playback, CustomStreamsAndTheEndRecord)
{
    std::vector<uint8_t> bytes;
    auto add = [&](const std::vector<uint8_t> &r) { bytes.insert(bytes.end(), r.begin(), r.end()); };
    add(record("Sd", 5, 1, 0, "lost")); // a stream not declared yet is skipped
    add(record("Sh", 0, 0, 77, "header"));
    add(record("Sd", 0, 42, 0, "datum"));
    // The end record is the 16-byte header alone, shorter than the 32 bytes the other kinds start
    // with.
    std::vector<uint8_t> dn(16, 0);
    AVPutRecordHeader(dn.data(), "dn");
    add(dn);
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::OpenDataProc(&s, bytes.data(), bytes.size(), nullptr, kDescription), 0);
    uint8_t d[12];
    s->GetDescription(d);
    EXPECT_EQ(memcmp(d, kDescription, 12), 0);
    Streams st;
    bool done = false;
    ASSERT_EQ(s->ReadRecords(nullptr, nullptr, nullptr, nullptr, Streams::proc, &st, &done), 0);
    EXPECT_TRUE(done);
    // The "Sh" record causes no delivery of its own: its type 77 and its payload arrive with the
    // datum, whose own type field is 0.
    ASSERT_EQ(st.seen.size(), 1u);
    EXPECT_EQ(st.seen[0], "0:77:42:datum/header");
    // The end makes the next read start over.
    s->SetDataProcSource(bytes.data(), bytes.size(), nullptr);
    done = false;
    ASSERT_EQ(s->ReadRecords(nullptr, nullptr, nullptr, nullptr, Streams::proc, &st, &done), 0);
    // st was not cleared, so two entries mean exactly one more delivery.
    EXPECT_EQ(st.seen.size(), 2u);
    delete s;

    // Damaged input: a record without "----", an unknown kind, a payload past the end.
    std::vector<std::vector<uint8_t>> damaged = {std::vector<uint8_t>(16, 0x41), record("zz", 0, 0, 0, ""),
                                                 record("Sh", 0, 0, 0, "x")};
    // The record is 48 bytes long. The claimed size plus the 32-byte header also passes the signed
    // 32-bit range, so a bounds check must not overflow on it.
    AVPutBE32(&damaged[2][20], 0x7FFFFFF0);
    for (auto &bad : damaged) {
        ASSERT_EQ(AVCapture::OpenDataProc(&s, bad.data(), bad.size(), nullptr, kDescription), 0);
        done = false;
        EXPECT_EQ(s->ReadRecords(nullptr, nullptr, nullptr, nullptr, Streams::proc, &st, &done), -7001);
        EXPECT_TRUE(done);
        delete s;
    }
    uint8_t five[12] = {0, 12, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    // s still holds the address of the last deleted session, so the null below proves that a
    // refused open clears it.
    EXPECT_EQ(AVCapture::OpenDataProc(&s, bytes.data(), bytes.size(), nullptr, five), -50);
    EXPECT_EQ(s, nullptr);
}

TEST(Playback, CursorCompositing)
{
    AVCapture *s = nullptr;
    ASSERT_EQ(AVCapture::OpenDataProc(&s, nullptr, 0, nullptr, kDescription), 0);
    // A 3 x 1 cursor, hot spot at its middle: invert, transparent, opaque half-grey.
    std::vector<uint8_t> cd(64, 0);
    AVPutRecordHeader(cd.data(), "cd");
    AVPutBE32(&cd[16], 12);
    AVPutBE32(&cd[20], 12);
    AVPutBE16(&cd[28], 3);
    AVPutBE16(&cd[30], 1);
    AVPutBE16(&cd[32], 1);
    AVPutBE32(&cd[48], 0x00FFFFFF);
    AVPutBE32(&cd[52], 0x00000000);
    AVPutBE32(&cd[56], 0x80404040);
    s->SetCursorFromRecord(cd.data(), uint32_t(cd.size()));
    uint32_t px[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFF123456, 0xFF000000};
    // The first cursor column is 12 - 10 - 1 = 1, so px[0] stays untouched. Over black, the last
    // pixel keeps its premultiplied 0x40 per colour and the alpha stays full.
    s->CompositeCursor(px, 16, {10, 20}, {4, 1}, {12, 20}); // hot spot at x 12: columns 1 to 3
    EXPECT_EQ(px[0], 0xFFFFFFFFu) << "left of the cursor";
    EXPECT_EQ(px[1], 0xFF000000u) << "0x00FFFFFF inverts white to black";
    EXPECT_EQ(px[2], 0xFF123456u) << "alpha 0 leaves the destination";
    EXPECT_EQ(px[3], 0xFF404040u) << "premultiplied blend over black";
    // A damaged record (image shorter than its size) draws nothing.
    AVPutBE16(&cd[30], 9);
    s->SetCursorFromRecord(cd.data(), uint32_t(cd.size()));
    uint32_t before[4];
    memcpy(before, px, sizeof px);
    s->CompositeCursor(px, 16, {10, 20}, {4, 1}, {12, 20});
    EXPECT_EQ(memcmp(before, px, sizeof px), 0);
    delete s;
}

} // namespace
