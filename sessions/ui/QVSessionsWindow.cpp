// The sessions window and its commands: adding, editing and removing sessions, running them,
// timed recordings, sharing and the calendar mirror. Its table and menus are collaborators.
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
#include <QMessageBox>
#include <QTableWidget>

#include <algorithm>

// ---- window

QMainWindow *QVSessionsController::window()
{
    // The window is made on the first call and reused afterwards.
    if (mWindow)
        return mWindow;
    auto *w = new QMainWindow(nullptr);
    w->setObjectName(QStringLiteral("Sessions"));
    w->setWindowTitle(QObject::tr("Sessions"));
    mTable.build(w);
    w->resize(640, 320);
    // Set after the table is built but before reloadTable(), because the table's reload does
    // nothing while mWindow is null. It also lets a nested call to window() find this window
    // instead of making a second one.
    mWindow = w;
    mToolbarController = new QVToolbarController(w, this, mDefaults, w);
    mToolbarController->awakeFromNib();
    mMenus.build(w);
    // A child of the window, so it is deleted along with it; callers that need the panel call
    // window() first.
    mTimedRecordingController = new QVTimedRecordingController(w);
    reloadTable();
    return w;
}

void QVSessionsController::validateToolbar()
{
    // Reached from table reloads too, which may happen before the toolbar exists.
    if (mToolbarController)
        mToolbarController->validateVisibleItems();
}

// Selecting a single failed session shows its stored error. Several selected sessions, or one with
// another status, only refresh the toolbar.
void QVSessionsController::tableViewSelectionDidChange()
{
    validateToolbar();
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1 || selected.front()->status() != QVSession::Failed)
        return;
    // Copied before clearError(), since the alert text is built from it afterwards.
    const plat::Error error = selected.front()->error();
    selected.front()->clearError();
    // An error without a description of its own is shown by its numeric code.
    const QString text = error.localizedDescription().isEmpty()
        ? QStringLiteral("%1 %2").arg(QObject::tr("Unexpected error: ")).arg(error.code)
        : error.localizedDescription();
    showAlert(QStringLiteral("sessionErrorAlert"), text, QString());
    reloadTable();
}

// Returns while the alert is still on screen: open() does not wait for an answer, and the box
// deletes itself when closed. Calling window() for the parent makes the window if there is none.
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
    // One editor serves adding, cloning and editing. The end handlers therefore fetch the result
    // from its session() rather than getting it passed in.
    if (!mSessionEditorController)
        mSessionEditorController = std::make_unique<QVSessionEditorController>();
    return mSessionEditorController.get();
}

void QVSessionsController::beginEditorSheet(const QVSession::Ptr &session, std::function<void(int)> didEnd)
{
    sessionEditorController()->editSession(session, window(), std::move(didEnd));
}

// Lists a placeholder at once, so that the new row is visible behind the sheet.
// newSessionSheetDidEnd() then swaps it for the edited session or, on cancel, takes it out again.
void QVSessionsController::addSession()
{
    // The default-session provider may be unset or return null, in which case a blank session is
    // created. A default is copied, so editing does not touch the default itself.
    QVSession::Ptr base = mDefaultSession ? mDefaultSession() : nullptr;
    QVSession::Ptr placeholder = base ? base->copy() : QVSession::create();
    if (!placeholder)
        return;
    mSessions.push_back(placeholder);
    reloadTable();
    selectSessions({placeholder});
    beginEditorSheet(placeholder, [this, placeholder](int code) { newSessionSheetDidEnd(code, placeholder); });
}

// Works like addSession() but starts from a copy of the one selected session; any other number
// selected does nothing.
void QVSessionsController::cloneSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1)
        return;
    QVSession::Ptr placeholder = selected.front()->copy();
    if (!placeholder)
        return;
    // The copy needs an ID of its own, because editSessionSheetDidEnd() replaces sessions by ID
    // and would drop both holders of a shared one.
    placeholder->setSessionID(nextSessionID());
    mSessions.push_back(placeholder);
    reloadTable();
    selectSessions({placeholder});
    beginEditorSheet(placeholder, [this, placeholder](int code) { newSessionSheetDidEnd(code, placeholder); });
}

// Ends both adding and cloning. The placeholder is matched by pointer, and the lambda's copy of
// that pointer keeps it alive until the sheet ends.
void QVSessionsController::newSessionSheetDidEnd(int code, const QVSession::Ptr &placeholder)
{
    if (code == 1) {
        QVSession::Ptr edited = sessionEditorController()->session();
        if (edited) {
            // editSession() accepts only idle sessions, so the new one starts out as Idle.
            edited->setStatus(QVSession::Idle);
            mSessions.push_back(edited);
            // Compares pointers, so the editor's session must be a separate object from the
            // placeholder; were they the same, both entries would go.
            mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), placeholder), mSessions.end());
            // Given before the calendar event and the save, so both work with the final ID.
            edited->setSessionID(nextSessionID());
            if (mDefaults.boolValue(QStringLiteral("showScheduleInICal"))) {
                if (!edited->eventID().isEmpty())
                    miCalCommands.removeEventWithUID(edited->eventID());
                if (edited->startDate().isValid())
                    miCalCommands.addEventWithSession(*edited);
            }
            saveSession(edited);
            reloadTable();
            // Comes after the reload because selectSessions() takes list positions as row numbers.
            selectSessions({edited});
        }
    } else {
        mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), placeholder), mSessions.end());
    }
    // Needed on cancel, where the placeholder has left the list but its row is still in the table.
    reloadTable();
    updateDockMenuSessionsItem();
    updateSessionTimers();
    validateToolbar();
}

// Only a single idle session can be edited; a double click on a waiting or recording one does
// nothing.
void QVSessionsController::editSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (selected.size() != 1 || selected.front()->status() != QVSession::Idle)
        return;
    // Cancelled before the sheet opens, so the timer does not act on the session while it is being
    // edited. editSessionSheetDidEnd() calls updateSessionTimers() on both OK and Cancel.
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
            // Replaces by ID rather than by pointer, since the editor may hand back a different
            // object. The edited session moves to the end of mSessions: A, B, C with A edited
            // becomes B, C, A.
            mSessions.erase(std::remove_if(mSessions.begin(), mSessions.end(),
                                           [id](const QVSession::Ptr &s) { return s->sessionID() == id; }),
                            mSessions.end());
            mSessions.push_back(edited);
            if (mDefaults.boolValue(QStringLiteral("showScheduleInICal"))) {
                // The old event goes first, so that a moved start does not leave two events. A
                // session whose start was removed gets no new one.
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
    // Runs after a cancel as well, because editSession() has already cancelled the timer.
    updateSessionTimers();
    updateDockMenuSessionsItem();
    validateToolbar();
}

void QVSessionsController::removeSession()
{
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    // The Delete key reaches here without the menu's validation: the same rule holds.
    if (!QVSessionsMenus::canRemove(selected))
        return;
    // The selected vector holds its own pointers, so the sessions outlive their removal from
    // mSessions, and the erase below can still compare against them.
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
    // Walks a copy of the selection, so a table reload or selection change during the loop does
    // not disturb it. Pausing and muting work the same way.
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
    // The menu action carries the session's address as a number. It is only compared with the
    // listed sessions, so an action whose session is gone, or one without data, starts nothing.
    const quintptr key = sender ? sender->data().value<quintptr>() : 0;
    for (const QVSession::Ptr &s : mSessions) {
        if (key && quintptr(s.get()) == key) {
            runSessionNow(s);
            // Leaves at once, because the run may change the list being walked.
            return;
        }
    }
}

// ---- timed recording

void QVSessionsController::timedRecording()
{
    // Makes the window if needed, and with it the panel used on the next line.
    window();
    // The name is emptied for each recording, while the panel's times and its custom name switch
    // stay as last used.
    mTimedRecordingController->setCustomName(QString());
    mTimedRecordingController->beginSheetForWindow(mWindow, [this](int code) { timedRecordingPanelDidEnd(code); });
}

void QVSessionsController::timedRecordingPanelDidEnd(int code)
{
    // The recording applies to whatever single session is selected when the panel ends, not when
    // it opened.
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    if (code != 1 || selected.size() != 1)
        return;
    const QVSession::Ptr session = selected.front();
    QDateTime start = mTimedRecordingController->startDate();
    QDateTime end = mTimedRecordingController->endDate();
    // Half a time range is not used: if either date is invalid, both are cleared and the recording
    // counts as untimed.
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
    // Set before the recorder is started or prepared below, so that the controller is already in
    // place as delegate by then.
    recorder->setDelegate(this);
    // Taken before the move, which leaves recorder empty; mSessionRecorders owns the object from
    // here on.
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
    // True for an existing path that is not an executable regular file. Directories pass although
    // they usually carry the execute bit, which is why isFile() is tested as well. An empty or
    // missing path gives false.
    if (path.isEmpty())
        return false;
    QString expanded = path;
    // Only the user's own home is expanded: "~/a.txt" becomes the home path plus "/a.txt", since
    // mid(1) keeps the slash, while "~other/a.txt" stays as written.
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
    // The chosen path is read here, while the panel still exists, as it deletes itself on closing.
    // value(0) gives an empty string when no file was chosen, and sharePanelDidEnd() ignores that.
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

// Returns 0 on success. On failure it shows an alert with the file's name and the error's
// description as details, then returns kWriteErr.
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
    // The table and the dock menu are refreshed once after the loop, not per session.
    for (const QVSession::Ptr &s : selectedSessions())
        unscheduleSession(s);
    reloadTable();
    updateDockMenuSessionsItem();
}

void QVSessionsController::addAllSessionsToCalendar()
{
    for (const QVSession::Ptr &s : mSessions) {
        // Sessions without a valid start have nothing to put in a calendar.
        if (s->startDate().isValid())
            miCalCommands.addEventWithSession(*s);
    }
}

void QVSessionsController::showScheduleInICalChanged(bool on)
{
    // Turning the option on adds the scheduled sessions; turning it off removes the calendar as a
    // whole instead of event by event, and only if it exists.
    if (on)
        addAllSessionsToCalendar();
    else if (QViCalCommands::sessionsCalendarExists())
        miCalCommands.removeQuavixCalendar();
}
