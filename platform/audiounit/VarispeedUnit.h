#pragma once
// The varispeed ('aufc' 'vari'): plays its input faster or slower by a continuously variable
// ratio (the playback-rate parameter, times input rate / output rate). The read position moves
// smoothly through the input, so changing the rate between or during renders never jumps; samples
// between input frames are interpolated with a 4-point cubic (Catmull-Rom). At ratio 1 the input
// is copied unchanged. Formats: native 32-bit float, the same channel count in and out.
#include "AudioUnitBase.h"

namespace plat {

class VarispeedUnit : public AudioUnitBase {
public:
    explicit VarispeedUnit(AudioComponent component);
    OSStatus reset(AudioUnitScope scope, AudioUnitElement element) override;

protected:
    OSStatus doInitialize() override;
    OSStatus renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                       uint32_t bus, uint32_t frames, AudioBufferList *out) override;
    void parameterChanged(size_t index) override;

private:
    static constexpr uint32_t kHistory = 4;
    void clearState();

    std::vector<float> mWork; // per channel: kHistory frames of history, then new input
    uint32_t mWorkStride = 0;
    std::vector<uint32_t> mIndex; // per output frame of a block: work-buffer index and fraction
    std::vector<float> mFraction;
    double mPosition = 0;     // read position in the work buffer; its integer part is >= 1
    double mInputSampleTime = 0;
};

} // namespace plat
