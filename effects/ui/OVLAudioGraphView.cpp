/*
 * Shows the nodes of an audio graph as a table with an on/off box and a name for each, and opens
 * an editor for the selected unit. The model and the table keep no node data: they ask
 * OVLAudioGraphView, which answers from mNodes, a snapshot that reloadData() takes from the graph.
 * A selection change leads, once the current event is done, to a new editor and a call to the
 * delegate. A drag starts in writeRows(), which remembers the node, and ends in acceptDrop(),
 * which moves it in the graph. When the graph is changed elsewhere, reloadData() has to run before
 * the table follows.
 */
#include "OVLAudioGraphView.h"

#include "OVLChildWindowView.h"
#include "PropertyList.h"

#include <QAbstractTableModel>
#include <QDrag>
#include <QDragMoveEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

const QString OVLAudioGraphView::kNameColumn = QStringLiteral("name");
const QString OVLAudioGraphView::kEnabledColumn = QStringLiteral("enabled");

// The table's data source: every question goes to the graph view.
class OVLAudioGraphModel : public QAbstractTableModel {
public:
    explicit OVLAudioGraphModel(OVLAudioGraphView *view) : QAbstractTableModel(view), mView(view) {}

    // Cells have no children, so a valid parent gives 0; otherwise the table would look like a
    // tree.
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : mView->numberOfRows(); }
    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const QString column = mView->columnIdentifier(index.column());
        if (column == OVLAudioGraphView::kNameColumn && (role == Qt::DisplayRole || role == Qt::ToolTipRole))
            return mView->objectValue(column, index.row());
        if (column == OVLAudioGraphView::kEnabledColumn && role == Qt::CheckStateRole)
            return mView->objectValue(column, index.row()).toBool() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        if (role != Qt::CheckStateRole)
            return false;
        // Qt::Checked is 2, so both 0 and the partial state 1 switch the unit off.
        mView->setObjectValue(value.toInt() == Qt::Checked, mView->columnIdentifier(index.column()), index.row());
        emit dataChanged(index, index);
        return true;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return mView->columnIdentifier(section) == OVLAudioGraphView::kNameColumn ? QObject::tr("Effect")
                                                                                   : QObject::tr("On");
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid())
            return Qt::ItemIsDropEnabled; // drops land between rows
        // The check box toggles on the press (OVLGraphTableView), never through the delegate.
        Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
        // Only the box can be disabled. The name cell stays enabled, so a unit whose bypass is
        // fixed can still be selected and dragged.
        if (mView->cellEnabled(mView->columnIdentifier(index.column()), index.row()))
            f |= Qt::ItemIsEnabled;
        return f;
    }
    QStringList mimeTypes() const override { return {kOVLMovedRowsType, kOVLMovedAudioUnitType}; }
    QMimeData *mimeData(const QModelIndexList &indexes) const override
    {
        // Qt passes one index per cell, so a selected row can arrive twice, once for each column.
        // Each row is kept once, in ascending order.
        QList<int> rows;
        for (const QModelIndex &i : indexes)
            if (!rows.contains(i.row()))
                rows.append(i.row());
        std::sort(rows.begin(), rows.end());
        return mView->writeRows(rows);
    }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    bool dropMimeData(const QMimeData *data, Qt::DropAction, int row, int, const QModelIndex &parent) override
    {
        // Qt gives row -1 when the drop is not between two rows. On a cell, that cell's row is
        // used; on the empty area, the row count, which acceptDrop() reads as the end of the
        // chain.
        if (row < 0)
            row = parent.isValid() ? parent.row() : mView->numberOfRows();
        return mView->acceptDrop(data, row, mView->tableView()->dropSource());
    }
    // A reset also clears the selection, which is why reloadData() notes the selected row first.
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

private:
    OVLAudioGraphView *mView;
};

// ---- the table ------------------------------------------------------------------------------

OVLGraphTableView::OVLGraphTableView(OVLAudioGraphView *owner) : QTableView(owner), mOwner(owner)
{
    setObjectName(QStringLiteral("mTableView"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropOverwriteMode(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    verticalHeader()->hide();
}

void OVLGraphTableView::mousePressEvent(QMouseEvent *event)
{
    if (!isEnabled())
        return;
    const QModelIndex index = indexAt(event->position().toPoint());
    // A press outside the cells gives an empty identifier and so goes to the base class like a
    // press on a name.
    const QString column = index.isValid() ? mOwner->columnIdentifier(index.column()) : QString();
    if (column != mColumnClicked)
        mColumnClicked = column;
    if (column != OVLAudioGraphView::kEnabledColumn) {
        QTableView::mousePressEvent(event);
        return;
    }
    const int row = index.row();
    if (row < 0 || row >= mOwner->numberOfRows())
        return;
    // The box changes without selecting its row.
    const bool on = mOwner->objectValue(column, row).toBool();
    mOwner->setObjectValue(!on, column, row);
    // The value was set on the node directly, not through the model's setData(), so no dataChanged
    // signal goes out and the cell has to be repainted by hand.
    viewport()->update(visualRect(index));
}

// The base class is not called, so the table's own key handling, such as moving the selection with
// the arrow keys, does not happen. Keys not handled here are ignored and pass on to the parent
// widget.
void OVLGraphTableView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Backspace:
        if (isEnabled() && mOwner->selectedRow() >= 0)
            mOwner->tableViewShouldDeleteSelectedRows();
        return;
    case Qt::Key_Escape:
        window()->close();
        return;
    default:
        event->ignore();
    }
}

void OVLGraphTableView::dragEnterEvent(QDragEnterEvent *event)
{
    QTableView::dragEnterEvent(event);
    // The base class first accepts or refuses by data type. Only then is the action replaced: a
    // move for a row of this table, a copy for anything else.
    if (event->isAccepted())
        event->setDropAction(mOwner->validateDrop(event->source()));
}

void OVLGraphTableView::dragMoveEvent(QDragMoveEvent *event)
{
    QTableView::dragMoveEvent(event);
    if (event->isAccepted())
        event->setDropAction(mOwner->validateDrop(event->source()));
}

void OVLGraphTableView::dropEvent(QDropEvent *event)
{
    // The base class calls the model's dropMimeData() during this event, and that call has no
    // argument for the source. The pointer is held just for that time, so no later drop can see an
    // old one.
    mDropSource = event->source();
    QTableView::dropEvent(event);
    mDropSource = nullptr;
}

// Within the application only: a QDrag's source is known only to this process.
void OVLGraphTableView::startDrag(Qt::DropActions supportedActions)
{
    QTableView::startDrag(supportedActions & draggingSourceOperationMask(true));
}

// ---- the view -------------------------------------------------------------------------------

OVLAudioGraphView::OVLAudioGraphView(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    mTableView = new OVLGraphTableView(this);
    mModel = new OVLAudioGraphModel(this);
    mTableView->setModel(mModel);
    // The header has sections only once the model with its two columns is set, so this must follow
    // setModel().
    mTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    mTableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    connect(mTableView->horizontalHeader(), &QHeaderView::sectionClicked, this, [](int) {});
    layout->addWidget(mTableView);
    // setModel() gives the table a new selection model, so connecting earlier would listen to the
    // wrong object.
    connect(mTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
}

OVLAudioGraphView::~OVLAudioGraphView()
{
    // The delegate goes first, so a callback made while the editor closes does not reach it. The
    // editor is closed here, while the view it was given is still whole.
    mDelegate = nullptr;
    killAUWindowController();
}

// Fixes the column order together with columnForIdentifier(), its inverse. A change to one needs
// the same change in the other.
QString OVLAudioGraphView::columnIdentifier(int column) const
{
    return column == 0 ? kEnabledColumn : column == 1 ? kNameColumn : QString();
}

int OVLAudioGraphView::columnForIdentifier(const QString &identifier) const
{
    return identifier == kEnabledColumn ? 0 : identifier == kNameColumn ? 1 : -1;
}

void OVLAudioGraphView::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph)
{
    // Setting the same graph again does not refresh the table; after a change inside the graph,
    // call reloadData().
    if (graph == mGraph)
        return;
    mGraph = std::move(graph);
    reloadData();
}

// Disables the table, not this widget: QWidget::setEnabled() is hidden by this method and not
// called.
void OVLAudioGraphView::setEnabled(bool enabled)
{
    mEnabled = enabled;
    mTableView->setEnabled(enabled);
}

// Takes a new snapshot of the graph and restores the selection by row number, not by node. With
// row 2 selected and only two nodes left, nothing is selected afterwards.
void OVLAudioGraphView::reloadData()
{
    const int selected = selectedRow();
    mNodes = mGraph ? mGraph->asArray() : OVLAudioGraph::NodeList();
    // Without the block, selecting the row again would count as a selection change and rebuild the
    // open editor at each reload.
    const QSignalBlocker block(mTableView->selectionModel());
    mModel->reset();
    if (selected >= 0 && selected < numberOfRows())
        mTableView->selectRow(selected);
}

int OVLAudioGraphView::numberOfRows() const
{
    return int(mNodes.size());
}

int OVLAudioGraphView::selectedRow() const
{
    const QModelIndexList rows = mTableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

QList<int> OVLAudioGraphView::selectedIndexes() const
{
    QList<int> out;
    for (const QModelIndex &i : mTableView->selectionModel()->selectedRows())
        out.append(i.row());
    std::sort(out.begin(), out.end());
    return out;
}

void OVLAudioGraphView::setSelectedRow(int row)
{
    if (row < 0 || row >= numberOfRows())
        return;
    mTableView->selectRow(row);
}

void OVLAudioGraphView::clearSelection()
{
    mTableView->clearSelection();
}

// The one place where a row is checked against the snapshot. Callers may pass any number,
// including the -1 that selectedRow() gives for no selection, and must expect null.
std::shared_ptr<OVLAudioGraphNode> OVLAudioGraphView::nodeAtRow(int row) const
{
    return row >= 0 && row < numberOfRows() ? mNodes[size_t(row)] : nullptr;
}

std::shared_ptr<OVLAudioGraphNode> OVLAudioGraphView::selectedNode() const
{
    return nodeAtRow(selectedRow());
}

OVLAudioGraph::NodeList OVLAudioGraphView::selectedAUs() const
{
    OVLAudioGraph::NodeList out;
    if (!mGraph)
        return out;
    for (int row : selectedIndexes())
        if (auto node = nodeAtRow(row))
            out.push_back(node);
    return out;
}

QVariant OVLAudioGraphView::objectValue(const QString &column, int row) const
{
    const auto node = nodeAtRow(row);
    if (!node)
        return {};
    if (column == kNameColumn)
        return node->properties().value(QStringLiteral("name"));
    // The box shows "on" while the node stores bypass, so the value is inverted here and inverted
    // back in setObjectValue().
    if (column == kEnabledColumn)
        return !node->bypass();
    return {};
}

// Only the box can be written; a value for the name column or for a row without a node is dropped.
void OVLAudioGraphView::setObjectValue(const QVariant &value, const QString &column, int row)
{
    const auto node = nodeAtRow(row);
    if (node && column == kEnabledColumn)
        node->setBypass(!value.toBool());
}

bool OVLAudioGraphView::cellEnabled(const QString &column, int row) const
{
    if (column != kEnabledColumn)
        return true;
    const auto node = nodeAtRow(row);
    return node && node->bypassIsEditable();
}

void OVLAudioGraphView::tableViewSelectionDidChange()
{
    // Sent at once and also for a hidden window, unlike the editor and the delegate call below.
    emit rowSelectedChanged();
    // The editor is made after the current event, and never for a hidden window.
    if (!window()->isVisible())
        return;
    QPointer<OVLAudioGraphView> self(this);
    // The row is read when the call runs, not when it is queued, so after several quick changes
    // the editor is made for the latest selection.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->selectedRowChanged();
    });
}

void OVLAudioGraphView::selectedRowChanged()
{
    const int row = selectedRow();
    // The old editor goes before a new one is made, so there is at most one. With no row selected,
    // none is left open.
    killAUWindowController();
    if (const auto node = nodeAtRow(row)) {
        const AudioUnit unit = node->audioUnit();
        if (unit) {
            // A null result leads to a second try with the flag set to true. That may give null as
            // well, and the view then has no editor.
            mAUWindow = OVLAudioUnitWindowController::create(unit, false, this, kEditorSize);
            if (!mAUWindow)
                mAUWindow = OVLAudioUnitWindowController::create(unit, true, this, kEditorSize);
        }
    }
    // Called after the editor is in place, and also when the selection is empty or the node has no
    // unit.
    if (mDelegate)
        mDelegate->selectedAudioUnitChanged(this);
}

void OVLAudioGraphView::killAUWindowController()
{
    mAUWindow.reset();
}

// Leaves the graph and the table untouched. The delegate does the deleting, and the rows change at
// the next reloadData().
void OVLAudioGraphView::tableViewShouldDeleteSelectedRows()
{
    if (mDelegate)
        mDelegate->deleteSelectedAudioUnits(this);
}

// Writes the first row as a property list with one number, so row 3 becomes an array holding 3.
// The node is remembered as well, because by the time of the drop the same row may hold another
// one.
QMimeData *OVLAudioGraphView::writeRows(const QList<int> &rows)
{
    if (rows.isEmpty())
        return nullptr;
    auto *data = new QMimeData;
    data->setData(kOVLMovedRowsType, plat::dataFromPropertyList(QVariantList{rows.first()}, plat::PlistFormat::XML));
    if (const auto node = nodeAtRow(rows.first()))
        mDraggedNode = node->node();
    else
        mDraggedNode.reset();
    return data;
}

Qt::DropAction OVLAudioGraphView::validateDrop(const QObject *source) const
{
    return source == mTableView ? Qt::MoveAction : Qt::CopyAction;
}

// Checks each step of the dragged data. An array holding 3 gives 3; an empty array, the string "3"
// and -1 give nothing. A number above the int range, such as 4294967296, is refused too, where a
// plain cast would turn it into row 0.
std::optional<int> OVLAudioGraphView::rowFromDragData(const QByteArray &data)
{
    const QVariant list = plat::propertyListFromData(data);
    if (list.typeId() != QMetaType::QVariantList || list.toList().isEmpty())
        return std::nullopt;
    const QVariant first = list.toList().first();
    if (first.typeId() != QMetaType::Int && first.typeId() != QMetaType::LongLong)
        return std::nullopt;
    const qint64 row = first.toLongLong();
    if (row < 0 || row > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(row);
}

bool OVLAudioGraphView::acceptDrop(const QMimeData *data, int row, const QObject *source)
{
    if (!data || !data->hasFormat(kOVLMovedRowsType))
        return true; // nothing of ours to move
    const std::optional<int> from = rowFromDragData(data->data(kOVLMovedRowsType));
    // Only a row of this table, still holding the unit the drag began on, is moved.
    const auto moved = from ? nodeAtRow(*from) : nullptr;
    if (source != mTableView || !moved || !mDraggedNode || moved->node() != *mDraggedNode || !mGraph)
        return false;
    // A row past the last one means the end of the chain, so the output node becomes the target.
    const auto target = row >= 0 && row < numberOfRows() ? nodeAtRow(row) : mGraph->outputOVLNode();
    if (!target)
        return false;
    // A unit dropped on its own row leaves the graph as it is but still counts as accepted. A
    // nonzero result from the graph refuses the drop before the table is touched.
    if (target->node() != moved->node() && mGraph->moveOVLNode(*moved, *target) != 0)
        return false;
    mDraggedNode.reset();
    reloadData();
    // reloadData() may have selected the same row number again without a signal, though another
    // node may stand there now. Clearing first makes the next selection a real change, so the
    // editor follows.
    mTableView->clearSelection();
    // A drop at the end gives a row equal to the row count. With three rows, 3 becomes 2, the last
    // row.
    setSelectedRow(std::min(row, numberOfRows() - 1));
    return true;
}

void OVLAudioGraphView::audioUnitWindowWillResizeToSize(QWidget *, const QSize &size)
{
    if (mDelegate)
        mDelegate->audioUnitEditorWillResize(this, size);
}

// The unit's own UI closed its window: the area lets the window go (its one disposal).
void OVLAudioGraphView::audioUnitEditorClosed(OVLAudioUnitWindowController *controller)
{
    // A controller that is no longer the current one is ignored, so a late call cannot take away
    // its successor's window. mAUWindow itself stays until killAUWindowController().
    if (mChildWindowView && controller == mAUWindow.get() && mChildWindowView->childWindow())
        mChildWindowView->setChildWindow(nullptr);
}
