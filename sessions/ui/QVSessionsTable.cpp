/*
 * Fills the table widget from the controller's sessions and turns its rows back into sessions.
 * Each cell stores its session's address as user data; reloadRow() and selectedSessions() match
 * rows by that number and never dereference it. reload() writes the rows and connects the sessions
 * to them, and from then on a changed session updates its own row through reloadRow(). build() has
 * to come first: reload() and reloadRow() return early until both the window and the table exist.
 */
#include "QVSessionsTable.h"

#include "QVSessionsController.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QMainWindow>
#include <QTableWidget>

#include <algorithm>
#include <set>

namespace {

// A status without a case here, such as Idle, gives an empty cell.
QString statusText(uint32_t status)
{
    switch (status) {
    case QVSession::Waiting: return QObject::tr("Waiting");
    case QVSession::Recording: return QObject::tr("Recording");
    case QVSession::Stopping: return QObject::tr("Stopping");
    case QVSession::Failed: return QObject::tr("Error");
    default: return QString();
    }
}

// The texts of a session's row: description, next start, duration, status.
QStringList rowCells(const QVSession &s)
{
    const QDateTime start = s.startDate();
    const double seconds = s.duration();
    // Minutes are not carried into hours and fractions are cut off: 125.9 s shows as 2:05, 3725 s
    // as 62:05. An invalid start or a duration of 0 leaves its cell empty.
    return {s.sessionDescription(), start.isValid() ? QLocale().toString(start, QLocale::ShortFormat) : QString(),
            seconds > 0 ? QStringLiteral("%1:%2").arg(int(seconds) / 60).arg(int(seconds) % 60, 2, 10, QChar(u'0'))
                        : QString(),
            statusText(s.status())};
}

} // namespace

void QVSessionsTable::build(QMainWindow *w)
{
    mTableView = new QTableWidget(w);
    mTableView->setObjectName(QStringLiteral("mTableView"));
    mTableView->setColumnCount(4);
    mTableView->setHorizontalHeaderLabels(
        {QObject::tr("Session"), QObject::tr("Start"), QObject::tr("Duration"), QObject::tr("Status")});
    mTableView->horizontalHeader()->setStretchLastSection(true);
    mTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTableView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    w->setCentralWidget(mTableView);
    QVSessionsController *controller = &d;
    // The window is the context object of both connections, so they end when it is destroyed.
    QObject::connect(mTableView, &QTableWidget::cellDoubleClicked, w, [controller] { controller->editSession(); });
    QObject::connect(mTableView->selectionModel(), &QItemSelectionModel::selectionChanged, w,
                     [controller] { controller->tableViewSelectionDidChange(); });
}

void QVSessionsTable::reload()
{
    if (!mWindow || !mTableView)
        return;
    const std::vector<QVSession::Ptr> &sessions = d.sessions();
    // Rows are rebuilt: keep the selected sessions selected.
    const std::vector<QVSession::Ptr> selected = selectedSessions();
    // The selection was read above while the rows still held their old keys. The block keeps the
    // clearing and reselecting below from reaching tableViewSelectionDidChange(), which can open
    // an alert and reload again.
    const QSignalBlocker block(mTableView->selectionModel());
    mTableView->setRowCount(int(sessions.size()));
    for (int row = 0; row < int(sessions.size()); ++row) {
        const QStringList cells = rowCells(*sessions[size_t(row)]);
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            item->setData(Qt::UserRole, QVariant::fromValue(quintptr(sessions[size_t(row)].get())));
            // The table owns the item, and setItem() deletes the one it replaces.
            mTableView->setItem(row, c, item);
        }
    }
    // A session changes under its row while it runs (its recorder starts, stops, fails), and
    // the commands' enabling follows its status.
    mRowObserver = std::make_unique<QObject>();
    for (const QVSession::Ptr &s : sessions) {
        QVSession *session = s.get();
        QObject::connect(session, &QVSession::valueChanged, mRowObserver.get(), [this, session] { reloadRow(session); });
    }
    mTableView->clearSelection();
    // The selection follows the session, not the row number: with A, B, C listed and B selected,
    // removing A leaves B selected in row 0.
    for (int row = 0; row < int(sessions.size()); ++row) {
        if (std::find(selected.begin(), selected.end(), sessions[size_t(row)]) != selected.end())
            mTableView->selectionModel()->select(mTableView->model()->index(row, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The blocked selection handler would have done this.
    d.validateToolbar();
}

void QVSessionsTable::reloadRow(const QVSession *session)
{
    if (!mWindow || !mTableView)
        return;
    for (int row = 0; row < mTableView->rowCount(); ++row) {
        const QTableWidgetItem *first = mTableView->item(row, 0);
        if (!first || first->data(Qt::UserRole).value<quintptr>() != quintptr(session))
            continue;
        const QStringList cells = rowCells(*session);
        for (int c = 0; c < cells.size(); ++c) {
            if (QTableWidgetItem *item = mTableView->item(row, c); item && item->text() != cells[c])
                item->setText(cells[c]);
        }
        d.validateToolbar();
        return;
    }
}

std::vector<QVSession::Ptr> QVSessionsTable::selectedSessions() const
{
    std::vector<QVSession::Ptr> selected;
    if (!mTableView)
        return selected;
    // The set puts the rows in ascending order, which selectedRows() does not promise.
    std::set<int> rows;
    for (const QModelIndex &index : mTableView->selectionModel()->selectedRows())
        rows.insert(index.row());
    for (int row : rows) {
        const QTableWidgetItem *item = mTableView->item(row, 0);
        const quintptr key = item ? item->data(Qt::UserRole).value<quintptr>() : 0;
        // Looking the key up in the current list means that a row whose session has already left
        // the list yields nothing.
        for (const QVSession::Ptr &s : d.sessions()) {
            if (quintptr(s.get()) == key) {
                selected.push_back(s);
                break;
            }
        }
    }
    return selected;
}

void QVSessionsTable::selectSessions(const std::vector<QVSession::Ptr> &sessions)
{
    // Called for its effect: it makes the window and the table if there are none yet.
    d.window();
    const std::vector<QVSession::Ptr> &listed = d.sessions();
    // One change, so that a passing single selection shows nothing.
    QItemSelection selection;
    // List positions are used as row numbers here, so callers reload the table after changing the
    // list and before selecting.
    for (int row = 0; row < int(listed.size()); ++row) {
        if (std::find(sessions.begin(), sessions.end(), listed[size_t(row)]) != sessions.end()) {
            const QModelIndex index = mTableView->model()->index(row, 0);
            selection.select(index, index);
        }
    }
    // The Rows flag widens the column 0 indexes to whole rows. If no given session is listed, the
    // selection ends up empty.
    mTableView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}
