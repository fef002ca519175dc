/*
 * Turns maps of groups and tracks into rows: a tree of standard items for the groups, a table for
 * the tracks, and a proxy that filters and orders the table. Each row hands out its whole map
 * under kQVEntryRole, which the rename callbacks and the track filter work from. A typed name is
 * not stored by setData; it goes to the callback with the entry, and the row shows it once reload,
 * setTracks or updateTrack brings changed data. Table cells are looked up by column key on each
 * data call, and the proxy orders by the raw values under kQVSortRole, not by the displayed text.
 */
#include "QVLibraryItemModels.h"

#include "FileManagerAdditions.h"
#include "LocalizedString.h"
#include "OVLFileRef.h"
#include "OVLFormatters.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPalette>
#include <QStyle>

#include <algorithm>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// A missing key or a value of another type yields a null reference, and so an empty path.
QString pathOf(const QVariant &v)
{
    const auto ref = v.value<OVLFileRef::Ptr>();
    return ref ? ref->path() : QString();
}

QList<QVariantMap> sortedGroups(const QVariantMap &groups)
{
    QList<QVariantMap> list;
    for (const QVariant &g : groups)
        list << g.toMap();
    // Numeric order puts "Take 2" before "Take 10". Names that compare equal keep the order of the
    // map's keys, so the rows do not swap places between reloads.
    std::stable_sort(list.begin(), list.end(), [](const QVariantMap &a, const QVariantMap &b) {
        return plat::caseInsensitiveNumericallyOrderedCompare(a.value(QStringLiteral("name")).toString(),
                                                              b.value(QStringLiteral("name")).toString()) < 0;
    });
    return list;
}

// Recurses into each group's own "Groups" map; a group without that key gives an empty map, which
// ends the descent.
void appendGroups(QStandardItem *parent, const QVariantMap &groups, const QIcon &icon)
{
    for (const QVariantMap &group : sortedGroups(groups)) {
        auto *item = new QStandardItem(icon, group.value(QStringLiteral("name")).toString());
        item->setData(group, kQVEntryRole);
        item->setData(pathOf(group.value(QStringLiteral("FileRef"))), kQVPathRole);
        item->setEditable(true);
        item->setDropEnabled(true);
        parent->appendRow(item);
        appendGroups(item, group.value(QStringLiteral("Groups")).toMap(), icon);
    }
}

} // namespace

bool QVGroupsItemModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !index.isValid())
        return QStandardItemModel::setData(index, value, role);
    // The entry is copied out first, so it stays valid even if the callback rebuilds the rows and
    // the index with them.
    const QVariantMap group = index.data(kQVEntryRole).toMap();
    if (rename)
        rename(group, value.toString());
    // Reports the edit as handled although the item's text is untouched.
    return true;
}

void QVGroupsItemModel::reload(const QVariantMap &head, const QIcon &libraryIcon, const QIcon &groupIcon)
{
    clear();
    QString name = head.value(QStringLiteral("name")).toString();
    const QString headPath = pathOf(head.value(QStringLiteral("FileRef")));
    // The display name of the file reference wins over the "name" key, which serves only when
    // there is no reference.
    if (const auto ref = head.value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>())
        name = ref->displayName();
    // The five characters are the extension with its dot: "Music.qvpl" is shown as "Music".
    if (name.endsWith(QLatin1String(".qvpl"), Qt::CaseInsensitive))
        name.chop(5);
    auto *top = new QStandardItem(libraryIcon, name);
    top->setData(head, kQVEntryRole);
    top->setData(headPath, kQVPathRole);
    top->setEditable(false);
    appendRow(top);
    // Groups hang from the invisible root, not from the head item, which makes them its siblings.
    appendGroups(invisibleRootItem(), head.value(QStringLiteral("Groups")).toMap(), groupIcon);
}

// ---- tracks

QString QVTracksItemModel::keyOfColumn(int column)
{
    switch (column) {
    case Name: return QStringLiteral("name");
    case Date: return QStringLiteral("creationDate");
    case Duration: return QStringLiteral("duration");
    case Format: return QStringLiteral("fileFormat");
    default: return {};
    }
}

// Inverse of keyOfColumn by trying each column: "duration" gives 2, and an unknown or empty key
// gives -1.
int QVTracksItemModel::columnOfKey(const QString &key)
{
    for (int c = 0; c < ColumnCount; ++c)
        if (keyOfColumn(c) == key)
            return c;
    return -1;
}

// The order of the keys decides: a track with both a cached and a meta file goes by the cached
// one.
QString QVTracksItemModel::trackPath(const QVariantMap &track)
{
    for (const char *key : {"Original", "Cached", "Meta", "Container"})
        if (const QString p = pathOf(track.value(QLatin1String(key))); !p.isEmpty())
            return p;
    return {};
}

// A reset makes views drop their selection and indexes; updateTrack keeps them by reporting just
// one row.
void QVTracksItemModel::setTracks(const QList<QVariantMap> &tracks)
{
    beginResetModel();
    mTracks = tracks;
    endResetModel();
}

void QVTracksItemModel::updateTrack(int row, const QVariantMap &track)
{
    if (row < 0 || row >= mTracks.size())
        return;
    mTracks[row] = track;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

int QVTracksItemModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(mTracks.size()); }
int QVTracksItemModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QVTracksItemModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= mTracks.size())
        return {};
    const QVariantMap &track = mTracks.at(index.row());
    // Invalid when the track lacks the key, for instance before its info is loaded; date and
    // duration cells then stay blank.
    const QVariant value = track.value(keyOfColumn(index.column()));
    const QString unreadable = track.value(kUnreadableKey).toString();
    switch (role) {
    case Qt::ForegroundRole:
        if (!unreadable.isEmpty())
            return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        return {};
    case Qt::ToolTipRole:
        return unreadable.isEmpty() ? QVariant() : QVariant(unreadable);
    case Qt::DisplayRole:
        switch (index.column()) {
        case Date:
            return value.isValid() ? QLocale().toString(value.toDateTime().toLocalTime(), QLocale::ShortFormat) : QString();
        case Duration: {
            if (!value.isValid())
                return QString();
            OVLDurationFormatter formatter;
            formatter.setIncludeMinutes(true);
            formatter.setIncludeMilliseconds(false);
            return formatter.stringForObjectValue(value);
        }
        default:
            return value.toString();
        }
    case Qt::EditRole:
        return index.column() == Name ? value.toString() : QVariant();
    case Qt::DecorationRole:
        if (index.column() == Name) {
            // The warning comes before the override, so an unreadable track shows it whatever
            // iconOverride would return.
            if (!unreadable.isEmpty())
                return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            if (iconOverride)
                if (const QIcon icon = iconOverride(track); !icon.isNull())
                    return icon;
            return track.value(QStringLiteral("Icon")).value<QIcon>();
        }
        return {};
    // Unformatted, so dates and durations sort by value rather than by their localized text.
    case kQVSortRole:
        return value;
    case kQVEntryRole:
        return track;
    case kQVPathRole:
        return trackPath(track);
    default:
        return {};
    }
}

// The path must equal what trackPath returns; the cached file's path does not match a track that
// also has an original.
void QVTracksItemModel::iconChanged(const QString &path)
{
    for (int row = 0; row < mTracks.size(); ++row)
        if (trackPath(mTracks[row]) == path)
            emit dataChanged(index(row, Name), index(row, Name), {Qt::DecorationRole});
}

QVariant QVTracksItemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Name: return localized("Name");
    case Date: return localized("Date");
    case Duration: return localized("Duration");
    case Format: return localized("Format");
    default: return {};
    }
}

Qt::ItemFlags QVTracksItemModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDragEnabled;
    if (index.isValid() && index.column() == Name)
        f |= Qt::ItemIsEditable;
    return f;
}

// Only the name column takes edits. mTracks is not changed here and no dataChanged is sent.
bool QVTracksItemModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !index.isValid() || index.column() != Name || index.row() >= mTracks.size())
        return false;
    if (rename)
        rename(mTracks.at(index.row()), value.toString());
    return true;
}

QVTracksSortModel::QVTracksSortModel(QObject *parent) : QSortFilterProxyModel(parent)
{
    setSortRole(kQVSortRole);
    setDynamicSortFilter(true);
}

// invalidateFilter makes the proxy test the rows again. If something the function depends on
// changes later, the filter has to be set again for the list to follow.
void QVTracksSortModel::setFilter(std::function<bool(const QVariantMap &track)> accepts)
{
    mAccepts = std::move(accepts);
    invalidateFilter();
}

bool QVTracksSortModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (!mAccepts)
        return true;
    // Column 0 will do, since the entry role returns the same map for every column.
    return mAccepts(sourceModel()->index(sourceRow, 0, sourceParent).data(kQVEntryRole).toMap());
}

bool QVTracksSortModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    const QVariant a = left.data(kQVSortRole);
    const QVariant b = right.data(kQVSortRole);
    // One string is enough to compare both as text, so a track without a format counts as an empty
    // string and sorts before "AIFF". Two non-string values, such as dates, are left to Qt's
    // comparison.
    if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString)
        return plat::caseInsensitiveNumericallyOrderedCompare(a.toString(), b.toString()) < 0;
    return QSortFilterProxyModel::lessThan(left, right);
}
