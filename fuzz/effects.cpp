// Fuzz target of stored effects chains: the input is read as a property list and loaded into an
// effects graph (units that do not exist are reported, LV2 plug-in state is parsed from "data"),
// then one block is rendered. Inputs that are no property list are handed to the amp plug-in as
// its stored state instead.
#include "LV2Catalog.h"
#include "OVLAudioGraph.h"
#include "OVLAudioUnitUtils.h"
#include "PropertyList.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

class Silence : public OVLAudioSource {
public:
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k) {
            std::memset(io->mBuffers[k].mData, 0, *ioFrames * 4);
            io->mBuffers[k].mDataByteSize = *ioFrames * 4;
        }
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override { return {}; }
    uint32_t maxRequestFrames() override { return 512; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
};

std::shared_ptr<OVLAudioGraph> gGraph;
QVariantMap gAmpInfo;
Silence gSource;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    gGraph = OVLAudioGraph::create();
    gGraph->setInputSource(&gSource);
    plat::LV2RegisterAudioUnits();
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
         c = plat::AudioComponentFindNext(c, &any)) {
        if (plat::LV2PluginURI(c) == QLatin1String("http://plugin.org.uk/swh-plugins/amp")) {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            gAmpInfo = {{"type", qint64(d.componentType)},
                        {"subtype", qint64(d.componentSubType)},
                        {"manufacturer", qint64(d.componentManufacturer)}};
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QVariant plist = plat::propertyListFromData(bytes);
    if (plist.isValid()) {
        plat::Error error;
        gGraph->setWithArray(plist.toList(), &error);
    } else if (!gAmpInfo.isEmpty()) {
        QVariantMap info = gAmpInfo;
        info.insert("data", bytes);
        gGraph->setWithArray({QVariant(info)});
    }
    gGraph->start();
    std::vector<float> l(512), r(512);
    alignas(16) uint8_t listMemory[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(listMemory);
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 2048, l.data()};
    list->mBuffers[1] = {1, 2048, r.data()};
    uint32_t frames = 512, flags = 0;
    AudioTimeStamp ts{};
    gGraph->renderFrames(&frames, list, &flags, &ts, nullptr);
    gGraph->serializableArray();
    return 0;
}
