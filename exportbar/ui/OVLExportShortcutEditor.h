#pragma once
// The sheet that lists the export shortcuts visible to this program (icon and name) and renames
// or removes them in the shared list. It reloads on every change of that list while it shows.
// One per process. Main thread only.
#include "OVLExportShortcut.h"

#include "NotificationCenter.h"

#include <QDialog>
#include <QPointer>

class QPushButton;
class QTableView;
class OVLShortcutsTableModel;

class OVLExportShortcutEditor : public QObject {
    Q_OBJECT
public:
    static OVLExportShortcutEditor *sharedEditor();
    ~OVLExportShortcutEditor() override;

    QList<OVLExportShortcut::Ptr> shortcuts() const { return mShortcuts; }
    void setShortcuts(const QList<OVLExportShortcut::Ptr> &shortcuts);
    bool canEdit() const { return mCanEdit; }
    void setCanEdit(bool flag);

    void shortcutsChanged();
    // A window-modal sheet on window (a window of its own without one).
    void runEditorModalForWindow(QWidget *window);
    void remove();
    void rename();
    void close();
    // The table's edit of a name: the first stored shortcut of the old name is replaced.
    void renameRow(int row, const QString &name);

    QDialog *sheet() const { return mSheet; }
    QTableView *tableView() const { return mTableView; }

private:
    OVLExportShortcutEditor();
    void loadSheet(QWidget *window);
    void sheetDidEnd();
    int selectedRow() const;

    QPointer<QDialog> mSheet;
    QTableView *mTableView = nullptr;
    OVLShortcutsTableModel *mModel = nullptr;
    QPushButton *mRemoveButton = nullptr;
    QPushButton *mRenameButton = nullptr;
    QList<OVLExportShortcut::Ptr> mShortcuts;
    bool mCanEdit = false;
    plat::ObserverGuard mObserver;
};
