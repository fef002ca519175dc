#include "OVLAudioUnits.h"

#include "LV2Catalog.h"
#include "LocalizedString.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "PropertyList.h"
#include "QVIdentity.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

const QString kTypeKey = QStringLiteral("componentType");
const QString kSubTypeKey = QStringLiteral("componentSubType");
const QString kManufacturerKey = QStringLiteral("componentManufacturer");
const QString kComponentNameKey = QStringLiteral("componentName");
const QString kNameKey = QStringLiteral("name");
// The list of what the cache was built from: a line per plug-in bundle.
constexpr qint64 kMaxSourcesFileBytes = 16 * 1024 * 1024;

QString configFolder()
{
    QString dir = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir))
        dir = QDir::homePath() + QStringLiteral("/.config");
    return dir;
}

void sortByName(QVariantList &list)
{
    std::stable_sort(list.begin(), list.end(), [](const QVariant &a, const QVariant &b) {
        return QString::compare(a.toMap().value(kNameKey).toString(),
                                b.toMap().value(kNameKey).toString(), Qt::CaseInsensitive) < 0;
    });
}

// Rebuilds still running when the application object goes are waited for then: the plug-in
// scan uses process-wide tables that the exit would free under it. A rebuild stopped this way
// saves and announces nothing.
struct Rebuilds {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    bool waitRegistered = false;
    std::atomic<bool> quitting{false};
};

Rebuilds &rebuilds()
{
    static Rebuilds *r = new Rebuilds; // outlives every rebuild thread, exit included
    return *r;
}

// Main thread, as the application object goes.
void waitForRebuilds()
{
    Rebuilds &r = rebuilds();
    r.quitting = true;
    std::unique_lock lock(r.mutex);
    while (r.running > 0) {
        lock.unlock();
        // A rebuild may be waiting for a step it handed to this thread.
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        lock.lock();
        r.finished.wait_for(lock, std::chrono::milliseconds(5));
    }
    r.waitRegistered = false;
    r.quitting = false;
}

} // namespace

OVLAudioUnits &OVLAudioUnits::sharedAudioUnits()
{
    static std::shared_ptr<OVLAudioUnits> shared = std::make_shared<OVLAudioUnits>();
    return *shared;
}

QString OVLAudioUnits::filteredUnitsPath()
{
    return configFolder() + QStringLiteral("/" QV_APP_ID ".au_filtered.plist");
}

QString OVLAudioUnits::cachePath()
{
    return configFolder() + QStringLiteral("/" QV_APP_ID ".au_cache.plist");
}

QString OVLAudioUnits::cacheSourcesPath()
{
    return configFolder() + QStringLiteral("/" QV_APP_ID ".au_cache.sources");
}

QString OVLAudioUnits::sourcesFingerprint(const QVariantList &filteredUnits)
{
    // lilv's search path: $LV2_PATH, else the folders its Debian build looks in.
    QString path = qEnvironmentVariable("LV2_PATH");
    if (path.isEmpty())
        path = QStringLiteral("~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2");
    const auto stamp = [](const QFileInfo &info) {
        return info.exists() ? QString::number(info.lastModified().toMSecsSinceEpoch()) : QStringLiteral("-");
    };
    QStringList lines;
    for (QString folder : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (folder.startsWith(QLatin1Char('~')))
            folder = QDir::homePath() + folder.mid(1);
        lines << folder + QLatin1Char(' ') + stamp(QFileInfo(folder));
        const QDir dir(folder);
        for (const QFileInfo &bundle : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            lines << QStringLiteral("  ") + bundle.fileName() + QLatin1Char(' ') + stamp(bundle) + QLatin1Char(' ')
                         + stamp(QFileInfo(bundle.filePath() + QStringLiteral("/manifest.ttl")));
    }
    const QByteArray filter = plat::dataFromPropertyList(filteredUnits, plat::PlistFormat::XML);
    lines << QStringLiteral("filter ") + QString::fromLatin1(QCryptographicHash::hash(filter, QCryptographicHash::Sha1).toHex());
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void OVLAudioUnits::finishLaunching(OVLAudioUnits &catalogue, const QString &defaultFilteredResource)
{
    QString resource = defaultFilteredResource;
    if (resource.isEmpty())
        resource = plat::resourcePath(QStringLiteral("quavix-studio"),
                                      QStringLiteral("DefaultFilteredAUs.plist"));
    QVariantList filtered;
    if (!resource.isEmpty())
        filtered = plat::readPropertyListFile(resource).toList();

    const QString userPath = filteredUnitsPath();
    const QVariant user = plat::readPropertyListFile(userPath);
    if (user.typeId() == QMetaType::QVariantList) {
        filtered += user.toList();
    } else {
        const QVariantMap none{{kManufacturerKey, 0}, {kTypeKey, 0}, {kSubTypeKey, 0}};
        QDir().mkpath(QFileInfo(userPath).path());
        plat::writePropertyListFile(userPath, QVariantList{none}, plat::PlistFormat::XML);
        filtered.append(none);
    }
    catalogue.setFilteredUnits(filtered);
    catalogue.setAutosavePath(cachePath());
    const QString sources = sourcesFingerprint(catalogue.filteredUnits());
    if (catalogue.isLoaded() && plat::readRegularFile(cacheSourcesPath(), kMaxSourcesFileBytes) == sources.toUtf8()) {
        plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kOVLAUEffectsUpdatedNotification);
        return;
    }
    // Until the new file is written, the old one no longer says what it was built from.
    QFile::remove(cacheSourcesPath());
    catalogue.mRebuildSources = sources;
    catalogue.reloadThreaded();
}

void OVLAudioUnits::setAutosavePath(const QString &path)
{
    mAutoSavePath = path;
    if (!mIsLoaded.load() && !path.isEmpty())
        load();
}

void OVLAudioUnits::setFilteredUnits(const std::optional<QVariantList> &units)
{
    if (!units)
        return;
    QVariantList list;
    for (const QVariant &v : *units) {
        const QVariantMap d = v.toMap();
        if (d.contains(kManufacturerKey) && d.contains(kTypeKey) && d.contains(kSubTypeKey))
            list.append(QVariantMap{{kManufacturerKey, d.value(kManufacturerKey)},
                                    {kTypeKey, d.value(kTypeKey)},
                                    {kSubTypeKey, d.value(kSubTypeKey)}});
    }
    mFilteredUnits = list;
}

bool OVLAudioUnits::isFiltered(const QVariantMap &entry) const
{
    const auto number = [](const QVariantMap &d, const QString &key, bool *ok) {
        return d.value(key).toLongLong(ok);
    };
    for (const QVariant &v : mFilteredUnits) {
        const QVariantMap f = v.toMap();
        bool same = true;
        for (const QString &key : {kManufacturerKey, kTypeKey, kSubTypeKey}) {
            bool ok1 = false, ok2 = false;
            same = same && number(f, key, &ok1) == number(entry, key, &ok2) && ok1 && ok2;
        }
        if (same)
            return true;
    }
    return false;
}

void OVLAudioUnits::load()
{
    if (mAutoSavePath.isEmpty())
        return;
    const QVariant read = plat::readPropertyListFile(mAutoSavePath);
    if (read.typeId() != QMetaType::QVariantMap)
        return;
    mHierarchicalUnits = read.toMap();
    QVariantList flat;
    for (auto group = mHierarchicalUnits.cbegin(); group != mHierarchicalUnits.cend(); ++group) {
        for (const QVariant &v : group.value().toList()) {
            QVariantMap entry = v.toMap();
            if (entry.contains(kComponentNameKey))
                entry.insert(kNameKey, entry.value(kComponentNameKey));
            flat.append(entry);
        }
    }
    sortByName(flat);
    mFlatUnits = flat;
    mIsLoaded = true;
}

void OVLAudioUnits::save()
{
    if (mAutoSavePath.isEmpty())
        return;
    plat::writePropertyListFile(mAutoSavePath, mHierarchicalUnits, plat::PlistFormat::XML);
}

void OVLAudioUnits::reloadThreaded()
{
    std::shared_ptr<OVLAudioUnits> self = weak_from_this().lock();
    OVLAudioUnits *raw = this; // the shared catalogue lives for the process
    Rebuilds &r = rebuilds();
    {
        std::lock_guard lock(r.mutex);
        ++r.running;
        if (!r.waitRegistered && QCoreApplication::instance()) {
            qAddPostRoutine(&waitForRebuilds);
            r.waitRegistered = true;
        }
    }
    std::thread([self, raw, &r]() mutable {
        raw->reloadThread();
        self.reset(); // a last owner lets go before the wait at exit may end
        std::lock_guard lock(r.mutex);
        --r.running;
        r.finished.notify_all();
    }).detach();
}

void OVLAudioUnits::reloadThread() { reloadList(); }

// Runs on the rebuild's own thread.
void OVLAudioUnits::reloadList()
{
    mIsLoading = true;
    plat::performOnMainThread(
        [this] {
            mLoadingHiearchicalUnits.clear();
            mLoadingFlatUnits.clear();
        },
        true);
    plat::LV2RegisterAudioUnits(); // the slow scan of installed plug-ins, off the main thread
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_FormatConverter,
                          kAudioUnitType_MusicEffect})
        loadAUsOfType(type);
    mIsLoading = false;
    if (rebuilds().quitting.load())
        return; // the lists are incomplete
    QString path, sources;
    plat::performOnMainThread(
        [this, &path, &sources] {
            finishedLoading();
            path = mAutoSavePath;
            sources = std::exchange(mRebuildSources, QString());
        },
        true);
    if (!path.isEmpty() && plat::writePropertyListFile(path, mSavedSnapshot, plat::PlistFormat::XML)
        && !sources.isEmpty() && path == cachePath()) {
        plat::writeRegularFile(cacheSourcesPath(), sources.toUtf8());
    }
    mIsLoaded = true;
    plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
        kOVLAUEffectsUpdatedNotification);
}

void OVLAudioUnits::loadAUsOfType(uint32_t type)
{
    mSearchFor = {type, 0, 0, 0, 0};
    mLoadingType = true;
    do {
        plat::performOnMainThread([this] { loadNextAU(); }, true);
        std::this_thread::sleep_for(std::chrono::microseconds(10000));
    } while (mLoadingType.load() && !rebuilds().quitting.load());
    plat::performOnMainThread(
        [this] {
            sortByName(mLoadingFlatUnits);
            for (auto it = mLoadingHiearchicalUnits.begin(); it != mLoadingHiearchicalUnits.end();
                 ++it) {
                QVariantList group = it.value().toList();
                sortByName(group);
                it.value() = group;
            }
        },
        true);
}

void OVLAudioUnits::loadNextAU()
{
    AudioComponent c = plat::AudioComponentFindNext(mCurrentComponent, &mSearchFor);
    mCurrentComponent = c;
    if (!c) {
        mLoadingType = false;
        return;
    }
    AudioComponentDescription d{};
    QString fullName;
    if (plat::AudioComponentGetDescription(c, &d) != 0 || plat::AudioComponentCopyName(c, &fullName) != 0)
        return;
    QString maker, unitName;
    const int colon = fullName.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        maker = plat::localizedString(QStringLiteral("Unknown Manufacturer"));
        unitName = fullName;
    } else {
        maker = fullName.left(colon);
        unitName = fullName.mid(colon + 1);
    }
    if (!mLoadingHiearchicalUnits.contains(maker))
        mLoadingHiearchicalUnits.insert(maker, QVariantList());
    const QVariantMap codes{{kTypeKey, qint64(d.componentType)},
                            {kSubTypeKey, qint64(d.componentSubType)},
                            {kManufacturerKey, qint64(d.componentManufacturer)}};
    if (isFiltered(codes))
        return;
    QVariantMap grouped = codes, flat = codes;
    grouped.insert(kComponentNameKey, fullName);
    grouped.insert(kNameKey, unitName);
    flat.insert(kComponentNameKey, fullName);
    flat.insert(kNameKey, fullName);
    QVariantList group = mLoadingHiearchicalUnits.value(maker).toList();
    group.append(grouped);
    mLoadingHiearchicalUnits.insert(maker, group);
    mLoadingFlatUnits.append(flat);
}

void OVLAudioUnits::finishedLoading()
{
    mHierarchicalUnits = mLoadingHiearchicalUnits;
    mFlatUnits = mLoadingFlatUnits;
    mSavedSnapshot = mHierarchicalUnits;
    mLoadingHiearchicalUnits.clear();
    mLoadingFlatUnits.clear();
}
