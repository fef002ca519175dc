#pragma once
// A window's customisable toolbar: items named by identifiers, the separator and the spaces, the
// configuration (items in order, shown or not) kept in the defaults under
// "NSToolbar Configuration <toolbar's object name>" and restored when asked, and the
// pick-and-order dialog that customises it. The window hands in its items; what they do and
// when they are enabled stays with the window. Main thread only.
//
// Ownership: the toolbar belongs to its window; the dialog to this object; the items and the
// defaults are not owned.
#include "Defaults.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

class QAction;
class QDialog;
class QToolBar;
class QWidget;

class QVToolbarCustomizer : public QObject {
    Q_OBJECT
public:
    static inline const QString kSeparatorItem = QStringLiteral("NSToolbarSeparatorItem");
    static inline const QString kSpaceItem = QStringLiteral("NSToolbarSpaceItem");
    static inline const QString kFlexibleSpaceItem = QStringLiteral("NSToolbarFlexibleSpaceItem");
    static bool isSpaceOrSeparator(const QString &identifier);

    QVToolbarCustomizer(QToolBar *toolbar, plat::Defaults &defaults, QObject *parent = nullptr);
    ~QVToolbarCustomizer() override;

    QString configurationKey() const;
    // items: identifier to item (a QWidgetAction for a view item); allowed: what the dialog offers,
    // in its order (spaces and the separator only where listed).
    void setItems(const QHash<QString, QAction *> &items, const QStringList &allowed, const QStringList &defaults);
    QStringList allowedItemIdentifiers() const { return mAllowed; }
    QStringList defaultItemIdentifiers() const { return mDefaults; }

    // The saved configuration, else the default one, placed; the toolbar shown as saved. A
    // damaged configuration counts as none; unknown identifiers are dropped.
    void restore();
    QStringList itemIdentifiers() const { return mItemIdentifiers; }
    // Keeps the allowed identifiers (spaces and separators may repeat, items may not), places
    // them and saves the configuration.
    void setItemIdentifiers(const QStringList &identifiers);
    void setShown(bool shown);

    // The dialog, window-modal on parent; a second call while it is up does nothing.
    void runCustomizationPalette(QWidget *parent);
    QDialog *palette() const { return mPalette; }

signals:
    // The items were placed anew (enabling may need to follow).
    void itemsPlaced();

private:
    QStringList kept(const QStringList &identifiers) const;
    void place();
    void save();

    QPointer<QToolBar> mToolbar;
    plat::Defaults &mDefaultsStore;
    QHash<QString, QAction *> mItems;
    QStringList mAllowed;
    QStringList mDefaults;
    QStringList mItemIdentifiers;
    QList<QAction *> mPlacedExtras;
    QPointer<QDialog> mPalette;
};
