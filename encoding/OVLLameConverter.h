#pragma once
// The MP3 converter: encodes stereo 32-bit float PCM with LAME and cuts LAME's byte stream into
// MPEG audio frames, one packet (with its description) per frame. LAME writes no VBR header
// frame of its own; the file writer writes that frame. At the true end of the input (the data
// source answers 0 frames with status 0) the encoder is flushed, so the last frames reach the
// file; afterwards fills deliver nothing until getReadyToEncode().
#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "OVLAudioConverter.h"
#include "ZeroedBuffer.h"

#include <memory>
#include <vector>

struct lame_global_struct;

// Owns a LAME encoder handle (lame_init); closes it with lame_close.
struct OVLLameHandleCloser {
    void operator()(lame_global_struct *handle) const;
};
using OVLLameHandle = std::unique_ptr<lame_global_struct, OVLLameHandleCloser>;

enum : uint32_t {
    kOVLLameFileType = plat::fourcc("MPG3"),
};
enum : OSStatus {
    kOVLLameEncodeError = plat::fourcc("!enc"), // LAME failed inside a fill
};

class OVLLameConverter : public OVLAudioConverter {
public:
    static std::shared_ptr<OVLLameConverter> initWithFileType(uint32_t fileType);
    static std::shared_ptr<OVLLameConverter>
    initWithInputDescription(const AudioStreamBasicDescription &input,
                             const AudioStreamBasicDescription &output, int32_t bitRate,
                             int32_t quality);
    ~OVLLameConverter() override;

    static uint32_t defaultBitrate() { return 128000; }
    static uint32_t defaultQuality() { return 64; }
    static uint32_t defaultEncodingType() { return 2; }
    static OSStatus defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t fileType);
    static AudioStreamBasicDescription defaultInputFormat();
    static uint32_t maxInputBufferSize() { return 9216; }

    OSStatus getInputDescription(AudioStreamBasicDescription *out) override;
    OSStatus getOutputDescription(AudioStreamBasicDescription *out) override;
    const AudioStreamBasicDescription *outputDescription() override { return &mOutputDesc; }
    OSStatus setInputDescription(const AudioStreamBasicDescription *d) override;
    OSStatus setOutputDescription(const AudioStreamBasicDescription *d) override;
    OSStatus getSampleRate(double *out) override;
    OSStatus setSampleRate(double rate) override;
    OSStatus getBitRate(uint32_t *out) override;
    OSStatus setBitRate(uint32_t bitRate) override;
    OSStatus getCodecQuality(uint32_t *out) override;
    OSStatus setCodecQuality(uint32_t quality) override;
    uint32_t encodingType() const { return mOutputDesc.mFormatFlags; }
    OSStatus setEncodingType(uint32_t type);
    OSStatus setFormatFlags(uint32_t flags) override { return setEncodingType(flags); }
    uint32_t channelCount() const { return mOutputDesc.mChannelsPerFrame; }
    void setChannelCount(uint32_t mode) { mOutputDesc.mChannelsPerFrame = mode; }
    OSStatus setNumberChannels(uint32_t mode) override;
    void disableUpdate() { mUpdateWhenChanged = false; }
    void enableUpdate() { mUpdateWhenChanged = true; }
    void updateEncoder();
    OSStatus getClosestBitRate(uint32_t *ioBitRate);
    OSStatus getReadyToEncode() override;
    OSStatus reset() override { return getReadyToEncode(); }
    OSStatus getMaxEncodeSize(uint32_t *out) override;

    // Whole frames into the first buffer of ioData (its mDataByteSize is the room), one
    // description per frame; never more than *ioNumPackets frames or the room holds: the rest
    // waits for the next call. Runs on the filling thread under the converter's lock.
    OSStatus fillComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                               uint32_t *ioNumPackets) override;
    // Frames that end strictly before the end of the data (or exactly at it, when atEnd);
    // at most maxPackets frames and maxBytes bytes of frames.
    uint32_t countMP3FramesInBytes(const uint8_t *bytes, uint32_t length, uint32_t *firstFrameOffset,
                                   uint32_t *framesLength, AudioStreamPacketDescription *descriptions,
                                   uint32_t *packetCount, int64_t streamLocation,
                                   uint32_t maxPackets = UINT32_MAX, uint32_t maxBytes = UINT32_MAX,
                                   bool atEnd = false);

    OSStatus getInputIsExternallyFramed(bool *out) override;
    OSStatus getOutputIsExternallyFramed(bool *out) override;
    OSStatus getMaximumOutputPacketSize(uint32_t *out) override;
    OSStatus getCompressionMagicCookie(void **outCookie, uint32_t *outSize) override;
    OSStatus setDecompressionCookie(const void *, uint32_t) override { return 0; }
    std::shared_ptr<OVLAudioConverter> inverseConverter() override;
    uint32_t decodedLeadingFrames() override;
    uint32_t fileType() override { return kOVLLameFileType; }
    QString nibName() override { return QStringLiteral("OVLLameConverterView"); }
    QString version() override;
    QVariantList availableAudioFormats() override;
    QStringList availableAudioFormatNames() override;
    QVariantList availableSampleRates() override;
    QVariantList applicableSampleRates() override { return availableSampleRates(); }
    std::optional<QVariantList> availableBitRates() override;
    std::optional<QVariantList> applicableBitRates() override;
    QVariantList availableFormatFlags() override;
    QVariantList applicableChannels() override;
    QVariantList channels() override;
    QVariantList availableNumberChannels() override;

private:
    OVLLameConverter();
    bool allocateBuffers();
    uint32_t deliverPending(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                            uint32_t maxPackets, bool atEnd);

    AudioStreamBasicDescription mInputDesc{};
    AudioStreamBasicDescription mOutputDesc{};
    OVLLameHandle mLameGlobals;
    bool mReady = false;
    uint32_t mQualityLevel = 5;
    uint32_t mBitRate = 0; // kbit/s
    plat::ZeroedBuffer<float> mLameLeftInputBuffer;
    plat::ZeroedBuffer<float> mLameRightInputBuffer;
    // Encoded bytes not yet delivered: complete frames the caller had no room for, then the
    // start of the next frame.
    plat::ZeroedBuffer<uint8_t> mLameEncodeOutputBuffer;
    uint32_t mPendingSize = 0;
    bool mUpdateWhenChanged = false;
    bool mOutOfData = false;
    AudioBufferList *mInputBufferList = nullptr;
    MP3FrameHeader mCurHeader;
};
