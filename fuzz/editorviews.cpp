// Stored peak envelopes ("TrackSamples") from arbitrary bytes, for sources of one and of two
// tracks: what is loaded must read back byte for byte as far as it fits, and nothing else may
// change.
#include "CoreAudioTypes.h"
#include "OVLAudioEditor.h"
#include "OVLPeakEnvelope.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

class Source : public OVLAudioEditor {
public:
    Source(int tracks, int64_t frames) : mTracks(tracks), mFrames(frames) {}
    // The comma expression sets the frame count to 0 and then returns 0, so a read succeeds but
    // delivers nothing. Peaks can then come only from the stored bytes.
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *) override { return *ioFrames = 0, 0; }
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *, AudioStreamPacketDescription *, bool, bool) override
    {
        return *ioFrames = 0, 0;
    }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        *out = {};
        out->mSampleRate = 44100;
        // Two channels per track, so the two-track source reports 4.
        out->mChannelsPerFrame = uint32_t(2 * mTracks);
        return 0;
    }
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndexWithLength(0, mFrames); }
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
    int64_t totalLengthVisible(bool) const override { return mFrames; }
    void setReadLocation(int64_t frame) override { mCurReadLocation = frame; }
    Markers visibleMarkers() const override { return {}; }
    int trackCount() const override { return mTracks; }

private:
    const int mTracks;
    const int64_t mFrames;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const auto one = std::make_shared<Source>(1, 300000); // 1171 buckets
    static const auto two = std::make_shared<Source>(2, 5000);    // 19 buckets
    // The sources are shared between inputs, but the envelope is new each time, so no peaks carry
    // over.
    OVLPeakEnvelope envelope(data[0] & 1 ? two : one);
    // Gives -1 to 2, so tracks that do not exist are tried on both sides: a first byte of 0 gives
    // -1, and 6 gives 3 - 1 = 2.
    const int track = int(data[0] >> 1) % 4 - 1;
    const bool network = data[1] & 1;
    const QByteArray stored(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    envelope.setSamplesCache(stored, track, network);

    // Each bucket takes four bytes; a partial one at the end is dropped and any excess is cut off.
    // Ten bytes fill 2 buckets, while 8000 bytes would fill 2000 but stop at 1171 for the first
    // source.
    const uint32_t fits = uint32_t(std::min<qsizetype>(stored.size() / 4, envelope.bucketCount()));
    const bool valid = track >= 0 && track < envelope.trackCount();
    // Only track 0 moves the completed count; loading another track, valid or not, must leave it
    // at 0.
    if (envelope.completed() != (valid && track == 0 ? fits : 0))
        __builtin_trap();
    // The same network flag is used for loading and reading back, so the bytes must match exactly.
    if (valid && track == 0 && envelope.samplesCacheForTrack(0, network) != stored.left(qsizetype(fits) * 4))
        __builtin_trap();
    // The size does not depend on how much was loaded: 19 buckets always give 76 bytes.
    if (valid && envelope.samplesForTrack(track).size() != qsizetype(envelope.bucketCount()) * 4)
        __builtin_trap();
    const auto approximation = envelope.approximation();
    if (!approximation || approximation->size() != envelope.bucketCount())
        __builtin_trap();
    return 0;
}
