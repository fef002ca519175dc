#pragma once
// A named, saved exporter (a destination with its settings, no files) that users drop files on or
// open as a prefilled panel. The ordered list lives in the shared domain under
// "OVLExportShortcuts"; every change rewrites the whole list and posts
// OVLShortcutsDidChangeNotification. Shortcuts are values: readers decode fresh objects. Entries
// of classes this program does not know are skipped when read and kept on disk. Main thread.
#include "OVLExporter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

inline const QString OVLShortcutsDidChangeNotification = QStringLiteral("OVLShortcutsChangedNotification");

class OVLExportShortcut : public std::enable_shared_from_this<OVLExportShortcut> {
public:
    using Ptr = std::shared_ptr<OVLExportShortcut>;

    // --- The stored list ---
    static QList<Ptr> shortcutsFromPrefs();
    // Available to all applications, or owned by the running one.
    static QList<Ptr> visibleShortcutsFromPrefs();
    static QStringList shortcutNamesFromPrefs();
    // The first entry of that name is replaced; the list is rewritten in any case.
    static void replaceShortcutInPrefsNamed(const QString &name, const OVLExportShortcut &shortcut);
    // Before the entry named `before`, or at the end for a null name. Both names must be listed;
    // false (nothing written) otherwise.
    static bool moveShortcutInPrefs(const OVLExportShortcut &shortcut, const QString &before);
    static void _setShortcutsInPrefs(const QVariantList &list);
    // Owned by the running application, available to all, no panel.
    static Ptr shortcutForExporter(const OVLExporter::Ptr &exporter, const QString &name);

    // Null when the stored exporter's class is unknown or its dictionary does not decode.
    static Ptr initWithDictionary(const QVariantMap &dictionary);
    QVariantMap encodeAsDictionary() const;
    // Name, a copy of the exporter, showsPanel, the custom icon, owner and availability.
    Ptr copy() const;

    OVLExporter::Ptr exporter() const { return mExporter; }
    void setExporter(const OVLExporter::Ptr &exporter) { mExporter = exporter; }
    QString name() const { return mName; }
    void setName(const QString &name) { mName = name; }
    bool showsPanel() const { return mShowsPanel; }
    void setShowsPanel(bool shows) { mShowsPanel = shows; }
    QString owningApplication() const { return mOwningApp; }
    void setOwningApplication(const QString &app) { mOwningApp = app; }
    bool availableToAllApps() const { return mAvailableToAll; }
    void setAvailableToAllApps(bool available) { mAvailableToAll = available; }
    bool ownedByCurrentApplication() const;

    // The custom icon (PNG data), else the destination's.
    QByteArray icon() const;
    bool hasCustomIcon() const { return !mIcon.isEmpty(); }
    // The destination's own icon is stored as none. Observers of "icon" hear of a change at once,
    // or, when the icon becomes none, from the main loop later.
    void setIcon(const QByteArray &png);
    void setIconObserver(std::function<void()> observer) { mIconObserver = std::move(observer); }

    void addToPrefs() const;
    void removeFromPrefs() const;

    OVLExportShortcut() = default;

private:
    OVLExporter::Ptr mExporter;
    QString mName;
    bool mShowsPanel = false;
    QByteArray mIcon;
    QString mOwningApp;
    bool mAvailableToAll = true;
    std::function<void()> mIconObserver;
};
