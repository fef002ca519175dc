// fuzz_ringtonelist: the first byte picks what the rest is: the phone's ringtone list (read into
// the in-memory list, then built back into a list to write, as a sync does), or a text the phone
// reports. Loaded entries must name plain files in the ringtone folder, whatever the list says.
#include "KBDYDynel.h"
#include "KBDYPhoneInternal.h"
#include "KBDYRingtoneManagerInternal.h"

#include <QByteArray>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: {
        // Files whose path hashes odd are missing on the phone.
        auto list = KBDYRingtoneListFromData(rest, [](const QString &path) -> std::optional<uint32_t> {
            if (qHash(path) & 1)
                return std::nullopt;
            return uint32_t(path.size());
        });
        KBDYErrorClear();
        if (!list)
            break;
        for (const QVariant &value : *list) {
            const QString remote = value.toMap().value(KBDYRemotePath).toString();
            if (!remote.startsWith(QStringLiteral("/iTunes_Control/Ringtones/")) ||
                !KBDYRingtoneFileNameIsPlain(remote.section(u'/', -1)))
                abort();
        }
        // Entries as a client adds them: every generated file name is plain too.
        QVariantMap added;
        for (auto it = list->begin(); it != list->end(); ++it) {
            QVariantMap entry = it.value().toMap();
            entry.remove(KBDYRemotePath);
            added.insert(it.key(), entry);
        }
        KBDYGeneratorState state;
        state.oldFirmware = true;
        QVariantMap result, renames;
        if (KBDYRingtoneManagerGeneratorParseDictionary(nullptr, added, state, result) &&
            KBDYRingtoneManagerFixResultDictionary(result, state, renames)) {
            for (const QString &name : result.keys())
                if (!KBDYRingtoneFileNameIsPlain(name))
                    abort();
        }
        KBDYErrorClear();
        break;
    }
    case 1:
        KBDYFirmwareVersionFromProductVersion(QString::fromUtf8(rest));
        break;
    case 2:
        KBDYParseDecimal(rest.constData());
        break;
    }
    return 0;
}
