/*
 * Builds the toolbar of a sessions window out of QAction objects and decides which of them are
 * enabled. The constructor makes an empty toolbar; awakeFromNib has to run once afterwards to
 * create the actions, put the toolbar in the window and let the customizer lay it out. A click
 * calls straight into the sessions controller, except for Customize, which comes back to this
 * controller. Whenever the customizer reports that items were placed, validateVisibleItems goes
 * over the toolbar and asks the owner of each item whether it may be used.
 */
#include "QVToolbarController.h"

#include "QVImages.h"
#include "QVSessionsController.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QToolBar>

namespace {

// Name of the dynamic property that addItemWithLabel sets on an action and validateVisibleItems
// reads to choose who validates it. True means this controller, false the sessions controller.
const char kOwnTarget[] = "qvOwnTarget";

} // namespace

QVToolbarController::QVToolbarController(QMainWindow *window, QVSessionsController *sessionsController,
                                         plat::Defaults &defaults, QObject *parent)
    : QObject(parent), mWindow(window), mSessionsController(sessionsController)
{
    mToolbar = new QToolBar(window);
    // QMainWindow saves and restores toolbar state by object name, so this has to stay the same
    // between runs for such state to be matched.
    mToolbar->setObjectName(kToolbarIdentifier);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setMovable(false);
    mCustomizer = new QVToolbarCustomizer(mToolbar, defaults, this);
    // Connected before awakeFromNib runs, so that a signal sent while the first layout is being
    // restored already reaches the validation.
    connect(mCustomizer, &QVToolbarCustomizer::itemsPlaced, this, &QVToolbarController::validateVisibleItems);
}

QVToolbarController::~QVToolbarController() = default;

// The order matters: the map and the two identifier lists are empty until loadToolbarItems has
// run, and restore needs the items that setItems hands over. loadToolbarItems is virtual, which is
// why it is called from here and not from the constructor, where a subclass's version would not be
// reached.
void QVToolbarController::awakeFromNib()
{
    loadToolbarItems();
    mWindow->addToolBar(Qt::TopToolBarArea, mToolbar);
    mCustomizer->setItems(mToolbarItems, mAllowedItems, mDefaultItems);
    mCustomizer->restore();
}

// An identifier should be added only once. A second insert replaces the action in the map while
// the identifier ends up twice in the allowed list, and validateVisibleItems then passes over the
// earlier action.
QAction *QVToolbarController::addItemWithLabel(const QString &label, const QString &identifier,
                                               const QString &tooltip, const QString &image, bool ownTarget,
                                               std::function<void()> action)
{
    auto *item = new QAction(label, this);
    // The object name carries the identifier, the only link from an action on the toolbar back to
    // its entry in mToolbarItems.
    item->setObjectName(identifier);
    item->setIconText(label);
    // With an empty tip, as for Start and Stop, Qt shows the action's own text instead.
    item->setToolTip(tooltip);
    const QImage picture = QVImages::imageNamed(image);
    item->setIcon(picture.isNull() ? QApplication::windowIcon() : QIcon(QPixmap::fromImage(picture)));
    item->setProperty(kOwnTarget, ownTarget);
    // The lambda holds its own copy of the function and ignores the checked flag of the signal.
    // With this controller as context, the connection ends when the controller is destroyed.
    connect(item, &QAction::triggered, this, [action] { action(); });
    mToolbarItems.insert(identifier, item);
    mAllowedItems << identifier;
    return item;
}

void QVToolbarController::loadToolbarItems()
{
    // The lambdas below copy this raw pointer, so the sessions controller must stay alive as long
    // as the actions can be triggered.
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
    // The one item here with ownTarget true: its action opens the palette in this class, and its
    // enabling is decided by validateToolbarItem below.
    addItemWithLabel(tr("Customize"), QStringLiteral("customize_toolbar"),
                     tr("Customize the toolbar.  You can find some additional features here."),
                     QStringLiteral("toolbar_customize"), true, [this] { runToolbarCustomizationPalette(); });
    // Clone and Timed Recording are allowed but missing from the default list, so a user gets them
    // only by customising the toolbar.
    addItemWithLabel(tr("Clone"), QStringLiteral("clone_session"), tr("Create another session exactly like the selected one."),
                     QStringLiteral("toolbar_clone"), false, [c] { c->cloneSession(); });
    addItemWithLabel(tr("Timed Recording"), QStringLiteral("timed_recording"),
                     tr("Run a one time scheduled recording with the selected session."), QStringLiteral("toolbar_timed"),
                     false, [c] { c->timedRecording(); });
    // This list, not the order of the calls above, gives the default layout from left to right.
    // The identifiers must match those passed to addItemWithLabel.
    mDefaultItems = {QStringLiteral("add_session"), QStringLiteral("remove_session"), QStringLiteral("run_session"),
                     QStringLiteral("stop_session"), QStringLiteral("edit_session"), QStringLiteral("share_session"),
                     kFlexibleSpaceItem, QStringLiteral("customize_toolbar")};
    // The spacing identifiers have no action in mToolbarItems, so itemForItemIdentifier returns
    // null for them.
    mAllowedItems << kSeparatorItem << kSpaceItem << kFlexibleSpaceItem;
}

// Sets up the complete list by itself without calling the base version, so a change to a shared
// item has to be made in both. It adds Schedule and Unschedule and places them in the default
// layout. The class also overrides validateToolbarItem to return true, which keeps Customize
// enabled whatever is selected.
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
    mCustomizer->setItemIdentifiers(identifiers);
}

// Decides from the current selection, fetched anew on each call. Deleting needs exactly one
// selected session, and it must be idle; for other identifiers, two or more selected sessions give
// false.
bool QVToolbarController::validateToolbarItem(const QAction *item) const
{
    const std::vector<QVSession::Ptr> selected = mSessionsController->selectedSessions();
    const QString identifier = item->objectName();
    if (identifier == QLatin1String("remove_session"))
        return selected.size() == 1 && selected.back()->status() == QVSession::Idle;
    if (selected.size() >= 2)
        return false;
    // At most one session is selected from here on, so this is that session, or null when nothing
    // is selected. The tests below check for null before asking for the status.
    const QVSession::Ptr last = selected.empty() ? nullptr : selected.back();
    if (identifier == QLatin1String("edit_session") || identifier == QLatin1String("start_session")
        || identifier == QLatin1String("timed_recording"))
        return last && last->status() == QVSession::Idle;
    if (identifier == QLatin1String("clone_session") || identifier == QLatin1String("share_session"))
        return bool(last);
    // Identifiers without a rule of their own, such as customize_toolbar, end here: enabled with
    // no session or one session selected.
    return true;
}

// Walks the actions now on the toolbar, not the whole map, so an item that is not placed keeps its
// old state until it is placed and validated.
void QVToolbarController::validateVisibleItems()
{
    if (!mToolbar)
        return;
    for (QAction *item : mToolbar->actions()) {
        // Passes over separators, spaces and other actions that are not ours. Comparing the
        // pointer as well as the name rules out a different action that happens to carry a known
        // identifier.
        if (!mToolbarItems.contains(item->objectName()) || mToolbarItems.value(item->objectName()) != item)
            continue;
        item->setEnabled(item->property(kOwnTarget).toBool() ? validateToolbarItem(item)
                                                              : mSessionsController->validateToolbarItem(item->objectName()));
    }
}

// The menu action's data holds its tag. An action without data reads as 0 and is disabled, like
// other tags not listed here.
bool QVToolbarController::validateMenuItem(QAction *item)
{
    const int tag = item->data().toInt();
    const bool key = mWindow && mWindow->isActiveWindow();
    if (tag == 300) {
        // isHidden is true only for a toolbar that was itself hidden, so one inside a window that
        // is not on screen still counts as shown.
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
    // The current hidden state is the wanted shown state: a hidden toolbar passes true and
    // appears. The title is worked out afterwards from the new state, and sender may be null.
    mCustomizer->setShown(mToolbar->isHidden());
    if (sender)
        sender->setText(mToolbar->isHidden() ? tr("Show Toolbar") : tr("Hide Toolbar"));
}

void QVToolbarController::runToolbarCustomizationPalette()
{
    if (!mWindow || !mWindow->isVisible())
        return;
    mCustomizer->runCustomizationPalette(mWindow);
}
