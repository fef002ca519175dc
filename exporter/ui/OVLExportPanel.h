#pragma once
// The modal export dialog: made for one destination (or a shortcut's exporter used as a
// template), given the local files, it lets the destination's panel controller configure an
// exporter and returns it with the files set. The caller starts the export; the panel never does.
// Main thread.
#include "OVLAttachmentsView.h"
#include "OVLExportDestination.h"
#include "OVLExporter.h"
#include "OVLFileRef.h"

#include "Error.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// Posted once at the end of every runModal, object the panel, {"userCanceled": bool}.
inline const QString OVLExportPanelFinishedNotification = QStringLiteral("OVLExportPanelFinishedNotification");

// What every destination's controller does for the panel.
class QBoxLayout;
class QDialog;
class QPushButton;

// Runs a destination's panel modally where the user last left it (its frame kept in the exporter
// domain under "NSWindow Frame " + autosaveName), else centred on its screen; stores the frame it
// ends with. Answers exec()'s code.
int OVLRunPanelWithSavedFrame(QDialog *panel, const QString &autosaveName);

class OVLExportPanelController {
public:
    virtual ~OVLExportPanelController() = default;
    // A fresh export; the configured exporter, or null when the user cancelled.
    virtual OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) = 0;
    // Prefilled from exporter (already a private copy); the configured exporter, or null.
    virtual OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                               const OVLExporter::Ptr &exporter) = 0;

protected:
    struct ButtonRow {
        QPushButton *cancel = nullptr;
        QPushButton *ok = nullptr;
    };
    // Adds the panel's closing row to layout: Cancel ("mCancelButton"), then the button that
    // confirms, titled okTitle and named okName, both at the right. The caller connects them.
    static ButtonRow addCancelOKRow(QDialog *panel, QBoxLayout *layout, const QString &okTitle,
                                    const QString &okName);
};

class OVLExportPanel {
public:
    explicit OVLExportPanel(OVLExportDestination *destination);
    // For a shortcut's exporter: its destination and move flag; the exporter itself is never
    // handed out, only copies.
    static std::unique_ptr<OVLExportPanel> initWithTemplate(const OVLExporter::Ptr &exporter);
    ~OVLExportPanel();
    OVLExportPanel(const OVLExportPanel &) = delete;
    OVLExportPanel &operator=(const OVLExportPanel &) = delete;

    OVLExportDestination *destination() const { return mDestination; }
    // The template; null for a plain destination.
    OVLExporter::Ptr exporter() const { return mTemplate; }

    QList<OVLFileRef::Ptr> localFileRefs() const { return mLocalFileRefs; }
    void setLocalFileRefs(const QList<OVLFileRef::Ptr> &refs) { mLocalFileRefs = refs; }
    QStringList localFilePaths() const;
    // An empty list clears. A path that cannot be resolved fails with "Bad input path <path>.
    // <reason>" and the previous list stays.
    bool setLocalFilePaths(const QStringList &paths, plat::Error *error = nullptr);
    QStringList localFileDisplayNames() const { return mLocalFileDisplayNames; }
    void setLocalFileDisplayNames(const QStringList &names) { mLocalFileDisplayNames = names; }
    // Extension (without the dot) a single exported file must end with; empty for none.
    QString requiredFileType() const { return mRequiredFileType; }
    void setRequiredFileType(const QString &type) { mRequiredFileType = type; }
    int64_t estimatedTotalBytes() const { return mEstimatedSize; }
    void setEstimatedTotalBytes(int64_t bytes) { mEstimatedSize = bytes; }
    bool deletesOriginalFiles() const { return mDeletesOriginals; }
    void setDeletesOriginalFiles(bool deletes) { mDeletesOriginals = deletes; }

    // Runs the destination's dialog once. Null when the user cancelled, or, with *error, when the
    // destination has no controller ("Unknown OVLExportDestination <identifier>").
    OVLExporter::Ptr runModal(plat::Error *error = nullptr);

    // The controller that serves a destination here; null for none.
    OVLExportPanelController *controllerForDestination(OVLExportDestination *destination);

    // Controllers of destinations that other parts of the library add (e-mail, media player,
    // Bluetooth, phone) are made by a factory registered for the destination.
    using ControllerFactory = std::function<std::unique_ptr<OVLExportPanelController>()>;
    static void registerControllerFactory(OVLExportDestination *destination, ControllerFactory factory);
    // Whether some controller serves the destination in this process (the export bar offers only
    // those).
    static bool hasControllerForDestination(const OVLExportDestination *destination);

private:
    void applyRequiredFileType(OVLExporter &exporter) const;

    QList<OVLFileRef::Ptr> mLocalFileRefs;
    QStringList mLocalFileDisplayNames;
    OVLExporter::Ptr mTemplate;
    OVLExportDestination *mDestination;
    bool mDeletesOriginals = false;
    int64_t mEstimatedSize = OVLUseActualByteCount;
    QString mRequiredFileType;
    std::unique_ptr<OVLExportPanelController> mLocalPanelController;
    std::unique_ptr<OVLExportPanelController> miDiskPanelController;
    std::unique_ptr<OVLExportPanelController> mServerPanelController;
    std::unique_ptr<OVLExportPanelController> mOtherController;
};
