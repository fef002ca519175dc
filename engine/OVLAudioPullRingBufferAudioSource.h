#pragma once
// The producer behind a pull ring buffer; called on the ring's producer thread.
#include "CoreAudioTypes.h"

class OVLAudioPullRingBufferAudioSource {
public:
    virtual ~OVLAudioPullRingBufferAudioSource() = default;
    // As OVLAudioSource::renderFrames; kOVLAudioEndOfStream at the end of the audio.
    virtual OSStatus pullFrames(uint32_t *ioFrames, AudioBufferList *bufferList,
                                const AudioTimeStamp *timeStamp) = 0;
};
