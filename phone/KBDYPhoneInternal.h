#pragma once
// Phone records and what they do on the phone: nested opens of the device and its file service,
// the media player's sync lock, the phone's information, whole-file operations. Functions answer
// 1 for success, 0 for failure with the error record set (KBDYDynel.h), unless said otherwise,
// and a failure leaves the nesting counts as they were. A record is reference-counted (the
// manager's list and each KBDYPhone hold one); it must not be used from two threads at once.
#include "MobileDevice.h"

#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

struct KBDYRingtoneManagerRecord;

struct KBDYPhoneRecord {
    std::atomic<int> refs{1};
    AMDevice *device = nullptr;
    std::optional<QVariantMap> information;
    int32_t openCount = 0;
    int32_t fileServiceCount = 0;
    AMDServiceConnection *service = nullptr;
    AFCConnection *fileService = nullptr;
    AMDServiceConnection *notificationProxy = nullptr;
    uint64_t lockFile = 0;
    KBDYRingtoneManagerRecord *ringtoneManager = nullptr;
};
using KBDYPhoneRef = KBDYPhoneRecord *;

// Information keys besides KBDYPhoneNameKey, KBDYPhoneClassKey and KBDYPhoneFreeSpaceKey.
inline const QString kKBDYPhoneVersionsKey = QStringLiteral("PhoneVersions");
inline const QString kKBDYiTunesVersionsKey = QStringLiteral("iTunesVersions");

// The phone's lock file, held while the media player (or this framework) syncs it.
inline const QString kKBDYSyncLockPath = QStringLiteral("/com.apple.itunes.lock_sync");

// A new record holding the device (retained), with one reference.
KBDYPhoneRef KBDYPhoneWithDevice(AMDevice *device);
KBDYPhoneRef KBDYPhoneRetain(KBDYPhoneRef phone);
// Lets go of one reference; the last frees the ringtone manager, the information and the device.
void KBDYPhoneRelease(KBDYPhoneRef phone);

int KBDYPhoneOpen(KBDYPhoneRef phone);
int KBDYPhoneClose(KBDYPhoneRef phone);
int KBDYPhoneStartFileService(KBDYPhoneRef phone);
int KBDYPhoneEndFileService(KBDYPhoneRef phone);
// Takes the media player's sync lock (the phone must be open). Fails, giving everything back,
// when the lock stays held elsewhere after seven tries a second apart.
int KBDYPhoneBeginSync(KBDYPhoneRef phone);
int KBDYPhoneEndSync(KBDYPhoneRef phone);

int KBDYPhoneCreateDirectoryAtPath(KBDYPhoneRef phone, const char *path);
int KBDYPhoneRemoveObjectAtPath(KBDYPhoneRef phone, const char *path);
int KBDYPhoneRenameObjectAtPath(KBDYPhoneRef phone, const char *oldPath, const char *newPath);
// Creates or replaces the file; writes in pieces of at most 4194304 bytes.
int KBDYPhoneWriteDataToFileAtPath(KBDYPhoneRef phone, const char *path, const void *bytes, uint64_t length);
// Replaces the file as a whole: the bytes are written beside it ("<path>.part") and renamed over
// it, so that a pulled cable, a kill or a full phone leaves the old file, never a cut-short one.
// On failure the partial copy is removed and the first failure stays in the record.
int KBDYPhoneReplaceFileAtPath(KBDYPhoneRef phone, const char *path, const void *bytes, uint64_t length);
// Reads up to *length bytes (until the length or the end of the file); *length becomes what was read.
int KBDYPhoneReadFileAtPath(KBDYPhoneRef phone, const char *path, void *buffer, uint32_t *length);
// Creates or replaces the file at `to` with the bytes of the file at `from`, in pieces (the
// source is never held whole). A failure may leave part of the copy at `to`.
int KBDYPhoneCopyFileAtPath(KBDYPhoneRef phone, const char *from, const char *to);
int KBDYPhoneSizeOfFileAtPath(KBDYPhoneRef phone, const char *path, uint32_t *size);
// Entry names without "." and "..", or std::nullopt.
std::optional<QStringList> KBDYPhoneListDirectoryAtPath(KBDYPhoneRef phone, const char *path);

int KBDYPhoneUpdateInformation(KBDYPhoneRef phone);
// A copy, or std::nullopt before the first update.
std::optional<QVariantMap> KBDYPhoneGetPhoneInformation(KBDYPhoneRef phone);
// major × 1000 + minor × 10 + patch of "ProductVersion"; 1014 when unknown.
int32_t KBDYPhoneFirmwareVersion(KBDYPhoneRef phone);
// Leading decimal digits of a value the phone reports as text ("FSFreeBytes", "st_size"),
// saturating; 0 when there are none.
uint64_t KBDYParseDecimal(const char *text);
// The firmware number of a "ProductVersion" text (1014 for a null one).
int32_t KBDYFirmwareVersionFromProductVersion(const QVariant &productVersion);
// True on firmware 1.0.2 to 1.1.1, whose dictionary order needs companion entries.
bool KBDYPhonePostUpdate(KBDYPhoneRef phone);
AMDevice *KBDYPhoneRawDevice(KBDYPhoneRef phone);
// Created on first request and kept with the record.
KBDYRingtoneManagerRecord *KBDYPhoneGetRingtoneManager(KBDYPhoneRef phone);
