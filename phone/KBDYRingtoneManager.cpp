/*
 * Tracks which ringtones a phone has, which are to be sent and which are to go, and carries those
 * edits to the phone. Files on the phone sit in _unchangedList or _removedList under their file
 * name, entries to be sent in _addedList under their ringtone name. Edits drive one changed flag,
 * and syncCurrentListToPhone() works only while it is raised: _beginSync() opens and locks the
 * phone, submits the lists and rereads them. Methods here call one another with mListMutex held,
 * so it has to be recursive.
 */
#include "KBDYRingtoneManager.h"

#include "BackgroundWork.h"
#include "KBDYDynel.h"
#include "NotificationCenter.h"

#include <QSet>

#include <algorithm>

namespace {

const QString kM4r = QStringLiteral("m4r");
const QString kAddedKey = QStringLiteral("added");
const QString kRemovedKey = QStringLiteral("removed");
const QString kUnchangedKey = QStringLiteral("unchanged");

// The failure site of a phone that does not open as a sync starts.
constexpr int32_t kOpenFailureCode = 328;

// Cuts at the last dot: "a.b.m4r" gives "a.b", "tune" stays whole and ".m4r" gives an empty
// string.
QString baseNameOf(const QString &fileName)
{
    int dot = fileName.lastIndexOf(u'.');
    return dot < 0 ? fileName : fileName.left(dot);
}

} // namespace

const QStringList &KBDYPhoneSupportedFormats()
{
    static const QStringList formats{QStringLiteral("m4a"), QStringLiteral("m4p"), QStringLiteral("mp3"), kM4r,
                                     QStringLiteral("wav"), QStringLiteral("aif"), QStringLiteral("aiff")};
    return formats;
}

std::shared_ptr<KBDYRingtoneManager> KBDYRingtoneManager::_initWithRingtoneManagerRef(KBDYRingtoneManagerRecord *manager)
{
    if (!manager)
        return nullptr;
    KBDYPhoneSupportedFormats();
    std::shared_ptr<KBDYRingtoneManager> self(new KBDYRingtoneManager(manager));
    self->rebuildRingtoneListFromOriginal();
    return self;
}

// The manager record is not retained here yet is released by the destructor, so the caller hands
// over its reference; the phone gets a reference of its own.
KBDYRingtoneManager::KBDYRingtoneManager(KBDYRingtoneManagerRecord *manager)
    : _manager(manager), mPhone(KBDYPhoneRetain(manager->phone))
{
}

KBDYRingtoneManager::~KBDYRingtoneManager()
{
    KBDYRingtoneManagerRelease(_manager);
    KBDYPhoneRelease(mPhone);
}

void KBDYRingtoneManager::_setChanged(bool changed)
{
    {
        std::lock_guard lock(mListMutex);
        // Only a real change is announced: from a lowered flag, two adds in a row post one
        // notification.
        if (_ringtonesChanged == changed)
            return;
        _ringtonesChanged = changed;
    }
    plat::NotificationCenter::defaultCenter().post(kKBDYRingtonesUpdatedNotification, this);
}

bool KBDYRingtoneManager::ringtonesUpdated() const
{
    std::lock_guard lock(mListMutex);
    return _ringtonesChanged;
}

void KBDYRingtoneManager::setRingtonesUpdated(bool updated) { _setChanged(updated); }

bool KBDYRingtoneManager::needsConversionFor113() const
{
    std::lock_guard lock(mListMutex);
    return _needsConversionFor113;
}

QVariantMap KBDYRingtoneManager::remotePlist() const
{
    std::lock_guard lock(mListMutex);
    return _remotePlist;
}

// Takes no lock, so the caller must hold mListMutex. Several files can carry the same name.
QStringList KBDYRingtoneManager::_unchangedFilesNamed(const QString &name) const
{
    QStringList files;
    for (auto it = _unchangedList.begin(); it != _unchangedList.end(); ++it)
        if (it.value().toMap().value(KBDYRingtoneName).toString() == name)
            files << it.key();
    return files;
}

void KBDYRingtoneManager::addRingtone(const QVariantMap &entry)
{
    bool collapsing;
    {
        std::lock_guard lock(mListMutex);
        const QString name = entry.value(KBDYRingtoneName).toString();
        _addedList.remove(name);
        // A ringtone sent under a name replaces what the phone has under that name.
        for (const QString &file : _unchangedFilesNamed(name))
            removeRingtone(_unchangedList.value(file).toMap());
        // Say the phone holds "Tune" in a.m4r: adding a new "Tune" moves a.m4r to _removedList and
        // puts the new entry here, so one sync does both.
        _addedList.insert(name, entry);
        collapsing = _collapsingUpdates;
    }
    if (!collapsing)
        _setChanged(true);
}

void KBDYRingtoneManager::removeRingtone(const QVariantMap &entry)
{
    bool collapsing, pending;
    {
        std::lock_guard lock(mListMutex);
        collapsing = _collapsingUpdates;
        const QString file = KBDYRingtoneFileNameOf(entry);
        if (file.isEmpty()) {
            // Not on the phone: an entry still to be sent.
            if (!collapsing)
                _addedList.remove(entry.value(KBDYRingtoneName).toString());
        } else {
            if (_removedList.contains(file))
                return;
            // take() moves the entry, so the file ends up in one list only; a file in neither list
            // is ignored.
            if (_unchangedList.contains(file))
                _removedList.insert(file, _unchangedList.take(file));
        }
        pending = _pendingChanges();
    }
    // Unlike an add, a removal can also lower the flag, when nothing is left pending.
    if (!collapsing)
        _setChanged(pending);
}

void KBDYRingtoneManager::removeAllRingtones()
{
    {
        std::lock_guard lock(mListMutex);
        for (auto it = _unchangedList.begin(); it != _unchangedList.end(); ++it)
            _removedList.insert(it.key(), it.value());
        _unchangedList.clear();
        _addedList.clear();
    }
    _setChanged(true);
}

// wanted is keyed by ringtone name. If the phone has A and B and wanted holds B and C, B stays, C
// goes to _addedList and A to _removedList. Earlier edits are dropped by the reload.
void KBDYRingtoneManager::compareList(const QVariantMap &wanted)
{
    bool changed;
    {
        std::lock_guard lock(mListMutex);
        _collapsingUpdates = true;
        rebuildRingtoneListFromOriginal();
        for (auto it = wanted.begin(); it != wanted.end(); ++it)
            if (_unchangedFilesNamed(it.key()).isEmpty())
                addRingtone(it.value().toMap());
        const QVariantMap loaded = _remotePlist;
        for (auto it = loaded.begin(); it != loaded.end(); ++it) {
            if (wanted.contains(it.value().toMap().value(KBDYRingtoneName).toString()) ||
                !_unchangedList.contains(it.key()))
                continue;
            const QVariantMap entry = _unchangedList.value(it.key()).toMap();
            // An m4r entry without a local path stays on the phone even when unwanted.
            const bool foreign =
                entry.value(KBDYRemotePath).toString().endsWith(kM4r) && !entry.contains(KBDYLocalPath);
            if (!foreign)
                removeRingtone(entry);
        }
        _collapsingUpdates = false;
        changed = _pendingChanges();
    }
    _setChanged(changed);
}

// Merges a list of the phone's files into the pending state without dropping edits: a file marked
// for removal stays marked, and an entry to be sent stays queued until its name turns up.
void KBDYRingtoneManager::updateRingtoneListFromList(const QVariantMap &fileList)
{
    bool changed;
    {
        std::lock_guard lock(mListMutex);
        QSet<QString> listed;
        const QVariantMap stored = fileList.value(KBDYRingtoneKeyName).toMap();
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QString &file = it.key();
            // Entries that are not maps, or have an unsuitable file name or no ringtone name, are
            // passed over, and a file passed over is dropped from _unchangedList below.
            if (it.value().typeId() != QMetaType::QVariantMap || !KBDYRingtoneFileNameIsPlain(file))
                continue;
            QVariantMap entry = it.value().toMap();
            const QString name = entry.value(KBDYRingtoneName).toString();
            if (name.isEmpty())
                continue;
            listed.insert(file);
            if (_removedList.contains(file))
                continue;
            // A sent ringtone is on the phone now, under this file.
            if (_addedList.contains(name))
                entry = _addedList.take(name).toMap();
            if (!entry.contains(KBDYRemotePath))
                entry.insert(KBDYRemotePath, KBDYRingtonesPath + u'/' + file);
            if (!entry.contains(kKBDYFileTypeKey)) {
                const int dot = file.lastIndexOf(u'.');
                entry.insert(kKBDYFileTypeKey, dot < 0 ? QString() : file.mid(dot + 1));
            }
            _unchangedList.insert(file, entry);
        }
        for (auto it = _unchangedList.begin(); it != _unchangedList.end();)
            it = listed.contains(it.key()) ? std::next(it) : _unchangedList.erase(it);
        changed = _pendingChanges();
    }
    _setChanged(changed);
}

std::optional<QVariantMap> KBDYRingtoneManager::_loadRingtoneList()
{
    return KBDYRingtoneManagerLoadCurrentRingtoneList(_manager);
}

// Forgets all edits and starts again from the phone's list; a load that returns nothing counts as
// an empty list.
void KBDYRingtoneManager::rebuildRingtoneListFromOriginal()
{
    // Empty means leave the flag alone: no edits were dropped and no conversion is due. Dropped
    // edits lower it; otherwise a needed conversion raises it, as a sync would not run without it.
    std::optional<bool> changed;
    {
        std::lock_guard lock(mListMutex);
        const bool hadChanges = _pendingChanges();
        _remotePlist = _loadRingtoneList().value_or(QVariantMap());
        _removedList.clear();
        _addedList.clear();
        _unchangedList = _remotePlist;
        // Above 1012, one entry of a type other than m4r is enough to ask for conversion.
        if (KBDYPhoneFirmwareVersion(mPhone) > 1012)
            for (const QVariant &entry : std::as_const(_remotePlist))
                if (entry.toMap().value(kKBDYFileTypeKey).toString() != kM4r)
                    _needsConversionFor113 = true;
        if (hadChanges)
            changed = false;
        else if (_needsConversionFor113)
            changed = true;
    }
    if (changed)
        _setChanged(*changed);
}

// Pending removals are left out. Phone entries come first, so the lookups below prefer them to
// queued ones.
QVariantList KBDYRingtoneManager::currentRingtonesManaged() const
{
    std::lock_guard lock(mListMutex);
    return _unchangedList.values() + _addedList.values();
}

QStringList KBDYRingtoneManager::currentRingtonesManagedByNameOnly() const
{
    QStringList names;
    for (const QVariant &entry : currentRingtonesManaged())
        names << entry.toMap().value(KBDYRingtoneName).toString();
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

std::optional<QVariantMap> KBDYRingtoneManager::ringtoneForName(const QString &name) const
{
    for (const QVariant &value : currentRingtonesManaged()) {
        const QVariantMap entry = value.toMap();
        if (entry.value(KBDYRingtoneName).toString() == name)
            return entry;
    }
    return std::nullopt;
}

// Matches the last path part without its extension: for a path ending in "/abc.m4r" the key is
// "abc". An entry without a remote path has an empty one.
std::optional<QVariantMap> KBDYRingtoneManager::ringtoneForFileKey(const QString &key) const
{
    for (const QVariant &value : currentRingtonesManaged()) {
        const QVariantMap entry = value.toMap();
        if (baseNameOf(entry.value(KBDYRemotePath).toString().section(u'/', -1)) == key)
            return entry;
    }
    return std::nullopt;
}

QVariantMap KBDYRingtoneManager::generateChangeLists() const
{
    std::lock_guard lock(mListMutex);
    return {{kAddedKey, _addedList}, {kRemovedKey, _removedList}, {kUnchangedKey, _unchangedList}};
}

// Net bytes: sending 300 and removing 500 gives -200, so a negative result means the phone gains
// room.
int64_t KBDYRingtoneManager::sizeOfChanges(const QVariantMap &changes) const
{
    int64_t size = 0;
    for (const QVariant &entry : changes.value(kAddedKey).toMap())
        size += entry.toMap().value(KBDYFileSize).toLongLong();
    std::lock_guard lock(mListMutex);
    for (const QVariant &entry : std::as_const(_removedList))
        size -= entry.toMap().value(KBDYFileSize).toLongLong();
    return size;
}

void KBDYRingtoneManager::_startContinueNoticeLock()
{
    std::lock_guard lock(_continueLock);
    _continueArmed = true;
}

void KBDYRingtoneManager::_waitForContinueNotice()
{
    std::unique_lock lock(_continueLock);
    // The predicate covers both a spurious wake-up and an answer given before the wait began.
    _continueCondition.wait(lock, [this] { return !_continueArmed; });
}

void KBDYRingtoneManager::cancelSync()
{
    // Set before the waiter is released, so it wakes to the new value.
    _shouldCancel = true;
    {
        std::lock_guard lock(_continueLock);
        _continueArmed = false;
    }
    _continueCondition.notify_all();
}

void KBDYRingtoneManager::continueSync()
{
    _shouldCancel = false;
    {
        std::lock_guard lock(_continueLock);
        _continueArmed = false;
    }
    _continueCondition.notify_all();
}

// In async mode each report holds its thread until continueSync() or cancelSync() is called.
bool KBDYRingtoneManager::_internal_status_function(int32_t mode, int32_t status, uint64_t max, uint64_t value,
                                                    const char *message)
{
    const QString text = message ? QString::fromUtf8(message) : QString();
    // Armed before the delegate hears of it: an answer given inside syncStatus() would otherwise
    // be overwritten, and the wait would not end.
    if (_async)
        _startContinueNoticeLock();
    if (_delegate)
        _delegate->syncStatus(status, mode, max, value, text);
    if (_async)
        _waitForContinueNotice();
    return !_shouldCancel;
}

int KBDYRingtoneManager::_statusTrampoline(int32_t mode, int32_t status, uint64_t max, uint64_t value,
                                           const char *message, void *context)
{
    return static_cast<KBDYRingtoneManager *>(context)->_internal_status_function(mode, status, max, value, message)
               ? 1
               : 0;
}

// Success and cancel both return nullopt; mSubmitCancelled tells them apart.
std::optional<plat::Error> KBDYRingtoneManager::submitChanges(const QVariantMap &changes)
{
    KBDYPublicCall call;
    mSubmitCancelled = false;
    KBDYRingtoneManagerSetStatusResponder(_manager, &KBDYRingtoneManager::_statusTrampoline, this);
    const QVariantMap added = changes.value(kAddedKey).toMap();
    const QVariantMap removed = changes.value(kRemovedKey).toMap();
    const QVariantMap unchanged = changes.value(kUnchangedKey).toMap();
    // A missing key passes null and an empty list a pointer to an empty map, so the two stay
    // distinct.
    const int ok = KBDYRingtoneManagerSubmitChanges(_manager, changes.contains(kAddedKey) ? &added : nullptr,
                                                    changes.contains(kRemovedKey) ? &removed : nullptr,
                                                    changes.contains(kUnchangedKey) ? &unchanged : nullptr);
    if (!ok) {
        plat::Error error = KBDYErrorObject(KBDYErrorDomain());
        KBDYErrorClear();
        return error;
    }
    // A cancelled submit wrote no list: what was asked for is still to do.
    mSubmitCancelled = _shouldCancel.load();
    if (mSubmitCancelled)
        return std::nullopt;
    KBDYErrorClear();
    const QVariantMap loaded = _loadRingtoneList().value_or(QVariantMap());
    KBDYErrorClear();
    std::lock_guard lock(mListMutex);
    _remotePlist = loaded;
    _unchangedList = loaded;
    _addedList.clear();
    _removedList.clear();
    return std::nullopt;
}

// The result tells only whether a sync was refused as busy; failures during it go to the
// delegate's reportError().
std::optional<plat::Error> KBDYRingtoneManager::syncCurrentListToPhone(KBDYRingtoneSyncDelegate *delegate)
{
    if (!ringtonesUpdated()) {
        plat::NotificationCenter::defaultCenter().post(kKBDYRingtoneSyncCompleteNotification, this);
        return std::nullopt;
    }
    // exchange() tests and sets in one step, so of two callers at once one gets EBUSY.
    if (mSyncing.exchange(true))
        return plat::Error{KBDYErrorDomain(), EBUSY, {}};
    // A cancel belongs to the sync it was given to, not to every later one.
    _shouldCancel = false;
    if (_async) {
        // The captured shared pointer keeps this object alive until the work ends; the delegate is
        // a bare pointer and must outlive the sync.
        plat::runInBackground([self = shared_from_this(), delegate] { self->_beginSync(delegate); });
        return std::nullopt;
    }
    _beginSync(delegate);
    return std::nullopt;
}

// Steps are undone in reverse order: open, begin sync, submit, end sync, close. A failed step
// reports its error and skips what depends on it, but a phone that was opened is still closed.
void KBDYRingtoneManager::_beginSync(KBDYRingtoneSyncDelegate *delegate)
{
    if (ringtonesUpdated()) {
        _delegate = delegate;
        auto fail = [this](const plat::Error &error) {
            if (_delegate)
                _delegate->reportError(error, false);
        };
        if (!KBDYPhoneOpen(mPhone)) {
            KBDYErrorClear();
            fail(plat::Error{KBDYErrorDomain(),
                             kOpenFailureCode,
                             {{QStringLiteral("file"), QStringLiteral("KBDYRingtoneManager")},
                              {QStringLiteral("line"), kOpenFailureCode}}});
        } else {
            _internal_status_function(0, 1, 0, 0, nullptr);
            if (!KBDYPhoneBeginSync(mPhone)) {
                // Syncing without the lock would race the media player's own sync.
                fail(KBDYErrorObject(KBDYErrorDomain()));
                KBDYErrorClear();
            } else {
                _internal_status_function(1, 1, 0, 0, nullptr);
                // After a failure or a cancel the flag is not lowered here, so the next call tries
                // again.
                if (auto error = submitChanges(generateChangeLists()))
                    fail(*error);
                else if (!mSubmitCancelled)
                    _setChanged(false);
                _internal_status_function(1, 1, 0, 0, nullptr);
                KBDYPhoneEndSync(mPhone);
                KBDYErrorClear();
                _internal_status_function(0, 1, 0, 0, nullptr);
            }
            KBDYPhoneClose(mPhone);
            _internal_status_function(0, 0, 0, 0, nullptr);
        }
        _delegate = nullptr;
    }
    // Lowered before the post, so an observer can start another sync from the notification. That
    // is posted after failures too, so it does not mean success.
    mSyncing = false;
    plat::NotificationCenter::defaultCenter().post(kKBDYRingtoneSyncCompleteNotification, this);
}
