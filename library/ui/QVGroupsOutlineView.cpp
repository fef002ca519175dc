/*
 * A tree of groups that adds click-to-rename, deletion by key and file drops to QTreeView. Rows
 * are numbered as they appear, from 0 at the top, and row 0 is the library, which is neither
 * renamed nor deleted here. A press arms a rename, the release starts a timer, and the timer or a
 * mouse move opens the editor, while a drag or a double click calls the wait off. Drags are judged
 * by the delegate's answers, which also decide whether the target row is drawn in a box, and the
 * drop hands the files to the delegate.
 */
#include "QVGroupsOutlineView.h"

#include "QVLibraryDrops.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QTimer>

QVGroupsOutlineView::QVGroupsOutlineView(QWidget *parent) : QTreeView(parent)
{
    setHeaderHidden(true);
    setRootIsDecorated(true);
    // Keeps Qt's own clicks and keys from opening an editor. The mouse handlers below decide when
    // to call edit().
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAcceptDrops(true);
    // The box painted by drawRow marks the target in place of Qt's indicator.
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DropOnly);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setUniformRowHeights(true);
    mDelayedEditTimer = new QTimer(this);
    mDelayedEditTimer->setSingleShot(true);
    connect(mDelayedEditTimer, &QTimer::timeout, this, &QVGroupsOutlineView::handleDelayedEdit);
    mEndEditingTimer = new QTimer(this);
    mEndEditingTimer->setSingleShot(true);
    // An interval of 0 runs the slot on the next pass of the event loop, after the event that
    // asked for it has been handled.
    mEndEditingTimer->setInterval(0);
    connect(mEndEditingTimer, &QTimer::timeout, this, &QVGroupsOutlineView::delayedEndFieldEditor);
}

QVGroupsOutlineView::~QVGroupsOutlineView() { mDelayedEditTimer->stop(); }

// Finds the number by walking the displayed rows from the top, so the cost grows with the row. A
// group inside a collapsed parent is not displayed and gives -1. With the library expanded over
// two groups, the second group is row 2. The result changes whenever a row above is expanded or
// collapsed, so it should not be kept.
int QVGroupsOutlineView::rowForIndex(const QModelIndex &index) const
{
    if (!index.isValid() || !model())
        return -1;
    // The walk visits column 0, so an index from another column must be brought there to match.
    const QModelIndex target = index.siblingAtColumn(0);
    int row = 0;
    for (QModelIndex i = model()->index(0, 0, rootIndex()); i.isValid(); i = indexBelow(i), ++row)
        if (i == target)
            return row;
    return -1;
}

// The inverse of rowForIndex. A row past the end runs the walk out and returns an invalid index.
QModelIndex QVGroupsOutlineView::indexForRow(int row) const
{
    if (row < 0 || !model())
        return {};
    QModelIndex i = model()->index(0, 0, rootIndex());
    for (int r = 0; i.isValid() && r < row; ++r)
        i = indexBelow(i);
    return i;
}

int QVGroupsOutlineView::numberOfRows() const
{
    int rows = 0;
    if (model())
        for (QModelIndex i = model()->index(0, 0, rootIndex()); i.isValid(); i = indexBelow(i))
            ++rows;
    return rows;
}

// The topmost selected row that is displayed, or -1 when there is none or it lies inside a
// collapsed parent.
int QVGroupsOutlineView::selectedRow() const
{
    if (!selectionModel())
        return -1;
    int best = -1;
    for (const QModelIndex &i : selectionModel()->selectedRows()) {
        const int row = rowForIndex(i);
        if (row >= 0 && (best < 0 || row < best))
            best = row;
    }
    return best;
}

void QVGroupsOutlineView::selectRow(int row)
{
    const QModelIndex index = indexForRow(row);
    if (!index.isValid() || !selectionModel())
        return;
    // Sets the current index together with the selection, as delayedEndFieldEditor looks for the
    // editor at the current index.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
}

// ---- renaming

void QVGroupsOutlineView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex clicked = indexAt(event->position().toPoint());
    // Only a click into the row that was already the selection renames, and never the library.
    mArmEdit = event->button() == Qt::LeftButton && clicked.isValid() && selectedRow() == rowForIndex(clicked) &&
               rowForIndex(clicked) > 0 && (model()->flags(clicked) & Qt::ItemIsEditable);
    mPressedIndex = clicked;
    mPressPoint = event->position().toPoint();
    mSkipEdit = false;
    QTreeView::mousePressEvent(event);
}

void QVGroupsOutlineView::mouseReleaseEvent(QMouseEvent *event)
{
    QTreeView::mouseReleaseEvent(event);
    // The release must be on the pressed row. Sliding to another row and letting go there renames
    // nothing.
    if (mArmEdit && !mSkipEdit && indexAt(event->position().toPoint()) == QModelIndex(mPressedIndex))
        performDelayedEdit(mPressedIndex);
    mArmEdit = false;
    mSkipEdit = false;
}

void QVGroupsOutlineView::mouseMoveEvent(QMouseEvent *event)
{
    // Moving the mouse after the click starts the edit without waiting; moving it with the
    // button down is a drag, which never renames.
    if (event->buttons() & Qt::LeftButton) {
        // The distance is the sum of both axes: with a drag distance of 10, a press at (10, 10)
        // moved to (16, 14) has gone 6 + 4 = 10 and counts as a drag.
        if ((event->position().toPoint() - mPressPoint).manhattanLength() >= QApplication::startDragDistance())
            mSkipEdit = true;
    } else if (mDelayedEditTimer->isActive()) {
        // The timer is stopped first so that it cannot fire later for an edit already begun.
        mDelayedEditTimer->stop();
        handleDelayedEdit();
    }
    QTreeView::mouseMoveEvent(event);
}

void QVGroupsOutlineView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The first click of the pair may have started the timer, which would otherwise ask for a
    // second edit. The base class is not called, so a double click does not expand or collapse a
    // group.
    cancelDelayedEdit();
    mArmEdit = false;
    const QModelIndex clicked = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && rowForIndex(clicked) > 0 && (model()->flags(clicked) & Qt::ItemIsEditable))
        edit(clicked);
}

void QVGroupsOutlineView::performDelayedEdit(const QModelIndex &index)
{
    mDelayedEditIndex = index;
    mDelayedEditTimer->start(kDelayedEditMs);
    // Without tracking, Qt reports moves only while a button is down, and mouseMoveEvent could not
    // cut the wait short.
    viewport()->setMouseTracking(true);
}

void QVGroupsOutlineView::handleDelayedEdit()
{
    // Copied before the member is cleared, since the edit below still needs it.
    const QModelIndex index = mDelayedEditIndex;
    mDelayedEditIndex = QPersistentModelIndex();
    viewport()->setMouseTracking(false);
    // The group may have been removed, or the selection moved, during the wait. In either case the
    // rename is dropped.
    if (index.isValid() && rowForIndex(index) == selectedRow())
        edit(index);
}

void QVGroupsOutlineView::cancelDelayedEdit()
{
    mDelayedEditTimer->stop();
    mDelayedEditIndex = QPersistentModelIndex();
    viewport()->setMouseTracking(false);
}

bool QVGroupsOutlineView::hasPendingEdit() const { return mDelayedEditTimer->isActive(); }

void QVGroupsOutlineView::endEditing()
{
    // Only schedules the end. An edit that begins before the timer fires stops it in edit(), so a
    // new editor is not closed by an older request.
    mEndEditingTimer->start();
}

void QVGroupsOutlineView::delayedEndFieldEditor()
{
    if (QWidget *editor = indexWidget(currentIndex()); editor || isEditing()) {
        // The typed text is committed before the editor is closed, or it would be lost.
        if (editor)
            commitData(editor);
        closePersistentEditor(currentIndex());
        if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus) && focus != this)
            closeEditor(focus, QAbstractItemDelegate::NoHint);
    }
    setFocus();
}

bool QVGroupsOutlineView::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    const bool editing = QTreeView::edit(index, trigger, event);
    if (editing)
        mEndEditingTimer->stop();
    return editing;
}

// ---- keys

void QVGroupsOutlineView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
        // Row 0 and an empty selection are passed over, yet the key is still accepted so that it
        // goes no further.
        if (selectedRow() > 0 && mDelegate)
            mDelegate->outlineViewShouldDeleteSelectedRows(this);
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

// ---- drops

Qt::DropAction QVGroupsOutlineView::dragOperation(const QMimeData *data, const QPoint &point)
{
    if (!mDelegate)
        return Qt::IgnoreAction;
    const QStringList paths = QVLibraryDrops::draggedPaths(data);
    QVLibraryDrops::OutlineDropQuestions ask;
    ask.isOpenable = [this](const QString &p) { return mDelegate->isOpenableFile(p); };
    ask.containsFile = [this](const QString &p) { return mDelegate->containsFile(p); };
    ask.acceptOnRow = [this](const QString &p, int row) { return mDelegate->acceptFileAsDropOnRow(p, row); };
    return QVLibraryDrops::outlineDropOperation(paths, rowForIndex(indexAt(point)), ask);
}

// An enter event is also a move event, so both get the same judgement and highlight.
void QVGroupsOutlineView::dragEnterEvent(QDragEnterEvent *event) { dragMoveEvent(event); }

void QVGroupsOutlineView::dragMoveEvent(QDragMoveEvent *event)
{
    const QPoint point = event->position().toPoint();
    mCachedDragOperation = dragOperation(event->mimeData(), point);
    if (mCachedDragOperation == Qt::IgnoreAction) {
        endDragHighlight();
        event->ignore();
        return;
    }
    updateDragHighlight(point);
    event->setDropAction(mCachedDragOperation);
    event->accept();
}

void QVGroupsOutlineView::dragLeaveEvent(QDragLeaveEvent *event)
{
    mCachedDragOperation = Qt::IgnoreAction;
    endDragHighlight();
    event->accept();
}

void QVGroupsOutlineView::dropEvent(QDropEvent *event)
{
    const QPoint point = event->position().toPoint();
    // Judged again at the drop point and not taken from the last move, as the pointer or the
    // delegate's answers may have changed since.
    const Qt::DropAction operation = dragOperation(event->mimeData(), point);
    mCachedDragOperation = Qt::IgnoreAction;
    endDragHighlight();
    if (operation == Qt::IgnoreAction || !mDelegate) {
        event->ignore();
        return;
    }
    bool fromLibrary = false;
    const QStringList paths = QVLibraryDrops::draggedPaths(event->mimeData(), &fromLibrary);
    if (fromLibrary) {
        const QModelIndex group = indexAt(point);
        if (!group.isValid()) {
            event->ignore();
            return;
        }
        // Moving a file may change the model while the loop runs. The persistent index follows its
        // group, and the test in the loop stops the moves if the group goes away.
        const QPersistentModelIndex target(group);
        for (const QString &path : paths)
            if (target.isValid() && QFileInfo(path).isFile())
                mDelegate->moveFileToGroup(path, target);
    } else {
        // Files from outside the library are added without a group, whatever row they were dropped
        // on. Folders are skipped in both branches.
        for (const QString &path : paths)
            if (QFileInfo(path).isFile())
                mDelegate->addFile(path);
    }
    event->setDropAction(operation);
    event->accept();
}

void QVGroupsOutlineView::updateDragHighlight(const QPoint &point)
{
    mDropRow = rowForIndex(indexAt(point));
    // Over the empty space below the rows the row is -1 and no box is drawn, even where the drop
    // would be accepted.
    mDropBoxVisible = mDropRow >= 0;
    viewport()->repaint();
}

void QVGroupsOutlineView::endDragHighlight()
{
    const bool shown = mDropBoxVisible || mDropRow >= 0;
    mDropBoxVisible = false;
    mDropRow = -1;
    // Repaints only when a highlight was set, as this runs on every refused drag move.
    if (shown)
        viewport()->update();
}

// ---- drawing

QColor QVGroupsOutlineView::dropBoxFillColor() { return QColor::fromRgbF(0.659f, 0.737f, 0.875f, 1.0f); }
QColor QVGroupsOutlineView::dropBoxStrokeColor() { return QColor::fromRgbF(0.027f, 0.322f, 0.843f, 1.0f); }

QPainterPath QVGroupsOutlineView::roundedRectPath(const QRectF &rect, qreal rx, qreal ry)
{
    QPainterPath path;
    if (rx <= 0 || ry <= 0) {
        path.addRect(rect);
        return path;
    }
    // A radius is held to half its side so that the corners cannot overlap: on a rectangle 10
    // high, a vertical radius of 8 becomes 5.
    rx = std::min(rx, rect.width() / 2);
    ry = std::min(ry, rect.height() / 2);
    path.addRoundedRect(rect, rx, ry, Qt::AbsoluteSize);
    path.closeSubpath();
    return path;
}

void QVGroupsOutlineView::drawRoundedRectInRect(QPainter *painter, const QRectF &rect, qreal rx, qreal ry)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const qreal scale = painter->transform().m11();
    QPen pen(dropBoxStrokeColor());
    // Two device pixels, whatever the scale.
    pen.setWidthF(scale > 0 ? 2.0 / scale : 2.0);
    painter->setPen(pen);
    painter->setBrush(dropBoxFillColor());
    painter->drawPath(roundedRectPath(rect, rx, ry));
    painter->restore();
}

void QVGroupsOutlineView::drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!mDropBoxVisible || mDropRow < 0 || rowForIndex(index) != mDropRow) {
        QTreeView::drawRow(painter, option, index);
        return;
    }
    // The box spans the viewport, not just the indented item, less a small margin. A row at y 40
    // with height 20 in a viewport 200 wide gives x 2 to 198 and y 41 to 59. It is painted before
    // the row so that the text lies on top.
    const QRectF box = QRectF(0, option.rect.y(), viewport()->width(), option.rect.height()).adjusted(2.0, 1.0, -2.0, -1.0);
    drawRoundedRectInRect(painter, box, 5.0, 5.0);
    // The drop row shows as unselected inside its box.
    QStyleOptionViewItem plain = option;
    plain.state &= ~QStyle::State_Selected;
    // Clearing the state alone does not suffice if the base class marks the row selected again
    // from the selection model. The transparent highlight then leaves the box visible and the text
    // keeps its normal colour.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        plain.palette.setBrush(group, QPalette::Highlight, Qt::transparent);
        plain.palette.setBrush(group, QPalette::HighlightedText, plain.palette.brush(group, QPalette::Text));
    }
    QTreeView::drawRow(painter, plain, index);
}
