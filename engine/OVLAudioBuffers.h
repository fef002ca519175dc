#pragma once
// Buffer-list allocation and stream-description helpers shared by every audio stage.
// None of these may be called from a real-time render callback (they allocate or free).
#include "CoreAudioTypes.h"

#include <QVariantMap>

// Render statuses passed between stages besides 0 and platform errors.
enum : OSStatus {
    kOVLAudioEndOfStream = 666, // the source has no more audio and never will
    kOVLAudioNoDataYet = 667,   // nothing available yet; ask again later
    // A failure with no code of its own: a missing component, buffer or argument.
    kOVLAudioGenericErr = 1,
};

// A list with room for count buffers. With count and bytes non-zero each buffer gets one channel
// and its own page-aligned block of bytes (null with size 0 when that allocation failed); with
// bytes 0 the buffers stay empty for the caller to point at memory of its own.
AudioBufferList *OVLAllocateAudioBufferList(uint32_t count, uint32_t bytes);
// Frees every non-null mData, then the list. Null is ignored.
void OVLFreeAudioBufferList(AudioBufferList *list);

// 32-bit float linear PCM at 44100 Hz with the given channel count.
AudioStreamBasicDescription *OVLFillFloatPCMDescription(AudioStreamBasicDescription *description,
                                                        uint32_t channels, bool nonInterleaved);

// The stream description dictionary ("mSampleRate" ... "mReserved"); missing keys read as 0.
AudioStreamBasicDescription OVLGetASBDFromDictionary(const QVariantMap &dictionary);
QVariantMap OVLAddASBDToDictionary(const AudioStreamBasicDescription &description);
