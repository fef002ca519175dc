/*
 * Builds a row of mutually exclusive pane buttons and reports clicks through a callback. Each
 * action carries its pane identifier as its object name, so reading the selection needs no
 * separate state. A click checks the action and then runs the callback; selecting from code only
 * moves the check mark.
 */
#include "QVPreferencesToolbarController.h"

#include "QVUtils.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QPixmap>
#include <QToolBar>

namespace {
const QString kFlexibleSpace = QStringLiteral("NSToolbarFlexibleSpaceItem");
}

QVPreferencesToolbarController::QVPreferencesToolbarController(std::function<void(const QString &)> select,
                                                               QObject *parent)
    : QObject(parent), mSelect(std::move(select))
{
    // Made without a parent: until a window adopts it, the destructor has to delete it. The
    // guarded pointer turns null if that window goes first.
    mToolbar = new QToolBar;
    mToolbar->setObjectName(QStringLiteral("preferences_toolbar"));
    mToolbar->setMovable(false);
    mToolbar->setFloatable(false);
    mToolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setIconSize(QSize(32, 32));
    // The group belongs to this controller and owns the actions, so they go with the controller
    // even when a window owns the toolbar.
    mGroup = new QActionGroup(this);
    mGroup->setExclusive(true);

    const struct {
        const char *label;
        const char *identifier;
        const char *image;
    } items[] = {
        {"General", "GENERAL", "prefs_toolbar_general"}, {"Editor", "EDITOR", "prefs_toolbar_editor"},
        {"Saving", "SAVING", "prefs_toolbar_saving"},    {"Source", "SOURCE", "prefs_toolbar_source"},
        {"Format", "FORMAT", "prefs_toolbar_format"},    {"Effects", "EFFECTS", "logo_audiounits"},
    };
    for (const auto &item : items) {
        mToolbar->addAction(addItem(tr(item.label), QString::fromLatin1(item.identifier),
                                    QString::fromLatin1(item.image)));
        mDefaultItems << QString::fromLatin1(item.identifier);
    }
    // Appended after the loop because addItem has already put the panes in this list.
    mAllowedItems << kFlexibleSpace;
    // Checking an action does not emit triggered, so the callback does not run during
    // construction.
    setSelectedItemIdentifier(QStringLiteral("GENERAL"));
}

QVPreferencesToolbarController::~QVPreferencesToolbarController()
{
    // The window usually owns the toolbar once it is shown in it.
    if (mToolbar && !mToolbar->parent())
        delete mToolbar;
}

QAction *QVPreferencesToolbarController::addItem(const QString &label, const QString &identifier,
                                                 const QString &image)
{
    QImage picture = QVUtils::imageNamed(image);
    QIcon icon = picture.isNull() ? QApplication::windowIcon() : QIcon(QPixmap::fromImage(picture));
    if (icon.isNull()) {
        // No application icon either: a blank square keeps the item's layout.
        QPixmap blank(32, 32);
        blank.fill(Qt::transparent);
        icon = QIcon(blank);
    }
    auto *action = new QAction(icon, label, mGroup);
    action->setObjectName(identifier);
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, identifier] {
        if (mSelect)
            mSelect(identifier);
    });
    mToolbarItems.insert(identifier, action);
    mAllowedItems << identifier;
    return action;
}

QString QVPreferencesToolbarController::selectedItemIdentifier() const
{
    QAction *checked = mGroup->checkedAction();
    return checked ? checked->objectName() : QString();
}

void QVPreferencesToolbarController::setSelectedItemIdentifier(const QString &identifier)
{
    // An unknown identifier yields null here, and the current selection stays.
    if (QAction *a = mToolbarItems.value(identifier))
        a->setChecked(true);
}

int QVPreferencesToolbarController::toolbarHeight(const QWidget *window)
{
    const QToolBar *bar = window ? window->findChild<QToolBar *>(QStringLiteral("preferences_toolbar")) : nullptr;
    if (!bar || bar->isHidden())
        return 0;
    // In a window not yet shown the bar is neither hidden nor visible and may not be laid out, so
    // its size hint stands in for the height.
    return bar->isVisible() ? bar->height() : bar->sizeHint().height();
}
