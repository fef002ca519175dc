/*
 * Ties the application's parts together: creates the recorder window, builds the main menu, opens
 * documents and decides whether the process may end. awakeFromNib() wires the document and
 * preferences controllers and loads the hot key; finishedLaunching() then shows the windows and
 * leaves slower work to the event loop. Menu items carry their command in the object name, which
 * validation reads back to enable them. A quit that has to wait for recordings is taken up again
 * by a notification. Device notices are queued to this object's thread before they are posted.
 */
#include "QVMainController.h"

#include "AudioHardware.h"
#include "FourCC.h"
#include "LocalizedString.h"
#include "OVLAudioUnits.h"
#include "OVLLibrary.h"
#include "PropertyList.h"
#include "QVApplication.h"
#include "QVAudioHardwareForwarder.h"
#include "QVController.h"
#include "QVGlobalHotKey.h"
#include "QVSessionRecorder.h"
#include "QVSessionsController.h"
#include "OVLTextViewer.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVGraphController.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {
const QString kShowWelcomeSplash = QStringLiteral("showWelcomeSplash");
// Compared with ==, so it has to be stored and read back unchanged; snappedUpdateInterval()
// returns exactly this value for very long intervals and for 0.
constexpr double kNever = 2147483647.0;

bool askStopAndQuit()
{
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QCoreApplication::translate("QVMainController", "Recording(s) in progress."));
    alert.setInformativeText(QCoreApplication::translate(
        "QVMainController", "Quavix Studio cannot quit because there are active recordings in progress."));
    QPushButton *cancel = alert.addButton(QCoreApplication::translate("QVMainController", "Cancel"), QMessageBox::RejectRole);
    QPushButton *stop = alert.addButton(QCoreApplication::translate("QVMainController", "Stop and Quit"), QMessageBox::AcceptRole);
    // Cancel is the default, so pressing Return keeps the recordings running. Only a click on the
    // stop button gives true; closing the alert in another way counts as a refusal.
    alert.setDefaultButton(cancel);
    alert.setObjectName(QStringLiteral("QVQuitAlert"));
    alert.exec();
    return alert.clickedButton() == stop;
}
} // namespace

// The recorder window as the main controller drives it.
class QVControllerRecorderWindow : public QVRecorderWindow {
public:
    QVControllerRecorderWindow(QVPreferencesController &preferences, QVLibraryWindow *library)
        : mController(&preferences, nullptr, library)
    {
    }
    bool isRecordingOrPending() const override { return mController.isRecordingOrPending(); }
    int incompleteRecordingCount() const override { return mController.incompleteRecordingCount(); }
    bool isRecording() const override { return mController.isRecording(); }
    bool isFinishing() const override { return mController.isFinishing(); }
    void start() override { mController.start(); }
    void stop() override { mController.stop(); }
    void pause() override { mController.pause(); }
    void mark() override { mController.markRecording(); }
    void mute(QAction *item) override { mController.mute(item); }
    void timedRecording() override { mController.timedRecording(); }
    void show() override { mController.show(); }
    void hide() override { mController.hide(); }
    // The controller may have no window, which counts as not visible.
    bool isWindowVisible() const override { return mController.window() && mController.window()->isVisible(); }
    QWidget *windowWidget() const override { return mController.window(); }
    // Points into this object, so whoever keeps the delegate must let go of it before the recorder
    // window is destroyed.
    QVPreferencesControllerDelegate *preferencesDelegate() override { return &mController; }
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const override { return mController.sessionRecorder(); }

private:
    QVController mController;
};

// ---- default update checker -------------------------------------------------------------------

double QVDefaultsUpdateChecker::updateCheckInterval() const
{
    return mDefaults.doubleValue(QStringLiteral("SUScheduledCheckInterval"));
}

void QVDefaultsUpdateChecker::setUpdateCheckInterval(double seconds)
{
    mDefaults.setValue(QStringLiteral("SUScheduledCheckInterval"), seconds);
}

bool QVDefaultsUpdateChecker::automaticallyChecksForUpdates() const
{
    return mDefaults.boolValue(QStringLiteral("SUEnableAutomaticChecks"));
}

void QVDefaultsUpdateChecker::setAutomaticallyChecksForUpdates(bool on)
{
    mDefaults.setValue(QStringLiteral("SUEnableAutomaticChecks"), on);
}

void QVDefaultsUpdateChecker::setSendsSystemProfile(bool on)
{
    mDefaults.setValue(QStringLiteral("SUSendProfileInfo"), on);
}

void QVDefaultsUpdateChecker::start(const std::function<bool()> &ask)
{
    // Asks only while the defaults hold no answer. The result of ask is not used: the callback is
    // expected to store the answer itself, as updaterShouldPromptForPermission() does.
    if (!mDefaults.contains(QStringLiteral("SUEnableAutomaticChecks")) && ask)
        ask();
}

// ---- creation -----------------------------------------------------------------------------------

QVMainController::QVMainController(QVDocumentController &documents, QVPreferencesController &preferences,
                                   QVSessionsController *sessions, plat::Defaults &defaults, QObject *parent)
    : QObject(parent), mPreferences(preferences), mDocuments(documents), mSessions(sessions), mDefaults(defaults),
      mUpdater(std::make_unique<QVDefaultsUpdateChecker>(defaults)), mQuitQuestion(askStopAndQuit)
{
    // The lambda reads mLibrary when it is called, so the recorder gets the library window known
    // at awakeFromNib(), not the one known at construction.
    mRecorderWindowFactory = [this] { return std::make_unique<QVControllerRecorderWindow>(mPreferences, mLibrary); };
    mCatalogueLauncher = [] { OVLAudioUnits::finishLaunching(); };
    registerCoreAudioCallbacks();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QVMainController::onQuit);
}

QVMainController::~QVMainController()
{
    // The listeners hold this pointer as their client data, so they are removed first; a later
    // callback would reach a destroyed object.
    unregisterCoreAudioSourcesChangedCallbacks();
    // The links are cleared only where they still point here, since another controller may have
    // taken them over.
    if (mDocuments.mainController() == this)
        mDocuments.setMainController(nullptr);
    if (mPreferences.hotKeyDelegate() == this)
        mPreferences.setHotKeyDelegate(nullptr);
    // The delegate is part of a recorder window in mRecControllers. Members are destroyed after
    // this body, so the preferences give the pointer up while it is still valid.
    mPreferences.setDelegate(nullptr);
}

void QVMainController::setUpdater(std::unique_ptr<QVUpdateChecker> updater)
{
    // Null brings back the default checker, so mUpdater is used elsewhere without a null check.
    mUpdater = updater ? std::move(updater) : std::make_unique<QVDefaultsUpdateChecker>(mDefaults);
}

void QVMainController::awakeFromNib()
{
    // The wiring runs while there is no recorder, so a repeated call after one was made leaves the
    // menu and the hot key alone.
    if (mRecControllers.empty()) {
        std::unique_ptr<QVRecorderWindow> recorder = mRecorderWindowFactory ? mRecorderWindowFactory() : nullptr;
        mDocuments.setMainController(this);
        mDocuments.setEditorOpener([this](const QString &path) { return openDocumentWithContentsOfFile(path, true) != nullptr; });
        mPreferences.setHotKeyDelegate(this);
        if (recorder) {
            mPreferences.setDelegate(recorder->preferencesDelegate());
            if (std::shared_ptr<QVSessionRecorder> r = recorder->sessionRecorder()) {
                mPreferences.setSessionRecorder(r);
                mPreferences.setSession(r->session());
            }
            mRecControllers.push_back(std::move(recorder));
        }
        // Comes after the recorder is stored, because the menu is also attached to the recorder's
        // window as its context menu.
        buildMainMenu();
        loadKeyCombo();
    }
    // The subscription has a flag of its own, so it is made once even if the block above runs
    // again.
    if (!mSubscribed) {
        mSubscribed = true;
        auto &center = plat::NotificationCenter::defaultCenter();
        mTryAgainObserver = plat::ObserverGuard(
            center, center.addObserver(kQVApplicationTryToQuitAgain, nullptr, [this](const plat::Notification &) { tryToQuitAgain(); }));
    }
    mUpdater->start([this] { return updaterShouldPromptForPermission(); });
    // Follows start(), which may just have written an interval through the permission callback.
    // Whatever is stored by then is replaced by one of the four intervals that
    // snappedUpdateInterval() knows.
    mUpdater->setUpdateCheckInterval(snappedUpdateInterval(mUpdater->updateCheckInterval()));
}

void QVMainController::finishedLaunching()
{
    if (mLaunched)
        return;
    mLaunched = true;
    // Checks switched on with an interval of kNever mean one background check per launch. It is
    // made a second later from the event loop, so it does not hold up the windows below.
    if (mUpdater->automaticallyChecksForUpdates() && mUpdater->updateCheckInterval() == kNever)
        QTimer::singleShot(1000, this, &QVMainController::performVersionCheckBackground);
    for (const auto &r : mRecControllers)
        r->show();
    // The plug-in catalogue reads its cache and looks at every plug-in folder: the windows go up
    // first, the effects menus fill when it is ready.
    if (mCatalogueLauncher)
        QTimer::singleShot(0, this, [this] { mCatalogueLauncher(); });
    plat::NotificationCenter::defaultCenter().post(kQVApplicationDidFinishLaunching);
    // Shown after the windows that open at launch (the recorder's, the library's) so that it lies
    // on top; it keeps nothing waiting, so a file named at the first launch opens at once.
    if (!mDefaults.contains(kShowWelcomeSplash) || mDefaults.boolValue(kShowWelcomeSplash)) {
        // Cleared before the window is shown, so the next launch skips it unless the setting is
        // turned on again. A missing setting counts as on.
        mDefaults.setValue(kShowWelcomeSplash, false);
        showWelcomeWindow();
    }
}

// ---- quit ------------------------------------------------------------------------------------------

bool QVMainController::recordingOrPending() const
{
    const QVRecorderWindow *r = recorderWindow();
    // A recording that has stopped but is not complete still counts, so quitting waits for it.
    return r && (r->isRecordingOrPending() || r->incompleteRecordingCount() != 0);
}

QVTerminateReply QVMainController::applicationShouldTerminate() { return decideQuit(true); }

// Differs from applicationShouldTerminate() only in skipping the question, so it answers Now or
// Later but not Cancel.
QVTerminateReply QVMainController::applicationMustTerminate() { return decideQuit(false); }

QVTerminateReply QVMainController::decideQuit(bool ask)
{
    // The busy state is read afresh at each use, because stopping may change it. Idle at the start
    // gives Now; otherwise the recorder and the sessions are told to stop, and a second look
    // chooses between Now, when that was immediate, and Later.
    const auto sessionsBusy = [this] { return mSessions && mSessions->isRecordingOrPending(); };
    if (!recordingOrPending() && !sessionsBusy()) {
        if (mSetTerminating)
            mSetTerminating();
        return QVTerminateReply::Now;
    }
    // When asking is required, a missing question counts as a refusal, so no recording is stopped
    // without a yes.
    if (ask && (!mQuitQuestion || !mQuitQuestion()))
        return QVTerminateReply::Cancel;
    if (recordingOrPending())
        recorderWindow()->stop();
    if (sessionsBusy())
        mSessions->stopRecordingsAndQuit();
    if (mSetTerminating)
        mSetTerminating();
    if (!recordingOrPending() && !sessionsBusy())
        return QVTerminateReply::Now;
    // Set only along with the answer Later. tryToQuitAgain() does nothing without it, so a
    // recording that ends in ordinary use does not close the application.
    mTerminating = true;
    return QVTerminateReply::Later;
}

void QVMainController::tryToQuitAgain()
{
    // If the recorder and a session are both finishing, a notice sent after the first still finds
    // the other busy and returns here; a notice after the second goes on to quit.
    if (!mTerminating || recordingOrPending() || (mSessions && mSessions->isRecordingOrPending()))
        return;
    if (mQuit)
        mQuit();
}

void QVMainController::onQuit()
{
    mDefaults.setValue(QStringLiteral("FirstLaunch"), false);
    const QString version = QCoreApplication::applicationVersion();
    // An application without a version leaves the stored one as it was.
    if (!version.isEmpty())
        mDefaults.setValue(QStringLiteral("LastVersionLaunched"), version);
}

// ---- hot key ----------------------------------------------------------------------------------

bool QVMainController::hotKeyWanted(const QKeySequence &keys)
{
    // A QKeySequence can hold up to four combinations pressed in turn, and a grab can take only a
    // single one. It also makes keys[0] valid for hotKeyUpdated().
    if (keys.count() != 1)
        return false;
    const QKeyCombination combination = keys[0];
    const Qt::KeyboardModifiers m = combination.keyboardModifiers();
    // Control and Shift are both required: Control+Shift+R passes, Control+R does not.
    return (m & Qt::ControlModifier) && (m & Qt::ShiftModifier) && QVGlobalHotKey::isValid(combination);
}

void QVMainController::hotKeyUpdated(const QKeySequence &keys)
{
    // The old key goes before the new one registers. If the same keys were set again, an old
    // object destroyed afterwards would ungrab the combination that the new one had just taken. An
    // empty or unwanted sequence thus leaves no hot key at all.
    mCurrentHotKey.reset();
    if (keys.isEmpty() || !hotKeyWanted(keys))
        return;
    auto hotKey = std::make_unique<QVGlobalHotKey>(QStringLiteral("StartStopRecording"), keys[0],
                                                   [this] { startStopHotKey(); });
    // An object that could not register is dropped, so a key kept here is one that holds its grab.
    if (hotKey->registerKey())
        mCurrentHotKey = std::move(hotKey);
}

void QVMainController::startStopHotKey()
{
    if (OVLLibrary *library = OVLLibrary::sharedLibrary(); library && library->updating())
        return;
    QVRecorderWindow *r = recorderWindow();
    if (!r)
        return;
    // A pending start counts as recording, so a second press during the wait calls stop() rather
    // than start() again.
    if (r->isRecordingOrPending())
        r->stop();
    else
        r->start();
}

void QVMainController::loadKeyCombo()
{
    mPreferences.loadHotKey();
}

// ---- updates ------------------------------------------------------------------------------------

double QVMainController::snappedUpdateInterval(double seconds)
{
    // Mapped before the search: by distance 0 is closest to 86400, so "no interval" would turn
    // into a daily check.
    if (seconds == 0)
        seconds = kNever;
    // One day, one week, four weeks and never, in seconds; the closest wins. 100000 is 13600 away
    // from a day and 504800 from a week, so it becomes 86400. The strict comparison below leaves a
    // tie with the shorter interval: 345600 lies 259200 from both a day and a week and also gives
    // 86400.
    const double choices[] = {86400.0, 604800.0, 2419200.0, kNever};
    double best = choices[0];
    for (double c : choices)
        if (std::fabs(seconds - c) < std::fabs(seconds - best))
            best = c;
    return best;
}

bool QVMainController::updaterShouldPromptForPermission()
{
    // Settles the question without showing one: no system profile, checks on, and an interval of
    // kNever, which finishedLaunching() treats as one check per launch. Storing the second of
    // these is what keeps start() from asking again.
    mUpdater->setSendsSystemProfile(false);
    mUpdater->setAutomaticallyChecksForUpdates(true);
    mUpdater->setUpdateCheckInterval(kNever);
    return false;
}

void QVMainController::performVersionCheckBackground() { mUpdater->checkForUpdatesInBackground(); }
void QVMainController::performVersionCheck() { mUpdater->checkForUpdates(); }

// ---- commands -----------------------------------------------------------------------------------

void QVMainController::startRecording() { if (auto *r = recorderWindow()) r->start(); }
// Like the other recorder commands here, does nothing when there is no recorder window.
void QVMainController::stopRecording() { if (auto *r = recorderWindow()) r->stop(); }
void QVMainController::pauseRecording() { if (auto *r = recorderWindow()) r->pause(); }
void QVMainController::markRecording() { if (auto *r = recorderWindow()) r->mark(); }
void QVMainController::muteRecording(QAction *item) { if (auto *r = recorderWindow()) r->mute(item); }
void QVMainController::timedRecording() { if (auto *r = recorderWindow()) r->timedRecording(); }

void QVMainController::showController()
{
    if (auto *r = recorderWindow()) {
        if (r->isWindowVisible())
            r->hide();
        else
            r->show();
    }
}

void QVMainController::showPreferences() { mPreferences.showPreferences(); }

namespace {
void bringToFront(QWidget *window)
{
    // show() alone neither lifts a window that is already open behind others nor gives it the
    // focus, so the three calls belong together. The window must not be null.
    window->show();
    window->raise();
    window->activateWindow();
}
} // namespace

void QVMainController::showSessions()
{
    if (mSessions)
        if (QWidget *w = mSessions->window())
            bringToFront(w);
}

void QVMainController::showLibrary()
{
    if (mLibrary) {
        mLibrary->showWindow();
        return;
    }
    // Without a library window the library's folder is opened on the desktop instead; with no
    // library, or no path for it, nothing happens.
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const OVLFileRef::Ptr folder = library ? library->fileRef() : nullptr;
    if (folder && !folder->path().isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder->path()));
}

void QVMainController::showEffectsInspector()
{
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    if (inspector.window()->isVisible())
        inspector.window()->hide();
    else
        inspector.showWindow();
}

void QVMainController::addPresetToInspector(const QAction *item)
{
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    // Shown before the checks, so choosing a preset brings the inspector up even when it has no
    // graph to add effects to.
    inspector.showWindow();
    if (!item || !inspector.audioGraph())
        return;
    // The item carries its whole property-list entry. Data that is missing or of another type
    // turns into an empty list, and then no effect is added; otherwise the effects go in one by
    // one in the order of the list.
    const QVariantList effects = item->data().toMap().value(QStringLiteral("effects")).toList();
    for (const QVariant &effect : effects)
        inspector.graphController()->addAUEffectWithDict(effect.toMap());
}

// ---- the application menu -----------------------------------------------------------------------

void QVMainController::buildMainMenu()
{
    mMainMenu = std::make_unique<QMenu>(tr("Quavix Studio"));
    mMainMenu->setObjectName(QStringLiteral("mainMenu"));
    const auto submenu = [this](const QString &title, const QString &name) {
        QMenu *m = mMainMenu->addMenu(title);
        m->setObjectName(name);
        // States are refreshed as a menu opens, not whenever a recorder or document changes.
        // addDocument() puts these same QMenu objects into the document windows' menu bars, so the
        // refresh works there too.
        connect(m, &QMenu::aboutToShow, this, [this, m] { validateMenu(m); });
        return m;
    };
    const auto item = [this](QMenu *menu, const QString &title, const QString &name, auto action) {
        QAction *a = menu->addAction(title);
        // validateMenuItem() decides by this name. An item renamed here and not there falls
        // through to its last line and stays enabled.
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, action);
        return a;
    };

    QMenu *application = submenu(tr("Quavix Studio"), QStringLiteral("applicationMenu"));
    item(application, tr("About Quavix Studio"), QStringLiteral("showAboutBox"), &QVMainController::showAboutBox);
    item(application, tr("Release Notes"), QStringLiteral("showReleaseNotes"), &QVMainController::showReleaseNotes);
    item(application, tr("Acknowledgements"), QStringLiteral("showAcknowledgementsViewer"),
         &QVMainController::showAcknowledgementsViewer);
    application->addSeparator();
    item(application, tr("Preferences..."), QStringLiteral("showPreferences"), &QVMainController::showPreferences);
    application->addSeparator();
    item(application, tr("Uninstall Quavix Studio..."), QStringLiteral("uninstall"), &QVMainController::uninstall);

    // The front document's file commands; each document window has the same in its own menu.
    QMenu *file = submenu(tr("File"), QStringLiteral("fileMenu"));
    item(file, tr("Open..."), QStringLiteral("openDocument"), &QVMainController::openDocument);
    file->addSeparator();
    const auto documentItem = [this, file](const QString &title, const QString &name, void (QVAudioFileEditor::*command)()) {
        QAction *a = file->addAction(title);
        a->setObjectName(name);
        // The front document is looked up when the item is triggered, so one item serves whichever
        // document is in front at that moment; with none it does nothing. The names given below
        // end in a colon, which is how isDocumentCommand() tells them from the application's own
        // commands.
        connect(a, &QAction::triggered, this, [this, command] {
            if (QVAudioFileEditor *document = mDocuments.frontDocument())
                (document->*command)();
        });
    };
    documentItem(tr("Save"), QStringLiteral("saveDocument:"), &QVAudioFileEditor::saveCommand);
    documentItem(tr("Save As..."), QStringLiteral("saveDocumentAs:"), &QVAudioFileEditor::saveDocumentAs);
    documentItem(plat::localizedString(QStringLiteral("Export...")), QStringLiteral("export:"), &QVAudioFileEditor::exportAudio);
    documentItem(tr("Split..."), QStringLiteral("split:"), &QVAudioFileEditor::split);
    file->addSeparator();
    documentItem(tr("Revert to Saved"), QStringLiteral("revertDocumentToSaved:"), &QVAudioFileEditor::revertCommand);

    QMenu *recording = submenu(tr("Recording"), QStringLiteral("recordingMenu"));
    item(recording, tr("Start Recording"), QStringLiteral("startRecording"), &QVMainController::startRecording);
    item(recording, tr("Stop Recording"), QStringLiteral("stopRecording"), &QVMainController::stopRecording);
    item(recording, tr("Pause Recording"), QStringLiteral("pauseRecording"), &QVMainController::pauseRecording);
    item(recording, tr("Add Marker"), QStringLiteral("markRecording"), &QVMainController::markRecording);
    QAction *mute = recording->addAction(tr("Mute"));
    mute->setObjectName(QStringLiteral("muteRecording"));
    // Connected by hand because muteRecording() takes the item itself, while triggered() carries
    // only a bool.
    connect(mute, &QAction::triggered, this, [this, mute] { muteRecording(mute); });
    recording->addSeparator();
    item(recording, tr("Timed Recording..."), QStringLiteral("timedRecording"), &QVMainController::timedRecording);

    // The effects presets are the fourth menu.
    QMenu *effects = submenu(tr("Effects"), QStringLiteral("effectsMenu"));
    addEffectsPresetsToMenu(effects);

    QMenu *window = submenu(tr("Window"), QStringLiteral("windowMenu"));
    item(window, tr("Recorder"), QStringLiteral("showController"), &QVMainController::showController);
    item(window, tr("Sessions"), QStringLiteral("showSessions"), &QVMainController::showSessions);
    item(window, tr("Library"), QStringLiteral("showLibrary"), &QVMainController::showLibrary);
    item(window, tr("Effects Inspector"), QStringLiteral("showEffectsInspector"), &QVMainController::showEffectsInspector);

    QMenu *help = submenu(tr("Help"), QStringLiteral("helpMenu"));
    item(help, tr("Welcome to Quavix Studio"), QStringLiteral("showWelcomeWindow"), &QVMainController::showWelcomeWindow);
    item(help, tr("Video Tutorials"), QStringLiteral("showVideoTutorials"), &QVMainController::showVideoTutorials);
    item(help, tr("Glimmo Website"), QStringLiteral("openGlimmoWebsite"), &QVMainController::openGlimmoWebsite);

    if (QVRecorderWindow *r = recorderWindow(); r && r->windowWidget()) {
        QWidget *w = r->windowWidget();
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position arrives in the window's own coordinates and popup() wants global ones.
        connect(w, &QWidget::customContextMenuRequested, this, [this, w](const QPoint &at) {
            mMainMenu->popup(w->mapToGlobal(at));
        });
    }
}

bool QVMainController::validateMenuItem(const QAction *item) const
{
    if (!item)
        return false;
    const QString action = item->objectName();
    const QVRecorderWindow *r = recorderWindow();
    const bool recording = r && r->isRecording();
    const bool finishing = r && r->isFinishing();
    // While a recording is finishing, both this group and the next are disabled: it is too early
    // to start and too late to pause, mark or stop.
    if (action == QLatin1String("startRecording") || action == QLatin1String("timedRecording"))
        return !recording && !finishing;
    if (action == QLatin1String("pauseRecording") || action == QLatin1String("stopRecording")
        || action == QLatin1String("markRecording") || action == QLatin1String("muteRecording"))
        return recording && !finishing;
    // A preset is offered when the inspector has a graph, and also while a document window is
    // active even if the inspector has none.
    if (action == QLatin1String("addPresetToInspector"))
        return QVAudioGraphInspector::sharedInspector().audioGraph()
               || mDocuments.isDocumentWindow(QApplication::activeWindow());
    if (isDocumentCommand(action)) {
        QVAudioFileEditor *document = mDocuments.frontDocument();
        if (!document)
            return false;
        // The document may give the item it is handed a new title, and this one is const, so a
        // temporary action with the same name stands in for it and only the answer is kept.
        QAction probe;
        probe.setObjectName(action);
        return document->validateUserInterfaceItem(&probe);
    }
    // A name without a rule above is enabled, which covers the windows, help and preferences
    // commands.
    return true;
}

bool QVMainController::isDocumentCommand(const QString &action)
{
    // "export:" is a document command, "showLibrary" is one of the application's.
    return action.endsWith(QLatin1Char(':'));
}

void QVMainController::validateMenu(QMenu *menu) const
{
    if (!menu)
        return;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        // A submenu's action has no command name, so the walk goes into the submenu and leaves the
        // action's own state alone.
        if (QMenu *sub = a->menu()) {
            validateMenu(sub);
        } else if (isDocumentCommand(a->objectName())) {
            // The front document's answer, with its title ("Export Selection...").
            QVAudioFileEditor *document = mDocuments.frontDocument();
            // The real item is passed here; going through validateMenuItem() would leave the new
            // title on its temporary action.
            a->setEnabled(document && document->validateUserInterfaceItem(a));
        } else {
            a->setEnabled(validateMenuItem(a));
        }
    }
}

void QVMainController::openDocument()
{
    auto *panel = new QFileDialog(nullptr, tr("Open"));
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::MusicLocation));
    // Nothing keeps a pointer to the panel, so it deletes itself when it closes. show() returns at
    // once and the chosen files arrive later through filesSelected; with this object as the
    // connection's context, a panel that outlives the controller calls nothing.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList &files) {
        // Through the application, which names the files it could not open in one alert.
        if (QVApplication *app = QVApplication::shared()) {
            app->openFiles(files);
            return;
        }
        for (const QString &path : files)
            mDocuments.openDocument(path);
    });
    panel->show();
}

// ---- welcome screen -----------------------------------------------------------------------------

void QVMainController::showWelcomeWindow()
{
    // Built at first use and kept. showVideoTutorials() only ends the dialog, so the next call
    // shows the same one again, while closeWelcomeWindow() discards it and the next call builds a
    // new one.
    if (!mWelcomeWindow) {
        auto *w = new QDialog;
        w->setObjectName(QStringLiteral("QVSplashScreen"));
        w->setWindowTitle(tr("Welcome to Quavix Studio"));
        auto *layout = new QVBoxLayout(w);
        auto *text = new QLabel(tr("Quavix Studio records any audio on your computer: from sound devices, "
                                   "from other applications, or both, on a schedule or at once."), w);
        text->setWordWrap(true);
        layout->addWidget(text);
        auto *buttons = new QDialogButtonBox(w);
        QPushButton *tutorials = buttons->addButton(tr("Video Tutorials"), QDialogButtonBox::HelpRole);
        tutorials->setObjectName(QStringLiteral("showVideoTutorials"));
        // An auto-default button takes over the Return key when it gets the focus; without this,
        // Close would lose it.
        tutorials->setAutoDefault(false);
        connect(tutorials, &QPushButton::clicked, this, &QVMainController::showVideoTutorials);
        QPushButton *close = buttons->addButton(QDialogButtonBox::Close);
        close->setObjectName(QStringLiteral("closeWelcomeWindow"));
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, &QVMainController::closeWelcomeWindow);
        layout->addWidget(buttons);
        w->resize(420, 160);
        mWelcomeWindow = w;
    }
    mWelcomeWindow->show();
    mWelcomeWindow->raise();
    mWelcomeWindow->activateWindow();
}

void QVMainController::closeWelcomeWindow()
{
    if (!mWelcomeWindow)
        return;
    // The member is cleared before done(), so code run by the dialog's signals already sees no
    // welcome window. The call usually comes from the clicked() signal of a button inside the
    // dialog, so the dialog is left to deleteLater(); deleting it here would destroy the button
    // during its own signal.
    QDialog *w = mWelcomeWindow;
    mWelcomeWindow = nullptr;
    w->done(1);
    w->hide();
    w->deleteLater();
}

// ---- editor documents -------------------------------------------------------------------------

QVAudioFileEditor *QVMainController::openDocumentWithContentsOfFile(const QString &path, bool display)
{
    if (path.isEmpty())
        return nullptr;
    // None is made for a file the editor cannot open; the document controller says why.
    QVAudioFileEditor *editor = QVAudioFileEditor::documentForPath(path, this);
    if (!editor)
        return nullptr;
    // Comes before orderFront(), so the application's menus are already in the window's menu bar
    // when it is brought forward.
    addDocument(editor);
    if (display)
        editor->orderFront();
    // Reached only after the file has opened, so a path that failed does not enter the recent
    // documents.
    mDocuments.noteNewRecentDocument(path);
    return editor;
}

bool QVMainController::openPath(const QString &path)
{
    // Makes the editor itself, unlike openDocumentWithContentsOfFile(), and so has to call
    // makeWindowControllers() before addDocument(), which asks the editor for its window to fill
    // the menu bar. The path is not noted as a recent document here.
    auto *editor = new QVAudioFileEditor(this);
    if (!editor->openMovie(path)) {
        editor->deleteLater();
        return false;
    }
    editor->makeWindowControllers();
    addDocument(editor);
    editor->orderFront();
    return true;
}

void QVMainController::addDocument(QVAudioFileEditor *editor)
{
    mDocuments.addDocument(editor);
    QVAudioFileEditorWindow *window = editor->window();
    // A document without a window, or one added before buildMainMenu() has run, is registered but
    // gets no application menus.
    if (!window || !mMainMenu)
        return;
    // The application's menus follow the document's own File and Edit menus in its menu bar:
    // the effects presets, the recorder and the windows are reached from a document as from the
    // recorder. The first of them, the application's, goes in front.
    QMenuBar *bar = window->menuBar();
    // Taken before the loop adds anything, so own.first() is the document's own first menu. A bar
    // with File and Edit ends up as Quavix Studio, File, Edit, Recording, Effects, Window, Help.
    const QList<QAction *> own = bar->actions();
    for (QAction *a : mMainMenu->actions()) {
        QMenu *sub = a->menu();
        if (!sub || sub->objectName() == QLatin1String("fileMenu"))
            continue;
        // Neither insertMenu() nor addMenu() takes ownership of the menu. It stays with mMainMenu,
        // so the same menus can stand in the bars of several documents at once.
        if (sub->objectName() == QLatin1String("applicationMenu") && !own.isEmpty())
            bar->insertMenu(own.first(), sub);
        else
            bar->addMenu(sub);
    }
}

// ---- audio-hardware notices ---------------------------------------------------------------------

void QVMainController::registerCoreAudioCallbacks()
{
    // The forwarder installs the device layer's listeners once per process and posts on the
    // main thread, as handleCoreAudioCallback would.
    QVAudioHardwareForwarder::start();
}

namespace {

// The device layer's notification thread: reported like a change of the device list.
OSStatus deviceDataSourcesListener(AudioDeviceID, uint32_t, bool, uint32_t, void *clientData)
{
    // The client data is the controller that registered the listener. handleCoreAudioCallback()
    // only queues the notice, so it can be called from this thread.
    static_cast<QVMainController *>(clientData)->handleCoreAudioCallback(plat::fourcc("dev#"));
    return 0;
}

} // namespace

void QVMainController::registerCoreAudioSourcesChangedCallbacks()
{
    // Dropping the earlier listeners first lets this be called again after the device list has
    // changed, without listening twice or keeping devices that are gone. If the list cannot be
    // read, no listeners remain.
    unregisterCoreAudioSourcesChangedCallbacks();
    std::vector<AudioDeviceID> devices;
    if (plat::audioDevices(devices) != 0)
        return;
    for (AudioDeviceID device : devices) {
        uint32_t streams = 0;
        // A device whose stream count cannot be read, or is zero for this direction, has no ports
        // to follow.
        if (plat::deviceStreamCount(device, true, streams) != 0 || streams == 0)
            continue;
        // The chosen port and the list of ports.
        for (uint32_t property : {uint32_t(kAudioDevicePropertyDataSource), uint32_t(kAudioDevicePropertyDataSources)}) {
            // Removed before it is added, so a listener already there for the same device and
            // property is not doubled.
            plat::removeDevicePropertyListener(device, 0, true, property, deviceDataSourcesListener, this);
            plat::addDevicePropertyListener(device, 0, true, property, deviceDataSourcesListener, this);
        }
        mSourcesListenedDevices.push_back(device);
    }
}

void QVMainController::unregisterCoreAudioSourcesChangedCallbacks()
{
    // The list is emptied as it is taken, so a second call does nothing. The properties and
    // arguments have to match those used when registering, or a listener would stay behind with a
    // pointer to this object.
    for (AudioDeviceID device : std::exchange(mSourcesListenedDevices, {}))
        for (uint32_t property : {uint32_t(kAudioDevicePropertyDataSource), uint32_t(kAudioDevicePropertyDataSources)})
            plat::removeDevicePropertyListener(device, 0, true, property, deviceDataSourcesListener, this);
}

void QVMainController::handleCoreAudioCallback(uint32_t propertyID)
{
    QString name;
    // Such a code has exactly four characters, hence the blank at the end of "dIn ". Properties
    // other than these two are ignored.
    if (propertyID == plat::fourcc("dIn "))
        name = kQVAudioHardwareDefaultInputNotification;
    else if (propertyID == plat::fourcc("dev#"))
        name = kQVAudioHardwareDevicesNotification;
    else
        return;
    // Queued with this object as context: the lambda runs on the object's own thread and is
    // dropped if the object is destroyed first. The name is captured by value because the local is
    // gone by then.
    QMetaObject::invokeMethod(this, [this, name] { postCoreAudioNotification(name); }, Qt::QueuedConnection);
}

void QVMainController::postCoreAudioNotification(const QString &name)
{
    if (!name.isEmpty())
        plat::NotificationCenter::defaultCenter().post(name);
}

// ---- effects presets ----------------------------------------------------------------------------

void QVMainController::addEffectsPresetsToMenu(QMenu *menu, const QString &presetsPath)
{
    if (!menu)
        return;
    // An empty presetsPath stands for the list among the application's own resources; if that is
    // not found either, the menu stays as it is.
    const QString path = presetsPath.isEmpty() ? plat::resourcePath(QStringLiteral("quavix-studio"), QStringLiteral("MenuEffectsPresets.plist"))
                                               : presetsPath;
    if (path.isEmpty())
        return;
    const QVariantList entries = plat::readPropertyListFile(path).toList();
    for (const QVariant &e : entries) {
        const QVariantMap entry = e.toMap();
        const QString title = entry.value(QStringLiteral("localizedName")).toString();
        if (!entry.contains(QStringLiteral("localizedName")))
            continue;
        QAction *item = menu->addAction(title);
        // Preset items share one name because one rule in validateMenuItem() covers them; which
        // preset an item means lies in its data, read by addPresetToInspector().
        item->setObjectName(QStringLiteral("addPresetToInspector"));
        item->setData(entry);
        connect(item, &QAction::triggered, this, [this, item] { addPresetToInspector(item); });
    }
}

// ---- other actions ------------------------------------------------------------------------------

void QVMainController::uninstall()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/quavix-studio-uninstaller");
    // The uninstaller beside the application wins over one found on the search path, so a copy is
    // matched with its own. With neither, the command does nothing.
    const QString program = QFileInfo(beside).isExecutable() ? beside
                                                            : QStandardPaths::findExecutable(QStringLiteral("quavix-studio-uninstaller"));
    if (!program.isEmpty())
        QProcess::startDetached(program, {});
}

void QVMainController::showAboutBox()
{
    QMessageBox::about(nullptr, tr("About Quavix Studio"),
                       tr("Quavix Studio %1").arg(QCoreApplication::applicationVersion()));
}

QString QVMainController::informationValue(const QString &key)
{
    const QString localized = plat::localizedString(key, QStringLiteral("InfoPlist"));
    // Getting the key itself back is taken to mean that there is no localized value, and
    // Info.plist is read instead. A key found in neither place gives an empty string.
    if (localized != key)
        return localized;
    const QString path = plat::resourcePath(QStringLiteral("quavix-studio"), QStringLiteral("Info.plist"));
    return path.isEmpty() ? QString() : plat::readPropertyListFile(path).toMap().value(key).toString();
}

void QVMainController::openInformationURL(const QString &key)
{
    const QUrl url(informationValue(key), QUrl::StrictMode);
    // An empty value makes an invalid URL, but a bare word parses as a valid relative one, so the
    // scheme is tested as well.
    if (url.isValid() && !url.scheme().isEmpty())
        QDesktopServices::openUrl(url);
}

void QVMainController::openGlimmoWebsite() { openInformationURL(QStringLiteral("GlimmoPromotionURL")); }

void QVMainController::showVideoTutorials()
{
    openInformationURL(QStringLiteral("TutorialVideosURL"));
    // Ends the welcome screen's modal run; it stays loaded for the next showing.
    if (mWelcomeWindow && mWelcomeWindow->isVisible())
        mWelcomeWindow->done(1);
}

void QVMainController::showReleaseNotes()
{
    // Made at first use and kept, so later calls bring the same window forward.
    if (!mReleaseNotesViewer) {
        mReleaseNotesViewer = std::make_unique<OVLTextViewer>(
            plat::resourcePath(QStringLiteral("quavix-studio"), QStringLiteral("Quavix Studio Notes.html")));
        mReleaseNotesViewer->setObjectName(QStringLiteral("mReleaseNotesViewer"));
        mReleaseNotesViewer->setWindowTitle(plat::localizedString(QStringLiteral("Quavix Studio Release Notes")));
    }
    bringToFront(mReleaseNotesViewer.get());
}

void QVMainController::showAcknowledgementsViewer()
{
    // Works like showReleaseNotes() with a viewer of its own, so both texts can be open side by
    // side.
    if (!mAcknowledgementsViewer) {
        mAcknowledgementsViewer = std::make_unique<OVLTextViewer>(
            plat::resourcePath(QStringLiteral("quavix-studio"), QStringLiteral("Acknowledgements.html")));
        mAcknowledgementsViewer->setObjectName(QStringLiteral("mAcknowledgementsViewer"));
        mAcknowledgementsViewer->setWindowTitle(plat::localizedString(QStringLiteral("Acknowledgements")));
    }
    bringToFront(mAcknowledgementsViewer.get());
}
