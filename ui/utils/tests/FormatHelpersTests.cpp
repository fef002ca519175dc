// Format texts: the documented examples as tables, and buffers too small for the text.
#include "FormatHelpers.h"
#include "FourCC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// One packet holds one frame here, so bytesPerFrame goes in twice, as the packet size and as the
// frame size. Tests that need another format start from this and overwrite fields.
AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, uint32_t bytesPerFrame,
                                uint32_t flags)
{
    AudioStreamBasicDescription d;
    FormatDescriptionFill(&d, rate, plat::fourcc("lpcm"), bytesPerFrame, 1, bytesPerFrame, channels, bits, flags);
    return d;
}

// The length handed on may be smaller than buf, to try a cut, but must not exceed its 128 bytes.
std::string simple(const AudioStreamBasicDescription &d, bool abbreviate, size_t length = 128)
{
    char buf[128];
    // The filler is not zero, so a text cut without its terminator cannot look properly ended by
    // luck.
    memset(buf, 'X', sizeof buf);
    FormatSimpleName(d, buf, length, abbreviate);
    return buf;
}

// The result becomes a std::string while buf still exists. As in simple(), length must stay within
// the array, here 160 bytes.
std::string longText(const AudioStreamBasicDescription &d, size_t length = 160)
{
    char buf[160];
    return FormatLongDescription(d, buf, length);
}

} // namespace

TEST(FormatText, CodesAsText)
{
    // Four printable bytes give quoted text, and a space counts as printable. One byte that is
    // zero, a control character, a backslash or 0xFF turns the whole code into hexadecimal.
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {0x6C70636D, "'lpcm'"},
        {0x0000ABCD, "0x0000ABCD"},
        {0x615C6263, "0x615C6263"}, // a backslash
        {0x61620A63, "0x61620A63"}, // a newline
        {0x20202020, "'    '"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
    };
    for (const auto &c : cases) {
        // The longest text is the hexadecimal one: "0x", eight digits and the terminator make 11
        // bytes.
        char buf[11];
        EXPECT_STREQ(FourCCToText(c.code, buf), c.text);
    }
}

TEST(FormatText, SimpleNames)
{
    const uint32_t sintBEPacked = 0x2 | 0x4 | 0x8;
    // A second size appears when the sample does not fill its share of the frame: 24 bits in 4
    // bytes for 1 channel give 4 * 8 / 1 = 32, hence SInt24/SInt32. With 16 bits, 2 channels and 4
    // bytes the share is 16, so one size is enough. Little-endian samples get no byte-order word.
    const struct {
        AudioStreamBasicDescription d;
        bool abbreviate;
        const char *name;
    } cases[] = {
        {pcm(44100, 2, 16, 4, sintBEPacked), true, "Mixable 2 Ch Big Endian SInt16"},
        {pcm(44100, 2, 16, 4, sintBEPacked), false, "Mixable 2 Channel 16 Bit Big Endian Signed Integer"},
        {pcm(48000, 1, 24, 4, 0x4 | 0x10 | 0x40), true, "Unmixable 1 Ch High SInt24/SInt32"},
        {pcm(48000, 1, 24, 4, 0x4 | 0x2), false,
         "Mixable 1 Channel 24 Bit Big Endian Signed Integer Aligned Low in 32 Bits"},
        {pcm(48000, 2, 32, 8, 0x1 | 0x8), false, "Mixable 2 Channel 32 Bit Floating Point"},
        {pcm(48000, 2, 8, 2, 0x8), true, "Mixable 2 Ch UInt8"},
        {pcm(48000, 0, 16, 4, 0x4), true, "Mixable 0 Ch Low SInt16/SInt0"}, // no division by 0
    };
    for (const auto &c : cases)
        EXPECT_EQ(simple(c.d, c.abbreviate), c.name);

    AudioStreamBasicDescription d = pcm(48000, 2, 16, 4, 0);
    d.mFormatID = plat::fourcc("ac-3");
    EXPECT_EQ(simple(d, true), "AC-3");
    d.mFormatID = plat::fourcc("cac3");
    EXPECT_EQ(simple(d, true), "AC-3 for SPDIF");
    // Five bytes hold four characters and the terminator, so the longer name is cut to the same
    // text as plain AC-3.
    EXPECT_EQ(simple(d, true, 5), "AC-3");
    d.mFormatID = plat::fourcc("alac");
    EXPECT_EQ(simple(d, false), "alac");
    // The third byte of this code is zero. Written out as characters it ends the C string after
    // "ab", and the final "c" is not seen.
    d.mFormatID = 0x61620063;
    EXPECT_EQ(simple(d, false), "ab");
    EXPECT_EQ(simple(pcm(44100, 2, 16, 4, sintBEPacked), true, 8), "Mixable");
}

TEST(FormatText, LongDescriptions)
{
    // For this format the flags tell the bit depth of the source instead of the sample layout: 3
    // stands for 24 bits. The value 9 used for alacOdd below matches no depth.
    AudioStreamBasicDescription alac = pcm(44100, 2, 0, 0, 3);
    alac.mFormatID = plat::fourcc("alac");
    alac.mFramesPerPacket = 4096;
    AudioStreamBasicDescription aac = pcm(48000, 1, 0, 0, 2);
    aac.mFormatID = plat::fourcc("aac ");
    aac.mFramesPerPacket = 1024;
    AudioStreamBasicDescription alacOdd = alac;
    alacOdd.mFormatFlags = 9;
    // Channels are padded to two places and the rate to six. In the deinterleaved row the 4 bytes
    // per frame belong to one channel, so 32 bits fill them and nothing is unpacked. In the
    // fixed-point row 8 << 7 puts 8 fraction bits into the flags, and 32 - 8 leaves 24, hence
    // "24.8-bit". One-byte samples have no byte order to name.
    const struct {
        AudioStreamBasicDescription d;
        const char *text;
    } cases[] = {
        {pcm(44100, 2, 16, 4, 0xE), " 2 ch,  44100 Hz, 'lpcm' (0x0000000E) 16-bit big-endian signed integer"},
        {pcm(48000, 2, 32, 8, 0x9), " 2 ch,  48000 Hz, 'lpcm' (0x00000009) 32-bit little-endian float"},
        {pcm(48000, 1, 24, 4, 0x14), " 1 ch,  48000 Hz, 'lpcm' (0x00000014) 24-bit little-endian signed "
                                     "integer, unpacked in 4 bytes high-aligned"},
        {pcm(48000, 2, 32, 4, 0x29), " 2 ch,  48000 Hz, 'lpcm' (0x00000029) 32-bit little-endian float, deinterleaved"},
        {pcm(48000, 1, 32, 4, 0x4 | 0x8 | (8 << 7)),
         " 1 ch,  48000 Hz, 'lpcm' (0x0000040C) 24.8-bit little-endian signed integer"},
        {pcm(48000, 1, 8, 1, 0x8), " 1 ch,  48000 Hz, 'lpcm' (0x00000008) 8-bit unsigned integer"},
        {pcm(48000, 0, 16, 4, 0x4), " 0 ch,  48000 Hz, 'lpcm' (0x00000004) 16-bit signed integer"},
        {alac, " 2 ch,  44100 Hz, 'alac' (0x00000003) from 24-bit source, 4096 frames/packet"},
        {alacOdd, " 2 ch,  44100 Hz, 'alac' (0x00000009) from UNKNOWN source bit depth, 4096 frames/packet"},
        {aac, " 1 ch,  48000 Hz, 'aac ' (0x00000002) 0 bits/channel, 0 bytes/packet, 1024 frames/packet, 0 bytes/frame"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(longText(c.d), c.text);

    // Cut, never overrun: the bytes after the buffer stay as they were.
    char buf[24];
    memset(buf, '#', sizeof buf);
    // A size of 12 leaves room for 11 characters, with the terminator in buf[11]. That makes
    // buf[12] the first byte that must keep its filler.
    FormatLongDescription(pcm(44100, 2, 16, 4, 0xE), buf, 12);
    EXPECT_STREQ(buf, " 2 ch,  441");
    EXPECT_EQ(buf[12], '#');
    // With a size of 1 the terminator is all that fits.
    FormatSimpleName(pcm(44100, 2, 16, 4, 0xE), buf, 1, false);
    EXPECT_STREQ(buf, "");
}

TEST(FormatText, Plausibility)
{
    const AudioStreamBasicDescription good = pcm(44100, 2, 16, 4, 0xE);
    EXPECT_TRUE(FormatIsPlausible(good));
    // Changes one copy of the good format and returns the verdict, so a refusal can be blamed on
    // that change alone.
    auto with = [&](auto change) {
        AudioStreamBasicDescription d = good;
        change(d);
        return FormatIsPlausible(d);
    };
    EXPECT_FALSE(with([](auto &d) { d.mSampleRate = -1; }));
    // NaN compares false with everything, so a check for negative rates alone would let it pass.
    EXPECT_FALSE(with([](auto &d) { d.mSampleRate = NAN; }));
    EXPECT_FALSE(with([](auto &d) { d.mChannelsPerFrame = 1025; }));
    EXPECT_FALSE(with([](auto &d) { d.mBitsPerChannel = 1025; }));
    // Packet size must equal frames times frame size: 2 * 4 is not the 4 bytes still set. The next
    // line breaks the same rule from the other side, with 8 against 1 * 4.
    EXPECT_FALSE(with([](auto &d) { d.mFramesPerPacket = 2; }));
    EXPECT_FALSE(with([](auto &d) { d.mBytesPerPacket = 8; }));
    // Both sizes change together, so they still agree with each other and the size itself is what
    // gets refused.
    EXPECT_FALSE(with([](auto &d) { d.mBytesPerFrame = d.mBytesPerPacket = 1000000; }));
    EXPECT_FALSE(with([](auto &d) { d.mFormatID = 0; }));
    // The limit is inclusive: 1024 passes where 1025 failed above.
    EXPECT_TRUE(with([](auto &d) { d.mChannelsPerFrame = 1024; }));
    // A packet size of 0 is accepted for a compressed format, although 1024 frames of the 4 bytes
    // left in mBytesPerFrame would not give 0.
    EXPECT_TRUE(with([](auto &d) {
        d.mFormatID = plat::fourcc("aac ");
        d.mFramesPerPacket = 1024;
        d.mBytesPerPacket = 0;
    }));
}
