#pragma once
// The process-wide catalogue of the units a user may add to an effects chain: every effect
// ('aufx'), format converter ('aufc') and music effect ('aumf') in the component registry (LV2
// plug-ins included), minus a filter list, as one flat list and grouped by maker, sorted by name.
// Kept in a property-list file between runs: read at once when its path is set, rebuilt on a
// background thread, which then posts "OVLAUEffectsUpdatedNotification" on the main thread.
//
// Unit entry: "componentType", "componentSubType", "componentManufacturer" (numbers),
// "componentName" (the registered full name "Maker: Name") and "name" (grouped form: the text
// after the first colon, untrimmed; flat form: the full name).
//
// Threads: the lists are read and replaced on the main thread only; a rebuild walks the registry
// on the main thread one unit at a time, from its own thread that waits for each step.
#include "AudioUnit.h"

#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

inline const QString kOVLAUEffectsUpdatedNotification =
    QStringLiteral("OVLAUEffectsUpdatedNotification");

class OVLAudioUnits : public std::enable_shared_from_this<OVLAudioUnits> {
public:
    static OVLAudioUnits &sharedAudioUnits();
    // An empty catalogue; make it with std::make_shared so that a rebuild can hold it.
    OVLAudioUnits() = default;

    // What the application does for the catalogue at launch: the filter list from the
    // application's resource "DefaultFilteredAUs.plist" followed by the user's filter file
    // (created holding one all-zero entry when it cannot be read), the catalogue file, then a
    // rebuild on a thread of its own, which stops at once when the catalogue file was built from
    // the same plug-in bundles and filter list, and otherwise reads only the bundles that the
    // plug-in cache list does not hold as they are now (the scan of every plug-in costs seconds).
    // The files live in the per-user configuration folder. Main thread; never waits for a scan.
    static void finishLaunching(OVLAudioUnits &catalogue = sharedAudioUnits(),
                                const QString &defaultFilteredResource = QString());
    // "$XDG_CONFIG_HOME (or ~/.config)/<QV_APP_ID>.au_filtered.plist" and
    // ".../<QV_APP_ID>.au_cache.plist".
    static QString filteredUnitsPath();
    static QString cachePath();
    // Beside the catalogue file: the plug-in cache list, what each plug-in bundle gave, as it
    // was when read. A rebuild of the catalogue file keeps it up to date bundle by bundle, so a
    // scan that ends early (a quit, a killed process) resumes where it stopped.
    static QString cacheSourcesPath();
    // Stops the running rebuilds: each ends after the plug-in bundle it reads, keeping what it
    // has scanned, and saves and announces nothing; one still reading a plug-in's files is left
    // behind and stops when they have been read. Main thread, at quit; also when the
    // application object goes.
    static void stopRebuilds();

    void setAutosavePath(const QString &path);
    QString autosavePath() const { return mAutoSavePath; }
    // nullopt is ignored; entries lacking one of the three component keys are left out.
    void setFilteredUnits(const std::optional<QVariantList> &units);
    const QVariantList &filteredUnits() const { return mFilteredUnits; }

    void load();
    void save();
    bool isLoaded() const { return mIsLoaded.load(); }
    bool isLoading() const { return mIsLoading.load(); }

    void reloadThreaded();
    void reloadThread();
    void reloadList();
    void loadAUsOfType(uint32_t type);
    void loadNextAU();       // main thread
    void finishedLoading();  // main thread

    // Main thread; the lists themselves.
    const QVariantList &flatUnits() const { return mFlatUnits; }
    const QVariantMap &hierarchicalUnits() const { return mHierarchicalUnits; }

private:
    bool isFiltered(const QVariantMap &entry) const;
    // Adds a unit to the lists being built, unless a unit of the same codes is there. Main thread.
    void addLoadingUnit(const AudioComponentDescription &d, const QString &fullName);
    // The units of every installed plug-in bundle: from the plug-in cache list at listPath (none:
    // no list) where it holds the bundle as it is now, else read now, the list brought up to date
    // as bundles are read. *current when launching finds the catalogue file built from the bundles
    // as they are and the same filter list; *abandoned when a quit went on while a plug-in's files
    // were read. Empty when stopped. The rebuild's thread.
    QVariantList scanPlugins(const QString &listPath, const QString &filterDigest, bool launching, bool *current,
                             bool *abandoned);

    std::atomic<bool> mIsLoading{false};
    std::atomic<bool> mIsLoaded{false};
    QVariantMap mHierarchicalUnits;
    QVariantList mFlatUnits;
    QVariantMap mLoadingHiearchicalUnits;
    QVariantList mLoadingFlatUnits;
    QVariantList mFilteredUnits;
    QString mAutoSavePath;
    std::atomic<bool> mLoadingType{false};
    AudioComponent mCurrentComponent = nullptr;
    AudioComponentDescription mSearchFor{};
    QVariantMap mSavedSnapshot; // what the rebuild's thread writes to the file
    QSet<QString> mLoadingCodes; // of the units in the lists being built
    bool mLaunching = false;     // the next rebuild may stop at once when the file is current
};
