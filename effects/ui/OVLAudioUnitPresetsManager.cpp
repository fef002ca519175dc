/*
 * Reads preset files from the bundled, system and user folders into a table nested by
 * manufacturer, type and subtype, with the preset name as innermost key, and saves, compares and
 * deletes presets for audio units. Folders load in rising order of importance, so a later preset
 * replaces an earlier one with the same codes and name. Loading adds an info dictionary with the
 * file's path and whether it may be deleted; deletePreset depends on that path, while saving and
 * comparing strip it. Saving adds just the new file to the table, whereas a successful delete
 * rescans all folders.
 */
#include "OVLAudioUnitPresetsManager.h"

#include "PropertyList.h"
#include "QVIdentity.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

const QString OVLAudioUnitPresetsManager::kPresetInfoKey = QStringLiteral(QV_APP_ID);
const QString OVLAudioUnitPresetsManager::kDeletableKey = QStringLiteral("deletable");
const QString OVLAudioUnitPresetsManager::kPathKey = QStringLiteral("path");
const QString OVLAudioUnitPresetsManager::kPresetExtension = QStringLiteral("aupreset");

namespace {

const QString kPresetsSubfolder = QStringLiteral("Quavix Studio/Audio/Presets");

#ifndef QV_BUNDLED_PRESETS_DIR
#define QV_BUNDLED_PRESETS_DIR "/usr/share/quavix-studio/BundledPresets"
#endif
// One path shared by all managers. A change through setBundledPresetsPath shows in a manager's
// table only after its next reloadPresets.
QString &bundledPath()
{
    static QString path = QStringLiteral(QV_BUNDLED_PRESETS_DIR);
    return path;
}

// The match is case-sensitive: "A.aupreset" passes, "A.AUPRESET" does not.
bool hasPresetExtension(const QString &path)
{
    return path.endsWith(QLatin1Char('.') + OVLAudioUnitPresetsManager::kPresetExtension);
}

// A four-character code as stored: a whole number within 32 bits.
std::optional<uint32_t> codeValue(const QVariant &v)
{
    // Only integer variants count; text such as "123" is refused although QVariant could convert
    // it.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        // 4294967295 is the largest code accepted; -1 and 4294967296 give nothing.
        if (ok && n >= 0 && n <= qint64(UINT32_MAX))
            return uint32_t(n);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Applied to both sides of the comparison in dictionaryIsPreset, so neither the preset's name nor
// where it was loaded from makes a difference.
QVariantMap withoutNameAndInfo(QVariantMap map)
{
    map.remove(kAUPresetNameKey);
    map.remove(OVLAudioUnitPresetsManager::kPresetInfoKey);
    // Through the stored form, so that numbers compare as a file would hold them.
    return plat::propertyListFromData(plat::dataFromPropertyList(map, plat::PlistFormat::Binary))
        .toMap();
}

// A null unit or a failed read gives an empty map, in which savedPresetsForAudioUnit finds no
// codes and so returns nothing.
QVariantMap classInfoOf(AudioUnit unit)
{
    QVariantMap info;
    uint32_t size = sizeof(info);
    if (!unit || plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo,
                                            kAudioUnitScope_Global, 0, &info, &size) != 0)
        return {};
    return info;
}

bool removeFileAt(const QString &path)
{
    // lstat looks at the path itself without following it, so a symbolic link is not a regular
    // file here and stays, as does a folder.
    struct stat st{};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0
        || !S_ISREG(st.st_mode))
        return false;
    return QFile::remove(path);
}

} // namespace

OVLAudioUnitPresetsManager::OVLAudioUnitPresetsManager()
{
    reloadPresets();
}

QString OVLAudioUnitPresetsManager::bundledPresetsPath()
{
    return bundledPath();
}

void OVLAudioUnitPresetsManager::setBundledPresetsPath(const QString &path)
{
    bundledPath() = path;
}

QStringList OVLAudioUnitPresetsManager::systemPresetsPaths()
{
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList out;
    // Relative entries are dropped: "/a:b:/c" yields the presets folders under /a and /c only.
    for (const QString &d : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(d))
            out << QDir(d).filePath(kPresetsSubfolder);
    return out;
}

QString OVLAudioUnitPresetsManager::userPresetsPath()
{
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated like an unset one.
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(home).filePath(kPresetsSubfolder);
}

OSStatus OVLAudioUnitPresetsManager::reloadPresets()
{
    mCompanies.clear();
    loadPresetsFromPath(bundledPresetsPath(), false);
    // The most important of $XDG_DATA_DIRS is listed first: scanned last, it wins.
    const QStringList system = systemPresetsPaths();
    for (auto it = system.crbegin(); it != system.crend(); ++it)
        loadPresetsFromPath(*it, false);
    // Loaded last, so the user's presets win over all others of the same codes and name. Only this
    // folder's presets are marked deletable in a scan.
    loadPresetsFromPath(userPresetsPath(), true);
    return 0;
}

void OVLAudioUnitPresetsManager::loadPresetsFromPath(const QString &path, bool deletable)
{
    // The set is new for each root, so a folder reachable from two roots is read under both, and
    // the later root's deletable flag stays.
    std::set<std::pair<dev_t, ino_t>> seen;
    scanFolder(path, deletable, seen);
}

void OVLAudioUnitPresetsManager::scanFolder(const QString &path, bool deletable,
                                            std::set<std::pair<dev_t, ino_t>> &seen)
{
    struct stat st{};
    // stat follows links, so linked files and folders are loaded too; a link to nothing fails here
    // and is skipped.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        if (hasPresetExtension(path))
            addPresetFromPath(path, deletable);
        return;
    }
    // A folder reached again through a link is not walked twice (and loops end).
    if (!S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second)
        return;
    const QDir dir(path);
    // Sorting by name fixes which of two presets with the same codes and name wins within a
    // folder: the one read later.
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names)
        scanFolder(dir.filePath(name), deletable, seen);
}

int OVLAudioUnitPresetsManager::addPresetFromPath(const QString &path, bool deletable)
{
    if (!hasPresetExtension(path))
        return 1;
    // Only regular files, never waiting on a pipe or a device (one may take the file's place
    // between a look and an open), and only of a bounded size.
    const std::optional<QByteArray> data = plat::readRegularFile(path, kMaxPresetFileBytes);
    if (!data)
        return 1;
    return addPresetFromData(*data, path, deletable);
}

int OVLAudioUnitPresetsManager::addPresetFromData(const QByteArray &data, const QString &path,
                                                  bool deletable)
{
    // Checked here as well, because this method can be called with data that did not come through
    // addPresetFromPath.
    if (!hasPresetExtension(path) || data.size() > kMaxPresetFileBytes)
        return 1;
    const QVariant plist = plat::propertyListFromData(data);
    if (plist.typeId() != QMetaType::QVariantMap)
        return 1;
    QVariantMap preset = plist.toMap();
    // Replaces whatever the file holds under this key, so the path and the flag describe this load
    // and not something stored earlier.
    preset.insert(kPresetInfoKey, QVariantMap{{kDeletableKey, deletable}, {kPathKey, path}});
    const auto maker = codeValue(preset.value(kAUPresetManufacturerKey));
    const auto type = codeValue(preset.value(kAUPresetTypeKey));
    const auto subtype = codeValue(preset.value(kAUPresetSubtypeKey));
    const QVariant name = preset.value(kAUPresetNameKey);
    // A dictionary without usable codes or a text name is passed over with result 0; 1 is for data
    // that is no dictionary, is too large or has the wrong extension.
    if (!maker || !type || !subtype || name.typeId() != QMetaType::QString)
        return 0;
    mCompanies[*maker][*type][*subtype].insert(name.toString(), preset);
    return 0;
}

// Looks up with find at each level. A subtype entry is created together with its first preset, so
// a map returned from here is not empty.
std::optional<QVariantMap> OVLAudioUnitPresetsManager::savedPresetsForCompany(uint32_t manufacturer,
                                                                              uint32_t type,
                                                                              uint32_t subtype) const
{
    const auto m = mCompanies.find(manufacturer);
    if (m == mCompanies.end())
        return std::nullopt;
    const auto t = m->second.find(type);
    if (t == m->second.end())
        return std::nullopt;
    const auto s = t->second.find(subtype);
    if (s == t->second.end())
        return std::nullopt;
    return s->second;
}

std::optional<QVariantMap> OVLAudioUnitPresetsManager::savedPresetsForAudioUnit(AudioUnit unit) const
{
    const QVariantMap info = classInfoOf(unit);
    const auto maker = codeValue(info.value(kAUPresetManufacturerKey));
    const auto type = codeValue(info.value(kAUPresetTypeKey));
    const auto subtype = codeValue(info.value(kAUPresetSubtypeKey));
    if (!maker || !type || !subtype)
        return std::nullopt;
    return savedPresetsForCompany(*maker, *type, *subtype);
}

bool OVLAudioUnitPresetsManager::dictionaryIsPreset(const QVariantMap &classInfo, AudioUnit unit) const
{
    const auto presets = savedPresetsForAudioUnit(unit);
    if (!presets)
        return false;
    const QVariantMap wanted = withoutNameAndInfo(classInfo);
    // Iterating a QVariantMap gives its values, so p is the preset's dictionary and not its name.
    for (const QVariant &p : *presets)
        if (withoutNameAndInfo(p.toMap()) == wanted)
            return true;
    return false;
}

// Turns a component name into folder names below a base: "Acme: Big/Verb" gives "Acme" and
// "BigVerb".
QStringList OVLAudioUnitPresetsManager::folderPartsForComponentName(const QString &name)
{
    QStringList parts;
    for (QString part : name.split(QLatin1Char(':'))) {
        part.remove(QLatin1Char('/'));
        part.remove(QChar(0));
        part = part.trimmed();
        // Tested after the removals, since those can create such a part: "./." becomes "..", which
        // would lead out of the base folder.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        parts << part;
    }
    return parts;
}

// Refuses a bad name instead of repairing it, because the same text becomes both the file name and
// the name stored in the preset.
bool OVLAudioUnitPresetsManager::isPlainPresetName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Only works out the path and creates nothing. On an error *folder is not touched.
OSStatus OVLAudioUnitPresetsManager::unitFolder(AudioUnit unit, const QString &base, QString *folder) const
{
    AudioComponent component = unit ? plat::AudioComponentInstanceGetComponent(unit) : nullptr;
    if (!component)
        return kAudioComponentErr_NotFound;
    QString name;
    if (OSStatus s = plat::AudioComponentCopyName(component, &name))
        return s;
    QString path = base;
    for (const QString &part : folderPartsForComponentName(name))
        path += QLatin1Char('/') + part;
    *folder = path;
    return 0;
}

OSStatus OVLAudioUnitPresetsManager::savePresetForUnit(AudioUnit unit, const QString &name, bool locally)
{
    if (!isPlainPresetName(name))
        return kInvalidNameErr;
    QString base = userPresetsPath();
    if (locally) {
        const QStringList system = systemPresetsPaths();
        if (system.isEmpty())
            return kFolderErr;
        // The first system folder is the one that wins among the system folders when presets are
        // reloaded.
        base = system.first();
    }
    QVariantMap info = classInfoOf(unit);
    info.insert(kAUPresetNameKey, name);
    // Keeps the load path and the deletable flag out of the saved file.
    info.remove(kPresetInfoKey);
    QString folder;
    if (OSStatus s = unitFolder(unit, base, &folder))
        return s;
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        return kFolderErr;
    const QString path = folder + QLatin1Char('/') + name + QLatin1Char('.') + kPresetExtension;
    if (!plat::writePropertyListFile(path, info, plat::PlistFormat::XML))
        return kWriteErr;
    // Reads the file back instead of inserting info directly, so the table holds the preset as
    // stored. One with the same codes and name is replaced.
    addPresetFromPath(path, true);
    return 0;
}

OSStatus OVLAudioUnitPresetsManager::deletePreset(const QVariantMap &preset)
{
    // A dictionary without the info entry gives an empty path, which removeFileAt refuses; the
    // result is 0 whether or not a file was removed.
    const QString path = preset.value(kPresetInfoKey).toMap().value(kPathKey).toString();
    if (removeFileAt(path))
        reloadPresets();
    return 0;
}

OSStatus OVLAudioUnitPresetsManager::deleteCurrentPreset(AudioUnit unit)
{
    // The unit knows its preset by name only, so the path is rebuilt with the same folder and file
    // naming as savePresetForUnit, in the user folder alone.
    const QString name = classInfoOf(unit).value(kAUPresetNameKey).toString();
    QString folder;
    if (OSStatus s = unitFolder(unit, userPresetsPath(), &folder))
        return s;
    // The name comes from the unit's state, so it must pass the same test as on saving before it
    // becomes part of a path to delete.
    if (!isPlainPresetName(name))
        return kInvalidNameErr;
    if (removeFileAt(folder + QLatin1Char('/') + name + QLatin1Char('.') + kPresetExtension))
        reloadPresets();
    return 0;
}
