// Applies arbitrary property-list bytes as an editor's stored settings, as the document does with
// a track's meta data (settings, then the end regions put back), and checks the list the reader
// then works on: sorted, on the source, fenced at both ends, and read without running past it.
#include "OVLAudioFileEditor.h"
#include "PropertyList.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kFrames = 20000;

void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        __builtin_trap();
    }
}

// A silent source of known length: no file to open for every input.
class SilentSource : public OVLAudioFile {
public:
    SilentSource() = default;
    QString path() const override { return QStringLiteral("/nonexistent/silence"); }
    OSStatus readPackets(uint32_t *n, AudioBufferList *b, AudioStreamPacketDescription *) override
    {
        const uint64_t left = mAt < kFrames ? kFrames - mAt : 0;
        *n = uint32_t(std::min<uint64_t>(*n, left));
        for (uint32_t k = 0; k < b->mNumberBuffers; ++k) {
            check(b->mBuffers[k].mDataByteSize >= *n * 4, "a read asked for more than its buffers hold");
            std::memset(b->mBuffers[k].mData, 0, *n * 4);
            b->mBuffers[k].mDataByteSize = *n * 4;
        }
        mAt += *n;
        return *n ? 0 : 666;
    }
    void setLocationPackets(uint64_t f) override { mAt = f; }
    uint64_t locationPackets() override { return mAt; }
    uint64_t packetCount() override { return kFrames; }
    AudioStreamBasicDescription fileAudioDescription() override { return format(); }
    uint32_t fileBitrate() override { return 0; }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *d) override
    {
        *d = format();
        return 0;
    }
    uint32_t trackCount() override { return 1; }
    bool isLoading() override { return false; }
    bool canPlay() override { return true; }
    void setDelegate(OVLMovieDelegate *) override {}

private:
    static AudioStreamBasicDescription format() { return {44100, kAudioFormatLinearPCM, 41, 4, 1, 4, 2, 32, 0}; }
    uint64_t mAt = 0;
};

OVLAudioFileEditor &editor()
{
    static int argc = 1;
    static char name[] = "fuzz_editorsettings";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static auto e = OVLAudioFileEditor::initWithAudioFile(std::make_shared<SilentSource>());
    return *e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QVariantMap settings = plat::propertyListFromData(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size))).toMap();
    // The formats and effect chains are the encoders' and the graphs' own inputs.
    settings.remove(QStringLiteral("EncodeSettings"));
    settings.remove(QStringLiteral("GraphSettings"));
    OVLAudioFileEditor &e = editor();
    e.setSettings(settings);
    e.repairEdits();

    const auto &list = e.skippedRegions();
    check(!list.empty(), "fences"); // one region may be both, when it covers the source
    check(list.front()->endRegion() && list.front()->index() == 0, "the first fence at frame 0");
    check(list.back()->endRegion() && list.back()->end() == int64_t(kFrames) - 1, "the last fence at the last frame");
    for (size_t i = 0; i < list.size(); ++i) {
        check(list[i]->index() >= 0 && list[i]->end() <= int64_t(kFrames) - 1, "regions on the source");
        check(i == 0 || list[i - 1]->compare(*list[i]) <= 0, "regions in order");
    }
    const int64_t length = e.totalLengthVisible(false);
    check(length >= 0 && length <= int64_t(kFrames), "a length within the source");
    (void)e.trackSettings();
    (void)e.settings();

    // The whole edited audio, in requests of an odd size.
    float l[1000], r[1000];
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *buffers = reinterpret_cast<AudioBufferList *>(storage);
    e.getReadyForExtraction();
    e.setReadLocation(0);
    int64_t delivered = 0;
    for (int i = 0; i < 200 && !e.outOfAudio(); ++i) {
        buffers->mNumberBuffers = 2;
        buffers->mBuffers[0] = {1, sizeof l, l};
        buffers->mBuffers[1] = {1, sizeof r, r};
        uint32_t n = 997;
        e.readPackets(&n, buffers, nullptr, true, true);
        check(n <= 997, "no more frames than asked for");
        delivered += n;
    }
    check(delivered <= int64_t(kFrames), "no more frames than the source holds");
    return 0;
}
