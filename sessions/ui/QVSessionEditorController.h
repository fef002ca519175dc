#pragma once
// The sheet in which the user edits one recording session: six tabs known by their identifiers
// ("SOURCE", "EFFECTS", "SCHEDULE", "SAVING", "FORMAT", "PROCESSING"), each writing straight into
// a copy of the caller's session, with a live preview recorder whose input feeds the meters and
// whose effects graph the EFFECTS tab edits. OK hands the copy back; Cancel drops it. Each tab is
// a widget of its own; the sheet keeps the properties and commands they reach and forwards those
// of the SOURCE tab to its sources and those of SAVING, FORMAT and PROCESSING to its saving
// options, and the source pop-ups (its own and other windows') are filled by its source menu.
//
// The preferences window controller derives from this class: every operation it overrides is
// virtual and the base reaches it through the object, so an override also changes the base's
// behaviour. Main thread only.
//
// Ownership: the controller owns its window (a QDialog), the session copy, the preview recorder,
// the meters, the source menu, the sources (with the PID sheet) and the saving options (with the
// silence sheet); the window owns the tabs. The modal delegate is not owned.
#include "QVSession.h"

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

#include "OVLAudioSettingsView.h"
#include "QVFormatPresetsController.h"
#include "QVSessionEditorSaving.h"
#include "QVSessionEditorSources.h"

class QVSessionRecorder;
class QVGraphController;
class QVPIDSelector;
class QVPrefsGraphMeter;
class QVSessionEditorMeters;
class QVSessionEditorSourceMenu;
class QVSessionEffectsTab;
class QVSessionFormatTab;
class QVSessionProcessingTab;
class QVSessionSavingTab;
class QVSessionScheduleTab;
class QVSessionSourceTab;
class QVSessionSilencePanel;
class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class QVSessionEditorController : public QObject,
                                  public OVLAudioSettingsViewDelegate,
                                  public QVFormatPresetsControllerDelegate {
    Q_OBJECT
public:
    QVSessionEditorController();
    ~QVSessionEditorController() override;

    // ---- entry and exit
    // Opens the sheet on a copy of the session, window-modal on the parent window. didEnd gets 1
    // (OK) or 0 (Cancel) and may read session() then.
    void editSession(const QVSession::Ptr &session, QWidget *parent, std::function<void(int)> didEnd);
    // Finalises the copy (stores the effects chain) and answers it.
    virtual QVSession::Ptr session();
    void okay();
    void cancel();
    void commitChanges();
    void finalizeSession();
    QDialog *window();
    bool isWindowLoaded() const { return mWindow != nullptr; }

    // ---- session and preview recorder
    void setSession(const QVSession::Ptr &session);
    QVSession::Ptr currentSession() const { return mCurSession; }
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const { return mRecorder; }
    void setSessionRecorder(std::shared_ptr<QVSessionRecorder> recorder);
    // The recorder that replaces the current one: built from the session, never muting the
    // recorded applications. The session recorder's program points this at its own class.
    virtual std::shared_ptr<QVSessionRecorder> nextSessionRecorder();
    void updateRecorder();
    void removeRecorderObservers();
    bool isRecording() const;

    // ---- tabs and window
    QTabWidget *tabView() const { return mTabView; }
    OVLAudioSettingsView *settingsView() const;
    QVGraphController *graphController() const { return mGraphController; }
    QWidget *tabPage(const QString &identifier) const;
    void selectTab(const QString &identifier);
    QString selectedTabIdentifier() const;
    void tabViewWillSelect(QWidget *page);
    virtual void tabViewDidSelect(QWidget *page);
    virtual float sourceBaseHeight() const { return 180.0f; }
    virtual float tabViewWidth() const { return 452.0f; }
    QSize effectsTabSize() const { return mEffectsTabSize; }
    virtual void windowWillClose();
    virtual void updateGUI();
    // Items with tag -1 cannot be chosen.
    virtual bool validateMenuItem(QComboBox *popUp, int index) const;
    // Where a sheet attaches (window coordinates): the silence sheet slides out under the split
    // divider on SAVING and the trim divider on SOURCE; any other sheet keeps the proposal.
    QRect windowWillPositionSheet(QWidget *sheet, const QRect &proposed) const
    {
        return mSaving->windowWillPositionSheet(sheet, proposed);
    }
    // A cleared number field: the split keys show their value again; any other key is ignored.
    void setNilValueForKey(const QString &key) { mSaving->setNilValueForKey(key); }
    // The tabs, for the collaborators that fill them; null before the window is loaded.
    QVSessionSourceTab *sourceTab() const { return mSourceTab; }
    QVSessionSavingTab *savingTab() const { return mSavingTab; }
    QVSessionFormatTab *formatTab() const { return mFormatTab; }
    QVSessionProcessingTab *processingTab() const { return mProcessingTab; }
    // What a window that is not a sheet adds to a tab's height (its title bar): the frame's
    // height minus the content's.
    virtual int titleBarHeight() const;
    // Resizes to width x height, top edge kept and horizontal centre kept; fixed there when the
    // selected tab's size is the window's only one.
    void setWindowSize(int width, int height);
    // Grows the window when the selected tab's rows need more height than it was given.
    void fitCurrentPage();
    // valueChanged for each key ("readableFileSize" follows "estimatedFileSize").
    void announce(std::initializer_list<QString> keys);

    // ---- meters
    void startMeters();
    void stopMeters();
    void updateMeters();
    bool metersRunning() const;
    // Every level meter of the tabs, in pairs (left, right): the mixed input on SAVING, then the
    // first and the second source on SOURCE. None before the window is loaded.
    std::vector<QVPrefsGraphMeter *> meters() const;

    // ---- notifications
    void deviceListChanged();
    void defaultInputDeviceChanged();
    virtual void appDidLaunch();
    void appDidTerminate();
    void applicationListChanged();
    void libraryChanged();

    // ---- format presets and settings
    virtual QVFormatPresetsController *presetsController() const { return mFormatPresetsController; }
    QVariantMap selectedPresetForPresetController(QVFormatPresetsController *controller) override;
    void presetsController(QVFormatPresetsController *controller, const QVariantMap &preset) override;
    void setSelectedPreset(const QVariantMap &preset);
    void settingsViewChanged(OVLAudioSettingsView *view) override;

    // ---- SOURCE tab
    virtual void updateSourcePopUps() { mSources->updatePopUps(); }
    void updateSourcePopUp(QComboBox *popUp, const QVariantMap &selection, const QString &disabledApp,
                           const QString &disabledDevice, bool allowOtherApps, bool showNone);
    void changeSource(QComboBox *popUp) { changeSource(popUp, popUp == sourcePopUp(1) ? 1 : 0); }
    virtual void changeSource(QComboBox *popUp, int index) { mSources->changeSource(popUp, index); }
    void updateSourceHeight() { mSources->updateSourceHeight(); }
    void chooseOtherSourceApp(int index) { mSources->chooseOtherSourceApp(index); }
    // The open panel's check: refuses our own products (after the alert) and paths without an
    // identifier.
    bool panelIsValidFilename(const QString &path) { return mSources->panelIsValidFilename(path); }
    void chooseOtherAppSheetDidEnd(const QString &path, int returnCode, const QString &context)
    {
        mSources->chooseOtherAppSheetDidEnd(path, returnCode, context);
    }
    void runPIDSelectionModalForWindow(QWidget *window, const QString &context)
    {
        mSources->runPIDSelectionModalForWindow(window, context);
    }
    void choosePIDSourceApp(int index) { runPIDSelectionModalForWindow(window(), QString::number(index)); }
    void pidSheetDidEnd(QVPIDSelector *sheet, int returnCode, const QString &context)
    {
        mSources->pidSheetDidEnd(sheet, returnCode, context);
    }
    void updateSourceTab(bool animate) { mSources->updateSourceTab(animate); }
    void setOptionsVisible(bool visible, int index) { mSources->setOptionsVisible(visible, index); }
    void showDeviceConfigurationApplication(int index) { mSources->showDeviceConfigurationApplication(index); }
    bool isPlaythrough() const;
    void setPlaythrough(bool on);
    void playThroughCheckboxChanged();
    uint32_t sourceMode() const { return mSources->sourceMode(); }
    virtual QVariantList sources() const { return mSources->sources(); }
    QWidget *optionsControl(int index) const;
    QComboBox *sourcePopUp(int index) const;
    // Held while a source pop-up is rebuilt: the Alt key (Option) adds every process.
    virtual bool optionKeyDown() const;
    // The applications the desktop reports running (dictionaries of QVUtils' keys).
    virtual QVariantList runningApplications() const { return QVSessionEditorSources::runningApplications(); }

    // ---- SCHEDULE tab
    void updateScheduleTab(bool animate);
    QString nextStartDateDescription() const;
    void updateScheduleSettings();
    void updateDailyRecurrenceOptions();
    void updateWeeklyRecurrenceOptions();
    void updateMonthlyRecurrenceOptions();
    void scheduleChanged();
    QString dailyRecurrenceString() const;
    QString weeklyRecurrenceString() const;
    QString monthlyRecurrenceString() const;

    // ---- split, trim and silence (the saving options)
    bool trimConfigureEnabled() const { return mSaving->trimConfigureEnabled(); }
    uint32_t trimMethod() const { return mSaving->trimMethod(); }
    void setTrimMethod(uint32_t method) { mSaving->setTrimMethod(method); }
    uint32_t splitMethod() const { return mSaving->splitMethod(); }
    void setSplitMethod(uint32_t method) { mSaving->setSplitMethod(method); }
    uint32_t splitDurationHours() const { return mSaving->splitDurationHours(); }
    uint32_t splitDurationMinutes() const { return mSaving->splitDurationMinutes(); }
    uint32_t splitDurationSeconds() const { return mSaving->splitDurationSeconds(); }
    void setSplitDurationHours(uint32_t hours) { mSaving->setSplitDurationHours(hours); }
    void setSplitDurationMinutes(uint32_t minutes) { mSaving->setSplitDurationMinutes(minutes); }
    void setSplitDurationSeconds(uint32_t seconds) { mSaving->setSplitDurationSeconds(seconds); }
    void setSplitDurationHours(uint32_t h, uint32_t m, uint32_t s) { mSaving->setSplitDurationHours(h, m, s); }
    uint32_t splitSizeCount() const { return mSaving->splitSizeCount(); }
    bool splitSizeUnit() const { return mSaving->splitSizeUnit(); }
    void setSplitSizeCount(uint32_t count) { mSaving->setSplitSizeCount(count); }
    void setSplitSizeUnit(bool kilobytes) { mSaving->setSplitSizeUnit(kilobytes); }
    void displaySilenceSheet() { mSaving->displaySilenceSheet(); }
    void silenceSheetDidEnd(int returnCode) { mSaving->silenceSheetDidEnd(returnCode); }
    QVSessionSilencePanel *silencePanel() { return mSaving->silencePanel(); }

    // ---- PROCESSING, SAVING and FORMAT tabs
    void choosePreProcessorApp() { mSaving->chooseProcessorApp(true); }
    void choosePostProcessorApp() { mSaving->chooseProcessorApp(false); }
    void chooseOtherProcessorApp(const QString &context) { mSaving->chooseOtherProcessorApp(context); }
    void chooseOtherProcessor(const QString &context) { mSaving->chooseOtherProcessor(context); }
    void chooseProcessorSheetDidEnd(const QString &path, int returnCode, const QString &context)
    {
        mSaving->chooseProcessorSheetDidEnd(path, returnCode, context);
    }
    void updateCreatorMenu() { mSaving->updateCreatorMenu(); }
    void chooseCreator() { mSaving->chooseCreator(); }
    void updateSaveLocationPopUp() { mSaving->updateSaveLocationPopUp(); }
    void changeSaveLocation() { mSaving->changeSaveLocation(); }
    QStringList availableSuffixes() const { return mSaving->availableSuffixes(); }
    QStringList availableSuffixTitles() const { return mSaving->availableSuffixTitles(); }
    int selectedSuffixIndex() const { return mSaving->selectedSuffixIndex(); }
    void setSelectedSuffixIndex(int index) { mSaving->setSelectedSuffixIndex(index); }
    QStringList availablePreProcessorTimeTitles() const { return mSaving->availablePreProcessorTimeTitles(); }
    int selectedPreProcessorTimeIndex() const { return mSaving->selectedPreProcessorTimeIndex(); }
    void setSelectedPreProcessorTimeIndex(uint32_t index) { mSaving->setSelectedPreProcessorTimeIndex(index); }
    virtual void formatDisclosed() { mSaving->formatDisclosed(); }
    void showFormatDetails() { mSaving->showFormatDetails(); }
    uint32_t estimatedFileSize() const { return mSaving->estimatedFileSize(); }
    bool sizeIsExact() const { return mSaving->sizeIsExact(); }
    QString readableFileSize() const { return mSaving->readableFileSize(); }
    // The estimate for one format settings dictionary ({"fileType", "encoderSettings"}).
    static uint32_t estimatedFileSizeForSettings(const QVariantMap &settings)
    {
        return QVSessionEditorSaving::estimatedFileSizeForSettings(settings);
    }
    static bool sizeIsExactForSettings(const QVariantMap &settings)
    {
        return QVSessionEditorSaving::sizeIsExactForSettings(settings);
    }

    // ---- the open panel seam: tests answer it instead of a person
    // Runs an open panel (files only, one file, prompt "Choose") starting in the folder, with the
    // check when given, and calls done(path, 1) or done({}, 0).
    virtual void runOpenPanel(const QString &directory, std::function<bool(const QString &)> check,
                              std::function<void(const QString &, int)> done)
    {
        mSources->runOpenPanel(directory, std::move(check), std::move(done));
    }

signals:
    // Key-value notices of the properties above ("playthrough", "recording", "estimatedFileSize",
    // "readableFileSize", "splitDurationHours", ..., "nextStartDateDescription", "sourceMode").
    void valueChanged(const QString &key);

protected:
    // Whether the user may resize the window on the selected tab.
    virtual bool selectedTabIsResizable() const { return true; }
    void loadWindow();
    void buildDescriptionRow(QBoxLayout *layout);
    // The tabs in their order, each built by its step below.
    void buildTabView(QBoxLayout *layout);
    // Play-through, Cancel and OK.
    void buildButtonRow(QBoxLayout *layout);
    void endSheet(int code);
    void buildSourceTab(QWidget *page);
    void buildEffectsTab(QWidget *page);
    void buildScheduleTab(QWidget *page);
    void buildSavingTab(QWidget *page);
    void buildFormatTab(QWidget *page);
    void buildProcessingTab(QWidget *page);
    void registerNotifications();
    void sessionValueChanged(const QString &key);
    void recorderValueChanged(const QString &key);

    // Outlets (object names as the fields).
    QPointer<QDialog> mWindow;
    QTabWidget *mTabView = nullptr;
    QLineEdit *mDescriptionTextField = nullptr;
    QLabel *mDescriptionLabel = nullptr;
    QPushButton *mOKButton = nullptr;
    QPushButton *mCancelButton = nullptr;
    QCheckBox *mPlayThroughCheckbox = nullptr;
    // The tabs, in their order.
    QVSessionSourceTab *mSourceTab = nullptr;
    QVSessionEffectsTab *mEffectsTab = nullptr;
    QVSessionScheduleTab *mScheduleTab = nullptr;
    QVSessionSavingTab *mSavingTab = nullptr;
    QVSessionFormatTab *mFormatTab = nullptr;
    QVSessionProcessingTab *mProcessingTab = nullptr;

    QVSession::Ptr mCurSession;
    QSize mEffectsTabSize{550, 510};
    QVGraphController *mGraphController = nullptr;
    std::shared_ptr<QVSessionRecorder> mRecorder;
    int mRecorderObserver = -1;
    QVFormatPresetsController *mFormatPresetsController = nullptr;
    std::unique_ptr<QVSessionEditorSourceMenu> mSourceMenu;
    std::unique_ptr<QVSessionEditorMeters> mMeters;
    std::unique_ptr<QVSessionEditorSources> mSources;
    std::unique_ptr<QVSessionEditorSaving> mSaving;
    std::function<void(int)> mDidEnd;
    QMetaObject::Connection mSessionConnection;
    QWidget *mCurrentPage = nullptr;
    bool mSelectingTab = false;
    std::vector<uint64_t> mNotificationTokens;
};
