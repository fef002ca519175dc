#include "OVLAudioGraphView.h"

#include "OVLChildWindowView.h"
#include "OVLGenericAUView.h"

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
    killAUWindowController();
    if (const auto node = selectedNode()) {
        if (mAUView)
            mAUView->setEffectView(new OVLGenericAUView(node->audioUnit()));
    }
    if (mDelegate)
        mDelegate->selectedAudioUnitChanged(this);
}

void OVLAudioGraphView::killAUWindowController()
{
    if (mAUView)
        mAUView->removeEffectView();
}

void OVLAudioGraphView::removeSelectedNode()
{
    const auto node = selectedNode();
    if (!node || !mGraph)
        return;
    killAUWindowController();
    mGraph->removeNode(node->node());
    reloadData();
    selectedRowChanged();
}
