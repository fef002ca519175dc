#pragma once
// The preferences window: the session editor turned into a normal window (no OK or Cancel) that
// edits the default session live, with two panes of its own (General, Editor), a pane toolbar,
// and the application-wide settings: editor colours, scrub and fade durations, the scratch folder,
// the play-through output device and the start/stop hot key. It is the editor views' source of
// editor colours. One per application; main thread only.
#include "QVEditorSettings.h"
#include "QVSessionEditorController.h"

#include "Error.h"

#include <QFileDialog>
#include <QMap>
#include <QPointer>

#include <functional>

class QCheckBox;
class QLineEdit;
class QKeySequence;
class QMessageBox;
class QKeySequenceEdit;
class QVPreferencesToolbarController;

// The recorder window: told of changes, and the maker of the recorder the preferences edit.
class QVPreferencesControllerDelegate {
public:
    virtual ~QVPreferencesControllerDelegate() = default;
    virtual void prefsChanged(QObject *object) = 0;
    virtual void updateGUI() = 0;
    // The recorder window's new main recorder.
    virtual std::shared_ptr<QVSessionRecorder> updateRecorder() = 0;
};

class QVHotKeyDelegate {
public:
    virtual ~QVHotKeyDelegate() = default;
    virtual void hotKeyUpdated(const QKeySequence &keys) = 0;
};

class QVPreferencesController : public QVSessionEditorController, public QVEditorSettingsSource {
    Q_OBJECT
public:
    QVPreferencesController();
    ~QVPreferencesController() override;

    // Not owned.
    void setDelegate(QVPreferencesControllerDelegate *delegate) { mDelegate = delegate; }
    QVPreferencesControllerDelegate *delegate() const { return mDelegate; }
    void setHotKeyDelegate(QVHotKeyDelegate *delegate) { mHotKeyDelegate = delegate; }
    // Tells the hot-key delegate the stored start/stop combination.
    void loadHotKey();
    QVHotKeyDelegate *hotKeyDelegate() const { return mHotKeyDelegate; }

    void showPreferences();
    // Loads and adapts the window without showing it.
    void readyPreferences();
    // An identifier that names no pane changes nothing.
    void selectPaneWithIdentifier(const QString &identifier);
    QVPreferencesToolbarController *toolbarController() const { return mToolbarController; }

    // The edited session, else the default session.
    QVSession::Ptr session() override;

    // ---- editor colours (colour name -> QColor; stored as "#AARRGGBB" strings)
    QVariantMap editorSettings() const override { return mEditorSettings; }
    int addObserver(const QString &keyPath, Observer observer) override;
    void removeObserver(int token) override;
    // Adds every entry of the argument; entries it does not name stay.
    void setEditorSettings(const QVariantMap &settings);
    // The default colours, stored at once.
    void resetColors();
    static QVariantMap defaultEditorColors();

    // ---- scratch folder: where a recording's scratch files go (the engine's ring-buffer files);
    // none stored: the private cache folder
    // Stores a path that is not null, and hands it to the engine; a null path is ignored.
    void setScratchPath(const QString &path);
    // The stored path; null when none is stored.
    QString scratchPath() const;
    // A folder panel as a sheet on the window, starting in the stored folder; the chosen folder
    // is stored, a cancel changes nothing.
    void chooseScratchFolder();
    QFileDialog *scratchFolderPanel() const { return mScratchFolderPanel; }

    // ---- play-through output device
    QComboBox *playThroughDevicePopUp() const { return mPlayThroughDevicePopUp; }
    void updatePlayThroughDeviceMenu();
    void changePlayThroughDevice();

    // Stores the default session, the editor colours and the selected pane.
    void onQuit();

    // ---- automatic start-up and wake from sleep
    // The scheduler agent wakes the computer through the wake program, which pkexec runs as root
    // under a polkit action; turning the feature on checks the program and has the administrator
    // grant this user that action once. Nothing is ever made set-user-id.
    //
    // Checks the wake program and asks whether to enable (the sheet ends in
    // automaticStartupWarningDidEnd).
    void enableAutoStartup();
    // 1: "Enable"; anything else: cancelled.
    void automaticStartupWarningDidEnd(int returnCode);
    void disableAutoStartup();
    // Has the administrator add this user's polkit rule for the wake action; true when done.
    bool ensureWakeGrant();
    // Whether this user may run the wake program without a password now.
    bool wakeGrantInPlace() const;
    // At launch: automatic start-up on but no grant shows the General pane and asks again.
    void didFinishLaunching();
    // Why the wake program may not be trusted with root rights; a null error when it may. *silent
    // is set when it exists but cannot be read (no message is shown then).
    plat::Error checkWakeTool(bool *silent = nullptr) const;
    // The agent's scheduling is brought up to date (login item, relaunch). Not owned.
    void setBackgroundScheduler(std::function<void()> handleBackgroundScheduling)
    {
        mHandleBackgroundScheduling = std::move(handleBackgroundScheduling);
    }
    QCheckBox *automaticStartupCheckbox() const { return mAutomaticStartupCheckbox; }
    // The sheet and the alert it may show; null when none is open.
    QMessageBox *automaticStartupSheet() const;
    QMessageBox *wakeToolAlert() const;

    // The wake program and the CRC-32 the build recorded for it; until the program sets them no
    // wake program is trusted.
    void setWakeTool(const QString &path, uint32_t expectedChecksum);
    // For tests: another file for the polkit rule, another grant check.
    void setWakeGrantRulesPath(const QString &path) { mWakeGrantRulesPath = path; }
    void setGrantCheck(std::function<bool()> check) { mGrantCheck = std::move(check); }

    // ---- overrides of the editor
    float sourceBaseHeight() const override { return 85.0f; }
    float tabViewWidth() const override { return 405.0f; }
    void tabViewDidSelect(QWidget *page) override;
    void formatDisclosed() override;
    // Each pane has the size its rows need; only the effects pane, around an effect's own editor,
    // is the user's to size.
    bool selectedTabIsResizable() const override;
    void updateGUI() override;
    void windowWillClose() override;
    // The delegate's new recorder, so that every change that needs one replaces the recorder
    // window's main recorder; without a delegate, the editor's own preview recorder.
    std::shared_ptr<QVSessionRecorder> nextSessionRecorder() override;
    void settingsViewChanged(OVLAudioSettingsView *view) override;
    // Also remembers the main recorder's sources under "UserSelectedSources" and stores the
    // default session at once.
    void changeSource(QComboBox *popUp, int index) override;
    // The first source offers no "None"; the second cannot repeat the first. Neither offers
    // other applications.
    void updateSourcePopUps() override;

signals:
    // One per changed colour key, before the observers hear of it.
    void editorColorChanged(const QString &key);

private:
    void adaptWindow();
    void initAutomaticStartup();
    void finishAutomaticStartup();
    void automaticStartupChanged(bool on);
    void setAutomaticStartup(bool on);
    void tellScheduler();
    void showWakeToolError(const plat::Error &error);
    QWidget *loadGeneralView();
    QWidget *loadEditorView();
    void insertPane(QWidget *view, const QString &identifier, const QString &label);
    void setColor(const QString &key, const QColor &color);
    void storeEditorSettings();
    void showScratchPath();
    int toolbarHeight() const;

    void storeUserSelectedSources();

    QVPreferencesControllerDelegate *mDelegate = nullptr;
    QVHotKeyDelegate *mHotKeyDelegate = nullptr;
    bool mPlaced = false;
    QWidget *mEditorView = nullptr;
    QWidget *mGeneralView = nullptr;
    QComboBox *mScrubDurationPopUp = nullptr;
    QComboBox *mMinimumScrubDurationPopUp = nullptr;
    QComboBox *mPlayThroughDevicePopUp = nullptr;
    QKeySequenceEdit *mShortCutControl = nullptr;
    QLineEdit *mScratchPathField = nullptr;
    QPointer<QFileDialog> mScratchFolderPanel;
    QVPreferencesToolbarController *mToolbarController = nullptr;
    QVariantMap mEditorSettings;
    struct Registration {
        QString keyPath;
        Observer observer;
    };
    QMap<int, Registration> mObservers;

    QCheckBox *mAutomaticStartupCheckbox = nullptr;
    QPointer<QMessageBox> mAutomaticStartupSheet;
    QPointer<QMessageBox> mWakeToolAlert;
    std::function<void()> mHandleBackgroundScheduling;
    std::function<bool()> mGrantCheck;
    QString mWakeToolPath;
    QString mWakeGrantRulesPath;
    uint32_t mWakeToolChecksum = 0;
    bool mWritingAutomaticStartup = false;
    uint64_t mAutomaticStartupObserver = 0;
    uint64_t mLaunchObserver = 0;
    int mNextToken = 1;
};
