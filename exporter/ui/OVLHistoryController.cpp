/*
 * Fills a button's menu from a destination's history and shortcuts, and puts the chosen exporter
 * into the proxy before telling the delegate. Change notifications are passed to the main thread,
 * where a visible window gets an immediate rebuild and a hidden one just sets mNeedToLoadContents.
 * An event filter on the button's window does the postponed rebuild when that window is shown or
 * activated. The filter is installed by windowVisible, so that method has to run once the button
 * sits in its final window.
 */
#include "OVLHistoryController.h"

#include "OVLExporterProxy.h"

#include "LocalizedString.h"
#include "MainThread.h"
#include "OVLExportShortcut.h"

#include <QEvent>
#include <QMenu>
#include <QToolButton>

namespace {
QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}
} // namespace

OVLHistoryController::OVLHistoryController(OVLExporterProxy *proxy, QWidget *buttonParent)
    : QObject(buttonParent), mExporterProxy(proxy)
{
    mImageButton = new QToolButton(buttonParent);
    mImageButton->setObjectName(QStringLiteral("mImageButton"));
    mImageButton->setText(loc("History"));
    mImageButton->setToolTip(loc("History and Shortcuts"));
    mImageButton->setPopupMode(QToolButton::InstantPopup);
    mMenu = new QMenu(mImageButton);
    mMenu->setObjectName(QStringLiteral("mMenuButton"));
    mImageButton->setMenu(mMenu);
    // Matches the initial mEmpty of true: setEmpty returns early when nothing changes, so a first
    // empty load would not disable the button.
    mImageButton->setEnabled(false);

    // Announcements may come from a worker thread; the menu is only touched on the main thread.
    QPointer<OVLHistoryController> self(this);
    auto onMain = [self](std::function<void(OVLHistoryController &)> fn) {
        // The pointer is tested when the queued work runs, since the controller may have been
        // destroyed after the announcement.
        plat::performOnMainThread([self, fn] {
            if (self)
                fn(*self);
        });
    };
    auto &center = plat::NotificationCenter::defaultCenter();
    mShortcutsObserver = plat::ObserverGuard(
        center, center.addObserver(OVLShortcutsDidChangeNotification, nullptr, [onMain](const plat::Notification &n) {
            // The sender is carried as a bare address and is only compared in shortcutsDidChange,
            // never dereferenced.
            const void *object = n.object;
            onMain([object](OVLHistoryController &c) { c.shortcutsDidChange(object); });
        }));
    mHistoryObserver = plat::ObserverGuard(
        center, center.addObserver(OVLHistoryDidChangeNotification, nullptr, [onMain](const plat::Notification &) {
            onMain([](OVLHistoryController &c) { c.historyDidChange(); });
        }));
    mNeedToLoadContents = true;
}

OVLHistoryController::~OVLHistoryController() = default;

void OVLHistoryController::setDestination(OVLExportDestination *destination)
{
    mDestination = destination;
    load();
}

void OVLHistoryController::setEmpty(bool empty)
{
    // Rebuilds that do not change the state emit no signal.
    if (mEmpty == empty)
        return;
    mEmpty = empty;
    mImageButton->setEnabled(!empty);
    emit emptyChanged(empty);
}

void OVLHistoryController::load()
{
    // Clearing deletes the actions the menu owns, and their connections to itemSelected go with
    // them.
    mMenu->clear();
    // The title item of a pull-down: first, never shown in the list.
    QAction *title = mMenu->addAction(QString());
    title->setVisible(false);
    if (mDestination) {
        const auto history = mDestination->history();
        if (!history.isEmpty()) {
            mMenu->addAction(loc("History"))->setEnabled(false);
            // The history is walked backwards to put its last entry on top; loadMostRecentExporter
            // likewise takes the last entry as the newest.
            for (auto it = history.crbegin(); it != history.crend(); ++it) {
                // The shared pointer captured by the handler keeps the exporter alive even if the
                // history drops it while the menu still lists it.
                const OVLExporter::Ptr exporter = *it;
                connect(mMenu->addAction((*it)->description()), &QAction::triggered, this,
                        [this, exporter] { itemSelected(exporter); });
            }
        }
        const auto shortcuts = mDestination->shortcuts();
        if (!shortcuts.isEmpty()) {
            mMenu->addAction(loc("Shortcuts"))->setEnabled(false);
            for (const auto &shortcut : shortcuts) {
                const OVLExporter::Ptr exporter = shortcut->exporter();
                connect(mMenu->addAction(shortcut->name()), &QAction::triggered, this,
                        [this, exporter] { itemSelected(exporter); });
            }
        }
    }
    mNeedToLoadContents = false;
    // A count of 1 means just the hidden title item. Two history entries without shortcuts give
    // title + heading + 2 = 4, so the menu is not empty.
    setEmpty(mMenu->actions().size() == 1);
}

bool OVLHistoryController::windowVisible() const
{
    QWidget *window = mImageButton->window();
    // If the button has moved to another window, the filter moves with it, so that the old window
    // no longer triggers reloads.
    if (window != mWatchedWindow) {
        // The panel's window is known once the button sits in it.
        auto *self = const_cast<OVLHistoryController *>(this);
        if (mWatchedWindow)
            mWatchedWindow->removeEventFilter(self);
        self->mWatchedWindow = window;
        window->installEventFilter(self);
    }
    return window->isVisible();
}

void OVLHistoryController::historyDidChange()
{
    if (windowVisible())
        load();
    else
        mNeedToLoadContents = true;
}

void OVLHistoryController::shortcutsDidChange(const void *object)
{
    // An announcement about another object does not rebuild the visible menu; it leaves the flag
    // set for the next activation.
    if (object == mDestination && windowVisible())
        load();
    else
        mNeedToLoadContents = true;
}

void OVLHistoryController::dialogBecameKey()
{
    if (mNeedToLoadContents)
        load();
    mNeedToLoadContents = false;
}

bool OVLHistoryController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mWatchedWindow && (event->type() == QEvent::WindowActivate || event->type() == QEvent::Show))
        dialogBecameKey();
    // The event is observed but not consumed, so the window still handles it.
    return false;
}

void OVLHistoryController::loadMostRecentExporter()
{
    // Called for its side effect: it installs the window's event filter even when there is no
    // destination or history to load.
    windowVisible();
    if (!mDestination)
        return;
    const auto history = mDestination->history();
    // With no history the panel keeps its present content and the delegate is not called.
    if (history.isEmpty())
        return;
    const OVLExporter::Ptr newest = history.last();
    newest->setUsesKeychain(true);
    mExporterProxy->setContent(newest);
    if (mDelegate)
        mDelegate->didLoadExporter(newest, true);
}

void OVLHistoryController::itemSelected(const OVLExporter::Ptr &exporter)
{
    // A fresh copy each time: the menu's entry stays as stored.
    const OVLExporter::Ptr chosen = exporter->copy();
    chosen->setUsesKeychain(true);
    mExporterProxy->setContent(chosen);
    // The delegate is told after the proxy has the new content, so it can already read it there.
    if (mDelegate)
        mDelegate->didLoadExporter(chosen, false);
}
