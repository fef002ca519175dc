#pragma once
// The phone's ringtone list: reading it into the in-memory form (file name → entry: the phone lets
// two ringtones share a display name), building the list to write with short generated file
// names, and, for firmware 1.0.2 to 1.1.1, renaming until the order in which that firmware's
// dictionary meets the names is one it accepts.
//
// The list comes from the phone, so it is outside input: only plain file names (no "/", no NUL,
// not "." or "..") are taken from it; an entry under any other name is left out, because its name
// is joined to the ringtone folder for every later copy, rename and removal.
#include "KBDYPhoneInternal.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

// Reports of a sync (mode, status, max, value, message or null, context); nonzero goes on.
using KBDYRingtoneStatusCallback = int (*)(int32_t mode, int32_t status, uint64_t max, uint64_t value,
                                           const char *message, void *context);

struct KBDYRingtoneManagerRecord {
    KBDYPhoneRef phone = nullptr; // not retained: the phone record owns this record
    KBDYRingtoneStatusCallback callback = nullptr;
    void *context = nullptr;
};

// Entry keys of the in-memory list that never reach the phone.
inline const QString kKBDYFileTypeKey = QStringLiteral("FileType");
inline const QString kKBDYNeedsSyncKey = QStringLiteral("NeedsSync");

KBDYRingtoneManagerRecord *KBDYRingtoneManagerForPhone(KBDYPhoneRef phone);
// Clears the phone record's reference to it and frees it.
void KBDYRingtoneManagerRelease(KBDYRingtoneManagerRecord *manager);
void KBDYRingtoneManagerSetStatusResponder(KBDYRingtoneManagerRecord *manager, KBDYRingtoneStatusCallback callback,
                                           void *context);

// Puts the change lists on the phone: renames, copies, removals, the list file and the clean-up
// of the ringtone folder, reporting each step. A phone list that cannot be read fails before
// anything is done. A status answer of 0 before the removals stops there with 1 and the phone's
// list untouched. A failed rename, copy or list write answers 0 before anything is removed.
// Renamed files are copies under their new names until the new list is written, so the phone's
// list names files that are there after any stop. Null lists fail.
int KBDYRingtoneManagerSubmitChanges(KBDYRingtoneManagerRecord *manager, const QVariantMap *added,
                                     const QVariantMap *removed, const QVariantMap *unchanged);
// Removes every file of the ringtone folder whose name is not kept. The phone's file service must
// be running. 1 or 0.
int KBDYRingtoneManagerCleanupPhoneDirectories(KBDYRingtoneManagerRecord *manager, const QSet<QString> &kept);

// Codes of the list's own failures.
enum : int32_t {
    kKBDYRingtoneListUnreadable = 2, // the file, or a listed file's size, could not be read
    kKBDYRingtoneListDamaged = 3,    // not a property list (a list cut short, say)
    kKBDYRingtoneListNoRingtones = 4,
};

// The phone's list in memory, keyed by file name: empty when the phone has no list file,
// std::nullopt (error record set) when the phone cannot be opened, the file or a listed file's
// size cannot be read, the file is not a property list or it has no "Ringtones". A sync built on
// an empty list would delete every ringtone file as a stray, so only a list that is not there
// counts as empty.
std::optional<QVariantMap> KBDYRingtoneManagerLoadCurrentRingtoneList(KBDYRingtoneManagerRecord *manager);

// The loader's work on the list file's bytes; sizeOf answers the size of a phone file, or
// std::nullopt when the file is not there (the entry is then left out).
std::optional<QVariantMap> KBDYRingtoneListFromData(const QByteArray &data,
                                                    const std::function<std::optional<uint32_t>(const QString &remotePath)> &sizeOf);

// The file name of an entry's "RemotePath", or empty.
QString KBDYRingtoneFileNameOf(const QVariantMap &entry);

// A file name the list may use: not empty, no "/" or NUL, not "." or "..".
bool KBDYRingtoneFileNameIsPlain(const QString &name);

// Names being generated: the ones in use, and the generator's state.
struct KBDYGeneratorState {
    QSet<QString> inUse;
    // Base names of the files in the ringtone folder: never drawn, so that nothing the sync
    // writes lands on a file that a list on the phone may still name.
    QSet<QString> reserved;
    // Generated file name → the file on the phone that entry already has.
    QHash<QString, QString> origins;
    uint32_t seed = 0;
    bool oldFirmware = false;
};

// The list to write: file name → stored entry; renames maps a GUID to {"new": 4-letter name,
// "fileType": type} for a file already on the phone that must be renamed; origins (when given)
// maps each generated file name whose ringtone is on the phone to its file there. A listed file
// whose size cannot be read (other than by being absent) fails. 1 or 0.
int KBDYRingtoneManagerGeneratePList(KBDYRingtoneManagerRecord *manager, const QVariantMap &added,
                                     const QVariantMap &removed, const QVariantMap &unchanged,
                                     QVariantMap *result, QVariantMap *renames,
                                     QHash<QString, QString> *origins = nullptr);
int KBDYRingtoneManagerGeneratorParseDictionary(KBDYRingtoneManagerRecord *manager, const QVariantMap &list,
                                                KBDYGeneratorState &state, QVariantMap &result);
// Renames until the order check passes (at most 10000 passes); a ringtone already on the phone
// (one with an origin) gets a rename. 1 or 0.
int KBDYRingtoneManagerFixResultDictionary(QVariantMap &result, KBDYGeneratorState &state, QVariantMap &renames);
// File names in a position old firmware rejects, or std::nullopt when there are none.
std::optional<QStringList> KBDYRingtoneManagerIsValidFor111(const QVariantMap &result);
// One name of 4 letters, each "A" + (draw mod 18). The generator is the example rand() of POSIX
// (next = next × 1103515245 + 12345, draw = (next / 65536) mod 32768), seeded with 0 for every
// list, so the same lists always give the same names.
QString KBDYRingtoneManagerGenerateHash(KBDYGeneratorState &state);
// The first entry with that "GUID", in the list's order.
std::optional<QVariantMap> KBDYRingtoneManagerFindToneForGUID(const QVariantMap &list, const QString &guid);
QStringList CFGetAllKeys(const QVariantMap &dictionary);
