#pragma once
// The push side of an audio stage.
#include "CoreAudioTypes.h"

class OVLAudioReceiver {
public:
    virtual ~OVLAudioReceiver() = default;
    // Takes mDataByteSize bytes from mData of the first buffer; packetDescriptions is null for PCM.
    virtual OSStatus writeFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                 const AudioStreamPacketDescription *packetDescriptions,
                                 uint32_t track, const void *sender) = 0;
    virtual AudioStreamBasicDescription audioDescription() = 0;
    virtual OSStatus setAudioDescription(const AudioStreamBasicDescription &description) = 0;
};
