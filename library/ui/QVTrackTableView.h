#pragma once
// The library window's track list: renames a track in place after a pause on a click into the
// already selected row (never from a click that began a drag), sends Return, Delete and its other
// keys to its delegate, is the source of track drags and takes audio files, packaged tracks and
// one library package dropped on it. Main thread only.
#include <QPersistentModelIndex>
#include <QTableView>

class QMimeData;
class QTimer;
class QVTrackTableView;

class QVTrackTableViewDelegate {
public:
    virtual ~QVTrackTableViewDelegate() = default;
    virtual void tableViewDoubleClicked(QVTrackTableView *, int column, int row) { (void)column, (void)row; }
    virtual void tableViewHandleDroppedFiles(QVTrackTableView *, const QStringList &paths) { (void)paths; }
    virtual void tableViewShouldOpenSelectedRows(QVTrackTableView *) {}
    virtual void tableViewShouldDeleteSelectedRows(QVTrackTableView *) {}
    // Other keys; false lets the list handle the key itself.
    virtual bool tableViewKeyDown(QVTrackTableView *, QKeyEvent *event) { (void)event; return false; }
    // What a drag of the selected rows carries; null starts no drag.
    virtual QMimeData *tableViewMimeDataForSelectedRows(QVTrackTableView *) { return nullptr; }
    // Whether a path may be dropped: the library's openable types.
    virtual bool tableViewIsOpenableFile(const QString &path) { (void)path; return false; }
    virtual QString tableViewContainerExtension() { return {}; }
};

class QVTrackTableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int kDelayedEditMs = 500;

    explicit QVTrackTableView(QWidget *parent = nullptr);
    ~QVTrackTableView() override;
    using QTableView::edit;

    void setDelegate(QVTrackTableViewDelegate *delegate) { mDelegate = delegate; }

    // Selected rows in order; -1 for none.
    QList<int> selectedRowNumbers() const;
    int selectedRow() const;
    void selectRows(const QList<int> &rows);

    void skipEdit() { mSkipEdit = true; }
    void cancelDelayedEdit();
    bool hasPendingEdit() const;
    void endEditing();
    bool isEditing() const { return state() == QAbstractItemView::EditingState; }

    Qt::DropAction cachedDragOperation() const { return mCachedDragOperation; }
    // The menu shown for a right click (the window's).
    void setContextMenu(QMenu *menu) { mContextMenu = menu; }

protected:
    // A new edit cancels an end of editing still waiting for its turn.
    bool edit(const QModelIndex &index, EditTrigger trigger, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void performDelayedEdit(const QModelIndex &index);
    void handleDelayedEdit();
    void delayedEndFieldEditor();
    Qt::DropAction dragOperation(const QMimeData *data);

    QVTrackTableViewDelegate *mDelegate = nullptr;
    Qt::DropAction mCachedDragOperation = Qt::IgnoreAction;
    QTimer *mDelayedEditTimer = nullptr;
    QTimer *mEndEditingTimer = nullptr;
    QPersistentModelIndex mDelayedEditIndex;
    QPersistentModelIndex mPressedIndex;
    QPoint mPressPoint;
    bool mSkipEdit = false;
    bool mArmEdit = false;
    QMenu *mContextMenu = nullptr;
};
