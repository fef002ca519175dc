/*
 * Shows a graph's nodes as table rows and puts the editor of the selected one into a separate
 * area. reloadData takes a snapshot of the nodes, and a row number is the index into it, so rows
 * and snapshot change together. A new selection leads to selectedRowChanged, which replaces the
 * editor and tells the delegate, except while mReloading is set. setAudioGraph alone changes no
 * rows; reloadData has to follow.
 */
#include "OVLAudioGraphView.h"

#include "OVLChildWindowView.h"
#include "OVLAudioUnitEditorWindow.h"

#include <QCheckBox>
#include <QHeaderView>

OVLAudioGraphView::OVLAudioGraphView(QWidget *parent) : QTableWidget(0, 2, parent)
{
    setHorizontalHeaderLabels({tr("Bypass"), tr("Effect")});
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    verticalHeader()->hide();
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
        if (!mReloading)
            selectedRowChanged();
    });
}

OVLAudioGraphView::~OVLAudioGraphView()
{
    killAUWindowController();
}

void OVLAudioGraphView::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph)
{
    mGraph = std::move(graph);
}

void OVLAudioGraphView::reloadData()
{
    const int selected = selectedRow();
    mReloading = true;
    mNodes = mGraph ? mGraph->nodes() : OVLAudioGraph::NodeList();
    clearContents();
    setRowCount(int(mNodes.size()));
    for (int r = 0; r < int(mNodes.size()); ++r) {
        const auto node = mNodes[size_t(r)];
        auto *box = new QCheckBox(this);
        // The state is set before the signal is connected, so filling the table does not write
        // bypass back to the node. The handler's own shared pointer keeps the node alive as long
        // as the connection lasts.
        box->setChecked(node->bypass());
        box->setEnabled(node->bypassIsEditable());
        connect(box, &QCheckBox::toggled, this, [node](bool on) { node->setBypass(on); });
        setCellWidget(r, 0, box);
        setItem(r, 1, new QTableWidgetItem(node->description()));
    }
    if (selected >= 0 && selected < rowCount())
        selectRow(selected);
    mReloading = false;
}

void OVLAudioGraphView::setSelectedRow(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    // The guard keeps this silent: the row is selected, but the editor and the delegate follow
    // only when selectedRowChanged is called.
    mReloading = true;
    selectRow(row);
    mReloading = false;
}

int OVLAudioGraphView::selectedRow() const
{
    const auto rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.first().row();
}

std::shared_ptr<OVLAudioGraphNode> OVLAudioGraphView::selectedNode() const
{
    const int row = selectedRow();
    return row >= 0 && row < int(mNodes.size()) ? mNodes[size_t(row)] : nullptr;
}

void OVLAudioGraphView::selectedRowChanged()
{
    // The old editor goes first, so with no node selected the area stays empty.
    killAUWindowController();
    const auto node = selectedNode();
    if (node && mAUView) {
        const AudioUnit unit = node->audioUnit();
        mAUWindowController = OVLAudioUnitWindowController::create(unit, false, this, mAUView->size());
        if (!mAUWindowController)
            mAUWindowController = OVLAudioUnitWindowController::create(unit, true, this, mAUView->size());
        if (mAUWindowController && mAUWindowController->isCarbonWindow()) {
            mAUView->setChildWindow(mAUWindowController->carbonWindow());
            mAUView->setWindowVisible(true);
        } else if (mAUWindowController && mAUWindowController->cocoaView()) {
            QWidget *view = mAUWindowController->cocoaView();
            view->setParent(nullptr); // out of its window, into the area
            mAUView->setEffectView(view);
        }
    }
    if (mDelegate)
        mDelegate->selectedAudioUnitChanged(this);
}

void OVLAudioGraphView::killAUWindowController()
{
    // The area lets go of the editor before the controller behind it is destroyed.
    if (mAUView)
        mAUView->removeEffectView();
    mAUWindowController.reset();
}

void OVLAudioGraphView::audioUnitWindowWillResizeToSize(QWidget *, const QSize &size)
{
    if (mDelegate)
        mDelegate->audioUnitEditorWillResize(this, size);
}

// The unit's own UI closed its window: the area lets the window go (its one disposal).
void OVLAudioGraphView::audioUnitEditorClosed(OVLAudioUnitWindowController *controller)
{
    // A close report from a controller that has already been replaced is ignored, so it cannot
    // empty the area of its successor.
    if (mAUView && controller == mAUWindowController.get() && mAUView->childWindow())
        mAUView->setChildWindow(nullptr);
}

void OVLAudioGraphView::removeSelectedNode()
{
    const auto node = selectedNode();
    if (!node || !mGraph)
        return;
    // The editor goes before its unit leaves the graph. reloadData holds back the selection
    // signal, so selectedRowChanged is called by hand at the end to match the editor to the row
    // now selected.
    killAUWindowController();
    mGraph->removeNode(node->node());
    reloadData();
    selectedRowChanged();
}
