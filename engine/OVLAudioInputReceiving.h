#pragma once
// Receives the capture engine's blocks. Both calls run on the feeder thread; the buffer belongs
// to the engine and is valid only during the call.
#include "CoreAudioTypes.h"

class OVLAudioInput;

class OVLAudioInputReceiving {
public:
    virtual ~OVLAudioInputReceiving() = default;
    // One interleaved stereo buffer holding the mix of all slots.
    virtual void audioInput(OVLAudioInput *input, AudioBufferList *mixedBuffer, uint32_t numFrames) = 0;
    // One interleaved stereo buffer holding only slot `track` (0, 1 or 2).
    virtual void audioInput(OVLAudioInput *input, AudioBufferList *buffer, uint32_t numFrames,
                            uint32_t track) = 0;
};
