// The sessions window: its table, menus and commands, sharing, timed recordings, the "Record
// Session Now" menu and the calendar mirror.
#include "QVSessionsController.h"

#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVSessionFile.h"
#include "QVTimedRecordingController.h"
#include "QVToolbarController.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTableWidget>

#include <algorithm>
#include <set>

namespace {

QString statusText(uint32_t status)
{
    switch (status) {
    case QVSession::Waiting: return QObject::tr("Waiting");
    case QVSession::Recording: return QObject::tr("Recording");
    case QVSession::Stopping: return QObject::tr("Stopping");
    case QVSession::Failed: return QObject::tr("Error");
    default: return QString();
    }
}

bool isActive(const QVSession::Ptr &s)
{
    return s->status() == QVSession::Recording || s->status() == QVSession::Waiting;
}

struct Selection {
    std::vector<QVSession::Ptr> sessions;
    bool allIdle() const
    {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto &s) { return s->status() == QVSession::Idle; });
    }
    bool allActive() const { return std::all_of(sessions.begin(), sessions.end(), isActive); }
    QVSession::Ptr last() const { return sessions.empty() ? nullptr : sessions.back(); }
    size_t count() const { return sessions.size(); }
};

} // namespace

// ---- window

QMainWindow *QVSessionsController::window()
{
    if (mWindow)
        return mWindow;
    auto *w = new QMainWindow(nullptr);
    w->setObjectName(QStringLiteral("Sessions"));
    w->setWindowTitle(QObject::tr("Sessions"));
    mTableView = new QTableWidget(w);
    mTableView->setObjectName(QStringLiteral("mTableView"));
    mTableView->setColumnCount(4);
    mTableView->setHorizontalHeaderLabels(
        {QObject::tr("Session"), QObject::tr("Start"), QObject::tr("Duration"), QObject::tr("Status")});
    mTableView->horizontalHeader()->setStretchLastSection(true);
    mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    w->setCentralWidget(mTableView);
    QObject::connect(mTableView, &QTableWidget::cellDoubleClicked, w, [this] { editSession(); });
    QObject::connect(mTableView->selectionModel(), &QItemSelectionModel::selectionChanged, w,
                     [this] { tableViewSelectionDidChange(); });
    w->resize(640, 320);
    mWindow = w;
    mToolbarController = new QVToolbarController(w, this, mDefaults, w);
    mToolbarController->awakeFromNib();
    buildMenus();
    mTimedRecordingController = new QVTimedRecordingController(w);
    reloadTable();
    return w;
}

void QVSessionsController::buildMenus()
{
    QMenu *session = mWindow->menuBar()->addMenu(QObject::tr("Session"));
    session->setObjectName(QStringLiteral("sessionMenu"));
    auto add = [&](QMenu *menu, const QString &title, const char *name, std::function<void()> fn,
                   const QKeySequence &key = {}) {
        QAction *a = menu->addAction(title);
        a->setObjectName(QLatin1String(name));
        a->setShortcut(key);
        QObject::connect(a, &QAction::triggered, mWindow, [fn] { fn(); });
        return a;
    };
    add(session, QObject::tr("New Session"), "addSession", [this] { addSession(); }, QKeySequence(Qt::CTRL | Qt::Key_N));
    add(session, QObject::tr("Clone Session"), "cloneSession", [this] { cloneSession(); });
    add(session, QObject::tr("Edit Session..."), "editSession", [this] { editSession(); }, QKeySequence(Qt::CTRL | Qt::Key_E));
    add(session, QObject::tr("Delete Session"), "removeSession", [this] { removeSession(); }, QKeySequence(Qt::Key_Delete));
    session->addSeparator();
    add(session, QObject::tr("Start"), "runSession", [this] { runSession(); });
    add(session, QObject::tr("Stop"), "stopSession", [this] { stopSession(); });
    add(session, QObject::tr("Pause"), "pauseSession", [this] { pauseSession(); });
    add(session, QObject::tr("Mute"), "muteSession", [this] { muteSession(); });
    session->addSeparator();
    add(session, QObject::tr("Share Session..."), "shareSession", [this] { shareSession(); });
    add(session, QObject::tr("Timed Recording..."), "timedRecording", [this] { timedRecording(); });
    QObject::connect(session, &QMenu::aboutToShow, session, [this, session] {
        for (QAction *a : session->actions()) {
            if (!a->isSeparator())
                a->setEnabled(validateMenuItem(a));
        }
    });

    QMenu *view = mWindow->menuBar()->addMenu(QObject::tr("View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    QAction *toggle = view->addAction(QObject::tr("Hide Toolbar"));
    toggle->setObjectName(QStringLiteral("toggleToolbarShown"));
    toggle->setData(300);
    QObject::connect(toggle, &QAction::triggered, mWindow, [this, toggle] { mToolbarController->toggleToolbarShown(toggle); });
    QAction *customize = view->addAction(QObject::tr("Customize Toolbar..."));
    customize->setObjectName(QStringLiteral("runToolbarCustomizationPalette"));
    customize->setData(301);
    QObject::connect(customize, &QAction::triggered, mWindow, [this] { mToolbarController->runToolbarCustomizationPalette(); });
    QObject::connect(view, &QMenu::aboutToShow, view, [this, view] {
        for (QAction *a : view->actions())
            a->setEnabled(mToolbarController->validateMenuItem(a));
    });
}

namespace {

// The texts of a session's row: description, next start, duration, status.
QStringList rowCells(const QVSession &s)
{
    const QDateTime start = s.startDate();
    const double seconds = s.duration();
    return {s.sessionDescription(), start.isValid() ? QLocale().toString(start, QLocale::ShortFormat) : QString(),
            seconds > 0 ? QStringLiteral("%1:%2").arg(int(seconds) / 60).arg(int(seconds) % 60, 2, 10, QChar(u'0'))
                        : QString(),
            statusText(s.status())};
}

} // namespace

void QVSessionsController::reloadTable()
{
    if (!mWindow || !mTableView)
        return;
    // Rows are rebuilt: keep the selected sessions selected.
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    const QSignalBlocker block(mTableView->selectionModel());
    mTableView->setRowCount(int(mSessions.size()));
    for (int row = 0; row < int(mSessions.size()); ++row) {
        const QStringList cells = rowCells(*mSessions[size_t(row)]);
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            item->setData(Qt::UserRole, QVariant::fromValue(quintptr(mSessions[size_t(row)].get())));
            mTableView->setItem(row, c, item);
        }
    }
    // A session changes under its row while it runs (its recorder starts, stops, fails), and
    // the commands' enabling follows its status.
    mRowObserver = std::make_unique<QObject>();
    for (const QVSession::Ptr &s : mSessions) {
        QVSession *session = s.get();
        QObject::connect(session, &QVSession::valueChanged, mRowObserver.get(), [this, session] { reloadRow(session); });
    }
    mTableView->clearSelection();
    for (int row = 0; row < int(mSessions.size()); ++row) {
        if (std::find(selected.begin(), selected.end(), mSessions[size_t(row)]) != selected.end())
            mTableView->selectionModel()->select(mTableView->model()->index(row, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    validateToolbar();
}

void QVSessionsController::reloadRow(const QVSession *session)
{
    if (!mWindow || !mTableView)
        return;
    for (int row = 0; row < mTableView->rowCount(); ++row) {
        const QTableWidgetItem *first = mTableView->item(row, 0);
        if (!first || first->data(Qt::UserRole).value<quintptr>() != quintptr(session))
            continue;
        const QStringList cells = rowCells(*session);
        for (int c = 0; c < cells.size(); ++c) {
            if (QTableWidgetItem *item = mTableView->item(row, c); item && item->text() != cells[c])
                item->setText(cells[c]);
        }
        validateToolbar();
        return;
    }
}

std::vector<QVSession::Ptr> QVSessionsController::selectedSessions() const
{
    std::vector<QVSession::Ptr> selected;
    if (!mTableView)
        return selected;
    std::set<int> rows;
    for (const QModelIndex &index : mTableView->selectionModel()->selectedRows())
        rows.insert(index.row());
    for (int row : rows) {
        const QTableWidgetItem *item = mTableView->item(row, 0);
        const quintptr key = item ? item->data(Qt::UserRole).value<quintptr>() : 0;
        for (const QVSession::Ptr &s : mSessions) {
            if (quintptr(s.get()) == key) {
                selected.push_back(s);
                break;
            }
        }
    }
    return selected;
}

void QVSessionsController::selectSessions(const std::vector<QVSession::Ptr> &sessions)
{
    window();
    // One change, so that a passing single selection shows nothing.
    QItemSelection selection;
    for (int row = 0; row < int(mSessions.size()); ++row) {
        if (std::find(sessions.begin(), sessions.end(), mSessions[size_t(row)]) != sessions.end()) {
            const QModelIndex index = mTableView->model()->index(row, 0);
            selection.select(index, index);
        }
    }
    mTableView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void QVSessionsController::validateToolbar()
{
    if (mToolbarController)
        mToolbarController->validateVisibleItems();
}

// ---- enabling

bool QVSessionsController::validateMenuItem(const QAction *item) const
{
    const Selection sel{selectedSessions()};
    const QString action = item->objectName();
    if (action == QLatin1String("removeSession"))
        return sel.count() > 0 && sel.allIdle();
    if (action == QLatin1String("runSession"))
        return sel.count() > 0 && sel.allIdle() && !sel.last()->startDate().isValid();
    if (action == QLatin1String("pauseSession") || action == QLatin1String("stopSession")
        || action == QLatin1String("muteSession"))
        return sel.count() > 0 && sel.allActive();
    return true;
}

bool QVSessionsController::validateToolbarItem(const QString &identifier) const
{
    const Selection sel{selectedSessions()};
    if (identifier == QLatin1String("remove_session"))
        return sel.count() > 0 && sel.allIdle();
    if (identifier == QLatin1String("run_session"))
        return sel.count() > 0 && sel.allIdle() && !sel.last()->startDate().isValid();
    if (identifier == QLatin1String("stop_session"))
        return sel.count() > 0 && sel.allActive();
    if (sel.count() > 1)
        return false;
    const bool one = sel.count() == 1;
    const bool idle = one && sel.last()->status() == QVSession::Idle;
    const bool dated = one && sel.last()->startDate().isValid();
    if (identifier == QLatin1String("edit_session") || identifier == QLatin1String("start_session"))
        return idle;
    if (identifier == QLatin1String("schedule_session") || identifier == QLatin1String("timed_recording"))
        return idle && !dated;
    if (identifier == QLatin1String("unschedule_session"))
        return idle && dated;
    if (identifier == QLatin1String("clone_session") || identifier == QLatin1String("share_session"))
        return one;
    return true;
}

void QVSessionsController::tableViewSelectionDidChange()
{
    validateToolbar();
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1 || selected.front()->status() != QVSession::Failed)
        return;
    const plat::Error error = selected.front()->error();
    selected.front()->clearError();
    const QString text = error.localizedDescription().isEmpty()
        ? QStringLiteral("%1 %2").arg(QObject::tr("Unexpected error: ")).arg(error.code)
        : error.localizedDescription();
    showAlert(QStringLiteral("sessionErrorAlert"), text, QString());
    reloadTable();
}

void QVSessionsController::showAlert(const QString &name, const QString &text, const QString &informative)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::Ok, window());
    alert->setObjectName(name);
    alert->setInformativeText(informative);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    mAlert = alert;
    alert->open();
}

// ---- adding, editing, removing

QVSessionEditorController *QVSessionsController::sessionEditorController()
{
    if (!mSessionEditorController)
        mSessionEditorController = std::make_unique<QVSessionEditorController>();
    return mSessionEditorController.get();
}

void QVSessionsController::beginEditorSheet(const QVSession::Ptr &session, std::function<void(int)> didEnd)
{
    sessionEditorController()->editSession(session, window(), std::move(didEnd));
}

void QVSessionsController::addSession()
{
    QVSession::Ptr base = mDefaultSession ? mDefaultSession() : nullptr;
    QVSession::Ptr placeholder = base ? base->copy() : QVSession::create();
    if (!placeholder)
        return;
    mSessions.push_back(placeholder);
    reloadTable();
    selectSessions({placeholder});
    beginEditorSheet(placeholder, [this, placeholder](int code) { newSessionSheetDidEnd(code, placeholder); });
}

void QVSessionsController::cloneSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1)
        return;
    QVSession::Ptr placeholder = selected.front()->copy();
    if (!placeholder)
        return;
    placeholder->setSessionID(nextSessionID());
    mSessions.push_back(placeholder);
    reloadTable();
    selectSessions({placeholder});
    beginEditorSheet(placeholder, [this, placeholder](int code) { newSessionSheetDidEnd(code, placeholder); });
}

void QVSessionsController::newSessionSheetDidEnd(int code, const QVSession::Ptr &placeholder)
{
    if (code == 1) {
        QVSession::Ptr edited = sessionEditorController()->session();
        if (edited) {
            edited->setStatus(QVSession::Idle);
            mSessions.push_back(edited);
            mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), placeholder), mSessions.end());
            edited->setSessionID(nextSessionID());
            if (mDefaults.boolValue(QStringLiteral("showScheduleInICal"))) {
                if (!edited->eventID().isEmpty())
                    miCalCommands.removeEventWithUID(edited->eventID());
                if (edited->startDate().isValid())
                    miCalCommands.addEventWithSession(*edited);
            }
            saveSession(edited);
            reloadTable();
            selectSessions({edited});
        }
    } else {
        mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), placeholder), mSessions.end());
    }
    reloadTable();
    updateDockMenuSessionsItem();
    updateSessionTimers();
    validateToolbar();
}

void QVSessionsController::editSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1 || selected.front()->status() != QVSession::Idle)
        return;
    cancelSessionTimer(selected.front());
    beginEditorSheet(selected.front(), [this](int code) { editSessionSheetDidEnd(code); });
}

void QVSessionsController::editSessionSheetDidEnd(int code)
{
    if (code == 1) {
        QVSession::Ptr edited = sessionEditorController()->session();
        if (edited) {
            edited->setStatus(QVSession::Idle);
            const uint32_t id = edited->sessionID();
            mSessions.erase(std::remove_if(mSessions.begin(), mSessions.end(),
                                           [id](const QVSession::Ptr &s) { return s->sessionID() == id; }),
                            mSessions.end());
            mSessions.push_back(edited);
            if (mDefaults.boolValue(QStringLiteral("showScheduleInICal"))) {
                if (!edited->eventID().isEmpty())
                    miCalCommands.removeEventWithUID(edited->eventID());
                if (edited->startDate().isValid())
                    miCalCommands.addEventWithSession(*edited);
            }
            saveSession(edited);
            reloadTable();
            selectSessions({edited});
        }
    }
    reloadTable();
    updateSessionTimers();
    updateDockMenuSessionsItem();
    validateToolbar();
}

void QVSessionsController::removeSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    // The Delete key reaches here without the menu's validation: the same rule holds.
    if (selected.empty() || !Selection{selected}.allIdle())
        return;
    for (const QVSession::Ptr &s : selected)
        deleteSession(s);
    mSessions.erase(std::remove_if(mSessions.begin(), mSessions.end(),
                                   [&](const QVSession::Ptr &s) {
                                       return std::find(selected.begin(), selected.end(), s) != selected.end();
                                   }),
                    mSessions.end());
    reloadTable();
    updateDockMenuSessionsItem();
    updateSessionTimers();
}

// ---- running

void QVSessionsController::runSession()
{
    runSessionsNow(selectedSessions());
}

void QVSessionsController::stopSession()
{
    for (const QVSession::Ptr &s : selectedSessions())
        stopSessionNow(s);
}

void QVSessionsController::pauseSession()
{
    for (const QVSession::Ptr &s : selectedSessions())
        pauseSessionNow(s);
}

void QVSessionsController::muteSession()
{
    for (const QVSession::Ptr &s : selectedSessions())
        muteSessionNow(s);
}

void QVSessionsController::recordSessionNow(QAction *sender)
{
    const quintptr key = sender ? sender->data().value<quintptr>() : 0;
    for (const QVSession::Ptr &s : mSessions) {
        if (key && quintptr(s.get()) == key) {
            runSessionNow(s);
            return;
        }
    }
}

// ---- timed recording

void QVSessionsController::timedRecording()
{
    window();
    mTimedRecordingController->setCustomName(QString());
    mTimedRecordingController->beginSheetForWindow(mWindow, [this](int code) { timedRecordingPanelDidEnd(code); });
}

void QVSessionsController::timedRecordingPanelDidEnd(int code)
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (code != 1 || selected.size() != 1)
        return;
    const QVSession::Ptr session = selected.front();
    QDateTime start = mTimedRecordingController->startDate();
    QDateTime end = mTimedRecordingController->endDate();
    if (!start.isValid() || !end.isValid())
        start = end = QDateTime();
    const QString name = mTimedRecordingController->customName();
    if (!name.isEmpty()) {
        // In memory only: the session file keeps the saved naming.
        session->setFileSuffixType(QStringLiteral("INCREMENT"));
        session->setIncludeAppName(false);
        session->setSpecifyFileName(false);
        session->setPrefix(name);
    }
    std::unique_ptr<QVSessionRecorder> recorder = QVSessionRecorder::create(session, start, end, true, false);
    if (!recorder)
        return;
    recorder->launchSourceApps(this);
    recorder->setDelegate(this);
    QVSessionRecorder *raw = recorder.get();
    mSessionRecorders.push_back(std::move(recorder));
    if (!start.isValid() && session->status() == QVSession::Idle) {
        // A failed start stores its error in the session.
        raw->startRecording();
    } else if (start.isValid()) {
        session->setStatus(QVSession::Waiting);
        // The start then only starts the sources: nothing played at the time is lost.
        raw->prepareInput();
    }
    reloadTable();
}

// ---- sharing

bool QVSessionsController::procIsSafe(const QString &path)
{
    if (path.isEmpty())
        return false;
    QString expanded = path;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    const QFileInfo info(expanded);
    if (!info.exists())
        return false;
    return !(info.isFile() && info.isExecutable());
}

void QVSessionsController::shareSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1 || !selected.front())
        return;
    auto *panel = new QFileDialog(window());
    panel->setObjectName(QStringLiteral("sharePanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setNameFilter(QObject::tr("Shared sessions (*.qvxp)"));
    panel->setDefaultSuffix(QVSessionFile::kPackagedSessionExtension);
    panel->selectFile(selected.front()->sessionDescription() + u'.' + QVSessionFile::kPackagedSessionExtension);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    QObject::connect(panel, &QFileDialog::finished, panel, [this, panel](int result) {
        const QStringList files = panel->selectedFiles();
        sharePanelDidEnd(result == QDialog::Accepted ? 1 : 0, files.value(0));
    });
    mSharePanel = panel;
    panel->open();
}

void QVSessionsController::sharePanelDidEnd(int code, const QString &path)
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (code != 1 || selected.empty() || path.isEmpty())
        return;
    const std::shared_ptr<QVPackagedSession> packaged = QVPackagedSession::initWithSession(*selected.back());
    if (packaged)
        savePackagedSession(*packaged, path);
}

OSStatus QVSessionsController::savePackagedSession(const QVPackagedSession &session, const QString &path)
{
    plat::Error error;
    if (QVSessionFile::writeSession(session, path, QVSessionFile::kPackagedSessionFileType, &error))
        return 0;
    showAlert(QStringLiteral("shareFailedAlert"),
              QObject::tr("The session could not be shared as \"%1\".").arg(QFileInfo(path).fileName()),
              error.localizedDescription());
    return kWriteErr;
}

// ---- calendar

void QVSessionsController::scheduleSelectedSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1)
        return;
    scheduleSession(selected.front());
    reloadTable();
    updateDockMenuSessionsItem();
}

void QVSessionsController::unscheduleSelectedSessions()
{
    for (const QVSession::Ptr &s : selectedSessions())
        unscheduleSession(s);
    reloadTable();
    updateDockMenuSessionsItem();
}

void QVSessionsController::addAllSessionsToCalendar()
{
    for (const QVSession::Ptr &s : mSessions) {
        if (s->startDate().isValid())
            miCalCommands.addEventWithSession(*s);
    }
}

void QVSessionsController::showScheduleInICalChanged(bool on)
{
    if (on)
        addAllSessionsToCalendar();
    else if (QViCalCommands::sessionsCalendarExists())
        miCalCommands.removeQuavixCalendar();
}

// ---- "Record Session Now"

QAction *QVSessionsController::dockMenuSessionsItem()
{
    dockMenu();
    return mDockMenuSessionsItem;
}

QMenu *QVSessionsController::dockMenu()
{
    if (!mDockMenu) {
        mDockMenu = new QMenu();
        mDockMenu->setObjectName(QStringLiteral("dockMenu"));
        mDockMenuSessionsItem = mDockMenu->addAction(QObject::tr("Record Session Now"));
        mDockMenuSessionsItem->setObjectName(QStringLiteral("mDockMenuSessionsItem"));
        updateDockMenuSessionsItem();
    }
    return mDockMenu;
}

void QVSessionsController::updateDockMenuSessionsItem()
{
    if (!mDockMenuSessionsItem)
        return;
    auto *menu = new QMenu(mDockMenu);
    for (const QVSession::Ptr &s : mSessions) {
        if (s->scheduledDate().isValid() || s->status() != QVSession::Idle)
            continue;
        QAction *item = menu->addAction(s->sessionDescription());
        item->setData(QVariant::fromValue(quintptr(s.get())));
        QObject::connect(item, &QAction::triggered, menu, [this, item] { recordSessionNow(item); });
    }
    QMenu *old = mDockMenuSessionsItem->menu();
    mDockMenuSessionsItem->setMenu(menu);
    mDockMenuSessionsItem->setEnabled(!menu->isEmpty());
    if (old)
        old->deleteLater();
}
