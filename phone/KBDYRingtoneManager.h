#pragma once
// A phone's ringtones for clients: the phone's list split into unchanged and removed entries
// (keyed by their file on the phone: two may share a display name) and added entries (keyed by
// display name: they have no file yet), and the sync that puts the changes on the phone under
// the media player's sync lock, reporting to a status delegate that can cancel.
//
// The lists may be used from any thread; one sync runs at a time per manager.
#include "Error.h"
#include "KBDYRingtoneManagerInternal.h"

#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// Posted (object: the manager) on the sync's thread as every sync ends, also one with nothing to do.
inline const QString kKBDYRingtoneSyncCompleteNotification = QStringLiteral("com.kobrant.KBRRingtoneSyncComplete");
// Posted (object: the manager) on the changing thread when ringtonesUpdated() changes.
inline const QString kKBDYRingtonesUpdatedNotification = QStringLiteral("ringtonesUpdated");

class KBDYRingtoneSyncDelegate {
public:
    virtual ~KBDYRingtoneSyncDelegate() = default;
    // Each step of the sync (modes and statuses in the order the sync reaches them). In async
    // mode the sync waits for continueSync() or cancelSync() after each report.
    virtual void syncStatus(int32_t status, int32_t mode, uint64_t max, uint64_t value, const QString &message) = 0;
    virtual bool reportError(const plat::Error &error, bool canCancel) = 0;
};

class KBDYRingtoneManager : public std::enable_shared_from_this<KBDYRingtoneManager> {
public:
    // Keeps a reference on the phone record and owns the C record.
    static std::shared_ptr<KBDYRingtoneManager> _initWithRingtoneManagerRef(KBDYRingtoneManagerRecord *manager);
    ~KBDYRingtoneManager();
    KBDYRingtoneManager(const KBDYRingtoneManager &) = delete;
    KBDYRingtoneManager &operator=(const KBDYRingtoneManager &) = delete;

    // Replaces every ringtone of the phone with the entry's display name.
    void addRingtone(const QVariantMap &entry);
    // An entry with a "RemotePath" is taken off the phone; one without is no longer sent.
    void removeRingtone(const QVariantMap &entry);
    void removeAllRingtones();
    // Makes the changes those that turn the phone's list into `wanted` (keyed by name); plain
    // ringtones this system did not send stay.
    void compareList(const QVariantMap &wanted);
    // Takes a list in the phone's file form as the phone's new state.
    void updateRingtoneListFromList(const QVariantMap &fileList);
    // Reloads the phone's list, dropping pending changes.
    void rebuildRingtoneListFromOriginal();

    QVariantList currentRingtonesManaged() const;
    QStringList currentRingtonesManagedByNameOnly() const;
    std::optional<QVariantMap> ringtoneForName(const QString &name) const;
    std::optional<QVariantMap> ringtoneForFileKey(const QString &key) const;
    // {"added", "removed", "unchanged"}
    QVariantMap generateChangeLists() const;
    // Bytes the added entries of `changes` need minus what the removed list frees.
    int64_t sizeOfChanges(const QVariantMap &changes) const;

    bool ringtonesUpdated() const;
    void setRingtonesUpdated(bool updated);
    bool asyncMode() const { return _async; }
    void setAsyncMode(bool async) { _async = async; }
    bool needsConversionFor113() const;
    std::optional<QVariantMap> isValidDictionaryFor111(const QVariantMap &) const { return std::nullopt; }

    // With changes, runs the sync (on a new thread in async mode) reporting to delegate, which
    // must outlive it; without, posts the completion at once. An error only when a sync of this
    // manager is already running.
    std::optional<plat::Error> syncCurrentListToPhone(KBDYRingtoneSyncDelegate *delegate);
    // Runs the C submit over `changes`; on success the phone's new list becomes the unchanged
    // list. A cancelled submit keeps the pending changes.
    std::optional<plat::Error> submitChanges(const QVariantMap &changes);
    void cancelSync();
    void continueSync();

    QVariantMap remotePlist() const;

private:
    explicit KBDYRingtoneManager(KBDYRingtoneManagerRecord *manager);
    void _beginSync(KBDYRingtoneSyncDelegate *delegate);
    bool _internal_status_function(int32_t mode, int32_t status, uint64_t max, uint64_t value, const char *message);
    static int _statusTrampoline(int32_t mode, int32_t status, uint64_t max, uint64_t value, const char *message,
                                 void *context);
    void _startContinueNoticeLock();
    void _waitForContinueNotice();
    std::optional<QVariantMap> _loadRingtoneList();
    void _setChanged(bool changed);
    bool _pendingChanges() const { return !_addedList.isEmpty() || !_removedList.isEmpty(); }
    // Files of the unchanged ringtones with that display name. List mutex held.
    QStringList _unchangedFilesNamed(const QString &name) const;

    mutable std::recursive_mutex mListMutex;
    QVariantMap _removedList;
    QVariantMap _addedList;
    QVariantMap _unchangedList;
    QVariantMap _remotePlist;
    std::atomic<bool> _async{false};
    bool _ringtonesChanged = false;
    bool _collapsingUpdates = false;
    KBDYRingtoneSyncDelegate *_delegate = nullptr;

    std::mutex _continueLock;
    std::condition_variable _continueCondition;
    bool _continueArmed = false;
    std::atomic<bool> _shouldCancel{false};
    std::atomic<bool> mSyncing{false};
    // The last submit stopped at the delegate's request.
    std::atomic<bool> mSubmitCancelled{false};

    bool _needsConversionFor113 = false;
    KBDYRingtoneManagerRecord *_manager;
    KBDYPhoneRef mPhone;
};

// The file formats a ringtone may have.
const QStringList &KBDYPhoneSupportedFormats();
