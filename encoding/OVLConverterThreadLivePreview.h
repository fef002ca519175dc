#pragma once
// A converter thread's live preview, and the bridge that carries a swap of its main encoder
// across without a gap.
//
// The preview pulls the main encoder's packets through a decoder and hands the audio to its
// delegate, less the decoder's start-up output and any padding past the input fed so far. The
// bridge keeps the main encoder's latest input in a limbo ring, so that a new main encoder is fed
// again what the old one took but had not yet put into its file (nor, with a preview, into the
// listener's ears). A swap needs the bridge with or without a preview: the converter thread owns
// one of these from its creation, and previews while it has a delegate.
//
// Threads: setDelegate and delegate on any thread. Everything else on the conversion thread
// only, inside the thread's own cycle (or before the thread starts). Nothing here allocates or
// locks after prepare() but the limbo ring's own short lock and the converters' locks that a
// decoding step holds, as the thread always has.
#include "OVLAudioBuffers.h"
#include "OVLAudioConverter.h"
#include "OVLAudioRingBuffer.h"
#include "OVLConverterThreadLivePreviewDelegate.h"

#include <atomic>
#include <memory>

class OVLConverterThreadLivePreview {
public:
    // The packet room of the decoder's input.
    static constexpr uint32_t kPacketBufferBytes = 262144;

    // The preview's format: 32-bit float, non-interleaved stereo at the given rate.
    static AudioStreamBasicDescription format(double sampleRate);

    // For a main encoder taking input at inputSampleRate. Null when a buffer cannot be made.
    static std::unique_ptr<OVLConverterThreadLivePreview> create(double inputSampleRate);

    // Any thread. The counters are zeroed by the conversion thread at its next cycle.
    void setDelegate(OVLConverterThreadLivePreviewDelegate *delegate);
    OVLConverterThreadLivePreviewDelegate *delegate() const { return mDelegate.load(); }

    // ---- the loop's points
    // As the conversion begins: room for bufferBytes of decoded audio per channel.
    OSStatus prepare(uint32_t bufferBytes, OVLAudioConverter &mainEncoder);
    // At the top of every cycle. Zeroes the counters a new delegate asked for and ends a bridge
    // whose main encoder has finished. Returns the delegate of this cycle (null: no preview).
    OVLConverterThreadLivePreviewDelegate *beginCycle(OVLAudioConverter &mainEncoder, bool mainEncoderRunning);
    // One block of preview in place of the main encoder's own step: the decoder pulls the main
    // encoder's packets (the thread's pull writes them to the file too). The decoder's status,
    // or the failure of that encode step; outFrames is what the decoder made.
    OSStatus step(OVLConverterThreadLivePreviewDelegate *preview, OVLAudioConverter &decoder,
                  OVLAudioConverter &mainEncoder, uint32_t *outFrames);
    // After a step of the main encoder without a preview: a bridge ends once its ring is fed again.
    void mainEncoderStepped();
    // While bridging, the secondary encoders wait until the new main encoder has caught up.
    bool isSwitching() const { return mIsSwitching; }

    // A new main encoder takes over in the middle of a file. Before it: what the old decoder
    // already made reaches the preview. After it: returns the frames in flight, which the ring
    // keeps to feed the new encoder again; the previous encoder's lead is still the one noted.
    void drainDecoder(OVLConverterThreadLivePreviewDelegate *preview, OVLAudioConverter *decoder);
    uint32_t beginSwap(OVLConverterThreadLivePreviewDelegate *preview, OVLAudioConverter &previous,
                       OVLAudioConverter &next);
    // After a split or a swap into new files: a decoder started afresh, and the main encoder's
    // input from where the drained one ended.
    void restart(OVLAudioConverter &mainEncoder);

    // ---- the main encoder's input (inside the thread's pulls)
    // Before a pull of PCM for any encoder.
    void beginPull() { mDidPullFromLimbo = false; }
    // Frames in flight the bridge still holds; 0 when not bridging.
    uint32_t bridgeFrames() const;
    // Reads up to maxFrames in flight into a stereo list (0 when not bridging).
    uint32_t readBridge(uint32_t maxFrames, AudioBufferList *list);
    // Keeps the main encoder's new input (stereo only) for a swap to come.
    void keepForBridge(uint32_t frames, AudioBufferList *list);
    // After a pull of count frames: counts them, keeps the main encoder's input when keep (and
    // not bridging), and turns a pull of nothing while bridging into "nothing yet".
    OSStatus endPull(bool isMain, bool keep, uint32_t count, AudioBufferList *list, OSStatus result);

    // ---- the main encoder's output
    // Packets the main encoder made (it started, or the last swap or split).
    void mainPacketsMade(uint32_t packets) { mMainPacketsOut += packets; }
    // Of packets just made, how many lead ones stay out of the file: after a swap the new
    // encoder's first packets cover what the file already holds.
    uint32_t takeFilePacketsToSkip(uint32_t packets);

    // ---- inside the decoder's pull of packets
    bool isDrainingDecoder() const { return mDrainingDecoder; }
    void *packetBuffer() const { return mDecoderInputBufferList->mBuffers[0].mData; }
    // The encode step run for the decoder failed: the step ends with that status rather than as
    // a clean end of input.
    void encodeFailed(OSStatus status) { mEncodeError = status; }

private:
    OVLConverterThreadLivePreview() = default;
    void deliver(OVLConverterThreadLivePreviewDelegate *preview, AudioBufferList *list, uint32_t frames);
    void endSwitch(OVLConverterThreadLivePreviewDelegate *preview);

    std::atomic<OVLConverterThreadLivePreviewDelegate *> mDelegate{nullptr};
    std::atomic<bool> mResetCounters{false};
    OVLAudioBufferListPtr mDecodedBufferList;
    OVLAudioBufferListPtr mDecoderInputBufferList;
    std::shared_ptr<OVLAudioRingBuffer> mLimboRingBuffer;
    bool mIsSwitching = false;
    bool mDrainingDecoder = false;
    bool mDidPullFromLimbo = false;
    OSStatus mEncodeError = 0;
    int64_t mEncoderInputFramesCount = 0;
    int64_t mDecoderOutputFramesCount = 0;
    int64_t mSwitchExtraInputFrames = 0;
    // The main encoder's packets since it started (or the last swap or split).
    int64_t mMainPacketsOut = 0;
    // A decoder's first output is start-up (the encoder's priming and its own delay), never
    // audio: it is dropped before the preview, and mDecoderOutputFramesCount counts audio only.
    uint32_t mDecoderLeadFrames = 0;
    uint32_t mPreviewSkipFrames = 0;
    // Packets of a new main encoder that cover what its file already holds.
    uint32_t mFilePacketsToSkip = 0;
};
