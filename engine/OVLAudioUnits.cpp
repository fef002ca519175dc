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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kTypeKey = QStringLiteral("componentType");
const QString kSubTypeKey = QStringLiteral("componentSubType");
const QString kManufacturerKey = QStringLiteral("componentManufacturer");
const QString kComponentNameKey = QStringLiteral("componentName");
const QString kNameKey = QStringLiteral("name");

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

// Rebuilds are stopped when the application quits: the plug-in scan uses process-wide tables
// that the exit would free under it. A stopped rebuild ends after the bundle it reads and saves
// and announces nothing; one inside a plug-in's files (which may never end: a file that is a
// FIFO, a hung network folder) is not waited for, and touches nothing once they have been read.
struct Rebuilds {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    int reading = 0;      // of those, inside a plug-in's files
    int started = 0;      // the number given to the last rebuild
    bool waitRegistered = false;
    std::atomic<int> stoppedUpTo{0}; // rebuilds numbered up to this one stop
};

Rebuilds &rebuilds()
{
    static Rebuilds *r = new Rebuilds; // outlives every rebuild thread, exit included
    return *r;
}

thread_local int tRebuild = 0; // the rebuild this thread runs; 0 on other threads

// Once the application quits, the steps a rebuild hands to the main thread are no longer run:
// the rebuild stops as if told to.
bool stopped()
{
    return tRebuild != 0 && (tRebuild <= rebuilds().stoppedUpTo.load() || plat::mainThreadStoppedAnswering());
}

// Main thread, at quit and as the application object goes.
void stopAndWaitForRebuilds()
{
    Rebuilds &r = rebuilds();
    std::unique_lock lock(r.mutex);
    r.stoppedUpTo = r.started;
    while (r.running > r.reading) {
        lock.unlock();
        // A rebuild may be waiting for a step it handed to this thread.
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        lock.lock();
        r.finished.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void waitForRebuilds()
{
    stopAndWaitForRebuilds();
    std::lock_guard lock(rebuilds().mutex);
    rebuilds().waitRegistered = false;
}

// ---- the plug-in cache list ----
// A text file: a "bundle" line per plug-in bundle (its path and what its folder and manifest looked
// like when it was read) followed by a "unit" line per unit it gave (codes and full name), fields
// separated by tabs, texts percent-encoded; "complete" and the filter list's digest last once the
// catalogue file has been written from it.

const QByteArray kListHeader = QByteArrayLiteral("quavix plug-in cache 1");
constexpr qint64 kMaxListBytes = 16 * 1024 * 1024;
// A scan writes what it has read at most this often: a killed one loses no more.
constexpr auto kListWriteInterval = std::chrono::milliseconds(100);

struct ListedUnit {
    AudioComponentDescription description{};
    QString fullName;
};

struct ListedBundle {
    QString stamp;
    std::vector<ListedUnit> units;
};

struct CacheList {
    std::map<QString, ListedBundle> bundles;
    QString completeFor; // the filter digest of the catalogue file written from it
};

QString stampOf(const QString &bundle)
{
    const auto stamp = [](const QFileInfo &info) {
        return info.exists() ? QString::number(info.lastModified().toMSecsSinceEpoch()) : QStringLiteral("-");
    };
    return stamp(QFileInfo(bundle)) + QLatin1Char(' ') + stamp(QFileInfo(bundle + QStringLiteral("/manifest.ttl")));
}

QString filterDigest(const QVariantList &filteredUnits)
{
    const QByteArray filter = plat::dataFromPropertyList(filteredUnits, plat::PlistFormat::XML);
    return QString::fromLatin1(QCryptographicHash::hash(filter, QCryptographicHash::Sha1).toHex());
}

CacheList readCacheList(const QString &path)
{
    CacheList list;
    if (path.isEmpty())
        return list;
    const std::optional<QByteArray> bytes = plat::readRegularFile(path, kMaxListBytes);
    if (!bytes)
        return list;
    const QList<QByteArray> lines = bytes->split('\n');
    if (lines.value(0) != kListHeader)
        return list;
    ListedBundle *current = nullptr;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> f = line.split('\t');
        if (f[0] == "bundle" && f.size() == 3) {
            current = &list.bundles[QString::fromUtf8(QByteArray::fromPercentEncoding(f[1]))];
            *current = ListedBundle{QString::fromUtf8(f[2]), {}};
        } else if (f[0] == "unit" && f.size() == 5 && current) {
            bool ok[3] = {};
            ListedUnit u;
            u.description.componentType = f[1].toUInt(&ok[0]);
            u.description.componentSubType = f[2].toUInt(&ok[1]);
            u.description.componentManufacturer = f[3].toUInt(&ok[2]);
            u.fullName = QString::fromUtf8(QByteArray::fromPercentEncoding(f[4]));
            if (ok[0] && ok[1] && ok[2])
                current->units.push_back(u);
        } else if (f[0] == "complete" && f.size() == 2) {
            list.completeFor = QString::fromLatin1(f[1]);
        }
    }
    return list;
}

bool writeCacheList(const QString &path, const CacheList &list)
{
    QByteArray out = kListHeader + '\n';
    for (const auto &[bundle, listed] : list.bundles) {
        out += "bundle\t" + bundle.toUtf8().toPercentEncoding("/") + '\t' + listed.stamp.toUtf8() + '\n';
        for (const ListedUnit &u : listed.units)
            out += "unit\t" + QByteArray::number(u.description.componentType) + '\t' +
                   QByteArray::number(u.description.componentSubType) + '\t' +
                   QByteArray::number(u.description.componentManufacturer) + '\t' +
                   u.fullName.toUtf8().toPercentEncoding(" :") + '\n';
    }
    if (!list.completeFor.isEmpty())
        out += "complete\t" + list.completeFor.toLatin1() + '\n';
    return plat::writeRegularFile(path, out);
}

// Something other than a file where the list goes (a FIFO, a link to a device) is not read and
// not kept: the list is written there afresh.
void removeUnreadableList(const QString &listPath)
{
    plat::Error error;
    struct stat st;
    if (!plat::readRegularFile(listPath, kMaxListBytes, &error) && error.code == EINVAL &&
        ::lstat(QFile::encodeName(listPath).constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        ::unlink(QFile::encodeName(listPath).constData());
}

// A bundle as just read: the units that answer with their codes and name.
ListedBundle listedBundle(const QString &stamp, const std::vector<AudioComponent> &components)
{
    ListedBundle read{stamp, {}};
    for (AudioComponent c : components) {
        ListedUnit u;
        if (plat::AudioComponentGetDescription(c, &u.description) == 0 && plat::AudioComponentCopyName(c, &u.fullName) == 0)
            read.units.push_back(u);
    }
    return read;
}

// The catalogue entries of the bundles' units, in the bundles' order.
QVariantList unitEntries(CacheList &list, const std::vector<QString> &bundles)
{
    QVariantList units;
    for (const QString &bundle : bundles) {
        for (const ListedUnit &u : list.bundles[bundle].units)
            units.append(QVariantMap{{kTypeKey, qint64(u.description.componentType)},
                                     {kSubTypeKey, qint64(u.description.componentSubType)},
                                     {kManufacturerKey, qint64(u.description.componentManufacturer)},
                                     {kComponentNameKey, u.fullName}});
    }
    return units;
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

void OVLAudioUnits::stopRebuilds() { stopAndWaitForRebuilds(); }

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
    // Whether the file is current is for the rebuild's thread to find out: it looks at every
    // plug-in bundle.
    catalogue.mLaunching = true;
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
    int number = 0;
    {
        std::lock_guard lock(r.mutex);
        ++r.running;
        number = ++r.started;
        if (!r.waitRegistered && QCoreApplication::instance()) {
            qAddPostRoutine(&waitForRebuilds);
            r.waitRegistered = true;
        }
    }
    std::thread([self, raw, &r, number]() mutable {
        tRebuild = number;
        raw->reloadThread();
        self.reset(); // a last owner lets go before the wait at exit may end
        std::lock_guard lock(r.mutex);
        --r.running;
        r.finished.notify_all();
    }).detach();
}

void OVLAudioUnits::reloadThread() { reloadList(); }

QVariantList OVLAudioUnits::scanPlugins(const QString &listPath, const QString &digest, bool launching, bool *current,
                                        bool *abandoned)
{
    *current = false;
    *abandoned = false;
    if (!listPath.isEmpty())
        removeUnreadableList(listPath);
    CacheList list = readCacheList(listPath);
    const std::vector<QString> bundles = plat::LV2BundlePaths();
    std::vector<QString> stamps;
    bool allListed = list.bundles.size() == bundles.size();
    for (const QString &bundle : bundles) {
        stamps.push_back(stampOf(bundle));
        const auto listed = list.bundles.find(bundle);
        allListed = allListed && listed != list.bundles.end() && listed->second.stamp == stamps.back();
    }
    if (launching && allListed && list.completeFor == digest) {
        *current = true;
        return {};
    }
    // Until the catalogue file is written again, the list no longer says what it was built from.
    const bool keepsList = !listPath.isEmpty();
    if (keepsList && !list.completeFor.isEmpty()) {
        list.completeFor.clear();
        writeCacheList(listPath, list);
    }
    Rebuilds &r = rebuilds();
    const plat::LV2ScanGate gate = [&r, abandoned](bool beforeReading) {
        std::lock_guard lock(r.mutex);
        if (beforeReading) {
            if (stopped())
                return false;
            ++r.reading;
            return true;
        }
        --r.reading;
        // A quit has not waited for this thread: the process may be ending.
        *abandoned = stopped();
        return !*abandoned;
    };
    std::optional<std::chrono::steady_clock::time_point> written;
    bool unsaved = false;
    for (size_t i = 0; i < bundles.size() && !stopped(); ++i) {
        const auto listed = list.bundles.find(bundles[i]);
        if (listed != list.bundles.end() && listed->second.stamp == stamps[i])
            continue;
        const std::vector<AudioComponent> components = plat::LV2RegisterBundle(bundles[i], gate);
        if (*abandoned)
            return {};
        if (stopped())
            break; // the gate stopped it before it read anything
        list.bundles[bundles[i]] = listedBundle(stamps[i], components);
        unsaved = true;
        const auto now = std::chrono::steady_clock::now();
        if (keepsList && (!written || now - *written >= kListWriteInterval)) {
            writeCacheList(listPath, list);
            written = now;
            unsaved = false;
        }
    }
    if (keepsList && unsaved)
        writeCacheList(listPath, list);
    if (stopped())
        return {};
    return unitEntries(list, bundles);
}

// Runs on the rebuild's own thread.
void OVLAudioUnits::reloadList()
{
    mIsLoading = true;
    QString listPath, digest;
    bool launching = false;
    plat::performOnMainThread(
        [&] {
            mLoadingHiearchicalUnits.clear();
            mLoadingFlatUnits.clear();
            mLoadingCodes.clear();
            launching = std::exchange(mLaunching, false);
            if (mAutoSavePath == cachePath())
                listPath = cacheSourcesPath();
            digest = filterDigest(mFilteredUnits);
        },
        true);
    bool current = false, abandoned = false;
    const QVariantList listed = scanPlugins(listPath, digest, launching && isLoaded(), &current, &abandoned);
    if (abandoned)
        return; // the process may be ending: touch nothing
    if (current) {
        mIsLoading = false;
        plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kOVLAUEffectsUpdatedNotification);
        return;
    }
    for (uint32_t type : {kAudioUnitType_Effect, kAudioUnitType_FormatConverter, kAudioUnitType_MusicEffect}) {
        if (!stopped())
            loadAUsOfType(type);
    }
    // The plug-ins the list holds that this process has not registered.
    plat::performOnMainThread(
        [this, &listed] {
            for (const QVariant &v : listed) {
                const QVariantMap u = v.toMap();
                addLoadingUnit({uint32_t(u.value(kTypeKey).toLongLong()), uint32_t(u.value(kSubTypeKey).toLongLong()),
                                uint32_t(u.value(kManufacturerKey).toLongLong()), 0, 0},
                               u.value(kComponentNameKey).toString());
            }
            sortByName(mLoadingFlatUnits);
            for (auto it = mLoadingHiearchicalUnits.begin(); it != mLoadingHiearchicalUnits.end(); ++it) {
                QVariantList group = it.value().toList();
                sortByName(group);
                it.value() = group;
            }
        },
        true);
    mIsLoading = false;
    if (stopped())
        return; // the lists are incomplete
    QString path;
    plat::performOnMainThread(
        [this, &path] {
            finishedLoading();
            path = mAutoSavePath;
        },
        true);
    if (!path.isEmpty() && plat::writePropertyListFile(path, mSavedSnapshot, plat::PlistFormat::XML) && !listPath.isEmpty()) {
        CacheList list = readCacheList(listPath);
        std::set<QString> installed;
        for (const QString &bundle : plat::LV2BundlePaths())
            installed.insert(bundle);
        for (auto it = list.bundles.begin(); it != list.bundles.end();)
            it = installed.count(it->first) ? std::next(it) : list.bundles.erase(it);
        list.completeFor = digest;
        writeCacheList(listPath, list);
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
    } while (mLoadingType.load() && !stopped());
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
    addLoadingUnit(d, fullName);
}

void OVLAudioUnits::addLoadingUnit(const AudioComponentDescription &d, const QString &fullName)
{
    const QString codes3 = QStringLiteral("%1/%2/%3").arg(d.componentType).arg(d.componentSubType).arg(d.componentManufacturer);
    if (mLoadingCodes.contains(codes3))
        return;
    mLoadingCodes.insert(codes3);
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
