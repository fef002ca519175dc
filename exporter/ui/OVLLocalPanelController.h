#pragma once
// The local folder's controller: the file dialog (save for one file, folder choice for several)
// with the files being sent, the History/Shortcuts pull-down and the add-shortcut button below
// it. Main thread.
#include "OVLExportPanel.h"
#include "OVLHistoryController.h"

#include <QObject>
#include <QPointer>

class OVLAttachmentsView;
class OVLExporterProxy;
class OVLShortcutsController;
#include <QFileDialog>
class QPushButton;

class OVLLocalPanelController : public QObject, public OVLExportPanelController, public OVLHistoryControllerDelegate {
    Q_OBJECT
public:
    OVLLocalPanelController();
    ~OVLLocalPanelController() override;

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;
    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override;
    void addShortcut();

    // The dialog of the current run (null between runs): what a test drives.
    QFileDialog *savePanel() const { return mSavePanel; }
    OVLExporterProxy *exporterProxy() const { return mExporterProxy; }
    OVLHistoryController *historyController() const { return mHistoryController; }
    OVLShortcutsController *shortcutsController() const { return mShortcutsController; }

private:
    void setUpSavePanel(int nameCount);
    void pointSavePanelAt(const QString &path, bool isDir);
    OVLExporter::Ptr runDialog(const QStringList &names, int64_t size);

    QPointer<QWidget> mAccessoryView;
    OVLAttachmentsView *mFileView = nullptr;
    QPointer<OVLHistoryController> mHistoryController;
    OVLShortcutsController *mShortcutsController = nullptr;
    OVLExporterProxy *mExporterProxy = nullptr;
    QPointer<QFileDialog> mSavePanel;
};
