/*
 * Runs the work on a phone through two nested counts, one for the device connection and one for
 * the file service on it. The first open connects, checks the pairing and starts the file service,
 * keeping one file-service count for itself; file operations go through withFileService, which
 * raises both counts and lowers them again. Sync keeps a notification proxy and a locked file in
 * the record from KBDYPhoneBeginSync to KBDYPhoneEndSync, so the phone must stay open that long.
 * KBDYPhoneUpdateInformation fills the map that the firmware functions read later.
 */
#include "KBDYPhoneInternal.h"

#include "KBDYDynel.h"
#include "KBDYRingtoneManagerInternal.h"
#include "KBDYTestSeams.h"

#include <QByteArray>
#include <QThread>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace {

constexpr const char *kModule = kKBDYPhoneModule;
constexpr uint32_t kWritePieceBytes = 4194304;
constexpr uint32_t kCopyPieceBytes = 1048576;
// Seven tries have six one-second sleeps between them, so a lock held elsewhere costs about six
// seconds before the sync fails.
constexpr int kSyncLockTries = 7;

std::mutex gSleepMutex;
std::function<void(int)> gRetrySleep;

void retrySleep(int seconds)
{
    std::function<void(int)> sleep;
    {
        // Copied under the lock and called outside it, so that a long sleep does not block
        // KBDYSetSyncRetrySleep.
        std::lock_guard lock(gSleepMutex);
        sleep = gRetrySleep;
    }
    if (sleep)
        sleep(seconds);
    else
        QThread::sleep(seconds);
}

} // namespace

uint64_t KBDYParseDecimal(const char *text)
{
    uint64_t value = 0;
    for (const char *p = text; p && *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = uint64_t(*p - '0');
        // Tests before multiplying, so that value * 10 + digit cannot wrap. With
        // 1844674407370955161 so far, a next digit of 5 still fits and gives the largest uint64_t
        // exactly; a 6 lowers the bound to 1844674407370955160 and the result saturates.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Closes the file connection before the service connection it was opened over, and clears the
// pointers and the count together, so that a count of 0 goes with null pointers. With nothing open
// it makes no platform call.
void dropFileService(KBDYPhoneRef phone)
{
    if (phone->fileService)
        AFCConnectionClose(phone->fileService);
    if (phone->service)
        AMDServiceConnectionInvalidate(phone->service);
    phone->fileService = nullptr;
    phone->service = nullptr;
    phone->fileServiceCount = 0;
}

// 1 for a platform step that succeeded, else 0 with its status recorded at the caller's line.
int stepSucceeded(int32_t status, int line)
{
    if (status == kAMDSuccess)
        return 1;
    KBDYErrorSet(line, kModule, status);
    return 0;
}

// Brackets one file operation: open, file service, work, end, close. A phone the client holds
// open stays connected across it.
template <typename Work>
int withFileService(KBDYPhoneRef phone, int32_t openFailCode, int32_t serviceFailCode, Work work)
{
    if (!KBDYPhoneOpen(phone)) {
        KBDY_FAIL(kModule, openFailCode);
        return 0;
    }
    if (!KBDYPhoneStartFileService(phone)) {
        KBDY_FAIL(kModule, serviceFailCode);
        KBDYPhoneClose(phone);
        return 0;
    }
    // The result is kept while both counts are taken back in reverse order, whether the work
    // succeeded or not. On a closed phone openCount and fileServiceCount go from 0 and 0 to 1 and
    // 1 with the open, 1 and 2 during the work, then back to 1 and 1 and to 0 and 0.
    int result = work();
    KBDYPhoneEndFileService(phone);
    KBDYPhoneClose(phone);
    return result;
}

} // namespace

void KBDYSetSyncRetrySleep(std::function<void(int seconds)> sleep)
{
    std::lock_guard lock(gSleepMutex);
    gRetrySleep = std::move(sleep);
}

KBDYPhoneRef KBDYPhoneWithDevice(AMDevice *device)
{
    // The record starts with one reference, which belongs to the caller; a KBDYPhone made from it
    // takes another.
    auto *phone = new KBDYPhoneRecord;
    phone->device = AMDeviceRetain(device);
    return phone;
}

KBDYPhoneRef KBDYPhoneRetain(KBDYPhoneRef phone)
{
    if (phone)
        phone->refs.fetch_add(1, std::memory_order_relaxed);
    return phone;
}

void KBDYPhoneRelease(KBDYPhoneRef phone)
{
    // fetch_sub answers the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes other threads' earlier writes visible before the record is torn
    // down.
    if (!phone || phone->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (phone->ringtoneManager)
        KBDYRingtoneManagerRelease(phone->ringtoneManager);
    if (phone->notificationProxy)
        AMDShutdownNotificationProxy(phone->notificationProxy);
    dropFileService(phone);
    if (phone->openCount > 0)
        AMDeviceDisconnect(phone->device);
    AMDeviceRelease(phone->device);
    delete phone;
}

int KBDYPhoneOpen(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone || !phone->device) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    if (phone->openCount >= 1) {
        ++phone->openCount;
        return 1;
    }
    // Undoes a connect that the later steps could not build on, back to a count of 0. The line is
    // passed in so that the error names the failing step and not this lambda.
    auto fail = [phone](int line, int32_t code) {
        KBDYErrorSet(line, kModule, code);
        dropFileService(phone);
        AMDeviceDisconnect(phone->device);
        phone->openCount = 0;
        return 0;
    };
    if (int32_t s = AMDeviceConnect(phone->device)) {
        KBDY_FAIL(kModule, s);
        return 0;
    }
    if (!AMDeviceIsPaired(phone->device))
        return fail(__LINE__, 0);
    if (int32_t s = AMDeviceValidatePairing(phone->device))
        return fail(__LINE__, s);
    // Set before the file service is started, because KBDYPhoneStartFileService refuses a phone
    // whose openCount is below 1.
    phone->openCount = 1;
    phone->fileServiceCount = 0;
    if (!KBDYPhoneStartFileService(phone))
        return fail(__LINE__, -1000);
    return 1;
}

int KBDYPhoneClose(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone || phone->openCount < 1)
        return 1;
    if (--phone->openCount == 0) {
        dropFileService(phone);
        AMDeviceDisconnect(phone->device);
    }
    return 1;
}

int KBDYPhoneStartFileService(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone) {
        KBDY_FAIL(kModule, -500);
        return 0;
    }
    if (phone->fileServiceCount >= 1) {
        ++phone->fileServiceCount;
        return 1;
    }
    if (phone->openCount < 1) {
        KBDY_FAIL(kModule, -500);
        return 0;
    }
    if (!phone->device) {
        KBDY_FAIL(kModule, -1000);
        return 0;
    }
    dropFileService(phone);
    if (int32_t s = AMDeviceStartSession(phone->device)) {
        KBDY_FAIL(kModule, s);
        return 0;
    }
    int32_t s = AMDeviceStartService(phone->device, kAMDFileService, &phone->service, nullptr);
    // Stopped before the status is looked at, so that the session ends on success and failure
    // alike.
    AMDeviceStopSession(phone->device);
    if (s) {
        KBDY_FAIL(kModule, s);
        dropFileService(phone);
        return 0;
    }
    if ((s = AFCConnectionOpen(phone->service, 0, &phone->fileService))) {
        KBDY_FAIL(kModule, s);
        dropFileService(phone);
        return 0;
    }
    phone->fileServiceCount = 1;
    return 1;
}

int KBDYPhoneEndFileService(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone || phone->openCount < 1 || phone->fileServiceCount == 0)
        return 1;
    // KBDYPhoneOpen holds one count itself, so paired starts and ends leave the connection up. An
    // unpaired end would take that count and close the connection under an open phone.
    if (--phone->fileServiceCount == 0)
        dropFileService(phone);
    return 1;
}

int KBDYPhoneBeginSync(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    // The proxy pointer marks a running sync. A second begin does not nest: one KBDYPhoneEndSync
    // ends it for both.
    if (phone && phone->notificationProxy)
        return 1;
    if (!KBDYPhoneStartFileService(phone))
        return 0;
    // Undoes the steps taken so far, the flags telling whether the lock file was opened and the
    // sync announced. It also gives back the file-service count taken above, and answers 0 for the
    // caller to return.
    auto giveBack = [phone](bool lockFileOpen, bool announced) {
        if (lockFileOpen)
            AFCFileRefClose(phone->fileService, phone->lockFile);
        if (phone->notificationProxy) {
            // The phone was told a sync would start; tell it none runs.
            if (announced)
                AMDPostNotification(phone->notificationProxy, QStringLiteral("com.apple.itunes-mobdev.syncDidFinish"), nullptr);
            AMDShutdownNotificationProxy(phone->notificationProxy);
        }
        phone->notificationProxy = nullptr;
        phone->lockFile = 0;
        KBDYPhoneEndFileService(phone);
        return 0;
    };
    if (int32_t s = AMDeviceStartSession(phone->device)) {
        KBDY_FAIL(kModule, s);
        return giveBack(false, false);
    }
    int32_t s = AMDeviceStartService(phone->device, kAMDNotificationProxyService, &phone->notificationProxy, nullptr);
    AMDeviceStopSession(phone->device);
    if (s) {
        KBDY_FAIL(kModule, s);
        phone->notificationProxy = nullptr;
        return giveBack(false, false);
    }
    if ((s = AMDPostNotification(phone->notificationProxy, QStringLiteral("com.apple.itunes-mobdev.syncWillStart"), nullptr))) {
        KBDY_FAIL(kModule, s);
        return giveBack(false, false);
    }
    // The handle lives on this file connection and must last until KBDYPhoneEndSync. It outlives
    // the KBDYPhoneEndFileService at the end of this function only because the open phone holds
    // its own count.
    if ((s = AFCFileRefOpen(phone->fileService, kKBDYSyncLockPath.toUtf8().constData(), kAFCModeRead, &phone->lockFile))) {
        KBDY_FAIL(kModule, s);
        return giveBack(false, true);
    }
    if ((s = AMDPostNotification(phone->notificationProxy, QStringLiteral("com.apple.itunes-mobdev.syncLockRequest"), nullptr))) {
        KBDY_FAIL(kModule, s);
        return giveBack(true, true);
    }
    for (int attempt = 1; attempt <= kSyncLockTries; ++attempt) {
        if ((s = AFCFileRefLock(phone->fileService, phone->lockFile)) == 0)
            break;
        if (attempt < kSyncLockTries)
            retrySleep(1);
    }
    // Writing the list while the media player syncs would lose one side's changes.
    if (s) {
        KBDY_FAIL(kModule, s);
        return giveBack(true, true);
    }
    KBDYPhoneEndFileService(phone);
    return 1;
}

int KBDYPhoneEndSync(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone || !phone->notificationProxy) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    // On failure the proxy and the lock handle stay in the record, so the sync still counts as
    // running and the call can be repeated.
    if (!KBDYPhoneStartFileService(phone)) {
        KBDY_FAIL(kModule, 1);
        return 0;
    }
    AFCFileRefUnlock(phone->fileService, phone->lockFile);
    AFCFileRefClose(phone->fileService, phone->lockFile);
    AMDPostNotification(phone->notificationProxy, QStringLiteral("com.apple.itunes-mobdev.syncDidFinish"), nullptr);
    AMDShutdownNotificationProxy(phone->notificationProxy);
    phone->notificationProxy = nullptr;
    phone->lockFile = 0;
    KBDYPhoneEndFileService(phone);
    return 1;
}

int KBDYPhoneCreateDirectoryAtPath(KBDYPhoneRef phone, const char *path)
{
    KBDYPublicCall call;
    return withFileService(phone, 0, 0, [&] { return stepSucceeded(AFCDirectoryCreate(phone->fileService, path), __LINE__); });
}

int KBDYPhoneRemoveObjectAtPath(KBDYPhoneRef phone, const char *path)
{
    KBDYPublicCall call;
    return withFileService(phone, 1, 0, [&] { return stepSucceeded(AFCRemovePath(phone->fileService, path), __LINE__); });
}

int KBDYPhoneRenameObjectAtPath(KBDYPhoneRef phone, const char *oldPath, const char *newPath)
{
    KBDYPublicCall call;
    return withFileService(phone, 1, 0, [&] { return stepSucceeded(AFCRenamePath(phone->fileService, oldPath, newPath), __LINE__); });
}

int KBDYPhoneWriteDataToFileAtPath(KBDYPhoneRef phone, const char *path, const void *bytes, uint64_t length)
{
    KBDYPublicCall call;
    return withFileService(phone, 1, 0, [&] {
        uint64_t ref = 0;
        // This writes the file in place, so a failure past this point can leave it cut short;
        // KBDYPhoneReplaceFileAtPath is for files that must stay whole.
        if (int32_t s = AFCFileRefOpen(phone->fileService, path, kAFCModeWrite, &ref)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        const char *p = static_cast<const char *>(bytes);
        for (uint64_t done = 0; done < length;) {
            // 10000000 bytes go out as 4194304, 4194304 and 1611392. The minimum is taken in 64
            // bits, so the cast cannot cut a long length. With length 0 the loop is skipped and
            // the file is left empty.
            uint32_t piece = uint32_t(std::min<uint64_t>(length - done, kWritePieceBytes));
            if (int32_t s = AFCFileRefWrite(phone->fileService, ref, p + done, piece)) {
                AFCFileRefClose(phone->fileService, ref);
                KBDY_FAIL(kModule, s);
                return 0;
            }
            done += piece;
        }
        if (int32_t s = AFCFileRefClose(phone->fileService, ref)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        return 1;
    });
}

int KBDYPhoneReplaceFileAtPath(KBDYPhoneRef phone, const char *path, const void *bytes, uint64_t length)
{
    KBDYPublicCall call;
    if (!path) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    const QByteArray part = QByteArray(path) + ".part";
    // The rename runs only when the whole write, its close included, has succeeded, so a
    // part-written copy is not moved to path. The steps are separate operations: unless the caller
    // holds the phone open, each one connects anew.
    if (KBDYPhoneWriteDataToFileAtPath(phone, part.constData(), bytes, length) &&
        KBDYPhoneRenameObjectAtPath(phone, part.constData(), path))
        return 1;
    // A rename reported as failed may have been done all the same: the list is then whole.
    KBDYPhoneRemoveObjectAtPath(phone, part.constData());
    return 0;
}

int KBDYPhoneReadFileAtPath(KBDYPhoneRef phone, const char *path, void *buffer, uint32_t *length)
{
    KBDYPublicCall call;
    if (!path || !buffer || !length) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    return withFileService(phone, 1, 2, [&] {
        uint64_t ref = 0;
        if (int32_t s = AFCFileRefOpen(phone->fileService, path, kAFCModeRead, &ref)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        // The file service may hand back less than asked; read on to the length or the end.
        uint32_t done = 0;
        while (done < *length) {
            // piece goes in as the room left and comes back as the bytes read. When 100 are wanted
            // and the first read gives 60, the next asks for 40 at offset 60.
            uint32_t piece = *length - done;
            if (int32_t s = AFCFileRefRead(phone->fileService, ref, static_cast<char *>(buffer) + done, &piece)) {
                AFCFileRefClose(phone->fileService, ref);
                KBDY_FAIL(kModule, s);
                return 0;
            }
            if (piece == 0)
                break;
            done += piece;
        }
        AFCFileRefClose(phone->fileService, ref);
        *length = done;
        return 1;
    });
}

int KBDYPhoneCopyFileAtPath(KBDYPhoneRef phone, const char *from, const char *to)
{
    KBDYPublicCall call;
    if (!from || !to) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    return withFileService(phone, 1, 2, [&] {
        AFCConnection *files = phone->fileService;
        uint64_t in = 0, out = 0;
        // The source is opened first, so that a missing one fails before the target is touched.
        if (int32_t s = AFCFileRefOpen(files, from, kAFCModeRead, &in)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        if (int32_t s = AFCFileRefOpen(files, to, kAFCModeWrite, &out)) {
            AFCFileRefClose(files, in);
            KBDY_FAIL(kModule, s);
            return 0;
        }
        std::vector<char> buffer(kCopyPieceBytes);
        int ok = 1;
        for (;;) {
            uint32_t piece = kCopyPieceBytes;
            if (int32_t s = AFCFileRefRead(files, in, buffer.data(), &piece)) {
                KBDY_FAIL(kModule, s);
                ok = 0;
                break;
            }
            if (piece == 0)
                break;
            if (int32_t s = AFCFileRefWrite(files, out, buffer.data(), std::min(piece, kCopyPieceBytes))) {
                KBDY_FAIL(kModule, s);
                ok = 0;
                break;
            }
        }
        AFCFileRefClose(files, in);
        // The target is closed after a failure too, but its status counts only when the copy went
        // well until here, so that the earlier failure is the one reported.
        if (int32_t s = AFCFileRefClose(files, out); s && ok) {
            KBDY_FAIL(kModule, s);
            ok = 0;
        }
        return ok;
    });
}

int KBDYPhoneSizeOfFileAtPath(KBDYPhoneRef phone, const char *path, uint32_t *size)
{
    KBDYPublicCall call;
    return withFileService(phone, 0, 0, [&] {
        AFCKeyValueReader *reader = nullptr;
        if (int32_t s = AFCFileInfoOpen(phone->fileService, path, &reader)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        uint64_t value = 0;
        const char *key = nullptr, *text = nullptr;
        while (AFCKeyValueRead(reader, &key, &text) == 0 && key)
            if (qstrcmp(key, "st_size") == 0)
                value = KBDYParseDecimal(text);
        AFCKeyValueClose(reader);
        // A size past 32 bits is given as 4294967295, so a 5 GiB file reads as that number.
        // Without an st_size entry the size is 0.
        if (size)
            *size = uint32_t(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
        return 1;
    });
}

std::optional<QStringList> KBDYPhoneListDirectoryAtPath(KBDYPhoneRef phone, const char *path)
{
    KBDYPublicCall call;
    QStringList names;
    int ok = withFileService(phone, 0, 1, [&] {
        AFCDirectory *dir = nullptr;
        if (int32_t s = AFCDirectoryOpen(phone->fileService, path, &dir)) {
            KBDY_FAIL(kModule, s);
            return 0;
        }
        const char *name = nullptr;
        while (AFCDirectoryRead(phone->fileService, dir, &name) == 0 && name)
            if (qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0)
                names << QString::fromUtf8(name);
        AFCDirectoryClose(phone->fileService, dir);
        return 1;
    });
    if (!ok)
        return std::nullopt;
    return names;
}

int KBDYPhoneUpdateInformation(KBDYPhoneRef phone)
{
    KBDYPublicCall call;
    if (!phone) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    // Emptied before the phone is asked, so that old values never mix with new ones. After a
    // failed open the map stays empty and the firmware number falls back to 1014.
    phone->information = QVariantMap();
    QVariantMap &info = *phone->information;
    if (!KBDYPhoneOpen(phone))
        return 0;
    if (!KBDYPhoneStartFileService(phone)) {
        KBDYPhoneClose(phone);
        return 0;
    }
    int ok = 1;
    // Leaves out values the phone did not give, so that an absent key means unknown;
    // KBDYPhoneFirmwareVersion relies on this.
    auto put = [&info](const QString &key, const QVariant &value) {
        if (value.isValid() && !value.isNull())
            info.insert(key, value);
    };
    put(KBDYPhoneNameKey, AMDeviceCopyValue(phone->device, {}, QStringLiteral("DeviceName")));
    put(KBDYPhoneClassKey, AMDeviceCopyValue(phone->device, {}, QStringLiteral("DeviceClass")));
    // A failure here or in the free-space step below makes the answer 0, but the other values are
    // still gathered and kept.
    if (int32_t s = AMDeviceStartSession(phone->device)) {
        KBDY_FAIL(kModule, s);
        ok = 0;
    } else {
        put(kKBDYPhoneVersionsKey, AMDeviceCopyValue(phone->device, {}, {}));
        put(kKBDYiTunesVersionsKey, AMDeviceCopyValue(phone->device, QStringLiteral("com.apple.mobile.iTunes"), {}));
        AMDeviceStopSession(phone->device);
    }
    AFCKeyValueReader *reader = nullptr;
    if (int32_t s = AFCDeviceInfoOpen(phone->fileService, &reader)) {
        KBDY_FAIL(kModule, s);
        ok = 0;
    } else {
        const char *key = nullptr, *text = nullptr;
        while (AFCKeyValueRead(reader, &key, &text) == 0 && key)
            if (qstrcmp(key, "FSFreeBytes") == 0)
                info.insert(KBDYPhoneFreeSpaceKey, QVariant::fromValue<qulonglong>(KBDYParseDecimal(text)));
        AFCKeyValueClose(reader);
    }
    KBDYPhoneEndFileService(phone);
    KBDYPhoneClose(phone);
    return ok;
}

std::optional<QVariantMap> KBDYPhoneGetPhoneInformation(KBDYPhoneRef phone)
{
    if (!phone)
        return std::nullopt;
    return phone->information;
}

// Turns "1.1.4" into 1 * 1000 + 1 * 10 + 4 = 1014 and "3.1" into 3010. An empty first part counts
// as 1, so ".2" gives 1020. Other parts that are no number count as 0, and a patch is read only
// from a text of exactly three parts.
int32_t KBDYFirmwareVersionFromProductVersion(const QVariant &productVersion)
{
    if (!productVersion.isValid() || productVersion.isNull())
        return 1014;
    const QStringList parts = productVersion.toString().split(u'.');
    auto number = [](const QString &part) -> int64_t {
        bool ok = false;
        qint64 v = part.trimmed().toLongLong(&ok);
        // The clamp keeps the sum within int32_t: three parts of 1000000 give 1011000000. Negative
        // parts become 0.
        return ok ? std::clamp<int64_t>(v, 0, 1000000) : 0;
    };
    int64_t major = parts.value(0).isEmpty() ? 1 : number(parts[0]);
    int64_t minor = parts.size() > 1 ? number(parts[1]) : 0;
    int64_t patch = parts.size() == 3 ? number(parts[2]) : 0;
    return int32_t(std::min<int64_t>(major * 1000 + minor * 10 + patch, std::numeric_limits<int32_t>::max()));
}

int32_t KBDYPhoneFirmwareVersion(KBDYPhoneRef phone)
{
    if (!phone || !phone->information)
        return 1014;
    const QVariant versions = phone->information->value(kKBDYPhoneVersionsKey);
    if (!versions.isValid())
        return 1014;
    return KBDYFirmwareVersionFromProductVersion(versions.toMap().value(QStringLiteral("ProductVersion")));
}

bool KBDYPhonePostUpdate(KBDYPhoneRef phone)
{
    int32_t version = KBDYPhoneFirmwareVersion(phone);
    return version >= 1002 && version <= 1011;
}

// The pointer is lent, not retained for the caller, so it is good only while the record holds the
// device.
AMDevice *KBDYPhoneRawDevice(KBDYPhoneRef phone) { return phone ? phone->device : nullptr; }

KBDYRingtoneManagerRecord *KBDYPhoneGetRingtoneManager(KBDYPhoneRef phone)
{
    if (!phone)
        return nullptr;
    // The record owns the manager and releases it in KBDYPhoneRelease; the caller gets no
    // reference of its own. There is no lock here: KBDYPhone::ringtoneManager() makes this call
    // under its mutex.
    if (!phone->ringtoneManager)
        phone->ringtoneManager = KBDYRingtoneManagerForPhone(phone);
    return phone->ringtoneManager;
}
