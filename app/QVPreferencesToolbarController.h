#pragma once
// The preferences window's pane switcher: a toolbar ("preferences_toolbar") of six exclusive,
// checkable actions known by their pane identifiers. No customisation. Main thread only.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QToolBar>
#include <QStringList>

#include <functional>

class QAction;
class QActionGroup;
class QWidget;

class QVPreferencesToolbarController : public QObject {
    Q_OBJECT
public:
    // select(identifier) is what every pane action runs.
    QVPreferencesToolbarController(std::function<void(const QString &)> select, QObject *parent = nullptr);
    ~QVPreferencesToolbarController() override;

    QToolBar *toolbar() const { return mToolbar; }
    // The six panes, in toolbar order; also the selectable identifiers.
    QStringList defaultItemIdentifiers() const { return mDefaultItems; }
    // The six panes, then the flexible space.
    QStringList allowedItemIdentifiers() const { return mAllowedItems; }
    // Null for an identifier the toolbar does not hold.
    QAction *itemForIdentifier(const QString &identifier) const { return mToolbarItems.value(identifier); }
    QString selectedItemIdentifier() const;
    void setSelectedItemIdentifier(const QString &identifier);

    // The height the toolbar takes in the window: 0 while hidden.
    static int toolbarHeight(const QWidget *window);

private:
    QAction *addItem(const QString &label, const QString &identifier, const QString &image);

    std::function<void(const QString &)> mSelect;
    QPointer<QToolBar> mToolbar;
    QActionGroup *mGroup = nullptr;
    QStringList mDefaultItems;
    QStringList mAllowedItems;
    QHash<QString, QAction *> mToolbarItems;
};
