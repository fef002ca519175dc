/*
 * Hosts the effects pane: it ties an audio graph to its list view, its editor area, the preset
 * pop-ups and the window around them. User actions change the graph or the selected unit; the
 * graph and the view answer through delegate calls, which reload the rows, place the selected
 * unit's editor and rebuild the preset menu. That menu is rebuilt from the unit's own state on
 * every change, so it is a picture of the unit and not a record of the last choice. Editors are
 * taken down before the units they show are removed or replaced.
 */
#include "QVGraphController.h"

#include "LocalizedString.h"
#include "OVLAudioUnitUtils.h"
#include "OVLParentWindow.h"
#include "OVLSheets.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kGraphSettingsKey = QStringLiteral("GraphSettings");
// Used both for the entry inside a unit's state and for the title of a factory preset.
const QString kNameKey = QStringLiteral("name");
const QString kNumberKey = QStringLiteral("number");

// Strips what describes a preset and leaves the bare state. Two states can then be compared
// whatever they are called, and the bookkeeping entry never reaches the unit when a preset is
// restored. The argument is a copy, so the caller's map keeps its entries.
QVariantMap withoutEntries(QVariantMap preset)
{
    preset.remove(kNameKey);
    preset.remove(OVLAudioUnitPresetsManager::kPresetInfoKey);
    return preset;
}

// Watches a split view's size, whose divider limits depend on it.
class SplitWatcher : public QObject {
public:
    // The parent owns the watcher, so the callback may capture that parent: the watcher does not
    // outlive it.
    SplitWatcher(QObject *parent, std::function<void()> changed) : QObject(parent), mChanged(std::move(changed)) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            mChanged();
        // False lets the splitter handle its own resize as well.
        return false;
    }

private:
    std::function<void()> mChanged;
};

} // namespace

// ---- save-preset sheet ----------------------------------------------------------------------

OVLSavePresetSheetController::OVLSavePresetSheetController(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("OVLSavePresetSheet"));
    setWindowModality(Qt::WindowModal);
    setSizeGripEnabled(false);
    auto *v = new QVBoxLayout(this);
    v->addWidget(new QLabel(tr("Save preset as:"), this));
    mNameField = new QLineEdit(this);
    mNameField->setObjectName(QStringLiteral("mSaveName"));
    v->addWidget(mNameField);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ok"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    v->addWidget(buttons);
    // textEdited fires for typing but not for setText, which is why setSaveName stores the name
    // itself.
    connect(mNameField, &QLineEdit::textEdited, this, [this](const QString &text) { mSaveName = text; });
    connect(buttons, &QDialogButtonBox::accepted, this, &OVLSavePresetSheetController::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &OVLSavePresetSheetController::cancel);
}

// Field and stored name must be set together, otherwise accepting the sheet untouched would return
// the name from its previous use.
void OVLSavePresetSheetController::setSaveName(const QString &name)
{
    mSaveName = name;
    mNameField->setText(name);
}

// The result code 1 is what savePresetSheetDidEnd takes as consent; cancel and the Escape key both
// end with 0.
void OVLSavePresetSheetController::ok()
{
    done(1);
}

void OVLSavePresetSheetController::cancel()
{
    done(0);
}

// ---- graph controller -----------------------------------------------------------------------

const QString QVGraphController::kEffectsTabIdentifier = QStringLiteral("EFFECTS");

// Tabs are told apart by the object name of their page. A null page gives an empty name, which
// does not match the effects tab.
QString QVGraphController::tabIdentifier(const QWidget *page)
{
    return page ? page->objectName() : QString();
}

QVGraphController::QVGraphController(QObject *parent) : QObject(parent) {}

// Graph and view may outlive this controller or may have been given another delegate since, so
// each is detached only if it still points here.
QVGraphController::~QVGraphController()
{
    if (mGraph && mGraph->delegate() == this)
        mGraph->setDelegate(nullptr);
    if (mGraphView && mGraphView->delegate() == this)
        mGraphView->setDelegate(nullptr);
    // The sheet is a child of the window and not of this controller, so it has to be deleted here.
    if (mSavePresetController)
        delete mSavePresetController.data();
}

// The view gets its delegate and editor area before the graph, so both are in place when it starts
// to show rows. Either of setGraphView and setAUView may come first, since each passes on what the
// other has stored.
void QVGraphController::setGraphView(OVLAudioGraphView *view)
{
    mGraphView = view;
    if (!view)
        return;
    view->setDelegate(this);
    view->setAUView(mAUView);
    view->setAudioGraph(mGraph);
}

void QVGraphController::setAUView(OVLChildWindowView *view)
{
    mAUView = view;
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

void QVGraphController::setDeleteEffectButton(QAbstractButton *button)
{
    mDeleteEffectButton = button;
    if (button)
        connect(button, &QAbstractButton::clicked, this, [this] { removeSelectedAUs(); });
}

void QVGraphController::setPresetControls(QComboBox *presets, QAbstractButton *add, QAbstractButton *remove)
{
    mPresetsPopUp = presets;
    mAddPresetButton = add;
    mDeletePresetButton = remove;
    // activated reports the user's choices only. The setCurrentIndex calls made while the menu is
    // rebuilt therefore do not apply a preset again.
    if (presets)
        connect(presets, &QComboBox::activated, this, [this](int index) { changePreset(index); });
    if (add)
        connect(add, &QAbstractButton::clicked, this, [this] { savePreset(); });
    if (remove)
        connect(remove, &QAbstractButton::clicked, this, [this] { deletePreset(); });
}

void QVGraphController::setSplitView(QSplitter *splitter)
{
    mSplitView = splitter;
    if (!splitter)
        return;
    // A collapsible pane could be dragged shut in spite of the minimum height that
    // applySplitLimits sets.
    splitter->setChildrenCollapsible(false);
    splitter->installEventFilter(new SplitWatcher(this, [this] { applySplitLimits(); }));
    applySplitLimits();
}

// ---- graph ----------------------------------------------------------------------------------

void QVGraphController::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph, int row, bool reload)
{
    // The old graph stops reporting here before anything is torn down, unless another delegate has
    // already taken it over.
    if (mGraph && mGraph->delegate() == this)
        mGraph->setDelegate(nullptr);
    // The editor is closed while mGraph still holds the old graph, so its unit is still there.
    // Passing the same graph again keeps the editor and merely renews the links.
    if (graph != mGraph) {
        // The editor shown belongs to a unit of the graph let go.
        if (mGraphView)
            mGraphView->killAUWindowController();
        clearEditorArea();
        mCurrentUnit = nullptr;
        // An addition still pending in the old graph must not select the last row of the new one.
        mEffectAdded = false;
    }
    mGraph = std::move(graph);
    if (mGraphView)
        mGraphView->setAudioGraph(mGraph);
    if (mGraph)
        mGraph->setDelegate(this);
    if (!reload || !mGraphView)
        return;
    this->reload();
    if (row >= 0 && row < mGraphView->numberOfRows()) {
        // If the row index is already the selected one, the index does not change though the unit
        // behind it may have, so the change is announced by hand. A row outside the list leaves
        // the selection as the reload left it.
        if (mGraphView->selectedRow() == row)
            mGraphView->selectedRowChanged();
        else
            mGraphView->setSelectedRow(row);
    }
    update();
}

QVariantList QVGraphController::graphSettings() const
{
    return mGraph ? mGraph->serializableArray() : QVariantList();
}

// Replaces the units of the graph but does not reload the rows; presetsController does that
// afterwards. Without a graph the settings are dropped.
void QVGraphController::setGraphSettings(const QVariantList &settings)
{
    if (!mGraph)
        return;
    if (mGraphView)
        mGraphView->killAUWindowController();
    clearEditorArea();
    mGraph->setWithArray(settings);
}

void QVGraphController::setGraphEnabled(bool enabled)
{
    if (mGraph)
        mGraph->setEnabled(enabled);
    setEnabled(enabled);
}

bool QVGraphController::graphEnabled() const
{
    return mGraph && mGraph->enabled();
}

// Arrives when the graph has applied a change. Reports from a graph no longer shown are ignored.
void QVGraphController::audioGraphUpdated(OVLAudioGraph *graph)
{
    if (graph != mGraph.get() || !mGraphView)
        return;
    reload();
    if (mEffectAdded) {
        // Cleared before the selection moves, so one addition selects the last row once and later
        // updates leave the user's selection alone.
        mEffectAdded = false;
        mGraphView->setSelectedRow(mGraphView->numberOfRows() - 1);
    }
}

// ---- controls -------------------------------------------------------------------------------

void QVGraphController::setEnabled(bool enabled)
{
    mEnabled = enabled;
    if (mGraphView)
        mGraphView->setEnabled(enabled);
    if (mAUView)
        mAUView->setEnabled(enabled);
    if (mEffectsPopUp)
        mEffectsPopUp->setEnabled(enabled);
    updatePresetsMenu();
}

void QVGraphController::reload()
{
    if (mGraphView)
        mGraphView->reloadData();
}

void QVGraphController::setSelectedRow(int row)
{
    if (mGraphView)
        mGraphView->setSelectedRow(row);
}

int QVGraphController::selectedRow() const
{
    return mGraphView ? mGraphView->selectedRow() : -1;
}

void QVGraphController::update()
{
    // With a graph, setGraphEnabled rebuilds the menu once more using the graph's enabled state;
    // this first call covers the case without a graph.
    updatePresetsMenu();
    if (mGraph)
        setGraphEnabled(mGraph->enabled());
}

void QVGraphController::showChildWindow()
{
    // Only a Carbon editor lives in a separate window that can be shown or hidden; a Cocoa view is
    // placed inside the area.
    if (isCarbonAUSelected() && mAUView)
        mAUView->setWindowVisible(true);
}

// Goes by the view's editor controller, whereas selectedUnit goes by the selected rows.
bool QVGraphController::isAUSelected() const
{
    return mGraphView && mGraphView->auWindowController();
}

bool QVGraphController::isCocoaAUSelected() const
{
    return isAUSelected() && mGraphView->auWindowController()->isCocoaWindow();
}

bool QVGraphController::isCarbonAUSelected() const
{
    return isAUSelected() && mGraphView->auWindowController()->isCarbonWindow();
}

OVLAudioUnitPresetsManager &QVGraphController::presetsManager()
{
    // The saved presets are read on first use and kept for the life of this controller.
    if (!mPresetsManager) {
        mPresetsManager = std::make_unique<OVLAudioUnitPresetsManager>();
        mPresetsManager->reloadPresets();
    }
    return *mPresetsManager;
}

// With several rows selected the first one stands for all in the preset menu and in saving. Null
// means that no row is selected or there is no view.
AudioUnit QVGraphController::selectedUnit() const
{
    if (!mGraphView)
        return nullptr;
    const auto nodes = mGraphView->selectedAUs();
    return nodes.empty() ? nullptr : nodes.front()->audioUnit();
}

// ---- effects --------------------------------------------------------------------------------

void QVGraphController::addAUEffectWithDict(const QVariantMap &effect)
{
    if (!mGraph || !mGraph->addNodeWithDictionary(effect))
        return;
    // A running graph applies the change on its rendering thread and reports back through
    // audioGraphUpdated; a stopped one is reloaded here.
    if (!mGraph->isRunning()) {
        // The selection comes after the reload because the new row does not exist before it: going
        // from 3 rows to 4, row 3 is selected.
        reload();
        if (mGraphView && mGraphView->numberOfRows() > 0)
            mGraphView->setSelectedRow(mGraphView->numberOfRows() - 1);
    } else {
        mEffectAdded = true;
    }
    updatePresetsMenu();
}

void QVGraphController::removeSelectedAUs()
{
    if (!mGraph || !mGraphView)
        return;
    // The list is taken first, since closing the editor and removing nodes may change what is
    // selected.
    const auto nodes = mGraphView->selectedAUs();
    // The editors go before their units do.
    mGraphView->killAUWindowController();
    clearEditorArea();
    mCurrentUnit = nullptr;
    for (const auto &node : nodes)
        mGraph->removeNode(node->node());
    // Keeping the row number selects the unit that moved up into the gap. With rows 0 to 3,
    // removing row 1 selects row 1 again, which was row 2; removing row 3 leaves three rows, so
    // the last one, row 2, is chosen.
    const int row = mGraphView->selectedRow();
    reload();
    if (row >= 0 && row < mGraphView->numberOfRows()) {
        mGraphView->setSelectedRow(row);
        mGraphView->selectedRowChanged();
    } else if (mGraphView->numberOfRows() > 0) {
        mGraphView->clearSelection();
        mGraphView->setSelectedRow(mGraphView->numberOfRows() - 1);
    } else {
        mGraphView->clearSelection();
        // With no row left to select, the change is announced by hand so that the editor area is
        // emptied too.
        mGraphView->selectedRowChanged();
    }
    updatePresetsMenu();
}

void QVGraphController::deleteSelectedAudioUnits(OVLAudioGraphView *)
{
    removeSelectedAUs();
}

// ---- editor placement -----------------------------------------------------------------------

void QVGraphController::clearEditorArea()
{
    // Empties both kinds of content, the attached child window and the embedded view, without
    // asking which one was in use.
    if (!mAUView)
        return;
    mAUView->setChildWindow(nullptr);
    mAUView->removeEffectView();
}

// The smallest size the window had for its own sake, before editors raised it. A parent window
// remembers it, otherwise the editor area may; the window's current minimum is the last resort.
QSize QVGraphController::firstMinimumSize() const
{
    if (auto *parent = qobject_cast<OVLParentWindow *>(mWindow.data()))
        return parent->cachedMinSize();
    if (mAUView && mAUView->minParentSize().isValid())
        return mAUView->minParentSize();
    return mWindow ? mWindow->minimumSize() : QSize();
}

void QVGraphController::selectedAudioUnitChanged(OVLAudioGraphView *view)
{
    if (view != mGraphView || !mGraphView)
        return;
    // While another tab is in front no editor is placed, because a Carbon window would appear over
    // that tab.
    if (mTabView && tabIdentifier(mTabView->currentWidget()) != kEffectsTabIdentifier)
        return;
    OVLAudioUnitWindowController *controller = mGraphView->auWindowController();
    if (controller) {
        // The editor is shown in the pane, so its own window would be an empty duplicate on
        // screen.
        if (QWidget *own = controller->cocoaWindow())
            own->hide();
        mCurrentUnit = controller->editedUnit();
    } else {
        mCurrentUnit = nullptr;
    }
    if (controller && controller->isCarbonWindow() && mAUView) {
        // The embedded view goes before the child window is attached, so the area never holds
        // both. The Cocoa branch does the same the other way round.
        mAUView->removeEffectView();
        mAUView->setChildWindow(controller->carbonWindow());
        mAUView->setWindowVisible(true);
    } else if (controller && controller->cocoaView() && mAUView) {
        QWidget *editor = controller->cocoaView();
        editor->setParent(nullptr); // out of its own window, into the area
        const bool generic = editor->objectName() == QLatin1String("AUGenericView");
        mAUView->setChildWindow(nullptr);
        // A generic view stretches with the area. Any other keeps its own size and gets 15 more
        // points of height, so 400 by 300 becomes 400 by 315.
        mAUView->setWidgetResizable(generic);
        if (!generic)
            editor->resize(editor->size() + QSize(0, 15));
        mAUView->setEffectView(editor);
    } else {
        clearEditorArea();
        if (mWindow && mDefaultFrameSize.width() > 0) {
            QRect frame = mWindow->geometry();
            // Negative when the window shrinks. A sheet is kept centred by moving half the
            // difference: from 600 wide to a default of 500, gained is -100 and the left edge
            // moves 50 to the right.
            const int gained = mDefaultFrameSize.width() - frame.width();
            if (OVLIsSheet(mWindow))
                frame.moveLeft(frame.left() - gained / 2);
            frame.setSize(mDefaultFrameSize); // the top edge stays
            // The minimum a larger editor set would hold the window above its default size.
            mWindow->setMinimumSize(mWindow->minimumSize().boundedTo(mDefaultFrameSize));
            mWindow->setGeometry(frame);
        }
    }
    // The upper limit depends on the hosted child window, which may just have changed.
    applySplitLimits();
    updatePresetsMenu();
    if (mDelegate)
        mDelegate->selectedAudioUnitChanged(this, controller);
    if (AudioUnit unit = selectedUnit())
        mSelectedClassInfo = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit).value_or(QVariantMap());
}

void QVGraphController::audioUnitEditorWillResize(OVLAudioGraphView *, const QSize &size)
{
    if (!mWindow || !mAUView)
        return;
    // Up to the screen's room below and beside the window, so that its top edge stays.
    const QSize room = OVLChildWindowView::roomToGrow(mWindow);
    // Growth is the editor's size less the area's, capped by the room. An area of 400 by 300, an
    // editor of 700 by 350 and room for 200 by 400 give dw 200 and dh 50, so a window of 600 by
    // 500 becomes 800 by 550.
    const int dw = std::min(size.width() - mAUView->width(), room.width());
    const int dh = std::min(size.height() - mAUView->height(), room.height());
    const QRect frame = mWindow->geometry();
    const QSize proposed(frame.width() + dw, frame.height() + dh);
    const QSize first = firstMinimumSize();
    QSize minimum(std::max(proposed.width(), first.width()), std::max(proposed.height(), first.height()));
    // The window grows with the editor and never shrinks here; a point either way is noise. A
    // minimum above the window would resize it, so without a resize it stays within the window.
    const bool grow = dw > 1 || dh > 1;
    if (!grow)
        minimum = minimum.boundedTo(frame.size());
    if (auto *parent = qobject_cast<OVLParentWindow *>(mWindow.data()))
        parent->setMinSize(minimum);
    else
        mWindow->setMinimumSize(minimum);
    if (grow)
        mWindow->resize(std::max(frame.width(), proposed.width()), std::max(frame.height(), proposed.height()));
}

// A Carbon editor is a window of its own and does not vanish with its page. It is hidden before
// the switch and shown again in tabViewDidSelect once the effects page is in front.
void QVGraphController::tabViewWillSelect(QTabWidget *, QWidget *page)
{
    if (tabIdentifier(page) != kEffectsTabIdentifier && mAUView)
        mAUView->setWindowVisible(false);
}

void QVGraphController::tabViewDidSelect(QTabWidget *, QWidget *page)
{
    if (tabIdentifier(page) == kEffectsTabIdentifier && mAUView)
        mAUView->setWindowVisible(true);
}

int QVGraphController::splitViewConstrainMaxCoordinate(const QSplitter *splitter, int dividerIndex) const
{
    if (!splitter)
        return 0;
    if (dividerIndex != 0)
        return 300;
    const QWidget *hosted = mAUView ? mAUView->childWindow() : nullptr;
    // Leaves the hosted window its height plus 80 for the lower pane. In a splitter 600 high, a
    // hosted window of 250 allows the first pane 270; without one it may reach 400.
    return hosted ? splitter->height() - (hosted->height() + 80) : splitter->height() - 200;
}

int QVGraphController::splitViewConstrainMinCoordinate(const QSplitter *, int) const
{
    return 150;
}

void QVGraphController::applySplitLimits()
{
    if (!mSplitView || mSplitView->count() < 2)
        return;
    QWidget *first = mSplitView->widget(0);
    const int low = splitViewConstrainMinCoordinate(mSplitView, 0);
    first->setMinimumHeight(low);
    // The maximum may not fall below the minimum. A splitter 300 high with a hosted window of 250
    // yields -30, which is raised to 150 and so fixes the pane at that height.
    first->setMaximumHeight(std::max(low, splitViewConstrainMaxCoordinate(mSplitView, 0)));
}

// ---- unit presets ---------------------------------------------------------------------------

void QVGraphController::updatePresetsMenu()
{
    AudioUnit unit = selectedUnit();
    // Off until the loop below finds that the unit's state equals a saved preset; factory presets
    // and custom settings cannot be deleted.
    if (mDeletePresetButton)
        mDeletePresetButton->setEnabled(false);
    if (mDeleteEffectButton)
        mDeleteEffectButton->setEnabled(unit && mEnabled);
    if (mAddPresetButton)
        mAddPresetButton->setEnabled(unit && mEnabled);
    if (!mPresetsPopUp)
        return;
    QComboBox *popUp = mPresetsPopUp;
    // Clearing and refilling moves the current index several times, which listeners must not take
    // for choices.
    const QSignalBlocker block(popUp);
    popUp->clear();

    std::optional<QVariantMap> classInfo;
    QVariantMap current;
    int chosen = -1;
    if (unit) {
        classInfo = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit);
        current = classInfo.value_or(QVariantMap());
        current.remove(kNameKey);
        const QVariantList factory = OVLAudioUnitUtils::getFactoryPresetsFromAudioUnit(unit);
        const QVariantMap present = OVLAudioUnitUtils::getPresentPresetFromAudioUnit(unit).value_or(QVariantMap());
        // Factory items carry their dictionary without the info entry, and changePreset recognises
        // them by that. One counts as chosen if the unit names it and reports a number of 0 or
        // more; the -1 that changePreset sets after restoring a state rules a match out even when
        // the names are equal.
        for (const QVariant &v : factory) {
            const QVariantMap preset = v.toMap();
            popUp->addItem(preset.value(kNameKey).toString(), preset);
            if (present.contains(kNameKey) && preset.value(kNameKey) == present.value(kNameKey)
                && present.value(kNumberKey).toInt() >= 0)
                chosen = popUp->count() - 1;
        }
        const QVariantMap saved = presetsManager().savedPresetsForAudioUnit(unit).value_or(QVariantMap());
        if (!factory.isEmpty() && !saved.isEmpty())
            popUp->insertSeparator(popUp->count());
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) { // keys in ascending order
            const QVariantMap preset = it.value().toMap();
            popUp->addItem(it.key(), preset);
            // Saved presets match by content, not by name, and only if no factory preset has
            // matched. Of two saved presets with equal content the first in key order wins. An
            // unreadable unit state matches none.
            if (chosen < 0 && classInfo && withoutEntries(preset) == current) {
                chosen = popUp->count() - 1;
                if (mDeletePresetButton)
                    mDeletePresetButton->setEnabled(mEnabled);
            }
        }
    }
    if (popUp->count() > 0)
        popUp->insertSeparator(popUp->count());
    popUp->addItem(plat::localizedString(QStringLiteral("Custom")));
    const int custom = popUp->count() - 1;
    mPresetMenuIsCustom = false;
    // No match means the unit's state is the custom one and is remembered. When a preset does
    // match, the earlier custom state is left alone so that the user can go back to it.
    if (chosen < 0) {
        mPresetMenuIsCustom = true;
        chosen = custom;
        mCustomPreset = unit ? classInfo.value_or(QVariantMap()) : QVariantMap();
    }
    // The empty info entry makes changePreset restore this item as a state instead of treating it
    // as a factory preset, and marks it as not deletable. With nothing to go back to, false is
    // stored and validateMenuItem disables the item.
    if (!mCustomPreset.isEmpty()) {
        QVariantMap represented = mCustomPreset;
        represented.insert(OVLAudioUnitPresetsManager::kPresetInfoKey, QVariantMap());
        popUp->setItemData(custom, represented);
    } else {
        popUp->setItemData(custom, false);
    }
    // Separators are skipped because enabling one would make it selectable.
    if (auto *model = qobject_cast<QStandardItemModel *>(popUp->model()))
        for (int i = 0; i < popUp->count(); ++i)
            if (QStandardItem *item = model->item(i);
                item && popUp->itemData(i, Qt::AccessibleDescriptionRole).toString() != QLatin1String("separator"))
                item->setEnabled(validateMenuItem(i));
    popUp->setCurrentIndex(chosen);
    popUp->setEnabled(unit && mEnabled);
}

bool QVGraphController::validateMenuItem(int index) const
{
    if (!mPresetsPopUp || index < 0 || index >= mPresetsPopUp->count())
        return false;
    const QVariant represented = mPresetsPopUp->itemData(index);
    // Only a boolean can disable an item; one that holds a preset is valid.
    return represented.typeId() == QMetaType::Bool ? represented.toBool() : true;
}

void QVGraphController::changePreset(int index)
{
    if (mDeletePresetButton)
        mDeletePresetButton->setEnabled(false);
    AudioUnit unit = selectedUnit();
    if (!unit || !mPresetsPopUp || index < 0 || index >= mPresetsPopUp->count()) {
        updatePresetsMenu();
        return;
    }
    // Copied out now, because updatePresetsMenu clears the items later on.
    const QVariant represented = mPresetsPopUp->itemData(index);
    if (const auto current = OVLAudioUnitUtils::getClassInfoFromAudioUnit(unit);
        current && !presetsManager().dictionaryIsPreset(*current, unit))
        mCustomPreset = *current; // the custom state survives trying presets
    const QVariantMap preset = represented.toMap();
    // A restored state is no factory preset any more: the unit stops naming the one chosen
    // before, or the pop-up would go on showing it.
    const auto restore = [unit](const QVariantMap &state) {
        // The present preset is renamed only after the state was accepted, so a failed restore
        // leaves the unit's naming as it was.
        const OSStatus s = OVLAudioUnitUtils::setClassInfo(withoutEntries(state), unit);
        if (s == 0)
            OVLAudioUnitUtils::setPresentPreset({{kNumberKey, -1}, {kNameKey, state.value(kNameKey).toString()}}, unit);
        return s;
    };
    // An item without a dictionary has no state of its own, so the remembered custom state is used
    // if there is one.
    if (represented.typeId() != QMetaType::QVariantMap) {
        if (!mCustomPreset.isEmpty())
            restore(mCustomPreset);
    } else if (!preset.contains(OVLAudioUnitPresetsManager::kPresetInfoKey)) {
        OVLAudioUnitUtils::setPresentPreset(preset, unit);
    } else if (restore(preset) == 0 && mDeletePresetButton) {
        mDeletePresetButton->setEnabled(true);
    }
    // Has the last word on the selected item and the delete button, since both are worked out from
    // what the unit now reports, even if applying the preset failed.
    updatePresetsMenu();
}

void QVGraphController::savePreset()
{
    showSavePresetSheet();
}

void QVGraphController::showSavePresetSheet()
{
    // One sheet is kept and reused. Connecting only when it is made ensures that each closing is
    // handled once.
    if (!mSavePresetController) {
        mSavePresetController = new OVLSavePresetSheetController(mWindow);
        connect(mSavePresetController, &QDialog::finished, this, [this](int code) { savePresetSheetDidEnd(code); });
    }
    mSavePresetController->setSaveName(QString());
    mSavePresetController->open();
}

void QVGraphController::savePresetSheetDidEnd(int returnCode)
{
    // The unit is looked up when the sheet closes, so the preset is taken from the selection at
    // that moment.
    AudioUnit unit = selectedUnit();
    if (returnCode == 1 && unit && mSavePresetController) {
        const QString name = mSavePresetController->saveName();
        const QVariantMap saved = presetsManager().savedPresetsForAudioUnit(unit).value_or(QVariantMap());
        bool save = true;
        if (saved.contains(name)) {
            QMessageBox alert(mWindow);
            alert.setObjectName(QStringLiteral("replacePresetAlert"));
            alert.setText(plat::localizedString(QStringLiteral("Replace preset?")));
            alert.setInformativeText(plat::localizedString(
                QStringLiteral("A preset with that name already exists.  Are you sure you want to replace it?")));
            QPushButton *cancel = alert.addButton(plat::localizedString(QStringLiteral("Cancel")), QMessageBox::RejectRole);
            QPushButton *replace = alert.addButton(plat::localizedString(QStringLiteral("Replace")), QMessageBox::AcceptRole);
            // Both Return and Escape keep the existing preset; replacing it takes a deliberate
            // choice.
            alert.setDefaultButton(cancel);
            alert.setEscapeButton(cancel);
            alert.setWindowModality(Qt::ApplicationModal);
            alert.exec();
            save = alert.clickedButton() == replace;
        }
        if (save)
            saveCurrentSettingsWithName(name);
    }
    updatePresetsMenu();
}

void QVGraphController::saveCurrentSettingsWithName(const QString &name)
{
    AudioUnit unit = selectedUnit();
    if (!unit)
        return;
    const OSStatus s = presetsManager().savePresetForUnit(unit, name, false);
    if (s == 0)
        return;
    // The sheet has closed: the user learns here that nothing was saved, and why.
    const QString why = s == OVLAudioUnitPresetsManager::kInvalidNameErr
                            ? plat::localizedString(QStringLiteral("A preset name cannot be empty or contain \u201c/\u201d."))
                        : s == OVLAudioUnitPresetsManager::kFolderErr
                            ? plat::localizedString(QStringLiteral("The presets folder could not be made."))
                            : plat::localizedString(QStringLiteral("The preset file could not be written."));
    // Opened without waiting, so it must live on the heap and delete itself when closed.
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(),
                                  plat::localizedString(QStringLiteral("The preset \u201c%1\u201d could not be saved.")).arg(name),
                                  QMessageBox::Ok, mWindow.data());
    alert->setObjectName(QStringLiteral("savePresetFailedAlert"));
    alert->setInformativeText(why);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

// Looks at the name inside each item's dictionary, not at the visible text. The first match wins,
// and factory presets come first. An unknown name just refreshes the menu.
void QVGraphController::loadPresetWithName(const QString &name)
{
    if (mPresetsPopUp) {
        for (int i = 0; i < mPresetsPopUp->count(); ++i) {
            const QVariant represented = mPresetsPopUp->itemData(i);
            if (represented.typeId() == QMetaType::QVariantMap && represented.toMap().value(kNameKey) == name) {
                mPresetsPopUp->setCurrentIndex(i);
                // Setting the index from code does not emit activated, so the preset is applied
                // explicitly.
                changePreset(i);
                return;
            }
        }
    }
    updatePresetsMenu();
}

void QVGraphController::deletePreset()
{
    auto *alert = new QMessageBox(mWindow);
    alert->setObjectName(QStringLiteral("deletePresetAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setText(plat::localizedString(QStringLiteral("Delete Preset")));
    alert->setInformativeText(plat::localizedString(QStringLiteral("This can not be undone.")));
    QPushButton *ok = alert->addButton(plat::localizedString(QStringLiteral("OK")), QMessageBox::AcceptRole);
    QPushButton *cancel = alert->addButton(plat::localizedString(QStringLiteral("Cancel")), QMessageBox::RejectRole);
    alert->setDefaultButton(ok);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    // The alert is still alive when finished is emitted. Escape counts as Cancel and gives 0.
    connect(alert, &QMessageBox::finished, this, [this, alert, ok] { deletePresetAlertDidEnd(alert->clickedButton() == ok ? 1 : 0); });
    alert->open();
}

void QVGraphController::deletePresetAlertDidEnd(int returnCode)
{
    if (returnCode != 1 || !mPresetsPopUp)
        return;
    // Read after the answer, so what is deleted is the item the pop-up shows now. A factory preset
    // has no info entry and the custom item an empty one, so neither passes the deletable test.
    const QVariantMap preset = mPresetsPopUp->currentData().toMap();
    const QVariantMap info = preset.value(OVLAudioUnitPresetsManager::kPresetInfoKey).toMap();
    if (info.value(OVLAudioUnitPresetsManager::kDeletableKey).toBool()) {
        presetsManager().deletePreset(preset);
        updatePresetsMenu();
    }
}

// ---- graph presets --------------------------------------------------------------------------

QVariantMap QVGraphController::selectedPresetForPresetController(QVFormatPresetsController *)
{
    // A missing or empty graph gives an empty map and not a map holding an empty list, so the two
    // do not look like different settings.
    const QVariantList array = graphSettings();
    return array.isEmpty() ? QVariantMap() : QVariantMap{{kGraphSettingsKey, array}};
}

void QVGraphController::presetsController(QVFormatPresetsController *, const QVariantMap &settings)
{
    // Settings without the graph entry yield an empty list, which is passed to the graph as it is.
    // The rows are reloaded before update, so the menu is built from the new units.
    setGraphSettings(settings.value(kGraphSettingsKey).toList());
    reload();
    update();
}
