// The transfer of a ringtone sync: what KBDYRingtoneManagerSubmitChanges does on the phone.
#include "KBDYDynel.h"
#include "KBDYRingtoneManagerInternal.h"
#include "PropertyList.h"

#include <QByteArray>
#include <QFile>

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

QString fileNameOf(const QString &remotePath) { return remotePath.section(u'/', -1); }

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
    int finish(int result)
    {
        KBDYPhoneEndFileService(phone);
        KBDYPhoneClose(phone);
        return result;
    }
};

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
    QVariantMap generated, renames;
    if (!KBDYRingtoneManagerGeneratePList(manager, *added, *removed, *unchanged, &generated, &renames)) {
        KBDY_FAIL(kModule, kCodeGenerate);
        return 0;
    }
    Submit s{manager, manager->phone};
    if (!KBDYPhoneOpen(s.phone)) {
        KBDY_FAIL(kModule, kCodeGenerate);
        return 0;
    }
    if (!KBDYPhoneStartFileService(s.phone)) {
        KBDY_FAIL(kModule, kCodeMissingList);
        KBDYPhoneClose(s.phone);
        return 0;
    }
    if (!KBDYPhoneCreateDirectoryAtPath(s.phone, KBDYRingtonesPath.toUtf8().constData()))
        KBDYErrorClear(); // usually there already
    const bool oldFirmware = KBDYPhonePostUpdate(s.phone);
    QSet<QString> inPlace;
    s.report(0, 0, 0, 0);

    // A file that cannot take its new name would be deleted as a stray below, losing the
    // ringtone: the submit fails here, before anything is removed.
    QSet<QString> renamed;
    for (auto it = generated.begin(); it != generated.end(); ++it) {
        const QString guid = it.value().toMap().value(KBDYFileKey).toString();
        if (renames.contains(guid) && !renamed.contains(guid)) {
            renamed.insert(guid);
            const QVariantMap rename = renames.value(guid).toMap();
            const QString target = rename.value(QStringLiteral("new")).toString() + u'.' +
                                   rename.value(QStringLiteral("fileType")).toString();
            const auto source = KBDYRingtoneManagerFindToneForGUID(*unchanged, guid);
            const QString from = source ? source->value(KBDYRemotePath).toString() : QString();
            if (!from.isEmpty() && fileNameOf(from) != target &&
                !KBDYPhoneRenameObjectAtPath(s.phone, from.toUtf8().constData(), folderPath(target).constData())) {
                KBDY_FAIL(kModule, kCodeRename);
                return s.finish(0);
            }
            inPlace.insert(target);
        }
        s.report(0, 0, 0, 0);
    }
    s.report(4, 0, 0, 0);

    const uint64_t toSend = uint64_t(added->size());
    uint64_t started = 0;
    for (auto it = generated.begin(); it != generated.end(); ++it) {
        const QString &fileName = it.key();
        const QVariantMap entry = it.value().toMap();
        if (inPlace.contains(fileName))
            continue;
        if (isCompanion(fileName, entry)) {
            if (!KBDYPhoneWriteDataToFileAtPath(s.phone, folderPath(fileName).constData(), "", 0)) {
                KBDY_FAIL(kModule, kCodeCompanion);
                return s.finish(0);
            }
            inPlace.insert(fileName);
            continue;
        }
        const QString name = entry.value(KBDYRingtoneName).toString();
        const QString localPath = entry.value(KBDYLocalPath).toString();
        if (localPath.isEmpty() || unchanged->contains(name)) {
            inPlace.insert(fileName);
            continue;
        }
        if (!s.report(5, 1, toSend, started, name))
            break;
        ++started;
        const auto data = readSource(localPath);
        if (!data)
            return s.finish(0);
        if (!data->isEmpty()) {
            if (!KBDYPhoneWriteDataToFileAtPath(s.phone, folderPath(fileName).constData(), data->constData(),
                                                uint64_t(data->size()))) {
                KBDY_FAIL(kModule, kCodeCopy);
                return s.finish(0);
            }
            inPlace.insert(fileName);
        }
        if (!s.report(5, 0, toSend, started))
            break;
    }
    if (!s.goOn)
        return s.finish(1);

    // The list is written before anything is removed: a list the phone does not take leaves
    // every file where it was.
    QVariantMap stored;
    for (auto it = generated.begin(); it != generated.end(); ++it)
        if (inPlace.contains(it.key()))
            stored.insert(it.key(), it.value());
    plat::Error encodeError;
    const QByteArray list = plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, stored}},
                                                       plat::PlistFormat::XML, &encodeError);
    // Written beside the list and renamed over it, so that a failed write leaves the old list.
    const QByteArray listPath = KBDYRingtonePath.toUtf8();
    const QByteArray partPath = listPath + ".part";
    if (list.isEmpty() ||
        !KBDYPhoneWriteDataToFileAtPath(s.phone, partPath.constData(), list.constData(), uint64_t(list.size())) ||
        !KBDYPhoneRenameObjectAtPath(s.phone, partPath.constData(), listPath.constData())) {
        KBDY_FAIL(kModule, kCodeListWrite);
        // The first failure stays in the record.
        KBDYPhoneRemoveObjectAtPath(s.phone, partPath.constData());
        return s.finish(0);
    }

    s.report(3, 0, 0, 0);
    const uint64_t toRemove = uint64_t(removed->size());
    uint64_t index = 0;
    for (const QVariant &value : *removed) {
        s.report(3, 1, toRemove, index++);
        const QVariantMap entry = value.toMap();
        const QString fileName = fileNameOf(entry.value(KBDYRemotePath).toString());
        if (!KBDYRingtoneFileNameIsPlain(fileName))
            continue;
        if (!inPlace.contains(fileName) && !KBDYPhoneRemoveObjectAtPath(s.phone, folderPath(fileName).constData()))
            KBDYErrorClear(); // the clean-up below tries again
        const QString companion = baseNameOf(fileName) + QStringLiteral(".m4r");
        if (oldFirmware && entry.value(kKBDYFileTypeKey).toString() != kM4r && !inPlace.contains(companion) &&
            !KBDYPhoneRemoveObjectAtPath(s.phone, folderPath(companion).constData()))
            KBDYErrorClear();
    }
    s.report(3, 0, 0, 0);

    if (!KBDYRingtoneManagerCleanupPhoneDirectories(manager, inPlace))
        KBDYErrorClear();
    return s.finish(1);
}
