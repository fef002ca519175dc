#pragma once
// User presets of effect units: ".aupreset" property lists holding a unit's class info, indexed
// from three folders (the application's bundled presets, the computer's and the user's), later
// ones replacing earlier ones of the same unit and name. Saves and deletes the user's presets.
// Main thread only; no lock.
//
// Folders: the installed "BundledPresets" (not deletable), "Quavix Studio/Audio/Presets" below
// each of $XDG_DATA_DIRS (not deletable) and below $XDG_DATA_HOME (deletable). A unit's presets
// lie in nested folders named after the parts of its component name ("Maker: Name" ->
// Maker/Name).
#include "AudioUnit.h"

#include <QString>
#include <QVariantMap>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <sys/types.h>

class OVLAudioUnitPresetsManager {
public:
    // The entry the manager adds to each indexed preset: {"deletable": bool, "path": string}.
    static const QString kPresetInfoKey;
    static const QString kDeletableKey;
    static const QString kPathKey;
    static const QString kPresetExtension; // "aupreset"
    // Preset files larger than this are not read.
    static constexpr qint64 kMaxPresetFileBytes = 8 * 1024 * 1024;

    // Statuses of saving and deleting.
    static constexpr OSStatus kInvalidNameErr = -50;     // not one plain path component
    static constexpr OSStatus kFolderErr = -48;          // the unit's folder cannot be made
    static constexpr OSStatus kWriteErr = -36;           // the file cannot be written

    OVLAudioUnitPresetsManager();

    // Where the bundled presets are installed; tests point it elsewhere.
    static QString bundledPresetsPath();
    static void setBundledPresetsPath(const QString &path);
    // The computer's presets folders (most important first) and the user's.
    static QStringList systemPresetsPaths();
    static QString userPresetsPath();

    OSStatus reloadPresets();
    // Scans a folder (every subfolder, any depth) or indexes one file.
    void loadPresetsFromPath(const QString &path, bool deletable);
    // 0 when indexed (or a preset file lacking a code or its name), 1 when not a readable preset file.
    int addPresetFromPath(const QString &path, bool deletable);
    // The bytes of a preset file as if read from path.
    int addPresetFromData(const QByteArray &data, const QString &path, bool deletable);

    // name -> preset of one unit, or nothing.
    std::optional<QVariantMap> savedPresetsForCompany(uint32_t manufacturer, uint32_t type,
                                                      uint32_t subtype) const;
    std::optional<QVariantMap> savedPresetsForAudioUnit(AudioUnit unit) const;
    // Whether the class info equals one of the unit's saved presets, ignoring "name" and the
    // manager's own entry.
    bool dictionaryIsPreset(const QVariantMap &classInfo, AudioUnit unit) const;

    // Saves the unit's present state as the preset name: in the computer's first presets folder
    // when locally, else in the user's. 0, or why nothing was saved.
    OSStatus savePresetForUnit(AudioUnit unit, const QString &name, bool locally);
    // Deletes the preset's file (when it is a file) and reloads the index.
    OSStatus deletePreset(const QVariantMap &preset);
    // Deletes the user's preset named after the unit's present class-info "name".
    OSStatus deleteCurrentPreset(AudioUnit unit);

    // The folder parts of a component name: split at ":", trimmed, "/" removed, empty, "." and
    // ".." parts dropped.
    static QStringList folderPartsForComponentName(const QString &name);
    static bool isPlainPresetName(const QString &name);

private:
    void scanFolder(const QString &path, bool deletable, std::set<std::pair<dev_t, ino_t>> &seen);
    OSStatus unitFolder(AudioUnit unit, const QString &base, QString *folder) const;

    // manufacturer -> type -> subtype -> name -> preset
    std::map<uint32_t, std::map<uint32_t, std::map<uint32_t, QVariantMap>>> mCompanies;
};
