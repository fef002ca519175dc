#pragma once
// The live preview's receiver: decoded audio of the main encoder, and the bracket around a swap
// of the main encoder. Not owned by the converter thread; the owner clears it before going away.
//
// writePreviewBufferList, converterThread(didChangeBypassGraph), beginSwitch and finishSwitch run
// on the converter thread (not real-time, but they should only hand the audio on). The other four
// belong to the recorder's own preview control.
#include "CoreAudioTypes.h"

class OVLConverterThread;

class OVLConverterThreadLivePreviewDelegate {
public:
    virtual ~OVLConverterThreadLivePreviewDelegate() = default;

    virtual bool isLivePreviewing() = 0;
    virtual OSStatus startLivePreview() = 0;
    virtual OSStatus stopLivePreview() = 0;
    // Decoded preview audio: 32-bit float, non-interleaved stereo at the main encoder's input
    // rate; numPackets is the frame count. The buffers are valid during the call only.
    virtual void writePreviewBufferList(AudioBufferList *bufferList, uint32_t numPackets) = 0;
    // The thread switched its effects graph back on (bypassGraph is the new bypass value).
    virtual void converterThread(OVLConverterThread *thread, bool bypassGraph) = 0;
    // A swap of the main encoder begins with this many frames in flight (fed to the old encoder
    // and never heard), which the new encoder is fed again.
    virtual void beginSwitch(uint32_t framesInFlight) = 0;
    // The swap's bridge is over: frames fed again from the bridge minus frames decoded since.
    virtual void finishSwitch(int32_t frameDifference) = 0;
    virtual uint32_t readBufferFrames() = 0;
};
