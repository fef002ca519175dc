#pragma once
// The media-player destinations' exporter: adds files to the player's library or to a portable
// player it manages, optionally into a playlist, through the bridge's handler calls. It copies
// nothing itself. The bridge's retry question is not answered here: a player that does not
// answer fails the export at once.
#include "OVLExporter.h"
#include "OVLiTunesCommands.h"

class OVLiTunesExporter : public OVLExporter, public OVLiTunesCommandsDelegate {
public:
    static inline const QString kClassName = QStringLiteral("OVLiTunesExporter");
    QString className() const override { return kClassName; }

    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;

    QString sourceType() const { return mSourceType; }
    void setSourceType(const QString &type) { mSourceType = type; }
    // "Library" for the library; the stored name otherwise.
    QString sourceName() const;
    QString storedSourceName() const { return mSourceName; }
    void setSourceName(const QString &name) { mSourceName = name; }
    QString playlist() const { return mPlaylist; }
    void setPlaylist(const QString &playlist) { mPlaylist = playlist; }
    OVLiTunesCommands &commands() { return miTunesCommands; }

    // Returns at once; the files are added on a thread of the exporter's own.
    bool exportFiles(plat::Error *error = nullptr) override;
    void _synchronousExport();
    float progress() const override;
    QString suggestedName() const override;
    QString description() const override;
    OVLExportDestination *destination() const override;
    // "%1 - %2" of the stored source name and the playlist, the stored name alone, or empty.
    QString summaryText() const;
    // Fails the running export from a bridge failure's error information (logs it otherwise).
    void _notifyOfiTunesException(const QVariantMap &errorInfo);

protected:
    void copySettingsTo(OVLExporter &copy) const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLiTunesExporter>(); }

private:
    QString mSourceType;
    QString mSourceName;
    QString mPlaylist;
    OVLiTunesCommands miTunesCommands;
    std::atomic<bool> mExportInProgress{false};
};

void OVLiTunesExporterRegister();
