// The transfer of a ringtone sync: what KBDYRingtoneManagerSubmitChanges does on the phone.
#include "KBDYDynel.h"
#include "KBDYRingtoneManagerInternal.h"
#include "PropertyList.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kModule = kKBDYRingtoneManagerModule;
const QString kM4r = QStringLiteral("m4r");

// Codes of the submit's own failure sites.
enum SubmitCode : int32_t {
    kCodeGenerate = 0,
    kCodeMissingList = 1,
    kCodeCompanion = 2,
    kCodeRename = 3,
    kCodeCopy = 5,
    kCodeListWrite = 6,
};

QByteArray folderPath(const QString &fileName) { return (KBDYRingtonesPath + u'/' + fileName).toUtf8(); }

QString baseNameOf(const QString &fileName)
{
    int dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? fileName : fileName.left(dot);
}

bool isCompanion(const QString &fileName, const QVariantMap &entry)
{
    return entry.size() == 2 && fileName.endsWith(kM4r);
}

// The source of a ringtone: a regular file only (a FIFO or device in its place would block the
// sync or never end). std::nullopt with the record set on failure.
std::optional<QByteArray> readSource(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        KBDY_FAIL(kModule, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KBDY_FAIL(kModule, S_ISREG(st.st_mode) ? errno : EINVAL);
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            KBDY_FAIL(kModule, errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return data;
}

struct Submit {
    KBDYRingtoneManagerRecord *manager;
    KBDYPhoneRef phone;
    bool goOn = true;

    bool report(int32_t mode, int32_t status, uint64_t max, uint64_t value, const QString &message = {})
    {
        if (!manager->callback)
            return goOn = true;
        const QByteArray utf8 = message.toUtf8();
        goOn = manager->callback(mode, status, max, value, message.isNull() ? nullptr : utf8.constData(),
                                 manager->context) != 0;
        return goOn;
    }
    // Files this sync made under new names for ringtones already on the phone.
    QStringList copies;
    // The files at the destination that the new list names.
    QSet<QString> inPlace;

    // The steps after the list is generated, in order. False: failed, the record set.
    bool copyRenamed(const QVariantMap &generated, const QHash<QString, QString> &origins);
    // Also true when the user stopped (goOn false).
    bool sendFiles(const QVariantMap &generated, const QHash<QString, QString> &origins, uint64_t toSend);
    bool writeList(const QVariantMap &generated);
    void removeOld(const QVariantMap &removed, bool oldFirmware);

    int finish(int result)
    {
        KBDYPhoneEndFileService(phone);
        KBDYPhoneClose(phone);
        return result;
    }
    // Ends before the list is written: no list names the copies, so they go again.
    int abandon(int result)
    {
        for (const QString &copy : std::as_const(copies))
            KBDYPhoneRemoveObjectAtPath(phone, folderPath(copy).constData()); // the first failure stays recorded
        if (result)
            KBDYErrorClear();
        return finish(result);
    }
};

// A ringtone that must take a new name gets a copy under it; its old file stays, named by the
// phone's list, until the new list is written and the clean-up removes it. A stop or failure
// before that takes the copies away again and leaves the phone as it was.
bool Submit::copyRenamed(const QVariantMap &generated, const QHash<QString, QString> &origins)
{
    for (auto it = generated.begin(); it != generated.end(); ++it) {
        const QString &fileName = it.key();
        const QString origin = origins.value(fileName);
        if (!origin.isEmpty() && origin != fileName) {
            copies << fileName;
            if (!KBDYPhoneCopyFileAtPath(phone, folderPath(origin).constData(), folderPath(fileName).constData())) {
                KBDY_FAIL(kModule, kCodeRename);
                return false;
            }
            inPlace.insert(fileName);
        }
        report(0, 0, 0, 0);
    }
    return true;
}

bool Submit::sendFiles(const QVariantMap &generated, const QHash<QString, QString> &origins, uint64_t toSend)
{
    uint64_t started = 0;
    for (auto it = generated.begin(); it != generated.end(); ++it) {
        const QString &fileName = it.key();
        const QVariantMap entry = it.value().toMap();
        if (inPlace.contains(fileName))
            continue;
        if (isCompanion(fileName, entry)) {
            if (!KBDYPhoneWriteDataToFileAtPath(phone, folderPath(fileName).constData(), "", 0)) {
                KBDY_FAIL(kModule, kCodeCompanion);
                return false;
            }
            inPlace.insert(fileName);
            continue;
        }
        // Already on the phone under this name, or nothing to send.
        const QString localPath = entry.value(KBDYLocalPath).toString();
        if (origins.value(fileName) == fileName || localPath.isEmpty()) {
            inPlace.insert(fileName);
            continue;
        }
        const QString name = entry.value(KBDYRingtoneName).toString();
        if (!report(5, 1, toSend, started, name))
            break;
        ++started;
        const auto data = readSource(localPath);
        if (!data)
            return false;
        if (!data->isEmpty()) {
            if (!KBDYPhoneWriteDataToFileAtPath(phone, folderPath(fileName).constData(), data->constData(),
                                                uint64_t(data->size()))) {
                KBDY_FAIL(kModule, kCodeCopy);
                return false;
            }
            inPlace.insert(fileName);
        }
        if (!report(5, 0, toSend, started))
            break;
    }
    return true;
}

// The list is written before anything is removed: a list the phone does not take leaves every
// file where it was.
bool Submit::writeList(const QVariantMap &generated)
{
    QVariantMap stored;
    for (auto it = generated.begin(); it != generated.end(); ++it)
        if (inPlace.contains(it.key()))
            stored.insert(it.key(), it.value());
    plat::Error encodeError;
    const QByteArray list = plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, stored}},
                                                       plat::PlistFormat::XML, &encodeError);
    // A failed write leaves the old list. The copies stay: a rename reported as failed may have
    // been done all the same, and the new list names them.
    if (list.isEmpty() ||
        !KBDYPhoneReplaceFileAtPath(phone, KBDYRingtonePath.toUtf8().constData(), list.constData(),
                                    uint64_t(list.size()))) {
        KBDY_FAIL(kModule, kCodeListWrite);
        return false;
    }
    return true;
}

void Submit::removeOld(const QVariantMap &removed, bool oldFirmware)
{
    report(3, 0, 0, 0);
    const uint64_t toRemove = uint64_t(removed.size());
    uint64_t index = 0;
    for (const QVariant &value : removed) {
        report(3, 1, toRemove, index++);
        const QVariantMap entry = value.toMap();
        const QString fileName = KBDYRingtoneFileNameOf(entry);
        if (!KBDYRingtoneFileNameIsPlain(fileName))
            continue;
        if (!inPlace.contains(fileName) && !KBDYPhoneRemoveObjectAtPath(phone, folderPath(fileName).constData()))
            KBDYErrorClear(); // the clean-up below tries again
        const QString companion = baseNameOf(fileName) + QStringLiteral(".m4r");
        if (oldFirmware && entry.value(kKBDYFileTypeKey).toString() != kM4r && !inPlace.contains(companion) &&
            !KBDYPhoneRemoveObjectAtPath(phone, folderPath(companion).constData()))
            KBDYErrorClear();
    }
    report(3, 0, 0, 0);
}

// The phone's own ringtones that the caller's lists do not know, added to the unchanged ones.
QVariantMap withUnknownRingtones(const QVariantMap &current, const QVariantMap &unchanged, const QVariantMap &removed)
{
    QSet<QString> known;
    for (const QVariantMap *list : {&unchanged, &removed})
        for (const QVariant &entry : *list)
            known.insert(KBDYRingtoneFileNameOf(entry.toMap()));
    QVariantMap onPhone = unchanged;
    for (auto it = current.begin(); it != current.end(); ++it) {
        if (known.contains(it.key()))
            continue;
        QString key = it.key();
        while (onPhone.contains(key))
            key += u'/'; // the keys only need to differ
        onPhone.insert(key, it.value());
    }
    return onPhone;
}

} // namespace

void KBDYRingtoneManagerSetStatusResponder(KBDYRingtoneManagerRecord *manager, KBDYRingtoneStatusCallback callback,
                                           void *context)
{
    if (!manager)
        return;
    manager->callback = callback;
    manager->context = context;
}

int KBDYRingtoneManagerCleanupPhoneDirectories(KBDYRingtoneManagerRecord *manager, const QSet<QString> &kept)
{
    KBDYPublicCall call;
    KBDYPhoneRef phone = manager ? manager->phone : nullptr;
    auto files = KBDYPhoneListDirectoryAtPath(phone, KBDYRingtonesPath.toUtf8().constData());
    if (!files)
        return 0;
    for (const QString &name : *files) {
        if (!kept.contains(name) && KBDYRingtoneFileNameIsPlain(name) &&
            !KBDYPhoneRemoveObjectAtPath(phone, folderPath(name).constData()))
            KBDYErrorClear(); // left for the next clean-up
    }
    return 1;
}

int KBDYRingtoneManagerSubmitChanges(KBDYRingtoneManagerRecord *manager, const QVariantMap *added,
                                     const QVariantMap *removed, const QVariantMap *unchanged)
{
    KBDYPublicCall call;
    if (!manager || !added || !removed || !unchanged) {
        KBDY_FAIL(kModule, kCodeMissingList);
        return 0;
    }
    Submit s{manager, manager->phone, true, {}};
    if (!KBDYPhoneOpen(s.phone)) {
        KBDY_FAIL(kModule, kCodeGenerate);
        return 0;
    }
    if (!KBDYPhoneStartFileService(s.phone)) {
        KBDY_FAIL(kModule, kCodeMissingList);
        KBDYPhoneClose(s.phone);
        return 0;
    }
    // The clean-up below deletes every file the list it writes does not name, so that list
    // starts from the phone's own: one this sync cannot read fails it, and a ringtone there that
    // the caller's lists do not know (they were loaded before another program changed the phone,
    // or when its list could not be read) stays. Only the removed list takes ringtones off.
    const auto current = KBDYRingtoneManagerLoadCurrentRingtoneList(manager);
    if (!current)
        return s.finish(0);
    const QVariantMap onPhone = withUnknownRingtones(*current, *unchanged, *removed);
    QVariantMap generated, renames;
    QHash<QString, QString> origins;
    if (!KBDYRingtoneManagerGeneratePList(manager, *added, *removed, onPhone, &generated, &renames, &origins)) {
        KBDY_FAIL(kModule, kCodeGenerate);
        return s.finish(0);
    }
    if (!KBDYPhoneCreateDirectoryAtPath(s.phone, KBDYRingtonesPath.toUtf8().constData()))
        KBDYErrorClear(); // usually there already
    const bool oldFirmware = KBDYPhonePostUpdate(s.phone);
    s.report(0, 0, 0, 0);

    if (!s.copyRenamed(generated, origins))
        return s.abandon(0);
    s.report(4, 0, 0, 0);
    if (!s.sendFiles(generated, origins, uint64_t(added->size())))
        return s.abandon(0);
    if (!s.goOn)
        return s.abandon(1);
    if (!s.writeList(generated))
        return s.finish(0);
    s.removeOld(*removed, oldFirmware);

    if (!KBDYRingtoneManagerCleanupPhoneDirectories(manager, s.inPlace))
        KBDYErrorClear();
    return s.finish(1);
}
