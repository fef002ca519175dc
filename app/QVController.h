#pragma once
// The recorder window: the small always-available window that records at once. It owns the
// window's recorder, built from the default session the preferences edit (that session object
// itself, never a copy), and replaces it whole whenever the session, the devices, the running
// applications or a timed recording call for it. It keeps the sources valid, shows levels,
// readouts and state, and files finished recordings in the library (through the save-as sheet
// when the session asks for a name).
//
// Main thread only. The preferences controller and the library window are not owned; their
// owner (the main controller) outlives this object or clears them first.
#include "OVLFileRef.h"
#include "QVControllerFormatMenu.h"
#include "QVControllerLibraryFiling.h"
#include "QVControllerReadouts.h"
#include "QVControllerSources.h"
#include "QVImageWindow.h"
#include "QVLibraryWindow.h"
#include "QVPreferencesController.h"
#include "QVSession.h"
#include "QVSessionRecorder.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <vector>

class OVLLightweightImageView;
class QAction;
class QComboBox;
class QMenu;
class QToolButton;
class QVDrawerHandle;
class QVGlareWindow;
class QVLabeledProgressView;
class QVLibrarySaveAsPanel;
class QVScrollingTextView;
class QVTimedRecordingController;
class ZKShapedButton;

// Posted by the application object: the keyboard modifiers changed while it is active (user
// info "modifierFlags": Qt::KeyboardModifiers as an int), and a periodic tickle while inactive.
inline const QString kQVApplicationModifiersChangedNotification =
    QStringLiteral("QVApplicationModifiersChangedNotification");
inline const QString kQVApplicationBackgroundTickleNotification =
    QStringLiteral("QVApplicationBackgroundTickleNotification");
inline const QString kQVApplicationDidBecomeActiveNotification =
    QStringLiteral("NSApplicationDidBecomeActiveNotification");
inline const QString kQVApplicationDidResignActiveNotification =
    QStringLiteral("NSApplicationDidResignActiveNotification");
inline const QString kQVApplicationWillTerminateNotification =
    QStringLiteral("NSApplicationWillTerminateNotification");
inline const QString kQVPreferencesChangedNotification = QStringLiteral("QVPreferencesChanged");

class QVController : public QObject,
                     public QVPreferencesControllerDelegate,
                     public QVSessionRecorderDelegate,
                     public QVImageWindowDelegate {
    Q_OBJECT
public:
    // session: the default session to record from (validated first); null reads the stored one.
    explicit QVController(QVPreferencesController *preferences = nullptr, QVSession::Ptr session = nullptr,
                          QVLibraryWindow *library = nullptr);
    ~QVController() override;

    QVPreferencesController *preferencesController() const { return mPreferences; }
    void setPreferencesController(QVPreferencesController *preferences) { mPreferences = preferences; }
    QVLibraryWindow *library() const { return mLibrary; }
    void setLibrary(QVLibraryWindow *library) { mLibrary = library; }

    // The window's recorder (null only after a failed replacement).
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const { return mRecorder; }
    void setSessionRecorder(std::shared_ptr<QVSessionRecorder> recorder);
    QVSession::Ptr recordingSession() const { return mRecorderSession; }

    QVImageWindow *window() const { return mWindow; }
    void showWindow();
    void show() { showWindow(); }
    void hide();

    // ---- observable state (signal stateChanged(key) after each change)
    bool isRecording() const;
    bool isRunning() const;
    bool isFinishing() const;
    bool isPaused() const;
    bool isRecordingOrPending() const;
    bool isPlaythrough() const;
    int incompleteRecordingCount() const { return int(mPendingRecorders.size()); }

    // ---- session and recorder
    void setRecordingSession(const QVSession::Ptr &session);
    QVSession::Ptr validatedSession();
    // Prunes the sources of that session (in place) and returns it.
    QVSession::Ptr validateSourcesInSession(const QVSession::Ptr &session)
    {
        return QVControllerSources::validate(session);
    }
    void updateUserSources();
    std::shared_ptr<QVSessionRecorder> updateRecorder() override;
    void recreateRecorder();
    void sessionRecorderStarted(QVSessionRecorder *recorder) override;

    // ---- sources
    void deviceListChanged();
    void defaultInputDeviceChanged();
    void appDidLaunch(const QVariantMap &userInfo);
    void appDidTerminate(const QVariantMap &userInfo);
    // Whether a process that came or went can change the sources or what the pop-ups list.
    bool concernsSources(const QVariantMap &process) { return mSources.concerns(process); }
    // The sources the window keeps: the user's, the preferences' and the recorder's sessions'.
    QVariantList namedSources() { return mSources.named(); }
    // Keeps the process notifier looking while a kept source names an application or a process.
    void watchNamedProcesses() { mSources.watchNamedProcesses(); }
    void updateSourcePopUps();
    void changeSource(QComboBox *popUp);

    // ---- format presets
    void loadFormatPresets();
    void updateFormatPresetsMenu() { mFormatMenu->update(); }
    QMenu *formatPresetsMenu() const { return mFormatMenu->menu(); }
    void changeFormat(QAction *item) { mFormatMenu->changeFormat(item); }
    void customFormat(QAction *item) { mFormatMenu->customFormat(item); }

    // ---- recording commands (buttons, menu, hot key)
    void start();
    void stop();
    void pause();
    void split();
    void markRecording();
    void mute(QAction *sender);
    void timedRecording();
    void preview(bool on);
    void playthroughChanged();
    void setPlaythrough(bool on);
    void setLivePreview(bool on);
    void livePreviewChanged(bool on);
    // Menu items of a recording command: split and mark only while recording; others unless
    // tagged -1.
    bool validateMenuItem(const QString &command, int tag = 0) const;
    void showSettings();
    void showEffects();
    void showLibrary();

    // ---- display
    void prefsChanged(QObject *object) override;
    void updateGUI() override;
    void updateRecordButton(bool optionDown, bool shiftDown);
    void modifiersChanged(const QVariantMap &userInfo);
    void backgroundTickle();
    void appActiveDidChange(bool active);
    void updateIcons();
    void updateBackground();
    void updateDrawerHandle();
    void startLevelUpdates() { mReadouts->startLevelUpdates(); }
    void stopLevelUpdates() { mReadouts->stopLevelUpdates(); }
    void updateLevels() { mReadouts->updateLevels(); }
    void animateDockIcon() { mReadouts->animateDockIcon(); }
    void startStatusUpdates() { mReadouts->startStatusUpdates(); }
    void stopStatusUpdates() { mReadouts->stopStatusUpdates(); }
    void updateStatus() { mReadouts->updateStatus(); }
    QRect glareScreenRect() const;
    void alignGlareWindow();
    void windowWillAnimate(QVImageWindow *) override;
    void windowDidAnimate(QVImageWindow *) override;
    // Sheets open below the window's top decoration.
    QRect windowWillPositionSheet(const QRect &proposed) const;
    QStringList scrollingMessagesForSession(const QVSession::Ptr &session) const;

    // ---- finishing
    void handleRecorderDidBegin(const void *recorder);
    void handleRecorderFinished(const void *recorder);
    void librarySaveAsSheetDidEnd(int returnCode, const std::shared_ptr<QVSessionRecorder> &recorder)
    {
        mFiling->sheetDidEnd(returnCode, recorder);
    }
    QVLibrarySaveAsPanel *librarySaveAsPanel() const { return mFiling->panel(); }

    // ---- what tests and the application look at
    QString applicationIconName() const { return mApplicationIconName; }
    QString recordButtonImageName() const { return mRecordButtonImageName; }
    QVLabeledProgressView *progressView() const { return mReadouts->progressView(); }
    QVScrollingTextView *scrollingTextView() const { return mScrollingTextView; }
    bool levelUpdatesRunning() const { return mReadouts->levelUpdatesRunning(); }
    bool statusUpdatesRunning() const { return mReadouts->statusUpdatesRunning(); }
    uint32_t finishAmount() const { return mReadouts->finishAmount(); }
    QComboBox *sourcePopUp(int index) const { return index == 0 ? mSourcePopUp_One : mSourcePopUp_Two; }

signals:
    // key: "recording", "running", "finishing", "paused", "recordingOrPending", "playthrough".
    void stateChanged(const QString &key);

protected:
    // Seams for the application and tests: the modifiers of the current event and those held
    // now, alerts, and the modal timed-recording panel.
    virtual Qt::KeyboardModifiers currentModifiers() const;
    virtual Qt::KeyboardModifiers queryModifiers() const;
    virtual void runAlert(const QString &message, const QString &informative);
    virtual int runTimedRecordingPanel(QVTimedRecordingController &panel);
    // Makes a recorder; null when it cannot be made.
    virtual std::shared_ptr<QVSessionRecorder> makeRecorder(const QVSession::Ptr &session, const QDateTime &start,
                                                            const QDateTime &end, bool runProcessors);
    virtual bool applicationIsActive() const;

private:
    void buildWindow();
    // The window's parts, built in this order under buildWindow.
    void buildDrawer(const QSize &backgroundSize);
    void buildScreen();
    void buildTransport();
    void styleReadouts();
    void observeRecorders();
    void buildProgressView();
    void restoreFrame();
    void saveFrame();
    void registerRecorderObservers();
    void updatePauseButton();
    void removeRecorderObservers();
    void recorderKeyChanged(const QString &key);
    void announce(std::initializer_list<const char *> keys);
    void setApplicationIcon(const QString &name);
    void setRecordButtonImages(const QString &name);
    void setButtonImage(ZKShapedButton *button, const QString &name);
    void enableSourceControls();
    void showTicker() { mReadouts->showTicker(); }
    QVSession::Ptr preferencesSession();
    // The format chosen in the menu: the preferences' preset and the idle recorder's settings.
    void useFormatSettings(const QVariantMap &settings);
    void reportStatus(OSStatus status);

    QVPreferencesController *mPreferences = nullptr;
    std::shared_ptr<QVSessionRecorder> mRecorder;
    QVSession::Ptr mRecorderSession;
    std::vector<std::shared_ptr<QVSessionRecorder>> mPendingRecorders;
    QImage mRecordIndicator;
    QImage mRecordIndicatorDisabled;
    QImage mPausedIndicator;
    QVLibraryWindow *mLibrary = nullptr;
    bool mWindowIsAnimating = false;
    QVGlareWindow *mGlareWindow = nullptr;
    QPointer<QAction> mMuteItem;

    QVImageWindow *mWindow = nullptr;
    QWidget *mWindowView = nullptr;
    OVLLightweightImageView *mBackgroundImageView = nullptr;
    OVLLightweightImageView *mSourceWiresImageView = nullptr;
    QComboBox *mSourcePopUp_One = nullptr;
    QComboBox *mSourcePopUp_Two = nullptr;
    QWidget *mDrawerView = nullptr;
    QVDrawerHandle *mDrawerHandle = nullptr;
    OVLLightweightImageView *mSourceOneIconImageView = nullptr;
    OVLLightweightImageView *mSourceTwoIconImageView = nullptr;
    QVScrollingTextView *mScrollingTextView = nullptr;
    ZKShapedButton *mPlayThroughButton = nullptr;
    ZKShapedButton *mRecordButton = nullptr;
    ZKShapedButton *mPauseButton = nullptr;
    QToolButton *mFormatDropDownButton = nullptr;
    QWidget *mScreenView = nullptr;

    QString mApplicationIconName;
    QString mRecordButtonImageName;
    bool mActive = true;
    bool mTerminating = false;
    int mRecorderObserver = 0;
    std::vector<plat::ObserverGuard> mObservers;
    QVControllerSources mSources;
    plat::ObserverGuard mRecorderSettingsObserver;
    QMetaObject::Connection mSessionConnection;
    std::unique_ptr<QVControllerFormatMenu> mFormatMenu;
    std::unique_ptr<QVControllerReadouts> mReadouts;
    std::unique_ptr<QVControllerLibraryFiling> mFiling;
};
