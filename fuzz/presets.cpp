// fuzz_presets: the input is one unit preset file, indexed as if found in the user's folder. A
// file is indexed only under whole 32-bit codes and a string name, and carries the path it came
// from.
#include "OVLAudioUnitPresetsManager.h"
#include "PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Nothing on the machine is scanned: every folder is one that does not exist.
    setenv("XDG_DATA_HOME", "/nonexistent/fuzz-home", 1);
    setenv("XDG_DATA_DIRS", "/nonexistent/fuzz-system", 1);
    OVLAudioUnitPresetsManager::setBundledPresetsPath(QStringLiteral("/nonexistent/fuzz-bundled"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static OVLAudioUnitPresetsManager manager;
    manager.reloadPresets();
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString path = QStringLiteral("/presets/Maker/Unit/x.aupreset");
    const int result = manager.addPresetFromData(bytes, path, true);
    const QVariantMap map = plat::propertyListFromData(bytes).toMap();
    const auto codes = [&](const QString &key) { return uint32_t(map.value(key).toLongLong()); };
    const auto presets = manager.savedPresetsForCompany(codes(kAUPresetManufacturerKey),
                                                        codes(kAUPresetTypeKey), codes(kAUPresetSubtypeKey));
    if (presets) {
        if (result != 0 || presets->size() != 1)
            abort();
        const QVariantMap p = presets->first().toMap();
        if (p.value(OVLAudioUnitPresetsManager::kPresetInfoKey).toMap().value(OVLAudioUnitPresetsManager::kPathKey) != path
            || presets->firstKey() != p.value(kAUPresetNameKey).toString())
            abort();
    }
    return 0;
}
