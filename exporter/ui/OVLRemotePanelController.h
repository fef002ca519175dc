#pragma once
// What the server and online-disk controllers share: a modal dialog with the files being sent,
// the History/Shortcuts pull-down, login fields bound to the exporter's settings, the path view
// and the remote folder browser, whose connection OK and Cancel always hand back to the idle
// pool. Main thread.
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLHistoryController.h"

#include <QDialog>
#include <QObject>
#include <QPointer>

class OVLAttachmentsView;
class OVLExporterProxy;
class OVLPathObserverView;
class OVLShortcutsController;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QPushButton;

class OVLRemotePanelController : public QObject,
                                 public OVLExportPanelController,
                                 public OVLHistoryControllerDelegate,
                                 public OVLBrowserControllerDelegate {
    Q_OBJECT
public:
    ~OVLRemotePanelController() override;

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;

    void addShortcut();
    void ok();
    void cancel();
    void clearPath();
    bool multipleFiles() const { return mMultipleFiles; }
    void setMultipleFiles(bool multiple);
    void browserDidDisconnect() override;

    QDialog *exportPanel() const { return mExportPanel; }
    OVLExporterProxy *exporterProxy() const { return mExporterProxy; }
    OVLBrowserController *browserController() const { return mBrowserController; }
    OVLHistoryController *historyController() const { return mHistoryController; }
    OVLPathObserverView *pathView() const { return mPathView; }

protected:
    OVLRemotePanelController(OVLExportDestination *destination, const QString &autosaveName, const QString &moveTitle,
                             const QString &title);
    // The fields of the exporter's settings go into this form (above the browser).
    QFormLayout *settingsForm() const { return mSettingsForm; }
    // A line edit bound both ways to the exporter's key; editing it may clear the path.
    QLineEdit *addBoundField(const QString &label, const QString &key, bool secret, bool clearsPath);
    // The fields show the current exporter's settings again.
    void reloadFields();
    // The class a fresh exporter of this panel is made of.
    virtual QString freshClassName() const = 0;
    // Called after a fresh exporter has been loaded from the history (or none was).
    virtual void prepareFreshExporter() {}
    virtual bool validateBeforeConnect() { return true; }
    OVLExporter::Ptr runDialog(const QStringList &names, int64_t size);
    void showAlert(const QString &title, const QString &text);

    QPointer<QDialog> mExportPanel;
    OVLExporterProxy *mExporterProxy = nullptr;
    OVLHistoryController *mHistoryController = nullptr;
    OVLShortcutsController *mShortcutsController = nullptr;
    OVLBrowserController *mBrowserController = nullptr;
    OVLPathObserverView *mPathView = nullptr;
    QGroupBox *mSettingsAndBrowserGroup = nullptr;
    OVLAttachmentsView *mFilesView = nullptr;
    QPushButton *mSaveButton = nullptr;
    QPushButton *mCancelButton = nullptr;
    bool mMultipleFiles = false;
    bool mDialogWillFinish = false;
    // Export was pressed while the chosen folder was still being listed.
    bool mWaitingForListing = false;
    // The save button's title when the originals stay.
    QString mSaveButtonTitle;

private:
    // Export, once the chosen folder it waited for is listed.
    void listingEnded();
    // A file target (pathIsDir false, a path) becomes the folder that holds the file.
    void turnFileTargetIntoItsFolder();
    // Several files go into a folder (a file target's own folder); one file goes to the target
    // as the entry or the browser left it, or, without a path, under its own name.
    void settleTargetKind();

    QFormLayout *mSettingsForm = nullptr;
    QList<std::pair<QLineEdit *, QString>> mBoundFields;
    OVLExportDestination *mDestination;
    QString mAutosaveName;
    QString mMoveTitle;
    QString mTitle;
};
