#pragma once
// Lets the user hear an output format before exporting: an audio source that takes PCM from a
// data source, encodes it into the preview format, decodes it again and hands out the decoded
// PCM. A mono preview (other than MP3, whose encoder makes mono itself) first mixes the PCM down
// to (left + right) / 2 with a matrix mixer, so that it sounds as the mono file will.
//
// Threads: creation, reset and release while the preview is not being rendered; renderFrames
// and everything below it (both converters, the mixer, the data source) run on the rendering
// thread, inside the converters' locks. All buffers are made at creation: rendering allocates
// nothing and the encoder fills the decoder's request memory directly.
#include "AudioUnit.h"
#include "OVLAudioConverter.h"
#include "OVLAudioSource.h"

#include <memory>
#include <vector>

class OVLPreviewConverter : public OVLAudioSource, public OVLAudioConverterDataSource {
public:
    // preview: the format to hear; io: the PCM the data source delivers. Null when a converter,
    // a description, the cookie, the mixer or a buffer cannot be made, or a converter cannot
    // get ready.
    static std::shared_ptr<OVLPreviewConverter>
    initWithPreviewAudioDescription(const AudioStreamBasicDescription &preview, uint32_t previewBitRate,
                                    uint32_t previewQuality, const AudioStreamBasicDescription &io);
    ~OVLPreviewConverter() override;

    OSStatus setupMonoMakerMixer();
    std::shared_ptr<OVLAudioConverter> encoder() const { return mEncoder; }
    std::shared_ptr<OVLAudioConverter> decoder() const { return mDecoder; }
    // Not owned. It is asked for PCM with the preview's encoder as the converter argument.
    void setDataSource(OVLAudioConverterDataSource *source) { mDataSource = source; }
    OSStatus reset();
    OSStatus getReadyToEncode();

    // Data source of both converters (the rendering thread). Statuses other than 0 and 667 from
    // upstream become an empty delivery, so that an upstream error ends the preview quietly.
    OSStatus converter(OVLAudioConverter *converter, uint32_t *ioPackets, AudioBufferList *ioData,
                       AudioStreamPacketDescription **outPacketDescriptions) override;
    // The mono maker's input (the rendering thread).
    OSStatus inputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                uint32_t bus, uint32_t numFrames, AudioBufferList *ioData);

    // ---- audio source (the rendering thread): the decoder's output.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    // The I/O format without the mono maker; float non-interleaved stereo at its rate with it.
    AudioStreamBasicDescription audioDescription() override;
    uint32_t maxRequestFrames() override { return 1024; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return 512; }
    void flush() override {}
    bool isFlushing() override { return false; }

    bool needsMonofication() const { return mNeedsMonofication; }

private:
    OVLPreviewConverter() = default;

    std::shared_ptr<OVLAudioConverter> mEncoder;
    std::shared_ptr<OVLAudioConverter> mDecoder;
    uint32_t mDecoderInputDataSize = 262144;
    AudioBufferList *mDecoderInputBufferList = nullptr;
    std::vector<AudioStreamPacketDescription> mDecoderInputPacketDescs;
    AudioBufferList *mMonoMakerBufferList = nullptr;
    OVLAudioConverterDataSource *mDataSource = nullptr;
    bool mNeedsMonofication = false;
    plat::AudioUnitRef mMonoMakerMatrixMixer;
    AudioTimeStamp mMonoMakerTimeStamp{};
    uint32_t mMonoMakerMaxFrames = 0;
    bool mEncoderOutputIsFramed = false;
    alignas(AudioBufferList) unsigned char mPartList[AudioBufferListSize(2)] = {};
};
