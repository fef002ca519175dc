#pragma once
// The eight kinds of place files can be sent to, each a process-wide object that exporters answer
// as their destination. Identity, not equality, groups exporters, history entries and shortcuts.
// Icons are PNG data; the user-interface half sets them. Main thread.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class OVLExporter;
class OVLExportShortcut;

inline const QString OVLLocalDestination = QStringLiteral("OVLLocalDestination");
inline const QString OVLServerDestination = QStringLiteral("OVLServerDestination");
inline const QString OVLiDiskDestination = QStringLiteral("OVLiDiskDestination");
inline const QString OVLEmailDestination = QStringLiteral("OVLEmailDestination");
inline const QString OVLiTunesDestination = QStringLiteral("OVLiTunesDestination");
inline const QString OVLiPodDestination = QStringLiteral("OVLiPodDestination");
inline const QString OVLBluetoothDestination = QStringLiteral("OVLBluetoothDestination");
inline const QString OVLiPhoneDestination = QStringLiteral("OVLiPhoneDestination");

class OVLExportDestination {
public:
    static OVLExportDestination *localDestination();
    static OVLExportDestination *serverDestination();
    static OVLExportDestination *iDiskDestination();
    static OVLExportDestination *emailDestination();
    static OVLExportDestination *iTunesDestination();
    static OVLExportDestination *iPodDestination();
    static OVLExportDestination *bluetoothDestination();
    static OVLExportDestination *iPhoneDestination();
    // The eight, in the order above.
    static QList<OVLExportDestination *> allDestinations();
    // Null for any string that is not one of the eight identifiers.
    static OVLExportDestination *destinationWithIdentifier(const QString &identifier);

    QString identifier() const { return mIdentifier; }
    void setIdentifier(const QString &identifier) { mIdentifier = identifier; }
    QByteArray icon() const;
    void setIcon(const QByteArray &png);
    // Makes the icon when it is first asked for (drawing every destination's at start is slow).
    void setIconSource(std::function<QByteArray()> source);
    QString description() const { return mDescription; }
    void setDescription(const QString &title) { mDescription = title; }
    QString longDescription() const { return mLongDescription; }
    void setLongDescription(const QString &text) { mLongDescription = text; }
    bool deletesOriginalFiles() const { return mDeletesOriginals; }
    void setDeletesOriginalFiles(bool deletes) { mDeletesOriginals = deletes; }

    // History entries and visible shortcuts whose destination is this very object, in order.
    QList<std::shared_ptr<OVLExporter>> history() const;
    QList<std::shared_ptr<OVLExportShortcut>> shortcuts() const;
    // By short title, case-insensitively: negative, 0 or positive.
    int compare(const OVLExportDestination &other) const;

    OVLExportDestination(const QString &identifier, const QString &title, const QString &longDescription);

private:
    mutable QByteArray mIcon;
    mutable std::function<QByteArray()> mIconSource;
    QString mDescription;
    QString mLongDescription;
    bool mDeletesOriginals = false;
    QString mIdentifier;
};
