/*
 * Turns CoreAudio stream descriptions into text and checks their numbers for sense. Both text
 * builders first branch on the format ID, because the flag word is read as sample layout for
 * linear PCM alone. The long form builds its line in steps through append, with one running count
 * that keeps successive pieces inside the caller's buffer, and borrows FourCCToText for the code.
 * Apart from constant tables nothing is kept between calls, so every result lives in memory the
 * caller supplies.
 */
#include "FormatHelpers.h"

#include "FourCC.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kLPCM = plat::fourcc("lpcm");
constexpr uint32_t kAC3 = plat::fourcc("ac-3");
constexpr uint32_t kCAC3 = plat::fourcc("cac3");
constexpr uint32_t kALAC = plat::fourcc("alac");

// Bits of mFormatFlags as linear PCM uses them. kFractionMask covers bits 7 to 12, a count of
// fraction bits, which is why the reader shifts it down by 7.
constexpr uint32_t kFloat = 0x1, kBigEndian = 0x2, kSigned = 0x4, kPacked = 0x8, kHigh = 0x10,
                   kNonInterleaved = 0x20, kNonMixable = 0x40, kFractionMask = 0x1F80;

// Appends to buffer at *used, bounded by its length; the count stops at the end of the buffer.
void append(char *buffer, size_t length, size_t *used, const char *format, ...)
{
    // With one byte left there is room for the terminator alone. The sum also avoids length - 1,
    // which would wrap round for a length of 0.
    if (*used + 1 >= length)
        return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer + *used, length - *used, format, args);
    va_end(args);
    // vsnprintf answers the length the full text would have had, not what was written, so the sum
    // is capped. With length 8 and a 20-character text, used becomes 7 and later calls return at
    // once.
    if (n > 0)
        *used = std::min(length - 1, *used + size_t(n));
}

} // namespace

char *FourCCToText(uint32_t code, char *buffer)
{
    // Most significant byte first, so the text reads the same whatever the machine's byte order.
    const unsigned char b[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    bool printable = true;
    for (unsigned char c : b)
        printable = printable && isprint(c) && c != '\\';
    // The size 11 fits the longer form exactly: "0x", eight digits and the terminator. The quoted
    // form needs 7.
    if (printable)
        snprintf(buffer, 11, "'%c%c%c%c'", b[0], b[1], b[2], b[3]);
    else
        snprintf(buffer, 11, "0x%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return buffer;
}

// The flags come last among the parameters but third in the structure, so check the argument order
// at call sites. Every field is written, so d may point to uninitialised memory, but it must not
// be null.
void FormatDescriptionFill(AudioStreamBasicDescription *d, double sampleRate, uint32_t formatID,
                           uint32_t bytesPerPacket, uint32_t framesPerPacket, uint32_t bytesPerFrame,
                           uint32_t channelsPerFrame, uint32_t bitsPerChannel, uint32_t formatFlags)
{
    d->mSampleRate = sampleRate;
    d->mFormatID = formatID;
    d->mFormatFlags = formatFlags;
    d->mBytesPerPacket = bytesPerPacket;
    d->mFramesPerPacket = framesPerPacket;
    d->mBytesPerFrame = bytesPerFrame;
    d->mChannelsPerFrame = channelsPerFrame;
    d->mBitsPerChannel = bitsPerChannel;
    d->mReserved = 0;
}

void FormatSimpleName(const AudioStreamBasicDescription &d, char *buffer, size_t length, bool abbreviate)
{
    if (!buffer || length == 0)
        return;
    const char *fixed = d.mFormatID == kCAC3 ? "AC-3 for SPDIF" : d.mFormatID == kAC3 ? "AC-3" : nullptr;
    if (fixed) {
        snprintf(buffer, length, "%s", fixed);
        return;
    }
    if (d.mFormatID != kLPCM) {
        const char code[5] = {char(d.mFormatID >> 24), char(d.mFormatID >> 16), char(d.mFormatID >> 8),
                              char(d.mFormatID), 0};
        snprintf(buffer, length, "%s", code); // cut at a zero byte of the code, and to the buffer
        return;
    }
    const uint32_t f = d.mFormatFlags;
    const char *m = (f & kNonMixable) ? "Unmixable" : "Mixable";
    const char *e = (f & kBigEndian) ? "Big Endian" : nullptr;
    // The float bit wins over the signed bit, so a description with both set is named a float.
    const char *k = (f & kFloat) ? (abbreviate ? "Float" : "Floating Point")
                    : (f & kSigned) ? (abbreviate ? "SInt" : "Signed Integer")
                                    : (abbreviate ? "UInt" : "Unsigned Integer");
    // Alignment is named just for samples that do not fill their word; packed ones leave g null,
    // which also drops the word size from the name.
    const char *g = (f & kPacked) ? nullptr : (f & kHigh) ? "High" : "Low";
    const int c = int(d.mChannelsPerFrame);
    const int b = int(d.mBitsPerChannel);
    // No division by a zero channel count: such a description has no word size.
    const int w = d.mChannelsPerFrame ? int(d.mBytesPerFrame / d.mChannelsPerFrame) * 8 : 0;
    // Little endian is never spelled out: e is null then and its word is left out. 24 signed bits,
    // unpacked, in 8-byte stereo frames give w = 8 / 2 * 8 = 32 and "Mixable 2 Ch Low
    // SInt24/SInt32".
    if (abbreviate) {
        if (e && g)
            snprintf(buffer, length, "%s %d Ch %s %s %s%d/%s%d", m, c, e, g, k, b, k, w);
        else if (e)
            snprintf(buffer, length, "%s %d Ch %s %s%d", m, c, e, k, b);
        else if (g)
            snprintf(buffer, length, "%s %d Ch %s %s%d/%s%d", m, c, g, k, b, k, w);
        else
            snprintf(buffer, length, "%s %d Ch %s%d", m, c, k, b);
    } else {
        if (e && g)
            snprintf(buffer, length, "%s %d Channel %d Bit %s %s Aligned %s in %d Bits", m, c, b, e, k, g, w);
        else if (e)
            snprintf(buffer, length, "%s %d Channel %d Bit %s %s", m, c, b, e, k);
        else if (g)
            snprintf(buffer, length, "%s %d Channel %d Bit %s Aligned %s in %d Bits", m, c, b, k, g, w);
        else
            snprintf(buffer, length, "%s %d Channel %d Bit %s", m, c, b, k);
    }
}

bool FormatIsPlausible(const AudioStreamBasicDescription &d)
{
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too. A rate of 0 passes.
    if (!(d.mSampleRate >= 0))
        return false;
    if (d.mBytesPerPacket > 999999 || d.mFramesPerPacket > 999999 || d.mBytesPerFrame > 999999)
        return false;
    if (d.mChannelsPerFrame > 1024 || d.mBitsPerChannel > 1024 || d.mFormatID == 0)
        return false;
    // Uncompressed audio has one frame in each packet, so the packet and frame sizes must agree.
    if (d.mFormatID == kLPCM && (d.mFramesPerPacket != 1 || d.mBytesPerPacket != d.mBytesPerFrame))
        return false;
    return true;
}

char *FormatLongDescription(const AudioStreamBasicDescription &d, char *buffer, size_t length)
{
    if (!buffer || length == 0)
        return buffer;
    buffer[0] = 0;
    size_t used = 0;
    char code[11];
    append(buffer, length, &used, "%2d ch, %6.0f Hz, %s (0x%08X) ", int(d.mChannelsPerFrame), d.mSampleRate,
           FourCCToText(d.mFormatID, code), d.mFormatFlags);
    const uint32_t f = d.mFormatFlags;
    if (d.mFormatID == kLPCM) {
        // A non-interleaved frame holds one channel's sample, so its bytes are not divided by the
        // channel count.
        const uint32_t n = (f & kNonInterleaved) ? 1 : d.mChannelsPerFrame;
        // Bytes per sample; 0 means unknown and suppresses byte order, packing and alignment
        // below.
        const uint32_t s = (d.mBytesPerFrame && n) ? d.mBytesPerFrame / n : 0;
        const char *order = s >= 2 ? ((f & kBigEndian) ? " big-endian" : " little-endian") : "";
        const char *kind = (f & kFloat) ? "float" : "integer";
        const char *sign = (f & kFloat) ? "" : (f & kSigned) ? " signed" : " unsigned";
        char packing[40] = "";
        // 24 bits in 4 bytes differ from 4 * 8 = 32, so without the packed bit the text ends in ",
        // unpacked in 4 bytes low-aligned".
        if (s > 0 && s * 8 != d.mBitsPerChannel)
            snprintf(packing, sizeof packing, (f & kPacked) ? "packed in %d bytes" : "unpacked in %d bytes", int(s));
        const char *align = "";
        if (s >= 1 && (d.mBitsPerChannel != s * 8 || d.mBitsPerChannel % 8 != 0))
            align = (f & kHigh) ? " high-aligned" : " low-aligned";
        const char *interleaving = (f & kNonInterleaved) ? ", deinterleaved" : "";
        const char *separator = (packing[0] || align[0]) ? ", " : "";
        char bits[40];
        // Fixed-point samples: flags holding 0xC00 give 0xC00 >> 7 = 24 fraction bits, and 32 bits
        // per channel print as "8.24".
        const uint32_t fraction = (f & kFractionMask) >> 7;
        if (fraction)
            snprintf(bits, sizeof bits, "%d.%d", int(d.mBitsPerChannel - fraction), int(fraction));
        else
            snprintf(bits, sizeof bits, "%d", int(d.mBitsPerChannel));
        append(buffer, length, &used, "%s-bit%s%s %s%s%s%s%s", bits, order, sign, kind, separator, packing,
               align, interleaving);
    } else if (d.mFormatID == kALAC) {
        static const int depths[] = {16, 20, 24, 32};
        // For this format the whole flag word is a number from 1 to 4, not a set of bits; 3
        // selects 24. The range check keeps the table index valid.
        if (f >= 1 && f <= 4)
            append(buffer, length, &used, "from %d-bit source, ", depths[f - 1]);
        else
            append(buffer, length, &used, "from UNKNOWN source bit depth, ");
        append(buffer, length, &used, "%d frames/packet", int(d.mFramesPerPacket));
    } else {
        append(buffer, length, &used, "%d bits/channel, %d bytes/packet, %d frames/packet, %d bytes/frame",
               int(d.mBitsPerChannel), int(d.mBytesPerPacket), int(d.mFramesPerPacket), int(d.mBytesPerFrame));
    }
    return buffer;
}
