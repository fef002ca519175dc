/*
 * Runs the small recorder window: builds its skin, drawer and readouts, turns buttons and commands
 * into calls on one current session recorder, and redraws from what that recorder reports. Input
 * comes from widget signals, from the recorder's key observer and from notifications about
 * recordings, modifier keys, devices and processes. The current recorder can be replaced, and the
 * observers must come off the old one before the pointer changes and go onto the new one after. A
 * recorder that has begun is also held in a pending list until its finish notice, so it is still
 * filed when another has taken its place. The constructor needs a session and a recorder before it
 * builds the window, so the update methods called that early check for widgets not yet made.
 */
#include "QVController.h"
#include "QVApplicationServices.h"

#include "Defaults.h"
#include "LocalizedString.h"
#include "NotificationCenter.h"
#include "OVLImagePanel.h"
#include "ProcessNotifier.h"
#include "QVAudioHardwareForwarder.h"
#include "QVCarbonProcessNotifier.h"
#include "QVDrawerHandle.h"
#include "QVFormatPresetsController.h"
#include "QVIdentity.h"
#include "QVImages.h"
#include "QVLabeledProgressView.h"
#include "QVPopUpClickFilter.h"
#include "QVScrollingTextView.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "QVSessionSourceKeys.h"
#include "QVSessionsController.h"
#include "QVTimedRecordingController.h"
#include "QVUtils.h"
#include "ZKShapedButton.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

using namespace QVSessionSourceKeys;

namespace {
// The volume is full (a writer's status): told as the library's lack of space is.
constexpr OSStatus kDiskFullStatus = -34;

// appDidLaunch() drops notices that carry this identifier, so the program's own start does not
// refresh its sources.
const QString kOwnBundleID = QStringLiteral(QV_APP_ID);
const QString kFloatWindow = QStringLiteral("floatWindow");
const QString kAnimateStatus = QStringLiteral("AnimateStatus");
const QString kCustomPresets = QStringLiteral("CustomPresets");
const QString kFrameKey = QStringLiteral("NSWindow Frame Controller");

// The window's full size, with the drawer open. Closed, it is as high as the background plus the
// handle: with a background 120 high that is 120 + 13 = 133, and the drawer gets the other 171 -
// 133 = 38 pixels.
constexpr int kMaxWidth = 177;
constexpr int kMaxHeight = 171;
constexpr int kHandleHeight = 13;
// How far windowWillPositionSheet() moves a sheet down from its proposed place, in pixels.
constexpr int kSheetDrop = 31;

const QColor kMeterBackground = QColor::fromRgbF(0.914f, 0.929f, 0.827f, 1.0f);
const QColor kScrollingTextColor = QColor::fromRgbF(0.3020f, 0.2980f, 0.2745f, 1.0f);

// One store for the whole file: the window's frame, the custom presets and the two switches are
// read and written in the same domain.
plat::Defaults &defaults() { return plat::Defaults::standard(kQVApplicationDefaultsDomain); }

// The skin's face where it is installed, else the desktop's: a list rather than a look in the font
// database, which is slow to wake and need not be awake before the window first shows.
const QStringList &lcdFontFamilies()
{
    // Built on the first call and then kept, since the system font can be asked for only once the
    // application object exists.
    static const QStringList families{QStringLiteral("Lucide Grande"),
                                      QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()};
    return families;
}

// The skin is drawn to the pixel and its text sizes were chosen for it: a point of the design is
// a pixel of the window. A point size would grow with the screen's resolution (a third larger at
// 96 dpi) and outrun the fields made for it.
QFont lcdFont(int points)
{
    QFont font;
    // Families are tried in order, so the second is used where the first is not installed.
    font.setFamilies(lcdFontFamilies());
    font.setPixelSize(points);
    return font;
}

// A ticker or progress message in the skin's message font and colour.
QString scrollMessage(const QString &text)
{
    // Empty stays empty: wrapped in a span it would no longer test as empty.
    if (text.isEmpty())
        return text;
    const QFont font = lcdFont(9);
    // The text goes in with the last arg() call, which fills both remaining places in one pass, so
    // a "%1" inside a message stays as written. It is escaped because the result is read as rich
    // text. Joining the families gives 'Lucide Grande','Other' inside the outer quotes.
    return QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; color:%3; white-space:pre\">%4</span>")
        .arg(font.families().join(QLatin1String("','")))
        .arg(font.pixelSize())
        .arg(kScrollingTextColor.name(), text.toHtmlEscaped());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Creation and teardown

QVController::QVController(QVPreferencesController *preferences, QVSession::Ptr session, QVLibraryWindow *library)
    : mPreferences(preferences), mLibrary(library),
      mSources(QVControllerSources::Owner{
          .editedSession = [this] { return preferencesSession(); },
          .recorderSession = [this] { return mRecorder ? mRecorder->session() : nullptr; }}),
      mFormatMenu(std::make_unique<QVControllerFormatMenu>(
          *this, QVControllerFormatMenu::Owner{
                     .session = [this] { return preferencesSession(); },
                     .useSettings = [this](const QVariantMap &settings) { useFormatSettings(settings); },
                     .showSettings = [this] { showSettings(); }})),
      mReadouts(std::make_unique<QVControllerReadouts>(
          *this, QVControllerReadouts::Owner{
                     .recorder = [this] { return mRecorder.get(); },
                     .setApplicationIcon = [this](const QString &name) { setApplicationIcon(name); }})),
      mFiling(std::make_unique<QVControllerLibraryFiling>(QVControllerLibraryFiling::Owner{
          .window = [this] { return mWindow; },
          .positionSheet = [this](const QRect &proposed) { return windowWillPositionSheet(proposed); },
          .library = [this] { return mLibrary; }}))
{
    QVAudioHardwareForwarder::start();
    // From here on the session is the caller's or the default one; its sources are validated
    // before the recorder is made from it.
    if (!session)
        session = QVSessionAppExtensions::defaultSession();
    validateSourcesInSession(session);
    // Must come before the window is built: preferencesSession() falls back on this session while
    // the preferences hold none.
    setRecordingSession(session);
    mRecorder = makeRecorder(session, {}, {}, false);
    // No button exists yet, so the pause image is skipped here; buildTransport() sets it once the
    // button is made.
    registerRecorderObservers();

    mRecordIndicator = QVUtils::imageNamed(QStringLiteral("record_indicator"));
    mRecordIndicatorDisabled = QVUtils::imageNamed(QStringLiteral("record_indicator_disabled"));
    mPausedIndicator = QVUtils::imageNamed(QStringLiteral("paused_indicator"));

    // The guards collected in mObservers tie these handlers to this object's life; the destructor
    // clears them first.
    auto &center = plat::NotificationCenter::defaultCenter();
    auto observe = [&](const QString &name, plat::NotificationCenter::Observer fn) {
        mObservers.emplace_back(center, center.addObserver(name, nullptr, std::move(fn)));
    };
    observe(kQVApplicationDidBecomeActiveNotification, [this](const plat::Notification &) { appActiveDidChange(true); });
    observe(kQVApplicationDidResignActiveNotification, [this](const plat::Notification &) { appActiveDidChange(false); });
    observe(kQVApplicationModifiersChangedNotification,
            [this](const plat::Notification &n) { modifiersChanged(n.userInfo); });
    observe(kQVApplicationBackgroundTickleNotification, [this](const plat::Notification &) { backgroundTickle(); });
    observe(kQVAudioHardwareDevicesNotification, [this](const plat::Notification &) { deviceListChanged(); });
    observe(kQVAudioHardwareDefaultInputNotification, [this](const plat::Notification &) { defaultInputDeviceChanged(); });
    // The flag goes up first: from then on appDidTerminate() leaves the sources alone and
    // handleRecorderFinished() raises no alert. The frame is saved here because a quit need not
    // pass through hide().
    observe(kQVApplicationWillTerminateNotification, [this](const plat::Notification &) {
        mTerminating = true;
        setApplicationIcon(QStringLiteral("QVP-icon"));
        saveFrame();
    });
    buildWindow();
}

QVController::~QVController()
{
    // The notices go first, since their handlers use the recorder and the widgets taken down
    // below.
    mObservers.clear();
    mRecorderSettingsObserver.reset();
    removeRecorderObservers();
    QObject::disconnect(mSessionConnection);
    // Cleared only where it still points here: another object may have become the delegate since,
    // and keeps its place.
    if (mPreferences && mPreferences->delegate() == this)
        mPreferences->setDelegate(nullptr);
    if (mRecorder && mRecorder->delegate() == this)
        mRecorder->setDelegate(nullptr);
    // Recorders still finishing can outlive this object through other owners, so they must not
    // keep a pointer to it.
    for (const auto &r : mPendingRecorders)
        if (r->delegate() == this)
            r->setDelegate(nullptr);
    if (mWindow) {
        // Without a delegate the window cannot call windowDidAnimate() on its way out.
        mWindow->setDelegate(nullptr);
        delete mGlareWindow;
        // Its destroyed signal removes the defaults observer added in buildWindow(). That
        // connection has this object as its context, so the window has to go here, before the
        // QObject part is torn down.
        delete mWindow;
    }
}

// The recorders made by this class come through here: ordinary ones with null dates and no
// processors, a timed one with the panel's dates and processors on. The result can be null, and
// the callers that replace a working recorder check for that.
std::shared_ptr<QVSessionRecorder> QVController::makeRecorder(const QVSession::Ptr &session, const QDateTime &start,
                                                              const QDateTime &end, bool runProcessors)
{
    return QVSessionRecorder::create(session, start, end, runProcessors, false);
}

void QVController::setSessionRecorder(std::shared_ptr<QVSessionRecorder> recorder)
{
    // Handing back the recorder already in use changes nothing, so its observers are not taken off
    // and put on again.
    if (recorder == mRecorder)
        return;
    // Works on mRecorder, so it must run before the pointer changes; otherwise the old recorder
    // would go on reporting to this window.
    removeRecorderObservers();
    mRecorder = std::move(recorder);
    registerRecorderObservers();
}

QVSession::Ptr QVController::preferencesSession()
{
    // Until the preferences hold a session (while this window is built), theirs would be a fresh
    // copy of the stored default each time it is asked for; the recorder's is that one, validated.
    QVSession::Ptr session = mPreferences ? mPreferences->currentSession() : nullptr;
    // Can still be null when neither side has a session; updateGUI() and updateSourcePopUps() then
    // show no sources.
    return session ? session : mRecorderSession;
}

// ---------------------------------------------------------------------------------------------
// Observable state

bool QVController::isRecording() const { return mRecorder && mRecorder->isRecording(); }
bool QVController::isRunning() const { return mRecorder && mRecorder->isRunning(); }
bool QVController::isFinishing() const { return mRecorder && mRecorder->isFinishing(); }
bool QVController::isPaused() const { return mRecorder && mRecorder->isPaused(); }
// Wider than isRecording(): a timed recording that is armed but has not begun counts too, which
// keeps its recorder from being replaced.
bool QVController::isRecordingOrPending() const { return mRecorder && mRecorder->isRecordingOrPending(); }
// Anything but None counts, so the LivePreview and PlayThrough modes both light the button.
bool QVController::isPlaythrough() const { return mRecorder && mRecorder->previewMode() != OVLPreviewMode::None; }

// Sends one stateChanged signal per key, in the order given. The values are not sent along; a
// listener asks the matching method.
void QVController::announce(std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        emit stateChanged(QString::fromLatin1(key));
}

// ---------------------------------------------------------------------------------------------
// Session and recorder

void QVController::setRecordingSession(const QVSession::Ptr &session)
{
    // The same object again keeps its connection; only a different session is wired up anew.
    if (session == mRecorderSession)
        return;
    // The old session may live on elsewhere, for example in a recorder still finishing, and its
    // changes must no longer rebuild this window's recorder.
    QObject::disconnect(mSessionConnection);
    mRecorderSession = session;
    watchNamedProcesses();
    if (session)
        mSessionConnection = connect(session.get(), &QVSession::valueChanged, this, [this](const QString &key) {
            // This setting is taken up by making a new recorder, which is not done while the
            // present one runs.
            if (key == QLatin1String("recordLosslessBacking") && !isRunning())
                recreateRecorder();
        });
}

QVSession::Ptr QVController::validatedSession()
{
    // Looks in order at the preferences' session, the recorder's and the stored default, so
    // validation has a session even without preferences.
    QVSession::Ptr session = mPreferences ? mPreferences->session() : nullptr;
    if (!session)
        session = mRecorderSession ? mRecorderSession : QVSessionAppExtensions::defaultSession();
    return validateSourcesInSession(session);
}

void QVController::updateUserSources()
{
    // An armed timed recording is kept as a recording is: a new recorder would drop its start.
    if (!mRecorder || mRecorder->isRecordingOrPending())
        return;
    // The new sources are written into the recorder's own session object, so whoever shares it
    // sees them as well.
    const QVSession::Ptr recorderSession = mRecorder->session();
    if (!recorderSession)
        return;
    const QVSession::Ptr copy = QVControllerSources::withUserSources(*recorderSession);
    // An empty list is not taken over, which leaves the recorder with the sources it had. An equal
    // list stops here too, so a device notice that changes nothing does not rebuild the recorder.
    if (!copy || copy->sources().isEmpty() || copy->sources() == recorderSession->sources())
        return;
    recorderSession->setSources(copy->sources());
    // With preferences the new recorder is made through them, so that they and this window go on
    // with the same session; without them it is made here.
    if (mPreferences) {
        mPreferences->setSession(recorderSession);
        mPreferences->updateRecorder();
    } else {
        mRecorder->setSession(recorderSession);
        updateRecorder();
    }
}

std::shared_ptr<QVSessionRecorder> QVController::updateRecorder()
{
    // The recorder in use is returned unchanged while it records or is armed, so callers must not
    // take the result for a new one.
    if (isRecordingOrPending())
        return mRecorder;
    const QVSession::Ptr session = validatedSession();
    setRecordingSession(session);
    // Taken off before the new one is made and put back below on whichever recorder is then
    // current: the replacement, or the old one if making it failed.
    removeRecorderObservers();
    std::shared_ptr<QVSessionRecorder> replacement = makeRecorder(session, {}, {}, false);
    // A recorder that cannot be made leaves the working one in place.
    if (replacement) {
        mRecorder = std::move(replacement);
    }
    registerRecorderObservers();
    updateGUI();
    // The ticker does not exist until the window has been built.
    if (mScrollingTextView)
        mScrollingTextView->reset();
    announce({"recordingOrPending", "recording", "running"});
    return mRecorder;
}

// Makes the recorder anew by the same road as other changes: through the preferences where there
// are some, otherwise directly. A recording or an armed start is left alone.
void QVController::recreateRecorder()
{
    if (isRecordingOrPending())
        return;
    if (mPreferences)
        mPreferences->updateRecorder();
    else
        updateRecorder();
}

void QVController::updatePauseButton()
{
    setButtonImage(mPauseButton, isPaused() ? QStringLiteral("button_pause_pressed") : QStringLiteral("button_pause"));
}

void QVController::registerRecorderObservers()
{
    // Each call needs a removeRecorderObservers() before the next: the token below is overwritten,
    // and the observer it stood for could then no longer be removed.
    if (!mRecorder)
        return;
    // Another recorder may be paused or not: the button shows this one.
    updatePauseButton();
    OVLAudioRecorder *recorder = mRecorder.get();
    // Record then only starts the sources: what plays at the press is in the take.
    recorder->setKeepsInputReady(true);
    mRecorderObserver = recorder->addKeyObserver([this](const QString &key) { recorderKeyChanged(key); });
    // The settings notice is filtered by recorder, so a change in another one does not redraw this
    // window.
    auto &center = plat::NotificationCenter::defaultCenter();
    mRecorderSettingsObserver = plat::ObserverGuard(
        center, center.addObserver(kOVLAudioRecorderSettingsChangedNotification, recorder,
                                   [this](const plat::Notification &) { updateGUI(); }));
}

void QVController::removeRecorderObservers()
{
    // Undoes registerRecorderObservers() on the current recorder: one that is being put aside must
    // not keep the input ready.
    if (mRecorder)
        mRecorder->setKeepsInputReady(false);
    if (mRecorder && mRecorderObserver)
        mRecorder->removeKeyObserver(mRecorderObserver);
    // Zero means no observer, so a second call in a row does not remove the same token twice.
    mRecorderObserver = 0;
    mRecorderSettingsObserver.reset();
}

void QVController::recorderKeyChanged(const QString &key)
{
    // Called for the current recorder's changes, and directly by timedRecording() for a change
    // that came before the observers did. It uses mRecorder unchecked in places, so there must be
    // one.
    if (key == QLatin1String("previewMode")) {
        if (mRecorder->previewMode() != OVLPreviewMode::None) {
            startLevelUpdates();
            setButtonImage(mPlayThroughButton, QStringLiteral("button_playthrough_pressed"));
        } else {
            // Levels are shared by preview and recording: they stop with the preview only when no
            // recording still needs them.
            if (!isRecording())
                stopLevelUpdates();
            setButtonImage(mPlayThroughButton, QStringLiteral("button_playthrough"));
        }
        announce({"playthrough"});
        updateDrawerHandle();
    } else if (key == QLatin1String("paused")) {
        updatePauseButton();
        announce({"paused"});
    } else if (key == QLatin1String("recording") || key == QLatin1String("recordPending")) {
        enableSourceControls();
        updateDrawerHandle();
        // Sources are remembered when a recording begins or is armed, not when it ends: the same
        // key also arrives with the flag going down.
        if (isRecordingOrPending() && mRecorder->session())
            QVControllerSources::rememberUserSources(mRecorder->session()->sources());
        announce({"recordingOrPending"});
    }
}

void QVController::sessionRecorderStarted(QVSessionRecorder *) { announce({"running"}); }

// ---------------------------------------------------------------------------------------------
// Sources

void QVController::deviceListChanged()
{
    // The session is brought up to date first, because the pop-ups are filled from it.
    updateUserSources();
    updateSourcePopUps();
}

void QVController::defaultInputDeviceChanged() { updateSourcePopUps(); }

void QVController::appDidLaunch(const QVariantMap &userInfo)
{
    const QString id = userInfo.value(kQVAppBundleIdentifier).toString();
    // Most launches end here: a process without an identifier, this program itself, or one that
    // the sources do not concern changes nothing.
    if (id.isEmpty() || id == kOwnBundleID || !concernsSources(userInfo))
        return;
    updateUserSources();
    updateSourcePopUps();
}

void QVController::appDidTerminate(const QVariantMap &userInfo)
{
    // The sources stay as they are while the program quits; pruning now would drop applications
    // that happen to close at the same time.
    if (mTerminating || (QVSessionApplication::shared() && QVSessionApplication::shared()->isTerminating()))
        return;
    if (!concernsSources(userInfo))
        return;
    // The validated session is pruned in place; the preferences are told only when they edit
    // another session object.
    const QVSession::Ptr validated = validatedSession();
    if (mPreferences) {
        const QVSession::Ptr current = mPreferences->session();
        if (validated && (!current || validated->sources() != current->sources()))
            mPreferences->setSession(validated);
    }
    updateSourcePopUps();
}

void QVController::updateSourcePopUps()
{
    // Done before the early return, so the watched processes follow the session even where there
    // are no pop-ups to fill.
    watchNamedProcesses();
    if (!mSourcePopUp_One || !mPreferences)
        return;
    const QVSession::Ptr session = preferencesSession();
    const QVariantList sources = session ? session->sources() : QVariantList();
    // value() gives an empty entry past the end of the list instead of failing: with one source,
    // the second map is simply empty.
    const QVariantMap first = sources.value(0).toMap();
    const QVariantMap second = sources.value(1).toMap();
    mPreferences->updateSourcePopUp(mSourcePopUp_One, first, QString(), QString(), false, false);
    // The second pop-up is also told what the first one holds, so the two must be updated together
    // when the first source changes.
    mPreferences->updateSourcePopUp(mSourcePopUp_Two, second, first.value(kBundleID).toString(),
                                    first.value(kAudioDeviceUID).toString(), false, true);
    enableSourceControls();
}

void QVController::changeSource(QComboBox *popUp)
{
    if (!mPreferences)
        return;
    // A pop-up stands for a position in the session's source list, 0 or 1. The preferences make
    // the change; without them a choice has no effect.
    if (popUp == mSourcePopUp_One)
        mPreferences->changeSource(popUp, 0);
    else if (popUp == mSourcePopUp_Two)
        mPreferences->changeSource(popUp, 1);
}

void QVController::enableSourceControls()
{
    // The source pop-ups stay locked until the finished take is encoded, while the format button
    // is free again as soon as recording stops.
    const bool busy = isRecordingOrPending();
    for (QComboBox *p : {mSourcePopUp_One, mSourcePopUp_Two})
        if (p)
            p->setEnabled(!busy && !isFinishing());
    if (mFormatDropDownButton)
        mFormatDropDownButton->setEnabled(!busy);
}

// ---------------------------------------------------------------------------------------------
// Format presets

void QVController::loadFormatPresets()
{
    // The program's own presets and the user's stored ones are passed apart. Only the menu's data
    // changes here; updateFormatPresetsMenu() has to follow for it to show.
    mFormatMenu->setPresets(QVFormatPresetsController::formatPresets(),
                            QVControllerSources::dictionariesOf(defaults().value(kCustomPresets)));
}

void QVController::useFormatSettings(const QVariantMap &settings)
{
    // The preferences take the settings first, because updateGUI() below reads the session back
    // from them for the ticker's text.
    if (mPreferences)
        mPreferences->setSelectedPreset(settings);
    updateGUI();
    // A running take keeps the format it began with. An armed one is not recording yet and does
    // take the new settings.
    if (mRecorder && !mRecorder->isRecording())
        mRecorder->setSettings(settings);
    if (mScrollingTextView)
        mScrollingTextView->reset();
}

// ---------------------------------------------------------------------------------------------
// Recording commands

Qt::KeyboardModifiers QVController::currentModifiers() const { return QGuiApplication::keyboardModifiers(); }

// keyboardModifiers() follows the events this application receives, which stop while another one
// has the keyboard; the state reported by the server does not.
Qt::KeyboardModifiers QVController::queryModifiers() const { return QVServerModifiers::shared().modifiers(); }

bool QVController::applicationIsActive() const { return mActive; }

void QVController::runAlert(const QString &message, const QString &informative)
{
    // exec() returns once the alert is answered, but events go on meanwhile: a recording may have
    // begun or ended by then, so callers report last.
    QMessageBox box(QMessageBox::Warning, QString(), message, QMessageBox::Ok, mWindow);
    box.setInformativeText(informative);
    box.exec();
}

// The result 1 means the user accepted; timedRecording() takes any other value as a cancel.
int QVController::runTimedRecordingPanel(QVTimedRecordingController &panel) { return panel.runModal(); }

void QVController::reportStatus(OSStatus status)
{
    if (status == 0)
        return;
    // Both codes mean a full volume, one from the library and one from a writer, so -34 gives the
    // same advice as the library's own code.
    if (status == kQVLibraryNoSpaceErr || status == kDiskFullStatus) {
        runAlert(plat::localizedString(QStringLiteral("Not Enough Space Available in the Library")),
                 plat::localizedString(QStringLiteral("Free up some space.")));
        return;
    }
    // A failure the recorder has words for is told in them (which folder, and why).
    if (mRecorder)
        if (const std::optional<plat::Error> error = mRecorder->error();
            error && OSStatus(error->code) == status && error->userInfo.contains(plat::kLocalizedDescriptionKey)) {
            runAlert(plat::localizedString(QStringLiteral("Unable to record")), error->localizedDescription());
            return;
        }
    // Nothing better is known about this failure, so the bare number is shown.
    runAlert(QStringLiteral("%1 %2").arg(plat::localizedString(QStringLiteral("Unexpected error: "))).arg(status),
             QString());
}

void QVController::start()
{
    // Read once, so that the branches below judge the same keys. While recording, Shift splits and
    // no Shift does nothing; when idle, Alt opens the timed panel and anything else records at
    // once.
    const Qt::KeyboardModifiers mods = currentModifiers();
    if (mPreferences)
        mPreferences->commitChanges();
    if (!mRecorder)
        return;
    OSStatus status = 0;
    if (mRecorder->isRecording()) {
        if (mods & Qt::ShiftModifier)
            status = mRecorder->split();
    } else if (mods & Qt::AltModifier) {
        // Reports its own failure, which is why the status stays 0 on this path.
        timedRecording();
    } else {
        // A recorder left over from a timed recording may still carry its dates; without clearing
        // them this press would not mean "now, until stopped".
        mRecorder->setStartDate({});
        mRecorder->setEndDate({});
        status = mRecorder->startRecording();
    }
    // Announced before the report, since an alert holds this method up until it is answered.
    announce({"recording"});
    reportStatus(status);
}

void QVController::stop()
{
    if (!mRecorder)
        return;
    // Ends the capture, not the work: what is left to encode is handed to the readouts below as
    // the finishing progress, and handleRecorderFinished() brings the window back to idle.
    mRecorder->stop();
    announce({"running", "finishing"});
    stopLevelUpdates();
    updateGUI();
    if (mPreferences)
        mPreferences->updateMeters();
    mReadouts->beginFinishing(mRecorder->amountLeftToEncode());
}

void QVController::pause()
{
    // Only a recording pauses; the button's image follows the recorder's "paused".
    if (!mRecorder || !mRecorder->isRecording())
        return;
    // One command serves both ways, decided by the recorder's state rather than by the button's
    // picture.
    if (mRecorder->isPaused())
        mRecorder->resume();
    else
        mRecorder->pause();
}

void QVController::split()
{
    if (mRecorder)
        reportStatus(mRecorder->split());
}

void QVController::markRecording()
{
    if (mRecorder)
        mRecorder->addMarkerNow();
}

void QVController::mute(QAction *sender)
{
    // Without a menu item (a forwarded command) the recorder's own state is toggled.
    const bool on = sender ? !sender->property("muteState").toBool() : !(mRecorder && mRecorder->muted());
    // The state is kept in a property of its own because a checkable action flips its check mark
    // before its handler runs, so reading the mark would be one step off. On the first use the
    // property is missing and reads as false, which turns muting on. The item is remembered so
    // that the end of a recording can clear its mark.
    if (sender) {
        sender->setCheckable(true);
        sender->setProperty("muteState", on);
        sender->setChecked(on);
        if (sender != mMuteItem)
            mMuteItem = sender;
    }
    if (mRecorder)
        mRecorder->setMuted(on);
}

void QVController::timedRecording()
{
    QVTimedRecordingController panel(mWindow);
    // Cancelled: neither the session nor the recorder has been touched yet.
    if (runTimedRecordingPanel(panel) != 1)
        return;
    const QVSession::Ptr session = validatedSession();
    setRecordingSession(session);
    const QString name = panel.customName();
    // A custom name becomes the prefix, with the application's name left out and a counting suffix
    // to tell several takes apart. Turning specifyFileName off also keeps handleRecorderFinished()
    // from opening its naming sheet afterwards. With no name, the session's own naming stays.
    if (!name.isEmpty()) {
        session->setFileSuffixType(QStringLiteral("INCREMENT"));
        session->setIncludeAppName(false);
        session->setSpecifyFileName(false);
        session->setIncludePrefix(true);
        session->setPrefix(name);
    }
    // The new recorder is made before the old one goes: a failure keeps the window working.
    std::shared_ptr<QVSessionRecorder> replacement = makeRecorder(session, panel.startDate(), panel.endDate(), true);
    // The old recorder still has its observers at this point, so the window goes on with it as
    // before.
    if (!replacement) {
        runAlert(plat::localizedString(QStringLiteral("The timed recording could not be set up.")), QString());
        return;
    }
    // Taken off before the old recorder is stopped, so that its last changes do not redraw buttons
    // that are about to show the new one.
    removeRecorderObservers();
    // Read before the stop and given to the new recorder below, so that listening goes on across
    // the exchange.
    const OVLPreviewMode oldMode = mRecorder ? mRecorder->previewMode() : OVLPreviewMode::None;
    if (mRecorder && mRecorder->isRunning())
        mRecorder->stop();
    mRecorder = std::move(replacement);
    if (oldMode != OVLPreviewMode::None)
        mRecorder->setPreviewMode(oldMode);
    registerRecorderObservers();
    if (mPreferences)
        mPreferences->setSessionRecorder(mRecorder);
    // Set after the preferences have received the recorder, so that this window ends up as its
    // delegate whatever they set.
    mRecorder->setDelegate(this);
    announce({"running"});
    // The new recorder armed its start before the observers came: show it as pending now.
    recorderKeyChanged(QStringLiteral("recordPending"));
}

void QVController::preview(bool on)
{
    if (!mRecorder)
        return;
    if (on) {
        // The level display is running before the preview is switched on; recorderKeyChanged()
        // then sets the button from the recorder's own report.
        startLevelUpdates();
        mRecorder->setPreviewMode(OVLPreviewMode::LivePreview);
    } else {
        // Turning the preview off in mid-recording leaves the levels running for the take.
        if (!mRecorder->isRecording())
            stopLevelUpdates();
        mRecorder->setPreviewMode(OVLPreviewMode::None);
    }
}

void QVController::playthroughChanged()
{
    if (!mRecorder)
        return;
    // Alt matters only when switching on. With a preview already running, a press goes to the
    // other branch and turns it off, Alt or not.
    if ((currentModifiers() & Qt::AltModifier) && !isPlaythrough()) {
        mRecorder->setRealtimeKext(true);
        setPlaythrough(true);
    } else {
        setLivePreview(!isPlaythrough());
    }
}

void QVController::setPlaythrough(bool on)
{
    if (!mRecorder)
        return;
    // The keys are read again here, so a caller that wants PlayThrough needs Alt held: on with Alt
    // gives PlayThrough, on without it LivePreview, and off gives None.
    mRecorder->setPreviewMode(!on                                       ? OVLPreviewMode::None
                              : (currentModifiers() & Qt::AltModifier) ? OVLPreviewMode::PlayThrough
                                                                       : OVLPreviewMode::LivePreview);
    if (mPreferences)
        mPreferences->updateMeters();
}

void QVController::setLivePreview(bool on)
{
    if (!mRecorder)
        return;
    mRecorder->setPreviewMode(on ? OVLPreviewMode::LivePreview : OVLPreviewMode::None);
    announce({"playthrough"});
    if (mPreferences)
        mPreferences->updateMeters();
}

void QVController::livePreviewChanged(bool on)
{
    if (!mRecorder)
        return;
    // Does the same as setLivePreview() except for the announcement, which comes through the
    // recorder's "previewMode" change.
    mRecorder->setPreviewMode(on ? OVLPreviewMode::LivePreview : OVLPreviewMode::None);
    if (mPreferences)
        mPreferences->updateMeters();
}

bool QVController::validateMenuItem(const QString &command, int tag) const
{
    // A marker and a split need a take to act on. Other commands are enabled unless their tag is
    // -1.
    if (command == QLatin1String("markRecording") || command == QLatin1String("split"))
        return isRecording();
    return tag != -1;
}

void QVController::showSettings()
{
    if (mPreferences) {
        // The pane is chosen before the window shows, and the details open last, on top of the
        // pane they belong to.
        mPreferences->selectPaneWithIdentifier(QStringLiteral("FORMAT"));
        mPreferences->showPreferences();
        mPreferences->showFormatDetails();
    }
}

void QVController::showEffects()
{
    if (mPreferences) {
        mPreferences->selectPaneWithIdentifier(QStringLiteral("EFFECTS"));
        mPreferences->showPreferences();
    }
}

void QVController::showLibrary()
{
    if (mLibrary)
        mLibrary->showWindow();
}

void QVController::updateRecordButton(bool optionDown, bool shiftDown)
{
    // The picture tells what a press would do in start(): Shift matters while recording, Alt while
    // idle. With both held in a recording, the split image shows.
    if (isRecording())
        setRecordButtonImages(shiftDown ? QStringLiteral("button_split") : QStringLiteral("button_recording"));
    else
        setRecordButtonImages(optionDown ? QStringLiteral("button_timedrecord") : QStringLiteral("button_record"));
}

void QVController::modifiersChanged(const QVariantMap &userInfo)
{
    // The flags travel as an int in the notice. They are preferred to currentModifiers() because
    // they hold the state after the change, which the event may not.
    const QVariant flags = userInfo.value(QStringLiteral("modifierFlags"));
    const Qt::KeyboardModifiers mods =
        flags.isValid() ? Qt::KeyboardModifiers(flags.toInt()) : currentModifiers();
    updateRecordButton(mods & Qt::AltModifier, mods & Qt::ShiftModifier);
}

void QVController::backgroundTickle()
{
    // While the application is inactive no key event reaches it, so the button is kept in step
    // with the keys from here.
    const Qt::KeyboardModifiers mods = queryModifiers();
    updateRecordButton(mods & Qt::AltModifier, mods & Qt::ShiftModifier);
}

// ---------------------------------------------------------------------------------------------
// Finishing

void QVController::handleRecorderDidBegin(const void *recorder)
{
    // Notices come from any recorder in the process. The cast matters: the sender is compared as
    // an untyped address, and a base class part need not lie at the same address as the whole
    // object.
    if (!mRecorder || recorder != static_cast<const OVLAudioRecorder *>(mRecorder.get()))
        return;
    // The shared pointer keeps the recorder alive until it has finished, even if another becomes
    // current. A recorder started again while still in the list is not entered twice.
    if (std::find(mPendingRecorders.begin(), mPendingRecorders.end(), mRecorder) == mPendingRecorders.end())
        mPendingRecorders.push_back(mRecorder);
    startStatusUpdates();
    setRecordButtonImages(QStringLiteral("button_recording"));
    startLevelUpdates();
    announce({"recording"});
}

void QVController::handleRecorderFinished(const void *recorder)
{
    // False for a recorder that was replaced while it was still encoding; such a one is filed
    // below, but may not speak for the current one.
    const bool own = mRecorder && recorder == static_cast<const OVLAudioRecorder *>(mRecorder.get());
    // A recording that stopped by itself says why, once its files are filed; not while quitting.
    if (own && mRecorder->failureStatus() != 0) {
        // The alert waits for the event loop, so the rest of this method runs first. The status is
        // copied now because another recorder may be current by then, and the timer is dropped if
        // this object goes.
        const QVSessionApplication *app = QVSessionApplication::shared();
        if (!mTerminating && !(app && app->isTerminating()))
            QTimer::singleShot(0, this, [this, status = mRecorder->failureStatus()] { reportStatus(status); });
    }
    // When a replaced recorder finishes during a new recording, neither test holds and the display
    // of the running take is left alone.
    if (own || !isRecording()) {
        mReadouts->resetStatus();
        stopStatusUpdates();
        if (!isPlaythrough())
            stopLevelUpdates();
        setRecordButtonImages(QStringLiteral("button_record"));
        announce({"playthrough", "running", "finishing", "recording"});
        // The bar is set to full, since the last progress step may have stopped short of it.
        if (QVLabeledProgressView *progress = mReadouts->progressView())
            progress->setFloatValue(1.0f);
        if (mWindow)
            mWindow->update();
        showTicker();
    }
    auto pending = std::find_if(mPendingRecorders.begin(), mPendingRecorders.end(), [&](const auto &r) {
        return recorder == static_cast<const OVLAudioRecorder *>(r.get());
    });
    if (pending != mPendingRecorders.end()) {
        // The copy must be made before the erase: the list may hold the last reference to this
        // recorder.
        const std::shared_ptr<QVSessionRecorder> finished = *pending;
        mPendingRecorders.erase(pending);
        const QVSession::Ptr session = finished->session();
        // The naming sheet opens only when the session asks for a name and there is something to
        // name: a take without files or samples is passed over.
        if (session && session->specifyFileName() && !finished->recordedFiles().isEmpty()
            && finished->totalSamplesCaptured() > 0)
            mFiling->beginSheet(finished);
    }
    if (mMuteItem) {
        mMuteItem->setProperty("muteState", false);
        mMuteItem->setChecked(false);
    }
    enableSourceControls();
    // A quit that waits for recordings goes on from this notice. With two recorders finishing, the
    // first leaves one in the list and posts nothing; the second empties it and posts. It is sent
    // even when no quit is waiting.
    if (mPendingRecorders.empty())
        plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
}

// ---------------------------------------------------------------------------------------------
// Window

void QVController::showWindow()
{
    if (!mWindow)
        return;
    mWindow->show();
    mWindow->raise();
    if (mGlareWindow) {
        // The glare is a window of its own: it is aligned before it shows, so it does not flash in
        // an old place, and raised after the main window so that it lies on top.
        alignGlareWindow();
        mGlareWindow->show();
        mGlareWindow->raise();
    }
}

void QVController::hide()
{
    if (!mWindow)
        return;
    // Saved while the window still has its place on the screen. The glare has to be hidden by
    // itself, being a separate window.
    saveFrame();
    if (mGlareWindow)
        mGlareWindow->hide();
    mWindow->hide();
}

namespace {

// Refreshes a source pop-up's items just before it opens, so that devices and applications that
// came or went since show as they are: nothing looks for applications while no list shows them.
class PopUpWatcher : public QObject {
public:
    // The controller is the parent, so one watcher serves both pop-ups and goes with the
    // controller.
    explicit PopUpWatcher(QVController *controller) : QObject(controller), mController(controller) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A filter sees the press before the pop-up does, so the list is fresh when it opens. The
        // poll comes first because the items are built from what it finds.
        if (event->type() == QEvent::MouseButtonPress) {
            if (QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier())
                notifier->poll();
            mController->updateSourcePopUps();
        }
        // The press is passed on; otherwise the pop-up would not open.
        return false;
    }

private:
    QVController *mController;
};

// Keeps the drawer handle on the window's bottom edge and the glare on the readout screen.
class WindowWatcher : public QObject {
public:
    WindowWatcher(QVController *controller, QWidget *handle) : QObject(controller), mController(controller), mHandle(handle) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
            QWidget *w = mHandle->window();
            // With the window 133 high the handle goes to 133 - 13 = 120, just under a background
            // of 120; at 171 it goes to 158.
            mHandle->move(0, w->height() - kHandleHeight);
            mHandle->raise();
            // Child windows do not follow their parent here: the glare is moved along.
            mController->alignGlareWindow();
        }
        return false;
    }

private:
    QVController *mController;
    QWidget *mHandle;
};

// The pressed picture is found by name: "button_record" goes with "button_record_pressed".
// setRecordButtonImages() relies on the same pattern.
ZKShapedButton *makeButton(QWidget *parent, const QString &name, const QRect &frame, const QString &image)
{
    auto *b = new ZKShapedButton(parent);
    b->setObjectName(name);
    b->setGeometry(frame);
    b->setImage(QVUtils::imageNamed(image));
    b->setAlternateImage(QVUtils::imageNamed(image + QStringLiteral("_pressed")));
    return b;
}

OVLLightweightImageView *makeImageView(QWidget *parent, const QString &name, const QRect &frame)
{
    auto *v = new OVLLightweightImageView(parent);
    v->setObjectName(name);
    v->setGeometry(frame);
    return v;
}

} // namespace

void QVController::buildWindow()
{
    const QImage background = QVUtils::imageNamed(QStringLiteral("background"));
    // Without the artwork the window still gets a usable size, at its full width.
    const QSize backgroundSize = background.isNull() ? QSize(kMaxWidth, 120) : background.size();

    mWindow = new QVImageWindow;
    mWindow->setObjectName(QStringLiteral("Controller"));
    mWindow->setWindowTitle(QStringLiteral("Quavix Studio"));
    mWindowView = new QWidget(mWindow);
    mWindowView->setObjectName(QStringLiteral("mWindowView"));
    mWindowView->setGeometry(0, 0, kMaxWidth, kMaxHeight);
    // Kept far off any screen while it is built; restoreFrame() then gives it its real place.
    mWindow->move(-10000, -10000);
    mWindow->setMouseCanDrag(true);
    mWindow->setMaximumSize(kMaxWidth, kMaxHeight);
    // The smallest size is the closed drawer: the background and the handle, with nothing of the
    // drawer showing.
    mWindow->setMinimumSize(backgroundSize.width(), backgroundSize.height() + kHandleHeight);
    mWindow->resize(mWindow->minimumSize());

    // Children made later lie on top, so the drawer comes first, then the background that covers
    // it, then the screen and the buttons.
    buildDrawer(backgroundSize);

    mBackgroundImageView = makeImageView(mWindowView, QStringLiteral("mBackgroundImageView"),
                                         QRect(QPoint(0, 0), backgroundSize));
    // The skin under the controls, and (below) the handle over the window's bottom edge: layers
    // that lie on other views by design.
    mBackgroundImageView->setProperty("qvLayered", true);
    buildScreen();
    buildTransport();

    loadFormatPresets();
    // A child of the window rather than of mWindowView, so it can sit on the bottom edge while the
    // fixed view behind it is cut off by the window.
    mDrawerHandle = new QVDrawerHandle(mWindow);
    mDrawerHandle->setObjectName(QStringLiteral("mDrawerHandle"));
    mDrawerHandle->setProperty("qvLayered", true);
    mDrawerHandle->setGeometry(0, mWindow->height() - kHandleHeight, kMaxWidth, kHandleHeight);
    mDrawerHandle->setScalesToFit(true);
    // Installed before the frame is restored, so the handle follows the restored size. The glare
    // does not exist yet, and alignGlareWindow() returns early without it.
    mWindow->installEventFilter(new WindowWatcher(this, mDrawerHandle));

    restoreFrame();
    styleReadouts();
    updateGUI();

    // Both switches are on until the user decides; a stored false counts as present and stays.
    // This runs before the observer below is added, so these writes do not set off prefsChanged().
    for (const QString &key : {kFloatWindow, kAnimateStatus})
        if (!defaults().contains(key))
            defaults().setValue(key, true);
    mWindow->setFloatingWindow(defaults().boolValue(kFloatWindow));
    mScrollingTextView->setAnimates(defaults().boolValue(kAnimateStatus));
    auto &center = plat::NotificationCenter::defaultCenter();
    mObservers.emplace_back(center, center.addObserver(kQVPreferencesChangedNotification, nullptr,
                                                       [this](const plat::Notification &) { prefsChanged(nullptr); }));
    const auto token = defaults().addObserver(QString(), [this](const QString &key, const QVariant &) {
        if (key == kFloatWindow || key == kAnimateStatus)
            prefsChanged(nullptr);
    });
    // The handler uses the window and the ticker, so it is removed with them. The token is
    // captured by value, because the local is gone by then.
    connect(mWindow, &QObject::destroyed, this, [token] { defaults().removeObserver(token); });

    const QImage glare = QVUtils::imageNamed(QStringLiteral("screen_glare"));
    mGlareWindow = QVGlareWindow::imageWindowWithSize(glare.isNull() ? QSize(60, 20) : glare.size(), QPoint(-10000, -10000));
    mGlareWindow->setObjectName(QStringLiteral("glare"));
    mGlareWindow->setImage(glare);
    mWindow->setDelegate(this);

    loadFormatPresets();
    updateFormatPresetsMenu();
    // Begun only now that the readouts and buttons exist, since the handlers for a recorder's
    // begin and end draw on them.
    observeRecorders();
    setApplicationIcon(QStringLiteral("QVP-icon"));
    updateBackground();
    updateDrawerHandle();

    // Needs the screen and the ticker made in buildScreen().
    buildProgressView();
}

void QVController::buildDrawer(const QSize &backgroundSize)
{
    // The drawer lies under the background and shows as the window grows.
    mDrawerView = new QWidget(mWindowView);
    mDrawerView->setObjectName(QStringLiteral("mDrawerView"));
    // The drawer fills what the full window leaves between background and handle: with a
    // background of 120 that is 171 - 120 - 13 = 38 pixels. The two rows below, at 2 and 20 and 16
    // high, end at 36 and fit.
    mDrawerView->setGeometry(0, backgroundSize.height(), kMaxWidth, kMaxHeight - backgroundSize.height() - kHandleHeight);
    mDrawerView->setAutoFillBackground(true);
    // The pop-ups take the skin's font from the drawer as they are made: set on a pop-up itself,
    // a font makes it build its list window at once.
    mDrawerView->setFont(lcdFont(9));
    mSourceWiresImageView = makeImageView(mDrawerView, QStringLiteral("mSourceWiresImageView"), QRect(2, 2, 20, 34));
    mSourceOneIconImageView = makeImageView(mDrawerView, QStringLiteral("mSourceOneIconImageView"), QRect(24, 2, 16, 16));
    mSourceTwoIconImageView = makeImageView(mDrawerView, QStringLiteral("mSourceTwoIconImageView"), QRect(24, 20, 16, 16));
    mSourcePopUp_One = new QComboBox(mDrawerView);
    mSourcePopUp_One->setObjectName(QStringLiteral("mSourcePopUp_One"));
    mSourcePopUp_One->setGeometry(42, 2, 130, 16);
    mSourcePopUp_Two = new QComboBox(mDrawerView);
    mSourcePopUp_Two->setObjectName(QStringLiteral("mSourcePopUp_Two"));
    mSourcePopUp_Two->setGeometry(42, 20, 130, 16);
    auto *popUpWatcher = new PopUpWatcher(this);
    for (QComboBox *p : {mSourcePopUp_One, mSourcePopUp_Two}) {
        p->installEventFilter(popUpWatcher);
        QVPopUpClickFilter::install(p);
        // activated comes from a choice by the user, not from changes made in code, so refilling
        // the list does not count as choosing a source.
        connect(p, &QComboBox::activated, this, [this, p](int index) {
            const QString title = p->itemText(index);
            // The entry is known by its translated title, which must stay the same text as the one
            // put into the list. The "0" or "1" names the source position to fill.
            if (title == plat::localizedString(QStringLiteral("Process ID...")) && mPreferences)
                mPreferences->runPIDSelectionModalForWindow(mWindow, p == mSourcePopUp_One ? QStringLiteral("0")
                                                                                           : QStringLiteral("1"));
            else
                changeSource(p);
        });
    }
}

void QVController::buildScreen()
{
    mScreenView = new QWidget(mWindowView);
    mScreenView->setObjectName(QStringLiteral("mScreenView"));
    mScreenView->setGeometry(10, 8, 157, 60);
    mReadouts->buildFields(mScreenView);
    mScrollingTextView = new QVScrollingTextView(mScreenView);
    mScrollingTextView->setObjectName(QStringLiteral("mScrollingTextView"));
    // The band runs down to the screen's bottom margin: while a message rises out and the next
    // one follows a band's height below, the two stand a line apart rather than run together.
    mScrollingTextView->setGeometry(4, 38, 149, 20);
}

void QVController::buildTransport()
{
    mRecordButton = makeButton(mWindowView, QStringLiteral("mRecordButton"), QRect(12, 76, 40, 32), QStringLiteral("button_record"));
    // makeButton() sets no "imageName" property, so the first call of setRecordButtonImages()
    // loads the artwork and sets the property even when the name is this one.
    mRecordButtonImageName = QStringLiteral("button_record");
    mPauseButton = makeButton(mWindowView, QStringLiteral("mPauseButton"), QRect(56, 80, 26, 26), QStringLiteral("button_pause"));
    mPlayThroughButton = makeButton(mWindowView, QStringLiteral("mPlayThroughButton"), QRect(86, 80, 26, 26),
                                    QStringLiteral("button_playthrough"));
    connect(mRecordButton, &QAbstractButton::clicked, this, [this] {
        // A plain press during a recording stops it; with Shift held it goes to start(), which
        // splits the take instead.
        if (isRecording() && !(currentModifiers() & Qt::ShiftModifier))
            stop();
        else
            start();
    });
    connect(mPauseButton, &QAbstractButton::clicked, this, [this] { pause(); });
    updatePauseButton();
    connect(mPlayThroughButton, &QAbstractButton::clicked, this, [this] { playthroughChanged(); });
    mFormatDropDownButton = new QToolButton(mWindowView);
    mFormatDropDownButton->setObjectName(QStringLiteral("mFormatDropDownButton"));
    mFormatDropDownButton->setText(plat::localizedString(QStringLiteral("Format")));
    mFormatDropDownButton->setPopupMode(QToolButton::InstantPopup);
    auto *formatPresetsMenu = new QMenu(mFormatDropDownButton);
    formatPresetsMenu->setObjectName(QStringLiteral("mFormatPresetsMenu"));
    mFormatDropDownButton->setMenu(formatPresetsMenu);
    // The menu is handed over here and filled later by updateFormatPresetsMenu().
    mFormatMenu->setMenu(formatPresetsMenu);
    // The design's small face, in pixels as the skin's other texts (lcdFont); wide enough that
    // the centred title keeps clear of the pop-up mark in the corner, within the window's rim.
    QFont small = mFormatDropDownButton->font();
    small.setPixelSize(10);
    mFormatDropDownButton->setFont(small);
    const int mark = mFormatDropDownButton->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr,
                                                                 mFormatDropDownButton);
    // Room for the title, 4 pixels, and the part of the mark beyond 5 pixels on both sides, so the
    // title stays centred. A title of 36 with a mark of 12 gives 36 + 4 + 2 * 7 = 54; short titles
    // get at least 50.
    const int width = std::max(50, QFontMetrics(small).horizontalAdvance(mFormatDropDownButton->text()) + 4 +
                                       2 * std::max(0, mark - 5));
    const int right = kMaxWidth - 5;
    // The right edge is held at 177 - 5 = 172 where possible: a width of 54 starts at 118, one of
    // 58 at 114. It does not start further left, because the playthrough button ends at 86 + 26 =
    // 112; a wider title grows to the right instead.
    mFormatDropDownButton->setGeometry(std::max(114, std::min(118, right - width)), 84, width, 18);
}

void QVController::styleReadouts()
{
    mReadouts->styleFields(lcdFont(15), lcdFont(9), kMeterBackground);
    mScrollingTextView->setBackgroundColor(kMeterBackground);
    mScrollingTextView->setFont(lcdFont(9));
    QPalette tickerPalette = mScrollingTextView->palette();
    // Both text roles are set, so the colour holds whichever of them the ticker draws with.
    tickerPalette.setColor(QPalette::WindowText, kScrollingTextColor);
    tickerPalette.setColor(QPalette::Text, kScrollingTextColor);
    mScrollingTextView->setPalette(tickerPalette);
    for (QComboBox *p : {mSourcePopUp_One, mSourcePopUp_Two})
        p->setItemIcon(-1, QIcon());
}

void QVController::observeRecorders()
{
    // No sender is named, so notices from all recorders arrive, including replaced ones that are
    // still encoding; the handlers compare the sender themselves.
    auto &center = plat::NotificationCenter::defaultCenter();
    // The recorder's own begin and end, and processes that come and go.
    mObservers.emplace_back(center, center.addObserver(kOVLAudioRecorderDidBeginNotification, nullptr,
                                                       [this](const plat::Notification &n) { handleRecorderDidBegin(n.object); }));
    mObservers.emplace_back(center, center.addObserver(kOVLAudioRecorderFinishedNotification, nullptr,
                                                       [this](const plat::Notification &n) { handleRecorderFinished(n.object); }));
    if (QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier()) {
        // Process notices come from the notifier's own centre, not the default one, and each guard
        // must be given the centre its observer was added to. Without a notifier, launches and
        // ends are not reported here.
        auto &processes = notifier->notificationCenter();
        mObservers.emplace_back(processes, processes.addObserver(kQVCarbonProcessNotifierAppDidLaunchNotification, nullptr,
                                                                 [this](const plat::Notification &n) { appDidLaunch(n.userInfo); }));
        mObservers.emplace_back(processes, processes.addObserver(kQVCarbonProcessNotifierAppDidTerminateNotification, nullptr,
                                                                 [this](const plat::Notification &n) { appDidTerminate(n.userInfo); }));
    }
}

void QVController::buildProgressView()
{
    mReadouts->buildProgressView(mScreenView, mScrollingTextView,
                                 scrollMessage(plat::localizedString(QStringLiteral("Saving:"))), kMeterBackground);
}

void QVController::restoreFrame()
{
    // Stored as "x y width height" in screen coordinates; anything else is ignored.
    const QVariant stored = defaults().value(kFrameKey);
    QRect frame = mWindow->geometry();
    if (stored.metaType().id() == QMetaType::QString) {
        const QStringList parts = stored.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Exactly four whole numbers are needed, and the loop stops at the first part that is not
        // one. With a background 120 high, "100 200 400 90" keeps its position and becomes 177 by
        // 133.
        bool ok = parts.size() == 4;
        int v[4] = {};
        for (int i = 0; ok && i < 4; ++i)
            v[i] = parts[i].toInt(&ok);
        if (ok && v[2] > 0 && v[3] > 0)
            frame = QRect(v[0], v[1], std::clamp(v[2], mWindow->minimumWidth(), mWindow->maximumWidth()),
                          std::clamp(v[3], mWindow->minimumHeight(), mWindow->maximumHeight()));
    }
    // Touching one screen is enough. On a first run the frame is still the parking place at
    // -10000, so it is off every screen and moves to 25 pixels inside the primary screen's corner;
    // so does a frame saved on a screen since removed.
    bool onScreen = false;
    for (QScreen *screen : QGuiApplication::screens())
        onScreen = onScreen || screen->availableGeometry().intersects(frame);
    if (!onScreen) {
        if (QScreen *main = QGuiApplication::primaryScreen()) {
            const QRect visible = main->availableGeometry();
            frame.moveTopLeft(visible.topLeft() + QPoint(25, 25));
        }
    }
    mWindow->setGeometry(frame);
}

void QVController::saveFrame()
{
    if (!mWindow)
        return;
    // geometry() leaves out any window border, as setGeometry() in restoreFrame() does, so the
    // window does not creep from one start to the next. The order of the four numbers must match
    // the one read there.
    const QRect f = mWindow->geometry();
    defaults().setValue(kFrameKey, QStringLiteral("%1 %2 %3 %4").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()));
}

// ---------------------------------------------------------------------------------------------
// Display

void QVController::prefsChanged(QObject *)
{
    if (!mWindow)
        return;
    mWindow->setFloatingWindow(defaults().boolValue(kFloatWindow));
    mScrollingTextView->setAnimates(defaults().boolValue(kAnimateStatus));
    // During a recording the sources and ticker stay as they are; the switches above and the
    // presets below are refreshed either way.
    if (!isRecording())
        updateGUI();
    loadFormatPresets();
    updateFormatPresetsMenu();
}

void QVController::updateGUI()
{
    // The recorder and the preferences can ask for a refresh before the window is built. This one
    // view stands for the rest, so it must not be made in a place where a refresh could come
    // before the ticker exists.
    if (!mSourceWiresImageView)
        return;
    const QVSession::Ptr session = preferencesSession();
    const int count = session ? int(session->sources().size()) : 0;
    // Three pictures cover the count: none, one, and two or more.
    mSourceWiresImageView->setImage(QVUtils::imageNamed(count >= 2   ? QStringLiteral("drawer_switch_both")
                                                        : count == 1 ? QStringLiteral("drawer_switch_app")
                                                                     : QStringLiteral("drawer_switch_none")));
    mSourceWiresImageView->setProperty("imageName", count >= 2   ? QStringLiteral("drawer_switch_both")
                                                    : count == 1 ? QStringLiteral("drawer_switch_app")
                                                                 : QStringLiteral("drawer_switch_none"));
    updateSourcePopUps();
    updateFormatPresetsMenu();
    updateIcons();
    // Comes last and replaces the whole list; without a session the list is empty.
    mScrollingTextView->setMessages(scrollingMessagesForSession(session));
}

QStringList QVController::scrollingMessagesForSession(const QVSession::Ptr &session) const
{
    return session ? QStringList{scrollMessage(QVSessionAppExtensions::encoderDescription(*session))} : QStringList();
}

void QVController::updateIcons()
{
    // Both are hidden first, so a source that has been removed leaves no icon behind; the loop
    // shows one view for each source it finds, two at most.
    mSourceOneIconImageView->hide();
    mSourceTwoIconImageView->hide();
    const QVSession::Ptr session = preferencesSession();
    const QVariantList sources = session ? session->sources() : QVariantList();
    OVLLightweightImageView *views[] = {mSourceOneIconImageView, mSourceTwoIconImageView};
    for (int i = 0; i < 2 && i < sources.size(); ++i) {
        const QVariantMap source = sources[i].toMap();
        OVLLightweightImageView *view = views[i];
        view->show();
        const QString type = source.value(kInputType).toString();
        // Starts from the picture already there, so a source of another type keeps it.
        QImage image = view->image();
        if (type == kKEXT && source.contains(kBundleID)) {
            const QString id = source.value(kBundleID).toString();
            if (id == kAllAudio) {
                image = QVUtils::imageNamed(QStringLiteral("playthrough_on"));
            } else {
                // The application's icon from its desktop entry.
                const auto app = QVUtils::applicationForID(id);
                // A desktop entry names its icon either by a full path, which is loaded as a file,
                // or by a name looked up in the theme. An unknown application or an empty name
                // gives no icon.
                const QIcon themed = !app || app->icon.isEmpty()          ? QIcon()
                                     : app->icon.startsWith(QLatin1Char('/')) ? QIcon(app->icon)
                                                                              : QIcon::fromTheme(app->icon);
                const QImage icon = themed.pixmap(16, 16).toImage();
                // Drawn in grey to suit the skin; a null image clears the view rather than leaving
                // the last application's icon.
                image = icon.isNull() ? QImage() : icon.convertToFormat(QImage::Format_Grayscale8);
            }
        } else if (type == kDevice) {
            image = QVUtils::imageNamed(QStringLiteral("mic_indicator"));
        }
        // The longer side becomes 16 and the shape is kept: 32 by 16 turns into 16 by 8.
        if (!image.isNull() && image.size() != QSize(16, 16))
            image = image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        view->setImage(image);
    }
}

void QVController::updateBackground()
{
    mBackgroundImageView->setImage(QVUtils::imageNamed(applicationIsActive() ? QStringLiteral("background")
                                                                             : QStringLiteral("background_inactive")));
}

void QVController::updateDrawerHandle()
{
    if (!mDrawerHandle)
        return;
    // Recording wins over playthrough when both are on. The inactive look is a suffix, so a
    // recording in the background uses "drawer_handle_red_inactive".
    QString name = isRecording() ? QStringLiteral("drawer_handle_red")
                   : isPlaythrough() ? QStringLiteral("drawer_handle_blue")
                                     : QStringLiteral("drawer_handle");
    if (!applicationIsActive())
        name += QStringLiteral("_inactive");
    mDrawerHandle->setImage(QVUtils::imageNamed(name));
    mDrawerHandle->setProperty("imageName", name);
}

void QVController::appActiveDidChange(bool active)
{
    // Set before the two updates, which read it through applicationIsActive().
    mActive = active;
    updateBackground();
    updateDrawerHandle();
}

void QVController::setApplicationIcon(const QString &name)
{
    // The name is kept even when no artwork is found, in which case the icon shown before stays.
    mApplicationIconName = name;
    const QImage image = QVUtils::imageNamed(name);
    if (!image.isNull()) {
        const QIcon icon(QPixmap::fromImage(image));
        QApplication::setWindowIcon(icon);
        if (mWindow)
            mWindow->setWindowIcon(icon);
    }
}

void QVController::setButtonImage(ZKShapedButton *button, const QString &name)
{
    if (!button)
        return;
    button->setImage(QVUtils::imageNamed(name));
    button->setProperty("imageName", name);
}

void QVController::setRecordButtonImages(const QString &name)
{
    // The background tickle asks ten times a second: the artwork is read only when it changes.
    if (mRecordButton && name == mRecordButtonImageName && mRecordButton->property("imageName").toString() == name)
        return;
    // Noted even without a button, so the name asked for last is known either way.
    mRecordButtonImageName = name;
    if (!mRecordButton)
        return;
    // Both pictures change together; otherwise a press would show the pressed look of the state
    // before.
    mRecordButton->setImage(QVUtils::imageNamed(name));
    mRecordButton->setAlternateImage(QVUtils::imageNamed(name + QStringLiteral("_pressed")));
    mRecordButton->setProperty("imageName", name);
}

QRect QVController::glareScreenRect() const
{
    const QImage glare = QVUtils::imageNamed(QStringLiteral("screen_glare"));
    const QSize size = glare.isNull() ? QSize(60, 20) : glare.size();
    // The glare has the size of its artwork and starts at the readout screen's top left corner.
    // The point is turned into screen coordinates because the glare is a window of its own.
    return QRect(mScreenView->mapToGlobal(QPoint(0, 0)), size);
}

void QVController::alignGlareWindow()
{
    if (!mGlareWindow || !mScreenView)
        return;
    mGlareWindow->setGeometry(glareScreenRect());
    mGlareWindow->update();
}

QRect QVController::windowWillPositionSheet(const QRect &proposed) const
{
    // Moves a sheet down without changing its size: a proposed top of 100 becomes 131.
    return proposed.translated(0, kSheetDrop);
}

void QVController::windowWillAnimate(QVImageWindow *) { mWindowIsAnimating = true; }

void QVController::windowDidAnimate(QVImageWindow *)
{
    // Aligned once more at the end, when the window has its final size and place.
    alignGlareWindow();
    mWindowIsAnimating = false;
}
