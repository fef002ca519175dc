/*
 * Checks the MP3 header parser, the converters and the catalogue of file types. Converters pull
 * their input: a test sets the format, gives a data source, calls getReadyToEncode and then fills
 * buffers, during which the converter asks the source for more. SineSource supplies known sound
 * and encodeAll collects the packets. The result is judged by decoding it with the inverse
 * converter, or with lame and ffprobe. Zero frames with status 0 mean the end of the input, while
 * a nonzero status is handed on to the caller.
 */
#include "Defaults.h"
#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "NotificationCenter.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"
#include "QVIdentity.h"
#include "TestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using plat::fourcc;

// Stereo float sine, delivered by pointing the converter's buffers at it, 512 frames a call.
struct SineSource : OVLAudioConverterDataSource {
    // The converter is given pointers into these vectors, so the source must outlive the encoding
    // and the vectors must not grow meanwhile.
    std::vector<float> l, r;
    size_t pos = 0;
    explicit SineSource(size_t frames, double rate = 44100)
    {
        for (size_t i = 0; i < frames; ++i) {
            // Two pitches let a test see whether the channels stayed apart, and the peak of 0.4
            // keeps well clear of clipping.
            l.push_back(float(0.4 * std::sin(2 * M_PI * 440 * double(i) / rate)));
            r.push_back(float(0.4 * std::sin(2 * M_PI * 660 * double(i) / rate)));
        }
    }
    OSStatus converter(OVLAudioConverter *, uint32_t *io, AudioBufferList *list,
                       AudioStreamPacketDescription **) override
    {
        // The smallest of the request, 512 and what is left, so pos cannot pass the end. With
        // 44100 frames and large requests, 86 calls give 512 (44032 in all), the next gives 68,
        // and later ones 0.
        uint32_t n = uint32_t(std::min<size_t>({*io, 512, l.size() - pos}));
        list->mBuffers[0].mData = l.data() + pos;
        list->mBuffers[1].mData = r.data() + pos;
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = n * 4;
        pos += n;
        *io = n;
        return 0;
    }
};

// A whole encoded stream: each packet's mStartOffset counts from the start of bytes.
struct Encoded {
    std::vector<uint8_t> bytes;
    std::vector<AudioStreamPacketDescription> packets;
};

// Fills until the converter delivers nothing, `perCall` packets at most each time.
Encoded encodeAll(OVLAudioConverter &c, uint32_t perCall, OSStatus *lastStatus = nullptr)
{
    Encoded e;
    uint32_t maxPacket = 0;
    c.getMaximumOutputPacketSize(&maxPacket);
    // Room for perCall packets of at least 1500 bytes: 8 packets get 12000 bytes or more.
    std::vector<uint8_t> mem(std::max<uint32_t>(maxPacket, 1500) * perCall);
    std::vector<AudioStreamPacketDescription> descs(perCall);
    // The bound ends the loop should a converter keep delivering packets without end.
    for (int guard = 0; guard < 1000000; ++guard) {
        // Made anew for each call, so that the converter is offered the whole of mem again.
        AudioBufferList list{1, {{2, uint32_t(mem.size()), mem.data()}}};
        uint32_t n = perCall;
        OSStatus st = c.fillComplexBuffer(&list, descs.data(), &n);
        // Stored before the loop can end, so the caller sees the status of the final call: 0 when
        // the stream simply ran out.
        if (lastStatus)
            *lastStatus = st;
        if (st || n == 0)
            break;
        EXPECT_LE(n, perCall);
        for (uint32_t i = 0; i < n; ++i) {
            // The size of bytes before the insertion is this packet's offset, so the order of
            // these two steps matters. Packets of 417 and 418 bytes get offsets 0 and 417. The
            // offset in descs counts from mem, which is used again by the next call.
            e.packets.push_back({int64_t(e.bytes.size()), 0, descs[i].mDataByteSize});
            e.bytes.insert(e.bytes.end(), mem.data() + descs[i].mStartOffset,
                           mem.data() + descs[i].mStartOffset + descs[i].mDataByteSize);
        }
    }
    return e;
}

// Returns the tool's standard output. A tool that is missing or runs longer than 60 s fails the
// first check, and one that exits with an error has its error output shown.
QString runTool(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// ---- MPEG frame header

TEST(MP3FrameHeader, ParsesHeadersAndRejectsReservedValues)
{
    MP3FrameHeader h;
    const uint8_t ok[4] = {0xFF, 0xFB, 0x90, 0x64};
    h.parse(ok);
    EXPECT_EQ(h.mError, 0u);
    EXPECT_EQ(h.mVersionID, 3u);
    EXPECT_EQ(h.mLayerIndex, 2u);
    EXPECT_EQ(h.mBitRate, 128000u);
    EXPECT_EQ(h.mSampleRate, 44100u);
    EXPECT_EQ(h.mPadding, 0u);
    EXPECT_EQ(h.mChannelMode, 1u);
    EXPECT_EQ(h.mProtected, 0);
    // 144 * 128000 / 44100 is 417.96, and the fraction is dropped.
    EXPECT_EQ(h.frameLength(), 417u);
    // The 4 header bytes plus the 32 bytes of side information of an MPEG-1 stereo frame. The
    // single-channel rows below have 17 bytes (21) and, for MPEG-2, 9 bytes (13).
    EXPECT_EQ(h.vbrTagOffset(), 36u);
    // 0x92 differs from 0x90 by the padding bit, which makes the frame one byte longer.
    const uint8_t padded[4] = {0xFF, 0xFB, 0x92, 0x64};
    h.parse(padded);
    EXPECT_EQ(h.frameLength(), 418u);

    // Each row gives a header, the error expected and the offset of the VBR tag. The offset is
    // compared only when the error is 0.
    struct Case {
        uint8_t b[4];
        uint32_t error;
        uint32_t vbrOffset;
    } cases[] = {
        {{0xFF, 0xF3, 0x90, 0xC4}, 0, 13},  // MPEG-2 Layer III, single channel
        {{0xFF, 0xFB, 0x90, 0xC4}, 0, 21},  // MPEG-1 single channel
        {{0xFF, 0xFB, 0x00, 0x64}, 5, 0},   // free format
        {{0xFF, 0xFB, 0x9C, 0x64}, 6, 0},   // reserved sample rate
        {{0xFF, 0xEB, 0x90, 0x64}, 2, 0},   // reserved version
        {{0xFE, 0xFB, 0x90, 0x64}, 1, 0},   // no sync
        {{0xFF, 0xFB, 0xF0, 0x64}, 1, 0},   // bit-rate index 15
        {{0xFF, 0xF9, 0x90, 0x64}, 3, 0},   // reserved layer
        {{0xFF, 0xFB, 0x90, 0x66}, 7, 0},   // reserved emphasis
        {{0xFF, 0xFD, 0x10, 0x04}, 8, 0},   // MPEG-1 Layer II 32 kbit/s in stereo
    };
    for (const auto &c : cases) {
        // One object parses all the rows, so this also shows that an error from one header does
        // not stay for the next.
        h.parse(c.b);
        EXPECT_EQ(h.mError, c.error) << std::hex << int(c.b[1]) << int(c.b[2]) << int(c.b[3]);
        if (c.error == 0) {
            EXPECT_EQ(h.vbrTagOffset(), c.vbrOffset);
        }
    }
    const uint8_t layerII32k[4] = {0xFF, 0xFD, 0x18, 0xC4}; // single channel at 32000 Hz
    h.parse(layerII32k);
    EXPECT_EQ(h.mError, 0u);
    EXPECT_EQ(h.mAllocationTable, 3u);
    // The sample-rate bits are now 0 (44100 Hz) where the header before had 2 (32000 Hz), and a
    // different allocation table must be chosen. At 32 kbit/s a single channel is accepted, unlike
    // the stereo row above.
    const uint8_t layerII32k44[4] = {0xFF, 0xFD, 0x10, 0xC4};
    h.parse(layerII32k44);
    EXPECT_EQ(h.mAllocationTable, 2u);
}

// ---- converter model

TEST(OVLAudioConverter, ClusterAndDefaultFormats)
{
    // The file type decides which class is made; the casts tell which one it was.
    EXPECT_TRUE(std::dynamic_pointer_cast<OVLLameConverter>(OVLAudioConverter::initWithFileType(fourcc("MPG3"))));
    auto aiff = OVLAudioConverter::initWithFileType(fourcc("AIFF"));
    ASSERT_TRUE(std::dynamic_pointer_cast<OVLCoreAudioConverter>(aiff));
    EXPECT_EQ(aiff->outputDescription()->mBitsPerChannel, 32u);
    EXPECT_EQ(aiff->outputDescription()->mFormatFlags, 14u);
    auto wave = OVLAudioConverter::initWithFileType(fourcc("WAVE"));
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->outputDescription()->mBitsPerChannel, 16u);
    EXPECT_EQ(wave->outputDescription()->mFormatFlags, 12u);
    // Linear PCM has no bit rate to choose, so the key is absent and the summary shows the sample
    // depth instead.
    EXPECT_FALSE(wave->settings().contains("bitRate"));
    EXPECT_EQ(OVLAudioConverter::descriptionWithEncoderSettings(wave->settings()), "Stereo, 44.1kHz, 16-bit");
    auto aifc = OVLAudioConverter::initWithFileType(fourcc("AIFC"));
    ASSERT_TRUE(aifc);
    EXPECT_EQ(aifc->outputDescription()->mFormatID, uint32_t(kAudioFormatAppleIMA4));
    auto book = OVLAudioConverter::initWithFileType(fourcc("m4bf"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->outputDescription()->mFormatID, uint32_t(kAudioFormatMPEG4AAC));
    // The type asked for was "m4bf", but the converter reports "m4af".
    EXPECT_EQ(book->fileType(), fourcc("m4af"));
    EXPECT_EQ(OVLAudioConverter::descriptionWithEncoderSettings(book->settings()), "Stereo, 44.1kHz, 128kbps");

    AudioStreamBasicDescription mp3;
    ASSERT_EQ(OVLAudioConverter::defaultOutputDescription(&mp3, fourcc("MPG3")), 0);
    EXPECT_EQ(mp3.mFormatID, uint32_t(kAudioFormatMPEGLayer3));
    // Here no file type is given: the MP3 output description alone leads to the LAME converter.
    auto viaDescription = OVLAudioConverter::initWithInputDescription(
        OVLLameConverter::defaultInputFormat(), mp3, 0, 0);
    EXPECT_TRUE(std::dynamic_pointer_cast<OVLLameConverter>(viaDescription));
    EXPECT_EQ(OVLAudioConverter::initWithFileType(fourcc("zzzz")), nullptr);
}

TEST(OVLAudioConverter, DictionariesAndSummary)
{
    // The sizes agree with each other: 2 channels of 16 bits make 4 bytes per frame and, with 1
    // frame in a packet, 4 bytes per packet. The dictionary has to bring back every field.
    AudioStreamBasicDescription d{48000, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(OVLAudioConverter::asbdWithDictionary(OVLAudioConverter::dictionaryWithASBD(d)), d);
    EXPECT_EQ(OVLAudioConverter::asbdWithDictionary({}), AudioStreamBasicDescription{});
    EXPECT_EQ(OVLAudioConverter::descriptionWithEncoderSettings(
                  {{"mChannelsPerFrame", 1}, {"mSampleRate", 48000.0}, {"mBitsPerChannel", 16}}),
              "Mono, 48.0kHz, 16-bit");
    // The rate is shown with one decimal, so 22.05 becomes 22.1. A missing channel count reads as
    // mono, and a missing depth or bit rate is left out.
    EXPECT_EQ(OVLAudioConverter::descriptionWithEncoderSettings({{"mSampleRate", 22050.0}}), "Mono, 22.1kHz");
}

TEST(OVLAudioConverter, NestedChangePostsOnceAfterUnlocking)
{
    auto c = OVLAudioConverter::initWithFileType(fourcc("WAVE"));
    ASSERT_TRUE(c);
    int posts = 0;
    bool lockFreeWhenPosted = false;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kOVLAudioConverterHasChangedNotification, c.get(),
                                                          [&](const plat::Notification &) {
        ++posts;
        // Another thread can take the converter's lock while observers run.
        std::thread t([&] {
            // Asked from a second thread because a recursive lock would let the posting thread in
            // even while it was held.
            c->lock();
            lockFreeWhenPosted = true;
            c->unlock();
        });
        // Were the lock still held by the poster, this join would not return.
        t.join();
    }));
    // Changes nest: the inner endChange posts nothing, and the outer one posts once for both.
    c->beginChange();
    c->beginChange();
    c->endChange();
    EXPECT_EQ(posts, 0);
    c->endChange();
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(lockFreeWhenPosted);
    // With notifications off, a complete change leaves the count at 1.
    c->setChangeNotificationEnabled(false);
    c->beginChange();
    c->endChange();
    EXPECT_EQ(posts, 1);
}

namespace {
// Returns whatever lists the test puts in, so that the base class's joining of them can be checked
// without a codec. Unset lists stand for a converter that offers none.
struct ListsStub : OVLAudioConverter {
    std::optional<QVariantList> available, applicable;
    std::optional<QVariantList> availableBitRates() override { return available; }
    std::optional<QVariantList> applicableBitRates() override { return applicable; }
};
} // namespace

TEST(OVLAudioConverter, OptionLists)
{
    ListsStub s;
    EXPECT_FALSE(s.bitRates());
    // Five rates go in and two rows come out, the first of them 11, so values at the edges are
    // dropped. Both lists are needed for a result; a rate that is not in the applicable one is
    // still listed, marked as not applicable.
    s.available = QVariantList{0.0, 10.0, 11.0, 999999.0, 1000000.0};
    EXPECT_FALSE(s.bitRates()) << "no applicable list";
    s.applicable = QVariantList{11.0};
    auto rows = s.bitRates();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2);
    EXPECT_EQ(rows->at(0).toMap().value("value").toDouble(), 11.0);
    EXPECT_TRUE(rows->at(0).toMap().value("applicable").toBool());
    EXPECT_FALSE(rows->at(1).toMap().value("applicable").toBool());
    EXPECT_TRUE(s.qualityLevels().isEmpty());

    auto aac = OVLAudioConverter::initWithFileType(fourcc("m4af"));
    ASSERT_TRUE(aac);
    QVariantList q = aac->qualityLevels();
    ASSERT_EQ(q.size(), 5);
    EXPECT_EQ(q[4].toMap().value("localizedName").toString(), "Maximum");
    EXPECT_TRUE(q[4].toMap().value("selected").toBool()) << "made with quality 127";
    QVariantList rates = aac->sampleRates();
    // Without this flag the checks inside the loop would pass unseen if 44100 were missing from
    // the list.
    bool found = false;
    for (const QVariant &r : rates)
        if (r.toMap().value("value").toDouble() == 44100) {
            found = true;
            EXPECT_EQ(r.toMap().value("localizedName").toString(), "44.100 kHz");
            EXPECT_TRUE(r.toMap().value("selected").toBool());
        }
    EXPECT_TRUE(found);
    auto brs = aac->bitRates();
    ASSERT_TRUE(brs);
    bool has128 = false;
    for (const QVariant &r : *brs)
        has128 |= r.toMap().value("localizedName").toString() == "128 kbps";
    EXPECT_TRUE(has128);
}

// ---- platform-codec converter

TEST(OVLCoreAudioConverter, RangesAndBitRates)
{
    // The values are unsorted and 48000 occurs three times. The result must be in rising order
    // with each rate once.
    plat::AudioValueRange r[] = {{48000, 48000}, {8000, 8000}, {48000, 44100}};
    QVariantList l = OVLCoreAudioConverter::arrayFromAudioValueRangeValues(r, 3, true);
    EXPECT_EQ(l, (QVariantList{8000.0, 44100.0, 48000.0}));
    EXPECT_TRUE(OVLCoreAudioConverter::arrayFromAudioValueRangeValues(r, 0, true).isEmpty());

    auto alac = OVLCoreAudioConverter::initWithFileType(fourcc("caff"));
    ASSERT_TRUE(alac);
    // One continuous range: the standard rates inside it.
    QVariantList rates = alac->availableSampleRates();
    EXPECT_EQ(rates.first().toDouble(), 8000.0);
    EXPECT_EQ(rates.last().toDouble(), 192000.0);
    EXPECT_EQ(rates.size(), 12);

    auto aac = OVLCoreAudioConverter::initWithFileType(fourcc("m4af"));
    ASSERT_TRUE(aac);
    // The call succeeds even for a rate that is not offered, so a caller has to read the rate back
    // to learn what was set.
    ASSERT_EQ(aac->setBitRate(123456), 0);
    uint32_t b = 0;
    aac->getBitRate(&b);
    EXPECT_EQ(b, 320000u) << "an unoffered rate becomes the highest offered one";
    ASSERT_EQ(aac->setBitRate(96000), 0);
    aac->getBitRate(&b);
    EXPECT_EQ(b, 96000u);
    EXPECT_EQ(aac->applicableChannels(), (QVariantList{1u, 2u, 3u, 4u, 5u, 6u, 8u}));
    auto wave = OVLCoreAudioConverter::initWithFileType(fourcc("WAVE"));
    EXPECT_EQ(wave->applicableChannels(), (QVariantList{1u, 2u})) << "any count reads as mono and stereo";
}

TEST(OVLCoreAudioConverter, RefusedDescriptionKeepsThePreviousOneAndSaysSo)
{
    auto aac = OVLCoreAudioConverter::initWithFileType(fourcc("m4af"));
    ASSERT_TRUE(aac);
    // Copied by value, since the pointer leads to the converter's own description, which the calls
    // below may change.
    AudioStreamBasicDescription before = *aac->outputDescription();
    AudioStreamBasicDescription bad = before;
    bad.mSampleRate = 44000; // no AAC rate
    // A refused description must leave both ways of reading the output format at the old values.
    EXPECT_NE(aac->setOutputDescription(&bad), 0);
    EXPECT_EQ(*aac->outputDescription(), before);
    AudioStreamBasicDescription now;
    ASSERT_EQ(aac->getOutputDescription(&now), 0);
    EXPECT_EQ(now.mSampleRate, 44100.0);

    auto wave = OVLCoreAudioConverter::initWithFileType(fourcc("WAVE"));
    // Asking for float samples also moves the depth from the WAVE default of 16 bits to 32.
    ASSERT_EQ(wave->setFormatFlags(kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked), 0);
    EXPECT_EQ(wave->outputDescription()->mBitsPerChannel, 32u);
    ASSERT_EQ(wave->setAudioFormatID(kAudioFormatLinearPCM), 0);
    ASSERT_EQ(wave->setNumberChannels(1), 0);
    EXPECT_EQ(wave->outputDescription()->mChannelsPerFrame, 1u);
}

TEST(OVLCoreAudioConverter, LosslessPreservedBitsFromDefaults)
{
    // Set before the defaults are opened, so that the values stored below go to a scratch
    // directory and not to the user's settings. It is not put back, so it holds for later tests in
    // the same process.
    qputenv("XDG_CONFIG_HOME", plat::test::scratchDir().toUtf8());
    auto &defaults = plat::Defaults::standard(QV_APP_ID);
    AudioStreamBasicDescription d;
    ASSERT_TRUE(defaults.setValue("LosslessPreservedBits", 24));
    ASSERT_EQ(OVLCoreAudioConverter::defaultOutputDescription(&d, fourcc("caff")), 0);
    EXPECT_EQ(d.mFormatFlags, 3u);
    // 18 is not an offered depth and falls back to flags 1, where 24 gave 3.
    ASSERT_TRUE(defaults.setValue("LosslessPreservedBits", 18));
    OVLCoreAudioConverter::defaultOutputDescription(&d, fourcc("caff"));
    EXPECT_EQ(d.mFormatFlags, 1u);
    // The second key is read when a converter is made from descriptions. It accepts a number
    // stored as text, and it wins over the flags 1 that d brings along.
    ASSERT_TRUE(defaults.setValue("AppleLosslessPreservedBits", QString("20")));
    auto c = OVLCoreAudioConverter::initWithInputDescription(OVLLameConverter::defaultInputFormat(), d, 0, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->outputDescription()->mFormatFlags, 2u);
    defaults.remove("LosslessPreservedBits");
    defaults.remove("AppleLosslessPreservedBits");
}

TEST(OVLCoreAudioConverter, EncodesAndItsInverseDecodes)
{
    // The input is stereo in both rounds. In the second the encoder has to mix it down to one
    // channel.
    for (uint32_t channels : {2u, 1u}) {
        SCOPED_TRACE(channels);
        auto enc = OVLCoreAudioConverter::initWithFileType(fourcc("m4af"));
        ASSERT_TRUE(enc);
        ASSERT_EQ(enc->setNumberChannels(channels), 0);
        AudioStreamBasicDescription stereoIn = OVLLameConverter::defaultInputFormat();
        ASSERT_EQ(enc->setInputDescription(&stereoIn), 0);
        SineSource src(44100);
        enc->setDataSource(&src);
        ASSERT_EQ(enc->getReadyToEncode(), 0);
        EXPECT_TRUE(enc->outputIsExternallyFramed());
        Encoded e = encodeAll(*enc, 8);
        EXPECT_EQ(enc->samplesConverted(), 44100);
        // An AAC packet holds 1024 frames and 44100 / 1024 is 43.07, so at least 44 packets are
        // needed to carry the whole input.
        ASSERT_GE(e.packets.size(), 44u);

        auto dec = enc->inverseConverter();
        ASSERT_TRUE(dec);
        struct PacketSource : OVLAudioConverterDataSource {
            // Hands the encoded packets back one per call; next is the packet that follows.
            Encoded *e;
            size_t next = 0;
            OSStatus converter(OVLAudioConverter *, uint32_t *io, AudioBufferList *list,
                               AudioStreamPacketDescription **descs) override
            {
                if (next >= e->packets.size()) {
                    *io = 0;
                    return 0;
                }
                auto &p = e->packets[next];
                list->mBuffers[0].mData = e->bytes.data() + p.mStartOffset;
                list->mBuffers[0].mDataByteSize = p.mDataByteSize;
                // Static because the converter gets a pointer to it and uses it after this
                // function has returned.
                static AudioStreamPacketDescription one;
                // The offset is 0, as mData already points at this packet's first byte.
                one = {0, 0, p.mDataByteSize};
                *descs = &one;
                ++next;
                *io = 1;
                return 0;
            }
        } ps;
        ps.e = &e;
        dec->setDataSource(&ps);
        ASSERT_EQ(dec->getReadyToEncode(), 0);
        std::vector<float> l(1024), r(1024);
        // AudioBufferList declares a single buffer, so a list of two needs memory of its computed
        // size.
        std::vector<uint8_t> listMem(AudioBufferListSize(2));
        auto *list = reinterpret_cast<AudioBufferList *>(listMem.data());
        size_t total = 0;
        double diff = 0;
        for (;;) {
            // The list is set up again for each call: 4096 bytes hold the 1024 float frames asked
            // for.
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, 4096, l.data()};
            list->mBuffers[1] = {1, 4096, r.data()};
            uint32_t n = 1024;
            ASSERT_EQ(dec->fillComplexBuffer(list, nullptr, &n), 0);
            if (!n)
                break;
            // Keeps the largest difference between the channels: exactly 0 when one stream feeds
            // both, and clearly more when the 440 and 660 Hz tones stayed apart.
            for (uint32_t i = 0; i < n; ++i)
                diff = std::max(diff, double(std::fabs(l[i] - r[i])));
            total += n;
        }
        // The encoder's delay and padding may add frames, so only a lower bound can be tested.
        EXPECT_GE(total, 44100u);
        if (channels == 1)
            EXPECT_EQ(diff, 0.0) << "a mono stream feeds both channels";
        else
            EXPECT_GT(diff, 0.1);
    }
}

// ---- MP3 converter

TEST(OVLLameConverter, Settings)
{
    auto c = OVLLameConverter::initWithFileType(fourcc("MPG3"));
    ASSERT_TRUE(c);
    uint32_t b = 0, q = 0;
    // 0 is taken as a request for the default rate.
    ASSERT_EQ(c->setBitRate(0), 0);
    c->getBitRate(&b);
    EXPECT_EQ(b, 128000u);
    // The channel count depends on the steps taken: 32000 forces mono and 256000 stereo, while
    // going back to 64000 leaves stereo in place.
    c->setBitRate(64000);
    c->setBitRate(32000);
    EXPECT_EQ(c->channelCount(), 1u);
    c->setBitRate(256000);
    EXPECT_EQ(c->channelCount(), 2u);
    c->setBitRate(64000);
    EXPECT_EQ(c->channelCount(), 2u);
    c->setBitRate(128000);
    ASSERT_EQ(c->setSampleRate(8000), 0);
    c->getBitRate(&b);
    EXPECT_EQ(b, 64000u) << "the highest MPEG-2.5 rate";
    // A rate that MP3 does not have is moved to one it has, here from 44000 to 44100.
    c->setSampleRate(44000);
    EXPECT_EQ(c->outputDescription()->mSampleRate, 44100.0);
    // Pairs of the quality set and the quality read back. 10 is not a level and reads as 96, while
    // 0 is a level of its own.
    for (auto [set, read] : {std::pair<uint32_t, uint32_t>{96, 96}, {127, 127}, {10, 96}, {0, 0}, {32, 32}}) {
        c->setCodecQuality(set);
        c->getCodecQuality(&q);
        EXPECT_EQ(q, read) << set;
    }
    EXPECT_EQ(c->availableSampleRates().size(), 9);
    auto br = c->availableBitRates();
    ASSERT_TRUE(br);
    EXPECT_EQ(br->first().toDouble(), 8000.0);
    EXPECT_EQ(br->last().toDouble(), 320000.0);
    QVariantList rows = c->channels();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[2].toMap().value("localizedName").toString(), "Joint Stereo");
}

// Every frame reaches the caller, however few it takes per call, including LAME's tail; the
// frames decode with lame and ffprobe reports the right format.
TEST(OVLLameConverter, EncodesWholeStreamsThatReferenceToolsDecode)
{
    // 88977 frames are 77 full MP3 frames of 1152 and 273 more, so the end of the sound sits in a
    // partly filled frame that appears only if the encoder is flushed.
    const size_t frames = 44100 * 2 + 777;
    Encoded many, one;
    for (uint32_t perCall : {64u, 1u}) {
        auto c = OVLLameConverter::initWithFileType(fourcc("MPG3"));
        ASSERT_TRUE(c);
        c->setEncodingType(0);
        // 3 selects a stereo mode and not three channels; ffprobe reports two below.
        c->setNumberChannels(3);
        SineSource src(frames);
        c->setDataSource(&src);
        ASSERT_EQ(c->getReadyToEncode(), 0);
        Encoded &e = perCall == 1 ? one : many;
        // A value that no call is expected to return, so a status that was not written cannot pass
        // for success.
        OSStatus last = -99;
        e = encodeAll(*c, perCall, &last);
        EXPECT_EQ(last, 0);
        for (const auto &p : e.packets)
            EXPECT_TRUE(p.mDataByteSize == 417 || p.mDataByteSize == 418) << p.mDataByteSize;
    }
    // Taking one packet per call must give the same stream as taking up to 64, so nothing may be
    // lost or repeated between calls.
    EXPECT_EQ(one.bytes, many.bytes);
    // LAME's delay plus the padding of the last frame: every input frame is in the stream.
    EXPECT_GE(many.packets.size() * 1152, frames + 576);

    QString path = plat::test::scratchDir() + "/out.mp3";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char *>(many.bytes.data()), qint64(many.bytes.size()));
    f.close();
    QString probe = runTool("ffprobe", {"-v", "error", "-show_entries",
                                        "stream=sample_rate,channels,bit_rate,codec_name",
                                        "-of", "default=noprint_wrappers=1", path});
    EXPECT_TRUE(probe.contains("codec_name=mp3")) << probe.toStdString();
    EXPECT_TRUE(probe.contains("sample_rate=44100"));
    EXPECT_TRUE(probe.contains("channels=2"));
    EXPECT_TRUE(probe.contains("bit_rate=128000"));
    QString wav = plat::test::scratchDir() + "/out.wav";
    runTool("lame", {"--quiet", "--decode", path, wav});
    // For a WAV file duration_ts counts sample frames, so it can be compared with the input length
    // directly. Output that is no number converts to 0 and fails the check.
    QString stat = runTool("ffprobe", {"-v", "error", "-show_entries", "stream=duration_ts",
                                       "-of", "default=noprint_wrappers=1:nokey=1", wav});
    EXPECT_GE(stat.trimmed().toLongLong(), qint64(frames)) << "no frames lost at the end";
}

TEST(OVLLameConverter, NoDataYetPassesThroughWithoutFlushing)
{
    struct Stalling : SineSource {
        bool stall = true;
        using SineSource::SineSource;
        OSStatus converter(OVLAudioConverter *c, uint32_t *io, AudioBufferList *list,
                           AudioStreamPacketDescription **d) override
        {
            if (stall) {
                *io = 0;
                // No frames with a nonzero status means that data may still come. With status 0
                // the converter would take it for the end and flush.
                return 667;
            }
            return SineSource::converter(c, io, list, d);
        }
    } src(20000);
    auto c = OVLLameConverter::initWithFileType(fourcc("MPG3"));
    c->setDataSource(&src);
    ASSERT_EQ(c->getReadyToEncode(), 0);
    std::vector<uint8_t> mem(1500 * 8);
    AudioStreamPacketDescription d[8];
    AudioBufferList list{1, {{2, uint32_t(mem.size()), mem.data()}}};
    uint32_t n = 8;
    EXPECT_EQ(c->fillComplexBuffer(&list, d, &n), 667);
    EXPECT_EQ(n, 0u);
    // The same converter goes on after the stall. 20000 / 1152 is 17.4, so at least 18 packets
    // must follow.
    src.stall = false;
    Encoded e = encodeAll(*c, 8);
    EXPECT_GE(e.packets.size() * 1152, 20000u);
}

TEST(OVLAudioFileWriterCatalogue, TypesNamesAndExtensions)
{
    auto types = OVLAudioFileWriterCatalogue::writableFileTypes();
    ASSERT_TRUE(types);
    QStringList names;
    QList<uint32_t> values;
    for (const QVariant &t : *types) {
        names.append(t.toMap().value("localizedName").toString());
        values.append(t.toMap().value("value").toUInt());
    }
    // The catalogue must deliver its names already in order; sorting a copy and comparing shows
    // that it does.
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    for (const char *n : {"MP3", "MPEG4 Bookmarkable", "QuickTime Movie", "AIFF", "AIFC", "WAVE", "CAF"})
        EXPECT_TRUE(names.contains(n)) << n;
    EXPECT_EQ(names.count("MP3"), 1);
    EXPECT_LT(names.indexOf("MP3"), names.indexOf("MPEG4 Bookmarkable"));
    EXPECT_FALSE(values.contains(fourcc("mp4f")));
    EXPECT_EQ(OVLAudioFileWriterCatalogue::pathExtensionForFileType(fourcc("m4bf")), "m4b");
    EXPECT_EQ(OVLAudioFileWriterCatalogue::pathExtensionForFileType(fourcc("MPG3")), "mp3");
    EXPECT_TRUE(OVLAudioFileWriterCatalogue::pathExtensionForFileType(fourcc("zzzz")).isNull());
    EXPECT_EQ(OVLAudioFileWriterCatalogue::audioFileTypeForExtension("mov"), fourcc("MooV"));
    // Extensions are matched as spelt: "MOV" gives 0, the answer for an extension that is not
    // known, though "mov" is found.
    EXPECT_EQ(OVLAudioFileWriterCatalogue::audioFileTypeForExtension("MOV"), 0u);
    EXPECT_EQ(OVLAudioFileWriterCatalogue::audioFileTypeForExtension("wav"), fourcc("WAVE"));
    EXPECT_EQ(OVLAudioFileWriterCatalogue::formatNameForFileType(fourcc("m4bf")), "MPEG4 Bookmarkable");
    auto formats = OVLAudioFileWriterCatalogue::availableFormatsForFileType(fourcc("caff"));
    ASSERT_TRUE(formats);
    EXPECT_EQ(formats->size(), 4);
    auto channels = OVLAudioFileWriterCatalogue::availableNumberChannelsForFormatID(kAudioFormatLinearPCM);
    ASSERT_TRUE(channels);
    EXPECT_TRUE(channels->contains(-1));
    QVariantMap lossless = OVLAudioFileWriterCatalogue::losslessSettings();
    EXPECT_EQ(lossless.value("encoderSettings").toMap().value("mSampleRate").toDouble(), 44100.0);
    EXPECT_EQ(lossless.value("encoderSettings").toMap().value("mFramesPerPacket").toUInt(), 4096u);
}
