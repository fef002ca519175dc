/*
 * Lists the export shortcuts in a dialog with a two-column table and writes renames and removals
 * to the shared preferences. The editor's own list is the only copy of the rows: the table model
 * reads through it, and a name typed in the table goes from the model back to the editor and from
 * there to the preferences. Neither a rename nor a removal edits that list; the change
 * notification does, by reading the visible shortcuts again and resetting the model. Opening the
 * sheet starts that observation and ending it stops it, so edits belong between the two.
 */
#include "OVLExportShortcutEditor.h"

#include "LocalizedString.h"

#include <QAbstractItemDelegate>
#include <QAbstractTableModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace {
QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("OVLExportBar")); }
} // namespace

// Keeps no rows of its own, so whoever replaces the editor's list has to call reload() afterwards.
class OVLShortcutsTableModel : public QAbstractTableModel {
public:
    explicit OVLShortcutsTableModel(OVLExportShortcutEditor *editor) : QAbstractTableModel(editor), mEditor(editor) {}
    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(mEditor->shortcuts().size()); }
    int columnCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return section == 1 ? localized("Name") : QString();
        return {};
    }
    // The row is checked against the current list because it may have shrunk since the index was
    // made.
    QVariant data(const QModelIndex &index, int role) const override
    {
        const QList<OVLExportShortcut::Ptr> rows = mEditor->shortcuts();
        if (!index.isValid() || index.row() >= rows.size())
            return {};
        const OVLExportShortcut::Ptr &shortcut = rows[index.row()];
        if (index.column() == 0 && role == Qt::DecorationRole) {
            QImage icon;
            icon.loadFromData(shortcut->icon());
            // Bytes that don't decode leave the cell without an icon. The proportions are kept, so
            // a 48 × 24 image is drawn 24 × 12.
            return icon.isNull() ? QVariant() : QVariant(icon.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        // EditRole gives the name too, so the in-place field opens with the current name instead
        // of blank.
        if (index.column() == 1 && (role == Qt::DisplayRole || role == Qt::EditRole))
            return shortcut->name();
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        // rename() depends on this flag: the view opens no field on a cell that isn't editable.
        return index.column() == 1 ? f | Qt::ItemIsEditable : f;
    }
    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        // An empty name is refused here, before it can reach the preferences.
        if (role != Qt::EditRole || index.column() != 1 || value.toString().isEmpty())
            return false;
        mEditor->renameRow(index.row(), value.toString());
        return true;
    }
    // The reset makes the view read all rows again and drops its selection, so a row must be
    // selected anew after each change of the list.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    OVLExportShortcutEditor *mEditor;
};

OVLExportShortcutEditor *OVLExportShortcutEditor::sharedEditor()
{
    // Made on first use and never deleted, so no destructor of it runs while the process exits.
    static OVLExportShortcutEditor *editor = new OVLExportShortcutEditor;
    return editor;
}

OVLExportShortcutEditor::OVLExportShortcutEditor() { mModel = new OVLShortcutsTableModel(this); }

OVLExportShortcutEditor::~OVLExportShortcutEditor() = default;

void OVLExportShortcutEditor::loadSheet(QWidget *window)
{
    // A sheet belongs to its window: made again when that window has gone or another is given.
    if (mSheet && mSheet->parentWidget() == window)
        return;
    // The table and buttons go with the old sheet as its children; their plain pointers are all
    // set again below.
    delete mSheet.data();
    mSheet = new QDialog(window);
    mSheet->setObjectName(QStringLiteral("OVLExportShortcutEditor"));
    mSheet->setWindowTitle(localized("Edit Shortcuts"));
    mSheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(mSheet);
    layout->addWidget(new QLabel(localized("Export Shortcuts:"), mSheet));
    mTableView = new QTableView(mSheet);
    mTableView->setObjectName(QStringLiteral("mTableView"));
    mTableView->setModel(mModel);
    mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    mTableView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    mTableView->verticalHeader()->hide();
    mTableView->setShowGrid(false);
    mTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    mTableView->horizontalHeader()->resizeSection(0, 32);
    mTableView->horizontalHeader()->setStretchLastSection(true);
    mTableView->setMinimumSize(360, 200);
    layout->addWidget(mTableView);
    auto *buttons = new QHBoxLayout;
    mRemoveButton = new QPushButton(localized("Remove"), mSheet);
    mRemoveButton->setObjectName(QStringLiteral("remove"));
    mRenameButton = new QPushButton(localized("Rename"), mSheet);
    mRenameButton->setObjectName(QStringLiteral("rename"));
    auto *done = new QPushButton(localized("Done"), mSheet);
    done->setObjectName(QStringLiteral("close"));
    done->setDefault(true);
    buttons->addWidget(mRemoveButton);
    buttons->addWidget(mRenameButton);
    buttons->addStretch(1);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(mRemoveButton, &QPushButton::clicked, this, &OVLExportShortcutEditor::remove);
    connect(mRenameButton, &QPushButton::clicked, this, &OVLExportShortcutEditor::rename);
    connect(done, &QPushButton::clicked, this, &OVLExportShortcutEditor::close);
    // finished comes for Done as well as for Escape or the dialog's close box, so the clean-up
    // runs whichever way the sheet ends.
    connect(mSheet, &QDialog::finished, this, &OVLExportShortcutEditor::sheetDidEnd);
    // New buttons start enabled; this gives them the state kept from before they existed.
    setCanEdit(mCanEdit);
}

void OVLExportShortcutEditor::setShortcuts(const QList<OVLExportShortcut::Ptr> &shortcuts)
{
    // Assigned before the reset, since the model reads this list when the view asks again.
    mShortcuts = shortcuts;
    mModel->reload();
}

void OVLExportShortcutEditor::setCanEdit(bool flag)
{
    mCanEdit = flag;
    if (mRemoveButton)
        mRemoveButton->setEnabled(flag);
    if (mRenameButton)
        mRenameButton->setEnabled(flag);
}

void OVLExportShortcutEditor::shortcutsChanged()
{
    // Rows are not positions in the stored list: with a hidden shortcut stored between two visible
    // ones, row 1 is stored at position 2.
    setShortcuts(OVLExportShortcut::visibleShortcutsFromPrefs());
    setCanEdit(!mShortcuts.isEmpty());
}

void OVLExportShortcutEditor::runEditorModalForWindow(QWidget *window)
{
    loadSheet(window);
    auto &center = plat::NotificationCenter::defaultCenter();
    mObserver = plat::ObserverGuard(center, center.addObserver(OVLShortcutsDidChangeNotification, nullptr,
                                                               [this](const plat::Notification &) { shortcutsChanged(); }));
    shortcutsChanged();
    // open() returns at once and the sheet runs in the normal event loop.
    mSheet->open();
}

int OVLExportShortcutEditor::selectedRow() const
{
    if (!mTableView || !mTableView->selectionModel())
        return -1;
    const QModelIndexList rows = mTableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void OVLExportShortcutEditor::remove()
{
    const int row = selectedRow();
    if (row < 0 || row >= mShortcuts.size())
        return;
    // The row disappears only when the resulting notification reloads the list.
    mShortcuts[row]->removeFromPrefs();
}

void OVLExportShortcutEditor::rename()
{
    const int row = selectedRow();
    if (row < 0 || row >= mShortcuts.size())
        return;
    // Only opens the field; the new name arrives later through the model's setData().
    mTableView->edit(mModel->index(row, 1));
}

void OVLExportShortcutEditor::renameRow(int row, const QString &name)
{
    if (row < 0 || row >= mShortcuts.size())
        return;
    // Holds its own pointer, as the notification replaces mShortcuts while the store is being
    // changed.
    const OVLExportShortcut::Ptr shortcut = mShortcuts[row];
    // Read before setName(), because the stored entry is looked up by the old name.
    const QString old = shortcut->name();
    shortcut->setName(name);
    OVLExportShortcut::replaceShortcutInPrefsNamed(old, *shortcut);
}

void OVLExportShortcutEditor::close()
{
    if (mSheet)
        mSheet->accept();
}

void OVLExportShortcutEditor::sheetDidEnd()
{
    // An edit still open in the table is committed before the sheet goes.
    if (mTableView)
        for (QLineEdit *editor : mTableView->viewport()->findChildren<QLineEdit *>())
            if (!editor->isHidden()) {
                // commitData makes the view hand the field's text to setData(), which stores it.
                // Hidden fields are skipped: they are closed already and only wait for deletion.
                emit mTableView->itemDelegate()->commitData(editor);
                emit mTableView->itemDelegate()->closeEditor(editor);
            }
    if (mSheet)
        mSheet->hide();
    // Last, so that a rename committed above still reloads the list. The sheet itself is kept for
    // the next opening on the same window.
    mObserver.reset();
}
