#pragma once
// The hub of the application shell: makes the recorder window, finishes the launch (plug-in
// catalogue, the silent update check, the welcome screen, "QVApplicationDidFinishLaunching"),
// lets recordings finish before the application quits, owns the start/stop hot key, turns
// audio-hardware changes into notices on the main thread, and carries the menu actions not tied
// to one window. One per process; main thread only.
#include "QVDocumentController.h"
#include "QVPreferencesController.h"

#include "Defaults.h"
#include "NotificationCenter.h"

#include <QKeySequence>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class OVLTextViewer;
class QVAudioFileEditor;
class QAction;
class QDialog;
class QMenu;
class QMessageBox;
class QWidget;
class QVGlobalHotKey;
class QVLibraryWindow;
class QVSessionRecorder;
class QVSessionsController;

// What the main controller asks of the recorder window.
class QVRecorderWindow {
public:
    virtual ~QVRecorderWindow() = default;
    virtual bool isRecordingOrPending() const = 0;
    // Recordings whose saving has not finished.
    virtual int incompleteRecordingCount() const = 0;
    virtual bool isRecording() const = 0;
    virtual bool isFinishing() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void mark() = 0;
    // Toggles muting; a menu item, when given, shows the new state.
    virtual void mute(QAction *item) = 0;
    virtual void timedRecording() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool isWindowVisible() const = 0;
    // The window that offers the application menu on a right click; may be null.
    virtual QWidget *windowWidget() const { return nullptr; }
    // Told of preference changes; may be null.
    virtual QVPreferencesControllerDelegate *preferencesDelegate() = 0;
    virtual std::shared_ptr<QVSessionRecorder> sessionRecorder() const = 0;
};

// The software-update checker. Updates come from the package manager, so the default checker
// keeps its settings and checks nothing.
class QVUpdateChecker {
public:
    virtual ~QVUpdateChecker() = default;
    // Seconds between scheduled checks.
    virtual double updateCheckInterval() const = 0;
    virtual void setUpdateCheckInterval(double seconds) = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual void setSendsSystemProfile(bool on) = 0;
    virtual void checkForUpdatesInBackground() = 0;
    virtual void checkForUpdates() = 0;
    // Before its first check of its own the checker asks once whether to ask the user for
    // permission; ask answers that question.
    virtual void start(const std::function<bool()> &ask) = 0;
};

// Keeps its settings in the application's defaults; checks nothing.
class QVDefaultsUpdateChecker : public QVUpdateChecker {
public:
    explicit QVDefaultsUpdateChecker(plat::Defaults &defaults) : mDefaults(defaults) {}
    double updateCheckInterval() const override;
    void setUpdateCheckInterval(double seconds) override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    void setSendsSystemProfile(bool on) override;
    void checkForUpdatesInBackground() override {}
    void checkForUpdates() override {}
    void start(const std::function<bool()> &ask) override;

private:
    plat::Defaults &mDefaults;
};

class QVMainController : public QObject, public QVTerminationParticipant, public QVHotKeyDelegate {
    Q_OBJECT
public:
    using RecorderWindowFactory = std::function<std::unique_ptr<QVRecorderWindow>()>;
    // Asks a modal question (the quit alert); answers true for "Stop and Quit".
    using QuitQuestion = std::function<bool()>;

    // None of the arguments is owned; each must outlive the controller. sessions may be null.
    QVMainController(QVDocumentController &documents, QVPreferencesController &preferences,
                     QVSessionsController *sessions, plat::Defaults &defaults, QObject *parent = nullptr);
    ~QVMainController() override;

    // The default makes the application's recorder window.
    void setRecorderWindowFactory(RecorderWindowFactory factory) { mRecorderWindowFactory = std::move(factory); }
    // The library window; not owned. Without one the library is shown as its folder.
    void setLibrary(QVLibraryWindow *library) { mLibrary = library; }
    // Owned; the default keeps settings only.
    void setUpdater(std::unique_ptr<QVUpdateChecker> updater);
    QVUpdateChecker *updater() const { return mUpdater.get(); }
    // Called when a quit is accepted now or later; the application sets its flag.
    void setTerminatingHandler(std::function<void()> handler) { mSetTerminating = std::move(handler); }
    // Called when a deferred quit may go on.
    void setQuitHandler(std::function<void()> handler) { mQuit = std::move(handler); }
    void setQuitQuestion(QuitQuestion question) { mQuitQuestion = std::move(question); }
    // The plug-in catalogue's launch step (filter lists, cached list, rebuild on its own thread);
    // tests replace it.
    void setCatalogueLauncher(std::function<void()> launch) { mCatalogueLauncher = std::move(launch); }
    // Whether the welcome screen runs modally (tests turn it into a plain window).

    // Makes the recorder window and the application menu once, wires the preferences and the
    // hot key, and subscribes to the launch, quit and try-again notices. Again: only the
    // subscriptions and the snapping.
    void awakeFromNib();
    // The launch completion; runs the welcome screen modally on a first launch.
    void finishedLaunching();

    // ---- quit
    QVTerminateReply applicationShouldTerminate() override;
    // The quit without its alert: recordings are stopped and finished, then the application ends.
    QVTerminateReply applicationMustTerminate() override;
    void tryToQuitAgain();
    bool recordingOrPending() const;
    bool isTerminating() const { return mTerminating; }
    void onQuit();

    // ---- hot key
    void hotKeyUpdated(const QKeySequence &keys) override;
    void startStopHotKey();
    void loadKeyCombo();
    QVGlobalHotKey *currentHotKey() const { return mCurrentHotKey.get(); }
    // Control and Shift both held, one key, valid for the display.
    static bool hotKeyWanted(const QKeySequence &keys);

    // ---- updates
    // The nearest of a day, a week, four weeks and never (2147483647); 0 counts as never; ties
    // take the shorter.
    static double snappedUpdateInterval(double seconds);
    bool updaterShouldPromptForPermission();
    void performVersionCheckBackground();
    void performVersionCheck();

    // ---- commands forwarded to the recorder window
    void startRecording();
    void stopRecording();
    void pauseRecording();
    void markRecording();
    // The item, when given, shows the new muting state.
    void muteRecording(QAction *item = nullptr);
    void timedRecording();
    void showController();
    void showPreferences();
    void showSessions();
    // The library's window; a library without one is shown as its folder.
    void showLibrary();
    void showEffectsInspector();
    // Shows the effects inspector and, when it has a graph, adds the item's "effects" in order.
    void addPresetToInspector(const QAction *item);

    // ---- the application menu
    // The borderless recorder window has no menu bar: this menu is its context menu and the
    // tray's. Its items' object names are their actions ("startRecording", ...); the fourth
    // submenu holds the effects presets. Null before awakeFromNib.
    QMenu *mainMenu() const { return mMainMenu.get(); }
    // Whether the item may be chosen now; items the rules do not name always may.
    bool validateMenuItem(const QAction *item) const;
    // Enables every item of the menu and its submenus by validateMenuItem; runs before each
    // showing of the main menu's submenus.
    void validateMenu(QMenu *menu) const;
    QVRecorderWindow *recorderWindow() const { return mRecControllers.empty() ? nullptr : mRecControllers.front().get(); }

    // ---- welcome screen
    void showWelcomeWindow();
    void closeWelcomeWindow();
    QDialog *welcomeWindow() const { return mWelcomeWindow; }

    // ---- editor documents
    // Opens the file in a new editor document (the document controller's editor for audio and
    // movie files), in front when display, and notes it as a recent document. Null for an
    // empty path or a file the editor cannot open. The document is owned by this controller
    // until it closes itself.
    QVAudioFileEditor *openDocumentWithContentsOfFile(const QString &path, bool display);
    // Opens the file in a new editor document in front; false when the editor cannot open it.
    bool openPath(const QString &path);

    // ---- File menu
    // The open panel; the chosen files open as if handed to the application.
    void openDocument();
    // Menu actions whose names end in ':' are the front document's ("saveDocument:", ...).
    static bool isDocumentCommand(const QString &action);

    // ---- audio-hardware notices
    // Listens to the chosen port and the list of ports of every input device, each change
    // reported as a change of the device list; again: the listeners of devices since come.
    void registerCoreAudioSourcesChangedCallbacks();
    void unregisterCoreAudioSourcesChangedCallbacks();
    // Posts the notice for 'dIn ' or 'dev#' on the main thread; other identifiers post nothing.
    // Any thread.
    void handleCoreAudioCallback(uint32_t propertyID);
    void postCoreAudioNotification(const QString &name);

    // ---- effects presets: one item per list entry with "localizedName", in file order.
    void addEffectsPresetsToMenu(QMenu *menu, const QString &presetsPath = QString());

    // ---- other menu actions
    void uninstall();
    void showAboutBox();
    // The maker's pages: the information key's URL (the localised information table first);
    // nothing without one. The tutorials also end a running welcome screen, keeping it loaded.
    void openGlimmoWebsite();
    void showVideoTutorials();
    // Read-only windows over the bundled texts, made on first use.
    void showReleaseNotes();
    void showAcknowledgementsViewer();
    OVLTextViewer *releaseNotesViewer() const { return mReleaseNotesViewer.get(); }
    OVLTextViewer *acknowledgementsViewer() const { return mAcknowledgementsViewer.get(); }
    // The value of an information key ("TutorialVideosURL", ...): the localised table
    // "InfoPlist" first, then the bundled information list; empty when neither has it.
    static QString informationValue(const QString &key);

private:
    // The quit protocol; without ask, "Stop and Quit" is taken as answered.
    QVTerminateReply decideQuit(bool ask);
    void registerCoreAudioCallbacks();
    void buildMainMenu();
    // Registers the document with the document controller and gives its window the
    // application's menus.
    void addDocument(QVAudioFileEditor *editor);
    std::vector<uint32_t> mSourcesListenedDevices;
    void openInformationURL(const QString &key);
    QVPreferencesController &mPreferences;
    QVDocumentController &mDocuments;
    QVSessionsController *mSessions;
    QVLibraryWindow *mLibrary = nullptr;
    plat::Defaults &mDefaults;
    RecorderWindowFactory mRecorderWindowFactory;
    std::vector<std::unique_ptr<QVRecorderWindow>> mRecControllers;
    std::unique_ptr<QVUpdateChecker> mUpdater;
    std::unique_ptr<QVGlobalHotKey> mCurrentHotKey;
    std::unique_ptr<OVLTextViewer> mReleaseNotesViewer;
    std::unique_ptr<OVLTextViewer> mAcknowledgementsViewer;
    std::unique_ptr<QMenu> mMainMenu;
    QPointer<QDialog> mWelcomeWindow;
    bool mTerminating = false;
    bool mLaunched = false;
    std::function<void()> mSetTerminating;
    std::function<void()> mQuit;
    QuitQuestion mQuitQuestion;
    std::function<void()> mCatalogueLauncher;
    plat::ObserverGuard mTryAgainObserver;
    bool mSubscribed = false;
};
