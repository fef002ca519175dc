#pragma once
// The pull side of an audio stage. Statuses: 0, kOVLAudioEndOfStream (666), kOVLAudioNoDataYet
// (667) or an error passed through.
#include "CoreAudioTypes.h"
#include "OVLAudioBuffers.h"

class OVLAudioSource {
public:
    virtual ~OVLAudioSource() = default;

    // The caller sets *ioFrames to the frames wanted and gives buffers with that much room
    // (mDataByteSize = room); the source fills from the start of each buffer and sets both the
    // byte sizes and *ioFrames to what it delivered. Runs on the caller's (often real-time) thread.
    virtual OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                  uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                  const void *sender) = 0;
    virtual AudioStreamBasicDescription audioDescription() = 0;
    virtual OSStatus getAudioDescription(AudioStreamBasicDescription *outDescription)
    {
        *outDescription = audioDescription();
        return 0;
    }
    virtual uint32_t maxRequestFrames() = 0;
    virtual OSStatus setMaxRequestFrames(uint32_t frames) = 0;
    // Frames still to come when known, else -1.
    virtual int64_t framesAvailable() { return -1; }
    virtual bool isFlushing() { return false; }
    virtual void flush() {}
};
