#pragma once
// The effect chain table: one row per unit of a graph, in chain order, with the unit's name
// ("name" column) and a check box that switches its bypass ("enabled" column). Rows reorder by
// dragging within the table and are deleted with Backspace; selecting a row makes the editor
// controller of its unit, which the delegate (the graph controller) places.
//
// Main thread only. The view shares its graph; it owns the editor controller of the selected
// unit until the next selection change or killAUWindowController; its delegate is not owned and
// is cleared by its owner.
#include "OVLAudioGraph.h"
#include "OVLAudioUnitWindowController.h"

#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <memory>
#include <optional>

class OVLAudioGraphView;
class OVLAudioGraphModel;
class OVLChildWindowView;
class QMimeData;

// The private drag type: a property-list array holding the first dragged row's number.
inline const QString kOVLMovedRowsType = QStringLiteral("MOVED_ROWS_TYPE");
inline const QString kOVLMovedAudioUnitType = QStringLiteral("MovedAudioUnitType");

class OVLAudioGraphViewDelegate {
public:
    virtual ~OVLAudioGraphViewDelegate() = default;
    // A new editor controller exists for the selected row (or none for no selection).
    virtual void selectedAudioUnitChanged(OVLAudioGraphView *) {}
    // The selected unit's own editor asks for this size (pane size plus one each way).
    virtual void audioUnitEditorWillResize(OVLAudioGraphView *, const QSize &) {}
    // Backspace on a selected row.
    virtual void deleteSelectedAudioUnits(OVLAudioGraphView *) {}
};

// The table inside the view: toggles the bypass box without selecting, handles Backspace and
// Escape, and drags only within the application.
class OVLGraphTableView : public QTableView {
    Q_OBJECT
public:
    explicit OVLGraphTableView(OVLAudioGraphView *owner);
    // Identifier of the column under the last press.
    QString columnClicked() const { return mColumnClicked; }
    // Where the drop now being handled comes from.
    const QObject *dropSource() const { return mDropSource; }
    // Copy and move within the application, nothing outside it.
    static Qt::DropActions draggingSourceOperationMask(bool local)
    {
        return local ? Qt::CopyAction | Qt::MoveAction : Qt::IgnoreAction;
    }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    OVLAudioGraphView *mOwner;
    QString mColumnClicked;
    const QObject *mDropSource = nullptr;
};

// A plain table that offers its rows for copying to other applications only.
class OVLAudioUnitsTableView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
    static Qt::DropActions draggingSourceOperationMask(bool local)
    {
        return local ? Qt::IgnoreAction : Qt::CopyAction;
    }
};

class OVLAudioGraphView : public QWidget, public OVLAudioUnitWindowControllerDelegate {
    Q_OBJECT
public:
    static constexpr QSize kEditorSize{400, 300};
    static const QString kNameColumn;    // "name"
    static const QString kEnabledColumn; // "enabled"

    explicit OVLAudioGraphView(QWidget *parent = nullptr);
    ~OVLAudioGraphView() override;

    void setAudioGraph(std::shared_ptr<OVLAudioGraph> graph);
    std::shared_ptr<OVLAudioGraph> audioGraph() const { return mGraph; }
    void setGraph(std::shared_ptr<OVLAudioGraph> graph) { setAudioGraph(std::move(graph)); }
    void setDelegate(OVLAudioGraphViewDelegate *delegate) { mDelegate = delegate; }
    OVLAudioGraphViewDelegate *delegate() const { return mDelegate; }
    // Kept for the window's layout; the view itself places no editor.
    void setAUView(OVLChildWindowView *view) { mChildWindowView = view; }
    OVLChildWindowView *auView() const { return mChildWindowView; }
    OVLGraphTableView *tableView() const { return mTableView; }

    void setEnabled(bool enabled);
    bool enabled() const { return mEnabled; }

    // Re-reads the graph's units; keeps the selected row when it still exists.
    void reloadData();
    int numberOfRows() const;
    int selectedRow() const;
    QList<int> selectedIndexes() const;
    bool isRowSelected() const { return selectedRow() >= 0; }
    // Selects exactly that row when 0 <= row < number of rows; else nothing.
    void setSelectedRow(int row);
    void clearSelection();
    // The graph's nodes of the selected rows, in chain order.
    OVLAudioGraph::NodeList selectedAUs() const;
    std::shared_ptr<OVLAudioGraphNode> selectedNode() const;
    std::shared_ptr<OVLAudioGraphNode> nodeAtRow(int row) const;
    QString columnIdentifier(int column) const;
    int columnForIdentifier(const QString &identifier) const;

    // Makes the editor controller of the selected row's unit (its own editor, else the generic
    // one) or drops it, then tells the delegate.
    void selectedRowChanged();
    void killAUWindowController();
    OVLAudioUnitWindowController *auWindowController() const { return mAUWindow.get(); }
    // Asks the delegate to delete the selected units.
    void tableViewShouldDeleteSelectedRows();
    void removeSelectedNode() { tableViewShouldDeleteSelectedRows(); }

    // Table data: the cell value of a column ("name": text; "enabled": not bypassed) and its
    // change.
    QVariant objectValue(const QString &column, int row) const;
    void setObjectValue(const QVariant &value, const QString &column, int row);
    bool cellEnabled(const QString &column, int row) const;

    // Dragging rows: the drag data of the rows; whether a drop would move (from this table) or
    // copy; and the drop itself, which moves the dragged unit before the unit at row (or to the
    // end of the chain). A drop from elsewhere, or whose row is not a row of this table as the
    // drag found it, is refused and changes nothing.
    QMimeData *writeRows(const QList<int> &rows);
    Qt::DropAction validateDrop(const QObject *source) const;
    bool acceptDrop(const QMimeData *data, int row, const QObject *source);
    // The row number a drag payload carries; nothing unless it is a property-list array whose
    // first element is a whole number.
    static std::optional<int> rowFromDragData(const QByteArray &data);

    void audioUnitWindowWillResizeToSize(QWidget *window, const QSize &size) override;
    void audioUnitEditorClosed(OVLAudioUnitWindowController *controller) override;

signals:
    // With every selection change ("rowSelected").
    void rowSelectedChanged();

private:
    void tableViewSelectionDidChange();

    OVLChildWindowView *mChildWindowView = nullptr;
    std::shared_ptr<OVLAudioGraph> mGraph;
    OVLGraphTableView *mTableView = nullptr;
    OVLAudioGraphModel *mModel = nullptr;
    std::unique_ptr<OVLAudioUnitWindowController> mAUWindow;
    OVLAudioGraphViewDelegate *mDelegate = nullptr;
    bool mEnabled = true;
    OVLAudioGraph::NodeList mNodes;
    // The unit a drag from this table started on, to tell a stale row.
    std::optional<AUNode> mDraggedNode;
};
