/*
 * Turns the phone's ringtone list file into a map in memory, and turns the change lists into the
 * map to be written back. For reading, KBDYRingtoneManagerLoadCurrentRingtoneList fetches the
 * bytes and KBDYRingtoneListFromData filters them, asking back for the size of listed files. For
 * writing, KBDYRingtoneManagerGeneratePList feeds the unchanged and then the added entries through
 * one KBDYGeneratorState, which carries taken names, origins and the seed from step to step. On
 * old firmware KBDYRingtoneManagerFixResultDictionary then renames until
 * KBDYRingtoneManagerIsValidFor111 reports nothing.
 */
#include "KBDYRingtoneManagerInternal.h"

#include "KBDYDictionary.h"
#include "KBDYDynel.h"
#include "PropertyList.h"

#include <QHash>

#include <algorithm>

namespace {

constexpr const char *kModule = kKBDYRingtoneManagerModule;
// Renaming draws new names and checks again, with no guarantee that it settles, so the passes are
// bounded.
constexpr int kFixPasses = 10000;
// More draws than there are names (18^4) means every name is taken.
constexpr int kMaxDraws = 18 * 18 * 18 * 18 * 4;
const QString kRingtoneFolder = QStringLiteral("/iTunes_Control/Ringtones/");
const QString kM4r = QStringLiteral("m4r");

QString extensionOf(const QString &fileName)
{
    int dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

// Cuts at the last dot: "a.b.m4r" gives "a.b", and a name without a dot comes back whole.
QString baseNameOf(const QString &fileName)
{
    int dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? fileName : fileName.left(dot);
}

// Strips what the loader added or the sync only needs in memory. The local path stays in, because
// the submit reads its source file from the generated entry.
QVariantMap storedCopy(QVariantMap entry)
{
    entry.remove(kKBDYFileTypeKey);
    entry.remove(KBDYFileSize);
    entry.remove(KBDYRemotePath);
    entry.remove(kKBDYNeedsSyncKey);
    return entry;
}

// Must hold exactly these two keys: the loader and the submit know a companion by its entry size
// of 2 and its m4r ending. With a third key it would pass for a ringtone of its own.
QVariantMap companionOf(const QVariantMap &entry)
{
    return {{KBDYRingtoneName, entry.value(KBDYRingtoneName)}, {KBDYFileKey, entry.value(KBDYFileKey)}};
}

// A name not in use, marked as used now; empty when none is left.
QString drawFreeName(KBDYGeneratorState &state)
{
    for (int i = 0; i < kMaxDraws; ++i) {
        QString name = KBDYRingtoneManagerGenerateHash(state);
        if (!state.inUse.contains(name) && !state.reserved.contains(name)) {
            state.inUse.insert(name);
            return name;
        }
    }
    return {};
}

} // namespace

KBDYRingtoneManagerRecord *KBDYRingtoneManagerForPhone(KBDYPhoneRef phone)
{
    auto *manager = new KBDYRingtoneManagerRecord;
    manager->phone = phone;
    return manager;
}

void KBDYRingtoneManagerRelease(KBDYRingtoneManagerRecord *manager)
{
    if (!manager)
        return;
    // The phone record may point at another manager record by now; only a pointer to this one is
    // cleared. The phone is read here, so it must still exist.
    if (manager->phone && manager->phone->ringtoneManager == manager)
        manager->phone->ringtoneManager = nullptr;
    delete manager;
}

bool KBDYRingtoneFileNameIsPlain(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(QChar(0));
}

QString KBDYRingtoneFileNameOf(const QVariantMap &entry)
{
    // The part after the last slash: "/iTunes_Control/Ringtones/AMQN.m4r" gives "AMQN.m4r". A path
    // ending in a slash gives an empty name, which KBDYRingtoneFileNameIsPlain turns down.
    const QString remotePath = entry.value(KBDYRemotePath).toString();
    return remotePath.isEmpty() ? QString() : remotePath.section(u'/', -1);
}

std::optional<QVariantMap> KBDYRingtoneListFromData(const QByteArray &data,
                                                    const std::function<std::optional<uint32_t>(const QString &)> &sizeOf)
{
    const QVariant parsed = plat::propertyListFromData(data);
    if (!parsed.isValid()) {
        KBDY_FAIL(kModule, kKBDYRingtoneListDamaged);
        return std::nullopt;
    }
    const QVariantMap top = parsed.toMap();
    const QVariant ringtones = top.value(KBDYRingtoneKeyName);
    if (parsed.typeId() != QMetaType::QVariantMap || ringtones.typeId() != QMetaType::QVariantMap) {
        KBDY_FAIL(kModule, kKBDYRingtoneListNoRingtones);
        return std::nullopt;
    }
    QVariantMap list;
    const QVariantMap stored = ringtones.toMap();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const QString &fileName = it.key();
        if (!KBDYRingtoneFileNameIsPlain(fileName) || it.value().typeId() != QMetaType::QVariantMap)
            continue;
        QVariantMap entry = it.value().toMap();
        // A companion, not a ringtone: KBDYRingtoneManagerGeneratorParseDictionary makes it anew
        // where the firmware needs one.
        if (fileName.endsWith(kM4r) && entry.size() == 2)
            continue;
        const QString name = entry.value(KBDYRingtoneName).toString();
        if (name.isEmpty())
            continue;
        const QString remotePath = kRingtoneFolder + fileName;
        std::optional<uint32_t> size = sizeOf(remotePath);
        if (!size)
            continue;
        // These three keys exist only in memory; storedCopy takes them out again before the list
        // is written.
        entry.insert(kKBDYFileTypeKey, fileName.right(3));
        entry.insert(KBDYRemotePath, remotePath);
        entry.insert(KBDYFileSize, qint64(*size));
        list.insert(fileName, entry);
    }
    return list;
}

std::optional<QVariantMap> KBDYRingtoneManagerLoadCurrentRingtoneList(KBDYRingtoneManagerRecord *manager)
{
    KBDYPublicCall call;
    KBDYPhoneRef phone = manager ? manager->phone : nullptr;
    if (!KBDYPhoneOpen(phone)) {
        KBDY_FAIL(kModule, 0);
        return std::nullopt;
    }
    const QByteArray listPath = KBDYRingtonePath.toUtf8();
    uint32_t size = 0;
    if (!KBDYPhoneSizeOfFileAtPath(phone, listPath.constData(), &size)) {
        if (KBDYErrorGetCode() != kAFCObjectNotFoundError) {
            KBDY_FAIL(kModule, kKBDYRingtoneListUnreadable);
            KBDYPhoneClose(phone);
            return std::nullopt;
        }
        // No list file: a phone without ringtones.
        KBDYErrorClear();
        KBDYPhoneClose(phone);
        return QVariantMap();
    }
    QByteArray data;
    // The size comes from the phone, so it is checked before that much memory is allocated.
    if (size > plat::kMaxPropertyListFileBytes) {
        KBDY_FAIL(kModule, kKBDYRingtoneListUnreadable);
        KBDYPhoneClose(phone);
        return std::nullopt;
    }
    data.resize(qsizetype(size));
    uint32_t length = size;
    if (size > 0 && !KBDYPhoneReadFileAtPath(phone, listPath.constData(), data.data(), &length)) {
        KBDY_FAIL(kModule, kKBDYRingtoneListUnreadable);
        KBDYPhoneClose(phone);
        return std::nullopt;
    }
    // The read may change length, so the buffer is cut to it and no unread tail reaches the
    // parser.
    data.truncate(qsizetype(length));
    bool unchecked = false;
    auto list = KBDYRingtoneListFromData(data, [phone, &unchecked](const QString &remotePath) -> std::optional<uint32_t> {
        uint32_t fileSize = 0;
        if (!KBDYPhoneSizeOfFileAtPath(phone, remotePath.toUtf8().constData(), &fileSize)) {
            // A file that is there but could not be checked must not leave the list: the next
            // sync would delete it as a stray.
            unchecked = unchecked || KBDYErrorGetCode() != kAFCObjectNotFoundError;
            // Once a size check has failed for another reason, the error record is kept, even when
            // a later file is simply absent.
            if (!unchecked)
                KBDYErrorClear();
            return std::nullopt;
        }
        return fileSize;
    });
    // Closed only after the parse, since the size callback still asks the phone.
    KBDYPhoneClose(phone);
    if (unchecked) {
        KBDY_FAIL(kModule, kKBDYRingtoneListUnreadable);
        return std::nullopt;
    }
    return list;
}

// The seed carries over between calls, so each name continues the sequence. From seed 0 the draws
// are 0, 21468, 9988 and 22117; mod 18 they are 0, 12, 16 and 13, which makes the first name
// "AMQN".
QString KBDYRingtoneManagerGenerateHash(KBDYGeneratorState &state)
{
    QString name;
    for (int i = 0; i < 4; ++i) {
        state.seed = state.seed * 1103515245u + 12345u;
        uint32_t draw = (state.seed / 65536u) % 32768u;
        name += QChar(u'A' + char16_t(draw % 18));
    }
    return name;
}

// An entry with a remote path keeps its file name; one without gets a drawn name. A return of 0
// can leave result partly filled, so the caller passes a map it can throw away.
int KBDYRingtoneManagerGeneratorParseDictionary(KBDYRingtoneManagerRecord *manager, const QVariantMap &list,
                                                KBDYGeneratorState &state, QVariantMap &result)
{
    for (const QVariant &value : list) {
        const QVariantMap source = value.toMap();
        const QVariantMap entry = storedCopy(source);
        QString fileName;
        QString type;
        const QString remotePath = source.value(KBDYRemotePath).toString();
        if (!remotePath.isEmpty()) {
            fileName = remotePath.section(u'/', -1);
            if (!KBDYRingtoneFileNameIsPlain(fileName))
                continue;
            uint32_t size = 0;
            // Only whether the file is there matters; the size itself is not used.
            if (!manager || !KBDYPhoneSizeOfFileAtPath(manager->phone, remotePath.toUtf8().constData(), &size)) {
                // Only a file that is not there leaves the list; one that could not be checked
                // would be deleted as a stray.
                if (manager && KBDYErrorGetCode() != kAFCObjectNotFoundError)
                    return 0;
                KBDYErrorClear();
                continue;
            }
            type = extensionOf(fileName);
            // The base name is marked, not the full name, because a ringtone and its companion
            // share it.
            state.inUse.insert(baseNameOf(fileName));
            // An origin equal to the name tells the submit that the file is already in place; a
            // differing one makes it copy the file.
            state.origins.insert(fileName, fileName);
        } else {
            type = source.value(kKBDYFileTypeKey).toString();
            if (type == u"blvn")
                type = kM4r;
            QString name = drawFreeName(state);
            if (name.isEmpty()) {
                KBDY_FAIL(kModule, 0);
                return 0;
            }
            fileName = name + u'.' + type;
            // The type comes from the entry and could hold a slash, so the joined name is checked.
            // The drawn name is given back when the entry is dropped.
            if (!KBDYRingtoneFileNameIsPlain(fileName)) {
                state.inUse.remove(name);
                continue;
            }
        }
        result.insert(fileName, entry);
        // For example, "AMQN.m4a" also gets "AMQN.m4r" with only the name and GUID.
        if (state.oldFirmware && type != kM4r)
            result.insert(baseNameOf(fileName) + QStringLiteral(".m4r"), companionOf(entry));
    }
    return 1;
}

// The removed list is not used: its entries are simply absent from the result, and the submit
// deletes their files.
int KBDYRingtoneManagerGeneratePList(KBDYRingtoneManagerRecord *manager, const QVariantMap &added,
                                     const QVariantMap &, const QVariantMap &unchanged, QVariantMap *result,
                                     QVariantMap *renames, QHash<QString, QString> *origins)
{
    KBDYPublicCall call;
    if (!result || !renames) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    KBDYGeneratorState state;
    const int32_t firmware = KBDYPhoneFirmwareVersion(manager ? manager->phone : nullptr);
    // Both ends are included: 1.0.2 is 1002 and 1.1.1 is 1011.
    state.oldFirmware = firmware >= 1002 && firmware <= 1011;
    if (manager) {
        // Collected before the first draw. A folder that exists but cannot be listed fails the
        // call, as new names could then land on files already there.
        const auto files = KBDYPhoneListDirectoryAtPath(manager->phone, KBDYRingtonesPath.toUtf8().constData());
        if (!files && KBDYErrorGetCode() != kAFCObjectNotFoundError)
            return 0;
        KBDYErrorClear(); // no folder yet: nothing to keep clear of
        for (const QString &file : files.value_or(QStringList()))
            state.reserved.insert(baseNameOf(file));
    }
    // Built in local maps, so a failure leaves the caller's maps as they were. The order fix comes
    // last because it needs the full set of names.
    QVariantMap built, moved;
    if (!KBDYRingtoneManagerGeneratorParseDictionary(manager, unchanged, state, built) ||
        !KBDYRingtoneManagerGeneratorParseDictionary(manager, added, state, built) ||
        (state.oldFirmware && !KBDYRingtoneManagerFixResultDictionary(built, state, moved)))
        return 0;
    *result = built;
    *renames = moved;
    if (origins)
        *origins = state.origins;
    return 1;
}

// Fills a KBDYDictionary and walks it in its own order. Entries sharing a GUID must be met with
// the m4r first: if "AMQN.m4a" comes before "AMQN.m4r", "AMQN.m4a" is reported.
std::optional<QStringList> KBDYRingtoneManagerIsValidFor111(const QVariantMap &result)
{
    KBDYDictionary *dict = KBDYDictionaryWithCapacity(std::max<int32_t>(int32_t(result.size()), 10));
    for (auto it = result.begin(); it != result.end(); ++it)
        KBDYDictionarySetObjectForKey(dict, &it.value(), &it.key());
    QStringList names;
    QVariantList entries;
    KBDYDictionaryGetKeysAndValues(dict, &names, &entries);
    KBDYDictionaryRelease(dict);

    QHash<QString, QString> firstExtension;
    QStringList bad;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names[i];
        // A generated name such as "AMQN.m4r" has 8 characters. Longer names skip the order check,
        // but those ending in m4r are reported outright.
        if (name.size() < 9) {
            const QString guid = entries[i].toMap().value(KBDYFileKey).toString();
            auto seen = firstExtension.constFind(guid);
            if (seen == firstExtension.constEnd())
                firstExtension.insert(guid, extensionOf(name));
            else if (*seen != kM4r)
                bad << baseNameOf(name) + u'.' + *seen;
        } else if (name.endsWith(kM4r)) {
            bad << name;
        }
    }
    bad.removeDuplicates();
    if (bad.isEmpty())
        return std::nullopt;
    return bad;
}

int KBDYRingtoneManagerFixResultDictionary(QVariantMap &result, KBDYGeneratorState &state, QVariantMap &renames)
{
    // New names can change the order in which the others are met, so every pass checks the whole
    // map again.
    for (int pass = 0; pass < kFixPasses; ++pass) {
        const auto bad = KBDYRingtoneManagerIsValidFor111(result);
        if (!bad)
            return 1;
        for (const QString &name : *bad) {
            // A reported name joins one entry's base to another's extension, so it need not exist
            // when two ringtones share a GUID.
            if (!result.contains(name))
                continue;
            const QVariantMap entry = result.take(name).toMap();
            // The origin moves along with each rename, so after two renames it still names the
            // file that is really on the phone.
            const QString origin = state.origins.take(name);
            const QString type = extensionOf(name);
            const QString base = baseNameOf(name);
            if (type != kM4r)
                result.remove(base + QStringLiteral(".m4r"));
            // The old base may be drawn again, unless the phone's folder holds a file of that
            // name: reserved still blocks it.
            state.inUse.remove(base);
            const QString fresh = drawFreeName(state);
            if (fresh.isEmpty())
                break;
            const QString freshName = fresh + u'.' + type;
            result.insert(freshName, entry);
            if (type != kM4r)
                result.insert(fresh + QStringLiteral(".m4r"), companionOf(entry));
            // Only a ringtone already on the phone needs a rename; an added one is just sent under
            // its new name. Keyed by GUID, a later rename replaces the earlier one.
            if (!origin.isEmpty()) {
                state.origins.insert(freshName, origin);
                renames.insert(entry.value(KBDYFileKey).toString(),
                               QVariantMap{{QStringLiteral("new"), fresh}, {QStringLiteral("fileType"), type}});
            }
        }
    }
    KBDY_FAIL(kModule, 0);
    return 0;
}

std::optional<QVariantMap> KBDYRingtoneManagerFindToneForGUID(const QVariantMap &list, const QString &guid)
{
    for (const QVariant &value : list) {
        const QVariantMap entry = value.toMap();
        if (entry.value(KBDYFileKey).toString() == guid)
            return entry;
    }
    return std::nullopt;
}

QStringList CFGetAllKeys(const QVariantMap &dictionary) { return dictionary.keys(); }
