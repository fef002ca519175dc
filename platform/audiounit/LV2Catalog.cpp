#include "LV2Catalog.h"

#include "AudioUnitBase.h"
#include "LV2EffectUnit.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

namespace plat {

namespace {

const char kCodeChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kCodeCharCount = sizeof(kCodeChars) - 1;

uint32_t fnv1a(const QByteArray &bytes)
{
    uint32_t h = 2166136261u;
    for (char c : bytes) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    return h;
}

// Four printable characters; a manufacturer code starts with a capital letter so that it never
// equals the system's all-lower-case code.
uint32_t codeFromHash(uint32_t h, bool manufacturer)
{
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        char c;
        if (i == 0 && manufacturer) {
            c = char('A' + h % 26);
            h /= 26;
        } else {
            c = kCodeChars[h % kCodeCharCount];
            h /= kCodeCharCount;
        }
        code = (code << 8) | uint8_t(c);
        if (i == 1)
            h ^= h >> 13; // spread the high bits into the last characters
    }
    return code;
}

QString nodeString(const LilvNode *n)
{
    return n ? QString::fromUtf8(lilv_node_as_string(n)) : QString();
}

// Takes ownership of n.
QString takeString(LilvNode *n)
{
    const QString s = nodeString(n);
    lilv_node_free(n);
    return s;
}

bool featureSupported(const char *uri)
{
    static const std::set<std::string> offered = {
        LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options, LV2_BUF_SIZE__boundedBlockLength,
        LV2_CORE__isLive, LV2_CORE__inPlaceBroken, LV2_CORE__hardRTCapable};
    return offered.count(uri) > 0;
}

std::unique_ptr<AudioUnitBase> makeLV2Unit(AudioComponent component)
{
    LV2World &w = LV2World::shared();
    LV2PluginInfo *info = nullptr;
    {
        std::lock_guard lock(w.lock);
        auto it = w.byComponent.find(component);
        if (it == w.byComponent.end())
            return nullptr;
        info = it->second;
    }
    return std::make_unique<LV2EffectUnit>(component, *info);
}

// A control port's range (a missing bound from the other, the two in order), its default within
// it, and its unit.
void describeControl(LV2World &w, const LilvPlugin *p, const LilvPort *port, float min, float max, float def,
                     LV2Port &d)
{
    d.minValue = std::isnan(min) ? 0.0f : min;
    d.maxValue = std::isnan(max) ? std::max(1.0f, d.minValue) : max;
    if (d.maxValue < d.minValue)
        std::swap(d.minValue, d.maxValue);
    d.defaultValue = std::isnan(def) ? d.minValue : std::clamp(def, d.minValue, d.maxValue);
    if (lilv_port_has_property(p, port, w.toggled)) {
        d.unit = kAudioUnitParameterUnit_Boolean;
    } else if (lilv_port_has_property(p, port, w.integer)) {
        d.unit = kAudioUnitParameterUnit_Indexed;
    } else if (LilvNodes *units = lilv_port_get_value(p, port, w.unitsUnit)) {
        const QString u = nodeString(lilv_nodes_get_first(units));
        if (u == QLatin1String(LV2_UNITS__db))
            d.unit = kAudioUnitParameterUnit_Decibels;
        else if (u == QLatin1String(LV2_UNITS__hz))
            d.unit = kAudioUnitParameterUnit_Hertz;
        else if (u == QLatin1String(LV2_UNITS__s))
            d.unit = kAudioUnitParameterUnit_Seconds;
        lilv_nodes_free(units);
    }
}

// Whether an output control port reports the plug-in's latency, by a property or a designation.
bool reportsLatency(LV2World &w, const LilvPlugin *p, const LilvPort *port)
{
    if (lilv_port_has_property(p, port, w.reportsLatency) || lilv_port_has_property(p, port, w.latencyDesignation))
        return true;
    bool designated = false;
    if (LilvNodes *des = lilv_port_get_value(p, port, w.designation)) {
        designated = lilv_node_equals(lilv_nodes_get_first(des), w.latencyDesignation);
        lilv_nodes_free(des);
    }
    return designated;
}

// Reads one plug-in, whose files lilv has read (lilv_plugin_verify); false when it cannot be
// hosted here. With the world's lock held.
bool describe(LV2World &w, const LilvPlugin *p, LV2PluginInfo &info)
{
    LilvNodes *required = lilv_plugin_get_required_features(p);
    bool ok = true;
    LILV_FOREACH (nodes, i, required)
        ok = ok && featureSupported(lilv_node_as_uri(lilv_nodes_get(required, i)));
    lilv_nodes_free(required);
    if (!ok)
        return false;

    info.plugin = p;
    info.uri = nodeString(lilv_plugin_get_uri(p));
    info.name = takeString(lilv_plugin_get_name(p)).trimmed();
    info.maker = takeString(lilv_plugin_get_author_name(p)).trimmed();
    if (info.name.isEmpty())
        info.name = info.uri;

    bool takesMidi = false;
    const uint32_t count = lilv_plugin_get_num_ports(p);
    std::vector<float> mins(count), maxs(count), defs(count);
    lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(p, i);
        LV2Port d;
        d.index = i;
        d.symbol = lilv_node_as_string(lilv_port_get_symbol(p, port));
        d.name = takeString(lilv_port_get_name(p, port)).toStdString();
        const bool in = lilv_port_is_a(p, port, w.inputClass);
        const bool out = lilv_port_is_a(p, port, w.outputClass);
        if (lilv_port_is_a(p, port, w.audioClass) && (in || out)) {
            d.kind = in ? LV2Port::AudioIn : LV2Port::AudioOut;
            (in ? info.audioInputs : info.audioOutputs)++;
        } else if (lilv_port_is_a(p, port, w.controlClass) && (in || out)) {
            d.kind = in ? LV2Port::ControlIn : LV2Port::ControlOut;
            describeControl(w, p, port, mins[i], maxs[i], defs[i], d);
            if (out && info.latencyPort < 0 && reportsLatency(w, p, port))
                info.latencyPort = int(i);
        } else if (lilv_port_is_a(p, port, w.atomClass) && (in || out)) {
            d.kind = in ? LV2Port::AtomIn : LV2Port::AtomOut;
            takesMidi = takesMidi || (in && lilv_port_supports_event(p, port, w.midiEvent));
        } else if (lilv_port_is_a(p, port, w.cvClass) && (in || out)) {
            d.kind = in ? LV2Port::CVIn : LV2Port::CVOut;
        } else if (!lilv_port_has_property(p, port, w.connectionOptional)) {
            return false; // a port this host cannot feed
        }
        info.ports.push_back(std::move(d));
    }
    if (info.audioOutputs == 0)
        return false;
    info.hasStateInterface = lilv_plugin_has_extension_data(p, w.stateInterface);

    const LilvPluginClass *cls = lilv_plugin_get_class(p);
    const bool converter = cls && lilv_node_equals(lilv_plugin_class_get_uri(cls), w.converterClass);
    info.description.componentType = takesMidi ? kAudioUnitType_MusicEffect
                                     : converter ? kAudioUnitType_FormatConverter
                                                 : kAudioUnitType_Effect;
    QString maker = info.maker;
    if (maker.isEmpty())
        maker = QUrl(info.uri).host();
    if (maker.isEmpty())
        maker = QStringLiteral("LV2");
    info.description.componentManufacturer = LV2ManufacturerForMaker(maker);
    return true;
}

uint32_t versionOf(LV2World &w, const LilvPlugin *p)
{
    const auto number = [&](LilvNode *pred) {
        int v = 0;
        if (LilvNodes *n = lilv_plugin_get_value(p, pred)) {
            if (lilv_node_is_int(lilv_nodes_get_first(n)))
                v = lilv_node_as_int(lilv_nodes_get_first(n));
            lilv_nodes_free(n);
        }
        return uint32_t(std::clamp(v, 0, 255));
    };
    const uint32_t minor = number(w.minorVersion), micro = number(w.microVersion);
    return (minor || micro) ? (minor << 16) | (micro << 8) : 0x00010000;
}

} // namespace

uint32_t LV2SubtypeForURI(const QString &uri) { return codeFromHash(fnv1a(uri.toUtf8()), false); }

uint32_t LV2ManufacturerForMaker(const QString &maker)
{
    return codeFromHash(fnv1a(maker.toUtf8()), true);
}

LV2World &LV2World::shared()
{
    static LV2World *w = new LV2World; // plug-ins may still be in use at exit: never torn down
    return *w;
}

LV2World::LV2World()
{
    world = lilv_world_new();
    const auto node = [this](const char *uri) { return lilv_new_uri(world, uri); };
    audioClass = node(LV2_CORE__AudioPort);
    controlClass = node(LV2_CORE__ControlPort);
    atomClass = node("http://lv2plug.in/ns/ext/atom#AtomPort");
    cvClass = node(LV2_CORE__CVPort);
    inputClass = node(LV2_CORE__InputPort);
    outputClass = node(LV2_CORE__OutputPort);
    midiEvent = node(LV2_MIDI__MidiEvent);
    reportsLatency = node(LV2_CORE__reportsLatency);
    designation = node(LV2_CORE__designation);
    latencyDesignation = node(LV2_CORE__latency);
    connectionOptional = node(LV2_CORE__connectionOptional);
    presetClass = node(LV2_PRESETS__Preset);
    rdfsLabel = node("http://www.w3.org/2000/01/rdf-schema#label");
    unitsUnit = node(LV2_UNITS__unit);
    toggled = node(LV2_CORE__toggled);
    integer = node(LV2_CORE__integer);
    converterClass = node(LV2_CORE__ConverterPlugin);
    minorVersion = node(LV2_CORE__minorVersion);
    microVersion = node(LV2_CORE__microVersion);
    stateInterface = node(LV2_STATE__interface);
    mapFeature.handle = this;
    mapFeature.map = [](LV2_URID_Map_Handle h, const char *uri) {
        return static_cast<LV2World *>(h)->map(uri);
    };
    unmapFeature.handle = this;
    unmapFeature.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) {
        return static_cast<LV2World *>(h)->unmap(id);
    };
}

LV2_URID LV2World::map(const char *uri)
{
    if (!uri)
        return 0;
    std::lock_guard lock(mMapLock);
    auto it = mIds.find(uri);
    if (it != mIds.end())
        return it->second;
    mUris.push_back(std::make_unique<std::string>(uri));
    const LV2_URID id = LV2_URID(mUris.size());
    mIds.emplace(*mUris.back(), id);
    return id;
}

const char *LV2World::unmap(LV2_URID id)
{
    std::lock_guard lock(mMapLock);
    return (id >= 1 && id <= mUris.size()) ? mUris[id - 1]->c_str() : nullptr;
}

namespace {

// What registrations share; one registration at a time holds `mutex`, so every bundle is read
// once and codes are taken in registration order.
struct Registration {
    std::mutex mutex;
    bool worldLoaded = false;
    bool mapPending = false;        // pluginsByBundle does not show all that lilv has read
    std::set<QString> bundlesKnown; // what lilv has read the manifests of
    std::map<QString, std::vector<const LilvPlugin *>> pluginsByBundle;
    std::map<QString, std::vector<AudioComponent>> registered;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> taken;
    uint32_t count = 0;
};

Registration &registration()
{
    static Registration *r = new Registration; // a thread reading a slow bundle may outlive exit
    return *r;
}

// One name for a bundle whatever path leads to it.
QString bundleKey(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// With the world's lock held.
void mapPluginsToBundles(LV2World &w, Registration &r)
{
    r.pluginsByBundle.clear();
    const LilvPlugins *all = lilv_world_get_all_plugins(w.world);
    LILV_FOREACH (plugins, i, all) {
        const LilvPlugin *p = lilv_plugins_get(all, i);
        char *path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_bundle_uri(p)), nullptr);
        if (!path)
            continue;
        r.pluginsByBundle[bundleKey(QFile::decodeName(path))].push_back(p);
        lilv_free(path);
    }
}

} // namespace

std::vector<QString> LV2BundlePaths()
{
    QString path = qEnvironmentVariable("LV2_PATH");
    if (path.isEmpty())
        path = QStringLiteral("~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2");
    std::vector<QString> bundles;
    std::set<QString> seen;
    for (QString folder : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (folder.startsWith(QLatin1Char('~')))
            folder = QDir::homePath() + folder.mid(1);
        for (const QFileInfo &bundle : QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (seen.insert(bundleKey(bundle.filePath())).second)
                bundles.push_back(bundle.filePath());
        }
    }
    return bundles;
}

namespace {

// Runs what reads plug-in files (which may never end: a FIFO, a hung network folder) between
// the gate's two calls, and nothing else there: a thread left behind at exit is inside lilv
// only. False when the gate stops the registration.
class ReadFiles {
public:
    explicit ReadFiles(const LV2ScanGate &gate) : mGate(gate) {}
    bool operator()(const std::function<void()> &read) const
    {
        if (mGate && !mGate(true))
            return false;
        read();
        return !mGate || mGate(false);
    }

private:
    const LV2ScanGate &mGate;
};

// Brings the world up to what is installed: every bundle once, and the bundle at key when it
// came since. What lilv has read stays read, also when the gate stops this registration: the
// next one must not read it into the world a second time. With the world's lock held; false when
// the gate stopped it.
bool readWorld(LV2World &w, Registration &r, const QString &key, const ReadFiles &readFiles)
{
    if (!r.worldLoaded) {
        const bool goOn = readFiles([&w] { lilv_world_load_all(w.world); });
        r.worldLoaded = true;
        r.mapPending = true;
        if (!goOn)
            return false;
    }
    if (r.mapPending) {
        for (const QString &b : LV2BundlePaths())
            r.bundlesKnown.insert(bundleKey(b));
        mapPluginsToBundles(w, r);
        r.mapPending = false;
    }
    if (!r.bundlesKnown.count(key) && QFileInfo(key).isDir()) {
        // A bundle installed since the world was read.
        LilvNode *uri = lilv_new_uri(w.world, QUrl::fromLocalFile(key + QLatin1Char('/')).toEncoded().constData());
        const bool goOn = readFiles([&w, uri] { lilv_world_load_bundle(w.world, uri); });
        lilv_node_free(uri);
        r.bundlesKnown.insert(key);
        r.mapPending = true;
        if (!goOn)
            return false;
        mapPluginsToBundles(w, r);
        r.mapPending = false;
    }
    return true;
}

// A subtype from the URI that no registered unit of the same type and maker has (never 0).
void takeSubtype(Registration &r, AudioComponentDescription &d, const QString &uri)
{
    d.componentSubType = LV2SubtypeForURI(uri);
    for (int n = 1; r.taken.count({d.componentType, d.componentSubType, d.componentManufacturer}) ||
                    d.componentSubType == 0;
         ++n)
        d.componentSubType = LV2SubtypeForURI(uri + "#" + QString::number(n));
    r.taken.insert({d.componentType, d.componentSubType, d.componentManufacturer});
}

} // namespace

std::vector<AudioComponent> LV2RegisterBundle(const QString &bundlePath, const LV2ScanGate &gate)
{
    Registration &r = registration();
    std::lock_guard registering(r.mutex);
    const QString key = bundleKey(bundlePath);
    if (auto done = r.registered.find(key); done != r.registered.end())
        return done->second;
    LV2World &w = LV2World::shared();
    std::vector<std::pair<LV2PluginInfo *, uint32_t>> toRegister;
    std::vector<std::unique_ptr<LV2PluginInfo>> found;
    const ReadFiles readFiles(gate);
    {
        std::lock_guard lock(w.lock);
        if (!readWorld(w, r, key, readFiles))
            return {};
        if (auto plugins = r.pluginsByBundle.find(key); plugins != r.pluginsByBundle.end()) {
            for (const LilvPlugin *p : plugins->second) {
                bool valid = false;
                if (!readFiles([p, &valid] { valid = lilv_plugin_verify(p); }))
                    return {};
                auto info = std::make_unique<LV2PluginInfo>();
                if (valid && describe(w, p, *info))
                    found.push_back(std::move(info));
            }
        }
        // By URI, so that collisions resolve the same way whatever order lilv uses.
        std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a->uri < b->uri; });
        for (auto &info : found) {
            takeSubtype(r, info->description, info->uri);
            toRegister.emplace_back(info.get(), versionOf(w, info->plugin));
            w.plugins.push_back(std::move(info));
        }
    }
    std::vector<AudioComponent> components;
    for (auto &[info, version] : toRegister) {
        const QString name = info->maker.isEmpty() ? info->name : info->maker + QStringLiteral(": ") + info->name;
        AudioComponent c = AudioComponentRegister(info->description, name, version, &makeLV2Unit);
        std::lock_guard lock(w.lock);
        w.byComponent[c] = info;
        components.push_back(c);
    }
    r.count += uint32_t(components.size());
    r.registered.emplace(key, components);
    return components;
}

uint32_t LV2RegisterAudioUnits()
{
    for (const QString &bundle : LV2BundlePaths())
        LV2RegisterBundle(bundle);
    Registration &r = registration();
    std::lock_guard lock(r.mutex);
    return r.count;
}

QString LV2PluginURI(AudioComponent component)
{
    LV2World &w = LV2World::shared();
    std::lock_guard lock(w.lock);
    auto it = w.byComponent.find(component);
    return it == w.byComponent.end() ? QString() : it->second->uri;
}

} // namespace plat
