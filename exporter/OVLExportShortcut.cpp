/*
 * Keeps the user's shortcuts as a list of dictionaries under one preferences key and converts
 * between those and objects. Edits load the whole raw list, change it and write it back through
 * _setShortcutsInPrefs(), which also announces the change; existing entries are found by name.
 * Loading goes through initWithDictionary(), which rejects entries whose exporter cannot be
 * rebuilt. Because edits work on the raw list, such entries survive them.
 */
#include "OVLExportShortcut.h"

#include "OVLExportDestination.h"

#include "MainThread.h"
#include "NotificationCenter.h"


namespace {

const QString kExporter = QStringLiteral("exporter");
const QString kName = QStringLiteral("name");
const QString kIcon = QStringLiteral("icon");
const QString kShowsPanel = QStringLiteral("showsPanel");
const QString kOwningApplication = QStringLiteral("owningApplication");
const QString kAvailableToAllApps = QStringLiteral("availableToAllApps");

// The stored dictionaries as they are, entries of unknown classes included.
QVariantList storedList()
{
    InitializeOVLExporterFramework();
    const QVariant stored = OVLExporterDefaults().value(kOVLExportShortcutsKey);
    // A stored value of any other type reads as an empty list.
    return stored.typeId() == QMetaType::QVariantList ? stored.toList() : QVariantList();
}

// Exact, case-sensitive match; when several entries share a name, the first one is taken.
int indexOfName(const QVariantList &list, const QString &name)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].toMap().value(kName).toString() == name)
            return i;
    }
    return -1;
}

} // namespace

QList<OVLExportShortcut::Ptr> OVLExportShortcut::shortcutsFromPrefs()
{
    QList<Ptr> result;
    for (const QVariant &entry : storedList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        // Entries that cannot be decoded are skipped, so positions in this result need not match
        // positions in the stored list.
        if (Ptr shortcut = initWithDictionary(entry.toMap()))
            result.append(shortcut);
    }
    return result;
}

QList<OVLExportShortcut::Ptr> OVLExportShortcut::visibleShortcutsFromPrefs()
{
    QList<Ptr> result;
    for (const Ptr &shortcut : shortcutsFromPrefs()) {
        if (shortcut->availableToAllApps() || shortcut->ownedByCurrentApplication())
            result.append(shortcut);
    }
    return result;
}

QStringList OVLExportShortcut::shortcutNamesFromPrefs()
{
    QStringList names;
    // One name for each stored entry, undecodable ones included, so the positions do match the
    // stored list. An entry without a name gives an empty string.
    for (const QVariant &entry : storedList())
        names.append(entry.toMap().value(kName).toString());
    return names;
}

void OVLExportShortcut::replaceShortcutInPrefsNamed(const QString &name, const OVLExportShortcut &shortcut)
{
    QVariantList list = storedList();
    const int index = indexOfName(list, name);
    // The entry keeps its place, and the new shortcut may carry another name, which makes this a
    // rename too. For an unknown name the list is unchanged, but it is still written and
    // announced.
    if (index >= 0)
        list[index] = shortcut.encodeAsDictionary();
    _setShortcutsInPrefs(list);
}

bool OVLExportShortcut::moveShortcutInPrefs(const OVLExportShortcut &shortcut, const QString &before)
{
    QVariantList list = storedList();
    const int from = indexOfName(list, shortcut.name());
    // A null name means the end of the list; an empty, non-null one is searched for like any
    // other. If either shortcut is not found, nothing is written.
    int to = before.isNull() ? int(list.size()) : indexOfName(list, before);
    if (from < 0 || to < 0)
        return false;
    const QVariant entry = list.takeAt(from);
    // Taking the entry out shifts later ones down by one. Moving A before D in A, B, C, D gives
    // from 0 and to 3; after the removal D sits at 2, so inserting at 2 yields B, C, A, D.
    if (to > from)
        --to;
    list.insert(to, entry);
    _setShortcutsInPrefs(list);
    return true;
}

void OVLExportShortcut::_setShortcutsInPrefs(const QVariantList &list)
{
    // Stored before the notification is posted, so a listener that reads the list again finds the
    // new one.
    OVLExporterDefaults().setValue(kOVLExportShortcutsKey, list);
    plat::NotificationCenter::defaultCenter().post(OVLShortcutsDidChangeNotification);
}

OVLExportShortcut::Ptr OVLExportShortcut::shortcutForExporter(const OVLExporter::Ptr &exporter, const QString &name)
{
    auto shortcut = std::make_shared<OVLExportShortcut>();
    // The shortcut refers to the caller's exporter rather than a copy, so later changes to that
    // exporter show in the shortcut and in what it saves.
    shortcut->mExporter = exporter;
    shortcut->mName = name;
    shortcut->mOwningApp = OVLExporterApplicationIdentifier();
    shortcut->mAvailableToAll = true;
    return shortcut;
}

OVLExportShortcut::Ptr OVLExportShortcut::initWithDictionary(const QVariantMap &dictionary)
{
    const QVariant exporterValue = dictionary.value(kExporter);
    if (exporterValue.typeId() != QMetaType::QVariantMap)
        return nullptr;
    QVariantMap exporterDictionary = exporterValue.toMap();
    // Templates never hold files; an old entry that does is read without them.
    exporterDictionary.remove(QStringLiteral("localFiles"));
    // The "class" entry, written by encodeAsDictionary(), selects the kind of exporter to create.
    // An unknown class or settings the exporter refuses give null, and the list loader skips the
    // entry.
    OVLExporter::Ptr exporter =
        OVLExporter::newInstanceOfClass(exporterDictionary.value(QStringLiteral("class")).toString());
    if (!exporter || !exporter->initWithDictionary(exporterDictionary))
        return nullptr;
    auto shortcut = std::make_shared<OVLExportShortcut>();
    shortcut->mExporter = exporter;
    shortcut->mName = dictionary.value(kName).toString();
    const QByteArray icon = dictionary.value(kIcon).toByteArray();
    // Only PNG data is kept as an icon; anything else reads as none.
    if (icon.startsWith(QByteArrayLiteral("\x89PNG\r\n\x1a\n")))
        shortcut->mIcon = icon;
    // An entry without these keys shows no panel and is available to all applications.
    shortcut->mShowsPanel = dictionary.value(kShowsPanel, false).toBool();
    shortcut->mOwningApp = dictionary.value(kOwningApplication).toString();
    shortcut->mAvailableToAll = dictionary.value(kAvailableToAllApps, true).toBool();
    return shortcut;
}

QVariantMap OVLExportShortcut::encodeAsDictionary() const
{
    QVariantMap exporter;
    if (mExporter) {
        exporter = mExporter->encodeAsDictionary();
        exporter.remove(QStringLiteral("localFiles"));
        // Added here because initWithDictionary() cannot create the exporter without it.
        exporter.insert(QStringLiteral("class"), mExporter->className());
    }
    QVariantMap d{{kExporter, exporter}, {kName, mName}};
    // An empty icon or owner is left out and reads back as empty.
    if (!mIcon.isEmpty())
        d.insert(kIcon, mIcon);
    d.insert(kShowsPanel, mShowsPanel);
    if (!mOwningApp.isEmpty())
        d.insert(kOwningApplication, mOwningApp);
    d.insert(kAvailableToAllApps, mAvailableToAll);
    return d;
}

OVLExportShortcut::Ptr OVLExportShortcut::copy() const
{
    auto c = std::make_shared<OVLExportShortcut>();
    c->mName = mName;
    // The exporter is copied too, so editing the copy leaves the original alone. The icon observer
    // is not carried over.
    c->mExporter = mExporter ? mExporter->copy() : nullptr;
    c->mShowsPanel = mShowsPanel;
    c->mIcon = mIcon;
    c->mOwningApp = mOwningApp;
    c->mAvailableToAll = mAvailableToAll;
    return c;
}

bool OVLExportShortcut::ownedByCurrentApplication() const
{
    return mOwningApp == OVLExporterApplicationIdentifier();
}

QByteArray OVLExportShortcut::icon() const
{
    if (!mIcon.isEmpty())
        return mIcon;
    // Falls back to the destination's icon, which may have to be produced at this moment by its
    // icon source.
    OVLExportDestination *destination = mExporter ? mExporter->destination() : nullptr;
    return destination ? destination->icon() : QByteArray();
}

void OVLExportShortcut::setIcon(const QByteArray &png)
{
    OVLExportDestination *destination = mExporter ? mExporter->destination() : nullptr;
    // An image equal to the destination's own is stored as none, so the shortcut keeps following
    // the destination's icon if that changes, and no icon is saved with it.
    const bool none = png.isEmpty() || (destination && png == destination->icon());
    mIcon = none ? QByteArray() : png;
    if (!mIconObserver)
        return;
    if (!none) {
        mIconObserver();
        return;
    }
    // The callback may run after this call returns, so it holds its own copy of the observer and
    // only a weak reference to the shortcut; one that is gone by then is not reported. The
    // shortcut must be owned by a shared pointer, or the weak reference is empty and the observer
    // stays silent.
    std::weak_ptr<OVLExportShortcut> weak = weak_from_this();
    std::function<void()> observer = mIconObserver;
    plat::performOnMainThread([weak, observer] {
        if (weak.lock())
            observer();
    });
}

void OVLExportShortcut::addToPrefs() const
{
    QVariantList list = storedList();
    // Goes to the end without a check for an equal name; the methods that look up by name then act
    // on the earlier entry.
    list.append(encodeAsDictionary());
    _setShortcutsInPrefs(list);
}

void OVLExportShortcut::removeFromPrefs() const
{
    InitializeOVLExporterFramework();
    const QVariant stored = OVLExporterDefaults().value(kOVLExportShortcutsKey);
    // With nothing stored yet there is no write and no notification. Once a list exists it is
    // written and announced even when the name is not in it.
    if (!stored.isValid())
        return;
    QVariantList list = storedList();
    // The name alone decides which entry goes; the other fields are not compared.
    const int index = indexOfName(list, mName);
    if (index >= 0)
        list.removeAt(index);
    _setShortcutsInPrefs(list);
}
