#pragma once
// Audio converters: linear PCM between any layouts, rates and channel counts; linear PCM to AAC
// (LC), Apple Lossless and IMA 4:1; AAC, Apple Lossless, IMA 4:1 and MP3 back to linear PCM.
// Built on libavcodec and libswresample.
//
// A converter pulls its input through an input procedure and fills the caller's buffers with
// whole packets. The procedure either points the buffers it is given at its own memory or fills
// the memory they carry; what it hands over is copied before the procedure is called again.
// Delivering 0 packets with status 0 means the end of the input: the converter then drains
// what it holds (encoder delay, resampler tail) and afterwards delivers nothing until reset().
// Any other non-zero status from the procedure ends the fill with that status and the packets
// produced so far; the converter keeps its state, so a later fill carries on (the "no data yet"
// answer of the stages).
//
// Magic cookies ('cmgc', 'dmgc') are the codec configuration in the form FFmpeg's decoders take:
// AAC the AudioSpecificConfig; Apple Lossless the 36-byte 'alac' atom (size, 'alac', version,
// then the 24-byte ALACSpecificConfig). 'dmgc' also takes a bare 24-byte ALACSpecificConfig, a
// 'frma'-prefixed atom and, for AAC, an MPEG-4 ES descriptor.
//
// Not thread-safe: one thread at a time (callers lock). Not for real-time threads: fills
// allocate when buffers grow.
#include "CoreAudioTypes.h"
#include "FourCC.h"

#include <cstdint>
#include <memory>

namespace plat {

// Statuses of the converter and format services.
enum : OSStatus {
    kAudioConverterErr_FormatNotSupported = plat::fourcc("fmt?"),
    kAudioConverterErr_OperationNotSupported = plat::fourcc("op??"),
    kAudioConverterErr_PropertyNotSupported = plat::fourcc("prop"),
    kAudioConverterErr_InvalidInputSize = plat::fourcc("insz"),
    kAudioConverterErr_InvalidOutputSize = plat::fourcc("otsz"),
    kAudioConverterErr_BadPropertySizeError = plat::fourcc("!siz"),
    kAudioConverterErr_RequiresPacketDescriptionsError = plat::fourcc("!pkd"),
    kAudioConverterErr_UnsupportedSetting = plat::fourcc("!dat"),
    kAudioConverterErr_CodecError = plat::fourcc("code"), // the codec library failed
};

// Converter properties (values as the comments say; sizes in bytes).
enum : uint32_t {
    kAudioConverterCurrentInputStreamDescription = plat::fourcc("acid"), // ASBD, read only
    kAudioConverterCurrentOutputStreamDescription = plat::fourcc("acod"), // ASBD, read only
    kAudioConverterPrimeMethod = plat::fourcc("prmm"), // uint32 (0 pre, 1 normal, 2 none)
    kAudioConverterChannelMap = plat::fourcc("chmp"), // int32 per output channel; -1 silence
    kAudioConverterEncodeBitRate = plat::fourcc("brat"), // uint32 bits per second
    kAudioConverterCodecQuality = plat::fourcc("cdqu"), // uint32 0...127
    kAudioConverterSampleRateConverterQuality = plat::fourcc("srcq"), // uint32 0...127
    kAudioConverterDecompressionMagicCookie = plat::fourcc("dmgc"), // bytes, write only
    kAudioConverterCompressionMagicCookie = plat::fourcc("cmgc"), // bytes, read only
    kAudioConverterApplicableEncodeSampleRates = plat::fourcc("vesr"), // AudioValueRange[]
    kAudioConverterAvailableEncodeBitRates = plat::fourcc("vebr"), // AudioValueRange[]
    kAudioConverterApplicableEncodeBitRates = plat::fourcc("aebr"), // AudioValueRange[]
    kAudioConverterPropertyMaximumInputPacketSize = plat::fourcc("xips"), // uint32
    kAudioConverterPropertyMaximumOutputPacketSize = plat::fourcc("xops"), // uint32
    kAudioConverterPropertyMinimumInputBufferSize = plat::fourcc("mibs"), // uint32
    kAudioConverterPropertyMinimumOutputBufferSize = plat::fourcc("mobs"), // uint32
    kAudioConverterPrimeInfo = plat::fourcc("prim"), // AudioConverterPrimeInfo, read only
};

enum : uint32_t {
    kConverterPrimeMethod_Pre = 0,
    kConverterPrimeMethod_Normal = 1,
    kConverterPrimeMethod_None = 2,
};

// Frames of an encoder's output that are not audio: its priming ahead of the first input frame,
// and the padding after the last (0 here: the last packet's own length says where audio ends).
struct AudioConverterPrimeInfo {
    uint32_t leadingFrames;
    uint32_t trailingFrames;
};

struct AudioValueRange {
    double mMinimum;
    double mMaximum;
};

class AudioConverter {
public:
    // Runs on the filling thread, inside fillComplexBuffer(). *ioNumberDataPackets: in, packets
    // wanted; out, packets delivered. ioData has one buffer per channel for non-interleaved
    // input, else one; each carries memory of mDataByteSize bytes to fill or to replace.
    // Compressed input of variable packet size must hand its descriptions through
    // *outDataPacketDescription.
    using InputProc = OSStatus (*)(AudioConverter *converter, uint32_t *ioNumberDataPackets,
                                   AudioBufferList *ioData,
                                   AudioStreamPacketDescription **outDataPacketDescription,
                                   void *userData);

    // 0 and a converter, or 'fmt?' when the pair cannot be converted (both descriptions must
    // be complete: see kAudioFormatProperty_FormatInfo in AudioFormat.h).
    static OSStatus create(const AudioStreamBasicDescription &in,
                           const AudioStreamBasicDescription &out,
                           std::unique_ptr<AudioConverter> *outConverter);
    ~AudioConverter();
    AudioConverter(const AudioConverter &) = delete;
    AudioConverter &operator=(const AudioConverter &) = delete;

    // Drops every buffered sample and packet and starts a new stream.
    OSStatus reset();

    OSStatus getPropertyInfo(uint32_t property, uint32_t *outSize, bool *outWritable);
    // *ioSize: in, room; out, bytes written. Too little room: '!siz'.
    OSStatus getProperty(uint32_t property, uint32_t *ioSize, void *outData);
    OSStatus setProperty(uint32_t property, uint32_t size, const void *data);

    // *ioOutputDataPackets: in, room in packets; out, packets produced. outData's buffers give
    // their room in mDataByteSize and get the bytes produced. outPacketDescription (room for
    // *ioOutputDataPackets entries) is required for output of variable packet size.
    OSStatus fillComplexBuffer(InputProc proc, void *userData, uint32_t *ioOutputDataPackets,
                               AudioBufferList *outData,
                               AudioStreamPacketDescription *outPacketDescription);

    struct Impl;

private:
    explicit AudioConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace plat
