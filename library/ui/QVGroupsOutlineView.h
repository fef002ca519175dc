#pragma once
// The library window's groups outline: renames a group in place after a pause on a click into the
// already selected row, sends Delete to its delegate, and takes tracks and audio files dropped on
// a group, drawing a rounded drop box around the target row. Rows count as the outline shows
// them, from the top: row 0 is the library itself. Main thread only.
#include <QPainterPath>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>

class QTimer;
class QVGroupsOutlineView;

class QVGroupsOutlineViewDelegate {
public:
    virtual ~QVGroupsOutlineViewDelegate() = default;
    virtual bool containsFile(const QString &path) = 0;
    virtual bool acceptFileAsDropOnRow(const QString &path, int row) = 0;
    virtual bool isOpenableFile(const QString &path) = 0;
    virtual void moveFileToGroup(const QString &path, const QModelIndex &group) = 0;
    virtual void addFile(const QString &path) = 0;
    virtual void outlineViewShouldDeleteSelectedRows(QVGroupsOutlineView *) {}
};

class QVGroupsOutlineView : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kDelayedEditMs = 500;

    explicit QVGroupsOutlineView(QWidget *parent = nullptr);
    ~QVGroupsOutlineView() override;
    using QTreeView::edit;

    void setDelegate(QVGroupsOutlineViewDelegate *delegate) { mDelegate = delegate; }

    // Rows as shown, from the top (expanded groups' children count); -1 for none.
    int rowForIndex(const QModelIndex &index) const;
    QModelIndex indexForRow(int row) const;
    int numberOfRows() const;
    // The first selected row, -1 without a selection.
    int selectedRow() const;
    void selectRow(int row);

    // Ends a field editor on the next pass of the event loop.
    void endEditing();
    void cancelDelayedEdit();
    bool hasPendingEdit() const;
    bool isEditing() const { return state() == QAbstractItemView::EditingState; }

    int dropRow() const { return mDropRow; }
    bool isDropBoxVisible() const { return mDropBoxVisible; }
    Qt::DropAction cachedDragOperation() const { return mCachedDragOperation; }

    // A rectangle with elliptic corners (a plain one for a radius of 0 or less; each radius at
    // most half the side), and the drop box drawn with it.
    static QPainterPath roundedRectPath(const QRectF &rect, qreal rx, qreal ry);
    static void drawRoundedRectInRect(QPainter *painter, const QRectF &rect, qreal rx, qreal ry);
    static QColor dropBoxFillColor();
    static QColor dropBoxStrokeColor();

protected:
    // A new edit cancels an end of editing still waiting for its turn.
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    void performDelayedEdit(const QModelIndex &index);
    void handleDelayedEdit();
    void delayedEndFieldEditor();
    void updateDragHighlight(const QPoint &point);
    void endDragHighlight();
    Qt::DropAction dragOperation(const QMimeData *data, const QPoint &point);

    QVGroupsOutlineViewDelegate *mDelegate = nullptr;
    Qt::DropAction mCachedDragOperation = Qt::IgnoreAction;
    int mDropRow = -1;
    bool mDropBoxVisible = false;
    QTimer *mDelayedEditTimer = nullptr;
    QTimer *mEndEditingTimer = nullptr;
    QPersistentModelIndex mDelayedEditIndex;
    QPersistentModelIndex mPressedIndex;
    QPoint mPressPoint;
    bool mSkipEdit = false;
    bool mArmEdit = false;
};
