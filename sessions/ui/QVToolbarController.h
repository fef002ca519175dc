#pragma once
// The sessions window's customisable toolbar "session_toolbar": nine command items for the
// sessions controller and "Customize" for itself, the show/hide and customise menu commands, and
// the enabling of the item it targets itself. The configuration (items in order, shown or not)
// is kept in the defaults under "NSToolbar Configuration session_toolbar" and restored when the
// toolbar is made, by the widget kit's QVToolbarCustomizer, which also runs the customisation
// dialog. QVLibraryToolbarController is the variant with the two calendar items.
// Main thread only.
//
// Ownership: the toolbar belongs to the window; the items and the customisation dialog to this
// controller. The window, the sessions controller and the defaults are not owned.
#include "Defaults.h"
#include "QVToolbarCustomizer.h"

#include <QHash>
#include <QObject>
#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QToolBar>

#include <functional>

class QAction;

class QListWidget;
class QMainWindow;

class QWidget;
class QVSessionsController;

class QVToolbarController : public QObject {
    Q_OBJECT
public:
    static inline const QString kToolbarIdentifier = QStringLiteral("session_toolbar");
    static inline const QString &kSeparatorItem = QVToolbarCustomizer::kSeparatorItem;
    static inline const QString &kSpaceItem = QVToolbarCustomizer::kSpaceItem;
    static inline const QString &kFlexibleSpaceItem = QVToolbarCustomizer::kFlexibleSpaceItem;
    static inline const QString kConfigurationKey = QStringLiteral("NSToolbar Configuration session_toolbar");

    QVToolbarController(QMainWindow *window, QVSessionsController *sessionsController, plat::Defaults &defaults,
                        QObject *parent = nullptr);
    ~QVToolbarController() override;

    // Fills the items and installs the toolbar in the window, with the saved configuration.
    void awakeFromNib();
    virtual void loadToolbarItems();
    // Label and palette label, tool tip, the named image (the application icon when there is no
    // such image), and what it does; stored under the identifier and appended to the allowed
    // items. ownTarget: the item's target is this controller.
    QAction *addItemWithLabel(const QString &label, const QString &identifier, const QString &tooltip,
                              const QString &image, bool ownTarget, std::function<void()> action);

    // The same item object each time; null for an unknown identifier.
    QAction *itemForItemIdentifier(const QString &identifier) const { return mToolbarItems.value(identifier); }
    QStringList toolbarDefaultItemIdentifiers() const { return mDefaultItems; }
    QStringList toolbarAllowedItemIdentifiers() const { return mAllowedItems; }

    // The shown configuration; setting it keeps only allowed identifiers (spaces and separators
    // may repeat, items may not), shows it and saves it.
    QStringList itemIdentifiers() const { return mCustomizer->itemIdentifiers(); }
    void setItemIdentifiers(const QStringList &identifiers);

    QToolBar *toolbar() const { return mToolbar; }
    QMainWindow *window() const { return mWindow; }

    // Enabling of the items this controller targets; the others ask the sessions controller.
    virtual bool validateToolbarItem(const QAction *item) const;
    void validateVisibleItems();
    // Tags 200, 201, 301: while the window is key; 300 as well, and titled after the toolbar.
    bool validateMenuItem(QAction *item);
    void toggleToolbarShown(QAction *sender);
    // Opens the customisation dialog, only while the window is visible.
    void runToolbarCustomizationPalette();
    QDialog *customizationPalette() const { return mCustomizer->palette(); }

protected:
    QMainWindow *mWindow = nullptr;
    QVSessionsController *mSessionsController = nullptr;
    QPointer<QToolBar> mToolbar;
    QStringList mDefaultItems;
    QStringList mAllowedItems;
    QHash<QString, QAction *> mToolbarItems;

private:
    QVToolbarCustomizer *mCustomizer = nullptr;
};

class QVLibraryToolbarController : public QVToolbarController {
    Q_OBJECT
public:
    using QVToolbarController::QVToolbarController;
    void loadToolbarItems() override;
    bool validateToolbarItem(const QAction *) const override { return true; }
};
