#pragma once
// Buffer-list allocation and stream-description helpers shared by every audio stage.
// None of these may be called from a real-time render callback (they allocate or free).
#include "CoreAudioTypes.h"

#include <QVariantMap>

#include <memory>

// Render statuses passed between stages besides 0 and platform errors.
enum : OSStatus {
    kOVLAudioEndOfStream = 666, // the source has no more audio and never will
    kOVLAudioNoDataYet = 667,   // nothing available yet; ask again later
    // A failure with no code of its own: a missing component, buffer or argument.
    kOVLAudioGenericErr = 1,
};

// A zero-filled list with room for count buffers. With count and bytes non-zero each buffer gets
// one channel and its own page-aligned block of bytes, not zero-filled (null with size 0 when that
// allocation failed); with bytes 0 the buffers stay empty for the caller to point at memory of
// its own.
AudioBufferList *OVLAllocateAudioBufferList(uint32_t count, uint32_t bytes);
// Frees every non-null mData, then the list. Null is ignored.
void OVLFreeAudioBufferList(AudioBufferList *list);

// Sole owner of a list made with OVLAllocateAudioBufferList. A list whose buffers point at memory
// of someone else's has those pointers cleared before it goes.
struct OVLAudioBufferListDeleter {
    void operator()(AudioBufferList *list) const { OVLFreeAudioBufferList(list); }
};
using OVLAudioBufferListPtr = std::unique_ptr<AudioBufferList, OVLAudioBufferListDeleter>;

// count buffers of bytes each; null unless every buffer got its memory (with bytes 0 the
// buffers stay empty for the caller to point at memory of its own).
OVLAudioBufferListPtr OVLMakeAudioBufferList(uint32_t count, uint32_t bytes);

// 32-bit float linear PCM at 44100 Hz with the given channel count.
AudioStreamBasicDescription *OVLFillFloatPCMDescription(AudioStreamBasicDescription *description,
                                                        uint32_t channels, bool nonInterleaved);

// The stream description dictionary ("mSampleRate" ... "mReserved"); missing keys read as 0.
AudioStreamBasicDescription OVLGetASBDFromDictionary(const QVariantMap &dictionary);
QVariantMap OVLAddASBDToDictionary(const AudioStreamBasicDescription &description);
