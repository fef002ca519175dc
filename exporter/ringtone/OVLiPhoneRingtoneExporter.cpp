/*
 * Runs a ringtone export across the main thread and one background transfer. The main thread
 * registers for phones and hands the first one to _exportToPhone, which queues the entries, blocks
 * in the sync and picks the ending; sync reports arrive on that thread, and the byte count hops
 * back to the main one. One atomic exchange on mPhoneTaken settles whether a phone or an abort
 * gets the export, after which the transfer reads mExportAborted and mFailed to decide how to end.
 * The exporter must be owned by a shared pointer, since the callbacks reach it through weak or
 * shared references.
 */
#include "OVLiPhoneRingtoneExporter.h"

#include "OVLExportDestination.h"
#include "OVLRingtoneCache.h"

#include "BackgroundWork.h"
#include "DistributedNotificationCenter.h"
#include "KBDYDynel.h"
#include "KBDYPhone.h"
#include "MainThread.h"
#include "PropertyList.h"
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards gHooks only; it is separate from each exporter's mLock because the hooks are shared by
// the whole process.
std::mutex gHooksLock;
OVLiPhoneRingtoneExporter::FrameworkHooks gHooks;

// The shim's file name as the plug-in bundle holds it.
constexpr char kPluginLibrary[] = "/libBelvineSupport.so";

} // namespace

OVLiPhoneRingtoneExporter::~OVLiPhoneRingtoneExporter()
{
    // Only an export still waiting for a phone is a delegate here; it dies on the main thread.
    if (mIsDelegate)
        if (auto manager = gKBDYPhoneManager())
            manager->removeDelegate(this);
}

OVLExporter::Ptr OVLiPhoneRingtoneExporter::makeEmpty() const { return make<OVLiPhoneRingtoneExporter>(); }

OVLExportDestination *OVLiPhoneRingtoneExporter::destination() const
{
    return OVLExportDestination::iPhoneDestination();
}

QString OVLiPhoneRingtoneExporter::description() const
{
    const QString name = phoneName();
    return name.isEmpty() ? destination()->description() : name;
}

float OVLiPhoneRingtoneExporter::progress() const
{
    // Mode 5 is the one whose reports carry a count of files, so only then do the sent bytes mean
    // anything. The transfer sets the mode back to 0 when it ends, which makes the progress
    // indeterminate again.
    if (mLastMode.load() != 5)
        return std::numeric_limits<float>::quiet_NaN();
    return OVLExporter::progress();
}

QString OVLiPhoneRingtoneExporter::phoneName() const
{
    std::lock_guard lock(mLock);
    return mPhoneName;
}

void OVLiPhoneRingtoneExporter::setPhoneName(const QString &name)
{
    std::lock_guard lock(mLock);
    mPhoneName = name;
}

// --- Names and entries ---

uint32_t OVLiPhoneRingtoneExporter::nameHash(const QString &text)
{
    // Each step takes a whole 16-bit unit, and the product wraps modulo 2^32. Changing a constant
    // or the order of the two operations would give every ringtone a new GUID. Empty text returns
    // the start value, 811C9DC5 in hexadecimal.
    uint32_t hash = 2166136261u;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return hash;
}

QVariantMap OVLiPhoneRingtoneExporter::ringtoneEntry(const QString &localPath, const QString &remoteName)
{
    const QFileInfo remote(remoteName);
    // Only the last extension is split off: "Tone.v2.m4r" gives the name "Tone.v2" and the type
    // "m4r". The two are hashed separately, and the hexadecimal numbers are joined without
    // padding, so the GUID may be shorter than 16 digits.
    const QString name = remote.completeBaseName();
    const QString type = remote.suffix();
    return {
        {KBDYRingtoneName, name},
        {KBDYLocalPath, localPath},
        {KBDYFileKey, QStringLiteral("%1%2")
                          .arg(nameHash(name), 0, 16)
                          .arg(nameHash(type), 0, 16)
                          .toUpper()},
        {KBDYFileSize, qint64(QFileInfo(localPath).size())}, // links followed
        {kKBDYNeedsSyncKey, true},
        {kKBDYFileTypeKey, type},
    };
}

// --- Framework ---

void OVLiPhoneRingtoneExporter::setFrameworkHooks(FrameworkHooks hooks)
{
    std::lock_guard lock(gHooksLock);
    gHooks = std::move(hooks);
}

bool OVLiPhoneRingtoneExporter::_iTunesIsRunning()
{
    {
        // The hook is called with the lock held, so it must not call setFrameworkHooks.
        std::lock_guard lock(gHooksLock);
        if (gHooks.playerRunning)
            return gHooks.playerRunning();
    }
    const int self = int(::getpid());
    const uid_t user = ::getuid();
    for (const int pid : plat::processNumbers()) {
        struct stat st;
        // Only the user's own programs: a player of another user is no player of this session.
        if (pid == self || ::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &st) != 0 ||
            st.st_uid != user)
            continue;
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        if (!maps.open(QIODevice::ReadOnly))
            continue; // another user's, or gone
        while (!maps.atEnd()) {
            const QByteArray line = maps.readLine(4096);
            if (line.trimmed().endsWith(kPluginLibrary))
                return true;
        }
    }
    return false;
}

int OVLiPhoneRingtoneExporter::loadSupportFramework()
{
    FrameworkHooks hooks;
    {
        // The hooks are copied out and the lock let go, because _iTunesIsRunning below takes the
        // same lock.
        std::lock_guard lock(gHooksLock);
        hooks = gHooks;
    }
    const int r = hooks.init ? hooks.init() : KBDYDynelInit();
    const bool playerRunning = _iTunesIsRunning();
    // A start-up result of 1 becomes 2 when the player runs and the plug-in does not validate. A
    // result of 2 becomes 1 when no player runs, as there is nothing to relaunch. So 2 with a
    // running player stays 2, and 0 stays 0 either way.
    if (r == 1) {
        if (playerRunning && (hooks.validatePlugin ? hooks.validatePlugin() : KBDYValidatePlugin()) != 1)
            return kOVLPhonePlayerMustRelaunch;
        return kOVLPhoneFrameworkReady;
    }
    if (r == 2 && !playerRunning)
        return kOVLPhoneFrameworkReady;
    return r;
}

bool OVLiPhoneRingtoneExporter::notifySyncFinishedToPhone(const std::shared_ptr<KBDYPhone> &phone)
{
    if (!phone)
        return false;
    QByteArray data;
    // A result that tests true is an error here, as with open and updateInformation.
    if (phone->readFileAtPath(KBDYRingtonePath, &data))
        return false;
    const QVariant list = plat::propertyListFromData(data);
    if (list.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap info = list.toMap();
    // The list is captured by value, since this function may have returned before the notice is
    // posted. True therefore means that the list was read and handed over, not that a helper got
    // it.
    plat::performOnMainThread([info] {
        plat::DistributedNotificationCenter::defaultCenter().post(kOVLHelperDidFinishNotification,
                                                                  kOVLBelvineSupportObject, info);
    });
    return true;
}

// --- Export ---

bool OVLiPhoneRingtoneExporter::exportFiles(plat::Error *error)
{
    // The flags are cleared before the exporter registers, so that no phone or abort is judged by
    // old values.
    mExportAborted = false;
    mFailed = false;
    mPhoneTaken = false;
    mLastMode = 0;
    if (!_prepareForExport(error))
        return false;
    const int r = loadSupportFramework();
    // The failure goes out as a notice with the framework's result as its raw code, and the call
    // still returns true: false is kept for a preparation that failed.
    if (r != kOVLPhoneFrameworkReady) {
        failWith(OVLExportError::errorWithCode(kOVLExportErrorUnknown, r, QString(), false, true));
        return true;
    }
    auto manager = KBDYPhoneManager::sharedManager();
    // Marks the registration, so that removeFromPhoneManager and the destructor know whether there
    // is one to undo.
    mIsDelegate = true;
    manager->addDelegate(this);
    // A search already running (another delegate's) reports only phones that come later.
    const auto phones = manager->phones();
    if (!phones.isEmpty()) {
        // The same phone may also be reported through the delegate call; mPhoneTaken lets only the
        // first of the two start a transfer.
        std::weak_ptr<OVLExporter> weak = weak_from_this();
        const auto first = phones.first();
        plat::performOnMainThread([weak, first] {
            if (auto self = std::static_pointer_cast<OVLiPhoneRingtoneExporter>(weak.lock()))
                self->phoneConnected(first);
        });
    }
    return true;
}

void OVLiPhoneRingtoneExporter::abort()
{
    mExportAborted = true;
    // Whoever turns this flag on first owns the ending. If it was off, no transfer will start and
    // Aborted has to be posted here; if a phone had taken it, the transfer thread posts Aborted
    // itself.
    if (!mPhoneTaken.exchange(true)) {
        // No transfer runs yet: an export waiting for a phone ends here, and a phone that comes
        // later is ignored.
        if (mIsDelegate) {
            removeFromPhoneManager();
            _notifyAborted();
        }
        return;
    }
    // The manager may still be null when the phone is taken but not yet open. Then mExportAborted
    // alone does the work: the transfer stops adding entries and skips the sync.
    std::shared_ptr<KBDYRingtoneManager> manager;
    {
        std::lock_guard lock(mLock);
        manager = mRingtoneManager;
    }
    if (manager)
        manager->cancelSync();
}

void OVLiPhoneRingtoneExporter::phoneConnected(const std::shared_ptr<KBDYPhone> &phone)
{
    // The exchange comes last, so a null phone or an export that has ended does not use up the
    // single place.
    if (!phone || hasEnded() || mPhoneTaken.exchange(true))
        return;
    // Information not yet loaded is fetched once. If that fails the name stays empty, and
    // description falls back to the destination's.
    QVariantMap info = phone->phoneInformation();
    if (info.isEmpty() && !phone->updateInformation())
        info = phone->phoneInformation();
    {
        std::lock_guard lock(mLock);
        mPhone = phone;
        mPhoneName = info.value(KBDYPhoneNameKey).toString();
    }
    // The strong reference keeps the exporter alive for the whole transfer, which hands a bare
    // this to the sync as its delegate.
    auto self = std::static_pointer_cast<OVLiPhoneRingtoneExporter>(shared_from_this());
    plat::runInBackground([self, phone] { self->_exportToPhone(phone); });
}

void OVLiPhoneRingtoneExporter::phoneRemoved(const std::shared_ptr<KBDYPhone> &phone)
{
    std::shared_ptr<KBDYPhone> ours;
    {
        std::lock_guard lock(mLock);
        ours = mPhone;
    }
    // Phones are matched by their reference, not by object. Before a phone is taken, mPhone is
    // null and removals are ignored.
    if (!phone || !ours || phone->_phoneRef() != ours->_phoneRef())
        return;
    failWith(OVLExportError::errorWithCode(kOVLExportErrorNoDevice, 0, QString(), false, true));
}

void OVLiPhoneRingtoneExporter::failWith(const OVLExportError &error)
{
    // Set before the notice, so that a transfer still running sees the failure and does not post
    // Finished. Called from the main thread for a removed phone and from the transfer thread for
    // sync errors.
    mFailed = true;
    _notifyFailedDueToError(error);
}

void OVLiPhoneRingtoneExporter::removeFromPhoneManager()
{
    if (!mIsDelegate)
        return;
    mIsDelegate = false;
    if (auto manager = gKBDYPhoneManager())
        manager->removeDelegate(this);
}

void OVLiPhoneRingtoneExporter::_exportToPhone(std::shared_ptr<KBDYPhone> phone)
{
    if (phone->open()) {
        failWith(OVLExportError::errorWithCode(kOVLExportErrorNoDevice, 0, QString(), false, true));
    } else {
        auto manager = phone->ringtoneManager();
        {
            std::lock_guard lock(mLock);
            mRingtoneManager = manager;
        }
        QStringList sent;
        QList<uint64_t> sizes;
        for (const QString &path : localFilePaths()) {
            if (mExportAborted)
                break;
            QString remote = remoteNameForLocalPath(path);
            // Only a null name means that none was set; the local file name then stands in.
            if (remote.isNull())
                remote = QFileInfo(path).fileName();
            const QVariantMap entry = ringtoneEntry(path, remote);
            sent << path;
            // Sizes are kept in the order the entries are added, because progress arrives as a
            // number of files and is turned into bytes by summing from the front.
            sizes << uint64_t(entry.value(KBDYFileSize).toLongLong());
            manager->addRingtone(entry);
        }
        {
            // Stored before the sync starts, since its first reports already need the sizes.
            std::lock_guard lock(mLock);
            mSentSizes = sizes;
        }
        if (!mExportAborted && !mFailed) {
            // The sync reports to this thread and the transfer waits for its end.
            manager->setAsyncMode(false);
            if (auto busy = manager->syncCurrentListToPhone(this))
                failWith(OVLExportError::fromError(*busy));
        }
        if (mExportAborted) {
            // Ringtones the user stopped stay off the phone: the next sync must not send them.
            manager->rebuildRingtoneListFromOriginal();
            _notifyAborted();
        } else if (!mFailed) {
            _notifyFinished();
            OVLRingtoneCache::updateBelvineCacheOnPhone(phone, sent);
        }
        phone->close();
    }
    // The removal is sent to the main thread because mIsDelegate belongs to it.
    std::weak_ptr<OVLExporter> weak = weak_from_this();
    plat::performOnMainThread(
        [weak] {
            if (auto self = std::static_pointer_cast<OVLiPhoneRingtoneExporter>(weak.lock()))
                self->removeFromPhoneManager();
        },
        true);
    notifySyncFinishedToPhone(phone);
    {
        std::lock_guard lock(mLock);
        mRingtoneManager.reset();
    }
    mLastMode = 0;
}

void OVLiPhoneRingtoneExporter::syncStatus(int32_t status, int32_t mode, uint64_t max, uint64_t value,
                                           const QString &message)
{
    (void)status;
    (void)max;
    (void)message;
    mLastMode = mode;
    // An abort that came while the sync was starting is answered at its first report.
    if (mExportAborted) {
        std::lock_guard lock(mLock);
        if (mRingtoneManager)
            mRingtoneManager->cancelSync();
    }
    // In this mode value is the number of files done; the count is applied on the main thread.
    if (mode == 5) {
        std::weak_ptr<OVLExporter> weak = weak_from_this();
        plat::performOnMainThread([weak, value] {
            if (auto self = std::static_pointer_cast<OVLiPhoneRingtoneExporter>(weak.lock()))
                self->updateStatusForFilesTransferred(value);
        });
    }
}

bool OVLiPhoneRingtoneExporter::reportError(const plat::Error &error, bool canCancel)
{
    (void)canCancel;
    failWith(OVLExportError::fromError(error));
    return true;
}

void OVLiPhoneRingtoneExporter::updateStatusForFilesTransferred(uint64_t count)
{
    uint64_t bytes = 0;
    {
        std::lock_guard lock(mLock);
        // With sizes 100, 200 and 300, a count of 2 gives 300 bytes. A count beyond the list gives
        // the full 600, and one that arrives before the sizes are stored gives 0.
        for (qsizetype i = 0; i < mSentSizes.size() && uint64_t(i) < count; ++i)
            bytes += mSentSizes.at(i);
    }
    setBytesSent(bytes);
}
