#pragma once
// The exporter of the local destination: copies through the path export engine and the local
// connection, or, when it moves files that all lie on the destination's file system, renames
// them into place on a thread of its own and renames them back when that fails halfway.
#include "OVLPathExporter.h"

class OVLLocalExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLLocalExporter");
    QString className() const override { return kClassName; }

    bool isEqualToExporter(const OVLExporter &other) const override;
    QString description() const override { return mPath.isNull() ? QString(QLatin1String("")) : mPath; }
    OVLExportDestination *destination() const override;
    OVLServerConnection::Ptr _newConnection() const override;

    bool exportFiles(plat::Error *error = nullptr) override;
    // The move by renames. Runs on its own worker thread.
    void _exportUsingRename();
    // The export code of a failed rename's errno.
    static int _renameError(int err);
    // True when the destination folder or a local item cannot be examined, or an item lies on
    // another file system than the folder.
    bool _copyingAcrossDevices() const;

protected:
    bool defaultPathIsDir() const override { return false; }
    Ptr makeEmpty() const override { return OVLExporter::make<OVLLocalExporter>(); }
    // Moves one item without replacing anything; 0 or an errno value.
    virtual int renameItem(const QString &from, const QString &to);
};
