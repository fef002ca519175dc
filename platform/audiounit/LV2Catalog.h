#pragma once
// LV2 plug-ins as audio components. Every plug-in that lilv finds with at least one audio output
// and no required feature beyond those offered here (URID map and unmap, options, bounded block
// length) becomes a component: 'aumf' when it takes MIDI events, 'aufc' when its class is a
// converter, 'aufx' otherwise. Its subtype comes from a hash of its URI, its manufacturer code
// from a hash of its maker's name (the URI's host when it names none), so the codes stay the same
// across runs and machines; its name is "Maker: Name". Plug-ins are registered a bundle at a time.
//
// The lilv world is process-wide and not thread-safe: everything that touches it takes
// LV2World::lock. Rendering never does.
#include "AudioUnit.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <QString>

#include <functional>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {

// The plug-in bundles of lilv's search path ($LV2_PATH, else ~/.lv2 and the system's LV2
// folders): each folder of each search folder, search folders in turn, bundles by name. The
// order in which plug-ins are registered.
std::vector<QString> LV2BundlePaths();

// Called by a registration before each read of plug-in files (true) and after it (false); between
// the two the thread is inside lilv only. Answering false ends the registration there with
// nothing registered. A caller that must not wait for a slow plug-in (a quit) may leave a thread
// behind that is inside such a read, provided it answers false when the read ends.
using LV2ScanGate = std::function<bool(bool beforeReading)>;

// Registers the usable plug-ins of one bundle with the component registry (once per process: a
// later call answers at once) and answers their components. Slow the first time (the plug-ins'
// files are read): call it off the main thread where possible. Registrations run one at a time.
std::vector<AudioComponent> LV2RegisterBundle(const QString &bundlePath, const LV2ScanGate &gate = {});

// Registers every bundle of LV2BundlePaths() not registered yet. Returns the number of LV2
// components.
uint32_t LV2RegisterAudioUnits();

// The codes a plug-in gets before collisions are resolved (collisions between plug-ins of one
// maker move the later one, in registration order and by URI within a bundle, to the hash of
// "URI#n").
uint32_t LV2SubtypeForURI(const QString &uri);
uint32_t LV2ManufacturerForMaker(const QString &maker);

// The plug-in URI of a registered LV2 component; empty for any other component.
QString LV2PluginURI(AudioComponent component);

// ---- Shared with the unit ---------------------------------------------------------------------

struct LV2Port {
    enum Kind { AudioIn, AudioOut, ControlIn, ControlOut, AtomIn, AtomOut, CVIn, CVOut, Unused };
    uint32_t index = 0;
    Kind kind = Unused;
    std::string symbol, name;
    float minValue = 0, maxValue = 1, defaultValue = 0;
    uint32_t unit = kAudioUnitParameterUnit_Generic;
};

// What the unit needs of one plug-in; made at registration and kept for the process's life.
struct LV2PluginInfo {
    QString uri, name, maker;
    const LilvPlugin *plugin = nullptr;
    AudioComponentDescription description{};
    std::vector<LV2Port> ports;
    uint32_t audioInputs = 0, audioOutputs = 0;
    int latencyPort = -1;
    bool hasStateInterface = false;
    // Loaded on first use, under LV2World::lock.
    bool presetsLoaded = false;
    std::vector<LilvNode *> presetNodes;
    std::vector<QString> presetNames;
};

class LV2World {
public:
    static LV2World &shared();

    std::mutex lock;
    LilvWorld *world = nullptr;
    LilvNode *audioClass, *controlClass, *atomClass, *cvClass, *inputClass, *outputClass;
    LilvNode *midiEvent, *reportsLatency, *designation, *latencyDesignation, *connectionOptional;
    LilvNode *presetClass, *rdfsLabel, *unitsUnit, *toggled, *integer, *converterClass, *minorVersion,
        *microVersion, *stateInterface;

    // Thread-safe; handed to plug-ins, which may call them from any non-real-time thread.
    LV2_URID map(const char *uri);
    const char *unmap(LV2_URID id);
    LV2_URID_Map mapFeature{};
    LV2_URID_Unmap unmapFeature{};

    std::vector<std::unique_ptr<LV2PluginInfo>> plugins;
    std::unordered_map<AudioComponent, LV2PluginInfo *> byComponent;

private:
    LV2World();
    std::mutex mMapLock;
    std::unordered_map<std::string, LV2_URID> mIds;
    std::vector<std::unique_ptr<std::string>> mUris;
};

} // namespace plat
