#pragma once
// Drives one effects-editing surface over an effects graph: the chain table, the area that hosts
// the selected unit's own editor, an optional tab view (the editor shows only on the "EFFECTS"
// page), the selected unit's presets pop-up with its add and delete buttons, the delete-effect
// button and the "Add Effect" pop-up. The session editor, the preferences and the effects
// inspector each embed one.
//
// Main thread only. The controller shares the graph (its owner holds it) and is the graph's and
// the table's delegate while it shows them; the widgets belong to their window. It owns its unit
// presets manager and save sheet.
#include "OVLAudioGraph.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioUnitPresetsManager.h"
#include "OVLChildWindowView.h"
#include "QVFormatPresetsController.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QSplitter>
#include <QTabWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QVGraphController;

class QVGraphControllerDelegate {
public:
    virtual ~QVGraphControllerDelegate() = default;
    // After an editor has been placed (controller null: no editor).
    virtual void selectedAudioUnitChanged(QVGraphController *, OVLAudioUnitWindowController *) {}
};

// Asks for the name of a unit preset. Window-modal; OK ends it with 1, Cancel with 0.
class OVLSavePresetSheetController : public QDialog {
    Q_OBJECT
public:
    explicit OVLSavePresetSheetController(QWidget *parent = nullptr);
    QString saveName() const { return mSaveName; }
    void setSaveName(const QString &name);
    void ok();
    void cancel();

private:
    QString mSaveName;
    QLineEdit *mNameField = nullptr;
};

class QVGraphController : public QObject,
                          public OVLAudioGraphDelegate,
                          public OVLAudioGraphViewDelegate,
                          public QVSelectedPresetSource {
    Q_OBJECT
public:
    static const QString kEffectsTabIdentifier; // "EFFECTS"
    // The identifier of a tab page: its object name.
    static QString tabIdentifier(const QWidget *page);

    explicit QVGraphController(QObject *parent = nullptr);
    ~QVGraphController() override;

    // ---- outlets, set once by the window that owns the widgets
    void setWindow(QWidget *window) { mWindow = window; }
    QWidget *window() const { return mWindow; }
    void setGraphView(OVLAudioGraphView *view);
    void setAUView(OVLChildWindowView *view);
    void setTabView(QTabWidget *tabView) { mTabView = tabView; }
    void setEffectsPopUp(OVLAUEffectsPopUpButton *popUp);
    void setDeleteEffectButton(QAbstractButton *button);
    void setPresetControls(QComboBox *presets, QAbstractButton *add, QAbstractButton *remove);
    // The controller keeps the split view's divider limits.
    void setSplitView(QSplitter *splitter);
    OVLAudioGraphView *graphView() const { return mGraphView; }
    OVLChildWindowView *auView() const { return mAUView; }
    QComboBox *presetsPopUp() const { return mPresetsPopUp; }

    // ---- graph
    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph) { setAudioGraph(std::move(graph), 0, true); }
    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph, int row, bool reload);
    std::shared_ptr<OVLAudioGraph> audioGraph() const { return mGraph; }
    // The shown graph's stored form; empty without a graph.
    QVariantList graphSettings() const;
    void setGraphSettings(const QVariantList &settings);
    void setGraphEnabled(bool enabled);
    bool graphEnabled() const;
    void audioGraphUpdated(OVLAudioGraph *graph) override;

    // ---- controls
    void setEnabled(bool enabled);
    bool isEnabled() const { return mEnabled; }
    bool enabled() const { return mEnabled; }
    void reload();
    void setSelectedRow(int row);
    int selectedRow() const;
    void update();
    void showChildWindow();
    bool isAUSelected() const;
    bool isCocoaAUSelected() const;
    bool isCarbonAUSelected() const;
    void setDefaultFrameSize(const QSize &size) { mDefaultFrameSize = size; }
    QSize defaultFrameSize() const { return mDefaultFrameSize; }
    void setDelegate(QVGraphControllerDelegate *delegate) { mDelegate = delegate; }
    QVGraphControllerDelegate *delegate() const { return mDelegate; }
    OVLAudioUnitPresetsManager &presetsManager();

    // ---- effects
    void addAUEffectWithDict(const QVariantMap &effect);
    void removeSelectedAUs();
    void deleteSelectedAudioUnits(OVLAudioGraphView *view) override;

    // ---- editor placement
    void selectedAudioUnitChanged(OVLAudioGraphView *view) override;
    void audioUnitEditorWillResize(OVLAudioGraphView *view, const QSize &size) override;
    void tabViewWillSelect(QTabWidget *tabView, QWidget *page);
    void tabViewDidSelect(QTabWidget *tabView, QWidget *page);
    // Divider limits of a split view between chain table and editor area.
    int splitViewConstrainMaxCoordinate(const QSplitter *splitter, int dividerIndex) const;
    int splitViewConstrainMinCoordinate(const QSplitter *splitter, int dividerIndex) const;
    bool splitViewCanCollapseSubview(const QSplitter *, const QWidget *) const { return false; }

    // ---- unit presets
    void updatePresetsMenu();
    void changePreset(int index);
    void savePreset();
    void showSavePresetSheet();
    void savePresetSheetDidEnd(int returnCode);
    void saveCurrentSettingsWithName(const QString &name);
    void loadPresetWithName(const QString &name);
    void deletePreset();
    void deletePresetAlertDidEnd(int returnCode);
    bool presetMenuIsCustom() const { return mPresetMenuIsCustom; }
    bool validateMenuItem(int index) const;
    void parameterChanged() { updatePresetsMenu(); }
    void updatePresetsOnMainThread() { updatePresetsMenu(); }
    OVLSavePresetSheetController *savePresetController() const { return mSavePresetController; }
    QVariantMap customPreset() const { return mCustomPreset; }
    QVariantMap selectedClassInfo() const { return mSelectedClassInfo; }

    // ---- as a presets controller's delegate: {"GraphSettings": the graph's stored form}
    QVariantMap selectedPresetForPresetController(QVFormatPresetsController *controller) override;
    void presetsController(QVFormatPresetsController *controller, const QVariantMap &settings) override;

private:
    AudioUnit selectedUnit() const;
    // Takes the editor out of the area (the area disposes what it hosted).
    void clearEditorArea();
    void applySplitLimits();
    QSize firstMinimumSize() const;

    QPointer<QWidget> mWindow;
    QPointer<OVLAudioGraphView> mGraphView;
    QPointer<OVLChildWindowView> mAUView;
    QPointer<QTabWidget> mTabView;
    QPointer<QAbstractButton> mDeleteEffectButton;
    QPointer<QComboBox> mPresetsPopUp;
    QPointer<QAbstractButton> mDeletePresetButton;
    QPointer<QAbstractButton> mAddPresetButton;
    bool mPresetMenuIsCustom = false;
    std::unique_ptr<OVLAudioUnitPresetsManager> mPresetsManager;
    QPointer<OVLSavePresetSheetController> mSavePresetController;
    AudioUnit mCurrentUnit = nullptr;
    QVariantMap mCustomPreset;
    QVariantMap mSelectedClassInfo;
    QVGraphControllerDelegate *mDelegate = nullptr;
    bool mEnabled = true;
    QSize mDefaultFrameSize;
    bool mEffectAdded = false;

    std::shared_ptr<OVLAudioGraph> mGraph;
    QPointer<OVLAUEffectsPopUpButton> mEffectsPopUp;
    QPointer<QSplitter> mSplitView;
};
