/*
 * Lays out exporter cells in a column and turns Qt drag events into a highlighted row, a copy or
 * move answer and a deferred call to the delegate. Each move goes through dragUpdatedAt, which
 * finds the row by geometry, shifts the highlight and stores the answer. Leaving clears the
 * highlight, while a drop collects the paths and queues filesDroppedOnCell. Painting and hit
 * testing share cellFrame, so what is drawn and what is hit agree.
 */
#include "OVLFileDropMatrix.h"

#include "OVLDraggedFiles.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>

OVLFileDropMatrix::OVLFileDropMatrix(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mMatrix"));
    setAcceptDrops(true);
}

OVLFileDropMatrix::~OVLFileDropMatrix() = default;

void OVLFileDropMatrix::resetSelection()
{
    // The highlight is removed while the row number is still known; with -1 cellAtRow gives null
    // and nothing happens.
    highlightCell(false, mSelectedRow);
    mSelectedRow = -1;
}

void OVLFileDropMatrix::highlightCell(bool flag, int row)
{
    if (OVLExporterCell *cell = cellAtRow(row)) {
        cell->setHighlighted(flag);
        update(cellFrame(row));
    }
}

OVLExporterCell *OVLFileDropMatrix::cellAtRow(int row) const
{
    return row >= 0 && row < numberOfRows() ? mCells[size_t(row)].get() : nullptr;
}

OVLExporterCell *OVLFileDropMatrix::addRow()
{
    mCells.push_back(std::make_unique<OVLExporterCell>());
    return mCells.back().get();
}

void OVLFileDropMatrix::removeAllRows()
{
    mCells.clear();
    // Set directly, as the highlighted cell has just been destroyed.
    mSelectedRow = -1;
    update();
}

void OVLFileDropMatrix::sizeToCells()
{
    const int n = numberOfRows();
    // Without this case the formula would count -1 gaps. Three rows of 48 with spacing 2 give 3 *
    // 48 + 2 * 2 = 148.
    if (n == 0)
        resize(1, 1);
    else
        resize(mCellSize.width(), n * mCellSize.height() + (n - 1) * mSpacing);
}

QRect OVLFileDropMatrix::cellFrame(int row) const
{
    return QRect(0, row * (mCellSize.height() + mSpacing), mCellSize.width(), mCellSize.height());
}

int OVLFileDropMatrix::rowAt(const QPoint &point) const
{
    // A point in the spacing between two rows lies in no frame, so it also gives -1.
    for (int row = 0; row < numberOfRows(); ++row)
        if (cellFrame(row).contains(point))
            return row;
    return -1;
}

void OVLFileDropMatrix::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    for (int row = 0; row < numberOfRows(); ++row)
        mCells[size_t(row)]->drawInteriorWithFrame(cellFrame(row), painter);
}

void OVLFileDropMatrix::mousePressEvent(QMouseEvent *event)
{
    // Rows are drop targets, not a selection.
    event->accept();
}

void OVLFileDropMatrix::dragEnterEvent(QDragEnterEvent *event)
{
    if (mDelegate)
        mDelegate->draggingBeganForMatrix(this);
    // A drag whose source does not offer copying is refused.
    if (!(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    mDragInProgress = true;
    mCopyOperationRequested = true;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

Qt::DropAction OVLFileDropMatrix::dragUpdatedAt(const QPoint &point)
{
    const int row = rowAt(point);
    // Repaints happen when the pointer changes rows, not on every move within one.
    if (row != mSelectedRow) {
        highlightCell(false, mSelectedRow);
        highlightCell(true, row);
        mSelectedRow = row;
    }
    // Without a replacement source the live keyboard state is queried, so Alt pressed or released
    // during the drag counts.
    const Qt::KeyboardModifiers modifiers = mModifiers ? mModifiers() : QApplication::queryKeyboardModifiers();
    const bool option = mCanToggleCopyMode && (modifiers & Qt::AltModifier);
    OVLExporterCell *cell = cellAtRow(row);
    const bool moves = cell && cell->deletesOriginalFiles();
    // Alt inverts the row's own mode: a destination that deletes originals moves without Alt and
    // copies with it, and one that keeps them does the reverse.
    const Qt::DropAction action = moves != option ? Qt::MoveAction : Qt::CopyAction;
    mCopyOperationRequested = action == Qt::CopyAction;
    return action;
}

void OVLFileDropMatrix::dragMoveEvent(QDragMoveEvent *event)
{
    const Qt::DropAction action = dragUpdatedAt(event->position().toPoint());
    if (event->possibleActions() & action) {
        event->setDropAction(action);
        event->accept();
    } else {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
}

void OVLFileDropMatrix::dragLeaveEvent(QDragLeaveEvent *) { draggingExited(); }

void OVLFileDropMatrix::draggingExited()
{
    mDragInProgress = false;
    resetSelection();
    if (mDelegate)
        mDelegate->draggingEndedForMatrix(this);
}

void OVLFileDropMatrix::performDrop(const QMimeData *data, const QPoint &point, bool dragFromThisProcess)
{
    const OVLDraggedFiles::DropScope scope(dragFromThisProcess);
    const QStringList paths = OVLDraggedFiles::pathsFromMimeData(data, mPromiseParent).value_or(QStringList());
    const int row = rowAt(point);
    // The queued call remembers its number, and a later drop raises the counter so that the older
    // call returns without doing anything.
    const uint64_t call = ++mDelegateCall;
    mDragInProgress = false;
    // The delegate may start an export or a modal panel: it runs once the drag has returned.
    QPointer<OVLFileDropMatrix> self(this);
    // The row number is captured instead of the cell pointer: if the rows are removed before the
    // call runs, cellAtRow yields null and not a dangling pointer.
    OVLDraggedFiles::performLater(this, [self, call, paths, row] {
        if (!self || call != self->mDelegateCall || !self->mDelegate)
            return;
        self->mDelegate->filesDroppedOnCell(paths, self->cellAtRow(row), self);
    });
    if (mDelegate)
        mDelegate->draggingEndedForMatrix(this);
}

void OVLFileDropMatrix::dropEvent(QDropEvent *event)
{
    performDrop(event->mimeData(), event->position().toPoint(), event->source() != nullptr);
    event->setDropAction(mCopyOperationRequested ? Qt::CopyAction : Qt::MoveAction);
    event->accept();
}
