/*
 * Runs the sheet that edits a session. editSession() builds the window on first use and works on a
 * copy, which the controls change as the user goes along; a preview recorder made from that copy
 * supplies the effects graph, the meters and play-through. Session and recorder changes come back
 * through sessionValueChanged() and recorderValueChanged(). OK and Cancel both end in endSheet(),
 * which takes the recorder down, calls the caller's function with 1 or 0 and only then drops the
 * copy. The graph controller shows the recorder's graph, so it is given another or none before
 * that recorder is released.
 */
#include "QVSessionEditorController.h"

#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraph.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioInput.h"
#include "QVSessionRecorder.h"
#include "OVLChildWindowView.h"
#include "OVLFormatters.h"
#include "OVLLibrary.h"
#include "QVAudioHardwareForwarder.h"
#include "QVCarbonProcessNotifier.h"
#include "QVGraphController.h"
#include "QVMeters.h"
#include "QVPIDSelector.h"
#include "QVSessionEditorMeters.h"
#include "QVSessionEditorSourceMenu.h"
#include "QVSessionEffectsTab.h"
#include "QVSessionFormatTab.h"
#include "QVSessionProcessingTab.h"
#include "QVSessionSavingTab.h"
#include "QVSessionSourceTab.h"
#include "QVSessionSilencePanel.h"
#include "QVUtils.h"

#include "FourCC.h"
#include "NotificationCenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// These names are also the object names of the tab pages. tabPage() finds a page by them and
// tabViewDidSelect() chooses its size by them, so they must stay distinct and untranslated.
const QString kSource = QStringLiteral("SOURCE");
const QString kEffects = QStringLiteral("EFFECTS");
const QString kSchedule = QStringLiteral("SCHEDULE");
const QString kSaving = QStringLiteral("SAVING");
const QString kFormat = QStringLiteral("FORMAT");
const QString kProcessing = QStringLiteral("PROCESSING");

// Keys of the session whose change the editor follows.
const QStringList kObservedSessionKeys = {
    QStringLiteral("preProcessor"), QStringLiteral("postProcessor"), QStringLiteral("gain"),
    QStringLiteral("specifyFileName"), QStringLiteral("enabled"), QStringLiteral("startDate"),
    QStringLiteral("endDate")};

} // namespace

QVSessionEditorController::QVSessionEditorController()
    : mSourceMenu(std::make_unique<QVSessionEditorSourceMenu>(this)),
      mMeters(std::make_unique<QVSessionEditorMeters>(this)),
      mSources(std::make_unique<QVSessionEditorSources>(*this)),
      mSaving(std::make_unique<QVSessionEditorSaving>(*this, *mMeters))
{
    mEffectsTabSize = QSize(550, 510);
    // Observers are live from here on, while the window is built only when window() is first
    // called, so a notice can arrive before any control exists.
    registerNotifications();
}

QVSessionEditorController::~QVSessionEditorController()
{
    // The observers capture this object, so they go first, before anything they touch is taken
    // down.
    for (uint64_t token : mNotificationTokens)
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    setSession(nullptr);
    removeRecorderObservers();
    // The graph belongs to the recorder's setup; the controller lets go of it before the recorder
    // is released.
    if (mGraphController)
        mGraphController->setAudioGraph(nullptr, 0, false);
    mRecorder.reset();
    // The dialog is created without a parent, so it is deleted here, together with its tabs and
    // controls.
    delete mWindow;
}

void QVSessionEditorController::registerNotifications()
{
    // Registers its listeners once per process, so each editor can call it without doubling the
    // notices.
    QVAudioHardwareForwarder::start();
    auto &center = plat::NotificationCenter::defaultCenter();
    mNotificationTokens.push_back(center.addObserver(kQVAudioHardwareDevicesNotification, nullptr,
                                                     [this](const auto &) { deviceListChanged(); }));
    mNotificationTokens.push_back(center.addObserver(kQVAudioHardwareDefaultInputNotification, nullptr,
                                                     [this](const auto &) { defaultInputDeviceChanged(); }));
    mNotificationTokens.push_back(center.addObserver(kOVLLibraryChangedNotification, nullptr,
                                                     [this](const auto &n) {
                                                         // Changes announced by any other library object do
                                                         // not affect the save location pop-up.
                                                         if (n.object == OVLLibrary::sharedLibrary())
                                                             libraryChanged();
                                                     }));
    // Without a notifier the editor still works, but its pop-ups do not follow applications that
    // start or quit.
    if (auto *notifier = QVCarbonProcessNotifier::sharedNotifier()) {
        auto &own = notifier->notificationCenter();
        // The notifier's centre outlives every editor: the editor's end removes its observers.
        // The pop-ups list the applications of desktop entries (and what is selected, running or
        // not): a program without one that comes or goes changes nothing they show. On a machine
        // that builds software those are nearly every process.
        const auto isApplication = [](const plat::Notification &n) {
            // A program without a desktop entry has either no ID or its own path as ID:
            // "/usr/bin/make" with the same ID is dropped, while "org.example.player" with a
            // different path passes.
            const QString id = n.userInfo.value(kQVAppBundleIdentifier).toString();
            return !id.isEmpty() && id != n.userInfo.value(kQVAppPath).toString();
        };
        const auto launched = own.addObserver(kQVCarbonProcessNotifierAppDidLaunchNotification, nullptr,
                                              [this, isApplication](const plat::Notification &n) {
                                                  if (isApplication(n))
                                                      appDidLaunch();
                                              });
        const auto terminated = own.addObserver(kQVCarbonProcessNotifierAppDidTerminateNotification, nullptr,
                                                [this, isApplication](const plat::Notification &n) {
                                                    if (isApplication(n))
                                                        appDidTerminate();
                                                });
        // These tokens belong to the notifier's own centre, so the destructor's loop does not
        // cover them. They are captured by value because this class's members are already gone
        // when destroyed is emitted.
        connect(this, &QObject::destroyed, [&own, launched, terminated] {
            own.removeObserver(launched);
            own.removeObserver(terminated);
        });
    }
}

// ---- window ---------------------------------------------------------------------------------

QDialog *QVSessionEditorController::window()
{
    if (!mWindow)
        loadWindow();
    return mWindow;
}

void QVSessionEditorController::loadWindow()
{
    mWindow = new QDialog;
    mWindow->setObjectName(QStringLiteral("QVSessionEditorController"));
    mWindow->setWindowTitle(tr("Edit Session"));
    auto *v = new QVBoxLayout(mWindow);
    // Otherwise the layout would impose its own minimum on the dialog, and the fixed heights
    // chosen per tab could not be set.
    v->setSizeConstraint(QLayout::SetNoConstraint);
    buildDescriptionRow(v);
    buildTabView(v);
    buildButtonRow(v);
    // Must come before the loading steps below, which take the window's size as the effect view's
    // minimum and its height as the graph's default.
    mWindow->resize(int(tabViewWidth()), 360);
    mCurrentPage = mTabView->currentWidget();
    // Connected after the tabs are built, since adding the first tab already emits this signal. Qt
    // reports a switch after it has happened, but mCurrentPage still names the page being left; it
    // must change between the two calls, because tabViewWillSelect() uses it to save the old
    // page's size.
    connect(mTabView, &QTabWidget::currentChanged, this, [this](int index) {
        QWidget *page = mTabView->widget(index);
        if (page == mCurrentPage)
            return;
        tabViewWillSelect(page);
        mCurrentPage = page;
        tabViewDidSelect(page);
    });

    // Loading, in the order the window file's awakening does it.
    mEffectsTab->auView()->setMinSize(mWindow->size());
    mGraphController->setDefaultFrameSize(QSize(480, mWindow->height()));
    mGraphController->update();
    mEffectsTab->effectsPopUpButton()->setAudioUnitTypes({plat::fourcc("aufx"), plat::fourcc("aumf")});
    mFormatPresetsController->setDelegate(this);
    mFormatPresetsController->update();
    mFormatTab->detailsBox()->hide();
    mSavingTab->splitOptionsDivider()->hide();
    mGraphController->setAudioGraph(mRecorder ? mRecorder->graph() : nullptr);
    // Comes last, as it fills controls that the build steps above have created.
    updateGUI();
}

void QVSessionEditorController::buildDescriptionRow(QBoxLayout *layout)
{
    auto *description = new QHBoxLayout;
    mDescriptionLabel = new QLabel(tr("Description:"), mWindow);
    mDescriptionLabel->setObjectName(QStringLiteral("mDescriptionLabel"));
    mDescriptionTextField = new QLineEdit(mWindow);
    mDescriptionTextField->setObjectName(QStringLiteral("mDescriptionTextField"));
    description->addWidget(mDescriptionLabel);
    description->addWidget(mDescriptionTextField, 1);
    layout->addLayout(description);
    // The text is stored when editing ends, not on each key; commitChanges() emits the same signal
    // for a field still being typed in. Between sheets there is no session, hence the test.
    connect(mDescriptionTextField, &QLineEdit::editingFinished, this, [this] {
        if (mCurSession)
            mCurSession->setSessionDescription(mDescriptionTextField->text());
    });
}

void QVSessionEditorController::buildTabView(QBoxLayout *layout)
{
    mTabView = new QTabWidget(mWindow);
    mTabView->setObjectName(QStringLiteral("mTabView"));
    // Six tabs in the sheet's 452 points: narrow padding keeps every title whole.
    mTabView->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 3px 7px; }"));
    mTabView->setUsesScrollButtons(false);
    const struct {
        const QString &id;
        const char *title;
        void (QVSessionEditorController::*build)(QWidget *);
    } tabs[] = {
        {kSource, "Source", &QVSessionEditorController::buildSourceTab},
        {kEffects, "Effects", &QVSessionEditorController::buildEffectsTab},
        {kSchedule, "Schedule", &QVSessionEditorController::buildScheduleTab},
        {kSaving, "Saving", &QVSessionEditorController::buildSavingTab},
        {kFormat, "Format", &QVSessionEditorController::buildFormatTab},
        {kProcessing, "Processing", &QVSessionEditorController::buildProcessingTab},
    };
    // Made before the loop, because the effects and format tabs receive these controllers in their
    // constructors.
    mGraphController = new QVGraphController(this);
    mFormatPresetsController = new QVFormatPresetsController(this);
    for (const auto &t : tabs) {
        auto *page = new QWidget;
        page->setObjectName(t.id);
        // The page gets its parent here, before its contents are built. The table's order is the
        // order of the tabs, so index 0, which opening and closing the sheet select, is SOURCE.
        mTabView->addTab(page, tr(t.title));
        (this->*t.build)(page);
    }
    layout->addWidget(mTabView, 1);
    // Both fit this window to what they show and put their sheets on it; the editor of a unit
    // shows only on the EFFECTS tab.
    mGraphController->setWindow(mWindow);
    mGraphController->setTabView(mTabView);
    mFormatPresetsController->setWindow(mWindow);
}

void QVSessionEditorController::buildButtonRow(QBoxLayout *layout)
{
    auto *bottom = new QHBoxLayout;
    mPlayThroughCheckbox = new QCheckBox(tr("Play Through"), mWindow);
    mPlayThroughCheckbox->setObjectName(QStringLiteral("mPlayThroughCheckbox"));
    mPlayThroughCheckbox->setFont([] {
        QFont f;
        f.setPointSize(11);
        return f;
    }());
    // Connected to clicked and not toggled, so the setChecked() calls that mirror the recorder's
    // state do not come back as a user's choice.
    connect(mPlayThroughCheckbox, &QCheckBox::clicked, this, [this] { playThroughCheckboxChanged(); });
    mCancelButton = new QPushButton(tr("Cancel"), mWindow);
    mCancelButton->setObjectName(QStringLiteral("mCancelButton"));
    mOKButton = new QPushButton(tr("OK"), mWindow);
    mOKButton->setObjectName(QStringLiteral("mOKButton"));
    mOKButton->setDefault(true);
    bottom->addWidget(mPlayThroughCheckbox);
    bottom->addStretch(1);
    bottom->addWidget(mCancelButton);
    bottom->addWidget(mOKButton);
    layout->addLayout(bottom);
    connect(mOKButton, &QPushButton::clicked, this, &QVSessionEditorController::okay);
    connect(mCancelButton, &QPushButton::clicked, this, &QVSessionEditorController::cancel);
    // Escape and the close box end the sheet as Cancel does.
    connect(mWindow, &QDialog::rejected, this, [this] {
        // endSheet() closes the dialog with done(), and for code 0 that emits rejected again. By
        // then mDidEnd has been emptied, so the test stops a second run.
        if (mDidEnd)
            cancel();
    });
}

void QVSessionEditorController::buildSourceTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mSourceTab = new QVSessionSourceTab(this, page);
    v->addWidget(mSourceTab);
    connect(mSourceTab, &QVSessionSourceTab::optionsChanged, this,
            [this](int index) { mSources->optionsControlChanged(index); });
}

void QVSessionEditorController::buildEffectsTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mEffectsTab = new QVSessionEffectsTab(mGraphController, page);
    v->addWidget(mEffectsTab);
}

void QVSessionEditorController::buildSavingTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mSavingTab = new QVSessionSavingTab(this, page);
    v->addWidget(mSavingTab);
}

void QVSessionEditorController::buildFormatTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mFormatTab = new QVSessionFormatTab(this, mFormatPresetsController, page);
    v->addWidget(mFormatTab);
}

void QVSessionEditorController::buildProcessingTab(QWidget *page)
{
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    mProcessingTab = new QVSessionProcessingTab(this, page);
    v->addWidget(mProcessingTab);
}

OVLAudioSettingsView *QVSessionEditorController::settingsView() const
{
    // Null until the window is built; callers use that to tell whether there is a view to keep in
    // step.
    return mFormatTab ? mFormatTab->settingsView() : nullptr;
}

QWidget *QVSessionEditorController::tabPage(const QString &identifier) const
{
    if (!mTabView)
        return nullptr;
    for (int i = 0; i < mTabView->count(); ++i)
        if (mTabView->widget(i)->objectName() == identifier)
            return mTabView->widget(i);
    return nullptr;
}

void QVSessionEditorController::selectTab(const QString &identifier)
{
    // An unknown identifier, or a call before the window exists, leaves the selection as it is.
    if (QWidget *page = tabPage(identifier))
        mTabView->setCurrentWidget(page);
}

QString QVSessionEditorController::selectedTabIdentifier() const
{
    return mTabView && mTabView->currentWidget() ? mTabView->currentWidget()->objectName() : QString();
}

// ---- entry and exit -------------------------------------------------------------------------

void QVSessionEditorController::editSession(const QVSession::Ptr &session, QWidget *parent,
                                            std::function<void(int)> didEnd)
{
    // The window comes first: setSession() fills the controls that exist, and without the settings
    // view it would return before making a recorder.
    QDialog *w = window();
    // The caller's session is untouched by editing; the changed copy is fetched through session()
    // while the did-end function runs.
    setSession(session ? session->copy() : nullptr);
    mDidEnd = std::move(didEnd);
    {
        // Selecting the first tab here must not run the tab machinery before the sheet is set up.
        QSignalBlocker block(mTabView);
        mTabView->setCurrentIndex(0);
        // The blocked signal would have set this, so it is done by hand.
        mCurrentPage = mTabView->currentWidget();
    }
    // Starts from the standard size again, so that the size left by an earlier session's effects
    // is not carried over.
    mEffectsTabSize = QSize(550, 510);
    updateGUI();
    startMeters();
    // Applies the SAVING page's height of 360, plus the title bar while the window is hidden, and
    // restarts the meters. The selected tab does not change.
    tabViewDidSelect(tabPage(kSaving));
    if (parent && w->parentWidget() != parent) {
        // Changing the parent or the window flags hides a widget in Qt, so this happens before the
        // sheet opens and only when the parent differs.
        w->setParent(parent, w->windowFlags() | Qt::Sheet);
    }
    // Sized for its first tab above; the tabs keep its top edge and centre from here on.
    if (parent)
        QVUtils::placeSheet(w, parent);
    else
        QVUtils::centreOnScreen(w);
    // Modality has to be set before the window is shown. open() returns at once; the result
    // arrives through the did-end function.
    w->setWindowModality(Qt::WindowModal);
    w->open();
}

QVSession::Ptr QVSessionEditorController::session()
{
    // The effects live in the graph while being edited and are copied into the session on request.
    // During did-end the graph is already detached, and endSheet() has stored them beforehand.
    finalizeSession();
    return mCurSession;
}

void QVSessionEditorController::commitChanges()
{
    if (!mWindow)
        return;
    // A value being typed reaches the session before the sheet ends.
    if (QWidget *focus = mWindow->focusWidget()) {
        // Ending the sheet from the keyboard need not move the focus, so a line edit would not
        // report its text by itself.
        if (auto *line = qobject_cast<QLineEdit *>(focus))
            emit line->editingFinished();
    }
}

void QVSessionEditorController::finalizeSession()
{
    // Without a graph there is nothing to read, and the session keeps the effect settings it
    // already has.
    if (mCurSession && mGraphController && mGraphController->audioGraph())
        mCurSession->setGraphSettings(mGraphController->graphSettings());
}

void QVSessionEditorController::okay()
{
    // The codes equal QDialog's Accepted (1) and Rejected (0), and endSheet() gives the same
    // number to the caller and to the dialog.
    endSheet(1);
}

void QVSessionEditorController::cancel()
{
    endSheet(0);
}

void QVSessionEditorController::endSheet(int code)
{
    stopMeters();
    // Typed text and effects must be stored while the recorder, its graph and the session are all
    // still in place; everything after this takes them apart.
    commitChanges();
    finalizeSession();
    if (mPlayThroughCheckbox)
        mPlayThroughCheckbox->setChecked(false);
    // Play-through is ended explicitly, since the recorder may be shared and resetting the pointer
    // below only gives up this reference.
    if (mRecorder)
        mRecorder->setPreviewMode(OVLPreviewMode::None);
    removeRecorderObservers();
    // Detached before the recorder is released, so the controller is not left showing the graph of
    // a recorder that is gone.
    if (mGraphController)
        mGraphController->setAudioGraph(nullptr, 0, false);
    mRecorder.reset();
    // The caller's did-end runs now and reads session(), which still holds the edited copy.
    if (auto didEnd = std::exchange(mDidEnd, {}))
        didEnd(code);
    if (mWindow) {
        // The effect's own window is taken off the view before the sheet is closed around it.
        windowWillClose();
        mWindow->done(code);
    }
    // Waits until did-end has read the edited copy; it also disconnects the copy and clears the
    // description field.
    setSession(nullptr);
    if (mTabView) {
        // The sheet is closed and has no session, so going back to the first tab must not start
        // meters or resize the window.
        QSignalBlocker block(mTabView);
        mTabView->setCurrentIndex(0);
        mCurrentPage = mTabView->currentWidget();
    }
}

void QVSessionEditorController::windowWillClose()
{
    if (mEffectsTab) {
        // The view releases the child window first, so it does not hold on to it when the graph
        // view ends that window's controller.
        mEffectsTab->auView()->setChildWindow(nullptr);
        mEffectsTab->graphView()->killAUWindowController();
    }
}

// ---- session and preview recorder -----------------------------------------------------------

void QVSessionEditorController::setSession(const QVSession::Ptr &session)
{
    // The old session may live on with the caller; without this its later changes would still act
    // on the editor.
    if (mSessionConnection)
        disconnect(mSessionConnection);
    mCurSession = session;
    if (session)
        mSessionConnection = connect(session.get(), &QVSession::valueChanged, this,
                                     [this](const QString &key) { sessionValueChanged(key); });
    // Sent for a null session too, so that listeners read their values again and do not keep
    // showing the previous session.
    announce({QStringLiteral("session"), QStringLiteral("selectedSuffixIndex"),
              QStringLiteral("selectedPreProcessorTimeIndex"), QStringLiteral("sourceMode"),
              QStringLiteral("nextStartDateDescription"), QStringLiteral("splitMethod"),
              QStringLiteral("trimMethod"), QStringLiteral("splitDurationHours"),
              QStringLiteral("splitDurationMinutes"), QStringLiteral("splitDurationSeconds"),
              QStringLiteral("splitSizeCount"), QStringLiteral("splitSizeUnit"),
              QStringLiteral("trimConfigureEnabled")});
    // setText() does not emit editingFinished, so filling the field does not write back into the
    // session.
    if (mDescriptionTextField)
        mDescriptionTextField->setText(session ? session->sessionDescription() : QString());
    if (mSourceTab)
        mSourceTab->muteButton()->setChecked(session && session->muteMacAudioSources());
    OVLAudioSettingsView *settings = settingsView();
    if (!session || !settings)
        return;
    settings->setSettings(session->recordSettings());
    // The settings are read back from the view, so that the session holds them in the form the
    // view reports, which is also what the recorder's settings are compared with next.
    session->setRecordSettings(settings->settings());
    // After an ended sheet there is no recorder, so the next session gets one here; an existing
    // one is replaced only if its settings differ.
    if (!mRecorder || mRecorder->settings() != settings->settings())
        updateRecorder();
}

void QVSessionEditorController::sessionValueChanged(const QString &key)
{
    // The sources key is tested apart from the list because it is not among the keys named there.
    if (!kObservedSessionKeys.contains(key) && key != QLatin1String("sources"))
        return;
    if (key == QLatin1String("preProcessor")) {
        // A newly chosen file brings its default application along. Clearing the path leaves the
        // stored application alone, but the pop-up is refreshed in both cases.
        if (!mCurSession->preProcessor().isEmpty())
            mCurSession->setPreProcessorApp(QVUtils::defaultAppIDForFile(mCurSession->preProcessor()));
        mSaving->updateProcessorPopUp(true);
    } else if (key == QLatin1String("postProcessor")) {
        if (!mCurSession->postProcessor().isEmpty())
            mCurSession->setPostProcessorApp(QVUtils::defaultAppIDForFile(mCurSession->postProcessor()));
        mSaving->updateProcessorPopUp(false);
    } else if (key == QLatin1String("specifyFileName")) {
        mSaving->updateAutomaticSaveBox();
    } else if (key == QLatin1String("enabled") || key == QLatin1String("startDate")
               || key == QLatin1String("endDate")) {
        // The next start depends on all three values, so a change to one of them makes the shown
        // text out of date.
        announce({QStringLiteral("nextStartDateDescription")});
    } else if (key == QLatin1String("sources")) {
        announce({QStringLiteral("sourceMode")});
    }
}

std::shared_ptr<QVSessionRecorder> QVSessionEditorController::nextSessionRecorder()
{
    if (!mCurSession)
        return nullptr;
    // The preview never mutes the recorded applications.
    const bool mute = mCurSession->muteMacAudioSources();
    // Off only while create() runs and put back right after, so the copy handed to the caller
    // keeps the user's choice.
    mCurSession->setMuteMacAudioSources(false);
    std::shared_ptr<QVSessionRecorder> recorder =
        QVSessionRecorder::create(mCurSession, QDateTime(), QDateTime(), false, false);
    mCurSession->setMuteMacAudioSources(mute);
    return recorder;
}

void QVSessionEditorController::updateRecorder()
{
    // An armed timed recording is kept as a recording is: its replacement would not start.
    if (isRecording() || (mRecorder && mRecorder->isRecordPending()))
        return;
    OVLPreviewMode previewMode = OVLPreviewMode::None;
    if (mRecorder) {
        // Remembered before the old recorder is stopped, so that play-through can go on with its
        // replacement.
        previewMode = mRecorder->previewMode();
        stopMeters();
        if (mRecorder->isLivePreviewing())
            mRecorder->stopWithoutEndingPlaythrough();
    }
    // Holds the old recorder until this method returns, so its graph is not released while the
    // controller and the observers are being moved to the new one.
    const auto old = mRecorder;
    auto next = nextSessionRecorder();
    if (mGraphController)
        mGraphController->setAudioGraph(next ? next->graph() : nullptr);
    setSessionRecorder(next);
    // Done after setSessionRecorder() has attached the observer, so a preview change is seen by
    // recorderValueChanged() and reaches the checkbox.
    if (mRecorder && previewMode != OVLPreviewMode::None)
        mRecorder->setPreviewMode(previewMode);
    // The meters were stopped above and start again only when the source page is really on screen.
    if (selectedTabIdentifier() == kSource && mWindow && mWindow->isVisible())
        startMeters();
    announce({QStringLiteral("estimatedFileSize")});
    updateGUI();
}

void QVSessionEditorController::setSessionRecorder(std::shared_ptr<QVSessionRecorder> recorder)
{
    // The token is valid only for the recorder that issued it, so it is returned before the
    // pointer is replaced.
    removeRecorderObservers();
    mRecorder = std::move(recorder);
    if (mRecorder)
        mRecorderObserver = mRecorder->addKeyObserver([this](const QString &key) { recorderValueChanged(key); });
    if (mGraphController)
        mGraphController->setAudioGraph(mRecorder ? mRecorder->graph() : nullptr, 0, false);
    announce({QStringLiteral("estimatedFileSize")});
}

void QVSessionEditorController::removeRecorderObservers()
{
    if (mRecorder && mRecorderObserver >= 0)
        mRecorder->removeKeyObserver(mRecorderObserver);
    // -1 means that no observer is registered, which makes a second call harmless, as when
    // endSheet() is followed by the destructor.
    mRecorderObserver = -1;
}

void QVSessionEditorController::recorderValueChanged(const QString &key)
{
    if (key == QLatin1String("previewMode")) {
        // The mode can change without a click, for example when the recorder is replaced, so the
        // box is set from the recorder's state.
        if (mPlayThroughCheckbox)
            mPlayThroughCheckbox->setChecked(isPlaythrough());
        announce({QStringLiteral("playthrough")});
        return;
    }
    if (key != QLatin1String("recording") && key != QLatin1String("finishing"))
        return;
    // Counts finishing as recording: when recording ends while the file is still being finished,
    // the controls stay locked, and the later finishing change unlocks them.
    const bool recording = isRecording();
    if (mGraphController)
        mGraphController->setEnabled(!recording);
    if (settingsView())
        settingsView()->setEnabled(!recording);
    mSaving->updateAutomaticSaveBox();
    announce({QStringLiteral("recording")});
    if (recording) {
        if (mEffectsTab)
            mEffectsTab->disablePresetControls();
    } else if (mGraphController) {
        // Brings the preset controls back up to date after disablePresetControls() switched them
        // off at the start of the recording.
        mGraphController->updatePresetsMenu();
    }
}

bool QVSessionEditorController::isRecording() const
{
    return mRecorder && (mRecorder->isRecording() || mRecorder->isFinishing());
}

void QVSessionEditorController::announce(std::initializer_list<QString> keys)
{
    for (const QString &key : keys) {
        emit valueChanged(key);
        // The readable size is the same value in words, so announcing the estimate covers both and
        // callers need not remember the second key.
        if (key == QLatin1String("estimatedFileSize"))
            emit valueChanged(QStringLiteral("readableFileSize"));
    }
}

// ---- tabs and window sizes ------------------------------------------------------------------

int QVSessionEditorController::titleBarHeight() const
{
    // The frame's height less the content's: 390 and 360 give 30. It is 0 when there is no window
    // or no frame around it yet.
    return mWindow ? mWindow->frameGeometry().height() - mWindow->geometry().height() : 0;
}

void QVSessionEditorController::setWindowSize(int width, int height)
{
    // Half the difference in width moves the left edge: a window at x = 100, 500 wide, that
    // becomes 600 wide goes to x = 50, and its centre stays at 350.
    QRect g = mWindow->geometry();
    // Top edge kept, horizontal centre kept.
    const int x = g.x() + (g.width() - width) / 2;
    // A tab of fixed size leaves minimum and maximum equal. Both are lifted first, or the new
    // geometry would be clamped to the old size.
    mWindow->setMinimumSize(0, 0);
    mWindow->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    mWindow->setGeometry(x, g.y(), width, height);
    mWindow->resize(width, height);
    // A window of one size gets no resize bar from the window manager.
    if (!selectedTabIsResizable())
        mWindow->setFixedSize(width, height);
}

void QVSessionEditorController::tabViewWillSelect(QWidget *page)
{
    if (mGraphController)
        mGraphController->tabViewWillSelect(mTabView, page);
    // Hidden on every switch; tabViewDidSelect() shows it again for the tabs that offer
    // play-through.
    if (mPlayThroughCheckbox)
        mPlayThroughCheckbox->hide();
    // Remembers the size of the EFFECTS page as it is left, so that coming back restores it.
    if (mCurrentPage && mCurrentPage->objectName() == kEffects && mWindow)
        mEffectsTabSize = mWindow->size();
    // Takes the previous effect editor off the view before the page appears; tabViewDidSelect()
    // then shows the first unit's editor where one is needed.
    if (page && page->objectName() == kEffects && mEffectsTab)
        mEffectsTab->auView()->removeEffectView();
}

void QVSessionEditorController::tabViewDidSelect(QWidget *page)
{
    if (!page || !mWindow)
        return;
    // Stopped for every page; of the pages, SOURCE and SAVING start them again in their branches
    // below.
    stopMeters();
    const QString id = page->objectName();
    const bool visible = mWindow->isVisible();
    const int width = int(tabViewWidth());
    if (id == kSource) {
        updateSourceTab(visible);
        startMeters();
    } else if (id == kSchedule) {
        updateScheduleTab(visible);
    } else {
        // A page without a height of its own below keeps the window's present height.
        int w = width, h = mWindow->height();
        if (id == kSaving) {
            startMeters();
            h = 360;
        } else if (id == kEffects) {
            // The remembered width counts only down to 480: 550 stays 550, while 400 would become
            // 480.
            w = std::max(480, mEffectsTabSize.width());
            h = mEffectsTabSize.height();
        } else if (id == kFormat) {
            // The taller window makes room for the details box when it is unfolded.
            h = mFormatTab && mFormatTab->detailsButton()->isChecked() ? 510 : 260;
        } else if (id == kProcessing) {
            h = 416;
        }
        if (!visible)
            h += titleBarHeight();
        setWindowSize(w, h);
    }
    if (id == kEffects && mEffectsTab) {
        OVLChildWindowView *auView = mEffectsTab->auView();
        OVLAudioGraphView *graphView = mEffectsTab->graphView();
        // An empty chain has no editor to rebuild; the tab keeps its size then.
        if (!auView->childWindow() && auView->subviewCount() == 2 && graphView->numberOfRows() > 0) {
            // Both calls are made, so the editor is rebuilt even if row 0 was selected already and
            // selecting it again changes nothing.
            graphView->setSelectedRow(0);
            graphView->selectedRowChanged();
        } else if (auView->childWindow()) {
            auView->setWindowVisible(true);
        }
    }
    // The schedule's heights follow its recurrence panes, which lie stacked in one view.
    if (id != kSchedule)
        fitCurrentPage();
    // Told after the window has its final size and the effect view is in place.
    if (mGraphController)
        mGraphController->tabViewDidSelect(mTabView, page);
    if (mPlayThroughCheckbox && (id == kSource || id == kFormat || id == kEffects))
        mPlayThroughCheckbox->show();
}

void QVSessionEditorController::fitCurrentPage()
{
    // The sizes above are the design's; a system font larger than the design's needs more room,
    // and the page never gets less than its rows need.
    QWidget *page = mTabView ? mTabView->currentWidget() : nullptr;
    if (!page || !mWindow->layout())
        return;
    // Settles pending layout work, so that the page's height below is that of the size just set.
    mWindow->layout()->activate();
    // A page that needs 430 but has 400 makes the window 30 taller. A negative result means spare
    // room, and the window is not shrunk.
    const int missing = page->minimumSizeHint().height() - page->height();
    if (missing > 0)
        setWindowSize(mWindow->width(), mWindow->height() + missing);
}

void QVSessionEditorController::updateGUI()
{
    mSaving->updateAutomaticSaveBox();
    mSaving->updateSaveLocationPopUp();
    updateSourcePopUps();
    mSaving->updateCreatorMenu();
    mSaving->updateProcessorPopUp(true);
    mSaving->updateProcessorPopUp(false);
}

bool QVSessionEditorController::validateMenuItem(QComboBox *popUp, int index) const
{
    // The tag -1 marks entries that cannot be chosen. An entry without a tag has an invalid
    // QVariant, which differs from -1, and so can be chosen.
    return popUp && popUp->itemData(index, kQVPopUpTagRole) != QVariant(-1);
}

// ---- SOURCE tab: pop-ups and play-through ---------------------------------------------------

QComboBox *QVSessionEditorController::sourcePopUp(int index) const
{
    return mSourceTab ? mSourceTab->sourcePopUp(index) : nullptr;
}

QWidget *QVSessionEditorController::optionsControl(int index) const
{
    return mSourceTab ? mSourceTab->optionsControl(index) : nullptr;
}

bool QVSessionEditorController::optionKeyDown() const
{
    // Asks the window system for the keys held right now; the state from the last event delivered
    // could be out of date.
    return QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
}

void QVSessionEditorController::updateSourcePopUp(QComboBox *popUp, const QVariantMap &selection,
                                                  const QString &disabledApp, const QString &disabledDevice,
                                                  bool allowOtherApps, bool showNone)
{
    mSourceMenu->update(popUp, selection, disabledApp, disabledDevice, allowOtherApps, showNone);
}

bool QVSessionEditorController::isPlaythrough() const
{
    return mRecorder && mRecorder->previewMode() != OVLPreviewMode::None;
}

void QVSessionEditorController::setPlaythrough(bool on)
{
    if (mRecorder)
        mRecorder->setPreviewMode(on ? OVLPreviewMode::LivePreview : OVLPreviewMode::None);
    // Read back from the recorder and not taken from the argument, so the box goes off again when
    // there is no recorder to play through.
    if (mPlayThroughCheckbox)
        mPlayThroughCheckbox->setChecked(isPlaythrough());
    if (selectedTabIdentifier() == QLatin1String("SOURCE"))
        startMeters();
}

void QVSessionEditorController::playThroughCheckboxChanged()
{
    setPlaythrough(mPlayThroughCheckbox->isChecked());
}

// ---- meters ---------------------------------------------------------------------------------

std::vector<QVPrefsGraphMeter *> QVSessionEditorController::meters() const
{
    // loadWindow() builds the source tab before the saving tab, so this one test covers both
    // pointers used below.
    if (!mSavingTab)
        return {};
    return {mSavingTab->leftChannelLevel(), mSavingTab->rightChannelLevel(), mSourceTab->leftChannel(0),
            mSourceTab->rightChannel(0), mSourceTab->leftChannel(1), mSourceTab->rightChannel(1)};
}

bool QVSessionEditorController::metersRunning() const
{
    return mMeters->isRunning();
}

void QVSessionEditorController::startMeters()
{
    mMeters->start();
}

void QVSessionEditorController::stopMeters()
{
    mMeters->stop();
}

void QVSessionEditorController::updateMeters()
{
    mMeters->update();
}

// ---- notifications --------------------------------------------------------------------------

void QVSessionEditorController::deviceListChanged() { updateSourcePopUps(); }
// Device and application changes all end in updateSourcePopUps(), which builds the lists anew, so
// a handler need not know what exactly came or went.
void QVSessionEditorController::defaultInputDeviceChanged() { updateSourcePopUps(); }
void QVSessionEditorController::appDidLaunch() { applicationListChanged(); }
void QVSessionEditorController::appDidTerminate() { applicationListChanged(); }
void QVSessionEditorController::applicationListChanged() { updateSourcePopUps(); }
void QVSessionEditorController::libraryChanged() { mSaving->updateSaveLocationPopUp(); }

// ---- format presets and settings ------------------------------------------------------------

QVariantMap QVSessionEditorController::selectedPresetForPresetController(QVFormatPresetsController *)
{
    // An empty map before the window is built; setSelectedPreset() ignores such a map.
    return settingsView() ? settingsView()->settings() : QVariantMap();
}

void QVSessionEditorController::presetsController(QVFormatPresetsController *, const QVariantMap &preset)
{
    setSelectedPreset(preset);
}

void QVSessionEditorController::setSelectedPreset(const QVariantMap &preset)
{
    // An empty preset would wipe the format settings, so it is not applied.
    if (preset.isEmpty())
        return;
    if (OVLAudioSettingsView *settings = settingsView()) {
        // The view announces the change, which stores it (settingsViewChanged).
        settings->setSettings(preset);
    } else if (mCurSession) {
        // With no view to announce the change, the session is written directly.
        mCurSession->setRecordSettings(preset);
    }
}

void QVSessionEditorController::settingsViewChanged(OVLAudioSettingsView *view)
{
    // Reached by edits in the view and by a chosen preset alike. The running recorder takes the
    // new settings in place, without being rebuilt by updateRecorder(), so its effects graph and
    // play-through are left standing.
    const QVariantMap settings = view->settings();
    if (mCurSession)
        mCurSession->setRecordSettings(settings);
    if (mRecorder)
        mRecorder->setSettings(settings);
    // Sent after the session and the recorder have the new settings, so that listeners compute the
    // size from them.
    announce({QStringLiteral("estimatedFileSize")});
    if (mFormatPresetsController)
        mFormatPresetsController->update();
}
