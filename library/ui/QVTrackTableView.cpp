/*
 * Turns mouse, key and drag events on a table into in-place edits and delegate calls; opening,
 * deleting and importing are left to the delegate. A rename runs through press, release and a
 * single-shot timer before an editor opens, and a double click or a drag calls it off. Those
 * handlers share mArmEdit, mSkipEdit and mDelayedEditIndex. For drops, entering the list computes
 * the operation, moving reuses it and dropping computes it afresh. Without a delegate, drops are
 * refused and no drag starts.
 */
#include "QVTrackTableView.h"

#include "QVLibraryDrops.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTimer>

#include <algorithm>

QVTrackTableView::QVTrackTableView(QWidget *parent) : QTableView(parent)
{
    // Qt's own triggers are off so that a click cannot open an editor at once; the explicit
    // edit(index) in handleDelayedEdit still works.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAcceptDrops(true);
    setDragEnabled(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setSortingEnabled(true);
    setShowGrid(false);
    setAlternatingRowColors(true);
    setWordWrap(false);
    verticalHeader()->hide();
    // Rows follow the font: a font height of 16 gives rows of 22 pixels.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultSectionSize(100);
    mDelayedEditTimer = new QTimer(this);
    mDelayedEditTimer->setSingleShot(true);
    connect(mDelayedEditTimer, &QTimer::timeout, this, &QVTrackTableView::handleDelayedEdit);
    mEndEditingTimer = new QTimer(this);
    mEndEditingTimer->setSingleShot(true);
    // A zero interval fires once control is back in the event loop, so endEditing() never closes
    // an editor from inside the caller's own event handler.
    mEndEditingTimer->setInterval(0);
    connect(mEndEditingTimer, &QTimer::timeout, this, &QVTrackTableView::delayedEndFieldEditor);
}

QVTrackTableView::~QVTrackTableView() { mDelayedEditTimer->stop(); }

QList<int> QVTrackTableView::selectedRowNumbers() const
{
    QList<int> rows;
    if (selectionModel())
        for (const QModelIndex &i : selectionModel()->selectedRows())
            rows << i.row();
    // The selection model promises no order; sorting makes selectedRow() the topmost row, so rows
    // 7 and 3 give 3.
    std::sort(rows.begin(), rows.end());
    return rows;
}

int QVTrackTableView::selectedRow() const
{
    const QList<int> rows = selectedRowNumbers();
    return rows.isEmpty() ? -1 : rows.first();
}

// Replaces the selection, skipping rows out of range; an empty list clears it. The first row given
// becomes the current one, but if it is out of range the current index stays: {-1, 2} selects row
// 2 and moves nothing else.
void QVTrackTableView::selectRows(const QList<int> &rows)
{
    if (!selectionModel() || !model())
        return;
    QItemSelection selection;
    for (int row : rows)
        if (row >= 0 && row < model()->rowCount())
            selection.select(model()->index(row, 0), model()->index(row, model()->columnCount() - 1));
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (!rows.isEmpty() && rows.first() >= 0 && rows.first() < model()->rowCount())
        selectionModel()->setCurrentIndex(model()->index(rows.first(), 0), QItemSelectionModel::NoUpdate);
}

// ---- renaming

void QVTrackTableView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex clicked = indexAt(event->position().toPoint());
    // Read before the base handler changes the selection. With row 3 selected, a click on row 5
    // sees {3} and does not arm; the next click on row 5 sees {5} and does.
    const QList<int> before = selectedRowNumbers();
    mArmEdit = event->button() == Qt::LeftButton && event->modifiers() == Qt::NoModifier && clicked.isValid() &&
               before.size() == 1 && before.first() == clicked.row() && (model()->flags(clicked) & Qt::ItemIsEditable);
    mPressedIndex = clicked;
    mPressPoint = event->position().toPoint();
    mSkipEdit = false;
    QTableView::mousePressEvent(event);
}

void QVTrackTableView::mouseReleaseEvent(QMouseEvent *event)
{
    QTableView::mouseReleaseEvent(event);
    // The release must land on the pressed cell, and startDrag() must not have set mSkipEdit in
    // between.
    if (mArmEdit && !mSkipEdit && indexAt(event->position().toPoint()) == QModelIndex(mPressedIndex))
        performDelayedEdit(mPressedIndex);
    mArmEdit = false;
    mSkipEdit = false;
}

void QVTrackTableView::mouseMoveEvent(QMouseEvent *event)
{
    // Tracking is on while an edit waits, so moves arrive with no button held; the first one opens
    // the editor without waiting out the 500 ms.
    if (!(event->buttons() & Qt::LeftButton) && mDelayedEditTimer->isActive()) {
        mDelayedEditTimer->stop();
        handleDelayedEdit();
    }
    QTableView::mouseMoveEvent(event);
}

void QVTrackTableView::mouseDoubleClickEvent(QMouseEvent *event)
{
    cancelDelayedEdit();
    // Qt sends another release after the double click; disarming here keeps it from starting the
    // timer again.
    mArmEdit = false;
    if (event->button() != Qt::LeftButton)
        return;
    const QModelIndex clicked = indexAt(event->position().toPoint());
    if (!clicked.isValid())
        return;
    selectRows({clicked.row()});
    if (mDelegate)
        mDelegate->tableViewDoubleClicked(this, clicked.column(), selectedRow());
}

void QVTrackTableView::performDelayedEdit(const QModelIndex &index)
{
    // Held as a persistent index, it follows its row through sorting and turns invalid if the row
    // is removed during the wait.
    mDelayedEditIndex = index;
    mDelayedEditTimer->start(kDelayedEditMs);
    viewport()->setMouseTracking(true);
}

void QVTrackTableView::handleDelayedEdit()
{
    const QModelIndex index = mDelayedEditIndex;
    mDelayedEditIndex = QPersistentModelIndex();
    viewport()->setMouseTracking(false);
    // The selection may have changed during the wait; the edit opens only if its row is still the
    // topmost selected one.
    if (index.isValid() && selectedRow() == index.row())
        edit(index);
}

void QVTrackTableView::cancelDelayedEdit()
{
    mDelayedEditTimer->stop();
    mDelayedEditIndex = QPersistentModelIndex();
    viewport()->setMouseTracking(false);
}

bool QVTrackTableView::hasPendingEdit() const { return mDelayedEditTimer->isActive(); }

void QVTrackTableView::endEditing() { mEndEditingTimer->start(); }

void QVTrackTableView::delayedEndFieldEditor()
{
    if (QWidget *focus = QApplication::focusWidget(); focus && focus != this && isAncestorOf(focus)) {
        commitData(focus);
        closeEditor(focus, QAbstractItemDelegate::NoHint);
    }
    // Focus returns to the list even when no editor was open, so keys reach keyPressEvent() again.
    setFocus();
}

bool QVTrackTableView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    const bool editing = QTableView::edit(index, trigger, event);
    // Without this, an end requested just before would close the editor that has just opened.
    if (editing)
        mEndEditingTimer->stop();
    return editing;
}

// ---- keys and menu

void QVTrackTableView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // The name field passes Return on after it has asked for its text to be committed:
        // it ends the edit, it does not open the track.
        if (isEditing()) {
            event->accept();
            return;
        }
        if (selectedRow() >= 0 && mDelegate)
            mDelegate->tableViewShouldOpenSelectedRows(this);
        // Accepted even with nothing selected, so the key does not travel on to a parent widget.
        event->accept();
        return;
    }
    if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
        if (selectedRow() >= 0 && mDelegate)
            mDelegate->tableViewShouldDeleteSelectedRows(this);
        event->accept();
        return;
    }
    if (mDelegate && mDelegate->tableViewKeyDown(this, event))
        return;
    QTableView::keyPressEvent(event);
}

void QVTrackTableView::contextMenuEvent(QContextMenuEvent *event)
{
    const QModelIndex under = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    // A right click narrows a selection of several rows to the one under the pointer; on empty
    // space the selection stays.
    if (under.isValid())
        selectRows({under.row()});
    if (mContextMenu)
        mContextMenu->popup(event->globalPos());
}

// ---- drags

void QVTrackTableView::startDrag(Qt::DropActions)
{
    // The click that began the drag never renames.
    skipEdit();
    cancelDelayedEdit();
    QMimeData *data = mDelegate ? mDelegate->tableViewMimeDataForSelectedRows(this) : nullptr;
    if (!data)
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(data);
    // The result is ignored, so a drag that ends as a move removes no rows here, unlike the base
    // class's startDrag().
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

Qt::DropAction QVTrackTableView::dragOperation(const QMimeData *data)
{
    // Data in the library's own path format is refused, so tracks dragged from this library are
    // not taken as outside files.
    if (!mDelegate || !data || data->hasFormat(kQVLocalLibraryFilePathsType))
        return Qt::IgnoreAction;
    return QVLibraryDrops::trackListDropOperation(QVLibraryDrops::outsideFilePaths(data),
                                                  mDelegate->tableViewContainerExtension(),
                                                  [this](const QString &p) { return mDelegate->tableViewIsOpenableFile(p); });
}

void QVTrackTableView::dragEnterEvent(QDragEnterEvent *event)
{
    mCachedDragOperation = dragOperation(event->mimeData());
    if (mCachedDragOperation == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(mCachedDragOperation);
    event->accept();
}

void QVTrackTableView::dragMoveEvent(QDragMoveEvent *event)
{
    // Reuses the answer from dragEnterEvent(), sparing a check of the paths on every move.
    if (mCachedDragOperation == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(mCachedDragOperation);
    event->accept();
}

void QVTrackTableView::dragLeaveEvent(QDragLeaveEvent *event)
{
    mCachedDragOperation = Qt::IgnoreAction;
    event->accept();
}

void QVTrackTableView::dropEvent(QDropEvent *event)
{
    const Qt::DropAction operation = dragOperation(event->mimeData());
    // Cleared before the delegate runs, so the finished drag leaves no operation behind whichever
    // way this returns. The base handler is not called, so the model receives no drop of its own.
    mCachedDragOperation = Qt::IgnoreAction;
    const QStringList paths = QVLibraryDrops::outsideFilePaths(event->mimeData());
    if (operation == Qt::IgnoreAction || paths.isEmpty() || !mDelegate) {
        event->ignore();
        return;
    }
    mDelegate->tableViewHandleDroppedFiles(this, paths);
    event->setDropAction(operation);
    event->accept();
}
