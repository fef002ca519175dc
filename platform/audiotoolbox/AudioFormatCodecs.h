#pragma once
// What the codecs of this layer do (formats, rates, bit rates) and how each linear PCM layout
// maps onto a sample format of the codec library. Used by the converter and the format queries.
#include "CoreAudioTypes.h"

#include "Libav.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::codecs {

constexpr double kMinSampleRate = 8000;
constexpr double kMaxSampleRate = 192000;

std::vector<uint32_t> encodableFormats();
std::vector<uint32_t> decodableFormats();
bool canEncode(uint32_t formatID);
bool canDecode(uint32_t formatID);

std::vector<double> aacSampleRates();
// AAC LC bit rates; channels 0 gives every rate the encoder is offered at, sampleRate 0 ignores
// the rate's ceiling.
std::vector<double> aacBitRates(uint32_t channels, double sampleRate);
uint32_t aacDefaultBitRate(uint32_t channels, double sampleRate);

// Apple Lossless format flags give the source bit depth: 1 16, 2 20, 3 24, 4 32 (0 reads as 16).
uint32_t alacBitDepth(uint32_t formatFlags);

// Fills the derived fields of a description ('fmti'); 'fmt?' for a format or layout that this
// layer does not handle.
OSStatus completeDescription(AudioStreamBasicDescription *d);

// How one buffer of linear PCM samples maps onto a native sample format. Samples that are not
// native (big-endian, 24-bit, signed 8-bit, unsigned wider than 8 bits, aligned in a wider
// container) pass through a conversion to the native format first.
struct PcmLayout {
    AVSampleFormat native = AV_SAMPLE_FMT_NONE; // planar when the description is non-interleaved
    bool direct = false;      // the bytes already are the native format
    uint32_t channels = 0;
    uint32_t buffers = 0;     // 1 interleaved, channels non-interleaved
    uint32_t bytesPerFrame = 0; // per buffer
    uint32_t container = 0;   // bytes per sample
    uint32_t bits = 0;
    bool isFloat = false;
    bool isSigned = false;
    bool bigEndian = false;
    bool alignedHigh = false;
};
bool pcmLayout(const AudioStreamBasicDescription &d, PcmLayout *out);
// count samples (frames × channels in the buffer); dst holds native samples.
void pcmToNative(const PcmLayout &l, const void *src, void *dst, size_t count);
void pcmFromNative(const PcmLayout &l, const void *src, void *dst, size_t count);

} // namespace plat::codecs
