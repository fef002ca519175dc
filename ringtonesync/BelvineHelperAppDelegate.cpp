/*
 * Carries a phone's ringtone list across a sync. When a phone connects, its list is copied to a
 * file on this computer and startup is signalled; when the sync is announced as finished, the
 * saved list is merged with the one now on the phone, written back, and the helper reports the
 * result and ends. _phone, mSavedListPath and _osUpdateMode link the two halves, so
 * phoneConnected() has to run before syncDidFinish() for anything to be merged. The phone's calls
 * that return a status use 0 for success.
 */
#include "BelvineHelperAppDelegate.h"

#include "BelvineSupportCore.h"
#include "KBDYDynel.h"
#include "KBDYRingtoneManager.h"
#include "PropertyList.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

namespace {

const QString kObject = QString::fromLatin1(belvine::kObject);

// The phone's own identifier, unique among phones, as the phone reports it.
QString deviceIdentifier(const std::shared_ptr<KBDYPhone> &phone)
{
    return AMDeviceCopyValue(phone->_rawDevice(), {}, QStringLiteral("UniqueDeviceID")).toString();
}

QString phoneFolderPath(const QString &fileName) { return KBDYRingtonesPath + u'/' + fileName; }

} // namespace

BelvineHelperAppDelegate::BelvineHelperAppDelegate(Options options) : mOptions(std::move(options))
{
    if (mOptions.savedListsFolder.isEmpty())
        mOptions.savedListsFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (mOptions.flagPath.isEmpty())
        mOptions.flagPath = QString::fromStdString(belvine::flagFilePath());
    // exit() only asks the event loop to stop and then returns, so callers of terminate() must not
    // count on it ending the function they are in.
    if (!mOptions.terminate)
        mOptions.terminate = [] { QCoreApplication::exit(0); };
}

BelvineHelperAppDelegate::~BelvineHelperAppDelegate()
{
    // Only a helper that got as far as registering in awakeFromNib() has anything to take back.
    if (mIsDelegate)
        if (auto manager = gKBDYPhoneManager())
            manager->removeDelegate(this);
}

void BelvineHelperAppDelegate::awakeFromNib()
{
    _phone.reset();
    _osUpdateMode = false;
    if (!KBDYDynelInitLight()) {
        mOptions.terminate();
        return;
    }
    auto &center = plat::DistributedNotificationCenter::defaultCenter();
    // The observer is in place before the delegate is registered, so the end of a sync can be
    // heard by the time a phone's arrival announces startup.
    mObserver = plat::DistributedObserverGuard(
        center, center.addObserver(QString::fromLatin1(belvine::kSyncDidFinish), kObject,
                                   [this](const plat::DistributedNotification &) { syncDidFinish(); }));
    KBDYPhoneManager::sharedManager()->addDelegate(this);
    mIsDelegate = true;
}

void BelvineHelperAppDelegate::_signalStartup()
{
    plat::DistributedNotificationCenter::defaultCenter().post(QString::fromLatin1(belvine::kStartupComplete), kObject);
    belvine::writeFlagFile(mOptions.flagPath.toStdString());
}

QString BelvineHelperAppDelegate::savedListPath(const QString &deviceIdentifier) const
{
    // The identifier comes from the phone and becomes part of a file name.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    // An empty path means that there is no saved list: phoneConnected() then stores nothing and
    // syncDidFinish() merges nothing. Slashes and dots are outside the accepted set, so the
    // identifier cannot lead to another folder.
    if (!plain.match(deviceIdentifier).hasMatch())
        return {};
    return mOptions.savedListsFolder + QStringLiteral("/BelvineRingtones-") + deviceIdentifier + QStringLiteral(".plist");
}

void BelvineHelperAppDelegate::phoneConnected(const std::shared_ptr<KBDYPhone> &phone)
{
    // Cleared before anything can fail, so a phone that does not open is not left with the path of
    // the one before.
    mSavedListPath.clear();
    if (phone && !phone->open()) {
        uint32_t size = 0;
        // Success means that the restore lock exists on the phone. The mode then lasts until
        // awakeFromNib() runs again and makes _merge() put the saved list back unmerged.
        if (!phone->size(&size, QString::fromLatin1(belvine::kRestoreLock)))
            _osUpdateMode = true;
        // One list a phone: another phone's saved list must never be written to this one.
        mSavedListPath = savedListPath(deviceIdentifier(phone));
        if (!mSavedListPath.isEmpty()) {
            QByteArray list;
            bool saved = false;
            if (!phone->readFileAtPath(KBDYRingtonePath, &list))
                saved = plat::writeRegularFile(mSavedListPath, list);
            // What this phone had before, at an earlier sync, is no part of this one.
            if (!saved)
                QFile::remove(mSavedListPath);
        }
        phone->close();
    }
    // Kept even when open() failed, and startup is signalled all the same; syncDidFinish() tries
    // to open the phone again.
    _phone = phone;
    _signalStartup();
}

void BelvineHelperAppDelegate::phoneRemoved(const std::shared_ptr<KBDYPhone> &phone)
{
    // The removal of some other phone leaves the current one and its list alone. For the current
    // one only the path is forgotten, the file stays.
    if (phone && phone == _phone) {
        _phone.reset();
        mSavedListPath.clear();
    }
}

// Signals startup when no phone is there, so that whoever waits for it is not held up; a phone
// arriving later signals again.
void BelvineHelperAppDelegate::verifyConnected()
{
    if (!_phone)
        _signalStartup();
}

void BelvineHelperAppDelegate::syncDidFinish()
{
    std::optional<QVariantMap> merged;
    std::optional<QByteArray> saved;
    if (!mSavedListPath.isEmpty())
        saved = plat::readRegularFile(mSavedListPath, plat::kMaxPropertyListFileBytes);
    // open() is tested last, so the phone is opened only when there is something to merge, and
    // close() pairs with a successful open().
    if (_phone && saved && !saved->isEmpty() && !_phone->open()) {
        merged = _merge(*saved);
        _phone->close();
    }
    // Runs whether or not a merge took place, so the end of a sync always ends the helper too.
    _finish(merged);
}

std::optional<QVariantMap> BelvineHelperAppDelegate::_merge(const QByteArray &savedBytes)
{
    QByteArray freshBytes;
    // In update mode the phone's list is not even read. There, or when it cannot be read, the
    // saved bytes go back unchanged, and no merged list is reported.
    if (_osUpdateMode || _phone->readFileAtPath(KBDYRingtonePath, &freshBytes)) {
        _phone->replaceData(savedBytes, KBDYRingtonePath);
        return std::nullopt;
    }
    const QVariant saved = plat::propertyListFromData(savedBytes);
    // Takes the format of the phone's current list, so that the merged one is written back in the
    // same format.
    plat::PlistFormat format = plat::PlistFormat::XML;
    const QVariant fresh = plat::propertyListFromData(freshBytes, nullptr, &format);
    // Lists that are not dictionaries are nobody's ringtones: leave the phone as it is.
    if (saved.typeId() != QMetaType::QVariantMap || fresh.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    auto &center = plat::DistributedNotificationCenter::defaultCenter();
    const QString log = QString::fromLatin1(belvine::kLog);
    center.post(log, kObject, saved.toMap());
    center.post(log, kObject, fresh.toMap());

    // Starts from the saved list, so its other keys survive, then lets the phone's entries win:
    // saved {a, b} and fresh {b', c} give {a, b', c}.
    QVariantMap merged = saved.toMap();
    QVariantMap ringtones = merged.value(KBDYRingtoneKeyName).toMap();
    const QVariantMap freshRingtones = fresh.toMap().value(KBDYRingtoneKeyName).toMap();
    for (auto it = freshRingtones.begin(); it != freshRingtones.end(); ++it)
        ringtones.insert(it.key(), it.value());
    merged.insert(KBDYRingtoneKeyName, ringtones);
    auto result = _validateAgainstPhone(merged, fresh.toMap());
    if (!result)
        return std::nullopt;
    center.post(log, kObject, *result);
    const QByteArray data = plat::dataFromPropertyList(*result, format);
    // If the list cannot be encoded or written, the ringtone manager is not run and the result is
    // reported as empty.
    if (data.isEmpty() || _phone->replaceData(data, KBDYRingtonePath))
        return std::nullopt;
    perform111Stuff(*result);
    return result;
}

std::optional<QVariantMap> BelvineHelperAppDelegate::_validateAgainstPhone(QVariantMap saved, const QVariantMap &fresh)
{
    // Without a listing it cannot be told which files exist, so the merge is given up before
    // anything is removed or written.
    const auto files = _phone ? _phone->listDirectoryAtPath(KBDYRingtonesPath) : std::nullopt;
    if (!files)
        return std::nullopt;
    const QSet<QString> onPhone(files->begin(), files->end());
    QVariantMap ringtones = saved.value(KBDYRingtoneKeyName).toMap();
    QStringList foreign;
    for (auto it = ringtones.begin(); it != ringtones.end(); ++it) {
        const QVariantMap entry = it.value().toMap();
        // Marks entries that lack the KBDYLocalPath key and do not have exactly two values. They
        // are only collected here; whether they go is decided against the phone's fresh list
        // below.
        if (!entry.contains(KBDYLocalPath) && entry.size() != 2)
            foreign << it.key();
    }
    // Drops entries whose file is not on the phone. erase() returns the next position, so the
    // iterator is advanced only when an entry stays.
    for (auto it = ringtones.begin(); it != ringtones.end();)
        it = onPhone.contains(it.key()) ? std::next(it) : ringtones.erase(it);
    saved.insert(KBDYRingtoneKeyName, ringtones);
    // With no ringtone key in the fresh list there is nothing to compare with, so no file is
    // removed.
    if (!fresh.contains(KBDYRingtoneKeyName))
        return saved;
    const QVariantMap listed = fresh.value(KBDYRingtoneKeyName).toMap();
    for (const QString &fileName : std::as_const(foreign)) {
        // A marked entry stays if the fresh list still has it; one already dropped for lack of a
        // file needs no more work. With x marked, on the phone but not in the fresh list, both its
        // entry and its file go.
        if (listed.contains(fileName) || !ringtones.contains(fileName))
            continue;
        ringtones.remove(fileName);
        // Names come from the phone: only a plain name is joined to the folder.
        if (!KBDYRingtoneFileNameIsPlain(fileName))
            continue;
        qInfo("Removing ringtone: %s", qUtf8Printable(fileName));
        _phone->removeObjectAtPath(phoneFolderPath(fileName));
    }
    saved.insert(KBDYRingtoneKeyName, ringtones);
    return saved;
}

// The merged list passed in is not used; the work goes through the phone's ringtone manager.
// _merge() calls this only after the list has been written, while syncDidFinish() still holds the
// phone open.
void BelvineHelperAppDelegate::perform111Stuff(const QVariantMap &)
{
    if (!_phone)
        return;
    auto manager = _phone->ringtoneManager();
    manager->rebuildRingtoneListFromOriginal();
    manager->submitChanges(manager->generateChangeLists());
}

void BelvineHelperAppDelegate::_finish(const std::optional<QVariantMap> &merged)
{
    // When nothing was merged an empty map is posted, so listeners hear of the end in either case.
    // terminate() comes last, after the notification and the flag file.
    plat::DistributedNotificationCenter::defaultCenter().post(QString::fromLatin1(belvine::kHelperDidFinish), kObject,
                                                              merged.value_or(QVariantMap()));
    belvine::writeFlagFile(mOptions.flagPath.toStdString());
    mOptions.terminate();
}
