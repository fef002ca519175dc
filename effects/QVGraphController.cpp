/*
 * Passes changes between an effects graph and the widgets that show it. A chosen effect is added
 * to the graph, the list is reloaded and the new row selected; the list then reports its selection
 * through selectedAudioUnitChanged, which refills the preset menu for that unit. The widgets are
 * held by QPointer and tested before use, so any outlet may be unset or already destroyed. The
 * graph is shared, and its delegate must be released before this object goes.
 */
#include "QVGraphController.h"

#include "OVLAUEffectsPopUpButton.h"
#include "OVLChildWindowView.h"
#include "OVLGenericAUView.h"

#include <QAbstractButton>
#include <QMenu>
#include <QTabWidget>

QString QVGraphController::tabIdentifier(const QWidget *page)
{
    return page ? page->objectName() : QString();
}

QVGraphController::QVGraphController(QObject *parent) : QObject(parent) {}

QVGraphController::~QVGraphController()
{
    // Another controller may have taken the graph over since, and its registration must survive.
    if (mGraph && mGraph->delegate() == this)
        mGraph->setDelegate(nullptr);
    if (mGraphView)
        mGraphView->setDelegate(nullptr);
}

void QVGraphController::setGraphView(OVLAudioGraphView *view)
{
    mGraphView = view;
    if (!view)
        return;
    view->setDelegate(this);
    view->setAUView(mAUView);
}

void QVGraphController::setAUView(OVLChildWindowView *view)
{
    mAUView = view;
    // Together with setGraphView this lets the two outlets be set in either order.
    if (mGraphView)
        mGraphView->setAUView(view);
}

void QVGraphController::setEffectsPopUp(OVLAUEffectsPopUpButton *popUp)
{
    mEffectsPopUp = popUp;
    if (popUp)
        connect(popUp, &OVLAUEffectsPopUpButton::effectChosen, this,
                [this](const QVariantMap &effect) { addAUEffectWithDict(effect); });
}

void QVGraphController::setPresetControls(QComboBox *presets, QAbstractButton *add, QAbstractButton *remove)
{
    mPresetPopUp = presets;
    mAddPresetButton = add;
    mRemovePresetButton = remove;
    if (presets)
        connect(presets, &QComboBox::activated, this, [this](int index) { applyFactoryPreset(index); });
}

void QVGraphController::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph, int row, bool reload)
{
    // The old graph is released first so that it no longer reports to this controller, unless it
    // already has another delegate.
    if (mGraph && mGraph->delegate() == this)
        mGraph->setDelegate(nullptr);
    mGraph = std::move(graph);
    if (mGraph)
        mGraph->setDelegate(this);
    if (!mGraphView)
        return;
    mGraphView->setAudioGraph(mGraph);
    if (!reload)
        return;
    const int before = mGraphView->selectedRow();
    mGraphView->reloadData();
    // The row number may be unchanged while the node behind it is a different one, so the change
    // handler is called directly. In the other case the old selection is cleared before the new
    // row is set. The bounds test sends row 0 of an empty list down that second path.
    if (before == row && row >= 0 && row < mGraphView->numberOfRows()) {
        mGraphView->selectedRowChanged();
    } else {
        mGraphView->clearSelection();
        mGraphView->setSelectedRow(row);
        mGraphView->selectedRowChanged();
    }
}

void QVGraphController::update()
{
    updatePresetsMenu();
    setEnabled(mEnabled);
}

void QVGraphController::updatePresetsMenu()
{
    if (!mPresetPopUp)
        return;
    // Cleared before the unit is looked up, so the previous unit's presets vanish when nothing is
    // selected or the new unit has none.
    mPresetPopUp->clear();
    const auto node = mGraphView ? mGraphView->selectedNode() : nullptr;
    AudioUnit unit = node ? node->audioUnit() : nullptr;
    AUPresetList presets;
    uint32_t size = sizeof(presets);
    if (unit
        && plat::AudioUnitGetProperty(unit, kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global,
                                      0, &presets, &size) == 0) {
        // Name and number are stored as text and data because applyFactoryPreset rebuilds the
        // AUPreset from those two.
        for (const AUPreset &p : presets)
            mPresetPopUp->addItem(p.presetName, p.presetNumber);
    }
    const bool any = mPresetPopUp->count() > 0;
    mPresetPopUp->setEnabled(mEnabled && any);
    // Saving and removing user chain presets comes with the presets store.
    if (mAddPresetButton)
        mAddPresetButton->setEnabled(false);
    if (mRemovePresetButton)
        mRemovePresetButton->setEnabled(false);
}

void QVGraphController::applyFactoryPreset(int index)
{
    const auto node = mGraphView ? mGraphView->selectedNode() : nullptr;
    AudioUnit unit = node ? node->audioUnit() : nullptr;
    if (!unit || !mPresetPopUp || index < 0)
        return;
    AUPreset p{mPresetPopUp->itemData(index).toInt(), mPresetPopUp->itemText(index)};
    plat::AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &p,
                               sizeof(p));
    // A preset changes parameters behind the editor's back, so the generic view reads them again.
    // The cast gives null for another kind of editor, which is left alone.
    if (mAUView)
        if (auto *generic = qobject_cast<OVLGenericAUView *>(mAUView->effectView()))
            generic->refresh();
}

void QVGraphController::setEnabled(bool enabled)
{
    mEnabled = enabled;
    if (mGraphView)
        mGraphView->setEnabled(enabled);
    // An empty menu keeps the button disabled even when the rest is enabled.
    if (mEffectsPopUp)
        mEffectsPopUp->setEnabled(enabled && !mEffectsPopUp->menu()->isEmpty());
    if (mAUView)
        mAUView->setEnabled(enabled);
}

QVariantList QVGraphController::graphSettings() const
{
    return mGraph ? mGraph->serializableArray() : QVariantList();
}

void QVGraphController::addAUEffectWithDict(const QVariantMap &effect)
{
    if (!mGraph || !mGraph->addNodeWithDictionary(effect))
        return;
    // A running graph applies the change on its rendering thread and reports back through
    // audioGraphUpdated; a stopped one is reloaded here.
    if (!mGraph->isRunning() && mGraphView) {
        mGraphView->reloadData();
        // The added unit is expected at the end of the chain, so the last row is selected.
        mGraphView->setSelectedRow(mGraphView->numberOfRows() - 1);
        mGraphView->selectedRowChanged();
    }
}

void QVGraphController::tabViewWillSelect(QTabWidget *, QWidget *page)
{
    // The hosted window is separate from the tab page and would stay on screen when the page is
    // left. tabViewDidSelect shows it again on return.
    if (tabIdentifier(page) != QLatin1String("EFFECTS") && mAUView)
        mAUView->setWindowVisible(false);
}

void QVGraphController::tabViewDidSelect(QTabWidget *, QWidget *page)
{
    if (tabIdentifier(page) == QLatin1String("EFFECTS") && mAUView)
        mAUView->setWindowVisible(true);
}

void QVGraphController::audioGraphUpdated(OVLAudioGraph *graph)
{
    // A report from a graph that has been replaced in the meantime must not reload the list.
    if (graph != mGraph.get() || !mGraphView)
        return;
    const int before = mGraphView->numberOfRows();
    mGraphView->reloadData();
    // Only growth moves the selection, to the last row: going from 2 rows to 3 selects row 2.
    // After a removal or reordering the list keeps its own choice.
    if (mGraphView->numberOfRows() > before) {
        mGraphView->setSelectedRow(mGraphView->numberOfRows() - 1);
        mGraphView->selectedRowChanged();
    }
}

void QVGraphController::selectedAudioUnitChanged(OVLAudioGraphView *)
{
    updatePresetsMenu();
}
