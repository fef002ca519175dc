#pragma once
// The effects stage between a converter thread's first source and its main encoder. The thread
// renders it on its own thread and no other; start() and setWithArray() are main-thread calls.
//
// OVLPassThroughGraph hands the source's audio on unchanged: the stage of a thread whose chain
// holds no effects.
#include "OVLAudioSource.h"

#include <QVariantList>

#include <atomic>

class OVLConverterThreadGraph : public OVLAudioSource {
public:
    // 0, or the status that keeps the converter thread from starting.
    virtual OSStatus start() = 0;
    // The effects-chain array (one class-info dictionary per unit, then the enable dictionary).
    virtual void setWithArray(const QVariantList &settings) = 0;
    // Not owned.
    virtual void setInputSource(OVLAudioSource *source) = 0;
    virtual OVLAudioSource *inputSource() = 0;
};

class OVLPassThroughGraph : public OVLConverterThreadGraph {
public:
    OSStatus start() override { return 0; }
    void setWithArray(const QVariantList &settings) override { mSettings = settings; }
    QVariantList settings() const { return mSettings; }
    void setInputSource(OVLAudioSource *source) override { mInputSource = source; }
    OVLAudioSource *inputSource() override { return mInputSource; }

    // Runs on the converter thread.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override
    {
        if (!mInputSource) {
            *ioFrames = 0;
            return kOVLAudioEndOfStream;
        }
        return mInputSource->renderFrames(ioFrames, ioData, ioRenderFlags, timeStamp, sender);
    }
    AudioStreamBasicDescription audioDescription() override
    {
        return mInputSource ? mInputSource->audioDescription() : AudioStreamBasicDescription{};
    }
    uint32_t maxRequestFrames() override { return 32768; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return 512; }

private:
    OVLAudioSource *mInputSource = nullptr;
    QVariantList mSettings;
};
