// fuzz_effectsui: the input is a property list read two ways: as a stored list of user presets,
// which keeps only preset dictionaries whose settings are a dictionary or absent, and as the
// chain table's drag payload, whose row is the array's first element when that is a whole
// number from 0 up.
#include "OVLAudioGraphView.h"
#include "PropertyList.h"
#include "QVFormatPresetsController.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QVariant plist = plat::propertyListFromData(bytes);

    const QVariantList presets = QVFormatPresetsController::presetsFromValue(plist);
    if (presets.size() > (plist.typeId() == QMetaType::QVariantList ? plist.toList().size() : 0))
        abort();
    for (const QVariant &p : presets) {
        if (p.typeId() != QMetaType::QVariantMap)
            abort();
        const QVariant settings = p.toMap().value(kQVPresetSettingsKey);
        if (settings.isValid() && settings.typeId() != QMetaType::QVariantMap)
            abort();
    }

    const std::optional<int> row = OVLAudioGraphView::rowFromDragData(bytes);
    if (row) {
        const QVariantList list = plist.toList();
        if (*row < 0 || list.isEmpty() || list.first().toLongLong() != *row)
            abort();
    }
    return 0;
}
