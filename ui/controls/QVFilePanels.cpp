/*
 * Finds an existing folder for a panel to open in, and widens a QFileDialog's detail list until
 * its columns show whole. showDetailsWhole() leaves an event filter on the dialog; at the first
 * show it queues fitColumns(), and again after each folder the dialog's model reports as loaded.
 * The fitting measures titles, a sample date and listed rows, and widens but does not shrink, so
 * it can run repeatedly.
 */
#include "QVFilePanels.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace QVFilePanels {

QString defaultFolder()
{
    // writableLocation() can name a folder that does not exist yet, so each candidate is also
    // checked on disk.
    for (const auto location : {QStandardPaths::MusicLocation, QStandardPaths::DocumentsLocation})
        if (const QString folder = QStandardPaths::writableLocation(location); !folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    return QDir::homePath();
}

QString folderOr(const QString &folder)
{
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : defaultFolder();
}

void fitColumns(QFileDialog *dialog)
{
    // The lookup goes by the object name inside Qt's own dialog. A dialog without that child, such
    // as a native one, is left as it is.
    auto *tree = dialog ? dialog->findChild<QTreeView *>(QStringLiteral("treeView")) : nullptr;
    if (!tree)
        return;
    // The dialog sizes its date column for a short date; this locale's may be longer.
    QHeaderView *header = tree->header();
    const QFontMetrics metrics(tree->font());
    // The sample has two digits in day, month, hour, minute and second, so it stands for the long
    // dates of this locale.
    const QString widest = QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(22, 58, 58)), QLocale::ShortFormat);
    const int padding = 2 * tree->style()->pixelMetric(QStyle::PM_HeaderMargin) + metrics.horizontalAdvance(QLatin1Char('W'));
    // Starts at 1: the first column, the file name, keeps its width.
    for (int section = 1; section < header->count(); ++section) {
        const QString title = tree->model()->headerData(section, Qt::Horizontal).toString();
        int wanted = metrics.horizontalAdvance(title) + padding + header->style()->pixelMetric(QStyle::PM_HeaderMarkSize);
        if (section == header->count() - 1)
            wanted = std::max(wanted, metrics.horizontalAdvance(widest) + padding);
        // And the rows listed so far ("172.3 KiB", "WAVE audio").
        for (int row = 0, rows = tree->model()->rowCount(tree->rootIndex()); row < rows && row < 500; ++row) {
            // Measuring stops after 500 rows, which bounds the work in a very large folder.
            const QString text = tree->model()->index(row, section, tree->rootIndex()).data().toString();
            wanted = std::max(wanted, metrics.horizontalAdvance(text) + padding);
        }
        // A column that is already wider, perhaps by the user's hand, stays so.
        if (header->sectionSize(section) < wanted)
            header->resizeSection(section, wanted);
    }
    // Wide enough that every column shows whole beside the sidebar, within the screen.
    const int shortBy = header->length() + tree->verticalScrollBar()->sizeHint().width() + 2 * tree->frameWidth() -
                        tree->width();
    if (shortBy <= 0)
        return;
    // The dialog grows by what the tree lacks. Columns of 700, a scroll bar of 16 and two frame
    // edges of 1 need 718; a tree 600 wide is short by 118.
    int width = dialog->width() + shortBy;
    if (const QScreen *screen = dialog->screen())
        width = std::min(width, screen->availableGeometry().width());
    dialog->resize(width, dialog->height());
}

void showDetailsWhole(QFileDialog *dialog)
{
    // Fitted once shown and laid out: the columns' room is known only then.
    struct FitWhenShown : QObject {
        using QObject::QObject;
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            if (event->type() == QEvent::Show) {
                auto *panel = static_cast<QFileDialog *>(watched);
                // The zero timer lets the show and its layout finish first. With the panel as
                // context, the call is dropped if the panel is destroyed before it.
                QTimer::singleShot(0, panel, [panel] { fitColumns(panel); });
                // The folder is listed on a thread of the model's: its rows come later.
                if (auto *model = panel->findChild<QFileSystemModel *>())
                    connect(model, &QFileSystemModel::directoryLoaded, panel,
                            [panel] { QTimer::singleShot(0, panel, [panel] { fitColumns(panel); }); });
                // The filter serves one show, so a dialog shown again is not connected twice. It
                // is still running here, hence the deferred deletion; the connection lives on
                // because its receiver is the panel.
                deleteLater();
            }
            return false;
        }
    };
    dialog->setViewMode(QFileDialog::Detail);
    // The dialog is the filter's parent, so a dialog that is never shown still frees it.
    dialog->installEventFilter(new FitWhenShown(dialog));
}

} // namespace QVFilePanels
