#pragma once
// A one-column list of exporter cells that takes file drops: the row under the pointer is
// highlighted, the answer is copy or move by the row's destination and Alt, and the delegate
// gets the dropped files only after the drop handler has returned and the drag has ended.
// Clicks do nothing. Main thread.
#include "OVLExporterCell.h"

#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class OVLFileDropMatrix;
class QMimeData;

class OVLFileDropMatrixDelegate {
public:
    virtual ~OVLFileDropMatrixDelegate() = default;
    // The drop: its paths (empty for a drop without paths) and the cell under it (null outside
    // every row).
    virtual void filesDroppedOnCell(const QStringList &paths, OVLExporterCell *cell, OVLFileDropMatrix *matrix) = 0;
    virtual void draggingBeganForMatrix(OVLFileDropMatrix *) {}
    virtual void draggingEndedForMatrix(OVLFileDropMatrix *) {}
};

class OVLFileDropMatrix : public QWidget {
    Q_OBJECT
public:
    explicit OVLFileDropMatrix(QWidget *parent = nullptr);
    ~OVLFileDropMatrix() override;

    OVLFileDropMatrixDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLFileDropMatrixDelegate *delegate) { mDelegate = delegate; }

    bool canToggleCopyMode() const { return mCanToggleCopyMode; }
    void setCanToggleCopyMode(bool can) { mCanToggleCopyMode = can; }
    bool dragInProgress() const { return mDragInProgress; }
    bool copyOperationRequested() const { return mCopyOperationRequested; }
    int selectedRow() const { return mSelectedRow; }
    void resetSelection();
    void highlightCell(bool flag, int row);

    // Rows (one column); the matrix owns its cells.
    int numberOfRows() const { return int(mCells.size()); }
    OVLExporterCell *cellAtRow(int row) const;
    OVLExporterCell *addRow();
    void removeAllRows();
    QSize cellSize() const { return mCellSize; }
    void setCellSize(const QSize &size) { mCellSize = size; update(); }
    int intercellSpacing() const { return mSpacing; }
    void setIntercellSpacing(int spacing) { mSpacing = spacing; }
    void sizeToCells();
    // The row at a point of the matrix; -1 outside every row.
    int rowAt(const QPoint &point) const;
    QRect cellFrame(int row) const;

    // The modifier keys held now (tests press none or Alt).
    void setModifierSource(std::function<Qt::KeyboardModifiers()> source) { mModifiers = std::move(source); }

    // The drop rules without a drag, so that each answer can be checked: the action answered for
    // a drag at point, and the drop itself.
    Qt::DropAction dragUpdatedAt(const QPoint &point);
    void draggingExited();
    void performDrop(const QMimeData *data, const QPoint &point, bool dragFromThisProcess);

    QString promiseParent() const { return mPromiseParent; }
    // Replaces the parent of the promised files' drop folders (tests).
    void setPromiseParent(const QString &folder) { mPromiseParent = folder; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    std::vector<std::unique_ptr<OVLExporterCell>> mCells;
    OVLFileDropMatrixDelegate *mDelegate = nullptr;
    QSize mCellSize{150, 48};
    int mSpacing = 0;
    bool mDragInProgress = false;
    int mSelectedRow = -1;
    // Bumped by every drop: a call prepared by an earlier drop is dropped.
    uint64_t mDelegateCall = 0;
    bool mCopyOperationRequested = false;
    bool mCanToggleCopyMode = true;
    std::function<Qt::KeyboardModifiers()> mModifiers;
    QString mPromiseParent;
};
