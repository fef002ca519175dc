#pragma once
// Ties an effects graph to the chain list, the "add effect" menu, the unit editor area and the
// effect preset controls of one window. Main thread only. The controller shares the graph and
// does not own the widgets (their window does); it is the graph's and the list's delegate while
// it shows the graph, and clears both when it lets go.
#include "OVLAudioGraph.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioGraphView.h"
#include "OVLChildWindowView.h"

#include <QComboBox>
#include <QObject>
#include <QPointer>
#include <QSize>

class QAbstractButton;
class QTabWidget;

class QVGraphController : public QObject, public OVLAudioGraphDelegate, public OVLAudioGraphViewDelegate {
    Q_OBJECT
public:
    // The identifier of a tab page: its object name ("EFFECTS", ...).
    static QString tabIdentifier(const QWidget *page);

    explicit QVGraphController(QObject *parent = nullptr);
    ~QVGraphController() override;

    // Outlets, set once by the window that owns the widgets.
    void setGraphView(OVLAudioGraphView *view);
    void setAUView(OVLChildWindowView *view);
    void setEffectsPopUp(OVLAUEffectsPopUpButton *popUp);
    void setPresetControls(QComboBox *presets, QAbstractButton *add, QAbstractButton *remove);
    OVLAudioGraphView *graphView() const { return mGraphView; }
    OVLChildWindowView *auView() const { return mAUView; }

    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph) { setAudioGraph(std::move(graph), 0, true); }
    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph, int row, bool reload);
    std::shared_ptr<OVLAudioGraph> audioGraph() const { return mGraph; }
    void setDefaultFrameSize(const QSize &size) { mDefaultFrameSize = size; }
    QSize defaultFrameSize() const { return mDefaultFrameSize; }

    void update();
    void updatePresetsMenu();
    void setEnabled(bool enabled);
    bool isEnabled() const { return mEnabled; }
    // The shown graph's stored form; empty without a graph.
    QVariantList graphSettings() const;
    void addAUEffectWithDict(const QVariantMap &effect);

    void tabViewWillSelect(QTabWidget *tabView, QWidget *page);
    void tabViewDidSelect(QTabWidget *tabView, QWidget *page);

    void audioGraphUpdated(OVLAudioGraph *graph) override;
    void selectedAudioUnitChanged(OVLAudioGraphView *view) override;

private:
    void applyFactoryPreset(int index);

    std::shared_ptr<OVLAudioGraph> mGraph;
    QPointer<OVLAudioGraphView> mGraphView;
    QPointer<OVLChildWindowView> mAUView;
    QPointer<OVLAUEffectsPopUpButton> mEffectsPopUp;
    QPointer<QComboBox> mPresetPopUp;
    QPointer<QAbstractButton> mAddPresetButton, mRemovePresetButton;
    QSize mDefaultFrameSize;
    bool mEnabled = true;
};
