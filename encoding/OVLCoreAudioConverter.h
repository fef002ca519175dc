#pragma once
// The converter for every format the platform's converters produce or read: linear PCM in all
// its layouts, AAC, Apple Lossless and IMA 4:1 (and MP3 when decoding). It wraps one platform
// converter, rebuilds it whenever a setting changes, answers the format pop-ups from the format
// queries and the file-type catalogue, and pulls its input through its data source. It serves
// as encoder, as decoder (inverseConverter()) and as plain PCM converter, and can be rendered
// as an audio source.
#include "AudioConverter.h"
#include "OVLAudioConverter.h"
#include "OVLAudioSource.h"

#include <memory>
#include <vector>

class OVLCoreAudioConverter : public OVLAudioConverter, public OVLAudioSource {
public:
    // Null when no output description is known for the type or the converter cannot be made.
    static std::shared_ptr<OVLCoreAudioConverter> initWithFileType(uint32_t fileType);
    static std::shared_ptr<OVLCoreAudioConverter>
    initWithInputDescription(const AudioStreamBasicDescription &input,
                             const AudioStreamBasicDescription &output, int32_t bitRate,
                             int32_t quality);
    ~OVLCoreAudioConverter() override;

    static OSStatus defaultOutputDescription(AudioStreamBasicDescription *out, uint32_t fileType);
    static OSStatus getDefaultASBD(AudioStreamBasicDescription *d);
    static OSStatus getDefaultDescription(AudioStreamBasicDescription *d);
    // Sorted, distinct minima or maxima of value ranges (doubles).
    static QVariantList arrayFromAudioValueRangeValues(const plat::AudioValueRange *ranges,
                                                       uint32_t count, bool getMaximum);

    OSStatus getInputDescription(AudioStreamBasicDescription *out) override;
    OSStatus getOutputDescription(AudioStreamBasicDescription *out) override;
    const AudioStreamBasicDescription *outputDescription() override { return &mOutputDesc; }
    OSStatus setInputDescription(const AudioStreamBasicDescription *d) override;
    OSStatus setOutputDescription(const AudioStreamBasicDescription *d) override;
    OSStatus setInputSampleRate(double rate);
    OSStatus setAudioFormatID(uint32_t formatID) override;
    OSStatus setFormatFlags(uint32_t flags) override;
    OSStatus setBitsPerChannel(uint32_t bits) override;
    OSStatus setSampleRate(double rate) override;
    OSStatus setNumberChannels(uint32_t channels) override;
    OSStatus getSampleRate(double *out) override;
    OSStatus getBitsPerChannel(uint32_t *out);
    OSStatus setBitRate(uint32_t bitRate) override;
    OSStatus getBitRate(uint32_t *out) override;
    OSStatus setCodecQuality(uint32_t quality) override;
    OSStatus getCodecQuality(uint32_t *out) override;
    OSStatus setSampleRateConversionQuality(uint32_t quality) override;
    OSStatus getSampleRateConversionQuality(uint32_t *out) override;
    OSStatus setDecompressionCookie(const void *cookie, uint32_t size) override;
    OSStatus getCompressionMagicCookie(void **outCookie, uint32_t *outSize) override;
    // Buffers handed out are malloc'ed; the caller frees them with free().
    OSStatus getConverterProperty(uint32_t property, void **outData, uint32_t *outSize);
    static OSStatus getAudioFormatProperty(uint32_t property, uint32_t specifierSize,
                                           const void *specifier, void **outData, uint32_t *outSize);
    static OSStatus getAudioFormatPropertyNoSpecifier(uint32_t property, void **outData,
                                                      uint32_t *outSize);
    // map: one input channel index per output channel; read back into the same buffer.
    OSStatus setChannelMap(int32_t *map, uint32_t mapSize);
    OSStatus getInputIsExternallyFramed(bool *out) override;
    OSStatus getOutputIsExternallyFramed(bool *out) override;
    OSStatus getMaximumOutputPacketSize(uint32_t *out) override;
    OSStatus getMaximumInputPacketSize(uint32_t *out);
    OSStatus getMinimumInputBufferSize(uint32_t *out);
    OSStatus getMinimumOutputBufferSize(uint32_t *out);
    OSStatus getReadyToEncode() override;
    OSStatus reset() override;
    std::shared_ptr<OVLAudioConverter> inverseConverter() override;
    // AAC: the encoder's one frame of priming.
    uint32_t decodedLeadingFrames() override;
    uint32_t encoderPrimingFrames() override;
    uint32_t fileType() override { return mFileTypeID; }
    QString nibName() override { return QStringLiteral("OVLCoreAudioConverterView"); }
    void setLogZeros(bool v) { mLogZeros = v; }
    bool logZeros() const { return mLogZeros; }

    // Filling thread; hold the converter's lock for the whole platform fill.
    OSStatus fillComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                               uint32_t *ioNumPackets) override;
    OSStatus flushComplexBuffer(AudioBufferList *ioData, AudioStreamPacketDescription *packets,
                                uint32_t *ioNumPackets) override;
    // The step behind the platform converter's input procedure.
    OSStatus converter(plat::AudioConverter *platformConverter, uint32_t *ioPackets,
                       AudioBufferList *ioData, AudioStreamPacketDescription **outPacketDescriptions);
    using OVLAudioConverter::converter;

    QVariantList availableAudioFormats() override;
    QStringList availableAudioFormatNames() override;
    static QString getFormatName(uint32_t formatID);
    QVariantList availableSampleRates() override;
    QVariantList applicableSampleRates() override;
    std::optional<QVariantList> availableBitRates() override;
    std::optional<QVariantList> applicableBitRates() override;
    QVariantList availableFormatFlags() override { return availableFormatFlags(false); }
    QVariantList availableFormatFlags(bool all);
    QVariantList availableBitsPerChannel() override;
    QVariantList applicableBitsPerChannel() override { return applicableBitsPerChannel(false); }
    QVariantList applicableBitsPerChannel(bool all);
    QVariantList availableNumberChannels() override;
    QVariantList applicableChannels() override;
    // Raw queries: buffers the caller frees with free(); a failing query gives a count of 0.
    OSStatus getAvailableAudioFormats(uint32_t **outFormats, uint32_t *outCount);
    OSStatus getAvailableSampleRates(plat::AudioValueRange **outRanges, uint32_t *outCount);
    OSStatus getApplicableSampleRates(plat::AudioValueRange **outRanges, uint32_t *outCount);
    OSStatus getAvailableEncodeBitRates(plat::AudioValueRange **outRanges, uint32_t *outCount);
    OSStatus getApplicableEncodeBitRates(plat::AudioValueRange **outRanges, uint32_t *outCount);

    // ---- audio source (a decoder rendered as a stage; the rendering thread)
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    AudioStreamBasicDescription audioDescription() override { return mOutputDesc; }
    uint32_t maxRequestFrames() override { return 1024; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return 512; }
    void flush() override {}
    bool isFlushing() override { return false; }

protected:
    OVLCoreAudioConverter() = default;

private:
    OSStatus createPlatformConverter();
    OSStatus disposePlatformConverter();
    void setMonoChannelMap();
    QVariantList sampleRatesFromRanges(const plat::AudioValueRange *ranges, uint32_t count);
    uint32_t catalogueFileType(bool forBits) const;
    // The platform converter's properties; kOVLConverterCreationError while there is none.
    OSStatus getUInt32Property(uint32_t property, uint32_t *out) const;
    OSStatus setConverterProperty(uint32_t property, uint32_t size, const void *data);
    // Observers hear the setting as one change.
    OSStatus setPropertyAsChange(uint32_t property, uint32_t size, const void *data);

    AudioStreamBasicDescription mInputDesc{};
    AudioStreamBasicDescription mOutputDesc{};
    std::unique_ptr<plat::AudioConverter> mAudioConverter;
    uint32_t mFileTypeID = 0;
    bool mLogZeros = false;
};
