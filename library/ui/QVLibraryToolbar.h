#pragma once
// The library window's toolbar "library_toolbar": the playback strip and the search field as
// items of their own beside Edit, Remove and Share, their commands and enabled states, and the
// View menu's commands on it. Owned by the window's controller; its signal handlers live as long
// as the controller. Main thread only.
#include <QHash>
#include <QPointer>
#include <QStringList>

class QAction;
class QToolBar;
class QVLibrary;
class QVToolbarCustomizer;
class QWidget;

namespace plat {
class Defaults;
}

class QVLibraryToolbar {
public:
    explicit QVLibraryToolbar(QVLibrary &window) : d(window) {}
    QVLibraryToolbar(const QVLibraryToolbar &) = delete;
    QVLibraryToolbar &operator=(const QVLibraryToolbar &) = delete;

    // Made once, when the window and its playback are there; the user's configuration is
    // restored from the defaults.
    void setupToolbar(plat::Defaults &defaults);
    // "Hide Toolbar" and "Customize Toolbar..." in a View menu of the window's menu bar.
    void loadViewMenu();
    QToolBar *toolbar() const { return mToolbar; }
    QVToolbarCustomizer *customizer() const { return mToolbarCustomizer; }
    // The same item each time; null for an unknown identifier.
    QAction *item(const QString &identifier) const { return mToolbarItems.value(identifier); }
    QStringList allowedItemIdentifiers() const;
    QStringList defaultItemIdentifiers() const { return mDefaultToolbarItems; }
    void action(const QString &identifier);
    bool validateItem(const QAction *item) const;
    void validateItems();

private:
    QVLibrary &d;
    QPointer<QToolBar> mToolbar;
    QVToolbarCustomizer *mToolbarCustomizer = nullptr;
    QHash<QString, QAction *> mToolbarItems;
    QStringList mDefaultToolbarItems;
    QWidget *mPlaybackControlsView = nullptr;
    QWidget *mSearchFieldView = nullptr;
};
