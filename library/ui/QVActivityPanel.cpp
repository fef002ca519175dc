#include "QVActivityPanel.h"

#include "OVLActivityView.h"
#include "QVLibraryDocuments.h"

#include "LocalizedString.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace {
QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }
constexpr int kMinimumHeight = 60;
constexpr int kWidth = 380;
} // namespace

QVActivityPanel::QVActivityPanel(QObject *parent) : QObject(parent)
{
    auto *window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("QVActivityPanel"));
    window->setWindowTitle(localized("Activity Viewer"));
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("scrollView"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mView = new OVLActivityView;
    scroll->setWidget(mView);
    layout->addWidget(scroll);
    window->setMinimumHeight(kMinimumHeight);
    window->resize(kWidth, kMinimumHeight);
    window->installEventFilter(this);
    // An item that changes its height (a question in place of its progress) asks its list for
    // a new layout; items that come and go are told by the view.
    mView->contentView()->installEventFilter(this);
    mWindow = window;
    connect(mView, &OVLActivityView::contentResized, this, &QVActivityPanel::activityViewDidResize);
    connect(mView, &OVLActivityView::emptied, this, &QVActivityPanel::activityViewEmptied);
    activityViewDidResize();
    if (QVLibraryDocuments *documents = QVLibraryDocuments::shared())
        documents->setActivityPanel(this);
}

QVActivityPanel::~QVActivityPanel()
{
    if (QVLibraryDocuments *documents = QVLibraryDocuments::shared())
        documents->setActivityPanel(nullptr);
    plat::NotificationCenter::defaultCenter().removeObserver(mFinishedObserver);
    delete mWindow.data();
}

void QVActivityPanel::showHideWindow()
{
    if (!mWindow)
        return;
    if (mWindow->isVisible())
        mWindow->hide();
    else
        showWindow();
}

void QVActivityPanel::showWindow()
{
    if (!mWindow)
        return;
    if (!mPlaced) {
        // Placed high on the screen, not wherever the window manager finds room (often the
        // bottom edge): the list grows downwards.
        mPlaced = true;
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            mWindow->move(available.left() + (available.width() - mWindow->width()) / 2,
                          available.top() + available.height() / 8);
        }
    }
    mWindow->show();
    mWindow->raise();
}

void QVActivityPanel::activityViewEmptied()
{
    if (mCloseWhenEmpty && mWindow) {
        mWindow->hide();
        mCloseWhenEmpty = false;
    }
}

void QVActivityPanel::activityViewDidResize()
{
    if (mHandlingResizeNotification || !mWindow)
        return;
    mHandlingResizeNotification = true;
    QWidget *content = mView->contentView();
    // Room for the scroll bar a long list shows beside its items.
    const auto *scroll = mWindow->findChild<QScrollArea *>(QStringLiteral("scrollView"));
    const int chrome = scroll ? scroll->verticalScrollBar()->sizeHint().width() : 0;
    int width = std::max(content->minimumSizeHint().width() + chrome, kWidth);
    int height = std::max(content->sizeHint().height(), kMinimumHeight);
    const QScreen *screen = mWindow->screen();
    // The frame (title bar and borders) counts against the visible area too.
    const QRect frame = mWindow->frameGeometry();
    const QRect client = mWindow->geometry();
    const int frameHeight = std::max(frame.height() - client.height(), 0);
    const int frameWidth = std::max(frame.width() - client.width(), 0);
    if (screen) {
        const QRect available = screen->availableGeometry();
        // A shown window keeps its top edge and grows into the room below it; the list scrolls
        // what does not fit there.
        const int below = mWindow->isVisible() ? available.bottom() + 1 - frame.top() : available.height();
        height = std::min(height, below - frameHeight);
        width = std::min(width, available.width() - frameWidth);
    }
    height = std::max(height, kMinimumHeight);
    // The user changes only the width, never below what the items need.
    mWindow->setMinimumWidth(width);
    mWindow->setMinimumHeight(std::min(kMinimumHeight, height));
    mWindow->setFixedHeight(height);
    // A window not shown yet has no place of its own: it is given one when shown.
    if (mWindow->isVisible())
        mWindow->setGeometry(client.x(), client.y(), std::max(width, client.width()), height);
    mHandlingResizeNotification = false;
}

bool QVActivityPanel::eventFilter(QObject *watched, QEvent *event)
{
    // A screen change (the window moved) may change the room there is.
    if (watched == mWindow && event->type() == QEvent::ScreenChangeInternal)
        activityViewDidResize();
    if (mView && watched == mView->contentView() && event->type() == QEvent::LayoutRequest)
        activityViewDidResize();
    return QObject::eventFilter(watched, event);
}

int QVActivityPanel::activeTaskCount() const
{
    int active = 0;
    for (OVLActivityItem *item : mView->activityItems())
        if (item->isActive() && !item->isFinished())
            ++active;
    return active;
}

QVTerminateReply QVActivityPanel::applicationShouldTerminate()
{
    int needInput = 0;
    for (OVLActivityItem *item : mView->activityItems())
        if (item->isActive() && !item->isFinished() && item->needsUserInput())
            ++needInput;
    const int active = activeTaskCount();
    if (active == 0)
        return QVTerminateReply::Now;
    showWindow();
    if (needInput > 0) {
        QMessageBox alert(QMessageBox::Warning, QString(), localized("Tasks need attention"), QMessageBox::NoButton, mWindow);
        alert.setObjectName(QStringLiteral("QVTasksNeedAttentionAlert"));
        alert.setInformativeText(
            localized("Quavix Studio cannot quit because there are active tasks which require your attention."));
        alert.addButton(localized("OK"), QMessageBox::AcceptRole);
        alert.setWindowModality(Qt::ApplicationModal);
        alert.exec();
        return QVTerminateReply::Cancel;
    }
    return promptToCancelActiveTasks(active);
}

namespace {
void describeActiveTasks(QMessageBox &alert, int count)
{
    if (count == 1) {
        alert.setText(localized("Abort active task?"));
        alert.setInformativeText(localized("There is currently one task still running. Do you wish to quit and abort this task?"));
    } else {
        alert.setText(localized("Abort active tasks?"));
        alert.setInformativeText(
            localized("There are currently %1 tasks still running. Do you wish to quit and abort these tasks?").arg(count));
    }
}
constexpr int kTaskCheckMs = 100;
} // namespace

QVTerminateReply QVActivityPanel::promptToCancelActiveTasks(int count)
{
    QMessageBox alert(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, mWindow);
    alert.setObjectName(QStringLiteral("QVAbortTasksAlert"));
    describeActiveTasks(alert, count);
    QPushButton *quit = alert.addButton(localized("Quit"), QMessageBox::AcceptRole);
    quit->setObjectName(QStringLiteral("quit"));
    QPushButton *dontQuit = alert.addButton(localized("Don't Quit"), QMessageBox::RejectRole);
    dontQuit->setObjectName(QStringLiteral("dontQuit"));
    alert.setDefaultButton(quit);
    alert.setWindowModality(Qt::ApplicationModal);
    // The question follows the tasks while it is open: tasks that end (or fail) leave its count,
    // and with none left there is nothing to abort and the quit goes on.
    bool allEnded = false;
    QTimer follow;
    follow.setInterval(kTaskCheckMs);
    connect(&follow, &QTimer::timeout, &alert, [&] {
        const int now = activeTaskCount();
        if (now == 0) {
            allEnded = true;
            alert.done(QMessageBox::Accepted);
        } else if (now != count) {
            count = now;
            describeActiveTasks(alert, count);
        }
    });
    follow.start();
    alert.exec();
    follow.stop();
    if (allEnded)
        return QVTerminateReply::Now;
    if (alert.clickedButton() != quit)
        return QVTerminateReply::Cancel;
    return applicationMustTerminate();
}

QVTerminateReply QVActivityPanel::applicationMustTerminate()
{
    if (activeTaskCount() == 0)
        return QVTerminateReply::Now;
    mView->cancelAllActivities();
    // Tasks that stopped at once leave nothing to wait for; a failed one that still shows its
    // message is not waited for.
    if (activeTaskCount() == 0)
        return QVTerminateReply::Now;
    if (!mQuitReplyTimer) {
        mFinishedObserver = plat::NotificationCenter::defaultCenter().addObserver(
            kOVLActivityFinishedNotification, nullptr, [this](const plat::Notification &) {
                // The item leaves the view after it has told its end.
                QTimer::singleShot(0, this, &QVActivityPanel::activityCanceled);
            });
        // A task may end without leaving the view (a failure shown until OK).
        mTaskCheckTimer = new QTimer(this);
        mTaskCheckTimer->setInterval(kTaskCheckMs);
        connect(mTaskCheckTimer, &QTimer::timeout, this, &QVActivityPanel::activityCanceled);
        mTaskCheckTimer->start();
        mQuitReplyTimer = new QTimer(this);
        mQuitReplyTimer->setSingleShot(true);
        mQuitReplyTimer->setInterval(kQuitReplyMs);
        connect(mQuitReplyTimer, &QTimer::timeout, this, &QVActivityPanel::quitDespiteActiveTasks);
        mQuitReplyTimer->start();
    }
    return QVTerminateReply::Later;
}

void QVActivityPanel::stopWaiting()
{
    plat::NotificationCenter::defaultCenter().removeObserver(mFinishedObserver);
    mFinishedObserver = 0;
    if (mQuitReplyTimer) {
        mQuitReplyTimer->stop();
        mQuitReplyTimer->deleteLater();
        mQuitReplyTimer = nullptr;
    }
    if (mTaskCheckTimer) {
        mTaskCheckTimer->stop();
        mTaskCheckTimer->deleteLater();
        mTaskCheckTimer = nullptr;
    }
}

void QVActivityPanel::activityCanceled()
{
    if (!mQuitReplyTimer || activeTaskCount() > 0)
        return;
    stopWaiting();
    if (QVLibraryDocuments *documents = QVLibraryDocuments::shared())
        documents->replyToApplicationShouldTerminate(true);
}

void QVActivityPanel::quitDespiteActiveTasks()
{
    stopWaiting();
    if (QVLibraryDocuments *documents = QVLibraryDocuments::shared())
        documents->replyToApplicationShouldTerminate(true);
}
