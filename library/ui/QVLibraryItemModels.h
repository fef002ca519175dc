#pragma once
// The item models behind the library window's lists: the groups as the outline shows them (the
// library row first, its groups beside it) and the current tracks with their display keys, the
// list sorted behind a proxy. Names are edited through callbacks; the models only show.
#include <QAbstractTableModel>
#include <QIcon>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QVariantMap>

#include <functional>

// Roles of both models: the entry itself, and the folder or file path that names it.
inline constexpr int kQVEntryRole = Qt::UserRole + 1;
inline constexpr int kQVPathRole = Qt::UserRole + 2;
inline constexpr int kQVSortRole = Qt::UserRole + 3;

class QVGroupsItemModel : public QStandardItemModel {
    Q_OBJECT
public:
    using QStandardItemModel::QStandardItemModel;
    // The group entry and the new name of an edited row.
    std::function<void(const QVariantMap &group, const QString &name)> rename;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    // Rebuilds the rows from the library's head group: the head (no children) and its groups
    // beside it, each level in case-insensitive numeric order of the names.
    void reload(const QVariantMap &head, const QIcon &libraryIcon, const QIcon &groupIcon);
};

class QVTracksItemModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Date, Duration, Format, ColumnCount };
    // The track keys behind the columns, as sort descriptors name them.
    static QString keyOfColumn(int column);
    static int columnOfKey(const QString &key);

    using QAbstractTableModel::QAbstractTableModel;
    void setTracks(const QList<QVariantMap> &tracks);
    const QList<QVariantMap> &tracks() const { return mTracks; }
    // A row's keys changed in place (its info loaded).
    void updateTrack(int row, const QVariantMap &track);
    std::function<void(const QVariantMap &track, const QString &name)> rename;
    // An icon shown instead of a track's own (the playing track's indicator); a null icon keeps
    // the track's.
    std::function<QIcon(const QVariantMap &track)> iconOverride;
    // The named track's icon is to be asked again.
    void iconChanged(const QString &path);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    // The path that names a track: its original, else its cached, meta or container file.
    static QString trackPath(const QVariantMap &track);
    // A track's display key: why its file cannot be read (empty or absent: it can). Such a row
    // is drawn dimmed, with a warning icon and the reason as its tip.
    static inline const QString kUnreadableKey = QStringLiteral("unreadable");

private:
    QList<QVariantMap> mTracks;
};

class QVTracksSortModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit QVTracksSortModel(QObject *parent = nullptr);
    // Which tracks the list shows; every track without it.
    void setFilter(std::function<bool(const QVariantMap &track)> accepts);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    std::function<bool(const QVariantMap &track)> mAccepts;
};
