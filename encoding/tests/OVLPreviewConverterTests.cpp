// The preview converter: stereo and mono previews heard through encoder and decoder, the mono
// maker's (left + right) / 2, and upstream statuses.
#include "FourCC.h"
#include "OVLAudioUnitUtils.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"
#include "OVLPreviewConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A 440 Hz left and 1000 Hz right channel; copies into the buffers it is given, or points them
// at its own memory when they have none. `status` replaces the audio when set.
struct ToneSource : OVLAudioConverterDataSource {
    // Four seconds a channel, 176400 samples, well beyond the 44100 frames the tone test renders.
    // The vectors stop growing once the constructor is done, so pointers into them stay valid for
    // as long as the source lives.
    std::vector<float> l, r;
    size_t pos = 0;
    OSStatus status = 0;
    ToneSource()
    {
        for (int i = 0; i < 44100 * 4; ++i) {
            l.push_back(float(0.4 * std::sin(2 * M_PI * 440 * i / 44100.0)));
            r.push_back(float(0.4 * std::sin(2 * M_PI * 1000 * i / 44100.0)));
        }
    }
    // A pull callback: `io` brings in the frames wanted and takes back the frames delivered, so
    // the caller has to read it again after the call.
    OSStatus converter(OVLAudioConverter *, uint32_t *io, AudioBufferList *list,
                       AudioStreamPacketDescription **) override
    {
        if (status) {
            *io = 0;
            return status;
        }
        // At most 512 frames a call, so a request for 1152 is answered with 512 and the caller
        // must come back for the rest. At the end of the tones `n` is 0, and the end shows as zero
        // frames with status 0.
        const uint32_t n = uint32_t(std::min<size_t>({*io, 512, l.size() - pos}));
        for (uint32_t b = 0; b < list->mNumberBuffers && b < 2; ++b) {
            // The buffer's index picks the channel, so a list of one buffer would get the left
            // tone alone.
            const float *src = (b ? r.data() : l.data()) + pos;
            if (list->mBuffers[b].mData && list->mBuffers[b].mDataByteSize >= n * 4)
                std::copy(src, src + n, static_cast<float *>(list->mBuffers[b].mData));
            else
                list->mBuffers[b].mData = const_cast<float *>(src);
            // On entry this field was the buffer's capacity; on return it is the valid bytes, four
            // for each float.
            list->mBuffers[b].mDataByteSize = n * 4;
        }
        pos += n;
        *io = n;
        return 0;
    }
};

// Renders `frames` frames of the preview in blocks of 512; returns left and right.
std::pair<std::vector<float>, std::vector<float>> render(OVLPreviewConverter &p, uint32_t frames,
                                                         OSStatus *lastStatus = nullptr)
{
    std::vector<float> l, r, bl(512), br(512);
    // AudioBufferList declares room for one buffer, so a list of two needs its size computed and
    // its memory supplied.
    std::vector<uint8_t> mem(AudioBufferListSize(2));
    auto *list = reinterpret_cast<AudioBufferList *>(mem.data());
    // Whole blocks are appended, so the result can be longer than asked: 44100 frames take 87 full
    // blocks, which is 44544.
    while (l.size() < frames) {
        // The list is filled in anew each round, so nothing a render leaves in its pointers or
        // sizes carries over. 2048 bytes are 512 floats.
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, 2048, bl.data()};
        list->mBuffers[1] = {1, 2048, br.data()};
        uint32_t n = 512, flags = 0;
        const OSStatus s = p.renderFrames(&n, list, &flags, nullptr, nullptr);
        // Stored before the loop can break, so the caller also sees the status that ended it.
        if (lastStatus)
            *lastStatus = s;
        if (s != 0 || n == 0)
            break;
        l.insert(l.end(), bl.begin(), bl.begin() + n);
        r.insert(r.end(), br.begin(), br.begin() + n);
    }
    return {l, r};
}

// The level from sample `from` on; the caller skips 4096 so that the codec's start does not weigh
// on the figure. `v` must be longer than `from`, as the difference is the divisor.
double rms(const std::vector<float> &v, size_t from)
{
    double s = 0;
    for (size_t i = from; i < v.size(); ++i)
        s += double(v[i]) * v[i];
    return std::sqrt(s / double(v.size() - from));
}

AudioStreamBasicDescription aac(uint32_t channels)
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, plat::fourcc("m4af"));
    d.mChannelsPerFrame = channels;
    return d;
}

} // namespace

TEST(OVLPreviewConverter, StereoAndMonoPreviews)
{
    const AudioStreamBasicDescription io = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    struct Case {
        const char *name;
        AudioStreamBasicDescription preview;
        // Not the same as channelsEqual: for mono MP3 no mono maker is needed and the encoder is
        // fed two channels, yet the decoded channels still come out equal.
        bool monoMaker;
        bool channelsEqual;
    } cases[] = {
        {"stereo AAC", aac(2), false, false},
        {"mono AAC", aac(1), true, true},
        {"mono MP3", {44100, kAudioFormatMPEGLayer3, 2, 0, 1152, 0, 1, 0, 0}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = OVLPreviewConverter::initWithPreviewAudioDescription(c.preview, 128000, 64, io);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->needsMonofication(), c.monoMaker);
        AudioStreamBasicDescription encoderInput{};
        ASSERT_EQ(p->encoder()->getInputDescription(&encoderInput), 0);
        EXPECT_EQ(encoderInput.mChannelsPerFrame, c.monoMaker ? 1u : 2u);
        EXPECT_EQ(p->audioDescription().mChannelsPerFrame, 2u);
        EXPECT_EQ(p->audioDescription().mSampleRate, 44100.0);
        ToneSource source;
        p->setDataSource(&source);
        auto [l, r] = render(*p, 44100);
        ASSERT_GE(l.size(), 44100u);
        double diff = 0;
        // The largest gap between the channels at any one frame. Two different tones drift far
        // apart, while a shared mono stream leaves next to nothing.
        for (size_t i = 0; i < l.size(); ++i)
            diff = std::max(diff, double(std::fabs(l[i] - r[i])));
        if (c.channelsEqual)
            EXPECT_LT(diff, 1e-6) << "the mono stream feeds both channels";
        else
            EXPECT_GT(diff, 0.1);
        // A 0.4 sine has an RMS of 0.28; the mono mix of two of them, (L + R) / 2, one of 0.2.
        EXPECT_NEAR(rms(l, 4096), c.channelsEqual ? 0.2 : 0.283, 0.03);
    }
}

TEST(OVLPreviewConverter, UpstreamStatuses)
{
    const AudioStreamBasicDescription io = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    for (OSStatus upstream : {OSStatus(kOVLAudioNoDataYet), OSStatus(-36)}) {
        SCOPED_TRACE(upstream);
        auto p = OVLPreviewConverter::initWithPreviewAudioDescription(aac(2), 128000, 64, io);
        ASSERT_TRUE(p);
        ToneSource source;
        source.status = upstream;
        p->setDataSource(&source);
        // Starts at a value neither case expects, so a render that reported nothing would fail the
        // check below.
        OSStatus status = 1;
        auto [l, r] = render(*p, 512, &status);
        EXPECT_TRUE(l.empty());
        // Nothing yet passes through; an error ends the preview quietly.
        EXPECT_EQ(status, upstream == kOVLAudioNoDataYet ? kOVLAudioNoDataYet : 0);
    }
}
