#pragma once
// The editor document: one per opened recording. It owns the edit engine, hands it to the editor
// view and the overview strip, and keeps everything the user changes in the recording library's
// meta dictionary of the track, never in the audio file: saving writes settings only.
//
// The document is our own class: a change count fed by its undo manager (which is also the
// engine's), a close prompt, revert with confirmation. Its window is a QMainWindow built in code
// whose controls carry their outlet names as object names. It closes itself with close() and is
// then deleted later.
//
// Main thread only.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLFileRef.h"
#include "OVLLibrary.h"
#include "QVAudioGraphInspector.h"
#include "QVFormatPresetsController.h"
#include "QVLCDReadoutView.h"
#include "QVSlider.h"
#include "QVSmallViews.h"
#include "QVEditorDocumentOutlets.h"
#include "QVEditorDocumentReadout.h"

#include "NotificationCenter.h"
#include "UndoManager.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

class OVLAudioSettingsView;
class OVLAudioUnitPresetsManager;
class OVLByteCountFormatter;
class OVLDurationFormatter;
class OVLLightweightImageView;
class OVLMirroredSlider;
class QAbstractButton;
class QAction;
class QButtonGroup;
class QComboBox;
class QFileDialog;
class QLabel;
class QMainWindow;
class QMenu;
class QProgressBar;
class QPushButton;
class QVAudioEditorOverView;
class QVAudioFileEditor;
class QVAudioFileEditorWindow;
class QVEditorSilencePanel;
class QVFileEditor;
class QVFormatDescriptionTextField;
class QVLineMeter;
class OVLSplitOptionsSheetController;
class QVEditorDocumentExport;
class QVEditorDocumentCommands;
class QVEditorDocumentWindowBuilder;
class QVEditorDocumentState;
class QVEditorDocumentTags;
class QVEditorDocumentDrawer;
class QMessageBox;
class ZKShapedButton;

// Told when a document's window closes (the library window sets itself). Not owned.
class QVAudioFileEditorDelegate {
public:
    virtual ~QVAudioFileEditorDelegate() = default;
    virtual void editorWillClose(QVAudioFileEditor *document) { (void)document; }
    virtual void editorDidClose(QVAudioFileEditor *document) { (void)document; }
};

class QVAudioFileEditor : public QObject,
                          public OVLAudioEditorDelegate,
                          public OVLAudioEditorViewSampleUpdateDelegate,
                          public OVLAudioEditorViewDelegate,
                          public OVLAudioEditorViewScrollerDelegate,
                          public QVSliderDelegate,
                          public QVSelectedPresetSource,
                          public QVAudioGraphInspectorDataSource {
    Q_OBJECT
public:
    // The kinds of updateChangeCount.
    enum ChangeKind { ChangeDone, ChangeUndone, ChangeRedone, ChangeCleared };
    // Drawer tabs (their tags).
    enum Tab { TabWaveformOnly = 0, TabFormat = 1, TabTags = 2 };

    // ---- creation and opening
    // The empty document: contents (the editor view and what lies around it) built, no engine,
    // no window.
    explicit QVAudioFileEditor(QObject *parent = nullptr);
    // Opens path (an alert when it cannot), applies settings when given, builds the window.
    QVAudioFileEditor(const QString &path, const std::optional<QVariantMap> &settings, QObject *parent = nullptr);
    QVAudioFileEditor(const OVLFileRef::Ptr &file, const std::optional<QVariantMap> &settings,
                      QObject *parent = nullptr);
    ~QVAudioFileEditor() override;

    // A document with its window over path, or none (and no alert) when the file cannot be
    // opened: for openers that report failures themselves.
    static QVAudioFileEditor *documentForPath(const QString &path, QObject *parent = nullptr);
    // The type is ignored. True when the document has an engine afterwards.
    bool readFromFile(const QString &path, const QString &type = QString());
    // Replaces the engine with one over path. A file that cannot be opened keeps the current
    // engine, shows an alert and answers false.
    bool openMovie(const QString &path);
    // Builds the window (once).
    void makeWindowControllers();
    void showWindows();
    void orderFront();
    // Stops playback, stores the window state, tells the delegate and closes the window; the
    // document is deleted later.
    void close();
    // Asks to save an edited document first (Save, Don't Save, Cancel); true when it closed.
    bool tryClose();

    static QString windowNibName() { return QStringLiteral("QVAudioFileEditor"); }
    QString displayName() const;
    void setDisplayName(const QString &) {}

    // ---- accessors
    const std::shared_ptr<QVFileEditor> &audioFileEditor() const { return mEditor; }
    OVLFileRef::Ptr fileRef() const;
    QVAudioFileEditorDelegate *delegate() const { return mDelegate; }
    void setDelegate(QVAudioFileEditorDelegate *delegate) { mDelegate = delegate; }
    bool canSave() const { return mCanSave; }
    void setCanSave(bool canSave) { mCanSave = canSave; }
    bool isLoading() const { return mLoading; }
    void setLoading(bool loading) { mLoading = loading; }
    bool isReverting() const { return mReverting; }
    void setReverting(bool reverting) { mReverting = reverting; }
    QVariantMap fileInfo() const { return mFileInfo; }
    void setFileInfo(const QVariantMap &info);
    // The engine's settings with "TrackSamples": the view's stored peaks of tracks 0 and 1.
    QVariantMap settings();
    void setSettings(const QVariantMap &settings);
    const std::shared_ptr<plat::UndoManager> &undoManager() const { return mUndoManager; }
    QVAudioFileEditorWindow *window() const;
    OVLAudioEditorView *editorView() const { return mUi.editorView; }
    QVAudioEditorOverView *overView() const;

    // ---- stored state and the document's life
    void loadMeta();
    // Writes the settings, the description and the two window keys into the track's meta; false
    // when nothing could be written.
    bool saveSettings();
    // At close: the six window keys.
    void saveDocumentSettings();
    // Save: writes the settings; never the audio file. When the library cannot store them the
    // document stays edited and alerts.
    bool saveDocument();
    bool isDocumentEdited() const;
    void updateChangeCount(ChangeKind kind);
    // Asks first, then reverts (stops playback and loads the stored state again); answers whether
    // it reverted.
    bool revertDocumentToSaved();
    // Puts the settings first recorded back as the stored ones, then asks and reverts.
    void revertToOriginal();
    void updateFileInfo();
    void windowWillClose();

    // ---- engine delegate
    void editorDidBeginLoading(OVLAudioEditor *editor) override;
    void editorDidFinishLoading(OVLAudioEditor *editor) override;

    // ---- window set-up and drawer
    // Both the window and the contents are in.
    bool doneLoading() const;
    // The tab row's action.
    void selectView(int tag);
    int selectedTab() const;
    void showLoadingIndicator();
    void hideLoadingIndicator();

    // ---- zoom and scroll (the slider runs to 10; the view's level is its base-10 logarithm)
    void zoom(double sliderValue);
    void zoomIn();
    void zoomOut();
    float zoomLevel() const;
    void setZoomLevel(float sliderValue);
    void scrollerChanged(OVLAudioEditorScroller *scroller) override;
    void overviewChanged();
    void trackingChanged();
    void sliderDidBegin(QVSlider *slider) override;
    void sliderDidEnd(QVSlider *slider) override;

    // ---- transport
    // optionDown: the Alt key was down in the current event (live preview off for that run).
    void play(bool optionDown = false);
    void stop();
    bool isPlaying() const;
    bool canPlay() const { return true; }
    bool loop() const;
    void setLoop(bool loop);
    void toggleLoop();
    bool scrubs() const;
    void setScrubs(bool scrubs);

    // ---- readout and meters
    void updateReadout();
    const QTimer *readoutUpdateTimer() const { return mReadout->readoutUpdateTimer(); }
    const QTimer *levelsUpdateTimer() const { return mReadout->levelsUpdateTimer(); }
    void durationChanged(OVLAudioEditorView *view) override;

    // ---- derived keys of the window
    QString readableFileSize() const;
    QString audioSettingsDescription() const;
    bool selected() const;

    // ---- observation: the engine's "playing", "paused", "encodeSettings" and the view's
    // "selected"; they follow the engine when openMovie replaces it.
    void registerObservers();
    void unregisterObservers();
    void observeValueForKeyPath(const QString &keyPath);

    // ---- editor view callbacks
    void editorViewDidBeginSampleUpdate(OVLAudioEditorView *view) override;
    void editorViewDidUpdateSamples(OVLAudioEditorView *view) override;
    void editorViewDidUpdateNormalization(OVLAudioEditorView *view) override;
    void editorViewDidFinishSampleUpdate(OVLAudioEditorView *view) override;
    void editorViewDidEditSamples(OVLAudioEditorView *view) override;
    // Space in the view.
    void play(OVLAudioEditorView *view) override;
    void editorViewDidUpdateRegions(OVLAudioEditorView *view,
                                    const std::vector<std::shared_ptr<OVLAudioRegion>> &regions) override;
    void editorViewDidUpdateMarkers(OVLAudioEditorView *view,
                                    const std::vector<std::shared_ptr<OVLAudioMarker>> &markers) override;
    void editorViewDidUpdatePlaybackLocation(OVLAudioEditorView *view, int64_t location) override;

    // The library the document keeps its state in (the shared one unless a test sets another).
    OVLLibrary *library() const;
    void setLibrary(OVLLibrary *library) { mLibrary = library; }

    // ---- export queue, Save As and split (QVAudioFileEditorExport.cpp) ----------------------
    // The Export, Save As and Split commands and the developer's export test: each shows its
    // sheet; the queue it fills starts when that sheet has ended.
    void exportAudio();
    void saveDocumentAs();
    void split();
    void runExportTest();
    void showExportSaveSheet();
    void showSaveAsSheet();
    void showSplitSheet();
    // 1 (OK) with the chosen path: the selection (or everything) to that file in the engine's format.
    void exportPanelDidEnd(int returnCode, const QString &path);
    // 1 with the chosen path: one entry per sample rate and bit rate of the engine's format.
    void exportTestPanelDidEnd(int returnCode, const QString &path);
    // Replaces the queue: absolute regions (OVLAudioRegion::Ptr; none: the whole source), paths,
    // formats ({"fileType", "encoderSettings"}; none: the engine's own). Nothing runs yet.
    void exportRegions(const QVariantList &regions, const QStringList &paths, const QVariantList &settings);
    void updateExportProgress();
    void windowWillBeginSheet();
    // Runs the split the sheet asked for, then starts the queue when it holds anything.
    void windowDidEndSheet();
    // False when nothing was queued; an alert says why when the choice gives no piece length.
    bool splitOnSize(uint32_t bytes, const OVLFileRef::Ptr &directory, const QString &name);
    bool splitOnDuration(double seconds, const OVLFileRef::Ptr &directory, const QString &name);
    bool splitWithMarkers(bool selectedOnly, const OVLFileRef::Ptr &directory, const QString &name);
    OVLSplitOptionsSheetController *splitOptionsSheetController();
    bool exportInProgress() const;
    // A run of exports holds the engine's edits from its start to its end, between its files too.
    void setExportInProgress(bool running);
    const QStringList &exportPaths() const;
    // What the current (or last) run wrote.
    const std::vector<OVLFileRef::Ptr> &exportedFileRefs() const;

    // Shows box as a sheet of the window (application-modal without one); no reply is awaited.
    void showAlertSheet(QMessageBox *box);
    // The play button's image and its "playing" property.
    void setPlayButtonPlaying(bool playing);

signals:
    // A key-value change of the document ("playing", "selected", "readableFileSize",
    // "audioSettingsDescription", "tags").
    void changed(const QString &key);
    // The edited state may have changed.
    void editedChanged(bool edited);
    void closed(QVAudioFileEditor *document);

private:
    void commonInit();
    // Replaces the engine with one already open.
    void adoptEngine(std::shared_ptr<QVFileEditor> editor);
    void observeUndoManager();
    void alert(const QString &message, const QString &information) const;

    // ---- the window's controls, and the collaborators, which hold references to them and to
    // each other (each after what it uses)
    QVEditorDocumentOutlets mUi;
    std::unique_ptr<QVEditorDocumentDrawer> mDrawer;
    std::unique_ptr<QVEditorDocumentTags> mTags;
    std::unique_ptr<QVEditorDocumentState> mState;
    std::unique_ptr<QVEditorDocumentReadout> mReadout;
    std::unique_ptr<QVEditorDocumentCommands> mCommands;
    std::unique_ptr<QVEditorDocumentExport> mExport;
    std::unique_ptr<QVEditorDocumentWindowBuilder> mWindowBuilder;

    // ---- the document
    std::shared_ptr<QVFileEditor> mEditor;
    QVariantMap mFileInfo;
    bool mLoading = false;
    uint32_t mSelectedTrack = 0;
    QVariantMap mSelectedRows;
    bool mCanSave = true;
    bool mReverting = false;
    QVAudioFileEditorDelegate *mDelegate = nullptr;
    OVLLibrary *mLibrary = nullptr;
    std::shared_ptr<plat::UndoManager> mUndoManager;
    std::vector<plat::ObserverGuard> mUndoObservers;
    bool mClosed = false;
    bool mSheetTrackingOff = false;

    // ---- the window: observation, formatter
    bool mObserversRegistered = false;
    std::shared_ptr<QVFileEditor> mObservedEditor;
    int mEngineObserverToken = 0;
    QMetaObject::Connection mSelectedConnection;
    std::unique_ptr<OVLByteCountFormatter> mByteCountFormatter;

    // ==== Edit commands, silence, tags, format and effects (QVAudioFileEditorCommands.cpp) ====
public:
    // ---- menus: actions carry their command's name as objectName ("delete:", "export:", ...)
    struct ItemValidation {
        bool enabled = true;
        QString title; // empty: the item keeps its title
    };
    static ItemValidation validationForAction(const QString &action, bool canSave, bool selectionHasLength,
                                              bool markersSelected);
    // Sets the item's enabled state and, for some, its title; answers the enabled state.
    bool validateUserInterfaceItem(QAction *item);
    void validateMenu(QMenu *menu);

    // ---- Undo of the document's undo manager; not while a gesture's step is still open or while
    // an export run writes files
    void undo();
    // File menu commands: Save and Revert to Saved (the latter only for an edited document).
    void saveCommand();
    void revertCommand();
    void showEffectsInspector();

    // ---- silence sheets; the panel is made on first use and keeps its values
    QVEditorSilencePanel *silencePanel();
    // context: "crop", "delete" or "mark"; anything but returnCode 1 does nothing.
    void silenceSheetDidEnd(int returnCode, const QString &context);
    // "Silence " and the time as "h.mm.ss".
    static QString silenceMarkerName(float seconds);

    // ---- opening another file into the window
    // Opens the file chosen in the open sheet, once; false when none was chosen.
    bool openChosenFile();

    // ---- tags and the genre list (QVEditorDocumentTags)
    QVariantMap tags() const;
    void setTags(const QVariantMap &tags);
    static const QStringList &genreTable();
    static QStringList genresFromResource(const QString &path);
    QStringList genres() const;
    QStringList orderedGenres() const;
    static bool writeGenresFileToDesktop();

    // ---- file format chosen in the drawer, undoable
    void settingsChanged();
    void setFileFormatSettings(const QVariantMap &settings);
    void showFormatRefusedAlert(const QVariantMap &wanted, OSStatus status);
    QVariantMap selectedPresetForPresetController(QVFormatPresetsController *controller) override;
    void presetsController(QVFormatPresetsController *controller, const QVariantMap &settings) override;

    // ---- what the effects inspector asks of the document of the main window
    uint32_t numTracksForGraphInspector(QVAudioGraphInspector *inspector) override;
    uint32_t selectedTrackForGraphInspector(QVAudioGraphInspector *inspector) override;
    void graphInspectorSetSelectedTrack(QVAudioGraphInspector *inspector, uint32_t track) override;
    // A track past the count gives track 0's graph.
    std::shared_ptr<OVLAudioGraph> graphInspectorGraphForTrack(QVAudioGraphInspector *inspector,
                                                               uint32_t track) override;
    // 0 for a track with no stored row.
    uint32_t graphInspectorSelectedRowForTrack(QVAudioGraphInspector *inspector, uint32_t track) override;
    void graphInspectorSetSelectedRow(QVAudioGraphInspector *inspector, uint32_t row, uint32_t track) override;

private:
    bool mApplyingFileFormat = false;
    // ==== end of edit commands ====
};
