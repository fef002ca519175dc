#include "QVToolbarController.h"

#include "QVImages.h"
#include "QVSessionsController.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

const char kOwnTarget[] = "qvOwnTarget";

bool isSpaceOrSeparator(const QString &identifier)
{
    return identifier == QVToolbarController::kSeparatorItem || identifier == QVToolbarController::kSpaceItem
        || identifier == QVToolbarController::kFlexibleSpaceItem;
}

QString paletteLabel(const QString &identifier, const QAction *item)
{
    if (identifier == QVToolbarController::kSeparatorItem)
        return QObject::tr("Separator");
    if (identifier == QVToolbarController::kSpaceItem)
        return QObject::tr("Space");
    if (identifier == QVToolbarController::kFlexibleSpaceItem)
        return QObject::tr("Flexible Space");
    return item ? item->iconText() : identifier;
}

} // namespace

QVToolbarController::QVToolbarController(QMainWindow *window, QVSessionsController *sessionsController,
                                         plat::Defaults &defaults, QObject *parent)
    : QObject(parent), mWindow(window), mSessionsController(sessionsController), mDefaults(defaults)
{
    mToolbar = new QToolBar(window);
    mToolbar->setObjectName(kToolbarIdentifier);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setMovable(false);
}

QVToolbarController::~QVToolbarController()
{
    delete mPalette.data();
}

void QVToolbarController::awakeFromNib()
{
    loadToolbarItems();
    const QVariantMap saved = mDefaults.dictionaryValue(kConfigurationKey);
    QStringList identifiers = mDefaultItems;
    if (saved.contains(QStringLiteral("TB Item Identifiers")))
        identifiers = saved.value(QStringLiteral("TB Item Identifiers")).toStringList();
    mWindow->addToolBar(Qt::TopToolBarArea, mToolbar);
    mToolbar->setVisible(!saved.contains(QStringLiteral("TB Is Shown")) || saved.value(QStringLiteral("TB Is Shown")).toBool());
    QStringList kept;
    for (const QString &id : identifiers) {
        if (mAllowedItems.contains(id) && (isSpaceOrSeparator(id) || !kept.contains(id)))
            kept << id;
    }
    mItemIdentifiers = kept;
    applyConfiguration();
}

QAction *QVToolbarController::addItemWithLabel(const QString &label, const QString &identifier,
                                               const QString &tooltip, const QString &image, bool ownTarget,
                                               std::function<void()> action)
{
    auto *item = new QAction(label, this);
    item->setObjectName(identifier);
    item->setIconText(label);
    item->setToolTip(tooltip);
    const QImage picture = QVImages::imageNamed(image);
    item->setIcon(picture.isNull() ? QApplication::windowIcon() : QIcon(QPixmap::fromImage(picture)));
    item->setProperty(kOwnTarget, ownTarget);
    connect(item, &QAction::triggered, this, [action] { action(); });
    mToolbarItems.insert(identifier, item);
    mAllowedItems << identifier;
    return item;
}

void QVToolbarController::loadToolbarItems()
{
    QVSessionsController *c = mSessionsController;
    addItemWithLabel(tr("New"), QStringLiteral("add_session"), tr("Add a new recording session."),
                     QStringLiteral("toolbar_add"), false, [c] { c->addSession(); });
    addItemWithLabel(tr("Start"), QStringLiteral("run_session"), QString(), QStringLiteral("toolbar_start"), false,
                     [c] { c->runSession(); });
    addItemWithLabel(tr("Stop"), QStringLiteral("stop_session"), QString(), QStringLiteral("toolbar_stop"), false,
                     [c] { c->stopSession(); });
    addItemWithLabel(tr("Delete"), QStringLiteral("remove_session"), tr("Delete the selected recording sessions."),
                     QStringLiteral("toolbar_remove"), false, [c] { c->removeSession(); });
    addItemWithLabel(tr("Edit"), QStringLiteral("edit_session"), tr("Edit the selected recording session."),
                     QStringLiteral("toolbar_edit"), false, [c] { c->editSession(); });
    addItemWithLabel(tr("Share"), QStringLiteral("share_session"), tr("Package this session so it can be shared."),
                     QStringLiteral("toolbar_share"), false, [c] { c->shareSession(); });
    addItemWithLabel(tr("Customize"), QStringLiteral("customize_toolbar"),
                     tr("Customize the toolbar.  You can find some additional features here."),
                     QStringLiteral("toolbar_customize"), true, [this] { runToolbarCustomizationPalette(); });
    addItemWithLabel(tr("Clone"), QStringLiteral("clone_session"), tr("Create another session exactly like the selected one."),
                     QStringLiteral("toolbar_clone"), false, [c] { c->cloneSession(); });
    addItemWithLabel(tr("Timed Recording"), QStringLiteral("timed_recording"),
                     tr("Run a one time scheduled recording with the selected session."), QStringLiteral("toolbar_timed"),
                     false, [c] { c->timedRecording(); });
    mDefaultItems = {QStringLiteral("add_session"), QStringLiteral("remove_session"), QStringLiteral("run_session"),
                     QStringLiteral("stop_session"), QStringLiteral("edit_session"), QStringLiteral("share_session"),
                     kFlexibleSpaceItem, QStringLiteral("customize_toolbar")};
    mAllowedItems << kSeparatorItem << kSpaceItem << kFlexibleSpaceItem;
}

void QVLibraryToolbarController::loadToolbarItems()
{
    QVSessionsController *c = mSessionsController;
    addItemWithLabel(tr("New"), QStringLiteral("add_session"), tr("Add a new recording session."),
                     QStringLiteral("toolbar_add"), false, [c] { c->addSession(); });
    addItemWithLabel(tr("Start"), QStringLiteral("run_session"), QString(), QStringLiteral("toolbar_start"), false,
                     [c] { c->runSession(); });
    addItemWithLabel(tr("Stop"), QStringLiteral("stop_session"), QString(), QStringLiteral("toolbar_stop"), false,
                     [c] { c->stopSession(); });
    addItemWithLabel(tr("Delete"), QStringLiteral("remove_session"), tr("Delete the selected recording sessions."),
                     QStringLiteral("toolbar_remove"), false, [c] { c->removeSession(); });
    addItemWithLabel(tr("Edit"), QStringLiteral("edit_session"), tr("Edit the selected recording session."),
                     QStringLiteral("toolbar_edit"), false, [c] { c->editSession(); });
    addItemWithLabel(tr("Schedule"), QStringLiteral("schedule_session"), tr("Schedule this session in iCal."),
                     QStringLiteral("toolbar_schedule"), false, [c] { c->scheduleSelectedSession(); });
    addItemWithLabel(tr("Unschedule"), QStringLiteral("unschedule_session"),
                     tr("Remove this recording session from the schedule."), QStringLiteral("toolbar_unschedule"), false,
                     [c] { c->unscheduleSelectedSessions(); });
    addItemWithLabel(tr("Share"), QStringLiteral("share_session"), tr("Package this session so it can be shared."),
                     QStringLiteral("toolbar_share"), false, [c] { c->shareSession(); });
    addItemWithLabel(tr("Customize"), QStringLiteral("customize_toolbar"),
                     tr("Customize the toolbar.  You can find some additional features here."),
                     QStringLiteral("toolbar_customize"), true, [this] { runToolbarCustomizationPalette(); });
    addItemWithLabel(tr("Clone"), QStringLiteral("clone_session"), tr("Create another session exactly like the selected one."),
                     QStringLiteral("toolbar_clone"), false, [c] { c->cloneSession(); });
    addItemWithLabel(tr("Timed Recording"), QStringLiteral("timed_recording"),
                     tr("Run a one time scheduled recording with the selected session."), QStringLiteral("toolbar_timed"),
                     false, [c] { c->timedRecording(); });
    mDefaultItems = {QStringLiteral("add_session"), QStringLiteral("remove_session"), QStringLiteral("run_session"),
                     QStringLiteral("stop_session"), QStringLiteral("edit_session"), QStringLiteral("schedule_session"),
                     QStringLiteral("unschedule_session"), QStringLiteral("share_session"), kFlexibleSpaceItem,
                     QStringLiteral("customize_toolbar")};
    mAllowedItems << kSeparatorItem << kSpaceItem << kFlexibleSpaceItem;
}

void QVToolbarController::setItemIdentifiers(const QStringList &identifiers)
{
    QStringList kept;
    for (const QString &id : identifiers) {
        if (mAllowedItems.contains(id) && (isSpaceOrSeparator(id) || !kept.contains(id)))
            kept << id;
    }
    mItemIdentifiers = kept;
    applyConfiguration();
    saveConfiguration();
}

void QVToolbarController::applyConfiguration()
{
    if (!mToolbar)
        return;
    mToolbar->clear();
    qDeleteAll(mPlacedExtras);
    mPlacedExtras.clear();
    for (const QString &id : mItemIdentifiers) {
        if (id == kSeparatorItem) {
            mPlacedExtras << mToolbar->addSeparator();
        } else if (id == kSpaceItem || id == kFlexibleSpaceItem) {
            auto *space = new QWidget(mToolbar);
            if (id == kSpaceItem)
                space->setFixedWidth(16);
            else
                space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            QAction *placed = mToolbar->addWidget(space);
            placed->setObjectName(id);
            mPlacedExtras << placed;
        } else if (QAction *item = mToolbarItems.value(id)) {
            mToolbar->addAction(item);
        }
    }
    validateVisibleItems();
}

void QVToolbarController::saveConfiguration()
{
    mDefaults.setValue(kConfigurationKey, QVariantMap{{QStringLiteral("TB Item Identifiers"), mItemIdentifiers},
                                                      {QStringLiteral("TB Is Shown"), mToolbar && !mToolbar->isHidden()}});
}

bool QVToolbarController::validateToolbarItem(const QAction *item) const
{
    const std::vector<QVSession::Ptr> selected = mSessionsController->selectedSessions();
    const QString identifier = item->objectName();
    if (identifier == QLatin1String("remove_session"))
        return selected.size() == 1 && selected.back()->status() == QVSession::Idle;
    if (selected.size() >= 2)
        return false;
    const QVSession::Ptr last = selected.empty() ? nullptr : selected.back();
    if (identifier == QLatin1String("edit_session") || identifier == QLatin1String("start_session")
        || identifier == QLatin1String("timed_recording"))
        return last && last->status() == QVSession::Idle;
    if (identifier == QLatin1String("clone_session") || identifier == QLatin1String("share_session"))
        return bool(last);
    return true;
}

void QVToolbarController::validateVisibleItems()
{
    if (!mToolbar)
        return;
    for (QAction *item : mToolbar->actions()) {
        if (!mToolbarItems.contains(item->objectName()) || mToolbarItems.value(item->objectName()) != item)
            continue;
        item->setEnabled(item->property(kOwnTarget).toBool() ? validateToolbarItem(item)
                                                              : mSessionsController->validateToolbarItem(item->objectName()));
    }
}

bool QVToolbarController::validateMenuItem(QAction *item)
{
    const int tag = item->data().toInt();
    const bool key = mWindow && mWindow->isActiveWindow();
    if (tag == 300) {
        if (key)
            item->setText(mToolbar && !mToolbar->isHidden() ? tr("Hide Toolbar") : tr("Show Toolbar"));
        return key;
    }
    if (tag == 200 || tag == 201 || tag == 301)
        return key;
    return false;
}

void QVToolbarController::toggleToolbarShown(QAction *sender)
{
    if (!mToolbar)
        return;
    mToolbar->setVisible(mToolbar->isHidden());
    if (sender)
        sender->setText(mToolbar->isHidden() ? tr("Show Toolbar") : tr("Hide Toolbar"));
    saveConfiguration();
}

void QVToolbarController::runToolbarCustomizationPalette()
{
    if (!mWindow || !mWindow->isVisible() || mPalette)
        return;
    auto *palette = new QDialog(mWindow);
    palette->setObjectName(QStringLiteral("customizeToolbarPalette"));
    palette->setWindowTitle(tr("Customize Toolbar"));
    palette->setAttribute(Qt::WA_DeleteOnClose);
    palette->setWindowModality(Qt::WindowModal);
    auto *allowed = new QListWidget(palette);
    allowed->setObjectName(QStringLiteral("allowedItems"));
    auto *current = new QListWidget(palette);
    current->setObjectName(QStringLiteral("currentItems"));
    auto fill = [this](QListWidget *list, const QStringList &ids) {
        list->clear();
        for (const QString &id : ids) {
            auto *row = new QListWidgetItem(paletteLabel(id, mToolbarItems.value(id)), list);
            row->setData(Qt::UserRole, id);
            if (QAction *item = mToolbarItems.value(id))
                row->setIcon(item->icon());
        }
    };
    fill(allowed, mAllowedItems);
    fill(current, mItemIdentifiers);
    auto button = [palette](const QString &text, const char *name) {
        auto *b = new QPushButton(text, palette);
        b->setObjectName(QLatin1String(name));
        return b;
    };
    QPushButton *add = button(tr("Add"), "addItem");
    QPushButton *remove = button(tr("Remove"), "removeItem");
    QPushButton *up = button(tr("Move Up"), "moveUp");
    QPushButton *down = button(tr("Move Down"), "moveDown");
    QPushButton *defaults = button(tr("Default Set"), "defaultSet");
    connect(add, &QPushButton::clicked, palette, [this, allowed, current] {
        const QListWidgetItem *row = allowed->currentItem();
        if (!row)
            return;
        const QString id = row->data(Qt::UserRole).toString();
        for (int i = 0; i < current->count(); ++i) {
            if (!isSpaceOrSeparator(id) && current->item(i)->data(Qt::UserRole).toString() == id)
                return; // an item appears once
        }
        auto *copy = new QListWidgetItem(*row);
        const int at = current->currentRow() >= 0 ? current->currentRow() + 1 : current->count();
        current->insertItem(at, copy);
        current->setCurrentRow(at);
    });
    connect(remove, &QPushButton::clicked, palette, [current] { delete current->takeItem(current->currentRow()); });
    auto move = [current](int by) {
        const int row = current->currentRow();
        if (row < 0 || row + by < 0 || row + by >= current->count())
            return;
        QListWidgetItem *item = current->takeItem(row);
        current->insertItem(row + by, item);
        current->setCurrentRow(row + by);
    };
    connect(up, &QPushButton::clicked, palette, [move] { move(-1); });
    connect(down, &QPushButton::clicked, palette, [move] { move(1); });
    connect(defaults, &QPushButton::clicked, palette, [this, fill, current] { fill(current, mDefaultItems); });
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, palette);
    box->button(QDialogButtonBox::Ok)->setText(tr("Done"));
    connect(box, &QDialogButtonBox::accepted, palette, [this, palette, current] {
        QStringList ids;
        for (int i = 0; i < current->count(); ++i)
            ids << current->item(i)->data(Qt::UserRole).toString();
        setItemIdentifiers(ids);
        palette->accept();
    });
    connect(box, &QDialogButtonBox::rejected, palette, &QDialog::reject);
    auto *buttons = new QVBoxLayout;
    for (QPushButton *b : {add, remove, up, down, defaults})
        buttons->addWidget(b);
    buttons->addStretch();
    auto *lists = new QHBoxLayout;
    lists->addWidget(allowed);
    lists->addLayout(buttons);
    lists->addWidget(current);
    auto *layout = new QVBoxLayout(palette);
    layout->addLayout(lists);
    layout->addWidget(box);
    mPalette = palette;
    palette->open();
}
