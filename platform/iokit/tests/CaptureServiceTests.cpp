// The service registry and the capture service's side of the protocol (synthetic writer).
#include "AudioCaptureService.h"
#include "IOService.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

using namespace plat;

namespace {

// Builds the property map of a capture request. The process and application keys go in only when
// their lists have entries, so passing {} tests a request without the key, while {""} still
// inserts the key with one empty string in it.
QVariantMap request(QVariant rate, QVariant channels, QVariantList devices, QVariantList processes = {},
                    QVariantList applications = {})
{
    QVariantMap p{{"IOAudioSampleRate", rate}, {"IOAudioNumChannels", channels}, {"IOAudioDevices", devices}};
    if (!processes.isEmpty())
        p.insert("IOAudioProcesses", processes);
    if (!applications.isEmpty())
        p.insert("IOAudioApplications", applications);
    return p;
}

// Reads one 32-bit word of the control block in host byte order. The bytes are copied out, so the
// offset need not be aligned for a uint32_t. Nothing checks the range: four bytes must be left
// from offset on.
uint32_t field32(const std::vector<uint8_t> &control, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, &control[offset], 4);
    return v;
}

} // namespace

TEST(ServiceRegistry, MatchOpenCallClose)
{
    auto &reg = IORegistry::shared();
    ASSERT_EQ(reg.matching(kAudioCaptureServiceClass).size(), 1u); // built in
    EXPECT_EQ(reg.matching(kAudioCaptureServiceClass).front()->property("version").toInt(), 2);
    EXPECT_TRUE(reg.matching("no_such_class").empty());

    auto service = std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Synthetic);
    uint32_t c = 0;
    // Open type 1 is refused, and the handle stays 0, so a failed open leaves nothing that could
    // be taken for a connection. Type 0 is the one the other tests open with.
    EXPECT_EQ(ioServiceOpen(service, 1, &c), kIOReturnBadArgument);
    EXPECT_EQ(c, 0u);
    ASSERT_EQ(ioServiceOpen(service, 0, &c), kIOReturnSuccess);
    EXPECT_NE(c, 0u);
    uint64_t in = 0;
    // The connection is open here, so the error comes from the selector alone.
    EXPECT_EQ(ioConnectCallScalarMethod(c, 99, &in, 1, nullptr, nullptr), kIOReturnUnsupported);
    EXPECT_EQ(ioServiceClose(c), kIOReturnSuccess);
    // The number in c is unchanged by the close. A second close and a property call with it must
    // both report that it is not open, rather than reach the service again.
    EXPECT_EQ(ioServiceClose(c), kIOReturnNotOpen);
    EXPECT_EQ(ioConnectSetProperties(c, {}), kIOReturnNotOpen);
}

TEST(CaptureService, RequestsAreChecked)
{
    auto service = std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Synthetic);
    const QVariantList dev{"test"};
    const qint64 me = getpid();
    qint64 gone = 4194000;
    // Signal 0 delivers nothing and only asks whether the process exists. Success means it does,
    // and EPERM means it does but belongs to someone else, so both step down to the next number.
    // errno is read only after kill has failed, when it is meaningful.
    while (kill(pid_t(gone), 0) == 0 || errno == EPERM)
        --gone;
    // In the process list positive numbers are processes to capture, negative ones are left out,
    // and strings are program names. A gone process is refused when it is the only choice, but
    // accepted when left out or when an application is chosen too. Names need a process or an
    // application beside them. The 16.16 rate has 0xAC44 = 44100 in its upper half and no
    // fraction; as an int32_t it is negative. The explicit lengths 7 and 5 keep the NUL inside the
    // strings, which would otherwise end at it.
    const struct {
        const char *what;
        QVariantMap props;
        int32_t status;
    } cases[] = {
        {"array rate", request(QVariantList{48000, 0}, 2, dev), 0},
        {"16.16 rate", request(int32_t(0xAC440000), 2, dev), 0},
        {"rate 0", request(QVariantList{0, 0}, 2, dev), kAudioCaptureParamErr},
        {"no channels", request(QVariantList{48000, 0}, 0, dev), kAudioCaptureParamErr},
        {"33 channels", request(QVariantList{48000, 0}, 33, dev), kAudioCaptureParamErr},
        {"no devices", request(QVariantList{48000, 0}, 2, {}), kAudioCaptureNoDeviceErr},
        {"device with pair", request(QVariantList{48000, 0}, 2, {QVariantList{"test", 0, 1}}), 0},
        {"running process", request(QVariantList{48000, 0}, 2, dev, {me}), 0},
        {"gone process", request(QVariantList{48000, 0}, 2, dev, {gone}), kAudioCaptureParamErr},
        {"all but a gone one", request(QVariantList{48000, 0}, 2, dev, {-gone}), 0},
        {"process 0", request(QVariantList{48000, 0}, 2, dev, {0}), kAudioCaptureParamErr},
        {"a process and its programs", request(QVariantList{48000, 0}, 2, dev, {me, "pw-play", "Tone Player"}), 0},
        {"programs without a process", request(QVariantList{48000, 0}, 2, dev, {"pw-play"}), kAudioCaptureParamErr},
        {"an empty program name", request(QVariantList{48000, 0}, 2, dev, {me, ""}), kAudioCaptureParamErr},
        {"a program name with NUL", request(QVariantList{48000, 0}, 2, dev, {me, QString::fromLatin1("pw\0play", 7)}),
         kAudioCaptureParamErr},
        // An application's processes may all start after the request.
        {"an application with none of its processes running",
         request(QVariantList{48000, 0}, 2, dev, {"pw-play"}, {"org.example.Player"}), 0},
        {"an application and a process of it gone since", request(QVariantList{48000, 0}, 2, dev, {gone}, {"/usr/bin/pw-play"}),
         0},
        {"an empty application", request(QVariantList{48000, 0}, 2, dev, {}, {""}), kAudioCaptureParamErr},
        {"an application that is no string", request(QVariantList{48000, 0}, 2, dev, {}, {42}), kAudioCaptureParamErr},
        {"an application with NUL", request(QVariantList{48000, 0}, 2, dev, {}, {QString::fromLatin1("org\0x", 5)}),
         kAudioCaptureParamErr},
    };
    // Each case gets a connection of its own, so properties accepted for one request cannot
    // influence the verdict on the next.
    for (const auto &c : cases) {
        uint32_t conn = 0;
        ASSERT_EQ(ioServiceOpen(service, 0, &conn), kIOReturnSuccess);
        EXPECT_EQ(ioConnectSetProperties(conn, c.props), c.status) << c.what;
        ioServiceClose(conn);
    }
}

// Takes one connection through the order the service demands: properties, buffer sizes, then
// mapping. After that the test drives the writer by hand, so each position in the control block
// can be checked after an exact number of chunks.
TEST(CaptureService, ProtocolOrderSymbolsAndRingPositions)
{
    auto service = std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Synthetic);
    uint32_t c = 0;
    ASSERT_EQ(ioServiceOpen(service, 0, &c), kIOReturnSuccess);
    uint64_t sizes[2];
    uint32_t n = 2;
    EXPECT_EQ(ioConnectCallScalarMethod(c, kAudioCaptureSelectorBufferSizes, nullptr, 0, sizes, &n),
              kAudioCaptureParamErr); // properties first

    // Starts at a value other than the expected one, so the 0 checked below must have been written
    // by the call. listBytes gives the room for it, four bytes.
    uint32_t listSize = 0xFFFFFFFF;
    size_t listBytes = 4;
    uint64_t sysv = 0;
    EXPECT_EQ(ioConnectCallMethod(c, kAudioCaptureSelectorSymbolList, &sysv, 1, nullptr, 0, nullptr,
                                  nullptr, &listSize, &listBytes),
              kIOReturnSuccess);
    EXPECT_EQ(listSize, 0u); // no kernel symbols wanted

    ASSERT_EQ(ioConnectSetProperties(c, request(QVariantList{48000, 0}, 2, {"test"})), 0);
    ASSERT_EQ(ioConnectCallScalarMethod(c, kAudioCaptureSelectorBufferSizes, nullptr, 0, sizes, &n), 0);
    const CaptureGeometry g = CaptureGeometry::forFormat(48000, 2);
    EXPECT_EQ(sizes[0], g.ringBytes());
    EXPECT_EQ(sizes[1], uint64_t(kCaptureControlSize));
    // n chunks measured in frames never fall short of n chunk durations.
    EXPECT_GE(g.frameNanos * g.chunkFrames, g.chunkNanos);

    // The ring holds float samples, hence the byte size divided by 4. Both vectors must keep their
    // storage until the connection is closed, since the service is handed their bare addresses;
    // resizing one could move it.
    std::vector<float> ring(g.ringBytes() / 4);
    std::vector<uint8_t> control(kCaptureControlSize);
    // Size and address of the ring, then size and address of the control block, using the sizes
    // the service itself returned.
    const uint64_t map[4] = {sizes[0], uint64_t(uintptr_t(ring.data())), sizes[1],
                             uint64_t(uintptr_t(control.data()))};
    ASSERT_EQ(ioConnectCallScalarMethod(c, kAudioCaptureSelectorMapBuffers, map, 4, nullptr, nullptr), 0);
    EXPECT_EQ(ioConnectSetProperties(c, request(QVariantList{48000, 0}, 2, {"test"})),
              kAudioCaptureParamErr); // no changes once mapped
    // The format fields are already filled in by the mapping, before any chunk is written.
    EXPECT_EQ(field32(control, kCaptureControlChannels), 2u);
    EXPECT_EQ(field32(control, kCaptureControlBlockFrames), g.blockFrames);
    // The block length is also kept in the upper 16 bits of this word, so the check holds only for
    // lengths that fit in 16 bits.
    EXPECT_EQ(field32(control, kCaptureControlLegacyBlockWord) >> 16, g.blockFrames);

    auto writer = service->lastSynthetic()->writer;
    const uint32_t chunks = g.ringFrames / g.chunkFrames;
    // With a ring of 4 chunks, for example, this writes 3: the write offset is at chunk 3, still
    // in cycle 0, and everything from frame 0 on is valid.
    writer->writeChunks(chunks - 1); // first cycle: the tail stays at 0
    EXPECT_EQ(field32(control, kCaptureControlWriteCycle), 0u);
    EXPECT_EQ(field32(control, kCaptureControlWriteOffset), g.ringFrames - g.chunkFrames);
    EXPECT_EQ(field32(control, kCaptureControlTailOffset), 0u);
    // In the 4-chunk example the fourth chunk brings the write offset back to 0 and the cycle to
    // 1. Chunk 0 is the next to be overwritten, so the tail moves on to chunk 1.
    writer->writeChunks(1); // wrapped: the chunk to be written next is no longer valid
    EXPECT_EQ(field32(control, kCaptureControlWriteCycle), 1u);
    EXPECT_EQ(field32(control, kCaptureControlWriteOffset), 0u);
    EXPECT_EQ(field32(control, kCaptureControlTailOffset), g.chunkFrames);
    // Three more chunks in that example put the write offset at chunk 3 again. The tail keeps one
    // chunk ahead of it, and (3 + 1) modulo 4 is 0.
    writer->writeChunks(chunks - 1); // the last chunk of the cycle written: the tail wraps to 0
    EXPECT_EQ(field32(control, kCaptureControlWriteOffset), g.ringFrames - g.chunkFrames);
    EXPECT_EQ(field32(control, kCaptureControlTailOffset), 0u);
    // The first cycle used the numbers 0 to ringFrames - 1, so the first frame of the second one
    // carries ringFrames.
    EXPECT_EQ(ring[0], float(g.ringFrames)); // frame numbers of the second cycle

    writer->beginChunk(); // half a chunk written, nothing advanced
    EXPECT_EQ(field32(control, kCaptureControlWriteOffset), g.ringFrames - g.chunkFrames);
    // Offsets count frames while the ring is indexed by sample, hence the factor of 2 for two
    // channels. The marker is in the chunk at the write offset, which shows that data there can
    // change before the position moves.
    EXPECT_EQ(ring[size_t(g.ringFrames - g.chunkFrames) * 2], -12345.0f);
    writer->setServiceStatus(-36);
    // The status is stored as a raw 32-bit word; the cast brings back its sign.
    EXPECT_EQ(int32_t(field32(control, kCaptureControlServiceStatus)), -36);
    ioServiceClose(c);
}
